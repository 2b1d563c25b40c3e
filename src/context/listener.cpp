/*
 * Takes a server from an address to running connection tasks. Listener::bind opens the acceptor,
 * run then serves host messages and new connections in one loop until the message handler returns
 * false, and spawn starts a task on the acceptor's executor. A failed bind or certificate load is
 * reported through the host's sender, which is used up by that, so the caller has to stop there.
 * The other helpers create the channel pair for a client and hand its host half to the listener's
 * host.
 */
#include "context/listener.h"

#include <utility>
#include <variant>

#include "context/address.h"
#include "context/race.h"
#include "context/task.h"

namespace sarvik {

using boost::asio::ip::tcp;

Listener::Listener(std::shared_ptr<tcp::acceptor> acceptor) : acceptor_(std::move(acceptor)) {}

Listener::~Listener() {
  // acceptor_ is null once it has been moved out, and there is then nothing to close.
  if (!acceptor_) return;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
}

boost::asio::awaitable<std::optional<Listener>> Listener::bind(std::string address,
                                                              ReactorSender& tx,
                                                              BindOptions how) {
  auto bound = co_await bind_address(std::move(address), how);
  if (!bound) {
    send_error(std::move(tx), bound.message());
    co_return std::nullopt;
  }
  Listener listener(std::make_shared<tcp::acceptor>(std::move(*bound)));
  // Read from the bound acceptor, since a requested port 0 is replaced by one the system picks.
  tx.facts().set_local_address(local_address_text(*listener.acceptor_));
  co_return std::optional<Listener>(std::move(listener));
}

boost::asio::awaitable<void> Listener::run(ReactorReceiver& rx, const ListenerEvents& events) {
  Race<std::optional<SarvikMessage>, Accepted> race;
  auto next_message = [&rx](auto done) { rx.async_receive(std::move(done)); };
  auto next_client = [this](auto done) { accept_stream(acceptor_, std::move(done)); };
  for (;;) {
    auto event = co_await race.next(next_message, next_client);
    if (event.index() == 0) {
      // An empty message is passed on as well; the handler decides whether it ends the loop.
      if (!events.message(std::get<0>(event))) break;
      continue;
    }
    Accepted& accepted = std::get<1>(event);
    if (accepted.ec) {
      // A failed accept does not end the loop; the next round tries again.
      events.accept_failed(accepted.ec);
      continue;
    }
    events.accepted(std::move(accepted.socket), accepted.peer);
  }
  boost::system::error_code ignored;
  // Stops listening as soon as the loop ends, without waiting for the destructor.
  acceptor_->close(ignored);
}

void Listener::spawn(boost::asio::awaitable<void> task,
                     std::optional<ReactorSender> report) const {
  spawn_task(acceptor_->get_executor(), std::move(task), std::move(report));
}

ClientSocket make_client_socket(const tcp::socket& stream) {
  auto [host, reactor] = create_channels();
  reactor.tx.facts().set_local_address(local_address_text(stream));
  return ClientSocket{std::move(host), std::move(reactor)};
}

bool announce_client(ReactorSender& listener_tx, HostChannels host, std::string peer_text) {
  return listener_tx.send(NewClient{std::move(host), std::move(peer_text)});
}

boost::asio::awaitable<bool> load_listener_tls(const std::optional<tls::CertFiles>& files,
                                               std::shared_ptr<boost::asio::ssl::context>& tls,
                                               ReactorSender& listener_tx) {
  // Without files tls stays as it was, and the result still means "go on".
  if (!files) co_return true;
  auto loaded = co_await tls::load_server_context(*files);
  if (!loaded) {
    send_error(std::move(listener_tx), loaded.message());
    co_return false;
  }
  tls = std::move(*loaded);
  co_return true;
}

}  // namespace sarvik
