/*
 * Builds the Python exception classes from two static tables and turns native exceptions into
 * raised Python errors. The error type keeps the classes in a list sorted by name, and a global
 * pointer lets the handlers find the current error type. A caught exception enters at
 * RaiseCurrent, which picks a class name; RaiseError resolves it, asks the error type for a value
 * with the error's fields, and either sets the Python error or passes it to the errorhandler
 * callable. InitType must have filled the list before names resolve, and the generic classes must
 * exist before the server-error classes derived from them.
 */
#include "python/Python_Errors.h"

#include <algorithm>
#include <cctype>
#include <new>

#include "platform/Unicode.h"
#include "postgres/PgError.h"
#include "transport/LxVio.h"

namespace {

// One row of the generic table. Base is a name, not a pointer, because the class it refers to
// exists only once InitType has worked through the earlier rows.
struct TErrorClassDef {
  const char* Name;
  const char* Base;  // nullptr: Exception
  const char* Doc;
};

// The generic classes in the order they are made; each base before its
// subclasses.
const TErrorClassDef ErrorClassDefs[] = {
    {"Warning", nullptr,
     "This exception is raised for important warnings like data truncations while\r\n"
     "inserting, etc. It is a subclass of the Python Exception class."},
    {"Error", nullptr,
     "This exception is the base class of all error exceptions.\r\n"
     "It is a subclass of the Python Exception class."},
    {"InterfaceError", "Error",
     "This exception is raised for errors that are related to the database interface\r\n"
     "rather than the database itself. It is a subclass of Error."},
    {"DatabaseError", "Error",
     "This exception is raised for errors that are related to the database.\r\n"
     "It is a subclass of Error."},
    {"DataError", "DatabaseError",
     "This exception is raised for errors caused by issues with the processed data\r\n"
     "like division by zero, numeric value out of range, etc. It is a subclass of DatabaseError."},
    {"OperationalError", "DatabaseError",
     "This exception is raised for errors that are related to the database operation\r\n"
     "and not necessarily under the control of the programmer. It is a subclass of DatabaseError."},
    {"IntegrityError", "DatabaseError",
     "This exception raised when the relational integrity of the database\r\n"
     "is affected, e.g. a foreign key check fails. It is a subclass of DatabaseError."},
    {"InternalError", "DatabaseError",
     "This exception is raised when the database encounters an internal error,\r\n"
     "e.g. the cursor is not valid anymore. It is a subclass of DatabaseError."},
    {"ProgrammingError", "DatabaseError",
     "This exception is raised for programming errors, for example, table not found\r\n"
     "or already exists, syntax error in the SQL statement. It is a subclass of DatabaseError."},
    {"NotSupportedError", "DatabaseError",
     "This exception is raised when a method or database API isn't supported\r\n"
     "by the database. It is a subclass of DatabaseError."},
};

// The classes of server errors by SQLSTATE class, made by the PostgreSQL
// error type after PgOperationalError: each derives from its DB-API class
// and from PgOperationalError, so that a program catches a server error by
// what went wrong and still by OperationalError. The groups are those other
// PostgreSQL drivers raise, so a program written against them catches the
// same classes.
struct TServerErrorClassDef {
  const char* Name;
  const char* Base;          // the DB-API class
  // PgInternalError fills all eleven places and so has no nullptr at its end. The search is
  // bounded by the array size and skips null places, so a twelfth code needs a larger array.
  const char* SqlStates[11]; // the two-character SQLSTATE classes; nullptr ends
  const char* Doc;
};

// The rows are searched from the top and the first match wins, so a SQLSTATE class belongs in one
// row only.
const TServerErrorClassDef ServerErrorClassDefs[] = {
    {"PgIntegrityError", "IntegrityError", {"23"},
     "This exception is raised for server errors of SQLSTATE class 23, integrity constraint\r\n"
     "violations. It is a subclass of IntegrityError and PgOperationalError."},
    {"PgDataError", "DataError", {"22"},
     "This exception is raised for server errors of SQLSTATE class 22, data exceptions.\r\n"
     "It is a subclass of DataError and PgOperationalError."},
    {"PgProgrammingError", "ProgrammingError", {"20", "21", "3D", "3F", "42", "44"},
     "This exception is raised for server errors of SQLSTATE classes 20, 21, 3D, 3F, 42 and 44:\r\n"
     "syntax errors, unknown objects, wrong cardinality and the like. It is a subclass of\r\n"
     "ProgrammingError and PgOperationalError."},
    {"PgNotSupportedError", "NotSupportedError", {"0A"},
     "This exception is raised for server errors of SQLSTATE class 0A, features not supported.\r\n"
     "It is a subclass of NotSupportedError and PgOperationalError."},
    {"PgInternalError", "InternalError", {"24", "25", "2B", "2D", "2F", "38", "39", "3B", "F0", "P0", "XX"},
     "This exception is raised for server errors of SQLSTATE classes 24, 25, 2B, 2D, 2F, 38,\r\n"
     "39, 3B, F0, P0 and XX: invalid cursor or transaction states, errors of routines and\r\n"
     "internal errors. It is a subclass of InternalError and PgOperationalError."},
};

// Indexed by the number GetSeverity() answers, so the order must follow the severity enumeration,
// with esLog as the last entry.
const char* const SeverityNames[] = {"ERROR", "FATAL", "PANIC", "WARNING", "NOTICE", "DEBUG", "INFO", "LOG"};

// The class name a server error is raised as: by the class of its SQLSTATE
// (a five-character code; failures of the link carry a number of their own),
// else PgOperationalError.
const char* ServerErrorClassName(const EPgError& error) {
  const std::string& code = error.GetCode();
  // Only the first two characters decide: "23505" matches "23" and gives PgIntegrityError, while
  // "57014" matches no row and falls through to the default.
  if (code.size() == 5)
    for (const TServerErrorClassDef& def : ServerErrorClassDefs)
      for (const char* sqlState : def.SqlStates)
        if (sqlState != nullptr && code.compare(0, 2, sqlState) == 0) return def.Name;
  // The name goes out without its prefix; FindErrorClass turns it into PgOperationalError when the
  // current error type has that class.
  return "OperationalError";
}

// Not owned. It is null until SetCurrentErrorType is called and again once the registered error
// type is destroyed, so users of CurrentErrorType() check it.
TPythonErrorType* gErrorType = nullptr;

bool SameTextIgnoringCase(const std::string& a, const char* b) {
  const std::string bs(b);
  // The sizes are compared first because std::equal reads as many characters from bs as a has.
  return a.size() == bs.size() &&
         std::equal(a.begin(), a.end(), bs.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string MessageOf(const std::exception& error) { return error.what(); }

}  // namespace

TPythonErrorType* CurrentErrorType() { return gErrorType; }
void SetCurrentErrorType(TPythonErrorType* errorType) { gErrorType = errorType; }

// ---- TPythonErrorType

TPythonErrorType::TPythonErrorType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

TPythonErrorType::~TPythonErrorType() {
  // Only its own registration is withdrawn; if another error type has been made current meanwhile,
  // that one stays.
  if (gErrorType == this) gErrorType = nullptr;
  // After the interpreter has gone, the classes went with it.
  if (Py_IsInitialized())
    for (auto& entry : FClasses) Py_XDECREF(entry.second);
  FClasses.clear();
}

// PyErr_NewExceptionWithDoc needs a dotted name and takes the part before the last dot as the
// class's __module__.
std::string TPythonErrorType::ModuleName() const { return "postgresql"; }

bool TPythonErrorType::AddClassObject(const std::string& name, PyObject* cls) {
  // The binary search gives both the duplicate check and the place to insert, which keeps the list
  // sorted as FindClass requires.
  auto at = std::lower_bound(FClasses.begin(), FClasses.end(), name,
                             [](const auto& entry, const std::string& n) { return entry.first < n; });
  if (at != FClasses.end() && at->first == name) {
    PyErr_Format(PyExc_ImportError, "duplicate exception class %s", name.c_str());
    return false;
  }
  // The list takes a reference of its own and the caller keeps its own. Later entries move up by
  // one, so an index used with GetClass holds only until the next class is added.
  FClasses.insert(at, {name, PyNewRef(cls)});
  return true;
}

bool TPythonErrorType::AddClass(const std::string& name, const std::string& doc, PyObject* base) {
  // Checked before the class is made, so a duplicate name costs no new class. AddClassObject
  // checks again because it can also be called directly.
  if (FindClass(name) != nullptr) {
    PyErr_Format(PyExc_ImportError, "duplicate exception class %s", name.c_str());
    return false;
  }
  const std::string fullName = ModuleName() + "." + name;
  // base may be one class or a tuple of classes. The reference made here is dropped on return,
  // leaving the one held by the list.
  TPyRef cls(PyErr_NewExceptionWithDoc(fullName.c_str(), doc.c_str(), base, nullptr));
  return cls && AddClassObject(name, cls.Get());
}

bool TPythonErrorType::InitType(TPythonObjectType*) {
  for (const TErrorClassDef& def : ErrorClassDefs) {
    // The base is looked up among the classes already added, so a row placed before its base would
    // end the set-up with false.
    PyObject* base = def.Base ? FindClass(def.Base) : PyExc_Exception;
    if (base == nullptr || !AddClass(def.Name, def.Doc, base)) return false;
  }
  return true;
}

PyObject* TPythonErrorType::FindClass(const std::string& name) const {
  // An exact, case-sensitive match by binary search; it relies on the order AddClassObject keeps.
  auto at = std::lower_bound(FClasses.begin(), FClasses.end(), name,
                             [](const auto& entry, const std::string& n) { return entry.first < n; });
  return at != FClasses.end() && at->first == name ? at->second : nullptr;
}

std::string TPythonErrorType::ErrorText(const std::exception& error) const { return MessageOf(error); }

PyObject* TPythonErrorType::CreateErrorValue(PyObject* errorClass, const std::exception& error) const {
  // ErrorText is virtual, so a derived error type changes the text of the value without replacing
  // this method.
  const std::string message = ErrorText(error);
  // The length is passed along so that a zero byte inside the message does not cut it short. The
  // bytes are decoded as strict UTF-8, which is why a second attempt follows.
  TPyRef value(PyObject_CallFunction(errorClass, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!value) {
    // Text that is not UTF-8: keep it, with the bytes it cannot decode marked.
    PyErr_Clear();
    TPyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return nullptr;
    value.Reset(PyObject_CallFunctionObjArgs(errorClass, text.Get(), nullptr));
    if (!value) return nullptr;
  }
  if (const auto* lx = dynamic_cast<const ELxError*>(&error)) {
    // The attribute helpers report failure by throwing, while this method answers NULL with the
    // Python error set; the catch converts one into the other, and the TPyRef frees the half-made
    // value.
    try {
      PySetStrAttr(value.Get(), "error_code", std::to_string(lx->GetErrorCode()).c_str());
    } catch (const EPythonError&) {
      return nullptr;
    }
  }
  return value.Release();
}

bool TPythonPostgreSQLErrorType::InitType(TPythonObjectType* errorType) {
  if (!TPythonErrorType::InitType(errorType)) return false;
  // Index 5 is the OperationalError row, counting from Warning as 0. A row inserted above it in
  // the table must be matched here.
  const TErrorClassDef& operational = ErrorClassDefs[5];
  if (!AddClass(GetPrefix() + operational.Name, operational.Doc, FindClass(operational.Name))) return false;
  PyObject* pgOperational = FindClass(GetPrefix() + operational.Name);
  for (const TServerErrorClassDef& def : ServerErrorClassDefs) {
    // The DB-API class comes first, so Python looks up attributes there before PgOperationalError.
    // Both share DatabaseError as an ancestor, which gives a consistent order: IntegrityError,
    // PgOperationalError, OperationalError, DatabaseError. def.Base has to name a generic class,
    // as those are already in the list.
    TPyRef bases(PyTuple_Pack(2, FindClass(def.Base), pgOperational));
    if (!bases || !AddClass(def.Name, def.Doc, bases.Get())) return false;
  }
  return true;
}

std::string TPythonPostgreSQLErrorType::ErrorText(const std::exception& error) const {
  std::string text = TPythonErrorType::ErrorText(error);
  // As the server's own report reads: the message, then its detail.
  if (const auto* pg = dynamic_cast<const EPgError*>(&error))
    if (!pg->GetDetailMsg().empty()) text += "\nDETAIL:  " + pg->GetDetailMsg();
  return text;
}

PyObject* TPythonPostgreSQLErrorType::CreateErrorValue(PyObject* errorClass, const std::exception& error) const {
  // The generic value comes first and already holds the text with its detail, through the virtual
  // ErrorText. Errors that are not server errors leave with just that.
  TPyRef value(TPythonErrorType::CreateErrorValue(errorClass, error));
  if (!value) return nullptr;
  const auto* pg = dynamic_cast<const EPgError*>(&error);
  if (pg == nullptr) return value.Release();
  try {
    PyObject* v = value.Get();
    // Held as unsigned so that the single comparison with esLog bounds the index into
    // SeverityNames at both ends.
    const unsigned severity = pg->GetSeverity();
    PySetStrAttr(v, "severity", severity <= esLog ? SeverityNames[severity] : "UNKNOWN");
    // Replaces any number the generic step stored under error_code with the server's code, so this
    // assignment has to come after it.
    PySetStrAttr(v, "error_code", pg->GetCode().c_str());
    PySetStrAttr(v, "detail_msg", pg->GetDetailMsg().c_str());
    PySetStrAttr(v, "hint", pg->GetHint().c_str());
    PySetStrAttr(v, "call_stack", pg->GetCallStack().c_str());
    PySetStrAttr(v, "file_name", pg->GetFileName().c_str());
    PySetStrAttr(v, "procedure_name", pg->GetProcedureName().c_str());
    PySetIntAttr(v, "position", pg->GetPosition());
    PySetIntAttr(v, "line_number", pg->GetLineNumber());
  } catch (const EPythonError&) {
    return nullptr;
  }
  return value.Release();
}

// ---- TPythonErrorHandler

TPythonErrorHandler::TPythonErrorHandler(const TPythonInformativeObject* owner)
    : FOwner(owner), FCallable(PyNewRef(Py_None)) {}

TPythonErrorHandler::~TPythonErrorHandler() {
  if (Py_IsInitialized()) Py_XDECREF(FCallable);
}

void TPythonErrorHandler::SetErrorHandlerCallable(PyObject* callable) {
  // The new callable is stored before the old one is released, because the release can run Python
  // code that reaches this handler again. Null is stored as None, so the tests against Py_None
  // elsewhere are enough.
  Py_XSETREF(FCallable, PyNewRef(callable ? callable : Py_None));
}

PyObject* TPythonErrorHandler::FindErrorClass(const std::string& className) {
  // Answered before the error type is consulted, so ImportError can be raised even when no error
  // type is registered. This is the only name matched without regard to case.
  if (SameTextIgnoringCase(className, "ImportError")) return PyExc_ImportError;
  TPythonErrorType* errorType = CurrentErrorType();
  if (errorType == nullptr) return nullptr;
  // Only OperationalError has a flavour of the module (PgOperationalError):
  // the server-error classes named Pg... are picked by SQLSTATE alone, and
  // the errors the library and the layer raise themselves stay the plain
  // DB-API classes.
  PyObject* cls = className == "OperationalError" ? errorType->FindClass(errorType->GetPrefix() + className) : nullptr;
  // An error type with an empty prefix finds the same class by either lookup; one without the
  // prefixed class falls back to the plain name.
  return cls ? cls : errorType->FindClass(className);
}

void TPythonErrorHandler::CallHandler(PyObject* errorClass, PyObject* messageOrValue) const {
  // Both stay None for a handler without an owner, such as one that serves no connection or
  // cursor; the callable still gets its four arguments.
  PyObject* connection = Py_None;
  PyObject* cursor = Py_None;
  if (FOwner != nullptr) FOwner->GetErrorArguments(connection, cursor);
  TPyRef result(PyObject_CallFunctionObjArgs(FCallable, connection, cursor, errorClass, messageOrValue, nullptr));
  if (!result) return;  // what the errorhandler raised stands
  // The errorhandler returned: the original error is raised, so that the
  // entry point never answers a failure without an exception.
  PyErr_SetObject(errorClass, messageOrValue);
}

void TPythonErrorHandler::RaiseErrorObj(PyObject* errorClass, const std::string& message) const {
  // Undecodable bytes are replaced instead of failing, so a badly encoded message does not hide
  // the error it describes. If decoding still fails, the Python error it set is the one reported.
  TPyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  if (FCallable == Py_None) {
    PyErr_SetObject(errorClass, text.Get());
    return;
  }
  CallHandler(errorClass, text.Get());
}

void TPythonErrorHandler::RaiseErrorValue(PyObject* errorClass, PyObject* value) const {
  if (FCallable == Py_None) {
    // value is already an instance of the class, so Python raises that very object and the
    // attributes set on it survive.
    PyErr_SetObject(errorClass, value);
    return;
  }
  CallHandler(errorClass, value);
}

void TPythonErrorHandler::RaiseErrorMsg(const std::string& className, const std::string& message) const {
  PyObject* cls = FindErrorClass(className);
  if (cls == nullptr) {
    // ImportError is passed as a class object, so reporting the missing name needs no further
    // lookup and cannot recurse.
    RaiseErrorObj(PyExc_ImportError, "exception class \"" + className + "\" does not exist");
    return;
  }
  RaiseErrorObj(cls, message);
}

void TPythonErrorHandler::RaiseError(const std::string& className, const std::exception& error) const {
  PyObject* cls = FindErrorClass(className);
  if (cls == nullptr) {
    RaiseErrorObj(PyExc_ImportError, "exception class \"" + className + "\" does not exist");
    return;
  }
  TPythonErrorType* errorType = CurrentErrorType();
  // ImportError is Python's own class and gets no value with fields; it goes straight to the
  // message-only path, as does every class when no error type is registered.
  TPyRef value(errorType && cls != PyExc_ImportError ? errorType->CreateErrorValue(cls, error) : nullptr);
  if (value) {
    RaiseErrorValue(cls, value.Get());
    return;
  }
  // A failure while building the value is dropped in favour of the original error, which is then
  // raised with its text but without its fields.
  PyErr_Clear();
  RaiseErrorObj(cls, errorType ? errorType->ErrorText(error) : MessageOf(error));
}

void TPythonErrorHandler::RaiseCurrent(const std::string& className) const {
  try {
    // Rethrows the active exception to sort it by type. Outside a catch block this would end the
    // process. The first matching clause wins, so the std::exception clause has to stay behind the
    // specific ones.
    throw;
  } catch (const EPythonError&) {
    // Keeps the rule that a failed entry point leaves an exception set, even if the failing call
    // set none. An error already set is left alone and does not pass through the errorhandler.
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, "a Python call failed without an error");
  } catch (const EPythonClassError& e) {
    RaiseErrorMsg(e.GetErrorClassName(), e.what());
  } catch (const std::bad_alloc&) {
    // Raised directly, without building a value or calling the errorhandler, both of which would
    // need more memory.
    PyErr_NoMemory();
  } catch (const ELxUsageError& e) {
    RaiseError("ProgrammingError", e);
  } catch (const ELxDataError& e) {
    RaiseError("DataError", e);
  } catch (const ELxNotSupportedError& e) {
    RaiseError("NotSupportedError", e);
  } catch (const EEncodingError& e) {
    // Text that the session's encoding cannot hold (a character of the SQL
    // or of a value that the client encoding lacks): the caller's data, not
    // a failure of the connection, which stays in step.
    RaiseError("DataError", e);
  } catch (const EPgError& e) {
    // A server error where a library failure is an OperationalError: the
    // class of its SQLSTATE.
    RaiseError(className == "OperationalError" ? ServerErrorClassName(e) : className, e);
  } catch (const std::exception& e) {
    RaiseError(className, e);
  } catch (...) {
    // Something thrown that is not a std::exception has no message to read, so a fixed text is
    // raised under the caller's class name.
    RaiseErrorMsg(className, "unknown native exception");
  }
}
