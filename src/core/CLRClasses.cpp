/*
 * Converts text between UTF-8 strings, UTF-16 strings and byte arrays, and supplies growable text
 * and byte buffers, raw memory helpers and a cancellation signal. The encoding classes share one
 * set of instances, and their range methods check arguments before calling the code-page or
 * Unicode converters or copying units directly. The text builder and the memory stream both keep
 * an allocation larger than their content and track the used length apart from it, so growth can
 * move the data under a caller's pointer. The cancellation token keeps its callback lists under a
 * lock but calls the callbacks with that lock released.
 */
#include "core/CLRClasses.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "platform/CodePages.h"
#include "platform/Unicode.h"

namespace {

// --- argument checks ---------------------------------------------------------

[[noreturn]] void RaiseRange(const char* what, int64_t index, int64_t count, int64_t size) {
  throw ArgumentException(Format("%s: index %lld and count %lld lie outside its %lld elements", what,
                                 static_cast<long long>(index), static_cast<long long>(count),
                                 static_cast<long long>(size)));
}

// index..index+count must lie inside 0..size.
inline void CheckRange(size_t size, int64_t index, int64_t count, const char* what) {
  // The parameters are int64_t so that the sum of two int32_t arguments cannot wrap: 2147483647 +
  // 1 is compared as 2147483648. A count of 0 passes even with index equal to size, and PlaceBytes
  // and AnsiStringBuilder::Insert use that to accept the end position.
  if (index < 0 || count < 0 || index + count > static_cast<int64_t>(size))
    RaiseRange(what, index, count, static_cast<int64_t>(size));
}

inline void CheckNotNegative(int64_t value, const char* what) {
  if (value < 0) throw ArgumentException(Format("%s must not be negative (%lld)", what, static_cast<long long>(value)));
}

// Tests only for nil and a negative offset. The size of the block behind p is not known here, so
// the caller must make sure that offset plus the bytes accessed stays inside it.
inline void CheckAddress(const void* p, int32_t offset, const char* what) {
  if (!p) throw ArgumentException(Format("%s is nil", what));
  CheckNotNegative(offset, what);
}

// count * factor as a 32-bit count.
int32_t ScaledCount(int32_t count, int32_t factor) {
  // The product is formed in 64 bits and tested before it is narrowed. A count of 1000000000 with
  // factor 3 gives 3000000000, which is above INT32_MAX and raises instead of turning negative.
  CheckNotNegative(count, "Count");
  int64_t r = static_cast<int64_t>(count) * factor;
  if (r > INT32_MAX) throw ArgumentException(Format("Count %d is too large", count));
  return static_cast<int32_t>(r);
}

// Narrows a container size to the 32-bit counts of the public methods, and raises rather than
// truncate.
inline int32_t ToCount(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) throw ArgumentException("Conversion result exceeds 2147483647 bytes");
  return static_cast<int32_t>(n);
}

// A nil source is accepted when count is 0, because data() of an empty array may be null and the
// whole-array methods pass it on unchecked.
inline void CheckDecodeSource(const uint8_t* p, int32_t count) {
  CheckNotNegative(count, "Count");
  if (count > 0 && !p) throw ArgumentException("Source is nil");
}

// charCount UTF-16 units of s from the 1-based charIndex.
std::u16string_view UnitRange(std::u16string_view s, int32_t charIndex, int32_t charCount) {
  // The subtraction is done in 64 bits, so even the smallest charIndex cannot overflow. With 5
  // units, charIndex 1 becomes offset 0, charIndex 0 becomes -1 and raises, and charIndex 6 passes
  // only with charCount 0.
  CheckRange(s.size(), static_cast<int64_t>(charIndex) - 1, charCount, "Text");
  // The result is a view into s, so the caller's string must outlive it.
  return s.substr(static_cast<size_t>(charIndex - 1), static_cast<size_t>(charCount));
}

// Copies encoded to bytes[byteIndex] and returns its length; too little room
// raises ArgumentException "Invalid buffer length".
int32_t PlaceBytes(const TBytes& encoded, TBytes& bytes, int32_t byteIndex) {
  // With byteIndex known to lie in 0..size, the subtraction in the next test cannot wrap below
  // zero. Both tests come before the copy, so a failure leaves bytes unchanged.
  CheckRange(bytes.size(), byteIndex, 0, "Byte array");
  if (encoded.size() > bytes.size() - static_cast<size_t>(byteIndex)) throw ArgumentException("Invalid buffer length");
  if (!encoded.empty()) std::memcpy(bytes.data() + byteIndex, encoded.data(), encoded.size());
  return ToCount(encoded.size());
}

inline TBytes ToBytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Reinterprets the bytes without copying them. The view is valid only as long as the memory at p,
// and count must already be known not to be negative, since the cast would turn it into a huge
// size.
inline std::string_view AsChars(const uint8_t* p, int32_t count) {
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(count));
}

// --- the shared instances and the code-page cache ---------------------------

struct TEncodings {
  // These four instances live inside the object, and Default may point at one of them, so the
  // object must stay at one address. The mutex member also rules out copying it.
  ASCIIEncoding Ascii;
  UnicodeEncoding Unicode;
  BigEndianUnicodeEncoding BigEndian;
  UTF8Encoding Utf8;
  // Stays null when the active code page is one of the four handled by the members above;
  // otherwise it owns the object that Default points to.
  std::unique_ptr<ANSIEncoding> OwnDefault;
  Encoding* Default = nullptr;
  // Guards Cache alone. The other members are set up during construction and are read without a
  // lock.
  std::mutex CacheLock;
  // Holds pointers rather than objects, so that an encoding already handed out keeps its address
  // when the vector grows.
  std::vector<std::unique_ptr<CodePageEncoding>> Cache;

  TEncodings() {
    // The active code page is read once, here, to choose Default. A system code page of 1200, for
    // example, makes Default and Unicode the same object, so comparing the two pointers gives
    // true.
    switch (GetACP()) {
      case 1200: Default = &Unicode; break;
      case 1201: Default = &BigEndian; break;
      case 20127: Default = &Ascii; break;
      case CP_UTF8: Default = &Utf8; break;
      default:
        OwnDefault = std::make_unique<ANSIEncoding>();
        Default = OwnDefault.get();
    }
  }
};

