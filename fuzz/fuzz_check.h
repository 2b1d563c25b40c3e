#pragma once
// What every fuzz target does when a property fails: says which, with the input or the text that
// broke it (cut at 2000 bytes), and aborts, which libFuzzer and the replay test both report.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace sarvik::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what,
               static_cast<int>(std::min<std::size_t>(detail.size(), 2000)), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

}  // namespace sarvik::fuzz
