/*
 * Encrypts and decrypts field values and blobs under the settings of a TValueEncryptor, which
 * holds the keys, the hash objects and a cipher built on first use. Setters drop that cipher, and
 * EnsureCipher builds and keys it again before the other helpers rely on it. With a header, a
 * stored value is 16 recognition bytes, 8 vector bytes and an encrypted region of marker, length,
 * data, random fill and, in one mode, a hash at the very end. Decryption passes values without the
 * header through unchanged, while blobs are decrypted in place. The shared cipher and work buffer
 * mean that operations on one settings object must not overlap.
 */
#include "access/LxEncryption.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/MemData.h"
#include "core/MemUtils.h"
#include "platform/ScopeGuard.h"
#include "transport/LxCipher.h"

// Decryption recognises a stored value by these bytes, so changing one would make every value
// already stored count as plain.
const uint8_t FormatHeader[16] = {0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C, 0x42, 0xA5,
                                  0xB9, 0x4F, 0xE2, 0x79, 0x12, 0x70, 0x29, 0x01};

namespace {

// Offsets of the stored format.
constexpr int32_t kVectorOffset = 16;
// Only 8 bytes of the vector are stored, even for ciphers with larger blocks; SetVector fills up
// the rest.
constexpr int32_t kVectorSize = 8;
// Encryption starts here, after 16 + 8 bytes. The marker, the length and the data behind it are
// all inside the encrypted region.
constexpr int32_t kRegionOffset = 24;
constexpr int32_t kLengthOffset = 28;
constexpr int32_t kDataOffset = 32;
// Two digits for each header byte, 32 characters in all.
constexpr int32_t kHeaderHexChars = 2 * static_cast<int32_t>(sizeof(FormatHeader));

// Writes the low byte first on every machine, so stored values can be moved between platforms: 300
// becomes 2C 01 00 00.
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Zeroes before clearing, because clear alone only sets the size and leaves the bytes in memory.
void WipeBytes(std::vector<uint8_t>& v) {
  SecureZero(v.data(), v.size());
  v.clear();
}

[[noreturn]] void RaiseCantEncrypt(uint16_t typeCode) {
  throw Exception(Format(SCantEncryptDataType, std::to_string(typeCode)));
}

[[noreturn]] void RaiseSize() { throw Exception(mvconsts::sinvalidencdatasize); }

// Hexadecimal text as bytes; a pair cut off or a character that is not a
// digit ends the conversion.
std::vector<uint8_t> HexToBytesA(const char* text, int32_t chars) {
  // An odd last digit has no partner and is left out: 3 characters give 1 byte. The second resize
  // cuts the result to the bytes actually converted.
  std::vector<uint8_t> bytes(static_cast<size_t>(chars / 2));
  bytes.resize(static_cast<size_t>(HexToBinA(text, chars, bytes.data(), static_cast<int32_t>(bytes.size()))));
  return bytes;
}
std::vector<uint8_t> HexToBytesW(const char16_t* text, int32_t chars) {
  std::vector<uint8_t> bytes(static_cast<size_t>(chars / 2));
  bytes.resize(static_cast<size_t>(HexToBinW(text, chars, bytes.data(), static_cast<int32_t>(bytes.size()))));
  return bytes;
}

// True when the first 32 characters of the hexadecimal text are the header.
template <class C>
bool HexStartsWithHeader(const C* text, int32_t chars) {
  // Shorter text can't hold the header, and reading 32 characters from it would run past its end.
  if (chars < kHeaderHexChars) return false;
  uint8_t head[sizeof(FormatHeader)];
  int32_t n;
  if constexpr (sizeof(C) == 1)
    n = HexToBinA(reinterpret_cast<const char*>(text), kHeaderHexChars, head, sizeof(head));
  else
    n = HexToBinW(reinterpret_cast<const char16_t*>(text), kHeaderHexChars, head, sizeof(head));
  // The count is compared first: after a character that is not a digit, part of head would be
  // unset.
  return n == static_cast<int32_t>(sizeof(head)) && std::memcmp(head, FormatHeader, sizeof(head)) == 0;
}

std::string BytesToHexA(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.size() * 2, '\0');
  BinToHexA(bytes.data(), text.data(), static_cast<int32_t>(bytes.size()));
  return text;
}
std::u16string BytesToHexW(const std::vector<uint8_t>& bytes) {
  std::u16string text(bytes.size() * 2, u'\0');
  BinToHexW(bytes.data(), text.data(), static_cast<int32_t>(bytes.size()));
  return text;
}

