// TData: the record set base (life cycle, layout, clones), field value
// access and the complex values of record buffers.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "core/CLRClasses.h"
#include "core/LxFunctions.h"
#include "core/MemData.h"
#include "core/MemUtils.h"
#include "platform/Bcd.h"
#include "platform/FormatSettings.h"
#include "platform/ScopeGuard.h"

// Internal checks report the unit, not this file.
TWaitProc StartWaitProc = nullptr;
// Both hooks are optional: nullptr means that StartWait and StopWait do nothing.
TWaitProc StopWaitProc = nullptr;
std::atomic<int32_t> LastDataID{0};

void StartWait() {
  if (StartWaitProc) StartWaitProc();
}

void StopWait() {
  if (StopWaitProc) StopWaitProc();
}

// ---------------------------------------------------------------------------
// Dates, times and scales

namespace {

constexpr int64_t MSecsPerDay64 = MSecsPerDay;
constexpr int32_t MaxDayNumber = 3652059;  // 9999-12-31

// The microseconds of a value inside the calendar, else the time stamp of
// the platform (rounded to milliseconds) in microseconds.
int64_t DateTimeToMicrosecondsOrPlatform(TDateTime value) {
  // Values in the calendar keep microsecond precision; finite values outside it fall through to
  // the platform's time stamp, which knows milliseconds only.
  int64_t us;
  if (DateTimeToMicroseconds(value, us)) return us;
  // NaN and the infinities fail the conversion above as well, so they are refused here before the
  // platform conversion would have to make a day number of them.
  if (!std::isfinite(value)) throw EConvertError("Invalid date-time value");
  TTimeStamp ts = DateTimeToTimeStamp(value);
  // The stamp's day count and milliseconds join into one count: day 2 with 5 ms gives (2 *
  // 86400000 + 5) * 1000 = 172800005000 microseconds. The cast comes first so that the product is
  // formed in 64 bits.
  return (static_cast<int64_t>(ts.Date) * MSecsPerDay64 + ts.Time) * 1000;
}

// C++ division truncates towards zero; this one rounds down. With b = 86400000000, -1 / b is 0 and
// is lowered to -1, so the rest a - q * b is never negative for a positive b.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// A TDateTime before day zero carries its time as a magnitude: -1.25 is 06:00 on day -1, not 18:00
// on day -2. Day and fraction are therefore split at the decimal point and the fraction is taken
// without its sign. On false, microseconds is left untouched.
bool DateTimeToMicroseconds(TDateTime value, int64_t& microseconds) {
  if (!std::isfinite(value) || value < -693594.0 || value > 2958466.0) return false;
  const double dayPart = std::trunc(value);
  const double fraction = std::fabs(value - dayPart);  // exact
  int64_t time = std::llround(fraction * static_cast<double>(USecsPerDay));
  int64_t day = static_cast<int64_t>(dayPart) + DateDelta;
  // Rounding may fill up the day: a fraction of 0.9999999999999 gives 86399999999.99 microseconds,
  // which rounds to 86400000000 and so becomes midnight of the next day.
  if (time >= USecsPerDay) {
    time -= USecsPerDay;
    ++day;
  }
  // This is the exact calendar test. The range test at the top only keeps the cast in bounds and
  // lets both its limits pass: 2958466.0 gives day 3652060 and is refused here, as is -693594.0
  // with day 0.
  if (day < 1 || day > MaxDayNumber) return false;
  microseconds = day * USecsPerDay + time;
  return true;
}

// The inverse of DateTimeToMicroseconds. Before day zero the time is subtracted, as the TDateTime
// format wants it: 06:00 on day -1 gives -1 - 0.25 = -1.25.
TDateTime MicrosecondsToDateTime(int64_t microseconds) {
  // Rounding down keeps time between 0 and USecsPerDay - 1 for negative counts too; a truncating
  // division would give a negative time there.
  const int64_t day = FloorDiv(microseconds, USecsPerDay);
  const int64_t time = microseconds - day * USecsPerDay;
  const double date = static_cast<double>(day - DateDelta);
  const double fraction = static_cast<double>(time) / static_cast<double>(USecsPerDay);
  return date >= 0 ? date + fraction : date - fraction;
}

// A round trip through whole microseconds. Values that do not convert, NaN included, come back
// unchanged instead of raising.
TDateTime RoundDateTimeToMicroseconds(TDateTime value) {
  int64_t us;
  if (!DateTimeToMicroseconds(value, us)) return value;
  return MicrosecondsToDateTime(us);
}

// Rounds half away from zero to scale decimals: 1.256 with scale 2 becomes 125.6, then 126.1, is
// cut to 126 and gives 1.26; -1.256 gives -1.26. A scale of zero or less means no rounding. From
// 2^50 on, neighbouring doubles are at least 0.25 apart, so such values pass through as they are.
double RoundToScale(double value, int32_t scale) {
  if (scale <= 0 || value == 0 || std::fpclassify(value) == FP_SUBNORMAL || !std::isfinite(value) ||
      std::fabs(value) >= 1125899906842624.0 /* 2^50 */)
    return value;
  // 10^308 is the largest power of ten a double can hold, hence the cap on the scale.
  const double m = PowerOf10(static_cast<uint32_t>(std::min(scale, 308)));
  double y = value * m;
  // A product that is already whole returns the original value, which spares it the error of
  // multiplying and dividing back. A product that overflowed to infinity also equals its own
  // truncation and leaves by this way.
  if (y == std::trunc(y)) return value;
  y += value > 0 ? 0.5 : -0.5;
  return std::trunc(y) / m;
}

// The kind decides how many bytes dest must hold: a double for dtkUnchanged and dtkDateTime, an
// int64_t for the two microsecond kinds, an int32_t for dtkTime and dtkDate.
void TData::DateTimeToInternal(const void* source, void* dest, int32_t kind) {
  const TDateTime value = ReadSlotValue<double>(source);
  switch (kind) {
    case dtkUnchanged:
      WriteSlotValue<double>(dest, value);
      return;
    case dtkDateTimeUSec:
      WriteSlotValue<int64_t>(dest, DateTimeToMicrosecondsOrPlatform(value));
      return;
    case dtkTimeUSec:
      // The remainder drops the day and leaves the microseconds since midnight.
      WriteSlotValue<int64_t>(dest, DateTimeToMicrosecondsOrPlatform(value) % USecsPerDay);
      return;
    default:
      break;
  }
  // Milliseconds, rounded half away from zero from the microseconds.
  const int64_t ms = (DateTimeToMicrosecondsOrPlatform(value) + 500) / 1000;
  // Both parts are cut from the same rounded count, so a carry reaches both: 23:59:59.9996 rounds
  // to midnight, for which dtkTime gives 0 and dtkDate gives the following day.
  switch (kind) {
    case dtkDateTime:
      WriteSlotValue<double>(dest, static_cast<double>(ms));
      return;
    case dtkTime:
      WriteSlotValue<int32_t>(dest, static_cast<int32_t>(ms % MSecsPerDay64));
      return;
    case dtkDate:
      WriteSlotValue<int32_t>(dest, static_cast<int32_t>(ms / MSecsPerDay64));
      return;
    default:
      LX_ASSERT(false, Format("DateTimeToInternal: invalid kind %d", kind));
  }
}

// The way back from DateTimeToInternal. Whatever the kind, dest receives a double, and it is
// written only at the end, so a value refused with an exception leaves dest as it was.
void TData::InternalToDateTime(const void* source, void* dest, int32_t kind) {
  TDateTime result = 0;
  switch (kind) {
    case dtkUnchanged:
      result = ReadSlotValue<double>(source);
      break;
    case dtkDateTime: {
      const double ms = ReadSlotValue<double>(source);
      if (!std::isfinite(ms) || ms < 0 || ms >= 9.3e17) throw EConvertError("Invalid date-time value");
      const double whole = std::floor(ms);
      int64_t us = static_cast<int64_t>(whole) * 1000 + std::llround((ms - whole) * 1000.0);
      const int64_t day = us / USecsPerDay;
      if (day < 1)
        MemUtils::TimeStampToDateTime(TTimeStamp{static_cast<int32_t>((us % USecsPerDay) / 1000), static_cast<int32_t>(day)});
      result = MicrosecondsToDateTime(us);
      break;
    }
    case dtkTime:
      // DateDelta is day zero of TDateTime, so the result is the bare fraction of a day: 21600000
      // ms gives 0.25.
      result = MemUtils::TimeStampToDateTime(TTimeStamp{ReadSlotValue<int32_t>(source), DateDelta});
      break;
    case dtkDate:
      // The stored number is the day count with 0001-01-01 as day 1; the time part is midnight.
      result = MemUtils::TimeStampToDateTime(TTimeStamp{0, ReadSlotValue<int32_t>(source)});
      break;
    case dtkDateTimeUSec: {
      const int64_t us = ReadSlotValue<int64_t>(source);
      // Fewer microseconds than one day would mean day number 0, which lies before 0001-01-01; the
      // second test refuses days after 9999-12-31.
      if (us < USecsPerDay || us / USecsPerDay > MaxDayNumber)
        throw EConvertError(Format("%s is not a valid microsecond time stamp", std::to_string(us)));
      result = MicrosecondsToDateTime(us);
      break;
    }
    case dtkTimeUSec: {
      const int64_t us = ReadSlotValue<int64_t>(source);
      if (us < 0) throw EConvertError(Format("%s is not a valid microsecond time", std::to_string(us)));
      // 21600000000 microseconds give 0.25, a time on day zero.
      result = static_cast<double>(us) / static_cast<double>(USecsPerDay);
      break;
    }
    default:
      LX_ASSERT(false, Format("InternalToDateTime: invalid kind %d", kind));
  }
  WriteSlotValue<double>(dest, result);
}

// ---------------------------------------------------------------------------
// Construction and life cycle

TData::TData() { CreateOwnDataObjects(); }

// FreeDataObjects leaves nullptr in the members it deletes, and deleting nullptr does nothing, so
// the deletes here do not free an object twice.
TData::~TData() {
  BeforeDestruction();
  delete FFields;
  delete FStringHeap;
  delete FFilter;
}

// The filter starts as nullptr; SetFilterText creates it with the first text that is not empty.
void TData::CreateOwnDataObjects() {
  FFields = new TFieldDescs();
  FStringHeap = new TStringHeap();
  FFilter = nullptr;
}

void TData::CreateDataObjects() { CreateOwnDataObjects(); }

// A clone only borrows these three objects from its source, so it must not delete them. Otherwise
// the pointers are cleared for the benefit of the destructor's own deletes.
void TData::FreeDataObjects() {
  if (IsClone()) return;
  delete FFields;
  FFields = nullptr;
  delete FStringHeap;
  FStringHeap = nullptr;
  delete FFilter;
  FFilter = nullptr;
}

// Virtual calls made from ~TData reach TData's versions only. A derived class whose hooks must
// still run has to call this from its own destructor; the flag then turns the later call from
// ~TData into a no-op.
void TData::BeforeDestruction() {
  if (FDestroyed) return;
  FDestroyed = true;
  // Destructors cannot raise: failures of the hooks are dropped here.
  try {
    Close();
  } catch (...) {
  }
  // Every clone still attached (also those of an inactive source, and those
  // that handled the close themselves) gets data objects of its own.
  while (FClones && FClones->Count() > 0) {
    // The last clone is taken anew in each round, because closing it may already have removed it,
    // or others, from the list.
    auto* clone = static_cast<TData*>(FClones->Last());
    try {
      if (clone->FActive) clone->Close();
    } catch (...) {
    }
    // Closing an active clone normally detaches it, so this catches the clones that were inactive
    // or whose handler left them attached.
    if (clone->FSource == this) {
      try {
        clone->ReleaseSource();
      } catch (...) {
        clone->FSource = nullptr;
      }
    }
    // Taken off the list whatever happened above; a clone whose release failed would otherwise
    // keep this loop running for ever.
    FClones->Remove(clone);
  }
  // Close releases the source of an active clone only, so an inactive one is detached here. This
  // has to come before FreeDataObjects, which does nothing while the object is a clone.
  if (IsClone()) {
    try {
      ReleaseSource();
    } catch (...) {
      FSource = nullptr;
    }
  }
  try {
    // Runs while FFields still exists. The OnFieldsChanged handler it calls may raise, hence the
    // catch.
    ClearFields();
  } catch (...) {
  }
  FreeDataObjects();
  // Frees the buffers that were not handed back through FreeRecBuf; the map's keys are their
  // addresses. The one-entry cache points into the map and is cleared along with it.
  for (auto& entry : FRecBufGenerations) Marshal::FreeHGlobal(const_cast<void*>(entry.first));
  FRecBufGenerations.clear();
  FGenCacheKey = nullptr;
  FGenCacheValue = nullptr;
  delete FClones;
  FClones = nullptr;
  delete FCloneLock;
  FCloneLock = nullptr;
}

// An empty set stands at its beginning and its end at once.
void TData::InitData() {
  FBof = true;
  FEof = true;
  FRecordCount = 0;
  FRecNoOffset = 0;
}

void TData::FreeData() { InitData(); }

// The flag is set last, so a failing InternalPrepare leaves the set unprepared.
void TData::Prepare() {
  InternalPrepare();
  FPrepared = true;
}

// The flag is cleared first, so the set counts as unprepared even when a later step raises. Close
// keeps the automatic descriptors of a prepared set, which is why they are dropped here.
void TData::Unprepare() {
  if (!FPrepared) return;
  FPrepared = false;
  if (FAutoInitFields) ClearFields();
  InternalUnprepare();
}

void TData::ClearFilterExpression() {
  if (FFilter) FFilter->Clear();
}

// Initial state, InternalOpen, filter, then FActive. The filter is parsed only after InternalOpen.
// Opening an active set does nothing.
void TData::Open() {
  if (FActive) return;
  InitData();
  // Undone on failure only, and the undoing may raise itself (closing can
  // talk to the server): catches, not scope guards.
  try {
    InternalOpen(false);
    if (FFilter && !FFilter->GetText().empty()) {
      try {
        FFilter->Parse();
        // The rows that opening fetched were linked before the expression
        // existed: they are judged again under it.
        if (FFilter->GetHasExpression()) ResetOrder();
      } catch (...) {
        // InternalOpen has succeeded by now and must be undone. A failure inside InternalOpen
        // itself goes straight to the outer catch, which does not call InternalClose.
        InternalClose();
        throw;
      }
    }
  } catch (...) {
    FreeData();
    ClearFilterExpression();
    throw;
  }
  // Set last: the steps above, and the handlers they call, still see an inactive set.
  FActive = true;
}

// The clean-up in finish runs on success, on failure and for a set that was not active at all;
// closing an inactive set therefore still resets its state and may clear its descriptors. An
// exception is passed on after the clean-up.
void TData::Close() {
  // The clean-up may raise (ClearFields announces the change), so it runs
  // from a catch rather than a scope guard.
  auto finish = [this] {
    FActive = false;
    FreeData();
    // The descriptors of a prepared set outlive the close; Unprepare drops them.
    if (FAutoInitFields && !FPrepared) ClearFields();
    ClearFilterExpression();
  };
  try {
    if (FActive) {
      // The clones go first, because they borrow the descriptors and the string heap that closing
      // this set may clear.
      CloseClones();
      if (IsClone())
        ReleaseSource();
      else
        InternalClose();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TData::Reopen() {
  Close();
  Open();
}

// A clone with an OnSourceClose handler decides for itself what the close means and may stay
// attached; the others are closed, which detaches them if they are active.
void TData::CloseClones() {
  if (!FClones || FClones->Count() == 0) return;
  if (!FCloneLock) FCloneLock = new TCriticalSection();
  std::lock_guard<TCriticalSection> guard(*FCloneLock);
  // Runs backwards because a clone that closes removes itself from this list; going forwards would
  // skip its neighbour.
  for (int32_t i = FClones->Count() - 1; i >= 0; --i) {
    if (i >= FClones->Count()) continue;  // a handler removed other clones
    auto* clone = static_cast<TData*>(FClones->Get(i));
    if (clone->OnSourceClose)
      clone->OnSourceClose();
    else
      clone->Close();
  }
}

void TData::AddClone(TData* clone) {
  if (!FClones) FClones = new TList();
  FClones->Add(clone);
}

void TData::RemoveClone(TData* clone) {
  if (FClones) FClones->Remove(clone);
}

// Together with SyncFromSource this walks down a tree of clones: each clone takes its source's
// state first and then passes it on to its own clones.
void TData::SyncClones() {
  if (!FClones) return;
  for (int32_t i = 0; i < FClones->Count(); ++i) static_cast<TData*>(FClones->Get(i))->SyncFromSource();
}

void TData::SyncFromSource() {
  if (FSource) {
    FBof = FSource->FBof;
    FEof = FSource->FEof;
    FRecordCount = FSource->FRecordCount;
    // Record numbers are the shared items' Order plus this offset.
    FRecNoOffset = FSource->FRecNoOffset;
  }
  SyncClones();
}

// Makes this set a clone: it closes, deletes its own data objects and borrows the pointers of the
// source, copying sizes, flags and position. The source must outlive the borrowing or detach the
// clone, as BeforeDestruction does. With nullptr the call only closes.
void TData::ShareData(TData* source) {
  Close();
  if (!source) return;
  // Sharing with itself would free the very objects that are about to be borrowed.
  LX_ASSERT(source != this, "ShareData with itself");
  FreeDataObjects();
  FFields = source->FFields;
  FStringHeap = source->FStringHeap;
  FFilter = source->FFilter;
  FPrepared = source->FPrepared;
  FHasBlobFields = source->FHasBlobFields;
  FHasComplexFields = source->FHasComplexFields;
  FDataSize = source->FDataSize;
  FRecordSize = source->FRecordSize;
  FCalcDataSize = source->FCalcDataSize;
  FCalcRecordSize = source->FCalcRecordSize;
  FRecNoOffset = source->FRecNoOffset;
  FRecordCount = source->FRecordCount;
  FBof = source->FBof;
  FEof = source->FEof;
  // Set before AddClone so that the catch can undo the borrowing: ReleaseSource returns at once
  // when there is no source.
  FSource = source;
  // Detaching again makes new data objects, which may raise: a catch.
  try {
    source->AddClone(this);
  } catch (...) {
    ReleaseSource();
    throw;
  }
}

// Ends the borrowing. The shared pointers are overwritten, not deleted, since they belong to the
// source; the clone gets new, empty data objects, and the layout sizes return to zero to match the
// empty descriptor list. It does nothing when there is no source.
void TData::ReleaseSource() {
  if (!FSource) return;
  TData* source = FSource;
  auto detach = [this] {
    FSource = nullptr;
    CreateDataObjects();
    FHasBlobFields = false;
    FHasComplexFields = false;
    FDataSize = FRecordSize = FCalcDataSize = FCalcRecordSize = 0;
  };
  // detach makes new data objects, which may raise: a catch, not a guard.
  try {
    // Should the removal raise, the clone is detached all the same, so it does not keep pointers
    // it does not own.
    source->RemoveClone(this);
  } catch (...) {
    detach();
    throw;
  }
  detach();
}

// ---------------------------------------------------------------------------
// Field descriptors and layout

void TData::ClearFields() {
  // A clone's descriptors are its source's.
  if (!IsClone() && FFields) FFields->Clear();
  // Announced for a clone too, although its descriptors were not touched.
  if (OnFieldsChanged) OnFieldsChanged();
}

// With automatic descriptors the order matters: the old ones are cleared, InternalInitFieldDescs
// makes new ones, the OnFieldDescsCreated handler may change them, and only then are the names
// made unique, so that the handler's names are covered as well. Without them the existing
// descriptors stay and only the flags are computed.
void TData::InitFieldDescs() {
  if (FAutoInitFields) {
    TDataNotifyEvent saved = OnFieldsChanged;
    // Muted while clearing, because InitFields announces the change once, when the new layout is
    // complete.
    OnFieldsChanged = TDataNotifyEvent();
    {
      // Puts the handler back even when ClearFields raises.
      auto restore = OnScopeExit([this, saved] { OnFieldsChanged = saved; });
      ClearFields();
    }
    InternalInitFieldDescs();
    if (OnFieldDescsCreated) OnFieldDescsCreated();
    FFields->MakeUniqueNames();
  }
  DetectBlobFields();
  DetectComplexFields();
}

// One indicator for each descriptor, calculated and child fields included, so that a field number
// can serve as the index.
int32_t TData::GetIndicatorSize() const { return FFields->Count() * GetIndicatorItemSize(); }

// Lays out the stored part of a record: the values of the data fields in list order, then the null
// indicators, then a padding byte if the total is odd.
void TData::InitRecordSize() {
  const int32_t count = FFields->Count();
  // Every descriptor has an indicator byte at its number: numbers must be
  // those of the list.
  for (int32_t i = 0; i < count; ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (f->GetFieldNo() < 1 || f->GetFieldNo() > count)
      throw Exception(Format("Field %s has the number %d outside 1 to %d", f->GetName(), f->GetFieldNo(), count));
    if (f->GetSize() < 0) throw Exception(Format("Field %s has the invalid size %d", f->GetName(), f->GetSize()));
  }
  int64_t dataSize = 0;
  for (int32_t i = 0; i < count; ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    // Calculated fields get their place in InitFields; the value of a child field lives inside the
    // object of its topmost parent and needs no slot.
    if (f->GetFieldKind() != fkData || f->GetHasParent()) continue;
    int64_t offset = dataSize;
    int64_t extra = 0;
    // UTF-16 text starts at an even offset. After a field of 5 bytes the offset 5 becomes 6, and
    // the skipped byte is added to the data size through extra.
    if (f->GetStoredDataType() == dtWideString && (offset & 1)) {
      ++offset;
      extra = 1;
    }
    f->SetOffset(static_cast<int32_t>(offset));
    // A field with a length keeps the length word at Offset and its value right behind it at
    // DataOffset.
    f->SetDataOffset(static_cast<int32_t>(f->GetHasLength() ? offset + SizeOfLengthWord : offset));
    dataSize += f->GetSize() + extra;
    // The sum is kept in 64 bits and tested after each field, so the next offset still fits into
    // the int32_t it is cast to.
    if (dataSize > INT32_MAX / 2) throw Exception("Record size is too large");
  }
  FDataSize = static_cast<int32_t>(dataSize);
  FRecordSize = FDataSize + GetIndicatorSize();
  // An even size lets the calculated part, which starts at FRecordSize, begin at an even offset.
  if (FRecordSize & 1) ++FRecordSize;
}

// Completes the layout: descriptors, stored record, then the calculated fields behind it. Their
// offsets also count from the start of the buffer, so the first one lies at FRecordSize. The
// change is announced only when all sizes are known.
void TData::InitFields() {
  InitFieldDescs();
  InitRecordSize();
  int64_t calcSize = 0;
  int32_t n = 0;
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (f->GetFieldKind() != fkCalculated) continue;
    int64_t offset = FRecordSize + calcSize;
    int64_t extra = 0;
    if (f->GetStoredDataType() == dtWideString && (offset & 1)) {
      ++offset;
      extra = 1;
    }
    f->SetOffset(static_cast<int32_t>(offset));
    f->SetDataOffset(static_cast<int32_t>(f->GetHasLength() ? offset + SizeOfLengthWord : offset));
    calcSize += f->GetSize() + extra;
    if (calcSize > INT32_MAX / 2) throw Exception("Record size is too large");
    // Calculated fields are numbered from 1 among themselves; the final n also gives the number of
    // indicators reserved for them below.
    f->SetCalcIndex(++n);
  }
  FCalcDataSize = static_cast<int32_t>(calcSize);
  FCalcRecordSize = n * GetIndicatorItemSize() + FCalcDataSize;
  if (FCalcRecordSize > 0 && (FCalcRecordSize & 1)) ++FCalcRecordSize;
  if (OnFieldsChanged) OnFieldsChanged();
}

void TData::CreateObjectFields(TObjectType* objectType, TFieldDesc* parent) {
  FFields->CreateObjectFields(GetClass(), objectType, parent);
}

// The flag lets PostRecord and CancelRecord skip their walk over the fields when there are no
// blobs.
void TData::DetectBlobFields() {
  FHasBlobFields = false;
  for (int32_t i = 0; i < FFields->Count(); ++i)
    if (FFields->GetItems(i)->GetIsBlob()) FHasBlobFields = true;
}

// While this flag is false the routines that create, copy, count and free complex values return at
// once. It must be recomputed whenever the descriptors change, or references would be missed.
void TData::DetectComplexFields() {
  FHasComplexFields = false;
  for (int32_t i = 0; i < FFields->Count(); ++i)
    if (FFields->GetItems(i)->GetIsSharedValue()) FHasComplexFields = true;
}

// ---------------------------------------------------------------------------
// Record buffers and their complex values

void TData::AllocRecBuf(void*& recBuf) {
  // One block holds the stored record and the calculated part; at least one byte is asked for even
  // when there are no fields.
  const int64_t size = std::max<int64_t>(static_cast<int64_t>(FRecordSize) + FCalcRecordSize, 1);
  void* buf = Marshal::AllocHGlobal(static_cast<int32_t>(size));
  // Zeroed slots read as nullptr, so releasing the complex values of an unused buffer finds
  // nothing to release.
  std::memset(buf, 0, static_cast<size_t>(size));
  // Adding the buffer to the map may raise; the guard frees it then and is dismissed once the
  // buffer is registered.
  auto freeBuf = OnScopeExit([buf] { Marshal::FreeHGlobal(buf); });
  uint64_t& generation = FRecBufGenerations[buf];
  // Notes which generation of the string heap the buffer's pointers belong to; RefreshRecBuf and
  // ReleaseHeapSlot tell by it whether they are outdated.
  generation = FStringHeap->GetGeneration();
  FGenCacheKey = buf;
  FGenCacheValue = &generation;
  freeBuf.Dismiss();
  recBuf = buf;
}

// Frees the bytes only: references held in the slots must have been released with
// FreeComplexFields before. The cache entry goes too, because a later buffer may get the same
// address. nullptr is ignored.
void TData::FreeRecBuf(void* recBuf) {
  if (!recBuf) return;
  FRecBufGenerations.erase(recBuf);
  if (FGenCacheKey == recBuf) {
    FGenCacheKey = nullptr;
    FGenCacheValue = nullptr;
  }
  Marshal::FreeHGlobal(recBuf);
}

// The heap generation noted for a buffer, or nullptr for memory that did not come from
// AllocRecBuf. The last answer is remembered, since the fields of one record are usually handled
// in a row.
uint64_t* TData::RecBufGeneration(const void* recBuf) {
  if (FRecBufGenerations.empty()) return nullptr;
  if (recBuf == FGenCacheKey) return FGenCacheValue;
  auto it = FRecBufGenerations.find(recBuf);
  // Entries of an unordered map keep their address until they are erased.
  FGenCacheKey = recBuf;
  // A miss is remembered as well. It cannot go stale, because AllocRecBuf replaces the entry when
  // it registers a new buffer.
  FGenCacheValue = it == FRecBufGenerations.end() ? nullptr : &it->second;
  return FGenCacheValue;
}

// Declares the buffer's heap pointers to be of the current generation. Call it only when its heap
// slots are empty or new; outdated pointers would otherwise pass as valid.
void TData::StampRecBuf(const void* recBuf) {
  if (uint64_t* gen = RecBufGeneration(recBuf)) *gen = FStringHeap->GetGeneration();
}

// Empties the slot first, then gives the buffer back. With a generation the heap is told which one
// the pointer dates from; without one the pointer is simply dropped when the heap is empty.
void TData::ReleaseHeapSlot(void* slot, const uint64_t* generation) {
  void* buf = ReadSlotPointer(slot);
  WriteSlotPointer(slot, nullptr);
  if (!buf) return;
  if (generation)
    FStringHeap->DisposeBuf(buf, *generation);
  else if (!FStringHeap->GetEmpty())
    FStringHeap->DisposeBuf(buf);
}

namespace {

// The slots of these three types point into the string heap; the other complex slots hold the
// handle of a TSharedObject. The two are counted and released in different ways.
bool IsHeapType(uint16_t t) { return t == dtExtString || t == dtExtWideString || t == dtExtVarBytes; }

// The fields whose values live outside the record.
bool IsComplexSlot(const TFieldDesc* f, bool withBlobs) {
  // Child fields have no slot of their own, and calculated fields take no part in this reference
  // handling.
  return f->GetIsSharedValue() && !f->GetHasParent() && f->GetFieldKind() != fkCalculated &&
         (withBlobs || !f->GetIsBlob());
}

}  // namespace

// Brings a buffer up to date after the string heap has moved to a new generation: outdated
// pointers are released against their old generation, their lengths set to zero, and the buffer is
// stamped. Nothing happens for a current buffer or one without a noted generation.
void TData::RefreshRecBuf(void* recBuf) {
  uint64_t* gen = RecBufGeneration(recBuf);
  if (!gen || *gen == FStringHeap->GetGeneration()) return;
  auto* rec = static_cast<uint8_t*>(recBuf);
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (IsComplexSlot(f, true) && IsHeapType(f->GetStoredDataType())) {
      ReleaseHeapSlot(rec + f->GetDataOffset(), gen);
      if (f->GetHasLength()) WriteSlotWord(rec + f->GetOffset(), 0);
    }
  }
  *gen = FStringHeap->GetGeneration();
}

// Makes all stored fields null. The buffer must not own references at this point, as the slots are
// zeroed without releasing anything.
void TData::InitRecord(void* recBuf) {
  // Has to come before SetNull, which follows the pointer in a blob slot and would otherwise
  // follow a leftover one.
  if (FHasComplexFields) std::memset(recBuf, 0, static_cast<size_t>(FRecordSize));
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (!f->GetHasParent() && f->GetFieldKind() != fkCalculated) SetNull(f, recBuf, true);
  }
  StampRecBuf(recBuf);
}

// Gives the complex slots fresh values. What they held is overwritten without being released, so
// they must be empty or hold bits whose references belong to another record.
void TData::CreateComplexFields(void* recBuf, bool withBlobs) {
  if (IsClone() || !FHasComplexFields) return;
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (IsComplexSlot(f, withBlobs)) CreateComplexField(recBuf, f);
  }
  // Every heap slot is now empty or new.
  StampRecBuf(recBuf);
}

