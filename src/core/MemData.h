// The in-memory data engine: data-type codes and their record storage.
#pragma once

#include <atomic>
#include <climits>
#include <map>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/LxTypes.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "platform/Variant.h"

class TFieldDesc;
class MemoryStream;

// Data-type codes: the form in which a value is held. 0..40 are generic;
// 100..125 and 200 belong to the PostgreSQL record set; 251 and 252 to the
// Python layer's time values.
enum : uint16_t {
  dtUnknown = 0,
  dtString = 1,
  dtExtString = 2,
  dtWideString = 3,
  dtExtWideString = 4,
  dtFixedChar = 5,
  dtFixedWideChar = 6,
  dtInt8 = 7,
  dtInt16 = 8,
  dtInt32 = 9,
  dtInt64 = 10,
  dtUInt8 = 11,
  dtUInt16 = 12,
  dtUInt32 = 13,
  dtUInt64 = 14,
  dtSingle = 15,
  dtFloat = 16,
  dtExtended = 17,
  dtCurrency = 18,
  dtBCD = 19,
  dtFMTBCD = 20,
  dtDate = 21,
  dtTime = 22,
  dtDateTime = 23,
  dtSQLTimeStamp = 24,
  dtSQLTimeStampOffset = 25,
  dtBoolean = 26,
  dtBytes = 27,
  dtVarBytes = 28,
  dtExtBytes = 29,
  dtExtVarBytes = 30,
  dtBlob = 31,
  dtMemo = 32,
  dtWideMemo = 33,
  dtVariant = 34,
  dtObject = 35,
  dtReserved36 = 36,
  dtArray = 37,
  dtReserved38 = 38,
  dtGuid = 39,
  dtCursor = 40,
  dtPgFirst = 100,   // first PostgreSQL value-type code
  dtPgLast = 125,    // last of the contiguous PostgreSQL range
  dtPgExtra = 200,   // the PostgreSQL code outside the range
  dtPyTime = 251,    // Python layer: time of day
  dtPyTimeTZ = 252,  // Python layer: time of day with zone
};

// Bytes of the pieces a record slot is made of.
constexpr int32_t SizeOfLengthWord = 2;
constexpr int32_t SizeOfReference = static_cast<int32_t>(sizeof(void*));

// The class-level answers about data-type codes: record sizes and how a
// field's slot is managed. A record-set class that adds its own codes derives
// from this and overrides what it extends; every descriptor is created with
// the traits of its record-set class and caches the answers.
class TDataClass {
 public:
  virtual ~TDataClass() = default;

  // Bytes that a field of this code and Length takes in a record buffer.
  // Slots that hold a reference (string-heap buffer, blob, object, shared
  // value) are pointer-sized: on x86-64, dtExtString, dtExtWideString and
  // dtExtVarBytes take 2 + 8 = 10 bytes, dtExtBytes, the blob, variant,
  // object, array and cursor codes 8, and so do the PostgreSQL value codes.
  virtual int32_t GetFieldSizeByType(uint16_t dataType, int32_t length) const;
  virtual bool IsBlobDataType(uint16_t dataType) const;
  virtual bool IsObjectDataType(uint16_t dataType) const;
  virtual bool IsComplexDataType(uint16_t dataType) const;
  // The slot holds something created, referenced, copied and released with
  // the record: string-heap values, variants and complex values.
  virtual bool IsSharedValueDataType(uint16_t dataType) const;
  // The slot begins with a 16-bit length word.
  virtual bool HasLengthDataType(uint16_t dataType) const;

  // A new field descriptor of the class this record-set class uses, with
  // these traits as its RecordSetClass. The caller owns it.
  virtual TFieldDesc* CreateFieldDesc() const;
  // The name of an array element's child field: "[" index "]".
  virtual std::string GetArrayIndexText(int32_t index) const;

  // The generic record set's traits.
  static const TDataClass& Generic();
};

// ---------------------------------------------------------------------------
// Record slots
//
// Record buffers are raw bytes and their slots are not aligned: every read
// and write of a slot goes through memcpy.

inline void* ReadSlotPointer(const void* slot) {
  void* p;
  std::memcpy(&p, slot, sizeof p);
  return p;
}
inline void WriteSlotPointer(void* slot, const void* value) { std::memcpy(slot, &value, sizeof value); }
inline uint16_t ReadSlotWord(const void* slot) {
  uint16_t w;
  std::memcpy(&w, slot, sizeof w);
  return w;
}
inline void WriteSlotWord(void* slot, uint16_t value) { std::memcpy(slot, &value, sizeof value); }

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
  LX_CLASS(TStringHeap, TObject)
  TStringHeap();
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;
  ~TStringHeap() override;

  // A buffer of at least size bytes with one reference; nil for size <= 0.
  void* NewBuf(int32_t size);
  // Drops one reference; nil is ignored. True when that freed the buffer.
  bool DisposeBuf(void* buf);
  // The same for a buffer taken under the given generation: nothing for a
  // small buffer of an earlier generation.
  bool DisposeBuf(void* buf, uint64_t generation);
  // Adds one reference; nil is ignored. Raises when the buffer already has
  // the most references its 16-bit word can count.
  void AddRef(void* buf);
  // The same for a buffer taken under the given generation: nothing for a
  // small buffer of an earlier generation; false then.
  bool AddRef(void* buf, uint64_t generation);
  // A buffer holding len bytes of text and a zero byte; nil for nil text;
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

// ---------------------------------------------------------------------------
// Shared objects

// A reference-counted object: blobs, object types, variants and the value
// objects of the database layers. The creator holds the first reference;
// each further holder adds one and releases it with Free or Release; the
// last release destroys the object.
class TSharedObject : public TObject {
  LX_CLASS(TSharedObject, TObject)
  TSharedObject() = default;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;
  ~TSharedObject() override { FRefCount.store(0, std::memory_order_relaxed); }

  // A value that holds a server resource releases it here.
  virtual void Disconnect() {}

  TSharedObject* AddRef() {
    FRefCount.fetch_add(1, std::memory_order_relaxed);
    return this;
  }
  // Drops one reference; destroys the object at the last one. A count below
  // one fails an internal check "<class>.Free RefCount = <count>".
  void Free();
  void Release() { Free(); }
  int32_t GetRefCount() const { return FRefCount.load(std::memory_order_acquire); }
  // What record slots store for the object: the object itself.
  void* GetHandle() {
    if (!FHandle) FHandle = this;
    return FHandle;
  }
  // The object of a handle read from a slot (nil for nil).
  static TSharedObject* FromHandle(void* handle) { return static_cast<TSharedObject*>(handle); }

 protected:
  std::atomic<int32_t> FRefCount{1};

 private:
  void* FHandle = nullptr;
};

// Releases the object's reference when there is one and clears the pointer.
template <class T>
void ReleaseShared(T*& obj) {
  T* p = obj;
  obj = nullptr;
  if (p) p->Free();
}

// Stores a new reference in place of an old one: adds one to value (unless it
// is already held) and releases the old.
template <class T>
void AssignShared(T*& place, T* value) {
  if (place == value) return;
  if (value) value->AddRef();
  T* old = place;
  place = value;
  if (old) old->Free();
}

// Stores obj in v as a by-reference variant without a base type (varByRef
// alone) pointing at the object; no reference is added.
void SharedObjectToVariant(TSharedObject* obj, Variant& v);
// The object of such a variant; nil for Empty, Null or a nil pointer. Raises
// "Invalid SharedObject" when the pointer is not a shared object.
TSharedObject* VariantToSharedObject(const Variant& v);

// The value object of dtVariant fields: a shared holder of one variant.
class TVariantObject : public TSharedObject {
  LX_CLASS(TVariantObject, TSharedObject)
  TVariantObject() = default;

