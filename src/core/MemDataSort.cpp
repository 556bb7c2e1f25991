// Value comparison by data type, the sort order text of a record store,
// sorting its row list and keeping an edited row in its place.
#include <cmath>
#include <string>
#include <string_view>

#include "core/CLRClasses.h"
#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "core/MemUtils.h"
#include "platform/Collation.h"
#include "platform/FmtBcd.h"
#include "platform/ScopeGuard.h"
#include "platform/Unicode.h"

namespace {

// Two date-time numbers this close (about a millisecond) are equal.
constexpr double DateTimeEpsilon = 1.15e-08;

// Uses only operator<, so one body serves integers, floats and sizes. When neither value is less,
// as with a NaN on either side, the result is 0.
template <class T>
int32_t Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The difference is in days: 1.15e-08 of a day is about 0.994 ms, so values a full millisecond
// apart (1.157e-08) still compare as different while smaller differences give 0.
int32_t CompareDateTimes(double a, double b) {
  if (std::fabs(a - b) <= DateTimeEpsilon) return 0;
  return a < b ? -1 : 1;
}

bool IsDateTimeType(uint16_t t) { return t == dtDate || t == dtTime || t == dtDateTime; }
bool Is8BitText(uint16_t t) { return t == dtString || t == dtExtString; }
bool IsWideText(uint16_t t) { return t == dtWideString || t == dtExtWideString; }
bool IsBlobType(uint16_t t) { return t == dtBlob || t == dtMemo || t == dtWideMemo; }
// Numbers, dates, times, variants and booleans compare with text through
// their variant's text.
bool HasTextThroughVariant(uint16_t t) {
  switch (t) {
    case dtInt8: case dtInt16: case dtInt32: case dtInt64: case dtUInt8: case dtUInt16: case dtUInt32:
    case dtUInt64: case dtSingle: case dtFloat: case dtCurrency: case dtBCD: case dtFMTBCD: case dtDate:
    case dtTime: case dtDateTime: case dtSQLTimeStamp: case dtVariant: case dtBoolean:
      return true;
    default:
      return false;
  }
}

// The slot holds a handle, not the blob itself. The result can be null, and the callers read a
// null blob as empty text.
TBlob* SlotBlob(const void* valuePtr) {
  return static_cast<TBlob*>(TSharedObject::FromHandle(ReadSlotPointer(valuePtr)));
}

// The address of a value's bytes: heap-held values through their slot.
const void* ValueData(const void* valuePtr, uint16_t type) {
  // These three types keep only an address in the slot, and that address may be null. Other types
  // have their bytes right at valuePtr.
  if (type == dtExtString || type == dtExtWideString || type == dtExtVarBytes) return ReadSlotPointer(valuePtr);
  return valuePtr;
}

// The returned view points either into the record or heap buffer or, after trimming, into store.
// The caller must therefore keep store alive and unchanged as long as it uses the view.
std::string_view Text8(const void* valuePtr, int32_t len, uint16_t type, bool trim, std::string& store) {
  const char* text = static_cast<const char*>(ValueData(valuePtr, type));
  if (!text) return {};
  if (trim) {
    TrimRightToStrA(text, len > 0 ? len : -1, store);
    return store;
  }
  // A length of 0 or less means that none is given, so the text is read up to its terminator. The
  // untrimmed text must be zero-terminated in that case.
  if (len <= 0) return std::string_view(text);
  return std::string_view(text, static_cast<size_t>(len));
}

// The UTF-16 counterpart of Text8, with the same rule for store. Here len counts 16-bit units, not
// bytes.
std::u16string_view Text16(const void* valuePtr, int32_t len, uint16_t type, bool trim, std::u16string& store) {
  const char16_t* text = static_cast<const char16_t*>(ValueData(valuePtr, type));
  if (!text) return {};
  if (trim) {
    TrimRightToStrW(text, len > 0 ? len : -1, store);
    return store;
  }
  if (len <= 0) return std::u16string_view(text, static_cast<size_t>(StrLenW(text)));
  return std::u16string_view(text, static_cast<size_t>(len));
}

// The detour through UTF-8 lets wide text use the same FoldName as 8-bit text, so both widths fold
// by the same rules.
std::u16string FoldWide(std::u16string_view s) { return Utf8ToUtf16(FoldName(Utf16ToUtf8(s))); }

int32_t WholeText8(std::string_view a, std::string_view b, TCompareOptions options) {
  // Tested before the locale branch, so coBinary wins when coCaseInsensitive is set as well. Bytes
  // compare unsigned, and when one text is the start of the other the shorter comes first: "ab"
  // before "abc".
  if (options & coBinary) {
    const size_t n = std::min(a.size(), b.size());
    // An empty view may carry a null data pointer, which must not reach memcmp; hence the test of
    // n.
    const int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
    return Cmp(a.size(), b.size());
  }
  const std::u16string wa = Utf8ToUtf16(a), wb = Utf8ToUtf16(b);
  return LocaleCompareW(wa.data(), static_cast<int32_t>(wa.size()), wb.data(), static_cast<int32_t>(wb.size()),
                        (options & coCaseInsensitive) != 0);
}

int32_t WholeText16(std::u16string_view a, std::u16string_view b, TCompareOptions options) {
  // The order is by 16-bit unit, not by code point: a surrogate pair (units from 0xD800) sorts
  // before U+FF5E here, whereas the byte order of WholeText8 puts it after.
  if (options & coBinary) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return Cmp(a.size(), b.size());
  }
  return LocaleCompareW(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                        (options & coCaseInsensitive) != 0);
}

