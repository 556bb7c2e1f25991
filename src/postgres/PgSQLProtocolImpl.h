// What the units of the protocol engine share and nobody else uses: the
// codes of the start-up packets, small text helpers and the engine's own
// error texts.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/SyncObjs.h"
#include "postgres/PgSQLProtocol.h"

namespace PgSQLProtocolImpl {

inline constexpr int32_t SSLRequestCode = 80877103;
inline constexpr int32_t CancelRequestCode = 80877102;
inline constexpr int32_t Protocol30 = 196608;
inline constexpr int32_t Protocol20 = 131072;
// The length field of a 2.0 error text read as a 3.0 length: "FATA".
inline constexpr int32_t Fata = 1178686529;

inline bool SameTextAscii(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

inline std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') b++;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') e--;
  return s.substr(b, e - b);
}

// StrToIntDef(text, 0).
inline int32_t StrToIntDef0(const std::string& text) {
  std::string t = Trim(text);
  int32_t v = 0;
  const char* b = t.data();
  if (!t.empty() && t[0] == '+') b++;
  auto res = std::from_chars(b, t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return 0;
  return v;
}

// The leading decimal number of text (Val semantics for the tags: 0 when it
// is not a number).
inline int64_t TagNumber(const std::string& text) {
  int64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return v;
}

// Texts of the engine's own errors.
inline constexpr const char* SPgTooManyParams = "Too many parameters: %d (at most 65535)";
inline constexpr const char* SPgColumnCount = "Invalid column count in server message 'D': %d (the row description has %d)";
inline constexpr const char* SPgTooManyColumns =
    "Invalid column count in server message 'T': %d (a server sends at most %d)";
inline constexpr const char* SPgColumnsChanged =
    "The result columns of the statement changed since it was prepared; prepare it again";
inline constexpr const char* SPgFunctionResultTooLong = "The function result has %d bytes, more than the %d expected";
inline constexpr const char* SPgNoParamCallback = "No parameter callback for %d parameters";
inline constexpr const char* SPgNotCopyIn = "Not in COPY FROM STDIN";
inline constexpr const char* SPgRowsOfReleasedStatement = "Rows of a released statement are still waiting";
inline constexpr const char* SPgStartupValueWithNul =
    "A NUL character in the database, user, application name or password is not allowed";
inline constexpr const char* SPgOldServerLO = "Large objects need server version 7.3 or later";

inline constexpr const char* SPgBindTooLarge =
    "The values up to parameter %d take %lld bytes; the server reads at most %d bytes of values for one "
    "statement";
inline constexpr const char* SPgSQLTooLarge = "The SQL text has %lld bytes; the server reads at most %d";

// A statement text the server would refuse by its length (and drop the
// link for) is refused before it is written.
inline void CheckTextSize(size_t bytes) {
  if (bytes > static_cast<size_t>(TPgSQLNet::MaxMessageSize - 1024))
    throw ELxUsageError(Format(SPgSQLTooLarge, static_cast<long long>(bytes), static_cast<int>(TPgSQLNet::MaxMessageSize)));
}

inline bool IsQueryKind(uint8_t kind) { return kind == 2 || kind == 3 || kind == 13; }

inline void CheckParamCount(size_t count) {
  if (count > static_cast<size_t>(TPgSQLProtocol::MaxParams))
    throw EPgError::CreateMsg(esError, Format(SPgTooManyParams, static_cast<int>(std::min<size_t>(count, INT32_MAX))));
}

inline constexpr const char* SPgReplyTimedOut =
    "The receive timed out: the server's reply did not end within %d seconds";

}  // namespace PgSQLProtocolImpl

// Bounds the wait for one reply by the engine's time-out: from now until
// the guard ends, every receive ends by the same deadline. Inside the
// start-up (which has its own deadline) or inside another guard it does
// nothing, so the outermost wait sets the bound. Used on the thread that
// holds the wire.
class TPgReplyDeadline {
 public:
  explicit TPgReplyDeadline(TPgSQLProtocol* protocol) : FNet(protocol->GetNet()) {
    const int32_t seconds = protocol->FReplyTimeout;
    if (seconds <= 0 || !FNet || FNet->GetDeadline() != 0) return;
    FNet->SetDeadline(GetTickCount64() + static_cast<uint64_t>(seconds) * 1000,
                      Format(PgSQLProtocolImpl::SPgReplyTimedOut, static_cast<int>(seconds)));
    FSet = true;
  }
  ~TPgReplyDeadline() {
    if (FSet) FNet->SetDeadline(0);
  }
  TPgReplyDeadline(const TPgReplyDeadline&) = delete;
  TPgReplyDeadline& operator=(const TPgReplyDeadline&) = delete;

 private:
  TPgSQLNet* FNet;
  bool FSet = false;
};
