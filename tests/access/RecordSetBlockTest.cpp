// The record set's block handling over the recording driver: the forward-only
// store that keeps one block, the store that starts over when its last block
// comes back empty, backward fetching block by block, and the checks of
// received fields and the key field.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestDriver.h"

using namespace lx_test;

namespace {

// Answers every block, the empty one after the last row too, without ever
// telling that the cursor is done.
class TOpenEndedRecordSet : public TTestRecordSet {
 public:
  using TTestRecordSet::TTestRecordSet;
  // The base answer may mark the cursor csFetched. Turning that back to csFetching leaves the size
  // of the received block as the only sign of the end, so six rows by three take a third, empty
  // block.
  void FetchBlock(PBlockHeader block, bool fetchBack, int32_t& count) override {
    TTestRecordSet::FetchBlock(block, fetchBack, count);
    if (Cmd().GetCursorState() == csFetched) Cmd().SetCursorState(csFetching);
  }
};

// Serves the rows from StartAt on going forward and the rows before the
// earliest one served going back, and says so through ReuseLastBlock.
class TBackwardRecordSet : public TTestRecordSet {
 public:
  using TTestRecordSet::TTestRecordSet;
  // Returning true is what lets the record set fetch backward; with the plain TTestRecordSet,
  // FetchNext(true) returns false.
  bool ReuseLastBlock() override { return true; }
  void FetchBlock(PBlockHeader block, bool fetchBack, int32_t& count) override {
    TTestRowsCommand& cmd = Cmd();
    // The served range is placed on the first call and not on construction, because a test sets
    // StartAt only after Make has built the object.
    if (!Started) {
      Low = High = StartAt;
      Started = true;
    }
    const size_t size = cmd.Rows.size();
    size_t from, to;
    if (fetchBack) {
      to = Low;
      // Both operands are unsigned, so the comparison has to come before the subtraction. Starting
      // at 6 with blocks of three, the first forward call serves indexes 6 to 8, the next two
      // backward calls serve 3 to 5 and 0 to 2, and a further one gets from equal to to and
      // answers with no rows.
      from = Low > block->ItemCount ? Low - block->ItemCount : 0;
      Low = from;
    } else {
      from = High;
      to = std::min(size, High + block->ItemCount);
      High = to;
    }
    count = 0;
    // Rows go in ascending order for both directions, and count restarts at 0, so a backward block
    // is filled from its first item and stays in result order.
    for (size_t r = from; r < to; ++r, ++count) {
      uint8_t* rec = TBlockManager::GetRecordPtr(GetBlockMan().GetItem(block, count));
      // The complex fields must be created before the loop below puts values into them.
      CreateComplexFields(rec, true);
      for (int32_t i = 0; i < GetFields().Count(); ++i) {
        TFieldDesc* f = GetFields().GetItems(i);
        if (f->GetIsComplex()) {
          PutFieldAsVariant(f, rec, cmd.Rows[r][static_cast<size_t>(i)]);
          continue;
        }
        // Plain values are written straight to the field's place in the record. The length slot is
        // passed only for fields that have one, and the null state is set separately afterwards.
        PutDataAsVariant(rec + f->GetDataOffset(), f->GetHasLength() ? rec + f->GetOffset() : nullptr,
                         f->GetDataType(), f->GetLength(), f->GetScale(), false, cmd.Rows[r][static_cast<size_t>(i)],
                         false);
        SetNull(f, rec, false);
      }
    }
  }
  // Zero-based index into Rows, to be set before Open because the first FetchBlock copies it.
  size_t StartAt = 0;
  // The rows served so far are those from Low up to, but not including, High. Backward fetches
  // lower Low and forward ones raise High, so neither direction serves a row twice.
  size_t Low = 0, High = 0;
  bool Started = false;
};

class TLenientNamesRecordSet : public TTestRecordSet {
 public:
  using TTestRecordSet::TTestRecordSet;
  // With this false, received field names that differ only in case are accepted.
  bool ExactFieldNames() override { return false; }
};

class TForcedFieldsRecordSet : public TTestRecordSet {
 public:
  using TTestRecordSet::TTestRecordSet;
  bool ForceFieldsOnOpen() override { return Force; }
  // Counts the descriptions and leaves the work to the base, so a test can tell kept descriptors
  // from rebuilt ones.
  void InternalInitFieldDescs() override {
    ++Describes;
    TTestRecordSet::InternalInitFieldDescs();
  }
  bool Force = false;
  int Describes = 0;
};

class RecordSetBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog = &log;
    conn = NewConnection<TTestConnection>();
  }
  // The record set goes before the connection it was given as a raw pointer, and gLog is cleared
  // last so that the driver can still log while both are being destroyed.
  void TearDown() override {
    rs.reset();
    conn.reset();
    gLog = nullptr;
  }
  // `rows` rows (id int, name text, note memo), fetchRows per block.
  template <class T = TTestRecordSet>
  T& Make(int rows, int fetchRows) {
    // The reference is taken before the move hands ownership to rs. A second Make in the same test
    // destroys the earlier record set, and references or record buffers from it must not be used
    // after that.
    auto made = std::make_unique<T>(1);
    T& result = *made;
    rs = std::move(made);
    rs->Init();
    rs->SetConnection(conn.get());
    rs->SetSQL("select id, name, note from t");
    TTestRowsCommand& cmd = rs->Cmd();
    cmd.Columns = {{"id", dtInt32}, {"name", dtString, 20}, {"note", dtMemo}};
    for (int i = 1; i <= rows; ++i)
      cmd.Rows.push_back({Variant(i), Variant("row" + std::to_string(i)), Variant("note of row " + std::to_string(i))});
    rs->SetProp(prFetchRows, fetchRows);
    return result;
  }
  // The id of the current record, after checking that its other values
  // belong to it.
  int CurrentId(void* rec) {
    // Name and note are derived from the id, so a record mixed from two rows shows up here. The
    // expectations are not fatal, and the id is returned even when one of them fails.
    Variant id, name, note;
    rs->GetFieldAsVariant(rs->FieldByName("id"), rec, id);
    rs->GetFieldAsVariant(rs->FieldByName("name"), rec, name);
    const std::string n = std::to_string(id.AsInteger());
    EXPECT_EQ(name.AsString(), "row" + n);
    if (rs->FieldByName("note")->GetIsBlob()) {
      rs->GetFieldAsVariant(rs->FieldByName("note"), rec, note);
      EXPECT_EQ(note.AsString(), "note of row " + n);
    }
    return id.AsInteger();
  }
  std::vector<std::string> log;
  std::unique_ptr<TTestConnection> conn;
  std::unique_ptr<TTestRecordSet> rs;
};

