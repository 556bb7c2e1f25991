// Filter expressions: the filter lexer, the parser that builds the tree,
// the tree's S-expression form, and the evaluation of a tree for a record.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "core/MemDataFilter.h"
#include "core/MemDataRecordSet.h"
#include "core/MvConsts.h"
#include "platform/DateUtils.h"
#include "platform/FormatSettings.h"
#include "platform/ScopeGuard.h"

// ---- Tables -------------------------------------------------------------------

namespace {

// Pairs a lexem's spelling with the blx code the parser switches on. The two arrays below are the
// raw input for the lexem tables.
struct TBoolLexem {
  const char* Text;
  int32_t Code;
};

// The comma and the point are left out on purpose of the grammar: they arrive as plain lexSymbol,
// and ParseInList and ParsePrimary compare their text instead of a code.
constexpr TBoolLexem kBoolSymbols[] = {
    {"=", blxEqual},         {">", blxGreater},         {"<", blxLess},          {">=", blxGreaterOrEqual},
    {"<=", blxLessOrEqual},  {"<>", blxNotEqual},       {"(", blxLeftParen},     {")", blxRightParen},
    {"-", blxMinus},         {"+", blxPlus},            {"*", blxAsterisk},      {"/", blxSlash},
    {"[", blxLeftBracket},   {"]", blxRightBracket},
};

// A word listed here comes under its own code and not as lexIdent, so ParsePrimary does not read
// it as a field name. A field called DATE has to be written as [DATE].
constexpr TBoolLexem kBoolKeywords[] = {
    {"AND", blxAND},         {"FALSE", blxFALSE},     {"IS", blxIS},         {"LIKE", blxLIKE},
    {"NOT", blxNOT},         {"NULL", blxNULL},       {"OR", blxOR},         {"TRUE", blxTRUE},
    {"IN", blxIN},           {"LOWER", blxLOWER},     {"UPPER", blxUPPER},   {"BETWEEN", blxBETWEEN},
    {"YEAR", blxYEAR},       {"MONTH", blxMONTH},     {"DAY", blxDAY},       {"HOUR", blxHOUR},
    {"MINUTE", blxMINUTE},   {"SECOND", blxSECOND},   {"GETDATE", blxGETDATE}, {"DATE", blxDATE},
    {"TIME", blxTIME},       {"TRIM", blxTRIM},       {"TRIMLEFT", blxTRIMLEFT}, {"TRIMRIGHT", blxTRIMRIGHT},
};

// N is deduced from the array, so a new entry needs no count to be updated. Sort runs once after
// the last Add, which leaves the order of the entries above free.
template <size_t N>
std::unique_ptr<TLexemList> BuildBoolTable(const TBoolLexem (&entries)[N]) {
  auto table = std::make_unique<TLexemList>();
  for (const TBoolLexem& e : entries) table->Add(e.Text, e.Code);
  table->Sort();
  return table;
}

}  // namespace

const TLexemList& BoolSymbolLexems() {
  // Built on the first call and kept until the program ends, so parsers can hold a plain pointer
  // to the table. The language makes this initialization happen once even when several threads
  // arrive together.
  static const std::unique_ptr<TLexemList> table = BuildBoolTable(kBoolSymbols);
  return *table;
}

const TLexemList& BoolKeywordLexems() {
  static const std::unique_ptr<TLexemList> table = BuildBoolTable(kBoolKeywords);
  return *table;
}

// ---- TBoolParser ----------------------------------------------------------------

void TBoolParser::InitParser() {
  // The base class sets its defaults first; the assignments after it must come later so that they
  // have the last word.
  TParser::InitParser();
  FSymbolTable = &BoolSymbolLexems();
  FKeywordTable = &BoolKeywordLexems();
  FOmitComment = true;
  // Quotes open strings by default. ParsePrimary turns this off only while it scans a bracketed
  // name.
  FNoStringQuote = false;
}

bool TBoolParser::IsStringQuote(char c) const { return !FNoStringQuote && (c == '"' || c == '\''); }

// FPos counts from 1, so the current character is FText[FPos - 1]. The scan stops on the closing
// quote without passing it, or at FTextLength + 1 when the text ends first.
void TBoolParser::ScanToQuoteEnd(char quote) {
  const int64_t start = FPos;
  while (FPos <= FTextLength) {
    const char c = FText[static_cast<size_t>(FPos - 1)];
    // This test must come before the one for the closing quote, or the first apostrophe of a pair
    // would end the string. In 'it''s' the pair is stepped over and the scan stops at the last
    // apostrophe. FText[FPos] is the character after the current one.
    if (c == '\'' && FPos < FTextLength && FText[static_cast<size_t>(FPos)] == '\'') {
      FPos += 2;
      continue;
    }
    if (c == quote) break;
    ++FPos;
  }
  // Strings may span lines, so the characters skipped here are counted in one go.
  if (FTrackLines) CountLines(start, FPos);
}

// ---- Parsing ----------------------------------------------------------------------

