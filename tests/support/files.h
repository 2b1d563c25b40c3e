#pragma once
// Files for a test to serve or read: a directory of its own under the system's temporary
// directory, removed with it. No GoogleTest here: the fuzz targets use it too.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace sarvik::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sarvik-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  // The path of `relative` inside it.
  std::filesystem::path operator/(std::string_view relative) const {
    return std::filesystem::path(path_) / relative;
  }
  // Writes `content` to `relative`, making the directories on the way.
  void write(std::string_view relative, std::string_view content) const {
    std::filesystem::path p = *this / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

}  // namespace sarvik::test
