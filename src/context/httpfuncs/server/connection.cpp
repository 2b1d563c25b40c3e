// The HTTP/1.1 connection loop of both servers: Beast's parser reads each request as its bytes
// arrive (in this coroutine, so that a failure to allocate ends only this connection), the
// server's service answers it, and the loop writes the answer with the framing settled here.

#include "context/httpfuncs/server/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>
#include <span>

#include "context/blocking.h"
#include "context/budget.h"
#include "context/error.h"
#include "context/log.h"
#include "context/stream_deadline.h"

namespace sarvik::httpfuncs::server {

namespace http = boost::beast::http;

namespace {

namespace beast = boost::beast;
using boost::system::error_code;
using log::Target;
constexpr auto kTok = boost::asio::as_tuple(boost::asio::use_awaitable);

// How much one read from the client asks for.
constexpr std::size_t kReadSize = 64 * 1024;
// How much of a file one sendfile call on a worker may send before the next piece is asked for,
// so that one fast reader of a large file does not keep a worker for long.
constexpr std::size_t kFilePiece = 2 * 1024 * 1024;
// How much of a file is read and written at a time over TLS, and so what a slow TLS reader of a
// large file holds.
constexpr std::size_t kTlsFilePiece = 64 * 1024;
// The largest body joined to its head before a TLS write: what one TLS record carries.
constexpr std::size_t kJoinLimit = 16 * 1024;
// How long a closing connection keeps reading what the client still sends (see close_gracefully).
constexpr auto kLingerLimit = std::chrono::seconds(2);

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

boost::optional<std::uint64_t> beast_limit(const std::optional<std::uint64_t>& limit) {
  if (!limit) return boost::none;
  return *limit;
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// A request body kept in memory. It grows only as bytes arrive, never from the length the head
// announces (that only caps the last step of growth), within the context's budget; a failure to
// find room for it fails the body (413) with a reason instead of the connection's task.
struct GrowingBody {
  struct value_type {
    Bytes bytes;
    std::uint64_t announced = 0;
    std::string failure;
    // This body's share of the context's budget for partially received data.
    BudgetLease lease;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      body_.announced = length.value_or(0);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = boost::asio::buffer_size(buffers);
      if (!make_room(n)) {
        ec = http::error::body_limit;
        return 0;
      }
      for (auto b : beast::buffers_range_ref(buffers)) {
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        body_.bytes.insert(body_.bytes.end(), p, p + b.size());
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // Capacity for n more bytes: half as much again as before (fewer copies), but never past the
    // announced length when the body fits in it.
    bool make_room(std::size_t n) {
      Bytes& b = body_.bytes;
      if (b.capacity() - b.size() >= n) return true;
      std::size_t need = b.size() + n;
      std::size_t want = std::max(need, b.capacity() + b.capacity() / 2);
      if (body_.announced >= need) {
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, body_.announced));
      }
      // What is allocated counts, as it is allocated: bodies being received on all connections
      // of the context together stay within its budget.
      if (!body_.lease.grow(want - b.capacity())) {
        body_.failure = "the request bodies being received take the whole memory budget";
        return false;
      }
      try {
        b.reserve(want);
      } catch (const std::bad_alloc&) {
        body_.failure = "out of memory";
        return false;
      }
      return true;
    }

    value_type& body_;
  };
};

// A request body the server does not want: read and dropped, whatever its size.
struct DrainedBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

// The answer to a request that Beast could not read, when it can still be told to the client.
unsigned error_status(const error_code& ec) {
  if (ec.category() != beast::http::make_error_code(http::error::bad_method).category()) {
    return 0;
  }
  switch (static_cast<http::error>(ec.value())) {
    case http::error::header_limit:
      return 431;
    case http::error::body_limit:
      return 413;
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::end_of_chunk:
    case http::error::stale_parser:
    case http::error::short_read:
      return 0;
    default:
      return 400;
  }
}

RequestFailure failure_of(const error_code& ec) { return {error_status(ec), diagnostic(ec)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved / sub-delims of RFC 3986.
bool host_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Host = uri-host [ ":" port ] (RFC 9112 section 3.2); uri-host an IP literal in brackets or a
// reg-name (which covers IPv4 addresses), possibly empty.
bool valid_host(std::string_view v) {
  std::string_view port;
  if (v.starts_with('[')) {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = v.substr(1, close - 1);
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(),
                                        [](char c) { return host_char(c) || c == ':'; })) {
      return false;
    }
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    std::size_t colon = v.find(':');
    std::string_view name = v.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%') {
        if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
        i += 2;
      } else if (!host_char(name[i])) {
        return false;
      }
    }
  }
  return std::all_of(port.begin(), port.end(), is_digit);
}

