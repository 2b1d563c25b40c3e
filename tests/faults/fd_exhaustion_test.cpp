// Running out of file descriptors while listening. Each case runs in a forked child whose
// descriptor limit is lowered so that the listener can take exactly kSpare connections: the
// next accept fails with EMFILE. Every listener (TCP, HTTP, WebSocket) must keep accepting once
// descriptors are free again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

constexpr int kClients = 8;

// UBSan's vptr check probes memory through a pipe of its own; without descriptors it reports
// every object it has not seen yet as invalid. The sanitizer builds therefore skip these cases.
#define SKIP_UNDER_SANITIZER() \
  if (under_sanitizer()) GTEST_SKIP() << "needs descriptors that UBSan takes for itself"
constexpr int kSpare = 2;

double cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Client sockets made while descriptors are plenty; they are connected after the limit came
// down, which needs no new descriptor.
struct Clients {
  std::vector<Socket> sockets;
  Clients() {
    for (int i = 0; i < kClients; ++i)
      sockets.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  // Closes the sockets of the clients that are done: each descriptor freed lets a waiting one in.
  void leave(const std::vector<bool>& done) {
    for (int i = 0; i < kClients; ++i) {
      if (done[i]) sockets[i].close();
    }
  }
  // Connects every socket; false when one cannot connect. `connected` tells which did.
  bool connect_all(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool all = true;
    for (auto& s : sockets) {
      bool ok = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      connected.push_back(ok);
      all = all && ok;
    }
    return all;
  }
  std::vector<bool> connected;
  // Lowers the limit (leave_spare) and then connects every socket: the listener on `port` can
  // accept kSpare of them.
  bool connect_past_limit(std::uint16_t port);
};

// Lowers the limit so that exactly `spare` more descriptors can be opened: new descriptors take
// the lowest free numbers, and only numbers below the limit are allowed.
bool leave_spare(int spare) {
  std::set<int> open = open_fd_numbers();
  int limit = 0;
  for (int free = 0; free < spare; ++limit) {
    if (!open.contains(limit)) ++free;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = static_cast<rlim_t>(limit);
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

bool Clients::connect_past_limit(std::uint16_t port) {
  return leave_spare(kSpare) && connect_all(port);
}

// Prints the CPU the process spent while the listener could not accept, over `window`.
void report_spin(std::chrono::milliseconds window) {
  double before = cpu_ms();
  std::this_thread::sleep_for(window);
  std::printf("FIGURE cpu while exhausted: %.0f ms of CPU in %lld ms\n", cpu_ms() - before,
              static_cast<long long>(window.count()));
}

std::string figures(const std::string& out) {
  std::string f;
  std::size_t at = 0;
  while ((at = out.find("FIGURE ", at)) != std::string::npos) {
    std::size_t end = out.find('\n', at);
    f += out.substr(at + 7, end - at - 7) + "; ";
    at = end;
  }
  return f;
}

std::size_t count_lines(const std::string& out, const std::string& needle) {
  std::size_t n = 0, at = 0;
  while ((at = out.find(needle, at)) != std::string::npos) {
    ++n;
    at += needle.size();
  }
  return n;
}

// What a failed child body said about its failure.
std::string why(const ProgramOutput& r) {
  std::size_t at = r.output().find("check failed");
  if (at == std::string::npos) return r.output().substr(0, 2000);
  return r.output().substr(at, r.output().find('\n', at) - at);
}

void expect_child(const ProgramOutput& r, const char* failed_accept_line) {
  EXPECT_EQ(r.exit_code, 0) << why(r);
  std::size_t failures = count_lines(r.output(), failed_accept_line);
  // The limit really was hit: the listener logged failed accepts.
  EXPECT_GT(failures, 0u);
  std::printf("%s%zu \"%s\" lines\n", figures(r.output()).c_str(), failures, failed_accept_line);
}

TEST(FdExhaustion, TcpListenerKeepsAcceptingOnceDescriptorsAreFree) {
  SKIP_UNDER_SANITIZER();
  ProgramOutput r = run_forked(
      [] {
        Context ctx;
        TcpListener server(ctx);
        Clients clients;
        CHILD_CHECK(server.open && clients.connect_past_limit(server.port));
        std::vector<SarvikHandle> accepted;
        for (SarvikHandle h;
             (h = next_client(ctx, server.handle, 300ms)) != SARVIK_INVALID_HANDLE;) {
          accepted.push_back(h);
        }
        std::printf("FIGURE accepted while exhausted: %zu\n", accepted.size());
        CHILD_CHECK(accepted.size() == kSpare);
        report_spin(500ms);
        // Free descriptors by closing sockets; each one freed lets one more connection in.
        int total = static_cast<int>(accepted.size());
        for (SarvikHandle h : accepted) sarvik_close(ctx, h);
        SarvikHandle last = SARVIK_INVALID_HANDLE;
        while (total < kClients) {
          SarvikHandle h = next_client(ctx, server.handle, 5s);
          CHILD_CHECK(h != SARVIK_INVALID_HANDLE);
          ++total;
          if (total < kClients) {
            sarvik_close(ctx, h);
          } else {
            last = h;
          }
        }
        // The last one works both ways.
        CHILD_CHECK(send_all(clients.sockets.back().fd(), "late"));
        CHILD_CHECK(next_event(ctx, last) == SARVIK_STATUS_OPEN_HAS_DATA);
        CHILD_CHECK(slot(ctx, last) == "late");
        // The listener itself never ended.
        CHILD_CHECK(sarvik_update(ctx, server.handle) == SARVIK_STATUS_OPEN_IDLE);
        return 0;
      },
      {{"SARVIK_LOG", "info"}});
  expect_child(r, "Client failed to connect: ");
}

// The HTTP servers: kSpare persistent connections hold the spare descriptors; the other clients
// wait in the backlog until those end, then are answered.
int http_exhaustion_body(bool dynamic) {
  Context ctx;
  std::uint16_t port = free_port();
  SarvikHandle server = dynamic
                            ? sarvik_serve_dynamic_http(ctx, loopback_address(port).c_str(), true)
                            : sarvik_serve_http(ctx, loopback_address(port).c_str());
  sarvik_add_virtual_file(ctx, server, "/v", reinterpret_cast<const std::uint8_t*>("v"), 1);
  {
    // Ready once a first exchange went through.
    Socket probe = connect_when_ready(port);
    CHILD_CHECK(send_all(probe.fd(), "GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    if (dynamic) {
      SarvikHandle h = next_client(ctx, server);
      for (int i = 0; i < 3; ++i) CHILD_CHECK(next_event(ctx, h) == SARVIK_STATUS_OPEN_HAS_DATA);
      sarvik_send(ctx, h, "200");
      sarvik_send(ctx, h, "");
      sarvik_send(ctx, h, "v");
      CHILD_CHECK(until_end(ctx, h).status == SARVIK_STATUS_CLOSED);
      sarvik_close(ctx, h);
    }
    CHILD_CHECK(recv_to_end(probe.fd()).eof);
  }
  // The server may still be between ending its side and closing it.
  settled_fds();
  Clients clients;
  CHILD_CHECK(clients.connect_past_limit(port));
  for (auto& s : clients.sockets)
    CHILD_CHECK(send_all(s.fd(), "GET /v HTTP/1.1\r\nHost: x\r\n\r\n"));

  std::vector<SarvikHandle> hosts;  // dynamic: the client sockets, answered in turn
  auto answer_all = [&] {
    if (!dynamic) return;
    for (SarvikHandle h; (h = next_client(ctx, server, 0ms)) != SARVIK_INVALID_HANDLE;) {
      hosts.push_back(h);
    }
    for (SarvikHandle h : hosts) {
      int got = 0;
      while (got < 3 && next_event(ctx, h, 0ms) == SARVIK_STATUS_OPEN_HAS_DATA) ++got;
      if (got == 3) {
        sarvik_send(ctx, h, "200");
        sarvik_send(ctx, h, "");
        sarvik_send(ctx, h, "v");
      }
    }
  };
  // The first kSpare clients are answered and keep their connections; the rest wait.
  int answered = 0;
  auto deadline = Clock::now() + 10s;
  std::vector<bool> done(kClients, false);
  auto collect = [&](std::chrono::milliseconds each) {
    for (int i = 0; i < kClients; ++i) {
      if (done[i]) continue;
      answer_all();
      std::string got = recv_until(
          clients.sockets[i].fd(), [](const std::string& g) { return !parse_responses(g).empty(); },
          each);
      auto responses = parse_responses(got);
      if (responses.size() == 1 && responses[0].status == 200 && responses[0].body == "v") {
        done[i] = true;
        ++answered;
      }
    }
  };
  while (answered < kSpare && Clock::now() < deadline) collect(20ms);
  CHILD_CHECK(answered == kSpare);
  report_spin(500ms);
  collect(20ms);
  CHILD_CHECK(answered == kSpare);
  // Answered clients leave; each one's descriptor lets a waiting one in.
  clients.leave(done);
  while (answered < kClients && Clock::now() < deadline) {
    collect(20ms);
    clients.leave(done);
  }
  std::printf("FIGURE answered after the spare ones left: %d of %d\n", answered - kSpare,
              kClients - kSpare);
  CHILD_CHECK(answered == kClients);
  return 0;
}

TEST(FdExhaustion, StaticHttpServerKeepsAcceptingOnceDescriptorsAreFree) {
  SKIP_UNDER_SANITIZER();
  ProgramOutput r = run_forked([] { return http_exhaustion_body(false); });
  expect_child(r, "Client failed to connect: ");
}

TEST(FdExhaustion, DynamicHttpServerKeepsAcceptingOnceDescriptorsAreFree) {
  SKIP_UNDER_SANITIZER();
  ProgramOutput r = run_forked([] { return http_exhaustion_body(true); });
  expect_child(r, "Client failed to connect: ");
}

// A file that exists but cannot be opened for want of a descriptor is not missing: 503, not a
// (cacheable, and false) 404; once descriptors are free it is served again.
TEST(FdExhaustion, StaticServerAnswers503WhileNoDescriptorIsLeft) {
  SKIP_UNDER_SANITIZER();
  char templ[] = "/tmp/sarvik-fd-503-XXXXXX";
  std::string dir = ::mkdtemp(templ);
  {
    std::FILE* f = std::fopen((dir + "/a.txt").c_str(), "w");
    std::fputs("file a", f);
    std::fclose(f);
  }
  ProgramOutput r = run_forked(
      [&] {
        Context ctx;
        std::uint16_t port = free_port();
        sarvik_serve_static_http(ctx, loopback_address(port).c_str(), dir.c_str());
        Socket s = connect_when_ready(port);
        CHILD_CHECK(s.valid());
        auto get = [&]() -> int {
          if (!send_all(s.fd(), "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")) return -1;
          std::string got =
              recv_until(s.fd(), [](const std::string& g) { return !parse_responses(g).empty(); });
          auto responses = parse_responses(got);
          if (responses.size() != 1) return -2;
          std::printf("FIGURE answer: %d \"%s\"\n", responses[0].status, responses[0].body.c_str());
          return responses[0].status;
        };
        CHILD_CHECK(get() == 200);
        settled_fds();
        // One spare, taken at once: a limit of 0 would refuse even poll() its one descriptor.
        CHILD_CHECK(leave_spare(1));
        Socket hold(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        CHILD_CHECK(hold.valid());
        CHILD_CHECK(get() == 503);
        CHILD_CHECK(get() == 503);
        CHILD_CHECK(lift_rlimit(RLIMIT_NOFILE));
        CHILD_CHECK(get() == 200);
        return 0;
      },
      {{"SARVIK_LOG", "info"}});
  std::remove((dir + "/a.txt").c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(r.exit_code, 0) << why(r);
  EXPECT_EQ(
      count_lines(r.output(), "503 for '" + dir + "/a.txt': Too many open files (os error 24)"), 2u)
      << r.output();
  std::printf("%s\n", figures(r.output()).c_str());
}

// A file large enough to be sent by the kernel needs a second descriptor of the connection's
// socket for the worker that sends it. When the file could be opened but that descriptor cannot
// be had, the answer is 503 as well and the connection ends; the next connection is served. The
// directory is served by its relative name "" from the working directory, so that the open takes
// exactly one descriptor (no directory handle), the last one.
TEST(FdExhaustion, StaticServerAnswers503WhenTheSocketCannotBeDuplicatedForSendfile) {
  SKIP_UNDER_SANITIZER();
  char templ[] = "/tmp/sarvik-fd-dup-XXXXXX";
  std::string dir = ::mkdtemp(templ);
  std::string content(256 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  {
    std::FILE* f = std::fopen((dir + "/big.bin").c_str(), "w");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  ProgramOutput r = run_forked(
      [&] {
        CHILD_CHECK(::chdir(dir.c_str()) == 0);
        Context ctx;
        std::uint16_t port = free_port();
        sarvik_serve_static_http(ctx, loopback_address(port).c_str(), "");
        auto get = [&](const Socket& s) -> Response {
          if (!send_all(s.fd(), "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
          std::string got =
              recv_until(s.fd(), [](const std::string& g) { return !parse_responses(g).empty(); });
          auto responses = parse_responses(got);
          if (responses.size() != 1) return {};
          std::printf("FIGURE answer: %d, %zu body bytes\n", responses[0].status,
                      responses[0].body.size());
          return responses[0];
        };
        Socket s = connect_when_ready(port);
        CHILD_CHECK(s.valid());
        Response first = get(s);
        CHILD_CHECK(first.status == 200 && first.body == content);
        settled_fds();
        // One descriptor left: the open takes it, the duplicate finds none.
        CHILD_CHECK(leave_spare(1));
        Response refused = get(s);
        CHILD_CHECK(refused.status == 503);
        CHILD_CHECK(refused.header("connection") == "close");
        CHILD_CHECK(recv_to_end(s.fd()).eof);
        CHILD_CHECK(lift_rlimit(RLIMIT_NOFILE));
        Socket again = connect_to(port);
        CHILD_CHECK(again.valid());
        Response served = get(again);
        CHILD_CHECK(served.status == 200 && served.body == content);
        return 0;
      },
      {{"SARVIK_LOG", "info"}});
  std::remove((dir + "/big.bin").c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(r.exit_code, 0) << why(r);
  EXPECT_EQ(count_lines(r.output(), "503 for 'big.bin': Too many open files (os error 24)"), 1u)
      << r.output();
  std::printf("%s\n", figures(r.output()).c_str());
}

TEST(FdExhaustion, WebSocketListenerKeepsAcceptingOnceDescriptorsAreFree) {
  SKIP_UNDER_SANITIZER();
  ProgramOutput r = run_forked(
      [] {
        Context ctx;
        WsListener server(ctx);
        CHILD_CHECK(server.open);
        settled_fds();
        Clients clients;
        CHILD_CHECK(clients.connect_past_limit(server.port));
        for (auto& s : clients.sockets) CHILD_CHECK(send_all(s.fd(), ws_handshake_request()));

        // Each client that got its 101 proves it with a message the host receives.
        std::vector<SarvikHandle> accepted;
        std::vector<bool> done(kClients, false);
        int served = 0;
        auto deadline = Clock::now() + 10s;
        auto collect = [&] {
          for (SarvikHandle h;
               (h = next_client(ctx, server.handle, 0ms)) != SARVIK_INVALID_HANDLE;) {
            accepted.push_back(h);
          }
          for (int i = 0; i < kClients; ++i) {
            if (done[i]) continue;
            int fd = clients.sockets[i].fd();
            std::string head = recv_until(
                fd, [](const std::string& g) { return head_end(g) != std::string::npos; }, 20ms);
            if (!head.starts_with("HTTP/1.1 101")) continue;
            done[i] = true;
            ++served;
            send_all(fd, encode({.opcode = kText, .payload = "hi"}));
          }
        };
        while (served < kSpare && Clock::now() < deadline) collect();
        CHILD_CHECK(served == kSpare);
        report_spin(500ms);
        collect();
        CHILD_CHECK(served == kSpare);
        // The served clients leave; each one's descriptor lets a waiting one in.
        clients.leave(done);
        while (served < kClients && Clock::now() < deadline) {
          collect();
          clients.leave(done);
        }
        std::printf("FIGURE served after the spare ones left: %d of %d\n", served - kSpare,
                    kClients - kSpare);
        CHILD_CHECK(served == kClients);
        // The listener never ended: every client reached the host, and its message too.
        while (accepted.size() < kClients && Clock::now() < deadline) collect();
        CHILD_CHECK(accepted.size() == kClients);
        int messages = 0;
        for (SarvikHandle h : accepted) {
          Ending end = until_end(ctx, h, 5s);
          if (end.payloads == std::vector<std::string>{"hi"}) ++messages;
        }
        CHILD_CHECK(messages == kClients);
        CHILD_CHECK(sarvik_update(ctx, server.handle) == SARVIK_STATUS_OPEN_IDLE);
        return 0;
      },
      {{"SARVIK_LOG", "sarvik::context::wsfuncs=warn"}});
  EXPECT_EQ(r.exit_code, 0) << why(r);
  std::size_t lines = count_lines(r.output(), "Client failed to connect: Too many open files");
  EXPECT_GT(lines, 0u);
  std::printf("%sfailed accepts logged: %zu\n", figures(r.output()).c_str(), lines);
}

}  // namespace
