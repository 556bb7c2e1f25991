// The loaders: the row and column bookkeeping of the base, the COPY
// statement text, and COPY loads against the real server in the text and
// the binary form (every native type, columns out of order, server errors
// at the end, failures on the client's side); the COPY data byte for byte
// through the scripted peer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PgPeer.h"
#include "access/LxLoader.h"
#include "core/LxTimeStamp.h"
#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"
#include "postgres/PgLoader.h"
#include "PgTestConnection.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

// The message of what f raises ("" when it raises nothing).
std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // The text is copied into the returned string here, because what() points into an exception
    // that is gone once the handler ends.
    return e.what();
  }
  return std::string();
}

// With a connection the loader comes from that connection's NewLoader and is attached to it. With
// null the result is a bare loader without a connection, which the checks before a load rely on.
// Tests declare the connection before the loader, so the loader is destroyed first and can still
// end an open COPY on it.
std::unique_ptr<TPgSQLLoader> NewPgLoader(TPgSQLConnection* c) {
  std::unique_ptr<TLxLoader> base = c ? c->NewLoader() : std::make_unique<TPgSQLLoader>();
  std::unique_ptr<TPgSQLLoader> loader(dynamic_cast<TPgSQLLoader*>(base.release()));
  if (loader && c) loader->SetConnection(c);
  return loader;
}

// A column described by hand: name, storage form and PostgreSQL type.
void AddColumn(TLxLoader& loader, const std::string& name, uint16_t dataType, uint16_t subType) {
  // The new column belongs to the loader, so nothing is freed here. Its position is the number
  // PutColumnData takes: the first call describes column 0, the second column 1.
  TLxLoaderColumn* c = loader.CreateColumn();
  c->SetName(name);
  c->SetDataType(dataType);
  c->SetSubDataType(subType);
  // The parameter is the base loader, so the column may be of another class. The cast picks out
  // the PostgreSQL columns, which need their type code set a second time through SetSubType.
  if (auto* pg = dynamic_cast<TPgSQLLoaderColumn*>(c)) pg->SetSubType(subType);
}

}  // namespace

// ---- the base: rows, columns, properties ---------------------------------------------

TEST(LxLoaderTest, RowAndColumnNumbersAreChecked) {
  // All steps run on this one loader with two columns, so each step starts from the row the
  // previous one left and the table cannot be reordered. Row numbers passed in count from 1 while
  // GetCurrentRow counts from 0, with -1 for no row yet: putting row 4 leaves 3.
  TLxLoader loader;
  loader.SetTableName("t");
  loader.CreateColumn();
  loader.CreateColumn();
  loader.Prepare();
  const std::string row = "Invalid row number", column = "Invalid column number";
  struct {
    int32_t Col, Row;
    std::string Error;
    int32_t CurrentRow;  // after the call
  } steps[] = {
      {0, 2, row, -1},         // the first value goes to row 1
      {0, 0, row, -1},
      {0, 1, "", 0},
      {1, 1, "", 0},           // the current row again
      {0, 3, row, 0},          // two ahead
      {0, 2, "", 1},
      {0, 3, "", 2},
      {1, 3, "", 2},
      {0, 4, "", 3},
      {0, 3, row, 3},          // back
      {0, 6, row, 3},
      {2, 4, column, 3},       // the column count itself
      {-1, 4, column, 3},      // negative
      {INT32_MIN, 5, column, 3},
      {0, INT32_MAX, row, 3},
      {0, INT32_MIN, row, 3},
      {1, 5, "", 4},
  };
  // A put may name the current row or the one after it. With the current row at 0, row 3 is two
  // ahead and is refused, then row 2 is taken and moves it to 1. A refused put leaves the current
  // row alone: column INT32_MIN with row 5 fails and stays at 3, so the last step can still open
  // row 5.
  for (const auto& s : steps) {
    SCOPED_TRACE(Format("col %d row %d", s.Col, s.Row));
    EXPECT_EQ(Raised([&] { loader.PutColumnData(s.Col, s.Row, Variant(int32_t{1})); }), s.Error);
    EXPECT_EQ(loader.GetCurrentRow(), s.CurrentRow);
  }
  // Reset forgets the position, so numbering starts over and row 2 is refused again, just as in
  // the first step.
  loader.Reset();
  EXPECT_EQ(loader.GetCurrentRow(), -1);
  EXPECT_EQ(loader.GetLoadedRows(), 0);
  EXPECT_EQ(Raised([&] { loader.PutColumnData(0, 2, Variant(int32_t{1})); }), row);
}

TEST(LxLoaderTest, TableNameAndProperties) {
  TLxLoader loader;
  // A name of nothing but blanks, tabs or line ends counts as no name, and Prepare is where that
  // is found; SetTableName itself accepts it.
  for (const char* name : {"", "   ", "\t\r\n"}) {
    SCOPED_TRACE(Format("table name '%s'", name));
    loader.SetTableName(name);
    EXPECT_EQ(Raised([&] { loader.Prepare(); }), "TableName must be defined");
  }
  Variant v;
  // These are the defaults that the other tests build on: names are not quoted unless they need
  // it, and property 95 is on, so cells left out of a row load as null.
  ASSERT_TRUE(loader.GetProp(prQuoteNames, v));
  EXPECT_FALSE(v.AsBoolean());
  ASSERT_TRUE(loader.GetProp(prCode95, v));
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_TRUE(loader.SetProp(prQuoteNames, true));
  EXPECT_TRUE(loader.SetProp(prCode95, false));
  EXPECT_TRUE(loader.GetQuoteNames());
  EXPECT_FALSE(loader.GetFlag95());
  EXPECT_TRUE(loader.GetInitFlag());
  // A code the class does not handle raises instead of returning false. prSendThreshold is such a
  // code for the base, though the COPY loader further down accepts it.
  EXPECT_THROW(loader.SetProp(prAutoCommit, true), EAssertionFailed);
  EXPECT_THROW(loader.GetProp(prSendThreshold, v), EAssertionFailed);

  // The COPY loader's own codes, and the base's through it.
  TPgSQLLoader pg;
  ASSERT_TRUE(pg.GetProp(prSendThreshold, v));
  EXPECT_EQ(v.AsInteger(), 8192);
  ASSERT_TRUE(pg.GetProp(prTextFormat, v));
  EXPECT_FALSE(v.AsBoolean());
  // Zero is a valid threshold and does not mean the default: CopyDataByteForByte uses it to have
  // each row sent in a message of its own.
  EXPECT_TRUE(pg.SetProp(prSendThreshold, 0));
  EXPECT_TRUE(pg.SetProp(prTextFormat, true));
  EXPECT_TRUE(pg.SetProp(prQuoteNames, true));
  EXPECT_EQ(pg.GetSendThreshold(), 0);
  EXPECT_TRUE(pg.GetTextFormat());
  EXPECT_TRUE(pg.GetQuoteNames());
  EXPECT_THROW(pg.SetProp(prRowsAffected, 1), EAssertionFailed);
}

