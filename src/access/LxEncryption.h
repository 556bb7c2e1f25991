// Value encryption: field and parameter values stored encrypted, in the
// encrypted-value format below, rendered for the column's kind (hexadecimal
// text or raw bytes), and recognised, checked and decrypted on reading.
//
// The stored format (header modes 0 and 1), byte offsets from the start; B is
// the cipher's block size (32 for RC4), H the hash size (0 in mode 1), N the
// data length:
//    0  16  FormatHeader                                   clear
//   16   8  random bytes, also the initialisation vector   clear
//   24   4  BlockMarker, little-endian                     encrypted
//   28   4  N, little-endian                               encrypted
//   32   N  the data                                       encrypted
//      ...  random filler                                  encrypted
//  24+R-H H the hash of the N data bytes (mode 0 only)     encrypted
// The encrypted region has R = B * ((H + N + 8) div B + 1) bytes, in CBC from
// offset 24. Mode 2 stores the bare data encrypted under a zero vector.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "access/LxAccess.h"
#include "platform/SysUtils.h"
#include "platform/Variant.h"
#include "transport/LxHashAlgorithm.h"
#include "transport/LxRNG.h"
#include "transport/LxSymmetricAlgorithm.h"

class TBlob;

namespace mvconsts {
inline constexpr const char* sinvalidkey = "Key is invalid. Set Key or Password first";
inline constexpr const char* sinvalidencdatasize = "Invalid encrypted data size";
inline constexpr const char* sinvalidhash = "Encrypted data is corrupt - Invalid hash";
inline constexpr const char* svaluetoolarge = "Value of %s bytes is too large to be encrypted";
}  // namespace mvconsts

// A stored value that is not what its header says: a length beyond the
// region, or (EInvalidHash) a hash that does not match the data.
class EInvalidEncData : public Exception {
 public:
  LX_CLASS(EInvalidEncData, Exception)
  using Exception::Exception;
};
class EInvalidHash : public Exception {
 public:
  LX_CLASS(EInvalidHash, Exception)
  using Exception::Exception;
};

// The 16 bytes that open every encrypted value.
extern const uint8_t FormatHeader[16];
// The fixed word at offset 24 of every value; written, never read.
inline constexpr uint32_t BlockMarker = 0x4B4C4256u;

// HeaderMode.
inline constexpr uint8_t hmHeaderAndHash = 0;
inline constexpr uint8_t hmHeader = 1;
inline constexpr uint8_t hmNoHeader = 2;

// EncryptionAlgorithm.
inline constexpr uint8_t eaTripleDES = 0;
inline constexpr uint8_t eaBlowfish = 1;
inline constexpr uint8_t eaAES128 = 2;
inline constexpr uint8_t eaAES192 = 3;
inline constexpr uint8_t eaAES256 = 4;
inline constexpr uint8_t eaCast128 = 5;
inline constexpr uint8_t eaRC4 = 6;

// Type codes of the handlers.
inline constexpr uint16_t ectString = 1;
inline constexpr uint16_t ectWideString = 3;
inline constexpr uint16_t ectBytes = 27;
inline constexpr uint16_t ectBlob = 31;
inline constexpr uint16_t ectMemo = 32;
inline constexpr uint16_t ectWideMemo = 33;

// The random source of vectors and filler: the system's secure generator.
TGtRandomBase& EncryptionRandomGenerator();

// The encryption settings of a record set or its owner. The owner chooses
// the header mode, the cipher and the hash, supplies the four hash objects,
// and gives either a key or the key it derived from a password. Changing the
// algorithm, the key or the password key drops the cipher, which is made and
// keyed again on next use. One record set (one thread) at a time. The key
// bytes are wiped when they are replaced and when the object goes.
class TValueEncryptor : public TObject {
 public:
  LX_CLASS(TValueEncryptor, TObject)
  TValueEncryptor() = default;
  TValueEncryptor(const TValueEncryptor&) = delete;
  TValueEncryptor& operator=(const TValueEncryptor&) = delete;
  ~TValueEncryptor() override;

  uint8_t GetHeaderMode() const { return FHeaderMode; }
  void SetHeaderMode(uint8_t value) { FHeaderMode = value; }
  uint8_t GetEncryptionAlgorithm() const { return FEncryptionAlgorithm; }
  void SetEncryptionAlgorithm(uint8_t value);
  uint8_t GetHashAlgorithm() const { return FHashAlgorithm; }
  void SetHashAlgorithm(uint8_t value) { FHashAlgorithm = value; }

