// The library's lexer (TParser), its SQL flavour (TSQLParser), the shared
// symbol, keyword and clause tables, and the clause helpers that read and
// change the FROM, WHERE and ORDER BY parts of a SELECT statement.
//
// Positions: Pos, ScanStart, LexemStart and the line starts are 1-based
// indexes into the text; CurrPos, PrevPos and PrevPrevPos are 0-based (the
// number of characters before a point of the text).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/LxTypes.h"
#include "platform/SyncObjs.h"

// ---- Lexeme codes -----------------------------------------------------------

// Classes of lexemes (0 and below).
constexpr int32_t lexEndOfText = 0;
constexpr int32_t lexSymbol = -102;   // a symbol character the symbol table does not hold
constexpr int32_t lexIdent = -103;    // identifier, also a quoted one (quotes kept)
constexpr int32_t lexNumber = -105;   // unsigned number
constexpr int32_t lexString = -106;   // quoted string
constexpr int32_t lexBlank = -107;    // run of blanks (only when OmitBlank is off)
constexpr int32_t lexComment = -108;  // comment (only when OmitComment is off)

// Symbols (SymbolLexems; SQLSymbolLexems holds eleven of them).
constexpr int32_t lexExclamation = 1;
constexpr int32_t lexDoubleQuote = 2;
constexpr int32_t lexHash = 3;
constexpr int32_t lexDollar = 4;
constexpr int32_t lexPercent = 5;
constexpr int32_t lexAmpersand = 6;
constexpr int32_t lexApostrophe = 7;
constexpr int32_t lexLeftParen = 8;
constexpr int32_t lexRightParen = 9;
constexpr int32_t lexAsterisk = 10;
constexpr int32_t lexPlus = 11;
constexpr int32_t lexComma = 12;
constexpr int32_t lexMinus = 13;
constexpr int32_t lexDot = 14;
constexpr int32_t lexSlash = 15;
constexpr int32_t lexColon = 16;
constexpr int32_t lexSemicolon = 17;
constexpr int32_t lexLess = 18;
constexpr int32_t lexEqual = 19;
constexpr int32_t lexGreater = 20;
constexpr int32_t lexQuestion = 21;
constexpr int32_t lexAt = 22;
constexpr int32_t lexLeftBracket = 23;
constexpr int32_t lexBackslash = 24;
constexpr int32_t lexRightBracket = 25;
constexpr int32_t lexCaret = 26;
constexpr int32_t lexUnderscore = 27;
constexpr int32_t lexBackquote = 28;

// Generic keywords (KeywordLexems).
constexpr int32_t lexAndOp = 29;
constexpr int32_t lexNotOp = 30;
constexpr int32_t lexOrOp = 31;

// SQL keywords (SQLKeywordLexems). 122 is a clause code only; 133 and 159 are
// taken by the PostgreSQL dialect.
constexpr int32_t lexALL = 100;
constexpr int32_t lexAND = 101;
constexpr int32_t lexAS = 102;
constexpr int32_t lexBEGIN = 103;
constexpr int32_t lexBY = 104;
constexpr int32_t lexCASE = 105;
constexpr int32_t lexCOMMIT = 106;
constexpr int32_t lexDELETE = 108;
constexpr int32_t lexDESC = 109;
constexpr int32_t lexDISTINCT = 110;
constexpr int32_t lexELSE = 111;
constexpr int32_t lexEND = 112;
constexpr int32_t lexEXECUTE = 113;
constexpr int32_t lexFETCH = 114;
constexpr int32_t lexFOR = 115;
constexpr int32_t lexFROM = 116;
constexpr int32_t lexFULL = 117;
constexpr int32_t lexGROUP = 118;
constexpr int32_t lexHAVING = 119;
constexpr int32_t lexINNER = 120;
constexpr int32_t lexINSERT = 121;
constexpr int32_t lexINTERSECT = 122;
constexpr int32_t lexINTO = 123;
constexpr int32_t lexIS = 124;
constexpr int32_t lexJOIN = 125;
constexpr int32_t lexLEFT = 126;
constexpr int32_t lexLIMIT = 127;
constexpr int32_t lexLOCK = 128;
constexpr int32_t lexMINUS = 129;
constexpr int32_t lexNOT = 130;
constexpr int32_t lexOFFSET = 131;
constexpr int32_t lexON = 132;
constexpr int32_t lexOR = 134;
constexpr int32_t lexORDER = 135;
constexpr int32_t lexOUTER = 137;
constexpr int32_t lexRELEASE = 142;
constexpr int32_t lexRETURNING = 143;
constexpr int32_t lexRIGHT = 144;
constexpr int32_t lexROLLBACK = 145;
constexpr int32_t lexSAVEPOINT = 146;
constexpr int32_t lexSELECT = 147;
constexpr int32_t lexSET = 148;
constexpr int32_t lexTHEN = 149;
constexpr int32_t lexTO = 150;
constexpr int32_t lexTRANSACTION = 151;
constexpr int32_t lexUNION = 152;
constexpr int32_t lexUPDATE = 153;
constexpr int32_t lexWHEN = 154;
constexpr int32_t lexWHERE = 155;
constexpr int32_t lexWITH = 156;
constexpr int32_t lexVALUES = 157;
constexpr int32_t lexCONFLICT = 161;

