// The TCP log lines, checked in child processes whose logger filter admits them (the filter is
// read once per process). Each child body drives the library and checks what it can see itself;
// the parent checks the lines on its stderr.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "context/address.h"
#include "context/error.h"
#include "context/tcpfuncs/tcpfuncs.h"
#include "support/child.h"
#include "tcp_test_util.h"

namespace {

using namespace sarvik::test;
using namespace std::chrono_literals;

constexpr const char* kTcp = "sarvik::context::tcpfuncs";
const Environment kTcpDebug = {{"SARVIK_LOG", "sarvik::context::tcpfuncs=debug"},
                               {"SARVIK_LOG_STYLE", "never"}};

// A client of the library that reported itself open, and the raw peer it reached on `listener`;
// nullopt when either failed.
struct OpenClient {
  SarvikHandle h;
  Socket peer;
};
std::optional<OpenClient> open_client(::SarvikContext* ctx, const std::string& address,
                                      const Socket& listener) {
  SarvikHandle h = sarvik_open_tcp(ctx, address.c_str());
  Socket peer = accept_within(listener.fd());
  if (!peer.valid() || poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE) != SARVIK_STATUS_OPEN_IDLE) {
    return std::nullopt;
  }
  return OpenClient{h, std::move(peer)};
}

// ---- a client's whole life ----

int ClientLife() {
  ::SarvikContext* ctx = sarvik_init();
  Socket listener = listen_loopback(Family::V4);
  std::string address = loopback_address(local_port(listener.fd()));
  std::printf("address=%s\n", address.c_str());
  auto client = open_client(ctx, address, listener);
  CHILD_CHECK(client);
  auto& [h, peer] = *client;
  CHILD_CHECK(send_all(peer.fd(), "SECRET-PAYLOAD"));
  CHILD_CHECK(read_bytes(ctx, h, 14) == "SECRET-PAYLOAD");

  // Virtual files mean nothing to a TCP socket: logged, dropped, and the connection goes on.
  const uint8_t byte = 1;
  sarvik_add_virtual_file(ctx, h, "file", &byte, 1);
  sarvik_remove_virtual_file(ctx, h, "file");
  sarvik_send(ctx, h, "SECRET-REPLY");
  CHILD_CHECK(recv_exactly(peer.fd(), 12) == "SECRET-REPLY");
  peer.close();
  CHILD_CHECK(until_end(ctx, h).status == SARVIK_STATUS_CLOSED);

  std::string refused = loopback_address(free_port());
  std::printf("refused=%s\n", refused.c_str());
  SarvikHandle r = sarvik_open_tcp(ctx, refused.c_str());
  CHILD_CHECK(until_end(ctx, r).status == SARVIK_STATUS_ERROR);

  // Closed by the host this time.
  auto again = open_client(ctx, address, listener);
  CHILD_CHECK(again);
  sarvik_close(ctx, again->h);
  bool eof = false;
  CHILD_CHECK(recv_to_end(again->peer.fd(), &eof).empty() && eof);
  sarvik_shutdown(ctx);
  return 0;
}

// ---- a write that fails ----

int WriteFailure() {
  ::SarvikContext* ctx = sarvik_init();
  Socket listener = listen_loopback(Family::V4);
  auto client = open_client(ctx, loopback_address(local_port(listener.fd())), listener);
  CHILD_CHECK(client);
  auto& [h, peer] = *client;
  // Far more than the socket buffers hold: the write is still going on when the peer resets.
  std::vector<uint8_t> big(64 << 20, 'b');
  sarvik_send_binary(ctx, h, big.data(), static_cast<uint32_t>(big.size()));
  CHILD_CHECK(wait_readable(peer.fd()));
  peer.close_with_reset();
  Ending got = until_end(ctx, h);
  std::printf("end=%d text=%s\n", got.status, got.text.c_str());
  CHILD_CHECK(got.status == SARVIK_STATUS_ERROR);
  CHILD_CHECK(got.text == sarvik::os_error_text(ECONNRESET) ||
              got.text == sarvik::os_error_text(EPIPE));
  sarvik_shutdown(ctx);
  return 0;
}

// ---- closing a client that is still connecting ----

int CloseWhileConnecting() {
  ::SarvikContext* ctx = sarvik_init();
  FullListener full(Family::V4);
  CHILD_CHECK(full.filler.valid());
  SarvikHandle h = sarvik_open_tcp(ctx, loopback_address(full.port()).c_str());
  sarvik_close(ctx, h);
  // Make room: the attempt now succeeds, but nobody is there to be told.
  { Socket taken = accept_within(full.listener.fd()); }
  Socket ours = accept_within(full.listener.fd());
  CHILD_CHECK(ours.valid());
  bool eof = false;
  CHILD_CHECK(recv_to_end(ours.fd(), &eof).empty());
  CHILD_CHECK(eof);
  sarvik_shutdown(ctx);
  return 0;
}

