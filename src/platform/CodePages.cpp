/*
 * Converts text between UTF-16 or UTF-8 and numbered code pages. A number is looked up in
 * CodePageTable, and the entry's kind selects the path: direct code for UTF-8, UTF-16 and ASCII, a
 * lookup table for single-byte pages, an iconv loop for the rest. Lookup tables are built on first
 * use and shared by the threads, while iconv descriptors are cached per thread; both are found by
 * the entry's position in CodePageTable. The overloads that return a value wrap the ones that
 * append to dest, and the UTF-8 functions go through UTF-16 where they have no direct path.
 */
#include "platform/CodePages.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <mutex>

namespace {

enum TCodePageKind : uint8_t { cpkUtf8, cpkUtf16LE, cpkUtf16BE, cpkAscii, cpkSingleByte, cpkMultiByte };

struct TCodePageInfo {
  uint32_t CodePage;
  const char* Name;  // iconv name
  TCodePageKind Kind;
  int8_t MaxCharSize;
  // Differs from MaxCharSize where a character needs a surrogate pair: four bytes of UTF-8 spread
  // over two units make 2 per unit, so the worst case is a single unit that takes 3.
  int8_t MaxBytesPerUnit;
};

// Windows code page numbers and the C library's names for the same tables.
// 20932 is the Windows number of EUC-JP (JIS X 0208 and 0212).
constexpr TCodePageInfo CodePageTable[] = {
    {65001, "UTF-8", cpkUtf8, 4, 3},
    {1200, "UTF-16LE", cpkUtf16LE, 4, 2},
    {1201, "UTF-16BE", cpkUtf16BE, 4, 2},
    {20127, "ASCII", cpkAscii, 1, 1},
    {12000, "UTF-32LE", cpkMultiByte, 4, 4},
    {12001, "UTF-32BE", cpkMultiByte, 4, 4},
    {437, "CP437", cpkSingleByte, 1, 1},
    {850, "CP850", cpkSingleByte, 1, 1},
    {852, "CP852", cpkSingleByte, 1, 1},
    {855, "CP855", cpkSingleByte, 1, 1},
    {857, "CP857", cpkSingleByte, 1, 1},
    {858, "CP858", cpkSingleByte, 1, 1},
    {860, "CP860", cpkSingleByte, 1, 1},
    {861, "CP861", cpkSingleByte, 1, 1},
    {862, "CP862", cpkSingleByte, 1, 1},
    {863, "CP863", cpkSingleByte, 1, 1},
    {864, "CP864", cpkSingleByte, 1, 1},
    {865, "CP865", cpkSingleByte, 1, 1},
    {866, "CP866", cpkSingleByte, 1, 1},
    {869, "CP869", cpkSingleByte, 1, 1},
    {874, "CP874", cpkSingleByte, 1, 1},
    {932, "CP932", cpkMultiByte, 2, 2},
    {936, "CP936", cpkMultiByte, 2, 2},
    {949, "CP949", cpkMultiByte, 2, 2},
    {950, "CP950", cpkMultiByte, 2, 2},
    {1250, "CP1250", cpkSingleByte, 1, 1},
    {1251, "CP1251", cpkSingleByte, 1, 1},
    {1252, "CP1252", cpkSingleByte, 1, 1},
    {1253, "CP1253", cpkSingleByte, 1, 1},
    {1254, "CP1254", cpkSingleByte, 1, 1},
    {1255, "CP1255", cpkSingleByte, 1, 1},
    {1256, "CP1256", cpkSingleByte, 1, 1},
    {1257, "CP1257", cpkSingleByte, 1, 1},
    {1258, "CP1258", cpkSingleByte, 1, 1},
    {1361, "JOHAB", cpkMultiByte, 2, 2},
    {10000, "MACINTOSH", cpkSingleByte, 1, 1},
    {20866, "KOI8-R", cpkSingleByte, 1, 1},
    {21866, "KOI8-U", cpkSingleByte, 1, 1},
    {20932, "EUC-JP", cpkMultiByte, 3, 3},
    {20936, "EUC-CN", cpkMultiByte, 2, 2},
    {28591, "ISO-8859-1", cpkSingleByte, 1, 1},
    {28592, "ISO-8859-2", cpkSingleByte, 1, 1},
    {28593, "ISO-8859-3", cpkSingleByte, 1, 1},
    {28594, "ISO-8859-4", cpkSingleByte, 1, 1},
    {28595, "ISO-8859-5", cpkSingleByte, 1, 1},
    {28596, "ISO-8859-6", cpkSingleByte, 1, 1},
    {28597, "ISO-8859-7", cpkSingleByte, 1, 1},
    {28598, "ISO-8859-8", cpkSingleByte, 1, 1},
    {28599, "ISO-8859-9", cpkSingleByte, 1, 1},
    {28600, "ISO-8859-10", cpkSingleByte, 1, 1},
    {28603, "ISO-8859-13", cpkSingleByte, 1, 1},
    {28604, "ISO-8859-14", cpkSingleByte, 1, 1},
    {28605, "ISO-8859-15", cpkSingleByte, 1, 1},
    {28606, "ISO-8859-16", cpkSingleByte, 1, 1},
    {51932, "EUC-JP", cpkMultiByte, 3, 3},
    {51936, "EUC-CN", cpkMultiByte, 2, 2},
    {51949, "EUC-KR", cpkMultiByte, 2, 2},
    {51950, "EUC-TW", cpkMultiByte, 4, 4},
    {54936, "GB18030", cpkMultiByte, 4, 4},
};
constexpr size_t CodePageCount = std::size(CodePageTable);

// UTF-16 in the machine's byte order, as char16_t holds it.
constexpr const char* NativeUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
constexpr uint8_t DefaultChar = '?';
// Lies outside the byte range 0 to 255, which is why the reverse tables hold 16-bit entries.
constexpr uint16_t Unmapped = 0xFFFF;

// Searches the table from the start, so its rows need no order. index is written only when the
// number is found; callers must not use it after a nullptr result.
const TCodePageInfo* FindCodePage(uint32_t codePage, size_t* index = nullptr) {
  for (size_t i = 0; i < CodePageCount; ++i)
    if (CodePageTable[i].CodePage == codePage) {
      if (index) *index = i;
      return &CodePageTable[i];
    }
  return nullptr;
}

[[noreturn]] void RaiseUnsupported(uint32_t codePage, int error) {
  throw EOSError(Format("Code page %u is not supported: %s", codePage, SysErrorMessage(error)), error);
}

[[noreturn]] void RaiseUnrepresentable(uint32_t codePage, char32_t c) {
  throw EEncodingError(
      Format("Character U+%04X cannot be represented in code page %u", static_cast<unsigned>(c), codePage));
}

// The code point of the character starting at s[i] and its length in units;
// an unpaired surrogate gives itself with length 1.
char32_t CodePointAt(std::u16string_view s, size_t i, size_t& units) {
  if (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
    units = 2;
    // For U+1F600 the units are D83D and DE00: 0x3D shifted left by 10 is 0xF400, the low half
    // adds 0x200, and with 0x10000 the sum is 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(s[i]) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
  }
  units = 1;
  return s[i];
}

// --- iconv descriptors, one set per thread (a descriptor keeps state) -----

struct TIconvCache {
  // The second index is the direction, 1 for decoding to UTF-16 and 0 for encoding. The value -1
  // marks a descriptor not yet opened; it is also what a failed iconv_open returns, so a failed
  // page is tried again at the next request.
  std::array<std::array<iconv_t, 2>, CodePageCount> Cd;
  TIconvCache() {
    for (auto& pair : Cd) pair.fill(reinterpret_cast<iconv_t>(-1));
  }
  ~TIconvCache() {
    for (auto& pair : Cd)
      for (iconv_t cd : pair)
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  TIconvCache(const TIconvCache&) = delete;
  TIconvCache& operator=(const TIconvCache&) = delete;
};

// toUtf16: decoding direction. Returns the descriptor reset to its initial
// state.
iconv_t GetIconv(size_t index, bool toUtf16) {
  thread_local TIconvCache cache;
  iconv_t& cd = cache.Cd[index][toUtf16 ? 1 : 0];
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    const char* name = CodePageTable[index].Name;
    cd = toUtf16 ? iconv_open(NativeUtf16, name) : iconv_open(name, NativeUtf16);
    if (cd == reinterpret_cast<iconv_t>(-1)) RaiseUnsupported(CodePageTable[index].CodePage, errno);
  } else {
    // A cached descriptor may have been left in the middle of a text, for example when a strict
    // encoding raised an exception, so its shift state is cleared before reuse.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return cd;
}

// --- single-byte tables ----------------------------------------------------

struct TSingleByteTable {
  int Error = 0;  // errno of a failed iconv_open
  char16_t Decode[256];
  char Utf8[256][3];  // Decode in UTF-8 (every entry lies in the BMP)
  uint8_t Utf8Length[256];
  std::array<std::unique_ptr<uint16_t[]>, 256> Encode;  // by high byte of the unit

