// The PostgreSQL record set: field descriptors from the column
// descriptions, rows block by block from the engine into the record store,
// value objects of the PostgreSQL types.
#include <algorithm>
#include <charconv>
#include <typeinfo>
#include <cstring>
#include <limits>
#include <mutex>

#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgGis.h"
#include "pgvalues/PgObjects.h"
#include "platform/ScopeGuard.h"
#include "postgres/PgClasses.h"
#include "postgres/PgDataTypeMap.h"
#include "postgres/PgError.h"

namespace {

// The engine lock of a command's own connection for a scope, as the
// command's LockProtocol takes it (none on a separate connection); it gives
// back what it took.
std::unique_lock<TPgSQLCriticalSection> LockCommandEngine(TPgSQLCommand& c) {
  TPgSQLConnection* own = c.GetPgConnection();
  TPgSQLProtocol* p = own && c.GetUsedConnection() == own ? own->GetProtocol() : nullptr;
  if (!p) return {};
  return std::unique_lock<TPgSQLCriticalSection>(p->Lock(), std::adopt_lock);
}

}  // namespace

// ---- descriptors and the record-set class -----------------------------------------

void TPgSQLFieldDesc::Assign(const TFieldDesc& source) {
  TLxFieldDesc::Assign(source);
  if (auto* pg = dynamic_cast<const TPgSQLFieldDesc*>(&source)) {
    IsTextFormat = pg->IsTextFormat;
    TableOID = pg->TableOID;
    TableColumn = pg->TableColumn;
    TypeOID = pg->TypeOID;
    ColumnIndex = pg->ColumnIndex;
    IsKey = pg->IsKey;
    DefaultExpr = pg->DefaultExpr;
    TableName = pg->TableName;
  }
}

bool TPgSQLDataClass::IsObjectDataType(uint16_t t) const {
  switch (t) {
    case dtObject:  // composite rows
    case dtCursor:
    case dtPgNumeric:
    case dtPgNumericAny:
    case dtPgLargeObject:
    case dtPgDate:
    case dtPgTime:
    case dtPgTimeStamp:
    case dtPgInterval:
    case dtPgTimeStampTZ:
    case dtPgTimeTZ:
    case dtPgPoint:
    case dtPgLSeg:
    case dtPgBox:
    case dtPgPath:
    case dtPgPolygon:
    case dtPgCircle:
    case dtPgLine:
    case dtPgGeometry:
      return true;
    default:
      return false;
  }
}

const TPgSQLDataClass& TPgSQLDataClass::Instance() {
  static const TPgSQLDataClass instance;
  return instance;
}

// ---- life cycle ----------------------------------------------------------------------

TPgSQLRecordSet::TPgSQLRecordSet() {
  FFetchAll = true;
  FFetchRows = 25;
}

TPgSQLRecordSet::~TPgSQLRecordSet() {
  try {
    Close();
  } catch (...) {
  }
  try {
    FinishExtFieldsInfo();
  } catch (...) {
  }
  try {
    if (GetCommand() && GetPgCommand()->GetPrepared()) GetPgCommand()->Unprepare();
  } catch (...) {
  }
}

std::unique_ptr<TLxCommand> TPgSQLRecordSet::CreateCommand() { return std::make_unique<TPgSQLCommand>(); }

void TPgSQLRecordSet::SetCommand(TLxCommand* value) {
  if (GetCommand() && GetCommand() != value) GetPgCommand()->SetRecordSet(nullptr);
  TLxRecordSet::SetCommand(value);
  if (auto* c = dynamic_cast<TPgSQLCommand*>(value)) c->SetRecordSet(this);
}

void TPgSQLRecordSet::Prepare() {
  TLxRecordSet::Prepare();
  if (FPrepared || GetPgCommand()->GetPrepared()) AttachResultCursor();
}

void TPgSQLRecordSet::Unprepare() {
  TPgSQLCommand* c = GetPgCommand();
  if (!c->IsOwnCursor()) c->Unprepare();
  c->SetPgCursor(nullptr);
  TLxRecordSet::Unprepare();
  c->SetFetchMode(0);
  FOpening = false;
  FExecutedByDescribe = false;
  FStatementCursor = nullptr;
}

void TPgSQLRecordSet::Open() {
  FOpening = true;
  TLxRecordSet::Open();
}

bool TPgSQLRecordSet::GetCanReopen() { return TLxRecordSet::GetCanReopen() || !GetPgCommand()->IsOwnCursor(); }

void TPgSQLRecordSet::InternalOpen(bool disableInitFields) {
  try {
    TLxRecordSet::InternalOpen(disableInitFields);
    // Fields described before the information was read get it now.
    if (FExtInfoState != 0) ApplyExtFieldsInfo();
  } catch (...) {
    FinishExtFieldsInfo();
    throw;
  }
}

void TPgSQLRecordSet::InternalClose() {
  TPgSQLCommand* c = GetPgCommand();
  c->CloseCursor();
  TLxRecordSet::InternalClose();
  if (!FPrepared) c->Unprepare();
}

bool TPgSQLRecordSet::IsFieldsEmpty() { return !(GetPgCommand()->IsOwnCursor() && FFields->Count() > 0); }

bool TPgSQLRecordSet::IsFetchFinished() {
  if (FExtInfoState != 0) return false;
  return TLxRecordSet::IsFetchFinished();
}

void TPgSQLRecordSet::AttachResultCursor() {
  TPgSQLCommand* c = GetPgCommand();
  TPgCursor* ref = nullptr;
  if (c->IsOwnCursor() && c->GetOutParamCount() > 0) ref = c->FindCursorParams();
  if (ref) {
    try {
      if (c->GetCursorState() < csExecuted) c->Execute();
      c->SetPgCursor(ref);
      c->Prepare();
      FStatementCursor = ref;
    } catch (...) {
      c->SetPgCursor(nullptr);
      c->Unprepare();
      throw;
    }
  } else {
    FStatementCursor = c->GetCurrentCursor();
  }
  if (!c->GetUnprepared())
    c->SetFetchMode(c->ReturnsRowsToFetch() || (c->GetStatement() && (c->GetStatement()->FieldCount > 0 ||
                                                                        c->GetStatement()->Kind == 2 ||
                                                                        c->GetStatement()->Kind == 13))
                        ? 2
                        : 1);
  else
    c->SetFetchMode(c->IsOwnCursor() ? 1 : 2);
  // A prepared statement that gives rows is a row-returning command,
  // whatever its text begins with (VALUES, EXPLAIN, INSERT ... RETURNING).
  if (c->GetPrepared() && !c->GetUnprepared()) c->UpdateCommandKind();
}