// ---- Tables -----------------------------------------------------------------

// A lexeme table: key = lexeme text (upper case), value = code (> 0). Lookups
// go through a length index (the item indexes of each key length, in key
// order) that the first lookup builds under Lock and every change drops.
class TLexemList : public TIntValueStringList {
 public:
  LX_CLASS(TLexemList, TIntValueStringList)
  TLexemList() = default;
  ~TLexemList() override;

  // The item indexes whose key has exactly `length` characters, in key order;
  // nullptr when no key has that length.
  const std::vector<int32_t>* GetIndexByLength(int64_t length) const;
  // The longest key length (0 for an empty table).
  int32_t GetMaxLength() const { return LengthIndex().MaxLength; }
  // The item index of the key equal to the `length` bytes at `text` with
  // a..z folded to upper case, or -1.
  int32_t FindLexem(const char* text, int64_t length) const;
  TCriticalSection& GetLock() const { return FLock; }

 protected:
  void Changed() override;

 private:
  struct TLengthIndex {
    std::vector<std::vector<int32_t>> Entries;  // [length] -> item indexes in key order
    std::vector<std::string> FoldedKeys;        // [item] -> key with a..z upper-cased
    int32_t Single[256];                        // [folded byte] -> item of a one-byte key, or -1
    int32_t MaxLength = 0;
  };
  const TLengthIndex& LengthIndex() const {
    const TLengthIndex* index = FLengthIndex.load(std::memory_order_acquire);
    return index ? *index : BuildLengthIndex();
  }
  const TLengthIndex& BuildLengthIndex() const;
  mutable std::atomic<TLengthIndex*> FLengthIndex{nullptr};
  mutable TCriticalSection FLock;
};

// Clause codes in the order in which the clauses of a SELECT follow each
// other; a code's position is its rank.
class TClauseList : public TObject {
 public:
  LX_CLASS(TClauseList, TObject)
  TClauseList() = default;
  TClauseList(std::initializer_list<int32_t> codes) : FCodes(codes) {}
  void Add(int32_t code) { FCodes.push_back(code); }
  int32_t IndexOf(int32_t code) const;
  int32_t Count() const { return static_cast<int32_t>(FCodes.size()); }
  int32_t Get(int32_t index) const;

 private:
  std::vector<int32_t> FCodes;
};

// The shared tables, built once (on first use or by InitLxParserTables) and
// only read afterwards.
const TLexemList& SymbolLexems();     // the 28 symbols, codes 1..28
const TLexemList& KeywordLexems();    // AND, NOT, OR (29..31)
const TLexemList& SQLSymbolLexems();  // ( ) * , . / : ; = ? @
const TLexemList& SQLKeywordLexems(); // the 51 SQL keywords (100..161)
const TClauseList& SQLClauses();      // WHERE GROUP HAVING UNION INTERSECT MINUS ORDER
// Builds all five tables now (the unit's start-up).
void InitLxParserTables();

