// The framing of a request body is the HTTP client's: a content-length or transfer-encoding line
// in the host's header block must not reach the wire, where it would contradict the framing the
// client writes (a second request hidden in a POST body, or a server waiting for a body a GET
// never sends). A raw server records every byte the client sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// How often a header line of this (lower-case) name appears in a request head.
int count_name(const std::string& head, const std::string& name) {
  std::string h = lower(head);
  int n = 0;
  for (std::size_t at = h.find("\r\n" + name + ":"); at != std::string::npos;
       at = h.find("\r\n" + name + ":", at + 1)) {
    ++n;
  }
  return n;
}

struct Case {
  const char* what;
  bool post;
  const char* host_headers;
};

const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const Case kCases[] = {
    {"POST, content-length 0", true, "Content-Length: 0\n"},
    {"POST, a length longer than the body", true, "content-length: 1000\n"},
    {"POST, transfer-encoding chunked", true, "Transfer-Encoding: chunked\n"},
    {"POST, transfer-encoding gzip", true, "Transfer-Encoding: gzip\n"},
    {"POST, both", true, "Content-Length: 0\nTransfer-Encoding: chunked\n"},
    {"GET, content-length 5", false, "Content-Length: 5\n"},
    {"GET, transfer-encoding chunked", false, "Transfer-Encoding: chunked\n"},
};

TEST(HttpClientFraming, HostFramingHeadersNeverReachTheWire) {
  Context ctx;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Socket listener = listen_loopback();
    std::string url = "http://127.0.0.1:" + std::to_string(local_port(listener.fd())) + "/upload";
    std::string headers = std::string(c.host_headers) + "X-Kept: yes\n";
    const std::string body = c.post ? kSmuggled : std::string();
    SarvikHandle h =
        c.post ? sarvik_simple_http_post(ctx, url.c_str(), headers.c_str(),
                                         reinterpret_cast<const std::uint8_t*>(body.data()),
                                         static_cast<std::uint32_t>(body.size()), true)
               : sarvik_simple_http_get(ctx, url.c_str(), headers.c_str(), true);

    Socket s = accept_within(listener.fd());
    ASSERT_TRUE(s.valid());
    std::string got =
        recv_until(s.fd(), [](const std::string& b) { return head_end(b) != b.npos; });
    std::size_t end = head_end(got);
    ASSERT_NE(end, std::string::npos) << got;
    std::string head = got.substr(0, end);
    // Everything after the head, up to the body's size and a little over, within a bound.
    std::string rest = got.substr(end) +
                       recv_until(s.fd(), [&](const std::string& b) {
                         return got.size() - end + b.size() > body.size();
                       }, 500ms);
    send_all(s.fd(), "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok");
    s.shutdown_write();
    rest += recv_to_end(s.fd(), 5s).bytes;

    EXPECT_EQ(count_name(head, "transfer-encoding"), 0) << head;
    if (c.post) {
      EXPECT_EQ(count_name(head, "content-length"), 1) << head;
      EXPECT_NE(lower(head).find("\r\ncontent-length: " + std::to_string(body.size()) + "\r\n"),
                std::string::npos)
          << head;
    } else {
      EXPECT_EQ(count_name(head, "content-length"), 0) << head;
    }
    EXPECT_EQ(count_name(head, "x-kept"), 1) << head;
    // The body and nothing else: no second request hides in it.
    EXPECT_EQ(rest, body);

    Ending e = until_end(ctx, h);
    EXPECT_EQ(e.status, SARVIK_STATUS_CLOSED) << e.text;
    EXPECT_EQ(e.joined(), "ok");
    sarvik_close(ctx, h);
  }
}

}  // namespace
