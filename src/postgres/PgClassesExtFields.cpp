// Extended field information of the PostgreSQL record set: real column
// names, tables, defaults, keys, required and auto-increment flags from one
// catalog query.
#include <algorithm>

#include "pgvalues/PgDataTypes.h"
#include "platform/ScopeGuard.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"

namespace {

// One row of the information query.
struct TExtRow {
  std::string Name;
  // Position of the table in the statement's table list, computed by the query's case expression;
  // -1 when the query gives null.
  int32_t Index = -1;
  bool NotNull = false;
  std::string Default;
  bool Primary = false;
  // Together with Column this identifies a table column exactly, which the matching by OID relies
  // on.
  uint32_t TableOID = 0;
  int32_t Column = 0;
  // The identity mark from pg_attribute: "a" for generated always, "d" for by default, empty for
  // an ordinary column.
  std::string Ident;
};

// A serial column has no mark of its own in the catalog; it shows as a default such as
// nextval('t_id_seq'::regclass).
bool ContainsNextval(const std::string& s) {
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("nextval") != std::string::npos;
}

}  // namespace

// Builds one query covering the statement's tables. It needs at least one table, because an empty
// condition list would leave "()" in the where clause. For sales.orders at position 0 the case
// expression gets "when pc.relname = 'orders' then 0" and the condition also requires the schema
// 'sales'.
std::string TPgSQLRecordSet::BuildExtFieldsInfoSQL(bool identitySupported, bool anySupported) {
  std::string cases, conditions;
  cases.reserve(4096);
  conditions.reserve(4096);
  TLxTablesInfo& tables = GetTablesInfo();
  const TPgSQLInfo& info = PgSQLInfo();
  for (int32_t i = 0; i < tables.GetCount(); ++i) {
    std::vector<std::string> parts;
    info.SplitObjectName(tables.GetItem(i)->GetTableName(), parts);
    // The split puts the object name first and the schema second, the reverse of the written
    // order.
    const std::string name = parts.size() > 0 ? info.NormalizeName(parts[0], false, true) : std::string();
    const std::string schema = parts.size() > 1 ? info.NormalizeName(parts[1], false, true) : std::string();
    const std::string lit = PgSafeLiteral(name);
    const std::string schemaLit = schema.empty() ? std::string("current_schema()") : PgSafeLiteral(schema);
    cases += " when pc.relname = " + lit + " then " + std::to_string(i);
    if (i > 0) conditions += " or ";
    // The given schema (the current one when none is given) or this
    // session's own temporary schema.
    conditions += "((pc.relname = " + lit + ") and ((pn.nspname = " + schemaLit +
                  ") or (pn.oid = pg_catalog.pg_my_temp_schema())))";
  }
  // The fallback for servers without any() on indkey spells out sixteen key positions, counted
  // from 0.
  std::string keyTest = anySupported ? "(pa.attnum = any(pi.indkey))"
                                     : "(pa.attnum in (pi.indkey[0], pi.indkey[1], pi.indkey[2], pi.indkey[3], "
                                       "pi.indkey[4], pi.indkey[5], pi.indkey[6], pi.indkey[7], pi.indkey[8], "
                                       "pi.indkey[9], pi.indkey[10], pi.indkey[11], pi.indkey[12], pi.indkey[13], "
                                       "pi.indkey[14], pi.indkey[15]))";
  // One row per column: whether any of its indexes is the primary key.
  return "select pa.attname, case" + cases + " end as idx, pa.attnotnull" +
         ", pg_catalog.pg_get_expr(pd.adbin, pd.adrelid) as adsrc" +
         ", coalesce((select bool_or(pi.indisprimary) from pg_catalog.pg_index pi where (pi.indrelid = pc.oid) and " +
         keyTest + "), false) as indisprimary" + ", pc.oid, pa.attnum" +
         (identitySupported ? ", pa.attidentity as ident" : ", '' as ident") +
         " from pg_catalog.pg_attribute pa" + " join pg_catalog.pg_class pc on (pa.attrelid = pc.oid)" +
         " join pg_catalog.pg_namespace pn on (pc.relnamespace = pn.oid)" +
         " left join pg_catalog.pg_attrdef pd on (pd.adnum = pa.attnum) and (pd.adrelid = pc.oid)" +
         " where (pa.attnum > 0) and not pa.attisdropped and (" + conditions + ") order by idx, pa.attnum";
}

