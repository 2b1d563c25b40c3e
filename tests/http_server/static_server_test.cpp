// The static server through the C interface, against curl and raw sockets.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "http_server/http_test_util.h"

namespace {

using namespace sarvik::test;

std::vector<Response> curl_get(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-i"};
  all.insert(all.end(), args.begin(), args.end());
  ProgramOutput out = curl(all);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return parse_responses(out.out);
}

TEST(StaticServer, ServesVirtualFilesByExactName) {
  StaticServer s;
  s.add("/index.html", "<h1>hi</h1>");
  s.add("index.txt", "never served");
  s.add("/empty", "");
  ASSERT_TRUE(wait_served(s.port, "/empty", 200));

  auto r = curl_get({s.url("/index.html"), s.url("/index.html?v=2")});
  ASSERT_EQ(r.size(), 2u);
  for (const auto& resp : r) {
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "<h1>hi</h1>");
    EXPECT_EQ(resp.header("content-length"), "11");
    EXPECT_TRUE(resp.header("date").has_value());
    EXPECT_FALSE(resp.header("content-type").has_value());
    EXPECT_TRUE(all_lower_case(resp)) << resp.headers[0].first;
  }

  r = curl_get({s.url("/empty"), s.url("/index.txt"), s.url("/missing")});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].header("content-length"), "0");
  EXPECT_EQ(r[0].body, "");
  EXPECT_EQ(r[1].status, 404);
  EXPECT_EQ(r[2].status, 404);
  EXPECT_EQ(r[2].body, "");

  // Without a served directory, names match exactly as written.
  EXPECT_EQ(raw_get(s.port, "//index.html")->status, 404);
  // A target without a leading slash never reaches a name without one either.
  auto raw = parse_responses(send_and_read(s.port, get_request("index.txt")));
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].status, 404);
}

