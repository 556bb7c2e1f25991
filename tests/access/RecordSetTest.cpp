// The abstract record set over the recording driver: opening, block fetches
// into the record store, closing and reopening, property codes, changed
// fields and values converted through map rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestDriver.h"

using namespace lx_test;

namespace {

class RecordSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog = &log;
    conn = NewConnection<TTestConnection>();
  }
  // The record set is destroyed while its connection still exists, and the log stays reachable
  // until both are gone.
  void TearDown() override {
    rs.reset();
    conn.reset();
    gLog = nullptr;
  }
  // A record set of `rows` rows (id int, name text), fetchRows per block.
  TTestRecordSet& Make(int rows, int fetchRows) {
    rs = std::make_unique<TTestRecordSet>(1);
    rs->Init();
    rs->SetConnection(conn.get());
    rs->SetSQL("select id, name from t");
    TTestRowsCommand& cmd = rs->Cmd();
    cmd.Columns = {{"id", dtInt32}, {"name", dtString, 20}};
    for (int i = 1; i <= rows; ++i) cmd.Rows.push_back({Variant(i), Variant("row" + std::to_string(i))});
    rs->SetProp(prFetchRows, fetchRows);
    return *rs;
  }
  // Reads every row from the start: the ids in order.
  std::vector<int> ReadAll() {
    std::vector<int> ids;
    void* rec = nullptr;
    rs->AllocRecBuf(rec);
    rs->SetToBegin();
    for (;;) {
      rs->GetNextRecord(rec);
      if (rs->GetEOF()) break;
      Variant v;
      rs->GetFieldAsVariant(rs->FieldByName("id"), rec, v);
      ids.push_back(v.AsInteger());
    }
    rs->FreeRecBuf(rec);
    return ids;
  }
  // Range(0) is empty, which is what ReadAll gives for a result without rows.
  static std::vector<int> Range(int n) {
    std::vector<int> r;
    for (int i = 1; i <= n; ++i) r.push_back(i);
    return r;
  }
  std::vector<std::string> log;
  std::unique_ptr<TTestConnection> conn;
  std::unique_ptr<TTestRecordSet> rs;
};

TEST_F(RecordSetTest, OpenFetchesTheFirstBlockAndNavigationTheRest) {
  // firstCount is the number of records held right after Open, and blocks the number of FetchBlock
  // calls once the result has been read to its end.
  struct Case {
    int rows, fetchRows, firstCount, blocks;
  };
  // blocks: FetchBlock calls until the end is known (a short block ends it,
  // a full last block needs one empty answer unless the cursor says done).
  for (const Case& c : {Case{7, 3, 3, 3}, Case{6, 3, 3, 2}, Case{2, 5, 2, 1}, Case{0, 4, 0, 1}, Case{30, 0, 25, 2}}) {
    // Seven rows by three come as 3, 3 and 1. Six by three need only two calls, as the cursor
    // reports the end with the second full block. No rows still cost one call. A fetchRows of 0
    // falls back to blocks of 25, so 30 rows come as 25 and 5.
    SCOPED_TRACE(std::to_string(c.rows) + " rows by " + std::to_string(c.fetchRows));
    Make(c.rows, c.fetchRows);
    rs->Open();
    EXPECT_TRUE(rs->GetActive());
    EXPECT_EQ(rs->GetRecordCount(), c.firstCount);
    EXPECT_EQ(rs->Blocks, 1);
    EXPECT_EQ(ReadAll(), Range(c.rows));
    EXPECT_EQ(rs->GetRecordCount(), c.rows);
    EXPECT_EQ(rs->Blocks, c.blocks);
    EXPECT_EQ(rs->GetCommand()->GetCursorState(), csFetched);
    // Once the cursor is csFetched, both calls return false without reaching the driver, so the
    // block count stays as it was.
    EXPECT_FALSE(rs->Fetch(false));
    EXPECT_FALSE(rs->FetchNext(false));
    EXPECT_EQ(rs->Blocks, c.blocks);
    // Reading again fetches nothing more.
    EXPECT_EQ(ReadAll(), Range(c.rows));
    EXPECT_EQ(rs->Blocks, c.blocks);
    rs->Close();
    EXPECT_FALSE(rs->GetActive());
  }
}

