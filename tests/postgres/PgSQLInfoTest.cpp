// The PostgreSQL dialect object (names, casts in the lexeme stream, table
// lists, search paths), the parameter class and the cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "postgres/PgClasses.h"
#include "postgres/PgSQLProtocol.h"

namespace {

// Holds an input name and the text wanted back. Both the quoting and the unquoting suite use it,
// so the direction of the conversion comes from the suite and not from the case.
struct NameCase {
  const char* Name;
  const char* Expected;
};

class PgQuoteIfNeed : public ::testing::TestWithParam<NameCase> {};
TEST_P(PgQuoteIfNeed, Table) {
  std::string result;
  PgSQLInfo().QuoteIfNeed(GetParam().Name, result);
  EXPECT_EQ(result, GetParam().Expected) << GetParam().Name;
}
// A name stays bare when it is made of lower-case letters, digits, _ and $, does not begin with a
// digit and is not reserved: name and text pass, order and left do not. An inner quote is doubled,
// so a"b becomes "a""b". Text that is already quoted is not quoted twice, and an empty name stays
// empty instead of turning into a pair of quotes.
const NameCase kQuoteIfNeed[] = {
    {"abc", "abc"},
    {"a_b$1", "a_b$1"},
    {"MyTable", "\"MyTable\""},
    {"my table", "\"my table\""},
    {"1abc", "\"1abc\""},
    {"a\"b", "\"a\"\"b\""},
    {"order", "\"order\""},
    {"USER", "\"USER\""},
    {"select", "\"select\""},
    {"left", "\"left\""},
    {"name", "name"},
    {"text", "text"},
    {"\"Q\"", "\"Q\""},
    {"", ""},
    {"x; DROP TABLE t", "\"x; DROP TABLE t\""},
};
INSTANTIATE_TEST_SUITE_P(Names, PgQuoteIfNeed, ::testing::ValuesIn(kQuoteIfNeed));

class PgUnQuote : public ::testing::TestWithParam<NameCase> {};
TEST_P(PgUnQuote, Table) { EXPECT_EQ(PgSQLInfo().UnQuote(GetParam().Name), GetParam().Expected) << GetParam().Name; }
// The outer quotes come off only when the inside is well formed. "a""b" gives a"b, but "a"b" has a
// single quote in the middle and comes back whole, as does a lone quote character. A bare pair of
// quotes gives the empty string.
const NameCase kUnQuote[] = {
    {"\"MyTable\"", "MyTable"},
    {"\"a\"\"b\"", "a\"b"},
    {"abc", "abc"},
    {"\"a\"b\"", "\"a\"b\""},
    {"\"", "\""},
    {"\"\"", ""},
};
INSTANTIATE_TEST_SUITE_P(Names, PgUnQuote, ::testing::ValuesIn(kUnQuote));

// QuoteNames asks for quotes even where the name does not need them; Unquote asks for the bare
// name without its quotes.
struct NormalizeCase {
  const char* Name;
  bool QuoteNames;
  bool Unquote;
  const char* Expected;
};
class PgNormalize : public ::testing::TestWithParam<NormalizeCase> {};
TEST_P(PgNormalize, Table) {
  const NormalizeCase& c = GetParam();
  EXPECT_EQ(PgSQLInfo().NormalizeName(c.Name, c.QuoteNames, c.Unquote), c.Expected) << c.Name;
}
// Unquoted parts are folded to lower case, each side of the dot on its own, while quoted parts
// keep their case and their quotes, even where the quotes are not needed ("mytable"). A dot inside
// quotes does not split the name. Folding does not remove the need for quotes: order still comes
// back quoted because it is reserved.
const NormalizeCase kNormalize[] = {
    {"MyTable", false, false, "mytable"},
    {"\"MyTable\"", false, false, "\"MyTable\""},
    {"\"mytable\"", false, false, "\"mytable\""},
    {"Public.MyTable", false, false, "public.mytable"},
    {"\"My Schema\".\"T\"", false, false, "\"My Schema\".\"T\""},
    {"\"a.b\".c", false, false, "\"a.b\".c"},
    {"\"MyTable\"", false, true, "MyTable"},
    {"mytable", true, false, "\"mytable\""},
    {"\"Order\"", false, false, "\"Order\""},
    {"order", false, false, "\"order\""},
};
INSTANTIATE_TEST_SUITE_P(Names, PgNormalize, ::testing::ValuesIn(kNormalize));

TEST(PgSQLInfo, Dialect) {
  EXPECT_EQ(PgSQLInfo().IdentCase(), icLower);
  EXPECT_TRUE(PgSQLInfo().OnlyKeywordAllowed());
  EXPECT_EQ(PgSQLInfo().LeftQuote(), '"');
  EXPECT_EQ(PgSQLInfo().RightQuote(), '"');
  EXPECT_EQ(PgSQLInfo().GetParserClass(), PgParserClass);
}

TEST(PgSQLInfo, SplitObjectName) {
  // The same vector serves the three calls, so each call has to replace what the previous one
  // left.
  std::vector<std::string> parts;
  PgSQLInfo().SplitObjectName("public.t", parts);
  // Parts come back from the object outwards: object, schema, database, with unused places filled
  // by empty strings up to four. So db.s.t gives t, s, db and one empty string. Quotes stay on the
  // parts.
  EXPECT_EQ(parts, (std::vector<std::string>{"t", "public", "", ""}));
  PgSQLInfo().SplitObjectName("\"my.schema\".\"a.b\"", parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"\"a.b\"", "\"my.schema\"", "", ""}));
  PgSQLInfo().SplitObjectName("db.s.t", parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"t", "s", "db", ""}));
}

