// Property codes, the abstract transaction and the abstract connection.
#include "access/LxAccess.h"

#include "platform/ScopeGuard.h"

// Supplies what database drivers share: a transaction that tracks its connections, and a
// connection that holds settings, lends out internal commands and record sets, and reconnects
// after a failure. The transaction's working methods only fail until a driver overrides them. A
// connection needs Init after construction, before its internal transaction exists. What is
// borrowed through an Acquire method goes back through the matching Release method, and one object
// of each kind is kept for reuse under FLock. Settings pass in and out as Variants under a
// property code, a path that fail-over also uses to shorten the timeout for a while.
const char* const SNotInTransaction = "Can't perform operation on inactive transaction";
const char* const SOperationNotSupported = "Operation is not supported by the database";
const char* const SDTCNotSupported = "MS DTC transactions not supported";

// The file and line are the caller's, so the failure points to the switch that did not know the
// code and not to this function.
void UnknownPropCode(int32_t prop, const char* file, int line) { AssertFailed(std::to_string(prop), file, line); }

// Works from a fixed list: a new property that carries a password counts as secret only once it is
// added here.
bool IsSecretPropCode(int32_t prop) {
  return prop == prPassword || prop == prHttpPassword || prop == prProxyPassword;
}

namespace {

// Keeps the low eight bits, so 258 arrives as 2, and a check made afterwards sees the narrowed
// value.
uint8_t ToByte(const Variant& value) { return static_cast<uint8_t>(value.AsInteger()); }

}  // namespace

// ---- TLxTransaction ---------------------------------------------------------

bool TLxTransaction::AddConnection(TLxConnection* connection) {
  // A connection is listed at most once; adding it again changes nothing and returns false.
  if (FConnections.IndexOf(connection) >= 0) return false;
  FConnections.Add(connection);
  return true;
}

// Deleting the first match is enough, because AddConnection refuses duplicates. An unknown
// connection gives false, not an error.
bool TLxTransaction::RemoveConnection(TLxConnection* connection) {
  int32_t i = FConnections.IndexOf(connection);
  if (i < 0) return false;
  FConnections.Delete(i);
  return true;
}

// Only stores the value for later use; nothing is sent to a server from here.
bool TLxTransaction::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prIsolationLevel: FIsolationLevel = ToByte(value); return true;
    case prReadOnly: FReadOnly = value.AsBoolean(); return true;
    default: LX_UNKNOWN_PROP(prop);
  }
}

bool TLxTransaction::GetProp(int32_t prop, Variant& value) const {
  switch (prop) {
    case prIsolationLevel: value = static_cast<int32_t>(FIsolationLevel); return true;
    case prReadOnly: value = FReadOnly; return true;
    default: LX_UNKNOWN_PROP(prop);
  }
}

// Takes over the active state of another transaction without starting one. If the source is
// active, this one is marked as not native; an inactive source leaves that mark as it was.
void TLxTransaction::AssignConnect(const TLxTransaction& source) {
  FActive = source.GetActive();
  if (FActive) FNativeTransaction = false;
}

// A driver must override these three; reaching one of them is a programming error and hits the
// assertion. The savepoint methods below throw an ordinary exception, since a database may simply
// lack the feature.
void TLxTransaction::StartTransaction() { LX_ASSERT(false, "Must be overrided"); }
void TLxTransaction::Commit() { LX_ASSERT(false, "Must be overrided"); }
void TLxTransaction::Rollback() { LX_ASSERT(false, "Must be overrided"); }
void TLxTransaction::UnsupportedOperation1() { throw Exception(SOperationNotSupported); }
void TLxTransaction::UnsupportedOperation2() { throw Exception(SOperationNotSupported); }
void TLxTransaction::Savepoint(const std::string&) { throw Exception(SOperationNotSupported); }
void TLxTransaction::ReleaseSavepoint(const std::string&) { throw Exception(SOperationNotSupported); }
void TLxTransaction::RollbackToSavepoint(const std::string&) { throw Exception(SOperationNotSupported); }

void TLxTransaction::CheckActive() const {
  if (!GetActive()) throw Exception(SNotInTransaction);
}

