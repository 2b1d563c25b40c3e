#pragma once
// The HTTP/1.1 connection loop that both servers run on every accepted stream: it reads each
// request head, hands the request to the server's service and writes the response it yields.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "context/channels.h"
#include "context/httpfuncs/server/response_head.h"
#include "context/result.h"
#include "context/tls.h"

namespace sarvik::httpfuncs::server {

using tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

// Limits of the connection loop. A request head (request line and header fields) may take up to
// 64 KiB, and so may the trailer of a chunked body; one chunk line (size and extensions) 4 KiB.
// A dynamic server's request body may take up to 64 MiB, the largest message the WebSocket side
// accepts too, and only as its bytes arrive; the static server keeps no body and drains any size.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;
inline constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;
// The longest header name and value a response carries (what Beast's fields can hold, kept for
// every server); a longer pair is not sent.
inline constexpr std::size_t kFieldPartLimit = 65533;

// An owned descriptor.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_;
};

// Content shared by every response that sends it (a virtual file), never copied per response.
using SharedBytes = std::shared_ptr<const Bytes>;

// A regular file opened for a response, sent from the file by the kernel (sendfile) in pieces
// as the client takes them; over TLS read in pieces and written through the TLS stream. `size`
// is what its content-length announces.
struct OpenFile {
  std::shared_ptr<const FileHandle> file;
  std::uint64_t size = 0;
  std::string name;  // the joined path, for log lines
};

// A response as a service yields it: status and fields, and a body held in memory (bytes, or
// the text a host sent, taken over as it is), shared, or still in its file. The connection loop
// settles version, framing and `date`.
struct HttpResponse {
  HttpResponse() = default;
  explicit HttpResponse(boost::beast::http::status status)
      : head(static_cast<unsigned>(status)) {}
  ResponseHead head;
  std::variant<Bytes, SharedBytes, OpenFile, std::string> body;
  // Only these bytes of the body are sent (a 206 answer to a byte range); all when unset.
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::optional<Range> range;
  std::uint64_t body_size() const;
};

// The error of a Beast or Asio operation in its diagnostic form: message, category and value.
std::string diagnostic(const boost::system::error_code& ec);

// Why a request could not be read: the status it is answered with (0 when no answer can be
// given, as when the client went away) and the diagnostic text.
struct RequestFailure {
  unsigned status = 0;
  std::string text;
};

// What a connection loop needs to know of its server.
struct ConnectionOptions {
  // Persistent connections by the HTTP/1.1 rules; with it unset every connection ends after one
  // response.
  bool keep_alive = true;
  // The largest request body the service may take in; none for a server that drains bodies.
  std::optional<std::uint64_t> body_limit;
  // When set, nothing is read from the client while this queue's host lags behind in taking
  // its messages (see ReactorSender::room): TCP flow control then holds the client back.
  ReactorSender* host_flow = nullptr;
  // A request head must be complete within this time from when the loop starts waiting for it
  // (after the connection came, or after the previous answer); otherwise the connection ends
  // without an answer. No limit when unset.
  std::optional<std::chrono::milliseconds> header_timeout{};
};

// The bytes of one HTTP connection: the accepted TCP socket itself, or TLS over it. Both outlive
// the stream.
class HttpStream {
 public:
  explicit HttpStream(tcp::socket& socket) : socket_(socket) {}
  explicit HttpStream(TlsStream& tls) : socket_(tls.next_layer()), tls_(&tls) {}
  // The TCP layer: its descriptor, time limits, the idle watch.
  tcp::socket& socket() const { return socket_; }
  TlsStream* tls() const { return tls_; }
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer into);
  // Writes `head` and then `body`, whole.
  boost::asio::awaitable<boost::system::error_code> write(std::string_view head,
                                                          std::span<const std::uint8_t> body = {});

 private:
  // Whether a write on plain TCP is tried at once on the non-blocking socket. Not after
  // kDirectWrites of them with no read between (a client pipelining requests the loop answers
  // from its buffer): then one write goes through the runtime's queue, where the other
  // connections get their turn.
  bool write_at_once();
  static constexpr int kDirectWrites = 16;

  tcp::socket& socket_;
  TlsStream* tls_ = nullptr;
  int direct_writes_ = 0;
};

