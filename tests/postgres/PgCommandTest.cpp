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
#include "postgres/PgDataTypeMap.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"
#include "PgTestConnection.h"
#include "support/ProcessZone.h"
#include "support/TestServers.h"
#include "support/Wait.h"

using lxtest::TTestServers;

namespace {

// Tests that name no database run in lx_utf8. The storage detection test relies on its encoding: a
// varchar(10) is expected to take 40 bytes there, four for each character.
std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s, const std::string& database = "lx_utf8") {
  return OpenAdminConnection(s, database);
}

using TRows = std::vector<std::vector<std::string>>;

// The text of a field of the current record ("NULL" for null).
std::string FieldText(TPgSQLRecordSet& rs, TFieldDesc* f, void* rec) {
  // The null test has to come first, because a null field can still hold an object: a null large
  // object column does, as the large object test asserts.
  if (rs.GetNull(f, rec)) return "NULL";
  // Fields that hold an object are told apart by the object's class and not by the field's data
  // type, so one helper serves value objects, cursors and blobs alike.
  if (TSharedObject* obj = rs.GetFieldObject(f, rec)) {
    if (auto* pg = dynamic_cast<TPgSharedObject*>(obj)) return pg->GetAsString();
    if (auto* cur = dynamic_cast<TPgRefCursor*>(obj)) return cur->GetCursorName();
    if (auto* blob = dynamic_cast<TBlob*>(obj)) {
      std::string bytes(static_cast<size_t>(blob->GetSize()), '\0');
      if (!bytes.empty()) blob->Read(0, blob->GetSize(), bytes.data());
      // Only a dtBlob field is turned into hex. A memo or a large object gives back its raw bytes,
      // which is why the large object tests can compare with plain text such as "lo 1".
      if (f->GetDataType() != dtBlob) return bytes;
      static const char digits[] = "0123456789abcdef";
      std::string hex = "\\x";
      // The bytes are read as unsigned: with a signed char a byte such as 0xff would be negative
      // and would index before the digit table. Here 0xff gives 15 and 15, so the bytes 00 ff read
      // as \x00ff.
      for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
      }
      return hex;
    }
  }
  // A timestamp kept as a record lies in the row buffer itself. It is copied out, so its offset
  // need not be aligned, and written with six fraction digits, the same shape as the to_char text
  // the time zone test compares it with.
  if (f->GetDataType() == dtSQLTimeStamp) {
    TSQLTimeStamp ts;
    std::memcpy(&ts, static_cast<uint8_t*>(rec) + f->GetDataOffset(), sizeof ts);
    return Format("%04d-%02d-%02d %02d:%02d:%02d.%06d", ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second,
                  static_cast<int>(ts.Fractions));
  }
  // The remaining types go through a Variant. An empty one gives an empty text and not "NULL", so
  // a null that the check above did not report would show as a difference.
  Variant v;
  rs.GetFieldAsVariant(f, rec, v);
  if (VarIsEmptyOrNull(v)) return "";
  return v.AsString();
}

// Reads from the first row each time it is called, so a record set can be read again after its
// sort order changes. With a partial fetch the later blocks are fetched from in here, so a server
// error may surface in this call and not in Open; tests that expect such an error wrap both.
TRows ReadRows(TPgSQLRecordSet& rs) {
  TRows rows;
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  rs.SetToBegin();
  for (;;) {
    rs.GetNextRecord(rec);
    // The end shows only after a step past the last row, so it is tested after each step and
    // before the buffer is read.
    if (rs.GetEOF()) break;
    std::vector<std::string> row;
    for (int32_t i = 0; i < rs.GetFields().Count(); ++i) row.push_back(FieldText(rs, rs.GetFields().GetItems(i), rec));
    rows.push_back(row);
  }
  rs.FreeRecBuf(rec);
  return rows;
}

// The connection makes the record set that fits its class, which is what allows the static cast;
// release then passes the ownership on without a copy. The record set gets the bare address of the
// connection, so a test has to declare the connection first for it to outlive the record set.
std::unique_ptr<TPgSQLRecordSet> NewRecordSet(TPgSQLConnection& c, const std::string& sql) {
  std::unique_ptr<TLxRecordSet> base = c.NewRecordSet();
  std::unique_ptr<TPgSQLRecordSet> rs(static_cast<TPgSQLRecordSet*>(base.release()));
  rs->SetConnection(&c);
  rs->SetSQL(sql);
  return rs;
}

// The assertion leaves only this helper when the name is unknown, before the null pointer is used.
// The calling test goes on with a recorded failure.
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
  // An ASSERT cannot be used in a function that returns a value, so a wrong count is recorded and
  // the run goes on. That is why the loop below is bounded by both counts.
  EXPECT_EQ(params.Count(), static_cast<int32_t>(values.size())) << sql;
  for (size_t i = 0; i < values.size() && static_cast<int32_t>(i) < params.Count(); ++i)
    params.GetItem(static_cast<int32_t>(i))->SetValue(values[i]);
  rs->Open();
  // Asked after Open, so the answer tells how the statement was really run and not merely which
  // mode was requested.
  if (wasSimple) {
    Variant v;
    rs->GetCommand()->GetProp(prUnprepared, v);
    *wasSimple = v.AsBoolean();
  }
  TRows rows = ReadRows(*rs);
  rs->Close();
  return rows;
}

// Values go to the parameters by position, and a name used twice counts once. Unlike Query, this
// does not compare the counts, so a caller must not pass more values than the text has parameters.
[[maybe_unused]] int64_t Exec(TPgSQLConnection& c, const std::string& sql, const std::vector<Variant>& values = {}) {
  std::unique_ptr<TLxCommand> cmd = c.NewCommand();
  cmd->SetConnection(&c);
  cmd->SetSQL(sql);
  for (size_t i = 0; i < values.size(); ++i) cmd->GetParams().GetItem(static_cast<int32_t>(i))->SetValue(values[i]);
  cmd->Execute();
  Variant v;
  // The count is read as 64 bits. Callers that only want the statement run, such as those for DROP
  // or SET, ignore it.
  cmd->GetProp(prRowsAffected, v);
  return v.AsInt64();
}

}  // namespace

TEST(PgCommandTest, SelectWithBoundAndSimpleParameters) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "simple" : "bound");
    // Starts as the opposite of what is expected, so the check below fails if Query leaves it
    // unset.
    bool wasSimple = !simple;
    // Two markers are real: :a directly before a cast, and the question mark. The colon and
    // question mark inside the literal must stay text, so two values are enough; 41 + 1 gives the
    // 42 below.
    TRows rows = Query(*c, "SELECT :a::int + 1 AS x, ?::text AS y, 'q:z?' AS z", {Variant(int32_t{41}), Variant("hé")},
                       simple, &wasSimple);
    EXPECT_EQ(wasSimple, simple);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"42", "hé", "q:z?"}));
  }
}

// ---- markers --------------------------------------------------------------------

TEST(PgCommandSQLTest, MarkersBecomeNumberedPlaceholders) {
  // Each case pairs a text with what is sent to the server and the parameters found in it. Among
  // the texts that must pass unchanged are literals, dollar quotes, comments, array slices such as
  // a[:hi], the := sign and a question mark that follows an operand, as in d ? 'k', where it is an
  // operator.
  struct {
    const char* SQL;
    const char* Final;
    // In order of first appearance. A question mark has no name of its own and is called p with
    // its number, so "?, ?, :n" gives p1, p2 and n. A repeated name is listed once and shares its
    // placeholder.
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
    // No connection is set in the tests of this suite: markers, statement types and batch texts
    // are worked out from the text alone.
    TPgSQLCommand cmd;
    cmd.SetSQL(t.SQL);
    EXPECT_EQ(cmd.GetFinalSQL(), t.Final);
    std::vector<std::string> names;
    for (int32_t i = 0; i < cmd.GetParams().Count(); ++i) names.push_back(cmd.GetParams().GetItem(i)->GetName());
    EXPECT_EQ(names, t.Params);
  }
  TPgSQLCommand twice;
  // Set before the text, so that it holds when the markers are read. Each use of :x then gets a
  // parameter of its own, $1 and $2, and each needs its own value.
  twice.SetProp(prUniqueParamNames, false);
  twice.SetSQL("SELECT * FROM t WHERE a = :x OR b = :x");
  EXPECT_EQ(twice.GetFinalSQL(), "SELECT * FROM t WHERE a = $1 OR b = $2");
  EXPECT_EQ(twice.GetParams().Count(), 2);
  EXPECT_EQ(twice.GetParamsInfo().Count(), 2);
}

// The type is that of the main statement: the WITH list before it is stepped over, and RETURNING
// or ON CONFLICT after it select a variant. SHOW counts as a select because it returns rows, and
// the case of the keywords does not matter.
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
  // For an INSERT only the tuple after VALUES is repeated. With two parameters a row, the
  // placeholders run on from row to row: row three gets $5 and $6. Neither the parentheses of
  // f(:b) nor those of RETURNING (a) may be taken for the tuple.
  EXPECT_EQ(cmd.BuildBatchSQL(false, 3, 0),
            "INSERT INTO t (a, b) VALUES ($1, f($2)),($3, f($4)),($5, f($6)) RETURNING (a)");
  TPgSQLCommand text;
  text.SetSQL("INSERT INTO t (note) VALUES (':a (x)') ");
  // The marker stands inside a literal, so the tuple has no parameter and the whole statement is
  // repeated instead, each copy closed by a semicolon and without the trailing blank of the source
  // text.
  EXPECT_EQ(text.BuildBatchSQL(false, 2, 0), "INSERT INTO t (note) VALUES (':a (x)');INSERT INTO t (note) VALUES (':a (x)');");
  TPgSQLCommand update;
  update.SetSQL("UPDATE t SET a = :a WHERE id = :id");
  // An UPDATE has no tuple to repeat. The statements follow each other in one text, yet the
  // numbering still runs on, so the values of both rows go in one list.
  EXPECT_EQ(update.BuildBatchSQL(false, 2, 0), "UPDATE t SET a = $1 WHERE id = $2;UPDATE t SET a = $3 WHERE id = $4;");
  // Rows per pass: at most 65535 placeholders, a divisor of the total when
  // one is near.
  TPgSQLCommand one;
  one.SetSQL("INSERT INTO t VALUES (:a)");
  EXPECT_EQ(one.GetBatchIters(10), 10);
  // 70000 rows of one parameter exceed the limit of 65535 and need at least two passes. Half of
  // 70000 is 35000, which fits, so both passes have the same size and can use the same text.
  EXPECT_EQ(one.GetBatchIters(70000), 35000);
  TPgSQLCommand two;
  two.SetSQL("INSERT INTO t VALUES (:a, :b)");
  EXPECT_EQ(two.GetBatchIters(10), 10);
  // With two parameters a pass holds at most 32767 rows, so 70000 rows need three passes or more.
  // Three do not divide 70000 evenly but four do, which gives 17500.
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
    // A cast must be taken neither for part of the name nor for an alias, and the comma in
    // numeric(10,2) must not begin a new column. In "(x)::int y" the cast is dropped and y is
    // still found as the alias.
    PgSQLInfo().ParseColumnsInfo(t.SQL, cols);
    std::vector<std::string> items;
    for (int32_t i = 0; i < cols.Count(); ++i) {
      TLxColumnInfo* c = cols.GetItem(i);
      // The equals sign marks an expression, so that it cannot be mistaken for a column of the
      // same text. The expression comes back as separate tokens, hence the blanks in "( x )".
      items.push_back(c->Expr.empty() ? c->Name + "|" + c->Alias + "|" + c->Table : "=" + c->Expr + "|" + c->Alias);
    }
    EXPECT_EQ(items, t.Items);
  }
}

// ---- execution ------------------------------------------------------------------------

