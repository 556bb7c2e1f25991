// Value comparison by data type, the sort order text, sorting the rows
// and keeping edited and inserted rows in their place.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RecordSetTestData.h"
#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "platform/Collation.h"
#include "platform/FmtBcd.h"
#include "platform/Unicode.h"

namespace {

// Checks sorting from the bottom up: comparing two values, parsing the sort order text, sorting
// the rows, and keeping the order through inserts, edits and filters. Most tests give a table an
// order with SetIndexFieldNames, then walk it and compare the ids found with a fixed list or a
// model. Setting an empty text takes the rows back to their natural order. Both walking helpers
// rewind first and leave the cursor at the end, so a test that needs a current row positions it
// again.
std::vector<int32_t> Ids(TTableData& data) {
  std::vector<int32_t> ids;
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr))
    ids.push_back(data.CurrentValues()[0].AsInteger());
  return ids;
}

// Collects the number of each row in walking order; after a sort, and after each insert or edit,
// this has to be 1, 2, 3 and so on without gaps.
std::vector<int32_t> RecNos(TTableData& data) {
  std::vector<int32_t> nos;
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr)) nos.push_back(data.GetRecordNo());
  return nos;
}

void* Rec(PItemHeader item) { return TBlockManager::GetRecordPtr(item); }

// ---- value comparison by data type ------------------------------------------------

TSQLTimeStamp Ts(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint32_t us) {
  return TSQLTimeStamp{y, mo, d, h, mi, s, us};
}

// One comparison of A with B in a column of the given type. Expected is the sign of the result: -1
// when A comes first, 1 when B does, 0 when they count as equal under the options.
struct TCompareCase {
  const char* Name;
  TColumn Column;
  Variant A, B;  // Null for a null value
  TCompareOptions Options;
  int32_t Expected;
};