// ---- The lexer --------------------------------------------------------------

// Splits a text into lexemes. Create it with NewParser<T>(text), which runs
// the class's InitParser; set the options right after, then read with GetNext
// or GetNextCode. An instance belongs to one thread.
class TParser : public TObject {
 public:
  LX_CLASS(TParser, TObject)
  explicit TParser(std::string text);
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;

  // Tables, comment delimiters, decimal separator and options to their
  // defaults, then ToBegin.
  virtual void InitParser();
  // "!".."/", ":".."@", "[".."^", "`", "{"..#127.
  virtual bool IsSymbol(char c) const;
  // "A".."Z", "a".."z", "_" and every byte from 128 (UTF-8 sequences).
  virtual bool IsAlpha(char c) const;
  virtual bool IsNumber(char c) const;
  virtual bool IsStringQuote(char c) const;
  // Called with Pos just behind a string's opening quote: move Pos to the
  // closing `quote` (left on it) or to TextLength+1; the Lines form counts
  // the line breaks it passes. A dialect may override them (escape strings);
  // quoted identifiers always use the plain search.
  virtual void ScanToQuoteEndLines(char quote);
  virtual void ScanToQuoteEndText(char quote);
  virtual void ScanToQuoteEnd(char quote);
  virtual bool IsIdentQuote(char c) const;
  // True when a line comment starts at `pos` (1-based) with character `c`.
  virtual bool IsInlineComment(char c, int64_t pos) const;
  virtual void ToBegin();
  // The next lexeme's code, and its text in `lexem`.
  virtual int32_t GetNext(std::string& lexem);

  // The next lexeme's code; its text is GetLexem().
  int32_t GetNextCode();
  // Steps back once: the next read returns the last lexeme again.
  void Back();
  // Reads until a lexeme has `code` (at parenthesis depth 0 when
  // skipParenthesised) or the end; the last code read.
  int32_t ToLexem(int32_t code, bool skipParenthesised = false);
  // Reads until a lexeme at depth 0 has one of `codes` (parentheses never
  // match), or, with stopAtUnbalancedParen, a ")" takes the depth below 0;
  // that code, or 0 at the end.
  int32_t ToLexemOf(std::span<const int32_t> codes, bool stopAtUnbalancedParen = false);
  int32_t ToLexemOf(std::initializer_list<int32_t> codes, bool stopAtUnbalancedParen = false) {
    return ToLexemOf(std::span<const int32_t>(codes.begin(), codes.size()), stopAtUnbalancedParen);
  }

  int64_t CurrPos() const { return FPos - 1; }
  int64_t PrevPos() const { return FScanStart - 1; }
  int64_t PrevPrevPos() const { return FPrevScanStart - 1; }
  // The character at a 1-based position; '\0' outside the text.
  char GetChar(int64_t pos) const {
    return pos >= 1 && pos <= FTextLength ? FText[static_cast<size_t>(pos - 1)] : '\0';
  }
  // Up to `length` characters from the 1-based `start`, clipped to the text.
  std::string GetTextRange(int64_t start, int64_t length) const;
  // The item index in `table` of the characters in the range (a..z folded
  // to upper case), or -1.
  int32_t FindLexem(int64_t start, int64_t length, const TLexemList* table) const;