TEST(PgCommandTest, BoundAndSimpleExecutionGiveTheSameRows) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // A run that stopped early leaves its table behind, as the DROP at the end is then not reached.
  // Each test that makes a lasting table clears its own name first.
  Exec(*c, "DROP TABLE IF EXISTS cmd_same");
  Exec(*c,
       "CREATE TABLE cmd_same (id int PRIMARY KEY, s varchar(20), t text, n numeric(12,3), f float8, r real, "
       "b bool, d date, ts timestamp, tz timestamptz, by bytea, u uuid, j jsonb, a int[], e int8, sm int2, "
       "ch char(3), iv interval, tm time)");
  // Eight values are bound and the rest written as literals. The colons in the time literals lie
  // within quotes and so are not markers. The result must be the count of one inserted row.
  EXPECT_EQ(Exec(*c,
                 "INSERT INTO cmd_same VALUES (:id, :s, :t, :n, :f, :r, :b, :d, '2024-02-29 12:34:56.5', "
                 "'2024-01-01 00:00:00+00', '\\x00ff', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{\"k\": [1, 2]}', "
                 "'{1,2,3}', 9000000000, 7, 'ab', '1 day 02:00', '10:11:12')",
                 {Variant(int32_t{1}), Variant("it's"), Variant("multi\nline"), Variant(12.5), Variant(0.25),
                  Variant(1.5), Variant(true), Variant("2024-02-29")}),
            1);
  // A row with nothing but its key, so that the null of each other column is read in both modes
  // too.
  Exec(*c, "INSERT INTO cmd_same (id) VALUES (2)");
  const char* queries[] = {
      "SELECT * FROM cmd_same ORDER BY id",
      "SELECT id, s FROM cmd_same WHERE id = :id OR s = :s ORDER BY id",
      "SELECT count(*) AS n, :x::int AS x FROM cmd_same",
      "SELECT j -> 'k' AS k, j ? 'k' AS has, a[1:2] AS sl FROM cmd_same WHERE id = ?",
  };
  // The values at an index belong to the query at the same index, so the two lists have to grow
  // together. In the last query j ? 'k' is an operator and only the final question mark takes a
  // value.
  std::vector<std::vector<Variant>> values = {
      {}, {Variant(int32_t{2}), Variant("it's")}, {Variant(int32_t{5})}, {Variant(int32_t{1})}};
  for (size_t q = 0; q < std::size(queries); ++q) {
    SCOPED_TRACE(queries[q]);
    // Both flags start with the wrong answer, so they have to be set by the call to pass.
    bool simple1 = true, simple2 = false;
    TRows bound = Query(*c, queries[q], values[q], false, &simple1);
    TRows simple = Query(*c, queries[q], values[q], true, &simple2);
    EXPECT_FALSE(simple1);
    EXPECT_TRUE(simple2);
    // Without this check two empty results would count as equal and the comparison would prove
    // nothing.
    EXPECT_FALSE(bound.empty());
    EXPECT_EQ(bound, simple);
  }
  TRows rows = Query(*c, "SELECT s, t, n, b, e, sm, ch, by FROM cmd_same WHERE id = 1", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "it's");
  EXPECT_EQ(rows[0][1], "multi\nline");
  // The column numeric(12,3) holds 12.500. By default a numeric is stored as a floating-point
  // field, which keeps no trailing zeros.
  EXPECT_EQ(rows[0][2], "12.5");
  // Larger than 32 bits can hold, so a value cut to int4 on its way would show here.
  EXPECT_EQ(rows[0][4], "9000000000");
  EXPECT_EQ(rows[0][5], "7");
  Exec(*c, "DROP TABLE cmd_same");
}

// timestamptz rows of a session whose DateStyle and TimeZone were changed
// with SET through a command: the record set reads the zone abbreviations
// of the new style (AEDT, LMT, EST) by the new zone, in text (simple) and
// binary (bound) rows alike, into the client's local time.
TEST(PgCommandTest, TimeStampsWithTimeZoneAfterSetDateStyleAndTimeZone) {
  LX_SERVERS(servers);
  // The expected text below is asked of the server for this same zone, so the two names must be
  // changed together. India is 5:30 ahead: 01:00 UTC on 15 January 2024 has to read as 06:30.
  lxtest::TZone zone("Asia/Kolkata");
  struct TCase {
    const char* DateStyle;
    const char* TimeZone;
    // The two New York instants are an hour apart but both read 01:30 on the wall clock, since the
    // clocks go back that night. Only the abbreviation, EDT at 05:30 UTC and EST at 06:30 UTC,
    // tells them apart. The Sydney case of 1850 lies before standard time and carries LMT.
    const char* Instant;
  } cases[] = {
      {"Postgres, MDY", "Australia/Sydney", "2024-01-15 01:00:00+00"},
      {"SQL, DMY", "Australia/Sydney", "1850-06-01 12:00:00+00"},
      {"German", "America/New_York", "2024-11-03 06:30:00+00"},
      {"Postgres, DMY", "America/New_York", "2024-11-03 05:30:00+00"},
      {"SQL, MDY", "UTC", "2024-07-01 12:00:00+00"},
  };
  // The expected text does not depend on this setting: a value that carries its zone must come out
  // the same for both kinds.
  for (uint8_t kind : {uint8_t(0), uint8_t(1)}) {
    auto c = Open(servers);
    c->SetProp(prTimeKind, int32_t{kind});
    for (const TCase& t : cases) {
      SCOPED_TRACE(std::string(t.Instant) + " in " + t.DateStyle + ", " + t.TimeZone + (kind ? ", UTC" : ", local"));
      Exec(*c, std::string("SET DateStyle = '") + t.DateStyle + "'");
      Exec(*c, std::string("SET TimeZone = '") + t.TimeZone + "'");
      std::string cast = std::string("'") + t.Instant + "'::timestamptz";
      // to_char has a fixed format of its own, so the expected text is not touched by the
      // DateStyle under test.
      std::string local =
          c->QueryValue("SELECT to_char(" + cast + " AT TIME ZONE 'Asia/Kolkata', 'YYYY-MM-DD HH24:MI:SS.US')");
      for (bool simple : {true, false}) {
        TRows rows = Query(*c, "SELECT " + cast + " AS tz", {}, simple);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], local) << (simple ? "simple" : "bound");
      }
    }
  }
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
  // The type of the Variant is checked as well as its value, since a 32-bit count would show the
  // same number here.
  EXPECT_EQ(v.VType(), varInt64);
  EXPECT_EQ(v.AsInt64(), 1234);
  // The property is read a second time on purpose. Had either reading run the INSERT again, the
  // count in the table below would be above 1234.
  cmd->GetProp(prRowsAffected, v);
  EXPECT_EQ(v.AsInt64(), 1234);
  EXPECT_EQ(c->QueryValue("SELECT count(*) FROM cmd_rows"), "1234");
  EXPECT_EQ(Exec(*c, "DELETE FROM cmd_rows WHERE id <= :n", {Variant(int32_t{1000})}), 1000);
  // 1234 rows less the 1000 just deleted leaves 234 to update.
  EXPECT_EQ(Exec(*c, "UPDATE cmd_rows SET id = id + 1"), 234);
  Exec(*c, "DROP TABLE cmd_rows");
}

TEST(PgCommandTest, ImplicitTransactionOnlyForStatementsThatChangeData) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "DROP TABLE IF EXISTS cmd_tx");
  Exec(*c, "CREATE TABLE cmd_tx (id int)");
  // Turned off only after the table was made, so the rollback further down undoes the INSERT and
  // not the CREATE TABLE.
  c->SetProp(prAutoCommit, false);
  // A plain select must not open a transaction even with autocommit off, or mere reading would
  // keep one open on the server until somebody ended it.
  Query(*c, "SELECT * FROM cmd_tx WHERE id = :id", {Variant(int32_t{1})});
  EXPECT_FALSE(c->GetInTransaction());
  Exec(*c, "INSERT INTO cmd_tx VALUES (:id)", {Variant(int32_t{1})});
  EXPECT_TRUE(c->GetInTransaction());
  // The transaction was opened implicitly by the INSERT, but it is ended like one started by hand.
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
  // The text changes here and its marker with it, so the value is set once more afterwards and not
  // carried over from the old parameter.
  rs->SetSQL("SELECT 10 / :d AS q");
  rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{2});
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), (TRows{{"5"}}));
  rs->Close();
  // Too few values for the text: the server refuses, nothing hangs.
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  // The $2 is written in the text itself and is no marker, while :a becomes $1. The server
  // therefore describes two parameters where the command has one.
  cmd->SetSQL("SELECT $2::int + :a");
  cmd->GetParams().GetItem(0)->SetValue(int32_t{1});
  try {
    cmd->Execute();
    ADD_FAILURE() << "executed";
  } catch (const Exception& e) {
    // The scripted peer test gets the same message when the described count differs, and there no
    // Bind was sent at all: the counts are compared before the values go out.
    EXPECT_STREQ(e.what(), "Invalid parameters specified");
  }
  EXPECT_EQ(c->QueryValue("SELECT 7"), "7");
}

TEST(PgCommandTest, FetchesAllRowsOfATextOfSeveralStatements) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  auto rs = NewRecordSet(*c, "SELECT 1 AS a; SELECT g AS b, 'x' || g AS c FROM generate_series(1, 60) g");
  // The simple query protocol is what allows several statements in one text; a statement that is
  // prepared may hold only one.
  rs->SetProp(prSimpleQueryMode, true);
  rs->Open();
  TRows rows = ReadRows(*rs);
  // Only the last statement's result remains: 60 rows of the two columns b and c, without the
  // single row of the first select.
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
    // The text length runs through 0 to 49, so the rows differ in size and do not fill the blocks
    // evenly.
    auto rs = NewRecordSet(*c, "SELECT g, repeat('y', g % 50) AS s FROM generate_series(1, :n) g");
    rs->SetProp(prFetchAll, fetchAll);
    rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{5000});
    rs->Open();
    TRows rows = ReadRows(*rs);
    ASSERT_EQ(rows.size(), 5000u);
    EXPECT_EQ(rows[4999][0], "5000");
    rs->Close();
    // Shows that nothing of the large result is left unread on the connection, in both ways of
    // fetching.
    EXPECT_EQ(c->QueryValue("SELECT 9"), "9");
  }
}

TEST(PgCommandTest, BreakExecCancelsASleepingStatement) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // The first connection is busy while its statement sleeps, so watching it takes a second one.
  auto watcher = Open(servers);
  // Has to be asked before the sleep begins, as the connection answers nothing else during it.
  const std::string pid = c->QueryValue("SELECT pg_backend_pid()");
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetSQL("SELECT pg_sleep(30)");
  // Written by the canceller thread and read only after join, which orders the two accesses; no
  // atomic is needed.
  bool running = false;
  std::thread canceller([&] {
    // Only once the server runs the statement: a cancel before it is lost.
    running = lxtest::WaitUntil([&] {
      return watcher->QueryValue("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                                 " AND state = 'active' AND query LIKE 'SELECT pg_sleep%'") == "1";
    });
    // Called whatever the wait returned, so that the main thread is not left to sit out the full
    // 30 seconds when the statement was not seen running.
    cmd->BreakExec();
  });
  try {
    cmd->Execute();
    ADD_FAILURE() << "not cancelled";
  } catch (const EPgError& e) {
    // 57014 is PostgreSQL's code for a cancelled query. Checking it tells the cancel apart from a
    // lost connection or another error.
    EXPECT_EQ(e.GetCode(), "57014");
  }
  canceller.join();
  EXPECT_TRUE(running);
  EXPECT_EQ(c->QueryValue("SELECT 10"), "10");
}

// ---- procedure calls -----------------------------------------------------------------

