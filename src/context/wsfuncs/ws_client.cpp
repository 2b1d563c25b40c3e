// The WebSocket client task: URL, TCP connection, TLS for wss, opening handshake, then the loop.

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "context/address.h"
#include "context/error_kind.h"
#include "context/idle_watch.h"
#include "context/log.h"
#include "context/open.h"
#include "context/stream_deadline.h"
#include "context/tls.h"
#include "context/url/url.h"
#include "context/wsfuncs/wsfuncs.h"

namespace sarvik {
namespace wsfuncs {
namespace {

namespace ssl = boost::asio::ssl;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
constexpr auto kWs = log::Target::Ws;

// TLS with the shared client settings; the certificate must match the URL's host.
boost::asio::awaitable<WsStatus> tls_handshake(TlsStream& stream, const url::Url& u) {
  SSL* ssl = stream.native_handle();
  // host_address() drops the brackets of an IPv6 literal, so "[::1]" is passed as "::1". This must
  // come before the handshake, which relies on the settings made here.
  if (!tls::configure_client_connection(ssl, u.host_address())) {
    co_return tls_failure("the host name cannot be used for TLS");
  }
  // as_tuple returns the error as a value instead of throwing, so the verification result can
  // still be read from the session below.
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
  if (!ec) co_return Ok{};
  std::string cause = ec.message();
  // The handshake error alone does not tell which certificate check failed. The verify result adds
  // that reason, and stays X509_V_OK when the failure had another cause.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) cause += fmt::format(": {}", X509_verify_cert_error_string(verify));
  co_return tls_failure(cause);
}

// Connects and runs the connection; returns the failure if it never got connected.
boost::asio::awaitable<WsStatus> connect_and_run(const url::Url& u, ReactorChannels& ch,
                                                 const WsOptions& options) {
  // Tested ahead of the scheme, so "mailto:x" is reported as having no host rather than as an
  // unsupported scheme.
  if (u.host_kind() == url::HostKind::none || u.host_kind() == url::HostKind::empty) {
    co_return url_failure("No host name in the URL");
  }
  // Checked before connecting: a URL that cannot work must not open a connection anywhere.
  bool secure = u.scheme() == "wss";
  if (!secure && u.scheme() != "ws") co_return url_failure("URL scheme not supported");
  std::uint16_t port = u.port_or_default().value_or(secure ? 443 : 80);

  // The connect time limit covers the whole opening: connection, TLS and handshake.
  auto start = std::chrono::steady_clock::now();
  // hostname() keeps the IPv6 brackets, which separate address from port: "[::1]:80".
  auto socket = co_await connect_address_within(fmt::format("{}:{}", u.hostname(), port),
                                                options.connect_timeout);
  if (!socket) {
    if (socket.message() == kTimedOut) co_return WsFailure{Fail::TimedOut};
    co_return io_failure(socket.message());
  }
  // Stays empty when no connect limit is set, and the deadlines below then receive no limit.
  std::optional<std::chrono::milliseconds> left;
  // With a limit of 5000 ms and 1200 ms spent connecting, 3800 ms remain. If 5003 ms were spent,
  // the difference of -3 is raised to 1, so the deadline never gets a zero or negative time.
  if (options.connect_timeout) {
    left = std::max(std::chrono::milliseconds(1),
                    *options.connect_timeout -
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start));
  }
  // The error_code overload does not throw; failing to set the option does not stop the
  // connection.
  if (options.nodelay) {
    boost::system::error_code ignored;
    socket->set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }
  // Read here because the socket is moved into a stream in both branches below.
  ch.tx.facts().set_local_address(local_address_text(*socket));

