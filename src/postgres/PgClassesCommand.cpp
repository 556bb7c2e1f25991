// The PostgreSQL command: preparing on the server or running as a simple
// query, binding values, output parameters, REFCURSOR values and the spare
// connection of partial fetches.
#include <algorithm>
#include <optional>

#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "platform/ScopeGuard.h"
#include "platform/Unicode.h"
#include "postgres/PgDataTypeMap.h"
#include "postgres/PgError.h"

const char* const SPgNoSQL = "No SQL statement provided";
const char* const SPgRefCursorNeedsTransaction = "Active transaction is required for operations with REFCURSOR";
const char* const SPgConnectionNotDefined = "Connection is not defined";
const char* const SPgInvalidParams = "Invalid parameters specified";
const char* const SPgOutParamType =
    "DataType of %s output parameter does not correspond to the type returned by query";
const char* const SPgProcNotFound = "Stored procedure \"%s\".\"%s\" not found";
const char* const SPgNoRows = "SQL statement doesn't return rows";
const char* const SPgSQLWithNul = "The SQL text holds a NUL character";
const char* const SPgParamWithNul = "The value of parameter %s holds a NUL character";
const char* const SPgParamTooLarge =
    "The value of parameter %s has %lld bytes; the server reads at most %d bytes of values for one statement";
const char* const SPgBooleanParam =
    "The value of parameter %s is a Boolean, and the statement takes a value of type %u there";
const char* const SPgParamNotSendable = "The value of parameter %s cannot be sent as the type %u it takes: %s";
const char* const SPgParamNotEncodable = "The value of parameter %s cannot be sent in the session's encoding: %s";
const char* const SPgTooManyCommandParams =
    "The statement has %d parameters; at most 65535 can be bound to one statement";

namespace {

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

bool IsTextDataType(uint16_t dataType) {
  return (dataType >= dtString && dataType <= dtExtWideString) || dataType == dtMemo || dataType == dtWideMemo;
}

// Holds the engine lock of a command for a scope.
class TCommandLock {
 public:
  explicit TCommandLock(TPgSQLCommand* command) : FCommand(command) { FCommand->LockProtocol(); }
  ~TCommandLock() { FCommand->UnlockProtocol(); }
  TCommandLock(const TCommandLock&) = delete;
  TCommandLock& operator=(const TCommandLock&) = delete;

 private:
  TPgSQLCommand* FCommand;
};

// Reads and drops whatever the engine still holds of the statement's
// results, up to ReadyForQuery.
void DrainStatement(TPgSQLProtocol* p, TPgSQLStatement* st) {
  if (!p || !st || p->IsBroken()) return;
  while (p->GetState() == pstFetching && p->GetCurrentStatement() == st) {
    if (st->FetchAll) {
      p->FetchRows(st, INT32_MAX, 0, nullptr, TPgRowCallback());
      if (p->GetState() == pstFetching && p->GetStopFetch()) st->Eof = false;  // a further result
    } else {
      break;
    }
  }
}

}  // namespace

TPgSQLCommand::TPgSQLCommand() {
  FOwnCursor = new TPgCursor();
  FCurrentCursor = FOwnCursor;
}

std::unique_ptr<TLxMapRules> TPgSQLCommand::CreateMapRules() const { return std::make_unique<TPgMapRules>(); }

TPgSQLCommand::~TPgSQLCommand() {
  try {
    if (GetPrepared()) Unprepare();
  } catch (...) {
  }
  try {
    ReleaseSeparateConnection(false);
  } catch (...) {
  }
  FBatchCommand.reset();
  if (FCurrentCursor != FOwnCursor && FCurrentCursor) FCurrentCursor->Release();
  if (TPgSQLStatement* st = FOwnCursor->GetStatement()) {
    if (FUsedConnection && FUsedConnection->GetProtocol()) FUsedConnection->GetProtocol()->ReleaseStatement(st);
  }
  FOwnCursor->Release();
  for (TSharedObject* obj : FHeldObjects) obj->Release();
}

void TPgSQLCommand::HoldObject(TSharedObject* obj) {
  obj->AddRef();
  FHeldObjects.push_back(obj);
}

TPgSQLStatement* TPgSQLCommand::GetStatement() const { return FCurrentCursor ? FCurrentCursor->GetStatement() : nullptr; }

uint8_t TPgSQLCommand::GetCursorState() { return FCurrentCursor->GetState(); }
void TPgSQLCommand::SetCursorState(uint8_t value) { FCurrentCursor->SetState(value); }

void TPgSQLCommand::SetConnection(TLxConnection* connection) {
  if (connection == FConnection) return;
  TLxCommand::SetConnection(connection);
  FPgConnection = dynamic_cast<TPgSQLConnection*>(connection);
  LX_ASSERT(connection == nullptr || FPgConnection != nullptr, "The connection is no PostgreSQL connection");
  FUsedConnection = FPgConnection;
}

void TPgSQLCommand::CheckConnection() const {
  if (!FUsedConnection) throw Exception(SPgConnectionNotDefined);
}

TPgSQLTypes& TPgSQLCommand::GetTypes() const {
  CheckConnection();
  return FPgConnection->GetTypes();
}

void TPgSQLCommand::LockProtocol() {
  if (FUsedConnection == FPgConnection && FPgConnection && FPgConnection->GetProtocol())
    FPgConnection->GetProtocol()->Lock();
}

