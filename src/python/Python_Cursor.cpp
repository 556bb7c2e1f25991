#include "python/Python_Cursor.h"

#include <datetime.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "core/LxFunctions.h"
#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "platform/MemoryPages.h"
#include "postgres/PgClasses.h"
#include "python/Python_Connection.h"
#include "python/Python_Errors.h"
#include "python/Python_Objects.h"

namespace {

PyTypeObject* gCursorType = nullptr;               // not owned
TPythonCursorType* gCursorNativeType = nullptr;    // not owned
PyObject* gDecimalClass = nullptr;                 // one reference, for the life of the process
newfunc gDecimalNew = nullptr;  // Decimal's own tp_new when calling it is all that Decimal(text) does
// create_decimal of a decimal context whose precision and exponent limits are
// the largest there are: it makes the Decimal of a text exactly as
// Decimal(text) does, without the keyword parsing and the look-up of the
// thread's context. One reference; nullptr when it could not be made.
PyObject* gCreateExactDecimal = nullptr;
PyObject* gDecimalArgs = nullptr;  // a one-item argument tuple kept for the next call; nullptr while in use
PyObject* gUTC = nullptr;                          // datetime.timezone.utc; one reference

const char* const StateTexts[] = {"NEW",     "PREPARED", "PARAMETERS SET", "EXECUTED",
                                  "FETCHING", "FETCHED",  "CLOSING",        "CLOSED"};

// Microseconds of a day, and the day of the server's epoch (2000-01-01)
// counted from 0001-01-01 as Python's ordinal 1 is.
constexpr int64_t MicrosecondsPerDay = 86400000000LL;
constexpr int64_t PgEpochOrdinal = 730120;  // date(2000, 1, 1).toordinal()

TPyCursorObject* AsCursor(PyObject* self) { return reinterpret_cast<TPyCursorObject*>(self); }

// ---- readers of fetched fields: one per field, chosen when the rows are
// described.
enum TFieldReader : uint16_t {
  frVariant,  // through the record set's variant conversion
  frInt8,
  frInt16,
  frInt32,
  frInt64,
  frUInt8,
  frUInt16,
  frUInt32,
  frUInt64,
  frSingle,
  frFloat,
  frCurrency,
  frBoolean,
  frString,
  frExtString,
  frWideString,
  frExtWideString,
  frMemo,
  frWideMemo,
  frBytes,
  frExtVarBytes,
  frBlob,
  frBinary,
  frNumeric,
  frPgDate,
  frPgTime,
  frPgTimeStamp,
  frPgObjectText,  // any other PostgreSQL value object: its text
  frLargeObject,
  frOid,
  frSQLTimeStamp,
};

// Where BuildRow reads the null flag of a field: at an offset of the record
// buffer (>= 0), or by one of these rules.
enum TNullRule : int32_t {
  nrObject = -1,     // numeric and date-time objects: their own flag, read by FieldToPython
  nrRecordSet = -2,  // other value objects: the record set's rule
  nrData = -3,       // the store's rule for a field of no plain layout
};

// Plain values and blobs: the store's null indicator of the record, a byte
// at DataSize + FieldNo - 1 that is 1 for null. A blob marked null that has
// received data is not null: that case asks the store (TData::GetNull).
int32_t NullRuleOf(TData& data, TFieldDesc* field, TFieldReader reader) {
  if (reader >= frNumeric && reader <= frPgTimeStamp) return nrObject;
  const bool plain = reader <= frBoolean || reader == frString || reader == frOid || reader == frMemo ||
                     reader == frWideMemo || reader == frBlob;
  if (!plain) return nrRecordSet;
  if (field->GetHasParent() || field->GetFieldKind() == fkCalculated || field->GetFieldNo() < 1) return nrData;
  return data.GetDataSize() + field->GetFieldNo() - 1;
}

TFieldReader ReaderOf(TFieldDesc* field) {
  if (auto* lx = dynamic_cast<TLxFieldDesc*>(field))
    if (lx->Converter != nullptr) return frVariant;
  switch (field->GetDataType()) {
    case dtInt8: return frInt8;
    case dtInt16: return frInt16;
    case dtInt32: return field->GetSubDataType() == dtPgOid ? frOid : frInt32;
    case dtSQLTimeStamp: return frSQLTimeStamp;
    case dtInt64: return frInt64;
    case dtUInt8: return frUInt8;
    case dtUInt16: return frUInt16;
    case dtUInt32: return frUInt32;
    case dtUInt64: return frUInt64;
    case dtSingle: return frSingle;
    case dtFloat: return frFloat;
    case dtCurrency: return frCurrency;
    case dtBoolean: return frBoolean;
    case dtString:
    case dtFixedChar:
    case dtGuid: return frString;
    case dtExtString: return frExtString;
    case dtWideString:
    case dtFixedWideChar: return frWideString;
    case dtExtWideString: return frExtWideString;
    case dtMemo: return frMemo;
    case dtWideMemo: return frWideMemo;
    case dtBytes:
    case dtVarBytes: return frBytes;
    case dtExtVarBytes: return frExtVarBytes;
    case dtBlob: return frBlob;
    case dtPgNumeric:
    case dtPgNumericAny: return frNumeric;
    case dtPgDate: return frPgDate;
    case dtPgTime:
    case dtPgTimeTZ: return frPgTime;
    case dtPgTimeStamp:
    case dtPgTimeStampTZ: return frPgTimeStamp;
    case dtPgLargeObject: return frLargeObject;
    default:
      if (field->GetDataType() >= dtPgFirst && field->GetDataType() <= dtPgExtra) return frPgObjectText;
      return frVariant;
  }
}

PyObject* TextToPython(const char* text, size_t length, bool trimTrailing) {
  if (trimTrailing)
    while (length > 0 && text[length - 1] == ' ') --length;
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr);
}

PyObject* WideToPython(const char16_t* text, size_t length, bool trimTrailing) {
  if (trimTrailing)
    while (length > 0 && text[length - 1] == u' ') --length;
  int order = -1;
  return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text), static_cast<Py_ssize_t>(length * 2), nullptr,
                               &order);
}

// callable(arg) through an argument tuple that is used again for the next
// call once nobody else holds it (new reference; arg is taken over).
PyObject* CallWithKeptTuple(PyObject* callable, PyObject* arg) {
  PyObject* args = gDecimalArgs;
  gDecimalArgs = nullptr;
  if (args == nullptr && (args = PyTuple_New(1)) == nullptr) {
    Py_DECREF(arg);
    return nullptr;
  }
  PyTuple_SET_ITEM(args, 0, arg);
  PyObject* result = PyObject_Call(callable, args, nullptr);
  if (Py_REFCNT(args) == 1 && gDecimalArgs == nullptr) {
    PyTuple_SET_ITEM(args, 0, nullptr);
    Py_DECREF(arg);
    gDecimalArgs = args;
  } else {
    Py_DECREF(args);
  }
  return result;
}

// ---- Decimals written in place.
//
// A Decimal of the decimal module's C implementation holds a sign, an
// exponent and a coefficient in words of 19 decimal digits, with room for four
// words inside the object. Parsing the text of a numeric takes the module
// about a thousand instructions; the Decimal of a plain text of at most 76
// significant digits is written into a new object instead, in a few dozen.
// That layout is the implementation's own, not an interface: it is used only
// after ProbeDecimalLayout has found it in Decimals that the module made from
// text, and found the objects made here equal to those in every respect.

struct TDecimalValue {
  uint8_t Flags;
  Py_ssize_t Exponent;
  Py_ssize_t Digits;  // decimal digits of the coefficient, at least 1
  Py_ssize_t Length;  // words in use, at least 1
  Py_ssize_t Allocated;
  uint64_t* Data;
};

constexpr Py_ssize_t DecimalInlineWords = 4;
constexpr size_t DecimalWordDigits = 19;
constexpr size_t DecimalInPlaceDigits = DecimalWordDigits * DecimalInlineWords;

struct TDecimalObject {
  PyObject_HEAD
  Py_hash_t Hash;
  TDecimalValue Value;
  uint64_t Words[DecimalInlineWords];
};

constexpr uint8_t DecimalNegative = 1;
constexpr uint8_t DecimalStaticObject = 16;
constexpr uint8_t DecimalStaticData = 32;

bool gDecimalInPlace = false;  // set once the probe has passed

// A plain decimal text: an optional "-", digits with at most one ".", at
// least one digit.
struct TDecimalParts {
  bool Negative = false;
  Py_ssize_t Exponent = 0;
  Py_ssize_t Digits = 1;
  Py_ssize_t Length = 1;
  uint64_t Words[DecimalInlineWords] = {};
};

// The parts of a plain decimal text as Decimal(text) reads it; false for
// any other text (exponents, NaN, infinities, blanks) and for a coefficient
// of more than 76 significant digits.
bool SplitDecimalText(const char* text, size_t length, TDecimalParts& parts) {
  const char* p = text;
  const char* const end = text + length;
  parts = TDecimalParts{};
  parts.Negative = p < end && *p == '-';
  if (parts.Negative) ++p;
  char digits[DecimalInPlaceDigits];
  size_t count = 0;  // significant digits, leading zeros dropped
  Py_ssize_t fraction = 0;
  bool dot = false;
  bool any = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    any = true;
    if (dot) ++fraction;
    if (count == 0 && c == '0') continue;
    if (count == DecimalInPlaceDigits) return false;
    digits[count++] = c;
  }
  if (!any) return false;
  parts.Exponent = -fraction;
  if (count == 0) return true;  // zero: one digit, one word of 0
  parts.Digits = static_cast<Py_ssize_t>(count);
  parts.Length = static_cast<Py_ssize_t>((count + DecimalWordDigits - 1) / DecimalWordDigits);
  // Words from the least significant end.
  size_t stop = count;
  for (Py_ssize_t w = 0; w < parts.Length; ++w) {
    const size_t start = stop > DecimalWordDigits ? stop - DecimalWordDigits : 0;
    uint64_t word = 0;
    for (size_t i = start; i < stop; ++i) word = word * 10 + static_cast<uint64_t>(digits[i] - '0');
    parts.Words[w] = word;
    stop = start;
  }
  return true;
}

// A new Decimal of parts (new reference).
PyObject* NewDecimalInPlace(const TDecimalParts& parts) {
  auto* type = reinterpret_cast<PyTypeObject*>(gDecimalClass);
  // Every field is written below: a type outside the collector needs no
  // zeroed memory.
  PyObject* o = PyType_IS_GC(type) ? type->tp_alloc(type, 0) : PyObject_New(PyObject, type);
  if (o == nullptr) return nullptr;
  auto* d = reinterpret_cast<TDecimalObject*>(o);
  d->Hash = -1;
  const uint8_t sign = parts.Negative ? DecimalNegative : 0;
  d->Value.Flags = static_cast<uint8_t>(DecimalStaticObject | DecimalStaticData | sign);
  d->Value.Exponent = parts.Exponent;
  d->Value.Digits = parts.Digits;
  d->Value.Length = parts.Length;
  d->Value.Allocated = DecimalInlineWords;
  d->Value.Data = d->Words;
  std::memcpy(d->Words, parts.Words, sizeof(d->Words));
  return o;
}

PyObject* DecimalFromAsciiText(const char* text, size_t length);

// Decimal(text) of ASCII text (new reference).
PyObject* DecimalFromAscii(const char* text, size_t length) {
  if (gDecimalInPlace) {
    TDecimalParts parts;
    if (SplitDecimalText(text, length, parts)) return NewDecimalInPlace(parts);
  }
  return DecimalFromAsciiText(text, length);
}

