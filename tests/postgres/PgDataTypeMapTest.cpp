// The PostgreSQL data-type map: the OID table, the database-type registry,
// the fetch rules and the on-demand converters between the value objects and
// text, bytes, memos, blobs and variants.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pgvalues/PgGis.h"
#include "pgvalues/PgObjects.h"
#include "platform/Unicode.h"
#include "postgres/PgDataTypeMap.h"

namespace {

using P = TPgDataConverters;

// Shared ground for the tests of the map. They read one global registry and one global converter
// manager, which must be filled before the first lookup, so a new test here has to use TEST_F with
// this fixture.
class PgDataTypeMapTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Another call is harmless, as
  // StartUpRepeatsWithoutChange shows.
  static void SetUpTestSuite() { InitPgDataTypeMap(); }
};

// ---------------------------------------------------------------------------
// OID table

TEST_F(PgDataTypeMapTest, EveryTypeOidMapsToItsCode) {
  // The codes are written as numbers, so a renumbered constant makes its row fail. The mapping is
  // not one to one: OIDs 23 and 26 both give 511, and 19 and 1043 both give 508.
  struct Case {
    uint32_t Oid;
    uint16_t Code;
  };
  const Case cases[] = {
      {16, 505},   {17, 506},   {19, 508},   {20, 501},   {21, 515},   {23, 511},   {25, 517},   {26, 511},
      {600, 562},  {601, 559},  {602, 561},  {603, 553},  {604, 563},  {628, 558},  {650, 554},  {700, 514},
      {701, 510},  {718, 555},  {790, 512},  {1042, 507}, {1043, 508}, {1082, 509}, {1083, 518}, {1114, 520},
      {1184, 521}, {1186, 557}, {1266, 519}, {1560, 551}, {1562, 552}, {1700, 513}, {2950, 523}, {3802, 568},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeOidToDBType(c.Oid), c.Code) << "OID " << c.Oid;
  // Ties the table to its 32 rows, so that a row cannot be lost without notice.
  EXPECT_EQ(std::size(cases), 32u);
}

TEST_F(PgDataTypeMapTest, OtherOidsMapToZero) {
  // bool arrays, char, int2vector, regproc, json, xml, inet, macaddr, uuid
  // neighbours, jsonpath, and the ends of the range.
  for (uint32_t oid : {0u, 1u, 18u, 22u, 24u, 27u, 114u, 142u, 599u, 605u, 651u, 869u, 829u, 1000u, 1007u,
                       1041u, 1081u, 1115u, 1185u, 1187u, 1267u, 1561u, 1563u, 1701u, 2949u, 2951u, 3614u, 3801u,
                       3803u, 4072u, 65535u, 65536u + 16u, 0xFFFFFFFFu})
    EXPECT_EQ(TypeOidToDBType(oid), 0) << "OID " << oid;
}

// ---------------------------------------------------------------------------
// Registry, provider and rules

TEST_F(PgDataTypeMapTest, RegistryHoldsTheNineteenTypes) {
  // 502 and 516 are registered although no OID in the table above leads to them: PostgreSQL
  // reports serial columns under the OIDs of the plain integer types.
  struct Case {
    uint16_t Code;
    const char* Name;
    bool Length;
    bool Scale;
  };
  const Case cases[] = {
      {501, "BigInt", false, false},
      {502, "BigSerial", false, false},
      {506, "Bytea", false, false},
      {507, "Character", true, false},
      {508, "Character Varying", true, false},
      {509, "Date", false, false},
      {510, "Double Precision", false, false},
      {511, "Integer", false, false},
      {512, "Money", false, false},
      {513, "Numeric", true, true},
      {514, "Real", false, false},
      {515, "Smallint", false, false},
      {516, "Serial", false, false},
      {517, "Text", false, false},
      {518, "Time", false, false},
      {519, "Time With Time Zone", false, false},
      {520, "TimeStamp", false, false},
      {521, "TimeStamp With Time Zone", false, false},
      {523, "UUID", false, false},
  };
  for (const Case& c : cases) {
    TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(c.Code);
    // Stops the test on a missing entry, because the next lines read through the pointer.
    ASSERT_NE(info, nullptr) << c.Code;
    EXPECT_EQ(info->TypeName, c.Name);
    EXPECT_EQ(info->LengthSupported, c.Length) << c.Code;
    EXPECT_EQ(info->ScaleSupported, c.Scale) << c.Code;
  }
  // The codes the OID table gives without a registry entry.
  for (uint16_t code : {505, 551, 552, 553, 554, 555, 557, 558, 559, 561, 562, 563, 568})
    EXPECT_EQ(DBTypeInfos().FindTypeInfo(code), nullptr) << code;
}

TEST_F(PgDataTypeMapTest, StartUpRepeatsWithoutChange) {
  // Count and manager address are taken before the second call. If start-up added entries again or
  // built a new manager, rules that hold the old pointer would no longer match the global one.
  int32_t before = DBTypeInfos().GetCount();
  TPgConverterManager* manager = &PgConverterManager();
  InitPgDataTypeMap();
  EXPECT_EQ(DBTypeInfos().GetCount(), before);
  EXPECT_EQ(&PgConverterManager(), manager);
}

TEST_F(PgDataTypeMapTest, MapRulesUseTheGlobalManager) {
  // Constructed without arguments, yet tied to the global PostgreSQL manager; the tests of
  // provider code and formats below therefore describe what these rules work with.
  TPgMapRules rules;
  EXPECT_EQ(rules.GetConverterManager(), &PgConverterManager());
  EXPECT_EQ(PgConverterManager().GetProviderCode(), 500);
  EXPECT_EQ(PgConverterManager().GetDateFormat(), "");
  EXPECT_EQ(PgConverterManager().GetTimeFormat(), "");
  EXPECT_EQ(PgConverterManager().GetDateTimeFormat(), "");

  // Rules are checked against the registered length and scale flags.
  EXPECT_NE(rules.AddRule("", pgNumeric, 1, 4, 0, 0, dtInt32, -1, -1, false, ""), nullptr);
  EXPECT_NE(rules.AddRule("", pgCharacterVarying, 0, 0, -1, -1, dtString, 20, -1, false, ""), nullptr);
  // An integer column is registered without length support, so a length range is refused. In the
  // next line the length is fine for a character column, but the scale range 0 to 2 is not.
  EXPECT_THROW(rules.AddRule("", pgInteger, 1, 4, -1, -1, dtInt32, -1, -1, false, ""), EInvalidDBTypeMapping);
  EXPECT_THROW(rules.AddRule("", pgCharacter, 1, 4, 0, 2, dtString, -1, -1, false, ""), EInvalidDBTypeMapping);
  // The two refused rules must leave nothing behind.
  EXPECT_EQ(rules.GetCount(), 2);
  // Precision 3 lies within 1 to 4 and finds the rule; precision 5 below lies outside and finds
  // none.
  TLxMapRule* rule = rules.FindRuleByDBType(pgNumeric, 3, 0);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->FieldType, dtInt32);
  EXPECT_EQ(rules.FindRuleByDBType(pgNumeric, 5, 0), nullptr);
}

// ---------------------------------------------------------------------------
// Fetch rules

struct TFetchRow {
  // The column's database type code. Together with the ranges and the field type it identifies a
  // rule, and the storage type is the answer.
  uint16_t DBType;
  // Bounds a column must meet, both ends included. -1 leaves an end open.
  int32_t LengthMin, LengthMax, ScaleMin, ScaleMax;
  // The type the caller wants for the field. StorageType is the form in which the value is kept,
  // and the two often differ: a numeric asked for as dtString is stored as dtPgNumeric.
  uint16_t FieldType;
  uint16_t StorageType;
};

