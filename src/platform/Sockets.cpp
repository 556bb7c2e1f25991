/*
 * Wraps the Linux socket, resolver and eventfd calls behind plain functions that hand failures
 * back as codes; creating a wake-up signal is the one step that raises. Resolved addresses are
 * kept as raw system address bytes, which connect and bind pass straight to the kernel. Waits that
 * can be ended share one pattern: a time-out becomes an absolute tick, poll sleeps in steps
 * towards it, and the thread's wait check runs between steps. Apart from the descriptors and their
 * kernel options no state is kept between calls, so a time-out or blocking mode set earlier shapes
 * later sends and receives.
 */
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "platform/WaitCheck.h"

static_assert(sizeof(TSocketAddress::Data) >= sizeof(sockaddr_storage), "address storage too small");

// Release empties the other handle before Reset closes the old descriptor, so two handles never
// own the same one.
TSocketHandle& TSocketHandle::operator=(TSocketHandle&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int TSocketHandle::Release() {
  int fd = FFd;
  FFd = -1;
  return fd;
}

// fd must not be the descriptor already held, since that one is closed before the new value is
// stored.
void TSocketHandle::Reset(int fd) {
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (FFd >= 0) ::close(FFd);
  FFd = fd;
}

// ---- addresses

namespace {

int SystemFamily(TAddressFamily family) {
  switch (family) {
    case afIPv4: return AF_INET;
    case afIPv6: return AF_INET6;
    default: return AF_UNSPEC;
  }
}

// The cast relies on Data being aligned to 8 bytes and holding a complete system address.
const sockaddr* AsSockaddr(const TSocketAddress& a) { return reinterpret_cast<const sockaddr*>(a.Data); }

}  // namespace

// ResolveHost asks for no service, so its addresses carry port 0 until this is called. The port is
// stored in network order: 8080 (0x1F90) becomes the bytes 1F 90. An address of unspecified family
// is left unchanged.
void TSocketAddress::SetPort(uint16_t port) {
  if (Family == afIPv4) {
    sockaddr_in sin;
    std::memcpy(&sin, Data, sizeof sin);
    sin.sin_port = htons(port);
    std::memcpy(Data, &sin, sizeof sin);
  } else if (Family == afIPv6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, Data, sizeof sin6);
    sin6.sin6_port = htons(port);
    std::memcpy(Data, &sin6, sizeof sin6);
  }
}

uint16_t TSocketAddress::GetPort() const {
  if (Family == afIPv4) {
    sockaddr_in sin;
    std::memcpy(&sin, Data, sizeof sin);
    return ntohs(sin.sin_port);
  }
  if (Family == afIPv6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, Data, sizeof sin6);
    return ntohs(sin6.sin6_port);
  }
  return 0;
}

// The system structure already holds the address in network order, so the bytes are copied without
// swapping. An unspecified family gives an empty vector, which ToString uses as its test.
std::vector<uint8_t> TSocketAddress::AddressBytes() const {
  if (Family == afIPv4) {
    sockaddr_in sin;
    std::memcpy(&sin, Data, sizeof sin);
    const auto* p = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
    return std::vector<uint8_t>(p, p + 4);
  }
  if (Family == afIPv6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, Data, sizeof sin6);
    const auto* p = reinterpret_cast<const uint8_t*>(&sin6.sin6_addr);
    return std::vector<uint8_t>(p, p + 16);
  }
  return {};
}

std::string TSocketAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = "";
  std::vector<uint8_t> bytes = AddressBytes();
  if (bytes.empty()) return std::string();
  inet_ntop(Family == afIPv4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

int32_t ResolveHost(const std::string& host, TAddressFamily family, std::vector<TSocketAddress>& addresses) {
  addresses.clear();
  addrinfo hints{};
  hints.ai_family = SystemFamily(family);
  // Without a fixed socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // errno is read before freeaddrinfo, which could change it.
    int32_t code = rc == EAI_SYSTEM ? errno : rc;
    if (list) freeaddrinfo(list);
    // A failure whose errno is 0 must not look like success, so it becomes EAI_FAIL.
    return code != 0 ? code : EAI_FAIL;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || !ai->ai_addr) continue;
    if (ai->ai_addrlen > sizeof(TSocketAddress::Data)) continue;
    TSocketAddress a;
    a.Family = ai->ai_family == AF_INET ? afIPv4 : afIPv6;
    a.Length = static_cast<uint32_t>(ai->ai_addrlen);
    std::memcpy(a.Data, ai->ai_addr, ai->ai_addrlen);
    addresses.push_back(a);
  }
  freeaddrinfo(list);
  // The loop may have skipped every entry, so success is reported only when an address was kept.
  return addresses.empty() ? EAI_NONAME : 0;
}

