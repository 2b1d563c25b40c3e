// Static HTTP server host: serves DIRECTORY and a 1 KiB virtual file at /1k.bin (shadowing any
// file of that name in the directory). The server answers by itself; the host only polls.
//
//   static_host ADDRESS DIRECTORY

#include "host_util.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: static_host ADDRESS DIRECTORY\n");
    return 2;
  }
  host::stop_on_signals();
  SarvikContext* ctx = sarvik_init();
  SarvikHandle h = sarvik_serve_static_http(ctx, argv[1], argv[2]);
  std::vector<uint8_t> file(1024);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>('a' + i % 26);
  sarvik_add_virtual_file(ctx, h, "/1k.bin", file.data(), static_cast<uint32_t>(file.size()));
  while (!host::g_stop.load()) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED) {
      std::fprintf(stderr, "server ended: %s\n", host::data_text(ctx, h).c_str());
      sarvik_shutdown(ctx);
      return 1;
    }
    sarvik_sleep_ms(5);
  }
  sarvik_shutdown(ctx);
  return 0;
}
