#include "postgres/PgCrypt.h"

#include <cstring>

#include "platform/SecureRandom.h"
#include "transport/LxBase64.h"
#include "transport/LxHash.h"

const char* const SScramUnexpectedResponse = "Unexpected server response";
const char* const SScramAuthFailed = "Authentication failed";

// ---------------------------------------------------------------------------
// MD5
// ---------------------------------------------------------------------------

namespace {

inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

const uint32_t Md5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

const int Md5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                      14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                      4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const char HexDigits[] = "0123456789abcdef";

std::string ToHexLower(const TBytes& bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(HexDigits[b >> 4]);
    s.push_back(HexDigits[b & 15]);
  }
  return s;
}

}  // namespace

void TMD5::Initialize() {
  FState[0] = 0x67452301;
  FState[1] = 0xefcdab89;
  FState[2] = 0x98badcfe;
  FState[3] = 0x10325476;
  FCount = 0;
  std::memset(FBuffer, 0, sizeof(FBuffer));
}

void TMD5::Transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++)
    x[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
           (uint32_t(block[i * 4 + 3]) << 24);
  uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rol(a + f + Md5T[i] + x[g], Md5S[i]);
    a = t;
  }
  FState[0] += a;
  FState[1] += b;
  FState[2] += c;
  FState[3] += d;
}

void TMD5::Update(const void* data, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t used = static_cast<size_t>(FCount & 63);
  FCount += count;
  if (used) {
    size_t take = 64 - used;
    if (take > count) take = count;
    std::memcpy(FBuffer + used, p, take);
    p += take;
    count -= take;
    used += take;
    if (used < 64) return;
    Transform(FBuffer);
  }
  while (count >= 64) {
    Transform(p);
    p += 64;
    count -= 64;
  }
  if (count) std::memcpy(FBuffer, p, count);
}

TBytes TMD5::Final() {
  uint64_t bits = FCount * 8;
  uint8_t pad[72] = {0x80};
  size_t used = static_cast<size_t>(FCount & 63);
  size_t padLen = used < 56 ? 56 - used : 120 - used;
  Update(pad, padLen);
  uint8_t len[8];
  for (int i = 0; i < 8; i++) len[i] = uint8_t(bits >> (8 * i));
  Update(len, 8);
  TBytes digest(16);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) digest[i * 4 + j] = uint8_t(FState[i] >> (8 * j));
  Initialize();
  return digest;
}

void TMD5::ComputeHash(const TBytes& data, TBytes& digest) {
  TMD5 md5;
  md5.Update(data.data(), data.size());
  digest = md5.Final();
}

std::string TMD5::HexDigest(const TBytes& data) {
  TBytes digest;
  ComputeHash(data, digest);
  return ToHexLower(digest);
}

// ---------------------------------------------------------------------------
// crypt(3): DES with the expansion table perturbed by the salt, 25 rounds of
// encryption of a zero block under the password as key. Works on arrays of
// bits, as the original does; it runs once per login.
// ---------------------------------------------------------------------------