std::string SocketErrorMessage(int32_t code) {
  if (code < 0) return gai_strerror(code);
  return SysErrorMessage(code);
}

// inet_pton gives 1 only for a valid address; otherwise bytes is left untouched.
bool ParseIPv4Literal(const std::string& text, uint8_t* bytes) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  std::memcpy(bytes, &a, 4);
  return true;
}

bool ParseIPv6Literal(const std::string& text, uint8_t* bytes) {
  in6_addr a;
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  std::memcpy(bytes, &a, 16);
  return true;
}

// ---- wake-up signal

TSocketWakeup::TSocketWakeup() {
  // Non-blocking mode lets Reset return at once when no signal is pending, instead of waiting for
  // one.
  FFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FFd < 0) RaiseLastOSError(errno);
}

TSocketWakeup::~TSocketWakeup() {
  if (FFd >= 0) ::close(FFd);
}

void TSocketWakeup::Signal() {
  uint64_t one = 1;
  // A full counter (never reached here) still leaves the descriptor readable.
  while (::write(FFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read returns the whole counter and sets it to zero, so three Signal calls are cleared by a
// single Reset.
void TSocketWakeup::Reset() {
  uint64_t value;
  while (::read(FFd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Polling with time-out 0 looks without reading, so the signal stays set for other waiters.
bool TSocketWakeup::IsSignaled() const {
  pollfd p{FFd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return rc > 0 && (p.revents & POLLIN);
}

// ---- sockets

namespace {

// Milliseconds left until deadlineTick (-1: no deadline), capped for poll.
int PollTimeout(int64_t deadlineTick) {
  // With a deadline at tick 10500, a call at 10000 gives 500 and one at 10600 gives 0. Without a
  // deadline the result is -1, so a test for 0 is true only once a deadline has passed.
  if (deadlineTick < 0) return -1;
  int64_t left = deadlineTick - static_cast<int64_t>(GetTickCount64());
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// One step of a wait until deadlineTick: PollTimeout, at most the interval of
// the thread's wait check when one is installed.
int StepTimeout(int64_t deadlineTick) { return static_cast<int>(WaitStepMs(PollTimeout(deadlineTick))); }

// The deadline of a wait of timeoutMs from now (< 0: none).
int64_t DeadlineAfter(int64_t timeoutMs) {
  // A time-out of 0 yields the present tick, so the wait still polls once before it gives up.
  return timeoutMs < 0 ? -1 : static_cast<int64_t>(GetTickCount64()) + timeoutMs;
}

// The current flags are read first so that only O_NONBLOCK changes; the second call is skipped
// when the mode is already right.
int SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return errno;
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) return errno;
  return 0;
}

int32_t SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

int32_t SetTimeoutOption(int fd, int name, int32_t seconds) {
  timeval tv{};
  tv.tv_sec = seconds > 0 ? seconds : 0;
  return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0 ? 0 : errno;
}

}  // namespace

int32_t SocketCreate(TAddressFamily family, TSocketHandle& socket) {
  int fd = ::socket(SystemFamily(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return errno;
  // The handle's previous descriptor is closed only once the new socket exists; on failure it is
  // kept.
  socket.Reset(fd);
  return 0;
}

TConnectResult SocketConnect(int fd, const TSocketAddress& address, int64_t deadlineTick,
                             const TSocketWakeup* wakeup, int32_t& errorCode) {
  errorCode = 0;
  // A blocking connect could not watch the deadline or the wake-up, so the socket is non-blocking
  // while connecting.
  if (int rc = SetBlocking(fd, false)) {
    errorCode = rc;
    return crFailed;
  }
  if (::connect(fd, AsSockaddr(address), address.Length) != 0) {
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
      errorCode = errno;
      return crFailed;
    }
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeup ? wakeup->Fd() : -1, POLLIN, 0}};
      int rc = ::poll(fds, wakeup ? 2 : 1, StepTimeout(deadlineTick));
      if (rc < 0) {
        if (errno != EINTR) {
          errorCode = errno;
          return crFailed;
        }
        if (WaitInterrupted()) return crInterrupted;
        continue;
      }
      // Tested first, so an abort wins even when the connect finished in the same step.
      if (wakeup && (fds[1].revents & POLLIN)) return crAborted;
      if (rc == 0) {
        // A poll that returns nothing may only mean that one step has passed; the deadline decides
        // whether the connect has timed out.
        if (PollTimeout(deadlineTick) == 0) return crTimedOut;
        if (WaitInterrupted()) return crInterrupted;
        continue;
      }
      // Errors and hang-ups end the loop too, because poll does not say whether the connect
      // succeeded; SO_ERROR below does.
      if (fds[0].revents) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      errorCode = err;
      return crFailed;
    }
  }
  if (int rc = SetBlocking(fd, true)) {
    errorCode = rc;
    return crFailed;
  }
  return crConnected;
}

int32_t SocketBind(int fd, const TSocketAddress& address) {
  // The option has to be set before bind to take effect. It lets a port be bound again while old
  // connections on it linger in TIME_WAIT.
  if (int32_t rc = SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return rc;
  return ::bind(fd, AsSockaddr(address), address.Length) == 0 ? 0 : errno;
}

int64_t SocketSend(int fd, const void* data, size_t count, int32_t& errorCode) {
  errorCode = 0;
  for (;;) {
    // Fewer bytes than count may be taken, so the caller has to send the rest.
    ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno != EINTR) {
      errorCode = errno;
      return -1;
    }
  }
}

int64_t SocketRecv(int fd, void* data, size_t count, int32_t& errorCode) {
  errorCode = 0;
  for (;;) {
    ssize_t n = ::recv(fd, data, count, 0);
    if (n >= 0) return n;
    if (errno != EINTR) {
      errorCode = errno;
      return -1;
    }
  }
}

namespace {

// Waits until fd is ready for events (POLLIN or POLLOUT) or wakeup is
// signalled, up to deadlineTick, running the thread's wait check between the
// steps: 0 with ready telling which, EINTR when the check ended the wait, or
// errno.
int32_t WaitReady(int fd, short events, int64_t deadlineTick, const TSocketWakeup* wakeup, bool& ready,
                  bool& woken) {
  ready = false;
  woken = false;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeup ? wakeup->Fd() : -1, POLLIN, 0}};
    int rc = ::poll(fds, wakeup ? 2 : 1, StepTimeout(deadlineTick));
    if (rc < 0) {
      if (errno != EINTR) return errno;
      if (WaitInterrupted()) return EINTR;
      continue;
    }
    // A wake-up takes precedence over a ready socket, so ready stays false when both happen
    // together.
    if (wakeup && (fds[1].revents & POLLIN)) {
      woken = true;
      return 0;
    }
    // poll reports a descriptor that is not open through revents, not as a failure; without this
    // test it would pass for ready.
    if (fds[0].revents & POLLNVAL) return EBADF;
    // POLLERR and POLLHUP also count as ready, so that the next send or receive picks up the
    // actual error.
    if (fds[0].revents) {
      ready = true;
      return 0;
    }
    if (rc == 0) {
      // Returning 0 with both flags false is how a time-out is reported.
      if (PollTimeout(deadlineTick) == 0) return 0;
      if (WaitInterrupted()) return EINTR;
    }
  }
}

}  // namespace

// A wake-up and a time-out both give 0 with readable false; IsSignaled tells them apart.
int32_t SocketWaitReadable(int fd, int64_t timeoutMs, const TSocketWakeup* wakeup, bool& readable) {
  bool woken = false;
  return WaitReady(fd, POLLIN, DeadlineAfter(timeoutMs), wakeup, readable, woken);
}

int32_t SocketWaitWritable(int fd, int64_t timeoutMs, const TSocketWakeup* wakeup, bool& writable) {
  bool woken = false;
  return WaitReady(fd, POLLOUT, DeadlineAfter(timeoutMs), wakeup, writable, woken);
}

int32_t SocketSetBlocking(int fd, bool blocking) { return SetBlocking(fd, blocking); }

int64_t SocketRecvStepped(int fd, void* data, size_t count, int64_t timeoutMs, int32_t& errorCode) {
  errorCode = 0;
  // Here 0 means no limit, whereas DeadlineAfter takes 0 as already due, so 0 is turned into -1.
  const int64_t deadline = DeadlineAfter(timeoutMs > 0 ? timeoutMs : -1);
  for (;;) {
    // Receiving comes before the deadline test, so data already there is delivered even when time
    // has run out.
    ssize_t n = ::recv(fd, data, count, 0);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      errorCode = errno;
      return -1;
    }
    // One step passed (or a signal came): the time-out, then the check.
    if (deadline >= 0 && PollTimeout(deadline) == 0) {
      errorCode = EAGAIN;  // as a receive time-out of the socket reports it
      return -1;
    }
    if (WaitInterrupted()) {
      errorCode = EINTR;
      return -1;
    }
  }
}

