// Which error text each kind of malformed URL gets.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <string_view>

#include "context/url/url.h"

namespace {

using sarvik::url::parse;

struct ErrorCase {
  std::string_view input;
  std::string_view base;  // "" for none
  std::string_view text;
};

const ErrorCase kErrorCases[] = {
    {"http://", "", "empty host"},
    {"https://?q", "", "empty host"},
    {"http://user:pass@/", "", "empty host"},
    {"http://:8080/", "", "empty host"},
    {"sc://@/x", "", "empty host"},
    {"sc://:1/", "", "empty host"},
    {"http://\xC2\xAD/", "", "empty host"},  // U+00AD is ignored by UTS #46, nothing is left
    {"http://\xEF\xBF\xBD.com/", "", "invalid international domain name"},      // U+FFFD
    {"http://xn--a.\xC3\x9F/", "", "invalid international domain name"},        // bad Punycode
    {"http://\xE2\x80\x8D.example/", "", "invalid international domain name"},  // ZWJ alone
    {"http://%ff/", "", "invalid international domain name"},                   // not UTF-8
    {"http://\u05d0a.com/", "", "invalid international domain name"},  // Hebrew, then Latin
    {"http://xn--xn--a--gua.\xC3\xBC/", "", "invalid international domain name"},  // to "xn--a-ä"
    {"http://xn--\xC3\xBC.com/", "", "invalid international domain name"},  // "xn--" on non-ASCII
    {"http://example.com:80a/", "", "invalid port number"},
    {"ws://example.com:65536/", "", "invalid port number"},
    {"http://example.com:99999999999999999999/", "", "invalid port number"},
    {"sc://h:-1/", "", "invalid port number"},
    {"http://1.2.3.256/", "", "invalid IPv4 address"},
    {"http://1.2.3.4.5/", "", "invalid IPv4 address"},
    {"http://0x100000000/", "", "invalid IPv4 address"},
    {"http://example.09/", "", "invalid IPv4 address"},  // ends in a number that is not octal
    {"http://[::1/", "", "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", "", "invalid IPv6 address"},
    {"http://[::1.2.3]/", "", "invalid IPv6 address"},
    {"sc://[x]/", "", "invalid IPv6 address"},
    {"http://exa mple.com/", "", "invalid domain character"},
    {"http://a%25b/", "", "invalid domain character"},  // percent-decodes to '%'
    {"http://a%00b/", "", "invalid domain character"},
    {"http://a|b.\xC3\xBC/", "", "invalid domain character"},  // caught before IDNA
    {"sc://a b/", "", "invalid domain character"},
    {"sc://a^b/", "", "invalid domain character"},
    {"file://host:80/", "", "invalid domain character"},
    {"/just/a/path", "", "relative URL without a base"},
    {"example.com", "", "relative URL without a base"},
    {"", "", "relative URL without a base"},
    {"x", "sc:opaque", "relative URL without a base"},  // a base with an opaque path
};

TEST(UrlErrors, EachFailureGetsItsText) {
  for (const auto& c : kErrorCases) {
    std::optional<sarvik::url::Url> base;
    if (!c.base.empty()) base = parse(c.base).value();
    auto r = parse(c.input, base ? &*base : nullptr);
    if (r) {
      ADD_FAILURE() << "\"" << c.input << "\" parsed as " << r.value().href();
      continue;
    }
    EXPECT_EQ(sarvik::url::text(r.error()), c.text) << "input \"" << c.input << "\"";
    EXPECT_EQ(sarvik::url::to_string(r.error()), c.text);
  }
}

TEST(UrlErrors, FourGibibytesOfInputAreRejectedUnread) {
  // A reserved, never touched mapping: parse must refuse it before reading a byte.
  const std::size_t size = std::size_t{1} << 32;
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = parse(std::string_view(static_cast<const char*>(p), size));
  munmap(p, size);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(sarvik::url::text(r.error()), "URLs more than 4 GB are not supported");
}

TEST(UrlErrors, DomainToAsciiReportsItsFailures) {
  EXPECT_EQ(sarvik::url::domain_to_ascii("a b").error(),
            sarvik::url::ParseError::invalid_domain_character);
  EXPECT_EQ(sarvik::url::domain_to_ascii("xn--a.\xC3\x9F").error(),
            sarvik::url::ParseError::invalid_international_domain_name);
  EXPECT_EQ(sarvik::url::domain_to_ascii("").error(), sarvik::url::ParseError::empty_host);
}

}  // namespace
