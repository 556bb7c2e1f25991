// The abstract command: markers, statement types, properties and batches.
#include <gtest/gtest.h>

#include <thread>

#include "TestDriver.h"
#include "access/LxAccess.h"

namespace {
using namespace lx_test;

// A dialect with RETURNING.
class TReturningInfo : public TSQLInfo {
 public:
  using TSQLInfo::TSQLInfo;
  bool IsReturningSupported() const override { return true; }
};

// Replaces the SQL info at creation, so commands made by this connection recognize a RETURNING
// clause.
class TReturningConnection : public TTestConnection {
 public:
  std::unique_ptr<TSQLInfo> CreateSQLInfo() override {
    return std::make_unique<TReturningInfo>(SQLParserClassOf<TSQLParser>);
  }
};

// Gives each test a fresh connection and command. What the test driver does is written to log
// through gLog, so tests can compare the exact order of actions.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog = &log;
    conn = NewConnection<TTestConnection>();
    cmd = conn->CreateCommand();
  }
  // The command goes before the connection that created it. gLog is cleared last, so anything
  // logged while they are destroyed still has a live target.
  void TearDown() override {
    cmd.reset();
    conn.reset();
    gLog = nullptr;
  }
  // The cast is valid only as long as the connection creates TTestCommand objects.
  TTestCommand& Cmd() { return static_cast<TTestCommand&>(*cmd); }
  std::vector<std::string> ParamNames() {
    std::vector<std::string> names;
    for (int32_t i = 0; i < cmd->GetParams().Count(); ++i) names.push_back(cmd->GetParams().GetItem(i)->GetName());
    return names;
  }
  std::vector<std::string> log;
  std::unique_ptr<TTestConnection> conn;
  std::unique_ptr<TLxCommand> cmd;
};

// Names lists the expected parameters in marker order, and Type is the statement type expected
// right after SetSQL.
struct MarkerCase {
  const char* SQL;
  const char* Final;
  std::vector<std::string> Names;
  uint8_t Type;
};

// Colons in quoted text, comments, "::" casts and before an operator are no markers. A marker
// without a name is called after its position, so the second "?" becomes "p1". "select 1" has no
// marker character and stays stUnknown, while "select a::int from t" is typed although it yields
// no parameters.
TEST_F(CommandTest, Markers) {
  const MarkerCase cases[] = {
      {"select 1", "select 1", {}, stUnknown},
      {"insert into t values (?, ?)", "insert into t values (?, ?)", {"p0", "p1"}, stInsert},
      {"select * from t where a = :a and b = :@b", "select * from t where a = ? and b = ?", {"a", "@b"}, stSelect},
      {"update t set x = :\"My Name\"", "update t set x = ?", {"My Name"}, stUpdate},
      {"select a::int from t", "select a::int from t", {}, stSelect},
      {"select ':x' from t where c = :c -- :d\n", "select ':x' from t where c = ? -- :d\n", {"c"}, stSelect},
      {"delete from t where id = :1abc", "delete from t where id = ?", {"1abc"}, stDelete},
      {"call f(:)", "call f(?)", {"p0"}, stOther},
      {"x = ?", "x = ?", {"p0"}, stOther},
      {"select :from, :Select from t", "select ?, ? from t", {"from", "Select"}, stSelect},
      {"select a:+b", "select a:+b", {}, stSelect},
  };
  for (const auto& c : cases) {
    cmd->SetSQL(c.SQL);
    EXPECT_EQ(cmd->GetFinalSQL(), c.Final) << c.SQL;
    EXPECT_EQ(ParamNames(), c.Names) << c.SQL;
    EXPECT_EQ(cmd->GetSQLType(), c.Type) << c.SQL;
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(cmd->GetParamsInfo().Count(), static_cast<int32_t>(c.Names.size())) << c.SQL;
    for (int32_t i = 0; i < cmd->GetParamsInfo().Count(); ++i) {
      const TMvParamInfo* info = cmd->GetParamsInfo().GetItem(i);
      EXPECT_EQ(info->ParamRef, cmd->GetParams().GetItem(i));
      // StartPosition counts from 1 in the final text and EndPosition lies just past the marker:
      // in "call f(?)" the "?" has index 7, so they are 8 and 9.
      EXPECT_EQ(cmd->GetFinalSQL()[static_cast<size_t>(info->StartPosition - 1)], '?');
      EXPECT_EQ(info->EndPosition, info->StartPosition + 1);
    }
  }
}

