// Parameter descriptors: scalar, array and blob values, and their encryption.
#include <cstring>

#include "access/LxAccess.h"

// Keeps a parameter's value in one variant, which is either the scalar itself or a pointer to a
// cell with one variant for each row. GetItemPtr hides that difference from the row methods, while
// blobs are held by reference count and released by FreeObjects. Changing the type or size of an
// array parameter frees its rows and allocates new ones. With an encryptor set, scalar values, row
// values and scalar blobs are encrypted as they are stored. The parameter list finds members by
// name, through an index that is dropped when the list or a name changes.
const char* const SInvalidIndex = "Array index out of range";
const char* const SCantEncryptDataType = "Data type can't be encrypted: %s";
const char* const SInvalidArrayValue = "Invalid array value";

// ---- Array cells ------------------------------------------------------------

TParamArrayCell* NewParamArrayCell(int32_t count) {
  if (count < 0) throw Exception(SInvalidArrayValue);
  // A count of 0 gives the bounds 0 to -1, an array without rows; SetArrayValue uses this for a
  // null cell.
  Variant array = VarArrayCreate({0, count - 1}, varVariant);
  auto* cell = new TParamArrayCell(array.Data().VArray);
  // Overwrites the raw data instead of clearing the variant, which would free the array.
  array.Data() = TVarData{};  // the cell owns the array now
  return cell;
}

void FreeParamArrayCell(TParamArrayCell* cell) {
  if (cell == nullptr) return;
  if (*cell != nullptr) {
    // A temporary variant takes the array over, so its destructor releases the row values together
    // with the array. The type code has to describe an array of variants for that to work.
    Variant owner;
    owner.Data().VArray = *cell;
    owner.Data().VType = static_cast<TVarType>(varArray | varVariant);
    *cell = nullptr;
    // Clears any lock count left over, so that it can't keep the array from being freed.
    owner.Data().VArray->LockCount = 0;
  }  // owner frees the array here
  delete cell;
}

int32_t ParamArrayCellCount(const TParamArrayCell* cell) {
  if (cell == nullptr || *cell == nullptr) return 0;
  const TVarArray* a = *cell;
  // Row addresses the data as a plain run of variants, so only one-dimensional variant arrays are
  // accepted. A null cell counts as 0 rows.
  if (a->DimCount != 1 || a->ElementSize != static_cast<int32_t>(sizeof(TVarData)) || !(a->Flags & ARR_VARIANT))
    throw Exception(SInvalidArrayValue);
  return a->Bounds[0].ElementCount;
}

Variant ParamArrayCellToVariant(TParamArrayCell* cell) {
  Variant v;
  v.Data().VPointer = cell;
  // The variant carries just the pointer; this type code is how SetValue recognises a cell.
  v.Data().VType = varParamArray;
  return v;
}

// ---- TParamDesc -------------------------------------------------------------

TParamDesc::TParamDesc() = default;

TParamDesc::~TParamDesc() {
  // A destructor must not throw, and separate blocks let the array be freed even if releasing the
  // objects fails.
  try {
    FreeObjects();
  } catch (...) {
  }
  if (FEncryptedBlob) {
    FEncryptedBlob->Release();
    FEncryptedBlob = nullptr;
  }
  try {
    FreeArrayValue();
  } catch (...) {
  }
}

Variant* TParamDesc::Row(int32_t index) const {
  // No checks here: the value must be in array form and the index inside it.
  TVarArray* a = *Cell();
  return reinterpret_cast<Variant*>(static_cast<TVarData*>(a->Data) + index);
}

void TParamDesc::CheckIndex(int32_t index) const {
  // Index 0 passes for every size because it also stands for the scalar; GetItemPtr applies the
  // strict limit once there is a cell.
  if (index < 0 || (index > 0 && index >= FArraySize)) throw Exception(SInvalidIndex);
}

void TParamDesc::AllocArrayValue() {
  // Sizes 0 and 1 keep their value directly in FValue and need no cell.
  if (FArraySize < 2) return;
  TParamArrayCell* cell = NewParamArrayCell(FArraySize);
  FValue.Clear();
  FValue = ParamArrayCellToVariant(cell);
}

