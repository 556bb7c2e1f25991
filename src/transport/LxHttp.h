// A small HTTP/1.x client: request and response objects over the pooled or
// per-request connections of LxSecureConnection, with header collections and
// cache policies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CLRClasses.h"
#include "core/LxTypes.h"
#include "platform/DateUtils.h"
#include "transport/LxSecureConnection.h"

// Message texts of this unit.
extern const char* const SSetProtectedHeader;        // header name
extern const char* const SRequestExecuted;
extern const char* const SCannotSendContent;         // method
extern const char* const SContentLengthNotSet;
extern const char* const SRequestStreamIsNotAssigned;
extern const char* const SBufferedDataIsWrote;
extern const char* const SRequestStreamIsAssigned;
extern const char* const SInvalidContentBuffer;
extern const char* const SSendChunkedAndTransferEncoding;
extern const char* const SCannotWriteDataWhenSendChunked;
extern const char* const SBinaryTransferEncodingAndSendChunked;
extern const char* const SDataSendingCanceled;
extern const char* const SUnknownProtocol;
extern const char* const SInvalidMessageLength;
extern const char* const SInvalidMessage;
extern const char* const SControlCharacter;          // what
extern const char* const SInsecureRedirect;
extern const char* const SUseProxyRefused;
extern const char* const SCredentialsOverHttp;
extern const char* const STooManyHeaders;

// A failure of the HTTP client or the tunnel: the HTTP status (0 when none)
// and the body text of the failing response.
class HttpException : public Exception {
 public:
  LX_CLASS(HttpException, Exception)
  explicit HttpException(std::string message) : Exception(std::move(message)) {}
  HttpException(int32_t statusCode, std::string message) : Exception(std::move(message)), FStatusCode(statusCode) {}
  HttpException(int32_t statusCode, std::string message, std::string serverMessage)
      : Exception(std::move(message)), FStatusCode(statusCode), FServerMessage(std::move(serverMessage)) {}
  int32_t GetStatusCode() const { return FStatusCode; }
  const std::string& GetServerMessage() const { return FServerMessage; }

 private:
  int32_t FStatusCode = 0;
  std::string FServerMessage;
};

// Our own form of the sequential stream interface: results are 0 for
// success.
class ISequentialStream {
 public:
  virtual ~ISequentialStream() = default;
  virtual int32_t Read(void* data, uint32_t count, uint32_t* read) = 0;
  virtual int32_t Write(const void* data, uint32_t count, uint32_t* written) = 0;
};

enum TGtRequestCacheLevel { clDefault, clNoCacheNoStore, clReload };

class TGtRequestCachePolicy : public TPersistent {
 public:
  LX_CLASS(TGtRequestCachePolicy, TPersistent)
  explicit TGtRequestCachePolicy(TGtRequestCacheLevel level = clDefault) : FLevel(level) {}
  TGtRequestCacheLevel GetLevel() const { return FLevel; }
  void SetLevel(TGtRequestCacheLevel v) { FLevel = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  TGtRequestCacheLevel FLevel;
};

// Headers in arrival order (repeated names kept); lookups ignore ASCII case.
class TGtWebHeaderCollection : public TStrValueStringList {
 public:
  LX_CLASS(TGtWebHeaderCollection, TStrValueStringList)
  TGtWebHeaderCollection() = default;
  // name ": " value CR LF for every pair.
  std::string ToHttpText() const;
  // name "=" value CR LF for every pair.
  std::string ToStorageText() const;
  void LoadFromStorageText(const std::string& text);
};

class TLxHttpWebRequest;
class TLxHttpWebResponse;

// Refuses the header names the request sets from its own properties.
class TGtWebRequestHeaderCollection : public TGtWebHeaderCollection {
 public:
  LX_CLASS(TGtWebRequestHeaderCollection, TGtWebHeaderCollection)
  explicit TGtWebRequestHeaderCollection(TLxHttpWebRequest* owner) : FOwner(owner) {}
  TLxHttpWebRequest* GetOwner() const { return FOwner; }

