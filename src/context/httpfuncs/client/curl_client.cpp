#include "context/httpfuncs/client/curl_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "context/blocking.h"
#include "context/budget.h"
#include "context/error.h"
#include "context/error_kind.h"
#include "context/httpfuncs/client/proxy_env.h"
#include "context/httpfuncs/client/request_url.h"
#include "context/log.h"
#include "context/tls.h"
#include "context/url/url.h"

namespace sarvik::httpfuncs::client {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kMultiLinger{50};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_host(const url::Url& a, const url::Url& b) {
  return a.hostname() == b.hostname() && a.port_or_default() == b.port_or_default();
}

}  // namespace

// The reactor's multi handle: curl's sockets and its timer, watched for every transfer in flight
// on this reactor. Shared with the pending handlers, so a handler that completes after the multi
// handle was cleaned up finds `closed` set instead of freed memory.
//
// Curl's sockets are watched in an epoll set of their own, level-triggered as curl expects, whose
// one descriptor the reactor waits on. A socket is added once and changed only when curl's
// interest changes; when curl is done with it the registration is left for the close to drop, so
// a request's connection costs one or two epoll_ctl and no readiness checks of its own.
struct CurlClient::Multi : std::enable_shared_from_this<Multi> {
  explicit Multi(asio::io_context& io) : ioc(io), poller(io), timer(io) {}

  struct Watch {
    std::uint32_t events = 0;  // registered in the set; 0 while not in it
    std::uint32_t generation = 0;
    bool done = false;  // curl is done with it: taken out of the set unless closed first
  };

  asio::io_context& ioc;
  CURLM* multi = nullptr;
  asio::posix::stream_descriptor poller;  // the epoll set of curl's sockets
  bool polling = false;                   // a wait on the set or a pass over it is pending
  asio::steady_timer timer;               // curl's next timeout
  std::optional<std::chrono::steady_clock::time_point> timer_at;  // while the timer is set
  bool due_posted = false;  // a timeout "now" waits in the runtime's queue
  std::unordered_map<curl_socket_t, Watch> watches;
  std::vector<curl_socket_t> done_sockets;  // curl is done with them, maybe not closed yet
  std::uint32_t generations = 0;
  bool closed = false;

  bool open_set() {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return false;
    error_code ec;
    poller.assign(fd, ec);
    if (ec) ::close(fd);
    return !ec;
  }

  bool set_interest(curl_socket_t s, Watch& w, std::uint32_t events) {
    if (w.events == events) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (static_cast<std::uint64_t>(w.generation) << 32) | static_cast<std::uint32_t>(s);
    int op = events == 0 ? EPOLL_CTL_DEL : w.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int rc = ::epoll_ctl(poller.native_handle(), op, s, &ev);
    // A descriptor that was closed and opened again under the same number is no longer in the
    // set; one that came back unseen is.
    if (rc != 0 && errno == ENOENT && op == EPOLL_CTL_MOD) {
      rc = ::epoll_ctl(poller.native_handle(), EPOLL_CTL_ADD, s, &ev);
    } else if (rc != 0 && errno == EEXIST) {
      rc = ::epoll_ctl(poller.native_handle(), EPOLL_CTL_MOD, s, &ev);
    } else if (rc != 0 && op == EPOLL_CTL_DEL && (errno == ENOENT || errno == EBADF)) {
      rc = 0;
    }
    if (rc != 0) return false;
    w.events = events;
    return true;
  }

  // Takes out of the set the sockets curl is done with but did not close.
  void drop_done() {
    for (curl_socket_t s : done_sockets) {
      auto it = watches.find(s);
      if (it == watches.end() || !it->second.done) continue;
      set_interest(s, it->second, 0);
      watches.erase(it);
    }
    done_sockets.clear();
  }

  // A socket closed is out of the set by itself.
  void forget(curl_socket_t s) { watches.erase(s); }