// List is the cleaned text with quotes where needed; Names holds the same schemas without quotes.
struct SchemaCase {
  const char* Text;
  const char* List;
  std::vector<std::string> Names;
};
class PgSchemaList : public ::testing::TestWithParam<SchemaCase> {};
TEST_P(PgSchemaList, Table) {
  const SchemaCase& c = GetParam();
  // Both outputs start with old content, so a parser that only appended, or returned early on
  // empty text, would fail the comparison.
  std::vector<std::string> names{"stale"};
  std::string list = "stale";
  PgSQLInfo().ParseSchemaList(c.Text, names, list);
  EXPECT_EQ(list, c.List) << c.Text;
  EXPECT_EQ(names, c.Names) << c.Text;
}
// Blanks outside quotes vanish instead of ending a name, so "x; drop table t" becomes the single
// quoted name "x;droptablet". Comments are dropped, a comma inside quotes does not separate, and
// empty items disappear: a,,b, gives a and b.
const SchemaCase kSchemaLists[] = {
    {"public, My Schema", "public,\"MySchema\"", {"public", "MySchema"}},
    {"\"$user\", public", "\"$user\",public", {"$user", "public"}},
    {"$user,public", "\"$user\",public", {"$user", "public"}},
    {"\"A,B\" , c", "\"A,B\",c", {"A,B", "c"}},
    {"select, user", "\"select\",\"user\"", {"select", "user"}},
    {"a /* b */ , -- c\n d", "a,d", {"a", "d"}},
    {"x; drop table t", "\"x;droptablet\"", {"x;droptablet"}},
    {"a'b", "\"a'b\"", {"a'b"}},
    {"\"a\"\"b\"", "\"a\"\"b\"", {"a\"b"}},
    {"a,,b,", "a,b", {"a", "b"}},
    {"", "", {}},
};
INSTANTIATE_TEST_SUITE_P(Texts, PgSchemaList, ::testing::ValuesIn(kSchemaLists));

// The lexeme stream as the access layer sees it through AdjustLexem.
std::vector<std::string> Adjusted(const std::string& text) {
  std::unique_ptr<TSQLParser> parser = PgParserClass(text);
  parser->SetOmitComment(true);
  std::vector<std::string> out;
  // The bound makes a stream that does not reach its end fail the test instead of hanging it.
  for (int guard = 0; guard < 1000; ++guard) {
    std::string lexem;
    int32_t code = parser->GetNext(lexem);
    // AdjustLexem can read on through the parser and replace the current lexeme, so the end is
    // tested after it. For "x::" the cast itself turns into the end of the text, and only x is
    // collected.
    PgSQLInfo().AdjustLexem(*parser, code, lexem);
    if (code == lexEndOfText) return out;
    out.push_back(lexem);
  }
  ADD_FAILURE() << "no end: " << text;
  return out;
}