// A function-local static is built on the first call, and the language makes that thread-safe.
// Static initializers elsewhere can therefore call the accessors before this file's own globals
// have been set up.
TEncodings& Encodings() {
  static TEncodings encodings;
  return encodings;
}

// The shared instances exist from load on, before any caller's thread runs.
[[maybe_unused]] const TEncodings& EncodingsAtLoad = Encodings();

}  // namespace

// --- Encoding ---------------------------------------------------------------

int32_t Encoding::GetMaxByteCount(int32_t charCount) const { return ScaledCount(charCount, 1); }

// One character per byte is the upper bound used here; encodings with wider units can override it,
// as UnicodeEncoding does.
int32_t Encoding::GetMaxCharCount(int32_t byteCount) const {
  CheckNotNegative(byteCount, "Byte count");
  return byteCount;
}

// Without an override, strict encoding is the same as GetBytes. An encoding that has to reject
// text it cannot represent must override both strict methods.
TBytes Encoding::GetBytesStrict(const std::string& s) const { return GetBytes(s); }

TBytes Encoding::GetBytesStrictW(const std::u16string& s) const { return GetBytesW(s); }

// The pointers returned by these accessors stay owned by the shared TEncodings object, so callers
// must not delete them.
Encoding* Encoding::StringEncoding() { return &Encodings().Utf8; }
Encoding* Encoding::ASCII() { return &Encodings().Ascii; }
Encoding* Encoding::Default() { return Encodings().Default; }
Encoding* Encoding::Unicode() { return &Encodings().Unicode; }
Encoding* Encoding::UTF8() { return &Encodings().Utf8; }

// Resolves a code page in three steps: the fixed instances, then Default for 0 or the active code
// page, then the cache. Repeated requests for one code page yield the same object, which the cache
// keeps, so callers must not delete it.
Encoding* Encoding::GetEncoding(uint32_t codePage) {
  TEncodings& e = Encodings();
  switch (codePage) {
    case 1200: return &e.Unicode;
    case 1201: return &e.BigEndian;
    case 20127: return &e.Ascii;
    case CP_UTF8: return &e.Utf8;
    default: break;
  }
  // Runs after the switch, so an explicit 1200 gets the Unicode instance whatever the active code
  // page is. Returning Default here also keeps the active code page out of the cache.
  if (codePage == 0 || codePage == GetACP()) return e.Default;
  // The lock covers both the search and the insertion. Released between them, two threads asking
  // for the same new code page could each add an entry.
  std::lock_guard<std::mutex> guard(e.CacheLock);
  for (const auto& cached : e.Cache)
    if (cached->GetCodePage() == codePage) return cached.get();
  e.Cache.push_back(std::make_unique<CodePageEncoding>(codePage));
  return e.Cache.back().get();
}

// --- ANSIEncoding -------------------------------------------------------------

ANSIEncoding::ANSIEncoding() : FCodePage(GetACP()) { FIsSingleByte = CodePageMaxCharSize(FCodePage) == 1; }

// Encodes through the code page fixed at construction. The final false is all that sets this call
// apart from the one in GetBytesStrict, and the UTF-16 pair differs in the same way.
TBytes ANSIEncoding::GetBytes(const std::string& s) const { return CodePageFromUtf8(FCodePage, s, false); }

int32_t ANSIEncoding::GetBytesRange(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                    int32_t byteIndex) const {
  if (charCount < 1) return 0;
  // The whole text is converted first, so charIndex and charCount count UTF-16 units and not the
  // bytes of s. For "éa", charIndex 2 means the "a", although that letter is the third byte. The
  // temporary string lives until the call returns, which keeps the view taken inside it valid.
  return GetBytesRangeW(Utf8ToUtf16(s), charIndex, charCount, bytes, byteIndex);
}

TBytes ANSIEncoding::GetBytesW(const std::u16string& s) const { return CodePageFromUtf16(FCodePage, s, false); }

int32_t ANSIEncoding::GetBytesRangeW(const std::u16string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                     int32_t byteIndex) const {
  if (charCount < 1) return 0;
  // The number of encoded bytes is known only after conversion, so the result is built apart and
  // PlaceBytes then decides whether it fits. A failed call writes nothing.
  return PlaceBytes(CodePageFromUtf16(FCodePage, UnitRange(s, charIndex, charCount), false), bytes, byteIndex);
}

std::string ANSIEncoding::GetAnsiString(const TBytes& bytes) const {
  return GetAnsiStringFrom(bytes.data(), ToCount(bytes.size()));
}

std::string ANSIEncoding::GetAnsiStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  // A count of 0 returns before the range check, so index is not examined then. A negative count
  // goes on to CheckRange and raises.
  if (count == 0) return std::string();
  CheckRange(bytes.size(), index, count, "Byte array");
  return GetAnsiStringFrom(bytes.data() + index, count);
}

std::u16string ANSIEncoding::GetWideString(const TBytes& bytes) const {
  return GetWideStringFrom(bytes.data(), ToCount(bytes.size()));
}

std::u16string ANSIEncoding::GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count == 0) return std::u16string();
  CheckRange(bytes.size(), index, count, "Byte array");
  return GetWideStringFrom(bytes.data() + index, count);
}

// Gives a worst-case size: the units multiplied by the most bytes that one unit can need in this
// code page. The result can be larger than what GetBytesW produces.
int32_t ANSIEncoding::GetMaxByteCount(int32_t charCount) const {
  return ScaledCount(charCount, CodePageMaxBytesPerUnit(FCodePage));
}

TBytes ANSIEncoding::GetBytesStrict(const std::string& s) const { return CodePageFromUtf8(FCodePage, s, true); }

TBytes ANSIEncoding::GetBytesStrictW(const std::u16string& s) const { return CodePageFromUtf16(FCodePage, s, true); }

