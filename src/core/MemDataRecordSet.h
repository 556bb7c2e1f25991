// The in-memory data engine: the abstract record set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/MemDataBlobs.h"
#include "core/MemDataBlocks.h"
#include "core/MemDataFields.h"
#include "core/MemDataFilter.h"
#include "core/MemDataObjects.h"
#include "platform/Delegate.h"
#include "platform/SyncObjs.h"
#include "platform/Variant.h"

// ---------------------------------------------------------------------------
// Record sets

class TData;
class TMemData;

// The events of a record set's owner (delegates of platform/Delegate.h).
using TDataNotifyEvent = TDelegate<void>;
// Called with a record buffer.
using TDataRecordEvent = TDelegate<void, void*>;
// A row predicate over a record buffer: true keeps the row visible.
using TDataFilterEvent = TDelegate<bool, void*>;
// The apply hook of cached updates: update kind, the action (starting at 0
// for each row), whether no later entry has a row of the same status.
using TDataApplyRecordEvent = TDelegate<void, uint8_t, uint8_t&, bool>;
// Fills calculated fields: (record, destination). With a destination the
// record is copied there and the destination's calculated area is filled;
// with nullptr the calculated fields of the record are filled in place.
using TDataCalcRecordEvent = TDelegate<void, void*, void*>;

// Update status and result of a row.
enum : uint8_t { usUnmodified = 0, usModified = 1, usInserted = 2, usDeleted = 3 };
enum : uint8_t { urApplied = 4, urNone = 5 };
// The set of update statuses: bit n for status n.
using TUpdateRecordTypes = uint8_t;
constexpr TUpdateRecordTypes AllUpdateRecordTypes = (1 << usUnmodified) | (1 << usModified) | (1 << usInserted);

// A position in a record store. Item and ItemSerial identify the row while
// it exists (see TBlockManager::IsLiveItem); RecNo is its record number, -1
// when there was no current row.
struct TRecBookmark {
  int32_t DataID = 0;
  PItemHeader Item = nullptr;
  int32_t RecNo = -1;
  uint64_t ItemSerial = 0;
};

// Options of a value comparison (a bit set).
enum : uint8_t {
  coCaseInsensitive = 1,  // text without regard to case
  coPartialKey = 2,       // the second value's leading part as long as the first value
  coContains = 4,         // 0 when the first value occurs in the second, else 1
  coBinary = 8,           // text by character codes instead of the locale's collation
  coNullsLast = 16,       // a null sorts after every value (else before)
};
using TCompareOptions = uint8_t;

// One column of a record store's sort order.
class TSortColumn : public TObject {
 public:
  LX_CLASS(TSortColumn, TObject)
  TSortColumn() = default;
  TFieldDesc* FieldDesc = nullptr;  // not owned
  bool DescendingOrder = false;
  uint8_t SortOption = 0;  // 0 case-sensitive, 1 case-insensitive, 2 binary
};

// Kinds of DateTimeToInternal and InternalToDateTime.
enum : int32_t {
  dtkDateTime = 0,      // 64-bit float: day number x 86400000 + milliseconds of the day
  dtkUnchanged = 1,     // the TDateTime itself
  dtkTime = 2,          // 32-bit milliseconds since midnight
  dtkDate = 3,          // 32-bit day number, 0001-01-01 being day 1
  dtkDateTimeUSec = 4,  // 64-bit integer: day number x 86400000000 + microseconds of the day
  dtkTimeUSec = 5,      // 64-bit integer: microseconds since midnight
};

// Date and time values and microseconds.
//
// A dtDate, dtTime or dtDateTime slot holds a TDateTime (days since
// 1899-12-30 in a double, the time of day counted forward from the date's
// midnight also before 1899). Everything that turns such a value into parts
// goes through one exact step: the value is split into its day and the
// fraction of the day (exact in binary floating point), and the fraction
// becomes a whole number of microseconds (rounded to the nearest). Values
// written from microseconds are composed the other way. So:
// - a time of day keeps its microseconds exactly;
// - a date-time keeps them exactly on the days a double resolves finer than
//   a microsecond: |TDateTime| < 65536, that is from 1720-07-26 through
//   2079-06-04; outside that span it is the nearest value the double holds
//   (within 20 microseconds up to the year 9999);
// - the variant reads give the stored value rounded to the microsecond
//   (never to the millisecond), and the variant writes store the variant's
//   date-time as it is;
// - the millisecond forms (kinds 0, 2, 3, those of the converters) round the
//   microseconds to the millisecond, half away from zero; the microsecond
//   forms (kinds 4 and 5) carry the microseconds.