void TData::CreateComplexField(void* recBuf, TFieldDesc* field) {
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->GetDataOffset();
  switch (field->GetStoredDataType()) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
      // Text and bytes start without a buffer; one is allocated when a value is put.
      WriteSlotPointer(slot, nullptr);
      break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      TBlob* blob = new TCompressedBlob(field->GetStoredDataType() == dtWideMemo);
      blob->MarkCached();
      // A new object starts with a reference count of one. That reference now belongs to the slot
      // and is released by FreeComplexField.
      WriteSlotPointer(slot, blob->GetHandle());
      break;
    }
    case dtVariant: {
      auto* obj = new TVariantObject();
      WriteSlotPointer(slot, obj->GetHandle());
      break;
    }
    default:
      break;
  }
}

// Makes the buffer a further holder of the values its slots point to, as is needed after a record
// was copied byte by byte. With createMissing an empty object slot gets a new object; empty heap
// slots stay empty.
void TData::AddRefComplexFields(void* recBuf, bool createMissing) {
  if (IsClone() || !FHasComplexFields) return;
  // Outdated heap pointers are emptied first, otherwise references would be added to buffers of an
  // earlier generation.
  RefreshRecBuf(recBuf);
  auto* rec = static_cast<uint8_t*>(recBuf);
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (!IsComplexSlot(f, true)) continue;
    uint8_t* slot = rec + f->GetDataOffset();
    void* p = ReadSlotPointer(slot);
    if (IsHeapType(f->GetStoredDataType())) {
      FStringHeap->AddRef(p);
    } else if (p) {
      TSharedObject::FromHandle(p)->AddRef();
    } else if (createMissing) {
      CreateComplexField(recBuf, f);
    }
  }
}

