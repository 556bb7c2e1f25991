// A scripted HTTP server on 127.0.0.1 for the client tests: every request
// (request line, headers and a Content-Length body) goes to a handler that
// answers with raw bytes, on keep-alive connections, each served on its
// own thread. It records every request and counts the connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lxtest {

struct THttpRecord {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int Connection = 0;  // 1 for the first connection, and so on

  bool Has(const std::string& name) const {
    for (const auto& h : Headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
  std::string Header(const std::string& name) const {
    for (const auto& h : Headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return std::string();
  }
};

// "HTTP/1.1 <status>" with the headers and a Content-Length body.
inline std::string HttpReply(const std::string& status, const std::string& body = std::string(),
                             const std::string& headers = std::string()) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

class THttpTestServer {
 public:
  // Answers a request with raw bytes; close := true ends the connection
  // after them.
  using THandler = std::function<std::string(const THttpRecord& request, bool& close)>;

  explicit THttpTestServer(THandler handler) : FHandler(std::move(handler)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~THttpTestServer() {
    FStop.store(true);
    ::shutdown(FListen, SHUT_RDWR);
    FAccept.join();
    {
      std::lock_guard<std::mutex> g(FLock);
      for (int fd : FOpen) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : FWorkers) t.join();
    ::close(FListen);
  }
  THttpTestServer(const THttpTestServer&) = delete;
  THttpTestServer& operator=(const THttpTestServer&) = delete;

  uint16_t Port() const { return FPort; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(FPort) + path;
  }
  std::vector<THttpRecord> Requests() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
  }
  int Connections() const { return FConnections.load(); }

 private:
  void AcceptLoop() {
    while (!FStop.load()) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int number = ++FConnections;
      std::lock_guard<std::mutex> g(FLock);
      FOpen.push_back(fd);
      FWorkers.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  // Reads until pred holds on buf; false when the peer closed first.
  static bool ReadMore(int fd, std::string& buf) {
    char tmp[65536];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void Serve(int fd, int number) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!ReadMore(fd, buf)) return Finish(fd);
      THttpRecord r;
      r.Connection = number;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string line = head.substr(0, lineEnd);
      size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
      r.Method = line.substr(0, s1);
      r.Target = line.substr(s1 + 1, s2 - s1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        r.Headers.emplace_back(h.substr(0, colon), value);
        pos = e + 2;
      }
      size_t length = static_cast<size_t>(std::atoll(r.Header("Content-Length").c_str()));
      while (buf.size() < length)
        if (!ReadMore(fd, buf)) return Finish(fd);
      r.Body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard<std::mutex> g(FLock);
        FRequests.push_back(r);
      }
      bool close = false;
      std::string reply = FHandler(r, close);
      size_t sent = 0;
      while (sent < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (close) return Finish(fd);
    }
  }

  void Finish(int fd) {
    std::lock_guard<std::mutex> g(FLock);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    for (auto& o : FOpen)
      if (o == fd) o = -1;
  }

  THandler FHandler;
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::thread FAccept;
  std::mutex FLock;  // guards FRequests, FOpen and FWorkers
  std::vector<THttpRecord> FRequests;
  std::vector<int> FOpen;
  std::vector<std::thread> FWorkers;
};

}  // namespace lxtest
