// Helpers of the converter tests: byte images of values, a destination
// buffer with a sentinel, and runners that fill a TConvertInfo.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "datatypemap/LxDataTypeMap.h"

namespace convtest {

using Bytes = std::vector<uint8_t>;

// The bytes of a value in its internal form.
template <class T>
Bytes B(const T& v) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}
inline Bytes Ext(long double v) {
  Bytes b(10);
  std::memcpy(b.data(), &v, 10);
  return b;
}
inline Bytes Hex(std::initializer_list<int> bytes) {
  Bytes b;
  for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
  return b;
}
inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr uint8_t Sentinel = 0xCC;
constexpr size_t DestSize = 256;

// A conversion of a fixed source into a destination buffer that starts
// filled with the sentinel.
struct TRun {
  Bytes Source;
  Bytes Dest = Bytes(DestSize, Sentinel);
  TConvertInfo Info;
  TConvertStatus Status = 0;

  TRun(Bytes source, bool ignore, int32_t destLen = 0, int32_t destScale = 0) : Source(std::move(source)) {
    Source.resize(std::max<size_t>(Source.size(), 64), 0);
    Info.Source = Source.data();
    Info.SourceLen = 0;
    Info.Dest = Dest.data();
    Info.DestLen = destLen;
    Info.DestScale = destScale;
    Info.IgnoreConvertErrors = ignore;
  }
  TRun& Go(TDataConverter conv) {
    Status = conv(Info);
    return *this;
  }
  bool Untouched() const {
    for (uint8_t b : Dest)
      if (b != Sentinel) return false;
    return true;
  }
  Bytes Prefix(size_t n) const { return Bytes(Dest.begin(), Dest.begin() + static_cast<ptrdiff_t>(n)); }
  std::string Text(size_t n) const { return std::string(reinterpret_cast<const char*>(Dest.data()), n); }
  template <class T>
  T As() const {
    T v;
    std::memcpy(&v, Dest.data(), sizeof v);
    return v;
  }
};

// A case of a fixed-size source and a fixed-size destination: the status
// and the destination's first bytes, or nullopt when it must stay untouched.
struct TFixedCase {
  const char* Name;
  TDataConverter Conv;
  Bytes Source;
  bool Ignore;
  TConvertStatus Status;
  std::optional<Bytes> Dest;
  int32_t DestLen = 0;
  int32_t DestScale = 0;
};

inline void CheckFixed(const TFixedCase& c) {
  SCOPED_TRACE(c.Name);
  TRun run(c.Source, c.Ignore, c.DestLen, c.DestScale);
  run.Go(c.Conv);
  EXPECT_EQ(static_cast<int>(run.Status), static_cast<int>(c.Status));
  if (c.Dest) {
    EXPECT_EQ(run.Prefix(c.Dest->size()), *c.Dest);
  } else {
    EXPECT_TRUE(run.Untouched()) << "the destination was written";
  }
}

// A record-slot holder for heap buffers, blobs and variant objects.
struct TSlot {
  void* P = nullptr;
  void* Address() { return &P; }
};

// The text and length of a heap buffer of 8-bit text.
inline std::string HeapText(void* buf) { return buf ? std::string(static_cast<const char*>(buf)) : std::string(); }

inline std::u16string WideOf(const void* p, size_t units) {
  std::u16string s(units, u'\0');
  std::memcpy(s.data(), p, units * 2);
  return s;
}

}  // namespace convtest
