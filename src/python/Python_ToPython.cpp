// Stored field values into Python objects: one reader per form a value lies
// in (the library's table of data types names the form), chosen once per
// result; the rows; the output values of a procedure call.
#include "python/Python_Values.h"

#include <datetime.h>

#include <climits>
#include <cmath>
#include <string>

#include "core/LxFunctions.h"
#include "core/MemData.h"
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

PyObject* TextToPython(const char* text, size_t length, bool trimTrailing) {
  if (trimTrailing)
    while (length > 0 && text[length - 1] == ' ') --length;
  return PyCheck(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr));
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
    return PyCheck(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(TLxBlobData::BlobPieceData(piece)),
                                        static_cast<Py_ssize_t>(size), nullptr));
  if (size == 0) return PyCheck(PyUnicode_FromStringAndSize("", 0));
  std::string text(static_cast<size_t>(size), '\0');
  blob->Read(0, size, text.data());
  return PyCheck(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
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
  return PyCheck(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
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
    auto* lx = dynamic_cast<TLxFieldDesc*>(f);
    const bool converted = lx != nullptr && lx->Converter != nullptr;
    const TPgDataTypeReaders& type = PgDataTypeReaders(f->GetDataType());
    const TPgStoredForm form = converted ? sfVariant : type.FormOf(f->GetSubDataType());
    columns.push_back({f, FormReaders[form].Read, NullAtOf(recordSet, f, converted ? nuIndicator : type.Null)});
  }
}

PyObject* BuildRow(const std::vector<TPyColumnRead>& columns, uint8_t* rec, TLxRecordSet& recordSet) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(columns.size());
  TPyRef row(PyCheck(PyTuple_New(n)));
  bool atomic = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const TPyColumnRead& c = columns[static_cast<size_t>(i)];
    PyObject* item = IsNull(c, rec, recordSet) ? PyNewRef(Py_None) : c.Read(c.Field, rec, recordSet);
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
