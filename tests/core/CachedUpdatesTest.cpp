// Cached updates: random edits, inserts and deletes, then cancel, apply and
// commit, or revert single rows, checked against a model; references of
// heap strings and blobs stay balanced.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "RecordSetTestData.h"
#include "core/MemData.h"

namespace {

// A copy of one row's values, independent of the record buffers, so it can be compared after the
// store has changed.
struct TRow {
  int32_t Id;
  std::string S;
  std::string M;
};

// Reads the visible rows in order; which ones are visible depends on the update record types set
// on the data. The walk leaves the current position at the end, so callers must position again
// before they edit, delete or revert a row.
std::vector<TRow> Rows(TTableData& data) {
  std::vector<TRow> rows;
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr)) {
    std::vector<Variant> v = data.CurrentValues();
    rows.push_back({v[0].AsInteger(), v[1].AsString(), v[2].AsString()});
  }
  return rows;
}

bool operator==(const TRow& a, const TRow& b) { return a.Id == b.Id && a.S == b.S && a.M == b.M; }
// Lets a failed comparison of row lists print readable rows.
void PrintTo(const TRow& r, std::ostream* os) { *os << r.Id << ":" << r.S << ":" << r.M; }

// A store with eight fetched rows, cached updates switched on and an apply hook that logs each
// kind it receives. The hook and the apply buffers are tied to this object, so it must stay at one
// address.
class TCachedStore {
 public:
  TCachedStore() : Data({{"Id", dtInt32}, {"S", dtExtString, 50}, {"M", dtMemo}}, Initial(), 3) {
    Data.SetCachedUpdates(true);
    Data.Open();
    // Fetches until nothing is left, so that all eight rows are in memory before a test changes
    // them.
    while (Data.FetchNext(false)) {
    }
    Data.AllocRecBuf(NewBuf);
    Data.AllocRecBuf(OldBuf);
    Data.SetApplyBuffers(NewBuf, OldBuf);
    Data.OnApplyRecord = TDataApplyRecordEvent(this, [](void* self, uint8_t kind, uint8_t& action, bool) {
      auto* s = static_cast<TCachedStore*>(self);
      s->Kinds.push_back(kind);
      // The answer decides what becomes of the entry; tests that need other answers replace the
      // hook.
      action = s->Answer;
    });
  }
  ~TCachedStore() {
    // The buffers go back while Data still exists: members are destroyed only after this body has
    // run.
    Data.FreeRecBuf(NewBuf);
    Data.FreeRecBuf(OldBuf);
  }
  static std::vector<std::vector<Variant>> Initial() {
    std::vector<std::vector<Variant>> rows;
    for (int32_t i = 1; i <= 8; ++i)
      rows.push_back({Variant(i), Variant("s" + std::to_string(i)), Variant("m" + std::to_string(i))});
    return rows;
  }
  // Searches from the start and leaves the matching row current. A deleted row is found only while
  // deleted rows are visible. FAIL ends just this function, so the caller runs on after a miss.
  void Goto(int32_t id) {
    Data.SetToBegin();
    for (Data.GetNextRecord(nullptr); !Data.GetEOF(); Data.GetNextRecord(nullptr))
      if (Data.CurrentValues()[0].AsInteger() == id) return;
    FAIL() << "no row " << id;
  }
  // Builds the new version in a separate buffer and posts it, leaving the stored record untouched
  // until then.
  void Edit(const std::string& s, const std::string& m) {
    void* rec;
    Data.AllocRecBuf(rec);
    std::memcpy(rec, TBlockManager::GetRecordPtr(Data.GetCurrentItem()), static_cast<size_t>(Data.GetRecordSize()));
    // The memcpy duplicated the pointers to heap strings and blobs without counting them. The
    // extra references have to be added before fields are replaced or the buffer is freed, or the
    // stored record would lose values it still uses.
    Data.AddRefComplexFields(rec);
    Data.PutFieldAsVariant(Data.FieldByName("S"), rec, Variant(s));
    Data.PutFieldAsVariant(Data.FieldByName("M"), rec, Variant(m));
    Data.PostRecord(rec);
    Data.FreeRecBuf(rec);
  }
  // The new row goes in front of the current one, or last after SetToEnd; the model in
  // RandomChanges depends on this.
  void Insert(int32_t id, const std::string& s) {
    void* rec;
    Data.AllocRecBuf(rec);
    // Unlike in Edit there is no record to copy, so the buffer is initialised and its complex
    // fields created before values are put in.
    Data.InitRecord(rec);
    Data.CreateComplexFields(rec, true);
    Data.PutFieldAsVariant(Data.FieldByName("Id"), rec, Variant(id));
    Data.PutFieldAsVariant(Data.FieldByName("S"), rec, Variant(s));
    Data.PutFieldAsVariant(Data.FieldByName("M"), rec, Variant("new"));
    Data.InsertRecord(rec);
    Data.FreeRecBuf(rec);
  }

