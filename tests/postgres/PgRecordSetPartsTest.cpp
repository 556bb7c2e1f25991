// The PostgreSQL record set against the real server: composite columns read
// as fields with the fields of their attributes, the rows a partial fetch
// reads ahead of its blocks, and record copies whose value objects are
// their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"
#include "PgTestConnection.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

void Exec(TPgSQLConnection& c, const std::string& sql) {
  std::unique_ptr<TLxCommand> cmd = c.NewCommand();
  cmd->SetConnection(&c);
  cmd->SetSQL(sql);
  cmd->Execute();
}

std::unique_ptr<TPgSQLRecordSet> NewRecordSet(TPgSQLConnection& c, const std::string& sql) {
  std::unique_ptr<TLxRecordSet> base = c.NewRecordSet();
  std::unique_ptr<TPgSQLRecordSet> rs(static_cast<TPgSQLRecordSet*>(base.release()));
  rs->SetConnection(&c);
  rs->SetSQL(sql);
  return rs;
}

// Composite types of this process (tests run side by side), dropped at
// the end.
struct TRowTypes {
  TRowTypes(TPgSQLConnection& c) : C(c), Suffix(std::to_string(::getpid())) {
    Exec(c, "CREATE TYPE " + Pair() + " AS (a int, b text)");
    Exec(c, "CREATE TYPE " + Outer() + " AS (p " + Pair() + ", c int)");
  }
  ~TRowTypes() {
    try {
      Exec(C, "DROP TYPE IF EXISTS " + Outer() + ", " + Pair());
    } catch (...) {
    }
  }
  std::string Pair() const { return "rs_pair_" + Suffix; }
  std::string Outer() const { return "rs_outer_" + Suffix; }
  TPgSQLConnection& C;
  std::string Suffix;
};

// The text of a field of a record as the record set reads it.
std::string Text(TLxRecordSet& rs, TFieldDesc* f, void* rec) {
  if (rs.GetNull(f, rec)) return "NULL";
  Variant v;
  rs.GetFieldAsVariant(f, rec, v);
  return v.AsString();
}

}  // namespace

// ---- composite columns as fields ------------------------------------------------------

