// MD4 (RFC 1320) and SHA-256 (FIPS 180-4) digests.
#pragma once

#include <cstdint>

#include "transport/LxHashAlgorithm.h"

// MD4, and the block buffering, byte counting and padding that the SHA
// family shares.
class THash_MD4 : public THashAlgorithm {
 public:
  LX_CLASS(THash_MD4, THashAlgorithm)
  THash_MD4();
  std::unique_ptr<THashAlgorithm> CreateInstance() const override { return std::make_unique<THash_MD4>(); }
  void Initialize() override;
  int32_t DigestSize() const override { return 16; }
  // Bytes fed since Initialize.
  uint64_t GetCount() const { return FCount; }

 protected:
  void HashCore(const void* data, int32_t offset, int32_t count) override;
  void HashFinal(std::vector<uint8_t>& digest) override;
  // Compresses one 64-byte block into State.
  virtual void Transform(const uint8_t* block);
  // Pads the message, stores its bit length and compresses the last block
  // or blocks.
  virtual void Finish();
  // Pads Buffer after the message and leaves bytes 56-63 for the length;
  // compresses a full block first when the length does not fit.
  void PadBuffer();
  // State words as the digest's bytes.
  virtual void StoreDigest(std::vector<uint8_t>& digest) const;

  uint64_t FCount = 0;  // 64-bit: the length field stays right for any message
  uint8_t FBuffer[64] = {};
  uint32_t FState[8] = {};
};

// The SHA family's big-endian padding and digest; not used on its own.
class THash_SHA : public THash_MD4 {
 public:
  LX_CLASS(THash_SHA, THash_MD4)

 protected:
  THash_SHA() = default;
  void Finish() override;
  void StoreDigest(std::vector<uint8_t>& digest) const override;
};

class THash_SHA2_256 : public THash_SHA {
 public:
  LX_CLASS(THash_SHA2_256, THash_SHA)
  THash_SHA2_256();
  std::unique_ptr<THashAlgorithm> CreateInstance() const override { return std::make_unique<THash_SHA2_256>(); }
  void Initialize() override;
  int32_t DigestSize() const override { return 32; }

 protected:
  void Transform(const uint8_t* block) override;
};
