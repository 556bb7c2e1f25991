/*
 * Opens a TCP link, directly or through a SOCKS4, SOCKS5 or HTTP proxy, binds sockets, and moves
 * bytes over the link. Connect and Bind both run through TryConnect, which clears the old state,
 * picks host and port, and has ConnectSocket try the resolved addresses; FClientMode decides
 * between connecting and binding. With a proxy set, the socket goes to the proxy first and a
 * handshake then names the real target. Failures below Connect and Bind are mostly left in
 * FErrorText and FErrorCode, which those two turn into exceptions. Closing from another thread
 * works through FAborted, FWakeup and FSocketLock.
 */
#include "transport/LxVioTcp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ScopeGuard.h"
#include "platform/WaitCheck.h"
#include "transport/LxBase64.h"

const char* const SUnknownSocketError = "Unknown socket error";
const char* const SUnknownHost = "Unknown host '%s'.\r\nSocket Error Code: %d($%X)";
const char* const SCannotCreateSocket = "Cannot create TCP/IP socket:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SSocketAborted = "Socket was aborted";
const char* const SCannotBind = "Cannot bind to address '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SCannotConnect = "Cannot connect to server on host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SConnectionTimeout = "Cannot connect to server on host '%s': Connection timed out";
const char* const SConnectInterrupted = "Cannot connect to server on host '%s': The connect was interrupted";
const char* const SErrorOnRetrievingOptions = "Error on retrieving socket options:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SErrorOnDataReading = "Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SErrorOnDataWriting = "Error on data writing to the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SInvalidDataWriting = "Error on data writing to the connection: Invalid socket";
const char* const SInvalidPort = "Invalid port number: %d";
const char* const SSocksAccessDenided = "Socks access denided";
const char* const SUnknownSocksAddressType = "Unknown Socks address type";
const char* const SSocksResponseTooLarge = "Socks response is too large";
const char* const SHttpResponseTooLarge = "HTTP response is too large";
const char* const SUnknownHttpVersion = "Unknown HTTP version: ";
const char* const SHttpError = "HTTP error: ";
const char* const SProxyClosed = "The proxy server closed the connection";
const char* const SProxyFieldTooLong = "The %s does not fit the proxy request (at most 255 bytes)";
const char* const SProxyInvalidCharacter = "The %s contains a control character";

