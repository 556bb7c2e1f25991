// The block ciphers Blowfish, AES, DES, triple DES and CAST-128 and the
// stream cipher RC4 over the chaining modes of TSymmetricAlgorithm.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/LxSymmetricAlgorithm.h"

// Blowfish, 16 rounds; 8-byte blocks, keys of 4 to 56 bytes.
class TCipher_Blowfish : public TSymmetricAlgorithm {
 public:
  LX_CLASS(TCipher_Blowfish, TSymmetricAlgorithm)
  TCipher_Blowfish();

 protected:
  void EncryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void DecryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) override;
};

// AES; 16-byte blocks, keys of 16, 24 or 32 bytes.
class TCipher_Rijndael : public TSymmetricAlgorithm {
 public:
  LX_CLASS(TCipher_Rijndael, TSymmetricAlgorithm)
  TCipher_Rijndael();
  int32_t GetRounds() const { return FRounds; }

 protected:
  void EncryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void DecryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) override;

 private:
  int32_t FRounds = 0;
};

// DES; 8-byte blocks, 8-byte keys (parity bits ignored).
class TCipher_1DES : public TSymmetricAlgorithm {
 public:
  LX_CLASS(TCipher_1DES, TSymmetricAlgorithm)
  TCipher_1DES();

  // The DES core, shared with the crypt(3) password hash.
  // The 32 subkey words of an 8-byte key, for encryption or decryption.
  static void MakeSubkeys(const uint8_t* key, bool decrypt, uint32_t* subkeys);
  // One DES pass over two big-endian words. saltMask perturbs the expansion
  // as crypt(3) does: where its bit 23 - p is set, bits p and p + 24 of the
  // 48-bit expanded half block trade places (p = 0 .. 23, counted from the
  // most significant bit). 0 is plain DES.
  static void Transform(uint32_t& left, uint32_t& right, const uint32_t* subkeys, uint32_t saltMask = 0);

 protected:
  TCipher_1DES(int32_t keyBufferSize, int32_t minBits, int32_t maxBits, int32_t skipBits);
  void EncryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void DecryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) override;
};

// Triple DES, encrypt-decrypt-encrypt; 16-byte (K1 K2 K1) or 24-byte keys.
class TCipher_3DES : public TCipher_1DES {
 public:
  LX_CLASS(TCipher_3DES, TCipher_1DES)
  TCipher_3DES();

 protected:
  void EncryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void DecryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) override;
};

// CAST-128 (RFC 2144); 8-byte blocks, keys of 5 to 16 bytes (zero-padded to
// 16). Keys of up to 10 bytes run 12 rounds, longer ones 16.
class TCipher_Cast128 : public TSymmetricAlgorithm {
 public:
  LX_CLASS(TCipher_Cast128, TSymmetricAlgorithm)
  TCipher_Cast128();
  uint8_t GetRounds() const { return FRounds; }
  void Clear() override;

 protected:
  void EncryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void DecryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) override;

 private:
  uint8_t FRounds = 0;
};

// RC4; keys of 5 to 256 bytes. The chaining modes see 32-byte blocks.
class TCipher_RC4 : public TSymmetricAlgorithm {
 public:
  LX_CLASS(TCipher_RC4, TSymmetricAlgorithm)
  TCipher_RC4();
  // The framework's reset, then the key stream starts again from the key.
  void ResetChain() override;
  void Clear() override;
  int32_t GetBlockSize() const override { return 1; }

 protected:
  void EncryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void DecryptBlock(void* data, int32_t wordOffset, int32_t count) override;
  void SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) override;

 private:
  uint8_t FI = 0, FJ = 0, FSavedI = 0, FSavedJ = 0;
};
