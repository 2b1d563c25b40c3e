#pragma once
// Peers and helpers shared by the request tests.

#include <gtest/gtest.h>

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

}  // namespace sarvik::test