TEST(PgLoaderTest, NothingIsPutBeforeAPreparedLoad) {
  // Without a connection Prepare must fail, and the failure must leave the loader in the same
  // state as before the call. The put after it is therefore refused with the same message as the
  // put before any Prepare.
  auto loader = NewPgLoader(nullptr);
  AddColumn(*loader, "a", dtInt32, dtInt32);
  EXPECT_EQ(Raised([&] { loader->PutColumnData(0, 1, Variant(int32_t{1})); }),
            "The PutColumnData method must be called from the OnPutData event only");
  loader->SetTableName("t");
  EXPECT_EQ(Raised([&] { loader->Prepare(); }), "Connection is not defined");
  EXPECT_EQ(Raised([&] { loader->PutColumnData(0, 1, Variant(int32_t{1})); }),
            "The PutColumnData method must be called from the OnPutData event only");
  // Finishing a load that never started does nothing.
  EXPECT_NO_THROW(loader->FlushRow());
  // FinishLoad has to be harmless when no COPY is open, since callers may reach it after a Prepare
  // or a put that raised.
  EXPECT_NO_THROW(loader->FinishLoad());
}

TEST(PgLoaderTest, CopyStatementNamesAreIdentifiers) {
  // With QuoteNames off, a plain name is folded to lower case and left bare, while a reserved word
  // or a name with special characters is quoted. A part already in quotes keeps its case. With it
  // on, every part between dots is quoted as written. A quote inside a name is doubled in both
  // modes, so b"c becomes "b""c" and cannot close the identifier early.
  struct {
    const char* Table;
    std::vector<std::string> Columns;
    bool QuoteNames, Binary;
    const char* Text;
  } cases[] = {
      {"orders", {"id", "note"}, false, true, "COPY BINARY orders(id, note) FROM STDIN"},
      {"Orders", {"Id", "Note"}, false, false, "COPY orders(id, note) FROM STDIN"},
      {"Orders", {"Id", "select"}, true, false, "COPY \"Orders\"(\"Id\", \"select\") FROM STDIN"},
      {"public.MyTable", {"a"}, true, true, "COPY BINARY \"public\".\"MyTable\"(\"a\") FROM STDIN"},
      {"  spaced  ", {" a "}, false, false, "COPY spaced(a) FROM STDIN"},
      {"\"Mixed Case\".t", {"\"Col\"", "order", "user"}, false, false,
       "COPY \"Mixed Case\".t(\"Col\", \"order\", \"user\") FROM STDIN"},
      // Text that would end the statement or add to it stays inside one name.
      {"t(a) FROM STDIN; DROP TABLE x; --", {"a"}, false, false,
       "COPY \"t(a) from stdin; drop table x; --\"(a) FROM STDIN"},
      {"t", {"a\") FROM STDIN; DROP TABLE x; --", "b\"c", "$1", "?", ":p"}, false, false,
       "COPY t(\"a\"\") from stdin; drop table x; --\", \"b\"\"c\", \"$1\", \"?\", \":p\") FROM STDIN"},
      {"t", {"a\") FROM STDIN; --"}, true, false, "COPY \"t\"(\"a\"\") FROM STDIN; --\") FROM STDIN"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Text);
    // The statement text needs neither a connection nor a prepared load, so a bare loader is
    // enough and the expected strings can be compared exactly.
    TPgSQLLoader loader;
    loader.SetTableName(t.Table);
    loader.SetProp(prQuoteNames, t.QuoteNames);
    for (const std::string& name : t.Columns) AddColumn(loader, name, dtInt32, dtInt32);
    EXPECT_EQ(loader.CopyStatementText(t.Binary), t.Text);
  }
}

// ---- against the real server ------------------------------------------------------------

namespace {

std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s, const std::string& database = "lx_utf8",
                                       bool autoCommit = true) {
  auto c = NewAdminConnection(s, database, autoCommit);
  // With geometric values as objects the columns of TypeColumns such as point and circle have a
  // binary form. The test of every type needs that, as it expects AllColumnsBinary to hold.
  c->SetProp(prGeometryAsObjects, true);
  c->Connect("");
  return c;
}

// Describes the loader's columns from the table's own columns, in the order
// given.
void DescribeColumns(TPgSQLConnection& c, TPgSQLLoader& loader, const std::string& table,
                     const std::string& columns) {
  std::unique_ptr<TLxRecordSet> rs = c.NewRecordSet();
  rs->SetConnection(&c);
  // WHERE false returns no rows but still describes the fields, which is all FillColumn needs. The
  // order of the select list becomes the column numbering: "id, t, v" gives 0, 1 and 2 whatever
  // the order in the table.
  rs->SetSQL("SELECT " + columns + " FROM " + table + " WHERE false");
  rs->Open();
  for (int32_t i = 0; i < rs->GetFields().Count(); ++i)
    loader.FillColumn(*loader.CreateColumn(), *rs->GetFields().GetItems(i));
  rs->Close();
}

// The rows of a table as one text, in the order of id.
std::string TableText(TPgSQLConnection& c, const std::string& table) {
  // Two tables are equal when row count and digest agree. The ORDER BY inside string_agg is needed
  // because rows otherwise arrive in no fixed order and the digest would vary. Over an empty table
  // string_agg gives null, so the result is "0 -" and not a null value.
  return c.QueryValue("SELECT count(*) || ' ' || coalesce(md5(string_agg(t::text, E'\\n' ORDER BY id)), '-') FROM " +
                      table + " t");
}

// The counterpart of pg_temp.lx_p: Pad(7, 2) gives "07". They differ when a number is wider than
// the width, which lpad cuts and this function keeps, so the expressions reduce their values
// first, as (i * 7) % 1000000 does for six digits.
std::string Pad(int64_t v, int width) { return Format("%0*lld", width, static_cast<long long>(v)); }

// One column of the table of every type: its SQL type, the value of row i
// as the server computes it, and as the loader is given it.
struct TTypeColumn {
  const char* Name;
  const char* Type;
  const char* Expr;  // of i; pg_temp.lx_p(n, w) pads n with zeros to w digits
  // Must yield the same value as Expr for each i that is loaded. When the Variant carries a value
  // object, its reference passes to the caller, who releases it after the put.
  std::function<Variant(int64_t)> Value;
};

