#include "platform/Collation.h"

#include <cstdlib>
#include <cstring>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include "platform/SysUtils.h"

namespace {

// The user's locale from the environment, in ICU's form: "de_DE.UTF-8@euro"
// becomes "de_DE"; "C" and "POSIX" become the root locale "".
std::string UserLocaleName() {
  const char* value = nullptr;
  for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    value = std::getenv(var);
    if (value && *value) break;
    value = nullptr;
  }
  if (!value) return std::string();
  std::string name(value);
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return std::string();
  return name;
}

// Two collators opened once for the whole process and only read afterwards:
// ICU's comparison takes a const collator and may be called from any number
// of threads at once; only setting attributes writes to it, and that happens
// here, before the collators are published by the static initialisation.
class TCollators {
 public:
  TCollators() : FLocale(UserLocaleName()) {
    FCaseSensitive = Open(UCOL_TERTIARY);
    FCaseInsensitive = Open(UCOL_SECONDARY);
  }
  ~TCollators() {
    ucol_close(FCaseSensitive);
    ucol_close(FCaseInsensitive);
  }
  TCollators(const TCollators&) = delete;
  TCollators& operator=(const TCollators&) = delete;

  const UCollator* Get(bool ignoreCase) const { return ignoreCase ? FCaseInsensitive : FCaseSensitive; }
  const std::string& Locale() const { return FLocale; }

 private:
  UCollator* Open(UColAttributeValue strength) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open(FLocale.c_str(), &status);
    if (U_FAILURE(status)) {
      // An unknown or broken locale name: fall back to the root rules.
      if (c) ucol_close(c);
      FLocale.clear();
      status = U_ZERO_ERROR;
      c = ucol_open("", &status);
      if (U_FAILURE(status))
        throw Exception(Format("Cannot open the collation rules: %s", u_errorName(status)));
    }
    // Punctuation and symbols are not ignorable: "co-op" sorts before "coat".
    ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
    // Secondary strength ignores case (a third-level difference) and keeps
    // accents (second level); no separate case level is added.
    ucol_setAttribute(c, UCOL_CASE_LEVEL, UCOL_OFF, &status);
    ucol_setAttribute(c, UCOL_STRENGTH, strength, &status);
    ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
    if (U_FAILURE(status)) {
      ucol_close(c);
      throw Exception(Format("Cannot set up the collation rules: %s", u_errorName(status)));
    }
    return c;
  }

  std::string FLocale;
  UCollator* FCaseSensitive = nullptr;
  UCollator* FCaseInsensitive = nullptr;
};

const TCollators& Collators() {
  static const TCollators collators;
  return collators;
}

}  // namespace

int32_t LocaleCompareW(const char16_t* s1, int32_t len1, const char16_t* s2, int32_t len2,
                       bool ignoreCase) {
  static const char16_t empty[1] = {0};
  if (!s1) s1 = empty, len1 = 0;
  if (!s2) s2 = empty, len2 = 0;
  if (len1 < -1 || len2 < -1) throw Exception("Invalid text length for comparison");
  UCollationResult r = ucol_strcoll(Collators().Get(ignoreCase), s1, len1, s2, len2);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::string CollationLocaleName() { return Collators().Locale(); }
