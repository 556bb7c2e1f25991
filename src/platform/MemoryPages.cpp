/*
 * Asks the kernel to back a large block's whole pages in one call before they are written, and
 * stops asking for the rest of the process once the kernel rejects the request as invalid.
 */
#include "platform/MemoryPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace {

uintptr_t PageSize() {
  static const uintptr_t size = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uintptr_t>(n) : uintptr_t{4096};
  }();
  return size;
}

// Cleared once the kernel has refused the call (an older kernel).
std::atomic<bool> PopulateOffered{true};

}  // namespace

void PrefaultPages(void* data, size_t size) {
  if (data == nullptr || size < PrefaultMinSize || !PopulateOffered.load(std::memory_order_relaxed)) return;
  const uintptr_t page = PageSize();
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  if (size > UINTPTR_MAX - start) return;
  // The start rounds up and the end down, leaving out partly covered pages: with 4096-byte pages,
  // 32768 bytes at 0x1100 give 0x2000 to 0x9000, seven pages.
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + size) & ~(page - 1);
  if (end <= first) return;
  unsigned char backed = 0;
  if (mincore(reinterpret_cast<void*>(end - page), page, &backed) == 0 && (backed & 1) != 0) return;
  if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
    PopulateOffered.store(false, std::memory_order_relaxed);
}
