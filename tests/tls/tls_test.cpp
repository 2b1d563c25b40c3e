// TLS for wss and https against servers we did not write (openssl s_server, Python's ssl), with
// certificates made by the openssl command for the test: what must be refused is refused, with
// "TLS error: ..." on a WebSocket and the request error on HTTP, and TLS 1.2 and 1.3 servers are
// accepted; the trust store follows SSL_CERT_FILE / SSL_CERT_DIR. Every client runs in a forked
// child whose SSL_CERT_FILE names the test CA and nothing else, leaving this process's alone.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/pki.h"
#include "support/rig.h"
#include "support/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace sarvik_test::rig;

using sarvik_test::Pki;

// openssl s_server on 127.0.0.1 and a port it picks, answering GET with its status page.
struct OpensslServer {
  Spawned p;
  int port = 0;
  OpensslServer(const Pki& pki, const std::string& name, const std::string& version = "")
      : p([&] {
          std::vector<std::string> argv = {
              "/usr/bin/openssl", "s_server", "-accept",     "127.0.0.1:0", "-cert",
              pki.cert(name),     "-key",     pki.key(name), "-www"};
          if (!version.empty()) argv.push_back(version);
          return argv;
        }()) {
    auto line = p.wait_line("ACCEPT ");
    if (line) port = std::stoi(line->substr(line->rfind(':') + 1));
  }
};

// The bodies of forked clients: each prints "RESULT <kind> <text>" for the socket's first outcome.

// A wss client that sends one text and expects it back.
int wss_round_trip(const std::string& url) {
  Context ctx;
  SarvikHandle h = sarvik_open_ws(ctx, url.c_str());
  SarvikStatus s = wait_open(ctx, h);
  if (s == SARVIK_STATUS_ERROR) {
    std::printf("RESULT error %s\n", slot(ctx, h).c_str());
    return 0;
  }
  CHILD_CHECK(s == SARVIK_STATUS_OPEN_IDLE);
  sarvik_send(ctx, h, "over tls");
  CHILD_CHECK(next_event(ctx, h) == SARVIK_STATUS_OPEN_HAS_DATA);
  CHILD_CHECK(slot(ctx, h) == "over tls");
  std::printf("RESULT connected\n");
  return 0;
}

// An https GET: the status text and the body, or the error.
int https_get(const std::string& url) {
  Context ctx;
  SarvikHandle h = sarvik_simple_http_get(ctx, url.c_str(), "", false);
  Ending end = until_end(ctx, h);
  if (end.status == SARVIK_STATUS_ERROR) {
    std::printf("RESULT error %s\n", end.text.c_str());
    return 0;
  }
  CHILD_CHECK(end.status == SARVIK_STATUS_CLOSED);
  CHILD_CHECK(end.payloads.size() == 3);
  std::printf("RESULT %s\n%s\n", end.payloads[0].c_str(), end.payloads[2].c_str());
  return 0;
}

std::string result(const RunResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto at = r.output.find("RESULT ");
  if (at == std::string::npos) return r.output;
  return r.output.substr(at + 7);
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

struct Refusal {
  const char* cert;
  const char* reason;  // OpenSSL's verification text, which the error carries
};
const Refusal kRefusals[] = {
    {"expired", "certificate has expired"},
    {"wrong-name", "mismatch"},
    {"untrusted", "unable to get local issuer certificate"},
    {"self-signed", "self-signed certificate"},
};

TEST(Tls, WssClientRefusesBadCertificates) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.cert);
    OpensslServer server(pki, c.cert);
    ASSERT_NE(server.port, 0);
    std::string url = "wss://127.0.0.1:" + std::to_string(server.port) + "/";
    std::string out =
        first_line(result(run_forked([&] { return wss_round_trip(url); }, pki.trust())));
    std::printf("%s: %s\n", c.cert, out.c_str());
    EXPECT_TRUE(out.starts_with("error TLS error: ")) << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
  }
}

TEST(Tls, HttpsRequestRefusesBadCertificates) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.cert);
    OpensslServer server(pki, c.cert);
    ASSERT_NE(server.port, 0);
    std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
    std::string out = first_line(result(run_forked([&] { return https_get(url); }, pki.trust())));
    std::printf("%s: %s\n", c.cert, out.c_str());
    EXPECT_TRUE(out.starts_with("error error sending request for url (" + url + ")")) << out;
  }
}

// RFC 6125: the names a certificate is for are in its subjectAltName. One that names its host
// only in the subject's common name is refused; the same name as a DNS entry is accepted.
TEST(Tls, CommonNameWithoutSubjectAltNameIsRefused) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  for (bool ws : {true, false}) {
    SCOPED_TRACE(ws ? "wss" : "https");
    for (std::string name : {"cn-only", "localhost"}) {
      SCOPED_TRACE(name);
      OpensslServer server(pki, name);
      ASSERT_NE(server.port, 0);
      std::string url =
          std::string(ws ? "wss" : "https") + "://localhost:" + std::to_string(server.port) + "/";
      std::string out = first_line(result(
          run_forked([&] { return ws ? wss_round_trip(url) : https_get(url); }, pki.trust())));
      std::printf("%s %s: %s\n", ws ? "wss" : "https", name.c_str(), out.c_str());
      if (name == "localhost") {
        // s_server answers TLS, not WebSocket: past the TLS handshake, the upgrade fails.
        EXPECT_TRUE(ws ? !out.starts_with("error TLS error") : out == "200 OK") << out;
      } else if (ws) {
        EXPECT_TRUE(out.starts_with("error TLS error: ")) << out;
        EXPECT_NE(out.find("mismatch"), std::string::npos) << out;
      } else {
        EXPECT_TRUE(out.starts_with("error error sending request for url (" + url + ")")) << out;
      }
    }
  }
}

