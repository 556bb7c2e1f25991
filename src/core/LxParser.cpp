/*
 * Cuts text into lexemes and, built on that, reads and edits SQL: takes clause bodies out, adds
 * WHERE conditions and sets ORDER BY lists. GetNextCode drives ScanLexem, which finds the next
 * lexeme's code and range; the lexeme's text is made later by MakeLexem. Symbols and keywords are
 * looked up in shared tables through an index that is built once under a lock. Parser positions
 * are 1-based while string offsets are 0-based, so conversions by one run through the code. The
 * clause helpers first move a parser past the outermost SELECT, then track parenthesis depth to
 * ignore subqueries.
 */
#include "core/LxParser.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/FormatSettings.h"

// ---- TLexemList -------------------------------------------------------------

namespace {

// Folds a to z only, so 'q' (113) becomes 'Q' (81). Bytes from 128 up pass unchanged, which leaves
// UTF-8 sequences intact and the length the same.
inline unsigned char FoldAscii(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 32) : u;
}

inline bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

TLexemList::~TLexemList() { delete FLengthIndex.exchange(nullptr); }

// Drops the index so that the next lookup builds a new one from the current keys. Searches keep a
// reference into the old index without holding the lock, so a change to the list must not overlap
// with a search on another thread.
void TLexemList::Changed() {
  std::lock_guard<TCriticalSection> guard(FLock);
  delete FLengthIndex.exchange(nullptr, std::memory_order_acq_rel);
}

const TLexemList::TLengthIndex& TLexemList::BuildLengthIndex() const {
  std::lock_guard<TCriticalSection> guard(FLock);
  // Looked at again under the lock: a thread that waited here finds the index the first one built
  // and must not build a second.
  if (const TLengthIndex* index = FLengthIndex.load(std::memory_order_acquire)) return *index;
  auto built = std::make_unique<TLengthIndex>();
  // -1 marks a byte that is no one-character key; FindLexem hands this value straight back.
  std::fill(std::begin(built->Single), std::end(built->Single), -1);
  built->FoldedKeys.reserve(static_cast<size_t>(Count()));
  for (int32_t i = 0; i < Count(); ++i) {
    // FoldedKeys runs parallel to the list, so item i keeps its number there. An empty key gets a
    // slot too, or the later numbers would shift, but it enters no length group.
    std::string folded = GetKey(i);
    for (char& c : folded) c = static_cast<char>(FoldAscii(c));
    const size_t length = folded.size();
    if (length > 0) {
      // Entries is indexed by key length. With the keys "AS" and "SELECT" it grows to 7 slots, 0
      // to 6, and MaxLength becomes 6; slot 0 stays empty.
      if (built->Entries.size() <= length) built->Entries.resize(length + 1);
      built->Entries[length].push_back(i);
    }
    built->FoldedKeys.push_back(std::move(folded));
  }
  built->MaxLength = built->Entries.empty() ? 0 : static_cast<int32_t>(built->Entries.size() - 1);
  // Key order within each length, so that the binary search holds even for
  // a table that was never sorted.
  const std::vector<std::string>& keys = built->FoldedKeys;
  for (size_t length = 1; length < built->Entries.size(); ++length) {
    std::vector<int32_t>& entry = built->Entries[length];
    // std::string orders its characters as unsigned bytes, the same order FindLexem compares in;
    // the two must agree or the binary search misses keys. Equal keys keep their list order.
    std::stable_sort(entry.begin(), entry.end(), [&keys](int32_t a, int32_t b) {
      return keys[static_cast<size_t>(a)] < keys[static_cast<size_t>(b)];
    });
  }
  // Runs backwards so that, of equal one-character keys, the one that comes first is written last
  // and wins.
  if (built->Entries.size() > 1)
    for (auto it = built->Entries[1].rbegin(); it != built->Entries[1].rend(); ++it)
      built->Single[static_cast<unsigned char>(keys[static_cast<size_t>(*it)][0])] = *it;
  // Given up by the unique_ptr only when complete, so an exception during the build leaks nothing.
  // The release store then shows other threads a fully filled index.
  TLengthIndex* index = built.release();
  FLengthIndex.store(index, std::memory_order_release);
  return *index;
}

// Answers nullptr both for a length outside 1..MaxLength and for one that no key has. The pointer
// leads into the index and dies with it when Changed runs.
const std::vector<int32_t>* TLexemList::GetIndexByLength(int64_t length) const {
  const TLengthIndex& index = LengthIndex();
  if (length <= 0 || length > index.MaxLength) return nullptr;
  const std::vector<int32_t>& entry = index.Entries[static_cast<size_t>(length)];
  return entry.empty() ? nullptr : &entry;
}

