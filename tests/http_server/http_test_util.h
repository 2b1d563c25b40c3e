#pragma once
// Shared by the HTTP server suite: a dynamic server started through the C interface on a free
// port, curl and raw-socket clients.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sarvik.h"
#include "support/child.h"
#include "support/files.h"
#include "support/host.h"
#include "support/http.h"
#include "support/wire.h"

namespace sarvik::test {

inline constexpr const char* kCurl = "/usr/bin/curl";
inline const Environment kLogAll = {{"SARVIK_LOG", "warn,sarvik::context::httpfuncs=debug"}};

inline bool all_lower_case(const Response& r) {
  for (const auto& h : r.headers) {
    for (char c : h.first) {
      if (c >= 'A' && c <= 'Z') return false;
    }
  }
  return true;
}

// curl with the options every test wants: HTTP/1.1, no proxy from the environment, errors shown.
inline ProgramOutput curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {kCurl, "--http1.1", "--raw",      "--globoff", "--noproxy",
                                   "*",   "-sS",       "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, {}, 15s);
}

inline std::string url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Sends `request` on a fresh connection and reads until the server closes it.
inline std::string send_and_read(std::uint16_t port, std::string_view request,
                                 bool* eof = nullptr) {
  Socket s = connect_to(port);
  if (!s.valid()) return {};
  send_all(s.fd(), request);
  Drained got = recv_to_end(s.fd());
  if (eof) *eof = got.eof;
  return got.bytes;
}

inline std::string get_request(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
         std::string(extra) + "\r\n";
}

// One GET on a fresh connection, through a raw socket.
inline std::optional<Response> raw_get(std::uint16_t port, std::string_view path) {
  auto r = parse_responses(send_and_read(port, get_request(path)));
  if (r.size() != 1) return std::nullopt;
  return r[0];
}

// Waits until the server answers `path` with `status` (and `body`, when given): the host's
// virtual-file changes reach the server's table asynchronously.
inline bool wait_served(std::uint16_t port, std::string_view path, int status,
                        std::optional<std::string> body = std::nullopt) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = raw_get(port, path);
    if (r && r->status == status && (!body || r->body == *body)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Waits until something accepts connections on the port (true), or the deadline.
inline bool wait_listening(std::uint16_t port, Family family = Family::V4) {
  return connect_when_ready(port, 10s, family).valid();
}

// Waits until connections to the port are refused (true), or the deadline.
inline bool wait_refused(std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!connect_to(port).valid()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The three messages of one request on a dynamic server's client socket.
struct HostRequest {
  std::string line;
  std::string headers;
  std::string body;
};

// A context with one dynamic server on a free port. The host side is driven by the test.
class DynamicServer {
 public:
  explicit DynamicServer(bool keep_alive, Family family = Family::V4) : family(family) {
    ctx = sarvik_init();
    port = free_port(family);
    handle = sarvik_serve_dynamic_http(ctx, loopback_address(port, family).c_str(), keep_alive);
    // The server says nothing when it listens: a probe connection shows it, and its client
    // socket comes and goes like any other.
    EXPECT_TRUE(wait_listening(port, family));
    SarvikHandle probe = next_client();
    EXPECT_EQ(poll_until(ctx, probe, SARVIK_STATUS_CLOSED), SARVIK_STATUS_CLOSED);
    sarvik_close(ctx, probe);
  }
  ~DynamicServer() { sarvik_shutdown(ctx); }
  DynamicServer(const DynamicServer&) = delete;
  DynamicServer& operator=(const DynamicServer&) = delete;

  // The client socket of the next accepted connection, and its peer address text.
  SarvikHandle next_client(std::string* peer = nullptr) {
    if (poll_until(ctx, handle, SARVIK_STATUS_OPEN_NEW_CLIENT) != SARVIK_STATUS_OPEN_NEW_CLIENT) {
      return SARVIK_INVALID_HANDLE;
    }
    if (peer) *peer = slot(ctx, handle);
    return sarvik_get_connected_client_handle(ctx, handle);
  }

  // The next request's three messages on a client socket, or nothing when the socket ended (or
  // the deadline passed) first.
  std::optional<HostRequest> next_request(SarvikHandle client) {
    std::string parts[3];
    for (auto& part : parts) {
      if (next_event(ctx, client) != SARVIK_STATUS_OPEN_HAS_DATA) return std::nullopt;
      part = slot(ctx, client);
    }
    return HostRequest{parts[0], parts[1], parts[2]};
  }

  void answer(SarvikHandle client, const std::string& status, const std::string& headers,
              const std::string& body) {
    sarvik_send(ctx, client, status.c_str());
    sarvik_send(ctx, client, headers.c_str());
    sarvik_send_binary(ctx, client, reinterpret_cast<const uint8_t*>(body.data()),
                       static_cast<uint32_t>(body.size()));
  }

  std::string url(std::string_view path) const {
    return "http://" + loopback_address(port, family) + std::string(path);
  }

  Family family;
  ::SarvikContext* ctx = nullptr;
  SarvikHandle handle = SARVIK_INVALID_HANDLE;
  std::uint16_t port = 0;
};

// Runs a blocking client (curl, a raw exchange) on a thread of its own while the test answers
// as the host.
template <class Fn>
auto in_background(Fn fn) {
  return std::async(std::launch::async, std::move(fn));
}

}  // namespace sarvik::test
