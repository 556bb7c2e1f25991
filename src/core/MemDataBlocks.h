// The in-memory data engine: record blocks and the string heap.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "core/MemDataTypes.h"

// ---------------------------------------------------------------------------
// Record blocks
//
// A block is one allocation: a TBlockHeader, then ItemCount items, each a
// TItemHeader followed by RecordSize bytes of record data. Nothing is padded:
// item i starts at sizeof(TBlockHeader) + i * (sizeof(TItemHeader) + RecordSize).
// The headers are packed; the fetch code of the access layer fills whole
// blocks itself, so this layout is shared with it. On x86-64 the block header
// takes 20 bytes and the item header 44.

struct TBlockHeader;
struct TItemHeader;
using PBlockHeader = TBlockHeader*;
using PItemHeader = TItemHeader*;

#pragma pack(push, 1)
struct TBlockHeader {
  uint16_t ItemCount;  // items in the block
  uint16_t UsedItems;  // items of the block now in use
  PBlockHeader Prev;   // neighbours in the manager's block list
  PBlockHeader Next;
};

struct TItemHeader {
  PBlockHeader Block;         // the block that holds the item
  PItemHeader Prev;           // neighbours in the free list or the row list
  PItemHeader Next;
  PItemHeader RollbackItem;   // the row's values before its first cached edit
  uint8_t UpdateStatus;       // usUnmodified .. usDeleted
  uint8_t UpdateResult;       // urApplied, urNone or the last apply action
  int32_t Order;              // record number among the visible rows; 0 hidden
  int32_t OriginalOrder;      // record number saved before the first sort
  uint8_t Flag;               // ItemFlagFree or ItemFlagUsed
  uint8_t FilterResult;       // 0 not computed, 1 visible, 2 hidden
};
#pragma pack(pop)

static_assert(sizeof(TBlockHeader) == 4 + 2 * sizeof(void*), "packed block header");
static_assert(sizeof(TItemHeader) == 4 * sizeof(void*) + 12, "packed item header");
static_assert(sizeof(void*) != 8 || (sizeof(TBlockHeader) == 20 && sizeof(TItemHeader) == 44),
              "x86-64 header sizes");

constexpr uint8_t ItemFlagFree = 0xDD;
constexpr uint8_t ItemFlagUsed = 0xEE;
// Blocks larger than this are refused.
constexpr int64_t MaxBlockSize = 2147483647;

// Allocates the items in which a record set keeps its rows. Owns every block
// of its block list; a stand-alone block belongs to the caller until the
// caller frees it here.
class TBlockManager : public TObject {
 public:
  LX_CLASS(TBlockManager, TObject)
  TBlockManager() = default;
  TBlockManager(const TBlockManager&) = delete;
  TBlockManager& operator=(const TBlockManager&) = delete;
  ~TBlockManager() override;

  int32_t GetRecordSize() const { return FRecordSize; }
  // Raises for a negative size.
  void SetRecordSize(int32_t value);
  uint16_t GetDefaultItemCount() const { return FDefaultItemCount; }
  void SetDefaultItemCount(uint16_t value) { FDefaultItemCount = value; }
  PItemHeader GetFirstFree() const { return FFirstFree; }
  PBlockHeader GetFirstBlock() const { return FFirstBlock; }

  // Bytes of a block of itemCount items of recordSize bytes, in 64 bits.
  static int64_t BlockSize(int32_t recordSize, int64_t itemCount);
  // A block of itemCount uninitialised items; put at the head of the block
  // list unless standAlone. Raises "Memory can't be allocated for %s rows,
  // size of %s each" when the block would exceed MaxBlockSize.
  void AllocBlock(PBlockHeader& block, uint16_t itemCount, bool standAlone = false);
  // Replaces block by a new one of newItemCount items in its place in the
  // list; item contents are not carried over. Same size limit.
  void ReAllocBlock(PBlockHeader& block, uint16_t newItemCount);
  void FreeBlock(PBlockHeader block, bool standAlone = false);
  void FreeAllBlocks();
  // Adds a linked block of DefaultItemCount items to the free list.
  void AddFreeBlock();
  // An item from the free list, marked used; header fields other than Block,
  // Prev and Flag and the data are left for the caller to initialise.
  void AllocItem(PItemHeader& item);
  // Returns an item; the last used item of a block frees the whole block.
  void FreeItem(PItemHeader item);

  // Item i of a block.
  PItemHeader GetItem(PBlockHeader block, int32_t index) const;
  static uint8_t* GetRecordPtr(PItemHeader item) {
    return reinterpret_cast<uint8_t*>(item) + sizeof(TItemHeader);
  }
  void PutRecord(PItemHeader item, const void* recBuf) const;
  void GetRecord(PItemHeader item, void* recBuf) const;
  void CopyRecord(PItemHeader sourceItem, PItemHeader destItem) const;

  // Item identity. Every item carries a serial number, unique within the
  // manager, that changes whenever the item is handed out or returned; it is
  // kept behind the block's items, so the item layout stays as above. A
  // holder of an item pointer that may outlive the item (a bookmark) keeps
  // the serial and asks IsLiveItem before it touches the item: true only
  // when the pointer is an item of a block that still exists, in use, with
  // the same serial. IsLiveItem reads no memory that is not allocated.
  uint64_t GetItemSerial(PItemHeader item) const;
  bool IsLiveItem(PItemHeader item, uint64_t serial) const;

