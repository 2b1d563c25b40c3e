// sarvik_http_request against the Python HTTP peer: methods, redirects by method, and the
// options (body_only, timeout_ms, connect_timeout_ms, max_body_bytes, max_redirects).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http_peers.h"
#include "tcp/tcp_test_util.h"

namespace {

using namespace sarvik::test;

class HttpRequest : public ::testing::Test {
 protected:
  void SetUp() override { ctx = sarvik_init(); }
  void TearDown() override { sarvik_shutdown(ctx); }

  SarvikHandle request(const std::string& method, const std::string& url,
                       const std::string& body = "", const std::string& options = "",
                       const std::string& headers = "") {
    return sarvik_http_request(ctx, method.c_str(), url.c_str(), headers.c_str(),
                               reinterpret_cast<const uint8_t*>(body.data()),
                               static_cast<uint32_t>(body.size()), options.c_str());
  }

  ::SarvikContext* ctx = nullptr;
  HttpPeer peer;
};

// The first line of the peer's echo (the request line it got), and the body after its blank line.
std::string request_line(const std::string& echo) { return echo.substr(0, echo.find('\n')); }
std::string echoed_body(const std::string& echo) {
  std::size_t at = echo.find("\n\n");
  return at == std::string::npos ? "?" : echo.substr(at + 2);
}

TEST_F(HttpRequest, EveryMethodGoesOutAsGivenWithItsBody) {
  struct Case {
    std::string method;
    std::string body;
    std::string line;
    std::string echoed;
  };
  const std::vector<Case> cases = {
      {"GET", "", "GET /echo HTTP/1.1", ""},
      {"POST", "", "POST /echo HTTP/1.1", ""},
      {"PUT", "put body", "PUT /echo HTTP/1.1", "put body"},
      {"PATCH", "{\"a\":1}", "PATCH /echo HTTP/1.1", "{\"a\":1}"},
      {"DELETE", "", "DELETE /echo HTTP/1.1", ""},
      {"PURGE", "", "PURGE /echo HTTP/1.1", ""},
      {"GET", "a body on a GET", "GET /echo HTTP/1.1", "a body on a GET"},
  };
  for (const Case& c : cases) {
    Ending seen = until_end(ctx, request(c.method, peer.url("/echo"), c.body));
    ASSERT_FALSE(seen.error()) << c.method << ": " << *seen.error();
    ASSERT_EQ(seen.payloads.size(), 3u) << c.method;
    EXPECT_EQ(seen.payloads[0], "200 OK");
    EXPECT_EQ(request_line(seen.payloads[2]), c.line);
    EXPECT_EQ(echoed_body(seen.payloads[2]), c.echoed) << c.method;
    EXPECT_TRUE(seen.closed());
  }
}

// While one request is held open the context's client stays busy and the handles of finished
// transfers are kept for the next ones: none of a request's method, body, headers or limits may
// reach a later request.
TEST_F(HttpRequest, LaterRequestsInheritNothingFromEarlierOnes) {
  SarvikHandle held = request("GET", peer.url("/hang"));
  ASSERT_TRUE(peer.proc.wait_line("WAITING /hang"));
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string options;
    std::string headers;
    std::string line;  // the request line the peer saw; empty where the answer is not an echo
    std::string want;  // the echoed body, or the whole body; "ERROR" for a failure
  };
  const std::vector<Case> cases = {
      {"PUT", "/echo", "put body", "", "X-Only-Here: 1", "PUT /echo HTTP/1.1", "put body"},
      {"GET", "/echo", "", "", "", "GET /echo HTTP/1.1", ""},
      {"POST", "/echo", "post body", "", "", "POST /echo HTTP/1.1", "post body"},
      {"GET", "/echo", "", "", "", "GET /echo HTTP/1.1", ""},
      {"HEAD", "/hello", "", "", "", "", ""},
      {"GET", "/hello", "", "", "", "", "hello"},
      {"GET", "/big/5000", "", "max_body_bytes=100", "", "", "ERROR"},
      {"GET", "/big/5000", "", "", "", "", std::string(5000, 'x')},
      {"DELETE", "/echo", "", "", "", "DELETE /echo HTTP/1.1", ""},
      {"GET", "/echo", "", "", "", "GET /echo HTTP/1.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Ending seen = until_end(ctx, request(c.method, peer.url(c.path), c.body, c.options, c.headers));
    if (c.want == "ERROR") {
      EXPECT_TRUE(seen.error()) << seen.joined();
      continue;
    }
    ASSERT_FALSE(seen.error()) << *seen.error();
    ASSERT_EQ(seen.payloads.size(), 3u);
    EXPECT_EQ(seen.payloads[0], "200 OK");
    if (c.line.empty()) {
      EXPECT_EQ(seen.payloads[2], c.want);
      continue;
    }
    const std::string& echo = seen.payloads[2];
    EXPECT_EQ(request_line(echo), c.line);
    EXPECT_EQ(echoed_body(echo), c.want);
    const std::string head = echo.substr(0, echo.find("\n\n"));
    EXPECT_EQ(head.find("x-only-here") != std::string::npos, !c.headers.empty()) << head;
    // Every method but GET and HEAD sends a body, if only an empty one.
    EXPECT_EQ(head.find("Content-Length") != std::string::npos, c.method != "GET") << head;
  }
  sarvik_close(ctx, held);
  EXPECT_TRUE(peer.proc.wait_line("CLOSED /hang", 5s));
}

TEST_F(HttpRequest, HeadGetsTheHeadAndAnEmptyBody) {
  Ending seen = until_end(ctx, request("HEAD", peer.url("/hello")));
  ASSERT_FALSE(seen.error()) << *seen.error();
  ASSERT_EQ(seen.payloads.size(), 3u);
  EXPECT_EQ(seen.payloads[0], "200 OK");
  EXPECT_NE(seen.payloads[1].find("content-length:5\n"), std::string::npos) << seen.payloads[1];
  EXPECT_EQ(seen.payloads[2], "");
  EXPECT_TRUE(seen.closed());
}

TEST_F(HttpRequest, PlainOptionsGiveWhatTheSimpleCallsGive) {
  Ending simple =
      until_end(ctx, sarvik_simple_http_get(ctx, peer.url("/hello").c_str(), "x-a: 1", false));
  Ending ours = until_end(ctx, request("GET", peer.url("/hello"), "", "", "x-a: 1"));
  ASSERT_EQ(simple.payloads.size(), 3u);
  // The date header differs between the two answers; the rest must not.
  EXPECT_EQ(ours.payloads[0], simple.payloads[0]);
  EXPECT_EQ(ours.payloads[2], simple.payloads[2]);
  EXPECT_EQ(ours.closed(), simple.closed());
  Ending body_only = until_end(ctx, request("GET", peer.url("/hello"), "", "body_only=on"));
  EXPECT_EQ(body_only.payloads, std::vector<std::string>{"hello"});
  EXPECT_TRUE(body_only.closed());
}

TEST_F(HttpRequest, RedirectsKeepOrChangeTheMethodAsBrowsersDo) {
  auto to_echo = [&](int code) {
    return peer.url("/to/" + std::to_string(code) + "?" + peer.url("/echo"));
  };
  struct Case {
    std::string method;
    int code;
    std::string line;
    std::string echoed;
  };
  const std::vector<Case> cases = {
      {"PUT", 303, "GET /echo HTTP/1.1", ""},
      {"PUT", 307, "PUT /echo HTTP/1.1", "data"},
      {"PUT", 302, "PUT /echo HTTP/1.1", "data"},
      {"POST", 302, "GET /echo HTTP/1.1", ""},
      {"DELETE", 301, "DELETE /echo HTTP/1.1", "data"},
      {"PATCH", 308, "PATCH /echo HTTP/1.1", "data"},
  };
  for (const Case& c : cases) {
    Ending seen = until_end(ctx, request(c.method, to_echo(c.code), "data", "body_only=on"));
    ASSERT_FALSE(seen.error()) << c.method << c.code << ": " << *seen.error();
    ASSERT_EQ(seen.payloads.size(), 1u);
    EXPECT_EQ(request_line(seen.payloads[0]), c.line) << c.method << " " << c.code;
    EXPECT_EQ(echoed_body(seen.payloads[0]), c.echoed) << c.method << " " << c.code;
  }
}

TEST_F(HttpRequest, MaxRedirects) {
  struct Case {
    std::string options;
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"max_redirects=3", "/redirect/3", true},
      {"max_redirects=2", "/redirect/3", false},
      {"max_redirects=0", "/redirect/1", false},
      {"max_redirects=0", "/redirect/0", true},
      {"", "/redirect/10", true},
      {"", "/redirect/11", false},
  };
  for (const Case& c : cases) {
    Ending seen =
        until_end(ctx, request("GET", peer.url(c.path), "", c.options + "\nbody_only=on"));
    if (c.ok) {
      EXPECT_EQ(seen.payloads, std::vector<std::string>{"done"}) << c.options << " " << c.path;
    } else {
      ASSERT_TRUE(seen.error()) << c.options << " " << c.path;
      EXPECT_NE(seen.error()->find("error following redirect for url ("), std::string::npos);
      EXPECT_NE(seen.error()->find("): too many redirects"), std::string::npos) << *seen.error();
    }
  }
}

