// The SQL generators against the real servers: the exact texts of the
// INSERT, UPDATE, DELETE, refresh, lock, row-count and smart-fetch
// statements for keyed, unkeyed and oddly named tables, each one then run on
// the server with the values its parameter items name; every item's range
// holds its marker.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/MvSQLGenerator.h"
#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"
#include "postgres/PgSQLGenerator.h"
#include "PgTestConnection.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s) {
  return OpenAdminConnection(s);
}

void Exec(TPgSQLConnection& c, const std::string& sql) {
  std::unique_ptr<TLxCommand> cmd = c.NewCommand();
  cmd->SetConnection(&c);
  cmd->SetSQL(sql);
  cmd->Execute();
}

// The service of a test: the record buffers and the texts of a record set.
class TTestService : public TSQLGeneratorService {
 public:
  TTestService(TLxRecordSet* rs, void* oldBuf, void* newBuf) : FRecordSet(rs), FOld(oldBuf), FNew(newBuf) {}
  // A clone shares the record set and both buffers of this service, but FSQL is not carried over,
  // so the clone of a service without a record set returns an empty text.
  std::unique_ptr<TSQLGeneratorService> NewService() const override {
    return std::make_unique<TTestService>(FRecordSet, FOld, FNew);
  }
  void* GetOldRecBuf() override { return FOld; }
  void* GetNewRecBuf() override { return FNew; }
  void GetSQL(std::string& text) override { text = FRecordSet ? FRecordSet->GetCommand()->GetSQL() : FSQL; }
  // Differs from GetSQL only with a record set: GetSQL gives the text as it was set, this one the
  // text the command made of it, in which ":q" has become "$1". Without a record set both return
  // FSQL.
  void GetFinalSQL(std::string& text) override {
    text = FRecordSet ? FRecordSet->GetCommand()->GetFinalSQL() : FSQL;
  }
  void GetExtraSQL(std::string& text) override { text.clear(); }
  void SetBuffers(void* oldBuf, void* newBuf) {
    FOld = oldBuf;
    FNew = newBuf;
  }
  std::string FSQL;  // the text without a record set

 private:
  // These three pointers are borrowed. The service frees nothing, so whoever made the buffers and
  // the record set must keep them alive while a generator uses the service.
  TLxRecordSet* FRecordSet;
  void* FOld;
  void* FNew;
};

// An open record set over a query of one table, with the table's column
// information, the first row read into two buffers (old and new), and a
// PostgreSQL generator serving it.
struct TSubject {
  // Not owned. The connection must outlive the subject, so the tests declare it first and it is
  // destroyed last.
  TPgSQLConnection* Connection = nullptr;
  std::unique_ptr<TLxRecordSet> RecordSet;
  void* Old = nullptr;
  void* New = nullptr;
  TTestService* Service = nullptr;  // owned by Generator
  // Declared last so that it is destroyed first: the generator and its service hold pointers to
  // RecordSet, which goes after them.
  std::unique_ptr<TCustomPgSQLGenerator> Generator;

  TSubject(TPgSQLConnection& c, const std::string& sql, const std::string& keyFields) : Connection(&c) {
    RecordSet = c.NewRecordSet();
    RecordSet->SetConnection(&c);
    RecordSet->SetSQL(sql);
    // The field origins and the key fields are asked for before Open. The buffers can only be
    // allocated after it, and the service needs them before the generator is built.
    RecordSet->SetProp(prFieldOrigins, true);
    RecordSet->SetProp(prKeyFields, keyFields);
    RecordSet->Open();
    RecordSet->SetProp(prUpdatingTable, std::string());
    RecordSet->AllocRecBuf(Old);
    RecordSet->AllocRecBuf(New);
    ReadRow(0);
    auto service = std::make_unique<TTestService>(RecordSet.get(), Old, New);
    Service = service.get();
    Generator = std::make_unique<TCustomPgSQLGenerator>(std::move(service));
    Generator->SetRecordSet(RecordSet.get());
  }
  // The buffers go back to the record set that allocated them while it is still open. The members,
  // the generator first, are destroyed after this body.
  ~TSubject() {
    RecordSet->FreeRecBuf(Old);
    RecordSet->FreeRecBuf(New);
    RecordSet->Close();
  }
  // Row n (0-based) into both buffers.
  void ReadRow(int n) {
    // Each call starts again at the first row and reads n + 1 times, so ReadRow(2) leaves the
    // third row in Old. The ASSERT returns from this function only: if the row does not exist, New
    // keeps its former content and the test goes on.
    RecordSet->SetToBegin();
    for (int i = 0; i <= n; ++i) RecordSet->GetNextRecord(Old);
    ASSERT_FALSE(RecordSet->GetEOF());
    // Old and New are equal afterwards, which undoes every earlier Set. Only the bytes are copied,
    // so whatever a record holds by pointer belongs to both buffers.
    std::memcpy(New, Old, static_cast<size_t>(RecordSet->GetRecordSize()));
  }
  // Writes to New only. The difference to Old is what makes a field count as modified: with qty 5
  // in Old, Set("qty", 6) leaves qty as the one field of a modified-only UPDATE.
  void Set(const std::string& field, const Variant& value) {
    RecordSet->PutFieldAsVariant(RecordSet->FieldByName(field), New, value);
  }
  // The -1 stands for no statement index, so parameters get plain names such as "Old_id"; an index
  // of 2 would give "P_2_Old_Id". The items in info are replaced by each call, not added to, so
  // one info object can serve a whole test.
  std::string Generate(uint8_t kind, TMvParamsInfo& info, bool modifiedOnly = false) {
    std::string sql;
    Generator->GenerateSQL(info, kind, sql, -1, modifiedOnly);
    return sql;
  }
};

