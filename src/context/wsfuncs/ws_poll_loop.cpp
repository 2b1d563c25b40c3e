// The loop of one established WebSocket connection: host messages out, peer frames in, one event
// at a time, until either side ends it; then our close frame, and the connection is released.
//
// Reading: on plain TCP the loop waits for readability and then reads what is there with one
// readv into the current frame's place in its message (the payload goes straight into the
// storage the host receives) and into a scratch buffer shared by the reactor's connections (the
// decoder has consumed it before the loop waits again). Over TLS each read is a pending
// async_read_some, into the same place or into a buffer of the connection.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "context/budget.h"
#include "context/error.h"
#include "context/log.h"
#include "context/race.h"
#include "context/wsfuncs/ws_deflate.h"
#include "context/wsfuncs/wsfuncs.h"

namespace sarvik::wsfuncs {

template <class Stream>
struct Connection : std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Connection(Stream s, Role r, std::string first, std::uint64_t max_message,
             const std::optional<DeflateParams>& deflate)
      : stream(std::move(s)), role(r), first_bytes(std::move(first)), decoder(r) {
    decoder.set_message_max(max_message);
    if (deflate) {
      DeflateUse use = deflate_use(*deflate, r);
      decoder.enable_inflate(use.receive_reset);
      deflater = std::make_unique<Deflater>(use.send_window_bits, use.send_reset);
    }
  }

  boost::asio::ip::tcp::socket& socket() {
    if constexpr (kTls) {
      return stream.next_layer();
    } else {
      return stream;
    }
  }

  Stream stream;
  Role role;
  std::string first_bytes;
  FrameDecoder decoder;
  // Plain: the last read filled all it was given, so more may be waiting already.
  bool maybe_more = false;
  // Received bytes not decoded yet: a pass stops decoding once it has inflated kInflatePerPass,
  // and the next pass goes on with these before it reads again.
  Bytes undecoded;
  // TLS: where the pending read puts its bytes, and how many it put.
  std::unique_ptr<std::uint8_t[]> tls_buffer;
  bool tls_direct = false;
  std::size_t tls_read = 0;
  // What a write of host messages is gathered in, kept from one write to the next.
  std::vector<std::uint8_t> out_headers;
  std::vector<iovec> out_iov;
  std::vector<MaskKey> out_keys;
  // permessage-deflate was agreed: our compressor, the compressed payloads of a write one after
  // the other, and where each message's is (none for a message that goes out as it is).
  std::unique_ptr<Deflater> deflater;
  Bytes out_compressed;
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> out_deflated;
  // What our close frame says: the host's code and reason (sarvik_close_with), or nothing.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  // Started once the host has closed the socket: when it runs out, the socket is closed, however
  // far the writes still owed to a peer that does not read have come.
  std::optional<boost::asio::steady_timer> release_bound;
};

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::system::error_code;
constexpr auto kWs = log::Target::Ws;

using HostEvent = std::optional<SarvikMessage>;

// The close codes a host sees for a peer that sent a close frame without a code, and for a
// connection that ended without any close frame (RFC 6455, section 7.4.1).
constexpr std::uint16_t kNoStatusReceived = 1005;
constexpr std::uint16_t kAbnormalClosure = 1006;

// The scratch buffer of plain reads, one per reactor thread.
constexpr std::size_t kScratchSize = 64 * 1024;
// A TLS record holds at most 16 KiB.
constexpr std::size_t kTlsBufferSize = 16 * 1024 + 512;
// Over TLS a read goes straight into the message when at least this much of the frame is due.
constexpr std::size_t kDirectReadMin = 4096;
// Host messages already waiting are written together, up to these bounds.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = 1 << 20;
// The compressed payloads' buffer is released after a write that made it larger than this.
constexpr std::size_t kKeptCompressed = 64 * 1024;
// With compression, one pass of the loop inflates about this much at most (a little more: it
// stops between slices of received bytes, and a slice inflates to at most ~1,032 times its size),
// so that a peer's small frames that inflate to much do not hold the reactor for long.
constexpr std::uint64_t kInflatePerPass = 1 << 20;
constexpr std::size_t kInflateSlice = 1024;
// Pongs owed after one read are sent together; past this much, only the latest is kept.
constexpr std::size_t kPongBacklog = 4096;

