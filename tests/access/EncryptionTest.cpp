// Value encryption: the stored format read back with independent ciphers,
// round trips of every value kind under every cipher and header mode, and
// the refusals of corrupt, truncated and foreign values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "access/LxEncryption.h"
#include "core/MemData.h"
#include "transport/LxCipher.h"
#include "transport/LxHash.h"

namespace {

using TBytesV = std::vector<uint8_t>;

struct TAlgorithm {
  const char* name;
  uint8_t code;
  int32_t block;      // the block size of the format
  size_t passwordKey;  // bytes of the password key the cipher takes
  std::function<std::unique_ptr<TSymmetricAlgorithm>()> make;
};

const std::vector<TAlgorithm>& Algorithms() {
  static const std::vector<TAlgorithm> all = {
      {"3DES", eaTripleDES, 8, 24, [] { return std::make_unique<TCipher_3DES>(); }},
      {"Blowfish", eaBlowfish, 8, 32, [] { return std::make_unique<TCipher_Blowfish>(); }},
      {"AES-128", eaAES128, 16, 16, [] { return std::make_unique<TCipher_Rijndael>(); }},
      {"AES-192", eaAES192, 16, 24, [] { return std::make_unique<TCipher_Rijndael>(); }},
      {"AES-256", eaAES256, 16, 32, [] { return std::make_unique<TCipher_Rijndael>(); }},
      {"CAST-128", eaCast128, 8, 16, [] { return std::make_unique<TCipher_Cast128>(); }},
      {"RC4", eaRC4, 32, 32, [] { return std::make_unique<TCipher_RC4>(); }},
  };
  return all;
}

TBytesV Bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  TBytesV v(n);
  for (auto& c : v) c = static_cast<uint8_t>(g());
  return v;
}

const TBytesV& PasswordKey() {
  static const TBytesV key = Bytes(40, 0x5EC2E7);
  return key;
}

std::unique_ptr<TValueEncryptor> Settings(const TAlgorithm& a, uint8_t mode, const TBytesV& passwordKey = PasswordKey()) {
  auto s = std::make_unique<TValueEncryptor>();
  s->SetEncryptionAlgorithm(a.code);
  s->SetHeaderMode(mode);
  s->SetHashObject(0, std::make_unique<THash_SHA2_256>());
  s->SetHashObject(1, std::make_unique<THash_MD4>());
  s->SetHashAlgorithm(0);
  s->SetPasswordKey(passwordKey);
  return s;
}

std::string Name(const TAlgorithm& a, uint8_t mode) { return std::string(a.name) + " mode " + std::to_string(mode); }

TBytesV Encrypt(TValueEncryptor& s, const TBytesV& clear) {
  Variant result;
  int32_t size = static_cast<int32_t>(clear.size());
  TLxEncryptorUtils::EncryptFieldValue(s, clear.data(), ectBytes, result, size);
  TBytesV bytes = VarArrayToBytes(result);
  EXPECT_EQ(static_cast<size_t>(size), bytes.size());
  return bytes;
}

TBytesV Decrypt(TValueEncryptor& s, const TBytesV& stored) {
  Variant result;
  int32_t size = static_cast<int32_t>(stored.size());
  // An exact-size heap copy, so that a read past the value is caught.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[stored.size() + 1]);
  if (!stored.empty()) std::memcpy(exact.get(), stored.data(), stored.size());
  TLxEncryptorUtils::DecryptFieldValue(s, exact.get(), ectBytes, result, size);
  TBytesV clear = VarArrayToBytes(result);
  EXPECT_EQ(static_cast<size_t>(size), clear.size());
  return clear;
}

// The message and class of what f raises.
struct TRaised {
  std::string cls, message;
};
TRaised Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return {e.ClassName(), e.GetMessage()};
  }
  return {"(none)", ""};
}

// ---------------------------------------------------------------------------
// The stored format, read with ciphers made here from the published layout.
// ---------------------------------------------------------------------------

uint32_t LE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

std::unique_ptr<TSymmetricAlgorithm> ReferenceCipher(const TAlgorithm& a, const TBytesV& stored) {
  auto c = a.make();
  c->SetKey(TBytesV(PasswordKey().begin(), PasswordKey().begin() + static_cast<ptrdiff_t>(a.passwordKey)));
  TBytesV iv(static_cast<size_t>(c->GetCipherBlockSize()), 0);
  std::memcpy(iv.data(), stored.data() + 16, 8);
  c->SetIVBytes(iv);
  return c;
}

