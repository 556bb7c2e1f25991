// The in-memory record store: navigation, record numbers, editing, hidden
// rows, bookmarks and the references of complex values.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RecordSetTestData.h"
#include "core/MemData.h"

namespace {

// Opens the table at once, which already fetches the first block. A test whose filter must judge
// those rows builds the table itself and sets the handler before Open.
std::unique_ptr<TTableData> Open(std::vector<TColumn> columns, std::vector<std::vector<Variant>> rows,
                                 uint16_t blockSize = 10) {
  auto data = std::make_unique<TTableData>(std::move(columns), std::move(rows), blockSize);
  data->Open();
  return data;
}

int32_t CurrentId(TTableData& data) { return data.CurrentValues()[0].AsInteger(); }

// Moves the cursor and leaves it at the end, so a caller that needs a position must set it again.
// The walk also fetches all remaining rows.
std::vector<int32_t> VisibleIds(TTableData& data) {
  std::vector<int32_t> ids;
  // The start position lies before the first row, so the first GetNextRecord lands on row one
  // instead of skipping it.
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr)) ids.push_back(CurrentId(data));
  return ids;
}

// Inserts a row of one integer before the current row (or appends).
void InsertNumber(TTableData& data, int32_t value, bool append = false) {
  void* rec;
  data.AllocRecBuf(rec);
  data.InitRecord(rec);
  data.CreateComplexFields(rec, true);
  data.PutFieldAsVariant(data.GetFields().GetItems(0), rec, Variant(value));
  if (append)
    data.AppendRecord(rec);
  else
    data.InsertRecord(rec);
  // The caller frees the buffer memory after both an insert and an append; the store does not take
  // the buffer itself over.
  data.FreeRecBuf(rec);
}

// A filter event that hides rows whose Boolean field H is true.
bool HiddenByFlag(void* owner, void* recBuf) {
  auto* data = static_cast<TData*>(owner);
  TFieldDesc* h = data->FieldByName("H");
  Variant v;
  data->GetFieldAsVariant(h, recBuf, v);
  // True keeps the row. A null flag counts as not hidden, so a row whose H was never set stays
  // visible.
  return !(VarIsNull(v) ? false : v.AsBoolean());
}

// ---- navigation ------------------------------------------------------------------

TEST(RecordStoreNavigation, AnEmptyStore) {
  auto data = Open({{"A", dtInt32}}, {});
  data->SetToBegin();
  EXPECT_TRUE(data->GetBOF());
  EXPECT_TRUE(data->GetEOF());
  // Moving on in an empty store has nowhere to go: it stays at the end, and the record number is
  // 0.
  data->GetNextRecord(nullptr);
  EXPECT_TRUE(data->GetEOF());
  EXPECT_EQ(data->GetRecordNo(), 0);
  data->GetPriorRecord(nullptr);
  EXPECT_TRUE(data->GetBOF());
}

TEST(RecordStoreNavigation, HiddenRowsAreSkippedAndNotCounted) {
  TTableData data({{"A", dtInt32}, {"H", dtBoolean}},
                  {{Variant(1), Variant(false)}, {Variant(2), Variant(true)}, {Variant(3), Variant(false)}});
  // Set before Open, so the rows of the first fetch are already judged by the filter when they are
  // counted.
  data.OnFilterRecord = TDataFilterEvent(&data, HiddenByFlag);
  data.Open();
  EXPECT_EQ(data.GetRecordCount(), 2);
  EXPECT_EQ(VisibleIds(data), (std::vector<int32_t>{1, 3}));
  // The end position lies behind the last row, so one step back gives row 3. The next step passes
  // over hidden row 2 and reaches row 1.
  data.SetToEnd();
  data.GetPriorRecord(nullptr);
  EXPECT_EQ(CurrentId(data), 3);
  data.GetPriorRecord(nullptr);
  EXPECT_EQ(CurrentId(data), 1);
  EXPECT_EQ(data.GetRecordNo(), 1);
  // Record numbers count visible rows only: number 2 is the row with id 3.
  data.SetRecordNo(2);
  EXPECT_EQ(CurrentId(data), 3);
}

TEST(RecordStoreNavigation, ReadingPastTheFetchedRowsFetchesMore) {
  auto data = Open({{"A", dtInt32}}, NumberRows(25), 10);
  EXPECT_EQ(data->GetRowsServed(), 10u);
  EXPECT_EQ(VisibleIds(*data).size(), 25u);
  // Open itself brought 10 rows and is not in this count. The three calls lead to 20, to 25, and
  // to an empty answer that ends the fetching.
  EXPECT_EQ(data->FetchCalls, 3) << "two blocks, then the answer that no rows are left";
  EXPECT_EQ(data->GetRecordCount(), 25);
}

TEST(RecordStoreNavigation, SetRecordNoIgnoresNumbersBelowOne) {
  auto data = Open({{"A", dtInt32}}, NumberRows(5));
  data->SetRecordNo(3);
  data->SetRecordNo(0);
  data->SetRecordNo(-5);
  EXPECT_EQ(data->GetRecordNo(), 3);
}