 protected:
  void ValidateItem(const std::string& key, const std::string& value) override;

 private:
  TLxHttpWebRequest* FOwner;  // not owned
};

class TGtWebResponseHeaderCollection : public TGtWebHeaderCollection {
 public:
  LX_CLASS(TGtWebResponseHeaderCollection, TGtWebHeaderCollection)
  explicit TGtWebResponseHeaderCollection(TLxHttpWebResponse* owner) : FOwner(owner) {}
  TLxHttpWebResponse* GetOwner() const { return FOwner; }

 private:
  TLxHttpWebResponse* FOwner;  // not owned
};

enum TGtRequestMethod { rmGET, rmHEAD, rmOPTIONS, rmPOST, rmPUT, rmDELETE, rmTRACE, rmCONNECT, rmPATCH };

// Events get the request as sender.
using TGtNotifyEvent = std::function<void(TObject* sender)>;
using TGtBeforeSendDataEvent = std::function<void(TObject* sender, int64_t offset, int64_t count, bool& cancel)>;
// Hands out the next block of a chunked body (count 0 ends it).
using TGtDataCallback = std::function<void(TObject* sender, const uint8_t*& buffer, int32_t& count)>;
// Sleeps between retries (milliseconds).
using TGtSleepProc = std::function<void(uint32_t ms)>;

class TLxHttpWebRequest : public TPersistent, public ISequentialStream {
 public:
  LX_CLASS(TLxHttpWebRequest, TPersistent)
  explicit TLxHttpWebRequest(const std::string& url);
  ~TLxHttpWebRequest() override;

  // Performs the exchange; the caller owns the response.
  std::unique_ptr<TLxHttpWebResponse> GetResponse(CancellationToken* token = nullptr);
  // Closes the link from another thread while GetResponse runs.
  void Abort();
  // Closes and releases the connection and empties the body buffer.
  void Disconnect();
  // Appends to the body buffer.
  void WriteBuffer(const uint8_t* buffer, int32_t offset, int32_t count);
  int32_t Read(void* data, uint32_t count, uint32_t* read) override;
  int32_t Write(const void* data, uint32_t count, uint32_t* written) override;

