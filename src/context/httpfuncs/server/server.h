#pragma once
// What the static and the dynamic HTTP server share besides the connection loop: the options
// their options texts set, and the end of their listeners.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "context/channels.h"

namespace sarvik::httpfuncs::server {

// What the options text sets on a server's connections (sarvik_serve_*_ex).
struct ServerOptions {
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
