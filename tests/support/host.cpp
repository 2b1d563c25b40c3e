/*
 * Drives library handles from a test's thread and measures the process around them. The waiting
 * helpers share one pattern: call sarvik_update, act on the status, sleep briefly when nothing
 * happened, and give up at a deadline. next_data and next_client build on next_event, and the
 * listener types build on wait_open and next_client to hand out a plain socket together with the
 * library's handle for the same connection. DynamicHost keeps its clients between calls and
 * advances as long as step() is called. The other functions read descriptors, memory and limits
 * from the system.
 */
#include "support/host.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/wire.h"

namespace sarvik::test {

// Returns the wanted status, or the last one seen at the deadline. Other events met on the way,
// such as data, are passed over, so their payloads are lost to the caller.
SarvikStatus poll_until(::SarvikContext* ctx, SarvikHandle h, SarvikStatus want,
                        std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  SarvikStatus s = sarvik_update(ctx, h);
  while (s != want && Clock::now() < deadline) {
    // These states end the wait early. The loop condition is tested first, so a caller can still
    // wait for one of them.
    if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED ||
        s == SARVIK_STATUS_INVALID_HANDLE) {
      return s;
    }
    std::this_thread::sleep_for(1ms);
    s = sarvik_update(ctx, h);
  }
  return s;
}

// An empty string is a payload of no bytes; nullopt means that no data came before the limit or
// that another event came first.
std::optional<std::string> next_data(::SarvikContext* ctx, SarvikHandle h,
                                     std::chrono::milliseconds limit) {
  if (next_event(ctx, h, limit) != SARVIK_STATUS_OPEN_HAS_DATA) return std::nullopt;
  return slot(ctx, h);
}

// Payloads are appended whole, so the result can exceed n: asking for 5 bytes with payloads of 3
// and 4 gives 7. It is shorter than n when the connection ends or time runs out.
std::string read_bytes(::SarvikContext* ctx, SarvikHandle h, std::size_t n,
                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string out;
  while (out.size() < n && Clock::now() < deadline) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s == SARVIK_STATUS_OPEN_HAS_DATA) {
      out += slot(ctx, h);
    } else if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED ||
               s == SARVIK_STATUS_INVALID_HANDLE) {
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return out;
}

// The entries "." and ".." are skipped. The listing also shows the descriptor opendir holds, hence
// the one taken off at the end.
int open_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Descriptors may be closed by other threads shortly after a call returns, so the count must hold
// for 100 ms before it is believed. At the limit the latest count is returned, settled or not.
int settled_fds(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  int last = open_fds();
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    int now = open_fds();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= 100ms) {
      break;
    }
  }
  return last;
}

std::set<int> open_fd_numbers() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  // The listing's own descriptor is closed by now and would otherwise look like one the process
  // still holds.
  fds.erase(self);
  return fds;
}

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  // The second field of statm counts resident pages, not bytes: 2,560 pages of 4,096 bytes are 10
  // MiB.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Raises the soft limit towards `want`, capped by the hard limit, and does not lower it. With a
// soft limit of 256 and a hard one of 300, asking for 356 gives 300, so callers must check the
// result.
long raise_fd_limit(long want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rlim_t target = static_cast<rlim_t>(want);
  if (rl.rlim_max != RLIM_INFINITY && target > rl.rlim_max) target = rl.rlim_max;
  if (rl.rlim_cur < target) {
    rl.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  // The limit was read again after the attempt, so a refused change shows up as the old value.
  return static_cast<long>(rl.rlim_cur);
}

// GCC announces sanitizers through macros, Clang through __has_feature. The feature test sits in
// an #if of its own because a preprocessor without __has_feature could not parse it in the same
// condition.
bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Thread sanitizer builds get six times the wait, so 20 s becomes 120 s; address sanitizer builds
// keep the given one.
std::chrono::milliseconds scaled_for_sanitizer(std::chrono::milliseconds wait) {
#if defined(__SANITIZE_THREAD__)
  return wait * 6;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return wait * 6;
#else
  return wait;
#endif
#else
  return wait;
#endif
}

// The deadline is checked after the update, so a limit of 0 still polls once. On timeout the
// result is OPENING or OPEN_IDLE.
SarvikStatus next_event(::SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s != SARVIK_STATUS_OPENING && s != SARVIK_STATUS_OPEN_IDLE) return s;
    if (Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(1ms);
  }
}

// Stops at the first status other than OPENING, failures included, so callers compare the result
// with OPEN_IDLE.
SarvikStatus wait_open(::SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s != SARVIK_STATUS_OPENING || Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(1ms);
  }
}

// Copies by size rather than up to a terminator, so payloads with zero bytes stay whole.
std::string slot(::SarvikContext* ctx, SarvikHandle h) {
  const std::uint8_t* p = sarvik_unsafe_get_data_ptr(ctx, h);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), sarvik_get_data_size(ctx, h));
}

std::string Ending::joined() const {
  std::string all;
  for (const auto& p : payloads) all += p;
  return all;
}

