/*
 * Computes the password responses for PostgreSQL logins: the MD5 form, the traditional crypt form
 * and the SCRAM-SHA-256 exchange, along with the hashing and base64 helpers they rest on.
 * PgMD5Password runs TMD5 twice, while TScramClient builds on PBKDF2, HMAC and SHA-256. A SCRAM
 * login sends ClientFirstMessage, passes the server's reply to ClientFinalMessage, and then checks
 * the server's last message with VerifyServerFinal. That order is required, because the second
 * step stores the salted password and the authentication message that the third one reads.
 */
#include "postgres/PgCrypt.h"

#include <cstring>

#include "platform/SecureRandom.h"
#include "transport/LxBase64.h"
#include "transport/LxCipher.h"
#include "transport/LxHash.h"

// The first text reports a message that breaks the expected syntax. The second is for one that can
// be read but fails a check of nonce, salt, iteration count or signature.
const char* const SScramUnexpectedResponse = "Unexpected server response";
const char* const SScramAuthFailed = "Authentication failed";

// ---------------------------------------------------------------------------
// MD5
// ---------------------------------------------------------------------------

namespace {

// The count must lie between 1 and 31, since a 32-bit shift by 32 is undefined. Md5S holds values
// from 4 to 23.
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

// Rotation counts by step. Each group of 16 steps repeats its own four values, for example 7, 12,
// 17, 22 for steps 0 to 15.
const int Md5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                      14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                      4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const char HexDigits[] = "0123456789abcdef";

// High nibble first, so 0x4f becomes "4f". The lower case is significant: PgMD5Password hashes
// this text again, and upper-case digits would give a different response.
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

// Mixes one 64-byte block into FState. The words are assembled byte by byte in little-endian
// order, so the result does not depend on the host's byte order or on the alignment of the block.
void TMD5::Transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++)
    x[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
           (uint32_t(block[i * 4 + 3]) << 24);
  uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
  // Each group of 16 steps has its own mixing function and visits the 16 words in its own order
  // through g. Step 16 reads word (5 * 16 + 1) & 15 = 1, step 17 reads word 6, step 32 reads word
  // 5 and step 48 starts at word 0.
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
    // The old d is saved because it becomes the new a, yet the new b still needs the old a.
    // Reordering these assignments would feed already updated values into the sum.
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

// The low six bits of FCount tell how many bytes wait in FBuffer, so input may arrive in pieces of
// any size. After 100 bytes one block is done and 36 are buffered; 30 more fill the buffer with
// 28, run a second block and leave 2.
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
    // All input has been taken and the block is still incomplete, so it must not be transformed
    // yet.
    if (used < 64) return;
    Transform(FBuffer);
  }
  // Whole blocks are hashed straight from the caller's memory without passing through FBuffer.
  while (count >= 64) {
    Transform(p);
    p += 64;
    count -= 64;
  }
  if (count) std::memcpy(FBuffer, p, count);
}

TBytes TMD5::Final() {
  // Taken before padding, because the Update calls below advance FCount and the length must cover
  // the message alone.
  uint64_t bits = FCount * 8;
  uint8_t pad[72] = {0x80};
  size_t used = static_cast<size_t>(FCount & 63);
  // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. With 10 bytes used it adds 46;
  // with 60 used there is no room left, so it adds 60 and spills into another block. The result is
  // between 1 and 64, so the 0x80 marker is always written and pad is long enough.
  size_t padLen = used < 56 ? 56 - used : 120 - used;
  Update(pad, padLen);
  uint8_t len[8];
  // The bit length goes out low byte first and completes the last block, which makes Update run
  // the final Transform.
  for (int i = 0; i < 8; i++) len[i] = uint8_t(bits >> (8 * i));
  Update(len, 8);
  TBytes digest(16);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) digest[i * 4 + j] = uint8_t(FState[i] >> (8 * j));
  // Resets only after the digest has been copied out, leaving the object ready for another
  // message.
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
// crypt(3): DES with the expansion perturbed by the salt, 25 encryptions of a
// zero block under the password as key. The DES core is the cipher unit's.
// ---------------------------------------------------------------------------

