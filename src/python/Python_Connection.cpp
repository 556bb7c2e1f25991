/*
 * Exposes a database session to Python as a connection object and carries out its calls on a
 * native connection held by that object. Construction turns the Python arguments into one
 * connection string, feeds it through a builder into the library connection, then takes a session
 * from a pool or opens one. Calls such as commit and rollback take the connection's lock, check
 * that the session is usable, and run waits on the server with the interpreter lock released.
 * Transactions are started from here, before a statement, when autocommit is off. Closing detaches
 * the native object first, then closes cursors, rolls back, and disconnects or returns the session
 * to its pool.
 */
#include "python/Python_Connection.h"

#include <cctype>
#include <cstring>
#include <optional>

#include "core/LxFunctions.h"
#include "platform/ScopeGuard.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"
#include "transport/LxVio.h"
#include "python/Python_ConnectionPool.h"
#include "python/Python_ConnectionString.h"
#include "python/Python_Cursor.h"
#include "python/Python_Errors.h"
#include "python/Python_Module.h"

namespace {

PyTypeObject* gConnectionType = nullptr;  // not owned

const char* const ConnectionClosed = "connection is closed";
const char* const HiddenValue = "********";
const char* const ConnectionBroken = "the connection is broken";

TPyConnectionObject* AsConnection(PyObject* self) { return reinterpret_cast<TPyConnectionObject*>(self); }

// Errors go to the connection's own handler while a native object exists. Before initialization
// and after a close there is none, so the module's handler takes them.
const TPythonErrorHandler& HandlerOf(PyObject* self) {
  TPythonConnection* native = AsConnection(self)->Native;
  return native ? native->GetErrorHandler() : ModuleErrorHandler();
}

// The native connection of an open connection, else InterfaceError (or
// OperationalError for a lost session) and nil.
TPythonConnection* CheckOpen(PyObject* self) {
  // Three states count as closed: no native object, no library connection (CloseInternals ran),
  // and a library connection that never connected, as after a failed constructor. A session that
  // is connected but lost is told apart below and gives OperationalError.
  TPythonConnection* native = AsConnection(self)->Native;
  if (native == nullptr || !native->GetLibraryConnection() || !native->GetLibraryConnection()->GetConnected()) {
    HandlerOf(self).RaiseErrorMsg("InterfaceError", ConnectionClosed);
    return nullptr;
  }
  if (native->IsBroken()) {
    HandlerOf(self).RaiseErrorMsg("OperationalError", ConnectionBroken);
    return nullptr;
  }
  return native;
}

// Runs body(native) for a call that uses the open connection self: its lock
// is taken first (waited for with the interpreter lock released while
// another thread uses the connection), then the connection is checked as
// CheckOpen does (it may have been closed meanwhile). A native exception of
// body is reported through the connection's handler as className; an
// interruption of a wait (a signal handler that raised) is raised as it is.
template <class R, class F>
R ConnectionCall(PyObject* self, const char* className, R failValue, F&& body) {
  // Only the lock is taken from this pointer. It is read again by CheckOpen after the wait,
  // because ConnectionClose in another thread may have set Native to null meanwhile.
  TPythonConnection* native = AsConnection(self)->Native;
  if (native == nullptr) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", ConnectionClosed);
    return failValue;
  }
  // Declared outside the try block so that the lock stays held through the check and the body, and
  // is let go when this function returns.
  std::optional<TConnectionUse> use;
  try {
    use.emplace(native->GetLock());
  } catch (...) {
    // The native object may be gone once the wait ended.
    ModuleErrorHandler().RaiseCurrent(className);
    return failValue;
  }
  native = CheckOpen(self);
  if (native == nullptr) return failValue;
  // The handler passed here belongs to the native object, which stays alive during the body:
  // ConnectionClose refuses a caller that holds the lock itself and waits for one in another
  // thread.
  R result = PyGuard(native->GetErrorHandler(), className, failValue, [&]() -> R { return body(native); });
  return FinishWithInterruption(result, failValue);
}

// Leaves value untouched when the text is neither word, so a caller can preset it with a default.
bool IsBooleanText(const std::string& text, bool& value) {
  if (SameTextAscii(text, "True")) {
    value = true;
    return true;
  }
  if (SameTextAscii(text, "False")) {
    value = false;
    return true;
  }
  return false;
}

// Text other than the two words gives the fallback, not an error. With fallback false, " True "
// gives true after trimming, while "1" and "yes" give false.
bool VariantBoolean(const Variant& value, bool fallback) {
  if (VarIsEmptyOrNull(value)) return fallback;
  if (value.VType() == varBoolean) return value.AsBoolean();
  bool b = fallback;
  return IsBooleanText(TrimBlanks(value.AsString()), b) ? b : fallback;
}

