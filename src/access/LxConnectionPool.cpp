/*
 * Shares database connections among requests whose parameters compare equal. A request finds or
 * makes its manager, then its pool, reserves a place there and takes an idle connection from a
 * ring or opens a new one; the put-back function installed in the connection later returns it to
 * the ring or closes it. Each manager runs a thread that checks idle connections and drops surplus
 * ones. In a pool, FRingLock guards the ring and FCountLock the in-use figures; where both are
 * needed the ring lock comes first. Version numbers decide which connections must be checked again
 * or dropped.
 */
#include "access/LxConnectionPool.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/LxFunctions.h"
#include "core/MemData.h"
#include "platform/ScopeGuard.h"
#include "platform/SysUtils.h"
#include "platform/WaitCheck.h"

const char* const SMaxConnectionsReached = "Maximum connections reached in pool";

namespace {

// Return numbers wrap; a stamp is newer than a sample when it lies ahead of it.
bool StampAfter(uint32_t stamp, uint32_t sample) { return static_cast<int32_t>(stamp - sample) > 0; }

bool SameText(const std::string& a, const std::string& b) { return CompareKeysAscii(a, b) == 0; }

// The pools alive now. A connection handed out keeps a link to its pool; a
// return after the pool was freed (at shutdown) finds it missing here.
std::mutex gLivePoolsLock;
// Built at first use. Callers must hold gLivePoolsLock while they read or change the set.
std::unordered_set<const TLxLocalConnectionPool*>& LivePools() {
  static std::unordered_set<const TLxLocalConnectionPool*> pools;
  return pools;
}

// The global list of managers and its lock.
std::recursive_mutex gManagersLock;
// Null until InitConnectionPoolManagers and again after FreeConnectionPoolManagers. The lock is
// recursive because the static GetConnection holds it while calling functions that take it again.
std::vector<std::unique_ptr<TLxConnectionPoolManager>>* gManagers = nullptr;

// Errors from Disconnect are swallowed so that the delete still happens; the pool's destructor and
// exception handlers rely on this not throwing them on.
void DisposeConnection(TLxConnection* connection) {
  try {
    connection->Disconnect();
  } catch (...) {
  }
  delete connection;
}

}  // namespace

// ---- TLxConnectionParameters -------------------------------------------------

std::unique_ptr<TLxConnectionParameters> TLxConnectionParameters::CreateSame() const {
  return std::make_unique<TLxConnectionParameters>();
}

// Decides whether two requests share a pool. Username and Server go through SameText, while
// Password and ConnectionString must match exactly. OnEvent is not compared, so GetConnectionPool
// refreshes it separately.
bool TLxConnectionParameters::Equals(const TLxConnectionParameters* other) const {
  if (other == nullptr) return false;
  if (other == this) return true;
  auto sameOptions = [](const auto& a, const auto& b) {
    // Two absent option objects are equal; one absent and one present are not, whatever the
    // present one holds.
    if (!a || !b) return !a && !b;
    return a->IsEqual(b.get());
  };
  return PoolId == other->PoolId && MinPoolSize == other->MinPoolSize && MaxPoolSize == other->MaxPoolSize &&
         ConnectionLifeTime == other->ConnectionLifeTime && Validate == other->Validate &&
         IOHandler == other->IOHandler && ConnectionString == other->ConnectionString &&
         Password == other->Password && SameText(Username, other->Username) && SameText(Server, other->Server) &&
         sameOptions(SSLOptions, other->SSLOptions) && sameOptions(HttpOptions, other->HttpOptions) &&
         sameOptions(ProxyOptions, other->ProxyOptions);
}

void TLxConnectionParameters::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TLxConnectionParameters*>(dest);
  if (d == nullptr) {
    TPersistent::AssignTo(dest);
    return;
  }
  // An option group is copied just when both sides have the object; a group missing in the target
  // is skipped, not created.
  if (SSLOptions && d->SSLOptions) d->SSLOptions->Assign(SSLOptions.get());
  if (HttpOptions && d->HttpOptions) d->HttpOptions->Assign(HttpOptions.get());
  if (ProxyOptions && d->ProxyOptions) d->ProxyOptions->Assign(ProxyOptions.get());
  d->PoolId = PoolId;
  d->ConnectionString = ConnectionString;
  d->MinPoolSize = MinPoolSize;
  d->MaxPoolSize = MaxPoolSize;
  d->Username = Username;
  d->Server = Server;
  d->Password = Password;
  d->ConnectionLifeTime = ConnectionLifeTime;
  d->Validate = Validate;
  d->IOHandler = IOHandler;
  d->OnEvent = OnEvent;
}

