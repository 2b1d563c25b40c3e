// The TLS servers (tls_cert and tls_key on the WebSocket listener and both HTTP servers) against
// clients we did not write: Python's ssl with websockets, curl and raw sockets, and against the
// library's own wss and https clients, with certificates made for the test by the openssl
// command. Certificate problems leave nothing listening; clients refuse what they must refuse; a
// client that fails its handshake costs only its own connection.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/pki.h"
#include "support/child.h"
#include "support/host.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace sarvik::test;

enum class Kind { Ws, Static, Dynamic };
const char* name_of(Kind k) {
  return k == Kind::Ws ? "wss listener" : k == Kind::Static ? "static https" : "dynamic https";
}
constexpr Kind kKinds[] = {Kind::Ws, Kind::Static, Kind::Dynamic};

std::string tls_options(const Pki& pki, const std::string& cert, const std::string& more = "") {
  return "tls_cert=" + pki.cert(cert) + "\ntls_key=" + pki.key(cert) + "\n" + more;
}

std::string local_address(SarvikContext* ctx, SarvikHandle h) {
  char text[128];
  std::uint32_t n =
      sarvik_get_local_address(ctx, h, reinterpret_cast<std::uint8_t*>(text), sizeof text);
  return std::string(text, n < sizeof text ? n : 0);
}

// A server of the library on 127.0.0.1 and a port it picks; `port` stays 0 when it failed,
// with `error` holding its Error text.
struct Server {
  SarvikHandle h = SARVIK_INVALID_HANDLE;
  std::uint16_t port = 0;
  std::string error;
};

Server start(SarvikContext* ctx, Kind kind, const std::string& options,
             const std::string& address = "127.0.0.1:0", const char* dir = nullptr) {
  Server s;
  switch (kind) {
    case Kind::Ws: s.h = sarvik_listen_ws_ex(ctx, address.c_str(), options.c_str()); break;
    case Kind::Static:
      s.h = dir ? sarvik_serve_static_http_ex(ctx, address.c_str(), dir, options.c_str())
                : sarvik_serve_http_ex(ctx, address.c_str(), options.c_str());
      break;
    case Kind::Dynamic:
      s.h = sarvik_serve_dynamic_http_ex(ctx, address.c_str(), options.c_str());
      break;
  }
  // The HTTP servers send nothing while they run: bound means an address to show.
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    SarvikStatus st = sarvik_update(ctx, s.h);
    if (st == SARVIK_STATUS_ERROR) {
      s.error = slot(ctx, s.h);
      return s;
    }
    std::string bound = local_address(ctx, s.h);
    if (!bound.empty() && (kind != Kind::Ws || st == SARVIK_STATUS_OPEN_IDLE)) {
      s.port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
      return s;
    }
    sarvik_sleep_ms(1);
  }
  return s;
}

// curl against one of our servers, trusting the test CA only.
ProgramOutput curl(const Pki& pki, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--noproxy", "*", "--cacert",
                                   pki.cert("ca"), "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

std::string url(const char* scheme, std::uint16_t port, const std::string& path = "/") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

// The Python websockets client of tests/peers, verifying against the test CA.
Process python_client(const Pki& pki, const std::string& to, std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {kPython, peer_script("ws_peer.py"), "client", to, "--ca",
                                   pki.cert("ca")};
  argv.insert(argv.end(), more.begin(), more.end());
  return Process(argv);
}

// The tests' certificates, made for each test by the openssl command.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki.ok()); }
  Pki pki;
};

// ---- certificate problems ----

