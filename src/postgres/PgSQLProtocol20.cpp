// Protocol 2.0: messages without lengths, rows with a null bitmap, Sync as
// an empty query, COPY FROM STDIN.
#include <cstring>

#include "postgres/PgSQLProtocol.h"
#include "postgres/PgSQLProtocolImpl.h"
#include "platform/ScopeGuard.h"

using namespace PgSQLProtocolImpl;

// The reader's thread calls the engine's virtual operations: it ends before
// the most-derived part of the engine goes.
TPgSQLProtocol20::~TPgSQLProtocol20() { FReader.reset(); }

// False ends the current pass of the message loop, true lets it read on. Types that 2.0 handles no
// differently go straight to the base class.
bool TPgSQLProtocol20::ProcessMessage(char type) {
  switch (type) {
    case bmEmptyQueryResponse: {
      // EmptyQueryResponse: the empty string's 0, then ReadyForQuery.
      if (FNet->ReadByte() != 0) RaiseUnexpected(type);
      // The ReadyForQuery is taken here by its type byte alone, as it has no body in 2.0. The loop
      // does not see it, so the ready state is set and the pass ended at this point.
      char next = FNet->ReadChar();
      if (next != bmReadyForQuery) RaiseUnexpected(next);
      SetState(pstReady, FCurrentStatement);
      FNet->ClearInterrupt();
      return false;
    }
    case bmCursorResponse: {
      std::string portal;
      // The name is read only to move past it; left unread, its first letter would be taken for
      // the next message type.
      FNet->ReadRawStringZ(portal);
      return true;
    }
    case bmCommandComplete: {
      bool result = TPgSQLProtocol::ProcessMessage(type);
      // Runs after the base class has handled the message, because it works from FLastCommandTag
      // and not from the wire.
      FollowCommandTag();
      return result;
    }
    case bmErrorResponse:
      // ReadyForQuery carries no transaction status in 2.0, so an error inside a transaction is
      // noted here. Outside one the status stays as it was.
      if (FTransactionStatus == tsInTransaction) FTransactionStatus = tsFailed;
      return TPgSQLProtocol::ProcessMessage(type);
    case bmReadyForQuery:
      if (FTransactionStatus == tsUnknown) FTransactionStatus = tsIdle;
      return TPgSQLProtocol::ProcessMessage(type);
    case bmNotificationResponse:
    case bmDataRow:
    case bmCopyInResponse:
    case bmBackendKeyData:
    case bmNoticeResponse:
    case bmParameterStatus:
    case bmRowDescription:
    case bmFunctionCallResponse:
      return TPgSQLProtocol::ProcessMessage(type);
    default:
      // Without lengths an unknown message cannot be skipped.
      RaiseUnexpected(type);
  }
}

// Derives the transaction status from the command tag; a tag that matches none leaves it alone.
// BEGIN, INSERT 0 1, COMMIT gives in transaction, still in transaction, idle.
void TPgSQLProtocol20::FollowCommandTag() {
  const std::string& tag = FLastCommandTag;
  if (SameTextAscii(tag, "BEGIN") || SameTextAscii(tag, "START TRANSACTION"))
    FTransactionStatus = tsInTransaction;
  else if (SameTextAscii(tag, "COMMIT") || SameTextAscii(tag, "ROLLBACK") ||
           SameTextAscii(tag, "PREPARE TRANSACTION"))
    FTransactionStatus = tsIdle;
}

// The whole message is one text, which SplitError20 takes apart. The state turns to error only
// when isError is set, and only after the text has been read.
EPgError TPgSQLProtocol20::ReadError(bool isError, bool useNetEncoding) {
  Encoding* enc = ErrorEncoding(useNetEncoding);
  FMessageEncoding = enc;
  EPgError result = SplitError20(ReadServerText(enc));
  if (isError) SetState(pstError);
  return result;
}

void TPgSQLProtocol20::ProcessNotification() {
  int32_t pid = FNet->ReadInt32();
  std::string channel;
  FNet->ReadString(-1, channel);
  Notify(channel, pid, std::string());
}

