// The TLS servers of the library, for the side-by-side runs against nginx with TLS:
//
//   tls_host wss ADDRESS CERT KEY          WebSocket echo over TLS (every message sent back)
//   tls_host https ADDRESS CERT KEY DIR    static server over TLS: DIR, and a 1 KiB virtual
//                                          file at /1k.bin
//
// CERT and KEY are PEM files (tls_cert, tls_key). The host polls every handle in a tight loop.

#include <string>
#include <vector>

#include "host_util.h"

namespace {

int run_wss(SarvikContext* ctx, const std::string& address, const std::string& options) {
  SarvikHandle listener = sarvik_listen_ws_ex(ctx, address.c_str(), options.c_str());
  host::wait_open(ctx, listener, "wss listener");
  std::vector<SarvikHandle> clients;
  while (!host::g_stop.load(std::memory_order_relaxed)) {
    SarvikStatus ls = sarvik_update(ctx, listener);
    if (ls == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      clients.push_back(sarvik_get_connected_client_handle(ctx, listener));
    } else if (ls == SARVIK_STATUS_ERROR || ls == SARVIK_STATUS_CLOSED) {
      std::fprintf(stderr, "listener ended: %s\n", host::data_text(ctx, listener).c_str());
      return 1;
    }
    auto echo = [&](SarvikHandle c) {
      uint32_t n = sarvik_get_data_size(ctx, c);
      if (n > 0) sarvik_send_binary(ctx, c, sarvik_unsafe_get_data_ptr(ctx, c), n);
    };
    host::poll_clients(ctx, clients, echo, [] {});
  }
  return 0;
}

int run_https(SarvikContext* ctx, const std::string& address, const std::string& options,
              const std::string& dir) {
  SarvikHandle h =
      sarvik_serve_static_http_ex(ctx, address.c_str(), dir.c_str(), options.c_str());
  std::vector<uint8_t> file(1024);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>('a' + i % 26);
  sarvik_add_virtual_file(ctx, h, "/1k.bin", file.data(), static_cast<uint32_t>(file.size()));
  while (!host::g_stop.load()) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED) {
      std::fprintf(stderr, "server ended: %s\n", host::data_text(ctx, h).c_str());
      return 1;
    }
    sarvik_sleep_ms(5);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "wss" && argc == 5) || (mode == "https" && argc == 6))) {
    std::fprintf(stderr,
                 "usage: tls_host wss ADDRESS CERT KEY | tls_host https ADDRESS CERT KEY DIR\n");
    return 2;
  }
  host::stop_on_signals();
  std::string options = std::string("tls_cert=") + argv[3] + "\ntls_key=" + argv[4];
  SarvikContext* ctx = sarvik_init();
  int code = mode == "wss" ? run_wss(ctx, argv[2], options)
                           : run_https(ctx, argv[2], options, argv[5]);
  sarvik_shutdown(ctx);
  return code;
}