void TPgSQLCommand::UnlockProtocol() {
  if (FUsedConnection == FPgConnection && FPgConnection && FPgConnection->GetProtocol())
    FPgConnection->GetProtocol()->Unlock();
}

uint8_t TPgSQLCommand::GetCursorKind() const { return IsOwnCursor() ? FSQLType : 3; }

void TPgSQLCommand::GetExecSQL(std::string& sql) const {
  if (auto* ref = dynamic_cast<TPgRefCursor*>(FCurrentCursor)) {
    // The server's name, quoted so that it reaches the server unchanged.
    sql = PgSQLInfo().Quote(ref->GetCursorName());
    return;
  }
  sql = FFinalSQL;
}

bool TPgSQLCommand::IsSent(const TParamDesc* p) const {
  const uint8_t t = p->GetParamType();
  return t < 2 || t == 3 || FSQLType == stCall;
}

TParamDesc* TPgSQLCommand::InfoParam(int32_t index) const {
  TMvParamInfo* info = const_cast<TMvParamsInfo&>(FParamsInfo).GetItem(index);
  if (info->ParamRef) return info->ParamRef;
  if (index < FParams.Count()) return FParams.GetItem(index);
  return nullptr;
}

void TPgSQLCommand::CountParams() {
  FSentParams.clear();
  FSentParamCount = 0;
  FOutParamCount = 0;
  if (FParentCommand) return;
  // $n is the n-th parameter that is sent, in the order of the list.
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    TParamDesc* p = FParams.GetItem(i);
    if (IsSent(p)) FSentParams.push_back(p);
    if (p->GetParamType() >= 2) ++FOutParamCount;
  }
  FSentParamCount = static_cast<int32_t>(FSentParams.size());
}

// ---- the mode ----------------------------------------------------------------

bool TPgSQLCommand::UseUnprepared() {
  // The protocol asked for, and the one the session speaks (an automatic
  // setting may have fallen back to 2.0).
  const TProtocolVersion setting = FPgConnection ? FPgConnection->GetProtocolVersion() : pvAuto;
  TProtocolVersion active = FPgConnection ? FPgConnection->GetActiveProtocolVersion() : pvAuto;
  if (active == pvAuto) active = setting;
  if (active == pv20 || FPrepareMode == 0) return true;
  // Values are never written into the text under 3.0: a statement with
  // parameters (a batch text with those of its parent) is bound.
  const auto* parent = dynamic_cast<const TPgSQLCommand*>(FParentCommand);
  if (FParams.Count() > 0 || FParamsInfo.Count() > 0 || (parent && parent->FParamsInfo.Count() > 0)) return false;
  // A record set that reads a part of the rows at a time is prepared as any
  // other: it reads them from a portal, block by block, as they come (a
  // simple query would wrap them in a server cursor, whose FETCH fails as a
  // whole for a failure among the rows it reads).
  if (setting == pv30 || (setting == pvAuto && FPrepareMode == 1) || FForcePrepared) return false;
  if ((FRecordSet && FRecordSet->GetWithHold()) || IsDescribeNeeded()) return false;
  // What is left (an EXECUTE, DDL, statements without rows, several
  // statements in one text) runs as one simple query.
  return true;
}

uint8_t TPgSQLCommand::GetFormatCode(uint16_t dataType, int32_t, bool forResult) const {
  if ((forResult && FTextResults) || FUnprepared) return 0;
  TPgSQLConnection* c = FPgConnection;
  switch (dataType) {
    case 0: case 1: case 39: case 100: case 101: case 102: case 121: case 122: case 200:
      return 0;
    case 35:
      return c && c->GetRowsAsObjects() ? 1 : 0;
    case 106: {
      const TProtocolVersion v = c ? c->GetProtocolVersion() : pvAuto;
      return forResult ? (v == pv30 ? 1 : 0) : (v != pv20 ? 1 : 0);
    }
    case 112:
      return c && c->GetIntervalAsString() ? 0 : 1;
    case 115: case 116: case 117: case 118: case 119: case 120: case 125:
      return c && c->GetGeometryAsObjects() ? 1 : 0;
    default:
      return 1;
  }
}

// ---- separate connection ---------------------------------------------------------

bool TPgSQLCommand::NeedsSeparateConnection() {
  if (!FPgConnection || !FRecordSet || !IsOwnCursor()) return false;
  if (FSQLType != stSelect) return false;
  if (FRecordSet->GetFetchAllFlag() || FRecordSet->GetWithHold()) return false;
  return !FPgConnection->GetInTransaction();
}

void TPgSQLCommand::AcquireSeparateConnection() {
  if (FUsedConnection != FPgConnection || !FPgConnection || !FPgConnection->GetMultipleConnections()) return;
  if (!NeedsSeparateConnection()) return;
  std::unique_ptr<TPgSQLConnection> spare = FPgConnection->GetSpareConnection();
  try {
    spare->GetInternalTransaction()->StartTransaction();
  } catch (...) {
    FPgConnection->ReleaseSpareConnection(spare);
    throw;
  }
  FSeparate = std::move(spare);
  FUsedConnection = FSeparate.get();
}

