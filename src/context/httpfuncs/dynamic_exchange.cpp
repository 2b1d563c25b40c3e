// One request of a dynamic server, exchanged with the host over the connection's client socket:
// request line, header block and body out; status, header block and body back.

#include <fmt/format.h>

#include "context/httpfuncs/http_server.h"
#include "context/httpfuncs/http_text.h"
#include "context/log.h"
#include "context/text.h"

namespace sarvik::httpfuncs {

using log::Target;

boost::asio::awaitable<Status> send_req_info(HttpRequest& request, ReactorChannels& channels) {
  // Taken before the body is read: reading it moves the head into the body's parser.
  const auto& head = request.head();
  // A target may hold bytes above 127 (obs-text); the request line travels as UTF-8 text.
  std::string line = utf8_lossy(fmt::format("{} {}", head.method_string(), head.target()));
  std::string block = sarvik::http::format_headers_2(head);
  auto body = co_await request.read_body();
  if (!body) co_return body.error();
  if (!channels.tx.send(Text{std::move(line)}) || !channels.tx.send(Text{std::move(block)}) ||
      !channels.tx.send(Binary{std::move(*body)})) {
    co_return channel_tx_error();
  }
  co_return Ok{};
}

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

  // The host's answer, in order; a closed queue yields 500, no headers, no body.
  std::uint16_t status = sarvik::http::parse_status(co_await channels.rx.receive());
  auto fields = sarvik::http::parse_headers_msg(co_await channels.rx.receive());
  auto body = sarvik::http::parse_body(co_await channels.rx.receive());

  HttpResponse res;
  // A 1xx answer is never final: the client would wait for the real one for ever.
  res.head.result(status < 200 ? 500 : status);
  for (const auto& field : fields) {
    // Beast cannot hold a longer name or value; the pair is dropped alone, not the response.
    if (field.name.size() > kFieldPartLimit || field.value.size() > kFieldPartLimit) {
      log::error(Target::Http, "Header too long to send, skipped: name of {} bytes, value of {} bytes",
                 field.name.size(), field.value.size());
      continue;
    }
    // Pairs that are not a valid header are skipped; a later value for a name replaces earlier.
    (void)sarvik::http::insert_header(res.head, field.name, field.value);
  }
  if (body) res.body = std::move(*body);
  co_return res;
}

}  // namespace sarvik::httpfuncs
