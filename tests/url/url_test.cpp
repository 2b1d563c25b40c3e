// What the WebSocket and HTTP clients read from a parsed URL.
#include "context/url/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using sarvik::url::HostKind;
using sarvik::url::parse;
using sarvik::url::redact_password;

struct AccessorCase {
  std::string_view input;
  std::string_view scheme;
  HostKind kind;
  std::string_view host_address;
  std::optional<std::uint16_t> port;  // port_number()
  std::optional<std::uint16_t> port_or_default;
  std::string_view path_and_query;
};

const AccessorCase kAccessorCases[] = {
    {"wss://Example.COM/chat?room=1#top", "wss", HostKind::domain, "example.com", std::nullopt, 443,
     "/chat?room=1"},
    {"ws://[::1]:9001", "ws", HostKind::ipv6, "::1", 9001, 9001, "/"},
    {"ws://127.0.0.1:80/x", "ws", HostKind::ipv4, "127.0.0.1", std::nullopt, 80, "/x"},
    {"HTTP://0x7f.1/a b", "http", HostKind::ipv4, "127.0.0.1", std::nullopt, 80, "/a%20b"},
    {"https://user:pw@h:8443?q", "https", HostKind::domain, "h", 8443, 8443, "/?q"},
    {"ftp://h/", "ftp", HostKind::domain, "h", std::nullopt, 21, "/"},
    {"sc://h:0/p", "sc", HostKind::opaque, "h", 0, 0, "/p"},
    {"sc://h/p", "sc", HostKind::opaque, "h", std::nullopt, std::nullopt, "/p"},
    {"file:///etc/hosts", "file", HostKind::empty, "", std::nullopt, std::nullopt, "/etc/hosts"},
    {"mailto:a@b?subject=x", "mailto", HostKind::none, "", std::nullopt, std::nullopt,
     "a@b?subject=x"},
};

TEST(UrlAccessors, GiveHostPortAndRequestTarget) {
  for (const auto& c : kAccessorCases) {
    SCOPED_TRACE(c.input);
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok());
    const auto& u = r.value();
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.host_kind(), c.kind);
    EXPECT_EQ(u.host_address(), c.host_address);
    EXPECT_EQ(u.port_number(), c.port);
    EXPECT_EQ(u.port_or_default(), c.port_or_default);
    EXPECT_EQ(u.path_and_query(), c.path_and_query);
  }
}

TEST(UrlAccessors, OpaquePathAndSpecialness) {
  auto mail = parse("mailto:a@b").value();
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_FALSE(mail.is_special());
  auto web = parse("https://h/").value();
  EXPECT_FALSE(web.has_opaque_path());
  EXPECT_TRUE(web.is_special());
}

TEST(UrlAccessors, ParsedAgainstABase) {
  auto base = parse("http://h:81/a/b/c?x#y").value();
  struct {
    std::string_view input;
    std::string_view href;
  } cases[] = {
      {"../d?q", "http://h:81/a/d?q"}, {"?z", "http://h:81/a/b/c?z"},
      {"#f", "http://h:81/a/b/c?x#f"}, {"", "http://h:81/a/b/c?x"},
      {"//other/p", "http://other/p"}, {"/root", "http://h:81/root"},
      {"wss://w/", "wss://w/"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input, &base);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(r.value().href(), c.href) << c.input;
  }
}

// International domains as browsers write them: UTS #46 keeps symbols and ASCII punctuation next
// to non-ASCII text, and neither hyphens nor lengths are checked. The A-labels come from Python's
// punycode codec.
TEST(UrlHosts, InternationalDomainsTakeTheirALabels) {
  struct {
    std::string_view input;
    std::string_view host;
  } cases[] = {
      {"ws://\u2603.invalid/", "xn--n3h.invalid"},     // U+2603 SNOWMAN
      {"ws://i\u2764.invalid/", "xn--i-7iq.invalid"},  // U+2764 HEAVY BLACK HEART
      {"http://\u00e9~x.com/", "xn--~x-9ia.com"},
      {"http://a\u2020b.com/", "xn--ab-82t.com"},  // U+2020 DAGGER
      {"http://x!y\u00e9.com/", "xn--x!y-dma.com"},
      {"http://\u00e9_.com/", "xn--_-9fa.com"},
      {"https://B\u00fcCHER.de:8443/", "xn--bcher-kva.de:8443"},
      {"http://-\u00e9-.com/", "xn-----bja.com"},      // hyphens at both ends
      {"http://ab--\u00e9.com/", "xn--ab---epa.com"},  // hyphens in the third and fourth place
      {"http://\u00e9\u3002com/", "xn--9ca.com"},      // U+3002 IDEOGRAPHIC FULL STOP
      {"http://a..\u00e9/", "a..xn--9ca"},             // an empty label
      {"http://\u00e9./", "xn--9ca."},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << sarvik::url::to_string(r.error());
    EXPECT_EQ(r.value().host(), c.host) << c.input;
    EXPECT_EQ(r.value().host_kind(), HostKind::domain) << c.input;
  }
}

TEST(UrlHosts, LabelsAndDomainsLongerThanDnsAllowsAreKept) {
  // 70 times U+00E9 is a label of 74 ASCII characters; U+3300 SQUARE APAATO maps to four
  // katakana, so 300 of its labels grow from 1,200 bytes to 4,200.
  std::string label;
  for (int i = 0; i < 70; ++i) label += "\u00e9";
  auto r = parse("http://" + label + ".com/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().host(), "xn--9ca" + std::string(69, 'a') + ".com");

  std::string domain, want;
  for (int i = 0; i < 300; ++i) {
    domain += "\u3300.";
    want += "xn--cckzd0a3n.";
  }
  auto d = sarvik::url::domain_to_ascii(domain);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), want);
}

TEST(UrlHosts, ParsedFromManyThreadsAtOnce) {
  // The UTS #46 processor is shared by every thread.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = parse("ws://i\u2764.invalid/");
        if (!r || r.value().host() != "xn--i-7iq.invalid") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RedactPassword, HidesOnlyThePasswordOfTheUserinfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://user:secret@host/p", "ws://user:***@host/p"},
      {"wss://user:se:cret@host:9/p?q#f", "wss://user:***@host:9/p?q#f"},
      {"https://user:s:e@c@host:8443/?q=a:b@c", "https://user:***@host:8443/?q=a:b@c"},
      {"ws://us@er:pa@ss@host/", "ws://us@er:***@host/"},
      {"http:user:pw@host", "http:user:***@host"},  // text that is no valid URL yet
      {"ws:\\\\user:secret@host", "ws:\\\\user:***@host"},
      {"ws://user:secret@[::1/", "ws://user:***@[::1/"},
      {"ws://user@host/", "ws://user@host/"},
      {"ws://user:@host/", "ws://user:@host/"},
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"ws://host:80/a:b@c", "ws://host:80/a:b@c"},
      {"ws://host/?a:b@c", "ws://host/?a:b@c"},
      {"/just/a/path", "/just/a/path"},
      {"example.com", "example.com"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(redact_password(in), out) << in;
}

}  // namespace
