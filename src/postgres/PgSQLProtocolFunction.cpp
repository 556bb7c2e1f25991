// Fast-path function calls of both protocol versions and the large-object
// operations built on them.
#include <algorithm>
#include <charconv>

#include "postgres/PgSQLProtocol.h"
#include "postgres/PgSQLProtocolImpl.h"

using namespace PgSQLProtocolImpl;

// ---- function calls and large objects

int32_t TPgSQLProtocol::CallFunctionInt(uint32_t functionOid, const std::vector<int32_t>& args) {
  // Each argument is sent as a four-byte integer, and the reply comes back in result.Value, which
  // FunctionCall leaves untouched when the result is NULL or empty.
  TPgSQLFuncParams params(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    params[i].Size = 4;
    params[i].Value = args[i];
  }
  TPgSQLFuncParam result;
  FunctionCall(functionOid, params, result);
  return result.Value;
}

// Looks up the oids of the server's large-object functions by name, because a fast-path call
// addresses a function by oid. The Lo methods call this first; the query runs once and later calls
// return at the first line.
void TPgSQLProtocol::LoadLargeObjectsAPI() {
  if (FLargeObjectsAPI) return;
  // 7.3 passes through the second half and 8.0 through the first, where the minor number no longer
  // counts; 7.2 is refused.
  if (!(FMajorVersion > 7 || (FMajorVersion == 7 && FMinorVersion >= 3)))
    throw EPgError::CreateMsg(esError, SPgOldServerLO);
  // Filled locally and stored in FLargeObjectsAPI only at the end, so an exception from the query
  // leaves the field empty and the next call tries again.
  auto api = std::make_unique<TPgSQLLargeObjectsAPI>();
  TPgSQLResultSet rs(this);
  rs.Open(
      "select proname, oid from pg_catalog.pg_proc where proname in ('lo_open','lo_close', 'lo_creat','lo_create', "
      "'lo_unlink', 'lo_lseek','lo_tell','loread','lowrite','lo_truncate') and pronamespace = (select oid from "
      "pg_catalog.pg_namespace where nspname = 'pg_catalog')");
  // Pairs a function name with the member that takes its oid, so a further function needs a
  // member, a row in this table and its name in the query.
  struct TEntry {
    const char* Name;
    uint32_t TPgSQLLargeObjectsAPI::*Field;
  };
  static const TEntry entries[] = {
      {"lo_creat", &TPgSQLLargeObjectsAPI::lo_creat},   {"lo_create", &TPgSQLLargeObjectsAPI::lo_create},
      {"lo_open", &TPgSQLLargeObjectsAPI::lo_open},     {"lowrite", &TPgSQLLargeObjectsAPI::lowrite},
      {"loread", &TPgSQLLargeObjectsAPI::loread},       {"lo_lseek", &TPgSQLLargeObjectsAPI::lo_lseek},
      {"lo_tell", &TPgSQLLargeObjectsAPI::lo_tell},     {"lo_close", &TPgSQLLargeObjectsAPI::lo_close},
      {"lo_unlink", &TPgSQLLargeObjectsAPI::lo_unlink}, {"lo_truncate", &TPgSQLLargeObjectsAPI::lo_truncate},
  };
  if (rs.GetFieldCount() >= 2) {
    for (int32_t row = 0; row < rs.GetRowCount(); row++) {
      const std::string& name = rs.GetValue(0, row);
      uint32_t oid = 0;
      const std::string& text = rs.GetValue(1, row);
      auto res = std::from_chars(text.data(), text.data() + text.size(), oid);
      // The whole text must be a number that fits 32 unsigned bits; otherwise the row is skipped
      // and its member keeps its initial value.
      if (res.ec != std::errc() || res.ptr != text.data() + text.size()) continue;
      for (const TEntry& e : entries)
        if (name == e.Name) (*api).*(e.Field) = oid;
    }
  }
  FLargeObjectsAPI = std::move(api);
}

uint32_t TPgSQLProtocol::LoCreat(int32_t mode) {
  LoadLargeObjectsAPI();
  // Oids are unsigned but travel as signed four-byte integers with the same bits: oid 3000000000
  // arrives as -1294967296 and the cast restores it.
  return static_cast<uint32_t>(CallFunctionInt(FLargeObjectsAPI->lo_creat, {mode}));
}