// Collects payloads until the handle ends. On timeout the status is still OPENING or OPEN_IDLE and
// text stays empty, which tells it from a real ending. Data already waiting is taken even after
// the deadline.
Ending until_end(::SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Ending e;
  for (;;) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s == SARVIK_STATUS_OPENING || s == SARVIK_STATUS_OPEN_IDLE) {
      e.saw_open = e.saw_open || s == SARVIK_STATUS_OPEN_IDLE;
      if (Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
    }
    if (s == SARVIK_STATUS_OPEN_HAS_DATA) {
      e.payloads.push_back(slot(ctx, h));
      continue;
    }
    if (s == SARVIK_STATUS_OPEN_NEW_CLIENT) continue;
    e.status = s;
    if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED) e.text = slot(ctx, h);
    return e;
  }
}

SarvikHandle next_client(::SarvikContext* ctx, SarvikHandle listener,
                         std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Recomputed each round, so data events that are skipped do not extend the limit. Once it has
    // passed, 0 ms still allows one poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    SarvikStatus s = next_event(ctx, listener, std::max(left, 0ms));
    if (s == SARVIK_STATUS_OPEN_NEW_CLIENT)
      return sarvik_get_connected_client_handle(ctx, listener);
    if (s != SARVIK_STATUS_OPEN_HAS_DATA) return SARVIK_INVALID_HANDLE;
  }
}

// Does one round without waiting: accepts the clients that are ready, then serves each one.
// parts[i] belongs to clients[i], so the two vectors must grow and shrink together.
void DynamicHost::step() {
  for (SarvikHandle c; (c = next_client(ctx, server, 0ms)) != SARVIK_INVALID_HANDLE;) {
    clients.push_back(c);
    parts.push_back(0);
  }
  for (std::size_t i = 0; i < clients.size();) {
    SarvikStatus st;
    while ((st = sarvik_update(ctx, clients[i])) == SARVIK_STATUS_OPEN_HAS_DATA) {
      if (parts[i] == 0 && on_request_line) on_request_line(slot(ctx, clients[i]));
      // A request arrives as three payloads. The first goes to on_request_line, and the third
      // resets the count and triggers the three-part answer.
      if (++parts[i] < 3) continue;
      parts[i] = 0;
      sarvik_send(ctx, clients[i], answer.status.c_str());
      sarvik_send(ctx, clients[i], answer.headers.c_str());
      sarvik_send(ctx, clients[i], answer.body.c_str());
    }
    if (st == SARVIK_STATUS_CLOSED || st == SARVIK_STATUS_ERROR) {
      // A count other than 0 means that the client ended between the first and third payload of a
      // request.
      if (parts[i] != 0) ++cut_short;
      sarvik_close(ctx, clients[i]);
      clients.erase(clients.begin() + static_cast<long>(i));
      parts.erase(parts.begin() + static_cast<long>(i));
      ++ended;
      // The erase moved the next client into slot i, so i must not advance.
      continue;
    }
    ++i;
  }
}

// `ended` adds up over the host's whole life, so n includes clients that ended before this call.
bool DynamicHost::until_ended(int n, std::chrono::milliseconds limit) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    step();
    if (ended >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Members are initialised in the order of their declaration, whatever is written here. The handle
// needs the port, and open needs ctx and the handle, so the class must declare them in that order.
TcpListener::TcpListener(::SarvikContext* c, const char* options)
    : ctx(c),
      port(free_port()),
      handle(sarvik_listen_tcp_ex(c, loopback_address(port).c_str(), options)),
      open(wait_open(ctx, handle) == SARVIK_STATUS_OPEN_IDLE) {}

// A valid socket does not prove the accept: the handle is SARVIK_INVALID_HANDLE when the listener
// reported no client in time.
std::pair<Socket, SarvikHandle> TcpListener::connected() {
  Socket s = connect_to(port);
  if (!s.valid()) return {};
  return {std::move(s), next_client(ctx, handle)};
}

WsListener::WsListener(::SarvikContext* c, const char* options)
    : ctx(c),
      port(free_port()),
      handle(sarvik_listen_ws_ex(c, loopback_address(port).c_str(), options)),
      open(wait_open(ctx, handle) == SARVIK_STATUS_OPEN_IDLE) {}

std::pair<Socket, SarvikHandle> WsListener::handshaken(std::string_view path,
                                                       std::string_view extra,
                                                       std::string* answer) {
  Socket s = source != 0 ? connect_from(source, port) : connect_to(port);
  if (!s.valid() || !send_all(s.fd(), ws_handshake_request(path, "127.0.0.1", extra))) return {};
  std::string head =
      recv_until(s.fd(), [](const std::string& b) { return head_end(b) != std::string::npos; });
  // Stored before the checks, so a test can examine the answer to a refused handshake.
  if (answer != nullptr) *answer = head;
  // The answer must end exactly with its head. Bytes read beyond it would be frames already taken
  // off the socket, which the caller could no longer receive.
  if (!head.starts_with("HTTP/1.1 101") || head_end(head) != head.size()) return {};
  SarvikHandle client = next_client(ctx, handle);
  if (client == SARVIK_INVALID_HANDLE) return {};
  return {std::move(s), client};
}

}  // namespace sarvik::test
