/*
 * Checks the allocator that carves fixed-size record items out of larger blocks. Blocks form a
 * doubly linked list with the newest first, while free items from all listed blocks share one free
 * list. AllocItem takes from that list and adds a block when it is empty; FreeItem puts an item
 * back and drops the block once none of its items is used. The record size must be set before
 * allocating, because it fixes the distance between items. Further tests cover size limits,
 * reallocation, stand-alone blocks and failed consistency checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/MemData.h"

namespace {

// Header fields are packed: compare copies, never references to them.
template <class T>
T V(T value) {
  return value;
}

constexpr int64_t ItemHeader = static_cast<int64_t>(sizeof(TItemHeader));
constexpr int64_t BlockHeader = static_cast<int64_t>(sizeof(TBlockHeader));

std::vector<PBlockHeader> BlockList(const TBlockManager& m) {
  std::vector<PBlockHeader> blocks;
  // Follows Next from the first block, so the result also records the list order.
  for (PBlockHeader b = m.GetFirstBlock(); b; b = b->Next) blocks.push_back(b);
  return blocks;
}

int FreeCount(const TBlockManager& m) {
  int n = 0;
  for (PItemHeader i = m.GetFirstFree(); i; i = i->Next) ++n;
  return n;
}

TEST(BlockManager, ItemsComeFromBlocksOfTheDefaultCount) {
  TBlockManager m;
  m.SetRecordSize(10);
  EXPECT_EQ(m.GetDefaultItemCount(), 25);
  std::vector<PItemHeader> items(25);
  for (auto& item : items) m.AllocItem(item);
  ASSERT_EQ(BlockList(m).size(), 1u);
  PBlockHeader first = m.GetFirstBlock();
  EXPECT_EQ(V(first->ItemCount), 25);
  EXPECT_EQ(V(first->UsedItems), 25);
  EXPECT_EQ(m.GetFirstFree(), nullptr);
  std::set<PItemHeader> distinct(items.begin(), items.end());
  EXPECT_EQ(distinct.size(), 25u);
  for (auto* item : items) {
    EXPECT_EQ(V(item->Block), first);
    EXPECT_EQ(V(item->Flag), ItemFlagUsed);
  }

  PItemHeader extra;
  // The first 25 items used up the only block, so this one opens a second block of 25 and leaves
  // 24 free.
  m.AllocItem(extra);
  auto blocks = BlockList(m);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(V(extra->Block), blocks[0]) << "the new block becomes FirstBlock";
  EXPECT_EQ(blocks[1], first);
  EXPECT_EQ(V(blocks[1]->Prev), blocks[0]);
  EXPECT_EQ(FreeCount(m), 24);
}

TEST(BlockManager, FreeingTheLastUsedItemFreesTheBlock) {
  TBlockManager m;
  m.SetRecordSize(3);
  std::vector<PItemHeader> items(26);
  for (auto& item : items) m.AllocItem(item);
  // Both block pointers are read before any item is freed, since the item headers live inside the
  // blocks and vanish with them.
  PBlockHeader firstBlock = items[0]->Block;
  PBlockHeader secondBlock = items[25]->Block;
  ASSERT_NE(firstBlock, secondBlock);
  // The last of these calls brings the block's used count to zero. Its 25 items must leave the
  // free list before the memory goes, or a later allocation would hand out a dangling item.
  for (int i = 0; i < 25; ++i) m.FreeItem(items[i]);
  auto blocks = BlockList(m);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], secondBlock);
  EXPECT_EQ(V(secondBlock->Prev), nullptr);
  // The free list holds only the 24 spare items of the remaining block.
  EXPECT_EQ(FreeCount(m), 24);
  for (PItemHeader i = m.GetFirstFree(); i; i = i->Next) EXPECT_EQ(V(i->Block), secondBlock);
  m.FreeItem(items[25]);
  EXPECT_TRUE(BlockList(m).empty());
  EXPECT_EQ(m.GetFirstFree(), nullptr);
}

TEST(BlockManager, AFreedItemIsReusedFirst) {
  TBlockManager m;
  m.SetRecordSize(8);
  PItemHeader a, b, c;
  m.AllocItem(a);
  m.AllocItem(b);
  m.AllocItem(c);
  m.FreeItem(b);
  // The free list works as a stack: b becomes its head with no Prev, and the next allocation
  // returns it. The block's used count goes from 3 to 2 and back.
  EXPECT_EQ(m.GetFirstFree(), b);
  EXPECT_EQ(V(b->Flag), ItemFlagFree);
  EXPECT_EQ(V(b->Prev), nullptr);
  EXPECT_EQ(V(a->Block->UsedItems), 2);
  PItemHeader again;
  m.AllocItem(again);
  EXPECT_EQ(again, b);
  EXPECT_EQ(V(again->Flag), ItemFlagUsed);
  EXPECT_EQ(V(a->Block->UsedItems), 3);
}

TEST(BlockManager, ItemLayoutIsUnpadded) {
  TBlockManager m;
  // An odd size, so that any padding between items would move the offsets. On a 64-bit build item
  // 1 starts at 20 + 1 * (44 + 13) = 77.
  m.SetRecordSize(13);
  PBlockHeader block;
  m.AllocBlock(block, 4, true);
  auto* base = reinterpret_cast<uint8_t*>(block);
  for (int i = 0; i < 4; ++i) {
    auto* item = reinterpret_cast<uint8_t*>(m.GetItem(block, i));
    EXPECT_EQ(item - base, BlockHeader + i * (ItemHeader + 13));
    EXPECT_EQ(TBlockManager::GetRecordPtr(m.GetItem(block, i)) - item, ItemHeader);
  }
  const char rec[13] = "abcdefghijkl";
  char out[13] = {};
  m.PutRecord(m.GetItem(block, 1), rec);
  m.CopyRecord(m.GetItem(block, 1), m.GetItem(block, 3));
  m.GetRecord(m.GetItem(block, 3), out);
  EXPECT_EQ(std::memcmp(out, rec, 13), 0);
  // The flag must match the one given to AllocBlock, because this block was never linked into the
  // list.
  m.FreeBlock(block, true);
}

TEST(BlockManager, HeaderSizes) {
  if (sizeof(void*) == 8) {
    EXPECT_EQ(BlockHeader, 20);
    EXPECT_EQ(ItemHeader, 44);
  }
  EXPECT_EQ(TBlockManager::BlockSize(10, 3), BlockHeader + 3 * (ItemHeader + 10));
}

// The largest record size that a block of the item count may have.
int32_t LargestRecordSize(int64_t items) {
  // Solves BlockHeader + items * (ItemHeader + size) <= MaxBlockSize for the size. The division
  // rounds down, so the result still fits and one byte more does not.
  return static_cast<int32_t>((MaxBlockSize - BlockHeader) / items - ItemHeader);
}

struct RefusalCase {
  const char* name;
  uint16_t items;
  int32_t recordSize;
  bool refused;
};

TEST(BlockManager, SizeLimitOfBlocks) {
  // The last two rows also pass the 32-bit range: 65535 * 40000 is about 2.6 billion, above
  // 2147483647. The size must be worked out in 64 bits, or it could wrap around and look small
  // enough.
  const RefusalCase cases[] = {
      {"201 items one byte over the limit", 201, LargestRecordSize(201) + 1, true},
      {"200 items, checked as well", 200, LargestRecordSize(200) + 1, true},
      {"few items of a huge record", 2, 2147483000, true},
      {"most items of a big record", 65535, 40000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(TBlockManager::BlockSize(c.recordSize, c.items), MaxBlockSize);
    TBlockManager m;
    m.SetRecordSize(c.recordSize);
    PBlockHeader block = nullptr;
    try {
      m.AllocBlock(block, c.items);
      ADD_FAILURE() << "not refused";
    } catch (const EAssertionFailed&) {
      ADD_FAILURE() << "refused as an internal failure";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetMessage(), "Memory can't be allocated for " + std::to_string(c.items) +
                                    " rows, size of " + std::to_string(c.recordSize) + " each");
    }
    // A refusal must leave no trace: the caller's pointer is unchanged and no block is in the
    // list.
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(m.GetFirstBlock(), nullptr);
  }
  EXPECT_EQ(TBlockManager::BlockSize(LargestRecordSize(201), 201) <= MaxBlockSize, true);
}

TEST(BlockManager, ReAllocBlockIsCheckedAndRelinks) {
  TBlockManager m;
  m.SetRecordSize(100);
  PBlockHeader a, b, c;
  m.AllocBlock(a, 2);
  m.AllocBlock(b, 2);
  m.AllocBlock(c, 2);  // list: c, b, a
  PBlockHeader old = b;
  // The block may move, so the pointer is passed by reference and updated, and both neighbours
  // must point to the new place. Reallocating c, the head of the list, has to update the
  // first-block pointer as well.
  m.ReAllocBlock(b, 7);
  EXPECT_EQ(V(b->ItemCount), 7);
  EXPECT_EQ(V(b->UsedItems), 0);
  EXPECT_EQ(BlockList(m), (std::vector<PBlockHeader>{c, b, a}));
  EXPECT_EQ(V(a->Prev), b);
  EXPECT_EQ(V(c->Next), b);
  (void)old;
  m.ReAllocBlock(c, 1);
  EXPECT_EQ(m.GetFirstBlock(), c);
  EXPECT_EQ(BlockList(m), (std::vector<PBlockHeader>{c, b, a}));

  m.SetRecordSize(LargestRecordSize(60000) + 1);
  PBlockHeader keep = a;
  EXPECT_THROW(m.ReAllocBlock(a, 60000), Exception);
  // The size is checked before the old block is touched, so after the exception both the pointer
  // and the list are still valid.
  EXPECT_EQ(a, keep);
  EXPECT_EQ(BlockList(m), (std::vector<PBlockHeader>{c, b, a}));
  m.SetRecordSize(100);
}

TEST(BlockManager, StandAloneBlocksStayOutOfTheList) {
  TBlockManager m;
  m.SetRecordSize(4);
  PBlockHeader linked, alone;
  m.AllocBlock(linked, 3);
  m.AllocBlock(alone, 3, true);
  EXPECT_EQ(V(alone->Prev), nullptr);
  EXPECT_EQ(V(alone->Next), nullptr);
  // Only the linked block shows up, so whoever asks for a stand-alone block has to keep its
  // pointer and free it.
  EXPECT_EQ(BlockList(m), std::vector<PBlockHeader>{linked});
  m.FreeBlock(alone, true);
  EXPECT_EQ(BlockList(m), std::vector<PBlockHeader>{linked});
  m.FreeBlock(linked);
  EXPECT_TRUE(BlockList(m).empty());
}

TEST(BlockManager, ConsistencyFailures) {
  TBlockManager m;
  m.SetRecordSize(4);
  PItemHeader a, b;
  m.AllocItem(a);
  m.AllocItem(b);
  // Item b stays in use and keeps the block alive, so the header of a can still be read when it is
  // freed a second time.
  m.FreeItem(a);
  try {
    m.FreeItem(a);
    ADD_FAILURE() << "double free accepted";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.GetMessage().find("(MemData, line "), std::string::npos) << e.GetMessage();
  }
  // A corrupted head of the free list.
  m.GetFirstFree()->Flag = 0;
  EXPECT_THROW(m.AllocItem(a), EAssertionFailed);
  m.GetFirstFree()->Flag = ItemFlagFree;
  EXPECT_THROW(m.SetRecordSize(-1), Exception);
}

}  // namespace
