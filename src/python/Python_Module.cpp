/*
 * Builds the Python extension module and the plain functions it exports. InitPythonModule drives
 * it: the first import creates the singleton that holds the type objects and the method table, and
 * an import that gets past it makes a module instance, fills its module object and appends it to
 * gModules. The date and time functions split their seconds into whole and micro parts, then call
 * the datetime classes held by the newest instance, so they need a finished import. Python gives
 * instances back through ModuleFree, and FreeLibraryState clears what is left at shutdown.
 */
#include "python/Python_Module.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "access/LxConnectionPool.h"
#include "datatypemap/LxDataTypeMap.h"
#include "platform/TimeZone.h"
#include "platform/ScopeGuard.h"
#include "postgres/PgDataTypeMap.h"
#include "python/Python_ConnectionPool.h"
#include "python/Python_Converters.h"
#include "python/Python_DateTime.h"
#include "python/Python_Errors.h"
#include "python/Python_Objects.h"
#include "python/Python_Threads.h"

namespace {

const char* const MakerName = "Orvane";
const char* const MakerWebAddress = "https://orvane.example/";

// The process-wide state: the singleton (from the first import to library
// unload), the live module instances (newest last; the last one is the
// current one).
std::unique_ptr<TPythonModuleType> gModuleType;
std::vector<TPythonModule*> gModules;
// Goes up once for each run of AddPythonConverters, which InitPythonModule calls only while there
// is no singleton.
int32_t gConverterRegistrations = 0;

// Points the four shared class references at the newest module, or at null when none is left. It
// must run after every change of gModules. Binary, DbType and Description are not touched here,
// because they belong to the singleton and are set in InitTypes.
void UpdateClassRefs() {
  TPythonClassRefs& refs = PythonClassRefs();
  TPythonModule* current = CurrentModule();
  TPythonDateTime_CAPI* dt = current ? current->GetDateTime() : nullptr;
  TPythonArray_CAPI* array = current ? current->GetArray() : nullptr;
  refs.Date = dt ? dt->Date : nullptr;
  refs.DateTime = dt ? dt->DateTime : nullptr;
  refs.Time = dt ? dt->Time : nullptr;
  refs.Array = array ? array->Array : nullptr;
}

// Everything of the library goes at interpreter shutdown, in this order: the
// pool managers (whose threads are joined, so none runs on past this point),
// then the singleton with its type objects.
void FreeLibraryState() {
  FreeConnectionPoolManagers();
  // Python runs Py_AtExit functions after its own finalization, so the module destructor finds the
  // interpreter gone and leaves its Python reference alone. The instances go before gModuleType
  // because they point to it.
  for (TPythonModule* m : gModules) delete m;
  gModules.clear();
  PythonClassRefs() = TPythonClassRefs();
  gModuleType.reset();
}

// Registers the layer's converters with the PostgreSQL converter manager.
void AddPythonConverters(TConverterManager& manager) {
  TPythonConverterManager::AddConverters(manager);
  ++gConverterRegistrations;
}

// Python calls this through m_free when a module object is deallocated. An object without an entry
// in gModules is one whose import failed; its instance is owned elsewhere, so nothing is deleted
// here.
void ModuleFree(void* module) {
  auto at = std::find_if(gModules.begin(), gModules.end(),
                         [&](TPythonModule* m) { return m->GetPyObject() == static_cast<PyObject*>(module); });
  if (at == gModules.end()) return;
  TPythonModule* instance = *at;
  gModules.erase(at);
  // Runs after the erase, so that the next newest instance counts as current, and before the
  // delete, so that the references move off the classes of the instance that goes.
  UpdateClassRefs();
  delete instance;
}

// ---- seconds with their microseconds

// The whole seconds and the microseconds of a value of seconds, rounded half
// to even; a rounding that reaches a whole second carries into it.
struct TSplitSeconds {
  long long Whole;
  // In 0..999999 after a successful split, also for negative input, because Whole is rounded down.
  long Micro;
  // Set when rounding the fraction pushed Whole up by one. It lets callers tell a 60 made by
  // rounding from a 60 that was passed in.
  bool Carried;
};

// For example, 59.9999996 has the floor 59 and a fraction of 999999.6 microseconds, which rounds
// to 1000000, so the result is Whole 60, Micro 0 and Carried true. A value of -0.25 gives Whole -1
// and Micro 750000. On false, split is left unset.
bool SplitSeconds(double seconds, TSplitSeconds& split) {
  // Converting a NaN, an infinity or a value too large for long long would be undefined, so these
  // are refused before the cast below.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return false;
  const double whole = std::floor(seconds);
  // The difference lies between 0 and 1, so micro can reach 1000000 but not pass it. The
  // half-to-even rule is the default floating-point rounding mode, which nearbyint follows.
  double micro = std::nearbyint((seconds - whole) * 1000000.0);
  split.Whole = static_cast<long long>(whole);
  split.Carried = false;
  if (micro >= 1000000.0) {
    micro -= 1000000.0;
    ++split.Whole;
    split.Carried = true;
  }
  split.Micro = static_cast<long>(micro);
  return true;
}

// A carried second that reached 60 moves on into the minute and the hour;
// answers true when the hour reached 24 (the next day).
bool CarryClock(int& hour, int& minute, long long& second, bool carried) {
  // A 60 that the caller passed in stays as it is, and the datetime class then rejects it. With a
  // carried 60, 12:59:60 becomes 13:00:00 and answers false, while 23:59:60 becomes 00:00:00 and
  // answers true.
  if (!carried || second != 60) return false;
  second = 0;
  if (++minute < 60) return false;
  minute = 0;
  if (++hour < 24) return false;
  hour = 0;
  return true;
}

// Builds the arguments from a Py_BuildValue format and calls the class with them. Answers a new
// reference, or null with a Python error set. A null class is allowed and ends in ImportError, so
// callers can pass the result of DateClass and its siblings unchecked.
PyObject* CallClass(PyObject* cls, const char* format, ...) {
  if (cls == nullptr) {
    PyErr_SetString(PyExc_ImportError, "the datetime classes are not available");
    return nullptr;
  }
  va_list va;
  va_start(va, format);
  TPyRef args(Py_VaBuildValue(format, va));
  va_end(va);
  if (!args) return nullptr;
  // A format such as "(i)" builds a tuple, but a bare "i" builds a single object, which has to be
  // wrapped because PyObject_CallObject accepts only a tuple.
  if (!PyTuple_Check(args.Get())) {
    TPyRef tuple(PyTuple_Pack(1, args.Get()));
    return tuple ? PyObject_CallObject(cls, tuple.Get()) : nullptr;
  }
  return PyObject_CallObject(cls, args.Get());
}

// Null while gModules is empty, which includes the whole of the first import, since an instance is
// listed only after its Init.
TPythonDateTime_CAPI* DateTimeClasses() {
  TPythonModule* m = CurrentModule();
  return m ? m->GetDateTime() : nullptr;
}
PyObject* DateClass() { return DateTimeClasses() ? DateTimeClasses()->Date : nullptr; }
PyObject* TimeClass() { return DateTimeClasses() ? DateTimeClasses()->Time : nullptr; }
PyObject* DateTimeClass() { return DateTimeClasses() ? DateTimeClasses()->DateTime : nullptr; }

// ---- module functions

PyObject* FnConnect(PyObject*, PyObject* args, PyObject* kwargs) {
  // connect is the connection type called like a class, with positional and keyword arguments
  // handed on unchanged. While there is no such type the call ends in InterfaceError.
  TPythonObjectType* type = gModuleType ? gModuleType->GetConnectionType() : nullptr;
  if (type == nullptr) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", "connect is not available yet");
    return nullptr;
  }
  return PyObject_Call(reinterpret_cast<PyObject*>(type->GetTypeObject()), args, kwargs);
}

