// The dynamic HTTP server, in the order a request travels: a listener that hands every
// connection to the host as a client socket of its own, a task per connection that runs the
// connection loop, and the exchange of each request with the host over that client socket.

#include <array>

#include "context/address.h"
#include "context/async_mutex.h"
#include "context/httpfuncs/http_text.h"
#include "context/httpfuncs/server/connection.h"
#include "context/httpfuncs/server/server.h"
#include "context/idle_watch.h"
#include "context/listener.h"
#include "context/log.h"
#include "context/open.h"
#include "context/text.h"

namespace sarvik {
namespace httpfuncs::server {
namespace {

using log::Target;

// A dynamic connection's client socket ends, shared by the connection task and its requests.
// The mutex keeps one request's whole exchange with the host, and the final Disconnect, apart.
struct ClientChannels {
  explicit ClientChannels(ReactorChannels ch) : channels(std::move(ch)) {}
  AsyncMutex mutex;
  ReactorChannels channels;
};

boost::asio::awaitable<void> accept_http_tcp_dynamic(tcp::socket stream, tcp::endpoint peer,
                                                     ReactorSender server_tx, ServerOptions server);
boost::asio::awaitable<Result<HttpResponse>> handle_dyn_http_request(
    HttpRequest& request, std::shared_ptr<ClientChannels> client);

boost::asio::awaitable<void> dynamic_listener(ReactorChannels ch, std::string address,
                                              ServerOptions options) {
  // A certificate or key that cannot be used leaves nothing listening.
  bool tls_ready = co_await load_listener_tls(options.tls_files, options.tls, ch.tx);
  if (!tls_ready) co_return;
  auto listener = co_await Listener::bind(address, ch.tx, {options.reuse_port});
  if (!listener) co_return;
  // The server's only sign of life to the host: it sends no Connect.
  if (options.tls) {
    log::info(Target::Http, "DYN HTTP server running on https://{}/", address);
  } else {
    log::info(Target::Http, "DYN HTTP server running on http://{}/", address);
  }

  ListenerEvents events;
  // Virtual files, Text and Binary mean nothing to a dynamic server.
  events.message = [](std::optional<SarvikMessage>& msg) { return !stops_http_server(msg); };
  events.accepted = [&](tcp::socket stream, tcp::endpoint peer) {
    // A failure that escapes the connection's task ends that connection only (and is logged).
    listener->spawn(accept_http_tcp_dynamic(std::move(stream), peer, ch.tx, options), std::nullopt);
  };
  events.accept_failed = log_http_accept_failure;
  co_await listener->run(ch.rx, events);
}

// The task of one connection: announces its client socket on the server socket, then serves its
// requests until it ends, and tells the client socket so.
boost::asio::awaitable<void> accept_http_tcp_dynamic(tcp::socket socket, tcp::endpoint peer,
                                                     ReactorSender server_tx,
                                                     ServerOptions server) {
  ServerConnection conn(std::move(socket), server.tls);
  tcp::socket& stream = conn.socket();
  if (server.tls) {
    // The host learns only of clients that speak TLS: one that fails its handshake is logged
    // and closed without a client socket.
    auto idle = watch_idle(stream, server.idle_timeout, std::nullopt, Target::Http);
    Status secured = co_await conn.handshake(limit_of(server.header_timeout));
    idle.reset();
    if (!secured) {
      log::error(Target::Http, "Error serving connection: {}", secured.message());
      co_await conn.close();
      co_return;
    }
  }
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
  ConnectionOptions options{server.keep_alive, kBodyLimit, &client->channels.tx,
                            limit_of(server.header_timeout)};
  // A connection silent for too long ends with "Timed out" on its client socket; not while the
  // host is answering one of its requests (the exchange holds the client's mutex).
  auto idle = watch_idle(stream, server.idle_timeout, client->channels.tx, Target::Http,
                         [client] { return client->mutex.locked(); });
  Status served = co_await serve_http_connection(conn.stream(), options, std::move(service));
  idle.reset();
  if (!served) log::error(Target::Http, "Error serving connection: {}", served.message());

  // After any exchange still holding the client socket; the host may have closed it already.
  {
    AsyncMutex::Guard guard = co_await client->mutex.lock();
    (void)client->channels.tx.send(Disconnect{});
  }
  co_await conn.close();
}

// Sends the request line, the header block and the body to the host; fails when the body cannot
// be read or the host side is gone.
boost::asio::awaitable<Status> send_req_info(HttpRequest& request, ReactorChannels& channels) {
  // Taken before the body is read: reading it moves the head into the body's parser.
  const auto& head = request.head();
  std::string_view method = head.method_string();
  std::string_view target = head.target();
  std::string raw;
  raw.reserve(method.size() + 1 + target.size());
  raw.append(method).append(" ").append(target);
  // A target may hold bytes above 127 (obs-text); the request line travels as UTF-8 text.
  std::string line = utf8_lossy(std::move(raw));
  std::string block = format_request_headers(head);
  auto body = co_await request.read_body();
  if (!body) co_return body.error();
  if (!channels.tx.send(Text{std::move(line)}) || !channels.tx.send(Text{std::move(block)}) ||
      !channels.tx.send(Binary{std::move(*body)})) {
    co_return channel_tx_error();
  }
  co_return Ok{};
}

// One request, exchanged with the host over the connection's client socket: request line,
// header block and body out; status, header block and body back.
boost::asio::awaitable<Result<HttpResponse>> handle_dyn_http_request(
    HttpRequest& request, std::shared_ptr<ClientChannels> client) {
  log::debug(Target::Http, "Incoming request!");
  // Held across the whole wait for the host: one exchange at a time per client socket.
  AsyncMutex::Guard guard = co_await client->mutex.lock();
  ReactorChannels& channels = client->channels;

  if (Status sent = co_await send_req_info(request, channels); !sent) {
    log::error(Target::Http, "Failed to send request info for some reason?");
    // An unreadable body leaves the connection without framing, and the host was told nothing,
    // so it will not answer: end the connection instead of waiting for an answer forever.
    if (request.body_failure()) co_return sent.error();
  }

  // The host's answer, in order: status, header block, body. A closed queue yields nothing (a
  // 500, no headers, no body). Parts already waiting are taken without suspending.
  std::array<std::optional<SarvikMessage>, 3> answer;
  for (auto& part : answer) {
    if (channels.rx.try_receive(part) == QueuePoll::Empty) {
      part = co_await channels.rx.receive();
    }
  }
  std::uint16_t status = parse_status(std::move(answer[0]));

  HttpResponse res;
  // A 1xx answer is never final: the client would wait for the real one for ever.
  res.head.result(status < 200 ? 500 : status);
  std::string block = header_block_text(std::move(answer[1]));
  for_each_header_pair(block, [&res](std::string_view name, std::string_view value) {
    // A longer name or value is not sent; the pair is dropped alone, not the response.
    if (name.size() > kFieldPartLimit || value.size() > kFieldPartLimit) {
      log::error(Target::Http,
                 "Header too long to send, skipped: name of {} bytes, value of {} bytes",
                 name.size(), value.size());
      return;
    }
    // Pairs that are not a valid header are skipped; a later value for a name replaces earlier.
    (void)res.head.insert(name, value);
  });
  if (auto body = take_body(std::move(answer[2]))) {
    std::visit([&res](auto& b) { res.body = std::move(b); }, *body);
  }
  co_return res;
}

}  // namespace
}  // namespace httpfuncs::server

SocketHandle serve_http_dynamic(SarvikContext& ctx, std::string address, bool keep_alive) {
  Options options;
  options.keep_alive = keep_alive;
  return serve_http_dynamic(ctx, std::move(address), options);
}

SocketHandle serve_http_dynamic(SarvikContext& ctx, std::string address, const Options& options) {
  httpfuncs::server::ServerOptions server;
  server.idle_timeout = options.idle_timeout;
  server.header_timeout = options.header_timeout;
  server.reuse_port = options.reuse_port;
  server.keep_alive = options.keep_alive.value_or(true);
  if (options.tls_cert) server.tls_files = tls::CertFiles{*options.tls_cert, *options.tls_key};
  return ctx.open_socket([address = std::move(address), server](ReactorChannels ch) mutable {
    return httpfuncs::server::dynamic_listener(std::move(ch), std::move(address), server);
  });
}

}  // namespace sarvik
