/*
 * Finds the test servers once per process and hands out their values as strings or numbers. The
 * first Get reads servers.env from the folder named by the environment or by the build; if that
 * yields nothing, the script starts servers in a fresh temporary folder and their stop is
 * registered for process exit. The outcome is kept either way: a failure is stored as text and
 * thrown again by each later Get, without a second start.
 */
#include "support/TestServers.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace lxtest {

namespace {

// Splits at the first '=', so "A=b=c" gives A the value "b=c"; lines without one are skipped. A
// file that adds nothing to an empty map counts as not found.
bool ReadEnvFile(const std::string& path, std::map<std::string, std::string>& values) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return !values.empty();
}

// A quote inside the text closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

int RunServersScript(const std::string& command, const std::string& dir) {
  std::string cmd = Quote(LX_TEST_PYTHON) + " " + Quote(LX_SERVERS_SCRIPT) + " " + command + " --state-dir " +
                    Quote(dir) + " >&2";
  return std::system(cmd.c_str());
}

// Servers this process started itself; stopped at exit.
std::string& OwnStateDir() {
  static std::string dir;
  return dir;
}

void StopOwnServers() {
  if (!OwnStateDir().empty()) {
    RunServersScript("stop", OwnStateDir());
    rmdir(OwnStateDir().c_str());
  }
}

}  // namespace

const TTestServers& TTestServers::Get() {
  static std::once_flag once;
  static std::unique_ptr<TTestServers> servers;
  static std::string error;
  std::call_once(once, [] {
    auto s = std::make_unique<TTestServers>();
    const char* dirEnv = std::getenv("LX_SERVERS_STATE_DIR");
    std::string dir = dirEnv && *dirEnv ? dirEnv : LX_SERVERS_STATE_DIR;
    if (!ReadEnvFile(dir + "/servers.env", s->FValues)) {
      // Not under CTest's fixture: start the servers for this process.
      char tmpl[] = "/tmp/lxtest-state-XXXXXX";
      if (!mkdtemp(tmpl)) {
        error = "cannot create a state folder";
        return;
      }
      // The folder must be stored before atexit: exit undoes things in reverse order, so the
      // static string still lives when StopOwnServers reads it.
      OwnStateDir() = tmpl;
      std::atexit(StopOwnServers);
      // The watchdog stops them should this process die before exit runs.
      std::string start = "start --owner-pid " + std::to_string(getpid());
      if (RunServersScript(start, OwnStateDir()) != 0 || !ReadEnvFile(OwnStateDir() + "/servers.env", s->FValues)) {
        error = "servers.py start failed (see its output above)";
        return;
      }
    }
    servers = std::move(s);
  });
  if (!servers) throw std::runtime_error(error);
  return *servers;
}

std::string TTestServers::Value(const std::string& key) const {
  auto it = FValues.find(key);
  return it == FValues.end() ? std::string() : it->second;
}

int TTestServers::Int(const std::string& key) const {
  std::string v = Value(key);
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  // strtol stops at the terminator for an empty text too, hence the separate test.
  if (v.empty() || *end != '\0') throw std::runtime_error("test server value " + key + " is not a number: '" + v + "'");
  return static_cast<int>(n);
}

bool AllowSkip() {
  const char* v = std::getenv("LX_ALLOW_SKIP");
  return v && *v && std::string(v) != "0";
}

}  // namespace lxtest
