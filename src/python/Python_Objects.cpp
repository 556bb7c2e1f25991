/*
 * Implements the three Python types the module exposes: the column description sequence, the
 * binary value holder and the dbtype group of type codes. The static functions are the slot
 * callbacks that Python calls, and each InitType wires them into its type object before calling
 * the inherited InitType. Instances start zero-filled from PyType_GenericAlloc, so the callbacks
 * treat a null Name, Value or Values as empty. Binary data is kept as an immutable bytes object
 * inside a small record; SetValue and NewBinary both store it through HoldBytes, and DropValue
 * releases it. Failures are reported through the module error handler or as a plain Python error,
 * with NULL or -1 returned.
 */
#include "python/Python_Objects.h"

#include <cctype>
#include <cstring>
#include <new>

#include "datatypemap/LxDataTypeMap.h"
#include "python/Python_Errors.h"

namespace {

// ---- description

int DescriptionInit(PyObject* self, PyObject*, PyObject*) {
  // Arguments are ignored. Python code may call __init__ again on a live object, so the old name
  // is freed and its pointer cleared before the fields go back to their defaults.
  auto* d = reinterpret_cast<TPyDescriptionObject*>(self);
  PyMem_Free(d->Name);
  d->Name = nullptr;
  d->TypeCode = 0;
  // Py_XSETREF stores the new reference before it drops the old one, so code run by that release
  // never sees a dangling slot.
  for (PyObject** slot : {&d->DisplaySize, &d->InternalSize, &d->Precision, &d->Scale, &d->NullOk})
    Py_XSETREF(*slot, PyNewRef(Py_None));
  return 0;
}

// The object slots are filled with None here and not only in DescriptionInit, because an object
// made through tp_new alone must already be readable: DescriptionItem takes references to the
// slots without a null check. Name and TypeCode stay zero from the allocation.
PyObject* DescriptionNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* d = reinterpret_cast<TPyDescriptionObject*>(self);
  for (PyObject** slot : {&d->DisplaySize, &d->InternalSize, &d->Precision, &d->Scale, &d->NullOk})
    *slot = PyNewRef(Py_None);
  return self;
}

// Also runs for objects whose name was never set, since PyMem_Free accepts NULL. The memory itself
// must go last, after the references it holds.
void DescriptionDealloc(PyObject* self) {
  auto* d = reinterpret_cast<TPyDescriptionObject*>(self);
  PyMem_Free(d->Name);
  Py_CLEAR(d->DisplaySize);
  Py_CLEAR(d->InternalSize);
  Py_CLEAR(d->Precision);
  Py_CLEAR(d->Scale);
  Py_CLEAR(d->NullOk);
  Py_TYPE(self)->tp_free(self);
}

// The Database API fixes a column description at seven items; the cases 0 to 6 of DescriptionItem
// must agree with this number.
Py_ssize_t DescriptionLength(PyObject*) { return 7; }

// Each case returns a new reference. The IndexError past item 6 is also what ends a plain
// iteration, because the sequence protocol counts up until it sees that class.
PyObject* DescriptionItem(PyObject* self, Py_ssize_t i) {
  auto* d = reinterpret_cast<TPyDescriptionObject*>(self);
  switch (i) {
    case 0:
      // A missing name reads as an empty string. Bytes that are not valid UTF-8 become replacement
      // characters, so an odd column name doesn't raise an error here.
      return PyUnicode_DecodeUTF8(d->Name ? d->Name : "", d->Name ? static_cast<Py_ssize_t>(std::strlen(d->Name)) : 0,
                                  "replace");
    case 1:
      return PyLong_FromLong(d->TypeCode);
    case 2:
      return PyNewRef(d->DisplaySize);
    case 3:
      return PyNewRef(d->InternalSize);
    case 4:
      return PyNewRef(d->Precision);
    case 5:
      return PyNewRef(d->Scale);
    case 6:
      return PyNewRef(d->NullOk);
    default:
      ModuleErrorHandler().RaiseErrorObj(PyExc_IndexError, "index out of range");
      return nullptr;
  }
}

