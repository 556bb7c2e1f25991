// The abstract record set of the access layer: opening and block fetching
// into the record store, property codes, changed fields and value mapping.
#include <algorithm>
#include <cstring>

#include "access/LxAccess.h"
#include "access/LxEncryption.h"
#include "core/CLRClasses.h"
#include "platform/ScopeGuard.h"

// Drives a command to open a query, fetches its rows block by block into the in-memory record
// store inherited from TMemData, and maps, decrypts and tracks field values. Opening executes the
// command, builds the field descriptors and then fetches. Each fetch passes through Fetch, which
// handles clones, cancelling and events, and then FetchNextBlock, which fills a block and links
// its rows into the item list. The command's cursor state is shared by these steps and decides
// whether more rows may come. Key, data and identity fields are derived from the updating table
// and cached until the fields or the related properties change.
const char* const SFetchCanceled = "Query opening was canceled during data fetching";
const char* const SUniDirectionalIndex = "IndexFieldNames must be empty when UniDirectional is True";
const char* const SRecordNotFound = "Record is not found";
const char* const SWrongUpdatingTable = "Wrong UpdatingTable value - table %s is unknown";

namespace {

bool IsDateTimeType(uint16_t type) { return type == dtDate || type == dtTime || type == dtDateTime; }

// The default branch covers date-times, so callers first check with IsDateTimeType that the type
// is one of the three.
int32_t DateTimeKind(uint16_t type) {
  switch (type) {
    case dtDate:
      return dtkDate;
    case dtTime:
      return dtkTime;
    default:
      return dtkDateTime;
  }
}

// The internal form of a record's date or time value for the converters:
// 4 bytes for dates and times, 8 for date-times.
struct TDateTimeBuffer {
  uint8_t Bytes[8] = {};
};

// Gives the pointer a converter should work on: the value itself for other types, the internal
// buffer for dates and times. With convert set, the buffer is loaded from the record for reading.
// Without it, the buffer is an empty target that the converter fills and PutDateTimeBuffer later
// stores.
void* CreateDateTimeBuffer(void* value, uint16_t dataType, bool convert, TDateTimeBuffer& buffer) {
  if (!IsDateTimeType(dataType)) return value;
  if (convert) TData::DateTimeToInternal(value, buffer.Bytes, DateTimeKind(dataType));
  return buffer.Bytes;
}

void PutDateTimeBuffer(const TDateTimeBuffer& buffer, void* value, uint16_t dataType) {
  if (IsDateTimeType(dataType)) TData::InternalToDateTime(buffer.Bytes, value, DateTimeKind(dataType));
}

}  // namespace

TLxRecordSet::TLxRecordSet() = default;

// Must run before the record set is used, because the constructor creates no command. A second
// call returns at once, so the command, tables info and map rules made by the first call stay in
// place.
void TLxRecordSet::Init() {
  if (FCommand) return;
  FCommand = CreateCommand();
  LX_ASSERT(FCommand, "CreateCommand gave no command");
  SetCommand(FCommand.get());
  FTablesInfo = std::make_unique<TLxTablesInfo>(FCommand->GetTableInfoClass());
  FMapRules = FCommand->CreateMapRules();
}

// The command is detached with SetCommand(nullptr) before the owned object is destroyed, so the
// base part is not left holding a pointer to a deleted command.
TLxRecordSet::~TLxRecordSet() {
  BeforeDestruction();
  ClearFetchState();
  SetCommand(nullptr);
  FCommand.reset();
}

bool TLxRecordSet::IsRowReturning() { return FCommandRef && FCommandRef->GetCommandKind() == 2; }

// Frees the native fetch buffer and resets pointer and size together. A repeated call finds a null
// pointer and frees nothing, which lets close, end of data and the destructor all call it.
void TLxRecordSet::ClearFetchState() {
  if (FFetchBuffer) Marshal::FreeHGlobal(FFetchBuffer);
  FFetchBuffer = nullptr;
  FFetchBufferSize = 0;
}

// The default delivers no rows, which FetchNextBlock takes as the end of the data. A driver's
// override fills the block and reports the number of rows in count.
void TLxRecordSet::FetchBlock(PBlockHeader, bool, int32_t& count) { count = 0; }

bool TLxRecordSet::IsFetchFinished() {
  LX_ASSERT(FCommandRef, "Record set has no command");
  const uint8_t state = FCommandRef->GetCursorState();
  return state == csInactive || state == csFetched;
}

void TLxRecordSet::SetConnection(TLxConnection* connection) {
  LX_ASSERT(FCommandRef, "Record set has no command");
  FCommandRef->SetConnection(connection);
}

void TLxRecordSet::SetSQL(const std::string& value) {
  LX_ASSERT(FCommandRef, "Record set has no command");
  FCommandRef->SetSQL(value);
}

// Gives null when there are no tables or the index is outside the list, as with the -1 that
// SetProp sets while no table is chosen. Callers have to handle null.
TLxTableInfo* TLxRecordSet::GetUpdatingTableInfo() const {
  if (!FTablesInfo || FTablesInfo->GetCount() == 0 || FUpdatingTableIndex < 0 ||
      FUpdatingTableIndex >= FTablesInfo->GetCount())
    return nullptr;
  return FTablesInfo->GetItem(FUpdatingTableIndex);
}

// ---- life cycle -----------------------------------------------------------

void TLxRecordSet::SetTrimFixedChar(bool value) {
  TMemData::SetTrimFixedChar(value);
  if (FCommandRef) FCommandRef->SetTrimFixedChar(value);
}

void TLxRecordSet::InternalPrepare() { FCommandRef->Prepare(); }
void TLxRecordSet::InternalUnprepare() { FCommandRef->Unprepare(); }

// Only a command that returns rows gets its fields built and FPrepared set here. If any step
// throws, the flag is cleared and the command is unprepared before the error goes on, so no
// half-prepared state remains.
void TLxRecordSet::Prepare() {
  if (FPrepared) return;
  try {
    TMemData::Prepare();
    if (IsRowReturning()) {
      InitFields();
      FPrepared = true;
    }
  } catch (...) {
    FPrepared = false;
    InternalUnprepare();
    throw;
  }
}

void TLxRecordSet::Unprepare() {
  // Runs when the scope is left, so the tables are cleared even if the base Unprepare throws.
  auto clearTables = OnScopeExit([&] { FTablesInfo->Clear(); });
  TMemData::Unprepare();
}

void TLxRecordSet::ResetPrepared() {
  InternalUnprepare();
  FPrepared = false;
}

// Resets the fetch counters and flags, then executes and fetches through InternalCreateFieldDescs.
// Each open therefore starts with no pending close and a total of zero rows.
void TLxRecordSet::InternalOpen(bool disableInitFields) {
  FClosePending = false;
  FEndOfDataReached = false;
  FFetchedTotal = 0;
  TMemData::InternalOpen(disableInitFields);
  try {
    InternalCreateFieldDescs(disableInitFields);
  } catch (...) {
    // A failed open returns to the state before it: a record set that was prepared stays prepared,
    // any other is unprepared. The cursor state is taken back only when the command had got as far
    // as executing.
    if (!FPrepared) InternalUnprepare();
    if (FCommandRef->GetCursorState() >= csExecuted)
      FCommandRef->SetCursorState(FPrepared ? csPrepared : csInactive);
    throw;
  }
}