// Decimal(text) through the decimal module's own reading of the text.
PyObject* DecimalFromAsciiText(const char* text, size_t length) {
  TPyRef s(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
  if (!s) return nullptr;
  std::memcpy(PyUnicode_DATA(s.Get()), text, length);
  if (gCreateExactDecimal != nullptr) return CallWithKeptTuple(gCreateExactDecimal, s.Release());
  if (gDecimalNew == nullptr) return PyObject_CallOneArg(gDecimalClass, s.Get());
  TPyRef args(PyTuple_New(1));
  if (!args) return nullptr;
  PyTuple_SET_ITEM(args.Get(), 0, s.Release());
  return gDecimalNew(reinterpret_cast<PyTypeObject*>(gDecimalClass), args.Get(), nullptr);
}

// Decimal(text): ASCII text through make (DecimalFromAscii, or the decimal
// module's own reading), any other through Decimal itself.
using TDecimalMaker = PyObject* (*)(const char* text, size_t length);
PyObject* DecimalFromText(const std::string& text, TDecimalMaker make = DecimalFromAscii) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 127) {
      TPyRef s(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      return s ? PyObject_CallOneArg(gDecimalClass, s.Get()) : nullptr;
    }
  return make(text.data(), text.size());
}

// The two digits of 0 to 99, one pair after another.
constexpr char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324"
    "25262728293031323334353637383940414243444546474849"
    "50515253545556575859606162636465666768697071727374"
    "75767778798081828384858687888990919293949596979899";

// The text of a finite numeric as TPgNumeric::ToText writes it with ".",
// into buffer; 0 when it would not fit or a digit is out of range (the
// caller then takes the value's own text).
size_t WriteNumericText(const TPgNumeric& n, char* buffer, size_t capacity) {
  const TPgNumeric::TDigitArray& digits = n.GetDigits();
  const int64_t count = static_cast<int64_t>(digits.size());
  const int64_t weight = n.GetWeight();
  const int64_t intGroups = weight >= 0 ? weight + 1 : 0;
  const int64_t fracGroups = std::max<int64_t>(count - weight - 1, 0);
  const int64_t bound = 2 + std::max<int64_t>(intGroups * 4, 1) + std::max<int64_t>(fracGroups * 4, n.GetDScale());
  if (bound > static_cast<int64_t>(capacity)) return 0;
  bool nonZero = false;
  for (uint16_t d : digits) {
    if (d > 9999) return 0;
    nonZero = nonZero || d != 0;
  }
  char* p = buffer;
  if (n.IsNegative() && nonZero) *p++ = '-';
  // A group of four digits as two pairs.
  auto put4 = [&p](uint16_t d) {
    std::memcpy(p, DigitPairs + 2 * (d / 100), 2);
    std::memcpy(p + 2, DigitPairs + 2 * (d % 100), 2);
    p += 4;
  };
  // Integer part, without leading zeros.
  char* const intStart = p;
  for (int64_t i = 0; i <= weight; ++i) {
    const uint16_t d = i < count ? digits[static_cast<size_t>(i)] : 0;
    if (p != intStart)
      put4(d);
    else if (d != 0)
      p = std::to_chars(p, p + 4, d).ptr;
  }
  if (p == intStart) *p++ = '0';
  // Fraction: every digit, trailing zeros dropped, then padded to the scale.
  char* const dot = p++;
  *dot = '.';
  for (int64_t i = weight + 1; i < count; ++i) put4(i < 0 ? 0 : digits[static_cast<size_t>(i)]);
  while (p > dot + 1 && p[-1] == '0') --p;
  while (p - (dot + 1) < n.GetDScale()) *p++ = '0';
  if (p == dot + 1) p = dot;
  return static_cast<size_t>(p - buffer);
}

// The parts of the Decimal of WriteNumericText's text for a finite numeric
// whose coefficient in that text has at most 19 digits, read from its digit
// groups; false for any other (the caller then writes the text).
bool SplitNumeric(const TPgNumeric& n, TDecimalParts& parts) {
  if (n.IsNaN() || n.IsInfinity()) return false;
  // 10^0 to 10^19.
  static constexpr auto Powers = [] {
    std::array<uint64_t, 20> p{};
    p[0] = 1;
    for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  const TPgNumeric::TDigitArray& digits = n.GetDigits();
  const int64_t count = static_cast<int64_t>(digits.size());
  const int64_t weight = n.GetWeight();
  // The text's digits are the groups first..last, the missing ones 0: the
  // integer part from group 0 (none when the weight is negative), the
  // fraction up to the last group.
  const int64_t first = weight >= 0 ? 0 : weight + 1;
  const int64_t last = std::max(weight, count - 1);
  if (last - first + 1 > 5) return false;
  uint64_t c = 0;
  bool nonZero = false;
  for (int64_t i = first; i <= last; ++i) {
    const uint16_t d = i >= 0 && i < count ? digits[static_cast<size_t>(i)] : 0;
    if (d > 9999) return false;
    if (c > (UINT64_MAX - 9999) / 10000) return false;
    c = c * 10000 + d;
    nonZero = nonZero || d != 0;
  }
  // The fraction: its trailing zeros dropped, then padded to the scale.
  const int64_t fraction = 4 * std::max<int64_t>(count - 1 - weight, 0);
  int64_t kept = fraction;
  uint64_t stripped = c;
  while (kept > 0 && stripped % 10 == 0 && stripped != 0) {
    stripped /= 10;
    --kept;
  }
  if (stripped == 0) kept = 0;
  const int64_t scale = std::max<int64_t>(n.GetDScale(), kept);
  if (scale <= fraction) {
    // Only zeros are dropped: twenty of them leave nothing of a 64-bit value.
    const int64_t drop = fraction - scale;
    c = drop < static_cast<int64_t>(Powers.size()) ? c / Powers[static_cast<size_t>(drop)] : 0;
  } else {
    const int64_t pad = scale - fraction;
    if (pad >= 19 || c > (Powers[19] - 1) / Powers[static_cast<size_t>(pad)]) return false;
    c *= Powers[static_cast<size_t>(pad)];
  }
  if (c >= Powers[19]) return false;
  parts = TDecimalParts{};
  parts.Negative = n.IsNegative() && nonZero;
  parts.Exponent = static_cast<Py_ssize_t>(-scale);
  Py_ssize_t digitCount = 1;
  while (digitCount < 19 && c >= Powers[digitCount]) ++digitCount;
  parts.Digits = digitCount;
  parts.Length = 1;
  parts.Words[0] = c;
  return true;
}

// The Decimal of a numeric's text, made from the text by make.
PyObject* NumericFromText(const TPgNumeric& n, TDecimalMaker make) {
  switch (n.GetSign()) {
    case TPgNumeric::NumericNaN: return make("NaN", 3);
    case TPgNumeric::NumericPInf: return make("Infinity", 8);
    case TPgNumeric::NumericNInf: return make("-Infinity", 9);
    default: break;
  }
  char buffer[160];
  const size_t length = WriteNumericText(n, buffer, sizeof(buffer));
  if (length > 0) return make(buffer, length);
  return DecimalFromText(n.GetAsString(), make);
}

PyObject* NumericToPython(const TPgNumeric& n) {
  if (gDecimalInPlace) {
    TDecimalParts parts;
    if (SplitNumeric(n, parts)) return NewDecimalInPlace(parts);
  }
  return NumericFromText(n, DecimalFromAscii);
}

// The rows of one result often share their day: the date of the last day
// converted is kept. Rows are made with the GIL held, which guards it.
struct TLastDay {
  bool Known = false;
  int32_t Days = 0;
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
};
TLastDay gLastDay;

// A tzinfo of seconds east of UTC (new reference).
PyObject* ZoneOf(int32_t seconds) {
  if (seconds == 0) return PyNewRef(gUTC);
  TPyRef delta(PyDelta_FromDSU(0, seconds, 0));
  if (!delta) return nullptr;
  return PyTimeZone_FromOffset(delta.Get());
}

// The calendar date of a day counted from 2000-01-01.
void DayToDate(int32_t days, int32_t& year, int32_t& month, int32_t& day) {
  if (!gLastDay.Known || days != gLastDay.Days) {
    TCustomPgTimeStamp::JulianToDate(days, gLastDay.Year, gLastDay.Month, gLastDay.Day);
    gLastDay.Days = days;
    gLastDay.Known = true;
  }
  year = gLastDay.Year;
  month = gLastDay.Month;
  day = gLastDay.Day;
}

// The parts of server microseconds since 2000-01-01, as Python dates need
// them; DataError outside Python's years.
void SplitPgMicroseconds(int64_t us, int32_t& year, int32_t& month, int32_t& day, int32_t& hour, int32_t& minute,
                         int32_t& second, int32_t& micro) {
  int64_t days = us / MicrosecondsPerDay;
  int64_t time = us % MicrosecondsPerDay;
  if (time < 0) {
    time += MicrosecondsPerDay;
    --days;
  }
  if (days < INT32_MIN || days > INT32_MAX) throw EPythonDataError("timestamp out of range of Python's datetime");
  DayToDate(static_cast<int32_t>(days), year, month, day);
  TCustomPgTimeStamp::MicrosecondsToTime(time, hour, minute, second, micro);
}

void CheckPythonYear(int32_t year) {
  if (year < 1 || year > 9999) throw EPythonDataError(Format("year %d is out of range of Python's datetime", year));
}

PyObject* PgDateToPython(TCustomPgTimeStamp* d) {
  if (d->IsInfinite()) throw EPythonDataError("date out of range of Python's datetime: infinity");
  int32_t y, m, dd;
  d->DecodeDate(y, m, dd);
  CheckPythonYear(y);
  return PyDate_FromDate(y, m, dd);
}

PyObject* PgTimeToPython(TCustomPgTimeStamp* t, bool withZone) {
  int64_t us = t->GetTime();
  // 24:00:00 is the end of the day, which Python's time cannot hold.
  if (us >= MicrosecondsPerDay) throw EPythonDataError("time 24:00:00 is out of range of Python's time");
  const int32_t h = static_cast<int32_t>(us / 3600000000LL);
  const int32_t mi = static_cast<int32_t>(us / 60000000LL % 60);
  const int32_t s = static_cast<int32_t>(us / 1000000 % 60);
  const int32_t micro = static_cast<int32_t>(us % 1000000);
  if (!withZone) return PyTime_FromTime(h, mi, s, micro);
  TPyRef zone(ZoneOf(t->GetZoneOffset()));
  if (!zone) return nullptr;
  return PyDateTimeAPI->Time_FromTime(h, mi, s, micro, zone.Get(), PyDateTimeAPI->TimeType);
}

PyObject* PgTimeStampToPython(TPgTimeStamp* ts) {
  if (ts->IsInfinite()) throw EPythonDataError("timestamp out of range of Python's datetime: infinity");
  int32_t y, m, d, h, mi, s, micro;
  if (!ts->GetWithTimeZone()) {
    DayToDate(ts->GetDays(), y, m, d);
    TCustomPgTimeStamp::MicrosecondsToTime(ts->GetTime(), h, mi, s, micro);
    CheckPythonYear(y);
    return PyDateTime_FromDateAndTime(y, m, d, h, mi, s, micro);
  }
  // The wall-clock time at the value's own offset: the instant stays exact.
  const int32_t offset = ts->GetZoneOffset();
  SplitPgMicroseconds(ts->GetAsUTCMicroseconds() + static_cast<int64_t>(offset) * 1000000, y, m, d, h, mi, s, micro);
  CheckPythonYear(y);
  TPyRef zone(ZoneOf(offset));
  if (!zone) return nullptr;
  return PyDateTimeAPI->DateTime_FromDateAndTime(y, m, d, h, mi, s, micro, zone.Get(), PyDateTimeAPI->DateTimeType);
}

// Money: the stored value is cents / 100; its exact text has two decimals.
PyObject* CurrencyToPython(double value) {
  const double cents = std::nearbyint(value * 100.0);
  if (!std::isfinite(cents) || std::fabs(cents) > 9007199254740992.0)
    throw EPythonDataError("money value out of the exact range");
  const long long c = static_cast<long long>(cents);
  const unsigned long long a = c < 0 ? static_cast<unsigned long long>(-(c + 1)) + 1 : static_cast<unsigned long long>(c);
  std::string text = (c < 0 ? "-" : "") + std::to_string(a / 100) + "." + (a % 100 < 10 ? "0" : "") +
                     std::to_string(a % 100);
  return DecimalFromText(text);
}

// ---- classification of parameter values

bool IsDecimal(PyObject* value) {
  return gDecimalClass != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(gDecimalClass));
}