  void wait_for_events() {
    if (closed || polling) return;
    poller.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](error_code ec) {
                        self->polling = false;
                        if (!ec) self->take_events();
                      });
    polling = true;  // only once the wait is in: a failed one is tried again on the next call
  }

  // Hands curl what the set holds. After a pass that found something the set is looked at again
  // on a later turn rather than waited on: what curl left unread is still ready and makes no new
  // edge for the reactor.
  void take_events() {
    if (closed) return;
    std::array<epoll_event, 64> evs;
    int n = ::epoll_wait(poller.native_handle(), evs.data(), static_cast<int>(evs.size()), 0);
    for (int i = 0; i < n && !closed; ++i) {
      auto s = static_cast<curl_socket_t>(evs[i].data.u64 & 0xffffffffu);
      auto it = watches.find(s);
      // An event of a descriptor closed earlier in this pass, whose number is in use again.
      if (it == watches.end() || it->second.generation != evs[i].data.u64 >> 32) continue;
      std::uint32_t e = evs[i].events;
      int bits = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                 ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      action(s, bits);
    }
    if (closed) return;
    if (n > 0) {
      asio::post(ioc, [self = shared_from_this()] {
        self->polling = false;
        self->take_events();
      });
      polling = true;
    } else {
      wait_for_events();
    }
  }

  // Lets curl act on the event, then tells each transfer that finished.
  void action(curl_socket_t s, int events);

  // Curl's callbacks must not throw: a failed allocation fails the transfer (-1) instead.
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* m = static_cast<Multi*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = m->watches.find(s);
      if (it == m->watches.end() || it->second.done) return 0;
      try {
        m->done_sockets.push_back(s);
        it->second.done = true;
      } catch (const std::exception&) {
        m->set_interest(s, it->second, 0);  // out of the set at once instead
        m->watches.erase(it);
      }
      return 0;
    }
    try {
      auto [it, added] = m->watches.try_emplace(s);
      Watch& w = it->second;
      if (w.done) {
        // Curl was done with this number: it may be the same socket, or another that curl
        // opened under the number after closing the first without telling us. Registered anew
        // either way.
        m->set_interest(s, w, 0);
        w.done = false;
        added = true;
      }
      if (added) w.generation = ++m->generations;
      std::uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) |
                             ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
      if (!m->set_interest(s, w, events)) return -1;
      m->wait_for_events();
    } catch (const std::exception&) {
      return -1;
    }
    return 0;
  }

  static int on_timer(CURLM*, long ms, void* userp) {
    auto* m = static_cast<Multi*>(userp);
    if (m->closed) return 0;
    if (ms < 0) {
      if (m->timer_at) m->timer.cancel();
      m->timer_at.reset();
      return 0;
    }
    // Curl must not be re-entered from its callback: even "now" is a handler of its own. It
    // goes to the runtime's queue rather than through the timer, and a deadline the timer has
    // already is not set again: the requests of a reactor share this one timer, and each change
    // of its expiry costs a system call.
    if (ms == 0) {
      if (!m->due_posted) {
        m->due_posted = true;
        asio::post(m->ioc, [self = m->shared_from_this()] {
          self->due_posted = false;
          if (!self->closed) self->action(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (m->timer_at && *m->timer_at <= at && at - *m->timer_at < std::chrono::milliseconds(1)) {
      return 0;
    }
    m->timer_at = at;
    m->timer.expires_at(at);
    m->timer.async_wait([self = m->shared_from_this()](error_code ec) {
      if (ec || self->closed) return;
      self->timer_at.reset();
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t on_open(void* clientp, curlsocktype, curl_sockaddr* addr) {
    curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    // The number was free, so whatever was watched under it has been closed.
    if (s >= 0) static_cast<Multi*>(clientp)->forget(s);
    return s;
  }

  static int on_close(void* clientp, curl_socket_t s) {
    static_cast<Multi*>(clientp)->forget(s);
    return ::close(s);
  }
};

namespace {

// What the requests of one reactor hold: the multi handle, cleaned up with the last of them.
// The handlers still pending then keep only the state above, marked closed.
class MultiUse {
 public:
  explicit MultiUse(asio::io_context& ioc) : m_(std::make_shared<CurlClient::Multi>(ioc)) {
    global_init();
    spare_.reserve(kSpareEasy);
    // Without its epoll set (no descriptor left) the handle is not made and requests fail.
    if (!m_->open_set()) return;
    m_->multi = curl_multi_init();
    curl_multi_setopt(m_->multi, CURLMOPT_SOCKETFUNCTION, &CurlClient::Multi::on_socket);
    curl_multi_setopt(m_->multi, CURLMOPT_SOCKETDATA, m_.get());
    curl_multi_setopt(m_->multi, CURLMOPT_TIMERFUNCTION, &CurlClient::Multi::on_timer);
    curl_multi_setopt(m_->multi, CURLMOPT_TIMERDATA, m_.get());
  }
  ~MultiUse() {
    for (CURL* e : spare_) curl_easy_cleanup(e);
    CurlClient::Multi& m = *m_;
    m.closed = true;
    if (m.multi != nullptr) curl_multi_cleanup(m.multi);
    m.multi = nullptr;
    m.timer.cancel();
    m.watches.clear();
    m.done_sockets.clear();
    error_code ec;
    m.poller.close(ec);
  }
  MultiUse(const MultiUse&) = delete;
  MultiUse& operator=(const MultiUse&) = delete;

  CurlClient::Multi& get() { return *m_; }

  // Easy handles are kept for the next transfers rather than made anew for each (a fifth of
  // curl's work per request). curl_easy_reset leaves nothing of a request's options in them; the
  // connection each used was closed when its transfer ended.
  CURL* take_easy() {
    if (spare_.empty()) return curl_easy_init();
    CURL* e = spare_.back();
    spare_.pop_back();
    return e;
  }
  void give_easy(CURL* e) {
    if (spare_.size() >= kSpareEasy) {
      curl_easy_cleanup(e);
      return;
    }
    curl_easy_reset(e);
    // Reset would have curl install and restore a SIGPIPE handler around each later call on it
    // (its cleanup included): the library's sockets never raise the signal.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    spare_.push_back(e);  // within the capacity reserved up front: no allocation
  }

 private:
  static constexpr std::size_t kSpareEasy = 64;
  std::shared_ptr<CurlClient::Multi> m_;
  std::vector<CURL*> spare_;
};

// The multi handle of the reactor whose thread is calling, made for the first request in flight.
// One reactor runs on each reactor thread, so the thread's slot is the reactor's.
std::shared_ptr<MultiUse> reactor_multi(asio::io_context& ioc) {
  thread_local std::weak_ptr<MultiUse> current;
  thread_local asio::io_context* current_ioc = nullptr;
  auto use = current_ioc == &ioc ? current.lock() : nullptr;
  if (!use) {
    use = std::make_shared<MultiUse>(ioc);
    current = use;
    current_ioc = &ioc;
  }
  return use;
}

}  // namespace

// One request's transfer and what curl's per-transfer callbacks fill in.
struct CurlClient::Core {
  Core(asio::io_context& io, std::shared_ptr<MultiUse> use)
      : multi_use(std::move(use)), multi(multi_use->get()), signal(io) {}

  std::shared_ptr<MultiUse> multi_use;
  Multi& multi;
  asio::steady_timer signal;  // wakes the request's coroutine when the transfer moves on

  // The current hop.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool head_done = false;
  long status = 0;
  std::vector<HeaderField> fields;  // of the head being received
  HeaderMap headers;                // of the complete head
  Bytes body;
  // The body in progress counts against the context's budget for partially received data, by
  // the bytes that arrived; given back when the body is handed over or the hop ends.
  BudgetLease body_lease;
  bool over_budget = false;  // the lease could not grow: the transfer was stopped for it
  // A callback could not allocate what it had to keep; the transfer was stopped for it.
  bool out_of_memory = false;
  // The host's body limit, and whether this hop's body went beyond it (the transfer was stopped).
  std::optional<std::uint64_t> max_body;
  bool too_long = false;
  bool has_deadline = false;  // a time limit of the host's applies: curl's timeout is "Timed out"
  std::int64_t connect_timeout_ms = INT_MAX;  // no limit unless the host sets one
  std::optional<CURLcode> result;
  bool resolving = false;  // curl started a name lookup of its own for this hop
  std::array<char, CURL_ERROR_SIZE> error{};
  // The trust store for TLS hops, loaded off the reactor before the first one.
  std::shared_ptr<X509_STORE> trust;

  void notify() { signal.cancel(); }

  // Waits for the next change of the transfer; throws operation_aborted once the request's
  // coroutine is cancelled (the host closed the socket).
  asio::awaitable<void> wait() {
    auto check = [](const asio::cancellation_state& cs) {
      if (cs.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    };
    check(co_await asio::this_coro::cancellation_state);
    signal.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    check(co_await asio::this_coro::cancellation_state);
  }

  // Ends the current hop, closing its connection if the transfer is still under way.
  void stop_transfer() {
    if (easy != nullptr) {
      if (resolving && !result) {
        // A lookup still under way is left to curl's resolver thread, which ends by itself when
        // it returns (CURLOPT_QUICK_EXIT): its code must not be unloaded under it.
        curl_off_t looked_up = 0;
        curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
        if (looked_up == 0) keep_library_loaded();
      }
      resolving = false;
      curl_multi_remove_handle(multi.multi, easy);
      multi.drop_done();
      // A transfer that curl finished is done with its handle; one stopped on the way may
      // still have a name lookup of its own under way, so its handle goes.
      if (result) {
        multi_use->give_easy(easy);
      } else {
        curl_easy_cleanup(easy);
      }
      easy = nullptr;
    }
    curl_slist_free_all(header_list);
    header_list = nullptr;
    head_done = false;
    status = 0;
    fields.clear();
    headers = {};
    body = Bytes{};
    body_lease.reset();
    over_budget = false;
    out_of_memory = false;
    too_long = false;
    result.reset();
    error.fill('\0');
  }

  static int on_resolver_start(void*, void*, void* userp) {
    static_cast<Core*>(userp)->resolving = true;
    return 0;
  }

  // Curl's callbacks must not throw (an exception would unwind through curl's C frames): a
  // failed allocation stops the transfer instead, by returning less than curl handed over.
  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* c = static_cast<Core*>(userp);
    try {
      return take_header_line(c, std::string_view(data, size * n));
    } catch (const std::exception&) {
      c->out_of_memory = true;
      return 0;
    }
  }

  // Returns how much of the line it took: all of it.
  static size_t take_header_line(Core* c, std::string_view line) {
    const std::size_t line_size = line.size();
    // Trailers after the body are not part of the head.
    if (c->head_done) return line_size;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      c->fields.clear();  // a new head: an interim 1xx response's fields are dropped
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        c->status = code;
        c->headers = HeaderMap(std::move(c->fields));
        c->fields.clear();
        c->head_done = true;
        c->notify();
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous field's value.
      if (!c->fields.empty()) {
        c->fields.back().value += ' ';
        c->fields.back().value += line.substr(line.find_first_not_of(" \t"));
      }
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      std::size_t b = value.find_first_not_of(" \t");
      std::size_t e = value.find_last_not_of(" \t");
      value = b == std::string_view::npos ? std::string_view{} : value.substr(b, e - b + 1);
      c->fields.push_back({to_lower(line.substr(0, colon)), std::string(value)});
    }
    return line_size;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    auto* c = static_cast<Core*>(userp);
    const size_t bytes = size * n;
    if (c->max_body && c->body.size() + bytes > *c->max_body) {
      c->too_long = true;
      return 0;
    }
    if (!c->body_lease.grow(bytes)) {
      // The body is lost: give its share back now, not when the request ends, so that the
      // other bodies in progress are not refused for what this one held.
      c->over_budget = true;
      c->body = Bytes{};
      c->body_lease.reset();
      return 0;
    }
    try {
      c->body.insert(c->body.end(), data, data + bytes);
    } catch (const std::exception&) {
      c->out_of_memory = true;
      return 0;
    }
    return bytes;
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    // The same client settings as wss connections; curl checks the host name itself.
    X509_STORE* trust = static_cast<Core*>(userp)->trust.get();
    bool ok = tls::configure_client_context(static_cast<SSL_CTX*>(ssl_ctx), trust);
    return ok ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  }
};

void CurlClient::Multi::action(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi, s, events, &running);
  drop_done();
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    // A transfer is taken off the multi handle before its Core goes, and its message with it.
    char* owner = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &owner);
    if (owner == nullptr) continue;
    auto* c = reinterpret_cast<Core*>(owner);
    c->result = m->data.result;
    c->notify();
  }
}

CurlClient::CurlClient(asio::io_context& ioc)
    : core_(std::make_shared<Core>(ioc, reactor_multi(ioc))) {}

CurlClient::~CurlClient() {
  Core& c = *core_;
  c.stop_transfer();
  c.signal.cancel();
  // The reactor's last request in flight: its multi handle and spare easy handles are kept a
  // moment for the next request (a host opens its next ones after it has seen these end), then
  // cleaned up. A runtime shutting down drops them with the pending wait, or at once.
  if (c.multi_use.use_count() == 1 && !c.multi.ioc.stopped()) {
    try {
      auto linger = std::make_shared<asio::steady_timer>(c.multi.ioc, kMultiLinger);
      linger->async_wait([linger, keep = c.multi_use](error_code) {});
    } catch (const std::exception&) {
      // Then it is cleaned up now.
    }
  }
}

namespace {

// One hop: which request goes where, through which proxy.
struct Hop {
  std::string method;
  url::Url url;
  HeaderMap headers;
  const Bytes* body = nullptr;  // set for POST, and for other methods that send a body
};

bool setup(CURL* easy, CurlClient::Core& core, const Hop& hop, const ProxyEnv& proxies,
           curl_slist*& header_list) {
  static const char kEmpty[] = "";
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = curl_easy_setopt(easy, opt, value) == CURLE_OK && ok;
  };
  const std::string href(hop.url.href());
  set(CURLOPT_URL, href.c_str());
  // Only http and https, whatever a server answers; redirects are followed by us.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  // Abandoning a request while its name is being resolved must not wait for the resolver.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_RESOLVER_START_FUNCTION, &CurlClient::Core::on_resolver_start);
  set(CURLOPT_RESOLVER_START_DATA, &core);
  // The host's limit for connecting, or none (curl's 0 would mean its default of 300 s).
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(core.connect_timeout_ms));
  // An empty proxy string stops curl from reading the environment itself.
  set(CURLOPT_PROXY, proxy_for(proxies, hop.url.scheme()).c_str());
  set(CURLOPT_NOPROXY, proxies.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The trust store comes from the shared TLS settings, not from curl's built-in bundle path.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &CurlClient::Core::on_ssl_ctx);
  set(CURLOPT_SSL_CTX_DATA, &core);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_OPENSOCKETFUNCTION, &CurlClient::Multi::on_open);
  set(CURLOPT_OPENSOCKETDATA, &core.multi);
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlClient::Multi::on_close);
  set(CURLOPT_CLOSESOCKETDATA, &core.multi);
  set(CURLOPT_PRIVATE, static_cast<void*>(&core));
  // The multi handle is shared with the reactor's other requests; this transfer is not: a new
  // connection, closed when it is done, and no name lookup or TLS session kept for another.
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Nor a trust store: curl would keep the one it loaded in the shared multi handle, and a later
  // request would not see a change of the environment's trust settings.
  set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  set(CURLOPT_HEADERFUNCTION, &CurlClient::Core::on_header);
  set(CURLOPT_HEADERDATA, &core);
  set(CURLOPT_WRITEFUNCTION, &CurlClient::Core::on_body);
  set(CURLOPT_WRITEDATA, &core);
  set(CURLOPT_ERRORBUFFER, core.error.data());

  // The host's lines replace curl's defaults of the same name (accept: */*). curl drops a line
  // with nothing after the colon, so an empty value is written as "name;".
  for (const HeaderField& f : hop.headers.fields()) {
    bool blank = f.value.find_first_not_of(" \t") == std::string::npos;
    std::string line = blank ? f.name + ";" : f.name + ":" + f.value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  if (!hop.headers.contains("expect")) header_list = curl_slist_append(header_list, "Expect:");
  if (hop.body != nullptr) {
    // curl would label the body as a form otherwise.
    if (!hop.headers.contains("content-type")) {
      header_list = curl_slist_append(header_list, "Content-Type:");
    }
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    set(CURLOPT_POSTFIELDS,
        hop.body->empty() ? kEmpty : reinterpret_cast<const char*>(hop.body->data()));
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, header_list);
  return ok;
}

HttpFailure transfer_failure(CurlClient::Core& c, const std::string& url) {
  long os_errno = 0;
  curl_easy_getinfo(c.easy, CURLINFO_OS_ERRNO, &os_errno);
  CURLcode code = c.result.value_or(CURLE_GOT_NOTHING);
  if (c.too_long) {
    return HttpFailure{FailureKind::Limit, url,
                       fmt::format("Space limit exceeded: response body longer than {} bytes",
                                   *c.max_body)};
  }
  if (c.over_budget) {
    return HttpFailure{
        FailureKind::Limit, url,
        fmt::format("Space limit exceeded: response bodies being received over the budget of {} "
                    "bytes",
                    reactor_budget().limit())};
  }
  if (code == CURLE_OPERATION_TIMEDOUT && c.has_deadline) {
    return HttpFailure{FailureKind::Limit, url, std::string(kTimedOut)};
  }
  std::string cause = c.out_of_memory ? std::string(kOutOfMemory)
                                      : curl_cause(code, c.error.data(), os_errno);
  return HttpFailure{failure_kind(code, c.head_done), url, std::move(cause)};
}

}  // namespace

asio::awaitable<Result<ResponseHead, HttpFailure>> CurlClient::send(Request request) {
  request_ = std::move(request);
  Core& c = *core_;
  auto parsed = parse_request_url(request_.url);
  if (!parsed) {
    const UrlProblem& bad = parsed.error();
    co_return HttpFailure{FailureKind::Builder, url::redact_password(bad.href), bad.cause};
  }
  // The body's framing is the client's: a length or a coding from the host's block would
  // contradict what is written after the head (and could hide a second request in a body).
  request_.headers.remove("content-length");
  request_.headers.remove("transfer-encoding");
  ProxyEnv proxies = read_proxy_env();
  c.max_body = request_.max_body_bytes;
  c.has_deadline = request_.deadline.has_value() || request_.connect_timeout.has_value();
  if (request_.connect_timeout) {
    c.connect_timeout_ms = std::clamp<std::int64_t>(request_.connect_timeout->count(), 1, INT_MAX);
  }
  Hop hop{request_.method, std::move(parsed).value(), request_.headers,
          request_.body ? &*request_.body : nullptr};

  for (int redirects = 0;; ++redirects) {
    url_ = url::redact_password(hop.url.href());
    c.stop_transfer();
    if (!c.trust && (hop.url.scheme() == "https" ||
                     proxy_for(proxies, hop.url.scheme()).starts_with("https:"))) {
      c.trust = co_await run_blocking([] { return tls::trust_store(); });
    }
    c.easy = c.multi_use->take_easy();
    if (c.easy == nullptr || !setup(c.easy, c, hop, proxies, c.header_list)) {
      co_return HttpFailure{FailureKind::Builder, url_, "the HTTP client could not be set up"};
    }
    if (request_.deadline) {
      // What is left of the whole request's time, for this hop and its body.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*request_.deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return HttpFailure{FailureKind::Limit, url_, std::string(kTimedOut)};
      curl_easy_setopt(c.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (c.multi.multi == nullptr || curl_multi_add_handle(c.multi.multi, c.easy) != CURLM_OK) {
      co_return HttpFailure{FailureKind::Builder, url_, "the HTTP client could not be set up"};
    }
    while (!c.head_done && !c.result) co_await c.wait();
    if (!c.head_done) co_return transfer_failure(c, url_);

    // A redirect without a usable Location is the final response.
    std::vector<std::string_view> location = c.headers.values("location");
    std::optional<Result<url::Url, UrlProblem>> next;
    if (is_redirect(c.status) && !location.empty()) {
      auto target = parse_request_url(location.front(), &hop.url);
      if (target || !target.error().href.empty()) next.emplace(std::move(target));
    }
    if (!next) {
      co_return ResponseHead{static_cast<std::uint16_t>(c.status), std::move(c.headers)};
    }
    if (redirects >= request_.max_redirects) {
      co_return HttpFailure{FailureKind::Redirect, url_, "too many redirects"};
    }
    if (!*next) co_return HttpFailure{FailureKind::Redirect, url_, next->error().cause};
    url::Url& to = next->value();
    // 301, 302 and 303 turn a GET or POST into a GET without a body, 303 any other method but
    // HEAD too (as browsers do); 307 and 308 repeat the request.
    bool plain = hop.method == "GET" || hop.method == "POST";
    if (((c.status == 301 || c.status == 302) && plain) ||
        (c.status == 303 && hop.method != "HEAD")) {
      hop.method = "GET";
      hop.body = nullptr;
      for (const char* name :
           {"content-type", "content-length", "content-encoding", "transfer-encoding"}) {
        hop.headers.remove(name);
      }
    }
    // Credentials stay with the host they were meant for.
    if (!same_host(hop.url, to)) {
      for (const char* name :
           {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"}) {
        hop.headers.remove(name);
      }
    }
    hop.url = std::move(to);
  }
}

asio::awaitable<Result<Bytes, HttpFailure>> CurlClient::read_body() {
  Core& c = *core_;
  while (!c.result) co_await c.wait();
  if (*c.result != CURLE_OK) co_return transfer_failure(c, url_);
  // Handed over: no longer a body in progress.
  Bytes body = std::move(c.body);
  c.body = Bytes{};
  c.body_lease.reset();
  co_return body;
}

}  // namespace sarvik::httpfuncs::client