Variant Text(std::string s) { return Variant(std::move(s)); }

const std::vector<TTypeColumn>& TypeColumns() {
  // This list drives the CREATE TABLE, the reference INSERT, the select list and the loader's
  // numbering, so a new type needs one entry here. In SQL i is an int4, so products that outgrow
  // it need the cast to int8: row 100000 of c_int8 is 100000300000. The money value is given in
  // ten-thousandths: for i = 1, (100 + 25) * 100 = 12500, which is 1.25.
  static const std::vector<TTypeColumn> columns = {
      {"c_int2", "int2", "(i % 30000 - 15000)::int2", [](int64_t i) { return Variant(int16_t(i % 30000 - 15000)); }},
      {"c_int8", "int8", "i::int8 * 1000003", [](int64_t i) { return Variant(int64_t{i * 1000003}); }},
      {"c_bool", "bool", "i % 2 = 0", [](int64_t i) { return Variant(i % 2 == 0); }},
      {"c_float4", "float4", "(i * 0.5)::float4", [](int64_t i) { return Variant(float(i) * 0.5f); }},
      {"c_float8", "float8", "i * 0.25::float8 + 1e10", [](int64_t i) { return Variant(double(i) * 0.25 + 1e10); }},
      {"c_numeric", "numeric(24,6)", "(i::text || '9876543210.123456')::numeric",
       [](int64_t i) { return Text(std::to_string(i) + "9876543210.123456"); }},
      {"c_numeric_any", "numeric", "(i::int8 * 7)::numeric", [](int64_t i) { return Variant(int64_t{i * 7}); }},
      {"c_money", "money", "(i + 0.25)::numeric::money",
       [](int64_t i) { return VarFromCurrency((i * 100 + 25) * 100); }},
      {"c_text", "text",
       "CASE WHEN i % 13 = 0 THEN E'\\\\.' WHEN i % 5 = 0 THEN E'tab\\there\\nline\\r\\\\back''q\"\\u00e9\\u20ac' || i "
       "ELSE 'row ' || i END",
       [](int64_t i) {
         // The branches must be tried in the same order as in the SQL CASE: row 65 is divisible by
         // 13 and by 5 and takes this one. A backslash and a dot alone on a line end COPY data in
         // text form, so the value checks that the loader escapes the backslash.
         if (i % 13 == 0) return Text("\\.");
         if (i % 5 == 0) return Text("tab\there\nline\r\\back'q\"\xC3\xA9\xE2\x82\xAC" + std::to_string(i));
         return Text("row " + std::to_string(i));
       }},
      {"c_varchar", "varchar(40)", "'v' || i", [](int64_t i) { return Text("v" + std::to_string(i)); }},
      {"c_bpchar", "char(10)", "'c' || i", [](int64_t i) { return Text("c" + std::to_string(i)); }},
      {"c_name", "name", "'n' || i", [](int64_t i) { return Text("n" + std::to_string(i)); }},
      {"c_char", "\"char\"", "chr(97 + i % 26)::\"char\"",
       [](int64_t i) { return Text(std::string(1, char('a' + i % 26))); }},
      {"c_bytea", "bytea", "decode(lpad(to_hex(i % 256), 2, '0') || '005cff27' || lpad(to_hex((i / 256) % 256), 2, '0'), 'hex')",
       [](int64_t i) {
         // The fixed bytes in the middle are a zero, a backslash, 255 and a single quote, and the
         // outer two come from i. Row 300 gives 44 (2c) first and 1 last, so the value is
         // 2c005cff2701 on both sides. The explicit length is needed because of the zero byte.
         const uint8_t b[] = {uint8_t(i & 255), 0, 92, 255, 39, uint8_t((i >> 8) & 255)};
         return BytesToVarArray(b, sizeof b);
       }},
      {"c_date", "date", "date '2000-01-01' + i % 5000",
       [](int64_t i) { return VarFromDateTime(36526.0 + double(i % 5000)); }},
      {"c_time", "time",
       "(pg_temp.lx_p((i / 3600) % 24, 2) || ':' || pg_temp.lx_p((i / 60) % 60, 2) || ':' || pg_temp.lx_p(i % 60, 2) || '.' || "
       "pg_temp.lx_p((i * 7) % 1000000, 6))::time",
       [](int64_t i) {
         // Row 3661 gives 01:01:01.025627: one hour, one minute, one second, and 3661 * 7 = 25627
         // padded to six digits. Without the padding the fraction would read as .25627, a
         // different time.
         return Text(Pad((i / 3600) % 24, 2) + ":" + Pad((i / 60) % 60, 2) + ":" + Pad(i % 60, 2) + "." +
                     Pad((i * 7) % 1000000, 6));
       }},
      {"c_timetz", "timetz", "(pg_temp.lx_p(i % 24, 2) || ':' || pg_temp.lx_p(i % 60, 2) || ':' || pg_temp.lx_p((i / 60) % 60, 2) || '+02')::timetz",
       [](int64_t i) { return Text(Pad(i % 24, 2) + ":" + Pad(i % 60, 2) + ":" + Pad((i / 60) % 60, 2) + "+02"); }},
      {"c_timestamp", "timestamp",
       "('2001-' || pg_temp.lx_p(1 + i % 12, 2) || '-' || pg_temp.lx_p(1 + i % 28, 2) || ' ' || pg_temp.lx_p(i % 24, 2) || ':' || "
       "pg_temp.lx_p(i % 60, 2) || ':' || pg_temp.lx_p((i / 60) % 60, 2) || '.' || pg_temp.lx_p((i * 13) % 1000000, 6))::timestamp",
       [](int64_t i) {
         // The last field counts microseconds, like the six-digit fraction in the SQL. Row 1 is
         // 2001-02-02 01:01:00.000013. The day stays within 1 to 28, so every month accepts it.
         TSQLTimeStamp ts{2001, uint16_t(1 + i % 12), uint16_t(1 + i % 28), uint16_t(i % 24), uint16_t(i % 60),
                          uint16_t((i / 60) % 60), uint32_t((i * 13) % 1000000)};
         return VarSQLTimeStampCreate(ts);
       }},
      // A value object: the loader holds its own reference while it keeps it.
      {"c_timestamptz", "timestamptz", "timestamptz '2000-01-01 00:00:00+00' + (i::int8 * 123456789) * interval '1 microsecond'",
       [](int64_t i) {
         // There is no Release here, since the reference made by new leaves with the Variant and
         // the load loop gives it up after the put. Microseconds count from 2000-01-01 UTC, so row
         // 1 is 123.456789 seconds after that moment, as in the SQL.
         auto* ts = new TPgTimeStamp();
         ts->SetWithTimeZone(true);
         ts->SetAsUTCMicroseconds(i * 123456789);
         Variant v;
         SharedObjectToVariant(ts, v);
         return v;
       }},
      {"c_interval", "interval",
       "make_interval(years => i % 5, months => i % 12, days => i % 30, hours => i % 24, mins => i % 60, "
       "secs => (i / 60) % 60)",
       [](int64_t i) {
         // Row 61 becomes "1 years 1 mons 1 days 13:01:01". The seconds come from i / 60, so they
         // change once in sixty rows while the minutes change with each row.
         return Text(Format("%d years %d mons %d days %02d:%02d:%02d", int(i % 5), int(i % 12), int(i % 30),
                            int(i % 24), int(i % 60), int((i / 60) % 60)));
       }},
      {"c_uuid", "uuid", "(lpad(to_hex(i), 8, '0') || '-0000-4000-8000-' || lpad(to_hex(i * 7), 12, '0'))::uuid",
       [](int64_t i) { return Text(Format("%08llx-0000-4000-8000-%012llx", (long long)i, (long long)(i * 7))); }},
      {"c_jsonb", "jsonb", "jsonb_build_object('i', i, 's', E'x\\ty')",
       [](int64_t i) { return Text(Format("{\"i\": %d, \"s\": \"x\\ty\"}", int(i))); }},
      {"c_oid", "oid", "(3000000000::int8 + i)::oid", [](int64_t i) { return Variant(uint32_t(3000000000u + i)); }},
      {"c_point", "point", "point(i, 2.5)", [](int64_t i) { return Text(Format("(%d,2.5)", int(i))); }},
      {"c_lseg", "lseg", "lseg(point(0, 0), point(i, 1))", [](int64_t i) { return Text(Format("[(0,0),(%d,1)]", int(i))); }},
      {"c_box", "box", "box(point(i, 2), point(0, 0))", [](int64_t i) { return Text(Format("(%d,2),(0,0)", int(i))); }},
      {"c_path", "path", "('[(0,0),(' || i || ',1),(2,3)]')::path",
       [](int64_t i) { return Text(Format("[(0,0),(%d,1),(2,3)]", int(i))); }},
      {"c_polygon", "polygon", "('((0,0),(' || i || ',1),(2,3))')::polygon",
       [](int64_t i) { return Text(Format("((0,0),(%d,1),(2,3))", int(i))); }},
      {"c_circle", "circle", "circle(point(1, 2), i)", [](int64_t i) { return Text(Format("<(1,2),%d>", int(i))); }},
      {"c_line", "line", "('{1,-1,' || i || '}')::line", [](int64_t i) { return Text(Format("{1,-1,%d}", int(i))); }},
  };
  return columns;
}