TEST_F(TlsServer, CertificateProblemsLeaveNothingListening) {
  std::ofstream(pki.path("garbage.pem")) << "not a certificate\n";
  const std::string encrypted = pki.encrypted_key("server");
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    const char* reason;  // OpenSSL's, which the error carries
  };
  const Case cases[] = {
      {"missing certificate", pki.path("nowhere.pem"), pki.key("server"),
       ": No such file or directory (os error 2)"},
      {"missing key", pki.cert("server"), pki.path("nowhere.key"),
       ": No such file or directory (os error 2)"},
      {"certificate path is a folder", pki.path("empty"), pki.key("server"), "no start line"},
      {"certificate file holds no certificate", pki.path("garbage.pem"), pki.key("server"),
       "no start line"},
      {"key file holds a certificate", pki.cert("server"), pki.cert("server"), "unsupported"},
      {"key of another certificate", pki.cert("server"), pki.key("good"), "key values mismatch"},
      {"encrypted key (never a pass phrase prompt)", pki.cert("server"), encrypted,
       "bad decrypt"},
  };
  Context ctx;
  for (Kind kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(kind)) + ": " + c.what);
      // A port that was free: had the server listened, it would have bound it.
      std::uint16_t port = free_port();
      Server s = start(ctx, kind, "tls_cert=" + c.cert + "\ntls_key=" + c.key,
                       loopback_address(port));
      EXPECT_EQ(s.port, 0);
      std::printf("%s, %s: %s\n", name_of(kind), c.what, s.error.c_str());
      EXPECT_TRUE(s.error.starts_with("TLS error: ")) << s.error;
      EXPECT_NE(s.error.find(c.reason), std::string::npos) << s.error;
      EXPECT_EQ(sarvik_get_error_kind(ctx, s.h), SARVIK_ERROR_TLS);
      EXPECT_FALSE(connect_to(port).valid()) << "something listens";
      sarvik_close(ctx, s.h);
    }
  }
}

TEST_F(TlsServer, CertificateAndKeyGoTogether) {
  Context ctx;
  struct Case {
    const char* options;
    const char* error;
  };
  const Case cases[] = {
      {"tls_cert=/c.pem", "Invalid option: tls_cert without tls_key"},
      {"tls_key=/k.pem\nidle_timeout_ms=10", "Invalid option: tls_key without tls_cert"},
  };
  for (Kind kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(kind)) + ": " + c.options);
      Server s = start(ctx, kind, c.options);
      EXPECT_EQ(s.error, c.error);
    }
  }
  // Clients take no certificate of their own.
  SarvikHandle h = sarvik_open_ws_ex(ctx, "wss://127.0.0.1:1/", "tls_cert=/c\ntls_key=/k");
  EXPECT_EQ(next_event(ctx, h), SARVIK_STATUS_ERROR);
  EXPECT_EQ(slot(ctx, h), "Invalid option: tls_cert");
}

// ---- wss ----

TEST_F(TlsServer, PythonWebSocketClientsOverTls12And13) {
  Context ctx;
  Server server = start(ctx, Kind::Ws, tls_options(pki, "server"));
  ASSERT_NE(server.port, 0) << server.error;
  for (std::string version : {"1.2", "1.3"}) {
    for (std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE("TLS " + version + " to " + host);
      std::string to = "wss://" + host + ":" + std::to_string(server.port) + "/chat?x=1";
      Process peer = python_client(pki, to, {"--tls-max", version});
      SarvikHandle client = next_client(ctx, server.h);
      ASSERT_NE(client, SARVIK_INVALID_HANDLE);
      ASSERT_EQ(peer.wait_line(""), "READY");
      peer.write_line("tls");
      EXPECT_EQ(peer.wait_line("tls "), "tls TLSv" + version + " http/1.1");
      // Both ways, text and binary, through the TLS stream.
      peer.write_line("text " + hex("h\xc3\xa9llo over tls"));
      ASSERT_EQ(next_event(ctx, client), SARVIK_STATUS_OPEN_HAS_DATA);
      EXPECT_EQ(slot(ctx, client), "h\xc3\xa9llo over tls");
      peer.write_line("fill 100000");
      ASSERT_EQ(next_event(ctx, client), SARVIK_STATUS_OPEN_HAS_DATA);
      EXPECT_EQ(sarvik_get_data_size(ctx, client), 100000u);
      sarvik_send(ctx, client, "and back");
      peer.write_line("recv");
      EXPECT_EQ(peer.wait_line("text"), "text " + hex("and back"));
      peer.write_line("close");
      EXPECT_EQ(peer.wait_line("closed"), "closed");
      EXPECT_EQ(until_end(ctx, client).status, SARVIK_STATUS_CLOSED);
    }
  }
}

