// Row prefetch: the statement's row stream, its value reader, and the
// engine's background reader thread.
#include <algorithm>
#include <cstring>

#include "postgres/PgSQLProtocol.h"
#include "postgres/PgSQLProtocolImpl.h"
#include "platform/ScopeGuard.h"

namespace {
const char* const SPgValueOverrun = "A value was read beyond its length";
const char* const SPgNoRowSource = "No rows are being read for the statement";
const size_t ReadThreadStack = 4 * 1024 * 1024;
// Rows the thread stores per hold of the wire lock.
const int32_t RowsPerPass = 32;
}  // namespace

// ===========================================================================
// TPgSQLReadStream
// ===========================================================================

TPgSQLReadStream::TPgSQLReadStream(TPgSQLStatement* statement) : FStatement(statement), FProvider(this) {}

// FMutex is released before Stop, because Stop calls SetProducer on this stream, which takes the
// same mutex. Stop returns once the thread is no longer busy, so the blocks can then be freed.
TPgSQLReadStream::~TPgSQLReadStream() {
  TPgSQLReader* producer;
  {
    std::lock_guard<std::mutex> guard(FMutex);
    producer = FProducer;
  }
  if (producer) {
    try {
      producer->Stop();
    } catch (...) {
    }
  }
  for (uint8_t* b : FBlocks) delete[] b;
  for (uint8_t* b : FSpare) delete[] b;
}

// The first four bytes of a block are a header for its used count, which is why data is addressed
// from offset 4 everywhere. Only the header is cleared; a recycled block keeps its old data until
// it is overwritten.
uint8_t* TPgSQLReadStream::NewBlock() {
  // Under FMutex.
  uint8_t* block;
  if (!FSpare.empty()) {
    block = FSpare.back();
    FSpare.pop_back();
  } else {
    block = new uint8_t[BlockSize];
  }
  std::memset(block, 0, 4);
  return block;
}

void TPgSQLReadStream::Write(const void* buffer, int32_t count) {
  const uint8_t* src = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    // The next block is taken only when more bytes arrive, so a full block stays current with
    // FWriteOffset equal to BlockData. FMutex is needed just for this switch, because the consumer
    // also changes FBlocks and FSpare; the copy below touches bytes that are not published yet.
    if (FWriteBlock < 0 || FWriteOffset == BlockData) {
      std::lock_guard<std::mutex> guard(FMutex);
      size_t next = static_cast<size_t>(FWriteBlock + 1);
      if (next >= FBlocks.size()) FBlocks.push_back(nullptr);
      // After CancelRow the following block may still exist from the dropped row and is then used
      // again.
      if (!FBlocks[next]) FBlocks[next] = NewBlock();
      FWriteBlock = static_cast<int32_t>(next);
      FWriteOffset = 0;
      FWriteData = FBlocks[next];
    }
    int32_t n = std::min(count, BlockData - FWriteOffset);
    std::memcpy(FWriteData + 4 + FWriteOffset, src, static_cast<size_t>(n));
    FWriteOffset += n;
    FWritten += n;
    src += n;
    count -= n;
  }
}

void TPgSQLReadStream::WriteInt32(int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  Write(b, 4);
}

// Same block handling as Write, but the network fills the block directly, without a buffer
// between. FMutex is not held during ReadBytes, so a slow link does not stop the consumer from
// reading rows already stored.
void TPgSQLReadStream::WriteFromNet(TPgSQLProtocol* protocol, int32_t count) {
  TPgSQLNet* net = protocol->GetNet();
  while (count > 0) {
    if (FWriteBlock < 0 || FWriteOffset == BlockData) {
      std::lock_guard<std::mutex> guard(FMutex);
      size_t next = static_cast<size_t>(FWriteBlock + 1);
      if (next >= FBlocks.size()) FBlocks.push_back(nullptr);
      if (!FBlocks[next]) FBlocks[next] = NewBlock();
      FWriteBlock = static_cast<int32_t>(next);
      FWriteOffset = 0;
      FWriteData = FBlocks[next];
    }
    int32_t n = std::min(count, BlockData - FWriteOffset);
    net->ReadBytes(FWriteData + 4, FWriteOffset, n);
    FWriteOffset += n;
    FWritten += n;
    count -= n;
  }
}