TEST_F(RecordSetTest, FetchNextAppendsOneBlockAtATime) {
  Make(10, 4);
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 4);
  EXPECT_EQ(rs->GetRowsFetched(), 4);
  EXPECT_TRUE(rs->FetchNext(false));
  EXPECT_EQ(rs->GetRecordCount(), 8);
  EXPECT_FALSE(rs->GetEndOfDataReached());
  // The last block is short but brings rows, so the call still returns true. Only the following
  // call, which has nothing to add, returns false.
  EXPECT_TRUE(rs->FetchNext(false));
  EXPECT_EQ(rs->GetRecordCount(), 10);
  // GetRowsFetched speaks of the latest block alone, here 2, while GetFetchedTotal adds up 4, 4
  // and 2.
  EXPECT_EQ(rs->GetRowsFetched(), 2);
  EXPECT_TRUE(rs->GetEndOfDataReached());
  EXPECT_EQ(rs->GetFetchedTotal(), 10);
  EXPECT_FALSE(rs->FetchNext(false));
  EXPECT_EQ(ReadAll(), Range(10));
  // Record numbers run on across the blocks.
  rs->SetRecordNo(9);
  EXPECT_EQ(rs->GetRecordNo(), 9);
}

TEST_F(RecordSetTest, FetchAllReadsEveryRowOnOpen) {
  Make(11, 3);
  rs->SetProp(prFetchAll, true);
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 11);
  // The counts are checked before any navigation, so Open itself fetched the four blocks of 3, 3,
  // 3 and 2 rows.
  EXPECT_EQ(rs->Blocks, 4);
  EXPECT_EQ(ReadAll(), Range(11));
}

TEST_F(RecordSetTest, CloseOpenAndReopenExecuteAgain) {
  Make(5, 2);
  rs->Open();
  EXPECT_EQ(ReadAll(), Range(5));
  rs->Close();
  EXPECT_EQ(rs->GetRecordCount(), 0);
  // Clearing the log leaves only what the second Open writes, so the comparison proves exactly one
  // execution.
  log.clear();
  rs->Open();
  EXPECT_EQ(log, std::vector<std::string>{"execute select id, name from t"});
  EXPECT_EQ(rs->GetRecordCount(), 2);
  EXPECT_EQ(ReadAll(), Range(5));

  // Reopen keeps the descriptors and runs the command again.
  TFieldDesc* idField = rs->FieldByName("id");
  // The added row can show up only if Reopen really runs the command and fetches again; rows kept
  // from before would end at 5.
  rs->Cmd().Rows.push_back({Variant(6), Variant("row6")});
  int reopened = 0;
  struct Counter {
    int* n;
    void Hit() { ++*n; }
  } counter{&reopened};
  rs->OnBeforeReopen = TLxEvent<>::Of<Counter, &Counter::Hit>(&counter);
  log.clear();
  rs->Reopen();
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(log, std::vector<std::string>{"execute select id, name from t"});
  // Comparing the pointers shows that the descriptor object itself survived, not merely one of the
  // same name.
  EXPECT_EQ(rs->FieldByName("id"), idField);
  EXPECT_EQ(ReadAll(), Range(6));
}