// ---- a listener's whole life ----

int ServerLife() {
  ::SarvikContext* ctx = sarvik_init();
  SarvikHandle any_port = sarvik_listen_tcp(ctx, "127.0.0.1:0");
  CHILD_CHECK(poll_until(ctx, any_port, SARVIK_STATUS_OPEN_IDLE) == SARVIK_STATUS_OPEN_IDLE);

  std::uint16_t port = free_port(Family::V6);
  std::string address = loopback_address(port, Family::V6);
  std::printf("address=%s\n", address.c_str());
  SarvikHandle l = sarvik_listen_tcp(ctx, address.c_str());
  CHILD_CHECK(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE) == SARVIK_STATUS_OPEN_IDLE);
  SarvikHandle twice = sarvik_listen_tcp(ctx, address.c_str());
  CHILD_CHECK(until_end(ctx, twice).status == SARVIK_STATUS_ERROR);

  // A listener has no use for data: logged and dropped; it keeps accepting.
  sarvik_send(ctx, l, "to the listener");
  Socket client = connect_to(port, Family::V6);
  CHILD_CHECK(client.valid());
  CHILD_CHECK(poll_until(ctx, l, SARVIK_STATUS_OPEN_NEW_CLIENT) == SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle c = sarvik_get_connected_client_handle(ctx, l);
  CHILD_CHECK(send_all(client.fd(), "hello"));
  CHILD_CHECK(read_bytes(ctx, c, 5) == "hello");
  client.close();
  CHILD_CHECK(until_end(ctx, c).status == SARVIK_STATUS_CLOSED);
  sarvik_close(ctx, l);
  sarvik_close(ctx, any_port);
  sarvik_shutdown(ctx);
  return 0;
}

// ---- a failing accept ----

// Copies this process's stderr through a pipe, so that the body can wait for a line of its own
// log output.
class StderrTap {
 public:
  StderrTap() {
    int p[2];
    if (pipe(p) != 0) return;
    original_ = dup(2);
    dup2(p[1], 2);
    close(p[1]);
    reader_ = std::thread([this, in = p[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(in, buf, sizeof buf)) > 0) {
        (void)!write(original_, buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        seen_.append(buf, static_cast<std::size_t>(n));
        if (seen_.size() > 1 << 16) seen_.erase(0, seen_.size() - (1 << 15));
        cv_.notify_all();
      }
      close(in);
    });
  }
  ~StderrTap() {
    dup2(original_, 2);  // closes the pipe's last writing end: the reader sees the end
    if (reader_.joinable()) reader_.join();
    close(original_);
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return seen_.find(text) != std::string::npos; });
  }

 private:
  int original_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string seen_;
};

int AcceptFailure() {
  ::SarvikContext* ctx = sarvik_init();
  std::uint16_t port = free_port();
  SarvikHandle l = sarvik_listen_tcp(ctx, loopback_address(port).c_str());
  CHILD_CHECK(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE) == SARVIK_STATUS_OPEN_IDLE);
  {
    StderrTap tap;
    Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    CHILD_CHECK(client.valid());
    // No descriptor can be made from here on: every lower number is taken.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int lowest = dup(0);
    close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    bool seen = rc == 0 && tap.wait_for("Client failed to connect: ", 10s);
    setrlimit(RLIMIT_NOFILE, &saved);
    CHILD_CHECK(rc == 0);
    CHILD_CHECK(seen);

    // With descriptors to spare again, the same connection is accepted.
    CHILD_CHECK(poll_until(ctx, l, SARVIK_STATUS_OPEN_NEW_CLIENT) == SARVIK_STATUS_OPEN_NEW_CLIENT);
    SarvikHandle c = sarvik_get_connected_client_handle(ctx, l);
    CHILD_CHECK(send_all(client.fd(), "ok"));
    CHILD_CHECK(read_bytes(ctx, c, 2) == "ok");
  }
  sarvik_shutdown(ctx);
  return 0;
}

TEST(TcpLog, FailedAcceptIsLoggedAndTheListenerCarriesOn) {
  LogRun run = run_logged(AcceptFailure, {{"SARVIK_LOG", "sarvik::context::tcpfuncs=info"}});
  ASSERT_EQ(run.output.exit_code, 0) << run.output.out << run.output.err.substr(0, 4000);
  std::string text = "Client failed to connect: " + std::string(std::strerror(EMFILE)) +
                     " [system:" + std::to_string(EMFILE) + "]";
  EXPECT_GE(count_log(run.lines, "INFO", kTcp, text), 1) << run.output.err.substr(0, 4000);
  EXPECT_EQ(count_log(run.lines, "WARN", kTcp, "TCP socket closed at weird time."), 0);
}

// ---- announcements nobody can receive ----

