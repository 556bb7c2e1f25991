/*
 * Runs the helpers that read or change single clauses of an SQL text and compares their output
 * character by character. Nearly all checks are rows of a table: a loop hands the row's text and a
 * parser class to a helper and matches the result, so a new case is usually a new row. The helpers
 * take the parser class as an argument. kSQL stands for the stock TSQLParser, kDialect for a
 * subclass whose keyword table, clause list and dollar quoting change where a clause ends. Reading
 * FROM and WHERE comes first, then inserting a condition, then setting ORDER BY.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/LxParser.h"

namespace {

const TSQLParserClass kSQL = SQLParserClassOf<TSQLParser>;

// A dialect in the manner of PostgreSQL's: EXCEPT, and LIMIT, OFFSET and FOR
// behind ORDER in its clause list, dollar quotes.
constexpr int32_t lexTestEXCEPT = 1002;

// Built on first use and kept for the whole run, because InitParser passes its address to the
// dialect parsers. EXCEPT is added to this separate table, not to the list that SQLKeywordLexems()
// returns.
const TLexemList& DialectKeywords() {
  static const std::unique_ptr<TLexemList> table = [] {
    auto t = std::make_unique<TLexemList>();
    t->Assign(SQLKeywordLexems());
    t->Sort();
    t->Add("EXCEPT", lexTestEXCEPT);
    return t;
  }();
  return *table;
}

// Static for the same reason as the keyword table: SetClauseList receives its address. The id
// lexTestEXCEPT has to match the one DialectKeywords gives the word EXCEPT. Through that link the
// row "dialect: before EXCEPT" gets its new WHERE in front of EXCEPT instead of behind the second
// query.
const TClauseList& DialectClauses() {
  static const TClauseList list{lexWHERE, lexGROUP,  lexHAVING, lexUNION, lexINTERSECT,
                                lexTestEXCEPT, lexORDER, lexLIMIT, lexOFFSET, lexFOR};
  return list;
}

class TDialectParser : public TSQLParser {
 public:
  using TSQLParser::TSQLParser;
  // The base set-up runs first so that the three settings after it have the last word. The other
  // way round, the base could put its own tables back.
  void InitParser() override {
    TSQLParser::InitParser();
    SetKeywordTable(&DialectKeywords());
    SetClauseList(&DialectClauses());
    SetDollarQuoting(true);
  }
  // Takes '$' out of the letters whatever the base class answers, so that in $f$ WHERE x $f$ it
  // can open and close a quoted body instead of counting as part of a name.
  bool IsAlpha(char c) const override { return c != '$' && TSQLParser::IsAlpha(c); }
};

// Rows that need EXCEPT, LIMIT, OFFSET, FOR or $$ treated the dialect's way must name this class,
// since the row types fall back to kSQL.
const TSQLParserClass kDialect = SQLParserClassOf<TDialectParser>;

// ---- clause texts ---------------------------------------------------------------

struct TClauseTextCase {
  const char* Name;
  std::string Sql;
  // Expected clause text without its keyword and without blanks around it. It is empty when the
  // clause has no text, is absent, or the statement holds no query.
  std::string From;
  std::string Where;
  // A row that names a parser class has to spell this out too, because Class comes after it; the
  // dialect rows therefore end in true, kDialect.
  bool OmitComments = true;
  TSQLParserClass Class = kSQL;
};

// A clause runs from its keyword to the next clause word at the same nesting level, so words
// inside parentheses, strings, quoted identifiers, comments and dollar bodies end nothing. For
// "SELECT * FROM (SELECT * FROM u WHERE c = 1) s WHERE d" the inner WHERE is skipped, FROM yields
// the whole subquery with its alias s, and WHERE yields d. In a UNION just the first query counts.
// A comment at the end of the clause belongs to its text when comments are kept, unless a
// semicolon stands before it: "x = 1; -- c" still gives "x = 1".
TEST(ClauseText, FromAndWhere) {
  const std::vector<TClauseTextCase> cases = {
      {"plain", "SELECT a FROM t WHERE x = 1 ORDER BY a", "t", "x = 1"},
      {"lower case", "select a from t where x = 1 group by a", "t", "x = 1"},
      {"no where", "SELECT a FROM t", "t", ""},
      {"inner where ignored", "SELECT (SELECT b FROM u WHERE c) FROM t", "t", ""},
      {"subquery in from", "SELECT * FROM (SELECT * FROM u WHERE c = 1) s WHERE d", "(SELECT * FROM u WHERE c = 1) s",
       "d"},
      {"subquery in where", "SELECT a FROM t WHERE x IN (SELECT y FROM u GROUP BY y) HAVING z", "t",
       "x IN (SELECT y FROM u GROUP BY y)"},
      {"joins", "SELECT a FROM t1 JOIN t2 ON t1.id = t2.id WHERE x", "t1 JOIN t2 ON t1.id = t2.id", "x"},
      {"union ends the first query's clauses", "SELECT a FROM t WHERE x UNION SELECT b FROM u WHERE y", "t", "x"},
      {"with list", "WITH q AS (SELECT 1 FROM x WHERE y) SELECT * FROM q WHERE z", "q", "z"},
      {"no query", "UPDATE t SET a = 1 WHERE b", "", ""},
      {"clause words in strings", "SELECT a FROM t WHERE 'order' = b GROUP BY a", "t", "'order' = b"},
      {"clause words in quoted identifiers", "SELECT a FROM \"Where\" WHERE \"Order\" = 1 ORDER BY 1", "\"Where\"",
       "\"Order\" = 1"},
      {"omitted comment before the next clause", "SELECT a FROM t WHERE b /* group */ GROUP BY a", "t", "b"},
      {"kept comment before the next clause", "SELECT a FROM t WHERE b /* group */ GROUP BY a", "t",
       "b /* group */", false},
      {"line comment with a clause word", "SELECT a FROM t -- where x\nWHERE b", "t", "b"},
      {"trailing omitted comment is left out", "SELECT a FROM t WHERE x = 1 -- note", "t", "x = 1"},
      {"trailing kept comment stays", "SELECT a FROM t WHERE x = 1 -- note", "t", "x = 1 -- note", false},
      {"trailing semicolon is left out", "SELECT a FROM t WHERE x = 1;", "t", "x = 1"},
      {"semicolon and a kept comment are left out", "SELECT a FROM t WHERE x = 1; -- c", "t", "x = 1", false},
      {"trailing blanks are left out", "SELECT a FROM t WHERE x = 1  \n", "t", "x = 1"},
      {"no blank after the keyword", "SELECT a FROM t WHERE(x=1)", "t", "(x=1)"},
      {"string right after the keyword", "SELECT a FROM t WHERE'a'=b", "t", "'a'=b"},
      {"keyword at the end", "SELECT a FROM t WHERE", "t", ""},
      {"from at the end", "SELECT a FROM", "", ""},
      {"several lines", "SELECT a\nFROM t\nWHERE x = 1\nORDER BY a", "t", "x = 1"},
      {"macro before the keyword", "SELECT a FROM t &WHERE x", "t &WHERE x", ""},
      {"UTF-8 names", "SELECT \xC3\xA9 FROM \xE6\x97\xA5 WHERE \xC3\xA9 = '\xE2\x82\xAC'", "\xE6\x97\xA5",
       "\xC3\xA9 = '\xE2\x82\xAC'"},
      {"dialect clause ends where", "SELECT a FROM t WHERE x = 1 LIMIT 5", "t", "x = 1", true, kDialect},
      {"dialect FOR inside a call", "SELECT substring(a FROM 1 FOR 2) FROM t WHERE b FOR UPDATE", "t", "b", true,
       kDialect},
      {"dollar body holds clause words", "SELECT $$ where $$ FROM t WHERE c", "t", "c", true, kDialect},
  };
  for (const TClauseTextCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Prefilled so that a helper which returns without writing its output fails the row. The
    // UPDATE row, which expects two empty texts, would pass unnoticed with empty strings here.
    std::string from = "junk", where = "junk";
    // The "&" names the macro character. It makes &WHERE a macro and not a keyword, so "FROM t
    // &WHERE x" gives the FROM text "t &WHERE x" and an empty WHERE text.
    GetFromClauseText(c.Sql, c.Class, c.OmitComments, from, "&");
    GetWhereClauseText(c.Sql, c.Class, c.OmitComments, where, "&");
    EXPECT_EQ(from, c.From);
    EXPECT_EQ(where, c.Where);
  }
}

