// libFuzzer target for the URL parser: a URL that parses serializes to an href that parses back
// to the same href. Bytes before the first line feed, if any, are a base URL for the rest (the
// parser removes line feeds, so they cannot be part of a URL).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "context/url/url.h"

namespace {

void check_round_trip(const sarvik::url::Url& url) {
  auto again = sarvik::url::parse(url.href());
  if (!again) {
    std::fprintf(stderr, "href \"%.*s\" does not parse again: %s\n",
                 static_cast<int>(url.href().size()), url.href().data(),
                 sarvik::url::to_string(again.error()).c_str());
    std::abort();
  }
  if (again.value().href() != url.href()) {
    std::fprintf(stderr, "href \"%.*s\" parses again as \"%.*s\"\n",
                 static_cast<int>(url.href().size()), url.href().data(),
                 static_cast<int>(again.value().href().size()), again.value().href().data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = sarvik::url::parse(text)) check_round_trip(url.value());

  std::size_t newline = text.find('\n');
  if (newline == text.npos) return 0;
  auto base = sarvik::url::parse(text.substr(0, newline));
  if (!base) return 0;
  if (auto url = sarvik::url::parse(text.substr(newline + 1), &base.value())) {
    check_round_trip(url.value());
  }
  return 0;
}
