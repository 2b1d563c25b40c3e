#pragma once
// Plain POSIX-socket peers for network tests, on loopback only, with bounded waits.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace sarvik_test {

enum class Family { V4, V6 };

// "127.0.0.1" / "::1", and the library's address text for a port: "127.0.0.1:80" / "[::1]:80".
const char* loopback(Family f);
std::string address_of(Family f, std::uint16_t port);

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A blocking listener on the loopback address, on a port the system picks.
Fd raw_listen(Family f, int backlog = 64);
std::uint16_t local_port(int fd);
// A blocking connect to the loopback address; invalid on failure.
Fd raw_connect(Family f, std::uint16_t port);
// Accepts within `limit`; invalid on timeout.
Fd raw_accept(int listener, std::chrono::milliseconds limit = std::chrono::seconds(10));
// A port on which nothing listens right now (bound once, then released).
std::uint16_t free_port(Family f);

// Waits until fd is readable (for a listener: a connection waits to be accepted).
bool wait_readable(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

bool write_all(int fd, std::string_view data);
// Reads until `n` bytes, the end of the stream, an error or the deadline.
std::string read_exactly(int fd, std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
// Reads until the peer closes (sets *eof) or the deadline.
std::string read_to_eof(int fd, bool* eof,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
// Closes with SO_LINGER 0, so the peer gets a reset instead of an orderly end.
void close_with_reset(Fd& fd);

}  // namespace sarvik_test