// Finds a key without regard to ASCII case and returns its item number in the list, or -1. It
// reads exactly length bytes at text, which the caller must have checked to exist. Example: "from"
// among the twelve four-letter SQL keywords first meets JOIN at position 6, which is greater, then
// FROM at position 3.
int32_t TLexemList::FindLexem(const char* text, int64_t length) const {
  const TLengthIndex& index = LengthIndex();
  if (length <= 0 || length > index.MaxLength) return -1;
  if (length == 1) return index.Single[FoldAscii(text[0])];
  const auto n = static_cast<size_t>(length);
  const std::vector<int32_t>& entry = index.Entries[n];
  size_t lo = 0, hi = entry.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int32_t item = entry[mid];
    // Keys in this group all have n characters, so key[i] and text[i] can be compared for n steps
    // without a length test.
    const char* key = index.FoldedKeys[static_cast<size_t>(item)].data();
    int c = 0;
    for (size_t i = 0; i < n && c == 0; ++i)
      c = static_cast<int>(static_cast<unsigned char>(key[i])) - static_cast<int>(FoldAscii(text[i]));
    if (c == 0) return item;
    // A negative difference means the key sorts before the text, so the search goes on in the
    // upper half.
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// ---- TClauseList ------------------------------------------------------------

int32_t TClauseList::IndexOf(int32_t code) const {
  // The position found doubles as the clause's rank in CompareClauses, so the order of the codes
  // matters.
  for (size_t i = 0; i < FCodes.size(); ++i)
    if (FCodes[i] == code) return static_cast<int32_t>(i);
  return -1;
}

int32_t TClauseList::Get(int32_t index) const {
  if (index < 0 || index >= Count()) TList::IndexError(index);
  return FCodes[static_cast<size_t>(index)];
}

// ---- The shared tables ------------------------------------------------------

namespace {

struct TLexemEntry {
  const char* Text;
  int32_t Code;
};

// Single characters only, so "<=" is read as two lexemes. By the base rules '_' starts an
// identifier and both quotes start a string before the symbol table is asked, so these entries
// count only for a parser that classes the characters differently.
constexpr TLexemEntry kSymbolLexems[] = {
    {"!", lexExclamation}, {"\"", lexDoubleQuote}, {"#", lexHash},         {"$", lexDollar},
    {"%", lexPercent},     {"&", lexAmpersand},    {"'", lexApostrophe},   {"(", lexLeftParen},
    {")", lexRightParen},  {"*", lexAsterisk},     {"+", lexPlus},         {",", lexComma},
    {"-", lexMinus},       {".", lexDot},          {"/", lexSlash},        {":", lexColon},
    {";", lexSemicolon},   {"<", lexLess},         {"=", lexEqual},        {">", lexGreater},
    {"?", lexQuestion},    {"@", lexAt},           {"[", lexLeftBracket},  {"\\", lexBackslash},
    {"]", lexRightBracket}, {"^", lexCaret},       {"_", lexUnderscore},   {"`", lexBackquote},
};

constexpr TLexemEntry kKeywordLexems[] = {{"AND", lexAndOp}, {"NOT", lexNotOp}, {"OR", lexOrOp}};

// Symbols left out here, such as '<' or '+', still scan: ScanSymbol returns them one character at
// a time as lexSymbol.
constexpr TLexemEntry kSQLSymbolLexems[] = {
    {"(", lexLeftParen}, {")", lexRightParen}, {"*", lexAsterisk}, {",", lexComma},
    {".", lexDot},       {"/", lexSlash},      {":", lexColon},    {";", lexSemicolon},
    {"=", lexEqual},     {"?", lexQuestion},   {"@", lexAt},
};

// The order of the rows is free, since BuildTable makes a sorted list and the length index sorts
// once more.
constexpr TLexemEntry kSQLKeywordLexems[] = {
    {"ALL", lexALL},         {"AND", lexAND},
    {"AS", lexAS},           {"BEGIN", lexBEGIN},
    {"BY", lexBY},           {"CASE", lexCASE},
    {"COMMIT", lexCOMMIT},   {"DELETE", lexDELETE},
    {"DESC", lexDESC},       {"DISTINCT", lexDISTINCT},
    {"ELSE", lexELSE},       {"END", lexEND},
    {"EXECUTE", lexEXECUTE}, {"FETCH", lexFETCH},
    {"FOR", lexFOR},         {"FROM", lexFROM},
    {"FULL", lexFULL},       {"GROUP", lexGROUP},
    {"HAVING", lexHAVING},   {"INNER", lexINNER},
    {"INSERT", lexINSERT},   {"INTO", lexINTO},
    {"IS", lexIS},           {"JOIN", lexJOIN},
    {"LEFT", lexLEFT},       {"LIMIT", lexLIMIT},
    {"LOCK", lexLOCK},       {"MINUS", lexMINUS},
    {"NOT", lexNOT},         {"OFFSET", lexOFFSET},
    {"ON", lexON},           {"OR", lexOR},
    {"ORDER", lexORDER},     {"OUTER", lexOUTER},
    {"RELEASE", lexRELEASE}, {"RETURNING", lexRETURNING},
    {"RIGHT", lexRIGHT},     {"ROLLBACK", lexROLLBACK},
    {"SAVEPOINT", lexSAVEPOINT}, {"SELECT", lexSELECT},
    {"SET", lexSET},         {"THEN", lexTHEN},
    {"TO", lexTO},           {"TRANSACTION", lexTRANSACTION},
    {"UNION", lexUNION},     {"UPDATE", lexUPDATE},
    {"WHEN", lexWHEN},       {"WHERE", lexWHERE},
    {"WITH", lexWITH},       {"VALUES", lexVALUES},
    {"CONFLICT", lexCONFLICT},
};

// Copies the rows of a constant array into a new list; N is deduced from the array, so a row can
// be added without touching a count.
template <size_t N>
std::unique_ptr<TLexemList> BuildTable(const TLexemEntry (&entries)[N]) {
  auto table = std::make_unique<TLexemList>();
  table->Sort();  // sorted from the start, so a duplicate key is refused
  for (const TLexemEntry& e : entries) table->Add(e.Text, e.Code);
  return table;
}

}  // namespace

// The static is initialised once even when several threads arrive together, and the table lives
// until the program ends, so parsers may keep a plain pointer to it. The three accessors below
// work the same way.
const TLexemList& SymbolLexems() {
  static const std::unique_ptr<TLexemList> table = BuildTable(kSymbolLexems);
  return *table;
}

const TLexemList& KeywordLexems() {
  static const std::unique_ptr<TLexemList> table = BuildTable(kKeywordLexems);
  return *table;
}

const TLexemList& SQLSymbolLexems() {
  static const std::unique_ptr<TLexemList> table = BuildTable(kSQLSymbolLexems);
  return *table;
}

const TLexemList& SQLKeywordLexems() {
  static const std::unique_ptr<TLexemList> table = BuildTable(kSQLKeywordLexems);
  return *table;
}

// Listed in the order in which the clauses follow each other in a query. WHERE has rank 0 and
// ORDER rank 6; inserting a code moves the ranks after it and so changes what CompareClauses
// answers.
const TClauseList& SQLClauses() {
  static const TClauseList list{lexWHERE, lexGROUP, lexHAVING, lexUNION, lexINTERSECT, lexMINUS, lexORDER};
  return list;
}

// Optional, as tables and indexes are also built on first use; calling it early moves that cost to
// start-up.
void InitLxParserTables() {
  // Build the tables and their length indexes now, on one thread.
  SymbolLexems().GetMaxLength();
  KeywordLexems().GetMaxLength();
  SQLSymbolLexems().GetMaxLength();
  SQLKeywordLexems().GetMaxLength();
  SQLClauses();
}

// ---- TParser ----------------------------------------------------------------

TParser::TParser(std::string text) : FText(std::move(text)) {
  // The bounds checks of the scanner rely on this copy of the length, so it has to be renewed
  // whenever FText is replaced.
  FTextLength = static_cast<int64_t>(FText.size());
  FSymbolTable = &SymbolLexems();
  FKeywordTable = &KeywordLexems();
}

// Puts the general defaults back and rewinds, keeping the text. FOmitComment, FTrackLines,
// FNestedComments, FDollarQuoting and FOmitKeywords are not touched and stay as they were set.
void TParser::InitParser() {
  FSymbolTable = &SymbolLexems();
  FKeywordTable = &KeywordLexems();
  FCommentBegin = "/*";
  FCommentEnd = "*/";
  FDecimalSeparator = DefaultFormatSettings().DecimalSeparator;
  FOmitBlank = true;
  FUppercase = true;
  FQuotedString = false;
  ToBegin();
}

// The gaps in the ranges are digits, letters and '_'. Together with IsAlpha, IsNumber and the
// blanks this covers every byte except the control characters below 32 other than tab, CR and LF;
// those end in UnknownSymbol.
bool TParser::IsSymbol(char c) const {
  auto u = static_cast<unsigned char>(c);
  return (u >= '!' && u <= '/') || (u >= ':' && u <= '@') || (u >= '[' && u <= '^') || u == '`' ||
         (u >= '{' && u <= 127);
}

// Bytes from 128 up count as letters, so a UTF-8 name such as "größe" stays one identifier.
bool TParser::IsAlpha(char c) const {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 128;
}

bool TParser::IsNumber(char c) const { return c >= '0' && c <= '9'; }

bool TParser::IsStringQuote(char c) const { return c == '"' || c == '\''; }

// Counts the line breaks between the opening quote and the point where the scan stopped; the
// quotes themselves are outside the range.
void TParser::ScanToQuoteEndLines(char quote) {
  int64_t from = FPos;
  FindQuote(quote);
  CountLines(from, FPos);
}

void TParser::ScanToQuoteEndText(char quote) { FindQuote(quote); }

// Leaves FPos on the next quote, or at FTextLength + 1 when there is none, which callers take as
// "not closed". For the text 'ab' with its quotes and FPos 2, the quote lies at offset 3 and FPos
// becomes 4.
void TParser::FindQuote(char quote) {
  if (FPos < 1) FPos = 1;
  if (FPos > FTextLength) {
    FPos = FTextLength + 1;
    return;
  }
  const char* base = FText.data();
  const void* found = std::memchr(base + (FPos - 1), static_cast<unsigned char>(quote),
                                  static_cast<size_t>(FTextLength - FPos + 1));
  FPos = found ? static_cast<const char*>(found) - base + 1 : FTextLength + 1;
}

// With FTrackLines off, line breaks inside strings are left out of FCurrLine, which saves a second
// pass over the string.
void TParser::ScanToQuoteEnd(char quote) {
  if (FTrackLines)
    ScanToQuoteEndLines(quote);
  else
    ScanToQuoteEndText(quote);
}

bool TParser::IsIdentQuote(char) const { return false; }

bool TParser::IsInlineComment(char c, int64_t pos) const { return c == '/' && GetChar(pos + 1) == '/'; }

// Lines count from 0, positions from 1. FLexemMade is set with an empty FLexem because no lexeme
// has been read yet and there is no range to make a text from.
void TParser::ToBegin() {
  FPos = 1;
  FScanStart = 1;
  FPrevScanStart = 1;
  FCurrLine = 0;
  FPrevLine = 0;
  FCurrBegLine = 1;
  FPrevBegLine = 1;
  FLastCode = lexBlank;
  FLexem.clear();
  FLexemMade = true;
  FLexemStart = -1;
  FLexemLength = 0;
}

// Makes the lexeme's text at once; code that needs only the code number calls GetNextCode and
// avoids building a string.
int32_t TParser::GetNext(std::string& lexem) {
  int32_t code = GetNextCode();
  lexem = GetLexem();
  return code;
}

// Fills the cached text of the current lexeme. A table symbol gives the table's key; otherwise the
// text is cut from the source, and FLexemUpper turns a keyword such as "select" into "SELECT". An
// empty range, as for an empty string literal, gives an empty text.
void TParser::MakeLexem() const {
  if (FLexemTable && FLexemItem >= 0) {
    FLexem = FLexemTable->GetKey(FLexemItem);
  } else if (FLexemTextStart > 0 && FLexemTextLength > 0) {
    FLexem.assign(FText, static_cast<size_t>(FLexemTextStart - 1), static_cast<size_t>(FLexemTextLength));
    if (FLexemUpper)
      for (char& ch : FLexem) ch = static_cast<char>(FoldAscii(ch));
  } else {
    FLexem.clear();
  }
  FLexemMade = true;
}

// Undoes one read only: a second call in a row goes no further back. The next read starts again at
// the blanks and comments skipped before the lexeme, so the line state is put back with the
// position.
void TParser::Back() {
  FPos = FScanStart;
  FCurrLine = FPrevLine;
  FCurrBegLine = FPrevBegLine;
}

// Covers the positions from..to-1. In "a\r\nb" with the range 1 to 5, the CR at 2 swallows the LF
// at 3, one line is added and the new line begins at 4.
void TParser::CountLines(int64_t from, int64_t to) {
  if (from < 1) from = 1;
  if (to > FTextLength + 1) to = FTextLength + 1;
  const char* s = FText.data();
  for (int64_t p = from; p < to; ++p) {
    char c = s[p - 1];
    if (c == '\r') {
      // The LF is joined to the CR only when it lies within the range too.
      if (p + 1 < to && s[p] == '\n') ++p;
      ++FCurrLine;
      FCurrBegLine = p + 1;
    } else if (c == '\n') {
      ++FCurrLine;
      FCurrBegLine = p + 1;
    }
  }
}

// Throws, so it does not return to ScanLexem. Byte 1 is shown as $01, which makes control
// characters readable in the message.
void TParser::UnknownSymbol(char c) const {
  static const char kHex[] = "0123456789ABCDEF";
  auto u = static_cast<unsigned char>(c);
  std::string message = "Parser: The unknown symbol $";
  message += kHex[u >> 4];
  message += kHex[u & 15];
  message += "  '";
  message += c;
  message += '\'';
  throw Exception(std::move(message));
}

// Checks that the range lies inside the text before the table reads from it; a missing table
// simply finds nothing.
int32_t TParser::FindLexem(int64_t start, int64_t length, const TLexemList* table) const {
  if (!table || start < 1 || length <= 0 || start - 1 + length > FTextLength) return -1;
  return table->FindLexem(FText.data() + (start - 1), length);
}

// Cuts the range to the text instead of failing. Start -1 with length 5 becomes start 1 with
// length 3, since two of the five positions lie before the text.
std::string TParser::GetTextRange(int64_t start, int64_t length) const {
  if (start < 1) {
    length += start - 1;
    start = 1;
  }
  if (length <= 0 || start > FTextLength) return std::string();
  length = std::min(length, FTextLength - start + 1);
  return FText.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length));
}

