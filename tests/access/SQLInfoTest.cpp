/*
 * Checks how a TSQLInfo quotes, folds, splits and joins SQL names, and how it draws table and
 * column lists out of SQL text. Most tests walk a local table of cases and compare each result
 * with a fixed string. The case rule for unquoted names comes from an overridden IdentCase; the
 * other tests share DefaultSQLInfo(). The parse calls need the parser class given to the
 * constructor and fill a list object that belongs to the test.
 */
#include <gtest/gtest.h>

#include "access/LxAccess.h"

namespace {

// A dialect that stores unquoted names in the given case.
class TCaseInfo : public TSQLInfo {
 public:
  TCaseInfo(uint8_t identCase) : TSQLInfo(SQLParserClassOf<TSQLParser>), FCase(identCase) {}
  uint8_t IdentCase() const override { return FCase; }

 private:
  uint8_t FCase;
};

struct QuoteCase {
  const char* Name;
  uint8_t IdentCase;
  bool Needed;
};

TEST(SQLInfoQuoting, QuotesNeededByIdentCase) {
  // A name goes without quotes when it starts with an ASCII letter, continues with letters,
  // digits, $ or _, and survives the case folding. So aBc is fine under icMixed but needs quotes
  // under icLower, where it would otherwise be stored as abc.
  const QuoteCase cases[] = {
      {"", icMixed, false},          {"Abc12", icMixed, false},  {"abc$_1", icMixed, false},
      {"_abc", icMixed, true},       {"1abc", icMixed, true},    {"a b", icMixed, true},
      {"abc", icLower, false},       {"aBc", icLower, true},     {"ABC", icUpper, false},
      {"AbC", icUpper, true},        {"\xC3\xA9t\xC3\xA9", icMixed, true}, {"a\"b", icMixed, true},
      {"a-b", icMixed, true},
  };
  for (const auto& c : cases) {
    TCaseInfo info(c.IdentCase);
    EXPECT_EQ(info.QuotesNeeded(c.Name), c.Needed) << c.Name << " case " << int(c.IdentCase);
  }
}

TEST(SQLInfoQuoting, QuoteAndUnquoteRoundTrip) {
  TSQLInfo& info = DefaultSQLInfo();
  struct {
    const char* Name;
    const char* Quoted;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a b", "\"a b\""},
      {"\"abc\"", "\"abc\""},               // already quoted: unchanged
      {"a\"b", "\"a\"\"b\""},               // an inner quote is doubled
      {"\"x\" ; drop table t; --\"", "\"\"\"x\"\" ; drop table t; --\"\"\""},  // not one quoted name
      {"\"", "\"\"\"\""},
  };
  for (const auto& c : cases) {
    std::string q = info.Quote(c.Name);
    EXPECT_EQ(q, c.Quoted) << c.Name;
    EXPECT_TRUE(info.IsQuoted(q)) << q;
    // A name that came in quoted is left out of the way back: Quote returns "abc" with its quotes
    // unchanged, and UnQuote would then give abc, which is not the input.
    if (!info.IsQuoted(c.Name)) {
      EXPECT_EQ(info.UnQuote(q), c.Name) << q;
    }
  }
  // One quote character cannot both open and close a name, and an inner quote that is not doubled
  // ends the name too early. Neither text counts as quoted, so UnQuote hands such text back
  // untouched.
  EXPECT_FALSE(info.IsQuoted("\""));
  EXPECT_FALSE(info.IsQuoted("\"a\"b\""));
  EXPECT_EQ(info.UnQuote("\"a\"b\""), "\"a\"b\"");
  EXPECT_EQ(info.UnQuote("plain"), "plain");
  // The same string receives three results in a row, so each call has to replace its content
  // rather than append to it.
  std::string r;
  info.QuoteIfNeed("abc", r);
  EXPECT_EQ(r, "abc");
  info.QuoteIfNeed("a b", r);
  EXPECT_EQ(r, "\"a b\"");
  TSQLInfo::QuoteStringLiteral("it's", r);
  EXPECT_EQ(r, "'it''s'");
}

struct NormCase {
  const char* Name;
  uint8_t IdentCase;
  bool QuoteNames;
  bool Unquote;
  const char* Result;
};

