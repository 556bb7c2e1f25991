/*
 * Keeps the rows of a record set in memory. Fixed-size record slots are cut from blocks and
 * recycled through a free list, and variable-length text comes from a size-classed heap whose
 * buffers carry a reference word. Blob values are chains of pieces, which a blob object shares,
 * swaps and restores for rollback. Field descriptors take their type flags from a data class and
 * expand object and array types into nested fields found by folded name. Serial numbers on slots
 * and generation numbers on heap buffers let a holder find out whether its pointer still means the
 * same thing, so slot reuse and heap clearing must keep them moving.
 */
#include "core/MemData.h"

#include "core/CLRClasses.h"
#include "core/LxFunctions.h"
#include "platform/Bcd.h"
#include "platform/ScopeGuard.h"
#include "platform/Unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// Bytes a value of the type takes inside a record. Inline text and byte types grow with length, so
// a dtString of length 10 takes 13 bytes and a dtWideString of length 10 takes 24; types kept by
// reference ignore length.
int32_t TDataClass::GetFieldSizeByType(uint16_t dataType, int32_t length) const {
  switch (dataType) {
    case dtString:
      return length + 3;
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
      return SizeOfLengthWord + SizeOfReference;
    case dtWideString:
      return 2 * length + 4;
    case dtInt8:
    case dtInt16:
    case dtUInt8:
    case dtUInt16:
    case dtBoolean:
      return 2;
    case dtInt64:
    case dtUInt64:
    case dtFloat:
    case dtCurrency:
    case dtBCD:
    case dtDate:
    case dtTime:
    case dtDateTime:
      return 8;
    case dtExtended:
      return 10;
    case dtFMTBCD:
      return static_cast<int32_t>(sizeof(TBcd));
    case dtSQLTimeStamp:
      return 16;
    case dtSQLTimeStampOffset:
      return 20;
    case dtBytes:
    case dtVarBytes:
      return length + 2;
    case dtGuid:
      return 41;
    case dtPyTime:
      return 12;
    case dtPyTimeStampTime:
      return 16;
    case dtExtBytes:
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtVariant:
    case dtObject:
    case dtReserved36:
    case dtArray:
    case dtReserved38:
    case dtCursor:
    case dtPgExtra:
      return SizeOfReference;
    default:
      // The range test must come before the fallback of 4: codes from dtPgFirst to dtPgLast store
      // a reference and need its full width.
      if (dataType >= dtPgFirst && dataType <= dtPgLast) return SizeOfReference;
      return 4;  // dtUnknown, dtFixedChar, dtFixedWideChar, 32-bit values, unknown codes
  }
}

bool TDataClass::IsBlobDataType(uint16_t dataType) const {
  return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo;
}

bool TDataClass::IsObjectDataType(uint16_t) const { return false; }

bool TDataClass::IsComplexDataType(uint16_t dataType) const {
  return IsBlobDataType(dataType) || IsObjectDataType(dataType);
}

// Types whose record slot holds a reference to a value kept elsewhere, so copying the record bytes
// copies the reference and not the value.
bool TDataClass::IsSharedValueDataType(uint16_t dataType) const {
  switch (dataType) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
    case dtVariant:
      return true;
    default:
      return IsComplexDataType(dataType);
  }
}

// The range test relies on the numeric order of the type codes: a code placed between dtString and
// dtFixedWideChar counts as having a length.
bool TDataClass::HasLengthDataType(uint16_t dataType) const {
  return (dataType >= dtString && dataType <= dtFixedWideChar) || dataType == dtBytes ||
         dataType == dtVarBytes || dataType == dtExtVarBytes || dataType == dtGuid;
}

// A single instance built on first use and kept until the program ends; callers get a reference
// and must not delete it.
const TDataClass& TDataClass::Generic() {
  static const TDataClass instance;
  return instance;
}

// The caller owns the new descriptor. It is bound to this data class, which it asks again for its
// flags on each SetDataType.
TFieldDesc* TDataClass::CreateFieldDesc() const { return new TFieldDesc(*this); }

std::string TDataClass::GetArrayIndexText(int32_t index) const {
  std::string text = std::to_string(index);
  text.insert(text.begin(), '[');
  text.push_back(']');
  return text;
}

// ---------------------------------------------------------------------------
// Raw memory of blocks, heap buffers and pieces.

namespace {

// Requests beyond what one allocation may hold are refused before they
// reach the allocator.
[[noreturn]] void RefuseSize(uint64_t size) {
  throw Exception(Format("Memory can't be allocated for %s bytes", std::to_string(size)));
}

// Sizes come in as 64-bit so that a caller's sum cannot wrap before it is checked here; the
// allocator itself takes a signed 32-bit size. Zero is refused too.
void* MemAlloc(uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(INT32_MAX)) RefuseSize(size);
  return Marshal::AllocHGlobal(static_cast<int32_t>(size));
}

// A refused size raises before the reallocation, so p is then still valid and still the caller's.
void* MemRealloc(void* p, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(INT32_MAX)) RefuseSize(size);
  return Marshal::ReAllocHGlobal(p, static_cast<int32_t>(size));
}

void MemFree(void* p) { Marshal::FreeHGlobal(p); }

}  // namespace

// ---------------------------------------------------------------------------
// TBlockManager

TBlockManager::~TBlockManager() { FreeAllBlocks(); }

// Blocks that already exist keep the layout they were made with. GetItem steps by the current
// FRecordSize, so a block's items can be walked by index only while the size is the one the block
// was built for.
void TBlockManager::SetRecordSize(int32_t value) {
  if (value < 0) throw Exception(Format("Invalid record size %d", value));
  FRecordSize = value;
}

// Header, items and their records, without the prefix in front of the block. The sum is done in 64
// bits so that CheckBlockSize sees the true total.
int64_t TBlockManager::BlockSize(int32_t recordSize, int64_t itemCount) {
  return (static_cast<int64_t>(recordSize) + static_cast<int64_t>(sizeof(TItemHeader))) * itemCount +
         static_cast<int64_t>(sizeof(TBlockHeader));
}

// In front of each block's header the allocation holds the serial numbers of
// its items (one 64-bit word each) and then the record size the block was
// laid out for (padded to 8 bytes):
//   [serial 0 .. serial n-1][record size][TBlockHeader][items]
namespace {
constexpr int64_t BlockPrefixFixed = 8;

int64_t BlockPrefixSize(int64_t itemCount) { return BlockPrefixFixed + 8 * itemCount; }

// The address the allocator knows, which is what must be freed. It is worked out from ItemCount,
// so that field must not change while the block lives.
uint8_t* BlockBase(PBlockHeader block) {
  return reinterpret_cast<uint8_t*>(block) - BlockPrefixSize(block->ItemCount);
}

// The record size stored with the block and not the manager's current one, so item positions are
// still right after SetRecordSize.
int32_t BlockRecordSize(PBlockHeader block) {
  int32_t size;
  std::memcpy(&size, reinterpret_cast<uint8_t*>(block) - BlockPrefixFixed, sizeof size);
  return size;
}
}  // namespace

void TBlockManager::CheckBlockSize(int64_t itemCount) const {
  if (BlockSize(FRecordSize, itemCount) + BlockPrefixSize(itemCount) > MaxBlockSize)
    throw Exception(Format("Memory can't be allocated for %s rows, size of %s each",
                           std::to_string(itemCount), std::to_string(FRecordSize)));
}

// Builds an unlinked block; AllocBlock and ReAllocBlock do the linking. Item headers and records
// are left unset, and AddFreeBlock fills in the headers for blocks that feed the free list.
PBlockHeader TBlockManager::NewBlock(uint16_t itemCount) {
  CheckBlockSize(itemCount);
  const int64_t prefix = BlockPrefixSize(itemCount);
  auto* base = static_cast<uint8_t*>(MemAlloc(static_cast<uint64_t>(prefix + BlockSize(FRecordSize, itemCount))));
  auto* block = reinterpret_cast<PBlockHeader>(base + prefix);
  // Registering the block may raise; the guard then frees the memory, which nothing else knows
  // yet.
  auto freeBase = OnScopeExit([base] { MemFree(base); });
  FBlocks.emplace(reinterpret_cast<uintptr_t>(block), block);
  freeBase.Dismiss();
  auto* serials = reinterpret_cast<uint64_t*>(base);
  // Numbers run on across the manager's blocks, so a new block at the address of a freed one does
  // not repeat the old serials.
  for (int32_t i = 0; i < itemCount; ++i) serials[i] = ++FLastSerial;
  std::memcpy(base + prefix - BlockPrefixFixed, &FRecordSize, sizeof FRecordSize);
  block->ItemCount = itemCount;
  block->UsedItems = 0;
  block->Prev = nullptr;
  block->Next = nullptr;
  return block;
}

// The address leaves FBlocks first, so IsLiveItem no longer takes it for a block. BlockBase reads
// the header and therefore has to run before the memory is freed.
void TBlockManager::DisposeBlock(PBlockHeader block) {
  FBlocks.erase(reinterpret_cast<uintptr_t>(block));
  MemFree(BlockBase(block));
}