  // The hash objects, indexes 0 to 3; owned.
  void SetHashObject(int32_t index, std::unique_ptr<THashAlgorithm> hash);
  THashAlgorithm* GetHashObject(int32_t index) const;
  // The object chosen by HashAlgorithm at the last EnsureCipher.
  THashAlgorithm* GetHash() const { return FHash; }

  // An explicit key; used when not empty.
  void SetKey(const std::vector<uint8_t>& key);
  const std::vector<uint8_t>& GetKey() const { return FKey; }
  // The owner was given a password and derived these bytes (at least 32)
  // from it; the password itself is not kept here.
  void SetPasswordKey(const std::vector<uint8_t>& key);
  void ClearPassword();
  bool GetHasPassword() const { return FHasPassword; }
  const std::vector<uint8_t>& GetPasswordKey() const { return FPasswordKey; }

  // Nil until the first EnsureCipher.
  TSymmetricAlgorithm* GetCipher() const { return FCipher.get(); }

 private:
  friend class TLxEncryptorUtils;
  void DropCipher() { FCipher.reset(); }

  uint8_t FHeaderMode = hmHeaderAndHash;
  uint8_t FEncryptionAlgorithm = eaTripleDES;
  uint8_t FHashAlgorithm = 0;
  std::unique_ptr<TSymmetricAlgorithm> FCipher;
  std::unique_ptr<THashAlgorithm> FHashes[4];
  THashAlgorithm* FHash = nullptr;
  bool FHasPassword = false;
  std::vector<uint8_t> FPasswordKey;
  std::vector<uint8_t> FKey;
  std::vector<uint8_t> FWorkBuffer;  // one cipher block, while decrypting blobs
};

// The handlers of encrypted fields and parameters are TValueCryptHandler
// (access/LxAccess.h): (data, type code, result, size).

class TLxEncryptorUtils {
 public:
  TLxEncryptorUtils() = delete;

  // Chooses the hash, makes the cipher (CBC) on first use and keys it when it
  // has no key yet, and always for RC4.
  static void EnsureCipher(TValueEncryptor& settings);
  // The size bytes at data in the stored format of the header mode; size
  // becomes the length of bytes.
  static void EncryptBytes(TValueEncryptor& settings, const void* data, int32_t& size, std::vector<uint8_t>& bytes);
  // The encryption handler: size clear bytes at data (type codes 1, 3, 27,
  // 32, 33) become the stored form in result: hexadecimal text for the text
  // codes (8-bit or 16-bit; size := characters), a byte array for bytes, a
  // byte array of 8-bit or 16-bit hexadecimal text for memos (size := bytes).
  static void EncryptFieldValue(TValueEncryptor& settings, const void* data, uint16_t typeCode, Variant& result,
                                int32_t& size);
  // The decryption handler. data holds the stored value: for 1 the 8-bit and
  // for 3 the 16-bit hexadecimal text, size its characters; for 27 the bytes
  // and for 32 and 33 the memo's bytes, size its bytes; for 31 data is the
  // TBlob itself, decrypted in place. A value without the format header is
  // passed through unchanged (result := the value, size kept); otherwise
  // result := the clear value (text for 1 and 3, a byte array for 27, 32 and
  // 33; nothing for 31) and size := its byte length.
  static void DecryptFieldValue(TValueEncryptor& settings, const void* data, uint16_t typeCode, Variant& result,
                                int32_t& size);

  static TValueCryptHandler GetEncryptHandler(TValueEncryptor& settings);
  static TValueCryptHandler GetDecryptHandler(TValueEncryptor& settings);

 private:
  static int32_t HashSize(const TValueEncryptor& settings);
  static void SetVector(TValueEncryptor& settings, const uint8_t* vector8);
  static void DecryptStored(TValueEncryptor& settings, std::vector<uint8_t>& bytes, bool trimZeros,
                            int32_t& offset, int32_t& count);
  static void DecryptBlob(TValueEncryptor& settings, TBlob& blob, int32_t& size);
  static void CheckRegion(TValueEncryptor& settings, int64_t region);
  static void KeyCipher(TValueEncryptor& settings);
};
