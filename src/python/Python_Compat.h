// The CPython C API as this module uses it, for 3.11 to 3.13 from one
// source: member type codes and flags (object members are read-only
// attributes of the framework, TPythonObjectType::AddObjectMember), and
// saving and restoring the raised exception around clean-up code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
constexpr int LxMemberInt = T_INT;
constexpr int LxMemberString = T_STRING;
constexpr int LxMemberLongLong = T_LONGLONG;
constexpr int LxMemberReadOnly = READONLY;
#else
constexpr int LxMemberInt = Py_T_INT;
constexpr int LxMemberString = Py_T_STRING;
constexpr int LxMemberLongLong = Py_T_LONGLONG;
constexpr int LxMemberReadOnly = Py_READONLY;
#endif

// Holds the raised exception (if any) for the life of the object and raises
// it again at the end, so that clean-up code may call the C API freely.
class TPyErrorKeeper {
 public:
  TPyErrorKeeper() {
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Fetch(&FType, &FValue, &FTraceback);
#else
    FValue = PyErr_GetRaisedException();
#endif
  }
  ~TPyErrorKeeper() {
#if PY_VERSION_HEX < 0x030C0000
    if (FType != nullptr) PyErr_Restore(FType, FValue, FTraceback);
#else
    if (FValue != nullptr) PyErr_SetRaisedException(FValue);
#endif
  }
  TPyErrorKeeper(const TPyErrorKeeper&) = delete;
  TPyErrorKeeper& operator=(const TPyErrorKeeper&) = delete;
  bool Holds() const { return FValue != nullptr; }

 private:
#if PY_VERSION_HEX < 0x030C0000
  PyObject* FType = nullptr;
  PyObject* FTraceback = nullptr;
#endif
  PyObject* FValue = nullptr;
};
