// CAST-128: the RFC 2144 vectors, the schedule's round counts and key sizes,
// and a comparison with OpenSSL's CAST5 on random keys and data.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "transport/LxCipher.h"

namespace {

using TBytesV = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes: "5a" gives 5 * 16 + 10 = 90. A trailing odd digit is
// dropped and other characters are not rejected, so the literals must be well formed.
TBytesV H(const std::string& hex) {
  TBytesV v;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    v.push_back(static_cast<uint8_t>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  return v;
}

std::string Hex(const TBytesV& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The output has exactly the input's length, so callers pass whole 8-byte blocks. Mode, key and
// any IV must already be set on the cipher.
TBytesV Crypt(TSymmetricAlgorithm& c, const TBytesV& in, bool encrypt) {
  TBytesV out(in.size());
  if (encrypt)
    c.EncryptBuffer(in.data(), out.data(), static_cast<int32_t>(in.size()));
  else
    c.DecryptBuffer(in.data(), out.data(), static_cast<int32_t>(in.size()));
  return out;
}

// RFC 2144, B.1: one plaintext under a 128-, an 80- and a 40-bit key.
TEST(Cast128Test, Rfc2144SingleBlockVectors) {
  struct TCase {
    const char* key;
    const char* cipher;
    uint8_t rounds;
  };
  const TCase cases[] = {
      {"0123456712345678234567893456789a", "238b4fe5847e44b2", 16},
      {"01234567123456782345", "eb6a711a2c02271b", 12},
      {"0123456712", "7ac816d16e9b302e", 12},
  };
  const char* plain = "0123456789abcdef";
  for (const auto& tc : cases) {
    TCipher_Cast128 c;
    c.SetMode(cmECB);
    c.SetKey(H(tc.key));
    EXPECT_EQ(c.GetRounds(), tc.rounds) << tc.key;
    EXPECT_EQ(Hex(Crypt(c, H(plain), true)), tc.cipher) << tc.key;
    EXPECT_EQ(Hex(Crypt(c, H(tc.cipher), false)), plain) << tc.key;
  }
}

// RFC 2144, B.2: a million rounds of encrypting each half of a under b and
// each half of b under the new a; about four million block operations and
// two million key schedules.
TEST(Cast128Test, Rfc2144MaintenanceTest) {
  TBytesV a = H("0123456712345678234567893456789a"), b = a;
  TCipher_Cast128 c;
  c.SetMode(cmECB);
  for (int i = 0; i < 1000000; ++i) {
    // The order matters: a is encrypted under the old b, and b then under the a just produced.
    // Both calls work in place, and ECB treats the 16 bytes as two independent blocks.
    c.SetKey(b);
    c.EncryptBuffer(a.data(), a.data(), 16);
    c.SetKey(a);
    c.EncryptBuffer(b.data(), b.data(), 16);
  }
  EXPECT_EQ(Hex(a), "eea9d0a249fd3ba6b3436fb89d6dca92");
  EXPECT_EQ(Hex(b), "b2c95eb00c31ad7180ac05b8e83d696e");
}

TEST(Cast128Test, RoundsAndKeySizes) {
  TCipher_Cast128 c;
  EXPECT_EQ(c.GetCipherBlockSize(), 8);
  EXPECT_EQ(c.GetKeySize(), 16);
  EXPECT_EQ(c.GetKeyBufferSize(), 128);
  for (size_t len = 5; len <= 16; ++len) {
    c.SetKey(TBytesV(len, 0x5A));
    // The step lies between 10 bytes (80 bits, 12 rounds) and 11 bytes (88 bits, 16 rounds).
    EXPECT_EQ(c.GetRounds(), len >= 11 ? 16 : 12) << len;
  }
  // 4 and 17 sit just outside the accepted range; 0 and 32 lie further out. The try block is there
  // because the message text is checked as well as the throw.
  for (size_t len : {0u, 4u, 17u, 32u}) {
    try {
      c.SetKey(TBytesV(len, 1));
      ADD_FAILURE() << "key of " << len << " bytes accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetMessage(),
                "Length from Encryption key is invalid.\r\nKeysize for TCipher_Cast128 must be 5-16 bytes");
    }
    // The same object took valid keys in the loop above, so this also requires that a refused key
    // does not leave the earlier one reported as set.
    EXPECT_FALSE(c.GetKeySet());
  }
  // A short key is the same key zero-padded to 16 bytes, with fewer rounds
  // up to 10 bytes: equal results from 11 bytes on.
  TCipher_Cast128 shortKey, padded;
  shortKey.SetMode(cmECB);
  padded.SetMode(cmECB);
  // 11 bytes here against the same 11 followed by five zero bytes; both run 16 rounds, so the
  // ciphertexts must agree.
  shortKey.SetKey(H("0123456712345678234567"));
  padded.SetKey(H("01234567123456782345670000000000"));
  TBytesV block = H("0011223344556677");
  EXPECT_EQ(Crypt(shortKey, block, true), Crypt(padded, block, true));
}

// ---------------------------------------------------------------------------
// OpenSSL's CAST5, loaded from libcrypto at run time.
// ---------------------------------------------------------------------------

struct TOpenSslCast {
  // Owned handle, closed by the destructor. The function pointers below point into this library
  // and are valid only while it stays loaded.
  void* Library = nullptr;
  void (*SetKey)(void* key, int len, const unsigned char* data) = nullptr;
  void (*Ecb)(const unsigned char* in, unsigned char* out, const void* key, int enc) = nullptr;
  void (*Cbc)(const unsigned char* in, unsigned char* out, long length, const void* key, unsigned char* iv,
              int enc) = nullptr;

  TOpenSslCast() {
    // The first name that loads wins, even if it lacks the CAST functions. In that case dlsym
    // leaves a null pointer and Ready() is false, just as when no library loads.
    for (const char* name : {"libcrypto.so.3", "libcrypto.so.1.1"}) {
      Library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (Library != nullptr) break;
    }
    if (Library == nullptr) return;
    SetKey = reinterpret_cast<decltype(SetKey)>(dlsym(Library, "CAST_set_key"));
    Ecb = reinterpret_cast<decltype(Ecb)>(dlsym(Library, "CAST_ecb_encrypt"));
    Cbc = reinterpret_cast<decltype(Cbc)>(dlsym(Library, "CAST_cbc_encrypt"));
  }
  ~TOpenSslCast() {
    if (Library != nullptr) dlclose(Library);
  }
  bool Ready() const { return SetKey != nullptr && Ecb != nullptr && Cbc != nullptr; }
};

// OpenSSL's CAST_KEY: 32 words and an int; room to spare.
struct alignas(16) TCastKeyArea {
  // The area is handed over as an untyped pointer, so the alignment has to come from the struct; a
  // plain char array would guarantee none.
  unsigned char Bytes[512];
};

TEST(Cast128Test, MatchesOpenSslOnRandomKeysAndData) {
  TOpenSslCast ossl;
  // A missing library or function skips the test instead of failing it. This must come before any
  // call through the pointers.
  if (!ossl.Ready()) GTEST_SKIP() << "libcrypto with CAST_set_key, CAST_ecb_encrypt and CAST_cbc_encrypt not found";
  // The fixed seed gives the same keys and data on every run, so a failure can be repeated. Adding
  // or reordering draws changes all later trials.
  std::mt19937 g(2144);
  auto bytes = [&](size_t n) {
    TBytesV v(n);
    for (auto& c : v) c = static_cast<uint8_t>(g());
    return v;
  };
  for (int trial = 0; trial < 300; ++trial) {
    // Cycles through 5 to 16 bytes; 300 trials give each length 25 turns, covering both round
    // counts.
    const size_t keyLen = 5 + static_cast<size_t>(trial % 12);
    const TBytesV key = bytes(keyLen);
    // Between 8 and 128 bytes, always whole blocks, so padding never comes into play.
    const TBytesV plain = bytes(8 * (1 + g() % 16));
    const TBytesV iv = bytes(8);
    TCastKeyArea ks{};
    ossl.SetKey(&ks, static_cast<int>(keyLen), key.data());
    const int32_t n = static_cast<int32_t>(plain.size());

    // ECB, block by block.
    TBytesV expected(plain.size());
    // CAST_ecb_encrypt handles a single 8-byte block per call, hence the loop.
    for (int32_t i = 0; i < n; i += 8) ossl.Ecb(plain.data() + i, expected.data() + i, &ks, 1);
    TCipher_Cast128 ecb;
    ecb.SetMode(cmECB);
    ecb.SetKey(key);
    TBytesV got = Crypt(ecb, plain, true);
    ASSERT_EQ(Hex(got), Hex(expected)) << "ECB key " << Hex(key);
    // Decrypts OpenSSL's ciphertext, so the check does not rest on the class's own encryption.
    ASSERT_EQ(Crypt(ecb, expected, false), plain) << "ECB key " << Hex(key);

    // CBC over the whole buffer.
    TBytesV ivCopy = iv;
    // OpenSSL writes the chaining value back into the IV buffer, so it gets a copy, which is reset
    // from iv before the decryption below.
    ossl.Cbc(plain.data(), expected.data(), n, &ks, ivCopy.data(), 1);
    TCipher_Cast128 cbc;
    // No SetMode call here: the match with OpenSSL's CBC output depends on CBC being the mode of a
    // new object.
    cbc.SetKey(key);
    cbc.SetIVBytes(iv);
    got = Crypt(cbc, plain, true);
    ASSERT_EQ(Hex(got), Hex(expected)) << "CBC key " << Hex(key);
    TBytesV back(plain.size());
    ivCopy = iv;
    ossl.Cbc(got.data(), back.data(), n, &ks, ivCopy.data(), 0);
    ASSERT_EQ(back, plain) << "CBC key " << Hex(key);
    // A new object starts from the original IV, independent of any chaining state left by the
    // encryption above.
    TCipher_Cast128 cbcBack;
    cbcBack.SetKey(key);
    cbcBack.SetIVBytes(iv);
    ASSERT_EQ(Crypt(cbcBack, expected, false), plain) << "CBC key " << Hex(key);
  }
}

}  // namespace