// ---- Command and record-set bases -------------------------------------------


// ---- TLxConnection ----------------------------------------------------------

TLxConnection::TLxConnection()
    : FHttpOptions(std::make_unique<THttpOptions>()),
      FProxyOptions(std::make_unique<TProxyOptions>()),
      FSSLOptions(std::make_unique<TSSLOptions>()) {}

// Kept out of the constructor because a virtual call made there would not reach the derived
// class's factories. NewTransaction may return null, in which case the connection has no internal
// transaction to join.
void TLxConnection::Init() {
  FInternalTransaction = NewTransaction();
  if (FInternalTransaction) FInternalTransaction->AddConnection(this);
  FMapRules = CreateMapRules();
}

// The resets fix the order of destruction, which would otherwise follow the order of declaration
// in the header. The internal transaction goes first, while the rest of the connection it refers
// to still exists; the cached command and record set go last.
TLxConnection::~TLxConnection() {
  FInternalTransaction.reset();
  FSQLInfo.reset();
  FSSLOptions.reset();
  FHttpOptions.reset();
  FProxyOptions.reset();
  FMapRules.reset();
  FCachedCommand.reset();
  FCachedRecordSet.reset();
}

std::unique_ptr<TSQLInfo> TLxConnection::CreateSQLInfo() { return std::make_unique<TSQLInfo>(GetParserClass()); }

// Built on first use and then kept. The reference stays owned by the connection and must not
// outlive it.
TSQLInfo& TLxConnection::GetSQLInfo() {
  if (!FSQLInfo) FSQLInfo = CreateSQLInfo();
  return *FSQLInfo;
}

void TLxConnection::EnlistTransaction() { throw Exception(SDTCNotSupported); }
void TLxConnection::UnenlistTransaction() { throw Exception(SDTCNotSupported); }

// CreateRecordSet applies these once, to a new record set. One taken from the cache is not given
// them again, so whoever changes them on a borrowed record set must expect the change to last.
void TLxConnection::InitRecordSetProp(TLxRecordSet& recordSet) {
  recordSet.SetProp(prNoExtStrings, false);
  recordSet.SetProp(prAllowLongStrings, true);
  recordSet.SetProp(prFetchAll, true);
}

TDBObject* TLxConnection::CreateObject(uint16_t) { throw Exception(SOperationNotSupported); }

// Records only the time of use and that the connection is valid. It opens no link and leaves
// FConnected alone; both are up to the driver's override.
void TLxConnection::Connect(const std::string&) {
  FLastUseTick = GetTickCount64();
  FIsValid = true;
}

// Copies field by field, so a new setting is carried over only if it is added here. The three
// option objects are copied into this connection's own instances. Transaction state, isolation
// level, auto-commit and the cached objects stay as they are.
void TLxConnection::Assign(const TLxConnection& source) {
  FServer = source.FServer;
  FUsername = source.FUsername;
  FPassword = source.FPassword;
  FNumericAsBCD = source.FNumericAsBCD;
  FNumericAsFMTBCD = source.FNumericAsFMTBCD;
  FUuidWithBraces = source.FUuidWithBraces;
  FTimeKind = source.FTimeKind;
  OnError = source.OnError;
  FIOHandler = source.FIOHandler;
  FHttpOptions->Assign(source.FHttpOptions.get());
  FProxyOptions->Assign(source.FProxyOptions.get());
  FSSLOptions->Assign(source.FSSLOptions.get());
}

// ---- Internal commands and record sets ---------------------------------------

std::unique_ptr<TLxCommand> TLxConnection::CreateCommand() {
  std::unique_ptr<TLxCommand> command = NewInternalCommand();
  // The connection goes in first, so that InitCommandProp gets a command that already knows it.
  command->SetConnection(this);
  InitCommandProp(*command);
  return command;
}

std::unique_ptr<TLxRecordSet> TLxConnection::CreateRecordSet() {
  std::unique_ptr<TLxRecordSet> recordSet = NewRecordSet();
  // A driver's NewRecordSet may return an object that is already initialized; the test avoids a
  // second Init.
  if (!recordSet->GetInitialized()) recordSet->Init();
  recordSet->SetConnection(this);
  InitRecordSetProp(*recordSet);
  return recordSet;
}

