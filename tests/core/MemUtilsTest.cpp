/*
 * Exercises the memory and text helpers through tables of inputs and exact results:
 * right-trimming, locale comparison, hexadecimal conversion, date and time encoding, and access to
 * the array inside a variant. Where a helper has a narrow and a wide form, the same cases usually
 * run through both, the wide text being built from the narrow one. Output buffers are often filled
 * with a marker first, so a write past the allowed end shows up. Failures are checked by exception
 * type and, for several helpers, by the exact message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/CLRClasses.h"
#include "core/MemUtils.h"
#include "platform/Collation.h"
#include "platform/Variant.h"

namespace {

using namespace std::string_literals;

// --- right-trimming -----------------------------------------------------------

struct TTrimCase {
  const char* Name;
  // A std::string with its own length, since a plain C string would end at the first zero and lose
  // the characters after it.
  std::string Text;  // may hold zero characters
  int32_t Len;       // -1: up to the first zero
  std::string Expected;
};

// Blanks and zeros are both dropped, but only from the right end. With -1 the length is found
// first: "ab", two blanks and a zero gives 4 characters, and cutting the two blanks leaves "ab".
// In " \0 x" the last character is text, so the zero before it stays.
const TTrimCase TrimCases[] = {
    {"BlanksAndZeroAfterText", "ab  \0"s, -1, "ab"},
    {"OnlyBlanks", "    ", 4, ""},
    {"TrailingZeros", "ab\0\0"s, 4, "ab"},
    {"InnerBlankKept", "a b ", 4, "a b"},
    {"ZeroLength", "", 0, ""},
    {"InnerZeroKeptWhenTextFollows", " \0 x"s, 4, " \0 x"s},
    {"NothingToTrim", "abc", 3, "abc"},
    {"LenShorterThanText", "abc  ", 2, "ab"},
};

TEST(TrimRight, ToStringTable) {
  for (const auto& c : TrimCases) {
    SCOPED_TRACE(c.Name);
    std::string buf = c.Text;
    // Starts with other text, so the test also shows that the result is replaced rather than
    // appended to, even when the expected text is empty.
    std::string r = "junk";
    TrimRightToStrA(buf.c_str(), c.Len, r);
    EXPECT_EQ(r, c.Expected);
    EXPECT_EQ(buf, c.Text);  // the buffer is not changed

    // Widening character by character is enough because the table holds ASCII only.
    std::u16string wbuf(c.Text.begin(), c.Text.end());
    std::u16string wr = u"junk";
    TrimRightToStrW(wbuf.c_str(), c.Len, wr);
    EXPECT_EQ(wr, std::u16string(c.Expected.begin(), c.Expected.end()));
  }
}

TEST(TrimRight, InPlaceWritesTheZeroOnlyWhereThereIsRoom) {
  struct TCase {
    const char* Name;
    std::string Text;
    // Len is how many characters to look at, Capacity how many the buffer can hold, and Kept the
    // count returned. The zero goes to index Kept only if that is below Capacity: "abc " in a full
    // slot of 4 keeps 3 and has room at index 3, but "abcd" keeps 4 and must stay without a
    // terminator.
    int32_t Len, Capacity, Kept;
  } cases[] = {
      {"TwoZerosDropped", "ab\0\0"s, 4, 5, 2},
      {"OnlyBlanks", "   ", 3, 4, 0},
      {"EmptyBuffer", "", 0, 1, 0},
      {"FullSlotNothingDropped", "abcd", 4, 4, 4},
      {"FullSlotBlankDropped", "abc ", 4, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // One guard character past the capacity must stay untouched.
    std::string buf = c.Text + std::string(static_cast<size_t>(c.Capacity) - c.Text.size(), 'x') + "#";
    EXPECT_EQ(TrimRightBufA(buf.data(), c.Len, c.Capacity), c.Kept);
    if (c.Kept < c.Capacity) {
      EXPECT_EQ(buf[static_cast<size_t>(c.Kept)], '\0');
    }
    EXPECT_EQ(buf[static_cast<size_t>(c.Capacity)], '#');
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(c.Kept)), c.Text.substr(0, static_cast<size_t>(c.Kept)));

    std::u16string wbuf(buf.begin(), buf.end());
    EXPECT_EQ(TrimRightBufW(wbuf.data(), c.Len, c.Capacity), c.Kept);
    if (c.Kept < c.Capacity) {
      EXPECT_EQ(wbuf[static_cast<size_t>(c.Kept)], u'\0');
    }
    EXPECT_EQ(wbuf[static_cast<size_t>(c.Capacity)], u'#');
  }
}

TEST(TrimRight, RejectsLengthsOutsideTheBuffer) {
  char buf[4] = "ab ";
  char16_t wbuf[4] = u"ab ";
  EXPECT_THROW(TrimRightBufA(buf, 5, 4), ArgumentException);
  // The in-place form has no "up to the first zero" meaning for -1, unlike TrimRightToStrA, where
  // -1 is valid and -2 is the first length refused.
  EXPECT_THROW(TrimRightBufA(buf, -1, 4), ArgumentException);
  EXPECT_THROW(TrimRightBufW(wbuf, 5, 4), ArgumentException);
  std::string r;
  EXPECT_THROW(TrimRightToStrA(buf, -2, r), ArgumentException);
}

TEST(MemUtils, StrLenWAndCopyBuffer) {
  EXPECT_EQ(StrLenW(u""), 0);
  EXPECT_EQ(StrLenW(u"abc\0def"), 3);

  char overlap[] = "abcdef";
  // Source comes first, then destination. The two calls overlap in opposite directions: characters
  // 0 to 3 move up by two, giving "ababcd", then characters 2 to 5 move down by two, giving
  // "abcdcd". A plain copy in one fixed direction could overwrite source characters before reading
  // them.
  CopyBuffer(overlap, overlap + 2, 4);
  EXPECT_STREQ(overlap, "ababcd");
  CopyBuffer(overlap + 2, overlap, 4);
  EXPECT_STREQ(overlap, "abcdcd");
  CopyBuffer(nullptr, nullptr, 0);  // nothing to copy
  CopyBuffer(nullptr, nullptr, -1);
}

// --- locale comparison --------------------------------------------------------

bool SwedishRules() { return CollationLocaleName().rfind("sv", 0) == 0; }

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CompareW, Table) {
  using TCompare = std::function<int32_t(const char16_t*, const char16_t*)>;
  // Wrapped in one function type so that a single table can mix case-sensitive and
  // case-insensitive rows.
  const TCompare str = CompareStrW, text = CompareTextW;
  struct TCase {
    const char* Name;
    TCompare Compare;
    const char16_t* S1;
    const char16_t* S2;
    int Expected;
  } cases[] = {
      {"CaseIgnored", text, u"abc", u"ABC", 0},
      {"CaseCountsWhenSensitive", str, u"abc", u"abc", 0},
      {"NilEqualsEmpty", str, nullptr, u"", 0},
      {"NilEqualsNil", text, nullptr, nullptr, 0},
      {"NilBeforeText", str, nullptr, u"a", -1},
      {"TextAfterNil", text, u"a", nullptr, 1},
      {"PrefixFirst", str, u"abc", u"abcd", -1},
      // A string sort: the hyphen is a symbol that sorts before letters, not
      // an ignored character (a word sort would put co-op after coat).
      {"HyphenBeforeLetters", str, u"co-op", u"coat", -1},
      {"HyphenNotIgnored", str, u"co-op", u"coop", -1},
      {"HyphenNotIgnoredIgnoringCase", text, u"CO-OP", u"coop", -1},
      {"ApostropheNotIgnored", text, u"it's", u"its", -1},
      {"AccentsStillCountIgnoringCase", text, u"r\u00e9sum\u00e9", u"RESUME", 1},
      {"AccentedAndCaseIgnored", text, u"\u00c9T\u00c9", u"\u00e9t\u00e9", 0},
      {"DigitsBeforeLetters", str, u"9", u"a", -1},
      {"NumbersAsText", str, u"10", u"9", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Compare(c.S1, c.S2), c.Expected);
    // Swapping the arguments must flip the sign exactly. Sorting relies on this, and it also
    // covers the null rows from both sides.
    EXPECT_EQ(c.Compare(c.S2, c.S1), -c.Expected);
  }
  // Case-sensitive: a difference of case alone decides, in the locale's order.
  EXPECT_NE(CompareStrW(u"abc", u"ABC"), 0);
  // Which of the two comes first depends on the locale, so only the flipped sign is checked and no
  // fixed order is assumed.
  EXPECT_EQ(CompareStrW(u"abc", u"ABC"), -CompareStrW(u"ABC", u"abc"));
  // Case is a weaker difference than letters.
  EXPECT_EQ(CompareStrW(u"ABC", u"abd"), -1);
}

TEST(CompareW, LenFormsCompareTheGivenUnitsOfEach) {
  // Three units compare "abc" with itself and give 0; a fourth brings in X against Y and gives -1.
  // The characters beyond the given length must have no effect.
  EXPECT_EQ(CompareStrLenW(u"abcX", u"abcY", 3), 0);
  EXPECT_EQ(CompareStrLenW(u"abcX", u"abcY", 4), -1);
  EXPECT_EQ(CompareTextLenW(u"ABCx", u"abcy", 3), 0);
  EXPECT_EQ(CompareTextLenW(nullptr, u"", 0), 0);
  EXPECT_THROW(CompareStrLenW(u"a", u"a", -1), ArgumentException);
}

// SwedishRules looks for a collation locale name that starts with "sv", so the expected sign
// follows the machine the test runs on: 1 there and -1 elsewhere.
TEST(CompareW, FollowsTheUserLocale) {
  // In Swedish, a-umlaut is a letter of its own after z; elsewhere it is an
  // accented a.
  int expected = SwedishRules() ? 1 : -1;
  EXPECT_EQ(CompareTextW(u"\u00e4", u"z"), expected) << "locale: " << CollationLocaleName();
  EXPECT_EQ(Sign(CompareStrW(u"\u00e4r", u"zebra")), expected);
}

TEST(CompareW, ConcurrentComparisonsAgree) {
  // The threads only count mismatches, and the total is read after the joins, when no thread can
  // still add to it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (CompareTextW(u"Hello-World", u"hello-world") != 0) ++wrong;
        if (CompareStrW(u"alpha", u"beta") != -1) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- hexadecimal text ---------------------------------------------------------

struct THexCase {
  const char* Name;
  std::string Text;
  int32_t BufSize;
  std::vector<uint8_t> Expected;  // the bytes written; the count is its size
};

// Conversion works in pairs and stops at the first pair holding a non-digit, keeping the bytes
// already done: "12x4" yields 0x12 and a count of 1. The smaller of the text and the buffer sets
// the limit, and an odd last character is dropped, so "123" also yields one byte. The colon and
// the at sign lie between '9' and 'A' in ASCII, so a single range test from '0' to 'f' would let
// them in.
const THexCase HexCases[] = {
    {"MixedCase", "0aFf", 2, {0x0A, 0xFF}},
    {"LetterGIsNotADigit", "0G12", 2, {}},
    {"StopsAtNonDigit", "1x34", 2, {}},
    {"StopsAtSecondPair", "12x4", 2, {0x12}},
    {"ColonInsideTheOldRangeRejected", "12:4", 2, {0x12}},
    {"AtSignRejected", "0@", 1, {}},
    {"BufferSizeLimits", "0a0b0c", 2, {0x0A, 0x0B}},
    {"TextEndLimits", "12", 4, {0x12}},
    {"CutOffPairIgnored", "123", 2, {0x12}},
    {"EmptyText", "", 2, {}},
    {"ZeroBuffer", "12", 0, {}},
};

TEST(HexToBin, Table) {
  for (const auto& c : HexCases) {
    SCOPED_TRACE(c.Name);
    // One byte more than the converter is told about. It serves as the guard and keeps the check
    // at index n within the vector even when the buffer size is zero or full.
    std::vector<uint8_t> buf(static_cast<size_t>(c.BufSize) + 1, 0xEE);
    int32_t n = HexToBinA(c.Text.data(), static_cast<int32_t>(c.Text.size()), buf.data(), c.BufSize);
    // Stops the test on a wrong count, because n is used below as an offset into the buffer.
    ASSERT_EQ(n, static_cast<int32_t>(c.Expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), c.Expected);
    EXPECT_EQ(buf[static_cast<size_t>(n)], 0xEE);  // nothing written past the bytes converted

    std::u16string w(c.Text.begin(), c.Text.end());
    std::vector<uint8_t> wbuf(static_cast<size_t>(c.BufSize) + 1, 0xEE);
    EXPECT_EQ(HexToBinW(w.data(), static_cast<int32_t>(w.size()), wbuf.data(), c.BufSize), n);
    EXPECT_EQ(wbuf, buf);
  }
}

// A converter that cut each unit down to its low byte would accept these: U+0130 would become '0'
// and U+0161 would become 'a'. The whole 16-bit value has to be tested.
TEST(HexToBin, WideCharactersOutsideAsciiAreNotDigits) {
  uint8_t buf[2] = {0xEE, 0xEE};
  // U+0130 has '0' as its low byte; fullwidth digits are not hexadecimal.
  EXPECT_EQ(HexToBinW(u"\u01300", 2, buf, 1), 0);
  EXPECT_EQ(HexToBinW(u"\uFF10\uFF11", 2, buf, 1), 0);
  EXPECT_EQ(HexToBinW(u"a\u0161", 2, buf, 1), 0);
  EXPECT_EQ(buf[0], 0xEE);
}

TEST(HexToBin, NeverReadsPastTheGivenLength) {
  // The text is not terminated: only the given length may be read.
  std::vector<char> text = {'a', 'b', 'c'};
  // Room for four bytes, so the text length and not the buffer ends the conversion: "ab" gives one
  // byte and the lone 'c' is ignored.
  uint8_t buf[4] = {};
  EXPECT_EQ(HexToBinA(text.data(), 3, buf, 4), 1);
  EXPECT_THROW(HexToBinA(text.data(), -1, buf, 4), ArgumentException);
  EXPECT_THROW(HexToBinA(text.data(), 3, buf, -1), ArgumentException);
}

TEST(BinToHex, WritesTwoUpperCaseDigitsPerByteAndNoTerminator) {
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9C};
  // Four bytes need eight digits. The ninth place keeps its '#' only if no terminator is written,
  // so callers who want a terminated string must add the zero themselves.
  char text[9];
  std::memset(text, '#', sizeof text);
  BinToHexA(bytes, text, 4);
  EXPECT_EQ(std::string(text, 9), "0AFF009C#");
  char16_t wtext[9];
  std::fill(std::begin(wtext), std::end(wtext), u'#');
  BinToHexW(bytes, wtext, 4);
  EXPECT_EQ(std::u16string(wtext, 9), u"0AFF009C#");

  uint8_t back[4];
  EXPECT_EQ(HexToBinA(text, 8, back, 4), 4);
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
}

TEST(HexDigitValues, CoverTheDigitsAndLetters) {
  EXPECT_EQ(HexDigitValues['0' - 48], 0);
  EXPECT_EQ(HexDigitValues['9' - 48], 9);
  EXPECT_EQ(HexDigitValues['A' - 48], 10);
  EXPECT_EQ(HexDigitValues['F' - 48], 15);
  // Non-digits such as 'G' hold 0, the same value as the digit '0'. A lookup therefore cannot tell
  // whether a character is valid; that needs a separate test. The index is the character code
  // minus 48, which puts 'a' at 49.
  EXPECT_EQ(HexDigitValues['G' - 48], 0);
  EXPECT_EQ(HexDigitValues['a' - 48], 10);
  EXPECT_EQ(HexDigitValues['f' - 48], 15);
}

// --- dates and times ----------------------------------------------------------

TEST(MemUtilsEncodeDate, Table) {
  // Dates are whole days counted from 30 December 1899, which is 0, so earlier dates are negative.
  // The February rows cover the leap year rule: 1900 and 2100 are refused, while 2000 passes
  // because it divides by 400. Years run from 1 to 9999.
  struct TCase {
    uint16_t Y, M, D;
    bool Ok;
    double Expected;
  } cases[] = {
      {1900, 2, 29, false, 0},     {2000, 2, 29, true, 36585},  {1899, 12, 30, true, 0},
      {1, 1, 1, true, -693593},    {9999, 12, 31, true, 2958465}, {0, 1, 1, false, 0},
      {10000, 1, 1, false, 0},     {2023, 13, 1, false, 0},     {2023, 0, 1, false, 0},
      {2023, 4, 31, false, 0},     {2023, 4, 0, false, 0},      {2024, 2, 29, true, 45351},
      {2100, 2, 29, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Y << "-" << c.M << "-" << c.D);
    TDateTime d = -1e9;
    EXPECT_EQ(MemUtils::TryEncodeDate(c.Y, c.M, c.D, d), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(d, c.Expected);
    }
  }
}

TEST(MemUtilsEncodeTime, Table) {
  // Times are fractions of a day in milliseconds: the last valid one is 86399999 of 86400000, just
  // below 1. Each failing row pushes one field a single step past its range.
  struct TCase {
    uint16_t H, M, S, MS;
    bool Ok;
    double Expected;
  } cases[] = {
      {12, 0, 0, 0, true, 0.5},
      {23, 59, 59, 999, true, 86399999.0 / 86400000.0},
      {0, 0, 0, 0, true, 0},
      {24, 0, 0, 0, false, 0},
      {0, 60, 0, 0, false, 0},
      {0, 0, 60, 0, false, 0},
      {0, 0, 0, 1000, false, 0},
  };
  for (const auto& c : cases) {
    TDateTime t = -1;
    EXPECT_EQ(MemUtils::TryEncodeTime(c.H, c.M, c.S, c.MS, t), c.Ok);
    if (c.Ok) {
      EXPECT_DOUBLE_EQ(t, c.Expected);
    }
  }
}

TEST(MemUtilsEncodeDateTime, SignConventionAndFailures) {
  TDateTime v;
  ASSERT_TRUE(MemUtils::TryEncodeDateTime(1899, 1, 1, 12, 0, 0, 0, v));
  // Before day zero the time is subtracted from the date, not added: 1 January 1899 is day -363,
  // and noon makes it -363.5 rather than -362.5. Code that splits such a value must take the
  // fraction by its size, without the sign.
  EXPECT_EQ(v, -363.5);
  ASSERT_TRUE(MemUtils::TryEncodeDateTime(2000, 1, 1, 6, 0, 0, 0, v));
  EXPECT_EQ(v, 36526.25);
  // A failing time leaves the date alone in the value.
  EXPECT_FALSE(MemUtils::TryEncodeDateTime(2000, 1, 1, 25, 0, 0, 0, v));
  EXPECT_EQ(v, 36526);
  EXPECT_FALSE(MemUtils::TryEncodeDateTime(2000, 2, 30, 0, 0, 0, 0, v));

  // Day zero itself counts as non-negative, so 18 hours add up to 0.75. This form throws where the
  // Try form returns false.
  EXPECT_EQ(MemUtils::EncodeDateTime(1899, 12, 30, 18, 0, 0, 0), 0.75);
  try {
    MemUtils::EncodeDateTime(2000, 1, 1, 0, 0, 61, 0);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.GetMessage(), "Invalid argument to date encode");
  }
}

TEST(MemUtilsTimeStampToDateTime, Table) {
  // Date 693594 is day zero and Time is in milliseconds, so 43200000 is half a day. For Date 1 the
  // day is 1 - 693594 = -693593, and the half day is subtracted to give -693593.5. A Date of zero
  // or less, or a negative Time, is refused with a message that shows the date before the time.
  EXPECT_EQ(MemUtils::TimeStampToDateTime(TTimeStamp{43200000, 693594}), 0.5);
  EXPECT_EQ(MemUtils::TimeStampToDateTime(TTimeStamp{43200000, 1}), -693593.5);
  EXPECT_EQ(MemUtils::TimeStampToDateTime(TTimeStamp{0, 693595}), 1.0);
  struct TBad {
    int32_t Time, Date;
    const char* Message;
  } bad[] = {
      {43200000, 0, "'0.43200000' is not a valid timestamp"},
      {-1, 693594, "'693594.-1' is not a valid timestamp"},
      {0, -5, "'-5.0' is not a valid timestamp"},
  };
  for (const auto& b : bad) {
    try {
      MemUtils::TimeStampToDateTime(TTimeStamp{b.Time, b.Date});
      ADD_FAILURE() << "no exception for " << b.Message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.GetMessage(), b.Message);
    }
  }
}

TEST(MemUtils, IsWin9xIsNeverSet) {
  InitMemUtils();
  EXPECT_FALSE(IsWin9x);
}

// --- variant-array descriptors ---------------------------------------------------

TEST(VarArrayDataPtr, ArraysDirectlyByReferenceAndThroughVariantReferences) {
  const uint8_t bytes[] = {1, 2, 3};
  Variant array = BytesToVarArray(bytes, 3);
  TVarArray* descriptor = GetVarArrayDataPtr(array);
  // Stops here on null, since the descriptor is dereferenced next.
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->DimCount, 1);
  EXPECT_EQ(descriptor->Bounds[0].ElementCount, 3);
  EXPECT_EQ(std::memcmp(descriptor->Data, bytes, 3), 0);
  // A reference to the variant, and a reference to that reference.
  Variant ref = VarFromByRef(varVariant, &array);
  Variant refRef = VarFromByRef(varVariant, &ref);
  // Getting the same pointer back shows that references are followed to the original array and
  // that no copy is made on the way.
  EXPECT_EQ(GetVarArrayDataPtr(ref), descriptor);
  EXPECT_EQ(GetVarArrayDataPtr(refRef), descriptor);
  // A by-reference array is read through its reference.
  TVarArray* held = descriptor;
  Variant byRefArray = VarFromByRef(varArray | varByte, &held);
  EXPECT_EQ(GetVarArrayDataPtr(byRefArray), descriptor);
}

TEST(VarArrayDataPtr, AnythingElseIsAnInvalidArgument) {
  Variant number(int32_t{5});
  Variant nothing;
  Variant text("abc");
  Variant brokenRef = VarFromByRef(varVariant, nullptr);
  for (const Variant* v : {&number, &nothing, &text, &brokenRef}) {
    try {
      GetVarArrayDataPtr(*v);
      ADD_FAILURE() << "accepted " << VarTypeAsText(v->VType());
    } catch (const EVariantError& e) {
      EXPECT_EQ(e.GetMessage(), "Invalid argument");
    }
  }
  // A cycle of references ends in the same answer.
  Variant a, b;
  // The two variants end up pointing at each other. Following the references without a limit or a
  // cycle check would never return.
  a = VarFromByRef(varVariant, &b);
  b = VarFromByRef(varVariant, &a);
  EXPECT_THROW(GetVarArrayDataPtr(a), EVariantError);
}

}  // namespace
