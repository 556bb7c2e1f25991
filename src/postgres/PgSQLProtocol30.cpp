// Protocol 3.0: message framing, the 3.0 messages of the message loop,
// rows, the extended query protocol (Parse, Describe, Bind, Execute, Close,
// Sync) and COPY FROM STDIN.
#include <algorithm>
#include <cstring>

#include "postgres/PgSQLProtocol.h"
#include "postgres/PgSQLProtocolImpl.h"
#include "platform/ScopeGuard.h"

using namespace PgSQLProtocolImpl;

TPgSQLProtocol30::TPgSQLProtocol30() : FSspi(std::make_unique<TLxNTLMAuth>()) {}

// The reader's thread calls the engine's virtual operations: it ends before
// the most-derived part of the engine goes.
TPgSQLProtocol30::~TPgSQLProtocol30() { FReader.reset(); }

void TPgSQLProtocol30::BeginMessage(char type) {
  FNet->WriteChar(type);
  FNet->BeginLength();
}

void TPgSQLProtocol30::EndMessage() { FNet->EndLength(true); }

namespace {

// The longest body of a message that carries rows or values: anything a
// length field can say (the values are checked against the server's own
// limit one by one).
const int64_t MaxLongBody = INT32_MAX - 4;
// Errors and notices: the body can be long (a server quotes a bad input
// value whole), so it is read as it arrives, each text kept up to
// MaxServerText bytes; see ReadServerText.
const int64_t MaxServerTextBody = INT32_MAX - 4;
// A RowDescription: at most MaxColumns columns, each a name (63 bytes in
// the server's encoding, at most four times that in the client's) and 18
// bytes of numbers.
const int64_t MaxRowDescriptionBody = 2 + static_cast<int64_t>(TPgSQLProtocol::MaxColumns) * (4 * 64 + 18);
// A ParameterDescription: a count and one OID per parameter.
const int64_t MaxParameterDescriptionBody = 2 + 4 * static_cast<int64_t>(TPgSQLProtocol::MaxParams);
// The longest body of any other message: a few names, numbers, a command
// tag, a notification (its payload is shorter than 8000 bytes) or a login
// token.
const int64_t MaxShortBody = 1024 * 1024;

// The longest body a message of the type may have; a longer one is refused
// as it is framed, before anything of it is read.
int64_t MaxBody(char type) {
  switch (type) {
    case bmDataRow:
    case bmCopyData:
    case bmFunctionCallResponse:
      return MaxLongBody;
    case bmErrorResponse:
    case bmNoticeResponse:
      return MaxServerTextBody;
    case bmRowDescription:
      return MaxRowDescriptionBody;
    case bmParameterDescription:
      return MaxParameterDescriptionBody;
    default:
      return MaxShortBody;
  }
}

// Messages whose body is read as it arrives (their values may be larger
// than the read buffer, or are handed on unparsed).
bool IsStreamedMessage(char type) {
  return type == bmDataRow || type == bmCopyData || type == bmFunctionCallResponse;
}

}  // namespace

int32_t TPgSQLProtocol30::ReadMessageLength() { return FMessageLength; }

char TPgSQLProtocol30::ReadMessageType() {
  // The previous message must have been read to its end: a reader that
  // stopped short (or a row nobody read) leaves the link out of step.
  if (FNet->GetMessageLeft() > 0) FNet->RaiseInvalidLength(FMessageLength);
  FNet->EndMessageRead();
  FLegacyError = false;
  char type = TPgSQLProtocol::ReadMessageType();
  int32_t length = FNet->ReadInt32();
  FMessageLength = length;
  if (type == bmErrorResponse && length == Fata && FState == pstAuthenticating) {
    // A 2.0 server answering a 3.0 start-up: "FATAL: text", zero-terminated,
    // without a length.
    FLegacyError = true;
    return type;
  }
  FNet->BeginMessageRead(type, length);
  if (length - 4 > MaxBody(type)) FNet->RaiseInvalidLength(length);
  if (!IsStreamedMessage(type)) FNet->ReceiveMessage();
  return type;
}

