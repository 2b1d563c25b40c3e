#include "context/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "context/error.h"
#include "context/log.h"

namespace sarvik {
namespace {

using log::Target;

thread_local bool tl_dropping = false;
// The text of the last exception that left the reactor's run(), if any did.
thread_local std::optional<std::string> tl_handler_failure;

void report_failure(std::optional<ReactorSender>& report, std::string text) noexcept {
  try {
    log::error(Target::Context, "Socket task failed: {}", text);
    if (report && report->valid()) send_error(std::move(*report), std::move(text));
  } catch (...) {
    // Nothing more can be done for this socket; the queue closes when the sender goes.
  }
  report.reset();
}

// Lives in the wrapper's frame. Destroyed unsettled while the runtime runs, the frame was dropped
// by a failing handler: that is the task's failure, reported with the handler's text.
struct Settlement {
  std::optional<ReactorSender> report;
  bool settled = false;
  ~Settlement() {
    if (settled || tl_dropping || !tl_handler_failure) return;
    std::string text;
    try {
      text = *tl_handler_failure;
    } catch (...) {
      text = "out of memory";
    }
    report_failure(report, std::move(text));
  }
};

bool cancelled(const boost::asio::cancellation_state& cs) {
  return cs.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

boost::asio::awaitable<void> contained(boost::asio::awaitable<void> task,
                                       std::optional<ReactorSender> report) {
  Settlement settlement{std::move(report)};
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  settlement.settled = true;
  // A cancelled coroutine unwinds by an exception (operation_aborted); that is its normal end.
  if (failure && !cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    report_failure(settlement.report, exception_text(failure));
  }
}

void spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                std::optional<ReactorSender> report) {
  boost::asio::co_spawn(ex, contained(std::move(task), std::move(report)),
                        boost::asio::detached);
}

void note_handler_failure(std::exception_ptr failure) noexcept {
  std::string text = exception_text(failure);
  try {
    log::error(Target::Context, "Reactor handler failed: {}", text);
    tl_handler_failure = std::move(text);
  } catch (...) {
    tl_handler_failure.reset();
  }
}

void set_dropping_tasks(bool dropping) noexcept { tl_dropping = dropping; }

}  // namespace sarvik