// Text by the options: contained, leading part, or whole.
template <class S, class W>
int32_t CompareTextBy(S a, S b, TCompareOptions options, W whole,
                      std::basic_string<typename S::value_type> (*fold)(S)) {
  // The first text is the one searched for, the second the one searched in. The 1 means "not
  // found" and is no statement of order. An empty first text is found in everything. This test
  // comes first, so coPartialKey has no effect together with coContains.
  if (options & coContains) {
    if (options & coCaseInsensitive) {
      // find compares exactly, so case can be ignored only by folding both sides beforehand.
      const auto fa = fold(a), fb = fold(b);
      return fb.find(fa) != fb.npos ? 0 : 1;
    }
    return b.find(a) != b.npos ? 0 : 1;
  }
  // "ab" against "abcd" cuts the second to "ab" and gives 0; with the arguments swapped the second
  // is too short and the result is 1 at once, whatever its characters are. The key being looked up
  // must therefore be the first value.
  if (options & coPartialKey) {
    if (b.size() < a.size()) return 1;
    b = b.substr(0, a.size());
  }
  return whole(a, b, options);
}

// These two wrappers have exactly the signature that CompareTextBy expects for its fold parameter.
std::string Fold8(std::string_view s) { return FoldName(s); }
std::u16string Fold16(std::u16string_view s) { return FoldWide(s); }

int32_t CompareText8(std::string_view a, std::string_view b, TCompareOptions options) {
  return CompareTextBy<std::string_view>(a, b, options, WholeText8, Fold8);
}
int32_t CompareText16(std::u16string_view a, std::u16string_view b, TCompareOptions options) {
  return CompareTextBy<std::u16string_view>(a, b, options, WholeText16, Fold16);
}

// Follows the same precedence as the text comparison: contained, then leading part, then whole.
// Negative lengths count as 0, and wherever a length is 0 the pointer of that side is not read, so
// it may be null.
int32_t CompareBytes(const uint8_t* a, int64_t la, const uint8_t* b, int64_t lb, TCompareOptions options) {
  if (la < 0) la = 0;
  if (lb < 0) lb = 0;
  if (options & coContains) {
    if (lb < la) return 1;
    if (la == 0) return 0;
    // The last start tried is lb - la: for 2 bytes in 5 the offsets are 0 to 3, so memcmp stays
    // inside the second value.
    for (int64_t i = 0; i + la <= lb; ++i)
      if (std::memcmp(a, b + i, static_cast<size_t>(la)) == 0) return 0;
    return 1;
  }
  if (options & coPartialKey) {
    if (lb < la) return 1;
    if (la == 0) return 0;
    const int r = std::memcmp(a, b, static_cast<size_t>(la));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  const int64_t n = std::min(la, lb);
  const int r = n ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  // With an equal common part the shorter value sorts first.
  return Cmp(la, lb);
}

// Being noreturn, it can end a branch of a value-returning function without a return statement
// after it.
[[noreturn]] void CannotConvert() { throw EConvertError("Cannot convert type"); }

bool IsNumericVarType(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDecimal:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return true;
    default:
      return false;
  }
}

constexpr TVarType ByteArrayType = varArray | varByte;