void TParamDesc::FreeArrayValue() {
  // The rows hold objects as bare pointers, so their references must be given back before the
  // array goes. FreeObjects reaches the rows through the cell and needs it still attached.
  FreeObjects();
  if (!IsArrayForm()) return;
  TParamArrayCell* cell = Cell();
  // Detached before the cell is freed, so FValue never points at released memory.
  FValue.Data() = TVarData{};
  FreeParamArrayCell(cell);
}

// In array form every index addresses a row of the cell (a one-row array
// too), so the value variant that points at the cell is never overwritten.
Variant* TParamDesc::GetItemPtr(int32_t index) {
  CheckIndex(index);
  if (!IsArrayForm()) return &FValue;
  if (index >= FArraySize) throw Exception(SInvalidIndex);
  return Row(index);
}

void TParamDesc::LeaveArrayForm() {
  if (!IsArrayForm()) return;
  FreeArrayValue();
  FArraySize = 1;
}

void TParamDesc::GetItemValue(int32_t index, Variant& value) const {
  value = *const_cast<TParamDesc*>(this)->GetItemPtr(index);
}

void TParamDesc::SetItemValue(int32_t index, const Variant& value) {
  Variant* row = GetItemPtr(index);
  Variant copy = value;  // value may live in the row itself
  row->Clear();
  if (FEncryptor)
    *row = EncryptValue(FDataType, copy);
  else
    *row = std::move(copy);
  // For a scalar the flag follows the value as passed in; in larger arrays GetItemNull looks at
  // each row instead.
  if (FArraySize <= 1) FIsNull = VarIsEmptyOrNull(value);
}

TSharedObject* TParamDesc::GetItemObject(int32_t index) const {
  const Variant* row = const_cast<TParamDesc*>(this)->GetItemPtr(index);
  if (row->VType() != varByRef) return nullptr;
  return VariantToSharedObject(*row);
}

void TParamDesc::SetItemObject(int32_t index, TSharedObject* obj) {
  Variant* row = GetItemPtr(index);
  if (row == &FValue) {
    // A scalar's object is owned by ParamObject and only referenced by the
    // value.
    if (obj == FParamObject && GetObject() == obj) return;
    // The new reference is taken before the old one is released, so setting the same object again
    // can't destroy it in between.
    if (obj) obj->AddRef();
    if (FParamObject) FParamObject->Release();
    FParamObject = obj;
    if (obj)
      SetObject(obj);
    else
      FValue = VarNull();
    return;
  }
  TSharedObject* current = row->VType() == varByRef ? VariantToSharedObject(*row) : nullptr;
  // From here on the two objects differ, so the old one can be released first. The row then holds
  // one counted reference, which FreeObjects gives back.
  if (obj == current) return;
  if (current) current->Release();
  if (obj) {
    SharedObjectToVariant(obj, *row);
    obj->AddRef();
  } else {
    *row = VarNull();
  }
}

bool TParamDesc::GetItemNull(int32_t index) const {
  if (FArraySize < 2) return GetNull();
  const Variant* row = const_cast<TParamDesc*>(this)->GetItemPtr(index);
  if (IsObjectDataType() && row->VType() == varByRef) {
    // A blob row is null if it has no object or if its blob says so; an object that is no blob
    // counts as a value.
    TSharedObject* obj = VariantToSharedObject(*row);
    if (obj == nullptr) return true;
    if (auto* blob = dynamic_cast<TBlob*>(obj)) return blob->GetIsNull();
    return false;
  }
  return VarIsEmptyOrNull(*row);
}

void TParamDesc::SetItemNull(int32_t index, bool value) {
  // A row stops being null only by getting a value, so false does nothing.
  if (!value) return;
  if (FArraySize < 2) {
    SetNull(true);
  } else if (IsObjectDataType()) {
    // The blob stays attached to its row and is only emptied.
    if (auto* blob = dynamic_cast<TBlob*>(GetItemObject(index))) blob->Clear();
  } else {
    SetItemValue(index, Variant());
  }
}

