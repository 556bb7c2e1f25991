/*
 * Moves PostgreSQL protocol bytes between typed reads and writes and the transport. Writes collect
 * in one buffer through AppendRaw, get their lengths patched in by BeginLength and EndLength, and
 * leave in Flush. Reads are charged against the current message, then served from a fixed buffer
 * that is refilled through ReadFromVio. The sequence for a message is BeginMessageRead, optionally
 * ReceiveMessage, the reads, then EndMessageRead. Transport failures, time-outs and bad lengths
 * pass through MarkBroken before they raise, so the buffers and the framing are reset together.
 */
#include "postgres/PgSQLNet.h"

#include <cerrno>
#include <cstring>

#include "platform/SyncObjs.h"

namespace {
const char* const SPgReceiveTimedOut = "The receive timed out: the server sent nothing for %d seconds";
const char* const SPgStartupTimedOut = "The connection timed out: the server did not complete the start-up in time";
const char* const SPgWaitInterrupted = "The wait for the server was interrupted";
}  // namespace

// The write buffer is sized, not merely reserved, because AppendRaw compares with its size();
// FWriteLength alone tells how many of its bytes are waiting.
TPgSQLNet::TPgSQLNet() : FReadBuffer(ReadBufferSize), FByteBuffer(ReadBufferSize) {
  FWriteBuffer.reserve(WriteBufferCapacity);
  FWriteBuffer.resize(WriteBufferCapacity);
}

// Closing the transport may raise, and an exception must not leave a destructor.
TPgSQLNet::~TPgSQLNet() {
  try {
    SetVio(nullptr);
  } catch (...) {
  }
}

// The old transport is detached first and closed last, so the object is already in its fresh state
// if Close raises, and the old transport is still freed then. value must therefore not be the
// transport already held. The deadline, the encoding and OnInterrupt stay as they were.
void TPgSQLNet::SetVio(TLxVio* value) {
  std::unique_ptr<TLxVio> old(FVio.release());
  FVio.reset(value);
  FReadPos = FReadCount = 0;
  FMessageLeft = -1;
  FMessageType = 0;
  FBroken = false;
  FPeerClosed = false;
  FBrokenReason.clear();
  FBrokenCode = 0;
  ClearInterrupt();
  ClearWriteBuffer();
  if (old) old->Close();
}

// ---- broken link

void TPgSQLNet::MarkBroken(const std::string& reason, int32_t errorCode) {
  // The first failure is the one reported later; a further call keeps its reason and code but
  // still drops the buffers.
  if (!FBroken) {
    FBroken = true;
    FBrokenReason = reason;
    FBrokenCode = errorCode;
  }
  FReadPos = FReadCount = 0;
  FMessageLeft = -1;
  ClearWriteBuffer();
}

void TPgSQLNet::CheckBroken() const {
  if (FBroken) throw EPgError::CreateCode(esFatal, FBrokenCode, Format(SPgConnectionBroken, FBrokenReason));
}

void TPgSQLNet::RaiseTimedOut(int32_t code, const std::string& text) {
  // A time-out is not a close by the peer, so a mark left by an earlier failure is taken back
  // before raising.
  FPeerClosed = false;
  MarkBroken(text, code);
  throw EPgError::CreateCode(esFatal, code, text);
}

// Sorts a receive that brought nothing into three cases: a would-block or time-out code raises as
// a time-out, no text with code 0 means the peer closed the link, and the rest raises with the
// transport's own text and code.
void TPgSQLNet::RaiseTransportError() {
  std::string text = FVio->GetErrorText();
  int32_t code = FVio->GetErrorCode();
  if (code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT)
    RaiseTimedOut(code, Format(SPgReceiveTimedOut, static_cast<int>(FVio->GetTimeout())));
  FPeerClosed = text.empty() && code == 0;
  MarkBroken(FPeerClosed ? std::string(SPgServerClosed) : text, code);
  throw EPgError::CreateCode(esFatal, code, FPeerClosed ? std::string(SPgServerClosed) : text);
}

// Returns only when a cancel request went out, and the caller then goes on waiting. FCancelAsked
// stays set until ClearInterrupt, so a second interruption during the same wait skips the handler
// and breaks the link.
void TPgSQLNet::Interrupt() {
  bool asked = false;
  if (!FCancelAsked && OnInterrupt) {
    try {
      asked = OnInterrupt();
    } catch (...) {
      // A request that could not go out leaves nothing to wait for.
      asked = false;
    }
  }
  if (!asked) {
    // What the server still sends can never be told apart from the answer
    // to the next statement.
    FPeerClosed = false;
    MarkBroken(SPgWaitInterrupted, EINTR);
    throw EPgError::CreateCode(esFatal, EINTR, SPgWaitInterrupted);
  }
  FCancelAsked = true;
}

