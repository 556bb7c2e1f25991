// The frontend/backend protocol engine of one PostgreSQL connection:
// transport choice and TLS request, start-up packets, logins, the message
// loop with server errors, notices and notifications, simple queries, the
// cancel request and Terminate, for protocol 3.0 and protocol 2.0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CLRClasses.h"
#include "core/LxTypes.h"
#include "platform/SyncObjs.h"
#include "postgres/PgError.h"
#include "postgres/PgSQLNet.h"
#include "transport/LxSspi.h"
#include "transport/LxVio.h"

enum TProtocolVersion : uint8_t { pv20 = 0, pv30 = 1, pvAuto = 2 };

enum TSSLMode : uint8_t {
  smDisable = 0,
  smRequire = 1,
  smPrefer = 2,
  smAllow = 3,
  smVerifyCA = 4,
  smVerifyFull = 5,
};

// States of the engine.
enum TPgProtocolState : uint8_t {
  pstNone = 0,
  pstError = 1,
  pstAuthenticating = 2,
  pstAuthenticated = 3,
  pstReady = 5,
  pstPreparing = 6,
  pstExecuting = 8,
  pstFetching = 9,
  pstFunctionCall = 10,
  pstFunctionResult = 11,
  pstCopyIn = 12,
};

// Authentication request codes.
enum TPgAuthRequest : int32_t {
  arOk = 0,
  arKerberosV4 = 1,
  arKerberosV5 = 2,
  arCleartextPassword = 3,
  arCryptPassword = 4,
  arMD5Password = 5,
  arSCMCredential = 6,
  arGSS = 7,
  arGSSContinue = 8,
  arSSPI = 9,
  arSASL = 10,
  arSASLContinue = 11,
  arSASLFinal = 12,
};

// The code page of a server encoding name (compared without case); 0 for a
// name not known (UNICODE included).
uint32_t CharsetToCodePage(const std::string& name);

// One column of a RowDescription or one parameter of a ParameterDescription.
struct TPgSQLItemDesc {
  std::string Name;
  uint32_t TableOid = 0;
  int16_t ColumnNumber = 0;
  uint32_t TypeOid = 0;
  int16_t TypeSize = 0;
  int32_t TypeModifier = 0;
  int16_t Format = 0;  // 0 text, 1 binary
};
using TPgSQLItemDescs = std::vector<TPgSQLItemDesc>;

// A statement whose results the engine reads.
class TPgSQLStatement : public TObject {
  LX_CLASS(TPgSQLStatement, TObject)
  TPgSQLStatement() = default;

  bool SimpleQuery = false;
  std::string Name;
  std::string StatementName;
  std::string PortalName;
  uint8_t Kind = 0;
  std::string CommandTag;
  int64_t LastOID = 0;
  int64_t RowsAffected = 0;
  bool FetchAll = true;
  int32_t FetchRows = 0;
  int32_t PrefetchRows = 0;
  bool Prepared = false;
  bool WithHold = false;
  bool Eof = true;
  int32_t ParamCount = 0;
  TPgSQLItemDescs ParamDescs;
  int32_t FieldCount = 0;
  TPgSQLItemDescs FieldDescs;
  TBytes NullBitmap;
  std::string SQL;
  std::vector<uint32_t> ParamTypes;
};

// Called once per column of a row: size is the value's byte count, -1 for
// NULL. For size >= 0 the callback reads the value through provider; what
// it leaves unread is skipped, reading beyond the value raises.
struct TPgRowCallback {
  void* Data = nullptr;
  void (*Code)(void* data, TPgBufferProvider* provider, int32_t size, int32_t fieldIndex, int32_t rowIndex,
               void* param) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  bool operator==(const TPgRowCallback& o) const { return Data == o.Data && Code == o.Code; }
  void operator()(TPgBufferProvider* provider, int32_t size, int32_t fieldIndex, int32_t rowIndex,
                  void* param) const {
    Code(Data, provider, size, fieldIndex, rowIndex, param);
  }
};

// OnNotice: the notices of one loop (the list and its items are freed after
// the call).
struct TPgNoticeEvent {
  void* Data = nullptr;
  void (*Code)(void* data, TPgErrors* notices) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  bool operator==(const TPgNoticeEvent& o) const { return Data == o.Data && Code == o.Code; }
  void operator()(TPgErrors* notices) const { Code(Data, notices); }
};

