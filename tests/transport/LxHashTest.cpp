/*
 * Checks MD4 and SHA-256 against known digests, then how the hash objects behave around them:
 * reuse, sub-ranges, empty input, reference counting and very long messages. Tables pair a message
 * with its digest in hex, and a templated checker runs a table through the one-call functions and
 * through piecewise feeding. One hash object serves a whole table, so state left behind by one
 * message shows up as a wrong digest for a later one. Piecewise feeding goes in a fixed order:
 * Initialize, the blocks, one final block, then the digest is read.
 */
#include <gtest/gtest.h>

#include <string>

#include "transport/LxHash.h"

namespace {

std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Two lowercase digits per byte, high half first: 0x1f gives "1f". The digests in the tables are
// compared as text, so they must be lowercase too.
std::string Hex(const std::vector<uint8_t>& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Bytes (i * 7 + 3) mod 256: messages around the block boundaries.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The cast drops the high bits: i = 36 gives 255 and i = 37 gives 262, stored as 6. One block
  // further on the value moves by 64 * 7 mod 256 = 192, so neighbouring blocks differ and a block
  // hashed twice or skipped changes the digest.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

struct TVector {
  std::vector<uint8_t> message;
  const char* digest;
};

// RFC 1320, appendix A.5.
const std::vector<TVector>& Md4Vectors() {
  static const std::vector<TVector> v = {
      {B(""), "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {B("a"), "bde52cb31de33e46245e05fbdbd6fb24"},
      {B("abc"), "a448017aaf21d8525fc10ae87aa6729d"},
      {B("message digest"), "d9130a8164549fe818874806e1c7014b"},
      {B("abcdefghijklmnopqrstuvwxyz"), "d79e1c308aa5bbcdeea8ed63df412da9"},
      {B("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), "043f8582f241db351ce627e153e7f0e4"},
      {B("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  return v;
}

// FIPS 180 examples and NIST test vectors; the block-boundary lengths.
const std::vector<TVector>& Sha256Vectors() {
  // Padding adds one byte 0x80 and an 8-byte length. 55 + 9 = 64 still fits one block, while 56
  // needs a second; 119 + 9 = 128 fills two blocks and 120 needs a third.
  static const std::vector<TVector> v = {
      {B(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {B("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {B("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {B("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::vector<uint8_t>(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {Pattern(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {Pattern(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {Pattern(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {Pattern(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {Pattern(65), "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {Pattern(119), "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {Pattern(120), "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {Pattern(1000), "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371"},
  };
  return v;
}

// Feeds message in pieces of the given sizes (cycled) through TransformBlock
// and ends with TransformFinalBlock over the rest.
std::vector<uint8_t> Incremental(THashAlgorithm& h, const std::vector<uint8_t>& message,
                                 const std::vector<int32_t>& pieces) {
  h.Initialize();
  // The hash methods take offsets and counts as int32_t, so the message size must fit in one.
  int32_t pos = 0, n = static_cast<int32_t>(message.size());
  std::vector<uint8_t> copy(message.size());
  // The strict comparison leaves at least one byte of a non-empty message for TransformFinalBlock.
  // For 119 bytes and pieces {3, 61, 64, 5}, the loop feeds 3 and 61, stops because 64 + 64 is not
  // below 119, and leaves 55 bytes for the final call.
  for (size_t i = 0; pos + pieces[i % pieces.size()] < n; ++i) {
    int32_t len = pieces[i % pieces.size()];
    EXPECT_EQ(h.TransformBlock(message.data(), pos, len, copy.data(), pos), len);
    EXPECT_TRUE(h.GetInProgress());
    pos += len;
  }
  h.TransformFinalBlock(message.data(), pos, n - pos);
  EXPECT_FALSE(h.GetInProgress());
  // TransformFinalBlock has no output buffer, so the tail is filled in here. The comparison below
  // then tests just the bytes that TransformBlock copied.
  std::copy(message.begin() + pos, message.end(), copy.begin() + pos);
  EXPECT_EQ(copy, message) << "TransformBlock did not copy its input";
  return h.GetHashValue();
}

template <class THash>
void CheckVectors(const std::vector<TVector>& vectors) {
  // The sizes aim at the 64-byte buffer: 3 + 61 fills it exactly in two calls, 63 stops one byte
  // short, 64 matches it and 65 runs over it. 200000 is longer than any message that reaches the
  // split loop, so there the final call gets everything.
  const std::vector<std::vector<int32_t>> splits = {{1}, {3, 61, 64, 5}, {63}, {64}, {65, 7}, {200000}};
  THash h;
  for (const TVector& v : vectors) {
    SCOPED_TRACE("message of " + std::to_string(v.message.size()) + " bytes");
    EXPECT_EQ(Hex(h.ComputeHash(v.message)), v.digest);
    EXPECT_EQ(Hex(h.ComputeHashRange(v.message.data(), 0, static_cast<int32_t>(v.message.size()))), v.digest);
    // This also skips the Initialize at the end of the loop body, so the next vector relies on
    // ComputeHashRange leaving the object ready.
    if (v.message.size() > 100000) continue;  // one-byte pieces of the million would be slow
    for (const auto& split : splits) EXPECT_EQ(Hex(Incremental(h, v.message, split)), v.digest);
    // TransformFinalBlock leaves the state finished: the next message
    // starts with Initialize.
    h.Initialize();
  }
}

TEST(THash_MD4, Rfc1320Vectors) { CheckVectors<THash_MD4>(Md4Vectors()); }
TEST(THash_SHA2_256, FipsVectors) { CheckVectors<THash_SHA2_256>(Sha256Vectors()); }

TEST(THashAlgorithm, ComputeHashLeavesTheObjectReady) {
  THash_SHA2_256 h;
  std::vector<uint8_t> empty;
  const char* emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(Hex(h.ComputeHash(empty)), emptyDigest);
  EXPECT_EQ(Hex(h.ComputeHash(empty)), emptyDigest);
  // The digest of the last message stays readable although the byte count is already back at zero
  // for the next one.
  EXPECT_EQ(Hex(h.GetHashValue()), emptyDigest);
  EXPECT_EQ(h.GetCount(), 0u);
}

TEST(THashAlgorithm, RangeAndNullInput) {
  std::vector<uint8_t> data = B("xxabcxx");
  THash_MD4 md4;
  // Offset 2 and count 3 select "abc" out of "xxabcxx", so the result must equal the table's
  // digest for "abc".
  EXPECT_EQ(Hex(md4.ComputeHashRange(data.data(), 2, 3)), "a448017aaf21d8525fc10ae87aa6729d");
  // Nothing is fed for null data or a count that is not positive.
  EXPECT_EQ(Hex(md4.ComputeHashRange(nullptr, 0, 5)), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(Hex(md4.ComputeHashRange(data.data(), 0, -1)), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(THashAlgorithm, SizesAndNewInstances) {
  THash_MD4 md4;
  THash_SHA2_256 sha;
  EXPECT_EQ(md4.GetHashSize(), 16);
  EXPECT_EQ(sha.GetHashSize(), 32);
  // The copy is made through the base class, yet it must be of the same concrete class as its
  // source and start with a fresh state.
  std::unique_ptr<THashAlgorithm> again = sha.CreateInstance();
  EXPECT_EQ(again->ClassName(), "THash_SHA2_256");
  EXPECT_EQ(Hex(again->ComputeHash(B("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(THashAlgorithm, ReferenceCountingFreesAtZero) {
  auto* h = new THash_SHA2_256();
  h->AddRef();
  h->AddRef();
  h->Release();
  // Two references were taken and one given back, so the object must still be alive for this call.
  EXPECT_EQ(h->GetHashSize(), 32);
  h->Release();  // freed here; the sanitizer build would report a leak otherwise
}

// Messages of 4 GiB and more: the length field carries all 64 bits of the
// bit count. Checked on the last block that Finish compresses.
template <class THash>
class TLengthProbe : public THash {
 public:
  // As if `count` bytes had been fed; the buffer holds count mod 64 of them.
  void PretendFed(uint64_t count) { this->FCount = count; }
  std::vector<uint8_t> LastBlock;

 protected:
  void Transform(const uint8_t* block) override {
    // Copies the block, replacing the one before, so after the final call the vector holds the
    // block with the length field.
    LastBlock.assign(block, block + 64);
    THash::Transform(block);
  }
};

TEST(THashAlgorithm, LengthFieldHoldsSixtyFourBits) {
  // (2^32 + 3) * 8 = 2^35 + 24 = 0x800000018. A bit count cut to 32 bits would leave just 0x18.
  const uint64_t count = (uint64_t(1) << 32) + 3;  // bit count 0x0000000800000018
  TLengthProbe<THash_SHA2_256> sha;
  sha.PretendFed(count);
  sha.TransformFinalBlock(nullptr, 0, 0);
  ASSERT_EQ(sha.LastBlock.size(), 64u);
  // SHA-256 stores the length with its high byte first. MD4, below, stores the same number low
  // byte first, hence 18 00 00 00 08 00 00 00.
  EXPECT_EQ(Hex(std::vector<uint8_t>(sha.LastBlock.begin() + 56, sha.LastBlock.end())), "0000000800000018");
  // Three bytes count as buffered (count mod 64), so the padding marker lands at index 3.
  EXPECT_EQ(sha.LastBlock[3], 0x80);

  TLengthProbe<THash_MD4> md4;
  md4.PretendFed(count);
  md4.TransformFinalBlock(nullptr, 0, 0);
  EXPECT_EQ(Hex(std::vector<uint8_t>(md4.LastBlock.begin() + 56, md4.LastBlock.end())), "1800000008000000");
}

}  // namespace
