// Echo server host: listens for TCP or WebSocket clients and sends every received payload back
// on the same handle, polling all handles in a tight loop.
//
//   echo_host tcp|ws ADDRESS [--announce N]   echo
//   echo_host bulk ADDRESS                    TCP sink: an 8-byte little-endian length, that many
//                                             bytes, then the answer 'K'
// With --announce N, prints {"clients":N} once N clients are open (for memory measurements).

#include <sys/resource.h>

#include <cstring>

#include "host_util.h"

namespace {

struct Client {
  SarvikHandle h;
  uint64_t got = 0;   // bulk: bytes received, header included
  uint64_t want = 0;  // bulk: payload length from the header
  uint8_t header[8] = {};
  bool acked = false;
};

void on_bulk_data(SarvikContext* ctx, Client& c, const uint8_t* p, uint32_t n) {
  uint32_t i = 0;
  while (i < n && c.got < 8) c.header[c.got++] = p[i++];
  if (c.got == 8 && i > 0) {
    for (int k = 0; k < 8; ++k) c.want |= static_cast<uint64_t>(c.header[k]) << (8 * k);
  }
  c.got += n - i;
  if (!c.acked && c.got >= 8 && c.got - 8 >= c.want) {
    sarvik_send(ctx, c.h, "K");
    c.acked = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: echo_host tcp|ws|bulk ADDRESS [--announce N]\n");
    return 2;
  }
  std::string mode = argv[1];
  size_t announce = argc >= 5 && std::string(argv[3]) == "--announce" ? std::stoul(argv[4]) : 0;
  bool bulk = mode == "bulk";
  host::stop_on_signals();
  // 10,000 idle connections need as many descriptors, and a few more.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  SarvikContext* ctx = sarvik_init();
  SarvikHandle listener =
      mode == "ws" ? sarvik_listen_ws(ctx, argv[2]) : sarvik_listen_tcp(ctx, argv[2]);
  host::wait_open(ctx, listener, "listener");
  std::vector<Client> clients;
  bool announced = false;
  while (!host::g_stop.load(std::memory_order_relaxed)) {
    bool busy = false;
    SarvikStatus ls = sarvik_update(ctx, listener);
    if (ls == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      busy = true;
      clients.push_back(Client{sarvik_get_connected_client_handle(ctx, listener)});
    } else if (ls == SARVIK_STATUS_ERROR || ls == SARVIK_STATUS_CLOSED) {
      std::fprintf(stderr, "listener ended: %s\n", host::data_text(ctx, listener).c_str());
      break;
    }
    for (size_t i = 0; i < clients.size();) {
      Client& c = clients[i];
      SarvikStatus s;
      while ((s = sarvik_update(ctx, c.h)) == SARVIK_STATUS_OPEN_HAS_DATA) {
        busy = true;
        const uint8_t* p = sarvik_unsafe_get_data_ptr(ctx, c.h);
        uint32_t n = sarvik_get_data_size(ctx, c.h);
        if (bulk)
          on_bulk_data(ctx, c, p, n);
        else if (n > 0)
          sarvik_send_binary(ctx, c.h, p, n);
      }
      if (s == SARVIK_STATUS_CLOSED || s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_INVALID_HANDLE) {
        sarvik_close(ctx, c.h);
        clients[i] = clients.back();
        clients.pop_back();
        continue;
      }
      ++i;
    }
    if (!busy) host::idle_pass();
    if (announce && !announced && clients.size() >= announce) {
      std::printf("{\"clients\":%zu}\n", clients.size());
      std::fflush(stdout);
      announced = true;
    }
  }
  sarvik_shutdown(ctx);
  return 0;
}