void TLxRecordSet::ExecCommand(int32_t iters, int32_t offset) {
  TParamDescs& params = FCommandRef->GetParams();
  // Only the first parameter is looked at for array values. One with an array size above 1 selects
  // the batch path even when iters is 1 and offset is 0.
  const bool arrayValues = params.Count() > 0 && params.GetItem(0)->GetArraySize() > 1;
  if (iters != 1 || offset != 0 || arrayValues) {
    FCommandRef->ExecuteBatch(iters, offset);
  } else {
    // The batch settings are put back to one iteration at offset 0, so values left from an earlier
    // batch do not affect a plain execution.
    FCommandRef->SetProp(prBatchIters, 1);
    FCommandRef->SetProp(prBatchOffset, 0);
    FCommandRef->Execute();
  }
  FClosePending = false;
}

// The order matters: the command is executed first, then the descriptors are built, and only then
// are rows fetched, since the record layout depends on the fields. OnAfterExecFetch is told of
// success or failure of the fetch step; an error in executing or in building the fields leaves
// before it.
void TLxRecordSet::InternalCreateFieldDescs(bool disableInitFields) {
  TParamDescs& params = FCommandRef->GetParams();
  const bool single = FCommandRef->GetBatchIters() == 1 && FCommandRef->GetBatchOffset() == 0 &&
                      (params.Count() == 0 || params.GetItem(0)->GetArraySize() <= 1);
  if (single)
    ExecCommand(1, 0);
  else
    ExecCommand(FCommandRef->GetBatchIters(), FCommandRef->GetBatchOffset());
  // A prepared record set that already has fields keeps them. Otherwise they are built, unless the
  // caller disabled it and ForceFieldsOnOpen does not overrule that.
  if ((!disableInitFields || ForceFieldsOnOpen()) && (!FPrepared || IsFieldsEmpty())) InitFields();
  try {
    // Without FFetchAll just one block is read now; the rest follows as the caller moves through
    // the rows.
    if (FFetchAll)
      FetchAll();
    else
      Fetch(false);
  } catch (...) {
    if (OnAfterExecFetch) OnAfterExecFetch(false);
    throw;
  }
  if (OnAfterExecFetch) OnAfterExecFetch(true);
}

void TLxRecordSet::InternalClose() {
  FEndOfDataReached = false;
  ClearFetchState();
}

void TLxRecordSet::ResyncData() {
  if (OnResync)
    OnResync(0, 0);
  else
    TMemData::ResyncData();
}

// A clone does nothing here. When GetCanReopen is false, the rows are freed, the store is set up
// again and the command is executed anew. InternalOpen gets true so that the existing descriptors
// are kept unless ForceFieldsOnOpen asks for new ones.
void TLxRecordSet::Reopen() {
  if (IsClone()) return;
  if (GetCanReopen()) {
    TMemData::Reopen();
    return;
  }
  // A cursor that got past preparation is moved back to prepared, so the new open does not start
  // from the state of the previous result.
  if (FCommandRef->GetCursorState() > csPrepared) FCommandRef->SetCursorState(csPrepared);
  FreeData();
  InitData();
  if (OnBeforeReopen) OnBeforeReopen();
  InternalOpen(true);
  if (!GetFilterText().empty()) ResetOrder();
}

bool TLxRecordSet::GetConnectionFlag() {
  TLxConnection* connection = GetConnection();
  return connection && connection->GetConvertLineBreaks();
}

// ---- fields and record layout -----------------------------------------------

void TLxRecordSet::InitFieldDescs() {
  TMemData::InitFieldDescs();
  AttachEncryptors();
  TConverterManager* manager = GetConverterManager();
  if (!manager) return;
  TLxConnection* connection = GetConnection();
  const TLxMapRules* connectionRules = connection ? &connection->GetMapRules() : nullptr;
  if (FMapRules->GetCount() == 0 && (!connectionRules || connectionRules->GetCount() == 0)) return;
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    auto* field = dynamic_cast<TLxFieldDesc*>(FFields->GetItems(i));
    if (field) MapFieldDesc(*field, *manager, FMapRules.get(), connectionRules);
  }
}

// ---- value encryption -------------------------------------------------------