// Both ends are included and the direction follows from their order: Range(9, 1) counts down from
// 9 to 1, and Range(3, 3) holds one number.
std::vector<int> Range(int from, int to) {
  std::vector<int> r;
  for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i) r.push_back(i);
  return r;
}

TEST_F(RecordSetBlockTest, ForwardOnlyReadsEveryBlockIntoTheSameBlock) {
  Make(8, 3);
  rs->SetProp(prUniDirectional, true);
  rs->Open();
  const PBlockHeader block = rs->GetBlockMan().GetFirstBlock();
  ASSERT_NE(block, nullptr);
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  std::vector<int> ids;
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    ids.push_back(CurrentId(rec));
    // The address stays the same across block changes, which shows that the block is refilled in
    // place and no second one is linked behind it.
    EXPECT_EQ(rs->GetBlockMan().GetFirstBlock(), block);
    const PBlockHeader next = block->Next;  // a packed field: read by value
    EXPECT_EQ(next, nullptr);
  }
  rs->FreeRecBuf(rec);
  EXPECT_EQ(ids, Range(1, 8));
  // Eight rows by three arrive as 3, 3 and 2; the short third block ends the fetching without a
  // further call.
  EXPECT_EQ(rs->Blocks, 3);
}

TEST_F(RecordSetBlockTest, AnEmptyLastBlockStartsAnEmptiedStoreOver) {
  for (bool forwardOnly : {true, false}) {
    SCOPED_TRACE(forwardOnly ? "forward only" : "scrollable");
    Make<TOpenEndedRecordSet>(6, 3);
    rs->SetProp(prUniDirectional, forwardOnly);
    rs->Open();
    void* rec = nullptr;
    rs->AllocRecBuf(rec);
    rs->SetToBegin();
    std::vector<int> ids;
    for (;;) {
      rs->GetNextRecord(rec);
      if (rs->GetEOF()) break;
      ids.push_back(CurrentId(rec));
    }
    rs->FreeRecBuf(rec);
    EXPECT_EQ(ids, Range(1, 6));
    EXPECT_EQ(rs->Blocks, 3);  // two full ones and the empty answer
    EXPECT_TRUE(rs->GetEndOfDataReached());
    if (forwardOnly) {
      // The block of the last rows went with the empty answer: nothing is left.
      EXPECT_EQ(rs->GetBlockMan().GetFirstBlock(), nullptr);
      EXPECT_EQ(rs->GetFirstItem(), nullptr);
      EXPECT_EQ(rs->GetRecordCount(), 0);
      // An emptied store is at its beginning and at its end at once.
      EXPECT_TRUE(rs->GetBOF());
      EXPECT_TRUE(rs->GetEOF());
    } else {
      // The rows fetched before stay.
      EXPECT_EQ(rs->GetRecordCount(), 6);
      // Row 4 opens the second block, so this also checks that record numbers still lead into
      // later blocks after the empty answer.
      rs->SetRecordNo(4);
      EXPECT_EQ(rs->GetRecordNo(), 4);
    }
    rs->Close();
  }
}

