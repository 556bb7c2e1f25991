// A child process the tests talk to line by line over pipes (a scripted
// peer), killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

class TPeerProcess {
 public:
  // Starts argv[0] with the arguments; env holds "NAME=value" entries added
  // to (or replacing in) this process's environment for the child.
  TPeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FIn = in[1];
    FOut = out[0];
  }
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;
  ~TPeerProcess() {
    if (FIn >= 0) close(FIn);
    if (FOut >= 0) close(FOut);
    if (FPid > 0) {
      // Give it a moment to end by itself once its input is closed.
      for (int i = 0; i < 50; ++i) {
        if (waitpid(FPid, nullptr, WNOHANG) == FPid) return;
        usleep(20000);
      }
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }

  void WriteLine(const std::string& line) {
    std::string s = line + "\n";
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(FIn, s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("peer closed its input");
      done += static_cast<size_t>(n);
    }
  }

  // One line without its line feed; throws after timeoutMs or at the end of
  // the output.
  std::string ReadLine(int timeoutMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = FBuffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = FBuffer.substr(0, nl);
        FBuffer.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) throw std::runtime_error("peer did not answer in time");
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(FOut, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("peer ended: " + FBuffer);
      FBuffer.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  std::string FBuffer;
};

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

inline std::vector<uint8_t> FromHex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
