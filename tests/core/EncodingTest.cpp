/*
 * Checks conversion between 8-bit UTF-8 text, UTF-16 text and the bytes of a code page, as done by
 * the Encoding classes and a few free code-page functions. Encodings come from GetEncoding or a
 * named accessor as shared objects, so the tests compare pointers and delete none of them. Tables
 * of code page, text and bytes are run through the ordinary forms, which replace what a page
 * cannot hold, and the strict forms, which raise EEncodingError. Later tests cover ranges, where
 * character positions start at 1 and byte positions at 0, then size bounds and rejected arguments.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CLRClasses.h"
#include "platform/CodePages.h"
#include "platform/Unicode.h"

namespace {

using namespace std::string_literals;

// Elements are int so that character literals and hex values can mix in one list; the cast keeps
// the low byte. A braced list picks this overload over the string one, because reaching
// std::string would take a user-defined conversion.
TBytes B(std::initializer_list<int> v) {
  TBytes r;
  for (int x : v) r.push_back(static_cast<uint8_t>(x));
  return r;
}

// Copies the bytes as stored, so 0xC3 stays 0xC3 even where char is signed. A literal passed here
// ends at its first zero byte, which is why sequences holding zeros use the list form.
TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }

// --- the shared instances and GetEncoding ---------------------------------

TEST(Encoding, SharedInstances) {
  // These compare pointers, so an equal but separately created encoding would fail.
  EXPECT_EQ(Encoding::GetEncoding(65001), Encoding::UTF8());
  EXPECT_EQ(Encoding::StringEncoding(), Encoding::UTF8());
  EXPECT_EQ(Encoding::GetEncoding(1200), Encoding::Unicode());
  EXPECT_EQ(Encoding::GetEncoding(20127), Encoding::ASCII());
  // Page 1201 is identified by its class name, and the next line shows that a second request
  // returns the same object.
  EXPECT_EQ(Encoding::GetEncoding(1201)->ClassName(), "BigEndianUnicodeEncoding");
  EXPECT_EQ(Encoding::GetEncoding(1201), Encoding::GetEncoding(1201));
  // The ANSI code page of this system is UTF-8; code page 0 means it.
  EXPECT_EQ(GetACP(), 65001u);
  EXPECT_EQ(Encoding::Default(), Encoding::UTF8());
  EXPECT_EQ(Encoding::GetEncoding(GetACP()), Encoding::Default());
  EXPECT_EQ(Encoding::GetEncoding(0), Encoding::Default());
  EXPECT_EQ(Encoding::ASCII()->ClassName(), "ASCIIEncoding");
  EXPECT_TRUE(Encoding::ASCII()->InheritsFromName("ANSIEncoding"));
}

TEST(Encoding, IsSingleByte) {
  EXPECT_TRUE(Encoding::ASCII()->IsSingleByte());
  EXPECT_FALSE(Encoding::UTF8()->IsSingleByte());
  EXPECT_FALSE(Encoding::Unicode()->IsSingleByte());
  EXPECT_TRUE(Encoding::GetEncoding(1252)->IsSingleByte());
  EXPECT_TRUE(Encoding::GetEncoding(20866)->IsSingleByte());
  EXPECT_FALSE(Encoding::GetEncoding(932)->IsSingleByte());
  EXPECT_FALSE(Encoding::GetEncoding(54936)->IsSingleByte());
  // The query alone does not raise for an unknown page; that happens at the first conversion.
  EXPECT_FALSE(Encoding::GetEncoding(4711)->IsSingleByte());  // unknown
}

// In declaration order no earlier test here asks for 28597, so the eight threads can meet at its
// first creation. A cache without proper locking could then hand out different objects.
TEST(Encoding, CachedCodePageEncodingsAreMadeOnceAcrossThreads) {
  const uint32_t codePage = 28597;
  // Sized before the threads start, so the elements do not move and each thread writes a slot of
  // its own without a lock. The joins below make those writes visible to the checks.
  std::vector<Encoding*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while threads are already
  // running.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = Encoding::GetEncoding(codePage); });
  for (auto& t : threads) t.join();
  for (Encoding* e : seen) EXPECT_EQ(e, seen[0]);
  // Must stop the test on null, since the result is dereferenced right after.
  auto* cp = dynamic_cast<CodePageEncoding*>(seen[0]);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->GetCodePage(), codePage);
  EXPECT_EQ(Encoding::GetEncoding(codePage), seen[0]);
  // A neighbouring page must give another object, which a cache that ignored its key would not do.
  EXPECT_NE(Encoding::GetEncoding(28598), seen[0]);
}

// Every server encoding that names a code page.
struct TServerCharset {
  const char* Name;
  uint32_t CodePage;
  // Checked against two independent answers: IsSingleByte of the encoding object and a
  // CodePageMaxCharSize of 1.
  bool SingleByte;
};

const TServerCharset ServerCharsets[] = {
    {"WIN866", 866, true},       {"WIN874", 874, true},       {"GBK", 936, false},
    {"UHC", 949, false},         {"BIG5", 950, false},        {"JOHAB", 1361, false},
    {"WIN1250", 1250, true},     {"WIN1251", 1251, true},     {"WIN1252", 1252, true},
    {"WIN1253", 1253, true},     {"WIN1254", 1254, true},     {"WIN1255", 1255, true},
    {"WIN1256", 1256, true},     {"WIN1257", 1257, true},     {"WIN1258", 1258, true},
    {"KOI8R", 20866, true},      {"KOI8U", 21866, true},      {"ISO_8859_5", 28595, true},
    {"ISO_8859_6", 28596, true}, {"ISO_8859_7", 28597, true}, {"ISO_8859_8", 28598, true},
    {"LATIN1", 28591, true},     {"LATIN2", 28592, true},     {"LATIN3", 28593, true},
    {"LATIN4", 28594, true},     {"LATIN5", 28599, true},     {"LATIN6", 28600, true},
    {"LATIN7", 28603, true},     {"LATIN8", 28604, true},     {"LATIN9", 28605, true},
    {"GB18030", 54936, false},   {"SJIS", 932, false},        {"EUC_JIS_2004", 20932, false},
    {"EUC_JP", 51932, false},    {"EUC_CN", 51936, false},    {"EUC_KR", 51949, false},
    {"EUC_TW", 51950, false},    {"UTF8", 65001, false},
};

// Plain ASCII has the same bytes in these pages, so one text serves for the whole table and the
// expected bytes are simply its own. The text has no backslash or tilde, which some East Asian
// character sets assign differently.
TEST(Encoding, EveryServerCodePageOpensAndRoundTripsAscii) {
  const std::string text = "SELECT 1, 'x' -- 0123456789";
  for (const auto& c : ServerCharsets) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(IsCodePageSupported(c.CodePage));
    EXPECT_NE(CodePageCharsetName(c.CodePage), nullptr);
    Encoding* e = Encoding::GetEncoding(c.CodePage);
    EXPECT_EQ(e->IsSingleByte(), c.SingleByte);
    TBytes bytes = e->GetBytesStrict(text);
    EXPECT_EQ(bytes, B(text));
    EXPECT_EQ(e->GetAnsiString(bytes), text);
    EXPECT_EQ(CodePageMaxCharSize(c.CodePage) == 1, c.SingleByte);
  }
}

// --- code-page vectors ----------------------------------------------------

struct TVector {
  const char* Name;
  uint32_t CodePage;
  std::string Text;  // UTF-8
  TBytes Bytes;
};

// Rows must map both ways, so a character whose bytes decode to something else does not belong
// here. For UTF-16, U+1F600 minus 0x10000 is 0xF600; its upper ten bits 0x3D give D83D and its
// lower ten bits 0x200 give DE00, stored low byte first as 3D D8 00 DE.
const TVector Vectors[] = {
    {"Cp1252Euro", 1252, "\u20ac", B({0x80})},
    {"Cp1252Latin", 1252, "caf\u00e9", B({'c', 'a', 'f', 0xE9})},
    {"Cp1251Cyrillic", 1251, "\u041f\u0440\u0438\u0432\u0435\u0442", B({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2})},
    {"Koi8rCyrillic", 20866, "\u041f\u0440\u0438\u0432\u0435\u0442", B({0xF0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4})},
    {"Cp866", 866, "\u0414\u0430", B({0x84, 0xA0})},
    {"Latin1", 28591, "\u00e9\u00ff", B({0xE9, 0xFF})},
    {"Latin2", 28592, "\u0141\u00f3d\u017a", B({0xA3, 0xF3, 'd', 0xBC})},
    {"Latin9Euro", 28605, "\u20ac", B({0xA4})},
    {"Greek1253", 1253, "\u03a9\u03bc\u03ad\u03b3\u03b1", B({0xD9, 0xEC, 0xDD, 0xE3, 0xE1})},
    {"Thai874", 874, "\u0e44\u0e17\u0e22", B({0xE4, 0xB7, 0xC2})},
    {"ShiftJis", 932, "\u65e5\u672c\u8a9e\uff71", B({0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, 0xB1})},
    {"Gb18030TwoByte", 54936, "\u4e2d\u6587\u20ac", B({0xD6, 0xD0, 0xCE, 0xC4, 0xA2, 0xE3})},
    {"Gb18030FourByte", 54936, "\u0080", B({0x81, 0x30, 0x81, 0x30})},
    {"Gb18030Supplementary", 54936, "\U0001F600", B({0x94, 0x39, 0xFC, 0x36})},
    {"Gbk", 936, "\u4e2d\u6587", B({0xD6, 0xD0, 0xCE, 0xC4})},
    {"Uhc", 949, "\ud55c\uad6d", B({0xC7, 0xD1, 0xB1, 0xB9})},
    {"Big5", 950, "\u4e2d\u6587", B({0xA4, 0xA4, 0xA4, 0xE5})},
    {"Johab", 1361, "\ud55c", B({0xD0, 0x65})},
    {"EucJp", 51932, "\u65e5\u672c", B({0xC6, 0xFC, 0xCB, 0xDC})},
    {"EucJp20932", 20932, "\u65e5\u672c", B({0xC6, 0xFC, 0xCB, 0xDC})},
    {"EucCn", 51936, "\u4e2d\u6587", B({0xD6, 0xD0, 0xCE, 0xC4})},
    {"EucKr", 51949, "\ud55c\uad6d", B({0xC7, 0xD1, 0xB1, 0xB9})},
    {"EucTw", 51950, "\u4e2d\u6587", B({0xC4, 0xE3, 0xC5, 0xC6})},
    {"Utf16BigEndian", 1201, "A", B({0x00, 0x41})},
    {"Utf16LittleEndian", 1200, "A\u20ac", B({0x41, 0x00, 0xAC, 0x20})},
    {"Utf16Supplementary", 1200, "\U0001F600", B({0x3D, 0xD8, 0x00, 0xDE})},
    {"Utf8", 65001, "\u00e9\U0001F600", B({0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80})},
    {"Ascii", 20127, "Az", B({'A', 'z'})},
};

// Sends each row through the 8-bit, wide, strict, pointer-based and free-function routes, which
// must all agree. A new row therefore tests every route at once.
TEST(Encoding, CodePageVectorsBothWays) {
  for (const auto& v : Vectors) {
    SCOPED_TRACE(v.Name);
    Encoding* e = Encoding::GetEncoding(v.CodePage);
    // The wide forms start from this UTF-16 copy, so both input kinds describe the same
    // characters.
    std::u16string wide = Utf8ToUtf16Strict(v.Text);
    EXPECT_EQ(e->GetBytes(v.Text), v.Bytes);
    EXPECT_EQ(e->GetBytesW(wide), v.Bytes);
    EXPECT_EQ(e->GetBytesStrict(v.Text), v.Bytes);
    EXPECT_EQ(e->GetBytesStrictW(wide), v.Bytes);
    EXPECT_EQ(e->GetAnsiString(v.Bytes), v.Text);
    EXPECT_EQ(e->GetString(v.Bytes), v.Text);
    EXPECT_EQ(e->GetWideString(v.Bytes), wide);
    EXPECT_EQ(e->GetWideStringFrom(v.Bytes.data(), static_cast<int32_t>(v.Bytes.size())), wide);
    EXPECT_EQ(e->GetAnsiStringFrom(v.Bytes.data(), static_cast<int32_t>(v.Bytes.size())), v.Text);
    EXPECT_EQ(CodePageToUtf8(v.CodePage, v.Bytes.data(), v.Bytes.size()), v.Text);
    EXPECT_EQ(CodePageFromUtf8(v.CodePage, v.Text, true), v.Bytes);
    // The bytes fit in what GetMaxByteCount promises, counted either way.
    EXPECT_LE(v.Bytes.size(), static_cast<size_t>(e->GetMaxByteCount(static_cast<int32_t>(wide.size()))));
    // Callers may count UTF-16 units or UTF-8 bytes, and both must be enough. The Cyrillic 1251
    // row has 6 units but 12 UTF-8 bytes for 6 result bytes, while U+0080 in GB18030 is one unit
    // that needs the full 4 bytes.
    EXPECT_LE(v.Bytes.size(), static_cast<size_t>(e->GetMaxByteCount(static_cast<int32_t>(v.Text.size()))));
    // Characters are counted as UTF-16 units here: the four GB18030 bytes of U+1F600 decode to two
    // units, not one.
    EXPECT_LE(wide.size(), static_cast<size_t>(e->GetMaxCharCount(static_cast<int32_t>(v.Bytes.size()))));
  }
}

// --- characters a code page cannot hold -------------------------------------

struct TUnrepresentable {
  const char* Name;
  uint32_t CodePage;
  std::string Text;
  TBytes Replaced;  // the ordinary form's result
};

const TUnrepresentable Unrepresentable[] = {
    {"EuroIntoLatin1", 28591, "a\u20acb", B({'a', '?', 'b'})},
    {"CyrillicIntoCp1252", 1252, "\u0416", B({'?'})},
    {"EuroIntoShiftJis", 932, "\u20ac", B({'?'})},
    {"HangulIntoKoi8r", 20866, "x\ud55c", B({'x', '?'})},
    {"SupplementaryIntoCp1251", 1251, "\U0001F600.", B({'?', '.'})},  // one "?" for the pair
    {"SupplementaryIntoBig5", 950, "\U0001F600", B({'?'})},
    {"InvalidUtf8IntoLatin1", 28591, "a\xff", B({'a', '?'})},
};

TEST(Encoding, StrictFormRaisesWhereTheOrdinaryFormReplaces) {
  for (const auto& c : Unrepresentable) {
    SCOPED_TRACE(c.Name);
    Encoding* e = Encoding::GetEncoding(c.CodePage);
    EXPECT_EQ(e->GetBytes(c.Text), c.Replaced);
    // The lenient conversion has to carry the malformed 0xFF row through as something that still
    // ends up as one "?", so that the wide and 8-bit routes give the same bytes.
    EXPECT_EQ(e->GetBytesW(Utf8ToUtf16(c.Text)), c.Replaced);
    EXPECT_THROW(e->GetBytesStrict(c.Text), EEncodingError);
  }
  // A try block is used because the message matters too: it must name the character in hex and the
  // code page in decimal. FAIL records the failure and leaves the test if nothing is thrown.
  try {
    Encoding::GetEncoding(28591)->GetBytesStrictW(u"\u20ac");
    FAIL() << "no exception";
  } catch (const EEncodingError& e) {
    EXPECT_EQ(e.GetMessage(), "Character U+20AC cannot be represented in code page 28591");
  }
}

TEST(Encoding, StrictFormsRefuseIllFormedText) {
  // A high surrogate with no low one after it. The "z" also ends the hex escape; a hex digit in
  // its place would be read as part of the number.
  const std::u16string lone = u"a\xD800z";
  // The strict forms must refuse this text even in UTF-16, whose ordinary form would copy the unit
  // through.
  for (Encoding* e : {Encoding::UTF8(), Encoding::Unicode(), Encoding::GetEncoding(1201), Encoding::ASCII(),
                      Encoding::GetEncoding(1252), Encoding::GetEncoding(54936)}) {
    SCOPED_TRACE(e->ClassName());
    EXPECT_THROW(e->GetBytesStrictW(lone), EEncodingError);
    // 0xC3 opens a two-byte sequence, and "(" is not a continuation byte.
    EXPECT_THROW(e->GetBytesStrict("bad \xC3("), EEncodingError);
  }
  // The ordinary forms replace an unpaired surrogate.
  EXPECT_EQ(Encoding::UTF8()->GetBytesW(lone), B("a\xEF\xBF\xBDz"));
  EXPECT_EQ(Encoding::GetEncoding(1252)->GetBytesW(lone), B("a?z"));
  // GB18030 has a code for U+FFFD, yet the expected result is "?", as for the other code pages;
  // only the UTF-8 line above yields EF BF BD.
  EXPECT_EQ(Encoding::GetEncoding(54936)->GetBytesW(lone), B("a?z"));
  EXPECT_EQ(Encoding::Unicode()->GetBytesW(u"\xDC00"), B({0x00, 0xDC}));  // copied unchanged
}

// Here the two forms differ in another way than for the code pages above: the ordinary form
// encodes the letter in full instead of putting "?" in its place, while the strict form still
// raises.
TEST(Encoding, AsciiConvertsThroughTheAnsiCodePage) {
  // The ANSI code page is UTF-8: the plain form gives the letter's UTF-8
  // bytes; the strict form refuses what ASCII lacks.
  EXPECT_EQ(Encoding::ASCII()->GetBytes("\u00e9"), B({0xC3, 0xA9}));
  EXPECT_EQ(Encoding::ASCII()->GetAnsiString(B({0xC3, 0xA9})), "\u00e9");
  EXPECT_THROW(Encoding::ASCII()->GetBytesStrict("\u00e9"), EEncodingError);
  EXPECT_EQ(Encoding::ASCII()->GetBytesStrict("plain"), B("plain"));
}

TEST(Encoding, InvalidBytesDecodeToReplacementCharacters) {
  // Expected shows how much input one U+FFFD stands for. In Shift-JIS the lead byte 0x81 is
  // replaced and the space after it survives; the cut-off GB18030 pair gives one mark, but the
  // UTF-8 surrogate ED A0 80 gives three, one per byte. The odd last byte in UTF-16 is dropped
  // without a mark.
  struct TCase {
    const char* Name;
    uint32_t CodePage;
    TBytes Bytes;
    std::u16string Expected;
  } cases[] = {
      {"ShiftJisBadTrail", 932, B({0x81, 0x20}), u"\uFFFD "},
      {"ShiftJisCutOff", 932, B({'a', 0x93}), u"a\uFFFD"},
      {"Gb18030CutOff", 54936, B({0x81, 0x30}), u"\uFFFD"},
      {"Utf8Truncated", 65001, B({0xC3, '('}), u"\uFFFD("},
      {"Utf8Surrogate", 65001, B({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"},
      {"Utf8Overlong", 65001, B({0xC0, 0xAF}), u"\uFFFD\uFFFD"},
      {"Cp1252Undefined", 1252, B({'a', 0x81}), u"a\uFFFD"},
      {"Utf16OddByteIgnored", 1200, B({'A', 0, 'B'}), u"A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Encoding::GetEncoding(c.CodePage)->GetWideString(c.Bytes), c.Expected);
    // UTF-8 bytes become 8-bit text unchanged; every other decoding replaces.
    std::string text = Encoding::GetEncoding(c.CodePage)->GetAnsiString(c.Bytes);
    // For UTF-8 the two routes to 8-bit text differ: GetAnsiString hands C3 28 back as it is,
    // whereas CodePageToUtf8 turns it into EF BF BD 28.
    if (c.CodePage == 65001) {
      EXPECT_EQ(text, std::string(c.Bytes.begin(), c.Bytes.end()));
      EXPECT_EQ(CodePageToUtf8(c.CodePage, c.Bytes.data(), c.Bytes.size()), Utf16ToUtf8(c.Expected));
    } else {
      EXPECT_EQ(text, Utf16ToUtf8(c.Expected));
    }
  }
}

// GetEncoding returns a cached object even for a page that does not exist, so callers learn of a
// wrong number from EOSError at the first non-empty conversion. Empty text has nothing to convert
// and comes back empty without raising.
TEST(Encoding, UnknownCodePageFailsAtItsFirstConversion) {
  Encoding* e = Encoding::GetEncoding(4711);
  EXPECT_EQ(Encoding::GetEncoding(4711), e);
  EXPECT_THROW(e->GetBytes("a"), EOSError);
  EXPECT_THROW(e->GetWideString(B({'a'})), EOSError);
  EXPECT_TRUE(e->GetBytesW(u"").empty());
  EXPECT_FALSE(IsCodePageSupported(4711));
}

// --- ranges, sizes and bounds -----------------------------------------------

TEST(Encoding, Utf8RangeIntoTooShortArray) {
  const std::u16string s = u"a\u00e9\u20ac";  // 1 + 2 + 3 bytes
  // One byte short of the six needed. The comparison with five zeros further down shows that no
  // partial result was written before the exception.
  TBytes shortArray(5);
  try {
    Encoding::UTF8()->GetBytesRangeW(s, 1, 3, shortArray, 0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Invalid buffer length");
  }
  EXPECT_EQ(shortArray, TBytes(5));
  TBytes exact(8, 0xEE);
  // Six bytes from index 2 end exactly at 8, so a bounds check that is off by one would fail here.
  // The return value is the number of bytes written, and the two 0xEE bytes in front must survive.
  EXPECT_EQ(Encoding::UTF8()->GetBytesRangeW(s, 1, 3, exact, 2), 6);
  EXPECT_EQ(exact, B({0xEE, 0xEE, 'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
  TBytes part(3);
  EXPECT_EQ(Encoding::UTF8()->GetBytesRangeW(s, 3, 1, part, 0), 3);  // the euro sign alone
  EXPECT_EQ(part, B({0xE2, 0x82, 0xAC}));
}

TEST(Encoding, RangesOfEachClass) {
  // UTF-8 copies byte positions of the 8-bit text.
  TBytes bytes(4, 0);
  EXPECT_EQ(Encoding::UTF8()->GetBytesRange("abcdef", 2, 3, bytes, 1), 3);
  EXPECT_EQ(bytes, B({0, 'b', 'c', 'd'}));
  EXPECT_EQ(Encoding::UTF8()->GetAnsiStringRange(B("hello"), 1, 3), "ell");
  // With a count of zero the result is 0 and the byte index 99 is not rejected, although the array
  // has four bytes.
  EXPECT_EQ(Encoding::UTF8()->GetBytesRange("abc", 1, 0, bytes, 99), 0);

  // UTF-16 counts units of the converted text.
  TBytes wide(6, 0);
  // Position 2 is the second UTF-16 unit, not the second UTF-8 byte. The two units from there,
  // U+00E9 and "y", fill bytes 2 to 5.
  EXPECT_EQ(Encoding::Unicode()->GetBytesRange("x\u00e9y", 2, 2, wide, 2), 4);
  EXPECT_EQ(wide, B({0, 0, 0xE9, 0, 'y', 0}));
  TBytes be(4, 0);
  EXPECT_EQ(Encoding::GetEncoding(1201)->GetBytesRangeW(u"AB", 1, 2, be, 0), 4);
  EXPECT_EQ(be, B({0, 'A', 0, 'B'}));
  // Three bytes from index 2 hold one whole unit and a spare byte, which is ignored. By the same
  // rule a one-byte range below gives empty text.
  EXPECT_EQ(Encoding::GetEncoding(1201)->GetWideStringRange(B({0, 'A', 0, 'B', 0}), 2, 3), u"B");
  EXPECT_EQ(Encoding::Unicode()->GetWideStringRange(B({'A', 0, 'B', 0}), 0, 3), u"A");
  EXPECT_EQ(Encoding::Unicode()->GetWideStringRange(B({'A', 0, 'B', 0}), 0, 1), u"");

  // Code pages: exact sizes, UTF-16 unit positions.
  Encoding* sjis = Encoding::GetEncoding(932);
  TBytes out(5, 0xEE);
  // The positions count UTF-16 units while the return value counts bytes: two units become four
  // bytes, filling indexes 1 to 4.
  EXPECT_EQ(sjis->GetBytesRangeW(u"a\u65e5\u672c", 2, 2, out, 1), 4);
  EXPECT_EQ(out, B({0xEE, 0x93, 0xFA, 0x96, 0x7B}));
  EXPECT_EQ(sjis->GetAnsiStringRange(out, 1, 2), "\u65e5");
  TBytes tooSmall(3);
  // Four bytes are needed and three are there. The code-page class reports this as EOSError,
  // unlike the short UTF-16 and UTF-8 copies further down, which raise ArgumentException. The
  // array must stay zeroed.
  EXPECT_THROW(sjis->GetBytesRangeW(u"\u65e5\u672c", 1, 2, tooSmall, 0), EOSError);
  EXPECT_EQ(tooSmall, TBytes(3));

  Encoding* cp1251 = Encoding::GetEncoding(1251);
  TBytes cyr(2, 0);
  // Two characters are asked for, although they take four bytes in the UTF-8 input; a byte count
  // would have yielded just the first one.
  EXPECT_EQ(cp1251->GetBytesRange("\u0414\u0430!", 1, 2, cyr, 0), 2);
  EXPECT_EQ(cyr, B({0xC4, 0xE0}));
}

TEST(Encoding, EmptyArrayGivesEmptyTextForEveryClass) {
  for (Encoding* e : {Encoding::UTF8(), Encoding::Unicode(), Encoding::GetEncoding(1201), Encoding::ASCII(),
                      Encoding::GetEncoding(1252), Encoding::GetEncoding(936)}) {
    SCOPED_TRACE(e->ClassName());
    EXPECT_EQ(e->GetAnsiString(TBytes()), "");
    EXPECT_EQ(e->GetWideString(TBytes()), u"");
    EXPECT_TRUE(e->GetBytes("").empty());
    // An index equal to the length is valid as long as the count is zero.
    EXPECT_EQ(e->GetAnsiStringRange(B("abc"), 3, 0), "");
  }
}

TEST(Encoding, MaxCounts) {
  struct TCase {
    const char* Name;
    Encoding* E;
    // The largest result for four UTF-16 units: four times the bytes one unit can need, such as 4
    // x 3 = 12 for UTF-8. ASCII follows the ANSI code page and so gives 12 too, although it
    // reports itself as single-byte.
    int32_t MaxBytes4;
  } cases[] = {
      {"Utf8", Encoding::UTF8(), 12},
      {"Unicode", Encoding::Unicode(), 8},
      {"BigEndian", Encoding::GetEncoding(1201), 8},
      {"AnsiIsUtf8Here", Encoding::ASCII(), 12},
      {"Cp1252", Encoding::GetEncoding(1252), 4},
      {"ShiftJis", Encoding::GetEncoding(932), 8},
      {"EucJp", Encoding::GetEncoding(51932), 12},
      {"Gb18030", Encoding::GetEncoding(54936), 16},
      {"EucTw", Encoding::GetEncoding(51950), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.E->GetMaxByteCount(4), c.MaxBytes4);
    EXPECT_EQ(c.E->GetMaxByteCount(0), 0);
    EXPECT_THROW(c.E->GetMaxByteCount(-1), ArgumentException);
  }
  // Seven bytes hold three whole UTF-16 units; the remainder is dropped.
  EXPECT_EQ(Encoding::Unicode()->GetMaxCharCount(7), 3);
  EXPECT_EQ(Encoding::UTF8()->GetMaxCharCount(7), 7);
  // 1073741823 x 3 is 3221225469, beyond the int32_t limit of 2147483647, so it must raise instead
  // of wrapping to a wrong size.
  EXPECT_THROW(Encoding::UTF8()->GetMaxByteCount(INT32_MAX / 2), ArgumentException);  // would overflow
  EXPECT_THROW(Encoding::Unicode()->GetMaxCharCount(-2), ArgumentException);
}

TEST(Encoding, MaxByteCountHoldsForWorstCaseTexts) {
  // The first sample reaches the limit in GB18030: three units give 12 bytes, and
  // GetMaxByteCount(3) at four per unit is 12. The second does so in UTF-8 with 9 of 9.
  const std::u16string samples[] = {
      u"\u0080\u0080\u0080",           // GB18030 four-byte characters
      u"\u20ac\u4e2d\uffee",           // three UTF-8 bytes each
      u"\U0001F600\U0001F600",         // surrogate pairs
      u"\u65e5\uff71a",                // Shift-JIS double and single bytes
  };
  for (uint32_t cp : {65001u, 1200u, 54936u, 932u, 936u, 51932u, 51950u, 1252u}) {
    Encoding* e = Encoding::GetEncoding(cp);
    for (const auto& s : samples) {
      SCOPED_TRACE(testing::Message() << "code page " << cp);
      EXPECT_LE(e->GetBytesW(s).size(), static_cast<size_t>(e->GetMaxByteCount(static_cast<int32_t>(s.size()))));
      std::string utf8 = Utf16ToUtf8(s);
      EXPECT_LE(e->GetBytes(utf8).size(), static_cast<size_t>(e->GetMaxByteCount(static_cast<int32_t>(utf8.size()))));
    }
  }
}

TEST(Encoding, RangeArgumentsOutsideTheirArraysRaise) {
  const TBytes three = B("abc");
  TBytes dst(4);
  // Calls are stored first and run in one loop below, each under its name. The lambdas in the loop
  // copy the encoding pointer and the source, but take dst by reference so that the final check
  // sees anything they write.
  std::vector<std::pair<const char*, std::function<void()>>> calls;
  for (Encoding* e : {Encoding::UTF8(), Encoding::Unicode(), Encoding::GetEncoding(1201), Encoding::ASCII(),
                      Encoding::GetEncoding(1252), Encoding::GetEncoding(932)}) {
    calls.push_back({"AnsiNegativeIndex", [=] { e->GetAnsiStringRange(three, -1, 1); }});
    calls.push_back({"AnsiPastEnd", [=] { e->GetAnsiStringRange(three, 2, 2); }});
    // Adding index and count in 32 bits would overflow, as 1 + 2147483647 does, so the bounds
    // check must hold without relying on that sum.
    calls.push_back({"AnsiHugeCount", [=] { e->GetAnsiStringRange(three, 1, INT32_MAX); }});
    calls.push_back({"WidePastEnd", [=] { e->GetWideStringRange(three, 0, 4); }});
    calls.push_back({"WideNegativeIndex", [=] { e->GetWideStringRange(three, -2, 2); }});
    // Character positions start at 1, so 0 is out of range here while it is a valid byte index.
    calls.push_back({"BytesCharIndexZero", [=, &dst] { e->GetBytesRange("abc", 0, 1, dst, 0); }});
    calls.push_back({"BytesPastText", [=, &dst] { e->GetBytesRange("abc", 3, 2, dst, 0); }});
    calls.push_back({"BytesWPastText", [=, &dst] { e->GetBytesRangeW(u"abc", 2, 5, dst, 0); }});
    calls.push_back({"BytesWNegativeByteIndex", [=, &dst] { e->GetBytesRangeW(u"abc", 1, 1, dst, -1); }});
    calls.push_back({"FromNegativeCount", [=] { e->GetAnsiStringFrom(three.data(), -1); }});
    calls.push_back({"FromNil", [=] { e->GetWideStringFrom(nullptr, 2); }});
  }
  // Destinations too short for the fixed-width forms.
  calls.push_back({"Utf16IntoShortArray", [&] { Encoding::Unicode()->GetBytesRangeW(u"abc", 1, 3, dst, 0); }});
  calls.push_back({"Utf8BytesIntoShortArray", [&] { Encoding::UTF8()->GetBytesRange("abcde", 1, 5, dst, 0); }});
  // Three bytes from index 2 would end at 5 in a four-byte array.
  calls.push_back({"AnsiIntoShortArray", [&] { Encoding::ASCII()->GetBytesRangeW(u"abc", 1, 3, dst, 2); }});
  // The start itself lies outside the array, so this is an ArgumentException even for a code page,
  // not the EOSError of a result that does not fit.
  calls.push_back({"ByteIndexPastEnd", [&] { Encoding::GetEncoding(1252)->GetBytesRangeW(u"a", 1, 1, dst, 5); }});
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), ArgumentException);
  }
  // After every rejected call the shared destination must still be zeroed, which shows that
  // arguments are checked before the first write.
  EXPECT_EQ(dst, TBytes(4));
}

}  // namespace
