// Small-object memory for the value objects that record stores create by the
// hundred thousand (date-times, numerics and their digits, blobs and their
// short pieces).
//
// Each thread takes slots from a slab of its own, one slab per size class,
// by moving a pointer; nothing is looked up and nothing locked. A freed slot
// is not handed out again: a slab counts the slots still in use (plus one
// while a thread allocates from it) and goes back to the system as soon as
// the count reaches zero. A slot may be freed on any thread. Memory use
// therefore follows the objects alive: a closed record set gives its slabs
// back, and no pool keeps them for later. One long-lived object keeps its
// slab (64 KB) alive, so the allocator is meant for values that live and die
// with the rows that hold them.
//
// Built with a sanitizer, every request goes to the global operator new and
// delete, so that use after free and leaks are still reported per object.
#pragma once

#include <cstddef>
#include <new>

namespace LxSlab {

// Requests up to this many bytes are served from slabs; slots are 16-byte
// aligned, like the memory of operator new.
constexpr size_t MaxSize = 256;

// size in 1..MaxSize; raises std::bad_alloc when the system has no memory.
void* Alloc(size_t size);
// p from Alloc (never nullptr); any thread.
void Free(void* p) noexcept;

// Any size: slab memory up to MaxSize, operator new beyond. The size given
// to Delete must be the one given to New.
inline void* New(size_t size) { return size - 1 < MaxSize ? Alloc(size) : ::operator new(size); }
inline void Delete(void* p, size_t size) noexcept {
  if (!p) return;
  if (size - 1 < MaxSize)
    Free(p);
  else
    ::operator delete(p);
}

// The number of slabs held at present (for tests: slabs go back to the
// system once their last slot is freed).
size_t SlabCount() noexcept;

}  // namespace LxSlab

// In a class body: objects of the class and of every class derived from it
// come from slab memory. The class must have a virtual destructor when
// objects are deleted through a base pointer (the size freed is that of the
// object's own class) and an alignment of at most 16.
#define LX_SLAB_ALLOCATED                                                              \
  static void* operator new(size_t size) { return LxSlab::New(size); }               \
  static void operator delete(void* p, size_t size) noexcept { LxSlab::Delete(p, size); }

// A standard allocator on slab memory, for containers of a few small
// elements per object (a numeric's digits).
template <class T>
struct TSlabAllocator {
  using value_type = T;
  TSlabAllocator() noexcept = default;
  template <class U>
  TSlabAllocator(const TSlabAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(LxSlab::New(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { LxSlab::Delete(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TSlabAllocator<U>&) const noexcept {
    return true;
  }
};
