/*
 * Plays the server side of loopback connections, so that tests can check a client against exact
 * replies, silence or refusal. The scripted peer runs its steps in order on a thread started by
 * its constructor. That thread alone writes the received bytes and the error, and the accessors
 * join it before reading them, so these need no lock. During the run the two sides meet only at
 * Hold steps, through two counters under a mutex. The other helpers share Listen: one fills its
 * queue, one accepts and stays quiet, one only borrows a port.
 */
#include "support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace lxtest {

TBytes Bytes(const std::string& text) { return TBytes(text.begin(), text.end()); }

TBytes Hex(const std::string& hex) {
  TBytes out;
  // Holds the high digit until its partner arrives, -1 when none is pending. "1f" stores 1, then
  // pushes 1 * 16 + 15 = 31. Other characters are skipped, even between the two digits of a byte.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  if (nibble >= 0) throw std::invalid_argument("odd number of hex digits: " + hex);
  return out;
}

std::string ToHex(const TBytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Bytes are separated by one space with none at the ends: {5, 160} gives "05 a0".
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

TPeerStep Expect(size_t count) { return {TPeerStep::skExpect, count, {}, 0}; }
TPeerStep Send(const TBytes& data) { return {TPeerStep::skSend, 0, data, 0}; }
TPeerStep Pause(int ms) { return {TPeerStep::skPause, 0, {}, ms}; }
TPeerStep Hold() { return {TPeerStep::skHold, 0, {}, 0}; }
TPeerStep CloseConnection() { return {TPeerStep::skClose, 0, {}, 0}; }

namespace {

// A listening loopback socket on a free port.
int Listen(bool ipv6, int backlog, uint16_t& port) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  // Large enough for either address family; the zero port lets the kernel choose.
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
    // close may change errno, so it is saved for the message.
    int e = errno;
    close(fd);
    throw std::runtime_error(std::string("bind/listen: ") + strerror(e));
  }
  // getsockname reads len as the room available, so it is set back to the full size.
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// A time-out and a poll error both give false. A hang-up counts as ready, so the recv that follows
// reports it. An interrupted wait starts again with the full ms.
bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc;
  while ((rc = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

// Starts a non-blocking connect to 127.0.0.1:port; true when it completed
// within ms.
bool ConnectCompletes(int fd, uint16_t port, int ms) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!WaitFd(fd, POLLOUT, ms)) return false;
  // A socket becomes writable when the connect ends either way; SO_ERROR tells success from
  // refusal.
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

// ---- scripted peer

TScriptedPeer::TScriptedPeer(std::vector<TPeerStep> steps, bool ipv6) : FSteps(std::move(steps)) {
  // Listening before the thread starts makes Port valid on return and lets a client connect before
  // accept is reached.
  FListen = Listen(ipv6, 1, FPort);
  FThread = std::thread([this] { Run(); });
}

TScriptedPeer::~TScriptedPeer() {
  {
    // A test that ends early does not leave the peer holding.
    std::lock_guard<std::mutex> guard(FHoldLock);
    // There cannot be more Hold steps than steps, so this count lets every one of them pass at
    // once.
    FReleases = static_cast<int>(FSteps.size());
  }
  FHoldCond.notify_all();
  Join();
  if (FListen >= 0) close(FListen);
}

void TScriptedPeer::Join() {
  // The joinable test lets each accessor and the destructor call this in any order, any number of
  // times.
  if (FThread.joinable()) FThread.join();
}

const TBytes& TScriptedPeer::Received() {
  Join();
  return FReceived;
}

const TBytes& TScriptedPeer::Extra() {
  Join();
  return FExtra;
}

const std::string& TScriptedPeer::Error() {
  Join();
  return FError;
}

void TScriptedPeer::Release() {
  {
    std::lock_guard<std::mutex> guard(FHoldLock);
    // A count, not a flag, so a Release made before its Hold step is reached is not lost.
    ++FReleases;
  }
  FHoldCond.notify_all();
}

bool TScriptedPeer::WaitForRelease() {
  std::unique_lock<std::mutex> guard(FHoldLock);
  // After two early releases the first two holds pass at once (2 > 0, 2 > 1), and a third waits
  // because 2 > 2 is false.
  if (!FHoldCond.wait_for(guard, std::chrono::seconds(20), [this] { return FReleases > FHoldsPassed; })) return false;
  ++FHoldsPassed;
  return true;
}

void TScriptedPeer::Run() {
  if (!WaitFd(FListen, POLLIN, 10000)) {
    FError = "no client connected";
    return;
  }
  int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    FError = std::string("accept: ") + strerror(errno);
    return;
  }
  bool open = true;
  for (const TPeerStep& step : FSteps) {
    if (!open) break;
    switch (step.Kind) {
      case TPeerStep::skExpect: {
        size_t got = 0;
        while (got < step.Count) {
          if (!WaitFd(fd, POLLIN, 5000)) {
            FError = "timed out waiting for " + std::to_string(step.Count - got) + " more bytes";
            break;
          }
          uint8_t buf[4096];
          // Never reads past the step's count, so later bytes stay in the socket for the next
          // Expect or for Extra. Expect(5000) asks for at most 4096 bytes first, then for what
          // remains.
          ssize_t n = recv(fd, buf, std::min(sizeof buf, step.Count - got), 0);
          if (n <= 0) {
            FError = "client closed after " + std::to_string(got) + " of " + std::to_string(step.Count) + " bytes";
            break;
          }
          FReceived.insert(FReceived.end(), buf, buf + n);
          got += static_cast<size_t>(n);
        }
        // The breaks above leave only the reading loop, so the failure is picked up here to end
        // the script.
        if (!FError.empty()) open = false;
        break;
      }
      case TPeerStep::skSend:
        if (send(fd, step.Data.data(), step.Data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(step.Data.size())) {
          FError = "send failed";
          open = false;
        }
        break;
      case TPeerStep::skPause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.Ms));
        break;
      case TPeerStep::skHold:
        if (!WaitForRelease()) {
          FError = "not released";
          open = false;
        }
        break;
      case TPeerStep::skClose:
        close(fd);
        // Marks the socket as closed, so that the collection of extra bytes below is skipped.
        fd = -1;
        open = false;
        break;
    }
  }
  if (fd >= 0) {
    // The 200 ms start anew after each piece. This also runs after a failed step, so Extra can
    // hold bytes that arrived after the failure.
    while (WaitFd(fd, POLLIN, 200)) {
      uint8_t buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      FExtra.insert(FExtra.end(), buf, buf + n);
    }
    close(fd);
  }
}

