// Catalog metadata against the real server: every kind on a fixture schema,
// the restriction columns of each kind, the texts of older servers, and
// restriction values that must stay values.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/LxMetaData.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"
#include "postgres/PgMetaData.h"
#include "PgTestConnection.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s) {
  return OpenAdminConnection(s);
}

using TRow = std::map<std::string, std::string>;
using TRows = std::vector<TRow>;

// Every row of a result, each column by its upper-case name as text
// ("NULL" for null).
TRows ReadAll(TData* data) {
  // GetEOF is asked only after GetNextRecord, so the fetch that runs past the last row ends the
  // loop before a row is built from it. An empty result therefore gives an empty vector. The one
  // record buffer is reused for every row, which works because each value is turned into text
  // before the next fetch.
  TRows rows;
  void* rec = nullptr;
  data->AllocRecBuf(rec);
  data->SetToBegin();
  for (;;) {
    data->GetNextRecord(rec);
    if (data->GetEOF()) break;
    TRow row;
    for (int32_t i = 0; i < data->GetFields().Count(); ++i) {
      TFieldDesc* f = data->GetFields().GetItems(i);
      Variant v;
      data->GetFieldAsVariant(f, rec, v);
      // The server folds the unquoted column aliases to lower case.
      std::string name = f->GetName();
      // Only a to z are folded, without the locale, so the tests can look columns up by names such
      // as TABLE_NAME whatever case the server sent.
      for (char& ch : name)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      // A null and a text value that reads NULL look the same here. Two columns whose names differ
      // only in case would share one key, and the later one would win.
      row[name] = VarIsEmptyOrNull(v) ? "NULL" : v.AsString();
    }
    rows.push_back(row);
  }
  data->FreeRecBuf(rec);
  return rows;
}

// The values of one column, in row order.
std::vector<std::string> Column(const TRows& rows, const std::string& name) {
  // There is one entry for each row even when the column is absent, so the size still equals the
  // row count. An absent column reads <missing>, which keeps it apart from a null, read as NULL by
  // ReadAll.
  std::vector<std::string> out;
  for (const TRow& r : rows) {
    auto it = r.find(name);
    out.push_back(it == r.end() ? "<missing>" : it->second);
  }
  return out;
}

// The fixture: two schemas with tables, a view, routines with overloads,
// indexes and constraints of every kind, and a sequence.
const char* const FixtureSQL[] = {
    "DROP SCHEMA IF EXISTS lxmd_a CASCADE",
    "DROP SCHEMA IF EXISTS lxmd_b CASCADE",
    "CREATE SCHEMA lxmd_a",
    "CREATE SCHEMA lxmd_b",
    "CREATE TABLE lxmd_a.parent (id integer PRIMARY KEY, code varchar(10) NOT NULL UNIQUE, "
    "note text DEFAULT 'n/a', CHECK (id > 0))",
    "CREATE TABLE lxmd_a.child (cid integer, pid integer REFERENCES lxmd_a.parent(id), qty numeric(8,2))",
    "CREATE INDEX child_pid ON lxmd_a.child (pid)",
    "CREATE UNIQUE INDEX child_cid ON lxmd_a.child (cid)",
    "CREATE VIEW lxmd_a.parent_view AS SELECT id, code FROM lxmd_a.parent",
    "CREATE TABLE lxmd_b.other (x integer)",
    "CREATE TABLE lxmd_b.\"we'ird\\name\" (y integer)",
    "CREATE SEQUENCE lxmd_a.counter",
    "CREATE FUNCTION lxmd_a.twice(a integer) RETURNS integer LANGUAGE sql AS 'SELECT a * 2'",
    "CREATE FUNCTION lxmd_a.twice(a text) RETURNS text LANGUAGE sql AS 'SELECT a || a'",
    "CREATE FUNCTION lxmd_a.split(IN whole integer, OUT half integer, INOUT rest integer) LANGUAGE sql "
    "AS 'SELECT whole / 2, whole % 2'",
    "CREATE PROCEDURE lxmd_a.touch(n integer) LANGUAGE sql AS 'SELECT 1'",
    // Types for the type descriptions and composite rows.
    "DROP SCHEMA IF EXISTS \"lxmd.dot\" CASCADE",
    "CREATE SCHEMA \"lxmd.dot\"",
    "CREATE TYPE \"lxmd.dot\".\"Mixed\" AS (v integer)",
    "CREATE DOMAIN lxmd_a.posint AS integer CHECK (VALUE > 0)",
    "CREATE TYPE lxmd_a.mood AS ENUM ('sad', 'ok')",
    "CREATE TYPE lxmd_a.inner AS (a integer, b text)",
    "CREATE TYPE lxmd_a.addr AS (city text, zip varchar(10), n integer, amount numeric(10,2), t timestamptz, "
    "flag boolean, nested lxmd_a.inner)",
    "CREATE TYPE lxmd_a.trio AS (a integer, b text, c varchar(5))",
    "CREATE TYPE lxmd_a.lit AS (t text, n numeric, ts timestamptz, cur refcursor, nested lxmd_a.inner, "
    "arr lxmd_a.inner[])",
    "COMMENT ON SCHEMA lxmd_a IS 'fixture 3'",
};

}  // namespace

