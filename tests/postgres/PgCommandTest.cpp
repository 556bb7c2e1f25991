// The PostgreSQL command and record set against the real servers: markers
// to placeholders, bound and simple execution, typed rows, rows affected,
// procedure calls, batches, cancelling, REFCURSOR values and the extended
// field information; the scripted peer where the server cannot serve.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PgPeer.h"
#include "core/LxTimeStamp.h"
#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s, const std::string& database = "lx_utf8") {
  auto c = NewConnection<TPgSQLConnection>();
  c->SetProp(prServer, s.PgHost());
  c->SetProp(prPort, s.PgPort());
  c->SetProp(prDatabase, database);
  c->SetProp(prUsername, s.Value("LX_PG_ROLES_ADMIN_NAME"));
  c->SetProp(prPassword, s.Value("LX_PG_ROLES_ADMIN_PASSWORD"));
  c->SetProp(prConnectionTimeout, 10);
  c->SetProp(prAutoCommit, true);
  c->Connect("");
  return c;
}

using TRows = std::vector<std::vector<std::string>>;

// The text of a field of the current record ("NULL" for null).
std::string FieldText(TPgSQLRecordSet& rs, TFieldDesc* f, void* rec) {
  if (rs.GetNull(f, rec)) return "NULL";
  if (TSharedObject* obj = rs.GetFieldObject(f, rec)) {
    if (auto* pg = dynamic_cast<TPgSharedObject*>(obj)) return pg->GetAsString();
    if (auto* cur = dynamic_cast<TPgRefCursor*>(obj)) return cur->GetCursorName();
    if (auto* blob = dynamic_cast<TBlob*>(obj)) {
      std::string bytes(static_cast<size_t>(blob->GetSize()), '\0');
      if (!bytes.empty()) blob->Read(0, blob->GetSize(), bytes.data());
      if (f->GetDataType() != dtBlob) return bytes;
      static const char digits[] = "0123456789abcdef";
      std::string hex = "\\x";
      for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
      }
      return hex;
    }
  }
  if (f->GetDataType() == dtSQLTimeStamp) {
    TSQLTimeStamp ts;
    std::memcpy(&ts, static_cast<uint8_t*>(rec) + f->GetDataOffset(), sizeof ts);
    return Format("%04d-%02d-%02d %02d:%02d:%02d.%06d", ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second,
                  static_cast<int>(ts.Fractions));
  }
  Variant v;
  rs.GetFieldAsVariant(f, rec, v);
  if (VarIsEmptyOrNull(v)) return "";
  return v.AsString();
}

TRows ReadRows(TPgSQLRecordSet& rs) {
  TRows rows;
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  rs.SetToBegin();
  for (;;) {
    rs.GetNextRecord(rec);
    if (rs.GetEOF()) break;
    std::vector<std::string> row;
    for (int32_t i = 0; i < rs.GetFields().Count(); ++i) row.push_back(FieldText(rs, rs.GetFields().GetItems(i), rec));
    rows.push_back(row);
  }
  rs.FreeRecBuf(rec);
  return rows;
}

std::unique_ptr<TPgSQLRecordSet> NewRecordSet(TPgSQLConnection& c, const std::string& sql) {
  std::unique_ptr<TLxRecordSet> base = c.NewRecordSet();
  std::unique_ptr<TPgSQLRecordSet> rs(static_cast<TPgSQLRecordSet*>(base.release()));
  rs->SetConnection(&c);
  rs->SetSQL(sql);
  return rs;
}

[[maybe_unused]] void SetParam(TLxCommand& cmd, const std::string& name, const Variant& value) {
  TParamDesc* p = cmd.GetParams().FindParam(name);
  ASSERT_NE(p, nullptr) << name;
  p->SetValue(value);
}

