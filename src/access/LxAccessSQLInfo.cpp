// The SQL dialect object and the table and column information of queries.
#include <algorithm>

#include "access/LxAccess.h"
#include "platform/Collation.h"
#include "platform/ScopeGuard.h"
#include "platform/Unicode.h"

const char* const SListIndexOutOfBounds = "List index (%d) out of bounds";

namespace {

// The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and pass as
// blanks.
bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string TrimText(const std::string& s) {
  // b and e close in from both ends; for empty or all-blank input they meet and the result is
  // empty.
  size_t b = 0, e = s.size();
  while (b < e && IsBlankChar(s[b])) ++b;
  while (e > b && IsBlankChar(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Identifier case folding: ASCII letters only, so that multi-byte UTF-8
// sequences pass unchanged (the server folds unquoted names the same way).
std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Any identCase other than icUpper and icLower accepts letters of both cases; a character that is
// no ASCII letter gives false in each branch.
bool IsLetterOfCase(char c, uint8_t identCase) {
  bool upper = c >= 'A' && c <= 'Z';
  bool lower = c >= 'a' && c <= 'z';
  switch (identCase) {
    case icUpper: return upper;
    case icLower: return lower;
    default: return upper || lower;
  }
}

// Identifiers and keywords (symbols are 1..28, classes 0 and below).
bool IsWordCode(int32_t code) { return code == lexIdent || code >= lexAndOp; }
bool IsKeywordCode(int32_t code) { return code >= lexAndOp; }

// The text of the last lexeme as written (keywords are not upper-cased).
std::string RawLexem(const TParser& parser) {
  // A start below 1 gives no source range to copy, so the parser's own lexeme text is the
  // fallback.
  if (parser.GetLexemStart() < 1) return parser.GetLexem();
  return parser.GetTextRange(parser.GetLexemStart(), parser.GetLexemLength());
}

// Reads past a parenthesised group whose "(" was just read.
int32_t SkipParenthesised(TParser& parser) {
  // Depth starts at 1 for the bracket already read. For "a (b) c)" it goes 1, 2, 1, 0 and the code
  // of the closing bracket is returned. Unbalanced text returns lexEndOfText, which callers test
  // to give up.
  int32_t depth = 1;
  int32_t code;
  do {
    code = parser.GetNextCode();
    if (code == lexLeftParen)
      ++depth;
    else if (code == lexRightParen)
      --depth;
  } while (code != lexEndOfText && depth > 0);
  return code;
}

// The comma counts as a join word, so ParseTableList treats "a, b" and "a JOIN b" alike. lexON is
// not in the set: the condition behind it is read over up to the next word listed here.
bool IsJoinWord(int32_t code) {
  return code == lexFULL || code == lexINNER || code == lexOUTER || code == lexRIGHT || code == lexLEFT ||
         code == lexJOIN || code == lexComma;
}

}  // namespace

// ---- TLxTableInfo / TLxTablesInfo ------------------------------------------

void TLxTableInfo::SetTableName(const std::string& value) {
  FTableName = value;
  // An item made without an owner just stores the value; otherwise the list learns that its names
  // have changed.
  if (FOwner) FOwner->Changed();
}

void TLxTableInfo::SetTableAlias(const std::string& value) {
  FTableAlias = value;
  if (FOwner) FOwner->Changed();
}

std::unique_ptr<TLxTableInfo> NewLxTableInfo(TLxTablesInfo* owner) { return std::make_unique<TLxTableInfo>(owner); }

// A null factory falls back to NewLxTableInfo, so AddNew can call FTableInfoClass without testing
// it.
TLxTablesInfo::TLxTablesInfo(TLxTableInfoClass tableInfoClass)
    : FTableInfoClass(tableInfoClass ? tableInfoClass : &NewLxTableInfo) {}

TLxTablesInfo::~TLxTablesInfo() { Clear(); }

void TLxTablesInfo::EndUpdate() {
  // An unmatched EndUpdate leaves the count at zero. Changed runs after the decrement and at each
  // nesting level, so it sees the new count.
  if (FUpdateCount > 0) --FUpdateCount;
  Changed();
}

// The list owns the new item; the returned pointer is borrowed and dangles after Clear. The index
// is set before the push, so it equals the item's position: the first item gets 0.
TLxTableInfo* TLxTablesInfo::AddNew() {
  std::unique_ptr<TLxTableInfo> item = FTableInfoClass(this);
  item->SetIndex(GetCount());
  FItems.push_back(std::move(item));
  Changed();
  return FItems.back().get();
}

void TLxTablesInfo::Clear() {
  FItems.clear();
  Changed();
}

TLxTableInfo* TLxTablesInfo::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw EListError(Format(SListIndexOutOfBounds, index));
  return FItems[static_cast<size_t>(index)].get();
}

// With FCaseSensitive the bytes must match. Otherwise identical bytes answer at once, two empty
// names included, and just the names that differ pay for the UTF-16 conversion and the locale
// compare.
bool TLxTablesInfo::SameName(const std::string& a, const std::string& b) const {
  if (FCaseSensitive) return a == b;
  if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin())) return true;
  std::u16string wa = Utf8ToUtf16(a), wb = Utf8ToUtf16(b);
  return LocaleCompareW(wa.data(), static_cast<int32_t>(wa.size()), wb.data(), static_cast<int32_t>(wb.size()),
                        true) == 0;
}

