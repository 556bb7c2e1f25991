/*
 * Turns the parts of a server error or notice into an exception object. One table maps severity
 * words to enum values and back, and the constructor hands the base class a number derived from
 * the code text while FCode keeps the text itself. Both factories go through that constructor;
 * CreateCode afterwards sets the number directly.
 */
#include "postgres/PgError.h"

#include <charconv>

const char* const SPgUnexpectedServerResponse = "Unexpected server response";
const char* const SPgUnknownAuthMethod = "Unknown auth method";
const char* const SPgAuthenticationFailed = "Authentication failed";
const char* const SPgNoSQLStatement = "No SQL statement provided";
const char* const SPgSSLNotAllowed = "SSL connection is not allowed";
const char* const SPgSSLViaHttp = "Can't create SSL connection via HTTP";
const char* const SPgServerClosed = "The server forcibly closed the connection";
const char* const SPgSpecifyDatabase = "Try to specify the database name in the connection settings.";
const char* const SPgNoServerVersion = "Unable to get server version";
const char* const SPgOnly30 = "Supported in 3.0 protocol only";
const char* const SPgUnencryptedAfterSSL = "Received unencrypted data after the SSL response";
const char* const SPgConnectionBroken = "The connection is broken: %s";
const char* const SPgNotConnected = "Not connected";
const char* const SPgInvalidMessageLength = "Invalid length in server message '%c': %d";
const char* const SPgStringTooLong = "String too long in server message";
const char* const SPgCopyOutNotSupported = "Unexpected server response : %c";
const char* const SPgCopyViaLoader =
    "COPY with STDIN or STDOUT runs through the loader, not as a statement of its own";

namespace {

// Indexed by TPgSeverity, so the order must follow the enum: esWarning is 3 and entry 3 is
// "WARNING".
const char* const SeverityTexts[8] = {"ERROR", "FATAL", "PANIC", "WARNING", "NOTICE", "DEBUG", "INFO", "LOG"};

// "42601" gives 42601, but "42P01" contains a letter and gives 0. A result of 0 therefore does not
// mean that the code was empty.
int32_t CodeToErrorCode(const std::string& code) {
  if (code.empty()) return 0;
  for (char ch : code)
    if (ch < '0' || ch > '9') return 0;
  int32_t value = 0;
  auto res = std::from_chars(code.data(), code.data() + code.size(), value);
  // After the digit check only overflow can fail: "99999999999" does not fit int32_t and gives 0.
  return res.ec == std::errc() ? value : 0;
}

}  // namespace

TPgSeverity PgSeverityFromText(const std::string& text) {
  for (int i = 0; i < 8; i++)
    if (text == SeverityTexts[i]) return static_cast<TPgSeverity>(i);
  return esUnknown;
}

const char* PgSeverityText(TPgSeverity severity) {
  // esUnknown is 8, one past the last entry, so it must not reach the table.
  return severity < esUnknown ? SeverityTexts[severity] : "";
}

EPgError::EPgError(TPgSeverity severity, const std::string& code, const std::string& message,
                   const std::string& detailMsg, const std::string& hint, const std::string& callStack,
                   const std::string& fileName, const std::string& procedureName, int32_t position,
                   int32_t lineNumber)
    : ELxError(CodeToErrorCode(code), message),
      FSeverity(severity),
      FCode(code),
      FDetailMsg(detailMsg),
      FHint(hint),
      FCallStack(callStack),
      FFileName(fileName),
      FProcedureName(procedureName),
      FPosition(position),
      FLineNumber(lineNumber) {}

EPgError EPgError::CreateCode(TPgSeverity severity, int32_t errorCode, const std::string& message) {
  EPgError e(severity, std::to_string(errorCode), message, "", "", "", "", "", 0, 0);
  // The constructor's digit check rejects a minus sign: -1 becomes the text "-1" and would leave
  // the number at 0. Setting the field here keeps negative codes.
  e.FErrorCode = errorCode;
  return e;
}

EPgError EPgError::CreateMsg(TPgSeverity severity, const std::string& message) {
  return EPgError(severity, "", message, "", "", "", "", "", 0, 0);
}