  // Splits the unit into page and slot: in CP1252 the euro sign U+20AC is found in Encode[0x20] at
  // 0xAC, which holds 0x80. A missing page means that no byte decodes to a character with that
  // high byte.
  uint16_t Lookup(char16_t c) const {
    const uint16_t* page = Encode[c >> 8].get();
    return page ? page[c & 0xFF] : Unmapped;
  }
};

void BuildSingleByteTable(TSingleByteTable& t, const char* name) {
  iconv_t cd = iconv_open(NativeUtf16, name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // The error is stored rather than thrown, so the build counts as done and SingleByteTable
    // raises the same error on each later call without opening iconv again.
    t.Error = errno;
    return;
  }
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char16_t out[4];
    char* ip = &in;
    size_t inLeft = 1;
    char* op = reinterpret_cast<char*>(out);
    size_t outLeft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &ip, &inLeft, &op, &outLeft);
    // A converter may hold a letter back in case a combining mark follows. The flush brings it
    // out; without it such a byte would show no output and count as undefined.
    if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &op, &outLeft);
    size_t produced = (sizeof out - outLeft) / sizeof(char16_t);
    // A byte that fails or does not give exactly one unit becomes ReplacementChar. out has room
    // for more than one unit so that a longer result is noticed here.
    t.Decode[b] = (r == static_cast<size_t>(-1) || inLeft != 0 || produced != 1) ? ReplacementChar : out[0];
  }
  iconv_close(cd);
  for (int b = 0; b < 256; ++b) {
    std::string u = Utf16ToUtf8(std::u16string_view(&t.Decode[b], 1));
    t.Utf8Length[b] = static_cast<uint8_t>(u.size());
    std::memcpy(t.Utf8[b], u.data(), u.size());
  }
  // The reverse table; the first byte of a character wins.
  for (int b = 0; b < 256; ++b) {
    char16_t c = t.Decode[b];
    // Undefined bytes stay out of the reverse table; otherwise encoding a real U+FFFD would give
    // the first of them.
    if (c == ReplacementChar) continue;
    auto& page = t.Encode[c >> 8];
    if (!page) {
      page = std::make_unique<uint16_t[]>(256);
      std::fill_n(page.get(), 256, Unmapped);
    }
    if (page[c & 0xFF] == Unmapped) page[c & 0xFF] = static_cast<uint16_t>(b);
  }
}

