// The in-memory data engine: shared objects, variant objects, object types
// and their attributes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/MemDataTypes.h"
#include "platform/Variant.h"

// ---------------------------------------------------------------------------
// Shared objects

// A reference-counted object: blobs, object types, variants and the value
// objects of the database layers. The creator holds the first reference;
// each further holder adds one and releases it with Free or Release; the
// last release destroys the object.
class TSharedObject : public TObject {
 public:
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
  // The object of a handle read from a slot (nullptr for nullptr).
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
// The object of such a variant; nullptr for Empty, Null or a null pointer. Raises
// "Invalid SharedObject" when the pointer is not a shared object.
TSharedObject* VariantToSharedObject(const Variant& v);

// The value object of dtVariant fields: a shared holder of one variant.
class TVariantObject : public TSharedObject {
 public:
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
 public:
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
 public:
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
  // "items[3].price" (case-insensitive), or nullptr.
  virtual TAttribute* FindAttribute(const std::string& path) const;
  // FindAttribute, raising "Attribute %s not found".
  TAttribute* AttributeByName(const std::string& path) const;
  // The walk of a path; false when it cannot be followed.
  [[nodiscard]] bool FindAttributeChain(const std::string& path, TAttributeChain& chain) const;

 private:
  std::string FName;
  uint16_t FDataType = dtUnknown;
  int32_t FSize = 0;
  TLxObjectList FAttributes;
};

// A value of an object type.
class TDBObject : public TSharedObject {
 public:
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
