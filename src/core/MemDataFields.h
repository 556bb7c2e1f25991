// The in-memory data engine: field descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/MemDataObjects.h"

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
 public:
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

  // The type and length of the value as the record buffer holds it. A
  // descriptor that maps its values answers the mapped form from GetDataType
  // and GetLength; every routine that reads or writes a slot uses these.
  uint16_t GetStoredDataType() const { return FDataType; }
  uint16_t GetStoredLength() const { return FLength; }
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
 public:
  LX_CLASS(TFieldDescs, TLxObjectList)
  TFieldDescs() = default;

  TFieldDesc* GetItems(int32_t index) const { return static_cast<TFieldDesc*>(Get(index)); }
  // Top-level fields by Name first; then attribute fields by Name or any
  // field by ActualName; nullptr when none matches.
  TFieldDesc* FindField(std::string_view name) const;
  // FindField, raising "Field %s not found".
  TFieldDesc* FieldByName(std::string_view name) const;
  // Gives duplicate and empty top-level names suffixes "_N" so that every
  // top-level name is unique.
  void MakeUniqueNames();
  // Appends the child descriptors of a structured field (parent nullptr for a
  // top-level expansion), created by the record-set class, depth first.
  void CreateObjectFields(const TDataClass& recordSetClass, TObjectType* objectType,
                          TFieldDesc* parent);
};

// Element fields of an array type beyond this many are not created.
constexpr int32_t MaxArrayElementFields = 100;
