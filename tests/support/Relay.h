// A loopback TCP relay between the client and a real server that can delay
// or cut the link, or answer a TLS request with "N" itself (a server
// without TLS in front of one that has it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lxtest {

// One thread accepts, and each link gets its own thread that pumps both directions. The settings
// are atomics because the test changes them while those threads run; they apply to all links
// together.
class TRelay {
 public:
  TRelay(const std::string& host, int port) : FHost(host), FPort(port) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 8) != 0)
      throw std::runtime_error("relay: cannot listen");
    socklen_t len = sizeof a;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FListenPort = ntohs(a.sin_port);
    FAcceptThread = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: FStop is set first so that the accept loop, woken by the shutdown, sees it
  // and returns. Only that loop adds to FPumps, so once it is joined the list can be walked
  // without a lock.
  ~TRelay() {
    FStop = true;
    shutdown(FListen, SHUT_RDWR);
    close(FListen);
    FAcceptThread.join();
    for (std::thread& t : FPumps) t.join();
  }
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;

  uint16_t Port() const { return FListenPort; }
  // Answer an SSLRequest with "N" instead of passing it on.
  void SetRefuseSSL(bool value) { FRefuseSSL = value; }
  // Server-to-client bytes are held this long before they are passed on.
  void SetDelayMs(int ms) { FDelayMs = ms; }
  // Closes every link now.
  void Cut() { FCutGeneration++; }
  // After n more server-to-client bytes, the links are cut (-1: never).
  void CutAfterServerBytes(int64_t n) { FCutAfter = n; }
  // Server-to-client bytes passed on so far.
  int64_t ServerBytes() const { return FServerBytes; }

 private:
  void AcceptLoop() {
    while (!FStop) {
      int c = accept(FListen, nullptr, nullptr);
      if (c < 0) {
        if (FStop) return;
        continue;
      }
      FPumps.emplace_back([this, c] { Pump(c); });
    }
  }

  // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
  // false result instead of a SIGPIPE that would end the test process.
  static bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
      ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  void Pump(int client) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(FPort));
    inet_pton(AF_INET, FHost.c_str(), &a.sin_addr);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(server);
      close(client);
      return;
    }
    // Cut raises the counter, so each link that started with an older value ends, while links
    // opened later take the new value and live on.
    int generation = FCutGeneration;
    bool first = true;
    bool serverOpen = true;
    using clock = std::chrono::steady_clock;
    // Server data waiting to be passed on, in order of arrival, each chunk with the time it falls
    // due.
    std::deque<std::pair<clock::time_point, std::vector<uint8_t>>> held;
    uint8_t buf[65536];
    for (;;) {
      if (FStop || FCutGeneration != generation) break;
      // With nothing held, the loop still wakes every 50 ms to notice FStop and Cut.
      int timeout = 50;
      auto now = clock::now();
      while (!held.empty() && held.front().first <= now) {
        std::vector<uint8_t>& data = held.front().second;
        size_t n = data.size();
        bool cut = false;
        int64_t left = FCutAfter;
        // With 10 bytes allowed, a chunk of 4 passes and leaves 6; a following chunk of 8 is
        // trimmed to 6 and the link is cut. With 0 allowed, the next chunk cuts the link before
        // any of it passes.
        if (left >= 0 && static_cast<int64_t>(n) >= left) {
          n = static_cast<size_t>(left);
          cut = true;
        }
        if (n && !SendAll(client, data.data(), n)) cut = true;
        FServerBytes += static_cast<int64_t>(n);
        if (left >= 0) FCutAfter = left - static_cast<int64_t>(n);
        held.pop_front();
        if (cut) {
          // The spent count is switched off, or it would cut later links too.
          FCutAfter = -1;
          goto done;
        }
      }
      // Wait until the oldest chunk is due. The floor of 1 ms keeps a rest below a millisecond,
      // which rounds to 0, from making the loop spin.
      if (!held.empty())
        timeout = std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         held.front().first - now)
                                                         .count()));
      // After the server closes, the link stays up until the held data has been delivered.
      if (!serverOpen && held.empty()) break;
      // poll ignores a negative descriptor; a closed server socket left in the set would report
      // ready at every pass.
      pollfd p[2] = {{client, POLLIN, 0}, {serverOpen ? server : -1, POLLIN, 0}};
      if (poll(p, 2, timeout) < 0) break;
      if (p[0].revents) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        size_t from = 0;
        static const uint8_t sslRequest[8] = {0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x2F};
        // Only the client's first chunk is examined. When it is exactly these 8 bytes, nothing
        // goes to the server, which then sees the client's next bytes as the start of the link.
        if (first && FRefuseSSL && n >= 8 && std::memcmp(buf, sslRequest, 8) == 0) {
          uint8_t no = 'N';
          SendAll(client, &no, 1);
          from = 8;
        }
        first = false;
        if (static_cast<size_t>(n) > from && !SendAll(server, buf + from, static_cast<size_t>(n) - from)) break;
      }
      if (p[1].revents) {
        ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) {
          serverOpen = false;
          continue;
        }
        held.emplace_back(clock::now() + std::chrono::milliseconds(FDelayMs.load()),
                          std::vector<uint8_t>(buf, buf + n));
      }
    }
  done:
    shutdown(client, SHUT_RDWR);
    close(client);
    close(server);
  }

  std::string FHost;
  int FPort;
  int FListen = -1;
  uint16_t FListenPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FRefuseSSL{false};
  std::atomic<int> FDelayMs{0};
  std::atomic<int> FCutGeneration{0};
  std::atomic<int64_t> FCutAfter{-1};
  std::atomic<int64_t> FServerBytes{0};
  std::thread FAcceptThread;
  std::vector<std::thread> FPumps;
};

}  // namespace lxtest
