// TMemData: the in-memory record store.
#include <algorithm>
#include <functional>

#include "core/CLRClasses.h"
#include "core/LxFunctions.h"
#include "core/MemData.h"
#include "platform/ScopeGuard.h"

// Keeps records as a doubly linked list of items allocated from a block manager, and moves, edits,
// filters, numbers and bookmarks them. Navigation walks the list and skips rows that OmitRecord
// hides; that verdict is cached in the item until something resets it. An edit links or unlinks an
// item, adjusts the record count, and then has ReorderItems repair the stored numbers. A clone
// uses its source's items, block manager and sort columns, so list changes are passed through the
// whole sharing tree, and pointers to an item must be moved off it before it is freed.
TMemData::TMemData() {
  CreateOwnDataObjects();
  // The data of a new record store has an identity of its own.
  FDataID = ++LastDataID;
}

TMemData::~TMemData() {
  BeforeDestruction();
  // The scratch buffer and sort buffers are released for clones too; only the block manager and
  // the sort columns depend on ownership, because a clone's pointers to them came from its source
  // in ShareData.
  Marshal::FreeHGlobal(FFilterScratch);
  FFilterScratch = nullptr;
  FreeSortBuffers();
  if (!IsClone()) {
    delete FBlockMan;
    delete FSortColumns;
  }
  FBlockMan = nullptr;
  FSortColumns = nullptr;
}

// Creates just the objects this class adds, so the constructor can use it without running
// TData::CreateDataObjects.
void TMemData::CreateOwnDataObjects() {
  FSortColumns = new TLxObjectList();
  FBlockMan = new TBlockManager();
}

void TMemData::CreateDataObjects() {
  TData::CreateDataObjects();
  CreateOwnDataObjects();
}

// On a clone the shared objects stay untouched and only the base part runs. The pointers are
// nulled after deletion so that the destructor's later delete does nothing.
void TMemData::FreeDataObjects() {
  if (!IsClone()) {
    delete FBlockMan;
    FBlockMan = nullptr;
    FreeSortBuffers();
    delete FSortColumns;
    FSortColumns = nullptr;
  }
  TData::FreeDataObjects();
}

// Resets the store to an empty list without freeing any item, so rows that must be released have
// to be released first. FBof and FEof both true is the state of an empty list.
void TMemData::InitData() {
  FFirstItem = nullptr;
  FLastItem = nullptr;
  FCurrentItem = nullptr;
  FCacheFirst = nullptr;
  FCacheLast = nullptr;
  FBof = true;
  FEof = true;
  FRecordCount = 0;
  FRecNoOffset = 0;
  FOriginalOrderSaved = false;
  // A new identity makes bookmarks taken on the former rows fail the DataID comparison, so their
  // item pointers are no longer followed. A clone keeps the identity it shares with its source.
  if (!IsClone()) FDataID = ++LastDataID;
}

void TMemData::FreeData() {
  // The rows belong to the source, so a clone just forgets them.
  if (IsClone()) {
    InitData();
    return;
  }
  // Rows are released one by one only where that frees something: heap
  // values while the heap holds separately allocated (large) buffers,
  // shared objects always; everything else goes with the heap and blocks.
  bool hasSharedObjects = false;
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    const uint16_t t = f->GetStoredDataType();
    if (f->GetIsSharedValue() && t != dtExtString && t != dtExtWideString && t != dtExtVarBytes)
      hasSharedObjects = true;
  }
  const bool largeBuffers = FStringHeap->GetHasLargeBuffers();
  const bool releaseRows = largeBuffers ? FHasComplexFields : hasSharedObjects;
  if (!largeBuffers) FStringHeap->Clear();
  if (releaseRows && FHasComplexFields) {
    // FreeComplexFields for every row, with the fields that hold a value
    // of their own looked up once.
    std::vector<TFieldDesc*> complexFields;
    for (int32_t i = 0; i < FFields->Count(); ++i) {
      TFieldDesc* f = FFields->GetItems(i);
      if (f->GetIsSharedValue() && !f->GetHasParent() && f->GetFieldKind() != fkCalculated) complexFields.push_back(f);
    }
    // FreeComplexField is called straight from a prepared list, which avoids testing the field
    // descriptions again for each row.
    auto release = [&](PItemHeader item) {
      void* rec = TBlockManager::GetRecordPtr(item);
      for (TFieldDesc* f : complexFields) FreeComplexField(rec, f);
    };
    // Rollback copies and the original items of cache entries are not reached through Next, so
    // they are visited separately. This has to happen before FreeCacheItems and FreeAllBlocks,
    // which take away the entries and records being read here.
    for (PItemHeader item = FFirstItem; item; item = item->Next) {
      release(item);
      if (item->RollbackItem) release(item->RollbackItem);
    }
    for (TCacheItem* e = FCacheFirst; e; e = e->Next)
      if (e->OriginalItem) release(e->OriginalItem);
  }
  FreeCacheItems();
  FStringHeap->Clear();
  FBlockMan->FreeAllBlocks();
  InitData();
}