void TPgSQLRecordSet::InternalCreateFieldDescs(bool disableInitFields) {
  FFirstFetch = true;
  FRowsInStream = 0;
  FMoreAfterStream = true;
  TPgSQLCommand* c = GetPgCommand();
  c->AcquireSeparateConnection();
  try {
    auto lock = LockCommandEngine(*c);
    TLxRecordSet::InternalCreateFieldDescs(disableInitFields);
  } catch (...) {
    try {
      c->ReleaseSeparateConnection(true);
    } catch (...) {
    }
    throw;
  }
}

void TPgSQLRecordSet::ExecCommand(int32_t iters, int32_t offset) {
  TPgSQLCommand* c = GetPgCommand();
  c->AcquireSeparateConnection();
  if (c->GetCursorState() > 6 && FStatementCursor) {
    // Executed already by the describe step: that execution is the one
    // this open reads.
    if (FExecutedByDescribe && !FExecuting) {
      FExecutedByDescribe = false;
      if (c->OnAfterExecute) c->OnAfterExecute(true);
    }
    return;
  }
  FExecutedByDescribe = false;
  const bool wasPrepared = FPrepared || c->GetPrepared();
  try {
    if (!c->GetPrepared()) {
      c->Prepare();
      AttachResultCursor();
    }
    if (!FStatementCursor) FStatementCursor = c->GetCurrentCursor();
    // The field information is read while the engine is free, before the
    // rows come.
    if (FExtInfoState == 0 && GetExtInfoRequested() && c->GetSQLType() == stSelect && c->IsOwnCursor()) {
      GetTablesInfo().Clear();
      c->GetSQLInfo().ParseTablesInfo(c->GetFinalSQL(), GetTablesInfo());
      FExtInfoState = 1;
      OpenExtFieldsInfo();
    }
    if (TPgSQLStatement* st = FStatementCursor->GetStatement()) {
      st->WithHold = FWithHold;
      TPgSQLConnection* used = c->GetUsedConnection();
      const bool inTransaction = used && used->GetInTransaction();
      // A partial fetch needs a transaction that keeps the portal or cursor
      // open; without one the rows are read from the wire block by block.
      if (FFetchAll || !inTransaction) {
        st->FetchAll = true;
        st->FetchRows = 0;
        st->PrefetchRows = 0;
      } else {
        st->FetchAll = false;
        st->FetchRows = BlockItemCount();
        st->PrefetchRows = GetPrefetchSize();
      }
    }
    TLxRecordSet::ExecCommand(iters, offset);
    if (c->GetUnprepared()) {
      TPgSQLStatement* st = c->GetStatement();
      c->SetFetchMode(st && st->FieldCount > 0 ? 2 : 1);
    }
  } catch (...) {
    try {
      FinishExtFieldsInfo();
      if (!wasPrepared) c->Unprepare();
    } catch (...) {
    }
    if (!FExecuting && c->OnAfterExecute) {
      try {
        c->OnAfterExecute(false);
      } catch (...) {
      }
    }
    throw;
  }
  if (c->GetFetchMode() != 2) {
    if (wasPrepared)
      c->CloseCursor();
    else
      c->Unprepare();
  }
  if (!FExecuting && c->OnAfterExecute) c->OnAfterExecute(true);
}

// ---- fields ------------------------------------------------------------------------------

void TPgSQLRecordSet::InternalInitFieldDescs() { Describe(); }

TConverterManager* TPgSQLRecordSet::GetConverterManager() const { return GetMapRules().GetConverterManager(); }

void TPgSQLRecordSet::Describe() {
  TPgSQLCommand* c = GetPgCommand();
  if (c->GetCursorState() == csInactive) {
    if (c->UseUnprepared()) {
      if (c->GetSQLType() == stExecute) return;
      FExecuting = true;
      try {
        ExecCommand(1, 0);
      } catch (...) {
        FExecuting = false;
        if (c->OnAfterExecute) {
          try {
            c->OnAfterExecute(false);
          } catch (...) {
          }
        }
        throw;
      }
      FExecuting = false;
      FExecutedByDescribe = true;
    } else {
      c->Prepare();
      AttachResultCursor();
    }
  }
  if (c->GetFetchMode() != 2) throw Exception(SPgNoRows);
  if (!FStatementCursor) FStatementCursor = c->GetCurrentCursor();
  TPgSQLStatement* st = FStatementCursor->GetStatement();
  if (!st) throw Exception(SPgNoRows);
  FSettings = PgConvertSettingsOf(*c->GetUsedConnection());
  const TPgSQLItemDescs& columns = st->FieldDescs;
  FFieldMap.assign(columns.size(), -1);
  for (size_t i = 0; i < columns.size(); ++i) {
    auto* f = static_cast<TPgSQLFieldDesc*>(CreateFieldDesc());
    f->SetName(columns[i].Name);
    f->SetActualName(columns[i].Name);
    f->SetFieldNo(static_cast<uint16_t>(FFields->Count() + 1));
    f->TableOID = columns[i].TableOid;
    f->TableColumn = columns[i].ColumnNumber;
    try {
      SetFieldType(*f, columns[i]);
    } catch (...) {
      delete f;
      throw;
    }
    f->ColumnIndex = static_cast<int32_t>(i);
    FFieldMap[i] = FFields->Count();
    FFields->Add(f);
    // A composite column is followed by the fields of its attributes
    // (nested ones too); the next column's field comes behind them.
    if (f->GetDataType() == dtObject && f->GetObjectType()) CreateObjectFields(f->GetObjectType(), f);
  }
  if (FExtInfoState == 1) ApplyExtFieldsInfo();
}

