// Latency host: one connection to an echo server, one message in flight, the host polling its
// handle in a tight loop. Every echo is checked. Prints one JSON line like the load client's.
//
//   latency_host tcp ADDRESS SECONDS SIZE
//   latency_host ws URL SECONDS SIZE

#include <cstring>

#include "host_util.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: latency_host tcp|ws ADDRESS|URL SECONDS SIZE\n");
    return 2;
  }
  std::string mode = argv[1];
  double seconds = std::atof(argv[3]);
  size_t size = std::stoul(argv[4]);
  SarvikContext* ctx = sarvik_init();
  SarvikHandle h = mode == "ws" ? sarvik_open_ws(ctx, argv[2]) : sarvik_open_tcp(ctx, argv[2]);
  host::wait_open(ctx, h, "connection");
  std::vector<uint8_t> msg(size), got;
  std::vector<uint32_t> samples;
  // Room for 1,048,576 samples up front, so that the vector does not reallocate between measured
  // round trips until then.
  samples.reserve(1 << 20);
  // Round trips that start in the first half second are checked like the others but not recorded.
  const uint64_t warmup_end = host::now_ns() + 500'000'000ull;
  const uint64_t end = warmup_end + static_cast<uint64_t>(seconds * 1e9);
  int errors = 0;
  for (uint64_t seq = 0;; ++seq) {
    // The pattern shifts by one per message, so a late or repeated echo of the previous one does
    // not match: message 0 starts 0, 1, 2 and message 1 starts 1, 2, 3.
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(seq + i);
    got.clear();
    uint64_t t = host::now_ns();
    // Tested before sending, so no message is left unanswered when the loop ends.
    if (t >= end) break;
    sarvik_send_binary(ctx, h, msg.data(), static_cast<uint32_t>(size));
    while (got.size() < size) {
      SarvikStatus s = sarvik_update(ctx, h);
      if (s == SARVIK_STATUS_OPEN_HAS_DATA) {
        const uint8_t* p = sarvik_unsafe_get_data_ptr(ctx, h);
        // TCP keeps no message boundaries, so an echo may come in pieces, which are joined until
        // size bytes are there.
        got.insert(got.end(), p, p + sarvik_get_data_size(ctx, h));
      } else if (s == SARVIK_STATUS_OPEN_IDLE) {
        host::idle_pass();
      } else {
        std::fprintf(stderr, "connection ended (status %d): %s\n", s, host::data_text(ctx, h).c_str());
        return 1;
      }
    }
    uint64_t rtt = host::now_ns() - t;
    if (got.size() != size || std::memcmp(got.data(), msg.data(), size) != 0) {
      ++errors;
      // The summary is still printed after a mismatch, with errors at 1 and exit status 1.
      break;
    }
    // Samples are 32-bit nanoseconds: a round trip above about 4.29 s is stored as the maximum and
    // does not wrap to a small value.
    if (t >= warmup_end) samples.push_back(static_cast<uint32_t>(std::min<uint64_t>(rtt, UINT32_MAX)));
  }
  size_t n = samples.size();
  double p50 = host::quantile(samples, 0.50), p99 = host::quantile(samples, 0.99);
  std::printf(
      "{\"mode\":\"%s\",\"conns\":1,\"depth\":1,\"size\":%zu,\"seconds\":%.3f,\"messages\":%zu,"
      "\"msgs_per_s\":%.1f,\"p50_us\":%.2f,\"p99_us\":%.2f,\"errors\":%d}\n",
      mode.c_str(), size, seconds, n, static_cast<double>(n) / seconds, p50 / 1e3, p99 / 1e3,
      errors);
  std::fflush(stdout);
  sarvik_close(ctx, h);
  sarvik_shutdown(ctx);
  return errors ? 1 : 0;
}
