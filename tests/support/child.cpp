#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

extern char** environ;

namespace sarvik_test {
namespace {

constexpr const char* kChildVar = "SARVIK_TEST_CHILD";

std::map<std::string, int (*)()>& bodies() {
  static std::map<std::string, int (*)()> m;
  return m;
}

// Runs before the first test: in a child, runs the requested body instead of the tests.
class ChildDispatch : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv(kChildVar);
    if (name == nullptr) return;
    auto it = bodies().find(name);
    int rc = it == bodies().end() ? 127 : it->second();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
  }
};

}  // namespace

int register_child(const char* name, int (*body)()) {
  if (bodies().empty()) ::testing::AddGlobalTestEnvironment(new ChildDispatch);
  bodies()[name] = body;
  return 0;
}

ChildOutput run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::chrono::milliseconds limit) {
  ChildOutput result;
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view item(*e);
    bool replaced = false;
    for (const auto& add : env) {
      auto name = add.substr(0, add.find('=') + 1);
      if (item.starts_with(name)) replaced = true;
    }
    if (!replaced) envs.emplace_back(item);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argp, envp;
  for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "posix_spawn failed";
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ChildOutput run_child(const std::string& name, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit) {
  std::vector<std::string> all = env;
  std::string item = kChildVar;
  item += '=';
  item += name;
  all.push_back(std::move(item));
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ChildOutput{.err = "cannot find this program"};
  return run_program({std::string(self, static_cast<std::size_t>(n))}, all, limit);
}

std::vector<LogLine> log_lines(std::string_view err) {
  std::vector<LogLine> out;
  while (!err.empty()) {
    std::size_t end = err.find('\n');
    std::string_view line = err.substr(0, end);
    err = end == std::string_view::npos ? std::string_view{} : err.substr(end + 1);
    // "[2024-01-02T03:04:05Z LEVEL target] message", the level padded to five characters.
    std::size_t space = line.find(' ');
    if (!line.starts_with('[') || space == std::string_view::npos || line.size() < space + 7) {
      continue;
    }
    std::string_view level = line.substr(space + 1, 5);
    std::string_view rest = line.substr(space + 7);
    std::size_t close = rest.find("] ");
    if (close == std::string_view::npos) continue;
    while (level.ends_with(' ')) level.remove_suffix(1);
    out.push_back({std::string(level), std::string(rest.substr(0, close)),
                   std::string(rest.substr(close + 2))});
  }
  return out;
}

int count_log(const std::vector<LogLine>& lines, std::string_view level, std::string_view target,
              std::string_view message) {
  int n = 0;
  for (const auto& l : lines) {
    if (l.level == level && l.target == target && l.message == message) ++n;
  }
  return n;
}

}  // namespace sarvik_test