std::u16string BytesToWide(const uint8_t* p, size_t n) {
  // An odd count rounds up, so 5 bytes give 3 units and the unused byte of the last one stays
  // zero.
  std::u16string s((n + 1) / 2, u'\0');
  if (n > 0) std::memcpy(s.data(), p, n);
  return s;
}

// Walks the bytes of a blob's piece chain from a position, block by block:
// a block inside one piece is handed over in place, one that spans pieces is
// gathered into a work buffer and scattered back afterwards.
class TPieceWalker {
 public:
  // A position at the very end of a piece belongs to the next one, and empty pieces are skipped.
  // Beyond the chain FPiece is null, which Block then reports.
  TPieceWalker(PPieceHeader first, int64_t position) : FPiece(first) {
    while (FPiece != nullptr && position >= FPiece->Used) {
      position -= FPiece->Used;
      FPiece = FPiece->Next;
    }
    FOffset = static_cast<int32_t>(position);
  }

  // Runs f(block, count) over count bytes from the position; the chain must
  // hold them.
  template <class F>
  void Block(int32_t count, uint8_t* work, F&& f) {
    Settle();
    LX_ASSERT(FPiece != nullptr, "Blob piece chain shorter than its size");
    // The common case: the block lies in one piece and is changed where it is, without a copy.
    if (FPiece->Used - FOffset >= count) {
      f(TLxBlobData::BlobPieceData(FPiece) + FOffset, count);
      FOffset += count;
      return;
    }
    // The copy remembers where the block starts. With 10 bytes left in this piece and a block of
    // 16, 10 and 6 bytes are gathered, f changes them in work, and the same 10 and 6 places are
    // written back. work must hold count bytes.
    TPieceWalker start = *this;
    Move(work, count, true);
    f(work, count);
    start.Move(work, count, false);
    *this = start;
  }

 private:
  void Settle() {
    while (FPiece != nullptr && FOffset >= FPiece->Used) {
      FPiece = FPiece->Next;
      FOffset = 0;
    }
  }
  // Copies count bytes out of the chain (gather) or into it, advancing.
  void Move(uint8_t* buffer, int32_t count, bool gather) {
    int32_t done = 0;
    while (done < count) {
      Settle();
      LX_ASSERT(FPiece != nullptr, "Blob piece chain shorter than its size");
      // Takes what is still wanted or what the piece has left, whichever is less, so a block may
      // span more than two pieces.
      int32_t n = std::min(count - done, FPiece->Used - FOffset);
      uint8_t* p = TLxBlobData::BlobPieceData(FPiece) + FOffset;
      if (gather)
        std::memcpy(buffer + done, p, static_cast<size_t>(n));
      else
        std::memcpy(p, buffer + done, static_cast<size_t>(n));
      done += n;
      FOffset += n;
    }
  }

  PPieceHeader FPiece;
  int32_t FOffset = 0;
};

// Removes count bytes from the front of a piece chain.
void DropFront(PPieceHeader piece, int32_t count) {
  // Pieces that become empty stay in the chain with Used at 0. Dropping 32 bytes from pieces of 20
  // and 100 leaves 0 and 88.
  for (; piece != nullptr && count > 0; piece = piece->Next) {
    int32_t n = std::min(count, piece->Used);
    uint8_t* p = TLxBlobData::BlobPieceData(piece);
    // The source and the target overlap, which memmove allows and memcpy does not.
    std::memmove(p, p + n, static_cast<size_t>(piece->Used - n));
    piece->Used -= n;
    count -= n;
  }
}

}  // namespace

TGtRandomBase& EncryptionRandomGenerator() { return SharedRandomGenerator(); }

// ---------------------------------------------------------------------------
// TValueEncryptor
// ---------------------------------------------------------------------------

