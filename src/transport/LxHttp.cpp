/*
 * Sends HTTP requests and reads the answers over a private or pooled connection. GetResponse
 * drives the request: it checks the body settings, then loops over parsing the address, getting a
 * connection, sending headers and body and reading the answer's headers, until no reconnect or
 * redirect is left to do. The response then reads the body, plain or chunked, through its own
 * reference to the connection, so it can outlive the request. While the request holds a link, the
 * setters here refuse changes; Disconnect drops the link and the buffered body.
 */
#include "transport/LxHttp.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/LxFunctions.h"
#include "core/LxTypes.h"
#include "platform/FormatSettings.h"
#include "platform/ScopeGuard.h"
#include "transport/LxBase64.h"

const char* const SSetProtectedHeader = "The '%s' header must be modified using the appropriate property or method";
const char* const SRequestExecuted = "The operation is not allowed when the request is executed";
const char* const SCannotSendContent = "Cannot send a content-body with the %s verb-type";
const char* const SContentLengthNotSet = "ContentLength must be set for POST or PUT requests";
const char* const SRequestStreamIsNotAssigned = "RequestStream must be assigned when SendChunked is set";
const char* const SBufferedDataIsWrote = "Buffered data should not be wrote when SendChunked is set";
const char* const SRequestStreamIsAssigned = "RequestStream should not be assigned when SendChunked is set";
const char* const SInvalidContentBuffer =
    "You must write ContentLength bytes to the request buffer before calling GetResponse";
const char* const SSendChunkedAndTransferEncoding = "SendChunked must be set when TransferEncoding is set";
const char* const SCannotWriteDataWhenSendChunked = "You can not write buffered data when SendChunked is set";
const char* const SBinaryTransferEncodingAndSendChunked =
    "TransferEncoding can not be 'binary' when SendChunked is set";
const char* const SDataSendingCanceled = "Data sending canceled";
const char* const SUnknownProtocol = "Unknown protocol";
const char* const SInvalidMessageLength = "Protocol error: message length is invalid";
const char* const SInvalidMessage = "Protocol error: message is invalid";
const char* const SControlCharacter = "The %s contains a control character";
const char* const SInsecureRedirect = "A redirect from https to http is refused";
const char* const SUseProxyRefused = "A redirect to a proxy (305 Use Proxy) is refused";
const char* const SCredentialsOverHttp =
    "Credentials are not sent over plain http unless AllowCredentialsOverHttp is set";
const char* const STooManyHeaders = "Protocol error: too many header lines";

namespace {

// HeaderBlock writes each of these from the request's own fields, so ValidateItem refuses them in
// the free-form collection, where a second copy could contradict the first.
const char* const ProtectedHeaders[] = {
    "Accept",  "Cache-Control",     "Connection", "Content-Length", "Content-Type",     "Cookie",
    "Date",    "Expect",            "From",       "Host",           "If-Modified-Since", "Port",
    "Pragma",  "Proxy-Connection",  "Range",      "Referer",        "Transfer-Encoding", "Upgrade",
    "User-Agent"};

struct TPortEntry {
  const char* Scheme;
  int32_t Port;
};
// Schemes keep their trailing colon, as in the parsed URL: "https:" finds 443, while "https" would
// fall back to 80 in DefaultPort.
const TPortEntry DefaultPorts[] = {
    {"http:", 80},   {"https:", 443}, {"ws:", 80},     {"wss:", 443},     {"ftp:", 21},     {"telnet:", 23},
    {"smtp:", 25},   {"whois:", 43},  {"whois++:", 63}, {"gopher:", 70},  {"pop3:", 110},   {"nntp:", 119},
    {"news:", 119},  {"imap2:", 143}, {"irc:", 194},   {"wais:", 210},    {"imap3:", 220},  {"ldap:", 389}};

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsSecureScheme(const std::string& scheme) { return SameTextAscii(scheme, "https:") || SameTextAscii(scheme, "wss:"); }

// Host without the brackets of an IPv6 literal.
std::string BareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The request target: blanks become "+", bytes outside printable ASCII and
// the characters that may not stand in a URL are percent-encoded; an
// existing "%" escape stays as it is.
std::string EncodeTarget(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    if (b == ' ') {
      out += '+';
    } else if (b >= 0x80 || std::strchr("\"<>\\^`{|}", c) != nullptr) {
      // The high half of the byte comes first: 0xE9 becomes "%E9", from hex[14] and hex[9].
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Guards text that goes onto the wire: a CR or LF inside it would end the line early and start
// another one. The second argument only names the text in the error.
void CheckNoControl(const std::string& text, const std::string& what) {
  if (TGtHttpParser::HasControlCharacter(text)) throw HttpException(Format(SControlCharacter, what));
}

// Rethrowing is the way to look inside an exception_ptr; anything not derived from std::exception
// gives an empty text.
std::string ExceptionMessage(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return std::string();
  }
}

}  // namespace

// ---- support types

void TGtRequestCachePolicy::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TGtRequestCachePolicy*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  d->FLevel = FLevel;
}

// Leaves out the blank line that ends a header block; SendRequest adds its own to what HeaderBlock
// builds.
std::string TGtWebHeaderCollection::ToHttpText() const {
  AnsiStringBuilder sb(1024);
  for (int32_t i = 0; i < Count(); ++i) {
    sb.Append(GetKey(i));
    sb.Append(": ");
    sb.Append(GetValueFromIndex(i));
    sb.Append("\r\n");
  }
  return sb.ToString();
}

std::string TGtWebHeaderCollection::ToStorageText() const {
  AnsiStringBuilder sb(1024);
  for (int32_t i = 0; i < Count(); ++i) {
    sb.Append(GetKey(i));
    sb.Append("=");
    sb.Append(GetValueFromIndex(i));
    sb.Append("\r\n");
  }
  return sb.ToString();
}

