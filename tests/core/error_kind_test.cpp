// sarvik_get_error_kind: the kind read off each failure text the library gives, and what the
// host sees for real failures against real peers.

#include "context/error_kind.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "context/error.h"
#include "support/host.h"
#include "support/net.h"
#include "support/scripted.h"

namespace {

using namespace sarvik;
using namespace sarvik::test;

// Works on the text alone, with no context or socket. EXPECT lets every row run, and a mismatch
// prints the text that caused it.
TEST(ErrorKind, EveryFamilyOfTexts) {
  struct Case {
    std::string text;
    ErrorKind kind;
  };
  // An outer prefix often gives way to the cause inside it: "IO error: Broken pipe (os error 32)"
  // is Closed, and a reset without a closing handshake is Closed despite its protocol prefix.
  // Redirect failures go the other way: "URL scheme is not allowed" is Url after a builder error
  // but Protocol after "error following redirect". The row with "(os error 111)" inside its URL
  // must come out as Timeout, so a search of the whole text for an error number would fail it.
  // Text that fits no family, the empty string included, is Other.
  const Case cases[] = {
      {os_error_text(ECONNREFUSED), ErrorKind::Refused},
      {os_error_text(ENETUNREACH), ErrorKind::Unreachable},
      {os_error_text(EHOSTUNREACH), ErrorKind::Unreachable},
      {os_error_text(ETIMEDOUT), ErrorKind::Timeout},
      {os_error_text(ECONNRESET), ErrorKind::Closed},
      {os_error_text(EPIPE), ErrorKind::Closed},
      {os_error_text(EADDRINUSE), ErrorKind::Io},
      {os_error_text(EMFILE), ErrorKind::Io},
      {"write zero", ErrorKind::Io},
      {"Timed out", ErrorKind::Timeout},
      {"Invalid option: nodelay=yes", ErrorKind::Url},
      {"invalid socket address", ErrorKind::Url},
      {"invalid port value", ErrorKind::Url},
      {"failed to lookup address information: Name or service not known", ErrorKind::Dns},
      {"could not resolve to any address", ErrorKind::Dns},
      // WebSocket
      {"relative URL without a base", ErrorKind::Url},
      {"empty host", ErrorKind::Url},
      {"invalid port number", ErrorKind::Url},
      {"URL error: URL scheme not supported", ErrorKind::Url},
      {"IO error: Connection refused (os error 111)", ErrorKind::Refused},
      {"IO error: Broken pipe (os error 32)", ErrorKind::Closed},
      {"IO error: Operation canceled", ErrorKind::Io},
      {"TLS error: certificate verify failed", ErrorKind::Tls},
      {"HTTP error: 404 Not Found", ErrorKind::Protocol},
      {"WebSocket protocol error: Handshake not finished", ErrorKind::Protocol},
      {"WebSocket protocol error: Connection reset without closing handshake", ErrorKind::Closed},
      {"Space limit exceeded: Message too long: more than 67108864 bytes", ErrorKind::Limit},
      {"Space limit exceeded: out of memory", ErrorKind::Limit},
      {"UTF-8 encoding error", ErrorKind::Protocol},
      {"HTTP format error: bad method", ErrorKind::Protocol},
      {"Connection closed normally", ErrorKind::Closed},
      // HTTP client: the cause after the URL decides, whatever the URL holds.
      {"builder error: relative URL without a base", ErrorKind::Url},
      {"builder error for url (ftp://127.0.0.1/x): URL scheme is not allowed", ErrorKind::Url},
      {"error sending request for url (http://127.0.0.1:9/): Failed to connect to 127.0.0.1 port "
       "9 after 0 ms: Couldn't connect to server: Connection refused (os error 111)",
       ErrorKind::Refused},
      {"error sending request for url (http://nonexistent.invalid/): Could not resolve host: "
       "nonexistent.invalid",
       ErrorKind::Dns},
      {"error sending request for url (https://127.0.0.1:1/): SSL certificate problem: self-signed "
       "certificate",
       ErrorKind::Tls},
      {"error sending request for url (http://a/(os error 111)): Operation timed out after 10 ms",
       ErrorKind::Timeout},
      {"error sending request for url (http://127.0.0.1:1/): Empty reply from server",
       ErrorKind::Closed},
      {"error sending request for url (http://127.0.0.1:1/): Timed out", ErrorKind::Timeout},
      {"error following redirect for url (http://a/): too many redirects", ErrorKind::Protocol},
      {"error following redirect for url (http://a/): URL scheme is not allowed",
       ErrorKind::Protocol},
      {"request or response body error for url (http://a/): Space limit exceeded: body longer "
       "than 10 bytes",
       ErrorKind::Limit},
      {"request or response body error for url (http://a/): transfer closed with 5 bytes "
       "remaining to read",
       ErrorKind::Closed},
      {"something else entirely", ErrorKind::Other},
      {"", ErrorKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_error(c.text), c.kind) << c.text;
}

// Follows one socket from open to close to pin down when the kind may change: it is set by the
// update that returns SARVIK_STATUS_ERROR and goes back to NONE only with the close.
TEST(ErrorKind, SetByTheFailingUpdateAndKeptUntilClose) {
  ::SarvikContext* c = sarvik_init();
  Scripted s = open_scripted(c);
  EXPECT_EQ(sarvik_get_error_kind(c, s.handle), SARVIK_ERROR_NONE);
  // A successful update, even with an empty payload, must leave the kind at NONE.
  ASSERT_TRUE(s.channels.tx.send(Binary{}));
  ASSERT_EQ(sarvik_update(c, s.handle), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(sarvik_get_error_kind(c, s.handle), SARVIK_ERROR_NONE);
  send_error(std::move(s.channels.tx), os_error_text(ECONNRESET));
  // Not before the update that takes the Error.
  EXPECT_EQ(sarvik_get_error_kind(c, s.handle), SARVIK_ERROR_NONE);
  ASSERT_EQ(sarvik_update(c, s.handle), SARVIK_STATUS_ERROR);
  EXPECT_EQ(sarvik_get_error_kind(c, s.handle), SARVIK_ERROR_CLOSED);
  // Clearing the data does not clear the kind, so a host may drop the error text and still ask
  // what went wrong.
  sarvik_clear_data(c, s.handle);
  EXPECT_EQ(sarvik_get_error_kind(c, s.handle), SARVIK_ERROR_CLOSED);
  sarvik_close(c, s.handle);
  EXPECT_EQ(sarvik_get_error_kind(c, s.handle), SARVIK_ERROR_NONE);
  EXPECT_EQ(sarvik_get_error_kind(c, SARVIK_INVALID_HANDLE), SARVIK_ERROR_NONE);

  // An orderly Disconnect is not a failure. The status becomes CLOSED and the kind stays NONE;
  // SARVIK_ERROR_CLOSED is for connections that broke, like the reset above.
  Scripted closed = open_scripted(c);
  send_disconnect(std::move(closed.channels.tx));
  ASSERT_EQ(sarvik_update(c, closed.handle), SARVIK_STATUS_CLOSED);
  EXPECT_EQ(sarvik_get_error_kind(c, closed.handle), SARVIK_ERROR_NONE);
  sarvik_shutdown(c);
}

// A peer that answers the first request it gets with `answer` and closes.
class OneAnswer {
 public:
  // The listener is set up before the thread starts, so port() can be used as soon as the
  // constructor returns. The thread keeps a pointer to this object, which therefore has to stay in
  // place until the join.
  explicit OneAnswer(std::string answer) : listener_(listen_loopback(Family::V4)) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      Socket peer = accept_within(listener_.fd());
      // When no client was accepted the thread just ends, so the join in the destructor can
      // finish.
      if (!peer.valid()) return;
      // The request head (or a TLS hello): whatever comes first.
      wait_readable(peer.fd());
      // The content is ignored, but it is read before answering: closing a TCP socket with unread
      // input can reset the connection, and the client might then lose the answer.
      char buf[4096];
      (void)::recv(peer.fd(), buf, sizeof buf, 0);
      send_all(peer.fd(), answer);
    });
  }
  // The thread uses listener_, so it must end before the members are destroyed. Destroying a
  // std::thread that is still joinable would also terminate the program.
  ~OneAnswer() { thread_.join(); }
  std::uint16_t port() const { return local_port(listener_.fd()); }

