// The _ex forms of the HTTP servers against curl and raw sockets: content types, validators and
// 304, byte ranges, index files, header and idle time limits, keep-alive, and refused options.

#include "http_server/http_test_util.h"
#include "support/child.h"
#include "support/host.h"
#include "support/process.h"

namespace {

using namespace sarvik::test;

// A static server opened with an options text on a port the system picks; ready once it names
// its address.
class ExServer {
 public:
  // Without a directory the server has just the virtual files added later. The constructor blocks
  // in wait_port, and `port` is 0 if the server failed to open, which some tests check first.
  ExServer(std::optional<std::string> directory, const std::string& options) {
    ctx = sarvik_init();
    handle = directory ? sarvik_serve_static_http_ex(ctx, "127.0.0.1:0", directory->c_str(),
                                                     options.c_str())
                       : sarvik_serve_http_ex(ctx, "127.0.0.1:0", options.c_str());
    port = wait_port(ctx, handle);
  }
  ~ExServer() { sarvik_shutdown(ctx); }
  // Each object shuts its context down in the destructor, so a copy would shut the same one down
  // twice.
  ExServer(const ExServer&) = delete;
  ExServer& operator=(const ExServer&) = delete;

  // Updates the handle until it reports a local address, and returns 0 on an error status or after
  // ten seconds. It is static because DynamicEx uses it too.
  static std::uint16_t wait_port(::SarvikContext* ctx, SarvikHandle h) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    char buf[64];
    while (std::chrono::steady_clock::now() < deadline) {
      if (sarvik_update(ctx, h) == SARVIK_STATUS_ERROR) return 0;
      uint32_t n = sarvik_get_local_address(ctx, h, reinterpret_cast<uint8_t*>(buf), sizeof buf);
      // Zero means there is no address yet. A length above the 64 bytes of `buf` is rejected,
      // since building the string from it would read past the buffer.
      if (n > 0 && n <= sizeof buf) {
        std::string a(buf, n);
        return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
      }
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  }
  std::string url(std::string_view path) const { return sarvik::test::url(port, path); }
  // Waits for the exact content and not just a 200, because when a file is replaced the old
  // content also answers 200 until the change arrives. The assertion leaves this method alone; the
  // calling test goes on.
  void add(const std::string& name, std::string_view content) {
    add_file(ctx, handle, name, content);
    ASSERT_TRUE(wait_served(port, name, 200, std::string(content))) << name;
  }

