/*
 * Runs the lexer classes over short texts and compares the code and text of the lexemes they
 * return. In the table tests NewParser builds a parser, Apply sets its options, LexAll reads up to
 * the end of the text and RunCases compares. Tests that build a parser by hand call InitParser
 * before the first read, since it sets up the tables and options. Positions in the text count from
 * 1 and lines from 0.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/LxParser.h"

namespace {

using TLexemes = std::vector<std::pair<int32_t, std::string>>;

// The starting point of a table case. Apply writes all six options, so a case does not depend on
// what InitParser chose.
struct TOptions {
  bool OmitBlank = true;
  bool OmitComment = false;
  bool Uppercase = true;
  bool QuotedString = false;
  bool OmitKeywords = false;
  bool TrackLines = false;
};

void Apply(TParser& p, const TOptions& o) {
  p.SetOmitBlank(o.OmitBlank);
  p.SetOmitComment(o.OmitComment);
  p.SetUppercase(o.Uppercase);
  p.SetQuotedString(o.QuotedString);
  p.SetOmitKeywords(o.OmitKeywords);
  p.SetTrackLines(o.TrackLines);
}

// Every lexeme up to and including the end of the text.
TLexemes LexAll(TParser& p) {
  TLexemes out;
  std::string text;
  // The bound turns a lexer that stops advancing into a failed test instead of a hang.
  for (int guard = 0; guard < 10000; ++guard) {
    int32_t code = p.GetNext(text);
    out.emplace_back(code, text);
    if (code == lexEndOfText) return out;
  }
  ADD_FAILURE() << "no end of text";
  return out;
}

// No InitParser call is needed here: NewParser hands back an initialised parser, and what a
// derived InitParser sets, such as dollar quoting, is already in force. Apply comes afterwards, so
// the options of the case win.
template <class T>
TLexemes Lex(const std::string& text, const TOptions& o = {}) {
  auto p = NewParser<T>(text);
  Apply(*p, o);
  return LexAll(*p);
}

// A dialect in the manner of PostgreSQL's: "$" does not start identifiers,
// dollar quotes are on.
class TDollarParser : public TSQLParser {
 public:
  using TSQLParser::TSQLParser;
  // The base runs first, so that its own set-up cannot undo the setting made here.
  void InitParser() override {
    TSQLParser::InitParser();
    SetDollarQuoting(true);
  }
  // As long as "$" may start an identifier, $$a$$ is read as one, as the SQL table below shows.
  // This concerns the first character; "a$b" remains a single identifier.
  bool IsAlpha(char c) const override { return c != '$' && TSQLParser::IsAlpha(c); }
};

// A lexer with multi-character symbols.
const TLexemList& CompareSymbols() {
  static const std::unique_ptr<TLexemList> table = [] {
    auto t = std::make_unique<TLexemList>();
    const std::pair<const char*, int32_t> symbols[] = {{"<", 1}, {"<=", 2}, {"<>", 3}, {">", 4}, {">=", 5}, {"=", 6}};
    for (const auto& [text, code] : symbols) t->Add(text, code);
    t->Sort();
    return t;
  }();
  return *table;
}

class TCompareParser : public TParser {
 public:
  using TParser::TParser;
  void InitParser() override {
    TParser::InitParser();
    SetSymbolTable(&CompareSymbols());
  }
};

// ---- tables -------------------------------------------------------------------

TEST(LexemTables, SizesAndCodes) {
  EXPECT_EQ(SymbolLexems().Count(), 28);
  EXPECT_EQ(KeywordLexems().Count(), 3);
  EXPECT_EQ(SQLSymbolLexems().Count(), 11);
  EXPECT_EQ(SQLKeywordLexems().Count(), 51);
  EXPECT_EQ(SQLClauses().Count(), 7);
  const int32_t clauses[] = {lexWHERE, lexGROUP, lexHAVING, lexUNION, lexINTERSECT, lexMINUS, lexORDER};
  for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(SQLClauses().Get(i), clauses[i]);
  int32_t index;
  ASSERT_TRUE(SQLKeywordLexems().Find("returning", index));
  EXPECT_EQ(SQLKeywordLexems().GetValue(index), lexRETURNING);
  ASSERT_TRUE(SQLKeywordLexems().Find("CONFLICT", index));
  EXPECT_EQ(SQLKeywordLexems().GetValue(index), 161);
  // INTERSECT is in the clause list, but the keyword table does not contain it.
  EXPECT_FALSE(SQLKeywordLexems().Find("INTERSECT", index));
  ASSERT_TRUE(SymbolLexems().Find("`", index));
  EXPECT_EQ(SymbolLexems().GetValue(index), lexBackquote);
  EXPECT_EQ(SQLKeywordLexems().GetMaxLength(), 11);  // TRANSACTION
  EXPECT_EQ(SymbolLexems().GetMaxLength(), 1);
}

// Each key is fed to the lexer in lower case and must come back with its code and in the table's
// upper-case spelling, followed by the end of the text.
TEST(LexemTables, EveryKeywordIsFoundThroughTheLexer) {
  const TLexemList& table = SQLKeywordLexems();
  for (int32_t i = 0; i < table.Count(); ++i) {
    std::string lower = table.GetKey(i);
    // std::tolower needs the value of an unsigned char; a negative char would be undefined
    // behaviour.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    TLexemes l = Lex<TSQLParser>(lower);
    ASSERT_EQ(l.size(), 2u) << lower;
    EXPECT_EQ(l[0].first, table.GetValue(i)) << lower;
    EXPECT_EQ(l[0].second, table.GetKey(i));
  }
}

// The list keeps an index by key length. A length that no key has, 0 included, gives a null
// pointer, and adding a key must refresh both the index and the maximum length.
TEST(TLexemList, LengthIndexFollowsChanges) {
  TLexemList t;
  // Sorting the empty list makes it a sorted one, so the keys added later are put in their place.
  t.Sort();
  t.Add("AB", 1);
  t.Add("C", 2);
  EXPECT_EQ(t.GetMaxLength(), 2);
  ASSERT_NE(t.GetIndexByLength(1), nullptr);
  EXPECT_EQ(t.GetIndexByLength(3), nullptr);
  EXPECT_EQ(t.GetIndexByLength(0), nullptr);
  t.Add("DEFG", 3);  // drops the index; the next lookup sees the new key
  EXPECT_EQ(t.GetMaxLength(), 4);
  ASSERT_NE(t.GetIndexByLength(4), nullptr);
  EXPECT_EQ(t.GetIndexByLength(3), nullptr);
  TLexemList copy;
  copy.Assign(SQLKeywordLexems());
  copy.Sort();
  // Assign copies the entries: the extra key goes into the copy, and the shared table still has
  // 51.
  copy.Add("BETWEEN", 1001);
  EXPECT_EQ(copy.GetMaxLength(), 11);
  EXPECT_EQ(SQLKeywordLexems().Count(), 51);
  EXPECT_THROW(copy.Add("select", 5), Exception);  // sorted: duplicates refused
}

// The keys go in out of order and Sort is never called, yet the lexer has to find them without
// regard to case. The code is the length times ten plus the first letter, so ABC and ABD both give
// 30 + 'A'. "abe" shares two letters with them and stays an identifier.
TEST(TLexemList, UnsortedTableStillFindsItsKeys) {
  TLexemList t;
  for (const char* k : {"ZED", "ABC", "MID", "ABD"}) t.Add(k, static_cast<int32_t>(std::strlen(k)) * 10 + k[0]);
  TParser p("abd zed Abc mid abe");
  p.InitParser();
  // Set after InitParser, so that nothing set up there can replace it.
  p.SetKeywordTable(&t);
  std::string text;
  EXPECT_EQ(p.GetNext(text), 30 + 'A');
  EXPECT_EQ(p.GetNext(text), 30 + 'Z');
  EXPECT_EQ(p.GetNext(text), 30 + 'A');
  EXPECT_EQ(p.GetNext(text), 30 + 'M');
  EXPECT_EQ(p.GetNext(text), lexIdent);
}

// The length index is made at the first lookup after a change. Here eight parsers share a fresh
// table and make that first lookup at about the same time, so building the index has to withstand
// concurrent readers.
TEST(TLexemList, FirstLookupsFromManyThreads) {
  TLexemList t;
  t.Assign(SQLKeywordLexems());
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized. Each thread counts in its own element, so no
  // lock is needed.
  std::vector<int> hits(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&t, &hits, i] {
      TSQLParser p("select from where order");
      p.InitParser();
      p.SetKeywordTable(&t);
      std::string s;
      while (p.GetNext(s) > 0) ++hits[static_cast<size_t>(i)];
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 4);
}

// CompareClauses gives 1, -1 or 0 by position in the clause list, and -2 when one of the two codes
// is not in it. SetClauseList replaces the order: LIMIT is unknown to the default list and ranks
// after ORDER in the new one.
TEST(TClauseList, IndexOfAndCompareClauses) {
  TSQLParser p("");
  p.InitParser();
  EXPECT_EQ(p.CompareClauses(lexORDER, lexWHERE), 1);
  EXPECT_EQ(p.CompareClauses(lexWHERE, lexORDER), -1);
  EXPECT_EQ(p.CompareClauses(lexGROUP, lexGROUP), 0);
  EXPECT_EQ(p.CompareClauses(lexLIMIT, lexORDER), -2);
  EXPECT_EQ(p.CompareClauses(lexORDER, lexFROM), -2);
  EXPECT_TRUE(p.IsClauseLexem(lexINTERSECT));
  EXPECT_FALSE(p.IsClauseLexem(lexFROM));
  EXPECT_TRUE(p.IsSelectModifier(lexDISTINCT));
  EXPECT_TRUE(p.IsSelectModifier(lexALL));
  EXPECT_FALSE(p.IsSelectModifier(lexAS));
  EXPECT_TRUE(p.IsConstWord("NULL"));
  // IsConstWord is case-sensitive, so a caller has to pass the word in upper case.
  EXPECT_FALSE(p.IsConstWord("null"));
  TClauseList mine{lexWHERE, lexORDER};
  mine.Add(lexLIMIT);
  p.SetClauseList(&mine);
  EXPECT_EQ(p.CompareClauses(lexLIMIT, lexORDER), 1);
  EXPECT_EQ(mine.IndexOf(lexGROUP), -1);
  // The list has three entries, so 3 is the first index out of range.
  EXPECT_THROW(mine.Get(3), EListError);
}

// ---- lexeme sequences -----------------------------------------------------------

struct TLexCase {
  const char* Name;
  std::string Text;
  TOptions Options;
  // Written without the final end-of-text lexeme, which RunCases appends.
  TLexemes Expected;
};

// The lexer arrives as a plain function pointer, so callers can pass lambdas as long as they
// capture nothing.
void RunCases(const std::vector<TLexCase>& cases, TLexemes (*lex)(const std::string&, const TOptions&)) {
  for (const TLexCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLexemes got = lex(c.Text, c.Options);
    TLexemes expected = c.Expected;
    expected.emplace_back(lexEndOfText, "");
    // The end-of-text lexeme carries the blanks that were skipped before it, so its text varies
    // from case to case and is cleared. If the sizes differ, the result is left alone and the
    // failure message shows it in full.
    if (got.size() == expected.size() && !got.empty()) got.back().second.clear();  // end text checked elsewhere
    EXPECT_EQ(got, expected);
  }
}

// This builder and the four after it each change a single option from the defaults.
TOptions Blanks() {
  TOptions o;
  o.OmitBlank = false;
  return o;
}
TOptions NoComments() {
  TOptions o;
  o.OmitComment = true;
  return o;
}
TOptions Quoted() {
  TOptions o;
  o.QuotedString = true;
  return o;
}
TOptions Lower() {
  TOptions o;
  o.Uppercase = false;
  return o;
}
TOptions NoKeywords() {
  TOptions o;
  o.OmitKeywords = true;
  return o;
}

// An apostrophe always ends a string, so 'It''s' comes back as two strings that the caller has to
// join. A number takes one point, and only if a digit follows: 1.2.3 gives 1.2, a dot and 3.
// Strings, quoted identifiers and block comments that are not closed run to the end of the text
// without an error. A double-quoted name keeps its quotes and is never looked up as a keyword.
TEST(SQLLexer, Sequences) {
  const std::vector<TLexCase> cases = {
      {"empty", "", {}, {}},
      {"only blanks", " \t\r\n ", {}, {}},
      {"blanks as lexemes", "a  b", Blanks(), {{lexIdent, "a"}, {lexBlank, "  "}, {lexIdent, "b"}}},
      {"keyword upper-cased", "select", {}, {{lexSELECT, "SELECT"}}},
      {"keyword case kept", "select", Lower(), {{lexSELECT, "select"}}},
      {"keywords off", "select", NoKeywords(), {{lexIdent, "select"}}},
      {"identifier keeps its case", "MyTable", {}, {{lexIdent, "MyTable"}}},
      {"identifier with digits, # and $", "a1#b$c #t $x", {}, {{lexIdent, "a1#b$c"}, {lexIdent, "#t"}, {lexIdent, "$x"}}},
      {"SQL symbols", "(),.;:=?@*/",
       {},
       {{lexLeftParen, "("},
        {lexRightParen, ")"},
        {lexComma, ","},
        {lexDot, "."},
        {lexSemicolon, ";"},
        {lexColon, ":"},
        {lexEqual, "="},
        {lexQuestion, "?"},
        {lexAt, "@"},
        {lexAsterisk, "*"},
        {lexSlash, "/"}}},
      {"other symbols are one character each", "<=<>!~|{}",
       {},
       {{lexSymbol, "<"}, {lexEqual, "="}, {lexSymbol, "<"}, {lexSymbol, ">"}, {lexSymbol, "!"},
        {lexSymbol, "~"}, {lexSymbol, "|"}, {lexSymbol, "{"}, {lexSymbol, "}"}}},
      {"parameter marker", "a = :p1", {}, {{lexIdent, "a"}, {lexEqual, "="}, {lexColon, ":"}, {lexIdent, "p1"}}},
      {"string", "'abc'", {}, {{lexString, "abc"}}},
      {"string with quotes", "'abc'", Quoted(), {{lexString, "'abc'"}}},
      {"empty string", "''", {}, {{lexString, ""}}},
      {"doubled apostrophes are two strings", "'It''s'", {}, {{lexString, "It"}, {lexString, "s"}}},
      {"doubled apostrophes with quotes", "'It''s'", Quoted(), {{lexString, "'It'"}, {lexString, "'s'"}}},
      {"double quote opens no string", "\"Name\"", {}, {{lexIdent, "\"Name\""}}},
      {"quoted identifier is no keyword", "\"select\"", {}, {{lexIdent, "\"select\""}}},
      {"quoted identifier with blanks and symbols", "\"a b;--c\"", {}, {{lexIdent, "\"a b;--c\""}}},
      {"line comment", "x -- note", {}, {{lexIdent, "x"}, {lexComment, "-- note"}}},
      {"line comment omitted", "x -- note", NoComments(), {{lexIdent, "x"}}},
      {"line comment ends at the line break", "x --a\r\ny", {}, {{lexIdent, "x"}, {lexComment, "--a"}, {lexIdent, "y"}}},
      {"block comment", "a/* b\n c */d", {}, {{lexIdent, "a"}, {lexComment, "/* b\n c */"}, {lexIdent, "d"}}},
      {"block comments do not nest", "/* a /* b */ c */",
       {},
       {{lexComment, "/* a /* b */"}, {lexIdent, "c"}, {lexAsterisk, "*"}, {lexSlash, "/"}}},
      {"comment then blanks with blanks on", "a /*c*/ b", Blanks(),
       {{lexIdent, "a"}, {lexBlank, " "}, {lexComment, "/*c*/"}, {lexBlank, " "}, {lexIdent, "b"}}},
      {"omitted comment then blanks", "a /*c*/ b", [] { TOptions o = Blanks(); o.OmitComment = true; return o; }(),
       {{lexIdent, "a"}, {lexBlank, " "}, {lexBlank, " "}, {lexIdent, "b"}}},
      {"slash alone", "a / b", {}, {{lexIdent, "a"}, {lexSlash, "/"}, {lexIdent, "b"}}},
      {"single minus", "-1", {}, {{lexSymbol, "-"}, {lexNumber, "1"}}},
      {"decimal number", "3.14", {}, {{lexNumber, "3.14"}}},
      {"number then dot", "3.", {}, {{lexNumber, "3"}, {lexDot, "."}}},
      {"number dot identifier", "3.x", {}, {{lexNumber, "3"}, {lexDot, "."}, {lexIdent, "x"}}},
      {"one separator only", "1.2.3", {}, {{lexNumber, "1.2"}, {lexDot, "."}, {lexNumber, "3"}}},
      {"no exponent", "1e5", {}, {{lexNumber, "1"}, {lexIdent, "e5"}}},
      {"qualified name", "s.t", {}, {{lexIdent, "s"}, {lexDot, "."}, {lexIdent, "t"}}},
      {"unterminated string", "'abc", {}, {{lexString, "abc"}}},
      {"unterminated string with quotes", "x 'ab\ncd", Quoted(), {{lexIdent, "x"}, {lexString, "'ab\ncd"}}},
      {"lone apostrophe", "'", {}, {{lexString, ""}}},
      {"unterminated quoted identifier", "\"ab", {}, {{lexIdent, "\"ab"}}},
      {"lone double quote", "\"", {}, {{lexIdent, "\""}}},
      {"unterminated block comment", "a /* b", {}, {{lexIdent, "a"}, {lexComment, "/* b"}}},
      {"comment opener at the end", "a /*", {}, {{lexIdent, "a"}, {lexComment, "/*"}}},
      {"slash star slash is unterminated", "/*/ x", {}, {{lexComment, "/*/ x"}}},
      {"line comment at the end", "--", {}, {{lexComment, "--"}}},
      {"UTF-8 identifier", "SELECT \xC3\xA9t\xC3\xA9 FROM \xE6\x97\xA5\xE6\x9C\xAC",
       {},
       {{lexSELECT, "SELECT"}, {lexIdent, "\xC3\xA9t\xC3\xA9"}, {lexFROM, "FROM"}, {lexIdent, "\xE6\x97\xA5\xE6\x9C\xAC"}}},
      {"UTF-8 in strings and quoted identifiers", "'\xE2\x82\xAC''' \"\xC3\x84\"",
       {},
       {{lexString, "\xE2\x82\xAC"}, {lexString, ""}, {lexIdent, "\"\xC3\x84\""}}},
      {"UTF-8 after a number is an identifier", "1\xC2\xB5", {}, {{lexNumber, "1"}, {lexIdent, "\xC2\xB5"}}},
      {"UTF-8 keyword look-alike stays an identifier", "S\xC3\x89LECT", {}, {{lexIdent, "S\xC3\x89LECT"}}},
      {"symbols next to strings", "('a')", {}, {{lexLeftParen, "("}, {lexString, "a"}, {lexRightParen, ")"}}},
      {"clause words inside strings and comments", "'where' /* order */ \"group\" -- union",
       {},
       {{lexString, "where"}, {lexComment, "/* order */"}, {lexIdent, "\"group\""}, {lexComment, "-- union"}}},
      {"dollars without dollar quoting", "$1 $$a$$", {},
       {{lexIdent, "$1"}, {lexIdent, "$$a$$"}}},
  };
  RunCases(cases, [](const std::string& t, const TOptions& o) { return Lex<TSQLParser>(t, o); });
}

