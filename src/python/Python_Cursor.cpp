// The cursor type and its methods: the native cursor's life (its record
// sets, type-cast rules, closing), and the Python type with its slots,
// methods and attributes, where native exceptions become Python errors.
#include "python/Python_Cursor.h"

#include <optional>
#include <string>

#include "core/LxFunctions.h"
#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "pgvalues/PgObjects.h"
#include "platform/Variant.h"
#include "postgres/PgClasses.h"
#include "python/Python_Connection.h"
#include "python/Python_Errors.h"
#include "python/Python_Objects.h"

namespace {

// Both pointers stay null until TPythonCursorType::InitType has succeeded. CursorInit creates its
// native cursor through gCursorNativeType, so the type that was initialized last decides which
// kind of native cursor a Python cursor gets.
PyTypeObject* gCursorType = nullptr;             // not owned
TPythonCursorType* gCursorNativeType = nullptr;  // not owned

// Indexed by the numeric value of the state, so the order must follow TPythonCursorState up to
// psClosed. The checks below compare states with < and > as well, so moving a state changes more
// than its text.
const char* const StateTexts[] = {"NEW",     "PREPARED", "PARAMETERS SET", "EXECUTED",
                                  "FETCHING", "FETCHED",  "CLOSING",        "CLOSED"};

TPyCursorObject* AsCursor(PyObject* self) { return reinterpret_cast<TPyCursorObject*>(self); }

}  // namespace

// A value above psClosed answers UNKNOWN instead of reading past the end of the array.
const char* CursorStateText(TPythonCursorState state) { return state <= psClosed ? StateTexts[state] : "UNKNOWN"; }

// ---- TPythonCursor

TPythonCursor::TPythonCursor() = default;

// Needs the interpreter lock, because references are dropped here. Close leaves FInputSizes alone,
// so it is released here; after an earlier Close the call returns at once.
TPythonCursor::~TPythonCursor() {
  try {
    Close();
  } catch (...) {
    // A destructor reports nothing: the record sets go in any case.
  }
  Py_CLEAR(FInputSizes);
}

// Both results are borrowed references and must not be released by the caller. A cursor whose
// Python object was detached with SetPyObject(nullptr) answers None for both.
void TPythonCursor::GetErrorArguments(PyObject*& connection, PyObject*& cursor) const {
  cursor = FPyObject ? FPyObject : Py_None;
  connection = FPyObject && AsCursor(FPyObject)->Connection ? AsCursor(FPyObject)->Connection : Py_None;
}

std::unique_ptr<TLxRecordSet> TPythonCursor::RecordSetClass() {
  throw Exception("The RecordSetClass function must be overriden");
}

// FConnection must be set before this runs, since it is dereferenced here. The base RecordSetClass
// only raises, so a usable cursor type has to override it.
void TPythonCursor::CreateRecordSet() {
  FRecordSet = RecordSetClass();
  FRecordSet->SetConnection(FConnection->GetLibraryConnection());
  InitRecordSet(*FRecordSet);
}

void TPythonCursor::InitRecordSet(TLxRecordSet& recordSet) {
  recordSet.SetTrimFixedChar(true);
  recordSet.SetProp(prNoExtStrings, false);
  recordSet.SetProp(prAllowLongStrings, true);
  recordSet.SetProp(prFetchAll, true);
  // Object ids come as integers, not as large objects.
  recordSet.SetProp(prOIDAsInt, true);
  // Parameters go with the types that their values decide.
  recordSet.SetProp(prParamTypesInParse, true);
}

// The second record set gets the common options first and its own afterwards. The order matters:
// InitRecordSet turns prFetchAll on and InitCountRecordSet turns it off again, so swapping the two
// calls would leave it on.
void TPythonCursor::CreateCountRecordSet() {
  FCountRecordSet = RecordSetClass();
  FCountRecordSet->SetConnection(FConnection->GetLibraryConnection());
  InitRecordSet(*FCountRecordSet);
  InitCountRecordSet(*FCountRecordSet);
}

void TPythonCursor::InitCountRecordSet(TLxRecordSet& recordSet) {
  recordSet.SetProp(prFetchAll, false);
  recordSet.SetProp(prFieldOrigins, false);
}

PyObject* TPythonCursor::LastRowId() { return PyNewRef(Py_None); }

void TPythonCursor::SetSQL(const std::string& text) { FRecordSet->SetSQL(text); }

// FConnection is a plain pointer that Close resets, while the lock is shared and can outlive the
// connection. The pointer is set before the record sets are created, because they connect through
// it. The cursor joins the connection's list only once both record sets exist.
void TPythonCursor::Attach(TPythonConnection* connection, const std::string& name) {
  FName = name;
  FConnection = connection;
  FConnectionLock = connection->GetLock();
  CreateRecordSet();
  CreateCountRecordSet();
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  connection->AddCursor(this);
  FState = psNew;
}

