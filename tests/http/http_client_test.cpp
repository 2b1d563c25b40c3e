// One-shot GET and POST through the C interface against a Python http.server peer, tinyproxy and
// a TLS peer with a certificate made by the openssl CLI.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/http_peers.h"
#include "sarvik.h"
#include "support/host.h"
#include "support/pki.h"
#include "support/process.h"

namespace {

using namespace sarvik::test;
using namespace std::chrono_literals;

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { ctx = sarvik_init(); }
  void TearDown() override { sarvik_shutdown(ctx); }

  Ending get(const std::string& url, const std::string& headers = "", bool body_only = false) {
    return until_end(ctx, sarvik_simple_http_get(ctx, url.c_str(), headers.c_str(), body_only));
  }
  Ending post(const std::string& url, const std::string& body, const std::string& headers = "") {
    return until_end(ctx, sarvik_simple_http_post(ctx, url.c_str(), headers.c_str(),
                                                  reinterpret_cast<const uint8_t*>(body.data()),
                                                  static_cast<uint32_t>(body.size()), false));
  }

  ::SarvikContext* ctx = nullptr;
};

// The request as the peer's /echo route saw it: request line and header lines, then the body.
struct Echo {
  std::string head;
  std::string body;
  bool has_header(const std::string& line) const {
    return head.find("\n" + line + "\n") != std::string::npos;
  }
  bool has_name(const std::string& lower_name) const {
    std::string h = head;
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find("\n" + lower_name + ":") != std::string::npos;
  }
};

Echo echo_of(const Ending& seen) {
  EXPECT_TRUE(seen.closed()) << seen.error().value_or("");
  if (seen.payloads.size() != 3) {
    ADD_FAILURE() << "expected status, header block and body; got " << seen.payloads.size();
    return {};
  }
  const std::string& b = seen.payloads[2];
  std::size_t split = b.find("\n\n");
  if (split == std::string::npos) return {"\n" + b, ""};
  return {"\n" + b.substr(0, split + 1), b.substr(split + 2)};
}

TEST_F(HttpClient, ResponsesArriveAsStatusHeaderBlockAndBody) {
  HttpPeer peer;
  struct Case {
    std::string path;
    bool body_only;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/hello",
       false,
       {"200 OK",
        "content-type:text/plain\nset-cookie:a=1\nset-cookie:b=2\nx-latin:MALFORMED\n"
        "content-length:5\n",
        "hello"}},
      {"/hello", true, {"hello"}},
      {"/status/404", false, {"404 Not Found", "content-length:10\n", "status 404"}},
      {"/status/599", false, {"599 <unknown status code>", "content-length:10\n", "status 599"}},
      {"/empty", false, {"200 OK", "content-length:0\n", ""}},
      {"/empty", true, {""}},
      {"/redirect/3", false, {"200 OK", "content-length:4\n", "done"}},
      {"/redirect/10", true, {"done"}},
  };
  for (const Case& c : cases) {
    Ending seen = get(peer.url(c.path), "", c.body_only);
    EXPECT_EQ(seen.error(), std::nullopt) << c.path;
    EXPECT_TRUE(seen.closed()) << c.path;
    EXPECT_EQ(seen.payloads, c.want) << c.path << (c.body_only ? " body only" : "");
  }
}