TEST(PgCommandTest, ProcedureCallsFromTheCatalog) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "DROP SCHEMA IF EXISTS cmd_proc CASCADE");
  // A schema of its own keeps the routine names from clashing with others and lets one DROP ...
  // CASCADE clear them away.
  Exec(*c, "CREATE SCHEMA cmd_proc");
  Exec(*c, "CREATE FUNCTION cmd_proc.add1(a int) RETURNS int AS 'SELECT a + 1' LANGUAGE sql");
  Exec(*c, "CREATE FUNCTION cmd_proc.over(a int) RETURNS text AS 'SELECT ''int '' || a' LANGUAGE sql");
  Exec(*c, "CREATE FUNCTION cmd_proc.over(a text) RETURNS text AS 'SELECT ''text '' || a' LANGUAGE sql");
  Exec(*c,
       "CREATE FUNCTION cmd_proc.series(n int) RETURNS TABLE (i int, sq int) AS "
       "'SELECT g, g * g FROM generate_series(1, n) g' LANGUAGE sql");
  // The mixed-case name exists only in quotes, so the call has to keep them; and the three
  // parameter directions in one routine each need different treatment.
  Exec(*c,
       "CREATE PROCEDURE cmd_proc.\"Bump\"(INOUT x int, IN y int, OUT z text) AS $$ BEGIN x := x + y; "
       "z := 'done'; END $$ LANGUAGE plpgsql");
  Exec(*c,
       "CREATE FUNCTION cmd_proc.total(VARIADIC v int[]) RETURNS int AS "
       "'SELECT sum(x)::int FROM unnest(v) x' LANGUAGE sql");

  {  // a scalar function: SELECT f($1) with a result parameter
    std::unique_ptr<TLxCommand> cmd = c->NewCommand();
    cmd->SetConnection(c.get());
    std::string sql;
    // Looks the routine up in the catalog and writes the call. The text handed back has named
    // markers, while GetFinalSQL has the numbered placeholders.
    cmd->CreateProcCall("cmd_proc.add1", true, sql);
    EXPECT_EQ(sql, "SELECT cmd_proc.add1(:a)");
    EXPECT_EQ(cmd->GetFinalSQL(), "SELECT cmd_proc.add1($1)");
    // The result parameter comes first in the list but has no marker in the text, so the argument
    // in second place is still $1.
    ASSERT_EQ(cmd->GetParams().Count(), 2);
    EXPECT_EQ(cmd->GetParams().GetItem(0)->GetName(), "result");
    EXPECT_EQ(cmd->GetParams().GetItem(0)->GetParamType(), 4);
    cmd->GetParams().FindParam("a")->SetValue(int32_t{41});
    cmd->Execute();
    Variant v;
    cmd->GetParams().FindParam("result")->GetValue(v);
    EXPECT_EQ(v.AsInteger(), 42);
  }
  {  // overloads in the order of their OIDs: :2 is the text one
    for (const char* name : {"cmd_proc.over:1", "cmd_proc.over:2"}) {
      std::unique_ptr<TLxCommand> cmd = c->NewCommand();
      cmd->SetConnection(c.get());
      std::string sql;
      cmd->CreateProcCall(name, true, sql);
      // Index 14 is the digit after the colon: "cmd_proc." takes 0 to 8, "over" 9 to 12 and the
      // colon 13. It selects a value of the overload's own type.
      cmd->GetParams().FindParam("a")->SetValue(name[14] == '1' ? Variant(int32_t{5}) : Variant("five"));
      cmd->Execute();
      Variant v;
      cmd->GetParams().FindParam("result")->GetValue(v);
      EXPECT_EQ(v.AsString(), name[14] == '1' ? "int 5" : "text five");
    }
  }
  {  // a set-returning function: SELECT * FROM f($1), rows in a record set
    // Made without a text, as CreateProcCall supplies it. The record set is then opened like one
    // with a query of its own.
    auto rs = NewRecordSet(*c, "");
    std::string sql;
    rs->GetCommand()->CreateProcCall("cmd_proc.series", true, sql);
    EXPECT_EQ(rs->GetCommand()->GetFinalSQL(), "SELECT * FROM cmd_proc.series($1)");
    rs->GetCommand()->GetParams().FindParam("n")->SetValue(int32_t{3});
    rs->Open();
    EXPECT_EQ(ReadRows(*rs), (TRows{{"1", "1"}, {"2", "4"}, {"3", "9"}}));
    rs->Close();
  }
  {  // a procedure: CALL with its output parameters, by schema and quoted name
    std::unique_ptr<TLxCommand> cmd = c->NewCommand();
    cmd->SetConnection(c.get());
    std::string sql;
    cmd->CreateProcCall("cmd_proc.\"Bump\"", true, sql);
    // The output parameter z has a placeholder too, because CALL wants a place for each argument,
    // outputs included.
    EXPECT_EQ(cmd->GetFinalSQL(), "CALL cmd_proc.\"Bump\"($1, $2, $3)");
    EXPECT_EQ(cmd->GetSQLType(), stCall);
    // x goes in as 10 and is overwritten by the answer, 10 + 5 = 15. z is given no value before
    // the call.
    cmd->GetParams().FindParam("x")->SetValue(int32_t{10});
    cmd->GetParams().FindParam("y")->SetValue(int32_t{5});
    cmd->Execute();
    Variant x, z;
    cmd->GetParams().FindParam("x")->GetValue(x);
    cmd->GetParams().FindParam("z")->GetValue(z);
    EXPECT_EQ(x.AsInteger(), 15);
    EXPECT_EQ(z.AsString(), "done");
  }
  {  // variadic arguments are inputs
    std::unique_ptr<TLxCommand> cmd = c->NewCommand();
    cmd->SetConnection(c.get());
    std::string sql;
    cmd->CreateProcCall("cmd_proc.total", true, sql);
    ASSERT_NE(cmd->GetParams().FindParam("v"), nullptr);
    EXPECT_EQ(cmd->GetParams().FindParam("v")->GetParamType(), 1);
    // The array is handed over as one value in PostgreSQL's own array text, not as three
    // arguments.
    cmd->GetParams().FindParam("v")->SetValue("{1,2,3}");
    cmd->Execute();
    Variant v;
    cmd->GetParams().FindParam("result")->GetValue(v);
    EXPECT_EQ(v.AsInteger(), 6);
  }
  {  // a name that no routine has, also one that tries to leave its literal
    // The name has to reach the catalog query as plain data. If the quote ended the literal, the
    // condition OR '1'='1' would match some routine, or the text would fail to parse; either would
    // show as something other than "not found".
    for (const char* name : {"cmd_proc.missing", "cmd_proc.x' OR '1'='1", "cmd_proc.x\\' OR 1=1 --"}) {
      std::unique_ptr<TLxCommand> cmd = c->NewCommand();
      cmd->SetConnection(c.get());
      std::string sql;
      try {
        cmd->CreateProcCall(name, true, sql);
        ADD_FAILURE() << name;
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos) << e.what();
      }
    }
  }
  Exec(*c, "DROP SCHEMA cmd_proc CASCADE");
}

TEST(PgCommandTest, RefCursorOutput) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // The cursor is given a name with a blank in it, so fetching from it works only if the name is
  // quoted.
  Exec(*c,
       "CREATE OR REPLACE FUNCTION cmd_refc(n int) RETURNS refcursor AS $$ DECLARE r refcursor := 'cmd cursor'; "
       "BEGIN OPEN r FOR SELECT g, 'r' || g AS t FROM generate_series(1, n) g; RETURN r; END $$ LANGUAGE plpgsql");
  {  // outside a transaction the cursor is gone: refused
    auto rs = NewRecordSet(*c, "");
    std::string sql;
    rs->GetCommand()->CreateProcCall("cmd_refc", true, sql);
    rs->GetCommand()->GetParams().FindParam("n")->SetValue(int32_t{2});
    try {
      rs->Open();
      ADD_FAILURE() << "opened";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Active transaction is required for operations with REFCURSOR");
    }
  }
  // A cursor lives until its transaction ends, so the same call that was refused above works from
  // here on.
  c->GetInternalTransaction()->StartTransaction();
  {
    auto rs = NewRecordSet(*c, "");
    std::string sql;
    rs->GetCommand()->CreateProcCall("cmd_refc", true, sql);
    rs->GetCommand()->GetParams().FindParam("n")->SetValue(int32_t{3});
    rs->Open();
    // The rows are those behind the cursor; the function's own result of one refcursor value is
    // not what the reader sees.
    EXPECT_EQ(ReadRows(*rs), (TRows{{"1", "r1"}, {"2", "r2"}, {"3", "r3"}}));
    rs->Close();
  }
  {  // two cursors: the first is read, the second kept for later
    Exec(*c,
         "CREATE OR REPLACE FUNCTION cmd_refc2(OUT a refcursor, OUT b refcursor) AS $$ BEGIN a := 'cmd a'; "
         "b := 'cmd b'; OPEN a FOR SELECT 'first' AS t; OPEN b FOR SELECT 'second' AS t; END $$ "
         "LANGUAGE plpgsql");
    auto rs = NewRecordSet(*c, "");
    std::string sql;
    rs->GetCommand()->CreateProcCall("cmd_refc2", true, sql);
    rs->Open();
    EXPECT_EQ(ReadRows(*rs), (TRows{{"first"}}));
    // The call returned two cursors. The record set has read the first, and the second is picked
    // up from the command.
    auto* next = dynamic_cast<TPgRefCursor*>(rs->GetPgCommand()->GetNextCursor());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetCursorName(), "cmd b");
    rs->Close();
    // Closing the record set must leave the second cursor open on the server. Only the commit
    // below ends it.
    EXPECT_EQ(c->QueryValue("SELECT count(*) FROM pg_cursors WHERE name = 'cmd b'"), "1");
  }
  c->GetInternalTransaction()->Commit();
  Exec(*c, "DROP FUNCTION cmd_refc(int)");
  // The signature has no arguments since both parameters are outputs, and outputs do not count
  // when a function is named.
  Exec(*c, "DROP FUNCTION cmd_refc2()");
}

// ---- batches ----------------------------------------------------------------------------

