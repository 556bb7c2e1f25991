// _lxpytest: what the Python tests reach of the module's internals: native
// exceptions (a real server error through the protocol engine, and made-up
// ones) converted by the error type's conversion, raising through an error
// handler with an errorhandler callable, the sequence reader, and the
// time-zone rules.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/MemData.h"
#include "pgvalues/PgObjects.h"
#include "platform/Unicode.h"
#include "postgres/PgDataTypeMap.h"
#include "postgres/PgError.h"
#include "postgres/PgSQLProtocol.h"
#include "python/Python_Converters.h"
#include "python/Python_Decimal.h"
#include "python/Python_DateTime.h"
#include "python/Python_Errors.h"
#include "python/Python_Objects.h"

#include <datetime.h>

namespace {

// Raises errorClass for error as the module does: the value made by the
// PostgreSQL error type's conversion.
PyObject* RaiseConverted(PyObject* errorClass, const std::exception& error) {
  TPythonPostgreSQLErrorType errorType(nullptr);
  TPyRef value(errorType.CreateErrorValue(errorClass, error));
  if (!value) return nullptr;
  PyErr_SetObject(errorClass, value.Get());
  return nullptr;
}

// server_error(cls, host, port, user, password, database, sql): runs sql on
// a new session and raises the server's error as cls.
PyObject* ServerError(PyObject*, PyObject* args) {
  PyObject* cls = nullptr;
  const char *host, *user, *password, *database, *sql;
  int port = 0;
  if (!PyArg_ParseTuple(args, "Osissss", &cls, &host, &port, &user, &password, &database, &sql)) return nullptr;
  try {
    TSSLOptions ssl;
    TProxyOptions proxy;
    TPgSQLProtocol30 protocol;
    protocol.SetTransportOptions(smDisable, nullptr, nullptr, &proxy, &ssl);
    protocol.SetUseUnicode(true);
    protocol.Connect(host, port, 10, database, user, password, "", ivIPv4);
    TPgSQLResultSet rs(&protocol);
    rs.Open(sql);
  } catch (const EPgError& e) {
    return RaiseConverted(cls, e);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "no server error: %s", e.what());
    return nullptr;
  }
  PyErr_SetString(PyExc_RuntimeError, "the statement succeeded");
  return nullptr;
}

// synthetic_error(cls, kind): "pg" a server error with every field, "lx" a
// library error with code 42, "plain" an exception without a code.
PyObject* SyntheticError(PyObject*, PyObject* args) {
  PyObject* cls = nullptr;
  const char* kind = nullptr;
  if (!PyArg_ParseTuple(args, "Os", &cls, &kind)) return nullptr;
  const std::string k = kind;
  if (k == "pg")
    return RaiseConverted(cls, EPgError(esFatal, "28P01", "password authentication failed", "the detail", "the hint",
                                        "the call stack", "auth.c", "auth_failed", 7, 330));
  if (k == "pg_unknown")
    return RaiseConverted(cls, EPgError(esUnknown, "XX000", "odd", "", "", "", "", "", 0, 0));
  if (k == "lx") return RaiseConverted(cls, ELxError(42, "library failure"));
  return RaiseConverted(cls, Exception("plain failure"));
}

// raise_through(handler, cls, message_or_value, as_value): raises through an
// error handler whose errorhandler callable is handler.
PyObject* RaiseThrough(PyObject*, PyObject* args) {
  PyObject *callable, *cls, *payload;
  int asValue = 0;
  if (!PyArg_ParseTuple(args, "OOOp", &callable, &cls, &payload, &asValue)) return nullptr;
  TPythonErrorHandler handler(nullptr);
  handler.SetErrorHandlerCallable(callable);
  if (asValue) {
    handler.RaiseErrorValue(cls, payload);
  } else {
    const char* text = PyUnicode_AsUTF8(payload);
    if (text == nullptr) return nullptr;
    handler.RaiseErrorObj(cls, text);
  }
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_AssertionError, "nothing was raised");
  }
  return nullptr;
}

