// The library's error class, an owning object list and two keyed string lists.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Classes.h"
#include "platform/Delegate.h"
#include "platform/SysUtils.h"

// The library's exception: a message and an integer error code.
class ELxError : public Exception {
 public:
  LX_CLASS(ELxError, Exception)
  ELxError(int32_t errorCode, std::string message) : Exception(std::move(message)), FErrorCode(errorCode) {}
  int32_t GetErrorCode() const { return FErrorCode; }

 protected:
  int32_t FErrorCode;
};

// Failures the library finds itself, before or instead of asking the server,
// sorted by what the caller did wrong. The Python layer raises them as
// ProgrammingError, DataError and NotSupportedError.
// A call or statement that cannot be sent as given (a bad argument, a
// statement beyond the protocol's limits).
class ELxUsageError : public ELxError {
 public:
  LX_CLASS(ELxUsageError, ELxError)
  explicit ELxUsageError(std::string message) : ELxError(0, std::move(message)) {}
};

// A value that cannot be sent or read as it stands.
class ELxDataError : public ELxError {
 public:
  LX_CLASS(ELxDataError, ELxError)
  explicit ELxDataError(std::string message) : ELxError(0, std::move(message)) {}
};

// A feature that the library does not offer on this road.
class ELxNotSupportedError : public ELxError {
 public:
  LX_CLASS(ELxNotSupportedError, ELxError)
  explicit ELxNotSupportedError(std::string message) : ELxError(0, std::move(message)) {}
};

// A pointer list that owns its TObject items: deleting, clearing or replacing
// an item frees it, extracting does not, destroying the list frees them all.
class TLxObjectList : public TList {
 public:
  LX_CLASS(TLxObjectList, TList)
  TLxObjectList() = default;
  ~TLxObjectList() override { Clear(); }
  TObject* GetObject(int32_t index) const { return static_cast<TObject*>(Get(index)); }
  int32_t AddObject(TObject* item) { return Add(item); }

 protected:
  void Notify(void* item, TListNotification action) override;
};

// Compares keys byte by byte folding only a..z; the difference of the first
// differing folded bytes, else of the lengths.
int32_t CompareKeysAscii(const std::string& a, const std::string& b);
// Equal when CompareKeysAscii is 0: the same text folding only a..z.
inline bool SameTextAscii(const std::string& a, const std::string& b) { return CompareKeysAscii(a, b) == 0; }
// The text without the blanks and control characters (bytes up to ' ') at
// either end.
std::string TrimBlanks(const std::string& s);

struct TIntValueItem {
  std::string Key;
  int32_t Value;
};

// String keys with 32-bit values; after Sort, kept in key order with binary
// search and duplicates rejected.
class TIntValueStringList : public TObject {
 public:
  LX_CLASS(TIntValueStringList, TObject)
  TIntValueStringList() = default;
  TIntValueStringList(const TIntValueStringList&) = delete;
  TIntValueStringList& operator=(const TIntValueStringList&) = delete;
  ~TIntValueStringList() override;

  int32_t Count() const { return FList.Count(); }
  const std::string& GetKey(int32_t index) const { return Item(index)->Key; }
  int32_t GetValue(int32_t index) const { return Item(index)->Value; }
  bool GetSorted() const { return FSorted; }
  [[nodiscard]] bool Find(const std::string& key, int32_t& index) const;
  int32_t Add(const std::string& key, int32_t value);
  void InsertItem(int32_t index, const std::string& key, int32_t value);
  void Delete(int32_t index);
  void Clear();
  void Assign(const TIntValueStringList& source);
  void Sort();

 protected:
  // Called after every change of the list.
  virtual void Changed() {}

 private:
  TIntValueItem* Item(int32_t index) const { return static_cast<TIntValueItem*>(FList.Get(index)); }
  TList FList;
  bool FSorted = false;
};

struct TStrValueItem {
  std::string Key;
  std::string Value;
};

class TStrValueStringList;
// OnChange: an object and a function taking the list.
using TStrValueListEvent = TDelegate<void, TStrValueStringList*>;

// String keys with string values in insertion order; ASCII case-insensitive
// linear lookup; update counting with a change event.
class TStrValueStringList : public TPersistent {
 public:
  LX_CLASS(TStrValueStringList, TPersistent)
  TStrValueStringList() = default;
  TStrValueStringList(const TStrValueStringList&) = delete;
  TStrValueStringList& operator=(const TStrValueStringList&) = delete;
  ~TStrValueStringList() override;

  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  int32_t Count() const { return FList.Count(); }
  const std::string& GetKey(int32_t index) const { return Item(index)->Key; }
  const std::string& GetValueFromIndex(int32_t index) const { return Item(index)->Value; }
  // The value of the first item with the key, else the empty string.
  virtual std::string GetValue(const std::string& key) const;
  // Replaces the first item's value, or appends a new item.
  virtual void SetValue(const std::string& key, const std::string& value);
  [[nodiscard]] bool Find(const std::string& key, int32_t& index) const;
  int32_t IndexOf(const std::string& key) const;
  int32_t Add(const std::string& key, const std::string& value);
  void InsertItem(int32_t index, const std::string& key, const std::string& value);
  void Delete(int32_t index);
  void Clear();
  void SetOnChange(TStrValueListEvent event) { FOnChange = event; }

 protected:
  void AssignTo(TPersistent* dest) const override;
  // Called before an item is inserted; may raise to refuse it.
  virtual void ValidateItem(const std::string& key, const std::string& value);
  virtual void Changed();
  void CheckChanged();

 private:
  TStrValueItem* Item(int32_t index) const { return static_cast<TStrValueItem*>(FList.Get(index)); }
  TList FList;
  int32_t FUpdateCount = 0;
  TStrValueListEvent FOnChange;
};