// The clear region of a stored value (offsets 24 to the end).
TBytesV OpenRegion(const TAlgorithm& a, const TBytesV& stored) {
  auto c = ReferenceCipher(a, stored);
  TBytesV region(stored.begin() + 24, stored.end());
  c->DecryptBuffer(region.data(), region.data(), static_cast<int32_t>(region.size()));
  return region;
}

// A stored value with the given clear region, under the same vector.
TBytesV SealRegion(const TAlgorithm& a, const TBytesV& stored, const TBytesV& region) {
  auto c = ReferenceCipher(a, stored);
  TBytesV out(stored.begin(), stored.begin() + 24);
  TBytesV r = region;
  c->EncryptBuffer(r.data(), r.data(), static_cast<int32_t>(r.size()));
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST(ValueEncryption, LengthsFollowTheFormat) {
  for (const auto& a : Algorithms()) {
    for (uint8_t mode : {hmHeaderAndHash, hmHeader}) {
      auto s = Settings(a, mode);
      const int32_t h = mode == hmHeaderAndHash ? 32 : 0;
      for (size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 23u, 24u, 31u, 32u, 40u, 100u, 1000u}) {
        TBytesV stored = Encrypt(*s, Bytes(n, static_cast<uint32_t>(n)));
        const int64_t region = a.block * ((h + static_cast<int64_t>(n) + 8) / a.block + 1);
        EXPECT_EQ(static_cast<int64_t>(stored.size()), 24 + region) << Name(a, mode) << " n " << n;
        EXPECT_EQ(0, std::memcmp(stored.data(), FormatHeader, 16)) << Name(a, mode);
      }
    }
  }
  auto aes = Settings(Algorithms()[2], hmHeaderAndHash);
  EXPECT_EQ(Encrypt(*aes, {}).size(), 72u);
  auto cast = Settings(Algorithms()[5], hmHeader);
  EXPECT_EQ(Encrypt(*cast, {}).size(), 40u);
  EXPECT_EQ(TBytesV(FormatHeader, FormatHeader + 16),
            (TBytesV{0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C, 0x42, 0xA5, 0xB9, 0x4F, 0xE2, 0x79, 0x12, 0x70, 0x29, 0x01}));
}

// The region, decrypted in CBC with the stored 8 bytes as the start of the
// vector and the first K bytes of the password key: marker, length, data and
// the SHA-256 of the data at its end.
TEST(ValueEncryption, StoredFormatReadsWithTheCipherAlone) {
  for (const auto& a : Algorithms()) {
    for (uint8_t mode : {hmHeaderAndHash, hmHeader}) {
      auto s = Settings(a, mode);
      for (size_t n : {0u, 5u, 64u, 333u}) {
        TBytesV clear = Bytes(n, static_cast<uint32_t>(n + 1));
        TBytesV stored = Encrypt(*s, clear);
        TBytesV region = OpenRegion(a, stored);
        EXPECT_EQ(LE32(region.data()), BlockMarker) << Name(a, mode);
        EXPECT_EQ(LE32(region.data() + 4), n) << Name(a, mode);
        EXPECT_EQ(TBytesV(region.begin() + 8, region.begin() + 8 + static_cast<ptrdiff_t>(n)), clear) << Name(a, mode);
        if (mode == hmHeaderAndHash) {
          THash_SHA2_256 sha;
          EXPECT_EQ(TBytesV(region.end() - 32, region.end()), sha.ComputeHash(clear)) << Name(a, mode);
        }
      }
    }
  }
}

TEST(ValueEncryption, ModeTwoIsTheBareDataUnderAZeroVector) {
  for (const auto& a : Algorithms()) {
    auto s = Settings(a, hmNoHeader);
    for (size_t n : {0u, 3u, 8u, 77u}) {
      TBytesV clear = Bytes(n, 9);
      TBytesV stored = Encrypt(*s, clear);
      ASSERT_EQ(stored.size(), n) << a.name;
      auto c = a.make();
      c->SetKey(TBytesV(PasswordKey().begin(), PasswordKey().begin() + static_cast<ptrdiff_t>(a.passwordKey)));
      TBytesV ref = clear;
      c->EncryptBuffer(ref.data(), ref.data(), static_cast<int32_t>(n));
      EXPECT_EQ(stored, ref) << a.name << " n " << n;
    }
  }
}