TEST(PgCommandTest, ArrayBatches) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "DROP TABLE IF EXISTS cmd_batch");
  Exec(*c, "CREATE TABLE cmd_batch (id int, note text)");
  // Ten rows go in one pass. 70000 go beyond the limit of 65535 placeholders and take two, which
  // is why that case has only the id column.
  for (int32_t rows : {10, 70000}) {
    SCOPED_TRACE(rows);
    Exec(*c, "TRUNCATE cmd_batch");
    std::unique_ptr<TLxCommand> cmd = c->NewCommand();
    cmd->SetConnection(c.get());
    cmd->SetSQL(rows == 10 ? "INSERT INTO cmd_batch (id, note) VALUES (:id, :note)"
                           : "INSERT INTO cmd_batch (id) VALUES (:id)");
    TParamDesc* id = cmd->GetParams().FindParam("id");
    // The size has to be set before the items are, and each parameter of a batch needs the same
    // number of rows.
    id->SetArraySize(rows);
    for (int32_t i = 0; i < rows; ++i) id->SetItemValue(i, i + 1);
    if (TParamDesc* note = cmd->GetParams().FindParam("note")) {
      note->SetArraySize(rows);
      // Rows 0, 3, 6 and 9 are null, the four counted below. The others contain a quote, and id 3
      // is row 2 and so holds "n'2".
      for (int32_t i = 0; i < rows; ++i) note->SetItemValue(i, i % 3 == 0 ? Variant(VarNull()) : Variant("n'" + std::to_string(i)));
    }
    EXPECT_EQ(cmd->GetBatchIters(rows), rows == 10 ? 10 : 35000);
    cmd->ExecuteBatch(rows, 0);
    // One statement per pass: the last pass's tuples, each with its own
    // placeholders.
    const std::string batchSQL = cmd->GetBatchCommand()->GetFinalSQL();
    if (rows == 10) {
      // rfind with position 0 looks only at the start of the text, so this is a test for a prefix.
      EXPECT_EQ(batchSQL.rfind("INSERT INTO cmd_batch (id, note) VALUES ($1, $2),($3, $4),", 0), 0u) << batchSQL;
      // Ten rows of two parameters use 20 placeholders: the last tuple is ($19, $20) and no $21
      // may follow.
      EXPECT_NE(batchSQL.find(",($19, $20)"), std::string::npos) << batchSQL;
      EXPECT_EQ(batchSQL.find("$21"), std::string::npos);
    } else {
      EXPECT_NE(batchSQL.find(",($35000)"), std::string::npos);
      EXPECT_EQ(batchSQL.find("$35001"), std::string::npos);
    }
    Variant v;
    cmd->GetProp(prRowsAffected, v);
    // The count is the sum over the passes: twice 35000 for the large case, not the 35000 of the
    // last pass.
    EXPECT_EQ(v.AsInt64(), rows);
    EXPECT_EQ(c->QueryValue("SELECT count(*) FROM cmd_batch"), std::to_string(rows));
    // For 70000 rows the sum is 2450035000, too large for 32 bits, so the product is formed in 64
    // bits.
    EXPECT_EQ(c->QueryValue("SELECT sum(id) FROM cmd_batch"), std::to_string(int64_t{rows} * (rows + 1) / 2));
    if (rows == 10) {
      EXPECT_EQ(c->QueryValue("SELECT note FROM cmd_batch WHERE id = 3"), "n'2");
      EXPECT_EQ(c->QueryValue("SELECT count(*) FROM cmd_batch WHERE note IS NULL"), "4");
    }
  }
  {  // simple execution writes the rows into the text as literals
    Exec(*c, "TRUNCATE cmd_batch");
    std::unique_ptr<TLxCommand> cmd = c->NewCommand();
    cmd->SetConnection(c.get());
    cmd->SetProp(prSimpleQueryMode, true);
    cmd->SetSQL("INSERT INTO cmd_batch (id, note) VALUES (:id, :note)");
    TParamDesc* id = cmd->GetParams().FindParam("id");
    TParamDesc* note = cmd->GetParams().FindParam("note");
    id->SetArraySize(4);
    note->SetArraySize(4);
    for (int32_t i = 0; i < 4; ++i) {
      id->SetItemValue(i, i);
      // Holds both a quote and a backslash, since in simple mode the value becomes part of the
      // text and each must come back from the server unchanged.
      note->SetItemValue(i, "a'b\\c" + std::to_string(i));
    }
    cmd->ExecuteBatch(4, 0);
    EXPECT_EQ(c->QueryValue("SELECT string_agg(note, ',' ORDER BY id) FROM cmd_batch"),
              "a'b\\c0,a'b\\c1,a'b\\c2,a'b\\c3");
  }
  Exec(*c, "DROP TABLE cmd_batch");
}

// ---- types ---------------------------------------------------------------------------

TEST(PgTypesTest, DecodeTypeModifier) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "DROP TABLE IF EXISTS cmd_mods");
  // Columns with a modifier stand beside the same type without one, so that "none given" is
  // decoded too.
  Exec(*c,
       "CREATE TABLE cmd_mods (n1 numeric(10,2), n2 numeric(5,-2), n3 numeric, v varchar(10), v2 varchar, "
       "b bit(5), vb varbit(12), t0 timestamp(0), t3 timestamp(3), t timestamp, tz timestamptz(2), tm time(4), "
       "i1 interval day to second(3), i2 interval year, c char(4))");
  struct {
    const char* Column;
    int32_t Length;
    // The table fixes some results that are easy to get wrong: timestamp(0) gives the same scale 6
    // as a timestamp without precision, and an interval gives 0 whatever it declares.
    int32_t Scale;
  } cases[] = {{"n1", 10, 2}, {"n2", 5, -2}, {"n3", 0, 0}, {"v", 10, 0}, {"v2", 0, 0}, {"b", 5, 0}, {"vb", 12, 0},
               {"t0", 0, 6}, {"t3", 0, 3}, {"t", 0, 6}, {"tz", 0, 2}, {"tm", 0, 4}, {"i1", 0, 0}, {"i2", 0, 0},
               {"c", 4, 0}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Column);
    std::string oid = c->QueryValue(
        std::string("SELECT atttypid FROM pg_attribute WHERE attrelid = 'cmd_mods'::regclass AND attname = '") +
        t.Column + "'");
    // PostgreSQL packs the declared sizes into this number: varchar(10) is 14, the length plus 4,
    // and numeric(10,2) is 10 * 65536 + 2 + 4 = 655366. A negative scale is kept in eleven bits,
    // so for numeric(5,-2) the low part 2046 has to be read as -2.
    std::string mod = c->QueryValue(
        std::string("SELECT atttypmod FROM pg_attribute WHERE attrelid = 'cmd_mods'::regclass AND attname = '") +
        t.Column + "'");
    // No column expects -99, so an output that the call leaves unset cannot pass unseen.
    int32_t scale = -99, length = -99;
    TPgSQLTypes::DecodeTypeModifier(static_cast<uint32_t>(std::stoul(oid)), std::stoi(mod), scale, length);
    EXPECT_EQ(length, t.Length);
    EXPECT_EQ(scale, t.Scale);
  }
  Exec(*c, "INSERT INTO cmd_mods (n2, i1, i2) VALUES (12345, '1 day 02:03:04.5678', '3 years')");
  // The server rounds to the declared sizes on storing: 12345 to hundreds gives 12300, and 4.5678
  // seconds to three digits gives 4.568. The texts must show just that.
  EXPECT_EQ(Query(*c, "SELECT n2, i1, i2 FROM cmd_mods", {}), (TRows{{"12300", "1 day 02:03:04.568", "3 years"}}));
  Exec(*c, "DROP TABLE cmd_mods");
}

TEST(PgTypesTest, EveryMappedOidAndUserTypes) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // With this on, a domain is treated as its base type; the checks on cmd_dom below depend on it.
  c->SetProp(prResolveDomains, true);
  struct {
    uint32_t Oid;
    const char* Name;
    uint16_t Type;
  } map[] = {{16, "bool", 26},       {17, "bytea", 31},        {18, "\"char\"", 102},  {19, "name", 101},
             {20, "int8", 10},       {21, "int2", 8},          {23, "int4", 9},        {25, "text", 32},
             {26, "oid", 107},       {600, "point", 115},      {601, "lseg", 116},     {602, "path", 118},
             {603, "box", 117},      {604, "polygon", 119},    {628, "line", 125},     {700, "float4", 106},
             {701, "float8", 16},    {718, "circle", 120},     {790, "money", 18},     {1042, "bpchar", 5},
             {1043, "varchar", 1},   {1082, "date", 109},      {1083, "time", 110},    {1114, "timestamp", 111},
             {1184, "timestamptz", 113}, {1186, "interval", 112}, {1266, "timetz", 114}, {1560, "bit", 121},
             {1562, "varbit", 122},  {1700, "numeric", 105},   {1790, "refcursor", 40}, {2278, "void", 100},
             {2950, "uuid", 39},     {3802, "jsonb", 124}};
  TPgSQLTypes& types = c->GetTypes();
  for (const auto& t : map) {
    SCOPED_TRACE(t.Name);
    // Checked from both sides: the number must give the expected internal type here, and the
    // server must give the same number for the name. "char" keeps its quotes because without them
    // the name means bpchar.
    EXPECT_EQ(types.GetInternalType(t.Oid), t.Type);
    EXPECT_EQ(c->QueryValue(std::string("SELECT '") + t.Name + "'::regtype::oid"), std::to_string(t.Oid));
  }
  // The second argument decides when it is given: 9 is int4 in the table above, yet together with
  // 107 the answer is 26, the oid type. Without either the answer is 705, PostgreSQL's unknown,
  // and a number with no entry falls back to varchar.
  EXPECT_EQ(TPgSQLTypes::GetTypeOID(9, 107), 26u);
  EXPECT_EQ(TPgSQLTypes::GetTypeOID(23, 113), 1184u);
  EXPECT_EQ(TPgSQLTypes::GetTypeOID(22, 114), 1266u);
  EXPECT_EQ(TPgSQLTypes::GetTypeOID(0, 0), 705u);
  EXPECT_EQ(TPgSQLTypes::GetTypeOID(77, 0), 1043u);

  Exec(*c, "DROP DOMAIN IF EXISTS cmd_dom");
  Exec(*c, "DROP TYPE IF EXISTS cmd_enum");
  Exec(*c, "CREATE DOMAIN cmd_dom AS int CHECK (VALUE > 0)");
  Exec(*c, "CREATE TYPE cmd_enum AS ENUM ('a', 'b')");
  const uint32_t dom = static_cast<uint32_t>(std::stoul(c->QueryValue("SELECT 'cmd_dom'::regtype::oid")));
  const uint32_t en = static_cast<uint32_t>(std::stoul(c->QueryValue("SELECT 'cmd_enum'::regtype::oid")));
  EXPECT_EQ(types.GetInternalType(dom), 9);
  EXPECT_EQ(types.GetInternalType(dom), 9);  // from the cache
  // Zero means that there is no internal type. Enums and arrays are such types, and the row read
  // below shows that their values arrive as text.
  EXPECT_EQ(types.GetInternalType(en), 0);
  EXPECT_EQ(types.GetInternalType(1007), 0);  // int4[]
  EXPECT_EQ(types.GetInternalType(71), 0);    // pg_type's row type, rows off
  auto rs = NewRecordSet(*c, "SELECT 5::cmd_dom AS d, 'b'::cmd_enum AS e, '{1,2}'::int[] AS a, 'x'::name AS nm");
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), (TRows{{"5", "b", "{1,2}", "x"}}));
  EXPECT_EQ(rs->GetFields().GetItems(0)->GetDataType(), dtInt32);
  // A PostgreSQL name has 64 bytes with its closing zero, which leaves 63 for the text.
  EXPECT_EQ(rs->GetFields().GetItems(3)->GetLength(), 63);
  rs->Close();
  Exec(*c, "DROP DOMAIN cmd_dom");
  Exec(*c, "DROP TYPE cmd_enum");

  // The detection of the storage.
  TPgDetectOptions o;
  // The options add up from here: what one step sets in o stays in force for the later ones until
  // o is replaced as a whole.
  TPgDetectedType d;
  types.DetectDataType(1043, nullptr, o, 10, 0, d);
  EXPECT_EQ(d.DataType, dtString);
  EXPECT_EQ(d.Length, 40);  // UTF8: four bytes a character
  o.NoExtStrings = false;
  types.DetectDataType(1043, nullptr, o, 10, 0, d);
  EXPECT_EQ(d.DataType, dtExtString);
  types.DetectDataType(25, nullptr, o, 0, 0, d);
  EXPECT_EQ(d.DataType, dtMemo);
  o.DefaultStringLength = true;
  // A varchar without a declared length has nothing to size the field by. With DefaultStringLength
  // set it gets 8191 as its length.
  types.DetectDataType(1043, nullptr, o, 0, 0, d);
  EXPECT_EQ(d.Length, 8191);
  types.DetectDataType(2950, nullptr, o, 0, 0, d);
  EXPECT_EQ(d.DataType, dtGuid);
  // The 36 characters of the usual form and a pair of braces around them.
  EXPECT_EQ(d.Length, 38);
  types.DetectDataType(1700, nullptr, o, 10, 2, d);
  EXPECT_EQ(d.DataType, dtFloat);
  o.UseFMTBCD = true;
  types.DetectDataType(1700, nullptr, o, 40, 2, d);
  EXPECT_EQ(d.DataType, dtFMTBCD);
  EXPECT_EQ(d.Length, 32);
  types.DetectDataType(26, nullptr, o, 0, 0, d);
  // By default an oid column is taken as a reference to a large object. OIDAsInt below makes it a
  // plain integer.
  EXPECT_EQ(d.DataType, dtPgLargeObject);
  o.OIDAsInt = true;
  types.DetectDataType(26, nullptr, o, 0, 0, d);
  EXPECT_EQ(d.DataType, dtInt32);
  // timestamp as a record or as an object.
  types.DetectDataType(1114, nullptr, o, 0, 6, d);
  EXPECT_EQ(d.DataType, dtSQLTimeStamp);
  o.TimeStampAsObjects = true;
  types.DetectDataType(1114, nullptr, o, 0, 6, d);
  EXPECT_EQ(d.DataType, dtPgTimeStamp);

  // A mapping rule stores the column as the fetch rule for its database type
  // and the rule's field type says; without such a fetch rule as the column
  // is stored without the rule (its converter presents it then).
  InitPgDataTypeMap();
  TPgMapRules rules;
  // The list is cleared each time, so exactly one rule is in force. Clearing also ends the life of
  // the rule returned before, so each result is used only within the call it is passed to.
  auto ruleFor = [&](uint16_t dbType, uint16_t fieldType) {
    rules.Clear();
    return rules.AddRule("", dbType, -1, -1, -1, -1, fieldType, -1, -1, false, "");
  };
  // Drops the options gathered above, so that the rules are tried against the defaults.
  o = TPgDetectOptions();
  types.DetectDataType(1700, ruleFor(pgNumeric, dtInt32), o, 3, 0, d);
  // The rule asks for dtInt32, but three digits fit in 16 bits and the column is stored as the
  // smaller type. The subtype still records that the server sends a numeric.
  EXPECT_EQ(d.DataType, dtInt16);
  EXPECT_EQ(d.SubDataType, dtPgNumeric);
  types.DetectDataType(1700, ruleFor(pgNumeric, dtInt64), o, 12, 0, d);
  EXPECT_EQ(d.DataType, dtInt64);
  types.DetectDataType(1700, ruleFor(pgNumeric, dtInt64), o, 5, 2, d);  // no integer rule for a scale
  // Two decimals would be lost in an integer, so the rule does not shape the storage and the field
  // stays what a numeric is without it.
  EXPECT_EQ(d.DataType, dtFloat);
  types.DetectDataType(25, ruleFor(pgText, dtString), o, 0, 0, d);
  EXPECT_EQ(d.DataType, dtMemo);
  types.DetectDataType(1082, ruleFor(pgDate, dtSQLTimeStamp), o, 0, 0, d);
  EXPECT_EQ(d.DataType, dtDate);
  types.DetectDataType(1114, ruleFor(pgTimeStamp, dtDate), o, 0, 6, d);
  EXPECT_EQ(d.DataType, dtDateTime);
  types.DetectDataType(23, ruleFor(pgInteger, dtString), o, 0, 0, d);
  EXPECT_EQ(d.DataType, dtInt32);
  types.DetectDataType(1043, ruleFor(pgCharacterVarying, dtBoolean), o, 10, 0, d);
  EXPECT_EQ(d.DataType, dtString);
  // The length is kept too: four bytes for each of the ten characters, as without the rule.
  EXPECT_EQ(d.Length, 40);
}

