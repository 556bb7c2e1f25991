// Clones share their source's rows: deleting or inserting through one of
// them never leaves another pointing at a freed row or at stale list ends.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "RecordSetTestData.h"
#include "core/MemData.h"

namespace {

// Checks that a source and its clone stay consistent while either of them deletes or appends rows
// in the list they share. Each test builds a TPair, places both cursors with GotoId, changes the
// rows through one side and then reads the other. Ids rewinds and walks a record set to its end,
// so it loses the cursor position; a test that cares about the current row reads it with CurrentId
// first.
std::vector<int32_t> Ids(TTableData& data) {
  std::vector<int32_t> ids;
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr))
    ids.push_back(data.CurrentValues()[0].AsInteger());
  return ids;
}

int32_t CurrentId(TTableData& data) { return data.CurrentValues()[0].AsInteger(); }

// FAIL leaves only this function, so after a missing id the calling test goes on with the cursor
// at the end.
void GotoId(TTableData& data, int32_t id) {
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr))
    if (CurrentId(data) == id) return;
  FAIL() << "no row " << id;
}

void AppendNumber(TTableData& data, int32_t value) {
  void* rec;
  data.AllocRecBuf(rec);
  data.InitRecord(rec);
  // The second column is a heap string, so its value has to exist in the buffer although only the
  // number is set.
  data.CreateComplexFields(rec, true);
  data.PutFieldAsVariant(data.GetFields().GetItems(0), rec, Variant(value));
  data.AppendRecord(rec);
  data.FreeRecBuf(rec);
}

struct TPair {
  // Blocks of one item: a deleted row's memory is freed at once.
  std::unique_ptr<TTableData> Source = std::make_unique<TTableData>(
      std::vector<TColumn>{{"A", dtInt32}, {"S", dtExtString, 100}}, Rows(), 1);
  // Declared after Source and therefore destroyed before it.
  std::unique_ptr<TTableData> Clone = std::make_unique<TTableData>(
      std::vector<TColumn>{{"A", dtInt32}, {"S", dtExtString, 100}}, std::vector<std::vector<Variant>>{}, 1);
  static std::vector<std::vector<Variant>> Rows() {
    std::vector<std::vector<Variant>> rows;
    // The text is derived from the id, so a row can be recognized by it: id 1 holds forty times
    // 'b', id 4 forty times 'e'.
    for (int32_t i = 1; i <= 5; ++i) rows.push_back({Variant(i), Variant(std::string(40, char('a' + i)))});
    return rows;
  }
  TPair() {
    Source->Open();
    // Loads every row before the clone attaches, so later changes meet the complete list.
    while (Source->FetchNext(false)) {
    }
    Clone->ShareData(Source.get());
  }
};

TEST(SharedRows, SourceDeletesTheRowItsCloneStandsOn) {
  struct TCase {
    const char* Name;
    int32_t Id;        // the row both stand on
    int32_t ExpectId;  // the clone's current row afterwards
  };
  const TCase cases[] = {
      {"middle row: the clone moves to its successor", 3, 4},
      {"first row: the successor, and the list starts there", 1, 2},
      {"last row: the predecessor", 5, 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPair p;
    GotoId(*p.Clone, c.Id);
    GotoId(*p.Source, c.Id);
    p.Source->DeleteRecord();
    ASSERT_NE(p.Clone->GetCurrentItem(), nullptr);
    EXPECT_EQ(CurrentId(*p.Clone), c.ExpectId);
    // Reads the heap string through a record copy as well: in the first case the clone must
    // deliver row 4's text, not that of the freed row 3.
    void* rec;
    p.Clone->AllocRecBuf(rec);
    p.Clone->GetRecord(rec);
    Variant v;
    p.Clone->GetFieldAsVariant(p.Clone->FieldByName("S"), rec, v);
    EXPECT_EQ(v.AsString(), std::string(40, char('a' + c.ExpectId)));
    p.Clone->FreeRecBuf(rec);
    // Steps over the neighbours of the deleted row, whose links have just been changed.
    p.Clone->GetNextRecord(nullptr);
    p.Clone->GetPriorRecord(nullptr);
    std::vector<int32_t> rest;
    for (int32_t i = 1; i <= 5; ++i)
      if (i != c.Id) rest.push_back(i);
    EXPECT_EQ(Ids(*p.Clone), rest);
    EXPECT_EQ(Ids(*p.Source), rest);
    EXPECT_EQ(p.Clone->GetRecordCount(), 4);
  }
}

TEST(SharedRows, DeletingEveryRowEmptiesTheClone) {
  TPair p;
  // The clone stands on row 2 while the source deletes from the front, so it is pushed along from
  // row to row until none is left.
  GotoId(*p.Clone, 2);
  p.Source->SetToBegin();
  p.Source->GetNextRecord(nullptr);
  while (p.Source->GetCurrentItem()) p.Source->DeleteRecord();
  EXPECT_EQ(p.Clone->GetCurrentItem(), nullptr);
  EXPECT_TRUE(p.Clone->GetEOF());
  EXPECT_TRUE(p.Clone->GetBOF());
  EXPECT_TRUE(Ids(*p.Clone).empty());
  AppendNumber(*p.Source, 9);
  // The list was empty, so the new row is both its first and its last; the clone must pick up both
  // ends.
  EXPECT_EQ(Ids(*p.Clone), std::vector<int32_t>{9});
}

TEST(SharedRows, CloneChangesReachTheSource) {
  TPair p;
  // The clone deletes the source's first and current row, then appends.
  GotoId(*p.Source, 1);
  GotoId(*p.Clone, 1);
  p.Clone->DeleteRecord();
  // Works in the other direction too: the source stood on the deleted row and has moved to its
  // successor.
  EXPECT_EQ(CurrentId(*p.Source), 2);
  AppendNumber(*p.Clone, 6);
  EXPECT_EQ(Ids(*p.Source), (std::vector<int32_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(p.Source->GetRecordCount(), 5);
  // Five rows remain, and the one appended through the clone has number 5 for the source.
  p.Source->SetRecordNo(5);
  EXPECT_EQ(CurrentId(*p.Source), 6);
}

TEST(SharedRows, RandomDeletesThroughEitherSideAgreeWithAModel) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(7);
  for (int32_t round = 0; round < 20; ++round) {
    TPair p;
    std::vector<int32_t> model{1, 2, 3, 4, 5};
    for (int32_t id = 6; id <= 12; ++id) {
      AppendNumber(*p.Source, id);
      model.push_back(id);
    }
    while (!model.empty()) {
      TTableData& actor = rng() % 2 ? *p.Source : *p.Clone;
      TTableData& other = &actor == p.Source.get() ? *p.Clone : *p.Source;
      const int32_t target = model[rng() % model.size()];
      // The other side may land on the very row that is about to be deleted. Both cursors are set
      // anew in each step, because Ids below moves them to the end.
      GotoId(other, model[rng() % model.size()]);
      GotoId(actor, target);
      actor.DeleteRecord();
      model.erase(std::find(model.begin(), model.end(), target));
      if (!model.empty()) {
        ASSERT_NE(other.GetCurrentItem(), nullptr);
        // The result is not needed; the read touches the row's memory, which would be gone if the
        // cursor still pointed at a deleted row.
        CurrentId(other);
      }
      ASSERT_EQ(Ids(*p.Source), model);
      ASSERT_EQ(Ids(*p.Clone), model);
      ASSERT_EQ(p.Source->GetRecordCount(), static_cast<int32_t>(model.size()));
      ASSERT_EQ(p.Clone->GetRecordCount(), static_cast<int32_t>(model.size()));
    }
  }
}

}  // namespace
