// The cursor type: runs SQL on a connection with bound parameters, hands
// back rows as tuples of Python values, describes them and counts them; the
// conversion of values between Python and the record store.
#pragma once

#include "python/Python_Types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/LxAccess.h"

class TPythonConnection;
class TPgNumeric;
class TSharedObject;

// Decimals of numeric values. InitDecimalConversion finds the decimal
// module's class and sets up the conversion (false with a Python error);
// the cursor type's start-up calls it. NumericToDecimal is the conversion of
// fetched values (written in place when DecimalsWrittenInPlace), and
// NumericToDecimalByText always lets the decimal module read the value's
// text; both give new references.
bool InitDecimalConversion();
bool DecimalsWrittenInPlace();
PyObject* NumericToDecimal(const TPgNumeric& n);
PyObject* NumericToDecimalByText(const TPgNumeric& n);

// A value that cannot become a parameter or a Python value without losing
// or changing it: reported as DataError.
class EPythonDataError : public Exception {
 public:
  LX_CLASS(EPythonDataError, Exception)
  using Exception::Exception;
};

// The Python instance of a cursor. It holds a reference to its connection,
// so the connection outlives every cursor made from it.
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

// One value of a parameter for one execution.
struct TPytonValueInfo {
  PyObject* Value = nullptr;  // borrowed from the parameters, which outlive the execution
  TPythonType Kind = ptUnknown;
  Py_ssize_t Size = 0;
};

struct TPythonParamInfo {
  TPythonType Kind = ptUnknown;  // from the input sizes
  int32_t Size = 0;
  std::vector<TPytonValueInfo> Values;
};

struct TPythonParamInfoRec {
  int32_t Executions = 1;
  std::vector<TPythonParamInfo> Params;
  // The sequences the values were read from (an iterator's items live in
  // the list its sequence made): the values stay alive until the execution
  // ends.
  std::vector<std::unique_ptr<TPythonSequence>> Sources;
};

// Kinds of values beyond the classification of the type framework that the
// cursor binds: decimal.Decimal, datetime.timedelta, and aware times and
// datetimes (which carry their offset).
constexpr TPythonType ptDecimal = static_cast<TPythonType>(30);
constexpr TPythonType ptTimeDelta = static_cast<TPythonType>(31);
constexpr TPythonType ptTimeTZ = static_cast<TPythonType>(32);
constexpr TPythonType ptDateTimeTZ = static_cast<TPythonType>(33);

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
  virtual PyObject* LastRowId();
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

  // ---- the Python methods' bodies (errors are native exceptions)
  // Result: a new reference (the cursor itself or the procedure's outputs).
  PyObject* Run(const std::string& sql, bool isProcedure, PyObject* parameters, bool isMany);
  // Mode 0 one, 1 many, 2 all; a new reference (a tuple, a list or None);
  // NULL with a Python error set.
  PyObject* Fetch(int32_t mode, int32_t count);
  int32_t GetRowCount();
  // False: the target is out of range (the position unchanged).
  bool Scroll(int32_t value, bool absolute);
  bool HasRows();
  void SetInputSizes(PyObject* sizes);

  TPythonCursorState GetState() const { return FState; }
  bool GetBusy() const { return FBusy; }
  TPythonConnection* GetConnection() const { return FConnection; }
  bool IsNamed() const { return !FName.empty(); }
  int32_t GetRowNumber() const { return FRowNumber; }
  PyObject* GetDescription();  // a new reference: the description tuple or None
  TLxRecordSet* GetRecordSet() const { return FRecordSet.get(); }

 private:
  // reuse: the record set prepared for sql stays when it may run again.
  // Returns whether it stayed.
  bool Prepare(const std::string& sql, bool& started, bool reuse);
  void Bind(PyObject* parameters, bool isMany, TPythonParamInfoRec& info);
  void ApplyParams(const TPythonParamInfoRec& info, int32_t row);
  void SetParamValue(TParamDesc& param, int32_t index, const TPytonValueInfo& value, uint16_t dataType);
  void Execute(const TPythonParamInfoRec& info);
  void BuildDescription();
  void PrepareFieldReaders();
  PyObject* BuildRow();
  PyObject* FieldToPython(TFieldDesc* field, uint16_t reader);
  PyObject* OutputValues();
  void ReleaseHeldObjects();

  friend class TStatementScope;
  TPythonConnection* FConnection = nullptr;  // not owned; nil once closed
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
  // The record buffer fetched rows are read through, and the reader of
  // each field, chosen once per result.
  void* FRecBuf = nullptr;
  std::vector<uint16_t> FReaders;
  std::vector<TFieldDesc*> FFields;
  // Where each field's null flag is read: the offset of its indicator byte
  // in the record buffer, or one of the rules below zero (Python_Cursor.cpp).
  std::vector<int32_t> FNullAt;
  // Value objects the parameters point at until the execution ends.
  std::vector<TSharedObject*> FHeldObjects;
};

class TPythonPostgreSQLCursor : public TPythonCursor {
 public:
  LX_CLASS(TPythonPostgreSQLCursor, TPythonCursor)
  TPythonPostgreSQLCursor() = default;
  std::unique_ptr<TLxRecordSet> RecordSetClass() override;
  PyObject* LastRowId() override;
  bool CanRunDescribedAgain() override;
  bool FailedBeforeRun() override;
  void ClearRunFailure() override;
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
// The module's PythonTypeToDataType with size 0 (type-cast rules).
uint16_t CursorPythonTypeToDataType(TPythonType kind);