// ---- local sorting ------------------------------------------------------------------

TEST(PgRecordSetTest, ValueObjectsSortInTheirOwnOrder) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // These three settings make the columns hold value objects in place of floats, timestamp records
  // and text. The type checks after Open make sure that the sorting below really works on such
  // objects.
  c->SetProp(prNumericAsObjects, true);
  c->SetProp(prDateTimeAsObjects, true);
  c->SetProp(prGeometryAsObjects, true);
  auto rs = NewRecordSet(*c,
                         "SELECT * FROM (VALUES (1, 10::numeric, '2024-01-02'::date, '3 hours'::interval, "
                         "'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid, '2024-01-01 10:00+05'::timestamptz, "
                         "point(2, 1)), "
                         "(2, 9, '0999-06-01 BC', '-1 day', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', "
                         "'2024-01-01 06:00+00', point(1, 5)), "
                         "(3, -3.5, '10000-01-01', '1 year', '00000000-0000-0000-0000-000000000001', "
                         "'2023-12-31 23:00-08', point(1, 2)), "
                         "(4, 'NaN', NULL, NULL, NULL, NULL, NULL), (5, 'Infinity', '1999-12-31', '00:00:01', "
                         "'ffffffff-0000-0000-0000-000000000000', '2024-01-01 05:30+00', point(-1, 0)), "
                         "(6, '-Infinity', '2024-01-01', '2 days', 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A12', "
                         "'2024-01-01 07:30+01', point(3, 3)), (7, NULL, '2000-02-29', '-2 years', "
                         "'c0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2024-01-01 05:10+00', point(1, 10)), "
                         "(8, 0.00, '1970-01-01', '1 mon', '10000000-0000-0000-0000-000000000000', "
                         "'2024-01-01 04:59:59+00', point(0, 0))) v(id, n, d, iv, u, tz, p)");
  rs->Open();
  ASSERT_EQ(rs->FieldByName("n")->GetDataType(), dtPgNumeric);
  ASSERT_EQ(rs->FieldByName("d")->GetDataType(), dtPgDate);
  ASSERT_EQ(rs->FieldByName("iv")->GetDataType(), dtPgInterval);
  ASSERT_EQ(rs->FieldByName("tz")->GetDataType(), dtPgTimeStamp);
  ASSERT_EQ(rs->FieldByName("u")->GetDataType(), dtGuid);
  ASSERT_EQ(rs->FieldByName("p")->GetDataType(), dtPgPoint);
  struct {
    const char* Index;
    // For n, NaN comes after Infinity, as PostgreSQL itself orders them. DESC turns the complete
    // order round, so the null of row 7 then comes first. For tz the instant counts and not the
    // written time: row 3 has the earliest date, yet it means 07:00 UTC and is the last value.
    const char* Ids;  // the ids in the sorted order; nulls come last
  } orders[] = {
      {"n", "6 3 8 2 1 5 4 7"},       {"n DESC", "7 4 5 1 2 8 3 6"}, {"d", "2 8 5 7 6 1 3 4"},
      {"iv", "7 2 5 1 6 8 3 4"},       {"u", "3 8 2 6 1 7 5 4"},       {"tz", "8 1 7 5 2 6 3 4"},
      // geometric values by their text: (1,10) before (1,2)
      {"p", "5 8 7 3 2 1 6 4"},        {"d;id", "2 8 5 7 6 1 3 4"},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.Index);
    // Sorts the rows already fetched; the query is not opened again. ReadRows then starts over
    // from the first row of the new order.
    rs->SetProp(prIndexFieldNames, o.Index);
    std::string ids;
    for (const auto& row : ReadRows(*rs)) ids += (ids.empty() ? "" : " ") + row[0];
    EXPECT_EQ(ids, o.Ids);
  }
  // A second value given as text is read into the first value's class.
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  // Sorting by id puts row 1 first, so the next record read is the one whose values the table
  // below is written for.
  rs->SetProp(prIndexFieldNames, "id");
  rs->SetToBegin();
  rs->GetNextRecord(rec);  // id 1
  struct {
    const char* Field;
    const char* Text;
    // The sign tells how the stored value stands to the text: 10 against 9.5 is 1, against 10.000
    // is 0 and against 1e2 is -1. Equal values may be written differently, such as 180 minutes for
    // 3 hours, or a uuid in capitals and braces.
    int32_t Result;
  } texts[] = {{"n", "9.5", 1},       {"n", "10.000", 0},        {"n", "1e2", -1},
               {"d", "2024-01-02", 0}, {"d", "2023-12-31", 1},    {"iv", "180 minutes", 0},
               {"u", "{B0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}", 0}, {"u", "b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12", -1},
               {"p", "(2,1)", 0},      {"p", "(3,0)", -1}};
  for (const auto& t : texts) {
    SCOPED_TRACE(std::string(t.Field) + " " + t.Text);
    TFieldDesc* f = rs->FieldByName(t.Field);
    const std::string text = t.Text;
    // The left side is passed as the address of the field within the row buffer, the right side as
    // plain characters with their length. The two sides therefore have different types, which is
    // the case being tested.
    EXPECT_EQ(rs->CompareValues(static_cast<uint8_t*>(rec) + f->GetDataOffset(), 0, f->GetDataType(), text.c_str(),
                                static_cast<int32_t>(text.size()), dtString, 0, false),
              t.Result);
  }
  rs->FreeRecBuf(rec);
  rs->Close();

  // Key values of dates and intervals are held as text, of geometric values
  // as memos; other types as the field holds them.
  struct {
    uint16_t Type;
    // False means that the key is held as the field itself holds it. dtPgTimeTZ is such a type,
    // although timestamps with a zone are converted.
    bool Converted;
    uint16_t KeyType;
    const char* Name;
    int32_t Length;
  } keys[] = {{dtPgDate, true, dtString, "VARCHAR", 255},  {dtPgTimeStampTZ, true, dtString, "VARCHAR", 255},
              {dtPgInterval, true, dtString, "VARCHAR", 255}, {dtPgTimeTZ, false, 0, "", 0},
              {dtPgBox, true, dtMemo, "MEMO", -1},          {dtPgGeometry, true, dtMemo, "MEMO", -1},
              {dtPgNumeric, false, 0, "", 0},               {dtInt32, false, 0, "", 0}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.Type);
    uint16_t type = 0;
    std::string name;
    int32_t length = 0, length2 = 0;
    EXPECT_EQ(TPgSQLRecordSet::GetKeyBufferInfo(k.Type, type, name, length, length2), k.Converted);
    // The outputs have a meaning only when a conversion is reported, so they are not looked at
    // otherwise.
    if (!k.Converted) continue;
    EXPECT_EQ(type, k.KeyType);
    EXPECT_EQ(name, k.Name);
    EXPECT_EQ(length, k.Length);
    EXPECT_EQ(length2, -1);
  }
}

// ---- after execution and rows per fetch ---------------------------------------------

namespace {

// Keeps the outcome of each call in order, so that one comparison finds a missing call, a doubled
// one and a wrong result.
struct TExecLog {
  std::vector<bool> Calls;
  void After(bool success) { Calls.push_back(success); }
};

}  // namespace

TEST(PgCommandTest, AfterExecuteIsCalledOncePerExecution) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  {  // a command alone
    TExecLog log;
    std::unique_ptr<TLxCommand> base = c->NewCommand();
    auto* cmd = static_cast<TPgSQLCommand*>(base.get());
    cmd->SetConnection(c.get());
    // The event holds the address of the log, so the log is declared before the command and
    // outlives it.
    cmd->OnAfterExecute = TLxEvent<bool>::Of<TExecLog, &TExecLog::After>(&log);
    cmd->SetSQL("SELECT 10 / :d");
    cmd->GetParams().GetItem(0)->SetValue(int32_t{2});
    cmd->Execute();
    // The same command runs again with a zero divisor. The failed run must be reported as well,
    // with false, and before the exception reaches the test.
    cmd->GetParams().GetItem(0)->SetValue(int32_t{0});
    EXPECT_THROW(cmd->Execute(), EPgError);
    EXPECT_EQ(log.Calls, (std::vector<bool>{true, false}));
  }
  for (bool simple : {false, true}) {  // a record set, bound or run at once by its describe step
    SCOPED_TRACE(simple ? "simple" : "bound");
    TExecLog log;
    // From 1 the series gives two rows that divide without trouble. From 0 its first row divides
    // by zero, so the same text serves for success and failure.
    auto rs = NewRecordSet(*c, "SELECT 10 / g AS q FROM generate_series(:lo, 2) g");
    rs->SetProp(prSimpleQueryMode, simple);
    rs->GetPgCommand()->OnAfterExecute = TLxEvent<bool>::Of<TExecLog, &TExecLog::After>(&log);
    rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{1});
    rs->Open();
    EXPECT_EQ(ReadRows(*rs).size(), 2u);
    rs->Close();
    rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{0});
    // The error may come from Open or from fetching the rows, depending on the mode, so both stand
    // in the guarded block.
    EXPECT_THROW(
        {
          rs->Open();
          ReadRows(*rs);
        },
        EPgError);
    rs->Close();
    // Compared after the last Close, which shows that neither closing nor fetching adds a call.
    EXPECT_EQ(log.Calls, (std::vector<bool>{true, false}));
  }
}