namespace {

bool IsComparison(int32_t code) {
  switch (code) {
    case blxEqual:
    case blxGreater:
    case blxLess:
    case blxGreaterOrEqual:
    case blxLessOrEqual:
    case blxNotEqual:
    case blxIS:
    case blxLIKE:
    // NOT counts as a comparison because it can follow an operand, as in "a NOT LIKE 'x'" or "a
    // NOT IN (1, 2)". OperatorKind then looks at the word after it.
    case blxNOT:
    case blxIN:
    case blxBETWEEN:
      return true;
    default:
      return false;
  }
}

bool IsFunction(int32_t code) {
  // The range tests rely on the codes from blxYEAR to blxSECOND, and from blxTRIM to blxTRIMRIGHT,
  // being consecutive. A code inserted between them would be taken for a function.
  return code == blxLOWER || code == blxUPPER || (code >= blxYEAR && code <= blxSECOND) || code == blxDATE ||
         code == blxTIME || (code >= blxTRIM && code <= blxTRIMRIGHT);
}

// Call this only with a code that IsFunction accepts, since whatever is not matched earlier is
// treated as one of the trim functions. The offsets need the nk kinds to stand in the same order
// as the blx codes: blxMONTH lies one past blxYEAR and gives nkYear + 1.
uint8_t FunctionKind(int32_t code) {
  switch (code) {
    case blxLOWER:
      return nkLower;
    case blxUPPER:
      return nkUpper;
    case blxDATE:
      return nkDate;
    case blxTIME:
      return nkTime;
    default:
      if (code >= blxYEAR && code <= blxSECOND) return static_cast<uint8_t>(nkYear + (code - blxYEAR));
      return static_cast<uint8_t>(nkTrim + (code - blxTRIM));
  }
}

// Each pair of apostrophes becomes one.
std::string Undouble(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    // Skipping the second apostrophe keeps a pair from being counted again with its neighbour:
    // three in a row give two, four give two.
    if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ++i;
  }
  return out;
}

// A number's text: a 64-bit integer when it is one, else a float.
Variant NumberValue(const std::string& text) {
  int64_t n = 0;
  if (TryStrToInt64(text, n)) return Variant(static_cast<long long>(n));
  double d = 0;
  // A number that fits neither form raises a conversion error with the text in it, not the general
  // filter error that Fail raises.
  if (!TryStrToFloat(text, d)) throw EConvertError(Format("'%s' is not a valid floating point value", text));
  return Variant(d);
}

// Parse and Eval both ask here, so the flag on the root and the null handling during evaluation
// agree on which fields count as calculated.
bool IsCalculatedKind(uint8_t fieldKind) { return fieldKind == 2 || fieldKind == 3; }

}  // namespace

TCondition::~TCondition() {
  // The qualified call names this class's own Clear, because the derived part of the object no
  // longer exists at this point.
  if (FNodes) TCondition::Clear();
}

// Without a data set each name is unknown, and ParseFieldName turns the null into an error.
TFieldDesc* TCondition::FindField(const std::string& name) { return FData ? FData->FindField(name) : nullptr; }

// Each node is pushed onto the front of the FNodes list, and that list owns it. Left and Right are
// plain references, so two parents may share a child, and a node dropped halfway through a failed
// parse is still freed.
TExpressionNode* TCondition::NewNode(uint8_t kind) {
  auto* node = new TExpressionNode();
  node->Kind = kind;
  node->NextNode = FNodes;
  FNodes = node;
  return node;
}

// Frees along NextNode and not down the tree, since ParseBetween shares an operand between two
// parents and a walk over Left and Right would delete it twice.
void TCondition::Clear() {
  while (FNodes) {
    TExpressionNode* next = FNodes->NextNode;
    delete FNodes;
    FNodes = next;
  }
  FRoot = nullptr;
}

void TCondition::Fail() {
  ParseError();
  // ParseError always raises; this holds should an override return.
  throw Exception(mvconsts::sillegalfilter);
}

// Counts how deep the recursive parse methods are, so that text such as a long run of "(" or NOT
// ends in a filter error before the call stack runs out. ParseNot and ParsePrimary each hold one.
TCondition::TNesting::TNesting(TCondition& condition) : FCondition(condition) {
  if (++FCondition.FNesting > MaxFilterNesting) {
    // A constructor that throws gets no matching destructor call, so the increment has to be
    // undone here.
    --FCondition.FNesting;
    FCondition.Fail();
  }
}

// The nesting count does not see long chains, because ParseOr and its siblings build them in a
// loop. "a = 1 AND b = 1 AND c = 1" is already four levels deep: AND, AND, the comparison, the
// operand. Eval and Write recurse over the tree, so its depth is limited here, with an explicit
// stack that does not itself recurse.
void TCondition::CheckDepth(TExpressionNode* root) {
  std::vector<std::pair<const TExpressionNode*, int32_t>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > MaxFilterDepth) Fail();
    if (node->Left) stack.emplace_back(node->Left, depth + 1);
    if (node->Right) stack.emplace_back(node->Right, depth + 1);
  }
}

// The parser looks one lexem ahead. A Parse method starts with its first lexem in FCurrCode and
// leaves the first lexem it did not use there for its caller.
void TCondition::Read() { FCurrCode = FParser->GetNext(FCurrLexem); }

void TCondition::Parse() {
  // The old tree goes before the text is looked at, so a blank text leaves no root and Eval then
  // gives false.
  Clear();
  // The length 33 is needed because the set starts with a NUL character; without it the view would
  // end there and be empty. The set covers the codes 0 to 32.
  const size_t first = FText.find_first_not_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"
                                                                "\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
                                                                "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20",
                                                                33));
  if (first == std::string::npos) return;
  FNesting = 0;
  // A failed parse leaves no nodes behind; the parser goes in any case.
  auto clearOnFailure = OnScopeExit([this] { Clear(); });
  // Guards run in reverse order, so on failure the parser goes first and the nodes after it.
  auto dropParser = OnScopeExit([this] { FParser.reset(); });
  FParser = NewParser<TBoolParser>(FText);
  // Loads the first lexem, which ParseOr expects to find current.
  Read();
  TExpressionNode* root = ParseOr();
  // Walks the flat ownership list, which reaches each node without recursion. One calculated field
  // is enough to mark the root.
  for (TExpressionNode* n = FNodes; n; n = n->NextNode) {
    if (n->Kind == nkField && n->FieldDesc && IsCalculatedKind(n->FieldDesc->GetFieldKind())) {
      root->UsesCalcFields = true;
      break;
    }
  }
  // Catches whatever the grammar could not use, such as the extra ")" in "a = 1)" or the second
  // "=" in "a = 1 = 2".
  if (FCurrCode != lexEndOfText) Fail();
  CheckDepth(root);
  // The root is published only after the checks have passed, and dismissing the guard then keeps
  // the nodes alive.
  FRoot = root;
  clearOnFailure.Dismiss();
}

