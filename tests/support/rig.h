#pragma once
// A small rig for the reliability suites (faults, hostile input, stress) and the fuzz targets:
// raw loopback sockets with bounded waits, peer processes with a readiness line, a forked child
// with its own environment and limits, and the process's descriptor and memory figures.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sarvik.h"

namespace sarvik_test::rig {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  void close();
  // Closes with SO_LINGER 0: the peer sees a reset (RST) instead of an orderly end.
  void reset();
  // Ends the sending side (FIN) and keeps reading possible.
  void shutdown_write();

 private:
  int fd_ = -1;
};

// A port on 127.0.0.1 (or [::1]) that was free a moment ago, for servers that cannot report the
// port they bound.
std::uint16_t free_port(bool v6 = false);
std::string loopback_address(std::uint16_t port, bool v6 = false);

// A blocking listener on 127.0.0.1 and a port the system picks.
Socket listen_loopback(int backlog = 128);
std::uint16_t port_of(int fd);
Socket accept_within(int listener, std::chrono::milliseconds limit = 10s);

// A blocking connect to 127.0.0.1 / [::1]; invalid on failure.
Socket connect_to(std::uint16_t port, bool v6 = false);
// The same from a chosen source address 127.a.b.c (`source`, in host byte order): loopback
// peers that make many short connections spread them over many addresses, so that the server's
// TIME_WAIT entries never run out the ports of one address pair.
Socket connect_from(std::uint32_t source, std::uint16_t port);
// Connects until it succeeds or `limit` passes: the readiness signal for a server that sends no
// Connect (the HTTP servers). Each failed attempt waits a little before the next.
Socket connect_when_ready(std::uint16_t port, std::chrono::milliseconds limit = 10s);

bool send_all(int fd, std::string_view data);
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
// What is there to read right now, without waiting.
Drained recv_available(int fd);

// A program the test talks to: its stdout is read line by line (stderr is passed through), its
// stdin is a pipe, so a peer that reads stdin sees EOF when the test is gone. Killed when
// destroyed.
class Spawned {
 public:
  explicit Spawned(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& env = {});
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned();
  bool running() const { return pid_ > 0; }
  // The next stdout line that starts with `prefix`, or nullopt at the deadline or its end.
  std::optional<std::string> wait_line(std::string_view prefix,
                                       std::chrono::milliseconds limit = 10s);
  bool write_line(std::string_view line);
  // Waits for it to end; its exit status, or -1 when it was killed after `limit`.
  int wait(std::chrono::milliseconds limit = 10s);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// Runs a program to its end; its exit status (-1 when killed after `limit`) and its stdout and
// stderr together.
struct RunResult {
  int exit_code = -1;
  std::string output;
};
RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s);

// Runs `body` in a forked child with `env` set first; its exit status is body's result (-1 when
// killed after the limit, 128+N for signal N), with everything it wrote to stdout and stderr.
// Fork only while this process has no threads of its own (before the test's first context).
class Forked {
 public:
  explicit Forked(const std::function<int()>& body,
                  const std::vector<std::pair<std::string, std::string>>& env = {});
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  ~Forked();
  RunResult wait(std::chrono::milliseconds limit = 60s);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};
RunResult run_forked(const std::function<int()>& body,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     std::chrono::milliseconds limit = 60s);

// The python interpreter the peers are written for, and a peer script of tests/peers.
inline constexpr const char* kPython = "/usr/bin/python3";
std::string peer_path(std::string_view name);

// Open descriptors of this process, and its resident memory in bytes.
int open_fds();
// Open descriptors once the count has held still for 100 ms (or at `limit`): closes that the
// reactor is still carrying out are done by then.
int settled_fds(std::chrono::milliseconds limit = 5s);
// The descriptor numbers in use.
std::set<int> open_fd_numbers();
std::size_t resident_bytes();
// Raises the soft descriptor limit to `want` (or the hard limit if lower); the limit in force.
long raise_fd_limit(long want);

// Whether the build runs under AddressSanitizer or ThreadSanitizer (memory figures mean little
// there, and loads are scaled down).
bool under_sanitizer();
// `wait` made long enough for a ThreadSanitizer build, which slows every memory access of the
// reactor, the peers' threads and the test's own loops down many times (six times the wait
// there); `wait` itself in any other build.
std::chrono::milliseconds scaled_for_sanitizer(std::chrono::milliseconds wait);

// ---- the host side ----

// A context for one test, shut down when it goes (or earlier, by shutdown()).
class Context {
 public:
  Context() : c_(sarvik_init()) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { shutdown(); }
  operator SarvikContext*() const { return c_; }  // NOLINT: a context is what it holds
  void shutdown() {
    if (c_ != nullptr) sarvik_shutdown(std::exchange(c_, nullptr));
  }

 private:
  SarvikContext* c_;
};

// Updates `h` until it has a message (OPEN_HAS_DATA, OPEN_NEW_CLIENT) or ends; OPEN_IDLE or
// OPENING at the deadline.
SarvikStatus next_event(SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit = 10s);
// Updates `h` while it is OPENING: OPEN_IDLE once it announced itself (Connect), or how it ended.
SarvikStatus wait_open(SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit = 10s);
// The data slot as bytes.
std::string slot(SarvikContext* ctx, SarvikHandle h);

// Everything a socket delivered up to its end: its payloads, and ERROR or CLOSED with the slot's
// text (OPEN_IDLE / OPENING when it had not ended by the deadline).
struct Ending {
  std::vector<std::string> payloads;
  SarvikStatus status = SARVIK_STATUS_OPEN_IDLE;
  std::string text;
  std::string joined() const;
};
Ending until_end(SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit = 10s);

// The next client a listening socket accepted; the invalid handle when none came in time (or the
// listener ended).
SarvikHandle next_client(SarvikContext* ctx, SarvikHandle listener,
                         std::chrono::milliseconds limit = 10s);

// A WebSocket listener of the library on a free port, and raw clients through the handshake.
struct WsListener {
  SarvikContext* ctx;
  std::uint16_t port;
  SarvikHandle handle;
  std::uint32_t source = 0;  // when set, clients connect from this loopback address
  explicit WsListener(SarvikContext* ctx);
  // A raw client that completed the opening handshake, and its client socket on the host side
  // (invalid socket and handle when the handshake failed).
  std::pair<Socket, SarvikHandle> handshaken(std::string_view path = "/");
};

}  // namespace sarvik_test::rig