namespace {

// The position of a character is its 6-bit value: "." is 0, "/" is 1, digits start at 2, capitals
// at 12 and small letters at 38.
const char CryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The 6-bit value of a salt character ("." = 0 ... "z" = 63).
int SaltValue(uint8_t c) {
  // Closes the two gaps in ASCII between the digits, capitals and small letters. For "a", 97
  // becomes 91, then 84, and minus 46 gives 38; "A" skips the first step and gives 12. The mask
  // keeps characters outside the alphabet within 0 to 63.
  int v = c;
  if (v > 'Z') v -= 6;
  if (v > '9') v -= 7;
  return (v - '.') & 63;
}

}  // namespace

// Yields 13 bytes: the two salt characters, then 11 characters of encoded result. A missing salt
// character counts as "A", and password bytes after the eighth have no effect.
void TUnixCrypt::Crypt(const TBytes& salt, const TBytes& password, TBytes& hash) {
  uint8_t saltChars[2] = {'A', 'A'};
  for (size_t i = 0; i < 2 && i < salt.size(); i++) saltChars[i] = salt[i];

  // Key: the low seven bits of each of the first eight password bytes, most
  // significant first, each followed by an unused parity bit.
  uint8_t key[8] = {};
  // A zero byte ends the password as it would a C string, and the rest of the key stays zero.
  for (size_t i = 0; i < 8 && i < password.size() && password[i] != 0; i++)
    key[i] = static_cast<uint8_t>(password[i] << 1);
  uint32_t subkeys[32];
  TCipher_1DES::MakeSubkeys(key, false, subkeys);

  // Salt bit j of character i swaps expansion bits 6i + j and 6i + j + 24.
  uint32_t saltMask = 0;
  for (int i = 0; i < 2; i++) {
    // For the salt "AB", "A" is 12 with bits 2 and 3 set, giving mask bits 21 and 20; "B" is 13
    // with bits 0, 2 and 3 set, giving mask bits 17, 15 and 14.
    int v = SaltValue(saltChars[i]);
    for (int j = 0; j < 6; j++)
      if ((v >> j) & 1) saltMask |= 1u << (23 - (6 * i + j));
  }

  uint32_t left = 0, right = 0;
  // Both halves are updated in place, so each pass encrypts the output of the one before.
  for (int iteration = 0; iteration < 25; iteration++) TCipher_1DES::Transform(left, right, subkeys, saltMask);

  // 66 bits (the result and two zero bits), 6 at a time.
  uint64_t block = (static_cast<uint64_t>(left) << 32) | right;
  hash.assign(13, 0);
  hash[0] = saltChars[0];
  hash[1] = saltChars[1];
  for (int i = 0; i < 11; i++) {
    int shift = 58 - 6 * i;
    // The first character takes the top six bits with a shift of 58. For the last one the shift is
    // -2, so the remaining four bits move left and two zero bits fill the end.
    unsigned v = static_cast<unsigned>(shift >= 0 ? block >> shift : block << -shift) & 63u;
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

// FBytes.size() is the capacity and FUsed the length of the content. Growth adds the used length
// on top of what is needed: with capacity 4, 3 bytes used and 5 appended, the new capacity is 12
// for 8 bytes of content. The early return also avoids copying from the possibly null pointer of
// an empty vector.
void BytesBuilder::Append(const TBytes& bytes) {
  if (bytes.empty()) return;
  size_t need = static_cast<size_t>(FUsed) + bytes.size();
  if (need > FBytes.size()) FBytes.resize(FBytes.size() + bytes.size() + static_cast<size_t>(FUsed));
  std::memcpy(FBytes.data() + FUsed, bytes.data(), bytes.size());
  FUsed = static_cast<int32_t>(need);
}

void BytesBuilder::Append(const std::string& text) { Append(TBytes(text.begin(), text.end())); }

// Copies only the used part, without the spare capacity.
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
  // Brings the key to the 64-byte block size: a longer one is replaced by its 32-byte hash, a
  // shorter or empty one is filled up with zeros.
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
  // The output is written only after the data has been consumed, so both may be the same buffer,
  // as in the PBKDF2 loop. The count is narrowed to 32 bits, which is why the callers limit their
  // sizes first.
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

// Builds the key in 32-byte blocks, each the XOR of all its HMAC rounds. The cost grows with the
// iteration count times the number of blocks; SCRAM asks for 32 bytes and so needs a single block.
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
    // The block number starts at 1 and follows the salt as four bytes, high byte first. Only these
    // bytes change between blocks, so the buffer is reused.
    first[salt.size()] = uint8_t(blockIndex >> 24);
    first[salt.size() + 1] = uint8_t(blockIndex >> 16);
    first[salt.size() + 2] = uint8_t(blockIndex >> 8);
    first[salt.size() + 3] = uint8_t(blockIndex);
    uint8_t u[32], t[32];
    hmac.Mac(first.data(), first.size(), u);
    std::memcpy(t, u, 32);
    // Starts at 1 because the first round was done above over salt and block number. With one
    // iteration the loop is skipped and t is that first result.
    for (int32_t i = 1; i < iterations; i++) {
      hmac.Mac(u, 32, u);
      for (int j = 0; j < 32; j++) t[j] ^= u[j];
    }
    // The last block may be cut short: a length of 40 takes 32 bytes and then 8.
    size_t take = std::min<size_t>(32, result.size() - done);
    std::memcpy(result.data() + done, t, take);
    done += take;
  }
  return result;
}

