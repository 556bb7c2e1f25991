// Cached updates of the record store: update status and result per row,
// rollback copies, the list of changed rows, apply, commit, cancel, revert
// and restore.
#include "core/CLRClasses.h"
#include "core/MemData.h"
#include "platform/ScopeGuard.h"

namespace {
void* RecOf(PItemHeader item) { return TBlockManager::GetRecordPtr(item); }
}  // namespace

// ---------------------------------------------------------------------------
// Entries and copies

PItemHeader TMemData::CopyItem(PItemHeader source) {
  // The record bytes are copied as they are, so the copy holds the same string and blob pointers
  // as the source. AddRefComplexFields then takes one reference for each holder. Without it,
  // freeing either record would leave the other with dangling values. The null links keep the copy
  // outside the row list.
  PItemHeader copy;
  FBlockMan->AllocItem(copy);
  InitItem(copy);
  copy->Prev = copy->Next = nullptr;
  FBlockMan->CopyRecord(source, copy);
  AddRefComplexFields(RecOf(copy));
  return copy;
}

void TMemData::FreeCopy(PItemHeader item) {
  // Null is accepted because callers pass RollbackItem and OriginalItem unchecked. The values are
  // released before the item, since returning the last used item of a block frees the block's
  // memory.
  if (!item) return;
  FreeComplexFields(RecOf(item), true);
  FBlockMan->FreeItem(item);
}

void TMemData::AddCacheItem(PItemHeader item) {
  // Entries go to the tail, so updates are applied in the order in which rows were first changed.
  // A row must not be listed twice; callers add it only while its status is usUnmodified.
  auto* entry = new TCacheItem();
  entry->Item = item;
  if (FCacheLast)
    FCacheLast->Next = entry;
  else
    FCacheFirst = entry;
  FCacheLast = entry;
}

void TMemData::FreeCacheItem(TCacheItem* entry) {
  // Frees the entry and the OriginalItem copy it owns, but neither the row nor the row's
  // RollbackItem. The list is not touched here, so the caller has to unlink the entry first.
  FreeCopy(entry->OriginalItem);
  entry->OriginalItem = nullptr;
  delete entry;
}

void TMemData::RemoveCacheItem(PItemHeader item) {
  TCacheItem* prev = nullptr;
  for (TCacheItem* e = FCacheFirst; e; prev = e, e = e->Next) {
    if (e->Item != item) continue;
    (prev ? prev->Next : FCacheFirst) = e->Next;
    // Removing the tail moves FCacheLast back to the previous entry. For a list of one entry prev
    // is null, and both ends become null together.
    if (FCacheLast == e) FCacheLast = prev;
    FreeCacheItem(e);
    return;
  }
}

void TMemData::FreeCacheItems() {
  // With the data: the values of the copies were released (or dropped with
  // the heap) by FreeData, and their items go with the blocks.
  for (TCacheItem* e = FCacheFirst; e;) {
    TCacheItem* next = e->Next;
    delete e;
    e = next;
  }
  FCacheFirst = FCacheLast = nullptr;
}

// ---------------------------------------------------------------------------
// State

bool TMemData::GetUpdatesPending() {
  // Every listed row counts until its result is urApplied, so skipped and failed rows are still
  // pending.
  for (TCacheItem* e = FCacheFirst; e; e = e->Next)
    if (e->Item->UpdateResult != urApplied) return true;
  return false;
}

void TMemData::SetUpdateRecordTypes(TUpdateRecordTypes value) {
  if (value == FUpdateRecordTypes) return;
  FUpdateRecordTypes = value;
  if (FActive) ResetOrder();
}

uint8_t TMemData::GetUpdateStatus() {
  return FCurrentItem ? FCurrentItem->UpdateStatus : static_cast<uint8_t>(usUnmodified);
}
uint8_t TMemData::GetUpdateResult() { return FCurrentItem ? FCurrentItem->UpdateResult : static_cast<uint8_t>(urNone); }

bool TMemData::GetIsChanged() {
  for (TCacheItem* e = FCacheFirst; e; e = e->Next) {
    const uint8_t st = e->Item->UpdateStatus;
    // Inserted rows are not counted here: with one new unapplied row as the only change, this
    // returns false while GetUpdatesPending returns true.
    if ((st == usModified || st == usDeleted) && e->Item->UpdateResult != urApplied) return true;
  }
  return false;
}

