// The abstract incremental message digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/SysUtils.h"

// Feed bytes with TransformBlock and end with TransformFinalBlock, or hash a
// whole message with ComputeHash / ComputeHashRange (which also re-initialise
// the object for the next message). One thread at a time.
//
// Objects may be shared by intrusive reference counting (AddRef / Release,
// starting at 0 references); an object that is owned directly is never
// Released.
class THashAlgorithm : public TObject {
 public:
  LX_CLASS(THashAlgorithm, TObject)
  THashAlgorithm() = default;
  THashAlgorithm(const THashAlgorithm&) = delete;
  THashAlgorithm& operator=(const THashAlgorithm&) = delete;

  void AddRef() { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  // Frees the object when the last reference goes.
  void Release() {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Feeds inputCount bytes from input + inputOffset and copies them to
  // output + outputOffset unless that is the same place; answers inputCount.
  int32_t TransformBlock(const void* input, int32_t inputOffset, int32_t inputCount, void* output,
                         int32_t outputOffset);
  // Feeds the last bytes and stores the digest in HashValue. The running
  // state is not re-initialised: call Initialize before the next message.
  void TransformFinalBlock(const void* input, int32_t offset, int32_t count);
  std::vector<uint8_t> ComputeHash(const std::vector<uint8_t>& data);
  std::vector<uint8_t> ComputeHashRange(const void* data, int32_t offset, int32_t count);

  const std::vector<uint8_t>& GetHashValue() const { return FHashValue; }
  bool GetInProgress() const { return FInProgress; }
  virtual int32_t GetHashSize() const { return DigestSize(); }
  // A new object of the same class, ready for a message.
  virtual std::unique_ptr<THashAlgorithm> CreateInstance() const = 0;
  // Resets the running state.
  virtual void Initialize() = 0;
  virtual int32_t DigestSize() const { return 0; }

 protected:
  // Feeds count bytes from data + offset; nothing for null data or count <= 0.
  virtual void HashCore(const void* data, int32_t offset, int32_t count) = 0;
  virtual void HashFinal(std::vector<uint8_t>& digest) = 0;

  std::vector<uint8_t> FHashValue;
  bool FInProgress = false;

 private:
  std::atomic<int32_t> FRefCount{0};
};
