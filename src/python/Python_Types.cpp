/*
 * Sorts Python objects into TPythonType kinds and builds on that to carry values between the
 * CPython API and C++. Failures travel two ways: helpers wrapped in PyCheck throw C++ exceptions,
 * while the type cast entry point sets a Python error through the target's handler and returns
 * null. Type objects are assembled in steps, with methods, members and getters gathered in tables
 * that InitType then hands to the interpreter. The sequence wrapper gives scalars, containers and
 * iterators one counted, indexed view, and also builds prefilled results. Kind order, reference
 * ownership and setup order matter throughout.
 */
#include "python/Python_Types.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "python/Python_Errors.h"
#include "python/Python_Objects.h"

namespace {

// Indexed directly by the TPythonType value, so the entries must keep the order of that enum.
// PythonTypeName treats ptNegInfinity as the last valid index.
const char* const PythonTypeNames[] = {
    "Unknown",  "None",  "type",    "int",         "float",   "Unicode",     "bytes",       "binary",
    "datetime.date", "datetime.time", "datetime.datetime", "bool", "tuple", "list", "dict", "array.array",
    "dbtype",   "description", "callable", "iterator", "specific", "NaN", "Infinity", "-Infinity",
};

// The base comes as a plain object here, so PyType_Check has to pass before the cast. A null base
// matches nothing, which lets classification run while a class reference is still unset.
bool IsSubtypeOf(PyTypeObject* type, PyObject* base) {
  return base != nullptr && PyType_Check(base) && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base));
}
bool IsSubtypeOf(PyTypeObject* type, PyTypeObject* base) { return base != nullptr && PyType_IsSubtype(type, base); }

}  // namespace

const char* PythonTypeName(TPythonType kind) {
  return kind <= ptNegInfinity ? PythonTypeNames[kind] : PythonTypeNames[ptUnknown];
}

// One shared set for the whole library, created on the first call. PythonTypeOfType reads it on
// each classification, so a class stored here later is recognised from then on.
TPythonClassRefs& PythonClassRefs() {
  static TPythonClassRefs refs;
  return refs;
}

// The first match wins, so subclasses must be tested before their bases. Subclasses of the listed
// types get the kind of their base, and a null type gives ptUnknown.
TPythonType PythonTypeOfType(PyTypeObject* type) {
  if (type == nullptr) return ptUnknown;
  const TPythonClassRefs& refs = PythonClassRefs();
  if (PyType_IsSubtype(type, &PyType_Type)) return ptType;
  // bool derives from int in Python, so this test must precede the ptLong one; otherwise True
  // would be classified as an integer.
  if (PyType_IsSubtype(type, &PyBool_Type)) return ptBool;
  if (PyType_IsSubtype(type, &PyLong_Type)) return ptLong;
  if (PyType_IsSubtype(type, &PyUnicode_Type)) return ptUnicode;
  if (PyType_IsSubtype(type, &PyFloat_Type)) return ptFloat;
  if (PyType_IsSubtype(type, &PyTuple_Type)) return ptTuple;
  if (PyType_IsSubtype(type, &PyList_Type)) return ptList;
  if (PyType_IsSubtype(type, &PyDict_Type)) return ptDict;
  if (PyType_IsSubtype(type, &PyBytes_Type)) return ptBytes;
  if (IsSubtypeOf(type, refs.Binary)) return ptBinary;
  if (IsSubtypeOf(type, refs.Array)) return ptArray;
  // datetime.datetime is a subclass of datetime.date. With the two tests swapped, a timestamp
  // would be reported as ptDate and its time part overlooked.
  if (IsSubtypeOf(type, refs.DateTime)) return ptDateTime;
  if (IsSubtypeOf(type, refs.Date)) return ptDate;
  if (IsSubtypeOf(type, refs.Time)) return ptTime;
  if (IsSubtypeOf(type, refs.DbType)) return ptDbType;
  if (IsSubtypeOf(type, refs.Description)) return ptDescription;
  // An iterator has a __next__. The slot alone does not tell: the
  // interpreter fills it for other classes too, with a stand-in that only
  // raises "not iterable".
  if (type->tp_iternext == nullptr) return ptUnknown;
  PyObject* next = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__next__");
  if (next == nullptr) {
    // The failed lookup has set a Python error. It is only a negative answer here, so it must not
    // stay pending for the next API call.
    PyErr_Clear();
    return ptUnknown;
  }
  Py_DECREF(next);
  return ptIterator;
}

