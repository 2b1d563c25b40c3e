// TCP listening sockets: bind the host's address text, hand every accepted connection to the
// host as a socket of its own (NewClient) and carry it in a task of its own.

#include "context/address.h"
#include "context/listener.h"
#include "context/log.h"
#include "context/open.h"
#include "context/tcpfuncs/tcpfuncs.h"

namespace sarvik {
namespace tcpfuncs {

using boost::asio::ip::tcp;
using log::Target;

boost::asio::awaitable<void> accept_tcp(tcp::socket stream, tcp::endpoint peer,
                                        ReactorSender listener_tx, HostChannels host,
                                        ReactorChannels reactor, TcpOptions options) {
  if (!announce_client(listener_tx, std::move(host), address_text(peer))) {
    // The listener's host side is gone; the client's host ends go with the undelivered message.
    log::warn(Target::Tcp, "TCP socket closed at weird time.");
  } else {
    auto idle = apply_tcp_options(stream, options, reactor.tx);
    Status ended = co_await tcp_poll_loop(stream, std::move(reactor));
    if (!ended) log::warn(Target::Tcp, "Unexpected poll loop termination in TCP socket.");
  }
  log::info(Target::Tcp, "Closing TCP socket!");
  close_stream(stream);
}

boost::asio::awaitable<void> tcp_listener_task(std::string address, ReactorChannels ch,
                                               TcpOptions options) {
  log::info(Target::Tcp, "TCP server spawned");
  auto listener = co_await Listener::bind(address, ch.tx, {options.reuse_port});
  if (!listener) co_return;
  log::info(Target::Tcp, "TCP server waiting for connections on {}", address);
  if (!ch.tx.send(Connect{})) {
    log::warn(Target::Tcp, "TCP server closed before finished opening.");
    co_return;
  }

  ListenerEvents events;
  events.message = [](std::optional<SarvikMessage>& msg) {
    if (!msg || std::holds_alternative<Disconnect>(*msg)) return false;
    log::warn(Target::Tcp, "Invalid message sent to TCP server socket!");
    return true;
  };
  events.accepted = [&](tcp::socket stream, tcp::endpoint peer) {
    // The client socket's channels are made here, so that a failure of its task reaches it.
    ClientSocket client = make_client_socket(stream);
    ReactorSender report = client.reactor.tx;
    listener->spawn(accept_tcp(std::move(stream), peer, ch.tx, std::move(client.host),
                               std::move(client.reactor), options),
                    std::move(report));
  };
  events.accept_failed = [](const boost::system::error_code& ec) {
    log::info(Target::Tcp, "Client failed to connect: {}", ec.what());
  };
  co_await listener->run(ch.rx, events);
}

}  // namespace tcpfuncs

SocketHandle listen_tcp(SarvikContext& ctx, std::string address, const Options& options) {
  tcpfuncs::TcpOptions tcp{std::nullopt, options.idle_timeout, options.nodelay, options.reuse_port};
  return ctx.open_socket([address = std::move(address), tcp](ReactorChannels ch) {
    return tcpfuncs::tcp_listener_task(address, std::move(ch), tcp);
  });
}

}  // namespace sarvik
