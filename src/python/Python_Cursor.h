// The cursor type: runs SQL on a connection with bound parameters, hands
// back rows as tuples of Python values, describes them and counts them.
//
// The cursor is split like the PostgreSQL classes: the type and its methods
// (Python_Cursor.cpp), the execution road (Python_CursorExecute.cpp: prepare,
// execute, fetch, count, scroll), parameter binding (Python_CursorBind.cpp),
// and the value conversions it uses (Python_Values.h, Python_Decimal.h).
// Inside, errors are native exceptions; the Python methods convert them once,
// at the boundary.
#pragma once

#include "python/Python_Types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/LxAccess.h"
#include "python/Python_Threads.h"
#include "python/Python_Values.h"

class TPythonConnection;
class TSharedObject;

// The Python instance of a cursor. It holds a reference to its connection,
// so the connection outlives every cursor made from it. The type takes part
// in garbage collection: the references below, and those of the native
// object (Traverse), are visited.
struct TPyCursorObject {
  PyObject_HEAD
  PyObject* Description;         // None until a query describes its rows
  class TPythonCursor* Native;   // owned
  PyObject* Connection;          // one reference
  int32_t ArraySize;
  char Closed;
};

enum TPythonCursorState : uint8_t {
  psNew = 0,
  psPrepared = 1,
  psParamsSet = 2,
  psExecuted = 3,
  psFetching = 4,
  psFetched = 5,
  psClosing = 6,
  psClosed = 7,
};
const char* CursorStateText(TPythonCursorState state);

class TPythonCursor : public TPythonDbObject {
 public:
  LX_CLASS(TPythonCursor, TPythonDbObject)
  TPythonCursor();
  ~TPythonCursor() override;

  void Attach(TPythonConnection* connection, const std::string& name);

  void AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t length) override;
  void AddTypeCastByName(const std::string& name, uint16_t dataType, int32_t length) override;
  void ClearTypeCast() override;
  void GetErrorArguments(PyObject*& connection, PyObject*& cursor) const override;

  virtual std::unique_ptr<TLxRecordSet> RecordSetClass();
  virtual void CreateRecordSet();
  virtual void InitRecordSet(TLxRecordSet& recordSet);
  virtual void CreateCountRecordSet();
  virtual void InitCountRecordSet(TLxRecordSet& recordSet);
  // A new reference.
  [[nodiscard]] virtual PyObject* LastRowId();
  // Idempotent: leaves the connection's list, frees the record sets.
  virtual void Close();
  virtual void SetSQL(const std::string& text);
  // True when the statement prepared last may run again as it was described,
  // with no description of its own: the server refuses it, running nothing,
  // should its columns have changed. None in the base.
  virtual bool CanRunDescribedAgain() { return false; }
  // True when the last execution failed before any of it ran, and outside a
  // transaction: it may run once more, described anew.
  virtual bool FailedBeforeRun() { return false; }
  // Forgets how the last execution failed.
  virtual void ClearRunFailure() {}
  // True when the statement prepared last was prepared with other types of
  // its parameters than they have now. None in the base.
  virtual bool ParamTypesChanged() { return false; }
  // True when the rows of a procedure call are its own (the values of its
  // outputs), not those of a cursor it returned.
  virtual bool CallRowsAreOutputs() { return true; }
  // The value of an output that a call which returned a cursor holds (a
  // new reference): the cursor's name. None in the base.
  [[nodiscard]] virtual PyObject* CursorCallOutput(TParamDesc&) { return PyNewRef(Py_None); }

  // ---- the Python methods' bodies (Python_CursorExecute.cpp)
  // Result: a new reference (the cursor itself or the procedure's outputs).
  [[nodiscard]] PyObject* Run(const std::string& sql, bool isProcedure, PyObject* parameters, bool isMany);
  // Mode 0 one, 1 many, 2 all; a new reference (a tuple, a list or None).
  [[nodiscard]] PyObject* Fetch(int32_t mode, int32_t count);
  [[nodiscard]] int32_t GetRowCount();
  // False: the target is out of range (the position unchanged).
  [[nodiscard]] bool Scroll(int32_t value, bool absolute);
  [[nodiscard]] bool HasRows();
  void SetInputSizes(PyObject* sizes);

  // The garbage collector's view of the Python objects the native object
  // holds (the errorhandler callable, the description, the input sizes).
  int Traverse(visitproc visit, void* arg) const;
  void ClearReferences();

  TPythonCursorState GetState() const { return FState; }
  bool GetBusy() const { return FBusy; }
  TPythonConnection* GetConnection() const { return FConnection; }
  // The lock of the connection the cursor was made on (kept once the
  // cursor is closed).
  const std::shared_ptr<TPythonConnectionLock>& GetConnectionLock() const { return FConnectionLock; }
  bool IsNamed() const { return !FName.empty(); }
  int32_t GetRowNumber() const { return FRowNumber; }
  [[nodiscard]] PyObject* GetDescription();  // a new reference: the description tuple or None
  TLxRecordSet* GetRecordSet() const { return FRecordSet.get(); }

 private:
  // ---- the execution road (Python_CursorExecute.cpp)
  // Gives the record set the statement (for a procedure, the call of the
  // routine named sql) and binds the parameters into info, their types
  // before the statement is prepared with them. reuse: the record set
  // prepared for sql stays when it may run again. Returns whether it stayed.
  [[nodiscard]] bool Prepare(const std::string& sql, bool isProcedure, PyObject* parameters, bool isMany,
                             TPythonParamInfoRec& info, bool& started, bool reuse);
  // The record set closed and unprepared, and given the new statement.
  void NewStatement(const std::string& sql, bool isProcedure);
  void Execute(const TPythonParamInfoRec& info);
  void BuildDescription();
  void PrepareFieldReaders();
  // Forgets the readers of the last result and its record buffer.
  void DropFieldReaders();

  // ---- parameter binding (Python_CursorBind.cpp)
  // parameters: nullptr or None for no values.
  void Bind(PyObject* parameters, bool isMany, TPythonParamInfoRec& info);
  // One type per parameter from the values of every row; SetParamTypes
  // gives them to the command's parameters, which are prepared with them.
  void DecideParamTypes(TPythonParamInfoRec& info);
  void SetParamTypes(const TPythonParamInfoRec& info);
  void ApplyParams(const TPythonParamInfoRec& info, int32_t row);
  // What callproc returns: None without parameters, else a tuple of each
  // parameter after the call (a new reference).
  [[nodiscard]] PyObject* ProcedureOutputs(const TPythonParamInfoRec& info);
  void SetParamValue(TParamDesc& param, int32_t index, const TPytonValueInfo& value, uint16_t dataType);
  void ReleaseHeldObjects();

  friend class TStatementScope;
  TPythonConnection* FConnection = nullptr;  // not owned; nil once closed
  std::shared_ptr<TPythonConnectionLock> FConnectionLock;
  bool FBusy = false;
  std::unique_ptr<TLxRecordSet> FRecordSet;
  std::unique_ptr<TLxRecordSet> FCountRecordSet;
  PyObject* FDescription = nullptr;  // owned reference; nil when none
  PyObject* FInputSizes = nullptr;   // owned reference; nil when none
  std::string FName;
  TPythonCursorState FState = psNew;
  std::string FSQL;
  int32_t FRowCount = -1;
  bool FRowCountKnown = false;
  // The last executemany read and dropped the rows of its statement.
  bool FRowsDropped = false;
  int32_t FRowNumber = 0;
  // The record buffer fetched rows are read through, and how each column
  // becomes a Python value, chosen once per result.
  void* FRecBuf = nullptr;
  std::vector<TPyColumnRead> FColumns;
  // The generations of the type-cast rules (the cursor's own, then the
  // connection's) the prepared statement was described under.
  uint64_t FTypeCastGeneration = 0;
  std::pair<uint64_t, uint64_t> FDescribedCasts{0, 0};
  // Value objects the parameters point at until the execution ends.
  std::vector<TSharedObject*> FHeldObjects;
};

