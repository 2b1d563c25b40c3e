// sarvik_get_local_address: the bound address of listeners and HTTP servers (port 0 resolved),
// the local end of connections, against raw sockets and curl.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/child.h"
#include "support/host.h"
#include "support/net.h"
#include "support/process.h"

namespace {

using namespace sarvik::test;

std::string local_address(::SarvikContext* ctx, SarvikHandle h) {
  char buf[64];
  uint32_t n = sarvik_get_local_address(ctx, h, reinterpret_cast<uint8_t*>(buf), sizeof buf);
  return n <= sizeof buf ? std::string(buf, n) : "too long";
}

// Polls the handle until it states a local address, or the deadline.
std::string wait_local_address(::SarvikContext* ctx, SarvikHandle h) {
  auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
  while (std::chrono::steady_clock::now() < deadline) {
    sarvik_update(ctx, h);
    std::string a = local_address(ctx, h);
    if (!a.empty()) return a;
    sarvik_sleep_ms(1);
  }
  return "";
}

// How the peer of a raw descriptor names it: the library's local end must match.
std::string peer_of(int fd, Family f) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (f == Family::V4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

std::uint16_t port_in(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

class LocalAddress : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override { ctx = sarvik_init(); }
  void TearDown() override { sarvik_shutdown(ctx); }
  ::SarvikContext* ctx = nullptr;
};

TEST_P(LocalAddress, TcpListenerOnPortZeroAndBothEndsOfItsConnections) {
  Family f = GetParam();
  SarvikHandle listener = sarvik_listen_tcp(ctx, loopback_address(0, f).c_str());
  ASSERT_EQ(poll_until(ctx, listener, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  std::string bound = local_address(ctx, listener);
  std::uint16_t port = port_in(bound);
  ASSERT_NE(port, 0);
  EXPECT_EQ(bound, loopback_address(port, f));

  // A raw peer reaches the port it reports; the accepted client's local end is that address.
  Socket peer = connect_to(port, f);
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(poll_until(ctx, listener, SARVIK_STATUS_OPEN_NEW_CLIENT),
            SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle accepted = sarvik_get_connected_client_handle(ctx, listener);
  EXPECT_EQ(local_address(ctx, accepted), bound);

  // A client's local end is what its peer sees as the other end.
  Socket raw = listen_loopback(f);
  SarvikHandle client = sarvik_open_tcp(ctx, loopback_address(local_port(raw.fd()), f).c_str());
  Socket server_side = accept_within(raw.fd());
  ASSERT_TRUE(server_side.valid());
  ASSERT_EQ(poll_until(ctx, client, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  std::string mine = local_address(ctx, client);
  EXPECT_EQ(mine, peer_of(server_side.fd(), f));

  // Still there once the connection has ended.
  server_side.close();
  ASSERT_EQ(poll_until(ctx, client, SARVIK_STATUS_CLOSED), SARVIK_STATUS_CLOSED);
  EXPECT_EQ(local_address(ctx, client), mine);
}

INSTANTIATE_TEST_SUITE_P(Families, LocalAddress, ::testing::Values(Family::V4, Family::V6),
                         [](const auto& info) { return info.param == Family::V4 ? "V4" : "V6"; });

TEST(LocalAddressCopy, DestinationSizesAndHandlesWithoutAnAddress) {
  ::SarvikContext* ctx = sarvik_init();
  SarvikHandle listener = sarvik_listen_tcp(ctx, "127.0.0.1:0");
  ASSERT_EQ(poll_until(ctx, listener, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  std::string bound = local_address(ctx, listener);
  auto len = static_cast<uint32_t>(bound.size());

  uint8_t small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(sarvik_get_local_address(ctx, listener, nullptr, 0), len);  // asks for the length
  EXPECT_EQ(sarvik_get_local_address(ctx, listener, small, sizeof small), len);
  EXPECT_EQ(std::memcmp(small, "xxxx", 4), 0);  // too small: nothing written
  std::string exact(len, '\0');
  EXPECT_EQ(sarvik_get_local_address(ctx, listener, reinterpret_cast<uint8_t*>(exact.data()), len),
            len);
  EXPECT_EQ(exact, bound);

  // A bind that fails never has an address; a refused client never connected.
  Socket taken = listen_loopback(Family::V4);
  SarvikHandle clash = sarvik_listen_tcp(ctx, loopback_address(local_port(taken.fd())).c_str());
  ASSERT_EQ(poll_until(ctx, clash, SARVIK_STATUS_ERROR), SARVIK_STATUS_ERROR);
  EXPECT_EQ(sarvik_get_local_address(ctx, clash, nullptr, 0), 0u);
  SarvikHandle refused = sarvik_open_tcp(ctx, loopback_address(free_port()).c_str());
  ASSERT_EQ(poll_until(ctx, refused, SARVIK_STATUS_ERROR), SARVIK_STATUS_ERROR);
  EXPECT_EQ(sarvik_get_local_address(ctx, refused, nullptr, 0), 0u);

  sarvik_close(ctx, listener);
  EXPECT_EQ(sarvik_get_local_address(ctx, listener, nullptr, 0), 0u);
  EXPECT_EQ(sarvik_get_local_address(ctx, SARVIK_INVALID_HANDLE, nullptr, 0), 0u);
  sarvik_shutdown(ctx);
}

// The HTTP servers send nothing to the host: the address is their readiness signal, and curl is
// answered on the port it names.
TEST(LocalAddressHttp, ServersOnPortZeroAreReadyOnceTheyNameTheirPort) {
  ::SarvikContext* ctx = sarvik_init();
  // A file in a directory, not a virtual file: the latter reaches the server's table in a race
  // with the first request.
  auto dir = std::filesystem::temp_directory_path() /
             ("sarvik-local-address-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.txt") << "hello";
  SarvikHandle files = sarvik_serve_static_http(ctx, "127.0.0.1:0", dir.c_str());
  std::string bound = wait_local_address(ctx, files);
  ASSERT_FALSE(bound.empty());
  EXPECT_EQ(sarvik_status(ctx, files), SARVIK_STATUS_OPENING);  // as before: nothing sent
  auto got = run_program({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "10",
                          "http://" + bound + "/a.txt"},
                         {});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "hello");
  std::filesystem::remove_all(dir);

  SarvikHandle dynamic = sarvik_serve_dynamic_http(ctx, "127.0.0.1:0", false);
  std::string dyn_bound = wait_local_address(ctx, dynamic);
  ASSERT_FALSE(dyn_bound.empty());
  Socket client = connect_to(port_in(dyn_bound));
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(send_all(client.fd(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(poll_until(ctx, dynamic, SARVIK_STATUS_OPEN_NEW_CLIENT),
            SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle request = sarvik_get_connected_client_handle(ctx, dynamic);
  EXPECT_EQ(local_address(ctx, request), dyn_bound);
  sarvik_shutdown(ctx);
}

}  // namespace
