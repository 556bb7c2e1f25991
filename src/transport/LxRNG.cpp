#include "transport/LxRNG.h"

#include <cstring>
#include <mutex>

#include "core/CLRClasses.h"
#include "platform/SecureRandom.h"

namespace {
constexpr const char* sinvalidrandomrange = "Invalid random range: offset %d, count %d";
}  // namespace

// ---------------------------------------------------------------------------
// TGtRandomBase
// ---------------------------------------------------------------------------

void TGtRandomBase::SeedBytes(const std::vector<uint8_t>& seed) {
  Seed(seed.data(), 0, static_cast<int32_t>(seed.size()));
}

void TGtRandomBase::Random(void* data, int32_t offset, int32_t count) {
  if (count < 1) return;
  if (offset < 0 || data == nullptr) throw ArgumentException(Format(sinvalidrandomrange, offset, count));
  Fill(static_cast<uint8_t*>(data) + offset, count);
}

std::vector<uint8_t> TGtRandomBase::RandomBytes(int32_t count) {
  std::vector<uint8_t> v(count > 0 ? static_cast<size_t>(count) : 0);
  Fill(v.data(), static_cast<int32_t>(v.size()));
  return v;
}

// ---------------------------------------------------------------------------
// TGtSecureRandom
// ---------------------------------------------------------------------------

void TGtSecureRandom::Seed(const void*, int32_t offset, int32_t count) {
  if (offset < 0 && count > 0) throw ArgumentException(Format(sinvalidrandomrange, offset, count));
}

void TGtSecureRandom::Fill(void* buffer, int32_t count) {
  if (count < 1) return;
  if (buffer == nullptr) throw ArgumentException(Format(sinvalidrandomrange, 0, count));
  GetSecureRandomBytes(buffer, static_cast<size_t>(count));
}

TGtSecureRandom& SharedRandomGenerator() {
  static TGtSecureRandom* generator = new TGtSecureRandom();
  return *generator;
}

// ---------------------------------------------------------------------------
// TGtRandom
// ---------------------------------------------------------------------------

TGtRandom::TGtRandom() : FCipher(std::make_unique<TCipher_Blowfish>()) {
  FCipher->GenerateKey();
  FCipher->GenerateIV();
  TGtRandom::SetUp();
  TGtRandom::Seed(nullptr, 0, -1);
}

TGtRandom::~TGtRandom() {
  std::lock_guard<TCriticalSection> guard(FLock);
  SecureZero(&FStateWord, sizeof(FStateWord));
}

void TGtRandom::SetUp() { FRegisterBits = 32; }

uint32_t TGtRandom::GetProduced() {
  std::lock_guard<TCriticalSection> guard(FLock);
  return FProduced;
}

void TGtRandom::CheckSeedArgs(const void* data, int32_t offset, int32_t count) const {
  if (count > 0 && (offset < 0 || data == nullptr))
    throw ArgumentException(Format(sinvalidrandomrange, offset, count));
}

void TGtRandom::Seed(const void* data, int32_t offset, int32_t count) {
  CheckSeedArgs(data, offset, count);
  std::lock_guard<TCriticalSection> guard(FLock);
  uint32_t s;
  if (count > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(data) + offset;
    s = 0;
    for (int32_t i = 0; i < count; ++i) s += static_cast<uint32_t>(p[i]) << (8 * (i % 4));
  } else if (count < 0) {
    s = FProduced + 1 + GetTickCount();
  } else {
    s = DefaultSeed;
  }
  uint8_t bytes[4] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16),
                      static_cast<uint8_t>(s >> 24)};
  FCipher->EncryptInPlace(bytes, 4);
  FStateWord = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  SecureZero(bytes, sizeof(bytes));
}

