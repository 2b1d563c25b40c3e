// The loop of one established TCP connection, client or accepted alike.

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <span>

#include "context/error.h"
#include "context/log.h"
#include "context/race.h"
#include "context/reactor_gate.h"
#include "context/tcpfuncs/tcpfuncs.h"

namespace sarvik::tcpfuncs {
namespace {

using boost::asio::ip::tcp;
using log::Target;

// Writes every byte, waiting as needed. A system that accepts nothing of a non-empty remainder
// would loop forever, so that counts as a failure of its own.
boost::asio::awaitable<Status> write_all(tcp::socket& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto [ec, n] =
        co_await stream.async_write_some(boost::asio::buffer(data.data(), data.size()),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Failure{error_text(ec)};
    if (n == 0) co_return Failure{"write zero"};
    data = data.subspan(n);
  }
  co_return Ok{};
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The network side of a pass: the stream is readable (or its wait failed), or the host, which
// was behind, has caught up.
struct NetEvent {
  boost::system::error_code ec;
  bool room = false;
};

boost::asio::awaitable<void> room_of(ReactorSender tx) { co_await tx.room(); }

// Calls done(NetEvent{.room = true}) once the host has taken its backlog down (or gone away).
template <class Done>
void wait_for_room(const ReactorSender& tx, Done done) {
  boost::asio::co_spawn(*current_reactor(), room_of(tx),
                        [done = std::move(done)](std::exception_ptr) mutable {
                          done(NetEvent{{}, true});
                        });
}

}  // namespace

boost::asio::awaitable<Status> tcp_poll_loop(tcp::socket& stream, ReactorChannels ch) {
  if (!ch.tx.send(Connect{})) co_return channel_tx_error();

  // One buffer per connection; every chunk is copied out, so it is never shared with a message.
  // Left uninitialised: reads only ever expose what they wrote, and untouched pages stay out of
  // memory (a connection carrying small messages keeps about one page resident, not 64 KiB).
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kTcpReadSize);
  Race<std::optional<SarvikMessage>, NetEvent> race;
  // A read that filled the whole buffer probably left more behind: the next pass reads again
  // at once instead of waiting for a readiness the kernel has already reported (a read that
  // finds nothing is the spurious-readiness row: nothing happens).
  bool maybe_more = false;

  for (;;) {
    // The next host message or the stream's readability, whichever comes first (a coin flip
    // when both are there); the other stays pending for a later pass. While the host is behind,
    // the network side waits for it to catch up instead: nothing is read, the kernel's buffers
    // fill and TCP slows the peer down. Host messages are still taken and written meanwhile.
    auto ev = co_await race.next(
        [&](auto done) { ch.rx.async_receive(std::move(done)); },
        [&](auto done) {
          if (ch.tx.backlog() > kHostBacklogHigh) {
            wait_for_room(ch.tx, std::move(done));
            return;
          }
          if (maybe_more) {
            done(NetEvent{});
            return;
          }
          stream.async_wait(tcp::socket::wait_read,
                            [done = std::move(done)](boost::system::error_code ec) mutable {
                              done(NetEvent{ec, false});
                            });
        });

    if (ev.index() == 0) {
      std::optional<SarvikMessage>& msg = std::get<0>(ev);
      // The queue closed: the host side is gone, which is a request to close.
      if (!msg) co_return Ok{};
      std::span<const std::uint8_t> out;
      if (auto* text = std::get_if<Text>(&*msg)) {
        out = bytes_of(text->text);
      } else if (auto* binary = std::get_if<Binary>(&*msg)) {
        out = binary->bytes;
      } else if (std::holds_alternative<Disconnect>(*msg)) {
        co_return Ok{};
      } else {
        log::warn(Target::Tcp, "Invalid message type sent to TCP socket!");
        continue;
      }
      // Nothing else is taken until the write is done.
      Status written = co_await write_all(stream, out);
      if (!written) {
        log::debug(Target::Tcp, "TCP send error.");
        send_error(std::move(ch.tx), written.message());
        co_return Ok{};
      }
      continue;
    }

    // The host caught up: read at once, since the data that waits will bring no new readiness.
    if (std::get<1>(ev).room) {
      maybe_more = true;
      continue;
    }

    // Readable, or the wait reported something: one read, which never blocks, says which.
    ssize_t n = ::recv(stream.native_handle(), buffer.get(), kTcpReadSize, MSG_DONTWAIT);
    int err = n < 0 ? errno : 0;
    maybe_more = n == static_cast<ssize_t>(kTcpReadSize);
    if (n > 0) {
      log::debug(Target::Tcp, "TCP read {} bytes!", n);
      if (!ch.tx.send(Binary{Bytes(buffer.get(), buffer.get() + n)})) {
        co_return channel_tx_error();
      }
    } else if (n == 0) {
      send_disconnect(std::move(ch.tx));
      co_return Ok{};
    } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
      send_error(std::move(ch.tx), os_error_text(err));
      co_return Ok{};
    }
  }
}

}  // namespace sarvik::tcpfuncs
