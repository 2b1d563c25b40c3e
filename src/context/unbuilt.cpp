// Socket kinds whose subsystem is still being written: the socket reports an Error at once.
// Each subsystem removes its entry here when it lands.

#include "context/open.h"

namespace sarvik {
namespace {

SocketHandle unbuilt(SarvikContext& ctx, const char* what) {
  return ctx.open_socket([what](ReactorChannels ch) -> boost::asio::awaitable<void> {
    send_error(std::move(ch.tx), std::string(what) + " sockets are not available in this build");
    co_return;
  });
}

}  // namespace

SocketHandle open_http_get_simple(SarvikContext& ctx, std::string, std::string, bool) {
  return unbuilt(ctx, "HTTP client");
}
SocketHandle open_http_post_simple(SarvikContext& ctx, std::string, std::string, Bytes, bool) {
  return unbuilt(ctx, "HTTP client");
}
SocketHandle serve_http(SarvikContext& ctx, std::string, std::optional<std::string>) {
  return unbuilt(ctx, "HTTP server");
}
SocketHandle serve_http_dynamic(SarvikContext& ctx, std::string, bool) {
  return unbuilt(ctx, "HTTP server");
}

}  // namespace sarvik
