// The converter registry: hash tables of fetch and on-demand converters
// keyed by pairs of 16-bit codes, and the manager that registers the
// conversions between the generic data types.
#include <bit>
#include <climits>

#include "datatypemap/LxDataTypeMap.h"

namespace {

// Raised for a negative capacity, one below the number of entries held, and one beyond the table
// limit.
constexpr const char* SListCapacityError = "List capacity out of bounds";
constexpr const char* SDuplicateItem = "List does not allow duplicates";
// Tables larger than this are refused as out of bounds.
constexpr int32_t MaxTableSize = 1 << 28;

// -1 stands for "unknown" in the value and for "open" in a bound. InRange(10, 1, 20) and
// InRange(10, -1, 20) hold, InRange(10, -1, 8) does not, and InRange(-1, 5, 8) holds because an
// unknown value fits any range. Both bounds are inclusive.
bool InRange(int32_t value, int32_t min, int32_t max) {
  return value == -1 || ((min == -1 || value >= min) && (max == -1 || value <= max));
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

TFetchConverter::TFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                                 int32_t dbScaleMax, uint16_t fieldType, uint16_t storageType,
                                 TDataConverter getDataConverter, TDataConverter putDataConverter)
    : DBType(dbType), DBLengthMin(dbLengthMin), DBLengthMax(dbLengthMax), DBScaleMin(dbScaleMin),
      DBScaleMax(dbScaleMax), FieldType(fieldType), StorageType(storageType), GetDataConverter(getDataConverter),
      PutDataConverter(putDataConverter) {}

// The two data converters share one type and so do the two size converters, so the compiler does
// not notice when get and put are swapped in a call. Either size converter may be null, as
// GenericSizeConverters leaves it for many pairs.
TOnDemandConverter::TOnDemandConverter(uint16_t sourceType, uint16_t targetType, TDataConverter getDataConverter,
                                       TDataConverter putDataConverter, TSizeConverter getSizeConverter,
                                       TSizeConverter putSizeConverter)
    : SourceType(sourceType), TargetType(targetType), GetSizeConverter(getSizeConverter),
      PutSizeConverter(putSizeConverter), GetDataConverter(getDataConverter), PutDataConverter(putDataConverter) {}

// ---------------------------------------------------------------------------
// Dictionaries

TConverterDictionary::TConverterDictionary(int32_t capacity) {
  // Rejects a negative capacity before any table is built. A capacity of 0 allocates nothing; the
  // first Add then grows the table to 4 slots.
  if (capacity < 0) throw EDataTypeMappingError(SListCapacityError);
  SetCapacity(capacity);
}

// The dictionary owns its entries, so they are deleted with it. The deletion goes through a
// TObject pointer and therefore relies on a virtual destructor there.
TConverterDictionary::~TConverterDictionary() { Clear(); }

// Mixes the two codes with different shifts, so that swapping them normally gives another hash:
// (1, 2) gives 5204 and (2, 1) gives 8844. That matters because a conversion and its reverse are
// separate keys. The result must never be 0, since 0 marks an empty slot. The inputs have 16 bits
// and the largest shift is 12, so h stays below 2^28, and adding 1 makes it positive without
// wrapping.
uint32_t TConverterDictionary::HashOf(uint16_t a, uint16_t b) {
  uint32_t x = a, y = b;
  uint32_t h = (x == 0 && y == 0) ? 42u : ((x ^ y) ^ (y << 3) ^ (x << 6) ^ (y << 9) ^ (x << 12));
  return ((h & 0x7FFFFFFFu) + 1) & 0x7FFFFFFFu;
}

// Takes a number of entries to make room for and turns it into a table size, which is a power of
// two. A request equal to the present table size changes nothing.
void TConverterDictionary::SetCapacity(int32_t n) {
  if (n == GetTableSize()) return;
  // 0 frees every entry; any other capacity must hold them.
  if (n == 0) {
    Clear();
    return;
  }
  // FCount entries have to find a place in the new table, so a smaller capacity is refused before
  // anything is moved.
  if (n < FCount) throw EDataTypeMappingError(SListCapacityError);
  // The size may be doubled below. With n at most half of MaxTableSize, the rounded size is at
  // most 2^27 and the doubled one at most 2^28, exactly the limit.
  if (n > MaxTableSize / 2) throw EDataTypeMappingError(SListCapacityError);
  // The probing code uses size - 1 as a bit mask, which works only for powers of two.
  // std::bit_ceil rounds up, so 100 gives 128, and anything below 4 gives 4.
  int32_t size = static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(n < 4 ? 4 : n)));
  // Keeps the requested number within three quarters of the slots. For 256 the rounded size is
  // 256, three quarters are 192, so the table gets 512 slots; for 5 the size 8 is enough, since 6
  // covers it. This also leaves empty slots, without which a probe would not end.
  if (size / 2 + size / 4 < n) size *= 2;
  Rehash(size);
}

// Called by Add when the entry count has reached FGrowLimit. Doubling keeps the size a power of
// two: 0, 4, 8, 16 and so on.
void TConverterDictionary::Grow() {
  int32_t size = GetTableSize();
  // Checked before doubling, so a table that already has MaxTableSize slots is left unchanged when
  // the error is thrown.
  if (size >= MaxTableSize) throw EDataTypeMappingError(SListCapacityError);
  Rehash(size == 0 ? 4 : size * 2);
}

// Moves the entries into a new table of newSize slots. Only the pointers move, so entries handed
// out earlier by Find stay valid, while slot indexes do not. newSize has to be a power of two and
// larger than the number of entries, or the search for a free slot would not end. FCount is
// unchanged, because the same entries remain.
void TConverterDictionary::Rehash(int32_t newSize) {
  std::vector<TConverterDictionaryItem> old;
  old.swap(FItems);
  FItems.assign(static_cast<size_t>(newSize), TConverterDictionaryItem{0, nullptr});
  // Add grows the table once half of the slots are used, which keeps the probe paths short and
  // makes sure there is an empty slot to stop at.
  FGrowLimit = newSize / 2;
  for (const TConverterDictionaryItem& item : old) {
    if (item.Hash == 0) continue;
    // The entries are already known to be distinct, so the first free slot is enough and no
    // comparison is made. The stored hash is reused, and the base class needs to know nothing
    // about the entry's key.
    int32_t slot = ~FindFreeSlot(item.Hash);
    FItems[static_cast<size_t>(slot)] = item;
  }
}

// Returns the complement of the slot index, the same form in which Probe reports a missing entry,
// so Store can take either. Slot 4 comes back as -5. The loop ends only if the table has an empty
// slot.
int32_t TConverterDictionary::FindFreeSlot(uint32_t hash) const {
  // A table without slots has no mask to work with. INT32_MIN is negative like the other "not
  // found" results, but it names no slot and must not reach Store.
  if (FItems.empty()) return INT32_MIN;
  uint32_t mask = static_cast<uint32_t>(FItems.size()) - 1;
  // The search starts at the slot given by the low bits of the hash and wraps at the end: in 8
  // slots hash 5204 starts at slot 4, then 5, 6, 7, 0.
  for (uint32_t i = hash & mask;; i = (i + 1) & mask)
    if (FItems[i].Hash == 0) return ~static_cast<int32_t>(i);
}

// Deletes the entries and returns the dictionary to its empty state, ready for further use.
// Pointers obtained from Find are dangling afterwards.
void TConverterDictionary::Clear() {
  for (TConverterDictionaryItem& item : FItems)
    if (item.Hash != 0) delete item.Entry;
  FItems.clear();
  FItems.shrink_to_fit();
  FCount = 0;
  // With count and limit both 0, the next Add calls Grow first and so gets a table before it
  // searches one.
  FGrowLimit = 0;
}

