// The _ex operations: parse the options text against the socket kind's keys, then open the
// socket as asked, or a socket that only reports why the text was refused.

#include "context/open.h"

#include <algorithm>

namespace sarvik {
namespace {

// Each set below lists the keys its socket kind accepts. The parser refuses a known key outside
// the set just like an unknown one, so reuse_port on a TCP client gives "Invalid option:
// reuse_port".
constexpr OptionSet kTcpClientKeys = {OptionKey::ConnectTimeout, OptionKey::IdleTimeout,
                                      OptionKey::Nodelay};
constexpr OptionSet kTcpListenerKeys = {OptionKey::IdleTimeout, OptionKey::Nodelay,
                                        OptionKey::ReusePort};
constexpr OptionSet kWsClientKeys = {OptionKey::ConnectTimeout, OptionKey::IdleTimeout,
                                     OptionKey::Nodelay,        OptionKey::Header,
                                     OptionKey::Protocol,       OptionKey::MaxMessageBytes,
                                     OptionKey::Compression};
// The certificate and key options belong in a set together: the parser refuses one without the
// other, so a set with only one of them could never use it.
constexpr OptionSet kWsListenerKeys = {OptionKey::IdleTimeout,     OptionKey::Nodelay,
                                       OptionKey::Protocol,        OptionKey::MaxMessageBytes,
                                       OptionKey::TlsCert,         OptionKey::TlsKey,
                                       OptionKey::Compression,
                                       OptionKey::ReusePort};
constexpr OptionSet kStaticServerKeys = {OptionKey::IdleTimeout, OptionKey::HeaderTimeout,
                                         OptionKey::ContentTypes, OptionKey::Cache,
                                         OptionKey::Ranges,      OptionKey::Index,
                                         OptionKey::TlsCert,     OptionKey::TlsKey,
                                         OptionKey::ReusePort};
constexpr OptionSet kDynamicServerKeys = {OptionKey::IdleTimeout, OptionKey::HeaderTimeout,
                                          OptionKey::KeepAlive, OptionKey::TlsCert,
                                          OptionKey::TlsKey,    OptionKey::ReusePort};
constexpr OptionSet kHttpRequestKeys = {OptionKey::BodyOnly, OptionKey::Timeout,
                                        OptionKey::ConnectTimeout, OptionKey::MaxBodyBytes,
                                        OptionKey::MaxRedirects};

// Accepts only token characters, so a blank or line break cannot get into the request line: "GET
// /x" is refused for its space. OR-ing 0x20 folds capitals onto small letters ('G' 0x47 becomes
// 'g' 0x67) without bringing other characters into the range.
bool is_method(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Takes its arguments by value so that they live in the coroutine's frame. The co_return makes it
// a coroutine, and the error is sent when the task runs, not when this is called.
boost::asio::awaitable<void> report_failure(std::string text, ReactorChannels ch) {
  send_error(std::move(ch.tx), std::move(text));
  co_return;
}

// Opens the socket with `options` parsed for its kind, or, when they do not parse, a socket that
// reports why.
template <class Open>
SocketHandle open_with(SarvikContext& ctx, std::string_view options, OptionSet allowed,
                       Open open) {
  // `parsed` lives in this frame and `open` gets a reference to it, so an opener whose task
  // outlives the call has to keep its own copy of what it needs.
  auto parsed = parse_options(options, allowed);
  if (!parsed) return open_failed(ctx, parsed.message());
  return open(*parsed);
}

// open_with for the operations that take only an address or a URL besides their options.
SocketHandle open_at(SarvikContext& ctx, std::string target, std::string_view options,
                     OptionSet allowed,
                     SocketHandle (*open)(SarvikContext&, std::string, const Options&)) {
  // Capturing by reference is sound because open_with calls the lambda before it returns, and at
  // most once, so `target` is moved from only once.
  return open_with(ctx, options, allowed,
                   [&](const Options& parsed) { return open(ctx, std::move(target), parsed); });
}

}  // namespace

SocketHandle open_failed(SarvikContext& ctx, std::string text) {
  // The lambda is not mutable, so its `text` is const and gets copied into report_failure; the
  // task therefore does not depend on the lambda staying alive.
  return ctx.open_socket([text = std::move(text)](ReactorChannels ch) {
    return report_failure(text, std::move(ch));
  });
}

SocketHandle open_tcp_ex(SarvikContext& ctx, std::string address, std::string_view options) {
  return open_at(ctx, std::move(address), options, kTcpClientKeys, open_tcp);
}

SocketHandle listen_tcp_ex(SarvikContext& ctx, std::string address, std::string_view options) {
  return open_at(ctx, std::move(address), options, kTcpListenerKeys, listen_tcp);
}

SocketHandle http_request_ex(SarvikContext& ctx, std::string method, std::string url,
                             std::string headers, Bytes body, std::string_view options) {
  return open_with(ctx, options, kHttpRequestKeys, [&](const Options& parsed) {
    // Tested after the options have parsed, so when both are wrong the host hears about the
    // option.
    if (!is_method(method)) return open_failed(ctx, "builder error: invalid HTTP method");
    return open_http_request(ctx, std::move(method), std::move(url), std::move(headers),
                             std::move(body), parsed);
  });
}

SocketHandle serve_http_ex(SarvikContext& ctx, std::string address,
                           std::optional<std::string> directory, std::string_view options) {
  // Uses open_with directly, since the extra directory argument does not fit the opener type of
  // open_at. Passing `parsed` selects the serve_http overload that takes options.
  return open_with(ctx, options, kStaticServerKeys, [&](const Options& parsed) {
    return serve_http(ctx, std::move(address), std::move(directory), parsed);
  });
}

SocketHandle serve_http_dynamic_ex(SarvikContext& ctx, std::string address,
                                   std::string_view options) {
  // serve_http_dynamic is overloaded; the pointer type in open_at's signature picks the form
  // taking Options rather than the one taking a bool.
  return open_at(ctx, std::move(address), options, kDynamicServerKeys, serve_http_dynamic);
}

SocketHandle open_ws_ex(SarvikContext& ctx, std::string url, std::string_view options) {
  return open_at(ctx, std::move(url), options, kWsClientKeys, open_ws);
}

SocketHandle listen_ws_ex(SarvikContext& ctx, std::string address, std::string_view options) {
  return open_at(ctx, std::move(address), options, kWsListenerKeys, listen_ws);
}

}  // namespace sarvik
