// Peers that fail in the middle of things: a reset (RST) in the middle of a message, a half-close
// (FIN while still reading), a peer that vanishes during a handshake. Each case checks what the
// host is told and that the other connections, and the listener, carry on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child.h"
#include "support/host.h"
#include "support/http.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

// The listener still works: a new client's text comes back to the host.
void still_serves(WsListener& ws) {
  auto [s, client] = ws.handshaken();
  ASSERT_TRUE(s.valid());
  ASSERT_TRUE(send_all(s.fd(), encode({.opcode = kText, .payload = "still here"})));
  ASSERT_EQ(next_event(ws.ctx, client), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(ws.ctx, client), "still here");
  sarvik_close(ws.ctx, client);
}

// The peer goes in the middle of a handshake: with a reset (RST), or ending its side (FIN).
void peer_goes(Socket& s, bool reset) {
  if (reset) {
    s.close_with_reset();
  } else {
    s.shutdown_write();
  }
}

// ---- TCP ----

TEST(TcpFaults, PeerResetAfterDataGivesTheDataThenAResetError) {
  Context ctx;
  Socket listener = listen_loopback();
  SarvikHandle h = sarvik_open_tcp(ctx, loopback_address(local_port(listener.fd())).c_str());
  Socket peer = accept_within(listener.fd());
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(wait_open(ctx, h), SARVIK_STATUS_OPEN_IDLE);
  std::string sent(10000, 'r');
  ASSERT_TRUE(send_all(peer.fd(), sent));
  std::string got;
  while (got.size() < sent.size() && next_event(ctx, h) == SARVIK_STATUS_OPEN_HAS_DATA) {
    got += slot(ctx, h);
  }
  EXPECT_EQ(got, sent);
  peer.close_with_reset();
  Ending end = until_end(ctx, h);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "Connection reset by peer (os error 104)");
  EXPECT_TRUE(end.payloads.empty());
  // The host may keep sending to the dead socket; nothing happens.
  sarvik_send(ctx, h, "into the void");
  EXPECT_EQ(sarvik_update(ctx, h), SARVIK_STATUS_ERROR);
}

TEST(TcpFaults, HalfCloseDeliversEverythingBeforeItAndEndsBothWays) {
  Context ctx;
  TcpListener server(ctx);
  auto [peer, client] = server.connected();
  ASSERT_NE(client, SARVIK_INVALID_HANDLE);
  // What the host sent before the peer's FIN still reaches the peer.
  sarvik_send(ctx, client, "from host");
  EXPECT_EQ(recv_until(peer.fd(), [](const std::string& b) { return b.size() >= 9; }), "from host");
  ASSERT_TRUE(send_all(peer.fd(), "last words"));
  peer.shutdown_write();
  Ending end = until_end(ctx, client);
  EXPECT_EQ(end.joined(), "last words");
  EXPECT_EQ(end.status, SARVIK_STATUS_CLOSED);
  // The library ends its side too once the peer has: the peer reads an orderly end.
  Drained rest = recv_to_end(peer.fd());
  EXPECT_TRUE(rest.eof);
  EXPECT_EQ(rest.bytes, "");
}

// ---- WebSocket ----

TEST(WsFaults, ResetInTheMiddleOfAFrameEndsOnlyThatClient) {
  Context ctx;
  WsListener ws(ctx);
  auto [other, other_client] = ws.handshaken();
  auto [s, client] = ws.handshaken();
  std::string frame = encode({.opcode = kBinary, .payload = std::string(5000, 'x')});
  ASSERT_TRUE(send_all(s.fd(), frame.substr(0, 2500)));
  s.close_with_reset();
  Ending end = until_end(ctx, client);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "IO error: Connection reset by peer (os error 104)");
  EXPECT_TRUE(end.payloads.empty()) << "half a message must not reach the host";
  // The other connection and the listener are untouched.
  ASSERT_TRUE(send_all(other.fd(), encode({.opcode = kText, .payload = "fine"})));
  EXPECT_EQ(next_event(ctx, other_client), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(ctx, other_client), "fine");
  still_serves(ws);
}

