/*
 * Checks the tables that map a pair of data types to the functions converting between them. The
 * tests start with one hash table (hashing, sizing, growth, duplicates, range matching), go on to
 * the manager that fills it with the generic pairs, and end with a derived manager that adds its
 * own. Entries made with new are handed over through Add, and no test deletes them itself. The
 * tests share no state, so their order does not matter. Totals and table sizes are exact, so
 * adding or removing a generic pair means changing the numbers here as well.
 */
#include <gtest/gtest.h>

#include <map>

#include "datatypemap/LxDataTypeMap.h"

namespace {

using C = TDataConverters;

TEST(ConverterDictionary, StoredHashAndHomeSlot) {
  struct Case {
    uint16_t A, B;
    uint32_t Hash;
    // The hash masked to a table of 2048 slots, which works because table sizes are powers of two.
    // For dtString to dtInt8 that is 7807 - 3 * 2048 = 1663.
    uint32_t Home2048;
  };
  // Swapping dtString and dtInt8 gives a different hash, so the order of the pair counts.
  const Case cases[] = {
      {0, 0, 43, 43},
      {dtString, dtInt8, 7807, 1663},
      {dtInt8, dtString, 29647, 975},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.A << "," << c.B);
    EXPECT_EQ(TConverterDictionary::HashOf(c.A, c.B), c.Hash);
    EXPECT_EQ(TConverterDictionary::HashOf(c.A, c.B) & 2047u, c.Home2048);
  }
  // Never 0, the mark of an empty slot.
  for (uint32_t a = 0; a < 300; a += 7)
    for (uint32_t b = 0; b < 300; b += 11) EXPECT_NE(TConverterDictionary::HashOf(a, b), 0u);
}

TEST(ConverterDictionary, SizingByCapacity) {
  struct Case {
    int32_t Capacity, Slots;
  };
  // From 4 upwards these capacities get the smallest power of two that is at least twice as large:
  // 100 needs 200 and gets 256, 4 gets 8. Capacity 3 gets only 4 slots, and 0 gets no table at
  // all. The grow limit is half the slots, so 256 entries just fit into 512.
  for (Case c : {Case{0, 0}, Case{3, 4}, Case{4, 8}, Case{256, 512}, Case{1024, 2048}, Case{100, 256}}) {
    TOnDemandConverterDictionary d(c.Capacity);
    EXPECT_EQ(d.GetTableSize(), c.Slots) << c.Capacity;
    EXPECT_EQ(d.GetGrowLimit(), c.Slots / 2) << c.Capacity;
  }
  EXPECT_THROW(TOnDemandConverterDictionary(-1), EDataTypeMappingError);
  // EXPECT_THROW above already fails if nothing is thrown, so this block needs no FAIL and only
  // checks the message.
  try {
    TOnDemandConverterDictionary d(-1);
  } catch (const EDataTypeMappingError& e) {
    EXPECT_STREQ(e.what(), "List capacity out of bounds");
  }
}