// The rules in order of registration.
std::vector<TFetchRow> ExpectedFetchRules() {
  std::vector<TFetchRow> rows;
  // Adds a rule with all four bounds open, which fits a column of any length and scale.
  auto any = [&](uint16_t db, uint16_t field, uint16_t storage) { rows.push_back({db, -1, -1, -1, -1, field, storage}); };
  any(507, dtString, dtString);
  any(507, dtFixedChar, dtString);
  any(507, dtWideString, dtWideString);
  any(507, dtFixedWideChar, dtWideString);
  // The range 0 to 0 stands for a varchar declared without a length. Such a column also fits the
  // open rules for 508 below, and the lookup test expects the memo, so the narrow rule has to win.
  rows.push_back({508, 0, 0, -1, -1, dtString, dtMemo});
  rows.push_back({508, 0, 0, -1, -1, dtWideString, dtWideMemo});
  any(508, dtString, dtString);
  any(508, dtWideString, dtWideString);
  // Text and bytea get the same four rules, and all of them store a memo, even when the field is a
  // plain string.
  for (uint16_t db : {517, 506}) {
    any(db, dtMemo, dtMemo);
    any(db, dtWideMemo, dtWideMemo);
    any(db, dtString, dtMemo);
    any(db, dtWideString, dtWideMemo);
  }
  any(514, dtSingle, dtSingle);
  any(513, dtString, dtPgNumeric);
  any(513, dtWideString, dtPgNumeric);
  // dtUInt64 is not among them, so a numeric asked for as dtUInt64 has no rule, as the lookup test
  // confirms.
  const uint16_t seven[] = {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64};
  // The storage follows the precision, not the field type. Four digits reach 9999 and fit 16 bits,
  // while five digits reach 99999 and do not.
  for (uint16_t f : seven) rows.push_back({513, 1, 4, 0, 0, f, dtInt16});
  // Nine digits reach 999999999, which is below the 32-bit limit of 2147483647; ten digits can
  // exceed it and move on to dtInt64.
  for (uint16_t f : seven) rows.push_back({513, 5, 9, 0, 0, f, dtInt32});
  // The upper end is open, so precision 12 and precision 1000 both match this rule.
  for (uint16_t f : seven) rows.push_back({513, 10, -1, 0, 0, f, dtInt64});
  any(513, dtFloat, dtFloat);
  any(513, dtBCD, dtBCD);
  any(513, dtFMTBCD, dtFMTBCD);
  any(509, dtDate, dtDate);
  any(509, dtDateTime, dtDate);
  any(509, dtSQLTimeStamp, dtDate);
  any(509, dtPgDate, dtPgDate);
  any(518, dtTime, dtTime);
  any(518, dtDateTime, dtTime);
  any(518, dtSQLTimeStamp, dtSQLTimeStamp);
  any(518, dtPgTime, dtPgTime);
  any(518, dtPgTimeTZ, dtPgTime);
  any(519, dtTime, dtTime);
  any(519, dtDateTime, dtTime);
  any(519, dtSQLTimeStamp, dtSQLTimeStamp);
  any(519, dtPgTimeTZ, dtPgTimeTZ);
  any(519, dtPgTime, dtPgTimeTZ);
  any(520, dtTime, dtDateTime);
  any(520, dtDate, dtDateTime);
  any(520, dtDateTime, dtDateTime);
  any(520, dtSQLTimeStamp, dtSQLTimeStamp);
  any(520, dtPgTimeStamp, dtPgTimeStamp);
  any(520, dtPgTimeStampTZ, dtPgTimeStamp);
  any(521, dtTime, dtDateTime);
  any(521, dtDate, dtDateTime);
  any(521, dtDateTime, dtDateTime);
  any(521, dtSQLTimeStamp, dtSQLTimeStamp);
  any(521, dtPgTimeStampTZ, dtPgTimeStampTZ);
  any(521, dtPgTimeStamp, dtPgTimeStampTZ);
  return rows;
}

TEST_F(PgDataTypeMapTest, FetchRulesAreExactlyTheTable) {
  const std::vector<TFetchRow> rows = ExpectedFetchRules();
  ASSERT_EQ(rows.size(), 69u);
  const TFetchConverterDictionary& dict = PgConverterManager().GetFetchConverters();
  // The equal count, together with the search for each row below, shows that the dictionary holds
  // no rule beyond the table.
  EXPECT_EQ(dict.GetCount(), 69);
  for (const TFetchRow& r : rows) {
    // Takes the bounds of the rule itself and looks for that exact key. FindFetchConverter, used
    // in the next test, takes the length and scale of a column instead.
    int32_t i = dict.FindIndex(r.DBType, r.LengthMin, r.LengthMax, r.ScaleMin, r.ScaleMax, r.FieldType);
    ASSERT_GE(i, 0) << r.DBType << " field " << r.FieldType << " length " << r.LengthMin << ".." << r.LengthMax;
    auto* e = static_cast<TFetchConverter*>(dict.GetSlot(i).Entry);
    EXPECT_EQ(e->StorageType, r.StorageType) << r.DBType << " field " << r.FieldType;
    // A fetch rule names only the storage type; the functions that convert between storage and
    // field are registered separately, as on-demand converters.
    EXPECT_EQ(e->GetDataConverter, nullptr);
    EXPECT_EQ(e->PutDataConverter, nullptr);
  }
  // The generic manager has none of them.
  TConverterManager generic;
  // The PostgreSQL rules belong to the global manager, so a newly made manager of the base class
  // starts with no fetch rules and provider code 0.
  EXPECT_EQ(generic.GetFetchConverters().GetCount(), 0);
  EXPECT_EQ(generic.GetProviderCode(), 0);
}