// Every seventh row has nothing but its id: the cells left out are null.
bool IsNullRow(int64_t i) { return i % 7 == 0; }

void CreateTypeTable(TPgSQLConnection& c, const std::string& name) {
  // The id comes first, so entry k of TypeColumns is loader column k + 1. It is the primary key
  // and is filled in all rows, which gives TableText its order and FirstDifference its join.
  std::string sql = "DROP TABLE IF EXISTS " + name + "; CREATE TABLE " + name + " (id int4 PRIMARY KEY";
  for (const TTypeColumn& col : TypeColumns()) sql += std::string(", ") + col.Name + " " + col.Type;
  c.ExecuteInternal(sql + ")");
}

// The first row in which two tables differ, for the failure message.
std::string FirstDifference(TPgSQLConnection& c, const std::string& a, const std::string& b) {
  // IS DISTINCT FROM compares nulls as values, where <> would give null and hide the row. Ordering
  // by id with LIMIT 1 keeps the message to the lowest id that differs, even if thousands do.
  return c.QueryValue("SELECT x::text || E'\\n  <> ' || y::text FROM " + a + " x FULL JOIN " + b +
                      " y USING (id) WHERE x::text IS DISTINCT FROM y::text ORDER BY id LIMIT 1");
}

}  // namespace

TEST(PgLoaderServerTest, HundredThousandRowsOfEveryTypeInTextAndBinary) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  const int64_t rows = 100000;
  // A function in pg_temp belongs to this session, so it must be created on the same connection
  // and before the INSERT whose expressions call it. It disappears when the session ends and needs
  // no DROP.
  c->ExecuteInternal("CREATE OR REPLACE FUNCTION pg_temp.lx_p(n bigint, w int) RETURNS text LANGUAGE sql "
                     "AS $$ SELECT lpad(n::text, w, '0') $$");
  // The reference, computed by the server.
  CreateTypeTable(*c, "lx_load_ref");
  // The reference comes from the server alone and does not pass through the loader. Its test i % 7
  // = 0 must stay the same as IsNullRow, or the two tables would differ in their null rows.
  std::string insert = "INSERT INTO lx_load_ref SELECT i";
  for (const TTypeColumn& col : TypeColumns())
    insert += std::string(", CASE WHEN i % 7 = 0 THEN NULL ELSE ") + col.Expr + " END";
  c->ExecuteInternal(insert + " FROM generate_series(1, " + std::to_string(rows) + ") i");
  const std::string expected = TableText(*c, "lx_load_ref");
  // Compares the first seven characters, the row count and the blank after it. It is an ASSERT
  // because an empty reference would make the later comparison worthless: a load that wrote
  // nothing would match it.
  ASSERT_EQ(expected.substr(0, 7), "100000 ");

  std::string columnList = "id";
  for (const TTypeColumn& col : TypeColumns()) columnList += std::string(", ") + col.Name;
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    CreateTypeTable(*c, "lx_load_all");
    auto loader = NewPgLoader(c.get());
    loader->SetTableName("lx_load_all");
    loader->SetProp(prTextFormat, text);
    DescribeColumns(*c, *loader, "lx_load_all", columnList);
    ASSERT_EQ(loader->GetColumns().Count(), static_cast<int32_t>(TypeColumns().size() + 1));
    // Checked in both passes. A single column without a binary form would turn the second pass
    // into another text load, and the GetTextMode check below would fail without telling why.
    EXPECT_TRUE(loader->AllColumnsBinary());
    loader->Prepare();
    EXPECT_EQ(loader->GetTextMode(), text);
    for (int64_t i = 1; i <= rows; ++i) {
      const int32_t row = static_cast<int32_t>(i);
      // The first put with a new row number opens that row and writes the one before it, so the
      // row before the current one is complete by then and cannot be changed any more.
      loader->PutColumnData(0, row, Variant(int32_t(i)));
      // This relies on property 95 being on by default: cells that are not put load as null. With
      // it off they would repeat the row before and the digest would not match.
      if (IsNullRow(i)) continue;
      for (size_t k = 0; k < TypeColumns().size(); ++k) {
        Variant v = TypeColumns()[k].Value(i);
        loader->PutColumnData(static_cast<int32_t>(k + 1), row, v);
        // The loader holds its own reference of a value object.
        if (v.VType() == varByRef) VariantToSharedObject(v)->Release();
      }
    }
    // In text form the caller writes the last row; in binary form FinishLoad
    // does.
    if (text) loader->FlushRow();
    // The COPY stays open until this call, and the queries below use the same connection, so they
    // can run after it and not earlier. A last row already written by FlushRow must not be written
    // again, which the row count confirms.
    loader->FinishLoad();
    EXPECT_FALSE(loader->GetLoadStarted());
    EXPECT_EQ(loader->GetLoadedRows(), rows);
    const std::string loaded = TableText(*c, "lx_load_all");
    // The streamed part is evaluated when the comparison fails and not otherwise, so a run that
    // passes does not pay for the join of two tables of 100000 rows.
    EXPECT_EQ(loaded, expected) << FirstDifference(*c, "lx_load_all", "lx_load_ref");
    // The integer division gives 14285, the number of multiples of 7 up to 100000. Looking at the
    // first and the last type column shows that whole rows are null and not just some of their
    // cells.
    EXPECT_EQ(c->QueryValue("SELECT count(*) FROM lx_load_all WHERE c_int2 IS NULL AND c_line IS NULL"),
              std::to_string(rows / 7));
  }
  c->ExecuteInternal("DROP TABLE lx_load_all; DROP TABLE lx_load_ref");
}

