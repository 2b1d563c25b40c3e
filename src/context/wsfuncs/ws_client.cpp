// The WebSocket client task: URL, TCP connection, TLS for wss, opening handshake, then the loop.

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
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

namespace ssl = boost::asio::ssl;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using namespace wsfuncs;
constexpr auto kWs = log::Target::Ws;

// TLS with the shared client settings; the certificate must match the URL's host.
boost::asio::awaitable<std::optional<WsFailure>> tls_handshake(TlsStream& stream,
                                                               const url::Url& u) {
  SSL* ssl = stream.native_handle();
  if (!tls::configure_client_connection(ssl, u.host_address())) {
    co_return tls_failure("the host name cannot be used for TLS");
  }
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
  if (!ec) co_return std::nullopt;
  std::string cause = ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) cause += fmt::format(": {}", X509_verify_cert_error_string(verify));
  co_return tls_failure(cause);
}

// Connects and runs the connection; returns the failure if it never got connected.
boost::asio::awaitable<std::optional<WsFailure>> connect_and_run(const url::Url& u,
                                                                 ReactorChannels& ch) {
  if (u.host_kind() == url::HostKind::none || u.host_kind() == url::HostKind::empty) {
    co_return url_failure("No host name in the URL");
  }
  // Checked before connecting: a URL that cannot work must not open a connection anywhere.
  bool secure = u.scheme() == "wss";
  if (!secure && u.scheme() != "ws") co_return url_failure("URL scheme not supported");
  std::uint16_t port = u.port_or_default().value_or(secure ? 443 : 80);

  auto socket = co_await connect_address(fmt::format("{}:{}", u.hostname(), port));
  if (!socket) co_return io_failure(socket.message());

  std::string first_bytes;
  if (!secure) {
    PlainStream stream(std::move(*socket));
    if (auto failed = co_await client_handshake(stream, u, first_bytes)) co_return failed;
    co_await websocket_poll_loop(
        make_connection(std::move(stream), Role::Client, std::move(first_bytes)), std::move(ch));
    co_return std::nullopt;
  }
  auto tls_context = co_await tls::client_context();
  TlsStream stream(std::move(*socket), *tls_context);
  if (auto failed = co_await tls_handshake(stream, u)) co_return failed;
  if (auto failed = co_await client_handshake(stream, u, first_bytes)) co_return failed;
  co_await websocket_poll_loop(
      make_connection(std::move(stream), Role::Client, std::move(first_bytes)), std::move(ch));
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
    std::string text = failure_text(*failed);
    log::error(kWs, "WS client connection error: {}", text);
    send_error(std::move(ch.tx), std::move(text));
  }
}

}  // namespace

SocketHandle open_ws(SarvikContext& ctx, std::string url) {
  return ctx.open_socket([url = std::move(url)](ReactorChannels ch) mutable {
    return client_task(std::move(url), std::move(ch));
  });
}

}  // namespace sarvik
