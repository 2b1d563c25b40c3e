// libFuzzer target for the static server's path handling: the request target's path
// (target_path), its mapping below the served directory (build_and_validate_path) and the open
// below that directory (open_below). The first input byte picks a directory text, the rest is the
// request target. Checked: a mapped path has no dot segments and stays below the directory as
// text, it is refused exactly when the path has a ".." segment or a NUL, and whatever the file
// system opens for it lies inside a real sandbox directory, even through links that lead out.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "context/httpfuncs/server/static_files.h"
#include "fuzz_check.h"

namespace {

using sarvik::fuzz::check;

namespace hf = sarvik::httpfuncs::server;
namespace fs = std::filesystem;

// A served directory with files, subdirectories and links, next to a file it must not give out.
struct Sandbox {
  fs::path root, served;
  std::string served_real;
  int dirfd = -1;
  Sandbox() {
    char templ[] = "/tmp/sarvik-path-fuzz-XXXXXX";
    root = ::mkdtemp(templ);
    served = root / "www";
    fs::create_directories(served / "a" / "b");
    std::ofstream(root / "secret") << "secret";
    std::ofstream(served / "f") << "f";
    std::ofstream(served / "a" / "g") << "g";
    fs::create_symlink(root / "secret", served / "out");
    fs::create_symlink("../secret", served / "rel");
    fs::create_symlink("../../secret", served / "a" / "up2");
    fs::create_directory_symlink(root, served / "root");
    fs::create_symlink("f", served / "in");
    served_real = fs::canonical(served).string();
    dirfd = ::open(served.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::atexit([] { fs::remove_all(sandbox().root); });
  }
  static Sandbox& sandbox();
};

Sandbox& Sandbox::sandbox() {
  static Sandbox s;
  return s;
}

bool has_segment(std::string_view path, std::string_view seg) {
  while (true) {
    std::size_t slash = path.find('/');
    if (path.substr(0, slash) == seg) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

void check_mapping(std::string_view directory, std::string_view path) {
  auto mapped = hf::build_and_validate_path(directory, path);
  bool refuse = has_segment(path, "..") || path.find('\0') != std::string_view::npos;
  check(mapped.has_value() == !refuse,
        mapped ? "a path with .. or NUL was mapped" : "a path was refused", path);
  if (!mapped) return;
  const std::string& rel = mapped->relative;
  check(!rel.starts_with('/'), "the relative part is absolute", rel);
  check(!rel.ends_with('/'), "the relative part ends with a slash", rel);
  check(!has_segment(rel, "..") && !has_segment(rel, ".") && rel.find("//") == std::string::npos,
        "the relative part has dot or empty segments", rel);
  check(mapped->directory == directory, "the directory changed", mapped->directory);
  check(mapped->joined.starts_with(directory), "the joined path does not start with the directory",
        mapped->joined);
  std::string want = std::string(directory);
  if (!rel.empty()) {
    if (!want.empty() && !want.ends_with('/')) want += '/';
    want += rel;
  }
  check(mapped->joined == want, "the joined path is not directory/relative", mapped->joined);
}

void check_open(const std::string& relative) {
  Sandbox& box = Sandbox::sandbox();
  for (auto how : {hf::Beneath::Kernel, hf::Beneath::Check}) {
    auto opened = hf::open_below(box.dirfd, relative, how);
    if (!opened) continue;
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(*opened);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    ::close(*opened);
    check(n > 0, "cannot tell what was opened");
    std::string real(buf, static_cast<std::size_t>(n));
    check(real == box.served_real || real.starts_with(box.served_real + "/"),
          "a file outside the served directory was opened", relative);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kDirectories[] = {"", "www", "/srv/www", "dir/", "/"};
  std::string_view directory = kDirectories[data[0] % std::size(kDirectories)];
  std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string path = hf::target_path(target);
  check(path.find('?') == std::string::npos, "a query is left in the path", path);
  if (target.starts_with('/')) {
    check(target.starts_with(path), "an origin-form path is not the target's start", path);
  }
  check_mapping(directory, path);
  check_mapping(directory, target);

  // The real thing: whatever the mapping lets through is opened below the sandbox only.
  if (auto mapped = hf::build_and_validate_path("", path);
      mapped && mapped->relative.size() < 512) {
    check_open(mapped->relative);
  }
  return 0;
}