// Turns an item's address into its index: the distance from the first item divided by the stride
// of header plus record. An item two strides in has index 2 and uses the third serial. The item's
// Block field must be valid.
uint64_t* TBlockManager::SerialPtr(PItemHeader item) {
  PBlockHeader block = item->Block;
  const auto offset = reinterpret_cast<uint8_t*>(item) - reinterpret_cast<uint8_t*>(block) -
                      static_cast<ptrdiff_t>(sizeof(TBlockHeader));
  const auto index = offset / (static_cast<ptrdiff_t>(sizeof(TItemHeader)) + BlockRecordSize(block));
  return reinterpret_cast<uint64_t*>(BlockBase(block)) + index;
}

uint64_t TBlockManager::GetItemSerial(PItemHeader item) const { return *SerialPtr(item); }

// Tells whether a remembered item pointer still stands for the same record. The pointer may be
// stale, so its address is first matched against the registered blocks, and item memory is read
// only after that.
bool TBlockManager::IsLiveItem(PItemHeader item, uint64_t serial) const {
  if (!item) return false;
  const auto address = reinterpret_cast<uintptr_t>(item);
  // upper_bound gives the first block above the address, so the one before it is the only block
  // that can contain it. With no block before it, the address belongs to none.
  auto it = FBlocks.upper_bound(address);
  if (it == FBlocks.begin()) return false;
  --it;
  PBlockHeader block = it->second;
  const uintptr_t first = it->first + sizeof(TBlockHeader);
  if (address < first) return false;
  const uintptr_t stride = sizeof(TItemHeader) + static_cast<uintptr_t>(BlockRecordSize(block));
  const uintptr_t index = (address - first) / stride;
  // Rejects an address between two item starts or behind the block's last item.
  if ((address - first) % stride != 0 || index >= block->ItemCount) return false;
  if (item->Flag != ItemFlagUsed || item->Block != block) return false;
  // A slot that was freed and handed out again passes the checks above; the serial tells the new
  // record from the old.
  return reinterpret_cast<const uint64_t*>(BlockBase(block))[index] == serial;
}

// A stand-alone block stays out of the chain, so FreeAllBlocks does not reach it: whoever asked
// for it must free it, passing standAlone as true again.
void TBlockManager::AllocBlock(PBlockHeader& block, uint16_t itemCount, bool standAlone) {
  PBlockHeader b = NewBlock(itemCount);
  if (!standAlone) {
    b->Next = FFirstBlock;
    if (FFirstBlock) FFirstBlock->Prev = b;
    FFirstBlock = b;
  }
  block = b;
}

// Swaps in a block of another size at the same place in the chain. The contents are not carried
// over and UsedItems starts at 0. The new block is allocated first, so a failure leaves the old
// one linked. A stand-alone block has no neighbours and needs no relinking.
void TBlockManager::ReAllocBlock(PBlockHeader& block, uint16_t newItemCount) {
  PBlockHeader old = block;
  PBlockHeader b = NewBlock(newItemCount);
  b->Prev = old->Prev;
  b->Next = old->Next;
  if (b->Next) b->Next->Prev = b;
  if (b->Prev) b->Prev->Next = b;
  if (FFirstBlock == old) FFirstBlock = b;
  DisposeBlock(old);
  block = b;
}

// standAlone must match the AllocBlock call. Items of the block that are still on the free list
// have to be taken off before this, as FreeItem does, or the list would point into freed memory.
void TBlockManager::FreeBlock(PBlockHeader block, bool standAlone) {
  if (!block) return;
  if (!standAlone) {
    if (FFirstBlock == block) {
      FFirstBlock = block->Next;
      if (FFirstBlock) FFirstBlock->Prev = nullptr;
    } else {
      if (block->Prev) block->Prev->Next = block->Next;
      if (block->Next) block->Next->Prev = block->Prev;
    }
  }
  DisposeBlock(block);
}

void TBlockManager::FreeAllBlocks() {
  while (FFirstBlock) FreeBlock(FFirstBlock);
  // The free items lived inside the blocks just freed, so the list head must go with them.
  FFirstFree = nullptr;
}

PItemHeader TBlockManager::GetItem(PBlockHeader block, int32_t index) const {
  return reinterpret_cast<PItemHeader>(reinterpret_cast<uint8_t*>(block) + sizeof(TBlockHeader) +
                                       static_cast<size_t>(index) *
                                           (sizeof(TItemHeader) + static_cast<size_t>(FRecordSize)));
}

// Makes a block and pushes its items on the free list one by one. The last pushed becomes the
// head: with three items the next allocations take index 2, then 1, then 0.
void TBlockManager::AddFreeBlock() {
  PBlockHeader block;
  AllocBlock(block, FDefaultItemCount);
  for (int32_t i = 0; i < block->ItemCount; ++i) {
    PItemHeader item = GetItem(block, i);
    item->Block = block;
    item->Prev = nullptr;
    item->Next = FFirstFree;
    item->Flag = ItemFlagFree;
    if (FFirstFree) FFirstFree->Prev = item;
    FFirstFree = item;
  }
}

// Takes the head of the free list, adding a block when the list is empty. The record bytes are not
// cleared, so the caller must fill them.
void TBlockManager::AllocItem(PItemHeader& item) {
  if (!FFirstFree) AddFreeBlock();
  LX_ASSERT(FFirstFree, "AllocItem: no free item");
  PItemHeader head = FFirstFree;
  LX_ASSERT(head->Flag == ItemFlagFree, "AllocItem: item is not free");
  head->Flag = ItemFlagUsed;
  FFirstFree = head->Next;
  if (FFirstFree) FFirstFree->Prev = nullptr;
  head->Prev = nullptr;
  head->Next = nullptr;
  // FreeItem relies on this count to see when the last used item of a block goes.
  ++head->Block->UsedItems;
  RenewSerial(head);
  item = head;
}

// Works for the head and for an item in the middle, because the list is doubly linked. FreeItem
// needs that to pull a whole block's items out of it.
void TBlockManager::UnlinkFree(PItemHeader item) {
  if (FFirstFree == item) FFirstFree = item->Next;
  if (item->Prev) item->Prev->Next = item->Next;
  if (item->Next) item->Next->Prev = item->Prev;
  item->Prev = nullptr;
  item->Next = nullptr;
}

// Returns an item to the free list, or gives the whole block back when this was its last used
// item. The item pointer is invalid after the second case.
void TBlockManager::FreeItem(PItemHeader item) {
  LX_ASSERT(item->Flag == ItemFlagUsed, "FreeItem: item is not in use");
  PBlockHeader block = item->Block;
  LX_ASSERT(block->UsedItems >= 1, "FreeItem: block has no used item");
  item->Flag = ItemFlagFree;
  RenewSerial(item);
  if (block->UsedItems == 1) {
    // The whole block is checked before the first unlink, so a failed assertion leaves the free
    // list unchanged.
    for (int32_t i = 0; i < block->ItemCount; ++i) {
      PItemHeader other = GetItem(block, i);
      if (other == item) continue;
      LX_ASSERT(other->Flag == ItemFlagFree, "FreeItem: item of the block is in use");
    }
    for (int32_t i = 0; i < block->ItemCount; ++i) {
      PItemHeader other = GetItem(block, i);
      // The item being freed was in use and is not on the list, so it is left out.
      if (other != item) UnlinkFree(other);
    }
    FreeBlock(block);
    return;
  }
  item->Prev = nullptr;
  item->Next = FFirstFree;
  if (FFirstFree) FFirstFree->Prev = item;
  FFirstFree = item;
  --block->UsedItems;
}

// Copies raw bytes, so recBuf must hold at least FRecordSize of them. References inside the record
// are copied without being counted.
void TBlockManager::PutRecord(PItemHeader item, const void* recBuf) const {
  std::memcpy(GetRecordPtr(item), recBuf, static_cast<size_t>(FRecordSize));
}

void TBlockManager::GetRecord(PItemHeader item, void* recBuf) const {
  std::memcpy(recBuf, GetRecordPtr(item), static_cast<size_t>(FRecordSize));
}

void TBlockManager::CopyRecord(PItemHeader sourceItem, PItemHeader destItem) const {
  // memcpy must not be given overlapping ranges, which is what an item copied onto itself would
  // be.
  if (sourceItem != destItem)
    std::memcpy(GetRecordPtr(destItem), GetRecordPtr(sourceItem), static_cast<size_t>(FRecordSize));
}

// ---------------------------------------------------------------------------
// TStringHeap

TStringHeap::TStringHeap() = default;

// Clear gives back the shared blocks but leaves buffers with an allocation of their own, so these
// are freed here from the map.
TStringHeap::~TStringHeap() {
  Clear();
  // Large buffers that their holders never released.
  for (auto& entry : FLargeBuffers) MemFree(Header(entry.first));
}

// Layout of the bytes in front of a buffer: a 32-bit size, then a 16-bit reference word. They are
// moved with memcpy because a header need not be aligned.
void TStringHeap::WriteHeader(uint8_t* header, int32_t size, uint16_t refWord) {
  std::memcpy(header, &size, sizeof size);
  std::memcpy(header + sizeof size, &refWord, sizeof refWord);
}

// For a buffer cut from a block this is the rounded capacity, for a large one the size asked for.
int32_t TStringHeap::GetBufSize(const void* buf) {
  int32_t size;
  std::memcpy(&size, Header(buf), sizeof size);
  return size;
}

// HeapBufFreeMark for a freed buffer, HeapBufOwnerMark for one with a single holder, and one more
// for each further reference.
uint16_t TStringHeap::GetBufRefWord(const void* buf) {
  uint16_t word;
  std::memcpy(&word, Header(buf) + sizeof(int32_t), sizeof word);
  return word;
}