// OnNotification: LISTEN/NOTIFY.
struct TPgNotificationEvent {
  void* Data = nullptr;
  void (*Code)(void* data, const std::string& channel, int32_t processID, const std::string& payload) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  bool operator==(const TPgNotificationEvent& o) const { return Data == o.Data && Code == o.Code; }
  void operator()(const std::string& channel, int32_t processID, const std::string& payload) const {
    Code(Data, channel, processID, payload);
  }
};

// The engine's own lock class.
class TPgSQLCriticalSection : public TCriticalSection {
  LX_CLASS(TPgSQLCriticalSection, TCriticalSection)
};

class TPgSQLProtocol : public TObject {
  LX_CLASS(TPgSQLProtocol, TObject)
  TPgSQLProtocol();
  TPgSQLProtocol(const TPgSQLProtocol&) = delete;
  TPgSQLProtocol& operator=(const TPgSQLProtocol&) = delete;
  ~TPgSQLProtocol() override;

  // ---- session
  // Opens the transport (with the TLS request where the mode asks for it),
  // sends the start-up packet, logs in, reads the messages up to
  // ReadyForQuery and the server version. On failure the transport is
  // closed.
  void Connect(const std::string& host, int32_t port, int32_t connectionTimeout, const std::string& database,
               const std::string& user, const std::string& password, const std::string& applicationName,
               TIPVersion ipVersion);
  // Makes and connects the transport for the options.
  std::unique_ptr<TLxVio> CreateVio();
  void OpenTransport(bool forceSSL, const std::string& database, const std::string& user,
                     const std::string& appName);
  // The TLS request on net (the engine's own, or a cancel request's).
  void SendSSLRequest(TPgSQLNet* net);
  void ReadServerVersion();
  // "X", then the transport is closed and freed. Never raises.
  void Terminate();
  // Asks the server, over a connection of its own, to cancel what this
  // session runs. Meant to be called from another thread; takes no lock.
  void CancelRequest();
  // New wire buffers (for a reconnect of the same engine).
  void ResetNet();

  TPgSQLCriticalSection& Lock();
  void Unlock();

  void SetTransportOptions(TSSLMode sslMode, TLxIOHandler* ioHandler, THttpOptions* httpOptions,
                           TProxyOptions* proxyOptions, TSSLOptions* sslOptions);
  void SetUseUnicode(bool value);
  void SetEncoding(Encoding* value) { FNet->SetEncoding(value); }
  void SetMessagesCharset(const std::string& name) {
    if (name != FMessagesCharset) FMessagesCharset = name;
  }
  void SetDeliverNoticesImmediately(bool value) { FDeliverNoticesImmediately = value; }
  // The transport's time-out in seconds.
  void SetTimeout(int32_t seconds);
  std::string GetParameterValue(const std::string& name) const { return FServerParameters.GetValue(name); }
  const TStrValueStringList& GetServerParameters() const { return FServerParameters; }
  void SetState(TPgProtocolState state, TPgSQLStatement* statement = nullptr);
  TPgProtocolState GetState() const { return FState; }
  // Forgets statement as the current one (before it is freed).
  void ReleaseStatement(const TPgSQLStatement* statement) {
    if (FCurrentStatement == statement) FCurrentStatement = nullptr;
  }

  // ---- message loop
  // Reads and handles messages: without untilDifferent up to and including
  // the first message of type msgType (character 0 never comes: the loop
  // then runs until a handler ends it), with it as long as messages of
  // msgType come and the first other one. Notices are delivered, then the
  // pending server error is raised. An exception that leaves the loop early
  // drops notices and pending error and marks the link broken.
  void ProcessMessages(char msgType, bool untilDifferent);
  virtual bool ProcessMessage(char type);
  virtual int32_t ReadMessageLength() = 0;
  virtual EPgError ReadError(bool isError, bool useNetEncoding) = 0;
  virtual void ProcessNotification() = 0;
  virtual void ProcessCommandComplete();
  // Reads the next message type byte (3.0 first skips what its readers
  // left of the previous message).
  virtual char ReadMessageType();

  virtual void BeginMessage(char type) { FNet->WriteChar(type); }
  virtual void EndMessage() {}
  virtual void Flush() { FNet->Flush(); }