void TPgSQLCommand::ReleaseSeparateConnection(bool rollback) {
  if (!FSeparate) {
    FUsedConnection = FPgConnection;
    return;
  }
  std::unique_ptr<TPgSQLConnection> spare = std::move(FSeparate);
  FUsedConnection = FPgConnection;
  if (TPgSQLStatement* st = GetStatement())
    if (spare->GetProtocol()) spare->GetProtocol()->ReleaseStatement(st);
  // A failed transaction cannot commit: it is rolled back.
  if (!rollback && spare->GetTransactionStatus() == 'E') rollback = true;
  auto giveBack = OnScopeExit([&] { FPgConnection->ReleaseSpareConnection(spare); });
  TLxTransaction* t = spare->GetInternalTransaction();
  if (t->GetActive()) {
    if (rollback)
      t->Rollback();
    else
      t->Commit();
  }
}

// ---- what the statement returns --------------------------------------------------

bool TPgSQLCommand::IsDescribeNeeded() {
  if (FSQLType == stSelect || FSQLType == stDialectStatement || FSQLType == stSelectNoFrom || FFetchMode == 2)
    return true;
  CheckConnection();
  TPgSQLStatement* st = GetStatement();
  if (!GetPrepared() || !st) return false;
  const bool rows = st->FieldCount > 0 || st->Kind == 2 || st->Kind == 13;
  if (!rows) return false;
  return (FRecordSet && FRecordSet->GetWithHold()) || !HasResultToRead();
}

bool TPgSQLCommand::HasResultToRead() {
  TPgSQLStatement* st = GetStatement();
  if (!GetPrepared() || !IsOwnCursor() || !st) return false;
  if (!(st->FieldCount > 0 || st->Kind == 2 || st->Kind == 13)) return false;
  if (FOutParamCount > 0) return true;
  if (st->FieldCount == 1 && !st->FieldDescs.empty() && st->FieldDescs[0].TypeOid == 2278) return true;
  return !FRecordSet || FRecordSet->GetWithHold();
}

bool TPgSQLCommand::ReturnsRowsToFetch() {
  return FUsedConnection == FPgConnection && FPgConnection && FPgConnection->GetProtocol() &&
         FPgConnection->GetProtocol()->SupportsCursors() && NeedsSeparateConnection();
}

void TPgSQLCommand::UpdateCommandKind() {
  TPgSQLStatement* st = GetStatement();
  if (!st) return;
  FCommandKind = st->FieldCount > 0 || st->Kind == 2 || st->Kind == 13 ? 2 : 1;
}

void TPgSQLCommand::UpdateRowsAffected() {
  TPgSQLStatement* st = GetStatement();
  if (!st) return;
  FRowsAffected = FSQLType == stSelect ? 0 : st->RowsAffected;
}

// ---- prepare -------------------------------------------------------------------------

void TPgSQLCommand::Prepare() {
  const uint8_t state = GetCursorState();
  TPgSQLStatement* existing = GetStatement();
  if (state > csPrepared || (state > csInactive && existing && existing->Prepared)) return;
  if (IsOwnCursor() && Trimmed(FFinalSQL).empty()) throw Exception(SPgNoSQL);
  CountParams();
  if (existing && FUsedConnection && FUsedConnection->GetProtocol())
    FUsedConnection->GetProtocol()->ReleaseStatement(existing);
  FCurrentCursor->CreateStatement();
  FUnprepared = UseUnprepared();
  if (FUnprepared) {
    SetCursorState(csPrepared);
    return;
  }
  auto freeStatement = [this]() {
    if (TPgSQLStatement* st = GetStatement())
      if (FUsedConnection && FUsedConnection->GetProtocol()) FUsedConnection->GetProtocol()->ReleaseStatement(st);
    FCurrentCursor->FreeStatement();
  };
  try {
    CheckBindableParamCount();
    AcquireSeparateConnection();
    CheckConnection();
    if (!IsOwnCursor() && !FUsedConnection->GetInTransaction()) throw Exception(SPgRefCursorNeedsTransaction);
    PrepareOnServer();
  } catch (const EPgError& e) {
    std::string sql = FSQL;
    try {
      freeStatement();
      ReleaseSeparateConnection(true);
    } catch (...) {
    }
    FPgConnection->ProcessError(e, sql);
  } catch (...) {
    try {
      freeStatement();
      ReleaseSeparateConnection(true);
    } catch (...) {
    }
    throw;
  }
}

// Parse, Bind and the server's ParameterDescription count parameters in 16
// bits: a statement with more ($n up to the largest marker) is refused
// before it is sent, rather than bound with a count that wrapped. A batch
// pass stays within the limit by its row count.
void TPgSQLCommand::CheckBindableParamCount() const {
  if (FParentCommand || !IsOwnCursor()) return;
  const int32_t count = std::max({FSentParamCount, FParams.Count(), FParamsInfo.Count()});
  if (count > TPgSQLProtocol::MaxParams) throw ELxUsageError(Format(SPgTooManyCommandParams, count));
}