// Neither this text nor the pool text contains the password or the connection string.
std::string TLxConnectionParameters::GetUserInfoText() const {
  return Format("Username=%s\rServer=%s\r", Username, Server);
}

std::string TLxConnectionParameters::GetPoolInfoText() const {
  return Format("PoolId=%d\rMinPoolSize=%d\rMaxPoolSize=%d\rConnectionLifeTime=%d\rValidate=", PoolId,
                MinPoolSize, MaxPoolSize, ConnectionLifeTime) +
         (Validate ? "True" : "False") + "\r";
}

std::string TLxConnectionParameters::AsString() const { return GetUserInfoText() + GetPoolInfoText(); }

bool TLxConnectionParameters::SetProp(int32_t prop, const Variant& value) {
  // Setting a property does not create its option object: the object must exist beforehand, or the
  // assertion fails with the property number as its text.
  auto need = [prop](const void* options) {
    if (options == nullptr) AssertFailed(std::to_string(prop), __FILE__, __LINE__);
  };
  switch (prop) {
    case prUseHttp: need(HttpOptions.get()); HttpOptions->SetEnabled(value.AsBoolean()); break;
    case prHttpUrl: need(HttpOptions.get()); HttpOptions->SetUrl(value.AsString()); break;
    case prHttpUsername: need(HttpOptions.get()); HttpOptions->SetUsername(value.AsString()); break;
    case prHttpPassword: need(HttpOptions.get()); HttpOptions->SetPassword(value.AsString()); break;
    case prHttpTrustServerCertificate:
      need(HttpOptions.get());
      HttpOptions->SetTrustServerCertificate(value.AsBoolean());
      break;
    case prProxyHostname: need(ProxyOptions.get()); ProxyOptions->SetHostname(value.AsString()); break;
    case prProxyPort: need(ProxyOptions.get()); ProxyOptions->SetPort(value.AsInteger()); break;
    case prProxyUsername: need(ProxyOptions.get()); ProxyOptions->SetUsername(value.AsString()); break;
    case prProxyPassword: need(ProxyOptions.get()); ProxyOptions->SetPassword(value.AsString()); break;
    case prProxySocksVersion:
      need(ProxyOptions.get());
      ProxyOptions->SetSocksVersion(static_cast<TLxSocksVersion>(static_cast<uint8_t>(value.AsInteger())));
      break;
    case prProxyResolveDNS: need(ProxyOptions.get()); ProxyOptions->SetResolveDNS(value.AsBoolean()); break;
    case prSSLCA: need(SSLOptions.get()); SSLOptions->SetCA(value.AsString()); break;
    case prSSLCert: need(SSLOptions.get()); SSLOptions->SetCert(value.AsString()); break;
    case prSSLKey: need(SSLOptions.get()); SSLOptions->SetKey(value.AsString()); break;
    case prSSLCipher: need(SSLOptions.get()); SSLOptions->SetCipher(value.AsString()); break;
    default: LX_UNKNOWN_PROP(prop);
  }
  return true;
}

// ---- TLxConnectionPool -------------------------------------------------------

TLxConnectionPool::TLxConnectionPool(TLxConnectionPoolManager* manager, const TLxConnectionParameters& params)
    : FManager(manager), FParams(params.CreateSame()) {
  // The copy gets option objects where the request has them, so that it
  // compares equal to the request it was made for.
  if (params.SSLOptions && !FParams->SSLOptions) FParams->SSLOptions = std::make_unique<TSSLOptions>();
  if (params.HttpOptions && !FParams->HttpOptions) FParams->HttpOptions = std::make_unique<THttpOptions>();
  if (params.ProxyOptions && !FParams->ProxyOptions) FParams->ProxyOptions = std::make_unique<TProxyOptions>();
  // Must follow the creation of the option objects, since AssignTo skips a group the target lacks.
  FParams->Assign(&params);
}

// Counts connections in use alone; the local pool overrides the figure to add its idle ones.
int32_t TLxConnectionPool::GetTotalConnectionsCount() { return FInUseCount; }

bool TLxConnectionPool::PutConnection(TLxConnection* connection) {
  return DoPutConnection(FManager->GetReturnedConnection(connection));
}

