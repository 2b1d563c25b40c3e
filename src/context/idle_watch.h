#pragma once
// The idle time limit of a connection (idle_timeout_ms): no byte either way for that long ends
// it. The kernel already records when data last went out and came in on a TCP socket (TCP_INFO),
// so the watch reads that instead of asking every connection loop to keep the time: a timer per
// connection, waking about once per limit.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "context/channels.h"
#include "context/log.h"

namespace sarvik {

class IdleWatch {
 public:
  // Watches `stream` (which must outlive the watch) from now on. When the limit runs out, the
  // host gets Error "Timed out" through `tx` (if given; a server's own connections have no host
  // socket), and the stream is shut down both ways, so that the connection's loop ends as for a
  // peer that left. Data waiting to be read, by the loop or by the host, counts as activity: a
  // slow host does not make its peers time out. Reactor thread only.
  // `busy`, when given, tells of work on our side that no byte shows (a request the host is
  // answering): the connection is not idle meanwhile.
  IdleWatch(boost::asio::ip::tcp::socket& stream, std::chrono::milliseconds limit,
            std::optional<ReactorSender> tx, log::Target target,
            std::function<bool()> busy = {});
  // Stops watching; the stream is left as it is.
  ~IdleWatch();
  IdleWatch(IdleWatch&&) noexcept = default;
  IdleWatch& operator=(IdleWatch&&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts a watch when `limit` is set and not 0.
std::optional<IdleWatch> watch_idle(boost::asio::ip::tcp::socket& stream,
                                    std::optional<std::chrono::milliseconds> limit,
                                    std::optional<ReactorSender> tx, log::Target target,
                                    std::function<bool()> busy = {});

}  // namespace sarvik
