#include "context/idle_watch.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "context/error_kind.h"

namespace sarvik {

struct IdleWatch::State {
  State(boost::asio::any_io_executor ex, int fd, std::chrono::milliseconds limit,
        std::optional<ReactorSender> tx, log::Target target, std::function<bool()> busy)
      : timer(std::move(ex)),
        fd(fd),
        limit(limit),
        tx(std::move(tx)),
        target(target),
        busy(std::move(busy)) {}
  boost::asio::steady_timer timer;
  int fd;
  std::chrono::milliseconds limit;
  std::optional<ReactorSender> tx;
  log::Target target;
  std::function<bool()> busy;
  bool alive = true;  // false once the watch is gone: the descriptor may then be another's
};

namespace {

// How long no data has moved on the socket, by the kernel's account; nullopt when it cannot say
// or when data waits to be read (the connection is busy on our side, not idle).
std::optional<std::chrono::milliseconds> idle_for(const IdleWatch::State& st) {
  int unread = 0;
  if (::ioctl(st.fd, SIOCINQ, &unread) == 0 && unread > 0) return std::chrono::milliseconds(0);
  if (st.tx && st.tx->backlog() > 0) return std::chrono::milliseconds(0);
  if (st.busy && st.busy()) return std::chrono::milliseconds(0);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(st.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  std::chrono::milliseconds idle(std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent));
  if (st.tx) {
    // Bytes the host took only just now were waiting until then.
    auto since_taken = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - st.tx->drained_at());
    idle = std::min(idle, since_taken);
  }
  return idle;
}

void arm(const std::shared_ptr<IdleWatch::State>& st, std::chrono::milliseconds wait) {
  st->timer.expires_after(wait);
  st->timer.async_wait([st](const boost::system::error_code& ec) {
    if (ec || !st->alive) return;
    auto idle = idle_for(*st);
    if (!idle) return;  // the socket is gone: its loop ends by itself
    if (*idle < st->limit) {
      arm(st, st->limit - *idle);
      return;
    }
    log::info(st->target, "Connection idle for {} ms: timed out", idle->count());
    if (st->tx) {
      // Before the shutdown, so that this is what the host sees rather than the end it causes.
      send_error(std::move(*st->tx), std::string(kTimedOut));
      st->tx.reset();
    }
    ::shutdown(st->fd, SHUT_RDWR);
  });
}

}  // namespace

IdleWatch::IdleWatch(boost::asio::ip::tcp::socket& stream, std::chrono::milliseconds limit,
                     std::optional<ReactorSender> tx, log::Target target,
                     std::function<bool()> busy)
    : state_(std::make_shared<State>(stream.get_executor(), stream.native_handle(), limit,
                                     std::move(tx), target, std::move(busy))) {
  if (state_->tx) state_->tx->track_drains();
  arm(state_, limit);
}

IdleWatch::~IdleWatch() {
  if (!state_) return;
  state_->alive = false;
  state_->tx.reset();
  state_->busy = nullptr;
  state_->timer.cancel();
}

std::optional<IdleWatch> watch_idle(boost::asio::ip::tcp::socket& stream,
                                    std::optional<std::chrono::milliseconds> limit,
                                    std::optional<ReactorSender> tx, log::Target target,
                                    std::function<bool()> busy) {
  std::optional<IdleWatch> watch;
  if (limit && limit->count() > 0) {
    watch.emplace(stream, *limit, std::move(tx), target, std::move(busy));
  }
  return watch;
}

}  // namespace sarvik