TEST(StaticServer, ReplaceAndRemoveApplyToLaterRequests) {
  StaticServer s;
  s.add("/f", "one");
  s.add("/other", "stays");
  ASSERT_TRUE(wait_served(s.port, "/other", 200, "stays"));
  auto r = curl_get({s.url("/f")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, "one");

  s.add("/f", "two, longer");
  ASSERT_TRUE(wait_served(s.port, "/f", 200, "two, longer"));
  sarvik_remove_virtual_file(s.ctx, s.handle, "/f");
  sarvik_remove_virtual_file(s.ctx, s.handle, "/never-added");
  ASSERT_TRUE(wait_served(s.port, "/f", 404));
  r = curl_get({s.url("/other")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, "stays");
  // The server never reports anything to the host while it runs.
  EXPECT_EQ(sarvik_update(s.ctx, s.handle), SARVIK_STATUS_OPENING);
}

TEST(StaticServer, AnswersEveryMethodLikeGetAndHeadWithoutBody) {
  StaticServer s;
  s.add("/f", "content");
  ASSERT_TRUE(wait_served(s.port, "/f", 200));

  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    auto r = curl_get({"-X", method, "--data-binary", "ignored body", s.url("/f")});
    ASSERT_EQ(r.size(), 1u) << method;
    EXPECT_EQ(r[0].status, 200) << method;
    EXPECT_EQ(r[0].body, "content") << method;
  }

  // A client that waits for "100 Continue" gets it, then the answer.
  auto expect = curl_get({"-H", "Expect: 100-continue", "--data-binary", "ignored", s.url("/f")});
  ASSERT_EQ(expect.size(), 2u);
  EXPECT_EQ(expect[0].status, 100);
  EXPECT_EQ(expect[1].body, "content");

  ProgramOutput head = curl({"-I", s.url("/f")});
  ASSERT_EQ(head.exit_code, 0) << head.err;
  auto hr = parse_responses(head.out, {true});
  ASSERT_EQ(hr.size(), 1u);
  EXPECT_EQ(hr[0].status, 200);
  EXPECT_EQ(hr[0].header("content-length"), "7");

  // On one connection, a HEAD answer that carried a body would be read as the next response.
  std::string both =
      "HEAD /f HTTP/1.1\r\nHost: t\r\n\r\nGET /f HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  std::string got = send_and_read(s.port, both);
  auto two = parse_responses(got, {true, false});
  ASSERT_EQ(two.size(), 2u) << got;
  EXPECT_EQ(two[0].header("content-length"), "7");
  EXPECT_EQ(two[0].body, "");
  EXPECT_EQ(two[1].body, "content");
}

TEST(StaticServer, KeepsConnectionsOpenAcrossRequests) {
  StaticServer s;
  for (int i = 0; i < 3; ++i) s.add("/" + std::to_string(i), "body " + std::to_string(i));
  ASSERT_TRUE(wait_served(s.port, "/2", 200));

  // curl reuses one connection for all three: it reports one new connection, then none.
  ProgramOutput out =
      curl({"-i", "-w", "%{stderr}%{num_connects}\n", s.url("/0"), s.url("/1"), s.url("/2")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "1\n0\n0\n");
  auto r = parse_responses(out.out);
  ASSERT_EQ(r.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i].body, "body " + std::to_string(i));
  EXPECT_FALSE(r[0].header("connection").has_value());

  // Pipelined in one write, answered in order; the last asks to close.
  std::string pipelined =
      "GET /2 HTTP/1.1\r\nHost: t\r\n\r\nGET /0 HTTP/1.1\r\nHost: t\r\n\r\n" + get_request("/1");
  bool eof = false;
  auto p = parse_responses(send_and_read(s.port, pipelined, &eof));
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].body, "body 2");
  EXPECT_EQ(p[1].body, "body 0");
  EXPECT_EQ(p[2].body, "body 1");
  EXPECT_EQ(p[2].header("connection"), "close");
  EXPECT_TRUE(eof);

  // HTTP/1.0 is persistent only on request.
  std::string old = "GET /0 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /1 HTTP/1.0\r\n\r\n";
  auto o = parse_responses(send_and_read(s.port, old, &eof));
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].header("connection"), "keep-alive");
  EXPECT_EQ(o[1].body, "body 1");
  EXPECT_TRUE(eof);
}

TEST(StaticServer, ClosedServerKeepsServingItsOpenConnections) {
  StaticServer s;
  s.add("/f", "before the stop");
  ASSERT_TRUE(wait_served(s.port, "/f", 200));
  Socket client = connect_to(s.port);
  ASSERT_TRUE(client.valid());
  std::string req = "GET /f HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(send_all(client.fd(), req));
  std::string first = recv_exactly(client.fd(), 1);
  ASSERT_EQ(first, "H");  // the first answer is on its way: the connection is being served

  sarvik_close(s.ctx, s.handle);
  EXPECT_EQ(sarvik_status(s.ctx, s.handle), SARVIK_STATUS_INVALID_HANDLE);
  ASSERT_TRUE(wait_refused(s.port));

  ASSERT_TRUE(send_all(client.fd(), get_request("/f")));
  bool eof = false;
  std::string rest = first + recv_to_end(client.fd(), &eof);
  auto r = parse_responses(rest);
  ASSERT_EQ(r.size(), 2u) << rest;
  EXPECT_EQ(r[1].status, 200);
  EXPECT_EQ(r[1].body, "before the stop");
  EXPECT_TRUE(eof);
}

TEST(StaticServer, AddressInUseIsReportedAsError) {
  Socket taken = listen_loopback(Family::V4);
  std::string address = "127.0.0.1:" + std::to_string(local_port(taken.fd()));
  ::SarvikContext* ctx = sarvik_init();
  for (SarvikHandle h : {sarvik_serve_http(ctx, address.c_str()),
                         sarvik_serve_dynamic_http(ctx, address.c_str(), true)}) {
    EXPECT_NE(h, SARVIK_INVALID_HANDLE);
    EXPECT_EQ(poll_until(ctx, h, SARVIK_STATUS_ERROR), SARVIK_STATUS_ERROR);
    EXPECT_EQ(slot(ctx, h), "Address already in use (os error 98)");
  }
  sarvik_shutdown(ctx);
}

