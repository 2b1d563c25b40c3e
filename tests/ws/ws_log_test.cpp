// The WebSocket log lines, from child processes run with the log filter set.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "context/context.h"
#include "lib/c_context.h"
#include "support/child.h"
#include "support/net.h"
#include "ws_util.h"

namespace sarvik::test {
namespace {

constexpr const char* kWs = "sarvik::context::wsfuncs";
const Environment kLogEnv = {{"SARVIK_LOG", "sarvik::context::wsfuncs=debug"}};

bool has_line(const LogRun& run, std::string_view level, std::string_view message_start) {
  for (const auto& l : run.lines) {
    if (l.level == level && l.target == kWs && l.message.starts_with(message_start)) return true;
  }
  return false;
}

// A client's life: traffic, an unusable host message, the host's close; then a URL that does
// not parse and a refused connection, both with a password in the URL.
int WsClientLife() {
  Context ctx;
  PeerServer server;
  CHILD_CHECK(server.port != 0);
  std::string port = std::to_string(server.port);
  SarvikHandle h = sarvik_open_ws(ctx, ("ws://user:secret@127.0.0.1:" + port + "/p").c_str());
  CHILD_CHECK(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE) == SARVIK_STATUS_OPEN_IDLE);
  CHILD_CHECK(server.p.read_line().has_value());
  server.p.write_line("text " + hex("h\xc3\xa9llo"));
  CHILD_CHECK(next_data(ctx, h) == "h\xc3\xa9llo");
  sarvik_send(ctx, h, "h\xc3\xa9llo");
  const uint8_t bytes[] = {1, 2, 3};
  sarvik_send_binary(ctx, h, bytes, 3);
  sarvik_remove_virtual_file(ctx, h, "x");
  server.p.write_line("recv");
  server.p.write_line("recv");
  CHILD_CHECK(server.p.read_line() == "text " + hex("h\xc3\xa9llo"));
  CHILD_CHECK(server.p.read_line() == "binary 010203");
  sarvik_close(ctx, h);
  server.p.write_line("wait_closed");
  CHILD_CHECK(server.p.read_line() == "closed 1005");

  h = sarvik_open_ws(ctx, "ws://user:secret@[::1/");
  CHILD_CHECK(poll_until(ctx, h, SARVIK_STATUS_ERROR) == SARVIK_STATUS_ERROR);
  std::string closed = std::to_string(free_port());
  h = sarvik_open_ws(ctx, ("ws://user:secret@127.0.0.1:" + closed + "/").c_str());
  CHILD_CHECK(poll_until(ctx, h, SARVIK_STATUS_ERROR) == SARVIK_STATUS_ERROR);
  return 0;
}

// Each way a connection's loop can end, on connections to the Python server.
int WsEndings() {
  Context ctx;
  sarvik::SarvikContext& core = *ctx.get();
  for (const char* how : {"peer-close", "peer-eof", "host-gone", "host-gone-first"}) {
    std::printf("ending %s\n", how);
    PeerServer server;
    CHILD_CHECK(server.port != 0);
    std::string_view w(how);
    // Closed before the handshake: Connect cannot be delivered. The peer is stopped meanwhile so
    // that the handshake cannot finish before the host's close, however slow the host thread.
    if (w == "host-gone-first") CHILD_CHECK(kill(server.p.pid(), SIGSTOP) == 0);
    SarvikHandle h = sarvik_open_ws(ctx, server.url().c_str());
    if (w == "host-gone-first") {
      sarvik_close(ctx, h);
      CHILD_CHECK(kill(server.p.pid(), SIGCONT) == 0);
    } else {
      CHILD_CHECK(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE) == SARVIK_STATUS_OPEN_IDLE);
    }
    CHILD_CHECK(server.p.read_line().has_value());
    if (w == "peer-close" || w == "peer-eof") {
      server.p.write_line(w == "peer-close" ? "close" : "eof");
      SarvikStatus s = poll_until(ctx, h, SARVIK_STATUS_CLOSED);
      CHILD_CHECK(s == (w == "peer-close" ? SARVIK_STATUS_CLOSED : SARVIK_STATUS_ERROR));
      sarvik_close(ctx, h);
    } else {
      // The host side goes without a Disconnect: the queue just closes.
      if (w == "host-gone") core.sockets().remove(sarvik::SocketHandle::from_u64(h));
      server.p.write_line("wait_closed");
      CHILD_CHECK(server.p.read_line() == "closed 1005");
    }
  }
  return 0;
}

