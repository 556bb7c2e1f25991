// The record set base: record layout, life cycle, field descriptors and
// clones, on a record store that serves a table in blocks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RecordSetTestData.h"
#include "core/MemData.h"

namespace {

// Checks how a record is laid out in memory, how a record set opens, closes and fails, and how
// clones share one source's rows and field descriptors. The tests run on TTableData, which hands
// its rows out in blocks; Open returns one that is already active, with its first block fetched.
// The layout tests read raw record bytes at the offsets the descriptors report. The clone tests
// attach a second record set with ShareData and then close, destroy or change one side, so the
// scopes in them decide which side goes first.
std::unique_ptr<TTableData> Open(std::vector<TColumn> columns, std::vector<std::vector<Variant>> rows,
                                 uint16_t blockSize = 10) {
  auto data = std::make_unique<TTableData>(std::move(columns), std::move(rows), blockSize);
  data->Open();
  return data;
}

// Walks from before the first row to the end. The walk also pulls in blocks not fetched yet, so
// the count covers the whole table, and the cursor is left at the end.
int32_t CountForward(TMemData& data) {
  int32_t n = 0;
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr)) ++n;
  return n;
}

// ---- record layout ------------------------------------------------------------

TEST(RecordLayout, IntegerStringAndWideString) {
  // A takes bytes 0 to 3. B has its length word at 4, then four characters and a zero at 6 to 10;
  // byte 11 is skipped so that C starts on an even offset. C has its length word at 12 and (3 + 1)
  // * 2 = 8 bytes at 14, which ends the data at 22.
  auto data = Open({{"A", dtInt32}, {"B", dtString, 4}, {"C", dtWideString, 3}}, {});
  TFieldDescs& f = data->GetFields();
  struct Expected {
    int32_t offset, dataOffset, indicator;
  } expected[] = {{0, 0, 22}, {4, 6, 23}, {12, 14, 24}};
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.GetItems(i)->GetOffset(), expected[i].offset);
    EXPECT_EQ(f.GetItems(i)->GetDataOffset(), expected[i].dataOffset);
    // Field numbers start at 1, so the null indicator of B is at 22 + 2 - 1 = 23.
    EXPECT_EQ(data->GetDataSize() + f.GetItems(i)->GetFieldNo() - 1, expected[i].indicator);
  }
  EXPECT_EQ(data->GetDataSize(), 22);
  EXPECT_EQ(data->GetRecordSize(), 26) << "25 rounded up to even";

  // The indicator bytes are where the layout says.
  void* rec;
  data->AllocRecBuf(rec);
  data->InitRecord(rec);
  auto* bytes = static_cast<uint8_t*>(rec);
  // An indicator of 1 means null, which is how InitRecord leaves a field; storing a value sets it
  // to 0.
  EXPECT_EQ(bytes[22], 1);
  EXPECT_EQ(bytes[23], 1);
  EXPECT_EQ(bytes[24], 1);
  data->PutFieldAsVariant(f.GetItems(1), rec, Variant("xy"));
  EXPECT_EQ(bytes[23], 0);
  EXPECT_EQ(bytes[4], 2) << "length word";
  EXPECT_EQ(bytes[6], 'x');
  EXPECT_EQ(bytes[8], 0) << "terminating zero";
  data->FreeRecBuf(rec);
}

TEST(RecordLayout, InitRecordWithoutComplexFieldsOnlySetsTheIndicators) {
  auto data = Open({{"A", dtInt32}, {"B", dtInt16}}, {});
  // The marker value shows which bytes InitRecord touches. The data part is 4 + 2 = 6 bytes long,
  // so the two indicators are bytes 6 and 7.
  std::vector<uint8_t> rec(static_cast<size_t>(data->GetRecordSize()), 0x5A);
  data->InitRecord(rec.data());
  for (int32_t i = 0; i < data->GetDataSize(); ++i) EXPECT_EQ(rec[static_cast<size_t>(i)], 0x5A) << i;
  EXPECT_EQ(rec[6], 1);
  EXPECT_EQ(rec[7], 1);
  // With a complex field the buffer is zeroed first.
  auto complex = Open({{"A", dtInt32}, {"S", dtExtString, 5}}, {});
  std::vector<uint8_t> rec2(static_cast<size_t>(complex->GetRecordSize()), 0x5A);
  complex->InitRecord(rec2.data());
  // The slot of a heap string holds a pointer. Had the marker bytes stayed, they would be taken
  // for the address of a value.
  EXPECT_EQ(ReadSlotPointer(rec2.data() + complex->GetFields().GetItems(1)->GetDataOffset()), nullptr);
}

TEST(RecordLayout, BooleanOnly) {
  // A boolean takes two bytes; with its indicator that makes 3, rounded up to 4.
  auto data = Open({{"B", dtBoolean}}, {});
  EXPECT_EQ(data->GetDataSize(), 2);
  EXPECT_EQ(data->GetRecordSize(), 4);
}