const TSingleByteTable& SingleByteTable(size_t index) {
  struct TSlot {
    std::once_flag Once;
    std::unique_ptr<TSingleByteTable> Table;
  };
  static TSlot slots[CodePageCount];
  TSlot& slot = slots[index];
  // One thread builds the table while others asking for the same page wait; afterwards it is only
  // read, so it needs no lock. The result is stored last, so if the build throws, the slot stays
  // empty and the next call builds again.
  std::call_once(slot.Once, [&] {
    auto t = std::make_unique<TSingleByteTable>();
    BuildSingleByteTable(*t, CodePageTable[index].Name);
    slot.Table = std::move(t);
  });
  if (slot.Table->Error) RaiseUnsupported(CodePageTable[index].CodePage, slot.Table->Error);
  return *slot.Table;
}

// --- encoders --------------------------------------------------------------

void EncodeSingleByte(const TCodePageInfo& info, size_t index, std::u16string_view s, bool strict,
                      std::vector<uint8_t>& dest) {
  const TSingleByteTable* t = info.Kind == cpkSingleByte ? &SingleByteTable(index) : nullptr;
  dest.reserve(dest.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    size_t units;
    char32_t c = CodePointAt(s, i, units);
    uint16_t b = Unmapped;
    // Without a table the page is ASCII and code points below 0x80 stand for themselves.
    // Characters above the BMP skip the lookup, which takes a single unit, and stay Unmapped.
    if (c < 0x10000) b = t ? t->Lookup(static_cast<char16_t>(c)) : (c < 0x80 ? static_cast<uint16_t>(c) : Unmapped);
    if (b == Unmapped || (c >= 0xD800 && c <= 0xDFFF)) {
      if (strict) RaiseUnrepresentable(info.CodePage, c);
      b = DefaultChar;
    }
    dest.push_back(static_cast<uint8_t>(b));
    i += units;
  }
}

