#pragma once
// Raw TCP: the loop that carries every established connection (client or accepted), and the
// tasks of TCP client and listener sockets. Bytes travel unframed; each read becomes one Binary.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "context/channels.h"
#include "context/idle_watch.h"
#include "context/result.h"

namespace sarvik::tcpfuncs {

// The most one read takes off the stream, and so the largest Binary a TCP socket delivers.
inline constexpr std::size_t kTcpReadSize = 65536;

// Once the host has closed a socket, how long the peer may take none of the bytes still owed to it
// before the connection is released all the same: a peer that stops reading would otherwise hold
// the connection, and its descriptor, for as long as it likes.
inline constexpr std::chrono::milliseconds kCloseStallLimit{1000};

// Carries one connection until it ends: announces it with Connect, writes what the host sends,
// forwards what arrives as Binary and reports how it ended (Disconnect, Error, or nothing when
// the host asked to close). Fails with "Channel TX Error" when the host side is gone. The stream
// stays the caller's, who closes it afterwards. While the host is behind (more than
// kHostBacklogHigh waiting for it) nothing is read, so the peer is slowed down by TCP itself.
boost::asio::awaitable<Status> tcp_poll_loop(boost::asio::ip::tcp::socket& stream,
                                             ReactorChannels ch);

// What the options text may change on a TCP connection (sarvik_open_tcp_ex,
// sarvik_listen_tcp_ex). The defaults are the plain sockets' behaviour.
struct TcpOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;  // clients only
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool nodelay = false;
  bool reuse_port = false;  // listeners only
};

// The task of a TCP client socket: connects to `address`, then runs the loop.
boost::asio::awaitable<void> tcp_client_task(std::string address, ReactorChannels ch,
                                             TcpOptions options = {});

// The task of a TCP listening socket: binds `address`, then accepts until the host closes it.
// Every accepted connection gets `options`.
boost::asio::awaitable<void> tcp_listener_task(std::string address, ReactorChannels ch,
                                               TcpOptions options = {});

// Sets TCP_NODELAY and starts the idle watch of a connection as `options` ask; the watch stops
// when the result goes.
std::optional<IdleWatch> apply_tcp_options(boost::asio::ip::tcp::socket& stream,
                                           const TcpOptions& options, const ReactorSender& tx);

// The task of one accepted connection: announces it on the listener through `listener_tx` with
// NewClient carrying `host` (the new socket's host ends), then runs the loop on `reactor`. The
// listener makes the new socket's channels, so that a failure of this task reaches that socket.
boost::asio::awaitable<void> accept_tcp(boost::asio::ip::tcp::socket stream,
                                        boost::asio::ip::tcp::endpoint peer,
                                        ReactorSender listener_tx, HostChannels host,
                                        ReactorChannels reactor, TcpOptions options = {});

}  // namespace sarvik::tcpfuncs