  // ---- queries
  // Sends sql as a simple query; with wait, reads up to the first row, the
  // end of the statement or a fatal error.
  void SendQuery(TPgSQLStatement* statement, const std::string& sql, bool wait);
  // Brings the server to ReadyForQuery. Raises when the link is broken or
  // gone, so that a round trip never reports a dead connection alive.
  virtual void Sync(bool wait) = 0;
  virtual void ReadRowDescription() = 0;
  virtual void ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param, TPgRowCallback callback) = 0;
  // Reads up to rows - start rows into the callback; returns the index after
  // the last row read.
  virtual int32_t FetchRows(TPgSQLStatement* statement, int32_t rows, int32_t start, void* param,
                            TPgRowCallback callback);
  virtual void ExecutePortal(TPgSQLStatement* statement);
  virtual void CloseCursor(TPgSQLStatement* statement);
  virtual bool SupportsCursors() { return false; }
  std::string GetFetchText(const std::string& name, bool fetchAll, int32_t count) const;
  std::string NextStatementName();

  // ---- logins
  void Authenticate(const std::string& user, const std::string& password);
  virtual void SendStartup(const std::string& database, const std::string& user,
                           const std::string& applicationName) = 0;
  virtual void AuthCleartext(const std::string& password);
  virtual void AuthCrypt(const std::string& password);
  virtual void AuthMD5(const std::string& user, const std::string& password);
  virtual void AuthSASL(const std::string& user, const std::string& password, bool channelBinding) = 0;
  virtual void AuthSSPI() = 0;
  static std::string GetMD5Password(const std::string& user, const std::string& password, const TBytes& salt);

  // ---- fields
  TPgSQLNet* GetNet() const { return FNet.get(); }
  TPgNetBufferProvider* GetProvider() const { return FProvider.get(); }
  int32_t GetBackendProcessID() const { return FBackendProcessID; }
  int32_t GetBackendSecretKey() const { return FBackendSecretKey; }
  const std::string& GetServerVersion() const { return FServerVersion; }
  const std::string& GetServerVersionFull() const { return FServerVersionFull; }
  int32_t GetMajorVersion() const { return FMajorVersion; }
  int32_t GetMinorVersion() const { return FMinorVersion; }
  Encoding* GetMessageEncoding() const { return FMessageEncoding; }
  TPgSQLStatement* GetCurrentStatement() const { return FCurrentStatement; }
  bool GetStopFetch() const { return FStopFetch; }
  TSSLMode GetSSLMode() const { return FSSLMode; }
  // True when the link is gone or unusable (a failure broke an exchange).
  bool IsBroken() const { return !FNet->GetVio() || FNet->GetBroken(); }
  // The user name sent in the last start-up packet.
  const std::string& GetStartupUser() const { return FStartupUser; }
  // The SASL mechanism of the last login ("" when it used none).
  const std::string& GetAuthMechanism() const { return FAuthMechanism; }

  TPgNoticeEvent OnNotice;
  TPgNotificationEvent OnNotification;

  // Parses ServerVersion into MajorVersion and MinorVersion.
  static void ParseVersion(const std::string& version, int32_t& major, int32_t& minor);
  // The version word of a "SELECT VERSION()" text (the text between its
  // first and second blank or comma), or "" when there is none.
  static std::string VersionWord(const std::string& full);

 protected:
  // Raises unless a transport is held and the link is not broken.
  void CheckUsable() const;
  // The password answer packet.
  virtual void SendPasswordPacket(const TBytes& bytes) = 0;
  // The SASL mechanism list of the request just read, then the exchange.
  void ChooseSASLMechanism(const std::string& user, const std::string& password);
  // The encoding for error texts (see ReadError).
  Encoding* ErrorEncoding(bool useNetEncoding);
  // Reads an error's fields of protocol 3.0 after its length.
  EPgError ReadErrorFields(bool useNetEncoding);
  // Splits a protocol 2.0 error text into severity and message.
  static EPgError SplitError20(const std::string& text);
  // Raises "Unexpected server response : <type>" (fatal) and marks the link
  // broken.
  [[noreturn]] void RaiseUnexpected(char type);
  void DeliverNotices();

  std::string FHost;
  int32_t FPort = 0;
  int32_t FConnectionTimeout = 0;
  int32_t FBackendSecretKey = 0;
  int32_t FBackendProcessID = 0;
  TStrValueStringList FServerParameters;
  Encoding* FMessageEncoding = nullptr;  // not owned
  std::string FServerVersionFull;
  std::string FServerVersion;
  int32_t FMajorVersion = 0;
  int32_t FMinorVersion = 0;
  int64_t FStatementCounter = 0;
  TIPVersion FIPVersion = ivIPv4;
  std::string FMessagesCharset;
  std::unique_ptr<TPgSQLCriticalSection> FLock;
  std::unique_ptr<TPgSQLNet> FNet;
  std::unique_ptr<TPgNetBufferProvider> FProvider;
  TPgProtocolState FState = pstNone;
  TPgSQLStatement* FCurrentStatement = nullptr;  // not owned
  bool FStopFetch = false;
  std::unique_ptr<EPgError> FPendingError;
  std::unique_ptr<TPgErrors> FNotices;
  bool FDeliverNoticesImmediately = false;
  TLxIOHandler* FIOHandler = nullptr;    // not owned
  THttpOptions* FHttpOptions = nullptr;  // not owned
  TProxyOptions* FProxyOptions = nullptr;
  TSSLOptions* FSSLOptions = nullptr;
  TSSHOptions* FSSHOptions = nullptr;  // always null here
  TSSLMode FSSLMode = smDisable;
  char FLastMessageType = 0;
  std::string FStartupUser;
  std::string FAuthMechanism;
};

