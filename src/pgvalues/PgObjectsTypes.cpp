// Type descriptions read from the catalog through the metadata kinds
// "datatypes" and "columns".
#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>

#include "pgvalues/PgObjects.h"
#include "postgres/PgMetaData.h"

namespace {

// A catalog number of a result row; EConvertError for a null or a text that
// is no unsigned 32-bit number.
uint32_t FieldOID(TData* data, void* rec, const char* name) {
  TFieldDesc* f = data->FieldByName(name);
  Variant v;
  data->GetFieldAsVariant(f, rec, v);
  if (VarIsEmptyOrNull(v)) throw EConvertError(Format("%s is null", name));
  const std::string text = v.AsString();
  // Read as a signed 64-bit number because the same function serves type modifiers, where -1 is a
  // regular value. Everything from INT32_MIN to UINT32_MAX passes; -1 comes back as 4294967295 and
  // the caller's cast to int32_t restores it.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < INT32_MIN ||
      value > static_cast<int64_t>(UINT32_MAX))
    throw EConvertError(Format("Invalid OID value: %s", text));
  return static_cast<uint32_t>(value);
}

// A null gives an empty string, so callers cannot tell it from an empty text.
std::string FieldText(TData* data, void* rec, const char* name) {
  Variant v;
  data->GetFieldAsVariant(data->FieldByName(name), rec, v);
  return VarIsEmptyOrNull(v) ? std::string() : v.AsString();
}

// The result of one metadata request with a record buffer of its data.
class TMetaRequest {
 public:
  // Runs the request, allocates one record buffer and places the data at its beginning; Next must
  // be called before the first record can be read.
  TMetaRequest(TPgSQLConnection& connection, const std::string& kind, const std::string& restrictions)
      : FMeta(connection.NewMetaData()) {
    FData = FMeta->GetMetaDataFor(&connection, connection.GetInternalTransaction(), kind,
                                  RestrictionLines(restrictions));
    FData->AllocRecBuf(FRec);
    FData->SetToBegin();
  }
  // Runs before the members are destroyed, so the buffer is freed while FMeta still exists.
  ~TMetaRequest() {
    if (FRec) FData->FreeRecBuf(FRec);
  }
  // A copy would free the same record buffer a second time.
  TMetaRequest(const TMetaRequest&) = delete;
  TMetaRequest& operator=(const TMetaRequest&) = delete;

  // Fetches first and tests for the end afterwards, so "while (Next())" visits each record once.
  // The single buffer is overwritten by every call.
  bool Next() {
    FData->GetNextRecord(FRec);
    return !FData->GetEOF();
  }
  TData* Data() const { return FData; }
  void* Rec() const { return FRec; }

 private:
  std::unique_ptr<TLxMetaData> FMeta;
  TData* FData = nullptr;
  void* FRec = nullptr;
};

}  // namespace

// The caller owns the new object. It is given just the OID; the catalog is read later by one of
// the Describe methods.
TPgType* TPgType::Create(TPgTypeClass typeClass, uint32_t typeOID) {
  switch (typeClass) {
    case pgtcDomain: return new TPgDomainType(typeOID);
    case pgtcRow: return new TPgRowType(typeOID);
    case pgtcGisGeometry: return new TPgGisGeometryType(typeOID);
    case pgtcGisGeography: return new TPgGisGeographyType(typeOID);
    default: return new TPgType(typeOID);
  }
}

// The exact name is quoted before it is normalized, so that capitals or a point inside it are not
// read as unquoted syntax. An empty name is returned as it is, without becoming a pair of quotes.
std::string TPgType::CanonicalName(const std::string& exactName) {
  if (exactName.empty()) return exactName;
  std::string quoted;
  PgSQLInfo().QuoteWith(exactName, '"', '"', quoted);
  return PgSQLInfo().NormalizeName(quoted, true, true);
}

// Cuts at the first point outside quotes and yields exact names: Public."My.Type" gives the schema
// public and the type My.Type. Without such a point the schema is empty, and the caller chooses
// one.
void TPgType::SplitTypeName(const std::string& name, std::string& schema, std::string& typeName) {
  bool inQuote = false;
  size_t dot = std::string::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '"')
      inQuote = !inQuote;  // a doubled quote inside toggles twice
    else if (name[i] == '.' && !inQuote) {
      dot = i;
      break;
    }
  }
  TPgSQLInfo& info = PgSQLInfo();
  auto exact = [&info](const std::string& part) {
    // One part only: a point inside it must not split it again.
    const std::string t = TrimBlanks(part);
    if (info.IsQuoted(t)) return info.UnQuote(t);
    // Unquoted parts are folded to lower case as the server does for identifiers, but for ASCII
    // letters alone; other bytes stay unchanged.
    std::string folded = t;
    for (char& ch : folded)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return folded;
  };
  if (dot == std::string::npos) {
    schema.clear();
    typeName = exact(name);
  } else {
    schema = exact(name.substr(0, dot));
    typeName = exact(name.substr(dot + 1));
  }
}

// Uses the first record of the answer. If there is none, the type is marked as not described,
// while its OIDs and name keep their former values.
bool TPgType::DescribeByRestrictions(TPgSQLConnection& connection, const std::string& restrictions) {
  TMetaRequest request(connection, "datatypes", restrictions);
  if (!request.Next()) {
    FDescribed = false;
    return false;
  }
  TData* d = request.Data();
  void* rec = request.Rec();
  // All three numbers are read before a member changes, so a null or malformed one raises
  // EConvertError and leaves the object as it was.
  const uint32_t oid = FieldOID(d, rec, "DATATYPE_OID");
  const uint32_t table = FieldOID(d, rec, "TABLE_OID");
  const uint32_t base = FieldOID(d, rec, "DATATYPE_BASETYPE");
  FTypeOID = oid;
  FTableOID = table;
  FBaseTypeOID = base;
  SetName(CanonicalName(FieldText(d, rec, "DATATYPE_SCHEMA")) + "." +
          CanonicalName(FieldText(d, rec, "DATATYPE_NAME")));
  FDescribed = true;
  return true;
}