// The put-back operation installed in every connection a pool hands out.
bool PoolPutBack(TLxLocalConnectionPool* pool, TLxConnection* connection) {
  {
    // The lookup and the FPutting increment share the lock under which the destructor removes the
    // pool. So either the destructor sees this return and waits for it, or the return finds the
    // pool missing.
    std::lock_guard<std::mutex> guard(gLivePoolsLock);
    if (LivePools().count(pool) == 0) {
      // The pool is gone: the connection was given back to us, so it is ours
      // to close.
      connection->SetPool(nullptr);
      connection->SetPutBack(nullptr);
      DisposeConnection(connection);
      return false;
    }
    pool->FPutting.fetch_add(1);
  }
  // The count drops on an exception too; otherwise the destructor would wait forever for a failed
  // return.
  struct TDone {
    TLxLocalConnectionPool* Pool;
    ~TDone() { Pool->FPutting.fetch_sub(1); }
  } done{pool};
  pool->PutConnection(connection);
  // Once back in the ring the connection may already be in another holder's
  // hands, or closed and freed by it: the caller must not touch it after this
  // call, so there is nothing left for it to do. The pool has registered the
  // connection with its I/O handler before it became visible in the ring.
  return false;
}

// ---- TLxLocalConnectionPool ----------------------------------------------------

TLxLocalConnectionPool::TLxLocalConnectionPool(TLxConnectionPoolManager* manager,
                                               const TLxConnectionParameters& params)
    : TLxConnectionPool(manager, params) {
  // A ring of at least one entry, so that positions always wrap.
  FConnections.resize(static_cast<size_t>(std::max<int32_t>(FParams->MaxPoolSize, 1)));
  std::lock_guard<std::mutex> guard(gLivePoolsLock);
  LivePools().insert(this);
}

TLxLocalConnectionPool::~TLxLocalConnectionPool() {
  {
    std::lock_guard<std::mutex> guard(gLivePoolsLock);
    LivePools().erase(this);
  }
  // Returns already inside finish first; later ones find the pool gone.
  while (FPutting.load() > 0) Sleep(1);
  // Take locks FRingLock again on this thread, so the lock has to be re-entrant. The idle
  // connections are disposed of directly, as no place count matters any more.
  std::lock_guard<TCriticalSection> ring(FRingLock);
  TRingEntry entry;
  while (Take(entry, false)) DisposeConnection(entry.Conn);
}

int32_t TLxLocalConnectionPool::GetIdleCount() {
  std::lock_guard<TCriticalSection> ring(FRingLock);
  return FIdleCount;
}

int32_t TLxLocalConnectionPool::GetInUseCount() {
  std::lock_guard<std::mutex> count(FCountLock);
  return FInUseCount;
}

int32_t TLxLocalConnectionPool::GetTotalConnectionsCount() {
  // Holding both locks means that a put, which moves a connection from in use to idle, is seen
  // either wholly or not at all.
  std::lock_guard<TCriticalSection> ring(FRingLock);
  std::lock_guard<std::mutex> count(FCountLock);
  return FInUseCount + FIdleCount;
}

// Drops nothing by itself: connections with an older version must pass CheckConnection before they
// are used or kept. Reset goes further and has them closed unchecked.
void TLxLocalConnectionPool::Invalidate() { FVersion.fetch_add(1); }

void TLxLocalConnectionPool::Reset() {
  // Every connection of an older version goes, also after invalidations
  // have moved the version on.
  const uint32_t version = FVersion.fetch_add(1) + 1;
  uint32_t minVersion = FMinVersion.load();
  // The minimum is only ever raised. If FVersion was 5, this call makes it 6 and entries of
  // version 5 or lower are closed when next met. A failed exchange reloads minVersion, and a
  // higher value set by a parallel Reset stays.
  while (minVersion < version && !FMinVersion.compare_exchange_weak(minVersion, version)) {
  }
}

// Connections in use are not touched. The entries are taken uncounted and closed with keepCount,
// so FInUseCount stays as it was.
void TLxLocalConnectionPool::ClearIdle() {
  TRingEntry entry;
  while (Take(entry, false)) CloseConnection(entry.Conn, true);
}

// Removes the entry that has been in the ring longest. With counted, a place in use is claimed
// under the same locks and a pool at its limit gives false; callers that already hold a place, or
// need none, pass false.
bool TLxLocalConnectionPool::Take(TRingEntry& entry, bool counted) {
  std::lock_guard<TCriticalSection> ring(FRingLock);
  std::unique_lock<std::mutex> count(FCountLock, std::defer_lock);
  if (counted) count.lock();
  entry = TRingEntry();
  if (counted && FInUseCount >= FParams->MaxPoolSize) return false;
  if (FIdleCount < 1) return false;
  const int32_t size = static_cast<int32_t>(FConnections.size());
  entry = FConnections[FTakePos];
  FConnections[FTakePos] = TRingEntry();
  // Positions wrap: in a ring of three, position 2 is followed by 0.
  FTakePos = (FTakePos + 1) % size;
  --FIdleCount;
  if (counted) CountInUseLocked();
  return true;
}

// The caller must hold FCountLock.
void TLxLocalConnectionPool::CountInUseLocked() { ++FInUseCount; }

