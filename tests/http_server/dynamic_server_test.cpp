// The dynamic server through the C interface: curl and raw sockets as clients, the test as host.

#include "context/context.h"
#include "http_server/http_test_util.h"
#include "lib/c_context.h"

namespace {

using namespace sarvik::test;

// Reads one complete response off a raw connection.
std::optional<Response> read_one_response(int fd) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string byte = recv_exactly(fd, 1);
    if (byte.empty()) break;
    got += byte;
    auto r = parse_responses(got);
    if (r.size() == 1) return r[0];
  }
  return std::nullopt;
}

TEST(DynamicServer, HostSeesRequestLineHeaderBlockAndBody) {
  DynamicServer d(true);
  auto client_run = in_background([&] {
    return curl(
        {"-i", "-H", "User-Agent:", "-H", "Accept:", "-H", "X-Custom: Yes", d.url("/a?b=1")});
  });
  std::string peer;
  SarvikHandle c = d.next_client(&peer);
  ASSERT_NE(c, SARVIK_INVALID_HANDLE);
  EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
  auto req = d.next_request(c);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->line, "GET /a?b=1");
  EXPECT_EQ(req->headers, "host:127.0.0.1:" + std::to_string(d.port) + "\nx-custom:Yes\n");
  EXPECT_EQ(req->body, "");

  // Names in any case, a repeated name, and a line that is no header at all.
  d.answer(c, "200", "Content-Type:text/plain\nX-Dup:1\nx-dup:2\nX-UPPER:Value\nno colon\n",
           "hello");
  ProgramOutput out = client_run.get();
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto r = parse_responses(out.out);
  ASSERT_EQ(r.size(), 1u) << out.out;
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].body, "hello");
  EXPECT_EQ(r[0].header("content-type"), "text/plain");
  EXPECT_EQ(r[0].count("x-dup"), 1);
  EXPECT_EQ(r[0].header("x-dup"), "2");
  EXPECT_EQ(r[0].header("x-upper"), "Value");
  EXPECT_EQ(r[0].header("content-length"), "5");
  EXPECT_TRUE(r[0].header("date").has_value());
  EXPECT_TRUE(all_lower_case(r[0]));
  // curl closed its connection: the client socket ends.
  EXPECT_EQ(poll_until(d.ctx, c, SARVIK_STATUS_CLOSED), SARVIK_STATUS_CLOSED);
}

TEST(DynamicServer, ServesIpv6AndNamesThePeerInBrackets) {
  DynamicServer d(true, Family::V6);
  auto client_run = in_background([&] { return curl({"-i", d.url("/v6")}); });
  std::string peer;
  SarvikHandle c = d.next_client(&peer);
  EXPECT_TRUE(peer.starts_with("[::1]:")) << peer;
  auto req = d.next_request(c);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->line, "GET /v6");
  EXPECT_TRUE(req->headers.starts_with("host:[::1]:" + std::to_string(d.port) + "\n"))
      << req->headers;
  d.answer(c, "200", "", "six");
  EXPECT_EQ(only_body(parse_responses(client_run.get().out)), "six");
}

TEST(DynamicServer, PostBodyReachesTheHost) {
  DynamicServer d(true);
  TempDir dir;
  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 253);
  for (const std::string& body : {std::string("abcde"), large}) {
    dir.write("body", body);
    // The large one waits for "100 Continue" before it sends its body.
    const bool expect = body.size() > 5;
    auto client_run = in_background([&] {
      return curl({"-i", "-H", "Content-Type: application/octet-stream", "-H",
                   expect ? "Expect: 100-continue" : "X-Small: 1", "--data-binary",
                   "@" + dir.path() + "/body", d.url("/submit")});
    });
    SarvikHandle c = d.next_client();
    auto req = d.next_request(c);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->line, "POST /submit");
    EXPECT_NE(req->headers.find("\ncontent-length:" + std::to_string(body.size()) + "\n"),
              std::string::npos)
        << req->headers;
    EXPECT_NE(req->headers.find("content-type:application/octet-stream\n"), std::string::npos);
    EXPECT_TRUE(req->body == body) << req->body.size();
    d.answer(c, "201", "", "got it");
    ProgramOutput out = client_run.get();
    ASSERT_EQ(out.exit_code, 0) << out.err;
    auto r = parse_responses(out.out);
    ASSERT_EQ(r.size(), expect ? 2u : 1u) << out.out;
    if (expect) EXPECT_EQ(r[0].status, 100);
    EXPECT_EQ(r.back().status, 201);
    EXPECT_EQ(r.back().body, "got it");
  }
}

