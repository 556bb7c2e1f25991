/*
 * Checks the converters that read text, in its four storage forms, into every kind of target tried
 * here: numbers, booleans, dates, other text, blobs, bytes, variants and GUIDs. A source object
 * lays out the text, a TRun holds the conversion request in its Info and the destination buffer,
 * and Go calls one converter. The length fields of Info go in as limits and come back as results,
 * so a test that reuses a run sets them again first. Most value tables run once per source form,
 * which must all agree. The last fixture changes a process-wide setting and puts it back.
 */
#include <gtest/gtest.h>

#include "ConvertTestUtil.h"
#include "platform/FmtBcd.h"
#include "platform/Unicode.h"

namespace {

using namespace convtest;
using C = TDataConverters;

// A text source in one of the four forms; heap forms live in the heap.
struct TTextSource {
  // Owns the buffers of the two heap forms. The user of the source returns Slot.P to this heap
  // when done.
  TStringHeap Heap;
  // Holds the text itself for dtString and dtWideString. Set does not check the size, so a text
  // must fit into 512 bytes, and it writes no terminator: bytes of an earlier, longer text stay
  // behind it.
  Bytes Record = Bytes(512, 0);
  TSlot Slot;

  // Returns what the converter expects as its source: the address of the text for the two record
  // forms, the address of the slot pointing to the text for the two heap forms. The source object
  // must therefore outlive the run. The length is counted in bytes for 8-bit text and in UTF-16
  // units for wide text, so "€ab" has length 5 or 3.
  void* Set(uint16_t type, const std::string& text, int32_t& sourceLen) {
    std::u16string wide = Utf8ToUtf16(text);
    switch (type) {
      case dtString:
        std::memcpy(Record.data(), text.data(), text.size());
        sourceLen = static_cast<int32_t>(text.size());
        return Record.data();
      case dtWideString:
        std::memcpy(Record.data(), wide.data(), wide.size() * 2);
        sourceLen = static_cast<int32_t>(wide.size());
        return Record.data();
      case dtExtString:
        Slot.P = Heap.AllocStr(text.data(), static_cast<int32_t>(text.size()));
        sourceLen = static_cast<int32_t>(text.size());
        return Slot.Address();
      default:
        Slot.P = Heap.AllocWideStr(wide.data(), static_cast<int32_t>(wide.size()));
        sourceLen = static_cast<int32_t>(wide.size());
        return Slot.Address();
    }
  }
};

// The four members of one target, in the order String, ExtString,
// WideString, ExtWideString.
struct TFamily {
  TDataConverter Members[4];
};
// Entry f here describes the source that Members[f] reads, so both lists must keep the same order.
// Otherwise a converter would take a slot for text or bytes for UTF-16 units.
constexpr uint16_t SourceTypes[4] = {dtString, dtExtString, dtWideString, dtExtWideString};

// Pastes the target name into the four converter names, so FAMILY(Int32) starts with
// StringToInt32. A target must have all four members to be used here.
#define FAMILY(Target) \
  TFamily { { &C::StringTo##Target, &C::ExtStringTo##Target, &C::WideStringTo##Target, &C::ExtWideStringTo##Target } }

struct TValueCase {
  const char* Name;
  TFamily Family;
  const char* Text;
  // Whether conversion errors are ignored. The status is reported either way, but with true a
  // substitute value is stored.
  bool Ignore;
  TConvertStatus Status;
  // The leading bytes expected in the destination. No value means that the converter must not have
  // written anything.
  std::optional<Bytes> Dest;
  int32_t DestLen = 0;
  int32_t DestScale = 0;
};

// Every case runs through all four families.
void CheckValue(const TValueCase& c) {
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE(testing::Message() << c.Name << " / family " << f);
    TTextSource source;
    // The source bytes stay empty because Info.Source is pointed at the text source on the next
    // line.
    TRun run(Bytes{}, c.Ignore, c.DestLen, c.DestScale);
    run.Info.Source = source.Set(SourceTypes[f], c.Text, run.Info.SourceLen);
    run.Go(c.Family.Members[f]);
    EXPECT_EQ(static_cast<int>(run.Status), static_cast<int>(c.Status));
    if (c.Dest)
      EXPECT_EQ(run.Prefix(c.Dest->size()), *c.Dest);
    else
      EXPECT_TRUE(run.Untouched());
    source.Heap.DisposeBuf(source.Slot.P);
  }
}

TEST(TextConverters, Integers) {
  // With errors ignored, values out of range are clamped for the small types (128 becomes 127,
  // -129 becomes -128), while 1e19 stores 0 in an int64. For 300.5 the fraction is checked first:
  // without ignoring, that error ends the conversion; with it, the remaining 300 fails the range
  // of int8 and the later status replaces the first. 1e19 fits a uint64, whose largest value is
  // about 1.8e19.
  const TValueCase cases[] = {
      {"blanks around", FAMILY(Int32), " 42 ", false, 0, B<int32_t>(42)},
      {"dollar hex", FAMILY(Int32), "$1F", false, 0, B<int32_t>(31)},
      {"0x hex", FAMILY(Int32), "0x1F", false, 0, B<int32_t>(31)},
      {"exponent through the float rule", FAMILY(Int32), "1e3", false, 0, B<int32_t>(1000)},
      {"127", FAMILY(Int8), "127", false, 0, B<int8_t>(127)},
      {"128", FAMILY(Int8), "128", false, csValueOutOfRange, std::nullopt},
      {"128 clamped", FAMILY(Int8), "128", true, csValueOutOfRange, B<int8_t>(127)},
      {"-129 clamped", FAMILY(Int8), "-129", true, csValueOutOfRange, B<int8_t>(-128)},
      {"1.5", FAMILY(Int8), "1.5", false, csFractionTruncated, std::nullopt},
      {"1.5 ignored", FAMILY(Int8), "1.5", true, csFractionTruncated, B<int8_t>(1)},
      {"300.5 stops before the range", FAMILY(Int8), "300.5", false, csFractionTruncated, std::nullopt},
      {"300.5 ignored", FAMILY(Int8), "300.5", true, csValueOutOfRange, B<int8_t>(127)},
      {"abc", FAMILY(Int8), "abc", false, csInvalidIntegerValue, std::nullopt},
      {"abc ignored", FAMILY(Int8), "abc", true, csInvalidIntegerValue, B<int8_t>(0)},
      {"-1 to uint16", FAMILY(UInt16), "-1", true, csValueOutOfRange, B<uint16_t>(0)},
      {"65536 to uint16", FAMILY(UInt16), "65536", true, csValueOutOfRange, B<uint16_t>(65535)},
      {"2.9 to int64", FAMILY(Int64), "2.9", true, csFractionTruncated, B<int64_t>(2)},
      {"-2.9 to int64", FAMILY(Int64), "-2.9", true, csFractionTruncated, B<int64_t>(-2)},
      {"1e19 to int64", FAMILY(Int64), "1e19", true, csValueOutOfRange, B<int64_t>(0)},
      {"1e19 to uint64", FAMILY(UInt64), "1e19", false, 0, B<uint64_t>(10000000000000000000ull)},
      {"uint64 max", FAMILY(UInt64), "18446744073709551615", false, 0, B<uint64_t>(UINT64_MAX)},
      {"empty", FAMILY(Int32), "", false, csInvalidIntegerValue, std::nullopt},
      {"uint32 max", FAMILY(UInt32), "4294967295", false, 0, B<uint32_t>(4294967295u)},
  };
  for (const auto& c : cases) CheckValue(c);
}

TEST(TextConverters, FloatsDecimalsAndBooleans) {
  // The hex forms accepted for integers are refused for floats. Too large a single is clamped to
  // 3.4E38, slightly below the largest float. BCD is stored as an int64 holding the value times
  // 10000, so 1.25 is 12500, and with scale 1 it becomes 1.2 or 12000. True is stored as -1 in 16
  // bits. Booleans may have blanks and any case but only the words true and false or the digits 1
  // and 0 are tried with success.
  const TValueCase cases[] = {
      {"float", FAMILY(Float), " 1.5 ", false, 0, B<double>(1.5)},
      {"float bad", FAMILY(Float), "1,5", false, csInvalidNumericValue, std::nullopt},
      {"float bad ignored", FAMILY(Float), "x", true, csInvalidNumericValue, B<double>(0.0)},
      {"float beyond double", FAMILY(Float), "1e400", false, csValueOutOfRange, std::nullopt},
      {"hex is no float", FAMILY(Float), "$1F", false, csInvalidNumericValue, std::nullopt},
      {"single 4e38", FAMILY(Single), "4e38", false, csValueOutOfRange, std::nullopt},
      {"single 4e38 clamped", FAMILY(Single), "4e38", true, csValueOutOfRange, B(static_cast<float>(3.4E38L))},
      {"single", FAMILY(Single), "0.25", false, 0, B<float>(0.25f)},
      {"extended", FAMILY(Extended), "0.5", false, 0, Ext(0.5L)},
      {"empty float", FAMILY(Float), "", false, csInvalidNumericValue, std::nullopt},
      {"bcd", FAMILY(BCD), "1.25", false, 0, B<int64_t>(12500)},
      {"bcd scale", FAMILY(BCD), "1.25", true, csInvalidValueScale, B<int64_t>(12000), 5, 1},
      {"bcd bad", FAMILY(BCD), "abc", true, csInvalidNumericValue, B<int64_t>(0)},
      {"empty bcd", FAMILY(BCD), "", false, csInvalidNumericValue, std::nullopt},
      {"boolean true", FAMILY(Boolean), "true", false, 0, B<int16_t>(-1)},
      {"boolean TRUE", FAMILY(Boolean), " TRUE ", false, 0, B<int16_t>(-1)},
      {"boolean 1", FAMILY(Boolean), "1", false, 0, B<int16_t>(-1)},
      {"boolean 0", FAMILY(Boolean), "0", false, 0, B<int16_t>(0)},
      {"boolean False", FAMILY(Boolean), "False", false, 0, B<int16_t>(0)},
      {"boolean yes", FAMILY(Boolean), "yes", false, csInvalidBooleanValue, std::nullopt},
      {"boolean yes ignored", FAMILY(Boolean), "yes", true, csInvalidBooleanValue, B<int16_t>(0)},
      {"boolean empty", FAMILY(Boolean), "", false, csInvalidBooleanValue, std::nullopt},
  };
  for (const auto& c : cases) CheckValue(c);
}

TEST(TextConverters, FMTBCD) {
  struct Case {
    const char* Text;
    int32_t DestLen, DestScale;
    bool Ignore;
    TConvertStatus Status;
    const char* Stored;
  };
  // Precision 3 with scale 1 leaves two digits before the point, so 123.45 is clamped to the
  // largest such value, 99.9. A length of 0 sets no limit.
  const Case cases[] = {
      {"123.45", 0, 0, false, 0, "123.45"},
      {"123.45", 3, 1, true, csValueOutOfRange, "99.9"},
      {"abc", 0, 0, false, csInvalidNumericValue, nullptr},
      {"abc", 0, 0, true, csInvalidNumericValue, "0"},
      {"abc", 0, 2, true, csInvalidNumericValue, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TTextSource source;
    TRun run(Bytes{}, c.Ignore, c.DestLen, c.DestScale);
    run.Info.Source = source.Set(dtString, c.Text, run.Info.SourceLen);
    run.Go(&C::StringToFMTBCD);
    EXPECT_EQ(run.Status, c.Status);
    // Compared as text with fixed settings, so the check does not depend on how the digits are
    // laid out in TBcd.
    if (c.Stored)
      EXPECT_EQ(BcdToStr(run.As<TBcd>(), InvariantFormatSettings()), c.Stored);
    else
      EXPECT_TRUE(run.Untouched());
  }
}

TEST(TextConverters, DatesAndTimes) {
  TSQLTimeStamp ts{2024, 1, 2, 10, 11, 12, 500000};
  TSQLTimeStampOffset tso{2024, 1, 2, 10, 11, 12, 0, 0, 0};
  // The two zeros at the end are the offset, which is expected to be zero for a text without one.
  TSQLTimeStamp zero{1899, 12, 30, 0, 0, 0, 0};
  // Dates count days with 0001-01-01 as day 1, times count milliseconds, and a datetime combines
  // both: 738886 * 86400000 + 43200000 = 63839793600000 for noon on 2024-01-01. Bad text with
  // errors ignored gives 1899-12-30 at midnight, day 693594. A time behind a date is reported as
  // csDataTruncated, but the date is stored even when errors are not ignored.
  const TValueCase cases[] = {
      {"date", FAMILY(Date), "2024-01-01", false, 0, B<int32_t>(738886)},
      {"date with a time", FAMILY(Date), "2024-01-01 10:00", false, csDataTruncated, B<int32_t>(738886)},
      {"date bad", FAMILY(Date), "x", false, csInvalidDateTimeValue, std::nullopt},
      {"date bad ignored", FAMILY(Date), "x", true, csInvalidDateTimeValue, B<int32_t>(693594)},
      {"date empty", FAMILY(Date), "", false, csInvalidDateTimeValue, std::nullopt},
      {"time", FAMILY(Time), "12:00:00", false, 0, B<int32_t>(43200000)},
      {"datetime", FAMILY(DateTime), "2024-01-01 12:00", false, 0, B<double>(63839793600000.0)},
      {"datetime bad ignored", FAMILY(DateTime), "x", true, csInvalidDateTimeValue, B<double>(59926521600000.0)},
      {"timestamp", FAMILY(SQLTimeStamp), "2024-01-02 10:11:12.5", false, 0, B(ts)},
      {"timestamp empty", FAMILY(SQLTimeStamp), "", false, csInvalidDateTimeValue, std::nullopt},
      {"timestamp bad ignored", FAMILY(SQLTimeStamp), "x", true, csInvalidDateTimeValue, B(zero)},
      {"offset dropped", FAMILY(SQLTimeStampOffset), "2024-01-02 10:11:12", false, 0, B(tso)},
  };
  for (const auto& c : cases) CheckValue(c);
}

TEST(TextConverters, FormatOfTheRule) {
  // The rule's format applies, except that the String member reads
  // timestamps with the settings' formats.
  TFormatSettings settings = InvariantFormatSettings();
  for (int f = 0; f < 4; ++f) {
    TTextSource source;
    TRun run(Bytes{}, false);
    run.Info.Source = source.Set(SourceTypes[f], "02.01.2024", run.Info.SourceLen);
    run.Info.Format = "dd.mm.yyyy";
    // Info keeps only the address, so the settings must live as long as the run.
    run.Info.FormatSettings = &settings;
    run.Go(FAMILY(Date).Members[f]);
    EXPECT_EQ(run.Status, 0) << f;
    EXPECT_EQ(run.As<int32_t>(), DayNumber(2024, 1, 2)) << f;
    source.Heap.DisposeBuf(source.Slot.P);

    TTextSource ts;
    TRun stamp(Bytes{}, false);
    stamp.Info.Source = ts.Set(SourceTypes[f], "02.01.2024 10:11:12", stamp.Info.SourceLen);
    stamp.Info.Format = "dd.mm.yyyy hh:nn:ss";
    stamp.Info.FormatSettings = &settings;
    stamp.Go(FAMILY(SQLTimeStamp).Members[f]);
    // Family 0 is the String member. The invariant settings do not read a date written with dots,
    // so it fails where the other three follow the format.
    EXPECT_EQ(stamp.Status, f == 0 ? csInvalidDateTimeValue : csSuccess) << f;
    ts.Heap.DisposeBuf(ts.Slot.P);
  }
}

TEST(TextConverters, WideSourceReadsItsUnits) {
  TTextSource source;
  TRun run(Bytes{}, false);
  run.Info.Source = source.Set(dtWideString, "12345", run.Info.SourceLen);
  // Three units, not three bytes: the converter reads six bytes and gets "123".
  run.Info.SourceLen = 3;
  run.Go(&C::WideStringToInt32);
  EXPECT_EQ(run.As<int32_t>(), 123);
  // A heap source is never read beyond its buffer.
  TTextSource heap;
  TRun big(Bytes{}, false);
  big.Info.Source = heap.Set(dtExtString, "77", big.Info.SourceLen);
  big.Info.SourceLen = 100000;
  big.Go(&C::ExtStringToInt32);
  EXPECT_EQ(big.As<int32_t>(), 77);
  heap.Heap.DisposeBuf(heap.Slot.P);
  // A slot without a buffer counts as empty text, whatever length is claimed, and empty text is no
  // integer.
  TSlot empty;
  TRun none(Bytes{}, false);
  none.Info.Source = empty.Address();
  none.Info.SourceLen = 5;
  none.Go(&C::ExtStringToInt32);
  EXPECT_EQ(none.Status, csInvalidIntegerValue);
}

// ---- Text kept as text

TEST(TextConverters, TextToText) {
  TTextSource source;
  TRun run(Bytes{}, false, 20);
  run.Info.Source = source.Set(dtString, "hello", run.Info.SourceLen);
  // A negative length makes the converter look for the terminator, which the next line puts after
  // the five letters.
  run.Info.SourceLen = -1;
  source.Record[5] = 0;
  run.Go(&C::StringToString);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Text(6), std::string("hello\0", 6));
  // DestLen went in as the limit of 20 and comes back as the length written, without the
  // terminator.
  EXPECT_EQ(run.Info.DestLen, 5);

  TRun cut(Bytes{}, false, 8);
  cut.Info.Source = source.Set(dtString, "0123456789", cut.Info.SourceLen);
  cut.Go(&C::StringToString);
  EXPECT_EQ(cut.Status, csStringTooLong);
  EXPECT_TRUE(cut.Untouched());
  cut.Info.IgnoreConvertErrors = true;
  // The first call may have changed both lengths, so they are set again before the retry.
  cut.Info.SourceLen = 10;
  cut.Info.DestLen = 8;
  cut.Go(&C::StringToString);
  // The text is cut at the limit and the terminator goes behind it, so the buffer needs room for
  // one more character than DestLen.
  EXPECT_EQ(cut.Text(9), std::string("01234567\0", 9));
  EXPECT_EQ(cut.Info.DestLen, 8);

  // "€ab": three characters in five bytes.
  TRun widen(Bytes{}, false, 10);
  widen.Info.Source = source.Set(dtString, "\xE2\x82\xAC" "ab", widen.Info.SourceLen);
  widen.Go(&C::StringToWideString);
  // The source length is turned from 5 bytes into 3 characters on the way.
  EXPECT_EQ(widen.Info.SourceLen, 3);
  EXPECT_EQ(WideOf(widen.Dest.data(), 4), std::u16string(u"€ab\0", 4));

  // The limit counts bytes of UTF-8 here. "€ab" needs 5 and is refused; with errors ignored "€a"
  // fits into 4, with no character split.
  TRun narrow(Bytes{}, false, 4);
  TTextSource wide;
  narrow.Info.Source = wide.Set(dtWideString, "\xE2\x82\xAC" "ab", narrow.Info.SourceLen);
  narrow.Go(&C::WideStringToString);
  EXPECT_EQ(narrow.Status, csStringTooLong);
  narrow.Info.IgnoreConvertErrors = true;
  narrow.Info.SourceLen = 3;
  narrow.Info.DestLen = 4;
  narrow.Go(&C::WideStringToString);
  EXPECT_EQ(narrow.Text(5), std::string("\xE2\x82\xAC" "a\0", 5));
}

TEST(TextConverters, TextToHeapText) {
  TTextSource source;
  TStringHeap heap;
  TSlot dest;
  TRun run(Bytes{}, false, 50);
  run.Info.Source = source.Set(dtExtWideString, "wide", run.Info.SourceLen);
  // For heap targets the destination is the slot. The converter takes a buffer from StringHeap and
  // stores its address there.
  run.Info.Dest = dest.Address();
  run.Info.StringHeap = &heap;
  run.Go(&C::ExtWideStringToExtString);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(HeapText(dest.P), "wide");
  run.Info.SourceLen = 4;
  run.Info.DestLen = 50;
  // The second run writes to a slot that already holds a string, this time keeping the text wide.
  run.Go(&C::ExtWideStringToExtWideString);
  EXPECT_EQ(WideOf(dest.P, 5), std::u16string(u"wide\0", 5));
  // Each buffer goes back to the heap it came from: the result to the local one, the source text
  // to its own.
  heap.DisposeBuf(dest.P);
  source.Heap.DisposeBuf(source.Slot.P);
}

TEST(TextConverters, TextToMemo) {
  TTextSource source;
  TBlob* blob = new TBlob();
  TSlot slot;
  slot.P = blob;
  // A limit of 0 does not cut the text for a blob; all 16 characters arrive.
  TRun run(Bytes{}, false, 0);
  run.Info.Source = source.Set(dtString, "0123456789abcdef", run.Info.SourceLen);
  run.Info.Dest = slot.Address();
  run.Go(&C::StringToMemo);
  EXPECT_EQ(blob->ReadAnsiText(), "0123456789abcdef");

  run.Info.SourceLen = 2;
  // At an offset the blob is patched in place: the two characters replace "ab" at positions 10 and
  // 11 and "cdef" stays. DestLen comes back as the end of the written part, 10 + 2.
  run.Info.DestOffset = 10;
  run.Info.DestLen = 0;
  run.Go(&C::StringToMemo);
  EXPECT_EQ(blob->ReadAnsiText(), "012345678901cdef");
  EXPECT_EQ(run.Info.DestLen, 12);

  run.Info.SourceLen = 2;
  // Offset 0 starts the value afresh, so the old content goes and only "01" remains.
  run.Info.DestOffset = 0;
  run.Go(&C::StringToMemo);
  EXPECT_EQ(blob->ReadAnsiText(), "01");
  blob->Free();

  // An empty Unicode blob becomes an 8-bit one; one with data is the
  // wrong kind.
  TBlob* unicode = new TBlob(true);
  slot.P = unicode;
  run.Info.SourceLen = 2;
  run.Info.DestLen = 0;
  run.Go(&C::StringToMemo);
  EXPECT_FALSE(unicode->GetIsUnicode());
  // The blob holds two characters by now. Marking it Unicode makes its kind contradict the
  // converter while it is not empty, which must raise the assertion.
  unicode->SetIsUnicode(true);
  run.Info.SourceLen = 2;
  EXPECT_THROW(run.Go(&C::StringToMemo), EAssertionFailed);
  unicode->Free();

  TBlob* wide = new TBlob();
  slot.P = wide;
  TRun w(Bytes{}, false, 0);
  w.Info.Source = source.Set(dtString, "\xC3\xA4\xC3\xB6", w.Info.SourceLen);
  w.Info.Dest = slot.Address();
  w.Go(&C::StringToWideMemo);
  // Two characters make four bytes: the blob's size is in bytes, while DestLen below counts
  // characters.
  EXPECT_EQ(wide->GetSize(), 4);
  EXPECT_EQ(wide->ReadWideText(), u"äö");
  EXPECT_EQ(w.Info.DestLen, 2);
  wide->Free();

  // Raw UTF-16 into a blob of any kind.
  TBlob* raw = new TBlob();
  raw->WriteAnsiText("zz");
  slot.P = raw;
  TTextSource ws;
  TRun r(Bytes{}, false, 0);
  r.Info.Source = ws.Set(dtWideString, "ab", r.Info.SourceLen);
  r.Info.Dest = slot.Address();
  r.Go(&C::WideStringToBlob);
  // The kind stays 8-bit although UTF-16 units were stored, because a plain blob target takes the
  // bytes as they are.
  EXPECT_FALSE(raw->GetIsUnicode());
  EXPECT_EQ(raw->GetAsBytes(), Hex({'a', 0, 'b', 0}));
  raw->Free();
}

TEST(TextConverters, TextToBytes) {
  TTextSource source;
  TRun run(Bytes{}, false, 10);
  run.Info.Source = source.Set(dtWideString, "abc", run.Info.SourceLen);
  run.Go(&C::WideStringToBytes);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Prefix(6), Hex({'a', 0, 'b', 0, 'c', 0}));
  EXPECT_EQ(run.Info.DestLen, 6);

  // The limit of a byte target is in bytes, so three wide characters need 6 and do not fit into 5.
  TRun small(Bytes{}, false, 5);
  small.Info.Source = source.Set(dtWideString, "abc", small.Info.SourceLen);
  small.Go(&C::WideStringToBytes);
  EXPECT_EQ(small.Status, csBinaryTooLong);

  TRun var(Bytes{}, false, 10);
  var.Info.Source = source.Set(dtString, "xyz", var.Info.SourceLen);
  var.Info.DestOffset = 2;
  var.Go(&C::StringToVarBytes);
  // The value starts with a length word of two bytes, so offset 2 puts the text at byte 4. The
  // word counts up to the end of the written part: 2 + 3 = 5.
  EXPECT_EQ(ReadSlotWord(var.Dest.data()), 5);
  EXPECT_EQ(Bytes(var.Dest.begin() + 4, var.Dest.begin() + 7), Hex({'x', 'y', 'z'}));

  TRun negative(Bytes{}, false, 10);
  negative.Info.Source = source.Set(dtString, "xyz", negative.Info.SourceLen);
  // Unlike for a text target, a negative length does not search for the terminator here. Nothing
  // is written and no error is reported.
  negative.Info.SourceLen = -1;
  negative.Go(&C::StringToBytes);
  EXPECT_EQ(negative.Status, 0);
  EXPECT_TRUE(negative.Untouched());
}

TEST(TextConverters, TextToVariantAndGuid) {
  TTextSource source;
  TVariantObject* obj = new TVariantObject();
  TSlot slot;
  slot.P = obj;
  TRun run(Bytes{}, false);
  run.Info.Source = source.Set(dtString, "whole text", run.Info.SourceLen);
  // The offset has no effect for a variant, which receives the whole text.
  run.Info.SourceOffset = 3;
  run.Info.Dest = slot.Address();
  run.Go(&C::StringToVariant);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(VarType(obj->GetValue()), varString);
  EXPECT_EQ(obj->GetValue().AsString(), "whole text");
  TTextSource wide;
  run.Info.Source = wide.Set(dtExtWideString, "wide", run.Info.SourceLen);
  run.Go(&C::ExtWideStringToVariant);
  // The wide form keeps its own variant type, so the kind of the source can still be told from the
  // result.
  EXPECT_EQ(VarType(obj->GetValue()), varOleStr);
  EXPECT_EQ(obj->GetValue().AsWideString(), u"wide");
  obj->Free();
  wide.Heap.DisposeBuf(wide.Slot.P);

  TRun guid(Bytes{}, false, 38);
  guid.Info.Source = source.Set(dtWideString, "0123abcd-0000-0000-0000-000000000000", guid.Info.SourceLen);
  guid.Go(&C::WideStringToGuid);
  EXPECT_EQ(guid.Status, 0);
  // The braces missing in the source are added: 36 characters become 38, and the terminator makes
  // 39.
  EXPECT_EQ(guid.Text(39), std::string("{0123abcd-0000-0000-0000-000000000000}\0", 39));
  TRun bad(Bytes{}, false, 38);
  bad.Info.Source = source.Set(dtString, "not a guid", bad.Info.SourceLen);
  bad.Go(&C::StringToGuid);
  EXPECT_EQ(bad.Status, csInvalidGuidValue);
  EXPECT_TRUE(bad.Untouched());
}

}  // namespace

