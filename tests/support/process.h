#pragma once
// Programs a test starts: peers it talks to while they run (commands on their stdin, lines from
// their stdout), and programs run to their end with their output collected. No GoogleTest here.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarvik::test {

using namespace std::chrono_literals;

// Variables added to a program's environment, replacing those of the same name.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The Python interpreter the peers are written for (Debian's, with websockets), and the path of
// a peer script in tests/peers.
inline constexpr const char* kPython = "/usr/bin/python3";
std::string peer_script(std::string_view name);

// Bytes as lower-case hex digits: how the peers' line protocol carries a message.
std::string hex(std::string_view bytes);

// Sets variables in this process's environment for the guard's lifetime, and sets back what was
// there before (no request of the library may be in flight while it changes them: the reactor
// reads them when a request starts).
class EnvGuard {
 public:
  explicit EnvGuard(const Environment& vars);
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A running program. Its stdout is read line by line; its stderr is the test's, or joins stdout
// (Stderr::kMerged, for programs that report on stderr). Its stdin is a pipe, so a peer that
// reads it sees EOF when the test goes away. When destroyed it gets EOF on stdin and SIGTERM,
// and SIGKILL if it still runs 2 s later.
class Process {
 public:
  enum class Stderr { kPassed, kMerged };
  // argv[0] is looked up in PATH when it has no slash. Throws std::runtime_error when it cannot
  // start.
  explicit Process(const std::vector<std::string>& argv, const Environment& env = {},
                   Stderr err = Stderr::kPassed);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line without its newline, or nullopt at the deadline or the end of the output.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s) {
    return wait_line("", limit);
  }
  // The next line that contains `needle` (earlier lines are skipped).
  std::optional<std::string> wait_line(std::string_view needle,
                                       std::chrono::milliseconds limit = 10s);
  // Writes `line` and a newline to its stdin.
  bool write_line(std::string_view line);
  void close_stdin();
  // Waits for it to end: its exit status, 128+N when signal N ended it, -1 when it was killed
  // after `limit`.
  int wait(std::chrono::milliseconds limit = 10s);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// A program run to its end, or a child run of the test binary.
struct ProgramOutput {
  int exit_code = -1;      // its exit status; 128+N when signal N ended it; -1 when it was killed
  bool timed_out = false;  // killed because it outlived its limit
  std::string out;
  std::string err;
  // Both streams, stdout first.
  std::string output() const { return out + err; }
};

// Runs argv[0] (looked up in PATH when it has no slash) with stdin on /dev/null, the current
// environment plus `env`; kills it after `limit`.
ProgramOutput run_program(const std::vector<std::string>& argv, const Environment& env = {},
                          std::chrono::milliseconds limit = 30s);

// Collects the stdout and stderr pipes of a started child `pid` until they close, and reaps it;
// kills it after `limit`. Closes both descriptors.
ProgramOutput collect(pid_t pid, int out, int err, std::chrono::milliseconds limit);

}  // namespace sarvik::test
