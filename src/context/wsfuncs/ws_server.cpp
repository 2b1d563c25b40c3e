// The WebSocket listener: binds, announces itself, and hands every accepted connection to a task
// of its own, which announces the new client socket, performs the server handshake and runs the
// loop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "context/address.h"
#include "context/error.h"
#include "context/log.h"
#include "context/open.h"
#include "context/race.h"
#include "context/reactor_gate.h"
#include "context/wsfuncs/wsfuncs.h"

namespace sarvik {
namespace {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;
using namespace wsfuncs;
constexpr auto kWs = log::Target::Ws;

// The server side of the opening handshake; the error text on failure. The request head is read
// here, with the HTTP parser's usual limits, because Beast's accept reads it into a fixed buffer
// of 1536 bytes, which a browser's request with a few cookies overflows.
boost::asio::awaitable<std::optional<std::string>> handshake(PlainStream& ws) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [read_ec, n] =
      co_await http::async_read(ws.next_layer(), buffer, parser, as_tuple(use_awaitable));
  if (read_ec) co_return ws_error_text(read_ec);
  // A client must wait for the answer before it sends anything more.
  if (buffer.size() != 0) co_return protocol_error_text("Junk after client request");
  auto [ec] = co_await ws.async_accept(parser.get(), as_tuple(use_awaitable));
  if (ec) co_return ws_error_text(ec);
  co_return std::nullopt;
}

boost::asio::awaitable<Status> accept_ws_inner(ReactorSender listener_tx, tcp::socket socket,
                                               tcp::endpoint peer) {
  auto [host, reactor] = create_channels();
  // The host gets the client socket before the handshake; the handshake's outcome reaches that
  // socket, not the listener.
  if (!listener_tx.send(NewClient{std::move(host), address_text(peer)})) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return Failure{"Broken TX?"};
  }
  PlainStream ws(std::move(socket));
  configure_stream(ws);
  if (auto failed = co_await handshake(ws)) {
    log::error(kWs, "connection error: {}", *failed);
    send_error(std::move(reactor.tx), std::move(*failed));
    co_return Ok{};
  }
  co_await websocket_poll_loop(std::move(ws), std::move(reactor));
  co_return Ok{};
}

// Holds its copy of the listener's sender for the whole connection.
boost::asio::awaitable<void> accept_ws(ReactorSender listener_tx, tcp::socket socket,
                                       tcp::endpoint peer) {
  Status result = co_await accept_ws_inner(std::move(listener_tx), std::move(socket), peer);
  if (!result) log::error(kWs, "Channel issue: {}", result.message());
}

boost::asio::awaitable<void> listener_task(std::string address, ReactorChannels ch) {
  log::info(kWs, "WS server spawned");
  auto bound = co_await bind_address(address);
  if (!bound) {
    send_error(std::move(ch.tx), bound.message());
    co_return;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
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
      send_error(std::move(ch.tx), error_text(accepted.ec));
      break;
    }
    boost::asio::co_spawn(*current_reactor(),
                          accept_ws(ch.tx, std::move(accepted.socket), accepted.peer),
                          boost::asio::detached);
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

SocketHandle listen_ws(SarvikContext& ctx, std::string address) {
  return ctx.open_socket([address = std::move(address)](ReactorChannels ch) mutable {
    return listener_task(std::move(address), std::move(ch));
  });
}

}  // namespace sarvik