// The loosest level of the grammar. Each level calls the next tighter one: OR, AND, NOT,
// comparison, sum, product, operand. The loop makes chains lean left, so "a OR b OR c" becomes
// OR(OR(a, b), c).
TExpressionNode* TCondition::ParseOr() {
  TExpressionNode* left = ParseAnd();
  while (FCurrCode == blxOR) {
    Read();
    TExpressionNode* node = NewNode(nkOr);
    node->Left = left;
    node->Right = ParseAnd();
    left = node;
  }
  return left;
}

// Binds tighter than OR: "a OR b AND c" becomes OR(a, AND(b, c)).
TExpressionNode* TCondition::ParseAnd() {
  TExpressionNode* left = ParseNot();
  while (FCurrCode == blxAND) {
    Read();
    TExpressionNode* node = NewNode(nkAnd);
    node->Left = left;
    node->Right = ParseNot();
    left = node;
  }
  return left;
}

// NOT applies to a whole comparison: "NOT a = 1" is "NOT (a = 1)".
TExpressionNode* TCondition::ParseNot() {
  if (FCurrCode != blxNOT) return ParseCompare();
  // The method calls itself for "NOT NOT a", so each NOT has to count as one level of nesting.
  const TNesting nesting(*this);
  Read();
  TExpressionNode* node = NewNode(nkNot);
  node->Left = ParseNot();
  return node;
}

TExpressionNode* TCondition::ParseCompare() {
  TExpressionNode* left = ParseAdd();
  if (!IsComparison(FCurrCode)) return left;
  // Saved because the Read below replaces FCurrCode, while OperatorKind needs both the operator
  // and the lexem that follows it.
  const int32_t op = FCurrCode;
  Read();
  // OperatorKind may read further words of the operator. For "a IS NOT NULL" it consumes NOT and
  // returns nkNotEqual with NULL still current, which ParseAdd below then takes as the right
  // operand.
  TExpressionNode* node = NewNode(OperatorKind(op));
  node->Left = left;
  if (node->Kind == nkBetween || node->Kind == nkNotBetween) return ParseBetween(node);
  node->Right = ParseAdd();
  return node;
}

// Leaning left matters for subtraction: "7 - 2 - 1" is (7 - 2) - 1 = 4, not 6.
TExpressionNode* TCondition::ParseAdd() {
  TExpressionNode* left = ParseMul();
  while (FCurrCode == blxPlus || FCurrCode == blxMinus) {
    const uint8_t kind = FCurrCode == blxPlus ? nkAdd : nkSubtract;
    Read();
    TExpressionNode* node = NewNode(kind);
    node->Left = left;
    node->Right = ParseMul();
    left = node;
  }
  return left;
}

// Leaning left matters for division: "8 / 4 / 2" is (8 / 4) / 2 = 1, not 4.
TExpressionNode* TCondition::ParseMul() {
  TExpressionNode* left = ParsePrimary();
  while (FCurrCode == blxAsterisk || FCurrCode == blxSlash) {
    const uint8_t kind = FCurrCode == blxAsterisk ? nkMultiply : nkDivide;
    Read();
    TExpressionNode* node = NewNode(kind);
    node->Left = left;
    node->Right = ParsePrimary();
    left = node;
  }
  return left;
}

TExpressionNode* TCondition::ParseFieldName(const std::string& name) {
  TFieldDesc* field = FindField(name);
  if (!field) throw Exception(Format(mvconsts::sfieldnotfound, name));
  TExpressionNode* node = NewNode(nkField);
  node->FieldDesc = field;
  // The name as written is kept beside the descriptor, and the S-expression form prints it.
  node->Value = Variant(name);
  return node;
}

