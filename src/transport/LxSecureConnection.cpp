/*
 * Splits URLs and header texts for an HTTP client and runs its buffered connections, pooled by
 * their parameters. A caller gets a connection from the static
 * TGtConnectionPoolManager::GetConnection, which finds or makes the pool with equal parameters and
 * takes a slot there; a fresh connection has only been opened, so Connect must follow, then
 * SetIsSecure for TLS. Reads go through the buffer of TLxWebHandler, which asks the transport
 * through DoRead when its own bytes run out, while writes go straight to DoWrite. Close hands a
 * pooled connection to its pool, and a background thread checks the idle ones at a fixed interval.
 * Locks are taken in the order registry, manager, pool.
 */
#include "transport/LxSecureConnection.h"

#include <algorithm>
#include <cstring>

#include "core/LxTypes.h"
#include "platform/ScopeGuard.h"
#include "transport/LxVioTcp.h"
#include "transport/LxVioTcpSSL.h"

const char* const SInvalidVersion = "Invalid version format";
const char* const SSecureConnectionCreated = "Secure connection is already created";
const char* const SSecureConnectionNotAvailable = "Secure connection is not available";
const char* const SSecureMaxConnectionsReached = "Maximum connections reached in pool";
const char* const SConnectionForciblyClosed =
    "Error on data reading from the connection: \r\nAn existing connection was forcibly closed by the remote host";
const char* const SReadStringTooLarge = "Read string is too large to process";
const char* const SReadNoWaitInternalError = "ReadNoWait internal error";

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Cuts text from the first occurrence of ch to the end into part.
void CutFrom(std::string& text, char ch, std::string& part) {
  // Without ch both strings stay as they were, so part keeps its earlier value.
  size_t p = text.find(ch);
  if (p == std::string::npos) return;
  part = text.substr(p);
  text.erase(p);
}

}  // namespace

// ---- TGtVersion

std::string TGtVersion::ToString() const {
  std::string s = std::to_string(FMajor) + "." + std::to_string(FMinor);
  if (FBuild >= 0) s += "." + std::to_string(FBuild);
  if (FRevision >= 0) s += "." + std::to_string(FRevision);
  return s;
}

// Collects digits in value and stores it in parts at each dot, so the number after the last dot is
// still in value when the loop ends. For "1.2.3" parts holds 1 and 2, dots is 2 and value is 3,
// which gives build 3 and no revision. An empty component counts as 0, so "1." is version 1.0. The
// fields are written only after the whole text has passed, so a failed parse leaves the object
// unchanged.
void TGtVersion::Parse(const std::string& text) {
  int32_t parts[3] = {0, 0, 0};
  int dots = 0;
  int64_t value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      // Tested after each digit, so value can neither overflow 64 bits on a long run of digits nor
      // lose bits in the cast to int32_t.
      if (value > 134217727) throw EConvertError(SInvalidVersion);
    } else if (c == '.') {
      if (dots == 3) throw EConvertError(SInvalidVersion);
      parts[dots++] = static_cast<int32_t>(value);
      value = 0;
    } else {
      throw EConvertError(SInvalidVersion);
    }
  }
  if (dots == 0) throw EConvertError(SInvalidVersion);
  FMajor = parts[0];
  if (dots == 1) {
    FMinor = static_cast<int32_t>(value);
    FBuild = -1;
    FRevision = -1;
  } else if (dots == 2) {
    FMinor = parts[1];
    FBuild = static_cast<int32_t>(value);
    FRevision = -1;
  } else {
    FMinor = parts[1];
    FBuild = parts[2];
    FRevision = static_cast<int32_t>(value);
  }
}

void TGtVersion::AssignTo(TPersistent* dest) const {
  // A destination of another type goes to the base class, which decides what happens with a type
  // this class does not know. The other AssignTo methods here follow the same pattern.
  auto* d = dynamic_cast<TGtVersion*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  d->FMajor = FMajor;
  d->FMinor = FMinor;
  d->FBuild = FBuild;
  d->FRevision = FRevision;
}

void TGtNetworkCredential::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TGtNetworkCredential*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  d->FDomain = FDomain;
  d->FPassword = FPassword;
  d->FUserName = FUserName;
}

void TGtWebProxy::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TGtWebProxy*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  d->FAddress = FAddress;
  d->FPort = FPort;
  d->FSocksVersion = FSocksVersion;
  d->FCredentials.Assign(&FCredentials);
}

// ---- TGtHttpParser

