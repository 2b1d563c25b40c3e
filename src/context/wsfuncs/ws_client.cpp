// The WebSocket client task: URL, TCP connection, TLS for wss, opening handshake, then the loop.

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>

#include "context/address.h"
#include "context/log.h"
#include "context/open.h"
#include "context/tls.h"
#include "context/url/url.h"
#include "context/wsfuncs/wsfuncs.h"

namespace sarvik {
namespace {

namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using namespace wsfuncs;
constexpr auto kWs = log::Target::Ws;

// The opening handshake: GET of the URL's path and query. Returns the error text on failure.
template <class Stream>
boost::asio::awaitable<std::optional<std::string>> handshake(Stream& ws, const url::Url& u) {
  websocket::response_type response;
  auto [ec] =
      co_await ws.async_handshake(response, u.host(), u.path_and_query(), as_tuple(use_awaitable));
  if (ec) co_return ws_error_text(ec, response.result_int());
  co_return std::nullopt;
}

// TLS with the shared client settings; the certificate must match the URL's host.
boost::asio::awaitable<std::optional<std::string>> tls_handshake(TlsStream& ws, const url::Url& u) {
  SSL* ssl = ws.next_layer().native_handle();
  if (!tls::configure_client_connection(ssl, u.host_address())) {
    co_return tls_error_text("the host name cannot be used for TLS");
  }
  auto [ec] =
      co_await ws.next_layer().async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
  if (!ec) co_return std::nullopt;
  std::string cause = ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) cause += fmt::format(": {}", X509_verify_cert_error_string(verify));
  co_return tls_error_text(cause);
}

// Connects and runs the connection; returns the error text if it never got connected.
boost::asio::awaitable<std::optional<std::string>> connect_and_run(const url::Url& u,
                                                                   ReactorChannels& ch) {
  if (u.host_kind() == url::HostKind::none || u.host_kind() == url::HostKind::empty) {
    co_return url_error_text("No host name in the URL");
  }
  // Checked before connecting: a URL that cannot work must not open a connection anywhere.
  bool secure = u.scheme() == "wss";
  if (!secure && u.scheme() != "ws") co_return url_error_text("URL scheme not supported");
  std::uint16_t port = u.port_or_default().value_or(secure ? 443 : 80);

  auto socket = co_await connect_address(fmt::format("{}:{}", u.hostname(), port));
  if (!socket) co_return io_error_text(socket.message());

  if (!secure) {
    PlainStream ws(std::move(*socket));
    configure_stream(ws);
    if (auto failed = co_await handshake(ws, u)) co_return failed;
    co_await websocket_poll_loop(std::move(ws), std::move(ch));
    co_return std::nullopt;
  }
  auto tls_context = co_await tls::client_context();
  TlsStream ws(std::move(*socket), *tls_context);
  configure_stream(ws);
  if (auto failed = co_await tls_handshake(ws, u)) co_return failed;
  if (auto failed = co_await handshake(ws, u)) co_return failed;
  co_await websocket_poll_loop(std::move(ws), std::move(ch));
  co_return std::nullopt;
}

boost::asio::awaitable<void> client_task(std::string url_text, ReactorChannels ch) {
  log::info(kWs, "WS client spawned");
  auto parsed = url::parse(url_text);
  if (!parsed) {
    log::error(kWs, "Invalid URL: {}", url::redact_password(url_text));
    send_error(std::move(ch.tx), std::string(url::text(parsed.error())));
    co_return;
  }
  log::info(kWs, "WS client attempting to connect to {}", url::redact_password(url_text));
  if (auto failed = co_await connect_and_run(parsed.value(), ch)) {
    log::error(kWs, "WS client connection error: {}", *failed);
    send_error(std::move(ch.tx), std::move(*failed));
  }
}

}  // namespace

SocketHandle open_ws(SarvikContext& ctx, std::string url) {
  return ctx.open_socket([url = std::move(url)](ReactorChannels ch) mutable {
    return client_task(std::move(url), std::move(ch));
  });
}

}  // namespace sarvik