// The lookup lists hold every item under its name in item order, so the first
// match of a search in item order is what they answer; searching directly
// keeps the answer right while an update is open too.
int32_t TLxTablesInfo::IndexOfName(const std::string& name) const {
  // One table may be listed several times under different aliases; the first in the list answers.
  // The result is -1 when no name matches.
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameName(FItems[i]->GetTableName(), name)) return FItems[i]->GetIndex();
  return -1;
}

int32_t TLxTablesInfo::IndexOfAlias(const std::string& alias) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameName(FItems[i]->GetTableAlias(), alias)) return FItems[i]->GetIndex();
  return -1;
}

// Items are tried in list order. With aliasRequired false, a search for name T with alias X also
// accepts a T stored without an alias, if that one comes first. The returned pointer stays owned
// by the list.
TLxTableInfo* TLxTablesInfo::FindByNameAndAlias(const std::string& name, const std::string& alias,
                                                bool aliasRequired) const {
  for (const auto& item : FItems) {
    if (!SameName(item->GetTableName(), name)) continue;
    if (SameName(item->GetTableAlias(), alias)) return item.get();
    if (!aliasRequired && item->GetTableAlias().empty()) return item.get();
  }
  return nullptr;
}

// ---- TSQLInfo: names --------------------------------------------------------

void TSQLInfo::AdjustLexem(TSQLParser&, int32_t&, std::string&) const {}

// Does nothing here, so ParseTableList goes on with what it read. The parameters are references so
// that a dialect can replace the code, the name and the lexeme that may become the alias.
void TSQLInfo::AdjustTableName(TSQLParser&, int32_t&, std::string&, std::string&) const {}

// Digits, "_" and "$" are refused here although CharNeedsQuote admits them, so under icUpper 1A
// needs quotes and A1 does not.
bool TSQLInfo::FirstCharNeedsQuote(char ch, uint8_t identCase) const { return !IsLetterOfCase(ch, identCase); }

bool TSQLInfo::CharNeedsQuote(char ch, uint8_t identCase) const {
  if (ch == '$' || ch == '_' || (ch >= '0' && ch <= '9')) return false;
  return !IsLetterOfCase(ch, identCase);
}

bool TSQLInfo::QuotesNeeded(const std::string& name) const {
  // Leaving early for an empty name also guards the read of name[0] below. Under icUpper, EMP_1
  // can stay plain while emp needs quotes.
  if (name.empty()) return false;
  uint8_t identCase = IdentCase();
  if (FirstCharNeedsQuote(name[0], identCase)) return true;
  for (size_t i = 1; i < name.size(); ++i)
    if (CharNeedsQuote(name[i], identCase)) return true;
  return false;
}

// One quoted name: the quotes at both ends and, inside, every right quote
// doubled.
bool TSQLInfo::IsQuotedWith(const std::string& name, char left, char right) const {
  size_t n = name.size();
  // Two quotes with nothing between them pass as a quoted empty name; a lone quote character is
  // too short to be both ends.
  if (n < 2 || name[0] != left || name[n - 1] != right) return false;
  for (size_t i = 1; i + 1 < n; ++i) {
    if (name[i] != right) continue;
    // The test i + 2 < n keeps the closing quote from serving as the second half of a pair. So
    // "a""b" passes, "a"" fails, and "a"."b" fails at the quote before the dot.
    if (i + 2 < n && name[i + 1] == right)
      ++i;
    else
      return false;
  }
  return true;
}