// The rules live in the main record set, so Close destroys them with it, and FRecordSet must exist
// when this is called. Each of the three methods that change the rules raises FTypeCastGeneration
// first, so even an AddRule that throws counts as a change. A new method that edits the rules has
// to do the same.
void TPythonCursor::AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t length) {
  ++FTypeCastGeneration;
  FRecordSet->GetMapRules().AddRule("", dbType, -1, -1, -1, -1, dataType, length, -1, false, "");
}

void TPythonCursor::AddTypeCastByName(const std::string& name, uint16_t dataType, int32_t length) {
  ++FTypeCastGeneration;
  FRecordSet->GetMapRules().AddRule(name, 0, -1, -1, -1, -1, dataType, length, -1, false, "");
}

void TPythonCursor::ClearTypeCast() {
  ++FTypeCastGeneration;
  FRecordSet->GetMapRules().Clear();
}

// The state becomes psClosing before anything else, so a nested or concurrent call returns at once
// and CheckState already refuses the cursor. The cursor also leaves its connection before the
// interpreter lock is given up. Later calls return without effect, even when the first one raised,
// because psClosed is set before the rethrow.
void TPythonCursor::Close() {
  if (FState == psClosing || FState == psClosed) return;
  FState = psClosing;
  if (FConnection != nullptr) FConnection->RemoveCursor(this);
  FConnection = nullptr;
  // Every step runs; the first failure is raised at the end. Closing the
  // record sets may wait on the server: without the interpreter lock (an
  // interruption meanwhile is raised by the entry point).
  std::exception_ptr failure;
  PyUnlockedKeepInterruption([&] {
    if (FRecordSet) {
      try {
        FRecordSet->Close();
        FRecordSet->Unprepare();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    DropFieldReaders();
    ReleaseHeldObjects();
    try {
      FRecordSet.reset();
      FCountRecordSet.reset();
    } catch (...) {
      // An earlier failure from closing the record set is kept; one from destroying the record
      // sets counts only when there was none before.
      if (!failure) failure = std::current_exception();
    }
  });
  // This waits until the interpreter lock is held again, since dropping a reference requires it.
  // Once the interpreter has shut down the reference is left alone, because releasing it would
  // touch a runtime that is gone.
  if (FDescription != nullptr && Py_IsInitialized()) Py_CLEAR(FDescription);
  FRowCount = -1;
  FRowCountKnown = true;
  FState = psClosed;
  if (failure) std::rethrow_exception(failure);
}

PyObject* TPythonCursor::GetDescription() { return PyNewRef(FDescription ? FDescription : Py_None); }

// Reports the Python references held by the native cursor to the garbage collector.
// ClearReferences has to drop the same set: a new owned reference missing here can keep a cycle
// from being collected, and one missing there can keep it from being broken.
int TPythonCursor::Traverse(visitproc visit, void* arg) const {
  Py_VISIT(FDescription);
  Py_VISIT(FInputSizes);
  return GetErrorHandler().Traverse(visit, arg);
}

void TPythonCursor::ClearReferences() {
  Py_CLEAR(FDescription);
  Py_CLEAR(FInputSizes);
  GetErrorHandler().Clear();
}

// ---- TPythonPostgreSQLCursor

std::unique_ptr<TLxRecordSet> TPythonPostgreSQLCursor::RecordSetClass() {
  std::unique_ptr<TLxRecordSet> rs = std::make_unique<TPgSQLRecordSet>();
  rs->Init();
  return rs;
}

// The common options are set first, then the PostgreSQL ones. The cast result is tested, so a
// record set of another class just goes without the timestamp option.
void TPythonPostgreSQLCursor::InitRecordSet(TLxRecordSet& recordSet) {
  TPythonCursor::InitRecordSet(recordSet);
  // A reference cursor reads as its name, which the program can FETCH from.
  recordSet.SetProp(prCursorAsString, true);
  // Timestamps as value objects, which tell the infinities from real values.
  if (auto* pg = dynamic_cast<TPgSQLRecordSet*>(&recordSet)) pg->SetTimeStampAsObjects(true);
}

// Answers None in three cases: no record set (the cursor is closed), no value from the command, or
// an id of 0. An id of 16402 comes back as the Python integer 16402.
PyObject* TPythonPostgreSQLCursor::LastRowId() {
  Variant v;
  if (GetRecordSet() == nullptr) return PyNewRef(Py_None);
  GetRecordSet()->GetCommand()->GetProp(prLastInsertId, v);
  if (VarIsEmptyOrNull(v)) return PyNewRef(Py_None);
  const int64_t id = v.AsInt64();
  if (id == 0) return PyNewRef(Py_None);
  return PyCheck(PyLong_FromLongLong(id));
}

// ---- the Python type

namespace {

// A cursor whose __init__ did not run or failed has no native part, so its errors go to the
// module's handler. Otherwise the reference points into the native cursor and is valid only as
// long as that lives.
const TPythonErrorHandler& HandlerOf(PyObject* self) {
  TPythonCursor* native = AsCursor(self)->Native;
  return native ? native->GetErrorHandler() : ModuleErrorHandler();
}

// Reports the exception being handled: DataError for values that do not
// convert, else className.
void RaiseCursorError(const TPythonErrorHandler& handler, const char* className) {
  // Rethrows the current exception to sort it by type, so this may be called only from inside a
  // catch block; with no exception being handled, the bare throw ends the process. For example, an
  // EConvertError during execute becomes DataError although the caller passed OperationalError.
  try {
    throw;
  } catch (const EPythonDataError& e) {
    handler.RaiseErrorMsg("DataError", e.what());
  } catch (const EConvertError& e) {
    handler.RaiseErrorMsg("DataError", e.what());
  } catch (const EDataTypeMappingError& e) {
    handler.RaiseErrorMsg("DataError", e.what());
  } catch (...) {
    handler.RaiseCurrent(className);
  }
}

// Runs body at a Python entry point of the cursor: a native exception is
// reported through the cursor's handler as className (a lost session marks
// the connection broken first) and failValue answered. An interruption of a
// wait (a signal handler that raised) is raised as it is, whatever body
// answered.
template <class R, class F>
R CursorGuard(PyObject* self, const char* className, R failValue, F&& body) {
  const TPythonErrorHandler& handler = HandlerOf(self);
  try {
    return FinishWithInterruption(body(), failValue);
  } catch (const std::exception& e) {
    TPythonCursor* native = AsCursor(self)->Native;
    // The connection is looked up again after the failure, because body may have closed the cursor
    // and Close sets it to null.
    if (native != nullptr && native->GetConnection() != nullptr) native->GetConnection()->NoteFailure(e);
    // An exception raised by a signal handler takes precedence over the native error, which is
    // then not reported.
    if (!RaisePendingInterruption()) RaiseCursorError(handler, className);
  } catch (...) {
    if (!RaisePendingInterruption()) RaiseCursorError(handler, className);
  }
  return failValue;
}

template <class F>
PyObject* CursorGuard(PyObject* self, const char* className, F&& body) {
  return CursorGuard(self, className, static_cast<PyObject*>(nullptr), std::forward<F>(body));
}

// ckExecute adds the rule for named cursors, and ckFetch requires an executed statement with rows.
// ckClose leaves out the busy test, which CursorClose makes itself.
enum TCheckKind { ckGeneral, ckExecute, ckFetch, ckClose };

// The checks of the cursor itself, before a call waits for the connection's
// lock; the connection is checked once the lock is held (CheckConnectionOf).
TPythonCursor* CheckState(PyObject* self, TCheckKind kind) {
  TPythonCursor* native = AsCursor(self)->Native;
  const TPythonErrorHandler& handler = HandlerOf(self);
  // Closing runs partly without the interpreter lock (a close of the
  // connection by another thread): a cursor that closes counts as closed.
  if (native == nullptr || native->GetState() >= psClosing || AsCursor(self)->Closed) {
    handler.RaiseErrorMsg("InterfaceError", "the cursor already closed");
    return nullptr;
  }
  if (kind != ckClose && native->GetBusy()) {
    handler.RaiseErrorMsg("ProgrammingError", "the cursor is in use by a running statement");
    return nullptr;
  }
  // A named cursor may still run while it is new, prepared or has its parameters set. From
  // psExecuted on a further execute is refused, even when all rows have been fetched.
  if (kind == ckExecute && native->IsNamed() && native->GetState() > psParamsSet) {
    handler.RaiseErrorMsg("ProgrammingError", "named cursor can not be executed more than once");
    return nullptr;
  }
  if (kind == ckFetch) {
    // The same boundary seen from the other side: up to psParamsSet there is no result to read.
    // HasRows then rejects a statement that ran but returned no result set.
    if (native->GetState() <= psParamsSet) {
      handler.RaiseErrorMsg("ProgrammingError", "cannot fetch from a cursor which is not executed yet");
      return nullptr;
    }
    if (!native->HasRows()) {
      handler.RaiseErrorMsg("ProgrammingError", "the cursor does not return rows");
      return nullptr;
    }
  }
  return native;
}

// Inside a call that holds the connection's lock: the connection is open
// and its session not lost.
void CheckConnectionOf(const TPythonCursor* native) {
  // The connection can be null here although CheckState passed, because another thread may have
  // closed it while this call waited for the lock. A closed connection gives InterfaceError, a
  // lost session OperationalError.
  TPythonConnection* connection = native->GetConnection();
  if (connection == nullptr || connection->GetLibraryConnection() == nullptr ||
      !connection->GetLibraryConnection()->GetConnected())
    throw EPythonClassError("InterfaceError", "connection is closed");
  if (connection->IsBroken()) throw EPythonClassError("OperationalError", "the connection is broken");
}

// Runs body for a call of the cursor that uses its connection
// (TStatementScope, then the connection's check).
template <class R, class F>
R CursorCall(PyObject* self, TPythonCursor* native, const char* className, R failValue, F&& body) {
  // The scope is created inside the guarded body, so a failure while entering it also becomes a
  // Python error. It is destroyed during unwinding, which means it has already ended when the
  // guard reports the exception.
  return CursorGuard(self, className, failValue, [&]() -> R {
    TStatementScope scope(*native);
    CheckConnectionOf(native);
    return body();
  });
}

template <class F>
PyObject* CursorCall(PyObject* self, TPythonCursor* native, const char* className, F&& body) {
  return CursorCall(self, native, className, static_cast<PyObject*>(nullptr), std::forward<F>(body));
}

// ---- slots

PyObject* CursorNew(PyTypeObject* type, PyObject*, PyObject*) {
  // The allocation is zero-filled, and the native cursor is created only in CursorInit. If a
  // subclass never calls the base __init__, Native stays null and the methods answer that the
  // cursor is closed.
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* c = AsCursor(self);
  c->Description = PyNewRef(Py_None);
  c->Native = nullptr;
  c->Connection = nullptr;
  c->ArraySize = 1;
  c->Closed = 0;
  return self;
}

int CursorInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"conn", "name", nullptr};
  PyObject* connection = nullptr;
  PyObject* name = Py_None;
  PyTypeObject* connectionType = PythonConnectionTypeObject();
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O", const_cast<char**>(keywords), connectionType, &connection,
                                   &name))
    return -1;
  auto* c = AsCursor(self);
  // A second __init__ is refused, since it would overwrite Native and lose the cursor it points
  // to.
  if (c->Native != nullptr) {
    HandlerOf(self).RaiseErrorMsg("InterfaceError", "the cursor is already initialized");
    return -1;
  }
  TPythonConnection* native = NativeConnectionOf(connection);
  if (native == nullptr) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", "connection is closed");
    return -1;
  }
  if (name != Py_None && !PyUnicode_Check(name) && !PyBytes_Check(name)) {
    native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "invalid cursor name");
    return -1;
  }
  // The record sets join the connection with its lock held; it may have
  // been closed by another thread meanwhile.
  std::optional<TConnectionUse> use;
  try {
    use.emplace(native->GetLock());
  } catch (...) {
    ModuleErrorHandler().RaiseCurrent("OperationalError");
    return -1;
  }
  native = NativeConnectionOf(connection);
  if (native == nullptr || !native->IsOpen()) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", "connection is closed");
    return -1;
  }
  return PyGuard(native->GetErrorHandler(), "OperationalError", -1, [&]() -> int {
    const std::string text = PyValueText(name);
    // The unique_ptr owns the cursor until Attach has succeeded. If anything throws before the
    // release, the cursor is destroyed and Native stays null, so __init__ can be called again.
    std::unique_ptr<TPythonCursor> cursor = gCursorNativeType->CreateObject();
    cursor->SetPyObject(self);
    // This reference keeps the Python connection object alive for as long as the cursor uses it,
    // and CursorDealloc gives it back. The cursor also starts out with the connection's error
    // handler.
    Py_XSETREF(c->Connection, PyNewRef(connection));
    cursor->GetErrorHandler().SetErrorHandlerCallable(
        TPyRef(native->GetErrorHandler().GetErrorHandlerCallable()).Get());
    cursor->Attach(native, text);
    c->Native = cursor.release();
    return 0;
  });
}

