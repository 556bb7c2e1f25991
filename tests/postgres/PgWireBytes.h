// Backend messages as bytes, for tests that script a server's replies:
// network-order integers, C strings, framed messages and the few messages
// most scripts need.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/CLRClasses.h"

namespace lxtest {

inline TBytes Int32Bytes(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
}
inline TBytes Int16Bytes(int16_t v) { return {uint8_t(uint16_t(v) >> 8), uint8_t(v)}; }
inline TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The text's bytes, and with its terminating zero.
inline TBytes S(const std::string& s) { return TBytes(s.begin(), s.end()); }
inline TBytes Z(const std::string& s) { return Cat({S(s), TBytes{0}}); }
// A 3.0 backend message: type, length, body.
inline TBytes Msg(char type, const TBytes& body) {
  return Cat({TBytes{static_cast<uint8_t>(type)}, Int32Bytes(static_cast<int32_t>(body.size() + 4)), body});
}
// A message with a length of its own choosing.
inline TBytes MsgLen(char type, int32_t length, const TBytes& body) {
  return Cat({TBytes{static_cast<uint8_t>(type)}, Int32Bytes(length), body});
}
inline std::string Hex(const TBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}
inline TBytes Ready() { return Msg('Z', S("I")); }
inline TBytes Complete(const std::string& tag) { return Msg('C', Z(tag)); }
// One text column named col.
inline TBytes RowDesc1() {
  return Msg('T', Cat({Int16Bytes(1), Z("col"), Int32Bytes(0), Int16Bytes(0), Int32Bytes(25), Int16Bytes(-1),
                       Int32Bytes(-1), Int16Bytes(0)}));
}
inline TBytes DataRow1(const std::string& value) {
  return Msg('D', Cat({Int16Bytes(1), Int32Bytes(static_cast<int32_t>(value.size())), S(value)}));
}

}  // namespace lxtest
