#pragma once
// The HTTP servers: one HTTP/1.1 connection loop shared by both, the static server (virtual files
// and a served directory) and the dynamic server (every request answered by the host).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "context/async_mutex.h"
#include "context/channels.h"
#include "context/result.h"

namespace sarvik::httpfuncs {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Limits of the connection loop. A request head (request line and header fields) may take up to
// 64 KiB; a request body up to 64 MiB, the largest message the WebSocket side accepts too. The
// static server reads no body into memory but still drains it within the same limit.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
inline constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

using HttpResponse = http::response<http::vector_body<std::uint8_t>>;

// The error of a Beast or Asio operation in its diagnostic form: message, category and value.
std::string diagnostic(const boost::system::error_code& ec);

// One request on a connection: its head, read by the loop, and its body, read on demand by the
// service (or drained by the loop when the service does not want it).
class HttpRequest {
 public:
  HttpRequest(tcp::socket& stream, boost::beast::flat_buffer& buffer);

  // Reads the next request head; end_of_stream when the client closed between requests.
  boost::asio::awaitable<boost::system::error_code> read_head();

  const http::request_header<>& head() const;

  // Reads the whole body into memory, at most once. Answers "100 Continue" first when the client
  // waits for it.
  boost::asio::awaitable<Result<Bytes>> read_body();

  // Reads and drops a body that read_body did not take.
  boost::asio::awaitable<Status> discard_body();

  // The error that ended the body read, if one did.
  const boost::system::error_code& body_error() const { return body_error_; }

 private:
  boost::asio::awaitable<boost::system::error_code> continue_if_expected();

  tcp::socket& stream_;
  boost::beast::flat_buffer& buffer_;
  std::optional<http::request_parser<http::empty_body>> head_parser_;
  std::optional<http::request_parser<http::vector_body<std::uint8_t>>> body_parser_;
  std::optional<http::request_parser<http::buffer_body>> drain_parser_;
  boost::system::error_code body_error_;
};

// Called once per request; yields the response, or a failure that ends the connection.
using HttpService = std::function<boost::asio::awaitable<Result<HttpResponse>>(HttpRequest&)>;

// Serves one accepted stream until the client closes it, a non-persistent exchange completes, or
// an error (returned in diagnostic form). Persistent connections follow the HTTP/1.1 rules when
// `keep_alive` is set; with it unset every connection ends after one response. Header names go
// out as the response stores them (lower case throughout this library); `date` is added when the
// response has none, and the framing (`content-length`, `connection`) is always the loop's own.
// No header-read timeout, no protocol upgrades.
boost::asio::awaitable<Status> serve_http_connection(tcp::socket stream, bool keep_alive,
                                                     HttpService service);

// Runs a server's listening loop until the host stops it ("HTTP server stopped."): each pass
// takes whichever of the next host message and the next connection comes first, picking at
// random when both are there. Accepted connections go to on_accept; host messages other than the
// stop messages go to on_message.
boost::asio::awaitable<void> run_http_listener(
    std::shared_ptr<tcp::acceptor> acceptor, ReactorReceiver& rx,
    const std::function<void(tcp::socket, tcp::endpoint)>& on_accept,
    const std::function<void(SarvikMessage&&)>& on_message);

// ---- static server ----

// The virtual files of one static server: name (compared byte for byte with the request path)
// to content. Written only by the listener; read by every request.
class VirtualFileTable {
 public:
  void add(std::string name, Bytes content);
  void remove(const std::string& name);
  // A copy of the content, taken under the lock.
  std::optional<Bytes> find(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Bytes, std::less<>> files_;
};

// A request path mapped into the served directory: the directory as given, the checked path
// below it, and the two joined as the text that names the file in log lines.
struct FilePath {
  std::string directory;
  std::string relative;
  std::string joined;
};

// The path of a request's target without its query: "/" for an empty path in origin or absolute
// form, the empty text for any other form (authority form, "*").
std::string target_path(std::string_view target);

// Maps a request path below `directory`; nothing when the path is malformed (a ".." segment, or
// a NUL byte, which would cut the name short at the file system).
std::optional<FilePath> build_and_validate_path(std::string_view directory,
                                                std::string_view request_path);

// How a file is kept below its directory: by the kernel (openat2 with RESOLVE_BENEATH), or, where
// the kernel lacks that, by checking where the opened file really lies.
enum class Beneath { Kernel, Check };

// Opens `relative` (the directory itself when empty) for reading below the directory `dirfd`
// (AT_FDCWD for the current directory); a link that leads outside it fails. Blocking.
Result<int> open_below(int dirfd, const std::string& relative, Beneath how);

// 200 with the whole file as body, or 404. The file is opened and read off the reactor thread,
// and only below the served directory: a link that leads outside it is not followed.
boost::asio::awaitable<HttpResponse> simple_file_send(FilePath path);

// 404, no headers, empty body.
HttpResponse not_found();

boost::asio::awaitable<Result<HttpResponse>> handle_http_request(
    HttpRequest& request, std::optional<std::string> directory,
    std::shared_ptr<const VirtualFileTable> table);

boost::asio::awaitable<void> accept_http_tcp(tcp::socket stream,
                                             std::optional<std::string> directory,
                                             std::shared_ptr<const VirtualFileTable> table);

// ---- dynamic server ----

// A dynamic connection's client socket ends, shared by the connection task and its requests.
// The mutex keeps one request's whole exchange with the host, and the final Disconnect, apart.
struct ClientChannels {
  explicit ClientChannels(ReactorChannels ch) : channels(std::move(ch)) {}
  AsyncMutex mutex;
  ReactorChannels channels;
};

// Sends the request line, the header block and the body to the host; fails when the body cannot
// be read or the host side is gone.
boost::asio::awaitable<Status> send_req_info(HttpRequest& request, ReactorChannels& channels);

boost::asio::awaitable<Result<HttpResponse>> handle_dyn_http_request(
    HttpRequest& request, std::shared_ptr<ClientChannels> client);

boost::asio::awaitable<void> accept_http_tcp_dynamic(tcp::socket stream, tcp::endpoint peer,
                                                     ReactorSender server_tx, bool keep_alive);

}  // namespace sarvik::httpfuncs