void TLxLocalConnectionPool::ReleasePlace() {
  {
    std::lock_guard<std::mutex> count(FCountLock);
    --FInUseCount;
  }
  // Wakes every waiter after the lock is dropped; each tests the count again, and those that find
  // no place go on waiting.
  FFreeCond.notify_all();
}

// On success the connection's place turns from in use to idle in one step. On false nothing has
// changed: the caller still has the connection and its place and must close it with
// CloseConnection.
bool TLxLocalConnectionPool::InternalPut(const TRingEntry& entry, bool returned) {
  {
    std::lock_guard<TCriticalSection> ring(FRingLock);
    const int32_t size = static_cast<int32_t>(FConnections.size());
    // A full ring keeps what it holds: writing over an idle entry would lose
    // its connection.
    if (FIdleCount >= size || FIdleCount >= FParams->MaxPoolSize) return false;
    // A returned connection joins its I/O handler's clients before the ring
    // makes it visible to the next holder.
    if (returned && entry.Conn->GetIOHandler() != nullptr)
      TLxIOHandlerUtils::RegisterClient(entry.Conn->GetIOHandler(), entry.Conn);
    FConnections[FPutPos] = entry;
    FPutPos = (FPutPos + 1) % size;
    ++FIdleCount;
    std::lock_guard<std::mutex> count(FCountLock);
    --FInUseCount;
  }
  FFreeCond.notify_all();
  return true;
}

// keepCount is true where the caller keeps its place, gives it back itself or never counted one. A
// null connection just releases the place. The links to the pool are cut before disconnecting, and
// the caller's pointer is cleared.
void TLxLocalConnectionPool::CloseConnection(TLxConnection*& connection, bool keepCount) {
  if (connection != nullptr) {
    connection->SetPool(nullptr);
    connection->SetPutBack(nullptr);
    DisposeConnection(connection);
    connection = nullptr;
  }
  if (!keepCount) ReleasePlace();
}

bool TLxLocalConnectionPool::IsAlive(const TLxConnection* connection) const {
  const int32_t lifeTime = FParams->ConnectionLifeTime;
  // A life time of 0 means no limit.
  if (lifeTime == 0) return true;
  const uint32_t stamp = static_cast<uint32_t>(connection->GetLastUseTick());
  // Unsigned 32-bit subtraction survives the wrap of the tick: stamp 0xFFFFFFF0 and present tick
  // 0x10 give an age of 32. The age runs from the last use, not from the creation.
  const uint32_t age = static_cast<uint32_t>(GetTickCount64()) - stamp;
  return age <= static_cast<uint32_t>(lifeTime);
}

// An exception counts as an invalid connection. The entry's version is brought up to the current
// one, so a connection that passes is not checked again until the next Invalidate or Reset.
bool TLxLocalConnectionPool::CheckConnection(TLxConnection* connection, uint32_t& version) {
  bool valid = false;
  try {
    valid = connection->CheckIsValid();
  } catch (...) {
    valid = false;
  }
  version = FVersion.load();
  return valid;
}

// The version is kept beside the connection for DoPutConnection, which compares it on return to
// see whether an Invalidate or Reset happened meanwhile.
void TLxLocalConnectionPool::Register(TLxConnection* connection, uint32_t version) {
  connection->SetPool(this);
  connection->SetPutBack(&PoolPutBack);
  std::lock_guard<std::mutex> count(FCountLock);
  FInUse[connection] = version;
}

