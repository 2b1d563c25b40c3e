#pragma once
// Runs a piece of a test in a child process with extra environment variables and captures what
// it writes to stderr: the way to check log lines, which are read from the environment once per
// process when the first context starts.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sarvik_test {

struct ChildResult {
  int exit_code = -1;  // 128 + signal number when the child was killed by a signal
  std::string stderr_text;
};

// The child runs `body` and exits 0, or 1 if it threw. Bounded by `timeout_ms`: the child is
// killed after that.
ChildResult run_in_child(const std::function<void()>& body,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         int timeout_ms = 20000);

// The lines of `text` that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);

}  // namespace sarvik_test
