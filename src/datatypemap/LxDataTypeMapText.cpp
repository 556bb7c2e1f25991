// Text converters: dtString, dtExtString, dtWideString and dtExtWideString
// to numbers, Booleans, decimals, dates, times and timestamps (the text is
// read for its value), and to other text, memos, blobs, bytes, variants and
// GUIDs (the text, or its bytes, is kept).
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/LxFunctions.h"
#include "datatypemap/LxDataTypeMap.h"
#include "platform/FmtBcd.h"
#include "platform/Unicode.h"

using namespace DataTypeMapDetail;

namespace {

using C = TDataConverters;

// Slightly below the largest finite float, about 3.4028E38, so a value such as 3.401E38 already
// counts as out of range for dtSingle. With IgnoreConvertErrors this is also the value stored in
// place of a larger one.
constexpr long double SingleLimit = 3.4E38L;

// ---- The text rules

template <class D>
TConvertStatus TextToInteger(const std::string& s, TConvertInfo& info) {
  // Only uint64_t needs the unsigned reader, because its upper half does not fit int64_t. All the
  // narrower types, signed or not, are read as int64_t and narrowed at the end by StoreInRange.
  constexpr bool Unsigned = std::is_same_v<D, uint64_t>;
  using V = std::conditional_t<Unsigned, uint64_t, int64_t>;
  auto readInteger = [](const std::string& text, V& value) {
    if constexpr (Unsigned)
      return TryStrToUInt64(text, value);
    else
      return TryStrToInt64(text, value);
  };
  std::string trimmed = Trim(s);
  V v = 0;
  TConvertStatus st = csSuccess;
  // The float reading is tried only after both integer readings fail, so plain integers never pass
  // through floating point. Every path below that fails assigns v itself, so nothing depends on
  // what a failed reading left there.
  if (!readInteger(trimmed, v) && !readInteger(s, v)) {
    long double x;
    if (TryStrToFloat(trimmed, x, DefaultFormatSettings())) {
      constexpr long double Low = Unsigned ? 0.0L : -9223372036854775808.0L;
      constexpr long double High = Unsigned ? 18446744073709551615.0L : 9223372036854775807.0L;
      // Written as a negated range test so that a NaN, which fails both comparisons, also ends up
      // out of range. For uint64_t the lower bound is 0, so -0.5 is out of range rather than
      // truncated to 0.
      if (!(x >= Low && x <= High)) {
        st = csValueOutOfRange;
        v = 0;
      } else {
        long double whole = std::trunc(x);
        // Truncation is toward zero: 12.7 gives 12 and -12.7 gives -12, both with
        // csFractionTruncated, while 12.0 gives 12 with csSuccess.
        if (whole != x) st = csFractionTruncated;
        v = static_cast<V>(whole);
      }
    } else {
      st = csInvalidIntegerValue;
      v = 0;
    }
  }
  // Leaving here keeps the destination untouched. With IgnoreConvertErrors the work goes on with
  // the truncated value, or with 0 when the text was invalid or out of range.
  if (st != csSuccess && !info.IgnoreConvertErrors) return st;
  // v already has the target's type for the two 64-bit targets, so there is no range left to
  // check.
  if constexpr (std::is_same_v<D, int64_t> || std::is_same_v<D, uint64_t>) {
    Store<D>(info.Dest, v);
    return st;
  } else {
    TConvertStatus range = StoreInRange<D>(info.Dest, v, info.IgnoreConvertErrors);
    // Both steps can report something: 300.5 into uint8_t loses its fraction and then misses the
    // range 0 to 255. The larger enumerator is returned, so the result depends on the order of the
    // values in TConvertStatus.
    return std::max(st, range);
  }
}

// target is dtSingle, dtFloat or dtExtended here. TextToValue passes dtCurrency on as dtFloat, so
// a currency slot receives a double.
TConvertStatus TextToFloatValue(const std::string& s, uint16_t target, TConvertInfo& info) {
  long double x;
  // Unreadable text leaves the destination alone unless IgnoreConvertErrors is set. Then a zero is
  // stored in the target's own width, since the three slot types differ in size, and the failure
  // status is still returned.
  if (!TryStrToFloat(Trim(s), x, DefaultFormatSettings())) {
    if (!info.IgnoreConvertErrors) return csInvalidNumericValue;
    x = 0;
    if (target == dtSingle)
      Store<float>(info.Dest, 0);
    else if (target == dtFloat)
      Store<double>(info.Dest, 0);
    else
      StoreExtended(info.Dest, 0);
    return csInvalidNumericValue;
  }
  // x already has the precision of an extended value, so no limit applies and the store cannot be
  // out of range.
  if (target == dtExtended) {
    StoreExtended(info.Dest, x);
    return csSuccess;
  }
  // A finite value beyond the target's range is out of range.
  long double limit = target == dtSingle ? SingleLimit : static_cast<long double>(DBL_MAX);
  TConvertStatus status = csSuccess;
  // An infinity skips the limit and is stored as an infinity with csSuccess; only finite values
  // are checked against it.
  if (std::isfinite(x) && std::fabs(x) > limit) {
    status = csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return status;
    // The sign is kept when clamping: -1E39 for dtSingle is stored as -3.4E38, and
    // csValueOutOfRange is still returned.
    x = x < 0 ? -limit : limit;
  }
  if (target == dtSingle)
    Store<float>(info.Dest, static_cast<float>(x));
  else
    Store<double>(info.Dest, static_cast<double>(x));
  return status;
}

TConvertStatus TextToDecimal(const std::string& s, uint16_t target, TConvertInfo& info) {
  std::string text = Trim(s);
  // The cut comes after Trim, so leading blanks do not use up any of the 255 characters that are
  // parsed.
  if (text.size() > 255) text.resize(255);
  TBcd bcd;
  if (!TryStrToBcd(text, bcd, DefaultFormatSettings())) {
    if (!info.IgnoreConvertErrors) return csInvalidNumericValue;
    // A dtBCD slot is written here as a plain 64-bit zero, which is the same at every scale, so
    // DestLen and DestScale are not needed.
    if (target == dtBCD) {
      Store<int64_t>(info.Dest, 0);
      return csInvalidNumericValue;
    }
    // The FMTBCD zero goes through the fitting routine because it must be laid out for DestLen and
    // DestScale. The last argument can be a fixed true, as this point is reached only with
    // IgnoreConvertErrors.
    TConvertStatus fitted = C::FitFMTBCDToFMTBCD(ZeroBcd(), info.Dest, info.DestLen, info.DestScale, true);
    return std::max(csInvalidNumericValue, fitted);
  }
  if (target == dtBCD)
    return C::FitFMTBCDToBCD(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
  return C::FitFMTBCDToFMTBCD(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
}

TConvertStatus TextToTimeStamp(const std::string& s, uint16_t target, TConvertInfo& info,
                               bool settingsTimeStampFormat) {
  std::string format = info.Format;
  // The settings' formats replace info.Format only for dtSQLTimeStamp and only when the caller
  // asks for it, which TextTo does for dtString sources. A timestamp with offset is read with
  // info.Format in every case. Without info.FormatSettings the default settings supply the two
  // patterns.
  if (target == dtSQLTimeStamp && settingsTimeStampFormat) {
    const TFormatSettings& settings = info.FormatSettings ? *info.FormatSettings : DefaultFormatSettings();
    format = settings.ShortDateFormat + " " + settings.LongTimeFormat;
  }
  TSQLTimeStamp ts{};
  TConvertStatus status = csSuccess;
  if (!C::TryStrToSQLTimeStampFmt(s, format, ts)) {
    status = csInvalidDateTimeValue;
    if (!info.IgnoreConvertErrors) return status;
    // The fallback is date-time 0 converted to a timestamp, not a record of zeros, so its year,
    // month and day form a real date.
    ts = ::DateTimeToSQLTimeStamp(0);
  }
  if (target == dtSQLTimeStamp) {
    Store<TSQLTimeStamp>(info.Dest, ts);
  } else {
    // An offset in the text is not kept.
    TSQLTimeStampOffset tso{};
    // Copying this way requires TSQLTimeStampOffset to begin with the same fields in the same
    // layout as TSQLTimeStamp. The offset fields after them stay zero from the initialisation
    // above.
    std::memcpy(&tso, &ts, sizeof ts);
    Store<TSQLTimeStampOffset>(info.Dest, tso);
  }
  return status;
}

}  // namespace

// TextTo sends its value targets here once the source is UTF-8, so one set of rules serves all
// four text types. A status other than csSuccess does not mean the destination is unchanged: with
// IgnoreConvertErrors a substitute value has been stored.
TConvertStatus TDataConverters::TextToValue(const std::string& s, uint16_t targetType, TConvertInfo& info,
                                            bool settingsTimeStampFormat) {
  switch (targetType) {
    case dtInt8: return TextToInteger<int8_t>(s, info);
    case dtUInt8: return TextToInteger<uint8_t>(s, info);
    case dtInt16: return TextToInteger<int16_t>(s, info);
    case dtUInt16: return TextToInteger<uint16_t>(s, info);
    case dtInt32: return TextToInteger<int32_t>(s, info);
    case dtUInt32: return TextToInteger<uint32_t>(s, info);
    case dtInt64: return TextToInteger<int64_t>(s, info);
    case dtUInt64: return TextToInteger<uint64_t>(s, info);
    case dtSingle:
    case dtFloat:
    case dtCurrency:
    case dtExtended:
      return TextToFloatValue(s, targetType == dtCurrency ? static_cast<uint16_t>(dtFloat) : targetType, info);
    case dtBCD:
    case dtFMTBCD:
      return TextToDecimal(s, targetType, info);
    case dtBoolean: {
      bool value;
      // A Boolean slot is 16 bits wide, with -1 (all bits set) for true and 0 for false.
      // Unreadable text writes 0 only with IgnoreConvertErrors, and otherwise leaves the slot as
      // it was.
      if (!TryStrToBool(Trim(s), value, DefaultFormatSettings())) {
        if (info.IgnoreConvertErrors) Store<int16_t>(info.Dest, 0);
        return csInvalidBooleanValue;
      }
      Store<int16_t>(info.Dest, value ? -1 : 0);
      return csSuccess;
    }
    case dtDate:
      return TextToDate(s, info.Format, info.IgnoreConvertErrors, info.Dest);
    case dtTime:
      return TextToTime(s, info.Format, info.IgnoreConvertErrors, info.Dest);
    case dtDateTime: {
      TDateTime value;
      TConvertStatus status = csSuccess;
      if (!TryStrToDateTimeFmt(s, info.Format, value)) {
        status = csInvalidDateTimeValue;
        if (!info.IgnoreConvertErrors) return status;
        value = 0;
      }
      TTimeStamp ts = DateTimeToTimeStamp(value);
      // The slot holds milliseconds as a double: day 2 at 1000 ms gives 2 * 86,400,000 + 1000 =
      // 172,801,000. The day is widened to 64 bits before the multiplication, because 25 days of
      // milliseconds already exceed a 32-bit integer.
      Store<double>(info.Dest, static_cast<double>(static_cast<int64_t>(ts.Date) * MSecsPerDay + ts.Time));
      return status;
    }
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
      return TextToTimeStamp(s, targetType, info, settingsTimeStampFormat);
    default:
      InternalError("No text rule for the data type", __LINE__);
  }
}

namespace {

// ---- Reading the source

constexpr bool IsWideSource(uint16_t source) { return source == dtWideString || source == dtExtWideString; }

// The source's units (bytes or UTF-16 units) and their count, never beyond
// a heap buffer; measure: a negative count means zero-terminated.
struct TTextSource {
  // Points into the source slot or its heap buffer and is not owned. It is a byte pointer for
  // UTF-16 too, so an index must be doubled there. It can be null, and Count is then 0.
  const uint8_t* Units;
  int32_t Count;
};

template <uint16_t Source>
TTextSource ReadTextSource(const TConvertInfo& info, bool measure) {
  constexpr int32_t unit = IsWideSource(Source) ? 2 : 1;
  const uint8_t* p;
  int64_t available;  // units the source can hold
  if constexpr (Source == dtString || Source == dtWideString) {
    p = static_cast<const uint8_t*>(info.Source);
    // An inline slot carries no capacity, so SourceLen is taken as given and the caller must keep
    // it within the slot.
    available = INT32_MAX;
  } else {
    int32_t capacity;
    p = HeapBufAt(info.Source, capacity);
    // Capacity is in bytes and is rounded down to whole units: a 7-byte buffer holds 3 UTF-16
    // units.
    available = capacity / unit;
  }
  // Counts units up to the first zero or the end of what the source can hold, so a heap buffer
  // without a terminator is not overrun.
  auto measured = [&] {
    int64_t n = 0;
    while (n < available && (unit == 1 ? p[n] != 0 : Load<char16_t>(p + 2 * n) != 0)) ++n;
    return n;
  };
  if (!p) return {nullptr, 0};
  // With a heap buffer of 10 bytes, a SourceLen of 4 gives 4 and a SourceLen of 20 gives the
  // terminated length, at most 10. A SourceLen of -1 gives that length only when measure is set,
  // and otherwise 0.
  int64_t count = info.SourceLen;
  if (count < 0)
    count = measure ? measured() : 0;
  else if (count > available)
    count = measured();  // a length beyond the buffer: its zero-terminated text
  return {p, static_cast<int32_t>(count)};
}

// S: the source text as UTF-8 (a negative SourceLen gives the empty text).
template <uint16_t Source>
std::string SourceUtf8(const TConvertInfo& info) {
  TTextSource src = ReadTextSource<Source>(info, false);
  if constexpr (IsWideSource(Source)) {
    std::u16string wide(static_cast<size_t>(src.Count), u'\0');
    // The units are copied rather than read through a char16_t pointer, as the source need not be
    // aligned for one. The test keeps a null pointer away from memcpy when the text is empty.
    if (src.Count > 0) std::memcpy(wide.data(), src.Units, static_cast<size_t>(src.Count) * 2);
    return Utf16ToUtf8(wide);
  } else {
    // Narrow text is taken as UTF-8 already, so its bytes are not converted. The length is
    // explicit, so zero bytes inside the text are kept.
    return std::string(reinterpret_cast<const char*>(src.Units), static_cast<size_t>(src.Count));
  }
}

template <uint16_t Source>
std::u16string SourceUtf16(const TConvertInfo& info) {
  TTextSource src = ReadTextSource<Source>(info, false);
  if constexpr (IsWideSource(Source)) {
    std::u16string wide(static_cast<size_t>(src.Count), u'\0');
    if (src.Count > 0) std::memcpy(wide.data(), src.Units, static_cast<size_t>(src.Count) * 2);
    return wide;
  } else {
    return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(src.Units), static_cast<size_t>(src.Count)));
  }
}

// The branch is chosen at compile time. Targets that keep the text set info.SourceLen to the
// length in the units actually written, and targets that read a value leave it alone and end in
// TextToValue.
template <uint16_t Source, uint16_t Target>
TConvertStatus TextTo(TConvertInfo& info) {
  const bool ignore = info.IgnoreConvertErrors;
  constexpr bool wideSource = IsWideSource(Source);
  if constexpr (Target == dtString || Target == dtExtString || Target == dtWideString ||
                Target == dtExtWideString) {
    constexpr bool wideTarget = Target == dtWideString || Target == dtExtWideString;
    // The lambda reads info.SourceLen when it is called, so each branch below must first set it to
    // the length of the text it passes.
    auto write = [&](const void* text) {
      if constexpr (Target == dtString)
        return C::WriteAStr(text, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
      else if constexpr (Target == dtExtString)
        return C::WriteExtAStr(info.StringHeap, text, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                               info.DestLen, ignore);
      else if constexpr (Target == dtWideString)
        return C::WriteWStr(text, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
      else
        return C::WriteExtWStr(info.StringHeap, text, info.SourceOffset, info.SourceLen, info.Dest,
                               info.DestOffset, info.DestLen, ignore);
    };
    if constexpr (wideSource == wideTarget) {
      // Same width: straight from the source.
      TTextSource src = ReadTextSource<Source>(info, true);
      // This is the only place that measures a negative length as zero-terminated text. Storing
      // the count back means the writers receive the real length and not the negative one.
      info.SourceLen = src.Count;
      return write(src.Units);
    } else if constexpr (wideTarget) {
      std::u16string text = SourceUtf16<Source>(info);
      // The length changes with the encoding: "é" is 2 bytes of UTF-8 but 1 UTF-16 unit. Keeping
      // the source's count would make the writer read past the converted text.
      info.SourceLen = static_cast<int32_t>(text.size());
      return write(text.data());
    } else {
      std::string text = SourceUtf8<Source>(info);
      info.SourceLen = static_cast<int32_t>(text.size());
      return write(text.data());
    }
  } else if constexpr (Target == dtMemo || Target == dtBlob) {
    if constexpr (wideSource && Target == dtBlob) {
      // UTF-16 units as stored, into a blob of any kind.
      TTextSource src = ReadTextSource<Source>(info, false);
      return C::WriteMemoText(info, src.Units, src.Count, TMemoKind::Raw);
    } else {
      std::string text = SourceUtf8<Source>(info);
      return C::WriteMemoText(info, text.data(), static_cast<int32_t>(text.size()), TMemoKind::Ansi);
    }
  } else if constexpr (Target == dtWideMemo) {
    if constexpr (wideSource) {
      TTextSource src = ReadTextSource<Source>(info, false);
      return C::WriteMemoText(info, src.Units, src.Count, TMemoKind::Unicode);
    } else {
      std::u16string text = SourceUtf16<Source>(info);
      return C::WriteMemoText(info, text.data(), static_cast<int32_t>(text.size()), TMemoKind::Unicode);
    }
  } else if constexpr (Target == dtBytes || Target == dtVarBytes || Target == dtExtBytes ||
                       Target == dtExtVarBytes) {
    // The stored bytes of the text; a negative length writes nothing.
    TTextSource src = ReadTextSource<Source>(info, false);
    // The byte count of UTF-16 text is twice its units, so 5 units become 10 bytes. A negative
    // length is handed on unchanged instead of the 0 that ReadTextSource returned for it.
    int32_t bytes = info.SourceLen < 0 ? info.SourceLen : src.Count * (wideSource ? 2 : 1);
    info.SourceLen = bytes;
    if constexpr (Target == dtBytes)
      return C::WriteBytes(src.Units, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                           ignore);
    else if constexpr (Target == dtVarBytes)
      return C::WriteVarBytes(src.Units, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                              info.DestLen, ignore);
    else if constexpr (Target == dtExtBytes)
      return C::WriteExtBytes(info.StringHeap, src.Units, info.SourceOffset, info.SourceLen, info.Dest,
                              info.DestOffset, info.DestLen, ignore);
    else
      return C::WriteExtVarBytes(info.StringHeap, src.Units, info.SourceOffset, info.SourceLen, info.Dest,
                                 info.DestOffset, info.DestLen, ignore);
  } else if constexpr (Target == dtVariant) {
    // The variant keeps the width of its source: UTF-16 text for the wide types and UTF-8 for the
    // others. An empty source gives an empty string, not a null variant.
    if constexpr (wideSource)
      VariantObjectAt(info.Dest)->SetValue(Variant(SourceUtf16<Source>(info)));
    else
      VariantObjectAt(info.Dest)->SetValue(Variant(SourceUtf8<Source>(info)));
    return csSuccess;
  } else if constexpr (Target == dtGuid) {
    std::string text = SourceUtf8<Source>(info);
    // Wide text is already converted here, so the length given to TextToGuid counts UTF-8 bytes
    // and not the source's units.
    info.SourceLen = static_cast<int32_t>(text.size());
    return C::TextToGuid(text, info.SourceLen, info.Dest, info.DestLen, ignore);
  } else {
    // The String member parses timestamps with the settings' formats.
    return C::TextToValue(SourceUtf8<Source>(info), Target, info, Source == dtString);
  }
}

}  // namespace

// Pastes the two names into a method and its two type constants: String and Int32 give
// StringToInt32, which calls TextTo<dtString, dtInt32>.
#define TEXT_CONVERTER(Src, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return TextTo<dt##Src, dt##Tgt>(info); }

// Each pair in the list becomes one method. A target with no branch in TextTo still compiles, and
// is caught only at run time by the default case of TextToValue.
LX_TEXT_CONVERTERS(TEXT_CONVERTER)

#undef TEXT_CONVERTER
