#pragma once
// What the WebSocket suites share: the Python peer, its digests and fill payloads.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sarvik.h"
#include "support/child.h"
#include "support/host.h"
#include "support/process.h"

namespace sarvik::test {

// The peer's "digest" of a message: SHA-256 in hex.
inline std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The pattern of the peer's "fill SIZE": byte i is i % 251. Built by doubling a first period, so
// that tens of MiB take copies rather than a loop over every byte (slow under the sanitizers).
inline std::string fill(std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 251); ++i) {
    out += static_cast<char>(i);
  }
  while (out.size() < size) {
    // Whole periods only, so that the pattern goes on where the copy starts.
    std::size_t periods = out.size() / 251 * 251;
    out.append(out, 0, std::min(periods, size - out.size()));
  }
  return out;
}

// ws_peer.py in one of its modes.
inline std::vector<std::string> peer_argv(std::vector<std::string> args) {
  std::vector<std::string> argv = {kPython, peer_script("ws_peer.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A Python websockets server on 127.0.0.1 and a free port, taking one connection.
struct PeerServer {
  Process p;
  int port = 0;
  explicit PeerServer(std::vector<std::string> args = {}, const Environment& env = {})
      : p(peer_argv([&] {
            std::vector<std::string> a = {"server"};
            a.insert(a.end(), args.begin(), args.end());
            return a;
          }()),
          env) {
    auto line = p.read_line();
    if (line && line->starts_with("READY ")) port = std::stoi(line->substr(6));
  }
  std::string url(std::string_view path = "/", std::string_view scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

}  // namespace sarvik::test