TEST(StaticServer, IgnoresTextAndBinaryFromTheHost) {
  StaticServer s;
  sarvik_send(s.ctx, s.handle, "hello");
  const uint8_t bytes[] = {1, 2, 3};
  sarvik_send_binary(s.ctx, s.handle, bytes, 3);
  s.add("/after", "still serving");
  ASSERT_TRUE(wait_served(s.port, "/after", 200, "still serving"));
  EXPECT_EQ(sarvik_update(s.ctx, s.handle), SARVIK_STATUS_OPENING);
}

// ---- served directory ----

class DirectoryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("a.txt", "file a");
    dir.write("sub/b.txt", "file b");
    dir.write("%2e%2e", "a literal name");
    dir.write("shadow.txt", "from disk");
    outside.write("secret.txt", "outside the served directory");
    std::filesystem::create_symlink(outside.path() + "/secret.txt", dir.path() + "/out-abs");
    std::filesystem::create_symlink(
        "../" + std::filesystem::path(outside.path()).filename().string() + "/secret.txt",
        dir.path() + "/out-rel");
    std::filesystem::create_symlink("..", dir.path() + "/up");
    std::filesystem::create_symlink("sub/b.txt", dir.path() + "/in");
    std::filesystem::create_symlink(dir.path() + "/sub/b.txt", dir.path() + "/in-abs");
    server.emplace(dir.path());
  }

  TempDir dir;
  TempDir outside;
  std::optional<StaticServer> server;
};

TEST_F(DirectoryServer, MapsPathsBelowTheDirectory) {
  const std::string outside_name = std::filesystem::path(outside.path()).filename().string();
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/a.txt", 200, "file a"},
      {"/a.txt?x=1", 200, "file a"},
      {"//a.txt", 200, "file a"},
      {"/a.txt/", 200, "file a"},
      {"/./a.txt", 200, "file a"},
      {"/sub/./b.txt", 200, "file b"},
      {"/sub//b.txt", 200, "file b"},
      {"/in", 200, "file b"},  // a link that stays inside is followed
      {"/in-abs", 200, "file b"},  // by an absolute path too
      {"/%2e%2e", 200, "a literal name"},
      {"/", 404, ""},
      {"/sub", 404, ""},
      {"/missing", 404, ""},
      {"/../etc/passwd", 404, ""},
      {"/a/../b", 404, ""},
      {"/a/..", 404, ""},
      {"/sub/../a.txt", 404, ""},
      {"/%2e%2e/" + outside_name + "/secret.txt", 404, ""},
      {"/sub\\..\\a.txt", 404, ""},
      {"/out-abs", 404, ""},
      {"/out-rel", 404, ""},
      {"/up/" + outside_name + "/secret.txt", 404, ""},
  };
  for (const auto& c : cases) {
    // Raw requests: curl would tidy the dot segments away before sending.
    auto r = raw_get(server->port, c.path);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
}