// What Python's ssl must refuse from our server, and does.
TEST_F(TlsServer, PythonClientRefusesBadServerCertificates) {
  struct Case {
    const char* cert;
    const char* reason;  // in Python's verification error
  };
  const Case cases[] = {
      {"expired", "certificate has expired"},
      {"wrong-name", "IP address mismatch"},
      {"self-signed", "self-signed certificate"},
      {"untrusted", "unable to get local issuer certificate"},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    Server server = start(ctx, Kind::Ws, tls_options(pki, c.cert));
    ASSERT_NE(server.port, 0) << server.error;
    Process peer = python_client(pki, url("wss", server.port));
    auto refused = peer.wait_line("");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("REFUSED SSLCertVerificationError")) << *refused;
    EXPECT_NE(refused->find(c.reason), std::string::npos) << *refused;
    // The refusal reaches the client's socket on our side, not the listener: as a TLS alert, or
    // (TLS 1.3, where the server's side of the handshake is over before the client checks the
    // certificate) as a client gone before the WebSocket handshake.
    SarvikHandle client = next_client(ctx, server.h);
    ASSERT_NE(client, SARVIK_INVALID_HANDLE);
    Ending end = until_end(ctx, client);
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    EXPECT_TRUE(end.text.starts_with("TLS error: ") ||
                end.text == "WebSocket protocol error: Handshake not finished")
        << end.text;
    EXPECT_EQ(sarvik_update(ctx, server.h), SARVIK_STATUS_OPEN_IDLE);
    sarvik_close(ctx, server.h);
  }
}

// The library's own clients, trusting the test CA through SSL_CERT_FILE, against its servers.
TEST_F(TlsServer, LibraryClientsTalkToLibraryServers) {
  // SSL_CERT_FILE and SSL_CERT_DIR for the library's own clients (it keys its trust store by
  // them; each test runs in a process of its own).
  EnvGuard trust(pki.trust());
  Context ctx;
  Server ws = start(ctx, Kind::Ws, tls_options(pki, "server"));
  ASSERT_NE(ws.port, 0) << ws.error;
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string to = "wss://" + host + ":" + std::to_string(ws.port) + "/";
    SarvikHandle c = sarvik_open_ws(ctx, to.c_str());
    ASSERT_EQ(wait_open(ctx, c), SARVIK_STATUS_OPEN_IDLE) << slot(ctx, c);
    SarvikHandle s = next_client(ctx, ws.h);
    ASSERT_NE(s, SARVIK_INVALID_HANDLE);
    sarvik_send(ctx, c, "ping over wss");
    ASSERT_EQ(next_event(ctx, s), SARVIK_STATUS_OPEN_HAS_DATA);
    EXPECT_EQ(slot(ctx, s), "ping over wss");
    sarvik_send(ctx, s, "pong over wss");
    ASSERT_EQ(next_event(ctx, c), SARVIK_STATUS_OPEN_HAS_DATA);
    EXPECT_EQ(slot(ctx, c), "pong over wss");
    // A close frame from the client ends the server's socket as on plain TCP.
    sarvik_close(ctx, c);
    EXPECT_EQ(until_end(ctx, s).status, SARVIK_STATUS_CLOSED);
  }

  Server web = start(ctx, Kind::Static, tls_options(pki, "server"));
  ASSERT_NE(web.port, 0) << web.error;
  const std::string page = "<p>served over TLS</p>";
  sarvik_add_virtual_file(ctx, web.h, "/page.html", reinterpret_cast<const uint8_t*>(page.data()),
                          static_cast<uint32_t>(page.size()));
  Ending got;
  // The file is added through the server's queue: asked again until it is there.
  for (int i = 0; i < 100; ++i) {
    SarvikHandle get =
        sarvik_simple_http_get(ctx, url("https", web.port, "/page.html").c_str(), "", false);
    got = until_end(ctx, get);
    if (got.status != SARVIK_STATUS_CLOSED || got.payloads.empty() ||
        got.payloads[0] != "404 Not Found") {
      break;
    }
  }
  ASSERT_EQ(got.status, SARVIK_STATUS_CLOSED) << got.text;
  ASSERT_EQ(got.payloads.size(), 3u);
  EXPECT_EQ(got.payloads[0], "200 OK");
  EXPECT_EQ(got.payloads[2], page);
}

