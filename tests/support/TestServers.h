// The state of the test servers (tests/support/servers.py) for C++ tests.
//
// Under CTest the servers run already (the lx_servers fixture) and their
// state is read from the build tree. A test binary run by hand starts them
// itself on first use and stops them when it exits.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace lxtest {

class TTestServers {
 public:
  // The running servers; raises std::runtime_error when they cannot be
  // found or started.
  static const TTestServers& Get();

  // A value of servers.env by its name (LX_PG_PORT, ...); "" when absent.
  std::string Value(const std::string& key) const;
  // The value as a number; raises when it is absent or not a number.
  int Int(const std::string& key) const;

  std::string PgHost() const { return Value("LX_PG_HOST"); }
  // "::1", or "" where the machine has no IPv6 loopback.
  std::string PgHost6() const { return Value("LX_PG_HOST6"); }
  int PgPort() const { return Int("LX_PG_PORT"); }
  int PgEcdsaPort() const { return Int("LX_PG_ECDSA_PORT"); }

 private:
  std::map<std::string, std::string> FValues;
};

// True when LX_ALLOW_SKIP is set: tests may then skip what this machine
// cannot run instead of failing.
bool AllowSkip();

}  // namespace lxtest

// Inside a TEST: fails (or skips under LX_ALLOW_SKIP) unless cond holds.
#define LX_REQUIRE(cond, why)                   \
  do {                                          \
    if (!(cond)) {                              \
      if (::lxtest::AllowSkip()) GTEST_SKIP() << (why); \
      FAIL() << (why);                          \
    }                                           \
  } while (0)

// Inside a TEST: the servers' state, or a failure (skip under LX_ALLOW_SKIP).
#define LX_SERVERS(var)                                        \
  const ::lxtest::TTestServers* var##_ptr = nullptr;           \
  try {                                                        \
    var##_ptr = &::lxtest::TTestServers::Get();                \
  } catch (const std::exception& e) {                          \
    LX_REQUIRE(false, std::string("test servers: ") + e.what()); \
  }                                                            \
  const ::lxtest::TTestServers& var = *var##_ptr