// Publishes the row as a whole. The consumer goes by FPublished, so it cannot see the bytes of a
// row that is still being stored or that CancelRow drops.
void TPgSQLReadStream::EndRow() {
  std::lock_guard<std::mutex> guard(FMutex);
  FPublished = FWritten;
  if (FWriteData) {
    int32_t used = FWriteOffset;
    std::memcpy(FWriteData, &used, 4);
  }
  if (FConsumerWaiting) FCond.notify_all();
}

// Takes the write position back to the end of the last complete row. Blocks begun for the dropped
// row stay in FBlocks for the next one.
void TPgSQLReadStream::CancelRow() {
  std::lock_guard<std::mutex> guard(FMutex);
  FWritten = FPublished;
  if (FPublished == 0) {
    FWriteBlock = -1;
    FWriteOffset = 0;
    FWriteData = nullptr;
    return;
  }
  // The minus one keeps an exactly full block current: with FPublished equal to BlockData the
  // result is block 0 at offset BlockData, the same state Write leaves. WaitForBytes frees a block
  // only when bytes beyond it are published, so this one still exists.
  int64_t block = (FPublished - 1) / BlockData;
  FWriteBlock = static_cast<int32_t>(block);
  FWriteOffset = static_cast<int32_t>(FPublished - block * BlockData);
  FWriteData = FBlocks[static_cast<size_t>(block)];
}

void TPgSQLReadStream::SetError(std::exception_ptr error) {
  std::lock_guard<std::mutex> guard(FMutex);
  // The first failure wins, as later ones are usually its consequences. End of data is set too, so
  // that after the error has been raised once the consumer finds the end and does not wait.
  if (!FError) FError = error;
  FEndOfData = true;
  FCond.notify_all();
}

void TPgSQLReadStream::SetEndOfData(bool value) {
  std::lock_guard<std::mutex> guard(FMutex);
  FEndOfData = value;
  if (value) FCond.notify_all();
}

bool TPgSQLReadStream::GetEndOfData() {
  std::lock_guard<std::mutex> guard(FMutex);
  return FEndOfData;
}

void TPgSQLReadStream::SetProducer(TPgSQLReader* reader) {
  std::lock_guard<std::mutex> guard(FMutex);
  FProducer = reader;
  // A consumer may be waiting for the old producer; it wakes up and, if there is none now, reads
  // rows on its own thread.
  FCond.notify_all();
}

// Stores one row and handles the messages behind it. True means a row was stored, even if what
// followed it failed; false means end of data or an error kept in the stream. The caller must hold
// the wire lock or otherwise be the only one using the connection.
bool TPgSQLReadStream::ReadRowFromNet(TPgSQLProtocol* protocol) {
  {
    std::lock_guard<std::mutex> guard(FMutex);
    if (FEndOfData) return false;
  }
  if (protocol->GetState() != pstFetching || protocol->GetCurrentStatement() != FStatement) {
    SetEndOfData(true);
    return false;
  }
  // The first row fixes the column count, which ReadRowFields needs to find the end of each row in
  // the stream.
  if (FColumns < 0) FColumns = FStatement->FieldCount;
  if (FStatement->FieldCount != FColumns) {
    // A new result began: its rows are not rows of this stream.
    SetEndOfData(true);
    return false;
  }
  // The row and the messages up to the next one within one bound.
  TPgReplyDeadline deadline(protocol);
  try {
    protocol->ReadRowToStream(FStatement, this);
  } catch (...) {
    // The half-stored row is removed before the error is set, so the consumer reads the complete
    // rows and then gets the error.
    CancelRow();
    SetError(std::current_exception());
    return false;
  }
  EndRow();
  try {
    // Going on to the next row or the end of the result now means that the end is known together
    // with the last row.
    protocol->ProcessMessages(0, false);
  } catch (...) {
    // The rows stored so far come first, then this failure.
    SetError(std::current_exception());
    return true;
  }
  if (protocol->GetState() != pstFetching || protocol->GetStopFetch()) SetEndOfData(true);
  return true;
}

