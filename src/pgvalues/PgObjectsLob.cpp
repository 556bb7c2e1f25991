// Large objects and reference cursors.
#include <algorithm>
#include <cstring>

#include "pgvalues/PgObjects.h"
#include "platform/ScopeGuard.h"
#include "postgres/PgSQLProtocol.h"

namespace {
const char* const SNoConnection = "Connection is not defined";
const char* const SNotConnected = "Connection is not connected";
const char* const SNoTransaction = "Active transaction is required for operations with large objects";
}  // namespace

// The blob base is built with false, and the object works through the given connection. The other
// constructor takes a bare protocol instead, and GetProtocol hides the difference from the rest of
// the class.
TPgSQLLargeObject::TPgSQLLargeObject(TPgSQLConnection* connection) : TCompressedBlob(false), FConnection(connection) {}

TPgSQLLargeObject::TPgSQLLargeObject(TPgSQLProtocol* protocol) : TCompressedBlob(false), FProtocol(protocol) {}

// CloseObject swallows errors from LoClose, so a failed close does not escape the destructor.
TPgSQLLargeObject::~TPgSQLLargeObject() { CloseObject(); }

// The protocol is asked from the connection on each call rather than stored, and the result can be
// null, which CheckConnection and CloseObject both test for.
TPgSQLProtocol* TPgSQLLargeObject::GetProtocol() const {
  if (FConnection) return PgObjects::ConnectionProtocol(FConnection);
  return FProtocol;
}

// Guards the server operations: large object descriptors live only inside a transaction, so a
// missing one is reported here before any call is sent.
void TPgSQLLargeObject::CheckConnection() const {
  if (!FConnection && !FProtocol) throw Exception(SNoConnection);
  if (FConnection) {
    if (!PgObjects::ConnectionConnected(FConnection) || !GetProtocol()) throw Exception(SNotConnected);
    if (!PgObjects::ConnectionInTransaction(FConnection)) throw Exception(SNoTransaction);
    return;
  }
  if (FProtocol->IsBroken()) throw Exception(SNotConnected);
  TPgTransactionStatus status = FProtocol->GetTransactionStatus();
  // With a bare protocol a failed transaction still counts as active, so the server's own error
  // surfaces on the next call instead of SNoTransaction.
  if (status != tsInTransaction && status != tsFailed) throw Exception(SNoTransaction);
}

// Closes the old descriptor first because it belongs to the previous OID. SetOID then records that
// previous OID in FOldOID before the new object is opened.
void TPgSQLLargeObject::CreateObject() {
  CheckConnection();
  CloseObject();
  SetOID(GetProtocol()->LoCreat(0));
  OpenObject();
}

// Reopening drops the current descriptor, so the position restarts at 0. FOpened is set after
// LoOpen returns, so a failed open leaves nothing for CloseObject to close.
void TPgSQLLargeObject::OpenObject() {
  CheckConnection();
  CloseObject();
  FDescriptor = GetProtocol()->LoOpen(FOID, ModeReadWrite);
  FOpened = true;
  FPosition = 0;
}

void TPgSQLLargeObject::CloseObject() {
  if (FOpened) {
    try {
      if (TPgSQLProtocol* p = GetProtocol()) p->LoClose(FDescriptor);
    } catch (...) {
      // The descriptor ends with the transaction anyway.
    }
  }
  FOpened = false;
  FPosition = 0;
}

void TPgSQLLargeObject::CreateIfNeeded() {
  if (FOID == 0) CreateObject();
}

void TPgSQLLargeObject::OpenIfNeeded() {
  if (!FOpened) OpenObject();
}

// The cached position takes the server's answer, not the requested offset, because with origin 2
// (the end) the resulting position is known only to the server.
int32_t TPgSQLLargeObject::Seek(int32_t offset, int32_t origin) {
  CheckConnection();
  OpenIfNeeded();
  FPosition = GetProtocol()->LoSeek(FDescriptor, offset, origin);
  return FPosition;
}

// Setting the same OID changes nothing, FOldOID included. Otherwise FOldOID holds just the value
// before the last change: going 5, 7, 9 leaves 7 there.
void TPgSQLLargeObject::SetOID(uint32_t value) {
  if (value == FOID) return;
  CloseObject();
  FOldOID = FOID;
  FOID = value;
}