// The kind a parameter value binds as (the framework's, refined).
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
    case ptUnicode: {
      Py_ssize_t size = 0;
      if (PyUnicode_AsUTF8AndSize(value, &size) == nullptr) throw EPythonError();
      return size;
    }
    case ptBytes:
      return PyBytes_Check(value) ? PyBytes_GET_SIZE(value) : PyObject_Length(value);
    case ptBinary: {
      auto* b = reinterpret_cast<TPyBinaryObject*>(value);
      return b->Value ? b->Value->Length : 0;
    }
    default:
      return 0;
  }
}

// The data type of a parameter kind.
uint16_t KindToDataType(TPythonType kind, Py_ssize_t size) {
  switch (static_cast<int>(kind)) {
    case ptLong: return dtInt64;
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

const char* KindName(TPythonType kind) {
  switch (static_cast<int>(kind)) {
    case ptDecimal: return "decimal.Decimal";
    case ptTimeDelta: return "datetime.timedelta";
    case ptTimeTZ: return "datetime.time";
    case ptDateTimeTZ: return "datetime.datetime";
    default: return PythonTypeName(kind);
  }
}

// The kind that holds both kinds without change, or ptUnknown when none
// does.
TPythonType WidenKind(TPythonType a, TPythonType b) {
  if (a == b) return a;
  auto pair = [&](TPythonType x, TPythonType y) { return (a == x && b == y) || (a == y && b == x); };
  if (pair(ptLong, ptDecimal)) return ptDecimal;
  if (pair(ptLong, ptFloat)) return ptFloat;  // each int checked to be exact as a float
  if (pair(ptDateTime, ptDateTimeTZ) || pair(ptTime, ptTimeTZ)) return ptUnknown;
  return ptUnknown;
}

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

// The plain decimal text of a Decimal ("NaN", "Infinity", "-Infinity" for
// the specials), which the numeric value reads without loss.
std::string DecimalText(PyObject* value) {
  TPyRef finite(PyObject_CallMethod(value, "is_finite", nullptr));
  if (!finite) throw EPythonError();
  TPyRef text;
  if (finite.Get() == Py_True) {
    TPyRef plain(PyUnicode_FromString("f"));
    if (!plain) throw EPythonError();
    text.Reset(PyObject_Format(value, plain.Get()));
  } else {
    TPyRef isNaN(PyObject_CallMethod(value, "is_nan", nullptr));
    if (!isNaN) throw EPythonError();
    if (isNaN.Get() == Py_True) return "NaN";
    TPyRef signed_(PyObject_CallMethod(value, "is_signed", nullptr));
    if (!signed_) throw EPythonError();
    return signed_.Get() == Py_True ? "-Infinity" : "Infinity";
  }
  if (!text) throw EPythonError();
  return PyValueText(text.Get());
}

int64_t DateToPgDays(PyObject* value) {
  TPyRef ordinal(PyObject_CallMethod(value, "toordinal", nullptr));
  if (!ordinal) throw EPythonError();
  const long long o = PyLong_AsLongLong(ordinal.Get());
  if (o == -1 && PyErr_Occurred()) throw EPythonError();
  return o - PgEpochOrdinal;
}

// Seconds of a timedelta (utcoffset), exact to the microsecond.
int64_t DeltaMicroseconds(PyObject* delta) {
  if (!PyDelta_Check(delta)) throw Exception("utcoffset() did not return a timedelta");
  return static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * MicrosecondsPerDay +
         static_cast<int64_t>(PyDateTime_DELTA_GET_SECONDS(delta)) * 1000000 +
         PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

int64_t TimeOfDayMicroseconds(int h, int m, int s, int us) {
  return ((static_cast<int64_t>(h) * 60 + m) * 60 + s) * 1000000 + us;
}

}  // namespace

// Marks the cursor and its connection busy while a statement runs or rows
// are read.
class TStatementScope {
 public:
  explicit TStatementScope(TPythonCursor& cursor) : FCursor(cursor), FConnection(cursor.FConnection) {
    FCursor.FBusy = true;
    if (FConnection) FConnection->EnterStatement();
  }
  ~TStatementScope() {
    FCursor.FBusy = false;
    if (FConnection) FConnection->LeaveStatement();
  }
  TStatementScope(const TStatementScope&) = delete;
  TStatementScope& operator=(const TStatementScope&) = delete;

 private:
  TPythonCursor& FCursor;
  TPythonConnection* FConnection;
};

const char* CursorStateText(TPythonCursorState state) { return state <= psClosed ? StateTexts[state] : "UNKNOWN"; }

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

// ---- TPythonCursor

TPythonCursor::TPythonCursor() = default;

TPythonCursor::~TPythonCursor() {
  try {
    Close();
  } catch (...) {
  }
  Py_CLEAR(FInputSizes);
}

void TPythonCursor::GetErrorArguments(PyObject*& connection, PyObject*& cursor) const {
  cursor = FPyObject ? FPyObject : Py_None;
  connection = FPyObject && AsCursor(FPyObject)->Connection ? AsCursor(FPyObject)->Connection : Py_None;
}

std::unique_ptr<TLxRecordSet> TPythonCursor::RecordSetClass() {
  throw Exception("The RecordSetClass function must be overriden");
}

void TPythonCursor::CreateRecordSet() {
  FRecordSet = RecordSetClass();
  FRecordSet->SetConnection(FConnection->GetLibraryConnection());
  InitRecordSet(*FRecordSet);
}

void TPythonCursor::InitRecordSet(TLxRecordSet& recordSet) {
  recordSet.SetTrimFixedChar(true);
  recordSet.SetProp(prNoExtStrings, false);
  recordSet.SetProp(prAllowLongStrings, true);
  recordSet.SetProp(prFetchAll, true);
  // Object ids come as integers, not as large objects.
  recordSet.SetProp(prOIDAsInt, true);
  // Timestamps as value objects, which tell the infinities from real values.
  recordSet.GetMapRules().AddRule("", 520, -1, -1, -1, -1, dtPgTimeStamp, -1, -1, false, "");
}

void TPythonCursor::CreateCountRecordSet() {
  FCountRecordSet = RecordSetClass();
  FCountRecordSet->SetConnection(FConnection->GetLibraryConnection());
  InitRecordSet(*FCountRecordSet);
  InitCountRecordSet(*FCountRecordSet);
}

void TPythonCursor::InitCountRecordSet(TLxRecordSet& recordSet) {
  recordSet.SetProp(prFetchAll, false);
  recordSet.SetProp(prFieldOrigins, false);
}

PyObject* TPythonCursor::LastRowId() { Py_RETURN_NONE; }

void TPythonCursor::SetSQL(const std::string& text) { FRecordSet->SetSQL(text); }

void TPythonCursor::Attach(TPythonConnection* connection, const std::string& name) {
  FName = name;
  FConnection = connection;
  CreateRecordSet();
  CreateCountRecordSet();
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  connection->AddCursor(this);
  FState = psNew;
}

void TPythonCursor::AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t length) {
  FRecordSet->GetMapRules().AddRule("", dbType, -1, -1, -1, -1, dataType, length, -1, false, "");
}

void TPythonCursor::AddTypeCastByName(const std::string& name, uint16_t dataType, int32_t length) {
  FRecordSet->GetMapRules().AddRule(name, 0, -1, -1, -1, -1, dataType, length, -1, false, "");
}

void TPythonCursor::ClearTypeCast() { FRecordSet->GetMapRules().Clear(); }

void TPythonCursor::ReleaseHeldObjects() {
  for (TSharedObject* o : FHeldObjects) o->Release();
  FHeldObjects.clear();
}

void TPythonCursor::Close() {
  if (FState == psClosing || FState == psClosed) return;
  FState = psClosing;
  if (FConnection != nullptr) FConnection->RemoveCursor(this);
  FConnection = nullptr;
  std::exception_ptr failure;
  if (FRecordSet) {
    try {
      FRecordSet->Close();
      FRecordSet->Unprepare();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (FRecBuf != nullptr && FRecordSet) FRecordSet->FreeRecBuf(FRecBuf);
  FRecBuf = nullptr;
  FFields.clear();
  FReaders.clear();
  FNullAt.clear();
  ReleaseHeldObjects();
  try {
    FRecordSet.reset();
    FCountRecordSet.reset();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (FDescription != nullptr && Py_IsInitialized()) Py_CLEAR(FDescription);
  FRowCount = -1;
  FRowCountKnown = true;
  FState = psClosed;
  if (failure) std::rethrow_exception(failure);
}

bool TPythonCursor::HasRows() {
  if (!FRecordSet || FRowsDropped) return false;
  if (FRecordSet->IsRowReturningCommand()) return true;
  const uint8_t t = FRecordSet->GetCommand()->GetSQLType();
  return t == stSelect || t == stDialectStatement || t == stSelectNoFrom;
}

PyObject* TPythonCursor::GetDescription() { return PyNewRef(FDescription ? FDescription : Py_None); }

bool TPythonCursor::Prepare(const std::string& sql, bool& started, bool reuse) {
  // With autocommit off a transaction is open before every statement, not
  // only when the text changed.
  started = FConnection->BeforeExecute();
  // A query is described again for every execution, unless the statement
  // described for the same text may run again as it is.
  ClearRunFailure();
  FRowsDropped = false;
  const bool same = sql == FSQL;
  const bool rows = HasRows();
  // A statement without rows runs again as it was prepared.
  const bool kept = reuse && same && (!rows || (FState >= psPrepared && !started && CanRunDescribedAgain()));
  if (kept) {
    if (rows) FRecordSet->Close();
  } else if (!same || rows || !reuse) {
    FRecordSet->Close();
    FRecordSet->Unprepare();
    if (FRecBuf != nullptr) FRecordSet->FreeRecBuf(FRecBuf);
    FRecBuf = nullptr;
    FFields.clear();
    FReaders.clear();
    FNullAt.clear();
    Py_CLEAR(FDescription);
    FSQL = sql;
    SetSQL(sql);
  }
  FRecordSet->Prepare();
  FState = psPrepared;
  return kept;
}

void TPythonCursor::SetInputSizes(PyObject* sizes) { Py_XSETREF(FInputSizes, sizes ? PyNewRef(sizes) : nullptr); }

void TPythonCursor::Bind(PyObject* parameters, bool isMany, TPythonParamInfoRec& info) {
  TParamDescs& params = FRecordSet->GetCommand()->GetParams();
  const int32_t count = params.Count();
  info.Params.assign(static_cast<size_t>(count), TPythonParamInfo());
  std::unique_ptr<TPythonSequence> sizes;
  if (FInputSizes != nullptr) {
    sizes = std::make_unique<TPythonSequence>(FInputSizes);
    if (sizes->GetCount() != count) throw Exception(Format("incorrect number of inputsizes, expected %d", count));
    for (int32_t i = 0; i < count; ++i) {
      std::string name;
      PyObject* item = sizes->GetItem(i, name);
      TPythonParamInfo& p = info.Params[static_cast<size_t>(i)];
      if (item == Py_None) continue;
      if (PyLong_Check(item) && !PyBool_Check(item)) {
        p.Kind = ptUnicode;
        p.Size = static_cast<int32_t>(std::min<long long>(PyLong_AsLongLong(item), INT32_MAX));
      } else if (PyType_Check(item)) {
        p.Kind = PythonTypeOfType(reinterpret_cast<PyTypeObject*>(item));
      } else {
        throw Exception("invalid inputsize, must be an `int` or Type Object");
      }
    }
  }
  auto store = [&](int32_t row, int32_t index, PyObject* item) {
    TPytonValueInfo& v = info.Params[static_cast<size_t>(index)].Values[static_cast<size_t>(row)];
    v.Value = item;
    v.Kind = ParamKindOf(item);
    v.Size = ParamSizeOf(item, v.Kind);
  };
  // The keys of the last dict at each position and the parameters they
  // name: the dicts of an executemany mostly repeat one set of key objects,
  // which then need no second lookup by name.
  std::vector<std::pair<TPyRef, int32_t>> keys;
  auto collect = [&](int32_t row, TPythonSequence& s) {
    if (s.GetCount() != count) throw Exception("incorrect number of parameter values");
    if (s.GetKind() != ptDict) {
      std::string name;
      for (int32_t i = 0; i < count; ++i) store(row, i, s.GetItem(i, name));
      return;
    }
    if (keys.size() != static_cast<size_t>(count)) keys.resize(static_cast<size_t>(count));
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    for (int32_t i = 0; i < count && PyDict_Next(s.GetObject(), &at, &key, &item); ++i) {
      auto& known = keys[static_cast<size_t>(i)];
      if (known.first.Get() != key) {
        const std::string name = PyValueText(key);
        const int32_t index = params.FindParamIndex(name);
        if (index < 0) throw Exception(Format("parameter `%s` not found", name));
        known.first.Reset(PyNewRef(key));
        known.second = index;
      }
      store(row, known.second, item);
    }
  };
  info.Sources.push_back(std::make_unique<TPythonSequence>(parameters));
  TPythonSequence& outer = *info.Sources.back();
  if (!isMany) {
    info.Executions = 1;
    for (auto& p : info.Params) p.Values.assign(1, TPytonValueInfo());
    collect(0, outer);
    return;
  }
  if (outer.GetCount() > INT32_MAX) throw Exception("too many parameter sets");
  info.Executions = static_cast<int32_t>(outer.GetCount());
  for (auto& p : info.Params) p.Values.assign(static_cast<size_t>(std::max(info.Executions, 1)), TPytonValueInfo());
  for (int32_t r = 0; r < info.Executions; ++r) {
    std::string name;
    PyObject* item = outer.GetItem(r, name);
    info.Sources.push_back(std::make_unique<TPythonSequence>(item));
    collect(r, *info.Sources.back());
  }
}

void TPythonCursor::ApplyParams(const TPythonParamInfoRec& info, int32_t row) {
  TParamDescs& params = FRecordSet->GetCommand()->GetParams();
  const int32_t first = row < 0 ? 0 : row;
  const int32_t last = row < 0 ? info.Executions - 1 : row;
  const int32_t arraySize = row < 0 ? std::max(info.Executions, 1) : 1;
  ReleaseHeldObjects();
  for (int32_t i = 0; i < params.Count(); ++i) {
    const TPythonParamInfo& p = info.Params[static_cast<size_t>(i)];
    TPythonType kind = p.Kind;
    Py_ssize_t size = kind != ptUnknown && p.Size >= 1 ? p.Size : 0;
    const bool fromSizes = kind != ptUnknown;
    for (int32_t r = first; r <= last && r < static_cast<int32_t>(p.Values.size()); ++r) {
      const TPytonValueInfo& v = p.Values[static_cast<size_t>(r)];
      if (v.Kind == ptNone || v.Kind == ptUnknown) {
        if (kind == ptUnknown && v.Kind == ptNone) kind = ptNone;
      } else if (kind == ptUnknown || kind == ptNone) {
        kind = v.Kind;
      } else if (!fromSizes && kind != v.Kind) {
        const TPythonType wide = WidenKind(kind, v.Kind);
        if (wide == ptUnknown)
          throw Exception(Format("parameter %d has values of the types %s and %s", i + 1, KindName(kind),
                                 KindName(v.Kind)));
        kind = wide;
      }
      size = std::max(size, v.Size);
    }
    uint16_t dataType = KindToDataType(kind, size);
    if (kind == ptNone || kind == ptUnknown) dataType = dtString;
    TParamDesc* param = params.GetItem(i);
    param->SetDataType(dataType);
    param->SetSubDataType(0);
    if (param->GetArraySize() != arraySize) param->SetArraySize(arraySize);
    param->SetNull(true);
    for (int32_t r = first; r <= last; ++r)
      SetParamValue(*param, arraySize < 2 ? 0 : r - first, p.Values[static_cast<size_t>(r)], dataType);
  }
}

void TPythonCursor::SetParamValue(TParamDesc& param, int32_t index, const TPytonValueInfo& v, uint16_t dataType) {
  PyObject* value = v.Value;
  if (v.Kind == ptNone || value == nullptr) {
    param.SetItemNull(index, true);
    return;
  }
  if (KindToDataType(v.Kind, v.Size) == dtUnknown)
    throw Exception(Format("unsupported value type: %s", Py_TYPE(value)->tp_name));
  Variant out;
  auto holdObject = [&](TSharedObject* obj) {
    FHeldObjects.push_back(obj);
    SharedObjectToVariant(obj, out);
  };
  switch (dataType) {
    case dtInt64:
      if (v.Kind != ptLong) throw Exception("invalid param type");
      out = Variant(static_cast<long long>(IntValue(value)));
      break;
    case dtFloat:
      if (v.Kind == ptLong) {
        const int64_t n = IntValue(value);
        if (n > (1LL << 53) || n < -(1LL << 53))
          throw EPythonDataError(Format("integer %lld is not exact as a float", static_cast<long long>(n)));
        out = Variant(static_cast<double>(n));
      } else if (v.Kind == ptFloat) {
        out = Variant(PyFloat_AS_DOUBLE(value));
      } else {
        throw Exception("invalid param type");
      }
      break;
    case dtBoolean:
      if (v.Kind != ptBool) throw Exception("invalid param type");
      out = Variant(value == Py_True);
      break;
    case dtString:
    case dtMemo: {
      if (v.Kind != ptUnicode) throw Exception("invalid param type");
      out = Variant(PyValueText(value));
      break;
    }
    case dtBlob: {
      auto* blob = new TBlob(false);
      FHeldObjects.push_back(blob);
      if (v.Kind == ptBinary) {
        auto* b = reinterpret_cast<TPyBinaryObject*>(value);
        if (b->Value && b->Value->Length > 0) blob->Write(0, b->Value->Length, b->Value->Data);
      } else if (v.Kind == ptBytes) {
        Py_buffer view;
        if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) throw EPythonError();
        try {
          if (view.len > 0) blob->Write(0, view.len, view.buf);
        } catch (...) {
          PyBuffer_Release(&view);
          throw;
        }
        PyBuffer_Release(&view);
      } else {
        throw Exception("invalid param type");
      }
      // Empty bytes are a value, not NULL.
      blob->GetData()->SetIsNull(false);
      SharedObjectToVariant(blob, out);
      break;
    }
    case dtPgNumericAny: {
      if (v.Kind == ptLong) {
        TPyRef text(PyObject_Str(value));
        if (!text) throw EPythonError();
        out = Variant(PyValueText(text.Get()));
      } else if (v.Kind == ptDecimal) {
        out = Variant(DecimalText(value));
      } else {
        throw Exception("invalid param type");
      }
      break;
    }
    case dtPgDate: {
      if (v.Kind != ptDate) throw Exception("invalid param type");
      auto* d = new TPgDate();
      holdObject(d);
      d->SetDays(static_cast<int32_t>(DateToPgDays(value)));
      break;
    }
    case dtPgTime:
    case dtPgTimeTZ: {
      if (v.Kind != ptTime && v.Kind != ptTimeTZ) throw Exception("invalid param type");
      auto* t = new TPgTime();
      holdObject(t);
      t->SetTime(TimeOfDayMicroseconds(PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                                       PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value)));
      if (v.Kind == ptTimeTZ) {
        TPyRef offset(PyObject_CallMethod(value, "utcoffset", nullptr));
        if (!offset) throw EPythonError();
        t->SetWithTimeZone(true);
        if (offset.Get() != Py_None) {
          const int64_t us = DeltaMicroseconds(offset.Get());
          if (us % 1000000 != 0) throw EPythonDataError("a time zone offset with a fraction of a second");
          t->SetZoneOffset(static_cast<int32_t>(us / 1000000));
        }
      }
      break;
    }
    case dtPgTimeStamp:
    case dtPgTimeStampTZ: {
      if (v.Kind != ptDateTime && v.Kind != ptDateTimeTZ) throw Exception("invalid param type");
      const int64_t wall = DateToPgDays(value) * MicrosecondsPerDay +
                           TimeOfDayMicroseconds(PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                                                 PyDateTime_DATE_GET_SECOND(value),
                                                 PyDateTime_DATE_GET_MICROSECOND(value));
      auto* ts = new TPgTimeStamp();
      holdObject(ts);
      if (v.Kind == ptDateTimeTZ) {
        // The instant by the value's own offset (its zone's rule at that
        // wall-clock time), not by the offset of the local zone.
        TPyRef offset(PyObject_CallMethod(value, "utcoffset", nullptr));
        if (!offset) throw EPythonError();
        const int64_t us = offset.Get() == Py_None ? 0 : DeltaMicroseconds(offset.Get());
        ts->SetWithTimeZone(true);
        ts->SetAsUTCMicroseconds(wall - us);
      } else {
        int64_t days = wall / MicrosecondsPerDay;
        int64_t time = wall % MicrosecondsPerDay;
        if (time < 0) {
          time += MicrosecondsPerDay;
          --days;
        }
        ts->SetDays(static_cast<int32_t>(days));
        ts->SetTime(time);
      }
      break;
    }
    case dtPgInterval: {
      if (v.Kind != ptTimeDelta) throw Exception("invalid param type");
      auto* iv = new TPgInterval();
      holdObject(iv);
      iv->SetDays(PyDateTime_DELTA_GET_DAYS(value));
      iv->SetMicroseconds(static_cast<int64_t>(PyDateTime_DELTA_GET_SECONDS(value)) * 1000000 +
                          PyDateTime_DELTA_GET_MICROSECONDS(value));
      break;
    }
    default:
      throw Exception(Format("unsupported value type: %s", KindName(v.Kind)));
  }
  if (param.GetArraySize() > 1 && param.IsObjectDataType() && out.VType() == varByRef) {
    // A blob row of a parameter owns a reference of its own (the parameter
    // releases it when it is cleared or freed); the cursor keeps its own
    // until the execution ends.
    param.SetItemObject(index, VariantToSharedObject(out));
  } else if (param.GetArraySize() > 1) {
    param.SetItemValue(index, out);
  } else {
    param.SetValue(out);
  }
}

void TPythonCursor::Execute(const TPythonParamInfoRec& info) {
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  FRowsDropped = false;
  TLxCommand* command = FRecordSet->GetCommand();
  const int32_t n = std::max(info.Executions, 1);
  int64_t affected = 0;
  const bool hasParams = command->GetParams().Count() > 0 && !info.Params.empty();
  // A statement whose rows nobody reads (INSERT ... RETURNING) stays
  // executed until its cursor is closed: closed first, it runs again.
  auto ready = [&]() {
    if (command->GetCursorState() > csPrepared) command->CloseCursor();
  };
  // Run once per parameter set, a statement that gives rows has them read
  // and dropped before its count is taken.
  auto dropRows = [&]() {
    if (n >= 2 && HasRows()) ready();
  };
  // A statement that gives rows runs once per parameter set, each run's rows
  // read and dropped; a batch of it would leave its rows on the batch.
  if (n >= 2 && hasParams && !HasRows() && command->IsValidBatchSQL()) {
    ApplyParams(info, -1);
    ready();
    FRecordSet->ExecCommand(n, 0);
    Variant v;
    command->GetProp(prRowsAffected, v);
    affected = VarIsEmptyOrNull(v) ? 0 : v.AsInt64();
  } else {
    for (int32_t i = 0; i < n; ++i) {
      if (hasParams) ApplyParams(info, i);
      if (HasRows() && n == 1) break;  // opening the record set runs it
      ready();
      FRecordSet->ExecCommand(1, 0);
      dropRows();
      Variant v;
      command->GetProp(prRowsAffected, v);
      affected += VarIsEmptyOrNull(v) ? 0 : v.AsInt64();
    }
  }
  // The rows of a statement run once per parameter set (executemany of an
  // INSERT ... RETURNING) are read and dropped: the cursor gives no rows of
  // its own then, and opening the record set would run the statement again.
  const bool rowsDropped = n >= 2 && HasRows();
  if (rowsDropped) {
    ready();
    FRowsDropped = true;
  }
  if (HasRows() && !rowsDropped) {
    FRecordSet->Open();
    FRecordSet->SetToBegin();
    // A statement run again as it was prepared keeps its fields, and so its
    // description.
    if (FDescription == nullptr) BuildDescription();
    PrepareFieldReaders();
  } else {
    FRowCount = affected > INT32_MAX ? INT32_MAX : static_cast<int32_t>(affected);
    FRowCountKnown = true;
  }
  ReleaseHeldObjects();
  FState = psExecuted;
}

void TPythonCursor::BuildDescription() {
  Py_CLEAR(FDescription);
  TFieldDescs& fields = FRecordSet->GetFields();
  PyObject* type = reinterpret_cast<PyObject*>(PythonClassRefs().Description);
  int32_t visible = 0;
  for (int32_t i = 0; i < fields.Count(); ++i)
    if (fields.GetItems(i)->GetParentField() == nullptr) ++visible;
  TPyRef tuple(PyCheck(PyTuple_New(visible)));
  int32_t at = 0;
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TFieldDesc* f = fields.GetItems(i);
    if (f->GetParentField() != nullptr) continue;
    TPyRef d(PyCheck(PyObject_CallNoArgs(type)));
    auto* desc = reinterpret_cast<TPyDescriptionObject*>(d.Get());
    SetDescriptionName(desc, f->GetName());
    auto* lx = dynamic_cast<TLxFieldDesc*>(f);
    desc->TypeCode = lx ? lx->DBType : 0;
    const uint16_t t = f->GetDataType();
    if ((t >= dtString && t <= dtFixedWideChar) || t == dtBytes || t == dtExtBytes || t == dtGuid)
      Py_XSETREF(desc->DisplaySize, PyCheck(PyLong_FromLong(f->GetLength())));
    if (t == dtBCD || t == dtFMTBCD || t == dtPgNumeric || t == dtPgNumericAny) {
      Py_XSETREF(desc->Precision, PyCheck(PyLong_FromLong(lx ? lx->DBLength : f->GetLength())));
      Py_XSETREF(desc->Scale, PyCheck(PyLong_FromLong(lx ? lx->DBScale : f->GetScale())));
    }
    Py_XSETREF(desc->InternalSize, PyCheck(PyLong_FromLong(f->GetSize())));
    Py_XSETREF(desc->NullOk, PyNewRef(f->GetRequired() ? Py_False : Py_True));
    PyTuple_SET_ITEM(tuple.Get(), at++, d.Release());
  }
  FDescription = tuple.Release();
}

void TPythonCursor::PrepareFieldReaders() {
  FFields.clear();
  FReaders.clear();
  FNullAt.clear();
  TFieldDescs& fields = FRecordSet->GetFields();
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TFieldDesc* f = fields.GetItems(i);
    if (f->GetParentField() != nullptr) continue;
    const TFieldReader reader = ReaderOf(f);
    FFields.push_back(f);
    FReaders.push_back(reader);
    FNullAt.push_back(NullRuleOf(*FRecordSet, f, reader));
  }
  if (FRecBuf == nullptr) FRecordSet->AllocRecBuf(FRecBuf);
}

