#include "context/race.h"

#include <random>

namespace sarvik {

bool coin_flip() {
  // xorshift64*, seeded once per thread; only the fairness of the pick matters here.
  thread_local std::uint64_t s = std::random_device{}() | 1;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return ((s * 0x2545F4914F6CDD1DULL) >> 63) != 0;
}

}  // namespace sarvik
