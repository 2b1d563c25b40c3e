// The HTTP/1.1 connection loop of both servers: Beast's parser reads each request, the server's
// service answers it, and Beast's serializer writes the answer with the framing settled here.

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <ctime>

#include "context/httpfuncs/http_server.h"

namespace sarvik::httpfuncs {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;
constexpr auto kTok = boost::asio::as_tuple(boost::asio::use_awaitable);

// The IMF-fixdate form of the `date` header ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of
// the process's locale.
std::string format_http_date(std::time_t t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The `date` value for now. It changes once a second, so each reactor thread formats it once a
// second instead of once per response.
const std::string& http_date_now() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_at) {
    cached = format_http_date(now);
    cached_at = now;
  }
  return cached;
}

// Whether the client asks for a persistent connection, by the HTTP/1.1 rules: on by default from
// 1.1 on, off by default before.
bool wants_keep_alive(const http::request_header<>& head) {
  http::token_list options{head[http::field::connection]};
  return head.version() >= 11 ? !options.exists("close") : options.exists("keep-alive");
}

// Settles what the loop owns in a response: the version, `date` when missing, the framing and
// the connection header. Returns whether the connection stays open afterwards.
bool finish_response(HttpResponse& res, bool persist, unsigned request_version) {
  res.version(11);
  // The answer may ask to close; any other connection option is the loop's to decide.
  if (http::token_list{res[http::field::connection]}.exists("close")) persist = false;
  res.erase(http::field::connection);
  if (!persist && request_version >= 11) {
    res.insert("connection", "close");
  } else if (persist && request_version < 11) {
    res.insert("connection", "keep-alive");
  }
  if (res.find(http::field::date) == res.end()) {
    res.insert("date", http_date_now());
  }
  // The body is complete in memory, so its length frames it; a length or transfer coding given by
  // the service would disagree with what is written and derail the client.
  res.erase(http::field::content_length);
  res.erase(http::field::transfer_encoding);
  int status = res.result_int();
  if (status < 200 || status == 204 || status == 304) {
    res.body().clear();  // these statuses never carry a body
  } else {
    res.insert("content-length", std::to_string(res.body().size()));
  }
  return persist;
}

// The answer to a request that could not be read, when it can still be told to the client.
std::optional<http::status> error_status(const error_code& ec) {
  if (ec.category() != beast::http::make_error_code(http::error::bad_method).category()) {
    return std::nullopt;
  }
  switch (static_cast<http::error>(ec.value())) {
    case http::error::header_limit:
      return http::status::request_header_fields_too_large;
    case http::error::body_limit:
      return http::status::payload_too_large;
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::end_of_chunk:
    case http::error::stale_parser:
    case http::error::short_read:
      return std::nullopt;
    default:
      return http::status::bad_request;
  }
}

// Ends the sending side so that the client reads everything written before the close.
void close_stream(tcp::socket& stream) {
  error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  stream.close(ignored);
}

boost::asio::awaitable<void> answer_error(tcp::socket& stream, const error_code& ec) {
  auto status = error_status(ec);
  if (!status) co_return;
  HttpResponse res{*status, 11};
  res.insert("content-length", "0");
  res.insert("connection", "close");
  res.insert("date", http_date_now());
  http::response_serializer<http::vector_body<std::uint8_t>> sr(res);
  (void)co_await http::async_write(stream, sr, kTok);
}

}  // namespace

std::string diagnostic(const error_code& ec) {
  return fmt::format("{} [{}:{}]", ec.message(), ec.category().name(), ec.value());
}

HttpRequest::HttpRequest(tcp::socket& stream, beast::flat_buffer& buffer)
    : stream_(stream), buffer_(buffer) {}

boost::asio::awaitable<error_code> HttpRequest::read_head() {
  auto& parser = head_parser_.emplace();
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTok);
  // A transfer coding that does not end in chunked leaves the body's length unknown; taking the
  // body as empty would read it as the next request (request smuggling), so it is refused.
  if (!ec && parser.get().count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
    co_return make_error_code(http::error::bad_transfer_encoding);
  }
  co_return ec;
}

