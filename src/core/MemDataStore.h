// The in-memory data engine: the record store and its cached updates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/MemDataBlocks.h"
#include "core/MemDataRecordSet.h"

// An entry of the cached-updates list: a changed row and, once a
// modification of it was applied, its values from before that apply.
class TCacheItem : public TObject {
 public:
  LX_CLASS(TCacheItem, TObject)
  TCacheItem() = default;
  PItemHeader Item = nullptr;
  PItemHeader OriginalItem = nullptr;  // owned by the store
  TCacheItem* Next = nullptr;
};

// Update kinds, as a set of bits for ApplyUpdates.
enum : uint8_t { ukModify = 0, ukInsert = 1, ukDelete = 2 };
constexpr uint8_t AllUpdateKinds = 7;
// Apply actions the hook may answer.
enum : uint8_t { uaSkip = 2, uaRetry = 3, uaDefer = 6 };

// The in-memory record store: rows in items of record blocks, linked in row
// order, with navigation, record numbers, bookmarks, editing and visibility.
// The access layer's record set derives from it: its fetch appends items
// behind LastItem and renumbers them (RenumberItems), and it answers
// FetchNext when navigation runs past the last row fetched so far.
class TMemData : public TData {
 public:
  LX_CLASS(TMemData, TData)
  TMemData();
  ~TMemData() override;

  void ShareData(TData* source) override;
  void ReleaseSource() override;
  void Reopen() override;
  void InitFields() override;

  bool GetEOF() override { return !FCurrentItem && FEof; }
  bool GetBOF() override { return !FCurrentItem && FBof; }
  int32_t GetRecordNo() override;
  // Makes the visible row of that number current, fetching further rows
  // when it lies beyond the rows fetched; nothing when there is none.
  void SetRecordNo(int32_t recNo) override;
  void SetToBegin() override;
  void SetToEnd() override;

  void GetRecord(void* recBuf) override;
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  void PutRecord(void* recBuf) override;
  void AppendRecord(void* recBuf) override;
  void InsertRecord(void* recBuf) override;
  void UpdateRecord(void* recBuf) override;
  void DeleteRecord() override;
  void PostRecord(void* recBuf) override;