TEST_F(RecordSetTest, FetchFailureLeavesTheRowsFetchedBefore) {
  Make(9, 3);
  // Row 4 lies in the second block of three, so Open succeeds and the next fetch fails.
  rs->Cmd().FailAtRow = 4;
  rs->Open();
  EXPECT_THROW(rs->FetchNext(false), Exception);
  EXPECT_EQ(rs->GetRecordCount(), 3);
  // The fetching state must be left on an exception too.
  EXPECT_FALSE(rs->GetFetching());
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  int n = 0;
  // Navigation runs into the same failure: the three held rows are delivered, then the fourth
  // GetNextRecord needs the failing block and passes the exception on instead of reporting EOF.
  EXPECT_THROW(
      {
        for (;;) {
          rs->GetNextRecord(rec);
          if (rs->GetEOF()) break;
          ++n;
        }
      },
      Exception);
  EXPECT_EQ(n, 3);
  rs->FreeRecBuf(rec);
  // The driver recovers: the rest of the rows arrive.
  rs->Cmd().FailAtRow = -1;
  EXPECT_TRUE(rs->FetchNext(false));
  // Three rows held and three fetched now; nothing of the failed block remained in the count.
  EXPECT_EQ(rs->GetRecordCount(), 6);
}

TEST_F(RecordSetTest, FailureWhileOpeningResetsTheCursor) {
  Make(3, 2);
  // Row 0 belongs to the first block, so the failure happens inside Open.
  rs->Cmd().FailAtRow = 0;
  // Starts as true so that the false expected below can only come from the handler.
  bool success = true;
  int calls = 0;
  struct Sink {
    bool* s;
    int* c;
    void Done(bool ok) {
      *s = ok;
      ++*c;
    }
  } sink{&success, &calls};
  rs->OnAfterExecFetch = TLxAfterExecFetchEvent::Of<Sink, &Sink::Done>(&sink);
  EXPECT_THROW(rs->Open(), Exception);
  EXPECT_FALSE(rs->GetActive());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(success);
  // The cursor has to be inactive again for the same record set to be opened a second time, as
  // happens below.
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), csInactive);
  rs->Cmd().FailAtRow = -1;
  rs->Open();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(success);
  EXPECT_EQ(ReadAll(), Range(3));
}

TEST_F(RecordSetTest, CancelOpenMakesTheNextFetchFail) {
  Make(6, 2);
  rs->Open();
  // The cancel comes after Open has finished, so the next fetch is what notices it. The two rows
  // already held are kept.
  rs->CancelOpen();
  try {
    rs->FetchNext(false);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Query opening was canceled during data fetching");
  }
  EXPECT_EQ(rs->GetRecordCount(), 2);
}

TEST_F(RecordSetTest, BeforeFetchCancelEndsFetching) {
  Make(6, 2);
  rs->Open();
  struct Canceller {
    void Before(bool& cancel) { cancel = true; }
  } canceller;
  // Cancelling here raises no error. FetchNext returns false and the cursor counts as fetched, so
  // reading ends after the first two of six rows.
  rs->OnBeforeFetch = TLxBeforeFetchEvent::Of<Canceller, &Canceller::Before>(&canceller);
  EXPECT_FALSE(rs->FetchNext(false));
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), csFetched);
  EXPECT_EQ(ReadAll(), Range(2));
}

TEST_F(RecordSetTest, UniDirectionalKeepsOneBlockAndRefusesSorting) {
  Make(8, 3);
  rs->SetProp(prUniDirectional, true);
  rs->Open();
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  std::vector<int> ids;
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    Variant v;
    rs->GetFieldAsVariant(rs->FieldByName("id"), rec, v);
    ids.push_back(v.AsInteger());
    int held = 0;
    // Counts the held items by following the list. More than three would mean that an earlier
    // block was kept.
    for (PItemHeader p = rs->GetFirstItem(); p; p = p->Next) ++held;
    EXPECT_LE(held, 3);
  }
  EXPECT_EQ(ids, Range(8));
  rs->FreeRecBuf(rec);
  // Stepping back gives no record in this mode and ends at BOF, so no buffer is needed.
  rs->GetPriorRecord(nullptr);
  EXPECT_TRUE(rs->GetBOF());
  try {
    rs->SetIndexFieldNames("id");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "IndexFieldNames must be empty when UniDirectional is True");
  }
}