// Sends the cached pieces to the server from offset 0, creating the object first if it has no OID.
// The descriptor is closed on every way out.
void TPgSQLLargeObject::WriteBlob() {
  LX_ASSERT(FCached, "Large object is not in cached mode");
  CheckConnection();
  CreateIfNeeded();
  auto close = OnScopeExit([this] { CloseObject(); });
  OpenIfNeeded();
  Seek(0, 0);
  TPgSQLProtocol* p = GetProtocol();
  // The lower bound of 1 keeps the inner loop advancing even if the piece size is zero. A piece of
  // 2500 bytes with a chunk of 1000 goes out as 1000, 1000 and 500.
  const int32_t chunk = std::max<int32_t>(GetPieceSize(), 1);
  int64_t total = 0;
  for (PPieceHeader piece = FirstPiece(); piece; piece = piece->Next) {
    const uint8_t* data = TLxBlobData::BlobPieceData(piece);
    for (int32_t done = 0; done < piece->Used;) {
      int32_t n = std::min(chunk, piece->Used - done);
      int32_t written = p->LoWrite(FDescriptor, data + done, n);
      if (written != n) throw Exception("Large object write incomplete");
      done += n;
      FPosition += written;
      total += written;
    }
  }
  // A shorter value must not keep the old object's tail.
  if (total <= INT32_MAX) p->LoTruncate(FDescriptor, static_cast<int32_t>(total));
}

// Replaces the cached content with the server's, piece by piece. The caller may lend a buffer in
// sharedPiece: if the blob keeps it, the pointer is set to null, otherwise the caller still owns
// it.
void TPgSQLLargeObject::ReadBlob(PPieceHeader& sharedPiece) {
  // Marked loaded (also after a failure) and closed on every way out.
  auto finish = OnScopeExit([this] {
    FLoaded = true;
    CloseObject();
  });
  CheckConnection();
  OpenIfNeeded();
  // The base version is named on purpose: this class's own Clear would also truncate the object on
  // the server before it is read.
  TBlob::Clear();
  Seek(0, 0);
  TPgSQLProtocol* p = GetProtocol();
  const int32_t pieceSize = GetPieceSize();
  PPieceHeader buffer = sharedPiece;
  if (!buffer) TBlob::AllocPiece(buffer, pieceSize);
  for (;;) {
    const int32_t capacity = buffer == sharedPiece ? sharedPiece->Size : pieceSize;
    // Frees a buffer allocated here if the read throws or returns a bad count. The lent piece is
    // left to its owner.
    auto freeBuffer = OnScopeExit([&] {
      if (buffer != sharedPiece) FreePiece(buffer);
    });
    const int32_t n = p->LoRead(FDescriptor, TLxBlobData::BlobPieceData(buffer), capacity);
    if (n < 0 || n > capacity) throw Exception("Invalid large object read");
    freeBuffer.Dismiss();
    buffer->Used = n;
    if (n == 0) {
      if (buffer != sharedPiece) FreePiece(buffer);
      break;
    }
    if (buffer == sharedPiece) {
      // A lent buffer that is less than half full is copied into a piece of exact size, so the
      // blob does not hold on to the spare room. With a capacity of 1000, 400 bytes are copied,
      // while 600 hand over the buffer itself.
      if (n < capacity / 2) {
        PPieceHeader copy = nullptr;
        TBlob::AllocPiece(copy, n);
        std::memcpy(TLxBlobData::BlobPieceData(copy), TLxBlobData::BlobPieceData(sharedPiece),
                    static_cast<size_t>(n));
        copy->Used = n;
        AppendPiece(copy);
      } else {
        AppendPiece(sharedPiece);
        sharedPiece = nullptr;
      }
    } else {
      if (n < capacity / 2) CompressPiece(buffer);
      AppendPiece(buffer);
    }
    FPosition += n;
    // A short read is taken as the end of the object, which saves one more round trip. If the
    // length is an exact multiple of the capacity, the loop ends on a read of 0 bytes.
    if (n < capacity) break;
    buffer = nullptr;
    TBlob::AllocPiece(buffer, pieceSize);
  }
}

void TPgSQLLargeObject::ReadBlobAll() {
  PPieceHeader none = nullptr;
  ReadBlob(none);
}