static void SetRefWord(void* buf, uint16_t word) {
  std::memcpy(static_cast<uint8_t*>(buf) - HeapBufHeaderSize + sizeof(int32_t), &word, sizeof word);
}

// FFreeSpace counts down from HeapBlockSize, so a fresh block gives the position right behind its
// link.
uint8_t* TStringHeap::NextPosition() const {
  return FRoot + HeapBlockLinkSize + (HeapBlockSize - FFreeSpace);
}

uint8_t* TStringHeap::AllocBlock() { return static_cast<uint8_t*>(MemAlloc(HeapBlockAllocSize)); }

// The first bytes of a block hold the address of the block before it, the chain that Clear
// follows. FFreeSpace is overwritten, so what is left of the old block must be dealt with before.
void TStringHeap::LinkBlock(uint8_t* block) {
  WriteSlotPointer(block, FRoot);
  FRoot = block;
  FFreeSpace = HeapBlockSize;
}

// The link to the next free buffer is stored in the buffer itself, which overwrites its first
// content bytes. The size in the header stays, so TakeFree only has to reset the reference word.
void TStringHeap::PushFree(uint8_t* header, int32_t sizeClass) {
  uint8_t* buf = header + HeapBufHeaderSize;
  WriteSlotPointer(buf, FFreeLists[sizeClass]);
  FFreeLists[sizeClass] = buf;
}

void* TStringHeap::TakeFree(int32_t sizeClass) {
  uint8_t* buf = FFreeLists[sizeClass];
  if (!buf) return nullptr;
  FFreeLists[sizeClass] = static_cast<uint8_t*>(ReadSlotPointer(buf));
  SetRefWord(buf, HeapBufOwnerMark);
  return buf;
}

// A buffer with its own allocation, recorded with the generation it was made in. The guard frees
// it if the map entry cannot be added.
void* TStringHeap::NewLargeBuf(int32_t size) {
  auto* header = static_cast<uint8_t*>(MemAlloc(static_cast<uint64_t>(size) + HeapBufHeaderSize));
  WriteHeader(header, size, HeapBufOwnerMark);
  void* buf = header + HeapBufHeaderSize;
  auto freeHeader = OnScopeExit([header] { MemFree(header); });
  FLargeBuffers.emplace(buf, FGeneration);
  freeHeader.Dismiss();
  FHasLargeBuffers = true;
  return buf;
}

// Returns a buffer with one reference, or null for a size of 0 or less. Small sizes are rounded up
// to classes of 8 bytes: 20 bytes give class (20 + 7) / 8 = 3, a capacity of 24. A freed buffer of
// the class is reused first, then space is cut from the current block.
void* TStringHeap::NewBuf(int32_t size) {
  if (size <= 0) return nullptr;
  const int64_t sizeClass = (static_cast<int64_t>(size) + 7) / 8;
  if (sizeClass > HeapSizeClassCount) {
    void* buf = NewLargeBuf(size);
    FEmpty = false;
    return buf;
  }
  const int32_t c = static_cast<int32_t>(sizeClass);
  if (void* buf = TakeFree(c)) {
    FEmpty = false;
    return buf;
  }
  int32_t capacity = 8 * c;
  // Blocks are allocated before anything changes, so a failed allocation
  // leaves the heap as it was.
  if (!FRoot) {
    LinkBlock(AllocBlock());
  } else if (capacity + HeapBufHeaderSize > FFreeSpace) {
    uint8_t* block = AllocBlock();
    uint8_t* tail = NextPosition();
    // The unused tail becomes a free buffer: if 45 bytes remain after its header, it gets 40 and
    // goes to class 5. It is shorter than the request that did not fit, so its class is within the
    // table.
    int32_t tailSize = 8 * ((FFreeSpace - HeapBufHeaderSize) / 8);
    WriteHeader(tail, tailSize, HeapBufFreeMark);
    PushFree(tail, tailSize / 8);
    LinkBlock(block);
  }
  // Taken before a new block may be linked below, since the buffer belongs to the block that is
  // current now.
  uint8_t* header = NextPosition();
  int32_t rest = FFreeSpace - (capacity + HeapBufHeaderSize);
  // A remainder too short to be cut again is not kept as free space, so FFreeSpace does not fall
  // below HeapMinTail and the tail step above has room for a header.
  if (rest < HeapMinTail) {
    uint8_t* block = AllocBlock();
    // The buffer takes the whole multiples of 8 from the remainder: with a capacity of 24 and 13
    // bytes left it grows to 32. The capacity stays a multiple of 8, so DisposeBuf later files it
    // under its true class.
    int32_t grown = capacity + (rest & ~7);
    if (grown <= HeapSmallBufMax) capacity = grown;
    LinkBlock(block);
  } else {
    FFreeSpace = rest;
  }
  WriteHeader(header, capacity, HeapBufOwnerMark);
  FEmpty = false;
  return header + HeapBufHeaderSize;
}

bool TStringHeap::IsLiveLarge(void* buf, uint64_t generation) const {
  // A large buffer allocated later than the holder's generation at the same
  // address is another buffer.
  auto it = FLargeBuffers.find(buf);
  // A small buffer from before a Clear went with its block and is not in this map, so it counts as
  // dead.
  return it != FLargeBuffers.end() && it->second <= generation;
}

// Drops one reference and returns true only when that was the last one and the buffer was freed.
bool TStringHeap::DisposeBuf(void* buf) {
  if (!buf) return false;
  uint16_t word = GetBufRefWord(buf);
  LX_ASSERT(word >= HeapBufOwnerMark, "DisposeBuf failed");
  if (word > HeapBufOwnerMark) {
    SetRefWord(buf, word - 1);
    return false;
  }
  SetRefWord(buf, HeapBufFreeMark);
  const int64_t sizeClass = (static_cast<int64_t>(GetBufSize(buf)) + 7) / 8;
  LX_ASSERT(sizeClass > 0, "SmallTab in DisposeBuf failed");
  // The same limit as in NewBuf, so the stored size alone tells a pooled buffer from one with its
  // own allocation.
  if (sizeClass <= HeapSizeClassCount) {
    PushFree(Header(buf), static_cast<int32_t>(sizeClass));
  } else {
    FLargeBuffers.erase(buf);
    MemFree(Header(buf));
  }
  return true;
}

// For holders that may outlive a Clear: generation is the heap's number when they got the buffer.
// The check comes before the header is read, because a small buffer's memory may be gone. False
// then means there was nothing left to release.
bool TStringHeap::DisposeBuf(void* buf, uint64_t generation) {
  if (!buf) return false;
  if (generation != FGeneration && !IsLiveLarge(buf, generation)) return false;
  return DisposeBuf(buf);
}

void TStringHeap::AddRef(void* buf) {
  if (!buf) return;
  uint16_t word = GetBufRefWord(buf);
  LX_ASSERT(word >= HeapBufOwnerMark, "AddRefStr failed");
  // One more reference would wrap the 16-bit word round to 0, so the maximum is refused.
  if (word == HeapBufMaxRefWord) throw Exception("Too many references to a string heap buffer");
  SetRefWord(buf, word + 1);
}

bool TStringHeap::AddRef(void* buf, uint64_t generation) {
  if (!buf) return false;
  if (generation != FGeneration && !IsLiveLarge(buf, generation)) return false;
  AddRef(buf);
  return true;
}

// Copies text with a closing zero byte; a negative len means text ends at its own zero byte. A
// null text gives null, while an empty text still gets a buffer.
void* TStringHeap::AllocStr(const char* text, int32_t len) {
  if (!text) return nullptr;
  size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
  // The buffer needs n + 1 bytes, which must fit a signed 32-bit size.
  if (n >= static_cast<size_t>(INT32_MAX))
    throw Exception(Format("String of %s bytes is too long for the string heap", std::to_string(n)));
  auto* buf = static_cast<uint8_t*>(NewBuf(static_cast<int32_t>(n) + 1));
  std::memcpy(buf, text, n);
  buf[n] = 0;
  return buf;
}

// len counts 16-bit units and not bytes: 5 units need 2 * 5 + 2 = 12 bytes with the closing zero
// unit.
void* TStringHeap::AllocWideStr(const char16_t* text, int32_t len) {
  if (!text) return nullptr;
  size_t n = 0;
  if (len < 0) {
    while (text[n]) ++n;
  } else {
    n = static_cast<size_t>(len);
  }
  // The largest length let through, 1073741822 units, needs 2147483646 bytes, just within a signed
  // 32-bit size.
  if (n >= static_cast<size_t>(INT32_MAX / 2))
    throw Exception(Format("String of %s characters is too long for the string heap", std::to_string(n)));
  auto* buf = static_cast<uint8_t*>(NewBuf(static_cast<int32_t>(2 * n + 2)));
  std::memcpy(buf, text, 2 * n);
  buf[2 * n] = 0;
  buf[2 * n + 1] = 0;
  return buf;
}