TPythonType PythonTypeOf(PyObject* value) {
  if (value == nullptr) return ptUnknown;
  if (value == Py_None) return ptNone;
  const TPythonType kind = PythonTypeOfType(Py_TYPE(value));
  // Only otherwise unknown objects are probed for a call operator. A class is callable too but
  // stays ptType, and an iterator with __call__ stays ptIterator.
  if (kind == ptUnknown && PyObject_HasAttrString(value, "__call__")) return ptCallable;
  return kind;
}

// Adds positional and keyword arguments: two positional and one keyword give 3. Null, None or an
// object of another type adds nothing, so a nonzero result with null kwargs proves that args is a
// non-empty tuple, which PyAddTypeCast relies on.
Py_ssize_t PyArgumentCount(PyObject* args, PyObject* kwargs) {
  Py_ssize_t n = 0;
  if (args != nullptr && args != Py_None && PyTuple_Check(args)) n += PyTuple_GET_SIZE(args);
  if (kwargs != nullptr && kwargs != Py_None && PyDict_Check(kwargs)) n += PyDict_GET_SIZE(kwargs);
  return n;
}

// Text comes back as UTF-8 and bytes unchanged, both with their explicit size, so embedded zero
// bytes survive. Null, None and other types all give an empty string; nothing is converted through
// str(). A str that cannot be encoded throws.
std::string PyValueText(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::string();
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) throw EPythonError();
    return std::string(text, static_cast<size_t>(size));
  }
  if (PyBytes_Check(value)) return std::string(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
  return std::string();
}

// The returned pointer refers to the UTF-8 buffer cached inside the str, so it is valid only while
// the caller keeps that object alive. A lone surrogate such as U+D800 has no UTF-8 form and ends
// in one of the two exceptions below.
const char* PyWireUtf8(PyObject* str, bool isValue, const char* what, Py_ssize_t& size) {
  size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text != nullptr) return text;
  // Only an encoding failure is reworded. Others, such as running out of memory, go out as
  // EPythonError.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw EPythonError();
  // Fetching the message also clears the Python error, so from here on the C++ exception alone
  // carries the failure.
  const std::string message = Format("%s cannot be sent: %s", what, PyTakeErrorMessage());
  if (isValue) throw ELxDataError(message);
  throw ELxUsageError(message);
}

// Differs from PyValueText only for str objects, whose encoding failures get a message naming what
// was being sent.
std::string PyWireText(PyObject* value, bool isValue, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) return PyValueText(value);
  Py_ssize_t size = 0;
  const char* text = PyWireUtf8(value, isValue, what, size);
  return std::string(text, static_cast<size_t>(size));
}

void PySetIntAttr(PyObject* object, const char* name, long long value) {
  // The attribute store takes its own reference, so the one created here is dropped by the holder,
  // also when the store fails and PyCheck throws.
  TPyRef v(PyCheck(PyLong_FromLongLong(value)));
  PyCheck(PyObject_SetAttrString(object, name, v.Get()));
}

void PySetStrAttr(PyObject* object, const char* name, const char* value) {
  // The "replace" mode turns malformed UTF-8 into U+FFFD instead of failing, so text in an
  // unexpected encoding can still be stored. A null value is stored as an empty string.
  TPyRef v(PyCheck(PyUnicode_DecodeUTF8(value ? value : "", value ? static_cast<Py_ssize_t>(std::strlen(value)) : 0,
                                        "replace")));
  PyCheck(PyObject_SetAttrString(object, name, v.Get()));
}