  const Variant& GetValue() const { return FValue; }
  Variant& GetValue() { return FValue; }
  void SetValue(const Variant& value) { FValue = value; }

 private:
  Variant FValue;
};

// ---------------------------------------------------------------------------
// Object types and attributes

class TObjectType;

// One attribute of an object type.
class TAttribute : public TObject {
  LX_CLASS(TAttribute, TObject)
  TAttribute() = default;
  TAttribute(const TAttribute&) = delete;
  TAttribute& operator=(const TAttribute&) = delete;
  ~TAttribute() override;

  virtual std::string GetName() const { return FName; }
  void SetName(std::string value) { FName = std::move(value); }
  uint16_t GetDataType() const { return FDataType; }
  void SetDataType(uint16_t value) { FDataType = value; }
  uint16_t GetSubDataType() const { return FSubDataType; }
  void SetSubDataType(uint16_t value) { FSubDataType = value; }
  uint16_t GetLength() const { return FLength; }
  void SetLength(uint16_t value) { FLength = value; }
  uint16_t GetScale() const { return FScale; }
  void SetScale(uint16_t value) { FScale = value; }
  int32_t GetSize() const { return FSize; }
  void SetSize(int32_t value) { FSize = value; }
  int32_t GetOffset() const { return FOffset; }
  void SetOffset(int32_t value) { FOffset = value; }
  uint16_t GetAttributeNo() const { return FAttributeNo; }
  void SetAttributeNo(uint16_t value) { FAttributeNo = value; }
  // The type of a nested structured attribute; one reference held.
  TObjectType* GetObjectType() const { return FObjectType; }
  void SetObjectType(TObjectType* value);
  // The type the attribute belongs to (not a reference).
  TObjectType* GetOwner() const { return FOwner; }
  void SetOwner(TObjectType* value) { FOwner = value; }
  bool GetFixed() const { return FFixed; }
  void SetFixed(bool value) { FFixed = value; }

 private:
  std::string FName;
  uint16_t FDataType = dtUnknown;
  uint16_t FSubDataType = 0;
  uint16_t FLength = 0;
  uint16_t FScale = 0;
  int32_t FSize = 0;
  int32_t FOffset = 0;
  uint16_t FAttributeNo = 0;
  TObjectType* FObjectType = nullptr;
  TObjectType* FOwner = nullptr;
  bool FFixed = false;
};

// One step of an attribute path: the attribute and the element index given
// for it (-1 when none).
struct TAttributeChainLink {
  TAttribute* Attribute;
  int32_t Index;
};
// The walk of a path, from the outermost part to the innermost.
using TAttributeChain = std::vector<TAttributeChainLink>;

// A structured type (a row type or an array type) with its attributes.
class TObjectType : public TSharedObject {
  LX_CLASS(TObjectType, TSharedObject)
  TObjectType() = default;
  ~TObjectType() override;

  const std::string& GetName() const { return FName; }
  void SetName(std::string value) { FName = std::move(value); }
  uint16_t GetDataType() const { return FDataType; }
  void SetDataType(uint16_t value) { FDataType = value; }
  int32_t GetSize() const { return FSize; }
  void SetSize(int32_t value) { FSize = value; }

  // Appends an attribute (owned from now on) and makes this type its owner.
  TAttribute* AddAttribute(TAttribute* attribute);
  void ClearAttributes() { FAttributes.Clear(); }
  TAttribute* GetAttributes(int32_t index) const {
    return static_cast<TAttribute*>(FAttributes.GetObject(index));
  }
  int32_t GetAttributeCount() const { return FAttributes.Count(); }

  // The attribute at the end of a path such as "address.city" or
  // "items[3].price" (case-insensitive), or nil.
  virtual TAttribute* FindAttribute(const std::string& path) const;
  // FindAttribute, raising "Attribute %s not found".
  TAttribute* AttributeByName(const std::string& path) const;
  // The walk of a path; false when it cannot be followed.
  bool FindAttributeChain(const std::string& path, TAttributeChain& chain) const;

 private:
  std::string FName;
  uint16_t FDataType = dtUnknown;
  int32_t FSize = 0;
  TLxObjectList FAttributes;
};

// A value of an object type.
class TDBObject : public TSharedObject {
  LX_CLASS(TDBObject, TSharedObject)
  TDBObject() = default;
  ~TDBObject() override;

  TObjectType* GetObjectType() const { return FObjectType; }
  virtual void SetObjectType(TObjectType* value);
  virtual bool GetIsNull() const = 0;
  // The value of the attribute at the path: a pointer to it and its length,
  // whether it is blank, and whether the pointer is the object's own buffer
  // (else the caller frees it). The base has no value.
  virtual void GetAttributeValue(const std::string& name, void*& valuePtr, int32_t& len,
                                 bool& isBlank, bool& nativeBuffer);
  virtual void SetAttributeValue(const std::string& name, const void* valuePtr, uint16_t len);
  virtual bool GetAttrIsNull(const std::string& name);

 protected:
  TObjectType* FObjectType = nullptr;
};

// ---------------------------------------------------------------------------
// Field descriptors

enum : uint8_t { fkData = 0, fkCalculated = 2 };