// read_sequence(obj): [(name, item), ...] as the sequence reader gives them.
PyObject* ReadSequence(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object)) return nullptr;
  try {
    TPythonSequence s(object);
    TPyRef result(PyCheck(PyList_New(0)));
    for (Py_ssize_t i = 0; i < s.GetCount(); ++i) {
      std::string name;
      PyObject* item = s.GetItem(i, name);
      TPyRef pair(PyCheck(Py_BuildValue("(sO)", name.c_str(), item)));
      if (s.GetKind() == ptNone) Py_DECREF(item);
      PyCheck(PyList_Append(result.Get(), pair.Get()));
    }
    return result.Release();
  } catch (const EPythonError&) {
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// utc_to_local(seconds) and daylight_state(year, local_seconds).
PyObject* UtcToLocal(PyObject*, PyObject* args) {
  long long seconds = 0;
  if (!PyArg_ParseTuple(args, "L", &seconds)) return nullptr;
  return PyLong_FromLongLong(UTCToLocal(seconds));
}

PyObject* DaylightStateOf(PyObject*, PyObject* args) {
  int year = 0;
  long long local = 0;
  if (!PyArg_ParseTuple(args, "iL", &year, &local)) return nullptr;
  return PyLong_FromLong(DaylightState(GetYearlyChanges(year), local));
}

// get_buffer(obj, flags): (readonly, length, format, ndim, shape, strides)
// of a buffer request with those flags.
PyObject* GetBuffer(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "Oi", &object, &flags)) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, flags) < 0) return nullptr;
  PyObject* result = Py_BuildValue("(inzi(n)(n))", view.readonly, view.len, view.format, view.ndim,
                                   view.shape ? view.shape[0] : -1, view.strides ? view.strides[0] : -1);
  PyBuffer_Release(&view);
  return result;
}

// A rule target that records the rules it is given; AddTypeCast of code 666
// fails as a library error would.
class TRecordingDbObject : public TPythonDbObject {
 public:
  PyObject* Rules = nullptr;  // a list; borrowed for the call
  void AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t length) override {
    if (dbType == 510 && length == 666) throw ELxError(5, "the rule cannot be added");
    Record(Py_BuildValue("(siii)", "code", dbType, dataType, length));
  }
  void AddTypeCastByName(const std::string& name, uint16_t dataType, int32_t length) override {
    Record(Py_BuildValue("(sNii)", "name", PyUnicode_FromString(name.c_str()), dataType, length));
  }

 private:
  void Record(PyObject* rule) {
    if (rule == nullptr) throw EPythonError();
    PyList_Append(Rules, rule);
    Py_DECREF(rule);
  }
};

// For the rules: int is data type 3, str data type 1, anything else none.
uint16_t ResolveForTest(TPythonType kind) { return kind == ptLong ? 3 : kind == ptUnicode ? 1 : 0; }

// add_type_cast(*args): the rules addtypecast gives for the arguments.
PyObject* AddTypeCastOf(PyObject*, PyObject* args) {
  TRecordingDbObject target;
  TPyRef rules(PyList_New(0));
  if (!rules) return nullptr;
  target.Rules = rules.Get();
  TPyRef done(PyAddTypeCast(target, args, ResolveForTest));
  if (!done) return nullptr;
  return rules.Release();
}

// set_dbtype_class(cls): the class of the module's DB type objects.
PyObject* SetDbTypeClass(PyObject*, PyObject* cls) {
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "a type");
    return nullptr;
  }
  // Kept to the end of the process (never released: the interpreter is gone
  // by the time static objects are destroyed).
  static PyObject* kept = nullptr;
  Py_XSETREF(kept, PyNewRef(cls));
  PythonClassRefs().DbType = reinterpret_cast<PyTypeObject*>(cls);
  Py_RETURN_NONE;
}

// use_module_errors(module): the handlers of this helper raise the classes
// of that module, found by name as the module's own handlers find them.
PyObject* UseModuleErrors(PyObject*, PyObject* module) {
  static std::unique_ptr<TPythonPostgreSQLErrorType> errorType;
  auto made = std::make_unique<TPythonPostgreSQLErrorType>(nullptr);
  for (const char* name : {"Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
                           "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
                           "PgOperationalError"}) {
    TPyRef cls(PyObject_GetAttrString(module, name));
    if (!cls || !made->AddClassObject(name, cls.Get())) return nullptr;
  }
  errorType = std::move(made);
  SetCurrentErrorType(errorType.get());
  Py_RETURN_NONE;
}

