// The SQL generator for PostgreSQL.
#include "postgres/PgSQLGenerator.h"

#include <algorithm>
#include <unordered_set>

#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgParser.h"

namespace {

// Types that a RETURNING list leaves out: blobs, memos and large objects.
bool IsReturnedType(uint16_t dataType) {
  return dataType != dtBlob && dataType != dtMemo && dataType != dtWideMemo && dataType != dtPgLargeObject;
}

// A sequence name as an SQL string literal. A name with a backslash takes
// the escape form, which the server reads the same whatever
// standard_conforming_strings says.
std::string SequenceLiteral(const std::string& name) {
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return PgSafeLiteral(name);
  std::string literal;
  TSQLInfo::QuoteStringLiteral(name, literal);
  return literal;
}

// Gives nullptr for a missing buffer, for a field without an object and for an object of another
// class, so callers need only one null test.
TPgSQLLargeObject* LargeObjectOf(TData& data, TFieldDesc* field, void* buf) {
  if (!buf) return nullptr;
  TSharedObject* obj = nullptr;
  if (auto* pg = dynamic_cast<TPgSQLRecordSet*>(&data))
    obj = pg->GetFieldObject(field, buf);
  else
    obj = data.GetFieldObject(field, buf);
  return dynamic_cast<TPgSQLLargeObject*>(obj);
}

}  // namespace

TCustomPgSQLGenerator::TCustomPgSQLGenerator(std::unique_ptr<TSQLGeneratorService> service)
    : TMvSQLGenerator(std::move(service)) {}

std::unique_ptr<TMvSQLGenerator> TCustomPgSQLGenerator::NewGenerator(
    std::unique_ptr<TSQLGeneratorService> service) const {
  // A generator made from this one writes the same dialect.
  return std::make_unique<TCustomPgSQLGenerator>(std::move(service));
}

TSQLParserClass TCustomPgSQLGenerator::GetParserClass() const { return PgParserClass; }

void TCustomPgSQLGenerator::Clear() {
  TMvSQLGenerator::Clear();
  // FieldIsNull and AddFieldToInsertSQL both test this field; a leftover pointer would make a
  // later statement treat that column as filled by the sequence.
  FSequenceField = nullptr;
}

// ---- statements without a record ----------------------------------------------

void TCustomPgSQLGenerator::GenerateSelectAllSQL(const std::string& tableName, const std::string& orderFields,
                                                 std::string& sql) {
  TMvSQLGenerator::GenerateSelectAllSQL(tableName, orderFields, sql);
  // A negative limit means none, while 0 is written, since LIMIT 0 is a valid query without rows.
  // A limit of 10 with an offset of 20 adds " LIMIT 10 OFFSET 20".
  if (FLimit >= 0) sql += " LIMIT " + std::to_string(FLimit);
  if (FOffset > 0) sql += " OFFSET " + std::to_string(FOffset);
}

// Counts the rows by wrapping the query as a subquery, after its ordering and its own locking
// clause are taken off.
void TCustomPgSQLGenerator::GenerateRecCountSQL(bool useSQL, std::string& sql) {
  Clear();
  std::string text;
  if (useSQL)
    FService->GetSQL(text);
  else
    FService->GetFinalSQL(text);
  std::string unordered;
  SetOrderBy(text, "", unordered);
  // The locking clause of the query itself (FOR UPDATE, FOR SHARE ...) goes;
  // a FOR inside parentheses (a subquery, SUBSTRING(a FROM 1 FOR 2)) stays.
  std::unique_ptr<TSQLParser> parser = PgParserClass(unordered);
  // Lexem positions are 1-based: a FOR that starts at 20 leaves the first 19 characters.
  if (parser->ToLexem(lexFOR, true) == lexFOR)
    unordered.resize(static_cast<size_t>(parser->GetLexemStart() - 1));
  // The line break before the closing parenthesis ends a "--" comment at the end of the query,
  // which would otherwise swallow it. The alias is there because PostgreSQL can demand one for a
  // subquery in FROM.
  sql = "SELECT count(*) FROM (\r" + unordered + "\r) t";
  FHeadPart.Append(sql);
}

void TCustomPgSQLGenerator::GenerateEmptyTableSQL(const std::string& tableName, std::string& sql) {
  // The name goes in as given, so one that needs quotes must arrive quoted.
  sql = "TRUNCATE TABLE " + tableName;
}

// ---- field state ------------------------------------------------------------------

bool TCustomPgSQLGenerator::FieldIsNull(TFieldDesc* field, bool useOld, void* newBuf, void* oldBuf, TData& data) {
  // The record may hold no value yet, but NEXTVAL will supply one, so the column must not count as
  // null.
  if (field == FSequenceField) return false;
  const bool isNull = TMvSQLGenerator::FieldIsNull(field, useOld, newBuf, oldBuf, data);
  if (!isNull || field->GetDataType() != dtPgLargeObject) return isNull;
  // A large object that has an object on the server is a value.
  TPgSQLLargeObject* lo = LargeObjectOf(data, field, useOld ? oldBuf : newBuf);
  // OID 0 stands for no object on the server; only then does the base class's answer of null hold.
  return !lo || lo->GetOID() == 0;
}

bool TCustomPgSQLGenerator::FieldModified(TFieldDesc* field, TData& data, void* oldBuf, void* newBuf) {
  // Outside ApplyUpdates a changed OID alone marks the field as modified; in all other cases the
  // base class decides.
  if (field->GetDataType() == dtPgLargeObject && !data.GetInApplyUpdates()) {
    TPgSQLLargeObject* lo = LargeObjectOf(data, field, newBuf);
    if (lo && TPgObjectsUtils::IsLargeObjectOIDChanged(lo)) return true;
  }
  return TMvSQLGenerator::FieldModified(field, data, oldBuf, newBuf);
}

