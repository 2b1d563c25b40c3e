#pragma once
// Driving the library the way a host does: a context per test, polling a handle until a status
// or a deadline, the data slot as bytes, everything a socket delivered up to its end, and the
// process's descriptor and memory figures. No GoogleTest here: the fuzz targets use these too.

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
#include "support/net.h"

namespace sarvik::test {

inline constexpr std::chrono::milliseconds kDefaultWait = 10s;

// A context for one test, shut down when it goes (or earlier, by shutdown()).
class Context {
 public:
  Context() : c_(sarvik_init()) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { shutdown(); }
  operator ::SarvikContext*() const { return c_; }  // NOLINT: a context is what it holds
  ::SarvikContext* get() const { return c_; }
  void shutdown() {
    if (c_ != nullptr) sarvik_shutdown(std::exchange(c_, nullptr));
  }

 private:
  ::SarvikContext* c_;
};

// Updates `h` until it returns `want`, it ends (ERROR, CLOSED, INVALID_HANDLE) or the deadline
// passes; returns the last status.
SarvikStatus poll_until(::SarvikContext* ctx, SarvikHandle h, SarvikStatus want,
                        std::chrono::milliseconds limit = kDefaultWait);

// Updates `h` until it has a message (OPEN_HAS_DATA, OPEN_NEW_CLIENT) or ends; OPEN_IDLE or
// OPENING at the deadline.
SarvikStatus next_event(::SarvikContext* ctx, SarvikHandle h,
                        std::chrono::milliseconds limit = kDefaultWait);
// Updates `h` while it is OPENING: OPEN_IDLE once it announced itself (Connect), or how it ended.
SarvikStatus wait_open(::SarvikContext* ctx, SarvikHandle h,
                       std::chrono::milliseconds limit = kDefaultWait);

// The data slot's bytes.
std::string slot(::SarvikContext* ctx, SarvikHandle h);

// The next message of `h`: its bytes, or nullopt when the socket reported anything else (an
// end, a new client, or nothing before the deadline).
std::optional<std::string> next_data(::SarvikContext* ctx, SarvikHandle h,
                                     std::chrono::milliseconds limit = kDefaultWait);

// Reads OPEN_HAS_DATA payloads until `n` bytes arrived in all (or an end / the deadline).
std::string read_bytes(::SarvikContext* ctx, SarvikHandle h, std::size_t n,
                       std::chrono::milliseconds limit = kDefaultWait);

// Everything a socket delivered up to its end: its payloads, and ERROR or CLOSED with the slot's
// text (OPEN_IDLE / OPENING when it had not ended by the deadline).
struct Ending {
  std::vector<std::string> payloads;
  SarvikStatus status = SARVIK_STATUS_OPEN_IDLE;
  std::string text;
  bool saw_open = false;  // OPEN_IDLE was seen: Connect arrived
  std::string joined() const;
  bool closed() const { return status == SARVIK_STATUS_CLOSED; }
  // The error text when it ended with ERROR.
  std::optional<std::string> error() const {
    if (status != SARVIK_STATUS_ERROR) return std::nullopt;
    return text;
  }
};
Ending until_end(::SarvikContext* ctx, SarvikHandle h,
                 std::chrono::milliseconds limit = kDefaultWait);

// The next client a listening socket accepted; the invalid handle when none came in time (or the
// listener ended).
SarvikHandle next_client(::SarvikContext* ctx, SarvikHandle listener,
                         std::chrono::milliseconds limit = kDefaultWait);

// A TCP listener of the library on a free port, and raw clients connected through it.
struct TcpListener {
  ::SarvikContext* ctx;
  std::uint16_t port;
  SarvikHandle handle;
  bool open = false;  // it announced itself (Connect) in time
  // `options`: the options text of sarvik_listen_tcp_ex.
  explicit TcpListener(::SarvikContext* ctx, const char* options = "");
  // A raw client connected to the listener, and its client socket on the host side (invalid
  // socket or handle when either failed).
  std::pair<Socket, SarvikHandle> connected();
};

// A WebSocket listener of the library on a free port, and raw clients through the handshake.
struct WsListener {
  ::SarvikContext* ctx;
  std::uint16_t port;
  SarvikHandle handle;
  bool open = false;         // it announced itself (Connect) in time
  std::uint32_t source = 0;  // when set, clients connect from this loopback address
  // `options`: the options text of sarvik_listen_ws_ex.
  explicit WsListener(::SarvikContext* ctx, const char* options = "");
  // A raw client that completed the opening handshake, and its client socket on the host side
  // (invalid socket and handle when the handshake failed). `extra`: more request header lines,
  // each ending in "\r\n"; `answer`, when given, receives the server's answer head.
  std::pair<Socket, SarvikHandle> handshaken(std::string_view path = "/",
                                             std::string_view extra = "",
                                             std::string* answer = nullptr);
};

// The host of a dynamic HTTP server: takes every client socket and answers each whole request
// (its three messages: request line, headers, body) with `answer`; closes and counts the client
// sockets that end.
struct DynamicHost {
  struct Answer {
    std::string status = "200";
    std::string headers;
    std::string body = "ok";
  };
  ::SarvikContext* ctx;
  SarvikHandle server;
  Answer answer = {};
  // When set, sees each request line.
  std::function<void(const std::string&)> on_request_line = {};
  std::vector<SarvikHandle> clients = {};
  std::vector<int> parts = {};  // per client: messages of the request in progress
  int ended = 0;                // client sockets whose connection ended
  int cut_short = 0;            // of those, ended in the middle of a request's messages
  // Takes new clients, answers what came, drops the ended ones; never waits.
  void step();
  // Steps until `n` client sockets have ended in all (false at the deadline).
  bool until_ended(int n, std::chrono::milliseconds limit = kDefaultWait);
};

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

}  // namespace sarvik::test