std::string ANSIEncoding::GetAnsiStringFrom(const uint8_t* p, int32_t count) const {
  CheckDecodeSource(p, count);
  // Returning here means that the converter is not called with an empty source, whose pointer may
  // be null.
  if (count == 0) return std::string();
  return CodePageToUtf8(FCodePage, p, static_cast<size_t>(count));
}

std::u16string ANSIEncoding::GetWideStringFrom(const uint8_t* p, int32_t count) const {
  CheckDecodeSource(p, count);
  if (count == 0) return std::u16string();
  return CodePageToUtf16(FCodePage, p, static_cast<size_t>(count));
}

// --- ASCIIEncoding ------------------------------------------------------------

ASCIIEncoding::ASCIIEncoding() { FIsSingleByte = true; }

// The code page is named outright instead of being taken from a field, so strict encoding is bound
// to 20127 whatever the active code page is.
TBytes ASCIIEncoding::GetBytesStrict(const std::string& s) const { return CodePageFromUtf8(20127, s, true); }

TBytes ASCIIEncoding::GetBytesStrictW(const std::u16string& s) const { return CodePageFromUtf16(20127, s, true); }

// --- UnicodeEncoding and BigEndianUnicodeEncoding ---------------------------

TBytes UnicodeEncoding::GetBytes(const std::string& s) const { return GetBytesW(Utf8ToUtf16(s)); }

int32_t UnicodeEncoding::GetBytesRange(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                       int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  // As the range is applied after conversion to UTF-16, charIndex and charCount count units, and a
  // character outside the basic plane takes two of them.
  return GetBytesRangeW(Utf8ToUtf16(s), charIndex, charCount, bytes, byteIndex);
}

// Sizes the array exactly, two bytes per unit, and lets GetBytesRangeW fill it from the 1-based
// position 1. Empty text skips the call and yields an empty array.
TBytes UnicodeEncoding::GetBytesW(const std::u16string& s) const {
  TBytes r(2 * s.size());
  if (!s.empty()) GetBytesRangeW(s, 1, ToCount(s.size()), r, 0);
  return r;
}

int32_t UnicodeEncoding::GetBytesRangeW(const std::u16string& s, int32_t charIndex, int32_t charCount,
                                        TBytes& bytes, int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  std::u16string_view units = UnitRange(s, charIndex, charCount);
  // The output size is known in advance here, so the room is checked before the first byte is
  // written and the loop needs no test of its own.
  int32_t n = ScaledCount(charCount, 2);
  CheckRange(bytes.size(), byteIndex, n, "Byte array");
  uint8_t* out = bytes.data() + byteIndex;
  // BigEndian() decides which half of each unit goes first. The unit 0x20AC is written as AC 20
  // when it is false and as 20 AC when it is true. GetWideStringFrom must use the same rule for
  // the data to survive a round trip.
  const bool big = BigEndian();
  for (char16_t c : units) {
    *out++ = static_cast<uint8_t>(big ? c >> 8 : c & 0xFF);
    *out++ = static_cast<uint8_t>(big ? c & 0xFF : c >> 8);
  }
  return n;
}

std::string UnicodeEncoding::GetAnsiString(const TBytes& bytes) const { return Utf16ToUtf8(GetWideString(bytes)); }

// index and count are in bytes, and pairs are formed from index onward, so an odd index joins the
// second byte of one unit with the first byte of the next.
std::string UnicodeEncoding::GetAnsiStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  return Utf16ToUtf8(GetWideStringRange(bytes, index, count));
}

std::u16string UnicodeEncoding::GetWideString(const TBytes& bytes) const {
  return GetWideStringFrom(bytes.data(), ToCount(bytes.size()));
}

std::u16string UnicodeEncoding::GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count == 0) return std::u16string();
  CheckRange(bytes.size(), index, count, "Byte array");
  return GetWideStringFrom(bytes.data() + index, count);
}

int32_t UnicodeEncoding::GetMaxByteCount(int32_t charCount) const { return ScaledCount(charCount, 2); }

// Rounds down, in line with GetWideStringFrom: 5 bytes give at most 2 units.
int32_t UnicodeEncoding::GetMaxCharCount(int32_t byteCount) const {
  CheckNotNegative(byteCount, "Byte count");
  return byteCount / 2;
}

// The strict step is the conversion from UTF-8 to UTF-16. Writing the units as bytes afterwards
// needs no further test, since each 16-bit value has a two-byte form.
TBytes UnicodeEncoding::GetBytesStrict(const std::string& s) const { return GetBytesW(Utf8ToUtf16Strict(s)); }

TBytes UnicodeEncoding::GetBytesStrictW(const std::u16string& s) const {
  // No result is tested, so the validation can stop the method only by raising. It must come
  // first, because GetBytesW copies the units as they are.
  ValidateUtf16(s);
  return GetBytesW(s);
}

std::string UnicodeEncoding::GetAnsiStringFrom(const uint8_t* p, int32_t count) const {
  return Utf16ToUtf8(GetWideStringFrom(p, count));
}

std::u16string UnicodeEncoding::GetWideStringFrom(const uint8_t* p, int32_t count) const {
  CheckDecodeSource(p, count);
  std::u16string r(static_cast<size_t>(count / 2), u'\0');  // a last odd byte is ignored
  const bool big = BigEndian();
  for (size_t i = 0; i < r.size(); ++i) {
    uint8_t a = p[2 * i], b = p[2 * i + 1];
    // The bytes are promoted to int before the shift, so no bits are lost. With a = 0x20 and b =
    // 0xAC, big-endian order gives 0x20AC and little-endian order gives 0xAC20.
    r[i] = static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a);
  }
  return r;
}

// --- UTF8Encoding ---------------------------------------------------------------

TBytes UTF8Encoding::GetBytes(const std::string& s) const { return ToBytes(s); }