// Hands out the cached command if it can be reused; otherwise it is destroyed and a new one made.
// The factory runs with FLock held.
std::unique_ptr<TLxCommand> TLxConnection::AcquireCommand() {
  std::lock_guard<TCriticalSection> guard(FLock);
  if (!FCachedCommand) return CreateCommand();
  // The move leaves the cache empty, so a second caller gets a command of its own while this one
  // is out.
  if (CanReuseCommand(*FCachedCommand)) return std::move(FCachedCommand);
  FCachedCommand.reset();
  return CreateCommand();
}

// Leaves the caller's pointer empty in each case. With A and B both borrowed, A returned first
// goes into the cache, and B is destroyed because the place is taken.
void TLxConnection::ReleaseCommand(std::unique_ptr<TLxCommand>& command) {
  if (!command) return;
  std::lock_guard<TCriticalSection> guard(FLock);
  if (FCachedCommand)
    command.reset();
  else
    FCachedCommand = std::move(command);
}

void TLxConnection::ExecSQL(const std::string& sql) {
  std::unique_ptr<TLxCommand> command = AcquireCommand();
  // Set up before the SQL is assigned, so the command also goes back when SetSQL or Execute
  // throws.
  auto release = OnScopeExit([&] { ReleaseCommand(command); });
  command->SetSQL(sql);
  command->Execute();
}

std::unique_ptr<TLxRecordSet> TLxConnection::AcquireRecordSet() {
  std::lock_guard<TCriticalSection> guard(FLock);
  if (!FCachedRecordSet) return CreateRecordSet();
  if (CanReuseRecordSet(*FCachedRecordSet)) return std::move(FCachedRecordSet);
  FCachedRecordSet.reset();
  return CreateRecordSet();
}

void TLxConnection::ReleaseRecordSet(std::unique_ptr<TLxRecordSet>& recordSet) {
  if (!recordSet) return;
  // Closed before the lock is taken, so a slow close does not hold up other callers. If closing
  // fails, the record set is destroyed instead of cached, and the error goes on to the caller.
  try {
    recordSet->Close();
  } catch (...) {
    recordSet.reset();
    throw;
  }
  std::lock_guard<TCriticalSection> guard(FLock);
  if (FCachedRecordSet)
    recordSet.reset();
  else
    FCachedRecordSet = std::move(recordSet);
}

// ---- Fail-over --------------------------------------------------------------

void TLxConnection::ReconnectOnFailure(const std::exception* e, bool& fail) {
  // Disconnect, Connect and the callbacks below can fail and lead back here. The flag turns such a
  // nested call away at once with fail untouched, which prevents endless recursion.
  if (FFailOverBusy) return;
  int32_t retryCount = 0;
  for (;;) {
    // The proposal handed to OnError: no on the first pass, yes after a failed attempt. Without a
    // handler nothing is retried, and a handler that agreed once must say no to stop the loop.
    bool reconnect = retryCount > 0;
    bool raiseFailOver = false;
    uint8_t failOverKind = 0;
    if (OnError) {
      FFailOverBusy = true;
      // Clears the flag even if the handler throws; otherwise each later failure would be ignored.
      auto idle = OnScopeExit([&] { FFailOverBusy = false; });
      OnError(e, fail, failOverKind, retryCount, raiseFailOver, reconnect);
    }
    if (reconnect) {
      FReconnected = false;
      try {
        FFailOverBusy = true;
        // Only the first attempt has an old link to close. The timeout is cut to 1 meanwhile, so
        // that a dead server does not hold up the disconnect for the full time.
        if (retryCount == 0) {
          Variant savedTimeout;
          GetProp(prConnectionTimeout, savedTimeout);
          SetProp(prConnectionTimeout, 1);
          // Whatever the restore raises is dropped with the disconnect's
          // own failure below.
          auto restore = OnScopeExit([&] {
            // The restore runs from a destructor, possibly while another exception is passing
            // through, and letting a second one out would end the program.
            try {
              SetProp(prConnectionTimeout, savedTimeout);
            } catch (...) {
            }
          });
          Disconnect();
        }
      } catch (...) {
      }
      try {
        Connect(std::string());
        if (OnReconnected) OnReconnected();
        // Set last, so an exception from OnReconnected counts as a failed attempt just as one from
        // Connect does.
        FReconnected = true;
      } catch (...) {
      }
      FFailOverBusy = false;
      // Thrown only after a successful reconnect and at the handler's request. The busy flag is
      // already clear, so the next failure is handled normally.
      if (raiseFailOver && FReconnected) throw EFailOver(failOverKind);
      ++retryCount;
    }
    // Reports a loss only after at least one attempt failed and the handler gave up. For example,
    // the handler agrees at count 0, Connect fails, and at count 1 the handler declines:
    // OnConnectionLost then runs.
    if (!reconnect && retryCount >= 1 && !FReconnected && OnConnectionLost) {
      FFailOverBusy = true;
      // The callback sees the connection as still connected; the true state is put back right
      // after it, even if it throws.
      FConnected = true;
      try {
        OnConnectionLost();
      } catch (...) {
      }
      FConnected = false;
      FFailOverBusy = false;
    }
    // Goes round again only after a failed attempt; a success or a refusal ends the loop.
    if (!(reconnect && !FReconnected && !FFailOverBusy)) break;
  }
}