// A case ends in one of two ways. It breaks with the last lexem of its operand still current, and
// the Read at the end steps past it, or it returns because a nested call or its own Read has
// already moved on. Mixing the two would skip or repeat a lexem.
TExpressionNode* TCondition::ParsePrimary() {
  const TNesting nesting(*this);
  TExpressionNode* node = nullptr;
  switch (FCurrCode) {
    case lexIdent: {
      std::string name = FCurrLexem;
      Read();
      // A dotted name such as a.b arrives as separate lexems and is joined again into one field
      // name.
      while (FCurrCode == lexSymbol && FCurrLexem == ".") {
        Read();
        if (FCurrCode != lexIdent) break;
        name += "." + FCurrLexem;
        Read();
      }
      return ParseFieldName(name);
    }
    case lexString:
      node = NewNode(nkValue);
      node->Value = Variant(Undouble(FCurrLexem));
      break;
    case lexNumber:
      node = NewNode(nkValue);
      node->Value = NumberValue(FCurrLexem);
      break;
    case blxMinus: {
      Read();
      // Limits what may follow the sign: a second minus, a string or NULL fails here.
      if (FCurrCode != lexIdent && FCurrCode != lexNumber && FCurrCode != blxLeftParen && FCurrCode != blxPlus)
        Fail();
      TExpressionNode* minusOne = NewNode(nkValue);
      minusOne->Value = Variant(-1);
      // A negated operand is stored as a product with -1, so "-5" is printed as (* -1 5). Only the
      // next operand is taken, so "-a * b" is (-1 * a) * b.
      node = NewNode(nkMultiply);
      node->Left = minusOne;
      node->Right = ParsePrimary();
      return node;
    }
    case blxPlus:
      Read();
      if (FCurrCode != lexIdent && FCurrCode != lexNumber && FCurrCode != blxLeftParen && FCurrCode != blxPlus &&
          FCurrCode != blxMinus)
        Fail();
      // A leading plus adds no node; the operand stands alone.
      return ParsePrimary();
    case blxNULL:
      node = NewNode(nkValue);
      node->Value = VarNull();
      break;
    case blxTRUE:
    case blxFALSE:
      node = NewNode(nkValue);
      node->Value = Variant(FCurrCode == blxTRUE);
      break;
    case blxNOT:
      // An operand after an operator ("a = NOT b"): the negation of the
      // next operand.
      Read();
      node = NewNode(nkNot);
      // Takes a single operand, unlike ParseNot, so in "a = NOT b AND c" the AND stays outside the
      // negation.
      node->Left = ParsePrimary();
      return node;
    case blxGETDATE:
      node = NewNode(nkValue);
      // The time is read once, while parsing, and stored as a constant. All records are compared
      // with that same moment until the text is parsed again.
      node->Value = VarFromDateTime(Now());
      break;
    case blxLeftParen:
      Read();
      // Parentheses start again at the loosest level, so a full condition may stand inside them.
      node = ParseOr();
      if (FCurrCode != blxRightParen) Fail();
      break;
    case blxLeftBracket: {
      // Blanks and quotes belong to a bracketed name.
      FParser->SetOmitBlank(false);
      FParser->SetNoStringQuote(true);
      // The name is cut from the raw text, and the lexems read below serve only to find its end.
      // For "[My Field]" start is 2 and the closing bracket is at 10, so 8 characters are taken.
      const int64_t start = FParser->GetPos();
      int64_t end = start;
      {
        // Must run before the Read at the end of this method, which scans the text after the
        // bracket under the normal rules. As a guard it also runs when scanning raises.
        auto restore = OnScopeExit([this] {
          FParser->SetOmitBlank(true);
          FParser->SetNoStringQuote(false);
        });
        for (;;) {
          Read();
          if (FCurrCode == lexEndOfText) {
            // A name without a closing bracket runs to the end of the text. Positions count from 1
            // and end is exclusive, hence the + 1.
            end = FParser->GetTextLength() + 1;
            break;
          }
          if (FCurrCode == blxRightBracket) {
            end = FParser->GetScanStart();
            break;
          }
        }
      }
      node = ParseFieldName(FParser->GetTextRange(start, end - start));
      break;
    }
    // The lexer table does not yield this code; OperatorKind puts it in place of "(" after IN.
    case blxInListParen:
      node = ParseInList();
      break;
    default:
      if (!IsFunction(FCurrCode)) Fail();
      node = ParseFunction();
      break;
  }
  Read();
  return node;
}

// Entered with the opening parenthesis current, and leaves the closing one current for
// ParsePrimary to step past.
TExpressionNode* TCondition::ParseInList() {
  const char separator = FParser->GetDecimalSeparator();
  // Inside the list a comma separates items, so it must not be read as a decimal separator: in a
  // locale with a decimal comma, "1,2" means two items here. This has to be set before the Read
  // that scans the first item.
  FParser->SetDecimalSeparator('.');
  std::vector<Variant> items;
  {
    auto restore = OnScopeExit([this, separator] { FParser->SetDecimalSeparator(separator); });
    Read();
    // "IN ()" is an error and not a list that matches nothing.
    if (FCurrCode == blxRightParen || FCurrCode == lexEndOfText) Fail();
    while (FCurrCode != blxRightParen && FCurrCode != lexEndOfText) {
      if (FCurrCode == lexSymbol && FCurrLexem == ",") {
        Read();
        continue;
      }
      std::string sign;
      if (FCurrCode == blxMinus || FCurrCode == blxPlus) {
        // The sign joins the digits before conversion because -9223372036854775808 fits in 64 bits
        // while its digits without the sign do not.
        sign = FCurrCode == blxMinus ? "-" : "";
        Read();
      }
      if (FCurrCode == lexNumber) {
        std::string text = sign + FCurrLexem;
        int64_t n = 0;
        if (TryStrToInt64(text, n)) {
          items.emplace_back(static_cast<long long>(n));
        } else {
          // The list was scanned with a point, but NumberValue converts by the default format
          // settings. Where those use a comma, "2.5" becomes "2,5" first.
          for (char& c : text)
            if (c == '.') c = DefaultFormatSettings().DecimalSeparator;
          items.push_back(NumberValue(text));
        }
      } else if (FCurrCode == lexString) {
        items.emplace_back(Undouble(FCurrLexem));
      } else {
        Fail();
      }
      Read();
    }
    if (FCurrCode != blxRightParen) Fail();
  }
  TExpressionNode* node = NewNode(nkValue);
  // The whole list becomes one constant holding an array, which Eval tries item by item.
  node->Value = VarArrayOf(items);
  return node;
}

// The function does not become the parent of its argument: it is hung on the argument's Left and
// the argument is returned. A field or constant node with a Left therefore means "apply this
// function to my value", as ToSExpression and Eval both expect.
TExpressionNode* TCondition::ParseFunction() {
  TExpressionNode* function = NewNode(FunctionKind(FCurrCode));
  Read();
  if (FCurrCode != blxLeftParen) Fail();
  Read();
  // Only a plain name or a string may be the argument. ParsePrimary then returns a field or
  // constant node, whose Left is still free to hold the function.
  if (FCurrCode != lexIdent && FCurrCode != lexString) Fail();
  TExpressionNode* argument = ParsePrimary();
  if (FCurrCode != blxRightParen) Fail();
  argument->Left = function;
  return argument;
}