TGtUrlParts TGtHttpParser::ParseURL(const std::string& url) {
  // The order of the cuts matters. The fragment goes before the query because a "?" after "#"
  // belongs to the fragment, and both go before the host is looked for, so that a "/" inside them
  // is not taken for the start of the path.
  TGtUrlParts r;
  std::string w = url;
  if (w.size() >= 3) {
    size_t i = 0;
    while (i + 1 < w.size() && IsSchemeChar(w[i])) ++i;
    // The colon counts as the end of a scheme only when a "/" follows, so "host:81" is left whole
    // and later splits into host and port.
    if (i > 0 && w[i] == ':' && i + 1 < w.size() && w[i + 1] == '/') {
      r.Scheme = w.substr(0, i + 1);
      w.erase(0, i + 1);
    }
  }
  CutFrom(w, '#', r.Fragment);
  CutFrom(w, '?', r.Query);
  bool hasHost = false;
  if (w.compare(0, 2, "//") == 0) {
    size_t slash = w.find('/', 2);
    r.Host = w.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    w = slash == std::string::npos ? std::string() : w.substr(slash);
    hasHost = true;
  } else {
    // Without a leading "//" the text up to the first "/" is the host, and a text with no "/" at
    // all is host only. A text that begins with a single "/" has no host and is all path.
    size_t slash = w.find('/');
    if (slash == std::string::npos) {
      r.Host = w;
      w.clear();
      hasHost = true;
    } else if (slash >= 1) {
      r.Host = w.substr(0, slash);
      w.erase(0, slash);
      hasHost = true;
    }
  }
  CutFrom(w, ';', r.Parameters);
  size_t lastSlash = w.rfind('/');
  // A dot anywhere in the path makes the part after the last "/" the file, even when the dot is in
  // a directory: "/v1.2/items" gives Path "/v1.2/" and File "items". Without a dot, "/a/b" stays
  // whole in Path and File is empty.
  if (w.find('.') != std::string::npos && lastSlash != std::string::npos) {
    r.File = w.substr(lastSlash + 1);
    w.erase(lastSlash + 1);
  }
  r.Path = w.empty() ? "/" : w;
  if (hasHost) {
    // User and password are removed before the port is searched, since the colon between them
    // would otherwise be taken for the one before the port.
    size_t at = r.Host.find('@');
    if (at != std::string::npos) {
      std::string userInfo = r.Host.substr(0, at);
      r.Host.erase(0, at + 1);
      size_t colon = userInfo.find(':');
      if (colon == std::string::npos) {
        r.User = userInfo;
      } else {
        r.User = userInfo.substr(0, colon);
        r.Password = userInfo.substr(colon + 1);
      }
    }
    // An IPv6 literal in brackets: the port follows the closing bracket.
    size_t from = 0;
    // The search for the port starts at the closing bracket, so the colons inside the literal are
    // skipped: "[a::b]:81" gives Host "[a::b]" and Port ":81". With no closing bracket the search
    // starts at the end and finds no port.
    if (!r.Host.empty() && r.Host[0] == '[') {
      size_t close = r.Host.find(']');
      from = close == std::string::npos ? r.Host.size() : close;
    }
    size_t colon = r.Host.find(':', from);
    if (colon != std::string::npos) {
      r.Port = r.Host.substr(colon);
      r.Host.erase(colon);
    }
  }
  return r;
}

void TGtHttpParser::SplitHeader(const std::string& line, std::string& name, std::string& value) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) {
    name = line;
    value.clear();
    return;
  }
  name = line.substr(0, colon);
  value = TrimBlanks(line.substr(colon + 1));
}

std::vector<std::string> TGtHttpParser::SplitList(const std::string& text, char separator) {
  std::vector<std::string> result;
  size_t start = 0;
  // The loop ends once start reaches the end of the text, so "a,,b," gives "a", "" and "b", and an
  // empty text gives an empty list.
  while (start < text.size()) {
    size_t p = text.find(separator, start);
    if (p == std::string::npos) {
      result.push_back(TrimBlanks(text.substr(start)));
      break;
    }
    result.push_back(TrimBlanks(text.substr(start, p - start)));
    start = p + 1;
  }
  return result;
}

bool TGtHttpParser::ContainsToken(const std::string& token, const std::string& list) {
  for (const std::string& item : SplitList(list, ','))
    if (SameTextAscii(item, token)) return true;
  return false;
}

// Walks the items by their commas and works on the original text, so the spacing of the other
// items is kept. With "a, b, c", replacing b by x joins "a,", " ", "x" and ", c"; removing b joins
// "a," and " c"; removing c leaves "a, b". Later items equal to token are not touched.
std::string TGtHttpParser::ReplaceToken(const std::string& list, const std::string& token,
                                        const std::string& newToken) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    size_t end = comma == std::string::npos ? list.size() : comma;
    if (SameTextAscii(TrimBlanks(list.substr(start, end - start)), token)) {
      std::string before = list.substr(0, start);
      if (comma != std::string::npos) {
        if (newToken.empty()) return before + list.substr(comma + 1);
        if (start == 0) return newToken + list.substr(comma);
        return before + " " + newToken + list.substr(comma);
      }
      if (start == 0) return newToken;
      if (newToken.empty()) {
        // The text before it without its final comma.
        return before.substr(0, before.size() - 1);
      }
      return before + " " + newToken;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (list.empty()) return newToken;
  if (newToken.empty()) return list;
  return list + ", " + newToken;
}