// The counterpart of CreateComplexFields and AddRefComplexFields: gives up one reference per slot.
// With withBlobs false the blob slots keep theirs.
void TData::FreeComplexFields(void* recBuf, bool withBlobs) {
  if (IsClone() || !FHasComplexFields) return;
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (IsComplexSlot(f, withBlobs)) FreeComplexField(recBuf, f);
  }
}

void TData::FreeComplexField(void* recBuf, TFieldDesc* field) {
  auto* rec = static_cast<uint8_t*>(recBuf);
  uint8_t* slot = rec + field->GetDataOffset();
  switch (field->GetStoredDataType()) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
      if (!ReadSlotPointer(slot)) return;
      ReleaseHeapSlot(slot, RecBufGeneration(recBuf));
      if (field->GetHasLength()) WriteSlotWord(rec + field->GetOffset(), 0);
      break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtVariant: {
      void* p = ReadSlotPointer(slot);
      if (!p) return;
      // The slot no longer owns the reference: it is emptied first, so it
      // can never be released twice.
      WriteSlotPointer(slot, nullptr);
      TSharedObject::FromHandle(p)->Free();
      break;
    }
    default:
      break;
  }
}

// Gives dest its own copies of strings, byte values and variants. Blob slots are left as they are
// even with withBlobs, since CopyComplexField has no branch for them. Heap slots of dest are
// overwritten without release and must not own a buffer any more.
void TData::CopyComplexFields(void* source, void* dest, bool withBlobs) {
  if (!FHasComplexFields) return;
  // Dest is stamped as current before new pointers go in; a later refresh would otherwise discard
  // them as outdated.
  RefreshRecBuf(dest);
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (IsComplexSlot(f, withBlobs)) CopyComplexField(source, dest, f);
  }
}

