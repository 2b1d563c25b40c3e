// Dynamic HTTP server host (keep-alive): answers every request 200 with a short body. Each
// request arrives as three payloads (request line, header block, body); the answer is three sends
// (status, header block, body).
//
//   dynamic_host ADDRESS

#include "host_util.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dynamic_host ADDRESS\n");
    return 2;
  }
  host::stop_on_signals();
  SarvikContext* ctx = sarvik_init();
  SarvikHandle server = sarvik_serve_dynamic_http(ctx, argv[1], true);
  struct Client {
    SarvikHandle h;
    unsigned parts;  // payloads of the current request received so far
  };
  std::vector<Client> clients;
  while (!host::g_stop.load(std::memory_order_relaxed)) {
    bool busy = false;
    SarvikStatus ls = sarvik_update(ctx, server);
    if (ls == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      busy = true;
      clients.push_back({sarvik_get_connected_client_handle(ctx, server), 0});
    } else if (ls == SARVIK_STATUS_ERROR || ls == SARVIK_STATUS_CLOSED) {
      std::fprintf(stderr, "server ended: %s\n", host::data_text(ctx, server).c_str());
      break;
    }
    auto answer = [&](Client& c) {
      if (++c.parts == 3) {
        c.parts = 0;
        sarvik_send(ctx, c.h, "200");
        sarvik_send(ctx, c.h, "content-type: text/plain\n");
        sarvik_send(ctx, c.h, "hello world");
      }
    };
    if (host::poll_clients(ctx, clients, answer, [] {})) busy = true;
    if (!busy) host::idle_pass();
  }
  sarvik_shutdown(ctx);
  return 0;
}
