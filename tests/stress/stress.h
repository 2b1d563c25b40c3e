#pragma once
// What the stress suite shares: the size of a run (SARVIK_STRESS=full for the full one, a short
// one otherwise), the load's payloads, and a host that echoes everything its WebSocket or TCP
// clients send.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/host.h"
#include "support/process.h"

namespace sarvik::test {

inline bool full_run() {
  const char* mode = std::getenv("SARVIK_STRESS");
  return mode != nullptr && std::string_view(mode) == "full";
}

// The full figure, or the short one (smaller still under a sanitizer).
inline long scaled(long full, long ci) {
  if (full_run()) return full;
  return under_sanitizer() ? std::max(1L, ci / 2) : ci;
}

// Message i of connection c; the same as tests/peers/ws_load.py's: even messages are ASCII (sent
// as text), odd ones any bytes.
inline std::string payload(long c, long i) {
  std::string s = std::to_string(c) + ":" + std::to_string(i) + ":";
  long size = 1 + (c * 31 + i * 17) % 1500;
  for (long k = 0; k < size; ++k) {
    s += i % 2 == 0 ? static_cast<char>(32 + (c + i + k) % 95)
                    : static_cast<char>((c + i + k) % 256);
  }
  return s;
}

inline double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// A host thread that accepts every client of `listener` and sends each received payload back as
// binary. Runs until stopped; closes its client sockets when they end.
class EchoHost {
 public:
  EchoHost(::SarvikContext* ctx, SarvikHandle listener) : ctx_(ctx), listener_(listener) {
    thread_ = std::thread([this] { run(); });
  }
  EchoHost(const EchoHost&) = delete;
  EchoHost& operator=(const EchoHost&) = delete;
  ~EchoHost() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long echoed() const { return echoed_; }
  long clients() const { return accepted_; }

 private:
  void run() {
    std::vector<SarvikHandle> clients;
    while (!stop_) {
      bool busy = false;
      for (;;) {
        SarvikStatus s = sarvik_update(ctx_, listener_);
        if (s != SARVIK_STATUS_OPEN_NEW_CLIENT) break;
        clients.push_back(sarvik_get_connected_client_handle(ctx_, listener_));
        ++accepted_;
        busy = true;
      }
      for (std::size_t i = 0; i < clients.size();) {
        SarvikStatus s;
        while ((s = sarvik_update(ctx_, clients[i])) == SARVIK_STATUS_OPEN_HAS_DATA) {
          sarvik_send_binary(ctx_, clients[i], sarvik_unsafe_get_data_ptr(ctx_, clients[i]),
                             sarvik_get_data_size(ctx_, clients[i]));
          ++echoed_;
          busy = true;
        }
        if (s == SARVIK_STATUS_CLOSED || s == SARVIK_STATUS_ERROR) {
          sarvik_close(ctx_, clients[i]);
          clients[i] = clients.back();
          clients.pop_back();
          continue;
        }
        ++i;
      }
      if (!busy) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (SarvikHandle c : clients) sarvik_close(ctx_, c);
  }

  ::SarvikContext* ctx_;
  SarvikHandle listener_;
  std::atomic<bool> stop_{false};
  std::atomic<long> echoed_{0};
  std::atomic<long> accepted_{0};
  std::thread thread_;
};

}  // namespace sarvik::test