struct AdjustCase {
  const char* Text;
  std::vector<std::string> Expected;
};
class PgAdjustLexem : public ::testing::TestWithParam<AdjustCase> {};
TEST_P(PgAdjustLexem, Table) { EXPECT_EQ(Adjusted(GetParam().Text), GetParam().Expected) << GetParam().Text; }
// The whole cast goes: the double colon, a schema prefix, arguments, array brackets, further words
// of the type name and chained casts. Reading stops at the first lexeme that is not part of the
// type, such as AS or a comma. A single colon stays, as in a parameter or the slice a[1:2]. An
// unclosed type argument runs to the end of the text.
const AdjustCase kAdjust[] = {
    {"x::int4 + 1", {"x", "+", "1"}},
    {"x::pg_catalog.int4 + 1", {"x", "+", "1"}},
    {"x::numeric(10,2), y", {"x", ",", "y"}},
    {"x::int[] , y", {"x", ",", "y"}},
    {"x::text::int4 + 1", {"x", "+", "1"}},
    {"x::double precision, y", {"x", ",", "y"}},
    {"x::character varying(5), y", {"x", ",", "y"}},
    {"x::timestamp(3) with time zone, y", {"x", ",", "y"}},
    {"x::\"MyType\" AS z", {"x", "AS", "z"}},
    {"x::int :p", {"x", ":", "p"}},
    {":a + 1", {":", "a", "+", "1"}},
    {"a[1:2]", {"a", "[", "1", ":", "2", "]"}},
    {"x::", {"x"}},
    {"x::numeric(10", {"x"}},
    {"x:", {"x", ":"}},
};
INSTANTIATE_TEST_SUITE_P(Texts, PgAdjustLexem, ::testing::ValuesIn(kAdjust));

TEST(PgSQLInfo, ColumnsOfASelectWithCasts) {
  TLxColumnsInfo columns;
  PgSQLInfo().ParseColumnsInfo("SELECT a::numeric(10,2) AS n, t.b, c::varchar(5)[] AS c FROM t", columns);
  // The comma inside numeric(10,2) must not count as a column separator, hence three columns and
  // not four.
  ASSERT_EQ(columns.Count(), 3);
  EXPECT_EQ(columns.GetItem(0)->Name, "a");
  EXPECT_EQ(columns.GetItem(0)->Alias, "n");
  EXPECT_EQ(columns.GetItem(1)->Name, "b");
  EXPECT_EQ(columns.GetItem(1)->Table, "t");
  EXPECT_EQ(columns.GetItem(2)->Name, "c");
}

// Each pair is a table name and its alias, the alias empty when the query gives none.
struct TablesCase {
  const char* SQL;
  std::vector<std::pair<std::string, std::string>> Tables;
};
class PgTablesInfo : public ::testing::TestWithParam<TablesCase> {};
TEST_P(PgTablesInfo, Table) {
  TLxTablesInfo tables;
  PgSQLInfo().ParseTablesInfo(GetParam().SQL, tables);
  std::vector<std::pair<std::string, std::string>> got;
  for (int32_t i = 0; i < tables.GetCount(); ++i)
    got.emplace_back(tables.GetItem(i)->GetTableName(), tables.GetItem(i)->GetTableAlias());
  EXPECT_EQ(got, GetParam().Tables) << GetParam().SQL;
}
// ONLY is not taken for a table, nor LIMIT, OFFSET or ORDER for an alias. Comments nest: if the
// outer one ended at the first closing mark, ", v" would be read as a second table.
const TablesCase kTables[] = {
    {"SELECT * FROM ONLY t", {{"t", ""}}},
    {"SELECT * FROM ONLY public.T x, u LIMIT 3", {{"public.t", "x"}, {"u", ""}}},
    {"SELECT * FROM \"A\"\"B\" q WHERE a = 1", {{"\"A\"\"B\"", "q"}}},
    {"SELECT * FROM t /* , u /* */ , v */ ORDER BY 1", {{"t", ""}}},
    {"SELECT * FROM t OFFSET 2 FOR UPDATE", {{"t", ""}}},
};
INSTANTIATE_TEST_SUITE_P(Queries, PgTablesInfo, ::testing::ValuesIn(kTables));