void TPgSQLRecordSet::OpenExtFieldsInfo() {
  FExtInfoRecordSet.reset();
  // With no tables there is nothing to ask; the record set stays null, and ApplyExtFieldsInfo then
  // skips the rows.
  if (GetTablesInfo().GetCount() == 0) {
    FinishExtFieldsInfo();
    return;
  }
  TPgSQLConnection* c = GetPgCommand()->GetPgConnection();
  std::unique_ptr<TLxRecordSet> rs = c->NewRecordSet();
  rs->SetConnection(c);
  rs->SetProp(prFetchAll, true);
  // The table OID is read back as a number in ApplyRows and compared with the OID held by each
  // field.
  rs->SetProp(prOIDAsInt, true);
  rs->SetProp(prNoExtStrings, false);
  rs->SetSQL(BuildExtFieldsInfoSQL(c->VersionIsEqualOrHigher(10, 0), c->VersionIsEqualOrHigher(8, 1)));
  rs->Open();
  // Stored only once Open has succeeded, so a failed query leaves no half-open record set in the
  // member.
  FExtInfoRecordSet = std::move(rs);
}

void TPgSQLRecordSet::FinishExtFieldsInfo() {
  FExtInfoState = 0;
  FExtInfoRecordSet.reset();
}

void TPgSQLRecordSet::ApplyExtFieldsInfo() {
  // Uses a record set that is already open, and runs the query here only when there is none.
  if (!FExtInfoRecordSet) OpenExtFieldsInfo();
  if (FExtInfoRecordSet) ApplyRows(*FExtInfoRecordSet);
  FinishExtFieldsInfo();
}

