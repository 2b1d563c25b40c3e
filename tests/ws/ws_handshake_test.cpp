// The opening handshakes on the wire: what the library's client asks and accepts, what its
// listener answers, byte for byte, against raw peers.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

// A raw server for one client: reads its request, writes `answer`, then keeps the connection open
// until the client ends it (or 10 s pass) and says whether the client ended it first.
class RawServer {
 public:
  // The handler runs on the server's thread and writes through this, so the object must stay where
  // it was built. The answer is moved into the handler, as the caller's string may be gone by the
  // time a client arrives.
  explicit RawServer(std::string answer)
      : server_([this, answer = std::move(answer)](Socket& s, const std::string& head) {
          request_ = head;
          send_all(s.fd(), answer);
          // A reset counts as the client ending the connection, just as a normal end does. When
          // the 10 s run out neither flag is set and client_ended_ stays false.
          Drained rest = recv_to_end(s.fd(), 10s);
          client_ended_ = rest.eof || rest.reset;
        }) {}
  // The path and query are fixed here, and the request line expected in
  // ClientAsksWithOnlyTheRequiredHeaders has to match them.
  std::string url() const { return server_.ws_url("/chat?room=1"); }
  void join() { server_.join(); }
  // Written by the server's thread, so read it only after join(); the same goes for
  // client_ended().
  const std::string& request() const { return request_; }
  bool client_ended() const { return client_ended_; }

 private:
  std::string request_;
  bool client_ended_ = false;
  OneClientServer server_;  // last: its thread has ended before what it writes goes
};

// Each line in extra must bring its own line end, because the final one added here is the blank
// line that closes the head.
std::string upgrade_answer(const std::string& extra) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         extra + "\r\n";
}

TEST(WsHandshake, ClientReportsRefusalsWithTheStandardPhrases) {
  struct Case {
    std::string answer;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.1 203 Whatever\r\nContent-Length: 0\r\n\r\n",
       "HTTP error: 203 Non Authoritative Information"},
      {"HTTP/1.1 418 No Coffee\r\nContent-Length: 0\r\n\r\n", "HTTP error: 418 I'm a teapot"},
      {"HTTP/1.1 599 Custom\r\nContent-Length: 0\r\n\r\n", "HTTP error: 599 <unknown status code>"},
      {"HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n",
       "HTTP error: 426 Upgrade Required"},
      // No length and the connection kept open: reported once the head is in, not at the end.
      {"HTTP/1.1 403 Forbidden\r\n\r\nand a body that never ends", "HTTP error: 403 Forbidden"},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n", "HTTP error: 302 Found"},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    RawServer server(c.answer);
    SarvikHandle h = sarvik_open_ws(ctx, server.url().c_str());
    // Shorter than the 10 s for which the server holds the connection, so a client that waited for
    // the end of the body would fail here.
    Ending end = until_end(ctx, h, 5s);
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    EXPECT_EQ(end.text, c.text);
    server.join();
    EXPECT_TRUE(server.client_ended()) << "the client ends the connection, the server does not";
    sarvik_close(ctx, h);
  }
}

TEST(WsHandshake, ClientFailsOnWhatItNeverOffered) {
  struct Case {
    std::string extra;  // header lines added to a good 101 answer
    std::string text;   // empty: the connection opens
  };
  const std::string kProtocol = "WebSocket protocol error: ";
  // The client offers no extension and no subprotocol, so a server that names one is refused. In
  // the third case neither accept value is right and there are two of them. The long heads bracket
  // the size limit: about 36000 bytes still pass, 70000 do not.
  const Case cases[] = {
      {"Sec-WebSocket-Extensions: permessage-deflate\r\n",
       kProtocol + "Missing, duplicated or incorrect header Sec-WebSocket-Extensions"},
      {"Sec-WebSocket-Protocol: chat\r\n",
       kProtocol + "Missing, duplicated or incorrect header Sec-WebSocket-Protocol"},
      {"Sec-WebSocket-Accept: one\r\nSec-WebSocket-Accept: two\r\n",
       kProtocol + "Missing, duplicated or incorrect header Sec-WebSocket-Accept"},
      // A long head (a few cookies and policies) is fine.
      {"X-Policy: " + std::string(6000, 'p') + "\r\nSet-Cookie: " + std::string(30000, 'c') +
           "\r\n",
       ""},
      {"X-Too-Much: " + std::string(70000, 'x') + "\r\n", "Space limit exceeded: Too many headers"},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.substr(0, 60));
    // The accept value must match the key of the request, so the answer is written here.
    Socket listener = listen_loopback();
    std::string url = "ws://127.0.0.1:" + std::to_string(local_port(listener.fd())) + "/";
    // The open returns before the handshake is done, which lets this same thread go on to play the
    // server.
    SarvikHandle h = sarvik_open_ws(ctx, url.c_str());
    Socket s = accept_within(listener.fd());
    ASSERT_TRUE(s.valid());
    std::string request =
        recv_until(s.fd(), [](const std::string& g) { return head_end(g) != std::string::npos; });
    std::string accept = "Sec-WebSocket-Accept: " + ws_accept(ws_key(request)) + "\r\n";
    // A case that brings its own accept headers must not get the correct one as well, or it would
    // test three headers instead of two.
    bool own_accept = c.extra.find("Sec-WebSocket-Accept") != std::string::npos;
    ASSERT_TRUE(send_all(s.fd(), upgrade_answer((own_accept ? "" : accept) + c.extra)));
    SarvikStatus status = wait_open(ctx, h);
    if (c.text.empty()) {
      EXPECT_EQ(status, SARVIK_STATUS_OPEN_IDLE);
      // A message sent after the long head shows that the client found the end of the head
      // correctly and reads frames from there.
      ASSERT_TRUE(send_all(s.fd(), encode({.opcode = kText, .payload = "in", .masked = false})));
      EXPECT_EQ(next_event(ctx, h), SARVIK_STATUS_OPEN_HAS_DATA);
      EXPECT_EQ(slot(ctx, h), "in");
    } else {
      EXPECT_EQ(status, SARVIK_STATUS_ERROR);
      // The same slot that holds a message on success holds the error text on failure.
      EXPECT_EQ(slot(ctx, h), c.text);
    }
    sarvik_close(ctx, h);
  }
}