// ---- WHERE conditions -------------------------------------------------------------

struct TWhereCase {
  const char* Name;
  std::string Sql;
  // The whole statement after the insertion, blanks included. The inserted text ends in a blank of
  // its own and the statement keeps the one it had, which is why two blanks stand before ORDER BY.
  std::string Expected;
  // The default is the reverse of the one in TClauseTextCase: here comments count as clause text
  // unless the row says true.
  bool OmitComments = false;
  TSQLParserClass Class = kSQL;
  // Placed last because few rows change it; those that do must also fill in OmitComments and
  // Class.
  std::string Condition = "b = 2";
};

// An existing condition is put in parentheses before AND, since AND binds tighter than OR: "a = 1
// OR c = 3" has to become "(a = 1 OR c = 3) AND b = 2". Without a WHERE, a new one starts on its
// own line behind the FROM text. A WHERE with nothing after it gets the bare condition. If a kept
// comment ends the old text, a line break goes in front of what is inserted, because a line
// comment would otherwise swallow the closing parenthesis. With comments omitted the insertion
// goes before the comment, so no break is needed.
TEST(AddWhereCondition, Table) {
  const std::vector<TWhereCase> cases = {
      {"joins the existing condition", "SELECT * FROM t WHERE a = 1", "SELECT * FROM t WHERE (a = 1) AND b = 2 "},
      {"before ORDER BY", "SELECT * FROM t WHERE a = 1 ORDER BY x",
       "SELECT * FROM t WHERE (a = 1) AND b = 2  ORDER BY x"},
      {"new WHERE", "SELECT * FROM t", "SELECT * FROM t\r\nWHERE b = 2 "},
      {"new WHERE before ORDER BY", "SELECT * FROM t ORDER BY x", "SELECT * FROM t\r\nWHERE b = 2  ORDER BY x"},
      {"before a closing semicolon", "SELECT * FROM t WHERE a = 1;", "SELECT * FROM t WHERE (a = 1) AND b = 2 ;"},
      {"new WHERE before a semicolon", "SELECT * FROM t;", "SELECT * FROM t\r\nWHERE b = 2 ;"},
      {"OR kept together", "SELECT * FROM t WHERE a = 1 OR c = 3", "SELECT * FROM t WHERE (a = 1 OR c = 3) AND b = 2 "},
      {"before GROUP BY and HAVING", "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1",
       "SELECT a, count(*) FROM t\r\nWHERE b = 2  GROUP BY a HAVING count(*) > 1"},
      {"existing WHERE before GROUP BY", "SELECT * FROM t WHERE a = 1 GROUP BY c",
       "SELECT * FROM t WHERE (a = 1) AND b = 2  GROUP BY c"},
      {"first query of a UNION", "SELECT a FROM t UNION SELECT a FROM u",
       "SELECT a FROM t\r\nWHERE b = 2  UNION SELECT a FROM u"},
      {"subquery in FROM", "SELECT * FROM (SELECT * FROM u WHERE c = 3) s WHERE a = 1",
       "SELECT * FROM (SELECT * FROM u WHERE c = 3) s WHERE (a = 1) AND b = 2 "},
      {"subquery in WHERE", "SELECT * FROM t WHERE a IN (SELECT x FROM u ORDER BY x)",
       "SELECT * FROM t WHERE (a IN (SELECT x FROM u ORDER BY x)) AND b = 2 "},
      {"clause words in a string", "SELECT * FROM t WHERE a = 'x ORDER BY y'",
       "SELECT * FROM t WHERE (a = 'x ORDER BY y') AND b = 2 "},
      {"clause words in a quoted identifier", "SELECT * FROM \"Where\"", "SELECT * FROM \"Where\"\r\nWHERE b = 2 "},
      {"kept line comment at the end", "SELECT * FROM t WHERE a = 1 -- order by",
       "SELECT * FROM t WHERE (a = 1 -- order by\r\n) AND b = 2 "},
      {"omitted line comment at the end", "SELECT * FROM t WHERE a = 1 -- order by",
       "SELECT * FROM t WHERE (a = 1) AND b = 2  -- order by", true},
      {"kept comment before ORDER BY", "SELECT * FROM t WHERE a = 1 /* c */ ORDER BY x",
       "SELECT * FROM t WHERE (a = 1 /* c */\r\n) AND b = 2  ORDER BY x"},
      {"before a semicolon that a kept comment follows", "SELECT * FROM t WHERE a = 1; -- c",
       "SELECT * FROM t WHERE (a = 1) AND b = 2 ; -- c"},
      {"new WHERE before a semicolon that a kept comment follows", "SELECT * FROM t; -- c",
       "SELECT * FROM t\r\nWHERE b = 2 ; -- c"},
      {"kept line comment before the semicolon", "SELECT * FROM t WHERE a = 1 -- x\n;",
       "SELECT * FROM t WHERE (a = 1 -- x\r\n) AND b = 2 \n;"},
      {"empty WHERE before a semicolon", "SELECT * FROM t WHERE;", "SELECT * FROM t WHERE b = 2 ;"},
      {"kept comment without WHERE", "SELECT * FROM t -- where", "SELECT * FROM t -- where\r\nWHERE b = 2 "},
      {"block comment holding WHERE", "SELECT * FROM t /* WHERE x */", "SELECT * FROM t\r\nWHERE b = 2  /* WHERE x */",
       true},
      {"empty WHERE at the end", "SELECT * FROM t WHERE", "SELECT * FROM t WHERE b = 2 "},
      {"empty WHERE before ORDER BY", "SELECT * FROM t WHERE ORDER BY x", "SELECT * FROM t WHERE b = 2  ORDER BY x"},
      {"empty WHERE then a kept line comment", "SELECT * FROM t WHERE -- c", "SELECT * FROM t WHERE -- c\r\nb = 2 "},
      {"no blank after WHERE", "SELECT * FROM t WHERE(a=1)", "SELECT * FROM t WHERE((a=1)) AND b = 2 "},
      {"string right after WHERE", "SELECT * FROM t WHERE'a'=c", "SELECT * FROM t WHERE('a'=c) AND b = 2 "},
      {"trailing blanks stay behind", "SELECT * FROM t WHERE a = 1   ",
       "SELECT * FROM t WHERE (a = 1) AND b = 2    "},
      {"several lines", "SELECT *\nFROM t\nWHERE a = 1\nORDER BY x", "SELECT *\nFROM t\nWHERE (a = 1) AND b = 2 \nORDER BY x"},
      {"macro WHERE is no clause", "SELECT * FROM t &WHERE", "SELECT * FROM t &WHERE\r\nWHERE b = 2 "},
      {"with list", "WITH q AS (SELECT * FROM u WHERE c) SELECT * FROM q",
       "WITH q AS (SELECT * FROM u WHERE c) SELECT * FROM q\r\nWHERE b = 2 "},
      {"no query", "UPDATE t SET a = 1", "UPDATE t SET a = 1"},
      {"parenthesised query is no query", "(SELECT * FROM t)", "(SELECT * FROM t)"},
      {"blank condition", "SELECT * FROM t", "SELECT * FROM t", false, kSQL, " \t\r\n"},
      {"empty condition", "SELECT * FROM t", "SELECT * FROM t", false, kSQL, ""},
      {"condition used untrimmed", "SELECT * FROM t", "SELECT * FROM t\r\nWHERE  b = 2  ", false, kSQL, " b = 2 "},
      {"dialect: before LIMIT", "SELECT * FROM t LIMIT 5", "SELECT * FROM t\r\nWHERE b = 2  LIMIT 5", false, kDialect},
      {"dialect: before FOR UPDATE", "SELECT * FROM t WHERE a = 1 FOR UPDATE",
       "SELECT * FROM t WHERE (a = 1) AND b = 2  FOR UPDATE", false, kDialect},
      {"dialect: before EXCEPT", "SELECT a FROM t EXCEPT SELECT a FROM u",
       "SELECT a FROM t\r\nWHERE b = 2  EXCEPT SELECT a FROM u", false, kDialect},
      {"dialect: dollar body", "SELECT $f$ WHERE x $f$ FROM t", "SELECT $f$ WHERE x $f$ FROM t\r\nWHERE b = 2 ", false,
       kDialect},
  };
  // Rows with a blank or empty condition, or with no query at the outer level, expect the
  // statement back unchanged. That includes "(SELECT * FROM t)", whose SELECT sits inside
  // parentheses.
  for (const TWhereCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The unchanged statements must be copied to the result as well, which the prefilled text
    // brings out.
    std::string result = "junk";
    AddWhereCondition(c.Sql, c.Condition, c.Class, result, "&", c.OmitComments);
    EXPECT_EQ(result, c.Expected);
  }
}

