// Composite rows: the value buffer of a row type, attribute access by path,
// and the row literal and binary forms of the server.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/CLRClasses.h"
#include "pgvalues/PgGis.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgSQLNet.h"

// Stores one composite value in a single buffer: the attribute slots come first, then one null
// byte for each attribute. Text and binary input both end in ReadAttr, which picks the storage by
// data type and clears the null byte once the value is in place; text output goes through
// AttrText. Numbers and short strings sit in their slots, while longer strings and value objects
// are owned through pointers kept there, so the buffer may only be released or copied attribute by
// attribute. Nested rows are themselves value objects, which makes parsing, printing, copying and
// path lookup recursive. A row type must be set before attributes can be reached by name, and the
// buffer is created on first use.
const char* const SPgRowTypeNotSet = "Row type not set";
const char* const SPgInvalidRowString = "Invalid ROW string";
const char* const SPgRowMismatch = "Composite value does not match its type %s: %s";

namespace {

// Marks an attribute as null in the byte kept for it behind the slots. The code compares against
// exactly this value, so any other content means not null; writers store 0.
constexpr uint8_t NullFlag = 0xFF;

bool IsBlobType(uint16_t dt) { return dt == dtBlob || dt == dtMemo || dt == dtWideMemo; }
bool IsStringType(uint16_t dt) {
  return dt == dtString || dt == dtExtString || dt == dtWideString || dt == dtExtWideString;
}

// Whether an attribute holds a value object in its slot.
bool HasAttrObject(const TPgAttribute* a) {
  switch (a->GetDataType()) {
    case dtBlob: case dtMemo: case dtWideMemo: case dtObject: case dtCursor: case dtPgNumeric:
    case dtPgNumericAny: case dtPgDate: case dtPgTime: case dtPgTimeStamp: case dtPgTimeStampTZ:
    case dtPgInterval: case dtPgPoint: case dtPgLSeg: case dtPgBox: case dtPgPath: case dtPgPolygon:
    case dtPgCircle: case dtPgLine: case dtPgGeometry:
      return true;
    default:
      return false;
  }
}

// The value object of an attribute type; nullptr for types stored in place.
TSharedObject* NewAttrObject(const TPgAttribute* a) {
  switch (a->GetDataType()) {
    case dtBlob:
    case dtMemo: return new TBlob(false);
    case dtWideMemo: return new TBlob(true);
    // The nested row gets its type here and therefore builds its own buffer in its constructor, so
    // a row type containing row types is created in full depth at once.
    case dtObject: return new TPgRow(dynamic_cast<TPgRowType*>(a->GetObjectType()));
    case dtCursor: return new TPgRefCursor();
    case dtPgNumeric:
    case dtPgNumericAny: return new TPgNumeric();
    case dtPgDate: return new TPgDate();
    case dtPgTime: {
      auto* t = new TPgTime();
      // For times the zone is told by the sub data type, because both kinds share dtPgTime;
      // timestamps below have a data type of their own for each kind.
      t->SetWithTimeZone(a->GetSubDataType() == dtPgTimeTZ);
      return t;
    }
    case dtPgTimeStamp:
    case dtPgTimeStampTZ: {
      auto* t = new TPgTimeStamp();
      t->SetWithTimeZone(a->GetDataType() == dtPgTimeStampTZ);
      return t;
    }
    case dtPgInterval: return new TPgInterval();
    case dtPgPoint: return new TPgPoint();
    case dtPgLSeg: return new TPgLSeg();
    case dtPgBox: return new TPgBox();
    case dtPgPath: return new TPgPath();
    case dtPgPolygon: return new TPgPolygon();
    case dtPgCircle: return new TPgCircle();
    case dtPgLine: return new TPgLine();
    case dtPgGeometry: return new TPgGisGeometry();
    default: return nullptr;
  }
}

// Whether the binary form of an attribute reads into its storage: text
// kinds read their bytes, other kinds their own binary form; types held
// as text for want of a reader (unknown types, arrays, uuid, bit strings,
// intervals or geometric values as text, jsonb) only from the text form.
bool AttrReadsBinary(const TPgAttribute* a) {
  const uint16_t dt = a->GetDataType();
  const uint16_t sub = a->GetSubDataType();
  switch (dt) {
    case dtString: case dtExtString: case dtWideString: case dtExtWideString: case dtMemo: case dtWideMemo:
      return sub == dtString || sub == dtWideString || sub == dtFixedChar || sub == dtMemo ||
             sub == dtWideMemo || sub == 101;
    case dtObject:
      return PgRowTypeReadsBinary(dynamic_cast<const TPgType*>(a->GetObjectType()));
    case dtGuid: case dtPgGeometry:
      return false;
    default:
      // Without a sub data type there is nothing to tell the binary converter which form the bytes
      // have, so such an attribute is left to the text form.
      return sub != 0;
  }
}

// Reads a value held in memory, every read bounds-checked; strings are
// decoded from the given encoding into UTF-8.
class TPgMemoryBufferProvider : public TPgBufferProvider {
 public:
  TPgMemoryBufferProvider(const uint8_t* data, int32_t size, Encoding* encoding)
      : FData(data), FSize(size), FEncoding(encoding) {}