TEST_F(RecordSetBlockTest, MovingBackFetchesTheRowsBeforeBlockByBlock) {
  auto& backward = Make<TBackwardRecordSet>(10, 3);
  backward.StartAt = 6;  // the result opens at id 7
  rs->Open();
  // Open fetches forward once: indexes 6 to 8, which are ids 7 to 9.
  EXPECT_EQ(rs->GetRecordCount(), 3);
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToEnd();
  std::vector<int> ids;
  for (;;) {
    rs->GetPriorRecord(rec);
    if (rs->GetBOF()) break;
    ids.push_back(CurrentId(rec));
  }
  EXPECT_EQ(ids, Range(9, 1));
  // Id 10 is still missing, because the walk back never asked for a block beyond the first one.
  // The forward walk below fetches it, High still being 9.
  EXPECT_EQ(rs->GetRecordCount(), 9);
  // The list runs in order with record numbers from 1.
  rs->SetRecordNo(1);
  rs->GetRecord(rec);
  EXPECT_EQ(CurrentId(rec), 1);
  EXPECT_EQ(rs->GetRecordNo(), 1);
  rs->SetToBegin();
  ids.clear();
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    ids.push_back(CurrentId(rec));
  }
  EXPECT_EQ(ids, Range(1, 10));
  // The buffer is returned to the record set that allocated it before Make replaces that record
  // set.
  rs->FreeRecBuf(rec);

  // Without ReuseLastBlock nothing is fetched backward.
  Make(4, 2);
  rs->Open();
  EXPECT_FALSE(rs->FetchNext(true));
  EXPECT_EQ(rs->Blocks, 1);
}

