// Bare Asio / Beast servers on one thread, the reference for what a single reactor can do.
//
//   asio_peer MODE PORT [THREADS]
//
//   asio_peer tcp  PORT   TCP echo: one read of at most 64 KiB, then one write of it back
//   asio_peer bulk PORT   TCP sink: reads an 8-byte little-endian length, then that many bytes,
//                         then answers the byte 'K'
//   asio_peer ws   PORT   WebSocket echo (Beast), each message sent back with its own type
//   asio_peer http PORT   HTTP/1.1 (Beast), every request answered 200 with a short body
//
// With THREADS > 1, each thread runs an io_context of its own with its own listener on the port
// (SO_REUSEPORT): the kernel spreads the connections, as with one library context per core.

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio_common.h"

namespace http = beast::http;

namespace {

awaitable<void> tcp_echo(tcp::socket sock) {
  std::vector<char> buf(65536);
  try {
    for (;;) {
      size_t n = co_await sock.async_read_some(asio::buffer(buf), use_awaitable);
      co_await asio::async_write(sock, asio::buffer(buf.data(), n), use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

awaitable<void> tcp_sink(tcp::socket sock) {
  std::vector<uint8_t> buf(65536);
  try {
    uint8_t header[8];
    co_await asio::async_read(sock, asio::buffer(header), use_awaitable);
    uint64_t want = 0;
    for (int i = 0; i < 8; ++i) want |= static_cast<uint64_t>(header[i]) << (8 * i);
    for (uint64_t got = 0; got < want;) {
      got += co_await sock.async_read_some(asio::buffer(buf), use_awaitable);
    }
    co_await asio::async_write(sock, asio::buffer("K", 1), use_awaitable);
    // Wait for the client to close.
    co_await sock.async_read_some(asio::buffer(buf), use_awaitable);
  } catch (const std::exception&) {
  }
}

awaitable<void> ws_echo(tcp::socket sock) {
  try {
    websocket::stream<tcp::socket> ws(std::move(sock));
    co_await ws.async_accept(use_awaitable);
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      co_await ws.async_read(buf, use_awaitable);
      ws.text(ws.got_text());
      co_await ws.async_write(buf.data(), use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

awaitable<void> http_dynamic(tcp::socket sock) {
  try {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(sock, buf, req, use_awaitable);
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.keep_alive(req.keep_alive());
      res.body() = "hello world";
      res.prepare_payload();
      co_await http::async_write(sock, res, use_awaitable);
      if (!res.keep_alive()) break;
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
  } catch (const std::exception&) {
  }
}

awaitable<void> listen(tcp::acceptor& acc, std::string mode) {
  for (;;) {
    tcp::socket sock = co_await acc.async_accept(use_awaitable);
    // Nagle stays on, as in the library's servers.
    auto ex = acc.get_executor();
    if (mode == "tcp")
      asio::co_spawn(ex, tcp_echo(std::move(sock)), asio::detached);
    else if (mode == "bulk")
      asio::co_spawn(ex, tcp_sink(std::move(sock)), asio::detached);
    else if (mode == "ws")
      asio::co_spawn(ex, ws_echo(std::move(sock)), asio::detached);
    else
      asio::co_spawn(ex, http_dynamic(std::move(sock)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: asio_peer tcp|bulk|ws|http PORT [THREADS]\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode != "tcp" && mode != "bulk" && mode != "ws" && mode != "http") return 2;
  const int threads = argc == 4 ? std::max(1, std::stoi(argv[3])) : 1;
  raise_fd_limit();
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(argv[2])));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<tcp::acceptor>> accs;
  for (int t = 0; t < threads; ++t) {
    auto& io = *ios.emplace_back(std::make_unique<asio::io_context>(1));
    auto& acc = *accs.emplace_back(std::make_unique<tcp::acceptor>(io));
    acc.open(ep.protocol());
    acc.set_option(tcp::acceptor::reuse_address(true));
    if (threads > 1) {
      int one = 1;
      ::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    acc.bind(ep);
    acc.listen(1024);
    asio::co_spawn(io, listen(acc, mode), asio::detached);
  }
  asio::signal_set sigs(*ios[0], SIGINT, SIGTERM);
  sigs.async_wait([&](auto, int) {
    for (auto& io : ios) io->stop();
  });
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back([&io = *ios[t]] { io.run(); });
  ios[0]->run();
  for (auto& t : others) t.join();
}