// ---- https ----

// Static files through the TLS stream: virtual files, files of the served folder large enough
// to be sent in pieces, byte ranges and HEAD, with curl as the client; ALPN settles http/1.1
// even for a client that would rather speak HTTP/2.
TEST_F(TlsServer, CurlGetsStaticFilesOverHttps) {
  const std::string dir = pki.path("site");
  fs::create_directory(dir);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  std::ofstream(dir + "/big.bin", std::ios::binary) << big;
  std::ofstream(dir + "/small.txt") << "small file\n";
  Context ctx;
  Server web = start(ctx, Kind::Static, tls_options(pki, "server", "ranges=on"), "127.0.0.1:0",
                     dir.c_str());
  ASSERT_NE(web.port, 0) << web.error;
  const std::string out = pki.path("got.bin");

  ProgramOutput r = curl(pki, {"-o", out, "-w", "%{http_code} %{http_version} %{size_download}",
                           url("https", web.port, "/big.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.output();
  EXPECT_EQ(r.output(), "200 1.1 " + std::to_string(big.size()));
  std::ifstream in(out, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == big) << "the file came back different";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string want;  // what curl writes: the body, then "|", the code and the version
  };
  const Case cases[] = {
      {"small file", {url("https", web.port, "/small.txt")}, "small file\n|200 1.1"},
      {"a range of the large file",
       {"-r", "1048570-1048579", url("https", web.port, "/big.bin")},
       big.substr(1048570, 10) + "|206 1.1"},
      {"HEAD", {"-I", "-o", "/dev/null", url("https", web.port, "/big.bin")}, "|200 1.1"},
      {"missing file", {url("https", web.port, "/nothing")}, "|404 1.1"},
      {"HTTP/2 offered, http/1.1 chosen", {"--http2", url("https", web.port, "/small.txt")},
       "small file\n|200 1.1"},
      {"TLS 1.2 only", {"--tlsv1.2", "--tls-max", "1.2", url("https", web.port, "/small.txt")},
       "small file\n|200 1.1"},
      {"TLS 1.3 only", {"--tlsv1.3", url("https", web.port, "/small.txt")},
       "small file\n|200 1.1"},
      {"two requests on one connection",
       {url("https", web.port, "/small.txt"), url("https", web.port, "/small.txt")},
       "small file\n|200 1.1small file\n|200 1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-w", "|%{http_code} %{http_version}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramOutput got = curl(pki, args);
    EXPECT_EQ(got.exit_code, 0) << got.output();
    EXPECT_TRUE(got.output() == c.want) << got.output().substr(0, 200);
  }
}

// What curl must refuse, and the protocol versions the servers do not speak.
TEST_F(TlsServer, CurlRefusesBadCertificatesAndOldProtocols) {
  Context ctx;
  struct Case {
    const char* cert;
    std::vector<std::string> args;
    int exit_code;  // curl's
  };
  const Case cases[] = {
      {"expired", {}, 60},
      {"wrong-name", {}, 60},
      {"self-signed", {}, 60},
      {"untrusted", {}, 60},
      // The client's own security level would refuse these versions before the server could.
      {"server", {"--ciphers", "DEFAULT@SECLEVEL=0", "--tlsv1.1", "--tls-max", "1.1"}, 35},
      {"server", {"--ciphers", "DEFAULT@SECLEVEL=0", "--tlsv1", "--tls-max", "1.0"}, 35},
  };
  for (Kind kind : {Kind::Static, Kind::Dynamic}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(kind)) + ": " + c.cert);
      Server web = start(ctx, kind, tls_options(pki, c.cert));
      ASSERT_NE(web.port, 0) << web.error;
      std::vector<std::string> args = c.args;
      args.push_back(url("https", web.port, "/"));
      ProgramOutput r = curl(pki, args);
      std::printf("%s %s: %s", name_of(kind), c.cert, r.output().c_str());
      EXPECT_EQ(r.exit_code, c.exit_code) << r.output();
      // A version the server refuses never reaches the host of a dynamic server. (A client that
      // refuses the certificate may: in TLS 1.3 the server's side of the handshake is complete
      // before the client has checked it.)
      if (c.exit_code == 35) EXPECT_EQ(sarvik_update(ctx, web.h), SARVIK_STATUS_OPENING);
      sarvik_close(ctx, web.h);
    }
  }
}

