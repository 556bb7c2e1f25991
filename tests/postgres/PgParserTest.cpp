// The PostgreSQL lexer: lexeme tables for strings, escape strings, dollar
// quotes, quoted identifiers, nested comments, casts and numbers; keyword and
// clause tables; parameter markers found by the command's scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "postgres/PgClasses.h"
#include "postgres/PgParser.h"

namespace {

// Drives the PostgreSQL lexer over short texts and compares what comes out with tables of expected
// lexemes. Lex builds a fresh parser per text, pulls lexemes until lexEndOfText and returns them
// as code and text pairs, which the table test compares as whole vectors. Single tests cover what
// such pairs cannot show: line counting, escape string detection by position, the keyword and
// clause tables, and the clause editing functions. The second half gives SQL to a command that
// uses the same lexer and compares the rewritten text and the parameter names. No case shares a
// parser or a command with another.
struct Lexeme {
  int32_t Code;
  std::string Text;
  bool operator==(const Lexeme&) const = default;
};

// GoogleTest finds this through the namespace of Lexeme and prints readable pairs when vectors
// differ; without it a failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Lexeme& l) { return os << "{" << l.Code << ", \"" << l.Text << "\"}"; }

// The defaults drop comments and strip the delimiters of strings, and the big table is written for
// those settings. Both flags have to be set before the first GetNext.
std::vector<Lexeme> Lex(const std::string& text, bool omitComment = true, bool quotedString = false) {
  std::unique_ptr<TPgParser> parser = NewParser<TPgParser>(text);
  parser->SetOmitComment(omitComment);
  parser->SetQuotedString(quotedString);
  std::vector<Lexeme> out;
  // The cap turns a lexer that stops advancing into a reported failure instead of an endless loop.
  // A text with 1000 or more lexemes would fail here too.
  for (int guard = 0; guard < 1000; ++guard) {
    std::string lexem;
    int32_t code = parser->GetNext(lexem);
    if (code == lexEndOfText) {
      // Positions count from 1, so the end of the text is length + 1. A larger value means the
      // lexer ran past the text, for example on a backslash that is the last character of an open
      // escape string.
      EXPECT_LE(parser->GetPos(), parser->GetTextLength() + 1);
      return out;
    }
    out.push_back({code, lexem});
  }
  ADD_FAILURE() << "lexer does not reach the end of: " << text;
  return out;
}

struct LexCase {
  const char* Text;
  std::vector<Lexeme> Expected;
};

class PgLexemes : public ::testing::TestWithParam<LexCase> {};

TEST_P(PgLexemes, Table) {
  const LexCase& c = GetParam();
  EXPECT_EQ(Lex(c.Text), c.Expected) << c.Text;
}

// Texts are returned undecoded. In 'a\' b' the backslash escapes nothing, so the string ends at
// the second quote as a\, then comes the word b, and the last quote opens a string that ends at
// once, empty. With the E prefix the backslash does escape, so E'it\'s' is one string, and the
// prefix is a lexIdent of its own. A doubled quote splits a standard string into two lexString
// entries but stays inside an escape string.
const LexCase kLexCases[] = {
    // Standard strings: a backslash is an ordinary character; '' doubles.
    {R"('a\' b')", {{lexString, R"(a\)"}, {lexIdent, "b"}, {lexString, ""}}},
    {"'it''s'", {{lexString, "it"}, {lexString, "s"}}},
    // Escape strings.
    {R"(E'it\'s')", {{lexIdent, "E"}, {lexString, R"(it\'s)"}}},
    {R"(E'a\\' x)", {{lexIdent, "E"}, {lexString, R"(a\\)"}, {lexIdent, "x"}}},
    {R"(E'a\\\'b' x)", {{lexIdent, "E"}, {lexString, R"(a\\\'b)"}, {lexIdent, "x"}}},
    {R"(e'a\'b' x)", {{lexIdent, "e"}, {lexString, R"(a\'b)"}, {lexIdent, "x"}}},
    {R"(E'it''s \' ok' x)", {{lexIdent, "E"}, {lexString, R"(it''s \' ok)"}, {lexIdent, "x"}}},
    {R"(1+E'\\')", {{lexNumber, "1"}, {lexSymbol, "+"}, {lexIdent, "E"}, {lexString, R"(\\)"}}},
    // xe'..' is the word xe and a standard string.
    {R"(xe'a\' b')", {{lexIdent, "xe"}, {lexString, R"(a\)"}, {lexIdent, "b"}, {lexString, ""}}},
    // Unterminated escape strings stop at the end of the text.
    {R"(E'abc\)", {{lexIdent, "E"}, {lexString, R"(abc\)"}}},
    {R"(E'abc\')", {{lexIdent, "E"}, {lexString, R"(abc\')"}}},
    {"E'", {{lexIdent, "E"}, {lexString, ""}}},
    // Unicode strings and identifiers follow the standard rules.
    {R"(U&'d\0061t\+000061')", {{lexIdent, "U"}, {lexSymbol, "&"}, {lexString, R"(d\0061t\+000061)"}}},
    {R"(U&"d\0061t")", {{lexIdent, "U"}, {lexSymbol, "&"}, {lexIdent, R"("d\0061t")"}}},
    // Dollar quotes.
    {"$$a 'b' :c$$", {{lexString, "a 'b' :c"}}},
    {"$fn$ x $$ y $f$ $fn$ z", {{lexString, " x $$ y $f$ "}, {lexIdent, "z"}}},
    {"$a$ open", {{lexString, " open"}}},
    {"$1 + $23", {{lexSymbol, "$"}, {lexNumber, "1"}, {lexSymbol, "+"}, {lexSymbol, "$"}, {lexNumber, "23"}}},
    {"a$b $c", {{lexIdent, "a$b"}, {lexSymbol, "$"}, {lexIdent, "c"}}},
    // Quoted identifiers keep their quotes; "" is one quote of the name.
    {R"("My ""x"" col" y)", {{lexIdent, R"("My ""x"" col")"}, {lexIdent, "y"}}},
    {R"("a"."b")", {{lexIdent, R"("a")"}, {lexDot, "."}, {lexIdent, R"("b")"}}},
    {R"("open)", {{lexIdent, R"("open)"}}},
    {R"("select")", {{lexIdent, R"("select")"}}},
    // Block comments nest; line comments run to the line end.
    {"a /* x /* y */ :p */ b", {{lexIdent, "a"}, {lexIdent, "b"}}},
    {"a /*/ x */ b", {{lexIdent, "a"}, {lexIdent, "b"}}},
    {"a /* /* */ b", {{lexIdent, "a"}}},
    {"a -- :x /*\nb", {{lexIdent, "a"}, {lexIdent, "b"}}},
    // Casts are two colons.
    {"x::int4", {{lexIdent, "x"}, {lexColon, ":"}, {lexColon, ":"}, {lexIdent, "int4"}}},
    // Numbers.
    {"1.5 10 .5", {{lexNumber, "1.5"}, {lexNumber, "10"}, {lexDot, "."}, {lexNumber, "5"}}},
    // Keywords are upper-cased; PostgreSQL's own words have their codes.
    {"select Only alter between create except ilike like show minus",
     {{lexSELECT, "SELECT"},
      {lexONLY, "ONLY"},
      {lexALTER, "ALTER"},
      {lexBETWEEN, "BETWEEN"},
      {lexCREATE, "CREATE"},
      {lexEXCEPT, "EXCEPT"},
      {lexILIKE, "ILIKE"},
      {lexLIKE, "LIKE"},
      {lexSHOW, "SHOW"},
      {lexMINUS, "MINUS"}}},
    {"#tmp _x é", {{lexIdent, "#tmp"}, {lexIdent, "_x"}, {lexIdent, "é"}}},
};

