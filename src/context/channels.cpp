#include "context/channels.h"

#include <boost/asio/use_awaitable.hpp>

#include "context/log.h"
#include "context/parking.h"

namespace sarvik {
namespace detail {

struct BoundedState {
  std::mutex mutex;
  std::condition_variable room;  // a host sender waits here for room (close)
  Ring<SarvikMessage> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool receiver_waiting = false;  // the task armed its timer and sleeps until woken
  int senders_waiting_for_room = 0;
  std::shared_ptr<ReactorGate> gate;  // the task's reactor, recorded on its first wait
  // Reactor thread only: what the task does when woken (look at the queue again).
  std::function<void()> resume;
  // The task's watch on the host's end: set under the mutex, the action on the reactor thread.
  bool host_gone_watched = false;
  std::function<void()> host_gone;

  // Called with the mutex held: schedules the task's wake-up if it sleeps.
  void wake_receiver_locked(const std::shared_ptr<BoundedState>& self);
};

struct UnboundedState {
  std::mutex mutex;
  std::condition_variable arrived;
  Ring<SarvikMessage> queue;
  // Where the ready word lives: in `own_ready`, or in the socket's table slot once the host has
  // placed it there. The pointer is written by the host with the mutex held and read by the
  // reactor with it held; the host also reads it without (it is the only writer).
  ReadyWord own_ready{0};
  ReadyWord* ready = &own_ready;
  std::atomic<int> senders{1};
  bool receiver_alive = true;
  bool host_waiting = false;
  // Host thread only: messages taken from `queue` in one swap, handed out one per receive.
  Ring<SarvikMessage> taken;

  // Flow control: what is queued or taken but not yet handed to the host, and the tasks that
  // wait for it to drain. `room_waiting` is set under the mutex by the reactor; the host reads it
  // after each hand-out and only then takes the mutex.
  std::atomic<std::size_t> backlog{0};
  std::atomic<bool> room_waiting{false};
  std::shared_ptr<ReactorGate> gate;  // the tasks' reactor, recorded on the first wait
  std::vector<std::function<void()>*> room_waiters;  // reactor thread only

  SocketFacts facts;
  // When the host last took the backlog down to nothing (steady clock, in its native ticks):
  // the idle limit of a connection counts from then at the earliest. Kept only once a task has
  // asked for it, so that other sockets pay no clock read per message.
  std::atomic<bool> track_drain{false};
  std::atomic<std::int64_t> drained_at{0};

