// The loop of one established WebSocket connection: host messages out, peer messages in, one
// event at a time, until either side ends it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "context/log.h"
#include "context/race.h"
#include "context/reactor_gate.h"
#include "context/wsfuncs/wsfuncs.h"

namespace sarvik::wsfuncs {
namespace {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::system::error_code;
constexpr auto kWs = log::Target::Ws;

// A read buffer that grew for a big message is given back once that message is out.
constexpr std::size_t kKeptReadCapacity = 1 << 20;

using HostEvent = std::optional<SarvikMessage>;

// Sends one message and waits until its frame is flushed. On failure reports the error to the
// host and returns false.
template <class Stream>
boost::asio::awaitable<bool> send_to_peer(Stream& ws, ReactorChannels& ch, bool text,
                                          boost::asio::const_buffer payload) {
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(payload, as_tuple(use_awaitable));
  if (!ec) co_return true;
  log::debug(kWs, "WS send error.");
  // Beast aborts writes on a stream that a received close frame has already shut.
  bool shut = ec == boost::asio::error::operation_aborted && !ws.is_open();
  send_error(std::move(ch.tx), shut ? "Trying to work with closed connection" : ws_error_text(ec));
  co_return false;
}

}  // namespace

template <class Stream>
void configure_stream(Stream& ws) {
  ws.read_message_max(kMessageMax);
  ws.auto_fragment(false);
  // No decorator: Beast's client request carries only the headers the handshake needs.
}

template <class Stream>
boost::asio::awaitable<Status> websocket_poll_loop_inner(ReactorChannels ch, Stream& ws) {
  if (!ch.tx.send(Connect{})) co_return Failure{std::string(kChannelTxError)};

  // The read stays pending across passes and is never cancelled; its buffer is owned by the
  // read's handler, so it outlives this loop when the loop ends with the read in flight.
  auto buffer = std::make_shared<boost::beast::flat_buffer>();
  Race<HostEvent, error_code> race;
  auto from_host = [&ch](auto done) { ch.rx.async_receive(std::move(done)); };
  auto from_peer = [&ws, &buffer](auto done) {
    ws.async_read(*buffer, [buffer, done = std::move(done)](error_code ec, std::size_t) mutable {
      done(ec);
    });
  };

  for (;;) {
    auto event = co_await race.next(from_host, from_peer);

    if (event.index() == 0) {
      HostEvent& msg = std::get<0>(event);
      if (!msg) {
        log::warn(kWs, "Channel closed w/o disconnect message.");
        co_return Ok{};
      }
      if (auto* t = std::get_if<Text>(&*msg)) {
        log::debug(kWs, "WS outgoing text: {}", t->text.size());
        if (!co_await send_to_peer(ws, ch, true, boost::asio::buffer(t->text))) co_return Ok{};
      } else if (auto* b = std::get_if<Binary>(&*msg)) {
        log::debug(kWs, "WS outgoing binary: {}", b->bytes.size());
        if (!co_await send_to_peer(ws, ch, false, boost::asio::buffer(b->bytes))) co_return Ok{};
      } else if (std::holds_alternative<Disconnect>(*msg)) {
        log::debug(kWs, "Client-side disconnect.");
        co_return Ok{};
      } else {
        log::error(kWs, "Invalid message to WS!");
      }
      continue;
    }

    error_code ec = std::get<1>(event);
    if (!ec) {
      // Text and binary messages alike reach the host as bytes.
      auto data = buffer->cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      log::debug(kWs, "WS incoming msg: {}", data.size());
      Bytes bytes(p, p + data.size());
      buffer->clear();
      if (buffer->capacity() > kKeptReadCapacity) buffer->shrink_to_fit();
      if (!ch.tx.send(Binary{std::move(bytes)})) co_return Failure{std::string(kChannelTxError)};
      continue;
    }
    if (ec == websocket::error::closed) {
      log::debug(kWs, "Received close!");
      send_disconnect(std::move(ch.tx));
      co_return Ok{};
    }
    log::info(kWs, "WS error.");
    send_error(std::move(ch.tx), ws_read_error_text(ec));
    co_return Ok{};
  }
}

template <class Stream>
boost::asio::awaitable<void> websocket_poll_loop(Stream ws, ReactorChannels ch) {
  Status result = co_await websocket_poll_loop_inner(std::move(ch), ws);
  if (!result) log::error(kWs, "Unexpected WS loop termination: {}", result.message());
  log::info(kWs, "Closing websocket!");
  // Our close frame carries no code. On a connection that already failed or closed this fails
  // at once, which is fine.
  co_await ws.async_close(websocket::close_reason{}, as_tuple(use_awaitable));
}

template void configure_stream(PlainStream&);
template void configure_stream(TlsStream&);
template boost::asio::awaitable<void> websocket_poll_loop(PlainStream, ReactorChannels);
template boost::asio::awaitable<void> websocket_poll_loop(TlsStream, ReactorChannels);

}  // namespace sarvik::wsfuncs