// Called after the operator has been read, so FCurrCode is the lexem behind it. On return,
// FCurrCode is the first lexem of the right operand.
uint8_t TCondition::OperatorKind(int32_t code) {
  switch (code) {
    case blxEqual:
    case blxGreater:
    case blxLess:
    case blxGreaterOrEqual:
    case blxLessOrEqual:
    case blxNotEqual:
      // Needs the six comparison codes and the six kinds to stand in the same order.
      return static_cast<uint8_t>(nkEqual + (code - blxEqual));
    case blxLIKE:
      return nkLike;
    case blxBETWEEN:
      return nkBetween;
    case blxPlus:
      return nkAdd;
    case blxMinus:
      return nkSubtract;
    case blxAsterisk:
      return nkMultiply;
    case blxSlash:
      return nkDivide;
    case blxAND:
      return nkAnd;
    case blxOR:
      return nkOr;
    case blxIS:
      // The NULL stays current: it becomes the right operand.
      if (FCurrCode == blxNULL) return nkEqual;
      if (FCurrCode != blxNOT) Fail();
      Read();
      if (FCurrCode != blxNULL) Fail();
      return nkNotEqual;
    case blxNOT:
      if (FCurrCode == blxLIKE) {
        Read();
        return nkNotLike;
      }
      if (FCurrCode == blxIN) {
        Read();
        if (FCurrCode != blxLeftParen) Fail();
        // Renames the parenthesis so that ParsePrimary parses a value list instead of a condition
        // in parentheses.
        FCurrCode = blxInListParen;
        return nkNotIn;
      }
      if (FCurrCode == blxBETWEEN) {
        Read();
        return nkNotBetween;
      }
      // Fail does not return, so control does not run on into the IN case.
      Fail();
    case blxIN:
      if (FCurrCode != blxLeftParen) Fail();
      FCurrCode = blxInListParen;
      return nkIn;
    default:
      Fail();
  }
}

// Rewrites BETWEEN as two comparisons, so Eval needs no case for it. "x BETWEEN 1 AND 5" becomes
// AND(x >= 1, x <= 5), and NOT BETWEEN becomes OR(x < 1, x > 5). The node passed in is reused as
// the first comparison.
TExpressionNode* TCondition::ParseBetween(TExpressionNode* node) {
  const bool negated = node->Kind == nkNotBetween;
  // ParseAdd stops at AND, so the AND between the bounds is not mistaken for the logical one.
  node->Right = ParseAdd();
  if (FCurrCode != blxAND) Fail();
  TExpressionNode* second = NewNode(negated ? nkGreater : nkLessOrEqual);
  // Both comparisons point to the same left operand. This works because the node list, not the
  // tree, owns the nodes.
  second->Left = node->Left;
  node->Kind = negated ? nkLess : nkGreaterOrEqual;
  TExpressionNode* join = NewNode(negated ? nkOr : nkAnd);
  join->Left = node;
  join->Right = second;
  Read();
  // The upper bound has to start with a string, a number or a minus sign; a field name is refused
  // here.
  if (FCurrCode != lexString && FCurrCode != lexNumber && FCurrCode != blxMinus) Fail();
  second->Right = ParseAdd();
  return join;
}

// Gives false when there is no tree or no data set, so a caller has to treat a blank filter
// separately if it is to accept records.
bool TCondition::Eval(void* recBuf) { return FRoot && FData && FData->EvalFilter(FRoot, recBuf); }

void TFilter::ParseError() { throw Exception(mvconsts::sillegalfilter); }

// ---- S-expressions -------------------------------------------------------------------

namespace {

const char* KindName(uint8_t kind) {
  switch (kind) {
    case nkEqual: return "=";
    case nkGreater: return ">";
    case nkLess: return "<";
    case nkGreaterOrEqual: return ">=";
    case nkLessOrEqual: return "<=";
    case nkNotEqual: return "<>";
    case nkAnd: return "AND";
    case nkOr: return "OR";
    case nkNot: return "NOT";
    case nkLike: return "LIKE";
    case nkNotLike: return "NOT-LIKE";
    case nkIn: return "IN";
    case nkNotIn: return "NOT-IN";
    case nkLower: return "LOWER";
    case nkUpper: return "UPPER";
    case nkYear: return "YEAR";
    case nkMonth: return "MONTH";
    case nkDay: return "DAY";
    case nkHour: return "HOUR";
    case nkMinute: return "MINUTE";
    case nkSecond: return "SECOND";
    case nkDate: return "DATE";
    case nkTime: return "TIME";
    case nkTrim: return "TRIM";
    case nkTrimLeft: return "TRIMLEFT";
    case nkTrimRight: return "TRIMRIGHT";
    case nkAdd: return "+";
    case nkSubtract: return "-";
    case nkMultiply: return "*";
    case nkDivide: return "/";
    default: return "?";
  }
}

// Null is tested first because the later branches convert the value. An array calls back here for
// each item, so IN (1, 'a') shows its list as (LIST 1 'a').
std::string ConstantText(const Variant& v) {
  if (VarIsNull(v)) return "NULL";
  if (VarIsArray(v)) {
    std::string s = "(LIST";
    for (int32_t i = VarArrayLowBound(v, 1); i <= VarArrayHighBound(v, 1); ++i)
      s += " " + ConstantText(VarArrayGet(v, {i}));
    return s + ")";
  }
  if (VarType(v) == varBoolean) return v.AsBoolean() ? "TRUE" : "FALSE";
  // Text as it is, between apostrophes (no escapes: the form shows the value).
  if (VarIsStr(v)) return "'" + VarToStr(v) + "'";
  if (VarType(v) == varDate) return "#" + DateTimeToStr(VarToDateTime(v)) + "#";
  return VarToStr(v);
}

// Writes operator first: "a = 1 AND NOT b = 2" becomes (AND (= a 1) (NOT (= b 2))). A BETWEEN
// appears as the two comparisons it was rewritten into.
void Write(const TExpressionNode* n, std::string& out) {
  if (!n) {
    out += "()";
    return;
  }
  if (n->Kind == nkField || n->Kind == nkValue) {
    std::string text = n->Kind == nkField ? VarToStr(n->Value) : ConstantText(n->Value);
    if (n->Kind == nkField && text.find(' ') != std::string::npos) text = "[" + text + "]";
    // A Left on a field or constant is the function applied to it, so UPPER(name) is written as
    // (UPPER name).
    if (n->Left) {
      out += "(" + std::string(KindName(n->Left->Kind)) + " " + text + ")";
    } else {
      out += text;
    }
    return;
  }
  out += "(";
  out += KindName(n->Kind);
  out += " ";
  Write(n->Left, out);
  // NOT has one operand, and writing its missing Right would add an empty "()".
  if (n->Kind != nkNot) {
    out += " ";
    Write(n->Right, out);
  }
  out += ")";
}

}  // namespace

