// Loopback peers for transport tests: a scripted peer that plays one
// connection step by step (for replies no real server gives), and a
// listener that accepts no connection at all (for connection time-outs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lxtest {

using TBytes = std::vector<uint8_t>;

// Bytes of a string literal (which may hold zero bytes: pass its size).
TBytes Bytes(const std::string& text);
// "05 01 00" -> {5, 1, 0}.
TBytes Hex(const std::string& hex);
std::string ToHex(const TBytes& bytes);

struct TPeerStep {
  enum TKind { skExpect, skSend, skPause, skHold, skClose } Kind;
  size_t Count = 0;  // skExpect: bytes to read
  TBytes Data;       // skSend
  int Ms = 0;        // skPause
};

TPeerStep Expect(size_t count);
TPeerStep Send(const TBytes& data);
TPeerStep Pause(int ms);
// Waits until the test calls Release (at most 20 s): for replies that must
// come after something the test does first.
TPeerStep Hold();
TPeerStep CloseConnection();

// Accepts one connection on 127.0.0.1 (or ::1) and runs the steps on its own
// thread; waits at most 5 s for each expected byte. After the last step it
// collects what else the client sends (until the client closes or 200 ms
// pass without data) as Extra.
class TScriptedPeer {
 public:
  explicit TScriptedPeer(std::vector<TPeerStep> steps, bool ipv6 = false);
  ~TScriptedPeer();
  TScriptedPeer(const TScriptedPeer&) = delete;
  TScriptedPeer& operator=(const TScriptedPeer&) = delete;

  uint16_t Port() const { return FPort; }
  // Waits for the script to end, then: the bytes of every Expect step in
  // order, what came after the script, and the first problem ("" when none).
  const TBytes& Received();
  const TBytes& Extra();
  const std::string& Error();
  // Lets the next Hold step go on (or the current one).
  void Release();

 private:
  void Run();
  void Join();
  bool WaitForRelease();
  std::vector<TPeerStep> FSteps;
  std::mutex FHoldLock;  // guards FReleases and FHoldsPassed
  std::condition_variable FHoldCond;
  int FReleases = 0;
  int FHoldsPassed = 0;
  int FListen = -1;
  uint16_t FPort = 0;
  std::thread FThread;
  TBytes FReceived;
  TBytes FExtra;
  std::string FError;
};

// A loopback port whose listen queue is full, so that a further connect is
// never answered (the kernel drops its SYN). Verified() tells whether a
// test connect really stayed pending on this machine.
class TSilentListener {
 public:
  TSilentListener();
  ~TSilentListener();
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;
  uint16_t Port() const { return FPort; }
  bool Verified() const { return FVerified; }

 private:
  int FListen = -1;
  std::vector<int> FFillers;
  uint16_t FPort = 0;
  bool FVerified = false;
};

// A loopback port with nothing listening on it (connects are refused).
uint16_t UnusedPort();

// A listener that accepts connections and never sends anything (for
// receive time-outs).
class TMuteServer {
 public:
  TMuteServer();
  ~TMuteServer();
  TMuteServer(const TMuteServer&) = delete;
  TMuteServer& operator=(const TMuteServer&) = delete;
  uint16_t Port() const { return FPort; }

 private:
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<int> FClients;
  std::thread FThread;
};

}  // namespace lxtest