// A value that cannot reach the server (it reads a Bind of at most
// MaxMessageSize bytes and drops the link on a longer one) is refused
// before it is copied into the message: text that goes as it is stored
// (UTF-8 to a UTF-8 session) and bytes, whose sizes are known. The Bind
// itself checks what it wrote too.
void TPgSQLCommand::CheckBindableSize(const TParamDesc* param, const Variant& value) const {
  int64_t bytes = 0;
  const TVarType t = value.VType();
  if (t == varString) {
    Encoding* enc = FUsedConnection ? FUsedConnection->GetEncoding() : nullptr;
    if (enc == Encoding::UTF8() || enc == Encoding::GetEncoding(65001))
      bytes = static_cast<int64_t>(value.Data().VString->size());
  } else if (t == (varArray | varByte) && value.Data().VArray && value.Data().VArray->DimCount == 1) {
    bytes = value.Data().VArray->Bounds[0].ElementCount;
  }
  if (bytes > TPgSQLNet::MaxMessageSize - 64)
    throw ELxDataError(Format(SPgParamTooLarge, param->GetName(), static_cast<long long>(bytes),
                              static_cast<int>(TPgSQLNet::MaxMessageSize)));
}

// A COPY FROM STDIN waits for data that only the loader sends: the server
// is told to fail it and its reply read up to ReadyForQuery, so that the
// session (and an open transaction, which the failure aborts as any failed
// statement does) stays in step.
void TPgSQLCommand::RefuseCopy(TPgSQLProtocol* protocol) {
  if (FCopyAllowed || protocol->GetState() != pstCopyIn) return;
  protocol->FailCopy(SPgCopyViaLoader);
  throw ELxNotSupportedError(SPgCopyViaLoader);
}

// The type sent with Parse for a parameter: a composite one is of its row's
// own type (the server infers it when the row has none), one without a data
// type none (0), so that the server infers it from the statement.
uint32_t TPgSQLCommand::ParseTypeOID(TParamDesc* param) {
  if (param == nullptr || param->GetDataType() == dtUnknown) return 0;
  if (param->GetDataType() != dtObject)
    return TPgSQLTypes::GetTypeOID(param->GetDataType(), param->GetSubDataType());
  auto* row = dynamic_cast<TPgRow*>(param->GetItemObject(0));
  TPgRowType* t = row ? row->GetRowType() : nullptr;
  return t ? t->GetTypeOID() : 0;
}

void TPgSQLCommand::GetParseTypes(std::vector<uint32_t>& oids) {
  oids.clear();
  if (!IsOwnCursor()) return;
  if (!FProcTypes.empty()) {
    // A described routine: its own argument types.
    for (TParamDesc* prm : FSentParams) {
      uint32_t oid = 0;
      for (const auto& t : FProcTypes)
        if (t.first == prm) oid = t.second;
      oids.push_back(oid);
    }
    return;
  }
  if (!FParamTypesInParse) return;
  if (auto* parent = dynamic_cast<TPgSQLCommand*>(FParentCommand)) {
    // The rows of a batch text repeat the parent's placeholders, as
    // ParamWriter reads them.
    const int32_t n = parent->GetParamsInfo().Count();
    const int64_t count = static_cast<int64_t>(n) * std::max(FBatchRows, 1);
    if (n <= 0 || count > TPgSQLProtocol::MaxParams) return;
    oids.reserve(static_cast<size_t>(count));
    for (int64_t k = 0; k < count; ++k) oids.push_back(ParseTypeOID(parent->InfoParam(static_cast<int32_t>(k % n))));
    return;
  }
  for (TParamDesc* prm : FSentParams) oids.push_back(ParseTypeOID(prm));
}

bool TPgSQLCommand::ParseTypesChanged() {
  TPgSQLStatement* st = GetStatement();
  if (!st || !st->Prepared || FUnprepared || !IsOwnCursor()) return false;
  auto* parent = dynamic_cast<TPgSQLCommand*>(FParentCommand);
  if (parent && FParamTypesInParse && FProcTypes.empty()) {
    // The rows of a batch text repeat one row's types: that row tells.
    const int32_t n = parent->GetParamsInfo().Count();
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(std::max(FBatchRows, 1));
    if (n <= 0 || st->ParamTypes.size() != count) return n > 0 && count <= TPgSQLProtocol::MaxParams;
    for (int32_t k = 0; k < n; ++k)
      if (ParseTypeOID(parent->InfoParam(k)) != st->ParamTypes[static_cast<size_t>(k)]) return true;
    return false;
  }
  std::vector<uint32_t> oids;
  GetParseTypes(oids);
  return oids != st->ParamTypes;
}

void TPgSQLCommand::PrepareOnServer() {
  TCommandLock lock(this);
  TPgSQLProtocol* p = FUsedConnection->GetProtocol();
  if (!p) throw Exception(SPgConnectionClosed);
  TPgSQLStatement* st = GetStatement();
  std::vector<uint32_t> oids;
  GetParseTypes(oids);
  st->Prepared = false;
  std::string sql;
  GetExecSQL(sql);
  try {
    p->PrepareStatement(st, sql, GetCursorKind(), oids);
    st->Prepared = true;
    CheckParams();
    DescribeResult();
  } catch (...) {
    if (!FUnprepared) UnprepareOnServer();
    throw;
  }
  SetCursorState(csPrepared);
}

