// TBcd: the 34-byte decimal record behind exact decimals. Precision is the
// number of digits; SignSpecialPlaces holds the sign in bit 7 and the number
// of decimal places in bits 0..5; Fraction packs 64 digits two per byte, high
// nibble first, the last `places` digits being the fraction.
#pragma once

#include <cstdint>

struct TBcd {
  uint8_t Precision;
  uint8_t SignSpecialPlaces;
  uint8_t Fraction[32];
};
static_assert(sizeof(TBcd) == 34, "TBcd is 34 bytes");

constexpr int32_t MaxFMTBcdFractionSize = 64;

// Digit i (0 = most significant) of the packed digits.
inline uint8_t BcdDigit(const TBcd& bcd, int32_t i) {
  uint8_t b = bcd.Fraction[i >> 1];
  return (i & 1) ? (b & 0x0F) : (b >> 4);
}
inline void SetBcdDigit(TBcd& bcd, int32_t i, uint8_t digit) {
  uint8_t& b = bcd.Fraction[i >> 1];
  b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | (digit & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | (digit << 4));
}
inline bool BcdIsNegative(const TBcd& bcd) { return (bcd.SignSpecialPlaces & 0x80) != 0; }
inline int32_t BcdPlaces(const TBcd& bcd) { return bcd.SignSpecialPlaces & 0x3F; }
