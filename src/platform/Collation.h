// Locale-aware comparison of UTF-16 text.
//
// Texts are compared by the collation rules of the user's locale: the first
// of LC_ALL, LC_COLLATE and LANG that is set, read once at the first
// comparison; "C", "POSIX" or none selects the root (locale-neutral) rules.
// Hyphens and apostrophes count as ordinary symbols (a string sort, not a
// word sort). The case-sensitive comparison distinguishes every difference
// up to case; the case-insensitive one ignores case (and the other
// third-level differences such as character width), but still tells accents
// apart.
#pragma once

#include <cstdint>
#include <string>

// Compares len1 units of s1 with len2 units of s2; a length of -1 takes the
// text up to its terminating zero unit. A nullptr text is the empty text.
// Answers -1, 0 or 1.
int32_t LocaleCompareW(const char16_t* s1, int32_t len1, const char16_t* s2, int32_t len2,
                       bool ignoreCase);

// The locale whose rules the comparisons use ("" for the root rules).
std::string CollationLocaleName();