// The text is already UTF-8, so the range is copied directly and charIndex and charCount count
// bytes. This differs from the other encodings, where they count UTF-16 units: "é" needs a
// charCount of 2 here and 1 there.
int32_t UTF8Encoding::GetBytesRange(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                    int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  CheckRange(s.size(), static_cast<int64_t>(charIndex) - 1, charCount, "Text");
  CheckRange(bytes.size(), byteIndex, charCount, "Byte array");
  std::memcpy(bytes.data() + byteIndex, s.data() + (charIndex - 1), static_cast<size_t>(charCount));
  return charCount;
}

TBytes UTF8Encoding::GetBytesW(const std::u16string& s) const { return ToBytes(Utf16ToUtf8(s)); }

int32_t UTF8Encoding::GetBytesRangeW(const std::u16string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                     int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  std::string encoded = Utf16ToUtf8(UnitRange(s, charIndex, charCount));
  // Must precede the next line, where the cast to an unsigned type would turn a negative index
  // into a huge one. The sum is then taken in 64 bits.
  CheckNotNegative(byteIndex, "Byte index");
  // Too little room raises Exception here, while PlaceBytes raises ArgumentException with the same
  // text. Handlers that tell the two types apart depend on this difference.
  if (static_cast<uint64_t>(byteIndex) + encoded.size() > bytes.size()) throw Exception("Invalid buffer length");
  std::memcpy(bytes.data() + byteIndex, encoded.data(), encoded.size());
  return ToCount(encoded.size());
}

std::string UTF8Encoding::GetAnsiString(const TBytes& bytes) const {
  // The bytes are taken over unchanged and are not validated, so malformed UTF-8 in the array is
  // still there in the string.
  return std::string(bytes.begin(), bytes.end());
}

std::string UTF8Encoding::GetAnsiStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count == 0) return std::string();
  CheckRange(bytes.size(), index, count, "Byte array");
  return std::string(AsChars(bytes.data() + index, count));
}

std::u16string UTF8Encoding::GetWideString(const TBytes& bytes) const {
  return GetWideStringFrom(bytes.data(), ToCount(bytes.size()));
}

std::u16string UTF8Encoding::GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count == 0) return std::u16string();
  CheckRange(bytes.size(), index, count, "Byte array");
  return GetWideStringFrom(bytes.data() + index, count);
}

int32_t UTF8Encoding::GetMaxByteCount(int32_t charCount) const {
  return ScaledCount(charCount, CodePageMaxBytesPerUnit(CP_UTF8));
}

TBytes UTF8Encoding::GetBytesStrict(const std::string& s) const {
  // Validation has to raise to have an effect, since its outcome is not tested. The copy after it
  // is the same one that GetBytes makes.
  ValidateUtf8(s);
  return ToBytes(s);
}

TBytes UTF8Encoding::GetBytesStrictW(const std::u16string& s) const { return ToBytes(Utf16ToUtf8Strict(s)); }

// Like GetAnsiString, this copies without validating. The pointer is used only when count is above
// 0, so nil with 0 yields an empty string.
std::string UTF8Encoding::GetAnsiStringFrom(const uint8_t* p, int32_t count) const {
  CheckDecodeSource(p, count);
  return count ? std::string(AsChars(p, count)) : std::string();
}

std::u16string UTF8Encoding::GetWideStringFrom(const uint8_t* p, int32_t count) const {
  CheckDecodeSource(p, count);
  return count ? Utf8ToUtf16(AsChars(p, count)) : std::u16string();
}

// --- CodePageEncoding -------------------------------------------------------

CodePageEncoding::CodePageEncoding(uint32_t codePage) : FCodePage(codePage) {
  // Both conditions are needed for the flag: a code page that is not supported leaves it false,
  // whatever its maximum character size is reported to be.
  FIsSingleByte = CodePageMaxCharSize(codePage) == 1 && IsCodePageSupported(codePage);
}

TBytes CodePageEncoding::GetBytes(const std::string& s) const {
  if (s.empty()) return TBytes();
  return CodePageFromUtf8(FCodePage, s, false);
}

int32_t CodePageEncoding::GetBytesRange(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                        int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  return GetBytesRangeW(Utf8ToUtf16(s), charIndex, charCount, bytes, byteIndex);
}

TBytes CodePageEncoding::GetBytesW(const std::u16string& s) const {
  if (s.empty()) return TBytes();
  return CodePageFromUtf16(FCodePage, s, false);
}

int32_t CodePageEncoding::GetBytesRangeW(const std::u16string& s, int32_t charIndex, int32_t charCount,
                                         TBytes& bytes, int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  std::u16string_view units = UnitRange(s, charIndex, charCount);
  // Confirms that byteIndex lies in 0..size before the conversion is done, and makes the later
  // subtraction for room unable to wrap.
  CheckRange(bytes.size(), byteIndex, 0, "Byte array");
  TBytes encoded = CodePageFromUtf16(FCodePage, units, false);
  size_t room = bytes.size() - static_cast<size_t>(byteIndex);
  // Short room is reported here as EOSError with ERANGE, before PlaceBytes could report it as
  // ArgumentException. With 10 bytes, byteIndex 8 and 3 encoded bytes, room is 2 and the call
  // raises with nothing written.
  if (encoded.size() > room)
    throw EOSError(Format("Insufficient buffer: %lld bytes needed, %lld available",
                          static_cast<long long>(encoded.size()), static_cast<long long>(room)),
                   ERANGE);
  return PlaceBytes(encoded, bytes, byteIndex);
}

std::string CodePageEncoding::GetAnsiString(const TBytes& bytes) const {
  return GetAnsiStringRange(bytes, 0, ToCount(bytes.size()));
}

std::string CodePageEncoding::GetAnsiStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  // Negative counts return an empty string here as well, whereas the range methods of
  // ANSIEncoding, UnicodeEncoding and UTF8Encoding raise for them.
  if (count <= 0) return std::string();
  CheckRange(bytes.size(), index, count, "Byte array");
  return CodePageToUtf8(FCodePage, bytes.data() + index, static_cast<size_t>(count));
}

std::u16string CodePageEncoding::GetWideString(const TBytes& bytes) const {
  return GetWideStringRange(bytes, 0, ToCount(bytes.size()));
}

