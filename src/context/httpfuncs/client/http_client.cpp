/*
 * Runs a host's HTTP request as a socket on a reactor and answers with channel messages. The open
 * functions pack their arguments into a closure for open_socket; on the reactor, request_task
 * races the request coroutine against the host's queue. The handlers build or complete a Request,
 * and run_request sends it through a CurlClient living in its own frame. A successful answer goes
 * out in fixed order: status and headers unless body_only is set, then the whole body as one
 * message, then a disconnect. A failed request ends in an error message instead.
 */
#include "context/httpfuncs/client/http_client.h"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "context/log.h"
#include "context/open.h"
#include "context/race.h"
#include "context/task.h"
#include "context/url/url.h"

namespace sarvik {
namespace httpfuncs::client {

namespace asio = boost::asio;
using log::Target;

namespace {

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The client must stay in this frame until the response is handled, because handle_http_response
// borrows it to read the body. weird_close is a bare pointer, so its text must outlive this
// coroutine.
asio::awaitable<void> run_request(Request request, bool body_only, ReactorSender tx,
                                  const char* weird_close) {
  CurlClient client(*current_reactor());
  auto sent = co_await client.send(std::move(request));
  Status done = co_await handle_http_response(std::move(tx), std::move(sent), client, body_only);
  // Only a refused channel send gets here as an error; HTTP failures were already reported to the
  // host and come back as Ok.
  if (!done) log::warn(Target::Http, "{}", weird_close);
}

// The socket's task: the request runs as a coroutine of its own, raced against the host queue.
// Disconnect or a closed queue cancels it, wherever it stands; every other host message is
// dropped.
template <class MakeRequest>
asio::awaitable<void> request_task(ReactorChannels ch, MakeRequest make_request) {
  asio::io_context& ioc = *current_reactor();
  // Shared with the request's completion handler: the signal must outlive the slot it feeds.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  Race<std::optional<SarvikMessage>, bool> race;
  for (;;) {
    auto ev = co_await race.next(
        [&](auto done) { ch.rx.async_receive(std::move(done)); },
        [&](auto done) {
          // Contained like every task: a failure inside the request ends the socket with Error.
          std::optional<ReactorSender> report = ch.tx;
          // The copy in report is taken before ch.tx is moved away, so contained still has a
          // sender to report through. Because ch.tx is given up here, this starter must run only
          // once per socket, however often the loop goes round. The handler ignores the
          // exception_ptr and just marks the request as finished.
          asio::co_spawn(ioc, contained(make_request(std::move(ch.tx)), std::move(report)),
                         asio::bind_cancellation_slot(
                             cancel->slot(), [cancel, done = std::move(done)](
                                                 std::exception_ptr) mutable { done(true); }));
        });
    // Index 1 is the request side: it has finished, so there is nothing left to cancel.
    if (ev.index() == 1) co_return;
    const std::optional<SarvikMessage>& msg = std::get<0>(ev);
    // An empty optional means the queue is closed, and must be tested before msg is dereferenced.
    if (!msg || std::holds_alternative<Disconnect>(*msg)) {
      // A coroutine started by co_spawn reacts by default to terminal cancellation only, so a
      // weaker type would leave the request running.
      cancel->emit(asio::cancellation_type::terminal);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> handle_get(std::string url, std::string headers, bool body_only,
                                 ReactorSender tx) {
  log::info(Target::Http, "HTTP GET: {}", url::redact_password(url));
  // The fields not listed keep their defaults: up to 10 redirects, no body limit, no deadline and
  // no connect timeout.
  Request request{"GET", std::move(url), parse_headers(headers), std::nullopt};
  co_await run_request(std::move(request), body_only, std::move(tx),
                       "HTTP GET socket closed at weird time.");
}

asio::awaitable<void> handle_post(std::string url, std::string headers, Bytes body, bool body_only,
                                  ReactorSender tx) {
  log::info(Target::Http, "HTTP POST: {}", url::redact_password(url));
  // The body is always set, even when it has zero bytes, unlike in handle_get.
  Request request{"POST", std::move(url), parse_headers(headers), std::move(body)};
  co_await run_request(std::move(request), body_only, std::move(tx),
                       "HTTP POST socket closed at weird time.");
}

// Expects a request complete but for its headers, which are parsed here from the host's text and
// replace any already in it.
asio::awaitable<void> handle_request(Request request, std::string headers, bool body_only,
                                     ReactorSender tx) {
  log::info(Target::Http, "HTTP {}: {}", request.method, url::redact_password(request.url));
  request.headers = parse_headers(headers);
  // Built before request is moved, and kept in this frame while run_request uses its pointer.
  std::string weird = fmt::format("HTTP {} socket closed at weird time.", request.method);
  co_await run_request(std::move(request), body_only, std::move(tx), weird.c_str());
}

// Must be given the same client that produced sent. The status code is never examined, so with
// body_only the host gets the body without learning the status.
asio::awaitable<Status> handle_http_response(ReactorSender tx,
                                             Result<ResponseHead, HttpFailure> sent,
                                             CurlClient& client, bool body_only) {
  if (!sent) {
    std::string text = failure_text(sent.error());
    log::info(Target::Http, "HTTP failed: {}", text);
    send_error(std::move(tx), std::move(text));
    co_return Ok{};
  }
  ResponseHead& head = sent.value();
  if (!body_only) {
    if (!tx.send(Binary{to_bytes(status_text(head.status))})) {
      co_return channel_tx_error();
    }
    if (!tx.send(Binary{to_bytes(format_headers(head.headers))})) {
      co_return channel_tx_error();
    }
  }
  // The head has already gone out by now, so a host may receive status and headers and then an
  // error.
  auto body = co_await client.read_body();
  if (!body) {
    log::debug(Target::Http, "Error getting HTTP body.");
    send_error(std::move(tx), failure_text(body.error()));
    co_return Ok{};
  }
  Bytes& bytes = body.value();
  log::debug(Target::Http, "Body size: {} bytes", bytes.size());
  // An empty body still produces one Binary message of zero bytes.
  if (!tx.send(Binary{std::move(bytes)})) co_return channel_tx_error();
  log::debug(Target::Http, "HTTP request complete, sending disconnect.");
  send_disconnect(std::move(tx));
  co_return Ok{};
}

}  // namespace httpfuncs::client

namespace client = httpfuncs::client;

SocketHandle open_http_request(SarvikContext& ctx, std::string method, std::string url,
                               std::string headers, Bytes body, const Options& options) {
  client::Request request;
  // GET and HEAD carry no body unless one is given; every other method sends what it got.
  bool bodyless = body.empty() && (method == "GET" || method == "HEAD");
  // method and body are moved only after bodyless has been worked out from them. The comparison is
  // case-sensitive: an empty body is left out for "GET", but set as an empty body for "get" or
  // "DELETE".
  request.method = std::move(method);
  request.url = std::move(url);
  if (!bodyless) request.body = std::move(body);
  if (options.max_redirects) request.max_redirects = static_cast<int>(*options.max_redirects);
  request.max_body_bytes = options.max_body_bytes;
  if (auto limit = limit_of(options.timeout)) {
    // The clock starts when the socket is opened, so any wait before the request runs counts
    // against the timeout.
    request.deadline = std::chrono::steady_clock::now() + *limit;
  }
  // Stays a duration rather than a point in time, because each redirect hop gets the full
  // allowance anew.
  request.connect_timeout = limit_of(options.connect_timeout);
  bool body_only = options.body_only;
  // Both closures move their captures onward, hence mutable, and each can be called only once. The
  // handler takes its arguments by value, so its coroutine does not depend on the closures staying
  // alive.
  return ctx.open_socket([request = std::move(request), headers = std::move(headers),
                          body_only](ReactorChannels ch) mutable {
    return client::request_task(
        std::move(ch), [request = std::move(request), headers = std::move(headers),
                        body_only](ReactorSender tx) mutable {
          return client::handle_request(std::move(request), std::move(headers), body_only,
                                        std::move(tx));
        });
  });
}

SocketHandle open_http_get_simple(SarvikContext& ctx, std::string url, std::string headers,
                                  bool body_only) {
  return ctx.open_socket([url = std::move(url), headers = std::move(headers),
                          body_only](ReactorChannels ch) mutable {
    return client::request_task(std::move(ch), [url = std::move(url), headers = std::move(headers),
                                                body_only](ReactorSender tx) mutable {
      return client::handle_get(std::move(url), std::move(headers), body_only, std::move(tx));
    });
  });
}

SocketHandle open_http_post_simple(SarvikContext& ctx, std::string url, std::string headers,
                                   Bytes body, bool body_only) {
  return ctx.open_socket([url = std::move(url), headers = std::move(headers),
                          body = std::move(body), body_only](ReactorChannels ch) mutable {
    return client::request_task(
        std::move(ch), [url = std::move(url), headers = std::move(headers), body = std::move(body),
                        body_only](ReactorSender tx) mutable {
          return client::handle_post(std::move(url), std::move(headers), std::move(body), body_only,
                                     std::move(tx));
        });
  });
}

}  // namespace sarvik