TEST_F(PgDataTypeMapTest, FetchRuleLookupByColumn) {
  struct Case {
    uint16_t DBType;
    // The size of an actual column, not a range. For a numeric, Length is its precision.
    int32_t Length, Scale;
    uint16_t FieldType;
    // Wider than the 16-bit type codes, so that -1 cannot collide with one of them.
    int32_t Storage;  // -1: no rule
  };
  const Case cases[] = {
      // numeric whole numbers by precision
      {513, 3, 0, dtInt32, dtInt16},
      {513, 1, 0, dtInt8, dtInt16},
      {513, 4, 0, dtInt64, dtInt16},
      {513, 5, 0, dtInt16, dtInt32},
      {513, 9, 0, dtUInt32, dtInt32},
      {513, 10, 0, dtInt32, dtInt64},
      {513, 12, 0, dtInt16, dtInt64},
      {513, 1000, 0, dtUInt8, dtInt64},
      {513, 5, 2, dtInt32, -1},
      {513, 0, 0, dtInt32, -1},
      {513, 3, 0, dtUInt64, -1},
      {513, 5, 2, dtString, dtPgNumeric},
      {513, 5, 2, dtWideString, dtPgNumeric},
      {513, 5, 2, dtFloat, dtFloat},
      {513, 5, 2, dtBCD, dtBCD},
      {513, 5, 2, dtFMTBCD, dtFMTBCD},
      {513, 5, 2, dtSingle, -1},
      // varchar without a length is kept as a memo
      {508, 0, 0, dtString, dtMemo},
      {508, 0, 0, dtWideString, dtWideMemo},
      {508, 10, 0, dtString, dtString},
      {508, 10, 0, dtWideString, dtWideString},
      {508, 10, 0, dtMemo, -1},
      {507, 5, 0, dtFixedChar, dtString},
      {507, 5, 0, dtFixedWideChar, dtWideString},
      {507, 5, 0, dtMemo, -1},
      {517, 0, 0, dtString, dtMemo},
      {506, 0, 0, dtWideString, dtWideMemo},
      {506, 0, 0, dtBytes, -1},
      {514, 0, 0, dtSingle, dtSingle},
      {514, 0, 0, dtFloat, -1},
      {509, 0, 0, dtDateTime, dtDate},
      {509, 0, 0, dtString, -1},
      {518, 0, 6, dtPgTimeTZ, dtPgTime},
      {519, 0, 6, dtPgTime, dtPgTimeTZ},
      {520, 0, 6, dtDate, dtDateTime},
      {520, 0, 6, dtPgTimeStampTZ, dtPgTimeStamp},
      {521, 0, 6, dtPgTimeStamp, dtPgTimeStampTZ},
      {521, 0, 6, dtSQLTimeStamp, dtSQLTimeStamp},
      // types without rules
      {501, 0, 0, dtInt64, -1},
      {505, 0, 0, dtBoolean, -1},
      {0, 0, 0, dtString, -1},
  };
  for (const Case& c : cases) {
    // The ranges decide the result. numeric(5,2) as dtInt32 finds nothing because the whole-number
    // rules require scale 0, and (0,0) finds nothing because their precision starts at 1, yet
    // (5,2) as dtFloat matches a rule with open bounds.
    TFetchConverter* f = PgConverterManager().FindFetchConverter(c.DBType, c.Length, c.Scale, c.FieldType);
    if (c.Storage < 0) {
      EXPECT_EQ(f, nullptr) << c.DBType << "(" << c.Length << "," << c.Scale << ") as " << c.FieldType;
    } else {
      // The row is named in the message, since a single wrong bound tends to break several rows at
      // once.
      ASSERT_NE(f, nullptr) << c.DBType << "(" << c.Length << "," << c.Scale << ") as " << c.FieldType;
      EXPECT_EQ(f->StorageType, c.Storage) << c.DBType << "(" << c.Length << "," << c.Scale << ") as "
                                           << c.FieldType;
    }
  }
}

// ---------------------------------------------------------------------------
// On-demand converter registrations

struct TPairRow {
  uint16_t Source, Target;
  // Get converts from Source to Target and Put converts back. Registered the other way round, the
  // same two functions change places.
  TDataConverter Get, Put;
  // Works out the length of a text or byte target. It is null for variants, memos and blobs, which
  // hold data of any length.
  TSizeConverter GetSize;
};

std::vector<TPairRow> ExpectedPairs() {
  // Geometry and numeric texts have no fixed longest form and use the plain copy of the length,
  // while the date and time types each have a size function of their own.
  TSizeConverter copy = &TSizeConverters::CopySize;
  return {
      {dtPgGeometry, dtString, &P::PgGeometryToString, &P::StringToPgGeometry, copy},
      {dtPgGeometry, dtExtString, &P::PgGeometryToExtString, &P::ExtStringToPgGeometry, copy},
      {dtPgGeometry, dtWideString, &P::PgGeometryToWideString, &P::WideStringToPgGeometry, copy},
      {dtPgGeometry, dtExtWideString, &P::PgGeometryToExtWideString, &P::ExtWideStringToPgGeometry, copy},
      {dtPgGeometry, dtBytes, &P::PgGeometryToBytes, &P::BytesToPgGeometry, copy},
      {dtPgGeometry, dtExtBytes, &P::PgGeometryToExtBytes, &P::ExtBytesToPgGeometry, copy},
      {dtPgGeometry, dtVarBytes, &P::PgGeometryToVarBytes, &P::VarBytesToPgGeometry, copy},
      {dtPgGeometry, dtExtVarBytes, &P::PgGeometryToExtVarBytes, &P::ExtVarBytesToPgGeometry, copy},
      {dtPgGeometry, dtVariant, &P::PgGeometryToVariant, &P::VariantToPgGeometry, nullptr},
      {dtPgGeometry, dtMemo, &P::PgGeometryToMemo, &P::MemoToPgGeometry, nullptr},
      {dtPgGeometry, dtBlob, &P::PgGeometryToBlob, &P::BlobToPgGeometry, nullptr},
      {dtPgGeometry, dtWideMemo, &P::PgGeometryToWideMemo, &P::WideMemoToPgGeometry, nullptr},
      {dtPgNumeric, dtString, &P::PgNumericToString, &P::StringToPgNumeric, copy},
      {dtPgNumeric, dtWideString, &P::PgNumericToWideString, &P::WideStringToPgNumeric, copy},
      {dtPgDate, dtString, &P::PgDateToString, &P::StringToPgDate, &P::PgDateTextSize},
      {dtPgDate, dtWideString, &P::PgDateToWideString, &P::WideStringToPgDate, &P::PgDateTextSize},
      {dtPgTime, dtString, &P::PgTimeToString, &P::StringToPgTime, &P::PgTimeTextSize},
      {dtPgTime, dtWideString, &P::PgTimeToWideString, &P::WideStringToPgTime, &P::PgTimeTextSize},
      {dtPgTimeTZ, dtString, &P::PgTimeTZToString, &P::StringToPgTimeTZ, &P::PgTimeTZTextSize},
      {dtPgTimeTZ, dtWideString, &P::PgTimeTZToWideString, &P::WideStringToPgTimeTZ, &P::PgTimeTZTextSize},
      {dtPgTimeStamp, dtString, &P::PgTimeStampToString, &P::StringToPgTimeStamp, &P::PgTimeStampTextSize},
      {dtPgTimeStamp, dtWideString, &P::PgTimeStampToWideString, &P::WideStringToPgTimeStamp,
       &P::PgTimeStampTextSize},
      {dtPgTimeStampTZ, dtString, &P::PgTimeStampTZToString, &P::StringToPgTimeStampTZ, &P::PgTimeStampTZTextSize},
      {dtPgTimeStampTZ, dtWideString, &P::PgTimeStampTZToWideString, &P::WideStringToPgTimeStampTZ,
       &P::PgTimeStampTZTextSize},
  };
}

TEST_F(PgDataTypeMapTest, OnDemandPairsAreRegisteredBothWays) {
  const TConverterManager& m = PgConverterManager();
  // Serves as the baseline: the PostgreSQL manager holds the generic converters plus its own.
  TConverterManager generic;
  const std::vector<TPairRow> pairs = ExpectedPairs();
  // The 24 pairs are each registered in both directions, so the manager must hold exactly 48
  // converters more than the generic one. An extra or a missing registration changes the count.
  EXPECT_EQ(m.GetOnDemandConverters().GetCount(),
            generic.GetOnDemandConverters().GetCount() + 2 * static_cast<int32_t>(pairs.size()));
  for (const TPairRow& p : pairs) {
    TOnDemandConverter* forward = m.FindOnDemandConverter(p.Source, p.Target);
    ASSERT_NE(forward, nullptr) << p.Source << " -> " << p.Target;
    EXPECT_EQ(forward->SourceType, p.Source);
    EXPECT_EQ(forward->TargetType, p.Target);
    EXPECT_EQ(forward->GetDataConverter, p.Get);
    EXPECT_EQ(forward->PutDataConverter, p.Put);
    EXPECT_EQ(forward->GetSizeConverter, p.GetSize);
    // The same pair looked up from the other end. Its Get is the Put of the table and the reverse.
    TOnDemandConverter* reverse = m.FindOnDemandConverter(p.Target, p.Source);
    ASSERT_NE(reverse, nullptr) << p.Target << " -> " << p.Source;
    EXPECT_EQ(reverse->GetDataConverter, p.Put);
    EXPECT_EQ(reverse->PutDataConverter, p.Get);
    // The size function belongs to the text or byte side. In the reverse entry that side is the
    // source, so the function moves from the Get to the Put position.
    EXPECT_EQ(reverse->GetSizeConverter, nullptr);
    EXPECT_EQ(reverse->PutSizeConverter, p.GetSize);
  }
  // The generic conversions stay; pairs outside the table stay unregistered.
  EXPECT_NE(m.FindOnDemandConverter(dtString, dtInt32), nullptr);
  // Not every combination exists: numerics have no converter to dtExtString, dates none to a
  // variant, and intervals none to a string.
  EXPECT_EQ(m.FindOnDemandConverter(dtPgNumeric, dtExtString), nullptr);
  EXPECT_EQ(m.FindOnDemandConverter(dtPgDate, dtVariant), nullptr);
  EXPECT_EQ(m.FindOnDemandConverter(dtPgInterval, dtString), nullptr);
}