// Reserves a place, then tries idle connections until one is usable, and opens a new one if none
// is. The place is given back on failure. A null result keeps its place until AttachConnection or
// CancelRequest settles it.
TLxConnection* TLxLocalConnectionPool::GetConnection() {
  // A place among the in-use connections first: wait for one in a full local
  // pool, and reserve it in the same step so that no other request can take
  // it between the wait and the count.
  {
    std::unique_lock<std::mutex> count(FCountLock);
    // An overflow pool skips the wait and may exceed MaxPoolSize; connections that no longer fit
    // in the ring are closed when they are returned.
    if (!FOverflow) {
      using namespace std::chrono;
      const auto deadline = steady_clock::now() + milliseconds(FWaitTimeout.load());
      // In steps, for the thread's wait check (run without the count lock,
      // which the check's owner may need meanwhile).
      while (FInUseCount >= FParams->MaxPoolSize) {
        const auto now = steady_clock::now();
        if (now >= deadline) throw Exception(SMaxConnectionsReached);
        // The cast cuts off fractions, so the 1 added keeps a rest of 0.4 ms from becoming a wait
        // of zero.
        const int64_t left = duration_cast<milliseconds>(deadline - now).count() + 1;
        FFreeCond.wait_for(count, milliseconds(WaitStepMs(left)));
        if (FInUseCount < FParams->MaxPoolSize || !WaitCheckInstalled()) continue;
        count.unlock();
        const bool interrupted = WaitInterrupted();
        // The lock was open during the check, so the loop condition is tested afresh before a
        // place is taken.
        count.lock();
        // No place has been reserved at this point, so there is none to give back; the same holds
        // for the timeout above.
        if (interrupted) throw EWaitInterrupted();
      }
    }
    CountInUseLocked();
  }

  TLxConnection* connection = nullptr;
  try {
    // Held through checking and connecting, so requests to one pool do this one at a time. The
    // wait for a place has ended before it is taken.
    std::lock_guard<TCriticalSection> poolLock(FPoolLock);
    uint32_t version = FVersion.load();
    TRingEntry entry;
    // Uncounted, because the place was already reserved above.
    while (connection == nullptr && Take(entry, false)) {
      // Entries below the minimum version go without a check. Others are checked if the pool
      // validates each request or their version is outdated; a current entry is handed out
      // directly otherwise.
      if (entry.Version < FMinVersion.load() ||
          ((FParams->Validate || entry.Version < FVersion.load()) && !CheckConnection(entry.Conn, entry.Version))) {
        CloseConnection(entry.Conn, true);
        continue;
      }
      connection = entry.Conn;
    }
    if (connection == nullptr) {
      connection = CreateNewConnection();
      if (connection != nullptr) ConnectNewConnection(connection);
    }
    version = FVersion.load();
    if (connection != nullptr) {
      Register(connection, version);
    } else {
      std::lock_guard<std::mutex> count(FCountLock);
      // The place stays in FInUseCount although no connection fills it yet; FUnclaimed records
      // that one is still to come.
      ++FUnclaimed;
    }
  } catch (...) {
    ReleasePlace();
    throw;
  }
  return connection;
}

// Completes a request for which GetConnection returned null. The place was counted then, so
// FInUseCount does not change here; the caller supplies the version the connection belongs to.
void TLxLocalConnectionPool::AttachConnection(TLxConnection* connection, uint32_t version) {
  LX_ASSERT(connection != nullptr, "Connection is not set");
  {
    std::lock_guard<std::mutex> count(FCountLock);
    LX_ASSERT(FUnclaimed > 0, "No pool request is waiting for a connection");
    LX_ASSERT(FInUse.count(connection) == 0, "Connection is already in use in this pool");
    --FUnclaimed;
  }
  Register(connection, version);
}

// The other way to settle a null result: both the claim and the reserved place are given up, which
// may let a waiting request go on.
void TLxLocalConnectionPool::CancelRequest() {
  {
    std::lock_guard<std::mutex> count(FCountLock);
    LX_ASSERT(FUnclaimed > 0, "No pool request is waiting for a connection");
    --FUnclaimed;
  }
  ReleasePlace();
}

// A pool class must override this, or change CreateNewConnection, before it can open connections.
std::unique_ptr<TLxConnection> TLxLocalConnectionPool::NewPooledConnection() {
  AssertFailed("Abstract method", __FILE__, __LINE__);
}

// The unique_ptr frees the connection if its setup throws; after release the caller owns it.
TLxConnection* TLxLocalConnectionPool::CreateNewConnection() {
  std::unique_ptr<TLxConnection> connection = NewPooledConnection();
  LX_ASSERT(connection != nullptr, "Connection is not set");
  InitConnection(connection.get());
  return connection.release();
}

void TLxLocalConnectionPool::InitConnection(TLxConnection* connection) {
  connection->SetServer(FParams->Server);
  connection->SetUsername(FParams->Username);
  connection->SetPassword(FParams->Password);
  InitConnectionOptions(connection);
}

// Passes on the option groups that the pool's parameters have, under the same property codes that
// SetProp takes. This has to precede Connect, which ConnectNewConnection calls.
void TLxLocalConnectionPool::InitConnectionOptions(TLxConnection* connection) {
  connection->SetIOHandler(FParams->IOHandler);
  if (const TSSLOptions* ssl = FParams->SSLOptions.get()) {
    connection->SetProp(prSSLCipher, Variant(ssl->GetCipher()));
    connection->SetProp(prSSLCA, Variant(ssl->GetCA()));
    connection->SetProp(prSSLKey, Variant(ssl->GetKey()));
    connection->SetProp(prSSLCert, Variant(ssl->GetCert()));
  }
  if (const THttpOptions* http = FParams->HttpOptions.get()) {
    connection->SetProp(prUseHttp, Variant(http->GetEnabled()));
    connection->SetProp(prHttpUrl, Variant(http->GetUrl()));
    connection->SetProp(prHttpUsername, Variant(http->GetUsername()));
    connection->SetProp(prHttpPassword, Variant(http->GetPassword()));
    connection->SetProp(prHttpTrustServerCertificate, Variant(http->GetTrustServerCertificate()));
  }
  if (const TProxyOptions* proxy = FParams->ProxyOptions.get()) {
    connection->SetProp(prProxyHostname, Variant(proxy->GetHostname()));
    connection->SetProp(prProxyPort, Variant(proxy->GetPort()));
    connection->SetProp(prProxyUsername, Variant(proxy->GetUsername()));
    connection->SetProp(prProxyPassword, Variant(proxy->GetPassword()));
    connection->SetProp(prProxySocksVersion, Variant(static_cast<int32_t>(proxy->GetSocksVersion())));
    connection->SetProp(prProxyResolveDNS, Variant(proxy->GetResolveDNS()));
  }
}