// The empty query is answered by EmptyQueryResponse, which ProcessMessage handles together with
// its ReadyForQuery. The guard releases the local statement even when SendQuery throws.
void TPgSQLProtocol20::Sync(bool wait) {
  if (!FReader->IsIdle()) FReader->WaitForIdle();
  CheckUsable();
  TPgSQLStatement statement;
  auto release = OnScopeExit([&] { ReleaseStatement(&statement); });
  SendQuery(&statement, std::string(), wait);
}

void TPgSQLProtocol20::ReadRowDescription() {
  LX_ASSERT(FCurrentStatement, "No statement for the row description");
  TPgSQLStatement* st = FCurrentStatement;
  int32_t count = FNet->ReadWord();
  // Checked before the count sizes anything.
  if (count > MaxColumns) RaiseColumnLimit(count);
  st->FieldCount = count;
  // One bit per column, rounded up to whole bytes: 9 columns need (9 + 7) / 8 = 2.
  st->NullBitmap.assign(static_cast<size_t>((count + 7) / 8), 0);
  st->FieldDescs.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    TPgSQLItemDesc& d = st->FieldDescs[static_cast<size_t>(i)];
    // Without a message length the name is bounded by what a server sends
    // (63 bytes in its encoding, at most four times that in the client's).
    int32_t length = 0;
    const uint8_t* bytes = nullptr;
    bool cut = false;
    FNet->ReadCStringBytesBounded(4 * 64, length, bytes, cut);
    if (cut) {
      // The rest of a cut name cannot be told from the fields after it, so the link is given up.
      FNet->MarkBroken(SPgStringTooLong);
      throw EPgError::CreateMsg(esFatal, SPgStringTooLong);
    }
    Encoding* enc = FNet->GetEncoding() ? FNet->GetEncoding() : Encoding::StringEncoding();
    d.Name = length > 0 ? enc->GetAnsiStringFrom(bytes, length) : std::string();
    d.TypeOid = FNet->ReadCardinal();
    d.TypeSize = FNet->ReadInt16();
    d.TypeModifier = FNet->ReadInt32();
  }
}

// A 2.0 row does not state its column count, so FieldCount from the row description must match it.
// Without a callback the lengths are still read, since there is no total to skip by.
void TPgSQLProtocol20::ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param,
                                   TPgRowCallback callback) {
  int32_t count = statement->FieldCount;
  ReadNullBitmap(statement);
  for (int32_t i = 0; i < count; i++) {
    // A set bit means a value is present, highest bit first: column index 9 is byte 1, shifted
    // right by 6.
    bool isNull = ((statement->NullBitmap[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1) == 0;
    if (isNull) {
      // A null has no length or bytes on the wire and is reported as size -1, which keeps it apart
      // from an empty value of size 0.
      if (callback) callback(FProvider.get(), -1, i, rowIndex, param);
      continue;
    }
    int32_t length = FNet->ReadInt32();
    // The 2.0 length counts its own four bytes.
    if (length < 4 || length - 4 > TPgSQLNet::MaxValueSize) FNet->RaiseInvalidLength(length);
    // A length of 9 leaves 5 bytes of value; a length of 4 is an empty value.
    int32_t size = length - 4;
    int64_t outer = FNet->BeginValue(size);
    if (callback) callback(FProvider.get(), size, i, rowIndex, param);
    FNet->EndValue(outer, size);
  }
}

// ---- COPY

void TPgSQLProtocol20::ReadNullBitmap(TPgSQLStatement* statement) {
  // Sized again for each row from the current FieldCount; with no columns nothing is read.
  statement->NullBitmap.resize(static_cast<size_t>((statement->FieldCount + 7) / 8));
  if (!statement->NullBitmap.empty())
    FNet->ReadBytes(statement->NullBitmap.data(), 0, static_cast<int32_t>(statement->NullBitmap.size()));
}

// Copy data has no message frame to close in 2.0, so the buffer is just sent and the state stays
// pstCopyIn.
void TPgSQLProtocol20::EndCopyData() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  Flush();
}

void TPgSQLProtocol20::EndCopy() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  Flush();
  ProcessMessages(0, false);
}