// Checks only that three integers were given; the date class itself raises for values such as
// month 13.
PyObject* FnDate(PyObject*, PyObject* args) {
  int year = 0, month = 0, day = 0;
  if (!PyArg_ParseTuple(args, "iii", &year, &month, &day)) return nullptr;
  return CallClass(DateClass(), "(iii)", year, month, day);
}

// Time(10, 59, 59.9999996) splits into second 60 with a carry, which CarryClock turns into
// 11:00:00. Ranges are otherwise left to the time class, so a negative second is rejected there.
PyObject* FnTime(PyObject*, PyObject* args) {
  int hour = 0, minute = 0;
  double second = 0;
  PyObject* tz = nullptr;
  if (!PyArg_ParseTuple(args, "iid|O", &hour, &minute, &second, &tz)) return nullptr;
  TSplitSeconds s;
  if (!SplitSeconds(second, s)) {
    PyErr_SetString(PyExc_ValueError, "second must be in 0..59");
    return nullptr;
  }
  // 23:59:59.9999996 rounds to the midnight that begins the next day.
  CarryClock(hour, minute, s.Whole, s.Carried);
  // The format letters must match the C types passed through the variable arguments: L for the
  // long long Whole, l for the long Micro. A tzinfo of None is passed on too, and the class takes
  // it as no time zone.
  if (tz != nullptr) return CallClass(TimeClass(), "(iiLlO)", hour, minute, s.Whole, s.Micro, tz);
  return CallClass(TimeClass(), "(iiLl)", hour, minute, s.Whole, s.Micro);
}