// A dynamic server over TLS: the host answers curl's requests, keep-alive included.
TEST_F(TlsServer, DynamicServerAnswersOverHttps) {
  Context ctx;
  Server web = start(ctx, Kind::Dynamic, tls_options(pki, "server"));
  ASSERT_NE(web.port, 0) << web.error;
  Process client({"/usr/bin/curl", "-sS", "--noproxy", "*", "--cacert", pki.cert("ca"), "-w",
                  "|%{http_code}\n", "-d", "hello", url("https", web.port, "/one?q=1"),
                  url("https", web.port, "/two")});
  SarvikHandle c = next_client(ctx, web.h);
  ASSERT_NE(c, SARVIK_INVALID_HANDLE);
  EXPECT_TRUE(slot(ctx, web.h).starts_with("127.0.0.1:"));
  for (const char* target : {"POST /one?q=1", "POST /two"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(next_event(ctx, c), SARVIK_STATUS_OPEN_HAS_DATA);
    EXPECT_EQ(slot(ctx, c), target);
    ASSERT_EQ(next_event(ctx, c), SARVIK_STATUS_OPEN_HAS_DATA);  // header block
    ASSERT_EQ(next_event(ctx, c), SARVIK_STATUS_OPEN_HAS_DATA);
    EXPECT_EQ(slot(ctx, c), "hello");
    sarvik_send(ctx, c, "201");
    sarvik_send(ctx, c, "x-answer: yes\n");
    sarvik_send(ctx, c, std::string("answer to ").append(target).c_str());
  }
  EXPECT_EQ(client.wait_line(""), "answer to POST /one?q=1|201");
  EXPECT_EQ(client.wait_line(""), "answer to POST /two|201");
  EXPECT_EQ(client.wait(), 0);
  // Both requests came on the one connection; it ends when curl leaves.
  EXPECT_EQ(until_end(ctx, c).status, SARVIK_STATUS_CLOSED);
}

// ---- clients that fail their handshake ----

// Plain HTTP to the TLS port, garbage, a ClientHello that stops halfway and a client that sends
// nothing, all at once: each costs only its own connection, and with header_timeout_ms (HTTP) or
// idle_timeout_ms (WebSocket) the stalled ones are closed by the server. Meanwhile a client that
// speaks TLS is served.
TEST_F(TlsServer, FailedHandshakesCostOnlyTheirOwnConnection) {
  // The start of a TLS record that announces 512 bytes of handshake, and then nothing.
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Bad {
    const char* what;
    std::string bytes;
    bool stalls;  // sends too little to fail by itself
  };
  const Bad bads[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"garbage", std::string(300, '\x07'), false},
      {"half a ClientHello", half_hello, true},
      {"nothing at all", "", true},
  };
  Context ctx;
  for (Kind kind : kKinds) {
    SCOPED_TRACE(name_of(kind));
    std::string limit = kind == Kind::Ws ? "idle_timeout_ms=300" : "header_timeout_ms=300";
    Server server = start(ctx, kind, tls_options(pki, "server", limit));
    ASSERT_NE(server.port, 0) << server.error;
    std::vector<Socket> bad_clients;
    for (const Bad& b : bads) {
      bad_clients.push_back(connect_to(server.port));
      ASSERT_TRUE(bad_clients.back().valid());
      if (!b.bytes.empty()) ASSERT_TRUE(send_all(bad_clients.back().fd(), b.bytes));
    }
    // The listening socket's clients: one per raw connection on the WebSocket listener (each
    // then ends in Error); none on the dynamic server, whose host hears only of TLS clients.
    if (kind == Kind::Ws) {
      for (const Bad& b : bads) {
        SCOPED_TRACE(b.what);
        SarvikHandle c = next_client(ctx, server.h);
        ASSERT_NE(c, SARVIK_INVALID_HANDLE);
        Ending end = until_end(ctx, c);
        EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
        // The stalled ones end with the idle limit.
        if (b.stalls) {
          EXPECT_EQ(end.text, "Timed out");
        } else {
          EXPECT_TRUE(end.text.starts_with("TLS error: ")) << end.text;
        }
      }
    }
    // Every bad client is let go by the server.
    for (std::size_t i = 0; i < bad_clients.size(); ++i) {
      SCOPED_TRACE(bads[i].what);
      Drained d = recv_to_end(bad_clients[i].fd());
      EXPECT_TRUE(d.eof || d.reset) << "still open";
      // Nothing it could take for an answer in HTTP.
      EXPECT_FALSE(d.bytes.starts_with("HTTP/")) << d.bytes;
    }
    // A client that speaks TLS, while two stalled ones are still there.
    Socket stalled_a = connect_to(server.port);
    Socket stalled_b = connect_to(server.port);
    ASSERT_TRUE(send_all(stalled_b.fd(), half_hello));
    if (kind == Kind::Ws) {
      Process peer = python_client(pki, url("wss", server.port));
      SarvikHandle first = next_client(ctx, server.h);
      SarvikHandle second = next_client(ctx, server.h);
      SarvikHandle good = next_client(ctx, server.h);
      ASSERT_NE(good, SARVIK_INVALID_HANDLE);
      ASSERT_EQ(peer.wait_line(""), "READY");
      peer.write_line("text " + hex("fine"));
      ASSERT_EQ(next_event(ctx, good), SARVIK_STATUS_OPEN_HAS_DATA);
      EXPECT_EQ(slot(ctx, good), "fine");
      sarvik_close(ctx, first);
      sarvik_close(ctx, second);
    } else if (kind == Kind::Static) {
      ProgramOutput r = curl(pki, {"-w", "%{http_code}", url("https", server.port, "/none")});
      EXPECT_EQ(r.output(), "404") << r.output();
    } else {
      Process client({"/usr/bin/curl", "-sS", "--noproxy", "*", "--cacert", pki.cert("ca"), "-w",
                      "|%{http_code}\n", url("https", server.port, "/")});
      SarvikHandle c = next_client(ctx, server.h);
      ASSERT_NE(c, SARVIK_INVALID_HANDLE);
      ASSERT_EQ(next_event(ctx, c), SARVIK_STATUS_OPEN_HAS_DATA);
      EXPECT_EQ(slot(ctx, c), "GET /");
      sarvik_send(ctx, c, "200");
      sarvik_send(ctx, c, "");
      sarvik_send(ctx, c, "fine");
      EXPECT_EQ(client.wait_line(""), "fine|200");
    }
    for (Socket* s : {&stalled_a, &stalled_b}) {
      Drained d = recv_to_end(s->fd());
      EXPECT_TRUE(d.eof || d.reset) << "a stalled client is still open";
    }
    sarvik_close(ctx, server.h);
  }
}

