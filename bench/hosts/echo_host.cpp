// Echo server host: listens for TCP or WebSocket clients and sends every received payload back
// on the same handle, polling all handles in a tight loop.
//
//   echo_host tcp|ws ADDRESS [--announce N] [--contexts C]   echo
//   echo_host bulk ADDRESS                    TCP sink: an 8-byte little-endian length, that many
//                                             bytes, then the answer 'K'
// With --announce N, prints {"clients":N} once N clients are open (for memory measurements).
// With --contexts C, C contexts listen on ADDRESS with reuse_port=on, each polled by a thread of
// its own; a thread whose pass found nothing to do yields its core (the contexts' reactors share
// the same cores). It prints {"ready":C} once every one of them listens.

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <thread>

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

std::atomic<size_t> g_clients{0};
std::atomic<int> g_listening{0};

// One context's listener and clients, polled until the host stops. Returns false if the
// listener failed.
bool serve(const std::string& mode, const char* address, bool shared, bool yield_when_idle) {
  bool bulk = mode == "bulk";
  SarvikContext* ctx = sarvik_init();
  const char* options = shared ? "reuse_port=on" : "";
  SarvikHandle listener = mode == "ws" ? sarvik_listen_ws_ex(ctx, address, options)
                                       : sarvik_listen_tcp_ex(ctx, address, options);
  host::wait_open(ctx, listener, "listener");
  g_listening.fetch_add(1);
  std::vector<Client> clients;
  bool ok = true;
  while (!host::g_stop.load(std::memory_order_relaxed)) {
    bool busy = false;
    SarvikStatus ls = sarvik_update(ctx, listener);
    if (ls == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      clients.push_back(Client{sarvik_get_connected_client_handle(ctx, listener)});
      g_clients.fetch_add(1);
      busy = true;
    } else if (ls == SARVIK_STATUS_ERROR || ls == SARVIK_STATUS_CLOSED) {
      std::fprintf(stderr, "listener ended: %s\n", host::data_text(ctx, listener).c_str());
      ok = false;
      break;
    }
    auto echo = [&](Client& c) {
      const uint8_t* p = sarvik_unsafe_get_data_ptr(ctx, c.h);
      uint32_t n = sarvik_get_data_size(ctx, c.h);
      if (bulk)
        on_bulk_data(ctx, c, p, n);
      else if (n > 0)
        sarvik_send_binary(ctx, c.h, p, n);
    };
    if (host::poll_clients(ctx, clients, echo, [] { g_clients.fetch_sub(1); })) busy = true;
    if (!busy && yield_when_idle) std::this_thread::yield();
  }
  sarvik_shutdown(ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: echo_host tcp|ws|bulk ADDRESS [--announce N] [--contexts C]\n");
    return 2;
  }
  std::string mode = argv[1];
  size_t announce = 0;
  int contexts = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--announce") announce = std::stoul(argv[i + 1]);
    else if (a == "--contexts") contexts = std::max(1, std::stoi(argv[i + 1]));
  }
  host::stop_on_signals();
  host::raise_fd_limit();
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const int n = std::max(1, contexts);
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      (void)t;
      if (!serve(mode, argv[2], contexts > 0, contexts > 0)) {
        failed = true;
        host::g_stop = true;
      }
    });
  }
  bool announced = false;
  bool ready = contexts == 0;
  while (!host::g_stop.load(std::memory_order_relaxed)) {
    if (!ready && g_listening.load() == n) {
      std::printf("{\"ready\":%d}\n", n);
      std::fflush(stdout);
      ready = true;
    }
    if (announce && !announced && g_clients.load() >= announce) {
      std::printf("{\"clients\":%zu}\n", g_clients.load());
      std::fflush(stdout);
      announced = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& t : threads) t.join();
  return failed ? 1 : 0;
}