// The copy shares the OID but not the descriptor or the loaded data. Old and current OID start
// equal, so it does not count as changed.
TBlob* TPgSQLLargeObject::NewBlob() const {
  auto* b = FConnection ? new TPgSQLLargeObject(FConnection) : new TPgSQLLargeObject(FProtocol);
  b->FOID = FOID;
  b->FOldOID = FOID;
  if (GetIsUnicode()) b->SetIsUnicode(true);
  return b;
}

int64_t TPgSQLLargeObject::GetSize() const {
  auto* self = const_cast<TPgSQLLargeObject*>(this);
  if (FCached) {
    if (FOID != 0 && !FLoaded) self->ReadBlobAll();
    return TBlob::GetSize();
  }
  // Direct: the server's own size, without reading the object.
  if (FOID == 0) return 0;
  // Seeking to the end moves FPosition as well. Read and Write compare their position with it, so
  // they seek back when needed.
  return self->Seek(0, 2);
}

void TPgSQLLargeObject::SetSize(int64_t newSize) {
  TBlob::SetSize(newSize);
  if (FOID != 0) Truncate(newSize);
}

// Cached mode loads the whole object on first use and reads from memory. Direct mode goes to the
// server and may return fewer bytes than asked for.
int64_t TPgSQLLargeObject::Read(int64_t position, int64_t count, void* dest) {
  if (FCached) {
    if (FOID != 0 && !FLoaded) ReadBlobAll();
    return TBlob::Read(position, count, dest);
  }
  CheckConnection();
  OpenIfNeeded();
  if (position > INT32_MAX || count < 0) throw Exception("Large object position out of range");
  // Sequential reads continue where the last one stopped, so they need no seek.
  if (position != FPosition) Seek(static_cast<int32_t>(position), 0);
  const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
  int32_t n = GetProtocol()->LoRead(FDescriptor, dest, wanted);
  if (n < 0 || n > wanted) throw Exception("Invalid large object read");
  FPosition += n;
  return n;
}

void TPgSQLLargeObject::Write(int64_t position, int64_t count, const void* source) {
  if (FCached) {
    if (FOID != 0 && !FLoaded) ReadBlobAll();
    TBlob::Write(position, count, source);
    return;
  }
  CheckConnection();
  CreateIfNeeded();
  OpenIfNeeded();
  if (position > INT32_MAX || count < 0 || count > INT32_MAX) throw Exception("Large object position out of range");
  if (position != FPosition) Seek(static_cast<int32_t>(position), 0);
  int32_t n = GetProtocol()->LoWrite(FDescriptor, source, static_cast<int32_t>(count));
  FPosition += n;
}

// Empties the local pieces and then the server object, if there is one. The OID stays in use.
void TPgSQLLargeObject::Clear() {
  TBlob::Clear();
  Truncate(0);
}

void TPgSQLLargeObject::Truncate(int64_t newSize) {
  TBlob::Truncate(newSize);
  if (FOID == 0) return;
  CheckConnection();
  if (newSize < 0 || newSize > INT32_MAX) throw Exception("Large object size out of range");
  TPgSQLProtocol* p = GetProtocol();
  // Truncation opens a descriptor of its own, which leaves FDescriptor and FPosition untouched.
  int32_t fd = p->LoOpen(FOID, ModeWrite);
  // After a failed truncate the descriptor is closed quietly: the truncate's
  // error is the one to report.
  auto closeOnFailure = OnScopeExit([p, fd] {
    try {
      p->LoClose(fd);
    } catch (...) {
    }
  });
  p->LoTruncate(fd, static_cast<int32_t>(newSize));
  closeOnFailure.Dismiss();
  // After a successful truncate an error from closing is passed on, since no earlier error would
  // be hidden by it.
  p->LoClose(fd);
}

// Makes the current OID the baseline again by levelling FOldOID with it.
void TPgSQLLargeObject::CancelRollback() {
  TBlob::CancelRollback();
  FOldOID = FOID;
}

void TPgSQLLargeObject::Rollback() {
  TBlob::Rollback();
  FOldOID = FOID;
}

bool TPgObjectsUtils::IsLargeObjectOIDChanged(const TPgSQLLargeObject* obj) {
  LX_ASSERT(obj, "No large object");
  return obj->GetOID() != obj->GetOldOID();
}

void TPgObjectsUtils::ResetLargeObjectOldOID(TPgSQLLargeObject* obj) {
  LX_ASSERT(obj, "No large object");
  obj->ResetOldOID();
}