bool TGtHttpParser::HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Compared as an unsigned byte: where char is signed, bytes from 0x80 up would be negative and
    // count as control characters.
    auto b = static_cast<uint8_t>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::string TGtHttpParser::EncodeComponent(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The unsigned byte also keeps the two table indexes within 0 to 15. A space, 0x20, gives
    // digits 2 and 0 and so "%20". "/" and "%" are encoded too, so this is for a single component
    // and must not run twice over the same text.
    auto b = static_cast<uint8_t>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                 b == '.' || b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// ---- TLxWebHandler

TLxWebHandler::TLxWebHandler() : FReadBuffer(BufferSize) {}

void TLxWebHandler::Release() {
  int32_t count = FRefCount.load();
  // The count starts at 1, so a value below 1 here means more releases than references.
  if (count < 1) AssertFailed(ClassName() + ".Free RefCount = " + std::to_string(count), __FILE__, __LINE__);
  if (FRefCount.fetch_sub(1) == 1) delete this;
}

// Restores the start position when the buffer is empty, which costs nothing, and moves unread
// bytes to the front only after more than BufferSize bytes were consumed, so that small reads do
// not each pay for a move. The two ranges can overlap, hence memmove.
void TLxWebHandler::Compact() {
  if (FReadPos >= FReadCount) {
    FReadPos = 0;
    FReadCount = 0;
  } else if (FReadPos > BufferSize) {
    std::memmove(FReadBuffer.data(), FReadBuffer.data() + FReadPos, static_cast<size_t>(FReadCount - FReadPos));
    FReadCount -= FReadPos;
    FReadPos = 0;
  }
}

void TLxWebHandler::ClearReadBuffer() {
  FReadPos = 0;
  FReadCount = 0;
}

int32_t TLxWebHandler::Fill(int32_t minCount, int32_t timeoutMs) {
  if (GetBuffered() < minCount && (timeoutMs < 0 || WaitForData(timeoutMs))) {
    // Makes room for minCount more bytes behind the buffered ones. Compact may move nothing, so
    // the room is measured again before the buffer grows; the growth alone then covers minCount.
    // The read below may use all the free space and can still bring fewer bytes than asked for, so
    // callers check the returned count.
    if (static_cast<int64_t>(FReadBuffer.size()) - FReadCount < minCount) {
      Compact();
      if (static_cast<int64_t>(FReadBuffer.size()) - FReadCount < minCount)
        FReadBuffer.resize(FReadBuffer.size() + 8192 + static_cast<size_t>(minCount));
    }
    int32_t n = DoRead(FReadBuffer.data(), FReadCount, static_cast<int32_t>(FReadBuffer.size()) - FReadCount);
    if (n > 0) FReadCount += n;
  }
  return GetBuffered();
}

int32_t TLxWebHandler::Take(uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t n = std::min(count, GetBuffered());
  if (n <= 0) return 0;
  if (buffer) std::memcpy(buffer + offset, FReadBuffer.data() + FReadPos, static_cast<size_t>(n));
  FReadPos += n;
  Compact();
  return n;
}

// May return fewer than count bytes, as it makes at most one transport read. A result of zero or
// less comes from that read and is passed on only when no buffered byte was delivered first.
int32_t TLxWebHandler::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  if (count <= 0) return 0;
  int32_t result = Take(buffer, offset, count);
  if (result == count) return result;
  // Take stops short of count only when it has emptied the buffer. The read below overwrites the
  // buffer from its start, so unread bytes left here would be lost.
  if (GetBuffered() != 0) throw Exception(SReadNoWaitInternalError);
  int32_t left = count - result;
  // A large remainder goes directly into the caller's memory and saves a copy: with 100 bytes
  // buffered and 3000 wanted, 2900 are read at offset + 100. A smaller one fills the internal
  // buffer instead, so that bytes beyond the request serve later calls. A null buffer has to take
  // that second way because its bytes are only discarded.
  if (left >= 2048 && buffer) {
    int32_t n = DoRead(buffer, offset + result, left);
    return n > 0 ? result + n : (result > 0 ? result : n);
  }
  int32_t n = DoRead(FReadBuffer.data(), 0, static_cast<int32_t>(FReadBuffer.size()));
  if (n <= 0) return result > 0 ? result : n;
  FReadPos = 0;
  FReadCount = n;
  return result + Take(buffer, offset + result, left);
}