void EncodeUtf16(const TCodePageInfo& info, std::u16string_view s, bool strict, std::vector<uint8_t>& dest) {
  // The search for the offending unit runs only when the text is known to be invalid, and before
  // dest grows, so a refusal leaves dest as it was.
  if (strict && !IsValidUtf16(s)) {
    for (size_t i = 0; i < s.size(); ++i) {
      size_t units;
      char32_t c = CodePointAt(s, i, units);
      if (c >= 0xD800 && c <= 0xDFFF) RaiseUnrepresentable(info.CodePage, c);
      // Together with the loop's own step this passes a whole pair; stopping on its low half would
      // report a valid character as unpaired.
      i += units - 1;
    }
  }
  const bool big = info.Kind == cpkUtf16BE;
  size_t start = dest.size();
  dest.resize(start + 2 * s.size());
  uint8_t* out = dest.data() + start;
  for (char16_t c : s) {
    *out++ = static_cast<uint8_t>(big ? c >> 8 : c & 0xFF);
    *out++ = static_cast<uint8_t>(big ? c & 0xFF : c >> 8);
  }
}

// Runs iconv until the input is used up, then once more without input so that pending output and
// closing shift sequences are written. iconv moves in and inLeft past what it has converted, also
// when it stops with an error, so each round continues where the last one ended.
void EncodeIconv(const TCodePageInfo& info, size_t index, std::u16string_view s, bool strict,
                 std::vector<uint8_t>& dest) {
  iconv_t cd = GetIconv(index, false);
  size_t start = dest.size();
  size_t produced = start;
  // A first guess: 3 units into GB18030 reserve 3 * 4 + 16 = 28 bytes. The E2BIG branch below
  // enlarges it if it does not suffice, and the last resize cuts off the rest.
  dest.resize(start + s.size() * static_cast<size_t>(info.MaxBytesPerUnit) + 16);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(s.data()));
  size_t inLeft = s.size() * sizeof(char16_t);
  bool flushing = false;
  for (;;) {
    // Taken afresh in each round, because a resize may have moved the buffer.
    char* out = reinterpret_cast<char*>(dest.data() + produced);
    size_t outLeft = dest.size() - produced;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &out, &outLeft) : iconv(cd, &in, &inLeft, &out, &outLeft);
    int error = errno;
    produced = dest.size() - outLeft;
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (error == E2BIG) {
      dest.resize(dest.size() * 2 + 16);
      continue;
    }
    // EILSEQ stands for a character that cannot be converted, EINVAL for input that ends inside
    // one, such as a high surrogate in last place. Other errors are not put down to the text.
    if (error != EILSEQ && error != EINVAL) RaiseUnsupported(info.CodePage, error);
    // A character the code page lacks, or an unpaired surrogate.
    size_t at = s.size() - inLeft / sizeof(char16_t);
    size_t units;
    char32_t c = CodePointAt(s, at, units);
    if (strict) RaiseUnrepresentable(info.CodePage, c);
    if (produced == dest.size()) dest.resize(dest.size() * 2 + 16);
    dest[produced++] = DefaultChar;
    in += units * sizeof(char16_t);
    inLeft -= units * sizeof(char16_t);
  }
  dest.resize(produced);
}

// UTF-8 text into ASCII or a single-byte code page.
void EncodeSingleByteUtf8(const TCodePageInfo& info, size_t index, std::string_view s, bool strict,
                          std::vector<uint8_t>& dest) {
  const TSingleByteTable* t = info.Kind == cpkSingleByte ? &SingleByteTable(index) : nullptr;
  dest.reserve(dest.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = static_cast<uint8_t>(s[i]);
    size_t len = 1, bad = 1;
    if (c >= 0x80) {
      // A result of 0 marks an ill-formed sequence, and bad then holds the number of bytes that
      // one replacement stands for. For C3 A9 the result is 2 and c is U+00E9, which CP1252 stores
      // as the single byte E9.
      len = DecodeUtf8Char(s, i, c, bad);
      if (len == 0) {
        if (strict) ValidateUtf8(s);  // raises, naming the offset
        dest.push_back(DefaultChar);
        i += bad;
        continue;
      }
    }
    uint16_t b = Unmapped;
    if (c < 0x10000) b = t ? t->Lookup(static_cast<char16_t>(c)) : (c < 0x80 ? static_cast<uint16_t>(c) : Unmapped);
    if (b == Unmapped) {
      if (strict) RaiseUnrepresentable(info.CodePage, c);
      b = DefaultChar;
    }
    dest.push_back(static_cast<uint8_t>(b));
    i += len;
  }
}

