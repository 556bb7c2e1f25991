// Connection strings: parsing, applying, converting and building.
#include "access/LxConnectionString.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/LxTypes.h"

// The %s marks in these texts are filled by Format at the point of raising, in the order they
// stand, so a changed text must keep their number and order.
const char* const SConnectParamNameMissing = "Connection parameter name missing";
const char* const SConnectParamAddedTwice = "Connection parameter can't be added twice: %s";
const char* const SConnectParamNameUnknown = "Connection parameter name is unknown: %s";
const char* const SInvalidConnectParamValue = "Invalid connection parameter or value:\r\n  %s=%s";
const char* const SConnectParamInternalError = "Internal error\r\nConnection parameter: %s";
const char* const SHiddenValue = "********";
// Takes no argument: a name that holds the NUL is not shown.
const char* const SConnectParamNulName = "A connection parameter name holds a NUL character";
const char* const SConnectParamNulValue = "The value of the connection parameter %s holds a NUL character";

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as a blank. Control characters, tab and NUL among them, do count as blanks.
bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Folds the letters a to z only, so the result does not depend on the locale and the bytes of
// UTF-8 names pass unchanged. AddParam stores its names folded this way and ApplyParams folds the
// names it looks up, which is what lets MatchesName compare exactly.
std::string UpperCase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Integer kinds of one to eight bytes and Boolean, held by value.
bool IsOrdinalVariant(const Variant& v) {
  return v.VType() == varBoolean || (!VarIsByRef(v) && VarIsOrdinal(v));
}

// Decimal, or hexadecimal after "$" or "0x", with an optional sign; leading
// blanks allowed.
int32_t ParseIntValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlankChar(text[i])) ++i;
  bool negative = false;
  // The sign is taken before the base mark, so "-$10" is -16, while "$-10" is refused further
  // down.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  // "$1F" and "0x1F" both give 31. A mark with no digits after it, such as "$" alone, leaves an
  // empty rest, which is refused below.
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Read in 64 bits, so a number just outside the 32-bit range is still seen with its true size:
  // "$FFFFFFFF" becomes 4294967295 and fails the range test instead of turning into -1.
  int64_t magnitude = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, magnitude, base);
  int64_t value = negative ? -magnitude : magnitude;
  // The whole rest must be digits: "12a" and "12 " stop before the end and are refused. from_chars
  // would itself accept a minus, so a second sign, as in "--5", needs its own test.
  if (first == last || ec != std::errc() || ptr != last || (first < last && (*first == '-' || *first == '+')) ||
      value < INT32_MIN || value > INT32_MAX)
    throw EConvertError(Format("'%s' is not a valid integer value", text));
  return static_cast<int32_t>(value);
}

// Beside the two words, in any case of letters, a finite number is accepted: "0" is false and
// "0.5" is true. from_chars takes neither leading blanks nor a plus sign, so " 1" and "+1" raise.
bool ParseBoolValue(const std::string& text) {
  if (SameTextAscii(text, "True")) return true;
  if (SameTextAscii(text, "False")) return false;
  double number = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, number);
  // from_chars also reads "inf" and "nan"; isfinite keeps them from counting as true.
  if (first != last && ec == std::errc() && ptr == last && std::isfinite(number)) return number != 0;
  throw EConvertError(Format("'%s' is not a valid boolean value", text));
}

// The message with every occurrence of secret replaced.
std::string HideSecret(std::string message, const std::string& secret) {
  // An empty secret would be found at every position, and the text would fill with masks.
  if (secret.empty()) return message;
  size_t pos = 0;
  while ((pos = message.find(secret, pos)) != std::string::npos) {
    message.replace(pos, secret.size(), SHiddenValue);
    // The search goes on behind the mask. With the secret "*" it would otherwise find the stars
    // just put in and never end.
    pos += std::char_traits<char>::length(SHiddenValue);
  }
  return message;
}

