/*
 * Runs a program with fork and exec and exchanges lines of text with it over pipes. The
 * constructor prepares the arguments and environment, forks, and keeps only the parent's pipe
 * ends. ReadLine gathers output in FBuffer, which lives across calls, and hands out one line at a
 * time. The destructor closes the pipes first, so that a child waiting for input sees its end and
 * can leave before the kill.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace lxtest {

const char* TestPython() { return LX_TEST_PYTHON; }

namespace {

// environ with the entries of extra added or replacing those of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    // The name keeps its "=": "TZ=UTC" gives "TZ=", which does not match "TZDIR=...".
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (std::string& e : env)
      if (e.compare(0, name.size(), name) == 0) {
        e = entry;
        replaced = true;
        break;
      }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

}  // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             bool pipeInput) {
  if (argv.empty()) throw std::invalid_argument("no program to start");
  // Everything the child needs is made before the fork: after it, a child of
  // a threaded process may only call what is async-signal-safe.
  std::vector<std::string> envStrings = ChildEnvironment(env);
  // These arrays point into argv and envStrings, which must stay unchanged until execve.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_CLOEXEC keeps the original pipe ends out of the new program, while the dup2 copies on 0 and
  // 1 survive. A child holding its own input's write end would never see that input end.
  int in[2] = {-1, -1}, out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipeInput && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  FPid = fork();
  if (FPid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) close(fd);
    throw std::runtime_error("fork failed");
  }
  if (FPid == 0) {
    if (pipeInput) dup2(in[0], 0);
    dup2(out[1], 1);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  if (pipeInput) {
    close(in[0]);
    FIn = in[1];
  }
  // While the parent held this write end, ReadLine could never see the end of the output.
  close(out[1]);
  FOut = out[0];
}

TChildProcess::~TChildProcess() {
  if (FIn >= 0) close(FIn);
  if (FOut >= 0) close(FOut);
  if (FPid <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FGraceMs);
  do {
    if (waitpid(FPid, nullptr, WNOHANG) == FPid) return;
    usleep(20000);
  } while (std::chrono::steady_clock::now() < deadline);
  kill(FPid, SIGKILL);
  waitpid(FPid, nullptr, 0);
}

void TChildProcess::WriteLine(const std::string& line) {
  if (FIn < 0) throw std::logic_error("the child's input is not a pipe");
  std::string s = line + "\n";
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(FIn, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("peer closed its input");
    done += static_cast<size_t>(n);
  }
}

TChildProcess::TReadResult TChildProcess::ReadLine(std::string& line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  line.clear();
  for (;;) {
    // Buffered text is searched before the deadline is checked, so a line already received is
    // returned even with a time-out of 0.
    size_t nl = FBuffer.find('\n');
    if (nl != std::string::npos) {
      line = FBuffer.substr(0, nl);
      FBuffer.erase(0, nl + 1);
      return rrLine;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // A partial line stays in FBuffer for the next call.
    if (left <= 0) return rrTimedOut;
    pollfd p{FOut, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[65536];
    ssize_t n = read(FOut, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      line.swap(FBuffer);
      return rrEnd;
    }
    FBuffer.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace lxtest