// Takes over the list ends again after the source's list has changed. The clone's own current item
// is not touched here.
void TMemData::SyncFromSource() {
  if (auto* source = static_cast<TMemData*>(FSource)) {
    FOriginalOrderSaved = source->FOriginalOrderSaved;
    FFirstItem = source->FFirstItem;
    FLastItem = source->FLastItem;
  }
  TData::SyncFromSource();
}

// Makes this store show the rows of another one by copying pointers, not records. A null source
// goes to the base method and nothing else is taken over. The type is checked before the base
// call, so a wrong source is rejected before anything changes.
void TMemData::ShareData(TData* source) {
  if (source && !IsClass<TMemData>(source)) throw Exception("ShareData: the source is not a record store");
  TData::ShareData(source);
  if (!source) return;
  auto* s = static_cast<TMemData*>(source);
  FBlockMan = s->FBlockMan;
  FFirstItem = s->FFirstItem;
  FLastItem = s->FLastItem;
  FOriginalOrderSaved = s->FOriginalOrderSaved;
  FSortColumns = s->FSortColumns;
  FIndexFieldNames = s->FIndexFieldNames;
  FCacheFirst = s->FCacheFirst;
  FCacheLast = s->FCacheLast;
  // With the same identity, a bookmark taken in the source can be resolved by item pointer in the
  // clone, and the other way round.
  FDataID = s->FDataID;
  // The position is not shared: each store keeps its own current row within the common list.
  FCurrentItem = nullptr;
  FActive = true;
}

void TMemData::ReleaseSource() {
  FActive = false;
  if (!IsClone()) return;
  TData::ReleaseSource();
  // The former clone must not keep the source's rows.
  InitData();
}

void TMemData::Reopen() {
  TData::Reopen();
  // A filter changes which rows count, so visibility and numbers are rebuilt before any sorting.
  if (!GetFilterText().empty()) ResetOrder();
  if (GetSortColumnCount() > 0) SortItems();
}

void TMemData::InitFields() {
  TData::InitFields();
  // The block manager has to know the record size before NewItem asks it for items of this layout.
  FBlockMan->SetRecordSize(FRecordSize);
  ParseIndexFieldNames();
}

// ---------------------------------------------------------------------------
// Items and visibility

void TMemData::InitItem(PItemHeader item) {
  item->RollbackItem = nullptr;
  item->UpdateStatus = usUnmodified;
  item->UpdateResult = urNone;
  item->Order = 0;
  item->OriginalOrder = 0;
  item->FilterResult = 0;
}

PItemHeader TMemData::NewItem() {
  PItemHeader item;
  FBlockMan->AllocItem(item);
  InitItem(item);
  return item;
}

