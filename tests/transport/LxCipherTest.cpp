/*
 * Checks the symmetric ciphers behind TSymmetricAlgorithm in two ways: against published known
 * answers, and against themselves by round trips and by splitting input into pieces. Tests turn
 * hex literals into bytes, build a cipher with mode, key and vector in that order, run a buffer
 * through it and compare the result as hex or bytes. Cipher objects hold state between calls
 * (chain, counter, key stream position, GCM tag), so a test that decrypts usually does so with a
 * second object set up the same way. Refusals are tested by their message text and by what they
 * leave behind in the buffers, the mode, the key and the vector. The last tests cover the free bit
 * and buffer routines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/CLRClasses.h"
#include "transport/LxCipher.h"

namespace {

using TBytesV = std::vector<uint8_t>;

// Takes two hex digits per byte, high nibble first: "4e" gives 4 * 16 + 14 = 78. The loop needs a
// full pair, so an odd last digit is dropped without notice, and an empty string gives an empty
// vector. Digits are not validated, so a typo in a literal shows up only as a failed comparison.
TBytesV H(const std::string& hex) {
  TBytesV v;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case letters end up here, and so does any character that is not a hex digit, which
    // then yields a meaningless value.
    return c - 'A' + 10;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<uint8_t>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  return v;
}

// Output is always lower case. Expected literals compared with it as strings must be lower case
// too, though H accepts both.
std::string Hex(const TBytesV& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Deterministic, so a failure repeats with the same data. Each byte takes one draw from the
// generator and keeps its low 8 bits, so for one seed a short result is the prefix of a longer
// one; ResetChainRestartsTheStream relies on that.
TBytesV RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  TBytesV v(n);
  for (auto& c : v) c = static_cast<uint8_t>(g());
  return v;
}

// The order of the setters matters: SetKey zeroes the vector, so the vector must come last, and
// GCM needs both mode and key before a vector that has to be hashed. C must derive from
// TSymmetricAlgorithm, as the result is handed out through the base pointer.
template <class C>
std::unique_ptr<TSymmetricAlgorithm> Make(uint8_t mode, const TBytesV& key, const TBytesV& iv = {}) {
  auto c = std::make_unique<C>();
  c->SetMode(mode);
  c->SetKey(key);
  // ECB vectors carry an empty iv. They skip this call because a zero-length vector is refused by
  // ciphers such as TCipher_Rijndael.
  if (!iv.empty()) c->SetIVBytes(iv);
  return c;
}

// Output has exactly the input's length; no padding is added, and a GCM tag has to be fetched from
// the cipher afterwards. The cipher keeps its chain, so a second call on the same object continues
// from the first instead of starting at the vector.
TBytesV Encrypt(TSymmetricAlgorithm& c, const TBytesV& in) {
  TBytesV out(in.size());
  c.EncryptBuffer(in.data(), out.data(), static_cast<int32_t>(in.size()));
  return out;
}

// Mirrors Encrypt. In GCM the expected tag must be set on the cipher before this call, or it
// raises.
TBytesV Decrypt(TSymmetricAlgorithm& c, const TBytesV& in) {
  TBytesV out(in.size());
  c.DecryptBuffer(in.data(), out.data(), static_cast<int32_t>(in.size()));
  return out;
}

// Lets a test compare the exact text of a refusal. Only Exception and types derived from it are
// caught; anything else escapes and fails the test by itself. The fixed text for the case without
// an exception matches no expected message, so a missing refusal shows up clearly in the output.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

// ---------------------------------------------------------------------------
// AES
// ---------------------------------------------------------------------------

struct TBlockVector {
  // All three fields are hex strings. The key length may vary between rows, while plain and cipher
  // have equal length.
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 197, appendix C.
const TBlockVector kAesFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// One object serves both directions here because ECB carries nothing from one block to the next.
TEST(RijndaelTest, Fips197KnownAnswers) {
  for (const auto& v : kAesFips197) {
    auto c = Make<TCipher_Rijndael>(cmECB, H(v.key));
    EXPECT_EQ(Hex(Encrypt(*c, H(v.plain))), v.cipher) << v.key;
    EXPECT_EQ(Hex(Decrypt(*c, H(v.cipher))), v.plain) << v.key;
  }
}

// The same object is rekeyed with three lengths, so the round count must be worked out anew at
// each SetKey. It is the key length in 32-bit words plus 6: 24 bytes are 6 words, giving 12
// rounds.
TEST(RijndaelTest, RoundsFollowKeyLength) {
  TCipher_Rijndael c;
  const std::pair<size_t, int32_t> cases[] = {{16, 10}, {24, 12}, {32, 14}};
  for (auto [len, rounds] : cases) {
    c.SetKey(TBytesV(len, 1));
    EXPECT_EQ(c.GetRounds(), rounds);
  }
}

// SP 800-38A, appendix F: the four plaintext blocks shared by all modes.
const char* kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

struct TModeVector {
  const char* name;
  uint8_t mode;
  const char* key;
  // Empty for ECB, which makes the helper leave the vector unset.
  const char* iv;
  const char* cipher;
};

// Add rows at the end: EncryptInPlaceRestartsFromTheVector picks the AES-128 CBC row by its index,
// 3.
const TModeVector kSp80038a[] = {
    {"F.1.1 ECB-AES128", cmECB, "2b7e151628aed2a6abf7158809cf4f3c", "",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"F.1.3 ECB-AES192", cmECB, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"F.1.5 ECB-AES256", cmECB, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"F.2.1 CBC-AES128", cmCBC, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"F.2.3 CBC-AES192", cmCBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "000102030405060708090a0b0c0d0e0f",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"F.2.5 CBC-AES256", cmCBC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"F.5.1 CTR-AES128", cmCTR, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"F.5.3 CTR-AES192", cmCTR, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"F.5.5 CTR-AES256", cmCTR, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

TEST(RijndaelTest, Sp80038aModes) {
  for (const auto& v : kSp80038a) {
    auto c = Make<TCipher_Rijndael>(v.mode, H(v.key), H(v.iv));
    EXPECT_EQ(Hex(Encrypt(*c, H(kSp80038aPlain))), v.cipher) << v.name;
    // After 64 bytes the chain or counter of c has moved on, so decryption needs an object that
    // starts at the vector again.
    auto d = Make<TCipher_Rijndael>(v.mode, H(v.key), H(v.iv));
    EXPECT_EQ(Hex(Decrypt(*d, H(v.cipher))), kSp80038aPlain) << v.name;
  }
}

// Whole-block pieces carry the chain (CBC) or the counter (CTR) from one call
// to the next: the pieces give the one-shot result.
TEST(RijndaelTest, IncrementalWholeBlocksMatchOneShot) {
  for (const auto& v : kSp80038a) {
    auto c = Make<TCipher_Rijndael>(v.mode, H(v.key), H(v.iv));
    TBytesV data = H(kSp80038aPlain);
    // The pieces are 1, 2 and 1 blocks, processed in place. Decryption below splits the same 64
    // bytes as 48 + 16, so the piece borders need not match those used for encryption.
    c->EncryptBuffer(data.data(), data.data(), 16);
    c->EncryptBuffer(data.data() + 16, data.data() + 16, 32);
    c->EncryptBuffer(data.data() + 48, data.data() + 48, 16);
    EXPECT_EQ(Hex(data), v.cipher) << v.name;
    auto d = Make<TCipher_Rijndael>(v.mode, H(v.key), H(v.iv));
    d->DecryptBuffer(data.data(), data.data(), 48);
    d->DecryptBuffer(data.data() + 48, data.data() + 48, 16);
    EXPECT_EQ(Hex(data), kSp80038aPlain) << v.name;
  }
}

// EncryptInPlace resets the chain to the vector before it works, unlike EncryptBuffer, which
// continues. If the chain carried over, b would be encrypted from the last ciphertext block of a
// and the two results would differ.
TEST(RijndaelTest, EncryptInPlaceRestartsFromTheVector) {
  auto c = Make<TCipher_Rijndael>(cmCBC, H("2b7e151628aed2a6abf7158809cf4f3c"),
                                  H("000102030405060708090a0b0c0d0e0f"));
  TBytesV a = H(kSp80038aPlain), b = a;
  c->EncryptInPlace(a.data(), 64);
  c->EncryptInPlace(b.data(), 64);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Hex(a), kSp80038a[3].cipher);
}

// Random data across the block boundaries, in every mode with a partial
// block allowed (all but ECB).
TEST(RijndaelTest, RoundTripsAcrossBlockBoundaries) {
  const uint8_t modes[] = {cmCBC, cmCTR, cmGCM};
  // The lengths sit on and next to multiples of 16, plus empty input and a long one. For example,
  // 33 means two whole blocks and a one-byte tail.
  const size_t lengths[] = {0, 1, 15, 16, 17, 20, 31, 32, 33, 255, 256, 257, 1000};
  for (uint8_t mode : modes)
    for (size_t keyLen : {16u, 24u, 32u})
      for (size_t n : lengths) {
        TBytesV key = RandomBytes(keyLen, static_cast<uint32_t>(n + keyLen));
        // GCM gets the 12-byte vector that is used directly in the counter block; the other modes
        // take a full 16-byte block.
        TBytesV iv = RandomBytes(mode == cmGCM ? 12 : 16, static_cast<uint32_t>(n * 3));
        TBytesV plain = RandomBytes(n, static_cast<uint32_t>(n * 7 + mode));
        auto e = Make<TCipher_Rijndael>(mode, key, iv);
        TBytesV cipher = Encrypt(*e, plain);
        ASSERT_EQ(cipher.size(), n);
        // Very short ciphertext can equal its plaintext by chance (1 in 256 for one byte), and
        // empty input always does, so the check starts at one full block.
        if (n >= 16) {
          EXPECT_NE(cipher, plain);
        }
        auto d = Make<TCipher_Rijndael>(mode, key, iv);
        // Set in every mode to keep the loop free of branches. GCM decryption depends on it, since
        // without a tag it raises.
        d->SetExpectedTag(e->GetTag());
        EXPECT_EQ(Decrypt(*d, cipher), plain) << int(mode) << " " << keyLen << " " << n;
      }
}

TEST(RijndaelTest, EcbRoundTripsWholeBlocksAndRefusesAPartialOne) {
  TBytesV key = RandomBytes(32, 1);
  auto c = Make<TCipher_Rijndael>(cmECB, key);
  TBytesV plain = RandomBytes(64, 2);
  EXPECT_EQ(Decrypt(*c, Encrypt(*c, plain)), plain);
  // 20 bytes are one whole block and 4 left over. The 0xAA fill reveals any write, so this also
  // shows that the length is checked before the first block is processed, not when the tail is
  // reached.
  TBytesV odd = RandomBytes(20, 3), out(20, 0xAA);
  EXPECT_THROW(c->EncryptBuffer(odd.data(), out.data(), 20), Exception);
  EXPECT_EQ(out, TBytesV(20, 0xAA));  // untouched
  EXPECT_THROW(c->DecryptBuffer(odd.data(), out.data(), 20), Exception);
}

// A tail shorter than a block is encrypted without padding: 20 bytes in, 20 bytes out. Only the
// leading whole block can be compared with standard CBC; the 4-byte tail is checked by the round
// trip alone.
TEST(RijndaelTest, CbcPartialLastBlockRoundTrips) {
  TBytesV key = H("2b7e151628aed2a6abf7158809cf4f3c"), iv = H("000102030405060708090a0b0c0d0e0f");
  TBytesV plain = RandomBytes(20, 9);
  auto e = Make<TCipher_Rijndael>(cmCBC, key, iv);
  TBytesV cipher = Encrypt(*e, plain);
  EXPECT_EQ(cipher.size(), 20u);
  // The whole first block is standard CBC.
  auto ref = Make<TCipher_Rijndael>(cmCBC, key, iv);
  TBytesV first(plain.begin(), plain.begin() + 16);
  EXPECT_EQ(Encrypt(*ref, first), TBytesV(cipher.begin(), cipher.begin() + 16));
  auto d = Make<TCipher_Rijndael>(cmCBC, key, iv);
  EXPECT_EQ(Decrypt(*d, cipher), plain);
}

// The increment runs over bytes 15 down to 1 and leaves byte 0 alone. From 7fff...ff the carry
// clears the fifteen low bytes and is then dropped, giving 7f00...00, where a full 128-bit counter
// would give 8000...00. Data encrypted across such a wrap depends on this rule.
TEST(RijndaelTest, CounterWrapsBelowTheFirstByte) {
  TBytesV key = RandomBytes(16, 4);
  TBytesV iv = H("7fffffffffffffffffffffffffffffff");
  auto c = Make<TCipher_Rijndael>(cmCTR, key, iv);
  // Encrypting zeros gives the bare key stream, which makes it possible to compare a block with
  // the plain ECB encryption of its counter.
  TBytesV data(16, 0);
  c->EncryptBuffer(data.data(), data.data(), 16);
  EXPECT_EQ(Hex(c->GetIV()), "7f000000000000000000000000000000");
  // The second key-stream block is the encryption of that counter.
  TBytesV second(16, 0);
  c->EncryptBuffer(second.data(), second.data(), 16);
  auto ecb = Make<TCipher_Rijndael>(cmECB, key);
  EXPECT_EQ(second, Encrypt(*ecb, H("7f000000000000000000000000000000")));
}

// Five bytes move the counter by one, just as a full block does. The next call therefore starts at
// a new counter block, and splitting a CTR message at a place other than a block border does not
// give the one-shot result.
TEST(RijndaelTest, CtrTailConsumesACounterStep) {
  TBytesV key = RandomBytes(16, 5), iv = RandomBytes(16, 6);
  auto c = Make<TCipher_Rijndael>(cmCTR, key, iv);
  TBytesV d(5, 0);
  c->EncryptBuffer(d.data(), d.data(), 5);
  TBytesV expected = iv;
  // Adds one to the expected counter by hand: go on to the next higher byte only while the current
  // one wraps to 0. Stopping at index 1 keeps byte 0 fixed, as in the wrap test.
  for (int i = 15; i >= 1; --i) {
    if (++expected[i] != 0) break;
  }
  EXPECT_EQ(c->GetIV(), expected);
}

// ---------------------------------------------------------------------------
// GCM (SP 800-38D; the test cases of the GCM submission, AES-128/192/256)
// ---------------------------------------------------------------------------

struct TGcmVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  // Associated data is covered by the tag but not encrypted, so it does not appear in cipher. It
  // may be empty.
  const char* aad;
  const char* cipher;
  const char* tag;
};

const char* kGcmKey = "feffe9928665731c6d6a8f9467308308";
const char* kGcmPlain64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// The 64-byte plaintext without its last four bytes, so that the final block is partial: 60 = 3 *
// 16 + 12.
const char* kGcmPlain60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const char* kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// Other tests use rows by index: 2 (64 bytes, no associated data) and 3 (60 bytes with associated
// data). Keep these positions when adding rows.
const TGcmVector kGcm[] = {
    {"1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"3", kGcmKey, "cafebabefacedbaddecaf888", kGcmPlain64, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"4", kGcmKey, "cafebabefacedbaddecaf888", kGcmPlain60, kGcmAad,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"5 (8-byte IV)", kGcmKey, "cafebabefacedbad", kGcmPlain60, kGcmAad,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c7423"
     "73806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {"7", "000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "cd33b28ac773f74ba00ed1f312572435"},
    {"8", "000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "98e7247c07f0fe411c267e4384b0f600",
     "2ff58d80033927ab8ef4d4587514f0fb"},
    {"13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     kGcmPlain60, kGcmAad,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(GcmTest, PublishedVectors) {
  for (const auto& v : kGcm) {
    auto e = Make<TCipher_Rijndael>(cmGCM, H(v.key), H(v.iv));
    // Associated data goes in before the data pass, because the tag computed in that pass covers
    // it. The tag can be read only after Encrypt has run.
    e->SetAssociatedData(H(v.aad));
    EXPECT_EQ(Hex(Encrypt(*e, H(v.plain))), v.cipher) << v.name;
    EXPECT_EQ(Hex(e->GetTag()), v.tag) << v.name;

    auto d = Make<TCipher_Rijndael>(cmGCM, H(v.key), H(v.iv));
    d->SetAssociatedData(H(v.aad));
    // The expected tag must be in place before decryption, since the check is part of the
    // DecryptBuffer call.
    d->SetExpectedTag(H(v.tag));
    EXPECT_EQ(Hex(Decrypt(*d, H(v.cipher))), v.plain) << v.name;
  }
}

// GetIV does not return the 12 bytes that were set but the first counter block built from them:
// the vector followed by the 32-bit number 1. A vector of another length, such as the 8-byte one
// in the table, goes through the hash instead.
TEST(GcmTest, TwelveByteVectorIsTheCounterBlock) {
  auto c = Make<TCipher_Rijndael>(cmGCM, H(kGcmKey), H("cafebabefacedbaddecaf888"));
  EXPECT_EQ(Hex(c->GetIV()), "cafebabefacedbaddecaf88800000001");
}

// A wrong tag, a changed ciphertext byte, changed associated data, a short
// or missing tag: each raises, and the buffer still holds the ciphertext.
TEST(GcmTest, FailedTagRaisesAndReleasesNoPlaintext) {
  const auto& v = kGcm[3];
  TBytesV cipher = H(v.cipher), tag = H(v.tag), aad = H(v.aad);
  struct TCase {
    const char* name;
    TBytesV data, tag, aad;
  };
  // Each damaged input differs from the right one in a single bit, so the check has to cover every
  // byte and not just the start; the tag is changed in its last byte.
  TBytesV flippedData = cipher;
  flippedData[7] ^= 1;
  TBytesV flippedTag = tag;
  flippedTag[15] ^= 0x80;
  TBytesV flippedAad = aad;
  flippedAad[0] ^= 1;
  // The wrong-length tags contain the right bytes: the short one is the first 12 of the true tag,
  // the long one the true tag plus a zero. Both must fail, so the length has to be checked as well
  // as the content.
  const TCase cases[] = {
      {"data", flippedData, tag, aad},
      {"tag", cipher, flippedTag, aad},
      {"aad", cipher, tag, flippedAad},
      {"short tag", cipher, TBytesV(tag.begin(), tag.begin() + 12), aad},
      {"no tag", cipher, TBytesV(), aad},
      {"long tag", cipher, [&] { TBytesV t = tag; t.push_back(0); return t; }(), aad},
  };
  for (const auto& tc : cases) {
    auto d = Make<TCipher_Rijndael>(cmGCM, H(v.key), H(v.iv));
    d->SetAssociatedData(tc.aad);
    d->SetExpectedTag(tc.tag);
    TBytesV buf = tc.data;
    EXPECT_EQ(Message([&] { d->DecryptBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size())); }),
              "Encrypted data is corrupt")
        << tc.name;
    // Input and output are the same buffer here, so a failed call has to leave it as it was.
    EXPECT_EQ(buf, tc.data) << tc.name;
    // The second call uses separate buffers on the object that has just failed. Since out starts
    // as zeros, finding the ciphertext in it shows that the failing call writes to the output even
    // though it raises.
    TBytesV out(buf.size(), 0);
    EXPECT_THROW(d->DecryptBuffer(tc.data.data(), out.data(), static_cast<int32_t>(out.size())), Exception);
    EXPECT_EQ(out, tc.data) << tc.name;  // the copy of the ciphertext, never plaintext
  }
}

// A second encryption under the same key and vector would repeat the key
// stream: it is refused until a new vector is set. Decryption may repeat.
TEST(GcmTest, VectorServesOneEncryption) {
  auto c = Make<TCipher_Rijndael>(cmGCM, H(kGcmKey), H("cafebabefacedbaddecaf888"));
  TBytesV a = H(kGcmPlain64);
  c->EncryptBuffer(a.data(), a.data(), 64);
  TBytesV b = H(kGcmPlain64);
  EXPECT_EQ(Message([&] { c->EncryptBuffer(b.data(), b.data(), 64); }),
            mvconsts::sgcmivreused);
  // The refusal comes before any byte is written, so b is still plaintext and can be encrypted
  // later under the new vector.
  EXPECT_EQ(b, H(kGcmPlain64));
  // GetTag still returns the tag of the first encryption; the refused call did not replace it.
  // Otherwise the decryption of a would raise.
  c->SetExpectedTag(c->GetTag());
  c->DecryptBuffer(a.data(), a.data(), 64);
  EXPECT_EQ(Hex(a), kGcmPlain64);
  // Setting a vector that differs in its last byte lifts the refusal; the key stays as it is.
  c->SetIVBytes(H("cafebabefacedbaddecaf889"));
  EXPECT_NO_THROW(c->EncryptBuffer(b.data(), b.data(), 64));
}

// The GCM hash table depends on the key, and Make always sets the mode first. Here the key is
// already present when the mode changes, so SetMode has to build the table itself.
TEST(GcmTest, ModeChosenAfterTheKeyBuildsTheHashTable) {
  const auto& v = kGcm[2];
  TCipher_Rijndael c;
  c.SetKey(H(v.key));
  c.SetMode(cmGCM);
  c.SetIVBytes(H(v.iv));
  EXPECT_EQ(Hex(Encrypt(c, H(v.plain))), v.cipher);
  EXPECT_EQ(Hex(c.GetTag()), v.tag);
}

// An 8-byte vector must be hashed with a key-dependent value to form the counter block, so it
// cannot be stored for later and is refused at once when no key is set.
TEST(GcmTest, HashedVectorNeedsTheKey) {
  TCipher_Rijndael c;
  c.SetMode(cmGCM);
  EXPECT_EQ(Message([&] { c.SetIVBytes(H("cafebabefacedbad")); }),
            "TCipher_Rijndael is not initialized. Set Key first");
}

// ---------------------------------------------------------------------------
// Blowfish (Schneier's test vectors)
// ---------------------------------------------------------------------------

const TBlockVector kBlowfish[] = {
    {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    // The variable-key set: 4 and 24 bytes of F0E1D2C3...
    {"f0e1d2c3", "fedcba9876543210", "be1e639408640f05"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210", "05044b62fa52d080"},
};

// The blocks here are 8 bytes, half the AES size, so each row is exactly one block.
TEST(BlowfishTest, KnownAnswers) {
  for (const auto& v : kBlowfish) {
    auto c = Make<TCipher_Blowfish>(cmECB, H(v.key));
    EXPECT_EQ(Hex(Encrypt(*c, H(v.plain))), v.cipher) << v.key;
    EXPECT_EQ(Hex(Decrypt(*c, H(v.cipher))), v.plain) << v.key;
  }
}

TEST(BlowfishTest, CbcKnownAnswer) {
  auto c = Make<TCipher_Blowfish>(cmCBC, H("0123456789abcdeff0e1d2c3b4a59687"), H("fedcba9876543210"));
  std::string text = "7654321 Now is the time for ";
  TBytesV plain(text.begin(), text.end());
  // The text has 28 characters; four zero bytes bring it to 32, four whole blocks, so no
  // partial-block handling enters the comparison.
  plain.resize(32, 0);
  const char* expected = "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc";
  EXPECT_EQ(Hex(Encrypt(*c, plain)), expected);
  auto d = Make<TCipher_Blowfish>(cmCBC, H("0123456789abcdeff0e1d2c3b4a59687"), H("fedcba9876543210"));
  EXPECT_EQ(Decrypt(*d, H(expected)), plain);
}

// Any length from 4 to 56 bytes is accepted, including ones that are no multiple of 4, such as 5
// and 33. The tests at 3 and 57 fix both borders. An object without a key reports the largest
// size, 56.
TEST(BlowfishTest, KeySizeBounds) {
  TCipher_Blowfish c;
  EXPECT_EQ(Message([&] { c.SetKey(TBytesV(3, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_Blowfish must be 4-56 bytes");
  EXPECT_THROW(c.SetKey(TBytesV(57, 1)), Exception);
  for (size_t n : {4u, 5u, 33u, 56u}) EXPECT_NO_THROW(c.SetKey(TBytesV(n, 1))) << n;
  EXPECT_EQ(TCipher_Blowfish().GetKeySize(), 56);
}

// GCM works on 16-byte blocks and Blowfish has 8. The refusal leaves the mode as it was, which for
// a new object is cmCBC.
TEST(GcmTest, ModeNeedsSixteenByteBlocks) {
  TCipher_Blowfish bf;
  EXPECT_EQ(Message([&] { bf.SetMode(cmGCM); }),
            "GCM supports only symmetric block ciphers whose block size is 128 bits");
  EXPECT_EQ(bf.GetMode(), cmCBC);
}

// ---------------------------------------------------------------------------
// DES and triple DES (FIPS 46-3, SP 800-17, SP 800-67)
// ---------------------------------------------------------------------------

const TBlockVector kDes[] = {
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    // Variable plaintext and variable key known answers.
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
};

TEST(DesTest, KnownAnswers) {
  for (const auto& v : kDes) {
    auto c = Make<TCipher_1DES>(cmECB, H(v.key));
    EXPECT_EQ(Hex(Encrypt(*c, H(v.plain))), v.cipher) << v.key;
    EXPECT_EQ(Hex(Decrypt(*c, H(v.cipher))), v.plain) << v.key;
  }
}

// DES leaves the lowest bit of each key byte out of the key schedule. The second key flips that
// bit in all eight bytes, for example 13 to 12 and 34 to 35, and must encrypt identically.
TEST(DesTest, ParityBitsAreIgnored) {
  auto a = Make<TCipher_1DES>(cmECB, H("133457799bbcdff1"));
  auto b = Make<TCipher_1DES>(cmECB, H("123556789abddef0"));  // low bits flipped
  EXPECT_EQ(Encrypt(*a, H("0123456789abcdef")), Encrypt(*b, H("0123456789abcdef")));
}

TEST(DesTest, KeySizeBounds) {
  TCipher_1DES c;
  // Only 8 bytes will do. The message is built from a minimum and a maximum, which is why it reads
  // "8-8".
  for (size_t n : {7u, 9u, 0u, 16u})
    EXPECT_EQ(Message([&] { c.SetKey(TBytesV(n, 1)); }),
              "Length from Encryption key is invalid.\r\nKeysize for TCipher_1DES must be 8-8 bytes")
        << n;
  TCipher_3DES t;
  // 20 lies inside the range named in the message but is refused too, because it does not divide
  // into whole 8-byte keys.
  for (size_t n : {8u, 15u, 20u, 32u})
    EXPECT_EQ(Message([&] { t.SetKey(TBytesV(n, 1)); }),
              "Length from Encryption key is invalid.\r\nKeysize for TCipher_3DES must be 16-24 bytes")
        << n;
}

// Three different 8-byte keys and three blocks of text, so a mix-up in the order of the keys
// changes the result.
TEST(TripleDesTest, Sp80067Example) {
  auto c = Make<TCipher_3DES>(cmECB, H("0123456789abcdef23456789abcdef01456789abcdef0123"));
  const char* plain = "54686520717566636b2062726f776e20666f78206a756d70";  // "The qufck brown fox jump"
  const char* cipher = "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900";
  EXPECT_EQ(Hex(Encrypt(*c, H(plain))), cipher);
  EXPECT_EQ(Hex(Decrypt(*c, H(cipher))), plain);
}

// With 16 bytes the first key is used again as the third. The 24-byte key spells this out by
// repeating its first 8 bytes, and CBC over 64 bytes must agree for both. The ECB value then ties
// the short form to a fixed answer, as two equal results could both be wrong.
TEST(TripleDesTest, SixteenByteKeyIsK1K2K1) {
  TBytesV k16 = H("0123456789abcdef23456789abcdef01");
  TBytesV k24 = H("0123456789abcdef23456789abcdef010123456789abcdef");
  TBytesV plain = RandomBytes(64, 21);
  auto a = Make<TCipher_3DES>(cmCBC, k16, H("0001020304050607"));
  auto b = Make<TCipher_3DES>(cmCBC, k24, H("0001020304050607"));
  EXPECT_EQ(Encrypt(*a, plain), Encrypt(*b, plain));
  auto e = Make<TCipher_3DES>(cmECB, k16);
  EXPECT_EQ(Hex(Encrypt(*e, H("5468652071756663"))), "c44862f70cf2fbdc");
}

// Triple DES encrypts, decrypts and encrypts again. With three equal keys the first two steps
// cancel out, leaving the single DES result from the first row of kDes.
TEST(TripleDesTest, EqualKeysAreSingleDes) {
  auto t = Make<TCipher_3DES>(cmECB, H("133457799bbcdff1133457799bbcdff1133457799bbcdff1"));
  EXPECT_EQ(Hex(Encrypt(*t, H("0123456789abcdef"))), "85e813540f0ab405");
}

// ---------------------------------------------------------------------------
// RC4 (RFC 6229 key streams)
// ---------------------------------------------------------------------------

struct TStreamVector {
  const char* key;
  // Position in the key stream, in bytes, where the 16 bytes of stream begin.
  int32_t offset;
  const char* stream;
};

const TStreamVector kRc4[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
    {"0102030405060708", 240, "9636ebc9841926f4f7d1f362bddf6e18"},
    {"0102030405060708", 4096, "3fb46e2c8f0f068edce8cdcd7dfc5862"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
};

TEST(Rc4Test, Rfc6229KeyStreams) {
  for (const auto& v : kRc4) {
    auto c = Make<TCipher_RC4>(cmECB, H(v.key));
    // XOR with zeros leaves the key stream itself. To reach a given offset everything before it
    // must be generated as well: for 240 the test encrypts 256 bytes and compares the last 16.
    TBytesV zeros(static_cast<size_t>(v.offset) + 16, 0);
    TBytesV stream = Encrypt(*c, zeros);
    EXPECT_EQ(Hex(TBytesV(stream.begin() + v.offset, stream.end())), v.stream) << v.key << " @" << v.offset;
  }
}

// Odd-sized pieces continue the stream exactly.
TEST(Rc4Test, PiecesContinueTheStream) {
  auto whole = Make<TCipher_RC4>(cmECB, H("0102030405"));
  TBytesV all = Encrypt(*whole, TBytesV(300, 0));
  auto pieces = Make<TCipher_RC4>(cmECB, H("0102030405"));
  TBytesV got;
  // The sizes add up to 300, the length of the one-shot run; keep that sum when changing them. RC4
  // has no blocks, so pieces of any size join up, unlike CTR with the block ciphers.
  for (size_t n : {1u, 31u, 32u, 33u, 7u, 100u, 96u}) {
    TBytesV part = Encrypt(*pieces, TBytesV(n, 0));
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, all);
}

// EncryptInPlace starts the key stream again on each call, so equal inputs give equal outputs. The
// last check makes sure that it restarts at the beginning: the first 16 bytes must be the
// plaintext XORed with the published stream at offset 0.
TEST(Rc4Test, ResetChainRestartsTheStream) {
  auto c = Make<TCipher_RC4>(cmECB, H("0102030405"));
  TBytesV a = RandomBytes(40, 31), b = a;
  c->EncryptInPlace(a.data(), 40);
  c->EncryptInPlace(b.data(), 40);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Hex(TBytesV(a.begin(), a.begin() + 16)),
            Hex([&] {
              // These equal the first 16 bytes of the 40-byte plaintext above, as both come from
              // seed 31.
              TBytesV x = RandomBytes(16, 31);
              for (size_t i = 0; i < 16; ++i) x[i] ^= H("b2396305f03dc027ccc3524a0a1118a8")[i];
              return x;
            }()));
}

TEST(Rc4Test, VectorAndKeyRules) {
  TCipher_RC4 c;
  EXPECT_EQ(c.GetBlockSize(), 1);
  EXPECT_EQ(c.GetKeySize(), 256);
  c.SetKey(H("0102030405"));
  TBytesV iv(33, 1);
  // An empty vector is accepted here, while TCipher_Rijndael refuses one. An overlong vector is
  // still an error.
  EXPECT_NO_THROW(c.SetIV(iv.data(), 0, 0));
  EXPECT_EQ(Message([&] { c.SetIV(iv.data(), 0, 33); }), "Invalid Initialization Vector");
  EXPECT_EQ(Message([&] { c.SetKey(TBytesV(4, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_RC4 must be 5-256 bytes");
  EXPECT_THROW(c.SetKey(TBytesV(257, 1)), Exception);
  EXPECT_THROW(c.SetMode(cmGCM), Exception);
}

// ---------------------------------------------------------------------------
// Every cipher in every mode it supports: random data across block
// boundaries, whole-block pieces against the one-shot result.
// ---------------------------------------------------------------------------

struct TCipherKind {
  const char* name;
  // Returns a new object without a key; the caller sets mode, key and vector.
  std::function<std::unique_ptr<TSymmetricAlgorithm>()> make;
  size_t keyLength;
};

// The loops below run over this list, so a cipher added here is covered by the round trip, the
// split-input and the Clear tests. The two AES rows differ only in key length.
std::vector<TCipherKind> AllCiphers() {
  return {
      {"Blowfish", [] { return std::make_unique<TCipher_Blowfish>(); }, 56},
      {"AES-128", [] { return std::make_unique<TCipher_Rijndael>(); }, 16},
      {"AES-256", [] { return std::make_unique<TCipher_Rijndael>(); }, 32},
      {"DES", [] { return std::make_unique<TCipher_1DES>(); }, 8},
      {"3DES", [] { return std::make_unique<TCipher_3DES>(); }, 24},
      {"CAST-128", [] { return std::make_unique<TCipher_Cast128>(); }, 16},
      {"RC4", [] { return std::make_unique<TCipher_RC4>(); }, 16},
  };
}

TEST(AllCiphersTest, RoundTripsInEveryMode) {
  for (const auto& kind : AllCiphers()) {
    for (uint8_t mode : {cmECB, cmCBC, cmCTR}) {
      for (size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 31u, 32u, 33u, 64u, 65u, 500u}) {
        auto probe = kind.make();
        // ECB takes whole blocks only, so 8 bytes are tried with Blowfish but skipped with AES.
        // RC4 reports a block size of 1 and therefore runs at every length.
        if (mode == cmECB && probe->GetBlockSize() > 1 && n % probe->GetBlockSize() != 0) continue;
        TBytesV key = RandomBytes(kind.keyLength, static_cast<uint32_t>(n));
        // The vector length comes from GetCipherBlockSize, not GetBlockSize: the latter is 1 for
        // RC4 and describes the input granularity.
        TBytesV iv = RandomBytes(static_cast<size_t>(probe->GetCipherBlockSize()), static_cast<uint32_t>(n + 1));
        TBytesV plain = RandomBytes(n, static_cast<uint32_t>(n + 2));
        auto e = kind.make();
        e->SetMode(mode);
        e->SetKey(key);
        // Set in ECB as well, so every cipher has to accept a vector even in a mode that does not
        // chain.
        e->SetIVBytes(iv);
        TBytesV cipher = Encrypt(*e, plain);
        if (n >= 16) {
          EXPECT_NE(cipher, plain) << kind.name;
        }
        auto d = kind.make();
        d->SetMode(mode);
        d->SetKey(key);
        d->SetIVBytes(iv);
        EXPECT_EQ(Decrypt(*d, cipher), plain) << kind.name << " mode " << int(mode) << " n " << n;
      }
    }
  }
}

TEST(AllCiphersTest, WholeBlockPiecesMatchOneShot) {
  for (const auto& kind : AllCiphers()) {
    for (uint8_t mode : {cmECB, cmCBC, cmCTR}) {
      // Fixed seeds give each object the same key and vector, so any difference between the two
      // runs comes from how the input is split.
      auto make = [&] {
        auto c = kind.make();
        c->SetMode(mode);
        c->SetKey(RandomBytes(kind.keyLength, 77));
        c->SetIVBytes(RandomBytes(static_cast<size_t>(c->GetCipherBlockSize()), 78));
        return c;
      };
      auto one = make();
      const size_t b = static_cast<size_t>(one->GetCipherBlockSize());
      // Six blocks, split below as 1 + 3 + 2, so that both single-block and multi-block calls have
      // to hand on the chain.
      TBytesV plain = RandomBytes(6 * b, 79);
      TBytesV whole = Encrypt(*one, plain);
      auto inc = make();
      TBytesV pieces = plain;
      inc->EncryptBuffer(pieces.data(), pieces.data(), static_cast<int32_t>(b));
      inc->EncryptBuffer(pieces.data() + b, pieces.data() + b, static_cast<int32_t>(3 * b));
      inc->EncryptBuffer(pieces.data() + 4 * b, pieces.data() + 4 * b, static_cast<int32_t>(2 * b));
      EXPECT_EQ(pieces, whole) << kind.name << " mode " << int(mode);
    }
  }
}

TEST(AllCiphersTest, DestroyingAKeyedObjectIsClean) {
  for (const auto& kind : AllCiphers()) {
    auto c = kind.make();
    c->GenerateKey();
    c->GenerateIV();
    // Clear drops the key, so the object refuses to encrypt until it gets a new one. Each object
    // is then destroyed at the end of its loop pass, after having held a generated key and vector.
    c->Clear();
    EXPECT_FALSE(c->GetKeySet()) << kind.name;
    TBytesV d(8);
    EXPECT_THROW(c->EncryptBuffer(d.data(), d.data(), 8), Exception);
  }
}

// ---------------------------------------------------------------------------
// Framework refusals
// ---------------------------------------------------------------------------

TEST(SymmetricAlgorithmTest, KeySizeRefusals) {
  struct TCase {
    std::function<std::unique_ptr<TSymmetricAlgorithm>()> make;
    size_t length;
    const char* message;
  };
  // The lengths lie below, above and inside the allowed range. 20 is the inside case: AES takes
  // only 16, 24 or 32 bytes, so the range in the message does not tell the whole rule.
  const TCase cases[] = {
      {[] { return std::make_unique<TCipher_Rijndael>(); }, 0,
       "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes"},
      {[] { return std::make_unique<TCipher_Rijndael>(); }, 15,
       "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes"},
      {[] { return std::make_unique<TCipher_Rijndael>(); }, 20,
       "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes"},
      {[] { return std::make_unique<TCipher_Rijndael>(); }, 33,
       "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes"},
  };
  for (const auto& tc : cases) {
    auto c = tc.make();
    // A valid key comes first so that the test can see what a refused one does to it.
    c->SetKey(TBytesV(16, 7));
    EXPECT_EQ(Message([&] { c->SetKey(TBytesV(tc.length, 1)); }), tc.message) << tc.length;
    // A refused key also removes the earlier one. After the exception the object cannot be used
    // until a valid key is set.
    EXPECT_FALSE(c->GetKeySet());
    EXPECT_EQ(c->GetIV(), TBytesV(c->GetCipherBlockSize(), 0));
    // The refused length does not become the size of generated keys.
    EXPECT_EQ(c->GetKeySize(), 16);
    EXPECT_NO_THROW(c->GenerateKey());
  }
}

// Both directions check for the key before touching data, and the message carries the name of the
// concrete class.
TEST(SymmetricAlgorithmTest, NotInitialised) {
  TCipher_Rijndael c;
  TBytesV d(16);
  EXPECT_EQ(Message([&] { c.EncryptBuffer(d.data(), d.data(), 16); }),
            "TCipher_Rijndael is not initialized. Set Key first");
  EXPECT_EQ(Message([&] { c.DecryptBuffer(d.data(), d.data(), 16); }),
            "TCipher_Rijndael is not initialized. Set Key first");
}

TEST(SymmetricAlgorithmTest, VectorRefusals) {
  TCipher_Rijndael c;
  c.SetKey(TBytesV(16, 1));
  // One byte longer than an AES block, so that the length of 17 below is refused for exceeding the
  // block and not for running past the array.
  TBytesV iv(17, 1);
  EXPECT_EQ(Message([&] { c.SetIV(iv.data(), 0, 0); }), "Invalid Initialization Vector");
  EXPECT_EQ(Message([&] { c.SetIV(iv.data(), 0, 17); }), "Invalid Initialization Vector");
  EXPECT_EQ(Message([&] { c.SetIV(iv.data(), 0, -1); }), "Invalid Initialization Vector");
  EXPECT_EQ(Message([&] { c.SetIV(nullptr, 0, 8); }), "Invalid Initialization Vector");
  // A short vector fills the start; the rest keeps its value.
  c.SetIV(iv.data(), 0, 8);
  // Eight bytes of 01 are followed by zeros because SetKey had cleared the vector; after an
  // earlier full vector its last eight bytes would remain.
  EXPECT_EQ(Hex(c.GetIV()), "01010101010101010000000000000000");
  // Setting the vector also resets the running chain to it, so the next encryption starts from the
  // new value.
  EXPECT_EQ(c.GetChain(), c.GetIV());
}

// Both the vector and the chain are zeroed by a new key. Callers must therefore set the vector
// after the key, and set it again whenever the key changes.
TEST(SymmetricAlgorithmTest, KeySetClearsTheVector) {
  TCipher_Rijndael c;
  c.SetKey(TBytesV(16, 1));
  c.SetIVBytes(TBytesV(16, 9));
  c.SetKey(TBytesV(16, 2));
  EXPECT_EQ(c.GetIV(), TBytesV(16, 0));
  EXPECT_EQ(c.GetChain(), TBytesV(16, 0));
}

TEST(SymmetricAlgorithmTest, InvalidModeIsRefused) {
  TCipher_Rijndael c;
  EXPECT_EQ(Message([&] { c.SetMode(4); }), "Invalid cipher mode: 4");
  // The previous mode survives a refused change.
  EXPECT_EQ(c.GetMode(), cmCBC);
}

// Offset and count are checked together against both arrays: 17 + 16 = 33 exceeds 32, while 16 +
// 16 ends exactly at the border and passes. Negative values are refused, even -16, which is a
// multiple of the block size. Null pointers are an error only when there is something to process.
TEST(SymmetricAlgorithmTest, RangesAreChecked) {
  TCipher_Rijndael c;
  c.SetKey(TBytesV(16, 1));
  TBytesV src(32), dst(32);
  EXPECT_THROW(c.EncryptBytes(src, 0, 33, dst, 0), ArgumentException);
  EXPECT_THROW(c.EncryptBytes(src, 17, 16, dst, 0), ArgumentException);
  EXPECT_THROW(c.EncryptBytes(src, 0, 16, dst, 17), ArgumentException);
  EXPECT_THROW(c.EncryptBytes(src, -1, 16, dst, 0), ArgumentException);
  EXPECT_THROW(c.DecryptBytes(src, 0, -16, dst, 0), ArgumentException);
  EXPECT_THROW(c.EncryptBuffer(nullptr, dst.data(), 16), ArgumentException);
  EXPECT_THROW(c.EncryptBuffer(src.data(), dst.data(), -1), ArgumentException);
  EXPECT_NO_THROW(c.EncryptBytes(src, 16, 16, dst, 16));
  EXPECT_NO_THROW(c.EncryptBuffer(nullptr, nullptr, 0));
}

TEST(SymmetricAlgorithmTest, ClearIVKeepsTheKey) {
  auto c = Make<TCipher_Rijndael>(cmCBC, H("2b7e151628aed2a6abf7158809cf4f3c"),
                                  H("000102030405060708090a0b0c0d0e0f"));
  c->ClearIV();
  EXPECT_EQ(c->GetIV(), TBytesV(16, 0));
  EXPECT_TRUE(c->GetKeySet());
  // CBC from a zero vector is ECB for the first block.
  auto ecb = Make<TCipher_Rijndael>(cmECB, H("2b7e151628aed2a6abf7158809cf4f3c"));
  TBytesV p = RandomBytes(16, 11);
  // Equality with ECB also shows that the running chain was zeroed and not just the stored vector,
  // since XOR with zeros leaves the first block unchanged.
  EXPECT_EQ(Encrypt(*c, p), Encrypt(*ecb, p));
}

TEST(SymmetricAlgorithmTest, GeneratedKeyAndVector) {
  TCipher_Rijndael a, b;
  a.GenerateKey();
  a.GenerateIV();
  EXPECT_TRUE(a.GetKeySet());
  // Without an earlier key the generated one has the largest AES size, 32 bytes.
  EXPECT_EQ(a.GetKeySize(), 32);
  EXPECT_NE(a.GetIV(), TBytesV(16, 0));
  b.GenerateKey();
  // Both objects share one vector, so the differing ciphertexts can come only from different keys.
  // It is set after GenerateKey because a new key clears it.
  b.SetIVBytes(a.GetIV());
  TBytesV p(32, 0);
  EXPECT_NE(Encrypt(a, p), Encrypt(b, p));
}

// ---------------------------------------------------------------------------
// Bit and buffer routines
// ---------------------------------------------------------------------------

TEST(CipherRoutinesTest, ScrambleBytes) {
  uint8_t b = 0;
  EXPECT_EQ(ScrambleBytes(0, &b, 1), 1u);
  EXPECT_EQ(b, 0);
  // The buffer is changed in place, so b has to be loaded again for each case. With start value 0,
  // the byte 0 stays 0 and 1 becomes 0x08.
  b = 1;
  ScrambleBytes(0, &b, 1);
  EXPECT_EQ(b, 0x08);
  // A null buffer returns the start value unchanged, even with a length of 5.
  EXPECT_EQ(ScrambleBytes(1234, nullptr, 5), 1234u);
}

TEST(CipherRoutinesTest, SmallRoutines) {
  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
  // Counts of 32 and more wrap around: 32 changes nothing and 36 acts like 4, moving the top digit
  // 1 to the end. A plain C++ shift by 32 would be undefined, so the count must be reduced first.
  EXPECT_EQ(RotateLeft32(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 36), 0x23456781u);
  // The four bits swap ends: 0001 becomes 1000, 0110 reads the same both ways, and 1110 becomes
  // 0111.
  EXPECT_EQ(ReverseNibble(0x1), 0x8u);
  EXPECT_EQ(ReverseNibble(0x6), 0x6u);
  EXPECT_EQ(ReverseNibble(0xE), 0x7u);
  EXPECT_EQ(SwapBytes32(0x01020304u), 0x04030201u);
  uint8_t a[3] = {1, 2, 3}, c[3] = {1, 5, 3};
  // The two comparisons have opposite senses: CompareBytes gives 0 for equal data,
  // ConstantTimeEqual gives true.
  EXPECT_EQ(CompareBytes(a, a, 3), 0);
  EXPECT_EQ(CompareBytes(a, c, 3), 3);
  EXPECT_TRUE(ConstantTimeEqual(a, a, 3));
  EXPECT_FALSE(ConstantTimeEqual(a, c, 3));
  uint8_t buf[6] = {};
  // The last argument is a byte offset. The value fills bytes 1 to 4, highest byte first, and the
  // zeros at both ends show that nothing else is written.
  WriteUInt32BE(0xA1B2C3D4u, buf, 1);
  EXPECT_EQ(Hex(TBytesV(buf, buf + 6)), "00a1b2c3d400");
  // Seven bytes are no multiple of a machine word, so the tail is covered as well. Only x changes:
  // 1 ^ 1 = 0, 1 ^ 2 = 3, 1 ^ 3 = 2, up to 1 ^ 7 = 6.
  uint8_t x[7] = {1, 1, 1, 1, 1, 1, 1};
  const uint8_t y[7] = {1, 2, 3, 4, 5, 6, 7};
  XorBlock(x, 0, y, 7);
  EXPECT_EQ(Hex(TBytesV(x, x + 7)), "00030205040706");
}

}  // namespace
