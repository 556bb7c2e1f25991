// The PostgreSQL command and record set against the real servers: markers
// to placeholders, bound and simple execution, typed rows, rows affected,
// procedure calls, batches, cancelling, REFCURSOR values and the extended
// field information; the scripted peer where the server cannot serve.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PgPeer.h"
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
  }
  Variant v;
  rs.GetFieldAsVariant(f, rec, v);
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