int CursorTraverse(PyObject* self, visitproc visit, void* arg) {
  auto* c = AsCursor(self);
  Py_VISIT(c->Description);
  Py_VISIT(c->Connection);
  return c->Native != nullptr ? c->Native->Traverse(visit, arg) : 0;
}

// Breaks reference cycles by dropping Python references only. The native cursor stays in place and
// is closed later by CursorDealloc, so its methods must cope with null references, as
// GetDescription does.
int CursorClear(PyObject* self) {
  auto* c = AsCursor(self);
  if (c->Native != nullptr) c->Native->ClearReferences();
  Py_CLEAR(c->Description);
  Py_CLEAR(c->Connection);
  return 0;
}

void CursorDealloc(PyObject* self) {
  // Untracked first, so that a collection started by the code below does not traverse a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  auto* c = AsCursor(self);
  if (TPythonCursor* native = c->Native) {
    // Closing can run code that sets or clears the Python error, while a deallocation may happen
    // in the middle of another exception. The keeper preserves that error.
    TPyErrorKeeper keeper;
    // A deallocation completes: its waits run no signal handlers.
    TPyUninterruptible uninterruptible;
    // Detached before closing, so any code that still reaches the object meanwhile finds a closed
    // cursor.
    c->Native = nullptr;
    std::unique_ptr<TPythonCursor> owned(native);
    // A copy of the shared pointer, so the lock still exists after the native cursor that held it
    // is destroyed.
    const std::shared_ptr<TPythonConnectionLock> lock = native->GetConnectionLock();
    if (native->GetConnection() != nullptr && lock) {
      if (lock->HeldByCaller() && InsideSignalCheck()) {
        // Dropped by a signal handler while its connection is in the middle
        // of an exchange of this thread: it closes once that call ends.
        native->SetPyObject(nullptr);
        lock->Defer(std::move(owned));
      } else {
        try {
          TConnectionUse use(lock, false);
          native->Close();
        } catch (...) {
          // Nothing to report to: the object goes.
        }
      }
    }
    // Does nothing when the cursor was handed to Defer, since the pointer is then empty. Otherwise
    // the destructor calls Close once more, which returns at once if the close above got through.
    owned.reset();
  }
  Py_CLEAR(c->Description);
  Py_CLEAR(c->Connection);
  Py_TYPE(self)->tp_free(self);
}

