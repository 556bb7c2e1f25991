/*
 * These tests pin down the growth rules, range checks and edge cases of a string builder,
 * unmanaged memory helpers, block copies, a memory stream and a cancellation token. Argument
 * checks go through one table runner, ExpectAllRaise, which runs its cases on the objects of the
 * test; the tests that share state then check that no rejected call changed it. Growth tests
 * compare exact capacities, so a different rule fails even when the contents are right. The token
 * tests go from single-threaded registration to callbacks that re-enter the token and threads that
 * race with Cancel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/CLRClasses.h"
#include "platform/SyncObjs.h"
#include "support/Wait.h"

namespace {

// Passes only if f throws an ArgumentException with a non-empty message. An exception of another
// type is not caught here and leaves the helper, so it fails the running test instead of counting
// as a rejection.
void ExpectArgumentError(const std::function<void()>& f, const char* name) {
  SCOPED_TRACE(name);
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const ArgumentException& e) {
    EXPECT_FALSE(e.GetMessage().empty());
  }
}

// Call often captures locals of the test by reference, so a case must not outlive the test that
// builds it.
struct TBoundsCase {
  const char* Name;
  std::function<void()> Call;
};

// The cases run in order on the same captured objects, so each one relies on the earlier rejected
// calls having left those objects unchanged.
void ExpectAllRaise(const std::vector<TBoundsCase>& cases) {
  for (const auto& c : cases) ExpectArgumentError(c.Call, c.Name);
}

// --- AnsiStringBuilder ----------------------------------------------------------

TEST(AnsiStringBuilder, SingleCharactersGrowByHalfTheCapacity) {
  // When the room is too small, the new capacity is length + added + capacity div 2. From 0 this
  // gives 0+1+0 = 1, 1+1+0 = 2 and 2+1+1 = 4; the fourth character fits, and the fifth gives 4+1+2
  // = 7.
  AnsiStringBuilder b(0);
  std::vector<int32_t> capacities;
  for (char c : std::string("abcde")) {
    b.AppendChar(c);
    capacities.push_back(b.GetCapacity());
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{1, 2, 4, 4, 7}));
  EXPECT_EQ(b.ToString(), "abcde");
  for (char c : std::string("fghijk")) b.AppendChar(c);
  EXPECT_EQ(b.GetCapacity(), 11);  // 7 + 1 + 7 div 2 at the eighth
  // The text fills all 11 places, so the twelfth character makes the capacity 11 + 1 + 11 div 2 =
  // 17.
  b.AppendChar('l');
  EXPECT_EQ(b.GetCapacity(), 17);
  EXPECT_EQ(b.ToString(), "abcdefghijkl");
}

TEST(AnsiStringBuilder, GrowthRuleAndNoOps) {
  AnsiStringBuilder b(10);
  b.Append("12345678");
  EXPECT_EQ(b.GetCapacity(), 10);
  b.Append("abc");  // room 2 < 3: 8 + 3 + 10 div 2
  EXPECT_EQ(b.GetCapacity(), 16);
  EXPECT_EQ(b.ToString(), "12345678abc");

  // Each of these adds nothing: empty text, a count of 0 with a valid start, a null builder and an
  // empty builder. Neither length nor capacity may move.
  b.Append("");
  b.AppendPart("xyz", 1, 0);
  b.AppendBytes(TBytes{1, 2}, 0, 0);
  b.AppendBuilder(nullptr);
  AnsiStringBuilder empty(0);
  b.AppendBuilder(&empty);
  EXPECT_EQ(b.GetCapacity(), 16);
  EXPECT_EQ(b.GetActualLength(), 11);
}

// Each row edits a fresh "abc". The rows that pass the builder or its own view matter most,
// because the source lies in the storage that has to grow. InsertOwnView must put the old text
// between "a" and "bc", giving "a" + "abc" + "bc", and must not read bytes it has already shifted.
TEST(AnsiStringBuilder, EditingTable) {
  struct TCase {
    const char* Name;
    std::function<void(AnsiStringBuilder&)> Edit;
    std::string Expected;
  } cases[] = {
      {"InsertAtStart", [](AnsiStringBuilder& b) { b.Insert(0, "xy"); }, "xyabc"},
      {"InsertInMiddle", [](AnsiStringBuilder& b) { b.Insert(1, "xy"); }, "axybc"},
      {"InsertAtEnd", [](AnsiStringBuilder& b) { b.Insert(3, "xy"); }, "abcxy"},
      {"InsertEmpty", [](AnsiStringBuilder& b) { b.Insert(1, ""); }, "abc"},
      {"AppendPart", [](AnsiStringBuilder& b) { b.AppendPart("01234", 1, 3); }, "abc123"},
      {"AppendBytes", [](AnsiStringBuilder& b) { b.AppendBytes(TBytes{'x', 'y', 'z'}, 2, 1); }, "abcz"},
      {"SetActualLengthShorter", [](AnsiStringBuilder& b) { b.SetActualLength(2); }, "ab"},
      {"SetActualLengthZeroThenReuse",
       [](AnsiStringBuilder& b) {
         // Length 0 must leave the builder usable, with the next append starting at the front.
         b.SetActualLength(0);
         b.Append("new");
       },
       "new"},
      {"AppendItself", [](AnsiStringBuilder& b) { b.AppendBuilder(&b); }, "abcabc"},
      {"AppendOwnView", [](AnsiStringBuilder& b) { b.Append(b.View()); }, "abcabc"},
      {"InsertOwnView", [](AnsiStringBuilder& b) { b.Insert(1, b.View()); }, "aabcbc"},
      {"AppendOtherBuilder",
       [](AnsiStringBuilder& b) {
         AnsiStringBuilder other(1);
         other.Append("zz");
         b.AppendBuilder(&other);
       },
       "abczz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AnsiStringBuilder b(3);  // full: every addition grows it
    b.Append("abc");
    c.Edit(b);
    EXPECT_EQ(b.ToString(), c.Expected);
    // Holds after shrinking edits as well as growing ones.
    EXPECT_LE(b.GetActualLength(), b.GetCapacity());
  }
}

TEST(AnsiStringBuilder, SetActualLengthGrowsByTheRule) {
  AnsiStringBuilder b(4);
  b.Append("ab");
  b.SetActualLength(5);  // room 2 < 5: 2 + 5 + 4 div 2
  EXPECT_EQ(b.GetCapacity(), 9);
  EXPECT_EQ(b.GetActualLength(), 5);
  // Only the old text is compared, since the test makes no demand on the contents of the three
  // bytes that the longer length adds.
  EXPECT_EQ(b.ToString().substr(0, 2), "ab");
}

TEST(AnsiStringBuilder, RejectsPositionsOutsideItsTexts) {
  // Capacity 4 with length 3 makes InsertPastLength meaningful: position 4 is past the text even
  // though the allocation reaches that far. PartHugeCount uses 1 + INT32_MAX, which does not fit
  // in 32 bits, so a check that simply adds start and count would let it through.
  AnsiStringBuilder b(4);
  b.Append("abc");
  ExpectAllRaise({
      {"NegativeCapacity", [] { AnsiStringBuilder x(-1); }},
      {"PartNegativeStart", [&] { b.AppendPart("xyz", -1, 1); }},
      {"PartNegativeCount", [&] { b.AppendPart("xyz", 0, -1); }},
      {"PartPastEnd", [&] { b.AppendPart("xyz", 2, 2); }},
      {"PartHugeCount", [&] { b.AppendPart("xyz", 1, INT32_MAX); }},
      {"BytesPastEnd", [&] { b.AppendBytes(TBytes{1, 2}, 1, 2); }},
      {"BytesNegativeStart", [&] { b.AppendBytes(TBytes{1, 2}, -1, 1); }},
      {"InsertNegative", [&] { b.Insert(-1, "x"); }},
      {"InsertPastLength", [&] { b.Insert(4, "x"); }},
      {"NegativeLength", [&] { b.SetActualLength(-1); }},
  });
  EXPECT_EQ(b.ToString(), "abc");
}

// --- Marshal --------------------------------------------------------------------

TEST(Marshal, AllocateResizeAndAccessUnaligned) {
  // A size of 0 gives null and not an empty block, so null alone does not mean that the allocation
  // failed.
  EXPECT_EQ(Marshal::AllocHGlobal(0), nullptr);
  void* p = Marshal::AllocHGlobal(16);
  ASSERT_NE(p, nullptr);
  // The four writes fill bytes 1-4, 5-6, 7-14 and 15 of the 16-byte block. They touch without
  // overlapping, so a write of the wrong width would damage a neighbour and show up in the reads
  // below.
  Marshal::WriteInt32(p, 1, 0x12345678);  // unaligned
  Marshal::WriteInt16(p, 5, -2);
  Marshal::WriteInt64(p, 7, INT64_MIN + 3);
  Marshal::WriteByte(p, 15, 0xAB);
  EXPECT_EQ(Marshal::ReadInt32(p, 1), 0x12345678);
  EXPECT_EQ(static_cast<uint8_t*>(p)[1], 0x78);  // machine order, little endian
  EXPECT_EQ(Marshal::ReadInt16(p, 5), -2);
  EXPECT_EQ(Marshal::ReadInt64(p, 7), INT64_MIN + 3);
  // Resizing may move the block, so the old pointer must be replaced by the result; the contents
  // up to the old size are kept.
  p = Marshal::ReAllocHGlobal(p, 4096);
  EXPECT_EQ(Marshal::ReadInt32(p, 1), 0x12345678);
  EXPECT_EQ(Marshal::ReadByte(p, 15), 0xAB);
  EXPECT_EQ(Marshal::ReAllocHGlobal(p, 0), nullptr);  // frees
  // Freeing null is allowed and does nothing.
  Marshal::FreeHGlobal(nullptr);
}

TEST(Marshal, CopiesBetweenArraysAndMemory) {
  TBytes src = {1, 2, 3, 4, 5};
  uint8_t mem[5] = {};
  // The start index belongs to the array, here the source: elements 1 to 3 go to the beginning of
  // mem.
  Marshal::CopyToPtr(src, 1, mem, 3);
  EXPECT_EQ(std::vector<uint8_t>(mem, mem + 5), (std::vector<uint8_t>{2, 3, 4, 0, 0}));
  TBytes dst(4, 9);
  // In this direction the index belongs to the destination array, so the first two bytes of mem
  // land in elements 2 and 3.
  Marshal::CopyFromPtr(mem, dst, 2, 2);
  EXPECT_EQ(dst, (TBytes{9, 9, 2, 3}));
  // A length of 0 or less copies nothing, whatever the other arguments.
  Marshal::CopyToPtr(src, 99, nullptr, 0);
  Marshal::CopyFromPtr(nullptr, dst, -5, -1);
  EXPECT_EQ(dst, (TBytes{9, 9, 2, 3}));
}

TEST(Marshal, RejectsBadSizesOffsetsAndRanges) {
  TBytes src = {1, 2, 3};
  uint8_t mem[8] = {};
  // Only the arrays have a known length to check against; for raw memory the checks cover null and
  // negative offsets. ToPtrPastSource asks for 1 + 3 = 4 of 3 elements, and FromPtrPastDestination
  // would end at 2 + 2 = 4 in the same array.
  ExpectAllRaise({
      {"NegativeAlloc", [] { Marshal::AllocHGlobal(-1); }},
      {"NegativeRealloc", [] { Marshal::ReAllocHGlobal(nullptr, -1); }},
      {"NilWrite", [] { Marshal::WriteInt32(nullptr, 0, 1); }},
      {"NegativeOffset", [&] { Marshal::WriteInt32(mem, -1, 1); }},
      {"NegativeReadOffset", [&] { Marshal::ReadInt64(mem, -8); }},
      {"ToPtrPastSource", [&] { Marshal::CopyToPtr(src, 1, mem, 3); }},
      {"ToPtrNegativeStart", [&] { Marshal::CopyToPtr(src, -1, mem, 1); }},
      {"ToPtrNilDestination", [&] { Marshal::CopyToPtr(src, 0, nullptr, 1); }},
      {"FromPtrPastDestination", [&] { Marshal::CopyFromPtr(mem, src, 2, 2); }},
      {"FromPtrHugeLength", [&] { Marshal::CopyFromPtr(mem, src, 1, INT32_MAX); }},
      {"FromPtrNilSource", [&] { Marshal::CopyFromPtr(nullptr, src, 0, 1); }},
  });
  // src is also the destination of the FromPtr cases, so this shows that a rejected copy wrote
  // nothing, not even the part that would have fitted.
  EXPECT_EQ(src, (TBytes{1, 2, 3}));
}

// --- Buffer ---------------------------------------------------------------------

TEST(Buffer, CopiesEveryPairOfKinds) {
  // Arguments run source, source offset, destination, destination offset, count. The steps build
  // on each other, so their order matters.
  const uint8_t arr[] = {1, 2, 3, 4};
  TBytes bytes(4, 0);
  uint8_t mem[4] = {};
  Buffer::BlockCopyArrToBytes(arr, 1, bytes, 0, 3);
  EXPECT_EQ(bytes, (TBytes{2, 3, 4, 0}));
  Buffer::BlockCopyArrToPtr(arr, 0, mem, 2, 2);
  EXPECT_EQ(mem[2], 1);
  EXPECT_EQ(mem[3], 2);
  // mem[2] holds the 1 stored by the copy just before.
  Buffer::BlockCopyPtrToBytes(mem, 2, bytes, 3, 1);
  EXPECT_EQ(bytes[3], 1);
  uint8_t out[4] = {};
  Buffer::BlockCopyPtrToArr(arr, 3, out, 0, 1);
  EXPECT_EQ(out[0], 4);
  // Fills out[1] to out[3] and must leave the 4 already in out[0].
  Buffer::BlockCopyArrToArr(arr, 0, out, 1, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{4, 1, 2, 3}));
  Buffer::BlockCopyPtrToPtr(arr, 1, mem, 0, 2);
  EXPECT_EQ(mem[0], 2);
  Buffer::SetByte(bytes, 0, 0x7F);
  EXPECT_EQ(bytes[0], 0x7F);
}

TEST(Buffer, OverlappingCopiesActAsThroughATemporary) {
  TBytes b = {1, 2, 3, 4, 5, 6};
  // Source 0-3 and destination 2-5 overlap with the destination higher. A plain ascending byte
  // loop would reread bytes it had just written and end with 1, 2, 1, 2, 1, 2.
  Buffer::BlockCopyBytesToBytes(b, 0, b, 2, 4);
  EXPECT_EQ(b, (TBytes{1, 2, 1, 2, 3, 4}));
  // The same overlap the other way round: here a descending loop would go wrong, giving 3, 4, 3, 4
  // at the front. Both directions together rule out any fixed copy order.
  Buffer::BlockCopyBytesToBytes(b, 2, b, 0, 4);
  EXPECT_EQ(b, (TBytes{1, 2, 3, 4, 3, 4}));
  Buffer::BlockCopyBytesToBytes(b, 100, b, -100, 0);  // count 0: nothing
  Buffer::BlockCopyBytesToBytes(b, 0, b, 0, -1);
  EXPECT_EQ(b, (TBytes{1, 2, 3, 4, 3, 4}));
}

TEST(Buffer, RejectsRangesOutsideTheArrays) {
  TBytes src = {1, 2, 3, 4};
  TBytes dst(2, 0);
  uint8_t mem[4] = {};
  // OffsetPlusCountOverflows adds INT32_MAX to itself, which wraps to -2 in 32 bits and would pass
  // a naive comparison with the length. ArrToArrPastEnd hands over a span of 2 bytes from a 4-byte
  // array, so the limit has to come from the span.
  ExpectAllRaise({
      {"SourcePastEnd", [&] { Buffer::BlockCopyBytesToBytes(src, 3, dst, 0, 2); }},
      {"DestinationPastEnd", [&] { Buffer::BlockCopyBytesToBytes(src, 0, dst, 1, 2); }},
      {"NegativeSourceOffset", [&] { Buffer::BlockCopyBytesToBytes(src, -1, dst, 0, 1); }},
      {"NegativeDestinationOffset", [&] { Buffer::BlockCopyArrToBytes(src, 0, dst, -1, 1); }},
      {"OffsetPlusCountOverflows", [&] { Buffer::BlockCopyBytesToBytes(src, INT32_MAX, dst, 0, INT32_MAX); }},
      {"ArrToArrPastEnd", [&] { Buffer::BlockCopyArrToArr(src, 0, std::span<uint8_t>(mem, 2), 0, 3); }},
      {"ArrToPtrPastSource", [&] { Buffer::BlockCopyArrToPtr(src, 2, mem, 0, 3); }},
      {"ArrToPtrNil", [&] { Buffer::BlockCopyArrToPtr(src, 0, nullptr, 0, 1); }},
      {"PtrToArrNegativeOffset", [&] { Buffer::BlockCopyPtrToArr(mem, -1, dst, 0, 1); }},
      {"PtrToBytesPastEnd", [&] { Buffer::BlockCopyPtrToBytes(mem, 0, dst, 0, 3); }},
      {"PtrToPtrNilSource", [&] { Buffer::BlockCopyPtrToPtr(nullptr, 0, mem, 0, 1); }},
      {"PtrToPtrNegativeDestinationOffset", [&] { Buffer::BlockCopyPtrToPtr(mem, 0, mem, -2, 1); }},
      {"SetBytePastEnd", [&] { Buffer::SetByte(dst, 2, 0); }},
      {"SetByteNegative", [&] { Buffer::SetByte(dst, -1, 0); }},
  });
  EXPECT_EQ(dst, (TBytes{0, 0}));
}

// --- MemoryStream ---------------------------------------------------------------

TBytes Iota(size_t n, uint8_t first = 1) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// A stream grows to the larger of the needed length and capacity + capacity div 2, unlike the
// builder, which adds all three amounts. For 1 + 2 the half step gives only 1, so the needed
// length 2 wins.
TEST(MemoryStream, WriteGrowthRule) {
  struct TCase {
    int32_t Capacity, Count, NewCapacity;
  } cases[] = {
      {8, 10, 12},  // 8 + 8 div 2 is enough
      {8, 20, 20},  // half is not enough: exactly the length
      {8, 8, 8},    // fits
      {0, 1, 1},
      {1, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Capacity << " + " << c.Count);
    MemoryStream s(c.Capacity);
    TBytes data = Iota(static_cast<size_t>(c.Count));
    s.WriteBytes(data, 0, c.Count);
    EXPECT_EQ(s.GetCapacity(), c.NewCapacity);
    EXPECT_EQ(s.GetLength(), c.Count);
    EXPECT_EQ(s.GetPosition(), c.Count);
    EXPECT_EQ(s.ToArray(), data);
  }
}

TEST(MemoryStream, PositionLengthAndToArray) {
  MemoryStream s(4);
  s.WriteBytes(TBytes{1, 2, 3}, 0, 3);
  s.SetPosition(6);  // beyond Length: extends with zeros
  EXPECT_EQ(s.GetLength(), 6);
  s.WriteByte(9);
  EXPECT_EQ(s.ToArray(), (TBytes{1, 2, 3, 0, 0, 0, 9}));
  // ToArray returns the bytes before Position, not those before Length, so rewinding empties its
  // result while Length stays 7.
  s.SetPosition(0);
  EXPECT_TRUE(s.ToArray().empty());
  EXPECT_EQ(s.GetLength(), 7);
  EXPECT_EQ(s.GetCapacity(), 9);  // 4 -> 6 (SetPosition) -> 9 (WriteByte)
  s.SetLength(2);  // a smaller length only lowers Length
  EXPECT_EQ(s.GetCapacity(), 9);
  EXPECT_EQ(s.GetLength(), 2);
}

TEST(MemoryStream, BytesLeftBehindReadAsZeroWhenExtendedAgain) {
  MemoryStream s(0);
  s.WriteBytes(Iota(6), 0, 6);
  s.SetLength(2);
  // The old values 3, 4 and 5 are still in the buffer after the length dropped to 2. Extending the
  // length to 5 has to clear them, or they would reappear in the read below.
  s.SetPosition(5);
  s.SetPosition(0);
  TBytes out(5, 0xEE);
  EXPECT_EQ(s.ReadBytes(out, 0, 5), 5);
  EXPECT_EQ(out, (TBytes{1, 2, 0, 0, 0}));

  // Writing past Length after the length was lowered clears the gap too.
  MemoryStream w(0);
  w.WriteBytes(Iota(6), 0, 6);  // Position 6
  // Lowering the length leaves Position at 6, so the next write lands at index 6 and makes the
  // length 7. Indexes 2 to 5 form the gap that must read as zero.
  w.SetLength(2);
  w.WriteByte(0x5A);
  EXPECT_EQ(w.GetLength(), 7);
  w.SetPosition(0);
  TBytes all(7);
  EXPECT_EQ(w.ReadBytes(all, 0, 7), 7);
  EXPECT_EQ(all, (TBytes{1, 2, 0, 0, 0, 0, 0x5A}));
}

TEST(MemoryStream, ReadsStopAtLength) {
  MemoryStream s(8);
  s.SetLength(8);  // as the protocol reader sets it
  s.SetPosition(6);
  uint8_t buf[10];
  // Ten bytes are asked for but only 8 - 6 = 2 remain: a short read returns the count it got, and
  // a read at the end returns 0 without raising.
  EXPECT_EQ(s.Read(buf, 0, 10), 2);
  EXPECT_EQ(s.GetPosition(), 8);
  EXPECT_EQ(s.Read(buf, 0, 10), 0);

  MemoryStream t(8);  // allocated 8, only 3 written
  t.WriteBytes(TBytes{7, 8, 9}, 0, 3);
  t.SetPosition(0);
  // The offset applies to the caller's buffer: the three bytes go to buf[2] to buf[4].
  EXPECT_EQ(t.Read(buf, 2, 8), 3);
  EXPECT_EQ(buf[2], 7);
  EXPECT_EQ(buf[4], 9);
  EXPECT_EQ(t.Read(buf, 0, 0), 0);
  EXPECT_EQ(t.Read(buf, 0, -3), 0);
}

TEST(MemoryStream, ReadBytePastLengthRaises) {
  MemoryStream s(8);
  s.WriteBytes(TBytes{5, 6}, 0, 2);
  s.SetPosition(0);
  EXPECT_EQ(s.ReadByte(), 5);
  EXPECT_EQ(s.ReadByte(), 6);
  // ReadByte has no count to report the end with, so it raises, and the failed call must not
  // advance Position.
  EXPECT_THROW(s.ReadByte(), ArgumentException);
  EXPECT_EQ(s.GetPosition(), 2);
}

TEST(MemoryStream, WritesFromItsOwnBuffer) {
  MemoryStream s(4);
  s.WriteBytes(TBytes{'a', 'b', 'c', 'd'}, 0, 4);
  // The source pointer aims into the stream's own full buffer, and writing 4 more bytes forces
  // that buffer to grow.
  s.Write(s.GetBuffer().data(), 0, 4);  // the copy must survive the growth
  EXPECT_EQ(s.ToArray(), (TBytes{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}));
}

TEST(MemoryStream, RejectsBadArguments) {
  MemoryStream s(4);
  TBytes src = {1, 2, 3};
  TBytes dst(2);
  // The stream stays empty throughout, so the two read cases also show that arguments are checked
  // before the end of the data is considered: a null destination raises even with nothing to read.
  ExpectAllRaise({
      {"NegativeCapacity", [] { MemoryStream x(-1); }},
      {"NegativeLength", [&] { s.SetLength(-1); }},
      {"NegativePosition", [&] { s.SetPosition(-1); }},
      {"WriteBytesPastSource", [&] { s.WriteBytes(src, 2, 2); }},
      {"WriteBytesNegativeOffset", [&] { s.WriteBytes(src, -1, 1); }},
      {"WriteBytesHugeCount", [&] { s.WriteBytes(src, 1, INT32_MAX); }},
      {"WriteNil", [&] { s.Write(nullptr, 0, 1); }},
      {"WriteNegativeOffset", [&] { s.Write(src.data(), -1, 1); }},
      {"ReadBytesPastDestination", [&] { s.ReadBytes(dst, 1, 2); }},
      {"ReadNil", [&] { s.Read(nullptr, 0, 1); }},
  });
  EXPECT_EQ(s.GetLength(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
}

// --- CancellationToken ----------------------------------------------------------

struct TCounter {
  std::atomic<int> Calls{0};
  std::vector<int>* Order = nullptr;
  int Id = 0;
  void Hit() {
    ++Calls;
    if (Order) Order->push_back(Id);
  }
  // The callback holds this object's address, so a counter must stay in place while registered.
  // Two results for the same counter compare equal, which is what Register and Unregister go by.
  TCallbackMethod Method() { return TCallbackMethod::Of<TCounter, &TCounter::Hit>(this); }
};

TEST(CancellationToken, RegisterAndUnregister) {
  CancellationToken token;
  TCounter a, b;
  token.Register(a.Method());
  token.Register(a.Method());  // no duplicate
  EXPECT_EQ(token.GetCallbackCount(), 1);
  // Same method but another object: the match needs both, so a's entry stays.
  token.Unregister(b.Method());  // never registered
  EXPECT_EQ(token.GetCallbackCount(), 1);
  token.Register(b.Method());
  EXPECT_EQ(token.GetCallbackCount(), 2);
  token.Unregister(a.Method());
  EXPECT_EQ(token.GetCallbackCount(), 1);
  token.Register(TCallbackMethod());  // empty: nothing
  EXPECT_EQ(token.GetCallbackCount(), 1);
  EXPECT_EQ(a.Calls, 0);
  EXPECT_EQ(b.Calls, 0);
  EXPECT_FALSE(token.IsCancellationRequested());
  EXPECT_NO_THROW(token.ThrowIfCancellationRequested());
}

TEST(CancellationToken, CancelCallsEachCallbackOnceInOrder) {
  CancellationToken token;
  std::vector<int> order;
  TCounter c[3];
  for (int i = 0; i < 3; ++i) {
    c[i].Id = i;
    c[i].Order = &order;
  }
  // Registered in the order 2, 0, 1 so that call order can be told from order by Id.
  token.Register(c[2].Method());
  token.Register(c[0].Method());
  token.Register(c[1].Method());
  token.Cancel();
  // The second Cancel must do nothing; a repeated run would add more entries to order.
  token.Cancel();
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(token.GetCallbackCount(), 0);
  EXPECT_TRUE(token.IsCancellationRequested());
  try {
    token.ThrowIfCancellationRequested();
    FAIL() << "no exception";
  } catch (const OperationCanceledException& e) {
    EXPECT_EQ(e.GetMessage(), "Operation canceled");
  }
  // On a cancelled token Register calls at once and keeps nothing.
  TCounter late;
  token.Register(late.Method());
  EXPECT_EQ(late.Calls, 1);
  EXPECT_EQ(token.GetCallbackCount(), 0);
}

// A callback that calls back into the token while Cancel is running it.
struct TReentrant {
  CancellationToken* Token = nullptr;
  TCounter Other;
  int Calls = 0;
  void Run() {
    ++Calls;
    // Unregister normally waits for a running callback, but here it is called from that very
    // callback, so waiting would never end.
    Token->Unregister(TCallbackMethod::Of<TReentrant, &TReentrant::Run>(this));  // itself, while running
    Token->Register(Other.Method());                                 // called at once
  }
};

TEST(CancellationToken, CallbacksMayRegisterAndUnregister) {
  CancellationToken token;
  TReentrant r;
  r.Token = &token;
  token.Register(TCallbackMethod::Of<TReentrant, &TReentrant::Run>(&r));
  // Returns only if the token copes with both nested calls; a deadlock would show as a hang.
  token.Cancel();
  EXPECT_EQ(r.Calls, 1);
  EXPECT_EQ(r.Other.Calls, 1);
}

struct TThrower {
  void Fail() { throw std::runtime_error("callback failed"); }
};

// The thrower is registered first, so the counter behind it shows that Cancel went on and let the
// exception out only after running the rest.
TEST(CancellationToken, ARaisingCallbackDoesNotStopTheOthers) {
  CancellationToken token;
  TThrower t;
  TCounter after;
  token.Register(TCallbackMethod::Of<TThrower, &TThrower::Fail>(&t));
  token.Register(after.Method());
  EXPECT_THROW(token.Cancel(), std::runtime_error);
  EXPECT_EQ(after.Calls, 1);
  EXPECT_TRUE(token.IsCancellationRequested());
}

// Holds a callback at a known point: Started reports that Run has begun, Release lets it go on,
// and Finished is set last, so seeing it true means the waiting is over.
struct TBlocking {
  TEvent Started{true, false};
  TEvent Release{true, false};
  std::atomic<bool> Finished{false};
  void Run() {
    Started.SetEvent();
    Release.WaitFor();
    Finished = true;
  }
};

TEST(CancellationToken, UnregisterWaitsForARunningCallbackAndDropsPendingOnes) {
  CancellationToken token;
  TBlocking blocking;
  TCounter pending;
  token.Register(TCallbackMethod::Of<TBlocking, &TBlocking::Run>(&blocking));
  token.Register(pending.Method());
  std::thread canceller([&] { token.Cancel(); });
  ASSERT_EQ(blocking.Started.WaitFor(10000), wrSignaled);

  // The pending callback is removed and will not be called.
  token.Unregister(pending.Method());
  // Unregistering the running one returns only after it has returned.
  std::atomic<bool> unregistered{false};
  // 0 stands for a thread that has not yet stored its id; the wait below must not ask about the
  // state of such a thread.
  std::atomic<pid_t> unregistererId{0};
  std::thread unregisterer([&] {
    unregistererId = lxtest::ThisThreadId();
    token.Unregister(TCallbackMethod::Of<TBlocking, &TBlocking::Run>(&blocking));
    // Checked directly after Unregister returns: a caller may destroy the callback's object at
    // this point, so Run must be done with it.
    EXPECT_TRUE(blocking.Finished.load());
    unregistered = true;
  });
  // It waits for the callback.
  EXPECT_TRUE(lxtest::WaitUntil([&] { return unregistererId.load() != 0 && lxtest::ThreadIsBlocked(unregistererId); }));
  // Means something only because the thread was just seen blocked; without that wait it could pass
  // simply because the thread had not started.
  EXPECT_FALSE(unregistered.load());
  // Has to come before the joins, since both threads are waiting for the callback to end.
  blocking.Release.SetEvent();
  unregisterer.join();
  canceller.join();
  EXPECT_TRUE(unregistered.load());
  EXPECT_EQ(pending.Calls, 0);
}

TEST(CancellationToken, RegistrationsRacingCancelRunExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    CancellationToken token;
    // Sized once and never resized, because the registered callbacks keep the addresses of the
    // counters.
    std::vector<TCounter> counters(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // Thread t takes every fourth counter from t, so thread 1 registers 1, 5, ..., 61 and no
        // counter is registered twice.
        for (int i = t; i < 64; i += 4) token.Register(counters[static_cast<size_t>(i)].Method());
      });
    // Runs while the threads are still registering. A callback added before the cancellation is
    // called by Cancel, a later one by Register itself; one lost or run twice in between fails the
    // count below.
    token.Cancel();
    // Late registrations run their callbacks on these threads, so the counts are final only after
    // the joins.
    for (auto& th : threads) th.join();
    for (auto& c : counters) ASSERT_EQ(c.Calls.load(), 1);
  }
}

}  // namespace