// Makes the fixture unless it stands; the test processes share the servers,
// so one of them makes it, under a lock, when the schema's comment does not
// name this fixture.
void EnsureCatalogFixture(TPgSQLConnection& c) {
  // An advisory lock belongs to the session and waits until it is free. A second process blocks
  // here, then finds the finished comment below and skips the build. The key must be the same
  // number in the lock and in both unlocks.
  c.ExecuteInternal("SELECT pg_advisory_lock(16016)");
  try {
    // The comment is set by the last statement of FixtureSQL and dropped with the schema by the
    // first, so a build that stopped partway does not pass for a finished one and is made again.
    // When FixtureSQL changes, change the text both there and here, or servers that hold the old
    // fixture will keep it.
    if (c.QueryValue("SELECT obj_description(oid, 'pg_namespace') FROM pg_namespace WHERE nspname = 'lxmd_a'") !=
        "fixture 3")
      for (const char* sql : FixtureSQL) c.ExecuteInternal(sql);
  } catch (...) {
    // The session outlives this function, so the lock must also be given back on failure.
    // Otherwise other processes would wait for as long as this connection stays open.
    c.ExecuteInternal("SELECT pg_advisory_unlock(16016)");
    throw;
  }
  c.ExecuteInternal("SELECT pg_advisory_unlock(16016)");
}

namespace {

// Base of all tests here. Each TEST_F gets a new object, so SetUp opens a connection, makes sure
// of the shared catalog fixture and takes new metadata from the connection each time. Tests may
// change the connection's schema or settings, but they must leave the fixture's objects alone,
// because other tests and processes read the same ones.
class PgMetaDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LX_SERVERS(s);
    FConnection = Open(s);
    EnsureCatalogFixture(*FConnection);
    FMeta = FConnection->NewMetaData();
  }

  // Restrictions are KEY=value texts. The result is read out in full before returning, so rows
  // from one call can be compared with those of a later call.
  TRows Get(const std::string& kind, const TLxRestrictions& r = {}) {
    return ReadAll(FMeta->GetMetaDataFor(FConnection.get(), nullptr, kind, r));
  }
  // The cast is unchecked and relies on NewMetaData of a PostgreSQL connection giving a
  // TPgSQLMetaData. It is needed for ForceServerVersion.
  TPgSQLMetaData& Pg() { return static_cast<TPgSQLMetaData&>(*FMeta); }

  // Members are destroyed in reverse order, so FMeta goes before the connection that made it. Keep
  // this order.
  std::unique_ptr<TPgSQLConnection> FConnection;
  std::unique_ptr<TLxMetaData> FMeta;
};