// Searches the buffered bytes for CR LF and reads more until it is found; bytes behind the line
// stay for the next call. An empty result can mean a blank line or a handler that is not
// connected.
void TLxWebHandler::ReadLine(CancellationToken* token, std::string& line) {
  line.clear();
  if (!GetConnected()) return;
  size_t scanFrom = static_cast<size_t>(FReadPos);
  for (;;) {
    const uint8_t* begin = FReadBuffer.data();
    for (size_t i = scanFrom; i + 1 < static_cast<size_t>(FReadCount); ++i) {
      if (begin[i] == '\r' && begin[i + 1] == '\n') {
        line.assign(reinterpret_cast<const char*>(begin + FReadPos), i - static_cast<size_t>(FReadPos));
        FReadPos = static_cast<int32_t>(i + 2);
        Compact();
        return;
      }
    }
    int32_t buffered = GetBuffered();
    if (buffered > MaxLineBuffer) throw Exception(SReadStringTooLarge);
    // The next search starts at the last byte already seen, since it may be a CR whose LF comes
    // with the next read. Starting there also avoids scanning a long line again from its
    // beginning.
    scanFrom = static_cast<size_t>(FReadCount > FReadPos ? FReadCount - 1 : FReadPos);
    if (FReadCount >= static_cast<int32_t>(FReadBuffer.size())) {
      // A full buffer would leave the read no room. Consumed space at the front is reused first,
      // with scanFrom shifted by the same distance; only a line that fills the whole buffer makes
      // it grow.
      if (FReadPos > 0) {
        std::memmove(FReadBuffer.data(), FReadBuffer.data() + FReadPos, static_cast<size_t>(buffered));
        scanFrom -= static_cast<size_t>(FReadPos);
        FReadCount = buffered;
        FReadPos = 0;
      } else {
        FReadBuffer.resize(FReadBuffer.size() + BufferSize);
      }
    }
    int32_t n = DoRead(FReadBuffer.data(), FReadCount, static_cast<int32_t>(FReadBuffer.size()) - FReadCount);
    if (n <= 0) RaiseConnectionClosed();
    FReadCount += n;
    // Checked after the new bytes are counted, so a cancelled call leaves them in the buffer.
    if (token) token->ThrowIfCancellationRequested();
  }
}

void TLxWebHandler::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (count > 0) DoWrite(buffer, offset, count);
}

void TLxWebHandler::WriteLine(const std::string& text) {
  // Text and line end are joined first so that they go out in one DoWrite call.
  std::string s = text + "\r\n";
  Write(reinterpret_cast<const uint8_t*>(s.data()), 0, static_cast<int32_t>(s.size()));
}

// ---- TGtSecureConnectionParameters

bool TGtSecureConnectionParameters::IsEqual(const TGtSecureConnectionParameters& o) const {
  // A new parameter that changes how a connection is set up belongs both here and in AssignTo, or
  // different links would share a pool. ReadWriteTimeout takes no part, so a pool opens its
  // connections with the time-out of the caller that created it; another caller sets its own with
  // SetReadWriteTimeout.
  return MinPoolSize == o.MinPoolSize && MaxPoolSize == o.MaxPoolSize && ConnectionLifetime == o.ConnectionLifetime &&
         ConnectionGroupName == o.ConnectionGroupName && BindAddress == o.BindAddress && Hostname == o.Hostname &&
         Port == o.Port && IPVersion == o.IPVersion && FProxyOptions.IsEqual(&o.FProxyOptions) &&
         UserAgent == o.UserAgent && IsSecure == o.IsSecure && FSSLOptions.IsEqual(&o.FSSLOptions);
}

void TGtSecureConnectionParameters::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TGtSecureConnectionParameters*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  d->FProxyOptions.Assign(&FProxyOptions);
  d->FSSLOptions.Assign(&FSSLOptions);
  d->MinPoolSize = MinPoolSize;
  d->MaxPoolSize = MaxPoolSize;
  d->ConnectionLifetime = ConnectionLifetime;
  d->ConnectionGroupName = ConnectionGroupName;
  d->UserAgent = UserAgent;
  d->BindAddress = BindAddress;
  d->Hostname = Hostname;
  d->Port = Port;
  d->IPVersion = IPVersion;
  d->ReadWriteTimeout = ReadWriteTimeout;
  d->IsSecure = IsSecure;
  d->IOHandler = IOHandler;
}

// ---- TGtSecureConnection

TGtSecureConnection::TGtSecureConnection() = default;

TGtSecureConnection::~TGtSecureConnection() {
  // An exception that left a destructor would end the process.
  try {
    Abort();
  } catch (...) {
  }
}