// Saves position and line state before scanning, which is what Back returns to. ScanLexem only
// ever sets FQuotedIdent, so it must be cleared here for each lexeme.
int32_t TParser::GetNextCode() {
  FPrevScanStart = FScanStart;
  FScanStart = FPos;
  FPrevLine = FCurrLine;
  FPrevBegLine = FCurrBegLine;
  FLexemStart = -1;
  FLexemLength = 0;
  FQuotedIdent = false;
  int32_t code = ScanLexem();
  FLastCode = code;
  // The text is made when asked for: from the symbol table for a found
  // symbol, else from the lexeme's range.
  FLexemMade = false;
  FLexemUpper = false;
  // ScanLexem gives a code above 0 only for a symbol found in the table; the text of other lexemes
  // is described by their range.
  if (code > 0) {
    FLexemTable = FSymbolTable;
    FLexemItem = FSymbolItem;
  } else {
    FLexemTable = nullptr;
    FLexemItem = -1;
    FLexemTextStart = FLexemStart;
    FLexemTextLength = FLexemLength;
  }
  // A quoted name is never a keyword, so "select" in identifier quotes stays lexIdent. For a
  // keyword only the code changes; its text still comes from the range stored above.
  if (code == lexIdent && !FQuotedIdent && !FOmitKeywords && FKeywordTable) {
    int32_t item = FindLexem(FLexemStart, FLexemLength, FKeywordTable);
    if (item >= 0) {
      code = FKeywordTable->GetValue(item);
      FLastCode = code;
      FLexemUpper = FUppercase;
    }
  }
  return code;
}