// The inner digest covers the password followed by the user name, and the outer one covers its 32
// hex characters, not the 16 raw bytes, followed by the salt. The result is "md5" and 32 hex
// digits, 35 characters in all.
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

// Checks the whole text before decoding, so malformed server data raises the SCRAM error. The
// length must be a multiple of four and "=" may stand only in the last two places with nothing
// else after it: "QUI=" passes, while "QQ=A" and "Q===" are refused.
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
  // A bare comma would end the attribute early, so "a=b,c" is sent as "a=3Db=2Cc".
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

// Looks at every byte even after a difference, so the time taken does not reveal where the texts
// diverge. Only a difference in length returns early.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Draws a fresh nonce for each exchange. 18 random bytes encode to 24 base64 characters without
// padding, and that alphabet has no comma to upset the message syntax. The user name is left
// empty, so the message carries "n=,".
TScramClient::TScramClient(TChannelBinding binding, const TBytes& certHash, const std::string& password) {
  uint8_t random[18];
  GetSecureRandomBytes(random, sizeof(random));
  Init(binding, certHash, password, std::string(), Base64EncodeText(TBytes(random, random + sizeof(random))));
}

// With the nonce supplied by the caller, the messages are fully determined by the inputs.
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
  // "n" says the client does not use channel binding, "y" that it could but the server did not
  // offer it, and "p" names the binding type in use. The same header is sent again, encoded, in
  // the final message, so that a change to it on the way can be detected.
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

// The part without the header is kept separately because the authentication message starts with it
// alone.
std::string TScramClient::ClientFirstMessage() const { return FGs2Header + FClientFirstBare; }