TEST(ValueComparison, ByDataType) {
  const Variant null = VarNull();
  // Several cases would turn round if the type were handled wrongly. The uint8 value 200 read as
  // signed is -56 and would come before 100, and 2^63 read as a signed 64-bit number is the
  // smallest one and would come before 1. Byte values are given with their length, since a zero
  // byte may be part of them.
  const TCompareCase cases[] = {
      {"int32 less", {"V", dtInt32}, Variant(-5), Variant(3), 0, -1},
      {"int32 equal", {"V", dtInt32}, Variant(7), Variant(7), 0, 0},
      {"int8 signed", {"V", dtInt8}, Variant(-1), Variant(1), 0, -1},
      {"int16 greater", {"V", dtInt16}, Variant(300), Variant(-300), 0, 1},
      {"int64 extremes", {"V", dtInt64}, Variant(static_cast<long long>(INT64_MIN)),
       Variant(static_cast<long long>(INT64_MAX)), 0, -1},
      {"uint8 unsigned", {"V", dtUInt8}, Variant(200), Variant(100), 0, 1},
      {"uint16 unsigned", {"V", dtUInt16}, Variant(65535), Variant(1), 0, 1},
      {"uint32 unsigned", {"V", dtUInt32}, Variant(4000000000LL), Variant(1), 0, 1},
      {"uint64 2^63 after 1", {"V", dtUInt64}, Variant(9223372036854775808ULL), Variant(1ULL), 0, 1},
      {"single", {"V", dtSingle}, Variant(1.5), Variant(2.5), 0, -1},
      {"float", {"V", dtFloat}, Variant(-0.25), Variant(-0.5), 0, 1},
      {"currency", {"V", dtCurrency}, Variant(10.0), Variant(10.0), 0, 0},
      {"bcd", {"V", dtBCD, 0, 4}, VarFromCurrency(15000), VarFromCurrency(25000), 0, -1},
      {"fmtbcd", {"V", dtFMTBCD, 20, 4}, VarFMTBcdCreate(StrToBcd("123.4500")), VarFMTBcdCreate(StrToBcd("123.45")), 0, 0},
      {"fmtbcd negative", {"V", dtFMTBCD, 20, 4}, VarFMTBcdCreate(StrToBcd("-2")), VarFMTBcdCreate(StrToBcd("1")), 0, -1},
      {"datetime half a millisecond apart is equal", {"V", dtDateTime}, VarFromDateTime(45000.5),
       VarFromDateTime(45000.5 + 0.0005 / 86400), 0, 0},
      {"datetime a second apart", {"V", dtDateTime}, VarFromDateTime(45000.5), VarFromDateTime(45000.5 + 1.0 / 86400),
       0, -1},
      {"date", {"V", dtDate}, VarFromDateTime(45001), VarFromDateTime(45000), 0, 1},
      {"timestamp by microseconds", {"V", dtSQLTimeStamp}, VarSQLTimeStampCreate(Ts(2024, 1, 2, 3, 4, 5, 6)),
       VarSQLTimeStampCreate(Ts(2024, 1, 2, 3, 4, 5, 7)), 0, -1},
      {"boolean false before true", {"V", dtBoolean}, Variant(false), Variant(true), 0, -1},
      {"boolean equal", {"V", dtBoolean}, Variant(true), Variant(true), 0, 0},
      {"string case-sensitive", {"V", dtString, 20}, Variant("abc"), Variant("ABC"), 0, -1},
      {"string CIS", {"V", dtString, 20}, Variant("abc"), Variant("ABC"), coCaseInsensitive, 0},
      {"string binary: upper case first", {"V", dtString, 20}, Variant("abc"), Variant("ABC"), coBinary, 1},
      {"string locale: a before B", {"V", dtString, 20}, Variant("a"), Variant("B"), 0, -1},
      {"string binary: B before a", {"V", dtString, 20}, Variant("a"), Variant("B"), coBinary, 1},
      {"string shorter first", {"V", dtString, 20}, Variant("ab"), Variant("abc"), 0, -1},
      {"string partial key", {"V", dtString, 20}, Variant("ab"), Variant("abc"), coPartialKey, 0},
      {"string partial key: second shorter", {"V", dtString, 20}, Variant("abcd"), Variant("abc"), coPartialKey, 1},
      {"string contains", {"V", dtString, 20}, Variant("bc"), Variant("abcd"), coContains, 0},
      {"string contains CIS", {"V", dtString, 20}, Variant("BC"), Variant("abcd"), coContains | coCaseInsensitive, 0},
      {"string not contained", {"V", dtString, 20}, Variant("x"), Variant("abcd"), coContains, 1},
      {"heap string", {"V", dtExtString, 100}, Variant("pear"), Variant("apple"), 0, 1},
      {"heap string CIS", {"V", dtExtString, 100}, Variant("Zebra"), Variant("zebra"), coCaseInsensitive, 0},
      {"heap string partial", {"V", dtExtString, 100}, Variant("app"), Variant("apple"), coPartialKey, 0},
      {"wide string", {"V", dtWideString, 20}, Variant(u"\u00e9t\u00e9"), Variant(u"ete"), 0, 1},
      {"wide string CIS keeps accents", {"V", dtWideString, 20}, Variant(u"\u00c9T\u00c9"), Variant(u"\u00e9t\u00e9"),
       coCaseInsensitive, 0},
      {"heap wide string locale", {"V", dtExtWideString, 100}, Variant(u"b"), Variant(u"\u00e4"), 0, 1},
      {"heap wide string partial", {"V", dtExtWideString, 100}, Variant(u"\u00e4b"), Variant(u"\u00e4bc"), coPartialKey, 0},
      {"heap wide string contains", {"V", dtExtWideString, 100}, Variant(u"XY"), Variant(u"axyb"),
       coContains | coCaseInsensitive, 0},
      {"bytes", {"V", dtVarBytes, 10}, BytesToVarArray("\x01\x02", 2), BytesToVarArray("\x01\x03", 2), 0, -1},
      {"bytes shorter first", {"V", dtVarBytes, 10}, BytesToVarArray("\x01", 1), BytesToVarArray("\x01\x00", 2), 0, -1},
      {"fixed bytes ignore zero padding", {"V", dtBytes, 4}, BytesToVarArray("\x01", 1), BytesToVarArray("\x01\x00\x00", 3), 0, 0},
      {"heap bytes unsigned", {"V", dtExtVarBytes, 100}, BytesToVarArray("\xff", 1), BytesToVarArray("\x01", 1), 0, 1},
      {"heap bytes contains", {"V", dtExtVarBytes, 100}, BytesToVarArray("\x02\x03", 2), BytesToVarArray("\x01\x02\x03", 3), coContains, 0},
      {"memo", {"V", dtMemo}, Variant("apple pie"), Variant("apple tart"), 0, -1},
      {"wide memo CIS", {"V", dtWideMemo}, Variant(u"\u00c4PFEL"), Variant(u"\u00e4pfel"), coCaseInsensitive, 0},
      {"variant numbers of two types", {"V", dtVariant}, Variant(2), Variant(1.5), 0, 1},
      {"variant strings", {"V", dtVariant}, Variant("b"), Variant("a"), 0, 1},
      {"variant byte arrays of one length", {"V", dtVariant}, BytesToVarArray("\x01\x05", 2), BytesToVarArray("\x01\x04", 2), 0, 1},
      {"variant byte arrays: fewer elements first", {"V", dtVariant}, BytesToVarArray("\x09", 1), BytesToVarArray("\x01\x04", 2), 0, -1},
      {"null first", {"V", dtInt32}, null, Variant(1), 0, -1},
      {"null last", {"V", dtInt32}, null, Variant(1), coNullsLast, 1},
      {"second null last", {"V", dtExtString, 100}, Variant("a"), null, coNullsLast, -1},
      {"both null", {"V", dtExtString, 100}, null, null, coNullsLast, 0},
  };
  for (const TCompareCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both values go through a real record, A in row 1 and B in row 2, so storing and reading by
    // type are covered too. The two rows fit into one block, so the second is linked behind the
    // first right after the open.
    TTableData data({{"ID", dtInt32}, c.Column}, {{Variant(1), c.A}, {Variant(2), c.B}});
    data.Open();
    TFieldDesc* f = data.FieldByName("V");
    PItemHeader first = data.GetFirstItem();
    EXPECT_EQ(data.CompareFields(Rec(first), Rec(first->Next), false, c.Options, f), c.Expected);
    // Swapping the operands flips the sign only for a symmetric comparison. With a partial key
    // \"ab\" matches \"abc\", but not the other way round, and \"bc\" is contained in \"abcd\"
    // while \"abcd\" is not contained in \"bc\".
    if (!(c.Options & (coPartialKey | coContains))) {
      EXPECT_EQ(data.CompareFields(Rec(first->Next), Rec(first), false, c.Options, f), -c.Expected) << "reversed";
    }
  }
}