// The list elements of every field named `field`, in order, blanks around them removed.
std::vector<std::string_view> list_elements(const http::request_header<>& h, http::field field) {
  std::vector<std::string_view> out;
  for (auto it = h.find(field); it != h.end() && it->name() == field; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.push_back(item);
    }
  }
  return out;
}

// What a trusted server refuses in a head Beast accepted: Host rules (RFC 9112 section 3.2) and
// framing by transfer codings (RFC 9112 sections 6.1 and 6.3).
std::optional<RequestFailure> check_head(const http::request_parser<http::empty_body>& parser) {
  const auto& h = parser.get();
  // One pass over the fields instead of a lookup for each.
  std::size_t hosts = 0;
  std::string_view host;
  bool coded = false;
  for (const auto& f : h) {
    if (f.name() == http::field::host && hosts++ == 0) host = f.value();
    if (f.name() == http::field::transfer_encoding) coded = true;
  }
  if (hosts > 1) return RequestFailure{400, "more than one Host field"};
  if (hosts == 0 && h.version() >= 11) return RequestFailure{400, "an HTTP/1.1 request without Host"};
  if (hosts == 1 && !valid_host(host)) return RequestFailure{400, "an invalid Host value"};
  if (!coded) return std::nullopt;
  // An HTTP/1.0 peer cannot be relied on to frame a body by chunks; its framing is faulty.
  if (h.version() < 11) return RequestFailure{400, "Transfer-Encoding in an HTTP/1.0 request"};
  auto codings = list_elements(h, http::field::transfer_encoding);
  auto chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
  // Without a final chunked the body's length cannot be known: taking it as empty would read it
  // as the next request (request smuggling).
  if (codings.empty() || !chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), chunked) != 1 || !parser.chunked()) {
    return RequestFailure{400, "a body whose length cannot be known"};
  }
  // The body would reach the service still coded.
  if (codings.size() > 1) return RequestFailure{501, "a transfer coding other than chunked"};
  return std::nullopt;
}

// The request line "METHOD SP target SP HTTP/d.d" (without its CRLF), which Beast reads only for
// HTTP/1.0 and 1.1. A later 1.x is served as 1.1 (RFC 9110 section 6.2), a later major version
// is answered 505; anything else is left to Beast.
std::optional<RequestFailure> settle_version(char* line, std::size_t size) {
  if (size < 9 || line[size - 9] != ' ') return std::nullopt;
  std::string_view v(line + size - 8, 8);
  if (!v.starts_with("HTTP/") || !is_digit(v[5]) || v[6] != '.' || !is_digit(v[7])) {
    return std::nullopt;
  }
  if (v[5] >= '2') return RequestFailure{505, fmt::format("{} is not supported", v)};
  if (v[5] == '1' && v[7] > '1') line[size - 1] = '1';
  return std::nullopt;
}

// A field value continued on the next line (obs-fold): refused rather than joined, since the
// client and a proxy before us may read a folded Transfer-Encoding differently.
bool has_folded_line(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

// Bytes the parser left in the buffer while it waits for more: the rest of a chunk line, or of
// the last chunk's line and the trailer after it. Both have limits.
std::optional<RequestFailure> pending_too_long(const beast::flat_buffer& buffer) {
  std::string_view view = buffered(buffer);
  if (view.size() <= kChunkLineLimit) return std::nullopt;
  if (view.starts_with("\r\n")) view.remove_prefix(2);  // the end of the chunk before
  if (view.substr(0, kChunkLineLimit + 2).find("\r\n") == std::string_view::npos) {
    return RequestFailure{400, "a chunk line over 4 KiB"};
  }
  if (view.size() > kHeaderLimit) return RequestFailure{400, "a trailer over 64 KiB"};
  return std::nullopt;
}

// Whether the client asks for a persistent connection, by the HTTP/1.1 rules: on by default from
// 1.1 on, off by default before.
bool wants_keep_alive(const http::request_header<>& head) {
  http::token_list options{head[http::field::connection]};
  return head.version() >= 11 ? !options.exists("close") : options.exists("keep-alive");
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), is_digit);
}