// ---------------------------------------------------------------------------
// Conversion helpers

constexpr uint8_t Sentinel = 0xCC;

// A slot that references an object, as a record field does.
struct TSlot {
  uint8_t Bytes[sizeof(void*)];
  // Stores the handle of the object, not the address in obj, and takes no reference; the tests
  // count on a reference count of 1. The object must outlive the slot, and a null obj gives an
  // empty slot.
  explicit TSlot(TSharedObject* obj) { WriteSlotPointer(Bytes, obj ? obj->GetHandle() : nullptr); }
};

// A conversion from an object into a fixed buffer with a sentinel tail.
struct TIntoBuffer {
  // Much larger than the room passed to a converter, so that a write beyond the room lands in
  // sentinel bytes where a test can see it and not in foreign memory.
  std::vector<uint8_t> Dest = std::vector<uint8_t>(512, Sentinel);
  TConvertInfo Info;
  TSlot Slot;
  // Info.Source points into this object's own slot, so an instance has to stay where it was built.
  TIntoBuffer(TSharedObject* obj, int32_t destLen, bool ignore) : Slot(obj) {
    Info.Source = Slot.Bytes;
    Info.Dest = Dest.data();
    // On entry the room in characters, without the terminator. The converters replace it with the
    // length they wrote, so a second call needs it set again.
    Info.DestLen = destLen;
    Info.IgnoreConvertErrors = ignore;
  }
  // Takes n raw bytes and does not stop at a zero, so a test can ask for one more character and
  // check the terminator as well.
  std::string Text(size_t n) const { return std::string(reinterpret_cast<const char*>(Dest.data()), n); }
  std::u16string Wide(size_t n) const {
    // Here n counts UTF-16 units, so twice as many bytes are copied. The copy avoids reading the
    // byte buffer through a pointer of another type.
    std::u16string w(n, u'\0');
    std::memcpy(w.data(), Dest.data(), n * 2);
    return w;
  }
};

// A conversion from a text in a buffer into an object.
struct TFromText {
  std::vector<uint8_t> Source;
  TConvertInfo Info;
  TSlot Slot;
  TFromText(const std::string& text, TSharedObject* obj, bool ignore = false) : Slot(obj) {
    Source.assign(text.begin(), text.end());
    // The terminator is present but not included in SourceLen. A conversion with a negative length
    // relies on it to find the end.
    Source.push_back(0);
    Info.Source = Source.data();
    Info.SourceLen = static_cast<int32_t>(text.size());
    Info.Dest = Slot.Bytes;
    Info.IgnoreConvertErrors = ignore;
  }
  static TFromText Wide(const std::string& text, TSharedObject* obj, bool ignore = false) {
    TFromText r("", obj, ignore);
    std::u16string w = Utf8ToUtf16(text);
    // Room for the UTF-16 text and a two-byte terminator, which the zero fill supplies. Ten
    // characters need 22 bytes.
    r.Source.resize((w.size() + 1) * 2, 0);
    std::memcpy(r.Source.data(), w.data(), w.size() * 2);
    // Resizing may have moved the buffer, so the pointer set by the constructor is taken again.
    r.Info.Source = r.Source.data();
    // Counts UTF-16 units, not bytes: "2024-02-29" gives 10 although it takes up 20 bytes.
    r.Info.SourceLen = static_cast<int32_t>(w.size());
    return r;
  }
};

// Returns a new object with one reference, which the caller gives up with Free. The objects with a
// time zone are built by hand instead, because their zone flag is set before the text is parsed.
template <class T>
T* Make(const std::string& text) {
  T* obj = new T();
  obj->SetAsString(text);
  return obj;
}

// ---------------------------------------------------------------------------
// Dates and times as text

TEST_F(PgDataTypeMapTest, DateAndTimeObjectsReadAsText) {
  struct Case {
    TDataConverter Get;
    TCustomPgTimeStamp* Obj;
  };
  TPgDate* date = Make<TPgDate>("2024-02-29");
  TPgTime* time = Make<TPgTime>("13:14:15.25");
  TPgTimeStamp* ts = Make<TPgTimeStamp>("2024-01-02 03:04:05.123456");
  TPgDate* bc = Make<TPgDate>("0044-03-15 BC");
  // An infinite value has no calendar fields, yet its text must obey the same rules about room.
  TPgTimeStamp* inf = new TPgTimeStamp();
  inf->SetInfinity(false);
  const Case cases[] = {{&P::PgDateToString, date},
                        {&P::PgTimeToString, time},
                        {&P::PgTimeStampToString, ts},
                        {&P::PgDateToString, bc},
                        {&P::PgTimeStampToString, inf}};
  for (const Case& c : cases) {
    // The object's own text is the measure here, so the test covers copying, length and
    // termination, not the format of the dates.
    const std::string expected = c.Obj->GetAsString();
    ASSERT_FALSE(expected.empty());
    const int32_t len = static_cast<int32_t>(expected.size());
    // Room for the whole text.
    TIntoBuffer whole(c.Obj, 64, false);
    EXPECT_EQ(c.Get(whole.Info), csSuccess) << expected;
    // One character more than the text, to include the terminator in the comparison.
    EXPECT_EQ(whole.Text(expected.size() + 1), expected + std::string(1, '\0'));
    EXPECT_EQ(whole.Info.DestLen, len);
    // Exactly the room.
    TIntoBuffer exact(c.Obj, len, false);
    EXPECT_EQ(c.Get(exact.Info), csSuccess);
    EXPECT_EQ(exact.Text(expected.size()), expected);
    // The terminator goes just behind the room, at index len, so the first byte that must stay
    // untouched is len + 1.
    EXPECT_EQ(exact.Dest[static_cast<size_t>(len) + 1], Sentinel);
    // Too little room: the text is reported, never written past the room.
    TIntoBuffer tight(c.Obj, len - 1, false);
    // Without IgnoreConvertErrors a text that does not fit writes nothing at all, so even the
    // first byte keeps the sentinel.
    EXPECT_EQ(c.Get(tight.Info), csStringTooLong) << expected;
    EXPECT_EQ(tight.Dest[0], Sentinel);
    // With IgnoreConvertErrors the status stays csStringTooLong, but the part that fits is
    // written. "2024-02-29" with room for 9 gives "2024-02-2", a zero at index 9 and an untouched
    // byte at index 10.
    TIntoBuffer cut(c.Obj, len - 1, true);
    EXPECT_EQ(c.Get(cut.Info), csStringTooLong);
    EXPECT_EQ(cut.Text(static_cast<size_t>(len) - 1), expected.substr(0, expected.size() - 1));
    EXPECT_EQ(cut.Dest[static_cast<size_t>(len) - 1], 0);
    EXPECT_EQ(cut.Dest[static_cast<size_t>(len)], Sentinel);
    // A conversion must not keep a reference to its source, or the object would survive the Free
    // at the end.
    EXPECT_EQ(c.Obj->GetRefCount(), 1);
  }
  for (const Case& c : cases) c.Obj->Free();
}

