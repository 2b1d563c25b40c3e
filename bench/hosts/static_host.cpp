// Static HTTP server host: serves DIRECTORY and a 1 KiB virtual file at /1k.bin (shadowing any
// file of that name in the directory). The server answers by itself; the host only polls.
//
//   static_host ADDRESS DIRECTORY [--contexts C]
//
// With --contexts C, C contexts serve ADDRESS with reuse_port=on (one reactor each), all polled
// by the one host thread, which prints {"ready":C} once every one of them listens.

#include "host_util.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: static_host ADDRESS DIRECTORY [--contexts C]\n");
    return 2;
  }
  int contexts = argc == 5 && std::string(argv[3]) == "--contexts" ? std::stoi(argv[4]) : 0;
  host::stop_on_signals();
  host::raise_fd_limit();
  std::vector<uint8_t> file(1024);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>('a' + i % 26);
  struct Server {
    SarvikContext* ctx;
    SarvikHandle h;
  };
  std::vector<Server> servers;
  for (int i = 0; i < std::max(1, contexts); ++i) {
    SarvikContext* ctx = sarvik_init();
    SarvikHandle h = sarvik_serve_static_http_ex(ctx, argv[1], argv[2],
                                                 contexts > 0 ? "reuse_port=on" : "");
    sarvik_add_virtual_file(ctx, h, "/1k.bin", file.data(), static_cast<uint32_t>(file.size()));
    servers.push_back({ctx, h});
  }
  if (contexts > 0) {
    // Bound when its local address is known (a static server sends nothing).
    uint64_t deadline = host::now_ns() + 10'000'000'000ull;
    for (const Server& s : servers) {
      while (sarvik_get_local_address(s.ctx, s.h, nullptr, 0) == 0) {
        SarvikStatus st = sarvik_update(s.ctx, s.h);
        if (st == SARVIK_STATUS_ERROR || host::now_ns() > deadline) {
          std::fprintf(stderr, "server did not listen: %s\n", host::data_text(s.ctx, s.h).c_str());
          return 1;
        }
        sarvik_sleep_ms(1);
      }
    }
    std::printf("{\"ready\":%d}\n", contexts);
    std::fflush(stdout);
  }
  int code = 0;
  while (!host::g_stop.load() && code == 0) {
    for (const Server& s : servers) {
      SarvikStatus st = sarvik_update(s.ctx, s.h);
      if (st == SARVIK_STATUS_ERROR || st == SARVIK_STATUS_CLOSED) {
        std::fprintf(stderr, "server ended: %s\n", host::data_text(s.ctx, s.h).c_str());
        code = 1;
        break;
      }
    }
    sarvik_sleep_ms(5);
  }
  for (const Server& s : servers) sarvik_shutdown(s.ctx);
  return code;
}
