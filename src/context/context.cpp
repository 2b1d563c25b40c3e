#include "context/context.h"

#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "context/budget.h"
#include "context/log.h"
#include "context/parking.h"

namespace sarvik {
namespace {

using log::Target;
constexpr std::chrono::milliseconds kStopGrace{200};

thread_local boost::asio::io_context* tl_reactor = nullptr;
thread_local std::shared_ptr<ReactorGate> tl_gate;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "libsarvik: %s\n", what);
  std::abort();
}

// What the reactor thread hands to the creating thread once its runtime runs.
struct Handover {
  boost::asio::io_context* runtime;
  std::shared_ptr<ReactorGate> gate;
  boost::asio::steady_timer* stop_wait;
};

// Serves every task until the stop signal plus a grace period, then drops what still runs.
void reactor_main(std::promise<Handover>& handover) {
  std::optional<boost::asio::io_context> ioc;
  try {
    ioc.emplace(1);
  } catch (...) {
    fatal("Unable to create the runtime");
  }
  auto gate = std::make_shared<ReactorGate>(*ioc);
  set_current_reactor(&*ioc, gate);
  // Partially received data of every task of this context; outlives the runtime and its tasks.
  MemoryBudget budget(kDefaultPartialBudget);
  set_reactor_budget(&budget);

  // The main computation: wait for the stop signal (a cancel posted through the gate), give the
  // tasks 200 ms to act on the Disconnects queued before it, then end.
  std::optional<boost::asio::steady_timer> stop_wait(std::in_place, *ioc,
                                                     boost::asio::steady_timer::time_point::max());
  std::optional<boost::asio::steady_timer> grace(std::in_place, *ioc);
  auto work = boost::asio::make_work_guard(*ioc);
  stop_wait->async_wait([&](const boost::system::error_code&) {
    grace->expires_after(kStopGrace);
    grace->async_wait([&](const boost::system::error_code&) {
      work.reset();
      ioc->stop();
    });
  });
  try {
    handover.set_value(Handover{&*ioc, gate, &*stop_wait});
  } catch (...) {
    fatal("Unable to give runtime handle to another thread");
  }

  log::info(Target::Context, "Runtime starting");
  ioc->run();
  // Shutting the runtime down: no more posts get in, and destroying it drops every task still
  // running (their queue ends close with them). Work off this thread never holds it up.
  gate->close();
  grace.reset();
  stop_wait.reset();
  // Tasks parked on events of ours are not held by the runtime: drop them first.
  drop_parked_waiters();
  ioc.reset();
  set_reactor_budget(nullptr);
  set_current_reactor(nullptr, nullptr);
  log::info(Target::Context, "Runtime shut down");
}

}  // namespace

boost::asio::io_context* current_reactor() { return tl_reactor; }
const std::shared_ptr<ReactorGate>& current_reactor_gate() { return tl_gate; }
void set_current_reactor(boost::asio::io_context* ioc, std::shared_ptr<ReactorGate> gate) {
  tl_reactor = ioc;
  tl_gate = std::move(gate);
}

bool StopSignal::send(std::int32_t /*value*/) {
  if (!gate_) return false;
  auto gate = std::move(gate_);
  gate_.reset();
  return gate->post([timer = stop_wait_] { timer->cancel(); });
}

SarvikContext::SarvikContext() {
  if (!log::install()) {
    log::warn(Target::Context, "Multiple contexts created!: {}", log::kAlreadyInstalled);
  }
  std::promise<Handover> handover;
  auto ready = handover.get_future();
  try {
    reactor_thread_.emplace([&handover] { reactor_main(handover); });
  } catch (...) {
    fatal("Unable to start the reactor thread");
  }
  Handover h = ready.get();
  runtime_ = h.runtime;
  stop_signal_.emplace(std::move(h.gate), h.stop_wait);
}

SarvikContext::~SarvikContext() { stop_reactor(); }

void SarvikContext::stop_reactor() {
  if (stop_signal_) {
    stop_signal_->send(0);
    stop_signal_.reset();
  }
  if (reactor_thread_) {
    if (reactor_thread_->joinable()) reactor_thread_->join();
    reactor_thread_.reset();
  }
  runtime_ = nullptr;
}

void SarvikContext::close(SocketHandle h) {
  SarvikSocket* socket = sockets_.get(h);
  if (socket == nullptr) return;
  if (socket->channels) {
    auto result = socket->channels->tx.send_within(Disconnect{}, kCloseWaitLimit);
    if (result == HostSender::SendResult::Closed) {
      log::warn(Target::Context, "Socket already closed from other end: channel closed");
    }
  }
  log::debug(Target::Context, "Removing handle: {}", to_log_text(h));
  sockets_.remove(h);
}

void SarvikContext::close_all() {
  log::info(Target::Context, "Closing all sockets!");
  for (SocketHandle h : sockets_.handles()) {
    SarvikSocket* socket = sockets_.get(h);
    if (socket->channels) {
      (void)socket->channels->tx.send_within(Disconnect{}, kCloseWaitLimit);
      socket->channels.reset();
    }
  }
  sockets_.clear();
}

void SarvikContext::shutdown() {
  log::info(Target::Context, "Starting shutdown");
  close_all();
  log::info(Target::Context, "All sockets should be closed?");
  stop_reactor();
  log::info(Target::Context, "Thread should be joined?");
}

void SarvikContext::queue_message(SocketHandle h, SarvikMessage&& msg) {
  SarvikSocket* socket = sockets_.get(h);
  if (socket == nullptr || !socket->channels) return;
  (void)socket->channels->tx.try_send(std::move(msg));
}

}  // namespace sarvik