// The base lexer knows AND, OR and NOT, opens strings with both kinds of quote and starts line
// comments with "//". In the row with every symbol, the codes follow the order of the table. 2 and
// 7 are absent because the quotes open strings, and 27 because the underscore starts an
// identifier.
TEST(GenericLexer, Sequences) {
  const std::vector<TLexCase> cases = {
      {"generic keywords", "a and not b OR c",
       {},
       {{lexIdent, "a"}, {lexAndOp, "AND"}, {lexNotOp, "NOT"}, {lexIdent, "b"}, {lexOrOp, "OR"}, {lexIdent, "c"}}},
      {"SQL words are identifiers here", "select", {}, {{lexIdent, "select"}}},
      {"every symbol", "!#$%&()*+,-./:;<=>?@[\\]^_`",
       {},
       {{1, "!"},  {3, "#"},  {4, "$"},  {5, "%"},  {6, "&"},  {8, "("},  {9, ")"},
        {10, "*"}, {11, "+"}, {12, ","}, {13, "-"}, {14, "."}, {15, "/"}, {16, ":"},
        {17, ";"}, {18, "<"}, {19, "="}, {20, ">"}, {21, "?"}, {22, "@"}, {23, "["},
        {24, "\\"}, {25, "]"}, {26, "^"}, {lexIdent, "_"}, {28, "`"}}},  // "_" is a letter
      {"underscore starts identifiers", "_a", {}, {{lexIdent, "_a"}}},
      {"both quotes open strings", "\"a'b\" 'c\"d'", {}, {{lexString, "a'b"}, {lexString, "c\"d"}}},
      {"slash-slash comment", "a // b\nc", {}, {{lexIdent, "a"}, {lexComment, "// b"}, {lexIdent, "c"}}},
      {"double minus is two symbols", "--", {}, {{lexMinus, "-"}, {lexMinus, "-"}}},
      {"braces are unlisted symbols", "{|}~\x7F", {},
       {{lexSymbol, "{"}, {lexSymbol, "|"}, {lexSymbol, "}"}, {lexSymbol, "~"}, {lexSymbol, "\x7F"}}},
  };
  RunCases(cases, [](const std::string& t, const TOptions& o) { return Lex<TParser>(t, o); });
}

