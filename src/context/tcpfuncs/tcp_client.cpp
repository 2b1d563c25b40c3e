// TCP client sockets: connect to the host's address text, then carry the connection.

#include "context/address.h"
#include "context/log.h"
#include "context/open.h"
#include "context/tcpfuncs/tcpfuncs.h"

namespace sarvik {
namespace tcpfuncs {

using log::Target;

std::optional<IdleWatch> apply_tcp_options(boost::asio::ip::tcp::socket& stream,
                                           const TcpOptions& options, const ReactorSender& tx) {
  if (options.nodelay) {
    boost::system::error_code ignored;  // a socket that cannot take it carries on without
    stream.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }
  return watch_idle(stream, options.idle_timeout, tx, Target::Tcp);
}

boost::asio::awaitable<void> tcp_client_task(std::string address, ReactorChannels ch,
                                             TcpOptions options) {
  log::info(Target::Tcp, "TCP client attempting to connect to {}", address);
  auto stream = co_await connect_address_within(address, options.connect_timeout);
  if (!stream) {
    // Messages the host queued meanwhile are dropped with the receiving end, unwritten.
    log::error(Target::Tcp, "TCP client connection error: {}", stream.message());
    send_error(std::move(ch.tx), stream.message());
    co_return;
  }
  ch.tx.facts().set_local_address(local_address_text(*stream));
  auto idle = apply_tcp_options(*stream, options, ch.tx);
  Status ended = co_await tcp_poll_loop(*stream, std::move(ch));
  if (!ended) log::warn(Target::Tcp, "Unexpected poll loop termination in TCP socket.");
  log::info(Target::Tcp, "Closing TCP socket!");
  idle.reset();
  close_stream(*stream);
}

}  // namespace tcpfuncs

SocketHandle open_tcp(SarvikContext& ctx, std::string address, const Options& options) {
  tcpfuncs::TcpOptions tcp{options.connect_timeout, options.idle_timeout, options.nodelay};
  return ctx.open_socket([address = std::move(address), tcp](ReactorChannels ch) {
    return tcpfuncs::tcp_client_task(address, std::move(ch), tcp);
  });
}

}  // namespace sarvik