  void ReadBytes(void* buffer, int32_t offset, int32_t count) override {
    Need(count);
    if (count > 0) std::memcpy(static_cast<uint8_t*>(buffer) + offset, FData + FPos, static_cast<size_t>(count));
    FPos += count;
  }
  uint8_t ReadByte() override {
    Need(1);
    return FData[FPos++];
  }
  int16_t ReadInt16() override { return static_cast<int16_t>(ReadWord()); }
  uint16_t ReadWord() override { return static_cast<uint16_t>(ReadBig(2)); }
  int32_t ReadInt32() override { return static_cast<int32_t>(ReadBig(4)); }
  int64_t ReadInt64() override { return static_cast<int64_t>(ReadBig(8)); }
  float ReadSingle() override {
    // The bits are collected as an integer first and then copied over, which turns the big-endian
    // bytes into a native float without depending on the byte order of the machine.
    const uint32_t bits = static_cast<uint32_t>(ReadBig(4));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  double ReadDouble() override {
    const uint64_t bits = ReadBig(8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  char ReadChar() override { return static_cast<char>(ReadByte()); }
  void ReadAnsiStringZ(std::string& s) override { ReadAnsiString(-1, s); }
  void ReadAnsiString(int32_t length, std::string& s) override {
    const uint8_t* bytes;
    // The length is passed by reference: given as -1 it comes back as the number of bytes before
    // the terminating zero, so the next line can test and use it for both kinds of string.
    ReadCStringBytes(length, bytes);
    s = length < 1 ? std::string() : FEncoding->GetAnsiStringFrom(bytes, length);
  }
  int32_t ReadAnsiStringToBuffer(void* buffer, int32_t length, bool addNul) override {
    std::string s;
    ReadAnsiString(length, s);
    // The buffer must have room for the decoded text, which can differ in size from the bytes
    // read, plus one more byte when a terminator is asked for. The returned count leaves out the
    // terminator.
    std::memcpy(buffer, s.data(), s.size());
    if (addNul) static_cast<char*>(buffer)[s.size()] = 0;
    return static_cast<int32_t>(s.size());
  }
  void ReadWideStringZ(std::u16string& s) override { ReadWideString(-1, s); }
  void ReadWideString(int32_t length, std::u16string& s) override {
    const uint8_t* bytes;
    ReadCStringBytes(length, bytes);
    s = length < 1 ? std::u16string() : FEncoding->GetWideStringFrom(bytes, length);
  }
  int32_t ReadWideStringToBuffer(void* buffer, int32_t length, bool addNul) override {
    std::u16string s;
    ReadWideString(length, s);
    std::memcpy(buffer, s.data(), s.size() * 2);
    if (addNul) std::memset(static_cast<char*>(buffer) + s.size() * 2, 0, 2);
    // The result counts bytes, not characters: three UTF-16 units give 6, with or without the
    // terminator.
    return static_cast<int32_t>(s.size() * 2);
  }
  void ReadString(int32_t length, std::string& s) override { ReadAnsiString(length, s); }
  // Returns a pointer into the data itself, so it is valid only as long as that data is. A
  // negative length asks for the bytes up to the next zero byte, and the length found replaces it.
  void ReadCStringBytes(int32_t& length, const uint8_t*& bytes) override {
    if (length < 0) {
      const void* end = std::memchr(FData + FPos, 0, static_cast<size_t>(FSize - FPos));
      if (!end) throw EConvertError(SPgInvalidRowString);
      length = static_cast<int32_t>(static_cast<const uint8_t*>(end) - (FData + FPos));
      bytes = FData + FPos;
      // Steps over the zero byte as well, although the length doesn't count it; otherwise the next
      // read would start on the terminator.
      FPos += length + 1;
      return;
    }
    Need(length);
    bytes = FData + FPos;
    FPos += length;
  }

 private:
  void Need(int32_t count) const {
    // The sum is made in 64 bits because a count taken from the data can be close to the 32-bit
    // limit, where a 32-bit sum would overflow and slip past the comparison.
    if (count < 0 || static_cast<int64_t>(FPos) + count > FSize)
      throw EConvertError("A composite value ends inside an attribute");
  }
  // Reads the most significant byte first, the network order of the server's binary form. The
  // bytes 00 00 01 02 give 258. Callers cast the result to their signed type, which brings back
  // negative values.
  uint64_t ReadBig(int32_t count) {
    Need(count);
    uint64_t v = 0;
    for (int32_t i = 0; i < count; ++i) v = (v << 8) | FData[FPos + i];
    FPos += count;
    return v;
  }
  const uint8_t* FData;
  int32_t FSize;
  int32_t FPos = 0;
  Encoding* FEncoding;
};

// Whether the server quotes an item of a row literal.
bool NeedsRowQuotes(const std::string& text) {
  // An empty text has to be quoted, because nothing between two commas stands for null in a row
  // literal.
  if (text.empty()) return true;
  for (unsigned char ch : text)
    if (ch == '"' || ch == '\\' || ch == '(' || ch == ')' || ch == ',' || std::isspace(ch)) return true;
  return false;
}

// Used where the caller brings no settings: attribute text is kept and exchanged as UTF-8 inside
// the row.
TPgConvertSettings DefaultRowSettings() {
  TPgConvertSettings s;
  s.TextEncoding = Encoding::UTF8();
  return s;
}

}  // namespace

// One attribute without a binary reader rules out the binary form for the whole row. A null
// pointer or a type that is no row type gives false, while a row type without attributes gives
// true.
bool PgRowTypeReadsBinary(const TPgType* rowType) {
  auto* t = dynamic_cast<const TPgRowType*>(rowType);
  if (!t) return false;
  for (int32_t i = 0; i < t->GetAttributeCount(); ++i)
    if (!AttrReadsBinary(t->GetPgAttribute(i))) return false;
  return true;
}

// ---- life cycle ---------------------------------------------------------------------

TPgRow::TPgRow(TPgRowType* rowType) {
  SetRowType(rowType);
  if (rowType) GetBuffer();
}

TPgRow::~TPgRow() { FreeBuffer(); }

void TPgRow::SetRowType(TPgRowType* value) {
  if (value == GetRowType()) return;
  // Has to happen before the type changes: the slots are found and released by the attributes of
  // the old type. Setting the same type again returns earlier and keeps the values.
  FreeBuffer();
  SetObjectType(value);
}

void TPgRow::CheckRowType() const {
  if (!GetRowType()) throw Exception(SPgRowTypeNotSet);
}

// Creates the buffer on first use and returns the existing one afterwards. Without a row type the
// result is nullptr. The slots must exist before CreateAttrObjects runs, since it writes the
// handles into them.
uint8_t* TPgRow::GetBuffer() {
  if (GetRowType() && !FBuffer) {
    AllocBuffer();
    CreateAttrObjects();
  }
  return FBuffer.get();
}

void TPgRow::AllocBuffer() {
  TPgRowType* t = GetRowType();
  // Guarantees room for the null bytes even if the buffer size of the type doesn't include them.
  // With slots of 24 bytes and 3 attributes at least 27 bytes are taken, and the null bytes are 24
  // to 26.
  const int32_t size = std::max(t->GetBufferSize(), t->GetSize() + t->GetAttributeCount());
  FBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
  // Zeroed slots matter beyond clean values: the pointers of long strings start as nullptr, so
  // StoreExtString and FreeAttrObjects can delete them without a check.
  std::memset(FBuffer.get(), 0, static_cast<size_t>(t->GetSize()));
  // Every attribute of a new row starts as null, also those whose value object is created right
  // after this.
  std::memset(FBuffer.get() + t->GetSize(), NullFlag, static_cast<size_t>(t->GetAttributeCount()));
}

void TPgRow::CreateAttrObjects() {
  TPgRowType* t = GetRowType();
  for (int32_t i = 0; i < t->GetAttributeCount(); ++i) {
    TPgAttribute* a = t->GetPgAttribute(i);
    // The slot holds the handle of the object, not a plain object pointer; it must be turned back
    // with FromHandle, as AttrObject does.
    if (TSharedObject* obj = NewAttrObject(a)) WriteSlotPointer(Slot(a), obj->GetHandle());
  }
}

// Releases what the slots point to but leaves the buffer itself, so it must run before the buffer
// goes. Each pointer is set to nullptr, which makes a second call harmless.
void TPgRow::FreeAttrObjects() {
  TPgRowType* t = GetRowType();
  if (!t || !FBuffer) return;
  for (int32_t i = 0; i < t->GetAttributeCount(); ++i) {
    TPgAttribute* a = t->GetPgAttribute(i);
    uint8_t* slot = Slot(a);
    switch (a->GetDataType()) {
      case dtExtString:
        // Matches the new char[] in StoreExtString. The pointer follows the length word in the
        // slot, and the type of the cast has to be the one it was allocated with.
        delete[] static_cast<char*>(ReadSlotPointer(slot + SizeOfLengthWord));
        WriteSlotPointer(slot + SizeOfLengthWord, nullptr);
        break;
      case dtExtWideString:
        delete[] static_cast<char16_t*>(ReadSlotPointer(slot + SizeOfLengthWord));
        WriteSlotPointer(slot + SizeOfLengthWord, nullptr);
        break;
      default:
        if (void* p = HasAttrObject(a) ? ReadSlotPointer(slot) : nullptr) {
          // The slot is emptied before the object is let go, so it never refers to an object
          // already released.
          WriteSlotPointer(slot, nullptr);
          TSharedObject::FromHandle(p)->Free();
        }
        break;
    }
  }
}

void TPgRow::FreeBuffer() {
  FreeAttrObjects();
  FBuffer.reset();
}

TSharedObject* TPgRow::AttrObject(const TPgAttribute* a) {
  return TSharedObject::FromHandle(ReadSlotPointer(Slot(a)));
}

// ---- attribute paths ---------------------------------------------------------------------

TPgRow::THolder TPgRow::FindAttrBuffer(const std::string& nameIn, bool forWrite) {
  std::string rest = nameIn;
  for (char& ch : rest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  TPgRow* row = this;
  TPgRowType* type = GetRowType();
  THolder none;
  for (;;) {
    size_t start = 0;
    while (start < rest.size() && static_cast<unsigned char>(rest[start]) <= ' ') ++start;
    rest.erase(0, start);
    std::string part;
    bool dotFollows = false;
    if (!rest.empty() && rest[0] == '[') {
      const size_t close = rest.find(']');
      if (close == std::string::npos) return none;
      // A bracketed part is looked up as an attribute named ELEMENT in the type reached so far;
      // the text inside the brackets plays no part in the search.
      part = "ELEMENT";
      rest.erase(0, close + 1);
      if (!rest.empty() && rest[0] == '.') {
        rest.erase(0, 1);
        dotFollows = true;
      }
    } else {
      const size_t end = rest.find_first_of(".[");
      if (end == std::string::npos) {
        part = rest;
        rest.clear();
      } else {
        part = rest.substr(0, end);
        dotFollows = rest[end] == '.';
        // A dot is consumed, but an opening bracket stays in the rest, because the next turn
        // recognises the element part by it.
        rest.erase(0, dotFollows ? end + 1 : end);
      }
    }
    if (!type) return none;
    TPgAttribute* found = nullptr;
    for (int32_t i = 0; i < type->GetAttributeCount() && !found; ++i) {
      std::string n = type->GetPgAttribute(i)->GetName();
      for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (n == part) found = type->GetPgAttribute(i);
    }
    if (!found) return none;
    const uint16_t dt = found->GetDataType();
    if (dotFollows && dt != dtObject && dt != dtReserved36 && dt != dtArray && dt != dtReserved38) return none;
    // Only here does the search succeed. A path ending in a dot doesn't stop at this point: it
    // goes on with an empty part and has to find an attribute of that name.
    if (rest.empty() && !dotFollows) return THolder{found, row};
    // Further parts: into the nested row.
    if (dt != dtObject || !row) return none;
    row->GetBuffer();
    // Writing into a nested attribute makes each row around it not null, or the new value would be
    // hidden behind the null byte of its parent. The byte of the last attribute is left to the
    // caller.
    if (forWrite) row->NullByte(found) = 0;
    auto* nested = dynamic_cast<TPgRow*>(row->AttrObject(found));
    type = dynamic_cast<TPgRowType*>(found->GetObjectType());
    row = nested;
    if (!row) return none;
  }
}

// The way in for all access by name: it throws instead of returning an empty holder, and it makes
// sure that the row found has a buffer, so callers can use slot and null byte at once.
TPgRow::THolder TPgRow::AttributeByName(const std::string& name, bool forWrite) {
  CheckRowType();
  THolder h = FindAttrBuffer(name, forWrite);
  if (!h.Attribute) throw Exception(Format("Attribute %s not found", name));
  h.Row->GetBuffer();
  return h;
}

// ---- values ----------------------------------------------------------------------------------

bool TPgRow::GetIsNull() const {
  TPgRowType* t = GetRowType();
  if (!t || !FBuffer) return true;
  for (int32_t i = 0; i < t->GetAttributeCount(); ++i)
    if (FBuffer[static_cast<size_t>(t->GetSize() + i)] != NullFlag) return false;
  return true;
}

void TPgRow::GetAttributeValue(const std::string& name, void*& valuePtr, int32_t& len, bool& isBlank,
                               bool& nativeBuffer) {
  nativeBuffer = true;
  valuePtr = nullptr;
  len = 0;
  // Without a buffer every value is null, so the name isn't looked up and an unknown one raises no
  // error here.
  if (!FBuffer) {
    isBlank = true;
    return;
  }
  THolder h = AttributeByName(name);
  TPgAttribute* a = h.Attribute;
  isBlank = h.Row->NullByte(a) == NullFlag;
  uint8_t* slot = h.Row->Slot(a);
  if (IsStringType(a->GetDataType())) {
    // This is the length word as stored, so for wide strings it counts bytes: a text of 5
    // characters gives 10.
    len = ReadSlotWord(slot);
    valuePtr = (a->GetDataType() == dtExtString || a->GetDataType() == dtExtWideString)
                   ? ReadSlotPointer(slot + SizeOfLengthWord)
                   : slot + SizeOfLengthWord;
  } else {
    len = a->GetSize();
    // The caller gets the address of the slot itself, valid until the buffer is freed. For a value
    // object the slot contains its handle, not its data.
    valuePtr = slot;
  }
}

// Takes UTF-8 text and replaces the string owned by the slot with a zero-terminated copy. Text
// over the declared length is cut, and a length of 0 sets no limit. The attribute is not null
// afterwards, which Assign has to undo for null sources.
void TPgRow::StoreExtString(TPgAttribute* a, const std::string& text) {
  uint8_t* slot = Slot(a);
  if (a->GetDataType() == dtExtString) {
    size_t n = text.size();
    if (a->GetLength() > 0) n = std::min<size_t>(n, a->GetLength());
    // The length is stored in a 16-bit word, so this is the longest text it can describe.
    n = std::min<size_t>(n, 65535);
    delete[] static_cast<char*>(ReadSlotPointer(slot + SizeOfLengthWord));
    auto* copy = new char[n + 1];
    std::memcpy(copy, text.data(), n);
    copy[n] = 0;
    WriteSlotPointer(slot + SizeOfLengthWord, copy);
    WriteSlotWord(slot, static_cast<uint16_t>(n));
  } else {
    std::u16string w = Encoding::UTF8()->GetWideStringFrom(reinterpret_cast<const uint8_t*>(text.data()),
                                                           static_cast<int32_t>(text.size()));
    size_t n = w.size();
    if (a->GetLength() > 0) n = std::min<size_t>(n, a->GetLength());
    // The word counts bytes here: 32767 characters make 65534, the most whole UTF-16 units that
    // fit into 16 bits.
    n = std::min<size_t>(n, 32767);
    delete[] static_cast<char16_t*>(ReadSlotPointer(slot + SizeOfLengthWord));
    auto* copy = new char16_t[n + 1];
    std::memcpy(copy, w.data(), n * 2);
    copy[n] = 0;
    WriteSlotPointer(slot + SizeOfLengthWord, copy);
    WriteSlotWord(slot, static_cast<uint16_t>(2 * n));
  }
  NullByte(a) = 0;
}

void TPgRow::SetAttributeValue(const std::string& name, const void* valuePtr, uint16_t len) {
  // The rows around the attribute are marked as not null only when there is a value; setting null
  // leaves their state alone.
  THolder h = AttributeByName(name, valuePtr != nullptr);
  TPgRow* row = h.Row;
  TPgAttribute* a = h.Attribute;
  const uint16_t dt = a->GetDataType();
  if (!valuePtr) {
    if (IsBlobType(dt)) {
      auto* blob = dynamic_cast<TBlob*>(row->AttrObject(a));
      if (blob && blob->GetSize() != 0) return;
    }
    row->NullByte(a) = NullFlag;
    return;
  }
  uint8_t* slot = row->Slot(a);
  switch (dt) {
    case dtExtString:
    case dtExtWideString:
      // The characters as given: 8-bit UTF-8, or UTF-16 for the wide form.
      if (dt == dtExtString) {
        row->StoreExtString(a, std::string(static_cast<const char*>(valuePtr), len));
      } else {
        // For wide strings len counts UTF-16 units, not bytes. The text takes a detour through
        // UTF-8 because that is what StoreExtString accepts.
        std::u16string w(static_cast<const char16_t*>(valuePtr), len);
        row->StoreExtString(a, Encoding::UTF8()->GetString(Encoding::UTF8()->GetBytesW(w)));
      }
      return;
    case dtString: {
      const uint16_t n = std::min<uint16_t>(len, a->GetLength());
      WriteSlotWord(slot, n);
      std::memcpy(slot + SizeOfLengthWord, valuePtr, n);
      slot[SizeOfLengthWord + n] = 0;
      break;
    }
    case dtWideString: {
      const uint16_t n = std::min<uint16_t>(len, a->GetLength());
      // Characters were counted above, but the slot keeps bytes: 5 characters are stored as length
      // 10, and AttrText divides by two again.
      WriteSlotWord(slot, static_cast<uint16_t>(2 * n));
      std::memcpy(slot + SizeOfLengthWord, valuePtr, 2u * n);
      std::memset(slot + SizeOfLengthWord + 2 * n, 0, 2);
      break;
    }
    default:
      if (HasAttrObject(a)) {
        // Value objects are written through their own objects.
        throw EConvertError("Cannot convert type");
      }
      // The size comes from the attribute and len is not consulted, so the caller must supply a
      // value in exactly the in-place form of this type.
      std::memcpy(slot, valuePtr, static_cast<size_t>(a->GetSize()));
      break;
  }
  row->NullByte(a) = 0;
}

bool TPgRow::GetAttrIsNull(const std::string& name) {
  if (!FBuffer) return true;
  THolder h = AttributeByName(name);
  return h.Row->NullByte(h.Attribute) == NullFlag;
}

void TPgRow::SetAttrIsNull(const std::string& name, bool value) {
  THolder h = AttributeByName(name, !value);
  // Setting false only changes the flag; the value is then whatever the slot holds, which is zero
  // in a fresh buffer. Setting true on a blob also empties it below.
  h.Row->NullByte(h.Attribute) = value ? NullFlag : 0;
  if (value && IsBlobType(h.Attribute->GetDataType()))
    if (auto* blob = dynamic_cast<TBlob*>(h.Row->AttrObject(h.Attribute))) blob->Clear();
}

// ---- text of one attribute ------------------------------------------------------------------

std::string TPgRow::AttrText(TPgAttribute* a, const TPgConvertSettings& s) {
  uint8_t* slot = Slot(a);
  const uint16_t dt = a->GetDataType();
  switch (dt) {
    case dtString:
      return std::string(reinterpret_cast<const char*>(slot + SizeOfLengthWord), ReadSlotWord(slot));
    case dtExtString: {
      const char* p = static_cast<const char*>(ReadSlotPointer(slot + SizeOfLengthWord));
      return p ? std::string(p, ReadSlotWord(slot)) : std::string();
    }
    case dtWideString:
    case dtExtWideString: {
      const auto* p = dt == dtWideString ? slot + SizeOfLengthWord
                                         : static_cast<const uint8_t*>(ReadSlotPointer(slot + SizeOfLengthWord));
      if (!p) return std::string();
      std::u16string w(ReadSlotWord(slot) / 2, u'\0');
      std::memcpy(w.data(), p, w.size() * 2);
      return Encoding::UTF8()->GetString(Encoding::UTF8()->GetBytesW(w));
    }
    default: break;
  }
  if (TSharedObject* obj = HasAttrObject(a) ? AttrObject(a) : nullptr) {
    // Every value object through its own text form.
    if (auto* row = dynamic_cast<TPgRow*>(obj)) return row->GetAsString();
    if (auto* pg = dynamic_cast<TPgSharedObject*>(obj)) return pg->GetAsString();
    if (auto* cursor = dynamic_cast<TPgRefCursor*>(obj)) return cursor->GetCursorName();
    if (auto* blob = dynamic_cast<TBlob*>(obj)) {
      if (dt != dtBlob) return blob->ReadAnsiText();
      static const char digits[] = "0123456789abcdef";
      // Bytes are written in the hex form of bytea: the single byte 1F becomes \x1f. In a row
      // literal the backslash makes it quoted and doubled.
      std::string hex = "\\x";
      for (uint8_t b : blob->GetAsBytes()) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
      }
      return hex;
    }
    throw EConvertError("Cannot convert type");
  }
  Variant v;
  switch (dt) {
    case dtInt8: v = static_cast<int32_t>(ReadSlotValue<int8_t>(slot)); break;
    case dtUInt8: v = static_cast<int32_t>(ReadSlotValue<uint8_t>(slot)); break;
    case dtInt16: v = static_cast<int32_t>(ReadSlotValue<int16_t>(slot)); break;
    case dtUInt16: v = static_cast<int32_t>(ReadSlotValue<uint16_t>(slot)); break;
    case dtInt32: v = ReadSlotValue<int32_t>(slot); break;
    // Widened to 64 bits, as values above 2147483647 would turn negative in a 32-bit integer.
    case dtUInt32: v = static_cast<int64_t>(ReadSlotValue<uint32_t>(slot)); break;
    case dtInt64: v = ReadSlotValue<int64_t>(slot); break;
    // Booleans are kept as 16-bit integers in the slot, any nonzero value being true, and are
    // written the way the server prints them inside rows.
    case dtBoolean: return ReadSlotValue<int16_t>(slot) != 0 ? "t" : "f";
    case dtFloat: v = ReadSlotValue<double>(slot); break;
    default: throw EConvertError("Cannot convert type");
  }
  std::string text;
  TPgTextConverter::ValueToText(v, dt, text, Encoding::UTF8(), false, false, false, false, false, false,
                                a->GetSubDataType(), s);
  return text;
}

// Shared by the text and binary input. The size is the number of bytes the value takes in the
// provider. The null byte is cleared only after the reader has returned, so a conversion that
// throws doesn't mark a null attribute as set.
void TPgRow::ReadAttr(TPgAttribute* a, TPgBufferProvider& provider, int32_t size, bool isText,
                      const TPgConvertSettings& s) {
  const uint16_t dt = a->GetDataType();
  uint8_t* slot = Slot(a);
  if (dt == dtExtString || dt == dtExtWideString) {
    std::string text;
    provider.ReadString(size, text);
    StoreExtString(a, text);
    return;
  }
  if (dt == dtObject) {
    auto* nested = dynamic_cast<TPgRow*>(AttrObject(a));
    if (!nested) throw EConvertError("Cannot convert type");
    const uint8_t* bytes;
    int32_t n = size;
    // Takes the bytes out of the provider and moves it past the nested value, which then parses
    // them on its own with the same settings.
    provider.ReadCStringBytes(n, bytes);
    if (isText) {
      nested->SetAsServerText(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)), s);
    } else {
      // The nested buffer may be replaced while it is read: a copy.
      std::vector<uint8_t> copy(bytes, bytes + n);
      nested->SetAsBinary(copy.data(), n, s);
    }
    NullByte(a) = 0;
    return;
  }
  TPgValueDest dest;
  // Strings stored in place begin with their length word, so the characters go behind it and the
  // word is filled in after the conversion.
  dest.Data = IsStringType(dt) ? slot + SizeOfLengthWord : slot;
  dest.Length = a->GetLength();
  if (HasAttrObject(a)) {
    dest.Object = AttrObject(a);
    // The readers append to a blob: a value read into a row that held one
    // replaces it.
    if (auto* blob = dynamic_cast<TBlob*>(dest.Object)) blob->Clear();
  }
  int32_t length = size;
  if (isText)
    TPgTextConverter::BufferToValue(&provider, length, s, false, a->GetSubDataType(), dt, dest);
  else
    TPgBinaryConverter::BufferToValue(&provider, length, s, false, a->GetSubDataType(), dt, dest);
  if (dt == dtString || dt == dtWideString) WriteSlotWord(slot, static_cast<uint16_t>(std::clamp(length, 0, 65535)));
  NullByte(a) = 0;
}

// Reads a text through the same path as server data. The encoding of the settings is replaced by
// UTF-8, since the text is already held in it; the other settings still apply.
void TPgRow::SetAttrText(TPgAttribute* a, const std::string& text, const TPgConvertSettings& s) {
  TPgConvertSettings utf8 = s;
  utf8.TextEncoding = Encoding::UTF8();
  utf8.ClientIsUTF8 = true;
  TPgMemoryBufferProvider provider(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                                   Encoding::UTF8());
  ReadAttr(a, provider, static_cast<int32_t>(text.size()), true, utf8);
}

// ---- variants ----------------------------------------------------------------------------------

void TPgRow::GetAttrAsVariant(const std::string& name, bool objectsByRef, Variant& value) {
  THolder h = AttributeByName(name);
  h.Row->AttrAsVariant(h.Attribute, objectsByRef, value);
}

void TPgRow::GetAttrAsVariantAt(int32_t index, bool objectsByRef, Variant& value) {
  CheckRowType();
  TPgRowType* t = GetRowType();
  // Unlike a lookup by name, an index reaches only the attributes of this row itself, not those of
  // nested rows.
  if (index < 0 || index >= t->GetAttributeCount())
    throw Exception(Format("Attribute index %d out of range", static_cast<int>(index)));
  GetBuffer();
  AttrAsVariant(t->GetPgAttribute(index), objectsByRef, value);
}

void TPgRow::AttrAsVariant(TPgAttribute* a, bool objectsByRef, Variant& value) {
  // Null is decided first, because a null attribute still has a slot with zeros, an older value or
  // an empty object in it.
  if (NullByte(a) == NullFlag) {
    value = VarNull();
    return;
  }
  uint8_t* slot = Slot(a);
  TSharedObject* obj = HasAttrObject(a) ? AttrObject(a) : nullptr;
  // With objectsByRef the object in the slot is handed over as it is; otherwise it falls through
  // to the switch and is returned as text.
  if (obj && objectsByRef) {
    SharedObjectToVariant(obj, value);
    return;
  }
  switch (a->GetDataType()) {
    case dtInt16: value = static_cast<int32_t>(ReadSlotValue<int16_t>(slot)); return;
    case dtInt32: value = ReadSlotValue<int32_t>(slot); return;
    case dtInt64: value = ReadSlotValue<int64_t>(slot); return;
    case dtFloat: value = ReadSlotValue<double>(slot); return;
    case dtBoolean: value = ReadSlotValue<int16_t>(slot) != 0; return;
    case dtWideString:
    case dtExtWideString: {
      const std::string t = AttrText(a, DefaultRowSettings());
      value = Encoding::UTF8()->GetWideStringFrom(reinterpret_cast<const uint8_t*>(t.data()),
                                                  static_cast<int32_t>(t.size()));
      return;
    }
    // Types without a case of their own, value objects among them, arrive as their text form.
    default: value = AttrText(a, DefaultRowSettings()); return;
  }
}

void TPgRow::SetAttrAsVariant(const std::string& name, const Variant& value) {
  THolder h = AttributeByName(name, !VarIsEmptyOrNull(value));
  TPgAttribute* a = h.Attribute;
  if (VarIsEmptyOrNull(value)) {
    h.Row->NullByte(a) = NullFlag;
    // The null byte alone would leave the old content in the blob, so it is emptied too.
    if (IsBlobType(a->GetDataType()))
      if (auto* blob = dynamic_cast<TBlob*>(h.Row->AttrObject(a))) blob->Clear();
    return;
  }
  // Every value goes through the attribute's own text form.
  h.Row->SetAttrText(a, value.AsString(), DefaultRowSettings());
}

// ---- the row literal ----------------------------------------------------------------------------

std::string TPgRow::GetAsString() {
  TPgRowType* t = GetRowType();
  if (!t) return std::string();
  GetBuffer();
  const TPgConvertSettings s = DefaultRowSettings();
  std::string out;
  out.reserve(1024);
  out += '(';
  for (int32_t i = 0; i < t->GetAttributeCount(); ++i) {
    if (i > 0) out += ',';
    TPgAttribute* a = t->GetPgAttribute(i);
    // The comma is already written, so skipping the rest leaves an empty place, which ParseText
    // reads back as null.
    if (NullByte(a) == NullFlag) continue;
    const std::string text = AttrText(a, s);
    if (!NeedsRowQuotes(text)) {
      out += text;
      continue;
    }
    // As the server writes them: quotes and backslashes doubled.
    out += '"';
    for (char ch : text) {
      if (ch == '"' || ch == '\\') out += ch;
      out += ch;
    }
    out += '"';
  }
  out += ')';
  return out;
}

// Reads one item per attribute and stores it at once, so an error later in the text leaves the
// earlier attributes changed. From (1,"a ""b""",) come the items 1, a "b" and an empty one that
// becomes null. With exact the number of items must match the type; otherwise missing ones at the
// end become null.
void TPgRow::ParseText(const std::string& text, bool exact, const TPgConvertSettings* settings) {
  if (text.empty() && !GetRowType()) return;
  CheckRowType();
  TPgRowType* t = GetRowType();
  if (t->GetAttributeCount() == 0) return;
  GetBuffer();
  const TPgConvertSettings s = settings ? *settings : DefaultRowSettings();
  size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos >= text.size() || text[pos] != '(') throw EConvertError(SPgInvalidRowString);
  ++pos;
  int32_t index = 0;
  bool closed = false;
  while (!closed) {
    std::string item;
    bool any = false;  // an item with characters (a quoted empty one counts)
    bool inQuotes = false;
    for (;;) {
      if (pos >= text.size()) throw EConvertError(SPgInvalidRowString);
      const char ch = text[pos++];
      // A backslash takes the next character as it is, inside quotes and outside, so an escaped
      // comma or bracket doesn't end the item.
      if (ch == '\\') {
        if (pos >= text.size()) throw EConvertError(SPgInvalidRowString);
        item += text[pos++];
        any = true;
      } else if (ch == '"') {
        // Inside quotes two quotes in a row mean one quote character; a single one ends the quoted
        // stretch, and the item goes on until a comma or the closing bracket.
        if (inQuotes && pos < text.size() && text[pos] == '"') {
          item += '"';
          ++pos;
        } else {
          inQuotes = !inQuotes;
        }
        // Set for the quotes themselves, so that "" is an empty string while nothing at all is
        // null.
        any = true;
      } else if (!inQuotes && (ch == ',' || ch == ')')) {
        closed = ch == ')';
        break;
      } else {
        // Spaces between the brackets belong to the item: ( 1) passes the text with its leading
        // space to the converter. Only those around the whole literal are skipped.
        item += ch;
        any = true;
      }
    }
    // Checked before the attribute is fetched, so surplus items are refused even when exact is
    // false.
    if (index >= t->GetAttributeCount()) throw EConvertError(SPgInvalidRowString);
    TPgAttribute* a = t->GetPgAttribute(index++);
    if (!any) {
      NullByte(a) = NullFlag;
      if (IsBlobType(a->GetDataType()))
        if (auto* blob = dynamic_cast<TBlob*>(AttrObject(a))) blob->Clear();
    } else {
      SetAttrText(a, item, s);
    }
  }
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos != text.size()) throw EConvertError(SPgInvalidRowString);
  if (exact && index != t->GetAttributeCount())
    throw EConvertError(Format(SPgRowMismatch, t->GetName(),
                               Format("%d attributes where the type has %d", index, t->GetAttributeCount())));
  for (; index < t->GetAttributeCount(); ++index) NullByte(t->GetPgAttribute(index)) = NullFlag;
}

