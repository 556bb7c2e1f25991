/*
 * Exposes the pooling switch and the settings of each pool to Python through two types that share
 * one set of attribute functions. The pooling object owns the native TPythonConnectionPooling;
 * indexing it gives a settings object that carries an id and a reference back to it. Getters,
 * setters and reprs call Resolve for the native pooling and the id, then look the settings up by
 * id. The values therefore live in the native list, not in the Python objects, and two settings
 * objects with the same id show the same values. Each type global is set once its InitType
 * succeeds; indexing needs the settings type first.
 */
#include "python/Python_ConnectionPool.h"

#include <climits>

#include "python/Python_Errors.h"

namespace {

PyTypeObject* gPoolingType = nullptr;   // not owned
PyTypeObject* gSettingsType = nullptr;  // not owned

// The value travels as the closure pointer of a getter or setter, so one PoolGet and one PoolSet
// serve all five attributes.
enum TPoolAttribute { paMinSize, paMaxSize, paLifetime, paValidate, paEnabled };

// The pooling and the pool id an object works on.
bool Resolve(PyObject* self, TPythonConnectionPooling*& pooling, long long& id) {
  // Both instance structs begin with the object head and PoolId, but the pointer after them is the
  // native pooling in one and a Python object in the other. The type decides which cast is valid.
  if (gPoolingType != nullptr && PyObject_TypeCheck(self, gPoolingType)) {
    auto* p = reinterpret_cast<TPyConnectionPoolingObject*>(self);
    pooling = p->Native;
    id = p->PoolId;
  } else {
    auto* s = reinterpret_cast<TPyConnectionPoolObject*>(self);
    pooling = PoolingOf(s->Pooling);
    id = s->PoolId;
  }
  // Null for a settings object made by calling its type instead of by indexing, because
  // SettingsNew leaves Pooling empty.
  if (pooling == nullptr) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", "the connection_pool object is not initialized");
    return false;
  }
  return true;
}

PyObject* PoolGet(PyObject* self, void* closure) {
  return PyGuard(ModuleErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    TPythonConnectionPooling* pooling = nullptr;
    long long id = 0;
    if (!Resolve(self, pooling, id)) return nullptr;
    const auto attribute = static_cast<TPoolAttribute>(reinterpret_cast<intptr_t>(closure));
    // The switch belongs to the pooling as a whole, so it is answered before the lookup and adds
    // no settings.
    if (attribute == paEnabled) return PyBool_FromLong(pooling->GetEnabled());
    // Reading can create: the first read of connection_pool[7].max_size adds settings for id 7
    // with the defaults and returns 100. The list keeps ownership of the result.
    TPythonConnectionPool* pool = pooling->GetPools().FindOrAddPoolSettings(id);
    switch (attribute) {
      case paMinSize:
        return PyLong_FromLong(pool->GetMinPoolSize());
      case paMaxSize:
        return PyLong_FromLong(pool->GetMaxPoolSize());
      case paLifetime:
        return PyLong_FromLong(pool->GetConnectionLifetime());
      default:
        return PyBool_FromLong(pool->GetValidate());
    }
  });
}

int PoolSet(PyObject* self, PyObject* value, void* closure) {
  const TPythonErrorHandler& handler = ModuleErrorHandler();
  // Python calls a setter with a null value for a del statement, and the type checks below need a
  // real object.
  if (value == nullptr) {
    handler.RaiseErrorMsg("ProgrammingError", "the attribute cannot be deleted");
    return -1;
  }
  return PyGuard(handler, "OperationalError", -1, [&]() -> int {
    TPythonConnectionPooling* pooling = nullptr;
    long long id = 0;
    if (!Resolve(self, pooling, id)) return -1;
    const auto attribute = static_cast<TPoolAttribute>(reinterpret_cast<intptr_t>(closure));
    if (attribute == paEnabled || attribute == paValidate) {
      // Only True and False pass, a plain 1 is refused. After this check comparing with Py_True is
      // enough to tell the two apart.
      if (!PyBool_Check(value)) {
        handler.RaiseErrorMsg("ProgrammingError", "invalid param type");
        return -1;
      }
      if (attribute == paEnabled)
        pooling->SetEnabled(value == Py_True);
      else
        pooling->GetPools().FindOrAddPoolSettings(id)->SetValidate(value == Py_True);
      return 0;
    }
    // In Python bool is a subclass of int, so without the second test True would be stored as the
    // number 1.
    if (!PyLong_Check(value) || PyBool_Check(value)) {
      handler.RaiseErrorMsg("ProgrammingError", "invalid param type");
      return -1;
    }
    int overflow = 0;
    // The call returns -1 for a real -1, for an overflow and for a failed conversion. Only the
    // failure sets a Python error; an overflow shows in the flag alone.
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    // Beyond the 32-bit settings: refused as the negative values are.
    if (overflow != 0 || v > INT32_MAX || v < INT32_MIN) v = -1;
    TPythonConnectionPool* pool = pooling->GetPools().FindOrAddPoolSettings(id);
    // The value fits 32 bits by now: 3000000000, for example, became -1 above, which each of the
    // setters below refuses by throwing, so the old setting stays.
    const auto i = static_cast<int32_t>(v);
    if (attribute == paMinSize)
      pool->SetMinPoolSize(i);
    else if (attribute == paMaxSize)
      pool->SetMaxPoolSize(i);
    else
      pool->SetConnectionLifetime(i);
    return 0;
  });
}

