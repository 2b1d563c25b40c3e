// Mapping request paths into the served directory, and keeping opened files below it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "context/httpfuncs/server/static_files.h"
#include "http_server/http_test_util.h"

namespace {

using namespace sarvik::httpfuncs::server;

TEST(Paths, TargetPathDropsTheQueryAndKnowsTheTargetForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a?b=1", "/a"},
      {"/", "/"},
      {"/a/b/", "/a/b/"},
      {"/?x", "/"},
      {"http://h:1/a?q", "/a"},
      {"http://h", "/"},
      {"http://h?q", "/"},
      {"example.com:443", ""},
      {"*", ""},
      {"index.html", ""},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(target_path(target), path) << target;
}

TEST(Paths, BuildAndValidatePath) {
  struct Case {
    std::string directory, request;
    // No value means the request must be refused; the loop then skips the other comparisons, so
    // `relative` goes unread in those rows.
    std::optional<std::string> joined;
    std::string relative;
  };
  // Empty and "." segments vanish, so "//a" and "/./a" both join to "dir/a". A ".." segment is
  // refused even where the result would stay inside, as in "/a/../b", but "..." and "..a" merely
  // start with dots and pass. The NUL row gives its length, 4, because a plain literal would end
  // at the NUL and test "/a" instead.
  const std::vector<Case> cases = {
      {"dir", "/a", "dir/a", "a"},
      {"dir/", "/a", "dir/a", "a"},
      {"", "/a.txt", "a.txt", "a.txt"},
      {"dir", "//a", "dir/a", "a"},
      {"dir", "/a/", "dir/a", "a"},
      {"dir", "/./a", "dir/a", "a"},
      {"dir", "/a/./b", "dir/a/b", "a/b"},
      {"dir", "/", "dir", ""},
      {"/srv/www", "/x/y.html", "/srv/www/x/y.html", "x/y.html"},
      // Escapes and look-alikes are ordinary names: the file system never decodes them.
      {"dir", "/%2e%2e", "dir/%2e%2e", "%2e%2e"},
      {"dir", "/...", "dir/...", "..."},
      {"dir", "/..a", "dir/..a", "..a"},
      {"dir", "/a\\..\\b", "dir/a\\..\\b", "a\\..\\b"},
      {"dir", "/../etc/passwd", std::nullopt, ""},
      {"dir", "/a/../b", std::nullopt, ""},
      {"dir", "/a/..", std::nullopt, ""},
      {"dir", "/..", std::nullopt, ""},
      {"dir", std::string("/a\0b", 4), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = build_and_validate_path(c.directory, c.request);
    // This must stop the test on a mismatch: once both sides agree, a present result guarantees
    // that `c.joined` can be dereferenced below.
    ASSERT_EQ(got.has_value(), c.joined.has_value()) << c.request;
    if (!got) continue;
    EXPECT_EQ(got->joined, *c.joined) << c.request;
    EXPECT_EQ(got->relative, c.relative) << c.request;
    EXPECT_EQ(got->directory, c.directory) << c.request;
  }
}

// Both ways of staying below the directory agree on what may be opened.
class OpenBelow : public ::testing::TestWithParam<Beneath> {
 protected:
  // Fills the served directory with links that end inside it and links that end in a second
  // temporary directory. The relative links out name that directory through "..", so both must
  // share one parent.
  void SetUp() override {
    dir.write("a.txt", "a");
    dir.write("sub/b.txt", "b");
    outside.write("secret", "s");
    namespace fs = std::filesystem;
    std::string outside_name = fs::path(outside.path()).filename().string();
    fs::create_symlink("sub/b.txt", dir.path() + "/in");
    // A relative link resolves from its own directory: "../a.txt" inside sub climbs one level and
    // is still within the served directory.
    fs::create_symlink("../a.txt", dir.path() + "/sub/up-in");
    fs::create_symlink(outside.path() + "/secret", dir.path() + "/abs-out");
    fs::create_symlink("../" + outside_name + "/secret", dir.path() + "/rel-out");
    fs::create_symlink("..", dir.path() + "/parent");
    // /proc/self/root is the kernel's link to the process's root directory, so this reaches the
    // secret through a link that is not ordinary text.
    fs::create_symlink("/proc/self/root" + outside.path() + "/secret", dir.path() + "/magic");
    fs::create_symlink(dir.path() + "/a.txt", dir.path() + "/abs-in");
    fs::create_directory_symlink(dir.path() + "/sub", dir.path() + "/abs-sub");
    fs::create_symlink("/proc/self/root" + dir.path() + "/a.txt", dir.path() + "/magic-in");
    // From sub, "../.." is the parent of the served directory; the rest names the served directory
    // again, so the lookup leaves and returns.
    fs::create_symlink("../../" + fs::path(dir.path()).filename().string() + "/a.txt",
                       dir.path() + "/sub/out-and-back");
    ::mkfifo((dir.path() + "/fifo").c_str(), 0600);
    // O_PATH gives a descriptor that serves as a starting point for lookups and cannot itself be
    // read.
    dirfd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    parent_path = "parent/" + outside_name + "/secret";
  }
  void TearDown() override { ::close(dirfd); }

  // Folds the outcome into one value: nothing when the open is refused, the first 16 bytes when it
  // can be read, and "<directory>" when read() fails, as it does on a directory descriptor. The
  // descriptor from open_below belongs to the caller and is closed here.
  std::optional<std::string> read(const std::string& relative) {
    auto fd = open_below(dirfd, relative, GetParam());
    if (!fd) return std::nullopt;
    char buf[16];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    ::close(*fd);
    return n < 0 ? std::string("<directory>") : std::string(buf, static_cast<std::size_t>(n));
  }

  http_test::TempDir dir, outside;
  int dirfd = -1;
  std::string parent_path;
};

TEST_P(OpenBelow, FollowsLinksOnlyWithinTheDirectory) {
  EXPECT_EQ(read("a.txt"), "a");
  EXPECT_EQ(read("sub/b.txt"), "b");
  EXPECT_EQ(read("in"), "b");
  EXPECT_EQ(read("sub/up-in"), "a");
  EXPECT_EQ(read(""), "<directory>");
  EXPECT_EQ(read("missing"), std::nullopt);
  // Absolute links, and links that leave and come back, are followed when they end inside.
  EXPECT_EQ(read("abs-in"), "a");
  EXPECT_EQ(read("abs-sub/b.txt"), "b");
  EXPECT_EQ(read("magic-in"), "a");
  EXPECT_EQ(read("sub/out-and-back"), "a");
  // A FIFO opens at once, without a writer; reading it finds nothing.
  EXPECT_EQ(read("fifo"), "");
  for (const std::string& out :
       {std::string("abs-out"), std::string("rel-out"), parent_path, std::string("magic")}) {
    auto fd = open_below(dirfd, out, GetParam());
    ASSERT_FALSE(fd.ok()) << out;
    EXPECT_EQ(fd.message(), "the path leads outside the served directory") << out;
  }
  // A missing file keeps the system's own error, so callers can tell it from a path that leads
  // outside.
  EXPECT_EQ(open_below(dirfd, "missing", GetParam()).message(),
            "No such file or directory (os error 2)");
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenBelow, ::testing::Values(Beneath::Kernel, Beneath::Check),
                         [](const auto& info) {
                           return info.param == Beneath::Kernel ? "Kernel" : "Check";
                         });

}  // namespace
