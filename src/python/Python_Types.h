// The type-object framework of the Python module: native type classes that
// own a type object with its method, member and get-set tables, native
// objects paired with Python instances, the classification of Python values,
// the sequence reader and builder, and the small helpers of every entry
// point.
#pragma once

#include "python/Python_Compat.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

class TPythonErrorHandler;
class TPythonModuleType;

// The classification of Python values.
enum TPythonType : uint8_t {
  ptUnknown = 0,
  ptNone = 1,
  ptType = 2,
  ptLong = 3,
  ptFloat = 4,
  ptUnicode = 5,
  ptBytes = 6,
  ptBinary = 7,
  ptDate = 8,
  ptTime = 9,
  ptDateTime = 10,
  ptBool = 11,
  ptTuple = 12,
  ptList = 13,
  ptDict = 14,
  ptArray = 15,
  ptDbType = 16,
  ptDescription = 17,
  ptCallable = 18,
  ptIterator = 19,
  ptSpecific = 20,
  ptNaN = 21,
  ptInfinity = 22,
  ptNegInfinity = 23,
};

// "Unknown", "None", "type", "int", ...
const char* PythonTypeName(TPythonType kind);

// The classes the classifiers test against; filled by the module start-up
// (borrowed references, kept alive by the module-type singleton and the
// date-time and array holders). NULL entries match nothing.
struct TPythonClassRefs {
  PyTypeObject* Binary = nullptr;
  PyTypeObject* DbType = nullptr;
  PyTypeObject* Description = nullptr;
  PyObject* Date = nullptr;
  PyObject* DateTime = nullptr;
  PyObject* Time = nullptr;
  PyObject* Array = nullptr;
};
TPythonClassRefs& PythonClassRefs();

// Classification of a type object, first match wins (bool before int,
// datetime before date).
[[nodiscard]] TPythonType PythonTypeOfType(PyTypeObject* type);
// Classification of a value: NULL unknown, None, its type's, else callable
// when it has "__call__".
[[nodiscard]] TPythonType PythonTypeOf(PyObject* value);

// ---- helpers

// Positional plus keyword arguments (NULL and None count 0).
Py_ssize_t PyArgumentCount(PyObject* args, PyObject* kwargs);
// None or NULL: empty; str: its UTF-8 bytes; bytes: its bytes; else empty.
// A str that cannot be encoded raises Exception with Python's message.
std::string PyValueText(PyObject* value);
// The UTF-8 bytes of a str (or bytes) bound for the server. A str that
// UTF-8 cannot hold (a lone surrogate, which a Python str may carry) raises
// ELxUsageError when it is SQL text or a name (ProgrammingError), or
// ELxDataError when it is a value (DataError); what says which it is.
std::string PyWireText(PyObject* value, bool isValue, const char* what);
// The same for a str, without a copy: its UTF-8 bytes as the str keeps them
// (valid while it lives) and their count.
const char* PyWireUtf8(PyObject* str, bool isValue, const char* what, Py_ssize_t& size);
// A new reference to value.
[[nodiscard]] inline PyObject* PyNewRef(PyObject* value) {
  Py_INCREF(value);
  return value;
}
// Sets an int or a str attribute; raises Exception when the C API fails.
void PySetIntAttr(PyObject* object, const char* name, long long value);
void PySetStrAttr(PyObject* object, const char* name, const char* value);
// The message of the raised Python exception (and clears it); "" when none.
std::string PyTakeErrorMessage();

// A new or owned reference, released at the end of its scope.
class TPyRef {
 public:
  TPyRef() = default;
  explicit TPyRef(PyObject* owned) : FObject(owned) {}
  ~TPyRef() { Py_XDECREF(FObject); }
  TPyRef(TPyRef&& other) noexcept : FObject(other.Release()) {}
  TPyRef& operator=(TPyRef&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  TPyRef(const TPyRef&) = delete;
  TPyRef& operator=(const TPyRef&) = delete;
  PyObject* Get() const { return FObject; }
  explicit operator bool() const { return FObject != nullptr; }
  [[nodiscard]] PyObject* Release() {
    PyObject* o = FObject;
    FObject = nullptr;
    return o;
  }
  void Reset(PyObject* owned = nullptr) {
    PyObject* old = FObject;
    FObject = owned;
    Py_XDECREF(old);
  }

 private:
  PyObject* FObject = nullptr;
};

// A failed C API call whose Python exception is already set: the boundary
// leaves that exception as it stands.
class EPythonError : public Exception {
 public:
  LX_CLASS(EPythonError, Exception)
  EPythonError() : Exception("a Python exception is set") {}
};
// Raises EPythonError when value is NULL; else answers it.
[[nodiscard]] PyObject* PyCheck(PyObject* value);
int PyCheck(int result);

// ---- type classes

// Owns a method table that always ends with one all-zero entry; names and
// documentation texts are private copies.
class TPythonCustomType : public TObject {
 public:
  LX_CLASS(TPythonCustomType, TObject)
  TPythonCustomType();
  ~TPythonCustomType() override = default;
  TPythonCustomType(const TPythonCustomType&) = delete;
  TPythonCustomType& operator=(const TPythonCustomType&) = delete;

  void AddMethod(const char* name, PyCFunction function, const char* documentation, int flags);
  PyMethodDef* GetMethods() { return FMethods.data(); }
  bool HasMethods() const { return FMethods.size() > 1; }

 protected:
  // A private copy that lives as long as this object.
  char* CopyText(const std::string& text);