int64_t SocketSendWait(int fd, const void* data, size_t count, int64_t timeoutMs, const TSocketWakeup* wakeup,
                       int32_t& errorCode) {
  if (!WaitCheckInstalled()) return SocketSend(fd, data, count, errorCode);
  errorCode = 0;
  const int64_t deadline = DeadlineAfter(timeoutMs > 0 ? timeoutMs : -1);
  for (;;) {
    // MSG_DONTWAIT makes just this call non-blocking and leaves the socket's mode alone for other
    // users of the descriptor.
    ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      errorCode = errno;
      return -1;
    }
    if (deadline >= 0 && PollTimeout(deadline) == 0) {
      errorCode = EAGAIN;
      return -1;
    }
    bool writable = false, woken = false;
    // A time-out in here returns 0 with both flags false; the loop then tries one more send before
    // the deadline test gives EAGAIN.
    if (int32_t rc = WaitReady(fd, POLLOUT, deadline, wakeup, writable, woken)) {
      errorCode = rc;
      return -1;
    }
    if (woken && !writable) {
      errorCode = EPIPE;
      return -1;
    }
  }
}

int32_t SocketBytesAvailable(int fd, int32_t& count) {
  int n = 0;
  count = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return errno;
  count = n;
  return 0;
}

int32_t SocketSetNoDelay(int fd, bool on) { return SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int32_t SocketSetKeepAlive(int fd, int32_t idleSeconds, int32_t intervalSeconds) {
  // The options are set one by one, so a failure part way leaves the earlier ones in force.
  if (int32_t rc = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return rc;
  if (int32_t rc = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds)) return rc;
  return SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds);
}

int32_t SocketSetSendTimeout(int fd, int32_t seconds) { return SetTimeoutOption(fd, SO_SNDTIMEO, seconds); }
int32_t SocketSetReceiveTimeout(int fd, int32_t seconds) { return SetTimeoutOption(fd, SO_RCVTIMEO, seconds); }
// The value is split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
// µs. A negative value counts as 0.
int32_t SocketSetReceiveTimeoutMs(int fd, int64_t ms) {
  timeval tv{};
  tv.tv_sec = ms > 0 ? ms / 1000 : 0;
  tv.tv_usec = ms > 0 ? (ms % 1000) * 1000 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : errno;
}
int32_t SocketSetSendBufferSize(int fd, int32_t bytes) { return SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, bytes); }
int32_t SocketSetReceiveBufferSize(int fd, int32_t bytes) { return SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes); }

int32_t SocketShutdownSend(int fd) { return ::shutdown(fd, SHUT_WR) == 0 ? 0 : errno; }
// The descriptor stays open and its owner must still close it. The result is dropped, so a socket
// that is not connected goes unreported.
void SocketShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }
