/*
 * Checks that GUIDs and their text form convert both ways, that malformed texts are refused, and
 * that random fills stay inside their buffer. Refusal is tested through two entry points:
 * TryStringToGUID returns false and must leave its output as it was, while StringToGUID throws.
 * Fresh GUIDs go through the same round trip as the fixed one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/Guid.h"
#include "platform/SecureRandom.h"
#include "platform/SysUtils.h"

namespace {

TEST(Guid, TextRoundTrip) {
  const TGUID known{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(GUIDToString(known), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(StringToGUID("{01234567-89ab-cdef-0123-456789abcdef}"), known);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    TGUID g = CreateGUID();
    std::string text = GUIDToString(g);
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(StringToGUID(text), g);
    EXPECT_EQ(g.D3 >> 12, 4) << text;             // version 4
    EXPECT_EQ(g.D4[0] & 0xC0, 0x80) << text;      // RFC 4122 variant
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
}

TEST(Guid, BadTextsAreRefused) {
  const char* bad[] = {
      "",
      "01234567-89AB-CDEF-0123-456789ABCDEF",      // no braces
      "{01234567-89AB-CDEF-0123-456789ABCDEF",     // no closing brace
      "{01234567-89AB-CDEF-0123-456789ABCDEF}x",   // trailing text
      "{01234567-89AB-CDEF-0123-456789ABCDEG}",    // not hex
      "{0123456789AB-CDEF-0123-4567-89ABCDEF}",    // dashes misplaced
      "{01234567-89AB-CDEF-0123_456789ABCDEF}",
      "{ 1234567-89AB-CDEF-0123-456789ABCDEF}",
      "{+1234567-89AB-CDEF-0123-456789ABCDEF}",
      "(01234567-89AB-CDEF-0123-456789ABCDEF)",
  };
  const TGUID marker{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  for (const char* text : bad) {
    TGUID g = marker;
    EXPECT_FALSE(TryStringToGUID(text, g)) << text;
    EXPECT_EQ(g, marker) << text << ": left untouched";
    EXPECT_THROW(StringToGUID(text), EConvertError) << text;
  }
  // The explicit length 38 keeps the embedded NUL, which stands where the last hex digit belongs.
  // The text has the right length and closing brace, so only a check of that character refuses it.
  std::string withNul("{01234567-89AB-CDEF-0123-456789ABCDE\0}", 38);
  TGUID g;
  EXPECT_FALSE(TryStringToGUID(withNul, g));
}

TEST(SecureRandom, FillsBuffersOfEverySize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{256}, size_t{1} << 20}) {
    std::vector<uint8_t> a(size + 2, 0xA5), b(size + 2, 0xA5);
    GetSecureRandomBytes(a.data() + 1, size);
    GetSecureRandomBytes(b.data() + 1, size);
    EXPECT_EQ(a.front(), 0xA5);
    EXPECT_EQ(a.back(), 0xA5) << "wrote past the end for " << size;
    // One byte of two fills agrees by chance once in 256 runs; 15 bytes agree with probability
    // 2^-120.
    if (size >= 15) {
      EXPECT_NE(std::memcmp(a.data() + 1, b.data() + 1, size), 0) << size;
    }
    // 256 random bytes hold about 162 distinct values on average, so 100 leaves a wide margin.
    if (size >= 256) {
      std::set<uint8_t> values(a.begin() + 1, a.end() - 1);
      EXPECT_GT(values.size(), 100u) << size;
    }
  }
}

}  // namespace
