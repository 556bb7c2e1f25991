// GSSAPI (RFC 2743/2744), loaded at run time, for the client side of
// integrated logins.
//
// The library libgssapi_krb5.so.2 is opened with dlopen on first use, so the
// module runs where it is missing; only a login that needs it fails, with a
// message that names the library. The mechanisms are Kerberos 5, SPNEGO and
// NTLMSSP (the last through a mechanism plug-in such as gss-ntlmssp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct gss_name_struct;
struct gss_cred_id_struct;
struct gss_ctx_id_struct;

// gss_OID_desc, gss_OID_set_desc and gss_buffer_desc of the C bindings.
struct TGssOid {
  uint32_t Length;
  void* Elements;
};
struct TGssOidSet {
  size_t Count;
  TGssOid* Elements;
};
struct TGssBuffer {
  size_t Length;
  void* Value;
};

// Major status values used here (RFC 2744 section 3.9.1).
enum : uint32_t {
  gssComplete = 0,                   // GSS_S_COMPLETE
  gssContinueNeeded = 1,             // GSS_S_CONTINUE_NEEDED
  gssFailure = 13u << 16,            // GSS_S_FAILURE
  gssUnavailable = 16u << 16,        // GSS_S_UNAVAILABLE
  gssErrorMask = 0xFFFF0000u,        // calling and routine error bits
};

struct TGssApi {
  std::string LibraryName;
  uint32_t (*gss_import_name)(uint32_t* minor, const TGssBuffer* name, const TGssOid* type,
                              gss_name_struct** output);
  uint32_t (*gss_release_name)(uint32_t* minor, gss_name_struct** name);
  uint32_t (*gss_acquire_cred)(uint32_t* minor, gss_name_struct* desired, uint32_t timeReq,
                               const TGssOidSet* mechs, int usage, gss_cred_id_struct** output,
                               TGssOidSet** actualMechs, uint32_t* timeRec);
  uint32_t (*gss_release_cred)(uint32_t* minor, gss_cred_id_struct** cred);
  uint32_t (*gss_init_sec_context)(uint32_t* minor, gss_cred_id_struct* cred, gss_ctx_id_struct** ctx,
                                   gss_name_struct* target, const TGssOid* mech, uint32_t reqFlags,
                                   uint32_t timeReq, void* channelBindings, const TGssBuffer* input,
                                   TGssOid** actualMech, TGssBuffer* output, uint32_t* retFlags,
                                   uint32_t* timeRec);
  uint32_t (*gss_delete_sec_context)(uint32_t* minor, gss_ctx_id_struct** ctx, TGssBuffer* output);
  uint32_t (*gss_release_buffer)(uint32_t* minor, TGssBuffer* buffer);
  uint32_t (*gss_display_status)(uint32_t* minor, uint32_t status, int statusType, const TGssOid* mech,
                                 uint32_t* messageContext, TGssBuffer* text);
};

// Loads the library on first use (process-wide, thread-safe); nullptr with
// the reason in error when it cannot be loaded or lacks an entry point.
const TGssApi* TryLoadGssapi(std::string* error = nullptr);
// Test hook: the library name the next load tries (empty: the default,
// libgssapi_krb5.so.2); forgets the loaded table.
void SetGssapiLibraryName(const std::string& name);

enum TGssMechanism { gmNegotiate, gmKerberos, gmNtlm };
// The mechanism's OID in dotted form ("1.3.6.1.4.1.311.2.2.10" for NTLMSSP).
const char* GssMechanismOidText(TGssMechanism mechanism);

// One client-side security context: the default initiator credentials of the
// current user for one mechanism, and the token exchange with the acceptor.
class TGssClientContext {
 public:
  TGssClientContext() = default;
  TGssClientContext(const TGssClientContext&) = delete;
  TGssClientContext& operator=(const TGssClientContext&) = delete;
  ~TGssClientContext();

  // Loads the library, imports the target (a host-based service name such
  // as "postgres@db.example.com"; empty: none, which only NTLMSSP accepts:
  // it then names the service "postgres" of this host) and
  // acquires the credentials. Answers gssComplete or the failing major status
  // (gssUnavailable when the library cannot be loaded), with GetErrorText set.
  uint32_t Initialize(TGssMechanism mechanism, const std::string& target);
  // One step of the exchange: input is the acceptor's last token (none on
  // the first step). Answers gssComplete, gssContinueNeeded or the failing
  // major status; output holds the token for the acceptor (may be empty).
  uint32_t Step(const uint8_t* input, size_t inputLength, std::vector<uint8_t>& output);
  bool GetComplete() const { return FComplete; }
  // Why the last call failed: the operation, the mechanism's and the
  // library's messages.
  const std::string& GetErrorText() const { return FErrorText; }
  // Releases the context, the credentials and the target name.
  void Reset();

 private:
  uint32_t Fail(const char* operation, uint32_t major, uint32_t minor);
  const TGssApi* FApi = nullptr;
  TGssMechanism FMechanism = gmNtlm;
  gss_name_struct* FTarget = nullptr;
  gss_cred_id_struct* FCredentials = nullptr;
  gss_ctx_id_struct* FContext = nullptr;
  bool FComplete = false;
  std::string FErrorText;
};

// The current user's account name (from the password database entry of the
// effective user id); empty when there is none.
std::string GetCurrentUserName();
