/*
 * Drives the TCP transport against small local peers and checks what a caller sees: byte counts,
 * error code and text, exceptions and elapsed time. A typical test starts a peer, points a
 * transport at its port, sets the time-outs, connects and then reads or writes. A failed connect
 * raises SocketException, while a failed read or write on an open link returns a short count and
 * leaves its reason in the error code and text. Later tests disturb a blocked call with signals, a
 * wait check or a Close from a second thread, and the last ones receive through a callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <vector>

#include "support/ScriptedPeer.h"
#include "support/SocketWaits.h"
#include "support/TestServers.h"
#include "support/Wait.h"
#include "support/WaitChecks.h"
#include "transport/LxVioTcp.h"

using namespace lxtest;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot upset the limits. The cast cuts off
// fractions: 999.9 ms counts as 999.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Turns the outcome of Connect into text for a one-line comparison. An unexpected success gives
// "(connected)", which matches none of the expected messages; exceptions of other types pass
// through.
std::string ConnectError(TLxVioTcp& vio) {
  try {
    vio.Connect();
  } catch (const SocketException& e) {
    return e.GetMessage();
  }
  return "(connected)";
}

// The table fixes the borderline cases: a zone (%lo) or a prefix length (/64) still counts as a
// literal, while brackets, a space or an IPv4 address do not.
TEST(TLxVioTcp, IsIPv6Literal) {
  const struct {
    const char* host;
    bool literal;
  } cases[] = {
      {"::1", true},         {"fe80::1%lo", true}, {"2001:db8::/64", true}, {"", false},
      {"localhost", false},  {"127.0.0.1", false}, {"[::1]", false},        {"a b:c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TLxVioTcp::IsIPv6Literal(c.host), c.literal) << c.host;
}

TEST(TLxVioTcp, ResolveAddressFamilies) {
  std::vector<TSocketAddress> list;
  // Zero means success. It is asserted before front() is called, which is undefined on an empty
  // list.
  ASSERT_EQ(TLxVioTcp::ResolveAddress("127.0.0.1", ivIPv4, list), 0);
  EXPECT_EQ(list.front().Family, afIPv4);
  // A literal of the other family is an error, not a success with an empty list.
  EXPECT_NE(TLxVioTcp::ResolveAddress("::1", ivIPv4, list), 0);
  ASSERT_EQ(TLxVioTcp::ResolveAddress("::1", ivIPv6, list), 0);
  EXPECT_EQ(list.front().Family, afIPv6);
  EXPECT_EQ(list.front().ToString(), "::1");
  ASSERT_EQ(TLxVioTcp::ResolveAddress("localhost", ivIPBoth, list), 0);
  // Whether localhost yields IPv4, IPv6 or both depends on the machine, so no family is checked.
  EXPECT_FALSE(list.empty());
}

TEST(TLxVioTcp, ConnectsSendsAndReceives) {
  TScriptedPeer peer({Expect(5), Send(Bytes("world")), CloseConnection()});
  TLxVioTcp vio("127.0.0.1", peer.Port());
  vio.SetTimeout(5);
  vio.Connect();
  EXPECT_TRUE(vio.GetConnected());
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(vio.GetPeerAddress(), nullptr);
  EXPECT_EQ(vio.GetPeerAddress()->GetPort(), peer.Port());
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(vio.Write(hello, 0, 5), 5);
  uint8_t buf[16] = {};
  EXPECT_EQ(vio.Read(buf, 0, 5), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "world");
  // The peer closed: end of stream without an error.
  EXPECT_EQ(vio.ReadNoWait(buf, 0, 16), 0);
  EXPECT_EQ(vio.GetErrorText(), "");
  EXPECT_EQ(vio.GetErrorCode(), 0);
  EXPECT_EQ(peer.Received(), Bytes("hello"));
  vio.Close();
  EXPECT_FALSE(vio.GetConnected());
}

TEST(TLxVioTcp, EmptyHostnameMeansLocalhost) {
  TScriptedPeer peer({Expect(1)});
  TLxVioTcp vio("", peer.Port());
  vio.Connect();
  EXPECT_EQ(vio.GetHostname(), "localhost");
  const uint8_t x = 'x';
  EXPECT_EQ(vio.Write(&x, 0, 1), 1);
  EXPECT_EQ(peer.Error(), "");
}

TEST(TLxVioTcp, ConnectsOverIPv6) {
  // Held by pointer because the constructor throws where IPv6 is lacking: it has to run inside the
  // try, yet the peer must live on after it.
  std::unique_ptr<TScriptedPeer> peer;
  try {
    peer = std::make_unique<TScriptedPeer>(std::vector<TPeerStep>{Expect(2)}, true);
  } catch (const std::exception& e) {
    LX_REQUIRE(false, std::string("no IPv6 loopback: ") + e.what());
  }
  TLxVioTcp v4("::1", peer->Port(), ivIPv4);
  // The wrong family already fails while the host is looked up, before any connect. The number
  // after the prefix comes from the system's resolver and is left open.
  EXPECT_EQ(ConnectError(v4).rfind("Unknown host '::1'.\r\nSocket Error Code: ", 0), 0u);
  TLxVioTcp vio("::1", peer->Port(), ivIPv6);
  vio.Connect();
  EXPECT_EQ(vio.GetPeerAddress()->Family, afIPv6);
  const uint8_t data[] = {1, 2};
  EXPECT_EQ(vio.Write(data, 0, 2), 2);
  EXPECT_EQ(peer->Received(), (TBytes{1, 2}));
}

// Covers three stages at which Connect can fail. The port check comes with code 0, as no system
// call has failed: 70000 is above 65535, the highest port. A refused connect carries the system's
// code in decimal and hex, 111 being $6F (6 * 16 + 15). The top-level name .invalid is reserved
// and never resolves.
TEST(TLxVioTcp, ConnectFailureMessages) {
  uint16_t unused = UnusedPort();
  const struct {
    const char* name;
    std::string host;
    int32_t port;
    std::string message;  // prefix
    int32_t code;         // -1: any non-zero
  } cases[] = {
      {"unknown host", "nonexistent.invalid", 5432, "Unknown host 'nonexistent.invalid'.\r\nSocket Error Code: ", -1},
      {"refused port", "127.0.0.1", unused,
       "Cannot connect to server on host '127.0.0.1':\r\nConnection refused.\r\nSocket Error Code: 111($6F)", 111},
      {"port out of range", "127.0.0.1", 70000, "Invalid port number: 70000", 0},
      {"negative port", "127.0.0.1", -1, "Invalid port number: -1", 0},
  };
  for (const auto& c : cases) {
    TLxVioTcp vio(c.host, c.port);
    vio.SetTimeout(5);
    try {
      vio.Connect();
      ADD_FAILURE() << c.name << ": connected";
    } catch (const SocketException& e) {
      EXPECT_EQ(e.GetMessage().rfind(c.message, 0), 0u) << c.name << ": " << e.GetMessage();
      if (c.code < 0)
        EXPECT_NE(e.GetErrorCode(), 0) << c.name;
      else
        EXPECT_EQ(e.GetErrorCode(), c.code) << c.name;
    }
    EXPECT_FALSE(vio.GetConnected()) << c.name;
  }
}

TEST(TLxVioTcp, ConnectionTimeoutReturnsInTime) {
  TSilentListener silent;
  LX_REQUIRE(silent.Verified(), "a full listen queue does not hold connects pending on this kernel");
  TLxVioTcp vio("127.0.0.1", silent.Port());
  // One call sets the connect and the receive limit alike, as the next two checks show.
  vio.SetTimeout(1);
  EXPECT_EQ(vio.GetConnectionTimeout(), 1);
  EXPECT_EQ(vio.GetReceiveTimeout(), 1);
  auto start = Clock::now();
  try {
    vio.Connect();
    FAIL() << "connected to a silent listener";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.GetMessage(), "Cannot connect to server on host '127.0.0.1': Connection timed out");
  }
  int64_t ms = MsSince(start);
  // For a limit of one second, the lower bound shows that the connect really waited and the upper
  // one leaves room for a busy machine.
  EXPECT_GE(ms, 900);
  EXPECT_LE(ms, 3000);
  EXPECT_FALSE(vio.GetConnected());

  // The same transport connects again afterwards.
  TScriptedPeer peer({Expect(1)});
  // The failed connect has left no open link behind, so the port can be changed and the same
  // object used again.
  vio.SetPort(peer.Port());
  vio.Connect();
  const uint8_t x = 'x';
  EXPECT_EQ(vio.Write(&x, 0, 1), 1);
  EXPECT_EQ(peer.Error(), "");
}

TEST(TLxVioTcp, CloseFromAnotherThreadStopsAConnect) {
  TSilentListener silent;
  LX_REQUIRE(silent.Verified(), "a full listen queue does not hold connects pending on this kernel");
  TLxVioTcp vio("127.0.0.1", silent.Port());
  vio.SetConnectionTimeout(0);  // no limit of its own
  // Taken here and not in the lambda, where it would name the closing thread instead of the one
  // that connects.
  const pid_t connecting = ThisThreadId();
  std::thread closer([&vio, connecting] {
    // Closes once the connect below waits for the listener.
    EXPECT_TRUE(WaitUntilBlocked(connecting));
    vio.Close();
  });
  auto start = Clock::now();
  // A Close has its own message, so a caller can tell it from a time-out.
  EXPECT_EQ(ConnectError(vio), "Socket was aborted");
  closer.join();
  EXPECT_LE(MsSince(start), 3000);
  EXPECT_FALSE(vio.GetConnected());
}

// Resolves to a loopback address that refuses first, then to the one the
// peer listens on.
class TTwoAddressTcp : public TLxVioTcp {
 public:
  using TLxVioTcp::TLxVioTcp;

 protected:
  // Ignores the host name and returns a fixed order, so that the refusing address is tried first.
  // ResolveAddress is given no port here; the transport has to supply it for both entries. The
  // result 0 means success, as with ResolveAddress.
  int32_t ResolveTarget(const std::string&, std::vector<TSocketAddress>& list) override {
    std::vector<TSocketAddress> a, b;
    ResolveAddress("127.0.0.2", ivIPv4, a);
    ResolveAddress("127.0.0.1", ivIPv4, b);
    list = {a.front(), b.front()};
    return 0;
  }
};

TEST(TLxVioTcp, TriesEveryResolvedAddress) {
  TScriptedPeer peer({Expect(1)});  // listens on 127.0.0.1 only
  TTwoAddressTcp vio("twohomed", peer.Port(), ivIPv4);
  vio.SetTimeout(5);
  vio.Connect();
  EXPECT_EQ(vio.GetPeerAddress()->ToString(), "127.0.0.1");
  // The refusal by the first address must not linger as an error once the second has accepted.
  EXPECT_EQ(vio.GetErrorText(), "");
  const uint8_t x = 'x';
  EXPECT_EQ(vio.Write(&x, 0, 1), 1);
  EXPECT_EQ(peer.Error(), "");
}

TEST(TLxVioTcp, ReceiveTimeout) {
  TMuteServer mute;
  TLxVioTcp vio("127.0.0.1", mute.Port());
  vio.SetTimeout(1);
  vio.Connect();
  uint8_t buf[10];
  auto start = Clock::now();
  // A time-out returns 0 bytes just as the end of the stream does. The error code tells them
  // apart: EAGAIN (11, $B) here, 0 after an orderly close.
  EXPECT_EQ(vio.Read(buf, 0, 10), 0);
  int64_t ms = MsSince(start);
  EXPECT_GE(ms, 900);
  EXPECT_LE(ms, 3000);
  EXPECT_EQ(vio.GetErrorCode(), EAGAIN);
  EXPECT_EQ(vio.GetErrorText().rfind("Error on data reading from the connection:\r\n", 0), 0u) << vio.GetErrorText();
  EXPECT_NE(vio.GetErrorText().find("Socket Error Code: 11($B)"), std::string::npos);
}

TEST(TLxVioTcp, WaitForDataAndAvailable) {
  TScriptedPeer peer({Hold(), Send(Bytes("abc")), Expect(1)});
  TLxVioTcp vio("127.0.0.1", peer.Port());
  vio.Connect();
  auto start = Clock::now();
  // The peer holds back its data until Release, so this wait has to run out.
  EXPECT_FALSE(vio.WaitForData(50));
  EXPECT_LE(MsSince(start), 1000);
  peer.Release();
  EXPECT_TRUE(vio.WaitForData(5000));
  EXPECT_EQ(vio.GetAvailable(), 3);
  uint8_t buf[3];
  // Asks for one byte, but the transport takes all three from the socket and keeps two.
  // GetAvailable counts what the socket still holds, so a caller that wants everything readable
  // must add GetReadAheadCount.
  EXPECT_EQ(vio.Read(buf, 0, 1), 1);
  EXPECT_EQ(vio.GetAvailable(), 0);  // the rest sits in the read-ahead buffer
  EXPECT_EQ(vio.GetReadAheadCount(), 2);
  const uint8_t x = 'x';
  vio.Write(&x, 0, 1);
  EXPECT_EQ(peer.Error(), "");
}

// Without a socket the calls fail in two ways: Write returns 0 and sets a text with code 0, as no
// system call was made, while the four calls in the loop raise an exception.
TEST(TLxVioTcp, UnconnectedOperations) {
  TLxVioTcp vio("127.0.0.1", 1);
  uint8_t buf[4] = {};
  EXPECT_FALSE(vio.GetConnected());
  EXPECT_EQ(vio.Write(buf, 0, 4), 0);
  EXPECT_EQ(vio.GetErrorText(), "Error on data writing to the connection: Invalid socket");
  EXPECT_EQ(vio.GetErrorCode(), 0);
  // The plus turns each lambda into a plain function pointer; without it the lambdas would have
  // different types and could not share one list.
  for (auto op : {+[](TLxVioTcp& v, uint8_t* b) { v.ReadNoWait(b, 0, 4); },
                  +[](TLxVioTcp& v, uint8_t* b) { v.WriteNoWait(b, 0, 4); },
                  +[](TLxVioTcp& v, uint8_t*) { v.WaitForData(0); },
                  +[](TLxVioTcp& v, uint8_t*) { v.GetAvailable(); }}) {
    try {
      op(vio, buf);
      ADD_FAILURE() << "no exception";
    } catch (const SocketException& e) {
      EXPECT_EQ(e.GetMessage(), "Socket not connected");
    }
  }
  // Closing must do no harm on a transport that never connected, nor when it is repeated.
  vio.Close();
  vio.Close();
}

TEST(TLxVioTcp, BindAddressCannotChangeWhileConnected) {
  TScriptedPeer peer({});
  TLxVioTcp vio("127.0.0.1", peer.Port());
  vio.SetBindAddress("127.0.0.1");
  vio.Connect();
  try {
    vio.SetBindAddress("0.0.0.0");
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.GetMessage(), "Cannot change host for the active connection");
  }
  // The refused change must leave the earlier address in place.
  EXPECT_EQ(vio.GetBindAddress(), "127.0.0.1");
}

TEST(TLxVioTcp, BindsInServerMode) {
  TLxVioTcp vio("", 0, ivIPv4);
  vio.SetBindAddress("127.0.0.1");
  vio.Bind();
  // Connected here means that a socket exists: nobody is at the other end, and the peer address
  // reports the bound one.
  EXPECT_TRUE(vio.GetConnected());
  EXPECT_EQ(vio.GetPeerAddress()->ToString(), "127.0.0.1");
  EXPECT_THROW(vio.Bind(), SocketException);  // already has a socket
}

TEST(TLxVioTcp, WritingToAClosedPeerRaisesNoSignal) {
  TScriptedPeer peer({CloseConnection()});
  TLxVioTcp vio("127.0.0.1", peer.Port());
  vio.Connect();
  EXPECT_EQ(peer.Error(), "");  // the peer has closed
  // The first writes may still be taken by the system; the peer answers
  // them with a reset, after which writing fails.
  std::vector<uint8_t> data(65536, 1);
  int32_t total = 0;
  const auto deadline = Clock::now() + WaitLimit;
  // Repeats until a write fails, with the deadline as a way out. Waiting for the hang-up gives the
  // reset time to arrive before the next attempt. Depending on what the system has noticed by
  // then, that write ends with EPIPE or ECONNRESET.
  while (vio.GetErrorCode() == 0 && Clock::now() < deadline) {
    total += vio.Write(data.data(), 0, static_cast<int32_t>(data.size()));
    WaitForHangUp(vio, 1000);
  }
  // Still running: no SIGPIPE. The failure is reported as an error code.
  EXPECT_TRUE(vio.GetErrorCode() == EPIPE || vio.GetErrorCode() == ECONNRESET) << vio.GetErrorText();
  EXPECT_EQ(vio.GetErrorText().rfind("Error on data writing to the connection:\r\n", 0), 0u);
}

TEST(TLxVioTcp, OptionsApplyToTheSocket) {
  TScriptedPeer peer({});
  TLxVioTcp vio("127.0.0.1", peer.Port());
  // Set before there is a socket, so Connect has to apply it; the settings after Connect act on
  // the open one.
  vio.SetReceiveBufferSize(65536);
  vio.SetSendTimeout(2);
  vio.Connect();
  EXPECT_EQ(vio.GetSendTimeout(), 2);
  vio.SetReceiveTimeout(0);  // no limit
  vio.SetSendBufferSize(32768);
  // The getter must return the number that was set, although Linux reserves double the requested
  // size for its own bookkeeping: 65536 for 32768.
  EXPECT_EQ(vio.GetSendBufferSize(), 32768);
  EXPECT_EQ(vio.GetReceiveBufferSize(), 65536);
}

// Sends SIGUSR1 (handled, without SA_RESTART) to a thread every few
// milliseconds, so that its system calls keep failing with EINTR.
class TSignalStorm {
 public:
  // The empty handler is installed before the thread starts, because the default action of SIGUSR1
  // ends the process. The target thread must outlive this object; the tests ensure it by passing
  // the thread that also destroys the object.
  explicit TSignalStorm(pthread_t target) : FTarget(target) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &FOld);
    FThread = std::thread([this] {
      while (!FStop.load()) {
        pthread_kill(FTarget, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // The order matters: the sender is stopped and joined before the old action returns, or a late
  // signal could meet the default action and end the process.
  ~TSignalStorm() {
    FStop.store(true);
    FThread.join();
    sigaction(SIGUSR1, &FOld, nullptr);
  }

 private:
  pthread_t FTarget;
  struct sigaction FOld {};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST(TLxVioTcp, InterruptedSystemCallsAreRetried) {
  // Each pause makes the client wait with no data at hand; at one signal every 5 ms, 300 ms bring
  // up to about 60 interruptions.
  TScriptedPeer peer({Pause(300), Send(Bytes("late")), Pause(300), Send(Bytes("later"))});
  TSilentListener silent;
  TLxVioTcp vio("127.0.0.1", peer.Port());
  vio.SetTimeout(5);
  {
    TSignalStorm storm(pthread_self());
    vio.Connect();
    EXPECT_TRUE(vio.WaitForData(5000));
    uint8_t buf[8] = {};
    EXPECT_EQ(vio.Read(buf, 0, 4), 4) << vio.GetErrorText();
    EXPECT_EQ(vio.Read(buf, 0, 5), 5) << vio.GetErrorText();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "later");
    // Tested by a plain condition, so a kernel on which the listener cannot hold connects still
    // runs the rest of the test.
    if (silent.Verified()) {
      TLxVioTcp slow("127.0.0.1", silent.Port());
      slow.SetTimeout(1);
      auto start = Clock::now();
      EXPECT_EQ(ConnectError(slow), "Cannot connect to server on host '127.0.0.1': Connection timed out");
      // An interrupted wait must go on for the time that is left and not pass for an early
      // time-out.
      EXPECT_GE(MsSince(start), 900);
    }
  }
  EXPECT_EQ(peer.Error(), "");
}

// ---- the waits of a thread with a wait check (platform/WaitCheck.h)

TEST(TLxVioTcp, WaitCheckRunsThroughAReceiveThatKeepsItsTimeOut) {
  TMuteServer mute;
  TLxVioTcp vio("127.0.0.1", mute.Port());
  vio.SetTimeout(1);
  vio.Connect();
  TTestWaitCheck check;
  auto scope = check.Install();
  uint8_t buf[10];
  auto start = Clock::now();
  EXPECT_EQ(vio.ReadNoWait(buf, 0, 10), 0);
  // Taken right after the call, so that the gap check also covers the stretch between the last
  // check and the return.
  auto end = Clock::now();
  EXPECT_EQ(vio.GetErrorCode(), EAGAIN);
  EXPECT_NE(vio.GetErrorText().find("Socket Error Code: 11($B)"), std::string::npos) << vio.GetErrorText();
  int64_t ms = MsSince(start);
  EXPECT_GE(ms, 900);
  EXPECT_LE(ms, 3000);
  // With a check about every 100 ms, a second gives about ten calls; five allows for a slow
  // machine.
  EXPECT_GE(check.Calls(), 5);
  EXPECT_LE(check.LongestGapMs(end), 500);
}

TEST(TLxVioTcp, AReceiveWithoutTheCheckWaitsItsWholeTimeOutAgain) {
  TMuteServer mute;
  TLxVioTcp vio("127.0.0.1", mute.Port());
  vio.SetTimeout(1);
  vio.Connect();
  uint8_t buf[10];
  {
    // This check ends the wait after about 150 ms, long before the one-second limit, hence EINTR
    // and not EAGAIN.
    TTestWaitCheck check({std::chrono::milliseconds(150)});
    auto scope = check.Install();
    EXPECT_EQ(vio.ReadNoWait(buf, 0, 10), 0);
    EXPECT_EQ(vio.GetErrorCode(), EINTR);
  }
  // The socket's time-out is the transport's again (a second, not a step),
  // also when it was changed meanwhile.
  vio.SetReceiveTimeout(2);
  auto start = Clock::now();
  EXPECT_EQ(vio.ReadNoWait(buf, 0, 10), 0);
  EXPECT_EQ(vio.GetErrorCode(), EAGAIN);
  // Two seconds are now set: a leftover step of about 100 ms or the earlier second would return
  // well before 1900 ms.
  EXPECT_GE(MsSince(start), 1900);
  EXPECT_LE(MsSince(start), 4000);
}

TEST(TLxVioTcp, DataThatArrivesBetweenTheChecksIsRead) {
  // The data comes at 350 ms, between two checks, when some checks have already run and the
  // receive waits again.
  TScriptedPeer peer({Pause(350), Send(Bytes("late")), Expect(1)});
  TLxVioTcp vio("127.0.0.1", peer.Port());
  vio.SetTimeout(5);
  vio.Connect();
  TTestWaitCheck check;
  auto scope = check.Install();
  uint8_t buf[8] = {};
  EXPECT_EQ(vio.Read(buf, 0, 4), 4) << vio.GetErrorText();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "late");
  EXPECT_GE(check.Calls(), 2);
  const uint8_t x = 'x';
  EXPECT_EQ(vio.Write(&x, 0, 1), 1);
  EXPECT_EQ(peer.Error(), "");
}

TEST(TLxVioTcp, WaitCheckEndsAReceiveASendAndAConnect) {
  using std::chrono::milliseconds;
  // A receive from a server that says nothing.
  {
    TMuteServer mute;
    TLxVioTcp vio("127.0.0.1", mute.Port());
    vio.SetTimeout(10);
    vio.Connect();
    TTestWaitCheck check({milliseconds(300)});
    auto scope = check.Install();
    uint8_t buf[10];
    auto start = Clock::now();
    EXPECT_EQ(vio.ReadNoWait(buf, 0, 10), 0);
    EXPECT_EQ(vio.GetErrorCode(), EINTR) << vio.GetErrorText();
    EXPECT_GE(MsSince(start), 250);
    EXPECT_LE(MsSince(start), 2000);
    // An interrupted receive leaves the link open; the caller decides what becomes of it.
    EXPECT_TRUE(vio.GetConnected());
  }
  // A send to a server that reads nothing: the buffers fill up first.
  {
    TMuteServer mute;
    TLxVioTcp vio("127.0.0.1", mute.Port());
    vio.SetTimeout(10);
    vio.Connect();
    // 64 MiB is meant to exceed what the socket buffers on both sides take, so Write blocks part
    // way. It then returns the bytes already handed over, more than 0 and fewer than all, together
    // with EINTR.
    std::vector<uint8_t> data(64 * 1024 * 1024, 'x');
    TTestWaitCheck check({milliseconds(300)});
    auto scope = check.Install();
    auto start = Clock::now();
    int32_t sent = vio.Write(data.data(), 0, static_cast<int32_t>(data.size()));
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(data.size()));
    EXPECT_EQ(vio.GetErrorCode(), EINTR) << vio.GetErrorText();
    EXPECT_LE(MsSince(start), 3000);
  }
  // A connect that a full listen queue holds, without a time-out of its own.
  {
    TSilentListener silent;
    LX_REQUIRE(silent.Verified(), "a full listen queue does not hold connects pending on this kernel");
    TLxVioTcp vio("127.0.0.1", silent.Port());
    // With no limit set, the check is what has to end this connect. Its message differs from those
    // for a time-out and for a Close.
    vio.SetConnectionTimeout(0);
    TTestWaitCheck check({milliseconds(300)});
    auto scope = check.Install();
    auto start = Clock::now();
    EXPECT_EQ(ConnectError(vio), "Cannot connect to server on host '127.0.0.1': The connect was interrupted");
    EXPECT_EQ(vio.GetErrorCode(), EINTR);
    EXPECT_LE(MsSince(start), 2000);
    EXPECT_FALSE(vio.GetConnected());
  }
}

TEST(TLxVioTcp, WaitCheckRunsAtOnceAfterASignalWokeTheWait) {
  TMuteServer mute;
  TLxVioTcp vio("127.0.0.1", mute.Port());
  vio.SetTimeout(1);
  vio.Connect();
  TTestWaitCheck check;
  {
    auto scope = check.Install();
    // Declared after the scope and so destroyed before it: the signals stop while the check is
    // still installed.
    TSignalStorm storm(pthread_self());  // a signal every 5 ms
    uint8_t buf[10];
    EXPECT_EQ(vio.ReadNoWait(buf, 0, 10), 0);
    EXPECT_EQ(vio.GetErrorCode(), EAGAIN);
  }
  // Far more often than every 100 ms: after each signal.
  EXPECT_GE(check.Calls(), 40);
}

TEST(TLxVioTcp, CloseFromAnotherThreadEndsACheckedReceive) {
  TMuteServer mute;
  TLxVioTcp vio("127.0.0.1", mute.Port());
  vio.SetTimeout(10);
  vio.Connect();
  TTestWaitCheck check;
  auto scope = check.Install();
  std::thread closer([&vio] {
    // Gives the receive below time to start waiting. Its own limit of ten seconds lies far above
    // the 3000 ms allowed, so a pass shows that Close ended it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    vio.Close();
  });
  uint8_t buf[10];
  auto start = Clock::now();
  EXPECT_EQ(vio.ReadNoWait(buf, 0, 10), 0);
  closer.join();
  EXPECT_LE(MsSince(start), 3000);
  // To the reader, a Close from another thread looks like the end of the stream: 0 bytes and no
  // error.
  EXPECT_EQ(vio.GetErrorCode(), 0) << vio.GetErrorText();
}

// ---- asynchronous receive

struct TAsyncReader {
  // Not owned; set it before BeginRead, since the callback calls EndRead through it.
  TLxVio* Vio = nullptr;
  // Starts at -1 to tell "no result yet" from a receive of 0 bytes. It also stays -1 when EndRead
  // throws.
  std::atomic<int32_t> Got{-1};
  std::atomic<int> Calls{0};
  std::string Error;
  TEvent Done{true, false};
  // Matches the callback's plain function type, so the reader comes in as the untyped first
  // argument. Exceptions are kept as text instead of leaving the callback. Done is signalled last,
  // so whoever waits for it finds Got and Error complete.
  static void OnData(void* self, void*) {
    auto* r = static_cast<TAsyncReader*>(self);
    ++r->Calls;
    try {
      r->Got = r->Vio->EndRead(nullptr);
    } catch (const std::exception& e) {
      r->Error = e.what();
    }
    r->Done.SetEvent();
  }
};

TEST(TLxVioAsync, CallbackRunsWhenDataArrives) {
  TScriptedPeer peer({Hold(), Send(Bytes("async")), Expect(1)});
  TLxVioTcp vio("127.0.0.1", peer.Port());
  vio.Connect();
  TAsyncReader reader;
  reader.Vio = &vio;
  uint8_t buf[16] = {};
  // Starts as a non-null value, so that the check below proves that BeginRead sets it to null.
  void* ar = reinterpret_cast<void*>(1);
  // Offset 2 and at most 10 bytes: the five bytes of "async" land in buf[2] to buf[6].
  vio.BeginRead(buf, 2, 10, {&reader, &TAsyncReader::OnData}, nullptr, ar);
  EXPECT_EQ(ar, nullptr);
  try {
    // One receive may be pending at a time. The peer still holds its data, so the first is surely
    // unfinished; it must survive the refusal and deliver its bytes later.
    vio.BeginRead(buf, 0, 1, {&reader, &TAsyncReader::OnData}, nullptr, ar);
    ADD_FAILURE() << "second BeginRead accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Input/Output error");
  }
  peer.Release();
  ASSERT_EQ(reader.Done.WaitFor(5000), wrSignaled);
  EXPECT_EQ(reader.Got.load(), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 2, 5), "async");
  EXPECT_EQ(reader.Calls.load(), 1);
  const uint8_t x = 'x';
  EXPECT_EQ(vio.Write(&x, 0, 1), 1);
  EXPECT_EQ(peer.Error(), "");
  // The reader and the buffer are destroyed before the transport, so the receive is shut down here
  // while both still exist.
  vio.Close();
}

TEST(TLxVioAsync, CloseEndsAPendingReceive) {
  TScriptedPeer peer({Expect(1)});  // sends nothing
  TLxVioTcp vio("127.0.0.1", peer.Port());
  vio.Connect();
  TAsyncReader reader;
  reader.Vio = &vio;
  uint8_t buf[4];
  void* ar = nullptr;
  // Noted before BeginRead, so that the receive thread can be found as the one not in this list.
  const std::vector<pid_t> before = ThreadIds();
  vio.BeginRead(buf, 0, 4, {&reader, &TAsyncReader::OnData}, nullptr, ar);
  // The receive thread is the new one; it waits for data.
  EXPECT_TRUE(WaitUntil([&before] {
    // Close must meet a receive that is really waiting; closing sooner could pass without testing
    // that.
    for (pid_t tid : ThreadIds())
      if (std::find(before.begin(), before.end(), tid) == before.end() && ThreadIsBlocked(tid)) return true;
    return false;
  }));
  auto start = Clock::now();
  vio.Close();  // joins the receive thread, which waits for data without limit
  EXPECT_LE(MsSince(start), 2000);
  // A receive ended by Close makes no callback. As the thread has been joined, the count can no
  // longer change.
  EXPECT_EQ(reader.Calls.load(), 0);
}

}  // namespace