// Opens sql with the values (by order) in bound or simple mode.
TRows Query(TPgSQLConnection& c, const std::string& sql, const std::vector<Variant>& values, bool simple = false,
            bool* wasSimple = nullptr) {
  auto rs = NewRecordSet(c, sql);
  rs->SetProp(prSimpleQueryMode, simple);
  TParamDescs& params = rs->GetCommand()->GetParams();
  EXPECT_EQ(params.Count(), static_cast<int32_t>(values.size())) << sql;
  for (size_t i = 0; i < values.size() && static_cast<int32_t>(i) < params.Count(); ++i)
    params.GetItem(static_cast<int32_t>(i))->SetValue(values[i]);
  rs->Open();
  if (wasSimple) {
    Variant v;
    rs->GetCommand()->GetProp(prUnprepared, v);
    *wasSimple = v.AsBoolean();
  }
  TRows rows = ReadRows(*rs);
  rs->Close();
  return rows;
}

[[maybe_unused]] int64_t Exec(TPgSQLConnection& c, const std::string& sql, const std::vector<Variant>& values = {}) {
  std::unique_ptr<TLxCommand> cmd = c.NewCommand();
  cmd->SetConnection(&c);
  cmd->SetSQL(sql);
  for (size_t i = 0; i < values.size(); ++i) cmd->GetParams().GetItem(static_cast<int32_t>(i))->SetValue(values[i]);
  cmd->Execute();
  Variant v;
  cmd->GetProp(prRowsAffected, v);
  return v.AsInt64();
}

}  // namespace

TEST(PgCommandTest, SelectWithBoundAndSimpleParameters) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "simple" : "bound");
    bool wasSimple = !simple;
    TRows rows = Query(*c, "SELECT :a::int + 1 AS x, ?::text AS y, 'q:z?' AS z", {Variant(int32_t{41}), Variant("hé")},
                       simple, &wasSimple);
    EXPECT_EQ(wasSimple, simple);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"42", "hé", "q:z?"}));
  }
}

// ---- markers --------------------------------------------------------------------

TEST(PgCommandSQLTest, MarkersBecomeNumberedPlaceholders) {
  struct {
    const char* SQL;
    const char* Final;
    std::vector<std::string> Params;
  } cases[] = {
      {"SELECT * FROM t WHERE a = :x OR b = :x", "SELECT * FROM t WHERE a = $1 OR b = $1", {"x"}},
      {"SELECT a::text FROM t", "SELECT a::text FROM t", {}},
      {"SELECT ? , \\?", "SELECT $1 , ?", {"p1"}},
      {"SELECT ?, ?, :n", "SELECT $1, $2, $3", {"p1", "p2", "n"}},
      {"SELECT ':x', ' ? ', $$ :y ? $$, $t$ :z $t$, /* :c ? */ 1 -- :d ?\n", "SELECT ':x', ' ? ', $$ :y ? $$, "
       "$t$ :z $t$, /* :c ? */ 1 -- :d ?\n", {}},
      {"SELECT E'\\' :x', \"col:y\" FROM t", "SELECT E'\\' :x', \"col:y\" FROM t", {}},
      {"SELECT a[1:2], a[lo:hi], a[:hi], b::int[] FROM t WHERE c = :c", "SELECT a[1:2], a[lo:hi], a[:hi], "
       "b::int[] FROM t WHERE c = $1", {"c"}},
      {"SELECT d ? 'k', d ?| array['a'], d ?& array['b'], (d) ? 'x' FROM t WHERE id = ?",
       "SELECT d ? 'k', d ?| array['a'], d ?& array['b'], (d) ? 'x' FROM t WHERE id = $1", {"p1"}},
      {"SELECT x := 1, :\"My Name\", :select", "SELECT x := 1, $1, $2", {"My Name", "select"}},
      {"INSERT INTO t (a, b) VALUES (:a, coalesce(:b, 0))", "INSERT INTO t (a, b) VALUES ($1, coalesce($2, 0))",
       {"a", "b"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.SQL);
    TPgSQLCommand cmd;
    cmd.SetSQL(t.SQL);
    EXPECT_EQ(cmd.GetFinalSQL(), t.Final);
    std::vector<std::string> names;
    for (int32_t i = 0; i < cmd.GetParams().Count(); ++i) names.push_back(cmd.GetParams().GetItem(i)->GetName());
    EXPECT_EQ(names, t.Params);
  }
  TPgSQLCommand twice;
  twice.SetProp(prUniqueParamNames, false);
  twice.SetSQL("SELECT * FROM t WHERE a = :x OR b = :x");
  EXPECT_EQ(twice.GetFinalSQL(), "SELECT * FROM t WHERE a = $1 OR b = $2");
  EXPECT_EQ(twice.GetParams().Count(), 2);
  EXPECT_EQ(twice.GetParamsInfo().Count(), 2);
}

TEST(PgCommandSQLTest, StatementTypes) {
  struct {
    const char* SQL;
    uint8_t Type;
  } cases[] = {
      {"SELECT 1", stSelectNoFrom},
      {"select a from t", stSelect},
      {"INSERT INTO t VALUES (:a) RETURNING id", stInsertReturning},
      {"INSERT INTO t VALUES (:a) ON CONFLICT DO NOTHING", stInsertOnConflict},
      {"INSERT INTO t VALUES (:a) ON CONFLICT (a) DO UPDATE SET b = 1 RETURNING a", stInsertOnConflictReturning},
      {"DELETE FROM t WHERE a = :a RETURNING *", stDeleteReturning},
      {"UPDATE t SET a = 1 RETURNING a", stUpdateReturning},
      {"WITH x AS (SELECT 1), y AS (SELECT 2) UPDATE t SET a = 1", stUpdate},
      {"WITH x AS (SELECT 1) SELECT * FROM x", stSelect},
      {"SHOW search_path", stSelect},
      {"EXECUTE s(1)", stExecute},
      {"VACUUM", stOther},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.SQL);
    TPgSQLCommand cmd;
    cmd.SetSQL(t.SQL);
    EXPECT_EQ(cmd.GetSQLType(), t.Type);
  }
}

