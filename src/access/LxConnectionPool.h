// Connection pools: connected TLxConnection objects kept for reuse, keyed by
// their connection parameters, with one validation thread per pool manager.
//
// Ownership: an idle connection belongs to its pool. A connection handed out
// by GetConnection belongs to its holder until the holder gives it back with
// TLxConnection::ReturnToPool; from then on the pool either keeps it or
// disconnects and frees it, and the holder must not touch it again.
//
// Lock order: the global manager lock, a manager's Lock, a pool's PoolLock,
// the pool's RingLock, its CountLock. ReturnLock is taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "access/LxAccess.h"
#include "platform/Classes.h"
#include "platform/SyncObjs.h"
#include "transport/LxVio.h"

// How long a request waits for a free place in a full pool, and the period of
// the validation pass.
constexpr uint32_t PoolWaitTimeout = 30000;
constexpr uint32_t PoolValidateInterval = 30000;
// Stack of the validation thread.
constexpr size_t PoolValidateStackSize = 0x400000;

extern const char* const SMaxConnectionsReached;  // "Maximum connections reached in pool"

class TLxConnectionPool;
class TLxLocalConnectionPool;
class TLxConnectionPoolManager;

// ---- Parameters -------------------------------------------------------------

// The key of a pool and the settings of its connections. The password and the
// connection string take part in the comparison but never in any text that
// AsString and the info texts give.
class TLxConnectionParameters : public TPersistent {
 public:
  LX_CLASS(TLxConnectionParameters, TPersistent)
  TLxConnectionParameters() = default;
  ~TLxConnectionParameters() override = default;
  TLxConnectionParameters(const TLxConnectionParameters&) = delete;
  TLxConnectionParameters& operator=(const TLxConnectionParameters&) = delete;

  // A new, empty object of the same class (the pool's own copy is made
  // through it and then assigned).
  virtual std::unique_ptr<TLxConnectionParameters> CreateSame() const;
  virtual bool Equals(const TLxConnectionParameters* other) const;
  virtual std::string GetUserInfoText() const;
  virtual std::string GetPoolInfoText() const;
  virtual std::string AsString() const;
  // Writes one transport option (codes 50-60, 62-65) and answers True; the
  // matching option object must be attached. Any other code fails the
  // internal check that names it.
  virtual bool SetProp(int32_t prop, const Variant& value);

  std::unique_ptr<TSSLOptions> SSLOptions;
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  int32_t PoolId = 0;
  std::string ConnectionString;
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  std::string Username;
  std::string Server;
  std::string Password;
  int32_t ConnectionLifeTime = 0;  // milliseconds; 0: unlimited
  bool Validate = false;
  TLxIOHandler* IOHandler = nullptr;  // not owned
  TLxNotifyEvent OnEvent;
  // Written by the overflow manager: the pool that served the request and its
  // version then.
  TLxConnectionPool* Pool = nullptr;  // not owned
  uint32_t PoolVersion = 0;

 protected:
  void AssignTo(TPersistent* dest) const override;
};

// ---- Pools ------------------------------------------------------------------

class TLxConnectionPool : public TObject {
 public:
  LX_CLASS(TLxConnectionPool, TObject)
  TLxConnectionPool(TLxConnectionPoolManager* manager, const TLxConnectionParameters& params);
  ~TLxConnectionPool() override = default;
  TLxConnectionPool(const TLxConnectionPool&) = delete;
  TLxConnectionPool& operator=(const TLxConnectionPool&) = delete;

  virtual void Validate() {}
  virtual void ClearIdle() {}
  virtual void Reset() {}
  virtual void Invalidate() {}
  virtual int32_t GetTotalConnectionsCount();
  // A connection for the holder, or nullptr when the holder is to connect one of
  // its own (overflow pools).
  virtual TLxConnection* GetConnection() = 0;
  // Gives a connection back through the manager's GetReturnedConnection;
  // answers whether the pool kept it (otherwise it was disconnected and freed).
  bool PutConnection(TLxConnection* connection);

  TLxConnectionPoolManager* GetManager() const { return FManager; }
  const TLxConnectionParameters& GetParams() const { return *FParams; }
  TLxConnectionParameters& GetParams() { return *FParams; }
  bool GetOverflow() const { return FOverflow; }
  int32_t GetRefCount() const { return FRefCount; }
  void AddRef() { ++FRefCount; }      // under the manager's Lock
  void ReleaseRef() { --FRefCount; }  // under the manager's Lock
  TCriticalSection& GetPoolLock() { return FPoolLock; }

 protected:
  virtual bool DoPutConnection(TLxConnection* connection) = 0;

