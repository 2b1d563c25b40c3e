#pragma once
// Peer processes and child runs for tests: start a program with a pipe on its output and wait for
// its lines with a deadline; run a piece of the test in a forked child and collect its stderr
// (for log checks: the logger reads its filter when the child's first context starts).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarvik_test {

// A port on 127.0.0.1 that was free a moment ago, for peers that cannot pick their own.
unsigned short free_port();

// A started program. Its stdout and stderr go to one pipe, read line by line; its stdin is a pipe
// too, so a peer that reads it sees EOF when the test goes away. Ended (SIGTERM, then SIGKILL)
// when destroyed.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool running() const { return pid_ > 0; }
  // The next line that contains `needle`, or nullopt at the deadline or the end of the output.
  std::optional<std::string> wait_line(const std::string& needle,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
};

}  // namespace sarvik_test