// Frees the blocks at once, whatever references their buffers still have. Large buffers stay in
// the map until their holders or the destructor free them.
void TStringHeap::Clear() {
  if (FEmpty) return;
  while (FRoot) {
    // The link is stored in the block itself, so it has to be read before the block is freed.
    uint8_t* prev = static_cast<uint8_t*>(ReadSlotPointer(FRoot));
    MemFree(FRoot);
    FRoot = prev;
  }
  FFreeSpace = HeapBlockSize;
  for (auto& head : FFreeLists) head = nullptr;
  FEmpty = true;
  FHasLargeBuffers = false;
  // Holders with the old number now have their small buffers ignored by DisposeBuf and AddRef
  // instead of touching freed memory.
  ++FGeneration;
}

// ---------------------------------------------------------------------------
// TSharedObject

void TSharedObject::Free() {
  // The decrement is atomic, so of several threads letting go just one sees 1 and deletes.
  // Acquire-release order makes the other holders' writes visible to it before the destructor
  // runs.
  int32_t previous = FRefCount.fetch_sub(1, std::memory_order_acq_rel);
  if (previous < 1) {
    // The count is put back before the failure is reported, so a surplus Free does not drive it
    // further down.
    FRefCount.fetch_add(1, std::memory_order_relaxed);
    AssertFailed(ClassName() + ".Free RefCount = " + std::to_string(previous), __FILE__, __LINE__);
  }
  if (previous == 1) delete this;
}

// The variant holds the bare address and no reference is added here: the object must be kept alive
// by someone else while the variant is in use.
void SharedObjectToVariant(TSharedObject* obj, Variant& v) {
  v.Clear();
  v = VarFromByRef(0, static_cast<TObject*>(obj));
}

// The reverse of SharedObjectToVariant: empty, null and a null address give null, and another
// variant type or class raises. The result carries no new reference.
TSharedObject* VariantToSharedObject(const Variant& v) {
  if (VarIsEmptyOrNull(v)) return nullptr;
  LX_ASSERT(v.VType() == varByRef, Format("VariantToSharedObject: variant type $%04X", v.VType()));
  // The cast has to name TObject, the type the address was stored as; going straight to
  // TSharedObject would skip the class check below.
  auto* obj = static_cast<TObject*>(v.Data().VPointer);
  if (!obj) return nullptr;
  if (!IsClass<TSharedObject>(obj)) throw Exception("Invalid SharedObject");
  return static_cast<TSharedObject*>(obj);
}

// ---------------------------------------------------------------------------
// Name folding

std::string FoldName(std::string_view name) {
  // Folds to upper case. ASCII bytes take a short way and other characters are decoded, mapped one
  // to one and encoded again.
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b));
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    // Moves i past the character, or past the ill-formed bytes, so the loop goes forward in both
    // cases.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // Not UTF-8: the bytes stay as they are.
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    c = u_toupper(c);
    uint8_t buf[U8_MAX_LENGTH];
    // The folded character may need fewer or more bytes than the original: the dotless i takes 2
    // bytes and becomes the 1-byte I.
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
    (void)error;
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  // Different sizes do not prove the names different, because folding can change the byte length;
  // they still go through the full comparison.
  if (a.size() == b.size()) {
    // ASCII names that are equal byte for byte need no folding.
    if (a == b) return true;
  }
  return FoldName(a) == FoldName(b);
}

// ---------------------------------------------------------------------------
// Object types and attributes

TAttribute::~TAttribute() { ReleaseShared(FObjectType); }

void TAttribute::SetObjectType(TObjectType* value) { AssignShared(FObjectType, value); }

TObjectType::~TObjectType() { ClearAttributes(); }

// Ownership of the attribute passes to the list; the owner link points back without owning.
TAttribute* TObjectType::AddAttribute(TAttribute* attribute) {
  FAttributes.AddObject(attribute);
  attribute->SetOwner(this);
  return attribute;
}

namespace {

// Takes the whole text or nothing, so blanks inside the brackets make it fail. index is set only
// on success.
bool ParseIndex(std::string_view text, int32_t& index) {
  // An optionally signed decimal integer, as the run-time's integer parse.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches both an empty text and a sign without digits.
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    // Stops long digit runs before the 64-bit value can overflow. One more than INT32_MAX is let
    // through for -2147483648; the range check below refuses it without the minus sign.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  index = static_cast<int32_t>(value);
  return true;
}

// Relies on the order of the type codes: whatever lies between dtObject and dtReserved38 counts as
// structured.
bool IsStructuredType(uint16_t dataType) { return dataType >= dtObject && dataType <= dtReserved38; }

}  // namespace

// Resolves a path one step at a time, going into each found attribute's object type.
// "addr.lines[2].city" gives ADDR, LINES, ELEMENT with index 2, and CITY; steps without brackets
// have index -1. On false the chain may still hold the steps found so far.
bool TObjectType::FindAttributeChain(const std::string& path, TAttributeChain& chain) const {
  chain.clear();
  const std::string upper = FoldName(path);
  std::string_view rest(upper);
  const TObjectType* current = this;
  for (;;) {
    size_t blanks = 0;
    while (blanks < rest.size() && static_cast<uint8_t>(rest[blanks]) <= 32) ++blanks;
    rest.remove_prefix(blanks);
    const size_t dot = rest.find('.');
    const size_t bracket = rest.find('[');
    // Looks at the whole remaining path and not just this step, and is taken before rest is
    // shortened.
    const bool hadDot = dot != std::string_view::npos;
    std::string_view part;
    int32_t index = -1;
    bool more;
    if (!rest.empty() && rest[0] == '[') {
      size_t close = rest.find(']');
      if (close == std::string_view::npos) return false;
      if (!ParseIndex(rest.substr(1, close - 1), index)) return false;
      // An array type describes its items by an attribute of this name. The literal is in upper
      // case because it is compared with folded names.
      part = "ELEMENT";
      rest.remove_prefix(close + 1);
      if (!rest.empty() && rest[0] == '.') rest.remove_prefix(1);
      // A dot anywhere behind the bracket asks for another step, so a path ending in a dot goes on
      // with an empty name.
      more = hadDot || !rest.empty();
    } else if (hadDot && (bracket == std::string_view::npos || bracket > dot)) {
      part = rest.substr(0, dot);
      rest.remove_prefix(dot + 1);
      more = true;
    } else if (bracket != std::string_view::npos) {
      part = rest.substr(0, bracket);
      rest.remove_prefix(bracket);
      more = !rest.empty();
    } else {
      part = rest;
      rest = std::string_view();
      more = false;
    }
    TAttribute* found = nullptr;
    for (int32_t i = 0; i < current->GetAttributeCount(); ++i) {
      TAttribute* a = current->GetAttributes(i);
      if (FoldName(a->GetName()) == part) {
        found = a;
        break;
      }
    }
    if (!found) return false;
    chain.push_back({found, index});
    // With a dot still ahead the step must be an object or array; for "lines[2]", which has none,
    // the missing object type below is what ends the search.
    if (hadDot && !IsStructuredType(found->GetDataType())) return false;
    if (!more) return true;
    current = found->GetObjectType();
    if (!current) return false;
  }
}

TAttribute* TObjectType::FindAttribute(const std::string& path) const {
  TAttributeChain chain;
  if (!FindAttributeChain(path, chain)) return nullptr;
  // A successful search has added at least one step, so back() has something to return.
  return chain.back().Attribute;
}

TAttribute* TObjectType::AttributeByName(const std::string& path) const {
  TAttribute* a = FindAttribute(path);
  if (!a) throw Exception(Format("Attribute %s not found", path));
  return a;
}

TDBObject::~TDBObject() { ReleaseShared(FObjectType); }

void TDBObject::SetObjectType(TObjectType* value) { AssignShared(FObjectType, value); }

// The base object stores no attributes, so whatever the name, the value is reported as blank, with
// a null pointer and length 0.
void TDBObject::GetAttributeValue(const std::string&, void*& valuePtr, int32_t& len, bool& isBlank,
                                  bool& nativeBuffer) {
  valuePtr = nullptr;
  len = 0;
  isBlank = true;
  nativeBuffer = true;
}

void TDBObject::SetAttributeValue(const std::string&, const void*, uint16_t) {}

bool TDBObject::GetAttrIsNull(const std::string&) { return true; }

// ---------------------------------------------------------------------------
// Field descriptors

TFieldDesc::~TFieldDesc() { ReleaseShared(FObjectType); }

// The flags are cached answers of the data class, so the type has to be changed through here to
// keep them in step.
void TFieldDesc::SetDataType(uint16_t value) {
  FDataType = value;
  FIsBlob = FRecordSetClass->IsBlobDataType(value);
  FIsObject = FRecordSetClass->IsObjectDataType(value);
  FIsComplex = FRecordSetClass->IsComplexDataType(value);
  FIsSharedValue = FRecordSetClass->IsSharedValueDataType(value);
  FHasLength = FRecordSetClass->HasLengthDataType(value);
}

TFieldDesc* TFieldDesc::Create(const TDataClass& recordSetClass) const { return new TFieldDesc(recordSetClass); }

// Copies the description of the column. The object type and the parent field are left as they
// were.
void TFieldDesc::Assign(const TFieldDesc& source) {
  FName = source.FName;
  FActualName = source.FActualName;
  SetDataType(source.FDataType);
  SetSubDataType(source.FSubDataType);
  FLength = source.FLength;
  FScale = source.FScale;
  FSize = source.FSize;
  FOffset = source.FOffset;
  FDataOffset = source.FDataOffset;
  FRequired = source.FRequired;
  FFieldNo = source.FFieldNo;
  // The source's flags replace those SetDataType has just computed, so the copy keeps the source's
  // view even when the two belong to different data classes.
  FIsBlob = source.FIsBlob;
  FIsObject = source.FIsObject;
  FIsComplex = source.FIsComplex;
  FIsSharedValue = source.FIsSharedValue;
  FHasLength = source.FHasLength;
}