// ---- markers ----------------------------------------------------------------------

void TCustomPgSQLGenerator::GetQuestionMark(const TMvParamsInfo& paramsInfo, std::string& text) {
  // $n names the n-th parameter: markers of one command parameter (a name
  // used twice) count once.
  std::unordered_set<const TParamDesc*> params;
  int32_t count = 0;
  for (int32_t i = 0; i < paramsInfo.Count(); ++i) {
    const TParamDesc* param = paramsInfo.GetItem(i)->ParamRef;
    // A marker without a command parameter counts each time; a repeated parameter fails to insert
    // and is skipped.
    if (!param || params.insert(param).second) ++count;
  }
  // Parameters in front of the statement's own come first.
  const int64_t base = std::max<int32_t>(FService->GetParamNumberBase(), 0);
  // With the parameters A, B, A already listed the count is 2, so the next marker is $3, or $4
  // when the base is 1. A negative base counts as 0.
  text = "$" + std::to_string(base + count + 1);
}

// ---- INSERT, UPDATE and the row lock -------------------------------------------------

TFieldDesc* TCustomPgSQLGenerator::KeySequenceField() const {
  if (!FRecordSet) return nullptr;
  // The search has to come first, as the getter below reads the key field it settles. The result
  // can still be null, and the INSERT then uses no sequence.
  FRecordSet->FindKeyField();
  return FRecordSet->GetKeyField();
}

void TCustomPgSQLGenerator::AddFieldToInsertSQL(TMvParamsInfo& paramsInfo, TFieldDesc* field, int32_t index) {
  // The second test sends the call to the base class when no sequence is in use, even if field is
  // null too.
  if (field != FSequenceField || !FSequenceField) {
    TMvSQLGenerator::AddFieldToInsertSQL(paramsInfo, field, index);
    return;
  }
  // Both lists grow together, so that each column keeps its value at the same place.
  if (FFieldsPart.GetActualLength() > 0) {
    FFieldsPart.Append(", ");
    FValuesPart.Append(", ");
  }
  FFieldsPart.Append(ColumnName(field));
  // Nothing is added to paramsInfo, so the sequence column takes no $n number.
  FValuesPart.Append("NEXTVAL(" + SequenceLiteral(FKeySequence) + ")");
}

void TCustomPgSQLGenerator::AppendReturning(const std::vector<TFieldDesc*>& fields) {
  std::string list;
  for (TFieldDesc* field : fields) {
    if (!list.empty()) list += ", ";
    list += ColumnName(field);
  }
  // An empty list writes nothing, because RETURNING without a column is a syntax error.
  if (!list.empty()) FTailPart.Append("\r\nRETURNING\r\n  " + list);
}

void TCustomPgSQLGenerator::GenerateInsertSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                              const std::vector<TFieldDesc*>& dataFields, bool modifiedOnly,
                                              int32_t index) {
  // Must be set before the base call, since the overrides that read it work while the column lists
  // are built.
  FSequenceField = FUseKeySequence ? KeySequenceField() : nullptr;
  TMvSQLGenerator::GenerateInsertSQL(paramsInfo, keyFields, dataFields, modifiedOnly, index);
  // PostgreSQL has no INSERT with empty parentheses, so a row without columns takes DEFAULT
  // VALUES. Clear also drops FSequenceField, which leaves FReturnAllFields alone to decide about
  // RETURNING below.
  if (FFieldsPart.GetActualLength() == 0) {
    Clear();
    FHeadPart.Append("INSERT INTO " + TableName() + " DEFAULT VALUES");
  }
  if (!FReturnAllFields && !FSequenceField) return;
  std::vector<TFieldDesc*> returned;
  bool sequenceListed = false;
  for (TFieldDesc* field : dataFields) {
    const bool isSequence = field == FSequenceField;
    sequenceListed = sequenceListed || isSequence;
    // With the sequence field id and the data fields id, name and a blob, all fields asked for
    // gives "id, name"; otherwise only "id". The sequence field is returned whatever its type, as
    // the client cannot know its value beforehand.
    if (isSequence || (FReturnAllFields && IsReturnedType(field->GetDataType()))) returned.push_back(field);
  }
  // A key outside dataFields is still returned, at the end of the list.
  if (FSequenceField && !sequenceListed) returned.push_back(FSequenceField);
  AppendReturning(returned);
}

void TCustomPgSQLGenerator::GenerateUpdateSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                              const std::vector<TFieldDesc*>& dataFields, bool modifiedOnly,
                                              int32_t index) {
  TMvSQLGenerator::GenerateUpdateSQL(paramsInfo, keyFields, dataFields, modifiedOnly, index);
  // Without a column to set there is no UPDATE, and a RETURNING clause would stand alone.
  if (FFieldsPart.GetActualLength() == 0 || !FReturnAllFields) return;
  std::vector<TFieldDesc*> returned;
  for (TFieldDesc* field : dataFields)
    if (IsReturnedType(field->GetDataType())) returned.push_back(field);
  AppendReturning(returned);
}

// Locks the row that the key conditions select until the transaction ends. It only appends, so the
// parts must be empty on entry.
void TCustomPgSQLGenerator::GenerateLockSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                            int32_t index) {
  FHeadPart.Append("SELECT * FROM " + TableName());
  FMiddlePart.Append("\r\nWHERE\r\n  ");
  GenerateConditions(paramsInfo, FConditionPart, index, keyFields, skLock);
  // NOWAIT makes the server report an error at once when another transaction holds the row,
  // instead of blocking the client.
  FTailPart.Append("\r\nFOR UPDATE NOWAIT");
}