const http::request_header<>& HttpRequest::head() const {
  if (body_parser_) return body_parser_->get().base();
  if (drain_parser_) return drain_parser_->get().base();
  return head_parser_->get().base();
}

boost::asio::awaitable<error_code> HttpRequest::continue_if_expected() {
  const auto& h = head();
  if (h.version() < 11 || !beast::iequals(h[http::field::expect], "100-continue")) {
    co_return error_code{};
  }
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await boost::asio::async_write(
      stream_, boost::asio::buffer(kContinue.data(), kContinue.size()), kTok);
  co_return ec;
}

boost::asio::awaitable<Result<Bytes>> HttpRequest::read_body() {
  if (!head_parser_) co_return Failure{"the request body was already taken"};
  auto& parser = body_parser_.emplace(std::move(*head_parser_));
  head_parser_.reset();
  parser.body_limit(kBodyLimit);
  if (!parser.is_done()) {
    error_code ec = co_await continue_if_expected();
    if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(stream_, buffer_, parser, kTok);
    if (ec) {
      body_error_ = ec;
      co_return Failure{diagnostic(ec)};
    }
  }
  co_return std::move(parser.get().body());
}

boost::asio::awaitable<Status> HttpRequest::discard_body() {
  if (!head_parser_ || head_parser_->is_done()) co_return Ok{};
  auto& parser = drain_parser_.emplace(std::move(*head_parser_));
  head_parser_.reset();
  parser.body_limit(kBodyLimit);
  error_code ec = co_await continue_if_expected();
  std::array<char, 16 * 1024> scratch;
  while (!ec && !parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    std::tie(ec, std::ignore) = co_await http::async_read(stream_, buffer_, parser, kTok);
    if (ec == http::error::need_buffer) ec = {};
  }
  if (ec) {
    body_error_ = ec;
    co_return Failure{diagnostic(ec)};
  }
  co_return Ok{};
}

boost::asio::awaitable<Status> serve_http_connection(tcp::socket stream, bool keep_alive,
                                                     HttpService service) {
  // Holds bytes read past one request (pipelining) for the next.
  beast::flat_buffer buffer;
  for (;;) {
    // Wait for the next request head, for as long as the client likes.
    HttpRequest request(stream, buffer);
    if (error_code ec = co_await request.read_head()) {
      if (ec == http::error::end_of_stream) {
        close_stream(stream);
        co_return Ok{};
      }
      co_await answer_error(stream, ec);
      close_stream(stream);
      co_return Failure{diagnostic(ec)};
    }
    const bool head_only = request.head().method() == http::verb::head;
    const unsigned version = request.head().version();
    bool persist = keep_alive && wants_keep_alive(request.head());

    // (No co_await inside a conditional expression here: GCC 12 destroys its result twice.)
    Result<HttpResponse> response = Failure{"no response"};
    try {
      response = co_await service(request);
    } catch (const std::exception& e) {
      // An answer Beast cannot hold (a header field over 64 KiB, say) ends the connection.
      response = Failure{std::string("the response could not be assembled: ") + e.what()};
    }
    if (!response) {
      if (request.body_error()) co_await answer_error(stream, request.body_error());
      close_stream(stream);
      co_return response.error();
    }
    // The next request starts where this one's body ends.
    Status drained = co_await request.discard_body();
    if (!drained) {
      co_await answer_error(stream, request.body_error());
      close_stream(stream);
      co_return drained.error();
    }

    HttpResponse& res = *response;
    persist = finish_response(res, persist, version);
    http::response_serializer<http::vector_body<std::uint8_t>> serializer(res);
    error_code ec;
    // A HEAD answer has the framing of the full answer but no body.
    if (head_only) {
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream, serializer, kTok);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream, serializer, kTok);
    }
    if (ec) {
      close_stream(stream);
      co_return Failure{diagnostic(ec)};
    }
    if (!persist) {
      close_stream(stream);
      co_return Ok{};
    }
  }
}

}  // namespace sarvik::httpfuncs