// Stores the rest of the result in memory, whether or not anyone consumes it. A failure does not
// leave this method: it ends the loop and is raised when the consumer reaches that point.
int32_t TPgSQLReadStream::ReadAllRows(TPgSQLProtocol* protocol) {
  int32_t n = 0;
  while (ReadRowFromNet(protocol)) n++;
  return n;
}

// Makes more published bytes readable, returning false at the end of the data. The order of the
// tests matters: stored bytes first, then the error, then the end, and only then waiting or
// reading on this thread.
bool TPgSQLReadStream::WaitForBytes() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(FMutex);
      for (;;) {
        // The position counted from the start of the stream: block 2 at position 10 is 2 *
        // BlockData + 10, comparable with FPublished.
        int64_t pos = static_cast<int64_t>(FReadBlock) * BlockData + FReadPosition;
        if (FPublished > pos) {
          FVisible = FPublished;
          // The block is given up only once bytes beyond it exist, because the writer may still be
          // standing at its end.
          if (FReadPosition == BlockData) {
            // This block is read: it serves later rows (a few are kept, so
            // that one large value leaves no large stream behind).
            if (FSpare.size() < MaxSpareBlocks)
              FSpare.push_back(FBlocks[static_cast<size_t>(FReadBlock)]);
            else
              delete[] FBlocks[static_cast<size_t>(FReadBlock)];
            FBlocks[static_cast<size_t>(FReadBlock)] = nullptr;
            FReadBlock++;
            FReadPosition = 0;
          }
          FReadData = FBlocks[static_cast<size_t>(FReadBlock)];
          int64_t limit = FVisible - static_cast<int64_t>(FReadBlock) * BlockData;
          // With one and a half blocks published and FReadBlock 0, the limit is BlockData; the
          // remaining half becomes readable after the move to block 1.
          FReadLimit = static_cast<int32_t>(std::min<int64_t>(limit, BlockData));
          return true;
        }
        if (FError) {
          std::exception_ptr error = FError;
          // The error moves to FRaisedError, so a further call does not raise it again.
          FRaisedError = FError;
          FError = nullptr;
          std::rethrow_exception(error);
        }
        if (FEndOfData) return false;
        if (!FProducer) break;
        FConsumerWaiting = true;
        // Ends on any change that alters the outcome, including the loss of the producer; the loop
        // then runs all the tests again.
        FCond.wait(lock, [&] {
          return FPublished > pos || FError || FEndOfData || !FProducer;
        });
        FConsumerWaiting = false;
      }
    }
    // Nobody stores rows: read one on this thread.
    if (!FProtocol) throw EPgError::CreateMsg(esError, SPgNoRowSource);
    // Called without this stream's FMutex. The reader locks its own mutex first and then the
    // stream's, so holding the stream's here could deadlock. ReadNext may return without a row if
    // the thread has taken over the stream; the loop then waits for it.
    FProtocol->GetReader()->ReadNext(FProtocol, this);
  }
}

void TPgSQLReadStream::TakeValue(int64_t count) {
  // A negative FValueLeft means no limit, as when a size word is read. Otherwise, after ReadInt32
  // on a value of 4 bytes, 0 is left and one more ReadByte throws before it can eat into the next
  // column.
  if (FValueLeft >= 0) {
    if (count > FValueLeft) throw EPgError::CreateMsg(esError, SPgValueOverrun);
    FValueLeft -= count;
  }
}

void TPgSQLReadStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return;
  TakeValue(count);
  uint8_t* dest = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    int32_t avail = FReadLimit - FReadPosition;
    if (avail <= 0) {
      // Rows are published whole, so the end of data inside a requested piece is an error, not a
      // short read.
      if (!WaitForBytes()) throw EPgError::CreateMsg(esError, SPgNoRowSource);
      continue;
    }
    int32_t n = std::min(count, avail);
    std::memcpy(dest, FReadData + 4 + FReadPosition, static_cast<size_t>(n));
    FReadPosition += n;
    dest += n;
    count -= n;
  }
}

// Does not count against FValueLeft, so callers clear that field first, as EndValue does.
void TPgSQLReadStream::Skip(int64_t count) {
  while (count > 0) {
    int32_t avail = FReadLimit - FReadPosition;
    if (avail <= 0) {
      if (!WaitForBytes()) throw EPgError::CreateMsg(esError, SPgNoRowSource);
      continue;
    }
    int32_t n = static_cast<int32_t>(std::min<int64_t>(count, avail));
    FReadPosition += n;
    count -= n;
  }
}

// Returns null without consuming anything when the bytes are not all in the current block, and the
// caller must then copy with Read. The pointer holds only until reading moves on to another block
// or the stream is cleared.
const uint8_t* TPgSQLReadStream::TryReadInPlace(int32_t count) {
  if (count < 0 || FReadLimit - FReadPosition < count) return nullptr;
  TakeValue(count);
  const uint8_t* p = FReadData + 4 + FReadPosition;
  FReadPosition += count;
  return p;
}

// Skips what the callback left unread, so a callback may read only part of a value: 3 of 10 bytes
// read means 7 are skipped here.
void TPgSQLReadStream::EndValue() {
  int64_t left = FValueLeft;
  FValueLeft = -1;
  if (left > 0) Skip(left);
}

// A row is stored as one 4-byte big-endian size per column, each followed by that many bytes; -1
// stands for null and has no bytes. Without a callback the row is just passed over.
void TPgSQLReadStream::ReadRowFields(int32_t rowIndex, void* param, TPgRowCallback callback) {
  int32_t columns = FColumns < 0 ? FStatement->FieldCount : FColumns;
  int32_t i = 0;
  auto readSize = [&]() {
    uint8_t b[4];
    // The size word lies outside any value, so the limit of the previous one must not apply to it.
    FValueLeft = -1;
    Read(b, 4);
    return static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
  };
  try {
    for (; i < columns; i++) {
      int32_t size = readSize();
      if (size < 0) {
        if (callback) callback(&FProvider, -1, i, rowIndex, param);
        continue;
      }
      if (!callback) {
        Skip(size);
        continue;
      }
      BeginValue(size);
      callback(&FProvider, size, i, rowIndex, param);
      EndValue();
    }
  } catch (...) {
    // The rest of the row is skipped, so that the next row starts in step.
    try {
      // If the callback fails in column 1 of 4, this skips the rest of column 1 and the loop below
      // skips columns 2 and 3. A second failure while skipping is dropped in favour of the first.
      EndValue();
      for (i++; i < columns; i++) {
        int32_t size = readSize();
        if (size > 0) Skip(size);
      }
    } catch (...) {
    }
    FValueLeft = -1;
    throw;
  }
}

// Returns the number of rows delivered, which is below the requested number only when the data
// ends first. FProtocol is set just for the loop, so that WaitForBytes can read from the
// connection on this thread.
int32_t TPgSQLReadStream::FetchRows(TPgSQLProtocol* protocol, int32_t rows, TPgRowCallback callback, void* param) {
  int32_t i = 0;
  {
    FProtocol = protocol;
    auto done = OnScopeExit([&] { FProtocol = nullptr; });
    while (i < rows) {
      // Tested between rows only, where running out of bytes is a normal end.
      if (FReadPosition >= FReadLimit && !WaitForBytes()) break;
      ReadRowFields(i, param, callback);
      i++;
    }
  }
  if (protocol) protocol->DeliverQueuedEvents();
  return i;
}

bool TPgSQLReadStream::HasData() {
  // The read position and limit belong to the consumer, so this test needs no lock; FPublished is
  // shared and does.
  if (FReadPosition < FReadLimit) return true;
  std::lock_guard<std::mutex> guard(FMutex);
  return FPublished > static_cast<int64_t>(FReadBlock) * BlockData + FReadPosition;
}

