#pragma once
// The operations behind the open, listen and serve exports. Each builds its task and enters the
// socket through SarvikContext::open_socket; failures reach the host later as an Error message.

#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "context/options.h"

namespace sarvik {

SocketHandle open_http_get_simple(SarvikContext& ctx, std::string url, std::string headers,
                                  bool body_only);
SocketHandle open_http_post_simple(SarvikContext& ctx, std::string url, std::string headers,
                                   Bytes body, bool body_only);
SocketHandle serve_http(SarvikContext& ctx, std::string address,
                        std::optional<std::string> directory);
SocketHandle serve_http_dynamic(SarvikContext& ctx, std::string address, bool keep_alive);

// The _ex forms: the same sockets, changed as their options text asks (context/options.h). A
// text that does not parse opens nothing: the socket gets Error "Invalid option: ...".
SocketHandle open_tcp_ex(SarvikContext& ctx, std::string address, std::string_view options);
SocketHandle open_ws_ex(SarvikContext& ctx, std::string url, std::string_view options);
SocketHandle listen_ws_ex(SarvikContext& ctx, std::string address, std::string_view options);
SocketHandle listen_tcp_ex(SarvikContext& ctx, std::string address, std::string_view options);

SocketHandle serve_http_ex(SarvikContext& ctx, std::string address,
                           std::optional<std::string> directory, std::string_view options);
SocketHandle serve_http_dynamic_ex(SarvikContext& ctx, std::string address,
                                   std::string_view options);

// Any method, with options (sarvik_http_request): body_only, timeout_ms, max_body_bytes,
// max_redirects. A method that is not an HTTP token opens nothing ("builder error: ...").
SocketHandle http_request_ex(SarvikContext& ctx, std::string method, std::string url,
                             std::string headers, Bytes body, std::string_view options);

// The subsystems' forms behind them, with parsed options (the plain sockets: the defaults).
SocketHandle open_tcp(SarvikContext& ctx, std::string address, const Options& options = {});
SocketHandle listen_tcp(SarvikContext& ctx, std::string address, const Options& options = {});
SocketHandle open_ws(SarvikContext& ctx, std::string url, const Options& options = {});
SocketHandle listen_ws(SarvikContext& ctx, std::string address, const Options& options = {});
SocketHandle open_http_request(SarvikContext& ctx, std::string method, std::string url,
                               std::string headers, Bytes body, const Options& options);
SocketHandle serve_http(SarvikContext& ctx, std::string address,
                        std::optional<std::string> directory, const Options& options);
SocketHandle serve_http_dynamic(SarvikContext& ctx, std::string address, const Options& options);

// A socket that opens nothing and reports `text` as its Error on the next update.
SocketHandle open_failed(SarvikContext& ctx, std::string text);

}  // namespace sarvik