// Removes the pending error from the interpreter and returns its text, so a caller that still
// wants Python to see a failure must raise again. The result is empty both when nothing was
// pending and when the message could not be obtained.
std::string PyTakeErrorMessage() {
  if (PyErr_Occurred() == nullptr) return std::string();
  std::string text;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
#if PY_VERSION_HEX < 0x030C0000
  // Before 3.12 the error is a triple whose value may not yet be an exception instance;
  // normalizing makes it one, so that str() gives the usual message. The newer call returns the
  // instance directly and leaves type and traceback null.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
#else
  value = PyErr_GetRaisedException();
#endif
  if (value != nullptr) {
    TPyRef s(PyObject_Str(value));
    if (s) {
      const char* utf8 = PyUnicode_AsUTF8(s.Get());
      if (utf8 != nullptr) text = utf8;
    }
    // Calling str() on the exception, or encoding its result, can fail and set a new error. That
    // one is dropped too, leaving the interpreter with none pending.
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

// Hands the value through unchanged, so an API call can be wrapped in place. Ownership does not
// change: a new reference stays new and a borrowed one stays borrowed.
PyObject* PyCheck(PyObject* value) {
  if (value == nullptr) throw EPythonError();
  return value;
}

int PyCheck(int result) {
  if (result < 0) throw EPythonError();
  return result;
}

// ---- TPythonCustomType

TPythonCustomType::TPythonCustomType() { FMethods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr}); }

// The interpreter keeps raw char pointers from the definition tables, so each text needs storage
// that lasts as long as this object. FTexts may reallocate as it grows, but that moves only the
// owning pointers, not the character blocks.
char* TPythonCustomType::CopyText(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  char* p = copy.get();
  FTexts.push_back(std::move(copy));
  return p;
}

void TPythonCustomType::AddMethod(const char* name, PyCFunction function, const char* documentation, int flags) {
  PyMethodDef def{CopyText(name), function, flags, documentation ? CopyText(documentation) : nullptr};
  // The last entry is the all-null terminator at which CPython stops reading, so new entries go
  // just before it. An insertion can move the whole table, hence methods must be added before
  // InitType publishes its address.
  FMethods.insert(FMethods.end() - 1, def);
}

// ---- TPythonObjectType

TPythonObjectType::TPythonObjectType(TPythonModuleType* owner) : FOwner(owner), FTypeObject(new PyTypeObject) {
  // A zeroed slot means "not set", which lets PyType_Ready inherit it from the base type.
  std::memset(FTypeObject.get(), 0, sizeof(PyTypeObject));
  // Statically defined types start with one reference. This object stands in for that owner, so
  // the count should not fall to zero during normal use.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(FTypeObject.get()), 1);
  FMembers.push_back(PyMemberDef{nullptr, 0, 0, 0, nullptr});
  FGetSets.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
}

// The type object's memory goes with this object. The type is static for the
// interpreter, which never frees it; this runs at library unload, once the
// interpreter no longer uses it.
TPythonObjectType::~TPythonObjectType() = default;

void TPythonObjectType::AddMember(const char* name, int type, const char* documentation, int flags,
                                  Py_ssize_t offset) {
  PyMemberDef def{CopyText(name), type, offset, flags, documentation ? CopyText(documentation) : nullptr};
  // Goes before the terminator, as in AddMethod, and must likewise happen before InitType takes
  // the address of the table.
  FMembers.insert(FMembers.end() - 1, def);
}

void TPythonObjectType::AddGetSet(const char* name, getter get, setter set, const char* documentation,
                                  void* closure) {
  PyGetSetDef def{CopyText(name), get, set, documentation ? CopyText(documentation) : nullptr, closure};
  FGetSets.insert(FGetSets.end() - 1, def);
}