TEST(ValueComparison, MixedTypesAndTrimming) {
  // A 32-bit key against a 64-bit value, text against a number, a trimmed
  // fixed-length value against a shorter text.
  TTableData data({{"I", dtInt32}, {"L", dtInt64}, {"S", dtString, 10, 0, true}, {"T", dtString, 10}},
                  {{Variant(5), Variant(6LL), Variant("ab   "), Variant("ab")}});
  data.Open();
  void* rec = Rec(data.GetFirstItem());
  // Gives the address of the value inside the raw record, as CompareValues expects it.
  auto slot = [&](const char* name) {
    TFieldDesc* f = data.FieldByName(name);
    return static_cast<uint8_t*>(rec) + f->GetDataOffset();
  };
  // A string's length word is at the field offset, in front of the data, so this is meant for
  // string columns; numbers are passed with length 0.
  auto len = [&](const char* name) {
    TFieldDesc* f = data.FieldByName(name);
    return static_cast<int32_t>(ReadSlotWord(static_cast<uint8_t*>(rec) + f->GetOffset()));
  };
  // The two slots differ in width, 4 bytes against 8, so each has to be read by its own type: 5 is
  // less than 6.
  EXPECT_EQ(data.CompareValues(slot("I"), 0, dtInt32, slot("L"), 0, dtInt64, 0, false), -1);
  EXPECT_EQ(data.CompareValues(slot("T"), len("T"), dtString, slot("I"), 0, dtInt32, 0, false), 1) << "\"ab\" > \"5\"";
  // The trailing spaces of the fixed-length column count until trimming is switched on; the same
  // call then finds the two values equal.
  EXPECT_NE(data.CompareValues(slot("S"), len("S"), dtString, slot("T"), len("T"), dtString, 0, true), 0);
  data.SetTrimFixedChar(true);
  EXPECT_EQ(data.CompareValues(slot("S"), len("S"), dtString, slot("T"), len("T"), dtString, 0, true), 0);
  // Types that cannot be compared must raise an exception instead of returning some order.
  EXPECT_THROW(data.CompareValues(slot("T"), len("T"), dtString, slot("T"), 0, dtObject, 0, false), EConvertError);
  EXPECT_THROW(data.CompareValues(slot("T"), 0, dtCursor, slot("T"), 0, dtCursor, 0, false), Exception);
}

