#pragma once
// WebSocket connections: the loop that carries every established connection (client or accepted,
// plain or TLS), the client and listener tasks, and the table that turns failures into the texts
// the host receives.
//
// Beast is heavy to instantiate, so the loop exists for exactly two stream types, both
// instantiated once in ws_poll_loop.cpp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "context/channels.h"
#include "context/result.h"

namespace sarvik::wsfuncs {

// The TCP socket under every WebSocket. Its own type only so that the WebSocket teardown below
// is the one Beast picks for it.
class WsSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit WsSocket(boost::asio::ip::tcp::socket&& s)
      : boost::asio::ip::tcp::socket(std::move(s)) {}
};

// Ends the TCP connection at once, once the close frames are through (or the connection
// failed). Beast's own teardown first waits for the peer to end its side (over TLS, for its
// close_notify), so a peer that broke the protocol and then kept the connection open and silent
// would hold back the host's Error, and the task, for ever.
template <class Handler>
void async_teardown(boost::beast::role_type, WsSocket& s, Handler&& handler) {
  boost::system::error_code ignored;
  s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  s.close(ignored);
  boost::asio::post(s.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                     boost::system::error_code{}));
}

template <class Handler>
void async_teardown(boost::beast::role_type role, boost::asio::ssl::stream<WsSocket>& s,
                    Handler&& handler) {
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using PlainStream = boost::beast::websocket::stream<WsSocket>;
using TlsStream = boost::beast::websocket::stream<boost::asio::ssl::stream<WsSocket>>;

// The protocol layer's usual limit for one incoming message (Beast's own default is 16 MiB).
inline constexpr std::size_t kMessageMax = 64 * 1024 * 1024;

inline constexpr std::string_view kChannelTxError = "Channel TX Error";

// Settings shared by every stream before its handshake: the message limit, one frame per
// outgoing message, and no header beyond those the handshake needs.
template <class Stream>
void configure_stream(Stream& ws);

// Runs an established connection until it ends, then sends our close frame and releases it.
template <class Stream>
boost::asio::awaitable<void> websocket_poll_loop(Stream ws, ReactorChannels ch);

// The loop proper. Fails only with "Channel TX Error", when the host side is gone.
template <class Stream>
boost::asio::awaitable<Status> websocket_poll_loop_inner(ReactorChannels ch, Stream& ws);

extern template void configure_stream(PlainStream&);
extern template void configure_stream(TlsStream&);
extern template boost::asio::awaitable<void> websocket_poll_loop(PlainStream, ReactorChannels);
extern template boost::asio::awaitable<void> websocket_poll_loop(TlsStream, ReactorChannels);

// The host's text for a failure of the protocol layer, of HTTP in the handshake, of TLS or of the
// connection. `http_status` is the server's answer when a client handshake was declined.
std::string ws_error_text(const boost::system::error_code& ec, unsigned http_status = 0);

// Text for a failed read of an open connection: the stream ending without a close frame (TCP
// end, or TLS end without close_notify) is a protocol error, the rest as ws_error_text.
std::string ws_read_error_text(const boost::system::error_code& ec);

// "HTTP error: 404 Not Found".
std::string http_status_error_text(unsigned status);

// Texts for failures that are not error codes.
std::string protocol_error_text(std::string_view cause);  // "WebSocket protocol error: {}"
std::string io_error_text(std::string_view cause);        // "IO error: {}"
std::string url_error_text(std::string_view cause);       // "URL error: {}"
std::string tls_error_text(std::string_view cause);       // "TLS error: {}"

}  // namespace sarvik::wsfuncs
