// The wire buffers of the PostgreSQL client: a write buffer that collects
// protocol messages until they are flushed in one transport write, a read
// buffer refilled from the transport on demand, the network byte order of
// the wire format, and the readers through which value converters take
// values out of a row.
//
// Incoming messages of protocol 3.0 carry their length. Once a message's
// length has been read (BeginMessageRead) every read is checked against the
// end of that message, so that a wrong length in a reply raises instead of
// reading into the next message; EndMessageRead skips what the reader left.
//
// A transport failure, a time-out or a malformed reply in the middle of an
// exchange marks the link broken: the bytes still buffered are dropped and
// every further read or write raises, so that a later statement can never
// read an earlier statement's reply. Only a new transport (SetVio) clears the
// mark.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CLRClasses.h"
#include "postgres/PgError.h"
#include "transport/LxVio.h"

namespace PgSQLNet {
inline int16_t SwapInt16(int16_t value) { return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(value))); }
inline uint16_t SwapWord(uint16_t value) { return __builtin_bswap16(value); }
inline int32_t SwapInt32(int32_t value) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(value))); }
inline uint32_t SwapCardinal(uint32_t value) { return __builtin_bswap32(value); }
// Numbers in network byte order at p.
inline uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t BigEndian32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
}  // namespace PgSQLNet

class TPgSQLNet : public TObject {
 public:
  LX_CLASS(TPgSQLNet, TObject)
  static constexpr int32_t ReadBufferSize = 65536;
  static constexpr int32_t WriteBufferCapacity = 8192;
  // The longest zero-terminated string read outside a length-framed message
  // (protocol 2.0): the server's own limit for one allocation.
  static constexpr int64_t MaxUnframedString = 0x3fffffff;
  // The longest value the server sends (its own limit for one field).
  static constexpr int32_t MaxValueSize = 0x3fffffff;
  // The longest message the server reads (a Bind with its values, a Parse
  // or a Query with its text); it breaks the link on a longer one.
  static constexpr int32_t MaxMessageSize = 0x3ffffffe;
  // Buffers that grew beyond this are given back once an exchange ends.
  static constexpr size_t KeptBufferSize = 1024 * 1024;

  TPgSQLNet();
  TPgSQLNet(const TPgSQLNet&) = delete;
  TPgSQLNet& operator=(const TPgSQLNet&) = delete;
  ~TPgSQLNet() override;

  // ---- transport
  TLxVio* GetVio() const { return FVio.get(); }
  // Closes and frees the transport held, then holds value (owned). Clears
  // the buffers and the broken mark.
  void SetVio(TLxVio* value);
  // One receive of the transport: 0 when none is held; a receive that brings
  // no byte raises EPgError (FATAL, the transport's code and text) and marks
  // the link broken. One that finds nothing within the transport's time-out,
  // or by the deadline, raises "... timed out ..." instead.
  int32_t ReadFromVio(uint8_t* buffer, int32_t offset, int32_t count);
  // Every receive from now on ends by the deadline (a GetTickCount64 value;
  // 0: none), whatever the transport's own time-out. A receive that would
  // pass it raises "timed out" with text (the start-up's text when empty).
  void SetDeadline(uint64_t tick, const std::string& text = std::string()) {
    FDeadline = tick;
    FDeadlineText = text;
  }
  uint64_t GetDeadline() const { return FDeadline; }
  // Sends count bytes; raises as ReadFromVio when not all could be sent.
  void WriteToVio(const uint8_t* buffer, int32_t offset, int32_t count);

  // ---- interrupted waits
  // A wait for the server that the thread's wait check ended (WaitCheck.h:
  // a Ctrl-C of the Python program) calls OnInterrupt on this thread: True
  // when the server was asked to end what it runs (a cancel request), and
  // the wait goes on for its answer. Without a handler, when it answers
  // False or raises, or when a cancel asked for before is still unanswered,
  // the interruption breaks the link. An interrupted send ends as it was
  // meant to; the request follows once the reply is awaited.
  std::function<bool()> OnInterrupt;
  // The server is ready for the next statement: a later interruption asks
  // for a cancel again.
  void ClearInterrupt() {
    FCancelAsked = false;
    FInterruptPending = false;
  }