// ---- the sort order text ------------------------------------------------------

std::unique_ptr<TTableData> NameAgeData() {
  auto data = std::make_unique<TTableData>(
      std::vector<TColumn>{{"Id", dtInt32}, {"Name", dtExtString, 40}, {"Age", dtInt32}, {"First Name", dtString, 20}},
      std::vector<std::vector<Variant>>{{Variant(1), Variant("bob"), Variant(30), Variant("x")},
                                        {Variant(2), Variant("Al"), Variant(40), Variant("y")},
                                        {Variant(3), Variant("bob"), Variant(20), Variant("z")},
                                        {Variant(4), Variant("al"), Variant(50), Variant("w")}});
  data->Open();
  return data;
}

// Both ';' and ',' separate columns, and empty entries are skipped. A column may be followed by
// one direction and one of CIS or BIN, in either order; a second word of the same kind, or a
// quoted keyword, is an error.
TEST(SortOrderText, Grammar) {
  struct TCase {
    const char* Text;
    const char* Error;  // nullptr: accepted
    // The number of sort columns after the call. On an error the columns accepted so far remain:
    // \"Age; Nobody\" fails at the second name and leaves 1, while \"[First Name\" fails within
    // the first and leaves 0.
    int32_t Columns;
  };
  const TCase cases[] = {
      {"", nullptr, 0},
      {"  \t ", nullptr, 0},
      {";Name;", nullptr, 1},
      {"Name;Age DESC", nullptr, 2},
      {",,Name CIS DESC,, Age ASC BIN;", nullptr, 2},
      {"'Name'", nullptr, 1},
      {"\"Age\" desc", nullptr, 1},
      {"[First Name] DESC", nullptr, 1},
      {"Name DESC ASC", "Invalid IndexFieldNames format!", 1},
      {"Name CIS BIN", "Invalid IndexFieldNames format!", 1},
      {"Name +", "Invalid IndexFieldNames format!", 1},
      {"Name Age", "Invalid IndexFieldNames format!", 1},
      {"Name 'DESC'", "Invalid IndexFieldNames format!", 1},
      {"[First Name", "Invalid IndexFieldNames format!", 0},
      {"Age; Nobody", "Field Nobody not found", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    // A new table for each text, so that columns left by a rejected one do not carry over.
    auto data = NameAgeData();
    if (c.Error) {
      try {
        data->SetIndexFieldNames(c.Text);
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), c.Error);
      }
      // A rejected text must leave the rows in the order they had.
      EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4})) << "not sorted";
    } else {
      data->SetIndexFieldNames(c.Text);
    }
    EXPECT_EQ(data->GetSortColumnCount(), c.Columns);
  }
  auto data = NameAgeData();
  data->SetIndexFieldNames("[First Name] DESC; Name CIS; Age BIN");
  EXPECT_EQ(data->GetSortColumn(0)->FieldDesc->GetName(), "First Name");
  EXPECT_TRUE(data->GetSortColumn(0)->DescendingOrder);
  // CIS is stored as option 1 and BIN as option 2; GetSortOptionsMask turns them into the flags
  // that the value comparison takes.
  EXPECT_EQ(data->GetSortColumn(1)->SortOption, 1);
  EXPECT_EQ(data->GetSortColumn(2)->SortOption, 2);
  EXPECT_EQ(data->GetSortOptionsMask(*data->GetSortColumn(1)), coCaseInsensitive);
  EXPECT_EQ(data->GetSortOptionsMask(*data->GetSortColumn(2)), coBinary);
}