// Only creates and configures the transport; the network connection is made in Connect and the TLS
// handshake in SetIsSecure, so the verification settings are in place before either.
void TGtSecureConnection::Open(const TGtSecureConnectionParameters& p) {
  std::lock_guard<TCriticalSection> guard(FLock);
  if (FTransport) throw Exception(SSecureConnectionCreated);
  FClosed.store(false);
  FUsesTls = p.IsSecure;
  const TProxyOptions* proxy = p.GetProxyOptions().GetHostname().empty() ? nullptr : &p.GetProxyOptions();
  if (p.IsSecure) {
    const TSSLOptions& ssl = p.GetSSLOptions();
    auto tls = std::make_unique<TLxVioTcpSSL>(proxy, &ssl, p.Hostname, p.Port, p.IPVersion);
    if (ssl.GetTrustServerCertificate() || ssl.GetIgnoreServerCertificateValidity()) {
      tls->SetVerifyMode(vmDefault);
    } else {
      tls->SetVerifyMode(vmVerifyFull);
      // The certificate is checked against the server name of the options when one is given, which
      // allows connecting to a host under a different name than its certificate carries.
      tls->SetVerifyHost(ssl.GetServerName().empty() ? p.Hostname : ssl.GetServerName());
    }
    FTransport = std::move(tls);
  } else {
    FTransport = std::make_unique<TLxVioTcp>(proxy, p.UserAgent, p.Hostname, p.Port, p.IPVersion);
  }
  FTransport->SetTimeout(p.ReadWriteTimeout);
  if (!p.BindAddress.empty()) {
    // Bound to the local address on any free port; the binding stays
    // through Connect.
    auto* tcp = static_cast<TLxVioTcp*>(FTransport.get());
    tcp->SetBindAddress(p.BindAddress);
    tcp->SetPort(0);
    try {
      tcp->Bind();
    } catch (...) {
      tcp->SetPort(p.Port);
      // Dropped so that Open can be called again, as it refuses to run while a transport exists.
      FTransport.reset();
      throw;
    }
    tcp->SetPort(p.Port);
  }
}

void TGtSecureConnection::Connect(CancellationToken* token) {
  // Taken before connecting, so the time spent on the connect counts towards ConnectionLifetime.
  FConnectTick = GetTickCount64();
  if (FTransport) {
    // Cancelling closes the transport from the cancelling thread while Connect is busy here.
    // CloseTransport takes FLock, so this method must not hold it during the connect.
    auto onCancel = TCallbackMethod::Of<TGtSecureConnection, &TGtSecureConnection::CloseTransport>(this);
    if (token) token->Register(onCancel);
    {
      // Unregisters on an exception too, since the callback holds a plain pointer to this object.
      auto unregister = OnScopeExit([&] {
        if (token) token->Unregister(onCancel);
      });
      FTransport->Connect();
    }
    // A connect that succeeded although the token was cancelled meanwhile is still reported as
    // cancelled.
    if (token) token->ThrowIfCancellationRequested();
  }
  FClosed.store(false);
  FConnected.store(true);
}

void TGtSecureConnection::CloseTransport() {
  std::lock_guard<TCriticalSection> guard(FLock);
  if (FTransport) FTransport->Close();
}

void TGtSecureConnection::SetIsSecure(bool value) {
  if (!FUsesTls) return;
  LX_ASSERT(FTransport != nullptr, "Secure connection without transport");
  auto* tls = static_cast<TLxVioTcpSSL*>(FTransport.get());
  // A pooled link is secure from its first request on.
  if (!value || tls->GetSecure()) return;
  // Bytes a proxy sent after its answer came in plain: they never pass as
  // the server's.
  if (int32_t pending = GetBuffered(); pending > 0) {
    ClearReadBuffer();
    Abort();
    throw SocketException(Format(SSslPlaintextInjected, pending));
  }
  tls->SetIsSecure(true);
}

void TGtSecureConnection::SetReadWriteTimeout(int32_t seconds) {
  if (FTransport) FTransport->SetTimeout(seconds);
}

void TGtSecureConnection::Close() {
  {
    std::lock_guard<TCriticalSection> guard(FLock);
    // The exchange lets just one call of Close or Abort do the work, even from two threads. The
    // lock is given up before the pool is called, because that call can free this object and the
    // lock with it.
    if (FClosed.exchange(true)) return;
    FConnected.store(false);
  }
  if (FPool) {
    TGtConnectionPool* pool = FPool;
    // The higher stamp makes GetConnection validate idle connections that were stamped earlier
    // before it hands them out. FPool is copied first, and no member may be used after
    // ReturnConnection.
    pool->IncrementStamp();
    pool->ReturnConnection(this);
  } else {
    CloseTransport();
  }
}

void TGtSecureConnection::Abort() {
  {
    std::lock_guard<TCriticalSection> guard(FLock);
    if (FClosed.exchange(true)) return;
    FConnected.store(false);
  }
  CloseTransport();
}

bool TGtSecureConnection::Validate() {
  // Asks the transport, unlike GetConnected, and records the answer for GetIsConnected.
  bool ok = !FClosed.load() && FTransport && FTransport->GetConnected();
  FConnected.store(ok);
  return ok;
}

// Does not ask the transport, so a link the peer has dropped still counts as connected here until
// a read or write fails or Validate runs.
bool TGtSecureConnection::GetConnected() { return !FClosed.load() && FTransport != nullptr; }