// Reads one lexeme, going round again after each skipped comment. Comments are tried before
// symbols because their markers begin with symbol characters. At the end of the text lexEndOfText
// is returned on each further call as well.
int32_t TParser::ScanLexem() {
  const char* s = FText.data();
  const int64_t n = FTextLength;
  for (;;) {
    if (FPos > n) return lexEndOfText;

    // Blanks, counting line breaks.
    int64_t start = FPos;
    while (FPos <= n) {
      char c = s[FPos - 1];
      if (c == ' ' || c == '\t') {
        ++FPos;
      } else if (c == '\r') {
        ++FPos;
        if (FPos <= n && s[FPos - 1] == '\n') ++FPos;
        ++FCurrLine;
        FCurrBegLine = FPos;
      } else if (c == '\n') {
        ++FPos;
        ++FCurrLine;
        FCurrBegLine = FPos;
      } else {
        break;
      }
    }
    // A run of blanks and line breaks forms a single lexBlank when blanks are wanted.
    if (FPos > start) {
      FLexemStart = start;
      FLexemLength = FPos - start;
      if (!FOmitBlank) return lexBlank;
    }
    if (FPos > n) return lexEndOfText;
    FLexemStart = -1;
    FLexemLength = 0;

    // Comments.
    char c = s[FPos - 1];
    bool comment = false;
    // The comment stops in front of the line break, so the blank loop counts that line on the next
    // pass.
    if (IsInlineComment(c, FPos)) {
      start = FPos;
      while (FPos <= n && s[FPos - 1] != '\r' && s[FPos - 1] != '\n') ++FPos;
      FLexemStart = start;
      FLexemLength = FPos - start;
      comment = true;
    } else if (!FCommentBegin.empty() && c == FCommentBegin[0]) {
      comment = ScanBlockComment();
    }
    if (comment) {
      if (!FOmitComment) return lexComment;
      FLexemStart = -1;
      FLexemLength = 0;
      continue;
    }

    // Identifier.
    if (IsAlpha(c)) {
      start = FPos++;
      while (FPos <= n) {
        char d = s[FPos - 1];
        // Digits and '$' may continue an identifier even where IsAlpha does not let them start
        // one.
        if (!(IsAlpha(d) || IsNumber(d) || d == '$')) break;
        ++FPos;
      }
      FLexemStart = start;
      FLexemLength = FPos - start;
      return lexIdent;
    }

    // Number: digits, then the decimal separator and digits once.
    if (IsNumber(c)) {
      start = FPos++;
      while (FPos <= n && IsNumber(s[FPos - 1])) ++FPos;
      // The separator belongs to the number only when a digit follows: "1.5" is one number, while
      // "1." is a number and a symbol. FPos < n keeps s[FPos] inside the text. A second separator
      // ends the number, so "1.2.3" splits after "1.2".
      if (FDecimalSeparator != '\0' && FPos < n && s[FPos - 1] == FDecimalSeparator && IsNumber(s[FPos])) {
        FPos += 2;
        while (FPos <= n && IsNumber(s[FPos - 1])) ++FPos;
      }
      FLexemStart = start;
      FLexemLength = FPos - start;
      return lexNumber;
    }

    if (IsSymbol(c)) {
      start = FPos;
      // Asked before IsIdentQuote, so a dialect that quotes names with '"' has to refuse that
      // character in IsStringQuote. With the base scanner a doubled quote ends the string, and
      // 'it''s' gives two string lexemes.
      if (IsStringQuote(c)) {
        int64_t contentStart = ++FPos;
        ScanToQuoteEnd(c);
        // Keep a derived scanner's result within the text and moving forward.
        if (FPos < contentStart) FPos = contentStart;
        if (FPos > n + 1) FPos = n + 1;
        // A string without its closing quote runs to the end of the text and raises no error.
        bool closed = FPos <= n;
        int64_t contentEnd = FPos;
        if (closed) ++FPos;
        // For 'abc' at position 1 the range is start 1, length 5 with the quotes kept, and start
        // 2, length 3 without them.
        if (FQuotedString) {
          FLexemStart = start;
          FLexemLength = FPos - start;
        } else {
          FLexemStart = contentStart;
          FLexemLength = contentEnd - contentStart;
        }
        return lexString;
      }
      // The range keeps the quotes whatever FQuotedString says. For "a""b" FPos stops at 3, jumps
      // over the doubled quote to 5, finds the last quote at 6 and ends at 7: one name of six
      // characters.
      if (IsIdentQuote(c)) {
        ++FPos;
        ScanPlain(c);
        // A doubled quote stands for one quote inside the name.
        while (FPos < n && s[FPos] == c) {
          FPos += 2;
          ScanPlain(c);
        }
        FQuotedIdent = true;
        if (FPos <= n) ++FPos;
        FLexemStart = start;
        FLexemLength = FPos - start;
        return lexIdent;
      }
      // A digit after the '$' rules out a dollar string, so "$1" is read as a symbol and a number.
      // When ScanDollarString answers false it has changed nothing and the '$' is scanned as a
      // symbol.
      if (FDollarQuoting && c == '$' && FPos < n && !IsNumber(s[FPos]) && ScanDollarString()) return lexString;
      int32_t code = lexSymbol;
      ScanSymbol(code);
      return code;
    }

    UnknownSymbol(c);
  }
}

// Reads a comment starting at FPos. On false FPos is unchanged, so the caller can still treat the
// character as a symbol.
bool TParser::ScanBlockComment() {
  const size_t beginLength = FCommentBegin.size();
  if (beginLength == 0) return false;
  const int64_t start = FPos;
  if (start - 1 + static_cast<int64_t>(beginLength) > FTextLength) return false;
  if (std::memcmp(FText.data() + (start - 1), FCommentBegin.data(), beginLength) != 0) return false;
  std::string_view text(FText);
  size_t from = static_cast<size_t>(start - 1) + beginLength;
  size_t found = std::string_view::npos;
  // Without an end marker the comment consists of the begin marker alone.
  if (FCommentEnd.empty()) {
    found = from;
  } else if (!FNestedComments) {
    found = text.find(FCommentEnd, from);
  } else {
    // Each nested CommentBegin is closed by its own CommentEnd.
    size_t depth = 1;
    for (size_t p = from; p < text.size();) {
      if (text.compare(p, FCommentEnd.size(), FCommentEnd) == 0) {
        if (--depth == 0) {
          found = p;
          break;
        }
        p += FCommentEnd.size();
      } else if (text.compare(p, beginLength, FCommentBegin) == 0) {
        ++depth;
        p += beginLength;
      } else {
        ++p;
      }
    }
  }
  int64_t stop = found == std::string_view::npos ? FTextLength + 1
                                                 : static_cast<int64_t>(found + FCommentEnd.size()) + 1;
  CountLines(start, stop);
  FPos = stop;
  FLexemStart = start;
  FLexemLength = stop - start;
  return true;
}

// Reads a string between two equal $tag$ marks; the tag is what stands up to the next '$' and may
// be empty, as in $$x$$. Content is taken as it stands, and an unclosed string runs to the end of
// the text.
bool TParser::ScanDollarString() {
  std::string_view text(FText);
  const size_t open = static_cast<size_t>(FPos - 1);  // the opening '$'
  const size_t tagEnd = text.find('$', open + 1);
  if (tagEnd == std::string_view::npos) return false;  // no tag: a plain '$'
  const std::string_view tag = text.substr(open + 1, tagEnd - open - 1);
  const size_t contentStart = tagEnd + 1;
  size_t close = std::string_view::npos;
  // Moves on from each '$' by one character, because the '$' that ends a false mark may begin the
  // real one. In $a$x$b$a$ the mark at offset 4 fails, the one at 6 fits, and the content is x$b.
  for (size_t p = contentStart; (p = text.find('$', p)) != std::string_view::npos; ++p) {
    // The size test comes first: it makes sure that the '$' after the tag can be read.
    if (text.size() - (p + 1) > tag.size() && text.compare(p + 1, tag.size(), tag) == 0 &&
        text[p + 1 + tag.size()] == '$') {
      close = p;
      break;
    }
  }
  const size_t contentEnd = close == std::string_view::npos ? text.size() : close;
  const size_t stop = close == std::string_view::npos ? text.size() : close + tag.size() + 2;
  if (FTrackLines) CountLines(static_cast<int64_t>(contentStart) + 1, static_cast<int64_t>(contentEnd) + 1);
  if (FQuotedString) {
    FLexemStart = static_cast<int64_t>(open) + 1;
    FLexemLength = static_cast<int64_t>(stop - open);
  } else {
    FLexemStart = static_cast<int64_t>(contentStart) + 1;
    FLexemLength = static_cast<int64_t>(contentEnd - contentStart);
  }
  FPos = static_cast<int64_t>(stop) + 1;
  return true;
}

// Takes the longest key that fits. A length that finds nothing does not end the search, so a key
// of three characters is found even when its first two are no key. With no match, one character is
// used up as lexSymbol, so scanning always moves forward.
void TParser::ScanSymbol(int32_t& code) {
  const int64_t start = FPos;
  int32_t found = -1;
  int64_t foundLength = 0;
  if (FSymbolTable) {
    const int64_t maxLength = FSymbolTable->GetMaxLength();
    for (int64_t length = 1;; ++length) {
      int32_t item = FindLexem(start, length, FSymbolTable);
      if (item >= 0) {
        found = item;
        foundLength = length;
      }
      // Stops at the longest key length, at the end of the text or before a character that is no
      // symbol; the end test must precede the read of the next character.
      if (length >= maxLength || start + length > FTextLength || !IsSymbol(FText[static_cast<size_t>(start + length - 1)]))
        break;
    }
  }
  FLexemStart = start;
  FSymbolItem = found;
  if (found >= 0) {
    code = FSymbolTable->GetValue(found);
    FLexemLength = foundLength;
    FPos = start + foundLength;
  } else {
    code = lexSymbol;
    FLexemLength = 1;
    FPos = start + 1;
  }
}

