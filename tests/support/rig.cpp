/*
 * Gives tests raw loopback sockets, child processes, measurements of this process and polling
 * loops over library handles. wait_fd and wait_child carry the deadlines: timed reads wait through
 * the first, and children that are waited for are reaped through the second. Forked::wait and
 * run_program read the output before they reap, so a child cannot stall on a full pipe. On the
 * library side, next_event is the base of until_end and next_client. WsListener joins the two
 * halves: a raw socket performs the handshake, then next_client supplies the handle the listener
 * reports.
 */
#include "support/rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/wire.h"

extern char** environ;

namespace sarvik_test::rig {
namespace {

// Fills ss for either family and returns the length that bind and connect need, which differs
// between the two. Port 0 asks the kernel to pick a free one at bind.
socklen_t loopback_addr(std::uint16_t port, bool v6, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (!v6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_addr = in6addr_loopback;
  return sizeof *a;
}

// Waits for `events` on fd until the deadline; false on timeout.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is worked out anew each round, so interrupted polls do not extend the
    // wait. Fractions are dropped: with 0.9 ms left the count is 0 and the wait is over, so a
    // limit of 0 returns false without polling.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also makes poll return 1; the caller's next read then tells which
    // it was.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// An exit status is returned as it is, and a signal as 128 plus its number, so a child ended by
// signal 9 from elsewhere gives 137. A child killed here at the deadline gives -1, as does a
// failing waitpid.
int wait_child(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    // The clock is checked after waitpid, so a child that has already ended gives its real status
    // even when the deadline is past.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Collects everything written to `fd` until its writers are gone or the deadline.
std::string read_all(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[8192];
  // At the deadline the loop just ends, and the caller gets what arrived so far.
  while (wait_fd(fd, POLLIN, deadline)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this check a self-assignment would close the descriptor it is meant to keep. The
  // exchange leaves o at -1, so a descriptor has one owner.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  // fd_ is already -1 afterwards, which makes a second call harmless.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Socket::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of 0 makes the close abort the TCP connection, so the peer
  // sees a reset and not an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

// Ends only the sending direction: the peer reads an end of stream, while its replies can still be
// received here.
void Socket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// The probing socket is closed on return so that the caller can bind the port; nothing reserves it
// in between. 0 means that no port was found.
std::uint16_t free_port(bool v6) {
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss;
  socklen_t len = loopback_addr(0, v6, ss);
  if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
  return port_of(s.fd());
}

std::string loopback_address(std::uint16_t port, bool v6) {
  return (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

// The kernel picks the port, and port_of on the descriptor tells which. A failure gives an empty
// Socket.
Socket listen_loopback(int backlog) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss;
  socklen_t len = loopback_addr(0, false, ss);
  if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(s.fd(), backlog) != 0) {
    return Socket();
  }
  return s;
}

// Works for IPv4 and IPv6 sockets alike; 0 means that the address could not be read.
std::uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Socket accept_within(int listener, std::chrono::milliseconds limit) {
  // accept4 would block without a limit, so it is called only once a connection is pending.
  if (!wait_fd(listener, POLLIN, Clock::now() + limit)) return Socket();
  return Socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

Socket connect_to(std::uint16_t port, bool v6) {
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss;
  socklen_t len = loopback_addr(port, v6, ss);
  if (!s.valid() || ::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Socket();
  }
  return s;
}

Socket connect_from(std::uint32_t source, std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_storage to;
  socklen_t len = loopback_addr(port, false, to);
  if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), len) != 0) {
    return Socket();
  }
  return s;
}

Socket connect_when_ready(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Each try uses a new socket, since one whose connect failed is not reliably usable again. At
    // least one try is made, even with a limit of 0.
    Socket s = connect_to(port);
    if (s.valid() || Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(5ms);
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; a plain send would raise
    // SIGPIPE and could end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string recv_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string out;
  char buf[65536];
  // done is asked before each wait, so a condition that holds for the empty string returns at
  // once. Data is added in whole chunks, so the result can run past the point that done looked
  // for.
  while (!done(out) && wait_fd(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Drained recv_to_end(int fd, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Drained d;
  char buf[65536];
  while (wait_fd(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Both flags stay unset when the wait ended without an end of stream or an error, so a caller
    // can tell a quiet connection from a finished one.
    if (n == 0) d.eof = true;
    if (n < 0) d.reset = true;
    if (n <= 0) break;
    d.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return d;
}

Drained recv_available(int fd) {
  Drained d;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) d.eof = true;
    // EAGAIN only means that nothing more is there at the moment, so it ends the loop without
    // setting reset.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) d.reset = true;
    if (n <= 0) break;
    d.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return d;
}

// argv[0] has to be a path, since execve does not search PATH. A failed pipe or fork does not
// throw and leaves pid_ as it was initialized; a failed exec shows up as exit status 127.
Spawned::Spawned(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Everything the child needs is built before the fork: other threads may hold the allocator.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_items;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view item(*e);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || item.starts_with(k + "=");
    if (!replaced) env_items.emplace_back(item);
  }
  for (const auto& [k, v] : env) env_items.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers are taken only after the last push_back, because a growing vector moves its
  // strings and would leave them dangling.
  for (auto& e : env_items) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execve(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
}

Spawned::~Spawned() {
  // A child that reads its stdin sees its end here, but gets no time to act on it: SIGKILL follows
  // at once.
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Spawned::wait_line(std::string_view prefix,
                                              std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    std::size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // The match is on the start of the line, and lines that do not match are dropped. For "PORT
      // " the line "PORT 80" is returned and "my PORT 80" is not.
      if (line.starts_with(prefix)) return line;
    }
    if (out_ < 0 || !wait_fd(out_, POLLIN, deadline)) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Spawned::write_line(std::string_view line) {
  if (in_ < 0) return false;
  std::string l(line);
  l += '\n';
  // The line and its newline go out in a single write; anything short of the full size is reported
  // as false.
  return ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

int Spawned::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int rc = wait_child(pid_, Clock::now() + limit);
  // From here on running the destructor only closes descriptors, as the pid no longer belongs to
  // this child.
  pid_ = -1;
  return rc;
}

RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  // The argument array is built before the fork, so the child does not need the allocator, whose
  // lock another thread may have held.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  auto deadline = Clock::now() + limit;
  // Reading ends when the child's side of the pipe closes or at the deadline. wait_child gets the
  // same deadline, so the two steps together share one limit.
  if (pid > 0) r.output = read_all(out[0], deadline);
  ::close(out[0]);
  if (pid > 0) r.exit_code = wait_child(pid, deadline);
  return r;
}

Forked::Forked(const std::function<int()>& body,
               const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  // Text still in the stdio buffers would be copied by fork and come out twice, once from the
  // parent and once from the child.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    // The variables change in the child only; the parent's environment stays as it is.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // Only the low 8 bits of the result reach the parent: -1 arrives as 255 and 256 as 0.
    int rc = body();
    std::fflush(stdout);
    std::fflush(stderr);
    // No static destructors or atexit handlers of the parent's state: only the body counted.
    _exit(rc);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  out_ = out[0];
}

Forked::~Forked() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

RunResult Forked::wait(std::chrono::milliseconds limit) {
  RunResult r;
  if (pid_ <= 0) return r;
  auto deadline = Clock::now() + limit;
  r.output = read_all(out_, deadline);
  r.exit_code = wait_child(pid_, deadline);
  // The destructor still closes out_, but no longer kills or reaps. A second wait returns an empty
  // result.
  pid_ = -1;
  return r;
}

RunResult run_forked(const std::function<int()>& body,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     std::chrono::milliseconds limit) {
  // The temporary lives until the end of this statement, so its destructor runs after wait has
  // built the result.
  return Forked(body, env).wait(limit);
}

std::string peer_path(std::string_view name) {
  return std::string(SARVIK_TEST_PEERS_DIR) + "/" + std::string(name);
}

// Counts the entries of /proc/self/fd without "." and "..". With 0, 1 and 2 open, opendir adds a
// fourth entry and the result is 3. -1 means that the folder could not be read.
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

// Descriptors may still be closing on other threads, so this waits until the count has held for
// 100 ms. At the limit it returns the latest count, settled or not; a limit under 100 ms always
// ends that way.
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
  // The directory's own number has to be fetched while it is open, so that it can be taken out of
  // the set afterwards.
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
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
  // The second field of statm counts resident pages, not bytes: 2560 pages of 4096 bytes make
  // 10485760. A result of 0 means that it could not be read.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Raises the soft limit as far as the hard limit allows and never lowers it. With want 65536 and a
// hard limit of 4096 the target is 4096. The limit is read back after the change, so the result is
// what is in force.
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
  return static_cast<long>(rl.rlim_cur);
}

// GCC defines the macros and Clang answers through __has_feature. That test sits in a nested #if
// because a preprocessor without __has_feature could not parse it in the same condition.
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

// Only ThreadSanitizer stretches the wait, so 10 s becomes 60 s under it and stays 10 s under
// AddressSanitizer.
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

SarvikStatus next_event(SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s != SARVIK_STATUS_OPENING && s != SARVIK_STATUS_OPEN_IDLE) return s;
    // The deadline is checked after the update, so even a limit of 0 polls once. On timeout the
    // result is OPENING or OPEN_IDLE.
    if (Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(1ms);
  }
}

SarvikStatus wait_open(SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    SarvikStatus s = sarvik_update(ctx, h);
    // Any status but OPENING ends the wait, including an error, so the caller has to check what
    // came back.
    if (s != SARVIK_STATUS_OPENING || Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(1ms);
  }
}

std::string slot(SarvikContext* ctx, SarvikHandle h) {
  const std::uint8_t* p = sarvik_unsafe_get_data_ptr(ctx, h);
  if (p == nullptr) return {};
  // Copies the bytes with their size, so zero bytes survive and the result does not depend on
  // later updates.
  return std::string(reinterpret_cast<const char*>(p), sarvik_get_data_size(ctx, h));
}

// The payloads run together in order of arrival, so the borders between messages are gone: "ab"
// and "c" give "abc".
std::string Ending::joined() const {
  std::string all;
  for (const auto& p : payloads) all += p;
  return all;
}

Ending until_end(SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Ending e;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // next_event polls at least once even with no time left, so payloads that are ready are still
    // collected after the deadline. The loop ends on the first status that is neither data nor a
    // new client.
    SarvikStatus s = next_event(ctx, h, std::max(left, 0ms));
    if (s == SARVIK_STATUS_OPEN_HAS_DATA) {
      e.payloads.push_back(slot(ctx, h));
      continue;
    }
    if (s == SARVIK_STATUS_OPEN_NEW_CLIENT) continue;
    e.status = s;
    // In these two states the slot is read as the text of the ending; after a timeout, text stays
    // empty.
    if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED) e.text = slot(ctx, h);
    return e;
  }
}

SarvikHandle next_client(SarvikContext* ctx, SarvikHandle listener,
                         std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    SarvikStatus s = next_event(ctx, listener, std::max(left, 0ms));
    if (s == SARVIK_STATUS_OPEN_NEW_CLIENT)
      return sarvik_get_connected_client_handle(ctx, listener);
    // Data on the listener is passed over without being read. An end or a timeout gives the
    // invalid handle.
    if (s != SARVIK_STATUS_OPEN_HAS_DATA) return SARVIK_INVALID_HANDLE;
  }
}

// handle's initializer reads port, so port has to be declared before it: members are initialized
// in the order of declaration. The result of wait_open is not kept, so a listener that failed to
// open shows up at first use.
WsListener::WsListener(SarvikContext* c)
    : ctx(c), port(free_port()), handle(sarvik_listen_ws(c, loopback_address(port).c_str())) {
  wait_open(ctx, handle);
}

std::pair<Socket, SarvikHandle> WsListener::handshaken(std::string_view path) {
  // A source of 0 means that the kernel picks the client's address; any other value is bound by
  // connect_from.
  Socket s = source != 0 ? connect_from(source, port) : connect_to(port);
  if (!s.valid() || !send_all(s.fd(), wire::ws_handshake_request(path))) return {};
  std::string head = recv_until(
      s.fd(), [](const std::string& b) { return wire::head_end(b) != std::string::npos; });
  // The head must be all that was read. Bytes after it would already be gone from the socket, and
  // the caller would miss the first frames.
  if (!head.starts_with("HTTP/1.1 101") || wire::head_end(head) != head.size()) return {};
  SarvikHandle client = next_client(ctx, handle);
  if (client == SARVIK_INVALID_HANDLE) return {};
  return {std::move(s), client};
}

}  // namespace sarvik_test::rig
