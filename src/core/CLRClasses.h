// Text encodings, a growing 8-bit text buffer, byte-range copies, raw
// memory, an in-memory byte stream and a cancellation token.
//
// Every index, offset and count passed to these classes is checked against
// the arrays they address: one outside raises ArgumentException (lengths
// that a server sends reach them unchanged). Raw addresses cannot be
// checked beyond being given; a negative offset from one is refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Delegate.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"

using TBytes = std::vector<uint8_t>;

// An index, offset or count outside the array, text or stream it addresses,
// or arguments that contradict each other.
class ArgumentException : public Exception {
 public:
  LX_CLASS(ArgumentException, Exception)
  explicit ArgumentException(std::string message) : Exception(std::move(message)) {}
};

// Raised by CancellationToken::ThrowIfCancellationRequested.
LX_DECLARE_EXCEPTION(OperationCanceledException, Exception)

// ---------------------------------------------------------------------------
// Encodings. Callers never create or free one: they take the shared
// instances or Encoding::GetEncoding. 8-bit strings hold UTF-8; character
// indexes of the 16-bit forms count UTF-16 units; CharIndex is 1-based,
// ByteIndex and Index 0-based.
// ---------------------------------------------------------------------------

class Encoding : public TObject {
 public:
  LX_CLASS(Encoding, TObject)
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // The encoded bytes of the whole text. Characters the encoding cannot hold
  // are replaced (by "?" in code pages), ill-formed input by U+FFFD.
  virtual TBytes GetBytes(const std::string& s) const = 0;
  // Encodes charCount characters of s from charIndex into bytes from
  // byteIndex; returns the number of bytes written.
  virtual int32_t GetBytesRange(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                int32_t byteIndex) const = 0;
  virtual TBytes GetBytesW(const std::u16string& s) const = 0;
  virtual int32_t GetBytesRangeW(const std::u16string& s, int32_t charIndex, int32_t charCount,
                                 TBytes& bytes, int32_t byteIndex) const = 0;
  virtual std::string GetAnsiString(const TBytes& bytes) const = 0;
  // Decodes count bytes from bytes[index].
  virtual std::string GetAnsiStringRange(const TBytes& bytes, int32_t index, int32_t count) const = 0;
  virtual std::u16string GetWideString(const TBytes& bytes) const = 0;
  virtual std::u16string GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const = 0;
  // The most bytes that charCount characters (UTF-16 units, or the bytes of
  // an 8-bit string) can take.
  virtual int32_t GetMaxByteCount(int32_t charCount) const;
  // The most UTF-16 units that byteCount bytes can hold.
  virtual int32_t GetMaxCharCount(int32_t byteCount) const;

  // Strict encoding: raises EEncodingError on a character the encoding
  // cannot hold or on ill-formed input, so that nothing is altered silently.
  virtual TBytes GetBytesStrict(const std::string& s) const;
  virtual TBytes GetBytesStrictW(const std::u16string& s) const;

  // Decoding straight from memory (count bytes at p), for callers that hold
  // the bytes in a buffer of their own.
  virtual std::string GetAnsiStringFrom(const uint8_t* p, int32_t count) const = 0;
  virtual std::u16string GetWideStringFrom(const uint8_t* p, int32_t count) const = 0;

  std::string GetString(const TBytes& bytes) const { return GetAnsiString(bytes); }
  std::string GetStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
    return GetAnsiStringRange(bytes, index, count);
  }
  // True when every character takes exactly one byte.
  bool IsSingleByte() const { return FIsSingleByte; }

  // The encoding of the library's own 8-bit strings: UTF8.
  static Encoding* StringEncoding();
  static Encoding* ASCII();
  // The system ANSI code page (UTF-8 here, so this is the UTF8 instance).
  static Encoding* Default();
  static Encoding* Unicode();
  static Encoding* UTF8();
  // 1200, 1201, 20127 and 65001 give the fixed instances, 0 and the ANSI
  // code page Default; any other code page a cached CodePageEncoding made on
  // the first request. Never nullptr; an unusable code page fails at its first
  // conversion. Safe to call from any thread.
  static Encoding* GetEncoding(uint32_t codePage);

 protected:
  Encoding() = default;
  bool FIsSingleByte = false;
};

