// The log lines of requests, read from a child process's stderr with the httpfuncs target at
// debug.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "context/log.h"
#include "http/http_peers.h"
#include "support/child.h"

namespace {

using namespace sarvik::test;

// "LEVEL message" of every httpfuncs line, in order, with loopback ports written as PORT (the
// child process runs a peer of its own).
std::vector<std::string> http_lines(const std::string& err) {
  static const std::regex port("127\\.0\\.0\\.1:[0-9]+");
  std::vector<std::string> out;
  std::istringstream in(err);
  const std::string target = " sarvik::context::httpfuncs] ";
  for (std::string l; std::getline(in, l);) {
    std::size_t t = l.find(target);
    std::size_t level = l.find(' ');
    if (t == std::string::npos || level == std::string::npos || level > t) continue;
    out.push_back(std::regex_replace(
        l.substr(level + 1, t - level - 1) + " " + l.substr(t + target.size()), port,
        "127.0.0.1:PORT"));
  }
  return out;
}

TEST(HttpLog, LinesOfRequestsAndNoSecrets) {
  ProgramOutput r = run_child(
      [] {
        HttpPeer peer;
        ::SarvikContext* ctx = sarvik_init();
        until_end(ctx, sarvik_simple_http_get(ctx, peer.url("/hello").c_str(),
                                              "NoColonHere\nAuthorization: Bearer s3cret\r\nX-Ok:1",
                                              false));
        until_end(ctx, sarvik_simple_http_get(ctx, "example.com", "", false));
        std::string post_url = peer.url("/status/201", "http", "user:hunter2@127.0.0.1");
        until_end(ctx, sarvik_simple_http_post(ctx, post_url.c_str(), "",
                                               reinterpret_cast<const uint8_t*>("abc"), 3, true));
        until_end(ctx, sarvik_simple_http_get(ctx, peer.url("/partial").c_str(), "", true));
        // Closing a request that waits for its body logs nothing more.
        SarvikHandle h = sarvik_simple_http_get(ctx, peer.url("/slow").c_str(), "", false);
        if (poll_until(ctx, h, SARVIK_STATUS_OPEN_HAS_DATA) != SARVIK_STATUS_OPEN_HAS_DATA)
          throw std::runtime_error("no status for /slow");
        sarvik_close(ctx, h);
        if (!peer.proc.wait_line("CLOSED /slow", 5s)) throw std::runtime_error("not closed");
        sarvik_shutdown(ctx);
      },
      {{"SARVIK_LOG", "sarvik::context::httpfuncs=debug"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string p = "PORT";
  std::vector<std::string> want = {
      "INFO  HTTP GET: http://127.0.0.1:" + p + "/hello",
      "ERROR Invalid header line: \"NoColonHere\"",
      "ERROR Invalid header value: \"Authorization (15 bytes)\"",
      "DEBUG Body size: 5 bytes",
      "DEBUG HTTP request complete, sending disconnect.",
      "INFO  HTTP GET: example.com",
      "INFO  HTTP failed: builder error: relative URL without a base",
      "INFO  HTTP POST: http://user:***@127.0.0.1:" + p + "/status/201",
      "DEBUG Body size: 10 bytes",
      "DEBUG HTTP request complete, sending disconnect.",
      "INFO  HTTP GET: http://127.0.0.1:" + p + "/partial",
      "DEBUG Error getting HTTP body.",
      "INFO  HTTP GET: http://127.0.0.1:" + p + "/slow",
  };
  EXPECT_EQ(http_lines(r.err), want) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
}

}  // namespace
