// The WebSocket listener: binds, announces itself, and hands every accepted connection to a task
// of its own, which announces the new client socket, performs the server handshake and runs the
// loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// A failed opening (TLS or WebSocket handshake) reaches the client's socket, not the listener.
void opening_failed(ReactorChannels& reactor, const WsFailure& failed) {
  std::string text = failure_text(failed);
  log::error(kWs, "connection error: {}", text);
  reactor.tx.facts().set_close(1006, {});
  send_error(std::move(reactor.tx), std::move(text));
}

// The WebSocket handshake on an accepted stream (TLS already set up on it), then the loop.
template <class Stream>
boost::asio::awaitable<void> handshake_and_run(Stream stream, ReactorChannels reactor,
                                               std::optional<IdleWatch>& idle,
                                               const WsOptions& options) {
  // The host may see the client's first message as soon as the answer is out, so the request
  // head and the subprotocol are recorded before it is written.
  // (A named std::function: GCC 12 mishandles temporaries built inside a co_await expression.)
  std::function<void(const ClientHello&)> record = [&facts = reactor.tx.facts()](
                                                       const ClientHello& h) {
    facts.set_request_head(h.head);
    facts.set_protocol(h.protocol);
  };
  auto hello = co_await server_handshake(stream, options.protocols, record, options.compression);
  if (!hello) {
    idle.reset();
    opening_failed(reactor, hello.error());
    co_return;
  }
  // The watch keeps the descriptor, which stays the same when the socket moves on.
  co_await websocket_poll_loop(
      make_connection(std::move(stream), Role::Server, {}, options.max_message, hello->deflate),
      std::move(reactor));
}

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
  // From here a silent client is dropped by the idle limit, its handshakes (TLS and WebSocket)
  // included.
  std::optional<IdleWatch> idle = watch_idle(socket, options.idle_timeout, reactor.tx, kWs);
  if (!options.tls) {
    co_await handshake_and_run(std::move(socket), std::move(reactor), idle, options);
    co_return Ok{};
  }
  TlsStream tls(std::move(socket), *options.tls);
  auto [ec] = co_await tls.async_handshake(TlsStream::server,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    idle.reset();
    // A client that left before finishing is a handshake cut short, as on plain TCP.
    WsFailure failed = stream_failure(ec, Fail::HandshakeIncomplete);
    opening_failed(reactor, failed);
    co_return Ok{};
  }
  co_await handshake_and_run(std::move(tls), std::move(reactor), idle, options);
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
  // A certificate or key that cannot be used leaves nothing listening.
  bool tls_ready = co_await load_listener_tls(options.tls_files, options.tls, ch.tx);
  if (!tls_ready) co_return;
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

SocketHandle listen_ws(SarvikContext& ctx, std::string address, const Options& options) {
  return wsfuncs::open_task(ctx, std::move(address), options, wsfuncs::listener_task);
}

}  // namespace sarvik