  // The status and text of the last failed GetResponse.
  int32_t GetLastStatusCode() const { return FLastStatusCode; }
  const std::string& GetLastErrorText() const { return FLastErrorText; }
  bool GetExecuted() const { return FLink != nullptr; }
  const std::string& GetAddress() const { return FAddress; }
  // Stored form of the custom headers ("HeadersText").
  std::string GetHeadersText() const { return FHeaders.ToStorageText(); }
  void SetHeadersText(const std::string& text);

#define LX_HTTP_PROP(Type, Name)                   \
  const Type& Get##Name() const { return F##Name; } \
  void Set##Name(const Type& v) {                   \
    CheckNotExecuted();                             \
    F##Name = v;                                    \
  }
  LX_HTTP_PROP(std::string, Accept)
  LX_HTTP_PROP(std::string, Connection)
  LX_HTTP_PROP(std::string, ConnectionGroupName)
  LX_HTTP_PROP(int64_t, ContentLength)
  LX_HTTP_PROP(std::string, ContentType)
  LX_HTTP_PROP(TDateTime, Date)
  LX_HTTP_PROP(std::string, Expect)
  LX_HTTP_PROP(std::string, From)
  LX_HTTP_PROP(std::string, Host)
  LX_HTTP_PROP(TDateTime, IfModifiedSince)
  LX_HTTP_PROP(TGtRequestMethod, Method)
  LX_HTTP_PROP(std::string, Range)
  LX_HTTP_PROP(std::string, Referer)
  LX_HTTP_PROP(std::string, Upgrade)
  LX_HTTP_PROP(std::string, UserAgent)
  LX_HTTP_PROP(TIPVersion, IPVersion)
  LX_HTTP_PROP(int32_t, MaximumAutomaticRedirections)
  LX_HTTP_PROP(int32_t, MaximumAutomaticReconnections)
  LX_HTTP_PROP(int32_t, SendBlockSize)
#undef LX_HTTP_PROP
  const std::string& GetRequestUri() const { return FRequestUri; }
  void SetRequestUri(const std::string& v);
  const std::string& GetTransferEncoding() const { return FTransferEncoding; }
  void SetTransferEncoding(const std::string& v);
  bool GetKeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool v);
  int32_t GetReadWriteTimeout() const { return FReadWriteTimeout; }
  void SetReadWriteTimeout(int32_t v);
  bool GetSendChunked() const { return FSendChunked; }
  void SetSendChunked(bool v);
  // Sending the Authorization header over plain http needs this set.
  bool GetAllowCredentialsOverHttp() const { return FAllowCredentialsOverHttp; }
  void SetAllowCredentialsOverHttp(bool v);

  TGtRequestCachePolicy& GetCachePolicy() { return FCachePolicy; }
  std::vector<std::string>& GetCookies() { return FCookies; }
  TGtNetworkCredential& GetCredentials() { return FCredentials; }
  TGtWebRequestHeaderCollection& GetHeaders() { return FHeaders; }
  TGtVersion& GetProtocolVersion() { return FProtocolVersion; }
  TGtWebProxy& GetProxy() { return FProxy; }
  TSSLOptions& GetSSLOptions() { return FSSLOptions; }
  void SetSSLOptions(const TSSLOptions* v) {
    CheckNotExecuted();
    FSSLOptions.Assign(v);
  }
  // Not owned.
  TLxIOHandler* GetIOHandler() const { return FIOHandler; }
  void SetIOHandler(TLxIOHandler* v) { FIOHandler = v; }
  // Not owned: the body source of chunked requests.
  MemoryStream* GetRequestStream() const { return FRequestStream; }
  void SetRequestStream(MemoryStream* v) { FRequestStream = v; }
  void SetDataCallback(TGtDataCallback v) { FDataCallback = std::move(v); }
  void SetSleepProc(TGtSleepProc v) { FSleep = std::move(v); }

  TGtNotifyEvent OnConnected;
  TGtNotifyEvent OnAuthenticationNeeded;
  TGtNotifyEvent BeforeSendRequest;
  TGtNotifyEvent AfterSendRequest;
  TGtNotifyEvent AfterRetrieveHeaders;
  TGtBeforeSendDataEvent BeforeSendData;

  static const char* MethodName(TGtRequestMethod method);
  static int32_t DefaultPort(const std::string& scheme);

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  friend class TLxHttpWebResponse;
  void CheckNotExecuted() const;
  void CheckBody() const;
  void RewriteConnection();
  void ParseAddress();
  void SendRequest(CancellationToken* token);
  std::string HeaderBlock();
  void SendBody(CancellationToken* token);
  void SendBlock(const uint8_t* data, int32_t count, CancellationToken* token);
  void ReleaseConnection();
  bool ThroughHttpProxy() const;
  bool HasBody() const;

  std::string FAccept;
  TGtRequestCachePolicy FCachePolicy;
  std::string FConnection;
  std::string FConnectionGroupName;
  int64_t FContentLength = -1;
  std::string FContentType;
  std::vector<std::string> FCookies;  // joined with ";" when sent
  TGtNetworkCredential FCredentials;
  TDateTime FDate = 0;
  std::string FExpect;
  std::string FFrom;
  TGtWebRequestHeaderCollection FHeaders{this};
  std::string FHost;
  TDateTime FIfModifiedSince = 0;
  bool FKeepAlive = true;
  TGtRequestMethod FMethod = rmGET;
  TGtVersion FProtocolVersion{1, 1};
  TGtWebProxy FProxy;
  std::string FRange;
  int32_t FReadWriteTimeout = 15;
  std::string FReferer;
  std::string FRequestUri;
  std::string FTransferEncoding;
  std::string FUpgrade;
  std::string FUserAgent;
  TIPVersion FIPVersion = ivIPv4;
  int32_t FMaximumAutomaticRedirections = 50;
  int32_t FMaximumAutomaticReconnections = 10;
  bool FSendChunked = false;
  int32_t FSendBlockSize = 16384;
  TSSLOptions FSSLOptions;
  bool FAllowCredentialsOverHttp = false;

  MemoryStream* FRequestStream = nullptr;
  TGtDataCallback FDataCallback;
  TLxIOHandler* FIOHandler = nullptr;
  TGtSleepProc FSleep;
  TGtSecureConnection* FLink = nullptr;  // the connection, a counted reference
  std::mutex FLinkLock;  // guards FLink for Abort
  std::string FAddress;
  TGtUrlParts FParts;
  int32_t FPortNumber = 80;
  std::vector<uint8_t> FBody;
  int64_t FBytesSent = 0;
  TGtRequestMethod FSavedMethod = rmGET;
  int32_t FLastStatusCode = 0;
  std::string FLastErrorText;
};