// A body ends only at the exact tag that opened it, so $b$ inside $a$ is text, and so is $a$
// inside $ab$. A tag needs its second dollar and cannot begin with a digit; otherwise the dollar
// is an ordinary symbol and reading goes on right behind it. An unclosed body runs to the end of
// the text.
TEST(DollarQuotes, Sequences) {
  const std::vector<TLexCase> cases = {
      {"tagged", "$a$x$b$y$a$", {}, {{lexString, "x$b$y"}}},
      {"tagged with quotes", "$a$x$b$y$a$", Quoted(), {{lexString, "$a$x$b$y$a$"}}},
      {"empty tag", "$$it's$$", {}, {{lexString, "it's"}}},
      {"empty body", "$$$$ x", {}, {{lexString, ""}, {lexIdent, "x"}}},
      {"positional parameter", "$1", {}, {{lexSymbol, "$"}, {lexNumber, "1"}}},
      {"dollar inside an identifier", "a$b", {}, {{lexIdent, "a$b"}}},
      {"clause words inside", "SELECT $f$ where 'x' -- $f$ FROM t",
       {},
       {{lexSELECT, "SELECT"}, {lexString, " where 'x' -- "}, {lexFROM, "FROM"}, {lexIdent, "t"}}},
      {"unterminated body", "$q$abc $q", {}, {{lexString, "abc $q"}}},
      {"unterminated body with quotes", "$q$abc", Quoted(), {{lexString, "$q$abc"}}},
      {"a tag that is never closed is a plain dollar", "$abc", {}, {{lexSymbol, "$"}, {lexIdent, "abc"}}},
      {"dollar at the end", "x $", {}, {{lexIdent, "x"}, {lexSymbol, "$"}}},
      {"near miss of the closing tag", "$ab$x$a$$ab$", {}, {{lexString, "x$a$"}}},
      {"UTF-8 tag and body", "$\xC3\xA9$\xE2\x82\xAC$\xC3\xA9$", {}, {{lexString, "\xE2\x82\xAC"}}},
  };
  RunCases(cases, [](const std::string& t, const TOptions& o) { return Lex<TDollarParser>(t, o); });
}