PyObject* FnTimestamp(PyObject*, PyObject* args) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  PyObject* tz = nullptr;
  if (!PyArg_ParseTuple(args, "iii|iidO", &year, &month, &day, &hour, &minute, &second, &tz)) return nullptr;
  TSplitSeconds s;
  if (!SplitSeconds(second, s)) {
    PyErr_SetString(PyExc_ValueError, "second must be in 0..59");
    return nullptr;
  }
  // When true, the clock now reads 00:00:00 but year, month and day still name the old day, so a
  // day has to be added below.
  const bool nextDay = CarryClock(hour, minute, s.Whole, s.Carried);
  TPyRef value(tz != nullptr ? CallClass(DateTimeClass(), "(iiiiiLlO)", year, month, day, hour, minute, s.Whole,
                                         s.Micro, tz)
                             : CallClass(DateTimeClass(), "(iiiiiLl)", year, month, day, hour, minute, s.Whole,
                                         s.Micro));
  // A failed call releases null here, with the Python error already set.
  if (!value || !nextDay) return value.Release();
  // Adding a timedelta leaves month and year ends to datetime: 2023-12-31 23:59:59.9999996 is
  // first built as 2023-12-31 00:00:00 and then becomes 2024-01-01 00:00:00. After the last day of
  // year 9999 the addition raises OverflowError.
  TPyRef oneDay(CallClass(DateTimeClasses()->TimeDelta, "(i)", 1));
  return oneDay ? PyNumber_Add(value.Get(), oneDay.Get()) : nullptr;
}

// Seconds since 1970 as whole seconds and microseconds; Exception when the
// value has no place in a date-time.
TSplitSeconds TicksOf(double ticks) {
  // Throws a C++ exception, so it may be called only inside a PyGuard body. The spare day leaves
  // room for the local offset; a moment that still falls outside years 1 to 9999 after the shift
  // is refused by the datetime classes.
  TSplitSeconds s;
  // Years 1 to 9999 with a day to spare on either side.
  if (!SplitSeconds(ticks, s) || s.Whole < -62135683200LL || s.Whole > 253402387199LL)
    throw Exception("the ticks value is out of range");
  return s;
}

PyObject* FnDateFromTicks(PyObject*, PyObject* args) {
  double ticks = 0;
  if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
  return PyGuard(ModuleErrorHandler(), "ProgrammingError", static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    // The date of the whole seconds (as date.fromtimestamp gives it).
    TSplitSeconds s = TicksOf(ticks);
    // Takes back the rounding carry, because the date belongs to the second before it. At offset
    // 0, 86399.9999996 splits into a carried 86400; without this step the answer would be
    // 1970-01-02 instead of 1970-01-01.
    if (s.Carried) --s.Whole;
    int32_t offset = 0;
    // The offset is asked for the given moment, not for now, and is added to the UTC seconds. With
    // an offset of 3600, the ticks value 82800 becomes 86400, which is 1970-01-02.
    if (!TryGetSystemUtcOffset(s.Whole, offset)) throw Exception("the ticks value cannot be converted to local time");
    const TCivilTime t = CivilFromSeconds(s.Whole + offset);
    return CallClass(DateClass(), "(Lii)", static_cast<long long>(t.Year), t.Month, t.Day);
  });
}