TEST(PgLoaderServerTest, ColumnsOutOfTableOrderAndASubset) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    // The columns b and e are never described to the loader, so the COPY statement does not name
    // them and the server fills in their defaults. A described column that is not put would load
    // as null instead.
    c->ExecuteInternal("DROP TABLE IF EXISTS lx_load_part; CREATE TABLE lx_load_part (id int4, b text DEFAULT 'dflt', "
                       "c float8, d date, e int8 DEFAULT 7)");
    auto loader = NewPgLoader(c.get());
    loader->SetTableName("lx_load_part");
    loader->SetProp(prTextFormat, text);
    // d, id and c, described by hand; b and e take their defaults.
    AddColumn(*loader, "d", dtDate, dtPgDate);
    AddColumn(*loader, "id", dtInt32, dtInt32);
    AddColumn(*loader, "c", dtFloat, dtFloat);
    loader->Prepare();
    EXPECT_EQ(loader->GetTextMode(), text);
    for (int32_t i = 1; i <= 1000; ++i) {
      // The cells of a row in any order.
      loader->PutColumnData(2, i, Variant(i / 4.0));
      loader->PutColumnData(1, i, Variant(i));
      // Day number 36526 is 2000-01-01, so row 1 holds 2000-01-02. Every tenth row leaves the cell
      // out, which makes 900 dates, and the latest comes from row 999, as row 1000 has none: 999
      // days after the start is 2002-09-26.
      if (i % 10 != 0) loader->PutColumnData(0, i, VarFromDateTime(36526.0 + i));
    }
    loader->FinishLoad();
    // Worked out by hand: the ids 1 to 1000 add up to 500500, c is a quarter of that, 125125, and
    // e is its default 7 in 1000 rows. If cells went to the wrong column, these sums would change.
    EXPECT_EQ(c->QueryValue("SELECT count(*) || ' ' || sum(id) || ' ' || sum(c) || ' ' || count(d) || ' ' || "
                            "max(d) || ' ' || min(b) || max(b) || ' ' || sum(e) FROM lx_load_part"),
              "1000 500500 125125 900 2002-09-26 dfltdflt 7000");
    EXPECT_EQ(c->QueryValue("SELECT d FROM lx_load_part WHERE id = 1"), "2000-01-02");
  }
  c->ExecuteInternal("DROP TABLE lx_load_part");
}

TEST(PgLoaderServerTest, CellsLeftOutAreNullOrRepeatTheRowBefore) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  struct {
    bool Flag95, Text;
    const char* Rows;
  } cases[] = {
      {true, false, "1 1 a|2 - -|3 - c|4 - -"},
      {true, true, "1 1 a|2 - -|3 - c|4 - -"},
      {false, false, "1 1 a|2 1 a|3 1 c|4 1 c"},
      {false, true, "1 1 a|2 1 a|3 1 c|4 1 c"},
  };
  // Rows 2 and 4 put just the id, and row 3 puts id and v. With property 95 on, the other cells
  // are null, so row 2 reads "2 - -". With it off, they keep the last value put: row 4 reads "4 1
  // c", with t still from row 1 and v from row 3.
  for (const auto& t : cases) {
    SCOPED_TRACE(Format("property 95 %s, %s", t.Flag95 ? "on" : "off", t.Text ? "text" : "binary"));
    c->ExecuteInternal("DROP TABLE IF EXISTS lx_load_carry; CREATE TABLE lx_load_carry (id int4, t timestamptz, v text)");
    auto loader = NewPgLoader(c.get());
    loader->SetTableName("lx_load_carry");
    loader->SetProp(prCode95, t.Flag95);
    loader->SetProp(prTextFormat, t.Text);
    DescribeColumns(*c, *loader, "lx_load_carry", "id, t, v");
    loader->Prepare();
    {
      // The caller lets go of the value object at once; the loader keeps its
      // own reference for as long as the value is used.
      auto* ts = new TPgTimeStamp();
      ts->SetWithTimeZone(true);
      // The count starts at 2000-01-01 UTC, which is 946684800 seconds after the start of 1970.
      // One second less below zero therefore lands on second 1 of 1970, the "1" in the expected
      // rows.
      ts->SetAsUTCMicroseconds(-946684799LL * 1000000);  // 1970-01-01 00:00:01 UTC
      Variant v;
      SharedObjectToVariant(ts, v);
      loader->PutColumnData(1, 1, v);
      // With property 95 off the loader still reads this object when it writes row 4, long after
      // this release. Had it kept a bare pointer, rows 2 to 4 would read freed memory.
      ts->Release();
    }
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    loader->PutColumnData(2, 1, Text("a"));
    loader->PutColumnData(0, 2, Variant(int32_t{2}));
    loader->PutColumnData(0, 3, Variant(int32_t{3}));
    loader->PutColumnData(2, 3, Text("c"));
    // A row number two ahead is refused and writes nothing.
    EXPECT_EQ(Raised([&] { loader->PutColumnData(0, 5, Variant(int32_t{5})); }), "Invalid row number");
    // Row 3 is still pending, because a row is written when the next one opens; just rows 1 and 2
    // have been counted. The refused row 5 must not push row 3 out, since row 4 still has to
    // follow it.
    EXPECT_EQ(loader->GetLoadedRows(), 2);
    loader->PutColumnData(0, 4, Variant(int32_t{4}));
    loader->FinishLoad();
    EXPECT_EQ(loader->GetLoadedRows(), 4);
    EXPECT_EQ(c->QueryValue("SELECT string_agg(id || ' ' || coalesce(extract(epoch FROM t)::int8::text, '-') || ' ' || "
                            "coalesce(v, '-'), '|' ORDER BY id) FROM lx_load_carry"),
              t.Rows);
  }
  c->ExecuteInternal("DROP TABLE lx_load_carry");
}

