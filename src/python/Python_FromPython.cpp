// Python values into parameter values: the kind each value binds as, the
// data type of a kind, and the value itself as the parameter's data type.
#include "python/Python_Values.h"

#include <datetime.h>

#include <climits>
#include <vector>

#include "core/LxFunctions.h"
#include "core/MemData.h"
#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "platform/ScopeGuard.h"
#include "platform/Variant.h"
#include "python/Python_Decimal.h"
#include "python/Python_Objects.h"

namespace {

// Microseconds of a day, and the day of the server's epoch (2000-01-01)
// counted from 0001-01-01 as Python's ordinal 1 is.
constexpr int64_t MicrosecondsPerDay = 86400000000LL;
constexpr int64_t PgEpochOrdinal = 730120;  // date(2000, 1, 1).toordinal()

int64_t IntValue(PyObject* value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) throw EPythonError();
  if (overflow != 0) {
    TPyRef text(PyObject_Str(value));
    const char* t = text ? PyUnicode_AsUTF8(text.Get()) : nullptr;
    if (t == nullptr) PyErr_Clear();
    throw EPythonDataError(Format("integer out of range of bigint: %s", t ? t : "?"));
  }
  return v;
}

// Days since 2000-01-01 of a date (its toordinal, which a subclass may
// override).
int64_t DateToPgDays(PyObject* value) {
  TPyRef ordinal(PyCheck(PyObject_CallMethod(value, "toordinal", nullptr)));
  const long long o = PyLong_AsLongLong(ordinal.Get());
  if (o == -1 && PyErr_Occurred()) throw EPythonError();
  return o - PgEpochOrdinal;
}