// A keyword value in a connection string: quoted (inner quotes doubled) when
// it holds a character the grammar reads, so that it stays one value, or
// begins or ends with a blank, which the grammar trims outside quotes.
std::string QuoteKeywordValue(const std::string& value) {
  // The cast to unsigned matters for UTF-8: bytes from 0x80 up would be negative in a signed char
  // and would count as blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  bool needs = value.empty() ? false : (blank(value.front()) || blank(value.back()) || value.front() == '"');
  for (char c : value)
    if (c == ';' || c == '=' || c == '"') needs = true;
  if (!needs) return value;
  // The value a"b becomes "a""b", and x;y becomes "x;y". A blank in the middle alone does not
  // cause quoting, and an empty value stays empty.
  std::string out = "\"";
  for (char c : value) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Blanks and underscores are dropped and letters raised before the search, so "Ssl_Key Password"
// is tested as SSLKEYPASSWORD and matches. The search is for a part of the name, so that longer
// key names holding one of the words are masked as well.
bool IsSecretKeyName(const std::string& name) {
  std::string upper;
  for (char c : name)
    if (c != ' ' && c != '_') upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("PASSWORD") != std::string::npos || upper.find("PWD") != std::string::npos ||
         upper.find("PASSPHRASE") != std::string::npos;
}

// The text with every secret value (passwords) replaced: for repr.
std::string MaskSecrets(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Each turn handles one segment. If the next ";" comes before the next "=", or there is no "="
    // left, the segment has no value and is copied as it stands, with its ";".
    const size_t eq = text.find('=', i);
    const size_t semi = text.find(';', i);
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      const size_t end = semi == std::string::npos ? text.size() : semi + 1;
      out.append(text, i, end - i);
      i = end;
      continue;
    }
    const std::string name = text.substr(i, eq - i);
    // The value runs to the next ";" outside double quotes.
    size_t j = eq + 1;
    bool quoted = false;
    // A doubled quote flips the flag twice and so leaves the value quoted. In
    // host=db;password="a;b" the second value runs to the end of the text, past the inner ";", and
    // the result is host=db;password=********. A quote that is not closed makes the rest of the
    // text one value.
    while (j < text.size() && (quoted || text[j] != ';')) {
      if (text[j] == '"') quoted = !quoted;
      ++j;
    }
    out += name + "=";
    if (IsSecretKeyName(name))
      out += HiddenValue;
    else
      out.append(text, eq + 1, j - eq - 1);
    if (j < text.size()) out += ';';
    // Steps over the ";" as well. When the value reached the end of the text, i becomes size + 1,
    // which ends the loop.
    i = j + 1;
  }
  return out;
}

// ---- the type's slots

PyObject* ConnectionNew(PyTypeObject* type, PyObject*, PyObject*) {
  // The object may be seen by the garbage collector, or be deallocated, before ConnectionInit has
  // run. Both fields must therefore be null from the start, which ConnectionTraverse and
  // ConnectionDealloc test for.
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* c = AsConnection(self);
  c->ConnectString = nullptr;
  c->Native = nullptr;
  return self;
}

// Set together with gConnectionType at the end of InitType. ConnectionInit creates the native
// object through it, so the database-specific class is chosen by the registered type.
TPythonConnectionType* gConnectionNativeType = nullptr;  // not owned

// Builds the text of the constructor's arguments.
bool BuildConnectText(PyObject* args, PyObject* kwargs, std::string& text) {
  // Accepts at most one positional argument, a connection string, plus keywords, which are
  // appended to it. The call ("host=a", port=5) gives host=a;port=5. On false a Python error has
  // been raised and the text may be partly filled.
  const Py_ssize_t n = args && args != Py_None ? PyTuple_GET_SIZE(args) : 0;
  const Py_ssize_t k = kwargs && kwargs != Py_None ? PyDict_GET_SIZE(kwargs) : 0;
  if (n + k == 0) {
    ModuleErrorHandler().RaiseErrorMsg("ProgrammingError", "no arguments specified");
    return false;
  }
  if (n >= 2) {
    ModuleErrorHandler().RaiseErrorMsg("ProgrammingError", "incorrect number of arguments");
    return false;
  }
  // The texts as UTF-8, every character kept (a NUL too: the connection
  // string refuses it, naming the key); a str that UTF-8 cannot hold is
  // refused here.
  auto utf8 = [](PyObject* str, const char* what, std::string& out) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(str, &size);
    if (bytes == nullptr) {
      // An encoding failure is turned into the module's ProgrammingError. Other errors, such as
      // lack of memory, stay raised as they are.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
      ModuleErrorHandler().RaiseErrorMsg("ProgrammingError", Format("%s cannot be sent: %s", what, PyTakeErrorMessage()));
      return false;
    }
    out.assign(bytes, static_cast<size_t>(size));
    return true;
  };
  if (n == 1) {
    PyObject* s = nullptr;
    if (!PyArg_ParseTuple(args, "U", &s)) return false;
    if (!utf8(s, "The connection string", text)) return false;
  }
  if (k > 0) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool first = true;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string name;
      if (!utf8(key, "A connection parameter name", name)) return false;
      // Values can be quoted but names cannot, so a name holding one of these characters would
      // change how the string splits into pairs.
      if (name.find_first_of(";=\"") != std::string::npos) {
        ModuleErrorHandler().RaiseErrorMsg("ProgrammingError", Format("invalid parameter name: %s", name));
        return false;
      }
      // Values go in as str() gives them: 5 becomes 5, and a Python True becomes the word True,
      // which IsBooleanText reads.
      TPyRef str(PyObject_Str(value));
      if (!str) return false;
      std::string v;
      if (!utf8(str.Get(), "A connection parameter value", v)) return false;
      // The first keyword needs a separator only after a non-empty positional string; later
      // keywords need one regardless. An empty positional string thus leaves no leading ";".
      if (first && !text.empty()) text += ";";
      if (!first) text += ";";
      first = false;
      text += name + "=" + QuoteKeywordValue(v);
    }
  }
  return true;
}

int ConnectionInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* c = AsConnection(self);
  // Holds after a failed connect too, because Native and ConnectString stay set then. Calling
  // __init__ again on such an object is refused; a new connection object is needed.
  if (c->Native != nullptr || c->ConnectString != nullptr) {
    HandlerOf(self).RaiseErrorMsg("InterfaceError", "the connection is already initialized");
    return -1;
  }
  std::string text;
  if (!BuildConnectText(args, kwargs, text)) return -1;
  const int result = PyGuard(ModuleErrorHandler(), "OperationalError", -1, [&]() -> int {
    std::unique_ptr<TPythonConnection> native = gConnectionNativeType->CreateObject();
    native->SetPyObject(self);
    native->Init();
    // The Python object owns the native one from here on, also when a later step fails;
    // ConnectionDealloc or ConnectionClose deletes it.
    c->Native = native.release();
    c->ConnectString = static_cast<char*>(PyMem_Malloc(text.size() + 1));
    if (c->ConnectString == nullptr) throw std::bad_alloc();
    std::memcpy(c->ConnectString, text.c_str(), text.size() + 1);
    TPythonConnection* n = c->Native;
    try {
      // The order counts. The connection string sets the pool id, the pooling switch and the login
      // data that ApplyPooling reads. ApplyPooling may replace the library connection, so
      // PrepareConnect comes after it to set its properties on the one that Open will connect.
      n->SetConnectionString(text);
      TPythonModule* module = CurrentModule();
      TPythonConnectionPooling* pooling = module ? PoolingOf(module->GetConnectionPool()) : nullptr;
      n->ApplyPooling(pooling != nullptr && pooling->GetEnabled());
      n->PrepareConnect();
      n->Open();
    } catch (...) {
      // The message of a failed connect goes through the connection's own
      // handler; the connection stays unconnected.
      n->GetErrorHandler().RaiseCurrent("OperationalError");
      return -1;
    }
    return 0;
  });
  return FinishWithInterruption(result, -1);
}

// The garbage collector's view: the errorhandler callable is the one Python
// object a connection holds.
int ConnectionTraverse(PyObject* self, visitproc visit, void* arg) {
  TPythonConnection* native = AsConnection(self)->Native;
  return native != nullptr ? native->GetErrorHandler().Traverse(visit, arg) : 0;
}

// Drops the handler's references so that a cycle through the errorhandler callable can be
// collected. The session itself is left alone; ConnectionDealloc closes it.
int ConnectionClear(PyObject* self) {
  if (TPythonConnection* native = AsConnection(self)->Native) native->GetErrorHandler().Clear();
  return 0;
}

void ConnectionDealloc(PyObject* self) {
  // Untracked first, so that a collection started by the clean-up below does not visit an object
  // that is being taken apart.
  PyObject_GC_UnTrack(self);
  auto* c = AsConnection(self);
  if (TPythonConnection* native = c->Native) {
    TPyErrorKeeper keeper;
    // A deallocation completes: its waits run no signal handlers.
    TPyUninterruptible uninterruptible;
    // Cleared before the close, so that code reached from the clean-up through this object finds
    // no native connection instead of one half closed.
    c->Native = nullptr;
    try {
      // No call uses it any more (each holds a reference); the lock is
      // free, unless a cursor of it went while its own thread waited.
      TConnectionUse use(native->GetLock(), false);
      native->CloseInternals();
    } catch (...) {
      // Nothing to report to: the object goes.
    }
    // The lock was let go at the end of the try block, so the native object is not deleted while
    // this function still holds its lock.
    delete native;
  }
  PyMem_Free(c->ConnectString);
  c->ConnectString = nullptr;
  Py_TYPE(self)->tp_free(self);
}

// The connect string as built, its secret values masked as repr shows
// them (the connection keeps the clear text it logs in with).
PyObject* GetConnectString(PyObject* self, void*) {
  const char* text = AsConnection(self)->ConnectString;
  if (text == nullptr) Py_RETURN_NONE;
  return PyGuard(HandlerOf(self), "OperationalError", static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    const std::string masked = MaskSecrets(text);
    return PyCheck(PyUnicode_DecodeUTF8(masked.data(), static_cast<Py_ssize_t>(masked.size()), "replace"));
  });
}

// Works in each state of the object: without a connect string a fixed text is shown, and without a
// native object, or with a lost session, connected is False.
PyObject* ConnectionRepr(PyObject* self) {
  auto* c = AsConnection(self);
  const std::string text = c->ConnectString && *c->ConnectString ? MaskSecrets(c->ConnectString) : "<unintialized>";
  const bool connected = c->Native != nullptr && c->Native->IsOpen();
  const std::string r = Format("<connection object at %p; connectstring=\"%s\", connected=%s>",
                               static_cast<void*>(self), text, connected ? "True" : "False");
  return PyUnicode_DecodeUTF8(r.data(), static_cast<Py_ssize_t>(r.size()), "replace");
}

// ---- methods

PyObject* ConnectionClose(PyObject* self, PyObject*) {
  auto* c = AsConnection(self);
  TPythonConnection* native = c->Native;
  if (native == nullptr) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", ConnectionClosed);
    return nullptr;
  }
  // A shared pointer of its own keeps the lock object alive here even after the native connection
  // has been deleted.
  const std::shared_ptr<TPythonConnectionLock> lock = native->GetLock();
  // Python code that runs inside one of its own calls cannot close it.
  if (lock->HeldByCaller()) {
    native->GetErrorHandler().RaiseErrorMsg("OperationalError", "the connection is in use by a running statement");
    return nullptr;
  }
  // Closed for every other call from now on. A call of another thread that
  // runs a statement has it cancelled, and the close waits for that call to
  // end.
  c->Native = nullptr;
  // Declared before the lock's holder, because locals are destroyed in reverse order: on return
  // the lock is let go first and the native object is deleted after it.
  std::unique_ptr<TPythonConnection> owned(native);
  std::optional<TConnectionUse> use;
  std::exception_ptr failure;
  try {
    // The cancel goes out without the connection's lock, which the other thread holds until its
    // statement ends. An interruption during this step is kept, and then the lock is not waited
    // for.
    if (lock->HeldByOther()) PyUnlockedKeepInterruption([&] { native->CancelStatement(); });
    if (!InterruptionPending()) use.emplace(lock);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!use) {
    // Interrupted while the call of the other thread still uses it: not
    // closed.
    c->Native = owned.release();
    // A pending interruption takes precedence. The stored failure is reported only when none was
    // raised, so that one exception leaves this call.
    if (!RaisePendingInterruption() && failure) {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        ModuleErrorHandler().RaiseCurrent("OperationalError");
      }
    }
    return nullptr;
  }
  // The native object goes whatever closing reports; an error is raised
  // through the module's handler then.
  try {
    native->CloseInternals();
  } catch (...) {
    if (!RaisePendingInterruption()) ModuleErrorHandler().RaiseCurrent("OperationalError");
    return nullptr;
  }
  if (RaisePendingInterruption()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* ConnectionCursor(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The body does nothing: the call is made for its side effects, waiting for the lock and raising
  // if the connection is closed or broken. The lock is free again before the cursor type is called
  // with this connection and the name.
  if (ConnectionCall(self, "OperationalError", 0, [](TPythonConnection*) { return 1; }) == 0) return nullptr;
  static const char* keywords[] = {"name", nullptr};
  PyObject* name = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(keywords), &name)) return nullptr;
  PyTypeObject* cursorType = PythonCursorTypeObject();
  if (cursorType == nullptr) {
    PyErr_SetString(PyExc_SystemError, "the cursor type is not ready");
    return nullptr;
  }
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(cursorType), self, name, nullptr);
}