void TGtWebHeaderCollection::LoadFromStorageText(const std::string& text) {
  Clear();
  size_t start = 0;
  while (start < text.size()) {
    // CR, LF and CRLF each end a line: the search stops at the first of them, and an LF right
    // after a CR is skipped below, so CRLF does not produce an extra empty line.
    size_t end = text.find_first_of("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) {
      start = text.size();
    } else {
      start = end + 1;
      if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    // Only the first "=" splits, so "X=a=b" gives key "X" and value "a=b"; a line without one
    // becomes a key with an empty value.
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      Add(line, std::string());
    else
      Add(line.substr(0, eq), line.substr(eq + 1));
  }
}

void TGtWebRequestHeaderCollection::ValidateItem(const std::string& key, const std::string& value) {
  for (const char* name : ProtectedHeaders)
    if (SameTextAscii(key, name)) throw Exception(Format(SSetProtectedHeader, key));
  CheckNoControl(key, "header name '" + key + "'");
  // A receiver splits at the first colon, so a name "X:Y" would arrive as header "X" with a
  // different value.
  if (key.find(':') != std::string::npos) throw HttpException(Format(SControlCharacter, "header name '" + key + "'"));
  CheckNoControl(value, "value of the '" + key + "' header");
}

// ---- request

TLxHttpWebRequest::TLxHttpWebRequest(const std::string& url) : FSleep([](uint32_t ms) { ::Sleep(ms); }) {
  // FRequestUri is what the caller asked for, FAddress what is being fetched now: a redirect
  // changes only FAddress, and GetResponse starts again from FRequestUri.
  FRequestUri = TrimBlanks(url);
  FAddress = FRequestUri;
}

TLxHttpWebRequest::~TLxHttpWebRequest() {
  // The response may still read through the connection: only the reference
  // goes here.
  TGtSecureConnection* c;
  {
    std::lock_guard<std::mutex> guard(FLinkLock);
    c = FLink;
    FLink = nullptr;
  }
  if (c) c->Release();
}

void TLxHttpWebRequest::AssignTo(TPersistent* dest) const { TPersistent::AssignTo(dest); }

const char* TLxHttpWebRequest::MethodName(TGtRequestMethod method) {
  // Indexed by the enum value, so the order must follow TGtRequestMethod.
  static const char* const names[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "DELETE", "TRACE", "CONNECT", "PATCH"};
  return names[method];
}

int32_t TLxHttpWebRequest::DefaultPort(const std::string& scheme) {
  for (const TPortEntry& e : DefaultPorts)
    if (SameTextAscii(scheme, e.Scheme)) return e.Port;
  return 80;
}

// A request counts as executed while FLink is set. GetResponse leaves the link in place on
// success, so the setters stay closed until Disconnect; a failure releases it and opens them
// again.
void TLxHttpWebRequest::CheckNotExecuted() const {
  if (FLink) throw HttpException(SRequestExecuted);
}

void TLxHttpWebRequest::SetRequestUri(const std::string& v) {
  CheckNotExecuted();
  FRequestUri = TrimBlanks(v);
  FAddress = FRequestUri;
}

void TLxHttpWebRequest::SetTransferEncoding(const std::string& v) {
  CheckNotExecuted();
  // The order of the two setters matters: "binary" after SendChunked throws, while SetSendChunked
  // after "binary" replaces it with "chunked".
  if (v == "binary" && FSendChunked) throw ArgumentException(SBinaryTransferEncodingAndSendChunked);
  FTransferEncoding = v;
}

void TLxHttpWebRequest::SetKeepAlive(bool v) {
  CheckNotExecuted();
  if (v == FKeepAlive) return;
  FKeepAlive = v;
  RewriteConnection();
}

void TLxHttpWebRequest::SetReadWriteTimeout(int32_t v) {
  CheckNotExecuted();
  if (v == FReadWriteTimeout) return;
  FReadWriteTimeout = v;
}

void TLxHttpWebRequest::SetSendChunked(bool v) {
  CheckNotExecuted();
  FSendChunked = v;
  // Turning chunking off does not clear FTransferEncoding; CheckBody refuses a leftover "chunked",
  // so the caller has to reset that as well.
  if (v && FTransferEncoding == "binary") FTransferEncoding = "chunked";
}

void TLxHttpWebRequest::SetAllowCredentialsOverHttp(bool v) {
  CheckNotExecuted();
  FAllowCredentialsOverHttp = v;
}

void TLxHttpWebRequest::SetHeadersText(const std::string& text) {
  CheckNotExecuted();
  FHeaders.LoadFromStorageText(text);
}

// Works on tokens instead of assigning the whole text, because Connection is a list and may name
// other things too. The opposite token goes first, so that the list does not ask for both.
void TLxHttpWebRequest::RewriteConnection() {
  if (FKeepAlive) {
    FConnection = TGtHttpParser::ReplaceToken(FConnection, "close", "");
    FConnection = TGtHttpParser::ReplaceToken(FConnection, "keep-alive", "keep-alive");
  } else {
    FConnection = TGtHttpParser::ReplaceToken(FConnection, "keep-alive", "");
    FConnection = TGtHttpParser::ReplaceToken(FConnection, "close", "close");
  }
}

// Bytes collect in FBody until SendBody. ContentLength is not updated here: the caller sets it,
// and CheckBody later wants at least that many bytes buffered.
void TLxHttpWebRequest::WriteBuffer(const uint8_t* buffer, int32_t offset, int32_t count) {
  CheckNotExecuted();
  if (FSendChunked) throw HttpException(SCannotWriteDataWhenSendChunked);
  if (count <= 0) return;
  FBody.insert(FBody.end(), buffer + offset, buffer + offset + count);
}

int32_t TLxHttpWebRequest::Write(const void* data, uint32_t count, uint32_t* written) {
  if (FSendChunked) throw HttpException(SCannotWriteDataWhenSendChunked);
  auto* p = static_cast<const uint8_t*>(data);
  FBody.insert(FBody.end(), p, p + count);
  if (written) *written = count;
  return 0;
}

int32_t TLxHttpWebRequest::Read(void* data, uint32_t count, uint32_t* read) {
  uint64_t n = std::min<uint64_t>(count, FBody.size());
  // A ContentLength that is set caps the answer: with 10 bytes buffered, ContentLength 4 and count
  // 8, the call copies 4.
  if (FContentLength >= 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(FContentLength));
  if (n > 0) std::memcpy(data, FBody.data(), static_cast<size_t>(n));
  if (read) *read = static_cast<uint32_t>(n);
  return 0;
}

// Decides both the content headers in HeaderBlock and the body in SendRequest, so the two agree.
// True means that a body is allowed, not that there is one: with ContentLength -1 and no chunking,
// SendBody writes nothing.
bool TLxHttpWebRequest::HasBody() const {
  switch (FMethod) {
    case rmOPTIONS: case rmPOST: case rmPUT: case rmDELETE: case rmTRACE: case rmPATCH: return true;
    default: return false;
  }
}

// A SOCKS proxy is left out because it works below HTTP: its settings go to the connection, and
// the request itself looks like a direct one.
bool TLxHttpWebRequest::ThroughHttpProxy() const {
  return !FProxy.GetAddress().empty() && FProxy.GetSocksVersion() == svNoSocks;
}

void TLxHttpWebRequest::CheckBody() const {
  // Only -1 means unset, so GET and HEAD refuse even a ContentLength of 0, while POST and PUT
  // accept 0 as an empty body.
  if ((FMethod == rmGET || FMethod == rmHEAD) && (FContentLength >= 0 || FSendChunked))
    throw HttpException(Format(SCannotSendContent, std::string(MethodName(FMethod))));
  if ((FMethod == rmPOST || FMethod == rmPUT) && FContentLength == -1 && !FSendChunked)
    throw HttpException(SContentLengthNotSet);
  if (FSendChunked) {
    if (!FRequestStream && !FDataCallback) throw HttpException(SRequestStreamIsNotAssigned);
    if (!FBody.empty()) throw HttpException(SBufferedDataIsWrote);
  } else {
    if (FRequestStream) throw HttpException(SRequestStreamIsAssigned);
    // With ContentLength 10, 8 buffered bytes are too few; 12 pass, and SendBody sends the first
    // 10.
    if (FContentLength > 0 && static_cast<int64_t>(FBody.size()) < FContentLength)
      throw HttpException(SInvalidContentBuffer);
    if (FTransferEncoding == "chunked") throw HttpException(SSendChunkedAndTransferEncoding);
  }
}

// Runs after BeforeSendRequest in each turn of GetResponse's loop, so an address set by that
// handler or by a redirect is the one that gets parsed.
void TLxHttpWebRequest::ParseAddress() {
  CheckNoControl(FAddress, "URL");
  FParts = TGtHttpParser::ParseURL(FAddress);
  if (FParts.Scheme.empty()) FParts.Scheme = "http:";
  // User data in the URL replaces the stored credentials; a URL without it leaves them as they
  // were.
  if (!FParts.User.empty() || !FParts.Password.empty()) {
    FCredentials.SetUserName(FParts.User);
    FCredentials.SetPassword(FParts.Password);
  }
  // The port text includes its colon: ":8080" gives 8080, while an empty text or a lone ":" falls
  // back to the scheme's default.
  if (FParts.Port.size() > 1) {
    FPortNumber = StrToInt(FParts.Port.substr(1));
  } else {
    FPortNumber = DefaultPort(FParts.Scheme);
  }
  if (FPortNumber < 0 || FPortNumber > 65535) throw EConvertError(Format("Invalid port number: %d", FPortNumber));
}

// Closes the link even when it is pooled, since this runs on a redirect, a reconnect or an error.
// The pointer leaves FLink under the lock, so a concurrent Abort finds either a held connection or
// null. A failing Close is swallowed because the Release after it must still happen.
void TLxHttpWebRequest::ReleaseConnection() {
  TGtSecureConnection* c;
  {
    std::lock_guard<std::mutex> guard(FLinkLock);
    c = FLink;
    FLink = nullptr;
  }
  if (!c) return;
  try {
    c->Close();
  } catch (...) {
  }
  c->Release();
}

void TLxHttpWebRequest::Abort() {
  // Held during the call, so that the link's reference cannot be given up while the connection is
  // being aborted.
  std::lock_guard<std::mutex> guard(FLinkLock);
  if (FLink) FLink->Abort();
}

void TLxHttpWebRequest::Disconnect() {
  TGtSecureConnection* c;
  {
    std::lock_guard<std::mutex> guard(FLinkLock);
    c = FLink;
    FLink = nullptr;
  }
  if (c) {
    // A pooled connection goes back with its response; a private one closes.
    if (!c->GetPool() && !(!FConnectionGroupName.empty() && FKeepAlive)) {
      try {
        c->Close();
      } catch (...) {
      }
    }
    c->Release();
  }
  // ReleaseConnection keeps the buffered body, because a redirect or reconnect sends it again;
  // here the request is finished with it.
  FBody.clear();
}

std::unique_ptr<TLxHttpWebResponse> TLxHttpWebRequest::GetResponse(CancellationToken* token) {
  CheckNotExecuted();
  CheckBody();
  FLastStatusCode = 0;
  FLastErrorText.clear();
  FAddress = FRequestUri;
  int32_t redirects = 0;
  int32_t reconnects = 0;
  // One response object serves all turns of the loop; ReadHeaders clears what the previous answer
  // left in it.
  auto response = std::make_unique<TLxHttpWebResponse>();
  response->FToken = token;
  bool retry = false;
  std::string bodyText;
  try {
    for (;;) {
      retry = false;
      if (BeforeSendRequest) BeforeSendRequest(this);
      ParseAddress();
      bool secure = IsSecureScheme(FParts.Scheme);
      bool viaHttpProxy = ThroughHttpProxy();
      bool withCredentials = !FCredentials.GetUserName().empty() && !FCredentials.GetPassword().empty();
      // Basic credentials are only base64-encoded and can be read on the way, so plain http needs
      // the caller's consent. The test for both name and password is the one HeaderBlock uses to
      // decide whether to send them.
      if (withCredentials && !secure && !FAllowCredentialsOverHttp) throw HttpException(SCredentialsOverHttp);
      FSSLOptions.SetServerName(BareHost(FParts.Host));

      TGtSecureConnectionParameters params;
      params.ConnectionGroupName = FConnectionGroupName;
      // Through an HTTP proxy the socket goes to the proxy; the real target appears in the CONNECT
      // request instead. The server name for TLS, set above, stays that of the target, because the
      // tunnel ends there.
      params.Hostname = viaHttpProxy ? FProxy.GetAddress() : BareHost(FParts.Host);
      params.Port = viaHttpProxy ? FProxy.GetPort() : FPortNumber;
      params.IPVersion = FIPVersion;
      params.ReadWriteTimeout = FReadWriteTimeout;
      params.IsSecure = secure;
      params.GetSSLOptions().Assign(&FSSLOptions);
      params.IOHandler = FIOHandler;
      if (!FProxy.GetAddress().empty() && FProxy.GetSocksVersion() != svNoSocks) {
        TProxyOptions& po = params.GetProxyOptions();
        po.SetHostname(FProxy.GetAddress());
        po.SetPort(FProxy.GetPort());
        po.SetUsername(FProxy.GetCredentials().GetUserName());
        po.SetPassword(FProxy.GetCredentials().GetPassword());
        po.SetSocksVersion(FProxy.GetSocksVersion());
      }
      bool pooled = !FConnectionGroupName.empty() && FKeepAlive;
      TGtSecureConnection* conn;
      // Either branch leaves FLink with one reference of its own: a pooled connection gets it by
      // AddRef, a new one is used as created.
      if (pooled) {
        conn = TGtConnectionPoolManager::GetConnection(params);
        conn->AddRef();
        // A reused connection may still carry the timeout of an earlier request.
        conn->SetReadWriteTimeout(FReadWriteTimeout);
      } else {
        conn = new TGtSecureConnection();
        try {
          conn->Open(params);
        } catch (...) {
          // FLink is not set yet, so the clean-up in the outer catch would not find this
          // connection.
          conn->Release();
          throw;
        }
      }
      {
        std::lock_guard<std::mutex> guard(FLinkLock);
        FLink = conn;
      }
      response->SetConnection(conn);
      // Zero means that no answer has come in this turn. The main request goes out on 0 (no tunnel
      // had to be built) or 200 (the proxy opened it); without the reset, a 504 left by the last
      // turn would suppress it.
      response->FStatusCode = 0;
      if (token) token->ThrowIfCancellationRequested();

      if (!conn->GetIsConnected()) {
        conn->Connect(token);
        if (viaHttpProxy && FMethod != rmCONNECT) {
          // HeaderBlock recognises the tunnel request by FMethod being CONNECT while FSavedMethod
          // is something else, so both are set. CONNECT also makes HasBody false, which keeps the
          // body from the proxy. The scope guard restores the method even when sending or reading
          // throws.
          FSavedMethod = FMethod;
          FMethod = rmCONNECT;
          auto restore = OnScopeExit([&] { FMethod = FSavedMethod; });
          SendRequest(token);
          response->ReadHeaders(conn, token);
        }
      }
      if (response->FStatusCode == 0 || response->FStatusCode == 200) {
        response->FStatusCode = 0;
        try {
          // TLS starts only now because the CONNECT exchange with the proxy has to run before it
          // in the clear.
          if (secure) conn->SetIsSecure(true);
          // Equal values tell HeaderBlock that this is the real request, even when the caller's
          // own method is CONNECT.
          FSavedMethod = FMethod;
          SendRequest(token);
          if (AfterSendRequest) AfterSendRequest(this);
          if (OnConnected) OnConnected(this);
          // ReadHeaders needs the method: an answer to HEAD has no body, whatever length its
          // headers state.
          response->FMethod = FMethod;
          response->ReadHeaders(conn, token);
          if (AfterRetrieveHeaders) AfterRetrieveHeaders(this);
        } catch (const SocketException&) {
          // A server may drop an idle pooled connection, which shows only on use. That is treated
          // as a 504, so the branch below reconnects; on a private connection the error goes
          // straight to the caller.
          if (!pooled) throw;
          retry = true;
          response->FStatusCode = 504;
        }
      }

      int32_t status = response->FStatusCode;
      bool again = false;
      if (status == 502 || status == 503 || status == 504) {
        ++reconnects;
        // With a limit of 3, three more attempts follow the first one and the fourth failure
        // throws.
        if (reconnects > FMaximumAutomaticReconnections) {
          // The 504 was set here and not by a server, so the closed connection is reported
          // instead.
          if (retry) conn->RaiseConnectionClosed();
          throw HttpException(status, response->FStatusDescription);
        }
        if (status == 503) {
          int32_t after = response->FRetryAfter;
          if (after < 1 || after > FReadWriteTimeout) throw HttpException(status, response->FStatusDescription);
          FSleep(static_cast<uint32_t>(after) * 1000);
        } else {
          // The wait grows with each reconnect: 1000 ms, then 2000, then 3000.
          FSleep(static_cast<uint32_t>(reconnects) * 1000);
        }
        again = true;
      } else if (status >= 300 && status <= 308) {
        // 304 falls in this range too: without a Location it reaches the caller as an
        // HttpException with that status.
        ++redirects;
        const std::string& location = response->FLocation;
        // A Location equal to the current address would repeat at once; longer circles end at the
        // redirect limit.
        if (redirects > FMaximumAutomaticRedirections || location.empty() || location == FAddress)
          throw HttpException(status, response->FStatusDescription);
        // A redirect may not choose our proxy.
        if (status == 305) throw HttpException(status, SUseProxyRefused);
        std::string next = location;
        CheckNoControl(next, "URL");
        // Has to precede the origin test below, which drops these cookies again when the next
        // address is another server.
        if (!response->FCookies.empty()) FCookies = response->FCookies;
        if (FMethod == rmCONNECT) FMethod = rmGET;
        if (!next.empty() && next[0] == '/' && next.find("//") == std::string::npos)
          next = FParts.Scheme + "//" + FParts.Host + FParts.Port + next;
        TGtUrlParts np = TGtHttpParser::ParseURL(next);
        if (np.Scheme.empty()) np.Scheme = "http:";
        if (IsSecureScheme(FParts.Scheme) && !IsSecureScheme(np.Scheme))
          throw HttpException(status, SInsecureRedirect);
        // Ports are compared as numbers with the default filled in, so for https ":443" and no
        // port are the same origin. An unreadable port becomes -1, which matches no valid port, so
        // the origin counts as different.
        int32_t nextPort = DefaultPort(np.Scheme);
        if (np.Port.size() > 1 && !TryStrToInt(np.Port.substr(1), nextPort)) nextPort = -1;
        bool sameOrigin = SameTextAscii(np.Scheme, FParts.Scheme) && SameTextAscii(np.Host, FParts.Host) &&
                          nextPort == FPortNumber;
        if (!sameOrigin) {
          // What was meant for one server does not go to another.
          FCredentials.SetUserName(std::string());
          FCredentials.SetPassword(std::string());
          FCookies.clear();
        }
        FAddress = next;
        again = true;
      } else if (status == 401 && OnAuthenticationNeeded) {
        OnAuthenticationNeeded(this);
      } else if (status >= 400) {
        // The text is read while the connection is still held, and capped so that a large error
        // page cannot fill memory. With neither a length nor chunks it is left out, since its end
        // would show only when the server closes.
        if (response->FContentLength > 0 || response->FChunked) bodyText = response->ReadText(65536);
        throw HttpException(status, response->FStatusDescription, bodyText);
      }
      if (!again) break;
      // The request closes the link before the response gives up its reference, so a pooled
      // connection goes back to the pool closed.
      ReleaseConnection();
      response->ReleaseConnection();
    }
  } catch (...) {
    // Held until the end of the clean-up, since the handler and the releases below run before it
    // is thrown again.
    std::exception_ptr error = std::current_exception();
    if (OnConnected) {
      try {
        OnConnected(this);
      } catch (...) {
      }
    }
    // Has to come before response.reset(), which destroys the status and description.
    FLastStatusCode = response->FStatusCode;
    FLastErrorText = response->FStatusDescription.empty() ? ExceptionMessage(error) : response->FStatusDescription;
    ReleaseConnection();
    response.reset();
    // An error of another kind that follows a real status, say a broken chunk in the body of a 500
    // answer, becomes an HttpException with that status. One that already carries a status passes
    // unchanged, and so does a retry, whose 504 no server sent.
    if (!retry && FLastStatusCode != 0 && FLastStatusCode != 200) {
      bool isHttp = false;
      try {
        std::rethrow_exception(error);
      } catch (const HttpException& e) {
        isHttp = e.GetStatusCode() != 0;
      } catch (...) {
      }
      if (!isHttp) throw HttpException(FLastStatusCode, FLastErrorText, bodyText);
    }
    std::rethrow_exception(error);
  }
  if (OnConnected) OnConnected(this);
  response->FResponseUri = FAddress;
  // ReadChunked hands FToken on, and the pointer may not outlive this call, so later body reads go
  // without it.
  response->FToken = nullptr;
  return response;
}

std::string TLxHttpWebRequest::HeaderBlock() {
  AnsiStringBuilder sb(1024);
  // Each header line goes through here, so a control character in a value stops the request before
  // anything is written.
  auto add = [&sb](const std::string& name, const std::string& value) {
    CheckNoControl(value, "value of the '" + name + "' header");
    sb.Append(name);
    sb.Append(": ");
    sb.Append(value);
    sb.Append("\r\n");
  };
  auto basic = [](const std::string& user, const std::string& password) {
    // User "a" with password "b" gives "a:b", sent as "Basic YTpi".
    std::string text = user + ":" + password;
    std::vector<uint8_t> encoded = TBase64::Encode(std::vector<uint8_t>(text.begin(), text.end()));
    return "Basic " + std::string(encoded.begin(), encoded.end());
  };
  // True for a CONNECT that GetResponse put in place of the caller's method. It then carries just
  // Host, the proxy lines and User-Agent, so the server's credentials and cookies stay out of the
  // proxy's sight.
  bool preamble = FMethod == rmCONNECT && FSavedMethod != rmCONNECT;
  // An explicit FHost wins over the URL. FParts.Port is empty or brings its own colon, so the two
  // parts simply join.
  add("Host", !FHost.empty() ? FHost : FParts.Host + FParts.Port);
  // The proxy's own headers go only to the proxy: in the CONNECT request,
  // never through the tunnel to the server.
  if (ThroughHttpProxy() && FMethod == rmCONNECT) {
    if (FKeepAlive) add("Proxy-Connection", "keep-alive");
    add("Port", std::to_string(FPortNumber));
    const TGtNetworkCredential& pc = FProxy.GetCredentials();
    if (!pc.GetUserName().empty() && !pc.GetPassword().empty())
      add("Proxy-Authorization", basic(pc.GetUserName(), pc.GetPassword()));
  }
  if (!preamble) {
    if (FCachePolicy.GetLevel() == clNoCacheNoStore) {
      add("Cache-Control", "no-store,no-cache");
      add("Pragma", "no-cache");
    } else if (FCachePolicy.GetLevel() == clReload) {
      add("Cache-Control", "no-cache");
      add("Pragma", "no-cache");
    }
    if (!FCredentials.GetUserName().empty() && !FCredentials.GetPassword().empty())
      add("Authorization", basic(FCredentials.GetUserName(), FCredentials.GetPassword()));
    if (!FUpgrade.empty()) add("Upgrade", FUpgrade);
    // FConnection may have changed since KeepAlive was set, so the token is settled again just
    // before it is sent.
    RewriteConnection();
    if (!FConnection.empty()) add("Connection", FConnection);
    if (FDate != 0) add("Date", DateTimeToHttpDate(FDate));
    if (!FTransferEncoding.empty()) add("Transfer-Encoding", FTransferEncoding);
    if (!FAccept.empty()) add("Accept", FAccept);
    if (!FExpect.empty()) add("Expect", FExpect);
    if (!FFrom.empty()) add("From", FFrom);
    if (FIfModifiedSince != 0) add("If-Modified-Since", DateTimeToHttpDate(FIfModifiedSince));
    if (!FRange.empty()) add("Range", FRange);
    if (!FReferer.empty()) add("Referer", FReferer);
    if (!FCookies.empty()) {
      std::string joined;
      for (size_t i = 0; i < FCookies.size(); ++i) joined += (i ? ";" : "") + FCookies[i];
      add("Cookie", joined);
    }
    if (HasBody()) {
      if (!FContentType.empty()) add("Content-Type", FContentType);
      // A chunked body is framed by its chunk sizes; a Content-Length beside it would state a
      // second, conflicting length.
      if (FContentLength >= 0 && !FSendChunked) add("Content-Length", std::to_string(FContentLength));
    }
    for (int32_t i = 0; i < FHeaders.Count(); ++i) add(FHeaders.GetKey(i), FHeaders.GetValueFromIndex(i));
  }
  if (!FUserAgent.empty()) add("User-Agent", FUserAgent);
  return sb.ToString();
}

void TLxHttpWebRequest::SendRequest(CancellationToken* token) {
  // Set before HeaderBlock reads it, so that the header announces the framing SendBody will use.
  if (FSendChunked && FTransferEncoding.empty()) FTransferEncoding = "chunked";
  std::string target;
  if (FMethod == rmCONNECT) {
    // CONNECT names a host and port instead of a path, with the port written out even when it is
    // the default, as in "h:443".
    target = FParts.Host + ":" + std::to_string(FPortNumber);
  } else {
    target = EncodeTarget(FParts.Path + FParts.File + FParts.Parameters + FParts.Query + FParts.Fragment);
  }
  std::string text = std::string(MethodName(FMethod)) + " " + target + " HTTP/" + FProtocolVersion.ToString() +
                     "\r\n" + HeaderBlock() + "\r\n";
  FLink->Write(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
  if (token) token->ThrowIfCancellationRequested();
  if (HasBody()) SendBody(token);
}

void TLxHttpWebRequest::SendBlock(const uint8_t* data, int32_t count, CancellationToken* token) {
  bool cancel = false;
  // The handler sees the count before this block and may stop the transfer. Headers and earlier
  // blocks are out by then, so the exception makes GetResponse give up the connection.
  if (BeforeSendData) BeforeSendData(this, FBytesSent, FContentLength, cancel);
  if (cancel) throw OperationCanceledException(SDataSendingCanceled);
  FLink->Write(data, 0, count);
  FBytesSent += count;
  if (token) token->ThrowIfCancellationRequested();
}

void TLxHttpWebRequest::SendBody(CancellationToken* token) {
  // Starts at 0 for each attempt, so a reconnect or redirect sends FBody from its first byte
  // again.
  FBytesSent = 0;
  if (!FSendChunked) {
    while (FBytesSent < FContentLength) {
      int64_t n = FContentLength - FBytesSent;
      // ContentLength 10 with a block size of 4 gives blocks of 4, 4 and 2; a block size of 0
      // sends everything at once.
      if (FSendBlockSize > 0) n = std::min<int64_t>(n, FSendBlockSize);
      SendBlock(FBody.data() + FBytesSent, static_cast<int32_t>(n), token);
    }
    return;
  }
  std::vector<uint8_t> buffer;
  if (FRequestStream) {
    // The block size decides first, then the known length up to 16 MB, then 16 KB.
    size_t size = FSendBlockSize > 0 ? static_cast<size_t>(FSendBlockSize)
                  : FContentLength > 0 ? static_cast<size_t>(std::min<int64_t>(FContentLength, 1 << 24))
                                       : 16384;
    buffer.resize(size);
  }
  char head[32];
  for (;;) {
    // A ContentLength, if set, ends the body at that total; otherwise it ends when the stream or
    // callback delivers nothing.
    if (FContentLength >= 0 && FBytesSent >= FContentLength) break;
    const uint8_t* block = nullptr;
    int32_t count = 0;
    if (FRequestStream) {
      int64_t want = static_cast<int64_t>(buffer.size());
      if (FContentLength >= 0) want = std::min<int64_t>(want, FContentLength - FBytesSent);
      count = FRequestStream->Read(buffer.data(), 0, static_cast<int32_t>(want));
      block = buffer.data();
    } else {
      FDataCallback(this, block, count);
    }
    // An empty block must not be written as a chunk: size 0 is the end mark, which follows once
    // after the loop.
    if (count <= 0 || !block) break;
    // The size is plain hexadecimal, so 255 bytes give "FF" and CRLF. This line and the CRLF after
    // the data bypass SendBlock and so do not count in FBytesSent.
    int len = std::snprintf(head, sizeof head, "%X\r\n", static_cast<unsigned>(count));
    FLink->Write(reinterpret_cast<const uint8_t*>(head), 0, len);
    SendBlock(block, count, token);
    FLink->Write(reinterpret_cast<const uint8_t*>("\r\n"), 0, 2);
  }
  // The zero chunk and an empty trailer; without them the server would go on waiting for data.
  FLink->Write(reinterpret_cast<const uint8_t*>("0\r\n\r\n"), 0, 5);
}

// ---- response

TLxHttpWebResponse::TLxHttpWebResponse() = default;

TLxHttpWebResponse::~TLxHttpWebResponse() {
  try {
    ReleaseConnection();
  } catch (...) {
  }
}

void TLxHttpWebResponse::SetConnection(TGtSecureConnection* connection) {
  // AddRef comes before Release, so passing the connection already held cannot bring its count to
  // zero in between.
  if (connection) connection->AddRef();
  if (FConnection) FConnection->Release();
  FConnection = connection;
}

void TLxHttpWebResponse::ReleaseConnection() {
  TGtSecureConnection* c = FConnection;
  if (!c) return;
  FConnection = nullptr;
  if (TGtConnectionPool* pool = c->GetPool()) {
    // The rest of the body goes, so that the next request starts clean;
    // only a pooled connection serves another request.
    TGtSecureConnection* keep = c;
    // Read works through FConnection, so the pointer is put back while the rest is drained.
    FConnection = keep;
    try {
      if (FContentLength < 0) {
        // Without a length the end of the body cannot be found, so only the bytes already buffered
        // are dropped.
        keep->Take(nullptr, 0, keep->GetBuffered());
      } else {
        int32_t guard = 0;
        // The null buffer means the bytes are not kept. One call of ReadChunked covers at most one
        // chunk, so the loop repeats until the closing chunk clears FChunked; the counter bounds
        // it for a body that does not end.
        do {
          if (Read(nullptr, 0, std::numeric_limits<int32_t>::max()) <= 0 && !FChunked) break;
        } while (FChunked && ++guard < 1000000);
      }
    } catch (...) {
      // An unread remainder would be taken for the start of the next answer, so the link is cut.
      keep->Abort();
    }
    // A server that said it closes the link gets no further request on it.
    if (TGtHttpParser::ContainsToken("close", FHeaders.GetValue("Connection"))) keep->Abort();
    FConnection = nullptr;
    // The pool gets the connection back before this reference goes, so it cannot be destroyed in
    // between.
    pool->ReturnConnection(c);
  }
  c->Release();
}

void TLxHttpWebResponse::ReadHeaders(TGtSecureConnection* connection, CancellationToken* token) {
  if (connection != FConnection) SetConnection(connection);
  FToken = token;
  // Bytes left from an earlier answer would otherwise be read as the status line.
  connection->ClearReadBuffer();
  FStatusCode = 0;
  FStatusDescription.clear();
  FRetryAfter = 0;
  // Stays -1 when the answer gives no length; the body then runs until the connection closes.
  FContentLength = -1;
  FBytesRead = 0;
  FChunked = false;
  FHeaders.Clear();
  FLocation.clear();

  std::string line;
  connection->ReadLine(token, line);
  std::string head = line.substr(0, 5);
  for (char& c : head) c = Upper(c);
  if (head != "HTTP/") throw HttpException(SUnknownProtocol);
  // "HTTP/1.1 404 Not Found" splits at its first two blanks into "1.1", "404" and "Not Found", so
  // the description keeps its own blanks.
  size_t blank = line.find(' ');
  FProtocolVersion.Parse(TrimBlanks(line.substr(5, blank == std::string::npos ? std::string::npos : blank - 5)));
  if (blank != std::string::npos) {
    size_t next = line.find(' ', blank + 1);
    std::string code = line.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
    if (!TryStrToInt(code, FStatusCode) || FStatusCode < 0) FStatusCode = 0;
    if (next != std::string::npos) FStatusDescription = line.substr(next + 1);
  }
  for (int32_t lines = 0;; ++lines) {
    // Bounds the memory that an endless run of header lines could take; the trailer of a chunked
    // body has the same limit.
    if (lines >= MaxHeaderLines) throw HttpException(STooManyHeaders);
    connection->ReadLine(token, line);
    line = TrimBlanks(line);
    if (line.empty()) break;
    std::string name, value;
    TGtHttpParser::SplitHeader(line, name, value);
    FHeaders.Add(name, value);
  }
  FCookies.clear();
  int32_t index;
  if (FHeaders.Find("Set-Cookie", index)) FCookies = TGtHttpParser::SplitList(FHeaders.GetValueFromIndex(index), ';');
  FLocation = FHeaders.GetValue("Location");
  // Retry-After may also be a date. That does not parse as a number and counts as 0, on which
  // GetResponse gives up instead of waiting.
  if (FHeaders.Find("Retry-After", index) &&
      (!TryStrToInt(FHeaders.GetValueFromIndex(index), FRetryAfter) || FRetryAfter < 0))
    FRetryAfter = 0;
  // Transfer-Encoding takes precedence over Content-Length, as HTTP requires. For a chunked body
  // FContentLength is not the full length but the sum of the chunk sizes read so far, starting at
  // 0.
  if (FHeaders.Find("Transfer-Encoding", index)) {
    if (TGtHttpParser::ContainsToken("chunked", FHeaders.GetValueFromIndex(index))) {
      FChunked = true;
      FContentLength = 0;
    }
  } else if (FHeaders.Find("Content-Length", index)) {
    if (!TryStrToInt64(FHeaders.GetValueFromIndex(index), FContentLength) || FContentLength < 0) FContentLength = 0;
  }
  // Answers that never carry a body.
  if (FMethod == rmHEAD || FStatusCode == 204 || FStatusCode == 304 || (FStatusCode >= 100 && FStatusCode < 200)) {
    // An answer to HEAD may state the length a GET would have; without this, Read would wait for
    // bytes that do not come.
    FChunked = false;
    FContentLength = 0;
  }
}

int32_t TLxHttpWebResponse::ReadPlain(uint8_t* buffer, int32_t offset, int32_t count) {
  if (!FConnection || !FConnection->GetConnected()) return 0;
  // For a chunked body this limit is the end of the current chunk, which is why ReadChunked can
  // use the same code.
  if (FContentLength >= 0) {
    if (FBytesRead >= FContentLength) return 0;
    count = static_cast<int32_t>(std::min<int64_t>(count, FContentLength - FBytesRead));
  }
  if (count <= 0) return 0;
  // Bytes that were buffered while the headers were read come before anything still on the socket.
  int32_t total = FConnection->Take(buffer, offset, count);
  // With a known length the loop tries to fill the whole request. Without one it waits for the
  // first bytes and then goes on only while more are at hand, so a slow stream delivers what it
  // has.
  while (total < count && (total == 0 || FContentLength >= 0 || FConnection->WaitForData(0))) {
    int32_t n = FConnection->Read(buffer, offset + total, count - total);
    if (n <= 0) break;
    total += n;
  }
  FBytesRead += total;
  return total;
}

int32_t TLxHttpWebResponse::ReadChunked(uint8_t* buffer, int32_t offset, int32_t count) {
  if (count < 1 || !FConnection) return 0;
  // Equal counters mean that the current chunk is used up and a size line comes next. For chunks
  // of 5 and 3 bytes FContentLength goes 0, 5, 8, and a size line is read at each of these points.
  if (FBytesRead == FContentLength) {
    std::string line;
    FConnection->ReadLine(FToken, line);
    // A chunk extension after ";" is dropped: "1A;x=1" gives "1A", which is 26.
    std::string sizeText = TrimBlanks(line.substr(0, line.find(';')));
    if (sizeText.empty()) {
      // An empty size line ends the body; no trailer follows it.
      FChunked = false;
      return 0;
    }
    uint64_t size = 0;
    for (char c : sizeText) {
      int digit = (c >= '0' && c <= '9') ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) throw EConvertError(Format("'%s' is not a valid integer value", sizeText));
      // Tested before the multiplication: at the limit, size * 16 + 15 is exactly the int64
      // maximum, so size cannot overflow.
      if (size > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 4)) {
        FChunked = false;
        throw HttpException(SInvalidMessageLength);
      }
      size = size * 16 + static_cast<uint64_t>(digit);
    }
    if (size == 0) {
      // Later reads now go to ReadPlain, which finds both counters equal and returns 0. Trailer
      // lines join the response headers.
      FChunked = false;
      for (int32_t lines = 0;; ++lines) {
        if (lines >= MaxHeaderLines) throw HttpException(STooManyHeaders);
        FConnection->ReadLine(FToken, line);
        line = TrimBlanks(line);
        if (line.empty()) break;
        std::string name, value;
        TGtHttpParser::SplitHeader(line, name, value);
        FHeaders.Add(name, value);
      }
      return 0;
    }
    // Subtracting keeps the test itself from overflowing, which adding size first could do.
    if (static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - FContentLength) < size) {
      FChunked = false;
      throw HttpException(SInvalidMessageLength);
    }
    FContentLength += static_cast<int64_t>(size);
  }
  // A call stays within the current chunk, so it may return less than count while more chunks
  // follow; callers have to loop.
  int32_t want = static_cast<int32_t>(std::min<int64_t>(count, FContentLength - FBytesRead));
  int32_t n = ReadPlain(buffer, offset, want);
  // The length is known here, so ReadPlain comes back short only when the connection gives no
  // more: the chunk was cut off. Clearing FChunked keeps later calls from parsing on from that
  // point.
  if (n < want) {
    FChunked = false;
    throw HttpException(SInvalidMessageLength);
  }
  // The CRLF after the data is not part of the chunk size. It is taken at once, so that the next
  // call starts at the size line.
  if (FBytesRead == FContentLength) {
    int32_t have = FConnection->GetBuffered();
    // CR and LF may arrive separately, hence up to two fills; one that adds nothing ends the wait.
    for (int tries = 0; have < 2 && tries < 2; ++tries) {
      int32_t now = FConnection->Fill(2, -1);
      if (now == have) break;
      have = now;
    }
    uint8_t crlf[2] = {0, 0};
    if (have < 2 || FConnection->Take(crlf, 0, 2) != 2 || crlf[0] != '\r' || crlf[1] != '\n') {
      FChunked = false;
      throw HttpException(SInvalidMessage);
    }
  }
  return n;
}

