#pragma once
// Peers and helpers shared by the request tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sarvik.h"
#include "support/poll.h"
#include "support/process.h"

namespace sarvik_test {

using namespace std::chrono_literals;

inline const std::string kPeer = std::string(SARVIK_TEST_PEERS_DIR) + "/http_peer.py";

// What the host saw on a request socket, up to its end.
struct Seen {
  std::vector<std::string> data;  // the OPEN_HAS_DATA payloads, in order
  std::optional<std::string> error;
  bool closed = false;
};

inline Seen collect(SarvikContext* c, SarvikHandle h, std::chrono::milliseconds limit = 10s) {
  Seen seen;
  for (;;) {
    SarvikStatus s = poll_event(c, h, limit);
    if (s == SARVIK_STATUS_OPEN_HAS_DATA) {
      seen.data.push_back(data(c, h));
    } else if (s == SARVIK_STATUS_ERROR) {
      seen.error = data(c, h);
      return seen;
    } else {
      seen.closed = s == SARVIK_STATUS_CLOSED;
      return seen;
    }
  }
}

struct Peer {
  explicit Peer(std::vector<std::string> extra = {}) : proc(args(std::move(extra))) {
    auto ready = proc.wait_line("READY ");
    if (!ready) throw std::runtime_error("http peer did not start");
    port = static_cast<unsigned>(std::stoul(ready->substr(6)));
  }
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{"/usr/bin/python3", kPeer};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string url(const std::string& path, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port) + path;
  }
  Process proc;
  unsigned port = 0;
};

// Sets environment variables for the lifetime of the guard (no request may be in flight while
// it changes them: the reactor reads them when a request starts).
class EnvGuard {
 public:
  explicit EnvGuard(std::map<std::string, std::string> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace sarvik_test