TEST(DynamicServer, BuildsTheResponseFromTheHostsAnswer) {
  DynamicServer d(true);
  struct Case {
    std::string status, headers, body;
    int want_status;
    std::string want_body;
    std::optional<std::string> want_length;
  };
  const std::vector<Case> cases = {
      {"204", "", "", 204, "", std::nullopt},
      {"404", "", "", 404, "", "0"},
      {"999", "X-A:1\n", "odd", 999, "odd", "3"},
      // Not a status code: 500, with the host's headers and body.
      {"abc", "X-A:1\n", "kept", 500, "kept", "4"},
      {"200 OK", "", "x", 500, "x", "1"},
      // A 1xx can never be the final answer: the client would wait for another for ever.
      {"100", "X-A:1\n", "interim", 500, "interim", "7"},
      {"101", "X-A:1\nUpgrade:websocket\n", "", 500, "", "0"},
      {"199", "X-A:1\n", "x", 500, "x", "1"},
      // The framing is the server's own: a length that disagrees with the body is replaced.
      {"200", "Content-Length:99\nTransfer-Encoding:chunked\n", "five!", 200, "five!", "5"},
      // A body on a status that has none is dropped.
      {"204", "", "dropped", 204, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto client_run = in_background([&] { return curl({"-i", d.url("/x")}); });
    SarvikHandle client = d.next_client();
    ASSERT_TRUE(d.next_request(client).has_value());
    d.answer(client, c.status, c.headers, c.body);
    ProgramOutput out = client_run.get();
    ASSERT_EQ(out.exit_code, 0) << c.status << ": " << out.err;
    auto r = parse_responses(out.out);
    ASSERT_EQ(r.size(), 1u) << out.out;
    EXPECT_EQ(r[0].status, c.want_status) << c.status;
    EXPECT_EQ(r[0].body, c.want_body) << c.status;
    EXPECT_EQ(r[0].header("content-length"), c.want_length) << c.status;
    EXPECT_FALSE(r[0].header("transfer-encoding").has_value());
    if (c.headers.starts_with("X-A")) {
      EXPECT_EQ(r[0].header("x-a"), "1");
    }
    sarvik_close(d.ctx, client);
  }
}

// A header pair that Beast cannot hold (a name or a value over 65,533 bytes) is dropped alone:
// the rest of the answer goes out.
TEST(DynamicServer, AnswerPairsTooLongToSendAreSkipped) {
  DynamicServer d(true);
  auto client_run = in_background([&] {
    bool eof = false;
    std::string got = send_and_read(d.port, get_request("/x"), &eof);
    return std::make_pair(got, eof);
  });
  SarvikHandle c = d.next_client();
  ASSERT_TRUE(d.next_request(c).has_value());
  // Valid by the header rules, but longer than a header field can be.
  d.answer(c, "200",
           "x-before:1\nx-huge:" + std::string(65534, 'v') + "\n" + std::string(65535, 'n') +
               ":v\nx-longest:" + std::string(65533, 'w') + "\nx-after:2\n",
           "body");
  auto [got, eof] = client_run.get();
  EXPECT_TRUE(eof);
  auto r = parse_responses(got);
  ASSERT_EQ(r.size(), 1u) << got.substr(0, 200);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].body, "body");
  EXPECT_EQ(r[0].header("x-before"), "1");
  EXPECT_EQ(r[0].header("x-after"), "2");
  EXPECT_EQ(r[0].header("x-longest"), std::string(65533, 'w'));
  EXPECT_FALSE(r[0].header("x-huge").has_value());
  EXPECT_EQ(r[0].headers.size(), 6u);  // x-before, x-longest, x-after, date, connection, length
  EXPECT_EQ(poll_until(d.ctx, c, SARVIK_STATUS_CLOSED), SARVIK_STATUS_CLOSED);
}