int64_t TPgSQLReadStream::GetPendingBytes() {
  std::lock_guard<std::mutex> guard(FMutex);
  // Counts complete rows only; bytes of a row still being stored are not in FPublished.
  return FPublished - (static_cast<int64_t>(FReadBlock) * BlockData + FReadPosition);
}

int32_t TPgSQLReadStream::GetBlockCount() {
  std::lock_guard<std::mutex> guard(FMutex);
  int32_t n = 0;
  for (uint8_t* b : FBlocks)
    if (b) n++;
  return n + static_cast<int32_t>(FSpare.size());
}

// Returns to the state before the first row but leaves FEndOfData and FProducer alone. The reader
// must be stopped first, because the write position is otherwise used without the lock, and
// pointers from TryReadInPlace are no longer valid afterwards.
void TPgSQLReadStream::Clear() {
  std::lock_guard<std::mutex> guard(FMutex);
  for (uint8_t* b : FBlocks)
    if (b) FSpare.push_back(b);
  FBlocks.clear();
  // One block is kept for the next execution.
  while (FSpare.size() > 1) {
    delete[] FSpare.back();
    FSpare.pop_back();
  }
  FPublished = FWritten = 0;
  FWriteBlock = -1;
  FWriteOffset = 0;
  FWriteData = nullptr;
  FVisible = 0;
  FReadBlock = 0;
  FReadPosition = 0;
  FReadLimit = 0;
  FReadData = nullptr;
  FValueLeft = -1;
  FColumns = -1;
  FError = nullptr;
  FRaisedError = nullptr;
}

void TPgSQLReadStream::Reset(TPgSQLProtocol* protocol) {
  SetEndOfData(false);
  if (protocol) {
    protocol->GetReader()->Stop();
    Clear();
  }
}

// ===========================================================================
// TPgStreamBufferProvider
// ===========================================================================

void TPgStreamBufferProvider::ReadBytes(void* buffer, int32_t offset, int32_t count) {
  FStream->Read(static_cast<uint8_t*>(buffer) + offset, count);
}

uint8_t TPgStreamBufferProvider::ReadByte() {
  uint8_t b;
  FStream->Read(&b, 1);
  return b;
}