// An accepted connection of a server: the TCP socket, with TLS over it when the server has a
// context. Stays where it was made (its stream refers to its members).
class ServerConnection {
 public:
  ServerConnection(tcp::socket socket, const std::shared_ptr<boost::asio::ssl::context>& tls);
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  HttpStream& stream() { return stream_; }
  // The TLS handshake, within `limit` when set (see accept_tls); nothing to do on plain TCP.
  boost::asio::awaitable<Status> handshake(std::optional<std::chrono::milliseconds> limit);
  // close_gracefully.
  boost::asio::awaitable<void> close();

 private:
  std::optional<tcp::socket> plain_;
  std::optional<TlsStream> tls_;
  HttpStream stream_;
};

// The current request of a connection (one object serves them all, in turn): its head, read by
// the loop, and its body, read on demand by the service (or drained by the loop when the
// service does not want it).
class HttpRequest {
 public:
  HttpRequest(HttpStream& stream, boost::beast::flat_buffer& buffer,
              const ConnectionOptions& options);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Reads the next request head and checks it (request line, Host, framing); what was kept of
  // the request before is dropped. Nothing when the client closed cleanly between requests
  // (`*closed` set) or the head is fine.
  boost::asio::awaitable<std::optional<RequestFailure>> read_head(bool* closed);

  const boost::beast::http::request_header<>& head() const;

  // Reads the whole body into memory, at most once, growing it only as bytes arrive. Answers
  // "100 Continue" first when the client waits for it.
  boost::asio::awaitable<Result<Bytes>> read_body();

  // Reads and drops a body that read_body did not take; any size.
  boost::asio::awaitable<Status> discard_body();

  // How the body read failed, if it did.
  const std::optional<RequestFailure>& body_failure() const { return body_failure_; }

 private:
  boost::asio::awaitable<boost::system::error_code> continue_if_expected();
  // Reads more bytes into the buffer; the read's error (end_of_stream at the end).
  boost::asio::awaitable<boost::system::error_code> read_more();
  template <class Parser>
  boost::asio::awaitable<std::optional<RequestFailure>> read_rest(Parser& parser);

  HttpStream& stream_;
  boost::beast::flat_buffer& buffer_;
  const ConnectionOptions& options_;
  struct Parsers;
  std::unique_ptr<Parsers> parsers_;
  std::optional<RequestFailure> body_failure_;
  bool body_taken_ = false;
};

// Called once per request; yields the response, or a failure that ends the connection.
using HttpService = std::function<boost::asio::awaitable<Result<HttpResponse>>(HttpRequest&)>;

// Serves one accepted stream until the client closes it, a non-persistent exchange completes, or
// an error (returned in diagnostic form); the caller then ends it with close_gracefully. Header
// names go out as the response stores them (lower case throughout this library); `date` is added
// when the response has none, and the framing (`content-length`, `connection`) is the loop's
// own. No protocol upgrades. A failure to allocate ends only this connection.
boost::asio::awaitable<Status> serve_http_connection(HttpStream& stream,
                                                     const ConnectionOptions& options,
                                                     HttpService service);

// The server side of the TLS handshake on an accepted connection, within `limit` when set.
// Fails with "TLS error: " and the handshake's error in diagnostic form, or, when the client
// took too long, "TLS error: no handshake within N ms".
boost::asio::awaitable<Status> accept_tls(TlsStream& stream,
                                          std::optional<std::chrono::milliseconds> limit);

// Ends a connection so that the client reads everything written before: shuts the sending side,
// then reads and drops what the client still sends until it closes or a short bound passes, and
// only then closes (closing with unread input would send a reset, which can destroy the end of a
// response in the client's receive buffer).
boost::asio::awaitable<void> close_gracefully(tcp::socket& stream);
// The same for a connection that may be TLS: close_notify goes out first (the client learns
// that the answer is complete), waiting for the client's own no longer than the same bound.
boost::asio::awaitable<void> close_gracefully(HttpStream& stream);

}  // namespace sarvik::httpfuncs::server