// ---- Parameters -------------------------------------------------------------

TEST(PgSQLParamDesc, SetNullLeavesNoValue) {
  // Either flag value discards the 5 set before. SetNull(false) clears the null state but does not
  // bring the old value back.
  for (bool value : {true, false}) {
    TPgSQLParamDesc param;
    param.SetValue(Variant(int32_t{5}));
    param.SetNull(value);
    EXPECT_EQ(param.GetNull(), value);
    Variant v;
    param.GetValue(v);
    EXPECT_TRUE(VarIsEmpty(v)) << value;
  }
}

TEST(PgSQLParamDesc, SetNullKeepsAnObject) {
  TPgSQLParamDesc param;
  auto* cursor = new TPgCursor();
  param.SetObject(cursor);
  param.SetNull(true);
  EXPECT_TRUE(param.GetNull());
  EXPECT_EQ(param.GetAsCursor(), cursor);
  // The parameter is detached first, so it holds no pointer to the cursor when the test gives up
  // its own reference.
  param.SetObject(nullptr);
  cursor->Release();
}

TEST(PgSQLParamDesc, GetAsCursor) {
  TPgSQLParamDesc param;
  EXPECT_EQ(param.GetAsCursor(), nullptr);
  auto* other = new TVariantObject();
  param.SetObject(other);
  EXPECT_THROW(param.GetAsCursor(), EInvalidCast);
  // EXPECT_THROW swallows the exception, so the call is repeated to read its text.
  try {
    param.GetAsCursor();
  } catch (const EInvalidCast& e) {
    EXPECT_STREQ(e.what(), "Invalid class typecast");
  }
  param.SetObject(nullptr);
  other->Release();
}

// ---- Cursors ----------------------------------------------------------------

TEST(PgCursor, Fetchable) {
  auto* cursor = new TPgCursor();
  EXPECT_TRUE(cursor->GetOwnsStatement());
  EXPECT_EQ(cursor->GetState(), csInactive);
  EXPECT_EQ(cursor->GetStatement(), nullptr);
  // Fetching is refused in the inactive and fetched states and allowed in the ones between.
  const struct {
    uint8_t State;
    bool Fetchable;
  } states[] = {{csInactive, false}, {1, true},          {csPrepared, true}, {csExecuted, true},
                {csFetching, true},  {csFetchingAll, true}, {csFetched, false}};
  for (const auto& s : states) {
    cursor->SetState(s.State);
    // The cast to int makes a failure print a number; a uint8_t would be printed as a character.
    EXPECT_EQ(cursor->IsFetchable(), s.Fetchable) << int(s.State);
  }
  cursor->Release();
}

TEST(PgCursor, Statements) {
  auto* cursor = new TPgCursor();
  cursor->CreateStatement();
  TPgSQLStatement* first = cursor->GetStatement();
  ASSERT_NE(first, nullptr);
  cursor->CreateStatement();  // the first one is freed (the leak check sees it)
  EXPECT_NE(cursor->GetStatement(), nullptr);
  cursor->FreeStatement();
  EXPECT_EQ(cursor->GetStatement(), nullptr);

  // A statement owned elsewhere outlives the cursor.
  TPgSQLStatement foreign;
  // The second argument is the ownership flag. The statement lives on the stack, so a cursor that
  // deleted it would corrupt memory.
  cursor->SetStatement(&foreign, false);
  // With a second reference the first Release must leave the cursor alive and its statement
  // attached; the next Release ends it.
  cursor->AddRef();
  cursor->Release();
  EXPECT_EQ(cursor->GetStatement(), &foreign);
  cursor->Release();
  // Freed with its owned statement.
  auto* owner = new TPgCursor();
  owner->CreateStatement();
  owner->Release();
}

}  // namespace