// Parses the server's first message, derives the keys and returns the final message with the
// client proof. It also stores FSaltedPassword and FAuthMessage, which VerifyServerFinal depends
// on.
std::string TScramClient::ClientFinalMessage(const std::string& serverFirst) {
  // r=<nonce>,s=<salt>,i=<count>[,<extensions>]
  std::string saltText, iterText;
  bool haveNonce = false, haveSalt = false, haveIter = false;
  size_t pos = 0;
  int index = 0;
  // The three attributes must come first and in this order. Anything after the iteration count is
  // not parsed, though it still enters the authentication message. A message that ends early
  // leaves a flag unset and is refused after the loop.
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
  // Ten digits cannot overflow the 64-bit total, so the range check after the loop sees the true
  // number.
  if (iterText.empty() || iterText.size() > 10) throw EScramError(SScramUnexpectedResponse);
  for (char ch : iterText) {
    if (ch < '0' || ch > '9') throw EScramError(SScramUnexpectedResponse);
    iterations = iterations * 10 + (ch - '0');
  }
  if (iterations > 0x7fffffff) throw EScramError(SScramUnexpectedResponse);
  FIterations = static_cast<int32_t>(iterations);
  // An empty salt skips decoding and is refused below as a failed authentication, not as a syntax
  // error.
  FSalt = saltText.empty() ? TBytes() : Base64DecodeStrict(saltText);
  // Printable characters other than ",", as RFC 5802 asks of a nonce.
  for (char ch : FServerNonce)
    if (ch < 0x21 || ch > 0x7e) throw EScramError(SScramUnexpectedResponse);
  // The server's nonce must begin with the one sent by this client, which ties the reply to this
  // exchange and rules out one recorded earlier.
  if (FServerNonce.size() < FClientNonce.size() || FServerNonce.compare(0, FClientNonce.size(), FClientNonce) != 0 ||
      FSalt.empty() || FIterations < 1)
    throw EScramError(SScramAuthFailed);

  // The server compares this with the header it received. Without binding the input is "n,,",
  // which encodes to "biws"; with binding the certificate hash follows the header.
  TBytes cbindInput = ToBytes(FGs2Header);
  if (FBinding == cbServerEndPoint) cbindInput.insert(cbindInput.end(), FCertHash.begin(), FCertHash.end());
  std::string withoutProof = "c=" + Base64EncodeText(cbindInput) + ",r=" + FServerNonce;

  FSaltedPassword = ComputePBKDF2SHA256(ToBytes(FPassword), FSalt, 32, FIterations);
  TBytes clientKey = ComputeHMACSHA256(FSaltedPassword, ToBytes("Client Key"));
  TBytes storedKey = ComputeSHA256(clientKey);
  // Uses the server's message exactly as received, extensions included, since both sides must sign
  // identical bytes.
  FAuthMessage = FClientFirstBare + "," + serverFirst + "," + withoutProof;
  TBytes signature = ComputeHMACSHA256(storedKey, ToBytes(FAuthMessage));
  TBytes proof(32);
  // The server can compute the signature from its stored key, undo the XOR to obtain the client
  // key, and compare the hash of that with the stored key. The password itself is never sent.
  for (int i = 0; i < 32; i++) proof[i] = clientKey[i] ^ signature[i];
  return withoutProof + ",p=" + Base64EncodeText(proof);
}

// Proves that the server also holds keys derived from the password. The salted password is empty
// until ClientFinalMessage has derived it, so a call made too early fails here.
void TScramClient::VerifyServerFinal(const std::string& serverFinal) const {
  if (FSaltedPassword.empty()) throw EScramError(SScramAuthFailed);
  if (serverFinal.compare(0, 2, "e=") == 0)
    throw EScramError(std::string(SScramAuthFailed) + ": " + serverFinal.substr(2));
  TBytes serverKey = ComputeHMACSHA256(FSaltedPassword, ToBytes("Server Key"));
  TBytes serverSignature = ComputeHMACSHA256(serverKey, ToBytes(FAuthMessage));
  // Extensions may follow the signature.
  std::string verifier = serverFinal.substr(0, serverFinal.find(','));
  // Encodes the expected signature instead of decoding the received one, so malformed base64
  // simply fails to match.
  if (!ConstantTimeEqual(verifier, "v=" + Base64EncodeText(serverSignature))) throw EScramError(SScramAuthFailed);
}
