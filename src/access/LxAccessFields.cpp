// Access-layer field descriptors and the data-type mapping of their values.
#include <algorithm>

#include "access/LxAccess.h"

// Describes a column both as it is stored and as it appears after type mapping, and picks the rule
// and converter for that mapping. MapFieldDesc searches the field's own rules and the connection's
// rules, fills the mapped length and scale, and sets Converter last. From then on the length and
// type getters answer with the mapped values, and without a converter with the stored ones. Code
// that needs the stored values of a mapped field must therefore name the base class getter. The
// mapped length is held to 16 bits: -1 becomes 0 and 70000 becomes 65535.
uint16_t TLxFieldDesc::GetLength() const {
  if (Converter == nullptr) return TFieldDesc::GetLength();
  return static_cast<uint16_t>(std::clamp<int32_t>(MappedLength, 0, UINT16_MAX));
}

// A rule alone doesn't change the type; only a converter does.
uint16_t TLxFieldDesc::GetDataType() const {
  return Converter != nullptr ? Converter->TargetType : TFieldDesc::GetDataType();
}

TFieldDesc* TLxFieldDesc::Create(const TDataClass& recordSetClass) const { return new TLxFieldDesc(recordSetClass); }

void TLxFieldDesc::Assign(const TFieldDesc& source) {
  TFieldDesc::Assign(source);
  const auto* s = dynamic_cast<const TLxFieldDesc*>(&source);
  // The database type, length and mapping exist only in this class, so a plain base descriptor is
  // no valid source.
  LX_ASSERT(s != nullptr, "TLxFieldDesc.Assign: the source is no TLxFieldDesc");
  DBType = s->DBType;
  DBLength = s->DBLength;
  DBScale = s->DBScale;
  // The rule and the converter are shared by pointer, so they must outlive the copy as well as the
  // source.
  MapRule = s->MapRule;
  // Takes the effective length: the mapped one if the source has a converter, otherwise its stored
  // one.
  MappedLength = s->GetLength();
  MappedScale = s->MappedScale;
  MappedHasLength = s->MappedHasLength;
  Converter = s->Converter;
  // A copy describes the same column, encrypted as it is.
  Encryptor = s->Encryptor;
  Decryptor = s->Decryptor;
}

void TLxFieldDesc::SetReadOnlyForTable(bool value, const TLxTableInfo* table) {
  if (GetFieldKind() != fkData) return;
  // A field without a table counts as foreign, even when the table passed in is null too.
  // Switching on locks only foreign fields; switching off unlocks every data field and frees the
  // foreign ones from being required.
  bool otherTable = TableInfo == nullptr || TableInfo != table;
  if (value) {
    if (otherTable) SetReadOnly(true);
  } else {
    SetReadOnly(false);
    if (otherTable) SetRequired(false);
  }
}

void TLxFieldDesc::GetQuotedName(const TSQLInfo& sqlInfo, bool always, std::string& name) {
  // Two texts are kept, slot 1 quoted in any case and slot 0 quoted only if needed. The first call
  // for a slot makes its text, and later calls return it without consulting sqlInfo.
  int i = always ? 1 : 0;
  if (!FQuotedNameMade[i]) {
    if (always || sqlInfo.QuotesNeeded(GetActualName()))
      sqlInfo.Quote(GetActualName(), FQuotedName[i]);
    else
      FQuotedName[i] = GetActualName();
    FQuotedNameMade[i] = true;
  }
  name = FQuotedName[i];
}

const TLxDataClass& TLxDataClass::Instance() {
  // Built on first use; the language makes this initialisation thread-safe.
  static const TLxDataClass instance;
  return instance;
}

// ---- Mapping ----------------------------------------------------------------

TLxMapRule* FindMapRule(const TLxMapRules* own, const TLxMapRules* connection, const std::string& fieldName,
                        uint16_t dbType, int32_t dbLength, int32_t dbScale) {
  // A match by field name beats one by database type, whichever set it comes from: the
  // connection's rule for a name wins over the field's own rule for a type. Within one kind of
  // match the own set goes first.
  TLxMapRule* rule = nullptr;
  if (own) rule = own->FindRuleByFieldName(fieldName, dbType, dbLength, dbScale);
  if (!rule && connection) rule = connection->FindRuleByFieldName(fieldName, dbType, dbLength, dbScale);
  if (!rule && own) rule = own->FindRuleByDBType(dbType, dbLength, dbScale);
  if (!rule && connection) rule = connection->FindRuleByDBType(dbType, dbLength, dbScale);
  return rule;
}

