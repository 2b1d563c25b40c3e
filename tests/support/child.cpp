#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace sarvik_test {
namespace {

constexpr const char* kChildVar = "SARVIK_TEST_CHILD";

// Which run_in_child call of the current test this is (the child runs only the one it was made for).
int next_call_ordinal() {
  static std::string test;
  static int ordinal = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "";
  if (name != test) {
    test = name;
    ordinal = 0;
  }
  return ++ordinal;
}

}  // namespace

// The child is this test binary again, running only the current test: a fresh process, so the
// logger reads its environment anew and no other thread's state is inherited.
ChildResult run_in_child(const std::function<void()>& body,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         int timeout_ms) {
  int ordinal = next_call_ordinal();
  if (const char* mine = std::getenv(kChildVar)) {
    if (std::atoi(mine) != ordinal) return {};
    int code = 0;
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
      code = 1;
    } catch (...) {
      code = 1;
    }
    std::fflush(stderr);
    _exit(code);
  }

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    close(fds[1]);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    setenv(kChildVar, std::to_string(ordinal).c_str(), 1);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    execv(self, argv);
    _exit(127);
  }
  close(fds[1]);
  ChildResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace sarvik_test