// The system ANSI code page.
class ANSIEncoding : public Encoding {
 public:
  LX_CLASS(ANSIEncoding, Encoding)
  ANSIEncoding();
  TBytes GetBytes(const std::string& s) const override;
  int32_t GetBytesRange(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                        int32_t byteIndex) const override;
  TBytes GetBytesW(const std::u16string& s) const override;
  int32_t GetBytesRangeW(const std::u16string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                         int32_t byteIndex) const override;
  std::string GetAnsiString(const TBytes& bytes) const override;
  std::string GetAnsiStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;
  std::u16string GetWideString(const TBytes& bytes) const override;
  std::u16string GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;
  int32_t GetMaxByteCount(int32_t charCount) const override;
  TBytes GetBytesStrict(const std::string& s) const override;
  TBytes GetBytesStrictW(const std::u16string& s) const override;
  std::string GetAnsiStringFrom(const uint8_t* p, int32_t count) const override;
  std::u16string GetWideStringFrom(const uint8_t* p, int32_t count) const override;

 protected:
  uint32_t FCodePage;  // the ANSI code page, asked once at creation
};

// Converts exactly as ANSIEncoding does (characters outside ASCII go through
// the ANSI code page); its strict form refuses every character above U+007F.
class ASCIIEncoding : public ANSIEncoding {
 public:
  LX_CLASS(ASCIIEncoding, ANSIEncoding)
  ASCIIEncoding();
  TBytes GetBytesStrict(const std::string& s) const override;
  TBytes GetBytesStrictW(const std::u16string& s) const override;
};

// UTF-16 little endian (code page 1200); no byte-order mark.
class UnicodeEncoding : public Encoding {
 public:
  LX_CLASS(UnicodeEncoding, Encoding)
  UnicodeEncoding() = default;
  TBytes GetBytes(const std::string& s) const override;
  int32_t GetBytesRange(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                        int32_t byteIndex) const override;
  TBytes GetBytesW(const std::u16string& s) const override;
  int32_t GetBytesRangeW(const std::u16string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                         int32_t byteIndex) const override;
  std::string GetAnsiString(const TBytes& bytes) const override;
  std::string GetAnsiStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;
  std::u16string GetWideString(const TBytes& bytes) const override;
  std::u16string GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;
  int32_t GetMaxByteCount(int32_t charCount) const override;
  int32_t GetMaxCharCount(int32_t byteCount) const override;
  TBytes GetBytesStrict(const std::string& s) const override;
  TBytes GetBytesStrictW(const std::u16string& s) const override;
  std::string GetAnsiStringFrom(const uint8_t* p, int32_t count) const override;
  std::u16string GetWideStringFrom(const uint8_t* p, int32_t count) const override;

 protected:
  virtual bool BigEndian() const { return false; }
};

// UTF-16 big endian (code page 1201): each unit high byte first.
class BigEndianUnicodeEncoding : public UnicodeEncoding {
 public:
  LX_CLASS(BigEndianUnicodeEncoding, UnicodeEncoding)
  BigEndianUnicodeEncoding() = default;

 protected:
  bool BigEndian() const override { return true; }
};

// UTF-8 (code page 65001): 8-bit strings pass unchanged.
class UTF8Encoding : public Encoding {
 public:
  LX_CLASS(UTF8Encoding, Encoding)
  UTF8Encoding() = default;
  TBytes GetBytes(const std::string& s) const override;
  int32_t GetBytesRange(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                        int32_t byteIndex) const override;
  TBytes GetBytesW(const std::u16string& s) const override;
  int32_t GetBytesRangeW(const std::u16string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                         int32_t byteIndex) const override;
  std::string GetAnsiString(const TBytes& bytes) const override;
  std::string GetAnsiStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;
  std::u16string GetWideString(const TBytes& bytes) const override;
  std::u16string GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;
  int32_t GetMaxByteCount(int32_t charCount) const override;
  TBytes GetBytesStrict(const std::string& s) const override;
  TBytes GetBytesStrictW(const std::u16string& s) const override;
  std::string GetAnsiStringFrom(const uint8_t* p, int32_t count) const override;
  std::u16string GetWideStringFrom(const uint8_t* p, int32_t count) const override;
};

// Any code page by its Windows number. An unusable code page raises EOSError
// at its first conversion.
class CodePageEncoding : public Encoding {
 public:
  LX_CLASS(CodePageEncoding, Encoding)
  explicit CodePageEncoding(uint32_t codePage);
  uint32_t GetCodePage() const { return FCodePage; }
  TBytes GetBytes(const std::string& s) const override;
  int32_t GetBytesRange(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                        int32_t byteIndex) const override;
  TBytes GetBytesW(const std::u16string& s) const override;
  int32_t GetBytesRangeW(const std::u16string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                         int32_t byteIndex) const override;
  std::string GetAnsiString(const TBytes& bytes) const override;
  std::string GetAnsiStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;
  std::u16string GetWideString(const TBytes& bytes) const override;
  std::u16string GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;
  int32_t GetMaxByteCount(int32_t charCount) const override;
  TBytes GetBytesStrict(const std::string& s) const override;
  TBytes GetBytesStrictW(const std::u16string& s) const override;
  std::string GetAnsiStringFrom(const uint8_t* p, int32_t count) const override;
  std::u16string GetWideStringFrom(const uint8_t* p, int32_t count) const override;