TEST(SortOrderText, OrdersAndRenumbers) {
  struct TCase {
    const char* Text;
    std::vector<int32_t> Ids;
  };
  // In the first case \"al\" (row 4) comes before \"Al\" (row 2), then the two rows named \"bob\"
  // are ordered by age, 20 (row 3) before 30 (row 1).
  const TCase cases[] = {
      {"Name;Age", {4, 2, 3, 1}},             // locale: al < Al < bob
      {"Name BIN;Age", {2, 4, 3, 1}},         // binary: "Al" < "al"
      {"Name CIS;Age DESC", {4, 2, 1, 3}},    // al == Al: age 50 before 40
      {"Name CIS", {2, 4, 1, 3}},             // equal keys keep their order
      {"Age DESC", {4, 2, 1, 3}},
      {"[First Name]", {4, 1, 2, 3}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    auto data = NameAgeData();
    data->SetIndexFieldNames(c.Text);
    EXPECT_EQ(Ids(*data), c.Ids);
    EXPECT_EQ(RecNos(*data), (std::vector<int32_t>{1, 2, 3, 4}));
    // Positioning by number must follow the new order: after \"Name BIN;Age\" record 2 is the row
    // with id 4.
    data->SetRecordNo(2);
    EXPECT_EQ(data->CurrentValues()[0].AsInteger(), c.Ids[1]);
  }
}

// ---- natural order, inserts and edits ---------------------------------------------

bool HideOdd(void* owner, void* recBuf) {
  auto* d = static_cast<TData*>(owner);
  Variant v;
  d->GetFieldAsVariant(d->GetFields().GetItems(0), recBuf, v);
  return v.AsInteger() % 2 == 0;
}

// The calls depend on their order: the buffer is initialized, its heap values are created, and
// only then are fields set. The row is in the store after InsertRecord, so the buffer can be
// freed.
void InsertRow(TTableData& data, int32_t id, int32_t key) {
  void* rec;
  data.AllocRecBuf(rec);
  data.InitRecord(rec);
  data.CreateComplexFields(rec, true);
  data.PutFieldAsVariant(data.FieldByName("Id"), rec, Variant(id));
  data.PutFieldAsVariant(data.FieldByName("K"), rec, Variant(key));
  data.InsertRecord(rec);
  data.FreeRecBuf(rec);
}

void EditKey(TTableData& data, int32_t key) {
  void* rec;
  data.AllocRecBuf(rec);
  // Copies the whole record, so fields other than K keep their values. The copy holds only the
  // pointers of heap values, and AddRefComplexFields accounts for this second holder.
  std::memcpy(rec, Rec(data.GetCurrentItem()), static_cast<size_t>(data.GetRecordSize()));
  data.AddRefComplexFields(rec);
  data.PutFieldAsVariant(data.FieldByName("K"), rec, Variant(key));
  // Replaces the current row; if the key has changed under a sort, the row has to move to its new
  // place.
  data.PostRecord(rec);
  data.FreeRecBuf(rec);
}

TEST(SortOrder, ClearingTheSortRestoresTheNaturalOrderOfEveryRow) {
  std::vector<std::vector<Variant>> rows;
  // 5 and 8 have no common factor, so the keys are the numbers 0 to 7, each once. Ids 1 to 8 get
  // 5, 2, 7, 4, 1, 6, 3, 0, and sorting by them gives 8, 5, 2, 7 and so on.
  for (int32_t i = 1; i <= 8; ++i) rows.push_back({Variant(i), Variant((i * 5) % 8)});
  TTableData data({{"Id", dtInt32}, {"K", dtInt32}}, rows, 3);
  data.Open();
  // Fetches the remaining blocks, 3 + 3 + 2 rows in all, so that the sort covers the whole table.
  while (data.FetchNext(false)) {
  }
  data.SetIndexFieldNames("K");
  EXPECT_EQ(Ids(data), (std::vector<int32_t>{8, 5, 2, 7, 4, 1, 6, 3}));
  // Rows hidden while sorted still return to their own places.
  data.OnFilterRecord = TDataFilterEvent(&data, HideOdd);
  // After this the walk sees only even ids. The order is cleared further down while the filter is
  // still active, so the hidden rows must be put back without being visited by a walk.
  data.ResetOrder();
  data.SetToEnd();
  // Id 20 is even and passes the filter. The row has no natural place from before the sort, so it
  // must end up behind the others.
  InsertRow(data, 20, 100);
  data.SetIndexFieldNames("");
  data.OnFilterRecord = TDataFilterEvent();
  data.ResetOrder();
  EXPECT_EQ(Ids(data), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 20})) << "inserted row last";
  EXPECT_EQ(RecNos(data), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // A second sort saves the order anew, including the inserted row.
  data.SetIndexFieldNames("K DESC");
  // Key 100 is the largest, so the inserted row leads in descending order; clearing the sort must
  // then return it to the last place.
  EXPECT_EQ(Ids(data).front(), 20);
  data.SetIndexFieldNames("");
  EXPECT_EQ(Ids(data), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 20}));
}