std::uint8_t* scratch() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(kScratchSize);
  return buffer.get();
}

// What the decoder reports, as the loop acts on it: messages go to the host at once, pongs are
// collected and written once the read has been decoded, an ending is kept for the loop.
class LoopSink final : public FrameSink {
 public:
  LoopSink(ReactorSender& tx, FrameDecoder& decoder, Role role)
      : tx_(tx), decoder_(decoder), role_(role) {}

  void on_message(Bytes&& payload, bool text) override {
    log::debug(kWs, "WS incoming msg: {}", payload.size());
    // Binary either way, as the host has always received them; the flag tells text apart.
    if (!tx_.send(Binary{std::move(payload), text})) {
      tx_failed = true;
      decoder_.stop();
    }
  }
  void on_ping(std::span<const std::uint8_t> payload) override {
    std::size_t frame = kMaxFrameHeader + payload.size();
    if (pongs.size() + frame > kPongBacklog) pongs.clear();
    std::size_t at = pongs.size();
    pongs.resize(at + frame);
    MaskKey key;
    bool masked = role_ == Role::Client;
    if (masked) fill_random(key);
    std::size_t h = encode_frame_header(pongs.data() + at, kPong, true, payload.size(),
                                        masked ? &key : nullptr);
    std::copy(payload.begin(), payload.end(), pongs.begin() + at + h);
    if (masked) apply_mask(pongs.data() + at + h, payload.size(), key, 0);
    pongs.resize(at + h + payload.size());
  }
  void on_pong(std::span<const std::uint8_t>) override {}
  void on_close(std::optional<std::uint16_t> code, std::string_view reason) override {
    closed = true;
    close_code = code.value_or(kNoStatusReceived);
    close_reason.assign(reason);
  }
  void on_failure(WsFailure f) override { failure = std::move(f); }
  // Unfinished messages count against the context's budget while they grow.
  std::optional<WsFailure> charge(std::size_t bytes) override {
    if (lease_.grow(bytes)) return std::nullopt;
    return WsFailure{Fail::PartialBudget, {}, 0, reactor_budget().limit()};
  }
  void discharge() override { lease_.reset(); }

  bool ended() const { return tx_failed || closed || failure.has_value(); }

  bool tx_failed = false;
  bool closed = false;
  std::uint16_t close_code = 0;
  std::string close_reason;
  std::optional<WsFailure> failure;
  std::vector<std::uint8_t> pongs;

 private:
  ReactorSender& tx_;
  FrameDecoder& decoder_;
  Role role_;
  BudgetLease lease_;
};

// Writes whole frames, gathered. Plain: straight sendmsg calls, waiting for room only when the
// socket has none. TLS: one contiguous write for small batches (one record each time rather
// than one per piece).
template <class Stream>
boost::asio::awaitable<error_code> write_frames(Connection<Stream>& conn, std::vector<iovec>& iov) {
  if constexpr (Connection<Stream>::kTls) {
    std::size_t total = 0;
    for (const iovec& v : iov) total += v.iov_len;
    if (total <= 64 * 1024) {
      std::vector<std::uint8_t> flat;
      flat.reserve(total);
      for (const iovec& v : iov) {
        auto* p = static_cast<const std::uint8_t*>(v.iov_base);
        flat.insert(flat.end(), p, p + v.iov_len);
      }
      auto [ec, n] = co_await boost::asio::async_write(conn.stream, boost::asio::buffer(flat),
                                                       as_tuple(use_awaitable));
      co_return ec;
    }
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(iov.size());
    for (const iovec& v : iov) buffers.emplace_back(v.iov_base, v.iov_len);
    auto [ec, n] = co_await boost::asio::async_write(conn.stream, buffers, as_tuple(use_awaitable));
    co_return ec;
  } else {
    int fd = conn.stream.native_handle();
    std::size_t i = 0;
    for (;;) {
      while (i < iov.size() && iov[i].iov_len == 0) ++i;
      if (i == iov.size()) co_return error_code{};
      msghdr m{};
      m.msg_iov = iov.data() + i;
      m.msg_iovlen = std::min<std::size_t>(iov.size() - i, IOV_MAX);
      ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) {
          co_return error_code(e, boost::system::system_category());
        }
        auto [ec] =
            co_await conn.stream.async_wait(PlainStream::wait_write, as_tuple(use_awaitable));
        if (ec) co_return ec;
        continue;
      }
      auto left = static_cast<std::size_t>(n);
      while (left > 0) {
        if (left >= iov[i].iov_len) {
          left -= iov[i].iov_len;
          ++i;
        } else {
          iov[i].iov_base = static_cast<std::uint8_t*>(iov[i].iov_base) + left;
          iov[i].iov_len -= left;
          left = 0;
        }
      }
    }
  }
}

