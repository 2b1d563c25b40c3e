/*
 * Starts programs with their standard streams on pipes, either to talk to while they run or to run
 * to their end. Process and run_program both go through spawn, which merges the environment and
 * maps the descriptors; Process then serves lines out of pending_, while run_program hands its two
 * pipes to collect. The parent closes its copies of the child's ends after the spawn, because a
 * pipe reaches its end only when no writer is left. EnvGuard stands apart and changes this
 * process's own environment.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/wait.h"

extern char** environ;

namespace sarvik::test {
namespace {

// The current environment with `env` added, as NAME=value items.
std::vector<std::string> merged_environment(const Environment& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view item(*e);
    bool replaced = false;
    // The '=' is part of the comparison, so replacing PATH leaves an inherited PATHEXT alone.
    for (const auto& [k, v] : env) replaced = replaced || item.starts_with(k + "=");
    if (!replaced) out.emplace_back(item);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with the descriptors dup'ed onto 0, 1 and 2 (-1: inherited); the pid, or -1 with
// errno's value in *error.
pid_t spawn(const std::vector<std::string>& argv, const Environment& env, int in, int out, int err,
            int* error) {
  // args and envs own the strings that argp and envp point into, so they have to live until
  // posix_spawnp returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = merged_environment(env);
  auto argp = pointers(args);
  auto envp = pointers(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, which is how the callers' O_CLOEXEC pipes
  // still reach the program as 0, 1 and 2.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = -1;
  *error = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return *error == 0 ? pid : -1;
}

}  // namespace

std::string peer_script(std::string_view name) {
  return std::string(SARVIK_TEST_PEERS_DIR) + "/" + std::string(name);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps the index from going negative for bytes of 0x80 and up: 0xAF gives 10 and
  // 15, so "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

EnvGuard::EnvGuard(const Environment& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv replaces it, and nullopt marks a name that was not
    // set, which differs from an empty value. With X unset and vars X=1, X=2 the entries are
    // nullopt and "1"; undone from the back, X becomes 1 and is then unset.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

EnvGuard::~EnvGuard() {
  // Backwards, so that a name given twice ends with the value it had first.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

Process::Process(const std::vector<std::string>& argv, const Environment& env, Stderr err) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  int error = 0;
  // For kMerged the same pipe end goes onto 1 and 2, so both streams arrive in pending_ in the
  // order they were written.
  pid_ = spawn(argv, env, in[0], out[1], err == Stderr::kMerged ? out[1] : -1, &error);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // The destructor does not run when a constructor throws, so both parent ends are closed here by
  // hand.
  if (pid_ < 0) {
    close_stdin();
    ::close(std::exchange(out_, -1));
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(error));
  }
  // A peer that ends early must not end the test with SIGPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
}

Process::~Process() {
  close_stdin();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // out_ stays open during this wait, so the program can still write while it shuts down without
    // meeting a closed pipe.
    wait_child(pid_, std::chrono::steady_clock::now() + 2s);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Process::wait_line(std::string_view needle,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t nl;
    // Lines already buffered are served before the pipe is read again, and a line that does not
    // match is dropped for good. An empty needle matches any line, which is what read_line relies
    // on.
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line.find(needle) != std::string::npos) return line;
    }
    if (out_ < 0 || !wait_fd(out_, POLLIN, deadline)) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Text after the last newline stays in pending_ and is not returned as a line.
    if (n <= 0) {
      ::close(std::exchange(out_, -1));
      return std::nullopt;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Process::write_line(std::string_view line) {
  if (in_ < 0) return false;
  std::string data(line);
  data += '\n';
  std::size_t done = 0;
  // A write to a pipe may take only part of the data, so the loop goes on from done.
  while (done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::close_stdin() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

int Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int rc = wait_child(pid_, std::chrono::steady_clock::now() + limit);
  // The pid must not be used after the child is reaped, since the system may reuse it. out_ stays
  // open, so output left in the pipe can still be read after wait.
  pid_ = -1;
  return rc;
}

ProgramOutput collect(pid_t pid, int out, int err, std::chrono::milliseconds limit) {
  ProgramOutput result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are watched together. Reading one to its end first could leave the child blocked on
  // the other once that is full, and neither would finish.
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // poll passes over negative descriptors and sets their revents to 0, so a closed pipe needs
      // no other mark. A hang-up without data counts as an event too, and read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(std::exchange(fds[i].fd, -1));
        --open_pipes;
      }
    }
  }
  // Descriptors are still open here only after a timeout or a failed poll.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Both pipes closed: the child is ending; a child that closed them early still gets the rest
  // of the limit.
  result.exit_code =
      wait_child(pid, result.timed_out ? std::chrono::steady_clock::now() : deadline);
  // A child can close its pipes and run on until the deadline; the -1 from wait_child marks that
  // case as a timeout too.
  if (result.exit_code == -1) result.timed_out = true;
  return result;
}

ProgramOutput run_program(const std::vector<std::string>& argv, const Environment& env,
                          std::chrono::milliseconds limit) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {};
  }
  // When this open fails, spawn gets -1 and the program inherits the test's stdin.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int error = 0;
  pid_t pid = spawn(argv, env, devnull, out[1], err[1], &error);
  // The write ends below must be closed before collect runs: while the parent holds one, that pipe
  // does not end and collect would sit out its whole limit.
  if (devnull >= 0) ::close(devnull);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    // A failed start is reported in err, with exit_code -1 and timed_out false, which tells it
    // apart from a program killed at its limit.
    ProgramOutput r;
    r.err = "cannot start " + argv.at(0) + ": " + std::strerror(error);
    return r;
  }
  return collect(pid, out[0], err[0], limit);
}

}  // namespace sarvik::test
