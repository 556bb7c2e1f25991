// Small stateless helpers on raw memory and 16-bit text: buffer copy,
// right-trimming of fixed-length character values, locale-aware comparison,
// hexadecimal text, and date and time encoding with range tests.
#pragma once

#include <cstdint>
#include <string>

#include "platform/DateUtils.h"

// Always false: no supported system lacks Unicode. Kept for its readers;
// InitMemUtils sets it at load.
extern bool IsWin9x;
void InitMemUtils();

// The hexadecimal digits, and the value of each character from '0' (48) to
// 'f' (102): digits 0..9, A..F and a..f 10..15, every other character 0.
extern const char HexDigits[17];
extern const uint8_t HexDigitValues[55];

// Copies count bytes; the ranges may overlap. A count of 0 or less copies
// nothing.
void CopyBuffer(const void* source, void* dest, int32_t count);

// The number of 16-bit units before the first zero unit; p must not be nullptr.
int32_t StrLenW(const char16_t* p);

// Drops the zero characters and blanks at the end of the len characters at
// buf and returns how many are kept. A terminating zero is written after the
// kept characters when the buffer, capacity characters long, has room for it
// (a buffer of len + 1 characters always has). len must lie in 0..capacity.
int32_t TrimRightBufA(char* buf, int32_t len, int32_t capacity);
int32_t TrimRightBufW(char16_t* buf, int32_t len, int32_t capacity);

// The len characters at buf (-1: up to the terminating zero) without their
// trailing zero characters and blanks; the buffer is not changed.
void TrimRightToStrA(const char* buf, int32_t len, std::string& result);
void TrimRightToStrW(const char16_t* buf, int32_t len, std::u16string& result);

// Locale comparisons of 16-bit text (a nullptr text is the empty text): -1, 0, 1.
// The Len forms compare len units of each text.
int32_t CompareStrLenW(const char16_t* s1, const char16_t* s2, int32_t len);
int32_t CompareTextLenW(const char16_t* s1, const char16_t* s2, int32_t len);  // ignoring case
int32_t CompareStrW(const char16_t* s1, const char16_t* s2);                   // zero-terminated
int32_t CompareTextW(const char16_t* s1, const char16_t* s2);                  // ignoring case

// Writes 2 * bufSize characters, each byte as its high then its low nibble
// in "0123456789ABCDEF"; no terminating zero.
void BinToHexA(const uint8_t* buffer, char* text, int32_t bufSize);
void BinToHexW(const uint8_t* buffer, char16_t* text, int32_t bufSize);

// Converts pairs of hexadecimal digits of the textLen characters at text
// into at most bufSize bytes and returns the number of bytes written. The
// conversion stops at the end of the text, at a pair that is cut off by it,
// or at the first character that is not a hexadecimal digit.
int32_t HexToBinA(const char* text, int32_t textLen, uint8_t* buffer, int32_t bufSize);
int32_t HexToBinW(const char16_t* text, int32_t textLen, uint8_t* buffer, int32_t bufSize);

class Variant;
struct TVarArray;

// The descriptor of a variant array: references to variants (varByRef |
// varVariant) are followed, and a by-reference array is read through its
// reference. Any other variant raises EVariantError "Invalid argument"
// (E_INVALIDARG, $80070057).
TVarArray* GetVarArrayDataPtr(const Variant& v);

// Encodings of the proleptic Gregorian calendar with their range tests;
// named apart from the platform's functions of the same names.
namespace MemUtils {

// Raises EConvertError "'%d.%d' is not a valid timestamp" for a negative
// Time or a Date below 1.
TDateTime TimeStampToDateTime(const TTimeStamp& ts);

[[nodiscard]] bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date);
[[nodiscard]] bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& time);
// On a failing time, value holds the date alone.
[[nodiscard]] bool TryEncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t min,
                                     uint16_t sec, uint16_t msec, TDateTime& value);
// Raises EConvertError "Invalid argument to date encode".
TDateTime EncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t min,
                         uint16_t sec, uint16_t msec);

}  // namespace MemUtils