int32_t TPgSQLProtocol::LoOpen(uint32_t oid, int32_t mode) {
  LoadLargeObjectsAPI();
  return CallFunctionInt(FLargeObjectsAPI->lo_open, {static_cast<int32_t>(oid), mode});
}

int32_t TPgSQLProtocol::LoWrite(int32_t fd, const void* buffer, int32_t count) {
  LoadLargeObjectsAPI();
  if (count < 0) throw ArgumentException("Negative byte count");
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].Value = fd;
  params[1].IsBuffer = true;
  params[1].Size = count;
  // The cast only fits the shared parameter type; FunctionCall reads from parameter buffers and
  // writes to the result's buffer alone.
  params[1].Buffer = const_cast<void*>(buffer);
  TPgSQLFuncParam result;
  FunctionCall(FLargeObjectsAPI->lowrite, params, result);
  return result.Value;
}

int32_t TPgSQLProtocol::LoRead(int32_t fd, void* buffer, int32_t count) {
  LoadLargeObjectsAPI();
  if (count < 0) throw ArgumentException("Negative byte count");
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].Value = fd;
  params[1].Size = 4;
  params[1].Value = count;
  TPgSQLFuncParam result;
  result.IsBuffer = true;
  result.Buffer = buffer;
  // Size goes in as the room in the buffer and comes back as the length received, so buffer must
  // hold at least count bytes and a short read returns less than count.
  result.Size = count;
  FunctionCall(FLargeObjectsAPI->loread, params, result);
  return result.Size;
}

int32_t TPgSQLProtocol::LoSeek(int32_t fd, int32_t offset, int32_t origin) {
  LoadLargeObjectsAPI();
  return CallFunctionInt(FLargeObjectsAPI->lo_lseek, {fd, offset, origin});
}

void TPgSQLProtocol::LoClose(int32_t fd) {
  LoadLargeObjectsAPI();
  CallFunctionInt(FLargeObjectsAPI->lo_close, {fd});
}

int32_t TPgSQLProtocol::LoTruncate(int32_t fd, int32_t length) {
  LoadLargeObjectsAPI();
  // An oid below 1 means the lookup found no such function; nothing is sent then, and 0 is
  // returned with the object's length unchanged.
  if (FLargeObjectsAPI->lo_truncate < 1) return 0;
  return CallFunctionInt(FLargeObjectsAPI->lo_truncate, {fd, length});
}

int32_t TPgSQLProtocol::LoUnlink(uint32_t oid) {
  LoadLargeObjectsAPI();
  return CallFunctionInt(FLargeObjectsAPI->lo_unlink, {static_cast<int32_t>(oid)});
}

void TPgSQLProtocol30::FunctionCall(uint32_t functionOid, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) {
  CheckUsable();
  FinishPendingRows();
  // The count is written as a 16-bit word below, so a larger one must be refused before the state
  // changes or a byte is written.
  CheckParamCount(params.size());
  SetState(pstFunctionCall);
  BeginMessage(fmFunctionCall);
  FNet->WriteCardinal(functionOid);
  // One format code follows, and it is 1 for binary; a single code applies to all arguments.
  FNet->WriteInt16(1);
  FNet->WriteInt16(1);
  FNet->WriteWord(static_cast<uint16_t>(params.size()));
  for (const TPgSQLFuncParam& p : params) {
    if (p.IsNull) {
      // Length -1 marks NULL and no bytes follow, whereas an empty buffer is sent with length 0
      // and stays a real value.
      FNet->WriteInt32(-1);
    } else if (p.IsBuffer) {
      int32_t size = std::max(p.Size, 0);
      FNet->WriteInt32(size);
      if (size > 0) FNet->WriteBytes(p.Buffer, 0, size);
    } else {
      FNet->WriteInt32(4);
      FNet->WriteInt32(p.Value);
    }
  }
  // Asks for the result in binary too, which the integer reads below rely on.
  FNet->WriteInt16(1);
  EndMessage();
  FlushAndWait();
  LX_ASSERT(FState == pstFunctionResult, "No function result");
  // Must be taken before result.Size is overwritten with the length the server reports.
  int32_t capacity = result.IsBuffer ? std::max(result.Size, 0) : 0;
  int32_t size = FNet->ReadInt32();
  result.Size = size;
  bool tooLong = false;
  if (result.IsBuffer) {
    if (size > 0) {
      // Never reads past the caller's buffer: with 10 bytes sent and room for 4, 4 are read, the
      // other 6 are skipped below, and the error waits until the reply is consumed.
      int32_t n = std::min(size, capacity);
      if (n > 0) FNet->ReadBytes(result.Buffer, 0, n);
      tooLong = size > capacity;
    }
  } else if (size == 2) {
    result.Value = FNet->ReadWord();
  } else if (size == 4) {
    result.Value = FNet->ReadInt32();
  }
  // Whatever else the result holds is skipped.
  FNet->Skip(FNet->GetMessageLeft());
  ProcessMessages(0, false);
  if (tooLong) {
    result.Size = capacity;
    throw EPgError::CreateMsg(esError, Format(SPgFunctionResultTooLong, static_cast<int>(size),
                                              static_cast<int>(capacity)));
  }
}