TEST(ConverterDictionary, FirstAddMakesFourSlotsAndGrowthDoublesAtTheLimit) {
  TOnDemandConverterDictionary d;
  EXPECT_EQ(d.GetTableSize(), 0);
  // INT32_MIN is the answer while there is no table to search, so a caller must not use the result
  // as a slot number without a check.
  EXPECT_EQ(d.FindIndex(1, 2), INT32_MIN);
  d.Add(new TOnDemandConverter(1, 2, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(d.GetTableSize(), 4);

  TOnDemandConverterDictionary big(256);
  // 256 entries reach the grow limit of 512 / 2 exactly and must not trigger growth.
  for (uint16_t i = 0; i < 256; ++i) big.Add(new TOnDemandConverter(i, 1000, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(big.GetTableSize(), 512);
  // Entry 257 is the first above the limit, so the table doubles before or while it goes in.
  big.Add(new TOnDemandConverter(256, 1000, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(big.GetTableSize(), 1024);
  EXPECT_EQ(big.GetCount(), 257);
  // Growth moves entries to new slots, because more bits of the hash count. Looking up each key
  // again shows that none was lost on the way.
  for (uint16_t i = 0; i <= 256; ++i) ASSERT_NE(big.Find(i, 1000), nullptr) << i;
}

TEST(ConverterDictionary, DuplicateIsRefusedAndCountKept) {
  TOnDemandConverterDictionary d(16);
  d.Add(new TOnDemandConverter(dtInt8, dtInt16, nullptr, nullptr, nullptr, nullptr));
  try {
    d.Add(new TOnDemandConverter(dtInt8, dtInt16, nullptr, nullptr, nullptr, nullptr));
    // Reached only if the duplicate was accepted. Without it the test would pass silently when Add
    // stops throwing.
    FAIL() << "no exception";
  } catch (const EDataTypeMappingError& e) {
    EXPECT_STREQ(e.what(), "List does not allow duplicates");
  }
  // The count must not have been raised before the refusal, or it would drift away from the slots
  // really in use.
  EXPECT_EQ(d.GetCount(), 1);
  // The reverse pair is another key.
  d.Add(new TOnDemandConverter(dtInt16, dtInt8, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(d.GetCount(), 2);
}

TEST(ConverterDictionary, SetCapacityRules) {
  // Capacity 8 makes 16 slots with a grow limit of 8, so the five entries below cause no growth.
  TOnDemandConverterDictionary d(8);
  int32_t size = d.GetTableSize();
  for (uint16_t i = 0; i < 5; ++i) d.Add(new TOnDemandConverter(i, i, nullptr, nullptr, nullptr, nullptr));
  size = d.GetTableSize();
  // The argument is compared with the number of slots here. Sized as a new capacity, 16 would have
  // led to 32 slots.
  d.SetCapacity(size);  // the current size: nothing happens
  EXPECT_EQ(d.GetTableSize(), size);
  // Five entries are held, so 4 is refused and the dictionary stays as it was.
  EXPECT_THROW(d.SetCapacity(4), EDataTypeMappingError);  // below Count
  EXPECT_EQ(d.GetCount(), 5);
  // Raising the capacity rebuilds the table by the sizing rule (100 gives 256 slots) and keeps the
  // entries.
  d.SetCapacity(100);
  EXPECT_EQ(d.GetTableSize(), 256);
  for (uint16_t i = 0; i < 5; ++i) EXPECT_NE(d.Find(i, i), nullptr);
  // Zero is also below the count, yet it does not throw: it empties the dictionary and drops the
  // table.
  d.SetCapacity(0);
  EXPECT_EQ(d.GetCount(), 0);
  EXPECT_EQ(d.GetTableSize(), 0);
  EXPECT_EQ(d.Find(1, 1), nullptr);
}

TEST(FetchConverterDictionary, RangesDecideAndTheFirstAddedFittingEntryWins) {
  TConverterManager m;
  // The numbers after the source type are two pairs of bounds, the second one for the scale, and
  // -1 leaves a bound open. Here the first pair admits exactly 0.
  m.AddRangedFetchConverter(508, 0, 0, -1, -1, dtString, dtString);
  EXPECT_NE(m.FindFetchConverter(508, 0, -1, dtString), nullptr);
  // A looked-up value of -1 means unknown and passes any bounds, even 0 to 0.
  EXPECT_NE(m.FindFetchConverter(508, -1, -1, dtString), nullptr);
  EXPECT_EQ(m.FindFetchConverter(508, 5, -1, dtString), nullptr);
  // The bounds fit, but the type asked for must also equal the first of the two types given on
  // adding.
  EXPECT_EQ(m.FindFetchConverter(508, 0, -1, dtInt32), nullptr);

  // The narrow entry goes in before the open one, so 3 finds dtBytes and 9 falls through to
  // dtExtBytes. In the opposite order the open entry would answer both.
  m.AddRangedFetchConverter(600, 1, 4, -1, -1, dtBytes, dtBytes);
  m.AddRangedFetchConverter(600, -1, -1, -1, -1, dtBytes, dtExtBytes);
  EXPECT_EQ(m.FindFetchConverter(600, 3, -1, dtBytes)->StorageType, dtBytes);
  EXPECT_EQ(m.FindFetchConverter(600, 9, -1, dtBytes)->StorageType, dtExtBytes);

  // An open entry added first takes every column; a range added after it
  // is never reached.
  m.AddFetchConverter(601, dtFloat);
  m.AddRangedFetchConverter(601, 1, 4, -1, -1, dtFloat, dtBCD);
  EXPECT_EQ(m.FindFetchConverter(601, 3, -1, dtFloat)->StorageType, dtFloat);

  // Scale bounds work the same way.
  m.AddRangedFetchConverter(602, -1, -1, 0, 2, dtFMTBCD, dtBCD);
  EXPECT_NE(m.FindFetchConverter(602, 10, 2, dtFMTBCD), nullptr);
  EXPECT_EQ(m.FindFetchConverter(602, 10, 3, dtFMTBCD), nullptr);
}

TEST(FetchConverterDictionary, KeyIncludesTheBounds) {
  TConverterManager m;
  m.AddRangedFetchConverter(700, 1, 4, -1, -1, dtString, dtString);
  m.AddRangedFetchConverter(700, 5, 9, -1, -1, dtString, dtExtString);
  // Same source type and bounds as the first entry. The different storage type does not make it
  // another key, so it is refused.
  EXPECT_THROW(m.AddRangedFetchConverter(700, 1, 4, -1, -1, dtString, dtWideString), EDataTypeMappingError);
  EXPECT_EQ(m.GetFetchConverters().GetCount(), 2);
  TFetchConverter* e = m.FindFetchConverter(700, 7, -1, dtString);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StorageType, dtExtString);
  // A ranged entry may carry no converter and only name the storage type, so callers have to
  // expect null here.
  EXPECT_EQ(e->GetDataConverter, nullptr);
}

TEST(ConverterManager, HoldsTheGenericConversions) {
  TConverterManager m;
  EXPECT_EQ(m.GetOnDemandConverters().GetCount(), 756);
  // 2048 slots have a grow limit of 1024, which leaves room above the 756 generic pairs for those
  // of a provider.
  EXPECT_EQ(m.GetOnDemandConverters().GetTableSize(), 2048);
  EXPECT_EQ(m.GetFetchConverters().GetCount(), 0);
  EXPECT_EQ(m.GetFetchConverters().GetTableSize(), 512);
  EXPECT_EQ(m.GetProviderCode(), 0);
  EXPECT_EQ(m.GetDateFormat(), "");
  EXPECT_EQ(m.GetTimeFormat(), "");
  EXPECT_EQ(m.GetDateTimeFormat(), "");
}

TEST(ConverterManager, EveryEntryHasBothConvertersAndSourcesHaveTheirCounts) {
  TConverterManager m;
  const TOnDemandConverterDictionary& d = m.GetOnDemandConverters();
  std::map<uint16_t, int> perSource;
  for (int32_t i = 0; i < d.GetTableSize(); ++i) {
    const TConverterDictionaryItem& slot = d.GetSlot(i);
    // A zero hash marks a free slot, whose entry must not be read.
    if (slot.Hash == 0) continue;
    auto* e = static_cast<TOnDemandConverter*>(slot.Entry);
    EXPECT_NE(e->GetDataConverter, nullptr);
    EXPECT_NE(e->PutDataConverter, nullptr);
    ++perSource[e->SourceType];
  }
  // The counts add up to the 756 entries of the test above. Comparing whole maps also catches a
  // source type that is not listed here.
  const std::map<uint16_t, int> expected = {
      {dtBoolean, 22}, {dtInt8, 22},    {dtUInt8, 22},       {dtInt16, 22},         {dtUInt16, 22},
      {dtInt32, 22},   {dtUInt32, 22},  {dtInt64, 22},       {dtUInt64, 22},        {dtSingle, 22},
      {dtFloat, 22},   {dtCurrency, 22}, {dtExtended, 22},   {dtBCD, 23},           {dtFMTBCD, 23},
      {dtDate, 11},    {dtTime, 11},    {dtDateTime, 12},    {dtSQLTimeStamp, 11},  {dtSQLTimeStampOffset, 11},
      {dtString, 31},  {dtWideString, 31}, {dtExtString, 31}, {dtExtWideString, 31}, {dtMemo, 29},
      {dtWideMemo, 29}, {dtBlob, 30},   {dtBytes, 31},       {dtVarBytes, 31},      {dtExtBytes, 31},
      {dtExtVarBytes, 31}, {dtVariant, 25}, {dtGuid, 7},
  };
  EXPECT_EQ(perSource, expected);
}

TEST(ConverterManager, LookupsByExactOrderedPair) {
  TConverterManager m;
  struct Case {
    const char* Name;
    uint16_t Source, Target;
    // Get converts from source to target and Put goes back, so the entry for the reverse pair
    // usually holds the same two functions swapped.
    TDataConverter Get, Put;
    TSizeConverter GetSize, PutSize;
  };
  using S = TSizeConverters;
  // Names need not match the pair: currency borrows the float converters and a blob read as a
  // string uses the memo ones. Reverse entries are not always mirror images either, since currency
  // to BCD has its own Get while BCD to currency puts through FloatToBCD. The size converters
  // follow the units: a wide string of n characters takes 2n bytes, hence DoubleSize one way and
  // HalfSize the other.
  const Case cases[] = {
      {"int8-int16", dtInt8, dtInt16, &C::Int8ToInt16, &C::Int16ToInt8, nullptr, nullptr},
      {"int16-int8", dtInt16, dtInt8, &C::Int16ToInt8, &C::Int8ToInt16, nullptr, nullptr},
      {"widestring-bytes", dtWideString, dtBytes, &C::WideStringToBytes, &C::BytesToWideString, &S::DoubleSize,
       nullptr},
      {"bytes-widestring", dtBytes, dtWideString, &C::BytesToWideString, &C::WideStringToBytes, &S::HalfSize,
       nullptr},
      {"string-widememo", dtString, dtWideMemo, &C::StringToWideMemo, &C::WideMemoToString, nullptr, nullptr},
      {"widememo-string", dtWideMemo, dtString, &C::WideMemoToString, &C::StringToWideMemo, nullptr, nullptr},
      {"memo-int32", dtMemo, dtInt32, &C::MemoToInt32, &C::Int32ToMemo, nullptr, nullptr},
      {"int32-bcd", dtInt32, dtBCD, &C::Int32ToBCD, &C::BCDToInt32, &S::ZeroSize, &S::ZeroSize},
      {"bcd-fmtbcd", dtBCD, dtFMTBCD, &C::BCDToFMTBCD, &C::FMTBCDToBCD, &S::CopySize, &S::CopySize},
      {"string-string", dtString, dtString, &C::StringToString, &C::StringToString, &S::CopySize, nullptr},
      {"string-guid", dtString, dtGuid, &C::StringToGuid, &C::GuidToString, &S::GuidSize, nullptr},
      {"guid-extvarbytes", dtGuid, dtExtVarBytes, &C::GuidToExtVarBytes, &C::ExtVarBytesToGuid, &S::GuidSize,
       nullptr},
      {"extbytes-guid", dtExtBytes, dtGuid, &C::ExtBytesToGuid, &C::GuidToExtBytes, &S::GuidSize, nullptr},
      {"currency-bcd", dtCurrency, dtBCD, &C::CurrencyToBCD, &C::BCDToFloat, &S::ZeroSize, &S::ZeroSize},
      {"bcd-currency", dtBCD, dtCurrency, &C::BCDToFloat, &C::FloatToBCD, nullptr, nullptr},
      {"float-currency", dtFloat, dtCurrency, &C::CopyDoubleValue, &C::CopyDoubleValue, nullptr, nullptr},
      {"int8-currency", dtInt8, dtCurrency, &C::Int8ToFloat, &C::FloatToInt8, nullptr, nullptr},
      {"memo-widememo", dtMemo, dtWideMemo, &C::CopyBlobReference, &C::CopyBlobReference, nullptr, nullptr},
      {"widememo-bytes", dtWideMemo, dtBytes, &C::BlobToBytes, &C::BytesToBlob, nullptr, nullptr},
      {"blob-string", dtBlob, dtString, &C::MemoToString, &C::StringToMemo, nullptr, nullptr},
      {"blob-extwidestring", dtBlob, dtExtWideString, &C::BlobToExtWideString, &C::ExtWideStringToBlob, nullptr,
       nullptr},
      {"blob-variant", dtBlob, dtVariant, &C::BlobToVariant, &C::VariantToBlob, nullptr, nullptr},
      {"datetime-sqltimestamp", dtDateTime, dtSQLTimeStamp, &C::DateTimeToSQLTimeStamp, &C::SQLTimeStampToDateTime,
       nullptr, nullptr},
      {"extvarbytes-bcd", dtExtVarBytes, dtBCD, &C::ExtVarBytesToBCD, &C::BCDToExtVarBytes, &S::ZeroSize,
       &S::ZeroSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TOnDemandConverter* e = m.FindOnDemandConverter(c.Source, c.Target);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->SourceType, c.Source);
    EXPECT_EQ(e->TargetType, c.Target);
    EXPECT_EQ(e->GetDataConverter, c.Get);
    EXPECT_EQ(e->PutDataConverter, c.Put);
    EXPECT_EQ(e->GetSizeConverter, c.GetSize);
    EXPECT_EQ(e->PutSizeConverter, c.PutSize);
  }
}

TEST(ConverterManager, PairsThatAreNotRegistered) {
  TConverterManager m;
  // A pair is not found through its reverse: dtMemo to dtInt32 is registered and carries
  // Int32ToMemo as its Put, but dtInt32 to dtMemo has no entry.
  const std::pair<uint16_t, uint16_t> missing[] = {
      {dtInt32, dtMemo},    {dtGuid, dtVariant},   {dtVariant, dtGuid}, {dtDate, dtTime},
      {dtSQLTimeStamp, dtVariant}, {dtString, dtExtBytes}, {dtInt32, dtDate}, {dtBlob, dtExtBytes},
      {dtInt32, dtBlob},    {dtGuid, dtExtBytes},
  };
  for (auto [s, t] : missing) EXPECT_EQ(m.FindOnDemandConverter(s, t), nullptr) << s << "->" << t;
  EXPECT_EQ(m.FindFetchConverter(501, -1, -1, dtString), nullptr);
}

TEST(SizeConverters, Results) {
  EXPECT_EQ(TSizeConverters::CopySize(7), 7);
  EXPECT_EQ(TSizeConverters::DoubleSize(7), 14);
  // Doubling stops at INT32_MAX instead of overflowing.
  EXPECT_EQ(TSizeConverters::DoubleSize(INT32_MAX), INT32_MAX);
  // Half sizes round down, so an odd byte at the end does not count as a character.
  EXPECT_EQ(TSizeConverters::HalfSize(7), 3);
  EXPECT_EQ(TSizeConverters::ZeroSize(7), 0);
  // The argument is ignored: 38 is the length of a GUID as text, 32 digits with four hyphens and
  // two braces.
  EXPECT_EQ(TSizeConverters::GuidSize(0), 38);
}

// A provider's manager adds its own pairs after the generic ones.
class TProviderManager : public TConverterManager {
 public:
  // The base constructor has run by now, so the generic pairs are already in and a repeated one
  // would throw here.
  TProviderManager() {
    AddOnDemandConverter(120, dtString, &C::Int32ToString, &C::StringToInt32);
    AddFetchConverter(501, dtInt32);
  }
  uint16_t GetProviderCode() const override { return 500; }
};

TEST(ConverterManager, DerivedManagerAddsAndMayNotRepeatAGenericPair) {
  TProviderManager m;
  EXPECT_EQ(m.GetProviderCode(), 500);
  EXPECT_EQ(m.GetOnDemandConverters().GetCount(), 757);
  EXPECT_NE(m.FindOnDemandConverter(120, dtString), nullptr);
  EXPECT_NE(m.FindFetchConverter(501, 4, -1, dtInt32), nullptr);
  try {
    // The generic entry cannot be overridden by adding the pair again; the count stays at 756 + 1.
    m.AddOnDemandConverter(dtString, dtInt8, &C::StringToInt8, &C::Int8ToString);
    FAIL() << "no exception";
  } catch (const EDataTypeMappingError& e) {
    EXPECT_STREQ(e.what(), "List does not allow duplicates");
  }
  EXPECT_EQ(m.GetOnDemandConverters().GetCount(), 757);
}

TEST(ConverterManager, ClearFreesTheEntries) {
  TConverterManager m;
  m.ClearOnDemandConverters();
  EXPECT_EQ(m.GetOnDemandConverters().GetCount(), 0);
  EXPECT_EQ(m.FindOnDemandConverter(dtInt8, dtInt16), nullptr);
  // The same pair would have been refused as a duplicate before the clearing. That it goes in now
  // shows the dictionary is empty and still usable.
  m.AddOnDemandConverter(dtInt8, dtInt16, &C::Int8ToInt16, &C::Int16ToInt8);
  EXPECT_NE(m.FindOnDemandConverter(dtInt8, dtInt16), nullptr);
}

}  // namespace
