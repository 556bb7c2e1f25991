// The generic SQL generator.
#include "access/MvSQLGenerator.h"

#include <algorithm>

#include "core/MvConsts.h"
#include "core/MemDataBlocks.h"

namespace {

// The macro character of the clause helpers.
const std::string kMacroChar = "&";

const char* const SBadOldParamPrefix = "Invalid prefix of old-value parameters: '%s'";

// The whole of a raw name in the dialect's quotes, every right quote inside
// doubled (unlike Quote, a name that merely looks quoted is quoted again).
std::string QuoteRaw(const TSQLInfo& info, const std::string& name) {
  // With brackets as quotes, a]b becomes [a]]b]; the left quote is not doubled.
  const char left = info.LeftQuote(), right = info.RightQuote();
  std::string out;
  out.reserve(name.size() + 2);
  out += left;
  for (char c : name) {
    out += c;
    if (c == right) out += right;
  }
  out += right;
  return out;
}

// GenerateConditions asks this as well as GetIsBlob, so either answer keeps a column out of a
// comparison.
bool IsBlobType(uint16_t dataType) { return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo; }

// The attribute fields of a structured field (those that follow it and
// have it as parent).
std::vector<TFieldDesc*> ChildFields(TData& data, TFieldDesc* field) {
  std::vector<TFieldDesc*> children;
  TFieldDescs& fields = data.GetFields();
  // Collecting starts behind the field itself. Attributes of a nested structure have that
  // structure as parent and are not returned, which is why FieldModified recurses. A field that is
  // not in the list yields no children.
  bool seen = false;
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TFieldDesc* f = fields.GetItems(i);
    if (!seen)
      seen = f == field;
    else if (f->GetParentField() == field)
      children.push_back(f);
  }
  return children;
}

}  // namespace

// ---- service ----------------------------------------------------------------

void TSQLGeneratorService::RaiseError(const std::string& msg) { throw Exception(msg); }

// ---- construction -----------------------------------------------------------

TMvSQLGenerator::TMvSQLGenerator(std::unique_ptr<TSQLGeneratorService> service) : FService(std::move(service)) {
  // Checks the member, because the argument has already been moved from.
  LX_ASSERT(FService, "SQL generator without a service");
}

TMvSQLGenerator::~TMvSQLGenerator() = default;

std::unique_ptr<TMvSQLGenerator> TMvSQLGenerator::NewGenerator(std::unique_ptr<TSQLGeneratorService> service) const {
  return std::make_unique<TMvSQLGenerator>(std::move(service));
}

// The clone gets a service of its own but shares the record set, which is not copied. Part texts
// and modes such as FUseQuestionMarks are not carried over here.
std::unique_ptr<TSQLGenerator> TMvSQLGenerator::Clone() {
  std::unique_ptr<TMvSQLGenerator> clone = NewGenerator(FService->NewService());
  clone->SetRecordSet(FRecordSet);
  return clone;
}

// The command is derived from the record set, so the two change together; null clears both.
void TMvSQLGenerator::SetRecordSet(TLxRecordSet* recordSet) {
  FRecordSet = recordSet;
  FCommand = recordSet ? recordSet->GetCommand() : nullptr;
}

// ---- settings -----------------------------------------------------------------

TSQLInfo& TMvSQLGenerator::GetSQLInfo() const { return FCommand ? FCommand->GetSQLInfo() : DefaultSQLInfo(); }

bool TMvSQLGenerator::GetQuoteNames() const {
  if (!FCommand) return false;
  Variant v;
  return FCommand->GetProp(prQuoteNames, v) && v.AsBoolean();
}

// Asks the command first, then the dialect, and falls back to the generic parser when the dialect
// names none.
TSQLParserClass TMvSQLGenerator::GetParserClass() const {
  if (FCommand) return FCommand->GetParserClass();
  TSQLParserClass parserClass = GetSQLInfo().GetParserClass();
  return parserClass ? parserClass : SQLParserClassOf<TSQLParser>;
}

// Either property is enough. The answer decides whether a refresh reuses the record set's own
// statement or gets a new SELECT on the updating table.
bool TMvSQLGenerator::UseTablePrefix() const {
  if (!FRecordSet) return false;
  Variant v;
  if (FRecordSet->GetProp(prCode81, v) && v.AsBoolean()) return true;
  return FRecordSet->GetProp(prCode30, v) && v.AsBoolean();
}

void TMvSQLGenerator::SetOrderBy(const std::string& sql, const std::string& orderBy, std::string& result) const {
  SetOrderByClause(sql, orderBy, GetParserClass(), result);
}

std::string TMvSQLGenerator::ColumnName(const TFieldDesc* field) const {
  const TSQLInfo& info = GetSQLInfo();
  const std::string& name = field->GetActualName();
  // The actual name is raw text, so QuoteRaw is used: quote characters inside it belong to the
  // name.
  return GetQuoteNames() || info.QuotesNeeded(name) ? QuoteRaw(info, name) : name;
}

// Reads FTableInfo, which GenerateSQLFor sets before it calls a statement writer.
std::string TMvSQLGenerator::TableName() const {
  std::string full;
  FTableInfo->GetTableNameFull(full);
  return GetSQLInfo().NormalizeName(full, GetQuoteNames(), false);
}

