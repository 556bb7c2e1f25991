// Stored field values into Python objects: one reader per form a value lies
// in (the library's table of data types names the form), chosen once per
// result; the rows; the output values of a procedure call.
#include "python/Python_Values.h"

#include <datetime.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "access/LxAccess.h"
#include "core/LxFunctions.h"
#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "platform/MemoryPages.h"
#include "platform/Variant.h"
#include "postgres/PgClasses.h"
#include "python/Python_Decimal.h"

namespace {

PyObject* gUTC = nullptr;  // datetime.timezone.utc; one reference

// Microseconds of a day.
constexpr int64_t MicrosecondsPerDay = 86400000000LL;

// Where BuildRow reads the null flag of a field, besides an indicator byte
// of the record (offsets >= 0).
enum TNullAt : int32_t {
  naObject = -1,     // numeric and date-time objects: their own flag, read by their readers
  naRecordSet = -2,  // the record set's rule
  naData = -3,       // the store's rule for a field of no plain layout
};

// ---- helpers

// A text value of a row as a str. A database whose encoding is SQL_ASCII
// sends its bytes as they are stored, which need not be UTF-8: such a value
// is the data's fault (DataError), not a Python error of the module's own.
PyObject* DecodeText(const char* text, Py_ssize_t length) {
  if (PyObject* s = PyUnicode_DecodeUTF8(text, length, nullptr)) return s;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw EPythonError();
  throw EPythonDataError("A text value of the result is not valid UTF-8: " + PyTakeErrorMessage());
}

PyObject* TextToPython(const char* text, size_t length, bool trimTrailing) {
  if (trimTrailing)
    while (length > 0 && text[length - 1] == ' ') --length;
  return DecodeText(text, static_cast<Py_ssize_t>(length));
}

PyObject* WideToPython(const char16_t* text, size_t length, bool trimTrailing) {
  if (trimTrailing)
    while (length > 0 && text[length - 1] == u' ') --length;
  int order = -1;
  return PyCheck(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text), static_cast<Py_ssize_t>(length * 2),
                                       nullptr, &order));
}