// Microseconds since 0001-01-01 00:00 (day 1 at microsecond 0 is
// 86400000000) of a TDateTime; false for a value that is not finite or lies
// outside the years 1 to 9999.
bool DateTimeToMicroseconds(TDateTime value, int64_t& microseconds);
// The TDateTime of such a count.
TDateTime MicrosecondsToDateTime(int64_t microseconds);
// The TDateTime rounded to the microsecond (unchanged when out of range).
TDateTime RoundDateTimeToMicroseconds(TDateTime value);

// Rounding of a float to scale decimal places, half away from zero; values
// that a scale cannot change (scale <= 0, zero, denormal, |x| >= 2^50, no
// fraction at that scale) are returned unchanged.
double RoundToScale(double value, int32_t scale);

// Hooks around blocking waits (a connect, for example); both unset at load.
using TWaitProc = void (*)();
extern TWaitProc StartWaitProc;
extern TWaitProc StopWaitProc;
void StartWait();
void StopWait();

// The identity counter of record-store data: every InitData of a record
// store that is not a clone takes the next value.
extern std::atomic<int32_t> LastDataID;

// The abstract record set: field descriptors and the layout of a record
// buffer, the string heap, the life cycle (prepare, open, close, reopen,
// clones) and the virtual operations a concrete record set supplies, each
// with its base behaviour.
//
// Record buffer: the slots of the data fields in field order (a dtWideString
// slot at an even offset), one null-indicator byte per descriptor (1 = null)
// at DataSize + FieldNo - 1, rounded up to an even RecordSize; calculated
// fields and their indicators follow at RecordSize (CalcRecordSize bytes).
//
// References: each slot of a complex field (string-heap buffer, blob,
// object, variant) owns one reference. A byte copy of a record shares them
// without references: the copier then adds references (AddRefComplexFields),
// hands them over (the copy replaces the original, which is not released),
// or drops them (a scratch buffer freed with plain FreeRecBuf). Releasing a
// slot's reference always empties the slot. An edit buffer owns one
// reference of every complex value it holds: PostRecord hands them to the
// row (and releases the row's old values), CancelRecord releases them.
//
// Buffers from AllocRecBuf remember the string heap's generation, so that a
// buffer kept across a Close never releases into the heap's new contents.
//
// Construction: each class's constructor creates its own data objects (it
// runs its own part of CreateDataObjects); the most-derived destructor calls
// BeforeDestruction, which closes with the derived behaviour still in place.
class TData : public TObject {
 public:
  LX_CLASS(TData, TObject)
  TData();
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;
  ~TData() override;

  // Closes, detaches every clone (and this record set from its source) and
  // frees the data objects. Runs once; later calls do nothing.
  void BeforeDestruction();

  // The record-set class: sizes and classifications of data-type codes and
  // the descriptor class.
  virtual const TDataClass& GetClass() const { return TDataClass::Generic(); }

  // ---- life cycle ----
  virtual void Prepare();
  virtual void Unprepare();
  virtual void Open();
  virtual void Close();
  virtual void Reopen();
  virtual bool GetCanReopen() { return true; }
  bool IsClone() const { return FSource != nullptr; }
  // Shares source's data (nullptr: only closes).
  virtual void ShareData(TData* source);
  virtual void ReleaseSource();
  void AddClone(TData* clone);
  void RemoveClone(TData* clone);
  void SyncClones();
  int32_t GetCloneCount() const { return FClones ? FClones->Count() : 0; }
  TData* GetSource() const { return FSource; }

  // ---- fields and layout ----
  virtual void InitFields();
  void CallInitFields() { InitFields(); }
  virtual void ClearFields();
  virtual void InitFieldDescs();
  virtual void InitRecordSize();
  virtual int32_t GetIndicatorItemSize() const { return 1; }
  virtual int32_t GetIndicatorSize() const;
  // A new descriptor of the record-set class (the caller owns it).
  TFieldDesc* CreateFieldDesc() const { return GetClass().CreateFieldDesc(); }
  // Appends the child descriptors of a structured field.
  void CreateObjectFields(TObjectType* objectType, TFieldDesc* parent);
  TFieldDesc* FindField(std::string_view name) const { return FFields->FindField(name); }
  // Raises "Field %s not found".
  TFieldDesc* FieldByName(std::string_view name) const { return FFields->FieldByName(name); }
  void DetectBlobFields();
  void DetectComplexFields();