TEST(PgCommandSQLTest, BatchTextAnchorsRowsOnTheValuesTuple) {
  TPgSQLCommand cmd;
  cmd.SetSQL("INSERT INTO t (a, b) VALUES (:a, f(:b)) RETURNING (a)");
  EXPECT_EQ(cmd.BuildBatchSQL(false, 3, 0),
            "INSERT INTO t (a, b) VALUES ($1, f($2)),($3, f($4)),($5, f($6)) RETURNING (a)");
  TPgSQLCommand text;
  text.SetSQL("INSERT INTO t (note) VALUES (':a (x)') ");
  EXPECT_EQ(text.BuildBatchSQL(false, 2, 0), "INSERT INTO t (note) VALUES (':a (x)');INSERT INTO t (note) VALUES (':a (x)');");
  TPgSQLCommand update;
  update.SetSQL("UPDATE t SET a = :a WHERE id = :id");
  EXPECT_EQ(update.BuildBatchSQL(false, 2, 0), "UPDATE t SET a = $1 WHERE id = $2;UPDATE t SET a = $3 WHERE id = $4;");
  // Rows per pass: at most 65535 placeholders, a divisor of the total when
  // one is near.
  TPgSQLCommand one;
  one.SetSQL("INSERT INTO t VALUES (:a)");
  EXPECT_EQ(one.GetBatchIters(10), 10);
  EXPECT_EQ(one.GetBatchIters(70000), 35000);
  TPgSQLCommand two;
  two.SetSQL("INSERT INTO t VALUES (:a, :b)");
  EXPECT_EQ(two.GetBatchIters(10), 10);
  EXPECT_EQ(two.GetBatchIters(70000), 17500);
}