// The longest symbol in the table wins: "<=>" is not listed, so "<=" is taken and ">" is left for
// the next read. A listed symbol returns its own code, any other lexSymbol for a single character.
TEST(Symbols, LongestMatchInTheTable) {
  const std::vector<TLexCase> cases = {
      {"two-character symbols", "a<=b<>c>=d", {},
       {{lexIdent, "a"}, {2, "<="}, {lexIdent, "b"}, {3, "<>"}, {lexIdent, "c"}, {5, ">="}, {lexIdent, "d"}}},
      {"falls back to the last match", "<=>", {}, {{2, "<="}, {4, ">"}}},
      {"unlisted symbol", "<!", {}, {{1, "<"}, {lexSymbol, "!"}}},
      {"at the end of the text", "<", {}, {{1, "<"}}},
  };
  RunCases(cases, [](const std::string& t, const TOptions& o) { return Lex<TCompareParser>(t, o); });
}

// ---- end of text, positions, lines ------------------------------------------------

TEST(EndOfText, TextOfTheEndAndRepeatedReads) {
  TSQLParser p("a   ");
  p.InitParser();
  std::string s;
  EXPECT_EQ(p.GetNext(s), lexIdent);
  EXPECT_EQ(p.GetNext(s), lexEndOfText);
  EXPECT_EQ(s, "   ");  // the blanks the end passed over
  EXPECT_EQ(p.GetNext(s), lexEndOfText);
  EXPECT_EQ(s, "");
  EXPECT_EQ(p.CurrPos(), 4);

  TSQLParser e("");
  e.InitParser();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e.GetNext(s), lexEndOfText);
    EXPECT_EQ(s, "");
  }
}

