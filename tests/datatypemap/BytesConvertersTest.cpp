/*
 * Tests converters that read bytes in four layouts: in the record or in a heap buffer, with the
 * length passed separately or held in a leading word. A source helper lays out the same bytes in
 * the wanted form and returns the address and length for the convert info. Fixed-size targets run
 * through all four layouts and must agree, while text, byte, blob, variant and GUID targets are
 * tested with chosen ones. The converters update the lengths in the info, so a test that runs one
 * twice sets them again.
 */
#include <gtest/gtest.h>

#include "ConvertTestUtil.h"

namespace {

using namespace convtest;
using C = TDataConverters;

// A byte source in one of the four forms.
struct TByteSource {
  TStringHeap Heap;
  Bytes Record = Bytes(256, 0);
  TSlot Slot;

  // Returns what Info.Source needs: the record itself for the first two layouts, the slot's
  // address for the heap ones. The result points into this object, so it must outlive the
  // conversion, and the next call may overwrite the bytes it leads to.
  void* Set(uint16_t type, const Bytes& bytes, int32_t& sourceLen) {
    sourceLen = static_cast<int32_t>(bytes.size());
    switch (type) {
      case dtBytes:
        std::copy(bytes.begin(), bytes.end(), Record.begin());
        return Record.data();
      case dtVarBytes:
        WriteSlotWord(Record.data(), static_cast<uint16_t>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), Record.begin() + 2);
        // The length now stands only in the leading word. Passing 0 makes sure that the converter
        // reads it from there.
        sourceLen = 0;
        return Record.data();
      case dtExtBytes: {
        // The extra byte means that an empty source still asks the heap for 1 byte, not 0;
        // sourceLen keeps the exact count.
        auto* buf = static_cast<uint8_t*>(Heap.NewBuf(static_cast<int32_t>(bytes.size()) + 1));
        std::copy(bytes.begin(), bytes.end(), buf);
        Slot.P = buf;
        return Slot.Address();
      }
      default: {
        auto* buf = static_cast<uint8_t*>(Heap.NewBuf(static_cast<int32_t>(bytes.size()) + 2));
        WriteSlotWord(buf, static_cast<uint16_t>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), buf + 2);
        Slot.P = buf;
        sourceLen = 0;
        return Slot.Address();
      }
    }
  }
};