TEST_F(RecordSetBlockTest, KeyFieldIsTheFieldOfTheFirstKeyName) {
  Make(2, 2);
  rs->Open();
  EXPECT_EQ(rs->GetKeyField(), nullptr);
  const struct {
    const char* keyFields;
    // Only the first name counts: "nope;id" finds nothing although id exists. Surrounding blanks,
    // letter case and double quotes make no difference.
    const char* field;  // nullptr: none
  } cases[] = {{"name; id", "name"}, {" ID ", "id"}, {"\"name\"", "name"}, {"", nullptr}, {"nope;id", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyFields);
    rs->SetProp(prKeyFields, c.keyFields);
    rs->FindKeyField();
    EXPECT_EQ(rs->GetKeyField(), c.field ? rs->FieldByName(c.field) : nullptr);
  }
  // The last case left no key field, so one is set again; otherwise the nullptr check after
  // ClearFields would prove nothing.
  rs->SetProp(prKeyFields, "id");
  rs->FindKeyField();
  rs->Close();
  rs->ClearFields();
  EXPECT_EQ(rs->GetKeyField(), nullptr);  // it pointed at a descriptor that went
}

TEST_F(RecordSetBlockTest, ReceivedFieldsAreComparedByNameOrPosition) {
  for (bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "exact names" : "names ignoring case");
    if (exact)
      Make(1, 1);
    else
      Make<TLenientNamesRecordSet>(1, 1);
    rs->Open();
    auto received = [this](std::vector<std::string> names) {
      auto list = std::make_unique<TFieldDescs>();
      for (const std::string& n : names) {
        TFieldDesc* f = rs->CreateFieldDesc();
        f->SetName(n);
        f->SetActualName(n);
        list->Add(f);
      }
      return list;
    };
    // Turns the outcome of a check into text, with an empty string for a check that did not throw.
    auto failure = [](auto check) -> std::string {
      try {
        check();
      } catch (const Exception& e) {
        return e.what();
      }
      return "";
    };
    const TFieldDescs& own = rs->GetFields();
    auto same = received({"id", "name", "note"});
    auto reordered = received({"note", "id", "name"});
    auto other = received({"ID", "Name", "NOTE"});
    auto fewer = received({"id", "name"});
    // CheckReceivedFields finds the fields by name and accepts any order. CheckReceivedFieldsEx
    // compares position by position, so the reordered list fails at its first place, where note
    // stands instead of id, and the message names the expected field.
    EXPECT_EQ(failure([&] { rs->CheckReceivedFields(*same, own); }), "");
    EXPECT_EQ(failure([&] { rs->CheckReceivedFields(*reordered, own); }), "");
    EXPECT_EQ(failure([&] { rs->CheckReceivedFieldsEx(*same, own); }), "");
    EXPECT_EQ(failure([&] { rs->CheckReceivedFieldsEx(*reordered, own); }), "Field id not found");
    EXPECT_EQ(failure([&] { rs->CheckReceivedFields(*fewer, own); }), "Field note not found");
    EXPECT_EQ(failure([&] { rs->CheckReceivedFieldsEx(*fewer, own); }), "Field note not found");
    // With exact names "ID" does not match "id", and the first field already fails; the lenient
    // record set accepts the whole list.
    const std::string caseDiffers = exact ? "Field id not found" : "";
    EXPECT_EQ(failure([&] { rs->CheckReceivedFields(*other, own); }), caseDiffers);
    EXPECT_EQ(failure([&] { rs->CheckReceivedFieldsEx(*other, own); }), caseDiffers);
    rs->Close();
  }
}

TEST_F(RecordSetBlockTest, ForceFieldsOnOpenDescribesTheFieldsOnEveryOpen) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    auto& counting = Make<TForcedFieldsRecordSet>(3, 2);
    // Force has to be set before Open, which may already consult it.
    counting.Force = force;
    rs->Open();
    EXPECT_EQ(counting.Describes, 1);
    // A reopen keeps the descriptors unless the record set insists.
    rs->Reopen();
    // The first Open describes the fields in either case. Reopen adds a second description only
    // when forced.
    EXPECT_EQ(counting.Describes, force ? 2 : 1);
    EXPECT_EQ(rs->GetRecordCount(), 2);
  }
}

}  // namespace