std::string TMvSQLGenerator::FieldExpression(const TFieldDesc* field, bool withPrefix) const {
  auto* lx = dynamic_cast<const TLxFieldDesc*>(field);
  // An expression is returned as it stands, without quotes or table prefix.
  if (lx && !lx->Expression.empty()) return lx->Expression;
  std::string name = ColumnName(field);
  if (withPrefix && lx && lx->TableInfo) {
    // An alias takes precedence over the table name, since SQL refers to an aliased table by its
    // alias. Alias e and column ID give e.ID; without an alias the full table name stands before
    // the dot.
    const std::string& alias = lx->TableInfo->GetTableAlias();
    std::string table = alias;
    if (table.empty()) lx->TableInfo->GetTableNameFull(table);
    name = GetSQLInfo().NormalizeName(table, GetQuoteNames(), false) + "." + name;
  }
  return name;
}

// ---- record buffers and field state ---------------------------------------------

void TMvSQLGenerator::Clear() {
  // Emptied before each statement, because the field and condition writers judge by a part's
  // length whether a separator is needed.
  FHeadPart.SetActualLength(0);
  FFieldsPart.SetActualLength(0);
  FMiddlePart.SetActualLength(0);
  FValuesPart.SetActualLength(0);
  FConditionPart.SetActualLength(0);
  FTailPart.SetActualLength(0);
  FEncryptedAliases.clear();
  // Forgets the buffers without freeing them; the next use asks the service again, so a statement
  // never reads those of an earlier one.
  FOldRecBuf = FNewRecBuf = nullptr;
  FOldRecBufMade = FNewRecBufMade = false;
}

void* TMvSQLGenerator::OldRecBuf() {
  // The flag is kept apart from the pointer so that a null answer is remembered too and the
  // service is asked once per statement.
  if (!FOldRecBufMade) {
    FOldRecBuf = FService->GetOldRecBuf();
    FOldRecBufMade = true;
  }
  return FOldRecBuf;
}

void* TMvSQLGenerator::NewRecBuf() {
  if (!FNewRecBufMade) {
    FNewRecBuf = FService->GetNewRecBuf();
    FNewRecBufMade = true;
  }
  return FNewRecBuf;
}

bool TMvSQLGenerator::FieldIsNull(TFieldDesc* field, bool useOld, void* newBuf, void* oldBuf, TData& data) {
  void* buf = useOld ? oldBuf : newBuf;
  LX_ASSERT(buf, "SQL generator without a record buffer");
  const std::vector<TFieldDesc*> children = field->GetIsObject() ? ChildFields(data, field) : std::vector<TFieldDesc*>();
  // A plain field, and a structured one without attribute fields, answers with its own null flag.
  if (children.empty()) return data.GetNull(field, buf);
  // A structured value is null when every attribute of it is.
  for (TFieldDesc* child : children)
    if (!data.GetNull(child, buf)) return false;
  return true;
}

bool TMvSQLGenerator::FieldIsNullEx(TFieldDesc* field, bool useOld) {
  LX_ASSERT(FRecordSet, "SQL generator without a record set");
  // Fetches just the buffer that will be read; the other is passed as null and never touched.
  return FieldIsNull(field, useOld, useOld ? nullptr : NewRecBuf(), useOld ? OldRecBuf() : nullptr, *FRecordSet);
}

bool TMvSQLGenerator::FieldModified(TFieldDesc* field, TData& data, void* oldBuf, void* newBuf) {
  LX_ASSERT(oldBuf && newBuf, "SQL generator without a record buffer");
  // Blobs are handled first because their change shows in the blob object and not in a comparison
  // of the record bytes.
  if (field->GetIsBlob()) {
    TBlob* blob = data.GetBlob(field, newBuf);
    // While cached updates are applied, a changed blob is one that the new
    // record holds in another object than the old one.
    if (data.GetInApplyUpdates()) return blob != data.GetBlob(field, oldBuf);
    // Outside an apply, rollback data marks a blob as changed, and the service can report a change
    // that the blob itself does not show.
    return (blob && blob->HasRollback()) || FService->IsBlobChanged(field);
  }
  const std::vector<TFieldDesc*> children = field->GetIsObject() ? ChildFields(data, field) : std::vector<TFieldDesc*>();
  if (!children.empty()) {
    // One changed attribute makes the whole structure changed; the recursion covers structures
    // inside structures.
    for (TFieldDesc* child : children)
      if (FieldModified(child, data, oldBuf, newBuf)) return true;
    return false;
  }
  return data.CompareFields(oldBuf, newBuf, false, 0, field) != 0;
}

bool TMvSQLGenerator::FieldModifiedEx(TFieldDesc* field) {
  LX_ASSERT(FRecordSet, "SQL generator without a record set");
  return FieldModified(field, *FRecordSet, OldRecBuf(), NewRecBuf());
}

void TMvSQLGenerator::GetFieldTableName(TFieldDesc* field, std::string& text) {
  // Cleared first, so a field without table information answers an empty name and not the caller's
  // old text.
  text.clear();
  auto* lx = dynamic_cast<TLxFieldDesc*>(field);
  if (lx && lx->TableInfo) lx->TableInfo->GetTableNameFull(text);
}

// Reads an underscore followed by digits: "_12" gives 12, while "_", "12" and "_1a" give -1.
int32_t TMvSQLGenerator::ParseIndexName(const std::string& name) const {
  if (name.size() < 2 || name[0] != '_') return -1;
  int64_t value = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    value = value * 10 + (name[i] - '0');
    // Tested after every digit, so the 64-bit value cannot overflow however long the name is;
    // "_2147483648" gives -1.
    if (value > INT32_MAX) return -1;
  }
  return static_cast<int32_t>(value);
}

// ---- markers --------------------------------------------------------------------

void TMvSQLGenerator::GetQuestionMark(const TMvParamsInfo&, std::string& text) { text = "?"; }

std::string TMvSQLGenerator::OldParamPrefix() {
  std::string prefix;
  FService->GetOldParamPrefix(prefix);
  if (prefix.empty()) return "Old_";
  // A word of letters, digits and "_": it goes into the statement's text.
  const auto wordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (!std::all_of(prefix.begin(), prefix.end(), wordChar)) FService->RaiseError(Format(SBadOldParamPrefix, prefix));
  return prefix;
}