// The payload of a Text or Binary, which the loop owns and may mask in place.
std::span<std::uint8_t> payload_of(SarvikMessage& msg) {
  if (auto* t = std::get_if<Text>(&msg)) {
    return {reinterpret_cast<std::uint8_t*>(t->text.data()), t->text.size()};
  }
  auto& b = std::get<Binary>(msg).bytes;
  return {b.data(), b.size()};
}

bool is_data(const SarvikMessage& msg) {
  return std::holds_alternative<Text>(msg) || std::holds_alternative<Binary>(msg);
}

// Frames a batch of host messages, each as one message (in frames of at most kFrameMax, so that
// a peer with the usual frame limit takes it), and writes them in one gathered write. With
// compression, each message worth it is compressed first (RSV1 on its first frame).
template <class Stream>
boost::asio::awaitable<error_code> send_messages(Connection<Stream>& conn,
                                                 std::vector<SarvikMessage>& batch) {
  // What goes out for each message: its own payload, or its compressed form.
  Bytes& compressed = conn.out_compressed;
  auto& deflated = conn.out_deflated;
  compressed.clear();
  deflated.assign(batch.size(), std::nullopt);
  if (conn.deflater) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::size_t at = compressed.size();
      if (conn.deflater->compress(payload_of(batch[i]), compressed)) {
        deflated[i].emplace(at, compressed.size() - at);
      }
    }
  }
  auto wire_payload = [&](std::size_t i) {
    if (!deflated[i]) return payload_of(batch[i]);
    return std::span<std::uint8_t>(compressed.data() + deflated[i]->first, deflated[i]->second);
  };
  std::size_t frames = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::size_t n = wire_payload(i).size();
    frames += n == 0 ? 1 : (n + kFrameMax - 1) / kFrameMax;
  }
  // The connection's own scratch, kept between writes.
  std::vector<std::uint8_t>& headers = conn.out_headers;
  std::vector<iovec>& iov = conn.out_iov;
  std::vector<MaskKey>& keys = conn.out_keys;
  headers.resize(frames * kMaxFrameHeader);
  iov.clear();
  iov.reserve(frames * 2);
  bool masked = conn.role == Role::Client;
  keys.resize(masked ? frames : 0);
  if (masked) fill_random(std::span(keys.front().data(), frames * sizeof(MaskKey)));
  std::size_t f = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    bool text = std::holds_alternative<Text>(batch[i]);
    std::size_t size = payload_of(batch[i]).size();
    if (text) {
      log::debug(kWs, "WS outgoing text: {}", size);
    } else {
      log::debug(kWs, "WS outgoing binary: {}", size);
    }
    std::span<std::uint8_t> payload = wire_payload(i);
    std::size_t at = 0;
    do {
      std::size_t len = std::min<std::size_t>(payload.size() - at, kFrameMax);
      bool fin = at + len == payload.size();
      Opcode op = at == 0 ? (text ? kText : kBinary) : kContinuation;
      std::uint8_t rsv = at == 0 && deflated[i] ? kRsv1 : 0;
      std::uint8_t* h = headers.data() + f * kMaxFrameHeader;
      std::size_t hn = encode_frame_header(h, op, fin, len, masked ? &keys[f] : nullptr, rsv);
      if (masked) apply_mask(payload.data() + at, len, keys[f], 0);
      iov.push_back({h, hn});
      if (len > 0) iov.push_back({payload.data() + at, len});
      at += len;
      ++f;
    } while (at < payload.size());
  }
  error_code ec = co_await write_frames(conn, iov);
  // Large compressed payloads are not kept from one write to the next.
  if (compressed.capacity() > kKeptCompressed) Bytes().swap(compressed);
  co_return ec;
}

boost::asio::awaitable<error_code> send_raw(auto& conn, std::vector<std::uint8_t>& bytes) {
  std::vector<iovec> iov{{bytes.data(), bytes.size()}};
  co_return co_await write_frames(conn, iov);
}

