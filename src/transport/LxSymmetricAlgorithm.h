// The common base of the block and stream ciphers: key schedule, initialisation
// vector, chaining state and the chaining modes ECB, CBC, CTR and GCM over a
// cipher that supplies one-block encryption and decryption.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/MvConsts.h"
#include "platform/Delegate.h"
#include "platform/Guid.h"
#include "platform/SysUtils.h"

// Chaining modes.
inline constexpr uint8_t cmECB = 0;
inline constexpr uint8_t cmCBC = 1;
inline constexpr uint8_t cmCTR = 2;
inline constexpr uint8_t cmGCM = 3;

// The key lengths a cipher accepts, in bits.
class TKeySizes : public TObject {
 public:
  LX_CLASS(TKeySizes, TObject)
  int32_t MaxSize = 0;
  int32_t MinSize = 0;
  // The step between accepted sizes; 0: only MinSize.
  int32_t SkipSize = 0;
};

// The interface of a cipher object, {AE5FFE08-1D09-4452-91C8-122B05513FEB}:
// reference counting, then a transformation of bytes, the initialisation
// vector and the block size. What Transform does is what the object's
// OnTransform does (encrypt, decrypt, or anything its owner binds there).
inline constexpr TGUID IID_ISymmetricTransform = {
    0xAE5FFE08u, 0x1D09u, 0x4452u, {0x91u, 0xC8u, 0x12u, 0x2Bu, 0x05u, 0x51u, 0x3Fu, 0xEBu}};

class ISymmetricTransform {
 public:
  // True, with one more reference in object, for this interface's
  // identifier; False and nullptr for any other.
  virtual bool QueryInterface(const TGUID& iid, void** object) = 0;
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // Transforms count bytes from source into dest (the two may be the same
  // place). Raises when the object has no transformation.
  virtual void Transform(const void* source, void* dest, int32_t count) = 0;
  virtual void SetIV(const void* iv, int32_t offset, int32_t count) = 0;
  virtual int32_t GetBlockSize() const = 0;

 protected:
  ~ISymmetricTransform() = default;
};

// The transformation behind ISymmetricTransform::Transform: (source, dest,
// count).
using TSymmetricTransformEvent = TDelegate<void, const void* /*source*/, void* /*dest*/, int32_t /*count*/>;

// A cipher object holds running state and is used by one thread at a time.
// Set the mode, then the key, then the initialisation vector (setting a key
// clears the vector to zeros). Data is encrypted and decrypted in place or
// from a source into a destination of the same length; nothing pads.
//
// Objects may be shared by intrusive reference counting (AddRef / Release,
// starting at 0 references); an object that is owned directly is never
// Released.
class TSymmetricAlgorithm : public TObject, public ISymmetricTransform {
 public:
  LX_CLASS(TSymmetricAlgorithm, TObject)
  TSymmetricAlgorithm(const TSymmetricAlgorithm&) = delete;
  TSymmetricAlgorithm& operator=(const TSymmetricAlgorithm&) = delete;
  ~TSymmetricAlgorithm() override;

  // ---- the interface
  bool QueryInterface(const TGUID& iid, void** object) override;
  void AddRef() override { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // OnTransform(source, dest, count); raises "%s has no transformation
  // (OnTransform is not set)" with the class name when it is not set.
  void Transform(const void* source, void* dest, int32_t count) override;
  // Nothing in this library sets it; an owner binds its transformation.
  TSymmetricTransformEvent OnTransform;

  uint8_t GetMode() const { return FMode; }
  // 0 ECB, 1 CBC, 2 CTR, 3 GCM (16-byte blocks only); other values raise.
  void SetMode(uint8_t value);
  // Keys the cipher; the size must be one the cipher accepts. Clears the
  // initialisation vector and the chaining state.
  void SetKey(const std::vector<uint8_t>& key);
  // The count bytes at iv + offset become the initialisation vector. In GCM
  // 12 bytes give the counter block iv || 00 00 00 01 and other lengths
  // (1 to 16) its GHASH form, which needs the key. A stream cipher ignores
  // count 0.
  void SetIV(const void* iv, int32_t offset, int32_t count) override;
  void SetIVBytes(const std::vector<uint8_t>& iv);
  // Zeroes the vector, the chaining state and the GCM tag; the key stays.
  void ClearIV();

  void EncryptBuffer(const void* source, void* dest, int32_t count);
  void EncryptBufferAt(const void* source, int32_t sourceOffset, int32_t count, void* dest, int32_t destOffset);
  // Encrypts in place, then sets the chain back to the vector so that the
  // next call starts from the same vector.
  void EncryptInPlace(void* data, int32_t count);
  void DecryptBuffer(const void* source, void* dest, int32_t count);
  void DecryptBufferAt(const void* source, int32_t sourceOffset, int32_t count, void* dest, int32_t destOffset);
  // Byte-array forms: the range is checked against the arrays.
  void EncryptBytes(const std::vector<uint8_t>& source, int32_t sourceOffset, int32_t count,
                    std::vector<uint8_t>& dest, int32_t destOffset);
  void DecryptBytes(const std::vector<uint8_t>& source, int32_t sourceOffset, int32_t count,
                    std::vector<uint8_t>& dest, int32_t destOffset);

  // GCM: the additional authenticated data, the tag a decryption must
  // reproduce (16 bytes), and the tag of the last operation.
  void SetAssociatedData(const std::vector<uint8_t>& data) { FAssociatedData = data; }
  const std::vector<uint8_t>& GetAssociatedData() const { return FAssociatedData; }
  void SetExpectedTag(const std::vector<uint8_t>& tag) { FExpectedTag = tag; }
  std::vector<uint8_t> GetTag() const { return FTagBlock; }

  std::vector<uint8_t> GetIV() const { return FIV; }
  std::vector<uint8_t> GetChain() const { return FChain; }
  bool GetKeySet() const { return FKeySet; }
  // The length in bytes of the current key; the largest until one is set.
  int32_t GetKeySize() const { return FKeySize; }
  const TKeySizes& GetKeySizes() const { return FKeySizes; }
  // Bytes per block of the chaining modes (32 for the stream cipher).
  int32_t GetCipherBlockSize() const { return FBlockSize; }
  int32_t GetKeyBufferSize() const { return FKeyBufferSize; }

  // Sets the chain register back to the vector.
  virtual void ResetChain();
  // Forgets the key and zeroes the vector, the chaining state and the key
  // schedule.
  virtual void Clear();
  // Bytes per block; 1 for a stream cipher.
  int32_t GetBlockSize() const override { return FBlockSize; }
  // A vector of BlockSize and a key of KeySize bytes from the system's
  // secure random source.
  virtual void GenerateIV();
  virtual void GenerateKey();

 protected:
  TSymmetricAlgorithm(int32_t blockSize, int32_t keyBufferSize, int32_t minBits, int32_t maxBits,
                      int32_t skipBits);

  // One block in place at data + 4 * wordOffset. Block ciphers ignore count;
  // the stream cipher processes count bytes, or a whole block for 0.
  virtual void EncryptBlock(void* data, int32_t wordOffset, int32_t count) = 0;
  virtual void DecryptBlock(void* data, int32_t wordOffset, int32_t count) = 0;
  // Builds the key schedule: CheckKeySize, the schedule, CompleteKey.
  virtual void SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) = 0;

