// Server errors and notices of the PostgreSQL client, and the message texts
// of the protocol engine.
#pragma once

#include <cstdint>
#include <string>

#include "core/LxTypes.h"

// Severity of a server error or notice.
enum TPgSeverity : uint8_t {
  esError = 0,
  esFatal = 1,
  esPanic = 2,
  esWarning = 3,
  esNotice = 4,
  esDebug = 5,
  esInfo = 6,
  esLog = 7,
  esUnknown = 8,
};

// esError to esLog for "ERROR", "FATAL", ..., "LOG" (compared exactly, case
// included); esUnknown for any other text.
TPgSeverity PgSeverityFromText(const std::string& text);
// The text of a severity code ("" for esUnknown).
const char* PgSeverityText(TPgSeverity severity);

// A server error, or a failure of the link to the server.
class EPgError : public ELxError {
 public:
  LX_CLASS(EPgError, ELxError)
  // ErrorCode := the code as a number when it is all digits, else 0.
  EPgError(TPgSeverity severity, const std::string& code, const std::string& message, const std::string& detailMsg,
           const std::string& hint, const std::string& callStack, const std::string& fileName,
           const std::string& procedureName, int32_t position, int32_t lineNumber);
  // A transport failure: Code is the decimal text of errorCode.
  static EPgError CreateCode(TPgSeverity severity, int32_t errorCode, const std::string& message);
  // No code.
  static EPgError CreateMsg(TPgSeverity severity, const std::string& message);

  bool IsFatal() const { return FSeverity == esFatal || FSeverity == esPanic; }

  TPgSeverity GetSeverity() const { return FSeverity; }
  const std::string& GetCode() const { return FCode; }
  const std::string& GetDetailMsg() const { return FDetailMsg; }
  const std::string& GetHint() const { return FHint; }
  const std::string& GetCallStack() const { return FCallStack; }
  const std::string& GetFileName() const { return FFileName; }
  const std::string& GetProcedureName() const { return FProcedureName; }
  int32_t GetPosition() const { return FPosition; }
  int32_t GetLineNumber() const { return FLineNumber; }

 private:
  TPgSeverity FSeverity;
  std::string FCode;
  std::string FDetailMsg;
  std::string FHint;
  std::string FCallStack;
  std::string FFileName;
  std::string FProcedureName;
  int32_t FPosition;
  int32_t FLineNumber;
};

// The notices that one run of the message loop collected; owns them.
class TPgErrors : public TLxObjectList {
 public:
  LX_CLASS(TPgErrors, TLxObjectList)
  TPgErrors() = default;
  EPgError* GetItem(int32_t index) const { return static_cast<EPgError*>(GetObject(index)); }
};

// ---- message texts of the protocol engine

extern const char* const SPgUnexpectedServerResponse;  // "Unexpected server response"
extern const char* const SPgUnknownAuthMethod;         // "Unknown auth method"
extern const char* const SPgAuthenticationFailed;      // "Authentication failed"
extern const char* const SPgNoSQLStatement;            // "No SQL statement provided"
extern const char* const SPgSSLNotAllowed;             // "SSL connection is not allowed"
extern const char* const SPgSSLViaHttp;                // "Can't create SSL connection via HTTP"
extern const char* const SPgServerClosed;              // "The server forcibly closed the connection"
extern const char* const SPgSpecifyDatabase;           // "Try to specify the database name ..."
extern const char* const SPgNoServerVersion;           // "Unable to get server version"
extern const char* const SPgOnly30;                    // "Supported in 3.0 protocol only"
extern const char* const SPgUnencryptedAfterSSL;       // bytes after the reply to the SSL request
extern const char* const SPgConnectionBroken;          // %s: the failure that broke it
extern const char* const SPgNotConnected;              // "Not connected"
extern const char* const SPgInvalidMessageLength;      // %c %d: a length that leaves its message
extern const char* const SPgStringTooLong;             // "String too long in server message"
extern const char* const SPgCopyOutNotSupported;       // "Unexpected server response : %c"
// A COPY FROM STDIN or TO STDOUT that a statement (not the loader) started.
extern const char* const SPgCopyViaLoader;  // "COPY with STDIN or STDOUT runs through the loader, ..."
