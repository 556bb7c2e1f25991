// UTF-8 <-> UTF-16 conversion, in a replacing and a strict form.
//
// The replacing form turns every ill-formed piece into U+FFFD: in UTF-8 each
// maximal subpart of an ill-formed sequence (the Unicode standard's
// recommended practice), in UTF-16 each unpaired surrogate. The strict form
// raises EEncodingError instead and names the offending offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

// Text that cannot be converted: ill-formed input, or a character that the
// target code page cannot hold (strict conversions only).
LX_DECLARE_EXCEPTION(EEncodingError, Exception)

constexpr char16_t ReplacementChar = 0xFFFD;

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16Strict(std::string_view s);
std::string Utf16ToUtf8Strict(std::u16string_view s);

// Append the conversion of s to dest (strict: raise on ill-formed input).
void AppendUtf8ToUtf16(std::string_view s, std::u16string& dest, bool strict);
void AppendUtf16ToUtf8(std::u16string_view s, std::string& dest, bool strict);

bool IsValidUtf8(std::string_view s);
// True when s holds no unpaired surrogate.
bool IsValidUtf16(std::u16string_view s);
// Raise EEncodingError naming the first ill-formed place.
void ValidateUtf8(std::string_view s);
void ValidateUtf16(std::u16string_view s);

// Decodes the UTF-8 character at s[i] (i < s.size()) and returns its length
// in bytes; 0 when the sequence there is ill-formed, with `bad` set to the
// number of bytes one replacement character stands for (at least 1).
size_t DecodeUtf8Char(std::string_view s, size_t i, char32_t& cp, size_t& bad);

inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
