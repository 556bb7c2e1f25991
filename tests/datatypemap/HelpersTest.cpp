/*
 * Checks the helpers of TDataConverters that write text and bytes into record slots, heap buffers
 * and blobs, read blobs back, split and format dates and times, fit decimals, parse GUIDs and find
 * the bytes of a variant. Many of them take a length by reference and return another in it, so the
 * tests set lengths again between calls and check what comes back. Destinations are often preset
 * with a marker such as Sentinel or -7, which shows whether a refused write left them alone. Heap
 * buffers and blobs are released by the tests after the last check.
 */
#include <gtest/gtest.h>

#include <climits>

#include "ConvertTestUtil.h"
#include "core/LxFunctions.h"
#include "platform/FmtBcd.h"

namespace {

using namespace convtest;
using C = TDataConverters;

// Invariant settings keep the decimal point of the test texts independent of the machine's locale.
TBcd Bcd(const std::string& text) { return StrToBcd(text, InvariantFormatSettings()); }
std::string BcdText(const TBcd& bcd) { return BcdToStr(bcd, InvariantFormatSettings()); }

// ---- Write primitives into record slots

TEST(WritePrimitives, TextIntoTheRecord) {
  struct Case {
    const char* Name;
    const char* Source;
    // SourceLen is the full length before the offset is applied, and -1 means measure up to the
    // terminator. DestLen is the room counted from the start of the slot, not from DestOffset.
    int32_t SourceOffset, SourceLen, DestOffset, DestLen;
    bool Ignore;
    TConvertStatus Status;
    const char* Written;  // nullptr: nothing written
    // After a write these are the characters left behind the source offset and the position behind
    // the last one written: 3 characters at offset 4 return 7. A refused or cut write leaves 10
    // and 8 as they are.
    int32_t SourceLenAfter, DestLenAfter;
  };
  // A cut text of 8 characters is followed by its terminator, so a slot needs one byte more than
  // DestLen. Ignore does not help when the offset, 10, lies beyond the room of 8 or when it is
  // negative; nothing is written then. An empty source still writes its terminator.
  const Case cases[] = {
      {"measured", "hello", 0, -1, 0, 10, false, 0, "hello", 5, 5},
      {"source offset", "hello", 2, 5, 0, 10, false, 0, "llo", 3, 3},
      {"dest offset", "abc", 0, 3, 4, 10, false, 0, "abc", 3, 7},
      {"too long", "0123456789", 0, 10, 0, 8, false, csStringTooLong, nullptr, 10, 8},
      {"cut", "0123456789", 0, 10, 0, 8, true, csStringTooLong, "01234567", 10, 8},
      {"offset beyond capacity", "abc", 0, 3, 10, 8, true, csStringTooLong, nullptr, 3, 8},
      {"empty", "", 0, 0, 0, 4, false, 0, "", 0, 0},
      {"negative offset", "abc", -1, 3, 0, 8, true, csInvalidDataMapping, nullptr, 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes dest(32, Sentinel);
    int32_t sourceLen = c.SourceLen, destLen = c.DestLen;
    TConvertStatus status = C::WriteAStr(c.Source, c.SourceOffset, sourceLen, dest.data(), c.DestOffset, destLen,
                                         c.Ignore);
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(sourceLen, c.SourceLenAfter);
    EXPECT_EQ(destLen, c.DestLenAfter);
    if (c.Written) {
      size_t n = std::strlen(c.Written);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(dest.data()) + c.DestOffset, n), c.Written);
      EXPECT_EQ(dest[static_cast<size_t>(c.DestOffset) + n], 0);
      // The byte behind the terminator must be untouched, which shows that the write stops there.
      EXPECT_EQ(dest[static_cast<size_t>(c.DestOffset) + n + 1], Sentinel);
    } else {
      EXPECT_EQ(dest, Bytes(32, Sentinel));
    }
  }
}

TEST(WritePrimitives, WideTextAndBytes) {
  Bytes dest(32, Sentinel);
  const char16_t* text = u"wide";
  int32_t sourceLen = -1, destLen = 10;
  // Offsets and lengths count 16-bit characters. The source offset skips the w, and the
  // destination offset 1 is byte 2, where the text must begin. The returned position is 1 + 3 = 4.
  EXPECT_EQ(C::WriteWStr(text, 1, sourceLen, dest.data(), 1, destLen, false), 0);
  EXPECT_EQ(destLen, 4);
  EXPECT_EQ(WideOf(dest.data() + 2, 4), std::u16string(u"ide\0", 4));

  Bytes bytes(32, Sentinel);
  const uint8_t src[] = {1, 2, 3, 4, 5};
  sourceLen = 5;
  destLen = 2;
  // Behind source offset 2 three bytes remain and two fit. Unlike text, bytes get no terminator,
  // so the third place keeps its Sentinel.
  EXPECT_EQ(C::WriteBytes(src, 2, sourceLen, bytes.data(), 0, destLen, true), csBinaryTooLong);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 4);
  EXPECT_EQ(bytes[2], Sentinel);
  EXPECT_EQ(destLen, 2);
}