TEST(ValueEncryption, ExplicitKeyIsUsedBeforeThePassword) {
  const auto& a = Algorithms()[5];  // CAST-128
  auto s = Settings(a, hmHeader);
  TBytesV key = Bytes(10, 3);
  s->SetKey(key);
  TBytesV stored = Encrypt(*s, Bytes(20, 4));
  auto c = a.make();
  c->SetKey(key);
  TBytesV iv(8);
  std::memcpy(iv.data(), stored.data() + 16, 8);
  c->SetIVBytes(iv);
  TBytesV region(stored.begin() + 24, stored.end());
  c->DecryptBuffer(region.data(), region.data(), static_cast<int32_t>(region.size()));
  EXPECT_EQ(LE32(region.data() + 4), 20u);
  EXPECT_EQ(TBytesV(region.begin() + 8, region.begin() + 28), Bytes(20, 4));
  // A new key replaces the cipher's.
  s->SetKey(Bytes(16, 5));
  EXPECT_EQ(Raised([&] { Decrypt(*s, stored); }).cls, "EInvalidEncData");
}

// ---------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------

// Builds a blob whose pieces have the given sizes in turn (the last repeated).
TBlob* BlobInPieces(const TBytesV& bytes, const std::vector<int32_t>& sizes) {
  auto* blob = new TBlob(false);
  size_t done = 0, i = 0;
  while (done < bytes.size()) {
    int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(sizes[std::min(i, sizes.size() - 1)]),
                                                      bytes.size() - done));
    PPieceHeader piece;
    TBlob::AllocPiece(piece, n);
    std::memcpy(TLxBlobData::BlobPieceData(piece), bytes.data() + done, static_cast<size_t>(n));
    piece->Used = n;
    blob->AppendPiece(piece);
    done += static_cast<size_t>(n);
    ++i;
  }
  blob->GetData()->SetIsNull(false);
  return blob;
}

TEST(ValueEncryption, RoundTripsOfEveryKind) {
  const std::vector<std::string> texts = {"", "x", "Encrypted column value", std::string(1000, 'q') + "end"};
  for (const auto& a : Algorithms()) {
    for (uint8_t mode : {hmHeaderAndHash, hmHeader, hmNoHeader}) {
      auto s = Settings(a, mode);
      for (const auto& text : texts) {
        const std::string where = Name(a, mode) + " length " + std::to_string(text.size());
        // 8-bit text.
        Variant enc;
        int32_t size = static_cast<int32_t>(text.size());
        TLxEncryptorUtils::EncryptFieldValue(*s, text.data(), ectString, enc, size);
        std::string hex = enc.AsString();
        EXPECT_EQ(static_cast<size_t>(size), hex.size()) << where;
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << where;
        Variant dec;
        TLxEncryptorUtils::DecryptFieldValue(*s, hex.data(), ectString, dec, size);
        EXPECT_EQ(dec.AsString(), text) << where;
        EXPECT_EQ(static_cast<size_t>(size), text.size()) << where;

        // 16-bit text: the clear bytes are UTF-16 code units.
        std::u16string wide(text.begin(), text.end());
        if (!wide.empty()) wide[0] = u'\u20AC';
        size = static_cast<int32_t>(wide.size() * 2);
        TLxEncryptorUtils::EncryptFieldValue(*s, wide.data(), ectWideString, enc, size);
        std::u16string whex = enc.AsWideString();
        EXPECT_EQ(static_cast<size_t>(size), whex.size()) << where;
        TLxEncryptorUtils::DecryptFieldValue(*s, whex.data(), ectWideString, dec, size);
        EXPECT_EQ(dec.AsWideString(), wide) << where;
        EXPECT_EQ(static_cast<size_t>(size), wide.size() * 2) << where;

        // Bytes.
        TBytesV raw = Bytes(text.size(), static_cast<uint32_t>(text.size()));
        EXPECT_EQ(Decrypt(*s, Encrypt(*s, raw)), raw) << where;

        // Memos: a byte array of 8-bit or 16-bit hexadecimal text.
        for (uint16_t code : {ectMemo, ectWideMemo}) {
          size = static_cast<int32_t>(raw.size());
          TLxEncryptorUtils::EncryptFieldValue(*s, raw.data(), code, enc, size);
          TBytesV memo = VarArrayToBytes(enc);
          EXPECT_EQ(static_cast<size_t>(size), memo.size()) << where;
          TLxEncryptorUtils::DecryptFieldValue(*s, memo.data(), code, dec, size);
          EXPECT_EQ(VarArrayToBytes(dec), raw) << where << " memo " << code;
          EXPECT_EQ(static_cast<size_t>(size), raw.size()) << where;
        }
      }
    }
  }
}

