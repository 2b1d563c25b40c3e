#pragma once
// Running part of a test in a child process and collecting what it wrote: for checks on log
// output (the logger reads its filter once per process), on process-wide state, and under
// resource limits that must not touch the test process.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/process.h"

// For the bodies run in child processes: a failed check ends the body with 1 and says why on
// stdout, which the parent shows.
#define CHILD_CHECK(cond)                                          \
  do {                                                             \
    if (!(cond)) {                                                 \
      std::printf("check failed, line %d: %s\n", __LINE__, #cond); \
      std::fflush(stdout);                                         \
      return 1;                                                    \
    }                                                              \
  } while (0)

namespace sarvik::test {

// Runs `body` in a fresh process of this test binary, started with the current environment plus
// `env`; nothing of the test process's state is shared, which is what logger and other
// process-wide checks need. `body` is a function or a lambda without captures (what it needs
// comes in `env`); the child runs it before any test and exits with its result, or, for a body
// returning void, with 0 (1 when it throws).
template <class Body>
ProgramOutput run_child(Body body, const Environment& env = {},
                        std::chrono::milliseconds limit = 20s);

// Runs `body` in a forked copy of this process, `env` set first: it shares the test's memory
// image and descriptors (a listener the parent serves on, say), for checks under limits that
// must not reach the test process. Its exit status is body's result. Fork only while this
// process has no threads of its own (before the test's first context).
class Forked {
 public:
  explicit Forked(const std::function<int()>& body, const Environment& env = {});
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  ~Forked();
  ProgramOutput wait(std::chrono::milliseconds limit = 60s);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};
ProgramOutput run_forked(const std::function<int()>& body, const Environment& env = {},
                         std::chrono::milliseconds limit = 60s);

// One record of the library's logger: "[<time> <LEVEL> <target>] <message>".
struct LogLine {
  std::string level;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
  std::string target;
  std::string message;
};

// The logger's records in `err`, in order; other lines are skipped.
std::vector<LogLine> log_lines(std::string_view err);

// How many records have exactly this level, target and message.
int count_log(const std::vector<LogLine>& lines, std::string_view level, std::string_view target,
              std::string_view message);

// A record expected `count` times with this level and message (the target is given with the list).
struct LogCount {
  std::string_view level;
  std::string message;
  int count;
};

// The expectations of `want` that the records of `target` in `lines` do not meet, each as
// "LEVEL message: N times, not M"; empty when all are met.
std::vector<std::string> unmet_log_counts(const std::vector<LogLine>& lines,
                                          std::string_view target,
                                          const std::vector<LogCount>& want);

// A child body run for its log records: what it wrote, and its logger's records on stderr.
struct LogRun {
  ProgramOutput output;
  std::vector<LogLine> lines;
  // The value of a "name=value" line the body printed on stdout; "" when it printed none.
  std::string value(std::string_view name) const;
  // `text` with each "{name}" in it replaced by value(name).
  std::string filled(std::string text) const;
};

// Runs `body` as run_child does and reads the log records it wrote.
template <class Body>
LogRun run_logged(Body body, const Environment& env = {}, std::chrono::milliseconds limit = 20s);

// A child body and the records of one target that its run is to log: `want`, whose messages may
// name values the body printed as "{name}" (LogRun::filled); when `total` is not -1, how many
// records of the target there are in all; and `more`, when given, further checks of the run.
struct LogCase {
  const char* name;  // the test's name
  int (*body)();
  std::vector<LogCount> want;
  int total = -1;
  void (*more)(const LogRun&) = nullptr;
};

// How gtest shows a case: by its name.
inline void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

// Runs `c.body` in a child with `env` and checks that it exited with 0 and logged for `target`
// what `c` expects.
void check_log_case(const LogCase& c, std::string_view target, const Environment& env);

// Raises the soft limit of `resource` (RLIMIT_NOFILE, RLIMIT_AS, ...) to its hard limit, after a
// body lowered it; false when that failed.
bool lift_rlimit(decltype(RLIMIT_NOFILE) resource);

// The lines of `text` that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);

// ---- what run_child is made of ----

// The code address of a child body, relative to the support library's own code (the same in
// every process of this binary whatever the load address).
std::intptr_t child_body_offset(const void* body);
ProgramOutput run_child_at(std::intptr_t offset, bool returns_void, const Environment& env,
                           std::chrono::milliseconds limit);

template <class Body>
ProgramOutput run_child(Body body, const Environment& env, std::chrono::milliseconds limit) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
    void (*f)() = body;
    return run_child_at(child_body_offset(reinterpret_cast<const void*>(f)), true, env, limit);
  } else {
    int (*f)() = body;
    return run_child_at(child_body_offset(reinterpret_cast<const void*>(f)), false, env, limit);
  }
}

template <class Body>
LogRun run_logged(Body body, const Environment& env, std::chrono::milliseconds limit) {
  LogRun run{run_child(body, env, limit), {}};
  run.lines = log_lines(run.output.err);
  return run;
}

}  // namespace sarvik::test