PyObject* ConnectionCommit(PyObject* self, PyObject*) {
  return ConnectionCall(self, "OperationalError", static_cast<PyObject*>(nullptr),
                        [](TPythonConnection* native) -> PyObject* {
                          // With no transaction under way commit succeeds and does nothing; the
                          // server is not asked. Rollback behaves the same.
                          if (native->InTransaction()) native->Commit();
                          Py_RETURN_NONE;
                        });
}

PyObject* ConnectionRollback(PyObject* self, PyObject*) {
  return ConnectionCall(self, "OperationalError", static_cast<PyObject*>(nullptr),
                        [](TPythonConnection* native) -> PyObject* {
                          if (native->InTransaction()) native->Rollback();
                          Py_RETURN_NONE;
                        });
}

PyObject* ConnectionAddTypeCast(PyObject* self, PyObject* args) {
  return ConnectionCall(self, "OperationalError", static_cast<PyObject*>(nullptr), [&](TPythonConnection* native) {
    return PyAddTypeCast(*native, args, &CursorPythonTypeToDataType);
  });
}

PyObject* ConnectionClearTypeCast(PyObject* self, PyObject*) {
  return ConnectionCall(self, "OperationalError", static_cast<PyObject*>(nullptr),
                        [](TPythonConnection* native) -> PyObject* {
                          native->ClearTypeCast();
                          Py_RETURN_NONE;
                        });
}

// ---- attributes

PyObject* GetAutocommit(PyObject* self, void*) {
  // Needs a native object but no usable session, so the setting can still be read after a failed
  // connect or a lost session. After close it gives None.
  TPythonConnection* native = AsConnection(self)->Native;
  if (native == nullptr) Py_RETURN_NONE;
  return PyBool_FromLong(native->GetAutocommit());
}

int SetAutocommitAttr(PyObject* self, PyObject* value, void*) {
  TPythonConnection* native = AsConnection(self)->Native;
  const TPythonErrorHandler& handler = HandlerOf(self);
  // The type is tested before the state, so a wrong type gives ProgrammingError even on a closed
  // connection. Deleting the attribute arrives as a null value and is refused here too.
  if (value == nullptr || PythonTypeOf(value) != ptBool) {
    handler.RaiseErrorMsg("ProgrammingError", "invalid param type");
    return -1;
  }
  if (native == nullptr) {
    handler.RaiseErrorMsg("InterfaceError", ConnectionClosed);
    return -1;
  }
  auto* builder = dynamic_cast<TPythonConnectionStringBuilder*>(&native->GetBuilder());
  if (builder == nullptr || !builder->SupportsAutocommit()) {
    handler.RaiseErrorMsg("NotSupportedError", "autocommit is not supported");
    return -1;
  }
  // The session is checked with the connection's lock held.
  return ConnectionCall(self, "OperationalError", -1, [&](TPythonConnection* open) -> int {
    // Comparing addresses is enough, because the check above let only a bool through and Python
    // has exactly one True object.
    open->SetAutocommit(value == Py_True);
    return 0;
  });
}

PyObject* GetId(PyObject* self, void*) {
  TPythonConnection* native = AsConnection(self)->Native;
  if (native == nullptr || native->GetLibraryConnection() == nullptr) Py_RETURN_NONE;
  // The address of the library connection object. It tells apart sessions that exist at the same
  // time; a pooled session handed out again can show the same number, and so can a new object
  // placed at a freed address.
  return PyLong_FromVoidPtr(native->GetLibraryConnection());
}

PyObject* GetPooledAttr(PyObject* self, void*) {
  TPythonConnection* native = AsConnection(self)->Native;
  if (native == nullptr) Py_RETURN_NONE;
  // True also for a session this connection opened itself, once Open has attached it to the pool.
  return PyBool_FromLong(native->GetPooled());
}

PyObject* GetPoolIdAttr(PyObject* self, void*) {
  TPythonConnection* native = AsConnection(self)->Native;
  if (native == nullptr) Py_RETURN_NONE;
  return PyLong_FromLong(native->GetPoolId());
}

PyObject* GetErrorHandlerAttr(PyObject* self, void*) {
  TPythonConnection* native = AsConnection(self)->Native;
  if (native == nullptr) Py_RETURN_NONE;
  return native->GetErrorHandler().GetErrorHandlerCallable();
}

int SetErrorHandlerAttr(PyObject* self, PyObject* value, void*) {
  TPythonConnection* native = AsConnection(self)->Native;
  if (native == nullptr) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", ConnectionClosed);
    return -1;
  }
  // Deleting the attribute arrives as null and passes this check as None does. No open session is
  // needed, only a native object.
  if (value != nullptr && value != Py_None && !PyCallable_Check(value)) {
    native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "the errorhandler must be callable or None");
    return -1;
  }
  native->GetErrorHandler().SetErrorHandlerCallable(value);
  return 0;
}