TEST_F(PgDataTypeMapTest, TimestampIntoTenCharactersIsCutNotOverrun) {
  TPgTimeStamp* ts = Make<TPgTimeStamp>("2024-01-02 03:04:05.5");
  TIntoBuffer strict(ts, 10, false);
  EXPECT_EQ(P::PgTimeStampToString(strict.Info), csStringTooLong);
  // Checks the whole buffer, not just its start, since the full text of 21 characters would run
  // well past the room of 10.
  for (uint8_t b : strict.Dest) ASSERT_EQ(b, Sentinel);
  TIntoBuffer ignore(ts, 10, true);
  EXPECT_EQ(P::PgTimeStampToString(ignore.Info), csStringTooLong);
  EXPECT_EQ(ignore.Text(11), std::string("2024-01-02") + std::string(1, '\0'));
  EXPECT_EQ(ignore.Dest[11], Sentinel);
  // Reports the length of the shortened text, not the length the full text would have needed.
  EXPECT_EQ(ignore.Info.DestLen, 10);
  ts->Free();
}

TEST_F(PgDataTypeMapTest, TextSizesHoldTheLongestTexts) {
  struct Case {
    // Given 0 the function returns its own longest length; a length set by the caller, such as
    // 100, comes back unchanged.
    TSizeConverter Size;
    TCustomPgTimeStamp* Obj;
  };
  TPgDate* d1 = new TPgDate();
  // Lies one day below the value reserved for infinity, so it is still an ordinary date, with a
  // year far longer than four digits.
  d1->SetDays(PgDatePlusInfinity - 1);  // far beyond the calendar years
  // The earliest date PostgreSQL accepts. The suffix " BC" makes the text longer than that of a
  // present-day date.
  TPgDate* d2 = Make<TPgDate>("4714-11-24 BC");
  TPgTime* t1 = Make<TPgTime>("23:59:59.999999");
  TPgTime* t2 = new TPgTime();
  t2->SetWithTimeZone(true);
  // Seconds in the offset and six decimals in the time together give the longest form such a text
  // takes.
  t2->SetAsString("23:59:59.999999+15:59:59");
  TPgTimeStamp* s1 = Make<TPgTimeStamp>("294276-12-31 23:59:59.999999");
  TPgTimeStamp* s2 = Make<TPgTimeStamp>("4714-11-24 00:00:00.000001 BC");
  TPgTimeStamp* s3 = new TPgTimeStamp();
  s3->SetWithTimeZone(true);
  s3->SetAsString("4714-11-25 00:00:00.000001 BC");
  const Case cases[] = {{&P::PgDateTextSize, d2},      {&P::PgTimeTextSize, t1},
                        {&P::PgTimeTZTextSize, t2},    {&P::PgTimeStampTextSize, s1},
                        {&P::PgTimeStampTextSize, s2}, {&P::PgTimeStampTZTextSize, s3}};
  for (const Case& c : cases) {
    const std::string text = c.Obj->GetAsString();
    // The size has to be at least as long as the text; a smaller one would make the converters
    // report csStringTooLong for valid values.
    EXPECT_GE(c.Size(0), static_cast<int32_t>(text.size())) << text;
    EXPECT_EQ(c.Size(100), 100);
  }
  // The largest day number a date holds, and a time of day with the
  // widest offset the object can carry, still fit.
  EXPECT_GE(P::PgDateTextSize(0), static_cast<int32_t>(d1->GetAsString().size())) << d1->GetAsString();
  TPgTime* wide = new TPgTime();
  wide->SetWithTimeZone(true);
  wide->SetTime(PgUSecsPerDay - 1);
  // One above the smallest int32, because that smallest value has no positive counterpart and
  // could not be negated. This is the offset of greatest magnitude whose sign can still be turned.
  wide->SetZoneOffset(INT32_MIN + 1);
  EXPECT_GE(P::PgTimeTZTextSize(0), static_cast<int32_t>(wide->GetAsString().size())) << wide->GetAsString();
  wide->Free();
  // This date and the wide time are not in the table of cases, so the loop below would not release
  // them.
  d1->Free();
  for (const Case& c : cases) c.Obj->Free();
}

TEST_F(PgDataTypeMapTest, DateAndTimeObjectsReadAsWideText) {
  TPgTimeStamp* ts = new TPgTimeStamp();
  ts->SetWithTimeZone(true);
  ts->SetAsString("2024-07-01 12:00:00+00");
  const std::string expected = ts->GetAsString();
  TIntoBuffer into(ts, 64, false);
  EXPECT_EQ(P::PgTimeStampTZToWideString(into.Info), csSuccess);
  // These texts are plain ASCII, so the number of bytes in expected is also the number of UTF-16
  // units to read.
  EXPECT_EQ(into.Wide(expected.size()), Utf8ToUtf16(expected));
  EXPECT_EQ(into.Wide(expected.size() + 1)[expected.size()], u'\0');
  // The room of 5 is counted in characters, and as with narrow text a strict conversion leaves the
  // buffer alone.
  TIntoBuffer tight(ts, 5, false);
  EXPECT_EQ(P::PgTimeStampTZToWideString(tight.Info), csStringTooLong);
  EXPECT_EQ(tight.Dest[0], Sentinel);
  ts->Free();
}