TEST_F(DirectoryServer, VirtualFileShadowsTheDiskFile) {
  ASSERT_TRUE(wait_served(server->port, "/shadow.txt", 200, "from disk"));
  server->add("/shadow.txt", "from memory");
  ASSERT_TRUE(wait_served(server->port, "/shadow.txt", 200, "from memory"));
  auto r = curl_get({server->url("/shadow.txt")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, "from memory");
  // However the path is spelt, the shadow holds: the spelling that reaches the disk file reaches
  // the virtual one first.
  for (const char* spelling : {"//shadow.txt", "/./shadow.txt", "http://x//shadow.txt",
                               "/shadow.txt/.", "/shadow.txt/", "///./shadow.txt?q=1"}) {
    auto got = raw_get(server->port, spelling);
    ASSERT_TRUE(got.has_value()) << spelling;
    EXPECT_EQ(got->status, 200) << spelling;
    EXPECT_EQ(got->body, "from memory") << spelling;
  }
  sarvik_remove_virtual_file(server->ctx, server->handle, "/shadow.txt");
  EXPECT_TRUE(wait_served(server->port, "/shadow.txt", 200, "from disk"));
}

TEST_F(DirectoryServer, ReadsWholeLargeFiles) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  dir.write("big.bin", big);
  auto r = curl_get({server->url("/big.bin")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_TRUE(r[0].body == big);
}

TEST_F(DirectoryServer, LargeFilesKeepTheirLengthForHead) {
  std::string big(5 * 1024 * 1024 + 3, 'x');
  dir.write("big.bin", big);
  std::string both = "HEAD /big.bin HTTP/1.1\r\nHost: t\r\n\r\n" + get_request("/big.bin");
  auto r = parse_responses(send_and_read(server->port, both), {true, false});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].header("content-length"), std::to_string(big.size()));
  EXPECT_EQ(r[0].body, "");
  EXPECT_EQ(r[1].header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(r[1].body == big);
}

// Drops a file's pages from the page cache (written back first). Returns whether none of them is
// resident afterwards, which some file systems (tmpfs) cannot give.
bool evict_from_memory(const std::string& path) {
  Socket fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fsync(fd.fd()) != 0 || ::fstat(fd.fd(), &st) != 0 || st.st_size == 0 ||
      ::posix_fadvise(fd.fd(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
    return false;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.fd(), 0);
  if (map == MAP_FAILED) return false;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  bool none = ::mincore(map, size, resident.data()) == 0 &&
              std::none_of(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
  ::munmap(map, size);
  return none;
}

// Files whose names and content are all in memory are opened and sent by the reactor itself;
// anything else goes to a worker. A file whose pages are not in memory takes the worker's way,
// for reading a small file and for sending a large one, and comes out whole either way; a large
// one mixes both ways within one answer once the pieces the worker read are back in memory.
TEST_F(DirectoryServer, FilesNotInMemoryAreServedWhole) {
  struct Case {
    const char* what;
    std::size_t size;
    bool warm_head;  // the first 64 KiB read back into memory before the request
  };
  const Case cases[] = {
      {"small, read whole", 3000, false},
      {"the largest read whole", 64 * 1024, false},
      {"large, sent from the file", 3 * 1024 * 1024 + 5, false},
      {"large, its head in memory", 3 * 1024 * 1024 + 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
    dir.write("cold.bin", content);
    if (!evict_from_memory(dir.path() + "/cold.bin")) {
      GTEST_SKIP() << "this file system keeps the file's pages in memory";
    }
    if (c.warm_head) {
      Socket fd(::open((dir.path() + "/cold.bin").c_str(), O_RDONLY | O_CLOEXEC));
      std::vector<char> head(64 * 1024);
      ASSERT_EQ(::pread(fd.fd(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    }
    auto r = raw_get(server->port, "/cold.bin");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), content.size());
    EXPECT_TRUE(r->body == content);
  }
}

// Clients that go away in the middle of a large file: sending to them fails (EPIPE), which must
// end only their connection, never the process (sendfile raises SIGPIPE). A client that closes
// before the answer arrives leaves the server's socket half closed: the first piece sent draws
// a reset while the same sendfile call goes on, which fails its next write with SIGPIPE although
// the call returns the bytes it did send.
TEST_F(DirectoryServer, ClientsLeavingInTheMiddleOfALargeFileEndOnlyTheirConnection) {
  std::string big(8 * 1024 * 1024, 'z');
  dir.write("big.bin", big);
  struct Case {
    const char* what;
    std::size_t read_first;  // bytes of the answer read before leaving
    bool reset;
  };
  const Case cases[] = {
      {"reads some, then resets", 1000, true},
      {"reads some, then closes in order", 1000, false},
      {"closes before the answer arrives", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 20; ++i) {
      Socket fd = connect_to(server->port, Family::V4);
      ASSERT_TRUE(fd.valid());
      int small = 4096;
      ::setsockopt(fd.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ASSERT_TRUE(send_all(fd.fd(), get_request("/big.bin")));
      if (c.read_first > 0) EXPECT_FALSE(recv_exactly(fd.fd(), c.read_first).empty());
      if (c.reset) fd.close_with_reset();
    }
    auto a = raw_get(server->port, "/a.txt");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "file a");
  }
}

// Only regular files are served. A FIFO is answered 404 at once: opening one for reading must
// not wait for a writer, or every request for it holds a worker thread that other requests (and
// name lookups) need.
TEST_F(DirectoryServer, FifosAndSocketsAreNotServed) {
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  std::vector<Socket> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(connect_to(server->port));
    ASSERT_TRUE(send_all(waiting.back().fd(), get_request("/fifo")));
  }
  auto a = raw_get(server->port, "/a.txt");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "file a");
  for (auto& fd : waiting) {
    bool eof = false;
    auto r = parse_responses(recv_to_end(fd.fd(), &eof, 5s));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 404);
  }
  // A link to the FIFO leads to the same 404; so does a socket file, which cannot be opened.
  std::filesystem::create_symlink("fifo", dir.path() + "/to-fifo");
  EXPECT_EQ(raw_get(server->port, "/to-fifo")->status, 404);
  Socket unix_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string socket_path = dir.path() + "/sock";
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(unix_socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(raw_get(server->port, "/sock")->status, 404);
}

// A request body is never looked at: one of any size is read and dropped, and the request is
// answered as usual, on a connection that goes on.
TEST_F(DirectoryServer, BodiesOfAnySizeAreDrainedAndAnswered) {
  const std::size_t size = 70 * 1024 * 1024;
  std::string chunk(1024 * 1024, 'b');
  auto sent = in_background([&] {
    Socket fd = connect_to(server->port);
    std::string head = "POST /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n";
    send_all(fd.fd(), head);
    for (std::size_t n = 0; n < size; n += chunk.size()) send_all(fd.fd(), chunk);
    // Chunked, 70 chunks of 1 MiB.
    send_all(fd.fd(), "PUT /sub/b.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 70; ++i) {
      send_all(fd.fd(), "100000\r\n");
      send_all(fd.fd(), chunk);
      send_all(fd.fd(), "\r\n");
    }
    send_all(fd.fd(), "0\r\n\r\n" + get_request("/a.txt"));
    bool eof = false;
    return recv_to_end(fd.fd(), &eof, 20s);
  });
  auto r = parse_responses(sent.get());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].body, "file a");
  EXPECT_EQ(r[1].body, "file b");
  EXPECT_EQ(r[2].body, "file a");
}

TEST(StaticServerCwd, EmptyDirectoryTextMeansTheCurrentDirectory) {
  TempDir dir;
  dir.write("a.txt", "relative to the current directory");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    StaticServer s(std::string(""));
    auto r = raw_get(s.port, "/a.txt");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "relative to the current directory");
    EXPECT_EQ(raw_get(s.port, "/../a.txt")->status, 404);
  }
  std::filesystem::current_path(old);
}