TEST_F(HttpClient, FailuresReadAsPhraseUrlAndCause) {
  HttpPeer peer;
  unsigned short closed_port = free_port();
  std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  std::string refused_pw = "http://user:secret@127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    std::string url;
    std::string want_start;  // the error text starts with this
    std::string want_part;   // and contains this
  };
  const Case cases[] = {
      {"example.com", "builder error: relative URL without a base", ""},
      {"", "builder error: relative URL without a base", ""},
      {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x): URL scheme is not allowed",
       ""},
      {"file:///etc/passwd",
       "builder error for url (file:///etc/passwd): URL scheme is not allowed", ""},
      {"http://nonexistent.invalid/",
       "error sending request for url (http://nonexistent.invalid/): ", "nonexistent.invalid"},
      {refused,
       "error sending request for url (" + refused + "): ", "Connection refused (os error 111)"},
      {refused_pw,
       "error sending request for url (http://user:***@127.0.0.1:" + std::to_string(closed_port) +
           "/): ",
       ""},
      {peer.url("/redirect/11"),
       "error following redirect for url (" + peer.url("/redirect/1") + "): too many redirects",
       ""},
      {peer.url("/loop"),
       "error following redirect for url (" + peer.url("/loop") + "): too many redirects", ""},
      // A server must not turn a request into a read of a local file or into another protocol.
      {peer.url("/to/302?file:///etc/passwd"), "error following redirect for url (",
       "): URL scheme is not allowed"},
      {peer.url("/to/301?ftp://127.0.0.1/x"), "error following redirect for url (",
       "): URL scheme is not allowed"},
  };
  for (const Case& c : cases) {
    Ending seen = get(c.url);
    EXPECT_TRUE(seen.payloads.empty()) << c.url;
    ASSERT_TRUE(seen.error().has_value()) << c.url;
    EXPECT_EQ(seen.error()->substr(0, c.want_start.size()), c.want_start) << *seen.error();
    EXPECT_NE(seen.error()->find(c.want_part), std::string::npos) << *seen.error();
    EXPECT_EQ(seen.error()->find("secret"), std::string::npos) << *seen.error();
  }
}

TEST_F(HttpClient, BodyThatBreaksOffIsAnErrorAfterTheHead) {
  HttpPeer peer;
  Ending seen = get(peer.url("/partial"));
  EXPECT_EQ(seen.payloads, (std::vector<std::string>{"200 OK", "content-length:100\n"}));
  ASSERT_TRUE(seen.error().has_value());
  std::string want = "request or response body error for url (" + peer.url("/partial") + "): ";
  EXPECT_EQ(seen.error()->substr(0, want.size()), want) << *seen.error();

  seen = get(peer.url("/partial"), "", true);
  EXPECT_TRUE(seen.payloads.empty());
  ASSERT_TRUE(seen.error().has_value());
  EXPECT_EQ(seen.error()->substr(0, want.size()), want) << *seen.error();
}

TEST_F(HttpClient, HostHeadersReplaceDefaultsAndBadLinesAreDropped) {
  HttpPeer peer;
  Echo e = echo_of(get(peer.url("/echo"),
                       "Accept: text/html\nX-One:1\nNoColonHere\nX-Empty:\nx-one:2\nBad Name:3\n"));
  EXPECT_NE(e.head.find("\nGET /echo HTTP/1.1\n"), std::string::npos) << e.head;
  EXPECT_TRUE(e.has_header("accept: text/html")) << e.head;
  EXPECT_FALSE(e.has_header("Accept: */*")) << e.head;
  EXPECT_TRUE(e.has_header("x-one: 2")) << e.head;
  EXPECT_FALSE(e.has_header("x-one: 1")) << e.head;
  EXPECT_TRUE(e.has_header("x-empty: ")) << e.head;
  EXPECT_FALSE(e.has_name("bad name")) << e.head;
  EXPECT_FALSE(e.has_name("nocolonhere")) << e.head;
  // Nothing the host did not ask for: no compression, no user agent.
  EXPECT_FALSE(e.has_name("accept-encoding")) << e.head;
  EXPECT_FALSE(e.has_name("user-agent")) << e.head;

  e = echo_of(get(peer.url("/echo")));
  EXPECT_TRUE(e.has_header("Accept: */*")) << e.head;
}