namespace {

// The handlers' type code of a field's stored type; 0 when it cannot be
// encrypted.
uint16_t CryptTypeCode(uint16_t dataType) {
  switch (dataType) {
    case dtString:
    case dtExtString:
      return ectString;
    case dtWideString:
    case dtExtWideString:
      return ectWideString;
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
      return ectBytes;
    case dtBlob:
      return ectBlob;
    case dtMemo:
      return ectMemo;
    case dtWideMemo:
      return ectWideMemo;
    default:
      return 0;
  }
}

// Looks for a name in a list separated by semicolons, ignoring case and blanks around each entry.
// For "A; B" the first pass compares "A" and sets start to 2, the second compares "B" and sets
// start to 5, which is past the length of 4 and ends the loop.
bool NameListed(const std::string& names, const std::string& name) {
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    if (SameTextAscii(TrimBlanks(names.substr(start, end - start)), name)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void TLxRecordSet::SetEncryption(TValueEncryptor* settings, const std::string& fieldNames) {
  FEncryption = settings;
  FEncryptedFieldNames = fieldNames;
  // The fields there are now follow the new settings at once: none keeps a
  // handler of settings that may be gone.
  for (int32_t i = 0; i < FFields->Count(); ++i)
    if (auto* field = dynamic_cast<TLxFieldDesc*>(FFields->GetItems(i))) {
      field->Encryptor = TValueCryptHandler();
      field->Decryptor = TValueCryptHandler();
    }
  AttachEncryptors();
}

// Rebuilds the list of fields to decrypt from the current descriptors. Attributes of other fields
// and calculated fields are passed over. A listed field whose stored type has no handler code
// raises an exception instead of being left as it is.
void TLxRecordSet::AttachEncryptors() {
  FDecryptedFields.clear();
  if (!FEncryption || FEncryptedFieldNames.empty()) return;
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    auto* field = dynamic_cast<TLxFieldDesc*>(FFields->GetItems(i));
    if (!field || field->GetHasParent() || field->GetFieldKind() == fkCalculated ||
        !NameListed(FEncryptedFieldNames, field->GetName()))
      continue;
    const uint16_t type = field->GetStoredDataType();
    if (CryptTypeCode(type) == 0) throw Exception(Format(SCantEncryptDataType, std::to_string(type)));
    field->Encryptor = TLxEncryptorUtils::GetEncryptHandler(*FEncryption);
    field->Decryptor = TLxEncryptorUtils::GetDecryptHandler(*FEncryption);
    FDecryptedFields.push_back(field);
  }
}

// Runs after the driver has filled the block and before its rows are linked into the list, so
// readers of the list see clear values.
void TLxRecordSet::DecryptFetchedValues(PBlockHeader block, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    void* rec = TBlockManager::GetRecordPtr(FBlockMan->GetItem(block, i));
    for (TLxFieldDesc* field : FDecryptedFields) DecryptFieldValue(*field, rec);
  }
}

// Decrypts one value where it lies in the record; null values and fields without a handler are
// left alone. Binary blobs go to the handler as objects, memos as their stored bytes, and the rest
// are read as a variant, decrypted and written back.
void TLxRecordSet::DecryptFieldValue(TLxFieldDesc& field, void* recBuf) {
  if (!field.Decryptor || GetNull(&field, recBuf)) return;
  const uint16_t type = field.GetStoredDataType();
  const uint16_t code = CryptTypeCode(type);
  Variant result;
  int32_t size = 0;
  if (code == ectBlob || code == ectMemo || code == ectWideMemo) {
    TBlob* blob = GetBlob(&field, recBuf);
    if (!blob) return;
    if (code == ectBlob) {
      // Decrypted in place, piece by piece.
      size = static_cast<int32_t>(std::min<int64_t>(blob->GetSize(), INT32_MAX));
      field.Decryptor(blob, code, result, size);
      return;
    }
    // A memo holds the hexadecimal text of the stored value.
    std::vector<uint8_t> stored = blob->GetAsBytes();
    if (stored.size() > static_cast<size_t>(INT32_MAX)) throw Exception("Encrypted value is too large");
    // Memo sizes are counted in bytes, even for wide memos, because the stored bytes themselves
    // are passed.
    size = static_cast<int32_t>(stored.size());
    field.Decryptor(stored.data(), code, result, size);
    blob->SetAsBytes(VarArrayToBytes(result));
    return;
  }
  // Kept from before the write, because storing the clear value goes through the same path as an
  // edit and could mark the field as changed.
  const bool changed = GetChanged(&field, recBuf);
  Variant stored;
  GetFieldAsVariantRaw(&field, recBuf, stored);
  if (code == ectWideString) {
    const std::u16string text = stored.AsWideString();
    // The size here is the number of 16-bit units, not bytes.
    size = static_cast<int32_t>(text.size());
    field.Decryptor(text.data(), code, result, size);
  } else if (code == ectBytes) {
    std::vector<uint8_t> bytes;
    // A byte array is unpacked as it is. Any other variant form is read as a string and its
    // characters are taken as the bytes.
    if (stored.VType() == (varArray | varByte)) {
      bytes = VarArrayToBytes(stored);
    } else {
      const std::string raw = stored.AsString();
      bytes.assign(raw.begin(), raw.end());
    }
    size = static_cast<int32_t>(bytes.size());
    field.Decryptor(bytes.data(), code, result, size);
  } else {
    const std::string text = stored.AsString();
    size = static_cast<int32_t>(text.size());
    field.Decryptor(text.data(), code, result, size);
  }
  PutFieldAsVariant(&field, recBuf, result);
  // The clear value is the value as fetched, not an edit.
  SetChanged(&field, recBuf, changed);
}

TOnDemandConverter* TLxRecordSet::GetFieldConverter(TLxFieldDesc& field, TLxMapRule*& rule) {
  return GetOnDemandConverter(field.GetName(), field.TFieldDesc::GetDataType(), rule, field.DBLength, field.DBScale,
                              field.DBType);
}

TOnDemandConverter* TLxRecordSet::GetOnDemandConverter(const std::string& name, uint16_t dataType,
                                                       TLxMapRule*& rule, int32_t dbLength, int32_t dbScale,
                                                       uint16_t dbType) {
  rule = nullptr;
  TConverterManager* manager = GetConverterManager();
  if (!manager) return nullptr;
  TLxConnection* connection = GetConnection();
  return ::GetOnDemandConverter(*manager, FMapRules.get(), connection ? &connection->GetMapRules() : nullptr, name,
                                dataType, rule, dbLength, dbScale, dbType);
}

// Adds one bit per field for change tracking and rounds the record size up to an even number. With
// 21 bytes of data and indicators and 9 fields, the bitmap takes (9 - 1) / 8 + 1 = 2 bytes, giving
// 23, which becomes 24. Without tracking or fields the base size stands.
void TLxRecordSet::InitRecordSize() {
  TMemData::InitRecordSize();
  if (!FTrackChangedFields || FFields->Count() == 0) return;
  // The changed-field bitmap follows the indicators.
  FChangedOffset = FDataSize + GetIndicatorSize();
  // Computed in 64 bits, so the sum cannot overflow before the limit is checked.
  int64_t size = static_cast<int64_t>(FChangedOffset) + (FFields->Count() - 1) / 8 + 1;
  if (size & 1) ++size;
  if (size > INT32_MAX / 2) throw Exception("Record size is too large");
  FRecordSize = static_cast<int32_t>(size);
}

// Clears the bitmap, so a new record starts with no field marked as changed. The length must match
// the one used in InitRecordSize.
void TLxRecordSet::InitRecord(void* recBuf) {
  TMemData::InitRecord(recBuf);
  if (FTrackChangedFields && FFields->Count() > 0)
    std::memset(static_cast<uint8_t*>(recBuf) + FChangedOffset, 0,
                static_cast<size_t>((FFields->Count() - 1) / 8 + 1));
}

// Field numbers start at 1 and bits at 0. Field 10 is bit 9, found in byte 9 / 8 = 1 at position 9
// % 8 = 1. A number outside the field list, a null record or disabled tracking reads as unchanged.
bool TLxRecordSet::GetChanged(TFieldDesc* field, void* recBuf) {
  if (!FTrackChangedFields || !recBuf) return false;
  const int32_t bit = field->GetFieldNo() - 1;
  if (bit < 0 || bit >= FFields->Count()) return false;
  const uint8_t byte = static_cast<uint8_t*>(recBuf)[FChangedOffset + bit / 8];
  return (byte >> (bit % 8)) & 1;
}

// Uses the same bit layout as GetChanged and touches only the bit of this field. Calls with no
// record, no tracking or a number outside the list have no effect.
void TLxRecordSet::SetChanged(TFieldDesc* field, void* recBuf, bool value) {
  if (!FTrackChangedFields || !recBuf) return;
  const int32_t bit = field->GetFieldNo() - 1;
  if (bit < 0 || bit >= FFields->Count()) return;
  uint8_t& byte = static_cast<uint8_t*>(recBuf)[FChangedOffset + bit / 8];
  if (value)
    byte = static_cast<uint8_t>(byte | (1u << (bit % 8)));
  else
    byte = static_cast<uint8_t>(byte & ~(1u << (bit % 8)));
}

// ---- fetching ---------------------------------------------------------------

uint16_t TLxRecordSet::BlockItemCount() const {
  if (FFetchRows <= 0) return FBlockMan->GetDefaultItemCount();
  return static_cast<uint16_t>(std::min<int32_t>(FFetchRows, 65535));
}

void TLxRecordSet::InitBlock(PBlockHeader block) {
  // The first record is set up; the others get a copy of its bytes (an
  // empty record holds no value and no reference of its own).
  const size_t size = static_cast<size_t>(FBlockMan->GetRecordSize());
  const uint8_t* empty = nullptr;
  for (int32_t i = 0; i < block->ItemCount; ++i) {
    PItemHeader item = FBlockMan->GetItem(block, i);
    item->Block = block;
    item->Prev = item->Next = nullptr;
    item->Flag = ItemFlagFree;
    uint8_t* rec = TBlockManager::GetRecordPtr(item);
    if (empty) {
      std::memcpy(rec, empty, size);
      continue;
    }
    std::memset(rec, 0, size);
    // The qualified name picks this class's InitRecord even when a derived class has its own.
    TLxRecordSet::InitRecord(rec);
    empty = rec;
  }
}

// Releases the complex values of the first count records while the records stay in the block.
// Without complex fields there is nothing to release.
void TLxRecordSet::FreeBlockValues(PBlockHeader block, int32_t count) {
  if (!FHasComplexFields) return;
  for (int32_t i = 0; i < count; ++i) FreeComplexFields(TBlockManager::GetRecordPtr(FBlockMan->GetItem(block, i)), true);
}

// Raises an exception if a close is pending, then lets the handler cancel. A cancelled fetch in
// progress sets the cursor to fetched, so later calls to Fetch return false without asking again.
void TLxRecordSet::DoBeforeFetch(bool& cancel) {
  if (FClosePending) throw Exception(SFetchCanceled);
  cancel = false;
  if (OnBeforeFetch) OnBeforeFetch(cancel);
  const uint8_t state = FCommandRef->GetCursorState();
  if (cancel && (state == csFetching || state == csFetchingAll)) FCommandRef->SetCursorState(csFetched);
}

void TLxRecordSet::DoAfterFetch(int32_t a, int32_t b) {
  if (OnDataFetched) OnDataFetched(a, b);
  SyncClones();
}

// A block that is not full marks the end of the data: 10 rows in a block of 25 set
// FEndOfDataReached. Rows add to FFetchedTotal only while the end had not been reached before this
// block. Blocks fetched backward are skipped, as FetchNextBlock numbers them itself.
void TLxRecordSet::AfterBlockLinked(PItemHeader first, int32_t count, int32_t capacity, bool fetchBack) {
  if (fetchBack) return;
  const bool counted = !FEndOfDataReached;
  RenumberItems(first, !counted, false);
  if (counted) FFetchedTotal += count;
  if (count < capacity) FEndOfDataReached = true;
}

// Gives the store's only block for refilling, or null when something else may still depend on its
// rows. It requires the same capacity, no free items, no cached rows and no clones. The caller
// then allocates a new block.
PBlockHeader TLxRecordSet::DetachBlockForReuse(uint16_t capacity) {
  PBlockHeader block = FBlockMan->GetFirstBlock();
  if (!block || block->Next || block->ItemCount != capacity || FBlockMan->GetFirstFree() || GetCacheFirst() ||
      GetCloneCount() > 0)
    return nullptr;
  int32_t rows = 0;
  // Each listed row must lie in this block and have no rollback copy, and their number must equal
  // UsedItems. Otherwise the block holds items that the list does not account for.
  for (PItemHeader p = FFirstItem; p; p = p->Next) {
    if (p->Block != block || p->RollbackItem) return nullptr;
    ++rows;
  }
  if (rows != block->UsedItems) return nullptr;
  // The values must be released before the list is dropped, because InitBlock overwrites the
  // records with zeros and their references would be lost.
  if (FHasComplexFields)
    for (PItemHeader p = FFirstItem; p; p = p->Next) FreeComplexFields(TBlockManager::GetRecordPtr(p), true);
  FFirstItem = FLastItem = FCurrentItem = nullptr;
  block->UsedItems = 0;
  return block;
}

// Fetches one block and links its rows at the end of the list, or at the front with fetchBack.
// Returns true only when rows were added. The block is filled, checked and decrypted before any
// row is linked, so a failure can free it without touching the list.
bool TLxRecordSet::FetchNextBlock(bool fetchBack) {
  if (FCommandRef->GetCursorState() < csFetching) FCommandRef->SetCursorState(csFetching);
  if (!CanFetch(fetchBack)) return false;
  const uint16_t capacity = BlockItemCount();
  PBlockHeader block = nullptr;
  if (FRestartingList && FUniDirectional && !fetchBack) {
    // Forward only: the list restarts with the new rows, in the block of the
    // old ones when it can be reused.
    block = DetachBlockForReuse(capacity);
    if (!block) DropRows();
  }
  if (!block) FBlockMan->AllocBlock(block, capacity);
  int32_t count = 0;
  try {
    InitBlock(block);
    FFetching = true;
    FetchBlock(block, fetchBack, count);
    FFetching = false;
    // The count comes from the driver's override and drives the loops below, so a value outside 0
    // to capacity is refused before any record is read by it.
    if (count < 0 || count > capacity)
      throw Exception(Format("The driver fetched %d rows into a block of %d", count, static_cast<int32_t>(capacity)));
    if (!FDecryptedFields.empty()) DecryptFetchedValues(block, count);
  } catch (const std::exception& e) {
    FFetching = false;
    FRowsFetched = 0;
    // The whole capacity is released, not count, since the driver may have failed partway without
    // reporting its rows. Records it did not reach are still empty from InitBlock.
    FreeBlockValues(block, capacity);
    FBlockMan->FreeBlock(block);
    // An error that the handler accepts ends the fetch with false, without marking the end of the
    // data. Otherwise the original exception goes on.
    if (HandleFetchError(e)) return false;
    throw;
  }
  FRowsFetched = count;
  if (count == 0) {
    FBlockMan->FreeBlock(block);
    ClearFetchState();
    if (!fetchBack) FEndOfDataReached = true;
    // Nothing left of the store (no row came at all, or the forward-only
    // store gave up its block): it starts over empty.
    if (!FBlockMan->GetFirstBlock()) InitData();
    return false;
  }
  // The rows go into the list in order; the rest of the block stays unused
  // and goes with the block.
  // A fetched blob's content is its original value: cancelling the first
  // edit must not roll it back to empty. The slots of the blob fields:
  std::vector<int32_t> blobOffsets;
  if (FHasBlobFields)
    for (int32_t f = 0; f < FFields->Count(); ++f) {
      TFieldDesc* field = FFields->GetItems(f);
      if (field->GetIsBlob() && !field->GetHasParent() && field->GetFieldKind() != fkCalculated)
        blobOffsets.push_back(field->GetDataOffset());
    }
  PItemHeader first = nullptr, prev = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    PItemHeader item = FBlockMan->GetItem(block, i);
    item->Flag = ItemFlagUsed;
    InitItem(item);
    item->Prev = prev;
    if (prev) prev->Next = item;
    if (!first) first = item;
    prev = item;
    uint8_t* rec = TBlockManager::GetRecordPtr(item);
    for (int32_t offset : blobOffsets) {
      auto* blob = static_cast<TBlob*>(TSharedObject::FromHandle(ReadSlotPointer(rec + offset)));
      if (blob) blob->CancelRollback();
    }
  }
  block->UsedItems = static_cast<uint16_t>(count);
  if (!fetchBack) {
    AppendItems(first, prev);
  } else {
    // The rows that come before the first one: put in front, and the list
    // numbered again from its start.
    prev->Next = FFirstItem;
    // With an empty list the new block supplies the last row as well as the first.
    if (FFirstItem)
      FFirstItem->Prev = prev;
    else
      FLastItem = prev;
    FFirstItem = first;
    first->Prev = nullptr;
    RenumberItems(FFirstItem, true, false);
    // The loop stops at the old first row, or at null if the list was empty, so only the new rows
    // are looked at. Those with order 0 are not counted.
    for (PItemHeader p = first; p != prev->Next; p = p->Next)
      if (p->Order != 0) ++FRecordCount;
  }
  AfterBlockLinked(first, count, capacity, fetchBack);
  AfterFetchBlock(block, fetchBack);
  const uint8_t state = FCommandRef->GetCursorState();
  // Once the cursor has no more rows the native buffer is not needed, so it is released here
  // rather than at close.
  if (state == csInactive || state == csFetched) ClearFetchState();
  return true;
}

