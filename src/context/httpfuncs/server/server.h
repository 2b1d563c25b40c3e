#pragma once
// What the static and the dynamic HTTP server share besides the connection loop: the options
// their options texts set, and the end of their listeners.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string>

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "context/channels.h"
#include "context/tls.h"

namespace sarvik::httpfuncs::server {

// What the options text sets on a server's connections (sarvik_serve_*_ex).
struct ServerOptions {
  // TLS on every connection, with this server context (tls_cert, tls_key); plain TCP when unset.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The files the listener builds `tls` from before it binds.
  std::optional<tls::CertFiles> tls_files;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> header_timeout;
  bool keep_alive = true;  // dynamic server
  // Static server: content-type by extension; ETag and Last-Modified with 304 answers; single
  // byte ranges (206, 416) with accept-ranges; the file served for a path that ends in '/'.
  bool content_types = false;
  bool cache = false;
  bool ranges = false;
  std::optional<std::string> index;
  bool reuse_port = false;
};

// A server listener's end: Disconnect, Error, or the host's queue closed. Logs "HTTP server
// stopped." when it is.
bool stops_http_server(const std::optional<SarvikMessage>& msg);

// Logs a failed accept of a server listener, which carries on.
void log_http_accept_failure(const boost::system::error_code& ec);

}  // namespace sarvik::httpfuncs::server