TEST_F(PgDataTypeMapTest, TextIntoDateAndTimeObjects) {
  struct Case {
    TDataConverter Put;
    TDataConverter PutWide;
    TCustomPgTimeStamp* Obj;
    const char* Good;
    // Text the converter must refuse, either because a field is out of range, such as 30 February,
    // hour 25 or month 13, or because it is no date or time at all.
    const char* Bad;
  };
  TPgDate* date = Make<TPgDate>("2000-01-01");
  TPgTime* time = Make<TPgTime>("01:00:00");
  TPgTime* timeTZ = new TPgTime();
  timeTZ->SetWithTimeZone(true);
  timeTZ->SetAsString("01:00:00+02");
  TPgTimeStamp* ts = Make<TPgTimeStamp>("2000-01-01 01:00:00");
  TPgTimeStamp* tsTZ = new TPgTimeStamp();
  tsTZ->SetWithTimeZone(true);
  tsTZ->SetAsString("2000-01-01 01:00:00");
  const Case cases[] = {
      {&P::StringToPgDate, &P::WideStringToPgDate, date, "2024-02-29", "2024-02-30"},
      {&P::StringToPgTime, &P::WideStringToPgTime, time, "13:14:15.5", "25:00:00"},
      {&P::StringToPgTimeTZ, &P::WideStringToPgTimeTZ, timeTZ, "13:14:15+05:30", "13:xx"},
      {&P::StringToPgTimeStamp, &P::WideStringToPgTimeStamp, ts, "2024-01-02 03:04:05", "2024-13-02 03:04:05"},
      {&P::StringToPgTimeStampTZ, &P::WideStringToPgTimeStampTZ, tsTZ, "2024-01-02 03:04:05", "yesterday-ish"},
  };
  for (const Case& c : cases) {
    const bool withTZ = c.Obj->GetWithTimeZone();
    // The value the object must still show after each refused text. A converter that changed the
    // object before the parse had succeeded would be caught here.
    const std::string before = c.Obj->GetAsString();
    // Bad text: a status, the object as it was.
    for (bool ignore : {false, true}) {
      // Ignoring conversion errors does not help with bad text: both settings give the same status
      // and leave the object alone.
      TFromText bad(c.Bad, c.Obj, ignore);
      EXPECT_EQ(c.Put(bad.Info), csInvalidDateTimeValue) << c.Bad;
      EXPECT_EQ(c.Obj->GetAsString(), before);
      TFromText badWide = TFromText::Wide(c.Bad, c.Obj, ignore);
      EXPECT_EQ(c.PutWide(badWide.Info), csInvalidDateTimeValue) << c.Bad;
      EXPECT_EQ(c.Obj->GetAsString(), before);
    }
    // An empty text counts as invalid and is not read as null.
    TFromText empty("", c.Obj);
    EXPECT_EQ(c.Put(empty.Info), csInvalidDateTimeValue);
    // Good text: the value the object's own parser gives.
    TCustomPgTimeStamp* ref = dynamic_cast<TCustomPgTimeStamp*>(c.Obj->ClassInfo() == TPgDate::StaticClassInfo()
                                                                     ? static_cast<TSharedObject*>(new TPgDate())
                                                                 : c.Obj->ClassInfo() == TPgTime::StaticClassInfo()
                                                                     ? static_cast<TSharedObject*>(new TPgTime())
                                                                     : static_cast<TSharedObject*>(new TPgTimeStamp()));
    // The flag comes before the text, because it decides whether the parser treats the value as
    // one with a time zone.
    ref->SetWithTimeZone(withTZ);
    ref->SetAsString(c.Good);
    TFromText good(c.Good, c.Obj);
    EXPECT_EQ(c.Put(good.Info), csSuccess) << c.Good;
    EXPECT_FALSE(c.Obj->IsNull());
    EXPECT_EQ(c.Obj->GetWithTimeZone(), withTZ);
    // The value must equal the one the reference object parsed from the same text; the zone flag
    // checked above must survive the conversion too.
    EXPECT_EQ(c.Obj->Compare(ref), 0) << c.Good;
    EXPECT_EQ(c.Obj->GetAsString(), ref->GetAsString());
    // Moves the date and the timestamps away from the expected day, so that a wide conversion that
    // did nothing would not pass on the value left by the narrow one.
    c.Obj->SetDays(0);
    TFromText goodWide = TFromText::Wide(c.Good, c.Obj);
    EXPECT_EQ(c.PutWide(goodWide.Info), csSuccess);
    EXPECT_EQ(c.Obj->GetAsString(), ref->GetAsString());
    ref->Free();
    EXPECT_EQ(c.Obj->GetRefCount(), 1);
  }
  // The time with zone keeps the zone of its text.
  EXPECT_EQ(timeTZ->GetAsString(), "13:14:15+05:30");
  for (const Case& c : cases) c.Obj->Free();
}

TEST_F(PgDataTypeMapTest, TextSourceLengthBoundsTheText) {
  TPgDate* date = new TPgDate();
  // Only the first ten characters count.
  TFromText longer("2024-02-29 and more", date);
  // Cuts the source after "2024-02-29". Had the converter read on to the terminator, the words
  // behind it would have made the text invalid.
  longer.Info.SourceLen = 10;
  EXPECT_EQ(P::StringToPgDate(longer.Info), csSuccess);
  EXPECT_EQ(date->GetAsString(), "2024-02-29");
  // A negative length reads up to the terminator.
  TFromText terminated("2023-03-01", date);
  // The buffer ends with a zero byte that TFromText appends, which is what makes a negative length
  // usable.
  terminated.Info.SourceLen = -1;
  EXPECT_EQ(P::StringToPgDate(terminated.Info), csSuccess);
  EXPECT_EQ(date->GetAsString(), "2023-03-01");
  date->Free();
}

// ---------------------------------------------------------------------------
// Numerics

TEST_F(PgDataTypeMapTest, NumericsAsText) {
  TPgNumeric* num = new TPgNumeric();
  // Trailing zeros as in "1.50" must survive, and the last value has 36 digits, more than a double
  // can hold, so a conversion by way of floating point would fail here.
  for (const char* text : {"0", "-12345678.90", "1.50", "NaN", "123456789012345678901234567890.000001"}) {
    TFromText in(text, num);
    ASSERT_EQ(P::StringToPgNumeric(in.Info), csSuccess) << text;
    EXPECT_EQ(num->GetAsString(), text);
    TIntoBuffer out(num, 64, false);
    EXPECT_EQ(P::PgNumericToString(out.Info), csSuccess);
    EXPECT_EQ(out.Text(std::strlen(text)), text);
    TIntoBuffer wide(num, 64, false);
    EXPECT_EQ(P::PgNumericToWideString(wide.Info), csSuccess);
    EXPECT_EQ(wide.Wide(std::strlen(text)), Utf8ToUtf16(text));
    // Feeds the wide form back into the same object, which closes the circle for both text widths.
    TFromText wideIn = TFromText::Wide(text, num);
    EXPECT_EQ(P::WideStringToPgNumeric(wideIn.Info), csSuccess);
    EXPECT_EQ(num->GetAsString(), text);
  }
  // A known value for the loop below, which must still be there after every refused text.
  TFromText keep("-1.25", num);
  ASSERT_EQ(P::StringToPgNumeric(keep.Info), csSuccess);
  // Covers an empty text, stray letters, a doubled point or sign, and an exponent too large for
  // the type. The wide variant runs with errors ignored and is refused all the same.
  for (const char* bad : {"", "12a", "1..2", "--1", "1e100000", "abc"}) {
    TFromText in(bad, num);
    EXPECT_EQ(P::StringToPgNumeric(in.Info), csInvalidNumericValue) << bad;
    TFromText wide = TFromText::Wide(bad, num, true);
    EXPECT_EQ(P::WideStringToPgNumeric(wide.Info), csInvalidNumericValue) << bad;
    EXPECT_EQ(num->GetAsString(), "-1.25");
  }
  // "-1.25" has five characters, one more than the room.
  TIntoBuffer tight(num, 4, false);
  EXPECT_EQ(P::PgNumericToString(tight.Info), csStringTooLong);
  EXPECT_EQ(tight.Dest[0], Sentinel);
  EXPECT_EQ(num->GetRefCount(), 1);
  num->Free();
}

// ---------------------------------------------------------------------------
// Geometries

const char* const PointText = "SRID=4326;POINT(1 2)";
const char* const PolygonText = "POLYGON((0 0,4 0,4 4,0 4,0 0))";

// Gives the text as a geometry object prints it. Comparing with this form keeps the tests
// independent of how the literal is spaced or written.
std::string GeometryText(const std::string& text) {
  TPgGisGeometry g;
  g.SetAsString(text);
  return g.GetAsString();
}

