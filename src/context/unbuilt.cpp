// Socket kinds whose subsystem is still being written: the socket reports an Error at once.
// Each subsystem removes its entry here when it lands.

#include "context/open.h"

namespace sarvik {
namespace {

boost::asio::awaitable<void> report(std::string what, ReactorChannels ch) {
  send_error(std::move(ch.tx), what + " sockets are not available in this build");
  co_return;
}

SocketHandle unbuilt(SarvikContext& ctx, const char* what) {
  return ctx.open_socket([what](ReactorChannels ch) { return report(what, std::move(ch)); });
}

}  // namespace

SocketHandle open_ws(SarvikContext& ctx, std::string) { return unbuilt(ctx, "WebSocket"); }
SocketHandle listen_ws(SarvikContext& ctx, std::string) { return unbuilt(ctx, "WebSocket"); }

}  // namespace sarvik