bool TPgSQLProtocol30::ProcessMessage(char type) {
  switch (type) {
    case bmParseComplete:
    case bmBindComplete:
      return false;
    case bmCloseComplete:
      return true;
    case bmAuthentication:
      // The login exchange reads the message after the loop.
      if (FState != pstAuthenticating) RaiseUnexpected(type);
      return true;
    case bmCopyInResponse: {
      FNet->ReadByte();
      int32_t count = FNet->ReadWord();
      for (int32_t i = 0; i < count; i++) FNet->ReadInt16();
      return TPgSQLProtocol::ProcessMessage(type);
    }
    case bmReadyForQuery: {
      char status = FNet->ReadChar();
      if (status != tsIdle && status != tsInTransaction && status != tsFailed) RaiseUnexpected(type);
      FTransactionStatus = static_cast<TPgTransactionStatus>(status);
      FCopyingOut = false;
      return TPgSQLProtocol::ProcessMessage(type);
    }
    case bmPortalSuspended:
      if (FCurrentStatement && !FCurrentStatement->SimpleQuery) {
        TPgSQLProtocol::ProcessMessage(type);
        return true;
      }
      return TPgSQLProtocol::ProcessMessage(type);
    case bmParameterDescription: {
      if (!FCurrentStatement) RaiseUnexpected(type);
      int32_t count = FNet->ReadWord();
      FCurrentStatement->ParamCount = count;
      FCurrentStatement->ParamDescs.resize(static_cast<size_t>(count));
      for (int32_t i = 0; i < count; i++) FCurrentStatement->ParamDescs[i].TypeOid = FNet->ReadCardinal();
      return true;
    }
    case bmCopyOutResponse:
    case bmCopyBothResponse:
      // Copying out of the server is not supported: the data is skipped up
      // to the end of the statement, which then fails.
      if (!FCurrentStatement) RaiseUnexpected(type);
      FNet->Skip(FNet->GetMessageLeft());
      FCopyingOut = true;
      // Raised once the reply has been read (the session stays in step).
      FCopyRefused = true;
      return true;
    case bmCopyData:
    case bmCopyDone:
      if (!FCopyingOut) RaiseUnexpected(type);
      FNet->Skip(FNet->GetMessageLeft());
      if (type == bmCopyDone) FCopyingOut = false;
      return true;
    case bmEmptyQueryResponse:
    case bmBackendKeyData:
    case bmParameterStatus:
    case bmNotificationResponse:
    case bmCommandComplete:
    case bmDataRow:
    case bmErrorResponse:
    case bmNoticeResponse:
    case bmRowDescription:
    case bmFunctionCallResponse:
    case bmNoData:
      return TPgSQLProtocol::ProcessMessage(type);
    default:
      // A message this client does not know, or one that has no place in a
      // reply (a NegotiateProtocolVersion outside the start-up): the session
      // cannot be trusted to be in step.
      RaiseUnexpected(type);
  }
}

EPgError TPgSQLProtocol30::ReadError(bool isError, bool useNetEncoding) {
  EPgError result = EPgError::CreateMsg(esError, "");
  if (FLegacyError) {
    Encoding* enc = ErrorEncoding(useNetEncoding);
    FMessageEncoding = enc;
    result = SplitError20("FATA" + ReadServerText(enc));
    FLegacyError = false;
  } else {
    result = ReadErrorFields(useNetEncoding);
  }
  if (isError) SetState(pstError);
  return result;
}

void TPgSQLProtocol30::ProcessNotification() {
  int32_t pid = FNet->ReadInt32();
  std::string channel, payload;
  FNet->ReadString(-1, channel);
  FNet->ReadString(-1, payload);
  Notify(channel, pid, payload);
}

void TPgSQLProtocol30::WriteSync() {
  BeginMessage(fmSync);
  EndMessage();
}

void TPgSQLProtocol30::WriteFlush() {
  BeginMessage(fmFlush);
  EndMessage();
}

void TPgSQLProtocol30::SyncAndWait() {
  WriteSync();
  Flush();
  ProcessMessages(0, false);
}