// Each table entry runs as its own test, numbered from 0 by its place, so an entry put in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Forms, PgLexemes, ::testing::ValuesIn(kLexCases));

// With quoted strings on, the delimiters stay in the text, including the tags of a dollar quote.
// The E prefix is still a separate identifier and not part of the string.
TEST(PgParser, QuotedStringsKeepTheirQuotes) {
  EXPECT_EQ(Lex(R"(E'a\'b' $t$x$t$ 'c')", true, true),
            (std::vector<Lexeme>{{lexIdent, "E"}, {lexString, R"('a\'b')"}, {lexString, "$t$x$t$"}, {lexString, "'c'"}}));
}

TEST(PgParser, CommentsAsLexemes) {
  EXPECT_EQ(Lex("a /* 1 /* 2 */ 3 */ b -- c", false),
            (std::vector<Lexeme>{{lexIdent, "a"}, {lexComment, "/* 1 /* 2 */ 3 */"}, {lexIdent, "b"}, {lexComment, "-- c"}}));
}

TEST(PgParser, LinesCountedThroughEscapeStrings) {
  std::unique_ptr<TPgParser> parser = NewParser<TPgParser>("E'a\\'\nb\n'\nx");
  parser->SetTrackLines(true);
  std::string lexem;
  EXPECT_EQ(parser->GetNext(lexem), lexIdent);
  EXPECT_EQ(parser->GetNext(lexem), lexString);
  EXPECT_EQ(lexem, "a\\'\nb\n");
  EXPECT_EQ(parser->GetNext(lexem), lexIdent);
  EXPECT_EQ(lexem, "x");
  EXPECT_EQ(parser->GetCurrLine(), 3);
}