// Every item's range is its marker, "$n" for item n - 1, in its part.
void ExpectMarkers(const TMvParamsInfo& info) {
  // Positions are 1-based, the end is exclusive, and both count inside the item's own part, not
  // the whole statement. In a part of 9 characters that ends in "$1" the marker has start 8 and
  // end 10, the highest end the check allows. The numbers run on across the parts. An empty info
  // passes unchecked, so tests that expect a certain number of items check Count themselves.
  for (int32_t i = 0; i < info.Count(); ++i) {
    const TMvParamInfo* item = info.GetItem(i);
    ASSERT_NE(item->SB, nullptr) << i;
    const std::string_view part = item->SB->View();
    ASSERT_GE(item->StartPosition, 1) << i;
    ASSERT_LE(item->EndPosition, static_cast<int32_t>(part.size()) + 1) << i;
    EXPECT_EQ(part.substr(static_cast<size_t>(item->StartPosition - 1),
                          static_cast<size_t>(item->EndPosition - item->StartPosition)),
              "$" + std::to_string(i + 1))
        << "item " << i;
  }
}

// A command with the statement as final text and one parameter per item,
// holding the value of the item's field in the old or the new buffer.
void BindItems(TLxCommand& cmd, TSubject& s, const std::string& sql, const TMvParamsInfo& info) {
  // Set before the text: the statement already holds its "$n" markers, and the parameters are
  // added by hand below, in the order of the items, so that item 0 supplies $1.
  cmd.SetProp(prNoParamParsing, true);
  cmd.SetSQL(sql);
  for (int32_t i = 0; i < info.Count(); ++i) {
    const TMvParamInfo* item = info.GetItem(i);
    // Key conditions read the old buffer and written values the new one. That is how an UPDATE
    // that changes the key still finds its row: the SET value comes from New, the WHERE value from
    // Old.
    void* buf = item->Old ? s.Old : s.New;
    TParamDesc* p = cmd.AddParam();
    p->SetName(item->ParamName);
    // This branch must stay ahead of the null check. A large object field can be null in the
    // record while its object already has an OID, and the null check would then write NULL instead
    // of that OID.
    if (item->Field->GetDataType() == dtPgLargeObject) {
      // A large object is written as its OID.
      auto* pg = static_cast<TPgSQLRecordSet*>(s.RecordSet.get());
      auto* lo = dynamic_cast<TPgSQLLargeObject*>(pg->GetFieldObject(item->Field, buf));
      p->SetValue(static_cast<int32_t>(lo ? lo->GetOID() : 0));
      continue;
    }
    if (s.RecordSet->GetNull(item->Field, buf)) {
      p->SetNull(true);
      continue;
    }
    Variant v;
    s.RecordSet->GetFieldAsVariant(item->Field, buf, v);
    p->SetValue(v);
  }
}

// Returns null if the record set is not a PostgreSQL one or the field has no large object. The
// caller does not own the result; it belongs to the record in the buffer.
TPgSQLLargeObject* LargeObject(TSubject& s, const std::string& field, void* buf) {
  auto* pg = dynamic_cast<TPgSQLRecordSet*>(s.RecordSet.get());
  return pg ? dynamic_cast<TPgSQLLargeObject*>(pg->GetFieldObject(pg->FieldByName(field), buf)) : nullptr;
}

// For statements whose effect is a number of rows. One with a RETURNING clause goes through Rows
// instead, which runs it just the same and also collects what it returns.
int64_t Execute(TSubject& s, const std::string& sql, const TMvParamsInfo& info) {
  std::unique_ptr<TLxCommand> cmd = s.Connection->NewCommand();
  cmd->SetConnection(s.Connection);
  BindItems(*cmd, s, sql, info);
  cmd->Execute();
  Variant v;
  cmd->GetProp(prRowsAffected, v);
  return v.AsInt64();
}

// The rows a statement returns, each as its fields' texts joined by "|".
std::vector<std::string> Rows(TSubject& s, const std::string& sql, const TMvParamsInfo& info) {
  std::unique_ptr<TLxRecordSet> rs = s.Connection->NewRecordSet();
  rs->SetConnection(s.Connection);
  BindItems(*rs->GetCommand(), s, sql, info);
  rs->Open();
  std::vector<std::string> rows;
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  // The end shows only after a read has gone past the last row, so each read is followed by the
  // EOF check before the buffer is used.
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    std::string row;
    for (int32_t i = 0; i < rs->GetFields().Count(); ++i) {
      TFieldDesc* f = rs->GetFields().GetItems(i);
      Variant v;
      if (i > 0) row += "|";
      if (rs->GetNull(f, rec)) {
        row += "NULL";
        continue;
      }
      rs->GetFieldAsVariant(f, rec, v);
      row += v.AsString();
    }
    rows.push_back(row);
  }
  rs->FreeRecBuf(rec);
  rs->Close();
  return rows;
}

std::string Value(TPgSQLConnection& c, const std::string& sql) { return c.QueryValue(sql); }

}  // namespace

// ---- statements of a keyed table ---------------------------------------------------