std::string TCondition::ToSExpression() const {
  std::string out;
  if (FRoot) Write(FRoot, out);
  return out;
}

// ---- Wildcards ---------------------------------------------------------------------------

namespace {

// The byte length of the UTF-8 sequence at s[i]; 1 for a byte that starts
// no valid sequence.
size_t CodePointLength(std::string_view s, size_t i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  // Malformed text advances by one byte however far U8_NEXT moved, so pattern and value are cut up
  // by the same rule.
  if (c < 0) return 1;
  return static_cast<size_t>(pos) - i;
}

// Text is a view into the pattern string, so an item must not outlive it. It stays empty for
// AnyRun.
struct TPatternItem {
  enum { Literal, AnyOne, AnyRun } Kind;
  std::string_view Text;
};

}  // namespace

// The whole value has to match, and case counts. "%" and "*" stand for a run of characters,
// possibly empty, "_" for one character, and a backslash takes the sign after it literally.
bool MatchPattern(const std::string& value, const std::string& pattern) {
  std::vector<TPatternItem> items;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    // A backslash before another character, or at the very end, falls through and is an ordinary
    // literal.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == '%' || next == '*' || next == '\\' || next == '_') {
        items.push_back({TPatternItem::Literal, std::string_view(pattern).substr(i + 1, 1)});
        i += 2;
        continue;
      }
    }
    if (c == '%' || c == '*') {
      items.push_back({TPatternItem::AnyRun, {}});
      ++i;
      continue;
    }
    const size_t n = CodePointLength(pattern, i);
    items.push_back({c == '_' ? TPatternItem::AnyOne : TPatternItem::Literal, std::string_view(pattern).substr(i, n)});
    i += n;
  }
  // The value is split into code points so that "_" covers a whole character, even one of several
  // bytes.
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < value.size();) {
    const size_t n = CodePointLength(value, i);
    chars.push_back(std::string_view(value).substr(i, n));
    i += n;
  }
  // Greedy matching that returns to the last run wildcard on a mismatch.
  size_t v = 0, p = 0;
  // runItem is the last run wildcard met, and runChar is the first character not yet given to it.
  // For "aab" against "%ab", the first "a" matches and then "b" fails on the second "a"; the
  // wildcard takes one character, matching resumes at index 1 and succeeds.
  size_t runItem = std::string::npos, runChar = 0;
  while (v < chars.size()) {
    if (p < items.size() && items[p].Kind != TPatternItem::AnyRun &&
        (items[p].Text == chars[v] || items[p].Kind == TPatternItem::AnyOne)) {
      ++v;
      ++p;
    } else if (p < items.size() && items[p].Kind == TPatternItem::AnyRun) {
      runItem = p++;
      runChar = v;
    } else if (runItem != std::string::npos) {
      // Only the last wildcard is tried again: the items before it already match, and giving an
      // earlier one more characters could not help the rest.
      p = runItem + 1;
      v = ++runChar;
    } else {
      return false;
    }
  }
  while (p < items.size() && items[p].Kind == TPatternItem::AnyRun) ++p;
  // Items still left need characters the value no longer has. An empty value therefore matches
  // only a pattern that is empty or made of run wildcards.
  return p == items.size();
}

// ---- Evaluation ------------------------------------------------------------------------------

