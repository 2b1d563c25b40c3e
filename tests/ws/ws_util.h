#pragma once
// What the WebSocket suites share: a context per test, the Python peer, hex payloads.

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
#include "support/peer.h"
#include "support/poll.h"

namespace ws_test {

using namespace std::chrono_literals;
using sarvik_test::Peer;

struct Context {
  SarvikContext* c = sarvik_init();
  Context() = default;
  Context(const Context&) = delete;
  ~Context() { sarvik_shutdown(c); }
  operator SarvikContext*() const { return c; }  // NOLINT: a context is what it holds
};

inline std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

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
  std::vector<std::string> argv = {sarvik_test::kPython, sarvik_test::peer_script("ws_peer.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A Python websockets server on 127.0.0.1 and a free port, taking one connection.
struct PeerServer {
  Peer p;
  int port = 0;
  explicit PeerServer(std::vector<std::string> args = {}, std::vector<std::string> env = {})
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

// The next message of `h`: its bytes, or nullopt when the socket reported anything else
// (an end, or nothing before the deadline).
inline std::optional<std::string> next_data(
    SarvikContext* c, SarvikHandle h,
    std::chrono::milliseconds limit = sarvik_test::kDefaultWait) {
  if (sarvik_test::poll_event(c, h, limit) != SARVIK_STATUS_OPEN_HAS_DATA) return std::nullopt;
  return sarvik_test::data(c, h);
}

// Polls `h` until it ends; the final status, with the error text (if any) in *text.
inline SarvikStatus final_status(SarvikContext* c, SarvikHandle h, std::string* text = nullptr,
                                 std::chrono::milliseconds limit = sarvik_test::kDefaultWait) {
  SarvikStatus s = sarvik_test::poll_event(c, h, limit);
  while (s == SARVIK_STATUS_OPEN_HAS_DATA) s = sarvik_test::poll_event(c, h, limit);
  if (text != nullptr) *text = sarvik_test::data(c, h);
  return s;
}

}  // namespace ws_test

