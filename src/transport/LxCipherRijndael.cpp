// AES (FIPS 197), table-driven on little-endian 32-bit state words.
#include <cstring>

#include "transport/LxCipher.h"

namespace {

// Multiplies by 2 in GF(2^8). When the top bit falls out, 0x1B reduces the result: 0x80 becomes
// 0x1B.
constexpr uint8_t XTime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication with XOR as the addition; for b = 3 it gives a ^ XTime(a).
constexpr uint8_t GMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

// A count of 0 is handled apart because shifting a 32-bit value by 32 is undefined.
constexpr uint32_t Rotl(uint32_t v, unsigned c) { return c == 0 ? v : (v << c) | (v >> (32 - c)); }

// The S-box (multiplicative inverse in GF(2^8) followed by the affine map),
// its inverse, and the round tables of column 0 (the other columns are
// rotations of them).
struct TAesTables {
  uint8_t SBox[256];
  uint8_t InvSBox[256];
  uint32_t Te[256];
  uint32_t Td[256];
  constexpr TAesTables() : SBox(), InvSBox(), Te(), Td() {
    for (unsigned x = 0; x < 256; ++x) {
      // Zero has no inverse and stays 0, so SBox[0] is 0x63.
      uint8_t inv = 0;
      if (x != 0)
        for (unsigned y = 1; y < 256; ++y)
          if (GMul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
            inv = static_cast<uint8_t>(y);
            break;
          }
      // The affine map is the XOR of inv with its rotations by 1 to 4 bits, then with 0x63. For x
      // = 1 that is 0x1F ^ 0x63 = 0x7C.
      uint8_t s = inv;
      uint8_t r = inv;
      for (int i = 0; i < 4; ++i) {
        r = static_cast<uint8_t>((r << 1) | (r >> 7));
        s ^= r;
      }
      s ^= 0x63;
      SBox[x] = s;
      InvSBox[s] = static_cast<uint8_t>(x);
    }
    // A separate loop, because InvSBox is filled out of order and is complete only after the first
    // one.
    for (unsigned x = 0; x < 256; ++x) {
      uint8_t s = SBox[x];
      // Combines the S-box with the MixColumns factors 2, 1, 1, 3, row 0 in the low byte.
      Te[x] = static_cast<uint32_t>(GMul(s, 2)) | static_cast<uint32_t>(s) << 8 | static_cast<uint32_t>(s) << 16 |
              static_cast<uint32_t>(GMul(s, 3)) << 24;
      uint8_t t = InvSBox[x];
      // The inverse S-box with the factors 14, 9, 13, 11 of the inverse mixing.
      Td[x] = static_cast<uint32_t>(GMul(t, 14)) | static_cast<uint32_t>(GMul(t, 9)) << 8 |
              static_cast<uint32_t>(GMul(t, 13)) << 16 | static_cast<uint32_t>(GMul(t, 11)) << 24;
    }
  }
};

const TAesTables& Aes() {
  // constexpr makes the compiler work out the tables, so the slow search for inverses costs
  // nothing at run time.
  static constexpr TAesTables tables;
  return tables;
}

inline uint32_t SubWord(const TAesTables& t, uint32_t w) {
  return static_cast<uint32_t>(t.SBox[w & 0xFF]) | static_cast<uint32_t>(t.SBox[(w >> 8) & 0xFF]) << 8 |
         static_cast<uint32_t>(t.SBox[(w >> 16) & 0xFF]) << 16 | static_cast<uint32_t>(t.SBox[w >> 24]) << 24;
}

// Td applies the inverse S-box first; looking up SBox beforehand cancels that and leaves only the
// inverse column mixing.
inline uint32_t InvMixWord(const TAesTables& t, uint32_t w) {
  return t.Td[t.SBox[w & 0xFF]] ^ Rotl(t.Td[t.SBox[(w >> 8) & 0xFF]], 8) ^
         Rotl(t.Td[t.SBox[(w >> 16) & 0xFF]], 16) ^ Rotl(t.Td[t.SBox[w >> 24]], 24);
}

inline uint32_t LoadLE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void StoreLE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Room for the longest schedule, 4 x (14 + 1) words.
constexpr int32_t kRoundKeyWords = 60;

}  // namespace

// 480 bytes are two schedules of 60 words, one per direction.
TCipher_Rijndael::TCipher_Rijndael() : TSymmetricAlgorithm(16, 480, 128, 256, 64) {}

