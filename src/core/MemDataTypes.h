// The in-memory data engine: data-type codes, the class-level answers about
// them and the reads and writes of record slots.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/LxTypes.h"
#include "platform/SysUtils.h"

class TFieldDesc;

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
  dtPyTime = 251,           // Python layer: a time of day (hour, minute, second, microseconds)
  dtPyTimeStampTime = 252,  // Python layer: a time of day held in the SQL timestamp record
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
// A value of type T in a slot.
template <class T>
T ReadSlotValue(const void* slot) {
  T v;
  std::memcpy(&v, slot, sizeof v);
  return v;
}
template <class T>
void WriteSlotValue(void* slot, T value) {
  std::memcpy(slot, &value, sizeof value);
}