void TData::CopyComplexField(void* source, void* dest, TFieldDesc* field) {
  auto* src = static_cast<uint8_t*>(source);
  auto* dst = static_cast<uint8_t*>(dest);
  uint8_t* srcSlot = src + field->GetDataOffset();
  uint8_t* dstSlot = dst + field->GetDataOffset();
  const uint16_t type = field->GetStoredDataType();
  if (IsHeapType(type)) {
    void* srcBuf = ReadSlotPointer(srcSlot);
    if (!srcBuf) {
      WriteSlotPointer(dstSlot, nullptr);
      WriteSlotWord(dst + field->GetOffset(), 0);
      return;
    }
    const int32_t length = ReadSlotWord(src + field->GetOffset());
    // Sizes in bytes, with the terminating zero for text: a length of 3 needs 4 bytes as
    // dtExtString, 8 as dtExtWideString and 3 as dtExtVarBytes.
    const int32_t size = type == dtExtString ? length + 1 : type == dtExtWideString ? 2 * (length + 1) : length;
    void* buf = FStringHeap->NewBuf(size);
    if (buf) {
      // The copy never reads past the end of the source buffer; whatever it lacks, such as the
      // terminator, is filled with zeros.
      const int32_t available = std::min(size, TStringHeap::GetBufSize(srcBuf));
      std::memcpy(buf, srcBuf, static_cast<size_t>(available));
      if (available < size) std::memset(static_cast<uint8_t*>(buf) + available, 0, static_cast<size_t>(size - available));
    }
    WriteSlotPointer(dstSlot, buf);
    WriteSlotWord(dst + field->GetOffset(), static_cast<uint16_t>(length));
    return;
  }
  if (type == dtVariant) {
    auto* from = static_cast<TVariantObject*>(TSharedObject::FromHandle(ReadSlotPointer(srcSlot)));
    auto* to = static_cast<TVariantObject*>(TSharedObject::FromHandle(ReadSlotPointer(dstSlot)));
    if (!to) {
      to = new TVariantObject();
      WriteSlotPointer(dstSlot, to->GetHandle());
    }
    // The variant is copied by value into the object dest already has, so the two records do not
    // share it. A missing source object counts as an Empty variant.
    to->SetValue(from ? from->GetValue() : Variant());
  }
}