TEST_F(RecordSetTest, PropertyCodes) {
  Make(1, 1);
  Variant v;
  rs->SetProp(prFetchAll, true);
  EXPECT_TRUE(rs->GetFetchAllFlag());
  rs->SetProp(prUniDirectional, true);
  // Switching to forward-only clears the fetch-all flag that was just set.
  EXPECT_FALSE(rs->GetFetchAllFlag());
  rs->SetProp(prFetchAll, true);  // stored only when not forward-only
  EXPECT_FALSE(rs->GetFetchAllFlag());
  rs->SetProp(prUniDirectional, false);
  // While the lock is on, setting prFetchAll is ignored without an error. Releasing the lock does
  // not make up for the ignored value, so the property is set once more afterwards.
  rs->SetProp(prLockFetchAll, true);
  rs->SetProp(prFetchAll, true);
  EXPECT_FALSE(rs->GetFetchAllFlag());
  rs->SetProp(prLockFetchAll, false);
  rs->SetProp(prFetchAll, true);
  ASSERT_TRUE(rs->GetProp(prFetchAll, v));
  EXPECT_TRUE(v.AsBoolean());

  rs->SetProp(prFetchRows, 17);
  EXPECT_EQ(rs->GetFetchRows(), 17);
  rs->SetProp(prKeyFields, "a;b");
  ASSERT_TRUE(rs->GetProp(prKeyFields, v));
  EXPECT_EQ(v.AsString(), "a;b");
  // These codes hold a boolean that GetProp hands back as it was set.
  for (int32_t code : {prCode30, prFieldOrigins, prFieldDefaults, prCode81, prCode82, prTrackChangedFields}) {
    SCOPED_TRACE(code);
    rs->SetProp(code, true);
    ASSERT_TRUE(rs->GetProp(code, v));
    EXPECT_TRUE(v.AsBoolean());
  }
  rs->SetProp(prFieldKeys, 3);
  ASSERT_TRUE(rs->GetProp(prFieldKeys, v));
  EXPECT_EQ(v.AsInteger(), 3);
  // For these codes only the acceptance by SetProp is checked; no value is read back.
  for (int32_t code : {prAllowLongStrings, prNoExtStrings, prCode41, prCode42, prCode86, prCode87})
    EXPECT_TRUE(rs->SetProp(code, false));
  EXPECT_THROW(rs->SetProp(9999, 1), EAssertionFailed);
  // prUniDirectional can be set by code but not read by code, and asking for it asserts just as an
  // unknown code does on setting.
  EXPECT_THROW(rs->GetProp(prUniDirectional, v), EAssertionFailed);
}

TEST_F(RecordSetTest, UpdatingTable) {
  Make(1, 1);
  rs->Open();
  rs->SetProp(prUpdatingTable, "t");
  EXPECT_EQ(rs->GetUpdatingTableIndex(), 0);
  ASSERT_NE(rs->GetUpdatingTableInfo(), nullptr);
  EXPECT_EQ(rs->GetUpdatingTableInfo()->GetTableName(), "t");
  try {
    // A name that is not among the known tables raises, and the message carries that name.
    rs->SetProp(prUpdatingTable, "other");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Wrong UpdatingTable value - table other is unknown");
  }
  // An empty name is no error, and the index is 0 afterwards.
  rs->SetProp(prUpdatingTable, "");
  EXPECT_EQ(rs->GetUpdatingTableIndex(), 0);
}

