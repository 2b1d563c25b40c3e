// WebSocket compression, measured: our client and our listener in one process (two contexts),
// with a byte-counting TCP relay between them, exchange JSON-like game state (and, for contrast,
// incompressible bytes) with and without compression=on. The client keeps DEPTH messages in
// flight; the listener's host echoes each one; every echo is checked byte for byte.
//
//   ws_deflate_host [SECONDS] [DEPTH] [CASE]   (CASE: only the cases whose name holds it)
//
// Prints one JSON line per case: messages/s, payload MB/s each way, and the bytes the relay
// carried per message each way (frames and handshake included, after the warm-up).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_util.h"

namespace {

// A JSON-like state update of `players` entries with values that change from one tick to the
// next, as a game server would send it.
std::string game_state(int tick, int players, std::uint32_t& seed) {
  // The low bits of a generator modulo 2^32 repeat after short periods, so the lowest eight are
  // dropped before the callers take remainders. The seed is the caller's, so successive messages
  // continue one sequence.
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::string s = "{\"type\":\"state\",\"tick\":" + std::to_string(tick) + ",\"players\":[";
  for (int i = 0; i < players; ++i) {
    if (i > 0) s += ',';
    // Coordinates run from 0.00 to 999.99, but std::to_string prints six decimals, so a drawn
    // 12345 appears as 123.450000. hp is 0 to 100, and alive is false for about one draw in eight.
    s += "{\"id\":" + std::to_string(1000 + i) + ",\"name\":\"player_" + std::to_string(i) +
         "\",\"x\":" + std::to_string(next() % 100000 / 100.0) +
         ",\"y\":" + std::to_string(next() % 100000 / 100.0) +
         ",\"hp\":" + std::to_string(next() % 101) + ",\"team\":\"" + (i % 2 ? "red" : "blue") +
         "\",\"alive\":" + (next() % 8 ? "true" : "false") + "}";
  }
  return s + "]}";
}

// Bytes no compressor can shrink (xorshift64*, its high byte).
std::string noise(std::size_t n, std::uint64_t& state) {
  std::string s(n, '\0');
  for (char& c : s) {
    // The state must not be zero: shifts and xors would keep it zero and every byte would be the
    // same.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    c = static_cast<char>((state * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return s;
}

// The port stays zero in the address, so the kernel picks a free one; port_of reads it back.
int listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// One connection relayed to `to_port`, counting the bytes each way.
struct Relay {
  // The relay thread adds to these counters while run reads them, hence the atomics.
  std::atomic<std::uint64_t> up{0};    // client to server
  std::atomic<std::uint64_t> down{0};  // server to client
  std::atomic<bool> stop{false};
  // Initialized before the constructor body starts the thread, so the socket already listens, and
  // its port can be read, as soon as the Relay exists.
  int listener = listen_loopback();
  std::thread thread;

  explicit Relay(int to_port) {
    thread = std::thread([this, to_port] {
      // Just one connection is accepted; the way on to the real listener is opened after the
      // client has arrived.
      int c = ::accept(listener, nullptr, nullptr);
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(to_port));
      if (c < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<char> buf(256 * 1024);
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      while (!stop.load(std::memory_order_relaxed)) {
        // The 100 ms timeout lets an idle relay notice the stop flag.
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          // Hang-ups and errors also go to read, whose result of zero or less then ends the relay
          // in both directions.
          if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
          if (n <= 0) {
            stop = true;
            break;
          }
          int to = i == 0 ? s : c;
          // A write may take only part of the chunk, so the rest is offered again from off.
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(n - off));
            if (w <= 0) break;
            off += w;
          }
          (i == 0 ? up : down).fetch_add(static_cast<std::uint64_t>(n));
        }
      }
      ::close(c);
      ::close(s);
    });
  }
  ~Relay() {
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
  }
};

struct Figures {
  double msgs_per_s = 0, mb_per_s = 0, up_per_msg = 0, down_per_msg = 0;
  bool ok = true;
};

