#pragma once
// Address texts, as the host names a TCP endpoint: "1.2.3.4:80", "[::1]:80" or "host:port".
// Every connecting and listening socket of the library goes through here, so that all of them
// accept the same texts, fail with the same texts and open their sockets the same way
// (non-blocking and close-on-exec; listeners with SO_REUSEADDR and a backlog of 1024).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/result.h"

namespace sarvik {

inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address";
inline constexpr std::string_view kInvalidPortValue = "invalid port value";
inline constexpr std::string_view kNoAddress = "could not resolve to any address";
inline constexpr int kListenBacklog = 1024;

// An address text split into its parts. `literal` is set when the host is an IP address, which
// needs no resolver.
struct ParsedAddress {
  std::string host;
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::address> literal;
};

// Checks the form of an address text without resolving anything. Accepted: an IPv4 or host name
// part, a colon and a decimal port 0-65535 (digits only), or an IPv6 address in brackets, a colon
// and a port. A text without a colon, with an empty host, or with an unbracketed IPv6 address
// fails with "invalid socket address"; a bad port with "invalid port value".
Result<ParsedAddress> parse_address(std::string_view text);

// "1.2.3.4:80", "[::1]:80" or "host:port" -> endpoints; names resolved with getaddrinfo through
// run_blocking (never on the reactor). Fails with the texts of parse_address, "failed to lookup
// address information: {}" (the resolver's description), or "could not resolve to any address".
// Must be awaited on a reactor thread.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_address(
    std::string text);

// Tries the resolved endpoints in order; first success wins, else the last failure's text.
// Non-blocking, close-on-exec, no other options; no time limit beyond the system's own.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_address(std::string text);

// connect_address within a time limit (none when nullopt): fails with "Timed out" when the
// name is not resolved and connected by then. The abandoned attempt finishes in the background
// and its socket is closed.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_address_within(
    std::string text, std::optional<std::chrono::milliseconds> limit);

// How a listener shares its address. With `reuse_port`, SO_REUSEPORT: every socket of the same
// user that sets it may bind the same address, and the kernel spreads new connections over them
// (one context per core on one port). A socket without it still cannot bind a taken address.
struct BindOptions {
  bool reuse_port = false;
};

// Listener: non-blocking, close-on-exec, SO_REUSEADDR (and SO_REUSEPORT when asked), backlog
// 1024; the first endpoint that binds wins, else the last failure.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_address(
    std::string text, BindOptions how = {});

// Peer address text: "127.0.0.1:50432" / "[::1]:50432".
std::string address_text(const boost::asio::ip::tcp::endpoint& ep);

// The local end of a connection or the bound address of a listener, as address text; "" when
// the system cannot tell (the socket is closed).
std::string local_address_text(const boost::asio::ip::tcp::socket& s);
std::string local_address_text(const boost::asio::ip::tcp::acceptor& a);

// One accepted connection, or the error of accepting it.
struct Accepted {
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

// Waits until `acceptor` has a connection and accepts it non-blocking and close-on-exec (Asio's
// own accept gives inheritable descriptors). Calls done(Accepted) exactly once, on the reactor
// thread. The acceptor is shared with the pending call: closing it completes the call with
// operation_aborted, even when its readiness had already been reported.
void accept_stream(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                   std::function<void(Accepted)> done);

// Shuts down the writing side (ignoring failures) and closes the stream.
void close_stream(boost::asio::ip::tcp::socket& stream);

}  // namespace sarvik