// The limits of the plain servers hold inside TLS: the request head limit, the message limit,
// and the memory a reader that does not read may hold.
TEST_F(TlsServer, LimitsHoldOverTls) {
  Context ctx;
  Server web = start(ctx, Kind::Static, tls_options(pki, "server"));
  ASSERT_NE(web.port, 0) << web.error;
  ProgramOutput r = curl(pki, {"-o", "/dev/null", "-w", "%{http_code}", "-H",
                           "X-Big: " + std::string(70 * 1024, 'b'), url("https", web.port, "/")});
  EXPECT_EQ(r.output(), "431") << r.output().substr(0, 300);

  // The message limit, over TLS and over plain TCP: the same outcome on both sides.
  auto too_long = [&](bool tls) -> std::pair<std::string, std::string> {
    Server ws = start(ctx, Kind::Ws,
                      tls ? tls_options(pki, "server", "max_message_bytes=1000")
                          : "max_message_bytes=1000");
    EXPECT_NE(ws.port, 0) << ws.error;
    Process peer = python_client(pki, url(tls ? "wss" : "ws", ws.port));
    SarvikHandle client = next_client(ctx, ws.h);
    if (client == SARVIK_INVALID_HANDLE || peer.wait_line("") != "READY") return {};
    peer.write_line("fill 1000");
    EXPECT_EQ(next_event(ctx, client), SARVIK_STATUS_OPEN_HAS_DATA);
    EXPECT_EQ(sarvik_get_data_size(ctx, client), 1000u);
    peer.write_line("fill 1001");
    peer.write_line("wait_closed");
    std::string closed = peer.wait_line("closed").value_or("not closed");
    Ending end = until_end(ctx, client);
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    sarvik_close(ctx, ws.h);
    return {closed, end.text};
  };
  auto over_tls = too_long(true);
  EXPECT_EQ(over_tls.second, "Space limit exceeded: Message too long: 1001 > 1000");
  EXPECT_EQ(over_tls, too_long(false));
}