// The rows a SetRecordNo visits: every visibility test is counted, the cache
// of visibility is cleared first.
struct TVisitCounter {
  TTableData* Data;
  int32_t Visits = 0;
  static bool Count(void* self, void*) {
    ++static_cast<TVisitCounter*>(self)->Visits;
    // Nothing is hidden here; the handler exists only to count, so record numbers equal the ids.
    return true;
  }
  int32_t Walk(int32_t recNo) {
    // Zero makes the store ask the handler again. With remembered answers the handler would not
    // run, and Visits would stay low however long the walk was.
    for (PItemHeader p = Data->GetFirstItem(); p; p = p->Next) p->FilterResult = 0;
    Visits = 0;
    Data->SetRecordNo(recNo);
    return Visits;
  }
};

TEST(RecordStoreNavigation, SetRecordNoStartsFromTheNearestKnownRow) {
  // One block holds all 1000 rows, so no later fetch adds visits to the count.
  auto data = Open({{"A", dtInt32}}, NumberRows(1000), 1000);
  TVisitCounter counter{data.get()};
  data->OnFilterCheck = TDataFilterEvent(&counter, TVisitCounter::Count);
  data->SetRecordNo(500);
  struct Case {
    const char* name;
    int32_t target;
    // The limit leaves some slack but still exposes a wrong start. Number 10 is 9 steps from the
    // first row but 490 from the current one, and 995 is 5 from the last row but 495 from the
    // current one.
    int32_t maxVisits;
  } cases[] = {
      {"from the first row", 10, 20},
      {"from the current row, forward", 505, 20},
      {"from the current row, backward", 497, 20},
      {"from the last visible row", 995, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to begin at 500 again, because the row reached by the case before would
    // otherwise be the nearest start.
    data->SetRecordNo(500);
    const int32_t visits = counter.Walk(c.target);
    EXPECT_EQ(data->GetRecordNo(), c.target);
    EXPECT_EQ(CurrentId(*data), c.target);
    EXPECT_LE(visits, c.maxVisits);
  }
}

TEST(RecordStoreNavigation, SetRecordNoBeyondTheFetchedRows) {
  auto data = Open({{"A", dtInt32}}, NumberRows(100), 10);
  data->SetRecordNo(5);
  data->SetRecordNo(55);
  EXPECT_EQ(data->GetRecordNo(), 55);
  EXPECT_EQ(CurrentId(*data), 55);
  // Fetching stops at the first block that contains the target: 10 rows from Open plus five blocks
  // of 10 make 60, enough for number 55.
  EXPECT_EQ(data->GetRowsServed(), 60u);
  EXPECT_EQ(data->FetchCalls, 5);
  // A number beyond every row fetches all, finds none and stays.
  data->SetRecordNo(1000);
  EXPECT_EQ(data->GetRecordNo(), 55);
  EXPECT_EQ(data->GetRowsServed(), 100u);
  EXPECT_EQ(data->GetRecordCount(), 100);
  // From each start once everything is there.
  data->SetRecordNo(2);
  EXPECT_EQ(CurrentId(*data), 2);
  // With 100 rows loaded, 99 is nearest to the last row, and 97 is then two steps back from the
  // current row.
  data->SetRecordNo(99);
  EXPECT_EQ(CurrentId(*data), 99);
  data->SetRecordNo(97);
  EXPECT_EQ(CurrentId(*data), 97);
}

// ---- record numbers and editing ---------------------------------------------------

TEST(RecordStoreEditing, AnInsertIntoTheFirstHalfShiftsTheOffset) {
  auto data = Open({{"A", dtInt32}}, NumberRows(1000), 1000);
  data->SetRecordNo(10);
  // Only nine rows stand before the new one, so their Order values are lowered and the common
  // offset raised, instead of renumbering the 991 rows behind.
  InsertNumber(*data, -1);
  EXPECT_EQ(data->GetRecNoOffset(), 1);
  EXPECT_EQ(data->GetRecordCount(), 1001);
  EXPECT_EQ(data->GetRecordNo(), 10);
  int32_t expected = 1;
  // A record number is Order plus the offset, and this sum must run without gaps. The old tenth
  // row keeps Order 10 and now reads as number 11.
  for (PItemHeader p = data->GetFirstItem(); p; p = p->Next) EXPECT_EQ(p->Order + data->GetRecNoOffset(), expected++);
  data->SetRecordNo(11);
  EXPECT_EQ(CurrentId(*data), 10);
}

TEST(RecordStoreEditing, DeletingTheOnlyRow) {
  auto data = Open({{"A", dtInt32}}, NumberRows(1));
  data->SetRecordNo(1);
  // There is neither a successor nor a predecessor to move to, so the cursor is at both ends at
  // once and has no item.
  data->DeleteRecord();
  EXPECT_TRUE(data->GetBOF());
  EXPECT_TRUE(data->GetEOF());
  EXPECT_EQ(data->GetCurrentItem(), nullptr);
  EXPECT_EQ(data->GetRecordCount(), 0);
  // Appending to the emptied list has to set its first and last item anew; the walk below starts
  // from the first.
  InsertNumber(*data, 7, true);
  EXPECT_EQ(VisibleIds(*data), std::vector<int32_t>{7});
}

TEST(RecordStoreEditing, DeletingTheLastFetchedRowFetchesFirst) {
  auto data = Open({{"A", dtInt32}}, NumberRows(20), 10);
  data->SetRecordNo(10);
  // The case depends on this: the row to delete has no successor in memory although ten more rows
  // can be fetched.
  ASSERT_EQ(data->GetCurrentItem(), data->GetLastItem());
  data->DeleteRecord();
  EXPECT_EQ(data->GetRowsServed(), 20u);
  EXPECT_EQ(CurrentId(*data), 11) << "the successor that the fetch brought";
  // Row 11 moves up into the place of the deleted row, so id and record number differ by one from
  // here on.
  EXPECT_EQ(data->GetRecordNo(), 10);
}

TEST(RecordStoreEditing, HooksRunBeforeTheListChanges) {
  auto data = Open({{"A", dtInt32}}, NumberRows(3));
  // The handler needs no owner and ignores it, hence the null pointer.
  data->OnDeleteRecord = TDataNotifyEvent(nullptr, [](void*) { throw Exception("refused"); });
  data->SetRecordNo(2);
  EXPECT_THROW(data->DeleteRecord(), Exception);
  // The hook threw before the row was unlinked or counted down, so both list and count are as
  // before.
  EXPECT_EQ(data->GetRecordCount(), 3);
  data->OnInsertRecord = TDataRecordEvent(nullptr, [](void*, void*) { throw Exception("refused"); });
  void* rec;
  data->AllocRecBuf(rec);
  data->InitRecord(rec);
  EXPECT_THROW(data->InsertRecord(rec), Exception);
  // A refused insert leaves the buffer with the caller, who still has to free it.
  data->FreeRecBuf(rec);
  EXPECT_EQ(VisibleIds(*data), (std::vector<int32_t>{1, 2, 3}));
}

// A row whose edit hides it (or shows it) renumbers the rows after it.
TEST(RecordStoreEditing, AnEditThatHidesARowRenumbers) {
  TTableData data({{"A", dtInt32}, {"H", dtBoolean}},
                  {{Variant(1), Variant(false)}, {Variant(2), Variant(false)}, {Variant(3), Variant(false)}});
  data.OnFilterRecord = TDataFilterEvent(&data, HiddenByFlag);
  data.Open();
  data.SetRecordNo(2);
  TRecBookmark second;
  // Taken while the row is visible. Once hidden, the row has no record number, and the bookmark is
  // the only way back to it.
  data.GetBookmark(second);
  void* rec;
  data.AllocRecBuf(rec);
  data.GetRecord(rec);
  data.PutFieldAsVariant(data.FieldByName("H"), rec, Variant(true));
  data.PostRecord(rec);
  EXPECT_EQ(data.GetRecordCount(), 2);
  // With row 2 hidden, the row with id 3 moves up from number 3 to number 2.
  data.SetRecordNo(2);
  EXPECT_EQ(CurrentId(data), 3);
  EXPECT_FALSE(data.BookmarkValid(&second)) << "hidden";
  // Back through its bookmark, shown again.
  data.SetToBookmark(&second);
  data.GetRecord(rec);  // a hidden current row reads as the next one
  // GetRecord has moved on to the next visible row, so the position is set again and the bytes are
  // taken directly from the item. Both columns are plain values, so a byte copy needs no added
  // references.
  data.SetToBookmark(&second);
  std::memcpy(rec, TBlockManager::GetRecordPtr(data.GetCurrentItem()), data.GetRecordSize());
  data.PutFieldAsVariant(data.FieldByName("H"), rec, Variant(false));
  data.PostRecord(rec);
  data.FreeRecBuf(rec);
  EXPECT_EQ(data.GetRecordCount(), 3);
  EXPECT_EQ(VisibleIds(data), (std::vector<int32_t>{1, 2, 3}));
  data.SetRecordNo(3);
  EXPECT_EQ(CurrentId(data), 3);
}

TEST(RecordStoreEditing, ARangeFilterIsAppliedAfterThePost) {
  TTableData data({{"A", dtInt32}}, NumberRows(4));
  data.OnFilterRange = TDataFilterEvent(&data, [](void* owner, void* recBuf) {
    auto* d = static_cast<TData*>(owner);
    Variant v;
    d->GetFieldAsVariant(d->GetFields().GetItems(0), recBuf, v);
    return v.AsInteger() < 100;
  });
  data.Open();
  data.SetRecordNo(2);
  void* rec;
  data.AllocRecBuf(rec);
  data.GetRecord(rec);
  // 500 fails the test for values below 100, but the stored row still passes until the post. The
  // row must therefore be judged again with its new value.
  data.PutFieldAsVariant(data.GetFields().GetItems(0), rec, Variant(500));
  data.PostRecord(rec);
  data.FreeRecBuf(rec);
  // Four rows become three; handling the same row twice would give two.
  EXPECT_EQ(data.GetRecordCount(), 3) << "counted down once";
  EXPECT_EQ(VisibleIds(data), (std::vector<int32_t>{1, 3, 4}));
  data.SetRecordNo(3);
  EXPECT_EQ(CurrentId(data), 4);
}

// ---- model check -------------------------------------------------------------------

// Drives inserts, deletes, edits, hidden rows and fetches against a plain
// vector and compares record numbers, counts and order after every step.
class TStoreModel {
 public:
  struct TRow {
    int32_t Id;
    bool Hidden;
    std::string Text;
  };

  // Builds the store and its copy from the same rows: 150 rows in blocks of 7, every ninth hidden,
  // which gives 16 hidden and 134 visible.
  explicit TStoreModel(uint32_t seed) : FRandom(seed) {
    std::vector<std::vector<Variant>> rows;
    for (int32_t i = 1; i <= 150; ++i) {
      TRow row{i, i % 9 == 0, "t" + std::to_string(i)};
      FUnfetched.push_back(row);
      rows.push_back({Variant(row.Id), Variant(row.Hidden), Variant(row.Text)});
    }
    // New rows count up from 1000, so their ids never meet the loaded ids 1 to 150, and an id
    // names one row in the model.
    FNextId = 1000;
    FData = std::make_unique<TTableData>(
        std::vector<TColumn>{{"ID", dtInt32}, {"H", dtBoolean}, {"S", dtExtString, 30}}, std::move(rows), 7);
    FData->OnFilterRecord = TDataFilterEvent(FData.get(), HiddenByFlag);
    FData->Open();
  }

  void Run(int32_t steps) {
    for (int32_t step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // The ranges below weight the steps: 25 percent insert, 7 append, 5 insert at the start, 23
      // delete, 20 edit, 8 unhide and 12 only seek.
      const int32_t op = static_cast<int32_t>(FRandom() % 100);
      if (op < 25)
        Insert();
      else if (op < 32)
        Append();
      else if (op < 37)
        InsertAtBegin();
      else if (op < 60)
        Delete();
      else if (op < 80)
        Edit(std::uniform_int_distribution<int>(0, 4)(FRandom) == 0);
      else if (op < 88)
        Unhide();
      else
        Seek();
      Check();
      // A failed ASSERT leaves only the helper it stands in, so the loop has to stop by itself.
      // Going on after the store and the model differ would only bury the first failure.
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
  }

 private:
  int32_t VisibleCount() const {
    int32_t n = 0;
    for (const TRow& r : FRows) n += r.Hidden ? 0 : 1;
    return n;
  }
  // The index in FRows of the k-th visible row (from 1).
  size_t IndexOfVisible(int32_t k) const {
    // Hidden rows do not lower k, because the test for Hidden comes first. For visible, hidden,
    // visible and k = 2, k falls to 1 at index 0 and to 0 at index 2, which is returned. The size
    // of FRows means there is no such row.
    for (size_t i = 0; i < FRows.size(); ++i)
      if (!FRows[i].Hidden && --k == 0) return i;
    return FRows.size();
  }
  // Moves rows the store has fetched since the last call into the model. It has to follow every
  // store call that may fetch, since indexes and counts are taken from FRows.
  void SyncFetched() {
    while (FServed < FData->GetRowsServed()) {
      FRows.push_back(FUnfetched.front());
      FUnfetched.pop_front();
      ++FServed;
    }
  }
  // Positions on a random visible row (maybe one beyond the rows fetched);
  // true with the model's index when there is one.
  bool SeekRandom(size_t& index) {
    // Up to eight beyond the visible rows is more than one block of 7, so a seek can need several
    // fetches or run past the last row.
    const int32_t k = std::uniform_int_distribution<int32_t>(1, VisibleCount() + 8)(FRandom);
    FData->SetRecordNo(k);
    SyncFetched();
    // Counted again after the fetch. If k is still too large, all rows are loaded, the store has
    // kept its old position, and index is not set, so callers must look at the result first.
    if (k > VisibleCount()) return false;
    index = IndexOfVisible(k);
    EXPECT_EQ(FData->GetRecordNo(), k);
    EXPECT_EQ(CurrentId(*FData), FRows[index].Id);
    return true;
  }
  void Remember() {
    TRecBookmark b;
    FData->GetBookmark(b);
    // Keyed by the id of the current row, so the cursor must already stand on the row meant. A
    // later bookmark of the same row replaces the older one.
    FBookmarks[CurrentId(*FData)] = b;
  }
  void NewRow(TRow& row, bool append) {
    void* rec;
    FData->AllocRecBuf(rec);
    FData->InitRecord(rec);
    // The complex slots are created before any value is put, because the text field S writes
    // through its slot.
    FData->CreateComplexFields(rec, true);
    FData->PutFieldAsVariant(FData->FieldByName("ID"), rec, Variant(row.Id));
    FData->PutFieldAsVariant(FData->FieldByName("H"), rec, Variant(row.Hidden));
    FData->PutFieldAsVariant(FData->FieldByName("S"), rec, Variant(row.Text));
    if (append)
      FData->AppendRecord(rec);
    else
      FData->InsertRecord(rec);
    FData->FreeRecBuf(rec);
  }
  TRow MakeRow() {
    const int32_t id = FNextId++;
    return TRow{id, std::uniform_int_distribution<int>(0, 5)(FRandom) == 0, "n" + std::to_string(id)};
  }
  void Insert() {
    size_t index;
    if (!SeekRandom(index)) return;
    TRow row = MakeRow();
    NewRow(row, false);
    SyncFetched();
    // The store inserts before the current row, which is the model's index. Rows fetched meanwhile
    // join at the end and do not shift it.
    FRows.insert(FRows.begin() + static_cast<ptrdiff_t>(index), row);
    Remember();
  }
  void Append() {
    TRow row = MakeRow();
    NewRow(row, true);
    // Rows that the append itself fetched stand before the new row, so they enter the model first.
    SyncFetched();
    FRows.push_back(row);
    Remember();
  }
  void InsertAtBegin() {
    // The position before the first row puts the new row at the very front, even ahead of a hidden
    // first row.
    FData->SetToBegin();
    TRow row = MakeRow();
    NewRow(row, false);
    SyncFetched();
    FRows.insert(FRows.begin(), row);
    Remember();
  }
  void Delete() {
    size_t index;
    if (!SeekRandom(index)) return;
    // Read before the erase, since the index then names the following row.
    const int32_t id = FRows[index].Id;
    FData->DeleteRecord();
    FRows.erase(FRows.begin() + static_cast<ptrdiff_t>(index));
    SyncFetched();
    auto it = FBookmarks.find(id);
    if (it != FBookmarks.end()) {
      // The bookmark's item is gone (freed, or already reused).
      EXPECT_FALSE(FData->BookmarkValid(&it->second));
      FBookmarks.erase(it);
    }
  }
  void EditCurrent(TRow& row) {
    void* rec;
    FData->AllocRecBuf(rec);
    // Copied from the item and not through GetRecord, because Unhide comes here with a hidden
    // current row.
    std::memcpy(rec, TBlockManager::GetRecordPtr(FData->GetCurrentItem()), FData->GetRecordSize());
    // The byte copy duplicated the pointer to the text without counting it. The buffer needs its
    // own reference before the puts below replace that value, or the row's text would be released.
    FData->AddRefComplexFields(rec);
    FData->PutFieldAsVariant(FData->FieldByName("H"), rec, Variant(row.Hidden));
    FData->PutFieldAsVariant(FData->FieldByName("S"), rec, Variant(row.Text));
    FData->PostRecord(rec);
    FData->FreeRecBuf(rec);
  }
  void Edit(bool hide) {
    size_t index;
    if (!SeekRandom(index)) return;
    // Bookmarked before the edit, which may hide the row; Unhide can later find it only through
    // this bookmark.
    Remember();
    TRow& row = FRows[index];
    row.Hidden = hide;
    row.Text = "e" + std::to_string(row.Id);
    EditCurrent(row);
  }
  void Unhide() {
    // Shows the first hidden row that has a bookmark, in order of id. Hidden rows from the initial
    // load were never current, so they have none and stay hidden.
    for (auto& [id, bookmark] : FBookmarks) {
      auto row = std::find_if(FRows.begin(), FRows.end(), [&](const TRow& r) { return r.Id == id; });
      if (row == FRows.end() || !row->Hidden) continue;
      FData->SetToBookmark(&bookmark);
      ASSERT_EQ(CurrentId(*FData), id);
      row->Hidden = false;
      EditCurrent(*row);
      return;
    }
  }
  void Seek() {
    size_t index;
    SeekRandom(index);
  }
  // Walks the item list directly, hidden rows included, so the check neither moves the cursor nor
  // causes a fetch that would change the next step.
  void Check() {
    SyncFetched();
    size_t i = 0;
    int32_t visible = 0;
    for (PItemHeader p = FData->GetFirstItem(); p; p = p->Next, ++i) {
      ASSERT_LT(i, FRows.size());
      Variant id;
      FData->GetFieldAsVariant(FData->FieldByName("ID"), TBlockManager::GetRecordPtr(p), id);
      ASSERT_EQ(id.AsInteger(), FRows[i].Id) << "row " << i;
      ASSERT_EQ(FData->OmitRecord(p), FRows[i].Hidden) << "row " << i;
      // Only visible rows have a meaningful record number; the Order of a hidden row is not
      // compared.
      if (!FRows[i].Hidden) {
        ++visible;
        ASSERT_EQ(p->Order + FData->GetRecNoOffset(), visible) << "record number of row " << i;
      }
    }
    // The check inside the loop catches a list that is too long, this one a list that is too
    // short.
    ASSERT_EQ(i, FRows.size());
    ASSERT_EQ(FData->GetRecordCount(), visible);
    ASSERT_EQ(FData->GetLastItem() ? FData->GetLastItem()->Next : nullptr, nullptr);
  }

  // Seeded explicitly, so a failing seed and step can be repeated with the same standard library.
  std::mt19937 FRandom;
  std::unique_ptr<TTableData> FData;
  // The rows now in the store, in list order and with the hidden ones; FUnfetched holds those not
  // fetched yet.
  std::vector<TRow> FRows;
  std::deque<TRow> FUnfetched;
  // Counts all rows ever fetched, deleted ones too, so it cannot be replaced by the size of FRows.
  size_t FServed = 0;
  int32_t FNextId;
  std::map<int32_t, TRecBookmark> FBookmarks;
};

TEST(RecordStoreModel, RandomEditsAgainstAVector) {
  for (uint32_t seed : {12345u, 777u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TStoreModel model(seed);
    model.Run(3000);
  }
}

// ---- bookmarks --------------------------------------------------------------------

TEST(RecordStoreBookmarks, ABookmarkOfEarlierDataFallsBackToItsRecordNumber) {
  auto data = Open({{"A", dtInt32}}, NumberRows(10));
  data->SetRecordNo(4);
  TRecBookmark b;
  data->GetBookmark(b);
  EXPECT_EQ(b.RecNo, 4);
  data->Reopen();
  // The reopened data has a new identity, so the item in the bookmark belongs to rows that are
  // gone and only the number 4 can be used.
  EXPECT_NE(b.DataID, data->GetDataID());
  data->SetToBookmark(&b);
  EXPECT_EQ(data->GetRecordNo(), 4);
  EXPECT_TRUE(data->BookmarkValid(&b));
}

TEST(RecordStoreBookmarks, Comparison) {
  auto data = Open({{"A", dtInt32}}, NumberRows(10));
  TRecBookmark b3, b7;
  data->SetRecordNo(3);
  data->GetBookmark(b3);
  data->SetRecordNo(7);
  data->GetBookmark(b7);
  // A null bookmark sorts behind every real one, and two nulls are equal.
  EXPECT_EQ(data->CompareBookmarks(&b3, nullptr), -1);
  EXPECT_EQ(data->CompareBookmarks(nullptr, &b3), 1);
  EXPECT_EQ(data->CompareBookmarks(nullptr, nullptr), 0);
  EXPECT_EQ(data->CompareBookmarks(&b3, &b7), -1);
  EXPECT_EQ(data->CompareBookmarks(&b7, &b3), 1);
  EXPECT_EQ(data->CompareBookmarks(&b7, &b7), 0);
  EXPECT_FALSE(data->BookmarkValid(nullptr));
  // Before the first row there is no current item, so the bookmark gets the number -1.
  data->SetToBegin();
  TRecBookmark none;
  data->GetBookmark(none);
  EXPECT_EQ(none.RecNo, -1);
}

TEST(RecordStoreBookmarks, ABookmarkOfAReusedItemIsInvalid) {
  auto data = Open({{"A", dtInt32}}, NumberRows(10));
  data->SetRecordNo(5);
  TRecBookmark b;
  data->GetBookmark(b);
  // Kept only to compare addresses; the item must not be read through it after the delete.
  PItemHeader item = data->GetCurrentItem();
  data->DeleteRecord();
  EXPECT_FALSE(data->BookmarkValid(&b));
  // The next item handed out is the one just freed.
  data->SetRecordNo(2);
  InsertNumber(*data, 99);
  ASSERT_EQ(data->GetCurrentItem(), item) << "the freed item was reused";
  // The address in the bookmark is in use again, so validity cannot rest on the address alone.
  EXPECT_FALSE(data->BookmarkValid(&b));
  data->SetRecordNo(9);
  data->SetToBookmark(&b);
  // The ids now run 1, 99, 2, 3, 4, so number 5 is the row with id 4. The move to 9 before makes
  // the jump visible.
  EXPECT_EQ(data->GetRecordNo(), 5) << "by record number, not to the new row";
  EXPECT_NE(CurrentId(*data), 99);
  TRecBookmark fresh;
  data->SetRecordNo(2);
  data->GetBookmark(fresh);
  EXPECT_TRUE(data->BookmarkValid(&fresh));
  EXPECT_EQ(data->CompareBookmarks(&b, &fresh), 1) << "by record number";
}

TEST(RecordStoreBookmarks, ABookmarkIntoAFreedBlockReadsNoFreedMemory) {
  auto data = Open({{"A", dtInt32}}, NumberRows(6), 3);
  // Blocks of 3 mean Open loads only ids 1 to 3. Reaching number 6 loads the second block, so rows
  // remain when the first one is freed.
  data->SetRecordNo(6);  // both blocks fetched
  data->SetRecordNo(2);
  TRecBookmark b;
  data->GetBookmark(b);
  // Deleting the first block's three rows frees the block.
  for (int i = 0; i < 3; ++i) {
    data->SetRecordNo(1);
    data->DeleteRecord();
  }
  // The item lay in the freed block, so the answer has to be found without reading the item.
  EXPECT_FALSE(data->BookmarkValid(&b));
  data->SetToBookmark(&b);
  EXPECT_EQ(data->GetRecordNo(), 2);
  // Ids 4, 5 and 6 are left, and number 2 among them is id 5.
  EXPECT_EQ(CurrentId(*data), 5);
  TRecBookmark live;
  data->GetBookmark(live);
  EXPECT_EQ(data->CompareBookmarks(&b, &live), 0) << "by record number";
}

// ---- references of complex values ----------------------------------------------------

struct TComplexRow {
  std::unique_ptr<TTableData> Data;
  // These point into the table and are not owned. Closing the table ends their use, so after a new
  // Open fields have to be looked up again by name.
  TFieldDesc *Ext, *Wide, *Bytes, *Memo, *Blob, *Var;
};

// One column for each kind of value kept outside the record, next to the plain ID. Row i holds
// "ext i", "memo i" and i * 10, so a test can tell whose value it reads; CurrentValues has them at
// 1, 4 and 6.
TComplexRow OpenComplex() {
  std::vector<TColumn> columns = {{"ID", dtInt32},      {"E", dtExtString, 40}, {"W", dtExtWideString, 40},
                                  {"B", dtExtVarBytes, 40}, {"M", dtMemo},          {"L", dtBlob},
                                  {"V", dtVariant}};
  std::vector<std::vector<Variant>> rows;
  for (int32_t i = 1; i <= 5; ++i) {
    uint8_t bytes[3] = {static_cast<uint8_t>(i), 2, 3};
    rows.push_back({Variant(i), Variant("ext " + std::to_string(i)), Variant(u"wide"), BytesToVarArray(bytes, 3),
                    Variant("memo " + std::to_string(i)), BytesToVarArray(bytes, 3), Variant(i * 10)});
  }
  TComplexRow r{std::make_unique<TTableData>(columns, rows, 2), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  r.Data->Open();
  TData& d = *r.Data;
  r.Ext = d.FieldByName("E");
  r.Wide = d.FieldByName("W");
  r.Bytes = d.FieldByName("B");
  r.Memo = d.FieldByName("M");
  r.Blob = d.FieldByName("L");
  r.Var = d.FieldByName("V");
  return r;
}

// Gives the pointer stored in the record, not the value, so tests can compare sharing between
// buffer and row. A null result means the slot is empty.
void* Slot(TFieldDesc* f, void* rec) { return ReadSlotPointer(static_cast<uint8_t*>(rec) + f->GetDataOffset()); }

TEST(RecordReferences, AnEditThatIsPostedLeavesOneReferenceEach) {
  TComplexRow r = OpenComplex();
  TTableData& d = *r.Data;
  d.SetRecordNo(2);
  void* row = TBlockManager::GetRecordPtr(d.GetCurrentItem());
  auto* memo = static_cast<TBlob*>(TSharedObject::FromHandle(Slot(r.Memo, row)));
  void* wide = Slot(r.Wide, row);
  void* rec;
  d.AllocRecBuf(rec);
  d.GetRecord(rec);
  // Until here the buffer only copied the pointers. Now the blob counts 2, and the string word is
  // the owner mark plus one for the second holder.
  d.AddRefComplexFields(rec);
  EXPECT_EQ(memo->GetRefCount(), 2);
  EXPECT_EQ(TStringHeap::GetBufRefWord(wide), HeapBufOwnerMark + 1);
  d.PutFieldAsVariant(r.Ext, rec, Variant("changed"));
  d.PutFieldAsVariant(r.Memo, rec, Variant("new memo"));
  d.PostRecord(rec);
  // Only the memory is freed: the post has settled the references, and releasing them here as well
  // would take them from the row.
  d.FreeRecBuf(rec);
  row = TBlockManager::GetRecordPtr(d.GetCurrentItem());
  // The pointer is still usable because the edit wrote into the same blob object and did not
  // replace it.
  EXPECT_EQ(memo->GetRefCount(), 1);
  EXPECT_EQ(TStringHeap::GetBufRefWord(Slot(r.Wide, row)), HeapBufOwnerMark);
  EXPECT_EQ(TStringHeap::GetBufRefWord(Slot(r.Ext, row)), HeapBufOwnerMark);
  std::vector<Variant> values = d.CurrentValues();
  EXPECT_EQ(values[1].AsString(), "changed");
  EXPECT_EQ(values[4].AsString(), "new memo");
  EXPECT_EQ(values[6].AsInteger(), 20);
}

TEST(RecordReferences, ACancelledEditReleasesItsReferencesAndRollsBackTheBlob) {
  TComplexRow r = OpenComplex();
  TTableData& d = *r.Data;
  d.SetRecordNo(3);
  void* row = TBlockManager::GetRecordPtr(d.GetCurrentItem());
  auto* memo = static_cast<TBlob*>(TSharedObject::FromHandle(Slot(r.Memo, row)));
  void* rec;
  d.AllocRecBuf(rec);
  d.GetRecord(rec);
  d.AddRefComplexFields(rec);
  d.PutFieldAsVariant(r.Memo, rec, Variant("edited"));
  d.PutFieldAsVariant(r.Ext, rec, Variant("edited"));
  // The blob is shared with the row, so the new text has to be undone inside it. The string is
  // simply dropped, because the row still holds its own.
  d.CancelRecord(rec);
  EXPECT_EQ(Slot(r.Ext, rec), nullptr) << "released slots are emptied";
  EXPECT_EQ(Slot(r.Memo, rec), nullptr);
  d.FreeRecBuf(rec);
  EXPECT_EQ(memo->GetRefCount(), 1);
  EXPECT_EQ(d.CurrentValues()[4].AsString(), "memo 3");
  EXPECT_EQ(d.CurrentValues()[1].AsString(), "ext 3");
}

TEST(RecordReferences, ACancelledInsertFreesItsNewValues) {
  TComplexRow r = OpenComplex();
  TTableData& d = *r.Data;
  void* rec;
  d.AllocRecBuf(rec);
  d.InitRecord(rec);
  d.CreateComplexFields(rec, true);
  d.PutFieldAsVariant(r.Ext, rec, Variant("never stored"));
  d.PutFieldAsVariant(r.Memo, rec, Variant("never stored"));
  d.PutFieldAsVariant(r.Var, rec, Variant("never stored"));
  // No row ever held these values, so the buffer has the only references and the cancel is what
  // frees them.
  d.CancelRecord(rec);
  d.FreeRecBuf(rec);
  // LeakSanitizer reports the blob and variant objects if they stayed.
}

TEST(RecordReferences, AReleasedSlotIsNeverReleasedTwice) {
  TComplexRow r = OpenComplex();
  TTableData& d = *r.Data;
  d.SetRecordNo(1);
  void* rec;
  d.AllocRecBuf(rec);
  d.GetRecord(rec);
  d.AddRefComplexFields(rec);
  void* row = TBlockManager::GetRecordPtr(d.GetCurrentItem());
  void* ext = Slot(r.Ext, row);
  d.FreeComplexField(rec, r.Ext);
  // The emptied slot is what protects the row: the first call lowers the count from two holders to
  // one, and the second finds null and does nothing. Without it the row's own text would be
  // released.
  EXPECT_EQ(Slot(r.Ext, rec), nullptr);
  EXPECT_EQ(TStringHeap::GetBufRefWord(ext), HeapBufOwnerMark);
  d.FreeComplexField(rec, r.Ext);  // nothing left to release
  EXPECT_EQ(TStringHeap::GetBufRefWord(ext), HeapBufOwnerMark);
  d.FreeComplexFields(rec, true);
  d.FreeComplexFields(rec, true);
  d.FreeRecBuf(rec);
  EXPECT_EQ(d.CurrentValues()[1].AsString(), "ext 1");
}

TEST(RecordReferences, StoreRecordDeepCopiesAndReleasesTheOldValues) {
  TComplexRow r = OpenComplex();
  TTableData& d = *r.Data;
  d.SetRecordNo(4);
  void* rec;
  d.AllocRecBuf(rec);
  d.InitRecord(rec);
  d.CreateComplexFields(rec, false);
  d.PutFieldAsVariant(d.FieldByName("ID"), rec, Variant(4));
  d.PutFieldAsVariant(r.Ext, rec, Variant("stored"));
  d.PutFieldAsVariant(r.Var, rec, Variant("variant"));
  // The row gets copies, so unlike after a post the buffer still owns its values and must release
  // them itself.
  d.StoreRecord(rec);
  void* row = TBlockManager::GetRecordPtr(d.GetCurrentItem());
  EXPECT_NE(Slot(r.Ext, row), Slot(r.Ext, rec)) << "a copy of its own";
  EXPECT_EQ(d.CurrentValues()[1].AsString(), "stored");
  EXPECT_EQ(d.CurrentValues()[6].AsString(), "variant");
  d.FreeComplexFields(rec, true);
  d.FreeRecBuf(rec);
  // The text is read again after the buffer's values are gone, which would fail if the row had
  // shared them.
  EXPECT_EQ(d.CurrentValues()[1].AsString(), "stored");
}

TEST(RecordReferences, AnEditBufferKeptAcrossAReopenNeverTouchesTheNewHeap) {
  TComplexRow r = OpenComplex();
  TTableData& d = *r.Data;
  d.SetRecordNo(2);
  void* rec;
  d.AllocRecBuf(rec);
  d.GetRecord(rec);
  d.AddRefComplexFields(rec);
  d.Reopen();  // clears the heap; new rows fill it again
  d.SetRecordNo(2);
  // The old pointers may now fall on values of the new rows, so the cancel must drop them without
  // releasing anything.
  d.CancelRecord(rec);  // its heap values are gone with the old heap
  d.FreeRecBuf(rec);
  std::vector<Variant> values = d.CurrentValues();
  EXPECT_EQ(values[1].AsString(), "ext 2");
  EXPECT_EQ(values[2].AsWideString(), u"wide");
  // Writing into a stale buffer starts from the new heap.
  d.AllocRecBuf(rec);
  d.GetRecord(rec);
  d.AddRefComplexFields(rec);
  d.Close();
  d.Open();
  // The descriptors are new; the layout is the same.
  d.PutFieldAsVariant(d.FieldByName("E"), rec, Variant("fresh"));
  d.FreeComplexFields(rec, true);
  d.FreeRecBuf(rec);
  d.SetRecordNo(2);
  // The new text went only into the buffer and was never posted, so the row keeps its own.
  EXPECT_EQ(d.CurrentValues()[1].AsString(), "ext 2");
}

TEST(RecordReferences, DeletingAndClosingReleaseEveryValue) {
  TComplexRow r = OpenComplex();
  TTableData& d = *r.Data;
  d.SetRecordNo(5);
  d.DeleteRecord();
  // With blocks of 2, rows 5 and 1 lie in different blocks, so the last and the first block each
  // lose a row before the close.
  d.SetRecordNo(1);
  d.DeleteRecord();
  EXPECT_EQ(d.GetRecordCount(), 3);
  // Large heap values make the close release row by row.
  void* rec;
  d.AllocRecBuf(rec);
  d.InitRecord(rec);
  d.CreateComplexFields(rec, true);
  d.PutFieldAsVariant(r.Var, rec, Variant(std::string(5000, 'x')));
  d.AppendRecord(rec);
  // The appended row has taken over the variant, so the buffer memory is freed without releasing
  // its fields, and the close has to free the value.
  d.FreeRecBuf(rec);
  d.Close();
  EXPECT_EQ(d.GetRecordCount(), 0);
}

}  // namespace
