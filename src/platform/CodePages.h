// Conversion between UTF-16 and Windows-numbered code pages.
//
// Code pages are named by their Windows numbers (1252, 932, 20866, ...) and
// converted through the C library's iconv, except UTF-8 (65001), UTF-16
// (1200, 1201) and ASCII (20127), which are converted here directly.
// Single-byte code pages go through a 256-entry table built once from iconv,
// so that each byte maps to exactly one character, as the server's own
// conversions do.
//
// Encoding replaces every character that the code page cannot hold (and
// every unpaired surrogate) by "?"; the strict form raises EEncodingError
// instead. The UTF-16 code pages copy the units unchanged, and only their
// strict form refuses an unpaired surrogate. Decoding replaces every byte
// sequence that is not valid in the code page by U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Unicode.h"

// The system's ANSI code page: the library's 8-bit text is UTF-8.
constexpr uint32_t CP_UTF8 = 65001;
uint32_t GetACP();

// The iconv name of a code page; nullptr when the code page is unknown.
const char* CodePageCharsetName(uint32_t codePage);
// True when the code page is known and its converters open.
bool IsCodePageSupported(uint32_t codePage);
// The longest byte sequence of one character (1 for single-byte code pages);
// 0 for an unknown code page.
int32_t CodePageMaxCharSize(uint32_t codePage);
// The most bytes that one UTF-16 unit can take in the code page (UTF-8: 3,
// GB18030: 4, Shift-JIS: 2, single-byte code pages: 1); 4 for an unknown one.
int32_t CodePageMaxBytesPerUnit(uint32_t codePage);

// Encodes s and appends the bytes to dest. An unknown or unusable code page
// raises EOSError.
void CodePageFromUtf16(uint32_t codePage, std::u16string_view s, bool strict,
                       std::vector<uint8_t>& dest);
std::vector<uint8_t> CodePageFromUtf16(uint32_t codePage, std::u16string_view s, bool strict);
// Decodes count bytes at p and appends the characters to dest.
void CodePageToUtf16(uint32_t codePage, const uint8_t* p, size_t count, std::u16string& dest);
std::u16string CodePageToUtf16(uint32_t codePage, const uint8_t* p, size_t count);

// The same between UTF-8 text and a code page, without a UTF-16 copy where
// the code page allows (UTF-8 itself, ASCII and the single-byte code pages).
// Ill-formed UTF-8 counts as one unrepresentable character per maximal
// subpart.
void CodePageFromUtf8(uint32_t codePage, std::string_view s, bool strict, std::vector<uint8_t>& dest);
std::vector<uint8_t> CodePageFromUtf8(uint32_t codePage, std::string_view s, bool strict);
void CodePageToUtf8(uint32_t codePage, const uint8_t* p, size_t count, std::string& dest);
std::string CodePageToUtf8(uint32_t codePage, const uint8_t* p, size_t count);