int32_t TPgSQLNet::ReadFromVio(uint8_t* buffer, int32_t offset, int32_t count) {
  if (!FVio) return 0;
  CheckBroken();
  if (FInterruptPending) {
    // A send was interrupted: now the statement runs.
    FInterruptPending = false;
    // The pending mark is cleared before this call, so one interrupted send leads to one request.
    // If the request fails, this raises and nothing is received.
    Interrupt();
  }
  int32_t n;
  // Bytes the transport has already read ahead need no wait, so the deadline is looked at only
  // when there are none.
  if (FDeadline != 0 && FVio->GetReadAheadCount() == 0) {
    // The signed difference lets a passed deadline show as negative: deadline 10000 at tick 10500
    // gives -500, so WaitForData is skipped and the time-out is raised at once.
    int64_t left = static_cast<int64_t>(FDeadline) - static_cast<int64_t>(GetTickCount64());
    bool ready = false;
    try {
      ready = left > 0 && FVio->WaitForData(static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)));
    } catch (const SocketException& e) {
      FPeerClosed = false;
      MarkBroken(e.GetMessage(), e.GetErrorCode());
      throw EPgError::CreateCode(esFatal, e.GetErrorCode(), e.GetMessage());
    }
    if (!ready) RaiseTimedOut(ETIMEDOUT, FDeadlineText.empty() ? std::string(SPgStartupTimedOut) : FDeadlineText);
  }
  // Repeats only after an interruption whose cancel request went out; any other outcome returns
  // bytes or raises.
  for (;;) {
    try {
      n = FVio->ReadNoWait(buffer, offset, count);
    } catch (const SocketException& e) {
      FPeerClosed = false;
      MarkBroken(e.GetMessage(), e.GetErrorCode());
      throw EPgError::CreateCode(esFatal, e.GetErrorCode(), e.GetMessage());
    }
    if (n > 0) return n;
    if (FVio->GetErrorCode() != EINTR) RaiseTransportError();
    // Interrupted: the cancel request went out; the answer is awaited.
    Interrupt();
  }
}

void TPgSQLNet::WriteToVio(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (!FVio) return;
  CheckBroken();
  // One transport write may take only part of the bytes, so the loop continues from where the last
  // one stopped.
  while (count > 0) {
    int32_t n;
    try {
      n = FVio->Write(buffer, offset, count);
    } catch (const SocketException& e) {
      MarkBroken(e.GetMessage(), e.GetErrorCode());
      throw EPgError::CreateCode(esFatal, e.GetErrorCode(), e.GetMessage());
    }
    // Progress is booked before the error code is looked at; otherwise an interrupted partial
    // write would send the same bytes twice.
    if (n > 0) {
      offset += n;
      count -= n;
    }
    if (count == 0) return;
    if (n >= 0 && FVio->GetErrorCode() == EINTR) {
      // A message cut off would leave the link unusable: the rest goes out,
      // and the interruption is handled once the reply is awaited. A second
      // one before that breaks the link.
      if (FInterruptPending || FCancelAsked) {
        MarkBroken(SPgWaitInterrupted, EINTR);
        throw EPgError::CreateCode(esFatal, EINTR, SPgWaitInterrupted);
      }
      // Only noted here; ReadFromVio turns the mark into a cancel request at the next receive.
      FInterruptPending = true;
      continue;
    }
    std::string text = FVio->GetErrorText();
    int32_t code = FVio->GetErrorCode();
    if (text.empty()) text = SPgServerClosed;
    MarkBroken(text, code);
    throw EPgError::CreateCode(esFatal, code, text);
  }
}

// ---- writing