// The name of the pair of a connection string in which the NUL at `at`
// stands, as the grammar splits the text: pairs end at ";" and the name at
// the first "=", both outside double quotes. Empty when the NUL is in the
// name itself.
std::string NameAroundNul(const std::string& text, size_t at) {
  // For "User=a;Password=x" followed by a NUL, the second pair starts at 7 and its "=" stands at
  // 15, so the name is the 8 characters from 7, "Password".
  size_t segment = 0, equal = std::string::npos;
  bool quoted = false;
  for (size_t i = 0; i < at; ++i) {
    const char c = text[i];
    // A doubled quote inside a quoted value flips the state twice and so leaves it as it was.
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ';') {
      segment = i + 1;
      // A new pair has no "=" yet. Without this reset, a NUL in the second pair's name would be
      // reported under the first pair's name.
      equal = std::string::npos;
    } else if (!quoted && c == '=' && equal == std::string::npos) {
      equal = i;
    }
  }
  if (equal == std::string::npos) return std::string();
  std::string name = TrimBlanks(text.substr(segment, equal - segment));
  return name.find('\0') == std::string::npos ? name : std::string();
}

// A NUL would end the value in the start-up packet, where the rest became
// further parameters of the server's choosing: refused before anything is
// parsed or applied. The value itself is never shown (it may be a secret).
void CheckNoNul(const std::string& text) {
  // Only the first NUL is looked at, since one is enough to refuse the text.
  const size_t at = text.find('\0');
  if (at == std::string::npos) return;
  const std::string name = NameAroundNul(text, at);
  if (name.empty()) throw ELxUsageError(SConnectParamNulName);
  throw ELxUsageError(Format(SConnectParamNulValue, name));
}

}  // namespace

// ---- TConnectionStringParam -------------------------------------------------

bool TConnectionStringParam::MatchesName(const std::string& upperText) const {
  // upperText must already be folded by UpperCase; the comparison is exact.
  if (UpperName == upperText) return true;
  for (const std::string& s : UpperSynonyms)
    if (s == upperText) return true;
  return false;
}

// The two passes are separate so that a full name wins over a prefixed one wherever they stand.
// With Names "cxOn", "On" and Prefix "cx", the text "On" gives 1, not 0.
int32_t TConnectionStringParam::StrToEnum(const std::string& text) const {
  if (TypeInfo == nullptr) return -1;
  const auto& names = TypeInfo->Names;
  for (size_t i = 0; i < names.size(); ++i)
    if (SameTextAscii(names[i], text)) return static_cast<int32_t>(i);
  for (size_t i = 0; i < names.size(); ++i)
    if (SameTextAscii(names[i], Prefix + text)) return static_cast<int32_t>(i);
  return -1;
}

std::string TConnectionStringParam::EnumToStr(int32_t value) const {
  // The range is tested before the cast, because a negative value would become a huge index.
  if (TypeInfo == nullptr || value < 0 || static_cast<size_t>(value) >= TypeInfo->Names.size())
    throw Exception("Could not convert into enumeration");
  const std::string& name = TypeInfo->Names[static_cast<size_t>(value)];
  // The prefix is compared with its case, unlike in StrToEnum; a name that does not begin with it
  // is returned whole.
  if (!Prefix.empty() && name.compare(0, Prefix.size(), Prefix) == 0) return name.substr(Prefix.size());
  return name;
}

// ---- TConnectionStringBuilder -----------------------------------------------

TConnectionStringBuilder::TConnectionStringBuilder(TGetPropEvent getProp, TSetPropEvent setProp)
    : FGetPropEvent(getProp), FSetPropEvent(setProp) {}

TConnectionStringBuilder::~TConnectionStringBuilder() { FExtBuilder.reset(); }

// Runs after the constructor and not in it: InitParams is pure virtual, and a call made during
// construction would not reach the derived class that registers the keys.
void TConnectionStringBuilder::Init() {
  InitParams();
  LX_ASSERT(static_cast<bool>(FGetPropEvent) && static_cast<bool>(FSetPropEvent),
            "TConnectionStringBuilder needs both property events");
}