TEST_F(RecordSetTest, PrepareDescribesTheFieldsAndUnprepareForgetsThem) {
  Make(4, 2);
  log.clear();
  rs->Prepare();
  EXPECT_TRUE(rs->GetPrepared());
  // Preparing describes the fields without executing, as the log has no execute entry.
  EXPECT_EQ(log, std::vector<std::string>{"prepare"});
  EXPECT_EQ(rs->GetFields().Count(), 2);
  TFieldDesc* idField = rs->FieldByName("id");
  rs->Open();
  EXPECT_EQ(rs->FieldByName("id"), idField);  // prepared fields stay
  EXPECT_EQ(ReadAll(), Range(4));
  rs->Close();
  // Without Prepare the descriptors are made anew by the next Open; prepared ones outlast Close
  // and go only with Unprepare.
  EXPECT_EQ(rs->GetFields().Count(), 2);
  // Adds a table by hand so that Unprepare has something to clear.
  rs->GetTablesInfo().AddNew()->SetTableName("t");
  log.clear();
  rs->Unprepare();
  EXPECT_FALSE(rs->GetPrepared());
  EXPECT_EQ(log, std::vector<std::string>{"unprepare"});
  EXPECT_EQ(rs->GetTablesInfo().GetCount(), 0);
  EXPECT_EQ(rs->GetFields().Count(), 0);
}

TEST_F(RecordSetTest, ChangedFieldBitmap) {
  Make(2, 2);
  rs->SetProp(prTrackChangedFields, true);
  rs->Open();
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->InitRecord(rec);
  TFieldDesc* id = rs->FieldByName("id");
  TFieldDesc* name = rs->FieldByName("name");
  EXPECT_FALSE(rs->GetChanged(id, rec));
  // Marking one field must leave the marks of its neighbours alone, so id is checked beside name.
  rs->SetChanged(name, rec, true);
  EXPECT_TRUE(rs->GetChanged(name, rec));
  EXPECT_FALSE(rs->GetChanged(id, rec));
  rs->SetChanged(name, rec, false);
  EXPECT_FALSE(rs->GetChanged(name, rec));
  // Writing a value sets the mark by itself, without SetChanged. InitRecord below takes the marks
  // back.
  rs->PutFieldAsVariant(id, rec, Variant(5));
  EXPECT_TRUE(rs->GetChanged(id, rec));
  rs->InitRecord(rec);
  EXPECT_FALSE(rs->GetChanged(id, rec));
  rs->FreeRecBuf(rec);
  // The record size stays even with change tracking on.
  EXPECT_EQ(rs->GetRecordSize() % 2, 0);
}

TEST_F(RecordSetTest, FetchedBlobsKeepTheirValueWhenAnEditIsCancelled) {
  rs = std::make_unique<TTestRecordSet>(1);
  rs->Init();
  rs->SetConnection(conn.get());
  rs->SetSQL("select m from t");
  rs->Cmd().Columns = {{"m", dtMemo}};
  rs->Cmd().Rows = {{Variant("first memo")}, {Variant("second memo")}};
  rs->CachedBlobs = true;
  rs->Open();
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  TBlob* blob = rs->GetBlob(rs->FieldByName("m"), rec);
  ASSERT_NE(blob, nullptr);
  // Filling the blob during the fetch must not count as an edit. If it did, the state kept for
  // Rollback would be the empty one from before the fetch.
  EXPECT_FALSE(blob->HasRollback());
  // Overwrites the first three characters, giving "XYZst memo" until Rollback restores the fetched
  // text.
  blob->Write(0, 3, "XYZ");
  blob->Rollback();
  Variant v;
  rs->GetFieldAsVariant(rs->FieldByName("m"), rec, v);
  EXPECT_EQ(v.AsString(), "first memo");  // the fetched value, not an empty blob
  rs->FreeRecBuf(rec);
}