TEST(PgLoaderServerTest, TypesWithoutABinaryFormLoadAsText) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  c->ExecuteInternal("DROP TABLE IF EXISTS lx_load_text; CREATE TABLE lx_load_text (id int4, b varbit, n inet, "
                     "p point)");
  struct {
    const char* Columns;
    bool Binary;
  } cases[] = {
      {"id", true},
      {"id, b", false},  // a bit string is held as text
      {"id, n", false},  // a type the driver does not know
  };
  // This part describes columns and asks about them without a Prepare, so no COPY is opened and
  // the loaders can be dropped freely.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Columns);
    auto loader = NewPgLoader(c.get());
    loader->SetTableName("lx_load_text");
    DescribeColumns(*c, *loader, "lx_load_text", t.Columns);
    EXPECT_EQ(loader->AllColumnsBinary(), t.Binary);
  }
  // Geometric values held as text, with the rest.
  auto c2 = Open(servers);
  c2->SetProp(prGeometryAsObjects, false);
  auto loader = NewPgLoader(c2.get());
  loader->SetTableName("lx_load_text");
  DescribeColumns(*c2, *loader, "lx_load_text", "id, b, n, p");
  EXPECT_FALSE(loader->AllColumnsBinary());
  loader->Prepare();
  // Text form was not asked for: Prepare chose it. One COPY has one format for all its columns, so
  // a single column without a binary form moves the whole load to text.
  EXPECT_TRUE(loader->GetTextMode());
  for (int32_t i = 1; i <= 100; ++i) {
    loader->PutColumnData(0, i, Variant(i));
    loader->PutColumnData(1, i, Text(i % 2 ? "1011" : "0"));
    loader->PutColumnData(2, i, Text(Format("10.0.0.%d/32", i)));
    loader->PutColumnData(3, i, Text(Format("(%d,-1.5)", i)));
  }
  loader->FinishLoad();
  // The fifty odd rows hold four bits and the fifty even rows one, 200 + 50 = 250. The largest
  // address is .100, as inet values compare by number and not as text, and host() drops the /32.
  // The points add up to 5050 and 100 * -1.5 = -150.
  EXPECT_EQ(c2->QueryValue("SELECT count(*) || ' ' || sum(length(b)) || ' ' || host(max(n)) || ' ' || "
                           "sum(p[0]) || ' ' || sum(p[1]) FROM lx_load_text"),
            "100 250 10.0.0.100 5050 -150");
  c2->ExecuteInternal("DROP TABLE lx_load_text");
}

TEST(PgLoaderServerTest, TextGoesInTheClientEncoding) {
  LX_SERVERS(servers);
  auto c = Open(servers, "lx_latin1");
  // Everything below depends on the client encoding differing from the UTF-8 in which the values
  // are held, so the test stops if the database does not supply that.
  ASSERT_EQ(c->GetClientEncoding(), "LATIN1");
  const std::string value = "caf\xC3\xA9 \xC2\xA9 \xC3\xBF";  // café © ÿ in UTF-8
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    c->ExecuteInternal("DROP TABLE IF EXISTS lx_load_latin1; CREATE TABLE lx_load_latin1 (id int4, v text)");
    auto loader = NewPgLoader(c.get());
    loader->SetTableName("lx_load_latin1");
    loader->SetProp(prTextFormat, text);
    DescribeColumns(*c, *loader, "lx_load_latin1", "id, v");
    loader->Prepare();
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    loader->PutColumnData(1, 1, Text(value));
    loader->FinishLoad();
    EXPECT_EQ(c->QueryValue("SELECT v FROM lx_load_latin1"), value);
    // The value has 8 characters and 11 bytes in UTF-8. Eight characters in eight bytes show that
    // it was converted on the way; unconverted UTF-8 would have been stored as 11 Latin-1
    // characters. The check above cannot tell alone, as two missing conversions would cancel out.
    EXPECT_EQ(c->QueryValue("SELECT length(v) || ' ' || octet_length(v) FROM lx_load_latin1"), "8 8");
  }
  c->ExecuteInternal("DROP TABLE lx_load_latin1");
}