// Settles what the loop owns in a response: the version, `date` when missing, the framing and
// the connection header. Returns whether the connection stays open afterwards.
bool finish_response(HttpResponse& res, bool persist, const http::request_header<>& request) {
  auto& head = res.head;
  const unsigned status = head.result_int();
  // A successful CONNECT would turn the connection into a tunnel, which this server does not
  // carry: the answer goes out without framing or body (RFC 9110 section 9.3.6), then it ends.
  const bool tunnel = request.method() == http::verb::connect && status / 100 == 2;
  // The answer may ask to close; any other connection option is the loop's to decide.
  auto connection = head.get("connection");
  if ((connection && http::token_list{*connection}.exists("close")) || tunnel) persist = false;
  head.erase("connection");
  if (!persist && request.version() >= 11) {
    head.set("connection", "close");
  } else if (persist && request.version() < 11) {
    head.set("connection", "keep-alive");
  }
  if (!head.contains("date")) head.set("date", http_date_now());
  // A HEAD answer announces the length a GET would get; a host that gave one knows it best.
  std::optional<std::string> announced;
  if (auto length = head.get("content-length");
      length && request.method() == http::verb::head && all_digits(*length)) {
    announced = std::string(*length);
  }
  // Otherwise the body frames itself by its length; a length or transfer coding given by the
  // service would disagree with what is written and derail the client.
  head.erase("content-length");
  head.erase("transfer-encoding");
  if (status < 200 || status == 204 || status == 304 || tunnel) {
    res.body = Bytes{};  // these answers never carry a body
  } else {
    head.set("content-length", announced ? *announced : std::to_string(res.body_size()));
  }
  return persist;
}

boost::asio::awaitable<error_code> write_all(HttpStream& stream, std::string_view head,
                                             std::span<const std::uint8_t> body = {}) {
  return stream.write(head, body);
}

// What one sendfile call came to.
struct Sent {
  long n = 0;
  int err = 0;
};

