// wss: the client against a Python websockets server over TLS, with a CA and server
// certificates made for the test by the openssl command. Each case runs in a child process with
// its own trust store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/child.h"
#include "support/pki.h"
#include "ws_util.h"

namespace sarvik::test {
namespace {

// Connects to SARVIK_TEST_URL trusting SARVIK_TEST_CA (nothing but the system's store when
// empty). Sends one message, waits for the answer and the end of the connection and prints
// "RESULT connected, then <error text>", or prints "RESULT error <text>" when it cannot connect.
int WssClient() {
  const char* ca = std::getenv("SARVIK_TEST_CA");
  ::unsetenv("SSL_CERT_DIR");
  if (ca != nullptr && *ca != '\0') {
    ::setenv("SSL_CERT_FILE", ca, 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  Context ctx;
  SarvikHandle h = sarvik_open_ws(ctx, std::getenv("SARVIK_TEST_URL"));
  SarvikStatus s = poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE);
  if (s == SARVIK_STATUS_ERROR) {
    std::printf("RESULT error %s\n", slot(ctx, h).c_str());
    return 0;
  }
  CHILD_CHECK(s == SARVIK_STATUS_OPEN_IDLE);
  sarvik_send(ctx, h, "over tls");
  auto back = next_data(ctx, h);
  CHILD_CHECK(back == "and back");
  Ending end = until_end(ctx, h);
  CHILD_CHECK(end.status == SARVIK_STATUS_ERROR);
  std::printf("RESULT connected, then %s\n", end.text.c_str());
  return 0;
}

// Sends a 3 MiB message to SARVIK_TEST_URL (trusting SARVIK_TEST_CA, with the options text
// SARVIK_TEST_OPTIONS) and checks that it comes back whole: over TLS the payload is read straight
// into the message it becomes, or inflated when it came compressed.
int WssBigEcho() {
  ::unsetenv("SSL_CERT_DIR");
  ::setenv("SSL_CERT_FILE", std::getenv("SARVIK_TEST_CA"), 1);
  Context ctx;
  SarvikHandle h =
      sarvik_open_ws_ex(ctx, std::getenv("SARVIK_TEST_URL"), std::getenv("SARVIK_TEST_OPTIONS"));
  CHILD_CHECK(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE) == SARVIK_STATUS_OPEN_IDLE);
  std::string big = fill(3 << 20);
  sarvik_send_binary(ctx, h, reinterpret_cast<const uint8_t*>(big.data()),
                     static_cast<uint32_t>(big.size()));
  auto back = next_data(ctx, h);
  CHILD_CHECK(back && *back == big);
  sarvik_close(ctx, h);
  std::printf("RESULT echoed %zu bytes\n", back->size());
  return 0;
}

std::string run_client(const PeerServer& server, const std::string& ca) {
  auto r =
      run_child(WssClient, {{"SARVIK_TEST_URL", server.url("/", "wss")}, {"SARVIK_TEST_CA", ca}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The body's one line among the test runner's own output.
  auto at = r.out.find("RESULT ");
  if (at == std::string::npos) return r.out;
  return r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
}

// A Python TLS server with the certificate for 127.0.0.1, and the PKI behind it.
struct TlsPeerServer {
  Pki pki;
  PeerServer server{{"--tls", pki.cert("good"), pki.key("good")}};
  bool ok() const { return pki.ok() && server.port != 0; }
};

TEST(WsTls, ConnectsWhenTheChainAndNameVerify) {
  TlsPeerServer tls;
  ASSERT_TRUE(tls.ok());
  auto& [pki, server] = tls;
  server.p.write_line("recv");
  server.p.write_line("text " + hex("and back"));
  // The TLS stream ends without a close frame.
  server.p.write_line("eof");
  EXPECT_EQ(run_client(server, pki.cert("ca")),
            "connected, then WebSocket protocol error: Connection reset without closing handshake");
  auto connected = server.p.read_line();
  EXPECT_TRUE(connected && connected->starts_with("CONNECTED / ")) << connected.value_or("");
  EXPECT_EQ(server.p.read_line(), "text " + hex("over tls"));
}

TEST(WsTls, CarriesALargeMessageBothWays) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  struct Case {
    std::string options;
    std::vector<std::string> server_flags;
    std::string compressed;  // the server's count of compressed messages it received
  };
  const Case cases[] = {
      {"", {}, "compressed 0"},
      {"compression=on", {"--deflate", "-"}, "compressed 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::vector<std::string> flags = {"--tls", pki.cert("good"), pki.key("good")};
    flags.insert(flags.end(), c.server_flags.begin(), c.server_flags.end());
    PeerServer server(flags);
    ASSERT_NE(server.port, 0);
    server.p.write_line("echo 1");
    server.p.write_line("compressed");
    server.p.write_line("wait_closed");
    auto r = run_child(WssBigEcho, {{"SARVIK_TEST_URL", server.url("/", "wss")},
                                    {"SARVIK_TEST_CA", pki.cert("ca")},
                                    {"SARVIK_TEST_OPTIONS", c.options}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("RESULT echoed 3145728 bytes"), std::string::npos) << r.out;
    EXPECT_TRUE(server.p.read_line().value_or("").starts_with("CONNECTED"));
    EXPECT_EQ(server.p.read_line(), "echoed");
    EXPECT_EQ(server.p.read_line(), c.compressed);
    EXPECT_EQ(server.p.read_line(), "closed 1005");
  }
}

TEST(WsTls, RefusesUntrustedOrMismatchedCertificates) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  struct Case {
    const char* what;
    const char* cert;
    std::string ca;
  };
  const Case cases[] = {
      {"CA not trusted", "good", ""},
      {"certificate for another name", "wrong-name", pki.cert("ca")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerServer server(
        {"--tls", pki.cert(c.cert), pki.key(c.cert)});
    ASSERT_NE(server.port, 0);
    std::string out = run_client(server, c.ca);
    EXPECT_TRUE(out.starts_with("error TLS error: ")) << out;
    EXPECT_NE(out.find("certificate verify failed"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace sarvik::test
