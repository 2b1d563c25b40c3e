#pragma once
// The HTTP servers: one HTTP/1.1 connection loop shared by both, the static server (virtual files
// and a served directory) and the dynamic server (every request answered by the host).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "context/async_mutex.h"
#include "context/channels.h"
#include "context/result.h"

namespace sarvik::httpfuncs {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Limits of the connection loop. A request head (request line and header fields) may take up to
// 64 KiB, and so may the trailer of a chunked body; one chunk line (size and extensions) 4 KiB.
// A dynamic server's request body may take up to 64 MiB, the largest message the WebSocket side
// accepts too, and only as its bytes arrive; the static server keeps no body and drains any size.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;
inline constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;
// The longest header name and value Beast's fields can hold; a longer pair cannot be sent.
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
// as the client takes them. `size` is what its content-length announces.
struct OpenFile {
  std::shared_ptr<const FileHandle> file;
  std::uint64_t size = 0;
  std::string name;  // the joined path, for log lines
};

// A response as a service yields it: status and fields, and a body held in memory, shared, or
// still in its file. The connection loop settles version, framing and `date`.
struct HttpResponse {
  HttpResponse() = default;
  explicit HttpResponse(http::status status) { head.result(status); }
  http::response_header<> head;
  std::variant<Bytes, SharedBytes, OpenFile> body;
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
  // Awaited before each read from the client (a dynamic server waits here while its host lags).
  std::function<boost::asio::awaitable<void>()> before_read;
  // A request head must be complete within this time from when the loop starts waiting for it
  // (after the connection came, or after the previous answer); otherwise the connection ends
  // without an answer. No limit when unset.
  std::optional<std::chrono::milliseconds> header_timeout{};
};

// What the options text sets on a server's connections (sarvik_serve_*_ex).
struct ServerOptions {
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> header_timeout;
  bool keep_alive = true;  // dynamic server
  // Static server: content-type by extension; ETag and Last-Modified with 304 answers; single
  // byte ranges (206, 416) with accept-ranges; the file served for a path that ends in '/'.
  bool content_types = false;
  bool cache = false;
  bool ranges = false;
  std::optional<std::string> index;
  bool reuse_port = false;
};

// One request on a connection: its head, read by the loop, and its body, read on demand by the
// service (or drained by the loop when the service does not want it).
class HttpRequest {
 public:
  HttpRequest(tcp::socket& stream, boost::beast::flat_buffer& buffer,
              const ConnectionOptions& options);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Reads the next request head and checks it (request line, Host, framing). Nothing when the
  // client closed cleanly between requests (`*closed` set) or the head is fine.
  boost::asio::awaitable<std::optional<RequestFailure>> read_head(bool* closed);

  const http::request_header<>& head() const;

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

  tcp::socket& stream_;
  boost::beast::flat_buffer& buffer_;
  const ConnectionOptions& options_;
  struct Parsers;
  std::unique_ptr<Parsers> parsers_;
  std::optional<RequestFailure> body_failure_;
};

// Called once per request; yields the response, or a failure that ends the connection.
using HttpService = std::function<boost::asio::awaitable<Result<HttpResponse>>(HttpRequest&)>;

// Serves one accepted stream until the client closes it, a non-persistent exchange completes, or
// an error (returned in diagnostic form); the caller then ends it with close_gracefully. Header
// names go out as the response stores them (lower case throughout this library); `date` is added
// when the response has none, and the framing (`content-length`, `connection`) is the loop's
// own. No header-read timeout, no protocol upgrades. A failure to allocate ends only this
// connection.
boost::asio::awaitable<Status> serve_http_connection(tcp::socket& stream,
                                                     const ConnectionOptions& options,
                                                     HttpService service);

// Ends a connection so that the client reads everything written before: shuts the sending side,
// then reads and drops what the client still sends until it closes or a short bound passes, and
// only then closes (closing with unread input would send a reset, which can destroy the end of a
// response in the client's receive buffer).
boost::asio::awaitable<void> close_gracefully(tcp::socket& stream);

// A server listener's end: Disconnect, Error, or the host's queue closed. Logs "HTTP server
// stopped." when it is.
bool stops_http_server(const std::optional<SarvikMessage>& msg);

// Logs a failed accept of a server listener, which carries on.
void log_http_accept_failure(const boost::system::error_code& ec);


// ---- static server ----

// One virtual file: its content, shared by the answers that send it, and its validators, made
// once when it is added.
struct VirtualFile {
  SharedBytes content;
  std::string etag;
  std::chrono::system_clock::time_point added;
};

// The virtual files of one static server: name (compared byte for byte with the request path)
// to content. Written only by the listener; read by every request, which shares the content.
class VirtualFileTable {
 public:
  void add(std::string name, Bytes content);
  void remove(const std::string& name);
  // The content, shared (taken under the lock; later changes to the table do not touch it).
  SharedBytes find(std::string_view name) const;
  std::optional<VirtualFile> find_file(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, VirtualFile, std::less<>> files_;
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
// the kernel lacks that, by checking where the named file really lies before opening it.
enum class Beneath { Kernel, Check };

// Opens `relative` (the directory itself when empty) for reading below the directory `dirfd`
// (AT_FDCWD for the current directory), without waiting (a FIFO does not block the open). Links
// are followed, absolute ones too, as long as the file they lead to lies below the directory; a
// path that leads outside fails. Blocking on the disk.
Result<int> open_below(int dirfd, const std::string& relative, Beneath how);

// What opening a served file came to.
enum class FileOutcome {
  Served,       // a regular file: the response holds it
  NotFound,     // missing, not permitted, outside the directory, not a regular file: 404
  ReadFailed,   // a directory, an I/O error: 404
  Unavailable,  // no descriptor or memory to open it: 503
};

// 200 with the file as body, 404, or 503 when the file exists but no descriptor is left to open
// it. The file is opened off the reactor thread, only below the served directory and only if it
// is a regular file; small files are read whole, larger ones are sent from the file in pieces.
// For a 200, `modified` (when given) receives the file's modification time.
boost::asio::awaitable<HttpResponse> simple_file_send(
    FilePath path, std::optional<std::chrono::system_clock::time_point>* modified = nullptr);

// 404, no headers, empty body.
HttpResponse not_found();

boost::asio::awaitable<Result<HttpResponse>> handle_http_request(
    HttpRequest& request, std::optional<std::string> directory,
    std::shared_ptr<const VirtualFileTable> table, ServerOptions options = {});

boost::asio::awaitable<void> accept_http_tcp(tcp::socket stream,
                                             std::optional<std::string> directory,
                                             std::shared_ptr<const VirtualFileTable> table,
                                             ServerOptions options = {});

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
                                                     ReactorSender server_tx,
                                                     ServerOptions options);

}  // namespace sarvik::httpfuncs
