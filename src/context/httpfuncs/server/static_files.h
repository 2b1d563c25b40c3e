#pragma once
// The static server's answers: virtual files first, then files below the served directory,
// otherwise 404; and the mapping of a request path into that directory.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "context/httpfuncs/server/connection.h"
#include "context/httpfuncs/server/server.h"
#include "context/result.h"

namespace sarvik::httpfuncs::server {

// One virtual file: its content, shared by the answers that send it, and its validators, made
// once when it is added.
struct VirtualFile {
  SharedBytes content;
  std::string etag;
  std::chrono::system_clock::time_point added;
};

// The virtual files of one static server: name (compared byte for byte with the request path)
// to content. Written only by the listener; read by every request, which shares the content.
class VirtualFileTable {
 public:
  void add(std::string name, Bytes content);
  void remove(const std::string& name);
  // The content, shared (taken under the lock; later changes to the table do not touch it).
  SharedBytes find(std::string_view name) const;
  std::optional<VirtualFile> find_file(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, VirtualFile, std::less<>> files_;
};

// A request path mapped into the served directory: the directory as given, the checked path
// below it, and the two joined as the text that names the file in log lines.
struct FilePath {
  std::string directory;
  std::string relative;
  std::string joined;
};

// The path of a request's target without its query: "/" for an empty path in origin or absolute
// form, the empty text for any other form (authority form, "*").
std::string target_path(std::string_view target);

// Maps a request path below `directory`; nothing when the path is malformed (a ".." segment, or
// a NUL byte, which would cut the name short at the file system).
std::optional<FilePath> build_and_validate_path(std::string_view directory,
                                                std::string_view request_path);

// How a file is kept below its directory: by the kernel (openat2 with RESOLVE_BENEATH), or, where
// the kernel lacks that, by checking where the named file really lies before opening it.
enum class Beneath { Kernel, Check };

// Opens `relative` (the directory itself when empty) for reading below the directory `dirfd`
// (AT_FDCWD for the current directory), without waiting (a FIFO does not block the open). Links
// are followed, absolute ones too, as long as the file they lead to lies below the directory; a
// path that leads outside fails. Blocking on the disk.
Result<int> open_below(int dirfd, const std::string& relative, Beneath how);

// The answer to one request of a static server: a virtual file of `table`, else a file below
// `directory`, else 404; with what `options` add (content types, validators, ranges, index).
boost::asio::awaitable<Result<HttpResponse>> handle_http_request(
    HttpRequest& request, std::optional<std::string> directory,
    std::shared_ptr<const VirtualFileTable> table, ServerOptions options = {});

}  // namespace sarvik::httpfuncs::server