void TLxLocalConnectionPool::ConnectNewConnection(TLxConnection* connection) {
  StartWait();
  try {
    // Ends the wait indication before the handler below runs, whether Connect succeeds or throws.
    auto stopWait = OnScopeExit([] { StopWait(); });
    connection->Connect("");
  } catch (...) {
    // The caller gives back the place.
    CloseConnection(connection, true);
    throw;
  }
}

// Returns true if the connection went back into the ring and false if it was closed. After true it
// may already belong to another holder.
bool TLxLocalConnectionPool::DoPutConnection(TLxConnection* connection) {
  LX_ASSERT(connection != nullptr && connection->GetPool() == this, "Connection does not belong to this pool");
  uint32_t version = 0;
  {
    std::lock_guard<std::mutex> count(FCountLock);
    auto it = FInUse.find(connection);
    // A connection this pool did not hand out, or one given back twice,
    // must not enter the ring or give back a place it never had.
    LX_ASSERT(it != FInUse.end(), "Connection is not in use in this pool");
    version = it->second;
    // Erasing under the same lock as the lookup makes a second return of the same connection fail
    // the assertion above.
    FInUse.erase(it);
  }
  connection->SetPool(nullptr);
  // Only a live, connected session may be handed to the next holder.
  bool keep = connection->GetConnected() && IsAlive(connection) && connection->GetIsValid() &&
              version >= FMinVersion.load() && (version >= FVersion.load() || CheckConnection(connection, version));
  if (keep) {
    uint32_t stamp;
    {
      std::lock_guard<TCriticalSection> returns(FReturnLock);
      // Stamps number the returns in order, and Validate compares them with its samples of this
      // counter. InternalPut takes the ring lock after this one has been released.
      stamp = ++FReturnCounter;
    }
    if (InternalPut(TRingEntry{connection, stamp, version}, true)) return true;
  }
  // Reached for an unfit connection and for a full ring; the place is released in both cases.
  CloseConnection(connection, false);
  return false;
}

// One pass over the idle connections. FHistory holds the return counter at the last eight passes,
// newest first, so the stamps show which connections were returned since the last pass and which
// have not been used for eight.
void TLxLocalConnectionPool::Validate() {
  const uint32_t old = FHistory[0];
  const uint32_t oldest = FHistory[7];
  uint32_t returned;
  {
    std::lock_guard<TCriticalSection> returns(FReturnLock);
    returned = FReturnCounter;
  }
  std::copy_backward(FHistory, FHistory + 7, FHistory + 8);
  FHistory[0] = returned;

  // The quota comes from the surplus of the previous pass, so a short peak is reduced gradually. A
  // surplus of 10 gives 16 / 8 = 2 to close; with 12 idle and a minimum of 2 the new surplus is 12
  // - 2 - 2 = 8, which gives 1 next time. A surplus below 2 closes none.
  const int32_t closeQuota = (FSurplus + 6) / 8;
  const int32_t idle = GetIdleCount();
  FSurplus = idle - FParams->MinPoolSize - closeQuota;

  // Every connection idle at the start is looked at once, a full ring too.
  int32_t closed = 0;
  // Kept entries rejoin at the end of the ring, so counting down from the starting number keeps
  // the loop from going round again.
  for (int32_t n = idle; n > 0; --n) {
    TRingEntry entry;
    // Taken with a place, so the pool stays within its limit while the entry is checked. If all
    // places are in use, the pass ends early.
    if (!Take(entry, true)) break;
    // An entry unused for eight passes, too old or below the minimum version is closed. One
    // returned since the last pass with a current version is kept unchecked; the rest must pass
    // CheckConnection.
    bool keep = StampAfter(entry.Stamp, oldest) && IsAlive(entry.Conn) && entry.Version >= FMinVersion.load() &&
                ((StampAfter(entry.Stamp, old) && entry.Version >= FVersion.load()) ||
                 CheckConnection(entry.Conn, entry.Version));
    // The entry keeps its old stamp, so being checked does not count as being used.
    if (keep && InternalPut(entry, false)) continue;
    CloseConnection(entry.Conn, false);
    ++closed;
  }
  // Connections closed above count towards the quota: with a quota of 3 and 2 already closed, one
  // more goes.
  for (int32_t i = closed; i < closeQuota; ++i) {
    TRingEntry entry;
    if (!Take(entry, true)) break;
    CloseConnection(entry.Conn, false);
  }
}