// Checks the step that finds where a condition goes. The condition is passed in and out: it comes
// in bare and leaves with the text that has to surround it. Positions count from 1, as the ruler
// below shows. The new text belongs behind endPos, and an opening parenthesis before startPos when
// a condition is already there.
TEST(FindWhereInsertPos, PositionsAndDecoration) {
  std::string condition = "b = 2";
  int64_t endPos = 0, startPos = 0;
  FindWhereInsertPos("UPDATE t SET a = 1", condition, kSQL, endPos, startPos, "&", false);
  // Both positions started at 0, so -1 shows that the call itself reported the missing query.
  EXPECT_EQ(endPos, -1);
  EXPECT_EQ(startPos, -1);
  // Without a place to insert, the condition stays bare, and the next call can use it as it is.
  EXPECT_EQ(condition, "b = 2");

  //                  123456789012345678901234567
  FindWhereInsertPos("SELECT * FROM t WHERE a = 1", condition, kSQL, endPos, startPos, "&", false);
  // Position 27 is the final 1 and 23 is the a behind WHERE. A "(" before 23 and ") AND b = 2 "
  // behind 27 give "WHERE (a = 1) AND b = 2 ", the first row of the table above.
  EXPECT_EQ(endPos, 27);
  EXPECT_EQ(startPos, 23);
  EXPECT_EQ(condition, ") AND b = 2 ");

  // The previous call left ") AND b = 2 " in the variable, so it has to be reset before it is used
  // as input again.
  condition = "b = 2";
  FindWhereInsertPos("SELECT * FROM t ORDER BY a", condition, kSQL, endPos, startPos, "&", false);
  // The t at 15 is the last character of the FROM text. With no condition to enclose, startPos
  // lies one behind endPos, and the decorated text brings its own line break and WHERE in place of
  // a closing parenthesis.
  EXPECT_EQ(endPos, 15);
  EXPECT_EQ(startPos, 16);
  EXPECT_EQ(condition, "\r\nWHERE b = 2 ");
}

