// Requests of one context share nothing on the wire, even while many are in flight at once: a
// raw server that keeps its connections open (HTTP/1.1 keep-alive, no "connection: close") sees
// every request on a connection of its own, and the client ends each connection once its
// response is in. A later request after all of them opens a new connection again. A request left
// unanswered meanwhile keeps the context's HTTP client busy throughout, so no connection ends
// only because the client had nothing left to do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host.h"
#include "support/net.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

// The request target of a request head ("GET /a HTTP/1.1\r\n..." gives "/a").
std::string target_of(const std::string& head) {
  std::size_t sp = head.find(' ');
  std::size_t end = head.find(' ', sp + 1);
  return sp == std::string::npos || end == std::string::npos ? "" : head.substr(sp + 1, end - sp - 1);
}

TEST(HttpClientConnections, EveryRequestOnAFreshConnectionThatEndsWithIt) {
  Context ctx;
  Socket listener = listen_loopback();
  const std::string base = "http://127.0.0.1:" + std::to_string(local_port(listener.fd()));
  SarvikHandle holder = sarvik_simple_http_get(ctx, (base + "/held").c_str(), "", true);
  Socket held = accept_within(listener.fd());
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(target_of(recv_until(held.fd(), [](const std::string& b) {
              return head_end(b) != b.npos;
            })),
            "/held");

  struct Round {
    const char* what;
    int requests;  // opened together, all in flight before the first answer
  };
  const Round rounds[] = {{"eight requests in flight at once", 8}, {"one more after them", 1}};
  int n = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    std::vector<SarvikHandle> handles;
    for (int i = 0; i < r.requests; ++i) {
      handles.push_back(sarvik_simple_http_get(
          ctx, (base + "/r" + std::to_string(n + i)).c_str(), "", true));
    }
    // Every request comes on a connection of its own, before any of them is answered.
    std::vector<Socket> conns;
    std::vector<std::string> targets;
    for (int i = 0; i < r.requests; ++i) {
      Socket s = accept_within(listener.fd());
      ASSERT_TRUE(s.valid()) << "connection " << i;
      std::string head =
          recv_until(s.fd(), [](const std::string& b) { return head_end(b) != b.npos; });
      ASSERT_NE(head_end(head), std::string::npos) << head;
      EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << "one request per connection: " << head;
      targets.push_back(target_of(head));
      conns.push_back(std::move(s));
    }
    // Answered in the reverse order, each as if the connection could carry another request.
    for (int i = r.requests - 1; i >= 0; --i) {
      std::string body = "body of " + targets[i];
      ASSERT_TRUE(send_all(conns[i].fd(), "HTTP/1.1 200 OK\r\ncontent-length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    // The client ends each connection itself once its response is in, sending nothing more.
    for (int i = 0; i < r.requests; ++i) {
      Drained d = recv_to_end(conns[i].fd(), 5s);
      EXPECT_TRUE(d.eof || d.reset) << targets[i] << " still open";
      EXPECT_EQ(d.bytes, "") << targets[i];
    }
    for (int i = 0; i < r.requests; ++i) {
      Ending e = until_end(ctx, handles[i]);
      EXPECT_EQ(e.status, SARVIK_STATUS_CLOSED) << e.text;
      EXPECT_EQ(e.joined(), "body of /r" + std::to_string(n + i));
      sarvik_close(ctx, handles[i]);
    }
    n += r.requests;
  }
  ASSERT_TRUE(send_all(held.fd(), "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nheld"));
  EXPECT_TRUE(recv_to_end(held.fd(), 10s).eof);
  EXPECT_EQ(until_end(ctx, holder).joined(), "held");
  sarvik_close(ctx, holder);
}

}  // namespace
