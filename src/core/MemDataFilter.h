// The in-memory data engine: filter expressions. A filter text such as
// "Price > 10 AND UPPER(Name) LIKE 'A%'" is parsed once into a tree of
// TExpressionNode objects owned by a TCondition; the record store evaluates
// the tree per record (TData::EvalNode).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/LxParser.h"
#include "platform/Variant.h"

class TData;
class TFieldDesc;

// ---- Lexeme codes of the filter lexer ----------------------------------------

constexpr int32_t blxEqual = 1;
constexpr int32_t blxGreater = 2;
constexpr int32_t blxLess = 3;
constexpr int32_t blxGreaterOrEqual = 4;
constexpr int32_t blxLessOrEqual = 5;
constexpr int32_t blxNotEqual = 6;
constexpr int32_t blxLeftParen = 7;
constexpr int32_t blxInListParen = 8;  // the "(" that opens the list of IN (no text)
constexpr int32_t blxRightParen = 9;
constexpr int32_t blxMinus = 10;
constexpr int32_t blxPlus = 11;
constexpr int32_t blxAsterisk = 12;
constexpr int32_t blxSlash = 13;
constexpr int32_t blxLeftBracket = 14;
constexpr int32_t blxRightBracket = 15;
constexpr int32_t blxAND = 16;
constexpr int32_t blxFALSE = 17;
constexpr int32_t blxIS = 18;
constexpr int32_t blxLIKE = 19;
constexpr int32_t blxNOT = 20;
constexpr int32_t blxNULL = 21;
constexpr int32_t blxOR = 22;
constexpr int32_t blxTRUE = 23;
constexpr int32_t blxIN = 24;
constexpr int32_t blxLOWER = 25;
constexpr int32_t blxUPPER = 26;
constexpr int32_t blxBETWEEN = 27;
constexpr int32_t blxYEAR = 28;
constexpr int32_t blxMONTH = 29;
constexpr int32_t blxDAY = 30;
constexpr int32_t blxHOUR = 31;
constexpr int32_t blxMINUTE = 32;
constexpr int32_t blxSECOND = 33;
constexpr int32_t blxGETDATE = 34;
constexpr int32_t blxDATE = 35;
constexpr int32_t blxTIME = 36;
constexpr int32_t blxTRIM = 37;
constexpr int32_t blxTRIMLEFT = 38;
constexpr int32_t blxTRIMRIGHT = 39;

// The symbols and keywords of filter texts; built once, on first use, by
// the language's thread-safe initialisation of a local static.
const TLexemList& BoolSymbolLexems();
const TLexemList& BoolKeywordLexems();

// The filter lexer: TParser's characters, comments and decimal separator
// with the two tables above; strings in either quote.
class TBoolParser : public TParser {
 public:
  LX_CLASS(TBoolParser, TParser)
  explicit TBoolParser(std::string text) : TParser(std::move(text)) {}
  void InitParser() override;
  // False while NoStringQuote is set, else '"' or '\''.
  bool IsStringQuote(char c) const override;
  // To the closing quote; two apostrophes in a row are stepped over as one
  // unit whatever the quote (the lexeme keeps them doubled).
  void ScanToQuoteEnd(char quote) override;

  bool GetNoStringQuote() const { return FNoStringQuote; }
  void SetNoStringQuote(bool value) { FNoStringQuote = value; }

 private:
  bool FNoStringQuote = false;
};

// ---- The expression tree ------------------------------------------------------

enum : uint8_t {
  nkEqual = 1,  // also IS NULL
  nkGreater = 2,
  nkLess = 3,
  nkGreaterOrEqual = 4,
  nkLessOrEqual = 5,
  nkNotEqual = 6,  // also IS NOT NULL
  nkAnd = 7,
  nkOr = 8,
  nkNot = 9,  // operand in Left
  nkField = 10,
  nkValue = 11,
  nkLike = 14,
  nkNotLike = 15,
  nkIn = 16,
  nkNotIn = 17,
  nkLower = 18,
  nkUpper = 19,
  nkBetween = 20,     // only while parsing
  nkNotBetween = 21,  // only while parsing
  nkYear = 22,
  nkMonth = 23,
  nkDay = 24,
  nkHour = 25,
  nkMinute = 26,
  nkSecond = 27,
  nkDate = 28,
  nkTime = 29,
  nkTrim = 30,
  nkTrimLeft = 31,
  nkTrimRight = 32,
  nkAdd = 33,
  nkSubtract = 34,
  nkMultiply = 35,
  nkDivide = 36,
};