// The entry point for reading a block. A clone leaves the work to the base class. Returns false
// when the cursor is finished, the fetch is cancelled or no rows came, so a caller's loop ends in
// each of these cases.
bool TLxRecordSet::Fetch(bool fetchBack) {
  if (IsClone()) return TMemData::FetchNext(fetchBack);
  std::unique_lock<TCriticalSection> guard;
  // Taken only when there are clones, and held until the method returns, so it also covers the
  // events and the syncing of the clones.
  if (FCloneLock && FClones && FClones->Count() > 0) guard = std::unique_lock<TCriticalSection>(*FCloneLock);
  uint8_t state = FCommandRef->GetCursorState();
  if (state == csInactive || state == csFetched) return false;
  bool cancel = false;
  DoBeforeFetch(cancel);
  if (cancel) return false;
  bool result;
  try {
    result = FetchNextBlock(fetchBack);
  } catch (...) {
    // Clones are synced and the event is raised after a failed fetch too, before the error goes
    // on.
    DoAfterFetch(0, 0);
    throw;
  }
  DoAfterFetch(0, 0);
  // When the last rows are in and UnprepareAfterFetch agrees, the command is released early.
  // FPrepared is cleared with it, so the next Prepare does its work again.
  if (FCommandRef->GetCursorState() == csFetched && UnprepareAfterFetch()) {
    InternalUnprepare();
    FPrepared = false;
  }
  return result;
}