// Drives both ends from one thread: each pass takes in the server's connection, echoes what the
// server received, then checks what came back to the client. Every echo triggers one new send,
// which holds the number in flight at depth.
Figures run(const std::vector<std::string>& messages, const char* options, double seconds,
            int depth, bool text) {
  SarvikContext* server_ctx = sarvik_init();
  SarvikContext* client_ctx = sarvik_init();
  SarvikHandle listener = sarvik_listen_ws_ex(server_ctx, "127.0.0.1:0", options);
  host::wait_open(server_ctx, listener, "listener");
  // The listener was opened on port 0, so its real port is read back: the text is cut to the
  // returned length and the digits after the last colon are parsed.
  std::string address(64, '\0');
  address.resize(sarvik_get_local_address(server_ctx, listener,
                                          reinterpret_cast<uint8_t*>(address.data()), 64));
  Relay relay(std::stoi(address.substr(address.rfind(':') + 1)));
  std::string url = "ws://127.0.0.1:" + std::to_string(port_of(relay.listener)) + "/";
  SarvikHandle client = sarvik_open_ws_ex(client_ctx, url.c_str(), options);
  host::wait_open(client_ctx, client, "client");
  SarvikHandle served = SARVIK_INVALID_HANDLE;

  auto send = [&](std::size_t i) {
    const std::string& m = messages[i % messages.size()];
    if (text) {
      sarvik_send(client_ctx, client, m.c_str());
    } else {
      sarvik_send_binary(client_ctx, client, reinterpret_cast<const uint8_t*>(m.data()),
                         static_cast<uint32_t>(m.size()));
    }
  };
  std::size_t sent = 0, received = 0;
  for (; sent < static_cast<std::size_t>(depth); ++sent) send(sent);

  Figures f;
  std::uint64_t start = host::now_ns();
  // One second of warm-up precedes the measured time, so seconds = 3 ends the loop 4 s after
  // start.
  std::uint64_t warm_end = start + 1'000'000'000ull;
  std::uint64_t end = warm_end + static_cast<std::uint64_t>(seconds * 1e9);
  std::size_t received_at_warm = 0;
  std::uint64_t up_at_warm = 0, down_at_warm = 0, payload = 0;
  bool warmed = false;
  while (host::now_ns() < end && f.ok) {
    // Only one client is expected, so the listener is no longer polled once its handle is held.
    if (served == SARVIK_INVALID_HANDLE &&
        sarvik_update(server_ctx, listener) == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      served = sarvik_get_connected_client_handle(server_ctx, listener);
    }
    if (served != SARVIK_INVALID_HANDLE) {
      SarvikStatus s;
      // Takes all waiting messages; s keeps the status that ended the loop, which is checked below
      // for a lost connection.
      while ((s = sarvik_update(server_ctx, served)) == SARVIK_STATUS_OPEN_HAS_DATA) {
        const uint8_t* p = sarvik_unsafe_get_data_ptr(server_ctx, served);
        uint32_t n = sarvik_get_data_size(server_ctx, served);
        if (text) {
          // sarvik_send gets no length, so the bytes are copied into a string that ends in a zero.
          // The JSON text holds no zero bytes; random data may, and goes the binary way.
          std::string t(reinterpret_cast<const char*>(p), n);
          sarvik_send(server_ctx, served, t.c_str());
        } else {
          sarvik_send_binary(server_ctx, served, p, n);
        }
      }
      if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED) f.ok = false;
    }
    SarvikStatus s;
    while ((s = sarvik_update(client_ctx, client)) == SARVIK_STATUS_OPEN_HAS_DATA) {
      // Echoes must come back in sending order. With 64 messages, echo number 70 is compared with
      // messages[6].
      const std::string& want = messages[received % messages.size()];
      uint32_t n = sarvik_get_data_size(client_ctx, client);
      const uint8_t* p = sarvik_unsafe_get_data_ptr(client_ctx, client);
      // The size is compared first, so memcmp never reads past the expected message.
      if (n != want.size() || std::memcmp(p, want.data(), n) != 0) f.ok = false;
      payload += n;
      ++received;
      send(sent++);
    }
    if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED) f.ok = false;
    if (!warmed && host::now_ns() >= warm_end) {
      warmed = true;
      // received also selects the next expected message, so it is remembered here and subtracted
      // later, while payload can simply restart at zero.
      received_at_warm = received;
      up_at_warm = relay.up.load();
      down_at_warm = relay.down.load();
      payload = 0;
    }
  }
  // Uses the real end time, since the last pass may run beyond end.
  double secs = static_cast<double>(host::now_ns() - warm_end) / 1e9;
  double msgs = static_cast<double>(received - received_at_warm);
  f.msgs_per_s = msgs / secs;
  f.mb_per_s = static_cast<double>(payload) / secs / 1e6;
  // Divides by echoes completed after the warm-up: 1,000,000 more bytes over 10,000 echoes give
  // 100.0.
  f.up_per_msg = static_cast<double>(relay.up.load() - up_at_warm) / msgs;
  f.down_per_msg = static_cast<double>(relay.down.load() - down_at_warm) / msgs;
  // The relay is still running here; its destructor joins the thread when run returns.
  sarvik_close(client_ctx, client);
  sarvik_shutdown(client_ctx);
  sarvik_shutdown(server_ctx);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  int depth = argc > 2 ? std::stoi(argv[2]) : 16;
  std::string only = argc > 3 ? argv[3] : "";
  host::stop_on_signals();
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool text;
  };
  std::uint32_t seed = 12345;
  // Enough distinct messages that none repeats within a compressor's 32 KiB window.
  auto states = [&](int players) {
    std::vector<std::string> v;
    std::size_t total = 0;
    // Both limits must be met. With 2 players a message is roughly 230 bytes, so the total size
    // decides; with 100 players it is roughly 9 KB, and the count of 64 does.
    for (int t = 0; v.size() < 64 || total < 256 * 1024; ++t) {
      v.push_back(game_state(t, players, seed));
      total += v.back().size();
    }
    return v;
  };
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<std::string> random;
  for (int i = 0; i < 64; ++i) random.push_back(noise(4096, state));
  const Case cases[] = {
      {"JSON state, 2 players", states(2), true},
      {"JSON state, 10 players", states(10), true},
      {"JSON state, 100 players", states(100), true},
      {"random bytes, 4 KiB", random, false},
  };
  for (const Case& c : cases) {
    // A case-sensitive substring test: "random" selects one case, while "10" selects both the 10
    // and the 100 player cases.
    if (std::string(c.name).find(only) == std::string::npos) continue;
    double size = 0;
    for (const auto& m : c.messages) size += static_cast<double>(m.size());
    // The JSON messages vary in length, so the mean is reported.
    size /= static_cast<double>(c.messages.size());
    for (const char* options : {"", "compression=on"}) {
      // Each run creates its own contexts, connection and relay, so no compressor state or byte
      // count carries over, and both settings send the same messages.
      Figures f = run(c.messages, options, seconds, depth, c.text);
      std::printf(
          "{\"case\":\"%s\",\"message_bytes\":%.0f,\"compression\":%s,\"ok\":%s,"
          "\"msgs_per_s\":%.0f,\"mb_per_s\":%.2f,\"wire_up_per_msg\":%.1f,"
          "\"wire_down_per_msg\":%.1f}\n",
          c.name, size, *options ? "true" : "false", f.ok ? "true" : "false", f.msgs_per_s,
          f.mb_per_s, f.up_per_msg, f.down_per_msg);
      // Makes each result visible as soon as its run ends, even when the output is a pipe or a
      // file.
      std::fflush(stdout);
    }
  }
  return 0;
}