bool TSQLInfo::IsQuoted(const std::string& name) const { return IsQuotedWith(name, LeftQuote(), RightQuote()); }

void TSQLInfo::QuoteWith(const std::string& name, char left, char right, std::string& result) const {
  // A name that is already quoted stays as it is, so quoting twice adds nothing.
  if (IsQuotedWith(name, left, right)) {
    result = name;
    return;
  }
  // Built in a local string, so result may be the same object as name. The right quote is the one
  // doubled: a"b becomes "a""b", and with brackets a]b becomes [a]]b].
  std::string out;
  out.reserve(name.size() + 2);
  out += left;
  for (char c : name) {
    out += c;
    if (c == right) out += right;
  }
  out += right;
  result = std::move(out);
}

void TSQLInfo::UnQuoteWith(const std::string& name, char left, char right, std::string& result) const {
  // Text that is not one well-formed quoted name is copied unchanged, so a plain name or a dotted
  // pair of quoted names comes through whole.
  if (!IsQuotedWith(name, left, right)) {
    result = name;
    return;
  }
  std::string out;
  out.reserve(name.size());
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    out += name[i];
    if (name[i] == right) ++i;  // the second of a doubled quote
  }
  result = std::move(out);
}

void TSQLInfo::UnQuote(const std::string& name, std::string& result) const {
  UnQuoteWith(name, LeftQuote(), RightQuote(), result);
}

void TSQLInfo::QuoteIfNeed(const std::string& name, std::string& result) const {
  if (QuotesNeeded(name))
    Quote(name, result);
  else
    result = name;
}

// Wraps the value in single quotes and doubles those inside: it's becomes 'it''s', and an empty
// value becomes two quotes.
void TSQLInfo::QuoteStringLiteral(const std::string& value, std::string& result) {
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  result = std::move(out);
}

std::string TSQLInfo::Quote(const std::string& name) const {
  std::string r;
  Quote(name, r);
  return r;
}

std::string TSQLInfo::UnQuote(const std::string& name) const {
  std::string r;
  UnQuote(name, r);
  return r;
}

std::string TSQLInfo::NormalizeName(const std::string& name, bool quoteNames, bool unquote) const {
  std::string r;
  NormalizeName(name, quoteNames, unquote, r);
  return r;
}

void TSQLInfo::NormalizeName(const std::string& name, bool quoteNames, bool unquote, std::string& result) const {
  NormalizeNameEx(name, LeftQuote(), RightQuote(), quoteNames, unquote, result);
}

// Works part by part: the name is split at a dot and both halves go through the same steps again.
// Under icUpper with both flags off, emp."Dept" becomes EMP."Dept"; with unquote on it becomes
// EMP.Dept.
void TSQLInfo::NormalizeNameEx(const std::string& name, char left, char right, bool quoteNames, bool unquote,
                               std::string& result) const {
  if (name.empty()) {
    result.clear();
    return;
  }
  // The dot that ends the first part: behind a quoted first part (doubled
  // quotes inside it skipped), else the first dot.
  size_t split = std::string::npos;
  // In "a""b".c the pair at positions 2 and 3 is stepped over, and the quote at 5, followed by a
  // dot, sets split to 6.
  if (name[0] == left) {
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] != right) continue;
      if (name[i + 1] == '.') {
        split = i + 1;
        break;
      }
      if (name[i + 1] == right) ++i;
    }
  } else {
    split = name.find('.');
  }
  if (split != std::string::npos) {
    std::string first, rest;
    NormalizeNameEx(name.substr(0, split), left, right, quoteNames, unquote, first);
    NormalizeNameEx(name.substr(split + 1), left, right, quoteNames, unquote, rest);
    result = first + "." + rest;
    return;
  }
  std::string r = name;
  // Folding comes before the quote test, because emp folded to EMP under icUpper no longer needs
  // quotes. Quoted names keep their case, and quoteNames turns folding off.
  if (!quoteNames && !IsQuotedWith(name, left, right)) {
    if (IdentCase() == icUpper)
      r = AsciiUpper(r);
    else if (IdentCase() == icLower)
      r = AsciiLower(r);
  }
  if (unquote || (!quoteNames && !QuotesNeeded(r))) {
    std::string u;
    UnQuoteWith(r, left, right, u);
    // With both flags on, quotes are stripped and put back just where needed: under icUpper "EMP"
    // becomes EMP while "Emp" stays quoted.
    if (quoteNames && QuotesNeeded(u))
      QuoteWith(u, left, right, result);
    else
      result = std::move(u);
  } else {
    QuoteWith(r, left, right, result);
  }
}