void TPgSQLProtocol20::FunctionCall(uint32_t functionOid, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) {
  CheckUsable();
  FinishPendingRows();
  // This version sends the count as a 32-bit integer, so the 16-bit limit does not apply;
  // CheckParamCount is used here only to raise its error.
  if (params.size() > static_cast<size_t>(INT32_MAX)) CheckParamCount(params.size());
  SetState(pstFunctionCall);
  FNet->WriteChar(fmFunctionCall);
  FNet->WriteRawString(" ");  // unused
  FNet->WriteCardinal(functionOid);
  FNet->WriteInt32(static_cast<int32_t>(params.size()));
  for (const TPgSQLFuncParam& p : params) {
    if (p.IsNull) {
      FNet->WriteInt32(-1);
    } else if (p.IsBuffer) {
      int32_t size = std::max(p.Size, 0);
      FNet->WriteInt32(size);
      if (size > 0) FNet->WriteBytes(p.Buffer, 0, size);
    } else {
      FNet->WriteInt32(4);
      FNet->WriteInt32(p.Value);
    }
  }
  Flush();
  ProcessMessages(0, false);
  LX_ASSERT(FState == pstFunctionResult, "No function result");
  int32_t capacity = result.IsBuffer ? std::max(result.Size, 0) : 0;
  bool tooLong = false;
  int32_t tooLongSize = 0;
  try {
    // The result comes as value parts closed by an end code. A part of size 0 or -1 carries no
    // bytes, so only result.Size records it.
    for (;;) {
      char c = FNet->ReadChar();
      if (c == fr20End) break;
      if (c != fr20Value) RaiseUnexpected(c);
      int32_t size = FNet->ReadInt32();
      result.Size = size;
      if (size <= 0) continue;
      if (result.IsBuffer) {
        int32_t n = std::min(size, capacity);
        if (n > 0) FNet->ReadBytes(result.Buffer, 0, n);
        // There is no overall message length to skip by here, so the surplus is worked out from
        // the value's own size; otherwise the next ReadChar would take data for a code.
        FNet->Skip(size - n);
        if (size > capacity) {
          tooLong = true;
          tooLongSize = size;
        }
      } else if (size == 4) {
        result.Value = FNet->ReadInt32();
      } else {
        FNet->Skip(size);
      }
    }
  } catch (...) {
    // After a failure in mid-result the position in the stream is unknown and the next reply could
    // be misread, so the link is given up before the exception goes on.
    if (!FNet->GetBroken()) FNet->MarkBroken("a function result was read only in part");
    throw;
  }
  SetState(pstReady);
  ProcessMessages(0, false);
  if (tooLong) {
    // Reports the bytes actually placed in the buffer, while the error text names the full size.
    result.Size = capacity;
    throw EPgError::CreateMsg(esError, Format(SPgFunctionResultTooLong, static_cast<int>(tooLongSize),
                                              static_cast<int>(capacity)));
  }
}