// Decodes received bytes. With compression they go in slices, and once this pass has inflated
// kInflatePerPass the rest waits in conn.undecoded for the next pass.
template <class Stream>
void decode(Connection<Stream>& conn, const std::uint8_t* p, std::size_t n, LoopSink& sink) {
  FrameDecoder& decoder = conn.decoder;
  if (!decoder.inflating()) {
    decoder.feed(p, n, sink);
    return;
  }
  std::uint64_t start = decoder.inflated();
  while (n > 0 && !decoder.stopped() && decoder.inflated() - start < kInflatePerPass) {
    std::size_t k = std::min(n, kInflateSlice);
    decoder.feed(p, k, sink);
    p += k;
    n -= k;
  }
  if (n > 0 && !decoder.stopped()) {
    Bytes rest(p, p + n);
    conn.undecoded.swap(rest);
  }
}

// Reads what the connection has (the race reported it readable, or a TLS read completed) and
// decodes it; or, when a pass left bytes undecoded, goes on with them instead.
template <class Stream>
void read_and_decode(Connection<Stream>& conn, const error_code& ec, LoopSink& sink) {
  FrameDecoder& decoder = conn.decoder;
  if (!conn.undecoded.empty()) {
    Bytes work;
    work.swap(conn.undecoded);
    decode(conn, work.data(), work.size(), sink);
    return;
  }
  if (ec) {
    sink.on_failure(stream_failure(ec, Fail::ResetWithoutClosingHandshake));
    return;
  }
  if constexpr (Connection<Stream>::kTls) {
    if (decoder.stopped()) return;  // window() failed when the read was started
    std::size_t n = conn.tls_read;
    if (conn.tls_direct) {
      decoder.commit(n, sink);
    } else {
      decode(conn, conn.tls_buffer.get(), n, sink);
    }
  } else {
    std::span<std::uint8_t> window = decoder.window(sink);
    if (decoder.stopped()) return;
    std::uint8_t* spare = scratch();
    iovec iov[2];
    int count = 0;
    if (!window.empty()) iov[count++] = {window.data(), window.size()};
    iov[count++] = {spare, kScratchSize};
    ssize_t n = ::readv(conn.stream.native_handle(), iov, count);
    if (n > 0) {
      auto got = static_cast<std::size_t>(n);
      conn.maybe_more = got == window.size() + kScratchSize;
      std::size_t direct = std::min(got, window.size());
      if (direct > 0 && !decoder.commit(direct, sink)) return;
      if (got > direct) decode(conn, spare, got - direct, sink);
      return;
    }
    conn.maybe_more = false;
    if (n == 0) {
      sink.on_failure({Fail::ResetWithoutClosingHandshake});
      return;
    }
    int e = errno;
    // Spurious readiness: nothing happens.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
    sink.on_failure(io_failure(os_error_text(e)));
  }
}

// Starts the network side of a pass: readiness (plain), or a read (TLS).
template <class Stream, class Done>
void start_read(const ConnectionPtr<Stream>& conn, LoopSink& sink, Done&& done) {
  // Bytes a pass left undecoded come first, without waiting for the network.
  if (!conn->undecoded.empty()) {
    done(error_code{});
    return;
  }
  if constexpr (Connection<Stream>::kTls) {
    std::span<std::uint8_t> window = conn->decoder.window(sink);
    if (conn->decoder.stopped()) {
      done(error_code{});
      return;
    }
    boost::asio::mutable_buffer target;
    conn->tls_direct = window.size() >= kDirectReadMin;
    if (conn->tls_direct) {
      target = boost::asio::buffer(window.data(), window.size());
    } else {
      if (!conn->tls_buffer) {
        conn->tls_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kTlsBufferSize);
      }
      target = boost::asio::buffer(conn->tls_buffer.get(), kTlsBufferSize);
    }
    conn->stream.async_read_some(
        target, [conn, done = std::forward<Done>(done)](error_code ec, std::size_t n) mutable {
          conn->tls_read = n;
          done(ec);
        });
  } else {
    if (conn->maybe_more) {
      done(error_code{});
      return;
    }
    conn->stream.async_wait(PlainStream::wait_read,
                            [done = std::forward<Done>(done)](error_code ec) mutable { done(ec); });
  }
}

