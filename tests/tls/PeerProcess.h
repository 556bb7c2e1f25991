// A child process the tests talk to line by line over pipes (a scripted
// peer), killed and reaped when the object goes: tests/support's
// TChildProcess with its input piped and a failure for every missing line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

class TPeerProcess {
 public:
  // Starts argv[0] with the arguments; env holds "NAME=value" entries added
  // to (or replacing in) this process's environment for the child.
  TPeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) : FChild(argv, env) {}
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  void WriteLine(const std::string& line) { FChild.WriteLine(line); }

  // One line without its line feed; throws after timeoutMs or at the end of
  // the output.
  std::string ReadLine(int timeoutMs = 20000) {
    std::string line;
    switch (FChild.ReadLine(line, timeoutMs)) {
      case lxtest::TChildProcess::rrLine:
        return line;
      case lxtest::TChildProcess::rrEnd:
        throw std::runtime_error("peer ended: " + line);
      case lxtest::TChildProcess::rrTimedOut:
        break;
    }
    throw std::runtime_error("peer did not answer in time");
  }

 private:
  lxtest::TChildProcess FChild;  // its input closed first, then a moment to end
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
