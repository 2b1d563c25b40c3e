// Formatting a header block runs on the reactor, and a peer chooses how many distinct names its
// head has: the cost must grow with the number of fields, not with its square. 50,000 distinct
// names (about what curl lets into one head) are timed against 50,000 values of one name, the
// same work without any name to look up; both figures are printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// The fastest of three runs, in milliseconds; checks the block's size as it goes.
double time_format(const HeaderMap& headers, std::size_t lines) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    std::string block = format_headers(headers);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    EXPECT_EQ(static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')), lines);
    best = std::min(best, ms);
  }
  return best;
}

TEST(HeaderBlock, DistinctNamesCostAboutWhatRepeatedOnesDo) {
  const long n = 50000;
  HeaderMap distinct;
  HeaderMap repeated;
  for (long k = 0; k < n; ++k) {
    distinct.append(short_name(k), "1");
    repeated.append("set-cookie", "1");
  }
  double d = time_format(distinct, n);
  double r = time_format(repeated, n);
  std::printf("%ld fields: %.2f ms with distinct names, %.2f ms with one name\n", n, d, r);
  // Linear: within a small factor (hashing and more strings). A search per field is hundreds of
  // times slower here.
  EXPECT_LT(d, 10 * r + 20) << "formatting grows faster than the number of names";
}

}  // namespace