// Microseconds of a timedelta (utcoffset), exact.
int64_t DeltaMicroseconds(PyObject* delta) {
  if (!PyDelta_Check(delta)) throw Exception("utcoffset() did not return a timedelta");
  return static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * MicrosecondsPerDay +
         static_cast<int64_t>(PyDateTime_DELTA_GET_SECONDS(delta)) * 1000000 +
         PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

int64_t TimeOfDayMicroseconds(int h, int m, int s, int us) {
  return ((static_cast<int64_t>(h) * 60 + m) * 60 + s) * 1000000 + us;
}

// The utcoffset() of an aware value (a new reference; None when its zone
// has none).
TPyRef UtcOffset(PyObject* value) { return TPyRef(PyCheck(PyObject_CallMethod(value, "utcoffset", nullptr))); }

[[noreturn]] void InvalidParamType() { throw Exception("invalid param type"); }

// ---- one parameter value by the parameter's data type

// An int of a parameter of the data type (dtInt32 or dtInt64), which the
// widest value of the parameter decided.
Variant IntParam(const TPytonValueInfo& v, uint16_t dataType) {
  if (v.Kind != ptLong) InvalidParamType();
  const int64_t n = IntValue(v.Value.Get());
  if (dataType == dtInt32) {
    if (n < INT32_MIN || n > INT32_MAX)
      throw EPythonDataError(Format("integer out of range of integer: %lld", static_cast<long long>(n)));
    return Variant(static_cast<int32_t>(n));
  }
  return Variant(static_cast<long long>(n));
}

Variant FloatParam(const TPytonValueInfo& v) {
  if (v.Kind == ptLong) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.Value.Get(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw EPythonError();
    if (overflow != 0 || n > (1LL << 53) || n < -(1LL << 53)) {
      TPyRef text(PyCheck(PyObject_Str(v.Value.Get())));
      throw EPythonDataError(Format("integer %s is not exact as a float", PyValueText(text.Get())));
    }
    return Variant(static_cast<double>(n));
  }
  if (v.Kind != ptFloat) InvalidParamType();
  return Variant(PyFloat_AS_DOUBLE(v.Value.Get()));
}

// bytes-like and binary values into a new blob (empty bytes are a value,
// not NULL).
TBlob* BlobParam(const TPytonValueInfo& v, std::vector<TSharedObject*>& held) {
  auto* blob = new TBlob(false);
  held.push_back(blob);
  PyObject* value = v.Value.Get();
  if (v.Kind == ptBinary) {
    auto* b = reinterpret_cast<TPyBinaryObject*>(value);
    if (b->Value && b->Value->Length > 0) blob->Write(0, b->Value->Length, b->Value->Data);
  } else if (v.Kind == ptBytes) {
    // Any buffer, its bytes in order: a strided memoryview (a slice with a
    // step) is copied out whole as bytes() would.
    Py_buffer view;
    PyCheck(PyObject_GetBuffer(value, &view, PyBUF_FULL_RO));
    auto release = OnScopeExit([&] { PyBuffer_Release(&view); });
    if (view.len > 0 && PyBuffer_IsContiguous(&view, 'C')) {
      blob->Write(0, view.len, view.buf);
    } else if (view.len > 0) {
      std::vector<uint8_t> bytes(static_cast<size_t>(view.len));
      PyCheck(PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C'));
      blob->Write(0, view.len, bytes.data());
    }
  } else {
    InvalidParamType();
  }
  blob->GetData()->SetIsNull(false);
  return blob;
}

// The decimal digits of an int longer than the interpreter writes with
// str() (its int_max_str_digits): through a Decimal, which the limit does
// not bound, for an int that a numeric can hold at all (at most 131072
// digits, 435412 bits); a longer one is refused before any conversion.
std::string LongIntText(PyObject* value) {
  TPyRef bits(PyCheck(PyObject_CallMethod(value, "bit_length", nullptr)));
  const long long n = PyLong_AsLongLong(bits.Get());
  if (n == -1 && PyErr_Occurred()) throw EPythonError();
  if (n > 435412) throw ELxDataError("numeric value out of range: more than 131072 digits before the decimal point");
  TPyRef module(PyCheck(PyImport_ImportModule("decimal")));
  TPyRef decimal(PyCheck(PyObject_CallMethod(module.Get(), "Decimal", "O", value)));
  return DecimalText(decimal.Get());
}

// An int or a Decimal as the text of a numeric.
Variant NumericParam(const TPytonValueInfo& v) {
  if (v.Kind == ptLong) {
    PyObject* text = PyObject_Str(v.Value.Get());
    if (text == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw EPythonError();
      PyErr_Clear();
      return Variant(LongIntText(v.Value.Get()));
    }
    TPyRef owned(text);
    return Variant(PyValueText(text));
  }
  if (v.Kind != ptDecimal) InvalidParamType();
  return Variant(DecimalText(v.Value.Get()));
}

void DateParam(const TPytonValueInfo& v, TPgDate& d) {
  if (v.Kind != ptDate) InvalidParamType();
  d.SetDays(static_cast<int32_t>(DateToPgDays(v.Value.Get())));
}

void TimeParam(const TPytonValueInfo& v, TPgTime& t) {
  if (v.Kind != ptTime && v.Kind != ptTimeTZ) InvalidParamType();
  PyObject* value = v.Value.Get();
  t.SetTime(TimeOfDayMicroseconds(PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                                  PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value)));
  if (v.Kind != ptTimeTZ) return;
  TPyRef offset = UtcOffset(value);
  t.SetWithTimeZone(true);
  if (offset.Get() == Py_None) return;
  const int64_t us = DeltaMicroseconds(offset.Get());
  if (us % 1000000 != 0) throw EPythonDataError("a time zone offset with a fraction of a second");
  t.SetZoneOffset(static_cast<int32_t>(us / 1000000));
}

void TimeStampParam(const TPytonValueInfo& v, TPgTimeStamp& ts) {
  if (v.Kind != ptDateTime && v.Kind != ptDateTimeTZ) InvalidParamType();
  PyObject* value = v.Value.Get();
  const int64_t wall = DateToPgDays(value) * MicrosecondsPerDay +
                       TimeOfDayMicroseconds(PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                                             PyDateTime_DATE_GET_SECOND(value),
                                             PyDateTime_DATE_GET_MICROSECOND(value));
  if (v.Kind == ptDateTimeTZ) {
    // The instant by the value's own offset (its zone's rule at that
    // wall-clock time), not by the offset of the local zone.
    TPyRef offset = UtcOffset(value);
    const int64_t us = offset.Get() == Py_None ? 0 : DeltaMicroseconds(offset.Get());
    ts.SetWithTimeZone(true);
    ts.SetAsUTCMicroseconds(wall - us);
    return;
  }
  int64_t days = wall / MicrosecondsPerDay;
  int64_t time = wall % MicrosecondsPerDay;
  if (time < 0) {
    time += MicrosecondsPerDay;
    --days;
  }
  ts.SetDays(static_cast<int32_t>(days));
  ts.SetTime(time);
}

void IntervalParam(const TPytonValueInfo& v, TPgInterval& iv) {
  if (v.Kind != ptTimeDelta) InvalidParamType();
  PyObject* value = v.Value.Get();
  iv.SetDays(PyDateTime_DELTA_GET_DAYS(value));
  iv.SetMicroseconds(static_cast<int64_t>(PyDateTime_DELTA_GET_SECONDS(value)) * 1000000 +
                     PyDateTime_DELTA_GET_MICROSECONDS(value));
}

// A new value object of class T held for the execution, filled by fill.
template <class T, class F>
void ObjectParam(std::vector<TSharedObject*>& held, Variant& out, F&& fill) {
  auto* object = new T();
  held.push_back(object);
  SharedObjectToVariant(object, out);
  fill(*object);
}

}  // namespace

