// What a peer can make the HTTP servers hold in memory, in a forked child whose address space is
// capped (as a memory-capped container or vm.overcommit_memory=2 caps it). A declared length
// takes no memory before its bytes arrive, an element without an end (a chunk line) is refused
// early, a client that never reads holds no copy of the file it asked for, and an allocation
// that fails all the same ends only its own connection: the host process lives on and the
// server keeps answering.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// AddressSanitizer reserves terabytes of address space for its shadow: no cap fits it.
#define SKIP_UNDER_SANITIZER() \
  if (under_sanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the cap"

// A field of /proc/self/status ("VmSize", "VmRSS"), in bytes.
std::size_t status_bytes(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  std::string want = std::string(field) + ":";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string_view(line).starts_with(want)) {
      kib = std::strtoull(line + want.size(), nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

// Caps the address space at what the process has now plus `more`.
bool cap_address_space(std::size_t more) {
  rlimit rl{};
  ::getrlimit(RLIMIT_AS, &rl);
  rl.rlim_cur = static_cast<rlim_t>(status_bytes("VmSize") + more);
  return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

void figure(const char* what) {
  std::printf("FIGURE %s: virtual %.0f MiB, resident %.0f MiB\n", what,
              static_cast<double>(status_bytes("VmSize")) / kMiB,
              static_cast<double>(status_bytes("VmRSS")) / kMiB);
}

std::string figures(const std::string& out) {
  std::string f;
  for (std::size_t at = 0; (at = out.find("FIGURE ", at)) != std::string::npos;) {
    std::size_t end = out.find('\n', at);
    f += out.substr(at + 7, end - at - 7) + "; ";
    at = end;
  }
  return f;
}

// Runs `body` in a forked child and expects it to succeed; prints the figures it wrote.
void expect_forked(const std::function<int()>& body) {
  ProgramOutput r = run_forked(body);
  std::size_t failed = r.output().find("check failed");
  EXPECT_EQ(r.exit_code, 0) << (failed == std::string::npos
                                    ? r.output().substr(0, 3000)
                                    : r.output().substr(failed,
                                                        r.output().find('\n', failed) - failed));
  std::printf("%s\n", figures(r.output()).c_str());
}

// A server that `serve` started on a free port of 127.0.0.1 (given as "127.0.0.1:PORT"), once
// it takes connections; the port is 0 when it did not.
struct Served {
  SarvikHandle server;
  std::uint16_t port;
};
template <class Serve>
Served serve_ready(Serve serve) {
  std::uint16_t port = free_port();
  SarvikHandle server = serve(loopback_address(port).c_str());
  return {server, connect_when_ready(port).valid() ? port : std::uint16_t{0}};
}

// One request on a fresh connection and its answers, up to the server's end.
std::vector<Response> ask(std::uint16_t port, const std::string& request) {
  Socket s = connect_to(port);
  if (!send_all(s.fd(), request)) return {};
  s.shutdown_write();
  return parse_responses(recv_to_end(s.fd()).bytes);
}

// Reads from `fd` while the host steps, until `enough` answers came or the stream ended.
std::vector<Response> answers_with(DynamicHost& host, int fd, std::size_t enough = SIZE_MAX) {
  std::string got;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    host.step();
    Drained d = recv_to_end(fd, 5ms);
    got += d.bytes;
    if (d.eof || d.reset || parse_responses(got).size() >= enough) break;
  }
  return parse_responses(got);
}

// A dynamic request answered while the host steps.
std::vector<Response> ask_dynamic(DynamicHost& host, std::uint16_t port,
                                  const std::string& request) {
  Socket s = connect_to(port);
  if (!send_all(s.fd(), request)) return {};
  s.shutdown_write();
  return answers_with(host, s.fd());
}

constexpr std::size_t kCap = 1536 * kMiB;

std::string fmt_hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Each head announces a 64 MiB body (the most a dynamic request may carry) and sends one byte.
// A body that reserved its announced length would take 12.5 GiB for these 200.
TEST(HttpMemory, DeclaredLengthsTakeNoMemoryBeforeTheirBytes) {
  SKIP_UNDER_SANITIZER();
  expect_forked([] {
    raise_fd_limit(4096);
    Context ctx;
    auto [server, port] =
        serve_ready([&](const char* at) { return sarvik_serve_dynamic_http(ctx, at, true); });
    CHILD_CHECK(port != 0);
    DynamicHost host{ctx, server};
    figure("before");
    CHILD_CHECK(cap_address_space(kCap));
    std::vector<Socket> uploads;
    for (int i = 0; i < 200; ++i) {
      uploads.push_back(connect_to(port));
      CHILD_CHECK(send_all(uploads.back().fd(),
                           "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\nb"));
    }
    // Every upload is read up to its one byte while the host takes the new clients.
    for (auto end = Clock::now() + 1s; Clock::now() < end;) host.step();
    CHILD_CHECK(only_body(ask_dynamic(host, port, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")) == "ok");
    figure("200 uploads announcing 64 MiB each");
    return 0;
  });
}

// A chunk line that never ends: refused after 4 KiB, not buffered while the client sends on.
TEST(HttpMemory, EndlessChunkExtensionIsRefused) {
  SKIP_UNDER_SANITIZER();
  expect_forked([] {
    Context ctx;
    auto [server, port] = serve_ready([&](const char* at) { return sarvik_serve_http(ctx, at); });
    CHILD_CHECK(port != 0);
    sarvik_add_virtual_file(ctx, server, "/v", reinterpret_cast<const std::uint8_t*>("v"), 1);
    CHILD_CHECK(cap_address_space(kCap));
    Socket s = connect_to(port);
    CHILD_CHECK(
        send_all(s.fd(), "POST /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;e="));
    // Up to 2 GiB of extension, until the server's answer comes.
    const std::string flood(kMiB, 'a');
    std::string answer;
    std::size_t sent = 0;
    while (sent < 2048 * kMiB && answer.empty()) {
      if (!send_all(s.fd(), flood)) break;
      sent += flood.size();
      answer += recv_available(s.fd()).bytes;
    }
    answer +=
        recv_until(s.fd(), [](const std::string& got) { return !parse_responses(got).empty(); });
    std::printf("FIGURE sent before the answer: %zu MiB\n", sent / kMiB);
    auto responses = parse_responses(answer);
    CHILD_CHECK(responses.size() == 1 && responses[0].status == 400);
    CHILD_CHECK(only_body(ask(port, "GET /v HTTP/1.1\r\nHost: x\r\n\r\n")) == "v");
    figure("after the flood");
    return 0;
  });
}

// 100 clients ask for a 32 MiB file and never read (3.2 GiB if each answer were held whole). The
// cap leaves room for the worker threads that send the files (each reserves address space for
// its stack and its malloc arena).
TEST(HttpMemory, ClientsThatNeverReadHoldNoCopyOfTheFile) {
  SKIP_UNDER_SANITIZER();
  char templ[] = "/tmp/sarvik-http-memory-XXXXXX";
  fs::path dir = ::mkdtemp(templ);
  {
    std::ofstream big(dir / "big.bin", std::ios::binary);
    std::string block(kMiB, 'z');
    for (int i = 0; i < 32; ++i) big << block;
    std::ofstream(dir / "small.txt") << "small";
  }
  expect_forked([&] {
    Context ctx;
    std::uint16_t port = serve_ready([&](const char* at) {
                           return sarvik_serve_static_http(ctx, at, dir.c_str());
                         }).port;
    CHILD_CHECK(port != 0);
    figure("before");
    CHILD_CHECK(cap_address_space(3 * 1024 * kMiB));
    std::vector<Socket> stalled;
    for (int i = 0; i < 100; ++i) {
      Socket s = connect_slow_reader(port);
      CHILD_CHECK(s.valid());
      CHILD_CHECK(send_all(s.fd(), "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
      stalled.push_back(std::move(s));
    }
    // Each answer has begun: its head is there to read.
    for (auto& s : stalled) {
      std::string head = recv_until(
          s.fd(), [](const std::string& got) { return head_end(got) != std::string::npos; });
      CHILD_CHECK(head.starts_with("HTTP/1.1 200 OK\r\n"));
      CHILD_CHECK(head.find("content-length: 33554432\r\n") != std::string::npos);
    }
    CHILD_CHECK(only_body(ask(port, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")) == "small");
    figure("100 clients stalled on 32 MiB each");
    return 0;
  });
  fs::remove_all(dir);
}

// A body that cannot find room (the cap is lowered to leave it 48 MiB) fails its request with
// 413 and ends its connection; the server goes on, and takes the same body once there is room.
TEST(HttpMemory, AFailedAllocationEndsOnlyItsConnection) {
  SKIP_UNDER_SANITIZER();
  expect_forked([] {
    Context ctx;
    auto [server, port] =
        serve_ready([&](const char* at) { return sarvik_serve_dynamic_http(ctx, at, true); });
    CHILD_CHECK(port != 0);
    DynamicHost host{ctx, server};
    auto warm = ask_dynamic(host, port, "GET /warm HTTP/1.1\r\nHost: x\r\n\r\n");
    CHILD_CHECK(warm.size() == 1);
    const std::string body(60 * kMiB, 'u');
    const std::string upload = "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               fmt_hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
    CHILD_CHECK(cap_address_space(48 * kMiB));
    auto refused = ask_dynamic(host, port, upload);
    CHILD_CHECK(refused.size() == 1 && refused[0].status == 413);
    CHILD_CHECK(only_body(ask_dynamic(host, port, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n")) ==
                "ok");
    CHILD_CHECK(lift_rlimit(RLIMIT_AS));
    CHILD_CHECK(only_body(ask_dynamic(host, port, upload)) == "ok");
    return 0;
  });
}

// Bytes that have reached the kernel for connections on local port `port` but that the server has
// not read yet: the sum of their receive queues in /proc/net/tcp (IPv4).
std::size_t unread_at_server(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t sum = 0;
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
    unsigned local_port = 0, tx = 0, rx = 0, state = 0;
    char local[64], remote[64];
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %x:%x", local, remote, &state, &tx, &rx) !=
        5) {
      continue;
    }
    const char* colon = std::strchr(local, ':');
    if (colon == nullptr || std::sscanf(colon + 1, "%x", &local_port) != 1) continue;
    if (local_port == port && state != 0x0A) sum += rx;  // 0x0A: the listener
  }
  return sum;
}

// Waits until the server has read everything its clients on `port` have sent so far.
bool server_read_all(std::uint16_t port, std::chrono::milliseconds limit = 20s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::yield()) {
    if (unread_at_server(port) == 0) return true;
  }
  return false;
}

// Request bodies being received share the context's budget (256 MiB): an upload that would pass
// it is refused with 413, and everything else goes on: requests without a body at once, uploads
// once the budget has room again.
TEST(HttpMemory, RequestBodiesShareTheContextBudget) {
  Context ctx;
  auto [server, port] =
      serve_ready([&](const char* at) { return sarvik_serve_dynamic_http(ctx, at, true); });
  ASSERT_NE(port, 0);
  DynamicHost host{ctx, server};
  const std::string mib(kMiB, 'u');
  auto head = [](std::size_t length) {
    return "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Four uploads of 64 MiB stall after 60 MiB: they hold 240 to 256 MiB of the budget.
  std::vector<Socket> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(connect_to(port));
    ASSERT_TRUE(send_all(holders.back().fd(), head(64 * kMiB)));
    for (int k = 0; k < 60; ++k) ASSERT_TRUE(send_all(holders.back().fd(), mib));
  }
  // Their bytes are taken before the fifth starts, so that it is the fifth that finds no room.
  ASSERT_TRUE(server_read_all(port));
  // A fifth finds no room.
  Socket fifth = connect_to(port);
  ASSERT_TRUE(send_all(fifth.fd(), head(32 * kMiB)));
  std::string answer;
  for (int k = 0; k < 32 && parse_responses(answer).empty(); ++k) {
    if (!send_all(fifth.fd(), mib)) break;
    host.step();
    answer += recv_available(fifth.fd()).bytes;
  }
  answer += recv_until(fifth.fd(), [&](const std::string& got) {
    host.step();
    return !parse_responses(answer + got).empty();
  });
  auto refused = parse_responses(answer);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 413);
  EXPECT_EQ(refused[0].header("connection"), "close");
  // A request without a body needs no budget.
  auto get = ask_dynamic(host, port, "GET /g HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].body, "ok");
  // The readiness probe, the refused upload and the GET have ended.
  ASSERT_TRUE(host.until_ended(3));
  // One holder goes away: its share comes back (its client socket ends after that), and the
  // other three complete their uploads.
  holders[0].close_with_reset();
  ASSERT_TRUE(host.until_ended(4));
  for (std::size_t i = 1; i < holders.size(); ++i) {
    for (int k = 60; k < 64; ++k) ASSERT_TRUE(send_all(holders[i].fd(), mib));
    auto done = answers_with(host, holders[i].fd(), 1);
    ASSERT_EQ(done.size(), 1u) << "upload " << i;
    EXPECT_EQ(done[0].status, 200);
  }
}

// A host that does not take its messages holds the client back: the server stops reading from a
// dynamic connection while more than 4 MiB of it wait for the host, and reads on once the host
// has taken them. Nothing is lost or reordered.
TEST(HttpMemory, AHostThatLagsHoldsTheClientBack) {
  Context ctx;
  auto [server, port] =
      serve_ready([&](const char* at) { return sarvik_serve_dynamic_http(ctx, at, true); });
  ASSERT_NE(port, 0);
  SarvikHandle probe = next_client(ctx, server);
  ASSERT_EQ(until_end(ctx, probe).status, SARVIK_STATUS_CLOSED);
  sarvik_close(ctx, probe);

  constexpr int kRequests = 30;
  Socket s = connect_to(port);
  SarvikHandle client = next_client(ctx, server);
  ASSERT_NE(client, SARVIK_INVALID_HANDLE);
  // The answers go out ahead, so that the server answers without the host reading anything.
  for (int i = 0; i < kRequests; ++i) {
    sarvik_send(ctx, client, "200");
    sarvik_send(ctx, client, "");
    sarvik_send(ctx, client, std::to_string(i).c_str());
  }
  auto writer = std::async(std::launch::async, [&] {
    const std::string body(kMiB, 'p');
    for (int i = 0; i < kRequests; ++i) {
      std::string request =
          "POST /" + std::to_string(i) +
          " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (!send_all(s.fd(), request) || !send_all(s.fd(), body)) return false;
    }
    return true;
  });
  // While the host takes nothing, the answers stop after about 4 MiB of requests.
  std::string got = recv_until(
      s.fd(), [](const std::string& g) { return parse_responses(g).size() == kRequests; }, 1500ms);
  std::size_t answered_while_lagging = parse_responses(got).size();
  std::printf("answered while the host took nothing: %zu of %d\n", answered_while_lagging,
              kRequests);
  EXPECT_GE(answered_while_lagging, 3u);
  EXPECT_LE(answered_while_lagging, 8u);
  // The host takes its messages: everything arrives, in order.
  std::vector<std::string> lines;
  std::thread reader([&] {
    while (lines.size() < kRequests) {
      if (next_event(ctx, client) != SARVIK_STATUS_OPEN_HAS_DATA) break;
      std::string line = slot(ctx, client);
      if (next_event(ctx, client) != SARVIK_STATUS_OPEN_HAS_DATA) break;
      if (next_event(ctx, client) != SARVIK_STATUS_OPEN_HAS_DATA) break;
      if (sarvik_get_data_size(ctx, client) != kMiB) break;
      lines.push_back(line);
    }
  });
  got += recv_until(
      s.fd(), [&](const std::string& g) { return parse_responses(got + g).size() == kRequests; });
  reader.join();
  EXPECT_TRUE(writer.get());
  auto responses = parse_responses(got);
  ASSERT_EQ(responses.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(responses[i].body, std::to_string(i));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(lines[i], "POST /" + std::to_string(i));
}

}  // namespace