TEST_F(RecordSetTest, ForwardOnlyStoreNeedsAHeldRow) {
  Make(5, 2);
  rs->SetProp(prUniDirectional, true);
  rs->Open();
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  rs->GetNextRecord(rec);
  rs->GetNextRecord(rec);  // the third row: the first block is gone
  TFieldDesc* name = rs->FieldByName("name");
  // The flag is false and the answer still true: in forward-only mode the held row decides. The
  // caller's buffer and the record inside the store both pass.
  EXPECT_TRUE(rs->ForwardOnlyCheck(rec, 0, false));
  EXPECT_TRUE(rs->ForwardOnlyCheck(TBlockManager::GetRecordPtr(rs->GetCurrentItem()), 0, false));
  // rec holds the third row, so storing it puts row3 into the current item, which the read below
  // confirms.
  EXPECT_NO_THROW(rs->StoreRecord(rec));
  Variant v;
  rs->GetFieldAsVariant(name, TBlockManager::GetRecordPtr(rs->GetCurrentItem()), v);
  EXPECT_EQ(v.AsString(), "row3");
  // Past the end no row is held.
  for (int i = 0; i < 3; ++i) rs->GetNextRecord(rec);
  ASSERT_TRUE(rs->GetEOF());
  // Here the flag is true and the answer false, again because only a held row counts. StoreRecord
  // fails for the same reason.
  EXPECT_FALSE(rs->ForwardOnlyCheck(rec, 0, true));
  try {
    rs->StoreRecord(rec);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Record is not found");
  }
  rs->FreeRecBuf(rec);

  // Other modes leave the check to its flag.
  rs->Close();
  rs->SetProp(prUniDirectional, false);
  rs->Open();
  // Outside forward-only mode the result is simply the flag, even for a null record.
  EXPECT_TRUE(rs->ForwardOnlyCheck(nullptr, 0, true));
  EXPECT_FALSE(rs->ForwardOnlyCheck(nullptr, 0, false));
  EXPECT_NO_THROW(rs->RecordHook(nullptr, false));
}

class MappedRecordSetTest : public RecordSetTest {
 protected:
  // Tests vary only the field name, the target type and whether conversion errors are ignored; the
  // remaining arguments are fixed.
  TLxMapRule* AddRule(TLxMapRules& rules, const std::string& name, uint16_t type, bool ignoreErrors = false) {
    return rules.AddRule(name, 0, -1, -1, -1, -1, type, -1, -1, ignoreErrors, "");
  }
  // Sets up the columns and rows but leaves the record set closed, so that a test can add its map
  // rules before calling Open.
  void OpenWith(std::vector<TTestColumn> columns, std::vector<std::vector<Variant>> rows) {
    rs = std::make_unique<TTestRecordSet>(1);
    rs->Init();
    rs->SetConnection(conn.get());
    rs->SetSQL("select * from t");
    rs->Cmd().Columns = std::move(columns);
    rs->Cmd().Rows = std::move(rows);
  }
  // The first row's value of a field read with conversion.
  std::string ReadText(const std::string& field, bool* isBlank = nullptr) {
    void* rec = nullptr;
    rs->AllocRecBuf(rec);
    rs->SetToBegin();
    rs->GetNextRecord(rec);
    char buf[64] = {};
    int32_t len = 0;
    bool blank = false;
    try {
      rs->GetField(rs->FieldByName(field), rec, buf, len, true, blank, sizeof buf);
    } catch (...) {
      // Conversion may throw, and the record buffer has to be freed on that way out as well.
      rs->FreeRecBuf(rec);
      throw;
    }
    rs->FreeRecBuf(rec);
    if (isBlank) *isBlank = blank;
    // A negative length would turn into a huge size_t, so it is raised to 0 first.
    return std::string(buf, static_cast<size_t>(std::max(len, 0)));
  }
};