// The cases run in a fixed order: byte arrays, two empties or two nulls, values of one type or
// both numeric, text if either side is a string, and at last the type codes. Each later case
// relies on the earlier ones having been ruled out.
int32_t CompareVariants(const Variant& a, const Variant& b, TCompareOptions options) {
  const TVarType ta = VarType(a), tb = VarType(b);
  const bool aa = VarIsArray(a), ab = VarIsArray(b);
  if (aa || ab) {
    // Only arrays of bytes have an order; others are a damaged value.
    LX_ASSERT(!aa || ta == ByteArrayType, "Variant array is not an array of bytes");
    LX_ASSERT(!ab || tb == ByteArrayType, "Variant array is not an array of bytes");
    if (aa && ab) {
      const std::vector<uint8_t> ba = VarArrayToBytes(a), bb = VarArrayToBytes(b);
      // Size decides before content, so the one byte 09 sorts before the two bytes 01 01. That
      // leaves only arrays of equal size for the byte comparison, from which the search options
      // are removed.
      if (ba.size() != bb.size()) return ba.size() < bb.size() ? -1 : 1;
      return CompareBytes(ba.data(), static_cast<int64_t>(ba.size()), bb.data(), static_cast<int64_t>(bb.size()),
                          options & ~(coContains | coPartialKey));
    }
    // An array sorts after an empty or null variant. Against another kind of value it goes on to
    // the text or type code comparison below.
    if (VarIsEmptyOrNull(aa ? b : a)) return aa ? 1 : -1;
  }
  if (ta == tb && (ta == varEmpty || ta == varNull)) return 0;
  if (ta == tb || (IsNumericVarType(ta) && IsNumericVarType(tb))) {
    // A result other than these three does not end the comparison; it continues with the text or
    // type code below.
    switch (VarCompareValue(a, b)) {
      case vrEqual:
        return 0;
      case vrLessThan:
        return -1;
      case vrGreaterThan:
        return 1;
      default:
        break;
    }
  }
  if (VarIsStr(a) || VarIsStr(b)) return CompareText8(VarToStr(a), VarToStr(b), options);
  // Values with no common form still get a repeatable order, by the number of their type. An empty
  // variant against a null one also ends here.
  return Cmp(ta, tb);
}

}  // namespace

// ---------------------------------------------------------------------------
// Value comparison

TCompareOptions TData::GetSortOptionsMask(const TSortColumn& column) const {
  // None of the cases sets coNullsLast, so with this mask nulls lead an ascending column.
  switch (column.SortOption) {
    case 1:
      return coCaseInsensitive;
    case 2:
      return coBinary;
    default:
      return 0;
  }
}