void TGtSecureConnection::RaiseConnectionClosed() {
  // The transport's own error says more than the general text, so it is preferred when there is
  // one.
  if (FTransport && !FTransport->GetErrorText().empty())
    throw SocketException(FTransport->GetErrorText(), FTransport->GetErrorCode());
  throw SocketException(SConnectionForciblyClosed);
}

bool TGtSecureConnection::WaitForData(int32_t timeoutMs) {
  if (GetBuffered() > 0) return true;
  if (FTransport && FTransport->GetConnected()) return FTransport->WaitForData(timeoutMs);
  return false;
}

// Returns only when all count bytes were written. A short write without an error text is reported
// as a closed connection, so callers need no loop for the rest.
int32_t TGtSecureConnection::DoWrite(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (!FTransport) throw SocketException(SConnectionForciblyClosed);
  int32_t n = FTransport->Write(buffer, offset, count);
  if (FTransport->GetErrorCode() != 0 || (n < count && !FTransport->GetErrorText().empty()))
    throw SocketException(FTransport->GetErrorText(), FTransport->GetErrorCode());
  if (n < count) throw SocketException(SConnectionForciblyClosed);
  return n;
}

int32_t TGtSecureConnection::DoRead(uint8_t* buffer, int32_t offset, int32_t count) {
  LX_ASSERT(FTransport != nullptr, "Secure connection without transport");
  // A lost link reads as 0 bytes, which ReadLine turns into an exception through
  // RaiseConnectionClosed and Read passes to its caller.
  if (!FTransport->GetConnected()) return 0;
  return FTransport->ReadNoWait(buffer, offset, count);
}

// ---- pools

namespace {

// Shared by the pools of the process and read when a wait begins, so a change does not affect
// waits already running.
std::atomic<uint32_t> GPoolWaitTimeout{30000};

// The process-wide current manager; created on first use.
struct TRegistry {
  std::mutex Lock;
  std::unique_ptr<TGtConnectionPoolManager> Current;
  ~TRegistry() { Current.reset(); }
};

TRegistry& Registry() {
  // A local static is created on first use, safely even from several threads, and destroyed at
  // process exit together with the current manager.
  static TRegistry registry;
  return registry;
}

}  // namespace

TGtConnectionPool::TGtConnectionPool(TGtConnectionPoolManager* manager, const TGtSecureConnectionParameters& p)
    : FManager(manager) {
  FParameters.Assign(&p);
  // At least one place, because the ring positions are taken modulo the ring size.
  int32_t size = std::max(1, p.MaxPoolSize);
  FRing.assign(static_cast<size_t>(size), nullptr);
  FRingVersions.assign(static_cast<size_t>(size), 0);
}

TGtConnectionPool::~TGtConnectionPool() {
  std::vector<TGtSecureConnection*> idle;
  {
    std::lock_guard<std::mutex> guard(FMutex);
    for (auto*& c : FRing)
      if (c) {
        idle.push_back(c);
        c = nullptr;
      }
    FIdleCount = 0;
  }
  for (auto* c : idle) {
    // Closed outside the mutex, since closing a transport can take time.
    c->Abort();
    c->Release();
  }
}

int32_t TGtConnectionPool::GetIdleCount() {
  std::lock_guard<std::mutex> guard(FMutex);
  return FIdleCount;
}

int32_t TGtConnectionPool::GetInUseCount() {
  std::lock_guard<std::mutex> guard(FMutex);
  return FInUse;
}

bool TGtConnectionPool::LifetimeLeft(TGtSecureConnection* c) const {
  return FParameters.ConnectionLifetime == 0 ||
         GetTickCount64() - c->FConnectTick <= static_cast<uint64_t>(FParameters.ConnectionLifetime);
}

TGtSecureConnection* TGtConnectionPool::GetConnection() {
  TGtSecureConnection* connection = nullptr;
  {
    std::unique_lock<std::mutex> lock(FMutex);
    // Every waiter wakes when a slot comes free; one that finds none again
    // waits on until its own time is up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GPoolWaitTimeout.load());
    if (!FAvailable.wait_until(lock, deadline, [this] { return FInUse < FParameters.MaxPoolSize; }))
      throw Exception(SSecureMaxConnectionsReached);
    // The slot is taken before the connection is validated or opened, which happens without the
    // mutex. The limit therefore holds while several threads open connections at once.
    ++FInUse;
    if (FIdleCount > 0) {
      connection = FRing[static_cast<size_t>(FReadPos)];
      FRing[static_cast<size_t>(FReadPos)] = nullptr;
      FReadPos = (FReadPos + 1) % static_cast<int32_t>(FRing.size());
      --FIdleCount;
    }
  }
  // Only a connection stamped before the pool's current stamp is tested: with the pool at 5, one
  // stamped 4 is validated and one stamped 5 goes out directly. One that fails is replaced by a
  // new connection in the same slot.
  if (connection && connection->FValidationStamp < FValidationStamp.load() && !connection->Validate()) {
    connection->Abort();
    connection->Release();
    connection = nullptr;
  }
  if (!connection) {
    connection = new TGtSecureConnection();
    try {
      connection->Open(FParameters);
    } catch (...) {
      connection->Release();
      std::lock_guard<std::mutex> guard(FMutex);
      // Gives the reserved slot back; otherwise each failed Open would lower the number of usable
      // connections for good.
      --FInUse;
      FAvailable.notify_all();
      throw;
    }
  }
  connection->FPool = this;
  connection->FValidationStamp = FValidationStamp.load();
  return connection;
}

