// The connection type: a database session made from a connection string and
// keyword parameters, pooled when pooling is on, with transactions, type-cast
// rules and the open cursors it tracks.
#pragma once

#include "python/Python_Threads.h"
#include "python/Python_Types.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "access/LxConnectionPool.h"
#include "access/LxConnectionString.h"

class TPythonCursor;
class TPythonConnectionStringBuilder;

// The Python instance of a connection.
struct TPyConnectionObject {
  PyObject_HEAD
  char* ConnectString;        // private copy (PyMem); NULL before the constructor ran
  class TPythonConnection* Native;  // owned; NULL after close
};

class TPythonConnection : public TPythonDbObject {
 public:
  LX_CLASS(TPythonConnection, TPythonDbObject)
  TPythonConnection();
  ~TPythonConnection() override;

  // The second half of construction: the library connection and the
  // builder through the factories below.
  virtual void Init();

  void AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t length) override;
  void AddTypeCastByName(const std::string& name, uint16_t dataType, int32_t length) override;
  void ClearTypeCast() override;
  void GetErrorArguments(PyObject*& connection, PyObject*& cursor) const override;

  virtual void GetProp(int32_t code, Variant& value);
  virtual void SetProp(int32_t code, const Variant& value);
  virtual std::string GetConnectionString();
  virtual void SetConnectionString(const std::string& text);
  virtual void PrepareConnect() {}
  virtual bool NativeAutocommit() const { return false; }
  virtual bool IsServerVersion10() { return false; }
  virtual bool InTransaction();
  virtual void StartTransaction();
  virtual void Open();
  virtual void Disconnect();
  virtual void ClearLibraryTypeCasts();
  virtual std::unique_ptr<TLxConnection> LibraryConnectionClass();
  virtual std::unique_ptr<TConnectionStringBuilder> BuilderClass();
  virtual TLxPoolManagerClass PoolManagerClass();
  virtual bool CommitAfterExecute() const { return false; }
  virtual void Commit();
  virtual void UnsupportedTransactionOperation();
  virtual void Rollback();

  void ResetTypeCasts();
  // Changes with every change of the type-cast rules (a cursor describes a
  // statement again when they changed).
  uint64_t GetTypeCastGeneration() const { return FTypeCastGeneration; }
  void SetAutocommit(bool value);
  // The pooling step of the constructor.
  void ApplyPooling(bool poolingEnabled);
  // Closes every cursor, rolls back, gives the library connection back to
  // its pool or disconnects and frees it. Safe to call more than once.
  void CloseInternals();

  // ---- hooks of the cursor
  // True when a transaction was started for the statement.
  bool BeforeExecute();
  void AfterExecuteSucceeded();
  void AfterExecuteFailed();
  // The lock every call that uses the connection holds (Python_Threads.h).
  const std::shared_ptr<TPythonConnectionLock>& GetLock() const { return FLock; }
  // Asks the server to cancel what the connection runs now (a call of
  // another thread): a close does so before it waits for that call. Needs
  // no lock; failures are ignored.
  virtual void CancelStatement() {}
  void AddCursor(TPythonCursor* cursor);
  void RemoveCursor(TPythonCursor* cursor);

  TLxConnection* GetLibraryConnection() const { return FLibraryConnection; }
  // The library connection exists and is connected.
  bool IsOpen() const;
  // The session was lost (a fatal server error or a broken link): every
  // further use but close raises.
  virtual bool IsBroken() const { return FBroken; }
  // Looks at a failure of a statement: a lost session marks the
  // connection broken.
  void NoteFailure(const std::exception& error);
  bool GetAutocommit() const { return FAutocommit; }
  bool GetPooled() const { return FPooled; }
  int32_t GetPoolId() const { return FPoolId; }
  TConnectionStringBuilder& GetBuilder() const { return *FBuilder; }
  // The builder's property callbacks.
  void BuilderGetProp(int32_t code, Variant& value) { GetProp(code, value); }
  void BuilderSetProp(int32_t code, const Variant& value) { SetProp(code, value); }

 private:

  std::unique_ptr<TConnectionStringBuilder> FBuilder;
  bool FPooled = false;
  bool FDisablePooling = false;
  int32_t FPoolId = 0;
  TLxConnectionParameters FPoolParameters;
  bool FAutocommit = true;
  bool FBroken = false;
  std::shared_ptr<TPythonConnectionLock> FLock = std::make_shared<TPythonConnectionLock>();
  int32_t FRuleCountAtReset = 0;
  uint64_t FTypeCastGeneration = 0;
  // The open cursors (not owned: a cursor leaves the list when it closes or
  // goes); guarded by FCursorsLock.
  std::vector<TPythonCursor*> FCursors;
  std::recursive_mutex FCursorsLock;
  // Owned unless it came from (or was attached to) a pool: then the pool
  // takes it back on close.
  TLxConnection* FLibraryConnection = nullptr;
  std::unique_ptr<TLxConnection> FOwnedConnection;
  TLxLocalConnectionPool* FAttachPool = nullptr;  // the pool the own connection joins once connected
  uint32_t FAttachVersion = 0;
};

class TPythonPostgreSQLConnection : public TPythonConnection {
 public:
  LX_CLASS(TPythonPostgreSQLConnection, TPythonConnection)
  TPythonPostgreSQLConnection() = default;
  void SetConnectionString(const std::string& text) override;
  void SetProp(int32_t code, const Variant& value) override;
  void PrepareConnect() override;
  bool IsServerVersion10() override;
  bool IsBroken() const override;
  void CancelStatement() override;
  std::unique_ptr<TLxConnection> LibraryConnectionClass() override;
  std::unique_ptr<TConnectionStringBuilder> BuilderClass() override;
};

class TPythonConnectionType : public TPythonObjectType {
 public:
  LX_CLASS(TPythonConnectionType, TPythonObjectType)
  explicit TPythonConnectionType(TPythonModuleType* owner);
  bool InitType(TPythonObjectType* errorType) override;
  // A new native object for a new instance.
  virtual std::unique_ptr<TPythonConnection> CreateObject() = 0;
};

class TPythonPostgreSQLConnectionType : public TPythonConnectionType {
 public:
  LX_CLASS(TPythonPostgreSQLConnectionType, TPythonConnectionType)
  using TPythonConnectionType::TPythonConnectionType;
  std::unique_ptr<TPythonConnection> CreateObject() override;
};

// The connection type object of the module (NULL before the module is
// ready); the cursor checks its argument against it.
PyTypeObject* PythonConnectionTypeObject();
// The native connection of a connection instance (NULL when closed).
TPythonConnection* NativeConnectionOf(PyObject* connection);