// Builds the parameter name, appends its marker to sb and records where the marker stands. With
// alwaysNew false a named marker can share an existing item; the caller then gets that item, whose
// positions are those of the first marker.
TMvParamInfo* TMvSQLGenerator::AddParam(TMvParamsInfo& paramsInfo, AnsiStringBuilder& sb, bool alwaysNew, bool old,
                                        int32_t index, uint8_t paramType, uint8_t kind, TFieldDesc* field) {
  const TSQLInfo& info = GetSQLInfo();
  const bool quotedNames = info.QuotedParamNamesAllowed();
  std::string name = field->GetActualName();
  // Where names cannot be quoted, "Order No" becomes "Order_No". Question marks put no name into
  // the text, so the blank may stay.
  if (!quotedNames && !FUseQuestionMarks) std::replace(name.begin(), name.end(), ' ', '_');
  std::string prefix = old ? OldParamPrefix() : "";
  // A refresh whose parameter name is already taken gets index 1, turning ID into P_1_ID and
  // keeping the two apart.
  if (kind == skRefresh && FService->IsParamNameUsed(name)) index = 1;
  // The index stands before the old-value prefix: index 2 and "Old_" give P_2_Old_ID. A negative
  // index adds nothing.
  if (index >= 0) prefix = "P_" + std::to_string(index) + "_" + prefix;
  bool byNumber = false;
  std::string paramName;
  int32_t maxLength = GetMaxParamNameLength();
  // The smaller limit applies; zero or less from the service means it sets none.
  if (const int32_t owners = FService->GetMaxParamNameLength(); owners > 0) maxLength = std::min(maxLength, owners);
  // Falls back to the field number when the name is too long or would need quotes the dialect does
  // not allow. With a limit of 30, "Old_" and a 28-character name make 32, so field 7 becomes
  // Old_7.
  if (static_cast<int64_t>(prefix.size() + name.size()) > maxLength ||
      (!quotedNames && info.QuotesNeeded(name))) {
    paramName = prefix + std::to_string(field->GetFieldNo());
    byNumber = true;
  } else {
    paramName = prefix + name;
  }
  if (quotedNames && (GetQuoteNames() || (!byNumber && info.QuotesNeeded(field->GetActualName()))))
    paramName = QuoteRaw(info, paramName);

  std::string marker;
  if (FUseQuestionMarks)
    GetQuestionMark(paramsInfo, marker);
  else
    marker = GetParamPrefix() + paramName;
  // Taken before the marker is appended, because the item's positions are derived from it.
  const int32_t before = sb.GetActualLength();
  sb.Append(marker);
  // A named marker may stand twice for one parameter; a positional one
  // always needs its own.
  if (!alwaysNew && !FUseQuestionMarks) {
    for (int32_t i = 0; i < paramsInfo.Count(); ++i) {
      TMvParamInfo* item = paramsInfo.GetItem(i);
      if (item->Field == field && item->ParamName == paramName) {
        // Type 3 replaces the type of the shared item, so that one item serves both uses; any
        // other type leaves it unchanged.
        if (paramType == 3) item->ParamType = 3;
        return item;
      }
    }
  }
  TMvParamInfo* item = paramsInfo.AddItem();
  item->Field = field;
  item->Old = old;
  item->ParamName = paramName;
  item->ParamType = paramType;
  // The positions count within this part, not within the finished statement; whoever moves or
  // joins the text has to rebase them.
  item->SB = &sb;
  // Positions count from 1 and the end lies just behind the marker: ":ID" after 10 characters is
  // recorded as 11 to 14.
  item->StartPosition = before + 1;
  item->EndPosition = sb.GetActualLength() + 1;
  return item;
}

// Adds a command parameter along with the item, for statements whose values are bound at once. It
// always makes a new item for a current value.
TMvParamInfo* TMvSQLGenerator::AddParamAndDesc(TMvParamsInfo& paramsInfo, AnsiStringBuilder& sb, int32_t index,
                                               uint8_t paramType, uint8_t kind, TFieldDesc* field) {
  LX_ASSERT(FCommand, "SQL generator without a command");
  TMvParamInfo* item = AddParam(paramsInfo, sb, true, false, index, paramType, kind, field);
  TParamDesc* param = FCommand->AddParam();
  param->SetName(item->ParamName);
  param->SetParamType(item->ParamType);
  // The extended string and byte types are declared as their plain counterparts; other types pass
  // unchanged.
  uint16_t dataType = field->GetDataType();
  if (dataType == dtExtString)
    dataType = dtString;
  else if (dataType == dtExtWideString)
    dataType = dtWideString;
  else if (dataType == dtExtVarBytes)
    dataType = dtVarBytes;
  param->SetDataType(dataType);
  param->SetSubDataType(field->GetSubDataType());
  param->SetSize(field->GetLength());
  param->SetFieldFlag(field->GetFixed());
  param->SetKeyFlag(FRecordSet->GetConnectionFlag());
  // A value for an encrypted column goes to the server encrypted.
  if (auto* lx = dynamic_cast<TLxFieldDesc*>(field)) param->SetEncryptor(lx->Encryptor);
  // This link lets GenerateSmartFetchDataSQL set the value and later move the parameter together
  // with its marker.
  item->ParamRef = param;
  return item;
}

// ---- field writers ----------------------------------------------------------------