TEST(PgSQLGeneratorTest, KeyedTableStatementsReadAndRun) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // A temporary table is visible only to the session that created it, so every statement of the
  // test has to run on this connection. The table disappears with the session and needs no
  // cleanup.
  Exec(*c, "CREATE TEMP TABLE sg_keyed (id int, name varchar(20), note text, qty int)");
  Exec(*c, "INSERT INTO sg_keyed VALUES (1, 'a', 'first', 5), (2, 'b', 'second', 7), (NULL, 'z', 'nokey', 9)");
  // NULLS LAST fixes the row numbers that ReadRow takes: 0 is id 1, 1 is id 2 and 2 is the row
  // with the NULL key.
  TSubject s(*c, "SELECT id, name, note, qty FROM sg_keyed ORDER BY id NULLS LAST", "id");
  ASSERT_NE(s.RecordSet->GetUpdatingTableInfo(), nullptr);
  TMvParamsInfo info;

  // Refresh and lock of row 1 by its key.
  std::string sql = s.Generate(skRefresh, info);
  EXPECT_EQ(sql, "SELECT id AS _0, name AS _1, note AS _2, qty AS _3 FROM sg_keyed\r\nWHERE\r\n  id = $1");
  ExpectMarkers(info);
  ASSERT_EQ(info.Count(), 1);
  EXPECT_TRUE(info.GetItem(0)->Old);
  EXPECT_EQ(info.GetItem(0)->ParamName, "Old_id");
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"1|a|first|5"}));
  // NOWAIT makes the server report an error at once if another session holds the row, where a
  // plain FOR UPDATE would wait.
  sql = s.Generate(skLock, info);
  EXPECT_EQ(sql, "SELECT * FROM sg_keyed\r\nWHERE\r\n  id = $1\r\nFOR UPDATE NOWAIT");
  ExpectMarkers(info);
  EXPECT_EQ(Rows(s, sql, info).size(), 1u);
  // Switched on for a single statement and back before the text is checked, because the later
  // texts of this test expect unquoted names.
  s.RecordSet->GetCommand()->SetProp(prQuoteNames, true);
  sql = s.Generate(skLock, info);
  s.RecordSet->GetCommand()->SetProp(prQuoteNames, false);
  EXPECT_EQ(sql, "SELECT * FROM \"sg_keyed\"\r\nWHERE\r\n  \"id\" = $1\r\nFOR UPDATE NOWAIT");
  ExpectMarkers(info);
  EXPECT_EQ(Rows(s, sql, info).size(), 1u);

  // UPDATE of the changed field only, then of every field, with RETURNING.
  s.Set("qty", int32_t{6});
  sql = s.Generate(skUpdate, info, true);
  // The markers are numbered in the order of the text: $1 is the new qty, 6, and $2 the old id, 1.
  EXPECT_EQ(sql, "UPDATE sg_keyed\r\nSET\r\n  qty = $1\r\nWHERE\r\n  id = $2");
  ExpectMarkers(info);
  EXPECT_EQ(Execute(s, sql, info), 1);
  EXPECT_EQ(Value(*c, "SELECT qty FROM sg_keyed WHERE id = 1"), "6");
  s.Set("name", std::string("A"));
  // The returned list leaves out note, a text column, just as the conditions of an unkeyed table
  // leave such columns out. New still holds the qty of 6 set above, so the row comes back as
  // "1|A|6".
  s.Generator->SetReturnAllFields(true);
  sql = s.Generate(skUpdate, info);
  s.Generator->SetReturnAllFields(false);
  EXPECT_EQ(sql,
            "UPDATE sg_keyed\r\nSET\r\n  id = $1, name = $2, note = $3, qty = $4\r\nWHERE\r\n  id = $5"
            "\r\nRETURNING\r\n  id, name, qty");
  ExpectMarkers(info);
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"1|A|6"}));
  // Nothing changed: no statement.
  s.ReadRow(0);
  // An empty text is the sign that there is nothing to update, and info is emptied with it. A
  // caller has to check for this before executing.
  EXPECT_EQ(s.Generate(skUpdate, info, true), "");
  EXPECT_EQ(info.Count(), 0);

  // INSERT of a new key, then DELETE of it.
  s.Set("id", int32_t{3});
  sql = s.Generate(skInsert, info);
  EXPECT_EQ(sql, "INSERT INTO sg_keyed\r\n  (id, name, note, qty)\r\nVALUES\r\n  ($1, $2, $3, $4)");
  ExpectMarkers(info);
  EXPECT_EQ(Execute(s, sql, info), 1);
  EXPECT_EQ(Value(*c, "SELECT name || ':' || note || ':' || qty FROM sg_keyed WHERE id = 3"), "a:first:5");
  // DELETE takes its key from the old buffer. Without this copy the condition would hold id 1 and
  // remove the wrong row. With it the row with id 3 goes, and the count is 3 again: three rows,
  // one added, one deleted.
  std::memcpy(s.Old, s.New, static_cast<size_t>(s.RecordSet->GetRecordSize()));
  sql = s.Generate(skDelete, info);
  EXPECT_EQ(sql, "DELETE FROM sg_keyed\r\nWHERE\r\n  id = $1");
  ExpectMarkers(info);
  EXPECT_EQ(Execute(s, sql, info), 1);
  EXPECT_EQ(Value(*c, "SELECT count(*) FROM sg_keyed"), "3");

  // A NULL key: IS NULL and no parameter.
  s.ReadRow(2);
  sql = s.Generate(skRefresh, info);
  EXPECT_EQ(sql, "SELECT id AS _0, name AS _1, note AS _2, qty AS _3 FROM sg_keyed\r\nWHERE\r\n  id IS NULL");
  EXPECT_EQ(info.Count(), 0);
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"NULL|z|nokey|9"}));
  s.Set("qty", int32_t{10});
  sql = s.Generate(skUpdate, info, true);
  EXPECT_EQ(sql, "UPDATE sg_keyed\r\nSET\r\n  qty = $1\r\nWHERE\r\n  id IS NULL");
  ExpectMarkers(info);
  EXPECT_EQ(Execute(s, sql, info), 1);
  sql = s.Generate(skDelete, info);
  EXPECT_EQ(sql, "DELETE FROM sg_keyed\r\nWHERE\r\n  id IS NULL");
  EXPECT_EQ(Execute(s, sql, info), 1);
  EXPECT_EQ(Value(*c, "SELECT count(*) FROM sg_keyed WHERE id IS NULL"), "0");

  // Raw field mode: no aliases, and a key condition even for NULL.
  s.Generator->SetRawFieldMode(true);
  sql = s.Generate(skRefresh, info);
  s.Generator->SetRawFieldMode(false);
  EXPECT_EQ(sql, "SELECT id, name, note, qty FROM sg_keyed\r\nWHERE\r\n  id = $1");
  ExpectMarkers(info);

  // A record with nothing to write: DEFAULT VALUES.
  for (void* buf : {s.New, s.Old}) {
    // Both buffers are set up afresh, so that no field differs between them or has a value. The
    // complex fields created here are freed again by hand below, before the subject frees the
    // buffers themselves.
    s.RecordSet->InitRecord(buf);
    s.RecordSet->CreateComplexFields(buf, true);
  }
  sql = s.Generate(skInsert, info, true);
  EXPECT_EQ(sql, "INSERT INTO sg_keyed DEFAULT VALUES");
  EXPECT_EQ(info.Count(), 0);
  EXPECT_EQ(Execute(s, sql, info), 1);
  for (void* buf : {s.New, s.Old}) s.RecordSet->FreeComplexFields(buf, true);
  // The earlier row with a NULL id was deleted above, so the one found here is the row made by
  // DEFAULT VALUES.
  EXPECT_EQ(Value(*c, "SELECT count(*) FROM sg_keyed WHERE id IS NULL AND name IS NULL"), "1");

  // The statement kinds the dispatcher does not know.
  for (uint8_t kind : {uint8_t{0}, uint8_t{6}, uint8_t{9}, uint8_t{11}}) {
    // The cast makes the trace show a number; a uint8_t would be printed as a character.
    SCOPED_TRACE(int(kind));
    try {
      s.Generate(kind, info);
      // ADD_FAILURE records the failure and goes on, so the remaining kinds are still tried if one
      // of them generates a statement.
      ADD_FAILURE() << "generated";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Bad statement type");
    }
  }
}

