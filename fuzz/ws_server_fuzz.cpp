// libFuzzer target for the WebSocket server after a valid opening handshake, through a real
// loopback connection: the input is what the client sends next (frames, or anything), then it
// half-closes. The host echoes every message it receives. Checked: the client socket ends, with
// one of the error texts the host may see; the server's frames are well formed and unmasked; the
// messages it echoed are, in order, among those the host received (an echo sent while 100 wait in
// the socket's queue is dropped there, by design, so some may be missing).
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "sarvik.h"
#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using sarvik::fuzz::fail;

using namespace sarvik::test;

// The texts a WebSocket socket's Error may begin with once it is open.
constexpr std::array<std::string_view, 9> kErrorTexts = {
    "Connection closed normally",
    "Trying to work with closed connection",
    "IO error: ",
    "Space limit exceeded: ",
    "WebSocket protocol error: ",
    "Write buffer is full",
    "UTF-8 encoding error",
    "Attack attempt detected",
    "TLS error: ",
};

struct Harness {
  SarvikContext* ctx = nullptr;
  WsListener* ws = nullptr;
  Harness() {
    ::setenv("SARVIK_LOG", "off", 0);
    // The handshake hashes its key with OpenSSL on the reactor thread, whose first use would
    // load OpenSSL's configuration there; this harness ends the reactor in an exit handler,
    // after OpenSSL's own cleanup, which would leave that thread's state behind. Loaded here,
    // on the main thread, it is OpenSSL's cleanup that frees it.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    ctx = sarvik_init();
    ws = new WsListener(ctx);
    std::atexit([] { harness().stop(); });
  }
  void stop() {
    delete std::exchange(ws, nullptr);
    if (ctx != nullptr) sarvik_shutdown(std::exchange(ctx, nullptr));
  }
  static Harness& harness() {
    static Harness h;
    return h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = Harness::harness();
  SarvikContext* ctx = h.ctx;
  // A new source address now and then: each run leaves a TIME_WAIT entry behind (the client
  // ends its side first), and a port the kernel picks for a bound source address may still
  // collide with one; a second address is tried then.
  static std::uint32_t runs = 0;
  h.ws->source = 0x7f000002 + (runs++ / 1000) % 250;
  auto [s, client] = h.ws->handshaken();
  if (!s.valid()) {
    h.ws->source = 0x7f000002 + (runs / 1000 + 125) % 250;
    std::tie(s, client) = h.ws->handshaken();
  }
  if (!s.valid()) fail("the handshake failed: the listener is gone");
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> received;
  std::string from_server;
  std::size_t written = 0;
  bool half_closed = false, host_ended = false, peer_ended = false;
  SarvikStatus end = SARVIK_STATUS_OPEN_IDLE;
  std::string end_text;
  if (input.empty()) {
    s.shutdown_write();
    half_closed = true;
  }
  auto deadline = Clock::now() + 10s;
  while (!(host_ended && peer_ended) && Clock::now() < deadline) {
    bool busy = false;
    if (written < input.size()) {
      ssize_t n = ::send(s.fd(), input.data() + written, input.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) written = input.size();
      busy = n > 0;
    }
    if (written == input.size() && !half_closed) {
      s.shutdown_write();
      half_closed = true;
    }
    if (!peer_ended) {
      Drained d = recv_available(s.fd());
      from_server += d.bytes;
      peer_ended = d.eof || d.reset;
      busy = busy || !d.bytes.empty();
    }
    while (!host_ended) {
      SarvikStatus st = sarvik_update(ctx, client);
      if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
        received.push_back(slot(ctx, client));
        sarvik_send_binary(ctx, client, sarvik_unsafe_get_data_ptr(ctx, client),
                           sarvik_get_data_size(ctx, client));
        busy = true;
        continue;
      }
      if (st == SARVIK_STATUS_ERROR || st == SARVIK_STATUS_CLOSED) {
        host_ended = true;
        end = st;
        end_text = slot(ctx, client);
      }
      break;
    }
    if (!busy) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (!host_ended) fail("the client socket did not end", input);
  if (!peer_ended) fail("the connection did not end", input);
  sarvik_close(ctx, client);
  s.close_with_reset();

  if (end == SARVIK_STATUS_ERROR) {
    bool known = false;
    for (auto t : kErrorTexts) known = known || end_text.starts_with(t);
    if (!known) fail("an error text the host may not see", end_text);
  }
  auto frames = decode_server_frames(from_server);
  if (!frames.well_formed) fail("the server sent a masked frame or reserved bits", input);
  std::size_t echo = 0;
  for (const auto& f : frames.frames) {
    if (f.opcode == kBinary) {
      while (echo < received.size() && f.payload != received[echo]) ++echo;
      if (echo == received.size()) {
        fail("the server sent a message the host did not send, or out of order", f.payload);
      }
      ++echo;
    } else if (f.opcode != kPong && f.opcode != kClose) {
      fail("the server sent a frame of an unexpected kind", input);
    }
  }
  return 0;
}