PyObject* CursorRepr(PyObject* self) {
  // Makes no state check and raises no cursor error, so a closed cursor can still be printed. One
  // without a native part shows as CLOSED.
  TPythonCursor* native = AsCursor(self)->Native;
  const std::string text = Format("<cursor object at %p; cursor state: %s>", static_cast<void*>(self),
                                  CursorStateText(native ? native->GetState() : psClosed));
  return PyUnicode_FromString(text.c_str());
}

// The description attribute is a stored reference rather than a computed value, so it must be
// refreshed after each run. The execute methods set it to None beforehand, which is why a failed
// statement leaves None and not the columns of the previous one.
void SyncDescription(PyObject* self, TPythonCursor* native) {
  Py_XSETREF(AsCursor(self)->Description, native->HasRows() ? native->GetDescription() : PyNewRef(Py_None));
}

// ---- methods

PyObject* RunFromArgs(PyObject* self, PyObject* args, bool isProcedure) {
  TPythonCursor* native = CheckState(self, ckExecute);
  if (native == nullptr) return nullptr;
  const TPythonErrorHandler& handler = native->GetErrorHandler();
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n == 0) {
    handler.RaiseErrorMsg("ProgrammingError", isProcedure ? "no procedure specified" : "no query specified");
    return nullptr;
  }
  PyObject* operation = PyTuple_GET_ITEM(args, 0);
  const char* invalid = isProcedure ? "invalid procedure specified" : "invalid query specified";
  if (!PyUnicode_Check(operation)) {
    handler.RaiseErrorMsg("ProgrammingError", invalid);
    return nullptr;
  }
  Py_XSETREF(AsCursor(self)->Description, PyNewRef(Py_None));
  return CursorCall(self, native, "OperationalError", [&]() -> PyObject* {
    const std::string sql = TrimBlanks(PyWireText(operation, false, "The SQL text"));
    if (sql.empty()) throw EPythonClassError("ProgrammingError", invalid);
    TPyRef parameters;
    // A single extra argument is passed on as it is, and several are gathered into a tuple. So
    // execute(sql, (1, 2)) and execute(sql, 1, 2) both run with (1, 2), while execute(sql) passes
    // a null pointer for no parameters.
    if (n == 2)
      parameters.Reset(PyNewRef(PyTuple_GET_ITEM(args, 1)));
    else if (n > 2)
      parameters.Reset(PyCheck(PyTuple_GetSlice(args, 1, n)));
    // The parameters are held until the execution ends.
    TPyRef result(native->Run(sql, isProcedure, parameters.Get(), false));
    SyncDescription(self, native);
    return result.Release();
  });
}