namespace {

// The largest int32_t, about 24.8 days in milliseconds; TryConnect caps the connect wait at it.
constexpr int32_t MaxConnectWaitMs = 2147483647;

bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as below 0x20, so a UTF-8 name would be refused.
    auto b = static_cast<uint8_t>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Guards text that is placed in a proxy request: a CR LF in a host name would start a new header
// line in HttpProxyConnect, and a zero byte would end the user id early in Socks4Connect. The
// argument what names the field in the message.
void CheckNoControlCharacter(const std::string& text, const char* what) {
  if (HasControlCharacter(text)) throw SocketException(Format(SProxyInvalidCharacter, what));
}

// The one-byte length fields of SOCKS5 hold at most 255.
void CheckFieldLength(const std::string& text, const char* what) {
  if (text.size() > 255) throw SocketException(Format(SProxyFieldTooLong, what));
}

// Without leading and trailing blanks and control characters.
std::string TrimText(const std::string& text) {
  // The range [b, e) shrinks from both ends. A text of blanks only ends with b == e and gives an
  // empty string, which HttpProxyConnect takes as no user agent.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<uint8_t>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

// High byte first, as both SOCKS versions expect: port 3306 (0x0CEA) gives 12, 234. Callers check
// the range before, since higher bits are dropped here.
void AppendPort(std::vector<uint8_t>& out, int32_t port) {
  out.push_back(static_cast<uint8_t>((port >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
}

// Zero passes, which matters for a bind, where it lets the system choose a free port.
bool ValidPort(int32_t port) { return port >= 0 && port <= 65535; }

}  // namespace

TLxVioTcp::TLxVioTcp(const TProxyOptions* proxyOptions, const std::string& userAgent, const std::string& hostname,
                     int32_t port, TIPVersion ipVersion)
    : TLxVioSocket(hostname, port, ipVersion), FUserAgent(userAgent) {
  if (proxyOptions) FProxyOptions.Assign(proxyOptions);
}

// Closes here and not in the base destructor, because virtual calls reach the overrides of this
// class only while its own destructor runs.
TLxVioTcp::~TLxVioTcp() { CloseNoThrow(); }

// Tests the characters only, not the form of the address: at least one colon, and nothing but
// letters, digits, '%', '/' and ':'. So "fe80::1%eth0" passes, "localhost" fails for want of a
// colon and "db-1" fails at the '-'.
bool TLxVioTcp::IsIPv6Literal(const std::string& host) {
  if (host.empty()) return false;
  bool colon = false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
              c == '/' || c == ':';
    if (!ok) return false;
    colon = colon || c == ':';
  }
  return colon;
}

// Only ivIPv4 always restricts the family. With ivIPv6 a host name is still looked up with the
// family open, and just a literal address asks for IPv6. Returns 0 or the error code of the
// lookup.
int32_t TLxVioTcp::ResolveAddress(const std::string& host, TIPVersion ipVersion, std::vector<TSocketAddress>& list) {
  TAddressFamily family = afUnspecified;
  if (ipVersion == ivIPv4)
    family = afIPv4;
  else if (ipVersion == ivIPv6 && IsIPv6Literal(host))
    family = afIPv6;
  return ResolveHost(host, family, list);
}

// Uses the IP version set on this link, while Socks4Connect calls ResolveAddress with a fixed one.
int32_t TLxVioTcp::ResolveTarget(const std::string& host, std::vector<TSocketAddress>& list) {
  return ResolveAddress(host, FIPVersion, list);
}

// Returns true with FSocket and FPeerAddress set, or false with the reason in FErrorText and
// FErrorCode. When each address fails, the error of the last one tried remains. A time-out, an
// abort or an interrupt ends the whole attempt, since the deadline is shared by all addresses; a
// failed create, bind or connect only moves on to the next one.
bool TLxVioTcp::ConnectSocket(const std::string& host, int32_t port, int64_t deadlineTick,
                              TAddressFamily boundFamily) {
  std::vector<TSocketAddress> list;
  int32_t rc = ResolveTarget(host, list);
  if (rc != 0) {
    FErrorCode = rc;
    FErrorText = Format(SUnknownHost, host, rc, rc);
    return false;
  }
  // Every address is tried in turn until one answers or the time is up.
  for (TSocketAddress& address : list) {
    if (FAborted.load()) {
      FErrorText = SSocketAborted;
      return false;
    }
    // Owns the new descriptor until Release below, so that an early return or a continue does not
    // leak it.
    TSocketHandle socket;
    if (boundFamily != afUnspecified) {
      // The bound socket connects from its binding, to an address of its
      // own family; after a failed connect it cannot try another one.
      if (address.Family != boundFamily) continue;
      address.SetPort(static_cast<uint16_t>(port));
      switch (SocketConnect(FSocket.load(), address, deadlineTick, &FWakeup, rc)) {
        case crConnected:
          break;
        case crTimedOut:
          FErrorCode = 0;
          FErrorText = Format(SConnectionTimeout, host);
          return false;
        case crAborted:
          FErrorText = SSocketAborted;
          return false;
        case crInterrupted:
          FErrorCode = EINTR;
          FErrorText = Format(SConnectInterrupted, host);
          return false;
        case crFailed:
          FErrorCode = rc;
          FErrorText = Format(SCannotConnect, host, SocketErrorMessage(rc), rc, rc);
          return false;
      }
      std::lock_guard<TCriticalSection> guard(FSocketLock);
      // Checked again under the lock: an abort may have come after the connect succeeded but
      // before this point.
      if (FAborted.load()) {
        FErrorText = SSocketAborted;
        return false;
      }
      FPeerAddress = std::make_unique<TSocketAddress>(address);
      FErrorText.clear();
      FErrorCode = 0;
      return true;
    }
    rc = SocketCreate(address.Family, socket);
    if (rc != 0) {
      FErrorCode = rc;
      FErrorText = Format(SCannotCreateSocket, SocketErrorMessage(rc), rc, rc);
      continue;
    }
    SocketSetKeepAlive(socket.Get(), KeepAliveIdleSeconds, KeepAliveIntervalSeconds);
    address.SetPort(static_cast<uint16_t>(port));
    if (!FClientMode) {
      rc = SocketBind(socket.Get(), address);
      if (rc != 0) {
        FErrorCode = rc;
        FErrorText = Format(SCannotBind, host, SocketErrorMessage(rc), rc, rc);
        continue;
      }
      // Lets a later Connect go out from this socket instead of closing it; TryConnect reads the
      // flag.
      FBound = true;
    } else {
      switch (SocketConnect(socket.Get(), address, deadlineTick, &FWakeup, rc)) {
        case crConnected:
          break;
        case crTimedOut:
          FErrorCode = 0;
          FErrorText = Format(SConnectionTimeout, host);
          return false;
        case crAborted:
          FErrorText = SSocketAborted;
          return false;
        case crInterrupted:
          FErrorCode = EINTR;
          FErrorText = Format(SConnectInterrupted, host);
          return false;
        case crFailed:
          FErrorCode = rc;
          FErrorText = Format(SCannotConnect, host, SocketErrorMessage(rc), rc, rc);
          continue;
      }
    }
    std::lock_guard<TCriticalSection> guard(FSocketLock);
    // CloseSocket sets FAborted and takes FSocket under this same lock. Either the abort is seen
    // here, or the close comes later and finds the stored descriptor; without the lock a socket
    // could stay open after Close.
    if (FAborted.load()) {
      FErrorText = SSocketAborted;
      return false;
    }
    FSocket.store(socket.Release());
    // After a bind this is the local address, whose family TryConnect needs when the bound socket
    // later connects.
    FPeerAddress = std::make_unique<TSocketAddress>(address);
    FErrorText.clear();
    FErrorCode = 0;
    return true;
  }
  return false;
}

// Runs once the descriptor is in FSocket and raises on the first option that fails; TryConnect
// then closes the socket. Values set before the link was open take effect here.
void TLxVioTcp::ApplySocketOptions() {
  int fd = FSocket.load();
  if (FClientMode) CheckOption(SocketSetNoDelay(fd, true));
  if (FSendTimeout >= 1) CheckOption(SocketSetSendTimeout(fd, FSendTimeout));
  CheckOption(SocketSetReceiveTimeout(fd, FReceiveTimeout));
  // The line above gave the socket its full time-out. A true left over from an earlier socket
  // would make UseReceiveStep skip its option call, and the new socket would never get the step.
  FReceiveStepped.store(false);
  // The default of 8192 is not sent, which leaves the system's own buffer sizes in force.
  if (FSendBufferSize != DefaultBufferSize && FSendBufferSize > 0)
    CheckOption(SocketSetSendBufferSize(fd, FSendBufferSize));
  if (FReceiveBufferSize != DefaultBufferSize) CheckOption(SocketSetReceiveBufferSize(fd, FReceiveBufferSize));
}

// Returns false for a failed connect or bind, with the socket closed and the error fields set, but
// lets exceptions pass after closing. The order at the start matters: the bound family is read
// before FBound and FPeerAddress are cleared.
bool TLxVioTcp::TryConnect() {
  TLxVio::TryConnect();
  // A socket bound by Bind keeps its binding: the client connect goes out
  // from it. Any other link that is still open is closed first, so that its
  // handle is not lost.
  TAddressFamily boundFamily = afUnspecified;
  if (FClientMode && FBound && FSocket.load() != -1 && FPeerAddress) boundFamily = FPeerAddress->Family;
  if (boundFamily == afUnspecified && FSocket.load() != -1) TLxVioSocket::CloseSocket();
  FBound = false;
  {
    std::lock_guard<TCriticalSection> guard(FSocketLock);
    // Must follow the close above, which itself sets FAborted and signals FWakeup; otherwise the
    // new connect would abort at once.
    FAborted.store(false);
    FWakeup.Reset();
  }
  FPeerAddress.reset();
  FErrorText.clear();
  FErrorCode = 0;
  if (FHostname.empty()) FHostname = "localhost";

  std::string host = FHostname;
  int32_t port = FPort;
  // A bind uses the bind address, a client connect the proxy if one is set, and otherwise the
  // target. With a proxy, FHostname and FPort are left for the handshake.
  if (!FClientMode) {
    host = FBindAddress;
  } else if (!FProxyOptions.GetHostname().empty()) {
    host = FProxyOptions.GetHostname();
    port = FProxyOptions.GetPort();
  }
  if (!ValidPort(port)) {
    FErrorCode = 0;
    FErrorText = Format(SInvalidPort, port);
    return false;
  }
  int64_t deadline = -1;
  if (FConnectionTimeout > 0) {
    // Seconds become milliseconds in 64 bits: 30 gives 30000, while 3000000 would give 3000000000
    // and is cut to MaxConnectWaitMs. A time-out of zero or less leaves the deadline at -1.
    int64_t waitMs = std::min<int64_t>(static_cast<int64_t>(FConnectionTimeout) * 1000, MaxConnectWaitMs);
    deadline = static_cast<int64_t>(GetTickCount64()) + waitMs;
  }

  bool result = false;
  try {
    result = ConnectSocket(host, port, deadline, boundFamily);
    if (result) ApplySocketOptions();
  } catch (...) {
    // ApplySocketOptions can raise when the socket is already in FSocket, so it has to be closed
    // before the exception goes on.
    CloseSocket();
    throw;
  }
  if (!result) CloseSocket();
  return result;
}

// The link counts as connected only after the proxy has accepted the target. A handshake that
// raises closes the socket, so no caller is left with a half-open tunnel.
void TLxVioTcp::Connect() {
  FClientMode = true;
  if (!TryConnect()) {
    if (FErrorText.empty()) throw SocketException(SUnknownSocketError);
    throw SocketException(FErrorText, FErrorCode);
  }
  if (FProxyOptions.GetHostname().empty()) return;
  try {
    switch (FProxyOptions.GetSocksVersion()) {
      case svSocks4: Socks4Connect(); break;
      case svSocks5: Socks5Connect(); break;
      default: HttpProxyConnect(); break;
    }
  } catch (...) {
    CloseSocket();
    throw;
  }
}

// Raises if a socket is already open, and otherwise reports failure through its result as
// TryConnect does. An empty bind address becomes the wildcard of the IP version and is kept in
// FBindAddress.
bool TLxVioTcp::TryBind() {
  if (FSocket.load() != -1) throw SocketException(SSocketError);
  if (FBindAddress.empty()) FBindAddress = FIPVersion == ivIPv4 ? "0.0.0.0" : "::";
  FClientMode = false;
  // Restores client mode on an exception too, as ResolveTarget or an option call may raise.
  auto clientMode = OnScopeExit([&] { FClientMode = true; });
  return TryConnect();
}

void TLxVioTcp::Bind() {
  if (!TryBind()) {
    if (FErrorText.empty()) throw SocketException(SUnknownSocketError);
    throw SocketException(FErrorText, FErrorCode);
  }
}

void TLxVioTcp::Close() {
  {
    // Stops a connect that runs on another thread.
    std::lock_guard<TCriticalSection> guard(FSocketLock);
    FAborted.store(true);
    FWakeup.Signal();
  }
  TLxVioSocket::Close();
}

void TLxVioTcp::CloseSocket() {
  TLxVioSocket::CloseSocket();
  // Taken after the base call, which locks FSocketLock itself.
  std::lock_guard<TCriticalSection> guard(FSocketLock);
  FPeerAddress.reset();
  FBound = false;
}

// One receive of at most count bytes; fewer is normal. A failure does not raise but gives 0 with
// FErrorText and FErrorCode set, while 0 with an empty FErrorText means the end of the stream or a
// count of zero or less. Only a missing connection raises.
int32_t TLxVioTcp::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  TSocketUse use(*this);
  int fd = use.Get();
  if (fd == -1) throw SocketException(SSocketNotConnected);
  FErrorText.clear();
  FErrorCode = 0;
  if (count <= 0 || offset < 0) return 0;
  int32_t err = 0;
  // A thread with a wait check waits in steps (WaitCheck.h), within the
  // receive time-out all the same: the socket's own time-out is one step.
  int64_t n;
  if (WaitCheckInstalled()) {
    // Sets the short time-out on the socket itself, so the full limit is passed to
    // SocketRecvStepped instead. The other branch puts FReceiveTimeout back, as an earlier read
    // may have left the step in place.
    UseReceiveStep(fd, true);
    n = SocketRecvStepped(fd, buffer + offset, static_cast<size_t>(count), static_cast<int64_t>(FReceiveTimeout) * 1000,
                          err);
  } else {
    UseReceiveStep(fd, false);
    n = SocketRecv(fd, buffer + offset, static_cast<size_t>(count), err);
  }
  if (n < 0) {
    FErrorCode = err;
    FErrorText = Format(SErrorOnDataReading, SocketErrorMessage(err), err, err);
    return 0;
  }
  return static_cast<int32_t>(n);
}

// Reports like ReadNoWait: 0 with the error fields set on failure. FWakeup is passed so that a
// close from another thread can end a send that waits for room.
int32_t TLxVioTcp::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  TSocketUse use(*this);
  int fd = use.Get();
  if (fd == -1) throw SocketException(SSocketNotConnected);
  FErrorText.clear();
  FErrorCode = 0;
  if (count <= 0 || offset < 0) return 0;
  int32_t err = 0;
  int64_t n = SocketSendWait(fd, buffer + offset, static_cast<size_t>(count),
                             static_cast<int64_t>(FSendTimeout) * 1000, &FWakeup, err);
  if (n < 0) {
    FErrorCode = err;
    FErrorText = Format(SErrorOnDataWriting, SocketErrorMessage(err), err, err);
    return 0;
  }
  return static_cast<int32_t>(n);
}

int32_t TLxVioTcp::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  // Gives 0 and an error text for a closed link, where WriteNoWait would raise.
  if (FSocket.load() == -1) {
    FErrorCode = 0;
    FErrorText = SInvalidDataWriting;
    return 0;
  }
  return TLxVioSocket::Write(buffer, offset, count);
}

