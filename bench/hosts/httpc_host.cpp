// HTTP client host: TOTAL GETs of URL with INFLIGHT requests at a time; every answer must bring
// EXPECT body bytes. Prints one JSON line.
//
//   httpc_host URL TOTAL INFLIGHT EXPECT

#include "host_util.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: httpc_host URL TOTAL INFLIGHT EXPECT\n");
    return 2;
  }
  const char* url = argv[1];
  int total = std::atoi(argv[2]), inflight = std::atoi(argv[3]);
  uint32_t expect = static_cast<uint32_t>(std::atol(argv[4]));
  SarvikContext* ctx = sarvik_init();
  struct Request {
    SarvikHandle h;
    // Starts false, so a request that closes without any payload counts as an error.
    bool body_ok;
  };
  std::vector<Request> live;
  int started = 0, done = 0, errors = 0;
  std::string first_error;
  uint64_t t0 = host::now_ns();
  while (done < total) {
    // Tops the live requests up to INFLIGHT, which must be at least 1: with 0 nothing would start
    // and done would never reach total.
    while (started < total && static_cast<int>(live.size()) < inflight) {
      live.push_back({sarvik_simple_http_get(ctx, url, "", true), false});
      ++started;
    }
    bool busy = false;
    for (size_t i = 0; i < live.size();) {
      Request& r = live[i];
      SarvikStatus s;
      while ((s = sarvik_update(ctx, r.h)) == SARVIK_STATUS_OPEN_HAS_DATA) {
        busy = true;
        // Each payload is compared by itself and overwrites the last result, so the final payload
        // decides.
        r.body_ok = sarvik_get_data_size(ctx, r.h) == expect;
      }
      if (s == SARVIK_STATUS_CLOSED || s == SARVIK_STATUS_ERROR) {
        if (s == SARVIK_STATUS_ERROR || !r.body_ok) {
          // The text is copied before sarvik_close gives up the handle, and only for the first
          // error.
          if (errors++ == 0) first_error = host::data_text(ctx, r.h);
        }
        sarvik_close(ctx, r.h);
        ++done;
        // The last request fills the gap. Index i stays put, so the moved request is polled in
        // this same pass.
        live[i] = live.back();
        live.pop_back();
        busy = true;
        continue;
      }
      ++i;
    }
    if (!busy) host::idle_pass();
  }
  double secs = static_cast<double>(host::now_ns() - t0) / 1e9;
  std::printf("{\"requests\":%d,\"seconds\":%.4f,\"req_per_s\":%.1f,\"errors\":%d}\n", total, secs,
              total / secs, errors);
  if (errors) std::fprintf(stderr, "first error: %s\n", first_error.c_str());
  std::fflush(stdout);
  sarvik_shutdown(ctx);
  return errors ? 1 : 0;
}