void TPgSQLProtocol30::FlushAndWait() {
  WriteFlush();
  Flush();
  ProcessMessages(0, false);
}

void TPgSQLProtocol30::Sync(bool wait) {
  if (!FReader->IsIdle()) FReader->WaitForIdle();
  CheckUsable();
  FinishPendingRows();
  WriteSync();
  Flush();
  if (wait) ProcessMessages(0, false);
}

void TPgSQLProtocol30::DeferClose(char kind, const std::string& name) {
  for (const auto& c : FDeferredCloses)
    if (c.first == kind && c.second == name) return;
  FDeferredCloses.emplace_back(kind, name);
}

void TPgSQLProtocol30::WriteDeferredCloses() {
  for (const auto& c : FDeferredCloses) {
    if (c.first == okPortal)
      WriteClosePortal(c.second);
    else
      WriteCloseStatement(c.second);
  }
  FClosesInBuffer.insert(FClosesInBuffer.end(), FDeferredCloses.begin(), FDeferredCloses.end());
  FDeferredCloses.clear();
}

void TPgSQLProtocol30::RequeueDeferredCloses() {
  FDeferredCloses.insert(FDeferredCloses.begin(), FClosesInBuffer.begin(), FClosesInBuffer.end());
  FClosesInBuffer.clear();
}

void TPgSQLProtocol30::SyncDeferredCloses() {
  if (FDeferredCloses.empty()) return;
  try {
    WriteDeferredCloses();
    SyncAndWait();
  } catch (...) {
    FNet->ClearWriteBuffer();
    RequeueDeferredCloses();
    throw;
  }
}

void TPgSQLProtocol30::Flush() {
  FNet->Flush();
  // Sent: their replies come with the exchange's.
  FClosesInBuffer.clear();
}

void TPgSQLProtocol30::ReadRowDescription() {
  LX_ASSERT(FCurrentStatement, "No statement for the row description");
  int32_t count = FNet->ReadWord();
  if (count > MaxColumns) RaiseColumnLimit(count);
  TPgSQLStatement* st = FCurrentStatement;
  st->FieldCount = count;
  st->FieldDescs.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    TPgSQLItemDesc& d = st->FieldDescs[static_cast<size_t>(i)];
    FNet->ReadString(-1, d.Name);
    d.TableOid = FNet->ReadCardinal();
    d.ColumnNumber = FNet->ReadInt16();
    d.TypeOid = FNet->ReadCardinal();
    d.TypeSize = FNet->ReadInt16();
    d.TypeModifier = FNet->ReadInt32();
    d.Format = FNet->ReadInt16();
  }
}

void TPgSQLProtocol30::ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param,
                                   TPgRowCallback callback) {
  if (!callback) {
    FNet->Skip(FNet->GetMessageLeft());
    return;
  }
  int32_t count = FNet->ReadWord();
  CheckColumnCount(statement, count);
  for (int32_t i = 0; i < count; i++) {
    int32_t size = FNet->ReadInt32();
    if (size < 0 || size > TPgSQLNet::MaxValueSize) {
      if (size != -1) FNet->RaiseInvalidLength(size);
      callback(FProvider.get(), -1, i, rowIndex, param);
      continue;
    }
    int64_t outer = FNet->BeginValue(size);
    callback(FProvider.get(), size, i, rowIndex, param);
    FNet->EndValue(outer, size);
  }
}

void TPgSQLProtocol30::CloseCursor(TPgSQLStatement* statement) {
  if (statement->SimpleQuery) TPgSQLProtocol::CloseCursor(statement);
}

// ---- protocol 3.0 messages

void TPgSQLProtocol30::WriteParse(const std::string& statementName, const std::string& sql,
                                  const std::vector<uint32_t>& paramTypes) {
  CheckParamCount(paramTypes.size());
  CheckTextSize(sql.size());
  BeginMessage(fmParse);
  FNet->WriteString(statementName);
  FNet->WriteString(sql);
  FNet->WriteWord(static_cast<uint16_t>(paramTypes.size()));
  for (uint32_t oid : paramTypes) FNet->WriteCardinal(oid);
  EndMessage();
}