// Used only for the repr text, so a value whose str() fails yields "?" and its Python error is
// cleared; otherwise the repr would return a result with an error still pending.
std::string TextOrNone(PyObject* value) {
  if (value == nullptr || value == Py_None) return "None";
  TPyRef s(PyObject_Str(value));
  const char* text = s ? PyUnicode_AsUTF8(s.Get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return text;
}

PyObject* DescriptionReprText(PyObject* self) {
  auto* d = reinterpret_cast<TPyDescriptionObject*>(self);
  std::string typeName;
  // The lookup takes a 16-bit code, so the range is checked before the cast: 65537 would otherwise
  // wrap to 1 and show the name of another type.
  if (d->TypeCode > 0 && d->TypeCode <= 0xFFFF)
    if (TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(static_cast<uint16_t>(d->TypeCode))) {
      typeName = " (";
      // The cast to unsigned char is required, as toupper is undefined for negative char values. A
      // type named "integer" would appear as " (INTEGER)" after its code.
      for (char c : info->TypeName) typeName += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      typeName += ")";
    }
  long internalSize = 0;
  // None or a non-integer size prints as 0. A size too large for a long makes PyLong_AsLong return
  // -1 with an error set, which is cleared so that the repr can go on.
  if (d->InternalSize != Py_None && PyLong_Check(d->InternalSize)) {
    internalSize = PyLong_AsLong(d->InternalSize);
    if (internalSize == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  // None counts as false, so an unset null_ok prints as False although the attribute itself reads
  // None.
  const int nullOk = PyObject_IsTrue(d->NullOk);
  if (nullOk < 0) PyErr_Clear();
  const std::string text =
      Format("<description object at %p; name=\"%s\", type_code=%d%s, display_size=%s, internal_size=%d, "
             "precision=%s, scale=%s, null_ok=%s>",
             static_cast<void*>(self), d->Name ? d->Name : "", d->TypeCode, typeName, TextOrNone(d->DisplaySize),
             static_cast<int>(internalSize), TextOrNone(d->Precision), TextOrNone(d->Scale),
             nullOk > 0 ? "True" : "False");
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Formats may allocate: a failure becomes a Python error.
PyObject* DescriptionRepr(PyObject* self) {
  return PyGuard(ModuleErrorHandler(), "ProgrammingError", static_cast<PyObject*>(nullptr),
                 [&]() -> PyObject* { return DescriptionReprText(self); });
}

// ---- binary

void DropValue(TPyBinaryObject* b) {
  // The record owns one reference to the bytes object, and its Data pointer leads into that
  // object, so both go together. Clearing the field makes a second call harmless.
  if (b->Value == nullptr) return;
  Py_XDECREF(b->Value->Owner);
  delete b->Value;
  b->Value = nullptr;
}

// Takes the reference to bytes; false with MemoryError set when the record
// cannot be made (the bytes are released then).
bool HoldBytes(TPyBinaryObject* b, PyObject* bytes) {
  // The old record goes first, so on failure the object is left empty. The new record points
  // straight into the bytes object without another copy; the trailing ones are item size,
  // read-only flag and dimension count.
  DropValue(b);
  b->Value = new (std::nothrow) TPyBinaryValue{PyBytes_AS_STRING(bytes), bytes, PyBytes_GET_SIZE(bytes), 1, 1, 1};
  if (b->Value != nullptr) return true;
  Py_DECREF(bytes);
  PyErr_NoMemory();
  return false;
}

// Stores a private copy of the argument as bytes: text as its UTF-8 encoding, or the contents of
// an object that supports the buffer protocol. The copy is made before HoldBytes drops the old
// value. Returns 0, or -1 with a Python error set; a failed conversion leaves the object empty.
int SetValue(TPyBinaryObject* b, PyObject* value) {
  return PyGuard(ModuleErrorHandler(), "ProgrammingError", -1, [&]() -> int {
    if (PyUnicode_Check(value)) {
      // The whole UTF-8 text, NUL characters included.
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(value, &size);
      if (text == nullptr) {
        DropValue(b);
        return -1;
      }
      return HoldBytes(b, PyCheck(PyBytes_FromStringAndSize(text, size))) ? 0 : -1;
    }
    if (PyObject_CheckBuffer(value)) {
      Py_buffer view;
      // PyBUF_ND asks for contiguous memory without demanding write access, so read-only exporters
      // qualify and one copy of view.len bytes is enough. That length is in bytes, not items:
      // three 4-byte integers give 12.
      if (PyObject_GetBuffer(value, &view, PyBUF_ND) < 0) {
        DropValue(b);
        return -1;
      }
      PyObject* bytes = PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len);
      // Released before the result is checked, so the exporter is unlocked on the failure path
      // too.
      PyBuffer_Release(&view);
      if (bytes == nullptr) {
        DropValue(b);
        return -1;
      }
      return HoldBytes(b, bytes) ? 0 : -1;
    }
    ModuleErrorHandler().RaiseErrorObj(PyExc_BufferError, "incorrect argument type");
    return -1;
  });
}

int BinaryInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Counting first turns a wrong number of arguments into the module's ProgrammingError; the
  // parser below would raise TypeError. A single argument under a wrong keyword still gets the
  // parser's error.
  if (PyArgumentCount(args, kwargs) != 1) {
    ModuleErrorHandler().RaiseErrorMsg("ProgrammingError", "incorrect number of arguments");
    return -1;
  }
  static const char* keywords[] = {"value", nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(keywords), &value)) return -1;
  return SetValue(reinterpret_cast<TPyBinaryObject*>(self), value);
}

// Makes an empty binary object with its native companion. NewBinary calls it directly with null
// arguments, so the last two parameters must stay unused.
PyObject* BinaryNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* b = reinterpret_cast<TPyBinaryObject*>(self);
  b->Native = new (std::nothrow) TPythonBinary();
  if (b->Native == nullptr) {
    // Dropping the only reference runs BinaryDealloc, which copes with the null Native and Value
    // of this half-made object.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  b->Native->SetPyObject(self);
  return self;
}

void BinaryDealloc(PyObject* self) {
  auto* b = reinterpret_cast<TPyBinaryObject*>(self);
  delete b->Native;
  b->Native = nullptr;
  DropValue(b);
  Py_TYPE(self)->tp_free(self);
}

// Hands out the held bytes object itself, not a copy; bytes are immutable, so the caller cannot
// change the stored data. An empty object gives None.
PyObject* BinaryGetValue(PyObject* self, void*) {
  auto* b = reinterpret_cast<TPyBinaryObject*>(self);
  return PyNewRef(b->Value ? b->Value->Owner : Py_None);
}

int BinarySetValue(PyObject* self, PyObject* value, void*) {
  // Python calls a setter with a null value for a del statement.
  if (value == nullptr) {
    ModuleErrorHandler().RaiseErrorMsg("ProgrammingError", "the value attribute cannot be deleted");
    return -1;
  }
  auto* b = reinterpret_cast<TPyBinaryObject*>(self);
  // Dropped up front so that every failed assignment, an unsupported type included, leaves the
  // object empty instead of keeping the old data.
  DropValue(b);
  return SetValue(b, value);
}

PyObject* BinaryRepr(PyObject* self) {
  auto* b = reinterpret_cast<TPyBinaryObject*>(self);
  if (b->Value == nullptr)
    return PyUnicode_FromFormat("<%s object at %p; value=b''>", Py_TYPE(self)->tp_name, static_cast<void*>(self));
  // %S inserts str() of the bytes object, so two bytes "ab" show as value=b'ab', matching the
  // fixed b'' text of the empty case.
  return PyUnicode_FromFormat("<%s object at %p; value=%S>", Py_TYPE(self)->tp_name, static_cast<void*>(self),
                              b->Value->Owner);
}

PyObject* BinaryStr(PyObject* self) {
  auto* b = reinterpret_cast<TPyBinaryObject*>(self);
  if (b->Value == nullptr) return PyUnicode_FromString("b''");
  return PyObject_Str(b->Value->Owner);
}

// Compares by content with text, bytes or another binary object; text is compared through its
// UTF-8 form, the same encoding SetValue stores. Ordering operators and other operand types return
// NotImplemented, which lets Python try the other operand.
PyObject* BinaryCompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const char* otherData = nullptr;
  Py_ssize_t otherLength = 0;
  if (PyUnicode_Check(other)) {
    otherData = PyUnicode_AsUTF8AndSize(other, &otherLength);
    if (otherData == nullptr) return nullptr;
  } else if (PyBytes_Check(other)) {
    otherData = PyBytes_AS_STRING(other);
    otherLength = PyBytes_GET_SIZE(other);
  } else if (PythonTypeOf(other) == ptBinary) {
    const TPyBinaryValue* v = reinterpret_cast<TPyBinaryObject*>(other)->Value;
    // An empty object stands in as "" with length 0, so memcmp never receives a null pointer and
    // two empty objects are equal.
    otherData = v ? static_cast<const char*>(v->Data) : "";
    otherLength = v ? v->Length : 0;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const TPyBinaryValue* mine = reinterpret_cast<TPyBinaryObject*>(self)->Value;
  const char* data = mine ? static_cast<const char*>(mine->Data) : "";
  const Py_ssize_t length = mine ? mine->Length : 0;
  // The length test comes first and keeps memcmp within both buffers.
  const bool equal = length == otherLength && std::memcmp(data, otherData, static_cast<size_t>(length)) == 0;
  // For != on different data both sides of the outer comparison are false, so the result is True.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// A read-only export: a writable request is refused, and the format, shape
// and strides are given as the request's flags ask. The view holds the bytes
// object itself, so a later change of value leaves it valid.
int BinaryGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* b = reinterpret_cast<TPyBinaryObject*>(self);
  TPyRef owner;
  if (b->Value != nullptr)
    owner.Reset(PyNewRef(b->Value->Owner));
  else
    owner.Reset(PyBytes_FromStringAndSize(nullptr, 0));
  if (!owner) {
    // The buffer protocol requires obj to be NULL when an export fails.
    view->obj = nullptr;
    return -1;
  }
  // On success the view takes its own reference to the bytes, so the one held by owner can be
  // released on return.
  if (PyBuffer_FillInfo(view, owner.Get(), PyBytes_AS_STRING(owner.Get()), PyBytes_GET_SIZE(owner.Get()), 1, flags) <
      0) {
    // The class of a refused request stays BufferError; an errorhandler may
    // see it too.
    view->obj = nullptr;
    return PyGuard(ModuleErrorHandler(), "ProgrammingError", -1, [&]() -> int {
      const std::string message = PyTakeErrorMessage();
      ModuleErrorHandler().RaiseErrorObj(PyExc_BufferError, message);
      return -1;
    });
  }
  return 0;
}

// ---- dbtype

PyObject* DbTypeNew(PyTypeObject* type, PyObject*, PyObject*) { return PyType_GenericAlloc(type, 0); }

void DbTypeDealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<TPyDbTypeObject*>(self)->Values);
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t DbTypeLength(PyObject* self) {
  PyObject* values = reinterpret_cast<TPyDbTypeObject*>(self)->Values;
  return values ? PyDict_Size(values) : 0;
}

// A dict has no positional access, so PyDict_Next is stepped i + 1 times from the start: item 2
// takes three steps. Key and value are borrowed, and PyTuple_Pack adds the references that the
// resulting (code, name) pair needs.
PyObject* DbTypeItem(PyObject* self, Py_ssize_t i) {
  PyObject* values = reinterpret_cast<TPyDbTypeObject*>(self)->Values;
  if (values != nullptr && i >= 0 && i < PyDict_Size(values)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t k = 0; k <= i; ++k) PyDict_Next(values, &pos, &key, &value);
    return PyTuple_Pack(2, key, value);
  }
  ModuleErrorHandler().RaiseErrorObj(PyExc_IndexError, "index out of range");
  return nullptr;
}

// An integer is looked up as a key, while text is compared exactly, case included, with each type
// name in turn. Returns 1, 0 or -1 with an error set; other kinds of operand raise
// NotSupportedError instead of answering false.
int DbTypeContains(PyObject* self, PyObject* x) {
  PyObject* values = reinterpret_cast<TPyDbTypeObject*>(self)->Values;
  if (values == nullptr) values = Py_None;
  const TPythonType kind = PythonTypeOf(x);
  if (kind == ptLong) return values == Py_None ? 0 : PyDict_Contains(values, x);
  if (kind == ptUnicode) {
    if (values == Py_None) return 0;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* name = nullptr;
    while (PyDict_Next(values, &pos, &key, &name)) {
      const int c = PyUnicode_Compare(name, x);
      // PyUnicode_Compare returns -1 both for "less than" and for failure, so only a pending error
      // tells them apart.
      if (c == -1 && PyErr_Occurred()) return -1;
      if (c == 0) return 1;
    }
    return 0;
  }
  ModuleErrorHandler().RaiseErrorMsg("NotSupportedError", "incorrect argument type");
  return -1;
}

// A type code compares equal to the type object that holds it (the
// comparison of the Database API); anything else is not compared.
PyObject* DbTypeCompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || PythonTypeOf(other) != ptLong) Py_RETURN_NOTIMPLEMENTED;
  const int found = DbTypeContains(self, other);
  if (found < 0) return nullptr;
  // With != and a code outside the group both sides are false, which gives True.
  return PyBool_FromLong((op == Py_EQ) == (found == 1));
}

PyObject* DbTypeStr(PyObject* self) {
  PyObject* values = reinterpret_cast<TPyDbTypeObject*>(self)->Values;
  return PyObject_Str(values ? values : Py_None);
}

}  // namespace

void SetDescriptionName(TPyDescriptionObject* description, const std::string& name) {
  // One extra byte holds the terminating NUL, so "id" takes 3 bytes. The block must come from
  // PyMem_Malloc, since DescriptionInit and DescriptionDealloc free it with PyMem_Free. The old
  // name is freed only after the copy exists, so a bad_alloc leaves the description unchanged;
  // callers must expect that C++ exception, not a Python error.
  char* copy = static_cast<char*>(PyMem_Malloc(name.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, name.c_str(), name.size() + 1);
  PyMem_Free(description->Name);
  description->Name = copy;
}

// Builds the object without going through BinaryInit. The data must not be null when length is
// above zero, because PyBytes_FromStringAndSize would then leave the contents uninitialised.
PyObject* NewBinary(PyTypeObject* binaryType, const void* data, Py_ssize_t length) {
  TPyRef self(BinaryNew(binaryType, nullptr, nullptr));
  if (!self) return nullptr;
  PyObject* bytes = PyBytes_FromStringAndSize(static_cast<const char*>(data), length);
  if (bytes == nullptr) return nullptr;
  // HoldBytes has taken over the bytes reference even when it fails, so it must not be released
  // again here; the TPyRef frees the half-made object.
  if (!HoldBytes(reinterpret_cast<TPyBinaryObject*>(self.Get()), bytes)) return nullptr;
  return self.Release();
}

TPythonDescriptionType::TPythonDescriptionType(TPythonModuleType* owner) : TPythonSequenceType(owner) {}

bool TPythonDescriptionType::InitType(TPythonObjectType* errorType) {
  PyTypeObject* t = FTypeObject.get();
  SetNameAndDoc("description", "Describes a column in a rowset returned by the cursor.");
  // PyType_GenericAlloc sizes instances from tp_basicsize, so it must match the struct whose
  // offsets the members below use.
  t->tp_basicsize = sizeof(TPyDescriptionObject);
  AddMember("name", LxMemberString, "The name of the column in the rowset.", LxMemberReadOnly,
            offsetof(TPyDescriptionObject, Name));
  AddMember("type_code", LxMemberInt, "The database type code.", LxMemberReadOnly,
            offsetof(TPyDescriptionObject, TypeCode));
  AddObjectMember("display_size", "The actual length of the column in characters for a character column.",
                  offsetof(TPyDescriptionObject, DisplaySize));
  AddObjectMember("internal_size", "The size in bytes of the column.", offsetof(TPyDescriptionObject, InternalSize));
  AddObjectMember("precision", "The total number of significant digits of a numeric column.",
                  offsetof(TPyDescriptionObject, Precision));
  AddObjectMember("scale", "The count of decimal digits in the fractional part of a numeric column.",
                  offsetof(TPyDescriptionObject, Scale));
  AddObjectMember("null_ok", "True when the column accepts NULL values.", offsetof(TPyDescriptionObject, NullOk));
  FSequenceMethods.sq_length = DescriptionLength;
  FSequenceMethods.sq_item = DescriptionItem;
  // The type object points into this C++ object, which therefore has to outlive every use of the
  // Python type.
  t->tp_as_sequence = &FSequenceMethods;
  t->tp_init = DescriptionInit;
  t->tp_new = DescriptionNew;
  t->tp_dealloc = DescriptionDealloc;
  t->tp_repr = DescriptionRepr;
  return TPythonSequenceType::InitType(errorType);
}

TPythonBinaryType::TPythonBinaryType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

bool TPythonBinaryType::InitType(TPythonObjectType* errorType) {
  PyTypeObject* t = FTypeObject.get();
  SetNameAndDoc("postgresql.binary", "This type object describes an object that holds binary data.");
  t->tp_basicsize = sizeof(TPyBinaryObject);
  AddGetSet("value", BinaryGetValue, BinarySetValue, "The binary data as a bytes object.");
  t->tp_init = BinaryInit;
  t->tp_new = BinaryNew;
  t->tp_dealloc = BinaryDealloc;
  t->tp_repr = BinaryRepr;
  t->tp_str = BinaryStr;
  t->tp_richcompare = BinaryCompare;
  FBufferProcs.bf_getbuffer = BinaryGetBuffer;
  t->tp_as_buffer = &FBufferProcs;
  return TPythonObjectType::InitType(errorType);
}

TPythonDbTypesType::TPythonDbTypesType(TPythonModuleType* owner) : TPythonSequenceType(owner) {}

bool TPythonDbTypesType::InitType(TPythonObjectType* errorType) {
  PyTypeObject* t = FTypeObject.get();
  SetNameAndDoc("postgresql.dbtype",
                "Type objects are used to establish type correspondence between the type codes of\r\n"
                "`cursor.description` and the database types: a type code is a member of the type\r\n"
                "object of its group and compares equal to it.");
  t->tp_basicsize = sizeof(TPyDbTypeObject);
  AddMember("name", LxMemberString, "The name of the type object.", LxMemberReadOnly, offsetof(TPyDbTypeObject, Name));
  AddObjectMember("values", "The type codes and type names of the group.", offsetof(TPyDbTypeObject, Values));
  FSequenceMethods.sq_length = DbTypeLength;
  FSequenceMethods.sq_item = DbTypeItem;
  FSequenceMethods.sq_contains = DbTypeContains;
  t->tp_as_sequence = &FSequenceMethods;
  t->tp_new = DbTypeNew;
  t->tp_dealloc = DbTypeDealloc;
  t->tp_str = DbTypeStr;
  // Python makes a type that defines comparison but no hash unhashable, so the hash slot below has
  // to be set along with this one.
  t->tp_richcompare = DbTypeCompare;
  t->tp_hash = PyBaseObject_Type.tp_hash;  // hashed by identity, as without the comparison
  return TPythonSequenceType::InitType(errorType);
}
