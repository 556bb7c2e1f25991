// Status messages, the registry of database types, mapping rules and the
// unit's start-up.
#include "datatypemap/LxDataTypeMap.h"

#include <mutex>

#include "core/LxFunctions.h"

// ---------------------------------------------------------------------------
// Status messages

const char* const ConvertStatusMessages[ConvertStatusCount] = {
    "",
    mvconsts::sbinarytoolong,
    mvconsts::sstringtoolong,
    mvconsts::sdatatruncated,
    mvconsts::sfractiontruncated,
    mvconsts::sinvalidbinaryvalue,
    mvconsts::sinvalidblobvalue,
    mvconsts::sinvaliddatamapping,
    mvconsts::sinvalidvaluescale,
    mvconsts::svaluetoolong,
    mvconsts::svalueoutofrange,
    mvconsts::sinvalidbooleanvalue,
    mvconsts::sinvalidguidvalue,
    mvconsts::sinvalidintervalvalue,
    mvconsts::sinvaliddatetimevalue,
    mvconsts::sinvalidsqltimestampvalue,
    mvconsts::sinvalidintegervalue,
    mvconsts::sinvalidnumericvalue,
};

// The status is the index into ConvertStatusMessages, so the order of the enumeration and of the
// table must agree. Success and values past the table give an empty string.
std::string ConvertStatusMessage(TConvertStatus status, const std::string& valueText) {
  if (status == csSuccess || status >= ConvertStatusCount) return std::string();
  // The value text is put in by hand: it may hold "%" itself.
  std::string message = ConvertStatusMessages[status];
  // Only the first "%s" is replaced and the result is not scanned again, so a value of "5%s" comes
  // out as "5%s is an invalid integer value".
  size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, valueText);
  return message;
}

// ---------------------------------------------------------------------------
// Unit settings

namespace {

// Takes a snapshot of seven members of the default settings; the rest stay as the TFormatSettings
// constructor leaves them. Later changes to the defaults don't reach this copy.
TFormatSettings MakeUnitSettings() {
  const TFormatSettings& defaults = DefaultFormatSettings();
  TFormatSettings settings;
  settings.ShortDateFormat = defaults.ShortDateFormat;
  settings.LongTimeFormat = defaults.LongTimeFormat;
  settings.DateSeparator = defaults.DateSeparator;
  settings.TimeSeparator = defaults.TimeSeparator;
  settings.DecimalSeparator = defaults.DecimalSeparator;
  settings.TimeAMString = defaults.TimeAMString;
  settings.TimePMString = defaults.TimePMString;
  return settings;
}

TFormatSettings& UnitSettings() {
  // A local static is built on the first call, and the language makes concurrent first calls wait
  // for it. Code that runs before InitLxDataTypeMap therefore still finds the settings filled.
  static TFormatSettings settings = MakeUnitSettings();
  return settings;
}

}  // namespace

const TFormatSettings& DataTypeMapFormatSettings() { return UnitSettings(); }

void InitLxDataTypeMap() {
  static std::once_flag once;
  // Both calls are made only to force their local statics into being at start-up. If one throws,
  // call_once leaves the flag unset and the next call tries again.
  std::call_once(once, [] {
    UnitSettings();
    DBTypeInfos();
  });
}

// ---------------------------------------------------------------------------
// Database types

TDBTypeInfos& DBTypeInfos() {
  static TDBTypeInfos infos;
  return infos;
}

