// The catalog queries of the metadata kinds on PostgreSQL.
#include <algorithm>
#include <charconv>

#include "core/LxTypes.h"
#include "postgres/PgMetaData.h"

// Answers metadata requests by building SELECT statements over the PostgreSQL catalogs and
// returning the opened result. Restrictions are turned one by one into a where text, which is
// formatted into a fixed query and run by OpenQuery on the one shared record set, so a new query
// closes the result of the one before. Procedure parameters take another path: the routine is read
// through the record set's command and its arguments are written as rows into a memory table.
// Version checks choose between forms of some queries, and a SCOPE of LOCAL limits several kinds
// to the connection's own schemas. The record set needs its connection before a query is run.
const char* const SPgProcedureNameRequired = "PROCEDURE_NAME restriction must be set";

namespace {

// Changes the letters a to z and leaves all other bytes alone, so UTF-8 text stays valid and the
// result does not depend on the locale. Used to compare restriction values without regard to case.
std::string UpperAscii(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}
std::string LowerAscii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// The restriction as an integer; fallback when missing or not a number.
int32_t IntRestriction(const TLxRestrictions& r, const char* name, int32_t fallback) {
  const std::string text = RestrictionValue(r, name);
  int32_t value = 0;
  // from_chars takes no leading blank or plus sign and reports overflow, and the end pointer must
  // reach the end of the text. So "12" gives 12, while "12a", " 12", "+12" and a number beyond 32
  // bits give the fallback.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// Joins a condition to those already gathered. The first one gets no AND before it, so the text
// can follow WHERE directly.
void AppendAnd(std::string& where, const std::string& condition) {
  if (!where.empty()) where += " AND ";
  where += condition;
}

// For queries without a fixed condition of their own: no restrictions means no WHERE at all, since
// a bare WHERE would be a syntax error. Queries with a fixed condition write WHERE themselves and
// end the gathered text with AND instead.
std::string WherePrefixed(const std::string& where) { return where.empty() ? where : "WHERE " + where; }

}  // namespace

// ---- set-up ---------------------------------------------------------------------

std::unique_ptr<TLxRecordSet> TPgSQLMetaData::CreateRecordSet() {
  // GetProcedureParameters casts FRecordSet to TPgSQLRecordSet without a check, so the record set
  // of this class has to be of that type.
  auto rs = std::make_unique<TPgSQLRecordSet>();
  rs->Init();
  rs->SetProp(prOIDAsInt, true);
  rs->SetProp(prFieldOrigins, false);
  rs->SetProp(prSimpleQueryMode, true);
  // The texts are ours; nothing in them is a parameter marker.
  rs->GetCommand()->SetProp(prNoParamParsing, true);
  return rs;
}

// Gives the connection as the PostgreSQL class. A missing record set, a missing connection and a
// connection of another class all end in the same assertion, and the dereference after it relies
// on AssertFailed not returning.
TPgSQLConnection& TPgSQLMetaData::Connection() const {
  auto* c = dynamic_cast<TPgSQLConnection*>(FRecordSet ? FRecordSet->GetConnection() : nullptr);
  if (!c) AssertFailed("The metadata request has no connection", __FILE__, __LINE__);
  return *c;
}

// A forced version, when its major number is above 0, replaces the server's and needs no
// connection. Forced 8.1 asked for 8.3 gives false, because the majors match and 1 is below 3;
// forced 9.0 asked for 8.3 gives true by the major number alone.
bool TPgSQLMetaData::VersionIsEqualOrHigher(int32_t major, int32_t minor) const {
  if (FForcedMajor > 0) return FForcedMajor > major || (FForcedMajor == major && FForcedMinor >= minor);
  return Connection().VersionIsEqualOrHigher(major, minor);
}

// Makes a string literal of a restriction value in the way the server will read it, which depends
// on a setting of the session.
std::string TPgSQLMetaData::QuoteValue(const std::string& value) const {
  // Statement text is sent to the server as a zero-terminated string, so a zero inside a value
  // would end the statement in the middle of the literal.
  if (value.find('\0') != std::string::npos) throw Exception("A restriction holds a zero character");
  TPgSQLConnection* c = FRecordSet ? dynamic_cast<TPgSQLConnection*>(FRecordSet->GetConnection()) : nullptr;
  // With standard_conforming_strings off, the server reads a backslash in a plain literal as an
  // escape, so PgSafeLiteral has to write the value. A missing connection or an unreported setting
  // counts as on.
  const bool standard = !c || c->GetParameterStatus("standard_conforming_strings") != "off";
  if (!standard) return PgSafeLiteral(value);
  return TLxMetaData::QuoteValue(value);
}

// Runs the statement on the shared record set and returns that same object. The metadata object
// keeps ownership, and the rows last until the next query is opened through it.
TData* TPgSQLMetaData::OpenQuery(const std::string& sql) {
  // Called for its check alone: it fails with a clear message before FRecordSet is dereferenced
  // below.
  Connection();
  FRecordSet->Close();
  FRecordSet->SetSQL(sql);
  FRecordSet->Open();
  return FRecordSet.get();
}

// ---- kinds and restrictions ----------------------------------------------------------

TData* TPgSQLMetaData::GetMetaData(const std::string& kind, const TLxRestrictions& r) {
  // These comparisons are case-sensitive, so the kind has to arrive in lower case to be found
  // here. Kinds not named here go to the base class, which also serves as the way to the
  // overridden methods for tables, columns and the rest.
  if (kind == "sequences") return GetSequences(r);
  if (kind == "schemas") return GetSchemas(r);
  if (kind == "databases") return GetDatabases(r);
  return TLxMetaData::GetMetaData(kind, r);
}

// The base class fills in the common kinds, the PostgreSQL ones are added behind them, and the
// whole list is then sorted so that both groups are merged into one order.
void TPgSQLMetaData::GetMetaDataKinds(std::vector<std::string>& list) {
  TLxMetaData::GetMetaDataKinds(list);
  for (const char* kind : {"Databases", "DataTypes", "Users", "Sequences", "Schemas"}) list.emplace_back(kind);
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return CompareKeysAscii(a, b) < 0; });
}