PyObject* PoolingRepr(PyObject* self) {
  return PyGuard(ModuleErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    TPythonConnectionPooling* pooling = nullptr;
    long long id = 0;
    if (!Resolve(self, pooling, id)) return nullptr;
    // PoolingNew sets the id and Python can only read it, so this text describes the default pool,
    // id 0. The "size" in it is the minimum pool size.
    const TPythonConnectionPool* pool = pooling->GetPools().FindOrAddPoolSettings(id);
    const std::string text = Format(
        "<connection_pool object at %p; enabled=%s, size = %d, max_connections = %d, lifetime = %d, validate = %s>",
        static_cast<void*>(self), pooling->GetEnabled() ? "True" : "False", pool->GetMinPoolSize(),
        pool->GetMaxPoolSize(), pool->GetConnectionLifetime(), pool->GetValidate() ? "True" : "False");
    return PyUnicode_FromString(text.c_str());
  });
}

PyObject* SettingsRepr(PyObject* self) {
  return PyGuard(ModuleErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    TPythonConnectionPooling* pooling = nullptr;
    long long id = 0;
    if (!Resolve(self, pooling, id)) return nullptr;
    const TPythonConnectionPool* pool = pooling->GetPools().FindOrAddPoolSettings(id);
    const std::string text =
        Format("<connection_pool object at %p; size = %d, max_connections = %d, lifetime = %d>",
               static_cast<void*>(self), pool->GetMinPoolSize(), pool->GetMaxPoolSize(), pool->GetConnectionLifetime());
    return PyUnicode_FromString(text.c_str());
  });
}

// Arguments are ignored. The allocation is zero-filled, so Pooling stays null until PoolingItem
// sets it.
PyObject* SettingsNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self != nullptr) reinterpret_cast<TPyConnectionPoolObject*>(self)->PoolId = DefaultPoolId;
  return self;
}

// Drops the reference that kept the pooling object alive. If it was the last one, PoolingDealloc
// runs from here. Py_CLEAR also copes with a Pooling that was never set.
void SettingsDealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<TPyConnectionPoolObject*>(self)->Pooling);
  Py_TYPE(self)->tp_free(self);
}

PyObject* PoolingNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* p = reinterpret_cast<TPyConnectionPoolingObject*>(self);
  p->PoolId = DefaultPoolId;
  p->Native = new (std::nothrow) TPythonConnectionPooling();
  if (p->Native == nullptr) {
    // Releasing the half-made object runs PoolingDealloc, where deleting the null Native does
    // nothing.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  p->Native->SetPyObject(self);
  return self;
}

// Deleting the native pooling frees the settings of all its pools. A settings object holds a
// reference to its pooling object, so this cannot run while one of them still points here.
void PoolingDealloc(PyObject* self) {
  auto* p = reinterpret_cast<TPyConnectionPoolingObject*>(self);
  delete p->Native;
  p->Native = nullptr;
  Py_TYPE(self)->tp_free(self);
}

// connection_pool[id]: a settings object for that pool.
PyObject* PoolingItem(PyObject* self, Py_ssize_t id) {
  if (gSettingsType == nullptr) {
    PyErr_SetString(PyExc_SystemError, "the connection_pool types are not ready");
    return nullptr;
  }
  // The call ends in SettingsNew, which gives the default id and no pooling; both are replaced
  // below. No native settings are added yet, that waits until an attribute or the repr is used.
  PyObject* settings = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(gSettingsType));
  if (settings == nullptr) return nullptr;
  auto* s = reinterpret_cast<TPyConnectionPoolObject*>(settings);
  s->PoolId = id;
  // The settings object takes its own reference, so connection_pool[3] stays usable after the
  // caller lets go of the pooling object.
  Py_XSETREF(s->Pooling, PyNewRef(self));
  return settings;
}

const char* const PoolDoc = "Description of the `connection_pool` class is not available yet.";

// idOffset must be the offset of a long long field in the instance struct of this type, since the
// id member is read straight from there and not through Resolve.
void AddPoolAttributes(TPythonObjectType& type, Py_ssize_t idOffset, bool withEnabled) {
  type.AddMember("id", LxMemberLongLong, "Description of the `connection_pool.id` attribute is not available yet.",
                 LxMemberReadOnly, idOffset);
  struct {
    const char* Name;
    TPoolAttribute Attribute;
  } const attributes[] = {{"min_size", paMinSize}, {"max_size", paMaxSize}, {"lifetime", paLifetime},
                          {"validate", paValidate}, {"enabled", paEnabled}};
  for (const auto& a : attributes) {
    if (a.Attribute == paEnabled && !withEnabled) continue;
    const std::string doc =
        std::string("Description of the `connection_pool.") + a.Name + "` attribute is not available yet.";
    type.AddGetSet(a.Name, PoolGet, PoolSet, doc.c_str(), reinterpret_cast<void*>(static_cast<intptr_t>(a.Attribute)));
  }
}

}  // namespace