  TTableData Data;
  void* NewBuf = nullptr;
  void* OldBuf = nullptr;
  uint8_t Answer = urApplied;
  std::vector<uint8_t> Kinds;
};

// Random changes applied to the store and to a model of the rows.
void RandomChanges(TCachedStore& st, std::vector<TRow>& model, std::mt19937& rng, int32_t& nextId) {
  for (int32_t step = 0; step < 25; ++step) {
    const uint32_t what = rng() % 3;
    // An empty model forces an insert: the other two branches take a remainder by model.size() and
    // need a row to work on.
    if (what == 0 || model.empty()) {
      const int32_t id = nextId++;
      size_t pos = model.size();
      if (!model.empty() && rng() % 2) {
        // Position pos in the model means before row pos, matching an insert while that row is
        // current.
        pos = rng() % model.size();
        st.Goto(model[pos].Id);
      } else {
        st.Data.SetToEnd();
      }
      st.Insert(id, "i" + std::to_string(id));
      model.insert(model.begin() + static_cast<ptrdiff_t>(pos), TRow{id, "i" + std::to_string(id), "new"});
    } else if (what == 1) {
      const size_t pos = rng() % model.size();
      st.Goto(model[pos].Id);
      const std::string s = "e" + std::to_string(step), m = "memo" + std::to_string(step);
      st.Edit(s, m);
      model[pos].S = s;
      model[pos].M = m;
    } else {
      const size_t pos = rng() % model.size();
      st.Goto(model[pos].Id);
      st.Data.DeleteRecord();
      model.erase(model.begin() + static_cast<ptrdiff_t>(pos));
    }
    // Comparing after every step points to the operation that broke the store. It also moves the
    // current position, which is why each branch positions first.
    ASSERT_EQ(Rows(st.Data), model);
    ASSERT_EQ(st.Data.GetRecordCount(), static_cast<int32_t>(model.size()));
  }
}

TEST(CachedUpdates, CancelRestoresTheOriginalRows) {
  // A fixed seed makes the sequence of changes repeatable.
  std::mt19937 rng(5);
  for (int32_t round = 0; round < 20; ++round) {
    TCachedStore st;
    const std::vector<TRow> original = Rows(st.Data);
    std::vector<TRow> model = original;
    // New ids start well above the initial 1 to 8, so Goto can't find the wrong row.
    int32_t nextId = 100;
    RandomChanges(st, model, rng, nextId);
    st.Data.CancelUpdates();
    ASSERT_EQ(Rows(st.Data), original);
    EXPECT_EQ(st.Data.GetCacheFirst(), nullptr);
    EXPECT_FALSE(st.Data.GetUpdatesPending());
  }
}