TPgDetectOptions TPgSQLRecordSet::DetectOptions() {
  TPgSQLCommand* c = GetPgCommand();
  TPgDetectOptions o;
  o.AsString = c->GetTextResults();
  o.DefaultStringLength = FDefaultStringLength;
  o.CursorAsString = FCursorAsString;
  o.UseFMTBCD = c->GetNumericAsFMTBCD();
  o.UseBCD = c->GetNumericAsBCD();
  o.OIDAsInt = c->GetOIDAsInt();
  o.NoExtStrings = FNoExtStrings;
  o.AllowLongStrings = FAllowLongStrings;
  o.TimeStampAsObjects = FTimeStampAsObjects;
  return o;
}

void TPgSQLRecordSet::SetFieldType(TPgSQLFieldDesc& f, const TPgSQLItemDesc& column) {
  TPgSQLCommand* c = GetPgCommand();
  int32_t scale, length;
  TPgSQLTypes::DecodeTypeModifier(column.TypeOid, column.TypeModifier, scale, length);
  const uint16_t dbType = TypeOidToDBType(column.TypeOid);
  TLxConnection* conn = GetConnection();
  TLxMapRule* rule = FindMapRule(&GetMapRules(), conn ? &conn->GetMapRules() : nullptr, column.Name, dbType, length,
                                 scale);
  TPgDetectedType t;
  c->GetTypes().DetectDataType(column.TypeOid, rule, DetectOptions(), length, scale, t);
  if (column.ColumnNumber < 0 && t.DataType == dtPgLargeObject) {
    std::string upper = column.Name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper == "OID") t.DataType = dtUInt32;
  }
  // The column arrives in the form the binding asked for.
  f.IsTextFormat = column.Format == 0;
  f.TypeOID = column.TypeOid;
  f.SetDataType(t.DataType);
  f.SetSubDataType(t.SubDataType);
  f.SetLength(static_cast<uint16_t>(std::clamp(t.Length, 0, 65535)));
  f.SetScale(static_cast<uint16_t>(std::max(t.Scale, 0)));
  f.SetSize(t.Size);
  f.SetFixed(t.Fixed);
  f.SetObjectType(t.ObjectType);
  f.DBType = dbType;
  f.DBLength = length;
  f.DBScale = scale;
}

// ---- fetching --------------------------------------------------------------------------

void TPgSQLRecordSet::ReadFieldThunk(void* data, TPgBufferProvider* provider, int32_t size, int32_t fieldIndex,
                                     int32_t rowIndex, void* param) {
  auto* self = static_cast<TPgSQLRecordSet*>(data);
  // A value of the record being filled that decodes where it lies.
  if (rowIndex == self->FLastRow && size >= 0 && static_cast<size_t>(fieldIndex) < self->FColumnReads.size() &&
      ReadInPlace(self->FColumnReads[static_cast<size_t>(fieldIndex)], provider, size, self->FLastRec))
    return;
  self->ReadFieldValue(provider, size, fieldIndex, rowIndex, static_cast<PBlockHeader>(param));
}

void TPgSQLRecordSet::PrepareColumnReads() {
  FColumnReads.assign(FFieldMap.size(), TColumnRead{});
  const TDataClass& cls = GetClass();
  for (size_t i = 0; i < FFieldMap.size(); ++i) {
    if (FFieldMap[i] < 0 || FFieldMap[i] >= FFields->Count()) continue;
    TColumnRead& r = FColumnReads[i];
    r.Field = static_cast<TPgSQLFieldDesc*>(FFields->GetItems(FFieldMap[i]));
    r.DataType = r.Field->TFieldDesc::GetDataType();
    r.HoldsObject = cls.IsComplexDataType(r.DataType) || r.DataType == dtCursor;
    r.HeapString = r.DataType == dtExtString || r.DataType == dtExtWideString;
    r.Trim = r.Field->GetFixed() && GetTrimFixedChar();
    const TPgDataTypeReaders& readers = PgDataTypeReaders(r.DataType);
    r.Read = r.Field->IsTextFormat ? readers.Text : readers.Binary;
    if (!r.Field->IsTextFormat && r.Field->GetFieldKind() != fkCalculated) {
      r.InPlace = TPgBinaryConverter::InPlaceKind(r.Field->GetSubDataType(), r.DataType, FSettings);
      r.InPlaceSize = TPgBinaryConverter::InPlaceSize(r.InPlace);
      r.DataOffset = r.Field->GetDataOffset();
      r.LengthOffset = r.Field->GetHasLength() ? r.Field->GetOffset() : -1;
      // The null indicator of a field of the record itself (IndicatorPtr).
      r.IndicatorOffset = GetDataSize() + r.Field->GetFieldNo() - 1;
    }
  }
  FComplexFields.clear();
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (f->GetIsSharedValue() && !f->GetHasParent() && f->GetFieldKind() != fkCalculated) FComplexFields.push_back(f);
  }
}

void TPgSQLRecordSet::CreateRecordValues(uint8_t* rec) {
  // CreateComplexFields for a record of a block: such a record is never a
  // buffer of AllocRecBuf, so it has no heap generation to stamp.
  if (IsClone() || !GetHasComplexFields()) return;
  for (TFieldDesc* f : FComplexFields) CreateComplexField(rec, f);
}

void TPgSQLRecordSet::ReadFieldValue(TPgBufferProvider* provider, int32_t size, int32_t fieldIndex,
                                     int32_t rowIndex, PBlockHeader block) {
  uint8_t* rec = FLastRec;
  if (rowIndex != FLastRow) {
    if (!block || rowIndex < 0 || rowIndex >= block->ItemCount) return;
    rec = TBlockManager::GetRecordPtr(GetBlockMan().GetItem(block, rowIndex));
    CreateRecordValues(rec);
    FLastRow = rowIndex;
    FLastRec = rec;
  }
  if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= FColumnReads.size()) return;
  const TColumnRead& r = FColumnReads[static_cast<size_t>(fieldIndex)];
  TPgSQLFieldDesc* f = r.Field;
  if (f == nullptr) return;
  if (size < 0) {
    SetNull(f, rec, true);
    return;
  }
  const uint16_t dt = r.DataType;
  uint8_t* slot = rec + f->GetDataOffset();
  int32_t length = size;
  // A fixed-width value (or a numeric) whose bytes are in memory already is
  // decoded where it lies.
  if (ReadInPlace(r, provider, size, rec)) return;
  TPgValueDest dest;
  dest.Data = slot;
  dest.Length = f->TFieldDesc::GetLength();
  if (r.HeapString) dest.Heap = GetStringHeap();
  if (r.HoldsObject) dest.Object = TSharedObject::FromHandle(ReadSlotPointer(slot));
  if (f->IsTextFormat) {
    // The text is read whole before it is parsed: a text that does not
    // parse leaves the message in step, so the value reads as null and the
    // error is raised after the fetch.
    try {
      r.Read(provider, length, FSettings, r.Trim, f->GetSubDataType(), dt, dest);
    } catch (const EConvertError&) {
      if (!FDeferredValueError) FDeferredValueError = std::current_exception();
      SetNull(f, rec, true);
      return;
    }
  } else
    r.Read(provider, length, FSettings, r.Trim, f->GetSubDataType(), dt, dest);
  if (f->GetHasLength()) WriteSlotWord(rec + f->GetOffset(), static_cast<uint16_t>(std::clamp(length, 0, 65535)));
  // SetNull(false) of a field of the record itself: its indicator.
  *IndicatorPtr(f, rec) = 0;
}