// A listener: its start, a refused handshake, and a listener closed before it was ready; then
// a client whose NewClient is dropped with the listener.
int WsServerLife() {
  Context ctx;
  std::string port = std::to_string(free_port());
  SarvikHandle l = sarvik_listen_ws(ctx, ("127.0.0.1:" + port).c_str());
  CHILD_CHECK(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE) == SARVIK_STATUS_OPEN_IDLE);

  Socket raw = connect_to(std::stoi(port));
  CHILD_CHECK(poll_until(ctx, l, SARVIK_STATUS_OPEN_NEW_CLIENT) == SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle client = sarvik_get_connected_client_handle(ctx, l);
  send_all(raw.fd(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  CHILD_CHECK(poll_until(ctx, client, SARVIK_STATUS_ERROR) == SARVIK_STATUS_ERROR);

  // The client finishes its handshake, but its socket never reaches the host.
  Process peer(peer_argv({"client", "ws://127.0.0.1:" + port + "/"}));
  CHILD_CHECK(peer.read_line() == "READY");
  sarvik_close(ctx, l);
  peer.write_line("wait_closed");
  CHILD_CHECK(peer.read_line() == "closed 1005");

  // A name to resolve gives the host time to close first.
  std::string other = std::to_string(free_port());
  sarvik_close(ctx, sarvik_listen_ws(ctx, ("localhost:" + other).c_str()));
  return 0;
}

// ---- what each body logs ----

void ClientLinesShowNoPassword(const LogRun& run) {
  EXPECT_EQ(run.output.err.find("secret"), std::string::npos) << run.output.err;
  EXPECT_TRUE(has_line(run, "INFO", "WS client attempting to connect to ws://user:***@127.0.0.1:"));
  EXPECT_TRUE(has_line(run, "DEBUG", "WS incoming msg: 6"));
  EXPECT_TRUE(has_line(run, "DEBUG", "WS outgoing text: 6"));
  EXPECT_TRUE(has_line(run, "DEBUG", "WS outgoing binary: 3"));
  EXPECT_TRUE(has_line(run, "ERROR",
                       "WS client connection error: IO error: Connection refused (os error 111)"));
}

void ServerLinesAndTheDroppedClient(const LogRun& run) {
  EXPECT_TRUE(has_line(run, "INFO", "WS server waiting for connections on 127.0.0.1:"));
  EXPECT_TRUE(has_line(run, "INFO", "WS server waiting for connections on localhost:"));
  // The client's socket goes with the listener. Whether its Connect was queued before that (the
  // loop then sees its queue close) or not (Connect cannot be delivered) is a race between the
  // host thread and the reactor, which the peer's READY does not order: exactly one of the two.
  EXPECT_EQ(
      count_log(run.lines, "WARN", kWs, "Channel closed w/o disconnect message.") +
          count_log(run.lines, "ERROR", kWs, "Unexpected WS loop termination: Channel TX Error"),
      1);
}

const LogCase kCases[] = {
    {"ClientLinesNeverShowThePassword",
     WsClientLife,
     {
         {"INFO", "WS client spawned", 3},
         {"ERROR", "Invalid message to WS!", 1},
         {"DEBUG", "Client-side disconnect.", 1},
         {"INFO", "Closing websocket!", 1},
         {"ERROR", "Invalid URL: ws://user:***@[::1/", 1},
     },
     -1,
     ClientLinesShowNoPassword},
    {"EachEndingHasItsLine",
     WsEndings,
     {
         {"DEBUG", "Received close!", 1},
         {"INFO", "WS error.", 1},
         {"WARN", "Channel closed w/o disconnect message.", 1},
         {"ERROR", "Unexpected WS loop termination: Channel TX Error", 1},
         {"INFO", "Closing websocket!", 4},
     }},
    {"ServerLines",
     WsServerLife,
     {
         {"INFO", "WS server spawned", 2},
         {"ERROR", "connection error: WebSocket protocol error: No \"Connection: upgrade\" header",
          1},
         {"ERROR", "Channel died before entering serve loop!", 1},
     },
     -1,
     ServerLinesAndTheDroppedClient},
};

class WsLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(WsLog, Body) { check_log_case(GetParam(), kWs, kLogEnv); }

INSTANTIATE_TEST_SUITE_P(Children, WsLog, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sarvik::test