  // ---- broken link
  bool GetBroken() const { return FBroken; }
  // The failure that broke the link.
  const std::string& GetBrokenReason() const { return FBrokenReason; }
  // True when the last failed receive found the link closed by the peer
  // without an error of the transport.
  bool GetPeerClosed() const { return FPeerClosed; }
  // Marks the link unusable (reason: why); drops the buffered bytes.
  void MarkBroken(const std::string& reason, int32_t errorCode = 0);
  // Raises EPgError (FATAL) "The connection is broken: ..." when marked.
  void CheckBroken() const;

  // ---- writing
  void WriteByte(uint8_t value) { AppendRaw(&value, 1); }
  void WriteChar(char value) { WriteByte(static_cast<uint8_t>(value)); }
  void WriteInt16(int16_t value) { WriteWord(static_cast<uint16_t>(value)); }
  void WriteWord(uint16_t value);
  void WriteInt32(int32_t value) { WriteCardinal(static_cast<uint32_t>(value)); }
  void WriteCardinal(uint32_t value);
  void WriteInt64(int64_t value);
  void WriteSingle(float value);
  void WriteDouble(double value);
  void WriteBytes(const TBytes& bytes) { AppendRaw(bytes.data(), bytes.size()); }
  // count bytes of buffer from offset; nothing when count < 1.
  void WriteBytes(const void* buffer, int32_t offset, int32_t count);
  // The bytes, then a 0 byte.
  void WriteNulTerminated(const TBytes& bytes);
  // The bytes of s unconverted, then a 0 byte.
  void WriteRawString(const std::string& s);
  // s in the encoding, then a 0 byte. Text that the encoding cannot hold
  // raises EEncodingError (nothing is written then).
  void WriteString(const std::string& s);
  // A network-order Int32 at an earlier position of the write buffer.
  void WriteInt32At(int32_t value, int32_t position);
  // Pushes the write position and writes an Int32 placeholder.
  void BeginLength();
  // Pops a position P and stores there the bytes written since P (counting
  // the placeholder itself when includeSelf).
  void EndLength(bool includeSelf);
  // Sends what waits: False (no transport write) when nothing does.
  bool Flush();
  // Drops what waits and every open length placeholder.
  void ClearWriteBuffer();
  // Gives back the write buffer and the string buffer when they grew beyond
  // KeptBufferSize for one large value (nothing waits in them then).
  void ReleaseLargeBuffers();
  int32_t GetWriteBufferSize() const { return FWriteLength; }
  // The waiting bytes (for tests and traces).
  const uint8_t* GetWriteBuffer() const { return FWriteBuffer.data(); }
  // Bytes held by the read, write and string buffers (for tests).
  size_t GetBufferCapacity() const {
    return FReadBuffer.capacity() + FWriteBuffer.capacity() + FByteBuffer.capacity() + FLargeBuffer.capacity();
  }
  int32_t GetLengthDepth() const { return static_cast<int32_t>(FLengthStack.size()); }

  // ---- reading
  void FillReadBuffer();
  void CheckReadBuffer() {
    if (FReadPos >= FReadCount) FillReadBuffer();
  }
  // Bytes received and not yet consumed.
  int32_t GetReadAvailable() const { return FReadCount - FReadPos; }
  // The next count bytes when they are all received already (and lie within
  // the current message); nullptr otherwise. Nothing is consumed.
  const uint8_t* Peek(int64_t count) const {
    if (count < 0 || count > FReadCount - FReadPos || (FMessageLeft >= 0 && count > FMessageLeft)) return nullptr;
    return FReadBuffer.data() + FReadPos;
  }
  // As Peek, and the bytes are consumed: they stay valid until the next read.
  const uint8_t* TryReadInPlace(int64_t count) {
    const uint8_t* p = Peek(count);
    if (p) {
      FReadPos += static_cast<int32_t>(count);
      if (FMessageLeft >= 0) FMessageLeft -= count;
    }
    return p;
  }
  uint8_t ReadByte() {
    Take(1);
    CheckReadBuffer();
    return FReadBuffer[FReadPos++];
  }
  char ReadChar() { return static_cast<char>(ReadByte()); }
  int16_t ReadInt16() { return static_cast<int16_t>(ReadWord()); }
  // The numbers: straight from the buffer when all their bytes are in it,
  // else through ReadBytes (across a refill, or past the message to fail).
  uint16_t ReadWord() {
    if (const uint8_t* p = TryReadInPlace(2)) return PgSQLNet::BigEndian16(p);
    return ReadWordSplit();
  }
  int32_t ReadInt32() { return static_cast<int32_t>(ReadCardinal()); }
  uint32_t ReadCardinal() {
    if (const uint8_t* p = TryReadInPlace(4)) return PgSQLNet::BigEndian32(p);
    return ReadCardinalSplit();
  }
  int64_t ReadInt64() {
    if (const uint8_t* p = TryReadInPlace(8)) return static_cast<int64_t>(PgSQLNet::BigEndian64(p));
    return ReadInt64Split();
  }
  float ReadSingle();
  double ReadDouble();
  // Exactly count bytes into buffer + offset.
  void ReadBytes(void* buffer, int32_t offset, int32_t count);
  void Skip(int64_t count);
  // A zero-terminated string (length < 0; the 0 is consumed) or a value of
  // exactly length bytes. length becomes the number of bytes; bytes points
  // at them (valid until the next string read).
  void ReadCStringBytes(int32_t& length, const uint8_t*& bytes);
  // A zero-terminated string of which at most keep bytes are kept (the
  // rest, up to and with the terminator, is read and dropped): server texts
  // of any length cost at most keep bytes. cut tells whether bytes were
  // dropped. bytes stay valid until the next string read.
  void ReadCStringBytesBounded(int32_t keep, int32_t& length, const uint8_t*& bytes, bool& cut);
  void ReadAnsiString(int32_t length, std::string& s);
  void ReadAnsiStringZ(std::string& s) { ReadAnsiString(-1, s); }
  void ReadWideString(int32_t length, std::u16string& s);
  void ReadWideStringZ(std::u16string& s) { ReadWideString(-1, s); }
  void ReadString(int32_t length, std::string& s);
  // A zero-terminated string of undecoded bytes.
  void ReadRawStringZ(std::string& s);
  int32_t ReadAnsiStringToBuffer(void* buffer, int32_t length, bool addNul);
  int32_t ReadWideStringToBuffer(void* buffer, int32_t length, bool addNul);

