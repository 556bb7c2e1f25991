/*
 * Runs the client half of a GSSAPI login through function pointers resolved from a library opened
 * at run time. Initialize fetches the shared function table, imports the server's name and
 * acquires credentials; the caller then alternates Step with the exchange of tokens until Step
 * answers gssComplete. Failed library calls go through Fail, which turns both status codes into
 * text. The loader state is shared by the process under a mutex, while a context object owns its
 * handles and takes no lock of its own.
 */
#include "platform/Gssapi.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/SysUtils.h"

namespace {

const char* const SDefaultGssapiLibrary = "libgssapi_krb5.so.2";

// Mechanism OIDs in DER form, and the host-based service name type.
unsigned char KerberosOidBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
unsigned char SpnegoOidBytes[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
unsigned char NtlmOidBytes[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
unsigned char HostBasedServiceOidBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};

TGssOid KerberosOid{sizeof KerberosOidBytes, KerberosOidBytes};
TGssOid SpnegoOid{sizeof SpnegoOidBytes, SpnegoOidBytes};
TGssOid NtlmOid{sizeof NtlmOidBytes, NtlmOidBytes};
TGssOid HostBasedServiceOid{sizeof HostBasedServiceOidBytes, HostBasedServiceOidBytes};

// A value other than gmNegotiate and gmKerberos gets the NTLM OID. GssMechanismOidText branches
// the same way, so a new mechanism needs a case in both.
TGssOid* MechanismOid(TGssMechanism m) {
  switch (m) {
    case gmNegotiate: return &SpnegoOid;
    case gmKerberos: return &KerberosOid;
    case gmNtlm: break;
  }
  return &NtlmOid;
}

constexpr int gssInitiate = 1;       // GSS_C_INITIATE
constexpr int gssGssCode = 1;        // GSS_C_GSS_CODE
constexpr int gssMechCode = 2;       // GSS_C_MECH_CODE
constexpr uint32_t gssMutualFlag = 2;  // GSS_C_MUTUAL_FLAG

// Current points into Tables, or is null when the next call has to load. The unique_ptr keeps a
// table at its address when the vector grows, so pointers held by live contexts survive a change
// of library name.
struct TGssLoader {
  std::mutex Lock;
  std::string Name = SDefaultGssapiLibrary;
  const TGssApi* Current = nullptr;
  std::vector<std::unique_ptr<TGssApi>> Tables;  // kept: handed-out tables stay valid
};

TGssLoader& Loader() {
  static TGssLoader loader;
  return loader;
}

// Stores the address even when it is null and records only the first name not found, so one check
// of missing after a run of calls covers them all.
template <class F>
bool Bind(void* lib, F& slot, const char* name, std::string& missing) {
  void* p = dlsym(lib, name);
  slot = reinterpret_cast<F>(p);
  if (!p && missing.empty()) missing = name;
  return p != nullptr;
}

}  // namespace

const TGssApi* TryLoadGssapi(std::string* error) {
  TGssLoader& l = Loader();
  std::lock_guard<std::mutex> guard(l.Lock);
  if (l.Current) return l.Current;
  void* lib = dlopen(l.Name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    if (error) *error = Format("Cannot load GSSAPI library %s", l.Name) + (e ? std::string(".\r\n") + e : "");
    return nullptr;
  }
  auto api = std::make_unique<TGssApi>();
  api->LibraryName = l.Name;
  std::string missing;
  Bind(lib, api->gss_import_name, "gss_import_name", missing);
  Bind(lib, api->gss_release_name, "gss_release_name", missing);
  Bind(lib, api->gss_acquire_cred, "gss_acquire_cred", missing);
  Bind(lib, api->gss_release_cred, "gss_release_cred", missing);
  Bind(lib, api->gss_init_sec_context, "gss_init_sec_context", missing);
  Bind(lib, api->gss_delete_sec_context, "gss_delete_sec_context", missing);
  Bind(lib, api->gss_release_buffer, "gss_release_buffer", missing);
  Bind(lib, api->gss_display_status, "gss_display_status", missing);
  // A table is published only when complete, so callers need no null check on its entries. A
  // failed attempt leaves Current null, and the next call tries again.
  if (!missing.empty()) {
    dlclose(lib);
    if (error) *error = Format("GSSAPI library %s has no function %s", l.Name, missing);
    return nullptr;
  }
  // The library stays loaded: mechanism plug-ins it loaded may keep state.
  l.Tables.push_back(std::move(api));
  l.Current = l.Tables.back().get();
  return l.Current;
}

void SetGssapiLibraryName(const std::string& name) {
  TGssLoader& l = Loader();
  std::lock_guard<std::mutex> guard(l.Lock);
  l.Name = name.empty() ? SDefaultGssapiLibrary : name;
  l.Current = nullptr;
}

const char* GssMechanismOidText(TGssMechanism mechanism) {
  switch (mechanism) {
    case gmNegotiate: return "1.3.6.1.5.5.2";
    case gmKerberos: return "1.2.840.113554.1.2.2";
    case gmNtlm: break;
  }
  return "1.3.6.1.4.1.311.2.2.10";
}

namespace {
// All messages of one status value, joined by "; ".
std::string StatusText(const TGssApi& api, uint32_t status, int type, const TGssOid* mech) {
  std::string text;
  // The library keeps its place in context between calls: it starts at 0, and a return to 0 means
  // no further messages. The loop bound caps the text at 16 messages should that never happen.
  uint32_t context = 0;
  for (int guard = 0; guard < 16; ++guard) {
    uint32_t minor = 0;
    TGssBuffer buf{0, nullptr};
    uint32_t major = api.gss_display_status(&minor, status, type, mech, &context, &buf);
    if (major & gssErrorMask) break;
    if (buf.Value && buf.Length) {
      if (!text.empty()) text += "; ";
      text.append(static_cast<const char*>(buf.Value), buf.Length);
    }
    api.gss_release_buffer(&minor, &buf);
    if (context == 0) break;
  }
  return text;
}
}  // namespace

TGssClientContext::~TGssClientContext() { Reset(); }

void TGssClientContext::Reset() {
  // FApi is kept and the handles are nulled, so a second call releases nothing twice; Initialize
  // and the destructor can call this in any state.
  FComplete = false;
  if (!FApi) return;
  uint32_t minor = 0;
  if (FContext) FApi->gss_delete_sec_context(&minor, &FContext, nullptr);
  if (FCredentials) FApi->gss_release_cred(&minor, &FCredentials);
  if (FTarget) FApi->gss_release_name(&minor, &FTarget);
  FContext = nullptr;
  FCredentials = nullptr;
  FTarget = nullptr;
}

// Needs FApi to be set. Minor codes belong to the mechanism, hence its OID in the second lookup.
// With both texts found the result reads "gss_acquire_cred failed: major text: minor text". A
// major of 0 becomes gssFailure, so a failure is not reported as gssComplete.
uint32_t TGssClientContext::Fail(const char* operation, uint32_t major, uint32_t minor) {
  FErrorText = Format("%s failed", operation);
  std::string majorText = StatusText(*FApi, major, gssGssCode, nullptr);
  if (!majorText.empty()) FErrorText += ": " + majorText;
  if (minor != 0) {
    std::string minorText = StatusText(*FApi, minor, gssMechCode, MechanismOid(FMechanism));
    if (!minorText.empty()) FErrorText += ": " + minorText;
  }
  return major ? major : gssFailure;
}

uint32_t TGssClientContext::Initialize(TGssMechanism mechanism, const std::string& target) {
  Reset();
  FErrorText.clear();
  FMechanism = mechanism;
  std::string loadError;
  const TGssApi* api = TryLoadGssapi(&loadError);
  if (!api) {
    FErrorText = loadError;
    return gssUnavailable;
  }
  FApi = api;
  uint32_t minor = 0;
  uint32_t major;
  // NTLMSSP does not authenticate the server, but the library wants a name:
  // without one the service "postgres" of this host stands in.
  std::string targetName = target.empty() && mechanism == gmNtlm ? std::string("postgres") : target;
  if (!targetName.empty()) {
    TGssBuffer name{targetName.size(), const_cast<char*>(targetName.data())};
    major = FApi->gss_import_name(&minor, &name, &HostBasedServiceOid, &FTarget);
    if (major & gssErrorMask) return Fail("gss_import_name", major, minor);
  }
  TGssOidSet mechs{1, MechanismOid(mechanism)};
  major = FApi->gss_acquire_cred(&minor, nullptr, 0, &mechs, gssInitiate, &FCredentials, nullptr, nullptr);
  if (major & gssErrorMask) return Fail("gss_acquire_cred", major, minor);
  return gssComplete;
}

uint32_t TGssClientContext::Step(const uint8_t* input, size_t inputLength, std::vector<uint8_t>& output) {
  output.clear();
  FErrorText.clear();
  if (!FApi || !FCredentials) {
    FErrorText = "The security context is not initialized";
    return gssFailure;
  }
  if (FComplete) {
    FErrorText = "The security context is already complete";
    return gssFailure;
  }
  // The pointer, not the length, decides whether a token is passed: null means the first step,
  // while a non-null input of length 0 goes in as an empty token.
  TGssBuffer in{inputLength, const_cast<uint8_t*>(input)};
  TGssBuffer out{0, nullptr};
  uint32_t minor = 0;
  uint32_t flags = FMechanism == gmNtlm ? 0 : gssMutualFlag;
  uint32_t major = FApi->gss_init_sec_context(&minor, FCredentials, &FContext, FTarget,
                                              MechanismOid(FMechanism), flags, 0, nullptr,
                                              input ? &in : nullptr, nullptr, &out, nullptr, nullptr);
  // The token is copied out before its buffer goes back to the library. The release writes to a
  // minor of its own, so Fail still sees the one from the failed call.
  if (out.Value && out.Length) {
    const uint8_t* p = static_cast<const uint8_t*>(out.Value);
    output.assign(p, p + out.Length);
  }
  uint32_t releaseMinor = 0;
  if (out.Value) FApi->gss_release_buffer(&releaseMinor, &out);
  if (major & gssErrorMask) {
    output.clear();
    return Fail("gss_init_sec_context", major, minor);
  }
  if (major & gssContinueNeeded) return gssContinueNeeded;
  FComplete = true;
  return gssComplete;
}

std::string GetCurrentUserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1024);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    int rc = getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &result);
    // ERANGE means the buffer was too small, so it doubles, for example from 1024 to 2048; once it
    // has reached 1 MiB the function gives up and answers an empty name.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !result->pw_name) return std::string();
    // pw_name points into buf, so the text is copied into the returned string before buf is
    // destroyed.
    return result->pw_name;
  }
}