struct TFamily {
  TDataConverter Members[4];
};
// The order must match the members that FAMILY lists, because CheckAllSources uses one index for
// both. A mismatch would hand a converter a source in the wrong layout.
constexpr uint16_t SourceTypes[4] = {dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes};
// Pastes the target name onto the four source prefixes: FAMILY(Int32) holds BytesToInt32,
// VarBytesToInt32, ExtBytesToInt32 and ExtVarBytesToInt32.
#define FAMILY(Target) \
  TFamily { { &C::BytesTo##Target, &C::VarBytesTo##Target, &C::ExtBytesTo##Target, &C::ExtVarBytesTo##Target } }

struct TCase {
  const char* Name;
  TFamily Family;
  Bytes Source;
  bool Ignore;
  TConvertStatus Status;
  std::optional<Bytes> Dest;
  int32_t DestLen = 0;
};

// Fixed-size targets give the same result from all four sources.
void CheckAllSources(const TCase& c) {
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE(testing::Message() << c.Name << " / source " << f);
    TByteSource source;
    TRun run(Bytes{}, c.Ignore, c.DestLen);
    // Set also fills Info.SourceLen through its last argument, so it has to run before the
    // converter does.
    run.Info.Source = source.Set(SourceTypes[f], c.Source, run.Info.SourceLen);
    run.Go(c.Family.Members[f]);
    EXPECT_EQ(static_cast<int>(run.Status), static_cast<int>(c.Status));
    if (c.Dest)
      EXPECT_EQ(run.Prefix(c.Dest->size()), *c.Dest);
    else
      EXPECT_TRUE(run.Untouched());
  }
}

TEST(BytesConverters, FixedSizeTargetsTakeTheInternalForm) {
  TSQLTimeStamp valid{2024, 2, 29, 1, 2, 3, 4};
  TSQLTimeStamp month13{2024, 13, 1, 0, 0, 0, 0};
  TSQLTimeStamp feb30{2024, 2, 30, 0, 0, 0, 0};
  TSQLTimeStamp zero{1899, 12, 30, 0, 0, 0, 0};
  TSQLTimeStampOffset minute75{2024, 1, 1, 0, 0, 0, 0, 1, 75};
  TSQLTimeStampOffset minute0{2024, 1, 1, 0, 0, 0, 0, 1, 0};
  // Hour 0 with minute -30 is a valid offset; the sign of the minute alone carries the direction.
  TSQLTimeStampOffset minusHalf{2024, 1, 1, 0, 0, 0, 0, 0, -30};
  // Values are little-endian: 1 + 2*256 + 3*65536 + 4*16777216 = 67305985. The length must match
  // the target exactly, and an empty source fails, whereas an empty blob reads as zero. With
  // errors ignored, a short int32 keeps its two bytes and leaves the rest alone, but a short
  // datetime gets the default. Negative dates and datetimes are stored even without the ignore
  // flag, along with the error status. FMTBCD bytes are not checked at all, just copied.
  const TCase cases[] = {
      {"int32", FAMILY(Int32), Hex({1, 2, 3, 4}), false, 0, B<int32_t>(67305985)},
      {"int32 short", FAMILY(Int32), Hex({1, 2}), false, csInvalidBinaryValue, std::nullopt},
      {"int32 short ignored", FAMILY(Int32), Hex({1, 2}), true, csInvalidBinaryValue,
       Hex({1, 2, Sentinel, Sentinel})},
      {"int16", FAMILY(Int16), Hex({0xFE, 0xFF}), false, 0, B<int16_t>(-2)},
      {"int16 from 3 bytes", FAMILY(Int16), Hex({0xFE, 0xFF, 0}), false, csInvalidBinaryValue, std::nullopt},
      {"float", FAMILY(Float), Hex({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), false, 0, B<double>(1.0)},
      {"extended", FAMILY(Extended), Ext(2.0L), false, 0, Ext(2.0L)},
      {"boolean false", FAMILY(Boolean), Hex({0, 0}), false, 0, B<int16_t>(0)},
      {"boolean true", FAMILY(Boolean), Hex({0, 1}), false, 0, B<int16_t>(-1)},
      {"boolean one zero byte", FAMILY(Boolean), Hex({0}), true, csInvalidBinaryValue, B<int16_t>(0)},
      {"boolean one byte", FAMILY(Boolean), Hex({1}), true, csInvalidBinaryValue, B<int16_t>(-1)},
      {"boolean one byte not written", FAMILY(Boolean), Hex({1}), false, csInvalidBinaryValue, std::nullopt},
      {"date -1", FAMILY(Date), Hex({0xFF, 0xFF, 0xFF, 0xFF}), false, csInvalidDateTimeValue,
       B<int32_t>(-1)},
      {"date -1 ignored", FAMILY(Date), Hex({0xFF, 0xFF, 0xFF, 0xFF}), true, csInvalidDateTimeValue,
       B<int32_t>(693594)},
      {"date 0", FAMILY(Date), Hex({0, 0, 0, 0}), false, 0, B<int32_t>(0)},
      {"time -1 ignored", FAMILY(Time), Hex({0xFF, 0xFF, 0xFF, 0xFF}), true, csInvalidDateTimeValue,
       B<int32_t>(0)},
      {"datetime", FAMILY(DateTime), B<double>(59926521600000.0), false, 0, B<double>(59926521600000.0)},
      {"datetime -1", FAMILY(DateTime), B<double>(-1.0), true, csInvalidDateTimeValue, B<double>(59926521600000.0)},
      {"datetime -1 kept", FAMILY(DateTime), B<double>(-1.0), false, csInvalidDateTimeValue, B<double>(-1.0)},
      {"datetime from 4 bytes", FAMILY(DateTime), Hex({1, 2, 3, 4}), true, csInvalidBinaryValue,
       B<double>(59926521600000.0)},
      {"timestamp zero", FAMILY(SQLTimeStamp), Bytes(16, 0), false, 0, Bytes(16, 0)},
      {"timestamp", FAMILY(SQLTimeStamp), B(valid), false, 0, B(valid)},
      {"timestamp month 13", FAMILY(SQLTimeStamp), B(month13), false, csInvalidSQLTimeStampValue, std::nullopt},
      {"timestamp February 30", FAMILY(SQLTimeStamp), B(feb30), true, csInvalidSQLTimeStampValue, B(zero)},
      {"timestamp from 10 bytes", FAMILY(SQLTimeStamp), Bytes(10, 0), true, csInvalidBinaryValue, Bytes(16, 0)},
      {"offset minute 75", FAMILY(SQLTimeStampOffset), B(minute75), true, csInvalidSQLTimeStampValue,
       B(minute0)},
      {"offset minus half an hour", FAMILY(SQLTimeStampOffset), B(minusHalf), false, 0, B(minusHalf)},
      {"fmtbcd any 34 bytes", FAMILY(FMTBCD), Bytes(34, 0xAB), false, 0, Bytes(34, 0xAB)},
      {"empty", FAMILY(Int8), Bytes{}, false, csInvalidBinaryValue, std::nullopt},
  };
  for (const auto& c : cases) CheckAllSources(c);
}

TEST(BytesConverters, TextTargets) {
  struct Case {
    const char* Name;
    TDataConverter Conv;
    // Must name the layout that Conv reads, since each row runs a single converter here.
    uint16_t SourceType;
    Bytes Source;
    std::u16string Expected;  // for 8-bit targets each unit is one byte
    bool Wide;
  };
  // Fixed layouts lose their trailing zeros, because padding can't be told from data; layouts with
  // a length word keep them. In wide text an odd last byte becomes the low half of a unit, so 'A',
  // 0, 'B' reads as "AB". If that odd byte is zero, the resulting zero unit is trimmed like the
  // others.
  const Case cases[] = {
      {"fixed drops trailing zeros", &C::BytesToString, dtBytes, Hex({'A', 'B', 0, 0}), u"AB", false},
      {"var keeps zeros", &C::VarBytesToString, dtVarBytes, Hex({'A', 'B', 0, 0}), std::u16string(u"AB\0\0", 4),
       false},
      {"ext fixed", &C::ExtBytesToString, dtExtBytes, Hex({'A', 0}), u"A", false},
      {"all zeros", &C::BytesToString, dtBytes, Hex({0, 0}), u"", false},
      {"wide", &C::BytesToWideString, dtBytes, Hex({'A', 0, 'B', 0, 0, 0}), u"AB", true},
      {"wide odd last byte", &C::BytesToWideString, dtBytes, Hex({'A', 0, 'B'}), u"AB", true},
      {"wide odd zero byte", &C::BytesToWideString, dtBytes, Hex({'A', 0, 0}), u"A", true},
      {"var wide keeps zero units", &C::VarBytesToWideString, dtVarBytes, Hex({'A', 0, 0, 0}),
       std::u16string(u"A\0", 2), true},
      {"ext var wide odd", &C::ExtVarBytesToWideString, dtExtVarBytes, Hex({'A', 0, 'B'}), u"AB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TByteSource source;
    TRun run(Bytes{}, false, 20);
    run.Info.Source = source.Set(c.SourceType, c.Source, run.Info.SourceLen);
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, 0);
    // SourceLen comes back as the length of the text in target units, after trimming: four bytes
    // of 'A', 'B' and two zeros give 2.
    EXPECT_EQ(run.Info.SourceLen, static_cast<int32_t>(c.Expected.size()));
    if (c.Wide) {
      EXPECT_EQ(WideOf(run.Dest.data(), c.Expected.size() + 1), c.Expected + std::u16string(1, u'\0'));
    } else {
      std::string expected(c.Expected.begin(), c.Expected.end());
      EXPECT_EQ(run.Text(expected.size() + 1), expected + std::string(1, '\0'));
    }
  }
}

TEST(BytesConverters, ByteTargetsCopyFromTheOffset) {
  TByteSource source;
  TRun run(Bytes{}, false, 2);
  run.Info.Source = source.Set(dtBytes, Hex({1, 2, 3, 4, 5}), run.Info.SourceLen);
  run.Info.SourceOffset = 2;
  run.Go(&C::BytesToBytes);
  // From offset 2, three of the five bytes remain, one more than DestLen allows. The second run
  // ignores the error and keeps 3 and 4.
  EXPECT_EQ(run.Status, csBinaryTooLong);
  EXPECT_TRUE(run.Untouched());
  run.Info.IgnoreConvertErrors = true;
  // Both lengths are outputs as well as inputs, so they are restored before the second run.
  run.Info.SourceLen = 5;
  run.Info.DestLen = 2;
  run.Go(&C::BytesToBytes);
  EXPECT_EQ(run.Prefix(3), Hex({3, 4, Sentinel}));
  EXPECT_EQ(run.Info.DestLen, 2);

  TRun var(Bytes{}, false, 10);
  var.Info.Source = source.Set(dtVarBytes, Hex({7, 8, 9}), var.Info.SourceLen);
  var.Info.DestOffset = 1;
  var.Go(&C::VarBytesToVarBytes);
  // The length word counts the offset, 1 + 3 = 4, and the data begins at byte 2 + 1 = 3, after the
  // word and the offset.
  EXPECT_EQ(ReadSlotWord(var.Dest.data()), 4);
  EXPECT_EQ(Bytes(var.Dest.begin() + 3, var.Dest.begin() + 6), Hex({7, 8, 9}));
  // Set passed 0, so this 3 was taken from the source's length word.
  EXPECT_EQ(var.Info.SourceLen, 3);

  TStringHeap heap;
  TSlot dest;
  TRun ext(Bytes{}, false, 10);
  ext.Info.Source = source.Set(dtExtVarBytes, Hex({5, 6}), ext.Info.SourceLen);
  // Dest is the address of an empty slot, and the converter fills it with a buffer from the heap
  // given in Info. That heap is separate from the one inside the source helper, and the buffer
  // must go back to it.
  ext.Info.Dest = dest.Address();
  ext.Info.StringHeap = &heap;
  ext.Go(&C::ExtVarBytesToExtBytes);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(dest.P), static_cast<uint8_t*>(dest.P) + 2), Hex({5, 6}));
  EXPECT_EQ(ext.Info.DestLen, 2);
  heap.DisposeBuf(dest.P);
}