// Field names compare case-insensitively through one Unicode simple
// upper-case fold of their UTF-8 text (bytes that are not UTF-8 stay as they
// are).
std::string FoldName(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

// The descriptor of one field of a record set.
class TFieldDesc : public TObject {
  LX_CLASS(TFieldDesc, TObject)
  explicit TFieldDesc(const TDataClass& recordSetClass) : FRecordSetClass(&recordSetClass) {}
  TFieldDesc(const TFieldDesc&) = delete;
  TFieldDesc& operator=(const TFieldDesc&) = delete;
  ~TFieldDesc() override;

  virtual uint16_t GetLength() const { return FLength; }
  virtual uint16_t GetDataType() const { return FDataType; }
  // Stores the code and caches the record-set class's five answers for it.
  virtual void SetDataType(uint16_t value);
  virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
  // A new descriptor of this descriptor's class (the caller owns it).
  virtual TFieldDesc* Create(const TDataClass& recordSetClass) const;
  // Copies names, type, sizes, offsets, Required, FieldNo and the source's
  // cached flags; not ObjectType, ParentField, ReadOnly, Fixed, FieldKind.
  virtual void Assign(const TFieldDesc& source);

  const TDataClass& GetRecordSetClass() const { return *FRecordSetClass; }
  uint16_t GetSubDataType() const { return FSubDataType; }
  // One reference held.
  TObjectType* GetObjectType() const { return FObjectType; }
  void SetObjectType(TObjectType* value) { AssignShared(FObjectType, value); }
  // Not owned.
  TFieldDesc* GetParentField() const { return FParentField; }
  void SetParentField(TFieldDesc* value) {
    FParentField = value;
    FHasParent = value != nullptr;
  }
  const std::string& GetName() const { return FName; }
  void SetName(std::string value) { FName = std::move(value); }
  const std::string& GetActualName() const { return FActualName; }
  void SetActualName(std::string value) { FActualName = std::move(value); }
  void SetLength(uint16_t value) { FLength = value; }
  uint16_t GetScale() const { return FScale; }
  void SetScale(uint16_t value) { FScale = value; }
  uint16_t GetFieldNo() const { return FFieldNo; }
  void SetFieldNo(uint16_t value) { FFieldNo = value; }
  int32_t GetCalcIndex() const { return FCalcIndex; }
  void SetCalcIndex(int32_t value) { FCalcIndex = value; }
  int32_t GetSize() const { return FSize; }
  void SetSize(int32_t value) { FSize = value; }
  int32_t GetOffset() const { return FOffset; }
  void SetOffset(int32_t value) { FOffset = value; }
  int32_t GetDataOffset() const { return FDataOffset; }
  void SetDataOffset(int32_t value) { FDataOffset = value; }
  bool GetRequired() const { return FRequired; }
  void SetRequired(bool value) { FRequired = value; }
  bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool GetFixed() const { return FFixed; }
  void SetFixed(bool value) { FFixed = value; }
  bool GetDuplicated() const { return FDuplicated; }
  void SetDuplicated(bool value) { FDuplicated = value; }
  uint8_t GetFieldKind() const { return FFieldKind; }
  void SetFieldKind(uint8_t value) { FFieldKind = value; }
  bool GetIsAutoIncrement() const { return FIsAutoIncrement; }
  void SetIsAutoIncrement(bool value) { FIsAutoIncrement = value; }
  bool GetIsBlob() const { return FIsBlob; }
  bool GetIsObject() const { return FIsObject; }
  bool GetIsComplex() const { return FIsComplex; }
  bool GetIsSharedValue() const { return FIsSharedValue; }
  bool GetHasLength() const { return FHasLength; }
  bool GetHasParent() const { return FHasParent; }

 private:
  const TDataClass* FRecordSetClass;
  uint16_t FDataType = dtUnknown;
  uint16_t FSubDataType = 0;
  TObjectType* FObjectType = nullptr;
  TFieldDesc* FParentField = nullptr;
  std::string FName;
  std::string FActualName;
  uint16_t FLength = 0;
  uint16_t FScale = 0;
  uint16_t FFieldNo = 0;
  int32_t FCalcIndex = -1;
  int32_t FSize = 0;
  int32_t FOffset = 0;
  int32_t FDataOffset = 0;
  bool FRequired = false;
  bool FReadOnly = false;
  bool FFixed = false;
  bool FDuplicated = false;
  uint8_t FFieldKind = fkData;
  bool FIsAutoIncrement = false;
  bool FIsBlob = false;
  bool FIsObject = false;
  bool FIsComplex = false;
  bool FIsSharedValue = false;
  bool FHasLength = false;
  bool FHasParent = false;
};

// The owning list of a record set's field descriptors.
class TFieldDescs : public TLxObjectList {
  LX_CLASS(TFieldDescs, TLxObjectList)
  TFieldDescs() = default;

  TFieldDesc* GetItems(int32_t index) const { return static_cast<TFieldDesc*>(Get(index)); }
  // Top-level fields by Name first; then attribute fields by Name or any
  // field by ActualName; nil when none matches.
  TFieldDesc* FindField(std::string_view name) const;
  // FindField, raising "Field %s not found".
  TFieldDesc* FieldByName(std::string_view name) const;
  // Gives duplicate and empty top-level names suffixes "_N" so that every
  // top-level name is unique.
  void MakeUniqueNames();
  // Appends the child descriptors of a structured field (parent nil for a
  // top-level expansion), created by the record-set class, depth first.
  void CreateObjectFields(const TDataClass& recordSetClass, TObjectType* objectType,
                          TFieldDesc* parent);
};

// Element fields of an array type beyond this many are not created.
constexpr int32_t MaxArrayElementFields = 100;

// ---------------------------------------------------------------------------
// Blobs
//
// A blob's value is held in a chain of pieces. A piece is one allocation: a
// TPieceHeader (32 bytes on x86-64) followed by Size bytes of data, of which
// the first Used are in use. The value is the concatenation of the used parts
// of all pieces in order.

class TLxBlobData;
struct TPieceHeader;
using PPieceHeader = TPieceHeader*;

struct TPieceHeader {
  TLxBlobData* Owner;  // the chain that holds the piece; nil while unlinked
  int32_t Size;        // capacity in bytes
  int32_t Used;        // bytes in use from the start of the data
  PPieceHeader Prev;
  PPieceHeader Next;
};
static_assert(sizeof(TPieceHeader) == 3 * sizeof(void*) + 8, "piece header");

// A piece of 64 KB including its header, and the large piece of 0x110000.
constexpr int32_t DefaultPieceSize = 0x10000 - static_cast<int32_t>(sizeof(TPieceHeader));
constexpr int32_t DefaultLargePieceSize = 0x110000 - static_cast<int32_t>(sizeof(TPieceHeader));
// The largest piece one allocation can hold.
constexpr int32_t MaxPieceSize = INT32_MAX - static_cast<int32_t>(sizeof(TPieceHeader));

// The piece chain that holds a blob's bytes.
class TLxBlobData : public TSharedObject {
  LX_CLASS(TLxBlobData, TSharedObject)
  TLxBlobData() = default;
  ~TLxBlobData() override;

  virtual int64_t GetSize() const;
  // A smaller size truncates; a larger one appends zero bytes.
  virtual void SetSize(int64_t newSize);
  // Frees every piece; the value becomes null.
  virtual void Clear();
  // Cuts the value to newSize bytes; 0 frees every piece, otherwise later
  // pieces keep their memory with nothing in use.
  virtual void Truncate(int64_t newSize);
  // Copies up to count bytes (0: to the end) from position into dest; the
  // number copied.
  virtual int64_t Read(int64_t position, int64_t count, void* dest) const;
  // Writes count bytes at position. A position beyond the end fills the gap
  // with zero bytes; existing bytes are overwritten in place.
  virtual void Write(int64_t position, int64_t count, const void* source);
  // Regroups the value into full pieces of newPieceSize bytes (0: one piece)
  // and one last piece of the rest.
  void Compress(int32_t newPieceSize);
  // Dest receives this value: it takes over these pieces, and this chain gets
  // one new piece with a copy of the whole value.
  void CopyTo(TLxBlobData* dest);
  // Bytes of the value as UTF-8 text when it is UTF-16 text (a trailing odd
  // byte counts as a unit with a zero high byte).
  int64_t GetAnsiSize() const;
  // Bytes of the value as UTF-16 text when it is UTF-8 text.
  int64_t GetWideSize() const;

  // A new unlinked piece of size bytes (size >= 1).
  static void AllocPiece(PPieceHeader& piece, int32_t size);
  // newSize 0 frees the piece (nil returned); a linked piece stays linked.
  void ReallocPiece(PPieceHeader& piece, int32_t newSize);
  void AppendPiece(PPieceHeader piece);
  void UnlinkPiece(PPieceHeader piece);
  void FreePiece(PPieceHeader piece);
  // Shrinks a piece to its used bytes.
  void CompressPiece(PPieceHeader& piece);
  static uint8_t* BlobPieceData(PPieceHeader piece) {
    return piece ? reinterpret_cast<uint8_t*>(piece) + sizeof(TPieceHeader) : nullptr;
  }

  PPieceHeader GetFirstPiece() const { return FFirstPiece; }
  int32_t GetPieceSize() const { return FPieceSize; }
  void SetPieceSize(int32_t value) { FPieceSize = value; }
  int32_t GetLargePieceSize() const { return FLargePieceSize; }
  void SetLargePieceSize(int32_t value) { FLargePieceSize = value; }
  bool GetIsNull() const { return FIsNull; }
  void SetIsNull(bool value) { FIsNull = value; }

 private:
  PPieceHeader LastPiece() const;
  void FreeAllPieces();
  // Appends count bytes (zeros for a nil source) behind the value.
  void AppendBytes(const uint8_t* source, int64_t count, int64_t wholeCount);

  PPieceHeader FFirstPiece = nullptr;
  int32_t FPieceSize = DefaultPieceSize;
  int32_t FLargePieceSize = DefaultLargePieceSize;
  bool FIsNull = true;
};

// A blob or memo value: owns a piece chain, converts between 8-bit (UTF-8)
// and UTF-16 text, and in cached mode keeps a copy of its value from before
// its first change.
class TBlob : public TSharedObject {
  LX_CLASS(TBlob, TSharedObject)
  explicit TBlob(bool isUnicode = false);
  ~TBlob() override;

  // A new empty blob of the same kind (the caller holds its reference).
  virtual TBlob* NewBlob() const;
  virtual TLxBlobData* CreateBlobData() const;
  // Keeps a copy of the current value; raises "Blob must be in cached mode"
  // unless RollbackEnabled.
  virtual void EnableRollback();
  virtual int64_t GetSize() const;
  virtual void SetSize(int64_t newSize);
  // Changes the kind; a value held is read as 8-bit text and written back in
  // the new form.
  virtual void SetIsUnicode(bool value);
  virtual int64_t GetAnsiSize() const;
  virtual int64_t GetWideSize() const;
  virtual void CloseBlobHandle() {}
  virtual int64_t Read(int64_t position, int64_t count, void* dest);
  virtual void Write(int64_t position, int64_t count, const void* source);
  virtual void Clear();
  virtual void Truncate(int64_t newSize);
  virtual void Compress(int32_t newPieceSize);
  // Replaces the value by the stream's bytes, read from its start.
  virtual void LoadFromStream(MemoryStream& stream);
  // Empties the stream and writes the value to it.
  virtual void SaveToStream(MemoryStream& stream);
  virtual void CancelRollback();
  virtual void Rollback();

  // Raises "Invalid BLOB" for a destroyed blob.
  void CheckValid() const;
  TBlob* MarkCached() {
    FRollbackEnabled = true;
    return this;
  }
  bool GetRollbackEnabled() const { return FRollbackEnabled; }
  bool HasRollback() const { return FRollbackData != nullptr; }
  // Shows the rollback copy (True) or the current value again (False).
  TBlob* UseRollbackData(bool show);
  // Shares another piece chain as the value.
  void SetData(TLxBlobData* newData);
  TLxBlobData* GetData() const { return FData; }
  TLxBlobData* GetRollbackData() const { return FRollbackData; }
  // A new blob sharing the old value (oldValue) or the current one (copyData),
  // else empty. The caller holds its reference.
  TBlob* CreateClone(bool oldValue, bool copyData);

  bool GetIsUnicode() const { return FIsUnicode; }
  bool GetIsNull() const;
  bool IsEmpty() const;

  PPieceHeader FirstPiece() const { return FData->GetFirstPiece(); }
  static void AllocPiece(PPieceHeader& piece, int32_t size) { TLxBlobData::AllocPiece(piece, size); }
  void FreePiece(PPieceHeader piece) { FData->FreePiece(piece); }
  void AppendPiece(PPieceHeader piece) { FData->AppendPiece(piece); }
  void CompressPiece(PPieceHeader& piece) { FData->CompressPiece(piece); }
  int32_t GetPieceSize() const { return FData->GetPieceSize(); }

  // The value as UTF-8 text (a Unicode blob's UTF-16 converted).
  std::string ReadAnsiText();
  void WriteAnsiText(std::string_view text);
  // The value as UTF-16 text (an 8-bit blob's UTF-8 converted).
  std::u16string ReadWideText();
  void WriteWideText(std::u16string_view text);
  std::string GetAsString() { return ReadAnsiText(); }
  void SetAsString(std::string_view text) { WriteAnsiText(text); }
  std::vector<uint8_t> GetAsBytes();
  void SetAsBytes(const std::vector<uint8_t>& bytes);
  // Replaces the value and kind by a copy of source's.
  void Assign(TBlob* source);

 private:
  void BeforeChange();
  std::vector<uint8_t> ReadAll();

  TLxBlobData* FData = nullptr;
  bool FIsUnicode;
  bool FRollbackEnabled = false;
  TLxBlobData* FRollbackData = nullptr;
  TLxBlobData* FSavedData = nullptr;
  uint8_t FValidMark;
};

// The blob class that record sets create for their blob fields.
class TCompressedBlob : public TBlob {
  LX_CLASS(TCompressedBlob, TBlob)
  using TBlob::TBlob;
  TBlob* NewBlob() const override { return new TCompressedBlob(GetIsUnicode()); }
};

// ---------------------------------------------------------------------------
// Record sets

class TData;
class TMemData;

// A method pointer of a record set's owner: an object and a function that
// takes it. Empty by default; two are equal when both parts are.
template <class R, class... Args>
class TDataEvent {
 public:
  using TCode = R (*)(void* data, Args... args);
  TDataEvent() = default;
  TDataEvent(void* data, TCode code) : FData(data), FCode(code) {}
  // The event of a member function of obj.
  template <class T, R (T::*Method)(Args...)>
  static TDataEvent Of(T* obj) {
    return TDataEvent(obj, [](void* d, Args... a) -> R { return (static_cast<T*>(d)->*Method)(a...); });
  }
  explicit operator bool() const { return FCode != nullptr; }
  R operator()(Args... args) const { return FCode(FData, args...); }
  bool operator==(const TDataEvent& other) const = default;

 private:
  void* FData = nullptr;
  TCode FCode = nullptr;
};

using TDataNotifyEvent = TDataEvent<void>;
// Called with a record buffer.
using TDataRecordEvent = TDataEvent<void, void*>;
// A row predicate over a record buffer: true keeps the row visible.
using TDataFilterEvent = TDataEvent<bool, void*>;
// The apply hook of cached updates: update kind, the action (starting at 0
// for each row), whether no later entry has a row of the same status.
using TDataApplyRecordEvent = TDataEvent<void, uint8_t, uint8_t&, bool>;
// Fills calculated fields: (record, destination). With a destination the
// record is copied there and the destination's calculated area is filled;
// with nil the calculated fields of the record are filled in place.
using TDataCalcRecordEvent = TDataEvent<void, void*, void*>;

// Update status and result of a row.
enum : uint8_t { usUnmodified = 0, usModified = 1, usInserted = 2, usDeleted = 3 };
enum : uint8_t { urApplied = 4, urNone = 5 };
// The set of update statuses: bit n for status n.
using TUpdateRecordTypes = uint8_t;
constexpr TUpdateRecordTypes AllUpdateRecordTypes = (1 << usUnmodified) | (1 << usModified) | (1 << usInserted);

// A position in a record store. Item and ItemSerial identify the row while
// it exists (see TBlockManager::IsLiveItem); RecNo is its record number, -1
// when there was no current row.
struct TRecBookmark {
  int32_t DataID = 0;
  PItemHeader Item = nullptr;
  int32_t RecNo = -1;
  uint64_t ItemSerial = 0;
};

// A record set's filter: its text and the expression parsed from it. The
// filter-expression parser provides the concrete class (TData::CreateFilter).
class TFilter : public TObject {
  LX_CLASS(TFilter, TObject)
  TFilter() = default;
  const std::string& GetText() const { return FText; }
  void SetText(std::string value) { FText = std::move(value); }
  // Parses Text; raises for an expression that does not parse.
  virtual void Parse() = 0;
  // Drops the parsed expression.
  virtual void Clear() = 0;
  virtual bool GetHasExpression() const = 0;
  // The expression names a calculated field.
  virtual bool GetUsesCalcFields() const = 0;
  // The expression's value for a record.
  virtual bool Eval(void* recBuf) = 0;

 private:
  std::string FText;
};

// Options of a value comparison (a bit set).
enum : uint8_t {
  coCaseInsensitive = 1,  // text without regard to case
  coPartialKey = 2,       // the second value's leading part as long as the first value
  coContains = 4,         // 0 when the first value occurs in the second, else 1
  coBinary = 8,           // text by character codes instead of the locale's collation
  coNullsLast = 16,       // a null sorts after every value (else before)
};
using TCompareOptions = uint8_t;

// One column of a record store's sort order.
class TSortColumn : public TObject {
  LX_CLASS(TSortColumn, TObject)
  TSortColumn() = default;
  TFieldDesc* FieldDesc = nullptr;  // not owned
  bool DescendingOrder = false;
  uint8_t SortOption = 0;  // 0 case-sensitive, 1 case-insensitive, 2 binary
};

// Kinds of DateTimeToInternal and InternalToDateTime.
enum : int32_t {
  dtkDateTime = 0,      // 64-bit float: day number x 86400000 + milliseconds of the day
  dtkUnchanged = 1,     // the TDateTime itself
  dtkTime = 2,          // 32-bit milliseconds since midnight
  dtkDate = 3,          // 32-bit day number, 0001-01-01 being day 1
  dtkDateTimeUSec = 4,  // 64-bit integer: day number x 86400000000 + microseconds of the day
  dtkTimeUSec = 5,      // 64-bit integer: microseconds since midnight
};

// Date and time values and microseconds.
//
// A dtDate, dtTime or dtDateTime slot holds a TDateTime (days since
// 1899-12-30 in a double, the time of day counted forward from the date's
// midnight also before 1899). Everything that turns such a value into parts
// goes through one exact step: the value is split into its day and the
// fraction of the day (exact in binary floating point), and the fraction
// becomes a whole number of microseconds (rounded to the nearest). Values
// written from microseconds are composed the other way. So:
// - a time of day keeps its microseconds exactly;
// - a date-time keeps them exactly on the days a double resolves finer than
//   a microsecond: |TDateTime| < 65536, that is from 1720-07-26 through
//   2079-06-04; outside that span it is the nearest value the double holds
//   (within 20 microseconds up to the year 9999);
// - the variant reads give the stored value rounded to the microsecond
//   (never to the millisecond), and the variant writes store the variant's
//   date-time as it is;
// - the millisecond forms (kinds 0, 2, 3, those of the converters) round the
//   microseconds to the millisecond, half away from zero; the microsecond
//   forms (kinds 4 and 5) carry the microseconds.

// Microseconds since 0001-01-01 00:00 (day 1 at microsecond 0 is
// 86400000000) of a TDateTime; false for a value that is not finite or lies
// outside the years 1 to 9999.
bool DateTimeToMicroseconds(TDateTime value, int64_t& microseconds);
// The TDateTime of such a count.
TDateTime MicrosecondsToDateTime(int64_t microseconds);
// The TDateTime rounded to the microsecond (unchanged when out of range).
TDateTime RoundDateTimeToMicroseconds(TDateTime value);

// Rounding of a float to scale decimal places, half away from zero; values
// that a scale cannot change (scale <= 0, zero, denormal, |x| >= 2^50, no
// fraction at that scale) are returned unchanged.
double RoundToScale(double value, int32_t scale);

// Hooks around blocking waits (a connect, for example); both unset at load.
using TWaitProc = void (*)();
extern TWaitProc StartWaitProc;
extern TWaitProc StopWaitProc;
void StartWait();
void StopWait();

// The identity counter of record-store data: every InitData of a record
// store that is not a clone takes the next value.
extern std::atomic<int32_t> LastDataID;

// The abstract record set: field descriptors and the layout of a record
// buffer, the string heap, the life cycle (prepare, open, close, reopen,
// clones) and the virtual operations a concrete record set supplies, each
// with its base behaviour.
//
// Record buffer: the slots of the data fields in field order (a dtWideString
// slot at an even offset), one null-indicator byte per descriptor (1 = null)
// at DataSize + FieldNo - 1, rounded up to an even RecordSize; calculated
// fields and their indicators follow at RecordSize (CalcRecordSize bytes).
//
// References: each slot of a complex field (string-heap buffer, blob,
// object, variant) owns one reference. A byte copy of a record shares them
// without references: the copier then adds references (AddRefComplexFields),
// hands them over (the copy replaces the original, which is not released),
// or drops them (a scratch buffer freed with plain FreeRecBuf). Releasing a
// slot's reference always empties the slot. An edit buffer owns one
// reference of every complex value it holds: PostRecord hands them to the
// row (and releases the row's old values), CancelRecord releases them.
//
// Buffers from AllocRecBuf remember the string heap's generation, so that a
// buffer kept across a Close never releases into the heap's new contents.
//
// Construction: each class's constructor creates its own data objects (it
// runs its own part of CreateDataObjects); the most-derived destructor calls
// BeforeDestruction, which closes with the derived behaviour still in place.
class TData : public TObject {
  LX_CLASS(TData, TObject)
  TData();
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;
  ~TData() override;

  // Closes, detaches every clone (and this record set from its source) and
  // frees the data objects. Runs once; later calls do nothing.
  void BeforeDestruction();

  // The record-set class: sizes and classifications of data-type codes and
  // the descriptor class.
  virtual const TDataClass& GetClass() const { return TDataClass::Generic(); }

  // ---- life cycle ----
  virtual void Prepare();
  virtual void Unprepare();
  virtual void Open();
  virtual void Close();
  virtual void Reopen();
  virtual bool GetCanReopen() { return true; }
  bool IsClone() const { return FSource != nullptr; }
  // Shares source's data (nil: only closes).
  virtual void ShareData(TData* source);
  virtual void ReleaseSource();
  void AddClone(TData* clone);
  void RemoveClone(TData* clone);
  void SyncClones();
  int32_t GetCloneCount() const { return FClones ? FClones->Count() : 0; }
  TData* GetSource() const { return FSource; }

  // ---- fields and layout ----
  virtual void InitFields();
  void CallInitFields() { InitFields(); }
  virtual void ClearFields();
  virtual void InitFieldDescs();
  virtual void InitRecordSize();
  virtual int32_t GetIndicatorItemSize() const { return 1; }
  virtual int32_t GetIndicatorSize() const;
  // A new descriptor of the record-set class (the caller owns it).
  TFieldDesc* CreateFieldDesc() const { return GetClass().CreateFieldDesc(); }
  // Appends the child descriptors of a structured field.
  void CreateObjectFields(TObjectType* objectType, TFieldDesc* parent);
  TFieldDesc* FindField(std::string_view name) const { return FFields->FindField(name); }
  // Raises "Field %s not found".
  TFieldDesc* FieldByName(std::string_view name) const { return FFields->FieldByName(name); }
  void DetectBlobFields();
  void DetectComplexFields();

  // ---- record buffers ----
  // A zeroed buffer of RecordSize + CalcRecordSize bytes.
  void AllocRecBuf(void*& recBuf);
  void FreeRecBuf(void* recBuf);
  virtual void InitRecord(void* recBuf);
  void CreateComplexFields(void* recBuf, bool withBlobs);
  virtual void CreateComplexField(void* recBuf, TFieldDesc* field);
  virtual void AddRefComplexFields(void* recBuf, bool createMissing = false);
  void FreeComplexFields(void* recBuf, bool withBlobs);
  virtual void FreeComplexField(void* recBuf, TFieldDesc* field);
  void CopyComplexFields(void* source, void* dest, bool withBlobs);
  virtual void CopyComplexField(void* source, void* dest, TFieldDesc* field);

  // ---- field values (record buffer to caller and back) ----
  virtual bool GetNull(TFieldDesc* field, void* recBuf);
  virtual void SetNull(TFieldDesc* field, void* recBuf, bool value);
  virtual bool GetChanged(TFieldDesc*, void*) { return false; }
  virtual void SetChanged(TFieldDesc*, void*, bool) {}
  // Reads the field into dest in its exchange form; without dest only the
  // null test. destSize: the bytes dest holds, -1 when the caller sized it
  // by the field (Length + 1 characters of text, or the stored length + 1
  // when that is longer). Text that does not fit raises; nothing is cut.
  virtual void GetField(TFieldDesc* field, void* recBuf, void* dest, int32_t& len, bool needConvert, bool& isBlank,
                        int32_t destSize = -1);
  // Writes a value in its exchange form; nil source makes the field null. A
  // value longer than the field raises and leaves the record unchanged.
  virtual void PutField(TFieldDesc* field, void* recBuf, const void* source, int32_t len, bool needConvert = false,
                        bool noRound = false);
  virtual void GetMappedFieldData(TFieldDesc* field, void* valuePtr, int32_t& len, void* dest, bool needConvert,
                                  int32_t destSize = -1);
  virtual void PutMappedFieldData(TFieldDesc* field, void* valuePtr, void* lengthPtr, const void* source,
                                  int32_t len, bool needConvert, bool noRound);
  virtual void* GetMappedDataBuf(TFieldDesc* field, void* valuePtr, int32_t& len, uint16_t& dataType,
                                 bool& hasParent, bool& fixed, bool& owned);
  void* GetFieldValuePtr(void* recBuf, TFieldDesc* field, int32_t& len, uint16_t& dataType, bool& hasParent,
                         bool& fixed, bool& isNull, bool& owned);
  // The bytes GetField writes into a destination for this record's value.
  int32_t GetFieldValueSize(TFieldDesc* field, void* recBuf);
  // Raises when the stored length of a field's value exceeds what its slot
  // (or heap buffer) holds: a damaged record is never read past its end.
  void CheckStoredValueLength(TFieldDesc* field, void* recBuf);
  virtual void GetChildField(TFieldDesc* field, void* recBuf, void*& valuePtr, int32_t& len, bool& isBlank,
                             bool& owned);
  virtual void SetChildField(TFieldDesc* field, void* recBuf, const void* valuePtr, int32_t len);
  virtual bool GetChildFieldIsNull(TFieldDesc* field, void* recBuf);
  // The dotted path of an attribute field below its top-level field.
  std::string GetChildFieldPath(TFieldDesc* field) const;
  // The top-level field of an attribute field.
  static TFieldDesc* GetTopField(TFieldDesc* field);
  static void DateTimeToInternal(const void* source, void* dest, int32_t kind);
  static void InternalToDateTime(const void* source, void* dest, int32_t kind);

  // ---- field values as variants ----
  virtual void GetDataAsVariant(const void* valuePtr, int32_t len, uint16_t dataType, uint16_t subDataType,
                                bool hasParent, bool fixed, Variant& value, bool useOldValue);
  virtual void PutDataAsVariant(void* valuePtr, void* lengthPtr, uint16_t dataType, int32_t lengthLimit,
                                int32_t scale, bool hasParent, const Variant& value, bool noRound);
  virtual void GetFieldAsVariantRaw(TFieldDesc* field, void* recBuf, Variant& value, bool useOldValue = false);
  virtual void GetFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useOldValue = false,
                                 bool mapExtTypes = false);
  virtual void GetMappedDataAsVariant(TFieldDesc* field, void* valuePtr, int32_t len, Variant& value,
                                      bool useOldValue = false, bool mapExtTypes = false);
  virtual void PutFieldAsVariant(TFieldDesc* field, void* recBuf, const Variant& value, bool noRound = false);

  // ---- blobs and objects by field ----
  // Raises "Field is not BLOB".
  TBlob* GetBlob(TFieldDesc* field, void* recBuf);
  // The slot receives the blob (the caller hands over its reference).
  void SetBlob(TFieldDesc* field, void* recBuf, TBlob* blob);
  int64_t GetBlobSize(TFieldDesc* field, void* recBuf, bool asWide = false, bool oldValue = false);
  TSharedObject* GetFieldObject(TFieldDesc* field, void* recBuf);

  // ---- value comparison ----
  // -1, 0 or 1 for two raw values, each given as the address of its slot
  // data (for heap-held and shared values: the slot holding the address),
  // its length (the length word; 0 where a type has none) and data type.
  // fixed: the field is of fixed length (decides which trimming applies).
  virtual int32_t CompareValues(const void* value1, int32_t len1, uint16_t type1, const void* value2,
                                int32_t len2, uint16_t type2, TCompareOptions options, bool fixed);
  // -1, 0 or 1 for one field of two records; nulls first unless coNullsLast.
  int32_t CompareFields(void* recBuf1, void* recBuf2, bool useMapping, TCompareOptions options,
                        TFieldDesc* field);
  // CIS gives coCaseInsensitive, BIN coBinary, anything else nothing.
  virtual TCompareOptions GetSortOptionsMask(const TSortColumn& column) const;

  // ---- navigation, records and editing ----
  virtual bool GetEOF() { return FEof; }
  virtual bool GetBOF() { return FBof; }
  virtual int32_t GetRecordCount() { return FRecordCount; }
  virtual int32_t GetRecordNo() { return -1; }
  virtual void SetRecordNo(int32_t) {}
  virtual void SetToBegin();
  virtual void SetToEnd();
  // The abstract record operations; TData has none (they raise).
  virtual void GetRecord(void* recBuf);
  virtual void GetNextRecord(void* recBuf);
  virtual void GetPriorRecord(void* recBuf);
  virtual void PutRecord(void* recBuf);
  virtual void AppendRecord(void* recBuf);
  virtual void InsertRecord(void* recBuf);
  virtual void UpdateRecord(void* recBuf);
  virtual void DeleteRecord();
  virtual void StoreRecord(void* recBuf);
  virtual void PostRecord(void* recBuf);
  virtual void CancelRecord(void* recBuf);
  virtual void RecordHook(void*, bool) {}
  virtual void ForwardOnlyRelease(void*) {}
  virtual bool ForwardOnlyCheck(void*, int32_t, bool flag) { return flag; }
  virtual void GetBookmark(TRecBookmark& bookmark);
  virtual void SetToBookmark(const TRecBookmark* bookmark);
  virtual bool BookmarkValid(const TRecBookmark* bookmark);
  virtual int32_t CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2);
  virtual void SetFilterRecBuf(void*) {}

  // ---- cached updates (the store's own versions are empty here) ----
  virtual uint8_t GetUpdateStatus() { return usUnmodified; }
  virtual uint8_t GetUpdateResult() { return urNone; }
  virtual bool GetIsChanged() { return false; }
  virtual bool GetUpdatesPending() { return false; }
  virtual void SetUpdateRecordTypes(TUpdateRecordTypes value) { FUpdateRecordTypes = value; }
  virtual void SetApplyBuffers(void* newRecBuf, void* oldRecBuf) {
    FNewRecBuf = newRecBuf;
    FOldRecBuf = oldRecBuf;
  }
  virtual void ApplyUpdates(uint8_t) {}
  virtual void CommitUpdates() {}
  virtual void CancelUpdates() {}
  virtual void RestoreUpdates() {}
  virtual void RevertRecord() {}
  virtual void GetOldRecord(void*) {}
  virtual int32_t ResetOrder() { return 0; }

  // ---- filter ----
  std::string GetFilterText() const { return FFilter ? FFilter->GetText() : std::string(); }
  virtual void SetFilterText(const std::string& text);
  // Rows may be hidden: cached updates, a filter event or a parsed filter.
  bool HasFilter() const;
  TFilter* GetFilter() const { return FFilter; }

  // ---- properties ----
  bool GetActive() const { return FActive; }
  bool GetPrepared() const { return FPrepared; }
  bool GetCachedUpdates() const { return FCachedUpdates; }
  void SetCachedUpdates(bool value) { FCachedUpdates = value; }
  bool GetLocalUpdate() const { return FLocalUpdate; }
  void SetLocalUpdate(bool value) { FLocalUpdate = value; }
  bool GetInApplyUpdates() const { return FInApplyUpdates; }
  bool GetAutoInitFields() const { return FAutoInitFields; }
  void SetAutoInitFields(bool value) { FAutoInitFields = value; }
  bool GetTrimFixedChar() const { return FTrimFixedChar; }
  virtual void SetTrimFixedChar(bool value) { FTrimFixedChar = value; }
  bool GetTrimVarChar() const { return FTrimVarChar; }
  virtual void SetTrimVarChar(bool value) { FTrimVarChar = value; }
  TUpdateRecordTypes GetUpdateRecordTypes() const { return FUpdateRecordTypes; }
  bool GetInPost() const { return FInPost; }
  bool GetHasBlobFields() const { return FHasBlobFields; }
  bool GetHasComplexFields() const { return FHasComplexFields; }
  int32_t GetDataSize() const { return FDataSize; }
  int32_t GetRecordSize() const { return FRecordSize; }
  int32_t GetCalcDataSize() const { return FCalcDataSize; }
  int32_t GetCalcRecordSize() const { return FCalcRecordSize; }
  void* GetFilterRecBuf() const { return FFilterRecBuf; }
  TStringHeap* GetStringHeap() const { return FStringHeap; }
  int32_t GetRecNoOffset() const { return FRecNoOffset; }
  TFieldDescs& GetFields() const { return *FFields; }
  // The connection's option that expands lone line feeds of text read from
  // records; false here.
  virtual bool GetConnectionFlag() { return false; }

  // Events.
  TDataNotifyEvent OnSourceClose;
  TDataRecordEvent OnInsertRecord;
  TDataNotifyEvent OnDeleteRecord;
  TDataRecordEvent OnUpdateRecord;
  TDataApplyRecordEvent OnApplyRecord;
  TDataNotifyEvent OnAfterRevertRecord;
  TDataNotifyEvent OnUpdatesApplied;
  TDataNotifyEvent OnCancelUpdates;
  TDataNotifyEvent OnAfterApplyUpdates;
  TDataNotifyEvent OnFieldsChanged;
  TDataFilterEvent OnFilterRange;
  TDataFilterEvent OnFilterRecord;
  TDataFilterEvent OnFilterCheck;
  TDataNotifyEvent OnFieldDescsCreated;
  TDataCalcRecordEvent OnGetCalcRecord;

 protected:
  virtual void InternalPrepare() {}
  virtual void InternalUnprepare() {}
  virtual void InternalOpen(bool /*disableInitFields*/) {}
  virtual void InternalClose() {}
  virtual void InitData();
  virtual void FreeData();
  virtual void CreateDataObjects();
  virtual void FreeDataObjects();
  virtual void SyncFromSource();
  virtual void ResyncData() { SyncFromSource(); }
  virtual void InternalInitFieldDescs() {}
  // The filter object of SetFilterText; nil when the record set has no
  // filter expressions (a filter text then raises).
  virtual TFilter* CreateFilter() { return nullptr; }

  virtual void DoInsertRecord(void* recBuf) {
    if (OnInsertRecord) OnInsertRecord(recBuf);
  }
  virtual void DoDeleteRecord() {
    if (OnDeleteRecord) OnDeleteRecord();
  }
  virtual void DoUpdateRecord(void* recBuf) {
    if (OnUpdateRecord) OnUpdateRecord(recBuf);
  }
  virtual void DoAfterRevertRecord() {
    if (OnAfterRevertRecord) OnAfterRevertRecord();
  }
  virtual void DoUpdatesApplied() {
    if (OnUpdatesApplied) OnUpdatesApplied();
  }
  virtual void DoCancelUpdates() {
    if (OnCancelUpdates) OnCancelUpdates();
  }
  virtual void DoApplyRecord(uint8_t updateKind, uint8_t& action, bool lastItem) {
    if (OnApplyRecord) OnApplyRecord(updateKind, action, lastItem);
  }
  virtual void DoAfterApplyUpdates() {
    if (OnAfterApplyUpdates) OnAfterApplyUpdates();
  }
  // Copies the row being edited (the current row) into recBuf, byte for
  // byte; the base reads it with GetRecord.
  virtual void ReadCurrentRecord(void* recBuf) { GetRecord(recBuf); }

  // The null-indicator byte of a field.
  uint8_t* IndicatorPtr(TFieldDesc* field, void* recBuf) const {
    auto* rec = static_cast<uint8_t*>(recBuf);
    if (field->GetFieldKind() == fkCalculated) return rec + FRecordSize + FCalcDataSize + field->GetCalcIndex() - 1;
    return rec + FDataSize + field->GetFieldNo() - 1;
  }
  // The heap generation a buffer from AllocRecBuf was last filled under;
  // nil for any other buffer.
  uint64_t* RecBufGeneration(const void* recBuf);
  // A buffer from AllocRecBuf now holds values of the current heap.
  void StampRecBuf(const void* recBuf);
  // Before new references go into a buffer from AllocRecBuf whose values
  // come from an earlier heap: its heap slots are dropped (their buffers are
  // gone), then the buffer is stamped.
  void RefreshRecBuf(void* recBuf);
  void ReleaseHeapSlot(void* slot, const uint64_t* generation);
  void CloseClones();
  void ClearFilterExpression();

  bool FActive = false;
  bool FPrepared = false;
  bool FCachedUpdates = false;
  bool FLocalUpdate = false;
  bool FInApplyUpdates = false;
  void* FNewRecBuf = nullptr;
  void* FOldRecBuf = nullptr;
  bool FAutoInitFields = true;
  bool FTrimFixedChar = false;
  bool FTrimVarChar = false;
  TUpdateRecordTypes FUpdateRecordTypes = AllUpdateRecordTypes;
  bool FInPost = false;
  TFilter* FFilter = nullptr;
  bool FHasBlobFields = false;
  bool FHasComplexFields = false;
  int32_t FDataSize = 0;
  int32_t FRecordSize = 0;
  int32_t FCalcDataSize = 0;
  int32_t FCalcRecordSize = 0;
  void* FFilterRecBuf = nullptr;
  TStringHeap* FStringHeap = nullptr;
  int32_t FRecNoOffset = 0;
  int32_t FRecordCount = 0;
  bool FBof = true;
  bool FEof = true;
  TFieldDescs* FFields = nullptr;
  TData* FSource = nullptr;
  TList* FClones = nullptr;
  TCriticalSection* FCloneLock = nullptr;

 private:
  void CreateOwnDataObjects();
  void SetChildFieldValue(TFieldDesc* field, void* recBuf, const void* valuePtr, int32_t len);
  bool FDestroyed = false;
  std::unordered_map<const void*, uint64_t> FRecBufGenerations;
  // The last buffer looked up there and its entry (nil: not from AllocRecBuf).
  const void* FGenCacheKey = nullptr;
  uint64_t* FGenCacheValue = nullptr;
};