  // Options.
  bool GetOmitBlank() const { return FOmitBlank; }
  void SetOmitBlank(bool value) { FOmitBlank = value; }
  bool GetOmitComment() const { return FOmitComment; }
  void SetOmitComment(bool value) { FOmitComment = value; }
  bool GetUppercase() const { return FUppercase; }
  void SetUppercase(bool value) { FUppercase = value; }
  bool GetQuotedString() const { return FQuotedString; }
  void SetQuotedString(bool value) { FQuotedString = value; }
  bool GetTrackLines() const { return FTrackLines; }
  void SetTrackLines(bool value) { FTrackLines = value; }
  bool GetOmitKeywords() const { return FOmitKeywords; }
  void SetOmitKeywords(bool value) { FOmitKeywords = value; }
  bool GetDollarQuoting() const { return FDollarQuoting; }
  void SetDollarQuoting(bool value) { FDollarQuoting = value; }
  // Block comments nest: each CommentBegin inside one needs its own
  // CommentEnd.
  bool GetNestedComments() const { return FNestedComments; }
  void SetNestedComments(bool value) { FNestedComments = value; }
  // '\0' means no decimal separator.
  char GetDecimalSeparator() const { return FDecimalSeparator; }
  void SetDecimalSeparator(char value) { FDecimalSeparator = value; }
  // An empty CommentBegin switches block comments off.
  const std::string& GetCommentBegin() const { return FCommentBegin; }
  void SetCommentBegin(std::string value) { FCommentBegin = std::move(value); }
  const std::string& GetCommentEnd() const { return FCommentEnd; }
  void SetCommentEnd(std::string value) { FCommentEnd = std::move(value); }
  // Tables are shared and never owned by the lexer.
  const TLexemList* GetSymbolTable() const { return FSymbolTable; }
  void SetSymbolTable(const TLexemList* table) { FSymbolTable = table; }
  const TLexemList* GetKeywordTable() const { return FKeywordTable; }
  void SetKeywordTable(const TLexemList* table) { FKeywordTable = table; }

  // State.
  const std::string& GetText() const { return FText; }
  int64_t GetTextLength() const { return FTextLength; }
  int64_t GetPos() const { return FPos; }
  int64_t GetScanStart() const { return FScanStart; }
  int64_t GetPrevScanStart() const { return FPrevScanStart; }
  int64_t GetCurrLine() const { return FCurrLine; }
  int64_t GetPrevLine() const { return FPrevLine; }
  int64_t GetCurrBegLine() const { return FCurrBegLine; }
  int64_t GetPrevBegLine() const { return FPrevBegLine; }
  int64_t GetLexemStart() const { return FLexemStart; }
  int64_t GetLexemLength() const { return FLexemLength; }
  int32_t GetLastCode() const { return FLastCode; }
  // The text of the last lexeme (made on first request).
  const std::string& GetLexem() const {
    if (!FLexemMade) MakeLexem();
    return FLexem;
  }

 protected:
  // Counts the line breaks in the 1-based range [from, to): #13#10 once, any
  // other #13 or #10 once.
  void CountLines(int64_t from, int64_t to);
  [[noreturn]] void UnknownSymbol(char c) const;

  bool FOmitBlank = true;
  bool FOmitComment = false;
  bool FUppercase = true;
  bool FQuotedString = false;
  bool FTrackLines = false;
  char FDecimalSeparator = '.';
  std::string FCommentBegin = "/*";
  std::string FCommentEnd = "*/";
  int64_t FScanStart = 1;
  int64_t FPrevScanStart = 1;
  int64_t FCurrLine = 0;
  int64_t FPrevLine = 0;
  int64_t FCurrBegLine = 1;
  int64_t FPrevBegLine = 1;
  int64_t FLexemStart = -1;
  int64_t FLexemLength = 0;
  int32_t FLastCode = lexBlank;
  std::string FText;
  int64_t FTextLength = 0;
  bool FDollarQuoting = false;
  int64_t FPos = 1;
  const TLexemList* FSymbolTable = nullptr;
  const TLexemList* FKeywordTable = nullptr;
  bool FOmitKeywords = false;
  bool FNestedComments = false;

 private:
  int32_t ScanLexem();
  bool ScanBlockComment();
  bool ScanDollarString();
  void ScanSymbol(int32_t& code);
  void MakeLexem() const;
  void ScanPlain(char quote);
  // Pos to the next `quote` character or TextLength+1 (a plain byte search).
  void FindQuote(char quote);
  bool FQuotedIdent = false;  // the last lexIdent was a quoted identifier
  int32_t FSymbolItem = -1;   // the symbol-table item ScanSymbol found
  // Where the last lexeme's text comes from: a table's key, or a range of
  // the text, upper-cased for keywords.
  mutable std::string FLexem;
  mutable bool FLexemMade = true;
  const TLexemList* FLexemTable = nullptr;
  int32_t FLexemItem = -1;
  int64_t FLexemTextStart = -1;
  int64_t FLexemTextLength = 0;
  bool FLexemUpper = false;
};