void TMvSQLGenerator::AddFieldToInsertSQL(TMvParamsInfo& paramsInfo, TFieldDesc* field, int32_t index) {
  // One test serves both lists. Column and marker are added in pairs, so the lists keep the same
  // length and order.
  if (FFieldsPart.GetActualLength() > 0) {
    FFieldsPart.Append(", ");
    FValuesPart.Append(", ");
  }
  FFieldsPart.Append(ColumnName(field));
  AddParam(paramsInfo, FValuesPart, false, false, index, 1, skInsert, field);
}

void TMvSQLGenerator::AddFieldToUpdateSQL(TMvParamsInfo& paramsInfo, TFieldDesc* field, int32_t index) {
  if (FFieldsPart.GetActualLength() > 0) FFieldsPart.Append(", ");
  FFieldsPart.Append(ColumnName(field));
  FFieldsPart.Append(" = ");
  // The marker goes into the same part as the column, so SET markers stand before those of the
  // WHERE clause in the finished text.
  AddParam(paramsInfo, FFieldsPart, false, false, index, 1, skUpdate, field);
}

void TMvSQLGenerator::AddFieldToRefreshSQL(TFieldDesc* field) {
  if (FFieldsPart.GetActualLength() > 0) FFieldsPart.Append(", ");
  FFieldsPart.Append(ColumnName(field));
  // Raw mode writes the bare column, without an alias and without noting an encryptor.
  if (FRawFieldMode) return;
  // The alias is made from the field's position in the record set, not from its name, so it does
  // not depend on the characters or length of that name.
  const std::string alias = MakeIndexName(std::to_string(FRecordSet->GetFields().IndexOf(field)));
  FFieldsPart.Append(" AS ");
  FFieldsPart.Append(alias);
  // The owner decrypts the columns of these aliases in the refreshed row.
  auto* lx = dynamic_cast<TLxFieldDesc*>(field);
  if (lx && lx->Encryptor) {
    if (!FEncryptedAliases.empty()) FEncryptedAliases += ';';
    FEncryptedAliases += alias;
  }
}

void TMvSQLGenerator::AddFieldToCondition(TMvParamsInfo& paramsInfo, AnsiStringBuilder& sb, int32_t index,
                                          uint8_t kind, TFieldDesc* field) {
  // A non-empty builder is taken to end in a condition, so sb must hold nothing but conditions.
  if (sb.GetActualLength() > 0) sb.Append(" AND ");
  // Column names can be ambiguous once the statement reads several tables; with a single table no
  // prefix is written.
  const bool prefixed =
      kind == skRefresh && UseTablePrefix() && FRecordSet->GetTablesInfo().GetCount() > 1;
  sb.Append(FieldExpression(field, prefixed));
  // In SQL a comparison with NULL is never true, so a null key is written as IS NULL and gets no
  // parameter. Raw mode writes a marker without looking at any record buffer. A refresh tests the
  // new buffer, other kinds the old one.
  if (FRawFieldMode || !FieldIsNullEx(field, kind != skRefresh)) {
    sb.Append(" = ");
    // A refresh of a row edited under cached updates (not being applied)
    // finds it by its current key; every other statement by the key it had.
    const bool old =
        kind != skRefresh || !(FRecordSet->GetCachedUpdates() && !FRecordSet->GetInApplyUpdates());
    // Always a new item, so that a key column which is also being set keeps its new and old values
    // in separate parameters.
    AddParam(paramsInfo, sb, true, old, index, 1, kind, field);
  } else {
    sb.Append(" IS NULL");
  }
}

// Tries the key fields, then the identity field, then every column that is not a blob. That last
// choice is open to statements that only read.
void TMvSQLGenerator::GenerateConditions(TMvParamsInfo& paramsInfo, AnsiStringBuilder& sb, int32_t index,
                                         const std::vector<TFieldDesc*>& keyFields, uint8_t kind) {
  if (!keyFields.empty()) {
    for (TFieldDesc* field : keyFields) AddFieldToCondition(paramsInfo, sb, index, kind, field);
    return;
  }
  if (TLxFieldDesc* identity = FRecordSet->GetIdentityField()) {
    AddFieldToCondition(paramsInfo, sb, index, kind, identity);
    return;
  }
  // Without a key the values of a row need not be unique: a row change
  // there could reach other rows too.
  if (kind == skUpdate || kind == skDelete) FService->RaiseError(mvconsts::snokeyfields);
  std::vector<TFieldDesc*> dataFields;
  FRecordSet->GetDataFields(dataFields, 0);
  const int32_t before = sb.GetActualLength();
  for (TFieldDesc* field : dataFields)
    if (!field->GetIsBlob() && !IsBlobType(field->GetDataType()))
      AddFieldToCondition(paramsInfo, sb, index, kind, field);
  // When every column is a blob nothing has been appended, and the error prevents a statement
  // without a condition.
  if (dataFields.empty() || sb.GetActualLength() == before) FService->RaiseError(mvconsts::snokeyfields);
}

// ---- statements ---------------------------------------------------------------------

std::string TMvSQLGenerator::JoinParts() const {
  // The order of the parts is fixed here, so the writers may fill them in any sequence. An INSERT
  // uses head, fields, middle, values and tail; an UPDATE uses head, fields, middle and condition.
  std::string sql;
  sql.reserve(static_cast<size_t>(FHeadPart.GetActualLength()) + FFieldsPart.GetActualLength() +
              FMiddlePart.GetActualLength() + FValuesPart.GetActualLength() + FConditionPart.GetActualLength() +
              FTailPart.GetActualLength());
  sql += FHeadPart.View();
  sql += FFieldsPart.View();
  sql += FMiddlePart.View();
  sql += FValuesPart.View();
  sql += FConditionPart.View();
  sql += FTailPart.View();
  return sql;
}