TEST_F(CommandTest, MarkersWithoutRebuildBindExistingParams) {
  cmd->SetSQL("select :a, :b");
  // Kept as a pointer to show that the same object survives the new text, not a new one like it.
  TParamDesc* a = cmd->GetParams().GetItem(0);
  cmd->SetProp(prRebuildParams, false);
  cmd->SetSQL("select :x, :y, :z");
  EXPECT_EQ(cmd->GetParams().Count(), 2);
  EXPECT_EQ(cmd->GetParamsInfo().Count(), 3);
  // With rebuilding off, the first marker takes the first existing parameter although "x" and "a"
  // differ. The third marker finds none left and gets null.
  EXPECT_EQ(cmd->GetParamsInfo().GetItem(0)->ParamRef, a);
  EXPECT_EQ(cmd->GetParamsInfo().GetItem(2)->ParamRef, nullptr);
  // Turning it on again parses the text again.
  cmd->SetProp(prRebuildParams, true);
  EXPECT_EQ(ParamNames(), (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(CommandTest, ParseWithPrefixAndNoParsing) {
  std::string out;
  // A prefix replaces the "?" by prefix and name. The unnamed marker stands second, at position 1,
  // and so becomes "$p1".
  cmd->ParseSQL("select :a, ?", nullptr, out, "$");
  EXPECT_EQ(out, "select $a, $p1");
  cmd->SetProp(prNoParamParsing, true);
  cmd->SetSQL("select :a");
  EXPECT_EQ(cmd->GetFinalSQL(), "select :a");
  EXPECT_EQ(cmd->GetParams().Count(), 0);
}

// An INTO counts wherever it stands in the main statement, but not inside a subquery. A WITH
// statement takes the type of the query after its list.
TEST_F(CommandTest, StatementTypes) {
  struct {
    const char* SQL;
    uint8_t Type;
  } cases[] = {
      {"select 1", stSelectNoFrom},
      {"select a from t", stSelect},
      {"select a into x from t", stSelectInto},
      {"select a from t into x", stSelectInto},
      {"select (select b into y from u) from t", stSelect},
      {"with c as (select 1) select * from c", stSelect},
      {"insert into t values (1)", stInsert},
      {"update t set a = 1", stUpdate},
      {"delete from t", stDelete},
      {"vacuum", stOther},
  };
  for (const auto& c : cases) {
    cmd->ParseSQLTypeOf(c.SQL);
    EXPECT_EQ(cmd->GetSQLType(), c.Type) << c.SQL;
  }
  auto rconn = NewConnection<TReturningConnection>();
  auto rcmd = rconn->CreateCommand();
  rcmd->ParseSQLTypeOf("insert into t values (1) returning id");
  EXPECT_EQ(rcmd->GetSQLType(), stInsertReturning);
  rcmd->SetSQL("update t set a = :a returning b");
  EXPECT_EQ(rcmd->GetSQLType(), stUpdateReturning);
  cmd->SetSQL("insert into t values (1) returning id");  // no RETURNING in the base dialect
  // Needed because the text has no markers, so SetSQL alone does not type it.
  cmd->ParseSQLType();
  EXPECT_EQ(cmd->GetSQLType(), stInsert);
}

TEST_F(CommandTest, Properties) {
  Variant v;
  EXPECT_TRUE(cmd->GetProp(prRebuildParams, v));
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_TRUE(cmd->GetProp(prCode29, v));
  EXPECT_TRUE(v.AsBoolean());
  for (int32_t code : {prIsReturning, prCode40, prCode92}) {
    EXPECT_TRUE(cmd->GetProp(code, v));
    EXPECT_FALSE(v.AsBoolean());
  }
  EXPECT_TRUE(cmd->GetProp(prCode89, v));
  EXPECT_EQ(v.AsInteger(), 0);
  // Checks only that these codes are accepted; the values are not read back.
  for (int32_t code : {prCode29, prCode31, prBatchRowsAffected, prCode89, prCode92})
    EXPECT_TRUE(cmd->SetProp(code, 1)) << code;
  cmd->SetProp(prBatchIters, 5);
  cmd->SetProp(prBatchOffset, 2);
  EXPECT_EQ(cmd->GetBatchIters(), 5);
  cmd->SetSQL("select 1");  // resets the row window
  EXPECT_EQ(cmd->GetBatchIters(), 1);
  EXPECT_EQ(cmd->GetBatchOffset(), 0);
  cmd->SetProp(prQuoteNames, true);
  EXPECT_TRUE(cmd->GetQuoteNames());
  // A property can be open in one direction only, and an unsupported access raises instead of
  // answering False.
  EXPECT_THROW(cmd->GetProp(prAutoCommit, v), EAssertionFailed);  // set only
  EXPECT_THROW(cmd->SetProp(prFetchAll, true), EAssertionFailed);
  // The base command has no cursor to set, so even null is refused.
  EXPECT_THROW(cmd->SetCursor(nullptr), Exception);
  EXPECT_EQ(cmd->GetCursor(), nullptr);
  // 33 and 34 lie on either side of the limit of accepted type codes.
  EXPECT_TRUE(cmd->IsSupportedParamType(33));
  EXPECT_FALSE(cmd->IsSupportedParamType(34));
}

TEST_F(CommandTest, SQLInfoWithoutConnection) {
  TTestCommand alone(0);
  EXPECT_EQ(alone.GetConnection(), nullptr);
  // Comparing addresses shows that a command without a connection keeps one SQL info between
  // calls, while a connected one shares its connection's object.
  EXPECT_EQ(&alone.GetSQLInfo(), &alone.GetSQLInfo());
  EXPECT_EQ(&cmd->GetSQLInfo(), &conn->GetSQLInfo());
}

// ---- batches

void FillArrayParam(TLxCommand& cmd, int32_t rows) {
  // Batch tests need this before ExecuteBatch, which checks the requested rows against the array
  // size.
  for (int32_t i = 0; i < cmd.GetParams().Count(); ++i) cmd.GetParams().GetItem(i)->SetArraySize(rows);
}

TEST_F(CommandTest, BatchRefusals) {
  cmd->SetSQL("select * from t where a = :a");
  // Caught by hand rather than with EXPECT_THROW, so that the message text can be compared.
  try {
    cmd->ExecuteBatch(1, 0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The SQL statement is not allowable for a bulk operation");
  }
  cmd->SetSQL("insert into t values (:a)");
  FillArrayParam(*cmd, 3);
  try {
    // Two rows from offset 2 need an array of 4, and only 3 are there.
    cmd->ExecuteBatch(2, 2);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid batch parameters count");
  }
  // A text without markers is typed on demand.
  cmd->SetSQL("delete from t");
  EXPECT_EQ(cmd->GetSQLType(), stUnknown);
  EXPECT_TRUE(cmd->IsValidBatchSQL());
  EXPECT_EQ(cmd->GetSQLType(), stDelete);
}

TEST_F(CommandTest, BatchInOnePass) {
  cmd->SetSQL("insert into t values (:a)");
  FillArrayParam(*cmd, 4);
  int done = 0;
  struct TDone {
    int* N;
    // The weights tell the outcomes apart: one success gives 1, two give 2, and a failure adds
    // 100. A final 1 thus proves a single successful call.
    void On(bool ok) { *N += ok ? 1 : 100; }
  } d{&done};
  cmd->OnBatchDone = TLxBatchDoneEvent::Of<TDone, &TDone::On>(&d);
  cmd->ExecuteBatch(4, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"batch insert into t values (?) iters=4 offset=0"}));
  EXPECT_EQ(done, 1);
  ASSERT_NE(cmd->GetBatchCommand(), nullptr);
  EXPECT_EQ(cmd->GetBatchCommand()->GetParentCommand(), cmd.get());
  // The batch command receives text whose markers are already "?", as the log shows, so it must
  // not parse them again.
  EXPECT_TRUE(cmd->GetBatchCommand()->GetNoParamParsing());
}

TEST_F(CommandTest, SplitBatchRunsInItsOwnTransaction) {
  cmd->SetSQL("insert into t values (:a)");
  FillArrayParam(*cmd, 4);
  // Four rows at two per pass take more than one pass. The batch then needs a transaction, so that
  // a failure in a later pass also undoes the earlier ones.
  Cmd().PassRows = 2;
  cmd->ExecuteBatch(4, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "batch insert into t values (?) iters=4 offset=0", "commit"}));
  EXPECT_FALSE(conn->GetInternalTransaction()->GetActive());

  // Cleared so that the second comparison sees only the failing run.
  log.clear();
  Cmd().FailBatch = true;
  EXPECT_THROW(cmd->ExecuteBatch(4, 0), Exception);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "batch insert into t values (?) iters=4 offset=0", "rollback"}));
}

