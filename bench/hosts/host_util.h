// Small helpers shared by the benchmark hosts. The hosts use the library only through sarvik.h.
#pragma once

#include <sarvik.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace host {

inline std::atomic<bool> g_stop{false};

inline void stop_on_signals() {
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
}

// Descriptors for many connections: as root, room for 50,000 and more; otherwise as many as the
// hard limit allows.
inline void raise_fd_limit() {
  rlimit want{1 << 18, 1 << 18};
  if (setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

inline uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

inline std::string data_text(SarvikContext* ctx, SarvikHandle h) {
  const uint8_t* p = sarvik_unsafe_get_data_ptr(ctx, h);
  uint32_t n = sarvik_get_data_size(ctx, h);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// A pass over every handle found nothing: the core goes to another thread that waits for it,
// as it should from a host polling in a tight loop. Under foreign load the scheduler may put
// this thread and the library's reactor thread on one core; without this, the reactor then runs
// only when the host's time slice ends, milliseconds later. With a core to itself, the call
// returns at once.
inline void idle_pass() { sched_yield(); }

// Polls until the socket is open (listening or connected); exits the process on failure.
inline void wait_open(SarvikContext* ctx, SarvikHandle h, const char* what) {
  uint64_t deadline = now_ns() + 10'000'000'000ull;
  for (;;) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s == SARVIK_STATUS_OPEN_IDLE || s == SARVIK_STATUS_OPEN_HAS_DATA ||
        s == SARVIK_STATUS_OPEN_NEW_CLIENT)
      return;
    if (s != SARVIK_STATUS_OPENING || now_ns() > deadline) {
      std::fprintf(stderr, "%s: did not open (status %d): %s\n", what, s,
                   data_text(ctx, h).c_str());
      std::exit(1);
    }
    sarvik_sleep_ms(1);
  }
}

inline SarvikHandle handle_of(SarvikHandle h) { return h; }
template <class Client>
SarvikHandle handle_of(const Client& c) {
  return c.h;
}

// One pass over a listener's clients: `on_data(client)` for each payload waiting (it is in the
// data slot during the call); a client whose socket has ended is closed and dropped, the last one
// taking its place, after `on_gone()`. Returns whether any payload came.
template <class Client, class OnData, class OnGone>
bool poll_clients(SarvikContext* ctx, std::vector<Client>& clients, OnData on_data,
                  OnGone on_gone) {
  bool busy = false;
  for (size_t i = 0; i < clients.size();) {
    SarvikHandle h = handle_of(clients[i]);
    SarvikStatus s;
    while ((s = sarvik_update(ctx, h)) == SARVIK_STATUS_OPEN_HAS_DATA) {
      busy = true;
      on_data(clients[i]);
    }
    if (s == SARVIK_STATUS_CLOSED || s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_INVALID_HANDLE) {
      on_gone();
      sarvik_close(ctx, h);
      clients[i] = clients.back();
      clients.pop_back();
      continue;
    }
    ++i;
  }
  return busy;
}

// p-quantile of latency samples in nanoseconds (sorts them).
inline double quantile(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace host