// ---------------------------------------------------------------------------
// Null indicators and field values

bool TData::GetNull(TFieldDesc* field, void* recBuf) {
  // A child field has no usable indicator; the object of its topmost parent knows whether the
  // attribute is null.
  if (field->GetHasParent()) return GetChildFieldIsNull(field, recBuf);
  uint8_t* indicator = IndicatorPtr(field, recBuf);
  const bool isNull = *indicator == 1;
  if (isNull && field->GetIsBlob()) {
    // A blob that received data is not null.
    auto* blob = static_cast<TBlob*>(
        TSharedObject::FromHandle(ReadSlotPointer(static_cast<uint8_t*>(recBuf) + field->GetDataOffset())));
    // The correction is written back to the indicator, so merely asking for null can change the
    // buffer.
    if (blob && blob->GetSize() != 0) {
      *indicator = 0;
      return false;
    }
  }
  return isNull;
}

// For a child field, null is stored as an attribute value of nullptr; clearing the null state
// needs no work there, since storing a value does it.
void TData::SetNull(TFieldDesc* field, void* recBuf, bool value) {
  if (field->GetHasParent()) {
    if (value) SetChildField(field, recBuf, nullptr, 0);
    return;
  }
  *IndicatorPtr(field, recBuf) = value ? 1 : 0;
  // The blob's contents must go as well: GetNull would find a size other than zero and turn the
  // field back to not null.
  if (value && field->GetIsBlob()) {
    auto* blob = static_cast<TBlob*>(
        TSharedObject::FromHandle(ReadSlotPointer(static_cast<uint8_t*>(recBuf) + field->GetDataOffset())));
    if (blob) blob->Clear();
  }
}

