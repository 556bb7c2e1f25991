/*
 * Adapts the shared SQL lexer to PostgreSQL. The keyword and clause tables are built once and
 * every parser only points at them. When the lexer scans a string, the two quote overrides look
 * back from the opening quote: an escape string goes to ScanEscapeString, any other to the base
 * class.
 */
#include "postgres/PgParser.h"

#include <memory>

namespace {

std::unique_ptr<TLexemList> BuildPgKeywords() {
  auto table = std::make_unique<TLexemList>();
  table->Sort();
  const TLexemList& sql = SQLKeywordLexems();
  for (int32_t i = 0; i < sql.Count(); ++i) table->Add(sql.GetKey(i), sql.GetValue(i));
  static const struct {
    const char* Text;
    int32_t Code;
  } kAdded[] = {
      {"ALTER", lexALTER}, {"BETWEEN", lexBETWEEN}, {"CREATE", lexCREATE}, {"EXCEPT", lexEXCEPT},
      {"ONLY", lexONLY},   {"ILIKE", lexILIKE},     {"LIKE", lexLIKE},     {"SHOW", lexSHOW},
  };
  for (const auto& entry : kAdded) table->Add(entry.Text, entry.Code);
  return table;
}

}  // namespace

const TLexemList& PgKeywordLexems() {
  // Built on the first call, so static initialisers of other units may ask for the table in any
  // order.
  static const std::unique_ptr<TLexemList> table = BuildPgKeywords();
  return *table;
}

const TClauseList& PgClauses() {
  static const TClauseList list{lexWHERE,     lexGROUP,  lexHAVING, lexUNION,  lexINTERSECT,
                                lexEXCEPT,    lexORDER,  lexLIMIT,  lexOFFSET, lexFOR};
  return list;
}

void InitPgParserTables() {
  InitLxParserTables();
  PgKeywordLexems().GetMaxLength();  // builds the length index now
  PgClauses();
}

namespace {
// Built before main, on one thread, so that parsers only read them.
[[maybe_unused]] const bool kTablesBuilt = (InitPgParserTables(), true);
}  // namespace

TPgParser::TPgParser(std::string text) : TSQLParser(std::move(text)) {
  FKeywordTable = &PgKeywordLexems();
  FClauseList = &PgClauses();
}

void TPgParser::InitParser() {
  // The base set-up runs first so that the settings below replace its own.
  TSQLParser::InitParser();
  FKeywordTable = &PgKeywordLexems();
  FClauseList = &PgClauses();
  FCommentBegin = "/*";
  FCommentEnd = "*/";
  FNestedComments = true;
  FDollarQuoting = true;
}

bool TPgParser::IsAlpha(char c) const {
  // Where char is signed, byte 0xC3 would compare as -61 and miss the test for 128 and above.
  auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == '#' || u >= 128;
}

// In "SELECT E'a'" the quote is at 9, the E at 8 and a space at 7, so the result is true. In
// "type'a'" the letter p before the e makes it false.
bool TPgParser::IsEscapeStringAt(int64_t quotePos) const {
  if (quotePos < 2 || quotePos > FTextLength) return false;
  const char e = GetChar(quotePos - 1);
  if (e != 'E' && e != 'e') return false;
  // "xe'..'" is the word xe and a plain string.
  const char before = GetChar(quotePos - 2);
  return !(IsAlpha(before) || IsNumber(before) || before == '$');
}

// In E'a\'b' the scan starts at 3, jumps from the backslash at 4 to 6 and stops at the closing
// quote at 7.
void TPgParser::ScanEscapeString(char quote) {
  const char* s = FText.data();
  int64_t p = FPos < 1 ? 1 : FPos;
  while (p <= FTextLength) {
    const char c = s[p - 1];
    if (c == '\\') {
      p += 2;  // the escaped character, whatever it is
    } else if (c == quote) {
      if (p < FTextLength && s[p] == quote) {
        p += 2;  // a doubled quote
      } else {
        break;
      }
    } else {
      ++p;
    }
  }
  // A backslash as the last character moves p two past it; the clamp keeps the position at
  // TextLength+1.
  FPos = p > FTextLength ? FTextLength + 1 : p;
}

void TPgParser::ScanToQuoteEndLines(char quote) {
  // FPos is just behind the opening quote, so this test must come before any scan moves it.
  if (!IsEscapeStringAt(FPos - 1)) {
    TSQLParser::ScanToQuoteEndLines(quote);
    return;
  }
  // Kept because the scan moves FPos, and the line breaks inside the string still have to be
  // counted.
  const int64_t from = FPos;
  ScanEscapeString(quote);
  CountLines(from, FPos);
}

void TPgParser::ScanToQuoteEndText(char quote) {
  if (!IsEscapeStringAt(FPos - 1)) {
    TSQLParser::ScanToQuoteEndText(quote);
    return;
  }
  ScanEscapeString(quote);
}