// Works in two passes: the catalog rows are first copied into memory, then matched to the fields,
// by table OID and column number where the protocol supplies them and otherwise by name.
void TPgSQLRecordSet::ApplyRows(TLxRecordSet& info) {
  std::vector<TExtRow> rows;
  void* rec = nullptr;
  info.AllocRecBuf(rec);
  {
    // Frees the record buffer on leaving the block, also when reading a row throws.
    auto freeRec = OnScopeExit([&] { info.FreeRecBuf(rec); });
    info.SetToBegin();
    for (;;) {
      // The end shows only after a fetch, so the flag is tested before the buffer is read.
      info.GetNextRecord(rec);
      if (info.GetEOF()) break;
      TExtRow r;
      Variant v;
      auto field = [&](int32_t i) -> TFieldDesc* { return info.GetFields().GetItems(i); };
      auto text = [&](int32_t i) {
        if (info.GetNull(field(i), rec)) return std::string();
        info.GetFieldAsVariant(field(i), rec, v);
        return VarIsEmptyOrNull(v) ? std::string() : v.AsString();
      };
      auto number = [&](int32_t i) -> int64_t {
        if (info.GetNull(field(i), rec)) return -1;
        info.GetFieldAsVariant(field(i), rec, v);
        return VarIsEmptyOrNull(v) ? int64_t{-1} : v.AsInt64();
      };
      auto flag = [&](int32_t i) {
        if (info.GetNull(field(i), rec)) return false;
        info.GetFieldAsVariant(field(i), rec, v);
        return !VarIsEmptyOrNull(v) && v.AsBoolean();
      };
      // The numbers 0 to 7 follow the order of the select list in BuildExtFieldsInfoSQL; change
      // both together. Servers without identity columns still return an empty eighth column to
      // keep the positions.
      r.Name = text(0);
      r.Index = static_cast<int32_t>(number(1));
      r.NotNull = flag(2);
      r.Default = text(3);
      r.Primary = flag(4);
      r.TableOID = static_cast<uint32_t>(number(5));
      r.Column = static_cast<int32_t>(number(6));
      r.Ident = text(7);
      rows.push_back(std::move(r));
    }
  }
  TPgSQLCommand* c = GetPgCommand();
  TPgSQLConnection* conn = c->GetPgConnection();
  const bool useOIDs = conn->GetActiveProtocolVersion() != pv20;
  TLxTablesInfo& tables = GetTablesInfo();
  // Copies one catalog row into a field. In the by-name case the caller sets the actual name
  // itself, hence the flag.
  auto apply = [&](TPgSQLFieldDesc* f, const TExtRow& r, bool byName) {
    if (!byName) f->SetActualName(r.Name);
    if (r.Index >= 0 && r.Index < tables.GetCount()) {
      f->TableInfo = tables.GetItem(r.Index);
      f->TableName = tables.GetItem(r.Index)->GetTableName();
    }
    f->DefaultExpr = r.Default;
    const uint16_t dt = f->GetDataType();
    const bool intType = dt == dtInt32 || dt == dtInt64 || dt == dtInt16;
    // An int4 column with a nextval default, or with identity "a" or "d", counts as
    // auto-increment. A text column with a nextval default does not.
    const bool autoInc = intType && (ContainsNextval(r.Default) || r.Ident == "a" || r.Ident == "d");
    f->SetIsAutoIncrement(autoInc);
    f->IsKey = r.Primary;
    // A serial NOT NULL column is not required, because the server fills it. A NOT NULL column
    // with default 0 still is, as a plain default is not considered here.
    f->SetRequired(!autoInc && r.NotNull && r.Ident.empty());
  };
  if (useOIDs) {
    for (int32_t i = 0; i < FFields->Count(); ++i) {
      auto* f = dynamic_cast<TPgSQLFieldDesc*>(FFields->GetItems(i));
      // A table OID of 0 means the result column is not a plain table column, for example an
      // expression, so the catalog has no row for it.
      if (!f || f->GetHasParent() || f->TableOID == 0) continue;
      for (const TExtRow& r : rows)
        if (r.TableOID == f->TableOID && r.Column == f->TableColumn) {
          apply(f, r, false);
          break;
        }
    }
    return;
  }
  // Without table OIDs (protocol 2.0): by name and alias against the
  // select list.
  TLxColumnsInfo columns;
  c->GetSQLInfo().ParseColumnsInfo(c->GetFinalSQL(), columns);
  // Marks select list entries already taken, so that two fields both named id match a.id and b.id
  // in turn instead of sharing the first.
  std::vector<bool> used(static_cast<size_t>(columns.Count()), false);
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    auto* f = dynamic_cast<TPgSQLFieldDesc*>(FFields->GetItems(i));
    if (!f || f->GetHasParent()) continue;
    std::string colName;
    int32_t tableIndex = -1;
    bool found = false;
    for (int32_t k = 0; k < columns.Count(); ++k) {
      if (used[static_cast<size_t>(k)]) continue;
      TLxColumnInfo* ci = columns.GetItem(k);
      // A star is not marked as used, since one star stands for many fields; the field's own name
      // serves as the column name.
      if (ci->Name == "*") {
        found = true;
        colName = f->GetName();
        // The prefix may be a table name or an alias, so for "o.*" over "orders o" the name lookup
        // fails and the alias lookup finds the table. An index of -1 leaves the table open.
        tableIndex = ci->Table.empty() ? -1 : tables.IndexOfName(ci->Table);
        if (tableIndex < 0 && !ci->Table.empty()) tableIndex = tables.IndexOfAlias(ci->Table);
        break;
      }
      // The server reports the alias when there is one, so that is what the field name is compared
      // with.
      const std::string& shown = ci->Alias.empty() ? ci->Name : ci->Alias;
      if (shown == f->GetName() && !ci->Name.empty()) {
        used[static_cast<size_t>(k)] = true;
        found = true;
        colName = ci->Name;
        if (!ci->Table.empty()) {
          tableIndex = tables.IndexOfName(ci->Table);
          if (tableIndex < 0) tableIndex = tables.IndexOfAlias(ci->Table);
        }
        break;
      }
    }
    if (!found) continue;
    for (const TExtRow& r : rows) {
      // With tableIndex at -1 the first row of that name wins; the rows are ordered by idx, so
      // that is the table listed earliest.
      if (r.Name != colName || (tableIndex >= 0 && r.Index != tableIndex)) continue;
      // Needed only where an alias hides the column: for "o.id as order_id" the field keeps the
      // name order_id and gets id as its actual name.
      if (colName != f->GetName()) f->SetActualName(colName);
      apply(f, r, true);
      break;
    }
  }
}