TEST(PgRecordSetTest, RowsPerFetchChangedWhileReading) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // Without further connections, and inside a transaction, the blocks have to be fetched through a
  // portal or cursor on this one connection.
  c->SetProp(prMultipleConnections, false);
  c->GetInternalTransaction()->StartTransaction();
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "cursor" : "portal");
    // One size above and one below the 10 that the reading starts with. Of the 85 rows after the
    // first block, 30 leaves a last block of 25 and 4 a last block of 1, so the end falls within a
    // block both times.
    for (int32_t rows : {30, 4}) {
      SCOPED_TRACE(rows);
      auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, 95) g");
      rs->SetProp(prSimpleQueryMode, simple);
      rs->SetProp(prFetchAll, false);
      rs->SetProp(prFetchRows, 10);
      rs->Open();
      void* rec = nullptr;
      rs->AllocRecBuf(rec);
      rs->SetToBegin();
      int32_t n = 0;
      for (;;) {
        rs->GetNextRecord(rec);
        if (rs->GetEOF()) break;
        ++n;
        // Blocks of the new size from the next round on, every row read.
        if (n == 5) rs->SetProp(prFetchRows, rows);
        // The value must equal the running number, so a row skipped or read twice at the change of
        // size is found at once.
        EXPECT_EQ(FieldText(*rs, rs->GetFields().GetItems(0), rec), std::to_string(n));
      }
      rs->FreeRecBuf(rec);
      EXPECT_EQ(n, 95);
      rs->Close();
    }
  }
  c->GetInternalTransaction()->Commit();
}

// ---- large objects ----------------------------------------------------------------------

namespace {

// Counts what it supplies; Bad hands an object of the wrong class.
struct TSupplier {
  TPgSQLConnection* Connection = nullptr;
  int32_t Supplied = 0;
  bool Bad = false;
  // Receives the place for the object by reference and fills it only for large objects; for any
  // other type it is left as it came. The new object is handed over to the caller.
  void Supply(TSharedObject*& obj, uint16_t dataType) {
    if (dataType != dtPgLargeObject) return;
    ++Supplied;
    if (Bad)
      obj = new TPgNumeric();
    else
      obj = new TPgSQLLargeObject(Connection);
  }
};

}  // namespace

TEST(PgRecordSetTest, LargeObjectsAreReadWhileFetchingWhenCached) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // Large objects can be read only within a transaction. The rollback at the end also removes the
  // table and the objects made here.
  c->GetInternalTransaction()->StartTransaction();
  Exec(*c, "CREATE TEMP TABLE cmd_lobs (id int, o oid)");
  // Each seventh row is null. The zero passed to lo_from_bytea lets the server choose the OID.
  Exec(*c, "INSERT INTO cmd_lobs SELECT g, CASE WHEN g % 7 = 0 THEN NULL ELSE lo_from_bytea(0, ('lo ' || g)::bytea) "
           "END FROM generate_series(1, 50) g");
  struct {
    const char* Name;
    bool FetchAll;
    int32_t Rows;  // the rows of the query (50 fill two blocks of 25 exactly)
    bool Defer;
  } cases[] = {{"deferred", true, 50, true}, {"all rows, blocks full", true, 50, false},
               {"all rows", true, 37, false},
               {"blocks of ten", false, 37, false}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    auto rs = NewRecordSet(*c, "SELECT id, o FROM cmd_lobs WHERE id <= :n ORDER BY id");
    rs->SetProp(prCacheLargeObjects, true);
    rs->SetProp(prDeferLargeObjects, t.Defer);
    rs->SetProp(prFetchAll, t.FetchAll);
    // With blocks of 25, a query of 50 rows ends exactly on a full block and one of 37 in the
    // middle of the second. Both ends must have their large objects read.
    rs->SetProp(prFetchRows, t.FetchAll ? 25 : 10);
    rs->GetCommand()->GetParams().GetItem(0)->SetValue(t.Rows);
    rs->Open();
    TFieldDesc* o = rs->FieldByName("o");
    ASSERT_EQ(o->GetDataType(), dtPgLargeObject);
    void* rec = nullptr;
    rs->AllocRecBuf(rec);
    rs->SetToBegin();
    int32_t id = 0;
    for (;;) {
      rs->GetNextRecord(rec);
      if (rs->GetEOF()) break;
      ++id;
      SCOPED_TRACE(id);
      auto* lo = dynamic_cast<TPgSQLLargeObject*>(rs->GetFieldObject(o, rec));
      // Asserted before the null test, because a null row holds an object as well.
      ASSERT_NE(lo, nullptr);
      if (id % 7 == 0) {
        EXPECT_TRUE(rs->GetNull(o, rec));
        continue;
      }
      // Read when its block came, unless deferred.
      EXPECT_EQ(lo->GetLoaded(), !t.Defer);
      EXPECT_EQ(FieldText(*rs, o, rec), "lo " + std::to_string(id));
    }
    rs->FreeRecBuf(rec);
    // Guards against a loop that ends early and so skips the checks on the rows it did not reach.
    EXPECT_EQ(id, t.Rows);
    rs->Close();
  }

  // A supplied object serves in place of a new one; one of another class
  // is given back and a new one made.
  for (bool bad : {false, true}) {
    SCOPED_TRACE(bad ? "wrong class" : "supplied");
    TSupplier supplier;
    supplier.Connection = c.get();
    supplier.Bad = bad;
    auto rs = NewRecordSet(*c, "SELECT id, o FROM cmd_lobs WHERE id <= 3 ORDER BY id");
    rs->ObjectSupplier = TPgObjectSupplier::Of<TSupplier, &TSupplier::Supply>(&supplier);
    rs->Open();
    // The rows are the same whether the supplied object was used or had to be replaced, so a wrong
    // supplier does not disturb the reading.
    EXPECT_EQ(ReadRows(*rs), (TRows{{"1", "lo 1"}, {"2", "lo 2"}, {"3", "lo 3"}}));
    EXPECT_GE(supplier.Supplied, 3);
    rs->Close();
  }
  c->GetInternalTransaction()->Rollback();
}

// ---- extended field information ---------------------------------------------------

TEST(PgCommandTest, ExtendedFieldInformation) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // Both tables are dropped in one statement, since the second refers to the first and would block
  // its removal if it were dropped alone.
  Exec(*c, "DROP TABLE IF EXISTS cmd_ext_b, cmd_ext_a");
  // Besides the primary key there is a unique constraint over id and name, and an index on id
  // follows. Neither may change the answer that id alone is the key.
  Exec(*c,
       "CREATE TABLE cmd_ext_a (id serial PRIMARY KEY, code int GENERATED ALWAYS AS IDENTITY, "
       "name text NOT NULL DEFAULT 'x', note text, UNIQUE (id, name))");
  Exec(*c, "CREATE INDEX ON cmd_ext_a (id)");
  Exec(*c, "CREATE TABLE cmd_ext_b (a_id int NOT NULL REFERENCES cmd_ext_a, qty int)");
  Exec(*c, "CREATE TEMP TABLE cmd_ext_t (k bigserial PRIMARY KEY)");
  Exec(*c, "INSERT INTO cmd_ext_a (name) VALUES ('n')");
  Exec(*c, "INSERT INTO cmd_ext_b VALUES (1, 2)");
  Exec(*c, "INSERT INTO cmd_ext_t DEFAULT VALUES");
  auto rs = NewRecordSet(*c, "SELECT a.*, b.qty AS amount, b.a_id FROM cmd_ext_a a JOIN cmd_ext_b b ON b.a_id = a.id "
                             "WHERE a.id = :id");
  rs->SetProp(prFieldOrigins, true);
  rs->SetProp(prFieldKeys, 1);
  rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{1});
  rs->Open();
  struct {
    const char* Field;
    const char* Actual;
    // Required does not simply mean NOT NULL: id is a primary key but fills itself and so is not
    // required, while name stays required in spite of its default. a_id refers to a key but is not
    // one itself.
    bool AutoInc, Required, Key;
  } expect[] = {{"id", "id", true, false, true},          {"code", "code", true, false, false},
                {"name", "name", false, true, false},     {"note", "note", false, false, false},
                {"amount", "qty", false, false, false},   {"a_id", "a_id", false, true, false}};
  for (const auto& e : expect) {
    SCOPED_TRACE(e.Field);
    auto* f = dynamic_cast<TPgSQLFieldDesc*>(rs->FieldByName(e.Field));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetActualName(), e.Actual);
    EXPECT_EQ(f->GetIsAutoIncrement(), e.AutoInc);
    EXPECT_EQ(f->GetRequired(), e.Required);
    EXPECT_EQ(f->IsKey, e.Key);
  }
  // The server gives the default with its cast, so only the literal inside it is looked for.
  EXPECT_NE(dynamic_cast<TPgSQLFieldDesc*>(rs->FieldByName("name"))->DefaultExpr.find("'x'"), std::string::npos);
  EXPECT_EQ(ReadRows(*rs).size(), 1u);
  rs->Close();
  // A temporary table lies in a schema of the session's own, and its key and sequence must be
  // found there too.
  auto temp = NewRecordSet(*c, "SELECT k FROM cmd_ext_t");
  temp->SetProp(prFieldKeys, 1);
  temp->Open();
  auto* k = dynamic_cast<TPgSQLFieldDesc*>(temp->FieldByName("k"));
  EXPECT_TRUE(k->IsKey);
  EXPECT_TRUE(k->GetIsAutoIncrement());
  temp->Close();
  Exec(*c, "DROP TABLE cmd_ext_b, cmd_ext_a, cmd_ext_t");
}

// ---- the scripted peer -------------------------------------------------------------

namespace {

// Takes the protocol version from the test, because the peer is started for one version and the
// connection must ask for the same.
std::unique_ptr<TPgSQLConnection> OpenPeer(lxtest::TPgPeer& peer, TProtocolVersion version) {
  auto c = NewConnection<TPgSQLConnection>();
  c->SetProp(prServer, "127.0.0.1");
  c->SetProp(prPort, peer.Port());
  c->SetProp(prDatabase, "db");
  c->SetProp(prUsername, "alice");
  c->SetProp(prProtocolVersion, int32_t{version});
  c->SetProp(prAutoCommit, true);
  c->Connect("");
  return c;
}

}  // namespace

TEST(PgCommandPeerTest, MoreParametersDescribedThanSentAreRefused) {
  // The peer describes three parameters for a statement that has two, a mismatch the command must
  // notice by itself.
  lxtest::TPgPeer peer({"--describe-params", "3"});
  auto c = OpenPeer(peer, pv30);
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetSQL("INSERT INTO t VALUES (:a, :b)");
  cmd->GetParams().GetItem(0)->SetValue(int32_t{1});
  cmd->GetParams().GetItem(1)->SetValue(int32_t{2});
  try {
    cmd->Execute();
    ADD_FAILURE() << "executed";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid parameters specified");
  }
  // The failed run must not leave the command half open; it has to be back in its starting state.
  EXPECT_EQ(cmd->GetCursorState(), csInactive);
  // The link is in step: the connection still answers.
  EXPECT_TRUE(c->CheckIsValid());
  c->Disconnect();
  EXPECT_EQ(peer.Line("PARSE "), "INSERT INTO t VALUES ($1, $2)");
  // The statement was parsed, but the mismatch was found before any values were sent.
  EXPECT_EQ(peer.Count("BIND"), 0);
}