void TPgSQLRecordSet::RaiseDeferredValueError() {
  if (!FDeferredValueError) return;
  std::exception_ptr e = FDeferredValueError;
  FDeferredValueError = nullptr;
  std::rethrow_exception(e);
}

void TPgSQLRecordSet::FetchBlock(PBlockHeader block, bool, int32_t& count) {
  count = 0;
  TPgSQLCommand* c = GetPgCommand();
  if (!FStatementCursor || !FStatementCursor->GetStatement()) return;
  TPgSQLStatement* st = FStatementCursor->GetStatement();
  TPgSQLConnection* used = c->GetUsedConnection();
  TPgSQLProtocol* p = used ? used->GetProtocol() : nullptr;
  if (!p) throw Exception(SPgConnectionClosed);
  const TPgRowCallback callback{this, &TPgSQLRecordSet::ReadFieldThunk};
  FLastRow = -1;
  FLastRec = nullptr;
  PrepareColumnReads();
  const bool firstFetch = FFirstFetch;
  if (FFirstFetch) {
    FFirstFetch = false;
    FUseReader = false;
    FReadAhead = false;
    if (UseBackgroundReader() && p->GetState() == pstFetching && p->GetCurrentStatement() == st && p->GetReader()) {
      // The rows go to the statement's stream on the reader's thread, so
      // that the connection serves other statements meanwhile.
      {
        auto lock = LockCommandEngine(*c);
        st->ReadStream->Reset(p);
        st->ReadStream->SetEncoding(p->GetNet()->GetEncoding());
        st->ReadStream->SetUseUnicode(used->GetUseUnicode());
        p->GetReader()->Start(st->ReadStream.get());
      }
      FUseReader = true;
    }
  }
  if (FUseReader) {
    count = st->ReadStream->FetchRows(p, block->ItemCount, callback, block);
    FEof = st->ReadStream->GetEndOfData() && !st->ReadStream->HasData();
    if (FEof || count == 0) c->SetCursorState(csFetched);
    RaiseDeferredValueError();
    return;
  }
  {
    auto lock = LockCommandEngine(*c);
    try {
      const int32_t need = block->ItemCount;
      if (firstFetch || !FReadAhead) {
        count = p->FetchRows(st, need, 0, block, callback);
        FEof = p->IsEof(st);
        // A partial fetch reads the rest of the round (its prefetch) ahead
        // into the statement's stream.
        if (firstFetch && !FEof && !st->FetchAll && st->PrefetchRows > 0) {
          FReadAhead = true;
          ReadAhead(p, st, st->FetchRows + st->PrefetchRows - count);
        }
      } else {
        // The rows read ahead come first. While the stream holds fewer than
        // a block, one more is asked of it: a failure the engine reported
        // behind its last row is raised now.
        const int32_t ask = FRowsInStream >= need ? need : FRowsInStream + 1;
        count = st->ReadStream->FetchRows(p, ask, callback, block);
        FRowsInStream = std::max(FRowsInStream - count, 0);
        if (FRowsInStream > 0 || (FMoreAfterStream && count >= need)) {
          FEof = false;
        } else if (FMoreAfterStream) {
          // The rest of the block from the server, then the next rows ahead.
          const int32_t fromStream = count;
          count = p->FetchRows(st, need, fromStream, block, callback);
          FEof = p->IsEof(st);
          if (!FEof) ReadAhead(p, st, st->FetchRows + st->PrefetchRows - (count - fromStream));
        } else {
          FEof = true;
          st->Eof = true;
        }
      }
      if (FEof) {
        // The rows of a further result of the text wait behind this one.
        FMoreResults = p->GetStopFetch() && p->GetState() == pstFetching && p->GetCurrentStatement() == st;
        c->SetCursorState(csFetched);
      }
      c->UpdateRowsAffected();
    } catch (...) {
      // The fetch's own failure is the one raised.
      FDeferredValueError = nullptr;
      throw;
    }
  }
  RaiseDeferredValueError();
}

void TPgSQLRecordSet::ReadAhead(TPgSQLProtocol* p, TPgSQLStatement* st, int32_t owed) {
  TPgSQLReadStream& stream = *st->ReadStream;
  stream.Reset(p);
  stream.SetEncoding(p->GetNet()->GetEncoding());
  stream.SetUseUnicode(GetPgCommand()->GetUsedConnection()->GetUseUnicode());
  FRowsInStream = stream.ReadAllRows(p);
  // A round that gave all it owed may have more behind it; a shorter one
  // was the last.
  FMoreAfterStream = FRowsInStream >= owed;
}

int32_t TPgSQLRecordSet::GetPrefetchSize() const {
  if (FPrefetchRows < 0) return 0;
  // A round asks for a block and the prefetch in one 32-bit count.
  if (FPrefetchRows > 0) return std::min(FPrefetchRows, std::numeric_limits<int32_t>::max() - 65535);
  return std::clamp(FFetchRows, 0, 50);
}

void TPgSQLRecordSet::AfterFetchBlock(PBlockHeader block, bool fetchBack) {
  TLxRecordSet::AfterFetchBlock(block, fetchBack);
  if (FDeferLargeObjects || !FCacheLargeObjects) return;
  if (!FFetchAll) {
    CacheLargeObjects(block);
    return;
  }
  // All rows at once: the engine is free only after the last one; the rows
  // of a text's further result wait behind this one.
  if (GetPgCommand()->GetCursorState() == csFetched && !FMoreResults) CacheLargeObjects(nullptr);
}