// Blobs decrypt in place over their piece chain: pieces smaller than a block,
// blocks split across two pieces, aligned pieces and a single piece.
TEST(ValueEncryption, BlobsDecryptInPlaceAcrossPieces) {
  const std::vector<std::vector<int32_t>> layouts = {{5}, {13}, {20, 7}, {33, 31}, {64}, {1 << 20}};
  for (const auto& a : Algorithms()) {
    for (uint8_t mode : {hmHeaderAndHash, hmHeader, hmNoHeader}) {
      auto s = Settings(a, mode);
      for (size_t n : {0u, 1u, 30u, 500u}) {
        TBytesV clear = Bytes(n, static_cast<uint32_t>(n + 17));
        TBytesV stored = Encrypt(*s, clear);
        for (const auto& layout : layouts) {
          TBlob* blob = BlobInPieces(stored, layout);
          Variant unused;
          int32_t size = -1;
          TLxEncryptorUtils::DecryptFieldValue(*s, blob, ectBlob, unused, size);
          EXPECT_EQ(blob->GetAsBytes(), clear) << Name(a, mode) << " n " << n << " piece " << layout[0];
          EXPECT_EQ(size, static_cast<int32_t>(n));
          EXPECT_FALSE(blob->GetIsNull());
          blob->Release();
        }
      }
    }
  }
}

TEST(ValueEncryption, SameValueTwiceDiffersAndBothDecrypt) {
  for (const auto& a : Algorithms()) {
    for (uint8_t mode : {hmHeaderAndHash, hmHeader}) {
      auto s = Settings(a, mode);
      TBytesV clear = Bytes(10, 1);
      TBytesV one = Encrypt(*s, clear), two = Encrypt(*s, clear);
      EXPECT_NE(one, two) << Name(a, mode);
      EXPECT_NE(TBytesV(one.begin() + 16, one.begin() + 24), TBytesV(two.begin() + 16, two.begin() + 24));
      EXPECT_EQ(Decrypt(*s, one), clear);
      EXPECT_EQ(Decrypt(*s, two), clear);
      // The filler differs too: the clear regions (same data) are not equal.
      TBytesV r1 = OpenRegion(a, one), r2 = OpenRegion(a, two);
      EXPECT_NE(TBytesV(r1.begin() + 18, r1.end() - (mode == hmHeaderAndHash ? 32 : 0)),
                TBytesV(r2.begin() + 18, r2.end() - (mode == hmHeaderAndHash ? 32 : 0)))
          << Name(a, mode);
    }
  }
}

TEST(ValueEncryption, VectorAndFillerComeFromTheSecureSource) {
  EXPECT_EQ(EncryptionRandomGenerator().ClassName(), "TGtSecureRandom");
  EXPECT_EQ(&EncryptionRandomGenerator(), static_cast<TGtRandomBase*>(&SharedRandomGenerator()));
}