void TGtConnectionPool::Destroy(TGtSecureConnection* c) {
  c->Abort();
  c->Release();
}

void TGtConnectionPool::ReturnConnection(TGtSecureConnection* c) {
  LX_ASSERT(c->FPool == this, "The connection does not belong to this pool");
  c->FPool = nullptr;
  bool keep = LifetimeLeft(c) && c->GetIsConnected() &&
              (c->FValidationStamp >= FValidationStamp.load() || c->Validate());
  if (keep) c->FValidationStamp = FValidationStamp.load();
  {
    std::lock_guard<std::mutex> guard(FMutex);
    if (keep && FIdleCount < static_cast<int32_t>(FRing.size())) {
      ++FReturnVersion;
      FRing[static_cast<size_t>(FWritePos)] = c;
      FRingVersions[static_cast<size_t>(FWritePos)] = FReturnVersion;
      FWritePos = (FWritePos + 1) % static_cast<int32_t>(FRing.size());
      ++FIdleCount;
    } else {
      keep = false;
    }
    // The slot is freed whether the connection is kept or not, and waiters are told under the same
    // lock that guards the count.
    --FInUse;
    FAvailable.notify_all();
  }
  if (!keep) Destroy(c);
}

void TGtConnectionPool::Validate() {
  std::vector<std::pair<TGtSecureConnection*, int32_t>> idle;
  int32_t prev, oldest, k;
  {
    std::lock_guard<std::mutex> guard(FMutex);
    // FHistory holds the return version at each of the last eight runs, newest first. A connection
    // whose version is not above the oldest entry has been idle for eight runs and goes. One with
    // a version above the newest entry came back since the last run and needs no test if its stamp
    // is current.
    oldest = FHistory[7];
    prev = FHistory[0];
    std::memmove(FHistory + 1, FHistory, sizeof(int32_t) * 7);
    FHistory[0] = FReturnVersion;
    // Idle connections above MinPoolSize are reduced gradually, using the surplus noted in the
    // previous run. With 10 idle and a minimum of 0, the first run gets k = 6 / 8 = 0 and notes
    // 10; the next gets k = 16 / 8 = 2 and notes 8 if 10 are still idle.
    k = (FSurplus + 6) / 8;
    FSurplus = FIdleCount - FParameters.MinPoolSize - k;
    // The ring is emptied under the mutex and tested without it, because Validate asks the
    // transport. Meanwhile GetConnection finds these connections absent and opens new ones.
    while (FIdleCount > 0) {
      idle.emplace_back(FRing[static_cast<size_t>(FReadPos)], FRingVersions[static_cast<size_t>(FReadPos)]);
      FRing[static_cast<size_t>(FReadPos)] = nullptr;
      FReadPos = (FReadPos + 1) % static_cast<int32_t>(FRing.size());
      --FIdleCount;
    }
  }
  int32_t destroyed = 0;
  std::vector<std::pair<TGtSecureConnection*, int32_t>> kept;
  for (auto& [c, version] : idle) {
    bool stays = oldest < version && LifetimeLeft(c) &&
                 ((prev < version && c->FValidationStamp >= FValidationStamp.load()) || c->Validate());
    if (stays) {
      kept.emplace_back(c, version);
    } else {
      Destroy(c);
      ++destroyed;
    }
  }
  // Connections that failed above count towards k, so only the missing number is destroyed,
  // beginning with those that were first in the ring.
  while (destroyed < k && !kept.empty()) {
    Destroy(kept.front().first);
    kept.erase(kept.begin());
    ++destroyed;
  }
  std::lock_guard<std::mutex> guard(FMutex);
  for (auto& [c, version] : kept) {
    FRing[static_cast<size_t>(FWritePos)] = c;
    // The old version is kept, so surviving a run does not make a connection look recently used.
    FRingVersions[static_cast<size_t>(FWritePos)] = version;
    FWritePos = (FWritePos + 1) % static_cast<int32_t>(FRing.size());
    ++FIdleCount;
  }
}

// ---- manager

TGtConnectionPoolManager::TGtConnectionPoolManager() {
  FThread = std::make_unique<TGtValidateThread>(this);
  FThread->Start();
}