 private:
  uint32_t FCodePage;
};

// ---------------------------------------------------------------------------
// AnsiStringBuilder: a growing 8-bit text buffer. When an addition of n
// characters does not fit, the capacity becomes length + n + capacity / 2.
// It never shrinks. Positions are 0-based.
// ---------------------------------------------------------------------------

class AnsiStringBuilder : public TObject {
 public:
  LX_CLASS(AnsiStringBuilder, TObject)
  explicit AnsiStringBuilder(int32_t capacity = 16);

  void Append(std::string_view s);
  // count characters of s from startIndex; nothing when count is 0.
  void AppendPart(std::string_view s, int32_t startIndex, int32_t count);
  void AppendBytes(const TBytes& bytes, int32_t startIndex, int32_t count);
  void AppendChar(char ch);
  // The characters in use of source; nothing when source is nullptr.
  void AppendBuilder(const AnsiStringBuilder* source);
  // Inserts s before the character at index (0..length).
  void Insert(int32_t index, std::string_view s);
  // Sets the length; SetActualLength(0) empties the builder for reuse.
  void SetActualLength(int32_t value);
  int32_t GetActualLength() const { return FActualLength; }
  int32_t GetCapacity() const { return static_cast<int32_t>(FChars.size()); }
  // The characters; the first GetActualLength() of them are in use.
  const char* GetChars() const { return FChars.data(); }
  std::string ToString() const { return std::string(FChars.data(), static_cast<size_t>(FActualLength)); }
  std::string_view View() const { return std::string_view(FChars.data(), static_cast<size_t>(FActualLength)); }

 private:
  void Grow(int64_t count);
  void AppendRaw(const char* p, int32_t count);

  std::vector<char> FChars;
  int32_t FActualLength = 0;
};

// ---------------------------------------------------------------------------
// Marshal: raw memory from the process memory manager.
// ---------------------------------------------------------------------------

class Marshal : public TObject {
 public:
  LX_CLASS(Marshal, TObject)
  Marshal() = delete;

  // A block of size bytes, not cleared; nullptr for size 0. Raises
  // std::bad_alloc when memory runs out.
  static void* AllocHGlobal(int32_t size);
  // Resizes the block at p (moving it when needed); size 0 frees it and
  // returns nullptr. On failure p stays valid and std::bad_alloc is raised.
  static void* ReAllocHGlobal(void* p, int32_t size);
  static void FreeHGlobal(void* p);

  // Unaligned reads and writes at p + offset.
  static uint8_t ReadByte(const void* p, int32_t offset);
  static void WriteByte(void* p, int32_t offset, uint8_t value);
  static int16_t ReadInt16(const void* p, int32_t offset);
  static void WriteInt16(void* p, int32_t offset, int16_t value);
  static int32_t ReadInt32(const void* p, int32_t offset);
  static void WriteInt32(void* p, int32_t offset, int32_t value);
  static int64_t ReadInt64(const void* p, int32_t offset);
  static void WriteInt64(void* p, int32_t offset, int64_t value);

  // length bytes of source from startIndex to destination; nothing when
  // length is 0 or less.
  static void CopyToPtr(const TBytes& source, int32_t startIndex, void* destination, int32_t length);
  // length bytes from source into destination from startIndex; nothing when
  // length is 0 or less.
  static void CopyFromPtr(const void* source, TBytes& destination, int32_t startIndex, int32_t length);
};

// ---------------------------------------------------------------------------
// Buffer: copies count bytes from source + srcOffset to dest + dstOffset.
// Overlapping ranges copy as if through a temporary; a count of 0 or less
// copies nothing.
// ---------------------------------------------------------------------------

class Buffer : public TObject {
 public:
  LX_CLASS(Buffer, TObject)
  Buffer() = delete;