TEST(SortOrder, InsertsAndEditsKeepTheOrder) {
  std::mt19937 rng(11);
  TTableData data({{"Id", dtInt32}, {"K", dtInt32}}, {}, 4);
  data.Open();
  data.SetIndexFieldNames("K");
  std::vector<std::pair<int32_t, int32_t>> model;  // (key, id), kept stable-sorted by key
  // Compares the table with the model. The keys must ascend, while the ids are compared as sets,
  // so rows with equal keys may stand in any order among themselves.
  auto check = [&]() {
    std::vector<int32_t> expect;
    for (auto& [k, id] : model) expect.push_back(id);
    std::vector<int32_t> keys;
    data.SetToBegin();
    for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr))
      keys.push_back(data.CurrentValues()[1].AsInteger());
    ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    std::vector<int32_t> got = Ids(data);
    std::vector<int32_t> sortedGot = got, sortedExpect = expect;
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(sortedExpect.begin(), sortedExpect.end());
    ASSERT_EQ(sortedGot, sortedExpect);
    std::vector<int32_t> nos = RecNos(data);
    // The numbers must run from 1 without a gap, whatever inserts and moves came before.
    for (size_t i = 0; i < nos.size(); ++i) ASSERT_EQ(nos[i], static_cast<int32_t>(i + 1));
    ASSERT_EQ(data.GetRecordCount(), static_cast<int32_t>(model.size()));
  };
  for (int32_t step = 0; step < 300; ++step) {
    const int32_t key = static_cast<int32_t>(rng() % 20);
    // An empty table always gets an insert, as there is no row to edit; otherwise about two steps
    // in three insert.
    if (model.empty() || rng() % 3 != 0) {
      const int32_t id = step + 1;
      if (!model.empty()) data.SetRecordNo(static_cast<int32_t>(rng() % model.size()) + 1);
      // The cursor may stand on a row, before the first or behind the last when the insert comes;
      // the new row must still go where its key belongs. If both moves are drawn, the end wins.
      if (rng() % 4 == 0) data.SetToBegin();
      if (rng() % 4 == 0) data.SetToEnd();
      InsertRow(data, id, key);
      model.push_back({key, id});
    } else {
      data.SetRecordNo(static_cast<int32_t>(rng() % model.size()) + 1);
      const int32_t id = data.CurrentValues()[0].AsInteger();
      EditKey(data, key);
      // The edited row may have moved far away, and the cursor has to go with it.
      EXPECT_EQ(data.CurrentValues()[0].AsInteger(), id) << "the edited row stays current";
      for (auto& m : model)
        if (m.second == id) m.first = key;
    }
    check();
  }
}

// ---- model check against a stable sort ----------------------------------------------

struct TModelRow {
  int32_t Id;
  bool NullA;
  int32_t A;
  bool NullS;
  std::string S;
  double F;
};

