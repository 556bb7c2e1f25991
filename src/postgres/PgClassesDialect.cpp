// PgClasses: the SQL dialect object, the parameter class and the cursor.
#include <algorithm>
#include <cstring>
#include <memory>

#include "postgres/PgClasses.h"
#include "postgres/PgSQLProtocol.h"

// Supplies the PostgreSQL rules for quoting names, reading lexemes and splitting schema lists,
// plus null handling for parameters and statement ownership for cursors. While SQL is parsed,
// AdjustLexem takes type casts out of the lexeme stream, leaning on the small helpers that
// classify a lexeme, read its text and skip bracketed groups. The reserved word table feeds the
// quoting decision. PgSQLInfo hands out the one shared dialect object. A cursor keeps a statement
// pointer together with an ownership flag, and its methods replace or free the two in step.
const char* const SInvalidCast = "Invalid class typecast";

// ---- TPgSQLInfo -------------------------------------------------------------

namespace {

// The range test rests on the numbering of the lexer codes: a code inserted between lexAndOp and
// lexOrOp, or numbered 100 and up, counts as a word here.
bool IsWordLexem(int32_t code) { return code == lexIdent || code >= 100 || (code >= lexAndOp && code <= lexOrOp); }

// The lexeme's own text: words as written, other lexemes as the lexer gives
// them.
std::string LexemText(const TParser& parser, int32_t code) {
  // Lexeme positions count from 1; with a smaller start there is no range to copy, so the lexer's
  // own text is used.
  if (IsWordLexem(code) && parser.GetLexemStart() >= 1)
    return parser.GetTextRange(parser.GetLexemStart(), parser.GetLexemLength());
  return parser.GetLexem();
}

// Anything that is not a word gives an empty string, so callers can compare the result with "TIME"
// or "ZONE" without checking the code first. Only ASCII letters are raised.
std::string UpperText(const TParser& parser, int32_t code) {
  std::string text = IsWordLexem(code) ? LexemText(parser, code) : std::string();
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return text;
}

// "(" ")" "[" "]"; brackets are plain symbols in the SQL symbol table.
bool IsSymbolLexem(const TParser& parser, int32_t code, int32_t symbolCode, char symbol) {
  if (code == symbolCode) return true;
  return code == lexSymbol && parser.GetLexem().size() == 1 && parser.GetLexem()[0] == symbol;
}

// Reads over a group whose opening lexeme was just read; the code that
// closed it, or the end of the text.
int32_t SkipGroup(TParser& parser, int32_t openCode, char open, int32_t closeCode, char close) {
  // Starts at 1 because the caller has already consumed the opening lexeme. For "((a)b)" the depth
  // goes 1, 2, 1, 0, and the last ")" is returned.
  int32_t depth = 1;
  for (;;) {
    const int32_t code = parser.GetNextCode();
    if (code == lexEndOfText) return code;
    if (IsSymbolLexem(parser, code, openCode, open)) {
      ++depth;
    } else if (IsSymbolLexem(parser, code, closeCode, close) && --depth == 0) {
      return code;
    }
  }
}

// Sorted, upper case: the reserved key words and the words that may only
// name types and functions; such a name needs quotes.
constexpr const char* kReservedWords[] = {
    "ALL",          "ANALYSE",       "ANALYZE",        "AND",          "ANY",
    "ARRAY",        "AS",            "ASC",            "ASYMMETRIC",   "AUTHORIZATION",
    "BINARY",       "BOTH",          "CASE",           "CAST",         "CHECK",
    "COLLATE",      "COLLATION",     "COLUMN",         "CONCURRENTLY", "CONSTRAINT",
    "CREATE",       "CROSS",         "CURRENT_CATALOG", "CURRENT_DATE", "CURRENT_ROLE",
    "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "DEFAULT",
    "DEFERRABLE",   "DESC",          "DISTINCT",       "DO",           "ELSE",
    "END",          "EXCEPT",        "FALSE",          "FETCH",        "FOR",
    "FOREIGN",      "FREEZE",        "FROM",           "FULL",         "GRANT",
    "GROUP",        "HAVING",        "ILIKE",          "IN",           "INITIALLY",
    "INNER",        "INTERSECT",     "INTO",           "IS",           "ISNULL",
    "JOIN",         "LATERAL",       "LEADING",        "LEFT",         "LIKE",
    "LIMIT",        "LOCALTIME",     "LOCALTIMESTAMP", "NATURAL",      "NOT",
    "NOTNULL",      "NULL",          "OFFSET",         "ON",           "ONLY",
    "OR",           "ORDER",         "OUTER",          "OVERLAPS",     "PLACING",
    "PRIMARY",      "REFERENCES",    "RETURNING",      "RIGHT",        "SELECT",
    "SESSION_USER", "SIMILAR",       "SOME",           "SYMMETRIC",    "SYSTEM_USER",
    "TABLE",        "TABLESAMPLE",   "THEN",           "TO",           "TRAILING",
    "TRUE",         "UNION",         "UNIQUE",         "USER",         "USING",
    "VARIADIC",     "VERBOSE",       "WHEN",           "WHERE",        "WINDOW",
    "WITH",
};

}  // namespace