TEST(WritePrimitives, VarBytesLengthWordCountsTheOffset) {
  Bytes dest(32, Sentinel);
  const uint8_t src[] = {7, 8, 9};
  int32_t sourceLen = 3, destLen = 20;
  // The data starts behind the 16-bit length word, so offset 4 means byte 2 + 4 = 6. The word
  // holds 4 + 3 = 7: the skipped bytes count as part of the value.
  EXPECT_EQ(C::WriteVarBytes(src, 0, sourceLen, dest.data(), 4, destLen, false), 0);
  EXPECT_EQ(ReadSlotWord(dest.data()), 7);
  EXPECT_EQ(Bytes(dest.begin() + 6, dest.begin() + 9), Hex({7, 8, 9}));
  // The gap in front of the offset is not cleared. Its bytes keep what was there, although the
  // length word now includes them.
  EXPECT_EQ(dest[5], Sentinel);
  EXPECT_EQ(destLen, 7);
}

TEST(WritePrimitives, VarBytesNeverWrapTheLengthWord) {
  // A 16-bit length word ends at 65535, and 70000 would wrap to 4464. The length must be limited
  // by the word too, even though the room given is 70000.
  std::vector<uint8_t> src(70000, 1), dest(70010, 0);
  int32_t sourceLen = 70000, destLen = 70000;
  EXPECT_EQ(C::WriteVarBytes(src.data(), 0, sourceLen, dest.data(), 0, destLen, false), csBinaryTooLong);
  // Both lengths are passed by reference, so they are set again before the second call.
  sourceLen = 70000;
  destLen = 70000;
  EXPECT_EQ(C::WriteVarBytes(src.data(), 0, sourceLen, dest.data(), 0, destLen, true), csBinaryTooLong);
  EXPECT_EQ(ReadSlotWord(dest.data()), 65535);
  EXPECT_EQ(destLen, 65535);
}

// ---- Heap-held destinations

TEST(WritePrimitives, ExtStringKeepsThePrefixAndReleasesTheOldBuffer) {
  TStringHeap heap;
  TSlot slot;
  slot.P = heap.AllocStr("abcdefgh");
  void* old = slot.P;
  int32_t sourceLen = 3, destLen = 100;
  // The first three characters of the old buffer are kept and XYZ follows them, while the old tail
  // defgh is dropped. The result takes 6 characters and a terminator, hence the size of at least
  // 7.
  EXPECT_EQ(C::WriteExtAStr(&heap, "XYZ", 0, sourceLen, slot.Address(), 3, destLen, false), 0);
  EXPECT_NE(slot.P, old);
  EXPECT_EQ(HeapText(slot.P), "abcXYZ");
  EXPECT_GE(TStringHeap::GetBufSize(slot.P), 7);
  EXPECT_EQ(destLen, 6);
  // The buffer now in the slot is the one to dispose of. The old one belongs to the write that
  // replaced it and must not be released again.
  heap.DisposeBuf(slot.P);
}

TEST(WritePrimitives, ExtStringPrefixBeyondTheOldBufferIsZero) {
  TStringHeap heap;
  TSlot slot;  // no old buffer at all
  int32_t sourceLen = 2, destLen = 100;
  // No old characters exist for the first three places, so they must be zero and not whatever the
  // heap memory held.
  EXPECT_EQ(C::WriteExtAStr(&heap, "ab", 0, sourceLen, slot.Address(), 3, destLen, false), 0);
  const char* p = static_cast<const char*>(slot.P);
  // The length is given because the text starts with zeros, where a plain C string would end at
  // once.
  EXPECT_EQ(std::string(p, 6), std::string("\0\0\0ab\0", 6));
  heap.DisposeBuf(slot.P);
}

TEST(WritePrimitives, ExtStringFromItsOwnBuffer) {
  // The source lies in the buffer that the write replaces.
  TStringHeap heap;
  TSlot slot;
  slot.P = heap.AllocStr("hello");
  int32_t sourceLen = 5, destLen = 100;
  // The old buffer may be released only after its text has been copied. In the opposite order,
  // ello would be read from freed memory.
  EXPECT_EQ(C::WriteExtAStr(&heap, slot.P, 1, sourceLen, slot.Address(), 0, destLen, false), 0);
  EXPECT_EQ(HeapText(slot.P), "ello");
  heap.DisposeBuf(slot.P);
}

