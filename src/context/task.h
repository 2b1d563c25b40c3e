#pragma once
// Socket tasks run detached on the reactor, and whatever goes wrong inside one must end that one
// socket, never the host process. Two ways a task can fail by an exception (a failed allocation,
// most often):
// - it escapes the task's own code: the wrapper below catches it;
// - it escapes a handler of the runtime that held the task's continuation (the intermediate step
//   of a composed operation, say): the reactor catches it at run() and carries on, and the task's
//   frames are dropped with that handler; the wrapper sees its frame go without having finished.
// Either way the socket gets Error with the failure's text, "Space limit exceeded: out of memory"
// for an allocation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>

#include "context/channels.h"

namespace sarvik {

// Runs `task` to its end. If it fails by an exception, or its frames are dropped by a failing
// handler while the reactor runs, `report` (a copy of the socket's reactor-to-host sender) gets
// Error with the failure's text; it is released, unused, when the task ends normally. A task
// that ends because its awaiting coroutine was cancelled has not failed. Without `report` the
// failure is only logged.
boost::asio::awaitable<void> contained(boost::asio::awaitable<void> task,
                                       std::optional<ReactorSender> report);

// Spawns contained(task, report) detached on `ex`: how every socket task is started.
void spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                std::optional<ReactorSender> report);

// Reactor thread: an exception left run(). Logs it and keeps its text for the task whose frames
// went with the handler. Never throws.
void note_handler_failure(std::exception_ptr failure) noexcept;

// Reactor thread: from now on the runtime is shutting down and drops the tasks still running;
// that is no failure of theirs and reports nothing.
void set_dropping_tasks(bool dropping) noexcept;

}  // namespace sarvik