PyObject* CursorExecute(PyObject* self, PyObject* args) { return RunFromArgs(self, args, false); }
PyObject* CursorCallProc(PyObject* self, PyObject* args) { return RunFromArgs(self, args, true); }

PyObject* CursorExecuteMany(PyObject* self, PyObject* args) {
  TPythonCursor* native = CheckState(self, ckExecute);
  if (native == nullptr) return nullptr;
  PyObject* operation = nullptr;
  PyObject* rows = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &operation, &rows)) return nullptr;
  Py_XSETREF(AsCursor(self)->Description, PyNewRef(Py_None));
  // Parsing gives borrowed references, so the rows get a reference of their own that lasts until
  // the run has ended.
  TPyRef heldRows(PyNewRef(rows));
  return CursorCall(self, native, "OperationalError", [&]() -> PyObject* {
    if (!PyUnicode_Check(operation) && !PyBytes_Check(operation))
      throw EPythonClassError("ProgrammingError", "invalid query specified");
    const std::string sql = TrimBlanks(PyWireText(operation, false, "The SQL text"));
    if (sql.empty()) throw EPythonClassError("ProgrammingError", "cannot execute a cursor with an empty query");
    TPyRef result(native->Run(sql, false, rows, true));
    SyncDescription(self, native);
    return result.Release();
  });
}