// ---- log lines ----

// Runs the scenario of the log test below, printing the paths it used on stdout.
int StaticServerLogScenario() {
  TempDir dir;
  dir.write("a.txt", "file a");
  {
    StaticServer s(dir.path());
    s.add("/v", "virtual");
    if (!wait_served(s.port, "/v", 200)) return 1;
    sarvik_remove_virtual_file(s.ctx, s.handle, "/v");
    if (!wait_served(s.port, "/v", 404)) return 2;
    for (const char* path : {"/../etc/passwd", "/a/../b", "/a/..", "/%2e%2e/x", "/", "/a.txt"}) {
      raw_get(s.port, path);
    }
    send_and_read(s.port, "NOT HTTP AT ALL\r\n\r\n");
    std::printf("scenario: %s %u\n", dir.path().c_str(), s.port);
    sarvik_close(s.ctx, s.handle);
    if (!wait_refused(s.port)) return 3;
  }
  {
    StaticServer bare;  // no directory: a miss logs nothing but the request
    raw_get(bare.port, "/nothing-here");
    std::printf("bare: %u\n", bare.port);
  }
  Socket taken = listen_loopback(Family::V4);
  ::SarvikContext* ctx = sarvik_init();
  std::string address = "127.0.0.1:" + std::to_string(local_port(taken.fd()));
  SarvikHandle h = sarvik_serve_http(ctx, address.c_str());
  poll_until(ctx, h, SARVIK_STATUS_ERROR);
  sarvik_shutdown(ctx);
  return 0;
}