int32_t TLxVioTcp::GetAvailable() {
  TSocketUse use(*this);
  int fd = use.Get();
  if (fd == -1) throw SocketException(SSocketNotConnected);
  int32_t count = 0;
  int32_t rc = SocketBytesAvailable(fd, count);
  if (rc != 0) throw SocketException(Format(SErrorOnRetrievingOptions, SocketErrorMessage(rc), rc, rc), rc);
  return count;
}

// ---- proxy handshakes

void TLxVioTcp::RaiseTooShort() {
  if (FErrorText.empty()) throw SocketException(SProxyClosed, FErrorCode);
  throw SocketException(FErrorText, FErrorCode);
}

void TLxVioTcp::SendHandshake(const std::vector<uint8_t>& request) {
  int32_t size = static_cast<int32_t>(request.size());
  if (WriteNoWait(request.data(), 0, size) != size) RaiseTooShort();
}

int32_t TLxVioTcp::ReadHandshake(std::vector<uint8_t>& buffer, int32_t offset, int32_t count) {
  return ReadNoWait(buffer.data(), offset, count);
}

void TLxVioTcp::CheckTargetPort() {
  if (!ValidPort(FPort)) throw SocketException(Format(SInvalidPort, FPort));
}

// Sends version, command, port, IPv4 address and the zero-ended user id, then expects exactly 8
// bytes back. The request has room for four address bytes only, so a name is always resolved here
// and always as IPv4, whatever FIPVersion says.
void TLxVioTcp::Socks4Connect() {
  CheckTargetPort();
  CheckNoControlCharacter(FHostname, "host name");
  const std::string& user = FProxyOptions.GetUsername();
  // The user id ends at the first zero byte.
  CheckNoControlCharacter(user, "proxy user name");

  uint8_t ip[4];
  if (!ParseIPv4Literal(FHostname, ip)) {
    std::vector<TSocketAddress> list;
    int32_t rc = ResolveAddress(FHostname, ivIPv4, list);
    if (rc != 0) {
      FErrorCode = rc;
      FErrorText = Format(SUnknownHost, FHostname, rc, rc);
      throw SocketException(FErrorText, rc);
    }
    std::vector<uint8_t> bytes = list.front().AddressBytes();
    std::memcpy(ip, bytes.data(), 4);
  }
  std::vector<uint8_t> request = {4, 1};
  AppendPort(request, FPort);
  request.insert(request.end(), ip, ip + 4);
  request.insert(request.end(), user.begin(), user.end());
  request.push_back(0);
  SendHandshake(request);

  std::vector<uint8_t> reply(8);
  if (ReadHandshake(reply, 0, 8) < 8) RaiseTooShort();
  // Any second byte other than 0x5A counts as a refusal.
  if (reply[1] != 0x5A) throw SocketException(SSocksAccessDenided);
}

