// The WebSocket listener: binds, announces itself, and hands every accepted connection to a task
// of its own, which announces the new client socket, performs the server handshake and runs the
// loop.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "context/address.h"
#include "context/error.h"
#include "context/idle_watch.h"
#include "context/log.h"
#include "context/open.h"
#include "context/race.h"
#include "context/reactor_gate.h"
#include "context/task.h"
#include "context/wsfuncs/wsfuncs.h"

namespace sarvik {
namespace {

using boost::asio::ip::tcp;
using namespace wsfuncs;
constexpr auto kWs = log::Target::Ws;

boost::asio::awaitable<Status> accept_ws_inner(ReactorSender listener_tx, tcp::socket socket,
                                               tcp::endpoint peer, const WsOptions& options) {
  auto [host, reactor] = create_channels();
  reactor.tx.facts().set_local_address(local_address_text(socket));
  if (options.nodelay) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }
  // The host gets the client socket before the handshake; the handshake's outcome reaches that
  // socket, not the listener.
  if (!listener_tx.send(NewClient{std::move(host), address_text(peer)})) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return Failure{"Broken TX?"};
  }
  // From here a silent client is dropped by the idle limit, its handshake included.
  std::optional<IdleWatch> idle = watch_idle(socket, options.idle_timeout, reactor.tx, kWs);
  ClientHello hello;
  if (auto failed = co_await server_handshake(socket, options.protocols, &hello, options.compression)) {
    idle.reset();
    std::string text = failure_text(*failed);
    log::error(kWs, "connection error: {}", text);
    reactor.tx.facts().set_close(1006, {});
    send_error(std::move(reactor.tx), std::move(text));
    co_return Ok{};
  }
  reactor.tx.facts().set_request_head(std::move(hello.head));
  reactor.tx.facts().set_protocol(std::move(hello.protocol));
  // The watch keeps the descriptor, which stays the same when the socket moves on.
  co_await websocket_poll_loop(
      make_connection(std::move(socket), Role::Server, {}, options.max_message, hello.deflate),
      std::move(reactor));
  co_return Ok{};
}

// Holds its copy of the listener's sender for the whole connection.
boost::asio::awaitable<void> accept_ws(ReactorSender listener_tx, tcp::socket socket,
                                       tcp::endpoint peer, WsOptions options) {
  Status result =
      co_await accept_ws_inner(std::move(listener_tx), std::move(socket), peer, options);
  if (!result) log::error(kWs, "Channel issue: {}", result.message());
}

boost::asio::awaitable<void> listener_task(std::string address, ReactorChannels ch,
                                           WsOptions options) {
  log::info(kWs, "WS server spawned");
  auto bound = co_await bind_address(address);
  if (!bound) {
    send_error(std::move(ch.tx), bound.message());
    co_return;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
  ch.tx.facts().set_local_address(local_address_text(*acceptor));
  log::info(kWs, "WS server waiting for connections on {}", address);
  if (!ch.tx.send(Connect{})) {
    log::error(kWs, "Channel died before entering serve loop!");
    acceptor->close();
    co_return;
  }

  // A pending accept is never cancelled between passes; closing the acceptor at the end
  // completes it, and the race's shared state absorbs that.
  Race<std::optional<SarvikMessage>, Accepted> race;
  auto from_host = [&ch](auto done) { ch.rx.async_receive(std::move(done)); };
  auto from_network = [&acceptor](auto done) { accept_stream(acceptor, std::move(done)); };
  for (;;) {
    auto event = co_await race.next(from_host, from_network);
    if (event.index() == 0) {
      auto& msg = std::get<0>(event);
      if (msg && std::holds_alternative<Text>(*msg)) continue;
      break;
    }
    Accepted& accepted = std::get<1>(event);
    if (accepted.ec) {
      // One failed accept (descriptors or memory running out, a client gone before it was
      // taken) ends nothing: accept_stream has already paused where retrying at once would spin.
      log::warn(kWs, "Client failed to connect: {}", error_text(accepted.ec));
      continue;
    }
    // The client has no socket of its own until its handshake is through: a failure before that
    // is only logged; the connection loop reports its own failures on the client's socket.
    spawn_task(current_reactor()->get_executor(),
               accept_ws(ch.tx, std::move(accepted.socket), accepted.peer, options), std::nullopt);
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

SocketHandle listen_ws(SarvikContext& ctx, std::string address) {
  return listen_ws(ctx, std::move(address), Options{});
}

SocketHandle listen_ws(SarvikContext& ctx, std::string address, const Options& options) {
  WsOptions ws;
  ws.idle_timeout = options.idle_timeout;
  ws.nodelay = options.nodelay;
  ws.protocols = options.protocols;
  if (options.max_message_bytes) ws.max_message = *options.max_message_bytes;
  ws.compression = options.compression;
  return ctx.open_socket([address = std::move(address), ws](ReactorChannels ch) mutable {
    return listener_task(std::move(address), std::move(ch), std::move(ws));
  });
}

}  // namespace sarvik
