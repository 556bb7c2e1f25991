/*
 * Converts text between UTF-8 and UTF-16 and tests either form for well-formedness. Utf8SequenceAt
 * decides what a valid UTF-8 sequence is; the UTF-8 converter, validator and single-character
 * decoder all go through it, so they agree on where an error starts and how long it is. The two
 * Append functions do the conversion: they enlarge the destination for the worst case, write
 * through a raw pointer and trim it at the end. The Utf8ToUtf16 and Utf16ToUtf8 functions and
 * their strict forms call them with an empty destination.
 */
#include "platform/Unicode.h"

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is
// ill-formed; in that case `bad` receives the length of its maximal subpart
// (at least 1), the bytes that one replacement character stands for.
inline size_t Utf8SequenceAt(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  uint8_t b0 = p[i];
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // A smaller second byte after 0xE0 would encode a value below U+0800, which has a shorter
    // form; 0xF0 has the same limit for values below U+10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // 0x80..0xBF cannot start a sequence, 0xC0 and 0xC1 could start only overlong ones, and
    // 0xF5..0xFF would lie above U+10FFFF.
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n) {
      bad = k;
      return 0;
    }
    uint8_t b = p[i + k];
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted, because it may start a character of its own: in E2 82
      // 41 the bad part is two bytes long and the 41 is then read as "A".
      bad = k;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

[[noreturn]] void RaiseBadUtf8(size_t offset) {
  throw EEncodingError(Format("Invalid UTF-8 sequence at byte offset %d", static_cast<int>(offset)));
}

[[noreturn]] void RaiseUnpairedSurrogate(char16_t unit, size_t index) {
  throw EEncodingError(Format("Unpaired surrogate U+%04X at index %d", static_cast<unsigned>(unit),
                              static_cast<int>(index)));
}

}  // namespace

size_t DecodeUtf8Char(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  return Utf8SequenceAt(s, i, cp, bad);
}

void AppendUtf8ToUtf16(std::string_view s, std::u16string& dest, bool strict) {
  // Everything before start belongs to the caller and is kept; a strict failure cuts dest back to
  // it. The text s must not lie in dest's own buffer, since the resize may move that buffer.
  const size_t start = dest.size();
  dest.resize(start + s.size());  // never more units than bytes
  char16_t* out = dest.data() + start;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      *out++ = p[i++];
      continue;
    }
    char32_t cp;
    size_t bad = 0;
    size_t len = Utf8SequenceAt(s, i, cp, bad);
    if (len == 0) {
      if (strict) {
        dest.resize(start);
        RaiseBadUtf8(i);
      }
      *out++ = ReplacementChar;
      i += bad;
      continue;
    }
    if (cp >= 0x10000) {
      // The 20 bits left after the subtraction are split into two halves: U+1F600 becomes 0xF600,
      // whose upper bits 0x3D give D83D and whose lower bits 0x200 give DE00.
      cp -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(cp);
    }
    i += len;
  }
  dest.resize(static_cast<size_t>(out - dest.data()));
}

void AppendUtf16ToUtf8(std::u16string_view s, std::string& dest, bool strict) {
  const size_t start = dest.size();
  dest.resize(start + 3 * s.size());  // a unit never takes more than 3 bytes
  char* out = dest.data() + start;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (IsHighSurrogate(s[i]) && i + 1 < n && IsLowSurrogate(s[i + 1])) {
        // Joins the pair into one code point, so D83D DE00 gives U+1F600. It takes four bytes for
        // two units, which stays within the three bytes reserved for each.
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        if (strict) {
          dest.resize(start);
          RaiseUnpairedSurrogate(s[i], i);
        }
        c = ReplacementChar;
      }
    }
    if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (c >> 12));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  dest.resize(static_cast<size_t>(out - dest.data()));
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string r;
  AppendUtf8ToUtf16(s, r, false);
  return r;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string r;
  AppendUtf16ToUtf8(s, r, false);
  return r;
}

std::u16string Utf8ToUtf16Strict(std::string_view s) {
  std::u16string r;
  AppendUtf8ToUtf16(s, r, true);
  return r;
}

std::string Utf16ToUtf8Strict(std::u16string_view s) {
  std::string r;
  AppendUtf16ToUtf8(s, r, true);
  return r;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t bad = 0;
    size_t len = Utf8SequenceAt(s, i, cp, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool IsValidUtf16(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // A high surrogate must be followed directly by a low one, and the pair is skipped together; a
    // low surrogate met on its own is therefore unpaired.
    if (IsHighSurrogate(s[i])) {
      if (i + 1 >= s.size() || !IsLowSurrogate(s[i + 1])) return false;
      ++i;
    } else if (IsLowSurrogate(s[i])) {
      return false;
    }
  }
  return true;
}

void ValidateUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t bad = 0;
    size_t len = Utf8SequenceAt(s, i, cp, bad);
    if (len == 0) RaiseBadUtf8(i);
    i += len;
  }
}

void ValidateUtf16(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1]))
      ++i;
    else if (IsHighSurrogate(s[i]) || IsLowSurrogate(s[i]))
      RaiseUnpairedSurrogate(s[i], i);
  }
}