TEST_F(MappedRecordSetTest, IntegerColumnReadAsText) {
  OpenWith({{"n", dtInt32}}, {{Variant(42)}, {Variant(-7)}});
  AddRule(rs->GetMapRules(), "n", dtString);
  rs->Open();
  auto* f = static_cast<TLxFieldDesc*>(rs->FieldByName("n"));
  ASSERT_NE(f->Converter, nullptr);
  // Once a rule applies, the descriptor reports the mapped type and not the int32 of the column.
  EXPECT_EQ(f->GetDataType(), dtString);
  EXPECT_EQ(ReadText("n"), "42");
  // The variant read answers the mapped form too.
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  // The second step moves to the second row, whose value is -7.
  rs->GetNextRecord(rec);
  Variant v;
  rs->GetFieldAsVariant(f, rec, v);
  EXPECT_EQ(v.AsString(), "-7");
  rs->FreeRecBuf(rec);
}

TEST_F(MappedRecordSetTest, ConnectionRulesApplyAndOwnRulesWin) {
  OpenWith({{"n", dtInt32}, {"m", dtInt32}}, {{Variant(1), Variant(2)}});
  AddRule(conn->GetMapRules(), "n", dtString);
  AddRule(conn->GetMapRules(), "m", dtString);
  // Both rule lists name m, and the float rule of the record set beats the string rule of the
  // connection. For n only the connection has a rule, so that one is used.
  AddRule(rs->GetMapRules(), "m", dtFloat);
  rs->Open();
  EXPECT_EQ(rs->FieldByName("n")->GetDataType(), dtString);
  EXPECT_EQ(rs->FieldByName("m")->GetDataType(), dtFloat);
}

TEST_F(MappedRecordSetTest, TextToIntegerFailureRaisesUnlessIgnored) {
  OpenWith({{"s", dtString, 10}}, {{Variant("abc")}});
  AddRule(rs->GetMapRules(), "s", dtInt32);
  rs->Open();
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  int32_t out = 0, len = 0;
  bool blank = false;
  try {
    rs->GetField(rs->FieldByName("s"), rec, &out, len, true, blank);
    FAIL() << "no exception";
  } catch (const EDataMappingError& e) {
    // Searching backward from position 0 can match only at the start, so this tests a prefix. The
    // message must begin with the field and also contain the text that failed to convert.
    EXPECT_EQ(std::string(e.what()).rfind("Field: s\r\n", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos) << e.what();
  }
  rs->FreeRecBuf(rec);
  rs->Close();

  // The raising rule is removed before its tolerant twin is added, and both happen while the
  // record set is closed, so the next Open works with the new rule alone.
  rs->GetMapRules().Clear();
  AddRule(rs->GetMapRules(), "s", dtInt32, true);
  rs->Open();
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  EXPECT_NO_THROW(rs->GetField(rs->FieldByName("s"), rec, &out, len, true, blank));
  rs->FreeRecBuf(rec);
}

TEST_F(MappedRecordSetTest, PutThroughTheRuleStoresTheRecordForm) {
  OpenWith({{"n", dtInt32}}, {{Variant(1)}});
  AddRule(rs->GetMapRules(), "n", dtString);
  rs->Open();
  TFieldDesc* f = rs->FieldByName("n");
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->InitRecord(rec);
  // The text is converted to the integer of the record on the way in, and GetField turns it back
  // into "123" on the way out. Text without an integer form, such as "abc", makes PutField throw.
  rs->PutField(f, rec, "123", 3, true);
  Variant v;
  rs->GetFieldAsVariantRaw(f, rec, v);
  char buf[16] = {};
  int32_t len = 0;
  bool blank = true;
  rs->GetField(f, rec, buf, len, true, blank, sizeof buf);
  EXPECT_FALSE(blank);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "123");
  EXPECT_THROW(rs->PutField(f, rec, "abc", 3, true), EDataMappingError);
  rs->FreeRecBuf(rec);
}

TEST_F(MappedRecordSetTest, DateColumnReadAsText) {
  // TDateTime counts days from 30 December 1899, so 45000 is 15 March 2023.
  OpenWith({{"d", dtDate}}, {{Variant(TDateTime(45000.0))}});
  AddRule(rs->GetMapRules(), "d", dtString);
  rs->Open();
  EXPECT_EQ(ReadText("d"), "2023-03-15");
}