void TPgSQLRecordSet::CacheLargeObjects(PBlockHeader block) {
  std::vector<int32_t> offsets;
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (f->GetStoredDataType() == dtPgLargeObject && !f->GetHasParent()) offsets.push_back(f->GetDataOffset());
  }
  if (offsets.empty()) return;
  TPgSQLConnection* c = GetPgCommand()->GetPgConnection();
  TPgSQLProtocol* p = c ? c->GetProtocol() : nullptr;
  // One scratch piece serves every read; a read that keeps it leaves the
  // next one a new one.
  PPieceHeader shared = nullptr;
  TLxBlobData scratch;  // frees the piece
  auto load = [&](PItemHeader item) {
    uint8_t* rec = TBlockManager::GetRecordPtr(item);
    for (int32_t offset : offsets) {
      auto* lo = dynamic_cast<TPgSQLLargeObject*>(TSharedObject::FromHandle(ReadSlotPointer(rec + offset)));
      if (!lo || !lo->HasOID() || lo->GetLoaded()) continue;
      if (!shared) TLxBlobData::AllocPiece(shared, DefaultPieceSize);
      lo->ReadBlob(shared);
      // Fetched bytes are the value as it stands, not an edit.
      lo->CancelRollback();
    }
  };
  auto freeScratch = OnScopeExit([&] { scratch.FreePiece(shared); });
  std::unique_lock<TPgSQLCriticalSection> lock;
  if (p) lock = std::unique_lock<TPgSQLCriticalSection>(p->Lock(), std::adopt_lock);
  if (block) {
    for (int32_t i = 0; i < block->UsedItems; ++i) load(GetBlockMan().GetItem(block, i));
  } else {
    for (PItemHeader item = GetFirstItem(); item; item = item->Next) load(item);
  }
}

bool TPgSQLRecordSet::UseBackgroundReader() {
  TPgSQLCommand* c = GetPgCommand();
  TPgSQLConnection* own = c->GetPgConnection();
  if (!own || c->GetUsedConnection() != own || own->GetMultipleConnections()) return false;
  TPgSQLProtocol* p = own->GetProtocol();
  if (!p || !p->SupportsCursors()) return false;
  return c->IsOwnCursor() && c->GetSQLType() == stSelect && !FFetchAll && !FWithHold && !own->GetInTransaction();
}

bool TPgSQLRecordSet::HandleFetchError(const std::exception& e) {
  const auto* pe = dynamic_cast<const EPgError*>(&e);
  if (!pe) return false;
  TPgSQLCommand* c = GetPgCommand();
  c->SetCursorState(csFetched);
  try {
    c->CloseCursor();
  } catch (...) {
  }
  c->GetPgConnection()->ProcessError(*pe, c->GetSQL());
}

void TPgSQLRecordSet::FetchAll() {
  TPgSQLCommand* c = GetPgCommand();
  uint8_t state = c->GetCursorState();
  if (state == csExecuted || state == csFetching) c->SetCursorState(csFetchingAll);
  for (;;) {
    while (Fetch(false)) {
    }
    TPgSQLConnection* used = c->GetUsedConnection();
    TPgSQLProtocol* p = used ? used->GetProtocol() : nullptr;
    TPgSQLStatement* st = FStatementCursor ? FStatementCursor->GetStatement() : nullptr;
    // A further result of a text of several statements: its rows replace
    // the ones read so far.
    if (FMoreResults && p && st && used->GetConnected() && p->GetState() == pstFetching &&
        p->GetCurrentStatement() == st) {
      FMoreResults = false;
      FreeData();
      ClearFields();
      InitData();
      st->Eof = false;
      c->SetCursorState(csFetchingAll);
      InitFields();
      continue;
    }
    break;
  }
  if (c->GetCursorState() != csInactive) c->SetCursorState(csFetched);
  // The last block may have come full, before the end was known.
  if (FFetchAll && FCacheLargeObjects && !FDeferLargeObjects && c->GetCursorState() == csFetched)
    CacheLargeObjects(nullptr);
}

void TPgSQLRecordSet::SetToEnd() {
  FetchAll();
  TLxRecordSet::SetToEnd();
}

void TPgSQLRecordSet::DoBeforeFetch(bool& cancel) {
  TLxRecordSet::DoBeforeFetch(cancel);
  if (!cancel) return;
  TPgSQLCommand* c = GetPgCommand();
  TPgSQLConnection* used = c->GetUsedConnection();
  TPgSQLProtocol* p = used ? used->GetProtocol() : nullptr;
  TPgSQLStatement* st = FStatementCursor ? FStatementCursor->GetStatement() : nullptr;
  // Rows in the background reader's stream are dropped with the stream.
  if (p && st && !FUseReader) {
    auto lock = LockCommandEngine(*c);
    while (!p->IsEof(st) && p->GetState() == pstFetching)
      if (p->FetchRows(st, std::max(FFetchRows, 25), 0, nullptr, TPgRowCallback()) == 0) break;
  }
  c->SetCursorState(csFetched);
  if (!FPrepared) c->Unprepare();
}

// ---- value objects -----------------------------------------------------------------------

TSharedObject* TPgSQLRecordSet::GetFieldObject(TFieldDesc* field, void* recBuf) {
  if (!field->GetIsComplex() && field->GetStoredDataType() != dtCursor) return nullptr;
  return TSharedObject::FromHandle(ReadSlotPointer(static_cast<uint8_t*>(recBuf) + field->GetDataOffset()));
}