  // Host thread: counts a message handed out, and wakes waiting tasks once the backlog is low.
  void handed_out(const SarvikMessage& msg, const std::shared_ptr<UnboundedState>& self);
  // Any thread, with the mutex held: schedules the waiting tasks' wake-up.
  void wake_room_locked(const std::shared_ptr<UnboundedState>& self);
};

void BoundedState::wake_receiver_locked(const std::shared_ptr<BoundedState>& self) {
  if (!receiver_waiting) return;
  receiver_waiting = false;
  gate->post([self] {
    if (self->resume) std::exchange(self->resume, nullptr)();
  });
}

QueuePoll poll_bounded(BoundedState& st, std::optional<SarvikMessage>& out) {
  std::lock_guard lock(st.mutex);
  if (!st.queue.empty()) {
    out.emplace(st.queue.pop());
    if (st.senders_waiting_for_room > 0) st.room.notify_all();
    return QueuePoll::Message;
  }
  if (!st.sender_alive || !st.receiver_alive) return QueuePoll::Closed;
  return QueuePoll::Empty;
}

static void post_host_gone(const std::shared_ptr<BoundedState>& st) {
  st->gate->post([st] {
    if (st->host_gone) std::exchange(st->host_gone, nullptr)();
  });
}

bool arm_bounded_wait(const std::shared_ptr<BoundedState>& st, std::function<void()> resume) {
  {
    std::lock_guard lock(st->mutex);
    if (!st->queue.empty() || !st->sender_alive || !st->receiver_alive) return false;
    if (!st->gate) st->gate = current_reactor_gate();
    st->receiver_waiting = true;
  }
  // The host's wake-up runs on this thread too, so it cannot come before this is set.
  st->resume = std::move(resume);
  return true;
}

void UnboundedState::wake_room_locked(const std::shared_ptr<UnboundedState>& self) {
  if (!room_waiting.load()) return;
  room_waiting.store(false);
  gate->post([self] {
    // Each waiter removes itself when resumed or destroyed; wake them from a copy.
    auto waiters = self->room_waiters;
    for (auto* w : waiters) (*w)();
  });
}

void UnboundedState::handed_out(const SarvikMessage& msg,
                                const std::shared_ptr<UnboundedState>& self) {
  std::size_t cost = backlog_cost(msg);
  std::size_t before = backlog.fetch_sub(cost);
  if (before == cost && track_drain.load(std::memory_order_relaxed)) {
    drained_at.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
  }
  // Read after the update (both sequentially consistent): a task that armed its wait before the
  // update is seen here, one that arms after it sees the lower backlog.
  if (before - cost <= kHostBacklogLow && room_waiting.load()) {
    std::lock_guard lock(mutex);
    if (backlog.load() <= kHostBacklogLow) wake_room_locked(self);
  }
}

}  // namespace detail

std::size_t backlog_cost(const SarvikMessage& msg) {
  std::size_t payload = std::visit(
      [](const auto& m) -> std::size_t {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Text> || std::is_same_v<M, Error>) {
          return m.text.size();
        } else if constexpr (std::is_same_v<M, Binary>) {
          return m.bytes.size();
        } else if constexpr (std::is_same_v<M, NewClient>) {
          return m.address.size();
        } else if constexpr (std::is_same_v<M, Disconnect>) {
          return m.reason.size();
        } else if constexpr (std::is_same_v<M, FileAdd>) {
          return m.name.size() + m.bytes.size();
        } else if constexpr (std::is_same_v<M, FileRemove>) {
          return m.name.size();
        } else {
          return 0;
        }
      },
      static_cast<const SarvikMessage::variant&>(msg));
  return payload + kMessageOverhead;
}

void SocketFacts::set_close(std::uint16_t code, std::string reason) {
  std::lock_guard lock(mutex_);
  close_code_ = code;
  close_reason_ = std::move(reason);
}

// ---- host to reactor ----

void detail::release_host_sender(std::shared_ptr<BoundedState>& state) {
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->wake_receiver_locked(state);
    if (std::exchange(state->host_gone_watched, false)) post_host_gone(state);
  }
  state.reset();
}

bool HostSender::try_send(SarvikMessage&& msg) {
  auto& st = *state_;
  std::lock_guard lock(st.mutex);
  if (!st.receiver_alive || st.queue.size() >= kHostQueueCapacity) return false;
  st.queue.push(std::move(msg));
  st.wake_receiver_locked(state_);
  return true;
}

HostSender::SendResult HostSender::send_within(SarvikMessage&& msg,
                                               std::chrono::milliseconds limit) {
  auto& st = *state_;
  std::unique_lock lock(st.mutex);
  ++st.senders_waiting_for_room;
  bool room = st.room.wait_for(lock, limit, [&] {
    return !st.receiver_alive || st.queue.size() < kHostQueueCapacity;
  });
  --st.senders_waiting_for_room;
  if (!st.receiver_alive) return SendResult::Closed;
  if (!room) return SendResult::TimedOut;
  st.queue.push(std::move(msg));
  st.wake_receiver_locked(state_);
  return SendResult::Sent;
}

void detail::release_reactor_receiver(std::shared_ptr<BoundedState>& state) {
  if (!state) return;
  Ring<SarvikMessage> dropped;
  {
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    state->receiver_waiting = false;
    state->host_gone_watched = false;
    dropped.swap(state->queue);
    if (state->senders_waiting_for_room > 0) state->room.notify_all();
  }
  // A pending receive and the watch are dropped with this end (on the reactor thread, where
  // they live).
  auto resume = std::exchange(state->resume, nullptr);
  auto gone = std::exchange(state->host_gone, nullptr);
  state.reset();
}

