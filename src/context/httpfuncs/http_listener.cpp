// The listening loop shared by the static and the dynamic HTTP server.

#include "context/address.h"
#include "context/httpfuncs/http_server.h"
#include "context/log.h"
#include "context/race.h"
#include "context/reactor_gate.h"

namespace sarvik::httpfuncs {

boost::asio::awaitable<void> run_http_listener(
    std::shared_ptr<tcp::acceptor> acceptor, ReactorReceiver& rx,
    const std::function<void(tcp::socket, tcp::endpoint)>& on_accept,
    const std::function<void(SarvikMessage&&)>& on_message) {
  Race<std::optional<SarvikMessage>, Accepted> race;
  auto next_message = [&](auto done) { rx.async_receive(std::move(done)); };
  auto next_client = [&](auto done) { accept_stream(acceptor, std::move(done)); };
  for (;;) {
    auto event = co_await race.next(next_message, next_client);
    if (event.index() == 1) {
      auto& accepted = std::get<1>(event);
      if (accepted.ec) {
        log::error(log::Target::Http, "Client failed to connect: {}", diagnostic(accepted.ec));
        continue;
      }
      on_accept(std::move(accepted.socket), accepted.peer);
      continue;
    }
    auto& msg = std::get<0>(event);
    if (!msg || std::holds_alternative<Disconnect>(*msg) || std::holds_alternative<Error>(*msg)) {
      log::info(log::Target::Http, "HTTP server stopped.");
      // Ends the pending accept; its result lands in the race and is dropped with it.
      boost::system::error_code ignored;
      acceptor->close(ignored);
      co_return;
    }
    on_message(std::move(*msg));
  }
}

}  // namespace sarvik::httpfuncs