void TMemData::GetOldRecord(void* recBuf) {
  if (GetBOF() || GetEOF() || !FCurrentItem) return;
  // A hidden current row is passed over first. That can run off the end of the rows, hence the
  // second test of FCurrentItem.
  if (OmitRecord(FCurrentItem)) GetNextRecord(recBuf);
  if (!FCurrentItem) return;
  FBlockMan->GetRecord(FCurrentItem->RollbackItem ? FCurrentItem->RollbackItem : FCurrentItem, recBuf);
  StampRecBuf(recBuf);
}

// ---------------------------------------------------------------------------
// Recording changes

void TMemData::CacheEdit() {
  // Must run while the row still holds its old values, because the rollback copy is taken from the
  // row itself. Blobs are the exception: they may already hold new data and are split below.
  PItemHeader item = FCurrentItem;
  if (item->UpdateStatus == usUnmodified) AddCacheItem(item);
  // An inserted row that was not yet applied stays an insert and needs no rollback copy, since
  // reverting it simply removes the row. Once applied, it goes on below and becomes a modified
  // row.
  if (item->UpdateStatus == usInserted && item->UpdateResult != urApplied) {
    item->UpdateResult = urNone;
    return;
  }
  item->UpdateStatus = usModified;
  // Only the first edit makes a copy. If a value goes from 1 to 2 and then to 3, the rollback
  // record keeps 1.
  if (!item->RollbackItem) {
    item->RollbackItem = CopyItem(item);
    if (FHasBlobFields) {
      // The old and the new value of a blob live in two blob objects.
      void* rollback = RecOf(item->RollbackItem);
      for (int32_t i = 0; i < FFields->Count(); ++i) {
        TFieldDesc* f = FFields->GetItems(i);
        if (!f->GetIsBlob() || f->GetHasParent() || f->GetFieldKind() == fkCalculated) continue;
        void* slot = static_cast<uint8_t*>(rollback) + f->GetDataOffset();
        auto* blob = static_cast<TBlob*>(TSharedObject::FromHandle(ReadSlotPointer(slot)));
        if (!blob || !blob->HasRollback()) continue;
        // After CopyItem, row and rollback record share one blob object. The row keeps that object
        // with the edited data, and the rollback record gets a new one with the earlier data.
        TBlob* old = blob->NewBlob();
        old->SetData(blob->GetRollbackData());
        blob->CancelRollback();
        WriteSlotPointer(slot, old->GetHandle());
        blob->Free();  // the rollback record's reference
      }
    }
  }
  item->UpdateResult = urNone;
}

void TMemData::CacheDelete() {
  PItemHeader item = FCurrentItem;
  if (item->UpdateStatus == usDeleted) return;
  // Visibility is taken before the status changes and again afterwards, so that the record count
  // drops only when the row really goes from visible to hidden.
  const bool wasVisible = !OmitRecord(item);
  // Deleting a row whose insert was never applied leaves nothing to send, so both the row and its
  // cache entry disappear.
  if (item->UpdateStatus == usInserted && item->UpdateResult != urApplied) {
    RemoveCacheItem(item);
    RemoveItem(item);
    if (wasVisible) --FRecordCount;
    if (FCurrentItem) {
      ReorderItems(FCurrentItem, 1);
    } else {
      SyncClones();
      ShareListState();
    }
    return;
  }
  // The neighbours are saved now because RestoreFromRollback may move the row to another sort
  // place.
  PItemHeader prev = item->Prev, next = item->Next;
  if (item->UpdateStatus == usUnmodified) AddCacheItem(item);
  // A deleted row holds its values from before the edits, and its rollback record is used up. A
  // later revert therefore only has to change the status.
  if (item->UpdateStatus == usModified) RestoreFromRollback(item);
  item->UpdateStatus = usDeleted;
  item->UpdateResult = urNone;
  item->Order = 0;
  item->FilterResult = 0;
  const bool visible = !OmitRecord(item);
  if (wasVisible && !visible) --FRecordCount;
  if (!visible) {
    // The position moves to the row's former neighbours (they may have
    // changed places with it when the rollback re-sorted it).
    PItemHeader pos = next ? next : (prev ? prev->Next : FLastItem);
    // Deleting C from A, B, C gives no next row, and B's Next is C itself, so the position falls
    // back to B. If the row is alone in the list, pos becomes null and the row stays current.
    if (pos == item) pos = item->Next ? item->Next : item->Prev;
    FCurrentItem = pos ? pos : item;
  }
  ReorderItems(FCurrentItem, 1);
}