void TParser::ScanPlain(char quote) {
  // Quoted identifiers know no escapes: the base scanners, whatever a dialect
  // does to strings.
  int64_t from = FPos;
  FindQuote(quote);
  if (FTrackLines) CountLines(from, FPos);
}

// Reads until code or the end of the text and returns which it was. The depth is changed before
// the comparison, so a search for lexRightParen with skipping stops at the ')' that brings the
// depth back to 0.
int32_t TParser::ToLexem(int32_t code, bool skipParenthesised) {
  int32_t depth = 0;
  for (;;) {
    int32_t c = GetNextCode();
    if (c == lexEndOfText) return c;
    if (skipParenthesised) {
      if (c == lexLeftParen)
        ++depth;
      else if (c == lexRightParen)
        --depth;
    }
    if (c == code && (!skipParenthesised || depth == 0)) return c;
  }
}

// Finds the first of codes outside parentheses. Parentheses themselves are handled first and are
// not matched through codes; a ')' is returned only when it closes one opened before the call and
// the caller asked for that.
int32_t TParser::ToLexemOf(std::span<const int32_t> codes, bool stopAtUnbalancedParen) {
  int32_t depth = 0;
  for (;;) {
    int32_t c = GetNextCode();
    if (c == lexEndOfText) return c;
    if (c == lexLeftParen) {
      ++depth;
    } else if (c == lexRightParen) {
      --depth;
      if (depth < 0 && stopAtUnbalancedParen) return c;
    } else if (depth == 0 && std::find(codes.begin(), codes.end(), c) != codes.end()) {
      return c;
    }
  }
}

// ---- TSQLParser -------------------------------------------------------------

TSQLParser::TSQLParser(std::string text) : TParser(std::move(text)) {
  FKeywordTable = &SQLKeywordLexems();
  FSymbolTable = &SQLSymbolLexems();
  FClauseList = &SQLClauses();
}

// The base call must come first, as it sets the general tables and the locale's separator that are
// replaced here. SQL numbers use '.' in any locale.
void TSQLParser::InitParser() {
  TParser::InitParser();
  FKeywordTable = &SQLKeywordLexems();
  FSymbolTable = &SQLSymbolLexems();
  FClauseList = &SQLClauses();
  FDecimalSeparator = '.';
}

// '#' and '$' may start a name too, so "#tmp" is one identifier.
bool TSQLParser::IsAlpha(char c) const { return TParser::IsAlpha(c) || c == '#' || c == '$'; }

bool TSQLParser::IsStringQuote(char c) const { return c == '\''; }

bool TSQLParser::IsIdentQuote(char c) const { return c == '"'; }

bool TSQLParser::IsInlineComment(char c, int64_t pos) const { return c == '-' && GetChar(pos + 1) == '-'; }

bool TSQLParser::IsSelectModifier(int32_t code) const { return code == lexALL || code == lexDISTINCT; }

bool TSQLParser::IsConstWord(const std::string& lexem) const { return lexem == "NULL"; }

bool TSQLParser::IsClauseLexem(int32_t code) const { return FClauseList && FClauseList->IndexOf(code) >= 0; }

// Compares ranks in the clause list: WHERE against ORDER gives -1, UNION against WHERE gives 1. -2
// means that a code is not in the list, so callers test for an exact value, not for the sign.
int32_t TSQLParser::CompareClauses(int32_t code1, int32_t code2) const {
  if (!FClauseList) return -2;
  int32_t i1 = FClauseList->IndexOf(code1);
  int32_t i2 = FClauseList->IndexOf(code2);
  if (i1 < 0 || i2 < 0) return -2;
  return i1 > i2 ? 1 : (i1 < i2 ? -1 : 0);
}

// ---- Clause helpers ---------------------------------------------------------

namespace {

std::unique_ptr<TSQLParser> MakeParser(TSQLParserClass parserClass, const std::string& sql) {
  LX_ASSERT(parserClass != nullptr, "No parser class");
  std::unique_ptr<TSQLParser> parser = parserClass(sql);
  LX_ASSERT(parser != nullptr, "The parser class created no parser");
  return parser;
}

// Moves to the outermost SELECT, past a WITH list; False when there is none.
bool FindQuery(TSQLParser& parser) {
  // In "WITH a AS (SELECT 1) SELECT 2" the search stops at WITH, then skips the SELECT in
  // parentheses. On success the parser stands just behind the outer SELECT.
  int32_t code = parser.ToLexemOf({lexWITH, lexSELECT}, false);
  if (code == lexWITH) code = parser.ToLexem(lexSELECT, true);
  return code == lexSELECT;
}

// The 1-based start of a clause's body, just read its keyword: one blank after
// the keyword is passed over, anything else starts the body.
int64_t ClauseBodyStart(const TParser& parser) {
  // CurrPos() + 1 is the first unread position. After "FROM t" has given its keyword that is 5, a
  // blank, so the body starts at 6; in "FROM(" it starts at 5.
  int64_t after = parser.CurrPos() + 1;
  return IsBlankChar(parser.GetChar(after)) ? after + 1 : after;
}

bool IsEmptyCondition(const std::string& condition) {
  for (char c : condition)
    if (static_cast<unsigned char>(c) > 32) return false;
  return true;
}

// A ";" that only comments follow: the statement's closing semicolon, if the
// text ends there.
struct TClosingSemicolon {
  bool Seen = false;
  int64_t Pos = 0;  // PrevPos of the ";": the point after the lexeme before it
  int32_t CodeBefore = 0;
  int32_t LastCode = lexSELECT;
  // Must see each lexeme in turn. Comments and blanks leave Seen as it is, while other lexemes
  // after the ";" clear it. CodeBefore tells whether a comment stands directly before the ";".
  void Read(int32_t code, const TParser& parser) {
    if (code == lexSemicolon) {
      Seen = true;
      Pos = parser.PrevPos();
      CodeBefore = LastCode;
    } else if (code != lexComment && code != lexBlank) {
      Seen = false;
    }
    LastCode = code;
  }
};

void InsertAt(std::string& text, int64_t index, const std::string& what) {
  index = std::clamp<int64_t>(index, 0, static_cast<int64_t>(text.size()));
  text.insert(static_cast<size_t>(index), what);
}

}  // namespace

