// The table of readers by data type: the reader BufferToValue finds for a
// data type, in each form, and what a type without readers does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/MemData.h"
#include "pgvalues/PgDataTypes.h"
#include "postgres/PgClasses.h"
#include "PgValueTestUtil.h"

using pgvt::FromHex;
using pgvt::TBytesProvider;

namespace {

struct TRead {
  std::string Slot;  // hex of the slot's first bytes, or "raised " and the message
  size_t Left = 0;   // bytes of the value not read
};

TRead ReadValue(bool text, uint16_t dataType, const std::vector<uint8_t>& bytes, uint16_t sub = 0) {
  uint8_t slot[8] = {};
  TPgValueDest d;
  d.Data = slot;
  TBytesProvider p(bytes);
  int32_t size = static_cast<int32_t>(bytes.size());
  TRead r;
  try {
    if (text)
      TPgTextConverter::BufferToValue(&p, size, TPgConvertSettings(), false, sub, dataType, d);
    else
      TPgBinaryConverter::BufferToValue(&p, size, TPgConvertSettings(), false, sub, dataType, d);
    r.Slot = pgvt::Hex(slot, 4);
  } catch (const Exception& e) {
    r.Slot = std::string("raised ") + e.what();
  }
  r.Left = p.Left();
  return r;
}

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

TEST(PgDataTypeReadersTest, EachFormOfATypeIsReadByItsOwnReader) {
  struct TCase {
    const char* Name;
    bool TextForm;
    uint16_t DataType;
    std::vector<uint8_t> Bytes;
    const char* Slot;
  } cases[] = {
      // The system's oid column: unsigned, in either form.
      {"oid column, binary", false, dtUInt32, FromHex("ff ff ff fe"), "fe ff ff ff"},
      {"oid column, text", true, dtUInt32, Text("4294967294"), "fe ff ff ff"},
      {"oid column, text that is no number", true, dtUInt32, Text("x"), "raised 'x' is not a valid integer value"},
      {"int4, binary", false, dtInt32, FromHex("00 00 01 02"), "02 01 00 00"},
      {"int4, text", true, dtInt32, Text("258"), "02 01 00 00"},
      {"int2 into a 32-bit field, binary", false, dtInt32, FromHex("01 02"), "02 01 00 00"},
      {"bool, binary", false, dtBoolean, FromHex("01"), "ff ff 00 00"},
      {"bool, text", true, dtBoolean, Text("t"), "ff ff 00 00"},
      {"float4 into a single, text", true, dtSingle, Text("1.5"), "00 00 c0 3f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRead r = ReadValue(c.TextForm, c.DataType, c.Bytes);
    EXPECT_EQ(r.Slot, c.Slot);
    EXPECT_EQ(r.Left, 0u);
  }
}

TEST(PgDataTypeReadersTest, ATypeWithoutReadersRaisesInEitherForm) {
  // An 8-bit integer field is never read from the wire: the binary reader
  // raises before it reads, the text reader after reading the text over.
  TRead binary = ReadValue(false, dtInt8, FromHex("01"));
  EXPECT_EQ(binary.Slot, "raised Data type 7 cannot be read in binary form");
  EXPECT_EQ(binary.Left, 1u);
  TRead text = ReadValue(true, dtInt8, Text("12"));
  EXPECT_EQ(text.Slot, "raised Data type 7 cannot be read in text form");
  EXPECT_EQ(text.Left, 0u);
  // So does a code of no data type, inside the PostgreSQL range and above it.
  EXPECT_EQ(ReadValue(false, 150, FromHex("01")).Slot, "raised Data type 150 cannot be read in binary form");
  EXPECT_EQ(ReadValue(true, 255, Text("1")).Slot, "raised Data type 255 cannot be read in text form");
}

TEST(PgDataTypeReadersTest, TheStoredFormFollowsTheOidSubType) {
  const TPgDataTypeReaders& int4 = PgDataTypeReaders(dtInt32);
  EXPECT_EQ(int4.FormOf(0), sfInt32);
  EXPECT_EQ(int4.FormOf(dtPgOid), sfUInt32);
  // Value objects of the PostgreSQL range that no row names are read by
  // their text, their null flag by the record set's rule.
  EXPECT_EQ(PgDataTypeReaders(150).Form, sfPgObjectText);
  EXPECT_EQ(PgDataTypeReaders(150).Null, nuRecordSet);
  EXPECT_EQ(PgDataTypeReaders(dtUInt8).Form, sfVariant);
}

}  // namespace