// ---------------------------------------------------------------------------
// Reverting

void TMemData::RestoreFromRollback(PItemHeader item) {
  PItemHeader rollback = item->RollbackItem;
  if (!rollback) return;
  void* row = RecOf(item);
  void* old = RecOf(rollback);
  if (FHasBlobFields) {
    for (int32_t i = 0; i < FFields->Count(); ++i) {
      TFieldDesc* f = FFields->GetItems(i);
      if (!f->GetIsBlob() || f->GetHasParent() || f->GetFieldKind() == fkCalculated) continue;
      void* rowSlot = static_cast<uint8_t*>(row) + f->GetDataOffset();
      void* oldSlot = static_cast<uint8_t*>(old) + f->GetDataOffset();
      auto* rowBlob = static_cast<TBlob*>(TSharedObject::FromHandle(ReadSlotPointer(rowSlot)));
      auto* oldBlob = static_cast<TBlob*>(TSharedObject::FromHandle(ReadSlotPointer(oldSlot)));
      // Both slots hold the same object when the blob was not edited; there is nothing to restore
      // then.
      if (!rowBlob || !oldBlob || rowBlob == oldBlob) continue;
      // The row's blob object (which others may hold) takes the old value.
      rowBlob->SetData(oldBlob->GetData());
      // The rollback slot now refers to the row's blob and needs its own reference. The count goes
      // from 1 to 2 here, and FreeComplexFields on the row takes it back to 1, which is the
      // reference the copied record then owns.
      rowBlob->AddRef();
      WriteSlotPointer(oldSlot, rowBlob->GetHandle());
      oldBlob->Free();
    }
  }
  // The comparison has to come before the row is overwritten; afterwards both records would be
  // equal and the move would be lost.
  const int32_t moved = GetSortColumnCount() > 0 ? CompareRecords(old, row) : 0;
  FreeComplexFields(row, true);
  // The old values' references move with them.
  FBlockMan->CopyRecord(rollback, item);
  item->RollbackItem = nullptr;
  // FreeItem, not FreeCopy: the row now owns the references, and releasing them here would free
  // values in use.
  FBlockMan->FreeItem(rollback);
  item->FilterResult = 0;
  // MoveCurrentItem works on the current row only. Other rows keep their place until a full sort,
  // such as the one in CancelUpdates.
  if (moved != 0 && item == FCurrentItem) MoveCurrentItem(moved);
}

void TMemData::RevertItem(PItemHeader item) {
  // Changes the row only; the caller unlinks and frees the cache entry. After the usInserted case
  // the row is gone, so the caller must not touch the item again.
  switch (item->UpdateStatus) {
    case usUnmodified:
      item->UpdateResult = urNone;
      item->FilterResult = 0;
      break;
    case usModified:
      RestoreFromRollback(item);
      item->UpdateStatus = usUnmodified;
      item->UpdateResult = urNone;
      item->FilterResult = 0;
      break;
    case usInserted: {
      const bool wasVisible = !OmitRecord(item);
      FreeCopy(item->RollbackItem);
      item->RollbackItem = nullptr;
      RemoveItem(item);
      if (wasVisible) --FRecordCount;
      break;
    }
    case usDeleted: {
      // No values are copied back, because CacheDelete already restored them when it marked the
      // row.
      FreeCopy(item->RollbackItem);
      item->RollbackItem = nullptr;
      item->UpdateStatus = usUnmodified;
      item->UpdateResult = urNone;
      item->FilterResult = 0;
      if (!OmitRecord(item)) ++FRecordCount;
      break;
    }
    default:
      break;
  }
  DoAfterRevertRecord();
}

void TMemData::RevertRecord() {
  if (!FCurrentItem) return;
  TCacheItem* prev = nullptr;
  for (TCacheItem* e = FCacheFirst; e; prev = e, e = e->Next) {
    if (e->Item != FCurrentItem) continue;
    (prev ? prev->Next : FCacheFirst) = e->Next;
    if (FCacheLast == e) FCacheLast = prev;
    PItemHeader item = e->Item;
    const bool wasVisible = !OmitRecord(item);
    // Saved before RevertItem, which resets the status or removes the row altogether.
    const uint8_t status = item->UpdateStatus;
    RevertItem(item);
    FreeCacheItem(e);
    if (status != usInserted) {
      // The row's visibility and position may have changed: renumber.
      (void)wasVisible;
      ReorderItems(nullptr, 2);
    }
    return;
  }
}