// Gives the body of one clause of the outermost query, or an empty text. result is cleared first,
// so it must not be the same string as sql. In "SELECT a FROM t WHERE b=1" the FROM body starts at
// 15, reading WHERE and going back leaves CurrPos at 15, and "t" is the result.
void GetClauseText(const std::string& sql, TSQLParserClass parserClass, bool omitComments, std::string& result,
                   const std::string& macroPrefix, int32_t clauseCode) {
  result.clear();
  std::unique_ptr<TSQLParser> parser = MakeParser(parserClass, sql);
  parser->SetOmitComment(omitComments);
  if (!FindQuery(*parser)) return;
  int64_t start = 0;
  int64_t stop = 0;  // 0-based end of the clause text
  int32_t depth = 0;
  bool afterMacro = false;
  TClosingSemicolon semicolon;
  for (;;) {
    // A word right after the macro prefix is a macro's name, so neither the wanted keyword nor a
    // clause end is recognised there.
    const bool macroBefore = afterMacro;
    const int32_t code = parser->GetNextCode();
    if (code == clauseCode && !macroBefore && depth == 0)
      start = ClauseBodyStart(*parser);
    else if (code == lexLeftParen)
      ++depth;
    else if (code == lexRightParen)
      --depth;
    // Strings are left out because their text comes without quotes and could equal the prefix.
    afterMacro = code != lexString && parser->GetLexem() == macroPrefix;
    if (depth == 0 && !macroBefore && code != clauseCode && parser->IsClauseLexem(code)) {
      // Going back puts the position at the end of the previous lexeme, which leaves the blanks
      // before the next clause out of the body.
      parser->Back();
      stop = parser->CurrPos();
      break;
    }
    if (code == lexEndOfText) {
      // The last lexeme's end: no trailing blanks, skipped comments or ";".
      stop = semicolon.Seen ? semicolon.Pos : parser->PrevPos();
      break;
    }
    semicolon.Read(code, *parser);
  }
  if (start > 0 && stop >= start)
    result = sql.substr(static_cast<size_t>(start - 1), static_cast<size_t>(stop - start + 1));
}

void GetFromClauseText(const std::string& sql, TSQLParserClass parserClass, bool omitComments, std::string& result,
                       const std::string& macroPrefix) {
  GetClauseText(sql, parserClass, omitComments, result, macroPrefix, lexFROM);
}

void GetWhereClauseText(const std::string& sql, TSQLParserClass parserClass, bool omitComments, std::string& result,
                        const std::string& macroPrefix) {
  GetClauseText(sql, parserClass, omitComments, result, macroPrefix, lexWHERE);
}

// Works out where a condition goes and rewrites it with the joining text it needs. endPos is the
// 0-based insertion point; startPos is the 1-based place for an opening "(", or endPos + 1 when
// none is needed. Both are -1 when there is no query.
void FindWhereInsertPos(const std::string& sql, std::string& condition, TSQLParserClass parserClass,
                        int64_t& endPos, int64_t& startPos, const std::string& macroPrefix, bool omitComments) {
  std::unique_ptr<TSQLParser> parser = MakeParser(parserClass, sql);
  parser->SetOmitComment(omitComments);
  if (!FindQuery(*parser)) {
    endPos = -1;
    startPos = -1;
    return;
  }
  bool whereSeen = false, fromSeen = false, whereHasBody = false, afterMacro = false;
  int64_t whereStart = 0;
  int32_t depth = 0;
  int32_t prevCode = lexSELECT, code = lexSELECT;
  bool atEnd = false;
  TClosingSemicolon semicolon;
  for (;;) {
    const bool macroBefore = afterMacro;
    prevCode = code;
    code = parser->GetNextCode();
    bool isWhere = false;
    if (code == lexWHERE && depth == 0 && !macroBefore) {
      whereSeen = true;
      whereHasBody = false;
      whereStart = ClauseBodyStart(*parser);
      isWhere = true;
    } else if (code == lexFROM && depth == 0 && !macroBefore) {
      fromSeen = true;
    } else if (code == lexLeftParen) {
      ++depth;
    } else if (code == lexRightParen) {
      --depth;
    }
    afterMacro = code != lexString && parser->GetLexem() == macroPrefix;
    // Clause words end the search only after FROM has been seen at the outer level, so an
    // insertion point before FROM is not chosen because of them.
    if (fromSeen && depth == 0 && !macroBefore && code != lexWHERE && parser->IsClauseLexem(code)) break;
    if (code == lexEndOfText) {
      atEnd = true;
      break;
    }
    // Comments and semicolons do not make a body: a WHERE followed only by these is filled in, not
    // joined with AND.
    if (whereSeen && !isWhere && code != lexComment && code != lexSemicolon) whereHasBody = true;
    semicolon.Read(code, *parser);
  }
  // At the end the condition goes before a closing ";" (also when comments
  // follow it); after a kept comment a line break ends a "--" comment first.
  bool afterComment = prevCode == lexComment;
  endPos = parser->PrevPos();
  if (atEnd && semicolon.Seen) {
    endPos = semicolon.Pos;
    afterComment = semicolon.CodeBefore == lexComment;
  }
  if (whereSeen && !whereHasBody) {
    condition = (afterComment ? "\r\n" : " ") + condition + " ";
    startPos = endPos + 1;
  } else if (whereSeen) {
    // The old condition is put in parentheses so that an OR in it does not bind differently with
    // the new AND. Adding c=2 to "SELECT a FROM t WHERE b=1" gives startPos 23 and endPos 25, and
    // the text ends in "WHERE (b=1) AND c=2 ".
    condition = (afterComment ? "\r\n) AND " : ") AND ") + condition + " ";
    startPos = whereStart;
  } else {
    condition = "\r\nWHERE " + condition + " ";
    startPos = endPos + 1;
  }
}

