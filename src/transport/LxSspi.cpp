/*
 * Drives a client login over one GSSAPI context. Initialize loads the library and prepares
 * FContext for the mechanism and target name, so SetPackage and SetTargetName have to come before
 * it. GetFirstToken and ProcessChallenge both end in Step, which turns the two good statuses into
 * 0; the caller then asks GetComplete whether another round is due.
 */
#include "transport/LxSspi.h"

namespace {
TGssMechanism MechanismOf(TLxSspiPackage package) {
  switch (package) {
    case spNegotiate: return gmNegotiate;
    case spKerberos: return gmKerberos;
    case spNtlm: break;
  }
  return gmNtlm;
}
}  // namespace

std::string TLxNTLMAuth::GetPackageName() const {
  switch (FPackage) {
    case spNegotiate: return "negotiate";
    case spKerberos: return "kerberos";
    case spNtlm: break;
  }
  return "ntlm";
}

uint32_t TLxNTLMAuth::LoadFunctions() {
  FErrorText.clear();
  if (TryLoadGssapi(&FErrorText)) return 0;
  return gssUnavailable;
}

uint32_t TLxNTLMAuth::Initialize() {
  if (uint32_t status = LoadFunctions()) return status;
  uint32_t status = FContext.Initialize(MechanismOf(FPackage), FTargetName);
  FErrorText = status ? FContext.GetErrorText() : std::string();
  return status;
}

uint32_t TLxNTLMAuth::Step(const uint8_t* input, size_t length, std::vector<uint8_t>& token) {
  uint32_t status = FContext.Step(input, length, token);
  if (status == gssComplete || status == gssContinueNeeded) {
    FErrorText.clear();
    return 0;
  }
  FErrorText = FContext.GetErrorText();
  return status;
}

// The null pointer means that there is no server token yet; ProcessChallenge never passes null,
// even for an empty challenge.
uint32_t TLxNTLMAuth::GetFirstToken(std::vector<uint8_t>& token) { return Step(nullptr, 0, token); }

uint32_t TLxNTLMAuth::ProcessChallenge(const std::vector<uint8_t>& challenge, std::vector<uint8_t>& token) {
  // An empty challenge is still a token (GSSAPI tells "no token" apart).
  static const uint8_t none = 0;
  return Step(challenge.empty() ? &none : challenge.data(), challenge.size(), token);
}

std::string TLxNTLMAuth::GetUserNameEx() { return GetCurrentUserName(); }