TEST(RecordLayout, CalculatedFieldsFollowTheRecord) {
  auto data = Open({{"A", dtInt16}, {"W", dtWideString, 2, 0, false, fkCalculated}, {"C", dtInt32, 0, 0, false, fkCalculated}},
                   {});
  TFieldDescs& f = data->GetFields();
  EXPECT_EQ(data->GetDataSize(), 2);
  EXPECT_EQ(data->GetRecordSize(), 6);  // 2 + 3 indicators, even
  // The calculated area starts at the record size, 6. W has its length word there and (2 + 1) * 2
  // = 6 bytes at 8, so C starts at 14 and ends at 18. That gives 18 - 6 = 12 bytes of calculated
  // data, followed by two indicators.
  EXPECT_EQ(f.GetItems(1)->GetOffset(), 6);
  EXPECT_EQ(f.GetItems(1)->GetDataOffset(), 8);
  EXPECT_EQ(f.GetItems(1)->GetCalcIndex(), 1);
  EXPECT_EQ(f.GetItems(2)->GetOffset(), 14);
  EXPECT_EQ(f.GetItems(2)->GetCalcIndex(), 2);
  EXPECT_EQ(data->GetCalcDataSize(), 12);
  EXPECT_EQ(data->GetCalcRecordSize(), 14);
  // A calculated field's indicator lies in the calculated area.
  void* rec;
  data->AllocRecBuf(rec);
  data->PutFieldAsVariant(f.GetItems(2), rec, Variant(int32_t{7}));
  Variant v;
  data->GetFieldAsVariant(f.GetItems(2), rec, v);
  EXPECT_EQ(v.AsInteger(), 7);
  // Record size 6, plus calculated data size 12, plus the calculated index 2 less 1, gives byte
  // 19.
  EXPECT_EQ(static_cast<uint8_t*>(rec)[6 + 12 + 1], 0);
  data->FreeRecBuf(rec);
}

TEST(RecordLayout, FieldNumbersOutsideTheListAreRefused) {
  class TBadNumbers : public TTableData {
   public:
    using TTableData::TTableData;

   protected:
    void InternalInitFieldDescs() override {
      TTableData::InternalInitFieldDescs();
      // The field number places the indicator byte, so number 5 in a list of one field would point
      // past the indicators. The base call has to come first, as it creates the descriptor changed
      // here.
      FFields->GetItems(0)->SetFieldNo(5);
    }
  };
  TBadNumbers data({{"A", dtInt32}}, {});
  EXPECT_THROW(data.Open(), Exception);
  EXPECT_FALSE(data.GetActive());
}

// ---- life cycle ----------------------------------------------------------------

TEST(RecordSetLifeCycle, CloseOfANeverOpenedRecordSetClearsTheDescriptors) {
  TTableData data({{"A", dtInt32}}, {});
  // Builds the descriptors without an open, so Close has something to clear although the record
  // set was never active.
  data.InitFields();
  EXPECT_EQ(data.GetFields().Count(), 1);
  data.Close();
  EXPECT_EQ(data.GetFields().Count(), 0);
  EXPECT_TRUE(data.GetBOF());
  EXPECT_TRUE(data.GetEOF());
}

TEST(RecordSetLifeCycle, PreparedDescriptorsSurviveCloseUntilUnprepare) {
  TTableData data({{"A", dtInt32}}, NumberRows(3));
  data.Unprepare();  // without Prepare: nothing
  // With Prepare the descriptors outlive Close and go at Unprepare; in the test above, without it,
  // Close clears them.
  data.Prepare();
  data.Open();
  EXPECT_TRUE(data.GetActive());
  data.Close();
  EXPECT_EQ(data.GetFields().Count(), 1);
  data.Unprepare();
  EXPECT_FALSE(data.GetPrepared());
  EXPECT_EQ(data.GetFields().Count(), 0);
}

TEST(RecordSetLifeCycle, DuplicateNamesAreMadeUnique) {
  // The clash is found regardless of case, so the third name gets a suffix too, but it keeps its
  // own lower-case spelling.
  auto data = Open({{"NAME", dtInt32}, {"NAME", dtInt32}, {"name", dtInt32}}, {});
  EXPECT_EQ(data->GetFields().GetItems(0)->GetName(), "NAME");
  EXPECT_EQ(data->GetFields().GetItems(1)->GetName(), "NAME_1");
  EXPECT_EQ(data->GetFields().GetItems(2)->GetName(), "name_2");
}