// ---- refresh through the query itself -------------------------------------------------

TEST(PgSQLGeneratorTest, RefreshThroughTheQueryItself) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "CREATE TEMP TABLE sg_query (id int, name varchar(20))");
  Exec(*c, "INSERT INTO sg_query VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  TSubject s(*c, "SELECT id, name FROM sg_query WHERE id < 3 ORDER BY id", "id");
  s.ReadRow(1);
  TMvParamsInfo info;
  // Quick refresh: the final SQL with the key condition.
  std::string sql = s.Generate(skRefreshQuick, info);
  // The query's own condition is put in parentheses before the key condition is joined to it with
  // AND, so an OR inside it could not let other rows through. The addition goes ahead of the ORDER
  // BY clause.
  EXPECT_EQ(sql, "SELECT id, name FROM sg_query WHERE (id < 3) AND id = $1  ORDER BY id");
  ExpectMarkers(info);
  // The marker lies in the head part of the generator itself, so the item can be used only as long
  // as the generator exists.
  EXPECT_EQ(info.GetItem(0)->SB, &s.Generator->GetHeadPart());
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"2|b"}));
  // With the table prefix asked for: the query as set, with the condition
  // on a line of its own.
  s.RecordSet->SetProp(prCode81, true);
  sql = s.Generate(skRefresh, info);
  s.RecordSet->SetProp(prCode81, false);
  EXPECT_EQ(sql, "SELECT id, name FROM sg_query WHERE (id < 3) AND \r\n  id = $1  ORDER BY id");
  ExpectMarkers(info);
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"2|b"}));
  // The empty result and the field information of the query.
  s.Generator->GenerateEmptyResultSQL(sql);
  // A condition that is never true gives a result with the columns of the query and no rows.
  EXPECT_EQ(sql, "SELECT id, name FROM sg_query WHERE (id < 3) AND 1=0  ORDER BY id");
  EXPECT_TRUE(Rows(s, sql, TMvParamsInfo()).empty());
  sql = s.Generate(skSmartFetchInfo, info);
  // This statement keeps the query's filter but gets no key condition, so it returns both rows.
  // The columns are written with their table, and the order by id is replaced by one over all
  // selected columns.
  EXPECT_EQ(sql, "SELECT sg_query.id, sg_query.name FROM sg_query WHERE id < 3 ORDER BY sg_query.id, sg_query.name");
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"1|a", "2|b"}));
}

// ---- a table without key fields ------------------------------------------------------

TEST(PgSQLGeneratorTest, UnkeyedTableRefusesRowChangesThatCouldReachOtherRows) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "CREATE TEMP TABLE sg_plain (a int, b varchar(10), c text)");
  Exec(*c, "INSERT INTO sg_plain VALUES (1, 'x', 't'), (1, 'x', 't'), (2, NULL, 'u')");
  TSubject s(*c, "SELECT a, b, c FROM sg_plain ORDER BY a", "");
  TMvParamsInfo info;

  // Conditions on every column that is no blob; the duplicates are found.
  std::string sql = s.Generate(skRefresh, info);
  // Column c is missing from the condition because it is a text column. The two rows with 1 and
  // 'x' cannot be told apart, so both come back.
  EXPECT_EQ(sql, "SELECT a AS _0, b AS _1, c AS _2 FROM sg_plain\r\nWHERE\r\n  a = $1 AND b = $2");
  ExpectMarkers(info);
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"1|x|t", "1|x|t"}));
  sql = s.Generate(skLock, info);
  EXPECT_EQ(sql, "SELECT * FROM sg_plain\r\nWHERE\r\n  a = $1 AND b = $2\r\nFOR UPDATE NOWAIT");
  ExpectMarkers(info);
  EXPECT_EQ(Rows(s, sql, info).size(), 2u);

  // UPDATE and DELETE would touch both duplicates: refused.
  s.Set("a", int32_t{5});
  // The exception comes while the text is generated, so nothing reaches the server and both rows
  // with a = 1 remain. New keeps the 5 set above, which the INSERT below then writes.
  for (uint8_t kind : {skUpdate, skDelete}) {
    SCOPED_TRACE(int(kind));
    try {
      s.Generate(kind, info);
      ADD_FAILURE() << "generated";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Key fields not found");
    }
  }
  EXPECT_EQ(Value(*c, "SELECT count(*) FROM sg_plain WHERE a = 1"), "2");

  // INSERT needs no key.
  sql = s.Generate(skInsert, info);
  EXPECT_EQ(sql, "INSERT INTO sg_plain\r\n  (a, b, c)\r\nVALUES\r\n  ($1, $2, $3)");
  ExpectMarkers(info);
  EXPECT_EQ(Execute(s, sql, info), 1);
  EXPECT_EQ(Value(*c, "SELECT count(*) FROM sg_plain WHERE a = 5 AND b = 'x'"), "1");

  // A NULL value in the conditions.
  s.ReadRow(2);
  sql = s.Generate(skRefresh, info);
  EXPECT_EQ(sql, "SELECT a AS _0, b AS _1, c AS _2 FROM sg_plain\r\nWHERE\r\n  a = $1 AND b IS NULL");
  ExpectMarkers(info);
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"2|NULL|u"}));
}