namespace {

bool IsDateTimeType(uint16_t t) { return t == dtDate || t == dtTime || t == dtDateTime; }

// AND, OR and NOT are left out because Eval handles them apart, without fetching both operands
// first. The ranges depend on the order of the nk kinds.
bool IsBinaryKind(uint8_t k) { return (k >= nkEqual && k <= nkNotEqual) || (k >= nkLike && k <= nkNotIn) || (k >= nkAdd && k <= nkDivide); }

bool IsArithmetic(uint8_t k) { return k >= nkAdd && k <= nkDivide; }

// Null and empty count as false, so a condition with no known answer does not select a record.
bool IsTrue(const Variant& v) { return !VarIsEmptyOrNull(v) && v.AsBoolean(); }

// A text compared with a date or time field: by the locale's date-time
// format, else by the variant conversion (which raises for no date).
Variant AsDateTime(const Variant& v) {
  if (!VarIsStr(v)) return v;
  TDateTime d = 0;
  if (TryStrToDateTime(VarToStr(v), d)) return VarFromDateTime(d);
  return VarFromDateTime(VarToDateTime(v));
}

bool SameDateTime(const Variant& a, const Variant& b) {
  // Dates are fractions of a day held in floating point, so equality is tested in whole
  // milliseconds, 86400000 to the day. A difference of 0.0000000001 day is 0.00864 ms and counts
  // as equal.
  return std::llround((VarToDateTime(a) - VarToDateTime(b)) * 86400000.0) == 0;
}

std::string CaseMapped(const std::string& s, bool upper) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Bytes that form no valid character are copied unchanged, so malformed text keeps its
      // content.
      out.append(s, static_cast<size_t>(start), static_cast<size_t>(i - start));
      continue;
    }
    // Maps one code point to one code point, so letters whose capital form takes two letters, such
    // as the German sharp s, stay as they are.
    c = upper ? u_toupper(c) : u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
    (void)error;
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// Strips every code unit up to 32, which includes tabs and line breaks, but not a no-break space.
std::u16string Trimmed(std::u16string s, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && s[b] <= 32) ++b;
  if (right)
    while (e > b && s[e - 1] <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace

void TData::EvalNode(TExpressionNode* node, bool& calcFieldRead, Variant& result) {
  Eval(node, calcFieldRead, result);
}

// The record buffer is handed down through FFilterRecBuf, from which Eval reads its fields. The
// earlier value is put back even when evaluation raises, so a call made during another evaluation
// does not disturb the outer one.
bool TData::EvalFilter(TExpressionNode* root, void* recBuf) {
  void* saved = FFilterRecBuf;
  FFilterRecBuf = recBuf;
  Variant result;
  bool calcFieldRead = false;
  {
    auto restore = OnScopeExit([this, saved] { FFilterRecBuf = saved; });
    EvalNode(root, calcFieldRead, result);
  }
  return IsTrue(result);
}

// Expects a value that is not null; the callers in Eval check this first. Text given to a date or
// time function is converted by StrToDate or StrToTime and raises when it does not fit.
Variant TData::ApplyFilterFunction(uint8_t kind, const Variant& value) {
  switch (kind) {
    case nkLower:
    case nkUpper:
      return Variant(CaseMapped(VarToStr(value), kind == nkUpper));
    case nkYear:
    case nkMonth:
    case nkDay: {
      const TDateTime d = VarIsStr(value) ? StrToDate(VarToStr(value)) : VarToDateTime(value);
      uint16_t year, month, day;
      DecodeDate(d, year, month, day);
      return Variant(kind == nkYear ? year : kind == nkMonth ? month : day);
    }
    case nkHour:
    case nkMinute:
    case nkSecond: {
      const TDateTime d = VarIsStr(value) ? StrToTime(VarToStr(value)) : VarToDateTime(value);
      uint16_t hour, minute, second, msec;
      DecodeTime(d, hour, minute, second, msec);
      return Variant(kind == nkHour ? hour : kind == nkMinute ? minute : second);
    }
    case nkDate:
      if (VarIsStr(value)) return VarFromDateTime(StrToDate(VarToStr(value)));
      // The whole part of a date-time counts days and the fraction is the time of day: 45000.75
      // gives 45000 here and 0.75, which is 18:00, under nkTime.
      return VarFromDateTime(std::trunc(VarToDateTime(value)));
    case nkTime: {
      if (VarIsStr(value)) return VarFromDateTime(StrToTime(VarToStr(value)));
      const TDateTime d = VarToDateTime(value);
      return VarFromDateTime(d - std::trunc(d));
    }
    case nkTrim:
    case nkTrimLeft:
    case nkTrimRight:
      // Each side is trimmed unless the kind names only the other one, so plain nkTrim trims both.
      return Variant(Trimmed(VarToWideStr(value), kind != nkTrimRight, kind != nkTrimLeft));
    default:
      ::AssertFailed("No filter function of kind " + std::to_string(kind), "MemData", __LINE__);
  }
}

// Works in two ways. Binary operators fetch both operands and then compute, while the other kinds
// evaluate their children only as needed. calcFieldRead is only ever set to true, so one flag can
// gather the answer for the whole tree.
void TData::Eval(TExpressionNode* node, bool& calcFieldRead, Variant& result) {
  LX_ASSERT(node, "Filter node is nil");
  result = Variant(false);
  // When set, a null result reaches the caller as null; otherwise the last line turns it into
  // False.
  bool keepNull = false;
  const uint8_t kind = node->Kind;

  if (IsBinaryKind(kind)) {
    LX_ASSERT(node->Left && node->Right, "Filter operator without operands");
    Variant left, right;
    bool leftIsDate = false, leftIsBoolean = false, rightIsDate = false;
    const bool likeKind = kind == nkLike || kind == nkNotLike;
    // Fields and constants are read directly and not through Eval, which would turn a null into
    // False and make "a IS NULL" impossible to answer.
    auto operand = [&](TExpressionNode* child, bool isLeft, Variant& v) {
      switch (child->Kind) {
        case nkField: {
          TFieldDesc* f = child->FieldDesc;
          GetFieldAsVariant(f, FFilterRecBuf, v);
          const uint16_t t = f->GetDataType();
          if (isLeft) {
            leftIsDate = IsDateTimeType(t);
            leftIsBoolean = t == dtBoolean;
          } else {
            rightIsDate = IsDateTimeType(t);
          }
          if (IsCalculatedKind(f->GetFieldKind())) {
            calcFieldRead = true;
            if (VarIsNull(v)) keepNull = true;
          }
          break;
        }
        case nkValue:
          v = child->Value;
          break;
        case nkNot:
          if (likeKind) {
            // For "(NOT a) LIKE 'x'" the plain value of a is fetched, since a truth value could
            // not be matched with a pattern. The negation is applied to the match further down.
            Eval(child->Left, calcFieldRead, v);
          } else {
            Eval(child, calcFieldRead, v);
          }
          break;
        default:
          if (IsArithmetic(child->Kind)) {
            Eval(child, calcFieldRead, v);
          } else {
            v = Variant();
          }
          break;
      }
    };
    operand(node->Left, true, left);
    operand(node->Right, false, right);
    // A date field on one side turns text on the other into a date. Other values pass unchanged,
    // so "YEAR(d) = 2020" still compares two numbers.
    if (leftIsDate) right = AsDateTime(right);
    if (rightIsDate) left = AsDateTime(left);
    for (auto [child, v] : {std::pair<TExpressionNode*, Variant*>{node->Left, &left}, {node->Right, &right}}) {
      // Fetching the operands directly also passed over their functions, so these are applied
      // here. The kind is checked because in an arithmetic node Left is an operand, not a
      // function.
      if ((child->Kind == nkField || child->Kind == nkValue) && child->Left && !VarIsNull(*v))
        *v = ApplyFilterFunction(child->Left->Kind, *v);
    }

    const bool anyNull = VarIsNull(left) || VarIsNull(right);
    // An ordering with null is false, not unknown, so "NOT (a > 1)" is true for a record where a
    // is null.
    if (anyNull && kind >= nkGreater && kind <= nkLessOrEqual) {
      result = Variant(false);
      return;
    }
    // Arithmetic with a null gives null, and that null stays: a comparison
    // above sees a null operand, not False.
    if (anyNull && IsArithmetic(kind)) {
      result = VarNull();
      return;
    }

    switch (kind) {
      case nkEqual:
      case nkNotEqual:
      case nkLike:
      case nkNotLike:
      case nkIn:
      case nkNotIn: {
        // A single right operand is treated as a list of one, so equality, LIKE and IN share the
        // loop below.
        std::vector<Variant> candidates;
        if (VarIsArray(right)) {
          for (int32_t i = VarArrayLowBound(right, 1); i <= VarArrayHighBound(right, 1); ++i)
            candidates.push_back(VarArrayGet(right, {i}));
        } else {
          candidates.push_back(right);
        }
        const bool negatedLike = likeKind && node->Left->Kind == nkNot;
        bool match = false;
        for (const Variant& c : candidates) {
          // A null on either side is never a pattern: "x IS NULL" asks for
          // null, not for an empty text.
          const bool pattern = !VarIsNull(left) && !VarIsNull(c) &&
                               ((VarIsStr(left) && VarType(c) != varDate) || (VarIsStr(c) && kind != nkEqual));
          // Wildcards work for "=" too when the left side is text: name = 'Sm%' matches "Smith".
          // When only the right side is text, "=" compares plainly while the other operators here
          // still match by pattern, as in "5 LIKE '5%'".
          if (pattern) {
            match = MatchPattern(VarToStr(left), VarToStr(c));
            if (negatedLike) match = !match;
          } else if (leftIsBoolean) {
            // A Boolean field is compared by truth value, so the constant may have another type
            // that converts to Boolean.
            match = VarIsNull(left) || VarIsNull(c) ? left == c : left.AsBoolean() == c.AsBoolean();
          } else if (VarType(left) == varDate && VarType(c) == varDate) {
            match = SameDateTime(left, c);
          } else {
            match = left == c;
          }
          if (match) break;
        }
        // Negated after the loop, so NOT IN holds only when no item matches.
        if (kind == nkNotEqual || kind == nkNotLike || kind == nkNotIn) match = !match;
        result = Variant(match);
        break;
      }
      case nkGreater:
        result = Variant(left > right);
        break;
      case nkLess:
        result = Variant(left < right);
        break;
      case nkGreaterOrEqual:
        result = Variant(left >= right);
        break;
      case nkLessOrEqual:
        result = Variant(left <= right);
        break;
      case nkAdd:
        result = left + right;
        break;
      case nkSubtract:
        result = left - right;
        break;
      case nkMultiply:
        result = left * right;
        break;
      case nkDivide:
        // A null dividend stays null (variant arithmetic), whatever the divisor.
        if (!VarIsNull(left) && !VarIsNull(right) && right == Variant(0)) {
          // A zero divisor gives a floating-point result and does not reach the variant division:
          // 5 / 0 is plus infinity, -5 / 0 is minus infinity and 0 / 0 is NaN.
          if (left == Variant(0))
            result = Variant(std::numeric_limits<float>::quiet_NaN());
          else if (left > Variant(0))
            result = Variant(std::numeric_limits<double>::infinity());
          else
            result = Variant(-std::numeric_limits<double>::infinity());
        } else {
          result = left / right;
        }
        break;
      default:
        break;
    }
  } else {
    switch (kind) {
      case nkAnd: {
        Variant v;
        Eval(node->Left, calcFieldRead, v);
        bool truth = IsTrue(v);
        // The right side is skipped when the left is false, so its fields are not read and cannot
        // set calcFieldRead.
        if (truth) {
          Eval(node->Right, calcFieldRead, v);
          truth = IsTrue(v);
        }
        result = Variant(truth);
        break;
      }
      case nkOr: {
        Variant v;
        Eval(node->Left, calcFieldRead, v);
        bool truth = IsTrue(v);
        // The right side is evaluated only when the left is not true, so a true left side also
        // hides errors the right would raise.
        if (!truth) {
          Eval(node->Right, calcFieldRead, v);
          truth = IsTrue(v);
        }
        result = Variant(truth);
        break;
      }
      case nkNot: {
        Variant v;
        Eval(node->Left, calcFieldRead, v);
        // A null operand counts as false, so its negation is true.
        result = Variant(!IsTrue(v));
        break;
      }
      case nkValue:
        result = node->Value;
        if (node->Left && !VarIsNull(result)) result = ApplyFilterFunction(node->Left->Kind, result);
        break;
      // Reached when a field stands as a condition of its own, such as a Boolean field in "Active
      // AND a = 1".
      case nkField: {
        TFieldDesc* f = node->FieldDesc;
        GetFieldAsVariant(f, FFilterRecBuf, result);
        if (node->Left) {
          if (VarIsNull(result))
            keepNull = true;
          else
            result = ApplyFilterFunction(node->Left->Kind, result);
        }
        // A null from a calculated field is passed on as null, so a caller of EvalNode can tell it
        // from False. EvalFilter treats the two alike.
        if (IsCalculatedKind(f->GetFieldKind())) {
          calcFieldRead = true;
          if (VarIsNull(result)) keepNull = true;
        }
        break;
      }
      default:
        ::AssertFailed("Filter node of kind " + std::to_string(kind) + " evaluated on its own", "MemData",
                       __LINE__);
    }
  }
  // Null arithmetic has already returned above and so is not changed to False here.
  if (VarIsNull(result) && !keepNull) result = Variant(false);
}
