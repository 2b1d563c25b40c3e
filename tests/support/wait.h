#pragma once
// The bounded waits under the support library's sockets and processes.

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace sarvik::test {

// Waits for `events` on fd until the deadline; false on timeout or error.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Reaps `pid` by the deadline, killing it (SIGKILL) when it is still running then. Its exit
// status, 128+N when signal N ended it, -1 when it had to be killed.
int wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Everything written to `fd` until its writers are gone or the deadline.
std::string read_all(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace sarvik::test