PyObject* VariantToPython(const Variant& v) {
  switch (v.VType()) {
    case varEmpty:
    case varNull: return PyNewRef(Py_None);
    case varBoolean: return PyCheck(PyBool_FromLong(v.AsBoolean()));
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64: return PyCheck(PyLong_FromLongLong(v.AsInt64()));
    case varSingle:
    case varDouble: return PyCheck(PyFloat_FromDouble(v.AsDouble()));
    default: {
      const std::string text = VarToStr(v);
      return PyCheck(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    }
  }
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
  TPyRef delta(PyCheck(PyDelta_FromDSU(0, seconds, 0)));
  return PyCheck(PyTimeZone_FromOffset(delta.Get()));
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
  return PyCheck(PyDate_FromDate(y, m, dd));
}

PyObject* PgTimeToPython(TCustomPgTimeStamp* t, bool withZone) {
  int64_t us = t->GetTime();
  // 24:00:00 is the end of the day, which Python's time cannot hold.
  if (us >= MicrosecondsPerDay) throw EPythonDataError("time 24:00:00 is out of range of Python's time");
  const int32_t h = static_cast<int32_t>(us / 3600000000LL);
  const int32_t mi = static_cast<int32_t>(us / 60000000LL % 60);
  const int32_t s = static_cast<int32_t>(us / 1000000 % 60);
  const int32_t micro = static_cast<int32_t>(us % 1000000);
  if (!withZone) return PyCheck(PyTime_FromTime(h, mi, s, micro));
  TPyRef zone(ZoneOf(t->GetZoneOffset()));
  return PyCheck(PyDateTimeAPI->Time_FromTime(h, mi, s, micro, zone.Get(), PyDateTimeAPI->TimeType));
}

PyObject* PgTimeStampToPython(TPgTimeStamp* ts) {
  if (ts->IsInfinite()) throw EPythonDataError("timestamp out of range of Python's datetime: infinity");
  int32_t y, m, d, h, mi, s, micro;
  if (!ts->GetWithTimeZone()) {
    DayToDate(ts->GetDays(), y, m, d);
    TCustomPgTimeStamp::MicrosecondsToTime(ts->GetTime(), h, mi, s, micro);
    CheckPythonYear(y);
    return PyCheck(PyDateTime_FromDateAndTime(y, m, d, h, mi, s, micro));
  }
  // The wall-clock time at the value's own offset: the instant stays exact.
  const int32_t offset = ts->GetZoneOffset();
  SplitPgMicroseconds(ts->GetAsUTCMicroseconds() + static_cast<int64_t>(offset) * 1000000, y, m, d, h, mi, s, micro);
  CheckPythonYear(y);
  TPyRef zone(ZoneOf(offset));
  return PyCheck(
      PyDateTimeAPI->DateTime_FromDateAndTime(y, m, d, h, mi, s, micro, zone.Get(), PyDateTimeAPI->DateTimeType));
}

// Money: the stored value is cents / 100 as a double (the readers' division
// of the 64-bit amount in cents); its exact text has two decimals. From about
// 7 * 10^15 cents on, neighbouring amounts may share one double
// (90071992547409.92 and .93 do): the amount is the one whose division gives
// the stored double, and a double that two amounts give is refused rather
// than handed out a cent off.
PyObject* CurrencyToPython(double value) {
  const double nearest = std::nearbyint(value * 100.0);
  if (!std::isfinite(nearest) || std::fabs(nearest) > 9007199254740992.0)
    throw EPythonDataError("money value out of the exact range");
  const long long guess = static_cast<long long>(nearest);
  long long c = 0;
  int amounts = 0;
  for (long long candidate = guess - 2; candidate <= guess + 2; ++candidate)
    if (static_cast<double>(candidate) / 100.0 == value) {
      c = candidate;
      ++amounts;
    }
  if (amounts != 1) throw EPythonDataError("money value out of the exact range");
  const unsigned long long a = c < 0 ? static_cast<unsigned long long>(-(c + 1)) + 1 : static_cast<unsigned long long>(c);
  std::string text = (c < 0 ? "-" : "") + std::to_string(a / 100) + "." + (a % 100 < 10 ? "0" : "") +
                     std::to_string(a % 100);
  return DecimalFromText(text);
}

// ---- the readers, one per stored form (TPgStoredForm)

const uint8_t* DataOf(TFieldDesc* field, uint8_t* rec) { return rec + field->GetDataOffset(); }
size_t LengthOf(TFieldDesc* field, uint8_t* rec) { return ReadSlotWord(rec + field->GetOffset()); }
// The value object of a field that is not null (BuildRow looked at the null
// flag): the one its slot holds.
TSharedObject* ObjectOf(TFieldDesc* field, uint8_t* rec) {
  return TSharedObject::FromHandle(ReadSlotPointer(DataOf(field, rec)));
}

PyObject* ReadVariant(TFieldDesc* field, uint8_t* rec, TLxRecordSet& recordSet) {
  Variant v;
  recordSet.GetFieldAsVariant(field, rec, v);
  return VariantToPython(v);
}

template <class T>
PyObject* ReadSigned(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  if constexpr (sizeof(T) == 8)
    return PyCheck(PyLong_FromLongLong(ReadSlotValue<T>(DataOf(field, rec))));
  else
    return PyCheck(PyLong_FromLong(ReadSlotValue<T>(DataOf(field, rec))));
}

template <class T>
PyObject* ReadUnsigned(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  if constexpr (sizeof(T) == 8)
    return PyCheck(PyLong_FromUnsignedLongLong(ReadSlotValue<T>(DataOf(field, rec))));
  else
    return PyCheck(PyLong_FromUnsignedLong(ReadSlotValue<T>(DataOf(field, rec))));
}

template <class T>
PyObject* ReadFloat(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  return PyCheck(PyFloat_FromDouble(ReadSlotValue<T>(DataOf(field, rec))));
}

PyObject* ReadCurrency(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  return CurrencyToPython(ReadSlotValue<double>(DataOf(field, rec)));
}

PyObject* ReadBoolean(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  return PyNewRef(ReadSlotValue<int16_t>(DataOf(field, rec)) != 0 ? Py_True : Py_False);
}

PyObject* ReadString(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  return TextToPython(reinterpret_cast<const char*>(DataOf(field, rec)), LengthOf(field, rec), field->GetFixed());
}

PyObject* ReadExtString(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  const auto* text = static_cast<const char*>(ReadSlotPointer(DataOf(field, rec)));
  return TextToPython(text ? text : "", text ? LengthOf(field, rec) : 0, field->GetFixed());
}

PyObject* ReadWideString(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  return WideToPython(reinterpret_cast<const char16_t*>(DataOf(field, rec)), LengthOf(field, rec), field->GetFixed());
}

PyObject* ReadExtWideString(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  const auto* text = static_cast<const char16_t*>(ReadSlotPointer(DataOf(field, rec)));
  return WideToPython(text ? text : u"", text ? LengthOf(field, rec) : 0, field->GetFixed());
}

PyObject* ReadBytes(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  return PyCheck(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(DataOf(field, rec)),
                                           static_cast<Py_ssize_t>(LengthOf(field, rec))));
}

PyObject* ReadExtVarBytes(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  const auto* p = static_cast<const char*>(ReadSlotPointer(DataOf(field, rec)));
  return PyCheck(PyBytes_FromStringAndSize(p ? p : "", p ? static_cast<Py_ssize_t>(LengthOf(field, rec)) : 0));
}

enum TBlobRead { brText, brWideText, brBytes };