TEST(RecordSetLifeCycle, EventsAroundTheDescriptors) {
  TTableData data({{"A", dtInt32}}, {});
  // The handlers capture nothing, so they reach the counters through the data pointer given to the
  // event.
  struct Counts {
    int changed = 0, created = 0;
  } counts;
  data.OnFieldsChanged = TDataNotifyEvent(&counts, [](void* d) { ++static_cast<Counts*>(d)->changed; });
  data.OnFieldDescsCreated = TDataNotifyEvent(&counts, [](void* d) { ++static_cast<Counts*>(d)->created; });
  data.Open();
  EXPECT_EQ(counts.created, 1);
  EXPECT_EQ(counts.changed, 1) << "held back while the old descriptors are cleared";
  data.Close();
  EXPECT_EQ(counts.changed, 2) << "ClearFields";
}

TEST(RecordSetLifeCycle, AFailedOpenLeavesTheRecordSetClosed) {
  TTableData data({{"A", dtInt32}}, NumberRows(5));
  // InternalOpen throws before it sets up fields or fetches rows. The exception must reach the
  // caller, and the same object must open normally once the flag is off.
  data.FailOpen = true;
  try {
    data.Open();
    ADD_FAILURE() << "opened";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "open failed");
  }
  EXPECT_FALSE(data.GetActive());
  EXPECT_EQ(data.GetRecordCount(), 0);
  data.FailOpen = false;
  data.Open();
  EXPECT_EQ(data.GetRecordCount(), 5);
}

TEST(RecordSetLifeCycle, ReopenGivesTheDataANewIdentity) {
  auto data = Open({{"A", dtInt32}}, NumberRows(3));
  const int32_t id = data->GetDataID();
  // Reopen runs InternalOpen a second time and serves the table from its first row again, so the
  // count is 3 and not 6.
  data->Reopen();
  EXPECT_NE(data->GetDataID(), id);
  EXPECT_EQ(data->GetRecordCount(), 3);
  EXPECT_EQ(data->OpenCalls, 2);
}

TEST(RecordSetLifeCycle, BaseRecordOperationsAreAbstract) {
  class TBare : public TData {
   public:
    // Runs while the object is still a TBare. Once the base destructor has started, virtual calls
    // no longer reach the overrides of a derived class.
    ~TBare() override { BeforeDestruction(); }
  } bare;
  EXPECT_THROW(bare.GetNextRecord(nullptr), Exception);
  EXPECT_THROW(bare.DeleteRecord(), Exception);
  EXPECT_EQ(bare.GetRecordNo(), -1);
  EXPECT_FALSE(bare.GetConnectionFlag());
  EXPECT_TRUE(bare.GetCanReopen());
}

TEST(RecordSetLifeCycle, WaitHooksRunOnlyWhenSet) {
  StartWait();
  StopWait();
  // Static, so that the lambdas can use it without a capture. One start and one stop add up to 1 +
  // 10 = 11.
  static int calls = 0;
  StartWaitProc = [] { ++calls; };
  StopWaitProc = [] { calls += 10; };
  StartWait();
  StopWait();
  // The hooks outlive this test, so they are cleared before another one can run them.
  StartWaitProc = nullptr;
  StopWaitProc = nullptr;
  EXPECT_EQ(calls, 11);
}

// ---- clones ------------------------------------------------------------------

TEST(RecordSetClones, AClonesSharesTheRowsAndFetchesThroughItsSource) {
  // Blocks of two rows: the open serves rows 1 and 2 and leaves the third for a later fetch.
  auto source = Open({{"A", dtInt32}, {"S", dtExtString, 20}}, {{Variant(1), Variant("one")}, {Variant(2), Variant("two")},
                                                                  {Variant(3), Variant("three")}},
                     2);
  TTableData clone({}, {});
  clone.ShareData(source.get());
  EXPECT_TRUE(clone.IsClone());
  EXPECT_TRUE(clone.GetActive());
  EXPECT_EQ(source->GetCloneCount(), 1);
  // The clone uses the very same descriptor list, not a copy, which is why it can be built without
  // columns.
  EXPECT_EQ(&clone.GetFields(), &source->GetFields());
  EXPECT_EQ(CountForward(clone), 3) << "the third row came through the source's fetch";
  // The open fetches without going through FetchNext, so it is not counted. The clone's walk
  // causes one fetch for row 3 and one that finds the table exhausted.
  EXPECT_EQ(source->FetchCalls, 2);
  clone.SetRecordNo(3);
  EXPECT_EQ(clone.CurrentValues()[1].AsString(), "three");
  EXPECT_EQ(clone.GetRecordCount(), 3);
}

TEST(RecordSetClones, FreeingAClonesLeavesTheSourceIntact) {
  auto source = Open({{"S", dtExtString, 20}}, {{Variant("a")}, {Variant("b")}});
  {
    // The clone is destroyed at the end of this scope, while the source is still open and must
    // keep its rows and heap strings.
    TTableData clone({}, {});
    clone.ShareData(source.get());
    EXPECT_EQ(CountForward(clone), 2);
  }
  EXPECT_EQ(source->GetCloneCount(), 0);
  EXPECT_EQ(source->GetFields().Count(), 1);
  source->SetRecordNo(2);
  EXPECT_EQ(source->CurrentValues()[0].AsString(), "b");
}