// Matches without regard to ASCII case through a binary search, so a word added to the table must
// go in at its sorted place or lookups may miss it. The comparison wraps the entries in
// string_view to compare characters, not pointers. Names over 32 characters are rejected early;
// the longest entry, CURRENT_TIMESTAMP, has 17.
bool TPgSQLInfo::IsReservedWord(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return std::binary_search(std::begin(kReservedWords), std::end(kReservedWords), upper,
                            [](const auto& a, const auto& b) { return std::string_view(a) < std::string_view(b); });
}

// Widens the base rule: a name the base class would leave bare, such as order, still gets quotes
// when it is a reserved word.
bool TPgSQLInfo::QuotesNeeded(const std::string& name) const {
  return TSQLInfo::QuotesNeeded(name) || IsReservedWord(name);
}

// Hides casts from the caller by replacing the colon with the first lexeme after the cast. In
// "price::numeric(10,2)::text, qty" the first round skips numeric and its group, the second skips
// text, and the caller receives the comma.
void TPgSQLInfo::AdjustLexem(TSQLParser& parser, int32_t& code, std::string& lexem) const {
  TSQLInfo::AdjustLexem(parser, code, lexem);
  if (code != lexColon) return;
  int32_t next = parser.GetNextCode();
  if (next != lexColon) {
    // A lone ":" (a parameter marker, an array slice): it stays, and the
    // lexeme behind it is read again by the caller.
    if (next != lexEndOfText) parser.Back();
    return;
  }
  // One cast per round: "::" and the type name behind it.
  for (;;) {
    int32_t typeCode = parser.GetNextCode();
    // The text stops right after "::", so the caller sees the end of the text with an empty
    // lexeme.
    if (typeCode == lexEndOfText) {
      code = typeCode;
      lexem.clear();
      return;
    }
    std::string head = UpperText(parser, typeCode);
    int32_t after = parser.GetNextCode();
    // A qualified name: schema.type.
    while (after == lexDot && IsWordLexem(typeCode)) {
      typeCode = parser.GetNextCode();
      if (!IsWordLexem(typeCode)) break;
      // Only the last part of a qualified name is kept, because the checks for two-word types
      // below compare against the bare type name.
      head = UpperText(parser, typeCode);
      after = parser.GetNextCode();
    }
    // What may follow the name: modifiers, array bounds and the second
    // words of the two-word types.
    for (;;) {
      if (after == lexLeftParen) {
        // An unclosed group runs to the end of the text, which is then what the caller gets.
        if (SkipGroup(parser, lexLeftParen, '(', lexRightParen, ')') == lexEndOfText) {
          after = lexEndOfText;
          break;
        }
      } else if (IsSymbolLexem(parser, after, lexLeftBracket, '[')) {
        if (SkipGroup(parser, lexLeftBracket, '[', lexRightBracket, ']') == lexEndOfText) {
          after = lexEndOfText;
          break;
        }
      } else if (IsWordLexem(after)) {
        const std::string word = UpperText(parser, after);
        // The empty branches accept the word as part of the type and fall through to the read at
        // the bottom of the loop. A word that does not fit the type name, such as FROM or an
        // alias, ends the type instead.
        if (word == "PRECISION" && head == "DOUBLE") {
        } else if (word == "VARYING" && (head == "CHARACTER" || head == "CHAR" || head == "BIT")) {
        } else if ((word == "WITH" || word == "WITHOUT") && (head == "TIME" || head == "TIMESTAMP")) {
          const int32_t timeCode = parser.GetNextCode();
          if (UpperText(parser, timeCode) != "TIME") {
            after = timeCode;  // not a time-zone clause: go on from there
            break;
          }
          const int32_t zoneCode = parser.GetNextCode();
          if (UpperText(parser, zoneCode) != "ZONE") {
            after = zoneCode;
            break;
          }
          // With the head emptied, a second WITH or WITHOUT can no longer pass as part of this
          // type and is left to the statement.
          head.clear();
        } else {
          break;
        }
      } else {
        break;
      }
      after = parser.GetNextCode();
    }
    if (after == lexColon) {
      // A colon after the type may open another cast or stand alone. In "a[lo::int:hi]" the second
      // lexeme is hi, so it is pushed back and the single colon is returned as the slice
      // separator.
      const int32_t second = parser.GetNextCode();
      if (second == lexColon) continue;  // a further cast
      if (second != lexEndOfText) parser.Back();
      code = lexColon;
      lexem.assign(1, ':');
      return;
    }
    code = after;
    lexem = after == lexEndOfText ? std::string() : LexemText(parser, after);
    return;
  }
}