void TLxRecordSet::FetchAll() {
  while (Fetch(false)) {
  }
}

bool TLxRecordSet::FetchNext(bool backward) {
  if (IsClone()) return TMemData::FetchNext(backward);
  if (backward && !ReuseLastBlock()) return false;  // rows are fetched forward only
  return Fetch(backward);
}

// Finds the list item whose record is at recBuf, else the current item. The second loop looks the
// current item up by address without reading it, so an item no longer in the list gives null.
PItemHeader TLxRecordSet::HeldItem(void* recBuf) const {
  for (PItemHeader item = FFirstItem; item; item = item->Next)
    if (TBlockManager::GetRecordPtr(item) == recBuf) return item;
  // A buffer of the caller's stands for the current row.
  if (!FCurrentItem) return nullptr;
  for (PItemHeader item = FFirstItem; item; item = item->Next)
    if (item == FCurrentItem) return item;
  return nullptr;
}

bool TLxRecordSet::ForwardOnlyCheck(void* recBuf, int32_t mode, bool flag) {
  if (!FUniDirectional) return TMemData::ForwardOnlyCheck(recBuf, mode, flag);
  return HeldItem(recBuf) != nullptr;
}

void TLxRecordSet::ForwardOnlyRelease(void* recBuf) {
  if (!FUniDirectional) return;
  // The row changes: its visibility is judged again when it is read.
  if (PItemHeader item = HeldItem(recBuf)) item->FilterResult = 0;
}

// For forward-only sets, checks that the row is still held and then resets its filter result. Rows
// dropped by a later block raise the not-found exception.
void TLxRecordSet::RecordHook(void* recBuf, bool flag) {
  if (!FUniDirectional) return;
  if (!ForwardOnlyCheck(recBuf, 0, flag)) throw Exception(SRecordNotFound);
  ForwardOnlyRelease(recBuf);
}

void TLxRecordSet::DropRows() {
  while (FFirstItem) RemoveItem(FFirstItem);
  FCurrentItem = nullptr;
}

// In forward-only mode only one block of rows is kept. The method moves along the list, passes
// over omitted rows, and fetches the next block when the list runs out. A null recBuf just moves
// the position.
void TLxRecordSet::GetNextRecord(void* recBuf) {
  if (!FUniDirectional) {
    TMemData::GetNextRecord(recBuf);
    return;
  }
  if (GetEOF()) return;
  PItemHeader item = GetBOF() || !FCurrentItem ? FFirstItem : FCurrentItem->Next;
  FBof = false;
  // Repeats because a fetched block may consist of omitted rows only; the search then goes on in
  // the next block until a visible row or the end is found.
  for (;;) {
    while (item && OmitRecord(item)) item = item->Next;
    if (item) break;
    // Forward only: the next block takes the place of the rows read so far.
    bool fetched;
    {
      // Tells FetchNextBlock to replace the old rows instead of appending. It is reset when the
      // scope is left, even on an exception, so other fetches append as usual.
      FRestartingList = true;
      auto restarted = OnScopeExit([&] { FRestartingList = false; });
      fetched = Fetch(false);
    }
    if (!fetched) {
      DropRows();
      break;
    }
    item = FFirstItem;
  }
  if (!item) {
    FCurrentItem = nullptr;
    FEof = true;
    return;
  }
  FCurrentItem = item;
  FBof = false;
  FEof = false;
  if (recBuf) GetRecord(recBuf);
}