TEST(RecordSetClones, ClosingTheSourceClosesItsClonesOrTellsThem) {
  auto source = Open({{"A", dtInt32}}, NumberRows(4));
  TTableData plain({}, {}), told({}, {});
  plain.ShareData(source.get());
  told.ShareData(source.get());
  int events = 0;
  // With a handler set, the source leaves the clone attached and only calls the handler. The plain
  // clone has none, so it is closed and detached.
  told.OnSourceClose = TDataNotifyEvent(&events, [](void* d) { ++*static_cast<int*>(d); });
  source->Close();
  EXPECT_FALSE(plain.GetActive());
  EXPECT_FALSE(plain.IsClone());
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(told.IsClone()) << "the event handles the close";
  // Nobody else detaches this clone, so it gives up its source itself.
  told.ReleaseSource();
}

TEST(RecordSetClones, DestroyingTheSourceDetachesEveryClone) {
  // Declared outside the block so that they outlive both sources. They cover a clone that is
  // closed by the source, one whose handler does nothing, and one whose source was closed earlier.
  TTableData active({}, {}), handled({}, {}), ofClosed({}, {});
  {
    auto source = Open({{"S", dtExtString, 10}}, {{Variant("a")}, {Variant("b")}, {Variant("c")}}, 2);
    active.ShareData(source.get());
    handled.ShareData(source.get());
    handled.OnSourceClose = TDataNotifyEvent(nullptr, [](void*) {});
    // A clone of a source that is closed by now: the source's Close does not
    // visit it, its destruction must.
    auto second = Open({{"A", dtInt32}}, NumberRows(2));
    ofClosed.ShareData(second.get());
    ofClosed.OnSourceClose = TDataNotifyEvent(nullptr, [](void*) {});
    second->Close();
    EXPECT_FALSE(second->GetActive());
    EXPECT_EQ(second->GetCloneCount(), 1);
    // Puts the clone on a row of the source, so that it has a current row to lose when the source
    // goes.
    handled.GetNextRecord(nullptr);
  }
  for (TTableData* clone : {&active, &handled, &ofClosed}) {
    EXPECT_FALSE(clone->IsClone());
    EXPECT_FALSE(clone->GetActive());
    // The descriptors belonged to the source, so a detached clone must not go on pointing at them.
    EXPECT_EQ(clone->GetFields().Count(), 0);
    // The former clones work on data of their own.
    clone->SetToBegin();
    clone->GetNextRecord(nullptr);
    EXPECT_TRUE(clone->GetEOF());
    clone->Close();
  }
}

TEST(RecordSetClones, AFormerCloneNeverReleasesTheSourcesRows) {
  auto source = Open({{"S", dtExtString, 10}, {"M", dtMemo}}, {{Variant("a"), Variant("memo a")}, {Variant("b"), Variant("memo b")}});
  {
    TTableData clone({}, {});
    clone.ShareData(source.get());
    CountForward(clone);
    // The heap string and the memo belong to rows of the source; closing the clone must not free
    // them, which the reads below confirm.
    clone.Close();  // releases the source, then frees its own (empty) data
  }
  source->SetRecordNo(2);
  std::vector<Variant> row = source->CurrentValues();
  EXPECT_EQ(row[0].AsString(), "b");
  EXPECT_EQ(row[1].AsString(), "memo b");
}

TEST(RecordSetClones, RecordNumbersOfACloneFollowTheSourcesRenumbering) {
  // All 20 rows come in one block, so they are numbered before the clone attaches.
  auto source = Open({{"A", dtInt32}}, NumberRows(20), 20);
  TTableData clone({}, {});
  clone.ShareData(source.get());
  // An insert into the first half moves the source's offset.
  source->SetRecordNo(3);
  void* rec;
  source->AllocRecBuf(rec);
  source->InitRecord(rec);
  source->PutFieldAsVariant(source->GetFields().GetItems(0), rec, Variant(100));
  // The new row goes in front of the current one and becomes record 3.
  source->InsertRecord(rec);
  source->FreeRecBuf(rec);
  // Without a moved offset the checks below would prove nothing about the clone's numbering, so
  // the test stops here if it is still 0.
  ASSERT_NE(source->GetRecNoOffset(), 0);
  clone.SetRecordNo(3);
  EXPECT_EQ(clone.CurrentValues()[0].AsInteger(), 100);
  EXPECT_EQ(clone.GetRecordNo(), 3);
  EXPECT_EQ(clone.GetRecordCount(), 21);
}

}  // namespace