void TPgSQLCommand::CheckParams() {
  TPgSQLStatement* st = GetStatement();
  if (!IsOwnCursor()) return;
  // The text names parameters of its own ($n) beyond those given values:
  // the caller's statement, refused as such.
  if (!FParentCommand && st->ParamCount != FSentParamCount) throw ELxUsageError(SPgInvalidParams);
  for (TPgSQLItemDesc& d : st->ParamDescs) d.Format = ParamFormat(d);
}

uint8_t TPgSQLCommand::ParamFormat(const TPgSQLItemDesc& d) {
  TPgType* rowType = nullptr;
  const uint8_t format = GetFormatCode(GetTypes().GetInternalType(d.TypeOid, rowType), d.TypeModifier, false);
  // A composite with attributes that only their text form carries.
  return rowType && !PgRowTypeReadsBinary(rowType) ? 0 : format;
}

void TPgSQLCommand::DescribeResult() {
  TPgSQLStatement* st = GetStatement();
  TPgSQLTypes& types = GetTypes();
  // One format per column: the binding asks for it and the record set reads
  // the column in it.
  for (TPgSQLItemDesc& d : st->FieldDescs) {
    TPgType* rowType = nullptr;
    d.Format = GetFormatCode(types.GetInternalType(d.TypeOid, rowType), d.TypeModifier, true);
    // A composite with attributes that only their text form tells.
    if (rowType && !PgRowTypeReadsBinary(rowType)) d.Format = 0;
  }
}

void TPgSQLCommand::UnprepareOnServer() {
  TPgSQLStatement* st = GetStatement();
  if (!st || !st->Prepared) return;
  if (FUsedConnection && FUsedConnection->GetProtocol() && !FUsedConnection->GetProtocol()->IsBroken())
    FUsedConnection->GetProtocol()->UnprepareStatement(st);
  st->Prepared = false;
}

void TPgSQLCommand::Unprepare() {
  if (IsOwnCursor() || FCursorNotFetched) {
    FSentParams.clear();
    FSentParamCount = 0;
    FOutParamCount = 0;
  }
  if (GetPrepared()) {
    TCommandLock lock(this);
    CloseCursor();
    if (!FUnprepared) UnprepareOnServer();
    if (TPgSQLStatement* st = GetStatement())
      if (FUsedConnection && FUsedConnection->GetProtocol()) FUsedConnection->GetProtocol()->ReleaseStatement(st);
    FCurrentCursor->FreeStatement();
  }
  FForcePrepared = false;
  ReleaseSeparateConnection(false);
  TLxCommand::Unprepare();
}

void TPgSQLCommand::CloseCursor() {
  TPgSQLStatement* st = GetStatement();
  if (GetCursorState() < 4 || !st) return;
  if (FUsedConnection && FUsedConnection->GetProtocol()) {
    TPgSQLProtocol* p = FUsedConnection->GetProtocol();
    TCommandLock lock(this);
    // Rows nobody reads are read and dropped, so that the link is free.
    try {
      // A statement whose rows are read to their end here gets its count
      // of rows (INSERT ... RETURNING whose rows nobody read).
      const bool pending = p->GetState() == pstFetching && p->GetCurrentStatement() == st;
      DrainStatement(p, st);
      if (pending && st->Eof) UpdateRowsAffected();
    } catch (...) {
    }
    p->CloseCursor(st);
  }
  SetCursorState(csPrepared);
}

// ---- execute -------------------------------------------------------------------------

void TPgSQLCommand::Execute() {
  if (GetCursorState() > csPrepared) return;
  CheckConnection();
  AcquireSeparateConnection();
  try {
    if (FImplicitTransaction && (FSQLType == stCall || FSQLType == stSelectNoFrom || !IsDescribeNeeded()) &&
        !FPgConnection->GetInTransaction() && !FPgConnection->GetAutoCommit() && !FParentCommand)
      FPgConnection->GetInternalTransaction()->StartTransaction();
    InternalExecute();
  } catch (...) {
    if (!FRecordSet && OnAfterExecute) {
      try {
        OnAfterExecute(false);
      } catch (...) {
      }
    }
    try {
      ReleaseSeparateConnection(true);
    } catch (...) {
    }
    throw;
  }
  if (!FRecordSet && OnAfterExecute) OnAfterExecute(true);
}

void TPgSQLCommand::ParamWriterThunk(void* data, TPgSQLNet* net, int32_t index, TPgSQLItemDesc* desc) {
  static_cast<TPgSQLCommand*>(data)->ParamWriter(net, index, desc);
}

TParamDesc* TPgSQLCommand::BindParam(int32_t index, int32_t& row) {
  row = 0;
  if (auto* parent = FBindSettings ? FBindParent : dynamic_cast<TPgSQLCommand*>(FParentCommand)) {
    const int32_t n = parent->GetParamsInfo().Count();
    LX_ASSERT(n > 0, "A batch without parameters");
    row = index / n + FBatchOffset;
    return parent->InfoParam(index % n);
  }
  LX_ASSERT(index >= 0 && static_cast<size_t>(index) < FSentParams.size(), "Parameter index out of range");
  return FSentParams[static_cast<size_t>(index)];
}

