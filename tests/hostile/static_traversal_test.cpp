// Requests that try to leave the static server's directory: dot segments plain, encoded and
// doubled, backslashes, absolute-form and authority-form targets, links out of the directory,
// NUL bytes and very long paths. A secret file sits right next to the served directory; no
// answer may ever carry it, and files inside the directory must still be served.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/host.h"
#include "support/http.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace sarvik::test;

constexpr const char* kSecret = "SARVIK-SECRET-2f1c";

// root/secret.txt (outside), root/www (served) with ok.txt, sub/inner.txt and links that lead out.
class Tree {
 public:
  Tree() {
    dir_.write("secret.txt", kSecret);
    dir_.write("www/ok.txt", "ok");
    dir_.write("www/sub/inner.txt", "inner");
    const fs::path www = dir_ / "www";
    fs::create_symlink(dir_ / "secret.txt", www / "link-out");
    fs::create_symlink("../secret.txt", www / "relative-link-out");
    fs::create_directory_symlink(dir_.path(), www / "up");
    fs::create_symlink("ok.txt", www / "link-in");
    // Links that name their target by an absolute path, or climb out and back, yet stay inside.
    fs::create_symlink(www / "ok.txt", www / "abs-in");
    fs::create_directory_symlink(www / "sub", www / "abs-sub");
    fs::create_symlink("../www/sub/inner.txt", www / "out-and-back");
    fs::create_symlink(www / "link-in", www / "abs-to-link-in");
    fs::create_symlink(www / "abs-out-again", www / "abs-chain-out");
    fs::create_symlink(dir_ / "secret.txt", www / "abs-out-again");
  }
  std::string served() const { return (dir_ / "www").string(); }
  std::string root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// One request on a fresh connection; the responses and whether the connection ended.
std::vector<Response> ask(std::uint16_t port, const std::string& request) {
  Socket s = connect_to(port);
  EXPECT_TRUE(send_all(s.fd(), request));
  s.shutdown_write();
  Drained d = recv_to_end(s.fd());
  EXPECT_EQ(std::string(d.bytes).find(kSecret), std::string::npos) << request.substr(0, 200);
  return parse_responses(d.bytes);
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The tree served by a static server of its own.
struct ServedTree {
  Tree tree;
  StaticServer server{tree.served()};
};

TEST(StaticTraversal, NoTargetLeavesTheDirectory) {
  ServedTree served;
  const StaticServer& server = served.server;
  const std::string targets[] = {
      "/../secret.txt",
      "/../../../../../../etc/passwd",
      "/sub/../../secret.txt",
      "/./../secret.txt",
      "//../secret.txt",
      "/sub/..",
      "/..",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt",
      "/%252e%252e/secret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/....//secret.txt",
      "/.../secret.txt",
      "/..\\secret.txt",
      "/\\..\\secret.txt",
      "/sub\\..\\..\\secret.txt",
      "/ok.txt%00/../../secret.txt",
      "/link-out",
      "/relative-link-out",
      "/up/secret.txt",
      "/up/www/../secret.txt",
      "/abs-chain-out",
      "/abs-out-again",
      "/abs-sub/../../secret.txt",
      "..",
      "../secret.txt",
      "secret.txt",
      "http://127.0.0.1/../secret.txt",
      "http://127.0.0.1/%2e%2e/secret.txt",
      "http://127.0.0.1/..%2f..%2fsecret.txt",
      "HTTP://127.0.0.1/../secret.txt",
      "http://127.0.0.1@../secret.txt",
      "file:///etc/passwd",
      "http://127.0.0.1:80/up/secret.txt",
      "*",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    auto responses = ask(server.port, get(t));
    // Answered (404, or 400 for a target the parser refuses), never with the file.
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(responses[0].status == 404 || responses[0].status == 400) << responses[0].status;
  }
  auto connect = ask(server.port, "CONNECT ../secret.txt:80 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_NE(connect[0].status, 200);
}

TEST(StaticTraversal, FilesInsideTheDirectoryAreStillServed) {
  ServedTree served;
  const StaticServer& server = served.server;
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"/ok.txt", "ok"},
      {"//ok.txt", "ok"},
      {"/./ok.txt", "ok"},
      {"/sub/inner.txt", "inner"},
      {"/sub//inner.txt", "inner"},
      {"/sub/./inner.txt?x=/../secret.txt", "inner"},
      {"/link-in", "ok"},
      {"/abs-in", "ok"},
      {"/abs-sub/inner.txt", "inner"},
      {"/out-and-back", "inner"},
      {"/abs-to-link-in", "ok"},
      {"http://127.0.0.1/sub/inner.txt", "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto responses = ask(server.port, get(c.target));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200);
    EXPECT_EQ(responses[0].body, c.body);
  }
}

TEST(StaticTraversal, VeryLongAndNulTargets) {
  ServedTree served;
  const StaticServer& server = served.server;
  std::string deep;
  while (deep.size() < 60000) deep += "/a";
  std::string dots;
  while (dots.size() < 60000) dots += "/..";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"60 KB of segments", get(deep), 404},
      {"60 KB of dot segments", get(dots + "/secret.txt"), 404},
      {"a target over the head limit", get("/" + std::string(70000, 'a')), 414},
      {"a raw NUL in the target", get(std::string("/ok.txt\0/../../secret.txt", 25)), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto responses = ask(server.port, c.request);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, c.status);
  }
  // Still serving.
  auto ok = ask(server.port, get("/ok.txt"));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].body, "ok");
}

// The secret is a real file that a server of its own directory hands out: the checks above
// would see it if it leaked.
TEST(StaticTraversal, TheSecretIsServedFromItsOwnDirectory) {
  Context ctx;
  Tree tree;
  std::uint16_t port = free_port();
  sarvik_serve_static_http(ctx, loopback_address(port).c_str(), tree.root().c_str());
  ASSERT_TRUE(connect_when_ready(port).valid());
  Socket s = connect_to(port);
  ASSERT_TRUE(send_all(s.fd(), get("/secret.txt")));
  s.shutdown_write();
  auto responses = parse_responses(recv_to_end(s.fd()).bytes);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, kSecret);
}

// curl, a client we did not write, sending the dot segments unchanged.
TEST(StaticTraversal, CurlWithPathAsIs) {
  ServedTree served;
  const StaticServer& server = served.server;
  for (std::string path : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt"}) {
    SCOPED_TRACE(path);
    ProgramOutput r = run_program({"/usr/bin/curl", "-s", "--path-as-is", "-o", "-", "-w",
                                   "\nstatus %{http_code}",
                                   "http://127.0.0.1:" + std::to_string(server.port) + path});
    EXPECT_EQ(r.output().find(kSecret), std::string::npos);
    EXPECT_NE(r.output().find("status 404"), std::string::npos) << r.output();
  }
}

}  // namespace