TLxOverflowConnectionPool::TLxOverflowConnectionPool(TLxConnectionPoolManager* manager,
                                                     const TLxConnectionParameters& params)
    : TLxLocalConnectionPool(manager, params) {
  // Makes GetConnection skip its wait for a free place.
  FOverflow = true;
}

// ---- TValidateThread ---------------------------------------------------------

TValidateThread::TValidateThread(TLxConnectionPoolManager* manager)
    : TThread(PoolValidateStackSize), FManager(manager), FWakeEvent(CreateEventObject(false)) {}

TValidateThread::~TValidateThread() { Stop(); }

// The flag is set before the event so that the woken thread finds it. StopValidation calls this
// and then destroys the thread, which calls it again, so it must stand repetition.
void TValidateThread::Stop() {
  Terminate();
  FWakeEvent->SetEvent();
  WaitFor();
}

void TValidateThread::Execute() {
  uint32_t elapsed = 0;
  while (!GetTerminated()) {
    const uint32_t interval = FManager->GetValidateInterval();
    // The time of the last pass is taken off the wait: with an interval of 30000 and a pass of
    // 4000 it waits 26000. A pass longer than the interval is followed by the next at once.
    if (elapsed < interval && FWakeEvent->WaitFor(interval - elapsed) == wrSignaled) break;
    if (GetTerminated()) break;
    const uint32_t start = GetTickCount();
    try {
      // The manager's flag lets a running pass stop between two pools.
      FManager->ValidatePools(&FManager->FStopping);
    } catch (...) {
      // A failed pass must not end the thread; the next pass tries again.
    }
    elapsed = GetTickInterval(start, GetTickCount());
  }
}

// ---- TLxConnectionPoolManager --------------------------------------------------

void TLxConnectionPoolManager::Init() {
  // A second call finds the thread and does nothing.
  if (!FValidateThread) {
    FValidateThread = std::make_unique<TValidateThread>(this);
    FValidateThread->Start();
  }
}

// The flag goes up first so that a running pass ends soon. The caller must not hold FLock: the
// pass needs it, and joining the thread would then never finish.
void TLxConnectionPoolManager::StopValidation() {
  FStopping.store(true);
  if (FValidateThread) {
    FValidateThread->Stop();
    FValidateThread.reset();
  }
}

TLxConnectionPoolManager::~TLxConnectionPoolManager() {
  StopValidation();
  // Waits until no request holds a reference to a pool. The lock is dropped between rounds, since
  // ReleaseConnectionPool needs it to lower the count.
  for (;;) {
    {
      std::lock_guard<TCriticalSection> lock(FLock);
      for (size_t i = FPools.size(); i-- > 0;)
        if (FPools[i]->GetRefCount() == 0) FPools.erase(FPools.begin() + static_cast<std::ptrdiff_t>(i));
      if (FPools.empty()) break;
    }
    Sleep(1);
  }
}

int32_t TLxConnectionPoolManager::GetPoolCount() {
  std::lock_guard<TCriticalSection> lock(FLock);
  return static_cast<int32_t>(FPools.size());
}

// The reference is added under the lock, so ValidatePools cannot erase the pool before the request
// uses it. Each call needs a matching ReleaseConnectionPool.
TLxConnectionPool* TLxConnectionPoolManager::GetConnectionPool(TLxConnectionParameters& params) {
  std::lock_guard<TCriticalSection> lock(FLock);
  TLxConnectionPool* pool = nullptr;
  for (auto& p : FPools)
    if (p->GetParams().Equals(&params)) {
      pool = p.get();
      pool->GetParams().OnEvent = params.OnEvent;
      break;
    }
  if (pool == nullptr) {
    std::unique_ptr<TLxConnectionPool> made = CreateConnectionPool(params);
    LX_ASSERT(made != nullptr, "Pool is not set");
    pool = made.get();
    FPools.push_back(std::move(made));
  }
  pool->AddRef();
  return pool;
}

// The pool stays in the list even without references; ValidatePools or the destructor removes it.
void TLxConnectionPoolManager::ReleaseConnectionPool(TLxConnectionPool* pool) {
  std::lock_guard<TCriticalSection> lock(FLock);
  pool->ReleaseRef();
}