std::u16string CodePageEncoding::GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count <= 0) return std::u16string();
  CheckRange(bytes.size(), index, count, "Byte array");
  return CodePageToUtf16(FCodePage, bytes.data() + index, static_cast<size_t>(count));
}

int32_t CodePageEncoding::GetMaxByteCount(int32_t charCount) const {
  return ScaledCount(charCount, CodePageMaxBytesPerUnit(FCodePage));
}

TBytes CodePageEncoding::GetBytesStrict(const std::string& s) const {
  if (s.empty()) return TBytes();
  return CodePageFromUtf8(FCodePage, s, true);
}

TBytes CodePageEncoding::GetBytesStrictW(const std::u16string& s) const {
  return CodePageFromUtf16(FCodePage, s, true);
}

std::string CodePageEncoding::GetAnsiStringFrom(const uint8_t* p, int32_t count) const {
  CheckDecodeSource(p, count);
  if (count == 0) return std::string();
  return CodePageToUtf8(FCodePage, p, static_cast<size_t>(count));
}

std::u16string CodePageEncoding::GetWideStringFrom(const uint8_t* p, int32_t count) const {
  CheckDecodeSource(p, count);
  if (count == 0) return std::u16string();
  return CodePageToUtf16(FCodePage, p, static_cast<size_t>(count));
}

// --- AnsiStringBuilder ----------------------------------------------------------

AnsiStringBuilder::AnsiStringBuilder(int32_t capacity) {
  CheckNotNegative(capacity, "Capacity");
  // FChars.size() is the capacity and FActualLength the number of characters in use. The methods
  // below rely on FActualLength not exceeding that size.
  FChars.resize(static_cast<size_t>(capacity));
}

// Makes room for count more characters.
void AnsiStringBuilder::Grow(int64_t count) {
  const int64_t capacity = static_cast<int64_t>(FChars.size());
  // Written as a subtraction of the used part from the capacity, this is the free room. A full
  // buffer of 16 with one more character gives 0 >= 1, so it grows.
  if (capacity - FActualLength >= count) return;
  const int64_t needed = FActualLength + count;
  if (needed > INT32_MAX) throw ArgumentException("AnsiStringBuilder cannot hold more than 2147483647 characters");
  // Half the old capacity is added on top of the need, which keeps repeated small appends from
  // reallocating each time. Capacity 16, length 10 and count 10 give needed 20 and a new size of
  // 28. The cap keeps the size within the 32-bit length.
  const int64_t grown = std::min<int64_t>(needed + capacity / 2, INT32_MAX);
  // Reserving first asks for the chosen size directly, so that resize does not apply a growth
  // policy of its own.
  FChars.reserve(static_cast<size_t>(grown));
  FChars.resize(static_cast<size_t>(grown));
}

void AnsiStringBuilder::AppendRaw(const char* p, int32_t count) {
  if (count <= 0) return;
  // p may point into this builder's own characters, which Grow can move.
  const char* base = FChars.data();
  // The test covers the whole allocation, not just the used part. The position is kept as an
  // offset because the old pointer is invalid once Grow has reallocated.
  const bool own = !FChars.empty() && p >= base && p < base + FChars.size();
  const size_t offset = own ? static_cast<size_t>(p - base) : 0;
  Grow(count);
  if (own) p = FChars.data() + offset;
  // memmove is needed because a source inside the builder may overlap the target range. Grow has
  // already made sure that count characters fit behind FActualLength.
  std::memmove(FChars.data() + FActualLength, p, static_cast<size_t>(count));
  FActualLength += count;
}

void AnsiStringBuilder::Append(std::string_view s) {
  if (s.empty()) return;
  // Tested before the cast, which would otherwise cut a larger size down to a wrong 32-bit count.
  if (s.size() > static_cast<size_t>(INT32_MAX))
    throw ArgumentException("AnsiStringBuilder cannot hold more than 2147483647 characters");
  AppendRaw(s.data(), static_cast<int32_t>(s.size()));
}

void AnsiStringBuilder::AppendPart(std::string_view s, int32_t startIndex, int32_t count) {
  // A count of 0 skips the check of startIndex, which is 0-based here, unlike the charIndex of the
  // encodings. A negative count raises in CheckRange.
  if (count == 0) return;
  CheckRange(s.size(), startIndex, count, "Text");
  AppendRaw(s.data() + startIndex, count);
}

void AnsiStringBuilder::AppendBytes(const TBytes& bytes, int32_t startIndex, int32_t count) {
  if (count == 0) return;
  CheckRange(bytes.size(), startIndex, count, "Byte array");
  AppendRaw(reinterpret_cast<const char*>(bytes.data()) + startIndex, count);
}

void AnsiStringBuilder::AppendChar(char ch) {
  Grow(1);
  FChars[static_cast<size_t>(FActualLength++)] = ch;
}

void AnsiStringBuilder::AppendBuilder(const AnsiStringBuilder* source) {
  if (!source || source->FActualLength == 0) return;
  // The source may be this same builder. AppendRaw then finds the pointer inside its own buffer
  // and doubles the text, using a count that was read before the length changed.
  AppendRaw(source->FChars.data(), source->FActualLength);
}

void AnsiStringBuilder::Insert(int32_t index, std::string_view s) {
  // The index is checked against the used length, not the capacity. An index equal to
  // FActualLength is accepted and appends.
  CheckRange(static_cast<size_t>(FActualLength), index, 0, "AnsiStringBuilder");
  if (s.empty()) return;
  if (s.size() > static_cast<size_t>(INT32_MAX))
    throw ArgumentException("AnsiStringBuilder cannot hold more than 2147483647 characters");
  // A text taken from this builder itself is copied before the move.
  const char* base = FChars.data();
  std::string copy;
  // An offset, as used in AppendRaw, would not be enough here: opening the gap shifts part of the
  // buffer and could split or overwrite the text to be inserted.
  if (!FChars.empty() && s.data() >= base && s.data() < base + FChars.size()) {
    copy.assign(s);
    s = copy;
  }
  const int32_t n = static_cast<int32_t>(s.size());
  Grow(n);
  // Opens the gap before filling it. Inserting "XY" at 1 into "abcd" moves the 3 characters from 1
  // to 3 and then writes at 1, giving "aXYbcd". The two ranges can overlap, so memmove is
  // required.
  std::memmove(FChars.data() + index + n, FChars.data() + index, static_cast<size_t>(FActualLength - index));
  std::memcpy(FChars.data() + index, s.data(), s.size());
  FActualLength += n;
}