// An Error for the host; an allocation failure on the way is not the host's to see.
void report(ReactorSender& tx, const WsFailure& f) {
  try {
    send_error(std::move(tx), failure_text(f));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

template <class Stream>
ConnectionPtr<Stream> make_connection(Stream stream, Role role, std::string first_bytes,
                                      std::uint64_t max_message,
                                      std::optional<DeflateParams> deflate) {
  return std::make_shared<Connection<Stream>>(std::move(stream), role, std::move(first_bytes),
                                              max_message, deflate);
}

template <class Stream>
boost::asio::awaitable<Status> websocket_poll_loop_inner(ReactorChannels ch,
                                                         Connection<Stream>& conn) {
  if (!ch.tx.send(Connect{})) co_return channel_tx_error();
  ConnectionPtr<Stream> self = conn.shared_from_this();
  // Closing never waits for the peer: once the host has closed the socket, what is still to be
  // written (the host's messages before its Disconnect, our close frame) has kCloseFlushLimit.
  // A write held up by a peer that does not read would otherwise hold the connection for ever.
  ch.rx.watch_host_gone([weak = std::weak_ptr<Connection<Stream>>(self)] {
    auto c = weak.lock();
    if (!c || c->release_bound) return;
    c->release_bound.emplace(c->socket().get_executor(), kCloseFlushLimit);
    c->release_bound->async_wait([weak](const error_code& ec) {
      auto late = weak.lock();
      if (ec || !late) return;
      error_code ignored;
      late->socket().close(ignored);
    });
  });
  LoopSink sink(ch.tx, conn.decoder, conn.role);

  // What the peer sent right after its handshake.
  if (!conn.first_bytes.empty()) {
    std::string first = std::move(conn.first_bytes);
    decode(conn, reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), sink);
  }

  Race<HostEvent, error_code> race;
  auto from_host = [&ch](auto done) { ch.rx.async_receive(std::move(done)); };
  auto executor = co_await boost::asio::this_coro::executor;
  auto from_peer = [&](auto done) {
    // Nothing is read while more than kHostBacklogHigh waits for the host on this socket: a host
    // that polls slowly holds the peer back through TCP flow control. The wait ends with
    // try_again, and the next pass starts the read.
    if (ch.tx.host_lags()) {
      boost::asio::co_spawn(executor, room_of(ch.tx),
                            [done = std::move(done)](std::exception_ptr) mutable {
                              done(boost::asio::error::try_again);
                            });
      return;
    }
    start_read(self, sink, std::move(done));
  };
  std::optional<HostEvent> deferred;
  std::vector<SarvikMessage> batch;

  for (;;) {
    // The peer's frames decoded last pass may have asked for pongs (answered even when a close
    // frame or a failure came after the pings) and may have ended the connection.
    if (sink.tx_failed) co_return channel_tx_error();
    if (!sink.pongs.empty()) {
      error_code ec = co_await send_raw(conn, sink.pongs);
      sink.pongs.clear();
      if (ec && !sink.ended())
        sink.on_failure(stream_failure(ec, Fail::ResetWithoutClosingHandshake));
    }
    // How the connection ended is stated before the host hears that it did.
    if (sink.closed) {
      log::debug(kWs, "Received close!");
      ch.tx.facts().set_close(sink.close_code, std::move(sink.close_reason));
      send_disconnect(std::move(ch.tx));
      co_return Ok{};
    }
    if (sink.failure) {
      log::info(kWs, "WS error.");
      ch.tx.facts().set_close(kAbnormalClosure, {});
      report(ch.tx, *sink.failure);
      co_return Ok{};
    }

    std::variant<HostEvent, error_code> event;
    if (deferred) {
      event.template emplace<0>(std::move(*deferred));
      deferred.reset();
    } else {
      event = co_await race.next(from_host, from_peer);
    }

    if (event.index() == 1) {
      if (std::get<1>(event) == boost::asio::error::try_again) continue;
      try {
        read_and_decode(conn, std::get<1>(event), sink);
      } catch (const std::bad_alloc&) {
        sink.on_failure({Fail::OutOfMemory});
      }
      continue;
    }

    HostEvent& msg = std::get<0>(event);
    if (!msg) {
      log::warn(kWs, "Channel closed w/o disconnect message.");
      co_return Ok{};
    }
    if (auto* disconnect = std::get_if<Disconnect>(&*msg)) {
      log::debug(kWs, "Client-side disconnect.");
      conn.close_code = disconnect->code;
      conn.close_reason = std::move(disconnect->reason);
      co_return Ok{};
    }
    if (!is_data(*msg)) {
      log::error(kWs, "Invalid message to WS!");
      continue;
    }
    // This message and those already waiting behind it, each whole and in order, in one write.
    batch.clear();
    std::size_t bytes = payload_of(*msg).size();
    batch.push_back(std::move(*msg));
    while (batch.size() < kBatchMessages && bytes < kBatchBytes) {
      std::optional<SarvikMessage> next;
      auto polled = ch.rx.try_receive(next);
      if (polled == QueuePoll::Empty) break;
      if (polled == QueuePoll::Closed) {
        deferred.emplace(std::nullopt);
        break;
      }
      if (!is_data(*next)) {
        deferred.emplace(std::move(next));
        break;
      }
      bytes += payload_of(*next).size();
      batch.push_back(std::move(*next));
    }
    error_code ec = co_await send_messages(conn, batch);
    batch.clear();
    if (ec) {
      log::debug(kWs, "WS send error.");
      ch.tx.facts().set_close(kAbnormalClosure, {});
      report(ch.tx, stream_failure(ec, Fail::ResetWithoutClosingHandshake));
      co_return Ok{};
    }
  }
}

template <class Stream>
boost::asio::awaitable<void> websocket_poll_loop(ConnectionPtr<Stream> conn, ReactorChannels ch) {
  Status result = co_await websocket_poll_loop_inner(std::move(ch), *conn);
  if (!result) log::error(kWs, "Unexpected WS loop termination: {}", result.message());
  log::info(kWs, "Closing websocket!");

  // Our close frame, without code or reason unless the host gave them, written and flushed
  // within a bound; a failure is ignored. The peer's reply is not awaited.
  std::vector<std::uint8_t> payload;
  if (conn->close_code) {
    payload.push_back(static_cast<std::uint8_t>(*conn->close_code >> 8));
    payload.push_back(static_cast<std::uint8_t>(*conn->close_code & 0xFF));
    payload.insert(payload.end(), conn->close_reason.begin(), conn->close_reason.end());
  }
  std::vector<std::uint8_t> close_frame(kMaxFrameHeader + payload.size());
  MaskKey key;
  bool masked = conn->role == Role::Client;
  if (masked) fill_random(key);
  std::size_t header = encode_frame_header(close_frame.data(), kClose, true, payload.size(),
                                           masked ? &key : nullptr);
  std::copy(payload.begin(), payload.end(), close_frame.begin() + header);
  if (masked) apply_mask(close_frame.data() + header, payload.size(), key, 0);
  close_frame.resize(header + payload.size());
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer bound(executor, kCloseFlushLimit);
  bound.async_wait([conn](const error_code& ec) {
    if (ec) return;
    error_code ignored;
    conn->socket().close(ignored);
  });
  co_await send_raw(*conn, close_frame);
  bound.cancel();

  // Release: our end first (FIN after the close frame), then what the peer already sent is read
  // away, so that closing does not answer it with a reset that could overtake our frame.
  auto& socket = conn->socket();
  error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  if (socket.is_open()) {
    for (int i = 0; i < 4; ++i) {
      if (::recv(socket.native_handle(), scratch(), kScratchSize, MSG_DONTWAIT) <= 0) break;
    }
  }
  socket.close(ignored);
  if (conn->release_bound) conn->release_bound->cancel();
}

template struct Connection<PlainStream>;
template struct Connection<TlsStream>;
template ConnectionPtr<PlainStream> make_connection(PlainStream, Role, std::string,
                                                    std::uint64_t, std::optional<DeflateParams>);
template ConnectionPtr<TlsStream> make_connection(TlsStream, Role, std::string, std::uint64_t,
                                                  std::optional<DeflateParams>);
template boost::asio::awaitable<void> websocket_poll_loop(ConnectionPtr<PlainStream>,
                                                          ReactorChannels);
template boost::asio::awaitable<void> websocket_poll_loop(ConnectionPtr<TlsStream>,
                                                          ReactorChannels);

}  // namespace sarvik::wsfuncs