// ---- names that need quotes ---------------------------------------------------------------

TEST(PgSQLGeneratorTest, NamesAreQuotedAndNeverChangeTheStatement) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // Each name breaks in its own way when written bare: "Id" would be folded to lower case,
  // "select" is a keyword, the dot in "a.b c" would separate two names, and the last would close
  // the column list and turn the rest into a comment. A quote inside a quoted name is written
  // twice.
  Exec(*c, "CREATE TEMP TABLE \"Odd \"\"T\"\" x\" (\"Id\" int, \"select\" int, \"a.b c\" varchar(10), "
           "\"x\"\"y) OR 1=1 --\" int)");
  Exec(*c, "INSERT INTO \"Odd \"\"T\"\" x\" VALUES (1, 2, 'p', 3), (2, 2, 'q', 3)");
  TSubject s(*c, "SELECT * FROM \"Odd \"\"T\"\" x\"", "\"Id\"");
  TMvParamsInfo info;
  const std::string table = "\"Odd \"\"T\"\" x\"";
  const std::string columns = "\"Id\", \"select\", \"a.b c\", \"x\"\"y) OR 1=1 --\"";

  s.Set("Id", int32_t{7});
  std::string sql = s.Generate(skInsert, info);
  EXPECT_EQ(sql, "INSERT INTO " + table + "\r\n  (" + columns + ")\r\nVALUES\r\n  ($1, $2, $3, $4)");
  ExpectMarkers(info);
  EXPECT_EQ(Execute(s, sql, info), 1);
  s.ReadRow(0);
  // Fields are looked up by their bare name, with a single quote character; the doubling belongs
  // to the SQL text only.
  s.Set("x\"y) OR 1=1 --", int32_t{30});
  sql = s.Generate(skUpdate, info, true);
  EXPECT_EQ(sql, "UPDATE " + table + "\r\nSET\r\n  \"x\"\"y) OR 1=1 --\" = $1\r\nWHERE\r\n  \"Id\" = $2");
  ExpectMarkers(info);
  EXPECT_EQ(Execute(s, sql, info), 1);
  // Row 7 was copied from row 1 before the update and therefore still has 3. Row 1 alone has 30,
  // so the WHERE clause was not cut off by the column's name.
  EXPECT_EQ(Value(*c, "SELECT string_agg(\"Id\" || ':' || \"x\"\"y) OR 1=1 --\", ',' ORDER BY \"Id\") FROM " + table),
            "1:30,2:3,7:3");
  sql = s.Generate(skRefresh, info);
  EXPECT_EQ(sql, "SELECT \"Id\" AS _0, \"select\" AS _1, \"a.b c\" AS _2, \"x\"\"y) OR 1=1 --\" AS _3 FROM " + table +
                     "\r\nWHERE\r\n  \"Id\" = $1");
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"1|2|p|30"}));
  sql = s.Generate(skDelete, info);
  EXPECT_EQ(sql, "DELETE FROM " + table + "\r\nWHERE\r\n  \"Id\" = $1");
  EXPECT_EQ(Execute(s, sql, info), 1);
  EXPECT_EQ(Value(*c, "SELECT count(*) FROM " + table), "2");

  // Named markers: the names are quoted where the column's name needs it,
  // and the command reads each back as one parameter.
  s.ReadRow(1);
  s.Set("a.b c", std::string("r"));
  s.Generator->SetUseQuestionMarks(false);
  std::string named;
  // Called directly because Generate passes -1 as the index. The 2 becomes part of the parameter
  // names, "P_2_" before the field name and "P_2_Old_" before the key's, which keeps the names of
  // several statements apart.
  s.Generator->GenerateSQL(info, skUpdate, named, 2, true);
  s.Generator->SetUseQuestionMarks(true);
  EXPECT_EQ(named, "UPDATE " + table + "\r\nSET\r\n  \"a.b c\" = :\"P_2_a.b c\"\r\nWHERE\r\n  \"Id\" = :\"P_2_Old_Id\"");
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetSQL(named);
  // Here the command parses the text itself, since prNoParamParsing is not set. It finds the
  // parameters in the order of the text, first the new value and then the key, and returns their
  // names without the quotes.
  ASSERT_EQ(cmd->GetParams().Count(), 2);
  EXPECT_EQ(cmd->GetParams().GetItem(0)->GetName(), "P_2_a.b c");
  cmd->GetParams().GetItem(0)->SetValue(std::string("r"));
  cmd->GetParams().GetItem(1)->SetValue(int32_t{2});
  cmd->Execute();
  EXPECT_EQ(Value(*c, "SELECT \"a.b c\" FROM " + table + " WHERE \"Id\" = 2"), "r");

  // With prQuoteNames names that are quoted already stay as they are.
  s.RecordSet->GetCommand()->SetProp(prQuoteNames, true);
  sql = s.Generate(skLock, info);
  EXPECT_EQ(sql, "SELECT * FROM " + table + "\r\nWHERE\r\n  \"Id\" = $1\r\nFOR UPDATE NOWAIT");
  s.RecordSet->GetCommand()->SetProp(prQuoteNames, false);
}

// ---- a key from a sequence ------------------------------------------------------------------

TEST(PgSQLGeneratorTest, KeyFromASequenceIsReturned) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // The name has a space and a single quote because NEXTVAL takes it as a string: the double
  // quotes stay inside the literal and the single quote is doubled. The sequence starts at 40, so
  // the first value drawn is 40.
  Exec(*c, "CREATE TEMP SEQUENCE \"sg seq'q\" START 40");
  Exec(*c, "CREATE TEMP TABLE sg_seq (id int, name varchar(20))");
  Exec(*c, "INSERT INTO sg_seq VALUES (1, 'a')");
  TSubject s(*c, "SELECT id, name FROM sg_seq", "id");
  s.Generator->SetUseKeySequence(true);
  s.Generator->SetKeySequence("\"sg seq'q\"");
  TMvParamsInfo info;
  s.Set("name", std::string("n"));
  // The id of 1 in the new buffer is ignored: the sequence call takes its place without a
  // parameter, and name gets $1. RETURNING gives the caller the key that the server chose.
  const std::string sql = s.Generate(skInsert, info);
  EXPECT_EQ(sql, "INSERT INTO sg_seq\r\n  (id, name)\r\nVALUES\r\n  (NEXTVAL('\"sg seq''q\"'), $1)\r\nRETURNING\r\n  id");
  ExpectMarkers(info);
  ASSERT_EQ(info.Count(), 1);
  EXPECT_EQ(info.GetItem(0)->Field->GetName(), "name");
  // Rows runs the INSERT and must do so only once, as a second run would draw the next value from
  // the sequence.
  EXPECT_EQ(Rows(s, sql, info), (std::vector<std::string>{"40"}));
  EXPECT_EQ(Value(*c, "SELECT name FROM sg_seq WHERE id = 40"), "n");
  EXPECT_EQ(s.Generator->GetSequenceField(), s.RecordSet->FieldByName("id"));
}

// ---- large objects --------------------------------------------------------------------------

TEST(PgSQLGeneratorTest, LargeObjectCountsByItsObject) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "CREATE TEMP TABLE sg_lo (id int, doc oid, note varchar(10))");
  Exec(*c, "INSERT INTO sg_lo VALUES (1, NULL, 'n')");
  TSubject s(*c, "SELECT id, doc, note FROM sg_lo", "id");
  ASSERT_EQ(s.RecordSet->FieldByName("doc")->GetDataType(), dtPgLargeObject);
  TPgSQLLargeObject* lo = LargeObject(s, "doc", s.New);
  ASSERT_NE(lo, nullptr);
  TMvParamsInfo info;
  // Null with OID 0: left out of a modified-only INSERT.
  std::string sql = s.Generate(skInsert, info, true);
  EXPECT_EQ(sql, "INSERT INTO sg_lo\r\n  (id, note)\r\nVALUES\r\n  ($1, $2)");
  EXPECT_EQ(s.Generate(skUpdate, info, true), "");
  // The field stays null, but its object now names one on the server.
  lo->SetOID(4242);
  ASSERT_TRUE(s.RecordSet->GetNull(s.RecordSet->FieldByName("doc"), s.New));
  sql = s.Generate(skUpdate, info, true);
  EXPECT_EQ(sql, "UPDATE sg_lo\r\nSET\r\n  doc = $1\r\nWHERE\r\n  id = $2");
  ExpectMarkers(info);
  EXPECT_EQ(Execute(s, sql, info), 1);
  s.Set("id", int32_t{2});
  sql = s.Generate(skInsert, info, true);
  EXPECT_EQ(sql, "INSERT INTO sg_lo\r\n  (id, doc, note)\r\nVALUES\r\n  ($1, $2, $3)");
  ExpectMarkers(info);
  EXPECT_EQ(Execute(s, sql, info), 1);
  EXPECT_EQ(Value(*c, "SELECT string_agg(id || ':' || doc, ',' ORDER BY id) FROM sg_lo"), "1:4242,2:4242");
  // Applied: the object is no change any more.
  lo->ResetOldOID();
  // Puts the id back to the old value; otherwise the key itself would count as a change and hide
  // whether the large object still does.
  s.Set("id", int32_t{1});
  EXPECT_EQ(s.Generate(skUpdate, info, true), "");
}

// ---- row counts -------------------------------------------------------------------------------

TEST(PgSQLGeneratorTest, RowCountOfAQueryNeedsOnlyTheService) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "CREATE TEMP TABLE sg_count (id int, name varchar(20))");
  Exec(*c, "INSERT INTO sg_count SELECT g, 'n' || g FROM generate_series(1, 25) g");
  // A trailing ORDER BY, FOR UPDATE or FOR SHARE is cut off, while the FOR in substring and the
  // lock inside the subquery stay. The "\r" before the closing parenthesis ends a comment such as
  // "-- the end", which would otherwise swallow ") t".
  struct {
    const char* Sql;
    const char* Expected;
    const char* Count;
  } cases[] = {
      {"SELECT * FROM sg_count WHERE id > :low ORDER BY id DESC FOR UPDATE",
       "SELECT count(*) FROM (\rSELECT * FROM sg_count WHERE id > :low \r) t", "15"},
      {"SELECT * FROM sg_count", "SELECT count(*) FROM (\rSELECT * FROM sg_count\r) t", "25"},
      {"SELECT substring(name FROM 1 FOR 1) FROM sg_count WHERE id > :low FOR SHARE",
       "SELECT count(*) FROM (\rSELECT substring(name FROM 1 FOR 1) FROM sg_count WHERE id > :low \r) t", "15"},
      {"SELECT id FROM sg_count WHERE id IN (SELECT id FROM sg_count WHERE id > :low FOR UPDATE) -- the end",
       "SELECT count(*) FROM (\rSELECT id FROM sg_count WHERE id IN (SELECT id FROM sg_count WHERE id > :low FOR "
       "UPDATE) -- the end\r) t",
       "15"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Sql);
    // The way a cursor counts: a service over its record set and a second
    // record set that runs the count with the cursor's parameter values.
    std::unique_ptr<TLxRecordSet> rs = c->NewRecordSet();
    rs->SetConnection(c.get());
    rs->SetSQL(k.Sql);
    TCustomPgSQLGenerator generator(std::make_unique<TTestService>(rs.get(), nullptr, nullptr));
    generator.SetRecordSet(rs.get());
    std::string sql;
    generator.GenerateRecCountSQL(true, sql);
    EXPECT_EQ(sql, k.Expected);
    EXPECT_EQ(generator.GetHeadPart().ToString(), sql);
    std::unique_ptr<TLxRecordSet> count = c->NewRecordSet();
    count->SetConnection(c.get());
    count->SetSQL(sql);
    TParamDescs& params = count->GetCommand()->GetParams();
    // With 10 for low the rows 11 to 25 match, which gives 15. The query without a parameter skips
    // this loop and counts all 25.
    for (int32_t i = 0; i < params.Count(); ++i) params.GetItem(i)->SetValue(int32_t{10});
    count->Open();
    void* rec = nullptr;
    count->AllocRecBuf(rec);
    count->SetToBegin();
    count->GetNextRecord(rec);
    ASSERT_FALSE(count->GetEOF());
    Variant v;
    count->GetFieldAsVariantRaw(count->GetFields().GetItems(0), rec, v);
    EXPECT_EQ(v.AsString(), k.Count);
    count->FreeRecBuf(rec);
    count->Close();
  }
  // Without any record set: the service's text alone.
  auto service = std::make_unique<TTestService>(nullptr, nullptr, nullptr);
  // Has to be set before the service is moved into the generator, after which this pointer is
  // empty.
  service->FSQL = "SELECT 1 ORDER BY 1";
  TCustomPgSQLGenerator bare(std::move(service));
  std::string sql;
  bare.GenerateRecCountSQL(false, sql);
  EXPECT_EQ(sql, "SELECT count(*) FROM (\rSELECT 1\r) t");
  EXPECT_EQ(c->QueryValue(sql), "1");
}