TEST(PgCommandPeerTest, ProtocolTwoWritesValuesIntoTheText) {
  // Protocol 2 has no step that binds values, so they can only travel as literals in the text.
  lxtest::TPgPeer peer({"--proto", "2"});
  auto c = OpenPeer(peer, pv20);
  ASSERT_EQ(c->GetActiveProtocolVersion(), pv20);
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetSQL("UPDATE t SET a = :a, b = :b, c = :c WHERE d = ? AND e = ?");
  cmd->GetParams().GetItem(0)->SetValue(int32_t{-42});
  // The quote must be doubled in the literal. Otherwise the text would end after "it" and the rest
  // would be read as further statements.
  cmd->GetParams().GetItem(1)->SetValue("it's; DROP TABLE t; --");
  cmd->GetParams().GetItem(2)->SetNull(true);
  cmd->GetParams().GetItem(3)->SetValue(2.5);
  cmd->GetParams().GetItem(4)->SetValue(true);
  cmd->Execute();
  Variant v;
  cmd->GetProp(prUnprepared, v);
  EXPECT_TRUE(v.AsBoolean());
  // Field information by names and aliases of the select list.
  auto rs = NewRecordSet(*c, "SELECT id, name AS nm FROM items WHERE id = :id");
  rs->SetProp(prFieldOrigins, true);
  rs->SetProp(prFieldKeys, 1);
  rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{1});
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), (TRows{{"1", "first"}}));
  auto* id = dynamic_cast<TPgSQLFieldDesc*>(rs->FieldByName("id"));
  auto* nm = dynamic_cast<TPgSQLFieldDesc*>(rs->FieldByName("nm"));
  ASSERT_TRUE(id && nm);
  EXPECT_TRUE(id->GetIsAutoIncrement());
  // The same rule as with a real server: a column that fills itself is not required.
  EXPECT_FALSE(id->GetRequired());
  EXPECT_EQ(nm->GetActualName(), "name");
  EXPECT_TRUE(nm->GetRequired());
  EXPECT_FALSE(nm->GetIsAutoIncrement());
  rs->Close();
  c->Disconnect();
  std::string sent;
  for (const std::string& l : peer.Lines())
    if (l.rfind("QUERY UPDATE", 0) == 0) sent = l.substr(6);
  EXPECT_EQ(sent.rfind("UPDATE t SET a = ", 0), 0u) << sent;
  EXPECT_NE(sent.find("-42"), std::string::npos) << sent;
  EXPECT_NE(sent.find("'it''s; DROP TABLE t; --'"), std::string::npos) << sent;
  EXPECT_NE(sent.find("c = null"), std::string::npos) << sent;
  EXPECT_NE(sent.find("2.5"), std::string::npos) << sent;
  // No placeholder may remain, as there would be nothing to fill it.
  EXPECT_EQ(sent.find('$'), std::string::npos) << sent;
  EXPECT_NE(peer.Line("QUERY SELECT id, name AS nm FROM items WHERE id = 1"), "x");
}

// ---- the spare connection and catalog literals --------------------------------------

TEST(PgCommandTest, PartialFetchOutsideATransactionUsesTheSpareConnection) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  c->SetProp(prMultipleConnections, true);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "reading");
    // The division fails at row 30, within the third block of ten, so the error comes while
    // reading and not at the first fetch.
    auto rs = NewRecordSet(*c, fail ? "SELECT 1 / (g - 30) FROM generate_series(1, 100) g"
                                    : "SELECT g FROM generate_series(1, 100) g");
    rs->SetProp(prFetchAll, false);
    rs->SetProp(prFetchRows, 10);
    if (fail) {
      EXPECT_THROW(
          {
            rs->Open();
            ReadRows(*rs);
          },
          EPgError);
    } else {
      rs->Open();
      // The rows are read over another connection, which is what leaves the own one free for the
      // query that follows.
      EXPECT_EQ(static_cast<TPgSQLCommand*>(rs->GetCommand())->GetUsedConnection() != c.get(), true);
      // The own connection stays free meanwhile.
      EXPECT_EQ(c->QueryValue("SELECT 11"), "11");
      EXPECT_EQ(ReadRows(*rs).size(), 100u);
    }
    rs->Close();
    // After closing, the command points to its own connection again, also when the reading failed.
    EXPECT_EQ(static_cast<TPgSQLCommand*>(rs->GetCommand())->GetUsedConnection(), c.get());
    EXPECT_TRUE(c->HasSpareConnection());
  }
  // A statement the server refuses, and a record set freed while its rows
  // are still pending, give the spare connection back as well.
  {
    auto rs = NewRecordSet(*c, "SELECT nosuchcolumn FROM generate_series(1, 100) g");
    rs->SetProp(prFetchAll, false);
    rs->SetProp(prFetchRows, 10);
    EXPECT_THROW(rs->Open(), EPgError);
    // Open itself failed here, so no Close follows it; the way back has to be part of the failure.
    EXPECT_EQ(rs->GetPgCommand()->GetUsedConnection(), c.get());
    EXPECT_TRUE(c->HasSpareConnection());
  }
  {
    auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, 100) g");
    rs->SetProp(prFetchAll, false);
    rs->SetProp(prFetchRows, 10);
    rs->Open();
    // While rows are pending, the spare connection is lent out and none is at hand.
    EXPECT_FALSE(c->HasSpareConnection());
    // Freed without a Close on purpose: the destructor has to return the connection.
    rs.reset();
    EXPECT_TRUE(c->HasSpareConnection());
  }
  // The spare connection that comes back serves the next partial fetch.
  {
    auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, 30) g");
    rs->SetProp(prFetchAll, false);
    rs->SetProp(prFetchRows, 10);
    rs->Open();
    EXPECT_EQ(ReadRows(*rs).size(), 30u);
    rs->Close();
    EXPECT_TRUE(c->HasSpareConnection());
  }
  // Statements that read all their rows, or change data, keep to the own
  // connection.
  {
    auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, 30) g");
    rs->Open();
    // A record set left at its defaults reads all rows at once and so has no use for a second
    // connection.
    EXPECT_EQ(rs->GetPgCommand()->GetUsedConnection(), c.get());
    rs->Close();
  }
  // Inside a transaction the connection's own portal serves.
  c->GetInternalTransaction()->StartTransaction();
  auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, 100) g");
  rs->SetProp(prFetchAll, false);
  rs->SetProp(prFetchRows, 10);
  rs->Open();
  // A second connection would not see the changes of the open transaction, so the fetch has to
  // stay on this one even with several connections allowed.
  EXPECT_EQ(static_cast<TPgSQLCommand*>(rs->GetCommand())->GetUsedConnection(), c.get());
  EXPECT_EQ(ReadRows(*rs).size(), 100u);
  rs->Close();
  c->GetInternalTransaction()->Commit();
}

TEST(PgCommandTest, CatalogNamesStayLiteralsWithoutStandardStrings) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // With this off, a backslash in a plain literal escapes the next character. Doubling the quotes
  // is then not enough: for x\' the backslash would take the first quote and the second would end
  // the literal.
  Exec(*c, "SET standard_conforming_strings = off");
  Exec(*c, "SET escape_string_warning = off");
  for (const char* name : {"x\\' OR 1=1 --", "x' OR '1'='1", "\"we\\\"ird\""}) {
    SCOPED_TRACE(name);
    std::unique_ptr<TLxCommand> cmd = c->NewCommand();
    cmd->SetConnection(c.get());
    std::string sql;
    try {
      cmd->CreateProcCall(name, true, sql);
      ADD_FAILURE() << "found";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos) << e.what();
    }
  }
  // The backslash is part of the table's name. Its key is found only if the catalog query writes
  // that name so that the server reads a single backslash.
  Exec(*c, "DROP TABLE IF EXISTS \"cmd\\q\"");
  Exec(*c, "CREATE TABLE \"cmd\\q\" (id serial PRIMARY KEY)");
  auto rs = NewRecordSet(*c, "SELECT id FROM \"cmd\\q\"");
  rs->SetProp(prFieldKeys, 1);
  rs->Open();
  auto* id = dynamic_cast<TPgSQLFieldDesc*>(rs->FieldByName("id"));
  EXPECT_TRUE(id->IsKey);
  EXPECT_TRUE(id->GetIsAutoIncrement());
  rs->Close();
  Exec(*c, "DROP TABLE \"cmd\\q\"");
}

TEST(PgCommandTest, OneFormatPerColumnForBindingAndReading) {
  LX_SERVERS(servers);
  for (TProtocolVersion version : {pvAuto, pv30}) {
    SCOPED_TRACE(version == pv30 ? "3.0" : "automatic");
    // Built by hand and not with Open, because the protocol version has to be set before
    // connecting.
    auto c = NewConnection<TPgSQLConnection>();
    c->SetProp(prServer, servers.PgHost());
    c->SetProp(prPort, servers.PgPort());
    c->SetProp(prDatabase, "lx_utf8");
    c->SetProp(prUsername, servers.Value("LX_PG_ROLES_ADMIN_NAME"));
    c->SetProp(prPassword, servers.Value("LX_PG_ROLES_ADMIN_PASSWORD"));
    c->SetProp(prProtocolVersion, int32_t{version});
    c->Connect("");
    auto rs = NewRecordSet(*c, "SELECT :r::real AS r, :i::interval AS i, 'x'::text AS t");
    rs->GetCommand()->GetParams().GetItem(0)->SetValue(1.5);
    rs->GetCommand()->GetParams().GetItem(1)->SetValue("1 day");
    rs->Prepare();
    rs->Open();
    auto* r = dynamic_cast<TPgSQLFieldDesc*>(rs->FieldByName("r"));
    auto* t = dynamic_cast<TPgSQLFieldDesc*>(rs->FieldByName("t"));
    // The format of the real column depends on the protocol setting, text when automatic and
    // binary under 3.0. Should the description and the reading disagree, the value 1.5 below would
    // come out wrong.
    EXPECT_EQ(r->IsTextFormat, version != pv30);
    EXPECT_FALSE(t->IsTextFormat);
    EXPECT_EQ(ReadRows(*rs), (TRows{{"1.5", "1 day", "x"}}));
    rs->Close();
    rs->Unprepare();
  }
}

TEST(PgCommandTest, NoConnectionOrAClosedOneGiveAClearError) {
  // Stands before the servers are looked up, as this part needs none.
  TPgSQLCommand alone;
  alone.SetSQL("SELECT :a");
  try {
    alone.Execute();
    ADD_FAILURE() << "executed";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Connection is not defined");
  }
  LX_SERVERS(servers);
  auto c = Open(servers);
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  // A text of nothing but blanks must raise and not be sent.
  cmd->SetSQL("   ");
  EXPECT_THROW(cmd->Execute(), Exception);
  cmd->SetSQL("SELECT :a");
  cmd->GetParams().GetItem(0)->SetValue(int32_t{1});
  // Closed behind the command's back. Both the command and a record set made afterwards have to
  // raise an error of their own.
  c->Disconnect();
  EXPECT_THROW(cmd->Execute(), Exception);
  auto rs = NewRecordSet(*c, "SELECT 1");
  EXPECT_THROW(rs->Open(), Exception);
}

TEST(PgCommandTest, LargeObjectParameterWritesItsDataFirst) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "DROP TABLE IF EXISTS cmd_lo");
  Exec(*c, "CREATE TABLE cmd_lo (o oid)");
  c->GetInternalTransaction()->StartTransaction();
  // Created by the test, which keeps its own reference and gives it up with Release at the end.
  auto* lo = new TPgSQLLargeObject(c.get());
  const char data[] = "large object bytes";
  // One less than the array size, so the closing zero of the literal does not become part of the
  // data.
  lo->Write(0, sizeof data - 1, data);
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetSQL("INSERT INTO cmd_lo VALUES (:o)");
  TParamDesc* p = cmd->GetParams().GetItem(0);
  p->SetDataType(dtPgLargeObject);
  p->SetObject(lo);
  p->SetNull(false);
  cmd->Execute();
  // The object had no place in the database until now. The command has to create it and write its
  // data before the INSERT, which needs the OID as its value.
  EXPECT_TRUE(lo->HasOID());
  EXPECT_EQ(c->QueryValue("SELECT o FROM cmd_lo"), std::to_string(lo->GetOID()));
  EXPECT_EQ(c->QueryValue("SELECT convert_from(lo_get(o), 'UTF8') FROM cmd_lo"), "large object bytes");
  // The command is freed while the test still holds its reference, so the object stays valid until
  // Release.
  cmd.reset();
  c->GetInternalTransaction()->Rollback();
  lo->Release();
  Exec(*c, "DROP TABLE cmd_lo");
}