void AnsiStringBuilder::SetActualLength(int32_t value) {
  CheckNotNegative(value, "Length");
  const int64_t capacity = static_cast<int64_t>(FChars.size());
  // If this test is false, value is at most the free room and so fits the capacity. With capacity
  // 16 and length 10, value 8 exceeds the free 6 and the buffer grows to 10 + 8 + 8 = 26, although
  // 8 characters would have fitted.
  if (capacity - FActualLength < value) {
    // The growth rule, with value taken as the number of characters to add.
    const int64_t grown = std::min<int64_t>(int64_t{FActualLength} + value + capacity / 2, INT32_MAX);
    FChars.reserve(static_cast<size_t>(grown));
    FChars.resize(static_cast<size_t>(grown));
  }
  FActualLength = value;
}

// --- Marshal ------------------------------------------------------------------

void* Marshal::AllocHGlobal(int32_t size) {
  CheckNotNegative(size, "Size");
  // A size of 0 gives nullptr, which FreeHGlobal and ReAllocHGlobal both accept, so callers must
  // not take a null result for a failure. Failure raises bad_alloc.
  if (size == 0) return nullptr;
  void* p = std::malloc(static_cast<size_t>(size));
  if (!p) throw std::bad_alloc();
  return p;
}

// Resizes a block from AllocHGlobal, and with p null it allocates a new one. After success only
// the returned pointer may be used, as the block may have moved.
void* Marshal::ReAllocHGlobal(void* p, int32_t size) {
  CheckNotNegative(size, "Size");
  // Handled apart because what realloc does with size 0 depends on the C library. Here it frees
  // the block and returns nullptr.
  if (size == 0) {
    std::free(p);
    return nullptr;
  }
  void* q = std::realloc(p, static_cast<size_t>(size));
  // When realloc fails it leaves the old block alone, so after this exception the caller still
  // owns p and must free it.
  if (!q) throw std::bad_alloc();
  return q;
}

void Marshal::FreeHGlobal(void* p) { std::free(p); }

namespace {

template <class T>
T ReadAt(const void* p, int32_t offset) {
  CheckAddress(p, offset, "Address");
  T v;
  // Copying bytes instead of dereferencing a typed pointer allows unaligned addresses. The value
  // has the byte order of the machine.
  std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
  return v;
}

// T is deduced from the value, so the parameter type of each wrapper below sets how many bytes are
// written: an int16_t writes 2 and an int64_t writes 8.
template <class T>
void WriteAt(void* p, int32_t offset, T v) {
  CheckAddress(p, offset, "Address");
  std::memcpy(static_cast<uint8_t*>(p) + offset, &v, sizeof v);
}

}  // namespace

uint8_t Marshal::ReadByte(const void* p, int32_t offset) { return ReadAt<uint8_t>(p, offset); }
void Marshal::WriteByte(void* p, int32_t offset, uint8_t value) { WriteAt(p, offset, value); }
int16_t Marshal::ReadInt16(const void* p, int32_t offset) { return ReadAt<int16_t>(p, offset); }
void Marshal::WriteInt16(void* p, int32_t offset, int16_t value) { WriteAt(p, offset, value); }
int32_t Marshal::ReadInt32(const void* p, int32_t offset) { return ReadAt<int32_t>(p, offset); }
void Marshal::WriteInt32(void* p, int32_t offset, int32_t value) { WriteAt(p, offset, value); }
int64_t Marshal::ReadInt64(const void* p, int32_t offset) { return ReadAt<int64_t>(p, offset); }
void Marshal::WriteInt64(void* p, int32_t offset, int64_t value) { WriteAt(p, offset, value); }

void Marshal::CopyToPtr(const TBytes& source, int32_t startIndex, void* destination, int32_t length) {
  // A length of 0 or less returns before the checks, so a nil destination or an index out of range
  // goes unreported then.
  if (length <= 0) return;
  CheckRange(source.size(), startIndex, length, "Source array");
  // Only nil can be detected for the destination; the caller must provide length bytes there.
  CheckAddress(destination, 0, "Destination");
  std::memmove(destination, source.data() + startIndex, static_cast<size_t>(length));
}

void Marshal::CopyFromPtr(const void* source, TBytes& destination, int32_t startIndex, int32_t length) {
  if (length <= 0) return;
  CheckRange(destination.size(), startIndex, length, "Destination array");
  CheckAddress(source, 0, "Source");
  std::memmove(destination.data() + startIndex, source, static_cast<size_t>(length));
}

// --- Buffer ---------------------------------------------------------------------

namespace {

// src and dst already checked; memmove copies overlapping ranges correctly.
inline void Move(const void* src, void* dst, int32_t count) {
  std::memmove(dst, src, static_cast<size_t>(count));
}

}  // namespace

void Buffer::BlockCopyArrToArr(std::span<const uint8_t> src, int32_t srcOffset, std::span<uint8_t> dst,
                               int32_t dstOffset, int32_t count) {
  // Nothing is checked when there is nothing to copy. Otherwise both ranges are tested before the
  // first byte moves, so a bad destination range leaves the data unchanged.
  if (count <= 0) return;
  CheckRange(src.size(), srcOffset, count, "Source array");
  CheckRange(dst.size(), dstOffset, count, "Destination array");
  Move(src.data() + srcOffset, dst.data() + dstOffset, count);
}

