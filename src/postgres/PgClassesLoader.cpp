// The COPY loader: the COPY statement, rows in the text or the binary COPY
// form streamed into the engine's COPY data, the end of the copy, and the
// failure path that keeps the session in step.
#include <initializer_list>

#include "core/MemData.h"
#include "pgvalues/PgDataTypes.h"
#include "postgres/PgLoader.h"
#include "postgres/PgSQLNet.h"

namespace {

// Holds an engine's lock for a scope.
class TEngineLock {
 public:
  explicit TEngineLock(TPgSQLProtocol* protocol) : FProtocol(protocol) { FProtocol->Lock(); }
  ~TEngineLock() { FProtocol->Unlock(); }
  TEngineLock(const TEngineLock&) = delete;
  TEngineLock& operator=(const TEngineLock&) = delete;

 private:
  TPgSQLProtocol* FProtocol;
};

// The storage forms whose binary writer produces exactly what the server
// reads for a column of the PostgreSQL type Sub. A column of any other type
// or form (bit strings, PostGIS values, composite rows, types the driver
// does not know, values held as text) sends the load in text form.
struct TBinaryForm {
  uint16_t Sub;
  std::initializer_list<uint16_t> DataTypes;
};

constexpr uint16_t TextKinds[] = {dtString, dtExtString, dtWideString, dtExtWideString,
                                    dtFixedChar, dtFixedWideChar, dtMemo, dtWideMemo};
// The types whose binary form is their text in the client encoding.
constexpr uint16_t TextTypes[] = {dtString, dtWideString, dtFixedChar, dtMemo, 101 /* name */, 102 /* "char" */,
                                  dtCursor, dtPgJsonb};

const TBinaryForm BinaryForms[] = {
    {dtBlob, {dtBlob}},                                                   // bytea
    {dtBoolean, {dtBoolean}},                                             // bool
    {dtInt16, {dtInt8, dtInt16, dtUInt8}},                                // int2
    {dtInt32, {dtInt32, dtUInt16}},                                       // int4
    {dtInt64, {dtInt64, dtUInt32, dtUInt64}},                             // int8
    {dtPgOid, {dtInt32, dtUInt16, dtPgLargeObject}},                      // oid
    {dtPgSingle, {dtSingle, dtFloat, dtExtended, dtBCD, dtFMTBCD}},       // float4
    {dtFloat, {dtFloat, dtExtended, dtBCD, dtFMTBCD}},                    // float8
    {dtPgNumeric, {dtSingle, dtFloat, dtExtended, dtBCD, dtFMTBCD, dtPgNumeric, dtPgNumericAny}},
    {dtPgNumericAny, {dtSingle, dtFloat, dtExtended, dtBCD, dtFMTBCD, dtPgNumeric, dtPgNumericAny}},
    {dtCurrency, {dtCurrency}},                                           // money
    {dtPgDate, {dtDate, dtPgDate}},                                       // date
    {dtPgTime, {dtTime, dtPgTime, dtSQLTimeStamp, dtPyTime, dtPyTimeStampTime}}, // time
    {dtPgTimeTZ, {dtTime, dtPgTime, dtPgTimeTZ, dtSQLTimeStamp, dtPyTime, dtPyTimeStampTime}},
    {dtPgTimeStamp, {dtDateTime, dtSQLTimeStamp, dtPgTimeStamp}},         // timestamp
    {dtPgTimeStampTZ, {dtDateTime, dtSQLTimeStamp, dtPgTimeStamp, dtPgTimeStampTZ}},
    {dtPgInterval, {dtPgInterval}},
    {dtGuid, {dtGuid}},                                                   // uuid
    {dtPgPoint, {dtPgPoint}},
    {dtPgLSeg, {dtPgLSeg}},
    {dtPgBox, {dtPgBox}},
    {dtPgPath, {dtPgPath}},
    {dtPgPolygon, {dtPgPolygon}},
    {dtPgCircle, {dtPgCircle}},
    {dtPgLine, {dtPgLine}},
};

template <class List>
bool Contains(const List& list, uint16_t value) {
  for (uint16_t v : list)
    if (v == value) return true;
  return false;
}

bool HasBinaryForm(uint16_t dataType, uint16_t sub) {
  if (Contains(TextTypes, sub)) return Contains(TextKinds, dataType);
  for (const TBinaryForm& form : BinaryForms)
    if (form.Sub == sub) return Contains(form.DataTypes, dataType);
  return false;
}

bool IsNumericSub(uint16_t sub) { return sub == dtPgNumeric || sub == dtPgNumericAny; }

bool IsNumberForm(uint16_t dataType) {
  return dataType == dtSingle || dataType == dtFloat || dataType == dtExtended || dataType == dtBCD ||
         dataType == dtFMTBCD;
}

// The PostgreSQL type of a column: the loader column's own, else the sub
// data type it was given.
uint16_t SubTypeOf(const TLxLoaderColumn& column) {
  if (auto* pg = dynamic_cast<const TPgSQLLoaderColumn*>(&column); pg && pg->GetSubType() != 0)
    return static_cast<uint16_t>(pg->GetSubType());
  return column.GetSubDataType();
}

// The reason sent with a failed COPY: printable ASCII only, so that it
// encodes in every client encoding.
std::string FailureReason(const char* what) {
  std::string reason = "COPY abandoned by the client";
  if (what && *what) {
    reason += ": ";
    for (const char* p = what; *p && reason.size() < 400; ++p) {
      auto c = static_cast<unsigned char>(*p);
      reason += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
  }
  return reason;
}

const uint8_t BinarySignature[11] = {0x50, 0x47, 0x43, 0x4F, 0x50, 0x59, 0x0A, 0xFF, 0x0D, 0x0A, 0x00};

}  // namespace

// ---- columns and properties ---------------------------------------------------

TPgSQLLoader::TPgSQLLoader() : FCommand(std::make_unique<TPgSQLCommand>()) {}

TPgSQLLoader::~TPgSQLLoader() {
  AbandonLoad("the loader was freed before the load finished");
  ReleaseValues();
}

void TPgSQLLoader::SetConnection(TLxConnection* value) {
  TPgSQLConnection* pg = nullptr;
  if (value) {
    pg = dynamic_cast<TPgSQLConnection*>(value);
    if (!pg) throw EInvalidCast(SInvalidCast);
  }
  if (pg != FPgConnection) AbandonLoad("the loader was given another connection");
  TLxLoader::SetConnection(value);
  FPgConnection = pg;
}

void TPgSQLLoader::FillColumn(TLxLoaderColumn& column, const TFieldDesc& field) {
  TLxLoader::FillColumn(column, field);
  auto* pg = dynamic_cast<TPgSQLLoaderColumn*>(&column);
  if (!pg) return;
  pg->SetSubType(field.GetSubDataType());
  pg->SetRowType(field.GetObjectType());
  if (field.GetObjectType()) pg->SetTypeName(field.GetObjectType()->GetName());
}

bool TPgSQLLoader::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prSendThreshold: FSendThreshold = value.AsInteger(); return true;
    case prTextFormat: FTextFormat = value.AsBoolean(); return true;
    default: return TLxLoader::SetProp(prop, value);
  }
}