// CurrPos is the last character consumed, and PrevPos is where it stood before the latest read.
// For "b" the scan started behind "a" at 1, skipped the blanks at 2 to 4 and ended at 5, so
// GetLexemStart is 5 while PrevPos is 1.
TEST(Positions, CurrPosPrevPosAndBack) {
  TSQLParser p("a   b, c");
  p.InitParser();
  std::string s;
  p.GetNext(s);
  EXPECT_EQ(p.CurrPos(), 1);
  EXPECT_EQ(p.GetNext(s), lexIdent);
  EXPECT_EQ(s, "b");
  EXPECT_EQ(p.PrevPos(), 1);  // scan began just after "a"
  EXPECT_EQ(p.PrevPrevPos(), 0);
  EXPECT_EQ(p.GetLexemStart(), 5);
  EXPECT_EQ(p.GetLexemLength(), 1);
  EXPECT_EQ(p.CurrPos(), 5);
  // Returns to PrevPos, in front of the blanks, so the next read delivers "b" again.
  p.Back();
  EXPECT_EQ(p.CurrPos(), 1);
  EXPECT_EQ(p.GetNext(s), lexIdent);
  EXPECT_EQ(s, "b");
  EXPECT_EQ(p.GetNext(s), lexComma);
  EXPECT_EQ(p.GetLastCode(), lexComma);
  EXPECT_EQ(p.GetNext(s), lexIdent);
  EXPECT_EQ(p.GetNext(s), lexEndOfText);
  p.ToBegin();
  EXPECT_EQ(p.GetNext(s), lexIdent);
  EXPECT_EQ(s, "a");
}