// Returns true for a row that must be skipped, and for null. FilterResult holds the verdict: 0 is
// not yet decided, 1 visible, 2 hidden. Code that changes the record or the filter conditions must
// set it back to 0, or the old answer keeps being returned.
bool TMemData::OmitRecord(PItemHeader item) {
  if (!item) return true;
  if (item->FilterResult != 0) return item->FilterResult == 2;
  bool visible = true;
  // FUpdateRecordTypes is a bit set indexed by update status: a status with value 2 is shown only
  // if bit 4 is set. A row that fails here is hidden without running the filters.
  if (FCachedUpdates && !(FUpdateRecordTypes & (1u << item->UpdateStatus))) {
    visible = false;
  } else if (OnFilterRange || OnFilterRecord || OnFilterCheck || (FFilter && FFilter->GetHasExpression())) {
    FFilterRecBuf = TBlockManager::GetRecordPtr(item);
    // Calculated fields lie behind the stored record, so filters that may read them get a scratch
    // copy of FRecordSize + FCalcRecordSize bytes. OnFilterCheck alone does not cause this copy,
    // and an expression does so only if it uses calculated fields.
    if (FCalcRecordSize > 0 &&
        (OnFilterRecord || OnFilterRange || (FFilter && FFilter->GetHasExpression() && FFilter->GetUsesCalcFields()))) {
      if (!FFilterScratch) FFilterScratch = Marshal::AllocHGlobal(FRecordSize + FCalcRecordSize);
      if (OnGetCalcRecord)
        OnGetCalcRecord(FFilterRecBuf, FFilterScratch);
      else
        std::memcpy(FFilterScratch, FFilterRecBuf, static_cast<size_t>(FRecordSize));
      FFilterRecBuf = FFilterScratch;
    }
    // The filters run in a fixed order and stop at the first rejection, so a later handler is not
    // called for a row that is already hidden.
    if (OnFilterRange && !OnFilterRange(FFilterRecBuf)) visible = false;
    if (visible && OnFilterRecord && !OnFilterRecord(FFilterRecBuf)) visible = false;
    if (visible && FFilter && FFilter->GetHasExpression() && !FFilter->Eval(FFilterRecBuf)) visible = false;
    if (visible && OnFilterCheck && !OnFilterCheck(FFilterRecBuf)) visible = false;
  }
  item->FilterResult = visible ? 1 : 2;
  return !visible;
}

// Moves to an item without asking whether the filter hides it. The item's Flag is read, so the
// pointer must still refer to item memory; SetToBookmark checks that with IsLiveItem first.
bool TMemData::GotoItem(PItemHeader item) {
  if (!item || item->Flag != ItemFlagUsed) return false;
  FCurrentItem = item;
  FBof = false;
  FEof = false;
  return true;
}

// The shown number is Order plus a common offset: Order 2 with offset 1 is record 3. The offset
// lets many rows shift their number without being touched.
int32_t TMemData::GetRecordNo() { return FCurrentItem ? FCurrentItem->Order + FRecNoOffset : 0; }

void TMemData::SetFilterRecBuf(void* recBuf) {
  FFilterRecBuf = recBuf ? recBuf : (FCurrentItem ? TBlockManager::GetRecordPtr(FCurrentItem) : nullptr);
}

bool TMemData::FetchNext(bool backward) {
  if (!FSource) return false;
  // A clone's rows are its source's: it asks the source and takes the list.
  const bool fetched = static_cast<TMemData*>(FSource)->FetchNext(backward);
  // The list ends are taken over even when nothing was fetched, so the clone also sees changes
  // that the source made earlier.
  SyncFromSource();
  return fetched;
}

// ---------------------------------------------------------------------------
// Navigation

void TMemData::SetToBegin() {
  FCurrentItem = nullptr;
  FBof = true;
  if (FFirstItem) FEof = false;
}

void TMemData::SetToEnd() {
  FCurrentItem = nullptr;
  FEof = true;
  if (FFirstItem) FBof = false;
}

// At either end the buffer is left as it was. If the current row is hidden or missing, the
// position moves on to the next visible row, so a read can change the current row or end at FEof.
void TMemData::GetRecord(void* recBuf) {
  if (GetBOF() || GetEOF()) return;
  if (!FCurrentItem || OmitRecord(FCurrentItem)) {
    GetNextRecord(recBuf);
    return;
  }
  FBlockMan->GetRecord(FCurrentItem, recBuf);
  StampRecBuf(recBuf);
}

void TMemData::ReadCurrentRecord(void* recBuf) {
  LX_ASSERT(FCurrentItem, "No current record");
  FBlockMan->GetRecord(FCurrentItem, recBuf);
  StampRecBuf(recBuf);
}

