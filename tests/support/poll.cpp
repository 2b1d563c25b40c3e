/*
 * Drives a handle by calling sarvik_update on the test's own thread, with 1 ms sleeps between
 * tries, until a status or a deadline. read_bytes collects payloads through data, copying each one
 * before the next update.
 */
#include "support/poll.h"

#include <thread>

namespace sarvik_test {

SarvikStatus poll_until(SarvikContext* ctx, SarvikHandle h, SarvikStatus want,
                        std::chrono::milliseconds limit) {
  // One update runs before the clock is checked, so a limit of 0 still yields a status. An end
  // status stops the wait early, and when want is itself an end status the loop condition catches
  // it first.
  auto deadline = std::chrono::steady_clock::now() + limit;
  SarvikStatus s = sarvik_update(ctx, h);
  while (s != want && std::chrono::steady_clock::now() < deadline) {
    if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED ||
        s == SARVIK_STATUS_INVALID_HANDLE) {
      return s;
    }
    std::this_thread::sleep_for(1ms);
    s = sarvik_update(ctx, h);
  }
  return s;
}

SarvikStatus poll_event(SarvikContext* ctx, SarvikHandle h, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s != SARVIK_STATUS_OPENING && s != SARVIK_STATUS_OPEN_IDLE) return s;
    // This is whichever of the two waiting statuses came last, so a handle that has not opened
    // gives OPENING.
    if (std::chrono::steady_clock::now() >= deadline) return s;
    std::this_thread::sleep_for(1ms);
  }
}

std::string data(SarvikContext* ctx, SarvikHandle h) {
  const uint8_t* p = sarvik_unsafe_get_data_ptr(ctx, h);
  if (p == nullptr) return {};
  // The size is passed along, so zero bytes inside a payload are kept.
  return std::string(reinterpret_cast<const char*>(p), sarvik_get_data_size(ctx, h));
}

std::string read_bytes(SarvikContext* ctx, SarvikHandle h, std::size_t n,
                       std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  // Payloads are added whole: with n = 5 and payloads of 3 and 4 bytes the result has 7. With n =
  // 0 no update runs at all.
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s == SARVIK_STATUS_OPEN_HAS_DATA) {
      out += data(ctx, h);
    } else if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED ||
               s == SARVIK_STATUS_INVALID_HANDLE) {
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return out;
}

}  // namespace sarvik_test
