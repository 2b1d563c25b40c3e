// The loop of one established TCP connection, client or accepted alike.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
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

// After the host has closed the socket: closes the stream once the peer has taken none of the
// bytes still owed to it for kCloseStallLimit. What the peer took is what left the kernel's send
// queue (written minus still queued), so a peer that reads slowly keeps its connection while it
// reads at all, even when its trickle frees too little room for a write to go on. Reactor thread
// only.
class CloseBound {
 public:
  explicit CloseBound(tcp::socket& stream) : stream_(stream) {}
  // The host is gone: the bound starts.
  void start() {
    if (timer_) return;
    timer_.emplace(stream_.get_executor());
    taken_ = taken();
    arm();
  }
  void wrote(std::size_t n) { written_ += n; }

 private:
  std::uint64_t taken() const {
    int queued = 0;
    if (::ioctl(stream_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    return written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(queued));
  }
  void arm() {
    timer_->expires_after(kCloseStallLimit);
    timer_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // the loop ended, and the timer with it
      std::uint64_t now = taken();
      if (now > taken_) {
        taken_ = now;
        arm();
        return;
      }
      boost::system::error_code ignored;
      stream_.close(ignored);  // the write under way fails, and the loop ends
    });
  }
  tcp::socket& stream_;
  std::optional<boost::asio::steady_timer> timer_;
  std::uint64_t written_ = 0;
  std::uint64_t taken_ = 0;
};

// Writes every byte, waiting as needed. A system that accepts nothing of a non-empty remainder
// would loop forever, so that counts as a failure of its own.
boost::asio::awaitable<Status> write_all(tcp::socket& stream, std::span<const std::uint8_t> data,
                                         CloseBound& bound) {
  while (!data.empty()) {
    auto [ec, n] =
        co_await stream.async_write_some(boost::asio::buffer(data.data(), data.size()),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Failure{error_text(ec)};
    if (n == 0) co_return Failure{"write zero"};
    bound.wrote(n);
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
  // Closing never waits on the peer without end: once the host has closed the socket, the
  // messages it sent before still go out while the peer takes them, within CloseBound's limit.
  // Declared before the watch's owner goes, dropped after it: the watch only points at it.
  CloseBound bound(stream);
  ch.rx.watch_host_gone([&bound] { bound.start(); });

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
          if (ch.tx.host_lags()) {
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
      Status written = co_await write_all(stream, out, bound);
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