  // ---- framing of incoming messages
  // The length field of a message of the given type was read: reads from
  // now on must stay within length - 4 bytes. A length below 4 raises.
  void BeginMessageRead(char type, int32_t length);
  // Skips what is left of the current message and ends the framing.
  void EndMessageRead();
  // Waits until the rest of the current message is received, when it fits
  // the read buffer (a longer one is read as it arrives).
  void ReceiveMessage();
  // Bytes left in the current message; -1 outside framing.
  int64_t GetMessageLeft() const { return FMessageLeft; }
  char GetMessageType() const { return FMessageType; }
  // Bounds reads to the size bytes of one value (within the current
  // message, when there is one); answers what EndValue needs.
  int64_t BeginValue(int32_t size) {
    if (size < 0 || (FMessageLeft >= 0 && size > FMessageLeft)) RaiseInvalidLength(size);
    int64_t outer = FMessageLeft;
    FMessageLeft = size;
    return outer;
  }
  // Skips what the reader left of the value and restores the outer bound.
  void EndValue(int64_t outer, int32_t size) {
    if (FMessageLeft > 0) Skip(FMessageLeft);
    FMessageLeft = outer >= 0 ? outer - size : -1;
  }
  // Raises (and marks the link broken) with the message's type and length.
  [[noreturn]] void RaiseInvalidLength(int64_t length);

  // ---- settings
  bool GetUseUnicode() const { return FUseUnicode; }
  void SetUseUnicode(bool value) { FUseUnicode = value; }
  Encoding* GetEncoding() const { return FEncoding; }
  void SetEncoding(Encoding* value) { FEncoding = value; }

 private:
  void AppendRaw(const void* data, size_t count);
  // The reads above when the bytes are not all in the buffer yet.
  uint16_t ReadWordSplit();
  uint32_t ReadCardinalSplit();
  int64_t ReadInt64Split();
  // Consumes count bytes of the current message.
  void Take(int64_t count) {
    if (FMessageLeft >= 0) {
      if (count > FMessageLeft) RaiseInvalidLength(count);
      FMessageLeft -= count;
    }
  }
  [[noreturn]] void RaiseTransportError();
  // An interrupted wait: the cancel request, or the broken link.
  void Interrupt();
  [[noreturn]] void RaiseTimedOut(int32_t code, const std::string& text);
  Encoding* TextEncoding() const { return FEncoding ? FEncoding : Encoding::StringEncoding(); }