bool InitParamConversions() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

TPythonType ParamKindOf(PyObject* value) {
  if (value == Py_None) return ptNone;
  if (PyBool_Check(value)) return ptBool;
  if (PyLong_Check(value)) return ptLong;
  if (PyFloat_Check(value)) return ptFloat;
  if (PyUnicode_Check(value)) return ptUnicode;
  if (PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value)) return ptBytes;
  if (PyDateTime_Check(value)) {
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(value);
    return tz != Py_None ? ptDateTimeTZ : ptDateTime;
  }
  if (PyDate_Check(value)) return ptDate;
  if (PyTime_Check(value)) {
    PyObject* tz = PyDateTime_TIME_GET_TZINFO(value);
    return tz != Py_None ? ptTimeTZ : ptTime;
  }
  if (PyDelta_Check(value)) return ptTimeDelta;
  if (IsDecimal(value)) return ptDecimal;
  return PythonTypeOf(value);
}

Py_ssize_t ParamSizeOf(PyObject* value, TPythonType kind) {
  switch (kind) {
    case ptLong: {
      // The type the server gives the same number written as a literal.
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (n == -1 && PyErr_Occurred()) throw EPythonError();
      if (overflow != 0) return 16;
      return n >= INT32_MIN && n <= INT32_MAX ? 4 : 8;
    }
    case ptUnicode: {
      // Encoded (and kept by the str) once here; a str that UTF-8 cannot
      // hold is a DataError.
      Py_ssize_t size = 0;
      PyWireUtf8(value, true, "A str parameter", size);
      return size;
    }
    case ptBytes:
      return PyBytes_Check(value) ? PyBytes_GET_SIZE(value) : PyCheck(PyObject_Length(value));
    case ptBinary: {
      auto* b = reinterpret_cast<TPyBinaryObject*>(value);
      return b->Value ? b->Value->Length : 0;
    }
    default:
      return 0;
  }
}

uint16_t KindToDataType(TPythonType kind, Py_ssize_t size) {
  switch (static_cast<int>(kind)) {
    case ptLong:
      if (size <= 4) return dtInt32;
      if (size <= 8) return dtInt64;
      return dtPgNumericAny;
    case ptFloat: return dtFloat;
    case ptUnicode: return size < 65536 ? dtString : dtMemo;
    case ptBytes: return dtBlob;
    case ptBinary: return dtBlob;
    case ptDate: return dtPgDate;
    case ptTime: return dtPgTime;
    case ptTimeTZ: return dtPgTimeTZ;
    case ptDateTime: return dtPgTimeStamp;
    case ptDateTimeTZ: return dtPgTimeStampTZ;
    case ptBool: return dtBoolean;
    case ptDecimal: return dtPgNumericAny;
    case ptTimeDelta: return dtPgInterval;
    default: return dtUnknown;
  }
}

uint16_t KindToParamDataType(TPythonType kind, Py_ssize_t size) {
  if (kind == ptUnicode || kind == ptNone || kind == ptUnknown) return dtUnknown;
  return KindToDataType(kind, size);
}