// ---- silent listener

TSilentListener::TSilentListener() {
  // A backlog of 0 still queues one connection; once the queue is full the
  // kernel drops further SYNs and the client keeps retrying.
  FListen = Listen(false, 0, FPort);
  // Connects that complete take up places in the queue; the first that does not shows that it is
  // full. If all eight complete, FVerified stays false.
  for (int i = 0; i < 8 && !FVerified; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Kept open until the destructor, so that the queue stays full.
    FFillers.push_back(fd);
    if (!ConnectCompletes(fd, FPort, 300)) FVerified = true;  // this one stays pending
  }
}

TSilentListener::~TSilentListener() {
  for (int fd : FFillers) close(fd);
  if (FListen >= 0) close(FListen);
}

uint16_t UnusedPort() {
  uint16_t port = 0;
  // Binding lets the kernel name a port that is free at that moment.
  int fd = Listen(false, 1, port);
  close(fd);
  return port;
}

// ---- mute server

TMuteServer::TMuteServer() {
  FListen = Listen(false, 16, FPort);
  FThread = std::thread([this] {
    while (!FStop.load()) {
      // The short wait lets the thread notice FStop soon after it is set.
      if (!WaitFd(FListen, POLLIN, 50)) continue;
      int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> g(FLock);
        // The socket is kept open so that the client meets silence, not a close.
        FClients.push_back(fd);
      }
    }
  });
}

TMuteServer::~TMuteServer() {
  FStop.store(true);
  // Joined before the sockets are closed: the thread still polls FListen and adds to FClients
  // until then.
  FThread.join();
  for (int fd : FClients) close(fd);
  close(FListen);
}

}  // namespace lxtest