class TPgSQLProtocol30 : public TPgSQLProtocol {
  LX_CLASS(TPgSQLProtocol30, TPgSQLProtocol)
  TPgSQLProtocol30();
  ~TPgSQLProtocol30() override;

  void BeginMessage(char type) override;
  void EndMessage() override;
  bool ProcessMessage(char type) override;
  int32_t ReadMessageLength() override;
  char ReadMessageType() override;
  EPgError ReadError(bool isError, bool useNetEncoding) override;
  void ProcessNotification() override;
  void SendStartup(const std::string& database, const std::string& user,
                   const std::string& applicationName) override;
  void AuthSASL(const std::string& user, const std::string& password, bool channelBinding) override;
  void AuthSSPI() override;
  void Sync(bool wait) override;
  void ReadRowDescription() override;
  void ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param, TPgRowCallback callback) override;
  void CloseCursor(TPgSQLStatement* statement) override;
  bool SupportsCursors() override { return true; }

  void WriteSync();
  void WriteFlush();
  void SyncAndWait();
  void FlushAndWait();

  static TBytes ComputeSHA256(const TBytes& data);
  static TBytes ComputeHMAC(const TBytes& key, const TBytes& data);
  static TBytes ComputeSaltedPassword(const TBytes& password, const TBytes& salt, int32_t length, int32_t iterations);

  char GetTransactionStatus() const { return FTransactionStatus; }
  TLxNTLMAuth& GetSspi() { return *FSspi; }

 protected:
  void SendPasswordPacket(const TBytes& bytes) override;
  // After ProcessMessages("R"): the length and code of an authentication
  // message, which must be expected; answers its data.
  TBytes ReadAuthData(int32_t expected);

 private:
  char FTransactionStatus = 0;
  std::unique_ptr<TLxNTLMAuth> FSspi;
};

class TPgSQLProtocol20 : public TPgSQLProtocol {
  LX_CLASS(TPgSQLProtocol20, TPgSQLProtocol)
  TPgSQLProtocol20() = default;

  bool ProcessMessage(char type) override;
  int32_t ReadMessageLength() override { return 0; }
  EPgError ReadError(bool isError, bool useNetEncoding) override;
  void ProcessNotification() override;
  void SendStartup(const std::string& database, const std::string& user,
                   const std::string& applicationName) override;
  void AuthSASL(const std::string& user, const std::string& password, bool channelBinding) override;
  void AuthSSPI() override;
  void Sync(bool wait) override;
  void ReadRowDescription() override;
  void ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param, TPgRowCallback callback) override;
  bool SupportsCursors() override { return true; }

 protected:
  void SendPasswordPacket(const TBytes& bytes) override;
};

// The small text result set of the engine's own queries. The caller holds
// the engine's lock.
class TPgSQLResultSet : public TObject {
  LX_CLASS(TPgSQLResultSet, TObject)
  explicit TPgSQLResultSet(TPgSQLProtocol* protocol) : FProtocol(protocol) {}
  void Open(const std::string& sql);
  const std::string& GetValue(int32_t column, int32_t row) const;
  int32_t GetRowCount() const { return FRowCount; }
  int32_t GetFieldCount() const { return FFieldCount; }

 private:
  static void ReadField(void* data, TPgBufferProvider* provider, int32_t size, int32_t fieldIndex,
                        int32_t rowIndex, void* param);
  TPgSQLProtocol* FProtocol;  // not owned
  std::vector<std::string> FRows;
  int32_t FRowCount = 0;
  int32_t FFieldCount = 0;
};
