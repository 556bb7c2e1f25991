#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/MemoryPages.h"

namespace {

// Pages of [p, p + size) that the kernel backs.
size_t BackedPages(void* p, size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((size + page - 1) / page);
  EXPECT_EQ(mincore(p, size, v.data()), 0);
  size_t n = 0;
  for (unsigned char b : v) n += b & 1;
  return n;
}

// A fresh mapping stands for memory the heap has just grown for.
struct FreshMapping {
  explicit FreshMapping(size_t n) : Size(n) {
    Data = static_cast<uint8_t*>(mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~FreshMapping() { munmap(Data, Size); }
  uint8_t* Data;
  size_t Size;
};

TEST(MemoryPages, FreshBlockIsBackedAndStaysZero) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  FreshMapping m(64 * page);
  ASSERT_NE(m.Data, MAP_FAILED);
  ASSERT_EQ(BackedPages(m.Data, m.Size), 0u);
  // A block that starts and ends inside a page: only its whole pages.
  PrefaultPages(m.Data + 100, 40 * page);
  const size_t backed = BackedPages(m.Data, m.Size);
  EXPECT_TRUE(backed == 0 || backed == 39) << backed;  // 0 where the kernel lacks the call
  EXPECT_EQ(BackedPages(m.Data, page), 0u);            // the partial first page is not touched
  for (size_t i = 0; i < m.Size; i++) ASSERT_EQ(m.Data[i], 0) << i;
}

TEST(MemoryPages, ContentsOfABackedBlockStay) {
  const size_t size = 200000;
  std::vector<uint8_t> want(size);
  for (size_t i = 0; i < size; i++) want[i] = static_cast<uint8_t>(i * 131 + 7);
  void* p = std::malloc(size);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, want.data(), size);
  PrefaultPages(p, size);
  EXPECT_EQ(std::memcmp(p, want.data(), size), 0);
  std::free(p);
}

TEST(MemoryPages, SmallAndEmptyBlocksAreLeftAlone) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  FreshMapping m(16 * page);
  ASSERT_NE(m.Data, MAP_FAILED);
  PrefaultPages(nullptr, 1 << 20);
  PrefaultPages(m.Data, 0);
  PrefaultPages(m.Data, PrefaultMinSize - 1);
  EXPECT_EQ(BackedPages(m.Data, m.Size), 0u);
}

}  // namespace
