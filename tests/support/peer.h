#pragma once
// A peer program that a test talks to while it runs: commands on its stdin, one reply line at a
// time from its stdout (its stderr goes to the test's). Used for the Python peers.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarvik_test {

class Peer {
 public:
  // Starts argv[0] (a path) with argv and the current environment plus `env` ("NAME=value"
  // items, replacing variables of the same name; "NAME" alone removes it).
  explicit Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Kills the program if it still runs, and reaps it.
  ~Peer();

  bool running() const { return pid_ > 0; }

  // The next line of its stdout without the newline; nullopt at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Writes `line` and a newline to its stdin.
  bool write_line(std::string_view line);
  void close_stdin();
  // Waits for it to end; its exit status, or -1 when it had to be killed after `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // its stdin
  int out_ = -1;  // its stdout
  std::string pending_;
};

// The Python interpreter the peers are written for, and a peer script's path.
inline constexpr const char* kPython = "/usr/bin/python3";
std::string peer_script(std::string_view name);

}  // namespace sarvik_test