class TLxHttpWebResponse : public TPersistent, public ISequentialStream {
 public:
  LX_CLASS(TLxHttpWebResponse, TPersistent)
  TLxHttpWebResponse();
  ~TLxHttpWebResponse() override;

  // Body bytes (buffer null discards them); 0 at the end.
  int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
  // The rest of the body as text.
  std::string ReadAsString();
  // The rest of the body, at most maxBytes bytes.
  std::string ReadText(int64_t maxBytes);
  bool HasMoreData(int32_t timeoutMs);
  int32_t Read(void* data, uint32_t count, uint32_t* read) override;
  int32_t Write(const void* data, uint32_t count, uint32_t* written) override;

  std::vector<std::string>& GetCookies() { return FCookies; }
  TGtWebResponseHeaderCollection& GetHeaders() { return FHeaders; }
  TGtRequestMethod GetMethod() const { return FMethod; }
  TGtVersion& GetProtocolVersion() { return FProtocolVersion; }
  const std::string& GetLocation() const { return FLocation; }
  int32_t GetStatusCode() const { return FStatusCode; }
  const std::string& GetStatusDescription() const { return FStatusDescription; }
  const std::string& GetResponseUri() const { return FResponseUri; }
  int32_t GetRetryAfter() const { return FRetryAfter; }
  int64_t GetContentLength() const { return FContentLength; }
  bool GetChunked() const { return FChunked; }

  // Reads the status line and headers from connection (a counted reference
  // is taken). Exposed for the parser tests.
  void ReadHeaders(TGtSecureConnection* connection, CancellationToken* token);
  void SetConnection(TGtSecureConnection* connection);
  TGtSecureConnection* GetConnection() const { return FConnection; }

 private:
  friend class TLxHttpWebRequest;
  static constexpr int32_t MaxHeaderLines = 10000;
  int32_t ReadPlain(uint8_t* buffer, int32_t offset, int32_t count);
  int32_t ReadChunked(uint8_t* buffer, int32_t offset, int32_t count);
  void ReleaseConnection();

  std::vector<std::string> FCookies;  // joined with ";" when sent
  TGtWebResponseHeaderCollection FHeaders{this};
  TGtRequestMethod FMethod = rmGET;
  TGtVersion FProtocolVersion;
  std::string FLocation;
  int32_t FStatusCode = 0;
  std::string FStatusDescription;
  std::string FResponseUri;
  int32_t FRetryAfter = 0;
  int64_t FContentLength = -1;
  int64_t FBytesRead = 0;
  bool FChunked = false;
  CancellationToken* FToken = nullptr;  // not owned; set during GetResponse
  TGtSecureConnection* FConnection = nullptr;  // a counted reference
};
