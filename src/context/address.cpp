#include "context/address.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>

#include "context/blocking.h"
#include "context/error.h"
#include "context/error_kind.h"
#include "context/race.h"

namespace sarvik {
namespace {

namespace ip = boost::asio::ip;
using ip::tcp;

Failure fail(std::string_view text) { return Failure{std::string(text)}; }

// Digits only: no sign, no blanks, no empty text. Leading zeros are fine ("0080" is 80).
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// getaddrinfo on a worker thread: the stream addresses of `host`, in the resolver's order.
Result<std::vector<tcp::endpoint>> lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the failure is in errno, an OS error like any other.
    if (rc == EAI_SYSTEM && errno != 0) return Failure{os_error_text(errno)};
    return Failure{fmt::format("failed to lookup address information: {}", ::gai_strerror(rc))};
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.emplace_back(ip::address_v4(ntohl(sa->sin_addr.s_addr)), port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin6_addr, bytes.size());
      out.emplace_back(ip::address_v6(bytes, sa->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// A stream socket of the endpoint's family, created non-blocking and close-on-exec.
Result<int> stream_socket(const tcp::endpoint& ep) {
  int fd =
      ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Failure{os_error_text(errno)};
  return fd;
}

// A bound and listening descriptor for one endpoint, with SO_REUSEPORT when `reuse_port`.
Result<int> listen_with(const tcp::endpoint& ep, bool reuse_port) {
  auto fd = stream_socket(ep);
  if (!fd) return fd.error();
  int one = 1;
  if (::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (reuse_port && ::setsockopt(*fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
      ::bind(*fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 ||
      ::listen(*fd, kListenBacklog) != 0) {
    int e = errno;
    ::close(*fd);
    return Failure{os_error_text(e)};
  }
  return fd;
}
Result<int> listen_on(const tcp::endpoint& ep) { return listen_with(ep, false); }
Result<int> listen_on_shared(const tcp::endpoint& ep) { return listen_with(ep, true); }

// Wraps the descriptor that `open` makes for `ep` in an Asio socket or acceptor; the descriptor
// is closed when that fails.
template <class Object, class Executor>
Result<Object> open_endpoint(const tcp::endpoint& ep, Result<int> (*open)(const tcp::endpoint&),
                             const Executor& executor) {
  auto fd = open(ep);
  if (!fd) return fd.error();
  Object object(executor);
  boost::system::error_code ec;
  object.assign(ep.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Failure{error_text(ec)};
  }
  return Result<Object>(std::move(object));
}

}  // namespace

Result<ParsedAddress> parse_address(std::string_view text) {
  ParsedAddress out;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // "[v6]:port"; what is inside the brackets must be an IPv6 address (a scope is allowed).
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail(kInvalidSocketAddress);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    auto v6 = ip::make_address_v6(std::string(host), ec);
    if (ec) return fail(kInvalidSocketAddress);
    out.literal = v6;
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(kInvalidSocketAddress);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A colon left in the host part is an IPv6 address without brackets ("::1:80"): which colon
    // starts the port is a guess, so the form is refused rather than guessed.
    if (host.empty() || host.find(':') != std::string_view::npos) {
      return fail(kInvalidSocketAddress);
    }
    boost::system::error_code ec;
    auto v4 = ip::make_address_v4(std::string(host), ec);
    if (!ec) out.literal = v4;
  }
  auto p = parse_port(port);
  if (!p) return fail(kInvalidPortValue);
  out.host = std::string(host);
  out.port = *p;
  return out;
}

boost::asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_address(std::string text) {
  auto parsed = parse_address(text);
  if (!parsed) co_return parsed.error();
  if (parsed->literal) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(*parsed->literal, parsed->port)};
  }
  // Named first: a capturing lambda must not be built inside a co_await (docs/internals.md).
  auto job = [host = parsed->host, port = parsed->port] { return lookup(host, port); };
  auto found = co_await run_blocking(std::move(job));
  if (found && found->empty()) co_return fail(kNoAddress);
  co_return found;
}

namespace {

// One attempt on one endpoint: a connected socket, or a bound and listening acceptor.
boost::asio::awaitable<Result<tcp::socket>> connect_endpoint(tcp::endpoint ep) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto socket = open_endpoint<tcp::socket>(ep, stream_socket, executor);
  if (!socket) co_return std::move(socket);
  auto [ec] = co_await socket->async_connect(ep, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Failure{error_text(ec)};
  co_return std::move(socket);
}

boost::asio::awaitable<Result<tcp::acceptor>> bind_endpoint(tcp::endpoint ep) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return open_endpoint<tcp::acceptor>(ep, listen_on, executor);
}

boost::asio::awaitable<Result<tcp::acceptor>> bind_endpoint_shared(tcp::endpoint ep) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return open_endpoint<tcp::acceptor>(ep, listen_on_shared, executor);
}

// Resolves `text` and makes `attempt` on each endpoint in order: the first success wins, else
// the last failure.
template <class T>
boost::asio::awaitable<Result<T>> first_endpoint(
    std::string text, boost::asio::awaitable<Result<T>> (*attempt)(tcp::endpoint)) {
  auto endpoints = co_await resolve_address(std::move(text));
  if (!endpoints) co_return endpoints.error();
  Failure last = fail(kNoAddress);
  for (const tcp::endpoint& ep : *endpoints) {
    auto got = co_await attempt(ep);
    if (got) co_return std::move(got);
    last = std::move(got).error();
  }
  co_return last;
}

}  // namespace

boost::asio::awaitable<Result<tcp::socket>> connect_address(std::string text) {
  co_return co_await first_endpoint<tcp::socket>(std::move(text), connect_endpoint);
}

namespace {

boost::asio::awaitable<void> connect_then(std::string text,
                                          std::function<void(Result<tcp::socket>)> done) {
  done(co_await connect_address(std::move(text)));
}

}  // namespace

boost::asio::awaitable<Result<tcp::socket>> connect_address_within(
    std::string text, std::optional<std::chrono::milliseconds> limit) {
  if (!limit) co_return co_await connect_address(std::move(text));
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, *limit);
  // The attempt runs as a task of its own, so that the time limit does not wait for it.
  Race<Result<tcp::socket>, bool> race;
  auto connect = [&](auto done) {
    std::function<void(Result<tcp::socket>)> hand_over = std::move(done);
    boost::asio::co_spawn(executor, connect_then(text, std::move(hand_over)),
                          boost::asio::detached);
  };
  auto expire = [&](auto done) {
    timer.async_wait([done = std::move(done)](const boost::system::error_code&) mutable {
      done(true);
    });
  };
  auto first = co_await race.next(connect, expire);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return Failure{std::string(kTimedOut)};
}

