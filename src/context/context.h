#pragma once
// SarvikContext: the host's handle on the library. It owns the socket table and one reactor
// thread running a single-threaded Asio io_context, on which every socket task runs. The host
// side (this class) and the tasks share only each socket's pair of queues.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "context/channels.h"
#include "context/socket_table.h"
#include "context/task.h"

namespace sarvik {

// How long close and close_all wait for room in a full host-to-reactor queue before dropping
// the Disconnect (removing the socket closes the queue, which the task also takes as a close).
inline constexpr std::chrono::milliseconds kCloseWaitLimit{100};

// How long the tasks go on running after shutdown has asked them to close.
inline constexpr std::chrono::milliseconds kStopGrace{200};
// How long stopping the runtime afterwards waits for blocking work still running off the reactor.
inline constexpr std::chrono::milliseconds kRuntimeShutdownLimit{200};

// What the stop signal reaches on the reactor thread: the timer its main computation waits on,
// and the moment the tasks' grace ends once the signal has come.
struct StopPoint {
  explicit StopPoint(boost::asio::io_context& ioc)
      : wait(ioc, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer wait;
  std::chrono::steady_clock::time_point grace_end{};
};

// The sending end of the one-shot stop signal. Destroying it unsent stops the reactor as if it
// had been sent, so a context destroyed without shutdown does not leave its thread running.
class StopSignal {
 public:
  StopSignal(std::shared_ptr<ReactorGate> gate, StopPoint* stop)
      : gate_(std::move(gate)), stop_(stop) {}
  StopSignal(StopSignal&& other) noexcept : gate_(std::move(other.gate_)), stop_(other.stop_) {}
  StopSignal& operator=(StopSignal&&) = delete;
  ~StopSignal() { send(std::chrono::steady_clock::now() + kStopGrace); }

  // The tasks run until `grace_end`, then the runtime stops. Nothing when it was sent already or
  // the reactor has gone.
  void send(std::chrono::steady_clock::time_point grace_end);

 private:
  std::shared_ptr<ReactorGate> gate_;
  StopPoint* stop_;  // lives on the reactor thread until its runtime ends
};

class SarvikContext {
 public:
  // Installs the logger (first context only) and starts the reactor thread. `logger_installed`
  // says that the caller has just installed the logger for this context (log::install).
  explicit SarvikContext(bool logger_installed = false);
  ~SarvikContext();
  SarvikContext(const SarvikContext&) = delete;
  SarvikContext& operator=(const SarvikContext&) = delete;

  // The socket-opening sequence: makes the socket's queue pair, builds its task with
  // make_task(ReactorChannels) -> awaitable<void>, spawns it detached on the reactor and enters
  // the socket with status Opening. Never blocks, never fails. make_task runs before this returns
  // and is then destroyed: it must hand its state to the coroutine as parameters (a coroutine
  // lambda's captures would dangle), e.g. [a](ReactorChannels ch) { return task(a, std::move(ch)); }
  // A task that fails by an exception ends its socket with Error (spawn_task).
  template <class MakeTask>
  SocketHandle open_socket(MakeTask&& make_task) {
    auto [host, reactor] = create_channels();
    ReactorSender report = reactor.tx;
    spawn_task(runtime_->get_executor(), make_task(std::move(reactor)), std::move(report));
    SarvikSocket socket;
    socket.facts = host.rx.facts();
    socket.channels.emplace(std::move(host));
    socket.status = SocketStatus::Opening;
    return sockets_.insert(std::move(socket));
  }

  // `how` says what the task is told: a WebSocket sends its code and reason, if any.
  void close(SocketHandle h, Disconnect how = {});
  // close() with a WebSocket close code and reason. A code a WebSocket endpoint may not send
  // (anything but 1000-1003, 1007-1014 and 3000-4999) is logged and left out, as a close
  // without a code; the reason is cut to its first 123 bytes at a character boundary.
  void close_with(SocketHandle h, std::uint16_t code, std::string reason);
  // Closes every socket; waits for room in full queues no longer than kCloseWaitLimit in all.
  void close_all();
  // Closes every socket, lets the tasks run 200 ms longer, stops the runtime within 200 ms more
  // and joins the reactor thread. Time spent waiting for room in full queues counts towards the
  // 200 ms, since the tasks run meanwhile.
  void shutdown();

  // The update cycle: takes at most one message of the socket and applies it. A host polls
  // thousands of handles per frame, most with nothing new: a non-blocking update of such a
  // socket is answered from its table slot alone, here, without a call.
  SocketStatus update(SocketHandle h, bool blocking) {
    if (!blocking) {
      SocketStatus quick = sockets_.idle_answer(h);
      if (quick != SocketStatus::InvalidHandle) return quick;
    }
    return update_record(h, blocking);
  }
  SocketStatus status(SocketHandle h);

  // Queues a message for the socket's task without waiting; dropped silently when the socket
  // names nothing, has ended, or its queue is full.
  void queue_message(SocketHandle h, SarvikMessage&& msg);
  // The same, telling whether the message was queued (false: dropped).
  bool try_queue_message(SocketHandle h, SarvikMessage&& msg);

  // The data slot.
  std::uint32_t data_size(SocketHandle h);
  std::uint32_t copy_data(SocketHandle h, std::uint8_t* dest, std::uint32_t dest_size);
  const std::uint8_t* data_ptr(SocketHandle h);
  void clear_data(SocketHandle h);
  DataKind data_kind(SocketHandle h);
  // What kind of failure ended the socket; None unless its status is Error.
  ErrorKind error_kind(SocketHandle h);
  // What its task stated (SocketFacts), texts copied as copy_data copies the data slot.
  enum class Fact { LocalAddress, CloseReason, RequestHead, Protocol };
  std::uint32_t copy_fact(SocketHandle h, Fact which, std::uint8_t* dest,
                          std::uint32_t dest_size);
  std::uint16_t close_code(SocketHandle h);
  SocketHandle connected_client(SocketHandle h);

  SocketTable& sockets() { return sockets_; }
  boost::asio::io_context& runtime() { return *runtime_; }

 private:
  // update() past its quick answer: finds the socket, applies its next message and leaves the
  // idle answer in its slot.
  SocketStatus update_record(SocketHandle h, bool blocking);
  SocketStatus apply_next(SarvikSocket* socket, bool blocking);
  void close_all_until(std::chrono::steady_clock::time_point deadline);
  void stop_reactor(std::chrono::steady_clock::time_point grace_end);

  SocketTable sockets_;
  std::optional<std::thread> reactor_thread_;
  boost::asio::io_context* runtime_ = nullptr;  // owned by the reactor thread
  std::optional<StopSignal> stop_signal_;
};

}  // namespace sarvik
