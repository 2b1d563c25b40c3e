// TCP listening sockets: bind the host's address text, hand every accepted connection to the
// host as a socket of its own (NewClient) and carry it in a task of its own.

#include "context/address.h"
#include "context/log.h"
#include "context/open.h"
#include "context/race.h"
#include "context/reactor_gate.h"
#include "context/task.h"
#include "context/tcpfuncs/tcpfuncs.h"

namespace sarvik {

using boost::asio::ip::tcp;
using log::Target;

boost::asio::awaitable<void> accept_tcp(tcp::socket stream, tcp::endpoint peer,
                                        ReactorSender listener_tx, HostChannels host,
                                        ReactorChannels reactor, TcpOptions options) {
  reactor.tx.facts().set_local_address(local_address_text(stream));
  std::string peer_text = address_text(peer);
  SarvikMessage announce = NewClient{std::move(host), std::move(peer_text)};
  if (!listener_tx.send(std::move(announce))) {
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
  auto bound = co_await bind_address(address);
  if (!bound) {
    send_error(std::move(ch.tx), bound.message());
    co_return;
  }
  // Shared with a pending accept, which may complete after this task has ended.
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
  ch.tx.facts().set_local_address(local_address_text(*acceptor));
  log::info(Target::Tcp, "TCP server waiting for connections on {}", address);
  if (!ch.tx.send(Connect{})) {
    log::warn(Target::Tcp, "TCP server closed before finished opening.");
    acceptor->close();
    co_return;
  }

  auto executor = co_await boost::asio::this_coro::executor;
  Race<std::optional<SarvikMessage>, Accepted> race;
  for (;;) {
    auto ev = co_await race.next([&](auto done) { ch.rx.async_receive(std::move(done)); },
                                 [&](auto done) { accept_stream(acceptor, std::move(done)); });
    if (ev.index() == 0) {
      std::optional<SarvikMessage>& msg = std::get<0>(ev);
      if (!msg || std::holds_alternative<Disconnect>(*msg)) break;
      log::warn(Target::Tcp, "Invalid message sent to TCP server socket!");
      continue;
    }
    Accepted& accepted = std::get<1>(ev);
    if (accepted.ec) {
      // Running out of descriptors and the like: the listener carries on.
      log::info(Target::Tcp, "Client failed to connect: {}", accepted.ec.what());
      continue;
    }
    // Served right away in a task of its own; the listener does not wait for it.
    auto [host, reactor] = create_channels();
    ReactorSender report = reactor.tx;
    spawn_task(executor,
               accept_tcp(std::move(accepted.socket), accepted.peer, ch.tx, std::move(host),
                          std::move(reactor), options),
               std::move(report));
  }
  // Connections accepted earlier live on in their own tasks.
  acceptor->close();
}

SocketHandle listen_tcp(SarvikContext& ctx, std::string address) {
  return listen_tcp(ctx, std::move(address), Options{});
}

SocketHandle listen_tcp(SarvikContext& ctx, std::string address, const Options& options) {
  TcpOptions tcp{std::nullopt, options.idle_timeout, options.nodelay};
  return ctx.open_socket([address = std::move(address), tcp](ReactorChannels ch) {
    return tcp_listener_task(address, std::move(ch), tcp);
  });
}

}  // namespace sarvik
