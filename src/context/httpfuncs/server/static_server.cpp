// The static HTTP server: a listener that keeps the virtual files and a task per connection that
// answers every request itself.

#include "context/httpfuncs/server/connection.h"
#include "context/httpfuncs/server/server.h"
#include "context/httpfuncs/server/static_files.h"
#include "context/idle_watch.h"
#include "context/listener.h"
#include "context/log.h"
#include "context/open.h"

namespace sarvik {
namespace httpfuncs::server {
namespace {

using log::Target;

boost::asio::awaitable<void> accept_http_tcp(tcp::socket stream,
                                             std::optional<std::string> directory,
                                             std::shared_ptr<const VirtualFileTable> table,
                                             ServerOptions options);

boost::asio::awaitable<void> static_listener(ReactorChannels ch, std::string address,
                                             std::optional<std::string> directory,
                                             ServerOptions options) {
  // A certificate or key that cannot be used leaves nothing listening.
  bool tls_ready = co_await load_listener_tls(options.tls_files, options.tls, ch.tx);
  if (!tls_ready) co_return;
  auto listener = co_await Listener::bind(address, ch.tx, {options.reuse_port});
  if (!listener) co_return;
  // The server's only sign of life to the host: it sends no Connect.
  auto table = std::make_shared<VirtualFileTable>();
  if (options.tls) {
    log::info(Target::Http, "HTTP server running on https://{}/", address);
  } else {
    log::info(Target::Http, "HTTP server running on http://{}/", address);
  }

  ListenerEvents events;
  events.message = [&](std::optional<SarvikMessage>& msg) {
    if (stops_http_server(msg)) return false;
    if (auto* add = std::get_if<FileAdd>(&*msg)) {
      log::debug(Target::Http, "Adding virtual file: {}", add->name);
      table->add(std::move(add->name), std::move(add->bytes));
    } else if (auto* remove = std::get_if<FileRemove>(&*msg)) {
      log::debug(Target::Http, "Removing virtual file: {}", remove->name);
      table->remove(remove->name);
    }
    // Anything else (Text, Binary, ...) means nothing to a static server.
    return true;
  };
  events.accepted = [&](tcp::socket stream, tcp::endpoint) {
    // The connection keeps its own reference to the table: it outlives the listener if need be.
    // A failure that escapes the connection's task ends that connection only (and is logged).
    listener->spawn(accept_http_tcp(std::move(stream), directory, table, options), std::nullopt);
  };
  events.accept_failed = log_http_accept_failure;
  co_await listener->run(ch.rx, events);
}

// The task of one connection: answers every request itself, from the table and the directory.
boost::asio::awaitable<void> accept_http_tcp(tcp::socket socket,
                                             std::optional<std::string> directory,
                                             std::shared_ptr<const VirtualFileTable> table,
                                             ServerOptions options) {
  ServerConnection conn(std::move(socket), options.tls);
  // The server's own connections have no host socket to report the end to. The TLS handshake
  // counts as activity like any other bytes.
  auto idle = watch_idle(conn.socket(), options.idle_timeout, std::nullopt, Target::Http);
  Status served = co_await conn.handshake(limit_of(options.header_timeout));
  if (served) {
    HttpService service = [directory = std::move(directory), table = std::move(table),
                           options](HttpRequest& request) {
      return handle_http_request(request, directory, table, options);
    };
    // Bodies are drained, whatever their size: nothing of them is kept.
    ConnectionOptions connection{true, std::nullopt, {}, limit_of(options.header_timeout)};
    served = co_await serve_http_connection(conn.stream(), connection, std::move(service));
  }
  idle.reset();
  if (!served) log::error(Target::Http, "Error serving connection: {}", served.message());
  co_await conn.close();
}

}  // namespace
}  // namespace httpfuncs::server

SocketHandle serve_http(SarvikContext& ctx, std::string address,
                        std::optional<std::string> directory) {
  return serve_http(ctx, std::move(address), std::move(directory), Options{});
}

SocketHandle serve_http(SarvikContext& ctx, std::string address,
                        std::optional<std::string> directory, const Options& options) {
  httpfuncs::server::ServerOptions server;
  server.idle_timeout = options.idle_timeout;
  server.header_timeout = options.header_timeout;
  server.reuse_port = options.reuse_port;
  server.content_types = options.content_types;
  server.cache = options.cache;
  server.ranges = options.ranges;
  server.index = options.index;
  if (options.tls_cert) server.tls_files = tls::CertFiles{*options.tls_cert, *options.tls_key};
  return ctx.open_socket([address = std::move(address), directory = std::move(directory),
                          server](ReactorChannels ch) mutable {
    return httpfuncs::server::static_listener(std::move(ch), std::move(address),
                                              std::move(directory), server);
  });
}

}  // namespace sarvik
