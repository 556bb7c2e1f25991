// The client side of integrated logins: the security package's first token,
// the answer to the server's challenge, and the credentials and context in
// between. The packages run over GSSAPI (loaded at run time): "ntlm" is the
// NTLMSSP mechanism, "kerberos" Kerberos 5 and "negotiate" SPNEGO.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Gssapi.h"
#include "platform/SysUtils.h"

enum TLxSspiPackage : uint8_t { spNegotiate = 0, spKerberos = 1, spNtlm = 2 };

// Every operation answers a status: 0 when it succeeded, otherwise the
// failing GSSAPI major status; GetErrorText then says why (the caller raises
// with that text).
class TLxNTLMAuth : public TObject {
 public:
  LX_CLASS(TLxNTLMAuth, TObject)
  // The package is ntlm; nothing is loaded yet.
  TLxNTLMAuth() = default;
  ~TLxNTLMAuth() override = default;

  // Loads the GSSAPI library; 0, or gssUnavailable with the reason.
  virtual uint32_t LoadFunctions();
  // LoadFunctions, then the current user's credentials for the package.
  virtual uint32_t Initialize();
  // The first token for the server. 0 also when the package needs more
  // steps (the usual case).
  uint32_t GetFirstToken(std::vector<uint8_t>& token);
  // The answer to the server's challenge. 0 when the answer was produced;
  // GetComplete then tells whether the package needs yet another round. An
  // empty token means there is nothing to send.
  uint32_t ProcessChallenge(const std::vector<uint8_t>& challenge, std::vector<uint8_t>& token);

  TLxSspiPackage GetPackage() const { return FPackage; }
  void SetPackage(TLxSspiPackage value) { FPackage = value; }
  // "negotiate", "kerberos" or "ntlm".
  std::string GetPackageName() const;
  // The service the login is for, as "service@host" (Kerberos and
  // negotiate need it; ntlm goes without).
  const std::string& GetTargetName() const { return FTargetName; }
  void SetTargetName(const std::string& value) { FTargetName = value; }
  bool GetComplete() const { return FContext.GetComplete(); }
  const std::string& GetErrorText() const { return FErrorText; }

  // The default login name: the current user's account name (empty when
  // there is none).
  static std::string GetUserNameEx();

 private:
  uint32_t Step(const uint8_t* input, size_t length, std::vector<uint8_t>& token);
  TLxSspiPackage FPackage = spNtlm;
  std::string FTargetName;
  TGssClientContext FContext;
  std::string FErrorText;
};