// The head goes out exactly as the host's answer makes it: names in lower case, each once with
// its last value, in the order they were last set, blanks around values gone; then what the
// server settles (connection, date when the host gave none, content-length). Status and header
// block may come as Text or Binary, and so may the body.
TEST(DynamicServer, WritesTheHeadFromTheHostsAnswerByteForByte) {
  DynamicServer d(true);
  const std::string date = "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  const std::string host_date = "Date:Sun, 06 Nov 1994 08:49:37 GMT\n";
  const std::string get = "GET /w HTTP/1.1\r\nHost: t\r\n\r\n";
  // More names than a short head holds, one of them set again (in capitals) at the end.
  std::string many_block;
  std::string many_want;
  for (int i = 0; i < 40; ++i) {
    many_block += "X-" + std::to_string(i) + ":" + std::to_string(i) + "\n";
    if (i != 5) many_want += "x-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  }
  many_block += "X-5:again\n" + host_date;
  many_want += "x-5: again\r\n" + date;
  struct Case {
    std::string what, request, status, block;
    bool block_binary;
    std::string body;
    bool body_text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"replaced names move to the end", get, "201",
       "X-B: 2\nx-a:1\nX-Pad: \t padded \t\nx-b:3\n" + host_date, false, "body", true,
       "HTTP/1.1 201 Created\r\nx-a: 1\r\nx-pad: padded\r\nx-b: 3\r\n" + date +
           "content-length: 4\r\n\r\nbody"},
      {"the host asks to close", get, "200", "Connection: close\n" + host_date, true, "x", false,
       "HTTP/1.1 200 OK\r\n" + date + "connection: close\r\ncontent-length: 1\r\n\r\nx"},
      {"an HTTP/1.0 client that keeps the connection",
       "GET /w HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "200",
       "connection: upgrade\n" + host_date, false, "", true,
       "HTTP/1.1 200 OK\r\n" + date + "connection: keep-alive\r\ncontent-length: 0\r\n\r\n"},
      {"a code without a reason phrase", get, "999", host_date, false, "?", true,
       "HTTP/1.1 999 <unknown-status>\r\n" + date + "content-length: 1\r\n\r\n?"},
      {"the longest reason phrase", get, "511", host_date, true, "", false,
       "HTTP/1.1 511 Network Authentication Required\r\n" + date +
           "content-length: 0\r\n\r\n"},
      {"a block given as bytes that are not UTF-8", get, "200",
       "X-Bin:a\xff" "b\n" + host_date, true, "ok", false,
       "HTTP/1.1 200 OK\r\nx-bin: a\xef\xbf\xbd" "b\r\n" + date +
           "content-length: 2\r\n\r\nok"},
      {"a head of many names", get, "200", many_block, false, "many", true,
       "HTTP/1.1 200 OK\r\n" + many_want + "content-length: 4\r\n\r\nmany"},
  };
  auto send = [&](SarvikHandle client, const std::string& part, bool binary) {
    if (binary) {
      sarvik_send_binary(d.ctx, client, reinterpret_cast<const uint8_t*>(part.data()),
                         static_cast<uint32_t>(part.size()));
    } else {
      sarvik_send(d.ctx, client, part.c_str());
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Socket fd = connect_to(d.port);
    ASSERT_TRUE(send_all(fd.fd(), c.request));
    SarvikHandle client = d.next_client();
    ASSERT_TRUE(d.next_request(client).has_value());
    send(client, c.status, false);
    send(client, c.block, c.block_binary);
    send(client, c.body, !c.body_text);
    ::shutdown(fd.fd(), SHUT_WR);
    bool eof = false;
    EXPECT_EQ(recv_to_end(fd.fd(), &eof), c.want);
    EXPECT_TRUE(eof);
    sarvik_close(d.ctx, client);
  }
}

// A HEAD answer announces the length a GET would get: the host's content-length stays. A 2xx
// to CONNECT would open a tunnel, which carries no length; the connection ends after it.
TEST(DynamicServer, HeadKeepsTheHostsLengthAndConnectAnswersCarryNone) {
  DynamicServer d(true);
  struct Case {
    std::string request, status, headers, body;
    std::optional<std::string> want_length;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n", "200", "content-length:1234\n", "", "1234", false},
      {"HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n", "200", "", "abc", "3", false},
      {"HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n", "200", "content-length:x1\n", "", "0", false},
      {"HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n", "404", "content-length:77\n", "", "77", false},
      {"CONNECT t:443 HTTP/1.1\r\nHost: t:443\r\n\r\n", "200", "content-length:5\n", "tunnel",
       std::nullopt, true},
      {"CONNECT t:443 HTTP/1.1\r\nHost: t:443\r\n\r\n", "403", "", "no", "2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')) + " answered " + c.status);
    Socket fd = connect_to(d.port);
    ASSERT_TRUE(send_all(fd.fd(), c.request));
    SarvikHandle client = d.next_client();
    ASSERT_TRUE(d.next_request(client).has_value());
    d.answer(client, c.status, c.headers, c.body);
    ::shutdown(fd.fd(), SHUT_WR);
    bool eof = false;
    std::string got = recv_to_end(fd.fd(), &eof);
    EXPECT_TRUE(eof);
    // Nothing after the head: neither a HEAD answer nor a CONNECT 2xx carries a body.
    std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got;
    std::string body = got.substr(head_end + 4);
    bool head = c.request.starts_with("HEAD");
    EXPECT_EQ(body, head || c.ends ? "" : c.body);
    // (A 2xx to CONNECT has no length: the parser is told it carries no body, as for HEAD.)
    auto r = parse_responses(got, {head || c.ends});
    ASSERT_EQ(r.size(), 1u) << got;
    EXPECT_EQ(r[0].header("content-length"), c.want_length);
    EXPECT_FALSE(r[0].header("transfer-encoding").has_value());
    EXPECT_EQ(r[0].header("connection") == "close", c.ends);
    sarvik_close(d.ctx, client);
  }
}

TEST(DynamicServer, PersistentConnectionExchangesRequestsInOrder) {
  DynamicServer d(true);
  auto client_run = in_background([&] {
    // Both requests in one write: the second waits until the first is answered.
    return send_and_read(d.port, "GET /first HTTP/1.1\r\nHost: t\r\n\r\n" + get_request("/second"));
  });
  SarvikHandle c = d.next_client();
  auto first = d.next_request(c);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->line, "GET /first");
  // Nothing of the second request before the first is answered.
  EXPECT_EQ(next_event(d.ctx, c, 100ms), SARVIK_STATUS_OPEN_IDLE);
  d.answer(c, "200", "", "one");
  auto second = d.next_request(c);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->line, "GET /second");
  EXPECT_NE(second->headers.find("connection:close\n"), std::string::npos);
  d.answer(c, "200", "", "two");
  auto r = parse_responses(client_run.get());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].body, "one");
  EXPECT_EQ(r[1].body, "two");
  EXPECT_EQ(poll_until(d.ctx, c, SARVIK_STATUS_CLOSED), SARVIK_STATUS_CLOSED);
}