void TLxRecordSet::GetPriorRecord(void* recBuf) {
  // Rows already passed are not kept in forward-only mode, so a step back just sets the position
  // before the first row, with no current item.
  if (FUniDirectional) {
    FBof = true;
    FCurrentItem = nullptr;
    return;
  }
  if (!ReuseLastBlock()) {
    TMemData::GetPriorRecord(recBuf);
    return;
  }
  // Moving back before the first row fetches the rows before it, block by
  // block, and goes on among them.
  if (GetBOF()) return;
  for (;;) {
    PItemHeader oldFirst = FFirstItem;
    TMemData::GetPriorRecord(recBuf);
    // Ends when a row was found, when nothing more could be fetched, or when the first item is
    // unchanged, which would otherwise repeat the loop without progress.
    if (!GetBOF() || !Fetch(true) || FFirstItem == oldFirst) return;
    FBof = false;
    // The position is put back on the old first row, so the next step back lands on the last of
    // the new rows. If the list was empty, it is put at the end instead.
    if (oldFirst) {
      FEof = false;
      FCurrentItem = oldFirst;
    } else {
      FEof = true;
      FCurrentItem = nullptr;
    }
  }
}

// After a new order, the end position is kept only if all rows are in. Otherwise further fetches
// could still deliver rows, so the end flag is dropped.
int32_t TLxRecordSet::ResetOrder() {
  const int32_t result = TMemData::ResetOrder();
  FEof = FEof && IsFetchFinished();
  return result;
}

void TLxRecordSet::CheckIndexFieldNames() {
  if (FUniDirectional) throw Exception(SUniDirectionalIndex);
}

void TLxRecordSet::InitSortColumn(TSortColumn& column) {
  TMemData::InitSortColumn(column);
  if (TLxConnection* connection = GetConnection()) column.SortOption = connection->GetDefaultSortOption();
}

// All rows are fetched before sorting, since a sort of the rows present so far would not place
// those that come later.
void TLxRecordSet::SortItems() {
  if (GetSortColumnCount() > 0) FetchAll();
  TMemData::SortItems();
}

// ---- key fields and updating table ------------------------------------------

void TLxRecordSet::FindIdentityField() {
  FIdentityField = nullptr;
  TLxTableInfo* table = GetUpdatingTableInfo();
  if (!table) return;
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    auto* field = dynamic_cast<TLxFieldDesc*>(FFields->GetItems(i));
    if (field && field->GetFieldKind() != fkCalculated && field->GetIsAutoIncrement() && field->TableInfo == table) {
      FIdentityField = field;
      return;
    }
  }
}

void TLxRecordSet::DropFieldCaches() {
  for (int i = 0; i < 2; ++i) {
    FKeyFieldsValid[i] = FDataFieldsValid[i] = false;
    FKeyFieldsCache[i].clear();
    FDataFieldsCache[i].clear();
  }
}

void TLxRecordSet::ClearFields() {
  // The cached lists point at the descriptors that go now.
  DropFieldCaches();
  FIdentityField = nullptr;
  FKeyField = nullptr;
  FDecryptedFields.clear();
  TMemData::ClearFields();
}

// Asks the OnGetKeyFields handler for the key names of the updating table and looks each one up
// without its quotes. Names that match no field are left out, so the list can be empty.
void TLxRecordSet::GetDefaultKeyFields(std::vector<TFieldDesc*>& fields, int32_t) {
  fields.clear();
  TLxTableInfo* table = GetUpdatingTableInfo();
  if (!table || !OnGetKeyFields) return;
  std::string names;
  OnGetKeyFields(table->GetTableName(), names);
  std::vector<std::string> list;
  FCommandRef->GetSQLInfo().NamesToList(names, list, true);
  for (const std::string& name : list) {
    std::string unquoted;
    FCommandRef->GetSQLInfo().NormalizeName(name, false, true, unquoted);
    if (TFieldDesc* f = FindField(unquoted)) fields.push_back(f);
  }
}

void TLxRecordSet::FindKeyField() {
  FKeyField = nullptr;
  // Only the first name in the list is used. Without a semicolon, find gives npos and substr takes
  // the whole text.
  const std::string first = TrimBlanks(FKeyFields.substr(0, FKeyFields.find(';')));
  if (first.empty()) return;
  std::string unquoted;
  FCommandRef->GetSQLInfo().NormalizeName(first, false, true, unquoted);
  FKeyField = dynamic_cast<TLxFieldDesc*>(FindField(unquoted));
}

namespace {

bool SameFieldName(const std::string& a, const std::string& b, bool exact) {
  return exact ? a == b : FoldName(a) == FoldName(b);
}

// The fields a result delivers: neither calculated nor attributes.
bool IsResultField(const TFieldDesc* field) {
  return field->GetFieldKind() != fkCalculated && !field->GetHasParent();
}

}  // namespace

// Each delivered field in own must be in received, in any order. Extra received fields are
// accepted.
void TLxRecordSet::CheckReceivedFields(const TFieldDescs& received, const TFieldDescs& own) {
  const bool exact = ExactFieldNames();
  for (int32_t i = 0; i < own.Count(); ++i) {
    const TFieldDesc* field = own.GetItems(i);
    if (!IsResultField(field)) continue;
    bool found = false;
    for (int32_t j = 0; j < received.Count() && !found; ++j)
      found = IsResultField(received.GetItems(j)) &&
              SameFieldName(received.GetItems(j)->GetActualName(), field->GetActualName(), exact);
    if (!found) throw Exception(Format("Field %s not found", field->GetName()));
  }
}

// A stricter check than CheckReceivedFields: the fields must also match in order. With own A, B
// and received A, C, B, the other method finds both, while this one compares B with C and throws.
// Extra fields after the last match are accepted.
void TLxRecordSet::CheckReceivedFieldsEx(const TFieldDescs& received, const TFieldDescs& own) {
  const bool exact = ExactFieldNames();
  int32_t j = 0;
  for (int32_t i = 0; i < own.Count(); ++i) {
    const TFieldDesc* field = own.GetItems(i);
    if (!IsResultField(field)) continue;
    while (j < received.Count() && !IsResultField(received.GetItems(j))) ++j;
    if (j >= received.Count() || !SameFieldName(received.GetItems(j)->GetActualName(), field->GetActualName(), exact))
      throw Exception(Format("Field %s not found", field->GetName()));
    ++j;
  }
}

// Chooses the key in this order: the names in FKeyFields, then the identity field, then the
// default key. The result is cached separately for refresh and other uses, and SetProp and
// ClearFields drop it when its sources change.
void TLxRecordSet::GetKeyFieldDescs(std::vector<TFieldDesc*>& fields, bool forRefresh) {
  const int i = forRefresh ? 1 : 0;
  if (FKeyFieldsValid[i]) {
    fields = FKeyFieldsCache[i];
    return;
  }
  fields.clear();
  if (!FKeyFields.empty()) {
    size_t start = 0;
    while (start <= FKeyFields.size()) {
      size_t end = FKeyFields.find(';', start);
      if (end == std::string::npos) end = FKeyFields.size();
      std::string name = TrimBlanks(FKeyFields.substr(start, end - start));
      start = end + 1;
      if (name.empty()) continue;
      std::string unquoted;
      FCommandRef->GetSQLInfo().NormalizeName(name, false, true, unquoted);
      fields.push_back(FieldByName(unquoted));
    }
  } else if (!FIdentityField) {
    GetDefaultKeyFields(fields, i);
  } else {
    fields.push_back(FIdentityField);
  }
  FKeyFieldsCache[i] = fields;
  FKeyFieldsValid[i] = true;
}