// Scans from the end, so the last part comes first: a.b.c puts c in parts[0], b in parts[1] and a
// in parts[2]. Parts keep their quotes, and entries not filled stay empty.
void TSQLInfo::SplitObjectName(const std::string& name, std::vector<std::string>& parts) const {
  parts.assign(4, std::string());
  const char left = LeftQuote(), right = RightQuote();
  bool inQuote = false;
  size_t end = name.size();
  int filled = 0;
  auto cut = [&](size_t from) {
    if (filled < 3) parts[static_cast<size_t>(filled)] = name.substr(from, end - from);
    ++filled;
  };
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    // Read backwards, a right quote opens a quoted part and a left quote closes it; dots in
    // between do not split.
    if (!inQuote && c == right) {
      inQuote = true;
    } else if (inQuote && c == left) {
      inQuote = false;
    } else if (!inQuote && c == '.') {
      cut(i + 1);
      end = i;
    }
  }
  cut(0);
}

void TSQLInfo::NamesFromList(const std::vector<std::string>& list, bool normalize, std::string& result,
                             const std::string& separator) const {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += separator;
    out += normalize ? NormalizeName(list[i]) : list[i];
  }
  result = std::move(out);
}

// Splits at "," and ";" outside quoted names.
void TSQLInfo::NamesToList(const std::string& text, std::vector<std::string>& list, bool normalize) const {
  std::string s = TrimText(text);
  list.clear();
  const char left = LeftQuote(), right = RightQuote();
  bool inQuote = false;
  std::string piece;
  auto flush = [&] {
    // Empty pieces are dropped, so "a,,b;" gives two names. Quotes are removed here, after the
    // split has made use of them.
    std::string p = TrimText(piece);
    piece.clear();
    if (normalize) p = NormalizeName(p, false, true);
    if (!p.empty()) list.push_back(std::move(p));
  };
  for (char c : s) {
    if (inQuote) {
      if (c == right) inQuote = false;  // a doubled quote closes and opens again
    } else if (c == left) {
      inQuote = true;
    } else if (c == ',' || c == ';') {
      flush();
      continue;
    }
    piece += c;
  }
  flush();
}

// ---- TSQLInfo: query scanning -----------------------------------------------