// The model's text order for one sort option. Option 2 compares the UTF-8 bytes and reduces the
// result to -1, 0 or 1; the others convert to UTF-16 and use the locale's order, without regard to
// case for option 1.
int32_t ModelText(const std::string& a, const std::string& b, uint8_t option) {
  if (option == 2) {
    const int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  const std::u16string wa = Utf8ToUtf16(a), wb = Utf8ToUtf16(b);
  return LocaleCompareW(wa.data(), static_cast<int32_t>(wa.size()), wb.data(), static_cast<int32_t>(wb.size()),
                        option == 1);
}

TEST(SortOrder, AgreesWithAStableSortOfAPlainVector) {
  std::mt19937 rng(2024);
  // The words differ in case, accents and a hyphen, and one is empty, so the locale and binary
  // orders disagree on them.
  const char* words[] = {"apple", "Apple", "APPLE", "b\xc3\xa4r", "bar", "Bar", "co-op", "coop", "", "z", "\xc3\x84pfel"};
  const char* fields[] = {"A", "S", "F"};
  for (int32_t round = 0; round < 60; ++round) {
    std::vector<TModelRow> model;
    std::vector<std::vector<Variant>> rows;
    // Between 0 and 59 rows, so an empty table is sorted now and then as well.
    const int32_t n = static_cast<int32_t>(rng() % 60);
    for (int32_t i = 0; i < n; ++i) {
      // The values come from small sets, so many keys are equal and the stability of the sort is
      // put to the test. The cast comes before the subtraction because the generator's numbers are
      // unsigned: 0 - 2 would wrap instead of giving -2. Elements in braces are evaluated from
      // left to right, which keeps the sequence repeatable.
      TModelRow r{i + 1, rng() % 5 == 0, static_cast<int32_t>(rng() % 4) - 2, rng() % 6 == 0,
                  words[rng() % std::size(words)], static_cast<double>(rng() % 3) / 2};
      model.push_back(r);
      rows.push_back({Variant(r.Id), r.NullA ? VarNull() : Variant(r.A), r.NullS ? VarNull() : Variant(r.S),
                      Variant(r.F)});
    }
    TTableData data({{"Id", dtInt32}, {"A", dtInt32}, {"S", dtExtString, 40}, {"F", dtFloat}}, rows, 7);
    data.Open();
    while (data.FetchNext(false)) {
    }
    struct TSortKey {
      int32_t Field;
      bool Desc;
      uint8_t Option;
    };
    std::vector<TSortKey> keys;
    std::string text;
    const int32_t columns = 1 + static_cast<int32_t>(rng() % 3);
    for (int32_t c = 0; c < columns; ++c) {
      // A column can be drawn more than once; the repeated key then decides only rows that the
      // earlier one left equal.
      TSortKey s{static_cast<int32_t>(rng() % 3), rng() % 2 == 0, static_cast<uint8_t>(rng() % 3)};
      keys.push_back(s);
      // Builds one entry of the sort text: the text column with descending order and option 2
      // becomes \"S DESC BIN;\". The separator after the last entry is harmless, as empty entries
      // are skipped.
      text += std::string(fields[s.Field]) + (s.Desc ? " DESC" : "") +
              (s.Option == 1 ? " CIS" : s.Option == 2 ? " BIN" : "") + ";";
    }
    SCOPED_TRACE(text);
    // The first key that tells the two rows apart decides. If none does, the result is false for
    // both directions, and stable_sort keeps such rows in their original order.
    auto compare = [&](const TModelRow& x, const TModelRow& y) {
      for (const TSortKey& s : keys) {
        int32_t r;
        if (s.Field == 0)
          r = x.NullA && y.NullA ? 0 : x.NullA ? -1 : y.NullA ? 1 : (x.A < y.A ? -1 : x.A > y.A ? 1 : 0);
        else if (s.Field == 1)
          r = x.NullS && y.NullS ? 0 : x.NullS ? -1 : y.NullS ? 1 : ModelText(x.S, y.S, s.Option);
        else
          r = x.F < y.F ? -1 : x.F > y.F ? 1 : 0;
        // Turns the order of nulls round too: they come first in ascending order and last in
        // descending order.
        if (s.Desc) r = -r;
        if (r != 0) return r < 0;
      }
      return false;
    };
    std::vector<TModelRow> sorted = model;
    std::stable_sort(sorted.begin(), sorted.end(), compare);
    // The table must place rows with equal keys just as the stable sort does, since the ids are
    // compared position by position.
    data.SetIndexFieldNames(text);
    std::vector<int32_t> expect;
    for (const TModelRow& r : sorted) expect.push_back(r.Id);
    ASSERT_EQ(Ids(data), expect);
    // Back to the natural order.
    data.SetIndexFieldNames("");
    std::vector<int32_t> natural;
    for (const TModelRow& r : model) natural.push_back(r.Id);
    ASSERT_EQ(Ids(data), natural);
  }
}

TEST(SortOrder, ACloneSeesTheSortedRows) {
  auto data = NameAgeData();
  TTableData clone({{"Id", dtInt32}}, {});
  clone.ShareData(data.get());
  // Sorted through the source after the clone has attached. The ages 20, 30, 40 and 50 belong to
  // ids 3, 1, 2 and 4, and the clone must see both the new order and the new numbers.
  data->SetIndexFieldNames("Age");
  EXPECT_EQ(Ids(clone), (std::vector<int32_t>{3, 1, 2, 4}));
  EXPECT_EQ(RecNos(clone), (std::vector<int32_t>{1, 2, 3, 4}));
}

}  // namespace
