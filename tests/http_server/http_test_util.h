#pragma once
// Shared by the HTTP server suite: servers started through the C interface on free ports, curl
// and raw-socket clients, and a reader for the responses they got.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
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
#include "support/net.h"
#include "support/poll.h"

namespace http_test {

using namespace std::chrono_literals;
using sarvik_test::Family;
namespace bhttp = boost::beast::http;

inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kLogAll = "SARVIK_LOG=warn,sarvik::context::httpfuncs=debug";

// One response as a client received it. Header names are kept exactly as they came.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (boost::beast::iequals(n, name)) return v;
    }
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int c = 0;
    for (const auto& h : headers) c += boost::beast::iequals(h.first, name) ? 1 : 0;
    return c;
  }
};

// The responses in `bytes`, in order; `head` tells which of them answer a HEAD request (those
// carry no body whatever their content-length says). Stops at the first thing that is not a
// complete response.
inline std::vector<Response> parse_responses(std::string_view bytes, std::vector<bool> head = {}) {
  std::vector<Response> out;
  while (!bytes.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(16 * 1024 * 1024);
    if (out.size() < head.size() && head[out.size()]) parser.skip(true);
    boost::system::error_code ec;
    while (!parser.is_done() && !bytes.empty()) {
      std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) break;
        continue;
      }
      if (ec) break;
    }
    if (!parser.is_done()) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) break;
    }
    Response r;
    r.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = parser.get().body();
    out.push_back(std::move(r));
  }
  return out;
}

inline bool all_lower_case(const Response& r) {
  for (const auto& h : r.headers) {
    for (char c : h.first) {
      if (c >= 'A' && c <= 'Z') return false;
    }
  }
  return true;
}

// curl with the options every test wants: HTTP/1.1, no proxy from the environment, errors shown.
inline sarvik_test::ChildOutput curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {kCurl, "--http1.1", "--raw",      "--globoff", "--noproxy",
                                   "*",   "-sS",       "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return sarvik_test::run_program(argv, {}, 15s);
}

inline std::string url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Sends `request` on a fresh connection and reads until the server closes it.
inline std::string send_and_read(std::uint16_t port, std::string_view request,
                                 bool* eof = nullptr) {
  sarvik_test::Fd fd = sarvik_test::raw_connect(Family::V4, port);
  if (!fd.valid()) return {};
  sarvik_test::write_all(fd.get(), request);
  bool closed = false;
  std::string got = sarvik_test::read_to_eof(fd.get(), &closed);
  if (eof) *eof = closed;
  return got;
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
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sarvik_test::raw_connect(family, port).valid()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Waits until connections to the port are refused (true), or the deadline.
inline bool wait_refused(std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!sarvik_test::raw_connect(Family::V4, port).valid()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

inline void add_file(SarvikContext* ctx, SarvikHandle h, const std::string& name,
                     std::string_view content) {
  sarvik_add_virtual_file(ctx, h, name.c_str(), reinterpret_cast<const uint8_t*>(content.data()),
                          static_cast<uint32_t>(content.size()));
}

// A directory of its own under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sarvik-http-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void write(const std::string& relative, std::string_view content) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

// A context with one static server on a free port, listening before the test starts.
class StaticServer {
 public:
  explicit StaticServer(std::optional<std::string> directory = std::nullopt) {
    ctx = sarvik_init();
    port = sarvik_test::free_port(Family::V4);
    std::string address = "127.0.0.1:" + std::to_string(port);
    handle = directory ? sarvik_serve_static_http(ctx, address.c_str(), directory->c_str())
                       : sarvik_serve_http(ctx, address.c_str());
    EXPECT_TRUE(wait_listening(port));
  }
  ~StaticServer() { sarvik_shutdown(ctx); }
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  void add(const std::string& name, std::string_view content) {
    add_file(ctx, handle, name, content);
  }
  std::string url(std::string_view path) const { return http_test::url(port, path); }

  SarvikContext* ctx = nullptr;
  SarvikHandle handle = SARVIK_INVALID_HANDLE;
  std::uint16_t port = 0;
};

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
    port = sarvik_test::free_port(family);
    handle =
        sarvik_serve_dynamic_http(ctx, sarvik_test::address_of(family, port).c_str(), keep_alive);
    // The server says nothing when it listens: a probe connection shows it, and its client
    // socket comes and goes like any other.
    EXPECT_TRUE(wait_listening(port, family));
    SarvikHandle probe = next_client();
    EXPECT_EQ(sarvik_test::poll_until(ctx, probe, SARVIK_STATUS_CLOSED), SARVIK_STATUS_CLOSED);
    sarvik_close(ctx, probe);
  }
  ~DynamicServer() { sarvik_shutdown(ctx); }
  DynamicServer(const DynamicServer&) = delete;
  DynamicServer& operator=(const DynamicServer&) = delete;

  // The client socket of the next accepted connection, and its peer address text.
  SarvikHandle next_client(std::string* peer = nullptr) {
    if (sarvik_test::poll_until(ctx, handle, SARVIK_STATUS_OPEN_NEW_CLIENT) !=
        SARVIK_STATUS_OPEN_NEW_CLIENT) {
      return SARVIK_INVALID_HANDLE;
    }
    if (peer) *peer = sarvik_test::data(ctx, handle);
    return sarvik_get_connected_client_handle(ctx, handle);
  }

  // The next request's three messages on a client socket, or nothing when the socket ended (or
  // the deadline passed) first.
  std::optional<HostRequest> next_request(SarvikHandle client) {
    std::string parts[3];
    for (auto& part : parts) {
      if (sarvik_test::poll_event(ctx, client) != SARVIK_STATUS_OPEN_HAS_DATA) return std::nullopt;
      part = sarvik_test::data(ctx, client);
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
    return "http://" + sarvik_test::address_of(family, port) + std::string(path);
  }

  Family family;
  SarvikContext* ctx = nullptr;
  SarvikHandle handle = SARVIK_INVALID_HANDLE;
  std::uint16_t port = 0;
};

// Runs a blocking client (curl, a raw exchange) on a thread of its own while the test answers
// as the host.
template <class Fn>
auto in_background(Fn fn) {
  return std::async(std::launch::async, std::move(fn));
}

}  // namespace http_test
