/*
 * Checks the layout and life cycle of TStringHeap buffers. Small requests are cut one after
 * another from blocks and rounded up to size classes 8 bytes apart, while larger ones are kept
 * apart from the blocks. A header before each buffer holds its size and a reference word, which
 * the tests read to follow a buffer from NewBuf through AddRef to the last DisposeBuf. Clear drops
 * the small buffers at once and raises the generation, which lets calls with an old generation be
 * turned away. The block tests compare addresses, so they depend on the size constants of the
 * heap.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/MemData.h"

namespace {

uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }

// The address right behind a buffer in its block.
uint8_t* EndOf(void* buf) { return Bytes(buf) + TStringHeap::GetBufSize(buf); }

// A small request is rounded up to a multiple of 8, so 17 gets 24. Above HeapSmallBufMax the
// capacity is exactly the request.
struct ClassCase {
  int32_t request;
  int32_t capacity;
  bool large;
};

TEST(StringHeap, SizeClasses) {
  const ClassCase cases[] = {
      {1, 8, false},          {7, 8, false},         {8, 8, false},
      {9, 16, false},         {17, 24, false},       {1999, 2000, false},
      {HeapSmallBufMax, 2000, false},                {HeapSmallBufMax + 1, 2001, true},
      {100000, 100000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A new heap for each row, so that GetHasLargeBuffers speaks for this request alone.
    TStringHeap heap;
    void* buf = heap.NewBuf(c.request);
    ASSERT_NE(buf, nullptr);
    EXPECT_FALSE(heap.GetEmpty());
    EXPECT_EQ(TStringHeap::GetBufSize(buf), c.capacity);
    EXPECT_EQ(TStringHeap::GetBufRefWord(buf), HeapBufOwnerMark);
    EXPECT_EQ(heap.GetHasLargeBuffers(), c.large);
    // Writes the full capacity, not just the requested bytes, since a holder may use all of it.
    std::memset(buf, 0xAB, static_cast<size_t>(c.capacity));
    EXPECT_TRUE(heap.DisposeBuf(buf));
  }
}

TEST(StringHeap, NothingForEmptyRequests) {
  TStringHeap heap;
  EXPECT_EQ(heap.NewBuf(0), nullptr);
  EXPECT_EQ(heap.NewBuf(-5), nullptr);
  EXPECT_TRUE(heap.GetEmpty());
  EXPECT_FALSE(heap.DisposeBuf(nullptr));
  heap.AddRef(nullptr);
  // A null text gives no buffer, unlike the empty text in the Strings test, which gets one for its
  // terminator.
  EXPECT_EQ(heap.AllocStr(nullptr), nullptr);
}

TEST(StringHeap, BuffersFollowEachOtherInABlock) {
  TStringHeap heap;
  void* a = heap.NewBuf(5);
  void* b = heap.NewBuf(20);
  // The request of 5 takes up 8 bytes, so the second buffer starts 8 bytes plus one header behind
  // the first.
  EXPECT_EQ(Bytes(b), EndOf(a) + HeapBufHeaderSize);
  heap.DisposeBuf(a);
  heap.DisposeBuf(b);
}

TEST(StringHeap, FreedBuffersAreReusedByClass) {
  TStringHeap heap;
  void* a = heap.NewBuf(10);  // class 2
  // Cut behind the first buffer and still held while that one is freed and handed out again.
  void* keep = heap.NewBuf(10);
  EXPECT_TRUE(heap.DisposeBuf(a));
  EXPECT_EQ(TStringHeap::GetBufRefWord(a), HeapBufFreeMark);
  void* b = heap.NewBuf(16);  // class 2 again
  EXPECT_EQ(b, a);
  EXPECT_EQ(TStringHeap::GetBufRefWord(b), HeapBufOwnerMark);
  void* c = heap.NewBuf(24);  // another class: a new buffer
  EXPECT_NE(c, a);
  for (void* p : {b, c, keep}) heap.DisposeBuf(p);
}

TEST(StringHeap, ReferencesAndTheirFailures) {
  TStringHeap heap;
  void* buf = heap.NewBuf(30);
  heap.AddRef(buf);
  EXPECT_EQ(TStringHeap::GetBufRefWord(buf), HeapBufOwnerMark + 1);
  // False means that another owner remains; the last owner's call returns true and frees the
  // buffer.
  EXPECT_FALSE(heap.DisposeBuf(buf));
  EXPECT_EQ(TStringHeap::GetBufRefWord(buf), HeapBufOwnerMark);
  EXPECT_TRUE(heap.DisposeBuf(buf));
  struct Probe {
    const char* message;
    bool dispose;
  };
  for (const Probe& p : {Probe{"DisposeBuf failed", true}, Probe{"AddRefStr failed", false}}) {
    try {
      if (p.dispose)
        heap.DisposeBuf(buf);
      else
        heap.AddRef(buf);
      ADD_FAILURE() << "accepted a freed buffer";
    } catch (const EAssertionFailed& e) {
      // rfind with start 0 matches only at the beginning, so the text is checked up to the line
      // number, which may change.
      EXPECT_EQ(e.GetMessage().rfind(std::string(p.message) + " (MemData, line ", 0), 0u) << e.GetMessage();
    }
  }
}

TEST(StringHeap, TheReferenceWordNeverWraps) {
  TStringHeap heap;
  void* buf = heap.NewBuf(8);
  const int extra = HeapBufMaxRefWord - HeapBufOwnerMark;  // 65434 further owners
  for (int i = 0; i < extra; ++i) heap.AddRef(buf);
  EXPECT_EQ(TStringHeap::GetBufRefWord(buf), HeapBufMaxRefWord);
  // The refused call must leave the word as it was. The loop below then gives back exactly the
  // added references, and the first owner's call is the one that frees.
  EXPECT_THROW(heap.AddRef(buf), Exception);
  EXPECT_EQ(TStringHeap::GetBufRefWord(buf), HeapBufMaxRefWord);
  for (int i = 0; i < extra; ++i) ASSERT_FALSE(heap.DisposeBuf(buf));
  EXPECT_TRUE(heap.DisposeBuf(buf));
}

// Filling blocks: requests of the largest small size, each taking a header
// more, fit `fits` times into a block and leave `left` bytes.
constexpr int32_t Slot = HeapSmallBufMax + HeapBufHeaderSize;
// Whole slots that fit into a block, and the bytes that remain. As Left is smaller than a slot,
// one more request of the largest size has to go to another block.
constexpr int32_t Fits = HeapBlockSize / Slot;
constexpr int32_t Left = HeapBlockSize - Fits * Slot;
static_assert(Left >= HeapMinTail && Left % 8 == 0, "the scenarios below assume this block size");

// Expects a heap without blocks, so that the first buffer opens one. The address check proves that
// all the buffers lie in that same block.
std::vector<void*> FillBlock(TStringHeap& heap, int32_t count) {
  std::vector<void*> bufs;
  for (int32_t i = 0; i < count; ++i) bufs.push_back(heap.NewBuf(HeapSmallBufMax));
  for (size_t i = 1; i < bufs.size(); ++i) EXPECT_EQ(Bytes(bufs[i]), EndOf(bufs[i - 1]) + HeapBufHeaderSize);
  return bufs;
}

struct TailCase {
  const char* name;
  int32_t before;     // buffers of HeapSmallBufMax cut first
  int32_t request;    // then this request
  int32_t capacity;   // gets this capacity
  bool newBlockNext;  // and the request after it starts a new block
};

// After a request, the rest of the block can serve another buffer only if a header and 8 bytes
// fit, 14 in all. With 10 bytes left the request grows by 8 instead, and with 2 they are lost.
// With 18 left the next NewBuf(8) still lands in this block.
TEST(StringHeap, EndOfBlock) {
  const int32_t rest = 10;  // bytes left behind the request: 8 to 13 grow it by 8
  const TailCase cases[] = {
      {"remainder of 8 to 13 bytes is added", Fits, Left - HeapBufHeaderSize - rest,
       Left - HeapBufHeaderSize - rest + 8, true},
      {"remainder below 8 bytes is dropped", Fits, Left - HeapBufHeaderSize - 2, Left - HeapBufHeaderSize - 2,
       true},
      {"remainder of 14 bytes or more stays", Fits, Left - HeapBufHeaderSize - 18,
       Left - HeapBufHeaderSize - 18, false},
      {"growth beyond the largest class is not given", Fits - 1, 0, HeapSmallBufMax, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStringHeap heap;
    std::vector<void*> bufs = FillBlock(heap, c.before);
    int32_t request = c.request;
    // Zero marks the row that needs a padding buffer first.
    if (request == 0) {
      // Leave HeapSmallBufMax + 6 + rest bytes, then ask for HeapSmallBufMax.
      int32_t space = Left + Slot;
      // The padding comes to Left - 16 bytes. It leaves 2016: a slot of 2006 and a rest of 10.
      // Growing by 8 would make 2008, above the largest class, so the capacity stays at 2000. The
      // padding must be a multiple of 8, or rounding would shift these numbers.
      int32_t pad = space - (Slot + rest) - HeapBufHeaderSize;
      ASSERT_EQ(pad % 8, 0);
      bufs.push_back(heap.NewBuf(pad));
      request = HeapSmallBufMax;
    }
    void* buf = heap.NewBuf(request);
    EXPECT_EQ(Bytes(buf), EndOf(bufs.back()) + HeapBufHeaderSize) << "same block";
    EXPECT_EQ(TStringHeap::GetBufSize(buf), c.capacity);
    void* next = heap.NewBuf(8);
    EXPECT_EQ(Bytes(next) != EndOf(buf) + HeapBufHeaderSize, c.newBlockNext);
    bufs.push_back(buf);
    bufs.push_back(next);
    for (void* p : bufs) heap.DisposeBuf(p);
  }
}

TEST(StringHeap, TheRestOfABlockBecomesAFreeBuffer) {
  TStringHeap heap;
  std::vector<void*> bufs = FillBlock(heap, Fits);
  void* big = heap.NewBuf(HeapSmallBufMax);  // does not fit into Left bytes
  EXPECT_NE(Bytes(big), EndOf(bufs.back()) + HeapBufHeaderSize);
  // The largest class that fits behind a header. A request of exactly this size is served from the
  // tail left in the first block, although a newer block is already in use.
  const int32_t tailCapacity = 8 * ((Left - HeapBufHeaderSize) / 8);
  void* tail = heap.NewBuf(tailCapacity);
  EXPECT_EQ(Bytes(tail), EndOf(bufs.back()) + HeapBufHeaderSize);
  EXPECT_EQ(TStringHeap::GetBufSize(tail), tailCapacity);
  EXPECT_EQ(TStringHeap::GetBufRefWord(tail), HeapBufOwnerMark);
  bufs.push_back(big);
  bufs.push_back(tail);
  for (void* p : bufs) heap.DisposeBuf(p);
}

TEST(StringHeap, Strings) {
  TStringHeap heap;
  void* s = heap.AllocStr("abc");
  EXPECT_EQ(TStringHeap::GetBufSize(s), 8);  // 4 bytes asked, class 1
  // Four bytes, so the terminator is compared too; the checks below include it in the same way.
  EXPECT_EQ(std::memcmp(s, "abc", 4), 0);
  void* part = heap.AllocStr("abcdef", 2);
  EXPECT_EQ(std::memcmp(part, "ab", 3), 0);
  void* w = heap.AllocWideStr(u"abc");
  EXPECT_EQ(std::memcmp(w, u"abc", 8), 0);
  void* empty = heap.AllocStr("");
  EXPECT_EQ(Bytes(empty)[0], 0);
  for (void* p : {s, part, w, empty}) heap.DisposeBuf(p);
  const char text[] = "x";
  // The terminator pushes both sizes past INT32_MAX: 2147483647 + 1 here, and (1073741823 + 1) * 2
  // bytes for the wide text. The refusal has to come before any copying, as the texts hold a
  // single character.
  EXPECT_THROW(heap.AllocStr(text, INT32_MAX), Exception);
  EXPECT_THROW(heap.AllocWideStr(u"x", INT32_MAX / 2), Exception);
}

TEST(StringHeap, ClearDropsEverySmallBuffer) {
  TStringHeap heap;
  heap.Clear();
  EXPECT_EQ(heap.GetGeneration(), 0u) << "Clear of an empty heap does nothing";
  for (int i = 0; i < 3000; ++i) heap.NewBuf(1 + i % 300);
  void* large = heap.NewBuf(5000);
  EXPECT_TRUE(heap.GetHasLargeBuffers());
  // Released by hand because Clear leaves large buffers to their holders; the small ones above are
  // dropped without a DisposeBuf.
  heap.DisposeBuf(large);
  heap.Clear();
  EXPECT_TRUE(heap.GetEmpty());
  EXPECT_FALSE(heap.GetHasLargeBuffers());
  EXPECT_EQ(heap.GetGeneration(), 1u);
  void* buf = heap.NewBuf(8);
  EXPECT_FALSE(heap.GetEmpty());
  heap.DisposeBuf(buf);
}

TEST(StringHeap, BuffersFromBeforeAClearCannotTouchNewContents) {
  TStringHeap heap;
  const uint64_t before = heap.GetGeneration();
  void* stale = heap.NewBuf(16);
  void* staleLarge = heap.NewBuf(3000);
  heap.Clear();
  // The new contents very likely reuse the freed block at the same address.
  void* fresh = heap.NewBuf(16);
  ASSERT_NE(heap.GetGeneration(), before);
  EXPECT_FALSE(heap.AddRef(stale, before));
  EXPECT_FALSE(heap.DisposeBuf(stale, before));
  // If fresh sits at the stale address, an accepted AddRef would have raised this word and an
  // accepted DisposeBuf would have marked the buffer free.
  EXPECT_EQ(TStringHeap::GetBufRefWord(fresh), HeapBufOwnerMark);
  // A large buffer survives the Clear and is released by its holder.
  EXPECT_TRUE(heap.DisposeBuf(staleLarge, before));
  EXPECT_TRUE(heap.DisposeBuf(fresh, heap.GetGeneration()));
}

TEST(StringHeap, LargeBuffersLeftByTheirHoldersAreFreedWithTheHeap) {
  // Neither buffer is disposed, so the destructor has to release the large one along with the
  // block that holds the small one.
  auto* heap = new TStringHeap();
  heap->NewBuf(10000);
  heap->NewBuf(10);
  delete heap;  // LeakSanitizer checks
}

}  // namespace

namespace {

TEST(StringHeap, RequestsBeyondOneAllocationAreRefused) {
  TStringHeap heap;
  // Adding a header would exceed the int32_t range. The request is refused before the heap records
  // anything, so it still reports itself as empty.
  EXPECT_THROW(heap.NewBuf(INT32_MAX), Exception);
  EXPECT_TRUE(heap.GetEmpty());
  EXPECT_FALSE(heap.GetHasLargeBuffers());
}

}  // namespace