TEST_F(PgMetaDataTest, KindsAndRestrictionsAreAnsweredWithoutTheCatalog) {
  // The padding and mixed case in the argument check that a kind is trimmed and matched without
  // regard to case. The expected list is alphabetical ignoring case, which is why Databases stands
  // before DataTypes.
  EXPECT_EQ(Column(Get("  MetaDataKinds "), "METADATA_NAME"),
            (std::vector<std::string>{"Columns", "ConstraintColumns", "Constraints", "Databases", "DataTypes",
                                      "IndexColumns", "Indexes", "MetaDataKinds", "ProcedureParameters",
                                      "Procedures", "Restrictions", "Schemas", "Sequences", "Tables", "Users"}));
  // Both spellings of the name key.
  for (const char* key : {"METAINFO_NAME", "METADATA_NAME"}) {
    // A named request gives one row for each restriction and the kind in lower case, columns,
    // though Columns was asked for. The unnamed listing below keeps the listed spelling.
    TRows rows = Get("restrictions", {std::string(key) + "=Columns"});
    EXPECT_EQ(Column(rows, "METADATA_NAME"), std::vector<std::string>(4, "columns")) << key;
    EXPECT_EQ(Column(rows, "RESTRICTION_NAME"),
              (std::vector<std::string>{"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}));
  }
  EXPECT_EQ(Column(Get("restrictions", {"METAINFO_NAME=procedures"}), "RESTRICTION_NAME").back(),
            "PROCEDURE_OVERLOAD");
  // Without a name: every kind in list order, as listed.
  TRows all = Get("restrictions");
  // Kinds without restrictions give no rows, so Databases, MetaDataKinds, Schemas and Users are
  // missing from the expected counts.
  std::map<std::string, int> perKind;
  for (const TRow& r : all) ++perKind[r.at("METADATA_NAME")];
  EXPECT_EQ(perKind, (std::map<std::string, int>{{"Columns", 4}, {"ConstraintColumns", 5}, {"Constraints", 5},
                                                 {"DataTypes", 4}, {"IndexColumns", 4}, {"Indexes", 4},
                                                 {"ProcedureParameters", 4}, {"Procedures", 5},
                                                 {"Restrictions", 1}, {"Sequences", 3}, {"Tables", 4}}));
  // The map above loses the row order, so the two ends are checked on their own. Tables comes last
  // because Users, the last kind in the list, has no restrictions.
  EXPECT_EQ(all.front().at("METADATA_NAME"), "Columns");
  EXPECT_EQ(all.back().at("METADATA_NAME"), "Tables");
  for (const char* kind : {"", "roles", "packages", "nonsense"}) {
    try {
      // ADD_FAILURE is reached only if Get returns. It records the failure without throwing, so
      // the loop goes on to the remaining kinds.
      Get(kind);
      ADD_FAILURE() << kind;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unsupported metadata kind") << kind;
    }
  }
}

TEST_F(PgMetaDataTest, TablesAgainstViewsAndScope) {
  struct Case {
    const char* Name;
    TLxRestrictions Restrictions;
    std::vector<std::string> Tables;
  };
  // An unquoted value is folded to lower case, so PARENT finds parent, while the quoted "PARENT"
  // keeps its case and finds nothing. TABLE_TYPE is matched in either case. In the last case the
  // C++ escapes stand for the name we'ird\name.
  const Case cases[] = {
      {"both kinds", {"TABLE_SCHEMA=lxmd_a"}, {"child", "parent", "parent_view"}},
      {"tables only", {"TABLE_SCHEMA=lxmd_a", "TABLE_TYPE=table"}, {"child", "parent"}},
      {"views only", {"TABLE_SCHEMA=lxmd_a", "TABLE_TYPE=VIEW"}, {"parent_view"}},
      {"by name", {"TABLE_SCHEMA=lxmd_a", "TABLE_NAME=PARENT"}, {"parent"}},
      {"quoted name keeps its case", {"TABLE_SCHEMA=lxmd_a", "TABLE_NAME=\"PARENT\""}, {}},
      {"name with apostrophe and backslash", {"TABLE_SCHEMA=lxmd_b", "TABLE_NAME=\"we'ird\\name\""},
       {"we'ird\\name"}},
  };
  for (const Case& c : cases) {
    TRows rows = Get("tables", c.Restrictions);
    EXPECT_EQ(Column(rows, "TABLE_NAME"), c.Tables) << c.Name;
  }
  TRows rows = Get("tables", {"TABLE_SCHEMA=lxmd_a"});
  EXPECT_EQ(Column(rows, "TABLE_TYPE"), (std::vector<std::string>{"TABLE", "TABLE", "VIEW"}));
  EXPECT_EQ(Column(rows, "TABLE_CATALOG"), std::vector<std::string>(3, "lx_utf8"));
  // By OID.
  const std::string oid = rows[1].at("TABLE_OID");
  EXPECT_EQ(Column(Get("tables", {"TABLE_OID=" + oid}), "TABLE_NAME"), std::vector<std::string>{"parent"});

  // SCOPE=LOCAL: the search path's schemas, or the one current schema.
  FConnection->SetSchema("lxmd_a, lxmd_b");
  std::vector<std::string> schemas = Column(Get("tables", {"SCOPE=local"}), "TABLE_SCHEMA");
  EXPECT_EQ(schemas, (std::vector<std::string>{"lxmd_a", "lxmd_a", "lxmd_a", "lxmd_b", "lxmd_b"}));
  FConnection->SetSchema("lxmd_b");
  EXPECT_EQ(Column(Get("tables", {"SCOPE=LOCAL"}), "TABLE_NAME"), (std::vector<std::string>{"other", "we'ird\\name"}));
  // The fixture's only sequence is lxmd_a.counter, so it is absent while lxmd_b is current and
  // appears once lxmd_a is.
  EXPECT_EQ(Column(Get("sequences", {"SCOPE=LOCAL"}), "SEQUENCE_NAME"), std::vector<std::string>{});
  FConnection->SetSchema("lxmd_a");
  EXPECT_EQ(Column(Get("sequences", {"SCOPE=LOCAL"}), "SEQUENCE_NAME"), std::vector<std::string>{"counter"});
}

TEST_F(PgMetaDataTest, ColumnsWithPositionsNullabilityAndDefaults) {
  TRows rows = Get("columns", {"TABLE_SCHEMA=lxmd_a", "TABLE_NAME=parent"});
  EXPECT_EQ(Column(rows, "COLUMN_NAME"), (std::vector<std::string>{"id", "code", "note"}));
  EXPECT_EQ(Column(rows, "POSITION"), (std::vector<std::string>{"1", "2", "3"}));
  // The column id is not nullable although its definition does not say so, because PRIMARY KEY
  // implies NOT NULL.
  EXPECT_EQ(Column(rows, "NULLABLE"), (std::vector<std::string>{"0", "0", "1"}));
  // DATA_TYPE holds type OIDs: 23 for integer, 1043 for varchar and 25 for text. These built-in
  // OIDs are fixed, so they can be written here.
  EXPECT_EQ(Column(rows, "DATA_TYPE"), (std::vector<std::string>{"23", "1043", "25"}));
  // PostgreSQL stores the modifier of a varchar as its length plus 4, so varchar(10) gives 14. A
  // type without a modifier gives -1.
  EXPECT_EQ(Column(rows, "TYPE_MODIFIER"), (std::vector<std::string>{"-1", "14", "-1"}));
  // The default comes back as the server prints the stored expression, with its cast, and not as
  // it was typed in CREATE TABLE.
  EXPECT_EQ(rows[2].at("DEFAULT_VALUE"), "'n/a'::text");
  // POSITION is the place in the table, so qty stays 3 even when it is the only row returned.
  EXPECT_EQ(Column(Get("columns", {"TABLE_SCHEMA=lxmd_a", "TABLE_NAME=child", "COLUMN_NAME=qty"}), "POSITION"),
            std::vector<std::string>{"3"});
}

TEST_F(PgMetaDataTest, ProceduresOverloadsAndParameters) {
  TRows rows = Get("procedures", {"PROCEDURE_SCHEMA=lxmd_a"});
  EXPECT_EQ(Column(rows, "PROCEDURE_NAME"), (std::vector<std::string>{"split", "touch", "twice", "twice"}));
  EXPECT_EQ(Column(rows, "PROCEDURE_TYPE"), (std::vector<std::string>{"FUNCTION", "PROCEDURE", "FUNCTION", "FUNCTION"}));
  EXPECT_EQ(Column(Get("procedures", {"PROCEDURE_SCHEMA=lxmd_a", "PROCEDURE_TYPE=procedure"}), "PROCEDURE_NAME"),
            std::vector<std::string>{"touch"});
  // PROCEDURE_OVERLOAD works differently in the two kinds. Here 1 gives a single row and 2 gives
  // none, although two routines are named twice. In procedureparameters below, 2 selects the text
  // version.
  EXPECT_EQ(Column(Get("procedures", {"PROCEDURE_SCHEMA=lxmd_a", "PROCEDURE_NAME=twice", "PROCEDURE_OVERLOAD=1"}),
                   "PROCEDURE_NAME"),
            std::vector<std::string>{"twice"});
  EXPECT_EQ(Get("procedures", {"PROCEDURE_SCHEMA=lxmd_a", "PROCEDURE_NAME=twice", "PROCEDURE_OVERLOAD=2"}).size(),
            0u);

  // Overload 2 of twice takes text; all arguments IN: the return value first.
  TRows params = Get("procedureparameters",
                     {"PROCEDURE_SCHEMA=lxmd_a", "PROCEDURE_NAME=twice", "PROCEDURE_OVERLOAD=2"});
  EXPECT_EQ(Column(params, "POSITION"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(Column(params, "DIRECTION"), (std::vector<std::string>{"OUT", "IN"}));
  EXPECT_EQ(Column(params, "DATA_TYPE"), (std::vector<std::string>{"25", "25"}));
  EXPECT_EQ(Column(params, "PARAMETER_NAME"), (std::vector<std::string>{"NULL", "a"}));
  EXPECT_EQ(Column(params, "PROCEDURE_SCHEMA"), std::vector<std::string>(2, "lxmd_a"));
  EXPECT_EQ(Column(params, "DATA_LENGTH"), std::vector<std::string>(2, "NULL"));

  // split has OUT and INOUT arguments, so there is no separate row for a return value and the
  // positions start at 1 instead of 0.
  params = Get("procedureparameters", {"PROCEDURE_SCHEMA=lxmd_a", "PROCEDURE_NAME=split"});
  EXPECT_EQ(Column(params, "PARAMETER_NAME"), (std::vector<std::string>{"whole", "half", "rest"}));
  EXPECT_EQ(Column(params, "DIRECTION"), (std::vector<std::string>{"IN", "OUT", "IN/OUT"}));
  EXPECT_EQ(Column(params, "POSITION"), (std::vector<std::string>{"1", "2", "3"}));

  // Without a schema: the current one.
  FConnection->SetSchema("lxmd_a");
  // A procedure with only IN arguments: the return row says void.
  EXPECT_EQ(Column(Get("procedureparameters", {"PROCEDURE_NAME=touch"}), "DATA_TYPE"),
            (std::vector<std::string>{"2278", "23"}));
  // Only the schema has a fallback. A missing name is an error of its own, and so is a name that
  // matches no routine, where an empty result could be taken for a routine without parameters.
  try {
    Get("procedureparameters", {"PROCEDURE_SCHEMA=lxmd_a"});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "PROCEDURE_NAME restriction must be set");
  }
  try {
    Get("procedureparameters", {"PROCEDURE_SCHEMA=lxmd_a", "PROCEDURE_NAME=nothing"});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Stored procedure \"lxmd_a\".\"nothing\" not found");
  }
}

TEST_F(PgMetaDataTest, IndexesAndIndexColumns) {
  TRows rows = Get("indexes", {"TABLE_SCHEMA=lxmd_a"});
  // The names parent_code_key and parent_pkey are the ones PostgreSQL gives to the indexes behind
  // the UNIQUE and PRIMARY KEY constraints of parent.
  EXPECT_EQ(Column(rows, "INDEX_NAME"),
            (std::vector<std::string>{"child_cid", "child_pid", "parent_code_key", "parent_pkey"}));
  EXPECT_EQ(Column(rows, "UNIQUE"), (std::vector<std::string>{"1", "0", "1", "1"}));
  TRows cols = Get("indexcolumns", {"TABLE_SCHEMA=lxmd_a", "UNIQUE=1"});
  // Primary-key indexes first.
  EXPECT_EQ(Column(cols, "INDEX_NAME"), (std::vector<std::string>{"parent_pkey", "child_cid", "parent_code_key"}));
  EXPECT_EQ(Column(cols, "COLUMN_NAME"), (std::vector<std::string>{"id", "cid", "code"}));
  EXPECT_EQ(Column(Get("indexcolumns", {"TABLE_SCHEMA=lxmd_a", "UNIQUE=0"}), "INDEX_NAME"),
            std::vector<std::string>{"child_pid"});
  EXPECT_EQ(Column(Get("indexcolumns", {"TABLE_SCHEMA=lxmd_a", "INDEX_NAME=child_pid"}), "DESCENDING"),
            std::vector<std::string>{"0"});
}

TEST_F(PgMetaDataTest, ConstraintsOfEveryKind) {
  TRows rows = Get("constraints", {"TABLE_SCHEMA=lxmd_a"});
  std::map<std::string, std::string> types;
  // PostgreSQL requires constraint names to be unique only within a table, so the key joins both
  // names. Comparing maps leaves the row order out of this check.
  for (const TRow& r : rows) types[r.at("TABLE_NAME") + "." + r.at("CONSTRAINT_NAME")] = r.at("CONSTRAINT_TYPE");
  // The NOT NULL on parent.code is not among the expected constraints.
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"child.child_pid_fkey", "FOREIGN KEY"},
                                                       {"parent.parent_code_key", "UNIQUE"},
                                                       {"parent.parent_id_check", "CHECK"},
                                                       {"parent.parent_pkey", "PRIMARY KEY"}}));
  // The mixed spellings check that CONSTRAINT_TYPE is matched without regard to case. Each type
  // occurs once in the fixture, so each query must give exactly one name.
  const std::pair<const char*, const char*> byType[] = {{"check", "parent_id_check"},
                                                        {"FOREIGN KEY", "child_pid_fkey"},
                                                        {"primary key", "parent_pkey"},
                                                        {"unique", "parent_code_key"}};
  for (const auto& [type, name] : byType)
    EXPECT_EQ(Column(Get("constraints", {"TABLE_SCHEMA=lxmd_a", std::string("CONSTRAINT_TYPE=") + type}),
                     "CONSTRAINT_NAME"),
              std::vector<std::string>{name})
        << type;
  TRows cols = Get("constraintcolumns", {"TABLE_SCHEMA=lxmd_a", "TABLE_NAME=parent"});
  std::vector<std::string> pairs;
  for (const TRow& r : cols) pairs.push_back(r.at("CONSTRAINT_NAME") + ":" + r.at("COLUMN_NAME"));
  // A CHECK constraint is listed with the column its expression uses: id > 0 gives id.
  EXPECT_EQ(pairs, (std::vector<std::string>{"parent_code_key:code", "parent_id_check:id", "parent_pkey:id"}));
  FConnection->SetSchema("lxmd_b");
  // The tables of lxmd_b have no constraints, so any row here would come from outside the current
  // schema.
  EXPECT_EQ(Get("constraints", {"SCOPE=LOCAL"}).size(), 0u);
}