// Readers that take nothing of a large file over TLS: the server goes on only as they read, so
// what it holds for them stays small, whatever the file's size.
TEST_F(TlsServer, ReadersThatDoNotReadHoldLittle) {
  const std::string dir = pki.path("site");
  fs::create_directory(dir);
  constexpr std::size_t kFile = 48u << 20;
  {
    std::ofstream big(dir + "/big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < kFile / block.size(); ++i) big << block;
  }
  Context ctx;
  Server web = start(ctx, Kind::Static, tls_options(pki, "server"), "127.0.0.1:0", dir.c_str());
  ASSERT_NE(web.port, 0) << web.error;
  std::size_t before = resident_bytes();
  // openssl s_client writes what it reads to its stdout, a pipe this test never reads: once
  // that is full, it reads no more from the server.
  constexpr int kReaders = 4;
  std::vector<std::unique_ptr<Process>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/openssl", "s_client", "-quiet", "-CAfile", pki.cert("ca"), "-connect",
        "127.0.0.1:" + std::to_string(web.port)}));
    readers.back()->write_line("GET /big.bin HTTP/1.1\r\nHost: x\r");
    readers.back()->write_line("\r");
  }
  // Sampled for a bounded while: a server that read the file ahead for its readers would have
  // grown by tens of MiB within it.
  std::size_t most = before;
  for (int i = 0; i < 30; ++i) {
    most = std::max(most, resident_bytes());
    sarvik_sleep_ms(100);
  }
  std::size_t grown = most > before ? most - before : 0;
  std::printf("%d readers of a %zu MiB file: resident memory grew by %zu KiB at most\n", kReaders,
              kFile >> 20, grown >> 10);
  // (Sanitizers keep freed memory aside: their figures say little.)
  if (!under_sanitizer()) EXPECT_LT(grown, std::size_t{8} << 20);
  // Meanwhile the server answers others at once.
  ProgramOutput r = curl(pki, {"-w", "%{http_code}", url("https", web.port, "/none")});
  EXPECT_EQ(r.output(), "404") << r.output();
}

}  // namespace