// Index 0 gives only fields of the updating table, any other index those of all tables.
// Calculated, read-only and identity fields are left out. Without an updating table the list for
// index 0 is empty.
void TLxRecordSet::GetDataFields(std::vector<TFieldDesc*>& fields, int32_t index) {
  const int i = index == 0 ? 0 : 1;
  if (FDataFieldsValid[i]) {
    fields = FDataFieldsCache[i];
    return;
  }
  fields.clear();
  TLxTableInfo* table = GetUpdatingTableInfo();
  for (int32_t n = 0; n < FFields->Count(); ++n) {
    TFieldDesc* f = FFields->GetItems(n);
    if (f->GetFieldKind() == fkCalculated || f == FIdentityField || f->GetReadOnly()) continue;
    TFieldDesc* top = GetTopField(f);
    if (i == 0) {
      auto* lx = dynamic_cast<TLxFieldDesc*>(top);
      if (!lx || !lx->TableInfo || lx->TableInfo != table) continue;
    }
    // Several attributes can share one top field, so it is added only once.
    if (std::find(fields.begin(), fields.end(), top) == fields.end()) fields.push_back(top);
  }
  FDataFieldsCache[i] = fields;
  FDataFieldsValid[i] = true;
}

void TLxRecordSet::GetKeyAndDataFields(std::vector<TFieldDesc*>& keyFields, std::vector<TFieldDesc*>& dataFields,
                                       bool forRefresh) {
  GetKeyFieldDescs(keyFields, forRefresh);
  GetDataFields(dataFields, 0);
}

// ---- property codes ---------------------------------------------------------

bool TLxRecordSet::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prUniDirectional:
      FUniDirectional = value.AsBoolean();
      // Fetching everything at once and forward-only reading exclude each other. Setting this
      // turns FFetchAll off, and prFetchAll below cannot turn it on while forward-only is set.
      if (FUniDirectional) FFetchAll = false;
      return true;
    case prFetchRows: {
      const int32_t rows = value.AsInteger();
      if (rows != FFetchRows) {
        // The native buffer belongs to the old row count, so it is released before the new count
        // applies.
        ClearFetchState();
        FFetchRows = rows;
      }
      return true;
    }
    case prFetchAll:
      if (!FFetchAllLocked) FFetchAll = value.AsBoolean() && !FUniDirectional;
      return true;
    case prLockFetchAll:
      FFetchAllLocked = value.AsBoolean();
      return true;
    case prAllowLongStrings:
      FAllowLongStrings = value.AsBoolean();
      return true;
    case prNoExtStrings:
      FNoExtStrings = value.AsBoolean();
      return true;
    case prIndexFieldNames:
      SetIndexFieldNames(value.AsString());
      return true;
    case prCode30:
      FCode30 = value.AsBoolean();
      return true;
    case prFieldOrigins:
      FFieldOrigins = value.AsBoolean();
      return true;
    case prFieldDefaults:
      FFieldDefaults = value.AsBoolean();
      return true;
    case prFieldKeys:
      FFieldKeys = static_cast<uint8_t>(value.AsInteger());
      return true;
    case prCode41:
      return true;
    case prCode42:
      FCode42 = value.AsString();
      return true;
    case prCode81:
      FCode81 = value.AsBoolean();
      return true;
    case prCode82:
      FCode82 = value.AsBoolean();
      return true;
    case prKeyFields:
      FKeyFields = value.AsString();
      // The cached key lists came from the old names, so both are marked as invalid and are
      // rebuilt on the next request.
      FKeyFieldsValid[0] = FKeyFieldsValid[1] = false;
      return true;
    case prUpdatingTable: {
      FUpdatingTable = value.AsString();
      DropFieldCaches();
      FUpdatingTableIndex = -1;
      FIdentityField = nullptr;
      // While closed, only the name is stored and the index stays at -1, because the tables of the
      // query are looked up only when it is active.
      if (!FActive) return true;
      std::string name;
      FCommandRef->GetSQLInfo().NormalizeName(FUpdatingTable, FCommandRef->GetQuoteNames(), false, name);
      FUpdatingTableAdded = false;
      if (FTablesInfo->GetCount() > 0) {
        // An empty name chooses the first table. Otherwise the name is tried as a table name, then
        // as an alias, then through FindTableByName, and an exception is raised if none of them
        // finds it.
        if (name.empty()) {
          FUpdatingTableIndex = 0;
        } else {
          int32_t index = FTablesInfo->IndexOfName(name);
          if (index < 0) index = FTablesInfo->IndexOfAlias(name);
          if (index < 0) index = FindTableByName(name);
          if (index < 0) throw Exception(Format(SWrongUpdatingTable, name));
          FUpdatingTableIndex = index;
        }
      } else if (!name.empty()) {
        // With no tables known, the given name is added as the only entry. FUpdatingTableAdded
        // records that it came from here and not from the query.
        FTablesInfo->AddNew()->SetTableName(name);
        FUpdatingTableAdded = true;
        FUpdatingTableIndex = 0;
      }
      // Runs last because it depends on the index chosen above.
      FindIdentityField();
      return true;
    }
    case prCode86:
      FCode86 = value.AsString();
      return true;
    case prCode87:
      FCode87 = value.AsBoolean();
      return true;
    case prTrackChangedFields:
      FTrackChangedFields = value.AsBoolean();
      return true;
    default:
      LX_UNKNOWN_PROP(prop);
  }
}

bool TLxRecordSet::GetProp(int32_t prop, Variant& value) const {
  switch (prop) {
    case prFetchAll:
      value = FFetchAll;
      return true;
    case prCode30:
      value = FCode30;
      return true;
    case prFieldOrigins:
      value = FFieldOrigins;
      return true;
    case prFieldDefaults:
      value = FFieldDefaults;
      return true;
    case prFieldKeys:
      value = static_cast<int32_t>(FFieldKeys);
      return true;
    case prCode81:
      value = FCode81;
      return true;
    case prCode82:
      value = FCode82;
      return true;
    case prKeyFields:
      value = FKeyFields;
      return true;
    case prTrackChangedFields:
      value = FTrackChangedFields;
      return true;
    default:
      LX_UNKNOWN_PROP(prop);
  }
}

// ---- values through the map rules -------------------------------------------

namespace {

std::string MappingErrorText(TLxRecordSet& rs, TFieldDesc* field, TConvertStatus status, const Variant& value) {
  std::string text;
  // The value is only decoration for the message. If it cannot be shown as text, the message is
  // built with an empty one, so the mapping error is still reported.
  try {
    text = value.AsString();
  } catch (const std::exception&) {
    text.clear();
  }
  return "Field: " + field->GetName() + "\r\n" + ConvertStatusMessage(status, text);
  (void)rs;
}

}  // namespace

