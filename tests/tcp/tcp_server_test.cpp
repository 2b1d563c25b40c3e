// TCP listening sockets and the connections they accept, against plain POSIX-socket clients on
// 127.0.0.1 and [::1].

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "context/error.h"
#include "tcp_test_util.h"

namespace {

using namespace sarvik::test;
using namespace std::chrono_literals;

using TcpServer = FamilyTest;

// A listener on a free port that has delivered Connect.
struct Listening {
  std::uint16_t port = 0;
  SarvikHandle h = SARVIK_INVALID_HANDLE;
};

// The port is chosen before the library binds it, so the tests know it without asking the
// listener. Waiting for OPEN_IDLE here lets callers connect at once. A listener that fails to open
// is reported as a failed expectation, but its handle is still returned.
Listening listen_on_free_port(::SarvikContext* ctx, Family f) {
  Listening l;
  l.port = free_port(f);
  l.h = sarvik_listen_tcp(ctx, loopback_address(l.port, f).c_str());
  EXPECT_EQ(poll_until(ctx, l.h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  return l;
}

// The next accepted client of a listener: its handle and the address text of its NewClient.
std::pair<SarvikHandle, std::string> next_client(::SarvikContext* ctx, SarvikHandle listener) {
  // ADD_FAILURE stands in for an ASSERT, which cannot be used in a function that returns a value;
  // callers get the invalid handle and carry on.
  if (poll_until(ctx, listener, SARVIK_STATUS_OPEN_NEW_CLIENT) != SARVIK_STATUS_OPEN_NEW_CLIENT) {
    ADD_FAILURE() << "no NewClient";
    return {SARVIK_INVALID_HANDLE, ""};
  }
  // Both values belong to the NewClient event just polled, so they are read before the listener is
  // updated again.
  return {sarvik_get_connected_client_handle(ctx, listener), slot(ctx, listener)};
}

TEST_P(TcpServer, NewClientCarriesThePeerAddressThenTheConnectionCarriesBytes) {
  Listening l = listen_on_free_port(ctx, family());
  Socket client = connect_to(l.port, family());
  ASSERT_TRUE(client.valid());
  // Sent before the host has taken the client, so these bytes must be kept until its handle is
  // first read.
  ASSERT_TRUE(send_all(client.fd(), "0123456789"));

  auto [h, peer] = next_client(ctx, l.h);
  EXPECT_EQ(peer, loopback_address(local_port(client.fd()), family()));  // [::1]:port for IPv6
  EXPECT_EQ(sarvik_status(ctx, h), SARVIK_STATUS_OPEN_IDLE);
  EXPECT_EQ(read_bytes(ctx, h, 10), "0123456789");

  sarvik_send(ctx, h, "reply");
  EXPECT_EQ(recv_exactly(client.fd(), 5), "reply");
  // The listener has nothing more to say.
  EXPECT_EQ(sarvik_update(ctx, l.h), SARVIK_STATUS_OPEN_IDLE);

  // The ten bytes were already read, so the ending must bring a plain close and no further
  // payload.
  client.close();
  Ending r = until_end(ctx, h);
  EXPECT_EQ(r.status, SARVIK_STATUS_CLOSED);
  EXPECT_TRUE(r.payloads.empty());
}

TEST_P(TcpServer, ListeningTwiceGivesAddressInUseAndTheFirstKeepsWorking) {
  Listening first = listen_on_free_port(ctx, family());
  SarvikHandle second = sarvik_listen_tcp(ctx, loopback_address(first.port, family()).c_str());
  Ending r = until_end(ctx, second);
  EXPECT_EQ(r.status, SARVIK_STATUS_ERROR);
  // The expected text comes from the library's own helper, so the test does not fix the system's
  // wording.
  EXPECT_EQ(r.text, sarvik::os_error_text(EADDRINUSE));
  EXPECT_FALSE(r.saw_open);

  Socket client = connect_to(first.port, family());
  ASSERT_TRUE(client.valid());
  auto [h, peer] = next_client(ctx, first.h);
  sarvik_send(ctx, h, "still here");
  EXPECT_EQ(recv_exactly(client.fd(), 10), "still here");
}

TEST_P(TcpServer, ClosingTheListenerLeavesAcceptedClientsWorking) {
  Listening l = listen_on_free_port(ctx, family());
  Socket client = connect_to(l.port, family());
  ASSERT_TRUE(client.valid());
  // The client has to be taken before the listener is closed, because its handle is obtained
  // through the listener.
  auto [h, peer] = next_client(ctx, l.h);
  sarvik_close(ctx, l.h);

  // The listener goes away: connecting is refused once its task has closed it.
  bool refused = false;
  // Closing takes effect some time after sarvik_close returns, so an attempt may still succeed.
  // Such a connection is a temporary that is dropped at once, and the loop tries again for up to
  // 10 s.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !refused && std::chrono::steady_clock::now() < deadline;) {
    refused = !connect_to(l.port, family()).valid();
  }
  EXPECT_TRUE(refused);

  ASSERT_TRUE(send_all(client.fd(), "ping"));
  EXPECT_EQ(read_bytes(ctx, h, 4), "ping");
  sarvik_send(ctx, h, "pong");
  EXPECT_EQ(recv_exactly(client.fd(), 4), "pong");
}

TEST_P(TcpServer, PeersThatSendAndDisconnectAtOnceLoseNothing) {
  Listening l = listen_on_free_port(ctx, family());
  constexpr int kPeers = 20;
  std::set<std::string> sent;
  for (int i = 0; i < kPeers; ++i) {
    // The index makes each payload unique and its length differ: peer 0 sends 7 + 3000 = 3007
    // bytes, peer 19 sends 8 + 3019 = 3027.
    std::string payload = "peer " + std::to_string(i) + ":" + pattern(3000 + i);
    Socket c = connect_to(l.port, family());
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(send_all(c.fd(), payload));
    sent.insert(payload);
  }  // each closes right after sending

  // Compared as sets, so the test does not depend on the order in which clients are handed out.
  std::set<std::string> got;
  for (int i = 0; i < kPeers; ++i) {
    auto [h, peer] = next_client(ctx, l.h);
    Ending r = until_end(ctx, h);
    EXPECT_EQ(r.status, SARVIK_STATUS_CLOSED);
    got.insert(r.joined());
  }
  EXPECT_TRUE(got == sent);
}

// 50 connections, 200 messages each, echoed by the host: every connection gets back exactly
// what it sent, in order.
TEST_P(TcpServer, EchoOfTenThousandMessagesOverFiftyConnectionsIsCompleteAndInOrder) {
  constexpr int kConnections = 50;
  constexpr int kMessages = 200;
  Listening l = listen_on_free_port(ctx, family());

  std::vector<Socket> clients;
  std::vector<std::string> sent(kConnections), got(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(connect_to(l.port, family()));
    ASSERT_TRUE(clients.back().valid());
    for (int m = 0; m < kMessages; ++m) {
      sent[c] += "c" + std::to_string(c) + "m" + std::to_string(m) + ";";
    }
  }

  // The peers: small writes interleaved across connections, reading whatever comes back.
  std::atomic<bool> peers_done{false};
  // The thread shares `clients`, `sent` and `got` by reference; the host side leaves them alone
  // until join. No ASSERT may be used before that join, since returning with a joinable thread
  // ends the process.
  std::thread peers([&] {
    std::vector<std::size_t> written(kConnections, 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::size_t complete = 0;
    while (complete < kConnections && std::chrono::steady_clock::now() < deadline) {
      for (int c = 0; c < kConnections; ++c) {
        if (written[c] < sent[c].size()) {
          // One message per connection and pass: in "c0m0;c0m1;" the first ';' is at 4, so bytes 0
          // to 4 go out and the next search starts at 5.
          std::size_t end = sent[c].find(';', written[c]) + 1;
          if (!send_all(clients[c].fd(),
                        std::string_view(sent[c]).substr(written[c], end - written[c]))) {
            return;
          }
          written[c] = end;
        }
      }
      std::vector<pollfd> fds;
      for (auto& fd : clients) fds.push_back({fd.fd(), POLLIN, 0});
      // Connection 0 speaks for all: each has 200 messages and sends one per pass, so they finish
      // writing in the same pass.
      bool writing = written[0] < sent[0].size();
      // No wait while there is more to write; afterwards at most 100 ms, so the deadline is still
      // checked.
      if (poll(fds.data(), fds.size(), writing ? 0 : 100) < 0) return;
      complete = 0;
      for (int c = 0; c < kConnections; ++c) {
        if (fds[c].revents & POLLIN) {
          char buf[65536];
          ssize_t n = recv(clients[c].fd(), buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) got[c].append(buf, static_cast<std::size_t>(n));
        }
        // Only lengths count here; the contents are compared after the join.
        if (got[c].size() >= sent[c].size()) ++complete;
      }
    }
    peers_done = true;
  });

  // The host: accept every client and echo each payload back as it arrives.
  std::vector<SarvikHandle> handles;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!peers_done && std::chrono::steady_clock::now() < deadline) {
    bool busy = false;
    if (sarvik_update(ctx, l.h) == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      handles.push_back(sarvik_get_connected_client_handle(ctx, l.h));
      busy = true;
    }
    for (SarvikHandle h : handles) {
      if (sarvik_update(ctx, h) == SARVIK_STATUS_OPEN_HAS_DATA) {
        // Echoed straight from the library's buffer, before this handle is updated again. Taking
        // one event per handle and turn keeps a busy connection from holding up the others.
        sarvik_send_binary(ctx, h, sarvik_unsafe_get_data_ptr(ctx, h),
                           sarvik_get_data_size(ctx, h));
        busy = true;
      }
    }
    if (!busy) std::this_thread::sleep_for(100us);
  }
  // After the join `got` can be read without a lock.
  peers.join();
  EXPECT_EQ(handles.size(), static_cast<std::size_t>(kConnections));
  for (int c = 0; c < kConnections; ++c) {
    EXPECT_TRUE(got[c] == sent[c])
        << "connection " << c << ": " << got[c].size() << " of " << sent[c].size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpServer, ::testing::Values(Family::V4, Family::V6),
                         family_name);

}  // namespace
