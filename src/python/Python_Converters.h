// The Python layer's two data types in the data-type mapping engine:
// dtPyTime (a time of day as hour, minute, second and microseconds) and
// dtPyTimeStampTime (a time of day held in the SQL timestamp record), their
// converters to and from text, and their registration with a converter
// manager. Like every converter of the engine these never raise for bad
// data: they answer a conversion status.
#pragma once

#include "datatypemap/LxDataTypeMap.h"

class TPythonDataConverters : public TDataConverters {
 public:
  LX_CLASS(TPythonDataConverters, TDataConverters)
  TPythonDataConverters() = delete;

  // Text (today's date put in front of a text without a blank) parsed with
  // the short date and long time formats of the conversion's settings;
  // csInvalidDateTimeValue when it does not parse (the zero time stored
  // under IgnoreConvertErrors).
  [[nodiscard]] static TConvertStatus StrToPyTime(TConvertInfo& info);
  [[nodiscard]] static TConvertStatus StrToPyTimeStampTime(TConvertInfo& info);
  [[nodiscard]] static TConvertStatus WStrToPyTimeStampTime(TConvertInfo& info);
  // The time in the settings' long time format, with SourceScale fraction
  // digits when it is above 0; csInvalidDateTimeValue (and the empty text)
  // for fields that are no time of day; a text cut to the destination is
  // reported as csValueTooLong.
  [[nodiscard]] static TConvertStatus PyTimeToStr(TConvertInfo& info);
  [[nodiscard]] static TConvertStatus PyTimeStampTimeToStr(TConvertInfo& info);
  [[nodiscard]] static TConvertStatus PyTimeStampTimeToWStr(TConvertInfo& info);
};

class TPythonConverterManager : public TObject {
 public:
  LX_CLASS(TPythonConverterManager, TObject)
  TPythonConverterManager() = delete;
  // Registers the layer's six on-demand converters (without size
  // converters) with manager; a second call on the same manager raises the
  // registry's duplicate error.
  static void AddConverters(TConverterManager& manager);
};