  // ---- record buffers ----
  // A zeroed buffer of RecordSize + CalcRecordSize bytes.
  void AllocRecBuf(void*& recBuf);
  void FreeRecBuf(void* recBuf);
  virtual void InitRecord(void* recBuf);
  void CreateComplexFields(void* recBuf, bool withBlobs);
  virtual void CreateComplexField(void* recBuf, TFieldDesc* field);
  virtual void AddRefComplexFields(void* recBuf, bool createMissing = false);
  void FreeComplexFields(void* recBuf, bool withBlobs);
  virtual void FreeComplexField(void* recBuf, TFieldDesc* field);
  void CopyComplexFields(void* source, void* dest, bool withBlobs);
  virtual void CopyComplexField(void* source, void* dest, TFieldDesc* field);

  // ---- field values (record buffer to caller and back) ----
  virtual bool GetNull(TFieldDesc* field, void* recBuf);
  virtual void SetNull(TFieldDesc* field, void* recBuf, bool value);
  virtual bool GetChanged(TFieldDesc*, void*) { return false; }
  virtual void SetChanged(TFieldDesc*, void*, bool) {}
  // Reads the field into dest in its exchange form; without dest only the
  // null test. destSize: the bytes dest holds, -1 when the caller sized it
  // by the field (Length + 1 characters of text, or the stored length + 1
  // when that is longer). Text that does not fit raises; nothing is cut.
  virtual void GetField(TFieldDesc* field, void* recBuf, void* dest, int32_t& len, bool needConvert, bool& isBlank,
                        int32_t destSize = -1);
  // Writes a value in its exchange form; nullptr source makes the field null. A
  // value longer than the field raises and leaves the record unchanged.
  virtual void PutField(TFieldDesc* field, void* recBuf, const void* source, int32_t len, bool needConvert = false,
                        bool noRound = false);
  virtual void GetMappedFieldData(TFieldDesc* field, void* valuePtr, int32_t& len, void* dest, bool needConvert,
                                  int32_t destSize = -1);
  virtual void PutMappedFieldData(TFieldDesc* field, void* valuePtr, void* lengthPtr, const void* source,
                                  int32_t len, bool needConvert, bool noRound);
  virtual void* GetMappedDataBuf(TFieldDesc* field, void* valuePtr, int32_t& len, uint16_t& dataType,
                                 bool& hasParent, bool& fixed, bool& owned);
  void* GetFieldValuePtr(void* recBuf, TFieldDesc* field, int32_t& len, uint16_t& dataType, bool& hasParent,
                         bool& fixed, bool& isNull, bool& owned);
  // The bytes GetField writes into a destination for this record's value.
  int32_t GetFieldValueSize(TFieldDesc* field, void* recBuf);
  // Raises when the stored length of a field's value exceeds what its slot
  // (or heap buffer) holds: a damaged record is never read past its end.
  void CheckStoredValueLength(TFieldDesc* field, void* recBuf);
  virtual void GetChildField(TFieldDesc* field, void* recBuf, void*& valuePtr, int32_t& len, bool& isBlank,
                             bool& owned);
  virtual void SetChildField(TFieldDesc* field, void* recBuf, const void* valuePtr, int32_t len);
  virtual bool GetChildFieldIsNull(TFieldDesc* field, void* recBuf);
  // The dotted path of an attribute field below its top-level field.
  std::string GetChildFieldPath(TFieldDesc* field) const;
  // The top-level field of an attribute field.
  static TFieldDesc* GetTopField(TFieldDesc* field);
  static void DateTimeToInternal(const void* source, void* dest, int32_t kind);
  static void InternalToDateTime(const void* source, void* dest, int32_t kind);