void TParamDesc::Assign(const TParamDesc& source) {
  // Copies the description of the parameter, not its value, array size, objects or encryptor.
  // SetName is used so that an owning list drops its name index.
  SetName(source.FName);
  FDataType = source.FDataType;
  FSubDataType = source.FSubDataType;
  FParamType = source.FParamType;
  FSize = source.FSize;
  FIsNull = source.FIsNull;
  FValueFlag = source.FValueFlag;
  FKeyFlag = source.FKeyFlag;
  FFieldFlag = source.FFieldFlag;
}

void TParamDesc::Clear() {
  if (FArraySize > 1) SetArraySize(1);
  if (auto* blob = dynamic_cast<TBlob*>(FParamObject)) blob->Clear();
}

int32_t TParamDesc::GetConnectionSize(TLxConnection& connection) const {
  Variant v;
  connection.GetProp(prCode26, v);
  return v.AsInteger();
}

void TParamDesc::SetDataType(uint16_t value) {
  if (value == FDataType) return;
  // Must come before FDataType changes, because FreeObjects acts only while the current type is an
  // object type.
  FreeObjects();
  if (FArraySize > 1) {
    FreeArrayValue();
    AllocArrayValue();
  }
  FDataType = value;
}

void TParamDesc::SetArraySize(int32_t value) {
  if (value == FArraySize) return;
  // The old rows are freed while FArraySize still holds their count, because FreeObjects loops up
  // to it.
  FreeArrayValue();
  FArraySize = value;
  AllocArrayValue();
}

void TParamDesc::SetSize(int32_t value) {
  if (value == FSize) return;
  if (FArraySize > 1) {
    FreeArrayValue();
    FSize = value;
    AllocArrayValue();
  } else {
    FSize = value;
  }
}

void TParamDesc::SetValue(const Variant& value) {
  if (value.VType() == varParamArray) {
    // The cell is taken over, not copied, so the caller must not free it.
    SetArrayValue(static_cast<TParamArrayCell*>(value.Data().VPointer));
    return;
  }
  LeaveArrayForm();
  if (FEncryptor)
    FValue = EncryptValue(FDataType, value);
  else
    FValue = value;
  // Can be read after encryption, because EncryptValue returns empty and null values unchanged.
  FIsNull = VarIsEmptyOrNull(FValue);
}

void TParamDesc::SetArrayValue(TParamArrayCell* cell) {
  if (cell != nullptr && cell == (IsArrayForm() ? Cell() : nullptr)) {
    // The descriptor's own cell handed back: only the size is taken again.
    FArraySize = ParamArrayCellCount(cell);
    FIsNull = false;
    return;
  }
  int32_t count;
  try {
    // Counted before the present value is touched, so a refused cell leaves the descriptor as it
    // was.
    count = ParamArrayCellCount(cell);
  } catch (...) {
    FreeParamArrayCell(cell);  // taken over even when refused
    throw;
  }
  FreeArrayValue();
  FValue.Clear();
  // A null cell becomes an array of zero rows. The value is then in array form with size 0, and
  // even index 0 is refused by GetItemPtr.
  FValue = ParamArrayCellToVariant(cell != nullptr ? cell : NewParamArrayCell(0));
  FArraySize = count;
  FIsNull = false;
}

bool TParamDesc::IsObjectDataType() const {
  return FDataType == dtBlob || FDataType == dtMemo || FDataType == dtWideMemo || FDataType == dtObject;
}

TBlob* TParamDesc::NewParamBlob() const { return new TBlob(FDataType == dtWideMemo); }

void TParamDesc::CreateObjects() {
  if (!IsObjectDataType()) return;
  if (FArraySize > 1 && IsArrayForm()) {
    for (int32_t i = 0; i < FArraySize; ++i) {
      // Rows that already have an object keep it, so repeated calls only fill the gaps.
      if (GetItemObject(i) != nullptr) continue;
      TBlob* blob = NewParamBlob();
      SetItemObject(i, blob);
      // SetItemObject took its own reference, so the one from creation is given up and the row is
      // left as the sole owner. A scalar needs no such release, because FParamObject keeps the
      // creation reference.
      blob->Release();
    }
  } else if (FParamObject == nullptr) {
    FParamObject = NewParamBlob();
    SetObject(FParamObject);
  }
}