TEST(StaticServerLog, WritesItsLinesAtTheirLevels) {
  ProgramOutput out = run_child(StaticServerLogScenario, kLogAll);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  unsigned port = 0, bare_port = 0;
  char dir_buf[4096];
  std::size_t at = out.out.find("scenario: ");
  ASSERT_NE(at, std::string::npos) << out.out;
  ASSERT_EQ(std::sscanf(out.out.c_str() + at, "scenario: %4095s %u\nbare: %u", dir_buf, &port,
                        &bare_port),
            3)
      << out.out;
  std::string dir = dir_buf;
  auto lines = log_lines(out.err);
  const std::string t = "sarvik::context::httpfuncs";
  auto count = [&](const char* level, const std::string& msg) {
    return count_log(lines, level, t, msg);
  };
  EXPECT_EQ(count("INFO", "HTTP server running on http://127.0.0.1:" + std::to_string(port) + "/"),
            1);
  EXPECT_EQ(count("DEBUG", "Adding virtual file: /v"), 1);
  EXPECT_EQ(count("DEBUG", "Removing virtual file: /v"), 1);
  EXPECT_GE(count("DEBUG", "HTTP req: /v"), 2);
  EXPECT_EQ(count("DEBUG", "HTTP req: /../etc/passwd"), 1);
  for (const char* path : {"/../etc/passwd", "/a/../b", "/a/.."}) {
    EXPECT_EQ(count("ERROR", std::string("ERROR: Malformed path: ") + path), 1) << path;
  }
  EXPECT_EQ(count("INFO", "404 for '" + dir + "/%2e%2e/x': No such file or directory (os error 2)"),
            1);
  EXPECT_EQ(count("ERROR", "ERROR: Read issue on '" + dir + "': Is a directory (os error 21)"), 1);
  // At least once: the wait for the removal asks the directory too.
  EXPECT_GE(count("INFO", "404 for '" + dir + "/v': No such file or directory (os error 2)"), 1);
  EXPECT_EQ(count("INFO", "HTTP server stopped."), 1 + 1);  // the closed one and `bare` at shutdown
  EXPECT_EQ(count("DEBUG", "HTTP req: /nothing-here"), 1);
  int serving_errors = 0, miss_lines = 0;
  for (const auto& l : lines) {
    if (l.level == "ERROR" && l.message.starts_with("Error serving connection: ")) ++serving_errors;
    miss_lines += l.message.find("nothing-here") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(serving_errors, 1);
  // A miss on the server without a directory logs its request line and nothing else.
  EXPECT_EQ(miss_lines, 1);
  // The server whose bind failed never announced itself.
  int running = 0;
  for (const auto& l : lines) running += l.message.starts_with("HTTP server running on") ? 1 : 0;
  EXPECT_EQ(running, 2);
}

}  // namespace
