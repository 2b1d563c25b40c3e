#include "context/context.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "context/blocking.h"
#include "context/budget.h"
#include "context/log.h"
#include "context/parking.h"
#include "context/task.h"

namespace sarvik {
namespace {

using log::Target;
using Clock = std::chrono::steady_clock;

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
  StopPoint* stop;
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
  MemoryBudget budget(budget_for_new_contexts());
  set_reactor_budget(&budget);
  // Name lookups and file reads of this context's tasks.
  WorkerPool workers;
  set_reactor_workers(&workers);

  // The main computation: wait for the stop signal (a cancel posted through the gate), give the
  // tasks their grace to act on the Disconnects queued before it, then end.
  std::optional<StopPoint> stop(std::in_place, *ioc);
  std::optional<boost::asio::steady_timer> grace(std::in_place, *ioc);
  auto work = boost::asio::make_work_guard(*ioc);
  stop->wait.async_wait([&](const boost::system::error_code&) {
    grace->expires_at(stop->grace_end);
    grace->async_wait([&](const boost::system::error_code&) {
      work.reset();
      ioc->stop();
    });
  });
  try {
    handover.set_value(Handover{&*ioc, gate, &*stop});
  } catch (...) {
    fatal("Unable to give runtime handle to another thread");
  }

  log::info(Target::Context, "Runtime starting");
  // A handler that throws (an allocation failing inside a composed operation, most often) leaves
  // run() with its exception; the task it held goes with it and reports that on its socket (see
  // task.h), and the runtime carries on serving every other task.
  for (;;) {
    try {
      ioc->run();
      break;
    } catch (...) {
      note_handler_failure(std::current_exception());
      if (ioc->stopped()) break;
    }
  }
  const Clock::time_point shutdown_limit = Clock::now() + kRuntimeShutdownLimit;
  set_dropping_tasks(true);
  // Shutting the runtime down: no more posts get in, and destroying it drops every task still
  // running (their queue ends close with them). Work off this thread holds it up for at most
  // kRuntimeShutdownLimit (below).
  gate->close();
  grace.reset();
  stop.reset();
  // Tasks parked on events of ours are not held by the runtime: drop them first.
  drop_parked_waiters();
  ioc.reset();
  // The blocking work the tasks handed out, which nobody waits for any more: nothing of it may
  // outlive the context, since the host may unload the library after shutdown.
  workers.stop(shutdown_limit);
  set_reactor_workers(nullptr);
  set_reactor_budget(nullptr);
  set_dropping_tasks(false);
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

void StopSignal::send(Clock::time_point grace_end) {
  if (!gate_) return;
  auto gate = std::move(gate_);
  gate_.reset();
  gate->post([stop = stop_, grace_end] {
    stop->grace_end = grace_end;
    stop->wait.cancel();
  });
}

SarvikContext::SarvikContext(bool logger_installed) {
  if (!logger_installed && !log::install()) {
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
  stop_signal_.emplace(std::move(h.gate), h.stop);
}

SarvikContext::~SarvikContext() { stop_reactor(Clock::now() + kStopGrace); }

void SarvikContext::stop_reactor(Clock::time_point grace_end) {
  if (stop_signal_) {
    stop_signal_->send(grace_end);
    stop_signal_.reset();
  }
  if (reactor_thread_) {
    if (reactor_thread_->joinable()) reactor_thread_->join();
    reactor_thread_.reset();
  }
  runtime_ = nullptr;
}

void SarvikContext::close(SocketHandle h, Disconnect how) {
  SarvikSocket* socket = sockets_.get(h);
  if (socket == nullptr) return;
  if (socket->channels) {
    auto result = socket->channels->tx.send_within(std::move(how), kCloseWaitLimit);
    if (result == HostSender::SendResult::Closed) {
      log::warn(Target::Context, "Socket already closed from other end: channel closed");
    }
  }
  // Logged as the table names the socket: an even version is the odd one above it.
  log::debug(Target::Context, "Removing handle: {}", to_log_text({h.index, h.version | 1u}));
  sockets_.remove(h);
}

void SarvikContext::close_with(SocketHandle h, std::uint16_t code, std::string reason) {
  if (sockets_.get(h) == nullptr) return;
  bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                  (code >= 3000 && code <= 4999);
  Disconnect how;
  if (sendable) {
    // A close frame's payload is at most 125 bytes: the code and 123 bytes of reason, cut
    // before a continuation byte so that the reason stays UTF-8.
    constexpr std::size_t kReasonMax = 123;
    if (reason.size() > kReasonMax) {
      std::size_t cut = kReasonMax;
      while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
      reason.resize(cut);
    }
    how.code = code;
    how.reason = std::move(reason);
  } else {
    log::warn(Target::Context, "Invalid close code {}: closing without a code", code);
  }
  close(h, std::move(how));
}

void SarvikContext::close_all() { close_all_until(Clock::now() + kCloseWaitLimit); }

void SarvikContext::close_all_until(Clock::time_point deadline) {
  log::info(Target::Context, "Closing all sockets!");
  for (SocketHandle h : sockets_.handles()) {
    SarvikSocket* socket = sockets_.get(h);
    if (socket->channels) {
      // One deadline for all sockets: once it has passed, a full queue gets no Disconnect. The
      // task sees its queue close instead once it has taken what waits there, which ends it the
      // same way.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      (void)socket->channels->tx.send_within(Disconnect{},
                                             std::max(left, std::chrono::milliseconds(0)));
      socket->channels.reset();
    }
  }
  sockets_.clear();
}

void SarvikContext::shutdown() {
  log::info(Target::Context, "Starting shutdown");
  // The tasks run while close_all waits for room, so that wait is part of their grace.
  Clock::time_point grace_end = Clock::now() + kStopGrace;
  close_all_until(grace_end);
  log::info(Target::Context, "All sockets should be closed?");
  stop_reactor(grace_end);
  log::info(Target::Context, "Thread should be joined?");
}

void SarvikContext::queue_message(SocketHandle h, SarvikMessage&& msg) {
  (void)try_queue_message(h, std::move(msg));
}

bool SarvikContext::try_queue_message(SocketHandle h, SarvikMessage&& msg) {
  SarvikSocket* socket = sockets_.get(h);
  if (socket == nullptr || !socket->channels) return false;
  return socket->channels->tx.try_send(std::move(msg));
}

}  // namespace sarvik