PyObject* TPythonCursor::FieldToPython(TFieldDesc* field, uint16_t reader) {
  auto* rec = static_cast<uint8_t*>(FRecBuf);
  const uint8_t* data = rec + field->GetDataOffset();
  // The value object of a field that is not null (BuildRow looked at the
  // null flag): the one its slot holds.
  auto valueObject = [data]() { return TSharedObject::FromHandle(ReadSlotPointer(data)); };
  switch (reader) {
    case frInt8: return PyLong_FromLong(ReadSlotValue<int8_t>(data));
    case frInt16: return PyLong_FromLong(ReadSlotValue<int16_t>(data));
    case frInt32: return PyLong_FromLong(ReadSlotValue<int32_t>(data));
    case frInt64: return PyLong_FromLongLong(ReadSlotValue<int64_t>(data));
    case frOid: return PyLong_FromUnsignedLong(ReadSlotValue<uint32_t>(data));
    case frSQLTimeStamp: {
      const TSQLTimeStamp ts = ReadSlotValue<TSQLTimeStamp>(data);
      const uint16_t sub = field->GetSubDataType();
      if (sub == dtPgTime || sub == dtPgTimeTZ || sub == dtTime)
        return PyTime_FromTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions));
      if (sub == dtPgDate || sub == dtDate) {
        CheckPythonYear(ts.Year);
        return PyDate_FromDate(ts.Year, ts.Month, ts.Day);
      }
      CheckPythonYear(ts.Year);
      return PyDateTime_FromDateAndTime(ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second,
                                        static_cast<int>(ts.Fractions));
    }
    case frUInt16: return PyLong_FromUnsignedLong(ReadSlotValue<uint16_t>(data));
    case frUInt32: return PyLong_FromUnsignedLong(ReadSlotValue<uint32_t>(data));
    case frUInt64: return PyLong_FromUnsignedLongLong(ReadSlotValue<uint64_t>(data));
    case frSingle: return PyFloat_FromDouble(ReadSlotValue<float>(data));
    case frFloat: return PyFloat_FromDouble(ReadSlotValue<double>(data));
    case frCurrency: return CurrencyToPython(ReadSlotValue<double>(data));
    case frBoolean: return PyBool_FromLong(ReadSlotValue<int16_t>(data) != 0);
    case frString:
    case frExtString: {
      const size_t len = ReadSlotWord(rec + field->GetOffset());
      const char* text = reader == frString ? reinterpret_cast<const char*>(data)
                                            : static_cast<const char*>(ReadSlotPointer(data));
      return TextToPython(text ? text : "", text ? len : 0, field->GetFixed());
    }
    case frWideString:
    case frExtWideString: {
      const size_t len = ReadSlotWord(rec + field->GetOffset());
      const char16_t* text = reader == frWideString ? reinterpret_cast<const char16_t*>(data)
                                                    : static_cast<const char16_t*>(ReadSlotPointer(data));
      return WideToPython(text ? text : u"", text ? len : 0, field->GetFixed());
    }
    case frBytes: {
      const size_t len = ReadSlotWord(rec + field->GetOffset());
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(len));
    }
    case frExtVarBytes: {
      const size_t len = ReadSlotWord(rec + field->GetOffset());
      const char* p = static_cast<const char*>(ReadSlotPointer(data));
      return PyBytes_FromStringAndSize(p ? p : "", p ? static_cast<Py_ssize_t>(len) : 0);
    }
    case frMemo:
    case frWideMemo:
    case frBlob: {
      // The blob its slot holds (readers of blob fields only).
      auto* blob = static_cast<TBlob*>(valueObject());
      if (blob == nullptr) Py_RETURN_NONE;
      if (reader == frWideMemo || blob->GetIsUnicode()) {
        const std::u16string text = blob->ReadWideText();
        return WideToPython(text.data(), text.size(), false);
      }
      const int64_t size = blob->GetSize();
      if (size > PY_SSIZE_T_MAX) throw EPythonDataError("value too large");
      if (reader == frBlob) {
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (bytes == nullptr) return nullptr;
        if (size > 0) {
          PrefaultPages(PyBytes_AS_STRING(bytes), static_cast<size_t>(size));
          blob->Read(0, size, PyBytes_AS_STRING(bytes));
        }
        return bytes;
      }
      // A value held in one piece is decoded where it lies.
      PPieceHeader piece = blob->FirstPiece();
      if (piece != nullptr && piece->Next == nullptr && piece->Used == size)
        return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(TLxBlobData::BlobPieceData(piece)),
                                    static_cast<Py_ssize_t>(size), nullptr);
      if (size == 0) return PyUnicode_FromStringAndSize("", 0);
      std::string text(static_cast<size_t>(size), '\0');
      blob->Read(0, size, text.data());
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }
    // Numeric and date-time objects carry their own null flag: BuildRow left
    // it to be read here, with the object.
    case frNumeric: {
      auto* n = ExactOrDerivedCast<TPgNumeric>(valueObject());
      if (n == nullptr || n->GetIsNull()) Py_RETURN_NONE;
      return NumericToPython(*n);
    }
    case frPgDate: {
      auto* t = ExactOrDerivedCast<TPgDate, TCustomPgTimeStamp>(valueObject());
      if (t == nullptr || t->GetIsNull()) Py_RETURN_NONE;
      return PgDateToPython(t);
    }
    case frPgTime: {
      auto* t = ExactOrDerivedCast<TPgTime, TCustomPgTimeStamp>(valueObject());
      if (t == nullptr || t->GetIsNull()) Py_RETURN_NONE;
      return PgTimeToPython(t, t->GetWithTimeZone());
    }
    case frPgTimeStamp: {
      auto* t = ExactOrDerivedCast<TPgTimeStamp, TCustomPgTimeStamp>(valueObject());
      if (t == nullptr || t->GetIsNull()) Py_RETURN_NONE;
      auto* ts = ExactOrDerivedCast<TPgTimeStamp>(t);
      if (ts == nullptr) throw Exception("unsupported value type");
      return PgTimeStampToPython(ts);
    }
    case frPgObjectText: {
      auto* o = dynamic_cast<TPgSharedObject*>(valueObject());
      if (o == nullptr) Py_RETURN_NONE;
      const std::string text = o->GetAsString();
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }
    default: {
      Variant v;
      FRecordSet->GetFieldAsVariant(field, FRecBuf, v);
      switch (v.VType()) {
        case varEmpty:
        case varNull: Py_RETURN_NONE;
        case varBoolean: return PyBool_FromLong(v.AsBoolean());
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64: return PyLong_FromLongLong(v.AsInt64());
        case varSingle:
        case varDouble: return PyFloat_FromDouble(v.AsDouble());
        default: {
          const std::string text = VarToStr(v);
          return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        }
      }
    }
  }
}

