/*
 * Tests converters that read blobs into fixed-size, text, byte and variant targets. A run stores
 * the blob's pointer in a slot and passes the slot's address; the converter writes to a
 * sentinel-filled buffer or to a target the test supplies, and returns a status. The convert info
 * carries data both ways, since lengths go in and may come back changed. A failed conversion
 * normally leaves the target alone unless errors are ignored; an out-of-range date is the
 * exception.
 */
#include <gtest/gtest.h>

#include "ConvertTestUtil.h"
#include "platform/Unicode.h"

namespace {

using namespace convtest;
using C = TDataConverters;

// A run whose source is a blob of the given bytes (or text).
struct TBlobRun : TRun {
  TBlob* Blob;
  TSlot Slot;
  // Info.Source points at Slot inside this object and the destructor frees the blob, so a run must
  // not be copied: the copy would read through the first run's slot and free the blob twice.
  TBlobRun(const Bytes& bytes, bool ignore, int32_t destLen = 0, bool unicode = false)
      : TRun(Bytes{}, ignore, destLen), Blob(new TBlob(unicode)) {
    if (!bytes.empty()) Blob->Write(0, static_cast<int64_t>(bytes.size()), bytes.data());
    Slot.P = Blob;
    Info.Source = Slot.Address();
  }
  ~TBlobRun() { Blob->Free(); }
};

Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes WideBytes(const std::u16string& s) {
  Bytes b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

TEST(BlobConverters, FixedSizeTargetsFromRawBytes) {
  struct Case {
    const char* Name;
    TDataConverter Conv;
    Bytes Blob;
    bool Ignore;
    TConvertStatus Status;
    // Listing more bytes than the target holds also checks for overrun: the int32 row with 6
    // source bytes expects four bytes of 1 and then the sentinel.
    std::optional<Bytes> Dest;
  };
  TSQLTimeStamp hour24{2024, 1, 1, 24, 0, 0, 0};
  TSQLTimeStamp zero{1899, 12, 30, 0, 0, 0, 0};
  // Only the bad offset minute is reset to 0 when errors are ignored; the date and the offset hour
  // -3 stay. A bad hour, as in hour24, replaces the whole timestamp.
  TSQLTimeStampOffset minute60{2024, 1, 1, 0, 0, 0, 0, -3, 60};
  TSQLTimeStampOffset minute0{2024, 1, 1, 0, 0, 0, 0, -3, 0};
  // With errors ignored, integers keep the bytes that fit, so 3 bytes into an int64 leave five
  // sentinels, while a datetime of the wrong length gets a full default. That default agrees with
  // the date one: 693594 days times 86400000 milliseconds is 59926521600000. The date -5 is stored
  // even when errors are not ignored; ignoring them swaps in 693594.
  const Case cases[] = {
      {"int32", &C::BlobToInt32, Hex({1, 0, 0, 0}), false, 0, B<int32_t>(1)},
      {"empty is zero", &C::BlobToInt32, Bytes{}, false, 0, B<int32_t>(0)},
      {"6 bytes", &C::BlobToInt32, Bytes(6, 1), false, csInvalidBlobValue, std::nullopt},
      {"6 bytes ignored", &C::BlobToInt32, Bytes(6, 1), true, csInvalidBlobValue, Hex({1, 1, 1, 1, Sentinel})},
      {"int64 from 3 bytes", &C::BlobToInt64, Hex({1, 2, 3}), true, csInvalidBlobValue,
       Hex({1, 2, 3, Sentinel, Sentinel, Sentinel, Sentinel, Sentinel})},
      {"boolean 00 00", &C::BlobToBoolean, Hex({0, 0}), false, 0, B<int16_t>(0)},
      {"boolean 01 00", &C::BlobToBoolean, Hex({1, 0}), false, 0, B<int16_t>(-1)},
      {"boolean 00 01", &C::BlobToBoolean, Hex({0, 1}), false, 0, B<int16_t>(-1)},
      {"boolean one byte", &C::BlobToBoolean, Hex({1}), true, csInvalidBlobValue, B<int16_t>(-1)},
      {"boolean one byte not written", &C::BlobToBoolean, Hex({1}), false, csInvalidBlobValue, std::nullopt},
      {"date -5", &C::BlobToDate, B<int32_t>(-5), false, csInvalidDateTimeValue, B<int32_t>(-5)},
      {"date -5 ignored", &C::BlobToDate, B<int32_t>(-5), true, csInvalidDateTimeValue, B<int32_t>(693594)},
      {"time -5 ignored", &C::BlobToTime, B<int32_t>(-5), true, csInvalidDateTimeValue, B<int32_t>(0)},
      {"datetime empty", &C::BlobToDateTime, Bytes{}, false, 0, B<double>(0.0)},
      {"datetime 5 bytes", &C::BlobToDateTime, Bytes(5, 0), true, csInvalidBlobValue, B<double>(59926521600000.0)},
      {"datetime negative", &C::BlobToDateTime, B<double>(-1.0), true, csInvalidDateTimeValue,
       B<double>(59926521600000.0)},
      {"timestamp zero", &C::BlobToSQLTimeStamp, Bytes(16, 0), false, 0, Bytes(16, 0)},
      {"timestamp hour 24", &C::BlobToSQLTimeStamp, B(hour24), false, csInvalidSQLTimeStampValue, std::nullopt},
      {"timestamp hour 24 ignored", &C::BlobToSQLTimeStamp, B(hour24), true, csInvalidSQLTimeStampValue, B(zero)},
      {"timestamp 10 bytes", &C::BlobToSQLTimeStamp, Bytes(10, 0), true, csInvalidBlobValue, Bytes(16, 0)},
      {"offset minute 60", &C::BlobToSQLTimeStampOffset, B(minute60), false, csInvalidSQLTimeStampValue,
       std::nullopt},
      {"offset minute 60 ignored", &C::BlobToSQLTimeStampOffset, B(minute60), true, csInvalidSQLTimeStampValue,
       B(minute0)},
      {"float", &C::BlobToFloat, B<double>(2.5), false, 0, B<double>(2.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBlobRun run(c.Blob, c.Ignore);
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    if (c.Dest)
      EXPECT_EQ(run.Prefix(c.Dest->size()), *c.Dest);
    else
      EXPECT_TRUE(run.Untouched());
  }
}

TEST(BlobConverters, MemosReadByTheTextRules) {
  struct Case {
    const char* Name;
    TDataConverter Memo, WideMemo;
    std::string Text;
    // Counted in characters, not bytes: offset 3 in "abc123" reaches "123" in the wide memo too,
    // where it lies 6 bytes in.
    int32_t SourceOffset;
    TConvertStatus Status;
    Bytes Dest;
  };
  // The bcd result is the value times 10000, so 1.25 becomes 12500.
  const Case cases[] = {
      {"42 with blanks", &C::MemoToInt32, &C::WideMemoToInt32, " 42 ", 0, 0, B<int32_t>(42)},
      {"abc", &C::MemoToInt32, &C::WideMemoToInt32, "abc", 0, csInvalidIntegerValue, Bytes(4, Sentinel)},
      {"from the fourth character", &C::MemoToInt32, &C::WideMemoToInt32, "abc123", 3, 0, B<int32_t>(123)},
      {"true", &C::MemoToBoolean, &C::WideMemoToBoolean, "true", 0, 0, B<int16_t>(-1)},
      {"bcd", &C::MemoToBCD, &C::WideMemoToBCD, "1.25", 0, 0, B<int64_t>(12500)},
      {"float", &C::MemoToFloat, &C::WideMemoToFloat, "2.5", 0, 0, B<double>(2.5)},
      {"date", &C::MemoToDate, &C::WideMemoToDate, "2024-01-01", 0, 0, B<int32_t>(738886)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBlobRun memo(TextBytes(c.Text), false);
    memo.Info.SourceOffset = c.SourceOffset;
    memo.Go(c.Memo);
    EXPECT_EQ(memo.Status, c.Status);
    EXPECT_EQ(memo.Prefix(c.Dest.size()), c.Dest);
    TBlobRun wide(WideBytes(Utf8ToUtf16(c.Text)), false, 0, true);
    wide.Info.SourceOffset = c.SourceOffset;
    wide.Go(c.WideMemo);
    EXPECT_EQ(wide.Status, c.Status);
    EXPECT_EQ(wide.Prefix(c.Dest.size()), c.Dest);
  }
  // A memo reader needs the right kind of blob.
  TBlobRun wrong(TextBytes("1"), false, 0, true);
  // The blob's Unicode flag decides, not its contents: "1" is valid 8-bit text, yet the converter
  // throws.
  EXPECT_THROW(wrong.Go(&C::MemoToInt32), EAssertionFailed);
  TBlobRun wrongWide(TextBytes("1"), false);
  EXPECT_THROW(wrongWide.Go(&C::WideMemoToInt32), EAssertionFailed);
}

TEST(BlobConverters, TextTargets) {
  TBlobRun run(TextBytes("0123456789"), false, 5);
  run.Go(&C::MemoToString);
  EXPECT_EQ(run.Status, csStringTooLong);
  EXPECT_TRUE(run.Untouched());
  TBlobRun cut(TextBytes("0123456789"), true, 5);
  cut.Go(&C::MemoToString);
  EXPECT_EQ(cut.Status, csStringTooLong);
  // DestLen leaves out the terminator, so cutting to 5 characters writes 6 bytes and the buffer
  // needs that extra room.
  EXPECT_EQ(cut.Text(6), std::string("01234\0", 6));
  EXPECT_EQ(cut.Info.DestLen, 5);

  TBlobRun whole(TextBytes("\xC3\xA4x"), false, 10);
  whole.Go(&C::MemoToWideString);
  EXPECT_EQ(whole.Status, 0);
  EXPECT_EQ(WideOf(whole.Dest.data(), 3), std::u16string(u"äx\0", 3));

  TBlobRun wide(WideBytes(u"äbc"), false, 10, true);
  wide.Go(&C::WideMemoToString);
  // The literal is split because b and c are hex digits and would otherwise join the escape before
  // them. The first character takes two UTF-8 bytes, giving 4 bytes plus the terminator.
  EXPECT_EQ(wide.Text(5), std::string("\xC3\xA4" "bc\0", 5));

  TBlobRun raw(Hex({'a', 0, 'b', 0, 'c'}), false, 10);
  raw.Go(&C::BlobToWideString);
  EXPECT_EQ(raw.Status, 0);
  // Five bytes hold two whole units; the odd last byte is dropped and SourceLen comes back in
  // units. BytesToWideString instead makes a unit of an odd byte.
  EXPECT_EQ(raw.Info.SourceLen, 2);
  EXPECT_EQ(WideOf(raw.Dest.data(), 3), std::u16string(u"ab\0", 3));

  TStringHeap heap;
  TSlot dest;
  TBlobRun ext(TextBytes("memo"), false, 10);
  // For this target Dest is the address of a slot, here still null, into which the converter puts
  // a buffer from StringHeap. The test has to dispose of it.
  ext.Info.Dest = dest.Address();
  ext.Info.StringHeap = &heap;
  ext.Go(&C::MemoToExtString);
  EXPECT_EQ(HeapText(dest.P), "memo");
  heap.DisposeBuf(dest.P);
}

TEST(BlobConverters, ByteTargets) {
  TBlobRun wide(WideBytes(u"abc"), false, 10, true);
  wide.Go(&C::BlobToBytes);
  EXPECT_EQ(wide.Status, 0);
  // A Unicode blob is copied as raw bytes, so three characters give 6.
  EXPECT_EQ(wide.Prefix(6), WideBytes(u"abc"));
  EXPECT_EQ(wide.Info.DestLen, 6);

  TBlobRun all(Bytes(10, 7), false, -1);
  all.Go(&C::BlobToBytes);
  EXPECT_EQ(all.Status, 0);
  EXPECT_EQ(all.Prefix(11), Concat(Bytes(10, 7), Hex({Sentinel})));

  TBlobRun four(Bytes(10, 7), false, 4);
  four.Go(&C::BlobToBytes);
  EXPECT_EQ(four.Status, csBinaryTooLong);
  EXPECT_TRUE(four.Untouched());
  TBlobRun fourCut(Bytes(10, 7), true, 4);
  fourCut.Go(&C::BlobToBytes);
  EXPECT_EQ(fourCut.Prefix(5), Concat(Bytes(4, 7), Hex({Sentinel})));

  TBlobRun var(Hex({1, 2, 3}), false, 10);
  var.Info.DestOffset = 2;
  var.Go(&C::BlobToVarBytes);
  // The length word includes the offset, 2 + 3 = 5, and the data starts after the word and the
  // offset, at byte 2 + 2 = 4.
  EXPECT_EQ(ReadSlotWord(var.Dest.data()), 5);
  EXPECT_EQ(Bytes(var.Dest.begin() + 4, var.Dest.begin() + 7), Hex({1, 2, 3}));

  TStringHeap heap;
  TSlot dest;
  // The slot starts with a filled buffer to show that a write at offset 3 keeps the bytes before
  // it; DestLen then becomes 3 + 2 = 5.
  dest.P = heap.NewBuf(8);
  std::memset(dest.P, 'p', 8);
  TBlobRun ext(Hex({1, 2}), false, 10);
  ext.Info.Dest = dest.Address();
  ext.Info.StringHeap = &heap;
  ext.Info.DestOffset = 3;
  ext.Go(&C::BlobToExtBytes);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(dest.P), static_cast<uint8_t*>(dest.P) + 5), Hex({'p', 'p', 'p', 1, 2}));
  EXPECT_EQ(ext.Info.DestLen, 5);
  TBlobRun extVar(Hex({4, 5}), false, 10);
  extVar.Info.Dest = dest.Address();
  extVar.Info.StringHeap = &heap;
  extVar.Go(&C::BlobToExtVarBytes);
  EXPECT_EQ(ReadSlotWord(dest.P), 2);
  heap.DisposeBuf(dest.P);
}

TEST(BlobConverters, Variant) {
  for (size_t n : {size_t{0}, size_t{3}}) {
    TVariantObject* obj = new TVariantObject();
    TSlot slot;
    slot.P = obj;
    TBlobRun run(Bytes(n, 9), false);
    run.Info.Dest = slot.Address();
    run.Go(&C::BlobToVariant);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(VarType(obj->GetValue()), varArray | varByte);
    // The array is zero-based, so 3 bytes give a high bound of 2, and an empty blob gives an empty
    // array with bound -1.
    EXPECT_EQ(VarArrayHighBound(obj->GetValue(), 1), static_cast<int32_t>(n) - 1);
    EXPECT_EQ(VarArrayToBytes(obj->GetValue()), Bytes(n, 9));
    obj->Free();
  }
}

}  // namespace