// The exception classes as attributes of the connection.
PyObject* GetErrorClass(PyObject*, void* closure) {
  // The closure is the class name that InitType registered with the attribute. If neither lookup
  // finds a class, the attribute behaves as missing and AttributeError carries the name.
  PyObject* cls = TPythonErrorHandler::FindErrorClass(static_cast<const char*>(closure));
  // The plain class of the name (PgOperationalError is its subclass).
  TPythonErrorType* errorType = CurrentErrorType();
  if (errorType != nullptr)
    if (PyObject* plain = errorType->FindClass(static_cast<const char*>(closure))) cls = plain;
  if (cls == nullptr) {
    PyErr_SetString(PyExc_AttributeError, static_cast<const char*>(closure));
    return nullptr;
  }
  return PyNewRef(cls);
}

// Each string serves as attribute name and as the closure GetErrorClass receives. The pointers
// must stay valid as long as the type does, which string literals do.
const char* const ErrorClassNames[] = {"Warning",          "Error",          "InterfaceError",  "DatabaseError",
                                       "DataError",        "OperationalError", "IntegrityError", "InternalError",
                                       "ProgrammingError", "NotSupportedError"};

}  // namespace

// ---- TPythonConnection

TPythonConnection::TPythonConnection() = default;

TPythonConnection::~TPythonConnection() {
  try {
    // After an earlier CloseInternals this finds no library connection and returns without
    // touching the server. Virtual calls made from here reach this class and not a derived one,
    // which is one reason the callers close explicitly before deleting.
    CloseInternals();
  } catch (...) {
    // A destructor reports nothing: the session goes in any case.
  }
}

// Separate from the constructor because both factory functions are chosen by the derived class,
// and a virtual call in a base constructor would not reach it. FOwnedConnection holds ownership
// while FLibraryConnection is the one in use; they part when a pool owns the session. Must run
// before SetConnectionString, which needs the builder.
void TPythonConnection::Init() {
  FOwnedConnection = LibraryConnectionClass();
  FLibraryConnection = FOwnedConnection.get();
  FBuilder = BuilderClass();
}

void TPythonConnection::GetErrorArguments(PyObject*& connection, PyObject*& cursor) const {
  // Both are handed out without a new reference. The cursor is None because the error belongs to
  // the connection itself.
  connection = FPyObject ? FPyObject : Py_None;
  cursor = Py_None;
}

bool TPythonConnection::IsOpen() const {
  return FLibraryConnection != nullptr && FLibraryConnection->GetConnected() && !IsBroken();
}

// Once set, FBroken is not cleared here, so a loss seen in one call refuses the later ones. A
// server error that is not fatal leaves the session usable.
void TPythonConnection::NoteFailure(const std::exception& error) {
  if (const auto* pg = dynamic_cast<const EPgError*>(&error)) {
    if (pg->IsFatal()) FBroken = true;
  } else if (dynamic_cast<const SocketException*>(&error) != nullptr) {
    FBroken = true;
  }
  // Also keeps what a derived IsBroken sees at this moment, even if the error itself did not show
  // a lost link.
  if (IsBroken()) FBroken = true;
}

void TPythonConnection::GetProp(int32_t code, Variant& value) {
  switch (code) {
    case prPyAutocommit:
      // Given as the words that VariantBoolean reads back, so the value survives a trip through
      // the connection string.
      value = Variant(std::string(FAutocommit ? "True" : "False"));
      return;
    case prPyDisablePooling:
      value = Variant(std::string(FDisablePooling ? "True" : "False"));
      return;
    case prPyPoolId:
      value = Variant(FPoolId);
      return;
    default:
      value = Variant();
      if (FLibraryConnection) FLibraryConnection->GetProp(code, value);
  }
}

// Settings known only to the Python side are kept in this object; other codes go to the library
// connection. An empty or unreadable value gives the default: autocommit on, pooling not disabled.
void TPythonConnection::SetProp(int32_t code, const Variant& value) {
  switch (code) {
    case prPyAutocommit:
      SetAutocommit(VariantBoolean(value, true));
      return;
    case prPyDisablePooling:
      FDisablePooling = VariantBoolean(value, false);
      return;
    case prPyPoolId:
      FPoolId = value.AsInteger();
      return;
    default:
      if (FLibraryConnection) FLibraryConnection->SetProp(code, value);
  }
}

std::string TPythonConnection::GetConnectionString() { return FBuilder->GetConnectionString(); }

void TPythonConnection::SetConnectionString(const std::string& text) { FBuilder->SetConnectionString(text); }

bool TPythonConnection::InTransaction() {
  if (FLibraryConnection == nullptr) return false;
  // With native autocommit, the library's autocommit being off already counts as a transaction,
  // even before a statement has run. Otherwise the library's internal transaction object decides.
  if (NativeAutocommit() && !FLibraryConnection->GetAutoCommit()) return true;
  TLxTransaction* t = FLibraryConnection->GetInternalTransaction();
  return t != nullptr && t->GetActive();
}

// The library calls that can wait on the server or for a pool run with the
// interpreter lock released (Python_Threads.h).

void TPythonConnection::StartTransaction() {
  TLxConnection* library = FLibraryConnection;
  PyUnlocked([&] { library->GetInternalTransaction()->StartTransaction(); });
}