PyObject* TPythonCursor::BuildRow() {
  const Py_ssize_t n = static_cast<Py_ssize_t>(FFields.size());
  PyObject* row = PyTuple_New(n);
  if (row == nullptr) return nullptr;
  auto* rec = static_cast<uint8_t*>(FRecBuf);
  bool atomic = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    TFieldDesc* f = FFields[static_cast<size_t>(i)];
    const uint16_t reader = FReaders[static_cast<size_t>(i)];
    const int32_t nullAt = FNullAt[static_cast<size_t>(i)];
    const bool isNull = nullAt >= 0             ? rec[nullAt] == 1 && FRecordSet->TData::GetNull(f, FRecBuf)
                        : nullAt == nrObject    ? false
                        : nullAt == nrRecordSet ? FRecordSet->GetNull(f, FRecBuf)
                                                : FRecordSet->TData::GetNull(f, FRecBuf);
    PyObject* item;
    if (isNull) {
      item = PyNewRef(Py_None);
    } else {
      // Fixed-width values straight from their slot; the rest by their reader.
      const uint8_t* data = rec + f->GetDataOffset();
      switch (reader) {
        case frInt32: item = PyLong_FromLong(ReadSlotValue<int32_t>(data)); break;
        case frInt64: item = PyLong_FromLongLong(ReadSlotValue<int64_t>(data)); break;
        case frFloat: item = PyFloat_FromDouble(ReadSlotValue<double>(data)); break;
        case frBoolean: item = PyNewRef(ReadSlotValue<int16_t>(data) != 0 ? Py_True : Py_False); break;
        default:
          try {
            item = FieldToPython(f, reader);
          } catch (...) {
            Py_DECREF(row);
            throw;
          }
      }
    }
    if (item == nullptr) {
      Py_DECREF(row);
      return nullptr;
    }
    PyTuple_SET_ITEM(row, i, item);
    if (atomic && PyType_IS_GC(Py_TYPE(item)) && PyObject_GC_IsTracked(item)) atomic = false;
  }
  // A row of values that hold no other objects (numbers, text, date-time
  // values, decimals) can be in no reference cycle: it leaves the garbage
  // collector's lists now, as the collector itself would take it out at its
  // next pass.
  if (atomic) PyObject_GC_UnTrack(row);
  return row;
}