// Lists the restriction names of a kind, whatever the case of its name. For the three kinds
// handled here the list is replaced, not extended. SCOPE is read by some queries but is not among
// the names given here.
void TPgSQLMetaData::GetRestrictions(std::vector<std::string>& list, const std::string& kind) {
  const std::string k = LowerAscii(kind);
  if (k == "datatypes") {
    list = {"DATATYPE_SCHEMA", "DATATYPE_NAME", "DATATYPE_OID", "DATATYPE_TYPE"};
  } else if (k == "sequences") {
    list = {"SEQUENCE_SCHEMA", "SEQUENCE_NAME", "SEQUENCE_OID"};
  } else if (k == "procedures") {
    list = {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE", "PROCEDURE_OVERLOAD"};
  } else {
    TLxMetaData::GetRestrictions(list, kind);
  }
}

// The order of the fields matters: GetProcedureParameters fills them by number from 1, so
// PROCEDURE_CATALOG is 1, PARAMETER_NAME 4, POSITION 5, DIRECTION 6 and DATA_TYPE 7. A field
// inserted in between would shift the values written there.
void TPgSQLMetaData::CreateProcedureParametersFields() {
  BeginFields();
  for (const char* n : {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"})
    AddField(n, dtString, 100);
  AddField("POSITION", dtInt32);
  AddField("DIRECTION", dtString, 10);
  for (const char* n : {"DATA_TYPE", "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE"}) AddField(n, dtInt32);
  EndFields();
}

// ---- schema scoping -------------------------------------------------------------------

std::string TPgSQLMetaData::QuotedCurrentSchema() const {
  // A schema list with exactly one name answers without asking the connection for its current
  // schema; an empty list or one with several names does ask.
  TPgSQLConnection& c = Connection();
  std::string name;
  if (c.GetSchemaList().size() == 1)
    name = c.GetSchemaList()[0];
  else
    c.GetCurrentSchema(name);
  // Quoted as an identifier, so that a name with capitals or special characters keeps its exact
  // spelling when it is later handled as a restriction value.
  return PgSQLInfo().Quote(name);
}

// Adds the schema condition for a query whose pg_namespace alias is n. In LOCAL scope the schema
// restriction under schemaKey is not looked at here; the connection's schemas are used in its
// place.
void TPgSQLMetaData::AddSchemaScope(std::string& where, const TLxRestrictions& r, const std::string& schemaKey) {
  if (UpperAscii(RestrictionValue(r, "SCOPE")) != "LOCAL") {
    AddWhereCondition(where, "n.nspname", false, RestrictionValue(r, schemaKey));
    return;
  }
  TPgSQLConnection& c = Connection();
  // Several schemas become one list condition: for a and b it reads (n.nspname in ('a', 'b')). The
  // names are written as literals and not as identifiers, since nspname is compared as text.
  if (c.GetSchemaList().size() > 1) {
    std::string list;
    for (const std::string& name : c.GetSchemaList()) {
      if (!list.empty()) list += ", ";
      list += QuoteValue(name);
    }
    AppendAnd(where, "(n.nspname in (" + list + "))");
  } else {
    AddWhereCondition(where, "n.nspname", false, QuotedCurrentSchema());
  }
}

// ---- the query kinds --------------------------------------------------------------------

TData* TPgSQLMetaData::GetTables(const TLxRestrictions& r) {
  std::string where;
  AddSchemaScope(where, r, "TABLE_SCHEMA");
  AddWhereCondition(where, "c.relname", false, RestrictionValue(r, "TABLE_NAME"));
  AddWhereCondition(where, "c.oid", false, RestrictionValue(r, "TABLE_OID"));
  // A relkind condition follows in the query, so gathered conditions need a joining AND; with
  // none, WHERE goes straight to relkind.
  if (!where.empty()) where += " AND ";
  // TABLE and VIEW, in any case, become the relkind letters r and v. Other text is passed on as a
  // relkind itself: "m" gives c.relkind IN ('m'), and TABLE_TYPE is then null, as the CASE has no
  // branch for it. Without a restriction both tables and views are listed.
  std::string kind = RestrictionValue(r, "TABLE_TYPE");
  if (UpperAscii(kind) == "TABLE")
    kind = "r";
  else if (UpperAscii(kind) == "VIEW")
    kind = "v";
  const std::string kinds = kind.empty() ? "'r', 'v'" : QuoteValue(kind);
  return OpenQuery(Format(
      "SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, "
      "c.oid AS TABLE_OID, CASE   WHEN c.relkind = 'r' THEN 'TABLE'   WHEN c.relkind = 'v' THEN 'VIEW' "
      "END::varchar(5) AS TABLE_TYPE FROM pg_class c   INNER JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE %s c.relkind IN (%s) ORDER BY n.nspname, c.relname",
      where, kinds));
}

// One row for each user column, in table order. Dropped columns keep their row in pg_attribute and
// system columns have numbers below 1, so the fixed conditions leave out both. The left join to
// pg_attrdef keeps columns that have no default, with DEFAULT_VALUE null.
TData* TPgSQLMetaData::GetColumns(const TLxRestrictions& r) {
  std::string where;
  AddSchemaScope(where, r, "TABLE_SCHEMA");
  AddWhereCondition(where, "c.relname", false, RestrictionValue(r, "TABLE_NAME"));
  AddWhereCondition(where, "c.oid", false, RestrictionValue(r, "TABLE_OID"));
  AddWhereCondition(where, "a.attname", false, RestrictionValue(r, "COLUMN_NAME"));
  if (!where.empty()) where += " AND ";
  std::string sql =
      "SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, "
      "c.oid AS TABLE_OID, a.attname AS COLUMN_NAME, a.attnum AS POSITION, a.atttypid AS DATA_TYPE, "
      "a.attlen AS DATA_LENGTH, 0 AS DATA_PRECISION, 0 AS DATA_SCALE, a.atttypmod AS TYPE_MODIFIER ";
  // Both forms give 1 for a column that may hold nulls.
  sql += VersionIsEqualOrHigher(8, 0) ? ", (not a.attnotnull)::integer AS NULLABLE, "
                                      : ", CASE WHEN a.attnotnull=TRUE THEN 0 ELSE 1 END AS NULLABLE, ";
  sql +=
      "pg_get_expr(ad.adbin, ad.adrelid) AS DEFAULT_VALUE FROM pg_class c   INNER JOIN pg_namespace n ON n.oid = "
      "c.relnamespace   INNER JOIN pg_attribute a ON a.attrelid = c.oid   LEFT JOIN pg_attrdef ad ON a.attrelid = "
      "ad.adrelid and a.attnum = ad.adnum WHERE %s a.attnum > 0 AND not a.attisdropped ORDER BY n.nspname, "
      "c.relname, a.attnum";
  // The conditions go in as an argument and not as part of the format text, so a percent sign in a
  // restricted name is not read as a format mark.
  return OpenQuery(Format(sql.c_str(), where));
}

TData* TPgSQLMetaData::GetProcedures(const TLxRestrictions& r) {
  std::string where;
  AddSchemaScope(where, r, "PROCEDURE_SCHEMA");
  AddWhereCondition(where, "p.proname", false, RestrictionValue(r, "PROCEDURE_NAME"));
  // pg_proc has prokind from version 11 on. On older servers the PROCEDURE_TYPE restriction has no
  // effect and each row is reported as FUNCTION.
  const bool v11 = VersionIsEqualOrHigher(11, 0);
  if (v11) {
    const std::string type = UpperAscii(RestrictionValue(r, "PROCEDURE_TYPE"));
    if (type == "PROCEDURE")
      AddWhereCondition(where, "p.prokind", false, "p");
    else if (type == "FUNCTION")
      AddWhereCondition(where, "p.prokind", false, "f");
  }
  where = WherePrefixed(where);
  std::string sql = Format(
      v11 ? "SELECT current_database() AS PROCEDURE_CATALOG, n.nspname AS PROCEDURE_SCHEMA, p.proname AS "
            "PROCEDURE_NAME, case when p.prokind = 'f' then 'FUNCTION' else 'PROCEDURE' end::CHARACTER "
            "VARYING(50) as PROCEDURE_TYPE FROM pg_proc p   INNER JOIN pg_namespace n ON n.oid = p.pronamespace "
            "%s ORDER BY n.nspname, p.proname"
          : "SELECT current_database() AS PROCEDURE_CATALOG, n.nspname AS PROCEDURE_SCHEMA, p.proname AS "
            "PROCEDURE_NAME, 'FUNCTION'::CHARACTER VARYING(50) AS PROCEDURE_TYPE FROM pg_proc p   INNER JOIN "
            "pg_namespace n ON n.oid = p.pronamespace %s ORDER BY n.nspname, p.proname",
      where);
  // A missing or non-numeric restriction gives -1 and keeps all rows. A value of 0 or more picks
  // one row of the sorted result, so a name restriction is what makes it a choice among overloads.
  // It is appended after Format because the clause has to follow ORDER BY.
  const int32_t overload = IntRestriction(r, "PROCEDURE_OVERLOAD", -1);
  if (overload >= 0) sql += Format(" OFFSET %d LIMIT 1", overload);
  return OpenQuery(sql);
}

// Builds the parameter list in memory instead of by a query on the record set: one row for each
// argument, and first a row for the return value where no argument carries output. The routine's
// name is required, the schema is not.
TData* TPgSQLMetaData::GetProcedureParameters(const TLxRestrictions& r) {
  TPgSQLConnection& c = Connection();
  TPgSQLInfo& info = PgSQLInfo();
  std::string schema = info.NormalizeName(RestrictionValue(r, "PROCEDURE_SCHEMA"), false, true);
  bool schemaGiven = !schema.empty();
  // With at most one schema in the list, the current schema stands in for a missing restriction.
  // With several, the schema stays empty and schemaGiven false, which leaves the search to
  // ReadProcInfo.
  if (!schemaGiven && c.GetSchemaList().size() <= 1) {
    schema = info.NormalizeName(QuotedCurrentSchema(), false, true);
    schemaGiven = true;
  }
  const std::string name = info.NormalizeName(RestrictionValue(r, "PROCEDURE_NAME"), false, true);
  if (name.empty()) throw Exception(SPgProcedureNameRequired);
  // Missing, non-numeric, zero and negative values all become 1.
  const int32_t overload = std::max(IntRestriction(r, "PROCEDURE_OVERLOAD", 1), 1);
  auto* command = static_cast<TPgSQLRecordSet&>(*FRecordSet).GetPgCommand();
  TPgProcInfo proc;
  command->ReadProcInfo(schema, name, overload, schemaGiven, proc);

  CreateProcedureParametersFields();
  FMemData->Open();
  FMemDataHelper->AllocBuffer();
  // Stays true when there are no modes at all, which is how the catalog describes a routine with
  // inputs alone.
  bool allIn = true;
  for (const std::string& m : proc.ArgModes)
    if (m != "i" && m != "v") allIn = false;
  // Appends one row, with the field numbers set by CreateProcedureParametersFields. An unnamed
  // parameter leaves field 4 unset, and fields 8 to 10, the length, precision and scale, are not
  // filled for any row.
  auto row = [&](const std::string& paramName, int32_t position, const char* direction, uint32_t type) {
    FMemDataHelper->InitRecord();
    FMemDataHelper->SetFieldValue(1, Variant(c.GetDatabase()));
    FMemDataHelper->SetFieldValue(2, Variant(proc.Schema));
    FMemDataHelper->SetFieldValue(3, Variant(proc.Name));
    if (!paramName.empty()) FMemDataHelper->SetFieldValue(4, Variant(paramName));
    FMemDataHelper->SetFieldValue(5, Variant(position));
    FMemDataHelper->SetFieldValue(6, Variant(std::string(direction)));
    FMemDataHelper->SetFieldValue(7, Variant(static_cast<int32_t>(type)));
    FMemDataHelper->AppendRecord();
  };
  // The return value takes position 0. For f(a integer, b text) returning integer the rows are 0
  // OUT, 1 IN a and 2 IN b. When an argument is OUT, INOUT or a table column, those arguments
  // describe the result and this row is left out.
  if (allIn) row(std::string(), 0, "OUT", proc.ReturnType);
  for (size_t i = 0; i < proc.ArgTypes.size(); ++i) {
    // The name and mode lists may be shorter than the type list: a missing name counts as unnamed,
    // and a missing mode as input. A name that is just a pair of double quotes is an empty
    // identifier and also counts as unnamed.
    std::string argName = i < proc.ArgNames.size() ? proc.ArgNames[i] : std::string();
    if (argName == "\"\"") argName.clear();
    const std::string mode = i < proc.ArgModes.size() ? proc.ArgModes[i] : std::string("i");
    // Variadic arguments are inputs; the columns of a table result outputs.
    const char* direction = "IN";
    if (mode == "o" || mode == "t")
      direction = "OUT";
    else if (mode == "b")
      direction = "IN/OUT";
    row(argName, static_cast<int32_t>(i + 1), direction, proc.ArgTypes[i]);
  }
  // Appending leaves the table at its last row, so it is moved back for the caller to read from
  // the start.
  FMemData->SetToBegin();
  return FMemData.get();
}

namespace {

// The conditions shared by both index queries. They expect the aliases n for the schema, t for the
// table, c for the index's own pg_class row and i for the index entry, so a query using them has
// to keep these names. SCOPE is not consulted here.
void AddIndexConditions(TPgSQLMetaData& m, std::string& where, const TLxRestrictions& r) {
  m.AddWhereCondition(where, "n.nspname", false, RestrictionValue(r, "TABLE_SCHEMA"));
  m.AddWhereCondition(where, "t.relname", false, RestrictionValue(r, "TABLE_NAME"));
  m.AddWhereCondition(where, "i.indrelid", false, RestrictionValue(r, "TABLE_OID"));
  m.AddWhereCondition(where, "c.relname", false, RestrictionValue(r, "INDEX_NAME"));
  m.AddWhereCondition(where, "i.indexrelid", false, RestrictionValue(r, "INDEX_OID"));
}

}  // namespace

// INDEX_SCHEMA is taken from the table's schema, since PostgreSQL keeps an index in the schema of
// its table.
TData* TPgSQLMetaData::GetIndexes(const TLxRestrictions& r) {
  std::string where;
  AddIndexConditions(*this, where, r);
  std::string sql =
      "SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, t.relname AS TABLE_NAME, "
      "t.oid AS TABLE_OID, current_database() AS INDEX_CATALOG, n.nspname AS INDEX_SCHEMA, c.relname AS "
      "INDEX_NAME, c.oid AS INDEX_OID ";
  sql += VersionIsEqualOrHigher(8, 1) ? ", i.indisunique::integer AS UNIQUE "
                                      : ", CASE WHEN i.indisunique=TRUE THEN 1 ELSE 0 END AS UNIQUE ";
  sql +=
      "FROM pg_index i   INNER JOIN pg_class c ON c.oid = i.indexrelid   INNER JOIN pg_class t ON t.oid = "
      "i.indrelid   INNER JOIN pg_namespace n ON n.oid = t.relnamespace %s ORDER BY n.nspname, t.relname, "
      "c.relname";
  return OpenQuery(Format(sql.c_str(), WherePrefixed(where)));
}

TData* TPgSQLMetaData::GetIndexColumns(const TLxRestrictions& r) {
  std::string where;
  AddIndexConditions(*this, where, r);
  // Just the exact texts 0 and 1 filter; other values leave unique and non-unique indexes in the
  // result.
  const std::string unique = RestrictionValue(r, "UNIQUE");
  if (unique == "0")
    AppendAnd(where, "not i.indisunique");
  else if (unique == "1")
    AppendAnd(where, "i.indisunique");
  // COLUMN_POSITION is the column's number in its table. The three endings below all supply the
  // aliases this part uses.
  const char* head =
      "SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, t.relname AS TABLE_NAME, "
      "t.oid AS TABLE_OID, current_database() AS INDEX_CATALOG, n.nspname AS INDEX_SCHEMA, c.relname AS "
      "INDEX_NAME, c.oid AS INDEX_OID, a.attname AS COLUMN_NAME, a.attnum AS COLUMN_POSITION";
  std::string sql = head;
  if (VersionIsEqualOrHigher(8, 3)) {
    // generate_series gives each index one row per column, numbered from 0 as indkey and indoption
    // are. The lowest bit of indoption marks descending order. An index on an expression has 0 in
    // indkey, which matches no column, so the join drops that entry. The subquery is again named
    // i, with the columns that AddIndexConditions and the UNIQUE filter refer to.
    sql +=
        ",indoption[index] & 1 AS DESCENDING FROM   (SELECT generate_series(0, indnatts - 1), indrelid, "
        "indexrelid, indkey,   indoption, indisunique, indisprimary FROM pg_index i)   i(index, indrelid, "
        "indexrelid, indkey, indoption, indisunique, indisprimary)  INNER JOIN pg_class c ON c.oid = indexrelid   "
        "INNER JOIN pg_class t ON t.oid = indrelid   INNER JOIN pg_namespace n ON n.oid = t.relnamespace   INNER "
        "JOIN pg_attribute a ON a.attrelid = indrelid and a.attnum = indkey[index] %s ORDER BY "
        "indisprimary::integer DESC, n.nspname, t.relname, c.relname, a.attnum";
  } else if (VersionIsEqualOrHigher(8, 1)) {
    // Here DESCENDING is a constant 0, and a column belongs to the index when its number occurs
    // anywhere in indkey.
    sql +=
        ", 0 AS DESCENDING FROM pg_index i   INNER JOIN pg_class c ON c.oid = i.indexrelid   INNER JOIN pg_class t "
        "ON t.oid = i.indrelid   INNER JOIN pg_namespace n ON n.oid = t.relnamespace   INNER JOIN pg_attribute a "
        "ON a.attrelid = i.indrelid and a.attnum = any(i.indkey) %s ORDER BY indisprimary::integer DESC, "
        "n.nspname, t.relname, c.relname, a.attnum";
  } else {
    // The membership test is spelled out over sixteen key slots, 0 to 15, and the primary key is
    // put first by a CASE instead of a cast.
    sql +=
        ", 0 AS DESCENDING FROM pg_index i   INNER JOIN pg_class c ON c.oid = i.indexrelid   INNER JOIN pg_class t "
        "ON t.oid = i.indrelid   INNER JOIN pg_namespace n ON n.oid = t.relnamespace   INNER JOIN pg_attribute a "
        "ON a.attrelid = i.indrelid and   a.attnum in (i.indkey[0], i.indkey[1], i.indkey[2], i.indkey[3], "
        "i.indkey[4], i.indkey[5], i.indkey[6], i.indkey[7],                i.indkey[8], i.indkey[9], "
        "i.indkey[10], i.indkey[11], i.indkey[12], i.indkey[13], i.indkey[14], i.indkey[15]) %s ORDER BY CASE "
        "WHEN indisprimary THEN 0 ELSE 1 END, n.nspname, t.relname, c.relname, a.attnum";
  }
  return OpenQuery(Format(sql.c_str(), WherePrefixed(where)));
}

TData* TPgSQLMetaData::GetConstraints(const TLxRestrictions& r) {
  std::string where;
  AddSchemaScope(where, r, "TABLE_SCHEMA");
  // Added on top of the scope, so in LOCAL scope a TABLE_SCHEMA restriction still narrows the
  // result.
  AddWhereCondition(where, "n.nspname", false, RestrictionValue(r, "TABLE_SCHEMA"));
  AddWhereCondition(where, "c.relname", false, RestrictionValue(r, "TABLE_NAME"));
  AddWhereCondition(where, "con.conrelid", false, RestrictionValue(r, "TABLE_OID"));
  AddWhereCondition(where, "con.conname", false, RestrictionValue(r, "CONSTRAINT_NAME"));
  // The spelled-out names become contype letters; other text is compared as it is, in lower case.
  // So "x" finds exclusion constraints, with CONSTRAINT_TYPE null. The longest names, FOREIGN KEY
  // and PRIMARY KEY, just fit the varchar(11).
  std::string type = LowerAscii(RestrictionValue(r, "CONSTRAINT_TYPE"));
  if (type == "check")
    type = "c";
  else if (type == "foreign key")
    type = "f";
  else if (type == "primary key")
    type = "p";
  else if (type == "unique")
    type = "u";
  if (!type.empty()) AppendAnd(where, "con.contype = " + QuoteValue(type));
  return OpenQuery(Format(
      "SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, "
      "c.oid AS TABLE_OID, con.conname AS CONSTRAINT_NAME, CASE con.contype   WHEN 'c' THEN 'CHECK'   WHEN 'f' "
      "THEN 'FOREIGN KEY'   WHEN 'p' THEN 'PRIMARY KEY'   WHEN 'u' THEN 'UNIQUE' END::varchar(11) AS "
      "CONSTRAINT_TYPE FROM pg_constraint con   INNER JOIN pg_class c ON c.oid = con.conrelid   INNER JOIN "
      "pg_namespace n ON n.oid = c.relnamespace %s ORDER BY n.nspname, c.relname, con.conname ",
      WherePrefixed(where)));
}

// One row for each pair of constraint and column, found by looking for the column's number in
// conkey. The sort ends at the constraint's name, so the order of columns within a constraint is
// not fixed.
TData* TPgSQLMetaData::GetConstraintColumns(const TLxRestrictions& r) {
  std::string where;
  AddSchemaScope(where, r, "TABLE_SCHEMA");
  AddWhereCondition(where, "n.nspname", false, RestrictionValue(r, "TABLE_SCHEMA"));
  AddWhereCondition(where, "c.relname", false, RestrictionValue(r, "TABLE_NAME"));
  AddWhereCondition(where, "con.conrelid", false, RestrictionValue(r, "TABLE_OID"));
  AddWhereCondition(where, "con.conname", false, RestrictionValue(r, "CONSTRAINT_NAME"));
  AddWhereCondition(where, "a.attname", false, RestrictionValue(r, "COLUMN_NAME"));
  return OpenQuery(Format(
      "SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, "
      "c.oid AS TABLE_OID, con.conname AS CONSTRAINT_NAME, a.attname  AS COLUMN_NAME FROM pg_constraint con "
      "INNER JOIN pg_class c ON c.oid = con.conrelid INNER JOIN pg_namespace n ON n.oid = c.relnamespace INNER "
      "JOIN pg_attribute a ON (con.conrelid = a.attrelid AND (a.attnum = any(con.conkey)))  %s ORDER BY "
      "n.nspname, c.relname, con.conname ",
      WherePrefixed(where)));
}

TData* TPgSQLMetaData::GetDataTypes(const TLxRestrictions& r) {
  std::string where;
  AddWhereCondition(where, "n.nspname", false, RestrictionValue(r, "DATATYPE_SCHEMA"));
  AddWhereCondition(where, "t.typname", false, RestrictionValue(r, "DATATYPE_NAME"));
  AddWhereCondition(where, "t.oid", false, RestrictionValue(r, "DATATYPE_OID"));
  // Works as for constraints: known words become typtype letters and other text passes through in
  // lower case. "r" therefore finds range types, whose DATATYPE_TYPE is null. SCOPE plays no part
  // for data types.
  std::string type = LowerAscii(RestrictionValue(r, "DATATYPE_TYPE"));
  if (type == "base")
    type = "b";
  else if (type == "composite")
    type = "c";
  else if (type == "domain")
    type = "d";
  else if (type == "enum")
    type = "e";
  else if (type == "pseudo")
    type = "p";
  if (!type.empty()) AppendAnd(where, "t.typtype = " + QuoteValue(type));
  return OpenQuery(Format(
      "SELECT current_database() AS DATATYPE_CATALOG, n.nspname AS DATATYPE_SCHEMA, t.typname AS DATATYPE_NAME, "
      "t.oid AS DATATYPE_OID, t.typlen AS DATATYPE_LENGTH, CASE   WHEN t.typtype = 'b' THEN 'base'   WHEN "
      "t.typtype = 'c' THEN 'composite'   WHEN t.typtype = 'd' THEN 'domain'   WHEN t.typtype = 'e' THEN 'enum'  "
      " WHEN t.typtype = 'p' THEN 'pseudo' END::varchar(9) AS DATATYPE_TYPE, t.typrelid AS TABLE_OID, "
      "t.typbasetype as DATATYPE_BASETYPE FROM pg_type t   INNER JOIN pg_namespace n ON n.oid = t.typnamespace %s "
      "ORDER BY n.nspname, t.typname",
      WherePrefixed(where)));
}

TData* TPgSQLMetaData::GetSequences(const TLxRestrictions& r) {
  std::string where;
  // LOCAL scope means the single schema that QuotedCurrentSchema gives, even when the connection's
  // list holds several.
  if (UpperAscii(RestrictionValue(r, "SCOPE")) != "LOCAL")
    AddWhereCondition(where, "n.nspname", false, RestrictionValue(r, "SEQUENCE_SCHEMA"));
  else
    AddWhereCondition(where, "n.nspname", false, QuotedCurrentSchema());
  AddWhereCondition(where, "c.relname", false, RestrictionValue(r, "SEQUENCE_NAME"));
  AddWhereCondition(where, "c.oid", false, RestrictionValue(r, "SEQUENCE_OID"));
  if (!where.empty()) where += " AND ";
  return OpenQuery(Format(
      "SELECT current_database() AS TABLE_CATALOG, n.nspname AS SEQUENCE_SCHEMA, c.relname AS SEQUENCE_NAME, "
      "c.oid AS SEQUENCE_OID FROM pg_class c   INNER JOIN pg_namespace n ON n.oid = c.relnamespace WHERE %s "
      "c.relkind = 'S' ORDER BY n.nspname, c.relname",
      where));
}

// Lists every schema of the current database, the system ones included; restrictions are not
// applied.
TData* TPgSQLMetaData::GetSchemas(const TLxRestrictions&) {
  return OpenQuery(
      "SELECT current_database() AS SCHEMA_CATALOG, n.nspname AS SCHEMA_NAME, n.oid AS SCHEMA_OID FROM "
      "pg_namespace n ORDER BY n.nspname");
}

// pg_database is shared by the whole server, so databases other than the connected one appear too.
// The encoding number is turned into its name by the server.
TData* TPgSQLMetaData::GetDatabases(const TLxRestrictions&) {
  return OpenQuery(
      "SELECT datname AS DATABASE_NAME, pg_encoding_to_char(encoding) AS DATABASE_CHARSET FROM pg_database ORDER "
      "BY datname");
}

// pg_user shows the roles that may log in, so group roles without that right are not listed.
TData* TPgSQLMetaData::GetUsers(const TLxRestrictions&) {
  return OpenQuery("SELECT usename AS USER_NAME FROM pg_user ORDER BY usename");
}

// ---- the connection's metadata class ----------------------------------------------------

std::unique_ptr<TLxMetaData> TPgSQLConnection::NewMetaData() { return NewMetaDataOf<TPgSQLMetaData>(); }
