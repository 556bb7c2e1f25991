// Runs tests/support/pgpeer.py (a scripted PostgreSQL server) for one test:
// starts it with the given options, reads the port it listens on, and
// collects what it reports.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace lxtest {

class TPgPeer {
 public:
  explicit TPgPeer(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(LX_SOURCE_DIR) + "/tests/support/pgpeer.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      dup2(out[1], 1);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    FOut = out[0];
    std::string first = ReadLine();
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("pgpeer: " + first);
    FPort = static_cast<uint16_t>(std::stoi(first.substr(5)));
  }
  ~TPgPeer() {
    if (FOut >= 0) close(FOut);
    if (FPid > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(FPid, nullptr, WNOHANG) == FPid) return;
        usleep(20000);
      }
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  TPgPeer(const TPgPeer&) = delete;
  TPgPeer& operator=(const TPgPeer&) = delete;

  uint16_t Port() const { return FPort; }

  // Every line up to "END" (the peer has served its connections); call
  // after the client closed its link.
  const std::vector<std::string>& Lines() {
    while (!FEnded) {
      std::string line = ReadLine();
      if (line == "END")
        FEnded = true;
      else
        FLines.push_back(line);
    }
    return FLines;
  }
  // The first line that starts with prefix, without it ("" when none).
  std::string Line(const std::string& prefix) {
    for (const std::string& l : Lines())
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return std::string();
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& l : Lines())
      if (l.rfind(prefix, 0) == 0) n++;
    return n;
  }

 private:
  std::string ReadLine(int timeoutMs = 40000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = FBuffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = FBuffer.substr(0, nl);
        FBuffer.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) throw std::runtime_error("pgpeer did not answer in time");
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t n = read(FOut, buf, sizeof buf);
      if (n <= 0) {
        if (FBuffer.empty()) return "END";
        FBuffer += '\n';
        continue;
      }
      FBuffer.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t FPid = -1;
  int FOut = -1;
  uint16_t FPort = 0;
  std::string FBuffer;
  std::vector<std::string> FLines;
  bool FEnded = false;
};

}  // namespace lxtest