// Leaves the text as it is when the condition is blank or there is no outer SELECT.
void AddWhereCondition(const std::string& sql, const std::string& condition, TSQLParserClass parserClass,
                       std::string& result, const std::string& macroPrefix, bool omitComments) {
  result = sql;
  if (IsEmptyCondition(condition)) return;
  std::string decorated = condition;
  int64_t endPos = -1, startPos = -1;
  FindWhereInsertPos(sql, decorated, parserClass, endPos, startPos, macroPrefix, omitComments);
  if (startPos == -1) return;
  // The later position is served first; inserting the "(" before it would shift endPos by one.
  InsertAt(result, endPos, decorated);
  if (startPos <= endPos) InsertAt(result, startPos - 1, "(");
}

// Replaces the outer ORDER BY list, adds one when there is none, or removes the clause when
// orderFields is empty. Blanks are read as lexemes here, because the edit has to know which of
// them to keep or delete.
void SetOrderByClause(const std::string& sql, const std::string& orderFields, TSQLParserClass parserClass,
                      std::string& result) {
  std::string fields = orderFields;
  std::replace(fields.begin(), fields.end(), ';', ',');
  result = sql;
  std::unique_ptr<TSQLParser> parser = MakeParser(parserClass, sql);
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  if (!FindQuery(*parser)) return;

  int64_t start = 0;  // 1-based start of the text to delete (0: none)
  int64_t end = 0;    // 0-based end of the text to keep before (0: none yet)
  int32_t depth = 0;
  int32_t previous = 0;
  int64_t previousPos = 0;  // PrevPos of the previous lexeme
  int32_t lastNonBlank = 0;
  int64_t semicolonPos = 0;  // the point just before the last ";"
  bool atEnd = false;
  bool keywordAfterList = false;  // a keyword ends the old list with no blank before it

  // Reads on and remembers the last lexeme that is neither blank nor end. Since comments are
  // skipped, a ";" with only comments behind it still counts as the last one.
  auto read = [&]() {
    int32_t c = parser->GetNextCode();
    if (c != lexBlank && c != lexEndOfText) {
      lastNonBlank = c;
      if (c == lexSemicolon) semicolonPos = parser->PrevPos();
    }
    return c;
  };

  int32_t code = read();
  for (;;) {
    if (code == lexEndOfText) {
      atEnd = true;
      break;
    }
    if (code == lexBlank) {
      // Remembers where the text before this blank ends; a following lexeme clears it again.
      // Trailing blanks thus stay behind the insertion point.
      if (end == 0) end = parser->PrevPos();
    } else {
      end = 0;
      if (code == lexORDER && depth == 0) {
        // When the clause is removed, the blank before ORDER goes with it.
        const int64_t orderStart = previous == lexBlank ? previousPos + 1 : parser->PrevPos() + 1;
        int32_t next = read();
        if (next == lexBlank) next = read();
        if (next != lexBY) {
          parser->Back();  // not ORDER BY: read that lexeme again below
        } else {
          // For a removal the deletion begins at ORDER; for a replacement it begins behind BY and
          // its blank, so the existing keywords stay. In "SELECT a FROM t ORDER BY b" these are
          // positions 16 and 26.
          if (fields.empty()) {
            start = orderStart;
          } else {
            if (read() != lexBlank) parser->Back();
            start = parser->CurrPos() + 1;
          }
          // The old list runs to a keyword outside CASE and parentheses.
          int32_t caseDepth = 0;
          int32_t before = lexBY;
          for (;;) {
            int32_t c = read();
            if (c == lexEndOfText) {
              atEnd = true;
              break;
            }
            if (c == lexLeftParen) {
              ++depth;
            } else if (c == lexRightParen) {
              --depth;
            } else if (c == lexCASE) {
              ++caseDepth;
            } else if (c == lexEND) {
              // END closes a CASE inside the list and must not be taken for the keyword that ends
              // it.
              if (caseDepth > 0) --caseDepth;
            } else if (c != lexDESC && c >= 100 && caseDepth == 0 && depth == 0) {
              if (before == lexBlank) {
                end = parser->PrevPos() - 1;  // one blank before the keyword stays
              } else {
                end = parser->PrevPos();
                keywordAfterList = true;
              }
              break;
            }
            before = c;
          }
          break;
        }
      } else if (code == lexLeftParen) {
        ++depth;
      } else if (code == lexRightParen && depth > 0) {
        --depth;
      }
    }
    previous = code;
    previousPos = parser->PrevPos();
    code = read();
    if (code == lexEndOfText) {
      atEnd = true;
      break;
    }
    // Stops at a clause ranked after ORDER. In SQLClauses() ORDER is last, so only a list that
    // goes on beyond it can stop the loop here.
    if (depth == 0 && parser->CompareClauses(code, lexORDER) == 1) break;
  }

  // For "SELECT a FROM t;" end becomes 15, and the new clause is inserted between "t" and the ";".
  if (atEnd && lastNonBlank == lexSemicolon) end = semicolonPos;  // the ";" stays last
  if (end == 0) end = parser->PrevPos();
  end = std::min<int64_t>(end, static_cast<int64_t>(result.size()));

  // Both ends are 1-based and included. Removing the clause from "SELECT a FROM t ORDER BY b"
  // deletes 16 to 26, eleven characters.
  if (start > 0 && end >= start) result.erase(static_cast<size_t>(start - 1), static_cast<size_t>(end - start + 1));
  if (fields.empty()) return;
  if (start == 0) {
    start = end + 1;
    // A CR before the insertion point marks a text of several lines, and the clause then gets a
    // line of its own. When no CR exists, find answers npos, which is not below the limit.
    const bool multiLine =
        result.find('\r') < std::min<size_t>(static_cast<size_t>(start), result.size());
    fields = (multiLine ? "\r\n  ORDER BY " : " ORDER BY ") + fields;
  } else {
    // The new list must not run into the words around it.
    if (start >= 2 && !IsBlankChar(result[static_cast<size_t>(start - 2)])) fields = " " + fields;
    if (keywordAfterList) fields += " ";
  }
  InsertAt(result, start - 1, fields);
}