void TGtRandom::Fill(void* buffer, int32_t count) {
  if (count < 1) return;
  if (buffer == nullptr) throw ArgumentException(Format(sinvalidrandomrange, 0, count));
  std::memset(buffer, 0, static_cast<size_t>(count));
  std::lock_guard<TCriticalSection> guard(FLock);
  FStateWord = ScrambleBytes(FStateWord, buffer, count);
  FProduced += static_cast<uint32_t>(count);
  FCipher->EncryptInPlace(buffer, count);
}

// ---------------------------------------------------------------------------
// TGtRandomLFSR
// ---------------------------------------------------------------------------

TGtRandomLFSR::TGtRandomLFSR() { TGtRandomLFSR::SetUp(); }

TGtRandomLFSR::~TGtRandomLFSR() {
  std::lock_guard<TCriticalSection> guard(FLock);
  SecureZero(FSeedArea, sizeof(FSeedArea));
  FPosition = 0;
}

void TGtRandomLFSR::SetUp() {
  if (FRegisterBits == 128) return;
  FRegisterBits = 128;
  BuildTable();
  TGtRandomLFSR::Seed(nullptr, 0, -1);
}

// Entry c: the carry-less product of c and the polynomial's low terms
// (E1 reversed bit by bit: 87).
void TGtRandomLFSR::BuildTable() {
  constexpr uint16_t poly = 0x87;
  for (unsigned c = 0; c < 256; ++c) {
    uint16_t t = 0;
    for (int bit = 7; bit >= 0; --bit) {
      t = static_cast<uint16_t>(t << 1);
      if ((c >> bit) & 1u) t ^= poly;
    }
    FFeedbackTable[c] = t;
  }
}

int32_t TGtRandomLFSR::GetPosition() {
  std::lock_guard<TCriticalSection> guard(FLock);
  return FPosition;
}

void TGtRandomLFSR::Seed(const void* data, int32_t offset, int32_t count) {
  CheckSeedArgs(data, offset, count);
  std::lock_guard<TCriticalSection> guard(FLock);
  SeedLocked(count > 0 ? static_cast<const uint8_t*>(data) + offset : nullptr, count);
}

void TGtRandomLFSR::SeedLocked(const uint8_t* data, int32_t count) {
  FPosition = 0;
  const int32_t registerBytes = FRegisterBits / 8;
  if (count > 0) {
    std::memset(FSeedArea, 0, sizeof(FSeedArea));
    for (int32_t i = 0; i < count; ++i) {
      uint8_t& b = FSeedArea[i % registerBytes];
      b = static_cast<uint8_t>(b + data[i]);
    }
  } else if (count < 0) {
    ScrambleBytes(GetTickCount() + FProduced + 1, FSeedArea, sizeof(FSeedArea));
  } else {
    std::memset(FSeedArea, 0, sizeof(FSeedArea));
  }
  ScrambleBytes(DefaultSeed, FSeedArea, sizeof(FSeedArea));
  FCipher->EncryptInPlace(FSeedArea, sizeof(FSeedArea));
}

void TGtRandomLFSR::Step(uint8_t* buffer, int32_t count) {
  uint8_t* r = FSeedArea;
  int32_t i = FPosition;
  for (int32_t p = count - 1; p >= 0; --p) {
    uint8_t out = r[i];
    buffer[p] = out;
    uint16_t t = FFeedbackTable[out];
    r[i] = static_cast<uint8_t>(t);
    r[(i + 15) & 15] ^= static_cast<uint8_t>(t >> 8);
    i = (i + 1) & 15;
  }
  FPosition = i;
}

void TGtRandomLFSR::Fill(void* buffer, int32_t count) {
  if (count < 1) return;
  if (buffer == nullptr) throw ArgumentException(Format(sinvalidrandomrange, 0, count));
  std::lock_guard<TCriticalSection> guard(FLock);
  Step(static_cast<uint8_t*>(buffer), count);
  FCipher->EncryptInPlace(buffer, count);
  FProduced += static_cast<uint32_t>(count);
}