TEST(PgLoaderServerTest, DataErrorAtFinishLoadLeavesTheConnectionUsable) {
  LX_SERVERS(servers);
  struct {
    const char* Name;
    bool Text, AutoCommit;
    const char* Code;
  } cases[] = {
      {"text, duplicate key", true, true, "23505"},
      {"binary, duplicate key", false, true, "23505"},
      {"text, too long, in a transaction", true, false, "22001"},
      {"binary, too long, in a transaction", false, false, "22001"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    auto c = Open(servers, "lx_utf8", t.AutoCommit);
    c->ExecuteInternal("DROP TABLE IF EXISTS lx_load_err; CREATE TABLE lx_load_err (id int4 PRIMARY KEY, "
                       "v varchar(5))");
    // Started after the table is created, so that the Rollback of a failed pass undoes the load
    // and leaves the table for the next one.
    if (!t.AutoCommit) c->GetInternalTransaction()->StartTransaction();
    auto loader = NewPgLoader(c.get());
    loader->SetTableName("lx_load_err");
    loader->SetProp(prTextFormat, t.Text);
    DescribeColumns(*c, *loader, "lx_load_err", "id, v");
    // The second pass shows that a failed load leaves nothing behind in the loader: the same
    // object prepares, numbers its rows from 1 and fails in the same way again.
    for (int pass = 0; pass < 2; ++pass) {
      loader->Prepare();
      const bool duplicate = std::string(t.Code) == "23505";
      for (int32_t i = 1; i <= 5000; ++i) {
        // Row 4000 repeats the id of row 17 in the duplicate cases. In the others it keeps its id
        // and the next line gives it eight characters for a varchar(5). A thousand good rows
        // follow, so the server meets the error with more data still coming.
        loader->PutColumnData(0, i, Variant(duplicate && i == 4000 ? 17 : i));
        loader->PutColumnData(1, i, Text(!duplicate && i == 4000 ? "too long" : "ok"));
      }
      // The puts stand outside this try, so an exception from one of them would fail the test. The
      // server's error has to be held back until FinishLoad, whichever row caused it.
      try {
        loader->FinishLoad();
        ADD_FAILURE() << "loaded";
      } catch (const EPgError& e) {
        EXPECT_EQ(e.GetCode(), t.Code) << e.what();
      }
      EXPECT_FALSE(loader->GetLoadStarted());
      if (!t.AutoCommit) {
        // In a failed transaction the server refuses every statement until a rollback, so the
        // Rollback must come before the count below.
        EXPECT_EQ(c->GetTransactionStatus(), 'E');
        c->GetInternalTransaction()->Rollback();
      }
      // In step: the next statements run.
      EXPECT_EQ(c->QueryValue("SELECT count(*) FROM lx_load_err"), "0");
      // Opens the transaction for the next pass. The one opened at the end of the second pass
      // serves the good load after the loop and is committed there.
      if (!t.AutoCommit) c->GetInternalTransaction()->StartTransaction();
    }
    // The same loader loads again once the data is good.
    loader->Prepare();
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    loader->PutColumnData(1, 1, Text("fine"));
    loader->FinishLoad();
    if (!t.AutoCommit) c->GetInternalTransaction()->Commit();
    EXPECT_EQ(c->QueryValue("SELECT count(*) || v FROM lx_load_err GROUP BY v"), "1fine");
    c->ExecuteInternal("DROP TABLE lx_load_err");
  }
}

TEST(PgLoaderServerTest, AFailureOnTheClientSideEndsTheCopyInStep) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  c->ExecuteInternal("DROP TABLE IF EXISTS lx_load_fail; CREATE TABLE lx_load_fail (id int4, v text)");
  enum TFailure { fValue, fReset, fPrepareAgain, fFreed, fNullChar };
  struct {
    const char* Name;
    TFailure Failure;
    bool Text;
  } cases[] = {
      {"a value that does not convert, binary", fValue, false},
      {"a value that does not convert, text", fValue, true},
      {"a text with a zero character", fNullChar, true},
      {"reset in the middle", fReset, false},
      {"prepared again in the middle", fPrepareAgain, true},
      {"freed in the middle", fFreed, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    auto loader = NewPgLoader(c.get());
    loader->SetTableName("lx_load_fail");
    loader->SetProp(prTextFormat, t.Text);
    loader->SetProp(prSendThreshold, 100);  // rows reach the server before the failure
    DescribeColumns(*c, *loader, "lx_load_fail", "id, v");
    loader->Prepare();
    // After this loop rows 1 to 2999 have been written and row 3000 is pending. The cases below
    // can therefore still replace a cell of row 3000.
    for (int32_t i = 1; i <= 3000; ++i) {
      loader->PutColumnData(0, i, Variant(i));
      loader->PutColumnData(1, i, Text("v" + std::to_string(i)));
    }
    switch (t.Failure) {
      case fValue:
      case fNullChar: {
        // The bad value goes into the pending row and is accepted, since a cell is converted when
        // its row is written. The put for row 3001 triggers that, so it is the call that raises.
        // The zero character needs the string with an explicit length of 3; a plain literal would
        // end after the "a".
        if (t.Failure == fValue)
          loader->PutColumnData(0, 3000, Text("not a number"));
        else
          loader->PutColumnData(1, 3000, Variant(std::string("a\0b", 3)));
        EXPECT_NE(Raised([&] { loader->PutColumnData(0, 3001, Variant(int32_t{3001})); }), "");
        // The failure ends the COPY at once and does not wait for FinishLoad. The next put is
        // refused as on a loader never prepared, and FinishLoad has nothing left to do.
        EXPECT_FALSE(loader->GetLoadStarted());
        EXPECT_EQ(Raised([&] { loader->PutColumnData(0, 3001, Variant(int32_t{3001})); }),
                  "The PutColumnData method must be called from the OnPutData event only");
        EXPECT_NO_THROW(loader->FinishLoad());
        break;
      }
      case fReset:
        loader->Reset();
        break;
      case fPrepareAgain:
        // Preparing again gives up the open COPY with its 3000 rows and begins a new one, so the
        // row numbers start at 1 once more and one row is in the table at the end.
        loader->Prepare();
        loader->PutColumnData(0, 1, Variant(int32_t{-1}));
        loader->PutColumnData(1, 1, Text("second load"));
        loader->FinishLoad();
        break;
      case fFreed:
        // Destroying the loader has to end the COPY as well, or the connection would stay in copy
        // mode and refuse the next query.
        loader.reset();
        break;
    }
    // Checked before the next query, which needs a session out of copy mode. An abandoned COPY
    // stores nothing, even though the low threshold has already sent rows, so the table is empty
    // in all cases but the second load.
    EXPECT_EQ(c->GetProtocol()->GetState(), pstReady);
    const std::string expected = t.Failure == fPrepareAgain ? "1 second load" : "0 ";
    EXPECT_EQ(c->QueryValue("SELECT count(*) || ' ' || coalesce(max(v), '') FROM lx_load_fail"), expected);
    c->ExecuteInternal("TRUNCATE lx_load_fail");
  }
  c->ExecuteInternal("DROP TABLE lx_load_fail");
}

TEST(PgLoaderServerTest, UnknownTableIsRefusedAtPrepare) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  auto loader = NewPgLoader(c.get());
  loader->SetTableName("lx_no_such_table");
  AddColumn(*loader, "a", dtInt32, dtInt32);
  // The COPY statement goes to the server during Prepare, so a missing table is reported there,
  // before a row is put. 42P01 is PostgreSQL's code for an undefined table.
  try {
    loader->Prepare();
    ADD_FAILURE() << "prepared";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "42P01");
  }
  EXPECT_FALSE(loader->GetLoadStarted());
  EXPECT_EQ(Raised([&] { loader->PutColumnData(0, 1, Variant(int32_t{1})); }),
            "The PutColumnData method must be called from the OnPutData event only");
  EXPECT_NO_THROW(loader->FinishLoad());
  EXPECT_EQ(c->QueryValue("SELECT 'in step'"), "in step");
}