  std::unique_ptr<TLxVio> FVio;
  std::vector<uint8_t> FReadBuffer;
  int32_t FReadPos = 0;
  int32_t FReadCount = 0;
  std::vector<uint8_t> FWriteBuffer;
  int32_t FWriteLength = 0;
  std::vector<uint8_t> FByteBuffer;  // shared buffer of string reads
  std::vector<uint8_t> FLargeBuffer;  // a string read longer than FByteBuffer
  std::vector<int32_t> FLengthStack;
  bool FUseUnicode = false;
  Encoding* FEncoding = nullptr;  // not owned
  int64_t FMessageLeft = -1;
  char FMessageType = 0;
  bool FBroken = false;
  bool FPeerClosed = false;
  std::string FBrokenReason;
  int32_t FBrokenCode = 0;
  uint64_t FDeadline = 0;
  std::string FDeadlineText;
  bool FCancelAsked = false;
  bool FInterruptPending = false;
};

// The reader through which value converters take a row's values.
class TPgBufferProvider : public TObject {
 public:
  LX_CLASS(TPgBufferProvider, TObject)
  virtual void ReadBytes(void* buffer, int32_t offset, int32_t count) = 0;
  virtual uint8_t ReadByte() = 0;
  virtual int16_t ReadInt16() = 0;
  virtual uint16_t ReadWord() = 0;
  virtual int32_t ReadInt32() = 0;
  virtual int64_t ReadInt64() = 0;
  virtual float ReadSingle() = 0;
  virtual double ReadDouble() = 0;
  virtual char ReadChar() = 0;
  virtual void ReadAnsiStringZ(std::string& s) = 0;
  virtual void ReadAnsiString(int32_t length, std::string& s) = 0;
  virtual int32_t ReadAnsiStringToBuffer(void* buffer, int32_t length, bool addNul) = 0;
  virtual void ReadWideStringZ(std::u16string& s) = 0;
  virtual void ReadWideString(int32_t length, std::u16string& s) = 0;
  virtual int32_t ReadWideStringToBuffer(void* buffer, int32_t length, bool addNul) = 0;
  virtual void ReadString(int32_t length, std::string& s) = 0;
  virtual void ReadCStringBytes(int32_t& length, const uint8_t*& bytes) = 0;
  // The next count bytes of the value, consumed, when they lie in one piece
  // of memory already (valid until the next read); nullptr, with nothing
  // consumed, otherwise: the caller reads them through the methods above.
  virtual const uint8_t* TryReadInPlace(int32_t) { return nullptr; }
};

// Reads straight from a TPgSQLNet (not owned).
class TPgNetBufferProvider : public TPgBufferProvider {
 public:
  LX_CLASS(TPgNetBufferProvider, TPgBufferProvider)
  explicit TPgNetBufferProvider(TPgSQLNet* net) : FNet(net) {}
  TPgSQLNet* GetNet() const { return FNet; }

  void ReadBytes(void* buffer, int32_t offset, int32_t count) override { FNet->ReadBytes(buffer, offset, count); }
  uint8_t ReadByte() override { return FNet->ReadByte(); }
  int16_t ReadInt16() override { return FNet->ReadInt16(); }
  uint16_t ReadWord() override { return FNet->ReadWord(); }
  int32_t ReadInt32() override { return FNet->ReadInt32(); }
  int64_t ReadInt64() override { return FNet->ReadInt64(); }
  const uint8_t* TryReadInPlace(int32_t count) override { return FNet->TryReadInPlace(count); }
  float ReadSingle() override { return FNet->ReadSingle(); }
  double ReadDouble() override { return FNet->ReadDouble(); }
  char ReadChar() override { return FNet->ReadChar(); }
  void ReadAnsiStringZ(std::string& s) override { FNet->ReadAnsiString(-1, s); }
  void ReadAnsiString(int32_t length, std::string& s) override { FNet->ReadAnsiString(length, s); }
  int32_t ReadAnsiStringToBuffer(void* buffer, int32_t length, bool addNul) override {
    return FNet->ReadAnsiStringToBuffer(buffer, length, addNul);
  }
  void ReadWideStringZ(std::u16string& s) override { FNet->ReadWideString(-1, s); }
  void ReadWideString(int32_t length, std::u16string& s) override { FNet->ReadWideString(length, s); }
  int32_t ReadWideStringToBuffer(void* buffer, int32_t length, bool addNul) override {
    return FNet->ReadWideStringToBuffer(buffer, length, addNul);
  }
  void ReadString(int32_t length, std::string& s) override { FNet->ReadString(length, s); }
  void ReadCStringBytes(int32_t& length, const uint8_t*& bytes) override { FNet->ReadCStringBytes(length, bytes); }

 private:
  TPgSQLNet* FNet;
};