 private:
  std::vector<PyMethodDef> FMethods;
  std::vector<std::unique_ptr<char[]>> FTexts;
};

// Owns a type object (zero-filled; a statically allocated type for the C
// API, not a heap type) with its member and get-set tables.
class TPythonObjectType : public TPythonCustomType {
 public:
  LX_CLASS(TPythonObjectType, TPythonCustomType)
  explicit TPythonObjectType(TPythonModuleType* owner);
  ~TPythonObjectType() override;

  void AddMember(const char* name, int type, const char* documentation, int flags, Py_ssize_t offset);
  void AddGetSet(const char* name, getter get, setter set, const char* documentation, void* closure = nullptr);
  // A read-only attribute of the object reference at offset in the instance:
  // None while it is NULL.
  void AddObjectMember(const char* name, const char* documentation, Py_ssize_t offset);
  // The instances take part in garbage collection: traverse visits every
  // Python object an instance holds (its native object's too) and clear
  // drops them.
  void SetGarbageCollected(traverseproc traverse, inquiry clear);

  // Fills the common fields (name and documentation copies, size, flags,
  // tables) and readies the type; false when PyType_Ready fails. Concrete
  // types fill their slots and call this last.
  virtual bool InitType(TPythonObjectType* errorType);

  PyTypeObject* GetTypeObject() const { return FTypeObject.get(); }
  TPythonModuleType* GetOwner() const { return FOwner; }

 protected:
  void SetNameAndDoc(const std::string& name, const std::string& doc);

  TPythonModuleType* FOwner;  // not owned
  std::unique_ptr<PyTypeObject> FTypeObject;

 private:
  std::vector<PyMemberDef> FMembers;
  std::vector<PyGetSetDef> FGetSets;
};

// A type with sequence slots, held inside the native type object.
class TPythonSequenceType : public TPythonObjectType {
 public:
  LX_CLASS(TPythonSequenceType, TPythonObjectType)
  explicit TPythonSequenceType(TPythonModuleType* owner);

 protected:
  PySequenceMethods FSequenceMethods{};
};

// ---- native objects

class TPythonObject : public TObject {
 public:
  LX_CLASS(TPythonObject, TObject)
  TPythonObject() = default;
  ~TPythonObject() override = default;
  TPythonObject(const TPythonObject&) = delete;
  TPythonObject& operator=(const TPythonObject&) = delete;

  PyObject* GetPyObject() const { return FPyObject; }
  void SetPyObject(PyObject* object) { FPyObject = object; }

 protected:
  PyObject* FPyObject = nullptr;  // the paired instance; not a counted reference
};

// A native object that raises through an error handler of its own.
class TPythonInformativeObject : public TPythonObject {
 public:
  LX_CLASS(TPythonInformativeObject, TPythonObject)
  TPythonInformativeObject();
  ~TPythonInformativeObject() override;

  TPythonErrorHandler& GetErrorHandler() const { return *FErrorHandler; }
  // The connection and cursor arguments of the errorhandler callable
  // (borrowed references): None and None here; the connection and the
  // cursor answer themselves.
  virtual void GetErrorArguments(PyObject*& connection, PyObject*& cursor) const;

 private:
  std::unique_ptr<TPythonErrorHandler> FErrorHandler;
};

// Type-cast rules; the connection and the cursor override all three.
class TPythonDbObject : public TPythonInformativeObject {
 public:
  LX_CLASS(TPythonDbObject, TPythonInformativeObject)
  TPythonDbObject() = default;
  virtual void AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t length);
  virtual void AddTypeCastByName(const std::string& name, uint16_t dataType, int32_t length);
  virtual void ClearTypeCast();
};

// The data type a Python type maps to in type-cast rules (the module's
// PythonTypeToDataType with size 0); 0 when it maps to none.
using TPythonTypeResolver = uint16_t (*)(TPythonType kind);

// The addtypecast method of connections and cursors (positional arguments:
// a rule target or a sequence or dict of them, and a length or Python type);
// every error is raised through target's error handler. None on success,
// NULL with the error set.
PyObject* PyAddTypeCast(TPythonDbObject& target, PyObject* args, TPythonTypeResolver resolve);

// Reads the items of a tuple, list, dict, array, iterator or single value,
// or builds a tuple or list of results.
class TPythonSequence : public TObject {
 public:
  LX_CLASS(TPythonSequence, TObject)
  // For reading: keeps a new reference to object. An iterator is consumed
  // into a list; an error the iterator raises is raised again (as
  // EPythonError, the Python exception left set).
  explicit TPythonSequence(PyObject* object);
  ~TPythonSequence() override;
  TPythonSequence(const TPythonSequence&) = delete;
  TPythonSequence& operator=(const TPythonSequence&) = delete;

  // For output: a tuple or list of count items, each None or a tuple of
  // subSize items.
  static std::unique_ptr<TPythonSequence> CreateResult(TPythonType kind, Py_ssize_t subSize, Py_ssize_t count);

  // The index-th item (borrowed; None as a new reference for a None
  // sequence); name receives a dict's key text.
  PyObject* GetItem(Py_ssize_t index, std::string& name) const;
  // Takes the reference to item.
  void Append(PyObject* item);
  void SetItem(Py_ssize_t row, Py_ssize_t column, PyObject* item);

  TPythonType GetKind() const { return FKind; }
  Py_ssize_t GetCount() const { return FCount; }
  PyObject* GetObject() const { return FObject; }

 private:
  TPythonSequence() = default;
  TPythonType FKind = ptUnknown;
  PyObject* FObject = nullptr;  // owned reference
  Py_ssize_t FCount = 0;
  Py_ssize_t FSubSize = 0;
  Py_ssize_t FPosition = 0;
};