// GetNextCode returns the code alone, and GetLexem supplies the text when asked. Every other
// lexeme is asked for twice, because the second answer must equal the first. Keywords are
// upper-cased and strings stripped on this path too.
TEST(Positions, LexemTextThroughGetNextCode) {
  TSQLParser p("where ( x 'lit' \"Q\"");
  p.InitParser();
  const char* texts[] = {"WHERE", "(", "x", "lit", "\"Q\"", ""};
  const int32_t codes[] = {lexWHERE, lexLeftParen, lexIdent, lexString, lexIdent, lexEndOfText};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p.GetNextCode(), codes[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(p.GetLexem(), texts[i]);  // asked for at once or later
    }
    EXPECT_EQ(p.GetLexem(), texts[i]);
  }
  // Going back to the start also forgets the current lexeme.
  p.ToBegin();
  EXPECT_EQ(p.GetLexem(), "");
}

// Positions outside the text give a zero character. GetTextRange takes a start and a count and
// clips the range to the text: start 0 with count 2 covers positions 0 and 1, of which only the
// "a" at 1 exists.
TEST(Positions, CharsAndRanges) {
  TParser p("abc");
  p.InitParser();
  EXPECT_EQ(p.GetChar(1), 'a');
  EXPECT_EQ(p.GetChar(3), 'c');
  EXPECT_EQ(p.GetChar(4), '\0');
  EXPECT_EQ(p.GetChar(0), '\0');
  EXPECT_EQ(p.GetChar(-5), '\0');
  EXPECT_EQ(p.GetTextRange(2, 5), "bc");
  EXPECT_EQ(p.GetTextRange(0, 2), "a");
  EXPECT_EQ(p.GetTextRange(9, 1), "");
  EXPECT_EQ(p.FindLexem(3, 5, &SymbolLexems()), -1);  // beyond the text
}

// BegLine is the position, counted from 1, of the first character of the current line.
struct TLineCase {
  const char* Name;
  std::string Text;
  bool TrackLines;
  int64_t Line;     // CurrLine after the last lexeme before the end
  int64_t BegLine;  // CurrBegLine then
};