TEST_F(HttpClient, PostBodyArrivesByteExactWithNothingAdded) {
  HttpPeer peer;
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  binary += "\r\n\r\n";
  // Past curl's threshold for asking "Expect: 100-continue".
  std::string large(2 * 1024 * 1024 + 7, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>(i % 251);
  for (const std::string& body : {std::string(), binary, large}) {
    Echo e = echo_of(post(peer.url("/echo"), body, "X-Custom: yes"));
    EXPECT_NE(e.head.find("\nPOST /echo HTTP/1.1\n"), std::string::npos) << e.head;
    EXPECT_TRUE(e.has_header("Content-Length: " + std::to_string(body.size()))) << e.head;
    EXPECT_TRUE(e.has_header("x-custom: yes")) << e.head;
    EXPECT_FALSE(e.has_name("content-type")) << e.head;
    EXPECT_FALSE(e.has_name("expect")) << e.head;
    EXPECT_FALSE(e.has_name("transfer-encoding")) << e.head;
    EXPECT_TRUE(e.body == body) << "body of " << body.size() << " bytes differs";
  }
  // A content type the host names is sent as it is, once.
  Echo e = echo_of(post(peer.url("/echo"), "{}", "Content-Type: application/json"));
  EXPECT_TRUE(e.has_header("content-type: application/json")) << e.head;
  EXPECT_EQ(e.head.find("ontent-type", e.head.find("ontent-type") + 1), std::string::npos);
}

TEST_F(HttpClient, RedirectsChangeMethodAndKeepCredentialsOnTheirHost) {
  HttpPeer peer;
  struct Case {
    std::string path;
    std::string want_line;
    std::string want_body;
  };
  const Case cases[] = {
      {"/to/303?/echo", "GET /echo HTTP/1.1", ""},
      {"/to/302?/echo", "GET /echo HTTP/1.1", ""},
      {"/to/301?/echo", "GET /echo HTTP/1.1", ""},
      {"/to/307?/echo", "POST /echo HTTP/1.1", "payload"},
      {"/to/308?/echo", "POST /echo HTTP/1.1", "payload"},
  };
  for (const Case& c : cases) {
    Echo e = echo_of(post(peer.url(c.path), "payload", "Authorization: Basic abc"));
    EXPECT_NE(e.head.find("\n" + c.want_line + "\n"), std::string::npos) << c.path << e.head;
    EXPECT_EQ(e.body, c.want_body) << c.path;
    EXPECT_TRUE(e.has_header("authorization: Basic abc")) << c.path << e.head;
    EXPECT_EQ(e.has_name("content-length"), !c.want_body.empty()) << c.path << e.head;
  }
  // Another host (localhost is not 127.0.0.1 by name) does not get the credentials.
  Echo e = echo_of(get(peer.url("/to/302?" + peer.url("/echo", "http", "localhost")),
                       "Authorization: Basic abc\nCookie: c=1\nX-Other: kept"));
  EXPECT_FALSE(e.has_name("authorization")) << e.head;
  EXPECT_FALSE(e.has_name("cookie")) << e.head;
  EXPECT_TRUE(e.has_header("x-other: kept")) << e.head;
}

TEST_F(HttpClient, ClosingAbandonsTheRequestAndItsConnection) {
  HttpPeer peer;
  // Waiting for the head.
  SarvikHandle h = sarvik_simple_http_get(ctx, peer.url("/hang").c_str(), "", false);
  ASSERT_TRUE(peer.proc.wait_line("WAITING /hang"));
  EXPECT_EQ(sarvik_update(ctx, h), SARVIK_STATUS_OPENING);
  sarvik_close(ctx, h);
  EXPECT_TRUE(peer.proc.wait_line("CLOSED /hang", 5s));

  // Reading the body: the head was delivered, the body never comes.
  h = sarvik_simple_http_get(ctx, peer.url("/slow").c_str(), "", false);
  ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_HAS_DATA), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(ctx, h), "200 OK");
  sarvik_close(ctx, h);
  EXPECT_TRUE(peer.proc.wait_line("CLOSED /slow", 5s));
  EXPECT_EQ(sarvik_update(ctx, h), SARVIK_STATUS_INVALID_HANDLE);
}

TEST(HttpShutdown, EndsRequestsInFlight) {
  HttpPeer peer;
  ::SarvikContext* ctx = sarvik_init();
  sarvik_simple_http_get(ctx, peer.url("/hang").c_str(), "", false);
  ASSERT_TRUE(peer.proc.wait_line("WAITING /hang"));
  sarvik_shutdown(ctx);
  EXPECT_TRUE(peer.proc.wait_line("CLOSED /hang", 5s));
}

TEST_F(HttpClient, TextSentToARequestIsIgnored) {
  HttpPeer peer;
  SarvikHandle h = sarvik_simple_http_get(ctx, peer.url("/hello").c_str(), "", false);
  for (int i = 0; i < 150; ++i) sarvik_send(ctx, h, "ignored");
  Ending seen = until_end(ctx, h);
  EXPECT_TRUE(seen.closed());
  ASSERT_EQ(seen.payloads.size(), 3u);
  EXPECT_EQ(seen.payloads[0], "200 OK");
  EXPECT_EQ(seen.payloads[2], "hello");
}

