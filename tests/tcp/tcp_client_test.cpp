// TCP client sockets against plain POSIX-socket peers on 127.0.0.1 and [::1].

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "context/context.h"
#include "context/error.h"
#include "tcp_test_util.h"

namespace {

using namespace sarvik::test;
using namespace std::chrono_literals;

using TcpClient = FamilyTest;

// Opens a client on a fresh raw listener and accepts it; the socket has delivered Connect.
struct Connected {
  Socket listener;
  Socket peer;
  SarvikHandle h = SARVIK_INVALID_HANDLE;
};

Connected connect_client(::SarvikContext* ctx, Family f) {
  Connected c;
  c.listener = listen_loopback(f);
  EXPECT_TRUE(c.listener.valid());
  c.h = sarvik_open_tcp(ctx, loopback_address(local_port(c.listener.fd()), f).c_str());
  c.peer = accept_within(c.listener.fd());
  EXPECT_TRUE(c.peer.valid());
  EXPECT_EQ(poll_until(ctx, c.h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  return c;
}

TEST_P(TcpClient, BurstArrivesInReadsOfAtMost64KiBThenDisconnect) {
  Connected c = connect_client(ctx, family());
  const std::string sent = pattern(100000);
  ASSERT_TRUE(send_all(c.peer.fd(), sent));
  c.peer.close();

  Ending r = until_end(ctx, c.h);
  EXPECT_EQ(r.status, SARVIK_STATUS_CLOSED);
  EXPECT_GE(r.payloads.size(), 2u);
  for (const auto& chunk : r.payloads) {
    EXPECT_GE(chunk.size(), 1u);
    EXPECT_LE(chunk.size(), 65536u);
  }
  EXPECT_TRUE(r.joined() == sent) << "received " << r.joined().size() << " bytes";

  // Sends after the end go nowhere and change nothing.
  sarvik_send(ctx, c.h, "late");
  EXPECT_EQ(sarvik_update(ctx, c.h), SARVIK_STATUS_CLOSED);
}

TEST_P(TcpClient, TextGoesOutAsItsUtf8BytesAndEmptyMessagesWriteNothing) {
  Connected c = connect_client(ctx, family());
  const uint8_t binary[] = {0x00, 0xFF, 0x7F};
  sarvik_send(ctx, c.h, "");
  sarvik_send_binary(ctx, c.h, binary, 0);
  sarvik_send(ctx, c.h, "h\xC3\xA9llo");  // five characters, one of them é
  sarvik_send_binary(ctx, c.h, binary, sizeof binary);
  EXPECT_EQ(recv_exactly(c.peer.fd(), 9), std::string("h\xC3\xA9llo\x00\xFF\x7F", 9));

  // Still open after the empty messages: bytes flow the other way too.
  ASSERT_TRUE(send_all(c.peer.fd(), "pong"));
  EXPECT_EQ(read_bytes(ctx, c.h, 4), "pong");

  // Closing shuts the writing side down: the peer sees the end and nothing else was written.
  sarvik_close(ctx, c.h);
  bool eof = false;
  EXPECT_EQ(recv_to_end(c.peer.fd(), &eof), "");
  EXPECT_TRUE(eof);
  sarvik_send(ctx, c.h, "after close");
  EXPECT_EQ(sarvik_status(ctx, c.h), SARVIK_STATUS_INVALID_HANDLE);
}

TEST_P(TcpClient, PeerResetGivesError) {
  Connected c = connect_client(ctx, family());
  ASSERT_TRUE(send_all(c.peer.fd(), "before"));
  EXPECT_EQ(read_bytes(ctx, c.h, 6), "before");
  c.peer.close_with_reset();
  Ending r = until_end(ctx, c.h);
  EXPECT_EQ(r.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(r.text, sarvik::os_error_text(ECONNRESET));
  EXPECT_TRUE(r.payloads.empty());
}

TEST_P(TcpClient, MessagesQueuedWhileOpeningGoOutInOrderAfterConnect) {
  Socket listener = listen_loopback(family());
  SarvikHandle h;
  {
    // The task cannot even start connecting before everything is queued.
    ReactorPause pause(ctx);
    h = sarvik_open_tcp(ctx, loopback_address(local_port(listener.fd()), family()).c_str());
    sarvik_send(ctx, h, "one,");
    sarvik_send(ctx, h, "two,");
    const uint8_t three[] = {'t', 'h', 'r', 'e', 'e'};
    sarvik_send_binary(ctx, h, three, sizeof three);
    EXPECT_EQ(sarvik_update(ctx, h), SARVIK_STATUS_OPENING);
  }
  Socket peer = accept_within(listener.fd());
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(recv_exactly(peer.fd(), 13), "one,two,three");
  EXPECT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
}

TEST_P(TcpClient, ClosingWhileConnectingReturnsWithinTheCloseBound) {
  FullListener full(family());
  SarvikHandle h = sarvik_open_tcp(ctx, loopback_address(full.port(), family()).c_str());
  // Nothing takes messages off the queue before the connection is up: fill all of it.
  for (std::size_t i = 0; i < sarvik::kHostQueueCapacity; ++i) sarvik_send(ctx, h, "x");
  EXPECT_EQ(sarvik_update(ctx, h), SARVIK_STATUS_OPENING);

  auto start = std::chrono::steady_clock::now();
  sarvik_close(ctx, h);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, sarvik::kCloseWaitLimit);  // it did wait for room, and gave up
  EXPECT_LT(took, sarvik::kCloseWaitLimit + 900ms);
  EXPECT_EQ(sarvik_status(ctx, h), SARVIK_STATUS_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpClient, ::testing::Values(Family::V4, Family::V6),
                         family_name);

// The resolver's own text for a name it cannot find, computed the way the library asks.
std::string lookup_failure(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc == 0) {
    freeaddrinfo(list);
    return "(resolved!)";
  }
  return std::string("failed to lookup address information: ") + gai_strerror(rc);
}

// An over-long label is refused by the resolver itself, so no query leaves the machine (glibc
// would send an ordinary *.invalid name to the configured name server).
const std::string kUnknownHost = std::string(64, 'x') + ".invalid";

using TcpAddresses = ContextTest;

TEST_F(TcpAddresses, BadAddressesFailWithTheirTextsAndNeverConnect) {
  struct Case {
    std::string address;
    std::string text;
    bool listen_too;
  };
  const Case cases[] = {
      {loopback_address(free_port()), sarvik::os_error_text(ECONNREFUSED), false},
      {loopback_address(free_port(Family::V6), Family::V6), sarvik::os_error_text(ECONNREFUSED),
       false},
      {"localhost", "invalid socket address", true},
      {"127.0.0.1", "invalid socket address", true},
      {"", "invalid socket address", true},
      {":80", "invalid socket address", true},
      {"::1:80", "invalid socket address", true},
      {"[::1]", "invalid socket address", true},
      {"[::1:80", "invalid socket address", true},
      {"[localhost]:80", "invalid socket address", true},
      {"localhost:", "invalid port value", true},
      {"localhost:99999", "invalid port value", true},
      {"localhost:-1", "invalid port value", true},
      {"localhost:+80", "invalid port value", true},
      {"127.0.0.1:8o", "invalid port value", true},
      {"[::1]:65536", "invalid port value", true},
      {kUnknownHost + ":80", lookup_failure(kUnknownHost), true},
  };
  std::vector<std::pair<SarvikHandle, const Case*>> opened;
  for (const auto& c : cases) {
    opened.emplace_back(sarvik_open_tcp(ctx, c.address.c_str()), &c);
    if (c.listen_too) opened.emplace_back(sarvik_listen_tcp(ctx, c.address.c_str()), &c);
  }
  for (const auto& [h, c] : opened) {
    SCOPED_TRACE("address \"" + c->address + "\"");
    Ending r = until_end(ctx, h);
    EXPECT_EQ(r.status, SARVIK_STATUS_ERROR);
    EXPECT_EQ(r.text, c->text);
    EXPECT_FALSE(r.saw_open);
    EXPECT_TRUE(r.payloads.empty());
  }
}

}  // namespace