// type1 chooses the kind of comparison and the second value is converted to it, so the arguments
// are not interchangeable. Text "10" against the Int32 9 compares two texts, while the Int32 9
// against text raises in secondAsNumber.
int32_t TData::CompareValues(const void* value1, int32_t len1, uint16_t type1, const void* value2, int32_t len2,
                             uint16_t type2, TCompareOptions options, bool fixed) {
  // One setting governs both values; it is passed to each text read below.
  const bool trim = fixed ? FTrimFixedChar : FTrimVarChar;

  // The second value as 8-bit or UTF-16 text.
  auto secondAs8 = [&](std::string& store) -> std::string_view {
    if (Is8BitText(type2) || type2 == dtGuid) return Text8(value2, len2, type2, trim, store);
    if (IsWideText(type2)) {
      std::u16string w;
      store = Utf16ToUtf8(Text16(value2, len2, type2, trim, w));
      return store;
    }
    if (IsBlobType(type2)) {
      TBlob* blob = SlotBlob(value2);
      store = blob ? blob->ReadAnsiText() : std::string();
      return store;
    }
    // Types without a text form, such as the byte types, raise here before a variant is made of
    // them.
    if (!HasTextThroughVariant(type2)) CannotConvert();
    Variant v;
    GetDataAsVariant(value2, len2, type2, 0, false, fixed, v, false);
    store = VarToStr(v);
    return store;
  };
  auto secondAs16 = [&](std::u16string& store) -> std::u16string_view {
    if (IsWideText(type2)) return Text16(value2, len2, type2, trim, store);
    if (Is8BitText(type2)) {
      std::string s;
      store = Utf8ToUtf16(Text8(value2, len2, type2, trim, s));
      return store;
    }
    if (IsBlobType(type2)) {
      TBlob* blob = SlotBlob(value2);
      store = blob ? blob->ReadWideText() : std::u16string();
      return store;
    }
    if (!HasTextThroughVariant(type2)) CannotConvert();
    Variant v;
    GetDataAsVariant(value2, len2, type2, 0, false, fixed, v, false);
    store = VarToWideStr(v);
    return store;
  };
  // Numbers of another type than the first value's: exact in long double
  // for every integer of 64 bits.
  auto secondAsNumber = [&]() -> long double {
    switch (type2) {
      case dtInt8: return ReadSlotValue<int8_t>(value2);
      case dtInt16: return ReadSlotValue<int16_t>(value2);
      case dtInt32: return ReadSlotValue<int32_t>(value2);
      case dtInt64: return ReadSlotValue<int64_t>(value2);
      case dtUInt8: return ReadSlotValue<uint8_t>(value2);
      case dtUInt16: return ReadSlotValue<uint16_t>(value2);
      case dtUInt32: return ReadSlotValue<uint32_t>(value2);
      case dtUInt64: return ReadSlotValue<uint64_t>(value2);
      case dtSingle: return ReadSlotValue<float>(value2);
      // Dates and times enter as their day count, so an integer compared with a date is compared
      // with its day number.
      case dtFloat: case dtCurrency: case dtDate: case dtTime: case dtDateTime: return ReadSlotValue<double>(value2);
      // The slot holds an integer of ten-thousandths: 12345 stands for 1.2345.
      case dtBCD: return static_cast<long double>(ReadSlotValue<int64_t>(value2)) / 10000;
      default: CannotConvert();
    }
  };
  auto text8 = [&]() {
    // The views a and b may point into these strings, so both must live until the comparison
    // returns.
    std::string s1, s2;
    std::string_view b = secondAs8(s2);
    std::string_view a = Text8(value1, len1, type1, trim, s1);
    TCompareOptions o = options;
    // The letters of a GUID's hexadecimal digits may come in either case, so case must not make
    // two of them differ. A set coBinary still takes precedence in WholeText8.
    if (type2 == dtBCD || type2 == dtFMTBCD || type2 == dtGuid) o = (o | coCaseInsensitive);
    return CompareText8(a, b, o);
  };
  auto text16 = [&]() {
    std::u16string s1, s2;
    std::u16string_view b = secondAs16(s2);
    std::u16string_view a = Text16(value1, len1, type1, trim, s1);
    TCompareOptions o = options;
    if (type2 == dtBCD || type2 == dtFMTBCD) o = (o | coCaseInsensitive);
    return CompareText16(a, b, o);
  };
  auto integer = [&]<class T>(T a) -> int32_t {
    // Equal types compare as they are. Mixed ones go through long double because a direct
    // comparison of signed and unsigned would wrap: the Int64 -1 would become 18446744073709551615
    // and sort after the UInt64 1.
    if (type2 == type1) return Cmp(a, ReadSlotValue<T>(value2));
    return Cmp(static_cast<long double>(a), secondAsNumber());
  };

  switch (type1) {
    case dtString:
    case dtExtString:
    case dtGuid:
      // A shortcut without copies, for when nothing has to be trimmed, cut or searched. Both texts
      // are taken up to their terminators and the length arguments are not used; a null heap
      // address counts as empty text.
      if (Is8BitText(type2) && !(options & (coPartialKey | coContains)) && !trim) {
        const char* a = static_cast<const char*>(ValueData(value1, type1));
        const char* b = static_cast<const char*>(ValueData(value2, type2));
        return WholeText8(a ? a : "", b ? b : "", options);
      }
      return text8();
    case dtWideString:
    case dtExtWideString:
      return text16();
    case dtInt8: return integer(ReadSlotValue<int8_t>(value1));
    case dtInt16: return integer(ReadSlotValue<int16_t>(value1));
    case dtInt32: return integer(ReadSlotValue<int32_t>(value1));
    case dtInt64: return integer(ReadSlotValue<int64_t>(value1));
    case dtUInt8: return integer(ReadSlotValue<uint8_t>(value1));
    case dtUInt16: return integer(ReadSlotValue<uint16_t>(value1));
    case dtUInt32: return integer(ReadSlotValue<uint32_t>(value1));
    case dtUInt64: return integer(ReadSlotValue<uint64_t>(value1));
    case dtSingle:
      if (type2 == dtSingle) return Cmp(ReadSlotValue<float>(value1), ReadSlotValue<float>(value2));
      // Widening keeps the single's exact value, so a single 0.1 (about 0.1000000015) compares
      // greater than a double 0.1.
      return Cmp(static_cast<long double>(ReadSlotValue<float>(value1)), secondAsNumber());
    case dtFloat:
    case dtCurrency: {
      const double a = ReadSlotValue<double>(value1);
      // Against a date-time the tolerance of CompareDateTimes applies; against other numbers the
      // comparison is exact.
      if (IsDateTimeType(type2)) return CompareDateTimes(a, ReadSlotValue<double>(value2));
      if (type2 == dtFloat || type2 == dtCurrency) return Cmp(a, ReadSlotValue<double>(value2));
      return Cmp(static_cast<long double>(a), secondAsNumber());
    }
    case dtBCD:
      if (type2 == dtBCD) return Cmp(ReadSlotValue<int64_t>(value1), ReadSlotValue<int64_t>(value2));
      return Cmp(static_cast<long double>(ReadSlotValue<int64_t>(value1)) / 10000, secondAsNumber());
    case dtFMTBCD:
      // From here through dtBoolean type2 is not consulted: both slots are read in the layout of
      // the first type, so the caller must pass a second value stored the same way.
      return BcdCompare(ReadSlotValue<TBcd>(value1), ReadSlotValue<TBcd>(value2));
    case dtDate:
    case dtTime:
    case dtDateTime:
      return CompareDateTimes(ReadSlotValue<double>(value1), ReadSlotValue<double>(value2));
    case dtSQLTimeStamp:
      return CompareSQLTimeStamps(ReadSlotValue<TSQLTimeStamp>(value1), ReadSlotValue<TSQLTimeStamp>(value2));
    case dtSQLTimeStampOffset:
      return CompareSQLTimeStampOffsets(ReadSlotValue<TSQLTimeStampOffset>(value1), ReadSlotValue<TSQLTimeStampOffset>(value2));
    case dtBoolean: {
      // The slot is a 16-bit word in which anything but 0 is true. Reducing both to bool first
      // makes 1 and -1 equal; false sorts before true.
      const bool a = ReadSlotValue<int16_t>(value1) != 0, b = ReadSlotValue<int16_t>(value2) != 0;
      return Cmp(a, b);
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
      const auto* a = static_cast<const uint8_t*>(ValueData(value1, type1));
      const auto* b = static_cast<const uint8_t*>(ValueData(value2, type2));
      // A null heap address gives length 0, whatever the length word says, so its bytes are never
      // read.
      int64_t la = a ? len1 : 0, lb = b ? len2 : 0;
      if (type1 == dtBytes && la != lb) {
        // Zero bytes that only pad the longer value do not count.
        const uint8_t* longer = la > lb ? a : b;
        // A reference, so that the loop shortens la or lb itself. 01 02 00 00 against 01 02 goes
        // from 4 to 2 and compares equal; the loop stops at the shorter length, so it cannot cut
        // into the part both values have.
        int64_t& ll = la > lb ? la : lb;
        const int64_t shorter = std::min(la, lb);
        while (ll > shorter && longer[ll - 1] == 0) --ll;
      }
      return CompareBytes(a, la, b, lb, options);
    }
    case dtVariant: {
      // The slot holds a handle to a shared variant object. Where there is no object, an empty
      // variant takes its place.
      auto* o1 = static_cast<TVariantObject*>(TSharedObject::FromHandle(ReadSlotPointer(value1)));
      Variant v2;
      if (type2 == dtVariant) {
        auto* o2 = static_cast<TVariantObject*>(TSharedObject::FromHandle(ReadSlotPointer(value2)));
        if (o2) v2 = o2->GetValue();
      } else {
        GetDataAsVariant(value2, len2, type2, 0, false, fixed, v2, false);
      }
      return CompareVariants(o1 ? o1->GetValue() : Variant(), v2, options);
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      TBlob* blob = SlotBlob(value1);
      // The first blob decides the width of the comparison and the second value is converted to
      // match. A missing first blob is compared as empty 8-bit text.
      if (blob && blob->GetIsUnicode()) {
        const std::u16string a = blob->ReadWideText();
        std::u16string s2;
        return CompareText16(a, secondAs16(s2), options);
      }
      const std::string a = blob ? blob->ReadAnsiText() : std::string();
      std::string s2;
      return CompareText8(a, secondAs8(s2), options);
    }
    default:
      ::AssertFailed("No comparison for data type " + std::to_string(type1), "MemData", __LINE__);
  }
}

