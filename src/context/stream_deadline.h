#pragma once
// A time limit on one step of a connection (reading a request head, the opening of a
// WebSocket): when it runs out before cancel(), the stream is shut down both ways, which ends
// whatever operation of the step waits on it; the step then asks expired() to tell a timeout
// from its other failures. Reactor thread only.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace sarvik {

class StreamDeadline {
 public:
  // No limit when `limit` is unset: expired() stays false, and no timer is made.
  StreamDeadline(boost::asio::ip::tcp::socket& stream,
                 std::optional<std::chrono::milliseconds> limit) {
    if (!limit) return;
    state_ = std::make_shared<State>(stream);
    state_->timer.expires_after(*limit);
    state_->timer.async_wait([st = state_](const boost::system::error_code& ec) {
      if (ec || st->cancelled) return;
      st->expired = true;
      boost::system::error_code ignored;
      st->stream.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    });
  }
  ~StreamDeadline() { cancel(); }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  bool expired() const { return state_ && state_->expired; }
  // Ends the limit; the stream is not touched after this.
  void cancel() {
    if (!state_) return;
    state_->cancelled = true;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(boost::asio::ip::tcp::socket& s) : stream(s), timer(s.get_executor()) {}
    boost::asio::ip::tcp::socket& stream;  // outlives the wait: cancel() comes first
    boost::asio::steady_timer timer;
    bool expired = false;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace sarvik