  TLxConnectionPoolManager* FManager;  // not owned
  std::unique_ptr<TLxConnectionParameters> FParams;
  TCriticalSection FPoolLock;
  int32_t FRefCount = 0;
  bool FOverflow = false;
  int32_t FInUseCount = 0;  // guarded by the derived pool's count lock
};

// A ring of idle connections with an in-use limit.
class TLxLocalConnectionPool : public TLxConnectionPool {
 public:
  LX_CLASS(TLxLocalConnectionPool, TLxConnectionPool)
  TLxLocalConnectionPool(TLxConnectionPoolManager* manager, const TLxConnectionParameters& params);
  ~TLxLocalConnectionPool() override;

  void Validate() override;
  void ClearIdle() override;
  void Reset() override;
  void Invalidate() override;
  int32_t GetTotalConnectionsCount() override;
  TLxConnection* GetConnection() override;

  // Joins a connection that the holder made itself after an overflow pool
  // answered nullptr: from now on it belongs to this pool like one it made, and
  // ReturnToPool brings it back here. Version is the one the manager wrote
  // into the request's parameters.
  void AttachConnection(TLxConnection* connection, uint32_t version);
  // Gives back the place of a request that was answered nullptr when the holder
  // will not attach a connection after all.
  void CancelRequest();

  uint32_t GetVersion() const { return FVersion.load(); }
  uint32_t GetMinVersion() const { return FMinVersion.load(); }
  int32_t GetIdleCount();
  int32_t GetInUseCount();
  // The waiting time of a request to a full pool (PoolWaitTimeout by default).
  void SetWaitTimeout(uint32_t ms) { FWaitTimeout.store(ms); }
  uint32_t GetWaitTimeout() const { return FWaitTimeout.load(); }

 protected:
  struct TRingEntry {
    TLxConnection* Conn = nullptr;
    uint32_t Stamp = 0;    // the return number under which it came back
    uint32_t Version = 0;  // its pool version
  };

  bool DoPutConnection(TLxConnection* connection) override;
  // The factory of the pool's connection class; the base fails the check
  // "Abstract method".
  virtual std::unique_ptr<TLxConnection> NewPooledConnection();
  virtual TLxConnection* CreateNewConnection();
  virtual void ConnectNewConnection(TLxConnection* connection);
  virtual void InitConnection(TLxConnection* connection);
  virtual void InitConnectionOptions(TLxConnection* connection);
  // Puts an entry into the ring and gives back its in-use place; False (and
  // nothing changed) when the ring is full. A returned connection is
  // registered with its I/O handler first.
  virtual bool InternalPut(const TRingEntry& entry, bool returned);

  bool Take(TRingEntry& entry, bool counted);
  void CountInUseLocked();
  void ReleasePlace();
  // Disconnects (errors ignored) and frees the connection; unless keepCount,
  // its in-use place is given back.
  void CloseConnection(TLxConnection*& connection, bool keepCount);
  bool IsAlive(const TLxConnection* connection) const;
  bool CheckConnection(TLxConnection* connection, uint32_t& version);
  void Register(TLxConnection* connection, uint32_t version);

  std::vector<TRingEntry> FConnections;
  int32_t FIdleCount = 0;
  int32_t FTakePos = 0;
  int32_t FPutPos = 0;
  uint32_t FReturnCounter = 0;
  uint32_t FHistory[8] = {};
  int32_t FSurplus = 0;
  std::atomic<uint32_t> FVersion{0};
  std::atomic<uint32_t> FMinVersion{0};
  std::atomic<uint32_t> FWaitTimeout{PoolWaitTimeout};
  TCriticalSection FRingLock;
  std::mutex FCountLock;
  std::condition_variable FFreeCond;  // signalled whenever FInUseCount drops
  TCriticalSection FReturnLock;
  // Connections handed out (with their pool version), and requests answered
  // nullptr that no connection has joined yet; under FCountLock.
  std::unordered_map<TLxConnection*, uint32_t> FInUse;
  int32_t FUnclaimed = 0;

 private:
  friend bool PoolPutBack(TLxLocalConnectionPool* pool, TLxConnection* connection);
  std::atomic<int32_t> FPutting{0};  // returns in progress
};

// A pool that never refuses: with no idle connection it answers nullptr and the
// holder connects one of its own, which joins the pool when returned.
class TLxOverflowConnectionPool : public TLxLocalConnectionPool {
 public:
  LX_CLASS(TLxOverflowConnectionPool, TLxLocalConnectionPool)
  TLxOverflowConnectionPool(TLxConnectionPoolManager* manager, const TLxConnectionParameters& params);

