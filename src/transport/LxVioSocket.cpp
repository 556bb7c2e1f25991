/*
 * Holds one socket descriptor with its options and lets one thread close it while another is
 * blocked on it. The option setters store the value first and call the socket only when it is open
 * and the value changed. Shutdown and WaitForData take the descriptor through a TSocketUse, which
 * counts holders under FSocketLock. CloseSocket shuts the socket down at once but, while holders
 * remain, queues the descriptor for the last of them to close.
 */
#include "transport/LxVioSocket.h"

#include "platform/WaitCheck.h"

const char* const SSocketError = "Socket error";
const char* const SSocketNotConnected = "Socket not connected";
const char* const SErrorOnDataWaiting =
    "Error on data waiting from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SCannotChangeHost = "Cannot change host for the active connection";

TLxVioSocket::TLxVioSocket(const std::string& hostname, int32_t port, TIPVersion ipVersion)
    : FHostname(hostname), FPort(port), FIPVersion(ipVersion) {}

TLxVioSocket::~TLxVioSocket() {
  // The most-derived destructor closed the link; this only guards the handle.
  int fd = FSocket.exchange(-1);
  if (fd != -1) TSocketHandle closer(fd);
  for (int pending : FClosePending) TSocketHandle closer(pending);
}

void TLxVioSocket::CheckOption(int32_t rc) {
  if (rc != 0) RaiseLastOSError(rc);
}

void TLxVioSocket::SetSendTimeout(int32_t value) {
  bool changed = value != FSendTimeout;
  FSendTimeout = value;
  int fd = FSocket.load();
  if (changed && fd != -1) CheckOption(SocketSetSendTimeout(fd, value));
}

void TLxVioSocket::SetReceiveTimeout(int32_t value) {
  bool changed = value != FReceiveTimeout;
  FReceiveTimeout = value;
  int fd = FSocket.load();
  // While the socket has the step of a wait check the value applies when
  // the steps end.
  if (changed && fd != -1 && !FReceiveStepped.load()) CheckOption(SocketSetReceiveTimeout(fd, value));
}

void TLxVioSocket::UseReceiveStep(int fd, bool stepped) {
  if (FReceiveStepped.load() == stepped) return;
  CheckOption(stepped ? SocketSetReceiveTimeoutMs(fd, WaitCheckIntervalMs) : SocketSetReceiveTimeout(fd, FReceiveTimeout));
  // Stored only after the option call, so that a call that raises leaves the flag in step with the
  // socket.
  FReceiveStepped.store(stepped);
}

void TLxVioSocket::SetSendBufferSize(int32_t value) {
  bool changed = value != FSendBufferSize;
  FSendBufferSize = value;
  int fd = FSocket.load();
  if (changed && fd != -1) CheckOption(SocketSetSendBufferSize(fd, value));
}

void TLxVioSocket::SetReceiveBufferSize(int32_t value) {
  bool changed = value != FReceiveBufferSize;
  FReceiveBufferSize = value;
  int fd = FSocket.load();
  if (changed && fd != -1) CheckOption(SocketSetReceiveBufferSize(fd, value));
}

void TLxVioSocket::SetBindAddress(const std::string& value) {
  if (GetConnected()) {
    FErrorCode = 0;
    FErrorText = SCannotChangeHost;
    throw SocketException(FErrorText);
  }
  FBindAddress = value;
}

void TLxVioSocket::Shutdown() {
  TSocketUse use(*this);
  if (use.Get() != -1) SocketShutdownSend(use.Get());
}

void TLxVioSocket::CloseSocket() {
  std::lock_guard<TCriticalSection> guard(FSocketLock);
  // Set even when no socket is open, so that a connect running on another thread, whose socket is
  // not in FSocket yet, stops too.
  FAborted.store(true);
  FWakeup.Signal();
  int fd = FSocket.exchange(-1);
  if (fd != -1) {
    // Wakes a thread that is blocked receiving on this socket.
    SocketShutdownBoth(fd);
    // FSocketUsers changes only under FSocketLock and FSocket is already -1, so no new holder can
    // take fd between this test and the close.
    if (FSocketUsers == 0)
      TSocketHandle closer(fd);
    else
      FClosePending.push_back(fd);
  }
}

TLxVioSocket::TSocketUse::TSocketUse(TLxVioSocket& owner) : FOwner(owner) {
  std::lock_guard<TCriticalSection> guard(FOwner.FSocketLock);
  FFd = FOwner.FSocket.load();
  // A use that found no socket is not counted; the destructor skips it by the same test on FFd.
  if (FFd != -1) ++FOwner.FSocketUsers;
}

TLxVioSocket::TSocketUse::~TSocketUse() {
  if (FFd == -1) return;
  std::lock_guard<TCriticalSection> guard(FOwner.FSocketLock);
  if (--FOwner.FSocketUsers > 0) return;
  for (int fd : FOwner.FClosePending) TSocketHandle closer(fd);
  FOwner.FClosePending.clear();
}

bool TLxVioSocket::WaitForData(int32_t timeoutMs) {
  TSocketUse use(*this);
  int fd = use.Get();
  if (fd == -1) throw SocketException(SSocketNotConnected);
  FErrorText.clear();
  bool readable = false;
  int32_t rc = SocketWaitReadable(fd, timeoutMs, &FWakeup, readable);
  if (rc != 0) {
    FErrorCode = rc;
    // CloseSocket took the handle during the wait, so the error is the expected end of it: the
    // result is False and no text is set. With the handle still in place the failure is raised.
    if (FSocket.load() == -1) return false;
    FErrorText = Format(SErrorOnDataWaiting, SocketErrorMessage(rc), rc, rc);
    throw SocketException(FErrorText, rc);
  }
  return readable;
}