  ::SarvikContext* ctx = nullptr;
  SarvikHandle handle = SARVIK_INVALID_HANDLE;
  std::uint16_t port = 0;
};

// One exchange through curl, head and body parsed.
std::optional<Response> curl_get(const std::string& url, std::vector<std::string> extra = {}) {
  // "-i" puts the response head on standard output before the body, where parse_responses can read
  // both.
  std::vector<std::string> args = {"-i"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto out = curl(args);
  // curl exits with 0 for statuses such as 404 or 416, so no value here means that the exchange
  // itself failed.
  if (out.exit_code != 0) return std::nullopt;
  // A HEAD answer can announce a content-length with no body after it. The parser has to be told,
  // or it would wait for bytes that never come.
  std::vector<bool> head_only = {std::find(extra.begin(), extra.end(), "-I") != extra.end()};
  auto r = parse_responses(out.out, head_only);
  if (r.size() != 1) return std::nullopt;
  return r[0];
}

// Reads until `n` whole responses have come (or the stream ends, or the deadline).
std::vector<Response> read_responses(int fd, std::size_t n) {
  // The condition parses everything received so far each time it is asked. The result can hold
  // fewer than `n` responses if the stream ends early, so callers check the size.
  std::string got =
      recv_until(fd, [n](const std::string& bytes) { return parse_responses(bytes).size() >= n; });
  return parse_responses(got);
}

// Makes content in which a slice taken at the wrong offset shows up. Letters advance by 7 modulo
// 26, and every 251 bytes the sequence shifts by one more: index 1 is 'h', and index 251 is (1757
// + 1) % 26 = 16, 'q', where the plain sequence would have 'p'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(StaticOptions, ContentTypesByExtensionOnlyWhenAsked) {
  TempDir dir;
  dir.write("app.js", "export const x = 1;");
  // The explicit length of 8 keeps the NUL bytes; as a C string this literal would end before its
  // first letter.
  dir.write("game.wasm", std::string("\0asm\1\0\0\0", 8));
  dir.write("data.bin", "x");
  ExServer on(dir.path(), "content_types=on");
  ASSERT_NE(on.port, 0);
  // This page is a virtual file while the other three lie on disk, so the table below covers the
  // type lookup for both sources.
  on.add("/index.html", "<!doctype html>");
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {{"/index.html", "text/html; charset=utf-8"},
                        {"/app.js", "text/javascript; charset=utf-8"},
                        {"/game.wasm", "application/wasm"},
                        {"/data.bin", "application/octet-stream"}};
  for (const Case& c : cases) {
    auto r = curl_get(on.url(c.path));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), c.type) << c.path;
  }
  // The extension of a missing file earns no type: the 404 must not claim to be JavaScript.
  auto missing = curl_get(on.url("/nope.js"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->header("content-type"));

  // A second server over the same directory, with another options text, sends the same file
  // without these headers, so they come from the options and not from the file.
  ExServer off(dir.path(), "");
  auto plain = curl_get(off.url("/game.wasm"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->header("content-type"));
  EXPECT_FALSE(plain->header("etag"));
  EXPECT_FALSE(plain->header("accept-ranges"));
}

TEST(StaticOptions, CacheValidatorsAndNotModified) {
  TempDir dir;
  dir.write("page.html", "<p>on disk</p>");
  ExServer s(dir.path(), "cache=on");
  s.add("/v.txt", "first");
  // One path is on disk and the other virtual; both must carry a tag and a date.
  for (const char* path : {"/page.html", "/v.txt"}) {
    auto r = curl_get(s.url(path));
    ASSERT_TRUE(r) << path;
    auto etag = r->header("etag");
    auto modified = r->header("last-modified");
    ASSERT_TRUE(etag && modified) << path;
    // A leading quote means a strong tag, without the W/ prefix. The second condition below still
    // matches with W/ added, since If-None-Match compares weakly, and it also shows that each tag
    // in the list is considered.
    EXPECT_EQ(etag->front(), '"');
    // The tag, or a date not before the change: 304 without a body.
    for (const std::vector<std::string>& cond :
         {std::vector<std::string>{"-H", "If-None-Match: " + *etag},
          std::vector<std::string>{"-H", "If-None-Match: \"other\", W/" + *etag},
          std::vector<std::string>{"-H", "If-Modified-Since: " + *modified}}) {
      auto again = curl_get(s.url(path), cond);
      ASSERT_TRUE(again) << path << " " << cond[1];
      EXPECT_EQ(again->status, 304) << path << " " << cond[1];
      EXPECT_EQ(again->body, "");
      EXPECT_EQ(again->header("etag"), etag);
    }
    auto other = curl_get(s.url(path), {"-H", "If-None-Match: \"other\""});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_FALSE(other->body.empty());
    // The files were written moments ago, so they have changed since this date and the full
    // content is due.
    auto earlier = curl_get(s.url(path), {"-H", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"});
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->status, 200);
  }
  // A replaced virtual file gets a new tag: the old one no longer matches.
  auto before = curl_get(s.url("/v.txt"));
  ASSERT_TRUE(before);
  s.add("/v.txt", "second");
  // The old tag was taken before the replacement, and add() has waited for the new content, so
  // this compares an old tag with a new file.
  auto after = curl_get(s.url("/v.txt"), {"-H", "If-None-Match: " + *before->header("etag")});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "second");
}

TEST(StaticOptions, SingleByteRanges) {
  TempDir dir;
  const std::string big = pattern(300 * 1024);  // sent from the file, not from memory
  dir.write("big.bin", big);
  ExServer s(dir.path(), "ranges=on\ncache=on");
  const std::string small = pattern(1000);
  s.add("/small.bin", small);
  struct Case {
    const char* path;
    // The part after "bytes=" in the request header.
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // Both ends of a range are inclusive, so 100000-200000 is 100001 bytes. "-5" asks for the last
  // five of 1000, from 995 to 999. "1000-" starts one past the last byte, 999, and gets 416 with
  // the size alone. Two ranges at once are answered with the whole file and status 200.
  const std::vector<Case> cases = {
      {"/small.bin", "0-9", 206, small.substr(0, 10), "bytes 0-9/1000"},
      {"/small.bin", "990-", 206, small.substr(990), "bytes 990-999/1000"},
      {"/small.bin", "-5", 206, small.substr(995), "bytes 995-999/1000"},
      {"/small.bin", "1000-", 416, "", "bytes */1000"},
      {"/small.bin", "0-1,5-6", 200, small, ""},
      {"/big.bin", "100000-200000", 206, big.substr(100000, 100001),
       "bytes 100000-200000/307200"},
      {"/big.bin", "307199-", 206, big.substr(307199), "bytes 307199-307199/307200"},
  };
  for (const Case& c : cases) {
    auto r = curl_get(s.url(c.path), {"-H", "Range: bytes=" + c.range});
    ASSERT_TRUE(r) << c.path << " " << c.range;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.range;
    // Compared as a boolean so that a failure prints the size and not hundreds of kilobytes of
    // content.
    EXPECT_TRUE(r->body == c.body) << c.path << " " << c.range << ": " << r->body.size()
                                   << " bytes";
    if (!c.content_range.empty()) EXPECT_EQ(r->header("content-range"), c.content_range);
    // The length is that of the part sent, not of the file: 10 for "0-9".
    EXPECT_EQ(r->header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r->header("accept-ranges"), "bytes");
  }
  // If-Range with the current tag gives the range, with another the whole file.
  auto whole = curl_get(s.url("/small.bin"));
  ASSERT_TRUE(whole);
  // The tag exists because this server also has cache=on. If-Range lets a client resume safely: a
  // part is sent just when the file is still the one it has, which keeps pieces of two versions
  // from being joined.
  auto same = curl_get(s.url("/small.bin"),
                       {"-H", "Range: bytes=0-1", "-H", "If-Range: " + *whole->header("etag")});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 206);
  auto stale = curl_get(s.url("/small.bin"), {"-H", "Range: bytes=0-1", "-H", "If-Range: \"x\""});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body, small);
  // curl's own range option, and a HEAD (which ranges do not apply to).
  auto tool = curl(std::vector<std::string>{"-r", "10-19", s.url("/big.bin")});
  // This call goes to curl() directly, without "-i", so the output is the body alone: ten bytes
  // from offset 10.
  EXPECT_EQ(tool.out, big.substr(10, 10));
  // curl_get sees "-I" among the extra arguments and parses the answer as having no body. The
  // length stays that of the whole file, 300 * 1024 = 307200.
  auto head = curl_get(s.url("/big.bin"), {"-I", "-H", "Range: bytes=0-9"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "307200");
}

TEST(StaticOptions, IndexFileForPathsEndingInSlash) {
  TempDir dir;
  dir.write("docs/index.html", "docs index");
  dir.write("index.html", "disk root");
  ExServer s(dir.path(), "index=index.html");
  // The root now has an index both on disk and as a virtual file. The virtual one must win for
  // "/", while "/docs/" falls through to the disk.
  s.add("/index.html", "virtual root");
  const std::pair<const char*, const char*> cases[] = {
      {"/", "virtual root"}, {"/docs/", "docs index"}, {"/docs/index.html", "docs index"}};
  for (const auto& [path, body] : cases) {
    auto r = curl_get(s.url(path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, body) << path;
  }
  auto no_slash = curl_get(s.url("/docs"));
  ASSERT_TRUE(no_slash);
  EXPECT_EQ(no_slash->status, 404);  // a directory without its slash, as before
  ExServer plain(dir.path(), "");
  auto root = curl_get(plain.url("/"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);
}

TEST(StaticOptions, HeaderTimeoutClosesASlowHeadAndAnIdleKeepAlive) {
  ExServer s(std::nullopt, "header_timeout_ms=300");
  s.add("/a.txt", "a");
  // Half a head, then nothing: closed without an answer.
  auto start = std::chrono::steady_clock::now();
  Socket slow = connect_to(s.port);
  // The blank line that would end the head is missing, so the server is still waiting for headers
  // when the limit runs out.
  ASSERT_TRUE(send_all(slow.fd(), "GET /a.txt HTTP/1.1\r\nHost: t\r\n"));
  bool eof = false;
  EXPECT_EQ(recv_to_end(slow.fd(), &eof), "");
  EXPECT_TRUE(eof);
  // The clock was started before connecting, so time spent on the connection can only add to the
  // measured span and the full 300 ms can be demanded.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A whole head in time is answered; the wait for the next one is limited as well.
  Socket kept = connect_to(s.port);
  ASSERT_TRUE(send_all(kept.fd(), "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Reading to the end returns the one answer and then waits for the server to close; the client
  // never asked for that, so the close comes from the time limit.
  std::string got = recv_to_end(kept.fd(), &eof);
  EXPECT_TRUE(eof);
  auto responses = parse_responses(got);
  ASSERT_EQ(responses.size(), 1u) << got;
  EXPECT_EQ(responses[0].body, "a");
}

TEST(StaticOptions, IdleTimeoutClosesASilentConnection) {
  ExServer s(std::nullopt, "idle_timeout_ms=300");
  Socket idle = connect_to(s.port);
  ASSERT_TRUE(idle.valid());
  // The clock starts after the connection is made, when the server's own limit may already be
  // running. The check below therefore accepts 250 ms for a limit of 300.
  auto start = std::chrono::steady_clock::now();
  bool eof = false;
  EXPECT_EQ(recv_to_end(idle.fd(), &eof), "");
  EXPECT_TRUE(eof);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(ServerOptions, BadOptionsOpenNothing) {
  ::SarvikContext* ctx = sarvik_init();
  struct Case {
    SarvikHandle h;
    const char* error;
  };
  // A refused option still yields a handle, and the failure shows as its error status and text. An
  // option that the kind of server does not take is reported by name, as with "keep_alive"; a
  // known one with a bad value is reported whole, as with "cache=yes".
  const Case cases[] = {
      {sarvik_serve_http_ex(ctx, "127.0.0.1:0", "keep_alive=on"), "Invalid option: keep_alive"},
      {sarvik_serve_static_http_ex(ctx, "127.0.0.1:0", ".", "index=../x"),
       "Invalid option: index=../x"},
      {sarvik_serve_static_http_ex(ctx, "127.0.0.1:0", ".", "cache=yes"),
       "Invalid option: cache=yes"},
      {sarvik_serve_dynamic_http_ex(ctx, "127.0.0.1:0", "content_types=on"),
       "Invalid option: content_types"},
      {sarvik_serve_dynamic_http_ex(ctx, "127.0.0.1:0", "keep_alive=maybe"),
       "Invalid option: keep_alive=maybe"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(poll_until(ctx, c.h, SARVIK_STATUS_ERROR), SARVIK_STATUS_ERROR);
    EXPECT_EQ(slot(ctx, c.h), c.error);
    // No local address means that no listening socket was opened. The null buffer of size 0 asks
    // for the length alone.
    EXPECT_EQ(sarvik_get_local_address(ctx, c.h, nullptr, 0), 0u);
  }
  sarvik_shutdown(ctx);
}

// The dynamic server's options, with the test as its host.
class DynamicEx {
 public:
  // Learns the port from the handle and makes no probe connection, so the first client that
  // next_client() returns is the test's own.
  explicit DynamicEx(const std::string& options) {
    ctx = sarvik_init();
    handle = sarvik_serve_dynamic_http_ex(ctx, "127.0.0.1:0", options.c_str());
    port = ExServer::wait_port(ctx, handle);
  }
  ~DynamicEx() { sarvik_shutdown(ctx); }
  SarvikHandle next_client() {
    if (poll_until(ctx, handle, SARVIK_STATUS_OPEN_NEW_CLIENT) != SARVIK_STATUS_OPEN_NEW_CLIENT) {
      return SARVIK_INVALID_HANDLE;
    }
    return sarvik_get_connected_client_handle(ctx, handle);
  }
  // The host answers in three messages, in this order: status, headers, body. The body goes out as
  // a C string, so it must not contain a NUL.
  void answer(SarvikHandle client, const std::string& body) {
    sarvik_send(ctx, client, "200");
    sarvik_send(ctx, client, "");
    sarvik_send(ctx, client, body.c_str());
  }
  // Takes the three messages of the next request.
  bool take_request(SarvikHandle client) {
    // Line, headers and body arrive as separate events even for a GET, and all three must be taken
    // before the next request's events can be told apart. Their text is dropped; false means the
    // socket ended or the wait ran out first.
    for (int i = 0; i < 3; ++i) {
      if (next_event(ctx, client) != SARVIK_STATUS_OPEN_HAS_DATA) return false;
    }
    return true;
  }
  ::SarvikContext* ctx = nullptr;
  SarvikHandle handle = SARVIK_INVALID_HANDLE;
  std::uint16_t port = 0;
};

TEST(DynamicOptions, KeepAliveOffAndOn) {
  for (bool keep : {false, true}) {
    DynamicEx s(keep ? "keep_alive=on" : "keep_alive=off");
    ASSERT_NE(s.port, 0);
    Socket c = connect_to(s.port);
    // The request has no Connection header, and HTTP/1.1 connections persist by default, so the
    // option alone decides what happens after the answer.
    ASSERT_TRUE(send_all(c.fd(), "GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    SarvikHandle client = s.next_client();
    ASSERT_TRUE(s.take_request(client));
    s.answer(client, "one");
    if (keep) {
      // The connection stays: a second request on it is answered too.
      auto first = read_responses(c.fd(), 1);
      ASSERT_EQ(first.size(), 1u);
      EXPECT_EQ(first[0].body, "one");
      // Persistence is the default in HTTP/1.1, so the server does not announce it.
      EXPECT_FALSE(first[0].header("connection"));
      ASSERT_TRUE(send_all(c.fd(), "GET /y HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
      // The second request arrives on the same client handle; calling next_client() here would
      // wait for a connection that never comes.
      ASSERT_TRUE(s.take_request(client));
      s.answer(client, "two");
    }
    // Without keep-alive the first answer says close and ends the connection; with it, the
    // second does, as its request asked.
    bool eof = false;
    std::string rest = recv_to_end(c.fd(), &eof);
    EXPECT_TRUE(eof);
    auto responses = parse_responses(rest);
    // One response in both rounds: with keep-alive the first was already read above, so just the
    // second is left in the stream.
    ASSERT_EQ(responses.size(), 1u) << rest;
    EXPECT_EQ(responses[0].body, keep ? "two" : "one");
    EXPECT_EQ(responses[0].header("connection"), "close");
  }
}

TEST(DynamicOptions, IdleTimeoutEndsTheClientSocketButNotWhileTheHostAnswers) {
  DynamicEx s("idle_timeout_ms=300");
  Socket c = connect_to(s.port);
  ASSERT_TRUE(send_all(c.fd(), "GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  SarvikHandle client = s.next_client();
  ASSERT_TRUE(s.take_request(client));
  // The host takes three limits to answer: the connection waits for it.
  std::this_thread::sleep_for(900ms);
  s.answer(client, "late");
  // Reads a single response and not to the end, since the connection is still open and its idle
  // time is only now starting to count.
  auto got = read_responses(c.fd(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "late");
  // Then silence: the client socket ends with "Timed out" and the client sees the end.
  ASSERT_EQ(poll_until(s.ctx, client, SARVIK_STATUS_ERROR), SARVIK_STATUS_ERROR);
  EXPECT_EQ(slot(s.ctx, client), "Timed out");
  EXPECT_EQ(sarvik_get_error_kind(s.ctx, client), SARVIK_ERROR_TIMEOUT);
  bool eof = false;
  // The bytes are ignored here; what matters is that the stream ends.
  recv_to_end(c.fd(), &eof);
  EXPECT_TRUE(eof);
}

}  // namespace

namespace {

TEST(DynamicOptions, HeaderTimeoutClosesTheClientSocket) {
  DynamicEx s("header_timeout_ms=300");
  Socket c = connect_to(s.port);
  ASSERT_TRUE(send_all(c.fd(), "GET /x HTTP/1.1\r\nHost:"));
  // A client handle appears as soon as the connection is accepted, before its head is complete, so
  // the host has a socket to close even though no request came.
  SarvikHandle client = s.next_client();
  ASSERT_NE(client, SARVIK_INVALID_HANDLE);
  // No request reached the host; the socket just ends.
  EXPECT_EQ(next_event(s.ctx, client), SARVIK_STATUS_CLOSED);
  bool eof = false;
  EXPECT_EQ(recv_to_end(c.fd(), &eof), "");
  EXPECT_TRUE(eof);
}

}  // namespace