bool TPgSQLLoader::GetProp(int32_t prop, Variant& value) const {
  switch (prop) {
    case prSendThreshold: value = FSendThreshold; return true;
    case prTextFormat: value = FTextFormat; return true;
    default: return TLxLoader::GetProp(prop, value);
  }
}

// ---- the statement ------------------------------------------------------------------

bool TPgSQLLoader::AllColumnsBinary() const {
  for (int32_t i = 0; i < FColumns.Count(); ++i) {
    const TLxLoaderColumn& c = *FColumns.GetItem(i);
    if (!HasBinaryForm(c.GetDataType(), SubTypeOf(c))) return false;
  }
  return true;
}

std::string TPgSQLLoader::CopyStatementText(bool binary) const {
  // Every part of every name is one identifier: quoted where it needs it
  // (always with QuoteNames), so that no name can add to the statement.
  const TPgSQLInfo& info = PgSQLInfo();
  std::string sql = binary ? "COPY BINARY " : "COPY ";
  sql += info.NormalizeName(TrimBlanks(FTableName), FQuoteNames);
  sql += "(";
  for (int32_t i = 0; i < FColumns.Count(); ++i) {
    if (i > 0) sql += ", ";
    sql += info.NormalizeName(TrimBlanks(FColumns.GetItem(i)->GetName()), FQuoteNames);
  }
  sql += ") FROM STDIN";
  return sql;
}

