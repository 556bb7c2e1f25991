// DES (FIPS 46-3) and triple DES (SP 800-67, encrypt-decrypt-encrypt).
#include <cstring>

#include "transport/LxCipher.h"

namespace {

// The tables of FIPS 46-3; bit numbers count from 1 at the most significant
// bit, as the standard does.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Spreads the 32 output bits of the S-boxes; folded into the SP tables below.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Bits 8, 16, ... 64 do not occur here, which is why the parity bits of a key have no effect.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries are at most 28 and the others above 28, so the first subkey word depends
// only on C and the second only on D.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn of each 28-bit half.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is stored row by row, 4 rows of 16 values.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3, 13, 4, 7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1, 5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0, 5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8, 11, 5, 6, 15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4, 3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0, 11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// out bit j of outBits := in bit table[j] of inBits (1 = most significant).
uint64_t Permute(uint64_t in, const uint8_t* table, int inBits, int outBits) {
  // Output is built from the most significant bit down. For kIP the first entry is 58, so the
  // input is shifted right by 64 - 58 = 6 and its lowest bit taken.
  uint64_t out = 0;
  for (int j = 0; j < outBits; ++j) out = (out << 1) | ((in >> (inBits - table[j])) & 1u);
  return out;
}

// The S-box of each 6-bit group followed by P: eight tables of 64 words.
struct TDesTables {
  // Each word holds an S-box result already moved through P, so a round only has to combine eight
  // lookups.
  uint32_t SP[8][64];
  // The inverse of kIP, in the same 1-based form that Permute expects.
  uint8_t FP[64];
  TDesTables() {
    for (int box = 0; box < 8; ++box)
      for (unsigned x = 0; x < 64; ++x) {
        // The outer two bits of the group select the row and the middle four the column. For x =
        // 38 (binary 100110) the row is 2 and the column 3, which is entry 35 of the box.
        unsigned row = ((x >> 4) & 2u) | (x & 1u);
        unsigned col = (x >> 1) & 0x0Fu;
        // Box 0 fills the top four bits and box 7 the lowest four, the order in which P numbers
        // its input.
        uint32_t s = static_cast<uint32_t>(kS[box][row * 16 + col]) << (28 - 4 * box);
        SP[box][x] = static_cast<uint32_t>(Permute(s, kP, 32, 32));
      }
    // kIP[0] = 58 means that input bit 58 becomes output bit 1, so FP[57] = 1 sends it back.
    for (int j = 0; j < 64; ++j) FP[kIP[j] - 1] = static_cast<uint8_t>(j + 1);
  }
};

const TDesTables& Des() {
  // The tables are filled once, on first use, and only read after that.
  static const TDesTables tables;
  return tables;
}

inline uint32_t LoadBE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
inline void StoreBE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// 16 rounds of two words each, or 128 bytes.
constexpr int32_t kSetWords = 32;  // subkeys of one key and direction

}  // namespace

// 256 bytes hold two subkey sets, one per direction; the only key length is 64 bits.
TCipher_1DES::TCipher_1DES() : TSymmetricAlgorithm(8, 256, 64, 64, 0) {}

// Lets a derived cipher ask for a larger schedule and other key lengths while keeping the 8-byte
// block.
TCipher_1DES::TCipher_1DES(int32_t keyBufferSize, int32_t minBits, int32_t maxBits, int32_t skipBits)
    : TSymmetricAlgorithm(8, keyBufferSize, minBits, maxBits, skipBits) {}

// Round r's 48-bit subkey as two words of four 6-bit groups each.
void TCipher_1DES::MakeSubkeys(const uint8_t* key, bool decrypt, uint32_t* subkeys) {
  // Loaded big-endian, so that bit 1 of the tables is the top bit of key[0].
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
  uint64_t cd = Permute(k, kPC1, 64, 56);
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFFu;
  uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFFu;
  for (int r = 0; r < 16; ++r) {
    // The rotations accumulate: c and d keep their positions from round to round, and round 0
    // already uses halves rotated by one.
    for (int s = 0; s < kShifts[r]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFFu;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFFu;
    }
    uint64_t sub = Permute((static_cast<uint64_t>(c) << 28) | d, kPC2, 56, 48);
    // A Feistel network is undone by running it with the subkeys reversed. For decryption round 0
    // goes to slot 15, and Transform needs no direction of its own.
    int slot = decrypt ? 15 - r : r;
    // Each word holds its four groups in bits 23 to 0, the first group on top, matching e0 and e1
    // in Transform.
    subkeys[2 * slot] = static_cast<uint32_t>(sub >> 24) & 0xFFFFFFu;
    subkeys[2 * slot + 1] = static_cast<uint32_t>(sub) & 0xFFFFFFu;
  }
  k = 0;
  cd = 0;
}