// sendfile has no MSG_NOSIGNAL: a write to a client that has gone raises SIGPIPE, whose default
// action ends the host process. The signal is held back for this thread around the call, and
// one the call raised is taken off again before the thread's mask is restored, whatever the call
// returned: a call that sent some pieces before one failed returns their count, not EPIPE, and
// still raised the signal (a client that half closed and then reset while the call was sending).
Sent sendfile_once(int out, int in, std::uint64_t offset, std::size_t count) {
  sigset_t pipe;
  sigset_t before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  off_t at = static_cast<off_t>(offset);
  Sent sent;
  for (;;) {
    ssize_t n = ::sendfile(out, in, &at, count);
    if (n < 0 && errno == EINTR) continue;
    sent = Sent{static_cast<long>(n), n < 0 ? errno : 0};
    break;
  }
  if (!sigismember(&before, SIGPIPE)) {
    timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return sent;
}

// cachestat(2) (Linux 6.5): how many pages of a file range are in the page cache. The C library
// may not wrap it yet.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif
struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

// Whether every page of the file's range [offset, offset + count) is in the page cache, so that
// sending it reads nothing from the disk and the reactor may do it itself. False when the system
// cannot tell (an older kernel, a filter that refuses the call): the range goes to a worker.
bool range_cached(int fd, std::uint64_t offset, std::size_t count) {
  static std::atomic<bool> unsupported{false};
  if (count == 0 || unsupported.load(std::memory_order_relaxed)) return false;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  CachestatRange range{offset, count};
  Cachestat cs{};
  if (::syscall(__NR_cachestat, fd, &range, &cs, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL) {
      unsupported.store(true, std::memory_order_relaxed);
    }
    return false;
  }
  const std::uint64_t pages = (offset + count + page - 1) / page - offset / page;
  return cs.nr_cache >= pages;
}

// Sends the head, then the file's bytes straight from the file to the socket: the kernel copies
// them, and a client that reads slowly holds nothing here but the descriptors. A piece whose
// pages are all in the page cache is sent by the reactor itself (sendfile then reads no disk and,
// on the non-blocking socket, never waits); any other piece goes to a worker job, so that the
// reactor never waits for the disk. `out` is a descriptor of the socket of its own for those
// jobs, so that a job still running when the connection is dropped (at shutdown) writes to
// nothing else.
boost::asio::awaitable<Status> send_file(tcp::socket& stream, std::string_view head,
                                         const OpenFile& file,
                                         std::shared_ptr<const FileHandle> out,
                                         std::optional<HttpResponse::Range> range) {
  // Held back (MSG_MORE) so that the head leaves with the first bytes of the file.
  while (!head.empty()) {
    auto [ec, n] =
        co_await stream.async_send(boost::asio::buffer(head.data(), head.size()), MSG_MORE, kTok);
    if (ec) co_return Failure{diagnostic(ec)};
    head.remove_prefix(n);
  }
  error_code ec;
  stream.native_non_blocking(true, ec);
  if (ec) co_return Failure{diagnostic(ec)};
  std::uint64_t offset = range ? range->offset : 0;
  const std::uint64_t end = range ? range->offset + range->length : file.size;
  std::uint64_t since_yield = 0;
  while (offset < end) {
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, end - offset));
    Sent sent;
    if (range_cached(file.file->get(), offset, count)) {
      sent = sendfile_once(stream.native_handle(), file.file->get(), offset, count);
      // A reader fast enough never to fill the socket would keep the reactor here: other tasks
      // get their turn after every piece.
      if (sent.n > 0 && (since_yield += static_cast<std::uint64_t>(sent.n)) >= kFilePiece) {
        since_yield = 0;
        co_await boost::asio::post(stream.get_executor(), boost::asio::use_awaitable);
      }
    } else {
      // Named first: a capturing lambda must not be built inside a co_await (docs/internals.md).
      auto job = [out, in = file.file, offset, count]() -> Sent {
        return sendfile_once(out->get(), in->get(), offset, count);
      };
      sent = co_await run_blocking(std::move(job));
    }
    if (sent.n > 0) {
      offset += static_cast<std::uint64_t>(sent.n);
      continue;
    }
    if (sent.n == 0) {
      log::error(Target::Http, "ERROR: Read issue on '{}': {}", file.name,
                 "the file ended before its announced length");
      co_return Failure{"the file '" + file.name + "' ended before its announced length"};
    }
    if (sent.err == EAGAIN || sent.err == EWOULDBLOCK) {
      auto [wec] = co_await stream.async_wait(tcp::socket::wait_write, kTok);
      if (wec) co_return Failure{diagnostic(wec)};
      continue;
    }
    co_return Failure{os_error_text(sent.err)};
  }
  co_return Ok{};
}

// Over TLS the bytes must pass through the stream's encryption: the file is read a piece at a
// time on a worker, each piece written before the next is read, so a slow reader holds one piece
// here whatever the file's size. The head leaves with the first piece. The piece buffer is
// shared with the worker's job, which may outlive the connection (at shutdown).
boost::asio::awaitable<Status> send_file_tls(HttpStream& stream, std::string_view head,
                                             const OpenFile& file,
                                             std::optional<HttpResponse::Range> range) {
  std::uint64_t offset = range ? range->offset : 0;
  const std::uint64_t end = range ? range->offset + range->length : file.size;
  auto piece = std::make_shared<Bytes>(
      static_cast<std::size_t>(std::min<std::uint64_t>(kTlsFilePiece, end - offset)));
  while (offset < end) {
    std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), end - offset));
    auto job = [piece, in = file.file, offset, count]() -> Sent {
      for (;;) {
        ssize_t n = ::pread(in->get(), piece->data(), count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return Sent{static_cast<long>(n), n < 0 ? errno : 0};
      }
    };
    Sent got = co_await run_blocking(std::move(job));
    if (got.n < 0) {
      log::error(Target::Http, "ERROR: Read issue on '{}': {}", file.name, os_error_text(got.err));
      co_return Failure{os_error_text(got.err)};
    }
    if (got.n == 0) {
      log::error(Target::Http, "ERROR: Read issue on '{}': {}", file.name,
                 "the file ended before its announced length");
      co_return Failure{"the file '" + file.name + "' ended before its announced length"};
    }
    std::span<const std::uint8_t> bytes(piece->data(), static_cast<std::size_t>(got.n));
    if (error_code ec = co_await stream.write(head, bytes)) co_return Failure{diagnostic(ec)};
    head = {};
    offset += static_cast<std::uint64_t>(got.n);
  }
  if (!head.empty()) {
    if (error_code ec = co_await stream.write(head)) co_return Failure{diagnostic(ec)};
  }
  co_return Ok{};
}