TEST_F(PgDataTypeMapTest, GeometryIntoTextAndBytes) {
  TPgGisGeometry* geom = Make<TPgGisGeometry>(PolygonText);
  const std::string text = geom->GetAsString();
  ASSERT_EQ(text, GeometryText(PolygonText));
  const size_t n = text.size();
  // Fixed targets.
  TIntoBuffer s(geom, 200, false);
  EXPECT_EQ(P::PgGeometryToString(s.Info), csSuccess);
  EXPECT_EQ(s.Text(n + 1), text + std::string(1, '\0'));
  TIntoBuffer w(geom, 200, false);
  EXPECT_EQ(P::PgGeometryToWideString(w.Info), csSuccess);
  EXPECT_EQ(w.Wide(n), Utf8ToUtf16(text));
  // Bytes take the same text but no terminator, so the byte at index n still holds the sentinel,
  // unlike the string target above.
  TIntoBuffer b(geom, 200, false);
  EXPECT_EQ(P::PgGeometryToBytes(b.Info), csSuccess);
  EXPECT_EQ(b.Text(n), text);
  EXPECT_EQ(b.Dest[n], Sentinel);
  EXPECT_EQ(b.Info.DestLen, static_cast<int32_t>(n));
  // Var bytes start with a two-byte length, and the data follows at offset 2.
  TIntoBuffer vb(geom, 200, false);
  EXPECT_EQ(P::PgGeometryToVarBytes(vb.Info), csSuccess);
  EXPECT_EQ(ReadSlotWord(vb.Dest.data()), n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vb.Dest.data()) + 2, n), text);
  // Too short.
  TIntoBuffer ts(geom, 5, false);
  EXPECT_EQ(P::PgGeometryToString(ts.Info), csStringTooLong);
  EXPECT_EQ(ts.Dest[0], Sentinel);
  // Byte targets report csBinaryTooLong where string targets report csStringTooLong.
  TIntoBuffer tb(geom, 5, false);
  EXPECT_EQ(P::PgGeometryToBytes(tb.Info), csBinaryTooLong);
  EXPECT_EQ(tb.Dest[0], Sentinel);
  // With errors ignored the first five bytes are written and nothing follows them, since bytes
  // have no terminator.
  TIntoBuffer tbi(geom, 5, true);
  EXPECT_EQ(P::PgGeometryToBytes(tbi.Info), csBinaryTooLong);
  EXPECT_EQ(tbi.Text(5), text.substr(0, 5));
  EXPECT_EQ(tbi.Dest[5], Sentinel);
  EXPECT_EQ(geom->GetRefCount(), 1);
  geom->Free();
}

TEST_F(PgDataTypeMapTest, GeometryIntoHeapTargets) {
  TPgGisGeometry* geom = Make<TPgGisGeometry>(PointText);
  const std::string text = geom->GetAsString();
  const size_t n = text.size();
  TStringHeap heap;
  TSlot source(geom);
  struct Case {
    TDataConverter Get;
    // Bytes per character of the target; 2 marks the wide string.
    int32_t Unit;
    bool LengthWord;
  };
  const Case cases[] = {{&P::PgGeometryToExtString, 1, false},
                        {&P::PgGeometryToExtWideString, 2, false},
                        {&P::PgGeometryToExtBytes, 1, false},
                        {&P::PgGeometryToExtVarBytes, 1, true}};
  for (const Case& c : cases) {
    uint8_t slot[sizeof(void*)];
    // Starts empty, so a pointer found in the slot afterwards can only come from the converter.
    WriteSlotPointer(slot, nullptr);
    TConvertInfo info;
    // The converter takes its buffer from this heap and leaves the address in the slot, in
    // contrast to the fixed targets, which are written in place.
    info.StringHeap = &heap;
    info.Source = source.Bytes;
    info.Dest = slot;
    info.DestLen = 200;
    ASSERT_EQ(c.Get(info), csSuccess);
    auto* buf = static_cast<uint8_t*>(ReadSlotPointer(slot));
    // Stops here on an empty slot, since the checks below read through this pointer.
    ASSERT_NE(buf, nullptr);
    if (c.LengthWord) {
      EXPECT_EQ(ReadSlotWord(buf), n);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf) + 2, n), text);
    } else if (c.Unit == 2) {
      std::u16string w(n, u'\0');
      std::memcpy(w.data(), buf, n * 2);
      EXPECT_EQ(w, Utf8ToUtf16(text));
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), n), text);
    }
    // Read back into a fresh geometry through the reverse converter.
    TOnDemandConverter* reverse = nullptr;
    // Looks up the row whose Get function is under test and asks the manager for the opposite
    // direction. This also proves that the registered reverse converter really undoes the first
    // one.
    for (const TPairRow& p : ExpectedPairs())
      if (p.Get == c.Get) reverse = PgConverterManager().FindOnDemandConverter(p.Target, p.Source);
    ASSERT_NE(reverse, nullptr);
    TPgGisGeometry* back = new TPgGisGeometry();
    TSlot dest(back);
    TConvertInfo in;
    in.Source = slot;
    // No longer the 200 passed in: the conversion has set DestLen to the length of the text, and
    // that is what the reverse reading needs.
    in.SourceLen = info.DestLen;
    in.Dest = dest.Bytes;
    EXPECT_EQ(reverse->GetDataConverter(in), csSuccess);
    EXPECT_EQ(back->GetAsString(), text);
    back->Free();
    // The buffer belongs to the caller once the conversion has succeeded, so it goes back to the
    // heap before the slot is used again.
    heap.DisposeBuf(buf);
    // Too little room in a heap target.
    WriteSlotPointer(slot, nullptr);
    info.DestLen = 3;
    // String targets report a different status from byte targets, so the expected value depends on
    // the function.
    EXPECT_EQ(c.Get(info), c.Get == &P::PgGeometryToExtString || c.Get == &P::PgGeometryToExtWideString
                               ? csStringTooLong
                               : csBinaryTooLong);
    // A failed conversion must leave the slot empty, or a caller might release a buffer that was
    // never handed over.
    EXPECT_EQ(ReadSlotPointer(slot), nullptr);
  }
  EXPECT_EQ(geom->GetRefCount(), 1);
  geom->Free();
}

TEST_F(PgDataTypeMapTest, GeometryThroughVariantsMemosAndBlobs) {
  TPgGisGeometry* geom = Make<TPgGisGeometry>(PolygonText);
  const std::string text = geom->GetAsString();
  TSlot source(geom);
  // Variant.
  TVariantObject* var = new TVariantObject();
  TSlot varSlot(var);
  TConvertInfo toVar;
  toVar.Source = source.Bytes;
  toVar.Dest = varSlot.Bytes;
  EXPECT_EQ(P::PgGeometryToVariant(toVar), csSuccess);
  // The variant receives the geometry as plain text, not as an object.
  EXPECT_EQ(VarToStr(var->GetValue()), text);
  // Memo, blob and wide memo.
  struct Case {
    TDataConverter Get, Put;
    bool Unicode;
  };
  const Case cases[] = {{&P::PgGeometryToMemo, &P::MemoToPgGeometry, false},
                        {&P::PgGeometryToBlob, &P::BlobToPgGeometry, false},
                        {&P::PgGeometryToWideMemo, &P::WideMemoToPgGeometry, true}};
  for (const Case& c : cases) {
    // The wide memo needs a blob in Unicode mode, while memo and blob use an ordinary one.
    TBlob* blob = new TBlob(c.Unicode);
    TSlot blobSlot(blob);
    TConvertInfo info;
    info.Source = source.Bytes;
    info.Dest = blobSlot.Bytes;
    EXPECT_EQ(c.Get(info), csSuccess);
    // Reading as ANSI text works for the Unicode blob too, so one comparison serves all three
    // cases. The next line checks that the conversion has not changed the mode.
    EXPECT_EQ(blob->ReadAnsiText(), text);
    EXPECT_EQ(blob->GetIsUnicode(), c.Unicode);
    TPgGisGeometry* back = new TPgGisGeometry();
    TSlot backSlot(back);
    TConvertInfo in;
    // The blob that was the target is now the source, and a second, empty geometry receives its
    // text.
    in.Source = blobSlot.Bytes;
    in.Dest = backSlot.Bytes;
    EXPECT_EQ(c.Put(in), csSuccess);
    EXPECT_EQ(back->GetAsString(), text);
    // A blob of bad text leaves the geometry as it was.
    blob->Clear();
    if (c.Unicode)
      blob->WriteWideText(u"POLYGON((0 0");
    else
      blob->WriteAnsiText("POLYGON((0 0");
    // The same request is used again: its slots still refer to the blob and to the geometry, only
    // the content of the blob has changed.
    EXPECT_EQ(c.Put(in), csInvalidDataMapping);
    EXPECT_EQ(back->GetAsString(), text);
    back->Free();
    EXPECT_EQ(blob->GetRefCount(), 1);
    blob->Free();
  }
  // A variant of text into a geometry.
  TPgGisGeometry* back = new TPgGisGeometry();
  TSlot backSlot(back);
  // The variant slot still refers to this object, so a new value is enough to turn the former
  // target into a source.
  var->SetValue(Variant(std::string(PointText)));
  TConvertInfo in;
  in.Source = varSlot.Bytes;
  in.Dest = backSlot.Bytes;
  EXPECT_EQ(P::VariantToPgGeometry(in), csSuccess);
  EXPECT_EQ(back->GetAsString(), GeometryText(PointText));
  // Only one coordinate and no closing parenthesis; the geometry must keep the point it has just
  // received.
  var->SetValue(Variant(std::string("POINT(1")));
  EXPECT_EQ(P::VariantToPgGeometry(in), csInvalidDataMapping);
  EXPECT_EQ(back->GetAsString(), GeometryText(PointText));
  EXPECT_EQ(var->GetRefCount(), 1);
  var->Free();
  back->Free();
  EXPECT_EQ(geom->GetRefCount(), 1);
  geom->Free();
}