void TParamDesc::FreeObjects() {
  if (!IsObjectDataType()) return;
  if (FArraySize > 1) {
    if (!IsArrayForm()) return;
    for (int32_t i = 0; i < FArraySize; ++i) {
      Variant* row = Row(i);
      if (row->VType() == varByRef) {
        if (TSharedObject* obj = VariantToSharedObject(*row)) obj->Release();
      }
      *row = VarNull();
    }
  } else if (FParamObject) {
    if (FValue.VType() == varByRef && FValue.Data().VPointer == FParamObject) FValue = VarNull();
    // The field is emptied before the release, so it never refers to an object that is being
    // destroyed.
    TSharedObject* obj = FParamObject;
    FParamObject = nullptr;
    obj->Release();
  }
}

TSharedObject* TParamDesc::GetObject() const {
  if (FValue.VType() != varByRef) return nullptr;
  return static_cast<TSharedObject*>(FValue.Data().VPointer);
}

void TParamDesc::SetObject(TSharedObject* obj) {
  LeaveArrayForm();
  FValue.Clear();
  TSharedObject* stored = obj;
  // The value then refers to the encrypted clone while FParamObject keeps the clear blob.
  // SetItemObject therefore sees a difference when the same object is set again, and encrypts its
  // current content.
  if (FEncryptor) stored = EncryptBlob(FDataType, dynamic_cast<TBlob*>(obj));
  SharedObjectToVariant(stored, FValue);
}

void TParamDesc::SetNull(bool value) {
  FIsNull = value;
  // Object references and arrays keep their value and change only the flag. For a plain scalar,
  // true stores null and false leaves the value empty.
  if (FValue.VType() != varByRef && !IsArrayForm() && FArraySize == 1) {
    if (value)
      FValue = VarNull();
    else
      FValue.Clear();
  }
}

// ---- Encryption -------------------------------------------------------------

Variant TParamDesc::EncryptValue(uint16_t dataType, const Variant& value) {
  LX_ASSERT(static_cast<bool>(FEncryptor), "TParamDesc.Encryptor is not set");
  // Empty and null values pass through unencrypted, for any data type, so that a null stays null.
  if (VarIsEmptyOrNull(value)) return value;
  std::string bytes;  // the clear bytes
  uint16_t typeCode;
  switch (dataType) {
    case dtString:
    case dtExtString: {
      bytes = value.AsString();
      // Text ends at its first zero character: "ab", a zero and "cd" are encrypted as the two
      // bytes of "ab".
      if (VarIsStr(value)) bytes.resize(std::strlen(bytes.c_str()));
      typeCode = 1;
      break;
    }
    case dtWideString:
    case dtExtWideString: {
      std::u16string w = value.AsWideString();
      if (VarIsStr(value)) {
        size_t n = 0;
        while (n < w.size() && w[n] != 0) ++n;
        w.resize(n);
      }
      // The bytes are the UTF-16 code units as they lie in memory, two for each, so "abc" gives 6.
      bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
      typeCode = 3;
      break;
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
      // Byte arrays are taken as they are; any other value goes through its string form.
      if (value.VType() == (varArray | varByte)) {
        std::vector<uint8_t> b = VarArrayToBytes(value);
        bytes.assign(b.begin(), b.end());
      } else {
        bytes = value.AsString();
      }
      typeCode = 27;
      break;
    }
    case dtBlob:
      bytes = value.AsString();
      typeCode = 27;
      break;
    // A memo's value is encrypted in its text form, as a memo blob is: the
    // raw form would put cipher bytes into a text column, which the column
    // refuses or, in a single-byte encoding, keeps as a value that never
    // reads back.
    case dtMemo:
      bytes = value.AsString();
      typeCode = 32;
      break;
    case dtWideMemo: {
      const std::u16string w = value.AsWideString();
      bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
      typeCode = 33;
      break;
    }
    default:
      // A type without a byte form is refused, so its value isn't stored in clear by mistake.
      throw Exception(Format(SCantEncryptDataType, std::to_string(dataType)));
  }
  Variant result;
  int32_t size = static_cast<int32_t>(bytes.size());
  FEncryptor(bytes.data(), typeCode, result, size);
  // The size is looked at again after the call: 0 means there is no encrypted result, and the
  // value is returned as it came.
  if (size == 0) return value;
  return result;
}