int32_t TLxHttpWebResponse::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  if (FChunked) return ReadChunked(buffer, offset, count);
  return ReadPlain(buffer, offset, count);
}

std::string TLxHttpWebResponse::ReadText(int64_t maxBytes) {
  std::string text;
  std::vector<uint8_t> buffer(32768);
  // Reaching maxBytes cuts the text off without an error and leaves the rest of the body unread.
  while (static_cast<int64_t>(text.size()) < maxBytes) {
    int32_t want = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()),
                                                          maxBytes - static_cast<int64_t>(text.size())));
    int32_t n = Read(buffer.data(), 0, want);
    if (n <= 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
  }
  return text;
}

std::string TLxHttpWebResponse::ReadAsString() { return ReadText(std::numeric_limits<int64_t>::max()); }

bool TLxHttpWebResponse::HasMoreData(int32_t timeoutMs) {
  // At least the closing chunk is still to come, so a Read after true may yet return 0.
  if (FChunked) return true;
  // Buffered bytes count only while they belong to this body.
  if (FConnection && FConnection->GetBuffered() > 0) return FContentLength < 0 || FBytesRead < FContentLength;
  if (FContentLength >= 0) return FBytesRead < FContentLength;
  // Waiting is needed only when no length is known.
  return FConnection && FConnection->WaitForData(timeoutMs);
}

int32_t TLxHttpWebResponse::Read(void* data, uint32_t count, uint32_t* read) {
  // The unsigned count is capped at the int32 maximum that the inner Read can take; read reports
  // how much arrived.
  int32_t n = Read(static_cast<uint8_t*>(data), 0,
                   static_cast<int32_t>(std::min<uint32_t>(count, std::numeric_limits<int32_t>::max())));
  if (read) *read = static_cast<uint32_t>(std::max(n, 0));
  return 0;
}

int32_t TLxHttpWebResponse::Write(const void*, uint32_t, uint32_t* written) {
  // A response takes no data: the count is 0, and the result 1 differs from the 0 that Read
  // returns.
  if (written) *written = 0;
  return 1;
}