TEST_F(PgMetaDataTest, DatabasesUsersSchemasSequencesAndDataTypes) {
  LX_SERVERS(s);
  // Databases, users and schemas belong to the whole server or database and can hold entries from
  // elsewhere, so these checks look for one known name. The queries limited to lxmd_a are compared
  // exactly.
  std::vector<std::string> dbs = Column(Get("databases"), "DATABASE_NAME");
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), "lx_utf8"), dbs.end());
  std::vector<std::string> users = Column(Get("users"), "USER_NAME");
  EXPECT_NE(std::find(users.begin(), users.end(), s.Value("LX_PG_ROLES_ADMIN_NAME")), users.end());
  std::vector<std::string> schemas = Column(Get("schemas"), "SCHEMA_NAME");
  EXPECT_NE(std::find(schemas.begin(), schemas.end(), "lxmd_b"), schemas.end());
  EXPECT_EQ(Column(Get("sequences", {"SEQUENCE_SCHEMA=lxmd_a"}), "SEQUENCE_NAME"), std::vector<std::string>{"counter"});
  TRows types = Get("datatypes", {"DATATYPE_SCHEMA=lxmd_a", "DATATYPE_TYPE=composite"});
  // PostgreSQL creates a row type for each table and view, so child, parent and parent_view stand
  // beside the four types made with CREATE TYPE AS. The domain posint and the enum mood are not
  // composite and stay out.
  EXPECT_EQ(Column(types, "DATATYPE_NAME"), (std::vector<std::string>{"addr", "child", "inner", "lit", "parent", "parent_view", "trio"}));
  TRows int4 = Get("datatypes", {"DATATYPE_OID=23"});
  // ASSERT leaves the test here if the count is wrong, before int4[0] is read.
  ASSERT_EQ(int4.size(), 1u);
  EXPECT_EQ(int4[0].at("DATATYPE_NAME"), "int4");
  EXPECT_EQ(int4[0].at("DATATYPE_TYPE"), "base");
  EXPECT_EQ(int4[0].at("DATATYPE_LENGTH"), "4");
}