void TMvSQLGenerator::GenerateInsertSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>&,
                                        const std::vector<TFieldDesc*>& dataFields, bool modifiedOnly,
                                        int32_t index) {
  // With modifiedOnly a null field is left out unless it was changed to null, which leaves the
  // server free to apply a column default.
  for (TFieldDesc* field : dataFields)
    if (!modifiedOnly || !FieldIsNullEx(field, false) || FieldModifiedEx(field))
      AddFieldToInsertSQL(paramsInfo, field, index);
  FHeadPart.Append("INSERT INTO " + TableName() + "\r\n  (");
  FMiddlePart.Append(")\r\nVALUES\r\n  (");
  FTailPart.Append(")");
}

void TMvSQLGenerator::GenerateUpdateSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                        const std::vector<TFieldDesc*>& dataFields, bool modifiedOnly,
                                        int32_t index) {
  for (TFieldDesc* field : dataFields)
    if (!modifiedOnly || FieldModifiedEx(field)) AddFieldToUpdateSQL(paramsInfo, field, index);
  // With nothing to set, all parts are still empty and the finished statement is an empty string,
  // which tells the caller there is nothing to run.
  if (FFieldsPart.GetActualLength() == 0) return;
  FHeadPart.Append("UPDATE " + TableName() + "\r\nSET\r\n  ");
  FMiddlePart.Append("\r\nWHERE\r\n  ");
  // Written after the SET list, so the items of the new values precede those of the key, in the
  // order of their markers.
  GenerateConditions(paramsInfo, FConditionPart, index, keyFields, skUpdate);
}

void TMvSQLGenerator::GenerateDeleteSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                        int32_t index) {
  FHeadPart.Append("DELETE FROM " + TableName() + "\r\nWHERE\r\n  ");
  GenerateConditions(paramsInfo, FConditionPart, index, keyFields, skDelete);
}

// Writes nothing, so the lock kind yields an empty statement here.
void TMvSQLGenerator::GenerateLockSQL(TMvParamsInfo&, const std::vector<TFieldDesc*>&, int32_t) {}

void TMvSQLGenerator::GenerateRefreshSelectSQL(const std::vector<TFieldDesc*>& keyFields,
                                               const std::vector<TFieldDesc*>& dataFields) {
  FHeadPart.Append("SELECT ");
  // Without data fields the key columns are selected, which keeps the select list from being
  // empty.
  for (TFieldDesc* field : dataFields.empty() ? keyFields : dataFields) AddFieldToRefreshSQL(field);
  FSelectListWritten = true;
}

void TMvSQLGenerator::GenerateTableName() {
  FMiddlePart.Append(TableName());
  const std::string& alias = FTableInfo->GetTableAlias();
  if (!alias.empty()) {
    FMiddlePart.AppendChar(' ');
    FMiddlePart.Append(GetSQLInfo().NormalizeName(alias, GetQuoteNames(), false));
  }
}

// Puts the collected condition into the WHERE clause of sql, makes the result the head part and
// rebases the condition's markers. FindWhereInsertPos turns the condition into the text to insert
// and reports a 0-based insertion point and a 1-based start for an opening parenthesis.
void TMvSQLGenerator::MoveConditionIntoHead(TMvParamsInfo& paramsInfo, const std::string& sql,
                                            const std::string& prefix) {
  const std::string condition = prefix + FConditionPart.ToString();
  std::string decorated = condition;
  int64_t endPos = -1, startPos = -1;
  FindWhereInsertPos(sql, decorated, GetParserClass(), endPos, startPos, kMacroChar, false);
  std::string result = sql;
  int64_t shift = 0;  // where the condition part starts in the result, 0-based
  if (endPos >= 0) {
    result.insert(static_cast<size_t>(endPos), decorated);
    // What stands before the condition in the inserted text. With " WHERE ID = ? " and the
    // condition "ID = ?" that is 14 - 6 - 1 = 7.
    const size_t decoration = decorated.size() - condition.size() - 1;  // a blank follows the condition
    // The prefix is added because marker positions were counted without it. Inserted at 15 with an
    // empty prefix, the shift is 15 + 7 = 22, and a marker at 6 in the condition stands at 28 in
    // the result.
    shift = endPos + static_cast<int64_t>(decoration) + static_cast<int64_t>(prefix.size());
    // The parenthesis goes in after the condition because it stands earlier in the text and would
    // have made endPos stale. It pushes the condition one character to the right.
    if (startPos <= endPos) {
      result.insert(static_cast<size_t>(startPos - 1), "(");
      ++shift;
    }
  }
  // Marker positions are 32-bit, so the length is limited before the shift is narrowed to that
  // type.
  if (result.size() > static_cast<size_t>(INT32_MAX / 2)) throw Exception("SQL text is too long");
  FHeadPart.SetActualLength(0);
  FHeadPart.Append(result);
  for (int32_t i = 0; i < paramsInfo.Count(); ++i) {
    TMvParamInfo* item = paramsInfo.GetItem(i);
    // Only markers of the condition part have moved; items of other parts keep their positions.
    if (item->SB != &FConditionPart) continue;
    item->SB = &FHeadPart;
    item->StartPosition += static_cast<int32_t>(shift);
    item->EndPosition += static_cast<int32_t>(shift);
  }
  // Emptied because the text now stands in the head, and JoinParts would write it a second time.
  FConditionPart.SetActualLength(0);
}