TValueEncryptor::~TValueEncryptor() {
  WipeBytes(FKey);
  WipeBytes(FPasswordKey);
}

void TValueEncryptor::SetEncryptionAlgorithm(uint8_t value) {
  // An unchanged value keeps the cipher, which saves building and keying it again.
  if (value == FEncryptionAlgorithm) return;
  FEncryptionAlgorithm = value;
  DropCipher();
}

void TValueEncryptor::SetHashObject(int32_t index, std::unique_ptr<THashAlgorithm> hash) {
  LX_ASSERT(index >= 0 && index < 4, "Hash index out of range");
  // FHash only points into FHashes, so it is cleared before the object it points to is destroyed.
  // EnsureCipher sets it again.
  if (FHash == FHashes[index].get()) FHash = nullptr;
  FHashes[index] = std::move(hash);
}

THashAlgorithm* TValueEncryptor::GetHashObject(int32_t index) const {
  LX_ASSERT(index >= 0 && index < 4, "Hash index out of range");
  return FHashes[index].get();
}

// An empty key is allowed and makes KeyCipher turn to the password key. The cipher is dropped
// because it still works with the old key.
void TValueEncryptor::SetKey(const std::vector<uint8_t>& key) {
  WipeBytes(FKey);
  FKey = key;
  DropCipher();
}

void TValueEncryptor::SetPasswordKey(const std::vector<uint8_t>& key) {
  WipeBytes(FPasswordKey);
  FPasswordKey = key;
  // A separate flag, so that a password key that was set but is too short is told apart from none
  // at all.
  FHasPassword = true;
  DropCipher();
}

void TValueEncryptor::ClearPassword() {
  WipeBytes(FPasswordKey);
  FHasPassword = false;
  DropCipher();
}

// ---------------------------------------------------------------------------
// TLxEncryptorUtils
// ---------------------------------------------------------------------------

void TLxEncryptorUtils::EnsureCipher(TValueEncryptor& settings) {
  LX_ASSERT(settings.FHashAlgorithm < 4, "Invalid hash algorithm");
  // Looked up on each call, as the algorithm number or the hash object may have changed since. It
  // may be null here; HashSize raises only when the header mode needs a hash.
  settings.FHash = settings.FHashes[settings.FHashAlgorithm].get();
  if (!settings.FCipher) {
    std::unique_ptr<TSymmetricAlgorithm> cipher;
    switch (settings.FEncryptionAlgorithm) {
      case eaTripleDES:
        cipher = std::make_unique<TCipher_3DES>();
        break;
      case eaBlowfish:
        cipher = std::make_unique<TCipher_Blowfish>();
        break;
      // The three AES sizes share one class; the length of the key given in KeyCipher tells them
      // apart.
      case eaAES128:
      case eaAES192:
      case eaAES256:
        cipher = std::make_unique<TCipher_Rijndael>();
        break;
      case eaCast128:
        cipher = std::make_unique<TCipher_Cast128>();
        break;
      case eaRC4:
        cipher = std::make_unique<TCipher_RC4>();
        break;
      default:
        LX_ASSERT(false, "Invalid encryption algorithm");
    }
    cipher->SetMode(cmCBC);
    settings.FCipher = std::move(cipher);
  }
  // RC4 is a stream cipher whose state moves on with each byte, so it is keyed anew for each
  // value. The block ciphers keep their key and only get a new vector.
  if (!settings.FCipher->GetKeySet() || settings.FEncryptionAlgorithm == eaRC4) KeyCipher(settings);
}

void TLxEncryptorUtils::KeyCipher(TValueEncryptor& settings) {
  TSymmetricAlgorithm& cipher = *settings.FCipher;
  // A key set directly goes before the password key and is used whole, whatever the algorithm.
  if (!settings.FKey.empty()) {
    cipher.SetKey(settings.FKey);
    return;
  }
  if (!settings.FHasPassword) throw Exception(mvconsts::sinvalidkey);
  // AES-256 takes all 32 bytes, and copying from a shorter key would read past its end.
  LX_ASSERT(settings.FPasswordKey.size() >= 32, "The password key is shorter than 32 bytes");
  size_t k;
  switch (settings.FEncryptionAlgorithm) {
    case eaAES128:
      k = 16;
      break;
    case eaAES192:
      k = 24;
      break;
    case eaAES256:
      k = 32;
      break;
    default:
      // Other ciphers take as much as their own key size says, but no more than the 32 bytes known
      // to be there.
      k = std::min<size_t>(static_cast<size_t>(cipher.GetKeySize()), 32);
  }
  std::vector<uint8_t> key(settings.FPasswordKey.begin(), settings.FPasswordKey.begin() + static_cast<ptrdiff_t>(k));
  // The copy is wiped even when SetKey raises.
  auto wipe = OnScopeExit([&] { WipeBytes(key); });
  cipher.SetKey(key);
}