PyObject* FnTimeFromTicks(PyObject*, PyObject* args) {
  double ticks = 0;
  if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
  return PyGuard(ModuleErrorHandler(), "ProgrammingError", static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    // Unlike in FnDateFromTicks the carry is kept, since the microseconds are part of the result
    // and were rounded together with the second.
    const TSplitSeconds s = TicksOf(ticks);
    const TCivilTime t = CivilFromSeconds(UTCToLocal(s.Whole));
    return CallClass(TimeClass(), "(iiil)", t.Hour, t.Minute, t.Second, s.Micro);
  });
}

PyObject* FnTimestampFromTicks(PyObject*, PyObject* args) {
  double ticks = 0;
  if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
  return PyGuard(ModuleErrorHandler(), "ProgrammingError", static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    const TSplitSeconds s = TicksOf(ticks);
    const TCivilTime t = CivilFromSeconds(UTCToLocal(s.Whole));
    // The result is local time without a tzinfo. Where local time is UTC, -0.25 splits into -1 and
    // 750000 and gives 1969-12-31 23:59:59.750000. The year is cast to match the L in the format.
    return CallClass(DateTimeClass(), "(Liiiiil)", static_cast<long long>(t.Year), t.Month, t.Day, t.Hour, t.Minute,
                     t.Second, s.Micro);
  });
}

// The argument tuple goes to the binary type as it is, so that type decides which values and how
// many it accepts. The type comes from the singleton, not from the current module.
PyObject* FnBinary(PyObject*, PyObject* args) {
  TPythonBinaryType* type = gModuleType ? gModuleType->GetBinaryType() : nullptr;
  if (type == nullptr) {
    PyErr_SetString(PyExc_ImportError, "the binary type is not available");
    return nullptr;
  }
  return PyObject_CallObject(reinterpret_cast<PyObject*>(type->GetTypeObject()), args);
}

// A null result leaves out the RETURN VALUE part; the other three texts must not be null.
std::string FunctionDoc(const char* firstLine, const char* syntax, const char* arguments, const char* result) {
  std::string doc = std::string(firstLine) + "\r\n\r\nSYNTAX\r\n    " + syntax + "\r\n\r\nARGUMENTS\r\n" + arguments;
  if (result != nullptr) doc += std::string("\r\n\r\nRETURN VALUE\r\n    ") + result;
  return doc;
}

}  // namespace

// ---- names

std::string TPythonModuleInfo::GetTitleName() const {
  std::string title;
  // Drops spaces and lowers the rest, so "My Db" gives "mydb". The cast to unsigned char is needed
  // because tolower is undefined for negative char values.
  for (char c : GetDbmsName())
    if (c != ' ') title += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return title;
}

std::string TPythonModuleInfo::GetHomePath() const { return "python/" + GetTitleName(); }

std::string GetProductTitle() { return "Quillmere"; }
std::string GetFullProductTitle() { return std::string(MakerName) + " " + GetProductTitle(); }

// Any style other than psQMark is reported as "named".
const char* ParamStyleText(TPythonParamStyle style) { return style == psQMark ? "qmark" : "named"; }

// Built once, on the first call, and then shared read-only. A date reads as 2024-03-05 and a time
// as 14:07:09.
const TFormatSettings& PythonFormatSettings() {
  static const TFormatSettings settings = [] {
    TFormatSettings s = InvariantFormatSettings();
    s.ThousandSeparator = ' ';
    s.DecimalSeparator = '.';
    s.DateSeparator = '-';
    s.ShortDateFormat = "yyyy-mm-dd";
    s.TimeSeparator = ':';
    s.LongTimeFormat = "hh:mm:ss";
    return s;
  }();
  return settings;
}

