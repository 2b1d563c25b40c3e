// The opening handshakes, both sides. Heads are read with a limit of ours and parsed by Beast's
// HTTP parser; every check after that is ours.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <string>
#include <vector>

#include "context/chacha.h"
#include "context/httpfuncs/http_text.h"
#include "context/text.h"
#include "context/wsfuncs/wsfuncs.h"

namespace sarvik::wsfuncs {
namespace {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

// The fixed string the WebSocket standard has both ends append to the key before hashing. Changing
// one character makes handshakes with any conforming peer fail, as a key mismatch on the client
// side.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// How much read_head asks for at a time. The limit is checked after each read, so its buffer can
// exceed the limit by up to this many bytes before the head is refused.
constexpr std::size_t kReadChunk = 4096;

// Encodes with padding: every 3 bytes, or the part left at the end, become 4 characters, so 16
// bytes give 4 * (18 / 3) = 24 and 20 bytes give 28.
std::string base64(const std::uint8_t* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a terminating zero after the text. It lands on the string's own
  // terminator, so the buffer needs no extra byte.
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Compares ASCII letters without regard to case. Passing both ends of both ranges makes texts of
// different length unequal instead of reading past the shorter one.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter: std::tolower is undefined for a negative char, and header bytes of 0x80
    // and above can be negative.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any value of the field, read as a comma-separated list, holds `token`.
template <class Fields>
bool has_token(const Fields& fields, http::field name, std::string_view token) {
  // A field may be sent on several lines, which count as one list, so each line is searched.
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      // For "keep-alive, Upgrade" the comma is at 10: the first item is "keep-alive", 11
      // characters are dropped, and " Upgrade" is trimmed and matches. Without a comma, substr
      // takes the whole rest and the loop ends after it.
      auto comma = list.find(',');
      if (iequals(trim(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The one value of a field; none when it is absent or given more than once.
template <class Fields>
std::optional<std::string_view> single(const Fields& fields, http::field name) {
  // The view returned points into the fields' storage, so it must not outlive the parser that
  // holds them.
  auto [it, end] = fields.equal_range(name);
  if (it == end || std::next(it) != end) return std::nullopt;
  return trim(std::string_view(it->value().data(), it->value().size()));
}

// Tells an absent field from a repeated one, which single() reports alike; the checks below need
// the difference to choose a failure.
template <class Fields>
bool present(const Fields& fields, http::field name) {
  return fields.find(name) != fields.end();
}

// A key is 16 bytes in base64: 22 characters of the alphabet and "==".
bool valid_key(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

// Reads until the end of an HTTP head. On success `buf` holds the head (through its empty line)
// followed by whatever came after it, and `head_size` says where the head ends.
template <class Stream>
boost::asio::awaitable<WsStatus> read_head(Stream& stream, std::size_t limit, std::string& buf,
                                           std::size_t& head_size) {
  buf.clear();
  for (;;) {
    std::size_t old = buf.size();
    // The buffer grows before the read and shrinks afterwards to what arrived, also when the read
    // failed with n at 0.
    buf.resize(old + kReadChunk);
    auto [ec, n] = co_await stream.async_read_some(
        boost::asio::buffer(buf.data() + old, kReadChunk), as_tuple(use_awaitable));
    buf.resize(old + n);
    // The empty line may be split between two reads, so the search steps back 3 bytes. With 100
    // bytes held and "\r\n\r" at 97 to 99, a "\n" arriving at 100 is found by searching from 97;
    // the head is then 97 + 4 = 101 bytes long.
    auto end = buf.find("\r\n\r\n", old < 3 ? 0 : old - 3);
    if (end != std::string::npos) {
      head_size = end + 4;
      // A head can arrive complete and still be too long, since a read may run past the limit.
      if (head_size > limit) co_return WsFailure{Fail::TooManyHeaders};
      co_return Ok{};
    }
    if (buf.size() > limit) co_return WsFailure{Fail::TooManyHeaders};
    // The error is looked at last, so a head completed by the same read still counts. An end of
    // the stream before the empty line becomes HandshakeIncomplete.
    if (ec) co_return stream_failure(ec, Fail::HandshakeIncomplete);
  }
}

// Parses a head that read_head has already cut off at its empty line; no bytes after it may be
// passed in. Serves requests and responses alike.
template <class Parser>
WsStatus parse_head(Parser& parser, std::string_view head, std::size_t limit) {
  // The parser has a header limit of its own. Setting it to the same value keeps the two from
  // disagreeing about which heads are too long.
  parser.header_limit(static_cast<std::uint32_t>(limit));
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec == http::error::header_limit) return WsFailure{Fail::TooManyHeaders};
  // need_more is not a failure by itself; whether the header was completed is decided by the next
  // test.
  if (ec && ec != http::error::need_more) return WsFailure{Fail::HttpFormat, ec.message()};
  if (!parser.is_header_done()) return WsFailure{Fail::HandshakeIncomplete};
  return Ok{};
}

// The first check that fails names the failure, and refusal() picks the answer from it. A request
// lacking both the upgrade token and version 13 is therefore answered with 400, not 426.
WsStatus check_request(const http::request<http::empty_body>& req) {
  if (req.method() != http::verb::get) return WsFailure{Fail::WrongHttpMethod};
  // Beast gives the version as major * 10 + minor, so 11 is HTTP/1.1.
  if (req.version() < 11) return WsFailure{Fail::WrongHttpVersion};
  if (!has_token(req, http::field::connection, "upgrade")) {
    return WsFailure{Fail::MissingConnectionUpgrade};
  }
  if (!has_token(req, http::field::upgrade, "websocket")) {
    return WsFailure{Fail::MissingUpgradeWebSocket};
  }
  // An empty optional is unequal to any text, so a missing, a repeated and a different version all
  // end here.
  if (single(req, http::field::sec_websocket_version) != "13") {
    return WsFailure{Fail::MissingSecWebSocketVersion};
  }
  // No key at all has its own failure; a repeated or malformed one is an invalid header.
  if (!present(req, http::field::sec_websocket_key)) return WsFailure{Fail::MissingSecWebSocketKey};
  auto key = single(req, http::field::sec_websocket_key);
  if (!key || !valid_key(*key)) return WsFailure{Fail::InvalidHeader, "Sec-WebSocket-Key"};
  if (!single(req, http::field::host)) return WsFailure{Fail::InvalidHeader, "Host"};
  return Ok{};
}

// The values of a comma-separated list field, over all its lines, trimmed, empty items dropped.
template <class Fields>
std::vector<std::string> list_items(const Fields& fields, http::field name) {
  // The items keep the order in which the client sent them, which server_handshake relies on as
  // the client's preference.
  std::vector<std::string> out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return out;
}

WsStatus check_response(const http::response<http::empty_body>& res, std::string_view key,
                        const std::vector<std::string>& offered, std::string* chosen) {
  // Tested first, so that an ordinary HTTP answer such as 404 is reported by its status and not as
  // a missing upgrade header.
  if (res.result_int() != 101) return WsFailure{Fail::Http, {}, res.result_int()};
  if (res.version() < 11) return WsFailure{Fail::WrongHttpVersion};
  if (!has_token(res, http::field::upgrade, "websocket")) {
    return WsFailure{Fail::MissingUpgradeWebSocket};
  }
  if (!has_token(res, http::field::connection, "upgrade")) {
    return WsFailure{Fail::MissingConnectionUpgrade};
  }
  auto accept = single(res, http::field::sec_websocket_accept);
  if (!accept) return WsFailure{Fail::InvalidHeader, "Sec-WebSocket-Accept"};
  // Compared exactly, case included, because case carries data in base64.
  if (*accept != accept_value(key)) return WsFailure{Fail::SecWebSocketAcceptKeyMismatch};
  // We offered no extension, so the server may select none; of the subprotocols, at most one
  // that we offered.
  if (present(res, http::field::sec_websocket_extensions)) {
    return WsFailure{Fail::InvalidHeader, "Sec-WebSocket-Extensions"};
  }
  if (present(res, http::field::sec_websocket_protocol)) {
    auto protocol = single(res, http::field::sec_websocket_protocol);
    // Names are compared with case. When nothing was offered, any protocol in the answer is
    // refused.
    if (!protocol || std::find(offered.begin(), offered.end(), *protocol) == offered.end()) {
      return WsFailure{Fail::InvalidHeader, "Sec-WebSocket-Protocol"};
    }
    // Left untouched when the server selects no protocol, so the caller's initial value stands for
    // "none".
    if (chosen) *chosen = std::string(*protocol);
  }
  return Ok{};
}

// Writes a short answer on a plain socket: at once when the socket takes it whole (the usual
// case), so that the connection's loop starts, and announces itself to the host, in the same
// turn of the reactor as the answer leaves.
boost::asio::awaitable<boost::system::error_code> write_answer(PlainStream& stream,
                                                               std::string_view answer) {
  // MSG_DONTWAIT keeps a full socket from blocking the thread, and MSG_NOSIGNAL turns a closed
  // peer into an error instead of a SIGPIPE.
  ssize_t n =
      ::send(stream.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(answer.size())) co_return boost::system::error_code{};
  // After a partial send only the remainder goes on: with 100 of 129 bytes taken, 29 are left.
  // After a failed send the whole answer goes to async_write, which waits for room or reports the
  // error.
  if (n > 0) answer.remove_prefix(static_cast<std::size_t>(n));
  auto [ec, written] = co_await boost::asio::async_write(
      stream, boost::asio::buffer(answer.data(), answer.size()), as_tuple(use_awaitable));
  co_return ec;
}

// Under TLS the bytes must pass through the stream's encryption, so there is no direct send on the
// socket.
boost::asio::awaitable<boost::system::error_code> write_answer(TlsStream& stream,
                                                               std::string_view answer) {
  auto [ec, written] = co_await boost::asio::async_write(
      stream, boost::asio::buffer(answer.data(), answer.size()), as_tuple(use_awaitable));
  co_return ec;
}

// The answer to a request that was read whole but is refused.
std::string_view refusal(Fail why) {
  // The 426 answer names the version the server speaks, so that a client can tell what to retry
  // with.
  if (why == Fail::MissingSecWebSocketVersion) {
    return "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\n"
           "Content-Length: 0\r\n\r\n";
  }
  return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

// Each thread seeds its own generator on first use, so calls from several threads share no state
// and need no lock.
void fill_random(std::span<std::uint8_t> out) {
  thread_local ChaCha generator = ChaCha::from_os_entropy();
  generator.fill(out);
}

// Used by both sides: the server sends this value, the client computes it to compare. The key is
// hashed as its base64 text, not decoded; the 20-byte digest gives 28 characters.
std::string accept_value(std::string_view key) {
  std::string text(key);
  text += kGuid;
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// Sends the request, reads and checks the answer, then hands over what followed it. `chosen` may
// be null; `first_bytes` is set only on success.
template <class Stream>
boost::asio::awaitable<WsStatus> client_handshake(
    Stream& stream, const url::Url& u, std::string& first_bytes,
    const std::vector<std::string>& headers, const std::vector<std::string>& protocols,
    std::string* chosen) {
  std::uint8_t nonce[16];
  // The key must be fresh for every connection: it ties the server's answer to this request.
  fill_random(nonce);
  std::string key = base64(nonce, sizeof nonce);
  std::string request = "GET ";
  request += u.path_and_query();
  request += " HTTP/1.1\r\nHost: ";
  request += u.host();
  request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  request += key;
  request += "\r\nSec-WebSocket-Version: 13\r\n";
  // The host's lines were checked when its options were read: a token, a colon and a value
  // without control characters, none of the fields the handshake writes itself.
  for (const std::string& line : headers) {
    request += line;
    request += "\r\n";
  }
  if (!protocols.empty()) {
    request += "Sec-WebSocket-Protocol: ";
    for (std::size_t i = 0; i < protocols.size(); ++i) {
      if (i > 0) request += ", ";
      request += protocols[i];
    }
    request += "\r\n";
  }
  request += "\r\n";
  auto [wec, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(request),
                                                          as_tuple(use_awaitable));
  if (wec) co_return stream_failure(wec, Fail::HandshakeIncomplete);

  std::string buf;
  std::size_t head_size = 0;
  if (auto read = co_await read_head(stream, kClientHeadLimit, buf, head_size); !read) {
    co_return read;
  }
  http::response_parser<http::empty_body> parser;
  if (auto parsed =
          parse_head(parser, std::string_view(buf).substr(0, head_size), kClientHeadLimit);
      !parsed) {
    co_return parsed;
  }
  if (auto checked = check_response(parser.get(), key, protocols, chosen); !checked) {
    co_return checked;
  }
  // The server may send frames right behind its answer, and read_head may have taken them off the
  // stream already. They must be processed before anything more is read, or they are lost.
  first_bytes = buf.substr(head_size);
  co_return Ok{};
}

// Reads and checks the request, chooses a protocol, tells the host through `accepting`, then
// answers. A head that is cut short or too long fails without any answer.
template <class Stream>
boost::asio::awaitable<Result<ClientHello, WsFailure>> server_handshake(
    Stream& stream, const std::vector<std::string>& protocols,
    const std::function<void(const ClientHello&)>& accepting) {
  std::string buf;
  std::size_t head_size = 0;
  if (auto read = co_await read_head(stream, kServerHeadLimit, buf, head_size); !read) {
    co_return std::move(read).error();
  }
  http::request_parser<http::empty_body> parser;
  WsStatus checked =
      parse_head(parser, std::string_view(buf).substr(0, head_size), kServerHeadLimit);
  // Runs only on a parsed head, so the fields it looks at are complete.
  if (checked) checked = check_request(parser.get());
  if (!checked) {
    // Refused by what it says: the client hears why in HTTP terms, then the connection ends.
    co_await write_answer(stream, refusal(checked.error().kind));
    co_return std::move(checked).error();
  }
  // A client must wait for the answer before it sends anything more.
  if (buf.size() != head_size) co_return WsFailure{Fail::JunkAfterRequest};
  // Dereferenced below without a test, because check_request has already required exactly one
  // valid key. The view points into `parser`, which lives to the end of the coroutine.
  auto key = single(parser.get(), http::field::sec_websocket_key);
  // The client's first offer that we accept.
  std::string protocol;
  if (!protocols.empty()) {
    // The client's order decides: for the offer "b, a" and our list a, b the result is "b".
    // Without a match `protocol` stays empty, the answer has no such line and the connection still
    // opens.
    for (const std::string& offer : list_items(parser.get(), http::field::sec_websocket_protocol)) {
      if (std::find(protocols.begin(), protocols.end(), offer) != protocols.end()) {
        protocol = offer;
        break;
      }
    }
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_value(*key) + "\r\n";
  if (!protocol.empty()) answer += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  answer += "\r\n";
  ClientHello hello;
  const auto& req = parser.get();
  // The request line without its HTTP version, a newline, then the formatted headers. Method and
  // target go through utf8_lossy because a target may hold bytes that are not UTF-8.
  hello.head =
      sarvik::utf8_lossy(std::string(req.method_string()) + " " + std::string(req.target())) +
      "\n" + httpfuncs::format_request_headers(req);
  hello.protocol = protocol;
  // Called before the answer is written, so the host knows of the connection before the client
  // can. If the write then fails, the call has already happened.
  if (accepting) accepting(hello);
  if (auto ec = co_await write_answer(stream, answer)) {
    co_return stream_failure(ec, Fail::HandshakeIncomplete);
  }
  co_return hello;
}

// The template bodies are in this source file, so each stream type used elsewhere needs its
// instantiation here; another type would fail to link.
template boost::asio::awaitable<Result<ClientHello, WsFailure>> server_handshake(
    PlainStream&, const std::vector<std::string>&, const std::function<void(const ClientHello&)>&);
template boost::asio::awaitable<Result<ClientHello, WsFailure>> server_handshake(
    TlsStream&, const std::vector<std::string>&, const std::function<void(const ClientHello&)>&);
template boost::asio::awaitable<WsStatus> client_handshake(
    PlainStream&, const url::Url&, std::string&, const std::vector<std::string>&,
    const std::vector<std::string>&, std::string*);
template boost::asio::awaitable<WsStatus> client_handshake(
    TlsStream&, const url::Url&, std::string&, const std::vector<std::string>&,
    const std::vector<std::string>&, std::string*);

}  // namespace sarvik::wsfuncs
