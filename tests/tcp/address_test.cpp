// Address texts: what the parser accepts and refuses, how endpoints render, and name resolution
// on the reactor.

#include "context/address.h"

#include <gtest/gtest.h>

#include <functional>

#include "context/context.h"
#include "lib/c_context.h"
#include "support/host.h"

namespace {

using namespace sarvik;
using namespace sarvik::test;
namespace ip = boost::asio::ip;

// One row of the accepted table: the text given, then what parsing must yield. `host` is expected
// without its brackets, and `literal` says only whether an IP address was recognised, not which
// one.
struct Accepted_ {
  const char* text;
  const char* host;
  std::uint16_t port;
  bool literal;
};

TEST(ParseAddress, AcceptedForms) {
  const Accepted_ cases[] = {
      {"127.0.0.1:80", "127.0.0.1", 80, true},
      {"0.0.0.0:0", "0.0.0.0", 0, true},
      {"[::1]:80", "::1", 80, true},
      {"[::]:65535", "::", 65535, true},
      {"[::ffff:127.0.0.1]:8080", "::ffff:127.0.0.1", 8080, true},
      {"[fe80::1%1]:443", "fe80::1%1", 443, true},
      {"localhost:80", "localhost", 80, false},
      {"example.invalid:0080", "example.invalid", 80, false},
      // Not a dotted quad: left to the resolver, which has its own rules for such forms.
      {"1.2.3:80", "1.2.3", 80, false},
  };
  // Leading zeros in a port are dropped, so "0080" gives 80, and an IPv6 zone such as "%1" stays
  // part of the host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_address(c.text);
    // ASSERT rather than EXPECT because the lines below dereference the result; a refused row
    // therefore ends the whole test, and later rows are not tried.
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->literal.has_value(), c.literal);
  }
}

// The message tells which half was at fault: a missing port separator, an empty host, or misused
// brackets or colons give the address error, while a usable host followed by a bad port gives the
// port error. The longest port is 2^64 + 80, which would pass as 80 if the parser let a 64-bit
// value wrap.
TEST(ParseAddress, RefusedForms) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"", kInvalidSocketAddress},
      {"localhost", kInvalidSocketAddress},
      {"127.0.0.1", kInvalidSocketAddress},
      {":80", kInvalidSocketAddress},
      {":", kInvalidSocketAddress},
      {"::1", kInvalidSocketAddress},
      {"::1:80", kInvalidSocketAddress},
      {"fe80::1:80", kInvalidSocketAddress},
      {"a:b:80", kInvalidSocketAddress},
      {"[::1]", kInvalidSocketAddress},
      {"[::1]80", kInvalidSocketAddress},
      {"[::1:80", kInvalidSocketAddress},
      {"[]:80", kInvalidSocketAddress},
      {"[127.0.0.1]:80", kInvalidSocketAddress},
      {"[localhost]:80", kInvalidSocketAddress},
      {"host:", kInvalidPortValue},
      {"host:99999", kInvalidPortValue},
      {"host:65536", kInvalidPortValue},
      {"host:-1", kInvalidPortValue},
      {"host:+80", kInvalidPortValue},
      {"host: 80", kInvalidPortValue},
      {"host:80 ", kInvalidPortValue},
      {"host:0x50", kInvalidPortValue},
      {"127.0.0.1:8o", kInvalidPortValue},
      {"host:18446744073709551696", kInvalidPortValue},
      {"[::1]:", kInvalidPortValue},
      {"[::1]:http", kInvalidPortValue},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_address(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.message(), want);
  }
}

// An IPv4-mapped address is still IPv6, so it keeps its brackets.
TEST(AddressText, BracketsOnlyForIpv6) {
  EXPECT_EQ(address_text({ip::make_address("127.0.0.1"), 50432}), "127.0.0.1:50432");
  EXPECT_EQ(address_text({ip::make_address("::1"), 50432}), "[::1]:50432");
  EXPECT_EQ(address_text({ip::make_address("::ffff:10.0.0.1"), 1}), "[::ffff:10.0.0.1]:1");
}

// Both parameters are taken by value so that the coroutine's frame owns them while it is suspended
// in `body`.
boost::asio::awaitable<void> report(ReactorChannels ch,
                                    std::function<boost::asio::awaitable<std::string>()> body) {
  std::string out = co_await body();
  (void)ch.tx.send(Text{std::move(out)});
}

// Runs `body` as a task on a context's reactor and returns the text it produces.
std::string on_reactor(std::function<boost::asio::awaitable<std::string>()> body) {
  ::SarvikContext* c = sarvik_init();
  sarvik::SarvikContext& ctx = *c;
  // The lambda is no coroutine itself: it copies `body` into the frame of `report`, so nothing
  // refers back to the lambda once it has returned.
  SocketHandle h =
      ctx.open_socket([body](ReactorChannels ch) { return report(std::move(ch), body); });
  std::string out;
  // When no data arrives, `out` stays empty, so callers read an empty result as failure; the
  // context is shut down either way.
  if (poll_until(c, h.to_u64(), SARVIK_STATUS_OPEN_HAS_DATA) == SARVIK_STATUS_OPEN_HAS_DATA) {
    out = slot(c, h.to_u64());
  }
  sarvik_shutdown(c);
  return out;
}

// Gives the endpoints joined by commas, or "error: " and the message, so that one string carries
// either outcome back to the test. `text` is by value because the callers pass a temporary.
boost::asio::awaitable<std::string> resolved_text(std::string text) {
  auto r = co_await resolve_address(text);
  if (!r) co_return "error: " + r.message();
  std::string out;
  for (const auto& ep : *r) {
    if (!out.empty()) out += ",";
    out += address_text(ep);
  }
  co_return out;
}

TEST(ResolveAddress, LiteralsNeedNoResolver) {
  EXPECT_EQ(on_reactor([] { return resolved_text("[::1]:9"); }), "[::1]:9");
  EXPECT_EQ(on_reactor([] { return resolved_text("127.0.0.1:0"); }), "127.0.0.1:0");
  EXPECT_EQ(on_reactor([] { return resolved_text("::1:80"); }), "error: invalid socket address");
}

// The resolver may give either loopback address or both, in any order, so each entry is checked on
// its own.
TEST(ResolveAddress, LocalhostResolvesToLoopbackOnly) {
  std::string out = on_reactor([] { return resolved_text("localhost:8080"); });
  ASSERT_FALSE(out.empty());
  ASSERT_FALSE(out.starts_with("error")) << out;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find(',', start);
    std::string one = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_TRUE(one == "127.0.0.1:8080" || one == "[::1]:8080") << one;
    start = end == std::string::npos ? out.size() : end + 1;
  }
}

}  // namespace