void TPythonConnection::Open() {
  // A connect that fails gives the pool's place back.
  auto cancel = OnScopeExit([&] {
    if (FAttachPool != nullptr) {
      FAttachPool->CancelRequest();
      FAttachPool = nullptr;
    }
  });
  TLxConnection* library = FLibraryConnection;
  PyUnlocked([&] { library->Connect(""); });
  // From here the place must not be given back: the session exists and fills it.
  cancel.Dismiss();
  if (FAttachPool != nullptr) {
    // From now on the pool owns it: closing gives it back there.
    FAttachPool->AttachConnection(FLibraryConnection, FAttachVersion);
    FAttachPool = nullptr;
    // Releases ownership without deleting. CloseInternals later sees that nothing is owned and
    // returns the session to the pool instead of disconnecting it.
    FOwnedConnection.release();
    FPooled = true;
  }
  // A session from the pool may carry rules of its previous holder, so each opened connection
  // starts with the rules cleared.
  ResetTypeCasts();
}

void TPythonConnection::Disconnect() {
  TLxConnection* library = FLibraryConnection;
  PyUnlocked([&] { library->Disconnect(); });
}

void TPythonConnection::ClearLibraryTypeCasts() {
  if (FLibraryConnection) FLibraryConnection->GetMapRules().Clear();
}

std::unique_ptr<TLxConnection> TPythonConnection::LibraryConnectionClass() {
  throw Exception("The LibraryConnectionClass function must be overriden");
}

std::unique_ptr<TConnectionStringBuilder> TPythonConnection::BuilderClass() {
  // The builder's callbacks point at this object, so the builder must not outlive it.
  return NewConnectionStringBuilder<TPythonConnectionStringBuilder>(
      TGetPropEvent::Of<TPythonConnection, &TPythonConnection::BuilderGetProp>(this),
      TSetPropEvent::Of<TPythonConnection, &TPythonConnection::BuilderSetProp>(this));
}

TLxPoolManagerClass TPythonConnection::PoolManagerClass() { return TPythonConnectionPoolManager::ManagerClass(); }

void TPythonConnection::Commit() {
  TLxConnection* library = FLibraryConnection;
  PyUnlocked([&] { library->GetInternalTransaction()->Commit(); });
}

void TPythonConnection::UnsupportedTransactionOperation() {
  FLibraryConnection->GetInternalTransaction()->UnsupportedOperation1();
}

void TPythonConnection::Rollback() {
  TLxConnection* library = FLibraryConnection;
  PyUnlocked([&] { library->GetInternalTransaction()->Rollback(); });
}

void TPythonConnection::ResetTypeCasts() {
  // The generation moves on with each reset and each added rule, so a number remembered earlier
  // shows whether the rules may have changed since.
  ++FTypeCastGeneration;
  ClearLibraryTypeCasts();
  FRuleCountAtReset = FLibraryConnection ? FLibraryConnection->GetMapRules().GetCount() : 0;
}

void TPythonConnection::AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t length) {
  ++FTypeCastGeneration;
  // Conversion errors of a rule are raised, not ignored.
  FLibraryConnection->GetMapRules().AddRule("", dbType, -1, -1, -1, -1, dataType, length, -1, false, "");
}

void TPythonConnection::AddTypeCastByName(const std::string& name, uint16_t dataType, int32_t length) {
  ++FTypeCastGeneration;
  FLibraryConnection->GetMapRules().AddRule(name, 0, -1, -1, -1, -1, dataType, length, -1, false, "");
}

void TPythonConnection::ClearTypeCast() {
  FLibraryConnection->GetMapRules().Clear();
  ResetTypeCasts();
}

// Turning autocommit on inside a transaction commits the work done so far. Turning it off starts
// nothing yet; BeforeExecute does that at the next statement.
void TPythonConnection::SetAutocommit(bool value) {
  if (value == FAutocommit) return;
  if (value && IsOpen() && InTransaction()) {
    if (NativeAutocommit()) FLibraryConnection->SetProp(prAutoCommit, true);
    Commit();
  }
  // Stored last, so that a commit that throws leaves the old mode in place.
  FAutocommit = value;
}

// Ends in one of three ways: no pooling, and the connection made by Init is kept; a session from
// the pool replaces it; or the pool has none to hand out but names itself, and Open attaches the
// new session to it. The connection string must have been applied before.
void TPythonConnection::ApplyPooling(bool poolingEnabled) {
  if (!poolingEnabled || FDisablePooling) return;
  TPythonModule* module = CurrentModule();
  TPythonConnectionPooling* pooling = module ? PoolingOf(module->GetConnectionPool()) : nullptr;
  if (pooling == nullptr) return;
  const TPythonConnectionPool* settings = pooling->GetPools().FindOrAddPoolSettings(FPoolId);
  FPoolParameters.ConnectionString = GetConnectionString();
  FPoolParameters.PoolId = FPoolId;
  FPoolParameters.MinPoolSize = settings->GetMinPoolSize();
  FPoolParameters.MaxPoolSize = settings->GetMaxPoolSize();
  FPoolParameters.ConnectionLifeTime = settings->GetConnectionLifetime();
  FPoolParameters.Validate = settings->GetValidate();
  FPoolParameters.Username = FLibraryConnection->GetUsername();
  FPoolParameters.Server = FLibraryConnection->GetServer();
  FPoolParameters.Password = FLibraryConnection->GetPassword();
  // A pool may wait for a place, or check an idle session on the server.
  const TLxPoolManagerClass managerClass = PoolManagerClass();
  TLxConnection* pooled = nullptr;
  PyUnlocked([&] { pooled = TLxConnectionPoolManager::GetConnection(managerClass, FPoolParameters, 0); });
  if (pooled != nullptr) {
    // Deletes the library connection FLibraryConnection still points to, so the pointer is moved
    // to the pool's session right after. The pool stays the owner.
    FOwnedConnection.reset();
    FLibraryConnection = pooled;
    FPooled = true;
    return;
  }
  // Pool and PoolVersion are read back after the request. The version is kept so that
  // AttachConnection gets the one that was current when the place was given.
  FAttachPool = dynamic_cast<TLxLocalConnectionPool*>(FPoolParameters.Pool);
  FAttachVersion = FPoolParameters.PoolVersion;
}