int32_t PythonConverterRegistrations() { return gConverterRegistrations; }

// ---- TPythonModuleType

TPythonModuleType::TPythonModuleType() : FModuleDef() {}

TPythonModuleType::~TPythonModuleType() = default;

// Makes only the C++ objects; their Python types are completed later by InitTypes, which
// dereferences these pointers. This must therefore run before InitTypes, and before a module is
// created from the definition that InitMethods fills.
void TPythonModuleType::Init() {
  FErrorType = CreateErrorType();
  FDescriptionType = CreateDescriptionType();
  FBinaryType = CreateBinaryType();
  FDbTypesType = CreateDbTypesType();
  FConnectionPoolType = CreateConnectionPoolType();
  // Must follow the line above, since the pooling type is handed the pool type.
  FConnectionPoolingType = CreateConnectionPoolingType(FConnectionPoolType.get());
  InitMethods();
}

std::unique_ptr<TPythonErrorType> TPythonModuleType::CreateErrorType() {
  return std::make_unique<TPythonErrorType>(this);
}
std::unique_ptr<TPythonDescriptionType> TPythonModuleType::CreateDescriptionType() {
  return std::make_unique<TPythonDescriptionType>(this);
}
std::unique_ptr<TPythonBinaryType> TPythonModuleType::CreateBinaryType() {
  return std::make_unique<TPythonBinaryType>(this);
}
std::unique_ptr<TPythonDbTypesType> TPythonModuleType::CreateDbTypesType() {
  return std::make_unique<TPythonDbTypesType>(this);
}
std::unique_ptr<TPythonConnectionPoolType> TPythonModuleType::CreateConnectionPoolType() {
  return std::make_unique<TPythonConnectionPoolType>(this);
}
std::unique_ptr<TPythonConnectionPoolingType> TPythonModuleType::CreateConnectionPoolingType(
    TPythonConnectionPoolType* settingsType) {
  return std::make_unique<TPythonConnectionPoolingType>(this, settingsType);
}

// Becomes the docstring of the module through m_doc; InitMethods refuses an empty text.
std::string TPythonModuleType::ModuleDocumentation() const {
  const TPythonModuleInfo& info = ModuleInfo();
  return GetFullProductTitle() +
         "\r\n\r\n"
         "Quillmere is a connectivity solution for accessing " +
         info.GetDbmsName() +
         " databases from Python through the Python Database API 2.0.\r\n\r\n"
         "Direct connection\r\n"
         "    The module speaks the server's own network protocol and needs no client\r\n"
         "    library of the database.\r\n\r\n"
         "Secure communication\r\n"
         "    Connections can be secured with SSL/TLS, carried through SOCKS and HTTP\r\n"
         "    proxies, or tunnelled over HTTP.\r\n\r\n"
         "Version: " +
         info.GetVersion() + "\r\n\r\nHomepage:\r\n    " + MakerWebAddress + info.GetHomePath();
}

std::string TPythonModuleType::ConnectDocumentation() const {
  return FunctionDoc("Creates a new connection to the database.", "connect(connection_string | keyword=value, ...)",
                     "    connection_string: \"parameter=value;parameter=value\"\r\n\r\n"
                     "CONNECTION PARAMETERS\r\n"
                     "    `Server`: the host name or address of the server\r\n"
                     "    `Port`: the port of the server (default `5432`)\r\n"
                     "    `UserId`: the user name\r\n"
                     "    `Password`: the password\r\n"
                     "    `Database`: the database name\r\n"
                     "    `Schema`: the schema of the session (default `public`)\r\n"
                     "    `Protocol`: `pvAuto`, `pv30` or `pv20` (default `pvAuto`)",
                     "a new `connection` object");
}

