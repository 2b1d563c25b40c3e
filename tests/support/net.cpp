/*
 * Opens, connects, reads and closes plain TCP sockets on the loopback address, so that a test can
 * play the peer of the library. Functions that make a connection or a listener return an owning
 * `Socket`, invalid on failure, and build their address through one helper. The reading functions
 * turn their limit into a fixed deadline once and then alternate between waiting for readability
 * and a single `recv`, so interrupted or partial reads do not extend the time allowed.
 * `OneClientServer` puts these pieces together on a thread of its own: accept, read the head, hand
 * over to the test's callback.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/wait.h"

namespace sarvik::test {
namespace {

// Fills `ss` for either family and returns the length of the address actually written, which
// `bind` and `connect` need in place of the size of the whole storage. Port 0 asks the system to
// choose one when binding.
socklen_t loopback_addr(std::uint16_t port, Family f, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (f == Family::V4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_addr = in6addr_loopback;
  return sizeof *a;
}

Socket new_socket(Family f) {
  // Close-on-exec keeps the descriptor out of programs the process may start. A failed `socket`
  // call gives -1, hence an invalid `Socket`, which callers test before use.
  return Socket(::socket(f == Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

}  // namespace

const char* loopback(Family f) { return f == Family::V4 ? "127.0.0.1" : "::1"; }

std::string loopback_address(std::uint16_t port, Family f) {
  return (f == Family::V4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  // `fd_` is already -1 when the system call runs, so a second `close`, or the destructor after
  // it, does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Socket::close_with_reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a timeout of zero seconds makes `close` drop unsent data and reset
  // the connection.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Socket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::uint16_t free_port(Family f) {
  Socket s = new_socket(f);
  sockaddr_storage ss;
  socklen_t len = loopback_addr(0, f, ss);
  if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
  // The port is read before `s` is destroyed and thereby releases it. A result of 0 means failure.
  return local_port(s.fd());
}

Socket listen_loopback(Family f, int backlog) {
  Socket s = new_socket(f);
  sockaddr_storage ss;
  socklen_t len = loopback_addr(0, f, ss);
  if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(s.fd(), backlog) != 0) {
    return Socket();
  }
  return s;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Socket accept_within(int listener, std::chrono::milliseconds limit) {
  // The listener blocks, so `accept4` is called only once a connection is waiting; otherwise the
  // limit would not hold.
  if (!wait_fd(listener, POLLIN, Clock::now() + limit)) return Socket();
  return Socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

Socket connect_to(std::uint16_t port, Family f) {
  Socket s = new_socket(f);
  sockaddr_storage ss;
  socklen_t len = loopback_addr(port, f, ss);
  if (!s.valid() || ::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Socket();
  }
  return s;
}

Socket connect_from(std::uint32_t source, std::uint16_t port) {
  Socket s = new_socket(Family::V4);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // The port stays 0, so the system picks the source port. A `source` of 0x7F000002 connects from
  // 127.0.0.2.
  from.sin_addr.s_addr = htonl(source);
  sockaddr_storage to;
  socklen_t len = loopback_addr(port, Family::V4, to);
  if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), len) != 0) {
    return Socket();
  }
  return s;
}

Socket connect_slow_reader(std::uint16_t port) {
  Socket s = new_socket(Family::V4);
  int small = 4096;
  sockaddr_storage to;
  socklen_t len = loopback_addr(port, Family::V4, to);
  // The buffer has to be set before `connect`, because the receive window is first offered during
  // the handshake.
  if (!s.valid() || ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
      ::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), len) != 0) {
    return Socket();
  }
  return s;
}

// Makes at least one attempt, even with a limit of zero, and uses a fresh socket for each one.
// After the deadline it returns the last, invalid, socket.
Socket connect_when_ready(std::uint16_t port, std::chrono::milliseconds limit, Family f) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    Socket s = connect_to(port, f);
    if (s.valid() || Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(2ms);
  }
}

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  return wait_fd(fd, POLLIN, Clock::now() + limit);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // `send` may take just part of the data, so the loop goes on with the rest. `MSG_NOSIGNAL`
    // turns a write to a closed connection into an error return instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string recv_exactly(int fd, std::size_t n, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string out;
  char buf[65536];
  while (out.size() < n && wait_fd(fd, POLLIN, deadline)) {
    // Asks for no more than is still missing, so bytes beyond `n` stay in the socket for the next
    // read.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::string recv_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string out;
  char buf[65536];
  // `done` is asked before the first wait too, so a condition that holds for the empty string
  // returns at once. The result may run past the point that satisfied it, since a read takes
  // whatever has arrived.
  while (!done(out) && wait_fd(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// At the deadline both flags stay false, which tells a silent peer from one that ended or reset
// the stream.
Drained recv_to_end(int fd, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Drained d;
  char buf[65536];
  while (wait_fd(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) d.eof = true;
    if (n < 0) d.reset = true;
    if (n <= 0) break;
    d.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return d;
}

std::string recv_to_end(int fd, bool* eof, std::chrono::milliseconds limit) {
  Drained d = recv_to_end(fd, limit);
  *eof = d.eof;
  return std::move(d.bytes);
}

Drained recv_available(int fd) {
  Drained d;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) d.eof = true;
    // Having nothing to read now is the normal way out and sets neither flag.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) d.reset = true;
    if (n <= 0) break;
    d.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return d;
}

// The socket is already listening when the constructor returns, so a client may connect before the
// thread reaches its accept. `port_` is derived from `listener_`, which must therefore stay
// declared before it. The thread uses `this`, which holds because the class cannot be copied and
// its destructor joins first.
OneClientServer::OneClientServer(Serve serve)
    : listener_(listen_loopback()), port_(local_port(listener_.fd())) {
  thread_ = std::thread([this, serve = std::move(serve)] {
    Socket s = accept_within(listener_.fd());
    // With no client in time `serve` is not called, and `join` still returns.
    if (!s.valid()) return;
    std::string head = recv_until(
        s.fd(), [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
    // `serve` also runs when the head is incomplete, after a timeout or an early end, so it may be
    // given a partial or empty `head`. The connection closes after it returns, unless it released
    // the descriptor.
    serve(s, head);
  });
}

std::string OneClientServer::ws_url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace sarvik::test