// Returns true only if this call opened the transaction. With autocommit off, the first statement
// gets true and the next one in the same transaction gets false, so a failure can be handled
// according to who began it.
bool TPythonConnection::BeforeExecute() {
  if (FAutocommit || InTransaction()) return false;
  if (NativeAutocommit())
    FLibraryConnection->SetProp(prAutoCommit, false);
  else
    StartTransaction();
  return true;
}

void TPythonConnection::AfterExecuteSucceeded() {
  // BeforeExecute opens nothing under autocommit, and SetAutocommit commits what was open, so a
  // transaction active here was begun by the statement itself. Without native autocommit that is
  // rejected.
  if (InTransaction() && FAutocommit) {
    if (!NativeAutocommit()) UnsupportedTransactionOperation();
  }
}

// Undoes what BeforeExecute set up: either the library's autocommit is switched on again, or the
// transaction is rolled back.
void TPythonConnection::AfterExecuteFailed() {
  if (NativeAutocommit())
    FLibraryConnection->SetProp(prAutoCommit, true);
  else if (InTransaction())
    Rollback();
}

void TPythonConnection::AddCursor(TPythonCursor* cursor) {
  std::lock_guard<std::recursive_mutex> guard(FCursorsLock);
  FCursors.push_back(cursor);
}

void TPythonConnection::RemoveCursor(TPythonCursor* cursor) {
  std::lock_guard<std::recursive_mutex> guard(FCursorsLock);
  // Does nothing if the cursor is not in the list, so removing it twice does no harm.
  for (auto it = FCursors.begin(); it != FCursors.end(); ++it)
    if (*it == cursor) {
      FCursors.erase(it);
      return;
    }
}

