/*
 * Produces a ChaCha keystream and draws random identifiers from it. The constructor lays out key,
 * counter and nonce in state_; next_block mixes a copy into 64 bytes, which fill hands out one at
 * a time, keeping the rest for its next call. Each identifier uses a generator freshly keyed by
 * the OS.
 */
#include "context/chacha.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace sarvik {
namespace {

// n must be 1 to 31: with 0, the right shift by 32 would be undefined.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

ChaCha::ChaCha(const std::array<std::uint8_t, 32>& key, std::uint64_t nonce, int rounds)
    : rounds_(rounds) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state_[4 + i] = load_le(&key[4 * i]);
  state_[12] = 0;  // 64-bit block counter
  state_[13] = 0;
  state_[14] = static_cast<std::uint32_t>(nonce);
  state_[15] = static_cast<std::uint32_t>(nonce >> 32);
}

void ChaCha::next_block() {
  std::array<std::uint32_t, 16> x = state_;
  // One pass is two rounds, columns then diagonals, so 12 rounds take six passes.
  for (int r = 0; r < rounds_; r += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  // Adding the input state back keeps the block from being run backwards to the key.
  for (int i = 0; i < 16; ++i) {
    std::uint32_t v = x[i] + state_[i];
    block_[4 * i] = static_cast<std::uint8_t>(v);
    block_[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    block_[4 * i + 2] = static_cast<std::uint8_t>(v >> 16);
    block_[4 * i + 3] = static_cast<std::uint8_t>(v >> 24);
  }
  // The low word wraps from 0xffffffff to 0 and carries into the high one, so no block repeats
  // early.
  if (++state_[12] == 0) ++state_[13];
  used_ = 0;
}

void ChaCha::fill(std::span<std::uint8_t> out) {
  for (std::uint8_t& b : out) {
    if (used_ == block_.size()) next_block();
    b = block_[used_++];
  }
}

ChaCha ChaCha::from_os_entropy() {
  std::array<std::uint8_t, 32> key;
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no OS randomness: an identifier must never come from a guessable key
    }
    got += static_cast<std::size_t>(n);
  }
  // A fixed nonce is fine here because the key is new on every call.
  ChaCha rng(key, 0, 12);
  std::memset(key.data(), 0, key.size());
  return rng;
}

std::array<char, 21> make_nanoid() {
  static constexpr std::string_view kAlphabet =
      "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::array<std::uint8_t, 21> bytes;
  ChaCha::from_os_entropy().fill(bytes);
  std::array<char, 21> id;
  // 64 characters divide 256 evenly, so each is equally likely: byte 200 gives index 8, '6'.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = kAlphabet[bytes[i] & 63];
  return id;
}

}  // namespace sarvik