void TSQLInfo::ParseTablesInfo(const std::string& sql, TLxTablesInfo& tablesInfo) const {
  LX_ASSERT(FParserClass != nullptr, "TSQLInfo.ParserClass is not set");
  std::unique_ptr<TSQLParser> parser = FParserClass(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  tablesInfo.BeginUpdate();
  // The guard ends the update even if the parser throws, so the list does not stay in update mode.
  auto endUpdate = OnScopeExit([&] { tablesInfo.EndUpdate(); });
  // A leading WITH moves the search on to the SELECT behind it. Text without SELECT or FROM adds
  // no tables.
  int32_t code = parser->ToLexemOf({lexWITH, lexSELECT});
  if (code == lexWITH) code = parser->ToLexem(lexSELECT, true);
  if (code == lexSELECT && parser->ToLexem(lexFROM, true) == lexFROM) ParseTableList(*parser, tablesInfo, true);
}

// Reads one FROM list and calls itself for a bracketed join. Inside brackets outermost is false,
// and clause words no longer end the list. "a x JOIN b ON a.id = b.id, c" gives a with alias x,
// then b, then c; the condition is skipped up to the comma.
void TSQLInfo::ParseTableList(TSQLParser& parser, TLxTablesInfo& tablesInfo, bool outermost) const {
  auto endsList = [&](int32_t c) {
    return c == lexEndOfText || c == lexRightParen || (outermost && parser.IsClauseLexem(c));
  };
  // Reads up to the next join word or "," (or the end of the list).
  auto skipToNextReference = [&](int32_t c) {
    while (!endsList(c) && !IsJoinWord(c)) {
      // A bracketed group is jumped as a whole, so the comma in f(x, y) does not start a new
      // table.
      if (c == lexLeftParen && SkipParenthesised(parser) == lexEndOfText) return lexEndOfText;
      c = parser.GetNextCode();
    }
    return c;
  };
  int32_t code = parser.GetNextCode();
  while (!endsList(code)) {
    if (IsJoinWord(code)) {
      code = parser.GetNextCode();
      continue;
    }
    if (code == lexLeftParen) {
      int32_t next = parser.GetNextCode();
      if (next == lexSELECT || next == lexWITH) {
        // A derived table: its query and its alias are skipped.
        if (SkipParenthesised(parser) == lexEndOfText) return;
      } else {
        // The lexeme read to look for a subquery is handed back, because the nested call begins by
        // reading its own first lexeme.
        parser.Back();
        ParseTableList(parser, tablesInfo, false);
        if (parser.GetLastCode() == lexEndOfText) return;
      }
      code = skipToNextReference(parser.GetNextCode());
      continue;
    }
    if (!IsWordCode(code)) {
      code = skipToNextReference(parser.GetNextCode());
      continue;
    }
    if (OnlyKeywordAllowed() && AsciiUpper(RawLexem(parser)) == "ONLY") {
      code = parser.GetNextCode();
      // For "ONLY (t)" the bracket goes back to the top of the loop and is read as a bracketed
      // list.
      if (!IsWordCode(code)) continue;
    }
    // The parts are collected as written, quotes included, and normalised together once the whole
    // dotted name is known.
    std::string name = RawLexem(parser);
    code = parser.GetNextCode();
    while (code == lexDot) {
      name += '.';
      code = parser.GetNextCode();
      if (!IsWordCode(code)) break;
      name += RawLexem(parser);
      code = parser.GetNextCode();
    }
    if (AliasKeywordAllowed() && code == lexAS) code = parser.GetNextCode();
    std::string lexem = RawLexem(parser);
    AdjustTableName(parser, code, name, lexem);
    std::string alias;
    // A keyword may serve as an alias unless it continues the join or ends the list; otherwise "a
    // LEFT JOIN b" would give a the alias LEFT.
    bool aliasKeyword = IsKeywordCode(code) && code != lexFULL && code != lexINNER && code != lexJOIN &&
                        code != lexLEFT && code != lexON && code != lexRIGHT && code != lexOUTER &&
                        code != lexFOR && code != lexLIMIT && code != lexOFFSET && !parser.IsClauseLexem(code);
    if (code == lexIdent || aliasKeyword) {
      alias = lexem;
      code = parser.GetNextCode();
    }
    // A name followed by "(" is a function call and is not recorded; skipToNextReference then
    // jumps over its arguments.
    if (code != lexLeftParen) {
      std::string normName = NormalizeName(name), normAlias = NormalizeName(alias);
      if (!tablesInfo.FindByNameAndAlias(normName, normAlias, false)) {
        TLxTableInfo* item = tablesInfo.AddNew();
        item->SetTableName(normName);
        item->SetTableAlias(normAlias);
      }
    }
    code = skipToNextReference(code);
  }
}

// Collects the lexemes of each select item, splits off the alias, then decides between column and
// expression. Apart from case folding, "SELECT a.b AS c, count(*) n FROM t" gives Table a, Name b,
// Alias c, then Expr "count ( * )" with Alias n.
void TSQLInfo::ParseColumnsInfo(const std::string& sql, TLxColumnsInfo& columnsInfo) const {
  LX_ASSERT(FParserClass != nullptr, "TSQLInfo.ParserClass is not set");
  std::unique_ptr<TSQLParser> parser = FParserClass(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  int32_t code = parser->GetNextCode();
  if (code == lexWITH) code = parser->ToLexem(lexSELECT, true);
  if (code != lexSELECT) return;

  struct TToken {
    int32_t Code;
    std::string Text;
  };
  code = parser->GetNextCode();
  while (code != lexEndOfText && code != lexFROM) {
    while (parser->IsSelectModifier(code)) code = parser->GetNextCode();
    // The lexemes of one item, up to "," or FROM at depth 0.
    std::vector<TToken> tokens;
    // Depth keeps a comma or FROM inside brackets, as in extract(year from d), within the item.
    int32_t depth = 0;
    // The dialect adjusts each lexeme first (a cast is read over and the
    // lexeme behind it answered): the end of the item and the brackets are
    // seen on what it answers.
    while (code != lexEndOfText) {
      std::string lexem = IsWordCode(code) ? RawLexem(*parser) : parser->GetLexem();
      AdjustLexem(*parser, code, lexem);
      if (code == lexEndOfText || (depth == 0 && (code == lexComma || code == lexFROM))) break;
      if (code == lexLeftParen)
        ++depth;
      else if (code == lexRightParen && depth > 0)
        --depth;
      tokens.push_back({code, std::move(lexem)});
      code = parser->GetNextCode();
    }
    if (code == lexComma) code = parser->GetNextCode();
    if (tokens.empty()) continue;

    // A trailing alias: "AS word", or a plain word behind a complete operand.
    std::string alias;
    size_t bodyEnd = tokens.size();
    if (bodyEnd >= 3 && tokens[bodyEnd - 2].Code == lexAS && IsWordCode(tokens[bodyEnd - 1].Code)) {
      alias = tokens[bodyEnd - 1].Text;
      bodyEnd -= 2;
    } else if (bodyEnd >= 2 && IsWordCode(tokens[bodyEnd - 1].Code)) {
      int32_t before = tokens[bodyEnd - 2].Code;
      bool operandEnd = IsWordCode(before) || before == lexRightParen || before == lexString ||
                        before == lexNumber || before == lexAsterisk;
      // A keyword is accepted as an alias just in a two-lexeme item. In "CASE WHEN x THEN 1 END"
      // the last word follows a number too, yet it belongs to the expression.
      bool identAlias = tokens[bodyEnd - 1].Code == lexIdent;
      if (operandEnd && (identAlias || bodyEnd == 2)) {
        alias = tokens[bodyEnd - 1].Text;
        bodyEnd -= 1;
      }
    }
    // A column: up to four dot-separated parts, the last may be "*".
    std::vector<std::string> parts;
    bool column = true;
    // Names stand at even positions and dots at odd ones: a.b is 0, 1, 2. The first misfit makes
    // the item an expression.
    for (size_t i = 0; i < bodyEnd && column; ++i) {
      bool partPos = i % 2 == 0;
      const TToken& t = tokens[i];
      if (partPos)
        column = (IsWordCode(t.Code) && t.Code != lexFROM) || t.Code == lexAsterisk;
      else
        column = t.Code == lexDot;
      if (column && partPos) parts.push_back(t.Text);
    }
    if (bodyEnd % 2 == 0 || parts.size() > 4) column = false;
    // A lone constant word is an expression, not a column. It is upper-cased for the test because
    // RawLexem keeps the text as written.
    if (column && parts.size() == 1 && parser->IsConstWord(AsciiUpper(parts[0]))) column = false;
    for (size_t i = 0; column && i + 1 < parts.size(); ++i)
      if (parts[i] == "*") column = false;

    auto* info = new TLxColumnInfo();
    columnsInfo.AddObject(info);
    if (column) {
      info->Name = NormalizeName(parts.back(), false, true);
      if (parts.size() > 1) {
        // Everything before the last part is the table: a.b.c gives Table a.b and Name c.
        std::string table = parts[0];
        for (size_t i = 1; i + 1 < parts.size(); ++i) table += "." + parts[i];
        info->Table = NormalizeName(table, false, true);
      }
    } else {
      std::string expr;
      // Lexemes are joined by single blanks, so the spacing of the source is not kept.
      for (size_t i = 0; i < bodyEnd; ++i) {
        if (i > 0) expr += ' ';
        expr += tokens[i].Text;
      }
      info->Expr = std::move(expr);
    }
    info->Alias = NormalizeName(alias, false, true);
    info->TableIndex = -1;
  }
}

TSQLInfo& DefaultSQLInfo() {
  // Built at the first call and shared by all callers; C++ runs this construction once even when
  // threads arrive together.
  static TSQLInfo info(SQLParserClassOf<TSQLParser>);
  return info;
}
