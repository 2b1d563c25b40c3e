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

// The sending end of the one-shot stop signal. Destroying it unsent stops the reactor as if it
// had been sent, so a context destroyed without shutdown does not leave its thread running.
class StopSignal {
 public:
  StopSignal(std::shared_ptr<ReactorGate> gate, boost::asio::steady_timer* stop_wait)
      : gate_(std::move(gate)), stop_wait_(stop_wait) {}
  StopSignal(StopSignal&& other) noexcept
      : gate_(std::move(other.gate_)), stop_wait_(other.stop_wait_) {}
  StopSignal& operator=(StopSignal&&) = delete;
  ~StopSignal() { send(0); }

  // Returns false when the reactor has already gone.
  bool send(std::int32_t value);

 private:
  std::shared_ptr<ReactorGate> gate_;
  boost::asio::steady_timer* stop_wait_;  // lives on the reactor thread until its runtime ends
};

class SarvikContext {
 public:
  // Installs the logger (first context only) and starts the reactor thread.
  SarvikContext();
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
    socket.channels.emplace(std::move(host));
    socket.status = SocketStatus::Opening;
    return sockets_.insert(std::move(socket));
  }

  void close(SocketHandle h);
  void close_all();
  // Closes every socket, lets the tasks run 200 ms longer, stops the runtime within 200 ms more
  // and joins the reactor thread.
  void shutdown();

  // The update cycle: takes at most one message of the socket and applies it.
  SocketStatus update(SocketHandle h, bool blocking);
  SocketStatus status(SocketHandle h);

  // Queues a message for the socket's task without waiting; dropped silently when the socket
  // names nothing, has ended, or its queue is full.
  void queue_message(SocketHandle h, SarvikMessage&& msg);

  // The data slot.
  std::uint32_t data_size(SocketHandle h);
  std::uint32_t copy_data(SocketHandle h, std::uint8_t* dest, std::uint32_t dest_size);
  const std::uint8_t* data_ptr(SocketHandle h);
  void clear_data(SocketHandle h);
  SocketHandle connected_client(SocketHandle h);

  SocketTable& sockets() { return sockets_; }
  boost::asio::io_context& runtime() { return *runtime_; }

 private:
  void stop_reactor();

  SocketTable sockets_;
  std::optional<std::thread> reactor_thread_;
  boost::asio::io_context* runtime_ = nullptr;  // owned by the reactor thread
  std::optional<StopSignal> stop_signal_;
};

}  // namespace sarvik