  // ---- field values as variants ----
  virtual void GetDataAsVariant(const void* valuePtr, int32_t len, uint16_t dataType, uint16_t subDataType,
                                bool hasParent, bool fixed, Variant& value, bool useOldValue);
  virtual void PutDataAsVariant(void* valuePtr, void* lengthPtr, uint16_t dataType, int32_t lengthLimit,
                                int32_t scale, bool hasParent, const Variant& value, bool noRound);
  virtual void GetFieldAsVariantRaw(TFieldDesc* field, void* recBuf, Variant& value, bool useOldValue = false);
  virtual void GetFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useOldValue = false,
                                 bool mapExtTypes = false);
  virtual void GetMappedDataAsVariant(TFieldDesc* field, void* valuePtr, int32_t len, Variant& value,
                                      bool useOldValue = false, bool mapExtTypes = false);
  virtual void PutFieldAsVariant(TFieldDesc* field, void* recBuf, const Variant& value, bool noRound = false);

  // ---- blobs and objects by field ----
  // Raises "Field is not BLOB".
  TBlob* GetBlob(TFieldDesc* field, void* recBuf);
  // The slot receives the blob (the caller hands over its reference).
  void SetBlob(TFieldDesc* field, void* recBuf, TBlob* blob);
  int64_t GetBlobSize(TFieldDesc* field, void* recBuf, bool asWide = false, bool oldValue = false);
  TSharedObject* GetFieldObject(TFieldDesc* field, void* recBuf);

  // ---- value comparison ----
  // -1, 0 or 1 for two raw values, each given as the address of its slot
  // data (for heap-held and shared values: the slot holding the address),
  // its length (the length word; 0 where a type has none) and data type.
  // fixed: the field is of fixed length (decides which trimming applies).
  virtual int32_t CompareValues(const void* value1, int32_t len1, uint16_t type1, const void* value2,
                                int32_t len2, uint16_t type2, TCompareOptions options, bool fixed);
  // -1, 0 or 1 for one field of two records; nulls first unless coNullsLast.
  int32_t CompareFields(void* recBuf1, void* recBuf2, bool useMapping, TCompareOptions options,
                        TFieldDesc* field);
  // CIS gives coCaseInsensitive, BIN coBinary, anything else nothing.
  virtual TCompareOptions GetSortOptionsMask(const TSortColumn& column) const;

  // ---- navigation, records and editing ----
  virtual bool GetEOF() { return FEof; }
  virtual bool GetBOF() { return FBof; }
  virtual int32_t GetRecordCount() { return FRecordCount; }
  virtual int32_t GetRecordNo() { return -1; }
  virtual void SetRecordNo(int32_t) {}
  virtual void SetToBegin();
  virtual void SetToEnd();
  // The abstract record operations; TData has none (they raise).
  virtual void GetRecord(void* recBuf);
  virtual void GetNextRecord(void* recBuf);
  virtual void GetPriorRecord(void* recBuf);
  virtual void PutRecord(void* recBuf);
  virtual void AppendRecord(void* recBuf);
  virtual void InsertRecord(void* recBuf);
  virtual void UpdateRecord(void* recBuf);
  virtual void DeleteRecord();
  virtual void StoreRecord(void* recBuf);
  virtual void PostRecord(void* recBuf);
  virtual void CancelRecord(void* recBuf);
  virtual void RecordHook(void*, bool) {}
  virtual void ForwardOnlyRelease(void*) {}
  virtual bool ForwardOnlyCheck(void*, int32_t, bool flag) { return flag; }
  virtual void GetBookmark(TRecBookmark& bookmark);
  virtual void SetToBookmark(const TRecBookmark* bookmark);
  virtual bool BookmarkValid(const TRecBookmark* bookmark);
  virtual int32_t CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2);
  virtual void SetFilterRecBuf(void*) {}

  // ---- filter evaluation (MemDataFilter.cpp) ----
  // The value of a node for the record at FilterRecBuf; calcFieldRead
  // (False on the first call) becomes True once a calculated field is read.
  virtual void EvalNode(TExpressionNode* node, bool& calcFieldRead, Variant& result);
  virtual void Eval(TExpressionNode* node, bool& calcFieldRead, Variant& result);
  // A filter function (nkLower .. nkTrimRight) applied to a value.
  virtual Variant ApplyFilterFunction(uint8_t kind, const Variant& value);
  // The truth of a tree for a record (FilterRecBuf points at it meanwhile).
  bool EvalFilter(TExpressionNode* root, void* recBuf);

  // ---- cached updates (the store's own versions are empty here) ----
  virtual uint8_t GetUpdateStatus() { return usUnmodified; }
  virtual uint8_t GetUpdateResult() { return urNone; }
  virtual bool GetIsChanged() { return false; }
  virtual bool GetUpdatesPending() { return false; }
  virtual void SetUpdateRecordTypes(TUpdateRecordTypes value) { FUpdateRecordTypes = value; }
  virtual void SetApplyBuffers(void* newRecBuf, void* oldRecBuf) {
    FNewRecBuf = newRecBuf;
    FOldRecBuf = oldRecBuf;
  }
  virtual void ApplyUpdates(uint8_t) {}
  virtual void CommitUpdates() {}
  virtual void CancelUpdates() {}
  virtual void RestoreUpdates() {}
  virtual void RevertRecord() {}
  virtual void GetOldRecord(void*) {}
  virtual int32_t ResetOrder() { return 0; }

  // ---- filter ----
  std::string GetFilterText() const { return FFilter ? FFilter->GetText() : std::string(); }
  virtual void SetFilterText(const std::string& text);
  // Rows may be hidden: cached updates, a filter event or a parsed filter.
  bool HasFilter() const;
  TFilter* GetFilter() const { return FFilter; }

  // ---- properties ----
  bool GetActive() const { return FActive; }
  bool GetPrepared() const { return FPrepared; }
  bool GetCachedUpdates() const { return FCachedUpdates; }
  void SetCachedUpdates(bool value) { FCachedUpdates = value; }
  bool GetLocalUpdate() const { return FLocalUpdate; }
  void SetLocalUpdate(bool value) { FLocalUpdate = value; }
  bool GetInApplyUpdates() const { return FInApplyUpdates; }
  bool GetAutoInitFields() const { return FAutoInitFields; }
  void SetAutoInitFields(bool value) { FAutoInitFields = value; }
  bool GetTrimFixedChar() const { return FTrimFixedChar; }
  virtual void SetTrimFixedChar(bool value) { FTrimFixedChar = value; }
  bool GetTrimVarChar() const { return FTrimVarChar; }
  virtual void SetTrimVarChar(bool value) { FTrimVarChar = value; }
  TUpdateRecordTypes GetUpdateRecordTypes() const { return FUpdateRecordTypes; }
  bool GetInPost() const { return FInPost; }
  bool GetHasBlobFields() const { return FHasBlobFields; }
  bool GetHasComplexFields() const { return FHasComplexFields; }
  int32_t GetDataSize() const { return FDataSize; }
  int32_t GetRecordSize() const { return FRecordSize; }
  int32_t GetCalcDataSize() const { return FCalcDataSize; }
  int32_t GetCalcRecordSize() const { return FCalcRecordSize; }
  void* GetFilterRecBuf() const { return FFilterRecBuf; }
  TStringHeap* GetStringHeap() const { return FStringHeap; }
  int32_t GetRecNoOffset() const { return FRecNoOffset; }
  TFieldDescs& GetFields() const { return *FFields; }
  // The connection's option that expands lone line feeds of text read from
  // records; false here.
  virtual bool GetConnectionFlag() { return false; }

  // Events.
  TDataNotifyEvent OnSourceClose;
  TDataRecordEvent OnInsertRecord;
  TDataNotifyEvent OnDeleteRecord;
  TDataRecordEvent OnUpdateRecord;
  TDataApplyRecordEvent OnApplyRecord;
  TDataNotifyEvent OnAfterRevertRecord;
  TDataNotifyEvent OnUpdatesApplied;
  TDataNotifyEvent OnCancelUpdates;
  TDataNotifyEvent OnAfterApplyUpdates;
  TDataNotifyEvent OnFieldsChanged;
  TDataFilterEvent OnFilterRange;
  TDataFilterEvent OnFilterRecord;
  TDataFilterEvent OnFilterCheck;
  TDataNotifyEvent OnFieldDescsCreated;
  TDataCalcRecordEvent OnGetCalcRecord;

 protected:
  virtual void InternalPrepare() {}
  virtual void InternalUnprepare() {}
  virtual void InternalOpen(bool /*disableInitFields*/) {}
  virtual void InternalClose() {}
  virtual void InitData();
  virtual void FreeData();
  virtual void CreateDataObjects();
  virtual void FreeDataObjects();
  virtual void SyncFromSource();
  virtual void ResyncData() { SyncFromSource(); }
  virtual void InternalInitFieldDescs() {}
  // The filter object of SetFilterText.
  virtual TFilter* CreateFilter() { return new TFilter(this, std::string()); }

  virtual void DoInsertRecord(void* recBuf) {
    if (OnInsertRecord) OnInsertRecord(recBuf);
  }
  virtual void DoDeleteRecord() {
    if (OnDeleteRecord) OnDeleteRecord();
  }
  virtual void DoUpdateRecord(void* recBuf) {
    if (OnUpdateRecord) OnUpdateRecord(recBuf);
  }
  virtual void DoAfterRevertRecord() {
    if (OnAfterRevertRecord) OnAfterRevertRecord();
  }
  virtual void DoUpdatesApplied() {
    if (OnUpdatesApplied) OnUpdatesApplied();
  }
  virtual void DoCancelUpdates() {
    if (OnCancelUpdates) OnCancelUpdates();
  }
  virtual void DoApplyRecord(uint8_t updateKind, uint8_t& action, bool lastItem) {
    if (OnApplyRecord) OnApplyRecord(updateKind, action, lastItem);
  }
  virtual void DoAfterApplyUpdates() {
    if (OnAfterApplyUpdates) OnAfterApplyUpdates();
  }
  // Copies the row being edited (the current row) into recBuf, byte for
  // byte; the base reads it with GetRecord.
  virtual void ReadCurrentRecord(void* recBuf) { GetRecord(recBuf); }

  // The null-indicator byte of a field.
  uint8_t* IndicatorPtr(TFieldDesc* field, void* recBuf) const {
    auto* rec = static_cast<uint8_t*>(recBuf);
    if (field->GetFieldKind() == fkCalculated) return rec + FRecordSize + FCalcDataSize + field->GetCalcIndex() - 1;
    return rec + FDataSize + field->GetFieldNo() - 1;
  }
  // The heap generation a buffer from AllocRecBuf was last filled under;
  // nullptr for any other buffer.
  uint64_t* RecBufGeneration(const void* recBuf);
  // A buffer from AllocRecBuf now holds values of the current heap.
  void StampRecBuf(const void* recBuf);
  // Before new references go into a buffer from AllocRecBuf whose values
  // come from an earlier heap: its heap slots are dropped (their buffers are
  // gone), then the buffer is stamped.
  void RefreshRecBuf(void* recBuf);
  void ReleaseHeapSlot(void* slot, const uint64_t* generation);
  void CloseClones();
  void ClearFilterExpression();

  bool FActive = false;
  bool FPrepared = false;
  bool FCachedUpdates = false;
  bool FLocalUpdate = false;
  bool FInApplyUpdates = false;
  void* FNewRecBuf = nullptr;
  void* FOldRecBuf = nullptr;
  bool FAutoInitFields = true;
  bool FTrimFixedChar = false;
  bool FTrimVarChar = false;
  TUpdateRecordTypes FUpdateRecordTypes = AllUpdateRecordTypes;
  bool FInPost = false;
  TFilter* FFilter = nullptr;
  bool FHasBlobFields = false;
  bool FHasComplexFields = false;
  int32_t FDataSize = 0;
  int32_t FRecordSize = 0;
  int32_t FCalcDataSize = 0;
  int32_t FCalcRecordSize = 0;
  void* FFilterRecBuf = nullptr;
  TStringHeap* FStringHeap = nullptr;
  int32_t FRecNoOffset = 0;
  int32_t FRecordCount = 0;
  bool FBof = true;
  bool FEof = true;
  TFieldDescs* FFields = nullptr;
  TData* FSource = nullptr;
  TList* FClones = nullptr;
  TCriticalSection* FCloneLock = nullptr;

 private:
  void CreateOwnDataObjects();
  void SetChildFieldValue(TFieldDesc* field, void* recBuf, const void* valuePtr, int32_t len);
  bool FDestroyed = false;
  std::unordered_map<const void*, uint64_t> FRecBufGenerations;
  // The last buffer looked up there and its entry (nullptr: not from AllocRecBuf).
  const void* FGenCacheKey = nullptr;
  uint64_t* FGenCacheValue = nullptr;
};
