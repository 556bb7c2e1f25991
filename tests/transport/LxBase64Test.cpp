/*
 * Pins down the Base64 encoder and decoder at two levels. Whole-buffer and range calls are
 * compared with known text, round trips and a table of lenient decoding cases, while the last test
 * calls the internal decoder directly to see the counters it reports. Two small helpers turn
 * strings into byte vectors and back, so the tables can stay readable text.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/SysUtils.h"
#include "transport/LxBase64.h"

namespace {

std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string S(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// RFC 4648, section 10.
const struct {
  const char* plain;
  const char* encoded;
} Rfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(TBase64, Rfc4648Vectors) {
  for (const auto& v : Rfc4648) {
    EXPECT_EQ(S(TBase64::Encode(B(v.plain))), v.encoded) << v.plain;
    EXPECT_EQ(S(TBase64::Decode(B(v.encoded))), v.plain) << v.encoded;
  }
}

TEST(TBase64, EveryByteValueRoundTrips) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // These lengths leave 1, 2, 0 and 1 bytes over after whole groups of three, so both padded forms
  // and the unpadded one occur. For 253 the text size is 4 * (255 / 3) = 340, for 256 it is 4 * 86
  // = 344.
  for (size_t n : {size_t(253), size_t(254), size_t(255), size_t(256)}) {
    std::vector<uint8_t> part(all.begin(), all.begin() + n);
    std::vector<uint8_t> text = TBase64::Encode(part);
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(TBase64::Decode(text), part) << n;
  }
  // The bits of FB FF BF split into the 6-bit values 62, 63, 62, 63, which are the two
  // non-alphanumeric symbols.
  EXPECT_EQ(S(TBase64::Encode(std::vector<uint8_t>{0xFB, 0xFF, 0xBF})), "+/+/");
}

TEST(TBase64, DecodingRules) {
  const struct {
    const char* name;
    std::string text;
    std::string plain;
  } cases[] = {
      {"blanks and line breaks are skipped", "Zm9v\r\nYm Fy", "foobar"},
      {"bytes outside the alphabet are skipped", "Zm*9v-Y\x01mFy", "foobar"},
      {"bytes above 127 are skipped", "Zm9v\xC3\xA9YmFy", "foobar"},
      {"unpadded last group of 2 is dropped", "Zm9vYg", "foo"},
      {"unpadded last group of 3 is dropped", "Zm9vYmE", "foo"},
      {"padding keeps a group of 2", "Zm9vYg==", "foob"},
      {"one pad character is enough", "Zm9vYg=", "foob"},
      {"text after the first pad is ignored", "Zm8=Zm9v", "fo"},
      {"empty", "", ""},
      {"only a pad", "=", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(S(TBase64::Decode(B(c.text))), c.plain) << c.name;
}

TEST(TBase64, Ranges) {
  std::vector<uint8_t> data = B("xxfoobarxx");
  EXPECT_EQ(S(TBase64::Encode(data, 2, 6)), "Zm9vYmFy");
  // A start equal to the size is valid as long as the count is zero.
  EXPECT_EQ(S(TBase64::Encode(data, 10, 0)), "");
  std::vector<uint8_t> text = B("..Zm9vYmFy..");
  EXPECT_EQ(S(TBase64::Decode(text, 2, 8)), "foobar");
  // Against the 10 bytes of data: a negative start, a negative count, 9 + 2 = 11 past the end, and
  // a count of 11.
  for (auto range : {std::pair{-1, 2}, std::pair{0, -1}, std::pair{9, 2}, std::pair{0, 11}}) {
    EXPECT_THROW(TBase64::Encode(data, range.first, range.second), Exception);
    EXPECT_THROW(TBase64::Decode(data, range.first, range.second), Exception);
  }
}

TEST(TBase64, InternalDecodeReportsPadAndRemainder) {
  const struct {
    std::string text;
    bool padSeen;
    size_t written;
    size_t remaining;
  } cases[] = {
      {"Zm9vYmFy", false, 6, 0},
      {"Zm9vYm", false, 3, 2},   // "Ym" waits for its group
      {"Zm9vYg==", true, 4, 4},  // the last group is uncommitted but padded
      {"Zg", false, 0, 2},
      {"Zm9v  ", false, 3, 2},   // skipped bytes after the last group
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(16, 0xEE);
    bool pad = false;
    // No case expects 99, so a counter that is never set shows up.
    size_t remaining = 99, written = 99;
    TBase64::InternalDecode(reinterpret_cast<const uint8_t*>(c.text.data()), 0, c.text.size(), pad, remaining,
                            written, 1, out.data());
    EXPECT_EQ(pad, c.padSeen) << c.text;
    EXPECT_EQ(written, c.written) << c.text;
    EXPECT_EQ(remaining, c.remaining) << c.text;
    EXPECT_EQ(out[0], 0xEE) << "wrote before OutStart";
  }
}

}  // namespace