  void GetBookmark(TRecBookmark& bookmark) override;
  void SetToBookmark(const TRecBookmark* bookmark) override;
  bool BookmarkValid(const TRecBookmark* bookmark) override;
  int32_t CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2) override;
  int32_t ResetOrder() override;
  void SetFilterRecBuf(void* recBuf) override;

  // ---- cached updates ----
  bool GetUpdatesPending() override;
  void SetUpdateRecordTypes(TUpdateRecordTypes value) override;
  uint8_t GetUpdateStatus() override;
  uint8_t GetUpdateResult() override;
  bool GetIsChanged() override;
  void ApplyUpdates(uint8_t updateKinds) override;
  void CommitUpdates() override;
  void CancelUpdates() override;
  void RestoreUpdates() override;
  void RevertRecord() override;
  void GetOldRecord(void* recBuf) override;
  TCacheItem* GetCacheFirst() const { return FCacheFirst; }

  // Asks for more rows; true when some were added. A clone asks its source.
  virtual bool FetchNext(bool backward);
  virtual void InitItem(PItemHeader item);
  // Unlinks the item, releases its values and returns it to BlockMan.
  virtual void RemoveItem(PItemHeader item);
  // Called before a sort order text is parsed; a record set that cannot
  // be sorted raises here.
  virtual void CheckIndexFieldNames() {}

  // ---- sort order ----
  // The sort order text: fields separated by ";" or ",", each followed
  // by at most one of DESC/ASC and one of CIS/CS/BIN; "[...]" encloses a
  // name with blanks. Setting it on an active store sorts the rows.
  const std::string& GetIndexFieldNames() const { return FIndexFieldNames; }
  virtual void SetIndexFieldNames(const std::string& text);
  // Rebuilds the sort columns from IndexFieldNames; raises "Field %s not
  // found" and "Invalid IndexFieldNames format!".
  void ParseIndexFieldNames();
  virtual void InitSortColumn(TSortColumn& column);
  void ClearSortColumns();
  int32_t GetSortColumnCount() const { return FSortColumns ? FSortColumns->Count() : 0; }
  TSortColumn* GetSortColumn(int32_t index) const {
    return static_cast<TSortColumn*>(FSortColumns->GetObject(index));
  }
  // Sorts the rows by the sort columns (stable: rows of equal keys keep
  // their order), or restores the natural order when there are none.
  virtual void SortItems();
  // -1, 0 or 1 for two records by all sort columns.
  int32_t CompareRecords(void* recBuf1, void* recBuf2);
  // Moves the current row towards the end (direction > 0) or the start
  // (< 0) by neighbour exchanges to its sort position.
  void MoveCurrentItem(int32_t direction);
  void ClearFields() override;

  bool GotoItem(PItemHeader item);
  PItemHeader GetCurrentItem() const { return FCurrentItem; }
  PItemHeader GetFirstItem() const { return FFirstItem; }
  PItemHeader GetLastItem() const { return FLastItem; }
  TBlockManager& GetBlockMan() const { return *FBlockMan; }
  int32_t GetDataID() const { return FDataID; }
  // The row is hidden (by its cached-update status or the filters).
  bool OmitRecord(PItemHeader item);
  // Renumbering: mode 0 after an insert, 1 after a delete, 2 all rows.
  void ReorderItems(PItemHeader item, int32_t mode);
  // Numbers the rows from fromItem on (after a fetch appended them).
  void RenumberItems(PItemHeader fromItem, bool noCount, bool backward);
  void CalcFieldsForItems(PItemHeader fromItem, PItemHeader toItem);
  // Links fetched items (already holding their records) behind the last
  // row, in order: first .. last through their Next links. Does not number.
  void AppendItems(PItemHeader first, PItemHeader last);

 protected:
  void InitData() override;
  void FreeData() override;
  void CreateDataObjects() override;
  void FreeDataObjects() override;
  void SyncFromSource() override;
  void ReadCurrentRecord(void* recBuf) override;
  void InternalInsert(void* recBuf);
  void InternalDeleteItem();
  // Cached-updates bookkeeping of an edit of the current row (before its
  // new values are stored) and of its deletion.
  void CacheEdit();
  void CacheDelete();
  void AddCacheItem(PItemHeader item);
  void RemoveCacheItem(PItemHeader item);
  void FreeCacheItem(TCacheItem* entry);
  void RevertItem(PItemHeader item);
  void RestoreFromRollback(PItemHeader item);
  // A new item outside the row list holding a copy of the record with
  // references of its own.
  PItemHeader CopyItem(PItemHeader source);
  void FreeCopy(PItemHeader item);
  void FreeCacheItems();
  // A row's visibility changed after it was written: count and renumber.
  void VisibilityChanged(PItemHeader item, bool wasVisible);

  int32_t FDataID = 0;
  // Owned unless this is a clone (then its source's).
  TLxObjectList* FSortColumns = nullptr;
  std::string FIndexFieldNames;
  bool FOriginalOrderSaved = false;
  PItemHeader FFirstItem = nullptr;
  PItemHeader FLastItem = nullptr;
  PItemHeader FCurrentItem = nullptr;
  TBlockManager* FBlockMan = nullptr;
  TCacheItem* FCacheFirst = nullptr;  // owned unless a clone
  TCacheItem* FCacheLast = nullptr;

 private:
  void CreateOwnDataObjects();
  PItemHeader NewItem();
  // The record store that owns the shared rows (this one unless a clone).
  TMemData* DataOwner();
  // Calls visit for the owner of the shared rows and every clone below it.
  void ForEachSharer(const std::function<void(TMemData*)>& visit);
  static void VisitSharers(TMemData* node, const std::function<void(TMemData*)>& visit);
  // A clone that changed the shared list hands its ends, count and offset
  // to its source and the other clones.
  void ShareListState();
  // Exchanges an item with its successor in the row list.
  void SwapWithNext(PItemHeader item);
  // Stable merge sort of the row list; before(a, b) > 0 puts b first.
  void SortList(const std::function<int32_t(PItemHeader, PItemHeader)>& compare);
  void FreeSortBuffers();
  void* FFilterScratch = nullptr;
  void* FSortBuf1 = nullptr;
  void* FSortBuf2 = nullptr;
};
