#pragma once
// HTTP servers of the library for tests that need one running: a static server on a free port,
// listening before the test goes on.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sarvik.h"
#include "support/host.h"

namespace sarvik::test {

// Adds (or replaces) a virtual file of a server.
inline void add_file(::SarvikContext* ctx, SarvikHandle server, const std::string& name,
                     std::string_view content) {
  sarvik_add_virtual_file(ctx, server, name.c_str(),
                          reinterpret_cast<const std::uint8_t*>(content.data()),
                          static_cast<std::uint32_t>(content.size()));
}

// A static server on a free port of 127.0.0.1, serving `directory` (and virtual files), or only
// virtual files when there is none. It runs on a context of its own, or on `on` when given.
class StaticServer {
 public:
  explicit StaticServer(std::optional<std::string> directory = std::nullopt,
                        ::SarvikContext* on = nullptr)
      : ctx(on != nullptr ? on : own_.emplace().get()), port(free_port()) {
    std::string address = loopback_address(port);
    handle = directory ? sarvik_serve_static_http(ctx, address.c_str(), directory->c_str())
                       : sarvik_serve_http(ctx, address.c_str());
    EXPECT_TRUE(connect_when_ready(port).valid()) << "the static server does not listen";
  }
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  void add(const std::string& name, std::string_view content) const {
    add_file(ctx, handle, name, content);
  }
  std::string url(std::string_view path) const {
    return "http://" + loopback_address(port) + std::string(path);
  }

 private:
  // First member: a context of its own is there before the server starts, and goes after it.
  std::optional<Context> own_;

 public:
  ::SarvikContext* ctx;
  std::uint16_t port;
  SarvikHandle handle = SARVIK_INVALID_HANDLE;
};

}  // namespace sarvik::test