void TPgSQLProtocol30::WriteDescribeStatement(const std::string& statementName) {
  BeginMessage(fmDescribe);
  FNet->WriteChar(okStatement);
  FNet->WriteString(statementName);
  EndMessage();
}

void TPgSQLProtocol30::WriteClosePortal(const std::string& portalName) {
  BeginMessage(fmClose);
  FNet->WriteChar(okPortal);
  FNet->WriteString(portalName);
  EndMessage();
}

void TPgSQLProtocol30::WriteCloseStatement(const std::string& statementName) {
  BeginMessage(fmClose);
  FNet->WriteChar(okStatement);
  FNet->WriteString(statementName);
  EndMessage();
}

void TPgSQLProtocol30::WriteFormatCodes(const TPgSQLItemDesc* descs, size_t count) {
  CheckParamCount(count);
  bool allBinary = true;
  for (size_t i = 0; i < count; i++)
    if (descs[i].Format == 0) allBinary = false;
  if (allBinary) {
    FNet->WriteInt16(1);
    FNet->WriteInt16(1);
    return;
  }
  FNet->WriteWord(static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; i++) FNet->WriteInt16(descs[i].Format);
}

void TPgSQLProtocol30::WriteBind(const std::string& portalName, const std::string& statementName,
                                 TPgParamCallback callback, int32_t paramCount, TPgSQLItemDescs& paramDescs,
                                 const TPgSQLItemDescs& fieldDescs) {
  if (paramCount < 0) paramCount = 0;
  CheckParamCount(static_cast<size_t>(paramCount));
  LX_ASSERT(static_cast<size_t>(paramCount) <= paramDescs.size(), "Fewer parameter descriptions than parameters");
  if (paramCount > 0 && !callback) throw EPgError::CreateMsg(esError, Format(SPgNoParamCallback, paramCount));
  BeginMessage(fmBind);
  try {
    FNet->WriteString(portalName);
    FNet->WriteString(statementName);
    // The format codes of the parameters that are sent.
    WriteFormatCodes(paramDescs.data(), static_cast<size_t>(paramCount));
    FNet->WriteWord(static_cast<uint16_t>(paramCount));
    const int32_t bindStart = FNet->GetWriteBufferSize();
    for (int32_t i = 0; i < paramCount; i++) {
      callback(FNet.get(), i, &paramDescs[static_cast<size_t>(i)]);
      // The server reads a Bind of at most MaxMessageSize bytes and drops
      // the link on a longer one: refused here, with nothing sent.
      const int64_t written = static_cast<int64_t>(FNet->GetWriteBufferSize()) - bindStart;
      if (written > TPgSQLNet::MaxMessageSize - 64)
        throw ELxDataError(Format(SPgBindTooLarge, static_cast<int>(i + 1), static_cast<long long>(written),
                                  static_cast<int>(TPgSQLNet::MaxMessageSize)));
    }
    WriteFormatCodes(fieldDescs);
    EndMessage();
  } catch (...) {
    EndMessage();
    FNet->ClearWriteBuffer();
    throw;
  }
}

void TPgSQLProtocol30::WriteExecute(const std::string& portalName, int32_t maxRows) {
  BeginMessage(fmExecute);
  FNet->WriteString(portalName);
  FNet->WriteInt32(maxRows < 0 ? 0 : maxRows);
  EndMessage();
}

// ---- protocol 3.0 statement operations

void TPgSQLProtocol30::PrepareStatement(TPgSQLStatement* statement, const std::string& sql, uint8_t kind,
                                        const std::vector<uint32_t>& paramTypes) {
  LX_ASSERT(statement->Name.empty(), "The statement is prepared already");
  CheckUsable();
  FinishPendingRows();
  CheckParamCount(paramTypes.size());
  SetState(pstPreparing, statement);
  statement->SimpleQuery = false;
  statement->SQL = kind == 3 ? "FETCH ALL FROM " + sql : sql;
  statement->ParamTypes = paramTypes;
  statement->Kind = kind;
  statement->Name = NextStatementName();
  statement->StatementName = GetStatementName(statement->Name);
  statement->PortalName = GetPortalName(statement->Name, kind);
  TPgReplyDeadline deadline(this);
  try {
    WriteDeferredCloses();
    WriteParse(statement->StatementName, statement->SQL, paramTypes);
    WriteDescribeStatement(statement->StatementName);
    SyncAndWait();
    ProcessMessages(0, false);
    ProcessMessages(0, false);
    statement->OnServer = true;
  } catch (...) {
    FNet->ClearWriteBuffer();
    RequeueDeferredCloses();
    statement->OnServer = false;
    CloseCursor(statement);
    // Nothing of the statement is left on the server; it may be prepared
    // again.
    statement->Name.clear();
    statement->StatementName.clear();
    statement->PortalName.clear();
    throw;
  }
  SetState(pstReady, statement);
}