int32_t TData::CompareFields(void* recBuf1, void* recBuf2, bool useMapping, TCompareOptions options,
                             TFieldDesc* field) {
  struct TValue {
    void* Ptr = nullptr;
    int32_t Len = 0;
    uint16_t Type = dtUnknown;
    bool Null = true;
    // True means the bytes belong to the record; false means Ptr is a temporary buffer that this
    // method must free.
    bool Owned = true;
  };
  auto read = [&](void* recBuf, TValue& v) {
    // Mapped values and attributes of structured fields have no plain slot to point at, so
    // GetFieldValuePtr locates or builds them. Other fields are read in place below and leave
    // Owned at true.
    if (useMapping || field->GetHasParent()) {
      bool hasParent, fixed;
      v.Ptr = GetFieldValuePtr(recBuf, field, v.Len, v.Type, hasParent, fixed, v.Null, v.Owned);
      if (!v.Ptr) v.Null = true;
      return;
    }
    auto* rec = static_cast<uint8_t*>(recBuf);
    v.Type = field->GetStoredDataType();
    v.Null = GetNull(field, recBuf);
    v.Ptr = rec + field->GetDataOffset();
    // The length word sits at the field's offset and the data at its data offset, which are asked
    // for separately. Types without a length word pass 0.
    v.Len = field->GetHasLength() ? ReadSlotWord(rec + field->GetOffset()) : 0;
  };
  TValue a, b;
  // Set up before the first read, so that a buffer obtained for the first record is also freed
  // when reading the second one raises.
  auto release = OnScopeExit([&] {
    if (a.Ptr && !a.Owned) Marshal::FreeHGlobal(a.Ptr);
    if (b.Ptr && !b.Owned) Marshal::FreeHGlobal(b.Ptr);
  });
  read(recBuf1, a);
  read(recBuf2, b);
  if (a.Null && b.Null) return 0;
  // Nulls are settled here because CompareValues takes both values as present. CompareRecords
  // negates this result for a descending column, which moves nulls from the front to the end.
  if (a.Null) return (options & coNullsLast) ? 1 : -1;
  if (b.Null) return (options & coNullsLast) ? -1 : 1;
  return CompareValues(a.Ptr, a.Len, a.Type, b.Ptr, b.Len, b.Type, options, field->GetFixed());
}