TEST(AddWhereCondition, UnknownCharacterRaises) {
  std::string result;
  // The control character stands in the select list, ahead of the place where a condition would
  // go. Reading it as a token raises an Exception, so the caller gets no statement built on a text
  // that could not be parsed.
  EXPECT_THROW(AddWhereCondition(std::string("SELECT \x01 FROM t"), "b = 2", kSQL, result, "&", false), Exception);
  // Inside a string it is only text.
  AddWhereCondition(std::string("SELECT '\x01' FROM t"), "b = 2", kSQL, result, "&", false);
  EXPECT_EQ(result, "SELECT '\x01' FROM t\r\nWHERE b = 2 ");
}

TEST(ClauseHelpers, NoParserClassIsAClearError) {
  std::string result;
  // The statement and the condition are both usable, which leaves the null class as the one reason
  // for the exception.
  EXPECT_THROW(AddWhereCondition("SELECT 1", "a", nullptr, result, "&", false), EAssertionFailed);
}

// ---- ORDER BY ---------------------------------------------------------------------

struct TOrderCase {
  const char* Name;
  std::string Sql;
  // Field names separated by semicolons, each with an optional direction: "b DESC;c" comes out as
  // "b DESC,c". An empty text asks for the clause to be removed.
  std::string Fields;
  std::string Expected;
  TSQLParserClass Class = kSQL;
};