namespace {

// Whether the object can be the value of a field of the data type (false
// for types that hold no object).
bool FitsField(TSharedObject* obj, uint16_t dataType) {
  switch (dataType) {
    case dtBlob: case dtMemo: case dtWideMemo: return dynamic_cast<TBlob*>(obj) != nullptr;
    case dtCursor: return dynamic_cast<TPgRefCursor*>(obj) != nullptr;
    case dtPgNumeric: case dtPgNumericAny: return dynamic_cast<TPgNumeric*>(obj) != nullptr;
    case dtPgLargeObject: return dynamic_cast<TPgSQLLargeObject*>(obj) != nullptr;
    case dtPgDate: return dynamic_cast<TPgDate*>(obj) != nullptr;
    case dtPgTime: return dynamic_cast<TPgTime*>(obj) != nullptr;
    case dtPgTimeStamp: case dtPgTimeStampTZ: return dynamic_cast<TPgTimeStamp*>(obj) != nullptr;
    case dtPgInterval: return dynamic_cast<TPgInterval*>(obj) != nullptr;
    case dtPgPoint: return dynamic_cast<TPgPoint*>(obj) != nullptr;
    case dtPgLSeg: return dynamic_cast<TPgLSeg*>(obj) != nullptr;
    case dtPgBox: return dynamic_cast<TPgBox*>(obj) != nullptr;
    case dtPgPath: return dynamic_cast<TPgPath*>(obj) != nullptr;
    case dtPgPolygon: return dynamic_cast<TPgPolygon*>(obj) != nullptr;
    case dtPgCircle: return dynamic_cast<TPgCircle*>(obj) != nullptr;
    case dtPgLine: return dynamic_cast<TPgLine*>(obj) != nullptr;
    case dtPgGeometry: return dynamic_cast<TPgGisGeometry*>(obj) != nullptr;
    default: return false;
  }
}

bool HoldsObject(uint16_t dataType) {
  return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo ||
         TPgSQLDataClass::Instance().IsObjectDataType(dataType);
}

}  // namespace

void TPgSQLRecordSet::CreateComplexField(void* recBuf, TFieldDesc* field) {
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->GetDataOffset();
  TSharedObject* obj = nullptr;
  if (ObjectSupplier && HoldsObject(field->GetStoredDataType())) {
    ObjectSupplier(obj, field->GetStoredDataType());
    // An object of another class would be read as the field's own: it is
    // given back and a new one made. (This runs while a row is read, where
    // an exception would leave the link out of step.)
    if (obj && FitsField(obj, field->GetStoredDataType())) {
      WriteSlotPointer(slot, obj->GetHandle());
      return;
    }
    if (obj) obj->Release();
    obj = nullptr;
  }
  switch (field->GetStoredDataType()) {
    case dtCursor: obj = new TPgRefCursor(); break;
    case dtPgNumeric:
    case dtPgNumericAny: obj = new TPgNumeric(); break;
    case dtPgLargeObject: {
      auto* lo = new TPgSQLLargeObject(GetPgCommand()->GetPgConnection());
      lo->SetCached(FCacheLargeObjects);
      obj = lo;
      break;
    }
    case dtPgDate: obj = new TPgDate(); break;
    case dtPgTime: {
      auto* t = new TPgTime();
      t->SetWithTimeZone(field->GetSubDataType() == dtPgTimeTZ);
      obj = t;
      break;
    }
    case dtPgTimeStamp:
    case dtPgTimeStampTZ: {
      auto* t = new TPgTimeStamp();
      t->SetWithTimeZone(field->GetStoredDataType() == dtPgTimeStampTZ || field->GetSubDataType() == dtPgTimeStampTZ);
      obj = t;
      break;
    }
    case dtPgInterval: obj = new TPgInterval(); break;
    case dtPgPoint: obj = new TPgPoint(); break;
    case dtPgLSeg: obj = new TPgLSeg(); break;
    case dtPgBox: obj = new TPgBox(); break;
    case dtPgPath: obj = new TPgPath(); break;
    case dtPgPolygon: obj = new TPgPolygon(); break;
    case dtPgCircle: obj = new TPgCircle(); break;
    case dtPgLine: obj = new TPgLine(); break;
    case dtPgGeometry: obj = new TPgGisGeometry(); break;
    case dtObject: obj = new TPgRow(dynamic_cast<TPgRowType*>(field->GetObjectType())); break;
    default: TLxRecordSet::CreateComplexField(recBuf, field); return;
  }
  WriteSlotPointer(slot, obj->GetHandle());
}

void TPgSQLRecordSet::FreeComplexField(void* recBuf, TFieldDesc* field) {
  if (!TPgSQLDataClass::Instance().IsObjectDataType(field->GetStoredDataType())) {
    TLxRecordSet::FreeComplexField(recBuf, field);
    return;
  }
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->GetDataOffset();
  void* p = ReadSlotPointer(slot);
  if (!p) return;
  WriteSlotPointer(slot, nullptr);
  TSharedObject::FromHandle(p)->Free();
}

void TPgSQLRecordSet::CopyComplexField(void* source, void* dest, TFieldDesc* field) {
  const uint16_t type = field->GetStoredDataType();
  if (!TPgSQLDataClass::Instance().IsObjectDataType(type)) {
    TLxRecordSet::CopyComplexField(source, dest, field);
    return;
  }
  uint8_t* destSlot = static_cast<uint8_t*>(dest) + field->GetDataOffset();
  TSharedObject* from = TSharedObject::FromHandle(ReadSlotPointer(static_cast<uint8_t*>(source) + field->GetDataOffset()));
  TSharedObject* to = TSharedObject::FromHandle(ReadSlotPointer(destSlot));
  if (type == dtPgLargeObject) {
    // A large object is the server's: the copy refers to the same one.
    if (to == from) return;
    WriteSlotPointer(destSlot, nullptr);
    if (to) to->Free();
    if (from) from->AddRef();
    WriteSlotPointer(destSlot, from ? from->GetHandle() : nullptr);
    return;
  }
  // Every other value is copied into an object of the copy's own, so that
  // an edit of the copy leaves the source as it was. The copy owns what it
  // holds: a reference to the source's own object is given back first.
  if (!from) {
    FreeComplexField(dest, field);
    return;
  }
  if (to == from) {
    WriteSlotPointer(destSlot, nullptr);
    to->Free();
    to = nullptr;
  }
  if (!to) {
    CreateComplexField(dest, field);
    to = TSharedObject::FromHandle(ReadSlotPointer(destSlot));
    if (!to) return;
  }
  if (type == dtObject) {
    auto* row = dynamic_cast<TPgRow*>(to);
    auto* fromRow = dynamic_cast<TPgRow*>(from);
    if (row && fromRow) row->Assign(fromRow);
  } else if (type == dtCursor) {
    auto* cursor = dynamic_cast<TPgRefCursor*>(to);
    auto* fromCursor = dynamic_cast<TPgRefCursor*>(from);
    if (cursor && fromCursor) cursor->AssignCursor(fromCursor->GetConnection(), fromCursor->GetCursorName());
  } else if (auto* value = dynamic_cast<TPgSharedObject*>(to)) {
    value->Assign(dynamic_cast<TPgSharedObject*>(from));
  }
}