TBlob* TParamDesc::EncryptBlob(uint16_t dataType, TBlob* blob) {
  LX_ASSERT(static_cast<bool>(FEncryptor), "TParamDesc.Encryptor is not set");
  if (blob == nullptr) return nullptr;
  // A range test that relies on the codes from dtBlob to dtWideMemo being adjacent.
  if (dataType < dtBlob || dataType > dtWideMemo)
    throw Exception(Format(SCantEncryptDataType, std::to_string(dataType)));
  TBlob* encrypted = blob->CreateClone(false, false);
  // FEncryptedBlob owns the latest clone, so the returned pointer is valid only until the next
  // call or the end of the descriptor.
  if (FEncryptedBlob) FEncryptedBlob->Release();
  FEncryptedBlob = encrypted;
  std::vector<uint8_t> clear = blob->GetAsBytes();
  // For memos the blob's own Unicode flag decides, not the data type: a dtMemo parameter with a
  // Unicode blob uses 33.
  uint16_t typeCode = dataType == dtBlob ? 27 : (blob->GetIsUnicode() ? 33 : 32);
  Variant result;
  int32_t size = static_cast<int32_t>(clear.size());
  FEncryptor(clear.data(), typeCode, result, size);
  if (size != 0) FEncryptedBlob->SetAsBytes(VarArrayToBytes(result));
  return FEncryptedBlob;
}

// ---- TParamDescs ------------------------------------------------------------

namespace {
// The name as the lookups compare it: a..z folded, as CompareKeysAscii does.
std::string NameKey(const std::string& name) {
  std::string key = name;
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return key;
}

// Lists up to this long are searched one by one.
constexpr int32_t IndexedFrom = 16;
}  // namespace

void TParamDesc::SetName(const std::string& value) {
  FName = value;
  // The owner's index is keyed by name, so a rename makes it stale.
  if (FOwnerList) FOwnerList->DropIndex();
}

void TParamDescs::Notify(void* item, TListNotification action) {
  // The index stores positions, which any insertion or removal can shift.
  DropIndex();
  if (auto* p = dynamic_cast<TParamDesc*>(static_cast<TObject*>(item))) {
    if (action == lnAdded)
      p->FOwnerList = this;
    else if (p->FOwnerList == this)
      p->FOwnerList = nullptr;
  }
  // Called last, since the base list may free a removed item that the code above still touches.
  TLxObjectList::Notify(item, action);
}

void TParamDescs::DropIndex() const {
  // Lookups are const yet build the index on demand, so the lock keeps concurrent readers from
  // disturbing each other.
  std::lock_guard<std::mutex> guard(FIndexLock);
  if (!FIndexValid) return;  // clearing costs the buckets: once is enough
  FIndexValid = false;
  // Swapping with an empty map gives the buckets back; clearing would keep them.
  std::unordered_map<std::string, int32_t>().swap(FIndex);
}

int32_t TParamDescs::FindParamIndex(const std::string& name) const {
  // 15 parameters are still scanned directly, without the lock; from 16 on the index is used.
  if (Count() < IndexedFrom) {
    for (int32_t i = 0; i < Count(); ++i) {
      TParamDesc* p = GetItem(i);
      if (p != nullptr && CompareKeysAscii(p->GetName(), name) == 0) return i;
    }
    return -1;
  }
  // Held for both the build and the search. For duplicate names try_emplace keeps the first
  // position: "id" at 0 and 3 gives 0, just as the scan does.
  std::lock_guard<std::mutex> guard(FIndexLock);
  if (!FIndexValid) {
    FIndex.reserve(static_cast<size_t>(Count()));
    for (int32_t i = 0; i < Count(); ++i)
      if (TParamDesc* p = GetItem(i)) FIndex.try_emplace(NameKey(p->GetName()), i);
    FIndexValid = true;
  }
  auto it = FIndex.find(NameKey(name));
  return it == FIndex.end() ? -1 : it->second;
}

TParamDesc* TParamDescs::FindParam(const std::string& name) const {
  // An unknown name gives null, not an exception, so callers have to test the result.
  int32_t i = FindParamIndex(name);
  return i < 0 ? nullptr : GetItem(i);
}