bool TPgType::DescribeByName(TPgSQLConnection& connection, const std::string& name) {
  std::string schema, typeName;
  SplitTypeName(name, schema, typeName);
  // A name without a schema is looked up in the current schema alone.
  if (schema.empty()) connection.GetCurrentSchema(schema);
  // The exact names go in quoted, so that the request keeps their case.
  const std::string restrictions = "DATATYPE_SCHEMA=" + PgSQLInfo().Quote(schema) + "\r\nDATATYPE_NAME=" +
                                   PgSQLInfo().Quote(typeName) + "\r\nDATATYPE_TYPE=" + GetTypeKind();
  return DescribeByRestrictions(connection, restrictions);
}

// Also restricts by type kind, so an OID that belongs to a type of another kind is not found.
bool TPgType::DescribeByOID(TPgSQLConnection& connection, uint32_t typeOID) {
  return DescribeByRestrictions(connection,
                                "DATATYPE_OID=" + std::to_string(typeOID) + "\r\nDATATYPE_TYPE=" + GetTypeKind());
}

// ---- composite types ----------------------------------------------------------------

bool TPgRowType::DescribeByRestrictions(TPgSQLConnection& connection, const std::string& restrictions) {
  const bool found = TPgType::DescribeByRestrictions(connection, restrictions);
  // Must follow the base call, which sets the FTableOID that selects the columns.
  DescribeAttributes(connection);
  return found;
}

void TPgRowType::DescribeAttributes(TPgSQLConnection& connection) {
  // Attributes and size start afresh, because AddAttribute takes each offset from the size so far;
  // describing twice would otherwise append to the old layout.
  ClearAttributes();
  SetSize(0);
  TMetaRequest request(connection, "columns", "TABLE_OID=" + std::to_string(FTableOID));
  int32_t count = 0;
  while (request.Next()) {
    TData* d = request.Data();
    void* rec = request.Rec();
    const uint32_t typeOID = FieldOID(d, rec, "DATA_TYPE");
    const int32_t modifier = static_cast<int32_t>(FieldOID(d, rec, "TYPE_MODIFIER"));
    AddAttribute(connection, FieldText(d, rec, "COLUMN_NAME"), typeOID, modifier);
    ++count;
  }
  // Without columns the data type and buffer size are left untouched.
  if (count == 0) return;
  SetDataType(dtObject);
  // The buffer has one byte per attribute beyond the values themselves: attributes of 4 and 8
  // bytes give 12 + 2 = 14.
  FBufferSize = GetSize() + GetAttributeCount();
}

TPgAttribute* TPgRowType::AddAttribute(TPgSQLConnection& connection, const std::string& name, uint32_t typeOID,
                                       int32_t typeModifier) {
  auto* a = new TPgAttribute();
  TObjectType::AddAttribute(a);
  a->SetOwner(this);
  // Taken after the attribute was added, so numbering starts at 1.
  a->SetAttributeNo(static_cast<uint16_t>(GetAttributeCount()));
  a->SetName(name);
  a->SetTypeOID(typeOID);
  int32_t scale = 0, length = 0;
  // Mind the order: scale comes before length here, but length before scale in DetectDataType.
  TPgSQLTypes::DecodeTypeModifier(typeOID, typeModifier, scale, length);
  TPgDetectOptions o;
  o.AsString = false;
  o.DefaultStringLength = false;
  o.CursorAsString = false;
  o.UseFMTBCD = false;
  o.UseBCD = false;
  o.OIDAsInt = true;
  o.NoExtStrings = false;
  o.AllowLongStrings = true;
  TPgDetectedType t;
  connection.GetTypes().DetectDataType(typeOID, nullptr, o, length, scale, t);
  // Numerics, dates, times and timestamps are held as their value objects,
  // so that an attribute prints in its own text form, exactly and with its
  // zone, as the server reads it back.
  switch (t.SubDataType) {
    case dtPgNumeric:
    case dtPgNumericAny:
    case dtPgDate:
    case dtPgTime:
    case dtPgTimeStamp:
    case dtPgTimeStampTZ:
      t.DataType = t.SubDataType;
      t.Size = SizeOfReference;
      break;
    case dtPgTimeTZ:
      // Times with a zone share the data type of plain times; the subtype set below still tells
      // them apart.
      t.DataType = dtPgTime;
      t.Size = SizeOfReference;
      break;
    default:
      break;
  }
  a->SetDataType(t.DataType);
  a->SetSubDataType(t.SubDataType);
  // Negative values are raised to 0 first, since a cast of -1 to uint16_t would give 65535.
  a->SetLength(static_cast<uint16_t>(std::max(t.Length, 0)));
  a->SetScale(static_cast<uint16_t>(std::max(t.Scale, 0)));
  a->SetSize(t.Size);
  a->SetFixed(t.Fixed);
  a->SetObjectType(t.ObjectType);
  // Attributes lie one after another without padding: sizes 4 and 8 give the offsets 0 and 4. The
  // offset has to be taken before the size grows.
  a->SetOffset(GetSize());
  SetSize(GetSize() + t.Size);
  return a;
}