TGtConnectionPoolManager::~TGtConnectionPoolManager() {
  // The thread walks FPools, so it has to end before the pools are freed.
  FThread->Stop();
  FThread.reset();
  for (;;) {
    {
      // Waits until no caller is inside a pool and no connection is out, because both still use
      // the pool. A connection that is never returned therefore blocks here without limit. The
      // lock is released for each sleep, since a leaving GetConnection needs it to lower its
      // count.
      std::lock_guard<TCriticalSection> guard(FLock);
      bool used = std::any_of(FPools.begin(), FPools.end(),
                              [](const auto& p) { return p->RefCount().load() > 0 || p->GetInUseCount() > 0; });
      if (!used) break;
    }
    Sleep(1);
  }
  FPools.clear();
}

uint32_t TGtConnectionPoolManager::GetWaitTimeout() { return GPoolWaitTimeout.load(); }
void TGtConnectionPoolManager::SetWaitTimeout(uint32_t ms) { GPoolWaitTimeout.store(ms); }

void TGtConnectionPoolManager::Shutdown() {
  // Declared outside the block so that the manager is destroyed after the registry lock is
  // released. The destructor may wait long, and GetConnection can make a new manager meanwhile.
  std::unique_ptr<TGtConnectionPoolManager> old;
  {
    std::lock_guard<std::mutex> guard(Registry().Lock);
    old = std::move(Registry().Current);
  }
}

TGtSecureConnection* TGtConnectionPoolManager::GetConnection(const TGtSecureConnectionParameters& parameters) {
  TGtConnectionPool* pool = nullptr;
  TGtConnectionPoolManager* manager;
  {
    std::lock_guard<std::mutex> guard(Registry().Lock);
    if (!Registry().Current) Registry().Current = std::make_unique<TGtConnectionPoolManager>();
    manager = Registry().Current.get();
    std::lock_guard<TCriticalSection> managerGuard(manager->FLock);
    for (auto& p : manager->FPools)
      if (p->GetParameters().IsEqual(parameters)) {
        pool = p.get();
        break;
      }
    if (!pool) {
      manager->FPools.push_back(std::make_unique<TGtConnectionPool>(manager, parameters));
      pool = manager->FPools.back().get();
    }
    // Raised while both locks are held, so neither ValidatePools nor the manager's destructor can
    // free the pool before this call has taken its slot, which the in-use count does not show yet.
    pool->RefCount().fetch_add(1);
  }
  struct TRefGuard {
    TGtConnectionPoolManager* Manager;
    TGtConnectionPool* Pool;
    ~TRefGuard() {
      std::lock_guard<TCriticalSection> guard(Manager->FLock);
      Pool->RefCount().fetch_sub(1);
    }
  } refGuard{manager, pool};
  // Runs without the registry and manager locks, as it may wait for a slot. The guard lowers the
  // reference count on return and on an exception alike.
  return pool->GetConnection();
}

void TGtConnectionPoolManager::ValidatePools() {
  std::lock_guard<TCriticalSection> guard(FLock);
  // Goes backwards so that erasing a pool does not shift those still to be visited. A pool is
  // erased only when no caller is using it and it has neither idle nor used connections.
  for (size_t i = FPools.size(); i-- > 0;) {
    FPools[i]->Validate();
    if (FPools[i]->RefCount().load() == 0 && FPools[i]->GetIdleCount() == 0 && FPools[i]->GetInUseCount() == 0)
      FPools.erase(FPools.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

int32_t TGtConnectionPoolManager::PoolCount() {
  std::lock_guard<TCriticalSection> guard(FLock);
  return static_cast<int32_t>(FPools.size());
}

TGtValidateThread::TGtValidateThread(TGtConnectionPoolManager* manager)
    : TThread(4194304), FManager(manager) {}

TGtValidateThread::~TGtValidateThread() { Stop(); }

void TGtValidateThread::Stop() {
  // The flag alone would leave the thread asleep until its interval ends; the event wakes it at
  // once. The manager calls this and the destructor does so again, so a second call has to be
  // harmless.
  Terminate();
  FWakeEvent.SetEvent();
  WaitFor();
}

void TGtValidateThread::Execute() {
  uint64_t took = 0;
  while (!GetTerminated()) {
    // The length of the last run is taken off the wait, so runs start about one interval apart:
    // after a run of 1200 ms it waits 28800 ms. The first run comes after a full interval.
    int64_t wait = static_cast<int64_t>(TGtConnectionPoolManager::ValidateInterval) - static_cast<int64_t>(took);
    if (FWakeEvent.WaitFor(std::max<int64_t>(wait, 0)) == wrSignaled) break;
    uint64_t start = GetTickCount64();
    try {
      FManager->ValidatePools();
    } catch (...) {
    }
    took = std::min<uint64_t>(GetTickCount64() - start, TGtConnectionPoolManager::ValidateInterval);
  }
}