// Creates a lexer of class T over `text` and runs its InitParser.
template <class T>
std::unique_ptr<T> NewParser(std::string text) {
  auto parser = std::make_unique<T>(std::move(text));
  parser->InitParser();
  return parser;
}

// ---- The SQL lexer ----------------------------------------------------------

// SQL keywords and symbols, apostrophe strings, double-quoted identifiers,
// "--" comments, "." as decimal separator and the clause order of a SELECT.
class TSQLParser : public TParser {
 public:
  LX_CLASS(TSQLParser, TParser)
  explicit TSQLParser(std::string text);

  void InitParser() override;
  // TParser's letters plus "#" and "$".
  bool IsAlpha(char c) const override;
  bool IsStringQuote(char c) const override;
  bool IsIdentQuote(char c) const override;
  bool IsInlineComment(char c, int64_t pos) const override;
  // ALL and DISTINCT.
  virtual bool IsSelectModifier(int32_t code) const;
  // True for the (upper-cased) text "NULL".
  virtual bool IsConstWord(const std::string& lexem) const;

  bool IsClauseLexem(int32_t code) const;
  // -2 when either code is no clause; else 1 when code1 comes after code2,
  // -1 before, 0 equal.
  int32_t CompareClauses(int32_t code1, int32_t code2) const;

  const TClauseList* GetClauseList() const { return FClauseList; }
  void SetClauseList(const TClauseList* list) { FClauseList = list; }

 protected:
  const TClauseList* FClauseList = nullptr;
};

// A parser class: creates a TSQLParser or descendant over a text (through
// NewParser, so the class's InitParser has run).
using TSQLParserClass = std::unique_ptr<TSQLParser> (*)(std::string text);

template <class T>
std::unique_ptr<TSQLParser> CreateSQLParserAs(std::string text) {
  return NewParser<T>(std::move(text));
}
// The parser class of T, e.g. SQLParserClassOf<TSQLParser>.
template <class T>
inline constexpr TSQLParserClass SQLParserClassOf = &CreateSQLParserAs<T>;

// ---- Clause helpers ---------------------------------------------------------
//
// They work on the outermost SELECT (after a WITH list) of the text. A clause
// keyword whose preceding lexeme has the text macroPrefix (and is no string)
// is not taken as a clause. Comments, strings and quoted identifiers never
// hold clauses.

// The text of the clause that begins with clauseCode, up to the next clause
// of the parser's clause list at the same level; empty when there is none.
void GetClauseText(const std::string& sql, TSQLParserClass parserClass, bool omitComments,
                   std::string& result, const std::string& macroPrefix, int32_t clauseCode);
void GetFromClauseText(const std::string& sql, TSQLParserClass parserClass, bool omitComments,
                       std::string& result, const std::string& macroPrefix);
void GetWhereClauseText(const std::string& sql, TSQLParserClass parserClass, bool omitComments,
                        std::string& result, const std::string& macroPrefix);
// Where `condition` goes into the statement: it is to be inserted in front of
// the 1-based endPos + 1, and "(" in front of startPos when startPos <= endPos.
// Decorates the condition. No query: both positions -1, condition unchanged.
void FindWhereInsertPos(const std::string& sql, std::string& condition, TSQLParserClass parserClass,
                        int64_t& endPos, int64_t& startPos, const std::string& macroPrefix,
                        bool omitComments);
// The statement with `condition` joined to its WHERE clause by AND (the old
// condition in parentheses), or a new WHERE clause.
void AddWhereCondition(const std::string& sql, const std::string& condition, TSQLParserClass parserClass,
                       std::string& result, const std::string& macroPrefix, bool omitComments);
// The statement with its ORDER BY list replaced by orderFields (";" becomes
// ","), a new ORDER BY clause, or, for empty orderFields, none.
void SetOrderByClause(const std::string& sql, const std::string& orderFields, TSQLParserClass parserClass,
                      std::string& result);
