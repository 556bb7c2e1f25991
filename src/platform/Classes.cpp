/*
 * Keeps an ordered list of untyped pointers in a vector and gives objects a default way of being
 * assigned. Calls that add or remove an item edit FItems first and call Notify afterwards. Clear
 * works through SetCount, and SetCount shrinks through Delete, so a subclass sees those removals
 * one at a time. Assign hands the copying to the source object's AssignTo.
 */
#include "platform/Classes.h"

#include <algorithm>

TList::~TList() { FItems.clear(); }

void TList::IndexError(int32_t index) { throw EListError(Format("List index out of bounds (%d)", index)); }

void* TList::Get(int32_t index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return FItems[static_cast<size_t>(index)];
}

void TList::Put(int32_t index, void* item) {
  if (index < 0 || index >= Count()) IndexError(index);
  void* old = FItems[static_cast<size_t>(index)];
  // Storing the same pointer again must not notify, or a subclass that frees on lnDeleted would
  // free an item still in the list.
  if (old == item) return;
  FItems[static_cast<size_t>(index)] = item;
  if (old) Notify(old, lnDeleted);
  if (item) Notify(item, lnAdded);
}

int32_t TList::Add(void* item) {
  FItems.push_back(item);
  if (item) Notify(item, lnAdded);
  return Count() - 1;
}

void TList::Insert(int32_t index, void* item) {
  // An index equal to Count() is allowed here and appends.
  if (index < 0 || index > Count()) IndexError(index);
  FItems.insert(FItems.begin() + index, item);
  if (item) Notify(item, lnAdded);
}

void TList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) IndexError(index);
  void* item = FItems[static_cast<size_t>(index)];
  FItems.erase(FItems.begin() + index);
  if (item) Notify(item, lnDeleted);
}

int32_t TList::Remove(void* item) {
  int32_t index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

void* TList::Extract(void* item) {
  int32_t index = IndexOf(item);
  if (index < 0) return nullptr;
  FItems.erase(FItems.begin() + index);
  Notify(item, lnExtracted);
  return item;
}

int32_t TList::IndexOf(const void* item) const {
  auto it = std::find(FItems.begin(), FItems.end(), item);
  return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
}

void TList::Exchange(int32_t index1, int32_t index2) {
  if (index1 < 0 || index1 >= Count()) IndexError(index1);
  if (index2 < 0 || index2 >= Count()) IndexError(index2);
  std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
}

void TList::Move(int32_t curIndex, int32_t newIndex) {
  if (curIndex == newIndex) return;
  // newIndex is the position after the removal: Move(0, 2) on A, B, C gives B, C, A.
  if (newIndex < 0 || newIndex >= Count()) IndexError(newIndex);
  void* item = Get(curIndex);
  FItems.erase(FItems.begin() + curIndex);
  FItems.insert(FItems.begin() + newIndex, item);
}

void TList::SetCount(int32_t newCount) {
  if (newCount < 0) IndexError(newCount);
  if (newCount > Count()) {
    FItems.resize(static_cast<size_t>(newCount), nullptr);
    return;
  }
  // Going from the end, no erase has to shift a later item.
  for (int32_t i = Count() - 1; i >= newCount; --i) Delete(i);
}

void TList::Clear() { SetCount(0); }

void TList::Sort(const std::function<int(void*, void*)>& compare) {
  std::sort(FItems.begin(), FItems.end(), [&](void* a, void* b) { return compare(a, b) < 0; });
}

void TList::Notify(void*, TListNotification) {}

void TPersistent::Assign(const TPersistent* source) {
  if (source) {
    source->AssignTo(this);
    return;
  }
  AssignError(nullptr);
}

// Called on dest with this object as the source, so that the message names the two classes in the
// right order.
void TPersistent::AssignTo(TPersistent* dest) const { dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* source) const {
  std::string sourceName = source ? source->ClassName() : std::string("nil");
  throw EConvertError(Format("Cannot assign a %s to a %s.", sourceName, ClassName()));
}