void TPgSQLNet::AppendRaw(const void* data, size_t count) {
  // An empty vector may hand over a null pointer, which memcpy must not get even for zero bytes.
  if (count == 0) return;
  size_t need = static_cast<size_t>(FWriteLength) + count;
  // Positions and lengths are kept as int32_t, so the buffer may not pass 2^31 - 1 bytes.
  if (need > 0x7fffffffu) throw ArgumentException("The message is too large");
  if (need > FWriteBuffer.size()) {
    // Growth by half keeps many small writes cheap; one large value gets
    // what it needs and a little more (the few bytes that follow it in its
    // message then fit), not twice its size.
    const size_t size = FWriteBuffer.size();
    // From a size of 8192, a need of 8193 gives max(8321, 12288) = 12288, while a need of 1000000
    // gives max(1015625, 12288) = 1015625.
    FWriteBuffer.resize(std::min<size_t>(std::max(need + need / 64, size + size / 2), 0x7fffffffu));
  }
  std::memcpy(FWriteBuffer.data() + FWriteLength, data, count);
  FWriteLength = static_cast<int32_t>(need);
}

void TPgSQLNet::WriteWord(uint16_t value) {
  // Shifting puts the high byte first whatever the byte order of the machine: 0x1234 goes out as
  // 12 34.
  uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
  AppendRaw(b, 2);
}

void TPgSQLNet::WriteCardinal(uint32_t value) {
  uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  AppendRaw(b, 4);
}

void TPgSQLNet::WriteInt64(int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  // The high half goes first, which keeps all eight bytes in network order.
  WriteCardinal(static_cast<uint32_t>(v >> 32));
  WriteCardinal(static_cast<uint32_t>(v));
}

void TPgSQLNet::WriteSingle(float value) {
  uint32_t bits;
  // memcpy takes the bit pattern of the float without converting its value, and without breaking
  // the aliasing rules as a pointer cast would.
  std::memcpy(&bits, &value, 4);
  WriteCardinal(bits);
}

void TPgSQLNet::WriteDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  WriteInt64(static_cast<int64_t>(bits));
}

void TPgSQLNet::WriteBytes(const void* buffer, int32_t offset, int32_t count) {
  if (count < 1) return;
  AppendRaw(static_cast<const uint8_t*>(buffer) + offset, static_cast<size_t>(count));
}

void TPgSQLNet::WriteNulTerminated(const TBytes& bytes) {
  WriteBytes(bytes);
  WriteByte(0);
}

void TPgSQLNet::WriteRawString(const std::string& s) {
  AppendRaw(s.data(), s.size());
  WriteByte(0);
}

void TPgSQLNet::WriteString(const std::string& s) {
  TBytes bytes = TextEncoding()->GetBytesStrict(s);
  WriteNulTerminated(bytes);
}