const char* KindName(TPythonType kind) {
  switch (static_cast<int>(kind)) {
    case ptDecimal: return "decimal.Decimal";
    case ptTimeDelta: return "datetime.timedelta";
    case ptTimeTZ: return "datetime.time";
    case ptDateTimeTZ: return "datetime.datetime";
    default: return PythonTypeName(kind);
  }
}

TPythonType WidenKind(TPythonType a, TPythonType b) {
  if (a == b) return a;
  auto pair = [&](TPythonType x, TPythonType y) { return (a == x && b == y) || (a == y && b == x); };
  if (pair(ptLong, ptDecimal)) return ptDecimal;
  if (pair(ptLong, ptFloat)) return ptFloat;  // each int checked to be exact as a float
  // Aware and naive values (and any other two kinds) never share a parameter.
  return ptUnknown;
}

void PythonToParamValue(const TPytonValueInfo& v, uint16_t dataType, std::vector<TSharedObject*>& held,
                        Variant& out) {
  switch (dataType) {
    case dtInt32:
    case dtInt64:
      out = IntParam(v, dataType);
      return;
    case dtFloat:
      out = FloatParam(v);
      return;
    case dtBoolean:
      if (v.Kind != ptBool) InvalidParamType();
      out = Variant(v.Value.Get() == Py_True);
      return;
    case dtString:
    case dtMemo:
      if (v.Kind != ptUnicode) InvalidParamType();
      out = Variant(PyValueText(v.Value.Get()));
      return;
    case dtBlob:
      SharedObjectToVariant(BlobParam(v, held), out);
      return;
    case dtPgNumericAny:
      out = NumericParam(v);
      return;
    case dtPgDate:
      ObjectParam<TPgDate>(held, out, [&](TPgDate& d) { DateParam(v, d); });
      return;
    case dtPgTime:
    case dtPgTimeTZ:
      ObjectParam<TPgTime>(held, out, [&](TPgTime& t) { TimeParam(v, t); });
      return;
    case dtPgTimeStamp:
    case dtPgTimeStampTZ:
      ObjectParam<TPgTimeStamp>(held, out, [&](TPgTimeStamp& ts) { TimeStampParam(v, ts); });
      return;
    case dtPgInterval:
      ObjectParam<TPgInterval>(held, out, [&](TPgInterval& iv) { IntervalParam(v, iv); });
      return;
    default:
      throw ELxUsageError(Format("unsupported value type: %s", KindName(v.Kind)));
  }
}

namespace {

// ---- setinputsizes: a value converted to the kind asked for

// A value that cannot be read as the kind asked for.
[[noreturn]] void InvalidValue(const char* kind, const std::string& why) {
  throw EPythonDataError(Format("invalid parameter value for a %s parameter: %s", kind, why));
}

// The Python error of a conversion, as a DataError.
PyObject* Converted(PyObject* result, const char* kind) {
  if (result == nullptr) InvalidValue(kind, PyTakeErrorMessage());
  return result;
}

// Reads up to maxDigits digits at text[at] (at least one).
bool ReadNumber(const std::string& text, size_t& at, size_t maxDigits, int& value, size_t* digits = nullptr) {
  const size_t start = at;
  value = 0;
  while (at < text.size() && at - start < maxDigits && text[at] >= '0' && text[at] <= '9')
    value = value * 10 + (text[at++] - '0');
  if (digits) *digits = at - start;
  return at > start;
}

// The layer's date form, year-month-day ("yyyy-mm-dd").
bool ReadDate(const std::string& text, size_t& at, int& y, int& m, int& d) {
  return ReadNumber(text, at, 4, y) && at < text.size() && text[at++] == '-' && ReadNumber(text, at, 2, m) &&
         at < text.size() && text[at++] == '-' && ReadNumber(text, at, 2, d);
}

// The layer's time form, hours:minutes[:seconds[.fraction]] ("hh:nn:ss"),
// the fraction in microseconds padded with zeros on the right.
bool ReadTime(const std::string& text, size_t& at, int& h, int& mi, int& sec, int& us) {
  sec = us = 0;
  if (!ReadNumber(text, at, 2, h) || at >= text.size() || text[at++] != ':' || !ReadNumber(text, at, 2, mi))
    return false;
  if (at < text.size() && text[at] == ':') {
    ++at;
    if (!ReadNumber(text, at, 2, sec)) return false;
    if (at < text.size() && text[at] == '.') {
      ++at;
      size_t digits = 0;
      if (!ReadNumber(text, at, 6, us, &digits)) return false;
      for (; digits < 6; ++digits) us *= 10;
    }
  }
  return true;
}

PyObject* DateTimeFromText(PyObject* value, TPythonType toKind) {
  const char* kind = KindName(toKind);
  std::string text = TrimBlanks(PyWireText(value, true, "A str parameter"));
  size_t at = 0;
  int y = 0, m = 0, d = 0, h = 0, mi = 0, sec = 0, us = 0;
  bool ok;
  if (toKind == ptTime) {
    ok = ReadTime(text, at, h, mi, sec, us);
  } else {
    ok = ReadDate(text, at, y, m, d);
    // A date and time are parted by a blank (or the ISO "T").
    if (ok && toKind == ptDateTime && at < text.size() && (text[at] == ' ' || text[at] == 'T')) {
      ++at;
      ok = ReadTime(text, at, h, mi, sec, us);
    }
  }
  if (!ok || at != text.size()) InvalidValue(kind, Format("'%s' is not a valid %s", text, kind));
  if (toKind == ptDate) return Converted(PyDate_FromDate(y, m, d), kind);
  if (toKind == ptTime) return Converted(PyTime_FromTime(h, mi, sec, us), kind);
  return Converted(PyDateTime_FromDateAndTime(y, m, d, h, mi, sec, us), kind);
}

}  // namespace

