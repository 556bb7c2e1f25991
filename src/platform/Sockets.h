// TCP sockets of our platform layer: the only code that calls the socket API.
//
// Error codes: positive values are errno values; negative values are the
// resolver's EAI_* codes (a resolver failure of kind EAI_SYSTEM reports errno
// instead). SocketErrorMessage gives the system's text for either kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An owned socket descriptor; closed when the handle goes.
class TSocketHandle {
 public:
  TSocketHandle() = default;
  explicit TSocketHandle(int fd) : FFd(fd) {}
  TSocketHandle(const TSocketHandle&) = delete;
  TSocketHandle& operator=(const TSocketHandle&) = delete;
  TSocketHandle(TSocketHandle&& other) noexcept : FFd(other.Release()) {}
  TSocketHandle& operator=(TSocketHandle&& other) noexcept;
  ~TSocketHandle() { Reset(); }

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  // Gives up ownership; the handle is empty afterwards.
  int Release();
  // Closes the descriptor held (if any) and takes fd.
  void Reset(int fd = -1);

 private:
  int FFd = -1;
};

enum TAddressFamily { afUnspecified, afIPv4, afIPv6 };

// One socket address (IPv4 or IPv6) with its port.
struct TSocketAddress {
  TAddressFamily Family = afUnspecified;
  uint32_t Length = 0;                 // bytes of Data in use
  alignas(8) uint8_t Data[128] = {};   // the system's socket address

  void SetPort(uint16_t port);
  uint16_t GetPort() const;
  // The 4 or 16 address bytes in network order.
  std::vector<uint8_t> AddressBytes() const;
  // Numeric text of the address ("127.0.0.1", "::1").
  std::string ToString() const;
};

// Resolves host for stream sockets over TCP with the given family hint
// (afUnspecified: either). Returns 0 and at least one address, or the error
// code (EAI_NONAME when the list came back empty).
int32_t ResolveHost(const std::string& host, TAddressFamily family, std::vector<TSocketAddress>& addresses);

// The system's message for a socket or resolver error code.
std::string SocketErrorMessage(int32_t code);

// True when text is a dotted IPv4 address; its bytes go to bytes[4].
[[nodiscard]] bool ParseIPv4Literal(const std::string& text, uint8_t* bytes);
// True when text is a numeric IPv6 address (without zone); bytes[16].
[[nodiscard]] bool ParseIPv6Literal(const std::string& text, uint8_t* bytes);

// A wake-up signal that a thread waiting on a socket also watches, so that
// another thread can end the wait (closing a descriptor does not wake a poll
// on Linux). Raises EOSError when the system cannot create one.
class TSocketWakeup {
 public:
  TSocketWakeup();
  TSocketWakeup(const TSocketWakeup&) = delete;
  TSocketWakeup& operator=(const TSocketWakeup&) = delete;
  ~TSocketWakeup();
  void Signal();
  void Reset();
  bool IsSignaled() const;
  int Fd() const { return FFd; }

 private:
  int FFd = -1;
};

// crInterrupted: the thread's wait check ended the connect (WaitCheck.h).
enum TConnectResult { crConnected, crFailed, crTimedOut, crAborted, crInterrupted };

// Creates a TCP stream socket of the family (close-on-exec); 0 or errno.
int32_t SocketCreate(TAddressFamily family, TSocketHandle& socket);
// Connects without blocking past the deadline (a GetTickCount64 value; -1:
// no deadline) and returns early with crAborted when wakeup is signalled
// (wakeup may be null), or with crInterrupted when the thread's wait check
// ends the wait. The socket is blocking again afterwards. errorCode
// holds errno for crFailed.
TConnectResult SocketConnect(int fd, const TSocketAddress& address, int64_t deadlineTick,
                             const TSocketWakeup* wakeup, int32_t& errorCode);
// SO_REUSEADDR then bind; 0 or errno.
int32_t SocketBind(int fd, const TSocketAddress& address);
// Sends once (never raises SIGPIPE; retried on EINTR): bytes sent or -1.
int64_t SocketSend(int fd, const void* data, size_t count, int32_t& errorCode);
// Receives once (retried on EINTR): bytes received, 0 at end of stream, -1.
int64_t SocketRecv(int fd, void* data, size_t count, int32_t& errorCode);
// Waits until fd is readable (data, end of stream or an error pending), at
// most timeoutMs milliseconds (< 0: no limit), or until wakeup is signalled.
// Returns 0 (readable tells which), EINTR when the thread's wait check ended
// the wait, or errno.
int32_t SocketWaitReadable(int fd, int64_t timeoutMs, const TSocketWakeup* wakeup, bool& readable);
// The same for room to send.
int32_t SocketWaitWritable(int fd, int64_t timeoutMs, const TSocketWakeup* wakeup, bool& writable);
// Switches O_NONBLOCK; 0 or errno.
int32_t SocketSetBlocking(int fd, bool blocking);
// SocketRecv for a thread with a wait check (WaitCheck.h) on a socket whose
// receive time-out is one step of the check (SocketSetReceiveTimeoutMs with
// WaitCheckIntervalMs): each step that brings nothing, and each signal, runs
// the check. After timeoutMs (<= 0: no limit) it gives -1 with EAGAIN, as
// a socket time-out reports it; the check ending the wait gives -1 with
// EINTR.
int64_t SocketRecvStepped(int fd, void* data, size_t count, int64_t timeoutMs, int32_t& errorCode);
// SocketSend for a thread with a wait check: the wait for room runs in
// steps with the check between them; after timeoutMs (<= 0: no limit) it
// gives -1 with EAGAIN, the check ending it -1 with EINTR, a signalled
// wakeup (a close from another thread) -1 with EPIPE. Without a check it is
// SocketSend, and the socket's own time-out applies.
int64_t SocketSendWait(int fd, const void* data, size_t count, int64_t timeoutMs, const TSocketWakeup* wakeup,
                       int32_t& errorCode);
// Bytes that can be read at once; 0 or errno.
int32_t SocketBytesAvailable(int fd, int32_t& count);

// Options; each returns 0 or errno.
int32_t SocketSetNoDelay(int fd, bool on);
// Keep-alive with the first probe after idleSeconds and probes every
// intervalSeconds.
int32_t SocketSetKeepAlive(int fd, int32_t idleSeconds, int32_t intervalSeconds);
// SO_SNDTIMEO / SO_RCVTIMEO in whole seconds; 0 means no limit.
int32_t SocketSetSendTimeout(int fd, int32_t seconds);
int32_t SocketSetReceiveTimeout(int fd, int32_t seconds);
// The same in milliseconds (0: no limit).
int32_t SocketSetReceiveTimeoutMs(int fd, int64_t ms);
int32_t SocketSetSendBufferSize(int fd, int32_t bytes);
int32_t SocketSetReceiveBufferSize(int fd, int32_t bytes);
// Ends sending (FIN to the peer); 0 or errno.
int32_t SocketShutdownSend(int fd);
// Ends both directions, which also wakes threads blocked on fd.
void SocketShutdownBoth(int fd);