namespace {
// The closure is not a pointer to data but a byte offset in disguise: a closure of 32 reads the
// object pointer stored 32 bytes into self. An empty field shows up in Python as None, and the
// caller receives a new reference.
PyObject* GetObjectMember(PyObject* self, void* closure) {
  const auto offset = reinterpret_cast<intptr_t>(closure);
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
  return PyNewRef(value != nullptr ? value : Py_None);
}
}  // namespace

// Passing no setter makes the attribute read-only from Python.
void TPythonObjectType::AddObjectMember(const char* name, const char* documentation, Py_ssize_t offset) {
  AddGetSet(name, GetObjectMember, nullptr, documentation, reinterpret_cast<void*>(static_cast<intptr_t>(offset)));
}

// Has to run before InitType, which decides from tp_traverse alone whether the type takes part in
// garbage collection.
void TPythonObjectType::SetGarbageCollected(traverseproc traverse, inquiry clear) {
  FTypeObject->tp_traverse = traverse;
  FTypeObject->tp_clear = clear;
}

void TPythonObjectType::SetNameAndDoc(const std::string& name, const std::string& doc) {
  FTypeObject->tp_name = CopyText(name);
  FTypeObject->tp_doc = CopyText(doc);
}

// Runs after all tables and slots are filled, because PyType_Ready builds the type's dictionary
// from them. A false result leaves the Python error set by PyType_Ready.
bool TPythonObjectType::InitType(TPythonObjectType*) {
  PyTypeObject* t = FTypeObject.get();
  // This is a plain assignment, so flags set on the type earlier are lost.
  t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  if (t->tp_traverse != nullptr) {
    t->tp_flags |= Py_TPFLAGS_HAVE_GC;
    // Objects of a collected type carry a hidden header in front of them, so they must be released
    // by the matching GC function rather than the ordinary one.
    t->tp_free = PyObject_GC_Del;
  }
  if (HasMethods()) t->tp_methods = GetMethods();
  // A size of 1 means only the terminator is there, and the slot is then left null.
  if (FMembers.size() > 1) t->tp_members = FMembers.data();
  if (FGetSets.size() > 1) t->tp_getset = FGetSets.data();
  return PyType_Ready(t) >= 0;
}

TPythonSequenceType::TPythonSequenceType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

// ---- native objects

TPythonInformativeObject::TPythonInformativeObject() : FErrorHandler(std::make_unique<TPythonErrorHandler>(this)) {}
TPythonInformativeObject::~TPythonInformativeObject() = default;

// The defaults are borrowed: no reference is added to None, so the receiver must not release
// either one.
void TPythonInformativeObject::GetErrorArguments(PyObject*& connection, PyObject*& cursor) const {
  connection = Py_None;
  cursor = Py_None;
}

// The base class holds no cast rules. AddTypeCastRule calls this inside PyGuard, so the exception
// is not thrown straight through the interpreter.
void TPythonDbObject::AddTypeCast(uint16_t, uint16_t, int32_t) {
  throw Exception("The AddTypeCast procedure must be overriden");
}
void TPythonDbObject::AddTypeCastByName(const std::string&, uint16_t, int32_t) {
  throw Exception("The AddTypeCast procedure must be overriden");
}
void TPythonDbObject::ClearTypeCast() { throw Exception("The ClearTypeCast procedure must be overriden"); }

// ---- addtypecast

namespace {

// Where a cast leads. A Length of -1 marks a cast given as a Python type, which carries no length.
struct TTypeCastTarget {
  uint16_t DataType = 0;
  int32_t Length = 0;
};

// An int: a string of that length; a type object: its data type, no length.
bool ResolveTypeCast(PyObject* value, TPythonTypeResolver resolve, TTypeCastTarget& target) {
  const TPythonType kind = PythonTypeOf(value);
  if (kind == ptLong) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Rejected rather than truncated: 2147483648 would no longer fit the 32-bit length. False
    // comes back without a Python error, so the caller has to raise one.
    if (overflow != 0 || n < INT32_MIN || n > INT32_MAX) return false;
    target = {dtString, static_cast<int32_t>(n)};
    return true;
  }
  if (kind == ptType) {
    // The argument is itself a class, so the class is classified, not its metaclass: passing int
    // asks the resolver about ptLong. A missing resolver or a result of 0 means there is no
    // matching data type.
    const uint16_t dataType = resolve ? resolve(PythonTypeOfType(reinterpret_cast<PyTypeObject*>(value))) : 0;
    if (dataType == 0) return false;
    target = {dataType, -1};
    return true;
  }
  return false;
}

// A database type code of the registry, else ProgrammingError.
bool CheckedDbType(const TPythonErrorHandler& handler, long long code, uint16_t& dbType) {
  // The range test must come before the narrowing cast, or 65537 would wrap to 1 and could be
  // accepted as a different type.
  if (code < 0 || code > 0xFFFF || DBTypeInfos().FindTypeInfo(static_cast<uint16_t>(code)) == nullptr) {
    handler.RaiseErrorMsg("ProgrammingError", "invalid database type");
    return false;
  }
  dbType = static_cast<uint16_t>(code);
  return true;
}

// Registers one rule for one key: a type code, a type name or a column description. On false the
// caller returns null to Python straight away.
bool AddTypeCastRule(TPythonDbObject& target, PyObject* item, const TTypeCastTarget& cast) {
  const TPythonErrorHandler& handler = target.GetErrorHandler();
  const TPythonType kind = PythonTypeOf(item);
  uint16_t dbType = 0;
  return PyGuard(handler, "OperationalError", false, [&]() -> bool {
    switch (kind) {
      case ptLong: {
        int overflow = 0;
        const long long code = PyLong_AsLongLongAndOverflow(item, &overflow);
        // A code too large for long long becomes -1, which CheckedDbType refuses like any other
        // negative code.
        if (!CheckedDbType(handler, overflow ? -1 : code, dbType)) return false;
        target.AddTypeCast(dbType, cast.DataType, cast.Length);
        return true;
      }
      case ptUnicode:
        target.AddTypeCastByName(PyValueText(item), cast.DataType, cast.Length);
        return true;
      case ptDescription:
        if (!CheckedDbType(handler, reinterpret_cast<TPyDescriptionObject*>(item)->TypeCode, dbType)) return false;
        target.AddTypeCast(dbType, cast.DataType, cast.Length);
        return true;
      default:
        handler.RaiseErrorMsg("ProgrammingError", "incorrect argument type");
        return false;
    }
  });
}

}  // namespace