// Takes the negative result of a failed search and turns it back into a slot: -5 is slot 4. That
// result must come from the present table; a Grow in between would make it point to a wrong place.
// The dictionary owns the entry from here on.
void TConverterDictionary::Store(int32_t freeSlotComplement, uint32_t hash, TObject* entry) {
  FItems[static_cast<size_t>(~freeSlotComplement)] = TConverterDictionaryItem{hash, entry};
  ++FCount;
}

namespace {

// Walks the probe path of hash until an empty slot; match(entry) decides.
template <class TEntry, class TMatch>
int32_t Probe(const std::vector<TConverterDictionaryItem>& items, uint32_t hash, TMatch match) {
  // Find treats this negative value as "not found", so lookups work on a cleared dictionary too.
  if (items.empty()) return INT32_MIN;
  uint32_t mask = static_cast<uint32_t>(items.size()) - 1;
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    const TConverterDictionaryItem& item = items[i];
    // A new entry goes into the first empty slot of its path, so an entry that exists must be met
    // before an empty slot. The complement tells the caller where to insert.
    if (item.Hash == 0) return ~static_cast<int32_t>(i);
    // Equal hashes do not prove equal keys, so match compares the real fields. Checking the hash
    // first avoids touching the entry in most other slots. The cast is unchecked: TEntry has to be
    // the type that this dictionary stores.
    if (item.Hash == hash && match(*static_cast<const TEntry*>(item.Entry))) return static_cast<int32_t>(i);
  }
}

}  // namespace

// Looks for an entry with exactly these bounds, which is what Add needs to detect duplicates. The
// bounds are not part of the hash, so converters for the same two types with different ranges
// share a probe path and may coexist.
int32_t TFetchConverterDictionary::FindIndex(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                             int32_t dbScaleMin, int32_t dbScaleMax, uint16_t fieldType) const {
  return Probe<TFetchConverter>(FItems, HashOf(dbType, fieldType), [&](const TFetchConverter& e) {
    return e.DBType == dbType && e.FieldType == fieldType && e.DBLengthMin == dbLengthMin &&
           e.DBLengthMax == dbLengthMax && e.DBScaleMin == dbScaleMin && e.DBScaleMax == dbScaleMax;
  });
}

// Looks for an entry whose ranges contain the given length and scale. Add refuses only identical
// bounds, so ranges may overlap, and then the first one on the probe path wins. A rehash can
// change that order when the path wraps past the end of the table, so nothing should depend on
// which of two overlapping entries is found.
int32_t TFetchConverterDictionary::FindMatchIndex(uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                                  uint16_t fieldType) const {
  return Probe<TFetchConverter>(FItems, HashOf(dbType, fieldType), [&](const TFetchConverter& e) {
    return e.DBType == dbType && e.FieldType == fieldType && InRange(dbLength, e.DBLengthMin, e.DBLengthMax) &&
           InRange(dbScale, e.DBScaleMin, e.DBScaleMax);
  });
}

// Either number may be -1 when it is unknown, and then any range for it fits. The entry still
// belongs to the dictionary; the caller must not delete it, and may use it until Clear.
TFetchConverter* TFetchConverterDictionary::Find(uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                                 uint16_t fieldType) const {
  int32_t i = FindMatchIndex(dbType, dbLength, dbScale, fieldType);
  return i >= 0 ? static_cast<TFetchConverter*>(FItems[static_cast<size_t>(i)].Entry) : nullptr;
}

void TFetchConverterDictionary::Add(TFetchConverter* entry) {
  // Ownership is taken at once, so the entry is deleted if growing fails or a duplicate is found.
  // The caller must not use or delete it after an exception.
  std::unique_ptr<TFetchConverter> owned(entry);
  // Growing comes before the search, because the index found below is valid only for the table it
  // was found in. It also gives an empty dictionary its first slots. The price is that a rejected
  // duplicate may still enlarge the table.
  if (FCount >= FGrowLimit) Grow();
  int32_t i = FindIndex(entry->DBType, entry->DBLengthMin, entry->DBLengthMax, entry->DBScaleMin,
                        entry->DBScaleMax, entry->FieldType);
  // A result of 0 or more is the slot of an equal entry; a negative one is the complement of the
  // free slot that Store needs.
  if (i >= 0) throw EDataTypeMappingError(SDuplicateItem);
  // release gives up the pointer without deleting it, so the raw entry pointer can still be read
  // for the hash whichever argument is evaluated first.
  Store(i, HashOf(entry->DBType, entry->FieldType), owned.release());
}

// The ordered pair is the whole key here, without ranges, so each source and target has at most
// one converter. dtString to dtDate and dtDate to dtString are different entries.
int32_t TOnDemandConverterDictionary::FindIndex(uint16_t sourceType, uint16_t targetType) const {
  return Probe<TOnDemandConverter>(FItems, HashOf(sourceType, targetType), [&](const TOnDemandConverter& e) {
    return e.SourceType == sourceType && e.TargetType == targetType;
  });
}

// Gives null when the pair was not registered. It does not try the reverse pair or a route through
// a third type.
TOnDemandConverter* TOnDemandConverterDictionary::Find(uint16_t sourceType, uint16_t targetType) const {
  int32_t i = FindIndex(sourceType, targetType);
  return i >= 0 ? static_cast<TOnDemandConverter*>(FItems[static_cast<size_t>(i)].Entry) : nullptr;
}

// Same contract as for the fetch converters: the entry is owned from the first line, deleted on
// failure, and refused if its pair is already present.
void TOnDemandConverterDictionary::Add(TOnDemandConverter* entry) {
  std::unique_ptr<TOnDemandConverter> owned(entry);
  // Has to stay ahead of FindIndex, as Grow moves every entry to a new slot.
  if (FCount >= FGrowLimit) Grow();
  int32_t i = FindIndex(entry->SourceType, entry->TargetType);
  if (i >= 0) throw EDataTypeMappingError(SDuplicateItem);
  Store(i, HashOf(entry->SourceType, entry->TargetType), owned.release());
}

// ---------------------------------------------------------------------------
// Manager

TConverterManager::TConverterManager()
    : FFetchConverters(std::make_unique<TFetchConverterDictionary>(256)),
      FOnDemandConverters(std::make_unique<TOnDemandConverterDictionary>(1024)) {
  // Fills only the on-demand table; the fetch table starts without entries and is filled through
  // the Add...FetchConverter methods. An exception for a pair registered twice would leave this
  // constructor, so such a mistake shows as soon as a manager is created.
  RegisterGenericConverters();
}

TConverterManager::~TConverterManager() {
  ClearFetchConverters();
  ClearOnDemandConverters();
}

// Registers a plain fetch mapping: all four bounds are -1, so any length and scale match, the
// storage type equals the field type, and no data converters are set.
void TConverterManager::AddFetchConverter(uint16_t dbType, uint16_t fieldType) {
  AddFetchConverterEntry(new TFetchConverter(dbType, -1, -1, -1, -1, fieldType, fieldType, nullptr, nullptr));
}

// For values stored in another type than the field's, with converters between the two. Length and
// scale are left open.
void TConverterManager::AddStoredFetchConverter(uint16_t dbType, uint16_t fieldType, uint16_t storageType,
                                                TDataConverter getDataConverter,
                                                TDataConverter putDataConverter) {
  AddFetchConverterEntry(
      new TFetchConverter(dbType, -1, -1, -1, -1, fieldType, storageType, getDataConverter, putDataConverter));
}

// The full form, for database types whose field type depends on length or scale. Each bound can be
// left open with -1, and several ranges can be registered for the same two types.
void TConverterManager::AddRangedFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                                int32_t dbScaleMin, int32_t dbScaleMax, uint16_t fieldType,
                                                uint16_t storageType, TDataConverter getDataConverter,
                                                TDataConverter putDataConverter) {
  AddFetchConverterEntry(new TFetchConverter(dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax, fieldType,
                                             storageType, getDataConverter, putDataConverter));
}

