/*
 * Creates GUIDs from secure random bytes and converts them to and from the 38-character braced
 * text. Both directions treat the fields as numbers, most significant digit first, so the text
 * does not depend on the machine's byte order.
 */
#include "platform/Guid.h"

#include "platform/SecureRandom.h"
#include "platform/SysUtils.h"

namespace {

constexpr size_t kGuidTextLength = 38;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads digits hex digits at text[pos]; false when one is not a hex digit.
bool ReadHex(std::string_view text, size_t pos, int digits, uint32_t& value) {
  // Each digit shifts the value by four bits: "1F" gives 1, then 16 + 15 = 31. The caller has
  // already checked the length of text, and eight digits fill the 32 bits.
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[pos + static_cast<size_t>(i)]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(v);
  }
  return true;
}

}  // namespace

TGUID CreateGUID() {
  TGUID guid;
  GetSecureRandomBytes(&guid, sizeof guid);
  // Masking keeps the remaining random bits: a D3 of 0xABCD becomes 0x4BCD, and a first D4 byte of
  // 0xFF becomes 0xBF.
  guid.D3 = static_cast<uint16_t>((guid.D3 & 0x0FFF) | 0x4000);      // version 4
  guid.D4[0] = static_cast<uint8_t>((guid.D4[0] & 0x3F) | 0x80);     // variant 10xx
  return guid;
}

std::string GUIDToString(const TGUID& guid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(kGuidTextLength);
  auto put = [&](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) s.push_back(kHex[(value >> shift) & 0xF]);
  };
  s.push_back('{');
  put(guid.D1, 8);
  s.push_back('-');
  put(guid.D2, 4);
  s.push_back('-');
  put(guid.D3, 4);
  s.push_back('-');
  put(guid.D4[0], 2);
  put(guid.D4[1], 2);
  s.push_back('-');
  for (int i = 2; i < 8; ++i) put(guid.D4[i], 2);
  s.push_back('}');
  return s;
}

bool TryStringToGUID(std::string_view text, TGUID& guid) {
  // The length test comes first so that the fixed indexes after it stay inside text.
  if (text.size() != kGuidTextLength || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-')
    return false;
  TGUID g;
  uint32_t v;
  if (!ReadHex(text, 1, 8, v)) return false;
  g.D1 = v;
  if (!ReadHex(text, 10, 4, v)) return false;
  g.D2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, v)) return false;
  g.D3 = static_cast<uint16_t>(v);
  // The dash at 24 splits D4: two bytes before it, six after.
  static constexpr size_t kD4Pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kD4Pos[i], 2, v)) return false;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  guid = g;
  return true;
}

TGUID StringToGUID(std::string_view text) {
  TGUID guid;
  if (!TryStringToGUID(text, guid)) throw EConvertError(Format("'%s' is not a valid GUID value", std::string(text)));
  return guid;
}