void TMvSQLGenerator::GenerateRefreshSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                         const std::vector<TFieldDesc*>& dataFields) {
  // Index -1 keeps the "P_n_" prefix out of the parameter names, unless AddParam finds a name
  // already in use.
  GenerateConditions(paramsInfo, FConditionPart, -1, keyFields, skRefresh);
  // Without table prefixes the row is read by a new SELECT on the updating table alone. Otherwise
  // the record set's own statement is kept, joins included, and the condition is put into it.
  if (!UseTablePrefix()) {
    GenerateRefreshSelectSQL(keyFields, dataFields);
    FMiddlePart.Append(" FROM ");
    GenerateTableName();
    FMiddlePart.Append("\r\nWHERE\r\n  ");
    return;
  }
  std::string text;
  if (FConditionPart.GetActualLength() > 0) {
    FService->GetSQL(text);
    MoveConditionIntoHead(paramsInfo, text, "\r\n  ");
  } else {
    FService->GetFinalSQL(text);
    FHeadPart.Append(text);
  }
}

void TMvSQLGenerator::GenerateRefreshQuickSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields) {
  GenerateConditions(paramsInfo, FConditionPart, -1, keyFields, skRefreshQuick);
  std::string text;
  // Narrows the final statement, whatever UseTablePrefix says, and leaves its select list as it
  // is.
  FService->GetFinalSQL(text);
  MoveConditionIntoHead(paramsInfo, text, "");
}

// The tail collects the same expressions as the select list but without aliases, because it
// becomes the ORDER BY list: SELECT A, B FROM T ORDER BY A, B.
void TMvSQLGenerator::GenerateSmartFetchMetaInfoSQL(const std::vector<TFieldDesc*>& fields) {
  FHeadPart.Append("SELECT ");
  for (TFieldDesc* field : fields) {
    if (FFieldsPart.GetActualLength() > 0) {
      FFieldsPart.Append(", ");
      FTailPart.Append(", ");
    }
    const std::string expression = FieldExpression(field, true);
    FFieldsPart.Append(expression);
    FTailPart.Append(expression);
    // An alias is needed only when the field's name differs from the column's by more than case.
    if (FoldName(field->GetName()) != FoldName(field->GetActualName())) {
      FFieldsPart.Append(" AS ");
      FFieldsPart.Append(GetSQLInfo().Quote(field->GetName()));
    }
  }
  std::string finalSQL, from, where;
  FService->GetFinalSQL(finalSQL);
  GetFromClauseText(finalSQL, GetParserClass(), false, from, kMacroChar);
  GetWhereClauseText(finalSQL, GetParserClass(), false, where, kMacroChar);
  FMiddlePart.Append(" FROM " + from);
  if (!where.empty()) FMiddlePart.Append(" WHERE " + where);
  FMiddlePart.Append(" ORDER BY ");
}

void TMvSQLGenerator::GenerateRecCountSQL(bool useSQL, std::string& sql) {
  Clear();
  std::string text;
  if (useSQL)
    FService->GetSQL(text);
  else
    FService->GetFinalSQL(text);
  if (text.empty()) FService->RaiseError(mvconsts::semptysqlstatement);
  // The statement becomes a derived table, so its own conditions and grouping take part in the
  // count.
  sql = "SELECT COUNT(*) FROM (" + text + ")";
  // Stored as the head too, because GenerateSQLFor overwrites sql with the joined parts after this
  // call.
  FHeadPart.Append(sql);
}

// The table name is normalised for the dialect, but the order text goes in as given, merely
// trimmed; a blank one adds no ORDER BY.
void TMvSQLGenerator::GenerateSelectAllSQL(const std::string& tableName, const std::string& orderFields,
                                           std::string& sql) {
  sql = "SELECT * FROM " + GetSQLInfo().NormalizeName(tableName, GetQuoteNames(), false) + "\r\n";
  const std::string order = TrimBlanks(orderFields);
  if (!order.empty()) sql += "ORDER BY " + order + "\r\n";
}

void TMvSQLGenerator::GenerateSelectSQL(const std::string& text, std::string& sql) { sql = "SELECT " + text; }

void TMvSQLGenerator::GenerateEmptyTableSQL(const std::string& tableName, std::string& sql) {
  sql = "DELETE FROM " + GetSQLInfo().NormalizeName(tableName, GetQuoteNames(), false);
}

void TMvSQLGenerator::GenerateEmptyResultSQL(std::string& sql) {
  LX_ASSERT(FCommand, "SQL generator without a record set");
  // A condition that is never true gives the statement's columns without any rows.
  AddWhereCondition(FCommand->GetSQL(), "1=0", GetParserClass(), sql, kMacroChar, false);
}

void TMvSQLGenerator::GenerateSQL(TMvParamsInfo& paramsInfo, uint8_t kind, std::string& sql, int32_t index,
                                  bool modifiedOnly) {
  LX_ASSERT(FRecordSet, "SQL generator without a record set");
  TLxTableInfo* table = FRecordSet->GetUpdatingTableInfo();
  // A record set without an updating table is no error: the caller gets an empty statement.
  if (!table) {
    sql.clear();
    return;
  }
  std::vector<TFieldDesc*> keyFields, dataFields;
  // Must stay the same test as in AddFieldToCondition, so that the fields are chosen for the form
  // in which they are written.
  const bool prefixed = kind == skRefresh && UseTablePrefix() && FRecordSet->GetTablesInfo().GetCount() > 1;
  FRecordSet->GetKeyAndDataFields(keyFields, dataFields, prefixed);
  GenerateSQLFor(paramsInfo, kind, keyFields, dataFields, *table, index, modifiedOnly, sql);
}

