#pragma once
// WebSocket connections: the engine that carries every established connection (client or
// accepted, plain or TLS), the opening handshakes, and the client and listener tasks.
//
// The protocol is ours (ws_codec.h for the frames, ws_failure.h for the failure texts), on Asio
// streams: a plain TCP socket, or OpenSSL's stream over one. The engine exists for exactly these
// two stream types, instantiated once in ws_poll_loop.cpp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/channels.h"
#include "context/options.h"
#include "context/result.h"
#include "context/tls.h"
#include "context/url/url.h"
#include "context/wsfuncs/ws_codec.h"
#include "context/wsfuncs/ws_deflate.h"
#include "context/wsfuncs/ws_failure.h"

namespace sarvik {
class SarvikContext;
struct SocketHandle;
}  // namespace sarvik

namespace sarvik::wsfuncs {

using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The most a handshake head may take: the server's, read from any client, stays small; the
// client's, answered by the server it chose, may be long (cookies, policies).
inline constexpr std::size_t kServerHeadLimit = 8 * 1024;
inline constexpr std::size_t kClientHeadLimit = 64 * 1024;

// How long closing may take to write and flush our close frame before the connection is released
// all the same. Closing never waits for the peer's reply.
inline constexpr std::chrono::milliseconds kCloseFlushLimit{1000};

// What the options text may change on a WebSocket socket (sarvik_open_ws_ex,
// sarvik_listen_ws_ex). The defaults are the plain sockets' behaviour.
struct WsOptions {
  // Client: the TCP connection, TLS and the opening handshake within this time.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool nodelay = false;
  // Client: more lines of the handshake request, "Name: value" each.
  std::vector<std::string> headers;
  // Client: the subprotocols offered, in order of preference. Server: those it accepts.
  std::vector<std::string> protocols;
  std::uint64_t max_message = kMessageMax;
  // permessage-deflate: client, offered; server, accepted when a client offers it.
  bool compression = false;
  // Server: TLS on every accepted connection, with this context (tls_cert, tls_key).
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The files the listener builds `tls` from before it binds.
  std::optional<tls::CertFiles> tls_files;
  bool reuse_port = false;  // listeners only
};

// The task of a WebSocket client or listener: its URL or address, its channels, its options.
using WsTask = boost::asio::awaitable<void> (*)(std::string, ReactorChannels, WsOptions);

// Opens a socket that runs `task` with the WebSocket part of `options` (context/options.h); what
// a server does not use stays unused.
SocketHandle open_task(SarvikContext& ctx, std::string target, const Options& options,
                       WsTask task);

// An established connection: the stream, our role, and the bytes that came after the
// handshake's head (the first frames). Shared with the operations in flight on it, which may
// complete after the loop has ended.
template <class Stream>
struct Connection;

template <class Stream>
using ConnectionPtr = std::shared_ptr<Connection<Stream>>;

// `max_message`: the longest message the peer may send (inflated, when compressed). `deflate`:
// what the handshake agreed for permessage-deflate, if it did.
template <class Stream>
ConnectionPtr<Stream> make_connection(Stream stream, Role role, std::string first_bytes,
                                      std::uint64_t max_message = kMessageMax,
                                      std::optional<DeflateParams> deflate = std::nullopt);

// Runs an established connection until it ends, then writes our close frame (bounded by
// kCloseFlushLimit) and releases the connection.
template <class Stream>
boost::asio::awaitable<void> websocket_poll_loop(ConnectionPtr<Stream> conn, ReactorChannels ch);

// The loop proper. Fails only with "Channel TX Error", when the host side is gone.
template <class Stream>
boost::asio::awaitable<Status> websocket_poll_loop_inner(ReactorChannels ch,
                                                         Connection<Stream>& conn);

extern template ConnectionPtr<PlainStream> make_connection(PlainStream, Role, std::string,
                                                           std::uint64_t,
                                                           std::optional<DeflateParams>);
extern template ConnectionPtr<TlsStream> make_connection(TlsStream, Role, std::string,
                                                         std::uint64_t,
                                                         std::optional<DeflateParams>);
extern template boost::asio::awaitable<void> websocket_poll_loop(ConnectionPtr<PlainStream>,
                                                                 ReactorChannels);
extern template boost::asio::awaitable<void> websocket_poll_loop(ConnectionPtr<TlsStream>,
                                                                 ReactorChannels);

// ---- opening handshakes (ws_handshake.cpp) ----

// Client: GET of the URL's path and query with Host, Upgrade, Connection, Sec-WebSocket-Key and
// Sec-WebSocket-Version, then the host's `headers` and, when `protocols` is not empty,
// Sec-WebSocket-Protocol offering them, and with `deflate` (not null) Sec-WebSocket-Extensions
// offering permessage-deflate; the answer must be 101 with the accept value for our key, no
// extension but a valid acceptance of our offer (which *deflate receives), and no subprotocol
// but one we offered, which `chosen` receives ("" for none). A refusal is reported as soon as
// its head is in. `first_bytes` receives what the server sent after the head.
template <class Stream>
boost::asio::awaitable<WsStatus> client_handshake(
    Stream& stream, const url::Url& u, std::string& first_bytes,
    const std::vector<std::string>& headers = {}, const std::vector<std::string>& protocols = {},
    std::string* chosen = nullptr, std::optional<DeflateParams>* deflate = nullptr);

// What the server handshake learnt of its client.
struct ClientHello {
  std::string head;      // "GET /chat" and the header block ("name:value\n" lines)
  std::string protocol;  // the subprotocol chosen, "" for none
  std::optional<DeflateParams> deflate;  // permessage-deflate, when it was agreed
};

// Server: reads the request head (at most kServerHeadLimit), checks it and answers 101 with
// Upgrade, Connection and Sec-WebSocket-Accept, and Sec-WebSocket-Protocol with the first of the
// client's offers that is among `protocols` (none if no offer is, or none are accepted), and
// with `deflate` Sec-WebSocket-Extensions accepting the client's first valid permessage-deflate
// offer; a refused request is answered 400 (426 for a version other than 13) before the failure
// is returned. What the client asked, and the choices made, are returned on success, and given
// to `accepting` before the answer is written: the client may act on the answer at once, so what
// it can learn from the host must be in place first. Over TLS the handshake runs inside the
// established TLS stream.
template <class Stream>
boost::asio::awaitable<Result<ClientHello, WsFailure>> server_handshake(
    Stream& stream, const std::vector<std::string>& protocols = {},
    const std::function<void(const ClientHello&)>& accepting = {}, bool deflate = false);

// The Sec-WebSocket-Accept value for a key.
std::string accept_value(std::string_view key);

// Unpredictable bytes for handshake keys and mask keys (ChaCha12 keyed from the system, one
// generator per thread).
void fill_random(std::span<std::uint8_t> out);

extern template boost::asio::awaitable<Result<ClientHello, WsFailure>> server_handshake(
    PlainStream&, const std::vector<std::string>&, const std::function<void(const ClientHello&)>&,
    bool);
extern template boost::asio::awaitable<Result<ClientHello, WsFailure>> server_handshake(
    TlsStream&, const std::vector<std::string>&, const std::function<void(const ClientHello&)>&,
    bool);
extern template boost::asio::awaitable<WsStatus> client_handshake(
    PlainStream&, const url::Url&, std::string&, const std::vector<std::string>&,
    const std::vector<std::string>&, std::string*, std::optional<DeflateParams>*);
extern template boost::asio::awaitable<WsStatus> client_handshake(
    TlsStream&, const url::Url&, std::string&, const std::vector<std::string>&,
    const std::vector<std::string>&, std::string*, std::optional<DeflateParams>*);

}  // namespace sarvik::wsfuncs
