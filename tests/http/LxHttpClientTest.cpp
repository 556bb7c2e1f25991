// The HTTP client against a scripted HTTP server: redirects, retries after
// gateway errors, chunked bodies, authorisation, proxies, keep-alive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "HttpTestServer.h"
#include "transport/LxHttp.h"

using lxtest::HttpReply;
using lxtest::THttpRecord;
using lxtest::THttpTestServer;

namespace {

// A request that records its sleeps instead of sleeping.
struct TRequest {
  std::unique_ptr<TLxHttpWebRequest> R;
  std::vector<uint32_t> Sleeps;
  explicit TRequest(const std::string& url) : R(std::make_unique<TLxHttpWebRequest>(url)) {
    R->SetReadWriteTimeout(5);
    R->SetSleepProc([this](uint32_t ms) { Sleeps.push_back(ms); });
  }
  TLxHttpWebRequest* operator->() { return R.get(); }
};

HttpException Failure(TRequest& r) {
  try {
    r->GetResponse();
  } catch (const HttpException& e) {
    return e;
  }
  ADD_FAILURE() << "no HttpException";
  return HttpException("");
}

TEST(HttpClient, StatusLineHeadersAndBody) {
  THttpTestServer server([](const THttpRecord&, bool&) {
    return HttpReply("200 Fine Thanks", "hello", "Set-Cookie: a=1; b=2\r\nX-Any:  v  \r\n");
  });
  TRequest r(server.Url("/p/q.txt?x=1"));
  auto response = r->GetResponse();
  EXPECT_EQ(response->GetStatusCode(), 200);
  EXPECT_EQ(response->GetStatusDescription(), "Fine Thanks");
  EXPECT_EQ(response->GetProtocolVersion().ToString(), "1.1");
  EXPECT_EQ(response->GetHeaders().GetValue("x-any"), "v");
  EXPECT_EQ(response->GetCookies(), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(response->GetContentLength(), 5);
  EXPECT_EQ(response->ReadAsString(), "hello");
  EXPECT_FALSE(response->HasMoreData(0));
  EXPECT_EQ(response->GetResponseUri(), server.Url("/p/q.txt?x=1"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/p/q.txt?x=1");
  EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(requests[0].Header("Connection"), "keep-alive");
  EXPECT_FALSE(requests[0].Has("Authorization"));
}

TEST(HttpClient, ErrorStatusesCarryTheirBody) {
  THttpTestServer server([](const THttpRecord& r, bool&) {
    if (r.Target == "/404") return HttpReply("404 Not Found", "no such page");
    if (r.Target == "/chunked500")
      return std::string("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nbad\r\n0\r\n\r\n");
    return HttpReply("401 Unauthorized", "who are you", "WWW-Authenticate: Basic realm=\"x\"\r\n");
  });
  struct {
    const char* Path;
    int32_t Status;
    const char *Description, *Body;
  } cases[] = {{"/404", 404, "Not Found", "no such page"},
               {"/chunked500", 500, "Oops", "bad"},
               {"/401", 401, "Unauthorized", "who are you"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TRequest r(server.Url(c.Path));
    HttpException e = Failure(r);
    EXPECT_EQ(e.GetStatusCode(), c.Status);
    EXPECT_EQ(e.GetMessage(), c.Description);
    EXPECT_EQ(e.GetServerMessage(), c.Body);
    EXPECT_EQ(r->GetLastStatusCode(), c.Status);
    EXPECT_FALSE(r->GetExecuted());
  }
  // With an authentication handler the 401 response comes back.
  TRequest r(server.Url("/401"));
  int asked = 0;
  r->OnAuthenticationNeeded = [&asked](TObject*) { ++asked; };
  auto response = r->GetResponse();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(response->GetStatusCode(), 401);
  EXPECT_EQ(response->ReadAsString(), "who are you");
}

TEST(HttpClient, Redirects) {
  THttpTestServer other([](const THttpRecord&, bool&) { return HttpReply("200 OK", "elsewhere"); });
  std::string otherUrl = other.Url("/landed");
  THttpTestServer server([&](const THttpRecord& r, bool&) {
    if (r.Target.rfind("/loop/", 0) == 0) {
      int n = std::stoi(r.Target.substr(6));
      return HttpReply("302 Found", "", "Location: /loop/" + std::to_string(n + 1) + "\r\n");
    }
    if (r.Target == "/three") return HttpReply("301 Moved", "", "Location: /two\r\n");
    if (r.Target == "/two") return HttpReply("307 Again", "", "Location: /one\r\n");
    if (r.Target == "/none") return HttpReply("302 Nowhere");
    if (r.Target == "/proxy") return HttpReply("305 Use Proxy", "", "Location: http://127.0.0.1:1/\r\n");
    if (r.Target == "/away") return HttpReply("302 Away", "", "Location: " + otherUrl + "\r\n");
    return HttpReply("200 OK", "arrived " + r.Target);
  });
  {
    TRequest r(server.Url("/three"));
    auto response = r->GetResponse();
    EXPECT_EQ(response->ReadAsString(), "arrived /one");
    EXPECT_EQ(response->GetResponseUri(), server.Url("/one"));
  }
  {
    // The default limit is 50: the 51st redirect in a row fails.
    size_t before = server.Requests().size();
    TRequest r(server.Url("/loop/0"));
    HttpException e = Failure(r);
    EXPECT_EQ(e.GetStatusCode(), 302);
    EXPECT_EQ(server.Requests().size() - before, 51u);
    EXPECT_EQ(server.Requests().back().Target, "/loop/50");
  }
  {
    TRequest r(server.Url("/loop/0"));
    r->SetMaximumAutomaticRedirections(3);
    EXPECT_EQ(Failure(r).GetStatusCode(), 302);
  }
  for (const char* path : {"/none", "/proxy"}) {
    SCOPED_TRACE(path);
    TRequest r(server.Url(path));
    HttpException e = Failure(r);
    EXPECT_EQ(e.GetStatusCode(), path[1] == 'p' ? 305 : 302);
  }
  {
    // A Location equal to the current address.
    std::string url;
    THttpTestServer loop([&url](const THttpRecord&, bool&) { return HttpReply("303 Same", "", "Location: " + url + "\r\n"); });
    url = loop.Url("/same");
    TRequest r(url);
    EXPECT_EQ(Failure(r).GetStatusCode(), 303);
    EXPECT_EQ(loop.Requests().size(), 1u);
  }
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
  THttpTestServer other([](const THttpRecord&, bool&) { return HttpReply("200 OK", "other"); });
  std::string otherUrl = other.Url("/landed");
  THttpTestServer server([&](const THttpRecord& r, bool&) {
    if (r.Target == "/away") return HttpReply("302 Away", "", "Location: " + otherUrl + "\r\n");
    if (r.Target == "/near") return HttpReply("302 Near", "", "Location: /here\r\n");
    return HttpReply("200 OK", "here");
  });
  // Over plain http only when asked for.
  {
    TRequest r(server.Url("/here"));
    r->GetCredentials().SetUserName("user");
    r->GetCredentials().SetPassword("secret");
    HttpException e = Failure(r);
    EXPECT_EQ(e.GetStatusCode(), 0);
    EXPECT_NE(e.GetMessage().find("plain http"), std::string::npos);
    TRequest inUrl("http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/here");
    EXPECT_THROW(inUrl->GetResponse(), HttpException);
    EXPECT_TRUE(server.Requests().empty());
  }
  for (const char* path : {"/near", "/away"}) {
    SCOPED_TRACE(path);
    TRequest r(server.Url(path));
    r->SetAllowCredentialsOverHttp(true);
    r->GetCredentials().SetUserName("user");
    r->GetCredentials().SetPassword("secret");
    r->GetCookies() = {"session=1"};
    auto response = r->GetResponse();
    EXPECT_EQ(response->GetStatusCode(), 200);
  }
  auto here = server.Requests();
  ASSERT_EQ(here.size(), 3u);
  for (const auto& q : here) {
    EXPECT_EQ(q.Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=") << q.Target;
    EXPECT_EQ(q.Header("Cookie"), "session=1") << q.Target;
  }
  auto there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].Has("Authorization"));
  EXPECT_FALSE(there[0].Has("Cookie"));
}

TEST(HttpClient, ServiceUnavailableAndBadGateway) {
  std::atomic<int> count{0};
  THttpTestServer server([&count](const THttpRecord& r, bool&) {
    int n = ++count;
    if (r.Target == "/wait2") return n == 1 ? HttpReply("503 Busy", "", "Retry-After: 2\r\n") : HttpReply("200 OK", "x");
    if (r.Target == "/wait20") return HttpReply("503 Busy", "", "Retry-After: 20\r\n");
    if (r.Target == "/noretry") return HttpReply("503 Busy");
    if (r.Target == "/gateway3") return n <= 3 ? HttpReply("502 Bad Gateway") : HttpReply("200 OK", "x");
    return HttpReply(r.Target == "/timeout" ? "504 Gateway Timeout" : "502 Bad Gateway");
  });
  struct {
    const char* Path;
    int32_t Failure;  // 0: succeeds
    std::vector<uint32_t> Sleeps;
  } cases[] = {
      {"/wait2", 0, {2000}},
      {"/wait20", 503, {}},
      {"/noretry", 503, {}},
      {"/gateway3", 0, {1000, 2000, 3000}},
      {"/always", 502, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}},
      {"/timeout", 504, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    count = 0;
    TRequest r(server.Url(c.Path));
    r->SetReadWriteTimeout(15);
    if (c.Failure) {
      EXPECT_EQ(Failure(r).GetStatusCode(), c.Failure);
    } else {
      EXPECT_EQ(r->GetResponse()->ReadAsString(), "x");
    }
    EXPECT_EQ(r.Sleeps, c.Sleeps);
  }
  // The 11th 502 in a row fails: 11 requests went out.
  count = 0;
  TRequest r(server.Url("/always"));
  Failure(r);
  EXPECT_EQ(count.load(), 11);
}

TEST(HttpClient, ChunkedBodies) {
  std::map<std::string, std::string> bodies = {
      {"/one", "4\r\nabcd\r\n0\r\n\r\n"},
      {"/many", "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"/badcrlf", "4\r\nabcdxy0\r\n\r\n"},
      {"/badsize", "zz\r\nabcd\r\n0\r\n\r\n"},
      {"/short", "10\r\nabc"},
      {"/huge", "FFFFFFFFFFFFFFFFFF\r\nabc\r\n"},
      {"/emptyline", "\r\n"},
  };
  THttpTestServer server([&bodies](const THttpRecord& r, bool& close) {
    close = true;
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + bodies[r.Target];
  });
  {
    TRequest r(server.Url("/one"));
    auto response = r->GetResponse();
    EXPECT_TRUE(response->GetChunked());
    uint8_t buffer[16];
    EXPECT_EQ(response->Read(buffer, 0, 16), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    EXPECT_EQ(response->Read(buffer, 0, 16), 0);
    EXPECT_FALSE(response->GetChunked());
  }
  {
    TRequest r(server.Url("/many"));
    auto response = r->GetResponse();
    uint8_t buffer[64];
    // One call never crosses a chunk boundary.
    EXPECT_EQ(response->Read(buffer, 0, 64), 3);
    EXPECT_EQ(response->ReadAsString(), "0123456789");
    EXPECT_EQ(response->GetHeaders().GetValue("X-Trailer"), "t");
  }
  {
    TRequest r(server.Url("/emptyline"));
    EXPECT_EQ(r->GetResponse()->ReadAsString(), "");
  }
  struct {
    const char* Path;
    const char* Message;
  } bad[] = {{"/badcrlf", "Protocol error: message is invalid"},
             {"/short", "Protocol error: message length is invalid"},
             {"/huge", "Protocol error: message length is invalid"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Path);
    TRequest r(server.Url(c.Path));
    auto response = r->GetResponse();
    try {
      response->ReadAsString();
      ADD_FAILURE();
    } catch (const HttpException& e) {
      EXPECT_EQ(e.GetMessage(), c.Message);
    }
  }
  TRequest r(server.Url("/badsize"));
  EXPECT_THROW(r->GetResponse()->ReadAsString(), EConvertError);
}

TEST(HttpClient, ResponsesThatAreNotHttp) {
  std::map<std::string, std::string> replies = {
      {"/garbage", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"/version", "HTTP/x.y 200 OK\r\n\r\n"},
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"/nocode", "HTTP/1.1 abc\r\nContent-Length: 0\r\n\r\n"},
  };
  THttpTestServer server([&replies](const THttpRecord& r, bool& close) {
    close = true;
    return replies[r.Target];
  });
  struct {
    const char* Path;
    const char* Class;
  } cases[] = {{"/garbage", "HttpException"}, {"/version", "EConvertError"}, {"/cut", "SocketException"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TRequest r(server.Url(c.Path));
    try {
      r->GetResponse();
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.ClassName(), c.Class) << e.GetMessage();
    }
  }
  TRequest r(server.Url("/nocode"));
  EXPECT_EQ(r->GetResponse()->GetStatusCode(), 0);
}

TEST(HttpClient, RequestTextIsEncodedAndCannotBeInjected) {
  THttpTestServer server([](const THttpRecord& r, bool&) { return HttpReply("200 OK", r.Body); });
  {
    TRequest r(server.Url("/caf\xc3\xa9 x/\"q\"?a=b c"));
    r->GetResponse();
    EXPECT_EQ(server.Requests().back().Target, "/caf%C3%A9+x/%22q%22?a=b+c");
  }
  struct {
    const char* Name;
    std::function<void(TLxHttpWebRequest&)> Setup;
  } cases[] = {
      {"user agent", [](TLxHttpWebRequest& r) { r.SetUserAgent("a\r\nX-Evil: 1"); }},
      {"host", [](TLxHttpWebRequest& r) { r.SetHost("h\nX: y"); }},
      {"content type", [](TLxHttpWebRequest& r) {
         r.SetMethod(rmPOST);
         r.SetContentLength(0);
         r.SetContentType("text/plain\r\n\r\nGET / HTTP/1.1");
       }},
      {"referer", [](TLxHttpWebRequest& r) { r.SetReferer("x\ry"); }},
      {"password", [](TLxHttpWebRequest& r) { r.GetCookies() = {"a\r\nb"}; }},
  };
  size_t before = server.Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRequest r(server.Url("/x"));
    c.Setup(*r.R);
    EXPECT_THROW(r->GetResponse(), HttpException);
  }
  EXPECT_EQ(server.Requests().size(), before);
  // A body goes out with its length.
  TRequest post(server.Url("/post"));
  post->SetMethod(rmPOST);
  std::string data(40000, 'z');
  post->SetContentLength(static_cast<int64_t>(data.size()));
  post->WriteBuffer(reinterpret_cast<const uint8_t*>(data.data()), 0, static_cast<int32_t>(data.size()));
  EXPECT_EQ(post->GetResponse()->ReadAsString(), data);
  EXPECT_EQ(server.Requests().back().Header("Content-Length"), "40000");
}

TEST(HttpClient, ProxyPreambleAndProxyCredentials) {
  // The scripted server plays the proxy: CONNECT opens the "tunnel", and the
  // request that follows on the same connection reaches the same server.
  THttpTestServer proxy([](const THttpRecord& r, bool&) {
    if (r.Method == "CONNECT") {
      if (r.Header("Proxy-Authorization") != "Basic cHJveHk6cHc=")
        return HttpReply("407 Proxy Authentication Required", "login first");
      return std::string("HTTP/1.1 200 Connection established\r\n\r\n");
    }
    return HttpReply("200 OK", "through");
  });
  {
    TRequest r("http://origin.invalid:8080/page");
    r->GetProxy().SetAddress("127.0.0.1");
    r->GetProxy().SetPort(proxy.Port());
    HttpException e = Failure(r);
    EXPECT_EQ(e.GetStatusCode(), 407);
    EXPECT_EQ(e.GetServerMessage(), "login first");
  }
  TRequest r("http://origin.invalid:8080/page");
  r->GetProxy().SetAddress("127.0.0.1");
  r->GetProxy().SetPort(proxy.Port());
  r->GetProxy().GetCredentials().SetUserName("proxy");
  r->GetProxy().GetCredentials().SetPassword("pw");
  EXPECT_EQ(r->GetResponse()->ReadAsString(), "through");
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Method, "CONNECT");
  EXPECT_EQ(requests[1].Target, "origin.invalid:8080");
  EXPECT_EQ(requests[1].Header("Port"), "8080");
  EXPECT_EQ(requests[1].Header("Proxy-Connection"), "keep-alive");
  EXPECT_FALSE(requests[1].Has("Cache-Control"));
  // The proxy's password never goes through the tunnel to the server.
  EXPECT_EQ(requests[2].Method, "GET");
  EXPECT_EQ(requests[2].Target, "/page");
  EXPECT_EQ(requests[2].Header("Host"), "origin.invalid:8080");
  EXPECT_FALSE(requests[2].Has("Proxy-Authorization"));
  EXPECT_FALSE(requests[2].Has("Port"));
  EXPECT_EQ(requests[2].Connection, requests[1].Connection);
}

TEST(HttpClient, KeepAliveAndConnectionClose) {
  std::atomic<bool> closeEach{false};
  THttpTestServer server([&closeEach](const THttpRecord& r, bool& close) {
    close = closeEach.load();
    return HttpReply("200 OK", "n" + r.Target, close ? "Connection: close\r\n" : "");
  });
  {
    TRequest r(server.Url("/a"));
    r->SetKeepAlive(false);
    r->GetResponse();
    EXPECT_EQ(server.Requests().back().Header("Connection"), "close");
  }
  // Pooled keep-alive connections: one link for several requests.
  int before = server.Connections();
  for (int i = 0; i < 3; ++i) {
    TRequest r(server.Url("/k" + std::to_string(i)));
    r->SetConnectionGroupName("tests");
    auto response = r->GetResponse();
    EXPECT_EQ(response->ReadAsString(), "n/k" + std::to_string(i));
    EXPECT_EQ(server.Requests().back().Header("Connection"), "keep-alive");
  }
  EXPECT_EQ(server.Connections() - before, 1);
  // A server that answers "Connection: close": its link is not kept, so
  // the next pooled request opens a new one at once, without a retry.
  closeEach = true;
  for (int i = 0; i < 3; ++i) {
    TRequest r(server.Url("/c" + std::to_string(i)));
    r->SetConnectionGroupName("tests");
    EXPECT_EQ(r->GetResponse()->ReadAsString(), "n/c" + std::to_string(i));
    EXPECT_TRUE(r.Sleeps.empty());
  }
  EXPECT_EQ(server.Connections() - before, 3);
  // A pooled link the server dropped without saying so: the request goes
  // out again on a new link after the retry pause.
  closeEach = false;
  THttpTestServer dropper([](const THttpRecord&, bool& close) {
    close = true;
    return HttpReply("200 OK", "once");
  });
  for (int i = 0; i < 2; ++i) {
    TRequest r(dropper.Url("/d"));
    r->SetConnectionGroupName("tests");
    EXPECT_EQ(r->GetResponse()->ReadAsString(), "once");
    EXPECT_EQ(r.Sleeps, i == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{1000});
  }
  EXPECT_EQ(dropper.Connections(), 2);
  TGtConnectionPoolManager::Shutdown();
}

TEST(HttpClient, AbortFromAnotherThreadEndsAWaitingRequest) {
  std::atomic<bool> release{false};
  THttpTestServer server([&release](const THttpRecord&, bool&) {
    for (int i = 0; i < 100 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return HttpReply("200 OK", "late");
  });
  TRequest r(server.Url("/slow"));
  r->SetReadWriteTimeout(20);
  std::thread aborter([&r] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r->Abort();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(r->GetResponse(), SocketException);
  aborter.join();
  release = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(r->GetExecuted());
}

}  // namespace