// Runs up to three exchanges in a fixed order: the greeting that settles the login method, the
// login if the proxy picks method 2, and the connect request. Each reply is read before the next
// request is sent, and the reply buffer is shared.
void TLxVioTcp::Socks5Connect() {
  CheckTargetPort();
  const std::string& user = FProxyOptions.GetUsername();
  const std::string& password = FProxyOptions.GetPassword();
  CheckNoControlCharacter(FHostname, "host name");
  CheckNoControlCharacter(user, "proxy user name");
  CheckFieldLength(user, "proxy user name");
  CheckFieldLength(password, "proxy password");

  // Greeting: no authentication, and user name and password when one is set.
  std::vector<uint8_t> greeting = user.empty() ? std::vector<uint8_t>{5, 1, 0} : std::vector<uint8_t>{5, 2, 0, 2};
  SendHandshake(greeting);
  std::vector<uint8_t> reply(1024);
  if (ReadHandshake(reply, 0, 2) < 2) RaiseTooShort();
  // 0xFF means that the proxy accepts none of the offered methods.
  if (reply[0] != 5 || reply[1] == 0xFF) throw SocketException(SSocksAccessDenided);

  if (reply[1] == 2) {
    // Each text follows its length in one byte; the CheckFieldLength calls above keep a length of
    // 256 from turning into 0.
    std::vector<uint8_t> auth = {1, static_cast<uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    SendHandshake(auth);
    if (ReadHandshake(reply, 0, 2) < 2) RaiseTooShort();
    if (reply[1] != 0) throw SocketException(SSocksAccessDenided);
  }

  std::vector<uint8_t> request = {5, 1, 0};
  uint8_t ip[16];
  if (ParseIPv4Literal(FHostname, ip)) {
    request.push_back(1);
    request.insert(request.end(), ip, ip + 4);
  } else if (ParseIPv6Literal(FHostname, ip)) {
    request.push_back(4);
    request.insert(request.end(), ip, ip + 16);
  } else if (FProxyOptions.GetResolveDNS()) {
    std::vector<TSocketAddress> list;
    int32_t rc = ResolveAddress(FHostname, FIPVersion, list);
    if (rc != 0) {
      FErrorCode = rc;
      FErrorText = Format(SUnknownHost, FHostname, rc, rc);
      throw SocketException(FErrorText, rc);
    }
    const TSocketAddress& first = list.front();
    std::vector<uint8_t> bytes = first.AddressBytes();
    request.push_back(first.Family == afIPv6 ? 4 : 1);
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    CheckFieldLength(FHostname, "host name");
    request.push_back(3);
    request.push_back(static_cast<uint8_t>(FHostname.size()));
    request.insert(request.end(), FHostname.begin(), FHostname.end());
  }
  AppendPort(request, FPort);
  SendHandshake(request);

  int32_t received = ReadHandshake(reply, 0, 1024);
  // Seven bytes is the shortest full reply, one with an empty name, and it makes sure that
  // reply[3] and reply[4] were received.
  if (received < 7) RaiseTooShort();
  if (reply[1] != 0) throw SocketException(Format("%s [%d]", SSocksAccessDenided, reply[1]));
  // Four leading bytes, the address and two port bytes: 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2 =
  // 22 for IPv6. A name adds its length byte, so one of 9 characters gives 16. The maximum, 7 +
  // 255 = 262, fits the buffer.
  int32_t expected;
  switch (reply[3]) {
    case 1: expected = 10; break;
    case 3: expected = 7 + reply[4]; break;
    case 4: expected = 22; break;
    default: throw SocketException(Format("%s [%d]", SUnknownSocksAddressType, reply[3]));
  }
  if (received < expected) {
    if (ReadHandshake(reply, received, expected - received) < expected - received) RaiseTooShort();
  } else if (received > expected) {
    // Surplus bytes have already left the socket and could not be handed to the later reader of
    // the tunnel.
    throw SocketException(SSocksResponseTooLarge);
  }
}

// Sends a CONNECT request and reads the answer up to the empty line. Host name and user agent are
// checked for control characters because they are copied into header lines; the user name and
// password go out in Base64, which cannot contain a line break.
void TLxVioTcp::HttpProxyConnect() {
  CheckTargetPort();
  CheckNoControlCharacter(FHostname, "host name");
  std::string agent = TrimText(FUserAgent);
  CheckNoControlCharacter(agent, "user agent");
  std::string agentPart = agent.empty() ? std::string() : "\r\nUser-Agent: " + agent;
  // An IPv6 address is written in brackets in the request target.
  std::string target = FHostname.find(':') != std::string::npos ? "[" + FHostname + "]" : FHostname;

  std::string text;
  const std::string& user = FProxyOptions.GetUsername();
  if (!user.empty()) {
    std::string credentials = user + ":" + FProxyOptions.GetPassword();
    std::vector<uint8_t> encoded = TBase64::Encode(std::vector<uint8_t>(credentials.begin(), credentials.end()));
    text = Format("CONNECT %s:%d HTTP/1.1%s\r\nProxy-Authorization: Basic %s\r\n\r\n", target, FPort, agentPart,
                  std::string(encoded.begin(), encoded.end()));
  } else {
    text = Format("CONNECT %s:%d HTTP/1.0%s\r\n\r\n", target, FPort, agentPart);
  }
  SendHandshake(std::vector<uint8_t>(text.begin(), text.end()));

  // Reads no byte past the empty line that ends the header, so that the
  // tunnel's first bytes stay in the socket.
  constexpr int32_t BufferSize = 1024;
  std::vector<uint8_t> buffer(BufferSize);
  // The shortest answer that can succeed, "HTTP/1.1 200" and two line ends, is 12 + 4 = 16 bytes,
  // so this read cannot pass the end of such a header.
  int32_t total = ReadHandshake(buffer, 0, 16);
  if (total < 1) RaiseTooShort();
  // Counts how much of CR LF CR LF has been seen, from 0 to 4. A CR in the wrong place starts over
  // at 1, not 0: CR CR LF CR LF runs through 1, 1, 2, 3, 4.
  int matched = 0;
  auto scan = [&matched](uint8_t b) {
    if (b == 13)
      matched = (matched == 0 || matched == 2) ? matched + 1 : 1;
    else if (b == 10)
      matched = (matched == 1 || matched == 3) ? matched + 1 : 0;
    else
      matched = 0;
  };
  int32_t scanned = 0;
  auto scanNew = [&] {
    while (scanned < total && matched < 4) scan(buffer[scanned++]);
  };
  scanNew();
  while (matched < 4) {
    // Keeps room for the next read, which asks for at most 4 bytes.
    if (total + 4 >= BufferSize) throw SocketException(SHttpResponseTooLarge);
    // At least 4 - matched bytes are still to come before the header can end, so asking for no
    // more never reads into the tunnel data. After one CR LF that is 2 bytes.
    int32_t n = ReadHandshake(buffer, total, 4 - matched);
    if (n < 1) RaiseTooShort();
    total += n;
    scanNew();
  }
  // Drops the four bytes of the closing CR LF CR LF.
  std::string header(buffer.begin(), buffer.begin() + (scanned - 4));
  std::string version = header.substr(0, 9);
  if (version != "HTTP/1.1 " && version != "HTTP/1.0 ") throw SocketException(SUnknownHttpVersion + version);
  // The version with its blank takes 9 characters, so the status code stands at 9 to 11. Any code
  // but 200 raises with the rest of the header as the message, for example "407 " and what follows
  // it.
  if (header.size() < 12 || header.compare(9, 3, "200") != 0)
    throw SocketException(SHttpError + (header.size() > 9 ? header.substr(9) : std::string()));
}