void TPythonConnection::CloseInternals() {
  // The list is not locked while a cursor closes: that releases the
  // interpreter lock.
  for (;;) {
    // Holding the list's lock during Close could stall both sides: another thread could own the
    // interpreter lock while waiting for the list, and this one could not get the interpreter lock
    // back. The front is therefore read afresh each turn, which also allows for cursors added or
    // removed meanwhile.
    TPythonCursor* first = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(FCursorsLock);
      if (FCursors.empty()) break;
      first = FCursors.front();
    }
    first->Close();  // leaves the list
    std::lock_guard<std::recursive_mutex> guard(FCursorsLock);
    // Normally the cursor has already removed itself. If it is still in front it is taken out
    // here, or the loop would not end.
    if (!FCursors.empty() && FCursors.front() == first) FCursors.erase(FCursors.begin());
  }
  if (FLibraryConnection == nullptr) return;
  // Read before FLibraryConnection is cleared, because a derived IsBroken looks at the library
  // connection to answer.
  const bool broken = IsBroken();
  TLxConnection* library = FLibraryConnection;
  std::unique_ptr<TLxConnection> owned = std::move(FOwnedConnection);
  // Cleared before the waits below, so a second call returns early and the connection already
  // counts as closed if one of the steps fails.
  FLibraryConnection = nullptr;
  if (FAttachPool != nullptr) {
    // A place promised by ApplyPooling that Open did not get to use, for example because a step
    // between them threw, goes back to the pool.
    FAttachPool->CancelRequest();
    FAttachPool = nullptr;
  }
  std::exception_ptr failure;
  // The rollback, the return to the pool and the disconnect wait on the
  // server; an interruption meanwhile is raised by the entry point.
  PyUnlockedKeepInterruption([&] {
    try {
      if (library->GetConnected() && !broken) {
        TLxTransaction* t = library->GetInternalTransaction();
        if (t != nullptr && t->GetActive()) t->Rollback();
      }
    } catch (...) {
      // Exceptions are stored while the interpreter lock is released and thrown again after it is
      // held. A failed rollback does not stop the steps that give the session up.
      failure = std::current_exception();
    }
    if (library->GetPool() != nullptr && owned == nullptr) {
      // A lost session or a failed rollback leaves a link that cannot serve
      // another holder: the pool drops it.
      if (failure || broken) {
        try {
          library->Disconnect();
        } catch (...) {
          // The link is dropped in any case; the failure before it is the one raised.
        }
      }
      library->ReturnToPool();
    } else {
      try {
        library->Disconnect();
      } catch (...) {
        // The first failure is the one reported; a disconnect error after a failed rollback is
        // dropped.
        if (!failure) failure = std::current_exception();
      }
      owned.reset();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// ---- TPythonPostgreSQLConnection

void TPythonPostgreSQLConnection::SetConnectionString(const std::string& text) {
  TPythonConnection::SetConnectionString(text);
  // UUIDs in PostgreSQL's own form unless the connection string asks for
  // braces.
  std::unique_ptr<TStrValueStringList> pairs = TConnectionStringBuilder::ParseConnectionString(text, true);
  for (int32_t i = 0; i < pairs->Count(); ++i) {
    std::string name;
    // Keys are compared without blanks and in upper case, so "Uuid With Braces" matches. The mere
    // presence of the key leaves the library's setting alone, whatever its value.
    for (char ch : pairs->GetKey(i))
      if (ch != ' ') name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (name == "UUIDWITHBRACES") return;
  }
  GetLibraryConnection()->SetProp(prUuidWithBraces, false);
}

void TPythonPostgreSQLConnection::SetProp(int32_t code, const Variant& value) {
  // These two codes are ignored when set through the connection, so a connection string cannot
  // change how values reach Python. PrepareConnect sets the numeric one directly on the library
  // connection and so passes by this filter.
  if (code == prGeometryAsObjects || code == prNumericAsObjects) return;
  TPythonConnection::SetProp(code, value);
}

void TPythonPostgreSQLConnection::PrepareConnect() {
  // Runs after the connection string has been applied, so these values win over what it set for
  // the same properties.
  TLxConnection* c = GetLibraryConnection();
  c->SetProp(prDateTimeAsObjects, true);
  // Transactions are the Python connection's: the library starts none of
  // its own around a statement.
  c->SetProp(prAutoCommit, true);
  // Numerics as value objects, so that they reach Python as exact decimals.
  c->SetProp(prNumericAsObjects, true);
}

bool TPythonPostgreSQLConnection::IsBroken() const {
  if (TPythonConnection::IsBroken()) return true;
  auto* c = dynamic_cast<TPgSQLConnection*>(GetLibraryConnection());
  // A session that is not connected counts as closed, not as broken, and CheckOpen reports the two
  // differently. Connected but without a protocol object is broken.
  if (c == nullptr || !c->GetConnected()) return false;
  TPgSQLProtocol* p = c->GetProtocol();
  return p == nullptr || p->IsBroken();
}

// Called by ConnectionClose while another thread runs the statement, with the interpreter lock
// released and the connection's lock not held. It must therefore use no Python objects and must
// not wait for that lock.
void TPythonPostgreSQLConnection::CancelStatement() {
  auto* c = dynamic_cast<TPgSQLConnection*>(GetLibraryConnection());
  if (c == nullptr) return;
  try {
    c->CancelCommand();
  } catch (...) {
    // A request that cannot go out leaves the statement to end by itself.
  }
}

bool TPythonPostgreSQLConnection::IsServerVersion10() {
  auto* c = dynamic_cast<TPgSQLConnection*>(GetLibraryConnection());
  // True for 10 and for later major versions; false for 9 and below, and when the library
  // connection is not a PostgreSQL one.
  return c != nullptr && c->GetMajorServerVersion() > 9;
}

std::unique_ptr<TLxConnection> TPythonPostgreSQLConnection::LibraryConnectionClass() {
  return NewConnection<TPgSQLConnection>();
}

std::unique_ptr<TConnectionStringBuilder> TPythonPostgreSQLConnection::BuilderClass() {
  return NewConnectionStringBuilder<TPythonPostgreSQLConnectionStringBuilder>(
      TGetPropEvent::Of<TPythonConnection, &TPythonConnection::BuilderGetProp>(this),
      TSetPropEvent::Of<TPythonConnection, &TPythonConnection::BuilderSetProp>(this));
}

// ---- types

TPythonConnectionType::TPythonConnectionType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

bool TPythonConnectionType::InitType(TPythonObjectType* errorType) {
  // Slots, methods and attributes are filled in before the base InitType is called, and the two
  // globals are set only after it succeeded. Until then PythonConnectionTypeObject gives null.
  PyTypeObject* t = FTypeObject.get();
  SetNameAndDoc("connection", "The `connection` class encapsulates a database session.");
  t->tp_basicsize = sizeof(TPyConnectionObject);
  t->tp_new = ConnectionNew;
  t->tp_init = ConnectionInit;
  t->tp_dealloc = ConnectionDealloc;
  t->tp_repr = ConnectionRepr;
  SetGarbageCollected(ConnectionTraverse, ConnectionClear);
  AddMethod("close", ConnectionClose, "Closes the connection.", METH_NOARGS);
  // The function takes a third argument for the keywords, so it is cast through a neutral function
  // type to fit the table. The flags must match: they make the interpreter call it with three
  // arguments.
  AddMethod("cursor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ConnectionCursor)),
            "Creates a new cursor of the connection.", METH_VARARGS | METH_KEYWORDS);
  AddMethod("commit", ConnectionCommit, "Commits the current transaction.", METH_NOARGS);
  AddMethod("rollback", ConnectionRollback, "Rolls the current transaction back.", METH_NOARGS);
  AddMethod("addtypecast", ConnectionAddTypeCast, "Adds a type-cast rule.", METH_VARARGS);
  AddMethod("cleartypecast", ConnectionClearTypeCast, "Removes every type-cast rule.", METH_NOARGS);
  AddGetSet("connectstring", GetConnectString, nullptr,
            "The connection string the connection was made with, its passwords masked.");
  AddGetSet("autocommit", GetAutocommit, SetAutocommitAttr, "Whether every statement commits by itself.");
  AddGetSet("id", GetId, nullptr, "An identifier of the session in use (None when closed).");
  AddGetSet("pooled", GetPooledAttr, nullptr, "Whether the session came from a connection pool.");
  AddGetSet("pool_id", GetPoolIdAttr, nullptr, "The id of the pool of the connection.");
  AddGetSet("errorhandler", GetErrorHandlerAttr, SetErrorHandlerAttr,
            "The callable that receives the errors of the connection and its cursors, or None.");
  for (const char* name : ErrorClassNames)
    AddGetSet(name, GetErrorClass, nullptr, (std::string("The ") + name + " exception class.").c_str(),
              const_cast<char*>(name));
  if (!TPythonObjectType::InitType(errorType)) return false;
  gConnectionType = t;
  gConnectionNativeType = this;
  return true;
}

std::unique_ptr<TPythonConnection> TPythonPostgreSQLConnectionType::CreateObject() {
  return std::make_unique<TPythonPostgreSQLConnection>();
}

PyTypeObject* PythonConnectionTypeObject() { return gConnectionType; }

TPythonConnection* NativeConnectionOf(PyObject* connection) {
  // Gives null for an object of another type and also for a connection that is closed or not
  // initialized. Instances of subclasses are accepted. The pointer stays owned by the Python
  // object, and no lock is taken here.
  if (connection == nullptr || gConnectionType == nullptr || !PyObject_TypeCheck(connection, gConnectionType))
    return nullptr;
  return AsConnection(connection)->Native;
}