TEST(CachedUpdates, ApplyAndCommitKeepTheChanges) {
  std::mt19937 rng(6);
  for (int32_t round = 0; round < 20; ++round) {
    TCachedStore st;
    std::vector<TRow> model = Rows(st.Data);
    int32_t nextId = 100;
    RandomChanges(st, model, rng, nextId);
    st.Data.ApplyUpdates(AllUpdateKinds);
    // Applied entries are no longer pending, but they remain in the cache until CommitUpdates
    // empties it.
    EXPECT_FALSE(st.Data.GetUpdatesPending());
    ASSERT_EQ(Rows(st.Data), model);
    st.Data.CommitUpdates();
    EXPECT_EQ(st.Data.GetCacheFirst(), nullptr);
    ASSERT_EQ(Rows(st.Data), model);
    // Adding the usDeleted bit would show deleted rows that the cache still held.
    st.Data.SetUpdateRecordTypes(AllUpdateRecordTypes | (1 << usDeleted));
    ASSERT_EQ(Rows(st.Data), model) << "deleted rows are gone after the commit";
    for (st.Data.SetToBegin(), st.Data.GetNextRecord(nullptr); !st.Data.GetEOF(); st.Data.GetNextRecord(nullptr)) {
      EXPECT_EQ(st.Data.GetUpdateStatus(), usUnmodified);
      EXPECT_EQ(st.Data.GetUpdateResult(), urNone);
    }
  }
}

TEST(CachedUpdates, RevertingSingleRows) {
  TCachedStore st;
  const std::vector<TRow> original = Rows(st.Data);
  st.Goto(2);
  st.Edit("x", "y");
  // The second edit must not replace the saved old values: the old record has to give "s2", not
  // "x".
  st.Edit("x2", "y2");
  void* rec;
  st.Data.AllocRecBuf(rec);
  st.Data.GetOldRecord(rec);
  Variant v;
  st.Data.GetFieldAsVariant(st.Data.FieldByName("S"), rec, v);
  EXPECT_EQ(v.AsString(), "s2") << "values from before the first edit";
  st.Data.FreeRecBuf(rec);
  EXPECT_EQ(st.Data.GetUpdateStatus(), usModified);
  EXPECT_TRUE(st.Data.GetIsChanged());
  st.Data.RevertRecord();
  EXPECT_EQ(Rows(st.Data), original);
  EXPECT_FALSE(st.Data.GetIsChanged());
  // An inserted row deleted before the apply leaves no entry.
  st.Data.SetToEnd();
  st.Insert(50, "n");
  EXPECT_FALSE(st.Data.GetIsChanged()) << "inserted rows do not count";
  st.Data.DeleteRecord();
  EXPECT_EQ(st.Data.GetCacheFirst(), nullptr);
  EXPECT_EQ(Rows(st.Data), original);
  // A deleted row comes back.
  st.Goto(5);
  st.Data.DeleteRecord();
  // The deleted row has to be visible, or Goto could not make it current for the revert.
  st.Data.SetUpdateRecordTypes(AllUpdateRecordTypes | (1 << usDeleted));
  st.Goto(5);
  EXPECT_EQ(st.Data.GetUpdateStatus(), usDeleted);
  st.Data.RevertRecord();
  st.Data.SetUpdateRecordTypes(AllUpdateRecordTypes);
  EXPECT_EQ(Rows(st.Data), original);
}