uint16_t TPgStreamBufferProvider::ReadWord() {
  uint8_t b[2];
  FStream->Read(b, 2);
  // Network byte order: the bytes 1 and 2 give 258.
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

int32_t TPgStreamBufferProvider::ReadInt32() {
  uint8_t b[4];
  FStream->Read(b, 4);
  return static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
}

int64_t TPgStreamBufferProvider::ReadInt64() {
  uint8_t b[8];
  FStream->Read(b, 8);
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

float TPgStreamBufferProvider::ReadSingle() {
  uint32_t bits = static_cast<uint32_t>(ReadInt32());
  float f;
  // The bits are copied because a numeric conversion would change the value.
  std::memcpy(&f, &bits, 4);
  return f;
}

double TPgStreamBufferProvider::ReadDouble() {
  uint64_t bits = static_cast<uint64_t>(ReadInt64());
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

const uint8_t* TPgStreamBufferProvider::TryReadInPlace(int32_t count) { return FStream->TryReadInPlace(count); }

// A length of zero or more is an exact size; a negative one asks for zero-terminated text and is
// replaced by the length found. The bytes lie in the stream's block or in FBytes, so they must be
// used before the next read.
void TPgStreamBufferProvider::ReadCStringBytes(int32_t& length, const uint8_t*& bytes) {
  if (length >= 0) {
    const uint8_t* p = FStream->TryReadInPlace(length);
    if (p) {
      bytes = p;
      return;
    }
    FBytes.resize(static_cast<size_t>(length));
    FStream->Read(FBytes.data(), length);
    bytes = FBytes.data();
    return;
  }
  // Zero-terminated: the terminator is consumed, not counted.
  FBytes.clear();
  for (;;) {
    uint8_t b;
    FStream->Read(&b, 1);
    if (b == 0) break;
    // Text without a stated length is bounded here, so a missing terminator cannot make the buffer
    // grow without end.
    if (FBytes.size() >= static_cast<size_t>(TPgSQLNet::MaxUnframedString))
      throw EPgError::CreateMsg(esError, SPgStringTooLong);
    FBytes.push_back(b);
  }
  length = static_cast<int32_t>(FBytes.size());
  bytes = FBytes.data();
}

void TPgStreamBufferProvider::ReadAnsiString(int32_t length, std::string& s) {
  const uint8_t* bytes;
  ReadCStringBytes(length, bytes);
  if (length < 1)
    s.clear();
  else
    s = FStream->GetEncoding()->GetAnsiStringFrom(bytes, length);
}

void TPgStreamBufferProvider::ReadWideString(int32_t length, std::u16string& s) {
  const uint8_t* bytes;
  ReadCStringBytes(length, bytes);
  if (length < 1)
    s.clear();
  else
    s = FStream->GetEncoding()->GetWideStringFrom(bytes, length);
}

// The buffer must hold the converted text, whose size can differ from the given length, plus one
// byte if addNul is set. The result does not count the terminator.
int32_t TPgStreamBufferProvider::ReadAnsiStringToBuffer(void* buffer, int32_t length, bool addNul) {
  std::string s;
  ReadAnsiString(length, s);
  std::memcpy(buffer, s.data(), s.size());
  if (addNul) static_cast<char*>(buffer)[s.size()] = 0;
  return static_cast<int32_t>(s.size());
}

int32_t TPgStreamBufferProvider::ReadWideStringToBuffer(void* buffer, int32_t length, bool addNul) {
  std::u16string s;
  ReadWideString(length, s);
  std::memcpy(buffer, s.data(), s.size() * 2);
  if (addNul) std::memset(static_cast<char*>(buffer) + s.size() * 2, 0, 2);
  // The result is in bytes, not characters: three UTF-16 units give 6, and the terminator takes
  // two more bytes in the buffer.
  return static_cast<int32_t>(s.size() * 2);
}

// ===========================================================================
// Rows into the stream
// ===========================================================================

void TPgSQLProtocol30::ReadRowToStream(TPgSQLStatement* statement, TPgSQLReadStream* stream) {
  int32_t length = FMessageLength;
  int32_t count = FNet->ReadWord();
  CheckColumnCount(statement, count);
  // The message length counts its own 4 bytes and the 2 of the column count. A row with one 4-byte
  // value has length 14, so the body is 8: the size word and the value.
  int64_t body = static_cast<int64_t>(length) - 6;
  if (const uint8_t* p = FNet->Peek(body)) {
    // The whole row is received: its layout is checked in place, then it
    // is copied in one piece.
    int64_t pos = 0;
    for (int32_t i = 0; i < count; i++) {
      if (body - pos < 4) FNet->RaiseInvalidLength(length);
      int32_t size = static_cast<int32_t>((uint32_t(p[pos]) << 24) | (uint32_t(p[pos + 1]) << 16) |
                                          (uint32_t(p[pos + 2]) << 8) | uint32_t(p[pos + 3]));
      pos += 4;
      // Checked against the bytes left before pos moves on, so the next size word is never read
      // outside the body.
      if (size < -1 || (size > 0 && size > body - pos)) FNet->RaiseInvalidLength(size);
      if (size > 0) pos += size;
    }
    if (pos != body) FNet->RaiseInvalidLength(length);
    // The stream uses the same layout as this part of the message, sizes included, so no
    // conversion is needed.
    stream->WriteFromNet(this, static_cast<int32_t>(body));
    return;
  }
  for (int32_t i = 0; i < count; i++) {
    int32_t size = FNet->ReadInt32();
    // Here the row arrives piece by piece, so each size is checked before its value is stored. If
    // a later column fails, ReadRowFromNet removes the whole row with CancelRow.
    if (size < -1 || size > TPgSQLNet::MaxValueSize || (size > 0 && size > FNet->GetMessageLeft()))
      FNet->RaiseInvalidLength(size);
    stream->WriteInt32(size);
    if (size > 0) stream->WriteFromNet(this, size);
  }
  if (FNet->GetMessageLeft() != 0) FNet->RaiseInvalidLength(length);
}

// Converts a version 2.0 row to the stream's layout, so that ReadRowFields need not know the
// protocol version. Nulls come from the bitmap and have no size word on the wire, so -1 is written
// for them.
void TPgSQLProtocol20::ReadRowToStream(TPgSQLStatement* statement, TPgSQLReadStream* stream) {
  ReadNullBitmap(statement);
  int32_t count = statement->FieldCount;
  for (int32_t i = 0; i < count; i++) {
    // The highest bit comes first and a set bit means a value is present: column 10 is bit 5 of
    // byte 1.
    bool isNull = ((statement->NullBitmap[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1) == 0;
    if (isNull) {
      stream->WriteInt32(-1);
      continue;
    }
    int32_t length = FNet->ReadInt32();
    // The length includes its own 4 bytes: 4 is an empty value, stored as size 0, and anything
    // smaller is invalid.
    if (length < 4 || length - 4 > TPgSQLNet::MaxValueSize) FNet->RaiseInvalidLength(length);
    stream->WriteInt32(length - 4);
    if (length > 4) stream->WriteFromNet(this, length - 4);
  }
}

// ===========================================================================
// TPgSQLReader
// ===========================================================================

class TPgSQLReadThread : public TThread {
 public:
  LX_CLASS(TPgSQLReadThread, TThread)
  explicit TPgSQLReadThread(TPgSQLReader* reader) : TThread(ReadThreadStack), FReader(reader) {}
  ~TPgSQLReadThread() override { WaitFor(); }

 protected:
  void Execute() override { FReader->ThreadLoop(); }

 private:
  TPgSQLReader* FReader;
};

TPgSQLReader::TPgSQLReader(TPgSQLProtocol* protocol) : FProtocol(protocol) {}

// Takes the stream away from the thread, waits for the current pass and joins the thread. The
// consumer is released by SetProducer and does not wait for rows that will not come.
TPgSQLReader::~TPgSQLReader() {
  if (!FThread) return;
  {
    std::unique_lock<std::mutex> lock(FMutex);
    FTerminated = true;
    if (FStream) {
      FStream->SetProducer(nullptr);
      FStream = nullptr;
    }
    FCond.notify_all();
    // A pass normally ends quickly, so it gets 200 ms to finish before the transport is closed.
    if (FBusy && !FCond.wait_for(lock, std::chrono::milliseconds(200), [&] { return !FBusy; })) {
      // Blocked on a link that says nothing: closing the transport wakes it.
      if (TLxVio* vio = FProtocol->GetNet()->GetVio()) {
        try {
          vio->Close();
        } catch (...) {
        }
      }
    }
  }
  // Joined after FMutex is released, since ThreadLoop needs that mutex to finish.
  FThread->WaitFor();
  FThread.reset();
}

void TPgSQLReader::ThreadLoop() {
  // OnReaderThread relies on this id: Stop and WaitForIdle return at once on this thread, which
  // would otherwise wait for itself.
  FProtocol->FReaderThreadId.store(TThread::CurrentThreadId(), std::memory_order_release);
  std::unique_lock<std::mutex> lock(FMutex);
  for (;;) {
    FCond.wait(lock, [&] { return FTerminated || FStream != nullptr; });
    if (FTerminated) break;
    TPgSQLReadStream* stream = FStream;
    // Set before FMutex is released, so Stop and Start cannot miss a pass that is about to begin.
    FBusy = true;
    lock.unlock();
    bool more = true;
    try {
      // Taken while FMutex is free, so others can ask for a stop during the pass; the lock is
      // given up after each pass.
      std::lock_guard<TPgSQLCriticalSection> wire(FLock);
      for (int32_t n = 0; n < RowsPerPass && more; n++) {
        more = stream->ReadRowFromNet(FProtocol);
        // Another pass lets Stop and the consumer in before the next wait
        // on the socket.
        if (FProtocol->GetNet()->GetReadAvailable() == 0) break;
      }
    } catch (...) {
      stream->SetError(std::current_exception());
      more = false;
    }
    lock.lock();
    FBusy = false;
    // Stop or Start may have taken the stream away during the pass, so it is released only if it
    // is still the current one.
    if (!more && FStream == stream) {
      FStream = nullptr;
      stream->SetProducer(nullptr);
    }
    FCond.notify_all();
  }
  FBusy = false;
  FCond.notify_all();
  lock.unlock();
  FProtocol->FReaderThreadId.store(0, std::memory_order_release);
}

// Hands the stream to the thread, creating the thread on first use. Another stream being read
// loses its producer first, and the running pass must end before the new stream is set.
void TPgSQLReader::Start(TPgSQLReadStream* stream) {
  std::unique_lock<std::mutex> lock(FMutex);
  LX_ASSERT(!FTerminated, "The row reader is ending");
  if (FStream && FStream != stream) {
    FStream->SetProducer(nullptr);
    FStream = nullptr;
  }
  FCond.wait(lock, [&] { return !FBusy; });
  {
    std::lock_guard<std::mutex> guard(stream->FMutex);
    stream->FEndOfData = false;
  }
  FStream = stream;
  stream->SetProducer(this);
  if (!FThread) {
    FThread = std::make_unique<TPgSQLReadThread>(this);
    FThread->Start();
  }
  FCond.notify_all();
}

// Returns when no pass is running, so the caller can then use the connection. Rows already stored
// stay in the stream, and its consumer can read the rest through ReadNext.
void TPgSQLReader::Stop() {
  if (FProtocol->OnReaderThread()) return;
  std::unique_lock<std::mutex> lock(FMutex);
  if (FStream) {
    FStream->SetProducer(nullptr);
    FStream = nullptr;
  }
  FCond.wait(lock, [&] { return !FBusy; });
}

void TPgSQLReader::StopStream(TPgSQLReadStream* stream) {
  {
    std::lock_guard<std::mutex> guard(FMutex);
    // Another stream's reading must not be interrupted, so nothing happens unless the thread is
    // working for this one.
    if (FStream != stream) return;
  }
  Stop();
}

bool TPgSQLReader::IsIdle() {
  std::lock_guard<std::mutex> guard(FMutex);
  return !FStream && !FBusy;
}

// Unlike Stop, this lets the thread go on until its stream ends or is taken away.
void TPgSQLReader::WaitForIdle() {
  if (FProtocol->OnReaderThread()) return;
  std::unique_lock<std::mutex> lock(FMutex);
  FCond.wait(lock, [&] { return !FStream && !FBusy; });
}

void TPgSQLReader::ReadNext(TPgSQLProtocol* protocol, TPgSQLReadStream* stream) {
  {
    std::unique_lock<std::mutex> lock(FMutex);
    // The thread stores this stream's rows: the consumer waits for them.
    if (FStream == stream) return;
    // A pass for another stream must finish first. Meanwhile this stream may be handed to the
    // thread, and then the consumer goes back to waiting.
    FCond.wait(lock, [&] { return !FBusy || FStream == stream; });
    if (FStream == stream) return;
  }
  std::lock_guard<TPgSQLCriticalSection> wire(FLock);
  stream->ReadRowFromNet(protocol);
}

// Raises a stored error at once, without first reading the rows before it as WaitForBytes does. It
// is moved to FRaisedError under the lock and thrown after the lock is released, so it is raised
// once.
void TPgSQLReader::CheckError(TPgSQLReadStream* stream) {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> guard(stream->FMutex);
    error = stream->FError;
    stream->FRaisedError = stream->FError;
    stream->FError = nullptr;
  }
  if (error) std::rethrow_exception(error);
}