void ReactorReceiver::watch_host_gone(std::function<void()> gone) {
  auto& st = *state_;
  st.host_gone = std::move(gone);
  bool gone_already = false;
  {
    std::lock_guard lock(st.mutex);
    if (!st.gate) st.gate = current_reactor_gate();
    gone_already = !st.sender_alive;
    st.host_gone_watched = !gone_already;
  }
  if (gone_already) detail::post_host_gone(state_);
}

QueuePoll ReactorReceiver::try_receive(std::optional<SarvikMessage>& out) {
  return detail::poll_bounded(*state_, out);
}

boost::asio::awaitable<std::optional<SarvikMessage>> ReactorReceiver::receive() {
  auto st = state_;
  ParkedWaiter waiter;
  // The wake-up below points at this frame's waiter: forget it when the frame goes.
  struct Forget {
    detail::BoundedState* st;
    ~Forget() { st->resume = nullptr; }
  } forget{st.get()};
  std::optional<SarvikMessage> msg;
  for (;;) {
    switch (detail::poll_bounded(*st, msg)) {
      case QueuePoll::Message: co_return msg;
      case QueuePoll::Closed: co_return std::nullopt;
      case QueuePoll::Empty: break;
    }
    if (detail::arm_bounded_wait(st, [&waiter] { waiter.wake(); })) {
      co_await waiter.wait(boost::asio::use_awaitable);
    }
  }
}

// ---- reactor to host ----

ReactorSender::ReactorSender(const ReactorSender& other) : EndState(other.state_) {
  if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
}

ReactorSender& ReactorSender::operator=(const ReactorSender& other) {
  if (this != &other) *this = ReactorSender(other);
  return *this;
}

void detail::release_reactor_sender(std::shared_ptr<UnboundedState>& state) {
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The end of the queue is news for the host too.
      state->ready->store(1, std::memory_order_release);
      if (state->host_waiting) state->arrived.notify_one();
    }
  }
  state.reset();
}

bool ReactorSender::send(SarvikMessage&& msg) {
  auto& st = *state_;
  std::size_t cost = backlog_cost(msg);
  std::lock_guard lock(st.mutex);
  if (!st.receiver_alive) return false;
  st.backlog.fetch_add(cost);
  st.queue.push(std::move(msg));
  st.ready->store(1, std::memory_order_release);
  if (st.host_waiting) st.arrived.notify_one();
  return true;
}

SocketFacts& ReactorSender::facts() { return state_->facts; }

void ReactorSender::track_drains() {
  if (state_) state_->track_drain.store(true, std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point ReactorSender::drained_at() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
      state_->drained_at.load(std::memory_order_relaxed)));
}

std::size_t ReactorSender::backlog() const { return state_ ? state_->backlog.load() : 0; }

bool ReactorSender::host_lags() const { return backlog() > kHostBacklogHigh; }

