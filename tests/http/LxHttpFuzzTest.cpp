// The response parser under random and mutated replies: every reply ends
// in a response or an exception of the library's classes, never a crash or
// a hang (the AddressSanitizer build runs this too).
#include <gtest/gtest.h>

#include <random>

#include "HttpTestServer.h"
#include "transport/LxHttp.h"

using lxtest::THttpRecord;
using lxtest::THttpTestServer;

namespace {

// Well-formed replies that cover a counted body, chunks with an extension and a trailer, a
// redirect, a busy reply with a retry delay, and a body ended by the close. Starting from valid
// text lets a small edit reach the code behind the status line.
const char* const Seeds[] = {
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\nT: 1\r\n\r\n",
    "HTTP/1.0 302 Found\r\nLocation: /next\r\nSet-Cookie: a=1; b\r\n\r\n",
    "HTTP/1.1 503 Busy\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop",
    "HTTP/1.1 200 OK\r\n\r\nbody until the end",
    "HTTP/1.1 401 No\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
};

// Applies one to four edits, each working on the result of the one before. The string comes by
// value, so the seed stays as it was.
std::string Mutate(std::mt19937& rng, std::string s) {
  std::uniform_int_distribution<int> kind(0, 6), byte(0, 255);
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // An empty string gets position 0, since a modulo by zero is undefined. The position never
    // exceeds the size, so insert, erase and substr do not throw out_of_range.
    size_t at = s.empty() ? 0 : rng() % s.size();
    switch (kind(rng)) {
      case 0: if (!s.empty()) s[at] = static_cast<char>(byte(rng)); break;
      case 1: s.insert(at, 1, static_cast<char>(byte(rng))); break;
      case 2: s.erase(at, 1 + rng() % 8); break;
      case 3: s.resize(at); break;  // cut short
      case 4: s.insert(at, "\r\n"); break;
      // The product reaches about 4.3e15, which fits 64 bits but not 32, so a length or chunk size
      // can become far too large.
      case 5: s.insert(at, std::to_string(static_cast<int64_t>(rng()) * 1000003)); break;
      default: s.insert(at, s.substr(at, rng() % 64)); break;  // repeat a piece
    }
  }
  return s;
}

TEST(HttpFuzz, ResponseParserNeverCrashesOrHangs) {
  // The fixed seed repeats the same rounds, so a failure can be reproduced.
  std::mt19937 rng(20261219);
  std::string reply;
  std::mutex lock;  // guards reply
  // Closing after the reply ends bodies that have no length. The returned copy is made before the
  // lock is released.
  THttpTestServer server([&](const THttpRecord&, bool& close) {
    close = true;
    std::lock_guard<std::mutex> g(lock);
    return reply;
  });
  const int rounds = 1500;
  int responses = 0, failures = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string next;
    if (i % 10 == 9) {
      // Pure noise now and then.
      next.resize(rng() % 512);
      for (char& c : next) c = static_cast<char>(rng());
    } else {
      next = Mutate(rng, Seeds[rng() % (sizeof Seeds / sizeof Seeds[0])]);
    }
    {
      std::lock_guard<std::mutex> g(lock);
      reply = next;
    }
    TLxHttpWebRequest request(server.Url("/f"));
    request.SetReadWriteTimeout(2);
    // One redirection, one reconnection and a sleep that returns at once keep a mutated Location
    // or Retry-After from stretching a round.
    request.SetMaximumAutomaticRedirections(1);
    request.SetMaximumAutomaticReconnections(1);
    request.SetSleepProc([](uint32_t) {});
    try {
      auto response = request.GetResponse();
      // The body is read inside the try as well, because framing errors can show up after the
      // headers were accepted.
      response->ReadText(1 << 20);
      ++responses;
    } catch (const Exception&) {
      ++failures;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "foreign exception " << e.what() << " for reply of " << next.size() << " bytes";
    }
  }
  // A foreign exception raises neither counter, so it breaks this sum too.
  EXPECT_EQ(responses + failures, rounds);
  EXPECT_GT(responses, 0);
  EXPECT_GT(failures, 0);
}

}  // namespace
