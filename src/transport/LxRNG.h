// Random byte generators: the system's secure source behind the common
// interface, and two deterministic streams (a 32-bit congruential one and a
// 128-bit shift register) passed through a Blowfish cipher under a random key.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "transport/LxCipher.h"

// The common interface of the generators. Objects may be shared by
// intrusive reference counting (AddRef / Release, starting at 0 references);
// an object owned directly is never Released. Every generator may be used
// by many threads at once.
class TGtRandomBase : public TObject {
 public:
  LX_CLASS(TGtRandomBase, TObject)
  TGtRandomBase(const TGtRandomBase&) = delete;
  TGtRandomBase& operator=(const TGtRandomBase&) = delete;

  void AddRef() { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Starts a new stream from count bytes at data + offset; a negative count
  // seeds from the clock and the bytes produced so far, count 0 from the
  // generator's fixed seed.
  virtual void Seed(const void* data, int32_t offset, int32_t count) = 0;
  // Writes count random bytes; nothing when count < 1.
  virtual void Fill(void* buffer, int32_t count) = 0;
  void SeedBytes(const std::vector<uint8_t>& seed);
  // Fill(data + offset, count).
  void Random(void* data, int32_t offset, int32_t count);
  std::vector<uint8_t> RandomBytes(int32_t count);

 protected:
  TGtRandomBase() = default;

 private:
  std::atomic<int32_t> FRefCount{0};
};

// Bytes straight from the operating system's cryptographically secure
// source. Seeding has no effect: the kernel keeps its own entropy. This is
// the generator for keys, vectors, salts, nonces and padding.
class TGtSecureRandom : public TGtRandomBase {
 public:
  LX_CLASS(TGtSecureRandom, TGtRandomBase)
  TGtSecureRandom() = default;
  void Seed(const void* data, int32_t offset, int32_t count) override;
  void Fill(void* buffer, int32_t count) override;
};

// The process-wide secure generator, made on first use and never freed.
TGtSecureRandom& SharedRandomGenerator();

// A 32-bit linear congruential stream (s := s * 134775813 + 1, top byte of
// each step) whose bytes pass through Blowfish in CBC mode under a random
// 56-byte key and 8-byte vector, the chain set back to the vector for every
// request. Seeded with the same data it repeats its stream; a deterministic
// generator, not a source of secrets (use TGtSecureRandom for those).
class TGtRandom : public TGtRandomBase {
 public:
  LX_CLASS(TGtRandom, TGtRandomBase)
  TGtRandom();
  ~TGtRandom() override;

  // Prepares the state (32 bits here).
  virtual void SetUp();
  void Seed(const void* data, int32_t offset, int32_t count) override;
  void Fill(void* buffer, int32_t count) override;

  uint32_t GetProduced();
  int32_t GetRegisterBits() const { return FRegisterBits; }
  static constexpr uint32_t DefaultSeed = 0x2F6B93C5u;

 protected:
  void CheckSeedArgs(const void* data, int32_t offset, int32_t count) const;

  uint32_t FStateWord = 0;
  std::unique_ptr<TCipher_Blowfish> FCipher;
  uint32_t FProduced = 0;
  int32_t FRegisterBits = 0;
  TCriticalSection FLock;
};

// A 128-bit linear feedback shift register (polynomial x^128 + x^7 + x^2 +
// x + 1) whose bytes pass through the same keyed Blowfish transform.
// Deterministic like TGtRandom.
class TGtRandomLFSR : public TGtRandom {
 public:
  LX_CLASS(TGtRandomLFSR, TGtRandom)
  TGtRandomLFSR();
  ~TGtRandomLFSR() override;

  void SetUp() override;
  void Seed(const void* data, int32_t offset, int32_t count) override;
  void Fill(void* buffer, int32_t count) override;

  // The index of the register byte that leaves next (0-15).
  int32_t GetPosition();
  uint16_t GetFeedback(uint8_t index) const { return FFeedbackTable[index]; }

 private:
  void BuildTable();
  void SeedLocked(const uint8_t* data, int32_t count);
  void Step(uint8_t* buffer, int32_t count);

  int32_t FPosition = 0;
  uint16_t FFeedbackTable[256] = {};
  uint8_t FSeedArea[256] = {};
};