// The in-memory record store: rows in items of record blocks, linked in row
// order, with navigation, record numbers, bookmarks, editing and visibility.
// The access layer's record set derives from it: its fetch appends items
// behind LastItem and renumbers them (RenumberItems), and it answers
// FetchNext when navigation runs past the last row fetched so far.
// An entry of the cached-updates list: a changed row and, once a
// modification of it was applied, its values from before that apply.
class TCacheItem : public TObject {
  LX_CLASS(TCacheItem, TObject)
  TCacheItem() = default;
  PItemHeader Item = nullptr;
  PItemHeader OriginalItem = nullptr;  // owned by the store
  TCacheItem* Next = nullptr;
};

// Update kinds, as a set of bits for ApplyUpdates.
enum : uint8_t { ukModify = 0, ukInsert = 1, ukDelete = 2 };
constexpr uint8_t AllUpdateKinds = 7;
// Apply actions the hook may answer.
enum : uint8_t { uaSkip = 2, uaRetry = 3, uaDefer = 6 };

class TMemData : public TData {
  LX_CLASS(TMemData, TData)
  TMemData();
  ~TMemData() override;

  void ShareData(TData* source) override;
  void ReleaseSource() override;
  void Reopen() override;
  void InitFields() override;

  bool GetEOF() override { return !FCurrentItem && FEof; }
  bool GetBOF() override { return !FCurrentItem && FBof; }
  int32_t GetRecordNo() override;
  // Makes the visible row of that number current, fetching further rows
  // when it lies beyond the rows fetched; nothing when there is none.
  void SetRecordNo(int32_t recNo) override;
  void SetToBegin() override;
  void SetToEnd() override;