  // Clears the object, then refuses a size the cipher does not accept.
  void CheckKeySize(int32_t size);
  // Ends a key schedule: the vector from ivSource (nullptr: the vector encrypted
  // in place), the chain, the GHASH table in GCM.
  void CompleteKey(const uint8_t* ivSource);

  uint8_t* KeySchedule() { return FKeySchedule.data(); }
  const uint8_t* KeySchedule() const { return FKeySchedule.data(); }

 private:
  void EncryptData(uint8_t* data, int32_t count);
  void DecryptData(uint8_t* data, int32_t count);
  void CheckReady() const;
  void CheckRange(const void* p, int32_t offset, int32_t count) const;
  void IncrementCounter(uint8_t* counter) const;
  void BuildGHashTable();
  void GHashMultiply(uint8_t* block) const;
  void GHashFold(uint8_t* acc, const uint8_t* data, size_t count) const;
  void GcmStart();
  void GcmFinish(int64_t count);
  void Wipe();

  uint8_t FMode = cmCBC;
  TKeySizes FKeySizes;
  int32_t FBlockWords = 0;
  std::vector<uint8_t> FWorkBlock, FChain, FIV, FTagBlock, FGHashBlock, FCounter;
  std::vector<uint8_t> FAssociatedData;
  std::vector<uint8_t> FExpectedTag;
  bool FKeySet = false;
  // True once the GCM vector has served an encryption: a second one under
  // the same key and vector would repeat the key stream.
  bool FGcmIVUsed = false;
  uint64_t FGHashHigh[16] = {};
  uint64_t FGHashLow[16] = {};
  std::vector<uint8_t> FKeySchedule;
  int32_t FKeyBufferSize = 0;
  int32_t FKeySize = 0;
  int32_t FBlockSize = 0;
  std::atomic<int32_t> FRefCount{0};
};

// Bit and buffer routines of the ciphers, hashes and random generators.
inline uint32_t RotateLeft32(uint32_t value, int32_t count) {
  unsigned c = static_cast<unsigned>(count) & 31u;
  return c == 0 ? value : (value << c) | (value >> (32u - c));
}
// The four low bits in reverse order.
inline uint32_t ReverseNibble(uint32_t value) {
  return ((value & 1u) << 3) | ((value & 2u) << 1) | ((value & 4u) >> 1) | ((value & 8u) >> 3);
}
inline uint32_t SwapBytes32(uint32_t value) { return __builtin_bswap32(value); }
void SwapBytesArray(const uint32_t* source, uint32_t* dest, int32_t count);
// XORs count bytes of source into dest + 4 * wordOffset; nothing for nullptr dest.
void XorBlock(void* dest, int32_t wordOffset, const void* source, int32_t count);
// Each byte b in turn: seed := (seed xor b) * 134775813 + 1 mod 2^32, and the
// byte becomes the top 8 bits of seed. Answers the final seed.
uint32_t ScrambleBytes(uint32_t seed, void* buffer, int32_t count);
// 0 when the count bytes are equal, else b[i] - a[i] at the first difference.
int32_t CompareBytes(const void* a, const void* b, int32_t count);
void WriteUInt32BE(uint32_t value, void* buffer, int32_t position);
// Equality of count bytes in time that does not depend on where they differ.
bool ConstantTimeEqual(const void* a, const void* b, size_t count);
// Zeroes memory in a way the compiler keeps.
void SecureZero(void* p, size_t count);