void TLxConnection::ReturnToPool() {
  LX_ASSERT(FPool != nullptr, "TLxConnection.Pool is not set");
  // Cleared before the connection is handed over, so that while pooled it cannot call the handler
  // of its former user.
  OnError = TLxErrorEvent();
  bool kept = FPutBack != nullptr && FPutBack(FPool, this);
  // If the pool did not keep the connection, the test stops at kept and no member is read after
  // the hand-over.
  if (kept && FIOHandler != nullptr) TLxIOHandlerUtils::RegisterClient(FIOHandler, this);
}

// ---- Property codes ---------------------------------------------------------

bool TLxConnection::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prUsername: SetUsername(value.AsString()); break;
    case prPassword: SetPassword(value.AsString()); break;
    case prServer: SetServer(value.AsString()); break;
    case prConnectionTimeout:
    case prDatabase:
    case prPort: break;  // accepted; a driver stores them
    case prAutoCommit: FAutoCommit = value.AsBoolean(); break;
    case prConvertLineBreaks: FConvertLineBreaks = value.AsBoolean(); break;
    case prCode19: FCode19Flag = value.AsBoolean(); break;
    case prIsolationLevel: SetIsolationLevel(ToByte(value)); break;
    case prNumericAsBCD: FNumericAsBCD = value.AsBoolean(); break;
    case prNumericAsFMTBCD: FNumericAsFMTBCD = value.AsBoolean(); break;
    case prDefaultSortOption: FDefaultSortOption = ToByte(value); break;
    case prUuidWithBraces: FUuidWithBraces = value.AsBoolean(); break;
    case prUseHttp: FHttpOptions->SetEnabled(value.AsBoolean()); break;
    case prHttpUrl: FHttpOptions->SetUrl(value.AsString()); break;
    case prHttpUsername: FHttpOptions->SetUsername(value.AsString()); break;
    case prHttpPassword: FHttpOptions->SetPassword(value.AsString()); break;
    case prHttpTrustServerCertificate: FHttpOptions->SetTrustServerCertificate(value.AsBoolean()); break;
    case prProxyHostname: FProxyOptions->SetHostname(value.AsString()); break;
    case prProxyPort: FProxyOptions->SetPort(value.AsInteger()); break;
    case prProxyUsername: FProxyOptions->SetUsername(value.AsString()); break;
    case prProxyPassword: FProxyOptions->SetPassword(value.AsString()); break;
    case prProxySocksVersion: {
      uint8_t version = ToByte(value);
      // The upper bound is enough because the byte cannot be negative. The check comes before the
      // setter, so a rejected version leaves the old one in place.
      if (version > svSocks5) throw EConvertError(Format("Invalid SOCKS version: %d", static_cast<int>(version)));
      FProxyOptions->SetSocksVersion(static_cast<TLxSocksVersion>(version));
      break;
    }
    case prProxyResolveDNS: FProxyOptions->SetResolveDNS(value.AsBoolean()); break;
    case prSSLEnabled: FSSLOptions->SetEnabled(value.AsBoolean()); break;
    case prSSLCA: FSSLOptions->SetCA(value.AsString()); break;
    case prSSLCert: FSSLOptions->SetCert(value.AsString()); break;
    case prSSLKey: FSSLOptions->SetKey(value.AsString()); break;
    case prSSLCipher: FSSLOptions->SetCipher(value.AsString()); break;
    case prSSLIgnoreServerCertificateValidity: FSSLOptions->SetIgnoreServerCertificateValidity(value.AsBoolean()); break;
    case prSSLIgnoreServerCertificateConstraints:
      FSSLOptions->SetIgnoreServerCertificateConstraints(value.AsBoolean());
      break;
    case prSSLTrustServerCertificate: FSSLOptions->SetTrustServerCertificate(value.AsBoolean()); break;
    case prSSLIgnoreServerCertificateInsecurity:
      FSSLOptions->SetIgnoreServerCertificateInsecurity(value.AsBoolean());
      break;
    case prTimeKind: FTimeKind = ToByte(value); break;
    default: LX_UNKNOWN_PROP(prop);
  }
  return true;
}

