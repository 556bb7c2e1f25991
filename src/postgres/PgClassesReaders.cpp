// The readers that the binary and the text converter share.
#include <cstring>
#include <string>
#include <typeinfo>

#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgSQLNet.h"

namespace {

// The longest prefix of UTF-8 text within max bytes that ends on a
// character boundary.
size_t Utf8Cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

size_t Utf16Cut(const std::u16string& s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) n--;  // keep a pair whole
  return n;
}

void StorePointer(void* slot, void* value) { std::memcpy(slot, &value, sizeof value); }

// A new piece holding count bytes, joined to the blob.
void AppendBytesPiece(TBlob& blob, const void* data, int32_t count) {
  PPieceHeader piece = nullptr;
  TBlob::AllocPiece(piece, count);
  std::memcpy(TLxBlobData::BlobPieceData(piece), data, static_cast<size_t>(count));
  piece->Used = count;
  blob.AppendPiece(piece);
}

// A memo field's blob; the store makes TCompressedBlob, found without a cast.
TBlob* DestBlob(const TPgValueDest& dest) {
  return ExactOrDerivedCast<TCompressedBlob, TBlob>(TPgBufferConverter::DestObject(dest));
}

// True when text read from source is already UTF-8 as it arrives: a value
// read straight from a connection whose encoding passes 8-bit text unchanged.
bool TakesUtf8AsSent(TPgBufferProvider* source) {
  if (typeid(*source) != typeid(TPgNetBufferProvider)) return false;
  const Encoding* e = static_cast<TPgNetBufferProvider*>(source)->GetNet()->GetEncoding();
  if (!e) e = Encoding::StringEncoding();
  return typeid(*e) == typeid(UTF8Encoding);
}

// Reads the jsonb version byte; refuses one this client does not know.
void ReadJsonbVersion(TPgBufferProvider* source, int32_t& size) {
  if (size < 1) throw EConvertError("Invalid jsonb value: no version byte");
  uint8_t version = source->ReadByte();
  size--;
  if (version != 1) throw EConvertError(Format("Unsupported jsonb version number %d", static_cast<int>(version)));
}

}  // namespace

TSharedObject* TPgBufferConverter::DestObject(const TPgValueDest& dest) {
  if (dest.Object) return dest.Object;
  if (!dest.Data) return nullptr;
  void* handle;
  std::memcpy(&handle, dest.Data, sizeof handle);
  return TSharedObject::FromHandle(handle);
}

void TPgBufferConverter::StoreString(const std::string& text, bool trimFixed, int32_t& size, TPgValueDest& dest) {
  size_t len = text.size();
  if (trimFixed)
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\0')) len--;
  if (dest.Heap) {
    void* buf = dest.Heap->AllocStr(text.data(), static_cast<int32_t>(len));
    StorePointer(dest.Data, buf);
    size = static_cast<int32_t>(len);
    return;
  }
  LX_ASSERT(dest.Data, "No field buffer");
  size_t max = dest.Length > 0 ? static_cast<size_t>(dest.Length) : 0;
  if (len > max) {
    len = Utf8Cut(text.substr(0, len), max);
    dest.Status = csStringTooLong;
  }
  std::memcpy(dest.Data, text.data(), len);
  static_cast<char*>(dest.Data)[len] = 0;
  size = static_cast<int32_t>(len);
}

void TPgBufferConverter::StoreWideString(std::u16string text, bool trimFixed, int32_t& size, TPgValueDest& dest) {
  size_t len = text.size();
  if (trimFixed)
    while (len > 0 && (text[len - 1] == u' ' || text[len - 1] == u'\0')) len--;
  text.resize(len);
  if (dest.Heap) {
    void* buf = dest.Heap->AllocWideStr(text.data(), static_cast<int32_t>(len));
    StorePointer(dest.Data, buf);
    size = static_cast<int32_t>(len);
    return;
  }
  LX_ASSERT(dest.Data, "No field buffer");
  size_t max = dest.Length > 0 ? static_cast<size_t>(dest.Length) : 0;
  if (len > max) {
    len = Utf16Cut(text, max);
    dest.Status = csStringTooLong;
  }
  std::memcpy(dest.Data, text.data(), len * 2);
  std::memset(static_cast<char*>(dest.Data) + len * 2, 0, 2);
  size = static_cast<int32_t>(len);
}

void TPgBufferConverter::ReadStringValue(TPgBufferProvider* source, int32_t& size, bool trimFixed,
                                         TPgValueDest& dest) {
  std::string s;
  source->ReadAnsiString(size, s);
  StoreString(s, trimFixed, size, dest);
}

void TPgBufferConverter::ReadWideStringValue(TPgBufferProvider* source, int32_t& size, bool trimFixed,
                                             TPgValueDest& dest) {
  std::u16string s;
  source->ReadWideString(size, s);
  StoreWideString(std::move(s), trimFixed, size, dest);
}

void TPgBufferConverter::ReadMemoValue(TPgBufferProvider* source, int32_t size, bool isJsonb, TPgValueDest& dest) {
  TBlob* blob = DestBlob(dest);
  LX_ASSERT(blob, "No blob in the field");
  if (size == 0) {
    blob->Clear();
    return;
  }
  if (isJsonb) ReadJsonbVersion(source, size);
  if (!blob->GetIsUnicode() && TakesUtf8AsSent(source)) {
    // The bytes go from the connection's buffer into the piece as they are.
    const uint8_t* bytes = source->TryReadInPlace(size);
    int32_t length = size;
    if (!bytes) source->ReadCStringBytes(length, bytes);
    if (length > 0) AppendBytesPiece(*blob, bytes, length);
    return;
  }
  std::string s;
  source->ReadAnsiString(size, s);
  if (s.empty()) return;
  if (blob->GetIsUnicode()) {
    blob->WriteAnsiText(s);
    return;
  }
  AppendBytesPiece(*blob, s.data(), static_cast<int32_t>(s.size()));
}

void TPgBufferConverter::ReadWideMemoValue(TPgBufferProvider* source, int32_t size, bool isJsonb,
                                           const TPgConvertSettings&, TPgValueDest& dest) {
  TBlob* blob = DestBlob(dest);
  LX_ASSERT(blob, "No blob in the field");
  if (size == 0) {
    blob->Clear();
    return;
  }
  if (isJsonb) ReadJsonbVersion(source, size);
  std::u16string s;
  source->ReadWideString(size, s);
  if (s.empty()) return;
  if (!blob->GetIsUnicode()) {
    blob->WriteWideText(s);
    return;
  }
  AppendBytesPiece(*blob, s.data(), static_cast<int32_t>(s.size() * 2));
}

void TPgBufferConverter::ReadCursorValue(TPgBufferProvider* source, int32_t size, const TPgConvertSettings& s,
                                         TPgValueDest& dest) {
  std::string name;
  source->ReadAnsiString(size, name);
  auto* cursor = dynamic_cast<TPgRefCursor*>(DestObject(dest));
  LX_ASSERT(cursor, "No cursor in the field");
  cursor->AssignCursor(s.Connection, name);
}

void TPgBufferConverter::ReadGuidValue(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s,
                                       TPgValueDest& dest) {
  std::string text;
  source->ReadAnsiString(size, text);
  if (s.UuidWithBraces && (text.empty() || text[0] != '{')) text = "{" + text + "}";
  if (dest.Length <= 0 && !dest.Heap) dest.Length = 38;
  StoreString(text, false, size, dest);
}