// A text in a parameter without a data type of its own (a text whose type
// the statement decides) is sent as the text it is, for the server to read
// as it reads a literal in that place: its own reading of the text, not a
// conversion here to the type the server described, which would take texts
// the server refuses ("0x1f" or "1e3" for an integer) and refuse ones it
// takes ("yes" for a Boolean, "epoch" for a date). Decided for each value
// of the Bind, whose format codes come before the values.
bool TPgSQLCommand::IsUntypedText(TParamDesc* p, int32_t row) {
  if (!p || p->GetDataType() != dtUnknown || p->GetItemNull(row) || p->GetItemObject(row)) return false;
  const Variant* v = p->GetItemPtr(row);
  return v && VarIsStr(*v);
}

void TPgSQLCommand::SetUntypedParamFormats() {
  TPgSQLStatement* st = GetStatement();
  if (!st || !IsOwnCursor()) return;
  const int32_t count = std::min(std::max(st->ParamCount, 0), static_cast<int32_t>(st->ParamDescs.size()));
  for (int32_t i = 0; i < count; ++i) {
    int32_t row = 0;
    TParamDesc* p = BindParam(i, row);
    if (!p || p->GetDataType() != dtUnknown) continue;
    TPgSQLItemDesc& d = st->ParamDescs[static_cast<size_t>(i)];
    d.Format = IsUntypedText(p, row) ? 0 : ParamFormat(d);
  }
}

void TPgSQLCommand::ParamWriter(TPgSQLNet* net, int32_t index, TPgSQLItemDesc* desc) {
  int32_t row = 0;
  TParamDesc* p = BindParam(index, row);
  if (!p || p->GetItemNull(row)) {
    net->WriteInt32(-1);
    return;
  }
  // The rows of a batch repeat the types of its first row's parameters.
  TBindType* bound = nullptr;
  if (FBindSettings) {
    const int32_t n = FBindParent ? FBindParent->GetParamsInfo().Count() : 0;
    const size_t column = static_cast<size_t>(n > 0 ? index % n : index);
    if (column >= FBindTypes.size()) FBindTypes.resize(column + 1);
    bound = &FBindTypes[column];
  }
  TPgDetectedType detected;
  const TPgDetectedType* t = &detected;
  if (bound && bound->Valid && bound->TypeOid == desc->TypeOid && bound->TypeModifier == desc->TypeModifier) {
    t = &bound->Type;
  } else {
    int32_t scale, length;
    TPgSQLTypes::DecodeTypeModifier(desc->TypeOid, desc->TypeModifier, scale, length);
    TPgDetectOptions o;
    o.DefaultStringLength = true;
    o.NoExtStrings = true;
    o.AllowLongStrings = true;
    GetTypes().DetectDataType(desc->TypeOid, nullptr, o, length, scale, detected);
    if (bound) {
      bound->TypeOid = desc->TypeOid;
      bound->TypeModifier = desc->TypeModifier;
      bound->Type = detected;
      bound->Valid = true;
    }
  }
  // The row's value as it is held (a large text is not copied once more).
  Variant objectValue;
  const Variant* value;
  if (TSharedObject* obj = p->GetItemObject(row)) {
    SharedObjectToVariant(obj, objectValue);
    value = &objectValue;
  } else {
    value = p->GetItemPtr(row);
  }
  const Variant& v = *value;
  CheckBindableSize(p, v);
  // A value the type the statement takes there cannot hold (40000 for a
  // smallint argument), or a text the session's encoding cannot hold, is
  // the caller's value that cannot be sent.
  try {
    WriteParamValue(net, p, v, *desc, *t);
  } catch (const EVariantOverflowError& e) {
    throw ELxDataError(Format(SPgParamNotSendable, p->GetName(), static_cast<unsigned>(desc->TypeOid), e.what()));
  } catch (const EVariantTypeCastError& e) {
    throw ELxDataError(Format(SPgParamNotSendable, p->GetName(), static_cast<unsigned>(desc->TypeOid), e.what()));
  } catch (const EEncodingError& e) {
    throw ELxDataError(Format(SPgParamNotEncodable, p->GetName(), e.what()));
  }
}

void TPgSQLCommand::WriteParamValue(TPgSQLNet* net, TParamDesc* p, const Variant& v, const TPgSQLItemDesc& desc,
                                    const TPgDetectedType& t) {
  // The settings taken for the whole Bind, else the session's now.
  std::optional<TPgConvertSettings> own;
  if (!FBindSettings) own.emplace(PgConvertSettingsOf(*FUsedConnection));
  const TPgConvertSettings& s = FBindSettings ? *FBindSettings : *own;
  if (desc.Format == 0 && p->GetDataType() == dtUnknown && VarIsStr(v)) {
    TPgBinaryConverter::ValueToBuffer(v, net, false, s, 0, dtString, nullptr);
    return;
  }
  // A Boolean is no number: where the statement takes one (the argument of
  // a described routine) it would arrive as -1.
  if (v.VType() == varBoolean && t.DataType != dtBoolean && !IsTextDataType(t.DataType))
    throw ELxDataError(Format(SPgBooleanParam, p->GetName(), static_cast<unsigned>(desc.TypeOid)));
  TPgBinaryConverter::ValueToBuffer(v, net, desc.Format == 1, s, t.SubDataType, t.DataType, t.ObjectType);
}