// A Python call of a cursor that uses its connection: the cursor is marked
// busy (another call of it, from Python code that runs meanwhile or from
// another thread, is refused) from before the wait for the connection's
// lock, which is then held until the call ends. Raises EPythonClassError
// (InterfaceError) when the cursor was closed while the call waited (its
// connection closed by another thread), unless whenClosed allows it, and as
// TConnectionUse does.
class TStatementScope {
 public:
  explicit TStatementScope(TPythonCursor& cursor, bool whenClosed = false);
  ~TStatementScope();
  TStatementScope(const TStatementScope&) = delete;
  TStatementScope& operator=(const TStatementScope&) = delete;

 private:
  void Unmark();
  TPythonCursor& FCursor;
  std::shared_ptr<TPythonConnectionLock> FLock;
  std::optional<TConnectionUse> FUse;
};

class TPythonPostgreSQLCursor : public TPythonCursor {
 public:
  LX_CLASS(TPythonPostgreSQLCursor, TPythonCursor)
  TPythonPostgreSQLCursor() = default;
  std::unique_ptr<TLxRecordSet> RecordSetClass() override;
  void InitRecordSet(TLxRecordSet& recordSet) override;
  PyObject* LastRowId() override;
  bool CanRunDescribedAgain() override;
  bool FailedBeforeRun() override;
  void ClearRunFailure() override;
  bool ParamTypesChanged() override;
  bool CallRowsAreOutputs() override;
  PyObject* CursorCallOutput(TParamDesc& param) override;
};

class TPythonCursorType : public TPythonObjectType {
 public:
  LX_CLASS(TPythonCursorType, TPythonObjectType)
  explicit TPythonCursorType(TPythonModuleType* owner);
  bool InitType(TPythonObjectType* errorType) override;
  virtual std::unique_ptr<TPythonCursor> CreateObject() = 0;
  virtual bool HasCallProc() const { return false; }
};

class TPythonPostgreSQLCursorType : public TPythonCursorType {
 public:
  LX_CLASS(TPythonPostgreSQLCursorType, TPythonCursorType)
  using TPythonCursorType::TPythonCursorType;
  std::unique_ptr<TPythonCursor> CreateObject() override;
  bool HasCallProc() const override { return true; }
};

PyTypeObject* PythonCursorTypeObject();
