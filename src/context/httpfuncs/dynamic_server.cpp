// The dynamic HTTP server: a listener that hands every connection to the host as a client socket
// of its own, and a task per connection that passes its requests to the host.

#include "context/address.h"
#include "context/httpfuncs/http_server.h"
#include "context/idle_watch.h"
#include "context/listener.h"
#include "context/log.h"
#include "context/open.h"

namespace sarvik {
namespace httpfuncs {
namespace {

using log::Target;

boost::asio::awaitable<void> dynamic_listener(ReactorChannels ch, std::string address,
                                              ServerOptions options) {
  auto listener = co_await Listener::bind(address, ch.tx, {options.reuse_port});
  if (!listener) co_return;
  // The server's only sign of life to the host: it sends no Connect.
  log::info(Target::Http, "DYN HTTP server running on http://{}/", address);

  ListenerEvents events;
  // Virtual files, Text and Binary mean nothing to a dynamic server.
  events.message = [](std::optional<SarvikMessage>& msg) { return !stops_http_server(msg); };
  events.accepted = [&](tcp::socket stream, tcp::endpoint peer) {
    // A failure that escapes the connection's task ends that connection only (and is logged).
    listener->spawn(accept_http_tcp_dynamic(std::move(stream), peer, ch.tx, options),
                    std::nullopt);
  };
  events.accept_failed = log_http_accept_failure;
  co_await listener->run(ch.rx, events);
}

}  // namespace

boost::asio::awaitable<void> accept_http_tcp_dynamic(tcp::socket stream, tcp::endpoint peer,
                                                     ReactorSender server_tx,
                                                     ServerOptions server) {
  auto [host_ends, reactor_ends] = make_client_socket(stream);
  auto client = std::make_shared<ClientChannels>(std::move(reactor_ends));
  std::string peer_text = address_text(peer);
  log::debug(Target::Http, "New HTTP/TCP connection! {}", peer_text);

  bool announced = announce_client(server_tx, std::move(host_ends), peer_text);
  // The server socket's sender is needed for this one message only.
  { ReactorSender done = std::move(server_tx); }
  if (!announced) {
    log::error(Target::Http, "TCP socket {} closed at weird time.", peer_text);
    co_return;  // the stream closes unserved
  }

  HttpService service = [client](HttpRequest& request) {
    return handle_dyn_http_request(request, client);
  };
  // Nothing more is read from the client while the host lags behind in taking its messages:
  // TCP flow control then holds the client back.
  ConnectionOptions options{server.keep_alive, kBodyLimit,
                            [client] { return client->channels.tx.room(); },
                            limit_of(server.header_timeout)};
  // A connection silent for too long ends with "Timed out" on its client socket; not while the
  // host is answering one of its requests (the exchange holds the client's mutex).
  auto idle = watch_idle(stream, server.idle_timeout, client->channels.tx, Target::Http,
                         [client] { return client->mutex.locked(); });
  Status served = co_await serve_http_connection(stream, options, std::move(service));
  idle.reset();
  if (!served) log::error(Target::Http, "Error serving connection: {}", served.message());

  // After any exchange still holding the client socket; the host may have closed it already.
  {
    AsyncMutex::Guard guard = co_await client->mutex.lock();
    (void)client->channels.tx.send(Disconnect{});
  }
  co_await close_gracefully(stream);
}

}  // namespace httpfuncs

SocketHandle serve_http_dynamic(SarvikContext& ctx, std::string address, bool keep_alive) {
  Options options;
  options.keep_alive = keep_alive;
  return serve_http_dynamic(ctx, std::move(address), options);
}

SocketHandle serve_http_dynamic(SarvikContext& ctx, std::string address, const Options& options) {
  httpfuncs::ServerOptions server;
  server.idle_timeout = options.idle_timeout;
  server.header_timeout = options.header_timeout;
  server.reuse_port = options.reuse_port;
  server.keep_alive = options.keep_alive.value_or(true);
  return ctx.open_socket([address = std::move(address), server](ReactorChannels ch) mutable {
    return httpfuncs::dynamic_listener(std::move(ch), std::move(address), server);
  });
}

}  // namespace sarvik