// The blob a field's slot holds: None without one; text as the blob holds
// it (UTF-16 or UTF-8), or its bytes.
PyObject* BlobToPython(TFieldDesc* field, uint8_t* rec, TBlobRead read) {
  auto* blob = static_cast<TBlob*>(ObjectOf(field, rec));
  if (blob == nullptr) return PyNewRef(Py_None);
  if (read == brWideText || blob->GetIsUnicode()) {
    const std::u16string text = blob->ReadWideText();
    return WideToPython(text.data(), text.size(), false);
  }
  const int64_t size = blob->GetSize();
  if (size > PY_SSIZE_T_MAX) throw EPythonDataError("value too large");
  if (read == brBytes) {
    TPyRef bytes(PyCheck(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
    if (size > 0) {
      PrefaultPages(PyBytes_AS_STRING(bytes.Get()), static_cast<size_t>(size));
      blob->Read(0, size, PyBytes_AS_STRING(bytes.Get()));
    }
    return bytes.Release();
  }
  // A value held in one piece is decoded where it lies.
  PPieceHeader piece = blob->FirstPiece();
  if (piece != nullptr && piece->Next == nullptr && piece->Used == size)
    return DecodeText(reinterpret_cast<const char*>(TLxBlobData::BlobPieceData(piece)),
                      static_cast<Py_ssize_t>(size));
  if (size == 0) return PyCheck(PyUnicode_FromStringAndSize("", 0));
  std::string text(static_cast<size_t>(size), '\0');
  blob->Read(0, size, text.data());
  return DecodeText(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* ReadMemo(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) { return BlobToPython(field, rec, brText); }
PyObject* ReadWideMemo(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) { return BlobToPython(field, rec, brWideText); }
PyObject* ReadBlob(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) { return BlobToPython(field, rec, brBytes); }

// Numeric and date-time objects carry their own null flag: BuildRow left it
// to be read here, with the object.
PyObject* ReadNumeric(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  auto* n = ExactOrDerivedCast<TPgNumeric>(ObjectOf(field, rec));
  if (n == nullptr || n->GetIsNull()) return PyNewRef(Py_None);
  return NumericToDecimal(*n);
}

PyObject* ReadPgDate(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  auto* t = ExactOrDerivedCast<TPgDate, TCustomPgTimeStamp>(ObjectOf(field, rec));
  if (t == nullptr || t->GetIsNull()) return PyNewRef(Py_None);
  return PgDateToPython(t);
}

PyObject* ReadPgTime(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  auto* t = ExactOrDerivedCast<TPgTime, TCustomPgTimeStamp>(ObjectOf(field, rec));
  if (t == nullptr || t->GetIsNull()) return PyNewRef(Py_None);
  return PgTimeToPython(t, t->GetWithTimeZone());
}

PyObject* ReadPgTimeStamp(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  auto* t = ExactOrDerivedCast<TPgTimeStamp, TCustomPgTimeStamp>(ObjectOf(field, rec));
  if (t == nullptr || t->GetIsNull()) return PyNewRef(Py_None);
  auto* ts = ExactOrDerivedCast<TPgTimeStamp>(t);
  if (ts == nullptr) throw Exception("unsupported value type");
  return PgTimeStampToPython(ts);
}

PyObject* ReadPgObjectText(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  auto* o = dynamic_cast<TPgSharedObject*>(ObjectOf(field, rec));
  if (o == nullptr) return PyNewRef(Py_None);
  const std::string text = o->GetAsString();
  return DecodeText(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* ReadSQLTimeStamp(TFieldDesc* field, uint8_t* rec, TLxRecordSet&) {
  const TSQLTimeStamp ts = ReadSlotValue<TSQLTimeStamp>(DataOf(field, rec));
  const uint16_t sub = field->GetSubDataType();
  if (sub == dtPgTime || sub == dtPgTimeTZ || sub == dtTime)
    return PyCheck(PyTime_FromTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions)));
  CheckPythonYear(ts.Year);
  if (sub == dtPgDate || sub == dtDate) return PyCheck(PyDate_FromDate(ts.Year, ts.Month, ts.Day));
  return PyCheck(PyDateTime_FromDateAndTime(ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second,
                                            static_cast<int>(ts.Fractions)));
}

struct TFormReader {
  TPgStoredForm Form;
  TPyReadField* Read;
};

// The reader of each stored form, in the order of the forms.
constexpr TFormReader FormReaders[] = {
    {sfVariant, ReadVariant},
    {sfInt8, ReadSigned<int8_t>},
    {sfInt16, ReadSigned<int16_t>},
    {sfInt32, ReadSigned<int32_t>},
    {sfInt64, ReadSigned<int64_t>},
    {sfUInt16, ReadUnsigned<uint16_t>},
    {sfUInt32, ReadUnsigned<uint32_t>},
    {sfUInt64, ReadUnsigned<uint64_t>},
    {sfSingle, ReadFloat<float>},
    {sfFloat, ReadFloat<double>},
    {sfCurrency, ReadCurrency},
    {sfBoolean, ReadBoolean},
    {sfString, ReadString},
    {sfExtString, ReadExtString},
    {sfWideString, ReadWideString},
    {sfExtWideString, ReadExtWideString},
    {sfMemo, ReadMemo},
    {sfWideMemo, ReadWideMemo},
    {sfBlob, ReadBlob},
    {sfBytes, ReadBytes},
    {sfExtVarBytes, ReadExtVarBytes},
    {sfNumeric, ReadNumeric},
    {sfPgDate, ReadPgDate},
    {sfPgTime, ReadPgTime},
    {sfPgTimeStamp, ReadPgTimeStamp},
    {sfPgObjectText, ReadPgObjectText},
    {sfSQLTimeStamp, ReadSQLTimeStamp},
};

constexpr bool EveryFormInOrder() {
  if (std::size(FormReaders) != sfFormCount) return false;
  for (size_t i = 0; i < std::size(FormReaders); ++i)
    if (FormReaders[i].Form != i) return false;
  return true;
}
static_assert(EveryFormInOrder(), "one reader for each stored form, in the order of the forms");

// Where the null flag of field is read: by the type's rule; a value read
// through the field's converter by the record's indicator.
int32_t NullAtOf(TLxRecordSet& recordSet, TFieldDesc* field, TPgNullRule rule) {
  if (rule == nuObject) return naObject;
  if (rule == nuRecordSet) return naRecordSet;
  // The store's null indicator of the record: a byte at DataSize + FieldNo
  // - 1 that is 1 for null. A blob marked null that has received data is
  // not null: that case asks the store (TData::GetNull).
  if (field->GetHasParent() || field->GetFieldKind() == fkCalculated || field->GetFieldNo() < 1) return naData;
  return recordSet.GetDataSize() + field->GetFieldNo() - 1;
}

bool IsNull(const TPyColumnRead& c, uint8_t* rec, TLxRecordSet& recordSet) {
  if (c.NullAt >= 0) return rec[c.NullAt] == 1 && recordSet.TData::GetNull(c.Field, rec);
  if (c.NullAt == naObject) return false;
  if (c.NullAt == naRecordSet) return recordSet.GetNull(c.Field, rec);
  return recordSet.TData::GetNull(c.Field, rec);
}

// ---- columns under a type-cast rule

// The Python kind a value of a rule's target data type reads as.
TPythonType KindOfTarget(uint16_t dataType) {
  switch (dataType) {
    case dtInt8: case dtUInt8: case dtInt16: case dtUInt16: case dtInt32: case dtUInt32: case dtInt64:
    case dtUInt64: return ptLong;
    case dtSingle: case dtFloat: case dtExtended: return ptFloat;
    case dtString: case dtExtString: case dtWideString: case dtExtWideString: case dtFixedChar:
    case dtFixedWideChar: case dtMemo: case dtWideMemo: case dtGuid: return ptUnicode;
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return ptBytes;
    case dtBlob: return ptBinary;
    case dtDate: return ptDate;
    case dtTime: case dtPyTime: case dtPyTimeStampTime: return ptTime;
    case dtDateTime: case dtSQLTimeStamp: return ptDateTime;
    case dtBoolean: return ptBool;
    default: return ptUnknown;
  }
}

// The Python kind the value of a field reads as without a rule: by the form
// it is stored in.
TPythonType NaturalKindOf(TFieldDesc* field) {
  const uint16_t sub = field->GetSubDataType();
  switch (PgDataTypeReaders(field->GetStoredDataType()).FormOf(sub)) {
    case sfInt8: case sfInt16: case sfInt32: case sfInt64: case sfUInt16: case sfUInt32: case sfUInt64:
      return ptLong;
    case sfSingle: case sfFloat: return ptFloat;
    case sfCurrency: case sfNumeric: return ptDecimal;
    case sfBoolean: return ptBool;
    case sfString: case sfExtString: case sfWideString: case sfExtWideString: case sfMemo: case sfWideMemo:
    case sfPgObjectText: return ptUnicode;
    case sfBlob: case sfBytes: case sfExtVarBytes: return ptBytes;
    case sfPgDate: return ptDate;
    case sfPgTime: return ptTime;
    case sfPgTimeStamp: return ptDateTime;
    case sfSQLTimeStamp:
      if (sub == dtPgTime || sub == dtPgTimeTZ || sub == dtTime) return ptTime;
      if (sub == dtPgDate || sub == dtDate) return ptDate;
      return ptDateTime;
    default: return ptUnknown;
  }
}

bool IsDateTimeForm(uint16_t dataType) { return dataType == dtDate || dataType == dtTime || dataType == dtDateTime; }

bool IsTextOrBytesTarget(uint16_t dataType) { return dataType == dtString || dataType == dtBytes; }

// The calendar date of a day number (0001-01-01 being day 1).
void DayNumberToDate(int64_t dayNumber, int32_t& year, int32_t& month, int32_t& day) {
  // Days since 1970-01-01, then the civil calendar of those days.
  const int64_t z = dayNumber - 719163 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int32_t>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

PyObject* TimeToPython(uint32_t hour, uint32_t minute, uint32_t second, uint32_t micro) {
  if (hour > 23 || minute > 59 || second > 59 || micro > 999999)
    throw EPythonDataError(Format("%u:%u:%u.%u is no time of day", hour, minute, second, micro));
  return PyCheck(PyTime_FromTime(static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second),
                                 static_cast<int>(micro)));
}

PyObject* SQLTimeStampToPython(const TSQLTimeStamp& ts) {
  CheckPythonYear(ts.Year);
  if (ts.Month < 1 || ts.Month > 12 || ts.Day < 1 || ts.Day > DaysInAMonth(ts.Year, ts.Month) || ts.Hour > 23 ||
      ts.Minute > 59 || ts.Second > 59 || ts.Fractions > 999999)
    throw EPythonDataError("the value is no date and time");
  return PyCheck(PyDateTime_FromDateAndTime(ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second,
                                            static_cast<int>(ts.Fractions)));
}

PyObject* BytesToBinary(const char* data, Py_ssize_t length) {
  TPyRef bytes(PyCheck(PyBytes_FromStringAndSize(data, length)));
  PyObject* binary = reinterpret_cast<PyObject*>(PythonClassRefs().Binary);
  if (binary == nullptr) return bytes.Release();
  return PyCheck(PyObject_CallOneArg(binary, bytes.Get()));
}

// A value in the internal form of a target data type (the form the
// converters write): text and bytes of length units, a blob, or a fixed
// form at data.
PyObject* TargetToPython(uint16_t target, const uint8_t* data, int32_t length, TBlob* blob) {
  switch (target) {
    case dtString:
      return DecodeText(reinterpret_cast<const char*>(data), length);
    case dtBytes:
      return PyCheck(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), length));
    case dtBlob: {
      if (blob == nullptr) return PyNewRef(Py_None);
      const int64_t size = blob->GetSize();
      if (size > PY_SSIZE_T_MAX) throw EPythonDataError("value too large");
      std::string bytes(static_cast<size_t>(size), '\0');
      if (size > 0) blob->Read(0, size, bytes.data());
      return BytesToBinary(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
    case dtBoolean: return PyNewRef(ReadSlotValue<int16_t>(data) != 0 ? Py_True : Py_False);
    case dtInt8: return PyCheck(PyLong_FromLong(ReadSlotValue<int8_t>(data)));
    case dtUInt8: return PyCheck(PyLong_FromLong(ReadSlotValue<uint8_t>(data)));
    case dtInt16: return PyCheck(PyLong_FromLong(ReadSlotValue<int16_t>(data)));
    case dtUInt16: return PyCheck(PyLong_FromLong(ReadSlotValue<uint16_t>(data)));
    case dtInt32: return PyCheck(PyLong_FromLong(ReadSlotValue<int32_t>(data)));
    case dtUInt32: return PyCheck(PyLong_FromUnsignedLong(ReadSlotValue<uint32_t>(data)));
    case dtInt64: return PyCheck(PyLong_FromLongLong(ReadSlotValue<int64_t>(data)));
    case dtUInt64: return PyCheck(PyLong_FromUnsignedLongLong(ReadSlotValue<uint64_t>(data)));
    case dtSingle: return PyCheck(PyFloat_FromDouble(ReadSlotValue<float>(data)));
    case dtFloat: return PyCheck(PyFloat_FromDouble(ReadSlotValue<double>(data)));
    case dtDate: {
      int32_t y, m, d;
      DayNumberToDate(ReadSlotValue<int32_t>(data), y, m, d);
      CheckPythonYear(y);
      return PyCheck(PyDate_FromDate(y, m, d));
    }
    case dtPyTime: {
      const auto t = ReadSlotValue<TSQLTimeRec>(data);
      return TimeToPython(t.Hour, t.Minute, t.Second, t.Fractions);
    }
    case dtPyTimeStampTime: {
      const auto ts = ReadSlotValue<TSQLTimeStamp>(data);
      return TimeToPython(ts.Hour, ts.Minute, ts.Second, ts.Fractions);
    }
    case dtSQLTimeStamp: return SQLTimeStampToPython(ReadSlotValue<TSQLTimeStamp>(data));
    default: throw EPythonDataError(Format("a value of data type %d cannot be read", static_cast<int>(target)));
  }
}

// A status that leaves the value as the rule asks for it: none; the date or
// the time of a value that has both (the part the target keeps); a text or
// bytes cut to the length the rule gives.
bool AcceptedStatus(TConvertStatus status, int32_t ruleLength, bool ignoreErrors) {
  if (status == csSuccess || status == csDataTruncated || ignoreErrors) return true;
  return ruleLength >= 0 && (status == csStringTooLong || status == csValueTooLong || status == csBinaryTooLong);
}

}  // namespace

enum TPyMappedRoute : uint8_t {
  mrConverter,    // the converter from the stored type to the target
  mrThroughText,  // the stored type's converter to text, then the text's to the target
  mrStored,       // stored as the target type: read in the target's form
  mrUncastable,   // no converter reaches the target: DataError
};

// A column under a type-cast rule: what of the rule the reads need (rules
// may change while a result is read; its columns keep the rule they were
// described with) and how the value reaches the rule's data type.
struct TPyMappedRead {
  TPyMappedRoute Route = mrUncastable;
  uint16_t Target = 0;
  int32_t RuleLength = -1;  // the rule's length, -1 when it gives none
  int32_t DestScale = -1;
  bool IgnoreErrors = false;
  std::string Format;
  const TOnDemandConverter* First = nullptr;   // from the stored type
  const TOnDemandConverter* Second = nullptr;  // from text to the target (mrThroughText)
  TPyReadField* Natural = nullptr;             // the value as it reads without the rule
  // An oid: its 32 stored bits go to the converters as the unsigned value,
  // widened to 64 bits (dtInt64), not as a signed int4.
  bool WidenOid = false;
};

namespace {

// The value's text for a message: its Python text as it reads without the
// rule; empty when that cannot be had.
std::string ValueTextOf(const TPyMappedRead& m, TFieldDesc* field, uint8_t* rec, TLxRecordSet& recordSet) {
  try {
    TPyRef value(m.Natural(field, rec, recordSet));
    TPyRef text(PyCheck(PyObject_Str(value.Get())));
    const char* utf8 = PyUnicode_AsUTF8(text.Get());
    return utf8 ? std::string(utf8) : std::string();
  } catch (const std::exception&) {
    PyErr_Clear();
    return std::string();
  }
}

[[noreturn]] void RaiseMappingError(const TPyMappedRead& m, TFieldDesc* field, uint8_t* rec, TLxRecordSet& rs,
                                    TConvertStatus status) {
  throw EPythonDataError("Field: " + field->GetName() + "\r\n" +
                         ConvertStatusMessage(status, ValueTextOf(m, field, rec, rs)));
}

// The result of one converter: text or bytes of Length units in Data, a
// fixed-size form in Fixed, or a blob.
struct TConverted {
  std::string Data;
  alignas(16) uint8_t Fixed[32] = {};
  int32_t Length = 0;
  TBlob* Blob = nullptr;  // not owned: Held's, or the source's
  TBlob* Held = nullptr;  // one reference
  TConverted() = default;
  TConverted(const TConverted&) = delete;
  TConverted& operator=(const TConverted&) = delete;
  ~TConverted() {
    if (Held) Held->Release();
  }
  const uint8_t* Bytes() const {
    return Data.empty() ? Fixed : reinterpret_cast<const uint8_t*>(Data.data());
  }
};

// Runs converter from the source in info into its target. Text and bytes
// targets get room for the whole value (a value that does not fit is
// converted again with the room it asks for), unless ruleLength gives the
// room. Answers the converter's status.
TConvertStatus RunConverter(const TOnDemandConverter& converter, const TConvertInfo& source, int32_t ruleLength,
                            int32_t guess, TConverted& out) {
  const uint16_t target = converter.TargetType;
  if (target == dtBlob) {
    out.Held = new TBlob();
    void* slot = out.Held->GetHandle();
    TConvertInfo info = source;
    info.Dest = &slot;
    info.DestOffset = 0;
    info.DestLen = 0;
    const TConvertStatus status = converter.GetDataConverter(info);
    // A memo's blob is the value itself (its reference is copied).
    out.Blob = static_cast<TBlob*>(TSharedObject::FromHandle(slot));
    return status;
  }
  if (!IsTextOrBytesTarget(target)) {
    TConvertInfo info = source;
    info.Dest = out.Fixed;
    info.DestOffset = 0;
    info.DestLen = static_cast<int32_t>(sizeof out.Fixed);
    return converter.GetDataConverter(info);
  }
  int64_t room = ruleLength >= 0 ? ruleLength : std::max(guess, 64);
  for (int pass = 0;; ++pass) {
    out.Data.assign(static_cast<size_t>(room) + 1, '\0');
    TConvertInfo info = source;
    info.Dest = out.Data.data();
    info.DestOffset = 0;
    info.DestLen = static_cast<int32_t>(room);
    const TConvertStatus status = converter.GetDataConverter(info);
    const bool cut = status == csStringTooLong || status == csValueTooLong || status == csBinaryTooLong;
    if (cut && ruleLength < 0 && pass < 4 && room < INT32_MAX / 2) {
      room = std::min<int64_t>(std::max<int64_t>(info.SourceLen, room * 2), INT32_MAX / 2);
      continue;
    }
    // Text writers leave the length written in DestLen, byte writers the
    // length of the value in SourceLen.
    const int64_t written = target == dtString ? info.DestLen : info.SourceLen;
    out.Length = static_cast<int32_t>(std::clamp<int64_t>(written, 0, room));
    out.Data.resize(static_cast<size_t>(room));
    return status;
  }
}

// The converter's source for the value of field in rec: the value in its
// internal form (dates and times as the converters read them).
void FillSource(TFieldDesc* field, uint8_t* rec, TLxRecordSet& recordSet, const TPyMappedRead& m, uint8_t* buffer,
                TConvertInfo& info) {
  const uint16_t stored = field->GetStoredDataType();
  void* value = rec + field->GetDataOffset();
  if (IsDateTimeForm(stored)) {
    TData::DateTimeToInternal(value, buffer, stored == dtDate ? dtkDate : stored == dtTime ? dtkTime : dtkDateTime);
    value = buffer;
  }
  info.StringHeap = recordSet.GetStringHeap();
  info.SourceLen = recordSet.GetClass().HasLengthDataType(stored) ? static_cast<int32_t>(LengthOf(field, rec))
                                                                  : field->TFieldDesc::GetLength();
  if (m.WidenOid) {
    const int64_t oid = ReadSlotValue<uint32_t>(static_cast<const uint8_t*>(value));
    std::memcpy(buffer, &oid, sizeof oid);
    value = buffer;
    info.SourceLen = static_cast<int32_t>(sizeof oid);
  }
  info.Source = value;
  info.SourceOffset = 0;
  info.SourceScale = field->GetScale();
  info.DestScale = m.DestScale;
  // The value is written in any case; the status decides what is raised.
  info.IgnoreConvertErrors = true;
  info.Format = m.Format;
  info.FormatSettings = nullptr;
}

// Room for the text or bytes of a value: a blob's size, else the field's.
int32_t RoomGuess(TFieldDesc* field, uint8_t* rec) {
  if (field->GetIsBlob()) {
    auto* blob = static_cast<TBlob*>(ObjectOf(field, rec));
    const int64_t size = blob ? blob->GetSize() : 0;
    return static_cast<int32_t>(std::min<int64_t>(size + 1, INT32_MAX / 2));
  }
  return field->TFieldDesc::GetLength();
}

PyObject* ReadMapped(const TPyColumnRead& c, uint8_t* rec, TLxRecordSet& recordSet) {
  const TPyMappedRead& m = *c.Mapped;
  TFieldDesc* field = c.Field;
  alignas(16) uint8_t buffer[16] = {};
  switch (m.Route) {
    case mrStored: {
      const uint16_t stored = field->GetStoredDataType();
      if (stored == dtBlob) return TargetToPython(dtBlob, nullptr, 0, static_cast<TBlob*>(ObjectOf(field, rec)));
      if (!IsDateTimeForm(stored) && stored != dtSQLTimeStamp) return m.Natural(field, rec, recordSet);
      const uint8_t* data = DataOf(field, rec);
      if (IsDateTimeForm(stored)) {
        TData::DateTimeToInternal(data, buffer, stored == dtDate ? dtkDate : stored == dtTime ? dtkTime : dtkDateTime);
        data = buffer;
      }
      return TargetToPython(m.Target, data, 0, nullptr);
    }
    case mrConverter: {
      TConvertInfo info;
      FillSource(field, rec, recordSet, m, buffer, info);
      TConverted out;
      const TConvertStatus status = RunConverter(*m.First, info, m.RuleLength, RoomGuess(field, rec), out);
      if (!AcceptedStatus(status, m.RuleLength, m.IgnoreErrors)) RaiseMappingError(m, field, rec, recordSet, status);
      return TargetToPython(m.Target, out.Bytes(), out.Length, out.Blob);
    }
    case mrThroughText: {
      TConvertInfo info;
      FillSource(field, rec, recordSet, m, buffer, info);
      TConverted text;
      TConvertStatus status = RunConverter(*m.First, info, -1, RoomGuess(field, rec), text);
      if (status != csSuccess) RaiseMappingError(m, field, rec, recordSet, status);
      TConvertInfo second = info;
      second.Source = text.Data.data();
      second.SourceLen = text.Length;
      second.SourceScale = 0;
      TConverted out;
      status = RunConverter(*m.Second, second, m.RuleLength, text.Length, out);
      if (!AcceptedStatus(status, m.RuleLength, m.IgnoreErrors)) RaiseMappingError(m, field, rec, recordSet, status);
      return TargetToPython(m.Target, out.Bytes(), out.Length, out.Blob);
    }
    case mrUncastable:
    default:
      throw EPythonDataError(Format("Field: %s\r\n%s cannot be read as %s", field->GetName(),
                                    ValueTextOf(m, field, rec, recordSet), PythonTypeName(KindOfTarget(m.Target))));
  }
}

// The stored form a converter takes a field's value in.
uint16_t ConverterSourceOf(uint16_t stored) {
  if (stored == dtVarBytes) return dtBytes;
  if (stored == dtExtVarBytes) return dtExtBytes;
  return stored;
}

// How the column of field is read under its type-cast rule; nullptr when
// no rule applies, or when the rule asks for what the column reads as
// without it.
std::shared_ptr<const TPyMappedRead> MappedReadOf(TLxRecordSet& recordSet, TFieldDesc* field,
                                                  TPyReadField* natural) {
  auto* lx = dynamic_cast<TLxFieldDesc*>(field);
  if (lx == nullptr) return nullptr;
  const TLxMapRules& own = recordSet.GetMapRules();
  TLxConnection* connection = recordSet.GetConnection();
  const TLxMapRules* rules = connection ? &connection->GetMapRules() : nullptr;
  if (own.GetCount() == 0 && (rules == nullptr || rules->GetCount() == 0)) return nullptr;
  const TLxMapRule* rule = FindMapRule(&own, rules, lx->GetName(), lx->DBType, lx->DBLength, lx->DBScale);
  if (rule == nullptr) return nullptr;
  auto m = std::make_shared<TPyMappedRead>();
  m->Target = rule->FieldType;
  m->RuleLength = rule->FieldLength;
  m->DestScale = lx->Converter ? lx->MappedScale : rule->FieldScale;
  m->IgnoreErrors = rule->IgnoreErrors;
  m->Format = rule->Format;
  m->Natural = natural;
  const uint16_t stored = lx->GetStoredDataType();
  TConverterManager* manager = recordSet.GetConverterManager();
  if (stored == dtInt32 && lx->GetSubDataType() == dtPgOid && manager != nullptr) {
    // An oid reads as the unsigned value it is: through the converters of
    // a 64-bit integer, or as it reads without a rule when that is the
    // target.
    if (m->Target == dtInt64 || NaturalKindOf(lx) == KindOfTarget(m->Target)) return nullptr;
    m->WidenOid = true;
    m->First = manager->FindOnDemandConverter(dtInt64, m->Target);
    m->Route = mrConverter;
    if (m->First == nullptr) {
      m->First = manager->FindOnDemandConverter(dtInt64, dtString);
      m->Second = manager->FindOnDemandConverter(dtString, m->Target);
      m->Route = m->First && m->Second ? mrThroughText : mrUncastable;
    }
    return m;
  }
  if (lx->Converter != nullptr) {
    m->Route = mrConverter;
    m->First = lx->Converter;
  } else if (stored == m->Target || (m->Target == dtString && (stored == dtExtString || stored == dtFixedChar))) {
    m->Route = mrStored;
  } else if (NaturalKindOf(lx) == KindOfTarget(m->Target)) {
    return nullptr;
  } else if (manager != nullptr) {
    m->First = manager->FindOnDemandConverter(ConverterSourceOf(stored), dtString);
    m->Second = manager->FindOnDemandConverter(dtString, m->Target);
    m->Route = m->First && m->Second ? mrThroughText : mrUncastable;
  }
  return m;
}

}  // namespace

bool InitResultConversions() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) return false;
  if (gUTC == nullptr) gUTC = PyNewRef(PyDateTime_TimeZone_UTC);
  return InitDecimalConversion();
}

void PrepareColumnReads(TLxRecordSet& recordSet, std::vector<TPyColumnRead>& columns) {
  columns.clear();
  TFieldDescs& fields = recordSet.GetFields();
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TFieldDesc* f = fields.GetItems(i);
    if (f->GetParentField() != nullptr) continue;
    const TPgDataTypeReaders& type = PgDataTypeReaders(f->GetStoredDataType());
    TPyReadField* natural = FormReaders[type.FormOf(f->GetSubDataType())].Read;
    std::shared_ptr<const TPyMappedRead> mapped = MappedReadOf(recordSet, f, natural);
    // A value read through a rule asks the record set whether it is null.
    columns.push_back({f, natural, mapped ? naRecordSet : NullAtOf(recordSet, f, type.Null), std::move(mapped)});
  }
}

PyObject* BuildRow(const std::vector<TPyColumnRead>& columns, uint8_t* rec, TLxRecordSet& recordSet) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(columns.size());
  TPyRef row(PyCheck(PyTuple_New(n)));
  bool atomic = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const TPyColumnRead& c = columns[static_cast<size_t>(i)];
    PyObject* item = IsNull(c, rec, recordSet) ? PyNewRef(Py_None)
                     : c.Mapped                    ? ReadMapped(c, rec, recordSet)
                                                   : c.Read(c.Field, rec, recordSet);
    PyTuple_SET_ITEM(row.Get(), i, item);
    if (atomic && PyType_IS_GC(Py_TYPE(item)) && PyObject_GC_IsTracked(item)) atomic = false;
  }
  // A row of values that hold no other objects (numbers, text, date-time
  // values, decimals) can be in no reference cycle: it leaves the garbage
  // collector's lists now, as the collector itself would take it out at its
  // next pass.
  if (atomic) PyObject_GC_UnTrack(row.Get());
  return row.Release();
}