// ---- smart fetch -----------------------------------------------------------------------------------

namespace {

// The first field of every row a statement returns, with the values given.
std::vector<std::string> FirstColumn(TPgSQLConnection& c, const std::string& sql, const TParamDescs& values) {
  std::unique_ptr<TLxRecordSet> rs = c.NewRecordSet();
  rs->SetConnection(&c);
  rs->GetCommand()->SetProp(prNoParamParsing, true);
  rs->SetSQL(sql);
  for (int32_t i = 0; i < values.Count(); ++i) {
    Variant v;
    values.GetItem(i)->GetValue(v);
    rs->GetCommand()->AddParam()->SetValue(v);
  }
  rs->Open();
  std::vector<std::string> got;
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    TFieldDesc* f = rs->GetFields().GetItems(0);
    Variant v;
    if (!rs->GetNull(f, rec)) rs->GetFieldAsVariant(f, rec, v);
    got.push_back(rs->GetNull(f, rec) ? std::string("NULL") : v.AsString());
  }
  rs->FreeRecBuf(rec);
  rs->Close();
  return got;
}

// The counterpart of ExpectMarkers for statements that are not built in parts: the items have no
// part, and their positions count in the complete text. A "?" marker covers one position.
void ExpectMarkersInText(const TMvParamsInfo& info, const std::string& sql, bool numbered) {
  for (int32_t i = 0; i < info.Count(); ++i) {
    const TMvParamInfo* item = info.GetItem(i);
    EXPECT_EQ(item->SB, nullptr) << i;
    ASSERT_GE(item->StartPosition, 1) << i;
    ASSERT_LE(item->EndPosition, static_cast<int32_t>(sql.size()) + 1) << i;
    EXPECT_EQ(sql.substr(static_cast<size_t>(item->StartPosition - 1),
                         static_cast<size_t>(item->EndPosition - item->StartPosition)),
              numbered ? "$" + std::to_string(i + 1) : std::string("?"))
        << "item " << i;
  }
}

}  // namespace

TEST(PgSQLGeneratorTest, SmartFetchRowsByTheirKeys) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  Exec(*c, "CREATE TEMP TABLE sg_smart (id int, name varchar(20), qty int)");
  Exec(*c, "INSERT INTO sg_smart VALUES (1, 'a', 5), (2, 'b', 7), (NULL, 'z', 9), (4, 'd', 1)");

  // The generic generator writes "?" markers; its parameters are added to
  // the command.
  {
    std::unique_ptr<TLxRecordSet> keys = c->NewRecordSet();
    keys->SetConnection(c.get());
    keys->SetSQL("SELECT id FROM sg_smart ORDER BY id NULLS LAST");
    keys->SetProp(prKeyFields, std::string("id"));
    keys->Open();
    TMvSQLGenerator generic(std::make_unique<TTestService>(keys.get(), nullptr, nullptr));
    generic.SetRecordSet(keys.get());
    TSmartFetchInfo split;
    // The query is split once at the place where the key condition belongs. Each later call puts
    // the condition for another group of rows between Head and Tail.
    generic.PrepareSmartFetchDataSQL(keys->GetCommand()->GetFinalSQL(), split);
    TMvParamsInfo info;
    std::string sql;
    generic.GenerateSmartFetchDataSQL(split, info, sql, 2, keys->GetFirstItem());
    // Two rows from the first one on, the ids 1 and 2. The space after the condition and the one
    // that starts the tail make the double space.
    EXPECT_EQ(sql, "SELECT id FROM sg_smart\r\nWHERE ((id=?) OR (id=?))  ORDER BY id NULLS LAST");
    ASSERT_EQ(info.Count(), 2);
    ExpectMarkersInText(info, sql, false);
    ASSERT_EQ(keys->GetCommand()->GetParams().Count(), 2);
    keys->Close();
  }

  // The PostgreSQL generator over a query with a parameter of its own: the
  // condition joins its WHERE clause and the new markers follow $1.
  std::unique_ptr<TLxRecordSet> rs = c->NewRecordSet();
  rs->SetConnection(c.get());
  rs->SetSQL("SELECT id, name, qty FROM sg_smart WHERE qty > :q ORDER BY id NULLS LAST");
  // The query's own parameter needs its value before Open. With 0 all four rows pass, and the
  // value stays in the command as the first one for the generated statement.
  rs->GetCommand()->GetParams().GetItem(0)->SetValue(int32_t{0});
  rs->SetProp(prKeyFields, std::string("id"));
  rs->Open();
  TCustomPgSQLGenerator g(std::make_unique<TTestService>(rs.get(), nullptr, nullptr));
  g.SetRecordSet(rs.get());
  TSmartFetchInfo split;
  g.PrepareSmartFetchDataSQL(rs->GetCommand()->GetFinalSQL(), split);
  EXPECT_EQ(split.Head, "SELECT id, name, qty FROM sg_smart WHERE (qty > $1) AND ");
  EXPECT_EQ(split.Tail, " ORDER BY id NULLS LAST");
  TMvParamsInfo info;
  std::string sql;
  // Rows 2 to 4: keys 2, 4 and NULL.
  g.GenerateSmartFetchDataSQL(split, info, sql, 3, rs->GetFirstItem()->Next);
  EXPECT_EQ(sql, "SELECT id, name, qty FROM sg_smart WHERE (qty > $1) AND ((id=$2) OR (id=$3) OR (id IS NULL)) "
                 " ORDER BY id NULLS LAST");
  // Item 0 is the query's own $1, followed by the keys 2 and 4. The NULL key became IS NULL and
  // has no item, so the next marker number depends on the parameters, not on the rows.
  ASSERT_EQ(info.Count(), 3);
  ExpectMarkersInText(info, sql, true);
  EXPECT_EQ(info.GetItem(1)->ParamName, "P_0_id");
  EXPECT_EQ(info.GetItem(2)->ParamName, "P_1_id");
  const TParamDescs& params = rs->GetCommand()->GetParams();
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(FirstColumn(*c, sql, params), (std::vector<std::string>{"2", "4", "NULL"}));

  // Key only: the keys and the prefetched fields.
  std::string keyOnly;
  // The fields are given as qty, id and come out as id, qty, with id listed once although it is
  // both key and prefetched. The ":q" shows that this text has the named parameter, not the "$1"
  // of the split one.
  g.GenerateSmartFetchKeyOnlySQL({rs->FieldByName("qty"), rs->FieldByName("id")}, keyOnly);
  EXPECT_EQ(keyOnly, "SELECT id, qty FROM sg_smart WHERE qty > :q ORDER BY id NULLS LAST");
  try {
    g.PrepareSmartFetchDataSQL("DELETE FROM sg_smart", split);
    ADD_FAILURE() << "prepared";
  } catch (const ESmartFetchError& e) {
    EXPECT_STREQ(e.what(), "Only SELECT statement is allowed");
  }
  rs->Close();
}

