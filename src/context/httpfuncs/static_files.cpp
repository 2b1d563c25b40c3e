// The static server's answers: virtual files first, then files below the served directory,
// otherwise 404.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "context/blocking.h"
#include "context/error.h"
#include "context/httpfuncs/http_server.h"
#include "context/log.h"

namespace sarvik::httpfuncs {
namespace {

using log::Target;

// Sole owner of a descriptor, with -1 meaning none. A move leaves -1 behind, so each descriptor is
// closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

// What a file read on the worker thread came to.
struct FileRead {
  // OpenFailed and ReadFailed both end in a 404; they differ in how simple_file_send logs them.
  enum class Outcome { Read, OpenFailed, ReadFailed } outcome;
  Bytes bytes;
  std::string error;
};

FileRead failed(FileRead::Outcome outcome, std::string error) {
  return FileRead{outcome, {}, std::move(error)};
}

constexpr const char* kOutside = "the path leads outside the served directory";

// The canonical path behind a /proc link (an open descriptor, or the current directory).
std::optional<std::string> proc_link_target(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error and adds no terminator, so a result that fills
  // the buffer may be incomplete and counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string fd_link(int fd) {
  // AT_FDCWD is a marker, not an open descriptor, so it has no entry under /proc/self/fd.
  return fd == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

Result<int> open_below(int dirfd, const std::string& relative, Beneath how) {
  // The system call rejects an empty name with ENOENT; "." names the directory itself.
  const char* name = relative.empty() ? "." : relative.c_str();
  if (how == Beneath::Kernel) {
    open_how oh{};
    oh.flags = O_RDONLY | O_CLOEXEC;
    oh.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, name, &oh, sizeof oh);
    if (fd >= 0) return static_cast<int>(fd);
    // EXDEV is the kernel's answer to a path that leaves dirfd. It is final and must not reach the
    // plain open below.
    if (errno == EXDEV) return Failure{kOutside};
    // A kernel without openat2 (or a filter that refuses it): open as usual, then check where the
    // opened file really lies.
    if (errno != ENOSYS && errno != EPERM) return Failure{os_error_text(errno)};
  }
  // Held in an Fd so that the failure returns below close it.
  Fd file(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Failure{os_error_text(errno)};
  auto base = proc_link_target(fd_link(dirfd));
  auto real = proc_link_target(fd_link(file.get()));
  if (!base || !real) return Failure{kOutside};
  // The added slash makes the prefix end at a whole segment: with base "/srv/www", "/srv/www/a"
  // passes and "/srv/www2/a" does not. Base "/" needs its own case, since "//" would match no
  // canonical path.
  bool inside = *real == *base || *base == "/" || real->starts_with(*base + "/");
  if (!inside) return Failure{kOutside};
  // Ownership passes to the caller, who must close the descriptor.
  return file.release();
}

void VirtualFileTable::add(std::string name, Bytes content) {
  std::unique_lock lock(mutex_);
  files_.insert_or_assign(std::move(name), std::move(content));
}

void VirtualFileTable::remove(const std::string& name) {
  std::unique_lock lock(mutex_);
  files_.erase(name);
}

std::optional<Bytes> VirtualFileTable::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  // The result is built before the lock is released, so a later add or remove cannot disturb it.
  return it->second;
}

std::string target_path(std::string_view target) {
  auto without_query = [](std::string_view s) { return s.substr(0, s.find('?')); };
  if (target.starts_with('/')) return std::string(without_query(target));
  // Absolute form: scheme "://" authority, then the path.
  std::size_t scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0 &&
      target.substr(0, scheme_end).find_first_of("/?") == std::string_view::npos) {
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) return "/";
    std::string_view path = without_query(rest.substr(path_start));
    return path.empty() ? "/" : std::string(path);
  }
  return {};
}

// Rebuilds the path segment by segment, without percent-decoding: "//a/./b/" below "/srv" gives
// relative "a/b" and joined "/srv/a/b". The request "/" leaves relative empty, which open_below
// takes as the directory itself.
std::optional<FilePath> build_and_validate_path(std::string_view directory,
                                                std::string_view request_path) {
  // A NUL would end the name early at the file system: "/a.txt%00" is not an escape, but a raw
  // NUL is never part of a real name.
  if (request_path.find('\0') != std::string_view::npos) return std::nullopt;
  FilePath out{std::string(directory), {}, std::string(directory)};
  std::string_view rest = request_path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    // Refused even where it would stay inside, as in "/a/../b".
    if (segment == "..") return std::nullopt;
    if (!out.relative.empty()) out.relative += '/';
    out.relative += segment;
    // An empty directory gets no slash, which would turn the joined text into an absolute path;
    // "/srv/" does not get a second one.
    if (!out.joined.empty() && !out.joined.ends_with('/')) out.joined += '/';
    out.joined += segment;
  }
  return out;
}

