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
#include "support/host.h"
#include "support/process.h"

namespace sarvik::test {

// tests/peers/http_peer.py on a port of its own; its stderr joins the lines it reports.
struct HttpPeer {
  explicit HttpPeer(std::vector<std::string> extra = {})
      : proc(args(std::move(extra)), {}, Process::Stderr::kMerged) {
    auto ready = proc.wait_line("READY ");
    if (!ready) throw std::runtime_error("http peer did not start");
    port = static_cast<unsigned>(std::stoul(ready->substr(6)));
  }
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{kPython, peer_script("http_peer.py")};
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

}  // namespace sarvik::test