TEST(WsFaults, HalfCloseWithoutCloseFrameIsAProtocolError) {
  Context ctx;
  WsListener ws(ctx);
  auto [s, client] = ws.handshaken();
  ASSERT_TRUE(send_all(s.fd(), encode({.opcode = kText, .payload = "bye"})));
  s.shutdown_write();
  Ending end = until_end(ctx, client);
  EXPECT_EQ(end.joined(), "bye");
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "WebSocket protocol error: Connection reset without closing handshake");
  // The connection then ends; anything the library still sends is a well-formed frame.
  Drained rest = recv_to_end(s.fd());
  auto frames = decode_server_frames(rest.bytes);
  EXPECT_TRUE(frames.complete && frames.well_formed);
  for (const auto& f : frames.frames) EXPECT_EQ(f.opcode, kClose);
  EXPECT_TRUE(rest.eof || rest.reset);
  std::printf("close frames sent after the peer's end: %zu\n", frames.frames.size());
}

// The library's WebSocket client against a raw server that fails at a chosen point.
struct RawWsServer {
  Socket listener = listen_loopback();
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(local_port(listener.fd())) + "/";
  }
  // Accepts and reads the client's handshake request.
  Socket accept_request() {
    Socket s = accept_within(listener.fd());
    std::string req =
        recv_until(s.fd(), [](const std::string& b) { return head_end(b) != std::string::npos; });
    EXPECT_TRUE(req.starts_with("GET / HTTP/1.1")) << req;
    return s;
  }
};

