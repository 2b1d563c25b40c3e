/*
 * Runs a test body in a process of its own and turns what it wrote into checks. For a fresh
 * process, run_child_at passes the body's offset in an environment variable and starts this binary
 * again, where ChildDispatch finds the variable, calls the body and exits before a test runs.
 * Forked instead copies the current process and calls the body there, with pipes for its output.
 * On top of these, log_lines parses the stderr of a run into records, and check_log_case compares
 * their counts with the expected ones.
 */
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace sarvik::test {
namespace {

// In a child: "<offset> <v|i>", the body to run and whether it returns void.
constexpr const char* kChildVar = "SARVIK_TEST_CHILD_BODY";

// Where offsets are counted from: a function of this file.
void anchor() {}

// The binary may be loaded at a different address in each process, but the distance between two of
// its functions stays the same, so this address serves as the base on both sides.
std::uintptr_t anchor_address() { return reinterpret_cast<std::uintptr_t>(&anchor); }

// Runs before the first test: in a child, runs the requested body instead of the tests.
class ChildDispatch : public ::testing::Environment {
 public:
  // Without the variable this returns and the tests run as usual. With it, control does not come
  // back: the process ends here with the body's result as exit status.
  void SetUp() override {
    const char* spec = std::getenv(kChildVar);
    if (spec == nullptr) return;
    char kind = 'i';
    long long offset = 0;
    // Both fields must be read, or there is no address to call.
    if (std::sscanf(spec, "%lld %c", &offset, &kind) != 2) std::_Exit(127);
    // A body placed before the anchor has a negative offset; the unsigned addition wraps round to
    // the right address.
    std::uintptr_t at = anchor_address() + static_cast<std::uintptr_t>(offset);
    int code = 0;
    try {
      if (kind == 'v') {
        reinterpret_cast<void (*)()>(at)();
      } else {
        code = reinterpret_cast<int (*)()>(at)();
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
      code = 1;
    } catch (...) {
      code = 1;
    }
    // _Exit need not flush stdio buffers, so output still held there could be lost to the parent.
    std::fflush(stdout);
    std::fflush(stderr);
    // No static destructors or atexit handlers: only the body counted.
    std::_Exit(code);
  }
};

// The initialiser registers the environment during static initialisation, before main can start
// the tests. GoogleTest owns the object from then on; the pointer itself is not used.
[[maybe_unused]] const auto* const kDispatch =
    ::testing::AddGlobalTestEnvironment(new ChildDispatch);

}  // namespace

std::intptr_t child_body_offset(const void* body) {
  return static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(body) - anchor_address());
}

// /proc/self/exe names the running binary, so the offset fits the child's code as well. A void
// body at offset 4096 is sent as "4096 v", one returning int as "4096 i".
ProgramOutput run_child_at(std::intptr_t offset, bool returns_void, const Environment& env,
                           std::chrono::milliseconds limit) {
  Environment all = env;
  all.emplace_back(kChildVar, std::to_string(offset) + (returns_void ? " v" : " i"));
  return run_program({"/proc/self/exe"}, all, limit);
}

// When a pipe or the fork fails, pid_ stays -1 and wait() returns an empty ProgramOutput.
Forked::Forked(const std::function<int()>& body, const Environment& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  // Text still buffered at the fork would be copied into the child and written a second time when
  // it flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Set after the fork, so the test process keeps its own environment.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int rc = body();
    std::fflush(stdout);
    std::fflush(stderr);
    // No static destructors or atexit handlers of the parent's state: only the body counted.
    _exit(rc);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  // The parent's write ends are closed by now; with one left open, the pipes would not reach end
  // of file when the child exits.
  pid_ = pid;
  out_ = out[0];
  err_ = err[0];
}

// Ends and reaps a child that was not waited for, so none outlives its test or stays a zombie.
Forked::~Forked() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Resetting the fields after collect() keeps the destructor from signalling a pid or closing
// descriptors that may since belong to something else; a second call returns an empty result.
ProgramOutput Forked::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return {};
  ProgramOutput r = collect(pid_, out_, err_, limit);
  pid_ = out_ = err_ = -1;
  return r;
}

ProgramOutput run_forked(const std::function<int()>& body, const Environment& env,
                         std::chrono::milliseconds limit) {
  return Forked(body, env).wait(limit);
}

std::vector<LogLine> log_lines(std::string_view err) {
  std::vector<LogLine> out;
  while (!err.empty()) {
    // A last line without a newline is still parsed: find gives npos, substr takes the whole rest,
    // and err becomes empty.
    std::size_t end = err.find('\n');
    std::string_view line = err.substr(0, end);
    err = end == std::string_view::npos ? std::string_view{} : err.substr(end + 1);
    // "[2024-01-02T03:04:05Z LEVEL target] message", the level padded to five characters.
    std::size_t space = line.find(' ');
    if (!line.starts_with('[') || space == std::string_view::npos || line.size() < space + 7) {
      continue;
    }
    // In "[T INFO  net] up" the first space is at 2, so the level is the five characters from 3
    // and the target starts at 9. The first "] " after that ends the target; later ones belong to
    // the message.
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

std::vector<std::string> unmet_log_counts(const std::vector<LogLine>& lines,
                                          std::string_view target,
                                          const std::vector<LogCount>& want) {
  std::vector<std::string> unmet;
  for (const LogCount& w : want) {
    int n = count_log(lines, w.level, target, w.message);
    // The count must match exactly, so a record logged too often is reported too, and a count of 0
    // demands that it is absent.
    if (n != w.count) {
      unmet.push_back(std::string(w.level) + " " + w.message + ": " + std::to_string(n) +
                      " times, not " + std::to_string(w.count));
    }
  }
  return unmet;
}

std::string LogRun::value(std::string_view name) const {
  const std::string key = std::string(name) + "=";
  for (const std::string& line : lines_with(output.out, key)) {
    // lines_with also finds the key in mid-line: for "size=" it returns "maxsize=5", which is
    // passed over here. The first line that starts with the key wins.
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "";
}

std::string LogRun::filled(std::string text) const {
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open)) {
    std::size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    std::string v = value(std::string_view(text).substr(open + 1, close - open - 1));
    text.replace(open, close - open + 1, v);
    // The search goes on behind the inserted value, so braces within a value are not expanded.
    // With p=80, "port {p}!" becomes "port 80!" and the scan resumes at 7.
    open += v.size();
  }
  return text;
}

void check_log_case(const LogCase& c, std::string_view target, const Environment& env) {
  LogRun run = run_logged(c.body, env);
  ASSERT_EQ(run.output.exit_code, 0) << run.output.out << run.output.err;
  std::vector<LogCount> want = c.want;
  // The expected messages are completed from the child's own output, so they can name values known
  // only at run time, such as a port.
  for (LogCount& w : want) w.message = run.filled(std::move(w.message));
  EXPECT_EQ(unmet_log_counts(run.lines, target, want), std::vector<std::string>{})
      << run.output.err;
  if (c.total != -1) {
    auto of_target = [&](const LogLine& l) { return l.target == target; };
    EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(), of_target), c.total)
        << run.output.err;
  }
  if (c.more != nullptr) c.more(run);
}

bool lift_rlimit(decltype(RLIMIT_NOFILE) resource) {
  rlimit rl{};
  if (::getrlimit(resource, &rl) != 0) return false;
  // Raising the soft limit up to the hard one needs no privilege, which is why a body can undo its
  // own lowering.
  rl.rlim_cur = rl.rlim_max;
  return ::setrlimit(resource, &rl) == 0;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The text after the last newline counts as a line when it is not empty.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

}  // namespace sarvik::test