TEST(ValueEncryption, PlainValuesPassThrough) {
  auto s = Settings(Algorithms()[4], hmHeaderAndHash);
  Variant out;
  // 8-bit text that is not the hexadecimal form of the header.
  for (std::string text : {std::string("plain text value"), std::string(""), std::string(40, 'A'),
                           std::string("C544E5292C9C42A5B94FE279127029"),  // 30 characters: too short
                           std::string("C544E5292C9C42A5B94FE279127029FF00")}) {
    int32_t size = static_cast<int32_t>(text.size());
    TLxEncryptorUtils::DecryptFieldValue(*s, text.data(), ectString, out, size);
    EXPECT_EQ(out.AsString(), text);
    EXPECT_EQ(size, static_cast<int32_t>(text.size()));
  }
  std::u16string wide = u"wide plain text";
  int32_t size = static_cast<int32_t>(wide.size());
  TLxEncryptorUtils::DecryptFieldValue(*s, wide.data(), ectWideString, out, size);
  EXPECT_EQ(out.AsWideString(), wide);
  // Bytes shorter than the header, or not beginning with it.
  for (const TBytesV& raw : {TBytesV(FormatHeader, FormatHeader + 15), Bytes(100, 2)})
    EXPECT_EQ(Decrypt(*s, raw), raw);
  // Blobs: empty, or not beginning with the header, stay as they are.
  for (const TBytesV& raw : {TBytesV(), Bytes(64, 3)}) {
    TBlob* blob = BlobInPieces(raw, {7});
    TLxEncryptorUtils::DecryptFieldValue(*s, blob, ectBlob, out, size);
    EXPECT_EQ(blob->GetAsBytes(), raw);
    blob->Release();
  }
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

// Every byte of the stored hash is checked: one changed byte anywhere in it
// raises the hash error.
TEST(ValueEncryption, EveryChangedHashByteIsRefused) {
  for (const auto& a : Algorithms()) {
    auto s = Settings(a, hmHeaderAndHash);
    TBytesV clear = Bytes(45, 8);
    TBytesV stored = Encrypt(*s, clear);
    TBytesV region = OpenRegion(a, stored);
    for (size_t j = region.size() - 32; j < region.size(); ++j) {
      TBytesV changed = region;
      changed[j] ^= 0x01;
      TBytesV bad = SealRegion(a, stored, changed);
      TRaised r = Raised([&] { Decrypt(*s, bad); });
      EXPECT_EQ(r.cls, "EInvalidHash") << a.name << " byte " << j;
      EXPECT_EQ(r.message, "Encrypted data is corrupt - Invalid hash");
    }
    // A changed data byte shows the same way.
    TBytesV changed = region;
    changed[8] ^= 0x80;
    EXPECT_EQ(Raised([&] { Decrypt(*s, SealRegion(a, stored, changed)); }).cls, "EInvalidHash") << a.name;
    // The untouched value still decrypts.
    EXPECT_EQ(Decrypt(*s, SealRegion(a, stored, region)), clear);
  }
}

// A blob whose hash fails keeps its stored bytes.
TEST(ValueEncryption, BlobWithABadHashIsLeftAsStored) {
  for (const auto& a : Algorithms()) {
    auto s = Settings(a, hmHeaderAndHash);
    TBytesV stored = Encrypt(*s, Bytes(300, 6));
    TBytesV region = OpenRegion(a, stored);
    region[region.size() - 1] ^= 0x40;
    TBytesV bad = SealRegion(a, stored, region);
    TBlob* blob = BlobInPieces(bad, {11});
    Variant out;
    int32_t size = 0;
    EXPECT_EQ(Raised([&] { TLxEncryptorUtils::DecryptFieldValue(*s, blob, ectBlob, out, size); }).cls,
              "EInvalidHash")
        << a.name;
    EXPECT_EQ(blob->GetAsBytes(), bad) << a.name;
    blob->Release();
  }
}

TEST(ValueEncryption, WrongKeyIsRefused) {
  TBytesV otherKey = PasswordKey();
  // Not the low bits, which DES takes as parity.
  otherKey[0] ^= 0x10;
  otherKey[20] ^= 0x10;
  for (const auto& a : Algorithms()) {
    for (uint8_t mode : {hmHeaderAndHash, hmHeader}) {
      auto s = Settings(a, mode);
      auto wrong = Settings(a, mode, otherKey);
      TBytesV stored = Encrypt(*s, Bytes(12, 5));
      TRaised r = Raised([&] { Decrypt(*wrong, stored); });
      EXPECT_EQ(r.cls, "EInvalidEncData") << Name(a, mode);
      EXPECT_EQ(r.message, "Encrypted data is corrupt");
      TBlob* blob = BlobInPieces(stored, {9});
      Variant out;
      int32_t size = 0;
      EXPECT_EQ(Raised([&] { TLxEncryptorUtils::DecryptFieldValue(*wrong, blob, ectBlob, out, size); }).cls,
                "EInvalidEncData")
          << Name(a, mode);
      EXPECT_EQ(blob->GetAsBytes(), stored) << Name(a, mode);
      blob->Release();
    }
  }
}

// Lengths: a region that is not whole blocks, one shorter than a block or
// than marker, length and hash, and a length field beyond the region.
TEST(ValueEncryption, TruncatedAndOversizedValuesAreRefused) {
  for (const auto& a : Algorithms()) {
    for (uint8_t mode : {hmHeaderAndHash, hmHeader}) {
      auto s = Settings(a, mode);
      const std::string where = Name(a, mode);
      const size_t h = mode == hmHeaderAndHash ? 32 : 0;
      TBytesV stored = Encrypt(*s, Bytes(50, 7));

      // One byte short: not whole blocks (bytes, 8-bit text, blob).
      TBytesV cut(stored.begin(), stored.end() - 1);
      TRaised r = Raised([&] { Decrypt(*s, cut); });
      EXPECT_EQ(r.cls, "Exception") << where;
      EXPECT_EQ(r.message, "Invalid encrypted data size") << where;
      std::string hex(cut.size() * 2, ' ');
      static const char digits[] = "0123456789ABCDEF";
      for (size_t i = 0; i < cut.size(); ++i) {
        hex[2 * i] = digits[cut[i] >> 4];
        hex[2 * i + 1] = digits[cut[i] & 15];
      }
      Variant out;
      int32_t size = static_cast<int32_t>(hex.size());
      EXPECT_EQ(Raised([&] { TLxEncryptorUtils::DecryptFieldValue(*s, hex.data(), ectString, out, size); }).message,
                "Invalid encrypted data size")
          << where;
      TBlob* blob = BlobInPieces(cut, {10});
      EXPECT_EQ(Raised([&] { TLxEncryptorUtils::DecryptFieldValue(*s, blob, ectBlob, out, size); }).message,
                "Invalid encrypted data size")
          << where;
      EXPECT_EQ(blob->GetAsBytes(), cut);
      blob->Release();

      // Shorter than 32 + H bytes.
      TBytesV tiny(stored.begin(), stored.begin() + static_cast<ptrdiff_t>(31 + h));
      EXPECT_EQ(Raised([&] { Decrypt(*s, tiny); }).message, "Invalid encrypted data size") << where;

      // A region shorter than one block: the 8 bytes after the vector of a
      // 16- or 32-byte block cipher. Rounding it up would read past the value.
      if (a.block > 8 && h == 0) {
        TBytesV shortRegion(stored.begin(), stored.begin() + 32);
        EXPECT_EQ(Raised([&] { Decrypt(*s, shortRegion); }).message, "Invalid encrypted data size") << where;
      }

      // A length field beyond the region, up to the largest 32-bit value.
      TBytesV region = OpenRegion(a, stored);
      const uint32_t room = static_cast<uint32_t>(region.size() - 8 - h);
      for (uint32_t n : {room + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        TBytesV changed = region;
        std::memcpy(changed.data() + 4, &n, 4);
        TBytesV bad = SealRegion(a, stored, changed);
        r = Raised([&] { Decrypt(*s, bad); });
        EXPECT_EQ(r.cls, "EInvalidEncData") << where << " n " << n;
        TBlob* b = BlobInPieces(bad, {7});
        EXPECT_EQ(Raised([&] { TLxEncryptorUtils::DecryptFieldValue(*s, b, ectBlob, out, size); }).cls,
                  "EInvalidEncData");
        EXPECT_EQ(b->GetAsBytes(), bad);
        b->Release();
      }
      // The largest length that fits is read (the hash then fails in mode 0).
      TBytesV changed = region;
      std::memcpy(changed.data() + 4, &room, 4);
      r = Raised([&] { Decrypt(*s, SealRegion(a, stored, changed)); });
      EXPECT_EQ(r.cls, h ? "EInvalidHash" : "(none)") << where;
    }
  }
}

// Fixed-length binary columns pad the stored value with zeros: they are
// dropped. What remains must still be whole blocks holding the value.
TEST(ValueEncryption, ZeroPaddedBytesValues) {
  for (const auto& a : Algorithms()) {
    for (uint8_t mode : {hmHeaderAndHash, hmHeader}) {
      auto s = Settings(a, mode);
      TBytesV clear = Bytes(21, 11);
      TBytesV padded = Encrypt(*s, clear);
      padded.resize(padded.size() + 45, 0);
      EXPECT_EQ(Decrypt(*s, padded), clear) << Name(a, mode);
    }
  }
  // Header, vector, one block of data and zeros: the zeros go, and one block
  // cannot hold marker, length and a 32-byte hash.
  auto s = Settings(Algorithms()[2], hmHeaderAndHash);
  TBytesV v(FormatHeader, FormatHeader + 16);
  TBytesV tail = Bytes(8 + 16, 12);
  v.insert(v.end(), tail.begin(), tail.end());
  v.resize(v.size() + 48, 0);
  EXPECT_EQ(Raised([&] { Decrypt(*s, v); }).message, "Invalid encrypted data size");
}

TEST(ValueEncryption, KeyIsNeeded) {
  for (const auto& a : Algorithms()) {
    TValueEncryptor s;
    s.SetEncryptionAlgorithm(a.code);
    s.SetHashObject(0, std::make_unique<THash_SHA2_256>());
    TRaised r = Raised([&] { Encrypt(s, Bytes(4, 1)); });
    EXPECT_EQ(r.cls, "Exception") << a.name;
    EXPECT_EQ(r.message, "Key is invalid. Set Key or Password first") << a.name;
    s.SetPasswordKey(PasswordKey());
    TBytesV stored = Encrypt(s, Bytes(4, 1));
    s.ClearPassword();
    EXPECT_EQ(Raised([&] { Decrypt(s, stored); }).message, "Key is invalid. Set Key or Password first");
  }
}

TEST(ValueEncryption, OtherTypeCodesAreRefused) {
  auto s = Settings(Algorithms()[0], hmHeaderAndHash);
  uint8_t data[4] = {};
  for (uint16_t code : {0, 2, 5, 28, 31}) {
    Variant out;
    int32_t size = 4;
    EXPECT_EQ(Raised([&] { TLxEncryptorUtils::EncryptFieldValue(*s, data, code, out, size); }).message,
              "Data type can't be encrypted: " + std::to_string(code));
  }
  Variant out;
  int32_t size = 4;
  EXPECT_EQ(Raised([&] { TLxEncryptorUtils::DecryptFieldValue(*s, data, 7, out, size); }).message,
            "Data type can't be encrypted: 7");
}

// The handlers as a parameter stores them: text and blob parameters hold the
// stored format, which the decryption handler reads back.
TEST(ValueEncryption, ParameterHandlers) {
  auto s = Settings(Algorithms()[5], hmHeaderAndHash);
  TValueCryptHandler decrypt = TLxEncryptorUtils::GetDecryptHandler(*s);

  TParamDesc text;
  text.SetDataType(dtString);
  text.SetEncryptor(TLxEncryptorUtils::GetEncryptHandler(*s));
  text.SetValue(Variant(std::string("card 4111")));
  Variant stored;
  text.GetValue(stored);
  std::string hex = stored.AsString();
  EXPECT_EQ(hex.substr(0, 32), "C544E5292C9C42A5B94FE27912702901");
  Variant clear;
  int32_t size = static_cast<int32_t>(hex.size());
  decrypt(hex.data(), ectString, clear, size);
  EXPECT_EQ(clear.AsString(), "card 4111");

  TParamDesc blobParam;
  blobParam.SetDataType(dtBlob);
  blobParam.SetEncryptor(TLxEncryptorUtils::GetEncryptHandler(*s));
  auto* blob = new TBlob(false);
  blob->SetAsBytes(Bytes(200, 3));
  blobParam.SetObject(blob);
  auto* encrypted = dynamic_cast<TBlob*>(blobParam.GetObject());
  ASSERT_NE(encrypted, nullptr);
  EXPECT_EQ(encrypted->GetSize(), 24 + 8 * ((32 + 200 + 8) / 8 + 1));
  decrypt(encrypted, ectBlob, clear, size);
  EXPECT_EQ(encrypted->GetAsBytes(), Bytes(200, 3));
  blob->Release();
}

}  // namespace