// --- decoders --------------------------------------------------------------

void DecodeIconv(const TCodePageInfo& info, size_t index, const uint8_t* p, size_t count,
                 std::u16string& dest) {
  iconv_t cd = GetIconv(index, true);
  size_t start = dest.size();
  size_t produced = start;  // in units
  dest.resize(start + count + 16);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
  size_t inLeft = count;
  bool flushing = false;
  for (;;) {
    char* out = reinterpret_cast<char*>(dest.data() + produced);
    size_t outLeft = (dest.size() - produced) * sizeof(char16_t);
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &out, &outLeft) : iconv(cd, &in, &inLeft, &out, &outLeft);
    int error = errno;
    produced = dest.size() - outLeft / sizeof(char16_t);
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (error == E2BIG) {
      dest.resize(dest.size() * 2 + 16);
      continue;
    }
    if (error != EILSEQ && error != EINVAL) RaiseUnsupported(info.CodePage, error);
    // An invalid sequence: one replacement character for its first byte; a
    // sequence cut off by the end of the input: one for the rest.
    if (produced == dest.size()) dest.resize(dest.size() * 2 + 16);
    dest[produced++] = ReplacementChar;
    // In CP932 the bytes 41 81 give A and then one U+FFFD, since 81 opens a two-byte character
    // that never ends.
    if (error == EINVAL) {
      in += inLeft;
      inLeft = 0;
    } else {
      // Only the first byte is dropped, so a valid character beginning at the next byte is still
      // decoded.
      ++in;
      --inLeft;
    }
  }
  dest.resize(produced);
}

}  // namespace

uint32_t GetACP() { return CP_UTF8; }

const char* CodePageCharsetName(uint32_t codePage) {
  const TCodePageInfo* info = FindCodePage(codePage);
  return info ? info->Name : nullptr;
}

bool IsCodePageSupported(uint32_t codePage) {
  size_t index;
  const TCodePageInfo* info = FindCodePage(codePage, &index);
  if (!info) return false;
  if (info->Kind != cpkSingleByte && info->Kind != cpkMultiByte) return true;
  try {
    if (info->Kind == cpkSingleByte) {
      SingleByteTable(index);
    } else {
      // Both directions must open. The descriptors stay in this thread's cache, so a following
      // conversion reuses them.
      GetIconv(index, false);
      GetIconv(index, true);
    }
    return true;
  } catch (const EOSError&) {
    return false;
  }
}

int32_t CodePageMaxCharSize(uint32_t codePage) {
  const TCodePageInfo* info = FindCodePage(codePage);
  return info ? info->MaxCharSize : 0;
}

int32_t CodePageMaxBytesPerUnit(uint32_t codePage) {
  const TCodePageInfo* info = FindCodePage(codePage);
  return info ? info->MaxBytesPerUnit : 4;
}

void CodePageFromUtf16(uint32_t codePage, std::u16string_view s, bool strict, std::vector<uint8_t>& dest) {
  size_t index;
  const TCodePageInfo* info = FindCodePage(codePage, &index);
  if (!info) RaiseUnsupported(codePage, EINVAL);
  switch (info->Kind) {
    case cpkUtf8: {
      // Encoded aside because dest is a byte vector and the helper appends to a string; a strict
      // failure thus leaves dest unchanged.
      std::string utf8;
      AppendUtf16ToUtf8(s, utf8, strict);
      dest.insert(dest.end(), utf8.begin(), utf8.end());
      break;
    }
    case cpkUtf16LE:
    case cpkUtf16BE:
      EncodeUtf16(*info, s, strict, dest);
      break;
    case cpkAscii:
    case cpkSingleByte:
      EncodeSingleByte(*info, index, s, strict, dest);
      break;
    case cpkMultiByte:
      EncodeIconv(*info, index, s, strict, dest);
      break;
  }
}

std::vector<uint8_t> CodePageFromUtf16(uint32_t codePage, std::u16string_view s, bool strict) {
  std::vector<uint8_t> r;
  CodePageFromUtf16(codePage, s, strict, r);
  return r;
}

