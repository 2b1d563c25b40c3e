// What the load client and the bare Asio peer share: the Asio and Beast names both are written
// with, and the descriptor limit that many connections need. Header-only, so that the peer still
// builds from Boost's headers alone.
#pragma once

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// As root, room for 50,000 connections and more; otherwise the soft limit raised to the hard one.
inline void raise_fd_limit() {
  rlimit want{1 << 18, 1 << 18};
  rlimit rl{};
  if (setrlimit(RLIMIT_NOFILE, &want) != 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}
