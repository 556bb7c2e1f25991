// The HTTP support types: URL splitting, header and token lists, versions,
// header collections.
#include <gtest/gtest.h>

#include "transport/LxHttp.h"

namespace {

// The parts keep their delimiters: the scheme its ":", the port its leading ":", and parameters,
// query and fragment their ";", "?" and "#". User and password come without theirs. A missing path
// becomes "/", while a last segment counts as the file only if the path has a dot, so "/a/b" stays
// whole in Path.
TEST(TGtHttpParser, ParseURLForms) {
  struct {
    const char* Url;
    const char *Scheme, *User, *Password, *Host, *Port, *Path, *File, *Params, *Query, *Fragment;
  } cases[] = {
      {"http://user:pw@example.com:8080/dir/sub/page.php;type=a?x=1&y=2#top", "http:", "user", "pw", "example.com",
       ":8080", "/dir/sub/", "page.php", ";type=a", "?x=1&y=2", "#top"},
      {"https://example.com", "https:", "", "", "example.com", "", "/", "", "", "", ""},
      {"https://example.com/", "https:", "", "", "example.com", "", "/", "", "", "", ""},
      {"http://example.com/a/b", "http:", "", "", "example.com", "", "/a/b", "", "", "", ""},
      // A "." anywhere and a "/" make the last segment the file.
      {"http://h/a.b/c", "http:", "", "", "h", "", "/a.b/", "c", "", "", ""},
      {"example.com", "", "", "", "example.com", "", "/", "", "", "", ""},
      {"example.com/x/tunnel.php", "", "", "", "example.com", "", "/x/", "tunnel.php", "", "", ""},
      {"/only/a/path", "", "", "", "", "", "/only/a/path", "", "", "", ""},
      {"/script.php?a=r", "", "", "", "", "", "/", "script.php", "", "?a=r", ""},
      {"http://u@h:1/", "http:", "u", "", "h", ":1", "/", "", "", "", ""},
      {"http://[::1]:8443/t/", "http:", "", "", "[::1]", ":8443", "/t/", "", "", "", ""},
      {"http://[::1]/", "http:", "", "", "[::1]", "", "/", "", "", "", ""},
      {"ws://h:81", "ws:", "", "", "h", ":81", "/", "", "", "", ""},
      {"http://h?q#f", "http:", "", "", "h", "", "/", "", "", "?q", "#f"},
      // No "/" after the ":": not a scheme but a host and a port text.
      {"mailto:x", "", "", "", "mailto", ":x", "/", "", "", "", ""},
      {"ab", "", "", "", "ab", "", "/", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // The trace adds the URL to a failure message, which would otherwise show just the two
    // differing parts.
    SCOPED_TRACE(c.Url);
    TGtUrlParts p = TGtHttpParser::ParseURL(c.Url);
    EXPECT_EQ(p.Scheme, c.Scheme);
    EXPECT_EQ(p.User, c.User);
    EXPECT_EQ(p.Password, c.Password);
    EXPECT_EQ(p.Host, c.Host);
    EXPECT_EQ(p.Port, c.Port);
    EXPECT_EQ(p.Path, c.Path);
    EXPECT_EQ(p.File, c.File);
    EXPECT_EQ(p.Parameters, c.Params);
    EXPECT_EQ(p.Query, c.Query);
    EXPECT_EQ(p.Fragment, c.Fragment);
  }
}

// The constructor accepts these URLs and GetResponse refuses them, so the check has to sit before
// the connection is opened. GetExecuted staying false shows that the request did not count as
// sent.
TEST(TGtHttpParser, BadURLsAreRefusedByTheRequest) {
  // Control characters (CR and LF among them) in any part, and a port that
  // is not a number, never reach the wire.
  const char* bad[] = {"http://h/a\r\nX-Injected: 1", "http://h\n/", "http://h/?q=\x01", "http://h/#\x7f",
                       "http://us\ter:p@h/", "http://h:80x/", "http://h:99999/"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    TLxHttpWebRequest r(url);
    // The short timeout bounds the test should a URL get past the check and reach a connection
    // attempt.
    r.SetReadWriteTimeout(1);
    EXPECT_THROW(r.GetResponse(), Exception);
    EXPECT_FALSE(r.GetExecuted());
  }
  EXPECT_TRUE(TGtHttpParser::HasControlCharacter("a\rb"));
  // The two UTF-8 bytes of the accented letter have their high bit set and are negative as signed
  // chars, so a plain signed comparison with the space would wrongly take them for control
  // characters.
  EXPECT_FALSE(TGtHttpParser::HasControlCharacter("a b\xc3\xa9"));
}

// Encoding works byte by byte: letters, digits and "-", ".", "_", "~" stay, and other bytes become
// "%" with two uppercase hex digits. A space turns into "%20", not "+", and a two-byte UTF-8
// letter into two escapes.
TEST(TGtHttpParser, EncodeComponent) {
  EXPECT_EQ(TGtHttpParser::EncodeComponent("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(TGtHttpParser::EncodeComponent("::1"), "%3A%3A1");
  EXPECT_EQ(TGtHttpParser::EncodeComponent("a&b=c d/\xc3\xa9"), "a%26b%3Dc%20d%2F%C3%A9");
  EXPECT_EQ(TGtHttpParser::EncodeComponent("12_34-~"), "12_34-~");
}

// A header is split at its first colon and the value is trimmed, so "X:  a: b  " gives "X" and "a:
// b". A line with no colon is all name, with an empty value.
TEST(TGtHttpParser, SplitHeaderAndList) {
  struct {
    const char *Line, *Name, *Value;
  } headers[] = {{"Content-Length: 12", "Content-Length", "12"},
                 {"X:  a: b  ", "X", "a: b"},
                 {"NoColon", "NoColon", ""},
                 {"Empty:", "Empty", ""}};
  for (const auto& h : headers) {
    std::string name, value;
    TGtHttpParser::SplitHeader(h.Line, name, value);
    EXPECT_EQ(name, h.Name) << h.Line;
    EXPECT_EQ(value, h.Value) << h.Line;
  }
  using V = std::vector<std::string>;
  // An empty item between two separators is kept, but nothing is added after a trailing separator:
  // "a;" gives one item, and an empty text gives none.
  EXPECT_EQ(TGtHttpParser::SplitList(" a ; b;;c ", ';'), (V{"a", "b", "", "c"}));
  EXPECT_EQ(TGtHttpParser::SplitList("a;", ';'), (V{"a"}));
  EXPECT_EQ(TGtHttpParser::SplitList("", ';'), V{});
  // Tokens match without regard to case but must match as a whole, so "chunkedx" does not count as
  // "chunked".
  EXPECT_TRUE(TGtHttpParser::ContainsToken("chunked", "gzip, Chunked"));
  EXPECT_FALSE(TGtHttpParser::ContainsToken("chunked", "gzip, chunkedx"));
}

// A token that is found is replaced in place, one that is missing is appended after ", ", and an
// empty replacement removes it. Removing the last item takes the separator before it along, while
// removing the first takes just its comma, which is why "close, Upgrade" becomes " Upgrade" with
// the blank left. Matching ignores case, and the result has the spelling of the replacement.
TEST(TGtHttpParser, ReplaceToken) {
  struct {
    const char *List, *Token, *New, *Result;
  } cases[] = {
      {"close", "close", "", ""},
      {"", "keep-alive", "keep-alive", "keep-alive"},
      {"", "close", "", ""},
      {"Upgrade, close", "close", "", "Upgrade"},
      {"close, Upgrade", "close", "", " Upgrade"},
      {"close, Upgrade", "close", "keep-alive", "keep-alive, Upgrade"},
      {"Upgrade, close, x", "close", "keep-alive", "Upgrade, keep-alive, x"},
      {"Upgrade, close", "close", "keep-alive", "Upgrade, keep-alive"},
      {"Upgrade", "close", "keep-alive", "Upgrade, keep-alive"},
      {"Upgrade", "close", "", "Upgrade"},
      {"KEEP-ALIVE", "keep-alive", "keep-alive", "keep-alive"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TGtHttpParser::ReplaceToken(c.List, c.Token, c.New), c.Result)
        << c.List << " / " << c.Token << " / " << c.New;
}

// Two to four numeric parts are accepted. Parts not given read as -1 and are left out of the text
// again, so "2.3.4" has revision -1 and renders as it was written. The largest part tested is
// 134217727, which is 2^27 - 1; one more is refused below.
TEST(TGtVersion, ParseAndText) {
  struct {
    const char* Text;
    int32_t Major, Minor, Build, Revision;
    const char* Rendered;
  } good[] = {{"1.0", 1, 0, -1, -1, "1.0"},
              {"1.1", 1, 1, -1, -1, "1.1"},
              {"2.3.4", 2, 3, 4, -1, "2.3.4"},
              {"2.3.4.5", 2, 3, 4, 5, "2.3.4.5"},
              {"134217727.0", 134217727, 0, -1, -1, "134217727.0"}};
  for (const auto& c : good) {
    TGtVersion v;
    v.Parse(c.Text);
    EXPECT_EQ(v.GetMajor(), c.Major) << c.Text;
    EXPECT_EQ(v.GetMinor(), c.Minor) << c.Text;
    EXPECT_EQ(v.GetBuild(), c.Build) << c.Text;
    EXPECT_EQ(v.GetRevision(), c.Revision) << c.Text;
    EXPECT_EQ(v.ToString(), c.Rendered);
  }
  // These cover too few and too many parts, a non-digit, a number one above the limit, a leading
  // blank and a sign.
  for (const char* bad : {"1", "", "1.2.3.4.5", "1.x", "134217728.0", " 1.0", "-1.0"}) {
    TGtVersion v;
    // A try block is used in place of EXPECT_THROW because the message has to be compared as well.
    try {
      v.Parse(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "Invalid version format");
    }
  }
}

TEST(TGtWebHeaderCollection, RenderingAndProtectedNames) {
  TLxHttpWebRequest request("http://h/");
  // This is a reference to the request's own collection, which refuses names that the request
  // manages itself. Nothing is sent in this test.
  TGtWebRequestHeaderCollection& h = request.GetHeaders();
  h.Add("X-One", "1");
  h.Add("x-one", "2");  // repeated names stay, in order
  h.Add("X-Two", "");
  EXPECT_EQ(h.ToHttpText(), "X-One: 1\r\nx-one: 2\r\nX-Two: \r\n");
  EXPECT_EQ(h.ToStorageText(), "X-One=1\r\nx-one=2\r\nX-Two=\r\n");
  // The lookup ignores case and returns the first of the repeated entries, so the answer is "1"
  // and not "2".
  EXPECT_EQ(h.GetValue("X-ONE"), "1");
  // The names come in mixed case because the refusal must not depend on spelling; "Host" and
  // "host" both have to fail.
  for (const char* name : {"Host", "host", "Content-Length", "Connection", "User-Agent", "Transfer-Encoding",
                           "Proxy-Connection", "Port"}) {
    try {
      h.Add(name, "x");
      ADD_FAILURE() << name;
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetMessage(),
                std::string("The '") + name + "' header must be modified using the appropriate property or method");
    }
  }
  // Header injection through a custom header.
  EXPECT_THROW(h.Add("X-Evil", "a\r\nHost: other"), HttpException);
  EXPECT_THROW(h.Add("X-Evil\r\nHost", "a"), HttpException);
  // A colon in a name would move the split: "X:Evil" with the value "a" would be read by the peer
  // as header "X" with the value "Evil: a".
  EXPECT_THROW(h.Add("X:Evil", "a"), HttpException);
  // The refused calls must leave no partial entry behind, so the three headers added first are
  // still the whole collection.
  EXPECT_EQ(h.Count(), 3);

  TGtWebHeaderCollection stored;
  // Stored lines may end in CRLF or a bare LF and are split at the first "=", so "B=x=y" gives key
  // "B" and value "x=y". A line without "=" becomes a key with an empty value, and the final line
  // end adds no entry.
  stored.LoadFromStorageText("A=1\r\nB=x=y\nplain line\r\n");
  ASSERT_EQ(stored.Count(), 3);
  EXPECT_EQ(stored.GetKey(1), "B");
  EXPECT_EQ(stored.GetValueFromIndex(1), "x=y");
  EXPECT_EQ(stored.GetKey(2), "plain line");
  EXPECT_EQ(stored.GetValueFromIndex(2), "");
}

// The setters mostly just record values, and GetResponse checks whether they fit together. The
// address is on the loopback interface and nothing is started there; the exact messages show that
// the checks come before any connect error.
TEST(TLxHttpWebRequest, SettersAndBodyChecks) {
  {
    TLxHttpWebRequest r("  http://127.0.0.1:1/  ");
    EXPECT_EQ(r.GetRequestUri(), "http://127.0.0.1:1/");
    // Setting a length counts as announcing a body even when it is 0, and the method is still the
    // default GET, so the request is refused. The status code stays 0 because no reply was
    // received.
    r.SetContentLength(0);
    try {
      r.GetResponse();
      ADD_FAILURE();
    } catch (const HttpException& e) {
      EXPECT_EQ(e.GetMessage(), "Cannot send a content-body with the GET verb-type");
      EXPECT_EQ(e.GetStatusCode(), 0);
    }
  }
  struct {
    const char* Name;
    std::function<void(TLxHttpWebRequest&)> Setup;
    const char* Message;
  } cases[] = {
      {"post without length", [](TLxHttpWebRequest& r) { r.SetMethod(rmPOST); },
       "ContentLength must be set for POST or PUT requests"},
      {"short body",
       [](TLxHttpWebRequest& r) {
         r.SetMethod(rmPUT);
         r.SetContentLength(10);
         uint8_t b[4] = {};
         // Four of the ten announced bytes are written, so the body is incomplete when GetResponse
         // runs.
         r.WriteBuffer(b, 0, 4);
       },
       "You must write ContentLength bytes to the request buffer before calling GetResponse"},
      {"chunked without source",
       [](TLxHttpWebRequest& r) {
         r.SetMethod(rmPOST);
         r.SetSendChunked(true);
       },
       "RequestStream must be assigned when SendChunked is set"},
      {"transfer encoding without chunked",
       [](TLxHttpWebRequest& r) {
         r.SetMethod(rmPOST);
         r.SetContentLength(0);
         r.SetTransferEncoding("chunked");
       },
       "SendChunked must be set when TransferEncoding is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own request, so settings from an earlier case cannot cause the expected
    // message.
    TLxHttpWebRequest r("http://127.0.0.1:1/");
    c.Setup(r);
    try {
      r.GetResponse();
      ADD_FAILURE();
    } catch (const HttpException& e) {
      EXPECT_EQ(e.GetMessage(), c.Message);
    }
  }
  TLxHttpWebRequest r("http://h/");
  r.SetSendChunked(true);
  uint8_t b[1] = {};
  // A chunked body is taken from the request stream, so writing to the buffer is refused at once
  // and not first in GetResponse.
  EXPECT_THROW(r.WriteBuffer(b, 0, 1), HttpException);
  try {
    // This conflict is caught in the setter, with an ArgumentException, because chunked sending
    // was switched on above.
    r.SetTransferEncoding("binary");
    ADD_FAILURE();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.GetMessage(), "TransferEncoding can not be 'binary' when SendChunked is set");
  }
  // The scheme is passed with its colon, as ParseURL returns it, and in any case. An unknown
  // scheme falls back to 80.
  EXPECT_EQ(TLxHttpWebRequest::DefaultPort("HTTPS:"), 443);
  EXPECT_EQ(TLxHttpWebRequest::DefaultPort("ldap:"), 389);
  EXPECT_EQ(TLxHttpWebRequest::DefaultPort("other:"), 80);
}

}  // namespace
