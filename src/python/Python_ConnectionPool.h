// The connection_pool object: pooling on or off, and the settings of each
// pool by pool id; the pool manager class of Python connections.
#pragma once

#include "python/Python_Types.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "access/LxConnectionPool.h"

constexpr bool DefaultPoolingEnabled = false;
constexpr bool DefaultDisablePooling = false;
constexpr int64_t DefaultPoolId = 0;
constexpr int32_t DefaultMinPoolSize = 0;
constexpr int32_t DefaultMaxPoolSize = 100;
constexpr int32_t DefaultConnectionLifetime = 0;
constexpr bool DefaultValidate = false;

// The settings of one pool.
class TPythonConnectionPool : public TObject {
 public:
  LX_CLASS(TPythonConnectionPool, TObject)
  explicit TPythonConnectionPool(int64_t poolId) : FPoolId(poolId) {}

  int64_t GetPoolId() const { return FPoolId; }
  int32_t GetMinPoolSize() const { return FMinPoolSize; }
  int32_t GetMaxPoolSize() const { return FMaxPoolSize; }
  int32_t GetConnectionLifetime() const { return FConnectionLifetime; }
  bool GetValidate() const { return FValidate; }
  // Negative values raise "Invalid pool size", "Invalid value" and "Invalid
  // connection lifetime".
  void SetMinPoolSize(int32_t value);
  void SetMaxPoolSize(int32_t value);
  void SetConnectionLifetime(int32_t value);
  void SetValidate(bool value) { FValidate = value; }

 private:
  int64_t FPoolId;
  int32_t FMinPoolSize = DefaultMinPoolSize;
  int32_t FMaxPoolSize = DefaultMaxPoolSize;
  int32_t FConnectionLifetime = DefaultConnectionLifetime;
  bool FValidate = DefaultValidate;
};

class TPythonConnectionPools : public TObject {
 public:
  LX_CLASS(TPythonConnectionPools, TObject)
  TPythonConnectionPools() = default;
  TPythonConnectionPool* FindPoolSettings(int64_t id) const;
  // Raises "A pool with PoolId = %d already exists" for a known id.
  TPythonConnectionPool* AddPoolSettings(int64_t id, int32_t minSize, int32_t maxSize, int32_t lifetime,
                                         bool validate);
  TPythonConnectionPool* FindOrAddPoolSettings(int64_t id);
  size_t GetCount() const { return FItems.size(); }

 private:
  std::vector<std::unique_ptr<TPythonConnectionPool>> FItems;
};

// The native side of the connection_pool module attribute.
class TPythonConnectionPooling : public TPythonObject {
 public:
  LX_CLASS(TPythonConnectionPooling, TPythonObject)
  TPythonConnectionPooling();
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  TPythonConnectionPools& GetPools() { return FPools; }

 private:
  bool FEnabled = DefaultPoolingEnabled;
  TPythonConnectionPools FPools;
};

// The pool manager of Python connections. It keeps nothing of the module:
// a connection hands it a copy of its pool's settings in the parameters.
class TPythonConnectionPoolManager : public TLxOverflowConnectionPoolManager {
 public:
  LX_CLASS(TPythonConnectionPoolManager, TLxOverflowConnectionPoolManager)
  TPythonConnectionPoolManager() = default;
  static TLxPoolManagerClass ManagerClass() { return PoolManagerClassOf<TPythonConnectionPoolManager>(); }
};

// The pooling object (the module attribute).
struct TPyConnectionPoolingObject {
  PyObject_HEAD
  long long PoolId;
  TPythonConnectionPooling* Native;  // owned
};

// A settings object (connection_pool[id]): holds a reference to the pooling
// object whose settings it reads and writes.
struct TPyConnectionPoolObject {
  PyObject_HEAD
  long long PoolId;
  PyObject* Pooling;  // a TPyConnectionPoolingObject; one reference
};

class TPythonConnectionPoolType : public TPythonSequenceType {
 public:
  LX_CLASS(TPythonConnectionPoolType, TPythonSequenceType)
  explicit TPythonConnectionPoolType(TPythonModuleType* owner);
  bool InitType(TPythonObjectType* errorType) override;
};

class TPythonConnectionPoolingType : public TPythonConnectionPoolType {
 public:
  LX_CLASS(TPythonConnectionPoolingType, TPythonConnectionPoolType)
  // settingsType: the type of the objects that indexing gives (not owned).
  TPythonConnectionPoolingType(TPythonModuleType* owner, TPythonConnectionPoolType* settingsType);
  bool InitType(TPythonObjectType* errorType) override;
  static PyTypeObject* SettingsType();

 private:
  TPythonConnectionPoolType* FSettingsType;
};

// The native pooling of a pooling object (borrowed), nil when object is not
// one.
TPythonConnectionPooling* PoolingOf(PyObject* object);