// Searches twice so that a top-level field wins: a column ID is found before a nested ID that
// stands earlier in the list. The second round also accepts actual names such as ADDR.CITY.
TFieldDesc* TFieldDescs::FindField(std::string_view name) const {
  const std::string folded = FoldName(name);
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    TFieldDesc* f = GetItems(i);
    if (!f->GetHasParent() && FoldName(f->GetName()) == folded) return f;
  }
  for (int32_t i = 0; i < count; ++i) {
    TFieldDesc* f = GetItems(i);
    if ((f->GetHasParent() && FoldName(f->GetName()) == folded) || FoldName(f->GetActualName()) == folded)
      return f;
  }
  return nullptr;
}

TFieldDesc* TFieldDescs::FieldByName(std::string_view name) const {
  TFieldDesc* f = FindField(name);
  if (!f) throw Exception(Format("Field %s not found", std::string(name)));
  return f;
}

// Gives repeated and empty names a numeric suffix. Three columns A become A, A_1 and A_2, the one
// with the lowest FieldNo keeping its name. Unnamed columns sort first and become _0, _1 and so
// on.
void TFieldDescs::MakeUniqueNames() {
  // Top-level descriptors ordered by folded name, equal names by FieldNo.
  struct Entry {
    TFieldDesc* Field;
    std::string Folded;
  };
  std::vector<Entry> list;
  for (int32_t i = 0; i < Count(); ++i) {
    TFieldDesc* f = GetItems(i);
    if (!f->GetParentField()) list.push_back({f, FoldName(f->GetName())});
  }
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if (a.Folded != b.Folded) return a.Folded < b.Folded;
    return a.Field->GetFieldNo() < b.Field->GetFieldNo();
  });
  // After sorting, equal names are neighbours, so comparing each entry with the one before finds
  // every repeat.
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].Folded == list[i - 1].Folded) {
      list[i].Field->SetDuplicated(true);
      list[i - 1].Field->SetDuplicated(true);
    }
  }
  // The next suffix in the current group; 0 means that a group has not started.
  int32_t n = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    TFieldDesc* d = list[i].Field;
    if (!d->GetDuplicated() && !d->GetName().empty()) {
      n = 0;
      continue;
    }
    if (n > 1) {
      // The previous descriptor's name without its suffix "_<n - 1>": a
      // different base starts a new group.
      const std::string& prev = list[i - 1].Field->GetName();
      const size_t suffix = 1 + std::to_string(n - 1).size();
      std::string base = prev.size() >= suffix ? prev.substr(0, prev.size() - suffix) : std::string();
      if (!SameName(base, d->GetName())) n = 0;
    }
    if (n == 0 && !d->GetName().empty()) {
      // The first of a named group stays as it is and the next one starts at _1.
      n = 1;
      continue;
    }
    std::string candidate = d->GetName() + "_" + std::to_string(n);
    // The suffix may be taken by a real column: with A, A and an existing A_1, the second A
    // becomes A_2. n moves along, so n - 1 is still the suffix last given when the group is
    // checked above.
    while (FindField(candidate)) {
      ++n;
      candidate = d->GetName() + "_" + std::to_string(n);
    }
    d->SetName(candidate);
    ++n;
  }
}

// Adds a field per attribute of an object type, or per element of an array type, and goes down
// into nested types at once, so children follow their parent in the list. Under ADDR the attribute
// CITY gets the actual name ADDR.CITY; under LINES the third element gets LINES[2].
void TFieldDescs::CreateObjectFields(const TDataClass& recordSetClass, TObjectType* objectType,
                                     TFieldDesc* parent) {
  if (!objectType) return;
  const bool isObject = objectType->GetDataType() == dtObject || objectType->GetDataType() == dtReserved38;
  // A negative array size gives no fields, and a large one stops at MaxArrayElementFields.
  const int32_t elements = isObject ? 1 : std::clamp(objectType->GetSize(), 0, MaxArrayElementFields);
  for (int32_t a = 0; a < objectType->GetAttributeCount(); ++a) {
    TAttribute* attr = objectType->GetAttributes(a);
    for (int32_t j = 0; j < elements; ++j) {
      // Holds the descriptor until the list has taken it, so an exception in between does not leak
      // it.
      std::unique_ptr<TFieldDesc> owned(recordSetClass.CreateFieldDesc());
      TFieldDesc* c = owned.get();
      c->SetParentField(parent);
      c->SetName(isObject ? attr->GetName() : recordSetClass.GetArrayIndexText(j));
      if (!parent)
        c->SetActualName(c->GetName());
      else if (isObject)
        c->SetActualName(parent->GetActualName() + "." + c->GetName());
      else
        c->SetActualName(parent->GetActualName() + c->GetName());
      c->SetDataType(attr->GetDataType());
      c->SetSize(attr->GetSize());
      c->SetFixed(attr->GetFixed());
      c->SetLength(attr->GetLength());
      // Numbers start at 1 and follow the position in the whole list, nested fields included.
      c->SetFieldNo(static_cast<uint16_t>(Count() + 1));
      c->SetObjectType(attr->GetObjectType());
      if (parent) c->SetReadOnly(parent->GetReadOnly());
      AddObject(c);
      owned.release();  // the list owns it now
      if (c->GetDataType() == dtObject || c->GetDataType() == dtArray)
        CreateObjectFields(recordSetClass, c->GetObjectType(), c);
    }
  }
}

// ---------------------------------------------------------------------------
// TLxBlobData

TLxBlobData::~TLxBlobData() { FreeAllPieces(); }

namespace {

// A piece's memory: a short piece (a short text, a small value) is slab
// memory, any other comes from the heap. Which one a piece is follows from
// its capacity, so every piece must be freed and resized through these.
bool IsSlabPiece(int32_t size) { return sizeof(TPieceHeader) + static_cast<uint64_t>(size) <= LxSlab::MaxSize; }

// Room for the header and size bytes of data, both left unset; AllocPiece fills the header.
PPieceHeader NewPieceMemory(int32_t size) {
  const uint64_t bytes = sizeof(TPieceHeader) + static_cast<uint64_t>(size);
  return static_cast<PPieceHeader>(IsSlabPiece(size) ? LxSlab::Alloc(bytes) : MemAlloc(bytes));
}

// Size must still be the capacity the memory was obtained with, or it would go back to the wrong
// allocator.
void FreePieceMemory(PPieceHeader piece) {
  if (IsSlabPiece(piece->Size))
    LxSlab::Free(piece);
  else
    MemFree(piece);
}

}  // namespace

// Gives an unlinked piece with nothing used. The caller must link it with AppendPiece or free it.
// The data bytes are not cleared.
void TLxBlobData::AllocPiece(PPieceHeader& piece, int32_t size) {
  LX_ASSERT(size >= 1, "AllocPiece: piece size below 1");
  if (size > MaxPieceSize) RefuseSize(sizeof(TPieceHeader) + static_cast<uint64_t>(size));
  auto* p = NewPieceMemory(size);
  p->Owner = nullptr;
  p->Size = size;
  p->Used = 0;
  p->Prev = nullptr;
  p->Next = nullptr;
  piece = p;
}

// Changes a piece's capacity, keeping its data and its place in the chain. The piece may move, so
// callers must go on with the updated pointer. A size of 0 or less frees it and sets the pointer
// to null.
void TLxBlobData::ReallocPiece(PPieceHeader& piece, int32_t newSize) {
  if (newSize <= 0) {
    FreePiece(piece);
    piece = nullptr;
    return;
  }
  if (newSize == piece->Size) return;
  if (newSize > MaxPieceSize) RefuseSize(sizeof(TPieceHeader) + static_cast<uint64_t>(newSize));
  PPieceHeader p;
  // Memory can be resized in place only while both sizes belong to the heap. If either is a slab
  // size, the piece is copied, header and links included, and the old one goes back where it came
  // from.
  if (!IsSlabPiece(piece->Size) && !IsSlabPiece(newSize)) {
    p = static_cast<PPieceHeader>(MemRealloc(piece, sizeof(TPieceHeader) + static_cast<uint64_t>(newSize)));
  } else {
    p = NewPieceMemory(newSize);
    std::memcpy(p, piece, sizeof(TPieceHeader) + static_cast<size_t>(std::min(piece->Size, newSize)));
    FreePieceMemory(piece);
  }
  p->Size = newSize;
  if (p->Used > newSize) p->Used = newSize;
  // The neighbours, or the blob's FFirstPiece, still hold the old address. An unlinked piece has
  // no owner and needs none of this.
  if (p->Owner) {
    if (p->Prev)
      p->Prev->Next = p;
    else
      p->Owner->FFirstPiece = p;
    if (p->Next) p->Next->Prev = p;
  }
  piece = p;
}

PPieceHeader TLxBlobData::LastPiece() const {
  PPieceHeader p = FFirstPiece;
  while (p && p->Next) p = p->Next;
  return p;
}

