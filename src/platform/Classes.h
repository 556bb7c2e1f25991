// Lists and persistent objects of our platform layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

enum TListNotification { lnAdded, lnExtracted, lnDeleted };

// A list of untyped pointers with a notification hook. Removing a pointer by
// Delete, Clear, SetCount or Put notifies lnDeleted after it is gone from the
// list; Extract notifies lnExtracted; Add and Insert notify lnAdded.
class TList : public TObject {
 public:
  LX_CLASS(TList, TObject)
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  ~TList() override;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  void* Get(int32_t index) const;
  void Put(int32_t index, void* item);
  int32_t Add(void* item);
  void Insert(int32_t index, void* item);
  void Delete(int32_t index);
  int32_t Remove(void* item);
  void* Extract(void* item);
  int32_t IndexOf(const void* item) const;
  void Exchange(int32_t index1, int32_t index2);
  void Move(int32_t curIndex, int32_t newIndex);
  void SetCount(int32_t newCount);
  void Clear();
  void* First() const { return Get(0); }
  void* Last() const { return Get(Count() - 1); }
  // Sorts by compare(a, b) < 0 meaning a before b; not stable.
  void Sort(const std::function<int(void*, void*)>& compare);
  void* const* List() const { return FItems.data(); }

  // Raises EListError "List index out of bounds (%d)".
  [[noreturn]] static void IndexError(int32_t index);

 protected:
  virtual void Notify(void* item, TListNotification action);
  // Items are removed from the vector before Notify runs, so a subclass that
  // frees in Notify sees a consistent list. Destroying subclasses must call
  // Clear themselves, since this destructor cannot reach their Notify.
  std::vector<void*> FItems;
};

// An object whose contents can be assigned from another object.
class TPersistent : public TObject {
 public:
  LX_CLASS(TPersistent, TObject)
  virtual void Assign(const TPersistent* source);

 protected:
  // Copies this object into dest; the base raises EConvertError
  // "Cannot assign a %s to a %s.".
  virtual void AssignTo(TPersistent* dest) const;
  [[noreturn]] void AssignError(const TPersistent* source) const;
};