TEST_F(PgDataTypeMapTest, TextAndBytesIntoGeometry) {
  TPgGisGeometry* geom = Make<TPgGisGeometry>(PointText);
  const std::string point = geom->GetAsString();
  // Taken now, because the next conversion replaces the point by a polygon.
  const std::string hex = geom->GetAsHexEWKB();
  // A polygon text changes the kind.
  TFromText poly(PolygonText, geom);
  // The object stays the same while its content changes from a point to a polygon, so a slot that
  // refers to it remains valid.
  EXPECT_EQ(P::StringToPgGeometry(poly.Info), csSuccess);
  EXPECT_EQ(geom->GetAsString(), GeometryText(PolygonText));
  // Hex EWKB as wide text.
  TFromText wide = TFromText::Wide(hex, geom);
  EXPECT_EQ(P::WideStringToPgGeometry(wide.Info), csSuccess);
  EXPECT_EQ(geom->GetAsString(), point);
  // Bytes: the source length counts.
  TFromText bytes(std::string(PolygonText) + "garbage", geom);
  // Ends the source before "garbage". Reading on would make the text invalid.
  bytes.Info.SourceLen = static_cast<int32_t>(std::strlen(PolygonText));
  EXPECT_EQ(P::BytesToPgGeometry(bytes.Info), csSuccess);
  EXPECT_EQ(geom->GetAsString(), GeometryText(PolygonText));
  // Var bytes: the length word counts.
  std::vector<uint8_t> var(2 + point.size() + 8, 'x');
  WriteSlotWord(var.data(), static_cast<uint16_t>(point.size()));
  std::memcpy(var.data() + 2, point.data(), point.size());
  TSlot slot(geom);
  TConvertInfo in;
  in.Source = var.data();
  // Deliberately wrong: for var bytes the length word in front of the data counts, and this value
  // must have no effect.
  in.SourceLen = 9999;
  in.Dest = slot.Bytes;
  EXPECT_EQ(P::VarBytesToPgGeometry(in), csSuccess);
  EXPECT_EQ(geom->GetAsString(), point);
  // Bad texts: the geometry as it was.
  for (const char* bad : {"", "POINT(", "POINT(1 2", "SRID=x;POINT(1 2)", "CIRCLE(1 2)", "0101000000",
                          "01FFFFFFFF", "POLYGON((0 0,1 1))extra", "((((((((((((((((((("}) {
    for (bool ignore : {false, true}) {
      TFromText in2(bad, geom, ignore);
      EXPECT_EQ(P::StringToPgGeometry(in2.Info), csInvalidDataMapping) << bad;
      TFromText in3(bad, geom, ignore);
      EXPECT_EQ(P::BytesToPgGeometry(in3.Info), csInvalidDataMapping) << bad;
      // Still the point from the var bytes step, after each refused text and with either error
      // setting.
      EXPECT_EQ(geom->GetAsString(), point) << bad;
    }
  }
  EXPECT_EQ(geom->GetRefCount(), 1);
  geom->Free();
}

// ---------------------------------------------------------------------------
// Malformed input and caller errors

TEST_F(PgDataTypeMapTest, RandomTextNeverRaisesFromPutConverters) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(20240229);
  // Digits, separators and the letters of the keywords, so that some texts come close to a valid
  // form, with two bytes outside printable ASCII added.
  const std::string alphabet = "0123456789-+:.,() ;=SRIDPOINTLYGBCinfyNaE\x01\xff";
  TPgDate* date = new TPgDate();
  TPgTime* time = new TPgTime();
  TPgTimeStamp* ts = new TPgTimeStamp();
  TPgNumeric* num = new TPgNumeric();
  TPgGisGeometry* geom = new TPgGisGeometry();
  struct Case {
    TDataConverter Put;
    TSharedObject* Obj;
  };
  // One time object serves the converters with and without zone, and one timestamp object does the
  // same, so each must cope with the state left by the other.
  const Case cases[] = {{&P::StringToPgDate, date},          {&P::StringToPgTime, time},
                        {&P::StringToPgTimeTZ, time},        {&P::StringToPgTimeStamp, ts},
                        {&P::StringToPgTimeStampTZ, ts},     {&P::StringToPgNumeric, num},
                        {&P::StringToPgGeometry, geom},      {&P::BytesToPgGeometry, geom}};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Gives lengths from 0 to 39, so the empty text occurs as well.
    size_t len = rng() % 40;
    for (size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
    for (const Case& c : cases) {
      // Even rounds ignore conversion errors and odd rounds do not.
      TFromText in(text, c.Obj, i % 2 == 0);
      TConvertStatus status = csSuccess;
      ASSERT_NO_THROW(status = c.Put(in.Info)) << text;
      // A random text may happen to be valid, so success is allowed; otherwise the status must be
      // one of those for invalid data.
      EXPECT_TRUE(status == csSuccess || status == csInvalidDateTimeValue || status == csInvalidNumericValue ||
                  status == csInvalidDataMapping)
          << text;
    }
  }
  for (const Case& c : cases) EXPECT_EQ(c.Obj->GetRefCount(), 1);
  date->Free();
  time->Free();
  ts->Free();
  num->Free();
  geom->Free();
}

TEST_F(PgDataTypeMapTest, MissingOrForeignObjectIsAnInternalError) {
  // A null object and one of the wrong class are mistakes of the caller and raise an exception,
  // whereas bad text gives a status. The date text is valid here, so the object alone causes the
  // failure.
  TFromText none("2024-01-01", nullptr);
  EXPECT_THROW(P::StringToPgDate(none.Info), EAssertionFailed);
  TIntoBuffer noSource(nullptr, 64, false);
  EXPECT_THROW(P::PgDateToString(noSource.Info), EAssertionFailed);
  // A numeric where a date is expected.
  TPgNumeric* num = new TPgNumeric();
  TFromText foreign("2024-01-01", num);
  EXPECT_THROW(P::StringToPgDate(foreign.Info), EAssertionFailed);
  // The same numeric as a source: a geometry converter must refuse it instead of reading it as a
  // geometry.
  TIntoBuffer foreignSource(num, 64, false);
  EXPECT_THROW(P::PgGeometryToString(foreignSource.Info), EAssertionFailed);
  // The raised exceptions must not leave a reference behind.
  EXPECT_EQ(num->GetRefCount(), 1);
  num->Free();
}

}  // namespace
