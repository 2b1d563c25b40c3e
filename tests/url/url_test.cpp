// What the WebSocket and HTTP clients read from a parsed URL.
#include "context/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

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
