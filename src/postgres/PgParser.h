// The PostgreSQL SQL lexer: PostgreSQL's keywords and clause order, escape
// strings (E'...'), dollar-quoted strings ($tag$...$tag$) and nested block
// comments.
#pragma once

#include <cstdint>
#include <string>

#include "core/LxParser.h"

// Keyword codes of the PostgreSQL lexer (besides the SQL keywords).
constexpr int32_t lexONLY = 133;
constexpr int32_t lexCREATE = 159;
constexpr int32_t lexALTER = 1000;
constexpr int32_t lexBETWEEN = 1001;
constexpr int32_t lexEXCEPT = 1002;
constexpr int32_t lexILIKE = 1003;
constexpr int32_t lexLIKE = 1004;
constexpr int32_t lexSHOW = 1005;

// The SQL keywords plus ALTER, BETWEEN, CREATE, EXCEPT, ONLY, ILIKE, LIKE and
// SHOW; sorted, shared read-only.
const TLexemList& PgKeywordLexems();
// WHERE GROUP HAVING UNION INTERSECT EXCEPT ORDER LIMIT OFFSET FOR.
const TClauseList& PgClauses();
// Builds both tables now (the unit's start-up).
void InitPgParserTables();

class TPgParser : public TSQLParser {
 public:
  LX_CLASS(TPgParser, TSQLParser)
  explicit TPgParser(std::string text);

  // The SQL lexer's set-up, then PostgreSQL's keywords and clauses, "/*" "*/"
  // comments that nest, and dollar-quoted strings.
  void InitParser() override;
  // Letters, "_", "#" and bytes from 128; "$" only continues an identifier,
  // so "$1" is a symbol and a number.
  bool IsAlpha(char c) const override;
  // Strings opened by E' (or e') read backslash escapes: \' and \\ do not
  // end them. Other strings end at the next apostrophe.
  void ScanToQuoteEndLines(char quote) override;
  void ScanToQuoteEndText(char quote) override;

  // True when the string whose opening quote is at the 1-based position
  // `quotePos` is an escape string: an E or e stands right before the quote
  // and does not end a longer word.
  bool IsEscapeStringAt(int64_t quotePos) const;

 private:
  // Pos (just behind the opening quote of an escape string) to the closing
  // quote, or TextLength+1.
  void ScanEscapeString(char quote);
};

inline constexpr TSQLParserClass PgParserClass = SQLParserClassOf<TPgParser>;