PyObject* CursorFetchOne(PyObject* self, PyObject*) {
  TPythonCursor* native = CheckState(self, ckFetch);
  if (native == nullptr) return nullptr;
  // The first argument of Fetch selects the mode: 0 for one row, 1 for up to the given number of
  // rows, 2 for all that remain. The three fetch methods differ only in this.
  return CursorCall(self, native, "OperationalError", [&]() { return native->Fetch(0, 1); });
}

PyObject* CursorFetchMany(PyObject* self, PyObject* args) {
  int size = 0;
  if (!PyArg_ParseTuple(args, "|i", &size)) return nullptr;
  TPythonCursor* native = CheckState(self, ckFetch);
  if (native == nullptr) return nullptr;
  auto* c = AsCursor(self);
  // A program can set arraysize to any integer, so a value below 1 is corrected to 1 in the object
  // itself. With arraysize 50, fetchmany() and fetchmany(0) ask for 50 rows, while fetchmany(-3)
  // asks for 1.
  if (c->ArraySize < 1) c->ArraySize = 1;
  if (size == 0) size = c->ArraySize;
  if (size < 1) size = 1;
  return CursorCall(self, native, "OperationalError", [&]() { return native->Fetch(1, size); });
}

PyObject* CursorFetchAll(PyObject* self, PyObject*) {
  TPythonCursor* native = CheckState(self, ckFetch);
  if (native == nullptr) return nullptr;
  return CursorCall(self, native, "OperationalError", [&]() { return native->Fetch(2, 0); });
}

// The check makes iter() raise at once for a cursor without a result. The cursor is its own
// iterator, so two loops over it share one position.
PyObject* CursorIter(PyObject* self) {
  if (CheckState(self, ckFetch) == nullptr) return nullptr;
  return PyNewRef(self);
}

// For this slot, null without an exception set means the end of the iteration. None from the fetch
// is turned into that, whereas a failed fetch also gives null but with its error set, which passes
// through.
PyObject* CursorIterNext(PyObject* self) {
  PyObject* row = CursorFetchOne(self, nullptr);
  if (row == Py_None) {
    Py_DECREF(row);
    return nullptr;
  }
  return row;
}

// An ordinary method may not return null without an exception, so the end has to be raised as
// StopIteration here. The PyErr_Occurred test keeps a real fetch error from being replaced by it.
PyObject* CursorNext(PyObject* self, PyObject*) {
  PyObject* row = CursorIterNext(self);
  if (row == nullptr && PyErr_Occurred() == nullptr) HandlerOf(self).RaiseErrorValue(PyExc_StopIteration, self);
  return row;
}

PyObject* CursorScroll(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"value", "mode", nullptr};
  int value = 0;
  const char* mode = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|z", const_cast<char**>(keywords), &value, &mode)) return nullptr;
  TPythonCursor* native = CheckState(self, ckFetch);
  if (native == nullptr) return nullptr;
  bool absolute = false;
  if (mode != nullptr && !SameTextAscii(mode, "relative")) {
    if (!SameTextAscii(mode, "absolute")) {
      native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "invalid scroll mode");
      return nullptr;
    }
    absolute = true;
  }
  // Three outcomes: -1 means an error is already set, 0 that the cursor could not move there,
  // which becomes IndexError, and 1 that it moved. A missing mode or None counts as relative.
  const int moved =
      CursorCall(self, native, "OperationalError", -1, [&]() { return native->Scroll(value, absolute) ? 1 : 0; });
  if (moved < 0) return nullptr;
  if (moved == 0) {
    native->GetErrorHandler().RaiseErrorObj(PyExc_IndexError, "invalid scroll value");
    return nullptr;
  }
  return PyNewRef(self);
}