 private:
  PBlockHeader NewBlock(uint16_t itemCount);
  void DisposeBlock(PBlockHeader block);
  void CheckBlockSize(int64_t itemCount) const;
  void UnlinkFree(PItemHeader item);
  static uint64_t* SerialPtr(PItemHeader item);
  void RenewSerial(PItemHeader item) { *SerialPtr(item) = ++FLastSerial; }

  int32_t FRecordSize = 0;
  PItemHeader FFirstFree = nullptr;
  PBlockHeader FFirstBlock = nullptr;
  uint16_t FDefaultItemCount = 25;
  uint64_t FLastSerial = 0;
  // Every allocated block (linked or stand-alone) by address.
  std::map<uintptr_t, PBlockHeader> FBlocks;
};

// ---------------------------------------------------------------------------
// String heap
//
// Buffers of dtExtString, dtExtWideString and dtExtVarBytes values. Each
// buffer is preceded by a 6-byte header: a 32-bit capacity and a 16-bit
// reference word (HeapBufOwnerMark for one owner, one more per further
// owner, HeapBufFreeMark on a free list). Buffers are not aligned: read and
// write them with memcpy.
//
// Small buffers (up to HeapSmallBufMax bytes, in size classes of 8 bytes) are
// cut from blocks of HeapBlockAllocSize bytes, the first pointer-sized word
// of which links to the block allocated before; freed small buffers are kept
// on a free list per size class. Larger buffers are separate allocations.
// Clear drops every block at once.
//
// Buffers from before a Clear are invalid. A holder that may keep a buffer
// across a Clear records GetGeneration() when it takes the buffer and
// releases it with DisposeBuf(buf, generation), which does nothing for a
// buffer of an earlier generation (except that a large buffer, which Clear
// does not free, is still freed), so that a stale buffer can never touch
// memory of the heap's new contents.

constexpr int32_t HeapBlockAllocSize = 16384;
constexpr int32_t HeapBlockLinkSize = static_cast<int32_t>(sizeof(void*));
// Usable bytes of one heap block: 16376 on x86-64.
constexpr int32_t HeapBlockSize = HeapBlockAllocSize - HeapBlockLinkSize;
constexpr int32_t HeapBufHeaderSize = 6;
constexpr int32_t HeapSizeClassCount = 250;
constexpr int32_t HeapSmallBufMax = 8 * HeapSizeClassCount;  // 2000
// Fewer bytes than this left in a block go to the buffer cut before them.
constexpr int32_t HeapMinTail = HeapBufHeaderSize + 8;  // 14
constexpr uint16_t HeapBufOwnerMark = 101;
constexpr uint16_t HeapBufFreeMark = 100;
constexpr uint16_t HeapBufMaxRefWord = 65535;

class TStringHeap : public TObject {
 public:
  LX_CLASS(TStringHeap, TObject)
  TStringHeap();
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;
  ~TStringHeap() override;

  // A buffer of at least size bytes with one reference; nullptr for size <= 0.
  void* NewBuf(int32_t size);
  // Drops one reference; nullptr is ignored. True when that freed the buffer.
  bool DisposeBuf(void* buf);
  // The same for a buffer taken under the given generation: nothing for a
  // small buffer of an earlier generation.
  bool DisposeBuf(void* buf, uint64_t generation);
  // Adds one reference; nullptr is ignored. Raises when the buffer already has
  // the most references its 16-bit word can count.
  void AddRef(void* buf);
  // The same for a buffer taken under the given generation: nothing for a
  // small buffer of an earlier generation; false then.
  bool AddRef(void* buf, uint64_t generation);
  // A buffer holding len bytes of text and a zero byte; nullptr for nullptr text;
  // len < 0: up to the terminating zero.
  void* AllocStr(const char* text, int32_t len = -1);
  // A buffer holding len UTF-16 units and a zero unit.
  void* AllocWideStr(const char16_t* text, int32_t len = -1);
  // Frees every block and forgets every small buffer.
  void Clear();

  bool GetEmpty() const { return FEmpty; }
  bool GetHasLargeBuffers() const { return FHasLargeBuffers; }
  bool GetUseAllocatorSize() const { return false; }
  // Counts the Clears that dropped contents.
  uint64_t GetGeneration() const { return FGeneration; }

  // The capacity and the reference word of a live buffer.
  static int32_t GetBufSize(const void* buf);
  static uint16_t GetBufRefWord(const void* buf);

 private:
  static uint8_t* Header(const void* buf) {
    return static_cast<uint8_t*>(const_cast<void*>(buf)) - HeapBufHeaderSize;
  }
  static void WriteHeader(uint8_t* header, int32_t size, uint16_t refWord);
  uint8_t* NextPosition() const;
  uint8_t* AllocBlock();
  void LinkBlock(uint8_t* block);
  void PushFree(uint8_t* header, int32_t sizeClass);
  void* TakeFree(int32_t sizeClass);
  void* NewLargeBuf(int32_t size);
  bool IsLiveLarge(void* buf, uint64_t generation) const;

  uint8_t* FFreeLists[HeapSizeClassCount + 1] = {};  // buffer addresses, index 1..250
  int32_t FFreeSpace = HeapBlockSize;
  uint8_t* FRoot = nullptr;
  bool FEmpty = true;
  bool FHasLargeBuffers = false;
  uint64_t FGeneration = 0;
  std::unordered_map<void*, uint64_t> FLargeBuffers;  // live large buffers: their generation
};