void CodePageToUtf16(uint32_t codePage, const uint8_t* p, size_t count, std::u16string& dest) {
  size_t index;
  const TCodePageInfo* info = FindCodePage(codePage, &index);
  if (!info) RaiseUnsupported(codePage, EINVAL);
  // Checked after the lookup, so an unknown code page raises even for empty input; p is not read
  // then and may be null.
  if (count == 0) return;
  switch (info->Kind) {
    case cpkUtf8:
      AppendUtf8ToUtf16(std::string_view(reinterpret_cast<const char*>(p), count), dest, false);
      break;
    case cpkUtf16LE:
    case cpkUtf16BE: {
      const bool big = info->Kind == cpkUtf16BE;
      size_t units = count / 2;  // a last odd byte is ignored
      size_t start = dest.size();
      dest.resize(start + units);
      for (size_t i = 0; i < units; ++i) {
        uint8_t a = p[2 * i], b = p[2 * i + 1];
        dest[start + i] = static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a);
      }
      break;
    }
    case cpkAscii: {
      size_t start = dest.size();
      dest.resize(start + count);
      for (size_t i = 0; i < count; ++i) dest[start + i] = p[i] < 0x80 ? p[i] : ReplacementChar;
      break;
    }
    case cpkSingleByte: {
      const TSingleByteTable& t = SingleByteTable(index);
      size_t start = dest.size();
      dest.resize(start + count);
      for (size_t i = 0; i < count; ++i) dest[start + i] = t.Decode[p[i]];
      break;
    }
    case cpkMultiByte:
      DecodeIconv(*info, index, p, count, dest);
      break;
  }
}

std::u16string CodePageToUtf16(uint32_t codePage, const uint8_t* p, size_t count) {
  std::u16string r;
  CodePageToUtf16(codePage, p, count, r);
  return r;
}

void CodePageFromUtf8(uint32_t codePage, std::string_view s, bool strict, std::vector<uint8_t>& dest) {
  size_t index;
  const TCodePageInfo* info = FindCodePage(codePage, &index);
  if (!info) RaiseUnsupported(codePage, EINVAL);
  switch (info->Kind) {
    case cpkUtf8:
      if (!IsValidUtf8(s)) {
        if (strict) ValidateUtf8(s);
        std::string clean = Utf16ToUtf8(Utf8ToUtf16(s));
        dest.insert(dest.end(), clean.begin(), clean.end());
      } else {
        dest.insert(dest.end(), s.begin(), s.end());
      }
      break;
    case cpkAscii:
    case cpkSingleByte:
      EncodeSingleByteUtf8(*info, index, s, strict, dest);
      break;
    default: {
      std::u16string wide;
      // Ill-formed UTF-8 is dealt with in this step, characters missing from the code page in the
      // next.
      AppendUtf8ToUtf16(s, wide, strict);
      CodePageFromUtf16(codePage, wide, strict, dest);
    }
  }
}

std::vector<uint8_t> CodePageFromUtf8(uint32_t codePage, std::string_view s, bool strict) {
  std::vector<uint8_t> r;
  CodePageFromUtf8(codePage, s, strict, r);
  return r;
}

void CodePageToUtf8(uint32_t codePage, const uint8_t* p, size_t count, std::string& dest) {
  size_t index;
  const TCodePageInfo* info = FindCodePage(codePage, &index);
  if (!info) RaiseUnsupported(codePage, EINVAL);
  if (count == 0) return;
  switch (info->Kind) {
    case cpkUtf8: {
      std::string_view s(reinterpret_cast<const char*>(p), count);
      if (IsValidUtf8(s))
        dest.append(s);
      else
        AppendUtf16ToUtf8(Utf8ToUtf16(s), dest, false);
      break;
    }
    case cpkSingleByte: {
      const TSingleByteTable& t = SingleByteTable(index);
      size_t start = dest.size();
      // A table entry takes at most 3 bytes. In CP1252 the bytes 41 80 reserve 6, write 41 and E2
      // 82 AC, and are cut back to 4.
      dest.resize(start + 3 * count);
      char* out = dest.data() + start;
      for (size_t i = 0; i < count; ++i) {
        uint8_t b = p[i];
        if (t.Utf8Length[b] == 1) {
          *out++ = t.Utf8[b][0];
        } else {
          std::memcpy(out, t.Utf8[b], t.Utf8Length[b]);
          out += t.Utf8Length[b];
        }
      }
      dest.resize(static_cast<size_t>(out - dest.data()));
      break;
    }
    default: {
      std::u16string wide;
      CodePageToUtf16(codePage, p, count, wide);
      AppendUtf16ToUtf8(wide, dest, false);
    }
  }
}

std::string CodePageToUtf8(uint32_t codePage, const uint8_t* p, size_t count) {
  std::string r;
  CodePageToUtf8(codePage, p, count, r);
  return r;
}