// One node. Binary nodes hold their operands in Left and Right, nkNot its
// operand in Left; a field or value node may hold in Left the function node
// that applies to its value.
class TExpressionNode : public TObject {
 public:
  LX_CLASS(TExpressionNode, TObject)
  TExpressionNode* NextNode = nullptr;  // the owning condition's chain
  uint8_t Kind = 0;
  TExpressionNode* Left = nullptr;   // not owned
  TExpressionNode* Right = nullptr;  // not owned
  TFieldDesc* FieldDesc = nullptr;   // not owned
  // The constant of a value node, the name of a field node, the array of an
  // IN list.
  Variant Value;
  // On the root only: some field node names a calculated field.
  bool UsesCalcFields = false;
};

// A parsed Boolean expression over the fields of a record set. Nodes are
// shared within a tree (BETWEEN uses its operand twice): the condition owns
// every node it created through the chain and frees them only there.
class TCondition : public TObject {
 public:
  LX_CLASS(TCondition, TObject)
  // data: not owned.
  TCondition(TData* data, std::string text) : FData(data), FText(std::move(text)) {}
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;
  ~TCondition() override;

  // Raises the error of a text that does not parse.
  [[noreturn]] virtual void ParseError() = 0;
  // The field of that name, or nullptr.
  virtual TFieldDesc* FindField(const std::string& name);
  // Builds the tree from Text; on any error there is no tree afterwards.
  virtual void Parse();
  // Frees every node.
  virtual void Clear();

  const std::string& GetText() const { return FText; }
  void SetText(std::string value) { FText = std::move(value); }
  TExpressionNode* GetRoot() const { return FRoot; }
  bool GetHasExpression() const { return FRoot != nullptr; }
  bool GetUsesCalcFields() const { return FRoot && FRoot->UsesCalcFields; }
  // The expression's truth for a record.
  bool Eval(void* recBuf);
  // The tree as an S-expression: (AND (> Price 10) (LIKE (UPPER Name) 'A%'));
  // texts stand between apostrophes as they are, names with blanks in
  // brackets, IN lists as (LIST ...), dates between "#".
  std::string ToSExpression() const;

 protected:
  TData* FData;

 private:
  // Parsing and evaluation recurse: texts that nest deeper than these
  // limits are refused as illegal, so that they never exhaust the stack.
  static constexpr int32_t MaxFilterNesting = 1000;  // parentheses, signs, NOT
  static constexpr int32_t MaxFilterDepth = 4000;    // levels of the tree
  class TNesting {
   public:
    explicit TNesting(TCondition& condition);
    ~TNesting() { --FCondition.FNesting; }
    TNesting(const TNesting&) = delete;
    TNesting& operator=(const TNesting&) = delete;

   private:
    TCondition& FCondition;
  };
  void CheckDepth(TExpressionNode* root);
  [[noreturn]] void Fail();
  TExpressionNode* NewNode(uint8_t kind);
  void Read();
  TExpressionNode* ParseOr();
  TExpressionNode* ParseAnd();
  TExpressionNode* ParseNot();
  TExpressionNode* ParseCompare();
  TExpressionNode* ParseAdd();
  TExpressionNode* ParseMul();
  TExpressionNode* ParsePrimary();
  TExpressionNode* ParseFieldName(const std::string& name);
  TExpressionNode* ParseInList();
  TExpressionNode* ParseFunction();
  TExpressionNode* ParseBetween(TExpressionNode* node);
  uint8_t OperatorKind(int32_t code);

  TExpressionNode* FRoot = nullptr;
  TExpressionNode* FNodes = nullptr;
  std::unique_ptr<TBoolParser> FParser;
  int32_t FCurrCode = 0;
  int32_t FNesting = 0;
  std::string FCurrLexem;
  std::string FText;
};

// A record set's filter: a condition whose syntax error is "Illegal filter
// expression".
class TFilter : public TCondition {
 public:
  LX_CLASS(TFilter, TCondition)
  TFilter(TData* data, std::string text) : TCondition(data, std::move(text)) {}
  [[noreturn]] void ParseError() override;
};

// The wildcard match of =, <>, LIKE and IN: "%" and "*" stand for any run of
// characters, "_" for one character (one code point of UTF-8 text), "\"
// before "%", "*", "\" or "_" makes it literal; case-sensitive.
bool MatchPattern(const std::string& value, const std::string& pattern);