// Collects lexemes up to each comma, then adds the item to list in quoted form and to names in
// unquoted form. Empty items are dropped, so "a,,b" gives the list "a,b" and two names; duplicates
// are kept. The text must not be the same string as list, which is cleared before the text is
// read.
void TPgSQLInfo::ParseSchemaList(const std::string& text, std::vector<std::string>& names, std::string& list) const {
  list.clear();
  names.clear();
  std::unique_ptr<TPgParser> parser = NewParser<TPgParser>(text);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  parser->SetOmitKeywords(true);
  parser->SetQuotedString(true);
  parser->SetDecimalSeparator('.');
  std::string item;
  for (;;) {
    const int32_t code = parser->GetNextCode();
    if (code != lexComma && code != lexEndOfText) {
      // As written: keyword lookup is off, so nothing is upper-cased.
      item += parser->GetLexemStart() >= 1 ? parser->GetTextRange(parser->GetLexemStart(), parser->GetLexemLength())
                                           : parser->GetLexem();
      continue;
    }
    if (!item.empty()) {
      std::string quoted;
      QuoteIfNeed(item, quoted);
      if (!list.empty()) list += ',';
      list += quoted;
      names.push_back(UnQuote(quoted));
    }
    if (code == lexEndOfText) break;
    item.clear();
  }
}

// The object is built on the first call, which makes it usable from initializers in other source
// files whatever order they run in.
TPgSQLInfo& PgSQLInfo() {
  static TPgSQLInfo info;
  return info;
}

namespace {
// Made before main, so that it is only read afterwards.
[[maybe_unused]] const bool kSQLInfoMade = (PgSQLInfo(), true);
}  // namespace

// ---- TPgSQLParamDesc --------------------------------------------------------

void TPgSQLParamDesc::SetNull(bool value) {
  FIsNull = value;
  // The stored value is dropped only for a plain single value. Shared objects, arrays and
  // by-reference variants keep theirs, and for the rest the clearing happens whether the flag is
  // set or reset.
  if (FParamObject == nullptr && FArraySize == 1 && !IsArrayForm() && FValue.VType() != varByRef) FValue.Clear();
}

// Returns null when the parameter holds no object and throws when the object is of another class.
// No reference is added for the caller.
TPgCursor* TPgSQLParamDesc::GetAsCursor() const {
  TSharedObject* obj = GetObject();
  if (obj == nullptr) return nullptr;
  auto* cursor = dynamic_cast<TPgCursor*>(obj);
  if (cursor == nullptr) throw EInvalidCast(SInvalidCast);
  return cursor;
}

// ---- TPgCursor --------------------------------------------------------------

TPgCursor::~TPgCursor() { FreeStatement(); }

// Both bounds are exclusive, so the answer depends on the order in which the cursor states are
// declared.
bool TPgCursor::IsFetchable() const { return FState > csInactive && FState < csFetched; }

void TPgCursor::CreateStatement() {
  FreeStatement();
  FStatement = new TPgSQLStatement();
  FOwnsStatement = true;
}

void TPgCursor::FreeStatement() {
  // The member is cleared before the delete, so the cursor never points at a statement being
  // destroyed. A borrowed statement is only forgotten.
  TPgSQLStatement* statement = FStatement;
  FStatement = nullptr;
  if (FOwnsStatement) delete statement;
}

void TPgCursor::SetStatement(TPgSQLStatement* statement, bool owns) {
  // Passing the current statement again must not free it, since the same pointer is stored next;
  // such a call changes only the ownership.
  if (statement != FStatement) FreeStatement();
  FStatement = statement;
  FOwnsStatement = owns;
}