bool TPgSQLRecordSet::GetNull(TFieldDesc* field, void* recBuf) {
  // The data type first: only value objects carry their own null flag, and
  // every other field is spared the look at its object.
  const uint16_t t = field->GetStoredDataType();
  if (!field->GetHasParent() && t != dtCursor && t != dtPgLargeObject &&
      TPgSQLDataClass::Instance().IsObjectDataType(t)) {
    TSharedObject* held = GetFieldObject(field, recBuf);
    // The class the field's values are made of is tried first: comparing
    // the object's class with it is cheap, a cast to a base walks the class
    // tree.
    TPgSharedObject* obj = nullptr;
    if (held) {
      const std::type_info& cls = typeid(*held);
      switch (t) {
        case dtPgNumeric:
        case dtPgNumericAny:
          if (cls == typeid(TPgNumeric)) obj = static_cast<TPgNumeric*>(held);
          break;
        case dtPgTimeStamp:
        case dtPgTimeStampTZ:
          if (cls == typeid(TPgTimeStamp)) obj = static_cast<TPgTimeStamp*>(held);
          break;
        case dtPgDate:
          if (cls == typeid(TPgDate)) obj = static_cast<TPgDate*>(held);
          break;
        default: break;
      }
      if (!obj) obj = dynamic_cast<TPgSharedObject*>(held);
    }
    if (obj) return obj->GetIsNull();
  }
  return TLxRecordSet::GetNull(field, recBuf);
}

// ---- comparison ----------------------------------------------------------------------------

namespace {

template <class T>
int32_t Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool IsNumericZero(const TPgNumeric& n) {
  for (uint16_t d : n.GetDigits())
    if (d != 0) return false;
  return true;
}

// The server's order: -Infinity, the finite values, +Infinity, NaN.
int32_t CompareNumerics(const TPgNumeric& a, const TPgNumeric& b) {
  auto rank = [](const TPgNumeric& n) {
    if (n.IsNaN()) return 3;
    if (n.GetSign() == TPgNumeric::NumericPInf) return 2;
    if (n.GetSign() == TPgNumeric::NumericNInf) return 0;
    return 1;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb || ra != 1) return Cmp(ra, rb);
  const bool zeroA = IsNumericZero(a), zeroB = IsNumericZero(b);
  const bool negA = a.IsNegative() && !zeroA, negB = b.IsNegative() && !zeroB;
  if (negA != negB) return negA ? -1 : 1;
  if (zeroA || zeroB) return zeroA == zeroB ? 0 : (zeroA ? (negB ? 1 : -1) : (negA ? -1 : 1));
  // The digit of weight w (base 10000), 0 outside the digits.
  auto digit = [](const TPgNumeric& n, int64_t w) -> uint16_t {
    const int64_t index = n.GetWeight() - w;
    return index >= 0 && index < n.GetNDigits() ? n.GetDigit(static_cast<int32_t>(index)) : 0;
  };
  const int64_t high = std::max<int64_t>(a.GetWeight(), b.GetWeight());
  const int64_t low = std::min<int64_t>(int64_t{a.GetWeight()} - a.GetNDigits() + 1,
                                        int64_t{b.GetWeight()} - b.GetNDigits() + 1);
  for (int64_t w = high; w >= low; --w) {
    const uint16_t da = digit(a, w), db = digit(b, w);
    if (da != db) return negA ? Cmp(db, da) : Cmp(da, db);
  }
  return 0;
}

// A GUID's text for comparing: without its braces, upper case.
std::string GuidKey(std::string text) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool IsPgObjectCompared(uint16_t t) {
  switch (t) {
    case dtPgNumeric: case dtPgNumericAny: case dtPgDate: case dtPgTime: case dtPgTimeStamp: case dtPgInterval:
    case dtPgTimeStampTZ: case dtPgTimeTZ: case dtPgPoint: case dtPgLSeg: case dtPgBox: case dtPgPath:
    case dtPgPolygon: case dtPgCircle: case dtPgLine: case dtPgGeometry:
      return true;
    default:
      return false;
  }
}

bool IsTextOrVariant(uint16_t t) {
  return t == dtString || t == dtExtString || t == dtWideString || t == dtExtWideString || t == dtGuid ||
         t == dtVariant || t == dtMemo || t == dtWideMemo;
}

}  // namespace