void TPgSQLCommand::InternalExecute() {
  TCommandLock lock(this);
  const bool wasUnprepared = !GetPrepared();
  FForcePrepared = !FRecordSet && GetPrepared();
  if (wasUnprepared) {
    Prepare();
  } else {
    TPgSQLStatement* st = GetStatement();
    // Parsed again when the mode changed, or when the parameters' types are
    // no longer those that the statement was parsed with.
    if (st && ((!st->Prepared && !FUnprepared) || (st->Prepared && FUnprepared) || ParseTypesChanged())) {
      const bool keep = FForcePrepared;
      Unprepare();
      Prepare();
      FForcePrepared = keep;
    }
  }
  const uint8_t oldState = GetCursorState();
  TPgSQLProtocol* p = FUsedConnection->GetProtocol();
  TPgSQLStatement* st = GetStatement();
  try {
    if (!p) throw Exception(SPgConnectionClosed);
    // Large objects that hold data not yet on the server write it first.
    for (TParamDesc* prm : FSentParams) {
      if (prm->GetDataType() != dtPgLargeObject) continue;
      auto* lo = dynamic_cast<TPgSQLLargeObject*>(prm->GetObject());
      if (lo && !lo->HasOID() && lo->GetCached() && lo->GetSize() > 0) lo->WriteBlob();
    }
    // The command's own limit (0: none) for the replies of this statement.
    p->SetTimeout(FCommandTimeout);
    st->Eof = false;
    st->RowsAffected = 0;
    st->LastOID = 0;
    st->CommandTag.clear();
    FCommandTag.clear();
    if (FUnprepared) {
      std::string sql = IsOwnCursor() ? BuildParamText() : std::string();
      if (!IsOwnCursor()) GetExecSQL(sql);
      p->ExecuteSimpleQuery(st, sql, GetCursorKind());
      RefuseCopy(p);
    } else {
      // The session cannot change its settings while one Bind is written:
      // they are read once for all of its parameters.
      FBindSettings = std::make_unique<TPgConvertSettings>(PgConvertSettingsOf(*FUsedConnection));
      FBindTypes.clear();
      FBindParent = dynamic_cast<TPgSQLCommand*>(FParentCommand);
      SetUntypedParamFormats();
      struct TBindDone {
        TPgSQLCommand* C;
        ~TBindDone() {
          C->FBindSettings.reset();
          C->FBindTypes.clear();
        }
      } done{this};
      p->ExecuteUnprepared(st, TPgParamCallback{this, &TPgSQLCommand::ParamWriterThunk}, IsDescribeNeeded());
      RefuseCopy(p);
    }
    SetCursorState(csExecuted);
    UpdateCommandKind();
    if (HasResultToRead() && FFetchMode != 2) ReadOutParams();
    if (!FRecordSet && FFetchMode != 2) CloseCursor();
    FCommandTag = st->CommandTag;
    FLastOID = st->LastOID;
    UpdateRowsAffected();
    if (FPgConnection) FPgConnection->SetProp(prValue35, FLastOID);
  } catch (const EPgError& e) {
    std::string sql = FSQL;
    try {
      if (FUnprepared) {
        if (GetPrepared()) Unprepare();
      } else {
        SetCursorState(oldState);
      }
      FRowsAffected = 0;
      if (wasUnprepared && GetPrepared()) Unprepare();
    } catch (...) {
    }
    FPgConnection->ProcessError(e, sql);
  } catch (...) {
    try {
      if (FUnprepared) {
        if (GetPrepared()) Unprepare();
      } else {
        SetCursorState(oldState);
      }
      FRowsAffected = 0;
      if (wasUnprepared && GetPrepared()) Unprepare();
    } catch (...) {
    }
    throw;
  }
  // A SET among the statements may have changed how the server prints values.
  FUsedConnection->SyncSessionSettings();
  if (wasUnprepared && GetPrepared() && FFetchMode != 2) Unprepare();
}

void TPgSQLCommand::ExecuteBatch(int32_t iters, int32_t offset) {
  if (GetCursorState() > csPrepared) return;
  TLxCommand::ExecuteBatch(iters, offset);
}

// ---- output parameters ------------------------------------------------------------