TConnectionStringParam* TConnectionStringBuilder::AddParam(uint8_t priority, const std::string& name,
                                                           const std::vector<std::string>& synonyms, int32_t code,
                                                           uint16_t varType, const Variant& defaultValue,
                                                           const TEnumTypeInfo* typeInfo, const std::string& prefix) {
  // A known code reuses its entry, so a derived builder can redefine a key without moving it in
  // the table, and pointers to the entry stay valid. Each field is then written again, so nothing
  // of the former definition remains.
  TConnectionStringParam* param = FindParamByCode(code);
  if (param == nullptr) {
    param = new TConnectionStringParam();
    FParams.AddObject(param);
  }
  param->Priority = priority;
  param->Name = name;
  param->UpperName = UpperCase(name);
  param->Synonyms = synonyms;
  param->UpperSynonyms.clear();
  for (const std::string& s : synonyms) param->UpperSynonyms.push_back(UpperCase(s));
  param->Code = code;
  param->VarType = varType;
  param->Default = defaultValue;
  // Null means no skip values; AddParamEnum sets them after this call.
  param->SkipValues = VarNull();
  param->TypeInfo = typeInfo;
  param->Prefix = prefix;
  // The mark is worked out from the code at each registration, so SetParamSecret has to be called
  // after AddParam, or its choice is overwritten.
  param->Secret = IsSecretPropCode(code);
  return param;
}

TConnectionStringParam* TConnectionStringBuilder::AddParamEnum(uint8_t priority, const std::string& name,
                                                               const std::vector<std::string>& synonyms, int32_t code,
                                                               uint16_t varType, const Variant& defaultValue,
                                                               const std::vector<Variant>& skipValues,
                                                               const TEnumTypeInfo* typeInfo,
                                                               const std::string& prefix) {
  TConnectionStringParam* param = AddParam(priority, name, synonyms, code, varType, defaultValue, typeInfo, prefix);
  param->SkipValues = VarArrayOf(skipValues);
  return param;
}

// A code that is not in the table is passed over silently.
void TConnectionStringBuilder::SetParamSecret(int32_t code, bool secret) {
  if (TConnectionStringParam* param = FindParamByCode(code)) param->Secret = secret;
}

// Searches from the end, so the key added last wins if a code occurs more than once.
TConnectionStringParam* TConnectionStringBuilder::FindParamByCode(int32_t code) const {
  for (int32_t i = GetParamCount() - 1; i >= 0; --i)
    if (GetParam(i)->Code == code) return GetParam(i);
  return nullptr;
}

// An ignored key gets no default and is not written. ApplyParams still takes its name out of the
// list, so the name is accepted in a text and its value dropped.
bool TConnectionStringBuilder::IgnoreParam(int32_t) const { return false; }

void TConnectionStringBuilder::GetParamValue(const TConnectionStringParam& param, Variant& value) {
  FGetPropEvent(param.Code, value);
}

void TConnectionStringBuilder::SetParamValue(const TConnectionStringParam& param, const Variant& value) {
  FSetPropEvent(param.Code, value);
}

void TConnectionStringBuilder::ConvertVariantToStr(const TConnectionStringParam& param, const Variant& value,
                                                   std::string& result) {
  // These three kinds have no text form. AddParamToString returns early for a null property, so a
  // null that arrives here comes from elsewhere, such as an entry of the skip values.
  if (VarIsEmpty(value)) throw Exception("Value can't be Empty");
  if (VarIsNull(value)) throw Exception("Value can't be Null");
  if (value.VType() == varUnknown) throw Exception("Value can't be Unknown");
  // A string passes unchanged for the integer, Boolean and enumeration kinds: it is not checked to
  // be a number or a known name.
  bool isStr = VarIsStr(value);
  switch (param.VarType) {
    case cpInteger:
      if (isStr)
        result = value.AsString();
      else if (IsOrdinalVariant(value))
        result = std::to_string(value.AsInteger());
      else
        throw Exception("Could not convert into ordinal value");
      break;
    case cpBoolean:
      if (isStr)
        result = value.AsString();
      else if (value.VType() == varBoolean)
        result = value.AsBoolean() ? "True" : "False";
      else
        throw Exception("Could not convert into boolean value");
      break;
    case cpString: result = value.AsString(); break;
    case cpEnum:
      if (isStr)
        result = value.AsString();
      else if (IsOrdinalVariant(value))
        result = param.EnumToStr(value.AsInteger());
      else
        throw Exception("Could not convert into enumeration");
      break;
    default: throw Exception("Unknown parameter type");
  }
}

void TConnectionStringBuilder::ConvertStrToVariant(const TConnectionStringParam& param, const std::string& text,
                                                   Variant& result) {
  switch (param.VarType) {
    case cpInteger: result = ParseIntValue(text); break;
    case cpBoolean: result = ParseBoolValue(text); break;
    case cpString: result = text; break;
    case cpEnum: {
      // A name the enumeration does not know raises nothing: the key's default is handed on. The
      // same happens when the key has no TypeInfo, as StrToEnum then gives -1.
      int32_t value = param.StrToEnum(text);
      if (value < 0)
        result = param.Default;
      else
        result = value;
      break;
    }
    default: throw Exception("Unknown parameter type");
  }
}

