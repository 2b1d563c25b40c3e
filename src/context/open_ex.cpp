// The _ex operations: parse the options text against the socket kind's keys, then open the
// socket as asked, or a socket that only reports why the text was refused.

#include "context/open.h"

namespace sarvik {
namespace {

constexpr OptionSet kTcpClientKeys = {OptionKey::ConnectTimeout, OptionKey::IdleTimeout,
                                      OptionKey::Nodelay};
constexpr OptionSet kTcpListenerKeys = {OptionKey::IdleTimeout, OptionKey::Nodelay};

boost::asio::awaitable<void> report_failure(std::string text, ReactorChannels ch) {
  send_error(std::move(ch.tx), std::move(text));
  co_return;
}

}  // namespace

SocketHandle open_failed(SarvikContext& ctx, std::string text) {
  return ctx.open_socket([text = std::move(text)](ReactorChannels ch) {
    return report_failure(text, std::move(ch));
  });
}

SocketHandle open_tcp_ex(SarvikContext& ctx, std::string address, std::string_view options) {
  auto parsed = parse_options(options, kTcpClientKeys);
  if (!parsed) return open_failed(ctx, parsed.message());
  return open_tcp(ctx, std::move(address), *parsed);
}

SocketHandle listen_tcp_ex(SarvikContext& ctx, std::string address, std::string_view options) {
  auto parsed = parse_options(options, kTcpListenerKeys);
  if (!parsed) return open_failed(ctx, parsed.message());
  return listen_tcp(ctx, std::move(address), *parsed);
}

}  // namespace sarvik