TEST(WsFaults, ClientSeesAServerVanishDuringTheHandshake) {
  struct Case {
    const char* what;
    std::string partial_answer;
    bool reset;
    std::string error;
  };
  const Case cases[] = {
      {"FIN before any answer", "", false, "WebSocket protocol error: Handshake not finished"},
      {"FIN inside the answer", "HTTP/1.1 101 Switching Protocols\r\nUpgr", false,
       "WebSocket protocol error: Handshake not finished"},
      {"RST before any answer", "", true, "IO error: Connection reset by peer (os error 104)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Context ctx;
    RawWsServer server;
    SarvikHandle h = sarvik_open_ws(ctx, server.url().c_str());
    Socket s = server.accept_request();
    if (!c.partial_answer.empty()) ASSERT_TRUE(send_all(s.fd(), c.partial_answer));
    peer_goes(s, c.reset);
    EXPECT_EQ(until_end(ctx, h).error(), c.error);
  }
}

TEST(WsFaults, ServerSeesAClientVanishDuringTheHandshake) {
  Context ctx;
  WsListener ws(ctx);
  std::string request = ws_handshake_request();
  struct Case {
    const char* what;
    bool reset;
    std::string error;
  };
  const Case cases[] = {
      {"FIN in the request", false, "WebSocket protocol error: Handshake not finished"},
      {"RST in the request", true, "IO error: Connection reset by peer (os error 104)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Socket s = connect_to(ws.port);
    ASSERT_TRUE(send_all(s.fd(), request.substr(0, request.size() / 2)));
    SarvikHandle client = next_client(ctx, ws.handle);
    ASSERT_NE(client, SARVIK_INVALID_HANDLE);
    // Make sure the half request is in before the client goes.
    std::this_thread::sleep_for(20ms);
    peer_goes(s, c.reset);
    EXPECT_EQ(until_end(ctx, client).error(), c.error);
    sarvik_close(ctx, client);
  }
  still_serves(ws);
}

// ---- HTTP servers ----

// A static server on `ctx` with one virtual file, /v, answering.
struct VirtualFileServer : StaticServer {
  explicit VirtualFileServer(::SarvikContext* c) : StaticServer(std::nullopt, c) {
    add("/v", "virtual");
  }
  // One GET of /v on a fresh connection.
  int get_v() const {
    Socket s = connect_to(port);
    send_all(s.fd(), "GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto responses = parse_responses(recv_to_end(s.fd()).bytes);
    if (responses.size() != 1) return 0;
    return responses[0].body == "virtual" ? responses[0].status : -responses[0].status;
  }
};

TEST(HttpServerFaults, ResetInTheMiddleOfARequestLeavesTheServerServing) {
  Context ctx;
  VirtualFileServer server(ctx);
  const std::string partials[] = {
      "GET /v HTT",
      "GET /v HTTP/1.1\r\nHost: x\r\nX-Long: aaaaaaaa",
      "POST /v HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(30000, 'b'),
      "POST /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
          std::string(100, 'c'),
  };
  for (const auto& partial : partials) {
    Socket s = connect_to(server.port);
    ASSERT_TRUE(send_all(s.fd(), partial));
    s.close_with_reset();
  }
  EXPECT_EQ(server.get_v(), 200);
}

TEST(HttpServerFaults, HalfClosedClientStillGetsItsAnswers) {
  Context ctx;
  VirtualFileServer server(ctx);
  Socket s = connect_to(server.port);
  // Two pipelined requests, then the client's FIN: both are answered, then the server ends.
  ASSERT_TRUE(
      send_all(s.fd(), "GET /v HTTP/1.1\r\nHost: x\r\n\r\nGET /none HTTP/1.1\r\nHost: x\r\n\r\n"));
  s.shutdown_write();
  Drained d = recv_to_end(s.fd());
  EXPECT_TRUE(d.eof);
  auto responses = parse_responses(d.bytes);
  ASSERT_EQ(responses.size(), 2u) << d.bytes;
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].body, "virtual");
  EXPECT_EQ(responses[1].status, 404);
}

TEST(HttpServerFaults, DynamicServerHidesIncompleteRequestsFromTheHost) {
  Context ctx;
  std::uint16_t port = free_port();
  SarvikHandle server = sarvik_serve_dynamic_http(ctx, loopback_address(port).c_str(), true);
  Socket probe = connect_when_ready(port);
  ASSERT_TRUE(probe.valid());
  SarvikHandle probe_client = next_client(ctx, server);
  probe.close();
  EXPECT_EQ(until_end(ctx, probe_client).status, SARVIK_STATUS_CLOSED);

  // A body cut short by a reset: the host sees the client socket come and go, and no request.
  Socket s = connect_to(port);
  ASSERT_TRUE(send_all(s.fd(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                                   std::string(400, 'p')));
  SarvikHandle client = next_client(ctx, server);
  ASSERT_NE(client, SARVIK_INVALID_HANDLE);
  std::this_thread::sleep_for(20ms);
  s.close_with_reset();
  Ending end = until_end(ctx, client);
  EXPECT_EQ(end.status, SARVIK_STATUS_CLOSED);
  EXPECT_TRUE(end.payloads.empty()) << end.payloads.size() << " messages: " << end.joined();

  // A half-closed client with a complete request is still answered by the host.
  Socket h = connect_to(port);
  ASSERT_TRUE(send_all(h.fd(), "GET /q?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  h.shutdown_write();
  SarvikHandle c2 = next_client(ctx, server);
  ASSERT_EQ(next_event(ctx, c2), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(ctx, c2), "GET /q?x=1");
  ASSERT_EQ(next_event(ctx, c2), SARVIK_STATUS_OPEN_HAS_DATA);
  ASSERT_EQ(next_event(ctx, c2), SARVIK_STATUS_OPEN_HAS_DATA);
  sarvik_send(ctx, c2, "200");
  sarvik_send(ctx, c2, "x-answer:yes\n");
  sarvik_send(ctx, c2, "answered");
  Drained d = recv_to_end(h.fd());
  auto responses = parse_responses(d.bytes);
  ASSERT_EQ(responses.size(), 1u) << d.bytes;
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].header("x-answer"), "yes");
  EXPECT_EQ(responses[0].body, "answered");
  EXPECT_EQ(until_end(ctx, c2).status, SARVIK_STATUS_CLOSED);
}

// A server that ends a connection after its answer while the client still has bytes on the way
// (a pipelined request, HTTP/1.0, "Connection: close", a dynamic server without keep-alive) must
// not reset it: a reset throws away what of the answer the client has not read yet.
TEST(HttpServerFaults, AnswersAreNeverCutByAReset) {
  Context ctx;
  char templ[] = "/tmp/sarvik-staged-close-XXXXXX";
  std::string dir = ::mkdtemp(templ);
  const std::size_t size = 20 * 1024 * 1024;
  {
    std::ofstream big(dir + "/big.bin", std::ios::binary);
    big << std::string(size, 'z');
  }
  std::uint16_t static_port = free_port(), once_port = free_port(), kept_port = free_port();
  sarvik_serve_static_http(ctx, loopback_address(static_port).c_str(), dir.c_str());
  SarvikHandle once = sarvik_serve_dynamic_http(ctx, loopback_address(once_port).c_str(), false);
  SarvikHandle kept = sarvik_serve_dynamic_http(ctx, loopback_address(kept_port).c_str(), true);
  const std::string big_body(size, 'd');
  struct Case {
    const char* what;
    std::uint16_t port;
    SarvikHandle server;  // the dynamic server to answer as host, or 0
    std::string request;
    std::string answer_headers;
  };
  const Case cases[] = {
      {"Connection: close", static_port, 0,
       "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ""},
      {"HTTP/1.0", static_port, 0, "GET /big.bin HTTP/1.0\r\n\r\n", ""},
      {"dynamic without keep-alive", once_port, once, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"dynamic answer asking to close", kept_port, kept, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n",
       "connection:close\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Socket s = connect_when_ready(c.port);
    if (c.server != 0) {
      // The readiness probe's client socket.
      SarvikHandle probe = next_client(ctx, c.server);
      s.close();
      EXPECT_EQ(until_end(ctx, probe).status, SARVIK_STATUS_CLOSED);
      sarvik_close(ctx, probe);
      s = connect_to(c.port);
    }
    ASSERT_TRUE(send_all(s.fd(), c.request));
    if (c.server != 0) {
      SarvikHandle client = next_client(ctx, c.server);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(next_event(ctx, client), SARVIK_STATUS_OPEN_HAS_DATA);
      sarvik_send(ctx, client, "200");
      sarvik_send(ctx, client, c.answer_headers.c_str());
      sarvik_send_binary(ctx, client, reinterpret_cast<const std::uint8_t*>(big_body.data()),
                         static_cast<std::uint32_t>(big_body.size()));
    }
    // The answer is under way; the client sends on, bytes the server will never read.
    std::string got = recv_until(s.fd(), [](const std::string& g) { return g.size() > 1024 * 1024; });
    ASSERT_TRUE(send_all(s.fd(), "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    Drained rest = recv_to_end(s.fd());
    got += rest.bytes;
    EXPECT_TRUE(rest.eof);
    EXPECT_FALSE(rest.reset);
    auto responses = parse_responses(got);
    ASSERT_EQ(responses.size(), 1u) << got.size() << " bytes";
    EXPECT_EQ(responses[0].body.size(), size);
  }
  // A refusal followed by more bytes arrives whole too.
  Socket bad = connect_to(static_port);
  ASSERT_TRUE(send_all(bad.fd(), "GARBAGE\r\n\r\n" + std::string(1024 * 1024, 'j')));
  Drained d = recv_to_end(bad.fd());
  EXPECT_TRUE(d.eof);
  EXPECT_FALSE(d.reset);
  auto refused = parse_responses(d.bytes);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 400);
  std::filesystem::remove_all(dir);
}

// ---- HTTP client ----

TEST(HttpClientFaults, ServerResetInTheMiddleOfTheAnswer) {
  struct Case {
    const char* what;
    std::string partial;
    // Messages before the error: status text and header block when the head arrived.
    std::vector<std::string> before;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"inside the head", "HTTP/1.1 200 OK\r\nContent-Le", {}, "error sending request for url ("},
      {"inside the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-A: 1\r\n\r\n" + std::string(300, 'b'),
       {"200 OK", "content-length:1000\nx-a:1\n"},
       "request or response body error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Context ctx;
    Socket listener = listen_loopback();
    std::string url = "http://127.0.0.1:" + std::to_string(local_port(listener.fd())) + "/";
    SarvikHandle h = sarvik_simple_http_get(ctx, url.c_str(), "", false);
    Socket s = accept_within(listener.fd());
    ASSERT_TRUE(s.valid());
    recv_until(s.fd(), [](const std::string& b) { return head_end(b) != std::string::npos; });
    ASSERT_TRUE(send_all(s.fd(), c.partial));
    std::this_thread::sleep_for(20ms);
    s.close_with_reset();
    Ending end = until_end(ctx, h);
    EXPECT_EQ(end.payloads, c.before);
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    EXPECT_TRUE(end.text.starts_with(c.error_prefix)) << end.text;
  }
}

}  // namespace
