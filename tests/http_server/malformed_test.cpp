// Bad input from clients: each case is followed by a good request, which must still be answered.

#include <sys/socket.h>

#include "http_server/http_test_util.h"

namespace {

using namespace sarvik::test;

enum class End {
  Read,       // read what the server says until it closes
  HalfClose,  // end our sending side, then read
  Vanish,     // close without reading
};

struct Case {
  const char* name;
  std::string bytes;
  End end;
  std::vector<int> statuses;   // the answers expected, in order
  bool reset_allowed = false;  // the server may close with unread input, which resets
};

const std::string kLongValue(100 * 1024, 'a');

std::vector<Case> cases() {
  return {
      {"bad request line", "GARBAGE\r\n\r\n", End::Read, {400}},
      {"bad header name", "GET /f HTTP/1.1\r\nHost: t\r\nBad Header: x\r\n\r\n", End::Read, {400}},
      {"header without colon", "GET /f HTTP/1.1\r\nNoColon\r\n\r\n", End::Read, {400}},
      {"NUL in the target", std::string("GET /f\0x HTTP/1.1\r\n\r\n", 21), End::Read, {400}},
      {"huge header",
       "GET /f HTTP/1.1\r\nX-Big: " + kLongValue + "\r\n\r\n",
       End::Read,
       {431},
       true},
      {"bad content-length", "POST /f HTTP/1.1\r\nContent-Length: abc\r\n\r\n", End::Read, {400}},
      {"body longer than its content-length",
       "POST /f HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabcGARBAGE\r\n\r\n",
       End::Read,
       {200, 400}},
      {"bad chunk",
       "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       End::Read,
       {400}},
      {"upgrade request stays HTTP",
       "GET /f HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n" +
           get_request("/f"),
       End::Read,
       {200, 200}},
      {"half-closed after the request",
       "GET /f HTTP/1.1\r\nHost: t\r\n\r\n",
       End::HalfClose,
       {200}},
      {"vanishes in the head", "GET /f HTTP/1.1\r\nHo", End::Vanish, {}},
      {"vanishes in the body",
       "POST /f HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
       End::Vanish,
       {}},
  };
}

// Sends one case on a fresh connection and returns the statuses answered; `reset` tells whether
// the connection ended in a reset rather than an orderly close.
std::vector<int> run_case(std::uint16_t port, const Case& c, bool* clean_end) {
  Socket fd = connect_to(port);
  EXPECT_TRUE(fd.valid());
  send_all(fd.fd(), c.bytes);
  *clean_end = true;
  if (c.end == End::Vanish) return {};
  if (c.end == End::HalfClose) ::shutdown(fd.fd(), SHUT_WR);
  bool eof = false;
  std::string got = recv_to_end(fd.fd(), &eof);
  *clean_end = eof;
  std::vector<int> statuses;
  for (const auto& r : parse_responses(got)) statuses.push_back(r.status);
  return statuses;
}

TEST(Malformed, StaticServerSurvivesBadInput) {
  StaticServer s;
  s.add("/f", "file");
  ASSERT_TRUE(wait_served(s.port, "/f", 200));
  // A client that stops halfway through its head holds only its own connection.
  Socket stalled = connect_to(s.port);
  ASSERT_TRUE(send_all(stalled.fd(), "GET /f HTTP/1.1\r\nHo"));
  for (const Case& c : cases()) {
    bool clean = false;
    std::vector<int> statuses = run_case(s.port, c, &clean);
    if (c.reset_allowed && !clean) {
      EXPECT_TRUE(statuses.empty() || statuses == c.statuses) << c.name;
    } else {
      EXPECT_EQ(statuses, c.statuses) << c.name;
      EXPECT_TRUE(clean) << c.name;
    }
    auto good = raw_get(s.port, "/f");
    ASSERT_TRUE(good.has_value()) << "after " << c.name;
    EXPECT_EQ(good->body, "file") << "after " << c.name;
  }
}

TEST(Malformed, DynamicServerTellsTheHostNothingOfBadRequests) {
  DynamicServer d(true);
  for (const Case& c : cases()) {
    if (c.statuses != std::vector<int>{400} && c.end != End::Vanish) continue;
    auto client_run = in_background([&] {
      bool clean = false;
      return run_case(d.port, c, &clean);
    });
    SarvikHandle client = d.next_client();
    ASSERT_NE(client, SARVIK_INVALID_HANDLE) << c.name;
    // The connection ends without any request reaching the host.
    EXPECT_EQ(next_event(d.ctx, client), SARVIK_STATUS_CLOSED) << c.name;
    sarvik_close(d.ctx, client);
    EXPECT_EQ(client_run.get(), c.statuses) << c.name;

    auto good_run = in_background([&] { return raw_get(d.port, "/good"); });
    SarvikHandle next = d.next_client();
    auto req = d.next_request(next);
    ASSERT_TRUE(req.has_value()) << "after " << c.name;
    EXPECT_EQ(req->line, "GET /good");
    d.answer(next, "200", "", "fine");
    auto good = good_run.get();
    ASSERT_TRUE(good.has_value()) << "after " << c.name;
    EXPECT_EQ(good->body, "fine");
    sarvik_close(d.ctx, next);
  }
}

}  // namespace