void TPgSQLProtocol30::UnprepareStatement(TPgSQLStatement* statement) {
  if (statement->SimpleQuery || statement->Name.empty()) return;
  try {
    CheckUsable();
    FinishPendingRows();
    // Nothing is read back now: the closes go with the next exchange.
    DeferClose(okPortal, statement->PortalName);
    DeferClose(okStatement, statement->StatementName);
    statement->Name.clear();
    statement->StatementName.clear();
    statement->PortalName.clear();
    statement->OnServer = false;
  } catch (...) {
  }
}

void TPgSQLProtocol30::BindParams(TPgSQLStatement* statement, TPgParamCallback callback) {
  CheckUsable();
  FinishPendingRows();
  try {
    WriteDeferredCloses();
    WriteClosePortal(statement->PortalName);
    WriteBind(statement->PortalName, statement->StatementName, callback, statement->ParamCount,
              statement->ParamDescs, statement->FieldDescs);
  } catch (...) {
    FNet->ClearWriteBuffer();
    RequeueDeferredCloses();
    throw;
  }
  SyncAndWait();
  ProcessMessages(0, false);
}

void TPgSQLProtocol30::ExecutePortal(TPgSQLStatement* statement) {
  CheckUsable();
  FinishPendingRows();
  SetState(pstExecuting, statement);
  WriteDeferredCloses();
  WriteExecute(statement->PortalName, statement->FetchRows + statement->PrefetchRows);
  SyncAndWait();
}

namespace {
// True when a new description decodes differently from the old one.
bool ColumnsChanged(const TPgSQLItemDescs& old, const TPgSQLItemDescs& now, int32_t nowCount) {
  if (static_cast<size_t>(nowCount) != old.size() || now.size() != old.size()) return true;
  for (size_t i = 0; i < old.size(); i++)
    if (old[i].TypeOid != now[i].TypeOid) return true;
  return false;
}
}  // namespace