TEST(Lines, CountedInBlanksCommentsAndTrackedStrings) {
  const TLineCase cases[] = {
      {"LF", "a\nb", false, 1, 3},
      {"CR LF once", "a\r\nb", false, 1, 4},
      {"lone CR", "a\rb", false, 1, 3},
      {"LF CR is two", "a\n\rb", false, 2, 4},
      {"in a block comment", "/*\n\r\n*/b", false, 2, 6},
      {"after a line comment", "--x\nb", false, 1, 5},
      {"not in strings unless tracked", "'\n\n'b", false, 0, 1},
      {"in strings when tracked", "'\n\r\n'b", true, 2, 5},
      {"in quoted identifiers when tracked", "\"\n\"b", true, 1, 3},
  };
  for (const TLineCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSQLParser p(c.Text);
    p.InitParser();
    p.SetTrackLines(c.TrackLines);
    std::string s;
    int32_t code;
    // Stops at "b", because reading on would take in the rest of the text, or at the end if "b"
    // never comes, which the check below then reports.
    do {
      code = p.GetNext(s);
    } while (code != lexEndOfText && s != "b");
    EXPECT_EQ(s, "b");
    EXPECT_EQ(p.GetCurrLine(), c.Line);
    EXPECT_EQ(p.GetCurrBegLine(), c.BegLine);
  }
}

TEST(Lines, BackRestoresTheLine) {
  TSQLParser p("a\n\nb");
  p.InitParser();
  std::string s;
  p.GetNext(s);
  p.GetNext(s);
  EXPECT_EQ(p.GetCurrLine(), 2);
  EXPECT_EQ(p.GetPrevLine(), 0);
  p.Back();
  EXPECT_EQ(p.GetCurrLine(), 0);
  EXPECT_EQ(p.GetCurrBegLine(), 1);
  p.GetNext(s);
  EXPECT_EQ(p.GetCurrLine(), 2);
  EXPECT_EQ(p.GetCurrBegLine(), 4);
}

// With tracking on, the two breaks in the dollar-quoted body count just as those in an ordinary
// string do.
TEST(Lines, DollarBodiesWhenTracked) {
  auto p = NewParser<TDollarParser>("$$\n\n$$ x");
  p->SetTrackLines(true);
  std::string s;
  EXPECT_EQ(p->GetNext(s), lexString);
  EXPECT_EQ(p->GetCurrLine(), 2);
  EXPECT_EQ(p->GetNext(s), lexIdent);
}

// ---- unknown characters -------------------------------------------------------------

TEST(UnknownSymbol, ControlCharactersRaise) {
  for (char c : {'\x01', '\x00', '\x08', '\x0B', '\x0C', '\x1F'}) {
    std::string text = "a ";
    text += c;
    TSQLParser p(text);
    p.InitParser();
    std::string s;
    EXPECT_EQ(p.GetNext(s), lexIdent);
    try {
      p.GetNext(s);
      ADD_FAILURE() << "no exception for " << int(c);
    } catch (const Exception& e) {
      static const char hex[] = "0123456789ABCDEF";
      std::string expected = std::string("Parser: The unknown symbol $") + hex[(c >> 4) & 15] + hex[c & 15] + "  '" + c + "'";
      EXPECT_EQ(e.GetMessage(), expected);
    }
    // The blank at 2 has been consumed and the offending character at 3 has not.
    EXPECT_EQ(p.CurrPos(), 2);  // left at the character
  }
}

// The failed read must not replace the code and text of the lexeme before it.
TEST(UnknownSymbol, TheLastLexemeStaysReadable) {
  TSQLParser p("select \x01");
  p.InitParser();
  EXPECT_EQ(p.GetNextCode(), lexSELECT);
  EXPECT_THROW(p.GetNextCode(), Exception);
  EXPECT_EQ(p.GetLexem(), "SELECT");
  EXPECT_EQ(p.GetLastCode(), lexSELECT);
}

TEST(UnknownSymbol, ControlCharactersInsideStringsAndCommentsAreText) {
  // The length 9 is given because the text contains a zero byte, at which a plain literal would
  // end.
  TLexemes l = Lex<TSQLParser>(std::string("'\x01\x00' -- \x02", 9));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], (std::pair<int32_t, std::string>(lexString, std::string("\x01\x00", 2))));
  EXPECT_EQ(l[1].first, lexComment);
}

// ---- reading to a lexeme ------------------------------------------------------------

TEST(ToLexem, SkipsParenthesisedParts) {
  TSQLParser p("a (select x) b select c");
  p.InitParser();
  EXPECT_EQ(p.ToLexem(lexSELECT, true), lexSELECT);
  std::string s;
  p.GetNext(s);
  EXPECT_EQ(s, "c");
  p.ToBegin();
  EXPECT_EQ(p.ToLexem(lexSELECT, false), lexSELECT);
  p.GetNext(s);
  EXPECT_EQ(s, "x");
  p.ToBegin();
  EXPECT_EQ(p.ToLexem(lexWHERE, false), lexEndOfText);
}

