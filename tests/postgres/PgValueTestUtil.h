// Helpers of the value-format tests: a reader over a byte vector and hex
// texts of written bytes.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CLRClasses.h"
#include "postgres/PgSQLNet.h"

namespace pgvt {

// Turns bytes into spaced hex text and back, and serves a byte vector to value-reading code
// through the TPgBufferProvider interface. The reads share one position, FPos, which only moves
// forward, and a read checks the bytes left before it takes them and advances. Numbers are
// assembled by Be on top of ReadBytes, while text is decoded by the Encoding. Asking for more than
// is left throws std::out_of_range and leaves the position as it was.
inline std::string Hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string r;
  for (size_t i = 0; i < n; i++) {
    if (i) r += ' ';
    r += d[p[i] >> 4];
    r += d[p[i] & 15];
  }
  return r;
}

// Characters that are not hex digits are skipped, even inside a pair, and a last digit without a
// partner is dropped: "0a F" gives the single byte 0a.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0)
      hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Reads a value's bytes, big-endian, never past their end.
class TBytesProvider : public TPgBufferProvider {
 public:
  // The encoding is held as a bare pointer and not deleted here, so one passed in must outlive the
  // reader.
  explicit TBytesProvider(std::vector<uint8_t> bytes, Encoding* enc = nullptr)
      : FBytes(std::move(bytes)), FEnc(enc ? enc : Encoding::UTF8()) {}
  size_t Left() const { return FBytes.size() - FPos; }

  void ReadBytes(void* buffer, int32_t offset, int32_t count) override {
    Need(count);
    std::memcpy(static_cast<uint8_t*>(buffer) + offset, FBytes.data() + FPos, static_cast<size_t>(count));
    FPos += static_cast<size_t>(count);
  }
  uint8_t ReadByte() override {
    uint8_t b;
    ReadBytes(&b, 0, 1);
    return b;
  }
  int16_t ReadInt16() override { return static_cast<int16_t>(ReadWord()); }
  uint16_t ReadWord() override { return static_cast<uint16_t>(Be(2)); }
  int32_t ReadInt32() override { return static_cast<int32_t>(Be(4)); }
  int64_t ReadInt64() override { return static_cast<int64_t>(Be(8)); }
  float ReadSingle() override {
    uint32_t u = static_cast<uint32_t>(Be(4));
    float f;
    // Copies the bit pattern instead of converting the number: 3f 80 00 00 becomes 1.0.
    std::memcpy(&f, &u, 4);
    return f;
  }
  double ReadDouble() override {
    uint64_t u = Be(8);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
  }
  char ReadChar() override { return static_cast<char>(ReadByte()); }
  void ReadAnsiStringZ(std::string&) override { throw std::logic_error("not used"); }
  void ReadAnsiString(int32_t length, std::string& s) override {
    Need(length);
    s = FEnc->GetAnsiStringFrom(FBytes.data() + FPos, length);
    FPos += static_cast<size_t>(length);
  }
  int32_t ReadAnsiStringToBuffer(void*, int32_t, bool) override { throw std::logic_error("not used"); }
  void ReadWideStringZ(std::u16string&) override { throw std::logic_error("not used"); }
  void ReadWideString(int32_t length, std::u16string& s) override {
    Need(length);
    s = FEnc->GetWideStringFrom(FBytes.data() + FPos, length);
    FPos += static_cast<size_t>(length);
  }
  int32_t ReadWideStringToBuffer(void*, int32_t, bool) override { throw std::logic_error("not used"); }
  void ReadString(int32_t length, std::string& s) override { ReadAnsiString(length, s); }
  // Here length is an input and stays unchanged; the pointer handed out leads into FBytes, so it
  // is valid only while this reader lives.
  void ReadCStringBytes(int32_t& length, const uint8_t*& bytes) override {
    Need(length);
    bytes = FBytes.data() + FPos;
    FPos += static_cast<size_t>(length);
  }
  // With inPlace, the bytes are also handed out where they lie, as a
  // connection's receive buffer does.
  void SetInPlace(bool inPlace) { FInPlace = inPlace; }
  // A null answer leaves the position unmoved, so the same bytes can still be read by copying.
  const uint8_t* TryReadInPlace(int32_t count) override {
    if (!FInPlace || count < 0 || static_cast<uint64_t>(count) > Left()) return nullptr;
    const uint8_t* p = FBytes.data() + FPos;
    FPos += static_cast<size_t>(count);
    return p;
  }

 private:
  void Need(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > Left()) throw std::out_of_range("read past the value");
  }
  // The first byte ends up highest, and n may be at most 8, the size of b. The result is unsigned;
  // the callers' casts bring the sign: ff fe gives 65534, which ReadInt16 returns as -2.
  uint64_t Be(int n) {
    uint8_t b[8];
    ReadBytes(b, 0, n);
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | b[i];
    return v;
  }
  std::vector<uint8_t> FBytes;
  size_t FPos = 0;
  Encoding* FEnc;
  bool FInPlace = false;
};

}  // namespace pgvt