void TDBTypeInfos::Add(uint16_t dbType, const std::string& typeName, bool lengthSupported, bool scaleSupported) {
  // The first registration of a number wins; a later one is ignored even when its name or flags
  // differ.
  if (FindTypeInfo(dbType)) return;
  FTypeInfos.AddObject(new TDBTypeInfo(dbType, typeName, lengthSupported, scaleSupported));
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfo(uint16_t dbType) const {
  for (int32_t i = 0; i < FTypeInfos.Count(); ++i) {
    TDBTypeInfo* info = GetItem(i);
    if (info->DBType == dbType) return info;
  }
  return nullptr;
}

// Returns the error instead of throwing it, so that AddRule can decide between raising and
// skipping; nullptr means the mapping is acceptable.
std::unique_ptr<EInvalidDBTypeMapping> TDBTypeInfos::CheckDBTypeMapping(uint16_t dbType, int32_t dbLengthMin,
                                                                        int32_t dbLengthMax, int32_t dbScaleMin,
                                                                        int32_t dbScaleMax, bool noFieldName) const {
  // Type 0 stands for any type and is accepted only together with a field name. It returns before
  // the lookup, so its length and scale bounds are not checked.
  if (dbType == 0) {
    if (noFieldName) return std::make_unique<EInvalidDBTypeMapping>(mvconsts::snotdefineddbtype);
    return nullptr;
  }
  TDBTypeInfo* info = FindTypeInfo(dbType);
  if (!info)
    return std::make_unique<EInvalidDBTypeMapping>(
        Format(mvconsts::sunsupporteddbtype, std::to_string(static_cast<unsigned>(dbType))));
  // -1 marks a bound that is not set, and one set bound is enough to fail: a minimum of 10 with a
  // maximum of -1 is rejected for a type without length.
  if (!info->LengthSupported && (dbLengthMin != -1 || dbLengthMax != -1))
    return std::make_unique<EInvalidDBTypeMapping>(Format(mvconsts::sinvaliddblength, info->TypeName));
  if (!info->ScaleSupported && (dbScaleMin != -1 || dbScaleMax != -1))
    return std::make_unique<EInvalidDBTypeMapping>(Format(mvconsts::sinvaliddbscale, info->TypeName));
  return nullptr;
}

// ---------------------------------------------------------------------------
// Rules

void TMapRule::CopyTo(TMapRule* dest) const {
  // A new member of TMapRule must be added here too, or assigned rules lose it. FieldType is
  // copied in TLxMapRule::AssignTo.
  dest->FieldName = FieldName;
  dest->DBType = DBType;
  dest->DBLengthMin = DBLengthMin;
  dest->DBLengthMax = DBLengthMax;
  dest->DBScaleMin = DBScaleMin;
  dest->DBScaleMax = DBScaleMax;
  dest->FieldLength = FieldLength;
  dest->FieldScale = FieldScale;
  dest->Format = Format;
  dest->IgnoreErrors = IgnoreErrors;
}

void TMapRule::AssignTo(TPersistent* dest) const {
  if (auto* rule = dynamic_cast<TMapRule*>(dest)) CopyTo(rule);
}

void TLxMapRule::AssignTo(TPersistent* dest) const {
  // The more derived type is tried first. A destination that is only a TMapRule gets the common
  // members without FieldType, and one of another class is left unchanged.
  if (auto* rule = dynamic_cast<TLxMapRule*>(dest)) {
    CopyTo(rule);
    rule->FieldType = FieldType;
    return;
  }
  TMapRule::AssignTo(dest);
}

TMapRule* TMapRules::Add() {
  // FItems holds the rule through a smart pointer, so the raw pointer returned stays usable while
  // the entry remains, even when the collection grows.
  FItems.emplace_back(CreateMapRule());
  return FItems.back().get();
}

TMapRule* TMapRules::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) TList::IndexError(index);
  return FItems[static_cast<size_t>(index)].get();
}

void TMapRules::Delete(int32_t index) {
  if (index < 0 || index >= GetCount()) TList::IndexError(index);
  // Later rules move down by one index, so a loop that deletes while counting upwards would skip a
  // rule.
  FItems.erase(FItems.begin() + index);
}

