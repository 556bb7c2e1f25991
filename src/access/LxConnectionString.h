// Connection strings: "name=value;name=value" texts parsed into a builder's
// table of keys (with synonyms, property codes and value kinds) and written
// back from the current property values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "core/LxFunctions.h"
#include "core/LxParser.h"
#include "core/LxTypes.h"
#include "platform/Variant.h"

class EConnectionStringError : public Exception {
 public:
  LX_CLASS(EConnectionStringError, Exception)
  using Exception::Exception;
};

// Message texts of this unit.
extern const char* const SConnectParamNameMissing;    // "Connection parameter name missing"
extern const char* const SConnectParamAddedTwice;     // "Connection parameter can't be added twice: %s"
extern const char* const SConnectParamNameUnknown;    // "Connection parameter name is unknown: %s"
extern const char* const SInvalidConnectParamValue;   // "Invalid connection parameter or value:\r\n  %s=%s"
extern const char* const SConnectParamInternalError;  // "Internal error\r\nConnection parameter: %s"
// What error texts show in place of a secret value.
extern const char* const SHiddenValue;                // "********"
// A NUL anywhere in a text is refused (ELxUsageError) before it is parsed.
extern const char* const SConnectParamNulName;   // "A connection parameter name holds a NUL character"
extern const char* const SConnectParamNulValue;  // "The value of the connection parameter %s holds a NUL character"

// Value kinds of keys.
constexpr uint16_t cpInteger = 3;
constexpr uint16_t cpBoolean = 11;
constexpr uint16_t cpString = 256;
constexpr uint16_t cpEnum = 511;

// The run-time description of an enumeration: the value names, the value
// being the index.
struct TEnumTypeInfo {
  std::vector<std::string> Names;
};

// One key of a builder's table.
class TConnectionStringParam : public TObject {
 public:
  LX_CLASS(TConnectionStringParam, TObject)
  TConnectionStringParam() = default;

  // True when UpperName or one of UpperSynonyms equals upperText.
  bool MatchesName(const std::string& upperText) const;
  // The value named text (ignoring case), else the value named Prefix +
  // text; -1 when neither.
  int32_t StrToEnum(const std::string& text) const;
  // The value's name without Prefix; raises for a value outside the type.
  std::string EnumToStr(int32_t value) const;

  uint8_t Priority = 0;
  std::string Name;
  std::string UpperName;
  std::vector<std::string> Synonyms;
  std::vector<std::string> UpperSynonyms;
  int32_t Code = 0;
  uint16_t VarType = 0;
  Variant Default;     // null: the key has no default
  Variant SkipValues;  // null, one value, or an array of values never written
  const TEnumTypeInfo* TypeInfo = nullptr;  // kind 511 only; not owned
  std::string Prefix;
  // The value is a secret: error texts never show it.
  bool Secret = false;
};

// Reads (code, value) and writes (code, value) a property.
using TGetPropEvent = TLxEvent<int32_t, Variant&>;
using TSetPropEvent = TLxEvent<int32_t, const Variant&>;

class TConnectionStringBuilder;
// A builder class: makes a builder over the two events and runs its Init.
using TConnectionStringBuilderClass = std::unique_ptr<TConnectionStringBuilder> (*)(TGetPropEvent getProp,
                                                                                    TSetPropEvent setProp);

class TConnectionStringBuilder : public TObject {
 public:
  LX_CLASS(TConnectionStringBuilder, TObject)
  TConnectionStringBuilder(TGetPropEvent getProp, TSetPropEvent setProp);
  ~TConnectionStringBuilder() override;
  TConnectionStringBuilder(const TConnectionStringBuilder&) = delete;
  TConnectionStringBuilder& operator=(const TConnectionStringBuilder&) = delete;

  // The second half of construction: InitParams, then the check that both
  // events are given.
  virtual void Init();