// With a transaction already open, a failed batch may undo only its own rows. It rolls back to a
// savepoint and leaves the caller's transaction active.
TEST_F(CommandTest, SplitBatchInsideATransactionUsesASavepoint) {
  cmd->SetSQL("insert into t values (:a)");
  FillArrayParam(*cmd, 4);
  Cmd().PassRows = 2;
  Cmd().FailBatch = true;
  conn->GetInternalTransaction()->StartTransaction();
  // Drops the entry of the StartTransaction above, so that the savepoint is the first one.
  log.clear();
  EXPECT_THROW(cmd->ExecuteBatch(4, 0), Exception);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("savepoint SAVEPOINT_BU_", 0), 0u) << log[0];
  // The fixed prefix is followed by 8 more characters, whose value the test leaves open.
  EXPECT_EQ(log[0].size(), std::string("savepoint SAVEPOINT_BU_").size() + 8);
  // "savepoint " is 10 characters long, so substr(10) leaves the bare name, and the rollback must
  // use that same name.
  EXPECT_EQ(log[2], "rollback to " + log[0].substr(10));
  EXPECT_TRUE(conn->GetInternalTransaction()->GetActive());  // left open
  // The transaction lock was released.
  auto* t = conn->GetInternalTransaction();
  // A second thread is used because a lock still held by this one might be entered again
  // unnoticed. If it were held, join would never return.
  std::thread other([t] {
    t->Lock();
    t->Unlock();
  });
  other.join();
}