  void GetRecord(void* recBuf) override;
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  void PutRecord(void* recBuf) override;
  void AppendRecord(void* recBuf) override;
  void InsertRecord(void* recBuf) override;
  void UpdateRecord(void* recBuf) override;
  void DeleteRecord() override;
  void PostRecord(void* recBuf) override;

  void GetBookmark(TRecBookmark& bookmark) override;
  void SetToBookmark(const TRecBookmark* bookmark) override;
  bool BookmarkValid(const TRecBookmark* bookmark) override;
  int32_t CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2) override;
  int32_t ResetOrder() override;
  void SetFilterRecBuf(void* recBuf) override;

  // ---- cached updates ----
  bool GetUpdatesPending() override;
  void SetUpdateRecordTypes(TUpdateRecordTypes value) override;
  uint8_t GetUpdateStatus() override;
  uint8_t GetUpdateResult() override;
  bool GetIsChanged() override;
  void ApplyUpdates(uint8_t updateKinds) override;
  void CommitUpdates() override;
  void CancelUpdates() override;
  void RestoreUpdates() override;
  void RevertRecord() override;
  void GetOldRecord(void* recBuf) override;
  TCacheItem* GetCacheFirst() const { return FCacheFirst; }

  // Asks for more rows; true when some were added. A clone asks its source.
  virtual bool FetchNext(bool backward);
  virtual void InitItem(PItemHeader item);
  // Unlinks the item, releases its values and returns it to BlockMan.
  virtual void RemoveItem(PItemHeader item);
  // Called before a sort order text is parsed; a record set that cannot
  // be sorted raises here.
  virtual void CheckIndexFieldNames() {}

  // ---- sort order ----
  // The sort order text: fields separated by ";" or ",", each followed
  // by at most one of DESC/ASC and one of CIS/CS/BIN; "[...]" encloses a
  // name with blanks. Setting it on an active store sorts the rows.
  const std::string& GetIndexFieldNames() const { return FIndexFieldNames; }
  virtual void SetIndexFieldNames(const std::string& text);
  // Rebuilds the sort columns from IndexFieldNames; raises "Field %s not
  // found" and "Invalid IndexFieldNames format!".
  void ParseIndexFieldNames();
  virtual void InitSortColumn(TSortColumn& column);
  void ClearSortColumns();
  int32_t GetSortColumnCount() const { return FSortColumns ? FSortColumns->Count() : 0; }
  TSortColumn* GetSortColumn(int32_t index) const {
    return static_cast<TSortColumn*>(FSortColumns->GetObject(index));
  }
  // Sorts the rows by the sort columns (stable: rows of equal keys keep
  // their order), or restores the natural order when there are none.
  virtual void SortItems();
  // -1, 0 or 1 for two records by all sort columns.
  int32_t CompareRecords(void* recBuf1, void* recBuf2);
  // Moves the current row towards the end (direction > 0) or the start
  // (< 0) by neighbour exchanges to its sort position.
  void MoveCurrentItem(int32_t direction);
  void ClearFields() override;

  bool GotoItem(PItemHeader item);
  PItemHeader GetCurrentItem() const { return FCurrentItem; }
  PItemHeader GetFirstItem() const { return FFirstItem; }
  PItemHeader GetLastItem() const { return FLastItem; }
  TBlockManager& GetBlockMan() const { return *FBlockMan; }
  int32_t GetDataID() const { return FDataID; }
  // The row is hidden (by its cached-update status or the filters).
  bool OmitRecord(PItemHeader item);
  // Renumbering: mode 0 after an insert, 1 after a delete, 2 all rows.
  void ReorderItems(PItemHeader item, int32_t mode);
  // Numbers the rows from fromItem on (after a fetch appended them).
  void RenumberItems(PItemHeader fromItem, bool noCount, bool backward);
  void CalcFieldsForItems(PItemHeader fromItem, PItemHeader toItem);
  // Links fetched items (already holding their records) behind the last
  // row, in order: first .. last through their Next links. Does not number.
  void AppendItems(PItemHeader first, PItemHeader last);

 protected:
  void InitData() override;
  void FreeData() override;
  void CreateDataObjects() override;
  void FreeDataObjects() override;
  void SyncFromSource() override;
  void ReadCurrentRecord(void* recBuf) override;
  void InternalInsert(void* recBuf);
  void InternalDeleteItem();
  // Cached-updates bookkeeping of an edit of the current row (before its
  // new values are stored) and of its deletion.
  void CacheEdit();
  void CacheDelete();
  void AddCacheItem(PItemHeader item);
  void RemoveCacheItem(PItemHeader item);
  void FreeCacheItem(TCacheItem* entry);
  void RevertItem(PItemHeader item);
  void RestoreFromRollback(PItemHeader item);
  // A new item outside the row list holding a copy of the record with
  // references of its own.
  PItemHeader CopyItem(PItemHeader source);
  void FreeCopy(PItemHeader item);
  void FreeCacheItems();
  // A row's visibility changed after it was written: count and renumber.
  void VisibilityChanged(PItemHeader item, bool wasVisible);

  int32_t FDataID = 0;
  // Owned unless this is a clone (then its source's).
  TLxObjectList* FSortColumns = nullptr;
  std::string FIndexFieldNames;
  bool FOriginalOrderSaved = false;
  PItemHeader FFirstItem = nullptr;
  PItemHeader FLastItem = nullptr;
  PItemHeader FCurrentItem = nullptr;
  TBlockManager* FBlockMan = nullptr;
  TCacheItem* FCacheFirst = nullptr;  // owned unless a clone
  TCacheItem* FCacheLast = nullptr;

 private:
  void CreateOwnDataObjects();
  PItemHeader NewItem();
  // The record store that owns the shared rows (this one unless a clone).
  TMemData* DataOwner();
  // Calls visit for the owner of the shared rows and every clone below it.
  void ForEachSharer(const std::function<void(TMemData*)>& visit);
  static void VisitSharers(TMemData* node, const std::function<void(TMemData*)>& visit);
  // A clone that changed the shared list hands its ends, count and offset
  // to its source and the other clones.
  void ShareListState();
  // Exchanges an item with its successor in the row list.
  void SwapWithNext(PItemHeader item);
  // Stable merge sort of the row list; before(a, b) > 0 puts b first.
  void SortList(const std::function<int32_t(PItemHeader, PItemHeader)>& compare);
  void FreeSortBuffers();
  void* FFilterScratch = nullptr;
  void* FSortBuf1 = nullptr;
  void* FSortBuf2 = nullptr;
};