TEST_F(HttpRequest, MaxBodyBytes) {
  Ending fits =
      until_end(ctx, request("GET", peer.url("/big/100000"), "", "max_body_bytes=100000"));
  ASSERT_EQ(fits.payloads.size(), 3u);
  EXPECT_EQ(fits.payloads[2], std::string(100000, 'x'));
  SarvikHandle h = request("GET", peer.url("/big/100000"), "", "max_body_bytes=99999");
  Ending over = until_end(ctx, h);
  ASSERT_TRUE(over.error());
  EXPECT_EQ(*over.error(), "Space limit exceeded: response body longer than 99999 bytes");
  EXPECT_EQ(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_LIMIT);
  // The status and header block came before the body failed.
  EXPECT_EQ(over.payloads.size(), 2u);
}

TEST_F(HttpRequest, TimeoutEndsAnUnansweredRequestAndItsConnection) {
  auto start = std::chrono::steady_clock::now();
  SarvikHandle h = request("GET", peer.url("/hang"), "", "timeout_ms=300");
  ASSERT_TRUE(peer.proc.wait_line("WAITING /hang"));
  Ending seen = until_end(ctx, h);
  ASSERT_TRUE(seen.error());
  EXPECT_EQ(*seen.error(), "Timed out");
  EXPECT_EQ(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The peer sees the connection closed.
  EXPECT_TRUE(peer.proc.wait_line("CLOSED /hang"));

  // The limit covers the body too: the head of /slow arrives, its body never does.
  Ending slow = until_end(ctx, request("GET", peer.url("/slow"), "", "timeout_ms=300"));
  ASSERT_TRUE(slow.error());
  EXPECT_EQ(*slow.error(), "Timed out");
  EXPECT_EQ(slow.payloads.size(), 2u);

  // A limit that is not reached changes nothing.
  Ending quick = until_end(ctx, request("GET", peer.url("/hello"), "", "timeout_ms=10000"));
  EXPECT_FALSE(quick.error());
  EXPECT_EQ(quick.payloads.size(), 3u);
}

// connect_timeout_ms bounds making the connection only: a server whose accept queue is full never
// answers the SYN, and the request ends "Timed out" without having opened; a server that answers
// at once is not limited by it afterwards, even when its answer takes longer than the limit.
TEST_F(HttpRequest, ConnectTimeoutBoundsOnlyTheConnection) {
  FullListener full(Family::V4);
  std::string url = "http://" + loopback_address(full.port()) + "/";
  Ending unanswered = until_end(ctx, request("GET", url, "", "connect_timeout_ms=200"));
  ASSERT_TRUE(unanswered.error());
  EXPECT_EQ(*unanswered.error(), "Timed out");
  EXPECT_TRUE(unanswered.payloads.empty());
  SarvikHandle h = request("GET", url, "", "connect_timeout_ms=200");
  until_end(ctx, h);
  EXPECT_EQ(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_TIMEOUT);

  // /slow sends its head and then holds its body back: well past the connect limit, the request
  // is still waiting for its body.
  SarvikHandle slow = request("GET", peer.url("/slow"), "", "connect_timeout_ms=200");
  ASSERT_TRUE(peer.proc.wait_line("HEAD /slow"));
  for (auto end = std::chrono::steady_clock::now() + 600ms; std::chrono::steady_clock::now() < end;) {
    ASSERT_NE(sarvik_update(ctx, slow), SARVIK_STATUS_ERROR) << slot(ctx, slow);
    std::this_thread::sleep_for(20ms);  // pacing the polls
  }
  sarvik_close(ctx, slow);
  EXPECT_TRUE(peer.proc.wait_line("CLOSED /slow"));
}

TEST_F(HttpRequest, BadOptionsAndMethodsOpenNothing) {
  struct Case {
    std::string method;
    std::string options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "timeout=5", "Invalid option: timeout"},
      {"GET", "body_only=yes", "Invalid option: body_only=yes"},
      {"GET", "max_redirects=101", "Invalid option: max_redirects=101"},
      {"GET", "max_body_bytes=0", "Invalid option: max_body_bytes=0"},
      {"GET", "nodelay=on", "Invalid option: nodelay"},
      {"GE T", "", "builder error: invalid HTTP method"},
      {"", "", "builder error: invalid HTTP method"},
      {"GET\r\nX: y", "", "builder error: invalid HTTP method"},
  };
  for (const Case& c : cases) {
    SarvikHandle h = request(c.method, peer.url("/hello"), "", c.options);
    Ending seen = until_end(ctx, h);
    ASSERT_TRUE(seen.error()) << c.method << " " << c.options;
    EXPECT_EQ(*seen.error(), c.error);
    EXPECT_TRUE(seen.payloads.empty());
    EXPECT_EQ(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_URL);
  }
}

}  // namespace