TEST(SQLInfoNames, NormalizeName) {
  // Each dotted part is treated by itself: sch."Tab" under icUpper folds the first part to SCH and
  // keeps "Tab" as it stands. With both flags set, quotes remain only where the name needs them,
  // so "a b" keeps them while abc stays bare.
  const NormCase cases[] = {
      {"", icMixed, false, false, ""},
      {"sch.tab", icUpper, false, false, "SCH.TAB"},
      {"sch.\"Tab\"", icUpper, false, false, "SCH.\"Tab\""},
      {"\"My Schema\".tab", icLower, false, false, "\"My Schema\".tab"},
      {"Sch.Tab", icLower, false, false, "sch.tab"},
      {"\"abc\"", icLower, false, true, "abc"},
      {"\"a b\"", icLower, false, true, "a b"},
      {"\"a b\"", icLower, true, true, "\"a b\""},
      {"abc", icMixed, true, false, "\"abc\""},
      {"abc", icMixed, true, true, "abc"},
      {"\"a\"\".b\".c", icMixed, false, false, "\"a\"\".b\".c"},  // a dot inside quotes does not split
      {"\"a\"\"b\"", icMixed, false, true, "a\"b"},
      {"a.b.c", icUpper, false, false, "A.B.C"},
  };
  for (const auto& c : cases) {
    TCaseInfo info(c.IdentCase);
    EXPECT_EQ(info.NormalizeName(c.Name, c.QuoteNames, c.Unquote), c.Result)
        << c.Name << " case " << int(c.IdentCase) << " quote " << c.QuoteNames << " unquote " << c.Unquote;
  }
}

// The parts come out last first, in a list that has four entries even for an empty name.
// db.sch.tab gives tab, sch, db and an empty fourth entry; of a.b.c.d.e only e, d and c are kept.
TEST(SQLInfoNames, SplitObjectName) {
  struct {
    const char* Name;
    const char* P0;
    const char* P1;
    const char* P2;
  } cases[] = {
      {"tab", "tab", "", ""},
      {"db.sch.tab", "tab", "sch", "db"},
      {"\"a.b\".tab", "tab", "\"a.b\"", ""},
      {"a.b.c.d.e", "e", "d", "c"},
      {"", "", "", ""},
      {"sch.", "", "sch", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> parts;
    DefaultSQLInfo().SplitObjectName(c.Name, parts);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], c.P0) << c.Name;
    EXPECT_EQ(parts[1], c.P1) << c.Name;
    EXPECT_EQ(parts[2], c.P2) << c.Name;
    EXPECT_EQ(parts[3], "") << c.Name;
  }
}

TEST(SQLInfoNames, NamesToListAndBack) {
  TSQLInfo& info = DefaultSQLInfo();
  std::vector<std::string> list;
  // Commas and semicolons both separate, blanks around a name are trimmed and empty items vanish.
  // The second call shows that a comma inside quotes does not separate and that the list is
  // refilled, not extended.
  info.NamesToList("  a , b;;  c  ;", list, false);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  info.NamesToList("\"x,y\"; \"Z\"", list, true);
  EXPECT_EQ(list, (std::vector<std::string>{"x,y", "Z"}));
  std::string text;
  info.NamesFromList({"a", "b", "c"}, false, text);
  EXPECT_EQ(text, "a;b;c");
  info.NamesFromList({"a"}, false, text, ", ");
  EXPECT_EQ(text, "a");
  // With the flag set each name is normalized on its way into the text, so the icUpper rule turns
  // a into A.
  TCaseInfo upper(icUpper);
  upper.NamesFromList({"a", "b"}, true, text, ",");
  EXPECT_EQ(text, "A,B");
}

struct TableItem {
  const char* Name;
  const char* Alias;
};

void ExpectTables(const char* sql, std::vector<TableItem> expected) {
  TLxTablesInfo tables;
  DefaultSQLInfo().ParseTablesInfo(sql, tables);
  // A wrong count leaves this helper at once, before GetItem could be asked for an index that does
  // not exist. The calling test still goes on with its next SQL text.
  ASSERT_EQ(tables.GetCount(), static_cast<int32_t>(expected.size())) << sql;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tables.GetItem(static_cast<int32_t>(i))->GetTableName(), expected[i].Name) << sql;
    EXPECT_EQ(tables.GetItem(static_cast<int32_t>(i))->GetTableAlias(), expected[i].Alias) << sql;
    EXPECT_EQ(tables.GetItem(static_cast<int32_t>(i))->GetIndex(), static_cast<int32_t>(i));
  }
}

