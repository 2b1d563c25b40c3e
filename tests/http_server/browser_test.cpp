// A browser-shaped client: Python's http.client pulls many virtual files over one keep-alive
// connection and checks every body.

#include <filesystem>

#include "http_server/http_test_util.h"

namespace {

using namespace sarvik::test;

// The content of file i: a length from 0 up to 1,248 bytes and bytes that depend on i.
std::string content(int i) {
  std::string s(static_cast<std::size_t>(i % 97 * 13), '\0');
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>((i * 31 + k) % 256);
  return s;
}

constexpr const char* kClient = R"(
import http.client, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
def content(i):
    return bytes((i * 31 + k) % 256 for k in range(i % 97 * 13))
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
sock = None
for i in range(n):
    conn.request("GET", "/files/%d.bin" % i)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200 or body != content(i):
        print("file %d: status %d, %d bytes" % (i, r.status, len(body)))
        sys.exit(1)
    if sock is None:
        sock = conn.sock
    elif conn.sock is not sock:
        print("a new connection for file %d" % i)
        sys.exit(1)
print("ok %d" % n)
)";

TEST(Browser, PythonHttpClientPullsAThousandFilesOverOneConnection) {
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  constexpr int kFiles = 1000;
  StaticServer s;
  // The host's queue holds 100 messages: add in batches, each seen served before the next.
  for (int start = 0; start < kFiles; start += 50) {
    for (int i = start; i < start + 50; ++i)
      s.add("/files/" + std::to_string(i) + ".bin", content(i));
    std::string last = "/files/" + std::to_string(start + 49) + ".bin";
    ASSERT_TRUE(wait_served(s.port, last, 200, content(start + 49))) << last;
  }
  auto out = run_program({kPython, "-c", kClient, std::to_string(s.port), std::to_string(kFiles)},
                         {}, 30s);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "ok 1000\n");
}

}  // namespace