void TMemData::CancelUpdates() {
  if (!FCacheFirst) return;
  DoCancelUpdates();
  for (TCacheItem* e = FCacheFirst; e;) {
    TCacheItem* next = e->Next;
    // The head moves on before each revert, so anything called from RevertItem finds only entries
    // not yet reverted in the list.
    FCacheFirst = next;
    RevertItem(e->Item);
    FreeCacheItem(e);
    e = next;
  }
  FCacheFirst = FCacheLast = nullptr;
  // Reverted rows return to their sort places too.
  if (GetSortColumnCount() > 0) SortItems();
  ReorderItems(nullptr, 2);
}

// ---------------------------------------------------------------------------
// Applying

void TMemData::ApplyUpdates(uint8_t updateKinds) {
  if (!FCachedUpdates) return;
  // The buffers are demanded only when there are entries; an empty cache passes without them.
  if (FCacheFirst && (!FNewRecBuf || !FOldRecBuf)) throw Exception("ApplyUpdates: the apply buffers are not set");
  PItemHeader remembered = FCurrentItem;
  // Handlers called during the apply may remove the row. The serial lets the clean-up tell whether
  // the pointer still names the same row before making it current again.
  uint64_t rememberedSerial = remembered ? FBlockMan->GetItemSerial(remembered) : 0;
  FInApplyUpdates = true;
  bool resorted = false;
  TCacheItem* group = nullptr;  // first entry of the open deferred group
  TCacheItem* entry = FCacheFirst;
  auto cleanup = [&]() {
    FInApplyUpdates = false;
    if (!remembered || FBlockMan->IsLiveItem(remembered, rememberedSerial)) FCurrentItem = remembered;
    if (resorted) ReorderItems(nullptr, 2);
  };
  // The clean-up re-sorts, which judges rows by the filter and may raise: it
  // runs from a catch, not from a scope guard.
  try {
    while (entry) {
      PItemHeader item = entry->Item;
      // Applied entries stay listed until CommitUpdates, so a repeated call passes over them.
      if (item->UpdateResult == urApplied) {
        entry = entry->Next;
        continue;
      }
      FCurrentItem = item;
      uint8_t action = 0;
      const uint8_t status = item->UpdateStatus;
      // True when no later entry has the same status. For modified, inserted, modified, the first
      // entry gets false and the other two true.
      bool lastItem = true;
      for (TCacheItem* e = entry->Next; e; e = e->Next)
        if (e->Item->UpdateStatus == status) {
          lastItem = false;
          break;
        }
      const uint64_t itemSerial = FBlockMan->GetItemSerial(item);
      auto record = [&]() {
        // Only while the entry still exists.
        if (!FActive || !FBlockMan->IsLiveItem(item, itemSerial)) return false;
        bool listed = false;
        // The entry is looked up by address without being read, because a handler may have caused
        // it to be deleted.
        for (TCacheItem* e = FCacheFirst; e; e = e->Next) listed |= e == entry;
        if (!listed) return false;
        item->UpdateResult = action;
        // An action other than uaDefer settles the whole open group. If A and B were deferred and
        // C is applied, A and B become applied as well.
        if (action != uaDefer && group)
          for (TCacheItem* e = group; e && e != entry; e = e->Next) e->Item->UpdateResult = action;
        return true;
      };
      // Whatever the apply settled stays recorded when it raises.
      auto recordOnFailure = OnScopeExit([&] { record(); });
      switch (status) {
        case usModified:
          if (updateKinds & (1u << ukModify)) {
            FBlockMan->GetRecord(item, FNewRecBuf);
            FBlockMan->GetRecord(item->RollbackItem, FOldRecBuf);
            DoApplyRecord(ukModify, action, lastItem);
            if (action != uaSkip && FBlockMan->IsLiveItem(item, itemSerial)) {
              // Compared before PutRecord, while the row still has its old key. A handler may have
              // changed sort fields in FNewRecBuf.
              const int32_t moved = GetSortColumnCount() > 0 ? CompareRecords(FNewRecBuf, RecOf(item)) : 0;
              FBlockMan->PutRecord(item, FNewRecBuf);
              // OriginalItem keeps the values from before the first apply for RestoreUpdates,
              // while RollbackItem becomes a copy of the row as it now stands. With 1 edited to 2,
              // OriginalItem holds 1 and RollbackItem 2. Later applies leave OriginalItem alone.
              if (!entry->OriginalItem) entry->OriginalItem = CopyItem(item->RollbackItem);
              FreeCopy(item->RollbackItem);
              // Cleared before CopyItem, so the row does not keep a freed pointer if the
              // allocation raises.
              item->RollbackItem = nullptr;
              item->RollbackItem = CopyItem(item);
              if (moved != 0) {
                MoveCurrentItem(moved);
                resorted = true;
              }
            }
          }
          break;
        case usInserted:
          if (updateKinds & (1u << ukInsert)) {
            FBlockMan->GetRecord(item, FNewRecBuf);
            // An insert has no earlier values, so both buffers start with the row itself. Values
            // the handler puts into FNewRecBuf are written back to the row below.
            FBlockMan->GetRecord(item, FOldRecBuf);
            DoApplyRecord(ukInsert, action, lastItem);
            if (FBlockMan->IsLiveItem(item, itemSerial)) {
              const int32_t moved = GetSortColumnCount() > 0 ? CompareRecords(FNewRecBuf, RecOf(item)) : 0;
              FBlockMan->PutRecord(item, FNewRecBuf);
              if (moved != 0) {
                MoveCurrentItem(moved);
                resorted = true;
              }
            }
          }
          break;
        case usDeleted:
          if (updateKinds & (1u << ukDelete)) {
            FBlockMan->GetRecord(item, FNewRecBuf);
            FBlockMan->GetRecord(item, FOldRecBuf);
            DoApplyRecord(ukDelete, action, lastItem);
          }
          break;
        default:
          LX_ASSERT(false, "Unmodified row in the cached updates");
      }
      // The guard covers only exceptions. On the normal path record() is called below, where its
      // result is needed.
      recordOnFailure.Dismiss();
      TCacheItem* following = entry->Next;
      if (!record()) {
        entry = following;
        continue;
      }
      if (action == uaRetry) {
        // A retry goes back to the first entry of the open group, or repeats this entry when there
        // is none. Deferred A and B followed by a retry on C start again at A.
        if (group) entry = group;
        group = nullptr;
        continue;
      }
      if (action == uaDefer) {
        // Only the first deferred entry opens the group; further ones join it by their place in
        // the list.
        if (!group) group = entry;
      } else {
        group = nullptr;
      }
      entry = entry->Next;
    }
    DoAfterApplyUpdates();
  } catch (...) {
    cleanup();
    throw;
  }
  // The position is restored before DoUpdatesApplied, so handlers see the caller's current row
  // again.
  cleanup();
  DoUpdatesApplied();
}