TEST_F(CommandTest, UnprepareAlsoUnpreparesTheBatchCommand) {
  cmd->SetSQL("insert into t values (:a)");
  FillArrayParam(*cmd, 1);
  // Creates the batch command, which the next line needs.
  cmd->ExecuteBatch(1, 0);
  cmd->GetBatchCommand()->Prepare();
  cmd->Prepare();
  EXPECT_TRUE(cmd->GetPrepared());
  cmd->Unprepare();
  EXPECT_FALSE(cmd->GetPrepared());
  EXPECT_FALSE(cmd->GetBatchCommand()->GetPrepared());
}

TEST_F(CommandTest, AddParamUsesTheParamClass) {
  TParamDesc* p = cmd->AddParam();
  EXPECT_EQ(cmd->GetParams().Count(), 1);
  EXPECT_EQ(cmd->GetParams().GetItem(0), p);
  TTestCommand base(0);
  // The qualified name bypasses the override and reaches the base version, which has no parser
  // class to offer and raises.
  EXPECT_THROW(base.TLxCommand::GetParserClass(), EAssertionFailed);
}

TEST_F(CommandTest, TheCommandOwnsTheParamsItAdds) {
  // Static because a local class cannot use the automatic variables of its enclosing function.
  static int freed = 0;
  struct TCountedParam : TParamDesc {
    ~TCountedParam() override { ++freed; }
  };
  struct TCountingCommand : TTestCommand {
    using TTestCommand::TTestCommand;
    std::unique_ptr<TParamDesc> NewParamDesc() const override { return std::make_unique<TCountedParam>(); }
  };
  // The static keeps its value when the test is repeated in one process, so it starts from 0 here.
  freed = 0;
  {
    // The inner block ends the command's life before the last check: Delete frees "a", the
    // destructor frees "b", and the count reaches 2.
    TCountingCommand owner(7);
    owner.AddParam()->SetName("a");
    owner.AddParam()->SetName("b");
    EXPECT_EQ(owner.GetParams().Count(), 2);
    EXPECT_EQ(freed, 0);
    // Clearing the list frees them, and so does the command's end.
    owner.GetParams().Delete(0);
    EXPECT_EQ(freed, 1);
  }
  EXPECT_EQ(freed, 2);
}

}  // namespace