// The texts for older servers read the same rows from version 15.
TEST_F(PgMetaDataTest, OlderServerTextsGiveTheSameRows) {
  struct Case {
    const char* Kind;
    TLxRestrictions Restrictions;
  };
  const Case cases[] = {
      {"columns", {"TABLE_SCHEMA=lxmd_a"}},
      {"indexes", {"TABLE_SCHEMA=lxmd_a"}},
      {"indexcolumns", {"TABLE_SCHEMA=lxmd_a"}},
      {"procedures", {"PROCEDURE_SCHEMA=lxmd_a", "PROCEDURE_NAME=twice"}},
  };
  const std::pair<int32_t, int32_t> versions[] = {{10, 0}, {8, 2}, {8, 0}, {7, 4}};
  for (const Case& c : cases) {
    // The case before this one left the version forced to 7.4. Without this reset, the second and
    // later cases would take their expected rows from an old text.
    Pg().ForceServerVersion(0, 0);
    TRows expected = Get(c.Kind, c.Restrictions);
    // Two empty results would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty()) << c.Kind;
    for (const auto& [major, minor] : versions) {
      Pg().ForceServerVersion(major, minor);
      // Whole rows are compared, so an older text must give the same column names, values and
      // order.
      EXPECT_EQ(Get(c.Kind, c.Restrictions), expected) << c.Kind << " as " << major << "." << minor;
    }
  }
}