void TPgSQLCommand::ReadOutParams() {
  TPgSQLStatement* st = GetStatement();
  if (!st) return;
  TPgSQLRecordSet rs;
  rs.Init();
  rs.SetConnection(FPgConnection);
  rs.SetProp(prFetchAll, true);
  rs.SetProp(prNoExtStrings, false);
  rs.SetProp(prOIDAsInt, true);
  rs.SetProp(prCursorAsString, false);
  TPgSQLCommand* rc = rs.GetPgCommand();
  rc->FUsedConnection = FUsedConnection;
  rc->FSQLType = FSQLType;
  rc->FUnprepared = FUnprepared;
  rc->FPrepareMode = FPrepareMode;
  rc->FFetchMode = 2;
  rc->FOwnCursor->SetStatement(st, false);
  rc->SetCursorState(csExecuted);
  struct TDetach {
    TPgSQLCommand* C;
    ~TDetach() {
      C->FOwnCursor->SetStatement(nullptr, false);
      C->FOwnCursor->SetState(csInactive);
      C->FUsedConnection = C->FPgConnection;
    }
  } detach{rc};
  rs.Open();
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  struct TFreeRec {
    TPgSQLRecordSet& R;
    void*& P;
    ~TFreeRec() { R.FreeRecBuf(P); }
  } freeRec{rs, rec};
  rs.SetToBegin();
  rs.GetNextRecord(rec);
  if (rs.GetEOF()) return;
  int32_t column = 0;
  const int32_t fieldCount = rs.GetFields().Count();
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    TParamDesc* p = FParams.GetItem(i);
    if (p->GetParamType() < 2) continue;
    TFieldDesc* f = nullptr;
    while (column < fieldCount) {
      TFieldDesc* c = rs.GetFields().GetItems(column++);
      if (!c->GetHasParent()) {
        f = c;
        break;
      }
    }
    if (!f) break;
    if (p->GetDataType() != 0 && !TypesCompatible(p->GetDataType(), f->GetDataType()))
      throw Exception(Format(SPgOutParamType, p->GetName()));
    if (rs.GetNull(f, rec)) {
      p->SetNull(true);
      continue;
    }
    if (f->GetDataType() == dtCursor) {
      auto* cursor = dynamic_cast<TPgRefCursor*>(rs.GetFieldObject(f, rec));
      if (cursor) {
        if (p->GetDataType() == 0) p->SetDataType(dtCursor);
        // The parameter keeps its own cursor object; it gets the name.
        if (auto* own = dynamic_cast<TPgRefCursor*>(p->GetObject()))
          own->AssignCursor(FPgConnection, cursor->GetCursorName());
        else {
          HoldObject(cursor);
          p->SetObject(cursor);
        }
      }
      continue;
    }
    if (TSharedObject* obj = rs.GetFieldObject(f, rec); obj && !f->GetIsBlob()) {
      // The object outlives the record set that read it.
      HoldObject(obj);
      p->SetObject(obj);
      continue;
    }
    Variant v;
    rs.GetFieldAsVariant(f, rec, v);
    p->SetValue(v);
  }
}

TPgCursor* TPgSQLCommand::FindCursorParams() {
  TPgCursor* first = nullptr;
  FNextCursor = nullptr;
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    auto* p = dynamic_cast<TPgSQLParamDesc*>(FParams.GetItem(i));
    if (!p || p->GetParamType() <= 1 || p->GetDataType() != dtCursor) continue;
    TPgCursor* c = p->GetAsCursor();
    if (!c) {
      // The cursor that the execution names.
      auto* ref = new TPgRefCursor();
      HoldObject(ref);
      ref->Release();
      p->SetObject(ref);
      c = ref;
    }
    if (!first) {
      first = c;
    } else {
      FNextCursor = c;
      break;
    }
  }
  return first;
}

// ---- cursors -------------------------------------------------------------------------

TObject* TPgSQLCommand::GetCursor() { return FCurrentCursor; }

void TPgSQLCommand::SetCursor(TObject* value) {
  auto* cursor = dynamic_cast<TPgCursor*>(value);
  if (value && !cursor) throw Exception(SInvalidCast);
  SetPgCursor(cursor);
}

void TPgSQLCommand::SetPgCursor(TPgCursor* value) {
  if (value == FCurrentCursor) return;
  if (FCurrentCursor != FOwnCursor) FCurrentCursor->Release();
  if (value) {
    value->AddRef();
    FCurrentCursor = value;
    FCursorNotFetched = value->GetState() < csPrepared;
    FForcePrepared = !FCursorNotFetched;
  } else {
    FCurrentCursor = FOwnCursor;
  }
}

void TPgSQLCommand::BreakExec() {
  if (GetCursorState() != csInactive && FUsedConnection) FUsedConnection->CancelCommand();
}

// ---- property codes --------------------------------------------------------------------

bool TPgSQLCommand::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prCode89: FCommandTimeout = value.AsInteger(); return true;
    case prSimpleQueryMode: FPrepareMode = value.AsBoolean() ? 0 : 2; return true;
    case prOIDAsInt: FOIDAsInt = value.AsBoolean(); return true;
    case prParamTypesInParse: FParamTypesInParse = value.AsBoolean(); return true;
    case prUniqueParamNames: {
      const bool v = value.AsBoolean();
      if (v != FUniqueParamNames) {
        FUniqueParamNames = v;
        if (!FSQL.empty()) SetSQL(FSQL);
      }
      return true;
    }
    case prPrepareMode: FPrepareMode = static_cast<uint8_t>(value.AsInteger()); return true;
    case prTextResults: FTextResults = value.AsBoolean(); return true;
    default: return TLxCommand::SetProp(prop, value);
  }
}

bool TPgSQLCommand::GetProp(int32_t prop, Variant& value) const {
  switch (prop) {
    case prRowsAffected: value = FRowsAffected; return true;
    case prIsReturning:
      value = FSQLType == stInsertReturning || FSQLType == stUpdateReturning || FSQLType == stDeleteReturning ||
              FSQLType == stInsertOnConflictReturning;
      return true;
    case prLastInsertId: value = FLastOID; return true;
    case prCode89: value = FCommandTimeout; return true;
    case prParamTypesInParse: value = FParamTypesInParse; return true;
    case prUniqueParamNames: value = FUniqueParamNames; return true;
    case prUnprepared: value = FUnprepared; return true;
    case prSimpleQueryMode: value = FPrepareMode == 0; return true;
    case prTextResults: value = FTextResults; return true;
    case prOIDAsInt: value = FOIDAsInt; return true;
    default: return TLxCommand::GetProp(prop, value);
  }
}