TOnDemandConverter* GetOnDemandConverter(const TConverterManager& manager, const TLxMapRules* own,
                                         const TLxMapRules* connection, const std::string& fieldName,
                                         uint16_t dataType, TLxMapRule*& rule, int32_t dbLength, int32_t dbScale,
                                         uint16_t dbType) {
  // The caller needs both results. A null rule means nothing is to be mapped; a rule with a null
  // converter means the rule applies but no converter is registered for the pair.
  rule = FindMapRule(own, connection, fieldName, dbType, dbLength, dbScale);
  if (rule == nullptr) return nullptr;
  uint16_t target = rule->FieldType;
  bool sameType = target == dataType || (target == dtString && dataType == dtExtString) ||
                  (target == dtWideString && dataType == dtExtWideString);
  // A length or scale of -1 in a rule makes no demand. A dtString rule with length -1 on a
  // dtExtString column is dropped here; with length 20 on a column of 40 it stays.
  if (sameType && (rule->FieldLength == -1 || rule->FieldLength == dbLength) &&
      (rule->FieldScale == -1 || rule->FieldScale == dbScale)) {
    rule = nullptr;
    return nullptr;
  }
  uint16_t source = dataType;
  // Variable-length bytes use the converters registered for the plain byte types.
  if (dataType == dtVarBytes) source = dtBytes;
  if (dataType == dtExtVarBytes) source = dtExtBytes;
  return manager.FindOnDemandConverter(source, target);
}

TFetchConverter* GetFetchConverter(const TConverterManager& manager, const TLxMapRules* own,
                                   const TLxMapRules* connection, const std::string& fieldName, uint16_t dbType,
                                   int32_t dbLength, int32_t dbScale) {
  // Unlike the on-demand lookup, this one searches by database type, and null can mean either no
  // rule or no converter.
  TLxMapRule* rule = FindMapRule(own, connection, fieldName, dbType, dbLength, dbScale);
  if (rule == nullptr) return nullptr;
  return manager.FindFetchConverter(dbType, dbLength, dbScale, rule->FieldType);
}

void MapFieldDesc(TLxFieldDesc& field, const TConverterManager& manager, const TLxMapRules* own,
                  const TLxMapRules* connection) {
  // An earlier mapping is removed first, so mapping the same field again starts from its stored
  // values.
  field.MapRule = nullptr;
  field.Converter = nullptr;
  const uint16_t dataType = field.TFieldDesc::GetDataType();
  const int32_t length = field.TFieldDesc::GetLength();
  TLxMapRule* rule = nullptr;
  TOnDemandConverter* converter = GetOnDemandConverter(manager, own, connection, field.GetName(), dataType, rule,
                                                       field.DBLength, field.DBScale, field.DBType);
  if (rule == nullptr) return;
  // A rule that asks for the stored type, length and scale changes nothing.
  if (rule->FieldType == dataType) {
    bool lengthKept = rule->FieldLength == -1 || rule->FieldLength == length;
    bool scaleKept = rule->FieldScale == -1 || rule->FieldScale == field.GetScale();
    bool lengthType = (dataType >= dtString && dataType <= dtExtWideString) || dataType == dtBytes ||
                      dataType == dtVarBytes || dataType == dtExtVarBytes;
    bool scaleType = dataType == dtBCD || dataType == dtFMTBCD;
    // Which attributes count depends on the type: none for plain types, the length for strings and
    // bytes, length and scale for decimals. A dtBCD rule with scale 2 on a field of scale 4
    // therefore goes on.
    if ((!lengthType && !scaleType) || (lengthType && lengthKept) || (scaleType && lengthKept && scaleKept)) return;
  }
  // The rule is recorded even without a converter; the field then still reports its stored type
  // and length.
  field.MapRule = rule;
  if (converter == nullptr) return;
  const TDataClass& cls = field.GetRecordSetClass();
  field.MappedHasLength = cls.HasLengthDataType(converter->TargetType);
  // An explicit length in the rule wins, then the converter's own size function. Failing both, a
  // target type with a length gets 32 and other types keep the stored length.
  if (rule->FieldLength >= 0)
    field.MappedLength = rule->FieldLength;
  else if (converter->GetSizeConverter != nullptr)
    field.MappedLength = converter->GetSizeConverter(length);
  else if (field.MappedHasLength)
    field.MappedLength = 32;
  else
    field.MappedLength = length;
  field.MappedScale = rule->FieldScale >= 0 ? rule->FieldScale : field.GetScale();
  field.Converter = converter;
}