// Takes over the piece. The end is found by walking the chain, so the cost grows with the number
// of pieces.
void TLxBlobData::AppendPiece(PPieceHeader piece) {
  piece->Owner = this;
  piece->Next = nullptr;
  piece->Prev = LastPiece();
  if (piece->Prev)
    piece->Prev->Next = piece;
  else
    FFirstPiece = piece;
}

void TLxBlobData::UnlinkPiece(PPieceHeader piece) {
  LX_ASSERT(piece->Owner == this, "UnlinkPiece: piece of another blob");
  if (piece->Prev)
    piece->Prev->Next = piece->Next;
  else
    FFirstPiece = piece->Next;
  if (piece->Next) piece->Next->Prev = piece->Prev;
  piece->Prev = nullptr;
  piece->Next = nullptr;
  piece->Owner = nullptr;
}

// A linked piece is taken out of its chain first, so that nothing keeps pointing at the freed
// memory.
void TLxBlobData::FreePiece(PPieceHeader piece) {
  if (!piece) return;
  if (piece->Owner) UnlinkPiece(piece);
  FreePieceMemory(piece);
}

// An empty piece has Used 0, so it is freed altogether and the pointer becomes null.
void TLxBlobData::CompressPiece(PPieceHeader& piece) {
  if (piece->Used < piece->Size) ReallocPiece(piece, piece->Used);
}

void TLxBlobData::FreeAllPieces() {
  while (FFirstPiece) {
    PPieceHeader next = FFirstPiece->Next;
    FreePieceMemory(FFirstPiece);
    FFirstPiece = next;
  }
}

// Adds up the used bytes and not the capacities. It walks the chain on each call, so loops should
// keep the result.
int64_t TLxBlobData::GetSize() const {
  int64_t size = 0;
  for (PPieceHeader p = FFirstPiece; p; p = p->Next) size += p->Used;
  return size;
}

// Shrinks by Truncate, or appends new zeroed pieces of up to MaxPieceSize bytes. Spare room in
// existing pieces is not used.
void TLxBlobData::SetSize(int64_t newSize) {
  int64_t size = GetSize();
  if (newSize < size) {
    Truncate(newSize);
    return;
  }
  int64_t missing = newSize - size;
  while (missing > 0) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(missing, MaxPieceSize));
    PPieceHeader piece;
    AllocPiece(piece, n);
    std::memset(BlobPieceData(piece), 0, static_cast<size_t>(n));
    piece->Used = n;
    AppendPiece(piece);
    missing -= n;
  }
}

// Unlike Truncate(0), which also drops the pieces, this marks the value as null.
void TLxBlobData::Clear() {
  Truncate(0);
  FIsNull = true;
}

// Pieces behind the cut are emptied but kept, and AppendBytes can fill them again. Three pieces of
// 10 bytes cut to 15 end up with 10, 5 and 0 used. A size of 0 or less frees the chain.
void TLxBlobData::Truncate(int64_t newSize) {
  if (newSize <= 0) {
    FreeAllPieces();
    return;
  }
  int64_t offset = 0;
  for (PPieceHeader p = FFirstPiece; p; p = p->Next) {
    if (offset >= newSize) {
      p->Used = 0;
    } else if (offset + p->Used > newSize) {
      p->Used = static_cast<int32_t>(newSize - offset);
    }
    offset += p->Used;
  }
}

// Copies up to count bytes and returns how many; a count of 0 means everything from position on.
// With two pieces of 10 bytes, reading 5 at position 8 takes 2 from the first and 3 from the
// second. A position at or past the end gives 0.
int64_t TLxBlobData::Read(int64_t position, int64_t count, void* dest) const {
  if (!FFirstPiece || position < 0 || count < 0) return 0;
  const int64_t size = GetSize();
  if (position >= size) return 0;
  LX_ASSERT(dest, "Read without destination");
  // Written as size - position because position + count could overflow for a huge count.
  if (count == 0 || count > size - position) count = size - position;
  auto* out = static_cast<uint8_t*>(dest);
  int64_t done = 0;
  int64_t offset = 0;
  for (PPieceHeader p = FFirstPiece; p && done < count; p = p->Next) {
    const int64_t pieceEnd = offset + p->Used;
    const int64_t from = position + done;
    if (from < pieceEnd) {
      const int64_t n = std::min(pieceEnd - from, count - done);
      std::memcpy(out + done, BlobPieceData(p) + (from - offset), static_cast<size_t>(n));
      done += n;
    }
    offset = pieceEnd;
  }
  return done;
}

// Adds bytes at the end, or zeros when source is null. wholeCount is how much the caller will add
// in all, so that the first new piece can be made large enough for what follows.
void TLxBlobData::AppendBytes(const uint8_t* source, int64_t count, int64_t wholeCount) {
  // Only the piece that ends the value, and the empty pieces behind it, may
  // take more bytes: a piece in the middle keeps its used size.
  PPieceHeader tail = nullptr;
  for (PPieceHeader p = FFirstPiece; p; p = p->Next)
    if (p->Used > 0) tail = p;
  // When no piece holds bytes, filling starts with the first one, so empty pieces do not stand in
  // front of data.
  if (!tail) tail = FFirstPiece;
  for (PPieceHeader p = tail; p && count > 0; p = p->Next) {
    const int64_t n = std::min<int64_t>(p->Size - p->Used, count);
    if (n <= 0) continue;
    if (source) {
      std::memcpy(BlobPieceData(p) + p->Used, source, static_cast<size_t>(n));
      source += n;
    } else {
      std::memset(BlobPieceData(p) + p->Used, 0, static_cast<size_t>(n));
    }
    p->Used += static_cast<int32_t>(n);
    count -= n;
  }
  int32_t largest = std::min(std::max(FPieceSize, FLargePieceSize), MaxPieceSize);
  if (largest < 1) largest = DefaultPieceSize;
  while (count > 0) {
    PPieceHeader piece;
    // Writing 50 bytes at position 100 of an empty value first fills the gap with a count of 100
    // and a whole of 150. The new piece has room for 150, piece size permitting, and the 50 bytes
    // then fit into it.
    AllocPiece(piece, static_cast<int32_t>(std::min<int64_t>(std::max(wholeCount, count), largest)));
    const int64_t n = std::min<int64_t>(piece->Size, count);
    if (source) {
      std::memcpy(BlobPieceData(piece), source, static_cast<size_t>(n));
      source += n;
    } else {
      std::memset(BlobPieceData(piece), 0, static_cast<size_t>(n));
    }
    piece->Used = static_cast<int32_t>(n);
    AppendPiece(piece);
    count -= n;
  }
}

// Overwrites what lies inside the value and appends the rest. Writing 6 bytes at position 7 of a
// 10-byte value replaces 3 and appends 3.
void TLxBlobData::Write(int64_t position, int64_t count, const void* source) {
  if (position < 0 || count < 0)
    throw Exception(Format("Invalid blob write of %s bytes at %s", std::to_string(count), std::to_string(position)));
  FIsNull = false;
  // An empty write still turns null into an empty value. It returns before the source check
  // because an empty container may pass a null pointer.
  if (count == 0) return;
  LX_ASSERT(source, "Write without source");
  int64_t size = GetSize();
  if (position > size) {
    // The gap up to position is filled with zero bytes.
    AppendBytes(nullptr, position - size, position - size + count);
    // The value now ends at position, so the overwrite loop finds nothing to do and the bytes are
    // appended.
    size = position;
  }
  const auto* in = static_cast<const uint8_t*>(source);
  const int64_t overwriteEnd = std::min(position + count, size);
  int64_t offset = 0;
  for (PPieceHeader p = FFirstPiece; p && offset < overwriteEnd; p = p->Next) {
    const int64_t pieceEnd = offset + p->Used;
    const int64_t from = std::max(position, offset);
    const int64_t to = std::min(overwriteEnd, pieceEnd);
    if (from < to)
      std::memcpy(BlobPieceData(p) + (from - offset), in + (from - position), static_cast<size_t>(to - from));
    offset = pieceEnd;
  }
  if (position + count > size) AppendBytes(in + (size - position), position + count - size, count);
}

// Regroups the value into pieces of newPieceSize. A size of 0 or less, or above the value's size,
// asks for a single piece as far as MaxPieceSize allows.
void TLxBlobData::Compress(int32_t newPieceSize) {
  const int64_t size = GetSize();
  if (newPieceSize <= 0 || newPieceSize > size) newPieceSize = static_cast<int32_t>(std::min<int64_t>(size, MaxPieceSize));
  newPieceSize = std::min(newPieceSize, MaxPieceSize);
  // Empty pieces go.
  for (PPieceHeader p = FFirstPiece; p;) {
    PPieceHeader next = p->Next;
    if (p->Used == 0) FreePiece(p);
    p = next;
  }
  if (!FFirstPiece) return;
  // Full pieces of at least the new size stay; the rest of the value is
  // regrouped from the first other piece on.
  PPieceHeader start = FFirstPiece;
  int64_t offset = 0;
  while (start && start->Used == start->Size && start->Size >= newPieceSize) {
    offset += start->Used;
    start = start->Next;
  }
  // Either the pieces already fit, or one piece holds the whole value and just needs its spare
  // room cut off.
  if (!start || (start == FFirstPiece && start->Used == size)) {
    if (start) CompressPiece(start);
    return;
  }
  int64_t rest = size - offset;
  std::vector<PPieceHeader> fresh;
  // The new pieces are filled while the old ones are still in place, so a failed allocation leaves
  // the value as it was.
  auto freeFresh = OnScopeExit([&fresh] {
    for (PPieceHeader p : fresh) FreePieceMemory(p);
  });
  int64_t position = offset;
  while (rest > 0) {
    PPieceHeader piece;
    AllocPiece(piece, static_cast<int32_t>(std::min<int64_t>(rest, newPieceSize)));
    fresh.push_back(piece);
    // The piece's size is at least 1, which matters because Read takes 0 as everything that is
    // left.
    piece->Used = static_cast<int32_t>(Read(position, piece->Size, BlobPieceData(piece)));
    position += piece->Used;
    rest -= piece->Used;
  }
  freeFresh.Dismiss();
  // Unlinking these leaves the chain ending with the last piece that stayed, and the new ones are
  // appended there.
  while (start) {
    PPieceHeader next = start->Next;
    FreePiece(start);
    start = next;
  }
  for (PPieceHeader p : fresh) AppendPiece(p);
}

