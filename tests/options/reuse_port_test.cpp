// reuse_port=on: several contexts listen on one address, the kernel spreads new connections over
// them and each serves its own. A listener without the option still cannot share an address.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "sarvik.h"
#include "support/host.h"
#include "support/net.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using namespace sarvik::test;

struct Kind {
  const char* name;
  SarvikHandle (*listen)(SarvikContext*, const char* address, const char* options);
  // What a client sends so that the listener hands it to the host (empty: the accept is enough).
  std::string hello;
  // The static server answers by itself: which context served is told by its answer instead.
  bool announces_clients;
};

SarvikHandle serve_static(SarvikContext* ctx, const char* address, const char* options) {
  return sarvik_serve_http_ex(ctx, address, options);
}

const Kind kKinds[] = {
    {"tcp", sarvik_listen_tcp_ex, "", true},
    {"ws", sarvik_listen_ws_ex, ws_handshake_request(), true},
    {"dynamic http", sarvik_serve_dynamic_http_ex, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
    {"static http", serve_static, "GET /who HTTP/1.1\r\nHost: x\r\n\r\n", false},
};

std::string local_address(SarvikContext* ctx, SarvikHandle h) {
  std::array<uint8_t, 128> buf{};
  std::uint32_t n = sarvik_get_local_address(ctx, h, buf.data(), buf.size());
  return n > 0 && n <= buf.size() ? std::string(reinterpret_cast<const char*>(buf.data()), n)
                                  : std::string();
}

// Polls until the listener has bound (its local address is known) or ended.
std::string wait_bound(SarvikContext* ctx, SarvikHandle h) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED) return {};
    std::string address = local_address(ctx, h);
    if (!address.empty()) return address;
    sarvik_sleep_ms(1);
  }
  return {};
}

struct Listener {
  SarvikContext* ctx;
  SarvikHandle handle;
};

// Which of the two listeners announced the next client: 0, 1, or -1 when none did in time.
int announced_by(const std::array<Listener, 2>& ls) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2; ++i) {
      if (sarvik_update(ls[i].ctx, ls[i].handle) == SARVIK_STATUS_OPEN_NEW_CLIENT) {
        sarvik_close(ls[i].ctx, sarvik_get_connected_client_handle(ls[i].ctx, ls[i].handle));
        return i;
      }
    }
    sarvik_sleep_ms(1);
  }
  return -1;
}

// Which static server answered: each serves its own index at /who.
int answered_by(int fd) {
  std::string got = recv_until(
      fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos &&
                                            (s.ends_with("server-0") || s.ends_with("server-1")); });
  if (got.ends_with("server-0")) return 0;
  if (got.ends_with("server-1")) return 1;
  return -1;
}

TEST(ReusePort, TwoContextsOnOneAddressBothServe) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Context a;
    Context b;
    std::array<Listener, 2> ls = {{{a, kind.listen(a, "127.0.0.1:0", "reuse_port=on")}, {b, 0}}};
    std::string address = wait_bound(a, ls[0].handle);
    ASSERT_FALSE(address.empty()) << slot(a, ls[0].handle);
    ls[1].handle = kind.listen(b, address.c_str(), "reuse_port=on");
    ASSERT_EQ(wait_bound(b, ls[1].handle), address) << slot(b, ls[1].handle);
    if (!kind.announces_clients) {
      for (int i = 0; i < 2; ++i) {
        std::string name = "server-" + std::to_string(i);
        sarvik_add_virtual_file(ls[i].ctx, ls[i].handle, "/who",
                                reinterpret_cast<const uint8_t*>(name.data()),
                                static_cast<uint32_t>(name.size()));
      }
    }
    auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

    // Each new connection lands on one of the two by a hash of its addresses: within a few
    // hundred, both have had some (the chance that one has none is below 2^-199).
    std::array<int, 2> served = {0, 0};
    for (int n = 0; n < 200 && (served[0] == 0 || served[1] == 0); ++n) {
      Socket client = connect_to(port);
      ASSERT_TRUE(client.valid());
      if (!kind.hello.empty()) ASSERT_TRUE(send_all(client.fd(), kind.hello));
      int by = kind.announces_clients ? announced_by(ls) : answered_by(client.fd());
      ASSERT_GE(by, 0) << "connection " << n << " was served by neither context";
      ++served[by];
    }
    EXPECT_GT(served[0], 0);
    EXPECT_GT(served[1], 0);
    // Both still listen.
    for (const Listener& l : ls) {
      SarvikStatus s = sarvik_update(l.ctx, l.handle);
      EXPECT_TRUE(s == SARVIK_STATUS_OPEN_IDLE || s == SARVIK_STATUS_OPENING) << s;
    }
  }
}

TEST(ReusePort, AnAddressIsSharedOnlyWhenEveryListenerAsks) {
  struct Case {
    const char* what;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"the second without the option", "reuse_port=on", ""},
      {"the second without the option, said off", "reuse_port=on", "reuse_port=off"},
      {"the first without the option", "", "reuse_port=on"},
      {"neither asks", "", ""},
  };
  for (const Kind& kind : kKinds) {
    Context a;
    Context b;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
      SarvikHandle first = kind.listen(a, "127.0.0.1:0", c.first);
      std::string address = wait_bound(a, first);
      ASSERT_FALSE(address.empty()) << slot(a, first);
      SarvikHandle second = kind.listen(b, address.c_str(), c.second);
      Ending end = until_end(b, second);
      EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
      EXPECT_EQ(end.text, "Address already in use (os error 98)");
      // The first is untouched.
      EXPECT_EQ(local_address(a, first), address);
      sarvik_close(a, first);
      sarvik_close(b, second);
    }
  }
}

}  // namespace