TEST(PgRecordSetPartsTest, CompositeColumnsAreFollowedByTheirAttributeFields) {
  LX_SERVERS(servers);
  auto c = NewAdminConnection(servers);
  c->SetProp(prRowsAsObjects, true);
  c->Connect("");
  TRowTypes types(*c);
  struct {
    const char* What;
    std::string Sql;
    // Each field: its name, its actual name, the name of its parent ("" for
    // none); the values are the server's texts of the same expressions.
    std::vector<std::vector<std::string>> Fields;
    std::vector<std::string> Values;
  } cases[] = {
      {"a row, then a column",
       "SELECT ROW(1, 'x')::" + types.Pair() + " AS p, 7 AS after",
       {{"p", "p", ""}, {"a", "p.a", "p"}, {"b", "p.b", "p"}, {"after", "after", ""}},
       {"(ROW(1, 'x')::" + types.Pair() + ")::text", "1", "'x'", "7"}},
      {"a nested row between two columns",
       "SELECT 'first' AS head, ROW(ROW(2, 'y')::" + types.Pair() + ", 3)::" + types.Outer() + " AS o, 'z' AS tail",
       {{"head", "head", ""},
        {"o", "o", ""},
        {"p", "o.p", "o"},
        {"a", "o.p.a", "p"},
        {"b", "o.p.b", "p"},
        {"c", "o.c", "o"},
        {"tail", "tail", ""}},
       {"'first'", "(ROW(ROW(2, 'y')::" + types.Pair() + ", 3)::" + types.Outer() + ")::text",
        "(ROW(2, 'y')::" + types.Pair() + ")::text", "2", "'y'", "3", "'z'"}},
      {"a null row", "SELECT NULL::" + types.Pair() + " AS p, 8 AS after",
       {{"p", "p", ""}, {"a", "p.a", "p"}, {"b", "p.b", "p"}, {"after", "after", ""}},
       {"NULL", "NULL", "NULL", "8"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    // What the server says the values are.
    std::vector<std::string> server;
    for (size_t i = 0; i < k.Values.size(); ++i)
      server.push_back(c->QueryValue("SELECT coalesce((" + k.Values[i] + ")::text, 'NULL')"));

    for (bool simple : {false, true}) {
      SCOPED_TRACE(simple ? "text form" : "binary form");
      auto rs = NewRecordSet(*c, k.Sql);
      rs->SetProp(prSimpleQueryMode, simple);
      rs->Open();
      TFieldDescs& fields = rs->GetFields();
      ASSERT_EQ(fields.Count(), static_cast<int32_t>(k.Fields.size()));
      void* rec = nullptr;
      rs->AllocRecBuf(rec);
      rs->SetToBegin();
      rs->GetNextRecord(rec);
      ASSERT_FALSE(rs->GetEOF());
      for (int32_t i = 0; i < fields.Count(); ++i) {
        TFieldDesc* f = fields.GetItems(i);
        const auto& want = k.Fields[static_cast<size_t>(i)];
        EXPECT_EQ(f->GetName(), want[0]) << i;
        EXPECT_EQ(f->GetActualName(), want[1]) << i;
        EXPECT_EQ(f->GetParentField() ? f->GetParentField()->GetName() : std::string(), want[2]) << i;
        EXPECT_EQ(f->GetFieldNo(), i + 1);
        // A composite field reads as its object's text (a nested one as
        // the attribute of the outer object); the others as the server
        // prints them.
        std::string read;
        if (f->GetDataType() != dtObject) {
          read = Text(*rs, f, rec);
        } else if (rs->GetNull(f, rec)) {
          read = "NULL";
        } else if (!f->GetParentField()) {
          read = static_cast<TPgRow*>(rs->GetFieldObject(f, rec))->GetAsString();
        } else {
          TFieldDesc* top = f->GetParentField();
          while (top->GetParentField()) top = top->GetParentField();
          Variant v;
          static_cast<TPgRow*>(rs->GetFieldObject(top, rec))
              ->GetAttrAsVariant(f->GetActualName().substr(top->GetActualName().size() + 1), true, v);
          auto* nested = dynamic_cast<TPgRow*>(VariantToSharedObject(v));
          read = nested ? nested->GetAsString() : std::string("(no row)");
        }
        EXPECT_EQ(read, server[static_cast<size_t>(i)]) << f->GetActualName();
      }
      rs->FreeRecBuf(rec);
      rs->Close();
    }
  }
  // Without rows as objects a composite column is one text field.
  c->SetProp(prRowsAsObjects, false);
  auto rs = NewRecordSet(*c, "SELECT ROW(1, 'x')::" + types.Pair() + " AS p, 7 AS after");
  rs->Open();
  ASSERT_EQ(rs->GetFields().Count(), 2);
  EXPECT_EQ(rs->GetFields().GetItems(1)->GetName(), "after");
  rs->Close();
}

// ---- rows read ahead ----------------------------------------------------------------

TEST(PgRecordSetPartsTest, APartialFetchReadsItsPrefetchAhead) {
  LX_SERVERS(servers);
  auto c = OpenAdminConnection(servers);
  const std::string sql = "SELECT g FROM generate_series(1, 100) g";
  struct {
    const char* What;
    int32_t FetchRows;  // property 11
    int32_t Prefetch;   // property 48
    int32_t Size;       // the prefetch size of the statement
    // After the open and after each further fetch: the rows of the block
    // and the rows left in the stream.
    std::vector<std::pair<int32_t, int32_t>> Blocks;
  } cases[] = {
      // Round 1 asks 35 rows: 25 to the block, 10 ahead. Then the 10, the
      // rest of the block (15) from a new round, and the 20 left of it
      // ahead; and so on until a round ends short.
      {"ten ahead", 25, 10, 10, {{25, 10}, {25, 20}, {25, 25}, {25, 0}}},
      // 50 asked per round: 25 to the block and 25 ahead, then the 25 ahead
      // and a new round.
      {"automatic: the rows per fetch, at most 50", 25, 0, 25, {{25, 25}, {25, 0}, {25, 25}, {25, 0}}},
      {"none", 25, -1, 0, {{25, 0}, {25, 0}, {25, 0}, {25, 0}}},
      {"more than a block", 25, 60, 60, {{25, 60}, {25, 35}, {25, 10}, {25, 0}}},
      // Blocks of the store's own size; each round asks for one block.
      {"no rows per fetch", 0, 0, 0, {{25, 0}, {25, 0}, {25, 0}, {25, 0}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    c->GetInternalTransaction()->StartTransaction();
    auto rs = NewRecordSet(*c, sql);
    rs->SetProp(prFetchAll, false);
    rs->SetProp(prFetchRows, k.FetchRows);
    rs->SetProp(prCode48, k.Prefetch);
    EXPECT_EQ(rs->GetPrefetchSize(), k.Size);
    rs->Open();
    ASSERT_NE(rs->GetPgCommand()->GetStatement(), nullptr);
    EXPECT_EQ(rs->GetPgCommand()->GetStatement()->FetchRows, 25);
    EXPECT_EQ(rs->GetPgCommand()->GetStatement()->PrefetchRows, k.Size);
    std::vector<std::pair<int32_t, int32_t>> blocks{{rs->GetRowsFetched(), rs->GetRowsInStream()}};
    while (rs->Fetch(false)) blocks.emplace_back(rs->GetRowsFetched(), rs->GetRowsInStream());
    EXPECT_EQ(blocks, k.Blocks);
    // Every row once, in the server's order.
    std::vector<std::string> rows;
    void* rec = nullptr;
    rs->AllocRecBuf(rec);
    rs->SetToBegin();
    for (rs->GetNextRecord(rec); !rs->GetEOF(); rs->GetNextRecord(rec))
      rows.push_back(Text(*rs, rs->GetFields().GetItems(0), rec));
    rs->FreeRecBuf(rec);
    std::vector<std::string> expected;
    for (int i = 1; i <= 100; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(rows, expected);
    rs->Close();
    c->GetInternalTransaction()->Commit();
  }
}

TEST(PgRecordSetPartsTest, AFailureBehindTheRowsReadAheadIsRaised) {
  LX_SERVERS(servers);
  auto c = OpenAdminConnection(servers);
  c->GetInternalTransaction()->StartTransaction();
  // Row 30 fails while the first round's rows are read ahead.
  auto rs = NewRecordSet(*c, "SELECT CASE WHEN g = 30 THEN 1 / (g - 30) ELSE g END FROM generate_series(1, 100) g");
  rs->SetProp(prFetchAll, false);
  rs->SetProp(prCode48, 10);
  rs->Open();
  EXPECT_EQ(rs->GetRowsFetched(), 25);
  EXPECT_EQ(rs->GetRowsInStream(), 4);
  EXPECT_FALSE(rs->GetMoreAfterStream());
  try {
    while (rs->Fetch(false)) {
    }
    ADD_FAILURE() << "no error";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "22012");
  }
  // Rows 26 to 29 came ahead of the failure; the fetch that reached it
  // failed.
  EXPECT_EQ(rs->GetRecordCount(), 25);
  rs->Close();
  c->GetInternalTransaction()->Rollback();
  EXPECT_EQ(c->QueryValue("SELECT 1"), "1");
}

// ---- copies of records -----------------------------------------------------------------

TEST(PgRecordSetPartsTest, AnEditedCopyLeavesItsSourceAsItWas) {
  LX_SERVERS(servers);
  auto c = NewAdminConnection(servers);
  for (int32_t p : {prRowsAsObjects, prNumericAsObjects, prDateTimeAsObjects, prGeometryAsObjects})
    c->SetProp(p, true);
  c->Connect("");
  TRowTypes types(*c);
  struct {
    const char* Field;
    const char* Type;
    std::string Before;  // literals of the column's type
    std::string After;
  } cases[] = {
      {"n", "numeric", "1.50", "-42.125"},
      {"d", "date", "2020-01-02", "1999-12-31"},
      {"tz", "timestamptz", "2020-01-02 03:04:05+00", "2010-06-07 08:09:10+00"},
      {"t", "time", "03:04:05", "23:59:58.5"},
      {"i", "interval", "1 day 02:00:00", "3 mons -4 days"},
      {"pt", "point", "(1,2)", "(-3.5,4)"},
      {"bx", "box", "(3,4),(1,2)", "(10,10),(0,0)"},
      // The row's first attribute is edited (see below).
      {"r", "", "(1,x)", "(2,x)"},
  };
  // The query and the server's texts of every literal.
  std::string select;
  for (auto& k : cases) {
    const std::string type = *k.Type ? std::string(k.Type) : types.Pair();
    select += std::string(select.empty() ? "SELECT " : ", ") + "'" + k.Before + "'::" + type + " AS " + k.Field;
  }
  c->QueryValue("SET TIME ZONE 'UTC'");
  auto serverText = [&](const std::string& literal, const char* type) {
    return c->QueryValue("SELECT ('" + literal + "'::" + (*type ? std::string(type) : types.Pair()) + ")::text");
  };
  auto rs = NewRecordSet(*c, select);
  rs->Open();
  rs->SetCachedUpdates(true);
  rs->SetToBegin();
  rs->GetNextRecord(nullptr);
  void* row = TBlockManager::GetRecordPtr(rs->GetCurrentItem());
  auto objectText = [&](const char* field, void* rec) {
    TSharedObject* obj = rs->GetFieldObject(rs->FieldByName(field), rec);
    if (auto* r = dynamic_cast<TPgRow*>(obj)) return r->GetAsString();
    auto* value = dynamic_cast<TPgSharedObject*>(obj);
    return value ? value->GetAsString() : std::string("(no object)");
  };

  // A copy with values of its own, as the record store makes one.
  void* copy = nullptr;
  rs->AllocRecBuf(copy);
  std::memcpy(copy, row, static_cast<size_t>(rs->GetRecordSize()));
  for (int32_t i = 0; i < rs->GetFields().Count(); ++i) {
    TFieldDesc* f = rs->GetFields().GetItems(i);
    if (f->GetIsComplex() && !f->GetHasParent()) WriteSlotPointer(static_cast<uint8_t*>(copy) + f->GetDataOffset(), nullptr);
  }
  rs->CreateComplexFields(copy, false);
  rs->CopyComplexFields(row, copy, false);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Field);
    EXPECT_NE(rs->GetFieldObject(rs->FieldByName(k.Field), copy), rs->GetFieldObject(rs->FieldByName(k.Field), row));
    EXPECT_EQ(objectText(k.Field, copy), serverText(k.Before, k.Type));
    // The copy is edited.
    TSharedObject* obj = rs->GetFieldObject(rs->FieldByName(k.Field), copy);
    if (auto* r = dynamic_cast<TPgRow*>(obj))
      r->SetAttrAsVariant("a", Variant(int32_t{2}));
    else
      dynamic_cast<TPgSharedObject*>(obj)->SetAsString(k.After);
    EXPECT_EQ(objectText(k.Field, copy), serverText(k.After, k.Type));
    EXPECT_EQ(objectText(k.Field, row), serverText(k.Before, k.Type));
  }
  // Posted under cached updates: the row has the new values, its old
  // record the values it had.
  rs->PostRecord(copy);
  rs->FreeRecBuf(copy);
  row = TBlockManager::GetRecordPtr(rs->GetCurrentItem());
  void* old = nullptr;
  rs->AllocRecBuf(old);
  rs->GetOldRecord(old);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Field);
    EXPECT_EQ(objectText(k.Field, row), serverText(k.After, k.Type));
    EXPECT_EQ(objectText(k.Field, old), serverText(k.Before, k.Type));
  }
  rs->FreeRecBuf(old);
  rs->CancelUpdates();
  row = TBlockManager::GetRecordPtr(rs->GetCurrentItem());
  for (const auto& k : cases) EXPECT_EQ(objectText(k.Field, row), serverText(k.Before, k.Type)) << k.Field;
  rs->Close();
}
