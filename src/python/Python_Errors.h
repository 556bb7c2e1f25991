// The DB-API exception classes, the error type that makes and holds them,
// the error handler through which every native object raises (with the
// "errorhandler" callable), and the conversion of native exceptions into
// Python exceptions whose value carries the error's fields.
#pragma once

#include "python/Python_Types.h"

#include <exception>
#include <string>

#include "core/LxTypes.h"

class TPythonErrorType : public TPythonObjectType {
 public:
  LX_CLASS(TPythonErrorType, TPythonObjectType)
  explicit TPythonErrorType(TPythonModuleType* owner);
  // Releases every class (when the interpreter still runs).
  ~TPythonErrorType() override;

  // Creates the ten generic classes.
  bool InitType(TPythonObjectType* errorType) override;
  virtual std::string GetPrefix() const { return std::string(); }
  // A new exception value for a native exception, or NULL with the Python
  // error set.
  virtual PyObject* CreateErrorValue(PyObject* errorClass, const std::exception& error) const;
  // The text of a native exception's Python error: its message.
  virtual std::string ErrorText(const std::exception& error) const;

  // Registers an existing class under name (a reference of the list's own
  // is taken); false with ImportError set for a name already present.
  bool AddClassObject(const std::string& name, PyObject* cls);
  // Borrowed; NULL when absent.
  PyObject* FindClass(const std::string& name) const;
  // In the list's (sorted) order.
  int32_t GetClassCount() const { return static_cast<int32_t>(FClasses.size()); }
  PyObject* GetClass(int32_t index) const { return FClasses[static_cast<size_t>(index)].second; }
  const std::string& GetClassName(int32_t index) const { return FClasses[static_cast<size_t>(index)].first; }

 protected:
  // PyErr_NewExceptionWithDoc("postgresql." + name); false on failure.
  bool AddClass(const std::string& name, const std::string& doc, PyObject* base);

 private:
  std::string ModuleName() const;
  std::vector<std::pair<std::string, PyObject*>> FClasses;  // sorted by name; one reference each
};

class TPythonPostgreSQLErrorType : public TPythonErrorType {
 public:
  LX_CLASS(TPythonPostgreSQLErrorType, TPythonErrorType)
  using TPythonErrorType::TPythonErrorType;
  // The generic classes, then PgOperationalError, then the classes of
  // server errors by SQLSTATE class (PgIntegrityError, PgDataError,
  // PgProgrammingError, PgNotSupportedError, PgInternalError), each a
  // subclass of its DB-API class and of PgOperationalError.
  bool InitType(TPythonObjectType* errorType) override;
  std::string GetPrefix() const override { return "Pg"; }
  // The generic value, then the server error's fields.
  PyObject* CreateErrorValue(PyObject* errorClass, const std::exception& error) const override;
  // The message, and for a server error with a detail a line "DETAIL:  "
  // with it.
  std::string ErrorText(const std::exception& error) const override;
};

// The error type of the module-type singleton; nil before the first import.
TPythonErrorType* CurrentErrorType();
void SetCurrentErrorType(TPythonErrorType* errorType);

class TPythonErrorHandler : public TObject {
 public:
  LX_CLASS(TPythonErrorHandler, TObject)
  explicit TPythonErrorHandler(const TPythonInformativeObject* owner);
  ~TPythonErrorHandler() override;
  TPythonErrorHandler(const TPythonErrorHandler&) = delete;
  TPythonErrorHandler& operator=(const TPythonErrorHandler&) = delete;

  void RaiseErrorMsg(const std::string& className, const std::string& message) const;
  void RaiseError(const std::string& className, const std::exception& error) const;
  void RaiseErrorObj(PyObject* errorClass, const std::string& message) const;
  void RaiseErrorValue(PyObject* errorClass, PyObject* value) const;
  // Reports the exception being handled (call inside a catch block) as the
  // class named className; an EPythonError leaves the Python error as it
  // stands, an EPythonClassError raises the class it names, bad_alloc
  // becomes MemoryError, the library's usage, data and not-supported errors
  // become ProgrammingError, DataError and NotSupportedError whatever
  // className says, and a server error where className is OperationalError
  // becomes the class of its SQLSTATE (PgOperationalError for the others).
  void RaiseCurrent(const std::string& className) const;

  // A new reference; None by default.
  [[nodiscard]] PyObject* GetErrorHandlerCallable() const { return PyNewRef(FCallable); }
  void SetErrorHandlerCallable(PyObject* callable);
  // The garbage collector's view of the callable, and its clearing (the
  // callable becomes None).
  int Traverse(visitproc visit, void* arg) const {
    Py_VISIT(FCallable);
    return 0;
  }
  void Clear() { SetErrorHandlerCallable(nullptr); }

  // The class for a name: ImportError, the prefixed name, the name itself,
  // else NULL (borrowed).
  static PyObject* FindErrorClass(const std::string& className);

 private:
  // Calls the errorhandler with (connection, cursor, class, message or
  // value); when it returns without raising, the original error is raised.
  void CallHandler(PyObject* errorClass, PyObject* messageOrValue) const;

  const TPythonInformativeObject* FOwner;  // not owned; may be nil
  PyObject* FCallable;                     // owned reference
};

// An error that the Python boundary raises as the DB-API class it names,
// with its message alone (as RaiseErrorMsg does).
class EPythonClassError : public Exception {
 public:
  LX_CLASS(EPythonClassError, Exception)
  EPythonClassError(const char* className, const std::string& message) : Exception(message), FClassName(className) {}
  const char* GetErrorClassName() const { return FClassName; }

 private:
  const char* FClassName;  // a literal
};

// The handler of the current module instance, or a plain one when there is
// none (never nil).
const TPythonErrorHandler& ModuleErrorHandler();

// Runs body at a Python entry point; a native exception is reported through
// handler as className and failValue answered.
template <class R, class F>
R PyGuard(const TPythonErrorHandler& handler, const char* className, R failValue, F&& body) {
  try {
    return body();
  } catch (...) {
    handler.RaiseCurrent(className);
    return failValue;
  }
}