// Advances to the next visible row, fetching more rows when the list runs out. A null buffer moves
// the position without copying a record.
void TMemData::GetNextRecord(void* recBuf) {
  if (GetEOF()) return;
  PItemHeader item;
  if (GetBOF()) {
    FBof = false;
    item = FFirstItem;
  } else {
    item = FCurrentItem ? FCurrentItem->Next : FFirstItem;
  }
  for (;;) {
    while (item && OmitRecord(item)) item = item->Next;
    if (item) break;
    // Past the rows fetched so far: more may come.
    PItemHeader oldLast = FLastItem;
    if (!FetchNext(false)) break;
    // The old last item was saved before the fetch, so the walk resumes at the first newly linked
    // row. If the list was empty, it starts at the new first item.
    item = oldLast ? oldLast->Next : FFirstItem;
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

// Mirrors GetNextRecord but never fetches: reaching the front of the list means FBof.
void TMemData::GetPriorRecord(void* recBuf) {
  if (GetBOF()) return;
  PItemHeader item;
  if (GetEOF()) {
    FEof = false;
    item = FLastItem;
  } else {
    item = FCurrentItem ? FCurrentItem->Prev : FLastItem;
  }
  while (item && OmitRecord(item)) item = item->Prev;
  if (!item) {
    FCurrentItem = nullptr;
    FBof = true;
    return;
  }
  FCurrentItem = item;
  FBof = false;
  FEof = false;
  if (recBuf) GetRecord(recBuf);
}

// Finds a record number by walking from the first, current or last row, whichever looks nearest.
// If the number does not exist, the position stays where it was.
void TMemData::SetRecordNo(int32_t recNo) {
  if (recNo <= 0 || !FFirstItem) return;
  PItemHeader lastVisible = FLastItem;
  while (lastVisible && OmitRecord(lastVisible)) lastVisible = lastVisible->Prev;
  if (!lastVisible) return;
  // The sum is formed in 64 bits so that Order plus offset cannot overflow.
  auto numberOf = [this](PItemHeader item) { return static_cast<int64_t>(item->Order) + FRecNoOffset; };
  // A hidden current row has no number: its nearest visible predecessor
  // stands in for it.
  PItemHeader current = FCurrentItem ? FCurrentItem : FFirstItem;
  while (current && OmitRecord(current)) current = current->Prev;
  if (!current) current = FFirstItem;
  const int64_t target = recNo;
  const int64_t toCurrent = std::llabs(target - numberOf(current));
  const int64_t toLast = std::llabs(target - numberOf(lastVisible));
  PItemHeader start;
  // The target itself serves as the distance from the front. With the current row at 400 and the
  // last at 1000, target 10 starts at the first row (10 against 390 and 990), target 350 at the
  // current row (50 against 650) and target 900 at the last (500 against 100).
  if (target < toCurrent && target < toLast)
    start = FFirstItem;
  else if (toCurrent <= toLast)
    start = current;
  else
    start = lastVisible;
  // The start can be hidden only if it is the first item, so there is nothing useful behind it and
  // the walk must go forward.
  const bool forward = OmitRecord(start) || numberOf(start) < target;
  PItemHeader found = nullptr;
  PItemHeader item = start;
  if (forward) {
    while (item) {
      if (!OmitRecord(item)) {
        const int64_t n = numberOf(item);
        if (n == target) {
          found = item;
          break;
        }
        if (n > target) break;  // numbers grow along the list
      }
      PItemHeader next = item->Next;
      if (!next) {
        // Past the last row fetched: further rows may arrive.
        PItemHeader oldLast = FLastItem;
        if (!FetchNext(false)) break;
        next = oldLast ? oldLast->Next : FFirstItem;
      }
      item = next;
    }
  } else {
    for (; item; item = item->Prev) {
      if (OmitRecord(item)) continue;
      const int64_t n = numberOf(item);
      if (n == target) {
        found = item;
        break;
      }
      if (n < target) break;
    }
  }
  if (found) GotoItem(found);
}

// ---------------------------------------------------------------------------
// Record numbers

void TMemData::ReorderItems(PItemHeader item, int32_t mode) {
  if (!item) {
    if (mode != 2 || !FFirstItem) return;
    item = FFirstItem;
  }
  if (mode == 2) item = FFirstItem;
  bool forward = mode == 2;
  if (mode != 2) {
    PItemHeader neighbour = item->Next ? item->Next : item->Prev;
    if (!neighbour) {
      item->Order = OmitRecord(item) ? 0 : 1;
      FRecNoOffset = 0;
      SyncClones();
      ShareListState();
      return;
    }
    const int64_t reference = neighbour->Order;
    // The shorter side is renumbered: a neighbour in the upper half means walking to the end,
    // otherwise to the front. Walking to the front leaves the rows behind unchanged and corrects
    // them through FRecNoOffset.
    forward = reference > (static_cast<int64_t>(FRecordCount) + FRecNoOffset) / 2;
  }
  if (forward) {
    PItemHeader before = item->Prev;
    while (before && OmitRecord(before)) before = before->Prev;
    int32_t n;
    if (mode == 2 || !before) {
      n = 1;
      FRecNoOffset = 0;
    } else {
      n = before->Order + 1;
    }
    for (PItemHeader p = item; p; p = p->Next) p->Order = OmitRecord(p) ? 0 : n++;
    // After a full pass n is one past the last number given, so n - 1 is the count of visible
    // rows.
    if (mode == 2) FRecordCount = n - 1;
  } else {
    PItemHeader after = item->Next;
    while (after && OmitRecord(after)) after = after->Next;
    int32_t n;
    if (after) {
      // Example for mode 0: a row is inserted before Order 3 in a list of ten. It gets Order 2,
      // the rows before it get 1 and 0, and the offset becomes 1. They show as 3, 2 and 1, and the
      // old third row shows as 4 without being written. Mode 1 works the other way and lowers the
      // offset.
      n = after->Order - 1;
      if (mode == 1)
        --FRecNoOffset;
      else if (!OmitRecord(item))
        ++FRecNoOffset;
    } else {
      // With no visible row behind, the last visible one takes the full count as its number and no
      // offset is needed.
      n = FRecordCount;
      FRecNoOffset = 0;
    }
    for (PItemHeader p = item; p; p = p->Prev) p->Order = OmitRecord(p) ? 0 : n--;
  }
  SyncClones();
  ShareListState();
}

// Numbers a run of rows starting at fromItem. Forward, it continues from the nearest visible
// predecessor and, unless noCount is set, adds each visible row to FRecordCount; rows already
// counted must therefore be passed with noCount. Backward, it counts down from the Order that
// fromItem already holds.
void TMemData::RenumberItems(PItemHeader fromItem, bool noCount, bool backward) {
  if (!fromItem) return;
  if (backward) {
    int32_t n = fromItem->Order;
    for (PItemHeader p = fromItem; p; p = p->Prev) p->Order = OmitRecord(p) ? 0 : n--;
  } else {
    PItemHeader before = fromItem->Prev;
    while (before && OmitRecord(before)) before = before->Prev;
    int32_t n = 1;
    if (before)
      n = before->Order + 1;
    else
      FRecNoOffset = 0;
    for (PItemHeader p = fromItem; p; p = p->Next) {
      if (OmitRecord(p)) {
        p->Order = 0;
        continue;
      }
      p->Order = n++;
      if (!noCount) ++FRecordCount;
    }
  }
  SyncClones();
  ShareListState();
}

// Links a chain whose inner Next and Prev pointers are already set. Numbers, the record count and
// the other sharers are not updated here.
void TMemData::AppendItems(PItemHeader first, PItemHeader last) {
  if (!first) return;
  first->Prev = FLastItem;
  if (FLastItem)
    FLastItem->Next = first;
  else
    FFirstItem = first;
  last->Next = nullptr;
  FLastItem = last;
}

void TMemData::CalcFieldsForItems(PItemHeader fromItem, PItemHeader toItem) {
  // With a calculated part, OmitRecord supplies the values through the scratch buffer when needed.
  // Only without one are they written straight into the stored record, with null as the second
  // argument.
  if (!OnGetCalcRecord || FCalcRecordSize > 0) return;
  for (PItemHeader p = fromItem ? fromItem : FFirstItem; p; p = p->Next) {
    OnGetCalcRecord(TBlockManager::GetRecordPtr(p), nullptr);
    if (p == toItem) break;
  }
}

// Call this when the filter conditions change: it discards the cached verdicts, then renumbers and
// recounts, and returns the number of visible rows.
int32_t TMemData::ResetOrder() {
  for (PItemHeader p = FFirstItem; p; p = p->Next) p->FilterResult = 0;
  ReorderItems(nullptr, 2);
  // ReorderItems returns early on an empty list, so the count has to be cleared here.
  if (!FFirstItem) FRecordCount = 0;
  FEof = FRecordCount == 0;
  return FRecordCount;
}

// Brings count and numbers up to date after a row may have appeared or vanished. FilterResult must
// have been reset before the call, otherwise OmitRecord repeats the old verdict and nothing
// happens.
void TMemData::VisibilityChanged(PItemHeader item, bool wasVisible) {
  const bool visible = !OmitRecord(item);
  if (visible == wasVisible) return;
  if (visible) {
    ++FRecordCount;
    ReorderItems(item, 0);
  } else {
    --FRecordCount;
    ReorderItems(item, 1);
  }
}

// ---------------------------------------------------------------------------
// Editing

void TMemData::PutRecord(void* recBuf) {
  LX_ASSERT(FCurrentItem, "PutRecord without a current record");
  // New contents may pass or fail the filter differently, so the cached verdict is dropped.
  FCurrentItem->FilterResult = 0;
  FBlockMan->PutRecord(FCurrentItem, recBuf);
}

void TMemData::AppendRecord(void* recBuf) {
  // Standing at the end makes InternalInsert take its append branch.
  SetToEnd();
  InsertRecord(recBuf);
}

void TMemData::InsertRecord(void* recBuf) {
  // Without cached updates DoInsertRecord runs first, so if it throws, the list has not been
  // changed.
  if (!FCachedUpdates) DoInsertRecord(recBuf);
  InternalInsert(recBuf);
}

void TMemData::InternalInsert(void* recBuf) {
  // The row the new one goes before (nullptr: it is appended); with sort
  // columns the new row then moves by its comparison with that row.
  PItemHeader before = nullptr;
  if (!(GetEOF() || !(FCurrentItem || GetBOF()) || !FFirstItem)) before = GetBOF() ? FFirstItem : FCurrentItem;
  int32_t direction = -1;
  if (before && GetSortColumnCount() > 0) direction = CompareRecords(recBuf, TBlockManager::GetRecordPtr(before));
  PItemHeader item = NewItem();
  // The same test chose the comparison row above, so both must stay in step.
  if (GetEOF() || !(FCurrentItem || GetBOF()) || !FFirstItem) {
    // After the last row.
    item->Order = FLastItem ? FLastItem->Order + 1 : 1;
    item->Prev = FLastItem;
    item->Next = nullptr;
    if (FLastItem)
      FLastItem->Next = item;
    else
      FFirstItem = item;
    FLastItem = item;
  } else {
    // Before the current row (the first at the beginning).
    if (GetBOF()) FCurrentItem = FFirstItem;
    PItemHeader next = FCurrentItem;
    item->Next = next;
    item->Prev = next->Prev;
    if (next->Prev)
      next->Prev->Next = item;
    else
      FFirstItem = item;
    next->Prev = item;
  }
  FCurrentItem = item;
  FBof = false;
  FEof = false;
  PutRecord(recBuf);
  if (FHasBlobFields) {
    for (int32_t i = 0; i < FFields->Count(); ++i) {
      TFieldDesc* f = FFields->GetItems(i);
      if (!f->GetIsBlob() || f->GetHasParent() || f->GetFieldKind() == fkCalculated) continue;
      auto* blob = static_cast<TBlob*>(
          TSharedObject::FromHandle(ReadSlotPointer(static_cast<uint8_t*>(recBuf) + f->GetDataOffset())));
      if (blob) blob->CancelRollback();
    }
  }
  // Sorting moves the row before it is counted and numbered, so ReorderItems sees its final
  // neighbours.
  if (GetSortColumnCount() > 0) MoveCurrentItem(direction);
  if (FCachedUpdates && !FLocalUpdate) {
    item->UpdateStatus = usInserted;
    item->UpdateResult = urNone;
    AddCacheItem(item);
  }
  if (!OmitRecord(item)) ++FRecordCount;
  ReorderItems(item, 0);
}

void TMemData::UpdateRecord(void* recBuf) {
  LX_ASSERT(FCurrentItem, "UpdateRecord without a current record");
  if (!FCachedUpdates)
    DoUpdateRecord(recBuf);
  else if (!FLocalUpdate)
    CacheEdit();
  FInPost = false;
  // Both the old visibility and the comparison with the old values must be taken before PutRecord
  // overwrites the record.
  const bool wasVisible = !OmitRecord(FCurrentItem);
  const int32_t moved =
      GetSortColumnCount() > 0 ? CompareRecords(recBuf, TBlockManager::GetRecordPtr(FCurrentItem)) : 0;
  PutRecord(recBuf);
  if (moved != 0) {
    MoveCurrentItem(moved);
    // After a move the rows between the old and new place have changed number, so the whole list
    // is renumbered; this also recounts it, which makes VisibilityChanged unnecessary.
    ReorderItems(nullptr, 2);
  } else {
    VisibilityChanged(FCurrentItem, wasVisible);
  }
}

void TMemData::PostRecord(void* recBuf) {
  TDataFilterEvent range = OnFilterRange;
  // The range filter is off during the post, so an edited row that leaves the range is not hidden
  // while the post still works with it. The guard puts the handler back even if the post throws.
  OnFilterRange = TDataFilterEvent();
  {
    auto restore = OnScopeExit([this, range] { OnFilterRange = range; });
    TData::PostRecord(recBuf);
  }
  if (range && FCurrentItem) {
    // Visibility as the post left it, then again with the range filter.
    const bool wasVisible = !OmitRecord(FCurrentItem);
    FCurrentItem->FilterResult = 0;
    VisibilityChanged(FCurrentItem, wasVisible);
  }
}

void TMemData::DeleteRecord() {
  LX_ASSERT(FCurrentItem, "DeleteRecord without a current record");
  // At the last fetched row, further rows are requested first, so that the position can move to a
  // following row instead of falling back to the previous one.
  if (FCurrentItem == FLastItem) FetchNext(false);
  if (!FCachedUpdates) {
    RecordHook(TBlockManager::GetRecordPtr(FCurrentItem), false);
    DoDeleteRecord();
    InternalDeleteItem();
  } else if (FLocalUpdate) {
    InternalDeleteItem();
  } else {
    CacheDelete();
  }
}

void TMemData::InternalDeleteItem() {
  PItemHeader item = FCurrentItem;
  // Visibility is read while the item still exists; it decides whether the count drops.
  const bool wasVisible = !OmitRecord(item);
  if (FCachedUpdates) {
    // A local delete drops the row's own cache entry first; an inserted
    // row goes with its revert.
    const bool inserted = item->UpdateStatus == usInserted;
    RevertRecord();
    // Only the pointer is compared here, because the item's memory may be gone after the revert.
    if (inserted && FCurrentItem != item) {
      if (FCurrentItem) {
        ReorderItems(FCurrentItem, 1);
      } else {
        SyncClones();
        ShareListState();
      }
      return;
    }
  }
  RemoveItem(item);
  if (wasVisible) --FRecordCount;
  if (FCurrentItem) {
    // RemoveItem has moved the current position to the next row or, at the end, the previous one,
    // and renumbering starts from there.
    ReorderItems(FCurrentItem, 1);
  } else {
    // The list is empty now: nothing to renumber, but the sharers learn it.
    SyncClones();
    ShareListState();
  }
}

// Unlinks and frees one item. The count and the numbers are left to the caller.
void TMemData::RemoveItem(PItemHeader item) {
  PItemHeader prev = item->Prev, next = item->Next;
  if (prev) prev->Next = next;
  if (next) next->Prev = prev;
  // Every record store showing these rows lets go of the item before it is
  // freed: list ends and current rows move to its neighbours.
  ForEachSharer([item, prev, next](TMemData* s) {
    if (s->FFirstItem == item) s->FFirstItem = next;
    if (s->FLastItem == item) s->FLastItem = prev;
    if (s->FCurrentItem == item) s->FCurrentItem = next ? next : prev;
    if (!s->FFirstItem) {
      s->FFirstItem = s->FLastItem = s->FCurrentItem = nullptr;
      s->FBof = true;
      s->FEof = true;
    }
  });
  item->Prev = item->Next = nullptr;
  // The field values are released while the record memory is still valid; FreeItem then gives the
  // item back.
  FreeComplexFields(TBlockManager::GetRecordPtr(item), true);
  FBlockMan->FreeItem(item);
}

// ---------------------------------------------------------------------------
// Shared rows
//
// A clone shows its source's list; either may change it. The record store
// at the root of a sharing tree (the one that is no clone) and all clones
// below it are told about every change that could leave one of them with a
// pointer to a freed item or stale list ends.

TMemData* TMemData::DataOwner() {
  TMemData* root = this;
  while (root->FSource && IsClass<TMemData>(root->FSource)) root = static_cast<TMemData*>(root->FSource);
  return root;
}

// Visits a store first and then its clones, depth first. Clones that are not record stores are
// skipped together with what lies below them.
void TMemData::VisitSharers(TMemData* node, const std::function<void(TMemData*)>& visit) {
  visit(node);
  if (!node->FClones) return;
  for (int32_t i = 0; i < node->FClones->Count(); ++i) {
    auto* clone = static_cast<TData*>(node->FClones->Get(i));
    if (IsClass<TMemData>(clone)) VisitSharers(static_cast<TMemData*>(clone), visit);
  }
}

void TMemData::ForEachSharer(const std::function<void(TMemData*)>& visit) { VisitSharers(DataOwner(), visit); }

void TMemData::ShareListState() {
  if (!IsClone()) return;  // the source's own changes reach its clones by SyncClones
  // Starting at the root also reaches the source and sibling clones. Their current rows stay as
  // they are unless the list has become empty.
  ForEachSharer([this](TMemData* s) {
    if (s == this) return;
    s->FFirstItem = FFirstItem;
    s->FLastItem = FLastItem;
    s->FRecordCount = FRecordCount;
    s->FRecNoOffset = FRecNoOffset;
    s->FOriginalOrderSaved = FOriginalOrderSaved;
    if (!s->FFirstItem) {
      s->FCurrentItem = nullptr;
      s->FBof = true;
      s->FEof = true;
    }
  });
}

// ---------------------------------------------------------------------------
// Bookmarks

void TMemData::GetBookmark(TRecBookmark& bookmark) {
  bookmark = TRecBookmark();
  bookmark.DataID = FDataID;
  bookmark.Item = FCurrentItem;
  bookmark.RecNo = FCurrentItem ? GetRecordNo() : -1;
  bookmark.ItemSerial = FCurrentItem ? FBlockMan->GetItemSerial(FCurrentItem) : 0;
}

void TMemData::SetToBookmark(const TRecBookmark* bookmark) {
  // The direct jump needs the same identity and a live item; otherwise the base method handles the
  // bookmark.
  if (bookmark && bookmark->DataID == FDataID && FBlockMan->IsLiveItem(bookmark->Item, bookmark->ItemSerial) &&
      GotoItem(bookmark->Item))
    return;
  TData::SetToBookmark(bookmark);
}

bool TMemData::BookmarkValid(const TRecBookmark* bookmark) {
  if (!bookmark) return false;
  if (bookmark->DataID == FDataID) {
    // The row itself must still exist; its memory is read only then.
    if (!FBlockMan->IsLiveItem(bookmark->Item, bookmark->ItemSerial)) return false;
    return !OmitRecord(bookmark->Item);
  }
  // For a bookmark from other data there is no item to test, so only its record number is checked
  // against the count.
  return bookmark->RecNo != -1 && bookmark->RecNo <= FRecordCount;
}

int32_t TMemData::CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2) {
  // A null bookmark sorts after any other, and two nulls are equal.
  if (!b1 || !b2) return (!b1 && !b2) ? 0 : (!b1 ? 1 : -1);
  if (b1->DataID == FDataID && b2->DataID == FDataID && FBlockMan->IsLiveItem(b1->Item, b1->ItemSerial) &&
      FBlockMan->IsLiveItem(b2->Item, b2->ItemSerial)) {
    if (b1->Item == b2->Item) return 0;
    // Both rows share one offset, so comparing the raw Order gives the same result as comparing
    // record numbers.
    const int32_t o1 = b1->Item->Order, o2 = b2->Item->Order;
    return o1 < o2 ? -1 : o1 > o2 ? 1 : 0;
  }
  return TData::CompareBookmarks(b1, b2);
}