void TPgRow::SetAsString(const std::string& text, bool exact) { ParseText(text, exact, nullptr); }

void TPgRow::SetAsServerText(const std::string& text, const TPgConvertSettings& settings) {
  ParseText(text, true, &settings);
}

// Expects a count of attributes, then for each one its type OID, a length and that many bytes; the
// integers are big-endian. An integer 7 of four bytes arrives as its OID, 00 00 00 04 and 00 00 00
// 07. Count and OIDs must agree with the row type, as the bytes would otherwise be read as the
// wrong kind of value.
void TPgRow::SetAsBinary(const uint8_t* data, int32_t size, const TPgConvertSettings& settings) {
  CheckRowType();
  TPgRowType* t = GetRowType();
  GetBuffer();
  Encoding* encoding = settings.GetEncoding();
  TPgMemoryBufferProvider provider(data, size, encoding ? encoding : Encoding::UTF8());
  const int32_t count = provider.ReadInt32();
  if (count != t->GetAttributeCount())
    throw EConvertError(Format(SPgRowMismatch, t->GetName(),
                               Format("%d attributes where the type has %d", count, t->GetAttributeCount())));
  for (int32_t i = 0; i < count; ++i) {
    TPgAttribute* a = t->GetPgAttribute(i);
    const uint32_t oid = static_cast<uint32_t>(provider.ReadInt32());
    if (oid != a->GetTypeOID())
      throw EConvertError(Format(SPgRowMismatch, t->GetName(),
                                 Format("attribute %s has type %u where the type says %u", a->GetName(), oid,
                                        a->GetTypeOID())));
    const int32_t length = provider.ReadInt32();
    // Refused only when there is a value: a null needs no reader, so it is accepted for attributes
    // that can otherwise be read only from text.
    if (length >= 0 && !AttrReadsBinary(a))
      throw EConvertError(Format("Attribute %s of %s can't be read from the binary form", a->GetName(),
                                 t->GetName()));
    // A negative length means null and no bytes follow, so the next read is the OID of the next
    // attribute.
    if (length < 0) {
      NullByte(a) = NullFlag;
      if (IsBlobType(a->GetDataType()))
        if (auto* blob = dynamic_cast<TBlob*>(AttrObject(a))) blob->Clear();
      continue;
    }
    // The attribute's bytes on their own, so that no reader passes them.
    const uint8_t* bytes;
    int32_t n = length;
    provider.ReadCStringBytes(n, bytes);
    // Its end is the end of the attribute, so a reader that wants more than its length gets an
    // error instead of the bytes of the next attribute. The outer provider has already moved on,
    // even if the reader leaves some bytes unread.
    TPgMemoryBufferProvider item(bytes, n, encoding ? encoding : Encoding::UTF8());
    ReadAttr(a, item, n, false, settings);
  }
}