// make_description(name, type_code, display_size, internal_size, precision,
// scale, null_ok): a description object as a cursor fills it.
PyObject* MakeDescription(PyObject*, PyObject* args) {
  static TPythonDescriptionType* type = nullptr;  // readied once, kept to the end of the process
  if (type == nullptr) {
    auto made = std::make_unique<TPythonDescriptionType>(nullptr);
    if (!made->InitType(nullptr)) return nullptr;
    type = made.release();
    PythonClassRefs().Description = type->GetTypeObject();
  }
  const char* name = nullptr;
  int typeCode = 0;
  PyObject *displaySize, *internalSize, *precision, *scale, *nullOk;
  if (!PyArg_ParseTuple(args, "siOOOOO", &name, &typeCode, &displaySize, &internalSize, &precision, &scale,
                        &nullOk))
    return nullptr;
  TPyRef d(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type->GetTypeObject())));
  if (!d) return nullptr;
  auto* desc = reinterpret_cast<TPyDescriptionObject*>(d.Get());
  try {
    SetDescriptionName(desc, name);
  } catch (const std::exception&) {
    return PyErr_NoMemory();
  }
  desc->TypeCode = typeCode;
  Py_XSETREF(desc->DisplaySize, PyNewRef(displaySize));
  Py_XSETREF(desc->InternalSize, PyNewRef(internalSize));
  Py_XSETREF(desc->Precision, PyNewRef(precision));
  Py_XSETREF(desc->Scale, PyNewRef(scale));
  Py_XSETREF(desc->NullOk, PyNewRef(nullOk));
  return d.Release();
}