// By address, and by name: then each request also waits for a name lookup of its own on curl's
// resolver threads, which curl looks for on its timer rather than on a socket.
TEST_F(HttpClient, ManyRequestsInFlightAtOnce) {
  HttpPeer peer;
  constexpr int kRequests = 200;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::vector<SarvikHandle> handles;
    for (int i = 0; i < kRequests; ++i) {
      std::string url = peer.url("/echo?i=" + std::to_string(i), "http", host);
      handles.push_back(sarvik_simple_http_get(ctx, url.c_str(), "", true));
    }
    for (int i = 0; i < kRequests; ++i) {
      Ending seen = until_end(ctx, handles[i], 30s);
      ASSERT_TRUE(seen.closed()) << i << " " << seen.error().value_or("");
      ASSERT_EQ(seen.payloads.size(), 1u) << i;
      EXPECT_EQ(seen.payloads[0].rfind("GET /echo?i=" + std::to_string(i) + " HTTP/1.1\n", 0),
                0u)
          << i;
    }
  }
}

// tinyproxy on a free port; it says when it accepts connections and logs each request.
struct Tinyproxy {
  Tinyproxy() : port(free_port()), conf(write_conf(port)), proc({"tinyproxy", "-d", "-c", conf}) {
    if (!proc.wait_line("Accepting connections")) throw std::runtime_error("tinyproxy: no start");
  }
  ~Tinyproxy() { std::filesystem::remove(conf); }
  static std::string write_conf(unsigned short port) {
    std::string path = std::filesystem::temp_directory_path() /
                       ("sarvik-tinyproxy-" + std::to_string(::getpid()) + ".conf");
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f,
                 "Port %u\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                 "LogLevel Info\n",
                 port);
    std::fclose(f);
    return path;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  unsigned short port;
  std::string conf;
  Process proc;
};