// The argument is the 1-based position of the opening quote. Positions 2 and 7 follow a lone E or
// e; 13 follows the word xe and 17 a space. Position 1 is the letter itself, and 0 and 1000 lie
// outside the text, which has to give false.
TEST(PgParser, EscapeStringDetection) {
  std::unique_ptr<TPgParser> parser = NewParser<TPgParser>("E'x' e'y' xe'z' 'w' 1E'v'");
  EXPECT_TRUE(parser->IsEscapeStringAt(2));
  EXPECT_TRUE(parser->IsEscapeStringAt(7));
  EXPECT_FALSE(parser->IsEscapeStringAt(13));
  EXPECT_FALSE(parser->IsEscapeStringAt(17));
  EXPECT_FALSE(parser->IsEscapeStringAt(24));
  EXPECT_FALSE(parser->IsEscapeStringAt(1));
  EXPECT_FALSE(parser->IsEscapeStringAt(0));
  EXPECT_FALSE(parser->IsEscapeStringAt(1000));
}

TEST(PgParser, KeywordTableIsTheSQLTablePlusEight) {
  const TLexemList& pg = PgKeywordLexems();
  const TLexemList& sql = SQLKeywordLexems();
  EXPECT_EQ(pg.Count(), sql.Count() + 8);
  for (int32_t i = 0; i < sql.Count(); ++i) {
    const int32_t item = pg.FindLexem(sql.GetKey(i).data(), static_cast<int64_t>(sql.GetKey(i).size()));
    // A missing word gives a negative index; the assertion stops the test before that index
    // reaches GetValue.
    ASSERT_GE(item, 0) << sql.GetKey(i);
    EXPECT_EQ(pg.GetValue(item), sql.GetValue(i));
  }
  // Strictly ascending keys rule out duplicates as well as disorder.
  for (int32_t i = 1; i < pg.Count(); ++i) EXPECT_LT(pg.GetKey(i - 1), pg.GetKey(i));
}

// An empty text is enough, since these calls depend on the codes alone. CompareClauses gives 1
// when the first clause comes later, -1 when it comes earlier, and -2 for MINUS, which is a
// keyword here but not a clause.
TEST(PgParser, ClauseOrder) {
  std::unique_ptr<TPgParser> parser = NewParser<TPgParser>("");
  const int32_t order[] = {lexWHERE,     lexGROUP,  lexHAVING, lexUNION,  lexINTERSECT,
                           lexEXCEPT,    lexORDER,  lexLIMIT,  lexOFFSET, lexFOR};
  ASSERT_EQ(PgClauses().Count(), 10);
  for (int32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(PgClauses().Get(i), order[i]);
    EXPECT_TRUE(parser->IsClauseLexem(order[i]));
  }
  EXPECT_FALSE(parser->IsClauseLexem(lexMINUS));
  EXPECT_EQ(parser->CompareClauses(lexLIMIT, lexORDER), 1);
  EXPECT_EQ(parser->CompareClauses(lexOFFSET, lexLIMIT), 1);
  EXPECT_EQ(parser->CompareClauses(lexFOR, lexOFFSET), 1);
  EXPECT_EQ(parser->CompareClauses(lexEXCEPT, lexORDER), -1);
  EXPECT_EQ(parser->CompareClauses(lexMINUS, lexORDER), -2);
}