TPgSQLProtocol* TPgSQLLoader::Protocol() const { return FPgConnection ? FPgConnection->GetProtocol() : nullptr; }

void TPgSQLLoader::Prepare() {
  TLxLoader::Prepare();
  if (!FPgConnection) throw Exception(SPgConnectionNotDefined);
  TPgSQLProtocol* p = Protocol();
  if (!p || !FPgConnection->GetConnected()) throw Exception(SPgConnectionClosed);
  FTextMode = FTextFormat || FPgConnection->GetProtocolVersion() == pv20 ||
              FPgConnection->GetActiveProtocolVersion() == pv20 || !AllColumnsBinary();
  FSettings = PgConvertSettingsOf(*FPgConnection);
  FCommand->SetConnection(FPgConnection);
  FCommand->SetProp(prNoParamParsing, true);
  FCommand->SetCopyAllowed(true);
  FCommand->SetSQL(CopyStatementText(!FTextMode));
  if (FPgConnection->GetProtocolVersion() == pvAuto) FCommand->SetPrepareMode(1);
  try {
    FCommand->Prepare();
    FCommand->Execute();
  } catch (...) {
    try {
      FCommand->Unprepare();
    } catch (...) {
    }
    throw;
  }
  FLoadStarted = true;
  if (p->GetState() != pstCopyIn) {
    AbandonLoad("");
    throw Exception("The COPY statement did not start a copy");
  }
  FValues.assign(static_cast<size_t>(FColumns.Count()), Variant());
  if (!FTextMode)
    Guarded([this] {
      OpenCopyData();
      WriteBinaryHeader();
    });
}

void TPgSQLLoader::Reset() {
  AbandonLoad("the load was reset before it finished");
  ReleaseValues();
  FLoadStarted = false;
  FCopyDataOpen = false;
  FNet = nullptr;
  TLxLoader::Reset();
}

// ---- rows -------------------------------------------------------------------------------

void TPgSQLLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
  CheckPutColumnData(col, row);
  // A value for a later row: the row being filled is complete.
  if (FCurrentRow != -1 && FCurrentRow + 1 < row && FCurrentRow >= FLoadedRows) Guarded([this] { WriteRow(); });
  TLxLoader::PutColumnData(col, row, value);
  Variant& slot = FValues[static_cast<size_t>(col)];
  PrepareObjectValue(value);
  ReleaseObjectValue(slot);
  slot = value;
}

void TPgSQLLoader::FlushRow() {
  if (FLoadStarted && FCurrentRow >= FLoadedRows) Guarded([this] { WriteRow(); });
}

void TPgSQLLoader::FinishLoad() {
  if (FLoadStarted) {
    TPgSQLProtocol* p = Protocol();
    Guarded([this] {
      if (FCurrentRow >= FLoadedRows) WriteRow();
      OpenCopyData();
      if (FTextMode) {
        static const char endOfData[] = {'\\', '.', '\n'};
        FNet->WriteBytes(endOfData, 0, 3);
      } else {
        FNet->WriteWord(0xFFFF);
      }
      CloseCopyData();
    });
    FLoadStarted = false;
    FNet = nullptr;
    ReleaseValues();
    try {
      TEngineLock lock(p);
      p->EndCopy();
    } catch (...) {
      try {
        FCommand->Unprepare();
      } catch (...) {
      }
      EndLoad();
      throw;
    }
    FCommand->Unprepare();
  }
  EndLoad();
}

