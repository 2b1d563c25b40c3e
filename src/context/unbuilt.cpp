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

SocketHandle open_ws(SarvikContext& ctx, std::string) { return unbuilt(ctx, "WebSocket"); }
SocketHandle listen_ws(SarvikContext& ctx, std::string) { return unbuilt(ctx, "WebSocket"); }
SocketHandle open_http_get_simple(SarvikContext& ctx, std::string, std::string, bool) {
  return unbuilt(ctx, "HTTP client");
}
SocketHandle open_http_post_simple(SarvikContext& ctx, std::string, std::string, Bytes, bool) {
  return unbuilt(ctx, "HTTP client");
}

}  // namespace sarvik
