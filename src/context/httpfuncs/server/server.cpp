/*
 * Decides when a server's listener ends, and logs that end and failed accepts.
 */
#include "context/httpfuncs/server/server.h"

#include "context/httpfuncs/server/connection.h"
#include "context/log.h"

namespace sarvik::httpfuncs::server {

bool stops_http_server(const std::optional<SarvikMessage>& msg) {
  // An empty optional ends the listener just as Disconnect and Error do; other messages leave it
  // running.
  if (msg && !std::holds_alternative<Disconnect>(*msg) && !std::holds_alternative<Error>(*msg)) {
    return false;
  }
  log::info(log::Target::Http, "HTTP server stopped.");
  return true;
}

void log_http_accept_failure(const boost::system::error_code& ec) {
  log::error(log::Target::Http, "Client failed to connect: {}", diagnostic(ec));
}

}  // namespace sarvik::httpfuncs::server