namespace {

// Number text follows the process default settings, whatever they are.
class CommaSeparator : public testing::Test {
 protected:
  // The separator belongs to the whole process, so the old one is saved before it is changed.
  void SetUp() override {
    FSaved = DefaultFormatSettings().DecimalSeparator;
    DefaultFormatSettings().DecimalSeparator = ',';
  }
  // Runs even after a failed check in the test. Without it, later tests that read or write numbers
  // with a point would fail.
  void TearDown() override { DefaultFormatSettings().DecimalSeparator = FSaved; }
  char FSaved = '.';
};

TEST_F(CommaSeparator, NumberTextUsesTheDefaultSeparator) {
  TTextSource source;
  TRun comma(Bytes{}, false);
  comma.Info.Source = source.Set(dtString, "1,5", comma.Info.SourceLen);
  comma.Go(&C::StringToFloat);
  EXPECT_EQ(comma.Status, 0);
  EXPECT_EQ(comma.As<double>(), 1.5);

  TRun point(Bytes{}, false);
  point.Info.Source = source.Set(dtString, "1.5", point.Info.SourceLen);
  point.Go(&C::StringToFloat);
  EXPECT_EQ(point.Status, csInvalidNumericValue);

  // "1234,5" needs six characters and only four are allowed. Dropping everything from the comma on
  // makes it fit, so this counts as a lost fraction and not as text that is too long.
  TRun text(B<double>(1234.5), true, 4);
  text.Go(&C::FloatToString);
  EXPECT_EQ(text.Status, csFractionTruncated);
  TRun bcd(B<int64_t>(12500), false, 10);
  bcd.Go(&C::BCDToString);
  EXPECT_EQ(bcd.Text(5), std::string("1,25\0", 5));
}

}  // namespace
