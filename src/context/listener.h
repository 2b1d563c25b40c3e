#pragma once
// The skeleton of every listening socket (TCP, WebSocket, static and dynamic HTTP): bind the
// host's address text, wait for whichever comes first of the next host message and the next
// accepted connection, and carry every connection in a task of its own. What a listener does with
// a message, a connection or a failed accept is its own; binding, accepting, starting the
// connections' tasks and closing are done here, once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context/address.h"
#include "context/channels.h"
#include "context/tls.h"

namespace sarvik {

// A listener's answers to its events, held by the caller in named variables: no temporary with
// captures inside a co_await (docs/internals.md).
struct ListenerEvents {
  // A message from the host, or nullopt once its queue has closed (every host-side sender gone).
  // Returns whether to carry on listening.
  std::function<bool(std::optional<SarvikMessage>&)> message;
  // One accepted connection (non-blocking, close-on-exec) and its peer.
  std::function<void(boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint)> accepted;
  // Accepting one connection failed (descriptors or memory running out, a client gone before it
  // was taken). The listener carries on; where retrying at once would spin, the accept has
  // already paused before reporting.
  std::function<void(const boost::system::error_code&)> accept_failed;
};

class Listener {
 public:
  // Binds `address` (address.h, bind_address, shared with other listeners when `how` says so)
  // and sets the bound address as the listening
  // socket's local address. When the bind fails, the host gets Error with its text through `tx`
  // (which is given up then) and the result is empty. Must be awaited on a reactor thread.
  static boost::asio::awaitable<std::optional<Listener>> bind(std::string address,
                                                              ReactorSender& tx,
                                                              BindOptions how = {});

  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  // Closes the listener. Connections accepted earlier live on in their own tasks.
  ~Listener();

  // Accepts until events.message says to stop, keeping a pending accept alive across passes.
  // A pending accept is never cancelled between passes; closing the listener completes it, and
  // its result is dropped.
  boost::asio::awaitable<void> run(ReactorReceiver& rx, const ListenerEvents& events);

  // Starts the task of one accepted connection detached on the reactor (task.h, spawn_task):
  // the listener does not wait for it. `report` gets Error if the task fails.
  void spawn(boost::asio::awaitable<void> task, std::optional<ReactorSender> report) const;

 private:
  explicit Listener(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  // Shared with a pending accept, which may complete after the listener has gone.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// The channels of the client socket of an accepted connection, made before the host knows of it;
// the connection's local address is already set in the socket's facts.
struct ClientSocket {
  HostChannels host;
  ReactorChannels reactor;
};
ClientSocket make_client_socket(const boost::asio::ip::tcp::socket& stream);

// Hands a client socket to the host: NewClient with its host ends and the peer's address text
// on the listening socket's sender. False when the listening socket's host side is gone; the
// client's host ends are released with the undelivered message then.
bool announce_client(ReactorSender& listener_tx, HostChannels host, std::string peer_text);

// A TLS listener's certificate and key, loaded into `tls` off the reactor thread before anything
// listens. A file that cannot be used is the listener's Error (with OpenSSL's reason), and the
// result is false: nothing is to listen. Without `files` nothing is loaded and the result is true.
boost::asio::awaitable<bool> load_listener_tls(const std::optional<tls::CertFiles>& files,
                                               std::shared_ptr<boost::asio::ssl::context>& tls,
                                               ReactorSender& listener_tx);

}  // namespace sarvik