// A subquery or a function call in the FROM clause adds no entry, while a parenthesized join adds
// its tables and a WITH name counts as a table. The same name and alias given twice make one
// entry. Text that is no select, or whose subquery is never closed, gives an empty list.
TEST(SQLInfoTables, ParseTablesInfo) {
  ExpectTables("select * from t1 a join t2 on a.id = t2.id", {{"t1", "a"}, {"t2", ""}});
  ExpectTables("select * from t1 as a, sch.t2 b where x = 1", {{"t1", "a"}, {"sch.t2", "b"}});
  ExpectTables("select * from (select * from inner_t) s, t2", {{"t2", ""}});
  ExpectTables("select * from t1 a, t1 a", {{"t1", "a"}});
  ExpectTables("select * from f(1) x, t2", {{"t2", ""}});
  ExpectTables("select * from t1 left outer join t2 x on 1=1 order by 1", {{"t1", ""}, {"t2", "x"}});
  ExpectTables("with c as (select 1) select * from c, t3", {{"c", ""}, {"t3", ""}});
  ExpectTables("select * from t1 for update", {{"t1", ""}});
  ExpectTables("select * from (t1 join t2 on 1=1) where 1=1", {{"t1", ""}, {"t2", ""}});
  ExpectTables("select \"a b\" from \"My Tab\" m", {{"\"My Tab\"", "m"}});
  ExpectTables("update t set x = 1", {});
  ExpectTables("select 1", {});
  ExpectTables("select * from (select * from x", {});
}

TEST(SQLInfoTables, LookupsAndBounds) {
  TLxTablesInfo tables;
  TLxTableInfo* a = tables.AddNew();
  a->SetTableName("Orders");
  TLxTableInfo* b = tables.AddNew();
  b->SetTableName("items");
  b->SetTableAlias("i");
  EXPECT_EQ(tables.IndexOfName("ORDERS"), 0);
  EXPECT_EQ(tables.IndexOfAlias("I"), 1);
  EXPECT_EQ(tables.IndexOfName("none"), -1);
  tables.SetCaseSensitive(true);
  EXPECT_EQ(tables.IndexOfName("ORDERS"), -1);
  // The last argument decides whether the alias counts. With false the alias x is ignored and
  // Orders is found; with true it must match, and Orders has none.
  EXPECT_EQ(tables.FindByNameAndAlias("Orders", "x", false), a);
  EXPECT_EQ(tables.FindByNameAndAlias("Orders", "x", true), nullptr);
  EXPECT_EQ(tables.FindByNameAndAlias("items", "i", true), b);
  try {
    tables.GetItem(2);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "List index (2) out of bounds");
  }
  EXPECT_THROW(tables.GetItem(-1), Exception);
  tables.Clear();
  EXPECT_EQ(tables.GetCount(), 0);
}

TEST(SQLInfoColumns, ParseColumnsInfo) {
  TLxColumnsInfo cols;
  DefaultSQLInfo().ParseColumnsInfo(
      "select distinct a, t.b as bb, s.t.\"C\" cc, count(*) n, x + 1, null, t.*, * from t", cols);
  // The count is asserted because the indexes below rely on it. A plain column is split into Name
  // and Table, with the quotes of "C" removed and s.t kept as one table name. Other items keep
  // their text in Expr, tokens joined by single blanks, so count(*) reads count ( * ).
  ASSERT_EQ(cols.Count(), 8);
  auto col = [&](int i) { return cols.GetItem(i); };
  EXPECT_EQ(col(0)->Name, "a");
  EXPECT_EQ(col(0)->Table, "");
  EXPECT_EQ(col(1)->Name, "b");
  EXPECT_EQ(col(1)->Table, "t");
  EXPECT_EQ(col(1)->Alias, "bb");
  EXPECT_EQ(col(2)->Name, "C");
  EXPECT_EQ(col(2)->Table, "s.t");
  EXPECT_EQ(col(2)->Alias, "cc");
  EXPECT_EQ(col(3)->Name, "");
  EXPECT_EQ(col(3)->Expr, "count ( * )");
  EXPECT_EQ(col(3)->Alias, "n");
  EXPECT_EQ(col(4)->Expr, "x + 1");
  EXPECT_EQ(col(4)->Alias, "");
  EXPECT_EQ(col(5)->Expr, "null");
  EXPECT_EQ(col(6)->Name, "*");
  EXPECT_EQ(col(6)->Table, "t");
  EXPECT_EQ(col(7)->Name, "*");
  // Parsing alone does not tie a column to a table: even t.b, whose table is in the FROM clause,
  // stays at -1.
  for (int i = 0; i < cols.Count(); ++i) EXPECT_EQ(col(i)->TableIndex, -1);

  TLxColumnsInfo none;
  DefaultSQLInfo().ParseColumnsInfo("update t set a = 1", none);
  EXPECT_EQ(none.Count(), 0);
}

TEST(SQLInfoTables, NoParserClassIsAnInternalError) {
  // Only the two parse calls depend on the parser class. Quoting works without one.
  TSQLInfo info(nullptr);
  TLxTablesInfo tables;
  TLxColumnsInfo cols;
  EXPECT_THROW(info.ParseTablesInfo("select * from t", tables), EAssertionFailed);
  EXPECT_THROW(info.ParseColumnsInfo("select a from t", cols), EAssertionFailed);
  EXPECT_EQ(info.Quote("a b"), "\"a b\"");
}

}  // namespace