  static void BlockCopyArrToArr(std::span<const uint8_t> src, int32_t srcOffset, std::span<uint8_t> dst,
                                int32_t dstOffset, int32_t count);
  static void BlockCopyArrToBytes(std::span<const uint8_t> src, int32_t srcOffset, TBytes& dst,
                                  int32_t dstOffset, int32_t count);
  static void BlockCopyArrToPtr(std::span<const uint8_t> src, int32_t srcOffset, void* dst, int32_t dstOffset,
                                int32_t count);
  static void BlockCopyBytesToBytes(const TBytes& src, int32_t srcOffset, TBytes& dst, int32_t dstOffset,
                                    int32_t count);
  static void BlockCopyPtrToArr(const void* src, int32_t srcOffset, std::span<uint8_t> dst, int32_t dstOffset,
                                int32_t count);
  static void BlockCopyPtrToBytes(const void* src, int32_t srcOffset, TBytes& dst, int32_t dstOffset,
                                  int32_t count);
  static void BlockCopyPtrToPtr(const void* src, int32_t srcOffset, void* dst, int32_t dstOffset, int32_t count);
  static void SetByte(TBytes& dst, int32_t index, uint8_t value);
};

// ---------------------------------------------------------------------------
// MemoryStream: an in-memory byte stream. When a length beyond the allocated
// size is set, the allocation grows by half, or to the length when that is
// more; added bytes are zero. The allocation never shrinks. Reads stop at
// Length.
// ---------------------------------------------------------------------------

class MemoryStream : public TObject {
 public:
  LX_CLASS(MemoryStream, TObject)
  explicit MemoryStream(int32_t capacity = 0);

  void SetLength(int32_t value);
  int32_t GetLength() const { return FLength; }
  // A position beyond Length extends the stream (with zero bytes).
  void SetPosition(int32_t value);
  int32_t GetPosition() const { return FPosition; }
  // The allocated size.
  int32_t GetCapacity() const { return static_cast<int32_t>(FData.size()); }

  // Copies count bytes from buffer + offset at Position; nothing when count
  // is less than 1.
  void Write(const void* buffer, int32_t offset, int32_t count);
  void WriteBytes(const TBytes& buffer, int32_t offset, int32_t count);
  void WriteByte(uint8_t value);
  // Copies up to count bytes from Position (no further than Length) to
  // buffer + offset and returns how many.
  int32_t Read(void* buffer, int32_t offset, int32_t count);
  int32_t ReadBytes(TBytes& buffer, int32_t offset, int32_t count);
  // The byte at Position; raises at or beyond Length.
  uint8_t ReadByte();
  // The bytes themselves, not a copy.
  TBytes& GetBuffer() { return FData; }
  // A copy of the bytes before Position.
  TBytes ToArray() const;

 private:
  int32_t Available() const;
  void Reserve(int64_t value);
  void ClearStale(int64_t end);

  TBytes FData;
  int32_t FPosition = 0;
  int32_t FLength = 0;
};

// ---------------------------------------------------------------------------
// Cancellation.
// ---------------------------------------------------------------------------

// A method without arguments: TCallbackMethod::Of<TFoo, &TFoo::Close>(foo).
// Two callbacks are equal when both parts are.
using TCallbackMethod = TDelegate<void>;

class CancellationToken : public TObject {
 public:
  LX_CLASS(CancellationToken, TObject)
  CancellationToken() = default;
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  bool IsCancellationRequested() const { return FCanceled.load(std::memory_order_acquire); }
  // Raises OperationCanceledException "Operation canceled" once cancelled.
  void ThrowIfCancellationRequested() const;
  // Adds the callback once (no duplicates); on a cancelled token calls it at
  // once on this thread instead. Nothing for an empty callback.
  void Register(const TCallbackMethod& callback);
  // Removes the callback; nothing when it is not registered. A callback
  // removed while Cancel runs on another thread is not called any more, and
  // one that is running at that moment has returned before Unregister does,
  // so its object may be freed afterwards.
  void Unregister(const TCallbackMethod& callback);
  // Marks the token cancelled and calls every registered callback once, in
  // the order of registration, on this thread and outside the lock (a
  // callback may register or unregister). The list is emptied. A second
  // Cancel does nothing. When callbacks raise, the others are still called
  // and the first exception is raised afterwards.
  void Cancel();
  // The number of registered callbacks.
  int32_t GetCallbackCount() const;

 private:
  std::atomic<bool> FCanceled{false};
  mutable std::mutex FLock;
  std::condition_variable FIdle;         // signalled when a callback returns
  std::vector<TCallbackMethod> FCallbacks;
  std::vector<TCallbackMethod> FPending;  // taken by Cancel, not yet called
  TCallbackMethod FRunning;               // the one Cancel is calling
  std::thread::id FCancelThread;
};
