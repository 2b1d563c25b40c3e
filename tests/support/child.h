#pragma once
// Running code in a child process and capturing what it writes, for checks on log output (the
// logger reads its filter once per process, from the environment) and on process-wide state.
//
// A child body is registered with SARVIK_CHILD(Name) { ... return 0; } in a test file; run_child
// re-executes the test binary, which runs only that body and exits with its return value.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

namespace sarvik_test {

struct ChildOutput {
  int exit_code = -1;  // the exit status, or -1 when the child was killed or died by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv and the current environment plus `env` ("NAME=value" items,
// replacing variables of the same name); kills it after `limit`.
ChildOutput run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the body registered as `name` in a fresh process of this test binary.
ChildOutput run_child(const std::string& name, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

int register_child(const char* name, int (*body)());

#define SARVIK_CHILD(name)                                     \
  static int name##_child_body();                              \
  [[maybe_unused]] static const int name##_child_registered =  \
      ::sarvik_test::register_child(#name, name##_child_body); \
  static int name##_child_body()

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

// The inline form: runs `body`, written in place inside the current test, in a fresh process of
// this test binary that runs only the current test up to this call. `env` adds variables.
struct ChildResult {
  int exit_code = -1;
  std::string err;
};
ChildResult run_in_child(const std::function<void()>& body,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// The lines of `text` that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);

}  // namespace sarvik_test
