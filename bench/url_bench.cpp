// Cost of parsing URLs as the clients meet them. libcurl's URL API parses the same texts in the
// same run, as a yardstick (it follows RFC 3986 rather than the WHATWG rules, and does less).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string_view>

#include "context/url/url.h"

namespace {

constexpr std::string_view kTypical = "https://www.example.com/path/to/page?query=1&lang=en#top";
constexpr std::string_view kWebSocket = "ws://127.0.0.1:9001/chat";
constexpr std::string_view kFull =
    "https://user:secret@api.example.com:8443/v1/items/../items/42?fields=a,b&sort=-date#details";
constexpr std::string_view kInternational =
    "https://b\xC3\xBC"
    "cher.example/katalog?q=1";

void parse_text(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto url = sarvik::url::parse(text);
    benchmark::DoNotOptimize(url);
  }
}

void parse_with_curl(benchmark::State& state, std::string_view text) {
  std::string copy(text);
  CURLU* handle = curl_url();
  for (auto _ : state) {
    CURLUcode rc = curl_url_set(handle, CURLUPART_URL, copy.c_str(), 0);
    benchmark::DoNotOptimize(rc);
  }
  curl_url_cleanup(handle);
}

void parse_relative(benchmark::State& state) {
  auto base = sarvik::url::parse("https://www.example.com/a/b/c/index.html?x=1").value();
  for (auto _ : state) {
    auto url = sarvik::url::parse("../d/page.html?y=2", &base);
    benchmark::DoNotOptimize(url);
  }
}

}  // namespace

BENCHMARK_CAPTURE(parse_text, typical, kTypical);
BENCHMARK_CAPTURE(parse_with_curl, typical, kTypical);
BENCHMARK_CAPTURE(parse_text, websocket, kWebSocket);
BENCHMARK_CAPTURE(parse_with_curl, websocket, kWebSocket);
BENCHMARK_CAPTURE(parse_text, full, kFull);
BENCHMARK_CAPTURE(parse_with_curl, full, kFull);
BENCHMARK_CAPTURE(parse_text, international, kInternational);
BENCHMARK(parse_relative);

BENCHMARK_MAIN();
