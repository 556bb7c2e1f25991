// The password hashes and the SCRAM client of PostgreSQL logins: MD5 (RFC
// 1321), the traditional DES-based crypt(3), HMAC-SHA-256 (RFC 2104),
// PBKDF2-HMAC-SHA-256 (RFC 8018) and the SCRAM-SHA-256 exchange of RFC 5802
// and RFC 7677 with the tls-server-end-point channel binding of RFC 5929.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

using TBytes = std::vector<uint8_t>;

// The MD5 message digest.
class TMD5 : public TObject {
 public:
  LX_CLASS(TMD5, TObject)
  TMD5() { Initialize(); }

  void Initialize();
  void Update(const void* data, size_t count);
  // The 16-byte digest of everything fed since Initialize; the object is
  // initialised again afterwards.
  TBytes Final();

  // The 16-byte digest of data.
  static void ComputeHash(const TBytes& data, TBytes& digest);
  // The digest as 32 lower-case hexadecimal digits.
  static std::string HexDigest(const TBytes& data);

 private:
  void Transform(const uint8_t* block);
  uint32_t FState[4];
  uint64_t FCount = 0;  // bytes fed
  uint8_t FBuffer[64];
};

// The traditional DES-based crypt(3) password hash.
class TUnixCrypt : public TObject {
 public:
  LX_CLASS(TUnixCrypt, TObject)
  // Hash: 13 characters, the two salt characters and eleven characters of
  // "./0-9A-Za-z". A salt shorter than 2 bytes is padded with "A"; only its
  // first two bytes count. The password's first 8 bytes are the key (it ends
  // at a 0 byte).
  static void Crypt(const TBytes& salt, const TBytes& password, TBytes& hash);
  static std::string Crypt(const std::string& salt, const std::string& password);
};

// A growing byte buffer.
class BytesBuilder : public TObject {
 public:
  LX_CLASS(BytesBuilder, TObject)
  explicit BytesBuilder(int32_t capacity);
  void Append(const TBytes& bytes);
  void Append(const std::string& text);
  void ToBytes(TBytes& bytes) const;
  int32_t GetLength() const { return FUsed; }

 private:
  TBytes FBytes;
  int32_t FUsed = 0;
};

// ---- SHA-256 based primitives

TBytes ComputeSHA256(const TBytes& data);
// HMAC-SHA-256; a key longer than the 64-byte block is hashed first.
TBytes ComputeHMACSHA256(const TBytes& key, const TBytes& data);
// PBKDF2 with HMAC-SHA-256: length bytes derived from password and salt in
// iterations rounds (SCRAM's Hi() with length 32). Raises EConvertError for
// iterations < 1 or a length below 1.
TBytes ComputePBKDF2SHA256(const TBytes& password, const TBytes& salt, int32_t length, int32_t iterations);

// The PostgreSQL MD5 password answer: "md5" followed by the hexadecimal MD5
// of (hexadecimal MD5 of password followed by user) and the salt.
std::string PgMD5Password(const std::string& user, const std::string& password, const TBytes& salt);

// ---- SCRAM-SHA-256 client

// Raised for a SCRAM exchange that cannot go on: a malformed server message,
// a server nonce that does not extend the client's, a wrong server signature
// or a server-reported error.
LX_DECLARE_EXCEPTION(EScramError, Exception)

// Messages of the exchange.
extern const char* const SScramUnexpectedResponse;  // "Unexpected server response"
extern const char* const SScramAuthFailed;          // "Authentication failed"

// The client side of one SCRAM-SHA-256 exchange.
//
//   TScramClient scram(cbMode, certHash);
//   send scram.ClientFirstMessage()            (in SASLInitialResponse)
//   send scram.ClientFinalMessage(serverFirst) (in SASLResponse)
//   scram.VerifyServerFinal(serverFinal)       (raises when it does not match)
class TScramClient : public TObject {
 public:
  LX_CLASS(TScramClient, TObject)
  enum TChannelBinding {
    // The client cannot bind the channel: gs2 header "n,,".
    cbNone,
    // The client could bind but the server offered no -PLUS mechanism:
    // "y,,", so that a server that does support binding detects a downgrade.
    cbNotOffered,
    // tls-server-end-point binding: "p=tls-server-end-point,,".
    cbServerEndPoint,
  };

  // certHash: the tls-server-end-point hash of the server's certificate
  // (needed for cbServerEndPoint only). The nonce is 18 bytes from the
  // secure random source as base64 (24 characters).
  TScramClient(TChannelBinding binding, const TBytes& certHash, const std::string& password);
  // For test vectors: the user name of client-first-message-bare and the
  // client nonce given (PostgreSQL leaves the name empty: the server takes it
  // from the start-up packet).
  TScramClient(TChannelBinding binding, const TBytes& certHash, const std::string& password,
               const std::string& user, const std::string& nonce);

  // "SCRAM-SHA-256" or "SCRAM-SHA-256-PLUS".
  std::string Mechanism() const;
  const std::string& GetGs2Header() const { return FGs2Header; }
  const std::string& GetClientNonce() const { return FClientNonce; }
  // gs2 header + client-first-message-bare.
  std::string ClientFirstMessage() const;
  const std::string& ClientFirstMessageBare() const { return FClientFirstBare; }
  // Parses server-first-message and answers client-final-message. Raises
  // EScramError SScramUnexpectedResponse for a malformed message and
  // SScramAuthFailed for a nonce that does not extend the client's, an empty
  // salt or an iteration count below 1.
  std::string ClientFinalMessage(const std::string& serverFirst);
  // Raises EScramError SScramAuthFailed unless serverFinal is "v=" and the
  // base64 server signature; an "e=" message raises with the server's reason.
  void VerifyServerFinal(const std::string& serverFinal) const;

  const std::string& GetServerNonce() const { return FServerNonce; }
  const TBytes& GetSalt() const { return FSalt; }
  int32_t GetIterations() const { return FIterations; }

 private:
  void Init(TChannelBinding binding, const TBytes& certHash, const std::string& password, const std::string& user,
            const std::string& nonce);
  TChannelBinding FBinding;
  TBytes FCertHash;
  std::string FPassword;  // UTF-8 as given
  std::string FGs2Header;
  std::string FClientNonce;
  std::string FClientFirstBare;
  std::string FServerNonce;
  TBytes FSalt;
  int32_t FIterations = 0;
  std::string FAuthMessage;
  TBytes FSaltedPassword;
};

std::string Base64EncodeText(const TBytes& data);
// Raises EScramError SScramUnexpectedResponse for text that is not
// well-formed padded base64.
TBytes Base64DecodeStrict(const std::string& text);