TEST(WritePrimitives, ExtVarBytesAndExtWideString) {
  TStringHeap heap;
  TSlot slot;
  const uint8_t src[] = {1, 2, 3};
  int32_t sourceLen = 3, destLen = 10;
  EXPECT_EQ(C::WriteExtVarBytes(&heap, src, 0, sourceLen, slot.Address(), 0, destLen, false), 0);
  auto* buf = static_cast<uint8_t*>(slot.P);
  EXPECT_EQ(ReadSlotWord(buf), 3);
  EXPECT_EQ(Bytes(buf + 2, buf + 5), Hex({1, 2, 3}));
  // A second write from offset 1 keeps byte 0.
  const uint8_t more[] = {9, 9};
  sourceLen = 2;
  destLen = 10;
  EXPECT_EQ(C::WriteExtVarBytes(&heap, more, 0, sourceLen, slot.Address(), 1, destLen, false), 0);
  // Read again from the slot, because a write may put the value into another buffer. The earlier
  // pointer must not be used after that.
  buf = static_cast<uint8_t*>(slot.P);
  // The kept byte and the two new ones make 3, as the word counts the offset here too.
  EXPECT_EQ(ReadSlotWord(buf), 3);
  EXPECT_EQ(Bytes(buf + 2, buf + 5), Hex({1, 9, 9}));
  heap.DisposeBuf(slot.P);

  TSlot wide;
  sourceLen = -1;
  destLen = 3;
  // Lengths count characters, so the limit of 3 cuts abcd to abc, and the terminator comes on top.
  EXPECT_EQ(C::WriteExtWStr(&heap, u"abcd", 0, sourceLen, wide.Address(), 0, destLen, true), csStringTooLong);
  EXPECT_EQ(WideOf(wide.P, 4), std::u16string(u"abc\0", 4));
  heap.DisposeBuf(wide.P);

  TSlot nothing;
  sourceLen = 5;
  destLen = 3;
  // Without ignore the refusal leaves the slot null, so there is no buffer to dispose of
  // afterwards.
  EXPECT_EQ(C::WriteExtBytes(&heap, src, 0, sourceLen, nothing.Address(), 0, destLen, false), csBinaryTooLong);
  EXPECT_EQ(nothing.P, nullptr);
}

TEST(WritePrimitives, HeapDestinationWithoutAHeapIsAnInternalError) {
  TSlot slot;
  int32_t sourceLen = 1, destLen = 5;
  // A missing heap is a mistake in the calling code and not in the data, so it throws instead of
  // returning a status.
  EXPECT_THROW((void)C::WriteExtAStr(nullptr, "a", 0, sourceLen, slot.Address(), 0, destLen, false), EAssertionFailed);
}

// ---- Blobs