namespace {

[[noreturn]] void TooLong(const TFieldDesc* field, int64_t len, int32_t limit) {
  throw EConvertError(Format("A value of length %s is too long for field %s of length %d", std::to_string(len),
                             field->GetName(), limit));
}

void CheckPutLength(const TFieldDesc* field, int64_t len, int32_t limit) {
  if (len < 0) throw EConvertError(Format("Invalid length %s for field %s", std::to_string(len), field->GetName()));
  if (len > limit) TooLong(field, len, limit);
}

// A stored length that exceeds its slot is a damaged record.
void CheckStoredLength(const TFieldDesc* field, int32_t len, int32_t capacity) {
  // The caller gives len and capacity in the same unit: characters for text inside the record,
  // bytes for heap buffers.
  LX_ASSERT(len >= 0 && len <= capacity,
            Format("Length %d of field %s exceeds its slot of %d", len, field->GetName(), capacity));
}

// The characters text expands to when each line feed that does not follow a
// carriage return becomes a carriage return and a line feed; the copy stops
// at a zero character.
template <class Char>
int64_t ExpandedLength(const Char* text, int32_t len) {
  // For the six characters a, LF, b, CR, LF, c the result is 7: the first line feed counts twice,
  // the second follows a carriage return and counts once.
  int64_t n = 0;
  for (int32_t i = 0; i < len && text[i] != 0; ++i) {
    n += (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ? 2 : 1;
  }
  return n;
}

// Must apply the same rule as ExpandedLength, by which the caller sizes the output. Out needs room
// for that many characters plus the terminator and must not overlap text. The result is the new
// length.
template <class Char>
int32_t CopyExpanded(const Char* text, int32_t len, Char* out) {
  int32_t n = 0;
  for (int32_t i = 0; i < len && text[i] != 0; ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out[n++] = '\r';
    out[n++] = text[i];
  }
  out[n] = 0;
  return n;
}

}  // namespace

// Copies text of len characters (nullptr: empty) into dest with a terminating
// zero, expanding line feeds when the record set asks for it. capacityUnits
// is the characters dest holds; text that does not fit raises.
template <class Char>
static void CopyTextOut(const TFieldDesc* field, const Char* text, int32_t& len, void* dest, int64_t capacityUnits,
                        bool expand) {
  Char* out = static_cast<Char*>(dest);
  if (!text) len = 0;
  const int64_t needed = expand ? ExpandedLength(text, len) : len;
  // One more unit than the text is needed for the terminator. The test comes before the first
  // write, so a text that does not fit leaves dest unchanged.
  if (needed + 1 > capacityUnits)
    throw Exception(Format("A value of %s characters of field %s does not fit into a buffer of %s characters",
                           std::to_string(needed), field->GetName(), std::to_string(capacityUnits - 1)));
  // Expansion may change len in both directions, as it adds carriage returns and stops at a zero
  // character; the plain copy keeps len and any zeros inside the text.
  if (expand) {
    len = CopyExpanded(text, len, out);
  } else {
    if (len > 0) std::memcpy(out, text, static_cast<size_t>(len) * sizeof(Char));
    out[len] = 0;
  }
}

// Turns a stored value into the form callers receive: 32-bit numbers are widened to 8 bytes, dates
// become their internal numbers, text gets a terminator. A negative destSize means that the size
// of dest is unknown.
void TData::GetMappedFieldData(TFieldDesc* field, void* valuePtr, int32_t& len, void* dest, bool, int32_t destSize) {
  auto* value = static_cast<uint8_t*>(valuePtr);
  const int32_t limit = field->GetStoredLength();
  const uint16_t type = field->GetStoredDataType();
  auto capacity = [&](int32_t unit) -> int64_t {
    // With a known size the capacity is counted in whole units. Otherwise dest is assumed to hold
    // the longer of field length and value plus a terminator: for a field of 10 and a value of 4
    // that is 11 units.
    if (destSize >= 0) return destSize / unit;
    return static_cast<int64_t>(std::max(limit, len)) + 1;
  };
  switch (type) {
    case dtString:
      // The test concerns slots of the record; the value of a child field lies in a buffer
      // supplied by its object.
      if (!field->GetHasParent()) CheckStoredLength(field, len, limit);
      CopyTextOut<char>(field, reinterpret_cast<const char*>(value), len, dest, capacity(1), GetConnectionFlag());
      return;
    case dtExtString: {
      auto* buf = static_cast<const char*>(ReadSlotPointer(value));
      // Capacity here is the size of the heap buffer, which must hold the terminator too.
      if (buf && !field->GetHasParent()) CheckStoredLength(field, len + 1, TStringHeap::GetBufSize(buf));
      CopyTextOut<char>(field, buf, len, dest, capacity(1), GetConnectionFlag());
      return;
    }
    case dtWideString:
      if (!field->GetHasParent()) CheckStoredLength(field, len, limit);
      CopyTextOut<char16_t>(field, reinterpret_cast<const char16_t*>(value), len, dest, capacity(2),
                            GetConnectionFlag());
      return;
    case dtExtWideString: {
      auto* buf = static_cast<const char16_t*>(ReadSlotPointer(value));
      if (buf && !field->GetHasParent()) CheckStoredLength(field, 2 * (len + 1), TStringHeap::GetBufSize(buf));
      CopyTextOut<char16_t>(field, buf, len, dest, capacity(2), GetConnectionFlag());
      return;
    }
    case dtGuid:
      // A GUID in braces has 38 characters (36 plus the two braces), so that length is accepted
      // even when the field declares less.
      if (!field->GetHasParent()) CheckStoredLength(field, len, std::max<int32_t>(limit, 38));
      CopyTextOut<char>(field, reinterpret_cast<const char*>(value), len, dest, capacity(1), false);
      return;
    case dtUInt32:
      WriteSlotValue<int64_t>(dest, ReadSlotValue<uint32_t>(value));
      return;
    case dtSingle:
      WriteSlotValue<double>(dest, ReadSlotValue<float>(value));
      return;
    case dtFloat:
      std::memcpy(dest, value, 8);
      return;
    case dtFMTBCD:
      std::memcpy(dest, value, sizeof(TBcd));
      return;
    case dtDate:
      // The slot holds a TDateTime; it is converted on every read, and PutMappedFieldData converts
      // back.
      DateTimeToInternal(value, dest, dtkDate);
      return;
    case dtTime:
      DateTimeToInternal(value, dest, dtkTime);
      return;
    case dtDateTime:
      DateTimeToInternal(value, dest, dtkDateTime);
      return;
    case dtBytes:
      if (!field->GetHasParent()) CheckStoredLength(field, len, limit);
      if (destSize >= 0 && len > destSize) TooLong(field, len, destSize);
      if (len > 0) std::memcpy(dest, value, static_cast<size_t>(len));
      return;
    case dtVarBytes:
    case dtExtVarBytes: {
      const uint8_t* bytes = value;
      if (type == dtExtVarBytes) {
        bytes = static_cast<const uint8_t*>(ReadSlotPointer(value));
        // Without a heap buffer the value is empty, whatever the length word says.
        if (!bytes) len = 0;
        if (bytes && !field->GetHasParent()) CheckStoredLength(field, len, TStringHeap::GetBufSize(bytes));
      } else if (!field->GetHasParent()) {
        CheckStoredLength(field, len, limit);
      }
      // Dest receives the length word first and the bytes behind it, so both must fit.
      if (destSize >= 0 && len + SizeOfLengthWord > destSize) TooLong(field, len, destSize - SizeOfLengthWord);
      WriteSlotWord(dest, static_cast<uint16_t>(len));
      if (len > 0) std::memcpy(static_cast<uint8_t*>(dest) + SizeOfLengthWord, bytes, static_cast<size_t>(len));
      return;
    }
    case dtVariant: {
      // Dest must point at an existing Variant, because the value is assigned to it.
      auto* obj = static_cast<TVariantObject*>(TSharedObject::FromHandle(ReadSlotPointer(value)));
      *static_cast<Variant*>(dest) = obj ? obj->GetValue() : Variant();
      return;
    }
    default:
      if (field->GetIsBlob()) {
        // A blob hands out its handle only. No reference is added, so the caller may use it only
        // as long as the record holds the blob.
        std::memcpy(dest, value, sizeof(void*));
        return;
      }
      std::memcpy(dest, value, static_cast<size_t>(field->GetSize()));
      return;
  }
}

// The way in: checks a value and writes it in its stored form. Lengths are tested before the slot
// is touched, so a value that is too long leaves the old one in place. lengthPtr is nullptr for
// fields without a length word. Null indicators are the business of PutField.
void TData::PutMappedFieldData(TFieldDesc* field, void* valuePtr, void* lengthPtr, const void* source, int32_t len,
                               bool, bool noRound) {
  auto* value = static_cast<uint8_t*>(valuePtr);
  const auto* src = static_cast<const uint8_t*>(source);
  const int32_t limit = field->GetStoredLength();
  auto setLength = [&](int32_t n) {
    if (lengthPtr) WriteSlotWord(lengthPtr, static_cast<uint16_t>(n));
  };
  switch (field->GetStoredDataType()) {
    case dtString:
    case dtGuid:
      CheckPutLength(field, len, limit);
      if (len > 0) std::memcpy(value, src, static_cast<size_t>(len));
      value[len] = 0;
      setLength(len);
      return;
    case dtExtString: {
      CheckPutLength(field, len, limit);
      // The new buffer is made before the old one is given back: if the allocation raises, the old
      // value survives, and the source may even lie in the old buffer.
      void* buf = FStringHeap->AllocStr(reinterpret_cast<const char*>(src), len);
      void* old = ReadSlotPointer(value);
      WriteSlotPointer(value, buf);
      FStringHeap->DisposeBuf(old);
      setLength(len);
      return;
    }
    case dtWideString:
      CheckPutLength(field, len, limit);
      if (len > 0) std::memcpy(value, src, 2 * static_cast<size_t>(len));
      WriteSlotValue<char16_t>(value + 2 * len, 0);
      setLength(len);
      return;
    case dtExtWideString: {
      CheckPutLength(field, len, limit);
      void* buf = FStringHeap->AllocWideStr(reinterpret_cast<const char16_t*>(src), len);
      void* old = ReadSlotPointer(value);
      WriteSlotPointer(value, buf);
      FStringHeap->DisposeBuf(old);
      setLength(len);
      return;
    }
    case dtUInt32:
      std::memcpy(value, src, 4);
      return;
    case dtSingle: {
      const double d = ReadSlotValue<double>(src);
      // A finite double beyond the float range is refused, since a float cannot represent it;
      // infinities and NaN are passed on.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
        throw EConvertError(Format("%s is out of range for the 32-bit float field %s", FloatToStr(d), field->GetName()));
      WriteSlotValue<float>(value, static_cast<float>(d));
      return;
    }
    case dtFloat: {
      double d = ReadSlotValue<double>(src);
      // Rounds to the field's decimals unless the caller wants the value exactly as given.
      if (!noRound) d = RoundToScale(d, field->GetScale());
      WriteSlotValue<double>(value, d);
      return;
    }
    case dtFMTBCD:
      std::memcpy(value, src, sizeof(TBcd));
      return;
    case dtDate:
      InternalToDateTime(src, value, dtkDate);
      return;
    case dtTime:
      InternalToDateTime(src, value, dtkTime);
      return;
    case dtDateTime:
      InternalToDateTime(src, value, dtkDateTime);
      return;
    case dtBytes:
      CheckPutLength(field, len, limit);
      if (len > 0) std::memcpy(value, src, static_cast<size_t>(len));
      setLength(len);
      return;
    case dtVarBytes: {
      // The length comes from the word at the start of the source, in the same form
      // GetMappedFieldData writes; the len argument is not used.
      const int32_t n = ReadSlotWord(src);
      CheckPutLength(field, n, limit);
      if (n > 0) std::memcpy(value, src + SizeOfLengthWord, static_cast<size_t>(n));
      setLength(n);
      return;
    }
    case dtExtVarBytes: {
      // No source means an empty value: the old buffer is released and the length becomes zero.
      if (!src) {
        void* old = ReadSlotPointer(value);
        WriteSlotPointer(value, nullptr);
        FStringHeap->DisposeBuf(old);
        setLength(0);
        return;
      }
      const int32_t n = ReadSlotWord(src);
      CheckPutLength(field, n, limit);
      void* buf = FStringHeap->NewBuf(n);
      if (n > 0) std::memcpy(buf, src + SizeOfLengthWord, static_cast<size_t>(n));
      void* old = ReadSlotPointer(value);
      WriteSlotPointer(value, buf);
      FStringHeap->DisposeBuf(old);
      setLength(n);
      return;
    }
    case dtVariant: {
      auto* obj = static_cast<TVariantObject*>(TSharedObject::FromHandle(ReadSlotPointer(value)));
      // The object is made together with the record's complex fields; a buffer that skipped
      // CreateComplexFields fails here.
      LX_ASSERT(obj, Format("Variant object of field %s is missing", field->GetName()));
      obj->SetValue(*static_cast<const Variant*>(source));
      return;
    }
    default:
      if (field->GetIsBlob()) {
        // Stores the handle alone: the old blob is not released and no reference is added for the
        // new one, so the caller has to settle both.
        std::memcpy(value, src, sizeof(void*));
        return;
      }
      std::memcpy(value, src, static_cast<size_t>(field->GetSize()));
      return;
  }
}

void* TData::GetMappedDataBuf(TFieldDesc*, void* valuePtr, int32_t&, uint16_t&, bool&, bool&, bool&) {
  return valuePtr;
}

void TData::GetField(TFieldDesc* field, void* recBuf, void* dest, int32_t& len, bool needConvert, bool& isBlank,
                     int32_t destSize) {
  len = 0;
  isBlank = GetNull(field, recBuf);
  // Without a destination the call only answers whether the field is null, with a length of zero.
  if (!dest) return;
  const uint16_t type = field->GetStoredDataType();
  // A null blob still hands out its object, which GetBlob relies on to reach a blob that has no
  // data yet.
  if (isBlank && (!field->GetIsSharedValue() || IsHeapType(type) || type == dtVariant)) return;
  auto* rec = static_cast<uint8_t*>(recBuf);
  if (field->GetHasParent()) {
    void* valuePtr = nullptr;
    // owned starts as true so that nothing is freed unless the object says that its buffer belongs
    // to the caller.
    bool blank = true, owned = true;
    GetChildField(field, recBuf, valuePtr, len, blank, owned);
    if (valuePtr) {
      // The guard frees such a buffer even when the conversion raises, for instance because the
      // value does not fit.
      auto release = OnScopeExit([valuePtr, owned] {
        if (!owned) Marshal::FreeHGlobal(valuePtr);
      });
      GetMappedFieldData(field, valuePtr, len, dest, needConvert, destSize);
    }
  } else {
    if (field->GetHasLength()) len = ReadSlotWord(rec + field->GetOffset());
    GetMappedFieldData(field, rec + field->GetDataOffset(), len, dest, needConvert, destSize);
  }
  if (isBlank || len <= 0) return;
  // A converted value has the mapped form, a plain one the stored form.
  const bool trim = field->GetFixed() ? FTrimFixedChar : FTrimVarChar;
  switch (needConvert ? field->GetDataType() : type) {
    case dtString:
    case dtExtString:
      if (trim) len = TrimRightBufA(static_cast<char*>(dest), len, len + 1);
      break;
    case dtWideString:
    case dtExtWideString:
      if (trim) len = TrimRightBufW(static_cast<char16_t*>(dest), len, len + 1);
      break;
    case dtBytes: {
      // Byte fields are filled up with zeros to their full length: with length 8 and a value of 5
      // bytes, 3 zeros follow, but never beyond destSize. len still reports 5.
      int32_t fill = needConvert ? field->GetLength() : field->GetStoredLength();
      if (destSize >= 0) fill = std::min(fill, destSize);
      if (fill > len) std::memset(static_cast<uint8_t*>(dest) + len, 0, static_cast<size_t>(fill - len));
      break;
    }
    default:
      break;
  }
}

// Makes the length checks of GetMappedFieldData without copying anything; a damaged length fails
// an internal check. Child fields and fields without a length word have nothing to check.
void TData::CheckStoredValueLength(TFieldDesc* field, void* recBuf) {
  if (field->GetHasParent() || !field->GetHasLength()) return;
  auto* rec = static_cast<uint8_t*>(recBuf);
  const int32_t len = ReadSlotWord(rec + field->GetOffset());
  const void* slot = rec + field->GetDataOffset();
  switch (field->GetStoredDataType()) {
    case dtString:
    case dtWideString:
    case dtBytes:
    case dtVarBytes:
      CheckStoredLength(field, len, field->GetStoredLength());
      break;
    case dtGuid:
      CheckStoredLength(field, len, std::max<int32_t>(field->GetStoredLength(), 38));
      break;
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes: {
      const void* buf = ReadSlotPointer(slot);
      if (!buf) break;
      const uint16_t t = field->GetStoredDataType();
      const int32_t bytes = t == dtExtString ? len + 1 : t == dtExtWideString ? 2 * (len + 1) : len;
      CheckStoredLength(field, bytes, TStringHeap::GetBufSize(buf));
      break;
    }
    default:
      break;
  }
}

// The bytes a destination needs for GetField, terminator or length word included. It must agree
// with what GetMappedFieldData writes, or callers would allocate too little.
int32_t TData::GetFieldValueSize(TFieldDesc* field, void* recBuf) {
  const uint16_t type = field->GetDataType();
  auto* rec = static_cast<uint8_t*>(recBuf);
  const int32_t length = field->GetLength();
  // The slot is read only where it holds this form: a mapped value is sized
  // by its mapped length alone.
  const bool direct = !field->GetHasParent() && type == field->GetStoredDataType();
  int32_t stored = direct && field->GetHasLength() ? ReadSlotWord(rec + field->GetOffset()) : 0;
  const void* slot = rec + field->GetDataOffset();
  switch (type) {
    case dtString:
    case dtGuid:
    case dtExtString: {
      const char* text = !direct               ? nullptr
                         : type == dtExtString ? static_cast<const char*>(ReadSlotPointer(slot))
                                               : static_cast<const char*>(slot);
      // Expanded line feeds may exceed the declared length: a field of 10 filled with 10
      // characters, two of them lone line feeds, needs 12 + 1 = 13 bytes.
      if (direct && text && GetConnectionFlag() && type != dtGuid)
        return static_cast<int32_t>(std::max<int64_t>(ExpandedLength(text, stored), length) + 1);
      return std::max(stored, length) + 1;
    }
    case dtWideString:
    case dtExtWideString: {
      const auto* text = !direct                   ? nullptr
                         : type == dtExtWideString ? static_cast<const char16_t*>(ReadSlotPointer(slot))
                                                   : static_cast<const char16_t*>(slot);
      int64_t units = std::max(stored, length);
      if (direct && text && GetConnectionFlag()) units = std::max<int64_t>(ExpandedLength(text, stored), length);
      return static_cast<int32_t>(2 * (units + 1));
    }
    case dtUInt32:
    case dtSingle:
    case dtFloat:
    case dtDateTime:
      // These types leave as an 8-byte integer or double, even though the first two are stored in
      // 4 bytes.
      return 8;
    case dtDate:
    case dtTime:
      return 4;
    case dtFMTBCD:
      return static_cast<int32_t>(sizeof(TBcd));
    case dtBytes:
      return std::max(stored, length);
    case dtVarBytes:
    case dtExtVarBytes:
      return SizeOfLengthWord + std::max(stored, length);
    case dtVariant:
      return static_cast<int32_t>(sizeof(Variant));
    default:
      return field->GetIsBlob() ? SizeOfReference : field->GetSize();
  }
}

// Stores a value and then marks the field as not null and changed. A source of nullptr makes it
// null instead. Child fields go to their parent's object, and neither indicator nor change mark is
// touched here for them.
void TData::PutField(TFieldDesc* field, void* recBuf, const void* source, int32_t len, bool needConvert,
                     bool noRound) {
  if (!source) {
    SetNull(field, recBuf, true);
    SetChanged(field, recBuf, true);
    return;
  }
  if (field->GetHasParent()) {
    SetChildField(field, recBuf, source, len);
    return;
  }
  // New heap references never go into a buffer that still holds an old heap's.
  if (IsHeapType(field->GetStoredDataType())) RefreshRecBuf(recBuf);
  auto* rec = static_cast<uint8_t*>(recBuf);
  PutMappedFieldData(field, rec + field->GetDataOffset(), field->GetHasLength() ? rec + field->GetOffset() : nullptr,
                     source, len, needConvert, noRound);
  // Comes after the store, so a value refused with an exception leaves the null state as it was.
  SetNull(field, recBuf, false);
  SetChanged(field, recBuf, true);
}

// Like GetField but without the copy: it returns the place of the value itself. For heap types in
// this base version that is the slot holding the pointer, not the text. When owned comes back
// false the caller must free the memory; true means it belongs to the record or object.
void* TData::GetFieldValuePtr(void* recBuf, TFieldDesc* field, int32_t& len, uint16_t& dataType, bool& hasParent,
                              bool& fixed, bool& isNull, bool& owned) {
  dataType = field->GetStoredDataType();
  hasParent = field->GetHasParent();
  fixed = field->GetFixed();
  if (!hasParent) {
    len = 0;
    owned = true;
    isNull = GetNull(field, recBuf);
    // Null objects other than heap values still return their slot, as in GetField.
    if (isNull && (!field->GetIsSharedValue() || IsHeapType(dataType))) return nullptr;
    auto* rec = static_cast<uint8_t*>(recBuf);
    if (field->GetHasLength()) len = ReadSlotWord(rec + field->GetOffset());
    return GetMappedDataBuf(field, rec + field->GetDataOffset(), len, dataType, hasParent, fixed, owned);
  }
  void* valuePtr = nullptr;
  GetChildField(field, recBuf, valuePtr, len, isNull, owned);
  return valuePtr;
}

// ---------------------------------------------------------------------------
// Attribute fields

TFieldDesc* TData::GetTopField(TFieldDesc* field) {
  TFieldDesc* top = field;
  while (top->GetParentField()) top = top->GetParentField();
  return top;
}

// Builds the path below the topmost field, whose own name is left out because the search starts in
// its object. Parts are joined with a dot, except after an array: city and name give "city.name",
// while the array items with a child named [3] gives "items[3]".
std::string TData::GetChildFieldPath(TFieldDesc* field) const {
  std::string path = field->GetName();
  for (TFieldDesc* p = field->GetParentField(); p && p->GetParentField(); p = p->GetParentField())
    path = p->GetName() + (p->GetDataType() == dtArray ? "" : ".") + path;
  return path;
}

namespace {
TDBObject* TopObject(TFieldDesc* top, void* recBuf) {
  auto* obj = TSharedObject::FromHandle(ReadSlotPointer(static_cast<uint8_t*>(recBuf) + top->GetDataOffset()));
  return static_cast<TDBObject*>(obj);
}
}  // namespace

void TData::GetChildField(TFieldDesc* field, void* recBuf, void*& valuePtr, int32_t& len, bool& isBlank,
                          bool& owned) {
  TDBObject* obj = TopObject(GetTopField(field), recBuf);
  if (obj) {
    obj->GetAttributeValue(GetChildFieldPath(field), valuePtr, len, isBlank, owned);
    return;
  }
  // No object in the record means a null attribute; owned is true because there is nothing to
  // free.
  valuePtr = nullptr;
  len = 0;
  isBlank = true;
  owned = true;
}

void TData::SetChildField(TFieldDesc* field, void* recBuf, const void* valuePtr, int32_t len) {
  SetChildFieldValue(field, recBuf, valuePtr, len);
}

void TData::SetChildFieldValue(TFieldDesc* field, void* recBuf, const void* valuePtr, int32_t len) {
  TDBObject* obj = TopObject(GetTopField(field), recBuf);
  if (!obj) return;
  // SetAttributeValue takes a 16-bit length. A larger one is refused, since the cast would turn
  // 65536 into 0.
  if (len < 0 || len > 65535) TooLong(field, len, 65535);
  obj->SetAttributeValue(GetChildFieldPath(field), valuePtr, static_cast<uint16_t>(len));
}

bool TData::GetChildFieldIsNull(TFieldDesc* field, void* recBuf) {
  TDBObject* obj = TopObject(GetTopField(field), recBuf);
  return obj ? obj->GetAttrIsNull(GetChildFieldPath(field)) : true;
}

// ---------------------------------------------------------------------------
// Blobs and objects by field

TBlob* TData::GetBlob(TFieldDesc* field, void* recBuf) {
  if (!field->GetIsBlob()) throw Exception("Field is not BLOB");
  // Starts as nullptr so that the check below notices when GetField delivered no object.
  void* handle = nullptr;
  int32_t len;
  bool isBlank;
  GetField(field, recBuf, &handle, len, false, isBlank);
  LX_ASSERT(handle, "Object for field " + field->GetName() + " (" + std::to_string(field->GetFieldNo() - 1) + ") = nil");
  // The caller gets the record's own object without an added reference.
  return static_cast<TBlob*>(TSharedObject::FromHandle(handle));
}

// Only replaces the pointer: the previous blob is not released, the reference count of the new one
// is not raised, and the null indicator stays. GetNull corrects the indicator later if the blob
// has data.
void TData::SetBlob(TFieldDesc* field, void* recBuf, TBlob* blob) {
  if (!field->GetIsBlob()) throw Exception("Field is not BLOB");
  WriteSlotPointer(static_cast<uint8_t*>(recBuf) + field->GetDataOffset(), blob ? blob->GetHandle() : nullptr);
}

int64_t TData::GetBlobSize(TFieldDesc* field, void* recBuf, bool asWide, bool oldValue) {
  if (GetNull(field, recBuf)) return 0;
  TBlob* blob = GetBlob(field, recBuf);
  // The old value is measured by switching the blob to its rollback data for the moment, which is
  // needed only when such data exists and is not already the current data.
  const bool switched = oldValue && blob->HasRollback() && blob->GetData() != blob->GetRollbackData();
  if (switched) blob->UseRollbackData(true);
  auto measure = [&]() -> int64_t {
    // A blob kept in the requested form knows its size directly; otherwise the size of the
    // converted text is asked for.
    if (asWide == blob->GetIsUnicode()) return blob->GetSize();
    return asWide ? blob->GetWideSize() : blob->GetAnsiSize();
  };
  // Switches back to the current data even when measuring raises; the blob would otherwise go on
  // showing its old contents.
  auto showCurrent = OnScopeExit([blob, switched] {
    if (switched) blob->UseRollbackData(false);
  });
  return measure();
}

TSharedObject* TData::GetFieldObject(TFieldDesc* field, void* recBuf) {
  void* handle = nullptr;
  int32_t len;
  bool isBlank;
  GetField(field, recBuf, &handle, len, false, isBlank);
  return TSharedObject::FromHandle(handle);
}

// ---------------------------------------------------------------------------
// Navigation, records and editing: the base versions

void TData::SetToBegin() {
  FBof = true;
  FEof = false;
}

void TData::SetToEnd() {
  FEof = true;
  FBof = false;
}

namespace {
// The record operations below raise this in a class that does not override them, so the gap shows
// when the operation is called.
[[noreturn]] void Abstract(const char* what) { throw Exception(Format("Abstract error: %s", std::string(what))); }
}  // namespace

void TData::GetRecord(void*) { Abstract("GetRecord"); }
void TData::GetNextRecord(void*) { Abstract("GetNextRecord"); }
void TData::GetPriorRecord(void*) { Abstract("GetPriorRecord"); }
void TData::PutRecord(void*) { Abstract("PutRecord"); }
void TData::AppendRecord(void*) { Abstract("AppendRecord"); }
void TData::InsertRecord(void*) { Abstract("InsertRecord"); }
void TData::UpdateRecord(void*) { Abstract("UpdateRecord"); }
void TData::DeleteRecord() { Abstract("DeleteRecord"); }

void TData::StoreRecord(void* recBuf) {
  void* oldRec = nullptr;
  void* newRec = nullptr;
  AllocRecBuf(oldRec);
  bool stored = false;
  // Until PutRecord has succeeded the complex values of newRec belong to this call and are
  // released here on failure; afterwards the row holds them and only the buffer itself is freed.
  auto freeBuffers = OnScopeExit([&] {
    if (newRec && !stored) FreeComplexFields(newRec, false);
    FreeRecBuf(newRec);
    FreeRecBuf(oldRec);
  });
  AllocRecBuf(newRec);
  RecordHook(recBuf, false);
  ReadCurrentRecord(oldRec);
  std::memcpy(newRec, oldRec, static_cast<size_t>(FRecordSize));
  // The new record gets complex values of its own (its blobs stay the
  // row's): the row's shared pointers are dropped from it first.
  for (int32_t i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (IsComplexSlot(f, false)) WriteSlotPointer(static_cast<uint8_t*>(newRec) + f->GetDataOffset(), nullptr);
  }
  CreateComplexFields(newRec, false);
  CopyComplexFields(recBuf, newRec, false);
  PutRecord(newRec);
  stored = true;
  // The row's old values.
  FreeComplexFields(oldRec, false);
}

void TData::PostRecord(void* recBuf) {
  FInPost = true;
  void* oldRec = nullptr;
  auto done = OnScopeExit([&] {
    FInPost = false;
    FreeRecBuf(oldRec);
  });
  AllocRecBuf(oldRec);
  // The row's old references are noted before UpdateRecord replaces them. They are released only
  // at the very end, so if the update raises, the row still owns them.
  ReadCurrentRecord(oldRec);
  UpdateRecord(recBuf);
  if (FHasBlobFields) {
    for (int32_t i = 0; i < FFields->Count(); ++i) {
      TFieldDesc* f = FFields->GetItems(i);
      if (!f->GetIsBlob() || f->GetHasParent() || f->GetFieldKind() == fkCalculated) continue;
      auto* blob = static_cast<TBlob*>(
          TSharedObject::FromHandle(ReadSlotPointer(static_cast<uint8_t*>(recBuf) + f->GetDataOffset())));
      // The edit is accepted, so the state kept for undoing it is dropped.
      if (blob) blob->CancelRollback();
    }
  }
  // The row now holds the edit buffer's references; its old values go.
  FreeComplexFields(oldRec, true);
}

void TData::CancelRecord(void* recBuf) {
  if (FHasBlobFields) {
    for (int32_t i = 0; i < FFields->Count(); ++i) {
      TFieldDesc* f = FFields->GetItems(i);
      if (!f->GetIsBlob() || f->GetHasParent() || f->GetFieldKind() == fkCalculated) continue;
      auto* blob = static_cast<TBlob*>(
          TSharedObject::FromHandle(ReadSlotPointer(static_cast<uint8_t*>(recBuf) + f->GetDataOffset())));
      // Undone before the references are released: the row may hold the same blob object and must
      // get its former contents back, and afterwards the slot is empty.
      if (blob) blob->Rollback();
    }
  }
  FreeComplexFields(recBuf, true);
}

// In the base a bookmark is nothing but the record number; the other members keep their defaults.
void TData::GetBookmark(TRecBookmark& bookmark) {
  bookmark = TRecBookmark();
  bookmark.RecNo = GetRecordNo();
}

void TData::SetToBookmark(const TRecBookmark* bookmark) {
  // A missing bookmark, or one with the number -1, leaves the position unchanged.
  if (bookmark && bookmark->RecNo != -1) SetRecordNo(bookmark->RecNo);
}

bool TData::BookmarkValid(const TRecBookmark* bookmark) { return bookmark && bookmark->RecNo != -1; }

int32_t TData::CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2) {
  // A missing bookmark sorts after an existing one; two missing ones are equal.
  if (!b1 || !b2) return (!b1 && !b2) ? 0 : (!b1 ? 1 : -1);
  return b1->RecNo < b2->RecNo ? -1 : b1->RecNo > b2->RecNo ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Filter

void TData::SetFilterText(const std::string& text) {
  // A clone's filter object belongs to its source, so the text cannot be changed through the
  // clone.
  if (IsClone()) return;
  if (!FFilter) {
    // Without a filter an empty text changes nothing, so no filter object is created for it.
    if (text.empty()) return;
    FFilter = CreateFilter();
    if (!FFilter) throw Exception("This record set has no filter expressions");
  }
  FFilter->SetText(text);
  // While the set is closed only the text is stored, and Open parses it. On an open set an illegal
  // expression raises here; the new text stays, but there is no tree.
  if (FActive) {
    if (text.empty())
      FFilter->Clear();
    else
      FFilter->Parse();
  }
}

bool TData::HasFilter() const {
  // Cached updates count as a filter by themselves. A filter text counts only once it has been
  // parsed into a tree.
  return FCachedUpdates || OnFilterRange || OnFilterRecord || (FFilter && FFilter->GetHasExpression());
}
