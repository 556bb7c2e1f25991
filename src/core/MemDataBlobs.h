// The in-memory data engine: blobs and their piece chains.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "core/MemDataObjects.h"
#include "platform/SlabAlloc.h"

// ---------------------------------------------------------------------------
// Blobs
//
// A blob's value is held in a chain of pieces. A piece is one allocation: a
// TPieceHeader (32 bytes on x86-64) followed by Size bytes of data, of which
// the first Used are in use. The value is the concatenation of the used parts
// of all pieces in order.

class MemoryStream;
class TLxBlobData;
struct TPieceHeader;
using PPieceHeader = TPieceHeader*;

struct TPieceHeader {
  TLxBlobData* Owner;  // the chain that holds the piece; nullptr while unlinked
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
 public:
  LX_CLASS(TLxBlobData, TSharedObject)
  LX_SLAB_ALLOCATED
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
  // newSize 0 frees the piece (nullptr returned); a linked piece stays linked.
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
  // Appends count bytes (zeros for a nullptr source) behind the value.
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
 public:
  LX_CLASS(TBlob, TSharedObject)
  LX_SLAB_ALLOCATED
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
 public:
  LX_CLASS(TCompressedBlob, TBlob)
  using TBlob::TBlob;
  TBlob* NewBlob() const override { return new TCompressedBlob(GetIsUnicode()); }
};