TEST(WriteBlob, LimitsAndOffsets) {
  TBlob* blob = new TBlob();
  TSlot slot;
  slot.P = blob;
  const uint8_t src[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // For a blob a length of 0 sets no limit. It comes back as the position behind the last byte
  // written: 20 here, and 10 + 2 = 12 for the write at offset 10.
  int32_t sourceLen = 20, destLen = 0;
  EXPECT_EQ(C::WriteBlob(src, 0, sourceLen, slot.Address(), 0, destLen, false), 0);
  EXPECT_EQ(blob->GetSize(), 20);
  EXPECT_EQ(destLen, 20);
  EXPECT_TRUE(blob->GetRollbackEnabled());

  // From position 10: the first 10 bytes stay.
  const uint8_t tail[] = {99, 98};
  sourceLen = 2;
  destLen = 0;
  EXPECT_EQ(C::WriteBlob(tail, 0, sourceLen, slot.Address(), 10, destLen, false), 0);
  // A write in the middle overwrites two bytes and keeps what follows, so the size stays 20.
  EXPECT_EQ(blob->GetSize(), 20);
  EXPECT_EQ(destLen, 12);
  auto bytes = blob->GetAsBytes();
  EXPECT_EQ(bytes[9], 10);
  EXPECT_EQ(bytes[10], 99);

  // Offset 0 clears first.
  sourceLen = 2;
  destLen = 0;
  EXPECT_EQ(C::WriteBlob(tail, 0, sourceLen, slot.Address(), 0, destLen, false), 0);
  EXPECT_EQ(blob->GetSize(), 2);

  // A limit smaller than the source.
  sourceLen = 20;
  destLen = 5;
  EXPECT_EQ(C::WriteBlob(src, 0, sourceLen, slot.Address(), 0, destLen, false), csBinaryTooLong);
  // The limit is tested before the blob is cleared: the two bytes of the previous write are still
  // there.
  EXPECT_EQ(blob->GetSize(), 2);
  sourceLen = 20;
  destLen = 5;
  EXPECT_EQ(C::WriteBlob(src, 0, sourceLen, slot.Address(), 0, destLen, true), csBinaryTooLong);
  EXPECT_EQ(blob->GetSize(), 5);
  blob->Free();

  TSlot missing;
  sourceLen = 1;
  destLen = 0;
  // The write fills an existing blob and does not create one, so a slot without a blob throws.
  EXPECT_THROW((void)C::WriteBlob(src, 0, sourceLen, missing.Address(), 0, destLen, false), EAssertionFailed);
}

TEST(BlobReaders, RoomAndOffsets) {
  TBlob* blob = new TBlob();
  blob->WriteAnsiText("0123456789");
  TSlot slot;
  slot.P = blob;
  std::string text;
  int32_t offset = 0, len = 0;
  // The last number before the text is the room, and -1 sets no limit. The length comes back as
  // that of the text found.
  EXPECT_EQ(C::BlobToAStr(slot.Address(), offset, len, 0, -1, text), 0);
  EXPECT_EQ(text, "0123456789");
  EXPECT_EQ(len, 10);

  offset = 0;
  // The text is cut although the call has no ignore flag, so the caller has to act on the status.
  // The length still reports all 10 characters.
  EXPECT_EQ(C::BlobToAStr(slot.Address(), offset, len, 0, 4, text), csStringTooLong);
  EXPECT_EQ(text, "0123");
  EXPECT_EQ(len, 10);

  offset = 7;
  EXPECT_EQ(C::BlobToAStr(slot.Address(), offset, len, 0, -1, text), 0);
  EXPECT_EQ(text, "789");
  EXPECT_EQ(len, 3);
  // The offset is used up by the read. The text already starts at that character, so the offset
  // returns as 0 and a later copy does not skip it twice.
  EXPECT_EQ(offset, 0);

  offset = 12;  // beyond the end: nothing is read
  EXPECT_EQ(C::BlobToAStr(slot.Address(), offset, len, 0, -1, text), 0);
  EXPECT_EQ(text, "");

  std::u16string wide;
  offset = 0;
  EXPECT_EQ(C::AnsiBlobToWStr(slot.Address(), offset, len, 0, 100, wide), 0);
  EXPECT_EQ(wide, u"0123456789");
  EXPECT_EQ(len, 10);
  // The reader must match the kind of the blob. A wide read of an 8-bit blob throws, as does an
  // 8-bit read of a Unicode blob at the end of this test.
  EXPECT_THROW(C::BlobToWStr(slot.Address(), offset, len, 0, -1, wide, true), EAssertionFailed);
  blob->Free();

  TBlob* unicode = new TBlob(true);
  unicode->WriteWideText(u"äbc");
  slot.P = unicode;
  offset = 1;
  // The offset counts characters, so 1 skips the whole ä.
  EXPECT_EQ(C::BlobToWStr(slot.Address(), offset, len, 0, -1, wide, true), 0);
  EXPECT_EQ(wide, u"bc");
  offset = 0;
  EXPECT_EQ(C::WideBlobToAStr(slot.Address(), offset, len, 0, -1, text, true), 0);
  EXPECT_EQ(text, "äbc");
  // This length counts bytes of the converted text: two for ä in UTF-8 and one each for b and c.
  EXPECT_EQ(len, 4);
  EXPECT_THROW(C::BlobToAStr(slot.Address(), offset, len, 0, -1, text), EAssertionFailed);
  unicode->Free();
}

// ---- Dates and times with a format

TEST(DateTimeText, SplitTimeFraction) {
  const TFormatSettings& s = InvariantFormatSettings();
  struct Case {
    const char* Text;
    bool Ok;
    const char* Rest;
    int32_t Fraction;
  };
  // The fraction is split off only behind a date and a time. A bare time, or a text with PM at its
  // end, comes back whole with fraction 0. The digits are scaled to microseconds, so .5 is 500000,
  // and those after the sixth are cut. A letter stuck to the digits is an error.
  const Case cases[] = {
      {"2024-01-02 10:11:12.5", true, "2024-01-02 10:11:12", 500000},
      {"10:11:12.5", true, "10:11:12.5", 0},
      {"2024-01-02 10:11:12.123456789", true, "2024-01-02 10:11:12", 123456},
      {"2024-01-02 10:11:12", true, "2024-01-02 10:11:12", 0},
      {"2024-01-02 10:11:12.5 PM", true, "2024-01-02 10:11:12.5 PM", 0},
      {"2024-01-02 10:11:12.5x", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string rest;
    // Not a possible fraction, so a call that fails to set it shows up.
    int32_t fraction = -1;
    EXPECT_EQ(C::SplitTimeFraction(c.Text, s, rest, fraction), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(rest, c.Rest);
      EXPECT_EQ(fraction, c.Fraction);
    }
  }
}

TEST(DateTimeText, TextToDateAndTime) {
  struct Case {
    const char* Name;
    const char* Text;
    const char* Format;
    bool Date;
    bool Ignore;
    TConvertStatus Status;
    std::optional<int32_t> Stored;
  };
  // Losing a part is not treated alike. A date text with a time gives csDataTruncated and still
  // stores the day without ignore, while a time text with a date gives its time and no status.
  // Unparsable text under ignore becomes 693594, which is 1899-12-30, for a date and 0 for a time.
  // 12:34:56 is 45296 seconds, stored as 45296000 ms.
  const Case cases[] = {
      {"date", "2024-02-29", "yyyy-mm-dd", true, false, 0, DayNumber(2024, 2, 29)},
      {"date drops a time", "2024-02-29 10:00", "yyyy-mm-dd", true, false, csDataTruncated, DayNumber(2024, 2, 29)},
      {"unparsable", "no date", "yyyy-mm-dd", true, false, csInvalidDateTimeValue, std::nullopt},
      {"unparsable ignored", "no date", "yyyy-mm-dd", true, true, csInvalidDateTimeValue, 693594},
      {"default format", " 2024-01-01 ", "", true, false, 0, 738886},
      {"dotted format", "29.02.2024", "dd.mm.yyyy", true, false, 0, DayNumber(2024, 2, 29)},
      {"time", "12:34:56", "hh:nn:ss", false, false, 0, 45296000},
      {"time drops a date", "2024-01-01 12:00:00", "", false, false, 0, 43200000},
      {"bad time ignored", "25:99", "hh:nn", false, true, csInvalidDateTimeValue, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int32_t dest = -7;
    TConvertStatus status = c.Date ? C::TextToDate(c.Text, c.Format, c.Ignore, &dest)
                                   : C::TextToTime(c.Text, c.Format, c.Ignore, &dest);
    EXPECT_EQ(status, c.Status);
    // value_or turns "nothing stored" into the preset -7, so one comparison covers both outcomes.
    EXPECT_EQ(dest, c.Stored.value_or(-7));
  }
}

TEST(DateTimeText, SQLTimeStampWithAFormatKeepsMicroseconds) {
  TSQLTimeStamp ts{};
  // The format ends at the seconds, so the microseconds have to be found apart from it and must
  // not be dropped or make the parse fail.
  ASSERT_TRUE(C::TryStrToSQLTimeStampFmt("2024-01-02 10:11:12.123456", "yyyy-mm-dd hh:nn:ss", ts));
  EXPECT_EQ(ts.Year, 2024);
  EXPECT_EQ(ts.Second, 12);
  EXPECT_EQ(ts.Fractions, 123456u);
  ASSERT_TRUE(C::TryStrToSQLTimeStampFmt(" 2024-01-02 10:11:12.5 ", "", ts));
  EXPECT_EQ(ts.Fractions, 500000u);
  ASSERT_TRUE(C::TryStrToSQLTimeStampFmt("2024-01-02 10:11:12.654321", "", ts));
  EXPECT_EQ(ts.Fractions, 654321u);
  EXPECT_FALSE(C::TryStrToSQLTimeStampFmt("2024-01-02 10:11:12.5x", "yyyy-mm-dd hh:nn:ss", ts));
  EXPECT_FALSE(C::TryStrToSQLTimeStampFmt("garbage", "", ts));
  TDateTime dt;
  EXPECT_TRUE(C::TryStrToDateTimeFmt("02.01.2024 10:11", "dd.mm.yyyy hh:nn", dt));
  // The expected value is a day count plus the fraction of a day, so it is compared with a small
  // tolerance.
  EXPECT_DOUBLE_EQ(dt, EncodeDate(2024, 1, 2) + EncodeTime(10, 11, 0, 0));
}

// ---- Formatting

TEST(Formatting, CurrencyToStr) {
  struct Case {
    int64_t Value;
    const char* Text;
  };
  // The value has four implied decimals, and zeros at the end are dropped. -5000 has the whole
  // part 0, so its sign must be written separately. INT64_MIN has no positive counterpart in
  // int64, so its digits cannot come from a plain negation.
  for (Case c : {Case{10000, "1"}, Case{12500, "1.25"}, Case{-5000, "-0.5"}, Case{0, "0"}, Case{-10000, "-1"},
                 Case{1, "0.0001"}, Case{INT64_MIN, "-922337203685477.5808"}, Case{INT64_MAX, "922337203685477.5807"}})
    EXPECT_EQ(C::CurrencyToStr(c.Value), c.Text) << c.Value;
}

TEST(Formatting, FitDateTimeFormat) {
  struct Case {
    const char* Format;
    int32_t DestLen;
    const char* Result;
  };
  // What gets cut is the tail a time can spare: the AM/PM mark and the millisecond digits, of
  // which a room of 10 keeps one. The date format returns with its full 10 characters for a room
  // of 4, so the length of the final text still has to be checked.
  const Case cases[] = {
      {"hh:nn:ss AM/PM", 8, "hh:nn:ss"},  {"hh:nn:ss.zzz", 8, "hh:nn:ss"},   {"hh:nn:ss.zzz", 12, "hh:nn:ss.zzz"},
      {"hh:nn:ss.zzz", 10, "hh:nn:ss.z"}, {"hh:nn AMPM", 5, "hh:nn"},        {"h:nn A/P", 4, "h:nn"},
      {"yyyy-mm-dd", 4, "yyyy-mm-dd"},    {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(C::FitDateTimeFormat(c.Format, c.DestLen), c.Result) << c.Format;
}

TEST(Formatting, SQLTimeStampToStrFmt) {
  const TFormatSettings& s = InvariantFormatSettings();
  std::string text;
  TSQLTimeStamp midnight{2024, 1, 2, 0, 0, 0, 0};
  // With an empty format the time is shown even at midnight. Only a format without a time part
  // leaves it out.
  EXPECT_EQ(C::SQLTimeStampToStrFmt(midnight, 0, s, "", text), 0);
  EXPECT_EQ(text, "2024-01-02 00:00:00");
  (void)C::SQLTimeStampToStrFmt(midnight, 0, s, "yyyy-mm-dd", text);
  EXPECT_EQ(text, "2024-01-02");
  TSQLTimeStamp ts{2024, 1, 2, 10, 11, 12, 123456};
  (void)C::SQLTimeStampToStrFmt(ts, 3, s, "", text);
  EXPECT_EQ(text, "2024-01-02 10:11:12.123");
  // Five microseconds must be padded to .000005; without the zeros they would read as half a
  // second. A scale of 9 adds nothing beyond the six digits stored.
  ts.Fractions = 5;
  (void)C::SQLTimeStampToStrFmt(ts, 6, s, "", text);
  EXPECT_EQ(text, "2024-01-02 10:11:12.000005");
  (void)C::SQLTimeStampToStrFmt(ts, 9, s, "", text);
  EXPECT_EQ(text, "2024-01-02 10:11:12.000005");
}

// ---- Decimals

TEST(Decimals, FitFMTBCDToBCD) {
  struct Case {
    const char* Name;
    TBcd Source;
    int32_t DestLen, DestScale;
    bool Ignore;
    TConvertStatus Status;
    std::optional<int64_t> Stored;
  };
  TBcd eightPlaces;
  // Gives 1.5 the form 1.50000000. The extra places hold only zeros, so dropping them is no loss,
  // and the first case expects status 0 and 15000.
  ASSERT_TRUE(LxFunctions::NormalizeBcd(Bcd("1.5"), eightPlaces, 9, 8));
  // A digit lost behind the fourth decimal gives csFractionTruncated, one lost to a smaller target
  // scale gives csInvalidValueScale: 1.25 at scale 1 becomes 12000. Scale 4 and the pair 0,0 cause
  // no scale check. A value beyond the int64 range is clamped and stored even without ignore, so
  // that status does not mean an unchanged destination.
  const Case cases[] = {
      {"1.5 with 8 places", eightPlaces, 0, 0, false, 0, 15000},
      {"five decimals", Bcd("1.23456"), 0, 0, false, csFractionTruncated, std::nullopt},
      {"five decimals cut", Bcd("1.23456"), 0, 0, true, csFractionTruncated, 12345},
      {"scale 1", Bcd("1.25"), 0, 1, false, csInvalidValueScale, std::nullopt},
      {"scale 1 cut", Bcd("1.25"), 0, 1, true, csInvalidValueScale, 12000},
      {"negative scale 1 cut", Bcd("-1.25"), 0, 1, true, csInvalidValueScale, -12000},
      {"scale 2 fits", Bcd("1.25"), 10, 2, false, 0, 12500},
      {"no check with zero length and scale", Bcd("1.2345"), 0, 0, false, 0, 12345},
      {"scale 4 is not checked", Bcd("1.2345"), 10, 4, false, 0, 12345},
      {"largest", Bcd("922337203685477.5807"), 0, 0, false, 0, INT64_MAX},
      {"smallest", Bcd("-922337203685477.5808"), 0, 0, false, 0, INT64_MIN},
      {"too large stored clamped", Bcd("922337203685478"), 0, 0, false, csValueOutOfRange, INT64_MAX},
      {"too small stored clamped", Bcd("-1e20"), 0, 0, false, csValueOutOfRange, INT64_MIN},
      {"negative zero", Bcd("-0"), 0, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int64_t dest = -7;
    EXPECT_EQ(C::FitFMTBCDToBCD(c.Source, &dest, c.DestLen, c.DestScale, c.Ignore), c.Status);
    EXPECT_EQ(dest, c.Stored.value_or(-7));
  }
}

TEST(Decimals, FitFMTBCDToFMTBCD) {
  struct Case {
    const char* Name;
    const char* Source;
    int32_t DestLen, DestScale;
    bool Ignore;
    TConvertStatus Status;
    const char* Stored;  // nullptr: not written
  };
  // The scale is cut first and the digits are counted afterwards: 123.45 becomes 123.4, which fits
  // a length of 4 but not of 3, where 99.9 replaces it. A length and scale of -1 change nothing,
  // just like 0 and 0. A length of -1 with scale 1 still cuts 1.25 to 1.2. The largest value keeps
  // the sign, so -12345 in three digits becomes -999.
  const Case cases[] = {
      {"scale first", "123.45", 3, 1, false, csInvalidValueScale, nullptr},
      {"cut then largest", "123.45", 3, 1, true, csValueOutOfRange, "99.9"},
      {"cut only", "123.45", 4, 1, true, csInvalidValueScale, "123.4"},
      {"negative largest", "-12345", 3, 0, true, csValueOutOfRange, "-999"},
      {"too many digits", "12345", 3, 0, false, csValueOutOfRange, nullptr},
      {"unchanged", "12345.678", 0, 0, false, 0, "12345.678"},
      {"unchanged with -1", "12345.678", -1, -1, false, 0, "12345.678"},
      {"scale only", "1.25", -1, 1, true, csInvalidValueScale, "1.2"},
      {"zero length", "1.23", 0, 2, true, csValueOutOfRange, "0"},
      {"fits", "99.9", 3, 1, false, 0, "99.9"},
      {"integer part only below one", "0.5", 1, 2, false, 0, "0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBcd dest;
    std::memset(&dest, 0xCC, sizeof dest);
    // A copy of the filled record, so that a refused write can be checked over all of its bytes.
    TBcd before = dest;
    EXPECT_EQ(C::FitFMTBCDToFMTBCD(Bcd(c.Source), &dest, c.DestLen, c.DestScale, c.Ignore), c.Status);
    if (c.Stored)
      EXPECT_EQ(BcdText(dest), c.Stored);
    else
      EXPECT_EQ(std::memcmp(&dest, &before, sizeof dest), 0);
  }
  // The zero decimal of a zero length has precision 8 and 2 places.
  TBcd dest;
  (void)C::FitFMTBCDToFMTBCD(Bcd("1.23"), &dest, 0, 2, true);
  EXPECT_EQ(dest.Precision, 8);
  EXPECT_EQ(dest.SignSpecialPlaces, 2);
}

TEST(Decimals, InvalidDecimalRecordIsNoValue) {
  TBcd bad{};
  // A TBcd has 32 bytes for its digits, two in each, so a precision of 70 exceeds the 64 it can
  // hold. Ignore is on and still no value is stored.
  bad.Precision = 70;
  int64_t dest = 5;
  EXPECT_EQ(C::FitFMTBCDToBCD(bad, &dest, 0, 0, true), csInvalidNumericValue);
  EXPECT_EQ(dest, 5);
  TBcd out{};
  EXPECT_EQ(C::FitFMTBCDToFMTBCD(bad, &out, 5, 1, true), csInvalidNumericValue);
}

// ---- GUIDs and timestamps

TEST(Guids, TextToGuid) {
  struct Case {
    const char* Name;
    const char* Text;
    bool Ignore;
    TConvertStatus Status;
    const char* Written;  // nullptr: nothing
  };
  // Blanks around the text are removed and missing braces are added, even when only one is
  // missing. The case of the letters is kept. Under ignore invalid text becomes the all-zero GUID.
  const Case cases[] = {
      {"bare, blanks around", " 0123abcd-0000-0000-0000-000000000000 ", false, 0,
       "{0123abcd-0000-0000-0000-000000000000}"},
      {"braced", "{0123ABCD-0000-0000-0000-000000000000}", false, 0, "{0123ABCD-0000-0000-0000-000000000000}"},
      {"invalid", "xyz", false, csInvalidGuidValue, nullptr},
      {"invalid ignored", "xyz", true, csInvalidGuidValue, "{00000000-0000-0000-0000-000000000000}"},
      {"one brace", "{0123abcd-0000-0000-0000-000000000000", false, 0, "{0123abcd-0000-0000-0000-000000000000}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes dest(64, Sentinel);
    int32_t sourceLen = 0, destLen = 0;
    EXPECT_EQ(C::TextToGuid(c.Text, sourceLen, dest.data(), destLen, c.Ignore), c.Status);
    if (c.Written) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(dest.data())), c.Written);
      // The 36 characters of a GUID and its two braces make 38. Both lengths report the text as
      // written, even if the source was shorter.
      EXPECT_EQ(destLen, 38);
      EXPECT_EQ(sourceLen, 38);
    } else {
      EXPECT_EQ(dest, Bytes(64, Sentinel));
    }
  }
}

TEST(Guids, TextToGuidBytes) {
  const char* text = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  Bytes dest(20, Sentinel);
  EXPECT_EQ(C::TextToGuidBytes(text, 38, false, 16, dest.data()), 0);
  // The bytes follow the order of the text, not the low-byte-first order that the integer fields
  // of a GUID record have in memory.
  EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 16),
            Hex({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(dest[16], Sentinel);

  Bytes small(20, Sentinel);
  EXPECT_EQ(C::TextToGuidBytes(text, 38, false, 8, small.data()), csBinaryTooLong);
  EXPECT_EQ(small, Bytes(20, Sentinel));
  // Zeros in the room, and the status is still reported.
  EXPECT_EQ(C::TextToGuidBytes(text, 38, true, 8, small.data()), csBinaryTooLong);
  // Half a GUID would look like a different value, so the room is filled with zeros instead of the
  // first eight bytes.
  EXPECT_EQ(Bytes(small.begin(), small.begin() + 8), Bytes(8, 0));
  EXPECT_EQ(small[8], Sentinel);
  // A negative room is reported in the same way as one that is too small.
  EXPECT_EQ(C::TextToGuidBytes(text, 38, true, -1, small.data()), csBinaryTooLong);
}

TEST(SQLTimeStamps, Validate) {
  struct Case {
    const char* Name;
    TSQLTimeStamp Ts;
    bool Valid;
  };
  // A date of zeros is accepted together with a valid time, but year 0 with a month is not.
  // Fractions are not examined, so 5000000, five seconds in microseconds, passes here.
  const Case cases[] = {
      {"all zero", {0, 0, 0, 0, 0, 0, 0}, true},
      {"zero date with a time", {0, 0, 0, 23, 59, 59, 0}, true},
      {"leap day", {2024, 2, 29, 0, 0, 0, 0}, true},
      {"fractions play no part", {2024, 1, 1, 0, 0, 0, 5000000}, true},
      {"month 13", {2024, 13, 1, 0, 0, 0, 0}, false},
      {"day 30 in February", {2024, 2, 30, 0, 0, 0, 0}, false},
      {"February 29 of 2023", {2023, 2, 29, 0, 0, 0, 0}, false},
      {"hour 24", {2024, 1, 1, 24, 0, 0, 0}, false},
      {"second 60", {2024, 1, 1, 0, 0, 60, 0}, false},
      {"year 0 with a month", {0, 1, 1, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Validation rewrites an invalid record in place, so it works on a copy. An invalid one
    // becomes midnight of 1899-12-30, and a valid one must keep each byte.
    TSQLTimeStamp ts = c.Ts;
    EXPECT_EQ(C::ValidateSQLTimeStamp(ts), c.Valid ? csSuccess : csInvalidSQLTimeStampValue);
    if (c.Valid) {
      EXPECT_EQ(std::memcmp(&ts, &c.Ts, sizeof ts), 0);
    } else {
      TSQLTimeStamp zero{1899, 12, 30, 0, 0, 0, 0};
      EXPECT_EQ(std::memcmp(&ts, &zero, sizeof ts), 0);
    }
  }
}

TEST(VariantData, BytesOfEachKind) {
  struct Case {
    const char* Name;
    Variant V;
    TConvertStatus Status;
    Bytes Data;
  };
  // Text includes its terminator, so "ab" gives 3 bytes and a wide "a" gives 4, but an empty text
  // gives none. True is the single byte 0xFF, not the 16-bit -1 of a boolean field.
  const Case cases[] = {
      {"empty", Variant(), 0, {}},
      {"null", VarNull(), 0, {}},
      {"int16", Variant(int16_t(-2)), 0, Hex({0xFE, 0xFF})},
      {"int32", Variant(int32_t(1)), 0, Hex({1, 0, 0, 0})},
      {"double", Variant(1.0), 0, Hex({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"boolean", Variant(true), 0, Hex({0xFF})},
      {"byte", Variant(uint8_t(7)), 0, Hex({7})},
      {"int64", Variant(int64_t(2)), 0, Hex({2, 0, 0, 0, 0, 0, 0, 0})},
      {"string", Variant(std::string("ab")), 0, Hex({'a', 'b', 0})},
      {"empty string", Variant(std::string()), 0, {}},
      {"wide string", Variant(std::u16string(u"a")), 0, Hex({'a', 0, 0, 0})},
      {"byte array", BytesToVarArray("\x01\x02\x03", 3), 0, Hex({1, 2, 3})},
      {"error kind", VarFromError(5), csInvalidDataMapping, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const void* data;
    int32_t size;
    EXPECT_EQ(C::VariantDataPtr(c.V, data, size), c.Status);
    // The size is compared in the failing case as well, so it must be set to 0 even when the
    // status is an error.
    ASSERT_EQ(size, static_cast<int32_t>(c.Data.size()));
    if (size) {
      EXPECT_EQ(Bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size), c.Data);
    }
  }
  // Arrays of other fixed-size elements give all their bytes; arrays of
  // texts have no byte form.
  Variant ints = VarArrayCreate({0, 1}, varInteger);
  VarArrayPut(ints, Variant(int32_t(5)), {1});
  const void* data;
  int32_t size;
  EXPECT_EQ(C::VariantDataPtr(ints, data, size), 0);
  EXPECT_EQ(size, 8);
  Variant texts = VarArrayOf({Variant(std::string("a"))});
  EXPECT_EQ(C::VariantDataPtr(texts, data, size), csInvalidDataMapping);
}

}  // namespace
