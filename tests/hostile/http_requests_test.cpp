// Oversized and malformed requests to both HTTP servers: each is refused with the fitting status
// (or the connection is ended when no answer can be framed), the dynamic server's host never sees
// a request that was not complete and well formed, and both servers go on serving.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

struct Case {
  const char* what;
  std::string request;
  int status;  // the one answer expected; 0 when the connection ends without one
  // The static server's answer where it differs: it drains bodies of any size instead of
  // refusing them (0: the body was cut short, so nothing is answered).
  std::optional<int> static_status = std::nullopt;
};

std::string big_headers(std::size_t count, std::size_t value_size) {
  std::string h;
  for (std::size_t i = 0; i < count; ++i) {
    h += "X-H" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  }
  return h;
}

std::string repeated(std::string_view s, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

const std::string kChunkedPost = "POST /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<Case> cases() {
  return {
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"HTTP/0.9 request line", "GET /v\r\n\r\n", 400},
      {"no version", "GET /v \r\nHost: x\r\n\r\n", 400},
      {"version 2.0", "GET /v HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"version 3.0", "GET /v HTTP/3.0\r\nHost: x\r\n\r\n", 505},
      {"version 0.9", "GET /v HTTP/0.9\r\nHost: x\r\n\r\n", 400},
      {"version 1.10", "GET /v HTTP/1.10\r\nHost: x\r\n\r\n", 400},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bare LF line ends", "GET /v HTTP/1.1\nHost: x\n\n", 400},
      {"header without a colon", "GET /v HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"space before the colon", "GET /v HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"NUL in a header value",
       std::string("GET /v HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 39), 400},
      {"head over 64 KiB", "GET /v HTTP/1.1\r\nHost: x\r\n" + big_headers(100, 700) + "\r\n", 431},
      {"one header over 64 KiB",
       "GET /v HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"request line over 64 KiB", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414},
      {"request line over 64 KiB, unfinished", "GET /" + std::string(70000, 'a'), 414},
      {"64 KiB of empty lines", repeated("\r\n", 35000) + "GET /v HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // Host (RFC 9112 section 3.2).
      {"HTTP/1.1 without Host", "GET /v HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /v HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET /v HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"a blank inside Host", "GET /v HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"a slash inside Host", "GET /v HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"a port that is not a number", "GET /v HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400},
      {"an unclosed IP literal", "GET /v HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"a bad escape in Host", "GET /v HTTP/1.1\r\nHost: a%zz\r\n\r\n", 400},
      {"absolute form without Host", "GET http://x/v HTTP/1.1\r\n\r\n", 400},
      // Lengths.
      {"negative content-length", "POST /v HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"content-length not a number",
       "POST /v HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two different content-lengths",
       "POST /v HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"content-length past 64 MiB",
       "POST /v HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n", 413, 0},
      {"content-length past 2^64",
       "POST /v HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      // Chunks and transfer codings (RFC 9112 sections 6.1, 6.3 and 7.1).
      {"chunk size overflow", kChunkedPost + "fffffffffffffffffffff\r\n", 400},
      {"chunk size not hex", kChunkedPost + "zz\r\n", 400},
      {"chunks past 64 MiB", kChunkedPost + "4000001\r\n", 413, 0},
      {"a chunk line over 4 KiB", kChunkedPost + "5;e=" + std::string(8000, 'a'), 400},
      {"a chunk line over 4 KiB after a chunk",
       kChunkedPost + "3\r\nabc\r\n5;e=" + std::string(8000, 'a'), 400},
      {"a trailer over 64 KiB", kChunkedPost + "0\r\nX-T: " + std::string(70000, 't'), 400},
      {"many trailer fields over 64 KiB", kChunkedPost + "0\r\n" + big_headers(100, 700), 400},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /v HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /v HTTP/1.0\r\n\r\n", 400},
      {"a folded Transfer-Encoding",
       "POST /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      {"a folded field", "GET /v HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", 400},
      {"gzip, then chunked in a second field",
       "POST /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       501},
      {"gzip and chunked in one field",
       "POST /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice",
       "POST /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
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
    auto responses = parse_responses(d.bytes);
    int status = !server.dynamic && c.static_status ? *c.static_status : c.status;
    if (status == 0) {
      EXPECT_TRUE(responses.empty()) << d.bytes;
    } else {
      ASSERT_EQ(responses.size(), 1u) << d.bytes.substr(0, 300);
      EXPECT_EQ(responses[0].status, status);
      EXPECT_EQ(responses[0].header("connection"), "close");
    }
  }
  EXPECT_EQ(server.requests_seen, seen_before) << "no refused request may reach the host";
  // Still serving, on a persistent connection.
  Drained d =
      server.exchange("GET /v HTTP/1.1\r\nHost: x\r\n\r\nGET /v HTTP/1.1\r\nHost: x\r\n\r\n");
  auto responses = parse_responses(d.bytes);
  ASSERT_EQ(responses.size(), 2u) << d.bytes;
  EXPECT_EQ(responses[1].body, "v");
}

// Requests a trusted server still takes: a later HTTP/1.x minor version (served as 1.1), empty
// lines before a request line, the forms of Host that RFC 9112 allows, chunk extensions and
// trailers within their limits.
TEST_P(HttpRequests, UnusualButValidRequestsAreServed) {
  Server server(GetParam());
  server.exchange("GET /v HTTP/1.1\r\nHost: x\r\n\r\n");
  struct Accepted {
    const char* what;
    std::string request;
    std::size_t answers;
  };
  const std::string get = "GET /v HTTP/1.1\r\nHost: x\r\n\r\n";
  const Accepted accepted[] = {
      {"HTTP/1.9, persistent as 1.1",
       "GET /v HTTP/1.9\r\nHost: x\r\n\r\nGET /v HTTP/1.9\r\nHost: x\r\n\r\n", 2},
      {"empty lines before the request line", "\r\n\r\n" + get, 1},
      {"empty lines between requests", get + "\r\n\r\n\r\n" + get, 2},
      {"HTTP/1.0 without Host", "GET /v HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /v HTTP/1.0\r\n\r\n",
       2},
      {"an empty Host", "GET /v HTTP/1.1\r\nHost:\r\n\r\n", 1},
      {"Host with a port", "GET /v HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 1},
      {"Host as an IPv6 literal", "GET /v HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 1},
      {"Host with an escape", "GET /v HTTP/1.1\r\nHost: a%41b.example\r\n\r\n", 1},
      {"absolute form with Host", "GET http://x/v HTTP/1.1\r\nHost: y\r\n\r\n", 1},
      {"a chunk extension within 4 KiB", kChunkedPost + "1;e=" + std::string(3000, 'a') + "\r\nx\r\n0\r\n\r\n",
       1},
      {"a trailer within 64 KiB",
       kChunkedPost + "1\r\nx\r\n0\r\nX-T: " + std::string(30000, 't') + "\r\n\r\n", 1},
      {"chunked written in capitals",
       "POST /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n1\r\nx\r\n0\r\n\r\n", 1},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.what);
    int seen_before = server.requests_seen;
    Drained d = server.exchange(c.request);
    EXPECT_TRUE(d.eof) << "the connection ends once the client has";
    auto responses = parse_responses(d.bytes);
    ASSERT_EQ(responses.size(), c.answers) << d.bytes.substr(0, 300);
    EXPECT_TRUE(d.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << d.bytes.substr(0, 100);
    for (const auto& r : responses) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "v");
    }
    // Persistent connections by the HTTP/1.1 rules: nothing asks the client to close.
    if (std::string_view(c.request).find("HTTP/1.0") == std::string_view::npos) {
      EXPECT_FALSE(responses[0].header("connection").has_value());
    }
    if (server.dynamic) EXPECT_EQ(server.requests_seen - seen_before, static_cast<int>(c.answers));
  }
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
  auto responses = parse_responses(d.bytes);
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
    auto responses = parse_responses(d.bytes);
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
    auto responses = parse_responses(d.bytes);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, "v");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, HttpRequests, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dynamic" : "Static"; });

}  // namespace