 protected:
  TLxConnection* CreateNewConnection() override { return nullptr; }
  void ConnectNewConnection(TLxConnection*) override {}
  void InitConnection(TLxConnection*) override {}
};

// ---- Managers ---------------------------------------------------------------

class TLxConnectionPoolManager;

// The class of a pool manager: its identity and its factory.
struct TLxPoolManagerClass {
  const TClassInfo* Info;
  std::unique_ptr<TLxConnectionPoolManager> (*Create)();
};

template <class T>
TLxPoolManagerClass PoolManagerClassOf() {
  return TLxPoolManagerClass{T::StaticClassInfo(), []() -> std::unique_ptr<TLxConnectionPoolManager> {
                               return std::make_unique<T>();
                             }};
}

class TValidateThread : public TThread {
 public:
  LX_CLASS(TValidateThread, TThread)
  explicit TValidateThread(TLxConnectionPoolManager* manager);
  ~TValidateThread() override;
  // Stops the thread and joins it; returns at once when it already stopped.
  void Stop();
  TEvent& GetWakeEvent() { return *FWakeEvent; }

 protected:
  void Execute() override;

 private:
  TLxConnectionPoolManager* FManager;  // not owned
  std::unique_ptr<TEvent> FWakeEvent;
};

class TLxConnectionPoolManager : public TObject {
 public:
  LX_CLASS(TLxConnectionPoolManager, TObject)
  TLxConnectionPoolManager() = default;
  // Stops and joins the validation thread, waits for the requests in
  // progress and frees the pools.
  ~TLxConnectionPoolManager() override;
  TLxConnectionPoolManager(const TLxConnectionPoolManager&) = delete;
  TLxConnectionPoolManager& operator=(const TLxConnectionPoolManager&) = delete;

  // Starts the validation thread (the second half of construction).
  virtual void Init();

  // The class operation: finds or makes the manager of managerClass in the
  // global list and asks it for a connection.
  static TLxConnection* GetConnection(const TLxPoolManagerClass& managerClass, TLxConnectionParameters& params,
                                      int32_t tag);
  // The position of the manager of that class in the global list, -1 when
  // there is none.
  static int32_t GetManagerIndex(const TLxPoolManagerClass& managerClass);

  // Steps of a request on this manager: the pool for the parameters (its
  // RefCount raised), the connection, the RefCount dropped again.
  TLxConnection* GetConnection(TLxConnectionParameters& params);
  TLxConnectionPool* GetConnectionPool(TLxConnectionParameters& params);
  void ReleaseConnectionPool(TLxConnectionPool* pool);
  virtual TLxConnection* GetReturnedConnection(TLxConnection* connection) { return connection; }

  // One validation pass over every pool, newest first; pools with no request
  // in progress and no connection are freed. stop, when given, ends the pass
  // early once it reads True.
  void ValidatePools(const std::atomic<bool>* stop = nullptr);
  int32_t GetPoolCount();
  uint32_t GetValidateInterval() const { return FValidateInterval.load(); }
  void SetValidateInterval(uint32_t ms) { FValidateInterval.store(ms); }
  int32_t GetTag() const { return FTag; }
  void SetTag(int32_t tag) { FTag = tag; }
  TCriticalSection& GetLock() { return FLock; }

 protected:
  virtual std::unique_ptr<TLxConnectionPool> CreateConnectionPool(const TLxConnectionParameters& params) = 0;
  virtual TLxConnection* InternalGetConnection(TLxConnectionPool* pool, TLxConnectionParameters& params);
  // Stops the validation thread; a derived manager's destructor may call it
  // before its own members go.
  void StopValidation();

 private:
  friend class TValidateThread;
  std::vector<std::unique_ptr<TLxConnectionPool>> FPools;
  std::unique_ptr<TValidateThread> FValidateThread;
  TCriticalSection FLock;
  int32_t FTag = 0;
  std::atomic<uint32_t> FValidateInterval{PoolValidateInterval};
  std::atomic<bool> FStopping{false};
};

// Managers whose pools never refuse a request; the request's parameters get
// the pool that served it and its version.
class TLxOverflowConnectionPoolManager : public TLxConnectionPoolManager {
 public:
  LX_CLASS(TLxOverflowConnectionPoolManager, TLxConnectionPoolManager)

 protected:
  std::unique_ptr<TLxConnectionPool> CreateConnectionPool(const TLxConnectionParameters& params) override;
  TLxConnection* InternalGetConnection(TLxConnectionPool* pool, TLxConnectionParameters& params) override;
};

// The global list of managers: made when absent, freed at module shutdown.
void InitConnectionPoolManagers();
void FreeConnectionPoolManagers();