// The clause belongs to the whole statement, so for a UNION it goes behind the last query, whereas
// AddWhereCondition changes the first. A new clause goes directly behind the last text that
// counts, ahead of trailing blanks, comments, a semicolon or the dialect's LIMIT, OFFSET and FOR.
// An old list ends at the next keyword outside parentheses and outside CASE ... END, with DESC
// counted as part of it. Blanks behind the old list go with it, so "a -- c" becomes "b-- c", but
// one blank is put back before a keyword: "(a)LIMIT 5" becomes "b LIMIT 5".
TEST(SetOrderByClause, Table) {
  const std::vector<TOrderCase> cases = {
      {"replaces the list", "SELECT * FROM t ORDER BY a", "b;c", "SELECT * FROM t ORDER BY b,c"},
      {"removes the clause", "SELECT * FROM t ORDER BY a", "", "SELECT * FROM t"},
      {"removes a longer list", "SELECT * FROM t ORDER BY a DESC, c", "", "SELECT * FROM t"},
      {"replaces a CASE expression and DESC", "SELECT * FROM t ORDER BY CASE WHEN x THEN 1 ELSE 2 END DESC", "b",
       "SELECT * FROM t ORDER BY b"},
      {"replaces nested CASE expressions",
       "SELECT * FROM t ORDER BY CASE WHEN a THEN CASE WHEN b THEN 1 END ELSE 2 END, c", "x",
       "SELECT * FROM t ORDER BY x"},
      {"replaces a list with a subquery", "SELECT * FROM t ORDER BY (SELECT max(x) FROM u), a", "b",
       "SELECT * FROM t ORDER BY b"},
      {"appends a new clause", "SELECT * FROM t", "b", "SELECT * FROM t ORDER BY b"},
      {"new clause before trailing blanks", "SELECT * FROM t  ", "b", "SELECT * FROM t ORDER BY b  "},
      {"new clause before a semicolon", "SELECT * FROM t;", "b", "SELECT * FROM t ORDER BY b;"},
      {"new clause before a semicolon and blanks", "SELECT * FROM t; ", "b", "SELECT * FROM t ORDER BY b; "},
      {"replaced before a semicolon", "SELECT * FROM t ORDER BY a;", "b", "SELECT * FROM t ORDER BY b;"},
      {"removed before a semicolon", "SELECT * FROM t ORDER BY a;", "", "SELECT * FROM t;"},
      {"removed before a blank and semicolon", "SELECT * FROM t ORDER BY a ; ", "", "SELECT * FROM t; "},
      {"several lines get a line of their own", "SELECT *\r\nFROM t", "b", "SELECT *\r\nFROM t\r\n  ORDER BY b"},
      {"removed with the line break before it", "SELECT * FROM t\nORDER BY a\n", "", "SELECT * FROM t"},
      {"whole UNION", "SELECT a FROM t UNION SELECT a FROM u", "a", "SELECT a FROM t UNION SELECT a FROM u ORDER BY a"},
      {"ORDER BY of a UNION replaced", "SELECT a FROM t UNION SELECT a FROM u ORDER BY 1", "2",
       "SELECT a FROM t UNION SELECT a FROM u ORDER BY 2"},
      {"subquery's ORDER BY untouched", "SELECT * FROM (SELECT * FROM t ORDER BY a) s", "b",
       "SELECT * FROM (SELECT * FROM t ORDER BY a) s ORDER BY b"},
      {"with list", "WITH q AS (SELECT * FROM u ORDER BY x) SELECT * FROM q ORDER BY y", "z",
       "WITH q AS (SELECT * FROM u ORDER BY x) SELECT * FROM q ORDER BY z"},
      {"ORDER BY in a comment", "SELECT * FROM t /* ORDER BY x */", "b", "SELECT * FROM t ORDER BY b /* ORDER BY x */"},
      {"ORDER BY in a string", "SELECT 'ORDER BY' FROM t", "b", "SELECT 'ORDER BY' FROM t ORDER BY b"},
      {"quoted identifier named order", "SELECT \"order\" FROM t", "b", "SELECT \"order\" FROM t ORDER BY b"},
      {"line comment right after the text", "SELECT * FROM t--c", "b", "SELECT * FROM t ORDER BY b--c"},
      {"line comment after the list", "SELECT * FROM t ORDER BY a -- c", "b", "SELECT * FROM t ORDER BY b-- c"},
      {"keyword after the list stays", "SELECT * FROM t ORDER BY a LIMIT 5", "b", "SELECT * FROM t ORDER BY b LIMIT 5"},
      {"keyword after the list stays on removal", "SELECT * FROM t ORDER BY a LIMIT 5", "", "SELECT * FROM t LIMIT 5"},
      {"no blank after BY", "SELECT * FROM t ORDER BY(a)", "b", "SELECT * FROM t ORDER BY b"},
      {"no blank before the keyword", "SELECT * FROM t ORDER BY (a)LIMIT 5", "b",
       "SELECT * FROM t ORDER BY b LIMIT 5"},
      {"two blanks and a tab", "SELECT * FROM t ORDER  BY\ta", "b", "SELECT * FROM t ORDER  BY\tb"},
      {"fields with directions", "SELECT * FROM t ORDER BY a", "b DESC;c", "SELECT * FROM t ORDER BY b DESC,c"},
      {"ORDER without BY is left", "SELECT * FROM t ORDER", "b", "SELECT * FROM t ORDER ORDER BY b"},
      {"no query", "UPDATE t SET a = 1", "b", "UPDATE t SET a = 1"},
      {"UTF-8 names", "SELECT * FROM \xC3\xA9 ORDER BY \xE2\x82\xAC", "\xC3\xA4",
       "SELECT * FROM \xC3\xA9 ORDER BY \xC3\xA4"},
      {"dialect: before LIMIT", "SELECT * FROM t LIMIT 5", "b", "SELECT * FROM t ORDER BY b LIMIT 5", kDialect},
      {"dialect: before LIMIT after a comment", "SELECT * FROM t/**/LIMIT 5", "b",
       "SELECT * FROM t ORDER BY b/**/LIMIT 5", kDialect},
      {"dialect: before FOR UPDATE", "SELECT * FROM t WHERE a = 1 FOR UPDATE", "b",
       "SELECT * FROM t WHERE a = 1 ORDER BY b FOR UPDATE", kDialect},
      {"dialect: replaced before OFFSET", "SELECT * FROM t ORDER BY a OFFSET 3", "b",
       "SELECT * FROM t ORDER BY b OFFSET 3", kDialect},
      {"dialect: FOR inside a call", "SELECT substring(a FROM 1 FOR 2) FROM t", "b",
       "SELECT substring(a FROM 1 FOR 2) FROM t ORDER BY b", kDialect},
      {"dialect: dollar body", "SELECT $$ ORDER BY x $$ FROM t", "b", "SELECT $$ ORDER BY x $$ FROM t ORDER BY b",
       kDialect},
  };
  // Layout follows the statement: a text with a line break, such as "SELECT *\r\nFROM t", gets the
  // new clause on an indented line of its own, a text on one line gets it after a blank. Removal
  // also takes the white space in front of ORDER, so "t\nORDER BY a\n" shrinks to "t".
  for (const TOrderCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string result = "junk";
    // ORDER counts as the clause only together with BY. "SELECT * FROM t ORDER" therefore keeps
    // its last word and gets a complete clause behind it.
    SetOrderByClause(c.Sql, c.Fields, c.Class, result);
    EXPECT_EQ(result, c.Expected);
  }
}

}  // namespace