void TMvSQLGenerator::GenerateSQLFor(TMvParamsInfo& paramsInfo, uint8_t kind, const std::vector<TFieldDesc*>& keyFields,
                                     const std::vector<TFieldDesc*>& dataFields, TLxTableInfo& tableInfo,
                                     int32_t index, bool modifiedOnly, std::string& sql) {
  std::string full;
  tableInfo.GetTableNameFull(full);
  // Checked before Clear, so a table without a name leaves the parts and the caller's items as
  // they were.
  if (full.empty()) FService->RaiseError(mvconsts::sbadtableinfoname);
  Clear();
  paramsInfo.Clear();
  // Kept as a plain pointer after the call, so the table information must outlive any later use of
  // TableName or GenerateTableName.
  FTableInfo = &tableInfo;
  switch (kind) {
    case skInsert: GenerateInsertSQL(paramsInfo, keyFields, dataFields, modifiedOnly, index); break;
    case skUpdate: GenerateUpdateSQL(paramsInfo, keyFields, dataFields, modifiedOnly, index); break;
    case skDelete: GenerateDeleteSQL(paramsInfo, keyFields, index); break;
    case skLock: GenerateLockSQL(paramsInfo, keyFields, index); break;
    case skRefresh: GenerateRefreshSQL(paramsInfo, keyFields, dataFields); break;
    case skRefreshQuick: GenerateRefreshQuickSQL(paramsInfo, keyFields); break;
    case skSmartFetchInfo: GenerateSmartFetchMetaInfoSQL(dataFields); break;
    case skRecCount: GenerateRecCountSQL(true, sql); break;
    default: FService->RaiseError(mvconsts::sbadstatementtype);
  }
  // Joins the text only. The items still count from the start of the part named in SB, not from
  // the start of sql.
  sql = JoinParts();
}

// ---- smart fetch ----------------------------------------------------------------------

void TMvSQLGenerator::GenerateSmartFetchKeyOnlySQL(const std::vector<TFieldDesc*>& prefetchedFields,
                                                   std::string& sql) {
  LX_ASSERT(FRecordSet && FCommand, "SQL generator without a record set");
  Clear();
  // Cleared up front because the early returns below leave it empty when the command has no SELECT
  // with a FROM.
  sql.clear();
  std::vector<TFieldDesc*> keyFields;
  FRecordSet->GetKeyFieldDescs(keyFields);
  if (keyFields.empty()) throw ESmartFetchError(mvconsts::snokeyfields);
  auto addField = [&](TFieldDesc* field) {
    if (FFieldsPart.GetActualLength() > 0) FFieldsPart.Append(", ");
    FFieldsPart.Append(FieldExpression(field, false));
    if (FoldName(field->GetName()) != FoldName(field->GetActualName())) {
      FFieldsPart.Append(" AS ");
      FFieldsPart.Append(GetSQLInfo().Quote(field->GetName()));
    }
  };
  for (TFieldDesc* field : keyFields) addField(field);
  // A prefetched field that is also a key was written already and is skipped, so no column appears
  // twice.
  for (TFieldDesc* field : prefetchedFields)
    if (std::find(keyFields.begin(), keyFields.end(), field) == keyFields.end()) addField(field);

  const std::string& text = FCommand->GetSQL();
  std::unique_ptr<TSQLParser> parser = GetParserClass()(text);
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  int32_t code = parser->ToLexemOf({lexWITH, lexSELECT});
  // The SELECT after a WITH clause is the one whose list is replaced; the clause itself stays in
  // the head.
  if (code == lexWITH) code = parser->ToLexem(lexSELECT, true);
  if (code != lexSELECT) return;
  const int64_t selectEnd = parser->CurrPos();
  if (parser->ToLexem(lexFROM, true) != lexFROM) return;
  const int64_t fromStart = parser->GetLexemStart() - 1;
  // Everything between SELECT and FROM gives way to the new list: with key ID, "SELECT A, B FROM
  // T" becomes "SELECT ID FROM T".
  FHeadPart.Append(std::string_view(text).substr(0, static_cast<size_t>(selectEnd)));
  FHeadPart.AppendChar(' ');
  FMiddlePart.AppendChar(' ');
  FMiddlePart.Append(std::string_view(text).substr(static_cast<size_t>(fromStart)));
  sql = JoinParts();
}

// Splits the statement once at the place for a further condition, so that
// GenerateSmartFetchDataSQL can put the keys of each batch between Head and Tail. Passing an empty
// condition leaves just the connecting text in connective.
void TMvSQLGenerator::PrepareSmartFetchDataSQL(const std::string& sql, TSmartFetchInfo& info) {
  LX_ASSERT(FCommand, "SQL generator without a record set");
  std::string connective;
  int64_t endPos = -1, startPos = -1;
  FindWhereInsertPos(sql, connective, GetParserClass(), endPos, startPos, kMacroChar, false);
  if (endPos < 0) throw ESmartFetchError(mvconsts::sonlyselectallowed);
  // The decoration ends with the blank that follows a condition.
  if (!connective.empty() && connective.back() == ' ') connective.pop_back();
  const bool parenthesis = startPos <= endPos;
  info.Head = sql.substr(0, static_cast<size_t>(endPos));
  // Inserted after Head was cut at endPos, so the cut is still made at a position of the original
  // statement.
  if (parenthesis) info.Head.insert(static_cast<size_t>(startPos - 1), "(");
  info.Head += connective;
  info.Tail = sql.substr(static_cast<size_t>(endPos));
  TMvParamsInfo& items = FCommand->GetParamsInfo();
  for (int32_t i = 0; i < items.Count(); ++i) {
    TMvParamInfo* item = items.GetItem(i);
    // An item already tied to a part is left alone, so a tail position is not reduced a second
    // time.
    if (item->SB) continue;
    // Positions count from 1, so anything above endPos lies in the tail. With endPos 40, a marker
    // at 45 becomes 5 within the tail.
    if (item->StartPosition > endPos) {
      item->SB = &FTailPart;
      item->StartPosition -= static_cast<int32_t>(endPos);
      item->EndPosition -= static_cast<int32_t>(endPos);
    } else if (parenthesis && item->StartPosition >= startPos) {
      // A marker behind the inserted parenthesis moves one to the right; one before it stays.
      ++item->StartPosition;
      ++item->EndPosition;
    }
  }
}