// Overwrites four bytes that were written before; FWriteLength does not move.
void TPgSQLNet::WriteInt32At(int32_t value, int32_t position) {
  LX_ASSERT(position >= 0 && position <= FWriteLength - 4, "Length placeholder outside the write buffer");
  uint32_t v = static_cast<uint32_t>(value);
  uint8_t* p = FWriteBuffer.data() + position;
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void TPgSQLNet::BeginLength() {
  // An offset is kept rather than a pointer, since later writes may reallocate the buffer.
  FLengthStack.push_back(FWriteLength);
  WriteInt32(0);
}

// Placeholders close in reverse order of opening, so lengths can be nested. With the placeholder
// at 1 and FWriteLength at 11, the stored length is 10 with includeSelf and 6 without.
void TPgSQLNet::EndLength(bool includeSelf) {
  LX_ASSERT(!FLengthStack.empty(), "EndLength without BeginLength");
  int32_t p = FLengthStack.back();
  FLengthStack.pop_back();
  int32_t length = FWriteLength - p;
  if (!includeSelf) length -= 4;
  WriteInt32At(length, p);
}

bool TPgSQLNet::Flush() {
  if (FWriteLength == 0) return false;
  // A placeholder still open would go out as 0, and its saved position would later point into
  // bytes already sent.
  LX_ASSERT(FLengthStack.empty(), "A message is still open");
  WriteToVio(FWriteBuffer.data(), 0, FWriteLength);
  // Reached only when WriteToVio did not raise; on a failure MarkBroken has emptied the buffer
  // already.
  FWriteLength = 0;
  return true;
}

void TPgSQLNet::ClearWriteBuffer() {
  FWriteLength = 0;
  FLengthStack.clear();
}

// Swapping with a fresh vector really frees the memory, which clear() or a smaller resize() would
// not do. Bytes handed out by an earlier string read may lie in FLargeBuffer and are invalid
// afterwards.
void TPgSQLNet::ReleaseLargeBuffers() {
  if (FWriteLength == 0 && FLengthStack.empty() && FWriteBuffer.size() > KeptBufferSize) {
    std::vector<uint8_t> small(WriteBufferCapacity);
    FWriteBuffer.swap(small);
  }
  if (FLargeBuffer.capacity() > 0) TBytes().swap(FLargeBuffer);
}

// ---- reading

void TPgSQLNet::FillReadBuffer() {
  // Whatever was unread is forgotten here, so a refill belongs only where the buffer is used up,
  // as CheckReadBuffer ensures. Zeroing first also leaves the buffer empty if the receive raises.
  FReadPos = 0;
  FReadCount = 0;
  if (!FVio) {
    // A broken link reports its own cause in preference to the plain "not connected" error.
    CheckBroken();
    throw EPgError::CreateMsg(esFatal, SPgNotConnected);
  }
  FReadCount = ReadFromVio(FReadBuffer.data(), 0, ReadBufferSize);
}

// Reached when the two bytes are not all in the buffer or would pass the end of the message;
// ReadBytes then refills or raises.
uint16_t TPgSQLNet::ReadWordSplit() {
  uint8_t b[2];
  ReadBytes(b, 0, 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t TPgSQLNet::ReadCardinalSplit() {
  uint8_t b[4];
  ReadBytes(b, 0, 4);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

int64_t TPgSQLNet::ReadInt64Split() {
  uint8_t b[8];
  ReadBytes(b, 0, 8);
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

float TPgSQLNet::ReadSingle() {
  uint32_t bits = ReadCardinal();
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double TPgSQLNet::ReadDouble() {
  uint64_t bits = static_cast<uint64_t>(ReadInt64());
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void TPgSQLNet::ReadBytes(void* buffer, int32_t offset, int32_t count) {
  if (count <= 0) return;
  // The whole count is checked against the message before any byte is copied, so a read that is
  // too long fails without a partial result.
  Take(count);
  uint8_t* dest = static_cast<uint8_t*>(buffer) + offset;
  while (count > 0) {
    CheckReadBuffer();
    // Copies what the buffer holds and refills for the rest: 10 bytes with 4 buffered are taken as
    // 4, then up to 6 after the refill.
    int32_t n = std::min(count, FReadCount - FReadPos);
    std::memcpy(dest, FReadBuffer.data() + FReadPos, static_cast<size_t>(n));
    FReadPos += n;
    dest += n;
    count -= n;
  }
}

// Follows the same path as ReadBytes without copying, so a long remainder needs no memory beyond
// the read buffer.
void TPgSQLNet::Skip(int64_t count) {
  if (count <= 0) return;
  Take(count);
  while (count > 0) {
    CheckReadBuffer();
    int64_t n = std::min<int64_t>(count, FReadCount - FReadPos);
    FReadPos += static_cast<int32_t>(n);
    count -= n;
  }
}

void TPgSQLNet::ReadCStringBytes(int32_t& length, const uint8_t*& bytes) {
  // A string longer than the shared buffer went to a buffer of its own; it
  // is released at the next string read.
  if (!FLargeBuffer.empty()) TBytes().swap(FLargeBuffer);
  if (length >= 0) {
    // A value of known length: exactly that many bytes, whatever they hold.
    if (length > MaxValueSize || (FMessageLeft >= 0 && length > FMessageLeft)) RaiseInvalidLength(length);
    if (static_cast<size_t>(length) <= FByteBuffer.size()) {
      ReadBytes(FByteBuffer.data(), 0, length);
      bytes = FByteBuffer.data();
      return;
    }
    // Longer: the buffer grows with the bytes that arrive, never ahead of
    // them by more than what has come already.
    size_t done = 0;
    while (done < static_cast<size_t>(length)) {
      // A length of 200000 with the 65536-byte shared buffer arrives in chunks of 65536, 65536 and
      // 68928, so a false length cannot claim its full memory up front.
      size_t chunk = std::min(static_cast<size_t>(length) - done, std::max(done, FByteBuffer.size()));
      FLargeBuffer.resize(done + chunk);
      ReadBytes(FLargeBuffer.data(), static_cast<int32_t>(done), static_cast<int32_t>(chunk));
      done += chunk;
    }
    bytes = FLargeBuffer.data();
    return;
  }
  // Zero-terminated: the terminator must lie within the message.
  const int64_t limit = FMessageLeft >= 0 ? FMessageLeft : MaxUnframedString;
  // Collecting starts in the shared buffer and moves to FLargeBuffer only when the string outgrows
  // it; the shared buffer itself never grows.
  TBytes* target = &FByteBuffer;
  size_t copied = 0;
  for (;;) {
    // All bytes allowed were searched without finding a terminator. With 5 bytes left in the
    // message and no 0 among them, the error reports length 6, the least the string would have
    // needed.
    if (static_cast<int64_t>(copied) >= limit) {
      if (FMessageLeft >= 0) RaiseInvalidLength(static_cast<int64_t>(copied) + 1);
      MarkBroken(SPgStringTooLong);
      throw EPgError::CreateMsg(esFatal, SPgStringTooLong);
    }
    CheckReadBuffer();
    const uint8_t* start = FReadBuffer.data() + FReadPos;
    size_t avail = static_cast<size_t>(FReadCount - FReadPos);
    // The buffer may already hold the start of the next message, and a 0 found there must not end
    // this string.
    if (static_cast<int64_t>(avail) > limit - static_cast<int64_t>(copied))
      avail = static_cast<size_t>(limit - static_cast<int64_t>(copied));
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(start, 0, avail));
    size_t n = zero ? static_cast<size_t>(zero - start) : avail;
    if (copied + n > target->size()) {
      if (target == &FByteBuffer) {
        // Only the bytes collected so far are carried over; the rest of the shared buffer is
        // stale. The doubling below then keeps the number of later copies small.
        FLargeBuffer.assign(FByteBuffer.begin(), FByteBuffer.begin() + static_cast<std::ptrdiff_t>(copied));
        target = &FLargeBuffer;
      }
      target->resize(std::max(copied + n, target->size() * 2));
    }
    std::memcpy(target->data() + copied, start, n);
    copied += n;
    FReadPos += static_cast<int32_t>(n);
    if (zero) {
      FReadPos++;
      // The loop moves FReadPos without touching FMessageLeft, so the string is charged here in
      // one go, terminator included: "abc" costs 4.
      Take(static_cast<int64_t>(copied) + 1);
      break;
    }
  }
  if (copied > 0x7fffffffu) {
    MarkBroken(SPgStringTooLong);
    throw EPgError::CreateMsg(esFatal, SPgStringTooLong);
  }
  length = static_cast<int32_t>(copied);
  bytes = target->data();
}

// Works like the zero-terminated branch of ReadCStringBytes but counts twice: copied is what the
// caller gets, consumed is what left the message. Reading goes on to the terminator even when
// nothing more is kept, so the next field starts at the right place.
void TPgSQLNet::ReadCStringBytesBounded(int32_t keep, int32_t& length, const uint8_t*& bytes, bool& cut) {
  if (!FLargeBuffer.empty()) TBytes().swap(FLargeBuffer);
  if (keep < 0) keep = 0;
  const int64_t limit = FMessageLeft >= 0 ? FMessageLeft : MaxUnframedString;
  TBytes* target = &FByteBuffer;
  size_t copied = 0;   // kept
  int64_t consumed = 0;  // read, without the terminator
  cut = false;
  for (;;) {
    if (consumed >= limit) {
      if (FMessageLeft >= 0) RaiseInvalidLength(consumed + 1);
      MarkBroken(SPgStringTooLong);
      throw EPgError::CreateMsg(esFatal, SPgStringTooLong);
    }
    CheckReadBuffer();
    const uint8_t* start = FReadBuffer.data() + FReadPos;
    size_t avail = static_cast<size_t>(FReadCount - FReadPos);
    if (static_cast<int64_t>(avail) > limit - consumed) avail = static_cast<size_t>(limit - consumed);
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(start, 0, avail));
    const size_t n = zero ? static_cast<size_t>(zero - start) : avail;
    // With keep 10, 8 bytes copied and 5 more found, 2 are kept and cut becomes true. copied never
    // passes keep, so the subtraction cannot wrap.
    const size_t kept = std::min(n, static_cast<size_t>(keep) - copied);
    if (kept < n) cut = true;
    if (copied + kept > target->size()) {
      if (target == &FByteBuffer) {
        FLargeBuffer.assign(FByteBuffer.begin(), FByteBuffer.begin() + static_cast<std::ptrdiff_t>(copied));
        target = &FLargeBuffer;
      }
      // Growth by doubling is capped at keep, which still has room for copied + kept.
      target->resize(std::min(std::max(copied + kept, target->size() * 2), static_cast<size_t>(keep)));
    }
    if (kept > 0) std::memcpy(target->data() + copied, start, kept);
    copied += kept;
    consumed += static_cast<int64_t>(n);
    FReadPos += static_cast<int32_t>(n);
    if (zero) {
      FReadPos++;
      Take(consumed + 1);
      break;
    }
  }
  length = static_cast<int32_t>(copied);
  bytes = target->data();
}

void TPgSQLNet::ReadAnsiString(int32_t length, std::string& s) {
  const uint8_t* bytes;
  // length goes in as -1 or the size of the value and comes back as the number of bytes read, so
  // the test below also covers an empty zero-terminated string.
  ReadCStringBytes(length, bytes);
  if (length < 1)
    s.clear();
  else
    s = TextEncoding()->GetAnsiStringFrom(bytes, length);
}

void TPgSQLNet::ReadWideString(int32_t length, std::u16string& s) {
  const uint8_t* bytes;
  ReadCStringBytes(length, bytes);
  if (length < 1)
    s.clear();
  else
    s = TextEncoding()->GetWideStringFrom(bytes, length);
}

void TPgSQLNet::ReadString(int32_t length, std::string& s) { ReadAnsiString(length, s); }

void TPgSQLNet::ReadRawStringZ(std::string& s) {
  int32_t length = -1;
  const uint8_t* bytes;
  ReadCStringBytes(length, bytes);
  // The bytes are copied out because the shared buffer is overwritten by the next string read.
  s.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

// The caller's buffer must have room for the decoded text, plus one byte with addNul; length
// counts the bytes on the wire, and decoding may change the size. The result leaves out the
// terminator.
int32_t TPgSQLNet::ReadAnsiStringToBuffer(void* buffer, int32_t length, bool addNul) {
  std::string s;
  ReadAnsiString(length, s);
  std::memcpy(buffer, s.data(), s.size());
  if (addNul) static_cast<char*>(buffer)[s.size()] = 0;
  return static_cast<int32_t>(s.size());
}

int32_t TPgSQLNet::ReadWideStringToBuffer(void* buffer, int32_t length, bool addNul) {
  std::u16string s;
  ReadWideString(length, s);
  std::memcpy(buffer, s.data(), s.size() * 2);
  if (addNul) std::memset(static_cast<char*>(buffer) + s.size() * 2, 0, 2);
  // The result is in bytes, not characters: three UTF-16 units give 6, and the two terminator
  // bytes are not counted.
  return static_cast<int32_t>(s.size() * 2);
}

// ---- framing

void TPgSQLNet::BeginMessageRead(char type, int32_t length) {
  FMessageType = type;
  // Framing is off until the length has been checked, so a bad length does not leave the bound of
  // the previous message in force.
  FMessageLeft = -1;
  if (length < 4) RaiseInvalidLength(length);
  // The length field counts its own four bytes: 4 means an empty body, 12 leaves 8 bytes to read.
  FMessageLeft = length - 4;
}

void TPgSQLNet::EndMessageRead() {
  if (FMessageLeft > 0) Skip(FMessageLeft);
  FMessageLeft = -1;
}

void TPgSQLNet::ReceiveMessage() {
  // Nothing to do for an empty or unframed message, and one larger than the buffer could never fit
  // as a whole.
  if (FMessageLeft <= 0 || FMessageLeft > ReadBufferSize) return;
  const int32_t need = static_cast<int32_t>(FMessageLeft);
  if (FReadCount - FReadPos >= need) return;
  // The unread bytes move to the front to make room behind them. With position 65000, count 65500
  // and 2000 needed, 500 bytes move to 0 and receiving goes on from there until at least 2000 are
  // held. Pointers from Peek or TryReadInPlace are invalid afterwards.
  if (FReadPos > 0) {
    std::memmove(FReadBuffer.data(), FReadBuffer.data() + FReadPos, static_cast<size_t>(FReadCount - FReadPos));
    FReadCount -= FReadPos;
    FReadPos = 0;
  }
  if (!FVio) {
    CheckBroken();
    throw EPgError::CreateMsg(esFatal, SPgNotConnected);
  }
  while (FReadCount < need) FReadCount += ReadFromVio(FReadBuffer.data(), FReadCount, ReadBufferSize - FReadCount);
}

void TPgSQLNet::RaiseInvalidLength(int64_t length) {
  // A type byte outside printable ASCII is shown as '?', which keeps control characters out of the
  // error text.
  char type = FMessageType >= 0x20 && FMessageType < 0x7f ? FMessageType : '?';
  std::string text = Format(SPgInvalidMessageLength, type, static_cast<int>(length));
  MarkBroken(text);
  throw EPgError::CreateMsg(esFatal, text);
}
