#pragma once
// A ChaCha stream cipher used as a random generator (DJB's variant: 64-bit block counter, 64-bit
// nonce), with the number of rounds as a parameter. The library draws identifiers from ChaCha12.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sarvik {

class ChaCha {
 public:
  ChaCha(const std::array<std::uint8_t, 32>& key, std::uint64_t nonce, int rounds);

  // Writes the next keystream bytes.
  void fill(std::span<std::uint8_t> out);

  // A ChaCha12 generator keyed from the operating system's random source.
  static ChaCha from_os_entropy();

 private:
  void next_block();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 64;
  int rounds_;
};

// A fresh 21-character identifier from the URL-safe 64-character alphabet.
std::array<char, 21> make_nanoid();

}  // namespace sarvik