// Selects a batch of rows by key. For two records and key ID the condition reads ((ID=?) OR
// (ID=?)). At least one record is needed, since an empty batch would leave bare parentheses.
void TMvSQLGenerator::GenerateSmartFetchDataSQL(const TSmartFetchInfo& info, TMvParamsInfo& paramsInfo,
                                                std::string& sql, int32_t count, PItemHeader firstRecord) {
  LX_ASSERT(FRecordSet && FCommand, "SQL generator without a record set");
  Clear();
  FUseQuestionMarks = true;
  // paramsInfo must not be the command's own list, which is read below. Working on copies keeps
  // the prepared positions there for the next batch.
  paramsInfo.Clear();
  TMvParamsInfo& own = FCommand->GetParamsInfo();
  for (int32_t i = 0; i < own.Count(); ++i) paramsInfo.AddItem()->Assign(*own.GetItem(i));
  std::vector<TFieldDesc*> keyFields;
  FRecordSet->GetKeyFieldDescs(keyFields);
  if (keyFields.empty()) throw ESmartFetchError(mvconsts::snokeyfields);

  // Marks the border between the statement's own items and the new ones; the reordering at the end
  // depends on it.
  const int32_t firstNew = paramsInfo.Count();
  const int32_t firstNewParam = FCommand->GetParams().Count();
  auto writeKey = [&](TFieldDesc* field, void* rec, int32_t recordNo) {
    FConditionPart.AppendChar('(');
    FConditionPart.Append(FieldExpression(field, false));
    if (FRecordSet->GetNull(field, rec)) {
      FConditionPart.Append(" IS NULL");
    } else {
      FConditionPart.AppendChar('=');
      // The record's number serves as the index, so the parameters of successive records are named
      // P_0_ID, P_1_ID and so on.
      TMvParamInfo* item = AddParamAndDesc(paramsInfo, FConditionPart, recordNo, 1, skSmartFetchRows, field);
      // A complex field hands over its object; other values go through a Variant.
      if (field->GetIsComplex()) {
        item->ParamRef->SetObject(FRecordSet->GetFieldObject(field, rec));
      } else {
        Variant value;
        FRecordSet->GetFieldAsVariant(field, rec, value);
        item->ParamRef->SetValue(value);
      }
    }
    FConditionPart.AppendChar(')');
  };
  FConditionPart.AppendChar('(');
  PItemHeader item = firstRecord;
  // Stops at count or at the end of the chain, whichever comes first.
  for (int32_t n = 0; n < count && item; ++n, item = item->Next) {
    if (n > 0) FConditionPart.Append(" OR ");
    void* rec = TBlockManager::GetRecordPtr(item);
    if (keyFields.size() == 1) {
      writeKey(keyFields[0], rec, n);
      continue;
    }
    FConditionPart.AppendChar('(');
    for (size_t k = 0; k < keyFields.size(); ++k) {
      if (k > 0) FConditionPart.Append(" AND ");
      writeKey(keyFields[k], rec, n);
    }
    FConditionPart.AppendChar(')');
  }
  FConditionPart.Append(") ");
  FHeadPart.Append(info.Head);
  FTailPart.Append(info.Tail);
  sql = JoinParts();

  // Positions in the whole statement.
  const int32_t headLength = FHeadPart.GetActualLength();
  // Fields, middle and values are empty here, so the condition directly follows the head. With a
  // head of 50 and a condition of 30, condition marker 6 becomes 56 and tail marker 5 becomes 85.
  const int32_t conditionEnd = headLength + FConditionPart.GetActualLength();
  for (int32_t i = 0; i < paramsInfo.Count(); ++i) {
    TMvParamInfo* p = paramsInfo.GetItem(i);
    int32_t shift = 0;
    if (p->SB == &FConditionPart)
      shift = headLength;
    else if (p->SB == &FTailPart)
      shift = conditionEnd;
    else
      LX_ASSERT(p->SB == nullptr || p->SB == &FHeadPart, "Parameter item outside the statement");
    p->StartPosition += shift;
    p->EndPosition += shift;
    // From here on the positions refer to the whole statement, so no part may be named any more.
    p->SB = nullptr;
  }
  if (!GetPositionalMarkers()) return;
  // Markers bind by position: the parameters of the tail follow the new
  // ones, in both lists.
  std::vector<TMvParamInfo*> tail;
  // Collected before anything moves, because moving items while walking the list by index would
  // skip some.
  for (int32_t i = 0; i < firstNew; ++i)
    if (paramsInfo.GetItem(i)->StartPosition > conditionEnd) tail.push_back(paramsInfo.GetItem(i));
  TParamDescs& params = FCommand->GetParams();
  int32_t moved = 0;  // command parameters already behind the new ones
  for (TMvParamInfo* p : tail) {
    // Moving each one to the end in turn keeps their order: a, b, c, x, y with b and c in the tail
    // becomes a, x, y, b, c.
    paramsInfo.Move(paramsInfo.IndexOf(p), paramsInfo.Count() - 1);
    if (!p->ParamRef) continue;
    const int32_t at = params.IndexOf(p->ParamRef);
    // Two items can refer to one parameter. After its first move it lies beyond this bound, which
    // shrinks with each move, so it is not moved again.
    if (at >= 0 && at < firstNewParam - moved) {
      params.Move(at, params.Count() - 1);
      ++moved;
    }
  }
}