TEST_F(RecordSetTest, CachedRecordSetOfTheConnection) {
  auto r = conn->AcquireRecordSet();
  auto* t = static_cast<TTestRecordSet*>(r.get());
  EXPECT_EQ(t->GetConnection(), conn.get());
  // The acquired record set already has fetch-all on, without the test asking for it.
  EXPECT_TRUE(t->GetFetchAllFlag());
  t->SetSQL("select id from t");
  t->Cmd().Columns = {{"id", dtInt32}};
  t->Cmd().Rows = {{Variant(1)}, {Variant(2)}};
  t->Open();
  EXPECT_EQ(t->GetRecordCount(), 2);
  // The plain pointer is noted before the release so that the cached object can be compared with
  // it afterwards.
  TLxRecordSet* raw = r.get();
  conn->ReleaseRecordSet(r);
  EXPECT_EQ(conn->GetCachedRecordSet(), raw);
  EXPECT_FALSE(raw->GetActive());
  auto again = conn->AcquireRecordSet();
  EXPECT_EQ(again.get(), raw);
  // SQL text, columns and rows are not set again: the cached object was closed on release but kept
  // them.
  again->Open();
  EXPECT_EQ(again->GetRecordCount(), 2);
  conn->ReleaseRecordSet(again);
}

}  // namespace

namespace {

TEST_F(RecordSetTest, KeyAndDataFields) {
  Make(1, 1);
  rs->Open();
  std::vector<TFieldDesc*> keys, data;
  rs->GetKeyFieldDescs(keys);
  EXPECT_TRUE(keys.empty());
  rs->SetProp(prKeyFields, "name; id");
  rs->GetKeyFieldDescs(keys);
  // The fields come in the order of the key names, not in column order.
  EXPECT_EQ(keys, (std::vector<TFieldDesc*>{rs->FieldByName("name"), rs->FieldByName("id")}));
  rs->SetProp(prKeyFields, "id;nope");
  try {
    rs->GetKeyFieldDescs(keys);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Field nope not found");
  }

  // Data fields of the updating table: the fields the driver tied to it.
  rs->SetProp(prKeyFields, "");
  rs->SetProp(prUpdatingTable, "t");
  auto* id = static_cast<TLxFieldDesc*>(rs->FieldByName("id"));
  auto* name = static_cast<TLxFieldDesc*>(rs->FieldByName("name"));
  // Only id is tied to the table; name stays without one, so the two GetDataFields calls below can
  // differ.
  id->TableInfo = rs->GetUpdatingTableInfo();
  rs->SetProp(prUpdatingTable, "t");  // drops the cached lists
  // With 0 only the fields tied to the updating table are returned, with 1 the untied name as
  // well.
  rs->GetDataFields(data, 0);
  EXPECT_EQ(data, std::vector<TFieldDesc*>{id});
  rs->GetDataFields(data, 1);
  EXPECT_EQ(data, (std::vector<TFieldDesc*>{id, name}));

  // The key names the handler gives for the table.
  struct Keys {
    void Get(const std::string& table, std::string& names) { names = table == "t" ? "name" : ""; }
  } keysOf;
  // The handler is consulted here because prKeyFields is empty. It answers "name" for table t,
  // which becomes the key.
  rs->OnGetKeyFields =
      TLxEvent<const std::string&, std::string&>::Of<Keys, &Keys::Get>(&keysOf);
  rs->GetKeyFieldDescs(keys);
  EXPECT_EQ(keys, std::vector<TFieldDesc*>{name});

  // New descriptors drop every cached list.
  rs->Close();
  rs->Open();
  rs->GetDataFields(data, 1);
  EXPECT_EQ(data.size(), 2u);
  // Compared with a fresh lookup, because a list kept from before Close would still point at the
  // old descriptors.
  EXPECT_EQ(data[0], rs->FieldByName("id"));
}

}  // namespace