// ---------------------------------------------------------------------------
// Sort order text

namespace {

// Only an Identifier can serve as an order or option word after a field. A Name is quoted,
// bracketed or starts with a digit and can only name a field.
enum class TSortLexeme { End, Identifier, Name, Symbol };

// The lexer of the sort order text: identifiers, numbers, quoted
// strings (kept with their quotes), "[...]" names and one-character symbols.
class TSortLexer {
 public:
  // Keeps a view, not a copy: the text must outlive the lexer and stay unchanged meanwhile.
  explicit TSortLexer(std::string_view text) : FText(text) {}
  TSortLexeme Next(std::string& value) {
    while (FPos < FText.size() && static_cast<uint8_t>(FText[FPos]) <= ' ') ++FPos;
    value.clear();
    if (FPos >= FText.size()) return TSortLexeme::End;
    const char c = FText[FPos];
    // The brackets are dropped and everything between them is kept, separators and blanks
    // included: "[Order No]" yields Order No. The first "]" ends the name, as there is no escape
    // for it.
    if (c == '[') {
      const size_t close = FText.find(']', FPos + 1);
      if (close == FText.npos) Invalid();
      value.assign(FText.substr(FPos + 1, close - FPos - 1));
      FPos = close + 1;
      return TSortLexeme::Name;
    }
    // The text ends at the next quote of the same kind, so the other kind may occur inside.
    if (c == '\'' || c == '"') {
      const size_t close = FText.find(c, FPos + 1);
      if (close == FText.npos) Invalid();
      value.assign(FText.substr(FPos, close - FPos + 1));
      FPos = close + 1;
      return TSortLexeme::Name;
    }
    if (IsWordChar(c)) {
      // A leading digit lets dots belong to the word, so "1.5" is one Name. In "a.b" the word ends
      // at the dot, which then comes out as a Symbol that the parser rejects.
      const bool number = c >= '0' && c <= '9';
      const size_t start = FPos;
      while (FPos < FText.size() && (IsWordChar(FText[FPos]) || (number && FText[FPos] == '.'))) ++FPos;
      value.assign(FText.substr(start, FPos - start));
      return number ? TSortLexeme::Name : TSortLexeme::Identifier;
    }
    value.assign(1, c);
    ++FPos;
    return TSortLexeme::Symbol;
  }
  [[noreturn]] static void Invalid() { throw Exception("Invalid IndexFieldNames format!"); }