// build_result(kind, sub_size, count, cells): a result built by the sequence
// builder, kind "tuple" or "list" (else refused); cells are (row, column,
// value) for SetItem, or single values for Append when sub_size < 1.
PyObject* BuildResult(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  Py_ssize_t subSize = 0, count = 0;
  PyObject* cells = nullptr;
  if (!PyArg_ParseTuple(args, "snnO", &kind, &subSize, &count, &cells)) return nullptr;
  try {
    const std::string k = kind;
    auto result = TPythonSequence::CreateResult(k == "tuple" ? ptTuple : k == "list" ? ptList : ptDict, subSize, count);
    TPyRef items(PyCheck(PySequence_Fast(cells, "cells")));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.Get()); ++i) {
      PyObject* cell = PySequence_Fast_GET_ITEM(items.Get(), i);
      if (subSize < 1) {
        result->Append(PyNewRef(cell));
      } else {
        Py_ssize_t row = 0, column = 0;
        PyObject* value = nullptr;
        if (!PyArg_ParseTuple(cell, "nnO", &row, &column, &value)) return nullptr;
        result->SetItem(row, column, PyNewRef(value));
      }
    }
    return PyNewRef(result->GetObject());
  } catch (const EPythonError&) {
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// numeric_decimals(sign, weight, dscale, digits): the Decimal of the numeric
// with these fields as fetched values get it, and as the decimal module
// reads the numeric's text.
PyObject* NumericDecimals(PyObject*, PyObject* args) {
  int sign = 0, weight = 0, dscale = 0;
  PyObject* digits = nullptr;
  if (!PyArg_ParseTuple(args, "iiiO", &sign, &weight, &dscale, &digits)) return nullptr;
  try {
    TPyRef items(PyCheck(PySequence_Fast(digits, "digits")));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.Get());
    TPgNumeric* n = TPgNumeric::CreateFromHeader(static_cast<int32_t>(count), weight, dscale, sign);
    TPyRef fetched, byText;
    try {
      for (Py_ssize_t i = 0; i < count; ++i) {
        const long d = PyLong_AsLong(PySequence_Fast_GET_ITEM(items.Get(), i));
        if (d == -1 && PyErr_Occurred()) throw EPythonError();
        n->SetDigit(static_cast<int32_t>(i), static_cast<uint16_t>(d));
      }
      fetched.Reset(NumericToDecimal(*n));
      byText.Reset(NumericToDecimalByText(*n));
    } catch (...) {
      n->Release();
      throw;
    }
    n->Release();
    if (!fetched || !byText) return nullptr;
    return PyTuple_Pack(2, fetched.Get(), byText.Get());
  } catch (const EPythonError&) {
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
}

PyObject* DecimalsInPlace(PyObject*, PyObject*) { return PyBool_FromLong(DecimalsWrittenInPlace()); }

// The source value of a conversion in the internal form of its data type,
// made from a Python value: a number, a bool, a str (text types, and the
// server text of numerics, dates and times), bytes (blobs), a date (dtDate:
// its day number), a datetime (dtDateTime, dtSQLTimeStamp,
// dtPyTimeStampTime) or a time (dtPyTime).
struct TConvertSource {
  alignas(16) uint8_t Fixed[32] = {};
  std::string Text;
  std::u16string Wide;
  TStringHeap Heap;
  TSharedObject* Object = nullptr;  // one reference
  void* Slot = nullptr;             // what a slot of the type holds
  int32_t Length = 0;
  ~TConvertSource() {
    if (Object) Object->Release();
  }
  void* Address(uint16_t type) {
    switch (type) {
      case dtString: return Text.data();
      case dtWideString: return Wide.data();
      case dtExtString: case dtMemo: case dtWideMemo: case dtBlob: case dtPgNumeric: case dtPgDate: case dtPgTime:
      case dtPgTimeTZ: case dtPgTimeStamp: case dtPgTimeStampTZ: return &Slot;
      default: return Fixed;
    }
  }
};

template <class T>
void PutFixed(TConvertSource& s, T value) {
  std::memcpy(s.Fixed, &value, sizeof value);
}

int64_t MillisecondsOfDay(PyObject* t) {
  return ((PyDateTime_TIME_GET_HOUR(t) * 60LL + PyDateTime_TIME_GET_MINUTE(t)) * 60 + PyDateTime_TIME_GET_SECOND(t)) *
             1000 + PyDateTime_TIME_GET_MICROSECOND(t) / 1000;
}

void MakeSource(uint16_t type, PyObject* value, TConvertSource& s) {
  auto text = [&]() {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) throw EPythonError();
    return std::string(utf8, static_cast<size_t>(size));
  };
  auto integer = [&]() {
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) throw EPythonError();
    return v;
  };
  auto object = [&](TPgSharedObject* o) {
    s.Object = o;
    s.Slot = o->GetHandle();
    o->SetAsString(text());
  };
  switch (type) {
    case dtInt8: PutFixed(s, static_cast<int8_t>(integer())); break;
    case dtInt16: PutFixed(s, static_cast<int16_t>(integer())); break;
    case dtInt32: PutFixed(s, static_cast<int32_t>(integer())); break;
    case dtInt64: PutFixed(s, static_cast<int64_t>(integer())); break;
    case dtSingle: PutFixed(s, static_cast<float>(PyFloat_AsDouble(value))); break;
    case dtFloat: PutFixed(s, PyFloat_AsDouble(value)); break;
    case dtBoolean: PutFixed(s, static_cast<int16_t>(PyObject_IsTrue(value) ? -1 : 0)); break;
    case dtString: s.Text = text(); s.Length = static_cast<int32_t>(s.Text.size()); break;
    case dtWideString: s.Wide = Utf8ToUtf16(text()); s.Length = static_cast<int32_t>(s.Wide.size()); break;
    case dtExtString:
      s.Text = text();
      s.Length = static_cast<int32_t>(s.Text.size());
      s.Slot = s.Heap.AllocStr(s.Text.data(), s.Length);
      break;
    case dtMemo:
    case dtWideMemo:
    case dtBlob: {
      auto* blob = new TCompressedBlob(type == dtWideMemo);
      s.Object = blob;
      s.Slot = blob->GetHandle();
      if (type == dtBlob) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(value, &data, &size) < 0) throw EPythonError();
        blob->Write(0, size, data);
      } else if (type == dtWideMemo) {
        blob->WriteWideText(Utf8ToUtf16(text()));
      } else {
        blob->WriteAnsiText(text());
      }
      break;
    }
    case dtPgNumeric: object(new TPgNumeric()); break;
    case dtPgDate: object(new TPgDate()); break;
    case dtPgTime:
    case dtPgTimeTZ: {
      auto* t = new TPgTime();
      t->SetWithTimeZone(type == dtPgTimeTZ);
      object(t);
      break;
    }
    case dtPgTimeStamp:
    case dtPgTimeStampTZ: {
      auto* t = new TPgTimeStamp();
      t->SetWithTimeZone(type == dtPgTimeStampTZ);
      object(t);
      break;
    }
    case dtDate: {
      TPyRef ordinal(PyObject_CallMethod(value, "toordinal", nullptr));
      if (!ordinal) throw EPythonError();
      PutFixed(s, static_cast<int32_t>(PyLong_AsLong(ordinal.Get())));
      break;
    }
    case dtDateTime: {
      TPyRef ordinal(PyObject_CallMethod(value, "toordinal", nullptr));
      if (!ordinal) throw EPythonError();
      PutFixed(s, static_cast<double>(PyLong_AsLongLong(ordinal.Get()) * 86400000LL + MillisecondsOfDay(value)));
      break;
    }
    case dtSQLTimeStamp:
    case dtPyTimeStampTime: {
      TSQLTimeStamp ts{static_cast<uint16_t>(PyDateTime_GET_YEAR(value)),
                       static_cast<uint16_t>(PyDateTime_GET_MONTH(value)),
                       static_cast<uint16_t>(PyDateTime_GET_DAY(value)),
                       static_cast<uint16_t>(PyDateTime_DATE_GET_HOUR(value)),
                       static_cast<uint16_t>(PyDateTime_DATE_GET_MINUTE(value)),
                       static_cast<uint16_t>(PyDateTime_DATE_GET_SECOND(value)),
                       static_cast<uint32_t>(PyDateTime_DATE_GET_MICROSECOND(value))};
      PutFixed(s, ts);
      break;
    }
    case dtPyTime: {
      TSQLTimeRec t{static_cast<uint16_t>(PyDateTime_TIME_GET_HOUR(value)),
                    static_cast<uint16_t>(PyDateTime_TIME_GET_MINUTE(value)),
                    static_cast<uint16_t>(PyDateTime_TIME_GET_SECOND(value)),
                    static_cast<uint32_t>(PyDateTime_TIME_GET_MICROSECOND(value))};
      PutFixed(s, t);
      break;
    }
    default:
      throw Exception(Format("no source of data type %d", static_cast<int>(type)));
  }
  if (PyErr_Occurred()) throw EPythonError();
}

