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
#include "context/listener.h"
#include "context/log.h"
#include "context/open.h"
#include "context/wsfuncs/wsfuncs.h"

namespace sarvik {
namespace wsfuncs {
namespace {

using boost::asio::ip::tcp;
constexpr auto kWs = log::Target::Ws;

boost::asio::awaitable<Status> accept_ws_inner(ReactorSender listener_tx, tcp::socket socket,
                                               tcp::endpoint peer, const WsOptions& options) {
  auto [host, reactor] = make_client_socket(socket);
  if (options.nodelay) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }
  // The host gets the client socket before the handshake; the handshake's outcome reaches that
  // socket, not the listener.
  if (!announce_client(listener_tx, std::move(host), address_text(peer))) {
    close_stream(socket);
    co_return Failure{"Broken TX?"};
  }
  // From here a silent client is dropped by the idle limit, its handshake included.
  std::optional<IdleWatch> idle = watch_idle(socket, options.idle_timeout, reactor.tx, kWs);
  // The host may see the client's first message as soon as the answer is out, so the request
  // head and the subprotocol are recorded before it is written.
  auto record = [&facts = reactor.tx.facts()](const ClientHello& h) {
    facts.set_request_head(h.head);
    facts.set_protocol(h.protocol);
  };
  auto hello = co_await server_handshake(socket, options.protocols, record);
  if (!hello) {
    idle.reset();
    std::string text = failure_text(hello.error());
    log::error(kWs, "connection error: {}", text);
    reactor.tx.facts().set_close(1006, {});
    send_error(std::move(reactor.tx), std::move(text));
    co_return Ok{};
  }
  // The watch keeps the descriptor, which stays the same when the socket moves on.
  co_await websocket_poll_loop(
      make_connection(std::move(socket), Role::Server, {}, options.max_message),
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
  auto listener = co_await Listener::bind(address, ch.tx, {options.reuse_port});
  if (!listener) co_return;
  log::info(kWs, "WS server waiting for connections on {}", address);
  if (!ch.tx.send(Connect{})) {
    log::error(kWs, "Channel died before entering serve loop!");
    co_return;
  }

  ListenerEvents events;
  events.message = [](std::optional<SarvikMessage>& msg) {
    return msg && std::holds_alternative<Text>(*msg);
  };
  events.accepted = [&](tcp::socket socket, tcp::endpoint peer) {
    // The client has no socket of its own until its handshake is through: a failure before that
    // is only logged; the connection loop reports its own failures on the client's socket.
    listener->spawn(accept_ws(ch.tx, std::move(socket), peer, options), std::nullopt);
  };
  events.accept_failed = [](const boost::system::error_code& ec) {
    log::warn(kWs, "Client failed to connect: {}", error_text(ec));
  };
  co_await listener->run(ch.rx, events);
}

}  // namespace
}  // namespace wsfuncs

SocketHandle listen_ws(SarvikContext& ctx, std::string address) {
  return listen_ws(ctx, std::move(address), Options{});
}

SocketHandle listen_ws(SarvikContext& ctx, std::string address, const Options& options) {
  wsfuncs::WsOptions ws;
  ws.idle_timeout = options.idle_timeout;
  ws.nodelay = options.nodelay;
  ws.reuse_port = options.reuse_port;
  ws.protocols = options.protocols;
  if (options.max_message_bytes) ws.max_message = *options.max_message_bytes;
  return ctx.open_socket([address = std::move(address), ws](ReactorChannels ch) mutable {
    return wsfuncs::listener_task(std::move(address), std::move(ch), std::move(ws));
  });
}

}  // namespace sarvik