boost::asio::awaitable<Result<tcp::acceptor>> bind_address(std::string text, BindOptions how) {
  auto* attempt = how.reuse_port ? bind_endpoint_shared : bind_endpoint;
  co_return co_await first_endpoint<tcp::acceptor>(std::move(text), attempt);
}

std::string address_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string local_address_text(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : address_text(ep);
}

std::string local_address_text(const tcp::acceptor& a) {
  boost::system::error_code ec;
  auto ep = a.local_endpoint(ec);
  return ec ? std::string() : address_text(ep);
}

// How long an accept that failed for want of resources waits before it reports (and the
// listener tries again).
constexpr std::chrono::milliseconds kAcceptBackoff{50};

void accept_stream(std::shared_ptr<tcp::acceptor> acceptor, std::function<void(Accepted)> done) {
  auto* raw = acceptor.get();
  raw->async_wait(
      tcp::acceptor::wait_read, [acceptor = std::move(acceptor),
                                 done = std::move(done)](boost::system::error_code ec) mutable {
        auto executor = acceptor->get_executor();
        // Readiness may have been reported just before the owner closed the listener.
        if (!ec && !acceptor->is_open()) ec = boost::asio::error::operation_aborted;
        if (ec) {
          done(Accepted{ec, tcp::socket(executor), {}});
          return;
        }
        sockaddr_storage peer_addr{};
        socklen_t len = sizeof peer_addr;
        int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer_addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          int e = errno;
          // Spurious readiness: wait again.
          if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
            accept_stream(std::move(acceptor), std::move(done));
            return;
          }
          boost::system::error_code failure(e, boost::system::system_category());
          if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            // Out of descriptors or memory: the listener stays readable, so reporting at once
            // would spin the reactor until something frees up. Report after a short pause.
            // (The timer is held by a unique_ptr, not a shared_ptr: nothing here may need a new
            // descriptor, and sanitizers check a shared_ptr's control block through a pipe.)
            auto pause = std::make_unique<boost::asio::steady_timer>(executor, kAcceptBackoff);
            auto* timer = pause.get();
            timer->async_wait([pause = std::move(pause), failure, executor,
                               done = std::move(done)](const boost::system::error_code&) mutable {
              done(Accepted{failure, tcp::socket(executor), {}});
            });
            return;
          }
          done(Accepted{failure, tcp::socket(executor), {}});
          return;
        }
        tcp::endpoint peer;
        tcp::socket socket(executor);
        if (len <= peer.capacity()) {
          std::memcpy(peer.data(), &peer_addr, len);
          peer.resize(len);
        }
        socket.assign(peer.protocol(), fd, ec);
        if (ec) {
          ::close(fd);
          done(Accepted{ec, tcp::socket(executor), {}});
          return;
        }
        done(Accepted{{}, std::move(socket), peer});
      });
}

void close_stream(tcp::socket& stream) {
  boost::system::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  stream.close(ignored);
}

}  // namespace sarvik