 private:
  static bool IsWordChar(char c) {
    const auto u = static_cast<uint8_t>(c);
    // Bytes from 0x80 up count as word characters, so the multi-byte letters of a UTF-8 field name
    // are not torn apart.
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
  }
  std::string_view FText;
  size_t FPos = 0;
};

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

void TMemData::SetIndexFieldNames(const std::string& text) {
  if (text == FIndexFieldNames) return;
  FIndexFieldNames = text;
  // Rows are sorted only when open. When merely prepared, the fields are there to resolve the
  // names against but nothing is sorted; otherwise just the text is kept.
  if (FActive) {
    ParseIndexFieldNames();
    SortItems();
  } else if (FPrepared) {
    ParseIndexFieldNames();
  }
}

void TMemData::InitSortColumn(TSortColumn& column) {
  column.DescendingOrder = false;
  column.SortOption = 0;
}

void TMemData::FreeSortBuffers() {
  // The buffers are sized by the record layout, so they must go whenever fields or columns change.
  // The null pointers make CompareRecords allocate them again at the new size.
  Marshal::FreeHGlobal(FSortBuf1);
  Marshal::FreeHGlobal(FSortBuf2);
  FSortBuf1 = FSortBuf2 = nullptr;
}

void TMemData::ClearSortColumns() {
  FreeSortBuffers();
  if (FSortColumns) FSortColumns->Clear();
}

void TMemData::ClearFields() {
  // A clone's sort columns are its source's, like its descriptors.
  if (IsClone())
    FreeSortBuffers();
  else
    ClearSortColumns();
  // Runs last because the sort columns point at field descriptors they do not own; dropping the
  // columns first leaves no pointer to a freed descriptor.
  TData::ClearFields();
}

void TMemData::ParseIndexFieldNames() {
  if (IsClone()) return;  // the source's columns serve
  // Comes before the test for blank text, so that blank text leaves no columns; SortItems then
  // goes back to the natural order.
  ClearSortColumns();
  size_t first = 0, last = FIndexFieldNames.size();
  while (first < last && static_cast<uint8_t>(FIndexFieldNames[first]) <= ' ') ++first;
  while (last > first && static_cast<uint8_t>(FIndexFieldNames[last - 1]) <= ' ') --last;
  if (first == last) return;
  CheckIndexFieldNames();
  TSortLexer lexer(FIndexFieldNames);
  // Null means that the next word names a field; otherwise words apply to this column. "Name DESC
  // CIS; Age" makes two columns, the first descending and case-insensitive, the second with the
  // defaults.
  TSortColumn* column = nullptr;
  bool hasOrder = false, hasOption = false;
  std::string value;
  for (;;) {
    const TSortLexeme lexeme = lexer.Next(value);
    if (lexeme == TSortLexeme::End) break;
    if (lexeme == TSortLexeme::Symbol) {
      if (value != ";" && value != ",") TSortLexer::Invalid();
      column = nullptr;
      continue;
    }
    if (!column) {
      TFieldDesc* field = FFields->FindField(value);
      // The name is looked up with its quotes first and without them only if that fails. The size
      // test keeps an empty pair of quotes from becoming an empty name.
      if (!field && value.size() > 2 && (value.front() == '\'' || value.front() == '"') &&
          value.back() == value.front())
        field = FFields->FindField(std::string_view(value).substr(1, value.size() - 2));
      if (!field) throw Exception("Field " + value + " not found");
      column = new TSortColumn();
      column->FieldDesc = field;
      InitSortColumn(*column);
      FSortColumns->AddObject(column);
      hasOrder = hasOption = false;
      continue;
    }
    // After the field only bare words are accepted, so "Name [DESC]" is refused.
    if (lexeme != TSortLexeme::Identifier) TSortLexer::Invalid();
    const std::string word = UpperAscii(value);
    if (word == "DESC" || word == "ASC") {
      // At most one order word and one option word per field, in either sequence: "A CIS DESC" is
      // accepted, "A DESC ASC" raises.
      if (hasOrder) TSortLexer::Invalid();
      hasOrder = true;
      column->DescendingOrder = word == "DESC";
    } else if (word == "CIS" || word == "CS" || word == "BIN") {
      if (hasOption) TSortLexer::Invalid();
      hasOption = true;
      column->SortOption = word == "CIS" ? 1 : (word == "BIN" ? 2 : 0);
    } else {
      TSortLexer::Invalid();
    }
  }
}

// ---------------------------------------------------------------------------
// Sorting

int32_t TMemData::CompareRecords(void* recBuf1, void* recBuf2) {
  // The calculated fields are computed at most once per call, and only when an earlier column has
  // not already decided. The scratch buffers stay allocated between calls, but their contents do
  // not carry over.
  bool calcFilled = false;
  for (int32_t i = 0; i < GetSortColumnCount(); ++i) {
    const TSortColumn& column = *GetSortColumn(i);
    void* r1 = recBuf1;
    void* r2 = recBuf2;
    if (column.FieldDesc->GetFieldKind() == fkCalculated) {
      if (!calcFilled) {
        const int32_t size = FRecordSize + FCalcRecordSize;
        if (!FSortBuf1) FSortBuf1 = Marshal::AllocHGlobal(size);
        if (!FSortBuf2) FSortBuf2 = Marshal::AllocHGlobal(size);
        std::memset(FSortBuf1, 0, static_cast<size_t>(size));
        std::memset(FSortBuf2, 0, static_cast<size_t>(size));
        if (OnGetCalcRecord) {
          // Given a destination, the handler copies the record there and fills its calculated
          // area, leaving the list's own rows untouched.
          OnGetCalcRecord(recBuf1, FSortBuf1);
          OnGetCalcRecord(recBuf2, FSortBuf2);
        } else {
          // Without a handler the calculated area stays zeroed in both buffers. These byte copies
          // own no references, so the buffers are later freed as plain memory without releasing
          // any field values.
          std::memcpy(FSortBuf1, recBuf1, static_cast<size_t>(FRecordSize));
          std::memcpy(FSortBuf2, recBuf2, static_cast<size_t>(FRecordSize));
        }
        calcFilled = true;
      }
      r1 = FSortBuf1;
      r2 = FSortBuf2;
    }
    int32_t r = CompareFields(r1, r2, false, GetSortOptionsMask(column), column.FieldDesc);
    // Turned before the test, so it reverses nulls as well as values. The first column that
    // differs decides, and 0 remains only when all columns are equal.
    if (column.DescendingOrder) r = -r;
    if (r != 0) return r;
  }
  return 0;
}

void TMemData::SortList(const std::function<int32_t(PItemHeader, PItemHeader)>& compare) {
  // Bottom-up merge sort over the Next links: stable, relinks items only,
  // and needs no count of the list.
  PItemHeader list = FFirstItem;
  if (!list || !list->Next) return;
  // Each pass merges neighbouring runs of width items. Five items take 3 merges at width 1, 2 at
  // width 2 and 1 at width 4; a pass with a single merge leaves the whole list sorted.
  for (size_t width = 1;; width *= 2) {
    PItemHeader p = list, tail = nullptr;
    list = nullptr;
    size_t merges = 0;
    while (p) {
      ++merges;
      PItemHeader q = p;
      size_t psize = 0;
      // Moves q to the start of the second run. psize counts the items really passed, since the
      // last run of the list may be shorter than width.
      while (psize < width && q) {
        ++psize;
        q = q->Next;
      }
      size_t qsize = width;
      while (psize > 0 || (qsize > 0 && q)) {
        PItemHeader e;
        if (psize == 0) {
          e = q;
          q = q->Next;
          --qsize;
        } else if (qsize == 0 || !q || compare(p, q) <= 0) {
          // On equality the item of the first run is taken, which is what keeps equal rows in
          // their previous order.
          e = p;
          p = p->Next;
          --psize;
        } else {
          e = q;
          q = q->Next;
          --qsize;
        }
        if (tail)
          tail->Next = e;
        else
          list = e;
        tail = e;
      }
      p = q;
    }
    // The last item still carries its link from before the pass; without this cut the list could
    // run into a cycle.
    tail->Next = nullptr;
    if (merges <= 1) break;
  }
  // The merges maintain Next only, so the back links are rebuilt in one walk, at whose end prev is
  // the last item.
  PItemHeader prev = nullptr;
  for (PItemHeader p = list; p; p = p->Next) {
    p->Prev = prev;
    prev = p;
  }
  FFirstItem = list;
  FLastItem = prev;
}

void TMemData::SortItems() {
  if (!FFirstItem) return;
  if (GetSortColumnCount() > 0) {
    // Positions are saved only by the first sort. A later sort by other columns finds the list
    // already rearranged and must not save that order as the natural one.
    if (!FOriginalOrderSaved) {
      // The natural order of every row, hidden ones included.
      int32_t position = 0;
      // Numbering starts at 1, so that a position of 0 can mean "none saved" in the restoring sort
      // below.
      for (PItemHeader p = FFirstItem; p; p = p->Next) p->OriginalOrder = ++position;
      FOriginalOrderSaved = true;
    }
    SortList([this](PItemHeader a, PItemHeader b) {
      return CompareRecords(TBlockManager::GetRecordPtr(a), TBlockManager::GetRecordPtr(b));
    });
    ReorderItems(nullptr, 2);
    return;
  }
  // Nothing has been sorted since the order was last restored, so the list is in its natural order
  // already.
  if (!FOriginalOrderSaved) return;
  // Rows added since the first sort (no saved place) come last.
  SortList([](PItemHeader a, PItemHeader b) {
    // Rows without a saved position share the largest key. They compare equal to each other, and
    // the stable sort keeps them in the sequence they have in the list.
    const int64_t ka = a->OriginalOrder > 0 ? a->OriginalOrder : INT64_MAX;
    const int64_t kb = b->OriginalOrder > 0 ? b->OriginalOrder : INT64_MAX;
    return Cmp(ka, kb);
  });
  ReorderItems(nullptr, 2);
  // Makes the next sort number the rows afresh, including those added since the last numbering.
  FOriginalOrderSaved = false;
  SyncClones();
  ShareListState();
}

// Turns before, a, b, after into before, b, a, after. The item must have a successor, as b is used
// without a test; the list's ends are updated when a was first or b was last.
void TMemData::SwapWithNext(PItemHeader a) {
  PItemHeader b = a->Next;
  PItemHeader before = a->Prev, after = b->Next;
  if (before)
    before->Next = b;
  else
    FFirstItem = b;
  if (after)
    after->Prev = a;
  else
    FLastItem = a;
  b->Prev = before;
  b->Next = a;
  a->Prev = b;
  a->Next = after;
}

// Expects the other rows to be in order already, since it stops at the first neighbour that does
// not have to be passed. With 10, 25, 20, 30, the current row 25 and direction 1, it passes 20 and
// stops before 30. Equal neighbours are not passed.
void TMemData::MoveCurrentItem(int32_t direction) {
  PItemHeader item = FCurrentItem;
  if (direction == 0 || !item) return;
  // Stays valid throughout the loops, because a swap changes links and does not move the record's
  // bytes.
  void* rec = TBlockManager::GetRecordPtr(item);
  if (direction > 0) {
    while (item->Next && CompareRecords(rec, TBlockManager::GetRecordPtr(item->Next)) > 0) SwapWithNext(item);
  } else {
    // Swapping the predecessor with its next item moves the current row one place forward; item
    // itself stays the same pointer.
    while (item->Prev && CompareRecords(rec, TBlockManager::GetRecordPtr(item->Prev)) < 0)
      SwapWithNext(item->Prev);
  }
}