TEST(DynamicServer, WithoutKeepAliveEveryRequestGetsItsOwnClientSocket) {
  DynamicServer d(false);
  auto client_run = in_background([&] {
    return curl({"-i", "-w", "%{stderr}%{num_connects}\n", d.url("/1"), d.url("/2")});
  });
  for (const char* path : {"/1", "/2"}) {
    SarvikHandle c = d.next_client();
    ASSERT_NE(c, SARVIK_INVALID_HANDLE) << path;
    auto req = d.next_request(c);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->line, std::string("GET ") + path);
    d.answer(c, "200", "", path);
    EXPECT_EQ(poll_until(d.ctx, c, SARVIK_STATUS_CLOSED), SARVIK_STATUS_CLOSED);
    sarvik_close(d.ctx, c);
  }
  ProgramOutput out = client_run.get();
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "1\n1\n");
  auto r = parse_responses(out.out);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].header("connection"), "close");
  EXPECT_EQ(r[1].body, "/2");
}

TEST(DynamicServer, ClosedClientSocketAnswers500ToEveryLaterRequest) {
  DynamicServer d(true);
  auto client_run = in_background([&] {
    std::vector<std::optional<Response>> got;
    Socket fd = connect_to(d.port);
    for (int i = 0; i < 3; ++i) {
      send_all(fd.fd(), "GET /q HTTP/1.1\r\nHost: t\r\n\r\n");
      got.push_back(read_one_response(fd.fd()));
    }
    return got;
  });
  SarvikHandle c = d.next_client();
  ASSERT_TRUE(d.next_request(c).has_value());
  // The request waits for its answer; the host closes the socket instead.
  sarvik_close(d.ctx, c);
  auto got = client_run.get();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("content-length"), "0");
  }
}