PyObject* TPythonCursor::Fetch(int32_t mode, int32_t count) {
  TStatementScope scope(*this);
  TPyRef list;
  TPyRef last;
  int32_t read = 0;
  // The list is made as long as the rows the store holds behind the
  // position (all of them once every row is fetched); rows beyond are
  // appended, and places not filled are cut off at the end.
  Py_ssize_t capacity = 0;
  if (mode != 0) {
    const int64_t held = static_cast<int64_t>(FRecordSet->GetRecordCount()) - FRowNumber;
    capacity = static_cast<Py_ssize_t>(std::max<int64_t>(0, mode == 1 ? std::min<int64_t>(held, count) : held));
    list.Reset(PyCheck(PyList_New(capacity)));
  }
  while (mode == 2 || read < count) {
    FRecordSet->GetNextRecord(FRecBuf);
    if (FRecordSet->GetEOF()) break;
    PyObject* row = BuildRow();
    if (row == nullptr) return nullptr;
    ++FRowNumber;
    if (mode == 0) {
      last.Reset(row);
    } else if (read < capacity) {
      PyList_SET_ITEM(list.Get(), read, row);
    } else if (PyList_Append(list.Get(), row) < 0) {
      Py_DECREF(row);
      return nullptr;
    } else {
      Py_DECREF(row);
    }
    ++read;
  }
  if (read < capacity && PyList_SetSlice(list.Get(), read, capacity, nullptr) < 0) return nullptr;
  FState = FRecordSet->GetEOF() ? psFetched : psFetching;
  if (mode == 0) return last ? last.Release() : PyNewRef(Py_None);
  return list.Release();
}

int32_t TPythonCursor::GetRowCount() {
  if (FState == psClosed) return -1;
  if (FRowCountKnown || !HasRows() || FState < psExecuted) return FRowCount;
  // The rows of a result are counted as they are read, never by running
  // the statement (or a count around it) again: a statement whose rows are
  // read in blocks has its count once the last block is in.
  Variant fetchAll;
  FRecordSet->GetProp(prFetchAll, fetchAll);
  if ((!VarIsEmptyOrNull(fetchAll) && fetchAll.AsBoolean()) || FRecordSet->GetEOF()) {
    FRowCount = FRecordSet->GetRecordCount();
    FRowCountKnown = true;
  }
  return FRowCount;
}

bool TPythonCursor::Scroll(int32_t value, bool absolute) {
  const int64_t target = absolute ? value : static_cast<int64_t>(value) + FRowNumber;
  if (target < 0) return false;
  if (target == 0) {
    FRecordSet->SetToBegin();
    FRowNumber = 0;
    return true;
  }
  const int32_t count = GetRowCount();
  if (count < 0) {
    // Walk towards the target; restore the position when it is not reached.
    TRecBookmark mark;
    FRecordSet->GetBookmark(mark);
    const int32_t savedRow = FRowNumber;
    const bool wasBof = FRecordSet->GetBOF();
    while (FRowNumber < target && !FRecordSet->GetEOF()) {
      FRecordSet->GetNextRecord(nullptr);
      if (!FRecordSet->GetEOF()) ++FRowNumber;
    }
    while (FRowNumber > target && !FRecordSet->GetBOF()) {
      FRecordSet->GetPriorRecord(nullptr);
      --FRowNumber;
    }
    if (FRowNumber != target) {
      if (wasBof)
        FRecordSet->SetToBegin();
      else
        FRecordSet->SetToBookmark(&mark);
      FRowNumber = savedRow;
      return false;
    }
    return true;
  }
  if (target >= count) return false;
  // Position on the record before the target, so that the next fetch
  // returns the target.
  FRecordSet->SetToBegin();
  for (int64_t i = 0; i < target; ++i) FRecordSet->GetNextRecord(nullptr);
  FRowNumber = static_cast<int32_t>(target);
  FState = psFetching;
  return true;
}

PyObject* TPythonCursor::OutputValues() {
  TParamDescs& params = FRecordSet->GetCommand()->GetParams();
  if (params.Count() == 0) Py_RETURN_NONE;
  TPyRef tuple(PyCheck(PyTuple_New(params.Count())));
  for (int32_t i = 0; i < params.Count(); ++i) {
    TParamDesc* p = params.GetItem(i);
    Variant v;
    p->GetValue(v);
    PyObject* item;
    if (VarIsEmptyOrNull(v) || p->GetNull()) {
      item = PyNewRef(Py_None);
    } else {
      switch (v.VType()) {
        case varBoolean: item = PyBool_FromLong(v.AsBoolean()); break;
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64: item = PyLong_FromLongLong(v.AsInt64()); break;
        case varSingle:
        case varDouble: item = PyFloat_FromDouble(v.AsDouble()); break;
        default: {
          const std::string text = VarToStr(v);
          item = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        }
      }
    }
    if (item == nullptr) throw EPythonError();
    PyTuple_SET_ITEM(tuple.Get(), i, item);
  }
  return tuple.Release();
}

PyObject* TPythonCursor::Run(const std::string& sqlText, bool isProcedure, PyObject* parameters, bool isMany) {
  std::string sql = sqlText;
  if (isProcedure) {
    std::string call;
    FRecordSet->GetCommand()->CreateProcCall(sqlText, true, call);
    sql = call;
  }
  TStatementScope scope(*this);
  bool started = false;
  bool succeeded = false;
  PyObject* result = nullptr;
  auto attempt = [&](bool reuse) {
    const bool reused = Prepare(sql, started, reuse);
    try {
      TPythonParamInfoRec info;
      if (parameters != nullptr) Bind(parameters, isMany, info);
      if (isMany && info.Executions == 0) {
        FState = psExecuted;
        FRowCount = 0;
        FRowCountKnown = true;
      } else {
        Execute(info);
      }
    } catch (...) {
      // Refused before any of it ran (its columns changed, or the server
      // lost the statement): described anew, it runs once.
      if (!reused || started || !FailedBeforeRun()) throw;
      ReleaseHeldObjects();
      return false;
    }
    return true;
  };
  try {
    if (!attempt(!isProcedure && !isMany)) attempt(false);
    result = isProcedure ? OutputValues() : PyNewRef(FPyObject);
    succeeded = true;
  } catch (...) {
    ReleaseHeldObjects();
    if (started && FConnection != nullptr) {
      try {
        FConnection->AfterExecuteFailed();
      } catch (...) {
      }
    }
    throw;
  }
  if (started && succeeded && FConnection != nullptr) FConnection->AfterExecuteSucceeded();
  return result;
}

// ---- TPythonPostgreSQLCursor

std::unique_ptr<TLxRecordSet> TPythonPostgreSQLCursor::RecordSetClass() {
  std::unique_ptr<TLxRecordSet> rs = std::make_unique<TPgSQLRecordSet>();
  rs->Init();
  return rs;
}

namespace {
// The engine the command runs on while it is idle outside a transaction.
TPgSQLProtocol* IdleProtocol(TPgSQLCommand* command) {
  TPgSQLConnection* used = command ? command->GetUsedConnection() : nullptr;
  TPgSQLProtocol* p = used ? used->GetProtocol() : nullptr;
  if (!p || p->IsBroken() || p->GetTransactionStatus() != tsIdle || used->GetInTransaction()) return nullptr;
  return p;
}
}  // namespace

bool TPythonPostgreSQLCursor::CanRunDescribedAgain() {
  TLxRecordSet* rs = GetRecordSet();
  auto* command = rs ? dynamic_cast<TPgSQLCommand*>(rs->GetCommand()) : nullptr;
  if (!IdleProtocol(command) || !command->GetPrepared() || command->GetUnprepared()) return false;
  Variant v;
  // The types sent with the Parse come from the values of the last run.
  if (command->GetProp(prParamTypesInParse, v) && !VarIsEmptyOrNull(v) && v.AsBoolean()) return false;
  TPgSQLStatement* st = command->GetStatement();
  return st && st->OnServer && !st->SimpleQuery && !st->StatementName.empty();
}

void TPythonPostgreSQLCursor::ClearRunFailure() {
  TLxRecordSet* rs = GetRecordSet();
  auto* command = rs ? dynamic_cast<TPgSQLCommand*>(rs->GetCommand()) : nullptr;
  if (TPgSQLStatement* st = command && command->GetPrepared() ? command->GetStatement() : nullptr)
    st->FailedBeforeRun = false;
}

bool TPythonPostgreSQLCursor::FailedBeforeRun() {
  TLxRecordSet* rs = GetRecordSet();
  auto* command = rs ? dynamic_cast<TPgSQLCommand*>(rs->GetCommand()) : nullptr;
  TPgSQLStatement* st = command ? command->GetStatement() : nullptr;
  return st && st->FailedBeforeRun && IdleProtocol(command);
}

PyObject* TPythonPostgreSQLCursor::LastRowId() {
  Variant v;
  if (GetRecordSet() == nullptr) Py_RETURN_NONE;
  GetRecordSet()->GetCommand()->GetProp(prLastInsertId, v);
  if (VarIsEmptyOrNull(v)) Py_RETURN_NONE;
  const int64_t id = v.AsInt64();
  if (id == 0) Py_RETURN_NONE;
  return PyLong_FromLongLong(id);
}

// ---- the Python type

namespace {

const TPythonErrorHandler& HandlerOf(PyObject* self) {
  TPythonCursor* native = AsCursor(self)->Native;
  return native ? native->GetErrorHandler() : ModuleErrorHandler();
}

// Reports the exception being handled: DataError for values that do not
// convert, else className.
void RaiseCursorError(const TPythonErrorHandler& handler, const char* className) {
  try {
    throw;
  } catch (const EPythonDataError& e) {
    handler.RaiseErrorMsg("DataError", e.what());
  } catch (const EConvertError& e) {
    handler.RaiseErrorMsg("DataError", e.what());
  } catch (...) {
    handler.RaiseCurrent(className);
  }
}

template <class F>
PyObject* CursorGuard(PyObject* self, const char* className, F&& body) {
  const TPythonErrorHandler& handler = HandlerOf(self);
  try {
    return body();
  } catch (...) {
    // A lost session marks the connection broken before the error goes up.
    try {
      throw;
    } catch (const std::exception& e) {
      TPythonCursor* native = AsCursor(self)->Native;
      if (native != nullptr && native->GetConnection() != nullptr) native->GetConnection()->NoteFailure(e);
    } catch (...) {
    }
    RaiseCursorError(handler, className);
    return nullptr;
  }
}

enum TCheckKind { ckGeneral, ckExecute, ckFetch, ckClose };

TPythonCursor* CheckState(PyObject* self, TCheckKind kind) {
  TPythonCursor* native = AsCursor(self)->Native;
  const TPythonErrorHandler& handler = HandlerOf(self);
  if (native == nullptr || native->GetState() == psClosed || AsCursor(self)->Closed) {
    handler.RaiseErrorMsg("InterfaceError", "the cursor already closed");
    return nullptr;
  }
  if (kind != ckClose) {
    TPythonConnection* connection = native->GetConnection();
    if (connection == nullptr || connection->GetLibraryConnection() == nullptr ||
        !connection->GetLibraryConnection()->GetConnected()) {
      handler.RaiseErrorMsg("InterfaceError", "connection is closed");
      return nullptr;
    }
    if (connection->IsBroken()) {
      handler.RaiseErrorMsg("OperationalError", "the connection is broken");
      return nullptr;
    }
  }
  if (kind != ckClose && native->GetBusy()) {
    handler.RaiseErrorMsg("ProgrammingError", "the cursor is in use by a running statement");
    return nullptr;
  }
  if (kind == ckExecute && native->IsNamed() && native->GetState() > psParamsSet) {
    handler.RaiseErrorMsg("ProgrammingError", "named cursor can not be executed more than once");
    return nullptr;
  }
  if (kind == ckFetch) {
    if (native->GetState() <= psParamsSet) {
      handler.RaiseErrorMsg("ProgrammingError", "cannot fetch from a cursor which is not executed yet");
      return nullptr;
    }
    if (!native->HasRows()) {
      handler.RaiseErrorMsg("ProgrammingError", "the cursor does not return rows");
      return nullptr;
    }
  }
  return native;
}

PyObject* CursorNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* c = AsCursor(self);
  c->Description = PyNewRef(Py_None);
  c->Native = nullptr;
  c->Connection = nullptr;
  c->ArraySize = 1;
  c->Closed = 0;
  return self;
}

int CursorInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"conn", "name", nullptr};
  PyObject* connection = nullptr;
  PyObject* name = Py_None;
  PyTypeObject* connectionType = PythonConnectionTypeObject();
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O", const_cast<char**>(keywords), connectionType, &connection,
                                   &name))
    return -1;
  auto* c = AsCursor(self);
  if (c->Native != nullptr) {
    HandlerOf(self).RaiseErrorMsg("InterfaceError", "the cursor is already initialized");
    return -1;
  }
  TPythonConnection* native = NativeConnectionOf(connection);
  if (native == nullptr || !native->IsOpen()) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", "connection is closed");
    return -1;
  }
  if (name != Py_None && !PyUnicode_Check(name) && !PyBytes_Check(name)) {
    native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "invalid cursor name");
    return -1;
  }
  try {
    const std::string text = PyValueText(name);
    std::unique_ptr<TPythonCursor> cursor = gCursorNativeType->CreateObject();
    cursor->SetPyObject(self);
    Py_XSETREF(c->Connection, PyNewRef(connection));
    cursor->GetErrorHandler().SetErrorHandlerCallable(
        TPyRef(native->GetErrorHandler().GetErrorHandlerCallable()).Get());
    cursor->Attach(native, text);
    c->Native = cursor.release();
  } catch (...) {
    native->GetErrorHandler().RaiseCurrent("OperationalError");
    return -1;
  }
  return 0;
}

void CursorDealloc(PyObject* self) {
  auto* c = AsCursor(self);
  if (TPythonCursor* native = c->Native) {
    TPyErrorKeeper keeper;
    c->Native = nullptr;
    try {
      native->Close();
    } catch (...) {
    }
    delete native;
  }
  Py_CLEAR(c->Description);
  Py_CLEAR(c->Connection);
  Py_TYPE(self)->tp_free(self);
}

PyObject* CursorRepr(PyObject* self) {
  TPythonCursor* native = AsCursor(self)->Native;
  const std::string text = Format("<cursor object at %p; cursor state: %s>", static_cast<void*>(self),
                                  CursorStateText(native ? native->GetState() : psClosed));
  return PyUnicode_FromString(text.c_str());
}

void SyncDescription(PyObject* self, TPythonCursor* native) {
  Py_XSETREF(AsCursor(self)->Description, native->HasRows() ? native->GetDescription() : PyNewRef(Py_None));
}

PyObject* RunFromArgs(PyObject* self, PyObject* args, bool isProcedure) {
  TPythonCursor* native = CheckState(self, ckExecute);
  if (native == nullptr) return nullptr;
  const TPythonErrorHandler& handler = native->GetErrorHandler();
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n == 0) {
    handler.RaiseErrorMsg("ProgrammingError", isProcedure ? "no procedure specified" : "no query specified");
    return nullptr;
  }
  PyObject* operation = PyTuple_GET_ITEM(args, 0);
  const char* invalid = isProcedure ? "invalid procedure specified" : "invalid query specified";
  if (!PyUnicode_Check(operation)) {
    handler.RaiseErrorMsg("ProgrammingError", invalid);
    return nullptr;
  }
  Py_XSETREF(AsCursor(self)->Description, PyNewRef(Py_None));
  return CursorGuard(self, "OperationalError", [&]() -> PyObject* {
    const std::string sql = TrimBlanks(PyValueText(operation));
    if (sql.empty()) {
      handler.RaiseErrorMsg("ProgrammingError", invalid);
      return nullptr;
    }
    TPyRef parameters;
    if (n == 2)
      parameters.Reset(PyNewRef(PyTuple_GET_ITEM(args, 1)));
    else if (n > 2)
      parameters.Reset(PyCheck(PyTuple_GetSlice(args, 1, n)));
    // The parameters are held until the execution ends.
    PyObject* result = native->Run(sql, isProcedure, parameters.Get(), false);
    SyncDescription(self, native);
    return result;
  });
}

PyObject* CursorExecute(PyObject* self, PyObject* args) { return RunFromArgs(self, args, false); }
PyObject* CursorCallProc(PyObject* self, PyObject* args) { return RunFromArgs(self, args, true); }

PyObject* CursorExecuteMany(PyObject* self, PyObject* args) {
  TPythonCursor* native = CheckState(self, ckExecute);
  if (native == nullptr) return nullptr;
  PyObject* operation = nullptr;
  PyObject* rows = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &operation, &rows)) return nullptr;
  Py_XSETREF(AsCursor(self)->Description, PyNewRef(Py_None));
  TPyRef heldRows(PyNewRef(rows));
  return CursorGuard(self, "OperationalError", [&]() -> PyObject* {
    if (!PyUnicode_Check(operation) && !PyBytes_Check(operation)) {
      native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "invalid query specified");
      return nullptr;
    }
    const std::string sql = TrimBlanks(PyValueText(operation));
    if (sql.empty()) {
      native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "cannot execute a cursor with an empty query");
      return nullptr;
    }
    PyObject* result = native->Run(sql, false, rows, true);
    SyncDescription(self, native);
    return result;
  });
}

PyObject* CursorFetchOne(PyObject* self, PyObject*) {
  TPythonCursor* native = CheckState(self, ckFetch);
  if (native == nullptr) return nullptr;
  return CursorGuard(self, "OperationalError", [&]() { return native->Fetch(0, 1); });
}

PyObject* CursorFetchMany(PyObject* self, PyObject* args) {
  int size = 0;
  if (!PyArg_ParseTuple(args, "|i", &size)) return nullptr;
  TPythonCursor* native = CheckState(self, ckFetch);
  if (native == nullptr) return nullptr;
  auto* c = AsCursor(self);
  if (c->ArraySize < 1) c->ArraySize = 1;
  if (size == 0) size = c->ArraySize;
  if (size < 1) size = 1;
  return CursorGuard(self, "OperationalError", [&]() { return native->Fetch(1, size); });
}

PyObject* CursorFetchAll(PyObject* self, PyObject*) {
  TPythonCursor* native = CheckState(self, ckFetch);
  if (native == nullptr) return nullptr;
  return CursorGuard(self, "OperationalError", [&]() { return native->Fetch(2, 0); });
}

PyObject* CursorIter(PyObject* self) {
  if (CheckState(self, ckFetch) == nullptr) return nullptr;
  return PyNewRef(self);
}

PyObject* CursorIterNext(PyObject* self) {
  PyObject* row = CursorFetchOne(self, nullptr);
  if (row == Py_None) {
    Py_DECREF(row);
    return nullptr;
  }
  return row;
}

PyObject* CursorNext(PyObject* self, PyObject*) {
  PyObject* row = CursorIterNext(self);
  if (row == nullptr && PyErr_Occurred() == nullptr) HandlerOf(self).RaiseErrorValue(PyExc_StopIteration, self);
  return row;
}

PyObject* CursorScroll(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"value", "mode", nullptr};
  int value = 0;
  const char* mode = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|z", const_cast<char**>(keywords), &value, &mode)) return nullptr;
  TPythonCursor* native = CheckState(self, ckFetch);
  if (native == nullptr) return nullptr;
  bool absolute = false;
  if (mode != nullptr && !SameTextAscii(mode, "relative")) {
    if (!SameTextAscii(mode, "absolute")) {
      native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "invalid scroll mode");
      return nullptr;
    }
    absolute = true;
  }
  return CursorGuard(self, "OperationalError", [&]() -> PyObject* {
    if (!native->Scroll(value, absolute)) {
      native->GetErrorHandler().RaiseErrorObj(PyExc_IndexError, "invalid scroll value");
      return nullptr;
    }
    return PyNewRef(self);
  });
}

PyObject* CursorSetInputSizes(PyObject* self, PyObject* args) {
  TPythonCursor* native = CheckState(self, ckGeneral);
  if (native == nullptr) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n == 0)
    native->SetInputSizes(nullptr);
  else if (PyTuple_Check(PyTuple_GET_ITEM(args, 0)) || PyList_Check(PyTuple_GET_ITEM(args, 0)))
    native->SetInputSizes(PyTuple_GET_ITEM(args, 0));
  else
    native->SetInputSizes(args);
  Py_RETURN_NONE;
}

PyObject* CursorSetOutputSize(PyObject* self, PyObject* args) {
  int size = 0, column = 0;
  if (!PyArg_ParseTuple(args, "i|i", &size, &column)) return nullptr;
  if (CheckState(self, ckGeneral) == nullptr) return nullptr;
  Py_RETURN_NONE;
}

PyObject* CursorClose(PyObject* self, PyObject*) {
  TPythonCursor* native = CheckState(self, ckClose);
  if (native == nullptr) return nullptr;
  if (native->GetBusy()) {
    native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "the cursor is in use by a running statement");
    return nullptr;
  }
  AsCursor(self)->Closed = 1;
  Py_XSETREF(AsCursor(self)->Description, PyNewRef(Py_None));
  return CursorGuard(self, "ProgrammingError", [&]() -> PyObject* {
    native->Close();
    Py_RETURN_NONE;
  });
}

PyObject* CursorAddTypeCast(PyObject* self, PyObject* args) {
  TPythonCursor* native = CheckState(self, ckGeneral);
  if (native == nullptr) return nullptr;
  return PyAddTypeCast(*native, args, &CursorPythonTypeToDataType);
}

PyObject* CursorClearTypeCast(PyObject* self, PyObject*) {
  TPythonCursor* native = CheckState(self, ckGeneral);
  if (native == nullptr) return nullptr;
  return CursorGuard(self, "OperationalError", [&]() -> PyObject* {
    native->ClearTypeCast();
    Py_RETURN_NONE;
  });
}

PyObject* GetConnectionAttr(PyObject* self, void*) {
  PyObject* c = AsCursor(self)->Connection;
  return PyNewRef(c ? c : Py_None);
}

PyObject* GetRowNumber(PyObject* self, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  if (native == nullptr || AsCursor(self)->Closed || native->GetState() == psNew || native->GetState() == psClosed)
    Py_RETURN_NONE;
  return PyLong_FromLong(native->GetState() > psExecuted ? native->GetRowNumber() : 0);
}

PyObject* GetRowCountAttr(PyObject* self, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  if (native == nullptr || AsCursor(self)->Closed) return PyLong_FromLong(-1);
  if (native->GetBusy()) return PyLong_FromLong(-1);
  return CursorGuard(self, "OperationalError", [&]() { return PyLong_FromLong(native->GetRowCount()); });
}

PyObject* GetLastRowId(PyObject* self, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  if (native == nullptr || native->GetState() == psNew || native->GetState() == psClosed) Py_RETURN_NONE;
  return CursorGuard(self, "OperationalError", [&]() { return native->LastRowId(); });
}