int32_t TLxEncryptorUtils::HashSize(const TValueEncryptor& settings) {
  // Zero in the other modes lets the callers use one formula for both layouts. FHash must be
  // current, so EnsureCipher has to run first.
  if (settings.FHeaderMode != hmHeaderAndHash) return 0;
  LX_ASSERT(settings.FHash != nullptr, "No hash object for the chosen hash algorithm");
  return settings.FHash->GetHashSize();
}

// The 8 stored bytes become the start of the vector; the rest of it is zeros,
// as a freshly keyed cipher has it.
void TLxEncryptorUtils::SetVector(TValueEncryptor& settings, const uint8_t* vector8) {
  TSymmetricAlgorithm& cipher = *settings.FCipher;
  // With a block of 16 the vector is the 8 stored bytes and 8 zeros; with a block of 8 the stored
  // bytes fill it. The block must not be smaller than 8, or the copy would overrun.
  std::vector<uint8_t> iv(static_cast<size_t>(cipher.GetCipherBlockSize()), 0);
  std::memcpy(iv.data(), vector8, kVectorSize);
  cipher.SetIVBytes(iv);
}

// On entry size is the length of the clear data, on return that of the stored bytes.
void TLxEncryptorUtils::EncryptBytes(TValueEncryptor& settings, const void* data, int32_t& size,
                                     std::vector<uint8_t>& bytes) {
  LX_ASSERT(size >= 0 && (data != nullptr || size == 0), "EncryptBytes without data");
  EnsureCipher(settings);
  TSymmetricAlgorithm& cipher = *settings.FCipher;
  const int64_t n = size;
  if (settings.FHeaderMode == hmNoHeader) {
    bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
    // Without a header there is no place for a vector, so the value starts from the cleared one,
    // as it does in decryption. The result is as long as the input.
    cipher.ClearIV();
    cipher.EncryptBuffer(bytes.data(), bytes.data(), size);
    size = static_cast<int32_t>(bytes.size());
    return;
  }
  const int64_t h = HashSize(settings);
  const int64_t b = cipher.GetCipherBlockSize();
  // Rounds up to whole blocks and adds a block even when the sum already fits. With b = 16, h = 20
  // and n = 100 the sum is 128, so region is 16 * 9 = 144 and total is 168.
  const int64_t region = b * ((h + n + 8) / b + 1);
  const int64_t total = kRegionOffset + region;
  // The hexadecimal forms double the length, the 16-bit memo form doubles it
  // again: every form must stay within 32-bit sizes.
  if (total * 4 > INT32_MAX) throw Exception(Format(mvconsts::svaluetoolarge, std::to_string(n)));
  bytes.assign(static_cast<size_t>(total), 0);
  uint8_t* p = bytes.data();
  std::memcpy(p, FormatHeader, sizeof(FormatHeader));
  TGtRandomBase& random = EncryptionRandomGenerator();
  // A new vector for each value makes equal values differ once stored. It has to be drawn before
  // SetVector hands it to the cipher.
  random.Fill(p + kVectorOffset, kVectorSize);
  SetVector(settings, p + kVectorOffset);
  StoreLE32(p + kRegionOffset, BlockMarker);
  StoreLE32(p + kLengthOffset, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(p + kDataOffset, data, static_cast<size_t>(n));
  // Fills everything behind the data, the place of the hash included, which is written over it
  // next. In the example above that is 36 bytes, of which the hash takes the last 20.
  random.Fill(p + kDataOffset + n, static_cast<int32_t>(region - 8 - n));
  if (h > 0) {
    THashAlgorithm& hash = *settings.FHash;
    hash.Initialize();
    // The hash covers the clear data only, not the length or the fill, and DecryptStored computes
    // it over the same bytes.
    std::vector<uint8_t> digest = hash.ComputeHashRange(data, 0, size);
    std::memcpy(p + total - h, digest.data(), static_cast<size_t>(h));
  }
  // Encrypts in place from offset 24 on, after everything is written; the header and the vector
  // before it stay readable, as decryption needs them first.
  cipher.EncryptBufferAt(p, kRegionOffset, static_cast<int32_t>(region), p, kRegionOffset);
  size = static_cast<int32_t>(total);
}

void TLxEncryptorUtils::EncryptFieldValue(TValueEncryptor& settings, const void* data, uint16_t typeCode,
                                          Variant& result, int32_t& size) {
  if (typeCode != ectString && typeCode != ectWideString && typeCode != ectBytes && typeCode != ectMemo &&
      typeCode != ectWideMemo)
    RaiseCantEncrypt(typeCode);
  std::vector<uint8_t> bytes;
  EncryptBytes(settings, data, size, bytes);
  switch (typeCode) {
    case ectString:
      result = Variant(BytesToHexA(bytes));
      size = static_cast<int32_t>(2 * bytes.size());
      break;
    case ectWideString:
      result = Variant(BytesToHexW(bytes));
      // Counted in 16-bit characters here, but in bytes for the wide memo below: 168 stored bytes
      // give 336 for a wide string and 672 for a wide memo.
      size = static_cast<int32_t>(2 * bytes.size());
      break;
    case ectBytes:
      // size already holds the number of stored bytes, set by EncryptBytes.
      result = BytesToVarArray(bytes.data(), bytes.size());
      break;
    case ectMemo: {
      std::string hex = BytesToHexA(bytes);
      result = BytesToVarArray(hex.data(), hex.size());
      size = static_cast<int32_t>(2 * bytes.size());
      break;
    }
    case ectWideMemo: {
      std::u16string hex = BytesToHexW(bytes);
      result = BytesToVarArray(hex.data(), hex.size() * 2);
      size = static_cast<int32_t>(4 * bytes.size());
      break;
    }
  }
}

// The region must be whole blocks, at least one, and hold the marker, the
// length and the hash.
void TLxEncryptorUtils::CheckRegion(TValueEncryptor& settings, int64_t region) {
  const int64_t b = settings.FCipher->GetCipherBlockSize();
  // A region of 0 would pass the remainder test, hence the test for one block.
  if (region % b != 0 || region < b || region < 8 + HashSize(settings)) RaiseSize();
}

// Checks and decrypts a stored value held in bytes (the header already
// recognised); offset and count locate the clear data within bytes.
void TLxEncryptorUtils::DecryptStored(TValueEncryptor& settings, std::vector<uint8_t>& bytes, bool trimZeros,
                                      int32_t& offset, int32_t& count) {
  TSymmetricAlgorithm& cipher = *settings.FCipher;
  const int64_t h = HashSize(settings);
  const int64_t length = static_cast<int64_t>(bytes.size());
  // Must come before the bytes at fixed offsets are read, and keeps the region from becoming
  // negative.
  if (length < kDataOffset + h) RaiseSize();
  const int64_t b = cipher.GetCipherBlockSize();
  int64_t region = length - kRegionOffset;
  if (trimZeros) {
    // Fixed-length binary columns pad the value with zeros.
    while (region > b && bytes[static_cast<size_t>(kRegionOffset + region - 1)] == 0) --region;
    // The encrypted bytes may themselves end in zeros, and rounding up gives those back. With b =
    // 16, a region of 144 that was trimmed to 142 becomes 144 again.
    region = (region + b - 1) / b * b;
    // Rounding up must not reach past the stored bytes.
    if (region > length - kRegionOffset) RaiseSize();
  }
  CheckRegion(settings, region);
  uint8_t* p = bytes.data();
  SetVector(settings, p + kVectorOffset);
  // Only the first block is decrypted at first: it holds the length, which is checked before the
  // rest is worked on.
  cipher.DecryptBufferAt(p, kRegionOffset, static_cast<int32_t>(b), p, kRegionOffset);
  // Kept in 64 bits, so a length above the 32-bit signed range stays positive and fails the next
  // test.
  const int64_t n = LoadLE32(p + kLengthOffset);
  // The data must end before the hash. With a region of 144 and a hash of 20 the largest length is
  // 116. Later code uses n as a size without testing it again.
  if (n > region - 8 - h) throw EInvalidEncData(mvconsts::sinvalidencdata);
  // Continues the chain of the first block, so the vector must not be set between the two calls.
  // With a region of one block this call gets 0 bytes.
  cipher.DecryptBufferAt(p, static_cast<int32_t>(kRegionOffset + b), static_cast<int32_t>(region - b), p,
                         static_cast<int32_t>(kRegionOffset + b));
  if (h > 0) {
    THashAlgorithm& hash = *settings.FHash;
    hash.Initialize();
    std::vector<uint8_t> digest = hash.ComputeHashRange(p, kDataOffset, static_cast<int32_t>(n));
    // Compares in a time that does not depend on where the first difference lies.
    if (!ConstantTimeEqual(digest.data(), p + kRegionOffset + region - h, static_cast<size_t>(h)))
      throw EInvalidHash(mvconsts::sinvalidhash);
  }
  offset = kDataOffset;
  count = static_cast<int32_t>(n);
}

void TLxEncryptorUtils::DecryptFieldValue(TValueEncryptor& settings, const void* data, uint16_t typeCode,
                                          Variant& result, int32_t& size) {
  if (typeCode != ectString && typeCode != ectWideString && typeCode != ectBytes && typeCode != ectBlob &&
      typeCode != ectMemo && typeCode != ectWideMemo)
    RaiseCantEncrypt(typeCode);
  EnsureCipher(settings);
  // For a blob, data points to the TBlob itself, which is decrypted in place; result is not
  // touched.
  if (typeCode == ectBlob) {
    LX_ASSERT(data != nullptr, "DecryptFieldValue without a blob");
    DecryptBlob(settings, *static_cast<TBlob*>(const_cast<void*>(data)), size);
    return;
  }
  LX_ASSERT(size >= 0 && (data != nullptr || size == 0), "DecryptFieldValue without data");
  // Without headers nothing marks a value as encrypted, so each one is taken to be.
  const bool headed = settings.FHeaderMode != hmNoHeader;

  // The stored bytes, when the value is encrypted.
  std::vector<uint8_t> bytes;
  bool encrypted = false;
  switch (typeCode) {
    case ectString:
    case ectMemo: {
      const char* text = static_cast<const char*>(data);
      if (!headed || HexStartsWithHeader(text, size)) {
        bytes = HexToBytesA(text, size);
        encrypted = true;
      }
      break;
    }
    case ectWideString:
    case ectWideMemo: {
      const char16_t* text = static_cast<const char16_t*>(data);
      // The size of a wide string counts characters, that of a wide memo counts bytes.
      const int32_t chars = typeCode == ectWideString ? size : size / 2;
      if (!headed || HexStartsWithHeader(text, chars)) {
        bytes = HexToBytesW(text, chars);
        encrypted = true;
      }
      break;
    }
    case ectBytes: {
      const uint8_t* raw = static_cast<const uint8_t*>(data);
      if (!headed || (size >= static_cast<int32_t>(sizeof(FormatHeader)) &&
                      std::memcmp(raw, FormatHeader, sizeof(FormatHeader)) == 0)) {
        // The decryption works on this copy, so the caller's data stays as it was.
        bytes.assign(raw, raw + size);
        encrypted = true;
      }
      break;
    }
  }

  if (!encrypted) {
    // A plain value stored before encryption was switched on.
    switch (typeCode) {
      case ectString:
        result = Variant(std::string(static_cast<const char*>(data), static_cast<size_t>(size)));
        break;
      case ectWideString:
        result = Variant(std::u16string(static_cast<const char16_t*>(data), static_cast<size_t>(size)));
        break;
      default:
        result = BytesToVarArray(data, static_cast<size_t>(size));
    }
    return;
  }

  // The clear bytes are wiped however the decryption ends.
  auto wipe = OnScopeExit([&] { SecureZero(bytes.data(), bytes.size()); });
  int32_t offset = 0;
  int32_t count = static_cast<int32_t>(bytes.size());
  if (headed) {
    // Only raw bytes may carry zero padding from the column; the text forms are taken at their
    // full length.
    DecryptStored(settings, bytes, typeCode == ectBytes, offset, count);
  } else {
    settings.FCipher->ClearIV();
    settings.FCipher->DecryptBuffer(bytes.data(), bytes.data(), count);
  }
  const uint8_t* clear = bytes.data() + offset;
  switch (typeCode) {
    case ectString:
      result = Variant(std::string(reinterpret_cast<const char*>(clear), static_cast<size_t>(count)));
      break;
    case ectWideString:
      result = Variant(BytesToWide(clear, static_cast<size_t>(count)));
      break;
    default:
      result = BytesToVarArray(clear, static_cast<size_t>(count));
  }
  // The number of clear bytes, without the header, the fill and the hash.
  size = count;
}

void TLxEncryptorUtils::DecryptBlob(TValueEncryptor& settings, TBlob& blob, int32_t& size) {
  TSymmetricAlgorithm& cipher = *settings.FCipher;
  const int64_t length = blob.GetSize();
  const int64_t b = cipher.GetCipherBlockSize();
  // One block is enough, as the walker gathers a single block at a time, and only when it crosses
  // a piece boundary.
  settings.FWorkBuffer.assign(static_cast<size_t>(b), 0);
  uint8_t* work = settings.FWorkBuffer.data();

  if (settings.FHeaderMode == hmNoHeader) {
    if (length > INT32_MAX) RaiseSize();
    cipher.ClearIV();
    TPieceWalker walker(blob.FirstPiece(), 0);
    for (int64_t pos = 0; pos < length; pos += b) {
      // Without a header the length need not be whole blocks, so the last call may be shorter.
      int32_t n = static_cast<int32_t>(std::min(b, length - pos));
      walker.Block(n, work, [&](uint8_t* p, int32_t count) { cipher.DecryptBuffer(p, p, count); });
    }
    size = static_cast<int32_t>(length);
    return;
  }

  // Recognition: the blob begins with the header.
  uint8_t head[kRegionOffset];
  // A blob too short for the header is a plain one and is left alone, and size keeps the caller's
  // value.
  if (length < static_cast<int64_t>(sizeof(FormatHeader))) return;
  blob.Read(0, sizeof(FormatHeader), head);
  if (std::memcmp(head, FormatHeader, sizeof(FormatHeader)) != 0) return;

  const int64_t h = HashSize(settings);
  if (length < kDataOffset + h) RaiseSize();
  const int64_t region = length - kRegionOffset;
  // The hash and cipher calls take 32-bit counts.
  if (region > INT32_MAX) RaiseSize();
  CheckRegion(settings, region);
  blob.Read(0, kRegionOffset, head);

  // The first block is checked in a copy, so that a value whose length does
  // not fit is left as it was stored.
  SetVector(settings, head + kVectorOffset);
  std::vector<uint8_t> first(static_cast<size_t>(b));
  blob.Read(kRegionOffset, b, first.data());
  cipher.DecryptBuffer(first.data(), first.data(), static_cast<int32_t>(b));
  // The length stands 4 bytes into the region, behind the marker.
  const int64_t n = LoadLE32(first.data() + (kLengthOffset - kRegionOffset));
  if (n > region - 8 - h) {
    SecureZero(first.data(), first.size());
    throw EInvalidEncData(mvconsts::sinvalidencdata);
  }

  // Null means that no hash is checked; feed and the test at the end both go by it.
  THashAlgorithm* hash = h > 0 ? settings.FHash : nullptr;
  if (hash) hash->Initialize();
  // Feeds the hash with the data bytes of the clear block at stored offset pos.
  auto feed = [&](const uint8_t* p, int64_t pos, int32_t count) {
    if (!hash) return;
    // Cuts a block down to its data bytes. With b = 16 and n = 100 the data lies from 32 to 132:
    // the block at 24 gives 8 bytes, the five from 40 on give 80, and the one at 120 gives 12,
    // which makes 100.
    int64_t from = std::max<int64_t>(pos, kDataOffset), to = std::min<int64_t>(pos + count, kDataOffset + n);
    if (from < to)
      hash->TransformBlock(p, static_cast<int32_t>(from - pos), static_cast<int32_t>(to - from), nullptr, 0);
  };

  // The chain: the clear first block, then every further block decrypted in
  // place (gathered into the work buffer when it spans two pieces).
  TPieceWalker walker(blob.FirstPiece(), kRegionOffset);
  // The first block is copied in and not decrypted again, since the cipher's chain has already
  // moved past it.
  walker.Block(static_cast<int32_t>(b), work, [&](uint8_t* p, int32_t count) {
    std::memcpy(p, first.data(), static_cast<size_t>(count));
    feed(p, kRegionOffset, count);
  });
  SecureZero(first.data(), first.size());
  // The chain goes on from the first block, so the blocks must be taken in order. CheckRegion made
  // sure that the last one is full.
  for (int64_t pos = kRegionOffset + b; pos < length; pos += b)
    walker.Block(static_cast<int32_t>(b), work, [&](uint8_t* p, int32_t count) {
      cipher.DecryptBuffer(p, p, count);
      feed(p, pos, count);
    });

  if (hash) {
    hash->TransformFinalBlock(nullptr, 0, 0);
    std::vector<uint8_t> stored(static_cast<size_t>(h));
    // The last h bytes of the blob are clear by now. They are read through the blob because they
    // may span pieces.
    blob.Read(length - h, h, stored.data());
    const bool ok = ConstantTimeEqual(hash->GetHashValue().data(), stored.data(), static_cast<size_t>(h));
    hash->Initialize();
    if (!ok) {
      // Put the stored value back: encrypting the clear region again under
      // the same key and vector gives the stored bytes.
      if (settings.FEncryptionAlgorithm == eaRC4) KeyCipher(settings);
      // head still holds the vector as it was stored; the header and the vector in the blob were
      // never changed.
      SetVector(settings, head + kVectorOffset);
      TPieceWalker back(blob.FirstPiece(), kRegionOffset);
      for (int64_t pos = kRegionOffset; pos < length; pos += b)
        back.Block(static_cast<int32_t>(b), work,
                   [&](uint8_t* p, int32_t count) { cipher.EncryptBuffer(p, p, count); });
      SecureZero(work, static_cast<size_t>(b));
      throw EInvalidHash(mvconsts::sinvalidhash);
    }
  }
  // The work buffer lives on in the settings, so clear data from a spanning block is wiped from
  // it.
  SecureZero(work, static_cast<size_t>(b));
  // The front goes first: Truncate then keeps the first n bytes, which are the data only once the
  // 32 bytes before it are gone. The fill and the hash fall away with the rest.
  DropFront(blob.FirstPiece(), kDataOffset);
  blob.GetData()->Truncate(n);
  // An encrypted empty value comes back as empty, not as null.
  if (n == 0) blob.GetData()->SetIsNull(false);
  size = static_cast<int32_t>(n);
}

TValueCryptHandler TLxEncryptorUtils::GetEncryptHandler(TValueEncryptor& settings) {
  TValueCryptHandler handler;
  // The handler keeps a plain pointer to the settings, which must therefore outlive it. Later
  // changes to the settings take effect in handlers already given out.
  handler.Data = &settings;
  handler.Code = [](void* d, const void* data, uint16_t typeCode, Variant& result, int32_t& size) {
    EncryptFieldValue(*static_cast<TValueEncryptor*>(d), data, typeCode, result, size);
  };
  return handler;
}

TValueCryptHandler TLxEncryptorUtils::GetDecryptHandler(TValueEncryptor& settings) {
  TValueCryptHandler handler;
  // The settings travel through Data because the function captures nothing; it casts the pointer
  // back to the type stored here.
  handler.Data = &settings;
  handler.Code = [](void* d, const void* data, uint16_t typeCode, Variant& result, int32_t& size) {
    DecryptFieldValue(*static_cast<TValueEncryptor*>(d), data, typeCode, result, size);
  };
  return handler;
}