// ---- native settings

void TPythonConnectionPool::SetMinPoolSize(int32_t value) {
  // Zero is accepted. The throw comes before the assignment, so a refused value leaves the old one
  // in force; the next two setters keep the same rule.
  if (value < 0) throw Exception("Invalid pool size");
  if (value != FMinPoolSize) FMinPoolSize = value;
}

void TPythonConnectionPool::SetMaxPoolSize(int32_t value) {
  if (value < 0) throw Exception("Invalid value");
  if (value != FMaxPoolSize) FMaxPoolSize = value;
}

void TPythonConnectionPool::SetConnectionLifetime(int32_t value) {
  if (value < 0) throw Exception("Invalid connection lifetime");
  if (value != FConnectionLifetime) FConnectionLifetime = value;
}

// Searches the list from the front. Items are held by pointer, so a result stays valid when the
// list grows.
TPythonConnectionPool* TPythonConnectionPools::FindPoolSettings(int64_t id) const {
  for (const auto& item : FItems)
    if (item->GetPoolId() == id) return item.get();
  return nullptr;
}

TPythonConnectionPool* TPythonConnectionPools::AddPoolSettings(int64_t id, int32_t minSize, int32_t maxSize,
                                                               int32_t lifetime, bool validate) {
  if (FindPoolSettings(id) != nullptr)
    throw Exception(Format("A pool with PoolId = %lld already exists", static_cast<long long>(id)));
  // The record is filled before it joins the list: if a setter throws, the unique_ptr frees it and
  // the list is unchanged.
  auto pool = std::make_unique<TPythonConnectionPool>(id);
  pool->SetMinPoolSize(minSize);
  pool->SetMaxPoolSize(maxSize);
  pool->SetConnectionLifetime(lifetime);
  pool->SetValidate(validate);
  FItems.push_back(std::move(pool));
  return FItems.back().get();
}

TPythonConnectionPool* TPythonConnectionPools::FindOrAddPoolSettings(int64_t id) {
  TPythonConnectionPool* pool = FindPoolSettings(id);
  return pool ? pool
              : AddPoolSettings(id, DefaultMinPoolSize, DefaultMaxPoolSize, DefaultConnectionLifetime, DefaultValidate);
}

TPythonConnectionPooling::TPythonConnectionPooling() { FPools.FindOrAddPoolSettings(DefaultPoolId); }

TPythonConnectionPooling* PoolingOf(PyObject* object) {
  if (object == nullptr || gPoolingType == nullptr || !PyObject_TypeCheck(object, gPoolingType)) return nullptr;
  return reinterpret_cast<TPyConnectionPoolingObject*>(object)->Native;
}

// ---- types

TPythonConnectionPoolType::TPythonConnectionPoolType(TPythonModuleType* owner) : TPythonSequenceType(owner) {}

bool TPythonConnectionPoolType::InitType(TPythonObjectType* errorType) {
  PyTypeObject* t = FTypeObject.get();
  SetNameAndDoc("connection_pool", PoolDoc);
  // SettingsNew allocates by this size and then writes PoolId, so it has to match the struct.
  t->tp_basicsize = sizeof(TPyConnectionPoolObject);
  AddPoolAttributes(*this, offsetof(TPyConnectionPoolObject, PoolId), false);
  t->tp_new = SettingsNew;
  t->tp_dealloc = SettingsDealloc;
  t->tp_repr = SettingsRepr;
  // The slots are filled before this call, and the global is set only on success, so PoolingItem
  // never instantiates a type that failed to initialise.
  if (!TPythonSequenceType::InitType(errorType)) return false;
  gSettingsType = t;
  return true;
}

TPythonConnectionPoolingType::TPythonConnectionPoolingType(TPythonModuleType* owner,
                                                           TPythonConnectionPoolType* settingsType)
    : TPythonConnectionPoolType(owner), FSettingsType(settingsType) {}

PyTypeObject* TPythonConnectionPoolingType::SettingsType() { return gSettingsType; }

bool TPythonConnectionPoolingType::InitType(TPythonObjectType* errorType) {
  PyTypeObject* t = FTypeObject.get();
  SetNameAndDoc("connection_pool", PoolDoc);
  t->tp_basicsize = sizeof(TPyConnectionPoolingObject);
  AddPoolAttributes(*this, offsetof(TPyConnectionPoolingObject, PoolId), true);
  // Makes connection_pool[id] call PoolingItem with the index as the pool id.
  FSequenceMethods.sq_item = PoolingItem;
  t->tp_as_sequence = &FSequenceMethods;
  t->tp_new = PoolingNew;
  t->tp_dealloc = PoolingDealloc;
  t->tp_repr = PoolingRepr;
  // Skips the direct base on purpose: its InitType would put the settings size, constructor and
  // repr over the ones set above and point gSettingsType at this type.
  if (!TPythonSequenceType::InitType(errorType)) return false;
  gPoolingType = t;
  (void)FSettingsType;
  return true;
}