// Hands the existing pieces over to dest and keeps a fresh single-piece copy here, so it changes
// this object too. Pointers to this value's pieces belong to dest afterwards. The old contents of
// dest are dropped first.
void TLxBlobData::CopyTo(TLxBlobData* dest) {
  if (dest == this) return;
  dest->Truncate(0);
  dest->FIsNull = FIsNull;
  const int64_t size = GetSize();
  if (size == 0) return;
  if (size > MaxPieceSize) {
    // Too large for one piece: the copy goes to dest piece by piece.
    int64_t position = 0;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::max(FLargePieceSize, 1)));
    while (position < size) {
      int64_t n = Read(position, static_cast<int64_t>(chunk.size()), chunk.data());
      dest->Write(position, n, chunk.data());
      position += n;
    }
    // Write has marked dest as not null, so the flag is set again.
    dest->FIsNull = FIsNull;
    return;
  }
  PPieceHeader piece;
  // Allocated before any piece changes hands, so if it fails this object still has its value.
  AllocPiece(piece, static_cast<int32_t>(size));
  piece->Used = static_cast<int32_t>(Read(0, size, BlobPieceData(piece)));
  // Unlinking checks a piece's owner, and resizing updates the owner's first piece, so it must
  // name dest now.
  for (PPieceHeader p = FFirstPiece; p; p = p->Next) p->Owner = dest;
  dest->FFirstPiece = FFirstPiece;
  FFirstPiece = nullptr;
  AppendPiece(piece);
}

// ---------------------------------------------------------------------------
// Text of blobs
//
// Sizes of a value in the other text form are counted over the pieces as one
// stream, so that a character split across two pieces counts once. The
// counts follow the same decoding as the conversions below: an ill-formed
// UTF-8 sequence or a lone surrogate becomes U+FFFD, and a trailing odd byte
// of UTF-16 text is a unit with a zero high byte.

namespace {

constexpr char32_t Replacement = 0xFFFD;

// Length of the valid prefix of a UTF-8 sequence that s[0..n) holds when it
// is incomplete, else 0.
size_t IncompleteUtf8(const uint8_t* s, size_t n) {
  if (n == 0) return 0;
  const uint8_t lead = s[0];
  size_t need;
  // Range of the second byte. The exceptions below shut out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4). The bytes E2 82 are the start of a 3-byte character and
  // give 2, while E2 41 gives 0.
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // With enough bytes at hand the sequence is complete or ill-formed, and the decoder can settle
  // either.
  if (n >= need) return 0;
  for (size_t i = 1; i < n; ++i) {
    const uint8_t b = s[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return n;
}

// Decodes UTF-8; unless final, stops before an incomplete sequence at the
// end. Returns the bytes consumed.
template <class Emit>
size_t DecodeUtf8(const uint8_t* s, size_t n, bool final, Emit&& emit) {
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      emit(static_cast<char32_t>(s[i++]));
      continue;
    }
    // A sequence has at most 4 bytes, so only the last 3 can be an unfinished one. They are left
    // to be joined with the next piece.
    if (!final && n - i < 4 && IncompleteUtf8(s + i, n - i) == n - i) break;
    int32_t pos = 0;
    const int32_t length = static_cast<int32_t>(std::min<size_t>(n - i, 4));
    UChar32 c;
    U8_NEXT(s + i, pos, length, c);
    emit(c < 0 ? Replacement : static_cast<char32_t>(c));
    // The decoder moves at least one byte even on an ill-formed sequence, so the loop ends.
    i += static_cast<size_t>(pos);
  }
  return i;
}

// Decodes UTF-16 in little-endian bytes; unless final, stops before an
// incomplete unit or a high surrogate at the end.
template <class Emit>
size_t DecodeUtf16Bytes(const uint8_t* s, size_t n, bool final, Emit&& emit) {
  size_t i = 0;
  while (i < n) {
    if (n - i < 2) {
      if (!final) break;
      emit(static_cast<char32_t>(s[i]));
      i = n;
      break;
    }
    const char16_t u = static_cast<char16_t>(s[i] | (s[i + 1] << 8));
    if (U16_IS_LEAD(u)) {
      if (n - i < 4) {
        if (!final) break;
        // A final odd byte after a high surrogate is a unit of its own.
        emit(Replacement);
        i += 2;
        continue;
      }
      const char16_t v = static_cast<char16_t>(s[i + 2] | (s[i + 3] << 8));
      if (U16_IS_TRAIL(v)) {
        emit(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(u, v)));
        i += 4;
        continue;
      }
      // Only the lone high surrogate is consumed; the unit after it is decoded on its own in the
      // next round.
      emit(Replacement);
      i += 2;
      continue;
    }
    emit(U16_IS_TRAIL(u) ? Replacement : static_cast<char32_t>(u));
    i += 2;
  }
  return i;
}

// Runs a decoder over the used bytes of a piece chain as one stream.
template <class Decode>
void DecodePieces(PPieceHeader first, Decode&& decode) {
  // Holds the unfinished character between pieces: at most 3 bytes kept plus 4 taken from the next
  // piece.
  uint8_t carry[16];
  size_t carryLen = 0;
  for (PPieceHeader p = first; p; p = p->Next) {
    const uint8_t* data = TLxBlobData::BlobPieceData(p);
    const size_t n = static_cast<size_t>(p->Used);
    if (n == 0) continue;
    size_t pos = 0;
    if (carryLen > 0) {
      const size_t take = std::min<size_t>(n, 4);
      std::memcpy(carry + carryLen, data, take);
      const size_t k = decode(carry, carryLen + take, false);
      // The decoders leave at most 3 bytes, so if even the carried ones are not used up, fewer
      // than 4 were taken. The whole piece is then in carry, and the next one continues it.
      if (k < carryLen) {
        std::memmove(carry, carry + k, carryLen + take - k);
        carryLen = carryLen + take - k;
        continue;
      }
      // Skips the bytes of this piece already decoded with the carry. For the euro sign split as
      // E2 and 82 AC, k is 3 with 1 byte carried, so decoding goes on at 2.
      pos = k - carryLen;
      carryLen = 0;
    }
    const size_t k = pos + decode(data + pos, n - pos, false);
    carryLen = n - k;
    std::memcpy(carry, data + k, carryLen);
  }
  // Nothing follows, so the decoder must now turn the unfinished rest into output.
  if (carryLen > 0) decode(carry, carryLen, true);
}

size_t Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// A Unicode blob's bytes as UTF-16 units: (size + 1) div 2 of them, an odd
// last byte making a unit with a zero high byte.
std::u16string BytesToUnits(const std::vector<uint8_t>& bytes) {
  std::u16string text((bytes.size() + 1) / 2, u'\0');
  if (!bytes.empty()) std::memcpy(text.data(), bytes.data(), bytes.size());
  return text;
}

