// A host that loads the library with dlopen and unloads it after sarvik_shutdown: by then nothing
// of the library may still run (a thread of its own left behind would crash the host once its
// code is unmapped), and dlclose really unloads it. Every socket here looks "localhost" up first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"

namespace {

using namespace sarvik::test;

std::string line_with(const std::string& out, const std::string& prefix) {
  auto lines = lines_with(out, prefix);
  return lines.empty() ? "" : lines.front();
}

TEST(Unload, NothingOfTheLibraryRunsAfterShutdown) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a TCP client, polled until it failed", {"wait", "tcp"}},
      {"a WebSocket client, polled until it failed", {"wait", "ws"}},
      {"an HTTP request, polled until it failed", {"wait", "http"}},
      {"lookups still queued or under way at shutdown", {"nowait", "tcp", "tcp", "ws", "tcp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {SARVIK_UNLOAD_HOST, SARVIK_SHARED_LIBRARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // LeakSanitizer would count the library's process-lifetime objects, unreachable once it is
    // unmapped, as leaks.
    auto r = run_program(argv, {{"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (c.args[0] == "wait") {
      EXPECT_EQ(lines_with(r.out, "status 1").size(), c.args.size() - 1) << r.out;
    }
    std::string before = line_with(r.out, "threads after dlopen: ");
    std::string after = line_with(r.out, "threads after shutdown: ");
    ASSERT_FALSE(before.empty()) << r.out;
    EXPECT_EQ(after.substr(after.find(':')), before.substr(before.find(':'))) << r.out;
    EXPECT_EQ(line_with(r.out, "unloaded: "), "unloaded: yes") << r.out;
  }
}

}  // namespace