TEST(BytesConverters, BlobVariantAndGuid) {
  TByteSource source;
  TBlob* blob = new TBlob();
  blob->WriteAnsiText("old");
  TSlot slot;
  slot.P = blob;
  TRun run(Bytes{}, false, 0);
  run.Info.Source = source.Set(dtExtBytes, Hex({1, 2, 3, 4}), run.Info.SourceLen);
  run.Info.Dest = slot.Address();
  run.Go(&C::ExtBytesToBlob);
  EXPECT_EQ(run.Status, 0);
  // The whole blob is compared, so nothing of "old" may remain, and the DestLen of 0 has not
  // limited the copy.
  EXPECT_EQ(blob->GetAsBytes(), Hex({1, 2, 3, 4}));
  blob->Free();

  TVariantObject* obj = new TVariantObject();
  slot.P = obj;
  TRun v(Bytes{}, false);
  v.Info.Source = source.Set(dtBytes, Hex({1, 2, 3, 4}), v.Info.SourceLen);
  v.Info.SourceOffset = 1;
  v.Info.Dest = slot.Address();
  v.Go(&C::BytesToVariant);
  EXPECT_EQ(VarArrayLowBound(obj->GetValue(), 1), 0);
  // Offset 1 leaves three of the four bytes. The array is zero-based whatever the offset, so its
  // bounds are 0 and 2, and SourceLen reports the 3 bytes used.
  EXPECT_EQ(VarArrayHighBound(obj->GetValue(), 1), 2);
  EXPECT_EQ(VarArrayToBytes(obj->GetValue()), Hex({2, 3, 4}));
  EXPECT_EQ(v.Info.SourceLen, 3);
  obj->Free();

  // The bytes appear in the text in stored order. The ascending pattern would expose a swap in the
  // first three groups, which a little-endian GUID record would print as 33221100-5544-7766.
  const Bytes guid = Hex({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  TRun g(Bytes{}, false, 38);
  g.Info.Source = source.Set(dtVarBytes, guid, g.Info.SourceLen);
  g.Go(&C::VarBytesToGuid);
  EXPECT_EQ(g.Status, 0);
  // The text has 32 digits, 4 hyphens and 2 braces, 38 characters in all, plus the terminator.
  EXPECT_EQ(g.Text(39), std::string("{00112233-4455-6677-8899-AABBCCDDEEFF}\0", 39));
  TRun bad(Bytes{}, false, 38);
  // One byte short of the 16 that a GUID takes.
  bad.Info.Source = source.Set(dtBytes, Bytes(15, 1), bad.Info.SourceLen);
  bad.Go(&C::BytesToGuid);
  EXPECT_EQ(bad.Status, csInvalidGuidValue);
  EXPECT_TRUE(bad.Untouched());
  // The zero GUID stands in, and the status is still reported.
  bad.Info.IgnoreConvertErrors = true;
  bad.Info.SourceLen = 15;
  bad.Go(&C::BytesToGuid);
  EXPECT_EQ(bad.Status, csInvalidGuidValue);
  EXPECT_EQ(bad.Text(38), "{00000000-0000-0000-0000-000000000000}");
}

TEST(BytesConverters, HeapSourcesAreNeverReadBeyondTheirBuffer) {
  TStringHeap heap;
  TSlot slot;
  slot.P = heap.NewBuf(4);
  std::memset(slot.P, 'x', 4);
  TRun run(Bytes{}, true, 100);
  run.Info.Source = slot.Address();
  // The claimed length goes far beyond the 4 bytes requested from the heap, so the converter has
  // to limit it by the buffer's own size.
  run.Info.SourceLen = 100000;
  run.Go(&C::ExtBytesToString);
  EXPECT_LE(run.Info.SourceLen, TStringHeap::GetBufSize(slot.P));

  // A length word beyond its buffer.
  WriteSlotWord(slot.P, 60000);
  TRun var(Bytes{}, true, 100000);
  var.Info.Source = slot.Address();
  var.Go(&C::ExtVarBytesToInt16);
  // The false length must not pass as the two bytes an int16 needs, even with errors ignored.
  EXPECT_EQ(var.Status, csInvalidBinaryValue);

  TSlot empty;
  TRun none(Bytes{}, false, 10);
  none.Info.Source = empty.Address();
  // A null pointer in the slot counts as an empty value: the conversion succeeds with length 0 and
  // no buffer is needed.
  none.Go(&C::ExtVarBytesToString);
  EXPECT_EQ(none.Status, 0);
  EXPECT_EQ(none.Info.SourceLen, 0);
  heap.DisposeBuf(slot.P);
}

}  // namespace