// New clauses must land before LIMIT, OFFSET or FOR, and an empty order list removes ORDER BY. The
// last two texts hide a LIMIT in an escape string and a WHERE in a nested comment; a scan that
// ended either too early would cut the clause there.
TEST(PgParser, ClauseHelpersRespectLimitOffsetFor) {
  std::string result;
  AddWhereCondition("SELECT * FROM t LIMIT 5 OFFSET 2", "a = 1", PgParserClass, result, "&", true);
  EXPECT_EQ(result, "SELECT * FROM t\r\nWHERE a = 1  LIMIT 5 OFFSET 2");
  SetOrderByClause("SELECT * FROM t WHERE a > 0 LIMIT 5 FOR UPDATE", "b", PgParserClass, result);
  EXPECT_EQ(result, "SELECT * FROM t WHERE a > 0 ORDER BY b LIMIT 5 FOR UPDATE");
  SetOrderByClause("SELECT * FROM t ORDER BY a LIMIT 5", "", PgParserClass, result);
  EXPECT_EQ(result, "SELECT * FROM t LIMIT 5");
  GetWhereClauseText("SELECT * FROM t WHERE s = E'\\' LIMIT 1' LIMIT 3", PgParserClass, true, result, "&");
  EXPECT_EQ(result, "s = E'\\' LIMIT 1'");
  GetFromClauseText("SELECT * FROM t /* /* */ WHERE x */ , u EXCEPT SELECT * FROM v", PgParserClass, true, result,
                    "&");
  EXPECT_EQ(result, "t /* /* */ WHERE x */ , u");
}

// ---- Parameter markers ------------------------------------------------------

// The access layer's command with the PostgreSQL lexer and dialect.
class TMarkerCommand : public TLxCommand {
 public:
  std::unique_ptr<TSQLInfo> CreateSQLInfo() override { return std::make_unique<TPgSQLInfo>(); }
  TSQLParserClass GetParserClass() const override { return PgParserClass; }
  bool GetPrepared() override { return false; }
  // Does nothing, so the marker tests need no connection: they read only the rewritten SQL and the
  // parameter list.
  void Execute() override {}
  uint8_t GetCursorState() override { return FState; }
  void SetCursorState(uint8_t value) override { FState = value; }
  void CreateProcCall(const std::string&, bool, std::string&) override {}

 private:
  uint8_t FState = 0;
};

// Params lists the names in the order their markers stand in SQL.
struct MarkerCase {
  const char* SQL;
  const char* FinalSQL;
  std::vector<std::string> Params;
};

class PgMarkers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(PgMarkers, Scan) {
  const MarkerCase& c = GetParam();
  TMarkerCommand command;
  command.SetSQL(c.SQL);
  EXPECT_EQ(command.GetFinalSQL(), c.FinalSQL) << c.SQL;
  std::vector<std::string> names;
  for (int32_t i = 0; i < command.GetParams().Count(); ++i) names.push_back(command.GetParams().GetItem(i)->GetName());
  EXPECT_EQ(names, c.Params) << c.SQL;
}

// A named marker becomes ?, while a plain ? stays and is named by position: p0, p1. In :a::text
// only the first colon starts a marker, which leaves ?::text. $1 is neither rewritten nor listed.
// In E'\':a' the escaped quote keeps the string open, so :a is text; in E'\\' the backslashes pair
// up, the string closes, and the :b after it counts.
const MarkerCase kMarkerCases[] = {
    {"SELECT :a, :b", "SELECT ?, ?", {"a", "b"}},
    {"SELECT ':a', \":b\", :c", "SELECT ':a', \":b\", ?", {"c"}},
    {"SELECT E'\\':a', :b", "SELECT E'\\':a', ?", {"b"}},
    {"SELECT E'\\\\', :b", "SELECT E'\\\\', ?", {"b"}},
    {"SELECT e'\\' :a', :b", "SELECT e'\\' :a', ?", {"b"}},
    {"SELECT 'x''' || :b", "SELECT 'x''' || ?", {"b"}},
    {"SELECT $$ :a ? $$, $f$ :b $$ :c $f$, :d", "SELECT $$ :a ? $$, $f$ :b $$ :c $f$, ?", {"d"}},
    {"SELECT /* :a /* :b */ :c */ :d -- :e\n, :f", "SELECT /* :a /* :b */ :c */ ? -- :e\n, ?", {"d", "f"}},
    {"SELECT x::int4, :a::text, ('1'::int)", "SELECT x::int4, ?::text, ('1'::int)", {"a"}},
    {"SELECT $1, $2 WHERE a = :x", "SELECT $1, $2 WHERE a = ?", {"x"}},
    {"SELECT ?, ? FROM t", "SELECT ?, ? FROM t", {"p0", "p1"}},
    {"SELECT '?', \"?\", $$?$$, E'\\'?', ? -- ?", "SELECT '?', \"?\", $$?$$, E'\\'?', ? -- ?", {"p0"}},
    {"SELECT \"a\"\":x\" FROM t WHERE b = :y", "SELECT \"a\"\":x\" FROM t WHERE b = ?", {"y"}},
};

INSTANTIATE_TEST_SUITE_P(Texts, PgMarkers, ::testing::ValuesIn(kMarkerCases));

}  // namespace