// convert(source_type, target_type, value, dest_len=-1, ignore_errors=True,
// source_scale=0): runs the on-demand converter that the PostgreSQL
// converter manager (with the Python layer's converters) has for the pair on
// value, and answers (status, the destination's bytes): dest_len bytes of
// room (4096 when -1) for text and byte targets, of which the bytes written;
// the blob's bytes for dtBlob; the whole fixed form otherwise. None when the
// manager has no converter for the pair.
PyObject* Convert(PyObject*, PyObject* args) {
  int sourceType = 0, targetType = 0, destLen = -1, ignore = 1, sourceScale = 0;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "iiO|ipi", &sourceType, &targetType, &value, &destLen, &ignore, &sourceScale))
    return nullptr;
  try {
    TConverterManager& manager = PgConverterManager();
    static bool layerConverters = false;  // this module's own copy of the manager
    if (!layerConverters) {
      TPythonConverterManager::AddConverters(manager);
      layerConverters = true;
    }
    const TOnDemandConverter* converter =
        manager.FindOnDemandConverter(static_cast<uint16_t>(sourceType), static_cast<uint16_t>(targetType));
    if (converter == nullptr) Py_RETURN_NONE;
    TConvertSource source;
    MakeSource(static_cast<uint16_t>(sourceType), value, source);
    TConvertInfo info;
    info.StringHeap = &source.Heap;
    info.Source = source.Address(static_cast<uint16_t>(sourceType));
    info.SourceLen = source.Length;
    info.SourceScale = sourceScale;
    info.DestScale = -1;
    info.IgnoreConvertErrors = ignore != 0;
    const bool sized = targetType == dtString || targetType == dtBytes;
    const int32_t room = sized ? (destLen >= 0 ? destLen : 4096) : 32;
    std::string dest(static_cast<size_t>(room) + 1, '\0');
    TBlob* blob = nullptr;
    void* blobSlot = nullptr;
    if (targetType == dtBlob) {
      blob = new TBlob();
      blobSlot = blob->GetHandle();
      info.Dest = &blobSlot;
    } else {
      info.Dest = dest.data();
    }
    info.DestLen = targetType == dtBlob ? 0 : room;
    TConvertStatus status;
    try {
      status = converter->GetDataConverter(info);
    } catch (...) {
      if (blob) blob->Release();
      throw;
    }
    if (targetType == dtBlob) {
      auto* written = static_cast<TBlob*>(TSharedObject::FromHandle(blobSlot));
      std::string bytes(static_cast<size_t>(written ? written->GetSize() : 0), '\0');
      if (!bytes.empty()) written->Read(0, static_cast<int64_t>(bytes.size()), bytes.data());
      blob->Release();
      dest = bytes;
    } else if (sized) {
      const int64_t n = targetType == dtString ? info.DestLen : info.SourceLen;
      dest.resize(static_cast<size_t>(std::clamp<int64_t>(n, 0, room)));
    } else {
      dest.resize(static_cast<size_t>(room));
    }
    return Py_BuildValue("(iy#)", static_cast<int>(status), dest.data(), static_cast<Py_ssize_t>(dest.size()));
  } catch (const EPythonError&) {
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
}