boost::asio::awaitable<void> undeliverable(int accepted_fd, std::string listen_address,
                                           sarvik::ReactorChannels ch) {
  namespace ip = boost::asio::ip;
  auto executor = co_await boost::asio::this_coro::executor;
  {
    // A listener whose host side has gone while a connection was being accepted.
    auto [host, reactor] = sarvik::create_channels();
    { auto gone = std::move(host); }
    ip::tcp::socket stream(executor);
    stream.assign(ip::tcp::v4(), accepted_fd);
    ip::tcp::endpoint peer = stream.remote_endpoint();
    auto [client_host, client_reactor] = sarvik::create_channels();
    co_await sarvik::tcpfuncs::accept_tcp(std::move(stream), peer, std::move(reactor.tx),
                                          std::move(client_host), std::move(client_reactor));
  }
  {
    // A listener whose host side has gone before it could announce itself.
    auto [host, reactor] = sarvik::create_channels();
    { auto gone = std::move(host); }
    co_await sarvik::tcpfuncs::tcp_listener_task(listen_address, std::move(reactor));
  }
  (void)ch.tx.send(sarvik::Text{"done"});
}

int Undeliverable() {
  ::SarvikContext* ctx = sarvik_init();
  sarvik::SarvikContext& core = *ctx;
  Socket listener = listen_loopback(Family::V4);
  Socket client = connect_to(local_port(listener.fd()));
  Socket accepted = accept_within(listener.fd());
  CHILD_CHECK(client.valid() && accepted.valid());
  std::uint16_t port = free_port();
  std::string address = loopback_address(port);
  std::printf("address=%s\n", address.c_str());
  int fd = accepted.release();
  sarvik::SocketHandle h = core.open_socket([fd, address](sarvik::ReactorChannels ch) {
    return undeliverable(fd, address, std::move(ch));
  });
  CHILD_CHECK(poll_until(ctx, h.to_u64(), SARVIK_STATUS_OPEN_HAS_DATA) ==
              SARVIK_STATUS_OPEN_HAS_DATA);
  // The unannounced connection was shut down and closed, and the listener is gone.
  bool eof = false;
  CHILD_CHECK(recv_to_end(client.fd(), &eof).empty());
  CHILD_CHECK(eof);
  CHILD_CHECK(!connect_to(port).valid());
  sarvik_shutdown(ctx);
  return 0;
}

// ---- what each body logs ----

void NoPayloadLogged(const LogRun& run) {
  EXPECT_EQ(run.output.err.find("SECRET"), std::string::npos) << "a payload was logged";
}

const LogCase kCases[] = {
    {"ClientLifeLogsItsLinesAndNoPayload",
     ClientLife,
     {
         {"INFO", "TCP client attempting to connect to {address}", 2},
         {"DEBUG", "TCP read 14 bytes!", 1},
         {"WARN", "Invalid message type sent to TCP socket!", 2},
         {"INFO", "Closing TCP socket!", 2},
         {"INFO", "TCP client attempting to connect to {refused}", 1},
         {"ERROR", "TCP client connection error: " + sarvik::os_error_text(ECONNREFUSED), 1},
     },
     9,
     NoPayloadLogged},
    {"FailedWriteLogsSendErrorAndReportsTheError",
     WriteFailure,
     {
         {"DEBUG", "TCP send error.", 1},
         {"INFO", "Closing TCP socket!", 1},
         {"WARN", "Unexpected poll loop termination in TCP socket.", 0},
     }},
    {"ClientClosedWhileConnectingEndsWithUnexpectedTermination",
     CloseWhileConnecting,
     {
         {"WARN", "Unexpected poll loop termination in TCP socket.", 1},
         {"INFO", "Closing TCP socket!", 1},
     }},
    {"ServerLifeLogsItsLines",
     ServerLife,
     {
         {"INFO", "TCP server spawned", 3},
         // The text as the host gave it, not the port the system chose.
         {"INFO", "TCP server waiting for connections on 127.0.0.1:0", 1},
         // Once: the second listener on the same address failed to bind, which logs nothing.
         {"INFO", "TCP server waiting for connections on {address}", 1},
         {"WARN", "Invalid message sent to TCP server socket!", 1},
         {"DEBUG", "TCP read 5 bytes!", 1},
         {"INFO", "Closing TCP socket!", 1},
     },
     8},
    {"AnnouncementsThatCannotBeDeliveredCloseTheirSockets",
     Undeliverable,
     {
         {"WARN", "TCP socket closed at weird time.", 1},
         {"INFO", "Closing TCP socket!", 1},
         {"INFO", "TCP server spawned", 1},
         {"INFO", "TCP server waiting for connections on {address}", 1},
         {"WARN", "TCP server closed before finished opening.", 1},
     },
     5},
};

class TcpLogLines : public ::testing::TestWithParam<LogCase> {};

TEST_P(TcpLogLines, Body) { check_log_case(GetParam(), kTcp, kTcpDebug); }

INSTANTIATE_TEST_SUITE_P(Children, TcpLogLines, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