void TPythonModuleType::InitMethods() {
  const std::string connectDoc = ConnectDocumentation();
  // FnConnect takes a third argument for the keywords, which PyCFunction does not have. The cast
  // goes through a plain function pointer, and METH_KEYWORDS makes Python call it with all three.
  AddMethod("connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FnConnect)), connectDoc.c_str(),
            METH_VARARGS | METH_KEYWORDS);
  AddMethod("Date", FnDate,
            FunctionDoc("Creates an object that holds a date value.", "Date(year, month, day)",
                        "    `year`, `month`, `day`: integers", "a `datetime.date` object")
                .c_str(),
            METH_VARARGS);
  AddMethod("Time", FnTime,
            FunctionDoc("Creates an object that holds a time value.", "Time(hour, minute, second[, tzinfo])",
                        "    `hour`, `minute`: integers\r\n    `second`: a number, with its fraction\r\n"
                        "    `tzinfo`: an optional `datetime.tzinfo`",
                        "a `datetime.time` object")
                .c_str(),
            METH_VARARGS);
  AddMethod("Timestamp", FnTimestamp,
            FunctionDoc("Creates an object that holds a timestamp value.",
                        "Timestamp(year, month, day[, hour, minute, second, tzinfo])",
                        "    `year`, `month`, `day`, `hour`, `minute`: integers\r\n"
                        "    `second`: a number, with its fraction\r\n    `tzinfo`: an optional `datetime.tzinfo`",
                        "a `datetime.datetime` object")
                .c_str(),
            METH_VARARGS);
  AddMethod("DateFromTicks", FnDateFromTicks,
            FunctionDoc("Creates an object that holds a date value from the given ticks value\r\n"
                        "(number of seconds since the epoch), in local time.",
                        "DateFromTicks(ticks)", "    `ticks`: a number", "a `datetime.date` object")
                .c_str(),
            METH_VARARGS);
  AddMethod("TimeFromTicks", FnTimeFromTicks,
            FunctionDoc("Creates an object that holds a time value from the given ticks value (number\r\n"
                        "of seconds since the epoch), in local time.",
                        "TimeFromTicks(ticks)", "    `ticks`: a number", "a `datetime.time` object")
                .c_str(),
            METH_VARARGS);
  AddMethod("TimestampFromTicks", FnTimestampFromTicks,
            FunctionDoc("Creates an object that holds a timestamp value from the given ticks value\r\n"
                        "(number of seconds since the epoch), in local time.",
                        "TimestampFromTicks(ticks)", "    `ticks`: a number", "a `datetime.datetime` object")
                .c_str(),
            METH_VARARGS);
  AddMethod("Binary", FnBinary,
            FunctionDoc("Creates an object that holds binary data.", "Binary(value)",
                        "    `value`: a str (kept as its UTF-8 text) or an object with the buffer interface",
                        "a `binary` object")
                .c_str(),
            METH_VARARGS);

  FModuleDef = PyModuleDef{};
  FModuleDef.m_base = PyModuleDef_HEAD_INIT;
  // A size of -1 tells Python that the module keeps its state in globals, as gModules and
  // gModuleType do, and does not support sub-interpreters.
  FModuleDef.m_size = -1;
  // Read after the last AddMethod, so that the table given to Python holds the full set of
  // functions.
  FModuleDef.m_methods = GetMethods();
  FModuleDef.m_free = ModuleFree;
  const std::string name = ModuleInfo().GetModuleName();
  const std::string doc = ModuleDocumentation();
  if (name.empty() || doc.empty() || connectDoc.empty())
    throw Exception("the TPythonModuleInfo.GetModuleName method must be overriden");
  // Python keeps the bare pointers of the definition, while name and doc end with this function,
  // so both need copies that outlive it.
  FModuleDef.m_name = CopyText(name);
  FModuleDef.m_doc = CopyText(doc);
}

// The error type comes first because the other types are initialized with it. A failure throws,
// and InitPythonModule turns that into an ImportError.
void TPythonModuleType::InitTypes() {
  if (!FErrorType->InitType(nullptr)) throw Exception("Error type object initialization failed");
  SetCurrentErrorType(FErrorType.get());
  if (!FDescriptionType->InitType(FErrorType.get()))
    throw Exception("description type object initialization failed");
  if (!FBinaryType->InitType(FErrorType.get())) throw Exception("binary type object initialization failed");
  if (!FDbTypesType->InitType(FErrorType.get())) throw Exception("typecast type object initialization failed");
  if (!FConnectionPoolType->InitType(FErrorType.get()) || !FConnectionPoolingType->InitType(FErrorType.get()))
    throw Exception("connection_pool type object initialization failed");
  // These three types live as long as the singleton, so they are set once here and not again for
  // each module.
  TPythonClassRefs& refs = PythonClassRefs();
  refs.Binary = FBinaryType->GetTypeObject();
  refs.DbType = FDbTypesType->GetTypeObject();
  refs.Description = FDescriptionType->GetTypeObject();
}