// A short answer to a request that could not be read, then the end of the connection.
boost::asio::awaitable<void> answer_failure(HttpStream& stream, const RequestFailure& failure) {
  if (failure.status == 0) co_return;
  ResponseHead head(failure.status);
  head.set("content-length", "0");
  head.set("connection", "close");
  head.set("date", http_date_now());
  (void)co_await write_all(stream, head.wire());
}

boost::asio::awaitable<Status> serve_requests(HttpStream& stream, const ConnectionOptions& options,
                                              const HttpService& service) {
  // Holds bytes read past one request (pipelining) for the next.
  beast::flat_buffer buffer;
  // One for all requests of the connection: each read_head starts the next.
  HttpRequest request(stream, buffer, options);
  for (;;) {
    // Wait for the next request head, for as long as the client likes, or within the server's
    // header time limit.
    bool closed = false;
    StreamDeadline deadline(stream.socket(), options.header_timeout);
    auto refused = co_await request.read_head(&closed);
    if (deadline.expired()) {
      log::info(Target::Http, "No request head within {} ms: closing the connection",
                options.header_timeout->count());
      co_return Ok{};
    }
    deadline.cancel();
    if (refused) {
      co_await answer_failure(stream, *refused);
      co_return Failure{refused->text};
    }
    if (closed) co_return Ok{};
    const bool head_only = request.head().method() == http::verb::head;
    bool persist = options.keep_alive && wants_keep_alive(request.head());

    // No co_await inside a conditional expression (docs/internals.md).
    Result<HttpResponse> response = Failure{"no response"};
    try {
      response = co_await service(request);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // An answer Beast cannot hold ends the connection.
      response = Failure{std::string("the response could not be assembled: ") + e.what()};
    }
    if (!response) {
      if (request.body_failure()) co_await answer_failure(stream, *request.body_failure());
      co_return response.error();
    }
    // The next request starts where this one's body ends.
    Status drained = co_await request.discard_body();
    if (!drained) {
      co_await answer_failure(stream, *request.body_failure());
      co_return drained.error();
    }

    HttpResponse& res = *response;
    // The socket's own descriptor for the worker that sends a file; without one, nothing can be
    // sent from the file, and the client is told to come back.
    std::shared_ptr<const FileHandle> file_out;
    const bool tls = stream.tls() != nullptr;
    if (const auto* file = std::get_if<OpenFile>(&res.body); file && !head_only && !tls) {
      auto out = std::make_shared<FileHandle>(
          ::fcntl(stream.socket().native_handle(), F_DUPFD_CLOEXEC, 0));
      if (!out->valid()) {
        log::error(Target::Http, "503 for '{}': {}", file->name, os_error_text(errno));
        res = HttpResponse(http::status::service_unavailable);
        persist = false;
      } else {
        file_out = std::move(out);
      }
    }
    persist = finish_response(res, persist, request.head());
    std::string_view head = res.head.wire();
    Status written = Ok{};
    if (const auto* file = std::get_if<OpenFile>(&res.body); file && !head_only) {
      // (Not a conditional expression: GCC 12 mishandles co_await inside one.)
      if (tls) {
        written = co_await send_file_tls(stream, head, *file, res.range);
      } else {
        written = co_await send_file(stream.socket(), head, *file, std::move(file_out), res.range);
      }
    } else {
      std::span<const std::uint8_t> body;
      if (const auto* bytes = std::get_if<Bytes>(&res.body)) body = *bytes;
      if (const auto* shared = std::get_if<SharedBytes>(&res.body); shared && *shared) {
        body = **shared;
      }
      if (const auto* text = std::get_if<std::string>(&res.body)) {
        body = {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
      }
      if (res.range) body = body.subspan(res.range->offset, res.range->length);
      // A HEAD answer has the framing of the full answer but no body.
      if (head_only) body = {};
      if (error_code ec = co_await write_all(stream, head, body)) written = Failure{diagnostic(ec)};
    }
    if (!written) co_return written.error();
    if (!persist) co_return Ok{};
  }
}

}  // namespace

