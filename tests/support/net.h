#pragma once
// Raw POSIX-socket peers for network tests: loopback only, every wait bounded. No GoogleTest here:
// the fuzz targets use these too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace sarvik::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Family { V4, V6 };

// "127.0.0.1" / "::1", and the library's address text for a port: "127.0.0.1:80" / "[::1]:80".
const char* loopback(Family f);
std::string loopback_address(std::uint16_t port, Family f = Family::V4);

// An owned descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket() { close(); }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void close();
  // Closes with SO_LINGER 0: the peer sees a reset (RST) instead of an orderly end.
  void close_with_reset();
  // Ends the sending side (FIN) and keeps reading possible.
  void shutdown_write();

 private:
  int fd_ = -1;
};

// A port on the loopback address that was free a moment ago (bound once, then released), for
// servers that cannot report the port they bound.
std::uint16_t free_port(Family f = Family::V4);

// A blocking listener on the loopback address and a port the system picks.
Socket listen_loopback(Family f = Family::V4, int backlog = 128);
// The local port of a socket.
std::uint16_t local_port(int fd);
// Accepts within `limit`; invalid on timeout.
Socket accept_within(int listener, std::chrono::milliseconds limit = 10s);

// A blocking connect to the loopback address; invalid on failure.
Socket connect_to(std::uint16_t port, Family f = Family::V4);
// The same from a chosen source address 127.a.b.c (`source`, in host byte order): loopback
// peers that make many short connections spread them over many addresses, so that the server's
// TIME_WAIT entries never run out the ports of one address pair.
Socket connect_from(std::uint32_t source, std::uint16_t port);
// A connect to 127.0.0.1 with a 4 KiB receive buffer, for a client that will not read for a
// while: what a server sends it backs up soon.
Socket connect_slow_reader(std::uint16_t port);
// Connects until it succeeds or `limit` passes: the readiness signal for a server that sends no
// Connect (the HTTP servers). Each failed attempt waits a little before the next.
Socket connect_when_ready(std::uint16_t port, std::chrono::milliseconds limit = 10s,
                          Family f = Family::V4);

// Waits until fd is readable (for a listener: a connection waits to be accepted).
bool wait_readable(int fd, std::chrono::milliseconds limit = 10s);

bool send_all(int fd, std::string_view data);
// Reads until `n` bytes (never more), the end of the stream, an error or the deadline.
std::string recv_exactly(int fd, std::size_t n, std::chrono::milliseconds limit = 10s);
// Reads until `done(bytes so far)` holds, the stream ends or errs, or the deadline.
std::string recv_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit = 10s);
// Reads until the peer ends the stream (eof), it fails (reset) or the deadline.
struct Drained {
  std::string bytes;
  bool eof = false;
  bool reset = false;
};
Drained recv_to_end(int fd, std::chrono::milliseconds limit = 10s);
// The same: the bytes, and in *eof whether the peer ended the stream.
std::string recv_to_end(int fd, bool* eof, std::chrono::milliseconds limit = 10s);
// What is there to read right now, without waiting.
Drained recv_available(int fd);

// A raw server for one client of the library: a thread accepts one connection on a loopback
// listener (within 10 s), reads until the client's request head has ended (within 10 s) and hands
// the connection and what it read (the head, and anything that came with it) to `serve`, which
// answers as the test wants. Going, it waits for `serve` to return.
class OneClientServer {
 public:
  using Serve = std::function<void(Socket& connection, const std::string& head)>;
  explicit OneClientServer(Serve serve);
  OneClientServer(const OneClientServer&) = delete;
  OneClientServer& operator=(const OneClientServer&) = delete;
  ~OneClientServer() { join(); }
  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port><path>".
  std::string ws_url(std::string_view path = "/") const;
  // Waits for `serve` to return.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Socket listener_;
  std::uint16_t port_;
  std::thread thread_;
};

}  // namespace sarvik::test
