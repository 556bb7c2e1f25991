// Globally unique identifiers: the 16-byte record, random creation and the
// braced text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct TGUID {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];

  friend bool operator==(const TGUID&, const TGUID&) = default;
};
static_assert(sizeof(TGUID) == 16, "TGUID is 16 bytes");

// A random (version 4, RFC 4122 variant) GUID from the secure random source.
// Raises EOSError when no random bytes can be had.
TGUID CreateGUID();

// The braced upper-case form, 38 characters.
std::string GUIDToString(const TGUID& guid);

// Parses the braced form (hex digits in either case). TryStringToGUID answers
// false on any other text and leaves guid untouched; StringToGUID raises
// EConvertError with "'%s' is not a valid GUID value".
[[nodiscard]] bool TryStringToGUID(std::string_view text, TGUID& guid);
TGUID StringToGUID(std::string_view text);