std::string diagnostic(const error_code& ec) {
  return fmt::format("{} [{}:{}]", ec.message(), ec.category().name(), ec.value());
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::uint64_t HttpResponse::body_size() const {
  if (range) return range->length;
  if (const auto* bytes = std::get_if<Bytes>(&body)) return bytes->size();
  if (const auto* shared = std::get_if<SharedBytes>(&body)) return *shared ? (*shared)->size() : 0;
  if (const auto* text = std::get_if<std::string>(&body)) return text->size();
  return std::get<OpenFile>(body).size;
}

struct HttpRequest::Parsers {
  std::optional<http::request_parser<http::empty_body>> head;
  std::optional<http::request_parser<GrowingBody>> body;
  std::optional<http::request_parser<DrainedBody>> drain;
};

HttpRequest::HttpRequest(HttpStream& stream, beast::flat_buffer& buffer,
                         const ConnectionOptions& options)
    : stream_(stream), buffer_(buffer), options_(options), parsers_(std::make_unique<Parsers>()) {}

HttpRequest::~HttpRequest() = default;

boost::asio::awaitable<error_code> HttpRequest::read_more() {
  if (options_.host_flow != nullptr && options_.host_flow->host_lags()) {
    co_await options_.host_flow->room();
  }
  auto [ec, n] = co_await stream_.read_some(buffer_.prepare(kReadSize));
  buffer_.commit(n);
  co_return ec;
}

boost::asio::awaitable<std::optional<RequestFailure>> HttpRequest::read_head(bool* closed) {
  *closed = false;
  parsers_->body.reset();
  parsers_->drain.reset();
  body_failure_.reset();
  body_taken_ = false;
  auto& parser = parsers_->head.emplace();
  parser.header_limit(kHeaderLimit);
  parser.body_limit(beast_limit(options_.body_limit));
  bool line_seen = false;
  std::size_t blank = 0;
  std::size_t scanned = 0;  // bytes already searched for the request line's end
  for (;;) {
    if (!line_seen) {
      // Empty lines before the request line are ignored (RFC 9112 section 2.2), within the head
      // limit.
      std::string_view view = buffered(buffer_);
      std::size_t skip = 0;
      while (view.size() - skip >= 2 && view[skip] == '\r' && view[skip + 1] == '\n') skip += 2;
      if (skip > 0) {
        buffer_.consume(skip);
        blank += skip;
        if (blank > kHeaderLimit) co_return RequestFailure{400, "empty lines without a request"};
        view = buffered(buffer_);
        scanned = 0;
      }
      // Only the new bytes are searched: a line that arrives a byte at a time costs no more.
      std::size_t end = view.find('\n', scanned);
      scanned = view.size();
      // A target that takes the whole head limit on its own is a URI too long (414), not a head
      // too large (431).
      if (end == std::string_view::npos ? view.size() >= kHeaderLimit : end >= kHeaderLimit) {
        co_return RequestFailure{414, "a request line over 64 KiB"};
      }
      if (end != std::string_view::npos) {
        line_seen = true;
        // (A line that ends in a bare LF is Beast's to refuse.)
        if (end > 0 && view[end - 1] == '\r') {
          char* line = static_cast<char*>(buffer_.data().data());
          if (auto refused = settle_version(line, end - 1)) co_return refused;
        }
      }
    }
    if (line_seen) {
      error_code ec;
      std::size_t used = parser.put(buffer_.data(), ec);
      if (!ec) {
        bool folded = has_folded_line(buffered(buffer_).substr(0, used));
        buffer_.consume(used);
        if (folded) co_return RequestFailure{400, "a header field folded onto the next line"};
        co_return check_head(parser);
      }
      if (ec != http::error::need_more) co_return failure_of(ec);
    }
    if (error_code ec = co_await read_more()) {
      if (ec == boost::asio::error::eof && !line_seen && buffer_.size() == 0) {
        *closed = true;
        co_return std::nullopt;
      }
      co_return RequestFailure{0, diagnostic(ec)};
    }
  }
}

const http::request_header<>& HttpRequest::head() const {
  if (parsers_->body) return parsers_->body->get().base();
  if (parsers_->drain) return parsers_->drain->get().base();
  return parsers_->head->get().base();
}

boost::asio::awaitable<error_code> HttpRequest::continue_if_expected() {
  const auto& h = head();
  if (h.version() < 11 || !beast::iequals(h[http::field::expect], "100-continue")) {
    co_return error_code{};
  }
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  co_return co_await stream_.write(kContinue);
}

template <class Parser>
boost::asio::awaitable<std::optional<RequestFailure>> HttpRequest::read_rest(Parser& parser) {
  parser.eager(true);
  if (error_code ec = co_await continue_if_expected()) co_return RequestFailure{0, diagnostic(ec)};
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (parser.is_done()) co_return std::nullopt;
      if (ec && ec != http::error::need_more) co_return failure_of(ec);
      if (auto refused = pending_too_long(buffer_)) co_return refused;
    }
    if (error_code ec = co_await read_more()) {
      if (ec == boost::asio::error::eof) {
        parser.put_eof(ec);
        if (!ec && parser.is_done()) co_return std::nullopt;
        co_return RequestFailure{0, diagnostic(ec ? ec : http::error::partial_message)};
      }
      co_return RequestFailure{0, diagnostic(ec)};
    }
  }
}