HttpResponse not_found() { return HttpResponse{http::status::not_found, 11}; }

// The disk work runs in a job given to run_blocking; logging and building the answer happen after
// the co_await. The job holds its own copy of path, because path.joined is still needed for the
// log lines.
boost::asio::awaitable<HttpResponse> simple_file_send(FilePath path) {
  // Named first: GCC 12 mishandles a capturing lambda built inside a co_await expression.
  auto job = [path]() -> FileRead {
    // An empty directory text means the process's current directory.
    int dirfd = AT_FDCWD;
    Fd dir;
    if (!path.directory.empty()) {
      // O_PATH yields a handle that serves only as the starting point for open_below, so the
      // directory need not be readable. dir must stay open until that call returns.
      dir = Fd(::open(path.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return failed(FileRead::Outcome::OpenFailed, os_error_text(errno));
      dirfd = dir.get();
    }
    auto opened = open_below(dirfd, path.relative, Beneath::Kernel);
    if (!opened) return failed(FileRead::Outcome::OpenFailed, opened.message());
    Fd file(*opened);
    FileRead out{FileRead::Outcome::Read, {}, {}};
    // Read straight into the body, sized from fstat with one byte more so that the end of the
    // file shows in the same read; a file that grows meanwhile just takes more reads.
    struct stat st {};
    // A 10-byte file gets 11 bytes: after 10 are read there is still room for the read that
    // returns 0, and the buffer need not double. Files that report size 0, as many under /proc do,
    // start at 64 KiB.
    std::size_t size = ::fstat(file.get(), &st) == 0 && st.st_size > 0
                           ? static_cast<std::size_t>(st.st_size) + 1
                           : std::size_t{64 * 1024};
    out.bytes.resize(size);
    std::size_t have = 0;
    for (;;) {
      // With no room left, read would be asked for 0 bytes and return 0, which would pass for the
      // end of the file and cut the body short.
      if (have == out.bytes.size()) out.bytes.resize(out.bytes.size() * 2);
      ssize_t n = ::read(file.get(), out.bytes.data() + have, out.bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      // A directory ends up here: it opens for reading, but read fails with EISDIR.
      if (n < 0) return failed(FileRead::Outcome::ReadFailed, os_error_text(errno));
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    // Drops the unused tail, which would otherwise be sent as part of the body.
    out.bytes.resize(have);
    return out;
  };
  FileRead read = co_await run_blocking(std::move(job));
  switch (read.outcome) {
    case FileRead::Outcome::OpenFailed:
      log::info(Target::Http, "404 for '{}': {}", path.joined, read.error);
      co_return not_found();
    case FileRead::Outcome::ReadFailed:
      log::error(Target::Http, "ERROR: Read issue on '{}': {}", path.joined, read.error);
      co_return not_found();
    case FileRead::Outcome::Read:
      break;
  }
  HttpResponse res{http::status::ok, 11};
  res.body() = std::move(read.bytes);
  co_return res;
}

boost::asio::awaitable<Result<HttpResponse>> handle_http_request(
    HttpRequest& request, std::optional<std::string> directory,
    std::shared_ptr<const VirtualFileTable> table) {
  std::string path = target_path(request.head().target());
  log::debug(Target::Http, "HTTP req: {}", path);
  // The table is asked first and with the path as received, so a virtual file hides a disk file of
  // the same name, and "//a" does not find "/a".
  if (auto content = table->find(path)) {
    HttpResponse res{http::status::ok, 11};
    res.body() = std::move(*content);
    co_return res;
  }
  if (!directory) co_return not_found();
  auto file = build_and_validate_path(*directory, path);
  if (!file) {
    log::error(Target::Http, "ERROR: Malformed path: {}", path);
    co_return not_found();
  }
  co_return co_await simple_file_send(std::move(*file));
}

}  // namespace sarvik::httpfuncs