namespace {

const uint8_t IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                        62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                        57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const uint8_t FP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                        38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                        36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                        34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                         35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                         46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                         26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                         51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const uint8_t Shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8_t EBox[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                          12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                          22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t PBox[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                          2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const uint8_t SBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0,  5, 10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2, 8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9, 10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7, 2,  12, 1, 10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4, 3,  15, 0, 6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3, 15, 13, 0,  14, 9,  14, 11, 2, 12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3, 4,  14, 7,  5,  11, 10, 15, 4,  2,  7, 12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9, 14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5, 15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0, 15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3, 14, 5, 0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7, 11, 4, 1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

const char CryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The 6-bit value of a salt character ("." = 0 ... "z" = 63).
int SaltValue(uint8_t c) {
  int v = c;
  if (v > 'Z') v -= 6;
  if (v > '9') v -= 7;
  return (v - '.') & 63;
}

}  // namespace

void TUnixCrypt::Crypt(const TBytes& salt, const TBytes& password, TBytes& hash) {
  uint8_t saltChars[2] = {'A', 'A'};
  for (size_t i = 0; i < 2 && i < salt.size(); i++) saltChars[i] = salt[i];

  // Key: the low seven bits of each of the first eight password bytes, most
  // significant first, each followed by an unused parity bit.
  uint8_t key[64] = {};
  for (size_t i = 0; i < 8 && i < password.size() && password[i] != 0; i++)
    for (int j = 0; j < 7; j++) key[i * 8 + j] = (password[i] >> (6 - j)) & 1;

  uint8_t c[28], d[28], ks[16][48];
  for (int i = 0; i < 28; i++) {
    c[i] = key[PC1[i] - 1];
    d[i] = key[PC1[i + 28] - 1];
  }
  for (int round = 0; round < 16; round++) {
    for (int s = 0; s < Shifts[round]; s++) {
      uint8_t c0 = c[0], d0 = d[0];
      std::memmove(c, c + 1, 27);
      std::memmove(d, d + 1, 27);
      c[27] = c0;
      d[27] = d0;
    }
    for (int j = 0; j < 24; j++) {
      ks[round][j] = c[PC2[j] - 1];
      ks[round][j + 24] = d[PC2[j + 24] - 29];
    }
  }

  // The salt swaps expansion entries j and j + 24 for each of its 12 bits.
  uint8_t e[48];
  std::memcpy(e, EBox, 48);
  for (int i = 0; i < 2; i++) {
    int v = SaltValue(saltChars[i]);
    for (int j = 0; j < 6; j++)
      if ((v >> j) & 1) std::swap(e[6 * i + j], e[6 * i + j + 24]);
  }

  uint8_t block[66] = {};
  for (int iteration = 0; iteration < 25; iteration++) {
    uint8_t lr[64];
    for (int j = 0; j < 64; j++) lr[j] = block[IP[j] - 1];
    uint8_t* l = lr;
    uint8_t* r = lr + 32;
    for (int round = 0; round < 16; round++) {
      uint8_t saved[32], pre[48], f[32];
      std::memcpy(saved, r, 32);
      for (int j = 0; j < 48; j++) pre[j] = r[e[j] - 1] ^ ks[round][j];
      for (int j = 0; j < 8; j++) {
        const uint8_t* p = pre + 6 * j;
        int k = SBox[j][(p[0] << 5) | (p[1] << 3) | (p[2] << 2) | (p[3] << 1) | p[4] | (p[5] << 4)];
        for (int b = 0; b < 4; b++) f[4 * j + b] = (k >> (3 - b)) & 1;
      }
      for (int j = 0; j < 32; j++) r[j] = l[j] ^ f[PBox[j] - 1];
      std::memcpy(l, saved, 32);
    }
    for (int j = 0; j < 32; j++) std::swap(l[j], r[j]);
    for (int j = 0; j < 64; j++) block[j] = lr[FP[j] - 1];
  }

  hash.assign(13, 0);
  hash[0] = saltChars[0];
  hash[1] = saltChars[1];
  for (int i = 0; i < 11; i++) {
    int v = 0;
    for (int j = 0; j < 6; j++) v = (v << 1) | block[6 * i + j];
    hash[2 + i] = static_cast<uint8_t>(CryptAlphabet[v]);
  }
}

std::string TUnixCrypt::Crypt(const std::string& salt, const std::string& password) {
  TBytes hash;
  Crypt(TBytes(salt.begin(), salt.end()), TBytes(password.begin(), password.end()), hash);
  return std::string(hash.begin(), hash.end());
}

// ---------------------------------------------------------------------------
// BytesBuilder
// ---------------------------------------------------------------------------

BytesBuilder::BytesBuilder(int32_t capacity) : FBytes(capacity > 0 ? static_cast<size_t>(capacity) : 0) {}

void BytesBuilder::Append(const TBytes& bytes) {
  if (bytes.empty()) return;
  size_t need = static_cast<size_t>(FUsed) + bytes.size();
  if (need > FBytes.size()) FBytes.resize(FBytes.size() + bytes.size() + static_cast<size_t>(FUsed));
  std::memcpy(FBytes.data() + FUsed, bytes.data(), bytes.size());
  FUsed = static_cast<int32_t>(need);
}

void BytesBuilder::Append(const std::string& text) { Append(TBytes(text.begin(), text.end())); }

void BytesBuilder::ToBytes(TBytes& bytes) const {
  bytes.assign(FBytes.begin(), FBytes.begin() + FUsed);
}

// ---------------------------------------------------------------------------
// SHA-256, HMAC, PBKDF2
// ---------------------------------------------------------------------------

TBytes ComputeSHA256(const TBytes& data) {
  THash_SHA2_256 sha;
  return sha.ComputeHash(data);
}

namespace {

// HMAC-SHA-256 with the inner and outer pads prepared once, for PBKDF2's
// many rounds under one key.
class THmacSha256 {
 public:
  explicit THmacSha256(const TBytes& key) {
    uint8_t k[64] = {};
    if (key.size() > 64) {
      TBytes hashed = ComputeSHA256(key);
      std::memcpy(k, hashed.data(), hashed.size());
    } else if (!key.empty()) {
      std::memcpy(k, key.data(), key.size());
    }
    for (int i = 0; i < 64; i++) {
      FInnerPad[i] = k[i] ^ 0x36;
      FOuterPad[i] = k[i] ^ 0x5c;
    }
  }
  void Mac(const uint8_t* data, size_t count, uint8_t out[32]) {
    FHash.Initialize();
    FHash.TransformBlock(FInnerPad, 0, 64, nullptr, 0);
    FHash.TransformFinalBlock(data, 0, static_cast<int32_t>(count));
    TBytes inner = FHash.GetHashValue();
    FHash.Initialize();
    FHash.TransformBlock(FOuterPad, 0, 64, nullptr, 0);
    FHash.TransformFinalBlock(inner.data(), 0, 32);
    std::memcpy(out, FHash.GetHashValue().data(), 32);
  }

 private:
  uint8_t FInnerPad[64];
  uint8_t FOuterPad[64];
  THash_SHA2_256 FHash;
};

}  // namespace

TBytes ComputeHMACSHA256(const TBytes& key, const TBytes& data) {
  LX_ASSERT(data.size() < 0x7fffffffu, "HMAC data too large");
  THmacSha256 hmac(key);
  TBytes out(32);
  hmac.Mac(data.data(), data.size(), out.data());
  return out;
}

TBytes ComputePBKDF2SHA256(const TBytes& password, const TBytes& salt, int32_t length, int32_t iterations) {
  if (iterations < 1) throw EConvertError("PBKDF2 needs at least one iteration");
  if (length < 1) throw EConvertError("PBKDF2 needs a positive key length");
  LX_ASSERT(salt.size() < 0x7ffffff0u, "PBKDF2 salt too large");
  THmacSha256 hmac(password);
  TBytes result(static_cast<size_t>(length));
  TBytes first(salt);
  first.resize(salt.size() + 4);
  size_t done = 0;
  for (uint32_t blockIndex = 1; done < result.size(); blockIndex++) {
    first[salt.size()] = uint8_t(blockIndex >> 24);
    first[salt.size() + 1] = uint8_t(blockIndex >> 16);
    first[salt.size() + 2] = uint8_t(blockIndex >> 8);
    first[salt.size() + 3] = uint8_t(blockIndex);
    uint8_t u[32], t[32];
    hmac.Mac(first.data(), first.size(), u);
    std::memcpy(t, u, 32);
    for (int32_t i = 1; i < iterations; i++) {
      hmac.Mac(u, 32, u);
      for (int j = 0; j < 32; j++) t[j] ^= u[j];
    }
    size_t take = std::min<size_t>(32, result.size() - done);
    std::memcpy(result.data() + done, t, take);
    done += take;
  }
  return result;
}

std::string PgMD5Password(const std::string& user, const std::string& password, const TBytes& salt) {
  TBytes first(password.begin(), password.end());
  first.insert(first.end(), user.begin(), user.end());
  std::string inner = TMD5::HexDigest(first);
  TBytes second(inner.begin(), inner.end());
  second.insert(second.end(), salt.begin(), salt.end());
  return "md5" + TMD5::HexDigest(second);
}

// ---------------------------------------------------------------------------
// base64 helpers
// ---------------------------------------------------------------------------

std::string Base64EncodeText(const TBytes& data) {
  TBytes text = TBase64::Encode(data);
  return std::string(text.begin(), text.end());
}

TBytes Base64DecodeStrict(const std::string& text) {
  if (text.size() % 4 != 0) throw EScramError(SScramUnexpectedResponse);
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char ch = text[i];
    bool alpha = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                 ch == '/';
    if (ch == '=') {
      pad++;
      if (i + 2 < text.size() || pad > 2) throw EScramError(SScramUnexpectedResponse);
    } else if (!alpha || pad) {
      throw EScramError(SScramUnexpectedResponse);
    }
  }
  return TBase64::Decode(TBytes(text.begin(), text.end()));
}

// ---------------------------------------------------------------------------
// SCRAM-SHA-256
// ---------------------------------------------------------------------------

namespace {

// saslname: "," and "=" escaped as "=2C" and "=3D".
std::string SaslName(const std::string& name) {
  std::string s;
  for (char ch : name) {
    if (ch == ',')
      s += "=2C";
    else if (ch == '=')
      s += "=3D";
    else
      s += ch;
  }
  return s;
}

TBytes ToBytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

TScramClient::TScramClient(TChannelBinding binding, const TBytes& certHash, const std::string& password) {
  uint8_t random[18];
  GetSecureRandomBytes(random, sizeof(random));
  Init(binding, certHash, password, std::string(), Base64EncodeText(TBytes(random, random + sizeof(random))));
}

TScramClient::TScramClient(TChannelBinding binding, const TBytes& certHash, const std::string& password,
                           const std::string& user, const std::string& nonce) {
  Init(binding, certHash, password, user, nonce);
}

void TScramClient::Init(TChannelBinding binding, const TBytes& certHash, const std::string& password,
                        const std::string& user, const std::string& nonce) {
  FBinding = binding;
  FCertHash = certHash;
  FPassword = password;
  FClientNonce = nonce;
  switch (binding) {
    case cbNone:
      FGs2Header = "n,,";
      break;
    case cbNotOffered:
      FGs2Header = "y,,";
      break;
    case cbServerEndPoint:
      LX_ASSERT(!certHash.empty(), "Channel binding needs the certificate hash");
      FGs2Header = "p=tls-server-end-point,,";
      break;
  }
  FClientFirstBare = "n=" + SaslName(user) + ",r=" + FClientNonce;
}

std::string TScramClient::Mechanism() const {
  return FBinding == cbServerEndPoint ? "SCRAM-SHA-256-PLUS" : "SCRAM-SHA-256";
}

std::string TScramClient::ClientFirstMessage() const { return FGs2Header + FClientFirstBare; }

std::string TScramClient::ClientFinalMessage(const std::string& serverFirst) {
  // r=<nonce>,s=<salt>,i=<count>[,<extensions>]
  std::string saltText, iterText;
  bool haveNonce = false, haveSalt = false, haveIter = false;
  size_t pos = 0;
  int index = 0;
  while (pos <= serverFirst.size() && index < 3) {
    size_t end = serverFirst.find(',', pos);
    if (end == std::string::npos) end = serverFirst.size();
    std::string attr = serverFirst.substr(pos, end - pos);
    if (attr.size() < 2 || attr[1] != '=') throw EScramError(SScramUnexpectedResponse);
    std::string value = attr.substr(2);
    char expected = "rsi"[index];
    if (attr[0] != expected) throw EScramError(SScramUnexpectedResponse);
    if (expected == 'r') {
      FServerNonce = value;
      haveNonce = true;
    } else if (expected == 's') {
      saltText = value;
      haveSalt = true;
    } else {
      iterText = value;
      haveIter = true;
    }
    index++;
    pos = end + 1;
  }
  if (!haveNonce || !haveSalt || !haveIter) throw EScramError(SScramUnexpectedResponse);
  int64_t iterations = 0;
  if (iterText.empty() || iterText.size() > 10) throw EScramError(SScramUnexpectedResponse);
  for (char ch : iterText) {
    if (ch < '0' || ch > '9') throw EScramError(SScramUnexpectedResponse);
    iterations = iterations * 10 + (ch - '0');
  }
  if (iterations > 0x7fffffff) throw EScramError(SScramUnexpectedResponse);
  FIterations = static_cast<int32_t>(iterations);
  FSalt = saltText.empty() ? TBytes() : Base64DecodeStrict(saltText);
  // Printable characters other than ",", as RFC 5802 asks of a nonce.
  for (char ch : FServerNonce)
    if (ch < 0x21 || ch > 0x7e) throw EScramError(SScramUnexpectedResponse);
  if (FServerNonce.size() < FClientNonce.size() || FServerNonce.compare(0, FClientNonce.size(), FClientNonce) != 0 ||
      FSalt.empty() || FIterations < 1)
    throw EScramError(SScramAuthFailed);

  TBytes cbindInput = ToBytes(FGs2Header);
  if (FBinding == cbServerEndPoint) cbindInput.insert(cbindInput.end(), FCertHash.begin(), FCertHash.end());
  std::string withoutProof = "c=" + Base64EncodeText(cbindInput) + ",r=" + FServerNonce;

  FSaltedPassword = ComputePBKDF2SHA256(ToBytes(FPassword), FSalt, 32, FIterations);
  TBytes clientKey = ComputeHMACSHA256(FSaltedPassword, ToBytes("Client Key"));
  TBytes storedKey = ComputeSHA256(clientKey);
  FAuthMessage = FClientFirstBare + "," + serverFirst + "," + withoutProof;
  TBytes signature = ComputeHMACSHA256(storedKey, ToBytes(FAuthMessage));
  TBytes proof(32);
  for (int i = 0; i < 32; i++) proof[i] = clientKey[i] ^ signature[i];
  return withoutProof + ",p=" + Base64EncodeText(proof);
}

void TScramClient::VerifyServerFinal(const std::string& serverFinal) const {
  if (FSaltedPassword.empty()) throw EScramError(SScramAuthFailed);
  if (serverFinal.compare(0, 2, "e=") == 0)
    throw EScramError(std::string(SScramAuthFailed) + ": " + serverFinal.substr(2));
  TBytes serverKey = ComputeHMACSHA256(FSaltedPassword, ToBytes("Server Key"));
  TBytes serverSignature = ComputeHMACSHA256(serverKey, ToBytes(FAuthMessage));
  // Extensions may follow the signature.
  std::string verifier = serverFinal.substr(0, serverFinal.find(','));
  if (!ConstantTimeEqual(verifier, "v=" + Base64EncodeText(serverSignature))) throw EScramError(SScramAuthFailed);
}