PyObject* ConvertPythonValue(PyObject* value, TPythonType fromKind, TPythonType toKind) {
  // Kinds that bind as they are for the kind asked for.
  if (fromKind == toKind || (toKind == ptFloat && fromKind == ptLong) ||
      (toKind == ptTime && fromKind == ptTimeTZ) || (toKind == ptDateTime && fromKind == ptDateTimeTZ) ||
      (toKind == ptBytes && fromKind == ptBinary) || (toKind == ptBinary && fromKind == ptBytes))
    return PyNewRef(value);
  const char* kind = KindName(toKind);
  switch (static_cast<int>(toKind)) {
    case ptLong:
      if (fromKind == ptUnicode) return Converted(PyLong_FromUnicodeObject(value, 0), kind);
      // A bool asked for as an int is 0 or 1, never -1.
      if (fromKind == ptBool) return PyCheck(PyLong_FromLong(value == Py_True ? 1 : 0));
      return nullptr;
    case ptFloat:
      return fromKind == ptUnicode ? Converted(PyFloat_FromString(value), kind) : nullptr;
    case ptBool:
      if (fromKind == ptLong) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) throw EPythonError();
        return PyNewRef(truth ? Py_True : Py_False);
      }
      return nullptr;
    case ptUnicode:
      return Converted(PyObject_Str(value), kind);
    case ptBytes:
    case ptBinary: {
      // bytes() of a buffer; of an int it would be that many zero bytes.
      if (!PyObject_CheckBuffer(value)) return nullptr;
      TPyRef bytes(Converted(PyBytes_FromObject(value), kind));
      if (toKind == ptBytes) return bytes.Release();
      return Converted(PyObject_CallOneArg(reinterpret_cast<PyObject*>(PythonClassRefs().Binary), bytes.Get()), kind);
    }
    case ptDate:
    case ptTime:
    case ptDateTime:
      return fromKind == ptUnicode ? DateTimeFromText(value, toKind) : nullptr;
    default:
      return nullptr;
  }
}

uint16_t CursorPythonTypeToDataType(TPythonType kind) {
  switch (kind) {
    case ptLong: return dtInt64;
    case ptFloat: return dtFloat;
    case ptUnicode: return dtString;
    case ptBytes: return dtBytes;
    case ptBinary: return dtBlob;
    case ptDate: return dtDate;
    case ptTime: return dtPyTime;
    case ptDateTime: return dtSQLTimeStamp;
    case ptBool: return dtBoolean;
    default: return dtUnknown;
  }
}
