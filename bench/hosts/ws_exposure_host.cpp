// What hostile WebSocket peers make a slow host hold: a host that polls each handle once per
// pass at 60 passes a second, against peers on raw loopback sockets in a thread of this process.
//
//   host_ws_exposure unfinished   40 peers, each 37 MiB of a message in 1 MiB fragments, never
//                                 finished: resident memory, and how many connections failed
//   host_ws_exposure flood        one peer sending 1-byte messages for 10 s: bytes the library
//                                 took from the peer, resident memory
//   host_ws_exposure close        50 peers that never answer; the host closes all 50: the
//                                 descriptors the library still holds 1 s later
//
// Prints one JSON line. Uses the library only through sarvik.h, so the same source measures
// any build of it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_util.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string frame(std::uint8_t first_byte, std::string_view payload) {
  std::string out(1, static_cast<char>(first_byte));
  std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
  out.append(4, '\0');  // a zero mask key leaves the payload as it is
  out += payload;
  return out;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connect_handshaken(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  send_all(fd,
           "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head.starts_with("HTTP/1.1 101") ? fd : -1;
}

std::size_t rss_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;
}

// The slow host: one update per handle per pass, 60 passes a second.
struct SlowHost {
  SarvikContext* ctx;
  SarvikHandle listener;
  std::vector<SarvikHandle> clients;
  int errors = 0;
  std::size_t messages = 0;
  std::string last_error;
  void pass() {
    while (sarvik_update(ctx, listener) == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      clients.push_back(sarvik_get_connected_client_handle(ctx, listener));
    }
    for (auto it = clients.begin(); it != clients.end();) {
      SarvikStatus s = sarvik_update(ctx, *it);
      if (s == SARVIK_STATUS_OPEN_HAS_DATA) ++messages;
      if (s == SARVIK_STATUS_ERROR || s == SARVIK_STATUS_CLOSED) {
        if (s == SARVIK_STATUS_ERROR) {
          ++errors;
          last_error = host::data_text(ctx, *it);
        }
        sarvik_close(ctx, *it);
        it = clients.erase(it);
        continue;
      }
      ++it;
    }
  }
  void run_for(std::chrono::milliseconds how_long) {
    auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
      pass();
      sarvik_sleep_ms(16);
    }
  }
};

std::string escape(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  SarvikContext* ctx = sarvik_init();
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  ::close(probe);
  std::string address = "127.0.0.1:" + std::to_string(port);
  SlowHost host{ctx, sarvik_listen_ws(ctx, address.c_str()), {}};
  host::wait_open(ctx, host.listener, "listener");

  if (mode == "unfinished") {
    constexpr int kPeers = 40, kFragments = 37;
    std::size_t before = rss_kib();
    std::atomic<bool> done{false};
    std::thread attacker([&] {
      std::string first = frame(0x02, std::string(kMiB, 'u'));
      std::string next = frame(0x00, std::string(kMiB, 'u'));
      std::vector<int> fds;
      for (int i = 0; i < kPeers; ++i) fds.push_back(connect_handshaken(port));
      for (int f = 0; f < kFragments; ++f) {
        for (int& fd : fds) {
          if (fd >= 0 && !send_all(fd, f == 0 ? first : next)) fd = -1;
        }
      }
      done = true;
      while (!host::g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (int fd : fds) ::close(fd);
    });
    while (!done) host.run_for(std::chrono::milliseconds(100));
    host.run_for(std::chrono::milliseconds(1000));
    std::size_t after = rss_kib();
    std::printf(
        "{\"mode\":\"unfinished\",\"peers\":%d,\"mib_each\":%d,\"rss_before_kib\":%zu,"
        "\"rss_after_kib\":%zu,\"failed\":%d,\"error\":\"%s\"}\n",
        kPeers, kFragments, before, after, host.errors, escape(host.last_error).c_str());
    host::g_stop = true;
    attacker.join();
  } else if (mode == "flood") {
    std::size_t before = rss_kib();
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
      int fd = connect_handshaken(port);
      std::string batch;
      for (int i = 0; i < 4096; ++i) batch += frame(0x81, "x");
      while (!stop && send_all(fd, batch)) sent += batch.size();
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
    host.run_for(std::chrono::milliseconds(10000));
    std::size_t after = rss_kib();
    std::size_t wire = sent.load();
    stop = true;
    std::printf(
        "{\"mode\":\"flood\",\"seconds\":10,\"wire_bytes\":%zu,\"host_messages\":%zu,"
        "\"rss_before_kib\":%zu,\"rss_after_kib\":%zu}\n",
        wire, host.messages, before, after);
    // The host ends first; the attacker's last send fails once the connection is gone.
    sarvik_shutdown(ctx);
    attacker.join();
    return 0;
  } else if (mode == "close") {
    constexpr int kPeers = 50;
    std::vector<int> fds;
    int before = open_fds();
    for (int i = 0; i < kPeers; ++i) fds.push_back(connect_handshaken(port));
    while (host.clients.size() < kPeers) host.pass();
    host.run_for(std::chrono::milliseconds(200));
    int open = open_fds();
    for (SarvikHandle h : host.clients) sarvik_close(ctx, h);
    host.clients.clear();
    host.run_for(std::chrono::milliseconds(1000));
    int after = open_fds();
    std::printf(
        "{\"mode\":\"close\",\"peers\":%d,\"library_fds_open\":%d,"
        "\"library_fds_after_close\":%d}\n",
        kPeers, open - before - kPeers, after - before - kPeers);
    for (int fd : fds) ::close(fd);
  } else {
    std::fprintf(stderr, "usage: host_ws_exposure unfinished|flood|close\n");
    return 2;
  }
  sarvik_shutdown(ctx);
  return 0;
}