// Accepts one key, a tuple or list of keys, a dict of key to target, or a database type object.
// Rules are registered one by one and nothing here undoes them, so when the third of five keys is
// bad, the first two have already been passed to the target.
PyObject* PyAddTypeCast(TPythonDbObject& target, PyObject* args, TPythonTypeResolver resolve) {
  const TPythonErrorHandler& handler = target.GetErrorHandler();
  const Py_ssize_t count = PyArgumentCount(args, nullptr);
  if (count == 0 || count > 2) {
    handler.RaiseErrorMsg("ProgrammingError", "incorrect number of arguments");
    return nullptr;
  }
  PyObject* first = PyTuple_GET_ITEM(args, 0);
  PyObject* second = count == 2 ? PyTuple_GET_ITEM(args, 1) : Py_None;
  const TPythonType kind = PythonTypeOf(first);
  TTypeCastTarget cast;
  const bool resolved = ResolveTypeCast(second, resolve, cast);
  // A dict brings a target for each key, so it alone may come without a usable second argument.
  // For the rest this check comes first: an unsupported key with a bad target reports the target.
  if (!resolved && kind != ptDict) {
    handler.RaiseErrorMsg("ProgrammingError", "invalid python type");
    return nullptr;
  }
  switch (kind) {
    case ptLong:
    case ptUnicode:
      if (!AddTypeCastRule(target, first, cast)) return nullptr;
      break;
    case ptTuple:
    case ptList: {
      TPyRef items(PySequence_Fast(first, "a sequence"));
      if (!items) return nullptr;
      // The size is read again on each pass, since for a list PySequence_Fast returns the same
      // object and classifying an item may run code that shortens it.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.Get()); ++i)
        if (!AddTypeCastRule(target, PySequence_Fast_GET_ITEM(items.Get(), i), cast)) return nullptr;
      break;
    }
    case ptDict: {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(first, &pos, &key, &value)) {
        // The pair is held: classifying an object may run its code, which
        // may change the dict.
        TPyRef heldKey(PyNewRef(key));
        TPyRef heldValue(PyNewRef(value));
        TTypeCastTarget itemCast;
        if (!ResolveTypeCast(value, resolve, itemCast)) {
          handler.RaiseErrorMsg("ProgrammingError", "invalid python type");
          return nullptr;
        }
        if (!AddTypeCastRule(target, key, itemCast)) return nullptr;
      }
      break;
    }
    case ptDbType: {
      PyObject* values = reinterpret_cast<TPyDbTypeObject*>(first)->Values;
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* name = nullptr;
      // Only the keys matter, each becoming a rule with the same target. A null dict registers
      // nothing and still counts as success.
      while (values != nullptr && PyDict_Next(values, &pos, &key, &name))
        if (!AddTypeCastRule(target, key, cast)) return nullptr;
      break;
    }
    default:
      handler.RaiseErrorMsg("ProgrammingError", "incorrect argument type");
      return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- TPythonSequence

TPythonSequence::TPythonSequence(PyObject* object) : FObject(PyNewRef(object)) {
  FKind = PythonTypeOf(object);
  switch (FKind) {
    case ptUnknown:
      FCount = 0;
      break;
    case ptTuple:
      FCount = PyTuple_GET_SIZE(object);
      break;
    case ptList:
      FCount = PyList_GET_SIZE(object);
      break;
    case ptDict:
      FCount = PyDict_GET_SIZE(object);
      break;
    case ptArray: {
      PyObject* list = PyObject_CallMethod(object, "tolist", nullptr);
      if (list == nullptr || !PyList_Check(list)) {
        Py_XDECREF(list);
        if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_TypeError, "tolist did not give a list");
        throw EPythonError();
      }
      // The list replaces the array as the held object and its reference passes to this sequence.
      // FKind stays ptArray, which is why GetItem reads that kind as a list.
      Py_SETREF(FObject, list);
      FCount = PyList_GET_SIZE(list);
      break;
    }
    case ptIterator: {
      // The iterator is drained up front, because the count must be known and items must be
      // reachable by index. It is used up afterwards, and one that never ends would never return
      // from here.
      TPyRef list(PyCheck(PyList_New(0)));
      for (;;) {
        TPyRef item(PyIter_Next(object));
        if (!item) {
          // NULL with an error set is a failure of the iterator, not its end.
          if (PyErr_Occurred() != nullptr) throw EPythonError();
          break;
        }
        if (PyList_Append(list.Get(), item.Get()) < 0)
          throw Exception(Format("cannot add an item to the %s", PythonTypeName(FKind)));
      }
      FCount = PyList_GET_SIZE(list.Get());
      Py_SETREF(FObject, list.Release());
      break;
    }
    default:
      // Anything else, None included, acts as a sequence of one item.
      FCount = 1;
      break;
  }
}

TPythonSequence::~TPythonSequence() { Py_XDECREF(FObject); }

