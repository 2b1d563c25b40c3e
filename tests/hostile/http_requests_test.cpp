// Oversized and malformed requests to both HTTP servers: each is refused with the fitting status
// (or the connection is ended when no answer can be framed), the dynamic server's host never sees
// a request that was not complete and well formed, and both servers go on serving.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/rig.h"
#include "support/wire.h"

namespace {

using namespace sarvik_test::rig;
namespace wire = sarvik_test::wire;

struct Case {
  const char* what;
  std::string request;
  int status;  // the one answer expected; 0 when the connection ends without one
};

std::string big_headers(std::size_t count, std::size_t value_size) {
  std::string h;
  for (std::size_t i = 0; i < count; ++i) {
    h += "X-H" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  }
  return h;
}

std::vector<Case> cases() {
  return {
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"HTTP/0.9 request line", "GET /v\r\n\r\n", 400},
      {"no version", "GET /v \r\nHost: x\r\n\r\n", 400},
      {"version 3.0", "GET /v HTTP/3.0\r\nHost: x\r\n\r\n", 400},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bare LF line ends", "GET /v HTTP/1.1\nHost: x\n\n", 400},
      {"header without a colon", "GET /v HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"space before the colon", "GET /v HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"NUL in a header value", std::string("GET /v HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 30), 400},
      {"head over 64 KiB", "GET /v HTTP/1.1\r\n" + big_headers(100, 700) + "\r\n", 431},
      {"one header over 64 KiB", "GET /v HTTP/1.1\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
       431},
      {"negative content-length", "POST /v HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"content-length not a number", "POST /v HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two different content-lengths",
       "POST /v HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"content-length past 64 MiB", "POST /v HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 413},
      {"content-length past 2^64",
       "POST /v HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"chunk size overflow",
       "POST /v HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n", 400},
      {"chunk size not hex", "POST /v HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunks past 64 MiB", "POST /v HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
       413},

  };
}

// A static or dynamic server on a free port; the dynamic one is answered by answer_all().
struct Server {
  Context ctx;
  bool dynamic;
  std::uint16_t port = free_port();
  SarvikHandle h;
  std::vector<SarvikHandle> clients;
  int requests_seen = 0;

  explicit Server(bool dyn)
      : dynamic(dyn),
        h(dyn ? sarvik_serve_dynamic_http(ctx, loopback_address(port).c_str(), true)
              : sarvik_serve_http(ctx, loopback_address(port).c_str())) {
    sarvik_add_virtual_file(ctx, h, "/v", reinterpret_cast<const std::uint8_t*>("v"), 1);
    EXPECT_TRUE(connect_when_ready(port).valid());
  }
  // Takes new client sockets and answers every complete request with 200 "v".
  void answer_all() {
    if (!dynamic) return;
    for (SarvikHandle c; (c = next_client(ctx, h, 0ms)) != SARVIK_INVALID_HANDLE;) {
      clients.push_back(c);
    }
    for (SarvikHandle c : clients) {
      while (true) {
        int got = 0;
        while (got < 3 && next_event(ctx, c, got == 0 ? 0ms : 1s) == SARVIK_STATUS_OPEN_HAS_DATA) {
          ++got;
        }
        if (got == 0) break;
        ++requests_seen;
        sarvik_send(ctx, c, "200");
        sarvik_send(ctx, c, "");
        sarvik_send(ctx, c, "v");
      }
    }
  }
  // Sends `request` on a fresh connection, half-closes, and collects the answers.
  Drained exchange(const std::string& request) {
    Socket s = connect_to(port);
    send_all(s.fd(), request);
    s.shutdown_write();
    Drained d;
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      answer_all();
      Drained part = recv_to_end(s.fd(), 5ms);
      d.bytes += part.bytes;
      if (part.eof || part.reset) {
        d.eof = part.eof;
        d.reset = part.reset;
        break;
      }
    }
    return d;
  }
};

class HttpRequests : public ::testing::TestWithParam<bool> {};

TEST_P(HttpRequests, MalformedAndOversizedRequestsAreRefused) {
  Server server(GetParam());
  server.exchange("GET /v HTTP/1.1\r\nHost: x\r\n\r\n");  // the readiness probe's client
  int seen_before = server.requests_seen;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    Drained d = server.exchange(c.request);
    EXPECT_TRUE(d.eof || d.reset) << "the connection must end";
    auto responses = wire::parse_responses(d.bytes);
    if (c.status == 0) {
      EXPECT_TRUE(responses.empty()) << d.bytes;
    } else {
      ASSERT_EQ(responses.size(), 1u) << d.bytes.substr(0, 300);
      EXPECT_EQ(responses[0].status, c.status);
      EXPECT_EQ(responses[0].header("connection"), "close");
    }
  }
  EXPECT_EQ(server.requests_seen, seen_before) << "no refused request may reach the host";
  // Still serving, on a persistent connection.
  Drained d =
      server.exchange("GET /v HTTP/1.1\r\nHost: x\r\n\r\nGET /v HTTP/1.1\r\nHost: x\r\n\r\n");
  auto responses = wire::parse_responses(d.bytes);
  ASSERT_EQ(responses.size(), 2u) << d.bytes;
  EXPECT_EQ(responses[1].body, "v");
}

// A body smuggled past the framing: a request with both length and chunking is refused whole,
// so the bytes behind it are never read as a second request.
TEST_P(HttpRequests, LengthAndChunkingTogetherAreRefused) {
  Server server(GetParam());
  server.exchange("GET /v HTTP/1.1\r\nHost: x\r\n\r\n");
  int seen_before = server.requests_seen;
  Drained d = server.exchange(
      "POST /v HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
  auto responses = wire::parse_responses(d.bytes);
  std::printf("answers to a request with both framings: %zu, first status %d\n", responses.size(),
              responses.empty() ? 0 : responses[0].status);
  ASSERT_GE(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 400);
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_EQ(server.requests_seen, seen_before);
}

// The body's length cannot be known when chunked is not the last transfer coding: such a request
// must be refused and the connection closed, or its body is read as the next request.
TEST_P(HttpRequests, TransferCodingsWithoutFinalChunkedAreRefused) {
  Server server(GetParam());
  server.exchange("GET /v HTTP/1.1\r\nHost: x\r\n\r\n");
  int seen_before = server.requests_seen;
  for (std::string coding : {"gzip", "chunked, gzip", "identity"}) {
    SCOPED_TRACE(coding);
    Drained d = server.exchange("POST /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                                "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    auto responses = wire::parse_responses(d.bytes);
    ASSERT_GE(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 400);
    EXPECT_EQ(responses.size(), 1u) << "the body was read as a second request";
  }
  EXPECT_EQ(server.requests_seen, seen_before);
}

// Many clients that send half a request and then nothing (no time limit applies to them) do not
// keep the server from answering others.
TEST_P(HttpRequests, HalfSentRequestsDoNotBlockOthers) {
  Server server(GetParam());
  std::vector<Socket> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connect_to(server.port));
    ASSERT_TRUE(send_all(idle.back().fd(), "GET /v HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  for (int i = 0; i < 20; ++i) {
    Drained d = server.exchange("GET /v HTTP/1.1\r\nHost: x\r\n\r\n");
    auto responses = wire::parse_responses(d.bytes);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, "v");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, HttpRequests, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dynamic" : "Static"; });

}  // namespace