TLxConnection* TLxConnectionPoolManager::InternalGetConnection(TLxConnectionPool* pool, TLxConnectionParameters&) {
  // The pool serialises its own takes and creations (its PoolLock) and waits
  // for a free place without holding it.
  return pool->GetConnection();
}

TLxConnection* TLxConnectionPoolManager::GetConnection(TLxConnectionParameters& params) {
  TLxConnectionPool* pool = GetConnectionPool(params);
  // Gives back the reference also when the request times out, is interrupted or fails to connect.
  auto release = OnScopeExit([&] { ReleaseConnectionPool(pool); });
  return InternalGetConnection(pool, params);
}

// FLock is held for the whole pass, so requests looking for a pool wait meanwhile. Going backwards
// keeps the remaining indexes right after an erase.
void TLxConnectionPoolManager::ValidatePools(const std::atomic<bool>* stop) {
  std::lock_guard<TCriticalSection> lock(FLock);
  for (size_t i = FPools.size(); i-- > 0;) {
    if (stop != nullptr && stop->load()) return;
    TLxConnectionPool* pool = FPools[i].get();
    pool->Validate();
    // A pool goes when no request refers to it and it has no connection, idle or in use. A
    // handed-out connection therefore keeps its pool in the list.
    if (pool->GetRefCount() == 0 && pool->GetTotalConnectionsCount() == 0)
      FPools.erase(FPools.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// The index holds good just while the caller keeps gManagersLock; -1 means no manager of this
// class exists.
int32_t TLxConnectionPoolManager::GetManagerIndex(const TLxPoolManagerClass& managerClass) {
  std::lock_guard<std::recursive_mutex> global(gManagersLock);
  if (gManagers == nullptr) return -1;
  for (size_t i = 0; i < gManagers->size(); ++i)
    if ((*gManagers)[i]->ClassInfo() == managerClass.Info) return static_cast<int32_t>(i);
  return -1;
}

// The manager is found or made under the global lock, but the request runs after its release, so a
// wait in one pool does not hold up other managers. tag takes effect only when the manager is
// made.
TLxConnection* TLxConnectionPoolManager::GetConnection(const TLxPoolManagerClass& managerClass,
                                                       TLxConnectionParameters& params, int32_t tag) {
  TLxConnectionPoolManager* manager;
  {
    std::lock_guard<std::recursive_mutex> global(gManagersLock);
    InitConnectionPoolManagers();
    const int32_t index = GetManagerIndex(managerClass);
    if (index >= 0) {
      manager = (*gManagers)[static_cast<size_t>(index)].get();
    } else {
      std::unique_ptr<TLxConnectionPoolManager> made = managerClass.Create();
      LX_ASSERT(made != nullptr, "Pool manager is not set");
      made->FTag = tag;
      made->Init();
      manager = made.get();
      gManagers->push_back(std::move(made));
    }
  }
  return manager->GetConnection(params);
}

std::unique_ptr<TLxConnectionPool> TLxOverflowConnectionPoolManager::CreateConnectionPool(
    const TLxConnectionParameters& params) {
  return std::make_unique<TLxOverflowConnectionPool>(this, params);
}

TLxConnection* TLxOverflowConnectionPoolManager::InternalGetConnection(TLxConnectionPool* pool,
                                                                       TLxConnectionParameters& params) {
  TLxConnection* connection = TLxConnectionPoolManager::InternalGetConnection(pool, params);
  // Tells the caller which pool and version a null result belongs to, as needed for
  // AttachConnection. The request's reference ends soon after, but the counted place keeps
  // ValidatePools from erasing the pool.
  params.Pool = pool;
  auto* local = dynamic_cast<TLxLocalConnectionPool*>(pool);
  params.PoolVersion = local != nullptr ? local->GetVersion() : 0;
  return connection;
}

// Repeated calls keep the existing list; after FreeConnectionPoolManagers a new one is made.
void InitConnectionPoolManagers() {
  std::lock_guard<std::recursive_mutex> global(gManagersLock);
  if (gManagers == nullptr) gManagers = new std::vector<std::unique_ptr<TLxConnectionPoolManager>>();
}

void FreeConnectionPoolManagers() {
  std::vector<std::unique_ptr<TLxConnectionPoolManager>>* managers;
  {
    std::lock_guard<std::recursive_mutex> global(gManagersLock);
    // The list is detached under the lock and destroyed outside it, because the managers'
    // destructors join threads and may wait for requests to finish.
    managers = gManagers;
    gManagers = nullptr;
  }
  if (managers == nullptr) return;
  // Newest first; each manager joins its thread and frees its pools.
  while (!managers->empty()) managers->pop_back();
  delete managers;
}