void TCipher_1DES::Transform(uint32_t& left, uint32_t& right, const uint32_t* subkeys, uint32_t saltMask) {
  const TDesTables& t = Des();
  uint64_t block = Permute((static_cast<uint64_t>(left) << 32) | right, kIP, 64, 64);
  uint32_t l = static_cast<uint32_t>(block >> 32), r = static_cast<uint32_t>(block);
  for (int round = 0; round < 16; ++round) {
    // E(R): group i is bits 4i .. 4i+5 of R, counted cyclically; groups 0-3
    // make the first 24-bit half, groups 4-7 the second, as the subkey words.
    uint64_t ext = (static_cast<uint64_t>(r) << 1) | (r >> 31) | (static_cast<uint64_t>(r & 1u) << 33);
    // ext is R widened to 34 bits: its last bit in front, its first bit repeated at the end. Group
    // 0 sits at shift 28, group 3 at 16, group 4 at 12 and group 7 at 0.
    uint32_t e0 = 0, e1 = 0;
    for (int i = 0; i < 4; ++i) {
      e0 = (e0 << 6) | (static_cast<uint32_t>(ext >> (28 - 4 * i)) & 0x3Fu);
      e1 = (e1 << 6) | (static_cast<uint32_t>(ext >> (12 - 4 * i)) & 0x3Fu);
    }
    // swap marks the selected positions where the two halves differ; XORing it into both exchanges
    // those bits. It has to be taken from the bare expansion, before the subkey is mixed in. With
    // a mask of 0 it is 0.
    uint32_t swap = (e0 ^ e1) & saltMask;
    e0 ^= swap ^ subkeys[2 * round];
    e1 ^= swap ^ subkeys[2 * round + 1];
    uint32_t f = 0;
    for (int i = 0; i < 4; ++i) {
      // OR is enough, because the eight tables fill disjoint bits of f.
      f |= t.SP[i][(e0 >> (18 - 6 * i)) & 0x3Fu];
      f |= t.SP[i + 4][(e1 >> (18 - 6 * i)) & 0x3Fu];
    }
    uint32_t next = l ^ f;
    l = r;
    r = next;
  }
  // The loop exchanges the halves after the last round too, so r goes in front here to undo that.
  // Without it, reversed subkeys would not decrypt.
  block = Permute((static_cast<uint64_t>(r) << 32) | l, t.FP, 64, 64);
  left = static_cast<uint32_t>(block >> 32);
  right = static_cast<uint32_t>(block);
}

// The encryption subkeys fill the first 32 words and the decryption subkeys the next 32; the block
// methods pick their set by that offset.
void TCipher_1DES::SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  uint32_t* ks = reinterpret_cast<uint32_t*>(KeySchedule());
  MakeSubkeys(key.data(), false, ks);
  MakeSubkeys(key.data(), true, ks + kSetWords);
  CompleteKey(ivSource);
}

// wordOffset is in 32-bit words, and the block is overwritten in place.
void TCipher_1DES::EncryptBlock(void* data, int32_t wordOffset, int32_t) {
  uint8_t* d = static_cast<uint8_t*>(data) + 4 * static_cast<ptrdiff_t>(wordOffset);
  uint32_t l = LoadBE(d), r = LoadBE(d + 4);
  Transform(l, r, reinterpret_cast<const uint32_t*>(KeySchedule()));
  StoreBE(d, l);
  StoreBE(d + 4, r);
}

void TCipher_1DES::DecryptBlock(void* data, int32_t wordOffset, int32_t) {
  uint8_t* d = static_cast<uint8_t*>(data) + 4 * static_cast<ptrdiff_t>(wordOffset);
  uint32_t l = LoadBE(d), r = LoadBE(d + 4);
  Transform(l, r, reinterpret_cast<const uint32_t*>(KeySchedule()) + kSetWords);
  StoreBE(d, l);
  StoreBE(d + 4, r);
}

// 768 bytes are six subkey sets of 128 bytes, three for each direction. Keys have 128 or 192 bits.
TCipher_3DES::TCipher_3DES() : TCipher_1DES(768, 128, 192, 64) {}

void TCipher_3DES::SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  const uint8_t* k1 = key.data();
  const uint8_t* k2 = key.data() + 8;
  // A 16-byte key has no third part, so K1 serves again as K3.
  const uint8_t* k3 = key.size() >= 24 ? key.data() + 16 : k1;
  uint32_t* ks = reinterpret_cast<uint32_t*>(KeySchedule());
  // Sets 0 to 2 are encrypt K1, decrypt K2, encrypt K3; sets 3 to 5 undo them as decrypt K3,
  // encrypt K2, decrypt K1. The block methods walk their three sets in ascending order, so this
  // order must match theirs. With three equal keys the result equals single DES.
  MakeSubkeys(k1, false, ks);
  MakeSubkeys(k2, true, ks + kSetWords);
  MakeSubkeys(k3, false, ks + 2 * kSetWords);
  MakeSubkeys(k3, true, ks + 3 * kSetWords);
  MakeSubkeys(k2, false, ks + 4 * kSetWords);
  MakeSubkeys(k1, true, ks + 5 * kSetWords);
  CompleteKey(ivSource);
}

// Each pass includes its own initial and final permutation, so the output words of one pass feed
// the next directly.
void TCipher_3DES::EncryptBlock(void* data, int32_t wordOffset, int32_t) {
  uint8_t* d = static_cast<uint8_t*>(data) + 4 * static_cast<ptrdiff_t>(wordOffset);
  const uint32_t* ks = reinterpret_cast<const uint32_t*>(KeySchedule());
  uint32_t l = LoadBE(d), r = LoadBE(d + 4);
  Transform(l, r, ks);
  Transform(l, r, ks + kSetWords);
  Transform(l, r, ks + 2 * kSetWords);
  StoreBE(d, l);
  StoreBE(d + 4, r);
}

void TCipher_3DES::DecryptBlock(void* data, int32_t wordOffset, int32_t) {
  uint8_t* d = static_cast<uint8_t*>(data) + 4 * static_cast<ptrdiff_t>(wordOffset);
  const uint32_t* ks = reinterpret_cast<const uint32_t*>(KeySchedule());
  uint32_t l = LoadBE(d), r = LoadBE(d + 4);
  // The last encryption step is undone first, hence the K3 set at the start.
  Transform(l, r, ks + 3 * kSetWords);
  Transform(l, r, ks + 4 * kSetWords);
  Transform(l, r, ks + 5 * kSetWords);
  StoreBE(d, l);
  StoreBE(d + 4, r);
}