TEST(PgCommandSQLTest, ColumnsInfoReadsOverCasts) {
  struct {
    const char* SQL;
    std::vector<std::string> Items;  // name|alias|table or =expr|alias
  } cases[] = {
      {"SELECT c::text FROM t", {"c||"}},
      {"SELECT a::int, b FROM t", {"a||", "b||"}},
      {"SELECT t.a::numeric(10,2) AS n, (x)::int y, b FROM t", {"a|n|t", "=( x )|y", "b||"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.SQL);
    TLxColumnsInfo cols;
    PgSQLInfo().ParseColumnsInfo(t.SQL, cols);
    std::vector<std::string> items;
    for (int32_t i = 0; i < cols.Count(); ++i) {
      TLxColumnInfo* c = cols.GetItem(i);
      items.push_back(c->Expr.empty() ? c->Name + "|" + c->Alias + "|" + c->Table : "=" + c->Expr + "|" + c->Alias);
    }
    EXPECT_EQ(items, t.Items);
  }
}

// ---- execution ------------------------------------------------------------------------

TEST(PgCommandTest, BoundAndSimpleExecutionGiveTheSameRows) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "DROP TABLE IF EXISTS cmd_same");
  Exec(*c,
       "CREATE TABLE cmd_same (id int PRIMARY KEY, s varchar(20), t text, n numeric(12,3), f float8, r real, "
       "b bool, d date, ts timestamp, tz timestamptz, by bytea, u uuid, j jsonb, a int[], e int8, sm int2, "
       "ch char(3), iv interval, tm time)");
  EXPECT_EQ(Exec(*c,
                 "INSERT INTO cmd_same VALUES (:id, :s, :t, :n, :f, :r, :b, :d, '2024-02-29 12:34:56.5', "
                 "'2024-01-01 00:00:00+00', '\\x00ff', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{\"k\": [1, 2]}', "
                 "'{1,2,3}', 9000000000, 7, 'ab', '1 day 02:00', '10:11:12')",
                 {Variant(int32_t{1}), Variant("it's"), Variant("multi\nline"), Variant(12.5), Variant(0.25),
                  Variant(1.5), Variant(true), Variant("2024-02-29")}),
            1);
  Exec(*c, "INSERT INTO cmd_same (id) VALUES (2)");
  const char* queries[] = {
      "SELECT * FROM cmd_same ORDER BY id",
      "SELECT id, s FROM cmd_same WHERE id = :id OR s = :s ORDER BY id",
      "SELECT count(*) AS n, :x::int AS x FROM cmd_same",
      "SELECT j -> 'k' AS k, j ? 'k' AS has, a[1:2] AS sl FROM cmd_same WHERE id = ?",
  };
  std::vector<std::vector<Variant>> values = {
      {}, {Variant(int32_t{2}), Variant("it's")}, {Variant(int32_t{5})}, {Variant(int32_t{1})}};
  for (size_t q = 0; q < std::size(queries); ++q) {
    SCOPED_TRACE(queries[q]);
    bool simple1 = true, simple2 = false;
    TRows bound = Query(*c, queries[q], values[q], false, &simple1);
    TRows simple = Query(*c, queries[q], values[q], true, &simple2);
    EXPECT_FALSE(simple1);
    EXPECT_TRUE(simple2);
    EXPECT_FALSE(bound.empty());
    EXPECT_EQ(bound, simple);
  }
  TRows rows = Query(*c, "SELECT s, t, n, b, e, sm, ch, by FROM cmd_same WHERE id = 1", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "it's");
  EXPECT_EQ(rows[0][1], "multi\nline");
  EXPECT_EQ(rows[0][2], "12.5");
  EXPECT_EQ(rows[0][4], "9000000000");
  EXPECT_EQ(rows[0][5], "7");
  Exec(*c, "DROP TABLE cmd_same");
}

TEST(PgCommandTest, RowsAffectedAreSixtyFourBitAndNeverRunTheQueryAgain) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "DROP TABLE IF EXISTS cmd_rows");
  Exec(*c, "CREATE TABLE cmd_rows (id int)");
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetSQL("INSERT INTO cmd_rows SELECT generate_series(1, :n)");
  cmd->GetParams().GetItem(0)->SetValue(int32_t{1234});
  cmd->Execute();
  Variant v;
  cmd->GetProp(prRowsAffected, v);
  EXPECT_EQ(v.VType(), varInt64);
  EXPECT_EQ(v.AsInt64(), 1234);
  cmd->GetProp(prRowsAffected, v);
  EXPECT_EQ(v.AsInt64(), 1234);
  EXPECT_EQ(c->QueryValue("SELECT count(*) FROM cmd_rows"), "1234");
  EXPECT_EQ(Exec(*c, "DELETE FROM cmd_rows WHERE id <= :n", {Variant(int32_t{1000})}), 1000);
  EXPECT_EQ(Exec(*c, "UPDATE cmd_rows SET id = id + 1"), 234);
  Exec(*c, "DROP TABLE cmd_rows");
}