// Restriction values are literals: they never change what the query does,
// whatever standard_conforming_strings says.
TEST_F(PgMetaDataTest, RestrictionValuesStayValues) {
  // The quote in the first three values would end a literal that is not escaped. In the second and
  // third a backslash stands before it, so doubling only the quote is not enough when backslashes
  // are escapes. The last value would show if it were used as a format string.
  const char* const hostile[] = {
      "x' OR '1'='1",
      "\\' OR true --",
      "x\\'); DROP TABLE lxmd_b.other; --",
      "%s %d",
  };
  // When the setting is off, a backslash in a plain '...' literal is an escape character. When it
  // is on, it is an ordinary character. The quoting has to fit both.
  for (const char* scs : {"on", "off"}) {
    FConnection->ExecuteInternal(std::string("SET standard_conforming_strings = ") + scs);
    // The connection must have taken in the server's report of the new value. If it had not, the
    // off round would not test what it claims to.
    ASSERT_EQ(FConnection->GetParameterStatus("standard_conforming_strings"), scs);
    for (const char* value : hostile) {
      for (const char* key : {"TABLE_NAME", "TABLE_SCHEMA", "TABLE_TYPE"})
        EXPECT_EQ(Get("tables", {std::string(key) + "=" + value}).size(), 0u) << scs << " " << key << " " << value;
      EXPECT_EQ(Get("constraints", {std::string("CONSTRAINT_TYPE=") + value}).size(), 0u) << scs << " " << value;
      EXPECT_EQ(Get("datatypes", {std::string("DATATYPE_NAME=") + value}).size(), 0u) << scs << " " << value;
    }
    EXPECT_EQ(Column(Get("tables", {"TABLE_SCHEMA=lxmd_b", "TABLE_NAME=\"we'ird\\name\""}), "TABLE_NAME"),
              std::vector<std::string>{"we'ird\\name"})
        << scs;
    // This also shows that lxmd_b.other still exists after the DROP TABLE value has gone through
    // every query above.
    EXPECT_EQ(Get("tables", {"TABLE_SCHEMA=lxmd_b", "TABLE_NAME=other"}).size(), 1u) << scs;
  }
  // The loop ends with the setting off, while the conditions below expect plain literals without
  // the E prefix.
  FConnection->ExecuteInternal("SET standard_conforming_strings = on");
  // The conditions themselves.
  struct Case {
    bool Required;
    const char* Value;
    const char* Where;
  };
  // An empty value becomes IS NULL when the condition is required and adds nothing otherwise.
  // Unquoted values are lowered and their apostrophes doubled, so It's gives 'it''s'. Double
  // quotes are removed and keep the case.
  const Case conditions[] = {
      {true, "", "x IS NULL"},
      {false, "", ""},
      {false, "It's", "x = 'it''s'"},
      {false, R"(Back\slash)", R"(x = 'back\slash')"},
      {false, R"("Mixed")", "x = 'Mixed'"},
  };
  for (const Case& k : conditions) {
    std::string where;
    FMeta->AddWhereCondition(where, "x", k.Required, k.Value);
    EXPECT_EQ(where, k.Where) << k.Value;
  }
  // A condition added to text that is not empty is joined to it with AND.
  std::string where = "a = 'b'";
  FMeta->AddWhereCondition(where, "x", false, "y");
  EXPECT_EQ(where, "a = 'b' AND x = 'y'");
  FConnection->ExecuteInternal("SET standard_conforming_strings = off");
  where.clear();
  FMeta->AddWhereCondition(where, "x", false, R"(a\'b)");
  // With the setting off, the value a\'b gets both its backslash and its apostrophe doubled. The E
  // prefix makes the server read the backslashes as escapes whatever the setting is.
  EXPECT_EQ(where, R"(x = E'a\\''b')");
  FConnection->ExecuteInternal("SET standard_conforming_strings = on");
  try {
    // The length 14 counts TABLE_NAME= as 11 characters, then a, the zero byte and b. Without it
    // the string would end before the zero byte and the query would simply look for a table named
    // a. PostgreSQL text cannot hold a zero byte, so an exception is expected.
    Get("tables", {std::string("TABLE_NAME=a\0b", 14)});
    ADD_FAILURE();
  } catch (const Exception&) {
  }
}

}  // namespace