// Hands the entry over to the dictionary, which owns it even when it throws.
void TConverterManager::AddFetchConverterEntry(TFetchConverter* entry) { FFetchConverters->Add(entry); }

// The data converters come before the size converters in both this call and the entry's
// constructor, so the arguments are passed on in the same order.
void TConverterManager::AddOnDemandConverter(uint16_t sourceType, uint16_t targetType,
                                             TDataConverter getDataConverter, TDataConverter putDataConverter,
                                             TSizeConverter getSizeConverter, TSizeConverter putSizeConverter) {
  AddOnDemandConverterEntry(new TOnDemandConverter(sourceType, targetType, getDataConverter, putDataConverter,
                                                   getSizeConverter, putSizeConverter));
}

void TConverterManager::AddOnDemandConverterEntry(TOnDemandConverter* entry) { FOnDemandConverters->Add(entry); }

// The result is null if no range fits, and otherwise points to an entry the manager keeps.
TFetchConverter* TConverterManager::FindFetchConverter(uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                                       uint16_t fieldType) const {
  return FFetchConverters->Find(dbType, dbLength, dbScale, fieldType);
}

TOnDemandConverter* TConverterManager::FindOnDemandConverter(uint16_t sourceType, uint16_t targetType) const {
  return FOnDemandConverters->Find(sourceType, targetType);
}

// Entries returned by FindFetchConverter are deleted here, so they must not be in use any more.
// The on-demand table is not affected.
void TConverterManager::ClearFetchConverters() { FFetchConverters->Clear(); }
void TConverterManager::ClearOnDemandConverters() { FOnDemandConverters->Clear(); }

// ---------------------------------------------------------------------------
// Registration of the generic conversions

namespace {

// A linear search, sufficient because the lists are short and it runs only during registration.
bool IsOneOf(uint16_t type, std::initializer_list<uint16_t> types) {
  for (uint16_t t : types)
    if (t == type) return true;
  return false;
}

// The size converters of a generic pair.
void GenericSizeConverters(uint16_t source, uint16_t target, TSizeConverter& getSize, TSizeConverter& putSize) {
  using S = TSizeConverters;
  // The order of the tests below counts: decimal targets are settled first, then dtGuid on either
  // side, and what remains is text and bytes. Each of the earlier groups returns even when it has
  // chosen nothing.
  const std::initializer_list<uint16_t> decimals = {dtBCD, dtFMTBCD};
  const std::initializer_list<uint16_t> texts = {dtString, dtExtString, dtWideString, dtExtWideString};
  const std::initializer_list<uint16_t> byteTypes = {dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes};
  // Both outputs are set before any test, so a pair that matches none of them, such as dtInt32 to
  // dtString, gets null for both.
  getSize = putSize = nullptr;
  if (IsOneOf(target, decimals)) {
    if (IsOneOf(source, decimals)) {
      // Between the two decimal types the size converter is the same in both directions.
      getSize = putSize = &S::CopySize;
    } else if (IsOneOf(source, {dtBoolean, dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64,
                                dtUInt64, dtSingle, dtFloat, dtCurrency, dtExtended, dtString, dtWideString,
                                dtExtString, dtExtWideString, dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes})) {
      // Numbers, text and bytes as the source of a decimal use ZeroSize both ways. dtMemo,
      // dtWideMemo, dtBlob and dtVariant are not listed, so their decimal pairs keep null.
      getSize = putSize = &S::ZeroSize;
    }
    return;
  }
  if (target == dtGuid) {
    // Only the get side is set for dtGuid targets; putSize stays null.
    if (IsOneOf(source, texts) || IsOneOf(source, byteTypes)) getSize = &S::GuidSize;
    return;
  }
  if (source == dtGuid) {
    // The byte list is shorter than byteTypes: dtExtBytes is left out, in line with the
    // registrations for dtGuid below, which do not include it as a target.
    if (IsOneOf(target, texts) || IsOneOf(target, {dtBytes, dtVarBytes, dtExtVarBytes})) getSize = &S::GuidSize;
    return;
  }
  bool textSource = IsOneOf(source, texts), byteSource = IsOneOf(source, byteTypes);
  // Lengths are carried over where both sides are text, where both are bytes, and between bytes
  // and the narrow string types. Wide strings against bytes differ: dtWideString to dtBytes uses
  // DoubleSize and dtBytes to dtWideString uses HalfSize, matching two bytes per character. Only
  // getSize is set in this chain, so putSize is null for all these pairs.
  if ((textSource && IsOneOf(target, texts)) || (byteSource && IsOneOf(target, byteTypes)) ||
      (byteSource && IsOneOf(target, {dtString, dtExtString})) ||
      (IsOneOf(source, {dtString, dtExtString}) && IsOneOf(target, {dtBytes, dtVarBytes, dtExtVarBytes})))
    getSize = &S::CopySize;
  else if (IsOneOf(source, {dtWideString, dtExtWideString}) && IsOneOf(target, {dtBytes, dtVarBytes, dtExtVarBytes}))
    getSize = &S::DoubleSize;
  else if (byteSource && IsOneOf(target, {dtWideString, dtExtWideString}))
    getSize = &S::HalfSize;
}

}  // namespace