void Buffer::BlockCopyArrToBytes(std::span<const uint8_t> src, int32_t srcOffset, TBytes& dst, int32_t dstOffset,
                                 int32_t count) {
  // The span refers to the bytes of dst and does not copy them, so the write reaches the caller's
  // array. Its size is fixed, and the array does not grow to fit.
  BlockCopyArrToArr(src, srcOffset, std::span<uint8_t>(dst), dstOffset, count);
}

void Buffer::BlockCopyArrToPtr(std::span<const uint8_t> src, int32_t srcOffset, void* dst, int32_t dstOffset,
                               int32_t count) {
  if (count <= 0) return;
  CheckRange(src.size(), srcOffset, count, "Source array");
  // On the pointer side only nil and a negative offset are tested; the length of the block remains
  // the caller's responsibility.
  CheckAddress(dst, dstOffset, "Destination");
  Move(src.data() + srcOffset, static_cast<uint8_t*>(dst) + dstOffset, count);
}

void Buffer::BlockCopyBytesToBytes(const TBytes& src, int32_t srcOffset, TBytes& dst, int32_t dstOffset,
                                   int32_t count) {
  BlockCopyArrToArr(std::span<const uint8_t>(src), srcOffset, std::span<uint8_t>(dst), dstOffset, count);
}

void Buffer::BlockCopyPtrToArr(const void* src, int32_t srcOffset, std::span<uint8_t> dst, int32_t dstOffset,
                               int32_t count) {
  if (count <= 0) return;
  CheckAddress(src, srcOffset, "Source");
  CheckRange(dst.size(), dstOffset, count, "Destination array");
  Move(static_cast<const uint8_t*>(src) + srcOffset, dst.data() + dstOffset, count);
}

void Buffer::BlockCopyPtrToBytes(const void* src, int32_t srcOffset, TBytes& dst, int32_t dstOffset,
                                 int32_t count) {
  BlockCopyPtrToArr(src, srcOffset, std::span<uint8_t>(dst), dstOffset, count);
}

void Buffer::BlockCopyPtrToPtr(const void* src, int32_t srcOffset, void* dst, int32_t dstOffset, int32_t count) {
  if (count <= 0) return;
  CheckAddress(src, srcOffset, "Source");
  CheckAddress(dst, dstOffset, "Destination");
  Move(static_cast<const uint8_t*>(src) + srcOffset, static_cast<uint8_t*>(dst) + dstOffset, count);
}

void Buffer::SetByte(TBytes& dst, int32_t index, uint8_t value) {
  // The count of 1 excludes the end position: with 4 bytes, index 4 gives 4 + 1 > 4 and raises.
  CheckRange(dst.size(), index, 1, "Byte array");
  dst[static_cast<size_t>(index)] = value;
}

// --- MemoryStream ---------------------------------------------------------------

namespace {

[[noreturn]] void RaiseStreamTooLong() {
  throw ArgumentException("MemoryStream cannot hold more than 2147483647 bytes");
}

}  // namespace

MemoryStream::MemoryStream(int32_t capacity) {
  CheckNotNegative(capacity, "Capacity");
  // Sets aside zeroed room only. FLength is not touched, so the capacity does not count as
  // content.
  FData.resize(static_cast<size_t>(capacity));
}

// Grows the allocation for a length of value: by half, or to value when
// that is more. Added bytes are zero.
void MemoryStream::Reserve(int64_t value) {
  const int64_t size = static_cast<int64_t>(FData.size());
  if (size >= value) return;
  if (value > INT32_MAX) RaiseStreamTooLong();
  const int64_t grown = size + size / 2;
  // A size of 100 and a value of 101 give 150, while a value of 200 gives 200. For a size of 0 or
  // 1 half is 0, so value decides. The cap matters when half as much again would pass INT32_MAX.
  const int64_t newSize = grown >= value ? std::min<int64_t>(grown, INT32_MAX) : value;
  FData.reserve(static_cast<size_t>(newSize));
  FData.resize(static_cast<size_t>(newSize));
}

// Clears the bytes from Length up to end that an earlier, longer content
// left behind, so that a stream extended again reads zero there.
void MemoryStream::ClearStale(int64_t end) {
  // Only bytes that are already allocated can be stale, as those that Reserve adds later are zero.
  // This must therefore run before FLength is changed, because FLength marks where the old content
  // begins.
  const int64_t stale = std::min<int64_t>(end, static_cast<int64_t>(FData.size()));
  if (stale > FLength) std::memset(FData.data() + FLength, 0, static_cast<size_t>(stale - FLength));
}

void MemoryStream::SetLength(int32_t value) {
  CheckNotNegative(value, "Stream length");
  // If the length goes from 10 to 4 and back to 10, bytes 4 to 9 still hold old data, and this
  // call zeroes them. Shortening clears nothing and leaves FPosition where it was, possibly beyond
  // the new end.
  if (value > FLength) ClearStale(value);
  Reserve(value);
  FLength = value;
}

void MemoryStream::SetPosition(int32_t value) {
  CheckNotNegative(value, "Stream position");
  // Moving past the end lengthens the stream at once: with length 3, position 8 makes the length 8
  // and bytes 3 to 7 read as zero.
  if (value > FLength) SetLength(value);
  FPosition = value;
}

void MemoryStream::Write(const void* buffer, int32_t offset, int32_t count) {
  if (FPosition < 0 || count < 1) return;
  CheckAddress(buffer, offset, "Source");
  // The end is computed in 64 bits and tested before anything changes, so a write that is too long
  // leaves the length, the position and the data as they were.
  const int64_t end = int64_t{FPosition} + count;
  if (end > INT32_MAX) RaiseStreamTooLong();
  const uint8_t* src = static_cast<const uint8_t*>(buffer) + offset;
  if (end > FLength) {
    // The source may lie in this stream's own bytes, which Reserve can move.
    const uint8_t* base = FData.data();
    const bool own = !FData.empty() && src >= base && src < base + FData.size();
    const size_t at = own ? static_cast<size_t>(src - base) : 0;
    // A gap exists when SetLength has shortened the stream below the position. With length 4 and
    // position 10, writing 3 bytes zeroes 4 to 9 and ends with length 13.
    ClearStale(FPosition);  // only the gap before Position; the rest is written now
    Reserve(end);
    FLength = static_cast<int32_t>(end);
    // The pointer is rebuilt from its offset, since the reallocation may have left the old one
    // dangling.
    if (own) src = FData.data() + at;
  }
  // memmove handles a source in this stream that overlaps the target. FPosition advances for
  // overwrites too, while FLength changes only when the end passes it.
  std::memmove(FData.data() + FPosition, src, static_cast<size_t>(count));
  FPosition = static_cast<int32_t>(end);
}