// A view into bytes without a copy; it must not outlive the vector.
std::string_view AsText(const std::vector<uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Size in UTF-8 of a value stored as UTF-16, found by decoding without building the text. A euro
// sign takes 2 bytes here and counts 3.
int64_t TLxBlobData::GetAnsiSize() const {
  int64_t size = 0;
  DecodePieces(FFirstPiece, [&](const uint8_t* s, size_t n, bool final) {
    return DecodeUtf16Bytes(s, n, final, [&](char32_t c) { size += static_cast<int64_t>(Utf8Length(c)); });
  });
  return size;
}

// Size in UTF-16 bytes of a value stored as UTF-8; characters from U+10000 on need a surrogate
// pair and count 4.
int64_t TLxBlobData::GetWideSize() const {
  int64_t size = 0;
  DecodePieces(FFirstPiece, [&](const uint8_t* s, size_t n, bool final) {
    return DecodeUtf8(s, n, final, [&](char32_t c) { size += c >= 0x10000 ? 4 : 2; });
  });
  return size;
}

// ---------------------------------------------------------------------------
// TBlob

namespace {
constexpr uint8_t BlobValidMark = 0xDD;
constexpr int64_t BlobAssignChunk = 65536;
}  // namespace

TBlob::TBlob(bool isUnicode) : FIsUnicode(isUnicode), FValidMark(BlobValidMark) { FData = new TLxBlobData(); }

// While the old value is shown, FData and FRollbackData are one object with one reference.
// Swapping back first lets each object be released once and keeps the current value from being
// lost.
TBlob::~TBlob() {
  // A blob that still shows its old value gets its current value back.
  if (FSavedData) UseRollbackData(false);
  FValidMark = 0;
  ReleaseShared(FData);
  ReleaseShared(FRollbackData);
}

// The constructor sets the mark and the destructor clears it, so use of a blob that is already
// destroyed can be noticed.
void TBlob::CheckValid() const {
  if (FValidMark != BlobValidMark) throw Exception("Invalid BLOB");
}

TBlob* TBlob::NewBlob() const { return new TBlob(FIsUnicode); }

TLxBlobData* TBlob::CreateBlobData() const { return new TLxBlobData(); }

// Saves the current value as the one to roll back to. An earlier saved value is released only
// after the copy has succeeded.
void TBlob::EnableRollback() {
  if (!FRollbackEnabled) throw Exception("Blob must be in cached mode");
  TLxBlobData* copy = CreateBlobData();
  auto freeCopy = OnScopeExit([copy] { copy->Free(); });
  FData->CopyTo(copy);
  freeCopy.Dismiss();
  ReleaseShared(FRollbackData);
  FRollbackData = copy;
}

// Must run before FData is touched. Only the first change saves a copy, so Rollback returns to the
// value before the whole series of changes.
void TBlob::BeforeChange() {
  if (FRollbackEnabled && !FRollbackData) EnableRollback();
}

void TBlob::CancelRollback() { ReleaseShared(FRollbackData); }

// The saved data takes the place of the current data along with its reference. Without the swap
// back, FData would be the rollback data itself and be freed just before it is used.
void TBlob::Rollback() {
  if (!FRollbackData) return;
  if (FSavedData) UseRollbackData(false);
  FData->Free();
  FData = FRollbackData;
  FRollbackData = nullptr;
}

// Switches which value the blob shows by moving pointers, without counting references. Showing
// twice changes nothing more, and without saved data the current value stays visible. Each show
// must be undone with false before SetData.
TBlob* TBlob::UseRollbackData(bool show) {
  if (show) {
    if (!FSavedData && FRollbackData) {
      FSavedData = FData;
      FData = FRollbackData;
    }
  } else if (FSavedData) {
    FData = FSavedData;
    FSavedData = nullptr;
  }
  return this;
}

void TBlob::SetData(TLxBlobData* newData) {
  if (newData == FData) return;
  LX_ASSERT(!FSavedData, "SetData while the old value is shown");
  LX_ASSERT(newData, "SetData without data");
  // The new data gets its reference before the old one is given up, so it stays alive even if the
  // old holder was keeping it.
  newData->AddRef();
  FData->Free();
  FData = newData;
}

// The clone shares the data object by reference and no bytes are copied, so a later write to that
// object shows in both blobs. With both flags false it starts with empty data of its own.
TBlob* TBlob::CreateClone(bool oldValue, bool copyData) {
  TBlob* clone = NewBlob();
  auto freeClone = OnScopeExit([clone] { clone->Free(); });
  if (oldValue) {
    UseRollbackData(true);
    // Puts the current value back even when the step after it raises.
    auto showCurrent = OnScopeExit([this] { UseRollbackData(false); });
    clone->SetData(FData);
  } else if (copyData) {
    clone->SetData(FData);
  }
  freeClone.Dismiss();
  return clone;
}

int64_t TBlob::GetSize() const { return FData->GetSize(); }

void TBlob::SetSize(int64_t newSize) { FData->SetSize(newSize); }

int64_t TBlob::GetAnsiSize() const {
  LX_ASSERT(FIsUnicode, "GetAnsiSize of an 8-bit blob");
  return FData->GetAnsiSize();
}

int64_t TBlob::GetWideSize() const {
  LX_ASSERT(!FIsUnicode, "GetWideSize of a Unicode blob");
  return FData->GetWideSize();
}

int64_t TBlob::Read(int64_t position, int64_t count, void* dest) {
  CheckValid();
  return FData->Read(position, count, dest);
}

void TBlob::Write(int64_t position, int64_t count, const void* source) {
  CheckValid();
  BeforeChange();
  FData->Write(position, count, source);
}

// A null blob has no value worth saving, so no rollback copy is made.
void TBlob::Clear() {
  if (GetIsNull()) {
    FData->Clear();
    return;
  }
  BeforeChange();
  FData->Clear();
}

void TBlob::Truncate(int64_t newSize) {
  BeforeChange();
  FData->Truncate(newSize);
}

void TBlob::Compress(int32_t newPieceSize) { FData->Compress(newPieceSize); }

// Looks at the first piece alone. This relies on empty pieces standing behind those with bytes, as
// Truncate and AppendBytes leave them.
bool TBlob::IsEmpty() const {
  PPieceHeader first = FData->GetFirstPiece();
  return !first || first->Used == 0;
}

// Both tests are needed: an empty text has no bytes but is not null, and a blob with bytes is not
// null whatever the flag says.
bool TBlob::GetIsNull() const { return FData->GetIsNull() && IsEmpty(); }

// A count of 0 reads the whole value. An empty blob skips the call, since an empty vector may have
// no address to read into.
std::vector<uint8_t> TBlob::ReadAll() {
  std::vector<uint8_t> bytes(static_cast<size_t>(GetSize()));
  if (!bytes.empty()) bytes.resize(static_cast<size_t>(Read(0, 0, bytes.data())));
  return bytes;
}

// UTF-8 text whatever the storage form; an 8-bit blob's bytes are returned as they are, without a
// check.
std::string TBlob::ReadAnsiText() {
  std::vector<uint8_t> bytes = ReadAll();
  if (FIsUnicode) return Utf16ToUtf8(BytesToUnits(bytes));
  return std::string(bytes.begin(), bytes.end());
}

// Replaces the whole value. Clear comes first, or the tail of a longer old value would remain. An
// empty text ends as an empty value and not as null, because Write clears the flag.
void TBlob::WriteAnsiText(std::string_view text) {
  Clear();
  if (FIsUnicode) {
    std::u16string wide = Utf8ToUtf16(text);
    Write(0, static_cast<int64_t>(2 * wide.size()), wide.data());
  } else {
    Write(0, static_cast<int64_t>(text.size()), text.data());
  }
}

std::u16string TBlob::ReadWideText() {
  std::vector<uint8_t> bytes = ReadAll();
  if (!FIsUnicode) return Utf8ToUtf16(AsText(bytes));
  return BytesToUnits(bytes);
}

void TBlob::WriteWideText(std::u16string_view text) {
  if (FIsUnicode) {
    Clear();
    Write(0, static_cast<int64_t>(2 * text.size()), text.data());
    return;
  }
  // SetAsBytes clears the old value itself, so this branch does not.
  SetAsBytes(Encoding::UTF8()->GetBytesW(std::u16string(text)));
}

std::vector<uint8_t> TBlob::GetAsBytes() { return ReadAll(); }

void TBlob::SetAsBytes(const std::vector<uint8_t>& bytes) {
  Clear();
  Write(0, static_cast<int64_t>(bytes.size()), bytes.data());
}

// Converts the stored bytes between UTF-8 and UTF-16. The text must be read under the old flag and
// written under the new one. An empty blob just changes the flag, so a null one stays null.
void TBlob::SetIsUnicode(bool value) {
  if (value == FIsUnicode) return;
  if (GetSize() > 0) {
    std::string text = ReadAnsiText();
    FIsUnicode = value;
    WriteAnsiText(text);
  } else {
    FIsUnicode = value;
  }
}

// Replaces the value with the whole stream, wherever its position was. An empty stream leaves the
// blob null.
void TBlob::LoadFromStream(MemoryStream& stream) {
  Clear();
  const int32_t length = stream.GetLength();
  if (length == 0) return;
  const int32_t chunk = std::max(GetPieceSize(), 1);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(chunk, length)));
  stream.SetPosition(0);
  int64_t position = 0;
  for (;;) {
    int32_t n = stream.Read(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
    if (n <= 0) break;
    Write(position, n, buffer.data());
    position += n;
  }
}

// Replaces the stream's contents. They are already gone when a value too large for the stream's
// 32-bit length is refused.
void TBlob::SaveToStream(MemoryStream& stream) {
  stream.SetLength(0);
  stream.SetPosition(0);
  const int64_t size = GetSize();
  if (size > INT32_MAX) throw Exception(Format("A value of %s bytes does not fit into a stream", std::to_string(size)));
  const int32_t chunk = std::max(GetPieceSize(), 1);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(chunk, size)));
  int64_t position = 0;
  while (position < size) {
    int64_t n = Read(position, static_cast<int64_t>(buffer.size()), buffer.data());
    if (n <= 0) break;
    stream.Write(buffer.data(), 0, static_cast<int32_t>(n));
    position += n;
  }
}

// Copies bytes in chunks, leaving the source unchanged. A source without bytes leaves this blob
// null, as Clear set it. Assigning a blob to itself is skipped because Clear would destroy the
// value.
void TBlob::Assign(TBlob* source) {
  if (source == this) return;
  Clear();
  // The bytes are copied without conversion, so the text form has to come along with them.
  FIsUnicode = source->GetIsUnicode();
  std::vector<uint8_t> buffer(static_cast<size_t>(BlobAssignChunk));
  int64_t position = 0;
  for (;;) {
    int64_t n = source->Read(position, BlobAssignChunk, buffer.data());
    if (n <= 0) break;
    Write(position, n, buffer.data());
    position += n;
  }
}
