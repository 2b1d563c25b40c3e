/*
 * Starts a child program over two pipes and exchanges lines with it. The constructor spawns it and
 * keeps the parent's pipe ends in in_ and out_; read_line cuts lines out of pending_, which holds
 * bytes that arrived but were not handed out yet, and write_line feeds stdin. pid_ stays positive
 * until wait has reaped the child, and the destructor kills and reaps one that is left.
 */
#include "support/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sarvik_test {
namespace {

// An item without '=' is all name: "A" drops an inherited "A=1" in the first loop and adds nothing
// in the second, while "A=2" drops it and is then appended.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view item) { return item.substr(0, item.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view item(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(item);
    if (!replaced) out.emplace_back(item);
  }
  for (const auto& x : extra) {
    if (x.find('=') != std::string::npos) out.push_back(x);
  }
  return out;
}

// The pointers lead into the strings of items, so that vector must outlive their use and not
// change meanwhile. The closing null ends the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Peer::Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; otherwise the child would hold a
  // writer of its own stdin and never see its end. The dup2 actions below give it 0 and 1 without
  // that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = merged_environment(env);
  auto argp = pointers(args);
  auto envp = pointers(envs);
  int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // posix_spawn returns the error number itself, so strerror gets rc and not errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
  }
  // A peer that ends early must not kill the test with SIGPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
}

Peer::~Peer() {
  close_stdin();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Peer::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0 still passes and poll then checks once without waiting. A
    // limit of 0 can pick up output that is already there.
    if (left.count() < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[4096];
    ssize_t got = ::read(out_, buf, sizeof buf);
    // The end of the output and a read error both close the pipe; the next round returns nullopt
    // through the out_ check. Text without a final newline stays in pending_.
    if (got <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

bool Peer::write_line(std::string_view line) {
  if (in_ < 0) return false;
  std::string data(line);
  data += '\n';
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Peer::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Nothing reads stdout here, so a program blocked on a full pipe runs into the limit. Death by a
// signal gives -1 as well.
int Peer::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be given to another process; clearing it keeps the destructor
      // from signalling that one.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string peer_script(std::string_view name) {
  return std::string(SARVIK_TEST_PEERS_DIR) + "/" + std::string(name);
}

}  // namespace sarvik_test