TEST_F(HttpClient, ProxyFromTheEnvironment) {
  HttpPeer peer;
  Tinyproxy proxy;
  struct Case {
    Environment env;
    bool via_proxy;
  };
  const Case cases[] = {
      {{}, false},
      {{{"HTTP_PROXY", proxy.url()}}, true},
      {{{"http_proxy", proxy.url()}}, true},
      {{{"ALL_PROXY", proxy.url()}}, true},
      {{{"all_proxy", proxy.url()}}, true},
      {{{"HTTPS_PROXY", proxy.url()}}, false},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      // A CGI script's HTTP_PROXY may come from its request's "Proxy:" header.
      {{{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", "GET"}}, false},
      {{{"http_proxy", proxy.url()}, {"REQUEST_METHOD", "GET"}}, false},
      {{{"ALL_PROXY", proxy.url()}, {"REQUEST_METHOD", "GET"}}, true},
      {{{"HTTP_PROXY", proxy.url()}, {"http_proxy", "http://127.0.0.1:1"}}, true},
  };
  for (const Case& c : cases) {
    EnvGuard env(c.env);
    Echo e = echo_of(get(peer.url("/echo")));
    std::string what;
    for (auto& [k, v] : c.env) what += k + "=" + v + " ";
    EXPECT_EQ(e.has_name("via"), c.via_proxy) << what << e.head;
  }
}

TEST(HttpsClient, VerifiesChainAndHostName) {
  Pki pki;  // "localhost": a server certificate for that name only
  HttpPeer peer({"--tls", pki.cert("localhost"), pki.key("localhost")});
  EnvGuard env({{"SSL_CERT_FILE", pki.cert("ca")}});
  ::SarvikContext* ctx = sarvik_init();
  struct Case {
    std::string url;
    bool ok;
    std::string want_part;
  };
  const Case cases[] = {
      {peer.url("/hello", "https", "localhost"), true, ""},
      {peer.url("/redirect/2", "https", "localhost"), true, ""},
      // The certificate names localhost only.
      {peer.url("/hello", "https", "127.0.0.1"), false, ""},
  };
  for (const Case& c : cases) {
    Ending seen = until_end(ctx, sarvik_simple_http_get(ctx, c.url.c_str(), "", true));
    if (c.ok) {
      EXPECT_TRUE(seen.closed()) << c.url << " " << seen.error().value_or("");
      EXPECT_EQ(seen.payloads.size(), 1u) << c.url;
    } else {
      ASSERT_TRUE(seen.error().has_value()) << c.url;
      std::string want = "error sending request for url (" + c.url + "): ";
      EXPECT_EQ(seen.error()->substr(0, want.size()), want) << *seen.error();
    }
  }
  sarvik_shutdown(ctx);
}

// Bodies from empty to several MiB, over plain TCP and TLS, several in flight at once on the
// reactor's one set of curl sockets: each arrives whole, also those larger than curl reads in one
// pass over its socket.
TEST(HttpsClient, BodiesOfEverySizeArriveWholeOverTcpAndTls) {
  Pki pki;
  HttpPeer plain;
  HttpPeer tls({"--tls", pki.cert("localhost"), pki.key("localhost")});
  EnvGuard env({{"SSL_CERT_FILE", pki.cert("ca")}});
  ::SarvikContext* ctx = sarvik_init();
  const std::size_t sizes[] = {0, 1, 16383, 16385, 100000, 3 * 1024 * 1024 + 5};
  for (const HttpPeer* peer : {&plain, &tls}) {
    const std::string scheme = peer == &tls ? "https" : "http";
    std::vector<SarvikHandle> handles;
    for (std::size_t n : sizes) {
      std::string url = peer->url("/big/" + std::to_string(n), scheme, "localhost");
      handles.push_back(sarvik_simple_http_get(ctx, url.c_str(), "", true));
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
      Ending seen = until_end(ctx, handles[i], 30s);
      EXPECT_TRUE(seen.closed()) << scheme << " " << sizes[i] << ": "
                                 << seen.error().value_or("");
      EXPECT_TRUE(seen.joined() == std::string(sizes[i], 'x'))
          << scheme << " " << sizes[i] << ": got " << seen.joined().size() << " bytes";
      sarvik_close(ctx, handles[i]);
    }
  }
  sarvik_shutdown(ctx);
}

TEST(HttpsClient, TrustFollowsTheEnvironmentOfEachRequest) {
  Pki pki;  // "localhost": a server certificate for that name only
  HttpPeer peer({"--tls", pki.cert("localhost"), pki.key("localhost")});
  ::SarvikContext* ctx = sarvik_init();
  std::string url = peer.url("/hello", "https", "localhost");
  auto fetch = [&] { return until_end(ctx, sarvik_simple_http_get(ctx, url.c_str(), "", true)); };
  {
    EnvGuard env({{"SSL_CERT_FILE", pki.cert("ca")}});
    Ending seen = fetch();
    EXPECT_EQ(seen.payloads, std::vector<std::string>{"hello"}) << seen.error().value_or("");
  }
  std::string want = "error sending request for url (" + url + "): ";
  // The system's trust store does not know the test CA.
  Ending seen = fetch();
  ASSERT_TRUE(seen.error().has_value());
  EXPECT_EQ(seen.error()->substr(0, want.size()), want) << *seen.error();
  EXPECT_NE(seen.error()->find("certificate"), std::string::npos) << *seen.error();
  {
    EnvGuard env({{"SSL_CERT_FILE", pki.path("missing.pem")}});
    seen = fetch();
    ASSERT_TRUE(seen.error().has_value());
    EXPECT_EQ(seen.error()->substr(0, want.size()), want) << *seen.error();
  }
  sarvik_shutdown(ctx);
}

TEST(HttpsClient, ThroughAProxyTunnel) {
  Pki pki;  // "localhost": a server certificate for that name only
  HttpPeer peer({"--tls", pki.cert("localhost"), pki.key("localhost")});
  Tinyproxy proxy;
  EnvGuard env({{"SSL_CERT_FILE", pki.cert("ca")}, {"HTTPS_PROXY", proxy.url()}});
  ::SarvikContext* ctx = sarvik_init();
  std::string url = peer.url("/hello", "https", "localhost");
  Ending seen = until_end(ctx, sarvik_simple_http_get(ctx, url.c_str(), "", true));
  EXPECT_TRUE(seen.closed()) << seen.error().value_or("");
  EXPECT_EQ(seen.payloads, std::vector<std::string>{"hello"});
  EXPECT_TRUE(proxy.proc.wait_line("CONNECT localhost:" + std::to_string(peer.port), 5s));
  sarvik_shutdown(ctx);
}

}  // namespace
