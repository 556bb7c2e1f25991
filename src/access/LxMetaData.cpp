// Metadata requests: kind dispatch, restriction names, the column layouts of
// the kinds and the two kinds the base answers itself.
#include "access/LxMetaData.h"

#include <algorithm>

#include "core/LxTypes.h"

// Turns a metadata kind name into a call of one handler and hands back a record store that this
// object owns. GetMetaDataFor frees the buffers, closes both stores and normalises the kind;
// GetMetaData then dispatches on the exact name. The two kinds built here share one path: lay out
// the fields, open FMemData, allocate a buffer, then initialise, fill and append it for each
// record, and rewind. Init must run before a request, because it creates the record set and both
// helpers. Field numbers are positions in the layouts below, so layout and writing code have to
// change together.
const char* const SUnsupportedMetaDataKind = "Unsupported metadata kind";

namespace {

// Changes the letters A to Z and nothing else, independent of the locale, so the bytes of
// multi-byte characters pass through untouched.
std::string LowerAscii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// The record store of the results the base builds itself.
class TMetaMemData : public TMemData {
 public:
  // The layouts run InitFields themselves, in EndFields, once the last field has been added.
  TMetaMemData() { SetAutoInitFields(false); }
  // Runs here because virtual calls made from a base class destructor would no longer reach this
  // class.
  ~TMetaMemData() override { BeforeDestruction(); }
};

// The sort is stable, so names that compare equal keep the order they came in.
void SortCaseInsensitive(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return CompareKeysAscii(a, b) < 0; });
}