void TPgSQLProtocol30::ExecuteUnprepared(TPgSQLStatement* statement, TPgParamCallback callback, bool prepare) {
  CheckUsable();
  FinishPendingRows();
  // The replies of the one round trip share one bound.
  TPgReplyDeadline deadline(this);
  CheckParamCount(static_cast<size_t>(std::max(statement->ParamCount, 0)));
  // The caller's column descriptions (and result formats) stay in force.
  // A statement the server holds as it was described is bound as it is:
  // the server itself refuses the Bind (and runs nothing) when the
  // statement would now give other columns.
  if (statement->OnServer && !statement->StatementName.empty()) prepare = false;
  statement->FailedBeforeRun = false;
  // With a Describe the caller's columns are kept aside: its RowDescription
  // replaces them until the replies are read.
  TPgSQLItemDescs saved;
  if (prepare) saved = statement->FieldDescs;
  int32_t savedCount = statement->FieldCount;
  bool keepSaved = prepare && !saved.empty();
  bool changed = false;
  try {
    bool portalClosed = false;
    for (const auto& c : FDeferredCloses)
      if (c.first == okPortal && c.second == statement->PortalName) portalClosed = true;
    WriteDeferredCloses();
    if (!prepare && !statement->PortalName.empty() && !portalClosed) WriteClosePortal(statement->PortalName);
    SetState(pstExecuting, statement);
    statement->SimpleQuery = false;
    if (prepare) {
      statement->Name = NextStatementName();
      statement->StatementName = GetStatementName(statement->Name);
      statement->PortalName = GetPortalName(statement->Name, statement->Kind);
      WriteParse(statement->StatementName, statement->SQL, statement->ParamTypes);
      WriteDescribeStatement(statement->StatementName);
    }
    WriteBind(statement->PortalName, statement->StatementName, callback, statement->ParamCount,
              statement->ParamDescs, prepare ? saved : statement->FieldDescs);
    WriteExecute(statement->PortalName, statement->FetchRows + statement->PrefetchRows);
  } catch (...) {
    FNet->ClearWriteBuffer();
    RequeueDeferredCloses();
    throw;
  }
  {
    // The caller's columns come back however the replies end.
    auto restoreColumns = OnScopeExit([&] {
      if (keepSaved) {
        statement->FieldDescs = std::move(saved);
        statement->FieldCount = savedCount;
      }
    });
    if (prepare) {
      SyncAndWait();
      ProcessMessages(0, false);
      changed = keepSaved && ColumnsChanged(saved, statement->FieldDescs, statement->FieldCount);
      ProcessMessages(0, false);
    } else {
      try {
        // Up to BindComplete: an error before it means nothing ran.
        SyncAndWait();
      } catch (const EPgError&) {
        statement->FailedBeforeRun = !IsBroken() && FState == pstReady;
        throw;
      }
    }
    ProcessMessages(0, false);
    if (changed) {
      // The rows come in the layout of the new description: not one of them
      // is decoded with the old types.
      while (FState == pstFetching) {
        ReadDataRow(statement, 0, nullptr, TPgRowCallback());
        ProcessMessages(0, false);
      }
    }
  }
  if (changed) {
    statement->Eof = true;
    UnprepareStatement(statement);
    throw EPgError::CreateMsg(esError, SPgColumnsChanged);
  }
  if (prepare) statement->OnServer = true;
}

int32_t TPgSQLProtocol30::FetchRows(TPgSQLStatement* statement, int32_t rows, int32_t start, void* param,
                                    TPgRowCallback callback) {
  int32_t result = TPgSQLProtocol::FetchRows(statement, rows, start, param, callback);
  if (statement->Eof && !statement->SimpleQuery && !statement->Name.empty() && statement->OnServer) {
    // The statement stays for the next execution; its portal goes (an
    // exhausted portal still holds its tables inside a transaction).
    DeferClose(okPortal, statement->PortalName);
  } else if (statement->Eof && !statement->SimpleQuery && !statement->Name.empty()) {
    DeferClose(okPortal, statement->PortalName);
    DeferClose(okStatement, statement->StatementName);
    statement->Name.clear();
    statement->StatementName.clear();
    statement->PortalName.clear();
  }
  return result;
}

TPgSQLNet* TPgSQLProtocol30::BeginCopyData() {
  TPgSQLProtocol::BeginCopyData();
  BeginMessage(fmCopyData);
  return FNet.get();
}

void TPgSQLProtocol30::EndCopyData() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  EndMessage();
  Flush();
}

// The end of a COPY that came as a simple query is one ReadyForQuery (a Sync
// there would bring a second one). A COPY of the extended protocol needs a
// Sync of its own: the server read over the one sent with its Execute while
// it copied.
void TPgSQLProtocol30::WriteCopySync() {
  if (FCurrentStatement && !FCurrentStatement->SimpleQuery) WriteSync();
}

void TPgSQLProtocol30::EndCopy() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  BeginMessage(fmCopyDone);
  EndMessage();
  WriteCopySync();
  Flush();
  ProcessMessages(0, false);
}

void TPgSQLProtocol30::FailCopy(const std::string& message) {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  CheckUsable();
  FNet->ClearWriteBuffer();
  BeginMessage(fmCopyFail);
  FNet->WriteString(message);
  EndMessage();
  WriteCopySync();
  Flush();
  try {
    ProcessMessages(0, false);
  } catch (const EPgError&) {
    // The server's answer to the failure; a link that broke on the way
    // still raises.
    if (IsBroken()) throw;
  }
}
