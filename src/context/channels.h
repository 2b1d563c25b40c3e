#pragma once
// The messages that pass between the host side and a socket's task, and the socket's two queues:
// host to reactor (bounded at 100, awaited by the task) and reactor to host (unbounded, polled or
// waited on by the host). Nothing else is shared between the two sides.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "context/reactor_gate.h"
#include "context/result.h"
#include "context/ring.h"

namespace sarvik {

using Bytes = std::vector<std::uint8_t>;

// Nonzero while the reactor-to-host queue may have something for the host: a message, or the end
// of the queue. Raised by the reactor side with the queue's mutex held; lowered by the host.
using ReadyWord = std::atomic<std::uint32_t>;

struct SarvikMessage;

namespace detail {
struct BoundedState;
struct UnboundedState;

// What each end does when it lets go of its queue (destroyed, or assigned over); each resets
// `state`, and does nothing for an end that holds none.
void release_host_sender(std::shared_ptr<BoundedState>& state);
void release_reactor_receiver(std::shared_ptr<BoundedState>& state);
void release_reactor_sender(std::shared_ptr<UnboundedState>& state);
void release_host_receiver(std::shared_ptr<UnboundedState>& state);

// One end's share of its queue's state, let go of through `Release`: the base of each end.
// Move-only; a moved-from end holds none.
template <class State, void (*Release)(std::shared_ptr<State>&)>
class EndState {
 public:
  explicit EndState(std::shared_ptr<State> state) : state_(std::move(state)) {}
  EndState(EndState&&) noexcept = default;
  EndState& operator=(EndState&& other) noexcept {
    if (this != &other) {
      Release(state_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~EndState() { Release(state_); }

 protected:
  std::shared_ptr<State> state_;
};
}  // namespace detail

// What a receiving end's look at its queue found: a message (now taken), none yet, or a queue
// that is closed and empty.
enum class QueuePoll { Message, Empty, Closed };

// Sending end of the host-to-reactor queue (the `tx` of HostChannels). One per queue.
class HostSender : detail::EndState<detail::BoundedState, detail::release_host_sender> {
 public:
  using EndState::EndState;

  // Never waits. Drops the message (returns false) when 100 messages wait or the task is gone.
  bool try_send(SarvikMessage&& msg);

  enum class SendResult { Sent, Closed, TimedOut };
  // Waits for room up to `limit`. On Closed or TimedOut the message is dropped.
  SendResult send_within(SarvikMessage&& msg, std::chrono::milliseconds limit);
};

// Receiving end of the host-to-reactor queue (the `rx` of ReactorChannels). Used on the reactor.
class ReactorReceiver : detail::EndState<detail::BoundedState, detail::release_reactor_receiver> {
 public:
  using EndState::EndState;

  // Takes the next message if one waits; Closed once the host's end is gone and nothing waits.
  QueuePoll try_receive(std::optional<SarvikMessage>& out);

  // Calls done(std::optional<SarvikMessage>) on the reactor thread with the next message, or with
  // nullopt once the queue is closed. May call it before returning when a message already waits.
  template <class Done>
  void async_receive(Done&& done);

  // Awaitable form: the next message, or nullopt once the queue is closed.
  boost::asio::awaitable<std::optional<SarvikMessage>> receive();

  // Runs `gone` on the reactor thread once the host's end is gone (the host closed the socket or
  // shut the context down), even while messages still wait: a task held up by its peer learns of
  // it without taking them. Reactor thread only; one watch per queue, dropped with this end.
  void watch_host_gone(std::function<void()> gone);
};

// What a task states about its socket beside its messages: written by the task, read by the host
// at any time (and kept by the host after the queues have gone). Each field is set once it is
// known; the mutex is taken only by those writes and the host's reads.
class SocketFacts {
 public:
  // The bound address of a listener, or the local end of a connection: "127.0.0.1:54321".
  void set_local_address(std::string text) { write(local_address_, std::move(text)); }
  std::string local_address() const { return read(local_address_); }

  // How a WebSocket connection ended: the peer's close code (1005 for a close frame without
  // one, 1006 when the connection ended without a close frame) and reason.
  void set_close(std::uint16_t code, std::string reason);
  std::uint16_t close_code() const { return read(close_code_); }  // 0 until it has ended
  std::string close_reason() const { return read(close_reason_); }

  // A WebSocket server's client: its request line and header block ("GET /chat\n" and
  // "name:value\n" lines), and the subprotocol the handshake settled on ("" for none).
  void set_request_head(std::string text) { write(request_head_, std::move(text)); }
  std::string request_head() const { return read(request_head_); }
  void set_protocol(std::string name) { write(protocol_, std::move(name)); }
  std::string protocol() const { return read(protocol_); }

 private:
  template <class T>
  T read(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <class T>
  void write(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }

  mutable std::mutex mutex_;
  std::string local_address_;
  std::uint16_t close_code_ = 0;
  std::string close_reason_;
  std::string request_head_;
  std::string protocol_;
};

// Sending end of the reactor-to-host queue (the `tx` of ReactorChannels). Copyable: a listener
// hands copies to the steps serving each accepted connection.
class ReactorSender : detail::EndState<detail::UnboundedState, detail::release_reactor_sender> {
 public:
  using EndState::EndState;
  ReactorSender(const ReactorSender& other);
  ReactorSender& operator=(const ReactorSender& other);
  ReactorSender(ReactorSender&&) noexcept = default;
  ReactorSender& operator=(ReactorSender&&) noexcept = default;

  // Never waits. Fails only when the host side is gone; the message is then left untouched.
  [[nodiscard]] bool send(SarvikMessage&& msg);
  bool valid() const { return static_cast<bool>(state_); }

  // The socket's facts, for the task to state them.
  SocketFacts& facts();
  // When the host last took everything waiting on this queue; the epoch if it never had to.
  // Kept from the first call of track_drains() on.
  std::chrono::steady_clock::time_point drained_at() const;
  void track_drains();

  // Bytes waiting for the host on this queue: each message counts its payload plus
  // kMessageOverhead, so that floods of tiny messages count too.
  std::size_t backlog() const;
  // Whether the backlog is over kHostBacklogHigh: a task then awaits room() before it reads from
  // the network. Asked first, it spares the coroutine frame of room() on every read.
  bool host_lags() const;
  // Completes at once while the backlog is at or under kHostBacklogHigh; otherwise waits until
  // the host has taken it down to kHostBacklogLow, or the host end is gone. A task awaits this
  // before each network read, so that a host that polls slowly pushes back on the peer through
  // TCP flow control; nothing is dropped. Reactor thread only.
  boost::asio::awaitable<void> room();
};

// room() awaited through a sender of its own, for a wait spawned beside a task that may end
// before it does.
boost::asio::awaitable<void> room_of(ReactorSender tx);

// Receiving end of the reactor-to-host queue (the `rx` of HostChannels). Used on the host thread.
class HostReceiver : detail::EndState<detail::UnboundedState, detail::release_host_receiver> {
 public:
  using EndState::EndState;

  // Costs no system call and no lock when nothing waits.
  QueuePoll try_receive(std::optional<SarvikMessage>& out);
  // Waits without a limit; nullopt once every sending end is gone and nothing waits.
  std::optional<SarvikMessage> receive_blocking();

  // The socket's facts, shared with its task; they outlive this end.
  std::shared_ptr<const SocketFacts> facts() const;

  // Moves the queue's ready word to `word` (the socket's table slot), keeping its value, so that
  // a poll that finds nothing reads that word and touches no queue state; nullptr moves it back
  // into the queue state. `word` must stay in place until it is moved again or this end goes.
  void attach_ready(ReadyWord* word);
  // Messages taken off the queue in one swap and not handed out yet.
  bool holds_taken() const;
};

struct HostChannels {
  HostSender tx;
  HostReceiver rx;
};

struct ReactorChannels {
  ReactorSender tx;
  ReactorReceiver rx;
};

// The messages, in tag order.
struct Connect {};
// From the host: close. A WebSocket task sends `code` and `reason` in its close frame when a code
// is given (sarvik_close_with); every other task ignores them.
struct Disconnect {
  std::optional<std::uint16_t> code{};
  std::string reason{};
};
struct Text {
  std::string text;
};
struct Binary {
  Bytes bytes;
  // Set by a task for bytes that are a text message of its protocol (a WebSocket text message),
  // so that the host can tell them from binary ones. Otherwise the same as any Binary.
  bool text = false;
};
struct Error {
  std::string text;
};
struct NewClient {
  HostChannels channels;
  std::string address;
};
struct FileAdd {
  std::string name;
  Bytes bytes;
};
struct FileRemove {
  std::string name;
};

struct SarvikMessage
    : std::variant<Connect, Disconnect, Text, Binary, Error, NewClient, FileAdd, FileRemove> {
  using variant::variant;
};

constexpr std::size_t kHostQueueCapacity = 100;

// Flow control of the reactor-to-host queue (see ReactorSender::room).
constexpr std::size_t kMessageOverhead = 64;
constexpr std::size_t kHostBacklogHigh = 4 * 1024 * 1024;
constexpr std::size_t kHostBacklogLow = 1024 * 1024;

// What a message counts against the backlog.
std::size_t backlog_cost(const SarvikMessage& msg);

std::pair<HostChannels, ReactorChannels> create_channels();

// How a task fails once its host side has gone: nothing it sends can be delivered any more.
inline constexpr std::string_view kChannelTxError = "Channel TX Error";
inline Failure channel_tx_error() { return Failure{std::string(kChannelTxError)}; }

// Sends Error with `text` and gives up the sender. Logs "TX error sending error." when the host
// side is gone.
void send_error(ReactorSender tx, std::string text);
// Sends Disconnect and gives up the sender. Logs "TX error sending disconnect." when the host side
// is gone.
void send_disconnect(ReactorSender tx);

namespace detail {

// Reactor side of the bounded queue, usable from a handler that outlives the receiver object.
QueuePoll poll_bounded(BoundedState& st, std::optional<SarvikMessage>& out);
// Registers `resume` to run on the reactor once the host sends or goes away, unless something
// arrived meanwhile (then returns false and registers nothing).
bool arm_bounded_wait(const std::shared_ptr<BoundedState>& st, std::function<void()> resume);

template <class Done>
void receive_bounded(std::shared_ptr<BoundedState> st, Done&& done) {
  std::optional<SarvikMessage> msg;
  for (;;) {
    switch (poll_bounded(*st, msg)) {
      case QueuePoll::Message:
        done(std::move(msg));
        return;
      case QueuePoll::Closed:
        done(std::optional<SarvikMessage>{});
        return;
      case QueuePoll::Empty:
        break;
    }
    // Woken by the host side: look again.
    if (arm_bounded_wait(st, [st, done]() mutable { receive_bounded(st, std::move(done)); })) {
      return;
    }
  }
}

}  // namespace detail

template <class Done>
void ReactorReceiver::async_receive(Done&& done) {
  detail::receive_bounded(state_, std::forward<Done>(done));
}

}  // namespace sarvik