PyObject* GetErrorHandlerAttr(PyObject* self, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  if (native == nullptr) Py_RETURN_NONE;
  return native->GetErrorHandler().GetErrorHandlerCallable();
}

int SetErrorHandlerAttr(PyObject* self, PyObject* value, void*) {
  TPythonCursor* native = AsCursor(self)->Native;
  if (native == nullptr) {
    ModuleErrorHandler().RaiseErrorMsg("InterfaceError", "the cursor already closed");
    return -1;
  }
  if (value != nullptr && value != Py_None && !PyCallable_Check(value)) {
    native->GetErrorHandler().RaiseErrorMsg("ProgrammingError", "the errorhandler must be callable or None");
    return -1;
  }
  native->GetErrorHandler().SetErrorHandlerCallable(value);
  return 0;
}

}  // namespace

TPythonCursorType::TPythonCursorType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

namespace {

// The context behind gCreateExactDecimal: every text is held without
// rounding, and one that is no number raises InvalidOperation as
// Decimal(text) does. It is used only when it makes Decimal itself; without
// it, Decimal is called. False only with a Python error.
bool MakeExactDecimalContext() {
  TPyRef decimal(PyImport_ImportModule("decimal"));
  if (!decimal) return false;
  TPyRef contextClass(PyObject_GetAttrString(decimal.Get(), "Context"));
  TPyRef maxPrec(PyObject_GetAttrString(decimal.Get(), "MAX_PREC"));
  TPyRef maxEmax(PyObject_GetAttrString(decimal.Get(), "MAX_EMAX"));
  TPyRef minEmin(PyObject_GetAttrString(decimal.Get(), "MIN_EMIN"));
  TPyRef invalid(PyObject_GetAttrString(decimal.Get(), "InvalidOperation"));
  if (!contextClass || !maxPrec || !maxEmax || !minEmin || !invalid) {
    PyErr_Clear();
    return true;
  }
  TPyRef kwargs(PyDict_New());
  TPyRef traps(PyList_New(1));
  if (!kwargs || !traps) return false;
  PyList_SET_ITEM(traps.Get(), 0, invalid.Release());
  TPyRef zero(PyLong_FromLong(0));
  if (!zero || PyDict_SetItemString(kwargs.Get(), "prec", maxPrec.Get()) < 0 ||
      PyDict_SetItemString(kwargs.Get(), "Emax", maxEmax.Get()) < 0 ||
      PyDict_SetItemString(kwargs.Get(), "Emin", minEmin.Get()) < 0 ||
      PyDict_SetItemString(kwargs.Get(), "clamp", zero.Get()) < 0 ||
      PyDict_SetItemString(kwargs.Get(), "traps", traps.Get()) < 0)
    return false;
  TPyRef noArgs(PyTuple_New(0));
  if (!noArgs) return false;
  TPyRef context(PyObject_Call(contextClass.Get(), noArgs.Get(), kwargs.Get()));
  TPyRef create(context ? PyObject_GetAttrString(context.Get(), "create_decimal") : nullptr);
  if (!create) {
    PyErr_Clear();
    return true;
  }
  // Only a context that gives Decimal itself, the same value and exponent.
  TPyRef probe(PyObject_CallFunction(create.Get(), "s", "-0.0100"));
  if (!probe || Py_TYPE(probe.Get()) != reinterpret_cast<PyTypeObject*>(gDecimalClass)) {
    PyErr_Clear();
    return true;
  }
  TPyRef text(PyObject_Str(probe.Get()));
  if (!text) return false;
  if (PyUnicode_CompareWithASCIIString(text.Get(), "-0.0100") == 0) gCreateExactDecimal = create.Release();
  return true;
}

}  // namespace

namespace {

// True when the Decimals that the decimal module makes from text have the
// layout that NewDecimalInPlace writes, and the ones it writes are the same
// values in every respect (text, hash, tuple, arithmetic). False with no
// Python error set.
bool ProbeDecimalLayout() {
  if (!PyType_Check(gDecimalClass)) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(gDecimalClass);
  if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(TDecimalObject)) || type->tp_itemsize != 0 ||
      type->tp_alloc == nullptr)
    return false;
  static const char* const texts[] = {
      "0", "-0", "0.00", "-0.0100", "1", "-1", "7.", ".5", "123.4500", "9999999999999999999",
      "10000000000000000000", "-18446744073709551615", "-12345678901234567890.123456789012345678901234567890",
      "0.000000000000000000000000000000000000000001", "000123.000",
      "1234567890123456789012345678901234567890123456789012345678901234567890123456",
      "-999999999999999999999999999999999999999999999999999999999999999999999999999.9"};
  for (const char* text : texts) {
    const size_t length = std::strlen(text);
    TDecimalParts parts;
    if (!SplitDecimalText(text, length, parts)) return false;
    TPyRef made(DecimalFromAsciiText(text, length));
    if (!made || Py_TYPE(made.Get()) != type) {
      PyErr_Clear();
      return false;
    }
    // The module's own object, read through this layout.
    const auto* d = reinterpret_cast<const TDecimalObject*>(made.Get());
    const uint8_t storage = DecimalStaticObject | DecimalStaticData;
    if (d->Value.Data != d->Words || d->Value.Allocated != DecimalInlineWords ||
        (d->Value.Flags & storage) != storage ||
        (d->Value.Flags & ~storage) != (parts.Negative ? DecimalNegative : 0) || d->Value.Exponent != parts.Exponent ||
        d->Value.Digits != parts.Digits || d->Value.Length != parts.Length ||
        std::memcmp(d->Words, parts.Words, static_cast<size_t>(parts.Length) * sizeof(uint64_t)) != 0)
      return false;
    // One written here behaves as the module's own.
    TPyRef mine(NewDecimalInPlace(parts));
    if (!mine) {
      PyErr_Clear();
      return false;
    }
    bool same = PyObject_RichCompareBool(mine.Get(), made.Get(), Py_EQ) == 1 &&
                PyObject_Hash(mine.Get()) == PyObject_Hash(made.Get());
    for (const char* method : {"__str__", "__repr__", "as_tuple", "__neg__", "normalize", "sqrt", "__float__"}) {
      if (!same) break;
      TPyRef a(PyObject_CallMethod(mine.Get(), method, nullptr));
      if (!a) PyErr_Clear();
      TPyRef b(PyObject_CallMethod(made.Get(), method, nullptr));
      if (!b) PyErr_Clear();
      if (!a || !b) {
        same = !a && !b;  // both refused, as the square root of a negative value is
        continue;
      }
      TPyRef as(PyObject_Repr(a.Get()));
      TPyRef bs(PyObject_Repr(b.Get()));
      same = as && bs && PyUnicode_Compare(as.Get(), bs.Get()) == 0;
    }
    if (same) {
      TPyRef sum(PyNumber_Add(mine.Get(), made.Get()));
      TPyRef twice(PyNumber_Add(made.Get(), made.Get()));
      same = sum && twice && PyObject_RichCompareBool(sum.Get(), twice.Get(), Py_EQ) == 1;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    if (!same) return false;
  }
  return true;
}

}  // namespace

PyObject* NumericToDecimal(const TPgNumeric& n) { return NumericToPython(n); }

PyObject* NumericToDecimalByText(const TPgNumeric& n) { return NumericFromText(n, DecimalFromAsciiText); }

bool DecimalsWrittenInPlace() { return gDecimalInPlace; }

bool InitDecimalConversion() {
  if (gDecimalClass == nullptr) {
    TPyRef decimal(PyImport_ImportModule("decimal"));
    if (!decimal) return false;
    gDecimalClass = PyObject_GetAttrString(decimal.Get(), "Decimal");
    if (gDecimalClass == nullptr) return false;
  }
  // Decimal(text) is Decimal's tp_new when Decimal is a type of its own
  // that keeps object's initializer: then that is called directly.
  if (gDecimalNew == nullptr && PyType_Check(gDecimalClass)) {
    auto* decimalType = reinterpret_cast<PyTypeObject*>(gDecimalClass);
    if (decimalType->tp_new != nullptr && decimalType->tp_init == PyBaseObject_Type.tp_init)
      gDecimalNew = decimalType->tp_new;
  }
  if (gCreateExactDecimal == nullptr && !MakeExactDecimalContext()) return false;
  gDecimalInPlace = ProbeDecimalLayout();
  return true;
}

bool TPythonCursorType::InitType(TPythonObjectType* errorType) {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return false;
  }
  if (!InitDecimalConversion()) return false;
  if (gUTC == nullptr) gUTC = PyNewRef(PyDateTime_TimeZone_UTC);
  PyTypeObject* t = FTypeObject.get();
  SetNameAndDoc("cursor", "The `cursor` class represents a database cursor, which is used to manage\r\n"
                          "the context of a fetch operation.");
  t->tp_basicsize = sizeof(TPyCursorObject);
  t->tp_new = CursorNew;
  t->tp_init = CursorInit;
  t->tp_dealloc = CursorDealloc;
  t->tp_repr = CursorRepr;
  t->tp_iter = CursorIter;
  t->tp_iternext = CursorIterNext;
  AddMethod("setinputsizes", CursorSetInputSizes, "Predefines the types of the parameters.", METH_VARARGS);
  AddMethod("execute", CursorExecute, "Prepares and executes a database operation.", METH_VARARGS);
  AddMethod("executemany", CursorExecuteMany, "Executes an operation for every parameter set of a sequence.",
            METH_VARARGS);
  AddMethod("close", CursorClose, "Closes the cursor.", METH_NOARGS);
  AddMethod("fetchone", CursorFetchOne, "Fetches the next row, or None at the end.", METH_NOARGS);
  AddMethod("fetchmany", CursorFetchMany, "Fetches the next rows (arraysize by default).", METH_VARARGS);
  AddMethod("fetchall", CursorFetchAll, "Fetches every remaining row.", METH_NOARGS);
  AddMethod("next", CursorNext, "Fetches the next row; StopIteration at the end.", METH_NOARGS);
  AddMethod("scroll", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CursorScroll)),
            "Moves the position of the cursor (mode 'relative' or 'absolute').", METH_VARARGS | METH_KEYWORDS);
  AddMethod("setoutputsize", CursorSetOutputSize, "Has no effect.", METH_VARARGS);
  AddMethod("addtypecast", CursorAddTypeCast, "Adds a type-cast rule of the cursor.", METH_VARARGS);
  AddMethod("cleartypecast", CursorClearTypeCast, "Removes the type-cast rules of the cursor.", METH_NOARGS);
  if (HasCallProc())
    AddMethod("callproc", CursorCallProc, "Calls a stored procedure with the given parameters.", METH_VARARGS);
  AddMember("arraysize", LxMemberInt, "The number of rows fetchmany returns by default.", 0,
            offsetof(TPyCursorObject, ArraySize));
  AddMember("description", LxMemberObject, "The description of the columns of the result, or None.",
            LxMemberReadOnly, offsetof(TPyCursorObject, Description));
  AddGetSet("connection", GetConnectionAttr, nullptr, "The connection of the cursor.");
  AddGetSet("rownumber", GetRowNumber, nullptr, "The 0-based index of the next row, or None.");
  AddGetSet("rowcount", GetRowCountAttr, nullptr, "The number of rows of the last operation, -1 when unknown.");
  AddGetSet("lastrowid", GetLastRowId, nullptr, "The OID of the last inserted row, or None.");
  AddGetSet("errorhandler", GetErrorHandlerAttr, SetErrorHandlerAttr,
            "The callable that receives the errors of the cursor, or None.");
  if (!TPythonObjectType::InitType(errorType)) return false;
  gCursorType = t;
  gCursorNativeType = this;
  return true;
}

std::unique_ptr<TPythonCursor> TPythonPostgreSQLCursorType::CreateObject() {
  return std::make_unique<TPythonPostgreSQLCursor>();
}

PyTypeObject* PythonCursorTypeObject() { return gCursorType; }
