// The description, binary and dbtype types of the module.
#pragma once

#include "python/Python_Types.h"

#include <cstdint>
#include <string>

// ---- description

struct TPyDescriptionObject {
  PyObject_HEAD
  char* Name;  // private copy (PyMem), NULL for none
  int32_t TypeCode;
  PyObject* DisplaySize;
  PyObject* InternalSize;
  PyObject* Precision;
  PyObject* Scale;
  PyObject* NullOk;
};

class TPythonDescriptionType : public TPythonSequenceType {
 public:
  LX_CLASS(TPythonDescriptionType, TPythonSequenceType)
  explicit TPythonDescriptionType(TPythonModuleType* owner);
  bool InitType(TPythonObjectType* errorType) override;
};

// Replaces the name of a description object.
void SetDescriptionName(TPyDescriptionObject* description, const std::string& name);

// ---- binary

// Shaped like the buffer view of the C API: the data belong to Owner.
struct TPyBinaryValue {
  void* Data;
  PyObject* Owner;  // the bytes object; one reference
  Py_ssize_t Length;
  Py_ssize_t ItemSize;
  int ReadOnly;
  int NDim;
};

class TPythonBinary : public TPythonObject {
 public:
  LX_CLASS(TPythonBinary, TPythonObject)
  TPythonBinary() = default;
};

struct TPyBinaryObject {
  PyObject_HEAD
  TPyBinaryValue* Value;  // NULL when empty
  TPythonBinary* Native;  // owned
};

class TPythonBinaryType : public TPythonObjectType {
 public:
  LX_CLASS(TPythonBinaryType, TPythonObjectType)
  explicit TPythonBinaryType(TPythonModuleType* owner);
  bool InitType(TPythonObjectType* errorType) override;

 private:
  PyBufferProcs FBufferProcs{};
};

// A new binary object holding a copy of data (NULL with the Python error
// set on failure).
PyObject* NewBinary(PyTypeObject* binaryType, const void* data, Py_ssize_t length);

// ---- dbtype

struct TPyDbTypeObject {
  PyObject_HEAD
  const char* Name;  // the attribute name; not owned
  PyObject* Values;  // dict int -> str; one reference
};

class TPythonDbTypesType : public TPythonSequenceType {
 public:
  LX_CLASS(TPythonDbTypesType, TPythonSequenceType)
  explicit TPythonDbTypesType(TPythonModuleType* owner);
  bool InitType(TPythonObjectType* errorType) override;
};