// Builds a container already filled with None, so it is valid even if some cells are never set.
// Kind ptList with subSize 3 and count 2 gives two tuples of three None each; subSize 0 gives a
// flat list of two. A count below 1 is raised to 1.
std::unique_ptr<TPythonSequence> TPythonSequence::CreateResult(TPythonType kind, Py_ssize_t subSize,
                                                               Py_ssize_t count) {
  if (subSize < 0) subSize = 0;
  if (count < 1) count = 1;
  if (kind != ptTuple && kind != ptList) throw Exception("unsupported seqence type");
  std::unique_ptr<TPythonSequence> s(new TPythonSequence());
  s->FKind = kind;
  s->FSubSize = subSize;
  s->FCount = count;
  s->FObject = PyCheck(kind == ptTuple ? PyTuple_New(count) : PyList_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = subSize < 1 ? PyNewRef(Py_None) : PyCheck(PyTuple_New(subSize));
    if (subSize > 0)
      for (Py_ssize_t j = 0; j < subSize; ++j) PyTuple_SET_ITEM(item, j, PyNewRef(Py_None));
    // These macros take over the item's reference and do not release an old entry, which is
    // correct only because the slots of the new container are still empty.
    if (kind == ptTuple)
      PyTuple_SET_ITEM(s->FObject, i, item);
    else
      PyList_SET_ITEM(s->FObject, i, item);
  }
  return s;
}

PyObject* TPythonSequence::GetItem(Py_ssize_t index, std::string& name) const {
  // Only a dict entry has a name, so for other kinds the caller sees an empty string rather than
  // one left from an earlier call.
  name.clear();
  switch (FKind) {
    case ptNone:
      return PyNewRef(Py_None);
    case ptTuple:
      return PyCheck(PyTuple_GetItem(FObject, index));
    case ptList:
    case ptIterator:
    case ptArray:
      return PyCheck(PyList_GetItem(FObject, index));
    case ptDict: {
      // Both lists follow the dict's insertion order, so the same index gives a matching key and
      // value. They are rebuilt on each call.
      TPyRef keys(PyCheck(PyDict_Keys(FObject)));
      TPyRef values(PyCheck(PyDict_Values(FObject)));
      PyObject* key = PyCheck(PyList_GetItem(keys.Get(), index));
      name = PyValueText(key);
      // Borrowed from the dict, which holds the value too.
      return PyCheck(PyList_GetItem(values.Get(), index));
    }
    default:
      // A scalar is its own single item, whatever the index.
      return FObject;
  }
}

// Takes over the caller's reference to item, on failure as well. A tuple cannot grow, so the item
// replaces the slot at FPosition, and going past the prepared count throws.
void TPythonSequence::Append(PyObject* item) {
  if (PyTuple_Check(FObject)) {
    if (PyTuple_SetItem(FObject, FPosition, item) < 0)
      throw Exception(Format("cannot add an item to the %s", PythonTypeName(FKind)));
  } else {
    const int rc = PyList_Append(FObject, item);
    // PyList_Append adds its own reference, unlike PyTuple_SetItem, which consumes the one given.
    // Dropping it before testing rc covers success and failure alike.
    Py_XDECREF(item);
    if (rc < 0) throw Exception(Format("cannot add an item to the %s", PythonTypeName(FKind)));
  }
  ++FPosition;
}

// With sub-tuples, row picks the tuple and column the cell: row 1, column 2 is the third cell of
// the second tuple. Without them, row is ignored and column indexes the container itself. The
// caller's reference to item is consumed either way.
void TPythonSequence::SetItem(Py_ssize_t row, Py_ssize_t column, PyObject* item) {
  PyObject* target = FObject;
  if (FSubSize > 0) {
    target = PyTuple_Check(FObject) ? PyTuple_GetItem(FObject, row) : PyList_GetItem(FObject, row);
    if (target == nullptr) {
      Py_XDECREF(item);
      throw Exception(Format("cannot add an item to the %s", PythonTypeName(FKind)));
    }
  }
  // Both calls release the None that filled the cell. PyTuple_SetItem refuses a tuple with more
  // than one reference, so rows must be filled before they are shared.
  const int rc = PyTuple_Check(target) ? PyTuple_SetItem(target, column, item) : PyList_SetItem(target, column, item);
  if (rc < 0) throw Exception(Format("cannot add an item to the %s", PythonTypeName(FKind)));
  ++FPosition;
}