void TMemData::CommitUpdates() {
  // Rows that remain unapplied after this attempt keep their entries and rollback copies.
  if (GetUpdatesPending()) ApplyUpdates(AllUpdateKinds);
  FInApplyUpdates = true;
  {
    auto done = OnScopeExit([this] { FInApplyUpdates = false; });
    // The last entry kept so far. After the loop it becomes the tail, or null when every entry was
    // committed.
    TCacheItem* prev = nullptr;
    for (TCacheItem* e = FCacheFirst; e;) {
      TCacheItem* next = e->Next;
      PItemHeader item = e->Item;
      if (item->UpdateResult != urApplied) {
        prev = e;
        e = next;
        continue;
      }
      // Committing makes the row's present values final, so there is nothing left to roll back to.
      FreeCopy(item->RollbackItem);
      item->RollbackItem = nullptr;
      if (item->UpdateStatus == usDeleted) {
        RemoveItem(item);
      } else {
        item->UpdateStatus = usUnmodified;
        item->UpdateResult = urNone;
        item->FilterResult = 0;
      }
      (prev ? prev->Next : FCacheFirst) = next;
      FreeCacheItem(e);
      e = next;
    }
    FCacheLast = prev;
  }
  ReorderItems(nullptr, 2);
}

void TMemData::RestoreUpdates() {
  if (!FCachedUpdates) return;
  // Makes applied rows pending again. The row data stay as they are; only the rollback record goes
  // back to the values from before the first apply.
  for (TCacheItem* e = FCacheFirst; e; e = e->Next) {
    PItemHeader item = e->Item;
    if (e->OriginalItem) {
      FreeCopy(item->RollbackItem);
      item->RollbackItem = nullptr;
      item->RollbackItem = e->OriginalItem;  // its references move with it
      // Cleared because the row owns the copy now; otherwise FreeCacheItem would free it a second
      // time.
      e->OriginalItem = nullptr;
    }
    item->UpdateResult = urNone;
  }
}