void TConverterManager::RegisterGenericConverters() {
  using C = TDataConverters;
  // Adds the matching size converters to a pair, so the table below has to name only the data
  // converters.
  auto add = [this](uint16_t source, uint16_t target, TDataConverter getData, TDataConverter putData) {
    // Left uninitialized here because GenericSizeConverters assigns both before it does anything
    // else.
    TSizeConverter getSize, putSize;
    GenericSizeConverters(source, target, getSize, putSize);
    AddOnDemandConverter(source, target, getData, putData, getSize, putSize);
  };
  // One call per ordered pair: <Source>To<Target> reads, <Target>To<Source>
  // writes back. PAIRX names the converters a pair shares with another.
#define PAIR(S, T) add(dt##S, dt##T, &C::S##To##T, &C::T##To##S)
// Get reads type S and writes type T, Put does the reverse. The pair is still registered under its
// own two types, whatever converters it borrows.
#define PAIRX(S, T, Get, Put) add(dt##S, dt##T, &C::Get, &C::Put)
  // dtBoolean: 22
  PAIR(Boolean, Int8);
  // Each converter normally serves in two entries. BooleanToUInt8 is the get side here and the put
  // side of the entry from dtUInt8 to dtBoolean, so a change to it affects both.
  PAIR(Boolean, UInt8);
  PAIR(Boolean, Int16);
  PAIR(Boolean, UInt16);
  PAIR(Boolean, Int32);
  PAIR(Boolean, UInt32);
  PAIR(Boolean, Int64);
  PAIR(Boolean, UInt64);
  PAIR(Boolean, Single);
  PAIR(Boolean, Float);
  // dtCurrency holds a double just as dtFloat does, which is why it borrows the Float converters
  // throughout this table.
  PAIRX(Boolean, Currency, BooleanToFloat, FloatToBoolean);
  PAIR(Boolean, Extended);
  PAIR(Boolean, BCD);
  PAIR(Boolean, FMTBCD);
  PAIR(Boolean, String);
  PAIR(Boolean, ExtString);
  PAIR(Boolean, WideString);
  PAIR(Boolean, ExtWideString);
  PAIR(Boolean, Bytes);
  PAIR(Boolean, VarBytes);
  PAIR(Boolean, ExtVarBytes);
  // No entry leads from dtBoolean to dtExtBytes, dtMemo, dtWideMemo or dtBlob, so a lookup for
  // those gives null. The conversions exist all the same, as the put side of the entries that
  // start from those types. The numeric types are handled in the same way.
  PAIR(Boolean, Variant);
  // dtInt8: 22
  PAIR(Int8, Boolean);
  PAIR(Int8, UInt8);
  PAIR(Int8, Int16);
  PAIR(Int8, UInt16);
  PAIR(Int8, Int32);
  PAIR(Int8, UInt32);
  PAIR(Int8, Int64);
  PAIR(Int8, UInt64);
  PAIR(Int8, Single);
  PAIR(Int8, Float);
  // Int8ToFloat stores a double, so 5 arrives in the dtCurrency slot as 5.0 and needs no further
  // scaling.
  PAIRX(Int8, Currency, Int8ToFloat, FloatToInt8);
  PAIR(Int8, Extended);
  PAIR(Int8, BCD);
  PAIR(Int8, FMTBCD);
  PAIR(Int8, String);
  PAIR(Int8, ExtString);
  PAIR(Int8, WideString);
  PAIR(Int8, ExtWideString);
  PAIR(Int8, Bytes);
  PAIR(Int8, VarBytes);
  PAIR(Int8, ExtVarBytes);
  PAIR(Int8, Variant);
  // dtUInt8: 22
  PAIR(UInt8, Boolean);
  // The two types have the same width but different ranges, 200 for example being too large for
  // dtInt8, so the get side goes through a range check and is not a copy of the byte.
  PAIR(UInt8, Int8);
  PAIR(UInt8, Int16);
  PAIR(UInt8, UInt16);
  PAIR(UInt8, Int32);
  PAIR(UInt8, UInt32);
  PAIR(UInt8, Int64);
  PAIR(UInt8, UInt64);
  PAIR(UInt8, Single);
  PAIR(UInt8, Float);
  PAIRX(UInt8, Currency, UInt8ToFloat, FloatToUInt8);
  PAIR(UInt8, Extended);
  PAIR(UInt8, BCD);
  PAIR(UInt8, FMTBCD);
  PAIR(UInt8, String);
  PAIR(UInt8, ExtString);
  PAIR(UInt8, WideString);
  PAIR(UInt8, ExtWideString);
  PAIR(UInt8, Bytes);
  PAIR(UInt8, VarBytes);
  PAIR(UInt8, ExtVarBytes);
  PAIR(UInt8, Variant);
  // dtInt16: 22
  PAIR(Int16, Boolean);
  PAIR(Int16, Int8);
  PAIR(Int16, UInt8);
  PAIR(Int16, Int32);
  // The order of the calls within a group has no effect: every pair is unique, and a lookup finds
  // it wherever it was stored.
  PAIR(Int16, UInt16);
  PAIR(Int16, UInt32);
  PAIR(Int16, Int64);
  PAIR(Int16, UInt64);
  PAIR(Int16, Single);
  PAIR(Int16, Float);
  PAIRX(Int16, Currency, Int16ToFloat, FloatToInt16);
  PAIR(Int16, Extended);
  PAIR(Int16, BCD);
  PAIR(Int16, FMTBCD);
  PAIR(Int16, String);
  PAIR(Int16, ExtString);
  PAIR(Int16, WideString);
  PAIR(Int16, ExtWideString);
  PAIR(Int16, Bytes);
  PAIR(Int16, VarBytes);
  PAIR(Int16, ExtVarBytes);
  PAIR(Int16, Variant);
  // dtUInt16: 22
  PAIR(UInt16, Boolean);
  PAIR(UInt16, Int8);
  PAIR(UInt16, UInt8);
  PAIR(UInt16, Int16);
  PAIR(UInt16, Int32);
  PAIR(UInt16, UInt32);
  PAIR(UInt16, Int64);
  PAIR(UInt16, UInt64);
  PAIR(UInt16, Single);
  PAIR(UInt16, Float);
  PAIRX(UInt16, Currency, UInt16ToFloat, FloatToUInt16);
  PAIR(UInt16, Extended);
  PAIR(UInt16, BCD);
  PAIR(UInt16, FMTBCD);
  PAIR(UInt16, String);
  PAIR(UInt16, ExtString);
  PAIR(UInt16, WideString);
  PAIR(UInt16, ExtWideString);
  PAIR(UInt16, Bytes);
  PAIR(UInt16, VarBytes);
  PAIR(UInt16, ExtVarBytes);
  PAIR(UInt16, Variant);
  // dtInt32: 22
  PAIR(Int32, Boolean);
  PAIR(Int32, Int8);
  PAIR(Int32, UInt8);
  PAIR(Int32, Int16);
  PAIR(Int32, UInt16);
  PAIR(Int32, UInt32);
  PAIR(Int32, Int64);
  PAIR(Int32, UInt64);
  PAIR(Int32, Single);
  PAIR(Int32, Float);
  // Every 32-bit integer fits a double exactly, so the get side loses nothing.
  PAIRX(Int32, Currency, Int32ToFloat, FloatToInt32);
  PAIR(Int32, Extended);
  PAIR(Int32, BCD);
  PAIR(Int32, FMTBCD);
  PAIR(Int32, String);
  PAIR(Int32, ExtString);
  PAIR(Int32, WideString);
  PAIR(Int32, ExtWideString);
  PAIR(Int32, Bytes);
  PAIR(Int32, VarBytes);
  PAIR(Int32, ExtVarBytes);
  PAIR(Int32, Variant);
  // dtUInt32: 22
  PAIR(UInt32, Boolean);
  PAIR(UInt32, Int8);
  PAIR(UInt32, UInt8);
  PAIR(UInt32, Int16);
  PAIR(UInt32, UInt16);
  PAIR(UInt32, Int32);
  PAIR(UInt32, Int64);
  PAIR(UInt32, UInt64);
  PAIR(UInt32, Single);
  PAIR(UInt32, Float);
  PAIRX(UInt32, Currency, UInt32ToFloat, FloatToUInt32);
  PAIR(UInt32, Extended);
  PAIR(UInt32, BCD);
  PAIR(UInt32, FMTBCD);
  PAIR(UInt32, String);
  PAIR(UInt32, ExtString);
  PAIR(UInt32, WideString);
  PAIR(UInt32, ExtWideString);
  PAIR(UInt32, Bytes);
  PAIR(UInt32, VarBytes);
  PAIR(UInt32, ExtVarBytes);
  PAIR(UInt32, Variant);
  // dtInt64: 22
  PAIR(Int64, Boolean);
  PAIR(Int64, Int8);
  PAIR(Int64, UInt8);
  PAIR(Int64, Int16);
  PAIR(Int64, UInt16);
  PAIR(Int64, Int32);
  PAIR(Int64, UInt32);
  PAIR(Int64, UInt64);
  PAIR(Int64, Single);
  PAIR(Int64, Float);
  PAIRX(Int64, Currency, Int64ToFloat, FloatToInt64);
  PAIR(Int64, Extended);
  // Among the integer sources only the two 64-bit types can exceed the dtBCD limit of
  // 922337203685477; the narrower ones stay far below it.
  PAIR(Int64, BCD);
  PAIR(Int64, FMTBCD);
  PAIR(Int64, String);
  PAIR(Int64, ExtString);
  PAIR(Int64, WideString);
  PAIR(Int64, ExtWideString);
  PAIR(Int64, Bytes);
  PAIR(Int64, VarBytes);
  PAIR(Int64, ExtVarBytes);
  PAIR(Int64, Variant);
  // dtUInt64: 22
  PAIR(UInt64, Boolean);
  PAIR(UInt64, Int8);
  PAIR(UInt64, UInt8);
  PAIR(UInt64, Int16);
  PAIR(UInt64, UInt16);
  PAIR(UInt64, Int32);
  PAIR(UInt64, UInt32);
  // The upper half of the dtUInt64 range, from 9223372036854775808 on, has no dtInt64 counterpart
  // and is caught by the range check.
  PAIR(UInt64, Int64);
  PAIR(UInt64, Single);
  PAIR(UInt64, Float);
  PAIRX(UInt64, Currency, UInt64ToFloat, FloatToUInt64);
  PAIR(UInt64, Extended);
  PAIR(UInt64, BCD);
  PAIR(UInt64, FMTBCD);
  PAIR(UInt64, String);
  PAIR(UInt64, ExtString);
  PAIR(UInt64, WideString);
  PAIR(UInt64, ExtWideString);
  PAIR(UInt64, Bytes);
  PAIR(UInt64, VarBytes);
  PAIR(UInt64, ExtVarBytes);
  PAIR(UInt64, Variant);
  // dtSingle: 22
  PAIR(Single, Boolean);
  PAIR(Single, Int8);
  PAIR(Single, UInt8);
  PAIR(Single, Int16);
  PAIR(Single, UInt16);
  PAIR(Single, Int32);
  PAIR(Single, UInt32);
  PAIR(Single, Int64);
  PAIR(Single, UInt64);
  PAIR(Single, Float);
  // The get side widens to double, which is exact; the put side has to narrow it again to a float.
  PAIRX(Single, Currency, SingleToFloat, FloatToSingle);
  PAIR(Single, Extended);
  PAIR(Single, BCD);
  PAIR(Single, FMTBCD);
  PAIR(Single, String);
  PAIR(Single, ExtString);
  PAIR(Single, WideString);
  PAIR(Single, ExtWideString);
  PAIR(Single, Bytes);
  PAIR(Single, VarBytes);
  PAIR(Single, ExtVarBytes);
  PAIR(Single, Variant);
  // dtFloat: 22
  PAIR(Float, Boolean);
  PAIR(Float, Int8);
  PAIR(Float, UInt8);
  PAIR(Float, Int16);
  PAIR(Float, UInt16);
  PAIR(Float, Int32);
  PAIR(Float, UInt32);
  PAIR(Float, Int64);
  PAIR(Float, UInt64);
  PAIR(Float, Single);
  // Both types hold the same 8 bytes, so one plain copy serves as get and as put.
  PAIRX(Float, Currency, CopyDoubleValue, CopyDoubleValue);
  PAIR(Float, Extended);
  PAIR(Float, BCD);
  PAIR(Float, FMTBCD);
  PAIR(Float, String);
  PAIR(Float, ExtString);
  PAIR(Float, WideString);
  PAIR(Float, ExtWideString);
  PAIR(Float, Bytes);
  PAIR(Float, VarBytes);
  PAIR(Float, ExtVarBytes);
  PAIR(Float, Variant);
  // dtCurrency: 22
  PAIRX(Currency, Boolean, FloatToBoolean, BooleanToFloat);
  // This group mirrors the dtCurrency entries of the other types: the same two functions with get
  // and put exchanged.
  PAIRX(Currency, Int8, FloatToInt8, Int8ToFloat);
  PAIRX(Currency, UInt8, FloatToUInt8, UInt8ToFloat);
  PAIRX(Currency, Int16, FloatToInt16, Int16ToFloat);
  PAIRX(Currency, UInt16, FloatToUInt16, UInt16ToFloat);
  PAIRX(Currency, Int32, FloatToInt32, Int32ToFloat);
  PAIRX(Currency, UInt32, FloatToUInt32, UInt32ToFloat);
  PAIRX(Currency, Int64, FloatToInt64, Int64ToFloat);
  PAIRX(Currency, UInt64, FloatToUInt64, UInt64ToFloat);
  PAIRX(Currency, Single, FloatToSingle, SingleToFloat);
  PAIRX(Currency, Float, CopyDoubleValue, CopyDoubleValue);
  PAIRX(Currency, Extended, FloatToExtended, ExtendedToFloat);
  // The only entry of this group with a converter made for dtCurrency. The reverse entry, dtBCD to
  // dtCurrency, has FloatToBCD as its put side.
  PAIRX(Currency, BCD, CurrencyToBCD, BCDToFloat);
  PAIRX(Currency, FMTBCD, FloatToFMTBCD, FMTBCDToFloat);
  PAIRX(Currency, String, FloatToString, StringToFloat);
  PAIRX(Currency, ExtString, FloatToExtString, ExtStringToFloat);
  PAIRX(Currency, WideString, FloatToWideString, WideStringToFloat);
  PAIRX(Currency, ExtWideString, FloatToExtWideString, ExtWideStringToFloat);
  PAIRX(Currency, Bytes, FloatToBytes, BytesToFloat);
  PAIRX(Currency, VarBytes, FloatToVarBytes, VarBytesToFloat);
  PAIRX(Currency, ExtVarBytes, FloatToExtVarBytes, ExtVarBytesToFloat);
  PAIRX(Currency, Variant, FloatToVariant, VariantToFloat);
  // dtExtended: 22
  PAIR(Extended, Boolean);
  PAIR(Extended, Int8);
  PAIR(Extended, UInt8);
  PAIR(Extended, Int16);
  PAIR(Extended, UInt16);
  PAIR(Extended, Int32);
  PAIR(Extended, UInt32);
  PAIR(Extended, Int64);
  PAIR(Extended, UInt64);
  PAIR(Extended, Single);
  PAIR(Extended, Float);
  // ExtendedToFloat narrows to the double that dtCurrency holds, so digits beyond the precision of
  // a double are lost.
  PAIRX(Extended, Currency, ExtendedToFloat, FloatToExtended);
  PAIR(Extended, BCD);
  PAIR(Extended, FMTBCD);
  PAIR(Extended, String);
  PAIR(Extended, ExtString);
  PAIR(Extended, WideString);
  PAIR(Extended, ExtWideString);
  PAIR(Extended, Bytes);
  PAIR(Extended, VarBytes);
  PAIR(Extended, ExtVarBytes);
  PAIR(Extended, Variant);
  // dtBCD: 23
  PAIR(BCD, Boolean);
  PAIR(BCD, Int8);
  PAIR(BCD, UInt8);
  PAIR(BCD, Int16);
  PAIR(BCD, UInt16);
  PAIR(BCD, Int32);
  PAIR(BCD, UInt32);
  PAIR(BCD, Int64);
  PAIR(BCD, UInt64);
  PAIR(BCD, Single);
  PAIR(BCD, Float);
  PAIRX(BCD, Currency, BCDToFloat, FloatToBCD);
  PAIR(BCD, Extended);
  // A pair of a type with itself, for which the macro gives BCDToBCD on both sides. The plain
  // numeric types have no such entry.
  PAIR(BCD, BCD);
  PAIR(BCD, FMTBCD);
  PAIR(BCD, String);
  PAIR(BCD, ExtString);
  PAIR(BCD, WideString);
  PAIR(BCD, ExtWideString);
  PAIR(BCD, Bytes);
  PAIR(BCD, VarBytes);
  PAIR(BCD, ExtVarBytes);
  PAIR(BCD, Variant);
  // dtFMTBCD: 23
  PAIR(FMTBCD, Boolean);
  PAIR(FMTBCD, Int8);
  PAIR(FMTBCD, UInt8);
  PAIR(FMTBCD, Int16);
  PAIR(FMTBCD, UInt16);
  PAIR(FMTBCD, Int32);
  PAIR(FMTBCD, UInt32);
  PAIR(FMTBCD, Int64);
  PAIR(FMTBCD, UInt64);
  PAIR(FMTBCD, Single);
  PAIR(FMTBCD, Float);
  PAIRX(FMTBCD, Currency, FMTBCDToFloat, FloatToFMTBCD);
  PAIR(FMTBCD, Extended);
  PAIR(FMTBCD, BCD);
  // Like dtBCD, this type can be converted to itself, and CopySize is used for both directions.
  PAIR(FMTBCD, FMTBCD);
  PAIR(FMTBCD, String);
  PAIR(FMTBCD, ExtString);
  PAIR(FMTBCD, WideString);
  PAIR(FMTBCD, ExtWideString);
  PAIR(FMTBCD, Bytes);
  PAIR(FMTBCD, VarBytes);
  PAIR(FMTBCD, ExtVarBytes);
  PAIR(FMTBCD, Variant);
  // dtDate: 11
  PAIR(Date, DateTime);
  // There is no entry between dtDate and dtTime in either direction, so a lookup for that pair
  // gives null. Both are registered with dtDateTime and the two timestamp types.
  PAIR(Date, SQLTimeStamp);
  PAIR(Date, SQLTimeStampOffset);
  PAIR(Date, String);
  PAIR(Date, ExtString);
  PAIR(Date, WideString);
  PAIR(Date, ExtWideString);
  PAIR(Date, Bytes);
  PAIR(Date, VarBytes);
  PAIR(Date, ExtVarBytes);
  PAIR(Date, Variant);
  // dtTime: 11
  PAIR(Time, DateTime);
  PAIR(Time, SQLTimeStamp);
  PAIR(Time, SQLTimeStampOffset);
  PAIR(Time, String);
  PAIR(Time, ExtString);
  PAIR(Time, WideString);
  PAIR(Time, ExtWideString);
  PAIR(Time, Bytes);
  PAIR(Time, VarBytes);
  PAIR(Time, ExtVarBytes);
  PAIR(Time, Variant);
  // dtDateTime: 12
  PAIR(DateTime, Date);
  PAIR(DateTime, Time);
  // dtDateTime reaches both timestamp types as well as the separate date and time types, but has
  // no entry for itself.
  PAIR(DateTime, SQLTimeStamp);
  PAIR(DateTime, SQLTimeStampOffset);
  PAIR(DateTime, String);
  PAIR(DateTime, ExtString);
  PAIR(DateTime, WideString);
  PAIR(DateTime, ExtWideString);
  PAIR(DateTime, Bytes);
  PAIR(DateTime, VarBytes);
  PAIR(DateTime, ExtVarBytes);
  PAIR(DateTime, Variant);
  // dtSQLTimeStamp: 11
  PAIR(SQLTimeStamp, Date);
  PAIR(SQLTimeStamp, Time);
  PAIR(SQLTimeStamp, DateTime);
  PAIR(SQLTimeStamp, SQLTimeStampOffset);
  PAIR(SQLTimeStamp, String);
  PAIR(SQLTimeStamp, ExtString);
  PAIR(SQLTimeStamp, WideString);
  PAIR(SQLTimeStamp, ExtWideString);
  PAIR(SQLTimeStamp, Bytes);
  PAIR(SQLTimeStamp, VarBytes);
  // The list ends without dtVariant. Neither timestamp type is registered with it, in contrast to
  // dtDate, dtTime and dtDateTime.
  PAIR(SQLTimeStamp, ExtVarBytes);
  // dtSQLTimeStampOffset: 11
  PAIR(SQLTimeStampOffset, Date);
  PAIR(SQLTimeStampOffset, Time);
  PAIR(SQLTimeStampOffset, DateTime);
  PAIR(SQLTimeStampOffset, SQLTimeStamp);
  PAIR(SQLTimeStampOffset, String);
  PAIR(SQLTimeStampOffset, ExtString);
  PAIR(SQLTimeStampOffset, WideString);
  PAIR(SQLTimeStampOffset, ExtWideString);
  PAIR(SQLTimeStampOffset, Bytes);
  PAIR(SQLTimeStampOffset, VarBytes);
  // dtSQLTimeStamp and dtSQLTimeStampOffset are registered with each other, and otherwise have the
  // same targets.
  PAIR(SQLTimeStampOffset, ExtVarBytes);
  // dtString: 31
  PAIR(String, Boolean);
  PAIR(String, Int8);
  PAIR(String, UInt8);
  PAIR(String, Int16);
  PAIR(String, UInt16);
  PAIR(String, Int32);
  PAIR(String, UInt32);
  PAIR(String, Int64);
  PAIR(String, UInt64);
  PAIR(String, Single);
  PAIR(String, Float);
  PAIRX(String, Currency, StringToFloat, FloatToString);
  PAIR(String, Extended);
  PAIR(String, BCD);
  PAIR(String, FMTBCD);
  PAIR(String, Date);
  PAIR(String, Time);
  PAIR(String, DateTime);
  PAIR(String, SQLTimeStamp);
  PAIR(String, SQLTimeStampOffset);
  // Conversion to the same type still goes through a converter and has a size converter on the get
  // side.
  PAIR(String, String);
  PAIR(String, ExtString);
  PAIR(String, WideString);
  PAIR(String, ExtWideString);
  // Text to a memo has no size converter on either side, because dtMemo belongs to none of the
  // groups that GenericSizeConverters tests.
  PAIR(String, Memo);
  PAIR(String, WideMemo);
  PAIR(String, Bytes);
  PAIR(String, VarBytes);
  // dtExtBytes is not a target for any of the four string types, although dtExtBytes to dtString
  // and the other reverse entries are registered.
  PAIR(String, ExtVarBytes);
  PAIR(String, Variant);
  // A string of any of the four kinds can be turned into a dtGuid, with GuidSize on the get side.
  PAIR(String, Guid);
  // dtWideString: 31
  PAIR(WideString, Boolean);
  PAIR(WideString, Int8);
  PAIR(WideString, UInt8);
  PAIR(WideString, Int16);
  PAIR(WideString, UInt16);
  PAIR(WideString, Int32);
  PAIR(WideString, UInt32);
  PAIR(WideString, Int64);
  PAIR(WideString, UInt64);
  PAIR(WideString, Single);
  PAIR(WideString, Float);
  PAIRX(WideString, Currency, WideStringToFloat, FloatToWideString);
  PAIR(WideString, Extended);
  PAIR(WideString, BCD);
  PAIR(WideString, FMTBCD);
  PAIR(WideString, Date);
  PAIR(WideString, Time);
  PAIR(WideString, DateTime);
  PAIR(WideString, SQLTimeStamp);
  PAIR(WideString, SQLTimeStampOffset);
  PAIR(WideString, String);
  PAIR(WideString, ExtString);
  PAIR(WideString, WideString);
  PAIR(WideString, ExtWideString);
  PAIR(WideString, Memo);
  PAIR(WideString, WideMemo);
  // The same type pair as for dtString, but with DoubleSize in place of CopySize.
  PAIR(WideString, Bytes);
  PAIR(WideString, VarBytes);
  PAIR(WideString, ExtVarBytes);
  PAIR(WideString, Variant);
  PAIR(WideString, Guid);
  // dtExtString: 31
  PAIR(ExtString, Boolean);
  PAIR(ExtString, Int8);
  PAIR(ExtString, UInt8);
  PAIR(ExtString, Int16);
  PAIR(ExtString, UInt16);
  PAIR(ExtString, Int32);
  PAIR(ExtString, UInt32);
  PAIR(ExtString, Int64);
  PAIR(ExtString, UInt64);
  PAIR(ExtString, Single);
  PAIR(ExtString, Float);
  PAIRX(ExtString, Currency, ExtStringToFloat, FloatToExtString);
  PAIR(ExtString, Extended);
  PAIR(ExtString, BCD);
  PAIR(ExtString, FMTBCD);
  PAIR(ExtString, Date);
  PAIR(ExtString, Time);
  PAIR(ExtString, DateTime);
  PAIR(ExtString, SQLTimeStamp);
  PAIR(ExtString, SQLTimeStampOffset);
  PAIR(ExtString, String);
  PAIR(ExtString, ExtString);
  PAIR(ExtString, WideString);
  PAIR(ExtString, ExtWideString);
  PAIR(ExtString, Memo);
  PAIR(ExtString, WideMemo);
  // Treated as narrow text like dtString, so the length passes through CopySize.
  PAIR(ExtString, Bytes);
  PAIR(ExtString, VarBytes);
  PAIR(ExtString, ExtVarBytes);
  PAIR(ExtString, Variant);
  PAIR(ExtString, Guid);
  // dtExtWideString: 31
  PAIR(ExtWideString, Boolean);
  PAIR(ExtWideString, Int8);
  PAIR(ExtWideString, UInt8);
  PAIR(ExtWideString, Int16);
  PAIR(ExtWideString, UInt16);
  PAIR(ExtWideString, Int32);
  PAIR(ExtWideString, UInt32);
  PAIR(ExtWideString, Int64);
  PAIR(ExtWideString, UInt64);
  PAIR(ExtWideString, Single);
  PAIR(ExtWideString, Float);
  PAIRX(ExtWideString, Currency, ExtWideStringToFloat, FloatToExtWideString);
  PAIR(ExtWideString, Extended);
  PAIR(ExtWideString, BCD);
  PAIR(ExtWideString, FMTBCD);
  PAIR(ExtWideString, Date);
  PAIR(ExtWideString, Time);
  PAIR(ExtWideString, DateTime);
  PAIR(ExtWideString, SQLTimeStamp);
  PAIR(ExtWideString, SQLTimeStampOffset);
  PAIR(ExtWideString, String);
  PAIR(ExtWideString, ExtString);
  PAIR(ExtWideString, WideString);
  PAIR(ExtWideString, ExtWideString);
  PAIR(ExtWideString, Memo);
  PAIR(ExtWideString, WideMemo);
  // Wide text again, so DoubleSize is used as for dtWideString.
  PAIR(ExtWideString, Bytes);
  PAIR(ExtWideString, VarBytes);
  PAIR(ExtWideString, ExtVarBytes);
  PAIR(ExtWideString, Variant);
  PAIR(ExtWideString, Guid);
  // dtMemo: 29
  PAIR(Memo, Boolean);
  PAIR(Memo, Int8);
  PAIR(Memo, UInt8);
  PAIR(Memo, Int16);
  PAIR(Memo, UInt16);
  PAIR(Memo, Int32);
  PAIR(Memo, UInt32);
  PAIR(Memo, Int64);
  PAIR(Memo, UInt64);
  PAIR(Memo, Single);
  PAIR(Memo, Float);
  PAIRX(Memo, Currency, MemoToFloat, FloatToMemo);
  PAIR(Memo, Extended);
  PAIR(Memo, BCD);
  PAIR(Memo, FMTBCD);
  PAIR(Memo, Date);
  PAIR(Memo, Time);
  PAIR(Memo, DateTime);
  PAIR(Memo, SQLTimeStamp);
  PAIR(Memo, SQLTimeStampOffset);
  PAIR(Memo, String);
  PAIR(Memo, ExtString);
  PAIR(Memo, WideString);
  PAIR(Memo, ExtWideString);
  // Only the slot pointer is passed on in both directions, so this step converts no text between
  // narrow and wide.
  PAIRX(Memo, WideMemo, CopyBlobReference, CopyBlobReference);
  // The byte targets share the dtBlob converters, for dtMemo and dtWideMemo alike, so a change to
  // BlobToBytes reaches three source types.
  PAIRX(Memo, Bytes, BlobToBytes, BytesToBlob);
  PAIRX(Memo, VarBytes, BlobToVarBytes, VarBytesToBlob);
  // Besides the four byte types, the two memo types are the only sources registered for
  // dtExtBytes.
  PAIRX(Memo, ExtBytes, BlobToExtBytes, ExtBytesToBlob);
  // The group has no entry for dtBlob, dtVariant or dtGuid. From dtBlob to dtMemo there is one,
  // and it copies the reference both ways.
  PAIRX(Memo, ExtVarBytes, BlobToExtVarBytes, ExtVarBytesToBlob);
  // dtWideMemo: 29
  PAIR(WideMemo, Boolean);
  PAIR(WideMemo, Int8);
  PAIR(WideMemo, UInt8);
  PAIR(WideMemo, Int16);
  PAIR(WideMemo, UInt16);
  PAIR(WideMemo, Int32);
  PAIR(WideMemo, UInt32);
  PAIR(WideMemo, Int64);
  PAIR(WideMemo, UInt64);
  PAIR(WideMemo, Single);
  PAIR(WideMemo, Float);
  PAIRX(WideMemo, Currency, WideMemoToFloat, FloatToWideMemo);
  PAIR(WideMemo, Extended);
  PAIR(WideMemo, BCD);
  PAIR(WideMemo, FMTBCD);
  PAIR(WideMemo, Date);
  PAIR(WideMemo, Time);
  PAIR(WideMemo, DateTime);
  PAIR(WideMemo, SQLTimeStamp);
  PAIR(WideMemo, SQLTimeStampOffset);
  PAIR(WideMemo, String);
  PAIR(WideMemo, ExtString);
  PAIR(WideMemo, WideString);
  PAIR(WideMemo, ExtWideString);
  PAIRX(WideMemo, Memo, CopyBlobReference, CopyBlobReference);
  PAIRX(WideMemo, Bytes, BlobToBytes, BytesToBlob);
  PAIRX(WideMemo, VarBytes, BlobToVarBytes, VarBytesToBlob);
  PAIRX(WideMemo, ExtBytes, BlobToExtBytes, ExtBytesToBlob);
  PAIRX(WideMemo, ExtVarBytes, BlobToExtVarBytes, ExtVarBytesToBlob);
  // dtBlob: 30
  PAIR(Blob, Boolean);
  PAIR(Blob, Int8);
  PAIR(Blob, UInt8);
  PAIR(Blob, Int16);
  PAIR(Blob, UInt16);
  PAIR(Blob, Int32);
  PAIR(Blob, UInt32);
  PAIR(Blob, Int64);
  PAIR(Blob, UInt64);
  PAIR(Blob, Single);
  PAIR(Blob, Float);
  // Borrows the Float converters like every dtCurrency pair, so the blob is read as for a dtFloat
  // target.
  PAIRX(Blob, Currency, BlobToFloat, FloatToBlob);
  PAIR(Blob, Extended);
  PAIR(Blob, BCD);
  PAIR(Blob, FMTBCD);
  PAIR(Blob, Date);
  PAIR(Blob, Time);
  PAIR(Blob, DateTime);
  PAIR(Blob, SQLTimeStamp);
  PAIR(Blob, SQLTimeStampOffset);
  // The two narrow string types take the dtMemo converters, whereas the two wide ones below have
  // converters of their own for dtBlob.
  PAIRX(Blob, String, MemoToString, StringToMemo);
  PAIRX(Blob, ExtString, MemoToExtString, ExtStringToMemo);
  PAIR(Blob, WideString);
  PAIR(Blob, ExtWideString);
  // A blob becomes a memo of either kind by handing over its slot pointer; the content is not
  // touched.
  PAIRX(Blob, Memo, CopyBlobReference, CopyBlobReference);
  PAIRX(Blob, WideMemo, CopyBlobReference, CopyBlobReference);
  PAIR(Blob, Bytes);
  PAIR(Blob, VarBytes);
  PAIR(Blob, ExtVarBytes);
  // Of the three large-object types, only dtBlob is registered as a source for dtVariant.
  PAIR(Blob, Variant);
  // dtBytes: 31
  PAIR(Bytes, Boolean);
  PAIR(Bytes, Int8);
  PAIR(Bytes, UInt8);
  PAIR(Bytes, Int16);
  PAIR(Bytes, UInt16);
  PAIR(Bytes, Int32);
  PAIR(Bytes, UInt32);
  PAIR(Bytes, Int64);
  PAIR(Bytes, UInt64);
  PAIR(Bytes, Single);
  PAIR(Bytes, Float);
  PAIRX(Bytes, Currency, BytesToFloat, FloatToBytes);
  PAIR(Bytes, Extended);
  PAIR(Bytes, BCD);
  PAIR(Bytes, FMTBCD);
  PAIR(Bytes, Date);
  PAIR(Bytes, Time);
  PAIR(Bytes, DateTime);
  PAIR(Bytes, SQLTimeStamp);
  PAIR(Bytes, SQLTimeStampOffset);
  // One byte per character, so CopySize applies to both narrow string targets.
  PAIR(Bytes, String);
  PAIR(Bytes, ExtString);
  // Wide targets need two bytes per character and therefore take HalfSize, the counterpart of
  // DoubleSize in the other direction.
  PAIR(Bytes, WideString);
  PAIR(Bytes, ExtWideString);
  PAIR(Bytes, Bytes);
  PAIR(Bytes, VarBytes);
  PAIR(Bytes, ExtBytes);
  PAIR(Bytes, ExtVarBytes);
  PAIR(Bytes, Variant);
  // dtBlob is in none of the size groups, so this entry has no size converters.
  PAIR(Bytes, Blob);
  PAIR(Bytes, Guid);
  // dtVarBytes: 31
  PAIR(VarBytes, Boolean);
  PAIR(VarBytes, Int8);
  PAIR(VarBytes, UInt8);
  PAIR(VarBytes, Int16);
  PAIR(VarBytes, UInt16);
  PAIR(VarBytes, Int32);
  PAIR(VarBytes, UInt32);
  PAIR(VarBytes, Int64);
  PAIR(VarBytes, UInt64);
  PAIR(VarBytes, Single);
  PAIR(VarBytes, Float);
  PAIRX(VarBytes, Currency, VarBytesToFloat, FloatToVarBytes);
  PAIR(VarBytes, Extended);
  PAIR(VarBytes, BCD);
  PAIR(VarBytes, FMTBCD);
  PAIR(VarBytes, Date);
  PAIR(VarBytes, Time);
  PAIR(VarBytes, DateTime);
  PAIR(VarBytes, SQLTimeStamp);
  PAIR(VarBytes, SQLTimeStampOffset);
  PAIR(VarBytes, String);
  PAIR(VarBytes, ExtString);
  PAIR(VarBytes, WideString);
  PAIR(VarBytes, ExtWideString);
  PAIR(VarBytes, Bytes);
  PAIR(VarBytes, VarBytes);
  PAIR(VarBytes, ExtBytes);
  PAIR(VarBytes, ExtVarBytes);
  PAIR(VarBytes, Variant);
  // The put side, BlobToVarBytes, also serves the dtMemo and dtWideMemo entries.
  PAIR(VarBytes, Blob);
  PAIR(VarBytes, Guid);
  // dtExtBytes: 31
  PAIR(ExtBytes, Boolean);
  PAIR(ExtBytes, Int8);
  PAIR(ExtBytes, UInt8);
  PAIR(ExtBytes, Int16);
  PAIR(ExtBytes, UInt16);
  PAIR(ExtBytes, Int32);
  PAIR(ExtBytes, UInt32);
  PAIR(ExtBytes, Int64);
  PAIR(ExtBytes, UInt64);
  PAIR(ExtBytes, Single);
  PAIR(ExtBytes, Float);
  PAIRX(ExtBytes, Currency, ExtBytesToFloat, FloatToExtBytes);
  PAIR(ExtBytes, Extended);
  PAIR(ExtBytes, BCD);
  PAIR(ExtBytes, FMTBCD);
  PAIR(ExtBytes, Date);
  PAIR(ExtBytes, Time);
  PAIR(ExtBytes, DateTime);
  PAIR(ExtBytes, SQLTimeStamp);
  PAIR(ExtBytes, SQLTimeStampOffset);
  PAIR(ExtBytes, String);
  PAIR(ExtBytes, ExtString);
  PAIR(ExtBytes, WideString);
  PAIR(ExtBytes, ExtWideString);
  PAIR(ExtBytes, Bytes);
  PAIR(ExtBytes, VarBytes);
  // The entry from this type to itself; the three other byte types have one as well.
  PAIR(ExtBytes, ExtBytes);
  PAIR(ExtBytes, ExtVarBytes);
  PAIR(ExtBytes, Variant);
  PAIR(ExtBytes, Blob);
  // All four byte types can be read as a dtGuid, including this one, even though dtGuid has no
  // entry towards dtExtBytes.
  PAIR(ExtBytes, Guid);
  // dtExtVarBytes: 31
  PAIR(ExtVarBytes, Boolean);
  PAIR(ExtVarBytes, Int8);
  PAIR(ExtVarBytes, UInt8);
  PAIR(ExtVarBytes, Int16);
  PAIR(ExtVarBytes, UInt16);
  PAIR(ExtVarBytes, Int32);
  PAIR(ExtVarBytes, UInt32);
  PAIR(ExtVarBytes, Int64);
  PAIR(ExtVarBytes, UInt64);
  PAIR(ExtVarBytes, Single);
  PAIR(ExtVarBytes, Float);
  PAIRX(ExtVarBytes, Currency, ExtVarBytesToFloat, FloatToExtVarBytes);
  PAIR(ExtVarBytes, Extended);
  PAIR(ExtVarBytes, BCD);
  PAIR(ExtVarBytes, FMTBCD);
  PAIR(ExtVarBytes, Date);
  PAIR(ExtVarBytes, Time);
  PAIR(ExtVarBytes, DateTime);
  PAIR(ExtVarBytes, SQLTimeStamp);
  PAIR(ExtVarBytes, SQLTimeStampOffset);
  PAIR(ExtVarBytes, String);
  PAIR(ExtVarBytes, ExtString);
  PAIR(ExtVarBytes, WideString);
  PAIR(ExtVarBytes, ExtWideString);
  PAIR(ExtVarBytes, Bytes);
  PAIR(ExtVarBytes, VarBytes);
  PAIR(ExtVarBytes, ExtBytes);
  PAIR(ExtVarBytes, ExtVarBytes);
  PAIR(ExtVarBytes, Variant);
  PAIR(ExtVarBytes, Blob);
  PAIR(ExtVarBytes, Guid);
  // dtVariant: 25
  PAIR(Variant, Boolean);
  PAIR(Variant, Int8);
  PAIR(Variant, UInt8);
  PAIR(Variant, Int16);
  PAIR(Variant, UInt16);
  PAIR(Variant, Int32);
  PAIR(Variant, UInt32);
  PAIR(Variant, Int64);
  PAIR(Variant, UInt64);
  PAIR(Variant, Single);
  PAIR(Variant, Float);
  // VariantToFloat delivers the double that the dtCurrency slot holds.
  PAIRX(Variant, Currency, VariantToFloat, FloatToVariant);
  PAIR(Variant, Extended);
  PAIR(Variant, BCD);
  PAIR(Variant, FMTBCD);
  PAIR(Variant, Date);
  PAIR(Variant, Time);
  PAIR(Variant, DateTime);
  // Text follows dtDateTime directly, as neither timestamp type is a target of dtVariant. Memos,
  // dtBlob, dtExtBytes and dtGuid are not targets either.
  PAIR(Variant, String);
  PAIR(Variant, ExtString);
  PAIR(Variant, WideString);
  PAIR(Variant, ExtWideString);
  PAIR(Variant, Bytes);
  PAIR(Variant, VarBytes);
  PAIR(Variant, ExtVarBytes);
  // dtGuid: 7
  PAIR(Guid, String);
  PAIR(Guid, ExtString);
  PAIR(Guid, WideString);
  PAIR(Guid, ExtWideString);
  PAIR(Guid, Bytes);
  PAIR(Guid, VarBytes);
  // This is the last of 756 pairs. The table was created for 1024 entries and has 2048 slots with
  // a growth limit of 1024, so it is not rehashed during registration. A new pair needs a place
  // here once for each direction that is to be looked up.
  PAIR(Guid, ExtVarBytes);
#undef PAIR
#undef PAIRX
}