void TConnectionStringBuilder::ParamParsed(const std::string&, const std::string&, bool) {}

// The length test keeps a lone quote from serving as both the opening and the closing one.
bool TConnectionStringBuilder::IsQuoted(const std::string& text) const {
  return text.size() > 1 && text.front() == '"' && text.back() == '"';
}

// The two characters that divide pairs and names. An override that leaves one out would let such a
// value be split when the text is read again.
void TConnectionStringBuilder::GetQuoteChars(TCharSet& chars) const { chars = MakeCharSet(";="); }

// The old extension is freed before the class changes, and null leaves the builder without one.
// The new extension works on the same two property events, so both builders read and write the
// same properties.
void TConnectionStringBuilder::SetExtBuilderClass(TConnectionStringBuilderClass builderClass) {
  FreeExtBuilder();
  FExtBuilderClass = builderClass;
  if (builderClass != nullptr) FExtBuilder = builderClass(FGetPropEvent, FSetPropEvent);
}

void TConnectionStringBuilder::FreeExtBuilder() { FExtBuilder.reset(); }

void TConnectionStringBuilder::ResetDefaults() {
  for (int32_t i = 0; i < GetParamCount(); ++i) {
    const TConnectionStringParam& param = *GetParam(i);
    // A null default means the key has none, so its property keeps the value it had.
    if (!IgnoreParam(param.Code) && !VarIsNull(param.Default)) SetParamValue(param, param.Default);
  }
}

void TConnectionStringBuilder::SetParamString(const TConnectionStringParam& param, const std::string& text) {
  try {
    Variant value;
    ConvertStrToVariant(param, text, value);
    SetParamValue(param, value);
  } catch (const EConnectionStringError&) {
    // Already in its final form; wrapping it again would repeat the parameter text.
    throw;
  } catch (const std::exception& e) {
    // A secret never reaches the message, neither as the value nor inside
    // the caught message.
    std::string shown = param.Secret ? std::string(SHiddenValue) : text;
    std::string inner = param.Secret ? HideSecret(e.what(), text) : std::string(e.what());
    throw EConnectionStringError(Format(SInvalidConnectParamValue, param.Name, shown) + "\r\n" + inner);
  }
}

// True tells ApplyExtraParams to drop the entry, and nothing after that applies the value. The
// base accepts no name, so leftovers end in the unknown name error of SetConnectionStringText.
bool TConnectionStringBuilder::IsSynonymAllowed(const std::string&, const std::string&) { return false; }

void TConnectionStringBuilder::ApplyExtraParams(TStrValueStringList& list) {
  // The index stays put after a deletion, because the next entry has moved into the freed place.
  for (int32_t i = 0; i < list.Count();) {
    if (IsSynonymAllowed(list.GetKey(i), list.GetValueFromIndex(i)))
      list.Delete(i);
    else
      ++i;
  }
}

