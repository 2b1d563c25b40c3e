// The static server's answers: virtual files first, then files below the served directory,
// otherwise 404.

#include "context/httpfuncs/server/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "context/blocking.h"
#include "context/error.h"
#include "context/httpfuncs/server/static_answers.h"
#include "context/log.h"

namespace sarvik::httpfuncs::server {

namespace http = boost::beast::http;

namespace {

using log::Target;

// What opening a served file came to.
enum class FileOutcome {
  Served,       // a regular file: the response holds it
  NotFound,     // missing, not permitted, outside the directory, not a regular file: 404
  ReadFailed,   // a directory, an I/O error: 404
  Unavailable,  // no descriptor or memory to open it: 503
};

constexpr const char* kOutside = "the path leads outside the served directory";

// Files up to this size are read whole and sent from memory; larger ones are sent from the file.
constexpr std::size_t kSmallFile = 64 * 1024;

// The canonical path behind a /proc link (an open descriptor, or the current directory).
std::optional<std::string> proc_link_target(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string fd_link(int fd) {
  return fd == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(fd);
}

// An open below the directory: the descriptor, or the error number (0: the path leads outside).
struct Opened {
  int fd = -1;
  int err = 0;
};

// Reads never wait on a FIFO's writer, and no terminal becomes the process's.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Names the file without opening it (O_PATH opens no device and waits for no FIFO), following
// links wherever they lead; checks where the named file really lies; and only then opens it for
// reading, through the descriptor that was checked, so that nothing can swap the file meanwhile.
Opened open_checked(int dirfd, const char* name) {
  FileHandle where(::openat(dirfd, name, O_PATH | O_CLOEXEC));
  if (!where.valid()) return {-1, errno};
  auto base = proc_link_target(fd_link(dirfd));
  auto real = proc_link_target(fd_link(where.get()));
  if (!base || !real) return {};
  bool inside = *real == *base || *base == "/" || real->starts_with(*base + "/");
  if (!inside) return {};
  int fd = ::open(fd_link(where.get()).c_str(), kReadFlags);
  return fd >= 0 ? Opened{fd, 0} : Opened{-1, errno};
}

Opened open_beneath(int dirfd, const std::string& relative, Beneath how) {
  const char* name = relative.empty() ? "." : relative.c_str();
  if (how == Beneath::Kernel) {
    open_how oh{};
    oh.flags = kReadFlags;
    oh.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, name, &oh, sizeof oh);
    if (fd >= 0) return {static_cast<int>(fd), 0};
    // EXDEV: a link that is absolute or climbs out of the directory on the way, which the kernel
    // refuses outright, though it may well lead back inside: look where it really leads.
    // ENOSYS, EPERM: a kernel without openat2, or a filter that refuses it.
    if (errno != EXDEV && errno != ENOSYS && errno != EPERM) return {-1, errno};
  }
  return open_checked(dirfd, name);
}

// Descriptors or memory ran out: the file may well be there.
bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// What opening a file on the worker thread came to.
struct FileOpened {
  FileOutcome outcome = FileOutcome::NotFound;
  std::string error;
  Bytes small;  // a small file's content, read whole
  std::shared_ptr<const FileHandle> file;  // a larger file, still to be sent
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

FileOpened failed(FileOutcome outcome, std::string error) {
  FileOpened out;
  out.outcome = outcome;
  out.error = std::move(error);
  return out;
}

FileOpened failed_errno(FileOutcome outcome, int err) {
  return failed(out_of_resources(err) ? FileOutcome::Unavailable : outcome, os_error_text(err));
}

// A regular file about to be served, as fstat describes it: its size and modification time.
FileOpened served(const struct stat& st) {
  FileOpened out;
  out.outcome = FileOutcome::Served;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

// Reads a small file whole into out.small with `read_at(data, length, offset)`, a pread: what the
// file holds at this moment is the answer, grown or shrunk since the fstat. Returns 0, or the
// errno of the read that failed.
template <class ReadAt>
int read_small(FileOpened& out, ReadAt read_at) {
  out.small.resize(static_cast<std::size_t>(out.size));
  std::size_t have = 0;
  while (have < out.small.size()) {
    ssize_t n = read_at(out.small.data() + have, out.small.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.small.resize(have);
  return 0;
}

FileOpened open_for_response(const FilePath& path) {
  int dirfd = AT_FDCWD;
  FileHandle dir;
  if (!path.directory.empty()) {
    dir = FileHandle(::open(path.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return failed_errno(FileOutcome::NotFound, errno);
    dirfd = dir.get();
  }
  Opened opened = open_beneath(dirfd, path.relative, Beneath::Kernel);
  if (opened.fd < 0) {
    if (opened.err == 0) return failed(FileOutcome::NotFound, kOutside);
    return failed_errno(FileOutcome::NotFound, opened.err);
  }
  auto file = std::make_shared<FileHandle>(opened.fd);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return failed_errno(FileOutcome::ReadFailed, errno);
  if (S_ISDIR(st.st_mode)) return failed(FileOutcome::ReadFailed, os_error_text(EISDIR));
  // A FIFO, a socket or a device has no content of its own to serve.
  if (!S_ISREG(st.st_mode)) return failed(FileOutcome::NotFound, "not a regular file");
  FileOpened out = served(st);
  if (out.size > kSmallFile) {
    out.file = std::move(file);
    return out;
  }
  // Small: read whole now, the descriptor closes at once.
  int err = read_small(out, [&](std::uint8_t* data, std::size_t length, off_t at) {
    return ::pread(file->get(), data, length, at);
  });
  if (err != 0) return failed_errno(FileOutcome::ReadFailed, err);
  return out;
}

// The same open, done by the reactor itself when the kernel can do all of it from its caches:
// every name of the path in the lookup cache (RESOLVE_CACHED, Linux 5.12), and a small file's
// content in the page cache (RWF_NOWAIT). Nothing then waits for the disk. Anything else (a name
// not cached, a link that leaves the directory, a missing file, content not in memory, a kernel
// without these flags) yields nothing, and the open goes to a worker as it always does, with its
// error texts and log lines.
std::optional<FileOpened> open_cached(const FilePath& path) {
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed)) return std::nullopt;
  auto open2 = [](int at, const char* name, std::uint64_t flags, std::uint64_t resolve) {
    open_how oh{};
    oh.flags = flags;
    oh.resolve = resolve | RESOLVE_CACHED;
    return static_cast<int>(::syscall(SYS_openat2, at, name, &oh, sizeof oh));
  };
  auto give_up = [] {
    // Flags this kernel does not know, or a filter that refuses the call: never again.
    if (errno == EINVAL || errno == ENOSYS || errno == EPERM) {
      unsupported.store(true, std::memory_order_relaxed);
    }
    return std::nullopt;
  };
  FileHandle dir;
  int dirfd = AT_FDCWD;
  if (!path.directory.empty()) {
    dir = FileHandle(open2(AT_FDCWD, path.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir.valid()) return give_up();
    dirfd = dir.get();
  }
  const char* name = path.relative.empty() ? "." : path.relative.c_str();
  auto file = std::make_shared<FileHandle>(
      open2(dirfd, name, kReadFlags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  if (!file->valid()) return give_up();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileOpened out = served(st);
  if (out.size > kSmallFile) {
    out.file = std::move(file);
    return out;
  }
  int err = read_small(out, [&](std::uint8_t* data, std::size_t length, off_t at) {
    iovec part{data, length};
    return ::preadv2(file->get(), &part, 1, at, RWF_NOWAIT);
  });
  // EAGAIN: not all in memory. Any other failure is the worker's to report.
  if (err != 0) return std::nullopt;
  return out;
}

}  // namespace

Result<int> open_below(int dirfd, const std::string& relative, Beneath how) {
  Opened opened = open_beneath(dirfd, relative, how);
  if (opened.fd >= 0) return opened.fd;
  if (opened.err == 0) return Failure{kOutside};
  return Failure{os_error_text(opened.err)};
}

void VirtualFileTable::add(std::string name, Bytes content) {
  auto shared = std::make_shared<const Bytes>(std::move(content));
  VirtualFile file{shared, etag_of_bytes(*shared), std::chrono::system_clock::now()};
  std::unique_lock lock(mutex_);
  files_.insert_or_assign(std::move(name), std::move(file));
}

void VirtualFileTable::remove(const std::string& name) {
  SharedBytes gone;  // freed after the lock is let go
  std::unique_lock lock(mutex_);
  auto it = files_.find(name);
  if (it == files_.end()) return;
  gone = std::move(it->second.content);
  files_.erase(it);
}

SharedBytes VirtualFileTable::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = files_.find(name);
  if (it == files_.end()) return nullptr;
  return it->second.content;
}

std::optional<VirtualFile> VirtualFileTable::find_file(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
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
    if (segment == "..") return std::nullopt;
    if (!out.relative.empty()) out.relative += '/';
    out.relative += segment;
    if (!out.joined.empty() && !out.joined.ends_with('/')) out.joined += '/';
    out.joined += segment;
  }
  return out;
}

namespace {

// 404, no headers, empty body.
HttpResponse not_found() { return HttpResponse(http::status::not_found); }

// 200 with the file as body, 404, or 503 when the file exists but no descriptor is left to open
// it. The file is opened off the reactor thread, only below the served directory and only if it
// is a regular file; small files are read whole, larger ones are sent from the file in pieces.
// For a 200, `modified` (when given) receives the file's modification time.
boost::asio::awaitable<HttpResponse> simple_file_send(
    FilePath path, std::optional<std::chrono::system_clock::time_point>* modified = nullptr) {
  // Named first: a capturing lambda must not be built inside a co_await (docs/internals.md).
  auto job = [path]() -> FileOpened {
    // A failed allocation on the worker ends only this request: it would end the process there.
    try {
      return open_for_response(path);
    } catch (const std::bad_alloc&) {
      return failed(FileOutcome::Unavailable, "out of memory");
    }
  };
  std::optional<FileOpened> cached;
  try {
    cached = open_cached(path);
  } catch (const std::bad_alloc&) {
    cached = failed(FileOutcome::Unavailable, "out of memory");
  }
  // No co_await inside a conditional expression (docs/internals.md).
  FileOpened opened;
  if (cached) {
    opened = std::move(*cached);
  } else {
    opened = co_await run_blocking(std::move(job));
  }
  switch (opened.outcome) {
    case FileOutcome::NotFound:
      log::info(Target::Http, "404 for '{}': {}", path.joined, opened.error);
      co_return not_found();
    case FileOutcome::ReadFailed:
      log::error(Target::Http, "ERROR: Read issue on '{}': {}", path.joined, opened.error);
      co_return not_found();
    case FileOutcome::Unavailable:
      log::error(Target::Http, "503 for '{}': {}", path.joined, opened.error);
      co_return HttpResponse(http::status::service_unavailable);
    case FileOutcome::Served:
      break;
  }
  HttpResponse res(http::status::ok);
  if (modified) *modified = opened.modified;
  if (opened.file) {
    res.body = OpenFile{std::move(opened.file), opened.size, std::move(path.joined)};
  } else {
    res.body = std::move(opened.small);
  }
  co_return res;
}

// What the static server's options add to a 200 answer: its content type, its validators and a
// 304 for a condition they meet, a byte range (206) or 416 for one the body cannot give.
void apply_options(HttpResponse& res, const http::request_header<>& request,
                   const ServerOptions& options, std::string_view name,
                   const Validators& validators) {
  const std::uint64_t size = res.body_size();
  const bool get_or_head =
      request.method() == http::verb::get || request.method() == http::verb::head;
  if (options.content_types) res.head.set("content-type", content_type_for(name));
  if (options.cache) {
    res.head.set("etag", validators.etag);
    if (validators.last_modified) {
      res.head.set("last-modified", http_date(*validators.last_modified));
    }
    if (get_or_head && not_modified(request[http::field::if_none_match],
                                    request[http::field::if_modified_since], validators)) {
      res.head.result(http::status::not_modified);
      res.body = Bytes{};
      return;
    }
  }
  if (!options.ranges) return;
  res.head.set("accept-ranges", "bytes");
  // Ranges are defined for GET only.
  if (request.method() != http::verb::get) return;
  RangeAnswer range = answer_range(request[http::field::range], request[http::field::if_range],
                                   size, validators);
  switch (range.kind) {
    case RangeAnswer::Whole:
      return;
    case RangeAnswer::Partial:
      res.head.result(http::status::partial_content);
      res.head.set("content-range", content_range(range, size));
      res.range = HttpResponse::Range{range.first, range.last - range.first + 1};
      return;
    case RangeAnswer::Unsatisfiable:
      res.head.result(http::status::range_not_satisfiable);
      res.head.set("content-range", content_range(range, size));
      res.body = Bytes{};
      return;
  }
}

HttpResponse virtual_answer(const VirtualFile& file, const http::request_header<>& request,
                            const ServerOptions& options, std::string_view name) {
  HttpResponse res(http::status::ok);
  res.body = file.content;
  apply_options(res, request, options, name, Validators{file.etag, file.added});
  return res;
}

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> handle_http_request(
    HttpRequest& request, std::optional<std::string> directory,
    std::shared_ptr<const VirtualFileTable> table, ServerOptions options) {
  std::string path = target_path(request.head().target());
  log::debug(Target::Http, "HTTP req: {}", path);
  if (auto file = table->find_file(path)) {
    co_return virtual_answer(*file, request.head(), options, path);
  }
  // The index file stands for a path that names a directory ("/", "/docs/").
  if (options.index && path.ends_with('/')) {
    path += *options.index;
    if (auto file = table->find_file(path)) {
      co_return virtual_answer(*file, request.head(), options, path);
    }
  }
  if (!directory) co_return not_found();
  auto file = build_and_validate_path(*directory, path);
  if (!file) {
    log::error(Target::Http, "ERROR: Malformed path: {}", path);
    co_return not_found();
  }
  // A virtual file shadows the directory file of its path however the request spells the path
  // ("//a.txt", "/./a.txt", "/a.txt/."): the spelling cannot walk around it.
  if (path.starts_with('/')) {
    if (auto shadow = table->find_file("/" + file->relative)) {
      co_return virtual_answer(*shadow, request.head(), options, path);
    }
  }
  std::optional<std::chrono::system_clock::time_point> modified;
  std::string name = file->relative;
  HttpResponse res = co_await simple_file_send(std::move(*file), &modified);
  if (res.head.result() == http::status::ok && modified) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified->time_since_epoch());
    Validators validators{etag_of_file(res.body_size(), ns.count()), modified};
    apply_options(res, request.head(), options, name, validators);
  }
  co_return res;
}

}  // namespace sarvik::httpfuncs::server