// ---- TPythonModule

TPythonModule::TPythonModule(TPythonModuleType* moduleType) : FModuleType(moduleType) {}

TPythonModule::~TPythonModule() {
  // At library shutdown the interpreter is already finalized, and dropping a reference then would
  // touch freed Python state. The module object is not released here, because its reference went
  // to the importer.
  if (Py_IsInitialized()) Py_XDECREF(FConnectionPool);
}

void TPythonModule::Init() {
  InitInterpreterEnd();
  InitConnectionPoolManagers();
  CreateModule();
  FDateTime = std::make_unique<TPythonDateTime_CAPI>();
  FArray = std::make_unique<TPythonArray_CAPI>();
  // By now the module object exists. The throw leaves it to the scope guard in InitPythonModule,
  // which also keeps a pending Python error or supplies an ImportError if there is none.
  if (!FDateTime->Loaded() || FArray->Array == nullptr) throw EPythonError();
}

// With this version, AddDbTypes gives its type objects empty dictionaries.
void TPythonModule::GetDbTypeCodes(int32_t, std::vector<uint16_t>& codes) const { codes.clear(); }

// The classes come from the singleton, so module instances share the same class objects and an
// except clause written against one also matches errors raised through another.
void TPythonModule::AddErrors() {
  TPythonErrorType* errorType = FModuleType->GetErrorType();
  for (int32_t i = 0; i < errorType->GetClassCount(); ++i) {
    PyObject* cls = errorType->GetClass(i);
    // PyModule_AddObjectRef: the module takes a reference of its own.
    PyCheck(PyModule_AddObjectRef(FPyObject, errorType->GetClassName(i).c_str(), cls));
  }
}

void TPythonModule::AddDbTypes() {
  // The position of a name is the kind passed to GetDbTypeCodes, so the order must not change. The
  // array is static because the text given to d->Name has to outlast this call.
  static const char* const names[] = {"STRING", "BINARY", "NUMBER", "DATETIME", "ROWID"};
  PyObject* type = reinterpret_cast<PyObject*>(FModuleType->GetDbTypesType()->GetTypeObject());
  for (int32_t kind = 0; kind < 5; ++kind) {
    std::vector<uint16_t> codes;
    GetDbTypeCodes(kind, codes);
    TPyRef object(PyCheck(PyObject_CallNoArgs(type)));
    TPyRef values(PyCheck(PyDict_New()));
    for (uint16_t code : codes) {
      TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(code);
      if (info == nullptr) throw Exception("cannot find type info for " + std::to_string(code));
      TPyRef key(PyCheck(PyLong_FromLong(code)));
      TPyRef name(PyCheck(PyUnicode_FromString(info->TypeName.c_str())));
      // The dictionary takes its own references, so key and name are released at the end of each
      // round. A code listed twice just overwrites its entry.
      PyCheck(PyDict_SetItem(values.Get(), key.Get(), name.Get()));
    }
    auto* d = reinterpret_cast<TPyDbTypeObject*>(object.Get());
    // Release hands the dictionary over to the object, and the macro drops the old value only
    // after the new one is in place.
    Py_XSETREF(d->Values, values.Release());
    d->Name = names[kind];
    PyCheck(PyModule_AddObjectRef(FPyObject, names[kind], object.Get()));
  }
  PyTypeObject* binary = FModuleType->GetBinaryType()->GetTypeObject();
  PyCheck(PyModule_AddObjectRef(FPyObject, "binary", reinterpret_cast<PyObject*>(binary)));
}