TEST(WsHandshake, ClientAsksWithOnlyTheRequiredHeaders) {
  RawServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  Context ctx;
  SarvikHandle h = sarvik_open_ws(ctx, server.url().c_str());
  Ending end = until_end(ctx, h, 5s);
  // The request is filled in on the server's thread, so the join has to come before it is read.
  server.join();
  const std::string& r = server.request();
  EXPECT_TRUE(r.starts_with("GET /chat?room=1 HTTP/1.1\r\n")) << r;
  std::set<std::string> names;
  // Starts behind the request line. The loop stops two bytes before the end, where the blank line
  // stands, so each pass sees one header line and takes the name up to its colon.
  std::size_t at = r.find("\r\n") + 2;
  while (at < r.size() - 2) {
    std::size_t end_of_line = r.find("\r\n", at);
    names.insert(r.substr(at, r.find(':', at) - at));
    at = end_of_line + 2;
  }
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version"}));
  EXPECT_NE(r.find("Host: 127.0.0.1:" + server.url().substr(15, server.url().find('/', 15) - 15) +
                   "\r\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  // The key is 16 bytes in base64, which makes 24 characters with padding.
  EXPECT_EQ(ws_key(r).size(), 24u);
  EXPECT_EQ(end.text, "HTTP error: 404 Not Found");
}

TEST(WsHandshake, ListenerAnswersWithNothingAdded) {
  struct Case {
    std::string request;
    std::string status_line;
    std::set<std::string> names;  // the answer's header names
  };
  // Leaves out the version header so that each case can set its own. Upgrade stands second in the
  // Connection list, so the listener has to search the list rather than compare the whole value.
  const std::string good_tail =
      "Host: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The first request offers a subprotocol and an extension, and a plain listener must answer
  // without either. The second has no upgrade at all and gets 400. The third is good but for its
  // version, so 426 names the supported version in a header.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n" + good_tail +
           "Sec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols",
       {"Upgrade", "Connection", "Sec-WebSocket-Accept"}},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {"Connection", "Content-Length"}},
      {"GET / HTTP/1.1\r\n" + good_tail + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required",
       {"Sec-WebSocket-Version", "Connection", "Content-Length"}},
  };
  Context ctx;
  WsListener ws(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    Socket s = connect_to(ws.port);
    // The client is handed over on connecting, before it has sent a byte, so its handle can be
    // taken ahead of the request.
    SarvikHandle client = next_client(ctx, ws.handle);
    ASSERT_TRUE(send_all(s.fd(), c.request));
    std::string answer =
        recv_until(s.fd(), [](const std::string& g) { return head_end(g) != std::string::npos; });
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    auto responses = parse_responses(answer, {true});
    ASSERT_EQ(responses.size(), 1u) << answer;
    std::set<std::string> names;
    // Header names are compared in lower case because HTTP ignores their case. The binding is a
    // copy, so the parsed response keeps its own spelling for the lookup below.
    for (auto [name, value] : responses[0].headers) {
      // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
      // a plain char may hold.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.insert(name);
    }
    std::set<std::string> want;
    for (std::string n : c.names) {
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      want.insert(n);
    }
    // Comparing whole sets catches a header too many as well as one missing.
    EXPECT_EQ(names, want) << answer;
    if (c.status_line.find("101") != std::string::npos) {
      // The key in good_tail is fixed, so the accept value is a known constant.
      EXPECT_EQ(responses[0].header("sec-websocket-accept"), std::string(kWsAccept));
      EXPECT_EQ(wait_open(ctx, client), SARVIK_STATUS_OPEN_IDLE);
    } else {
      EXPECT_EQ(until_end(ctx, client).status, SARVIK_STATUS_ERROR);
      EXPECT_TRUE(recv_to_end(s.fd()).eof) << "a refused client is let go";
    }
    sarvik_close(ctx, client);
  }
}

}  // namespace