TEST(PgCommandTest, ARecordSetRunsAgainWithNewValues) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "opened");
    auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, :n) g");
    if (prepared) rs->Prepare();
    // The count falls and then rises, so rows left over from an earlier run would be noticed as
    // well as missing ones.
    for (int32_t n : {3, 1, 40}) {
      rs->GetCommand()->GetParams().GetItem(0)->SetValue(n);
      rs->Open();
      EXPECT_EQ(ReadRows(*rs).size(), static_cast<size_t>(n));
      rs->Close();
    }
    if (prepared) rs->Unprepare();
  }
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetSQL("SELECT :a::int");
  cmd->Prepare();
  for (int32_t a : {1, 2, 3}) {
    cmd->GetParams().GetItem(0)->SetValue(a);
    cmd->Execute();
    // After a run, a command that was prepared by hand goes back to prepared, not to inactive, and
    // so can run with the next value at once.
    EXPECT_EQ(cmd->GetCursorState(), csPrepared);
  }
  cmd->Unprepare();
  EXPECT_EQ(c->QueryValue("SELECT 12"), "12");
}

TEST(PgCommandTest, PartialFetchInATransactionThroughPortalOrCursor) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  c->SetProp(prMultipleConnections, false);
  c->GetInternalTransaction()->StartTransaction();
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "cursor" : "portal");
    auto rs = NewRecordSet(*c, "SELECT g, :tag::text AS tag FROM generate_series(1, 95) g");
    rs->SetProp(prSimpleQueryMode, simple);
    rs->SetProp(prFetchAll, false);
    rs->SetProp(prFetchRows, 10);
    // Contains a quote: in simple mode the value is written into the text of the cursor's query
    // and must still be the same afterwards.
    rs->GetCommand()->GetParams().GetItem(0)->SetValue("t'1");
    rs->Open();
    TRows rows = ReadRows(*rs);
    // 95 rows are nine full blocks of ten and one of five, so the last fetch comes back short.
    ASSERT_EQ(rows.size(), 95u);
    EXPECT_EQ(rows[94], (std::vector<std::string>{"95", "t'1"}));
    rs->Close();
  }
  c->GetInternalTransaction()->Commit();
  EXPECT_EQ(c->QueryValue("SELECT 13"), "13");
}

TEST(PgCommandTest, PartialFetchOutsideATransactionReadsInTheBackground) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // With no second connection allowed and no transaction open, the pending rows must be taken in
  // on this connection.
  c->SetProp(prMultipleConnections, false);
  auto rs = NewRecordSet(*c, "SELECT g, repeat('z', g % 30) AS s FROM generate_series(1, :n) g");
  rs->SetProp(prFetchAll, false);
  rs->SetProp(prFetchRows, 10);
  rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{5000});
  rs->Open();
  EXPECT_EQ(static_cast<TPgSQLCommand*>(rs->GetCommand())->GetUsedConnection(), c.get());
  // The connection answers other statements while the rows are pending.
  EXPECT_EQ(c->QueryValue("SELECT 14"), "14");
  Exec(*c, "SELECT 1");
  TRows rows = ReadRows(*rs);
  ASSERT_EQ(rows.size(), 5000u);
  // 5000 % 30 is 20, so the last row ends in twenty letters. Checking them shows that the
  // statements run in between did not damage the rows.
  EXPECT_EQ(rows[4999], (std::vector<std::string>{"5000", std::string(5000 % 30, 'z')}));
  rs->Close();
  EXPECT_EQ(c->QueryValue("SELECT 15"), "15");
}

TEST(PgCommandTest, AMissingRoutineIsNamedWithItsSchema) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  for (const char* name : {"cmd_nothing", "pg_catalog.cmd_nothing"}) {
    std::unique_ptr<TLxCommand> cmd = c->NewCommand();
    cmd->SetConnection(c.get());
    std::string sql;
    try {
      cmd->CreateProcCall(name, true, sql);
      ADD_FAILURE() << name;
    } catch (const Exception& e) {
      // A name given without a schema is reported with public, one with a schema keeps its own.
      // The first letter tells the two names apart.
      EXPECT_STREQ(e.what(), name[0] == 'p' ? "Stored procedure \"pg_catalog\".\"cmd_nothing\" not found"
                                            : "Stored procedure \"public\".\"cmd_nothing\" not found");
    }
  }
}

TEST(PgCommandTest, TheCommandTimeoutRulesTheReplies) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // The connection's time-out is for connecting; a statement has its own.
  c->SetProp(prConnectionTimeout, 1);
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  // The sleep lasts longer than the connection's limit of one second and must still succeed.
  cmd->SetSQL("SELECT pg_sleep(1.5)");
  cmd->Execute();
  EXPECT_EQ(c->QueryValue("SELECT 16"), "16");
  auto other = Open(servers);
  std::unique_ptr<TLxCommand> limited = other->NewCommand();
  limited->SetConnection(other.get());
  // Set on the command, unlike the limit above. With the value 1 a sleep of three seconds has to
  // raise.
  limited->SetProp(prCode89, int32_t{1});
  limited->SetSQL("SELECT pg_sleep(3)");
  EXPECT_THROW(limited->Execute(), Exception);
}

// Under protocol 3.0 a statement without parameters that needs no
// description runs as one simple query (so a text may hold several); one
// with parameters is always bound. The protocol setting 3.0, prepare mode 1
// or a query that is described prepare it on the server.
TEST(PgCommandTest, WhichStatementsRunAsOneSimpleQuery) {
  LX_SERVERS(servers);
  struct TCase {
    const char* SQL;
    TProtocolVersion Protocol;
    int32_t PrepareMode;
    // The expected answer to whether the statement runs without being prepared. The same INSERT
    // with a parameter appears with mode 2 and mode 0 and gives opposite answers.
    bool Simple;
  };
  const TCase cases[] = {
      {"CREATE TEMP TABLE cmd_su (x int); CREATE INDEX ON cmd_su (x)", pvAuto, 2, true},
      {"INSERT INTO cmd_su VALUES (1); INSERT INTO cmd_su VALUES (2)", pvAuto, 2, true},
      {"UPDATE cmd_su SET x = x + 1", pvAuto, 2, true},
      {"INSERT INTO cmd_su VALUES (:a)", pvAuto, 2, false},
      {"INSERT INTO cmd_su VALUES (:a)", pvAuto, 0, true},
      {"SELECT 1", pvAuto, 2, false},
      {"WITH a AS (SELECT 1) SELECT * FROM a", pvAuto, 2, false},
      {"SHOW search_path", pvAuto, 2, false},
      {"SET search_path = public", pv30, 2, false},
      {"INSERT INTO cmd_su VALUES (3)", pvAuto, 1, false},
  };
  // One connection for each protocol, made on first use and indexed by the version. The cases with
  // pvAuto have to share theirs, since the temporary table exists only in that session.
  std::unique_ptr<TPgSQLConnection> byProtocol[3];
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.SQL);
    auto& c = byProtocol[t.Protocol];
    if (!c) {
      c = NewAdminConnection(servers);
      c->SetProp(prProtocolVersion, static_cast<int32_t>(t.Protocol));
      c->Connect("");
    }
    std::unique_ptr<TLxCommand> cmd = c->NewCommand();
    cmd->SetConnection(c.get());
    cmd->SetProp(prPrepareMode, t.PrepareMode);
    cmd->SetSQL(t.SQL);
    if (cmd->GetParams().Count() > 0) cmd->GetParams().GetItem(0)->SetValue(Variant(int32_t{4}));
    // Only the automatic cases are run, so the table's final contents depend on them alone and on
    // their order.
    if (t.Protocol == pvAuto) cmd->Execute();
    cmd->Prepare();
    Variant unprepared;
    cmd->GetProp(prUnprepared, unprepared);
    EXPECT_EQ(unprepared.AsBoolean(), t.Simple);
    cmd->Unprepare();
  }
  // The rows 1 and 2 become 2 and 3 by the UPDATE; then 4 is inserted twice and 3 once. More rows
  // would mean that the Prepare after each Execute had run a statement again.
  EXPECT_EQ(byProtocol[pvAuto]->QueryValue("SELECT string_agg(x::text, ',' ORDER BY x) FROM cmd_su"), "2,3,3,4,4");
}

// The types sent with Parse follow the parameters (none for a parameter
// without a data type): a statement prepared with others is parsed again
// before it runs, a batch with the types of its parameters' rows.
TEST(PgCommandTest, AStatementIsParsedAgainForOtherParameterTypes) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  auto rs = NewRecordSet(*c, "SELECT :a::text");
  rs->SetProp(prSimpleQueryMode, false);
  // Without this property no types are sent and a change of type would not matter.
  rs->GetCommand()->SetProp(prParamTypesInParse, true);
  TParamDesc* a = rs->GetCommand()->GetParams().GetItem(0);
  a->SetDataType(dtInt32);
  a->SetValue(Variant(int32_t{1}));
  rs->Prepare();
  auto* command = static_cast<TPgSQLCommand*>(rs->GetCommand());
  EXPECT_FALSE(command->ParseTypesChanged());
  a->SetDataType(dtInt64);
  // Two to the power of 40 does not fit in int4, so the old statement could not carry it whole.
  a->SetValue(Variant(int64_t{1} << 40));
  EXPECT_TRUE(command->ParseTypesChanged());
  // Parsed again as int8: the value arrives whole.
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), (TRows{{"1099511627776"}}));
  // The statement was parsed with the new type during Open, so the two agree again.
  EXPECT_FALSE(command->ParseTypesChanged());
  rs->Close();
  rs->Unprepare();
  // Without a data type the server infers the type.
  auto untyped = NewRecordSet(*c, "SELECT :a::text");
  untyped->SetProp(prSimpleQueryMode, false);
  untyped->GetCommand()->SetProp(prParamTypesInParse, true);
  untyped->GetCommand()->GetParams().GetItem(0)->SetValue(Variant("x"));
  untyped->Prepare();
  // An OID of zero in a Parse message leaves the type to the server.
  EXPECT_EQ(static_cast<TPgSQLCommand*>(untyped->GetCommand())->GetStatement()->ParamTypes, std::vector<uint32_t>{0});
  untyped->Unprepare();

  Exec(*c, "CREATE TEMP TABLE cmd_pt (v numeric, t text)");
  std::unique_ptr<TLxCommand> ins = c->NewCommand();
  ins->SetConnection(c.get());
  ins->SetProp(prPrepareMode, 2);
  ins->SetProp(prParamTypesInParse, true);
  // Both uses of :v share one parameter, so the second column records the type the server gave to
  // the value stored in the first.
  ins->SetSQL("INSERT INTO cmd_pt VALUES (:v, pg_typeof(:v)::text)");
  TParamDesc* v = ins->GetParams().GetItem(0);
  for (uint16_t type : {dtInt32, dtInt64}) {
    v->SetDataType(type);
    v->SetArraySize(2);
    // The type numbers serve as values: 9 and 10 are stored in the round with dtInt32, 10 and 11
    // in the round with dtInt64.
    v->SetItemValue(0, Variant(int32_t{type}));
    v->SetItemValue(1, Variant(int32_t{type + 1}));
    ins->ExecuteBatch(2, 0);
    ins->Unprepare();
  }
  // The value 10 was stored once under each type. It appears with both names, which shows that the
  // second batch was parsed with its own type and did not reuse the first.
  EXPECT_EQ(c->QueryValue("SELECT string_agg(v || ' ' || t, ',' ORDER BY v, t) FROM cmd_pt"),
            "9 integer,10 bigint,10 integer,11 bigint");
}