void MemoryStream::WriteBytes(const TBytes& buffer, int32_t offset, int32_t count) {
  if (count <= 0) return;
  CheckRange(buffer.size(), offset, count, "Source array");
  Write(buffer.data(), offset, count);
}

void MemoryStream::WriteByte(uint8_t value) { Write(&value, 0, 1); }

// The bytes left from Position to Length, limited to what is allocated. The result is 0 rather
// than negative when the position lies past a shortened end, and Read and ReadByte rely on that.
int32_t MemoryStream::Available() const {
  const int64_t end = std::min<int64_t>(FLength, static_cast<int64_t>(FData.size()));
  return static_cast<int32_t>(std::max<int64_t>(0, end - FPosition));
}

int32_t MemoryStream::Read(void* buffer, int32_t offset, int32_t count) {
  if (FPosition < 0 || count <= 0) return 0;
  CheckAddress(buffer, offset, "Destination");
  // A request beyond the end is cut short: with position 6, length 10 and count 8, 4 bytes are
  // copied and 4 is returned. Callers must use the returned number, and 0 means that nothing was
  // left.
  const int32_t n = std::min(count, Available());
  if (n <= 0) return 0;
  std::memmove(static_cast<uint8_t*>(buffer) + offset, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t MemoryStream::ReadBytes(TBytes& buffer, int32_t offset, int32_t count) {
  if (count <= 0) return 0;
  CheckRange(buffer.size(), offset, count, "Destination array");
  return Read(buffer.data(), offset, count);
}

uint8_t MemoryStream::ReadByte() {
  // A single byte has no count to signal the end with, so this raises where Read would return 0.
  if (Available() < 1)
    throw ArgumentException(Format("Read beyond the end of the stream (position %d, length %d)", FPosition, FLength));
  return FData[static_cast<size_t>(FPosition++)];
}

// The copy runs from the start to Position, not to Length. After 5 bytes are written it holds
// those 5, and after SetPosition(0) it is empty.
TBytes MemoryStream::ToArray() const {
  const size_t n = std::min(static_cast<size_t>(std::max(FPosition, 0)), FData.size());
  return TBytes(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(n));
}

// --- CancellationToken -------------------------------------------------------

void CancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledException("Operation canceled");
}

// Adds the callback to the list, where a duplicate is ignored, or calls it at once on this thread
// if cancellation has already been requested. An exception from such an immediate call goes to the
// caller.
void CancellationToken::Register(const TCallbackMethod& callback) {
  if (!callback.Code) return;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // The flag is tested under the same lock under which Cancel sets it and takes the list. A
    // callback is thus either in the list that Cancel takes or sees the flag set here, and cannot
    // fall between the two.
    if (!FCanceled.load(std::memory_order_acquire)) {
      if (std::find(FCallbacks.begin(), FCallbacks.end(), callback) == FCallbacks.end())
        FCallbacks.push_back(callback);
      return;
    }
  }
  // Called after the guard's block has ended, so the callback can use the token without a deadlock
  // on FLock.
  callback();
}

// Removes the callback from both lists, then waits out a call that Cancel is making at that
// moment. On return to another thread, Cancel is no longer running this callback, so the caller
// can release what it uses.
void CancellationToken::Unregister(const TCallbackMethod& callback) {
  if (!callback.Code) return;
  std::unique_lock<std::mutex> lock(FLock);
  if (auto it = std::find(FCallbacks.begin(), FCallbacks.end(), callback); it != FCallbacks.end())
    FCallbacks.erase(it);
  if (auto it = std::find(FPending.begin(), FPending.end(), callback); it != FPending.end()) FPending.erase(it);
  // Wait for a running call to end, unless the callback unregisters itself.
  if (std::this_thread::get_id() != FCancelThread)
    FIdle.wait(lock, [&] { return !(FRunning == callback); });
}

void CancellationToken::Cancel() {
  std::unique_lock<std::mutex> lock(FLock);
  // Only the first call gets past this line. A later one returns at once, even while the first is
  // still working through the callbacks.
  if (FCanceled.exchange(true, std::memory_order_acq_rel)) return;
  // FPending is filled nowhere else, so the swap also leaves FCallbacks empty. Unregister can
  // still take a callback out of FPending before its turn.
  FPending.swap(FCallbacks);
  FCancelThread = std::this_thread::get_id();
  std::exception_ptr first;
  while (!FPending.empty()) {
    // Copied and removed from the list before the lock is released, since Unregister may change
    // FPending during the call. Setting FRunning under the same lock leaves no moment in which the
    // callback is neither pending nor marked as running.
    const TCallbackMethod callback = FPending.front();
    FPending.erase(FPending.begin());
    FRunning = callback;
    lock.unlock();
    // Every callback runs; the first failure is raised once all have run.
    try {
      callback();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    lock.lock();
    // Reset after a failed call too, because the exception was caught above; otherwise a thread
    // waiting in Unregister would not wake to a changed state.
    FRunning = TCallbackMethod();
    FIdle.notify_all();
  }
  // A default id matches no running thread, so from here on the thread that canceled is treated
  // like any other in Unregister.
  FCancelThread = std::thread::id();
  lock.unlock();
  if (first) std::rethrow_exception(first);
}

// Counts the callbacks waiting for a cancellation. Once Cancel has taken the list this is 0, even
// while some of them have yet to run.
int32_t CancellationToken::GetCallbackCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int32_t>(FCallbacks.size());
}