// ---- copy -----------------------------------------------------------------------------------------

void TPgRow::Assign(TPgRow* source) {
  if (!source || source->GetRowType() != GetRowType())
    AssertFailed("Rows of different row types", __FILE__, __LINE__);
  if (!source->FBuffer) {
    FreeBuffer();
    return;
  }
  TPgRowType* t = GetRowType();
  GetBuffer();
  // All null bytes are copied in one block ahead of the values, so the loop has to care about them
  // only where storing a value changes them.
  std::memcpy(FBuffer.get() + t->GetSize(), source->FBuffer.get() + t->GetSize(),
              static_cast<size_t>(t->GetAttributeCount()));
  for (int32_t i = 0; i < t->GetAttributeCount(); ++i) {
    TPgAttribute* a = t->GetPgAttribute(i);
    const uint16_t dt = a->GetDataType();
    if (dt == dtExtString || dt == dtExtWideString) {
      const bool wasNull = source->NullByte(a) == NullFlag;
      // Copying the slot as bytes would leave both rows holding the same character array, and each
      // would delete it. Storing the text gives this row its own copy.
      StoreExtString(a, source->AttrText(a, DefaultRowSettings()));
      // StoreExtString has just marked the attribute as set, so the null state of the source is
      // put back.
      if (wasNull) NullByte(a) = NullFlag;
      continue;
    }
    TSharedObject* mine = HasAttrObject(a) ? AttrObject(a) : nullptr;
    if (!mine) {
      // Covers the values stored in place, including short strings with their length word. Nothing
      // in these slots is owned, so a plain copy is enough.
      std::memcpy(Slot(a), source->Slot(a), static_cast<size_t>(a->GetSize()));
      continue;
    }
    TSharedObject* theirs = source->AttrObject(a);
    if (auto* blob = dynamic_cast<TBlob*>(mine))
      blob->Assign(dynamic_cast<TBlob*>(theirs));
    else if (auto* row = dynamic_cast<TPgRow*>(mine))
      row->Assign(dynamic_cast<TPgRow*>(theirs));
    else if (auto* pg = dynamic_cast<TPgSharedObject*>(mine))
      pg->Assign(dynamic_cast<TPgSharedObject*>(theirs));
    // Cursors keep their own object.
  }
}