  // Registers the keys.
  virtual void InitParams() = 0;
  virtual bool IgnoreParam(int32_t code) const;
  virtual void GetParamValue(const TConnectionStringParam& param, Variant& value);
  virtual void SetParamValue(const TConnectionStringParam& param, const Variant& value);
  virtual void ConvertVariantToStr(const TConnectionStringParam& param, const Variant& value, std::string& result);
  virtual void ConvertStrToVariant(const TConnectionStringParam& param, const std::string& text, Variant& result);
  virtual void ParamParsed(const std::string& name, const std::string& value, bool quoted);
  virtual void SetConnectionStringText(const std::string& text);
  virtual bool IsQuoted(const std::string& text) const;
  // The characters that force quoting of a value.
  virtual void GetQuoteChars(TCharSet& chars) const;
  virtual void SetExtBuilderClass(TConnectionStringBuilderClass builderClass);
  virtual void FreeExtBuilder();
  virtual void ResetDefaults();
  virtual void SetParamString(const TConnectionStringParam& param, const std::string& text);
  virtual bool IsSynonymAllowed(const std::string& name, const std::string& value);
  virtual void ApplyExtraParams(TStrValueStringList& list);
  virtual void AddParamToString(std::string& text, const TConnectionStringParam& param);
  virtual void AfterBuildString(std::string& text);

  // Registers a key (replacing, in place, the last key with the same code).
  TConnectionStringParam* AddParam(uint8_t priority, const std::string& name, const std::vector<std::string>& synonyms,
                                   int32_t code, uint16_t varType, const Variant& defaultValue,
                                   const TEnumTypeInfo* typeInfo = nullptr, const std::string& prefix = std::string());
  // The same with values that are never written.
  TConnectionStringParam* AddParamEnum(uint8_t priority, const std::string& name,
                                       const std::vector<std::string>& synonyms, int32_t code, uint16_t varType,
                                       const Variant& defaultValue, const std::vector<Variant>& skipValues,
                                       const TEnumTypeInfo* typeInfo = nullptr,
                                       const std::string& prefix = std::string());
  // Marks the key of a code as secret (the generic password codes are).
  void SetParamSecret(int32_t code, bool secret = true);

  void GetConnectionString(std::string& text);
  std::string GetConnectionString();
  void SetConnectionString(const std::string& text);

  // When text is one double-quoted value: the inner text with every
  // character kept, doubled quotes halved, quoted True; else text itself and
  // quoted False.
  static void UnquoteValue(const std::string& text, bool& quoted, std::string& result);
  // The name/value pairs of a text, values trimmed and unquoted; builder
  // (when given) hears ParamParsed for each. The caller owns the list.
  static std::unique_ptr<TStrValueStringList> ParseConnectionString(const std::string& text, bool allowDuplicates,
                                                                    TConnectionStringBuilder* builder = nullptr);

  int32_t GetParamCount() const { return FParams.Count(); }
  TConnectionStringParam* GetParam(int32_t index) const {
    return static_cast<TConnectionStringParam*>(FParams.GetObject(index));
  }
  TConnectionStringParam* FindParamByCode(int32_t code) const;
  TConnectionStringBuilder* GetExtBuilder() const { return FExtBuilder.get(); }

 protected:
  void ApplyParams(TStrValueStringList& list);
  void BuildString(std::string& text);
  std::string QuoteValue(const std::string& text) const;

  TLxObjectList FParams;
  TGetPropEvent FGetPropEvent;
  TSetPropEvent FSetPropEvent;
  TConnectionStringBuilderClass FExtBuilderClass = nullptr;
  std::unique_ptr<TConnectionStringBuilder> FExtBuilder;
};

// The generic builder: no keys of its own; ignores code -8.
class TLxConnectionStringBuilder : public TConnectionStringBuilder {
 public:
  LX_CLASS(TLxConnectionStringBuilder, TConnectionStringBuilder)
  using TConnectionStringBuilder::TConnectionStringBuilder;
  void InitParams() override {}
  bool IgnoreParam(int32_t code) const override { return code == -8; }
};

// Makes a builder of class T over the events and runs its Init.
template <class T>
std::unique_ptr<T> NewConnectionStringBuilder(TGetPropEvent getProp, TSetPropEvent setProp) {
  auto builder = std::make_unique<T>(getProp, setProp);
  builder->Init();
  return builder;
}
template <class T>
std::unique_ptr<TConnectionStringBuilder> CreateConnectionStringBuilderAs(TGetPropEvent getProp,
                                                                          TSetPropEvent setProp) {
  return NewConnectionStringBuilder<T>(getProp, setProp);
}

// The lexer of connection strings: double-quoted strings only, no comments.
class TConnectionStringParser : public TParser {
 public:
  LX_CLASS(TConnectionStringParser, TParser)
  using TParser::TParser;
  bool IsStringQuote(char c) const override { return c == '"'; }
  bool IsInlineComment(char, int64_t) const override { return false; }
};