PyMethodDef Methods[] = {
    {"numeric_decimals", NumericDecimals, METH_VARARGS, nullptr},
    {"decimals_in_place", DecimalsInPlace, METH_NOARGS, nullptr},
    {"convert", Convert, METH_VARARGS, nullptr},
    {"build_result", BuildResult, METH_VARARGS, nullptr},
    {"make_description", MakeDescription, METH_VARARGS, nullptr},
    {"use_module_errors", UseModuleErrors, METH_O, nullptr},
    {"add_type_cast", AddTypeCastOf, METH_VARARGS, nullptr},
    {"set_dbtype_class", SetDbTypeClass, METH_O, nullptr},
    {"get_buffer", GetBuffer, METH_VARARGS, nullptr},
    {"server_error", ServerError, METH_VARARGS, nullptr},
    {"synthetic_error", SyntheticError, METH_VARARGS, nullptr},
    {"raise_through", RaiseThrough, METH_VARARGS, nullptr},
    {"read_sequence", ReadSequence, METH_VARARGS, nullptr},
    {"utc_to_local", UtcToLocal, METH_VARARGS, nullptr},
    {"daylight_state", DaylightStateOf, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef Module = {PyModuleDef_HEAD_INIT, "_lxpytest", nullptr, -1, Methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__lxpytest() {
  InitPgDataTypeMap();
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) return nullptr;
  // The classes the reader classifies by, as the module start-up sets them.
  TPyRef array(PyImport_ImportModule("array"));
  if (!array) return nullptr;
  static PyObject* arrayClass = nullptr;  // kept to the end of the process
  if (arrayClass == nullptr) arrayClass = PyObject_GetAttrString(array.Get(), "array");
  if (arrayClass == nullptr) return nullptr;
  PythonClassRefs().Array = arrayClass;
  if (!InitDecimalConversion()) return nullptr;
  PyObject* module = PyModule_Create(&Module);
  if (module == nullptr) return nullptr;
  for (auto [name, value] : {std::pair{"PyBUF_SIMPLE", PyBUF_SIMPLE}, {"PyBUF_WRITABLE", PyBUF_WRITABLE},
                             {"PyBUF_FORMAT", PyBUF_FORMAT}, {"PyBUF_ND", PyBUF_ND}, {"PyBUF_STRIDES", PyBUF_STRIDES},
                             {"PyBUF_FULL_RO", PyBUF_FULL_RO}, {"PyBUF_FULL", PyBUF_FULL}}) {
    if (PyModule_AddIntConstant(module, name, value) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  return module;
}