TEST(DynamicServer, DiscardsFilesTextAndBinarySentToTheServer) {
  DynamicServer d(true);
  add_file(d.ctx, d.handle, "/f", "file");
  sarvik_remove_virtual_file(d.ctx, d.handle, "/f");
  sarvik_send(d.ctx, d.handle, "text");
  const uint8_t bytes[] = {1, 2};
  sarvik_send_binary(d.ctx, d.handle, bytes, 2);
  auto client_run = in_background([&] { return curl({"-i", d.url("/f")}); });
  // The next thing on the server socket is the connection, not any echo of those messages.
  EXPECT_EQ(next_event(d.ctx, d.handle), SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle c = sarvik_get_connected_client_handle(d.ctx, d.handle);
  auto req = d.next_request(c);
  ASSERT_TRUE(req.has_value());
  d.answer(c, "200", "", "from the host");
  EXPECT_EQ(only_body(parse_responses(client_run.get().out)), "from the host");
}

TEST(DynamicServer, ClosedServerKeepsItsConnectionsServed) {
  DynamicServer d(true);
  Socket fd = connect_to(d.port);
  ASSERT_TRUE(fd.valid());
  SarvikHandle c = d.next_client();
  ASSERT_TRUE(send_all(fd.fd(), "GET /1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(d.next_request(c).has_value());
  d.answer(c, "200", "", "first");
  ASSERT_EQ(read_one_response(fd.fd())->body, "first");

  sarvik_close(d.ctx, d.handle);
  ASSERT_TRUE(wait_refused(d.port));
  ASSERT_TRUE(send_all(fd.fd(), "GET /2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto req = d.next_request(c);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->line, "GET /2");
  d.answer(c, "200", "", "second");
  auto r = read_one_response(fd.fd());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "second");
}

// ---- log lines ----

int DynamicServerLogScenario() {
  std::string peer;
  std::uint16_t port = 0;
  {
    DynamicServer d(true);
    port = d.port;
    Socket fd = connect_to(d.port);
    SarvikHandle c = d.next_client(&peer);
    send_all(fd.fd(), "GET /1 HTTP/1.1\r\nHost: t\r\n\r\n");
    if (!d.next_request(c)) return 1;
    d.answer(c, "200", "", "ok");
    if (!read_one_response(fd.fd())) return 2;
    // The host side of the client is gone: the next request cannot reach it.
    sarvik_close(d.ctx, c);
    send_all(fd.fd(), "GET /2 HTTP/1.1\r\nHost: t\r\n\r\n");
    if (!read_one_response(fd.fd())) return 3;
    // A request that cannot be parsed ends its connection with an error.
    std::thread bad([&] { send_and_read(d.port, "GET / HTTP/1.1\r\nBad Header: x\r\n\r\n"); });
    SarvikHandle b = d.next_client();
    poll_until(d.ctx, b, SARVIK_STATUS_CLOSED);
    bad.join();
    // An answer with a header pair too long to send.
    std::thread huge([&] { send_and_read(d.port, get_request("/huge")); });
    SarvikHandle h = d.next_client();
    if (!d.next_request(h)) return 4;
    d.answer(h, "200", "x-huge:" + std::string(70 * 1024, 'v') + "\n", "");
    poll_until(d.ctx, h, SARVIK_STATUS_CLOSED);
    huge.join();
    // No probing for the stop here: a probe accepted meanwhile would log its own line.
    sarvik_close(d.ctx, d.handle);
  }
  std::printf("scenario: %u %s\n", port, peer.c_str());

  // The host's receiving end of the server socket is gone while the listener still runs.
  DynamicServer gone(true);
  sarvik::SarvikContext& core = *gone.ctx;
  {
    sarvik::HostReceiver dropped =
        std::move(core.sockets().get(sarvik::SocketHandle::from_u64(gone.handle))->channels->rx);
  }
  // Sends nothing: a request left unread would turn the close into a reset.
  Socket fd = connect_to(gone.port);
  bool eof = false;
  std::string answer = recv_to_end(fd.fd(), &eof);
  std::printf("unserved: %u %d %zu\n", gone.port, eof ? 1 : 0, answer.size());
  return 0;
}

TEST(DynamicServerLog, WritesItsLinesAtTheirLevels) {
  ProgramOutput out = run_child(DynamicServerLogScenario, kLogAll);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  unsigned port = 0, gone_port = 0, eof = 0;
  std::size_t answer_size = 1;
  char peer[256];
  std::size_t at = out.out.find("scenario: ");
  ASSERT_NE(at, std::string::npos) << out.out;
  ASSERT_EQ(std::sscanf(out.out.c_str() + at, "scenario: %u %255s\nunserved: %u %u %zu", &port,
                        peer, &gone_port, &eof, &answer_size),
            5)
      << out.out;
  // The connection whose NewClient could not be delivered is closed without an answer.
  EXPECT_EQ(eof, 1u);
  EXPECT_EQ(answer_size, 0u);

  auto lines = log_lines(out.err);
  const std::string t = "sarvik::context::httpfuncs";
  auto count = [&](const char* level, const std::string& msg) {
    return count_log(lines, level, t, msg);
  };
  EXPECT_EQ(
      count("INFO", "DYN HTTP server running on http://127.0.0.1:" + std::to_string(port) + "/"),
      1);
  EXPECT_EQ(count("DEBUG", std::string("New HTTP/TCP connection! ") + peer), 1);
  EXPECT_EQ(count("DEBUG", "Incoming request!"), 3);
  EXPECT_EQ(count("ERROR", "Failed to send request info for some reason?"), 1);
  EXPECT_EQ(count("INFO", "HTTP server stopped."), 2);  // the closed one and `gone` at shutdown
  int serving_errors = 0, weird = 0;
  for (const auto& l : lines) {
    if (l.level == "ERROR" && l.message.starts_with("Error serving connection: ")) ++serving_errors;
    if (l.level == "ERROR" && l.message.starts_with("TCP socket 127.0.0.1:") &&
        l.message.ends_with(" closed at weird time.")) {
      ++weird;
    }
  }
  EXPECT_EQ(serving_errors, 1);
  EXPECT_EQ(count("ERROR",
                  "Header too long to send, skipped: name of 6 bytes, value of 71680 bytes"),
            1);
  EXPECT_EQ(weird, 1) << out.err;
}

}  // namespace