// Lexemes in parentheses never match here, so the where at the beginning is not found. The second
// argument decides what a closing parenthesis without an opening one does: by default the search
// goes on past it, with true it stops there and returns lexRightParen.
TEST(ToLexemOf, DepthAndUnbalancedParenthesis) {
  TSQLParser p("(where) x order ) y");
  p.InitParser();
  EXPECT_EQ(p.ToLexemOf({lexWHERE, lexORDER}), lexORDER);
  p.ToBegin();
  EXPECT_EQ(p.ToLexemOf({lexRightParen}), lexEndOfText);  // parentheses never match
  p.ToBegin();
  EXPECT_EQ(p.ToLexemOf({lexWHERE}, true), lexRightParen);
  std::string s;
  p.GetNext(s);
  EXPECT_EQ(s, "y");
}

// ---- robustness ---------------------------------------------------------------------

// With blanks and comments returned and strings quoted, the lexeme ranges tile
// the text exactly, whatever the text.
TEST(Robustness, RangesTileAnyText) {
  // The bytes of the two non-ASCII characters are picked one by one, so broken UTF-8 sequences
  // occur too. CR and LF are the only control characters, since others could raise.
  const char alphabet[] = "ab1._$#'\"-/*\r\n ;:(),=<>\\\xC3\xA9\xE2\x82\xAC{}";
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The upper bound is inclusive and the array ends with a zero byte, so the last usable index is
  // its size minus 2.
  std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
  std::uniform_int_distribution<int> len(0, 40);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int i = len(rng); i > 0; --i) text += alphabet[pick(rng)];
    for (int kind = 0; kind < 3; ++kind) {
      std::unique_ptr<TParser> p;
      if (kind == 0) p = NewParser<TParser>(text);
      if (kind == 1) p = NewParser<TSQLParser>(text);
      if (kind == 2) p = NewParser<TDollarParser>(text);
      // Blanks must come back as lexemes and strings must keep their quotes, or some characters
      // would belong to no lexeme and leave gaps.
      p->SetOmitBlank(false);
      p->SetQuotedString(true);
      p->SetTrackLines(round % 2 == 0);
      // The position where the next lexeme has to begin. It moves on by each length, so a gap or
      // an overlap shows at once.
      int64_t next = 1;
      for (int guard = 0;; ++guard) {
        // A text has at most 40 characters and a lexeme at least one, so 200 reads can only mean
        // that the lexer is stuck.
        ASSERT_LT(guard, 200) << text;
        int32_t code = p->GetNextCode();
        if (code == lexEndOfText) break;
        ASSERT_EQ(p->GetLexemStart(), next) << text << " kind " << kind;
        ASSERT_GT(p->GetLexemLength(), 0) << text;
        next += p->GetLexemLength();
        ASSERT_EQ(p->CurrPos() + 1, next) << text;
      }
      EXPECT_EQ(next, static_cast<int64_t>(text.size()) + 1) << text << " kind " << kind;
      // One past the text is allowed, because a text may end with a line break.
      EXPECT_LE(p->GetCurrBegLine(), static_cast<int64_t>(text.size()) + 1);
    }
  }
}

// A derived scanner that misbehaves cannot move the lexer backwards or past
// the text.
class TWildScanner : public TSQLParser {
 public:
  using TSQLParser::TSQLParser;
  int Mode = 0;
  // Mode 0 throws the position far before the text, any other value far beyond it. The lexer has
  // to bring it back into range after the call.
  void ScanToQuoteEnd(char) override { FPos = Mode == 0 ? -100 : FTextLength + 100; }
};

// After either jump the parser must still reach the end within a few reads and stop at 7, the
// length of the text. The guard catches a jump back that would read the string over and over.
TEST(Robustness, DerivedScannerKeptInBounds) {
  for (int mode = 0; mode < 2; ++mode) {
    auto p = NewParser<TWildScanner>("'abc' x");
    p->Mode = mode;
    std::string s;
    int guard = 0;
    while (p->GetNext(s) != lexEndOfText) ASSERT_LT(++guard, 20);
    EXPECT_EQ(p->CurrPos(), 7);
  }
}

// An empty opener must count as no opener, although an empty string matches at any position.
// Comments are omitted here, so a recognised one would leave just "a" and the end; instead there
// are seven lexemes, with the slashes at indexes 1 and 5.
TEST(Robustness, EmptyCommentBeginSwitchesBlockCommentsOff) {
  auto p = NewParser<TParser>("a /* b */");
  p->SetCommentBegin("");
  p->SetOmitComment(true);
  TLexemes l = LexAll(*p);
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[1].first, lexSlash);
  EXPECT_EQ(l[5].first, lexSlash);
}

}  // namespace