// The restriction names of each kind.
struct TKindRestrictions {
  // Must be written in lower case: GetRestrictions lowers the requested name and then compares
  // exactly.
  const char* Kind;
  std::vector<const char*> Names;
};
// Built on the first call and kept for the life of the program, so the reference stays valid. A
// kind without a row here, such as "metadatakinds" or "databases", has no restriction names.
const std::vector<TKindRestrictions>& KindRestrictions() {
  static const std::vector<TKindRestrictions> table = {
      {"restrictions", {"METADATA_NAME"}},
      {"tables", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"}},
      {"columns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}},
      {"procedures", {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE"}},
      {"procedureparameters", {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"}},
      {"indexes", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
      {"indexcolumns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
      {"constraints", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"}},
      {"constraintcolumns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"}},
  };
  return table;
}

}  // namespace

// Splits at the first "=" and no further, so "TABLE_NAME=a=b" gives "a=b". The first matching line
// decides even when its value is blank, and the caller cannot tell a blank value from a missing
// line.
std::string RestrictionValue(const TLxRestrictions& restrictions, const std::string& name) {
  for (const std::string& line : restrictions) {
    const size_t eq = line.find('=');
    // A line without "=" is passed over, not read as a name with an empty value.
    if (eq == std::string::npos) continue;
    if (SameTextAscii(TrimBlanks(line.substr(0, eq)), name)) return TrimBlanks(line.substr(eq + 1));
  }
  return std::string();
}

TLxRestrictions RestrictionLines(const std::string& text) {
  TLxRestrictions lines;
  size_t start = 0;
  // Runs one step past the last character so that a final line without a line break is closed too.
  // For "A=1\r\nB=2" the lines end at 3, 4 and 8; the one ending at 4 is empty and dropped.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
      if (i > start) lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

// ---- TDataHelper ------------------------------------------------------------

TDataHelper::~TDataHelper() { FreeBuffer(); }

// May be called repeatedly: without a buffer it does nothing.
void TDataHelper::FreeBuffer() {
  if (!FRecBuf) return;
  void* buf = FRecBuf;
  // Cleared before the release calls, so the member never points at a buffer that is already being
  // freed.
  FRecBuf = nullptr;
  // The complex-field objects are reached through the buffer, so they go while it still exists.
  if (FData->GetHasComplexFields()) FData->FreeComplexFields(buf, true);
  FData->FreeRecBuf(buf);
}

void TDataHelper::AllocBuffer() {
  FreeBuffer();
  FData->AllocRecBuf(FRecBuf);
}

void TDataHelper::InitRecord() {
  // One buffer serves many records. The objects of the preceding record are released before
  // InitRecord resets the buffer, which would otherwise lose the references to them.
  if (FData->GetHasComplexFields() && FRecBuf) FData->FreeComplexFields(FRecBuf, true);
  FData->InitRecord(FRecBuf);
  if (FData->GetHasComplexFields()) FData->CreateComplexFields(FRecBuf, true);
}

void TDataHelper::SetFieldValue(int32_t fieldNo, const Variant& value) {
  TFieldDescs& fields = FData->GetFields();
  // Numbers run from 1 while the list counts from 0: field 1 is item 0, and both 0 and Count() + 1
  // fail here.
  if (fieldNo < 1 || fieldNo > fields.Count())
    AssertFailed(Format("Field number %d out of range", fieldNo), __FILE__, __LINE__);
  FData->PutFieldAsVariant(fields.GetItems(fieldNo - 1), FRecBuf, value);
}

// The buffer stays allocated after the append, and the next InitRecord prepares it for another
// record.
void TDataHelper::AppendRecord() { FData->AppendRecord(FRecBuf); }

// ---- TLxMetaData --------------------------------------------------------------

TLxMetaData::TLxMetaData() : FMemData(std::make_unique<TMetaMemData>()) {}

TLxMetaData::~TLxMetaData() {
  // The helpers hold buffers of the two stores: they go first.
  FMemDataHelper.reset();
  FRecordSetHelper.reset();
  FRecordSet.reset();
  FMemData.reset();
}

// Kept out of the constructor because CreateRecordSet is pure virtual and a call from there could
// not reach the driver's class.
void TLxMetaData::Init() {
  FRecordSet = CreateRecordSet();
  FRecordSet->GetMapRules().SetIgnoreInvalidRules(false);
  FRecordSet->SetProp(prFetchAll, true);
  FRecordSet->SetProp(prNoExtStrings, false);
  FMemDataHelper = std::make_unique<TDataHelper>(FMemData.get());
  FRecordSetHelper = std::make_unique<TDataHelper>(FRecordSet.get());
  // Conditions compare for equality until SetOperator puts another operator between column and
  // value.
  FOperator = "=";
}

TData* TLxMetaData::GetMetaDataFor(TLxConnection* connection, TLxTransaction* /*transaction*/,
                                   const std::string& kind, const TLxRestrictions& restrictions) {
  // The buffers are freed while the stores still have the field layout they were allocated under;
  // a handler may replace that layout afterwards.
  FMemDataHelper->FreeBuffer();
  FRecordSetHelper->FreeBuffer();
  FMemData->Close();
  FRecordSet->Close();
  // The record set runs in the connection's own transaction state: the
  // access layer's record sets take no transaction of their own.
  FRecordSet->SetConnection(connection);
  // The only normalisation of the kind takes place here, so " Tables " arrives as "tables".
  return GetMetaData(LowerAscii(TrimBlanks(kind)), restrictions);
}

// Compares exactly and expects a trimmed, lower-case kind; "Tables" passed directly ends in the
// exception, as does an empty string.
TData* TLxMetaData::GetMetaData(const std::string& kind, const TLxRestrictions& r) {
  if (kind == "metadatakinds") return GetMetaDataKindsData();
  if (kind == "restrictions") return GetRestrictionsData(r);
  if (kind == "tables") return GetTables(r);
  if (kind == "columns") return GetColumns(r);
  if (kind == "procedures") return GetProcedures(r);
  if (kind == "procedureparameters") return GetProcedureParameters(r);
  if (kind == "indexes") return GetIndexes(r);
  if (kind == "indexcolumns") return GetIndexColumns(r);
  if (kind == "constraints") return GetConstraints(r);
  // In the base, this handler and those of the kinds below throw the same message as an unknown
  // kind; a driver makes such a kind available by overriding its handler.
  if (kind == "constraintcolumns") return GetConstraintColumns(r);
  if (kind == "databases") return GetDatabases(r);
  if (kind == "datatypes") return GetDataTypes(r);
  if (kind == "users") return GetUsers(r);
  if (kind == "roles") return GetRoles(r);
  if (kind == "userdefinedtypes") return GetUserDefinedTypes(r);
  if (kind == "packages") return GetPackages(r);
  throw Exception(SUnsupportedMetaDataKind);
}

// Replaces the whole list. The unfiltered restriction listing walks these names, so a kind left
// out here is missing there as well.
void TLxMetaData::GetMetaDataKinds(std::vector<std::string>& list) {
  list = {"MetaDataKinds", "Restrictions", "Tables", "Columns", "Procedures", "ProcedureParameters",
          "Indexes", "IndexColumns", "Constraints", "ConstraintColumns"};
  SortCaseInsensitive(list);
}

// An unknown kind leaves the list empty and raises nothing. The name is lowered but not trimmed.
void TLxMetaData::GetRestrictions(std::vector<std::string>& list, const std::string& kind) {
  list.clear();
  const std::string k = LowerAscii(kind);
  for (const TKindRestrictions& item : KindRestrictions()) {
    if (k != item.Kind) continue;
    for (const char* name : item.Names) list.emplace_back(name);
    return;
  }
}

TData* TLxMetaData::GetMetaDataKindsData() {
  std::vector<std::string> kinds;
  GetMetaDataKinds(kinds);
  CreateMetaDataKindsFields();
  // Opened after the layout is complete, since BeginFields closes the store, and before the buffer
  // is allocated for that layout.
  FMemData->Open();
  FMemDataHelper->AllocBuffer();
  for (const std::string& kind : kinds) {
    FMemDataHelper->InitRecord();
    FMemDataHelper->SetFieldValue(1, Variant(kind));
    FMemDataHelper->AppendRecord();
  }
  FMemData->SetToBegin();
  return FMemData.get();
}

TData* TLxMetaData::GetRestrictionsData(const TLxRestrictions& restrictions) {
  // The name key is read in both of its spellings.
  std::string name = RestrictionValue(restrictions, "METAINFO_NAME");
  if (name.empty()) name = RestrictionValue(restrictions, "METADATA_NAME");
  name = LowerAscii(name);
  CreateRestrictionsFields();
  FMemData->Open();
  FMemDataHelper->AllocBuffer();
  // Writes fields 1 and 2 in the order CreateRestrictionsFields adds them, reusing the one buffer
  // for each record.
  auto add = [this](const std::string& kind, const std::string& restriction) {
    FMemDataHelper->InitRecord();
    FMemDataHelper->SetFieldValue(1, Variant(kind));
    FMemDataHelper->SetFieldValue(2, Variant(restriction));
    FMemDataHelper->AppendRecord();
  };
  std::vector<std::string> list;
  if (!name.empty()) {
    // A filter of "Tables" gives four records whose kind reads "tables", because the name was
    // lowered above. An unknown name gives an open store without records.
    GetRestrictions(list, name);
    for (const std::string& r : list) add(name, r);
  } else {
    std::vector<std::string> kinds;
    GetMetaDataKinds(kinds);
    // Without a filter the kinds come sorted and in their mixed-case spelling, each with its
    // restrictions in table order. MetaDataKinds adds no record because it has no restrictions.
    for (const std::string& kind : kinds) {
      GetRestrictions(list, LowerAscii(kind));
      for (const std::string& r : list) add(kind, r);
    }
  }
  FMemData->SetToBegin();
  return FMemData.get();
}

// ---- column layouts -------------------------------------------------------------

void TLxMetaData::BeginFields() {
  // The order matters: the buffer goes while its layout is known, and the store is closed before
  // its fields are removed.
  FMemDataHelper->FreeBuffer();
  FMemData->Close();
  FMemData->GetFields().Clear();
}

// The length has to fit 16 bits, as it is stored in a uint16_t. Zero leaves the descriptor's own
// length alone.
void TLxMetaData::AddField(const std::string& name, uint16_t dataType, int32_t length) {
  TFieldDesc* f = FMemData->CreateFieldDesc();
  f->SetName(name);
  f->SetActualName(name);
  f->SetDataType(dataType);
  if (length > 0) f->SetLength(static_cast<uint16_t>(length));
  int32_t size;
  switch (dataType) {
    // Strings get room for a terminator: length 50 takes 51 bytes here and 102 as a wide string.
    case dtString: size = length + 1; break;
    case dtWideString: size = 2 * length + 2; break;
    case dtInt8: case dtUInt8: case dtBoolean: size = 1; break;
    case dtInt16: case dtUInt16: size = 2; break;
    case dtInt64: case dtFloat: case dtDateTime: size = 8; break;
    default: size = 4; break;
  }
  f->SetSize(size);
  FMemData->GetFields().Add(f);
  // Numbered after being added, so the first field gets 1, matching the numbering SetFieldValue
  // expects.
  f->SetFieldNo(static_cast<uint16_t>(FMemData->GetFields().Count()));
}

void TLxMetaData::EndFields() { FMemData->InitFields(); }

void TLxMetaData::CreateMetaDataKindsFields() {
  BeginFields();
  AddField("METADATA_NAME", dtString, 50);
  EndFields();
}

void TLxMetaData::CreateRestrictionsFields() {
  BeginFields();
  AddField("METADATA_NAME", dtString, 50);
  AddField("RESTRICTION_NAME", dtString, 50);
  EndFields();
}

void TLxMetaData::CreateTablesFields() {
  BeginFields();
  for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME"}) AddField(n, dtString, 100);
  AddField("TABLE_TYPE", dtString, 50);
  EndFields();
}

// The names take fields 1 to 4, POSITION 5, DATA_TYPE 6, the four numbers 7 to 10 and
// DEFAULT_VALUE 11; inserting a field shifts every number behind it.
void TLxMetaData::CreateColumnsFields() {
  BeginFields();
  for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}) AddField(n, dtString, 100);
  AddField("POSITION", dtInt32);
  AddField("DATA_TYPE", dtString, 50);
  for (const char* n : {"DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE", "NULLABLE"}) AddField(n, dtInt32);
  AddField("DEFAULT_VALUE", dtMemo);
  EndFields();
}

void TLxMetaData::CreateProceduresFields() {
  BeginFields();
  for (const char* n : {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME"}) AddField(n, dtString, 100);
  AddField("PROCEDURE_TYPE", dtString, 50);
  EndFields();
}

void TLxMetaData::CreateProcedureParametersFields() {
  BeginFields();
  for (const char* n : {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"})
    AddField(n, dtString, 100);
  AddField("POSITION", dtInt32);
  AddField("DIRECTION", dtString, 10);
  AddField("DATA_TYPE", dtString, 50);
  for (const char* n : {"DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE"}) AddField(n, dtInt32);
  EndFields();
}

void TLxMetaData::CreateIndexesFields() {
  BeginFields();
  for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME"})
    AddField(n, dtString, 100);
  AddField("UNIQUE", dtInt32);
  EndFields();
}

// The index layout's six names come first, then COLUMN_NAME as field 7, COLUMN_POSITION as 8 and
// SORT_ORDER, four characters wide, as 9.
void TLxMetaData::CreateIndexColumnsFields() {
  BeginFields();
  for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME",
                        "COLUMN_NAME"})
    AddField(n, dtString, 100);
  AddField("COLUMN_POSITION", dtInt32);
  AddField("SORT_ORDER", dtString, 4);
  EndFields();
}

void TLxMetaData::CreateConstraintsFields() {
  BeginFields();
  for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE",
                        "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME"})
    AddField(n, dtString, 100);
  EndFields();
}

void TLxMetaData::CreateConstraintColumnsFields() {
  BeginFields();
  for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"})
    AddField(n, dtString, 100);
  AddField("COLUMN_POSITION", dtInt32);
  EndFields();
}

void TLxMetaData::CreateDatabasesFields() {
  BeginFields();
  AddField("DATABASE_NAME", dtString, 100);
  EndFields();
}

// ---- kinds the base cannot answer ---------------------------------------------------

TData* TLxMetaData::GetConstraintColumns(const TLxRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TLxMetaData::GetDatabases(const TLxRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TLxMetaData::GetDataTypes(const TLxRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TLxMetaData::GetUsers(const TLxRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TLxMetaData::GetRoles(const TLxRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TLxMetaData::GetUserDefinedTypes(const TLxRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TLxMetaData::GetPackages(const TLxRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }

// ---- conditions -----------------------------------------------------------------------

std::string TLxMetaData::QuoteValue(const std::string& value) const {
  // O'Brien becomes 'O''Brien', and an empty value becomes a pair of apostrophes.
  std::string r = "'";
  for (char ch : value) {
    if (ch == '\'') r += ch;
    r += ch;
  }
  r += '\'';
  return r;
}

void TLxMetaData::AddWhereCondition(std::string& where, const std::string& column, bool required,
                                    const std::string& value) {
  if (value.empty() && !required) return;
  // Before Init there is no record set, and the default dialect does the normalising.
  TLxCommand* command = FRecordSet ? FRecordSet->GetCommand() : nullptr;
  TSQLInfo& info = command ? command->GetSQLInfo() : DefaultSQLInfo();
  // A quoted name keeps its case; a plain one folds as the server folds it.
  const std::string normalized = value.empty() ? std::string() : info.NormalizeName(value, false, true);
  // A value can normalise to nothing; when the condition is optional it is then left out like an
  // empty one. On a server that folds to upper case, emp for TABLE_NAME gives TABLE_NAME = 'EMP'.
  if (!required && normalized.empty()) return;
  if (!where.empty()) where += " AND ";
  if (!value.empty())
    where += column + " " + FOperator + " " + QuoteValue(normalized);
  else
    where += column + " IS NULL";
}