// ---- statements without a record -----------------------------------------------------------

TEST(PgSQLGeneratorTextTest, StatementsOfATable) {
  TCustomPgSQLGenerator g(std::make_unique<TTestService>(nullptr, nullptr, nullptr));
  // A limit of -1 writes no LIMIT, but 0 is a real limit and is written, while an offset of 0 adds
  // nothing. The order text loses its outer spaces and is otherwise copied as it is.
  struct {
    int32_t Limit, Offset;
    const char* Order;
    const char* Expected;
  } cases[] = {
      {-1, 0, "", "SELECT * FROM t\r\n"},
      {0, 0, "", "SELECT * FROM t\r\n LIMIT 0"},
      {-1, 5, " a; b ", "SELECT * FROM t\r\nORDER BY a; b\r\n OFFSET 5"},
      {10, 20, "a", "SELECT * FROM t\r\nORDER BY a\r\n LIMIT 10 OFFSET 20"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Expected);
    g.SetLimit(k.Limit);
    g.SetOffset(k.Offset);
    std::string sql;
    g.GenerateSelectAllSQL("t", k.Order, sql);
    EXPECT_EQ(sql, k.Expected);
  }
  std::string sql;
  g.GenerateEmptyTableSQL("s.t", sql);
  EXPECT_EQ(sql, "TRUNCATE TABLE s.t");
  g.GenerateSelectSQL("1", sql);
  EXPECT_EQ(sql, "SELECT 1");
  // Without a command the generic dialect writes the names.
  g.GenerateSelectAllSQL("My Table", "", sql);
  // The limit 10 and offset 20 of the last case are still set and follow the line break, so only
  // the first 26 characters are compared.
  EXPECT_EQ(sql.substr(0, 26), "SELECT * FROM \"My Table\"\r\n");

  TMvSQLGenerator base(std::make_unique<TTestService>(nullptr, nullptr, nullptr));
  base.GenerateEmptyTableSQL("t", sql);
  EXPECT_EQ(sql, "DELETE FROM t");
  // An index name is an underscore followed by digits only, with a value that fits into int32_t.
  // As "_0" is a valid name for index 0, failure is reported as -1.
  for (auto [name, index] : {std::pair<const char*, int32_t>{"_12", 12}, {"_0", 0}, {"_x", -1}, {"12", -1},
                              {"_", -1}, {"_1a", -1}, {"_99999999999", -1}})
    EXPECT_EQ(base.ParseIndexName(name), index) << name;
  // The base count needs a text.
  try {
    base.GenerateRecCountSQL(true, sql);
    ADD_FAILURE() << "generated";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "No SQL statement provided");
  }
  auto service = std::make_unique<TTestService>(nullptr, nullptr, nullptr);
  service->FSQL = "SELECT 1";
  TMvSQLGenerator counted(std::move(service));
  counted.GenerateRecCountSQL(true, sql);
  // The base statement has neither the alias nor the line breaks that the PostgreSQL generator
  // writes around the query.
  EXPECT_EQ(sql, "SELECT COUNT(*) FROM (SELECT 1)");
  // A clone serves the same record set with a service of its own.
  std::unique_ptr<TSQLGenerator> clone = g.Clone();
  auto* pgClone = dynamic_cast<TCustomPgSQLGenerator*>(clone.get());
  ASSERT_NE(pgClone, nullptr);
  EXPECT_NE(&pgClone->GetService(), &g.GetService());
  // The clone starts without a limit although g still has 10, so whoever clones a generator has to
  // set the limit again.
  EXPECT_EQ(pgClone->GetLimit(), -1);
}
