// Date and time converters: dtDate, dtTime, dtDateTime, dtSQLTimeStamp and
// dtSQLTimeStampOffset to each other, to text, memos, bytes and variants.
//
// Only dtSQLTimeStampOffset carries a zone: one is attached, and a value
// with a zone brought to local time, with the machine's offset at the
// moment of the conversion. A value a target cannot hold gives 14 or 15
// (the date-time value 0, 1899-12-30 00:00:00, stands in with
// IgnoreConvertErrors); a target that keeps only the date or the time of a
// value that has both reports 3.
//
// Timestamps are converted in whole microseconds, without a detour through
// floating point; Fractions counts microseconds.
#include "core/LxFunctions.h"
#include "core/MemUtils.h"
#include "datatypemap/LxDataTypeMap.h"
#include "platform/Unicode.h"

using namespace DataTypeMapDetail;

namespace {

using C = TDataConverters;

const int64_t MaxDay = DayNumber(9999, 12, 31);

// ---- Reading the source

// A date or time value as a day number and milliseconds, with its reading
// status; invalid values are replaced by their substitutes.
struct TSourceValue {
  TConvertStatus Status = csSuccess;
  int64_t Day = DateDelta;
  int32_t MSec = 0;
};

TSourceValue ReadDate(const TConvertInfo& info) {
  TSourceValue v;
  int32_t day = Load<int32_t>(info.Source);
  if (day <= 0 || day > MaxDay)
    v.Status = csInvalidDateTimeValue;
  else
    v.Day = day;
  return v;
}

TSourceValue ReadTime(const TConvertInfo& info) {
  TSourceValue v;
  int32_t ms = Load<int32_t>(info.Source);
  if (ms < 0)
    v.Status = csInvalidDateTimeValue;
  else
    v.MSec = ms;
  return v;
}

// needsCalendar: the target needs a calendar date, so a day number below 1
// is invalid too.
TSourceValue ReadDateTime(const TConvertInfo& info, bool needsCalendar) {
  TSourceValue v;
  double value = Load<double>(info.Source);
  if (!(value > -9.2E18 && value < 9.2E18)) {
    v.Status = csInvalidDateTimeValue;
    return v;
  }
  int64_t m = static_cast<int64_t>(value);
  int64_t day = m / MSecsPerDay;
  int64_t ms = m % MSecsPerDay;
  if (day < (needsCalendar ? 1 : 0) || day > MaxDay)
    v.Status = csInvalidDateTimeValue;
  else
    v.Day = day;
  if (ms < 0)
    v.Status = csInvalidDateTimeValue;
  else
    v.MSec = static_cast<int32_t>(ms);
  return v;
}

// A validated copy of a timestamp record; one whose fraction reaches a
// second is invalid too.
TConvertStatus ReadSQLTimeStamp(const void* source, TSQLTimeStamp& ts) {
  ts = Load<TSQLTimeStamp>(source);
  TConvertStatus status = C::ValidateSQLTimeStamp(ts);
  if (status == csSuccess && ts.Fractions > 999999) {
    ts = ::DateTimeToSQLTimeStamp(0);
    status = csInvalidSQLTimeStampValue;
  }
  return status;
}

// The day and milliseconds of a (valid) record, rounded to the millisecond.
TSourceValue TimeStampValue(const TSQLTimeStamp& ts, TConvertStatus status) {
  TSourceValue v;
  v.Status = status;
  int64_t day, usec;
  SQLTimeStampToDayUSec(ts, day, usec);
  int64_t ms = (usec + 500) / 1000;
  if (ms >= MSecsPerDay) {
    ms -= MSecsPerDay;
    ++day;
  }
  v.Day = day;
  v.MSec = static_cast<int32_t>(ms);
  return v;
}

// Shifts a record by a number of minutes; false when the result leaves the
// years 1 to 9999.
bool ShiftSQLTimeStamp(TSQLTimeStamp& ts, int64_t minutes) {
  int64_t day, usec;
  SQLTimeStampToDayUSec(ts, day, usec);
  return DayUSecToSQLTimeStamp(day, usec + minutes * 60 * 1000000, ts);
}

TSQLTimeStamp TimeStampPart(const TSQLTimeStampOffset& tso) {
  TSQLTimeStamp ts;
  std::memcpy(&ts, &tso, sizeof ts);
  return ts;
}

// A dtSQLTimeStampOffset source in local time, validated.
TConvertStatus ReadLocalSQLTimeStamp(const TConvertInfo& info, TSQLTimeStamp& ts) {
  TSQLTimeStampOffset tso = Load<TSQLTimeStampOffset>(info.Source);
  TConvertStatus status = ReadSQLTimeStamp(&tso, ts);
  if (status != csSuccess) return status;
  int64_t shift = static_cast<int64_t>(GetCurrentUtcOffsetMinutes()) - SQLTimeStampOffsetMinutes(tso);
  if (!ShiftSQLTimeStamp(ts, shift)) {
    ts = ::DateTimeToSQLTimeStamp(0);
    return csInvalidSQLTimeStampValue;
  }
  return csSuccess;
}

template <uint16_t Source>
TSourceValue ReadSource(const TConvertInfo& info, bool needsCalendar) {
  if constexpr (Source == dtDate) {
    return ReadDate(info);
  } else if constexpr (Source == dtTime) {
    return ReadTime(info);
  } else if constexpr (Source == dtDateTime) {
    return ReadDateTime(info, needsCalendar);
  } else if constexpr (Source == dtSQLTimeStamp) {
    TSQLTimeStamp ts;
    TConvertStatus status = ReadSQLTimeStamp(info.Source, ts);
    return TimeStampValue(ts, status);
  } else {
    TSQLTimeStamp ts;
    TConvertStatus status = ReadLocalSQLTimeStamp(info, ts);
    return TimeStampValue(ts, status);
  }
}

TDateTime ValueToDateTime(const TSourceValue& v) {
  return MemUtils::TimeStampToDateTime(TTimeStamp{v.MSec, static_cast<int32_t>(v.Day)});
}

// ---- Writing

// Writes a record (and the local offset for dtSQLTimeStampOffset) when the
// status allows it.
template <uint16_t Target>
TConvertStatus StoreTimeStamp(TConvertInfo& info, const TSQLTimeStamp& ts, TConvertStatus status) {
  if (status != csSuccess && !info.IgnoreConvertErrors) return status;
  if constexpr (Target == dtSQLTimeStamp) {
    Store<TSQLTimeStamp>(info.Dest, ts);
  } else {
    TSQLTimeStampOffset tso{};
    std::memcpy(&tso, &ts, sizeof ts);
    SetSQLTimeStampOffsetMinutes(tso, GetCurrentUtcOffsetMinutes());
    Store<TSQLTimeStampOffset>(info.Dest, tso);
  }
  return status;
}

// The record of a day and milliseconds (an invalid value has its
// substitutes in place).
TConvertStatus ValueToSQLTimeStamp(const TSourceValue& v, TSQLTimeStamp& ts) {
  TConvertStatus status = v.Status;
  if (!DayUSecToSQLTimeStamp(v.Day, static_cast<int64_t>(v.MSec) * 1000, ts)) {
    ts = ::DateTimeToSQLTimeStamp(0);
    status = csInvalidDateTimeValue;
  }
  return status;
}

// The text of a timestamp record, formatted as it is (not validated).
template <uint16_t Source>
TConvertStatus TimeStampText(const TConvertInfo& info, const std::string& format, std::string& text) {
  const TFormatSettings& defaults = DefaultFormatSettings();
  if constexpr (Source == dtSQLTimeStamp) {
    TSQLTimeStamp ts = Load<TSQLTimeStamp>(info.Source);
    return C::SQLTimeStampToStrFmt(ts, info.SourceScale, info.FormatSettings ? *info.FormatSettings : defaults,
                                   format, text);
  } else {
    static_assert(Source == dtSQLTimeStampOffset);
    TSQLTimeStampOffset tso = Load<TSQLTimeStampOffset>(info.Source);
    TConvertStatus status = C::SQLTimeStampToStrFmt(TimeStampPart(tso), info.SourceScale, defaults, format, text);
    text += ' ';
    text += SQLTimeStampOffsetZoneToStr(tso);
    return status;
  }
}

// The text of a source, with the reading status (an invalid date, time or
// date-time gives the empty text and 14).
template <uint16_t Source>
TConvertStatus SourceText(const TConvertInfo& info, const std::string& format, std::string& text) {
  if constexpr (Source == dtSQLTimeStamp || Source == dtSQLTimeStampOffset) {
    // A picture that needs a calendar date (a weekday) finds none in an
    // invalid record.
    try {
      return TimeStampText<Source>(info, format, text);
    } catch (const EConvertError&) {
      text.clear();
      return csInvalidSQLTimeStampValue;
    }
  } else {
    const TFormatSettings& defaults = DefaultFormatSettings();
    TSourceValue v = ReadSource<Source>(info, true);
    text.clear();
    if (v.Status != csSuccess) return v.Status;
    TDateTime value = ValueToDateTime(v);
    if (!format.empty())
      text = FormatDateTime(format, value, defaults);
    else if constexpr (Source == dtDate)
      text = DateToStr(value, defaults);
    else if constexpr (Source == dtTime)
      text = TimeToStr(value, defaults);
    else
      text = DateTimeToStr(value, defaults);
    return csSuccess;
  }
}

constexpr size_t RecordSize(uint16_t source) {
  return source == dtDate || source == dtTime ? 4
         : source == dtDateTime               ? 8
         : source == dtSQLTimeStamp           ? sizeof(TSQLTimeStamp)
                                              : sizeof(TSQLTimeStampOffset);
}

template <uint16_t Source, uint16_t Target>
TConvertStatus DateTimeTo(TConvertInfo& info) {
  const bool ignore = info.IgnoreConvertErrors;
  if constexpr (Target == dtBytes || Target == dtVarBytes || Target == dtExtBytes || Target == dtExtVarBytes ||
                Target == dtBlob) {
    return C::WriteValueBytes(info, info.Source, static_cast<int32_t>(RecordSize(Source)), Target);
  } else if constexpr (Target == dtString || Target == dtWideString || Target == dtExtString ||
                       Target == dtExtWideString || Target == dtMemo || Target == dtWideMemo) {
    std::string format = C::FitDateTimeFormat(info.Format, info.DestLen);
    std::string text;
    TConvertStatus st = SourceText<Source>(info, format, text);
    TConvertStatus written;
    int32_t len = static_cast<int32_t>(text.size());
    if constexpr (Target == dtMemo) {
      written = C::WriteMemoText(info, text.data(), len, TMemoKind::Ansi);
    } else if constexpr (Target == dtWideMemo) {
      std::u16string wide = Utf8ToUtf16(text);
      written = C::WriteMemoText(info, wide.data(), static_cast<int32_t>(wide.size()), TMemoKind::Unicode);
    } else {
      written = C::WriteTextValue(info, text.data(), len, Target);
      if (written == csStringTooLong) written = csValueTooLong;
    }
    return st != csSuccess ? st : written;
  } else if constexpr (Target == dtVariant) {
    // An invalid value has its substitutes in place.
    TSourceValue v = ReadSource<Source>(info, true);
    if (v.Status != csSuccess && !ignore) return v.Status;
    VariantObjectAt(info.Dest)->SetValue(VarFromDateTime(ValueToDateTime(v)));
    return v.Status;
  } else if constexpr (Target == dtDate) {
    TSourceValue v = ReadSource<Source>(info, false);
    TConvertStatus status = v.Status != csSuccess ? v.Status : v.MSec != 0 ? csDataTruncated : csSuccess;
    if (status != csSuccess && !ignore) return status;
    Store<int32_t>(info.Dest, static_cast<int32_t>(v.Day));
    return status;
  } else if constexpr (Target == dtTime) {
    TSourceValue v = ReadSource<Source>(info, false);
    TConvertStatus status = v.Status;
    if (status == csSuccess && v.Day != 0 && v.Day != DateDelta) status = csDataTruncated;
    if (status != csSuccess && !ignore) return status;
    Store<int32_t>(info.Dest, v.MSec);
    return status;
  } else if constexpr (Target == dtDateTime) {
    TSourceValue v = ReadSource<Source>(info, false);
    if (v.Status != csSuccess && !ignore) return v.Status;
    Store<double>(info.Dest, static_cast<double>(v.Day * MSecsPerDay + v.MSec));
    return v.Status;
  } else if constexpr (Source == dtSQLTimeStamp) {
    static_assert(Target == dtSQLTimeStampOffset);
    TSQLTimeStamp ts = Load<TSQLTimeStamp>(info.Source);
    TConvertStatus status = C::ValidateSQLTimeStamp(ts);
    return StoreTimeStamp<Target>(info, ts, status);
  } else if constexpr (Source == dtSQLTimeStampOffset) {
    static_assert(Target == dtSQLTimeStamp);
    TSQLTimeStampOffset tso = Load<TSQLTimeStampOffset>(info.Source);
    TSQLTimeStamp ts;
    TConvertStatus status = ReadSQLTimeStamp(&tso, ts);
    if (status == csSuccess && !IsValidOffsetMinute(tso.TimeZoneHour, tso.TimeZoneMinute)) {
      tso.TimeZoneMinute = 0;
      status = csInvalidSQLTimeStampValue;
    }
    if (status != csSuccess && !ignore) return status;
    int64_t shift = static_cast<int64_t>(GetCurrentUtcOffsetMinutes()) - SQLTimeStampOffsetMinutes(tso);
    if (!ShiftSQLTimeStamp(ts, shift)) {
      ts = ::DateTimeToSQLTimeStamp(0);
      status = csInvalidSQLTimeStampValue;
      if (!ignore) return status;
    }
    Store<TSQLTimeStamp>(info.Dest, ts);
    return status;
  } else {
    // A date, time or date-time into a timestamp record.
    static_assert(Target == dtSQLTimeStamp || Target == dtSQLTimeStampOffset);
    TSQLTimeStamp ts;
    TConvertStatus status = ValueToSQLTimeStamp(ReadSource<Source>(info, true), ts);
    return StoreTimeStamp<Target>(info, ts, status);
  }
}

}  // namespace

#define DATETIME_CONVERTER(Src, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return DateTimeTo<dt##Src, dt##Tgt>(info); }

LX_DATETIME_CONVERTERS(DATETIME_CONVERTER)

#undef DATETIME_CONVERTER