boost::asio::awaitable<Result<Bytes>> HttpRequest::read_body() {
  if (!parsers_->head || body_taken_) co_return Failure{"the request body was already taken"};
  body_taken_ = true;
  // The head says there is no body (no length, or 0, and not chunked): nothing to read.
  if (parsers_->head->is_done()) co_return Bytes{};
  auto& parser = parsers_->body.emplace(std::move(*parsers_->head));
  parsers_->head.reset();
  parser.body_limit(beast_limit(options_.body_limit));
  if (!parser.is_done()) {
    if (auto failed = co_await read_rest(parser)) {
      // Room for the body itself was not there: the same answer as a body over the limit.
      const std::string& why = parser.get().body().failure;
      if (!why.empty()) failed = RequestFailure{413, why};
      body_failure_ = failed;
      co_return Failure{failed->text};
    }
  }
  // The body is complete, and goes to the host's queue at once (where the backlog counts it).
  Bytes body = std::move(parser.get().body().bytes);
  parser.get().body().lease.reset();
  co_return body;
}

boost::asio::awaitable<Status> HttpRequest::discard_body() {
  if (!parsers_->head || parsers_->head->is_done()) co_return Ok{};
  auto& parser = parsers_->drain.emplace(std::move(*parsers_->head));
  parsers_->head.reset();
  parser.body_limit(boost::none);
  if (auto failed = co_await read_rest(parser)) {
    body_failure_ = failed;
    co_return Failure{failed->text};
  }
  co_return Ok{};
}

bool HttpStream::write_at_once() {
  if (direct_writes_ >= kDirectWrites) return false;
  if (!socket_.non_blocking()) {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return false;
  }
  ++direct_writes_;
  return true;
}

boost::asio::awaitable<std::tuple<error_code, std::size_t>> HttpStream::read_some(
    boost::asio::mutable_buffer into) {
  // A read completes through the runtime's queue, where the other connections get their turn.
  direct_writes_ = 0;
  if (tls_ != nullptr) co_return co_await tls_->async_read_some(into, kTok);
  co_return co_await socket_.async_read_some(into, kTok);
}

