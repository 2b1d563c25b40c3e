// libFuzzer target for the HTTP servers, fed through a real loopback connection: one context
// runs a static server (a directory with a secret file next to it, and virtual files) and a
// dynamic server answered by this host. The first input byte picks the server, the rest is what
// a client sends before it half-closes. Checked: every connection ends, its answers are complete
// HTTP/1.1 responses with a sound status, the secret never leaves, and the dynamic host sees only
// whole requests.
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "sarvik.h"
#include "support/child.h"
#include "support/files.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using sarvik::fuzz::fail;

using namespace sarvik::test;

constexpr std::string_view kSecret = "SARVIK-FUZZ-SECRET";

struct Harness {
  TempDir dir;  // first member: it goes after the context is shut down
  SarvikContext* ctx = nullptr;
  std::uint16_t static_port = 0, dynamic_port = 0;
  SarvikHandle static_server = 0, dynamic_server = 0;

  Harness() {
    // Quiet unless asked: every refused request would log a line.
    ::setenv("SARVIK_LOG", "off", 0);
    dir.write("secret.txt", kSecret);
    dir.write("www/index.html", "<p>hello</p>");
    dir.write("www/sub/a.txt", "a");
    ctx = sarvik_init();
    static_port = free_port();
    static_server = sarvik_serve_static_http(ctx, loopback_address(static_port).c_str(),
                                             (dir / "www").c_str());
    std::string v = "virtual";
    sarvik_add_virtual_file(ctx, static_server, "/v",
                            reinterpret_cast<const std::uint8_t*>(v.data()),
                            static_cast<std::uint32_t>(v.size()));
    dynamic_port = free_port();
    dynamic_server = sarvik_serve_dynamic_http(ctx, loopback_address(dynamic_port).c_str(), true);
    if (!connect_when_ready(static_port).valid() || !connect_when_ready(dynamic_port).valid()) {
      fail("the servers did not start");
    }
  }
  ~Harness() {
    if (ctx != nullptr) sarvik_shutdown(ctx);
  }
  static Harness& harness() {
    static Harness h;
    return h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Harness& h = Harness::harness();
  bool dynamic = data[0] & 1;
  std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
  // The dynamic server's host: checks each request line (a method, one space, a target) and
  // answers every whole request.
  DynamicHost host{h.ctx, h.dynamic_server, {"200", "x-fuzz:1\n", "dynamic"}};
  host.on_request_line = [](const std::string& line) {
    if (line.find(' ') == std::string::npos) fail("a request line without a target", line);
  };

  // A new source address now and then: the server ends many connections first (TIME_WAIT).
  static std::uint32_t runs = 0;
  Socket s =
      connect_from(0x7f000002 + (runs++ / 1000) % 250, dynamic ? h.dynamic_port : h.static_port);
  if (!s.valid()) fail("the server stopped accepting");
  // Write what fits, read what comes, until the request is out; then half-close and read to the
  // end. The host answers meanwhile.
  std::string answers;
  std::size_t written = 0;
  auto deadline = Clock::now() + 10s;
  bool ended = false;
  if (request.empty()) s.shutdown_write();
  while (Clock::now() < deadline) {
    if (written < request.size()) {
      ssize_t n = ::send(s.fd(), request.data() + written, request.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        written = request.size();  // closed on us
      if (written == request.size()) s.shutdown_write();
    }
    Drained d = recv_available(s.fd());
    answers += d.bytes;
    if (dynamic) host.step();
    if (host.cut_short != 0) fail("a client socket ended in the middle of a request's messages");
    if (d.eof || d.reset) {
      ended = true;
      break;
    }
    if (d.bytes.empty()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (!ended) fail("the connection did not end", request);
  s.close_with_reset();
  if (answers.find(kSecret) != std::string::npos) fail("the secret left the server", request);
  std::string rest;
  auto responses = parse_responses(answers, {}, &rest);
  // (An answer to HEAD announces a body it does not carry, and a 2xx to CONNECT carries no
  // length at all; such inputs are not checked here.)
  if (!rest.empty() && request.find("HEAD") == std::string_view::npos &&
      request.find("CONNECT") == std::string_view::npos) {
    fail("an answer is not a complete response", answers);
  }
  for (const auto& r : responses) {
    if (r.status < 100 || r.status > 599) fail("a response with an odd status", answers);
  }
  // The dynamic host is left with no client in the middle of a request.
  if (dynamic) {
    for (auto end = Clock::now() + 5s; !host.clients.empty() && Clock::now() < end;) {
      host.step();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!host.clients.empty()) fail("a dynamic client socket did not end", request);
    if (host.cut_short != 0) fail("a client socket ended in the middle of a request's messages");
  }
  return 0;
}
