// Formatting a header block runs on the reactor, and a peer chooses how many distinct names its
// head has. 50,000 distinct names (about what curl lets into one head) and 50,000 values of one
// name, interleaved with others, must come out whole: one line per value, names in the order each
// first occurred, a name's values together. The time it takes is measured in the benchmarks
// (bench/core_bench.cpp, BM_FormatHeaders), where it must grow with the number of fields.

#include <gtest/gtest.h>

#include <string>

#include "context/httpfuncs/http_text.h"
#include "stress.h"

namespace {

using sarvik::httpfuncs::format_headers;
using sarvik::httpfuncs::HeaderMap;

// Name k of the shortest distinct lower-case token names: "a", "b", ..., "aa", "ab", ...
std::string short_name(long k) {
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const long base = static_cast<long>(alphabet.size());
  std::string name;
  long length = 1;
  for (long span = base; k >= span; span *= base) {
    k -= span;
    ++length;
  }
  for (long i = 0; i < length; ++i) {
    name.insert(name.begin(), alphabet[static_cast<std::size_t>(k % base)]);
    k /= base;
  }
  return name;
}

TEST(HeaderBlock, ManyDistinctNamesComeOutWholeInOrder) {
  const long n = 50000;
  HeaderMap distinct;
  std::string want;
  for (long k = 0; k < n; ++k) {
    distinct.append(short_name(k), std::to_string(k));
    want += short_name(k) + ":" + std::to_string(k) + "\n";
  }
  std::string block = format_headers(distinct);
  EXPECT_EQ(block.size(), want.size());
  EXPECT_TRUE(block == want) << "distinct names lost, reordered or changed";
}

TEST(HeaderBlock, ManyValuesOfOneNameStayTogether) {
  const long n = 50000;
  HeaderMap mixed;
  std::string cookies;
  for (long k = 0; k < n; ++k) {
    mixed.append("Set-Cookie", std::to_string(k));
    cookies += "set-cookie:" + std::to_string(k) + "\n";
    // Other names come between the values; each first occurs after set-cookie.
    if (k % 1000 == 0) mixed.append("x-" + short_name(k / 1000), "v");
  }
  std::string others;
  for (long k = 0; k < n; k += 1000) others += "x-" + short_name(k / 1000) + ":v\n";
  std::string block = format_headers(mixed);
  EXPECT_TRUE(block == cookies + others) << block.substr(0, 200);
}

}  // namespace
