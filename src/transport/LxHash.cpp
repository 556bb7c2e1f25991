/*
 * Computes MD4 and SHA-256 digests of data that may arrive in pieces. HashCore collects the input
 * into 64-byte blocks and hands them to Transform, which mixes them into FState. Finish then pads
 * the message and appends its length, and StoreDigest writes the state out as bytes. FCount is
 * both the message length and, modulo 64, the fill of FBuffer. MD4 reads and writes little-endian,
 * the SHA code big-endian. Finishing changes the state, so Initialize has to run before another
 * message.
 */
#include "transport/LxHash.h"

#include <cstring>

namespace {

// n must lie between 1 and 31, since 0 would shift by 32; the constants used below do.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t LoadLE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t LoadBE(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

constexpr uint32_t Sha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

// ---- MD4

THash_MD4::THash_MD4() { THash_MD4::Initialize(); }

// Clears the whole of FState, also the words that MD4 itself does not use.
void THash_MD4::Initialize() {
  FCount = 0;
  std::memset(FBuffer, 0, sizeof FBuffer);
  std::memset(FState, 0, sizeof FState);
  FState[0] = 0x67452301;
  FState[1] = 0xefcdab89;
  FState[2] = 0x98badcfe;
  FState[3] = 0x10325476;
}

void THash_MD4::HashCore(const void* data, int32_t offset, int32_t count) {
  // Null data, an empty count or a negative offset leaves the hash as it was.
  if (!data || count <= 0 || offset < 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data) + offset;
  size_t n = static_cast<size_t>(count);
  // Taken before FCount grows, since it tells how many bytes are waiting in the buffer.
  size_t held = static_cast<size_t>(FCount % 64);
  FCount += n;
  if (held > 0) {
    // With 60 bytes held and 10 new ones, 4 complete the block and the other 6 end up at the start
    // of the buffer.
    size_t take = 64 - held;
    if (n < take) {
      std::memcpy(FBuffer + held, p, n);
      return;
    }
    std::memcpy(FBuffer + held, p, take);
    Transform(FBuffer);
    p += take;
    n -= take;
  }
  // Whole blocks are hashed straight from the caller's memory; only the tail is copied.
  for (; n >= 64; p += 64, n -= 64) Transform(p);
  if (n > 0) std::memcpy(FBuffer, p, n);
}

// Appends 0x80 and zeros, leaving the last 8 bytes for the length. With 55 bytes held the marker
// and length still fit; from 56 on this block is hashed and a second one, all zeros, takes the
// length. FCount is not touched, so it still gives the message length.
void THash_MD4::PadBuffer() {
  size_t r = static_cast<size_t>(FCount % 64);
  FBuffer[r] = 0x80;
  std::memset(FBuffer + r + 1, 0, 63 - r);
  if (r > 55) {
    Transform(FBuffer);
    std::memset(FBuffer, 0, sizeof FBuffer);
  }
}

void THash_MD4::Finish() {
  PadBuffer();
  // The length is stored in bits, low byte first.
  StoreLE64(FBuffer + 56, FCount * 8);
  Transform(FBuffer);
}

void THash_MD4::StoreDigest(std::vector<uint8_t>& digest) const {
  digest.resize(static_cast<size_t>(DigestSize()));
  // Takes the low byte of each word first; DigestSize decides how much of FState is written.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(FState[i / 4] >> (8 * (i % 4)));
}

void THash_MD4::HashFinal(std::vector<uint8_t>& digest) {
  Finish();
  StoreDigest(digest);
}

void THash_MD4::Transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
  uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };

  static constexpr int R1[4] = {3, 7, 11, 19};
  // The four variables move one place per step instead of the formula changing its operands. After
  // 16 steps each is back in its own role.
  for (int i = 0; i < 16; ++i) {
    uint32_t t = a + f(b, c, d) + x[i];
    a = d, d = c, c = b, b = Rol(t, R1[i % 4]);
  }
  static constexpr int R2[4] = {3, 5, 9, 13};
  // The order in which this round reads the message words; the third round has its own.
  static constexpr int O2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (int i = 0; i < 16; ++i) {
    uint32_t t = a + g(b, c, d) + x[O2[i]] + 0x5a827999;
    a = d, d = c, c = b, b = Rol(t, R2[i % 4]);
  }
  static constexpr int R3[4] = {3, 9, 11, 15};
  static constexpr int O3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    uint32_t t = a + h(b, c, d) + x[O3[i]] + 0x6ed9eba1;
    a = d, d = c, c = b, b = Rol(t, R3[i % 4]);
  }
  // Adding the old state keeps the block function from being simply run backwards.
  FState[0] += a;
  FState[1] += b;
  FState[2] += c;
  FState[3] += d;
}

// ---- SHA family

void THash_SHA::Finish() {
  // The padding is that of MD4, but the bit count is stored high byte first.
  PadBuffer();
  StoreBE64(FBuffer + 56, FCount * 8);
  Transform(FBuffer);
}

void THash_SHA::StoreDigest(std::vector<uint8_t>& digest) const {
  digest.resize(static_cast<size_t>(DigestSize()));
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(FState[i / 4] >> (24 - 8 * (i % 4)));
}

THash_SHA2_256::THash_SHA2_256() { THash_SHA2_256::Initialize(); }

void THash_SHA2_256::Initialize() {
  THash_MD4::Initialize();
  static constexpr uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Must follow the base call, which writes MD4's starting values into the same FState.
  std::memcpy(FState, H0, sizeof H0);
}

void THash_SHA2_256::Transform(const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
  // Stretches the 16 message words to 64, modulo 2^32: w[16] comes from w[0], w[1], w[9] and
  // w[14].
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Ror(w[i - 15], 7) ^ Ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Ror(w[i - 2], 17) ^ Ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
  uint32_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t s1 = Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + Sha256K[i] + w[i];
    uint32_t s0 = Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    // The order matters: each variable is read before it is overwritten, so e takes the old d, and
    // a is set last.
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  FState[0] += a;
  FState[1] += b;
  FState[2] += c;
  FState[3] += d;
  FState[4] += e;
  FState[5] += f;
  FState[6] += g;
  FState[7] += h;
}