// ---- the scripted peer -------------------------------------------------------------------

namespace {

std::unique_ptr<TPgSQLConnection> OpenPeer(lxtest::TPgPeer& peer, TProtocolVersion version) {
  auto c = NewConnection<TPgSQLConnection>();
  c->SetProp(prServer, "127.0.0.1");
  c->SetProp(prPort, peer.Port());
  c->SetProp(prDatabase, "db");
  c->SetProp(prUsername, "alice");
  // Has to match the version the peer was started with, since Connect runs the whole start-up
  // exchange in that version.
  c->SetProp(prProtocolVersion, int32_t{version});
  c->SetProp(prAutoCommit, true);
  c->Connect("");
  return c;
}

// Two rows of (int4, text): (1, "ab") and (null, "x\ty").
void LoadTwoRows(TPgSQLLoader& loader) {
  loader.SetTableName("t");
  AddColumn(loader, "a", dtInt32, dtInt32);
  AddColumn(loader, "b", dtMemo, dtMemo);
  loader.Prepare();
  loader.PutColumnData(0, 1, Variant(int32_t{1}));
  loader.PutColumnData(1, 1, Text("ab"));
  // Column 0 is not put for row 2, so under the default of property 95 it is sent as null. The tab
  // in the text has to be escaped in text form and goes as it is in binary form.
  loader.PutColumnData(1, 2, Text("x\ty"));
  loader.FlushRow();
  loader.FlushRow();  // the row is written once
  loader.FinishLoad();
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string r;
  // Read as unsigned, because a byte of 128 or more in a signed char would be negative and b >> 4
  // would index before the table.
  for (unsigned char b : bytes) {
    r += digits[b >> 4];
    r += digits[b & 15];
  }
  return r;
}

}  // namespace

TEST(PgLoaderPeerTest, CopyDataByteForByte) {
  const std::string binaryHeader = "5047434f50590aff0d0a00" "00000000" "00000000";
  // Each row is a count of its fields, here 2, then for each field a four-byte length and the
  // bytes. The length ffffffff marks a null and has no bytes after it, so row 2 goes straight on
  // to the three bytes of its text.
  const std::string binaryRows = "0002" "00000004" "00000001" "00000002" "6162"
                                 "0002" "ffffffff" "00000003" "780979";
  // On the wire the null is a backslash and N, the tab inside the value is a backslash and t, and
  // the bare tab separates the columns. The last line, a backslash and a dot, ends the data.
  const std::string textData = Hex("1\tab\n\\N\tx\\ty\n\\.\n");
  struct {
    const char* Name;
    TProtocolVersion Version;
    bool TextFormat;
    int32_t Threshold;
    const char* Statement;  // as the peer saw it
    std::string Data;
    int Messages;
  } cases[] = {
      {"binary", pv30, false, 8192, "PARSE COPY BINARY t(a, b) FROM STDIN", binaryHeader + binaryRows + "ffff", 1},
      // Header and first row, the second row, the trailer.
      {"binary, every row sent", pv30, false, 0, "PARSE COPY BINARY t(a, b) FROM STDIN",
       binaryHeader + binaryRows + "ffff", 3},
      {"text", pv30, true, 8192, "PARSE COPY t(a, b) FROM STDIN", textData, 1},
      {"text, every row sent", pv30, true, 0, "PARSE COPY t(a, b) FROM STDIN", textData, 3},
      {"protocol 2.0", pv20, false, 8192, "QUERY COPY t(a, b) FROM STDIN", textData, 1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    std::vector<std::string> options = {"--describe-params", "0"};
    if (t.Version == pv20) options = {"--proto", "2"};
    lxtest::TPgPeer peer(options);
    auto c = OpenPeer(peer, t.Version);
    auto loader = NewPgLoader(c.get());
    loader->SetProp(prTextFormat, t.TextFormat);
    loader->SetProp(prSendThreshold, t.Threshold);
    LoadTwoRows(*loader);
    // A protocol 2.0 session loads as text although prTextFormat is off, so the form follows from
    // the protocol as well as from the property.
    EXPECT_EQ(loader->GetTextMode(), t.Version == pv20 || t.TextFormat);
    EXPECT_EQ(loader->GetLoadedRows(), 2);
    // In step: the connection answers.
    EXPECT_TRUE(c->CheckIsValid());
    c->Disconnect();
    bool statementSeen = false;
    for (const std::string& l : peer.Lines()) statementSeen = statementSeen || l == t.Statement;
    EXPECT_TRUE(statementSeen) << t.Statement;
    // The peer's line is compared with the message count, the first 128 hex digits and the last
    // 64. The binary data is 50 bytes, or 100 digits, so the head holds all of it and the tail
    // repeats its end. The text data is 32 digits and appears whole in both.
    const std::string tail = t.Data.size() > 64 ? t.Data.substr(t.Data.size() - 64) : t.Data;
    EXPECT_EQ(peer.Line("COPYDATA "), Format("%d %s %s", t.Messages, t.Data.substr(0, 128), tail));
  }
}

TEST(PgLoaderPeerTest, AFailedValueSendsCopyFail) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    lxtest::TPgPeer peer({"--describe-params", "0"});
    auto c = OpenPeer(peer, pv30);
    auto loader = NewPgLoader(c.get());
    loader->SetProp(prTextFormat, text);
    loader->SetTableName("t");
    AddColumn(*loader, "a", dtInt32, dtInt32);
    loader->Prepare();
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    // Accepted here, since the text is converted to int4 when row 2 is written. Row 2 is still
    // pending, so FinishLoad is the call that writes it and raises.
    loader->PutColumnData(0, 2, Text("two"));
    EXPECT_NE(Raised([&] { loader->FinishLoad(); }), "");
    EXPECT_FALSE(loader->GetLoadStarted());
    EXPECT_EQ(c->GetProtocol()->GetState(), pstReady);
    EXPECT_TRUE(c->CheckIsValid());
    c->Disconnect();
    // rfind with position 0 tests for a prefix; what follows the colon depends on the conversion
    // error and is left open.
    EXPECT_EQ(peer.Line("COPYFAIL ").rfind("COPY abandoned by the client: ", 0), 0u) << peer.Line("COPYFAIL ");
    // Row 1 was good but stayed in the buffer, far below the default threshold of 8192. The
    // failure discards the buffer, so the peer sees the COPY fail without having received any
    // data.
    EXPECT_EQ(peer.Count("COPYDATA "), 0);
  }
}
