#include "platform/SlabAlloc.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LX_SLAB_PLAIN 1
#endif

namespace LxSlab {

namespace {

std::atomic<size_t> Slabs{0};

}  // namespace

size_t SlabCount() noexcept { return Slabs.load(std::memory_order_relaxed); }

#ifdef LX_SLAB_PLAIN

// Sanitizer builds: one allocation per object, so that the sanitizer sees
// each one.
void* Alloc(size_t size) {
  Slabs.fetch_add(1, std::memory_order_relaxed);
  return ::operator new(size);
}

void Free(void* p) noexcept {
  Slabs.fetch_sub(1, std::memory_order_relaxed);
  ::operator delete(p);
}

#else

namespace {

// A slab is SlabSize bytes at an address that is a multiple of SlabSize, so
// the slab of a slot is its address with the low bits cleared. The header
// takes the first cache line; the slots follow.
constexpr size_t SlabSize = 64 * 1024;
constexpr size_t HeaderSize = 64;
constexpr size_t Granule = 16;
constexpr size_t ClassCount = MaxSize / Granule;

struct TSlabHeader {
  // Slots handed out and not yet freed, plus the slots and the one extra
  // reference that the allocating thread holds until it leaves the slab.
  std::atomic<int64_t> Live;
};
static_assert(sizeof(TSlabHeader) <= HeaderSize);

TSlabHeader* SlabOf(void* p) {
  return reinterpret_cast<TSlabHeader*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{SlabSize} - 1));
}

void* MapSlab() {
  // Mappings are usually placed next to the previous one, so a slab-sized
  // mapping is most often aligned already; otherwise map twice the size and
  // cut off the ends.
  void* p = mmap(nullptr, SlabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if ((reinterpret_cast<uintptr_t>(p) & (SlabSize - 1)) == 0) return p;
  munmap(p, SlabSize);
  p = mmap(nullptr, 2 * SlabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + SlabSize - 1) & ~(uintptr_t{SlabSize} - 1);
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t tail = aligned + SlabSize;
  const uintptr_t end = start + 2 * SlabSize;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  return reinterpret_cast<void*>(aligned);
}

void UnmapSlab(TSlabHeader* slab) noexcept {
  Slabs.fetch_sub(1, std::memory_order_relaxed);
  munmap(slab, SlabSize);
}

// Drops count from the slab's live count; the last one gives the slab back.
void DropLive(TSlabHeader* slab, int64_t count) noexcept {
  if (slab->Live.fetch_sub(count, std::memory_order_acq_rel) == count) UnmapSlab(slab);
}

// The slabs a thread allocates from, one per size class. Plain data, so the
// allocation path reads it without a guard; Next == End means no free slot.
struct TThreadSlabs {
  char* Next[ClassCount];
  char* End[ClassCount];
  TSlabHeader* Slab[ClassCount];
  bool Closed;
};
thread_local TThreadSlabs Current;

// Leaves a thread's slab of one class: its slots never handed out and the
// thread's own reference are dropped.
void LeaveSlab(TThreadSlabs& cur, size_t c) noexcept {
  TSlabHeader* slab = cur.Slab[c];
  if (!slab) return;
  const size_t slot = (c + 1) * Granule;
  const int64_t unused = static_cast<int64_t>((cur.End[c] - cur.Next[c]) / slot);
  cur.Slab[c] = nullptr;
  cur.Next[c] = cur.End[c] = nullptr;
  DropLive(slab, unused + 1);
}

// Leaves every slab of the thread when it ends.
struct TThreadSlabsCloser {
  bool Armed = false;
  ~TThreadSlabsCloser() {
    TThreadSlabs& cur = Current;
    for (size_t c = 0; c < ClassCount; ++c) LeaveSlab(cur, c);
    cur.Closed = true;
  }
};
thread_local TThreadSlabsCloser Closer;

[[gnu::noinline]] void* AllocSlow(size_t c) {
  TThreadSlabs& cur = Current;
  const size_t slot = (c + 1) * Granule;
  const int64_t count = static_cast<int64_t>((SlabSize - HeaderSize) / slot);
  if (cur.Closed) {
    // The thread is ending (a destructor allocates): a slab for this one
    // slot, left at once.
    char* base = static_cast<char*>(MapSlab());
    Slabs.fetch_add(1, std::memory_order_relaxed);
    new (base) TSlabHeader{1};
    return base + HeaderSize;
  }
  if (!Closer.Armed) Closer.Armed = true;
  LeaveSlab(cur, c);
  char* base = static_cast<char*>(MapSlab());
  Slabs.fetch_add(1, std::memory_order_relaxed);
  new (base) TSlabHeader{count + 1};
  char* first = base + HeaderSize;
  cur.Slab[c] = reinterpret_cast<TSlabHeader*>(base);
  cur.Next[c] = first + slot;
  cur.End[c] = first + count * slot;
  return first;
}

}  // namespace

void* Alloc(size_t size) {
  const size_t c = (size - 1) / Granule;
  TThreadSlabs& cur = Current;
  char* p = cur.Next[c];
  if (p != cur.End[c]) {
    cur.Next[c] = p + (c + 1) * Granule;
    return p;
  }
  return AllocSlow(c);
}

void Free(void* p) noexcept { DropLive(SlabOf(p), 1); }

#endif

}  // namespace LxSlab
