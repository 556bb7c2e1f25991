// Slab memory: distinct aligned slots of every size, slabs given back once
// their last slot is freed whatever thread frees it, threads that end with
// slots still in use, containers and classes on slab memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SlabAlloc.h"

namespace {

struct TSlot {
  void* Ptr;
  size_t Size;
  uint8_t Mark;
};

// Allocates count slots of size bytes, each filled with its own mark.
std::vector<TSlot> AllocMarked(size_t size, int count, uint8_t firstMark) {
  std::vector<TSlot> slots;
  for (int i = 0; i < count; ++i) {
    void* p = LxSlab::Alloc(size);
    uint8_t mark = static_cast<uint8_t>(firstMark + i);
    std::memset(p, mark, size);
    slots.push_back({p, size, mark});
  }
  return slots;
}

// Checks every slot still holds its mark, then frees it.
void CheckAndFree(std::vector<TSlot>& slots) {
  for (const TSlot& s : slots) {
    const auto* b = static_cast<const uint8_t*>(s.Ptr);
    for (size_t k = 0; k < s.Size; ++k) {
      if (b[k] != s.Mark) {
        ADD_FAILURE() << "slot of " << s.Size << " bytes overwritten at " << k;
        break;
      }
    }
    LxSlab::Free(s.Ptr);
  }
  slots.clear();
}

// Slot sizes at and around the size-class edges.
const size_t Sizes[] = {1, 8, 15, 16, 17, 31, 32, 33, 48, 64, 100, 200, 255, 256};

TEST(SlabAlloc, SlotsOfEverySizeAreAlignedAndDoNotOverlap) {
  std::vector<TSlot> all;
  uint8_t mark = 1;
  for (size_t size : Sizes) {
    SCOPED_TRACE(size);
    // More than one slab of each class.
    std::vector<TSlot> slots = AllocMarked(size, 3000, mark);
    for (const TSlot& s : slots) EXPECT_EQ(reinterpret_cast<uintptr_t>(s.Ptr) % 16, 0u);
    all.insert(all.end(), slots.begin(), slots.end());
    mark = static_cast<uint8_t>(mark + 37);
  }
  CheckAndFree(all);
}

TEST(SlabAlloc, SlabsGoBackWhenTheirLastSlotIsFreedOnAnotherThread) {
  const size_t before = LxSlab::SlabCount();
  std::vector<TSlot> slots;
  std::thread filler([&] {
    for (size_t size : {24, 64, 112}) {
      std::vector<TSlot> part = AllocMarked(size, 5000, static_cast<uint8_t>(size));
      slots.insert(slots.end(), part.begin(), part.end());
    }
  });
  filler.join();
  // The thread has ended with every slot in use: its slabs stay.
  EXPECT_GT(LxSlab::SlabCount(), before);
  // Freed here, in another order than allocated.
  std::vector<TSlot> odd, even;
  for (size_t i = 0; i < slots.size(); ++i) (i % 2 ? odd : even).push_back(slots[i]);
  CheckAndFree(odd);
  EXPECT_GT(LxSlab::SlabCount(), before);
  CheckAndFree(even);
  EXPECT_EQ(LxSlab::SlabCount(), before);
}

TEST(SlabAlloc, ThreadsAllocatingAndFreeingEachOthersSlotsAtOnce) {
  const size_t before = LxSlab::SlabCount();
  constexpr int Threads = 4;
  constexpr int Rounds = 200;
  // Each thread hands its slots to the next one through a mailbox.
  std::mutex lock;  // guards mailboxes
  std::vector<std::vector<TSlot>> mailboxes(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < Rounds; ++r) {
        std::vector<TSlot> mine = AllocMarked(16 + static_cast<size_t>((t * 7 + r) % 200), 50,
                                              static_cast<uint8_t>(t * 50 + r));
        std::vector<TSlot> theirs;
        {
          std::lock_guard<std::mutex> guard(lock);
          auto& next = mailboxes[static_cast<size_t>((t + 1) % Threads)];
          next.insert(next.end(), mine.begin(), mine.end());
          theirs.swap(mailboxes[static_cast<size_t>(t)]);
        }
        CheckAndFree(theirs);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& box : mailboxes) CheckAndFree(box);
  EXPECT_EQ(LxSlab::SlabCount(), before);
}

// A thread-local object whose destructor allocates after the thread has left
// its slabs (it is made before the thread's first slab, so it goes last).
struct TLateUser {
  bool Used = false;
  ~TLateUser() {
    if (!Used) return;
    std::vector<TSlot> slots = AllocMarked(40, 3, 9);
    CheckAndFree(slots);
  }
};
thread_local TLateUser LateUser;

TEST(SlabAlloc, AllocationWhileAThreadEnds) {
  const size_t before = LxSlab::SlabCount();
  std::thread t([] {
    LateUser.Used = true;
    std::vector<TSlot> slots = AllocMarked(40, 10, 3);
    CheckAndFree(slots);
  });
  t.join();
  EXPECT_EQ(LxSlab::SlabCount(), before);
}

TEST(SlabAlloc, VectorsGrowAndShrinkAcrossTheSlabSize) {
  std::vector<uint16_t, TSlabAllocator<uint16_t>> v;
  for (uint16_t i = 0; i < 1000; ++i) v.push_back(i);
  v.resize(20);
  v.shrink_to_fit();
  v.push_back(7);
  ASSERT_EQ(v.size(), 21u);
  for (uint16_t i = 0; i < 20; ++i) EXPECT_EQ(v[i], i);
  EXPECT_EQ(v[20], 7);
  std::vector<uint16_t, TSlabAllocator<uint16_t>> copy = v;
  v.clear();
  v.shrink_to_fit();
  EXPECT_EQ(copy.size(), 21u);
  EXPECT_EQ(copy[19], 19);
}

class TSlabBase {
 public:
  LX_SLAB_ALLOCATED
  explicit TSlabBase(int32_t value) : FValue(value) {}
  virtual ~TSlabBase() = default;
  virtual int32_t Value() const { return FValue; }

 private:
  int32_t FValue;
};

// Larger than a slot: operator new's memory, freed by its own size through
// the base.
class TLargeDerived : public TSlabBase {
 public:
  explicit TLargeDerived(int32_t value) : TSlabBase(value) { std::memset(FPayload, value & 0xFF, sizeof FPayload); }
  int32_t Value() const override { return TSlabBase::Value() + FPayload[sizeof FPayload - 1]; }

 private:
  uint8_t FPayload[LxSlab::MaxSize * 2];
};

class TThrowing : public TSlabBase {
 public:
  TThrowing() : TSlabBase(0) { throw 1; }
};

TEST(SlabAlloc, ClassesAndTheirLargerSubclassesThroughABasePointer) {
  std::vector<TSlabBase*> objects;
  for (int32_t i = 0; i < 2000; ++i) objects.push_back(i % 3 ? new TSlabBase(i) : new TLargeDerived(i));
  for (int32_t i = 0; i < 2000; ++i) {
    EXPECT_EQ(objects[static_cast<size_t>(i)]->Value(), i % 3 ? i : i + (i & 0xFF));
    delete objects[static_cast<size_t>(i)];
  }
  // A constructor that throws gives its memory back.
  EXPECT_THROW(new TThrowing(), int);
}

}  // namespace