PyObject* CursorSetInputSizes(PyObject* self, PyObject* args) {
  TPythonCursor* native = CheckState(self, ckGeneral);
  if (native == nullptr) return nullptr;
  return CursorCall(self, native, "OperationalError", [&]() -> PyObject* {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    // No arguments removes the sizes. A tuple or list as the first argument is taken as the whole
    // list, so setinputsizes((a, b)) and setinputsizes(a, b) mean the same; arguments after such a
    // list are ignored.
    if (n == 0)
      native->SetInputSizes(nullptr);
    else if (PyTuple_Check(PyTuple_GET_ITEM(args, 0)) || PyList_Check(PyTuple_GET_ITEM(args, 0)))
      native->SetInputSizes(PyTuple_GET_ITEM(args, 0));
    else
      native->SetInputSizes(args);
    Py_RETURN_NONE;
  });
}

PyObject* CursorSetOutputSize(PyObject* self, PyObject* args) {
  int size = 0, column = 0;
  if (!PyArg_ParseTuple(args, "i|i", &size, &column)) return nullptr;
  TPythonCursor* native = CheckState(self, ckGeneral);
  if (native == nullptr) return nullptr;
  // The sizes are not used, but the call still checks the cursor and its connection, so it raises
  // on a closed one as the other methods do.
  return CursorCall(self, native, "OperationalError", [&]() -> PyObject* { Py_RETURN_NONE; });
}

PyObject* CursorClose(PyObject* self, PyObject*) {
  TPythonCursor* native = CheckState(self, ckClose);
  if (native == nullptr) return nullptr;
  if (native->GetBusy()) {
    native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "the cursor is in use by a running statement");
    return nullptr;
  }
  // Set before the wait for the connection's lock, so other threads already get the closed error
  // during that wait. A second close() from Python therefore raises InterfaceError, whereas a
  // repeated native Close is silent.
  AsCursor(self)->Closed = 1;
  Py_XSETREF(AsCursor(self)->Description, PyNewRef(Py_None));
  return CursorGuard(self, "ProgrammingError", [&]() -> PyObject* {
    // Closed with the connection's lock (already closed when the connection
    // was closed meanwhile).
    TStatementScope scope(*native, true);
    native->Close();
    return PyNewRef(Py_None);
  });
}

PyObject* CursorAddTypeCast(PyObject* self, PyObject* args) {
  TPythonCursor* native = CheckState(self, ckGeneral);
  if (native == nullptr) return nullptr;
  return CursorCall(self, native, "OperationalError",
                    [&]() { return PyAddTypeCast(*native, args, &CursorPythonTypeToDataType); });
}

PyObject* CursorClearTypeCast(PyObject* self, PyObject*) {
  TPythonCursor* native = CheckState(self, ckGeneral);
  if (native == nullptr) return nullptr;
  return CursorCall(self, native, "OperationalError", [&]() -> PyObject* {
    native->ClearTypeCast();
    return PyNewRef(Py_None);
  });
}

// ---- attributes

PyObject* GetConnectionAttr(PyObject* self, void*) {
  PyObject* c = AsCursor(self)->Connection;
  return PyNewRef(c ? c : Py_None);
}

PyObject* GetRowNumber(PyObject* self, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  // A prepared or just executed cursor answers 0, and the native row number counts only once
  // fetching has begun. No lock is taken, so this does not wait for a running statement.
  if (native == nullptr || AsCursor(self)->Closed || native->GetState() == psNew || native->GetState() == psClosed)
    Py_RETURN_NONE;
  return PyLong_FromLong(native->GetState() > psExecuted ? native->GetRowNumber() : 0);
}

PyObject* GetRowCountAttr(PyObject* self, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  if (native == nullptr || AsCursor(self)->Closed) return PyLong_FromLong(-1);
  // A busy cursor answers -1 at once rather than waiting for its statement to end. A closed one
  // also gives -1 and no error.
  if (native->GetBusy()) return PyLong_FromLong(-1);
  return CursorGuard(self, "OperationalError", [&]() {
    TStatementScope scope(*native, true);
    return PyCheck(PyLong_FromLong(native->GetRowCount()));
  });
}

PyObject* GetLastRowId(PyObject* self, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  if (native == nullptr || native->GetState() == psNew || native->GetState() >= psClosing) Py_RETURN_NONE;
  if (native->GetBusy()) Py_RETURN_NONE;
  return CursorGuard(self, "OperationalError", [&]() -> PyObject* {
    TStatementScope scope(*native, true);
    // Tested again because another thread may have closed the cursor while this one waited for the
    // scope.
    if (native->GetState() == psClosed) Py_RETURN_NONE;
    return native->LastRowId();
  });
}

PyObject* GetErrorHandlerAttr(PyObject* self, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  if (native == nullptr) Py_RETURN_NONE;
  return native->GetErrorHandler().GetErrorHandlerCallable();
}

