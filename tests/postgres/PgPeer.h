// Runs tests/support/pgpeer.py (a scripted PostgreSQL server) for one test:
// starts it with the given options, reads the port it listens on, and
// collects what it reports.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace lxtest {

class TPgPeer {
 public:
  explicit TPgPeer(const std::vector<std::string>& options) : FChild(Arguments(options), {}, false) {
    FChild.SetGraceMs(2000);
    std::string first = ReadLine();
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("pgpeer: " + first);
    FPort = static_cast<uint16_t>(std::stoi(first.substr(5)));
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
  static std::vector<std::string> Arguments(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {TestPython(), std::string(LX_SOURCE_DIR) + "/tests/support/pgpeer.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  // The next line; "END" once the output has ended.
  std::string ReadLine(int timeoutMs = 40000) {
    std::string line;
    switch (FChild.ReadLine(line, timeoutMs)) {
      case TChildProcess::rrLine:
        return line;
      case TChildProcess::rrEnd:
        return line.empty() ? "END" : line;
      case TChildProcess::rrTimedOut:
        break;
    }
    throw std::runtime_error("pgpeer did not answer in time");
  }

  TChildProcess FChild;
  uint16_t FPort = 0;
  std::vector<std::string> FLines;
  bool FEnded = false;
};

}  // namespace lxtest