// Reads a value through the field's converter, from its stored type to its mapped type. Fields
// without a converter, and calls with needConvert off, go to the base class. The error is raised
// only if the map rule does not ignore errors.
void TLxRecordSet::GetMappedFieldData(TFieldDesc* field, void* valuePtr, int32_t& len, void* dest, bool needConvert,
                                      int32_t destSize) {
  // A plain read needs no look at the field's mapping.
  auto* lx = needConvert ? dynamic_cast<TLxFieldDesc*>(field) : nullptr;
  if (!lx || !lx->Converter) {
    TMemData::GetMappedFieldData(field, valuePtr, len, dest, needConvert, destSize);
    return;
  }
  // The qualified calls to TFieldDesc give the stored type and length, while the plain calls on
  // the field give the mapped ones.
  const uint16_t storedType = lx->TFieldDesc::GetDataType();
  TDateTimeBuffer buffer;
  TConvertInfo& info = FConvertInfo;
  info = TConvertInfo();
  info.StringHeap = FStringHeap;
  info.Source = CreateDateTimeBuffer(valuePtr, storedType, true, buffer);
  info.SourceOffset = 0;
  // Only types with a length of their own use the length passed in; for the others the declared
  // length of the field is taken.
  info.SourceLen = GetClass().HasLengthDataType(storedType) ? len : lx->TFieldDesc::GetLength();
  info.SourceScale = lx->GetScale();
  info.Dest = dest;
  info.DestOffset = 0;
  info.DestLen = lx->GetLength();
  // A negative destSize means no limit. With a mapped length of 50 and a destSize of 20, the
  // converter is told 20.
  if (destSize >= 0) info.DestLen = std::min(info.DestLen, destSize);
  info.DestScale = lx->MappedScale;
  info.IgnoreConvertErrors = lx->MapRule && lx->MapRule->IgnoreErrors;
  if (lx->MapRule) info.Format = lx->MapRule->Format;
  info.FormatSettings = nullptr;
  const TConvertStatus status = lx->Converter->GetDataConverter(info);
  if (status == csSuccess || info.IgnoreConvertErrors) {
    len = lx->MappedHasLength ? info.DestLen : 0;
    return;
  }
  // The stored value is read again for the message. A second failure here is dropped so that it
  // does not hide the mapping error.
  Variant v;
  try {
    GetDataAsVariant(info.Source == buffer.Bytes ? valuePtr : valuePtr, len, storedType, field->GetSubDataType(),
                     field->GetHasParent(), field->GetFixed(), v, false);
  } catch (const std::exception&) {
  }
  throw EDataMappingError(MappingErrorText(*this, field, status, v));
}

// The reverse of GetMappedFieldData: source holds the mapped form and the record receives the
// stored form, so the lengths and scales change sides.
void TLxRecordSet::PutMappedFieldData(TFieldDesc* field, void* valuePtr, void* lengthPtr, const void* source,
                                      int32_t len, bool needConvert, bool noRound) {
  auto* lx = dynamic_cast<TLxFieldDesc*>(field);
  if (!needConvert || !lx || !lx->Converter) {
    TMemData::PutMappedFieldData(field, valuePtr, lengthPtr, source, len, needConvert, noRound);
    return;
  }
  const uint16_t storedType = lx->TFieldDesc::GetDataType();
  TDateTimeBuffer buffer;
  TConvertInfo& info = FConvertInfo;
  info = TConvertInfo();
  info.StringHeap = FStringHeap;
  info.Source = const_cast<void*>(source);
  info.SourceOffset = 0;
  info.SourceLen = lx->MappedHasLength ? len : lx->GetLength();
  info.SourceScale = lx->MappedScale;
  // For dates and times the converter writes to the local buffer, and the record gets the value
  // only at the end, after the status check. A failed conversion that is not ignored leaves the
  // old date bytes in place.
  info.Dest = CreateDateTimeBuffer(valuePtr, storedType, false, buffer);
  info.DestOffset = 0;
  info.DestLen = lx->TFieldDesc::GetLength();
  info.DestScale = lx->GetScale();
  info.IgnoreConvertErrors = lx->MapRule && lx->MapRule->IgnoreErrors;
  if (lx->MapRule) info.Format = lx->MapRule->Format;
  info.FormatSettings = nullptr;
  const TConvertStatus status = lx->Converter->PutDataConverter(info);
  const bool hasLength = GetClass().HasLengthDataType(storedType);
  if (status != csSuccess && !info.IgnoreConvertErrors) {
    // The length word is set to 0 before the error is raised, so a partly converted value is not
    // read with a length that does not fit it.
    if (hasLength && lengthPtr) WriteSlotWord(lengthPtr, 0);
    Variant v;
    try {
      GetDataAsVariant(source, len, lx->GetDataType(), field->GetSubDataType(), true, field->GetFixed(), v, false);
    } catch (const std::exception&) {
    }
    throw EDataMappingError(MappingErrorText(*this, field, status, v));
  }
  // A negative length from the converter is stored as 0, because the cast to 16 bits would turn -1
  // into 65535.
  if (hasLength && lengthPtr) WriteSlotWord(lengthPtr, static_cast<uint16_t>(std::max(info.DestLen, 0)));
  PutDateTimeBuffer(buffer, valuePtr, storedType);
}

// Returns a pointer to the value in its mapped form and changes dataType to match. Without a
// converter the base class works on the stored form. With one, the value is converted into newly
// allocated native memory.
void* TLxRecordSet::GetMappedDataBuf(TFieldDesc* field, void* valuePtr, int32_t& len, uint16_t& dataType,
                                     bool& hasParent, bool& fixed, bool& owned) {
  auto* lx = dynamic_cast<TLxFieldDesc*>(field);
  if (!lx || !lx->Converter) {
    // The stored form of the value.
    if (lx) dataType = lx->TFieldDesc::GetDataType();
    return TMemData::GetMappedDataBuf(field, valuePtr, len, dataType, hasParent, fixed, owned);
  }
  const uint16_t target = lx->Converter->TargetType;
  const int32_t size = GetClass().GetFieldSizeByType(target, lx->GetLength());
  // At least 8 bytes plus 2 spare ones are allocated and set to zero: a 4-byte value gets 10
  // bytes. The size passed to the conversion leaves out the spare two.
  void* buf = Marshal::AllocHGlobal(std::max(size, 8) + 2);
  std::memset(buf, 0, static_cast<size_t>(std::max(size, 8) + 2));
  try {
    GetMappedFieldData(field, valuePtr, len, buf, true, std::max(size, 8));
  } catch (...) {
    // The caller does not receive the pointer when the conversion throws, so the memory has to be
    // released here.
    Marshal::FreeHGlobal(buf);
    throw;
  }
  dataType = target;
  hasParent = true;  // the value stands alone, without a length word
  owned = false;
  return buf;
}