// The reverse of UnquoteValue: a;b"c contains a dividing character, so it is written as "a;b""c"
// with the inner quote doubled.
std::string TConnectionStringBuilder::QuoteValue(const std::string& text) const {
  if (IsQuoted(text)) return text;
  TCharSet chars;
  GetQuoteChars(chars);
  // A value with a blank at either end is quoted too: unquoted, the blank
  // would be trimmed when the text is read again.
  bool needs = !text.empty() && (IsBlankChar(text.front()) || IsBlankChar(text.back()));
  for (char c : text)
    if (InCharSet(c, chars)) {
      needs = true;
      break;
    }
  if (!needs) return text;
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

void TConnectionStringBuilder::AddParamToString(std::string& text, const TConnectionStringParam& param) {
  try {
    Variant value;
    GetParamValue(param, value);
    if (VarIsNull(value)) return;
    // An empty string is no number, Boolean or enumeration name, so it is treated as not set. For
    // a string key it is a real value and goes on to the comparison with the default.
    if (param.VarType != cpString && VarIsStr(value) && value.AsString().empty()) return;
    std::string s;
    ConvertVariantToStr(param, value, s);
    // Values are compared as texts, so the integer 15 equals a default given as "15", while the
    // string "true" differs from "True". Skip values are looked at only when the key has a
    // default.
    if (!VarIsNull(param.Default)) {
      std::string d;
      ConvertVariantToStr(param, param.Default, d);
      if (s == d) return;
      const Variant& skip = param.SkipValues;
      if (VarIsArray(skip)) {
        int32_t low = VarArrayLowBound(skip, 1), high = VarArrayHighBound(skip, 1);
        for (int32_t i = low; i <= high; ++i) {
          std::string t;
          ConvertVariantToStr(param, VarArrayGet(skip, {i}), t);
          if (s == t) return;
        }
      } else if (!VarIsNull(skip)) {
        std::string t;
        ConvertVariantToStr(param, skip, t);
        if (s == t) return;
      }
    }
    // The separator depends on the text so far, so an extension builder can append to the output
    // of the main one.
    if (!text.empty()) text += ';';
    text += param.Name + "=" + QuoteValue(s);
  } catch (const EConnectionStringError&) {
    throw;
  } catch (const std::exception& e) {
    throw EConnectionStringError(Format(SConnectParamInternalError, param.Name) + "\r\n" + e.what());
  }
}

void TConnectionStringBuilder::AfterBuildString(std::string&) {}

void TConnectionStringBuilder::BuildString(std::string& text) {
  // Higher priorities are written first, and keys of one priority keep their table order. A
  // priority above 4 is never visited, here or in ApplyParams, so such a key would be neither
  // written nor read.
  for (int priority = 4; priority >= 0; --priority)
    for (int32_t i = 0; i < GetParamCount(); ++i) {
      const TConnectionStringParam& param = *GetParam(i);
      if (param.Priority == priority && !IgnoreParam(param.Code)) AddParamToString(text, param);
    }
}

void TConnectionStringBuilder::GetConnectionString(std::string& text) {
  // BuildString appends, so old content has to go first. Both AfterBuildString hooks run only when
  // the keys of both builders are in the text.
  text.clear();
  BuildString(text);
  if (FExtBuilder) FExtBuilder->BuildString(text);
  AfterBuildString(text);
  if (FExtBuilder) FExtBuilder->AfterBuildString(text);
}

std::string TConnectionStringBuilder::GetConnectionString() {
  std::string text;
  GetConnectionString(text);
  return text;
}

// A failed text puts the previous one back, once: a previous text that fails
// too is not retried, and the first error is the one raised.
void TConnectionStringBuilder::SetConnectionString(const std::string& text) {
  // Taken before any property changes, as it is what a failure returns to. An equal text returns
  // at once without writing properties.
  std::string previous = GetConnectionString();
  if (text == previous) return;
  // The defaults come first, so a key left out of the new text falls back to its default instead
  // of keeping the value of the old text.
  auto apply = [this](const std::string& t) {
    if (FExtBuilder) FExtBuilder->ResetDefaults();
    ResetDefaults();
    SetConnectionStringText(t);
  };
  try {
    apply(text);
  } catch (...) {
    try {
      apply(previous);
    } catch (...) {
    }
    throw;
  }
}

void TConnectionStringBuilder::ApplyParams(TStrValueStringList& list) {
  // Two names of one key (a key and its synonym, or two synonyms) are the
  // key given twice, as the same name twice is: neither silently wins.
  std::vector<const TConnectionStringParam*> seen;
  for (int32_t i = 0; i < list.Count(); ++i) {
    // This first pass writes nothing, so a repeated key is refused before this builder has applied
    // any value of the list.
    const std::string upper = UpperCase(list.GetKey(i));
    for (int32_t k = 0; k < GetParamCount(); ++k) {
      const TConnectionStringParam* param = GetParam(k);
      if (!param->MatchesName(upper)) continue;
      if (std::find(seen.begin(), seen.end(), param) != seen.end())
        throw EConnectionStringError(Format(SConnectParamAddedTwice, list.GetKey(i)));
      seen.push_back(param);
      break;
    }
  }
  // Order in the text does not decide order of application: a key of priority 4 is set before one
  // of priority 0 even if it stands last. Within one priority the text order holds.
  for (int priority = 4; priority >= 0; --priority) {
    for (int32_t i = 0; i < list.Count();) {
      std::string upper = UpperCase(list.GetKey(i));
      const TConnectionStringParam* match = nullptr;
      for (int32_t k = 0; k < GetParamCount() && match == nullptr; ++k) {
        const TConnectionStringParam* param = GetParam(k);
        if (param->Priority == priority && param->MatchesName(upper)) match = param;
      }
      if (match == nullptr) {
        ++i;
        continue;
      }
      if (!IgnoreParam(match->Code)) SetParamString(*match, list.GetValueFromIndex(i));
      // Applied entries are removed; what remains is offered to the extension builder and the
      // extra parameters.
      list.Delete(i);
    }
  }
}

void TConnectionStringBuilder::SetConnectionStringText(const std::string& text) {
  // The whole text is parsed before a value is applied. The main builder then picks first, so a
  // name known to both builders goes to the main one, and whatever nobody took is an unknown name.
  std::unique_ptr<TStrValueStringList> list = ParseConnectionString(text, false, this);
  ApplyParams(*list);
  if (FExtBuilder) FExtBuilder->ApplyParams(*list);
  ApplyExtraParams(*list);
  if (FExtBuilder) FExtBuilder->ApplyExtraParams(*list);
  if (list->Count() > 0) throw EConnectionStringError(Format(SConnectParamNameUnknown, list->GetKey(0)));
}

// Quotes are the one way to give a value that begins or ends with a blank
// (a password may): inside them every character is kept.
void TConnectionStringBuilder::UnquoteValue(const std::string& text, bool& quoted, std::string& result) {
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    std::string inner = text.substr(1, text.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // Two quotes in a row give one: the inner text a""b becomes a"b. A single quote is kept as
      // it is.
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    result = std::move(out);
    quoted = true;
  } else {
    result = text;
    quoted = false;
  }
}

std::unique_ptr<TStrValueStringList> TConnectionStringBuilder::ParseConnectionString(
    const std::string& text, bool allowDuplicates, TConnectionStringBuilder* builder) {
  CheckNoNul(text);
  auto list = std::make_unique<TStrValueStringList>();
  std::unique_ptr<TConnectionStringParser> parser = NewParser<TConnectionStringParser>(TrimBlanks(text));
  // Names and values are put together again from lexemes, so blanks must come back too; otherwise
  // "a b" would turn into "ab".
  parser->SetOmitBlank(false);
  parser->SetOmitComment(false);
  parser->SetCommentBegin(std::string());
  parser->SetQuotedString(true);
  // Words keep their letters as written (AND, NOT and OR are keywords).
  parser->SetUppercase(false);
  // Turns other errors of the lexer into the connection string error, so that a text that can't be
  // read raises one type.
  auto next = [&parser]() {
    try {
      return parser->GetNextCode();
    } catch (const EConnectionStringError&) {
      throw;
    } catch (const std::exception& e) {
      throw EConnectionStringError(e.what());
    }
  };
  int32_t code;
  do {
    std::string name;
    code = next();
    while (code != lexEqual && code != lexSemicolon && code != lexEndOfText) {
      name += parser->GetLexem();
      code = next();
    }
    name = TrimBlanks(name);
    // "=5" is an error, while an empty pair, as in "a=1;;b=2" or after a final ";", is passed
    // over. The continue jumps to the loop condition, so the end of the text still ends the loop.
    if (code == lexEqual && name.empty()) throw EConnectionStringError(SConnectParamNameMissing);
    if (name.empty()) continue;
    std::string value;
    if (code != lexEndOfText) {
      code = next();
      // Only ";" or the end stops a value, so "a=b=c" gives a the value "b=c".
      while (code != lexSemicolon && code != lexEndOfText) {
        value += parser->GetLexem();
        code = next();
      }
    }
    bool quoted;
    std::string unquoted;
    // Trimming comes before unquoting: blanks around the quotes go, and those inside them stay.
    UnquoteValue(TrimBlanks(value), quoted, unquoted);
    // The hook hears a pair before the check for duplicates, so it may be told of a name that is
    // refused right after.
    if (builder) builder->ParamParsed(name, unquoted, quoted);
    int32_t index;
    if (!allowDuplicates && list->Find(name, index))
      throw EConnectionStringError(Format(SConnectParamAddedTwice, name));
    list->Add(name, unquoted);
  } while (code != lexEndOfText);
  return list;
}