bool TLxConnection::GetProp(int32_t prop, Variant& value) const {
  switch (prop) {
    case prUsername: value = FUsername; break;
    case prPassword: value = FPassword; break;
    case prServer: value = FServer; break;
    // The base stores no timeout and reports 0. A driver that stores one must override both
    // directions, because ReconnectOnFailure reads the value here and later writes it back.
    case prConnectionTimeout: value = int32_t{0}; break;
    case prAutoCommit: value = FAutoCommit; break;
    case prIsolationLevel: value = static_cast<int32_t>(FIsolationLevel); break;
    case prCode26: value = int32_t{0}; break;
    // The braces fix the type the Variant takes: 64 bits here, 32 bits for the other constant
    // answers.
    case prLastInsertId: value = int64_t{0}; break;
    case prUuidWithBraces: value = FUuidWithBraces; break;
    case prUseHttp: value = FHttpOptions->GetEnabled(); break;
    case prHttpUrl: value = FHttpOptions->GetUrl(); break;
    case prHttpUsername: value = FHttpOptions->GetUsername(); break;
    case prHttpPassword: value = FHttpOptions->GetPassword(); break;
    case prHttpTrustServerCertificate: value = FHttpOptions->GetTrustServerCertificate(); break;
    case prProxyHostname: value = FProxyOptions->GetHostname(); break;
    case prProxyPort: value = FProxyOptions->GetPort(); break;
    case prProxyUsername: value = FProxyOptions->GetUsername(); break;
    case prProxyPassword: value = FProxyOptions->GetPassword(); break;
    case prProxySocksVersion: value = static_cast<int32_t>(FProxyOptions->GetSocksVersion()); break;
    case prProxyResolveDNS: value = FProxyOptions->GetResolveDNS(); break;
    case prSSLEnabled: value = FSSLOptions->GetEnabled(); break;
    case prSSLCA: value = FSSLOptions->GetCA(); break;
    case prSSLCert: value = FSSLOptions->GetCert(); break;
    case prSSLKey: value = FSSLOptions->GetKey(); break;
    case prSSLCipher: value = FSSLOptions->GetCipher(); break;
    case prSSLIgnoreServerCertificateValidity: value = FSSLOptions->GetIgnoreServerCertificateValidity(); break;
    case prSSLIgnoreServerCertificateConstraints: value = FSSLOptions->GetIgnoreServerCertificateConstraints(); break;
    case prSSLTrustServerCertificate: value = FSSLOptions->GetTrustServerCertificate(); break;
    case prSSLIgnoreServerCertificateInsecurity: value = FSSLOptions->GetIgnoreServerCertificateInsecurity(); break;
    case prTimeKind: value = static_cast<int32_t>(FTimeKind); break;
    default: LX_UNKNOWN_PROP(prop);
  }
  return true;
}