TEST(PgCommandTest, ImplicitTransactionOnlyForStatementsThatChangeData) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "DROP TABLE IF EXISTS cmd_tx");
  Exec(*c, "CREATE TABLE cmd_tx (id int)");
  c->SetProp(prAutoCommit, false);
  Query(*c, "SELECT * FROM cmd_tx WHERE id = :id", {Variant(int32_t{1})});
  EXPECT_FALSE(c->GetInTransaction());
  Exec(*c, "INSERT INTO cmd_tx VALUES (:id)", {Variant(int32_t{1})});
  EXPECT_TRUE(c->GetInTransaction());
  c->GetInternalTransaction()->Rollback();
  EXPECT_FALSE(c->GetInTransaction());
  EXPECT_EQ(c->QueryValue("SELECT count(*) FROM cmd_tx"), "0");
  c->SetProp(prAutoCommit, true);
  Exec(*c, "INSERT INTO cmd_tx VALUES (:id)", {Variant(int32_t{1})});
  EXPECT_FALSE(c->GetInTransaction());
  EXPECT_EQ(c->QueryValue("SELECT count(*) FROM cmd_tx"), "1");
  Exec(*c, "DROP TABLE cmd_tx");
}

TEST(PgCommandTest, ServerErrorsLeaveTheCommandUsable) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  auto rs = NewRecordSet(*c, "SELECT 1 / :d AS q");
  rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{0});
  EXPECT_THROW(rs->Open(), EPgError);
  rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{2});
  rs->SetSQL("SELECT 10 / :d AS q");
  rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{2});
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), (TRows{{"5"}}));
  rs->Close();
  // Too few values for the text: the server refuses, nothing hangs.
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetSQL("SELECT $2::int + :a");
  cmd->GetParams().GetItem(0)->SetValue(int32_t{1});
  try {
    cmd->Execute();
    ADD_FAILURE() << "executed";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid parameters specified");
  }
  EXPECT_EQ(c->QueryValue("SELECT 7"), "7");
}

TEST(PgCommandTest, FetchesAllRowsOfATextOfSeveralStatements) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  auto rs = NewRecordSet(*c, "SELECT 1 AS a; SELECT g AS b, 'x' || g AS c FROM generate_series(1, 60) g");
  rs->SetProp(prSimpleQueryMode, true);
  rs->Open();
  TRows rows = ReadRows(*rs);
  ASSERT_EQ(rows.size(), 60u);
  EXPECT_EQ(rs->GetFields().Count(), 2);
  EXPECT_EQ(rows[59], (std::vector<std::string>{"60", "x60"}));
  rs->Close();
  EXPECT_EQ(c->QueryValue("SELECT 8"), "8");
}

TEST(PgCommandTest, ManyRowsComeInBlocks) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  for (bool fetchAll : {true, false}) {
    auto rs = NewRecordSet(*c, "SELECT g, repeat('y', g % 50) AS s FROM generate_series(1, :n) g");
    rs->SetProp(prFetchAll, fetchAll);
    rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{5000});
    rs->Open();
    TRows rows = ReadRows(*rs);
    ASSERT_EQ(rows.size(), 5000u);
    EXPECT_EQ(rows[4999][0], "5000");
    rs->Close();
    EXPECT_EQ(c->QueryValue("SELECT 9"), "9");
  }
}

TEST(PgCommandTest, BreakExecCancelsASleepingStatement) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetSQL("SELECT pg_sleep(30)");
  std::thread canceller([&] {
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (cmd->GetCursorState() != csInactive) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cmd->BreakExec();
        return;
      }
    }
  });
  auto started = std::chrono::steady_clock::now();
  try {
    cmd->Execute();
    ADD_FAILURE() << "not cancelled";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "57014");
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(c->QueryValue("SELECT 10"), "10");
}