  // Handed to client_handshake and then moved into make_connection, so what the handshake leaves
  // here reaches the message loop.
  std::string first_bytes;
  std::string protocol;
  std::optional<DeflateParams> deflate;
  // A null offer means compression is off; deflate then stays empty and the connection is made
  // without it.
  std::optional<DeflateParams>* offer = options.compression ? &deflate : nullptr;
  if (!secure) {
    PlainStream stream(std::move(*socket));
    StreamDeadline deadline(stream, left);
    auto shaken = co_await client_handshake(stream, u, first_bytes, options.headers,
                                            options.protocols, &protocol, offer);
    // Tested before the handshake result, so a handshake cut short by the deadline is reported as
    // a timeout and not as some other error.
    if (deadline.expired()) co_return WsFailure{Fail::TimedOut};
    // The limit covers only the opening; left armed, it would still apply to the running
    // connection.
    deadline.cancel();
    if (!shaken) co_return shaken;
    ch.tx.facts().set_protocol(std::move(protocol));
    // The watch keeps the descriptor, which stays the same when the stream moves on.
    auto idle = watch_idle(stream, options.idle_timeout, ch.tx, kWs);
    // Moves ch away, so the facts are set earlier and no failure is returned after this point:
    // client_task still uses ch.tx when it gets one.
    co_await websocket_poll_loop(make_connection(std::move(stream), Role::Client,
                                                 std::move(first_bytes), options.max_message,
                                                 deflate),
                                 std::move(ch));
    co_return Ok{};
  }
  auto tls_context = co_await tls::client_context();
  TlsStream stream(std::move(*socket), *tls_context);
  // Set on the TCP layer beneath TLS, so one deadline spans both the TLS and the WebSocket
  // handshake.
  StreamDeadline deadline(stream.next_layer(), left);
  auto shaken = co_await tls_handshake(stream, u);
  // A TLS failure skips the WebSocket handshake but still passes the expiry test below, so a
  // timeout during TLS is reported as such.
  if (shaken) {
    shaken = co_await client_handshake(stream, u, first_bytes, options.headers, options.protocols,
                                       &protocol, offer);
  }
  if (deadline.expired()) co_return WsFailure{Fail::TimedOut};
  deadline.cancel();
  if (!shaken) co_return shaken;
  ch.tx.facts().set_protocol(std::move(protocol));
  auto idle = watch_idle(stream.next_layer(), options.idle_timeout, ch.tx, kWs);
  co_await websocket_poll_loop(make_connection(std::move(stream), Role::Client,
                                               std::move(first_bytes), options.max_message,
                                                 deflate),
                               std::move(ch));
  co_return Ok{};
}

// Parameters are taken by value so the coroutine owns them while suspended; connect_and_run only
// borrows them and is awaited here.
boost::asio::awaitable<void> client_task(std::string url_text, ReactorChannels ch,
                                         WsOptions options) {
  log::info(kWs, "WS client spawned");
  auto parsed = url::parse(url_text);
  if (!parsed) {
    log::error(kWs, "Invalid URL: {}", url::redact_password(url_text));
    send_error(std::move(ch.tx), std::string(url::text(parsed.error())));
    co_return;
  }
  log::info(kWs, "WS client attempting to connect to {}", url::redact_password(url_text));
  if (auto ran = co_await connect_and_run(parsed.value(), ch, options); !ran) {
    std::string text = failure_text(ran.error());
    log::error(kWs, "WS client connection error: {}", text);
    // As browsers report it: a connection that never opened ended without a close frame.
    ch.tx.facts().set_close(1006, {});
    // Moves ch.tx away, so it has to follow set_close.
    send_error(std::move(ch.tx), std::move(text));
  }
}

WsOptions ws_options(const Options& options) {
  WsOptions ws;
  ws.connect_timeout = limit_of(options.connect_timeout);
  ws.idle_timeout = options.idle_timeout;
  ws.nodelay = options.nodelay;
  ws.headers = options.headers;
  ws.protocols = options.protocols;
  // When unset, the default limit of WsOptions stays in force.
  if (options.max_message_bytes) ws.max_message = *options.max_message_bytes;
  ws.compression = options.compression;
  // Only a listener's options can name a certificate or share the address.
  if (options.tls_cert) ws.tls_files = tls::CertFiles{*options.tls_cert, *options.tls_key};
  ws.reuse_port = options.reuse_port;
  return ws;
}

}  // namespace

SocketHandle open_task(SarvikContext& ctx, std::string target, const Options& options,
                       WsTask task) {
  // The options are converted and stored in the lambda now, so the caller's Options need not
  // outlive this call.
  return ctx.open_socket(
      [target = std::move(target), ws = ws_options(options), task](ReactorChannels ch) mutable {
        // Moves the captures out, so the lambda is good for a single call.
        return task(std::move(target), std::move(ch), std::move(ws));
      });
}

}  // namespace wsfuncs

SocketHandle open_ws(SarvikContext& ctx, std::string url, const Options& options) {
  return wsfuncs::open_task(ctx, std::move(url), options, wsfuncs::client_task);
}

}  // namespace sarvik