void TPythonModule::AddPool() {
  PyObject* type = reinterpret_cast<PyObject*>(FModuleType->GetConnectionPoolingType()->GetTypeObject());
  PyObject* pool = PyCheck(PyObject_CallNoArgs(type));
  // The instance keeps the reference from the call, and the module takes a second one below.
  // Storing it first means the pool still has an owner if adding it to the module fails.
  Py_XSETREF(FConnectionPool, pool);
  PyCheck(PyModule_AddObjectRef(FPyObject, "connection_pool", pool));
}

void TPythonModule::CreateModule() {
  FPyObject = PyCheck(PyModule_Create2(FModuleType->GetModuleDef(), PYTHON_API_VERSION));
  // A module that cannot be completed goes again.
  auto drop = OnScopeExit([&] {
    PyObject* module = FPyObject;
    // Cleared before the release, so that ModuleFree matches no instance by this pointer and the
    // guard in InitPythonModule does not release the object a second time.
    FPyObject = nullptr;
    TPyErrorKeeper keeper;
    Py_DECREF(module);
  });
  AddErrors();
  AddDbTypes();
  AddPool();
  PyCheck(PyModule_AddStringConstant(FPyObject, "apilevel", "2.0"));
  // In the Python Database API, level 2 means that threads may share the module and its
  // connections, but not cursors.
  PyCheck(PyModule_AddIntConstant(FPyObject, "threadsafety", 2));
  PyCheck(PyModule_AddStringConstant(FPyObject, "paramstyle", ParamStyleText(ParamStyle())));
  PyCheck(PyModule_AddStringConstant(FPyObject, "version", FModuleType->ModuleInfo().GetVersion().c_str()));
  // A throw from any step above reaches the guard while it is still armed, so a half-filled module
  // is not kept.
  drop.Dismiss();
}

// ---- the current module and the import

TPythonModule* CurrentModule() { return gModules.empty() ? nullptr : gModules.back(); }

// The plain handler is tied to no module, so errors can be reported before the first import is
// complete and after the last module is gone.
const TPythonErrorHandler& ModuleErrorHandler() {
  if (TPythonModule* m = CurrentModule()) return m->GetErrorHandler();
  static TPythonErrorHandler* plain = new TPythonErrorHandler(nullptr);  // lives to the end of the process
  return *plain;
}

// Called by the import entry point. Answers the new module object, or null with a Python error
// set; the catch blocks keep C++ exceptions from crossing into the interpreter.
PyObject* InitPythonModule(std::unique_ptr<TPythonModuleType> (*makeType)()) {
  try {
    if (!gModuleType) {
      InitPgDataTypeMap();
      AddPythonConverters(PgConverterManager());
      std::unique_ptr<TPythonModuleType> type = makeType();
      // Taken before the move, which leaves type empty.
      TPythonModuleType* stored = type.get();
      gModuleType = std::move(type);
      // Inside the branch, so that later imports using the same singleton do not register the
      // shutdown function again.
      Py_AtExit(FreeLibraryState);
      stored->InitTypes();
    }
    std::unique_ptr<TPythonModule> module = gModuleType->CreateModule();
    // Not yet a module instance of record: its module object goes here when
    // it cannot be completed.
    auto drop = OnScopeExit([&] {
      // Null when CreateModule has already dropped its own object. The guard is declared after
      // module and so runs while the instance still exists; the instance itself is then deleted by
      // its unique_ptr, not by ModuleFree, as it is not in gModules yet.
      if (PyObject* made = module->GetPyObject()) {
        TPyErrorKeeper keeper;
        module->SetPyObject(nullptr);
        Py_DECREF(made);
      }
    });
    module->Init();
    drop.Dismiss();
    // Ownership passes to gModules; from here ModuleFree or FreeLibraryState deletes the instance.
    // UpdateClassRefs has to follow, because it reads the last entry.
    gModules.push_back(module.release());
    UpdateClassRefs();
    return gModules.back()->GetPyObject();
  } catch (const EPythonError&) {
    // An error Python has already set says more than a general one, so it is replaced only if
    // there is none.
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_ImportError, "the module could not be created");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "unknown native exception");
    return nullptr;
  }
}
