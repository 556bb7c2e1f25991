// Reads and writes on one thread against Close from another: the call that
// loses the race sees a closed link, never a descriptor the system has
// handed out again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "transport/LxVioTcp.h"

namespace {

// The receive or send on this descriptor stops at its entry, before it
// reaches the system, until the test lets it go on: the moment at which a
// Close from another thread is most dangerous.
std::atomic<int> gHoldFd{-1};
std::atomic<bool> gHeld{false};
std::atomic<bool> gGoOn{false};

void HoldAtEntry(int fd) {
  int expected = fd;
  if (fd == -1 || !gHoldFd.compare_exchange_strong(expected, -1)) return;
  gHeld.store(true);
  while (!gGoOn.load()) std::this_thread::yield();
}

}  // namespace

// The transport's calls of recv and send come here first (the executable's
// definitions come before the C library's).
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  HoldAtEntry(fd);
  return syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  HoldAtEntry(fd);
  return syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
}

namespace {

// A port whose connects the kernel completes and that nobody accepts.
class TQuietListener {
 public:
  TQuietListener() {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(FListen, 16) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    FPort = ntohs(a.sin_port);
  }
  ~TQuietListener() { close(FListen); }
  uint16_t Port() const { return FPort; }

 private:
  int FListen = -1;
  uint16_t FPort = 0;
};

TEST(TLxVioTcpCloseRace, CloseDuringACallKeepsTheDescriptorUntilTheCallEnds) {
  TQuietListener listener;
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "ReadNoWait" : "WriteNoWait");
    TLxVioTcp vio("127.0.0.1", listener.Port());
    vio.SetTimeout(5);
    vio.Connect();
    const int fd = vio.GetSocket();
    gGoOn.store(false);
    gHeld.store(false);
    gHoldFd.store(fd);
    int32_t result = -1;
    int32_t error = 0;
    std::thread io([&] {
      uint8_t byte = 'w';
      result = reading ? vio.ReadNoWait(&byte, 0, 1) : vio.WriteNoWait(&byte, 0, 1);
      error = vio.GetErrorCode();
    });
    while (!gHeld.load()) std::this_thread::yield();
    vio.Close();
    EXPECT_FALSE(vio.GetConnected());
    // New descriptors: were the call's one free again, one of these would
    // take its number, and the call would read or write here.
    int decoys[4][2];
    for (auto& d : decoys) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, d), 0);
      for (int end : d) ASSERT_EQ(write(end, "x", 1), 1);
    }
    gGoOn.store(true);
    io.join();
    // The call saw the closed link: the end of the stream, or a failed write.
    EXPECT_EQ(result, 0);
    if (reading)
      EXPECT_EQ(error, 0);
    else
      EXPECT_NE(error, 0);
    for (auto& d : decoys) {
      for (int end : d) {
        char got[4] = {};
        EXPECT_EQ(recv(end, got, sizeof(got), MSG_DONTWAIT), 1) << "a call reached a reused descriptor";
        EXPECT_EQ(got[0], 'x');
      }
      for (int end : d) close(end);
    }
    // The last holder closed the descriptor.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  }
}

// Accepts every connection on 127.0.0.1, sends it what fits into the socket
// at once and closes it, so that the client's calls return at once (data,
// then the end of the stream or a reset) and never block.
class TKeepingListener {
 public:
  TKeepingListener() {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(FListen, 64) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TKeepingListener() {
    shutdown(FListen, SHUT_RDWR);
    FThread.join();
    close(FListen);
  }
  uint16_t Port() const { return FPort; }

 private:
  void Run() {
    std::vector<char> data(65536, 'd');
    for (;;) {
      int fd = accept(FListen, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      (void)!send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
    }
  }
  int FListen = -1;
  uint16_t FPort = 0;
  std::thread FThread;
};

TEST(TLxVioTcpCloseRace, ReadsAndWritesNeverReachAReusedDescriptor) {
  TKeepingListener listener;
  TLxVioTcp vio("127.0.0.1", listener.Port());
  vio.SetTimeout(5);
  constexpr int Rounds = 500;
  for (int round = 0; round < Rounds; ++round) {
    vio.Connect();
    std::atomic<int> calls{0};
    std::vector<int32_t> errors;
    bool sawClosedLink = false;
    std::thread io([&] {
      uint8_t buf[64] = {};
      for (;;) {
        try {
          vio.ReadNoWait(buf, 0, (calls.load() & 1) ? 64 : 1);
          if (vio.GetErrorCode() != 0) errors.push_back(vio.GetErrorCode());
          vio.WriteNoWait(buf, 0, 1);
          if (vio.GetErrorCode() != 0) errors.push_back(vio.GetErrorCode());
        } catch (const SocketException& e) {
          sawClosedLink = e.GetMessage() == SSocketNotConnected;
          return;
        }
        calls.fetch_add(1);
      }
    });
    // Closes after a varying number of calls, sometimes before the first.
    while (calls.load() < (round % 8) * 10) std::this_thread::yield();
    vio.Close();
    // Takes the descriptor numbers that the close gives back.
    int decoys[4][2];
    for (auto& d : decoys) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, d), 0);
    io.join();
    EXPECT_TRUE(sawClosedLink) << "round " << round;
    for (int32_t e : errors) {
      EXPECT_NE(e, EBADF) << "round " << round;
      EXPECT_NE(e, ENOTSOCK) << "round " << round;
    }
    for (auto& d : decoys) {
      char c;
      for (int fd : d) EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1) << "a decoy received data in round " << round;
      for (int fd : d) close(fd);
    }
  }
}

}  // namespace