TEST(CachedUpdates, ApplyKindsActionsAndRestore) {
  TCachedStore st;
  st.Goto(1);
  st.Edit("a", "b");
  st.Data.SetToEnd();
  st.Insert(60, "n");
  st.Goto(3);
  st.Data.DeleteRecord();
  // Only the insert is handed over, although the edit was made first and the delete is waiting
  // too.
  st.Data.ApplyUpdates(1 << ukInsert);
  EXPECT_EQ(st.Kinds, std::vector<uint8_t>{ukInsert});
  st.Goto(1);
  EXPECT_EQ(st.Data.GetUpdateResult(), 0) << "not handed over: result 0";
  st.Kinds.clear();
  st.Data.ApplyUpdates(AllUpdateKinds);
  // The insert was applied by the first call and is not handed over again.
  EXPECT_EQ(st.Kinds, (std::vector<uint8_t>{ukModify, ukDelete}));
  // Restore after a rolled-back apply: handed over again, old values those
  // from before the apply.
  st.Data.RestoreUpdates();
  EXPECT_TRUE(st.Data.GetUpdatesPending());
  st.Kinds.clear();
  st.Data.ApplyUpdates(AllUpdateKinds);
  // With every entry restored, the order is that of the changes: edit of 1, insert of 60, delete
  // of 3.
  EXPECT_EQ(st.Kinds, (std::vector<uint8_t>{ukModify, ukInsert, ukDelete}));
  st.Goto(1);
  void* rec;
  st.Data.AllocRecBuf(rec);
  st.Data.RestoreUpdates();
  st.Data.GetOldRecord(rec);
  Variant v;
  st.Data.GetFieldAsVariant(st.Data.FieldByName("S"), rec, v);
  EXPECT_EQ(v.AsString(), "s1");
  st.Data.FreeRecBuf(rec);
}

TEST(CachedUpdates, DeferredGroupsAndRetry) {
  TCachedStore st;
  for (int32_t id : {1, 2, 3}) {
    st.Goto(id);
    st.Edit("v", "w");
  }
  std::vector<uint8_t> answers{uaDefer, uaDefer, urApplied};
  size_t call = 0;
  // The hook reads the answers through pointers, so assigning new answers or resetting call below
  // takes effect without setting the hook again.
  struct TCtx {
    std::vector<uint8_t>* Answers;
    size_t* Call;
  } ctx{&answers, &call};
  st.Data.OnApplyRecord = TDataApplyRecordEvent(&ctx, [](void* c, uint8_t, uint8_t& action, bool) {
    auto* x = static_cast<TCtx*>(c);
    action = (*x->Answers)[(*x->Call)++ % x->Answers->size()];
  });
  st.Data.ApplyUpdates(AllUpdateKinds);
  // The first two rows are deferred and the third is applied, and that result settles all three.
  EXPECT_EQ(call, 3u);
  EXPECT_FALSE(st.Data.GetUpdatesPending()) << "the group took the last row's result";
  // Retry: rows 1..3 are handed over again.
  st.Data.RestoreUpdates();
  // Rows 1 and 2 are deferred and row 3 asks for a retry, so the whole group comes round again and
  // is applied: 3 + 3 = 6 calls.
  answers = {uaDefer, uaDefer, uaRetry, urApplied, urApplied, urApplied};
  call = 0;
  st.Data.ApplyUpdates(AllUpdateKinds);
  EXPECT_EQ(call, 6u);
  EXPECT_FALSE(st.Data.GetUpdatesPending());
}

TEST(CachedUpdates, AFailingHookKeepsTheEntries) {
  TCachedStore st;
  st.Goto(4);
  st.Edit("z", "z");
  st.Data.OnApplyRecord = TDataApplyRecordEvent(&st, [](void*, uint8_t, uint8_t& action, bool) {
    // Set before the throw to show that the action reached so far is kept as the row's result even
    // when the hook fails.
    action = 9;
    throw Exception("apply failed");
  });
  EXPECT_THROW(st.Data.ApplyUpdates(AllUpdateKinds), Exception);
  // The in-apply state has to be left on the exception path too.
  EXPECT_FALSE(st.Data.GetInApplyUpdates());
  st.Goto(4);
  EXPECT_EQ(st.Data.GetUpdateResult(), 9);
  EXPECT_TRUE(st.Data.GetUpdatesPending());
  // The failed entry still has its old values, so the edit can be undone.
  st.Data.CancelUpdates();
  st.Goto(4);
  EXPECT_EQ(st.Data.CurrentValues()[1].AsString(), "s4");
}

}  // namespace