TEST(Tls, WssClientAcceptsTls12And13Servers) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  for (std::string version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    Spawned server({kPython, peer_path("wss_echo.py"), pki.cert("good"), pki.key("good"), version});
    auto ready = server.wait_line("READY ");
    ASSERT_TRUE(ready);
    std::string url = "wss://127.0.0.1:" + ready->substr(6) + "/";
    EXPECT_EQ(first_line(result(run_forked([&] { return wss_round_trip(url); }, pki.trust()))),
              "connected");
    EXPECT_EQ(server.wait_line("CONNECTED "), "CONNECTED TLSv" + version);
  }
}

TEST(Tls, HttpsRequestAcceptsTls12And13Servers) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  for (std::string version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    OpensslServer server(pki, "good", "-tls" + std::string(version == "1.2" ? "1_2" : "1_3"));
    ASSERT_NE(server.port, 0);
    std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
    std::string out = result(run_forked([&] { return https_get(url); }, pki.trust()));
    EXPECT_EQ(first_line(out), "200 OK");
    // s_server's status page names the protocol it spoke.
    EXPECT_NE(out.find("Protocol  : TLSv" + version), std::string::npos) << out;
  }
}

// A server that takes the connection, reads the client's first TLS bytes and goes away.
TEST(Tls, ServerVanishingDuringTheTlsHandshakeIsAnError) {
  struct Case {
    const char* what;
    bool reset;
  };
  for (Case c : {Case{"FIN", false}, Case{"RST", true}}) {
    for (bool ws : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (ws ? " wss" : " https"));
      Socket listener = listen_loopback();
      std::string url = std::string(ws ? "wss" : "https") +
                        "://127.0.0.1:" + std::to_string(port_of(listener.fd())) + "/";
      Forked child([&] {
        listener.close();  // the parent's
        return ws ? wss_round_trip(url) : https_get(url);
      });
      // The parent plays the server while the child runs.
      Socket s = accept_within(listener.fd());
      ASSERT_TRUE(s.valid());
      std::string hello = recv_until(s.fd(), [](const std::string& g) { return g.size() >= 5; });
      EXPECT_EQ(hello.substr(0, 1), "\x16") << "a TLS handshake record";
      if (c.reset) {
        s.reset();
      } else {
        s.shutdown_write();
      }
      std::string out = first_line(result(child.wait()));
      std::printf("%s: %s\n", c.what, out.c_str());
      if (ws) {
        EXPECT_TRUE(out.starts_with("error TLS error: ")) << out;
      } else {
        EXPECT_TRUE(out.starts_with("error error sending request for url (" + url + ")")) << out;
      }
    }
  }
}

// The trust store follows SSL_CERT_FILE and SSL_CERT_DIR from one wss connection to the next,
// in the same context or a new one, as it does for https; each value's store is loaded once.
TEST(Tls, WssTrustStoreFollowsTheEnvironment) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  Spawned server({kPython, peer_path("wss_echo.py"), pki.cert("good"), pki.key("good"), "1.3"});
  auto ready = server.wait_line("READY ");
  ASSERT_TRUE(ready);
  const std::string url = "wss://127.0.0.1:" + ready->substr(6) + "/";
  const std::string copy = pki.path("ca-copy.pem");
  fs::copy_file(pki.cert("ca"), copy);

  struct Step {
    const char* what;
    std::function<void()> before;  // runs in the child before the connection
    bool new_context;
    const char* want;  // "connected", or a text the error carries
  };
  const std::string empty_dir = pki.path("empty");
  const std::vector<Step> steps = {
      {"system store only (it does not know the test CA)",
       [&] { ::unsetenv("SSL_CERT_FILE"); ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1); },
       false, "unable to get local issuer certificate"},
      {"SSL_CERT_FILE names the CA, same context",
       [&] { ::setenv("SSL_CERT_FILE", pki.cert("ca").c_str(), 1); }, false, "connected"},
      {"the same, in a new context", [] {}, true, "connected"},
      {"SSL_CERT_FILE names another CA",
       [&] { ::setenv("SSL_CERT_FILE", pki.cert("other-ca").c_str(), 1); }, false,
       "unable to get local issuer certificate"},
      {"a copy of the CA", [&] { ::setenv("SSL_CERT_FILE", copy.c_str(), 1); }, false,
       "connected"},
      {"the copy deleted: its store was loaded once and is kept",
       [&] { fs::remove(copy); }, true, "connected"},
      {"back to the system store", [] { ::unsetenv("SSL_CERT_FILE"); }, false,
       "unable to get local issuer certificate"},
  };
  RunResult r = run_forked([&] {
    auto ctx = std::make_unique<Context>();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      steps[i].before();
      if (steps[i].new_context) ctx = std::make_unique<Context>();
      SarvikHandle h = sarvik_open_ws(*ctx, url.c_str());
      SarvikStatus s = wait_open(*ctx, h);
      std::string outcome = s == SARVIK_STATUS_OPEN_IDLE ? "connected"
                            : s == SARVIK_STATUS_ERROR   ? "error " + slot(*ctx, h)
                                                         : "status " + std::to_string(s);
      std::printf("STEP %zu %s\n", i, outcome.c_str());
      sarvik_close(*ctx, h);
    }
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    std::string prefix = "STEP " + std::to_string(i) + " ";
    auto at = r.output.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.output;
    std::string got = first_line(r.output.substr(at + prefix.size()));
    if (std::string_view(steps[i].want) == "connected") {
      EXPECT_EQ(got, "connected");
    } else {
      EXPECT_TRUE(got.starts_with("error TLS error: ")) << got;
      EXPECT_NE(got.find(steps[i].want), std::string::npos) << got;
    }
  }
}

}  // namespace
