#pragma once
// The HTTP client of one request: a transfer on its reactor's curl multi handle, whose sockets
// and timer the reactor watches (curl_multi_socket_action), so that curl never blocks the reactor
// thread.
//
// The requests in flight on one reactor share one multi handle (making and cleaning up a multi
// handle per request cost a fifth of a request's work) and its spare easy handles; they are
// cleaned up 50 ms after the last request ends, or when the runtime is dropped at shutdown, so
// nothing curl-owned outlives the runtime. Requests still share nothing else: each transfer opens
// a fresh connection and closes it when done (CURLOPT_FRESH_CONNECT, CURLOPT_FORBID_REUSE), and
// keeps neither name lookups, TLS sessions nor trust stores for another.
//
// Redirects are followed here, not by curl: each hop picks its proxy from its own URL's scheme,
// is checked to be http or https before it is requested, and changes method and headers the way
// browsers do.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "context/channels.h"
#include "context/httpfuncs/client/http_failure.h"
#include "context/httpfuncs/http_text.h"
#include "context/result.h"

namespace sarvik::httpfuncs::client {

inline constexpr int kMaxRedirects = 10;

struct Request {
  std::string method;  // GET, POST, or any other token (sarvik_http_request)
  std::string url;     // the host's text
  HeaderMap headers;   // less content-length and transfer-encoding, which are the client's
  std::optional<Bytes> body;  // sent as it is; no content type is added
  int max_redirects = kMaxRedirects;
  // Beyond this many body bytes (of any hop) the request fails with "Space limit exceeded: ...".
  std::optional<std::uint64_t> max_body_bytes{};
  // The whole request, redirects and body included, done by then, else it fails "Timed out".
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // Each hop's connection (name lookup, TCP and TLS) made within this, else "Timed out".
  std::optional<std::chrono::milliseconds> connect_timeout{};
};

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderMap headers;
};

class CurlClient {
 public:
  explicit CurlClient(boost::asio::io_context& ioc);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Sends the request, following redirects, until the final response head or a failure.
  // Terminal cancellation of the awaiting coroutine abandons the request: the wait ends with an
  // operation_aborted exception and the client's destructor closes the connection.
  boost::asio::awaitable<Result<ResponseHead, HttpFailure>> send(Request request);

  // The whole body of the response that send() returned.
  boost::asio::awaitable<Result<Bytes, HttpFailure>> read_body();

  struct Core;
  struct Multi;

 private:
  std::shared_ptr<Core> core_;
  Request request_;
  std::string url_;  // the current hop's URL as error texts show it
};

}  // namespace sarvik::httpfuncs::client
