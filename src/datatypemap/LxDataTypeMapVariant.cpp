// Variant and GUID converters: the value of a TVariantObject to the other
// data types through the platform's variant conversions (a conversion that
// fails becomes the target's failure status), and the braced GUID text to
// text and bytes.
#include <algorithm>
#include <cmath>

#include "datatypemap/LxDataTypeMap.h"
#include "platform/FmtBcd.h"

using namespace DataTypeMapDetail;

namespace {

using C = TDataConverters;

// Converts with conv; a conversion that raises gives failure (the zero of
// the target stored with IgnoreConvertErrors). Then the value is stored in
// D's range.
template <class D, class I, class TConv>
TConvertStatus VariantToNumber(TConvertInfo& info, TConv conv, TConvertStatus failure) {
  const Variant& v = VariantObjectAt(info.Source)->GetValue();
  I value;
  // Only the platform's Exception is turned into a status; anything not derived from it passes
  // through to the caller.
  try {
    value = conv(v);
  } catch (const Exception&) {
    // Without IgnoreConvertErrors a failed conversion leaves the destination as it was.
    if (info.IgnoreConvertErrors) Store<D>(info.Dest, D{});
    return failure;
  }
  if constexpr (std::is_integral_v<D>) {
    return StoreInRange<D>(info.Dest, value, info.IgnoreConvertErrors);
  } else {
    // The floating-point targets are read in the type they are stored in, so this cast changes
    // nothing and no range check is made.
    Store<D>(info.Dest, static_cast<D>(value));
    return csSuccess;
  }
}

// The date-time of a variant as a time stamp; false when the variant has
// none or one outside the calendar.
bool VariantTimeStamp(const Variant& v, TTimeStamp& ts) {
  TDateTime value;
  try {
    value = v.AsDateTime();
  } catch (const Exception&) {
    return false;
  }
  // The negated form also rejects a NaN, which fails both comparisons. On false ts has not been
  // assigned, so the caller must supply its own value.
  if (!(value >= MinDateTime && value < MaxDateTime + 1)) return false;
  ts = DateTimeToTimeStamp(value);
  return true;
}

template <uint16_t Target>
TConvertStatus VariantToDateTimeTarget(TConvertInfo& info) {
  const Variant& v = VariantObjectAt(info.Source)->GetValue();
  TTimeStamp ts;
  TConvertStatus status = csSuccess;
  if (!VariantTimeStamp(v, ts)) {
    status = csInvalidDateTimeValue;
    if (!info.IgnoreConvertErrors) return status;
    // All three targets share this fallback of date-time 0, and each then stores its own part of
    // it.
    ts = DateTimeToTimeStamp(0);
  }
  if constexpr (Target == dtDate) {
    // The test on status keeps an invalid date-time from being reported as a truncation. A valid
    // value at 12:00 returns csDataTruncated: without IgnoreConvertErrors nothing is stored,
    // otherwise the date is stored without its time.
    if (status == csSuccess && ts.Time != 0) {
      status = csDataTruncated;
      if (!info.IgnoreConvertErrors) return status;
    }
    Store<int32_t>(info.Dest, ts.Date);
  } else if constexpr (Target == dtTime) {
    // A day of 0 or DateDelta, the day number of date-time 0, counts as no date. So 0.25 stores
    // 21,600,000 ms (06:00) with csSuccess, while 1.25 has a real day to lose and gives
    // csDataTruncated.
    if (status == csSuccess && ts.Date != 0 && ts.Date != DateDelta) {
      status = csDataTruncated;
      if (!info.IgnoreConvertErrors) return status;
    }
    Store<int32_t>(info.Dest, ts.Time);
  } else {
    // Milliseconds as a double, the same form that the text converters store for dtDateTime. The
    // day is widened first because the product does not fit 32 bits.
    Store<double>(info.Dest, static_cast<double>(static_cast<int64_t>(ts.Date) * MSecsPerDay + ts.Time));
  }
  return status;
}

// The decimal of a variant: exact for decimals, 64-bit integers and
// currency; other kinds through their extended value's general text.
TConvertStatus VariantToFMTBCDTarget(TConvertInfo& info) {
  const Variant& v = VariantObjectAt(info.Source)->GetValue();
  std::string text;
  try {
    // The mask removes the flag bits from the type code, so the comparisons below see the basic
    // type alone.
    TVarType type = VarType(v) & varTypeMask;
    if (VarIsFMTBcd(v))
      text = BcdToStr(VarToBcd(v), DefaultFormatSettings());
    else if (type == varInt64 || type == varUInt64 || type == varCurrency)
      text = VarToStr(v);
    else
      text = FloatToStr(v.AsExtended(), DefaultFormatSettings());
  } catch (const Exception&) {
    // On failure the destination is touched only with IgnoreConvertErrors, and then through the
    // fitting routine, because the zero must suit DestLen and DestScale.
    if (!info.IgnoreConvertErrors) return csInvalidNumericValue;
    // Zero always fits; the status to report is the failed reading's.
    (void)C::FitFMTBCDToFMTBCD(ZeroBcd(), info.Dest, info.DestLen, info.DestScale, true);
    return csInvalidNumericValue;
  }
  // Every kind of variant meets here as text, so the fitting to the destination is done in one
  // place whatever the source held.
  return NumberTextToFMTBCD(text, info);
}

template <uint16_t Target>
TConvertStatus VariantToText(TConvertInfo& info) {
  // The text is produced directly in the target's width, so only one of the two strings below is
  // filled. Both live until the writer returns, since it is given a pointer into one of them.
  const Variant& v = VariantObjectAt(info.Source)->GetValue();
  constexpr bool wide = Target == dtWideString || Target == dtExtWideString;
  std::string text;
  std::u16string wideText;
  // Kept apart from the writer's status because a failed conversion with IgnoreConvertErrors still
  // goes on to write the empty text. The destination then holds an empty value instead of its old
  // content.
  TConvertStatus failure = csSuccess;
  try {
    if constexpr (wide)
      wideText = VarToWideStr(v);
    else
      text = VarToStr(v);
  } catch (const Exception&) {
    // No text: the empty text with IgnoreConvertErrors, and the status.
    failure = csInvalidDataMapping;
    if (!info.IgnoreConvertErrors) return failure;
  }
  const bool ignore = info.IgnoreConvertErrors;
  TConvertStatus written;
  if constexpr (Target == dtString) {
    // The length comes from the converted text, in bytes here and in UTF-16 units for the wide
    // targets. Whatever SourceLen held on entry is not used.
    info.SourceLen = static_cast<int32_t>(text.size());
    written = C::WriteAStr(text.data(), info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                           ignore);
  } else if constexpr (Target == dtExtString) {
    info.SourceLen = static_cast<int32_t>(text.size());
    written = C::WriteExtAStr(info.StringHeap, text.data(), info.SourceOffset, info.SourceLen, info.Dest,
                              info.DestOffset, info.DestLen, ignore);
  } else if constexpr (Target == dtWideString) {
    info.SourceLen = static_cast<int32_t>(wideText.size());
    written = C::WriteWStr(wideText.data(), info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                           info.DestLen, ignore);
  } else {
    info.SourceLen = static_cast<int32_t>(wideText.size());
    written = C::WriteExtWStr(info.StringHeap, wideText.data(), info.SourceOffset, info.SourceLen, info.Dest,
                              info.DestOffset, info.DestLen, ignore);
  }
  // The reason there was no text outranks the result of writing the empty one, which would often
  // be csSuccess.
  return failure != csSuccess ? failure : written;
}

template <uint16_t Target>
TConvertStatus VariantToBytesTarget(TConvertInfo& info) {
  const Variant& v = VariantObjectAt(info.Source)->GetValue();
  const void* data;
  int32_t size;
  TConvertStatus status = C::VariantDataPtr(v, data, size);
  info.SourceLen = size;
  // The status of VariantDataPtr is returned only when there are no bytes; otherwise the writer's
  // status is the result. With no data nothing is written, and DestLen reports the position where
  // writing would have begun: a DestOffset of 4 gives a DestLen of 4.
  if (size == 0) {
    info.DestLen = info.DestOffset;
    return status;
  }
  const bool ignore = info.IgnoreConvertErrors;
  if constexpr (Target == dtBytes)
    return C::WriteBytes(data, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
  else if constexpr (Target == dtVarBytes)
    return C::WriteVarBytes(data, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                            ignore);
  else if constexpr (Target == dtExtBytes)
    return C::WriteExtBytes(info.StringHeap, data, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                            info.DestLen, ignore);
  else if constexpr (Target == dtExtVarBytes)
    return C::WriteExtVarBytes(info.StringHeap, data, info.SourceOffset, info.SourceLen, info.Dest,
                               info.DestOffset, info.DestLen, ignore);
  else
    return C::WriteBlob(data, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
}

template <uint16_t Target>
TConvertStatus VariantTo(TConvertInfo& info) {
  // Shared by the integer targets up to 32 bits except uint32_t. That one reads 64 bits, because
  // its values above 2,147,483,647 do not fit a signed 32-bit integer.
  auto asInteger = [](const Variant& v) { return v.AsInteger(); };
  if constexpr (Target == dtInt8) return VariantToNumber<int8_t, int32_t>(info, asInteger, csInvalidIntegerValue);
  else if constexpr (Target == dtUInt8)
    return VariantToNumber<uint8_t, int32_t>(info, asInteger, csInvalidIntegerValue);
  else if constexpr (Target == dtInt16)
    return VariantToNumber<int16_t, int32_t>(info, asInteger, csInvalidIntegerValue);
  else if constexpr (Target == dtUInt16)
    return VariantToNumber<uint16_t, int32_t>(info, asInteger, csInvalidIntegerValue);
  else if constexpr (Target == dtInt32)
    return VariantToNumber<int32_t, int32_t>(info, asInteger, csInvalidIntegerValue);
  else if constexpr (Target == dtUInt32)
    return VariantToNumber<uint32_t, int64_t>(info, [](const Variant& v) { return v.AsInt64(); },
                                               csInvalidIntegerValue);
  else if constexpr (Target == dtInt64)
    return VariantToNumber<int64_t, int64_t>(info, [](const Variant& v) { return v.AsInt64(); },
                                              csInvalidIntegerValue);
  else if constexpr (Target == dtUInt64)
    return VariantToNumber<uint64_t, uint64_t>(info, [](const Variant& v) { return v.AsUInt64(); },
                                                csInvalidIntegerValue);
  else if constexpr (Target == dtSingle)
    return VariantToNumber<float, float>(info, [](const Variant& v) { return v.AsSingle(); }, csInvalidNumericValue);
  else if constexpr (Target == dtFloat)
    return VariantToNumber<double, double>(info, [](const Variant& v) { return v.AsDouble(); },
                                           csInvalidNumericValue);
  else if constexpr (Target == dtExtended) {
    // VariantToNumber ends in Store<D>, while an extended slot is written by StoreExtended, so the
    // same steps are spelled out here.
    const Variant& v = VariantObjectAt(info.Source)->GetValue();
    long double value;
    try {
      value = v.AsExtended();
    } catch (const Exception&) {
      if (info.IgnoreConvertErrors) StoreExtended(info.Dest, 0);
      return csInvalidNumericValue;
    }
    StoreExtended(info.Dest, value);
    return csSuccess;
  } else if constexpr (Target == dtBCD) {
    const Variant& v = VariantObjectAt(info.Source)->GetValue();
    // Unlike the FMTBCD target, this one goes through an extended value for every kind of variant,
    // including decimals and 64-bit integers.
    long double value;
    try {
      value = v.AsExtended();
    } catch (const Exception&) {
      if (!info.IgnoreConvertErrors) return csInvalidNumericValue;
      // Zero always fits; the status to report is the failed reading's.
      (void)ExtendedToBCDValue(0, info, false);
      return csInvalidNumericValue;
    }
    return ExtendedToBCDValue(value, info, false);
  } else if constexpr (Target == dtFMTBCD) {
    return VariantToFMTBCDTarget(info);
  } else if constexpr (Target == dtBoolean) {
    const Variant& v = VariantObjectAt(info.Source)->GetValue();
    bool value;
    try {
      value = v.AsBoolean();
    } catch (const Exception&) {
      // A 16-bit 0 is false, the substitute for a variant that has no Boolean value; true is
      // stored as -1.
      if (info.IgnoreConvertErrors) Store<int16_t>(info.Dest, 0);
      return csInvalidBooleanValue;
    }
    Store<int16_t>(info.Dest, value ? -1 : 0);
    return csSuccess;
  } else if constexpr (Target == dtDate || Target == dtTime || Target == dtDateTime) {
    return VariantToDateTimeTarget<Target>(info);
  } else if constexpr (Target == dtString || Target == dtExtString || Target == dtWideString ||
                       Target == dtExtWideString) {
    return VariantToText<Target>(info);
  } else {
    // A target added to the converter list without a branch above stops the build here instead of
    // being treated as bytes.
    static_assert(Target == dtBytes || Target == dtVarBytes || Target == dtExtBytes || Target == dtExtVarBytes ||
                  Target == dtBlob);
    return VariantToBytesTarget<Target>(info);
  }
}

// ---- GUID text

// The braced text of a GUID slot: at most 38 characters are read from it.
constexpr int32_t GuidTextLen = 38;

template <uint16_t Target>
TConvertStatus GuidTo(TConvertInfo& info) {
  const char* text = static_cast<const char*>(info.Source);
  const bool ignore = info.IgnoreConvertErrors;
  // A longer length is cut, so 40 becomes 38. A negative one passes through, because the branches
  // below treat it differently: narrow text is measured, and wide text becomes empty.
  if (info.SourceLen > GuidTextLen) info.SourceLen = GuidTextLen;
  if constexpr (Target == dtString || Target == dtExtString) {
    // The search for the terminator stops after 38 characters, as a full GUID text may fill its
    // slot without one.
    if (info.SourceLen < 0) info.SourceLen = static_cast<int32_t>(strnlen(text, GuidTextLen));
    if constexpr (Target == dtString)
      return C::WriteAStr(text, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
    else
      return C::WriteExtAStr(info.StringHeap, text, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                             info.DestLen, ignore);
  } else if constexpr (Target == dtWideString || Target == dtExtWideString) {
    int32_t n = std::max(info.SourceLen, 0);
    // Each byte becomes one UTF-16 unit, which is correct for ASCII only. The wide writers then
    // start at source offset 0, so info.SourceOffset has an effect for the narrow text targets
    // alone.
    std::u16string wide(text, text + n);  // the GUID text is ASCII
    info.SourceLen = n;
    if constexpr (Target == dtWideString)
      return C::WriteWStr(wide.data(), 0, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
    else
      return C::WriteExtWStr(info.StringHeap, wide.data(), 0, info.SourceLen, info.Dest, info.DestOffset,
                             info.DestLen, ignore);
  } else if constexpr (Target == dtBytes) {
    // The bytes go straight into the destination with DestLen as the room available; DestOffset
    // plays no part. SourceLen is then set to 16, the binary size of a GUID, whatever the status.
    TConvertStatus status = C::TextToGuidBytes(text, info.SourceLen, ignore, info.DestLen, info.Dest);
    info.SourceLen = 16;
    return status;
  } else if constexpr (Target == dtVarBytes) {
    auto* dest = static_cast<uint8_t*>(info.Dest);
    // The slot starts with a length word, so the GUID bytes go behind it and the word is filled in
    // once the result is known.
    TConvertStatus status = C::TextToGuidBytes(text, info.SourceLen, ignore, info.DestLen, dest + SizeOfLengthWord);
    // A GUID that fits gives 16. If it fails with IgnoreConvertErrors, the room itself is the
    // length: a DestLen of 10 gives 10 and a negative one gives 0.
    int32_t written = status == csSuccess ? 16 : ignore ? std::max(info.DestLen, 0) : 0;
    // Without IgnoreConvertErrors a GUID that does not fit leaves the
    // destination as it was.
    if (status == csSuccess || ignore) WriteSlotWord(dest, static_cast<uint16_t>(written));
    info.SourceLen = written;
    return status;
  } else {
    static_assert(Target == dtExtBytes || Target == dtExtVarBytes);
    // The bytes are built locally because the heap writers take finished data and apply DestOffset
    // and DestLen themselves. DestLen therefore limits the copy and not the parsing.
    uint8_t bytes[16];
    // Sixteen bytes of room: the only failure (no room) cannot occur.
    (void)C::TextToGuidBytes(text, info.SourceLen, ignore, 16, bytes);
    info.SourceLen = 16;
    if constexpr (Target == dtExtBytes)
      return C::WriteExtBytes(info.StringHeap, bytes, 0, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                              ignore);
    else
      return C::WriteExtVarBytes(info.StringHeap, bytes, 0, info.SourceLen, info.Dest, info.DestOffset,
                                 info.DestLen, ignore);
  }
}

}  // namespace

// Src serves only to form the method's name. VariantTo takes its source to be a variant object, so
// each pair in that list must have such a source.
#define VARIANT_CONVERTER(Src, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return VariantTo<dt##Tgt>(info); }
#define GUID_CONVERTER(Src, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return GuidTo<dt##Tgt>(info); }

// Each list expands to one method per pair, and this is where the templates above are
// instantiated, so a pair with an unsupported target fails at this point.
LX_GUID_CONVERTERS(GUID_CONVERTER)
LX_VARIANT_CONVERTERS(VARIANT_CONVERTER)

#undef VARIANT_CONVERTER
#undef GUID_CONVERTER