TLxMapRule* TLxMapRules::AddRule(const std::string& fieldName, uint16_t dbType, int32_t dbLengthMin,
                                 int32_t dbLengthMax, int32_t dbScaleMin, int32_t dbScaleMax, uint16_t fieldType,
                                 int32_t fieldLength, int32_t fieldScale, bool ignoreErrors,
                                 const std::string& format) {
  // An empty field name is passed on as noFieldName, which makes type 0 an error for such a rule.
  std::unique_ptr<EInvalidDBTypeMapping> error = DBTypeInfos().CheckDBTypeMapping(
      dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax, fieldName.empty());
  if (error) {
    // A caller that sets FIgnoreInvalidRules must expect nullptr here; nothing has been added at
    // this point.
    if (FIgnoreInvalidRules) return nullptr;
    throw EInvalidDBTypeMapping(*error);
  }
  // The default format is found before the rule joins the collection, so
  // that a failure leaves the collection as it was.
  TLxMapRule probe(this);
  // The field type is the only member GetDefaultFormat reads from the rule, so the probe needs
  // nothing else.
  probe.FieldType = fieldType;
  std::string ruleFormat = GetDefaultFormat(probe, format);

  // The cast relies on CreateMapRule making TLxMapRule objects for this collection.
  auto* rule = static_cast<TLxMapRule*>(Add());
  rule->FieldName = fieldName;
  rule->DBType = dbType;
  rule->DBLengthMin = dbLengthMin;
  rule->DBLengthMax = dbLengthMax;
  rule->DBScaleMin = dbScaleMin;
  rule->DBScaleMax = dbScaleMax;
  rule->FieldType = fieldType;
  rule->FieldLength = fieldLength;
  rule->FieldScale = fieldScale;
  rule->IgnoreErrors = ignoreErrors;
  rule->Format = std::move(ruleFormat);
  return rule;
}

// The type must be equal and both bounds are inclusive. A -1 passes on either side, as an open
// bound in the rule or an unknown size in the column: with limits 1 and 10, lengths 10 and -1
// match and 11 does not.
bool TLxMapRules::IsRuleMatched(const TMapRule& rule, uint16_t dbType, int32_t dbLength, int32_t dbScale) {
  if (rule.DBType != dbType) return false;
  if (dbLength != -1 && !((rule.DBLengthMin == -1 || dbLength >= rule.DBLengthMin) &&
                          (rule.DBLengthMax == -1 || dbLength <= rule.DBLengthMax)))
    return false;
  if (dbScale != -1 && !((rule.DBScaleMin == -1 || dbScale >= rule.DBScaleMin) &&
                         (rule.DBScaleMax == -1 || dbScale <= rule.DBScaleMax)))
    return false;
  return true;
}

// Rules are tried in collection order and the first match wins, so a narrow rule must be added
// before a wider one for the same field.
TLxMapRule* TLxMapRules::FindRuleByFieldName(const std::string& fieldName, uint16_t dbType, int32_t dbLength,
                                             int32_t dbScale) const {
  std::string folded;  // folded once, when a rule with a name is met
  for (int32_t i = 0; i < GetCount(); ++i) {
    TLxMapRule* rule = GetItem(i);
    if (rule->FieldName.empty()) continue;
    if (folded.empty()) folded = FoldName(fieldName);
    if (FoldName(rule->FieldName) != folded) continue;
    // A named rule with type 0 applies to whatever type the column has, and its length and scale
    // limits are not consulted.
    if (rule->DBType == 0 || IsRuleMatched(*rule, dbType, dbLength, dbScale)) return rule;
  }
  return nullptr;
}

TLxMapRule* TLxMapRules::FindRuleByDBType(uint16_t dbType, int32_t dbLength, int32_t dbScale) const {
  for (int32_t i = 0; i < GetCount(); ++i) {
    TLxMapRule* rule = GetItem(i);
    // Type 0 means any type and AddRule accepts it only with a field name, so such a rule can't be
    // picked by type.
    if (rule->DBType == 0) continue;
    if (IsRuleMatched(*rule, dbType, dbLength, dbScale)) return rule;
  }
  return nullptr;
}

std::string TLxMapRules::GetDefaultFormat(const TLxMapRule& rule, const std::string& format) const {
  // A format given by the caller wins over the defaults. The converter manager is asked only for
  // date and time field types, so other rules can be added without one.
  if (!format.empty()) return format;
  switch (rule.FieldType) {
    case dtDate:
      return GetConverterManager()->GetDateFormat();
    case dtTime:
      return GetConverterManager()->GetTimeFormat();
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
      return GetConverterManager()->GetDateTimeFormat();
    default:
      return format;
  }
}

TConverterManager* TLxMapRules::GetConverterManager() const {
  // No return follows, so AssertFailed must not come back. A rule with a date or time field type
  // and an empty format ends here unless a derived class supplies a manager.
  AssertFailed("TLxMapRules has no converter manager", "LxDataTypeMap", __LINE__);
}