boost::asio::awaitable<error_code> HttpStream::write(std::string_view head,
                                                     std::span<const std::uint8_t> body) {
  std::array<boost::asio::const_buffer, 2> parts = {
      boost::asio::buffer(head.data(), head.size()),
      boost::asio::buffer(body.data(), body.size())};
  if (tls_ != nullptr) {
    // The TLS stream writes one buffer at a time: a small answer is joined first, so that head
    // and body leave in one record.
    if (!head.empty() && !body.empty() && body.size() <= kJoinLimit) {
      std::string joined;
      joined.reserve(head.size() + body.size());
      joined.append(head);
      joined.append(reinterpret_cast<const char*>(body.data()), body.size());
      auto [ec, n] = co_await boost::asio::async_write(*tls_, boost::asio::buffer(joined), kTok);
      co_return ec;
    }
    auto [ec, n] = co_await boost::asio::async_write(*tls_, parts, kTok);
    co_return ec;
  }
  if (write_at_once()) {
    // An answer that fits the socket's buffer leaves in this one call, without a round trip
    // through the runtime's queue; the rest, if any, when there is room.
    error_code ec;
    std::size_t n = socket_.write_some(parts, ec);
    if (ec && ec != boost::asio::error::would_block) co_return ec;
    if (n >= head.size() + body.size()) co_return error_code{};
    if (n >= head.size()) {
      body = body.subspan(n - head.size());
      head = {};
    } else {
      head.remove_prefix(n);
    }
    parts = {boost::asio::buffer(head.data(), head.size()),
             boost::asio::buffer(body.data(), body.size())};
  }
  auto [ec, n] = co_await boost::asio::async_write(socket_, parts, kTok);
  direct_writes_ = 0;
  co_return ec;
}

boost::asio::awaitable<Status> serve_http_connection(HttpStream& stream,
                                                     const ConnectionOptions& options,
                                                     HttpService service) {
  try {
    co_return co_await serve_requests(stream, options, service);
  } catch (const std::bad_alloc&) {
    co_return Failure{"out of memory"};
  } catch (const std::exception& e) {
    co_return Failure{e.what()};
  }
}

boost::asio::awaitable<Status> accept_tls(TlsStream& stream,
                                          std::optional<std::chrono::milliseconds> limit) {
  StreamDeadline deadline(stream.next_layer(), limit);
  auto [ec] = co_await stream.async_handshake(TlsStream::server, kTok);
  if (deadline.expired()) {
    co_return Failure{fmt::format("TLS error: no handshake within {} ms", limit->count())};
  }
  if (ec) co_return Failure{"TLS error: " + diagnostic(ec)};
  co_return Ok{};
}

ServerConnection::ServerConnection(tcp::socket socket,
                                   const std::shared_ptr<boost::asio::ssl::context>& tls)
    : plain_(tls ? std::nullopt : std::optional<tcp::socket>(std::move(socket))),
      tls_(tls ? std::optional<TlsStream>(std::in_place, std::move(socket), *tls) : std::nullopt),
      stream_(tls_ ? HttpStream(*tls_) : HttpStream(*plain_)) {}

boost::asio::awaitable<Status> ServerConnection::handshake(
    std::optional<std::chrono::milliseconds> limit) {
  if (!tls_) co_return Ok{};
  co_return co_await accept_tls(*tls_, limit);
}

boost::asio::awaitable<void> ServerConnection::close() { return close_gracefully(stream_); }

boost::asio::awaitable<void> close_gracefully(HttpStream& stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (TlsStream* tls = stream.tls(); tls != nullptr && stream.socket().is_open()) {
    boost::asio::steady_timer limit(stream.socket().get_executor());
    limit.expires_after(kLingerLimit);
    (void)co_await (tls->async_shutdown(kTok) || limit.async_wait(kTok));
  }
  co_await close_gracefully(stream.socket());
}

boost::asio::awaitable<void> close_gracefully(tcp::socket& stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  error_code ec;
  if (!stream.is_open()) co_return;
  stream.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    boost::asio::steady_timer limit(stream.get_executor());
    limit.expires_after(kLingerLimit);
    std::array<char, 4096> scratch;
    for (;;) {
      auto got = co_await (stream.async_read_some(boost::asio::buffer(scratch), kTok) ||
                           limit.async_wait(kTok));
      if (got.index() != 0 || std::get<0>(std::get<0>(got))) break;
    }
  }
  stream.close(ec);
}

}  // namespace sarvik::httpfuncs::server
