#include "context/text.h"

#include <cstdint>

namespace sarvik {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the length of the maximal
// invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned b0 = at(i);
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned b = at(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need;
}

// The length of the valid UTF-8 that `bytes` starts with.
std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// `bytes`, valid up to `i`, with each maximal invalid subpart from there on made U+FFFD.
std::string repaired(std::string_view bytes, std::size_t i) {
  std::size_t bad = 0;
  std::string out(bytes.substr(0, i));
  out.reserve(bytes.size() + 8);
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // Most texts are plain ASCII or valid UTF-8.
  std::size_t i = valid_prefix(bytes);
  return i == bytes.size() ? std::string(bytes) : repaired(bytes, i);
}

std::string utf8_lossy(std::string&& bytes) {
  std::size_t i = valid_prefix(bytes);
  return i == bytes.size() ? std::move(bytes) : repaired(bytes, i);
}

}  // namespace sarvik