 private:
  Socket listener_;
  std::thread thread_;
};

// Checks the same classification from the host's side, with failures produced by actual
// connections, lookups and handshakes.
TEST(ErrorKind, RealFailures) {
  ::SarvikContext* ctx = sarvik_init();
  // Nothing in this test listens on this port. The TCP, WebSocket and GET rows share it, so one
  // cause is seen through three kinds of socket.
  std::string refused = loopback_address(free_port());
  // Held until the test ends, so the port stays occupied while the "listen in use" row tries to
  // bind it.
  Socket taken = listen_loopback(Family::V4);
  // A WebSocket handshake needs a 101 reply, so a well-formed 404 fails it as a protocol error.
  OneAnswer not_found("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n");
  // Answers a TLS hello with plain HTTP, which fails in the TLS layer before any WebSocket
  // handshake. It is a second object because each OneAnswer serves a single connection.
  OneAnswer plain("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
  struct Case {
    const char* what;
    SarvikHandle h;
    SarvikErrorKind want;
  };
  const Case cases[] = {
      {"TCP refused", sarvik_open_tcp(ctx, refused.c_str()), SARVIK_ERROR_REFUSED},
      {"TCP no port", sarvik_open_tcp(ctx, "127.0.0.1"), SARVIK_ERROR_URL},
      {"TCP name", sarvik_open_tcp(ctx, "nonexistent.invalid:80"), SARVIK_ERROR_DNS},
      {"listen in use", sarvik_listen_tcp(ctx, loopback_address(local_port(taken.fd())).c_str()),
       SARVIK_ERROR_IO},
      {"WS refused", sarvik_open_ws(ctx, ("ws://" + refused + "/").c_str()), SARVIK_ERROR_REFUSED},
      {"WS bad URL", sarvik_open_ws(ctx, "ws://"), SARVIK_ERROR_URL},
      {"WS handshake refused",
       sarvik_open_ws(ctx, ("ws://127.0.0.1:" + std::to_string(not_found.port()) + "/").c_str()),
       SARVIK_ERROR_PROTOCOL},
      {"WSS to plain HTTP",
       sarvik_open_ws(ctx, ("wss://127.0.0.1:" + std::to_string(plain.port()) + "/").c_str()),
       SARVIK_ERROR_TLS},
      {"GET refused", sarvik_simple_http_get(ctx, ("http://" + refused + "/").c_str(), "", false),
       SARVIK_ERROR_REFUSED},
      {"GET name", sarvik_simple_http_get(ctx, "http://nonexistent.invalid/", "", false),
       SARVIK_ERROR_DNS},
      {"GET scheme", sarvik_simple_http_get(ctx, "ftp://127.0.0.1/", "", false), SARVIK_ERROR_URL},
  };
  for (const Case& c : cases) {
    // Even a malformed address still yields a handle, and its failure is reported through polling
    // like the others.
    ASSERT_EQ(poll_until(ctx, c.h, SARVIK_STATUS_ERROR), SARVIK_STATUS_ERROR) << c.what;
    // The slot holds the error text at this point, so a mismatch shows the message that was
    // classified.
    EXPECT_EQ(sarvik_get_error_kind(ctx, c.h), c.want) << c.what << ": " << slot(ctx, c.h);
  }
  sarvik_shutdown(ctx);
}

}  // namespace