int32_t TPgSQLRecordSet::CompareValues(const void* value1, int32_t len1, uint16_t type1, const void* value2,
                                       int32_t len2, uint16_t type2, TCompareOptions options, bool fixed) {
  if (type1 != dtGuid && !IsPgObjectCompared(type1))
    return TLxRecordSet::CompareValues(value1, len1, type1, value2, len2, type2, options, fixed);
  // The second value as a variant: an object by reference, anything else
  // read as the record set reads it.
  Variant second;
  if (IsPgObjectCompared(type2) && type1 != dtGuid) {
    TSharedObject* obj = TSharedObject::FromHandle(ReadSlotPointer(value2));
    LX_ASSERT(obj != nullptr, "Value object of the field is missing");
    SharedObjectToVariant(obj, second);
  } else {
    LX_ASSERT(IsTextOrVariant(type2), Format("No comparison of data type %d with %d", static_cast<int>(type1),
                                             static_cast<int>(type2)));
    GetDataAsVariant(value2, len2, type2, 0, false, fixed, second, false);
  }
  if (type1 == dtGuid) {
    // The record holds the text with its terminating zero (38 characters
    // at most, braces included).
    const char* text = static_cast<const char*>(value1);
    const std::string a = GuidKey(std::string(text, strnlen(text, 38)));
    const std::string b = VarIsEmptyOrNull(second) ? std::string() : VarToStr(second);
    return Cmp(a, GuidKey(b));
  }
  TSharedObject* obj1 = TSharedObject::FromHandle(ReadSlotPointer(value1));
  LX_ASSERT(obj1 != nullptr, "Value object of the field is missing");
  switch (type1) {
    case dtPgNumeric:
    case dtPgNumericAny: {
      TPgOwnedValue<TPgNumeric> b;
      VariantToPgNumeric(second, b.Value, b.Owned);
      return CompareNumerics(*static_cast<TPgNumeric*>(obj1), *b.Value);
    }
    case dtPgDate:
    case dtPgTime:
    case dtPgTimeTZ:
    case dtPgTimeStamp:
    case dtPgTimeStampTZ: {
      auto* a = static_cast<TCustomPgTimeStamp*>(obj1);
      TPgOwnedValue<TCustomPgTimeStamp> b;
      if (type1 == dtPgDate)
        VariantToPgDate(second, b.Value, b.Owned);
      else if (type1 == dtPgTime || type1 == dtPgTimeTZ)
        VariantToPgTime(second, a->GetWithTimeZone(), b.Owned, b.Value);
      else
        VariantToPgTimeStamp(second, b.Value, b.Owned);
      return a->Compare(b.Value);
    }
    case dtPgInterval: {
      TPgOwnedValue<TPgInterval> b;
      VariantToPgInterval(second, b.Value, b.Owned);
      return static_cast<TPgInterval*>(obj1)->Compare(b.Value);
    }
    case dtPgGeometry: {
      TPgOwnedValue<TPgGisGeometry> b;
      VariantToPgGisGeometry(second, type1, b.Owned, b.Value);
      return Cmp(static_cast<TPgGisGeometry*>(obj1)->GetAsString(), b.Value->GetAsString());
    }
    default: {
      // Geometric values have no order of their own: their texts decide.
      TPgOwnedValue<TPgGeometric> b;
      VariantToPgGeometric(second, type1, b.Owned, b.Value);
      return Cmp(static_cast<TPgGeometric*>(obj1)->GetAsString(), b.Value->GetAsString());
    }
  }
}

TCompareOptions TPgSQLRecordSet::GetSortOptionsMask(const TSortColumn& column) const {
  return static_cast<TCompareOptions>(TLxRecordSet::GetSortOptionsMask(column) | coNullsLast);
}

bool TPgSQLRecordSet::GetKeyBufferInfo(uint16_t dataType, uint16_t& keyType, std::string& typeName,
                                       int32_t& length, int32_t& length2) {
  switch (dataType) {
    case dtPgDate: case dtPgTime: case dtPgTimeStamp: case dtPgInterval: case dtPgTimeStampTZ:
      keyType = dtString;
      typeName = "VARCHAR";
      length = 255;
      break;
    case dtPgPoint: case dtPgLSeg: case dtPgBox: case dtPgPath: case dtPgPolygon: case dtPgCircle: case dtPgLine:
    case dtPgGeometry:
      keyType = dtMemo;
      typeName = "MEMO";
      length = -1;
      break;
    default:
      return false;
  }
  length2 = -1;
  return true;
}

// ---- property codes ------------------------------------------------------------------------

bool TPgSQLRecordSet::SetProp(int32_t prop, const Variant& value) {
  TPgSQLCommand* c = GetPgCommand();
  switch (prop) {
    case prFetchRows: {
      const int32_t old = FFetchRows;
      TLxRecordSet::SetProp(prop, value);
      // A statement that fetches part by part asks for the new count from
      // its next round on; a round of the old size would read as the end.
      TPgSQLStatement* st = FStatementCursor ? FStatementCursor->GetStatement() : nullptr;
      if (FFetchRows != old && st && !st->FetchAll) {
        st->FetchRows = BlockItemCount();
        if (FReadAhead) st->PrefetchRows = GetPrefetchSize();
      }
      return true;
    }
    case prCode48: {
      const int32_t old = FPrefetchRows;
      FPrefetchRows = value.AsInteger();
      // From the next round of a partial fetch that reads ahead on; one
      // that does not takes it at its next execution (a round longer than
      // its blocks would end the fetch early).
      TPgSQLStatement* st = FStatementCursor ? FStatementCursor->GetStatement() : nullptr;
      if (FPrefetchRows != old && st && !st->FetchAll && FReadAhead) st->PrefetchRows = GetPrefetchSize();
      return true;
    }
    case prCode89: LX_ASSERT(c, "No command"); return c->SetProp(prop, value);
    case prSimpleQueryMode:
    case prOIDAsInt:
    case prParamTypesInParse:
    case prTextResults:
    case prPrepareMode:
      return c->SetProp(prop, value);
    case prCacheLargeObjects: FCacheLargeObjects = value.AsBoolean(); return true;
    case prDeferLargeObjects: FDeferLargeObjects = value.AsBoolean(); return true;
    case prCursorAsString: FCursorAsString = value.AsBoolean(); return true;
    case prDefaultStringLength: FDefaultStringLength = value.AsBoolean(); return true;
    case prWithHold: {
      const bool v = value.AsBoolean();
      if (v != FWithHold && FPrepared) Unprepare();
      FWithHold = v;
      return true;
    }
    case prUniqueParamNames: {
      Variant old;
      c->GetProp(prUniqueParamNames, old);
      if (old.AsBoolean() != value.AsBoolean()) {
        if (FPrepared) Unprepare();
        c->SetProp(prop, value);
      }
      return true;
    }
    default: return TLxRecordSet::SetProp(prop, value);
  }
}

bool TPgSQLRecordSet::GetProp(int32_t prop, Variant& value) const {
  TPgSQLCommand* c = GetPgCommand();
  switch (prop) {
    case prCode89: return c->GetProp(prop, value);
    case prSimpleQueryMode: value = c->GetPrepareMode() == 0; return true;
    case prOIDAsInt: value = c->GetOIDAsInt(); return true;
    case prCacheLargeObjects: value = FCacheLargeObjects; return true;
    case prDeferLargeObjects: value = FDeferLargeObjects; return true;
    case prDefaultStringLength: value = FDefaultStringLength; return true;
    case prTextResults: value = c->GetTextResults(); return true;
    case prParamTypesInParse:
    case prUniqueParamNames: return c->GetProp(prop, value);
    case prWithHold: value = FWithHold; return true;
    case prRowsAffected: return c->GetProp(prop, value);
    default: return TLxRecordSet::GetProp(prop, value);
  }
}