boost::asio::awaitable<void> ReactorSender::room() {
  if (!host_lags()) co_return;
  auto st = state_;
  ParkedWaiter waiter;
  std::function<void()> wake = [&waiter] { waiter.wake(); };
  // Listed only while this frame waits: a frame destroyed while parked takes itself off.
  struct Listed {
    detail::UnboundedState* st;
    std::function<void()>* wake;
    ~Listed() { std::erase(st->room_waiters, wake); }
  } listed{st.get(), &wake};
  st->room_waiters.push_back(&wake);
  for (;;) {
    {
      std::lock_guard lock(st->mutex);
      if (!st->receiver_alive) co_return;
      if (!st->gate) st->gate = current_reactor_gate();
      st->room_waiting.store(true);
      if (st->backlog.load() <= kHostBacklogLow) {
        st->room_waiting.store(false);
        co_return;
      }
    }
    co_await waiter.wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> room_of(ReactorSender tx) { co_await tx.room(); }

void detail::release_host_receiver(std::shared_ptr<UnboundedState>& state) {
  if (!state) return;
  Ring<SarvikMessage> dropped;
  {
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->queue);
    // The slot that held the ready word may be reused: the reactor side raises its own from now.
    state->ready->store(0, std::memory_order_relaxed);
    state->ready = &state->own_ready;
    state->backlog.store(0);
    // Tasks waiting for the host to drain its queue carry on (and find the host gone).
    state->wake_room_locked(state);
  }
  state->taken.clear();
  // `dropped` releases its messages here, outside the lock: a NewClient among them closes the
  // client's queues in turn.
  state.reset();
}

std::shared_ptr<const SocketFacts> HostReceiver::facts() const {
  // Shares the queue state's ownership: its queues are emptied on release, the facts stay.
  return std::shared_ptr<const SocketFacts>(state_, &state_->facts);
}

void HostReceiver::attach_ready(ReadyWord* word) {
  if (!state_) return;
  auto& st = *state_;
  std::lock_guard lock(st.mutex);
  ReadyWord* to = word != nullptr ? word : &st.own_ready;
  to->store(st.ready->load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (to != st.ready) st.ready->store(0, std::memory_order_relaxed);
  st.ready = to;
}

bool HostReceiver::holds_taken() const { return state_ && !state_->taken.empty(); }

// Takes the queue's messages into `taken` in one swap. The mutex is held; the ready word stays
// raised once every sender is gone, so that the end is seen after the last message.
static void take_queue(detail::UnboundedState& st) {
  st.taken.swap(st.queue);
  st.ready->store(st.senders.load(std::memory_order_relaxed) == 0 ? 1 : 0,
                  std::memory_order_relaxed);
}

QueuePoll HostReceiver::try_receive(std::optional<SarvikMessage>& out) {
  auto& st = *state_;
  if (st.taken.empty()) {
    // Nothing queued and every sender still there: the word is raised with the mutex held after
    // each push and after the last sender's end, and lowered only under the mutex below.
    if (st.ready->load(std::memory_order_acquire) == 0) return QueuePoll::Empty;
    std::lock_guard lock(st.mutex);
    take_queue(st);
    if (st.taken.empty()) {
      return st.senders.load(std::memory_order_relaxed) == 0 ? QueuePoll::Closed : QueuePoll::Empty;
    }
  }
  out.emplace(st.taken.pop());
  st.handed_out(*out, state_);
  return QueuePoll::Message;
}

std::optional<SarvikMessage> HostReceiver::receive_blocking() {
  auto& st = *state_;
  if (st.taken.empty()) {
    std::unique_lock lock(st.mutex);
    st.host_waiting = true;
    st.arrived.wait(lock, [&] {
      return !st.queue.empty() || st.senders.load(std::memory_order_acquire) == 0;
    });
    st.host_waiting = false;
    if (st.queue.empty()) return std::nullopt;
    take_queue(st);
  }
  SarvikMessage msg = st.taken.pop();
  st.handed_out(msg, state_);
  return msg;
}

// ---- helpers ----

std::pair<HostChannels, ReactorChannels> create_channels() {
  auto bounded = std::make_shared<detail::BoundedState>();
  auto unbounded = std::make_shared<detail::UnboundedState>();
  return {HostChannels{HostSender(bounded), HostReceiver(unbounded)},
          ReactorChannels{ReactorSender(unbounded), ReactorReceiver(bounded)}};
}

void send_error(ReactorSender tx, std::string text) {
  if (!tx.send(Error{std::move(text)})) {
    log::warn(log::Target::Context, "TX error sending error.");
  }
}

void send_disconnect(ReactorSender tx) {
  if (!tx.send(Disconnect{})) {
    log::warn(log::Target::Context, "TX error sending disconnect.");
  }
}

}  // namespace sarvik