void TPgSQLLoader::WriteRow() {
  OpenCopyData();
  const int32_t count = FColumns.Count();
  if (!FTextMode) FNet->WriteWord(static_cast<uint16_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const TLxLoaderColumn& c = *FColumns.GetItem(i);
    const Variant& v = FValues[static_cast<size_t>(i)];
    if (FTextMode) {
      if (i > 0) FNet->WriteByte('\t');
      WriteTextValue(c, v);
    } else {
      TPgBinaryConverter::ValueToBuffer(v, FNet, true, FSettings, SubTypeOf(c), c.GetDataType());
    }
  }
  if (FTextMode) FNet->WriteByte('\n');
  if (FNet->GetWriteBufferSize() >= FSendThreshold) CloseCopyData();
  ++FLoadedRows;
  ClearRowValues();
}

void TPgSQLLoader::WriteTextValue(const TLxLoaderColumn& column, const Variant& value) {
  if (VarIsEmptyOrNull(value)) {
    FNet->WriteBytes("\\N", 0, 2);
    return;
  }
  uint16_t dataType = column.GetDataType();
  const uint16_t sub = SubTypeOf(column);
  // A numeric column held as a float or BCD: its text comes from the
  // numeric form, so that a value given as text keeps all of its digits.
  if (IsNumericSub(sub) && IsNumberForm(dataType)) dataType = dtPgNumeric;
  std::string text;
  TPgTextConverter::ValueToText(value, dataType, text, FSettings.GetEncoding(), FSettings.VersionIsEqualOrHigher(8, 2),
                                true, false, FSettings.ClientIsUTF8, FSettings.UseUnicode, false, sub, FSettings);
  // The text is UTF-8: the data goes in the session's client encoding.
  FNet->WriteBytes(FSettings.GetEncoding()->GetBytesStrict(text));
}

void TPgSQLLoader::ClearRowValues() {
  // Without property 95 the values carry over to the next row, each with the
  // reference it holds.
  if (!FFlag95) return;
  for (Variant& v : FValues) {
    ReleaseObjectValue(v);
    v.Clear();
  }
}

void TPgSQLLoader::ReleaseValues() {
  for (const Variant& v : FValues) ReleaseObjectValue(v);
  FValues.clear();
}

void TPgSQLLoader::WriteBinaryHeader() {
  FNet->WriteBytes(BinarySignature, 0, sizeof BinarySignature);
  FNet->WriteInt32(0);  // flags
  FNet->WriteInt32(0);  // header extension length
}

void TPgSQLLoader::OpenCopyData() {
  if (FCopyDataOpen) return;
  FNet = Protocol()->BeginCopyData();
  FCopyDataOpen = true;
}

void TPgSQLLoader::CloseCopyData() {
  if (!FCopyDataOpen) return;
  Protocol()->EndCopyData();
  FCopyDataOpen = false;
}

// ---- failures ---------------------------------------------------------------------------

template <class F>
void TPgSQLLoader::Guarded(F&& step) {
  TPgSQLProtocol* p = Protocol();
  if (!p) throw Exception(SPgConnectionClosed);
  TEngineLock lock(p);
  try {
    step();
  } catch (const std::exception& e) {
    AbandonLoad(e.what());
    throw;
  } catch (...) {
    AbandonLoad("");
    throw;
  }
}

void TPgSQLLoader::AbandonLoad(const std::string& reason) noexcept {
  if (!FLoadStarted) return;
  FLoadStarted = false;
  FCopyDataOpen = false;
  FNet = nullptr;
  ReleaseValues();
  if (TPgSQLProtocol* p = Protocol()) {
    try {
      TEngineLock lock(p);
      if (p->GetState() == pstCopyIn && !p->IsBroken()) p->FailCopy(FailureReason(reason.c_str()));
    } catch (...) {
    }
  }
  try {
    FCommand->Unprepare();
  } catch (...) {
  }
}
