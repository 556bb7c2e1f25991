/*
 * Provides an object list that frees what it drops, ASCII key comparison and trimming, and two
 * key-and-value lists. Both of these store heap items in an inner FList and delete them
 * themselves, and both match keys without regard to ASCII case. The integer list appends until
 * Sort is called and from then on searches by halves and refuses duplicate keys. The string list
 * keeps insertion order, searches from the start and reports changes through FOnChange, which an
 * update counter can hold back.
 */
#include "core/LxTypes.h"

#include <memory>

// Only lnDeleted frees the object; under other actions it stays alive.
void TLxObjectList::Notify(void* item, TListNotification action) {
  if (action == lnDeleted) delete static_cast<TObject*>(item);
  TList::Notify(item, action);
}

// Returns a difference whose sign matters, not just -1, 0 or 1. Folding to upper case puts '_'
// (95) after the letters, and a key that is a prefix of another sorts first. Bytes above 127
// compare by unsigned value.
int32_t CompareKeysAscii(const std::string& a, const std::string& b) {
  auto fold = [](unsigned char c) -> int32_t { return (c >= 'a' && c <= 'z') ? c - 32 : c; };
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int32_t d = fold(static_cast<unsigned char>(a[i])) - fold(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  return static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size());
}

// Strips control characters as well as spaces. The unsigned cast keeps bytes above 127, which a
// signed char would make negative and so trim.
std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

TIntValueStringList::~TIntValueStringList() {
  for (int32_t i = 0; i < FList.Count(); ++i) delete Item(i);
  FList.Clear();
}

// When a sorted search fails, index is where the key belongs: for D in A, C, E it ends as 2. An
// unsorted search that fails gives -1.
bool TIntValueStringList::Find(const std::string& key, int32_t& index) const {
  index = -1;
  if (FSorted) {
    bool found = false;
    int32_t lo = 0, hi = Count() - 1;
    while (lo <= hi) {
      int32_t mid = lo + (hi - lo) / 2;
      int32_t c = CompareKeysAscii(Item(mid)->Key, key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
        if (c == 0) {
          found = true;
          // Puts lo above hi, which ends the loop with lo on the match.
          lo = mid;
        }
      }
    }
    index = lo;
    return found;
  }
  for (int32_t i = 0; i < Count(); ++i) {
    if (CompareKeysAscii(Item(i)->Key, key) == 0) {
      index = i;
      return true;
    }
  }
  return false;
}

// In a sorted list the failed Find supplies the insertion point. An unsorted list accepts
// duplicate keys.
int32_t TIntValueStringList::Add(const std::string& key, int32_t value) {
  int32_t index;
  if (!FSorted) {
    index = Count();
  } else if (Find(key, index)) {
    throw Exception("String \"" + key + "\" is already in the list");
  }
  InsertItem(index, key, value);
  return index;
}

// The index is taken as given, so for a sorted list it must be the position from Find, or later
// binary searches go wrong.
void TIntValueStringList::InsertItem(int32_t index, const std::string& key, int32_t value) {
  if (index < 0 || index > Count()) TList::IndexError(index);
  std::unique_ptr<TIntValueItem> item(new TIntValueItem{key, value});
  FList.Insert(index, item.get());
  item.release();  // the list owns it now
  Changed();
}

void TIntValueStringList::Delete(int32_t index) {
  // The pointer is fetched first because the slot is gone after FList.Delete.
  TIntValueItem* item = Item(index);
  FList.Delete(index);
  delete item;
  Changed();
}

void TIntValueStringList::Clear() {
  for (int32_t i = 0; i < FList.Count(); ++i) delete Item(i);
  FList.Clear();
  Changed();
}

void TIntValueStringList::Assign(const TIntValueStringList& source) {
  // Without this, Clear would empty the source too.
  if (&source == this) return;
  Clear();
  // The target keeps its own FSorted: a sorted target places items by key and raises on a
  // duplicate.
  for (int32_t i = 0; i < source.Count(); ++i) Add(source.GetKey(i), source.GetValue(i));
}

void TIntValueStringList::Sort() {
  FList.Sort([](void* a, void* b) {
    return CompareKeysAscii(static_cast<TIntValueItem*>(a)->Key, static_cast<TIntValueItem*>(b)->Key);
  });
  // From here Find relies on the order. Duplicates already present remain, and Find may return any
  // one of them.
  FSorted = true;
  Changed();
}

TStrValueStringList::~TStrValueStringList() {
  FUpdateCount = 1;  // no OnChange while the list goes away
  for (int32_t i = 0; i < FList.Count(); ++i) delete Item(i);
  FList.Clear();
}

// Pairs with BeginUpdate; only the call that brings the counter to 0 announces, whether or not
// anything changed.
void TStrValueStringList::EndUpdate() {
  --FUpdateCount;
  CheckChanged();
}

void TStrValueStringList::CheckChanged() {
  if (FUpdateCount == 0) Changed();
}

void TStrValueStringList::Changed() {
  if (FOnChange) FOnChange(this);
}

std::string TStrValueStringList::GetValue(const std::string& key) const {
  int32_t index;
  return Find(key, index) ? Item(index)->Value : std::string();
}

// With duplicate keys only the first one changes; a new key goes at the end.
void TStrValueStringList::SetValue(const std::string& key, const std::string& value) {
  int32_t index;
  if (Find(key, index)) {
    Item(index)->Value = value;
    CheckChanged();
  } else {
    InsertItem(Count(), key, value);
  }
}

bool TStrValueStringList::Find(const std::string& key, int32_t& index) const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (CompareKeysAscii(Item(i)->Key, key) == 0) {
      index = i;
      return true;
    }
  }
  index = -1;
  return false;
}

int32_t TStrValueStringList::IndexOf(const std::string& key) const {
  int32_t index;
  return Find(key, index) ? index : -1;
}

int32_t TStrValueStringList::Add(const std::string& key, const std::string& value) {
  int32_t index = Count();
  InsertItem(index, key, value);
  return index;
}

void TStrValueStringList::InsertItem(int32_t index, const std::string& key, const std::string& value) {
  if (index < 0 || index > Count()) TList::IndexError(index);
  // Runs before anything is allocated or stored, so raising here leaves the list unchanged.
  ValidateItem(key, value);
  std::unique_ptr<TStrValueItem> item(new TStrValueItem{key, value});
  FList.Insert(index, item.get());
  item.release();  // the list owns it now
  CheckChanged();
}

void TStrValueStringList::Delete(int32_t index) {
  TStrValueItem* item = Item(index);
  FList.Delete(index);
  delete item;
  CheckChanged();
}

void TStrValueStringList::Clear() {
  for (int32_t i = 0; i < FList.Count(); ++i) delete Item(i);
  FList.Clear();
  CheckChanged();
}

void TStrValueStringList::ValidateItem(const std::string&, const std::string&) {}

void TStrValueStringList::AssignTo(TPersistent* dest) const {
  auto* target = dynamic_cast<TStrValueStringList*>(dest);
  if (!target) {
    TPersistent::AssignTo(dest);
    return;
  }
  if (target == this) return;
  // Joins the clearing and all the additions into one notification.
  target->BeginUpdate();
  // EndUpdate announces the change and may raise: a catch, not a scope guard.
  try {
    target->Clear();
    for (int32_t i = 0; i < Count(); ++i) target->Add(GetKey(i), GetValueFromIndex(i));
  } catch (...) {
    // The counter must come back down on failure too, or the target would stay silent afterwards.
    // Items copied so far remain in it.
    target->EndUpdate();
    throw;
  }
  target->EndUpdate();
}