int SetErrorHandlerAttr(PyObject* self, PyObject* value, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  if (native == nullptr) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", "the cursor already closed");
    return -1;
  }
  // Deleting the attribute arrives here as a null value and is passed on like None. A value that
  // cannot be called is reported through the handler still in place, which stays unchanged.
  if (value != nullptr && value != Py_None && !PyCallable_Check(value)) {
    native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "the errorhandler must be callable or None");
    return -1;
  }
  native->GetErrorHandler().SetErrorHandlerCallable(value);
  return 0;
}

}  // namespace

// ---- the type object

TPythonCursorType::TPythonCursorType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

// Slots, methods and attributes are filled in before the base InitType completes the type. The two
// globals are set only after that succeeds, so a failed start leaves them as they were.
bool TPythonCursorType::InitType(TPythonObjectType* errorType) {
  if (!InitParamConversions() || !InitResultConversions()) return false;
  PyTypeObject* t = FTypeObject.get();
  SetNameAndDoc("cursor", "The `cursor` class represents a database cursor, which is used to manage\r\n"
                          "the context of a fetch operation.");
  t->tp_basicsize = sizeof(TPyCursorObject);
  t->tp_new = CursorNew;
  t->tp_init = CursorInit;
  t->tp_dealloc = CursorDealloc;
  t->tp_repr = CursorRepr;
  t->tp_iter = CursorIter;
  t->tp_iternext = CursorIterNext;
  SetGarbageCollected(CursorTraverse, CursorClear);
  AddMethod("setinputsizes", CursorSetInputSizes, "Predefines the types of the parameters.", METH_VARARGS);
  AddMethod("execute", CursorExecute, "Prepares and executes a database operation.", METH_VARARGS);
  AddMethod("executemany", CursorExecuteMany, "Executes an operation for every parameter set of a sequence.",
            METH_VARARGS);
  AddMethod("close", CursorClose, "Closes the cursor.", METH_NOARGS);
  AddMethod("fetchone", CursorFetchOne, "Fetches the next row, or None at the end.", METH_NOARGS);
  AddMethod("fetchmany", CursorFetchMany, "Fetches the next rows (arraysize by default).", METH_VARARGS);
  AddMethod("fetchall", CursorFetchAll, "Fetches every remaining row.", METH_NOARGS);
  AddMethod("next", CursorNext, "Fetches the next row; StopIteration at the end.", METH_NOARGS);
  // CursorScroll takes three arguments, unlike a PyCFunction, so METH_KEYWORDS must stay for
  // Python to call it with the right signature. The step through void (*)() avoids a compiler
  // warning about incompatible function types.
  AddMethod("scroll", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CursorScroll)),
            "Moves the position of the cursor (mode 'relative' or 'absolute').", METH_VARARGS | METH_KEYWORDS);
  AddMethod("setoutputsize", CursorSetOutputSize, "Has no effect.", METH_VARARGS);
  AddMethod("addtypecast", CursorAddTypeCast, "Adds a type-cast rule of the cursor.", METH_VARARGS);
  AddMethod("cleartypecast", CursorClearTypeCast, "Removes the type-cast rules of the cursor.", METH_NOARGS);
  // Where HasCallProc answers false the method is not added at all, so using it gives an
  // AttributeError rather than a database error.
  if (HasCallProc())
    AddMethod("callproc", CursorCallProc, "Calls a stored procedure with the given parameters.", METH_VARARGS);
  // Python reads and writes the field directly by its offset, with no check of the range, which is
  // why CursorFetchMany corrects it. The field type must stay in step with LxMemberInt.
  AddMember("arraysize", LxMemberInt, "The number of rows fetchmany returns by default.", 0,
            offsetof(TPyCursorObject, ArraySize));
  AddObjectMember("description", "The description of the columns of the result, or None.",
                  offsetof(TPyCursorObject, Description));
  AddGetSet("connection", GetConnectionAttr, nullptr, "The connection of the cursor.");
  AddGetSet("rownumber", GetRowNumber, nullptr, "The 0-based index of the next row, or None.");
  AddGetSet("rowcount", GetRowCountAttr, nullptr, "The number of rows of the last operation, -1 when unknown.");
  AddGetSet("lastrowid", GetLastRowId, nullptr, "The OID of the last inserted row, or None.");
  AddGetSet("errorhandler", GetErrorHandlerAttr, SetErrorHandlerAttr,
            "The callable that receives the errors of the cursor, or None.");
  if (!TPythonObjectType::InitType(errorType)) return false;
  gCursorType = t;
  gCursorNativeType = this;
  return true;
}

// CursorInit calls this for each new Python cursor and takes over the result, which has no
// connection or record sets until Attach.
std::unique_ptr<TPythonCursor> TPythonPostgreSQLCursorType::CreateObject() {
  return std::make_unique<TPythonPostgreSQLCursor>();
}

PyTypeObject* PythonCursorTypeObject() { return gCursorType; }
