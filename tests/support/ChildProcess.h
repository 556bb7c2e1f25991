// A child process the tests talk to over pipes, line by line (scripted peers
// in Python): started with fork and exec, read with poll and a time-out, and
// given a moment to end by itself before it is killed and reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lxtest {

// The Python interpreter the tests run their scripts with (chosen by CMake).
const char* TestPython();

class TChildProcess {
 public:
  enum TReadResult {
    rrLine,      // a whole line, without its line feed
    rrEnd,       // the output ended; line holds what followed the last line feed
    rrTimedOut,  // no line feed in time; line is empty
  };

  // Starts argv[0] with the arguments. env holds "NAME=value" entries added
  // to (or replacing in) this process's environment for the child. With
  // pipeInput the child reads its standard input from WriteLine; otherwise
  // it shares this process's. Its standard output comes to ReadLine.
  explicit TChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         bool pipeInput = true);
  // Closes the pipes, waits up to graceMs for the child to end and kills it
  // after that.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  void SetGraceMs(int ms) { FGraceMs = ms; }
  pid_t Pid() const { return FPid; }

  // Raises std::runtime_error when the child no longer reads.
  void WriteLine(const std::string& line);
  // The next line of the child's output; see TReadResult.
  TReadResult ReadLine(std::string& line, int timeoutMs);

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  int FGraceMs = 1000;
  std::string FBuffer;
};

}  // namespace lxtest