void TCipher_Rijndael::SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  const TAesTables& t = Aes();
  size_t len = key.size();
  // 16, 24 and 32 bytes give 10, 12 and 14 rounds, and nk becomes the key length in words: 4, 6 or
  // 8.
  FRounds = len >= 25 ? 14 : (len >= 17 ? 12 : 10);
  const int32_t nk = FRounds - 6;
  const int32_t total = 4 * (FRounds + 1);
  uint32_t* ek = reinterpret_cast<uint32_t*>(KeySchedule());
  uint32_t* dk = ek + kRoundKeyWords;
  uint8_t area[32] = {};
  std::memcpy(area, key.data(), len);
  for (int32_t i = 0; i < nk; ++i) ek[i] = LoadLE(area + 4 * i);
  // Wipes the local copy of the key once its words are in the schedule.
  SecureZero(area, sizeof(area));
  uint8_t rcon = 1;
  for (int32_t i = nk; i < total; ++i) {
    uint32_t temp = ek[i - 1];
    if (i % nk == 0) {
      // On little-endian words a left rotation by 24 moves byte 1 to byte 0, the one-byte rotation
      // AES asks for. rcon then meets the first byte.
      temp = SubWord(t, Rotl(temp, 24)) ^ rcon;
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Only 32-byte keys come here, with a second substitution halfway through each group of 8
      // words.
      temp = SubWord(t, temp);
    }
    ek[i] = ek[i - nk] ^ temp;
  }
  // Decryption looks up Td before adding the round key, so the inner keys need the inverse mixing
  // in advance. The first and last keys belong to steps without mixing and are copied. The order
  // stays that of encryption.
  for (int32_t i = 0; i < total; ++i) {
    bool edge = i < 4 || i >= total - 4;
    dk[i] = edge ? ek[i] : InvMixWord(t, ek[i]);
  }
  CompleteKey(ivSource);
}

void TCipher_Rijndael::EncryptBlock(void* data, int32_t wordOffset, int32_t) {
  const TAesTables& t = Aes();
  uint8_t* p = static_cast<uint8_t*>(data) + 4 * static_cast<ptrdiff_t>(wordOffset);
  const uint32_t* rk = reinterpret_cast<const uint32_t*>(KeySchedule());
  uint32_t s[4], n[4];
  for (int c = 0; c < 4; ++c) s[c] = LoadLE(p + 4 * c) ^ rk[c];
  // Each new column takes row i from column c + i, which performs ShiftRows within the lookup. The
  // result goes to n because all four old columns are still needed.
  for (int32_t r = 1; r < FRounds; ++r) {
    rk += 4;
    for (int c = 0; c < 4; ++c)
      n[c] = t.Te[s[c] & 0xFF] ^ Rotl(t.Te[(s[(c + 1) & 3] >> 8) & 0xFF], 8) ^
             Rotl(t.Te[(s[(c + 2) & 3] >> 16) & 0xFF], 16) ^ Rotl(t.Te[s[(c + 3) & 3] >> 24], 24) ^ rk[c];
    std::memcpy(s, n, sizeof(s));
  }
  // The last round has no column mixing, so it uses the plain S-box.
  rk += 4;
  for (int c = 0; c < 4; ++c) {
    uint32_t w = static_cast<uint32_t>(t.SBox[s[c] & 0xFF]) |
                 static_cast<uint32_t>(t.SBox[(s[(c + 1) & 3] >> 8) & 0xFF]) << 8 |
                 static_cast<uint32_t>(t.SBox[(s[(c + 2) & 3] >> 16) & 0xFF]) << 16 |
                 static_cast<uint32_t>(t.SBox[s[(c + 3) & 3] >> 24]) << 24;
    StoreLE(p + 4 * c, w ^ rk[c]);
  }
}

void TCipher_Rijndael::DecryptBlock(void* data, int32_t wordOffset, int32_t) {
  const TAesTables& t = Aes();
  uint8_t* p = static_cast<uint8_t*>(data) + 4 * static_cast<ptrdiff_t>(wordOffset);
  const uint32_t* dk = reinterpret_cast<const uint32_t*>(KeySchedule()) + kRoundKeyWords;
  // Starts at the last round key and walks back to the first; with 10 rounds that is word 40.
  const uint32_t* rk = dk + 4 * FRounds;
  uint32_t s[4], n[4];
  for (int c = 0; c < 4; ++c) s[c] = LoadLE(p + 4 * c) ^ rk[c];
  // Rows shift the other way here: row 1 comes from column c + 3, row 3 from c + 1.
  for (int32_t r = FRounds - 1; r >= 1; --r) {
    rk -= 4;
    for (int c = 0; c < 4; ++c)
      n[c] = t.Td[s[c] & 0xFF] ^ Rotl(t.Td[(s[(c + 3) & 3] >> 8) & 0xFF], 8) ^
             Rotl(t.Td[(s[(c + 2) & 3] >> 16) & 0xFF], 16) ^ Rotl(t.Td[s[(c + 1) & 3] >> 24], 24) ^ rk[c];
    std::memcpy(s, n, sizeof(s));
  }
  rk -= 4;
  for (int c = 0; c < 4; ++c) {
    uint32_t w = static_cast<uint32_t>(t.InvSBox[s[c] & 0xFF]) |
                 static_cast<uint32_t>(t.InvSBox[(s[(c + 3) & 3] >> 8) & 0xFF]) << 8 |
                 static_cast<uint32_t>(t.InvSBox[(s[(c + 2) & 3] >> 16) & 0xFF]) << 16 |
                 static_cast<uint32_t>(t.InvSBox[s[(c + 1) & 3] >> 24]) << 24;
    StoreLE(p + 4 * c, w ^ rk[c]);
  }
}
