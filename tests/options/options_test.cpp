/*
 * Checks how parse_options turns key=value lines into an Options value or, when a line is refused,
 * into one error message. Two tables drive it with every key permitted: the first passes each
 * parsed result to a check of its own, the second compares the exact error text. A last test
 * narrows the permitted set to show that a known key can still be refused. Each case parses its
 * own text, so no state carries over from one to the next.
 */
#include "context/options.h"

#include <gtest/gtest.h>

namespace {

using namespace sarvik;
using namespace std::chrono_literals;

// Every key, so that the table below checks values and lines rather than key sets.
constexpr OptionSet kAll = {
    OptionKey::ConnectTimeout, OptionKey::IdleTimeout,     OptionKey::HeaderTimeout,
    OptionKey::Header,         OptionKey::Protocol,        OptionKey::MaxMessageBytes,
    OptionKey::Nodelay,        OptionKey::KeepAlive,       OptionKey::ContentTypes,
    OptionKey::Cache,          OptionKey::Ranges,          OptionKey::Index,
    OptionKey::BodyOnly,       OptionKey::Timeout,         OptionKey::MaxBodyBytes,
    OptionKey::MaxRedirects,   OptionKey::TlsCert,         OptionKey::TlsKey,
    OptionKey::Compression, OptionKey::ReusePort};

// The limits used here pair with the table of refusals below, which holds the first value past
// several of them. A new limit needs a case in both.
TEST(ParseOptions, AcceptedTexts) {
  struct Case {
    const char* what;
    std::string text;
    // A plain function pointer, so the lambdas in the table cannot capture anything: a check sees
    // only the Options it is given.
    void (*check)(const Options&);
  };
  const Case cases[] = {
      {"empty text keeps every default", "",
       [](const Options& o) {
         // A timeout that was not given stays unset, which differs from a given zero; the zero
         // case below relies on this.
         EXPECT_FALSE(o.connect_timeout);
         EXPECT_FALSE(o.idle_timeout);
         EXPECT_TRUE(o.headers.empty());
         EXPECT_FALSE(o.nodelay);
         EXPECT_FALSE(o.keep_alive);
         EXPECT_FALSE(o.index);
         EXPECT_FALSE(o.max_message_bytes);
         EXPECT_FALSE(o.reuse_port);
       }},
      {"blank lines, CRLF and blanks around key and value", "\n  connect_timeout_ms = 5000 \r\n\n",
       [](const Options& o) { EXPECT_EQ(o.connect_timeout, 5000ms); }},
      {"the issue's example",
       "header=Authorization: Bearer x\nprotocol=chat\nconnect_timeout_ms=5000",
       [](const Options& o) {
         EXPECT_EQ(o.headers, std::vector<std::string>{"Authorization: Bearer x"});
         EXPECT_EQ(o.protocols, std::vector<std::string>{"chat"});
         EXPECT_EQ(o.connect_timeout, 5000ms);
       }},
      {"repeatable keys keep their order",
       "protocol=b\nprotocol=a\nheader=X-One:1\nheader=Cookie:  k=v; j=w  ",
       [](const Options& o) {
         // The values are deliberately out of alphabetical order, so sorting them would fail here
         // as surely as losing one.
         EXPECT_EQ(o.protocols, (std::vector<std::string>{"b", "a"}));
         // Headers are stored in one form, name, colon, one blank, value: "X-One:1" gains a blank,
         // while "Cookie:  k=v; j=w  " loses the extra ones. The equals signs inside the value
         // survive because only the first one on the line ends the key.
         EXPECT_EQ(o.headers, (std::vector<std::string>{"X-One: 1", "Cookie: k=v; j=w"}));
       }},
      {"an empty header value", "header=X-Empty:",
       [](const Options& o) { EXPECT_EQ(o.headers, std::vector<std::string>{"X-Empty: "}); }},
      {"zero is no limit", "idle_timeout_ms=0\nheader_timeout_ms=0",
       [](const Options& o) {
         // Zero is stored as a value, and limit_of is what turns it into "no limit". Code that
         // reads the field directly would see a timeout of 0 ms.
         EXPECT_EQ(o.idle_timeout, 0ms);
         EXPECT_FALSE(limit_of(o.idle_timeout));
         EXPECT_EQ(limit_of(o.header_timeout), std::nullopt);
       }},
      {"largest values", "timeout_ms=2147483647\nmax_body_bytes=4294967295\nmax_redirects=100",
       [](const Options& o) {
         // 2147483647 is 2^31 - 1 and 4294967295 is 2^32 - 1. One more in either case, or 101
         // redirects, is refused in the table below.
         EXPECT_EQ(o.timeout, 2147483647ms);
         EXPECT_EQ(o.max_body_bytes, 4294967295u);
         EXPECT_EQ(o.max_redirects, 100u);
       }},
      {"switches on and off",
       "nodelay=on\nkeep_alive=off\ncontent_types=on\ncache=on\nranges=on\nbody_only=on\n"
       "compression=on",
       [](const Options& o) {
         EXPECT_TRUE(o.nodelay);
         EXPECT_EQ(o.keep_alive, false);
         EXPECT_TRUE(o.content_types && o.cache && o.ranges && o.body_only && o.compression);
       }},
      {"compression off", "compression=off",
       [](const Options& o) { EXPECT_FALSE(o.compression); }},
      {"index and max_message_bytes", "index=index.html\nmax_message_bytes=1",
       [](const Options& o) {
         EXPECT_EQ(o.index, "index.html");
         // One is the smallest size accepted: unlike the timeouts, this key refuses zero.
         EXPECT_EQ(o.max_message_bytes, 1u);
       }},
      {"reuse_port on", "reuse_port=on", [](const Options& o) { EXPECT_TRUE(o.reuse_port); }},
      {"reuse_port off", "reuse_port=off", [](const Options& o) { EXPECT_FALSE(o.reuse_port); }},
      {"zero redirects", "max_redirects=0",
       [](const Options& o) { EXPECT_EQ(o.max_redirects, 0u); }},
      {"certificate and key, paths taken as written", "tls_key = keys/k ey.pem\ntls_cert=/c.pem",
       [](const Options& o) {
         // The key comes before the certificate in this text, so the pair can only be judged once
         // all lines are read. Blanks around the equals sign go, but the one inside "k ey.pem"
         // stays.
         EXPECT_EQ(o.tls_cert, "/c.pem");
         EXPECT_EQ(o.tls_key, "keys/k ey.pem");
       }},
      {"no TLS by default", "nodelay=on",
       [](const Options& o) { EXPECT_FALSE(o.tls_cert || o.tls_key); }},
  };
  for (const Case& c : cases) {
    auto r = parse_options(c.text, kAll);
    // Must be an ASSERT: the next line dereferences the result, which holds no options after an
    // error. A failure therefore also skips the remaining cases.
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.message();
    c.check(*r);
  }
}

TEST(ParseOptions, RejectedTexts) {
  struct Case {
    const char* what;
    std::string text;
    // The whole message, compared exactly. A bad value is usually reported with its line, an
    // unknown key by the key alone, and a bad header by no more than its name, so that a
    // credential in the value does not reach the message.
    std::string error;
  };
  // Good lines before a bad one do not rescue the text. For a repeated key the later line is
  // reported, even when it repeats the same value, as with reuse_port.
  const Case cases[] = {
      {"unknown key", "nodelay=on\nconect_timeout_ms=5", "Invalid option: conect_timeout_ms"},
      {"no equals sign", "nodelay", "Invalid option: nodelay"},
      {"empty key", "=5", "Invalid option: =5"},
      {"keys are case-sensitive", "NODELAY=on", "Invalid option: NODELAY"},
      {"not a number", "connect_timeout_ms=5s", "Invalid option: connect_timeout_ms=5s"},
      {"negative", "idle_timeout_ms=-1", "Invalid option: idle_timeout_ms=-1"},
      {"plus sign", "idle_timeout_ms=+1", "Invalid option: idle_timeout_ms=+1"},
      {"empty number", "timeout_ms=", "Invalid option: timeout_ms="},
      {"beyond 31 bits", "timeout_ms=2147483648", "Invalid option: timeout_ms=2147483648"},
      {"far beyond 64 bits", "timeout_ms=99999999999999999999999",
       "Invalid option: timeout_ms=99999999999999999999999"},
      {"zero bytes", "max_message_bytes=0", "Invalid option: max_message_bytes=0"},
      {"beyond 32 bits", "max_body_bytes=4294967296", "Invalid option: max_body_bytes=4294967296"},
      {"too many redirects", "max_redirects=101", "Invalid option: max_redirects=101"},
      {"switch other than on/off", "nodelay=true", "Invalid option: nodelay=true"},
      {"switch in capitals", "cache=ON", "Invalid option: cache=ON"},
      {"compression by another name", "compression=deflate", "Invalid option: compression=deflate"},
      {"reuse_port as a number", "reuse_port=1", "Invalid option: reuse_port=1"},
      {"reuse_port twice", "reuse_port=on\nreuse_port=on", "Invalid option: reuse_port=on"},
      {"repeated single key", "nodelay=on\nnodelay=off", "Invalid option: nodelay=off"},
      {"header without colon keeps its value out", "header=Bearer secret", "Invalid option: header"},
      {"header with a bad name names only the name", "header=Bad Name: secret",
       "Invalid option: header=Bad Name"},
      {"header with a control byte", std::string("header=X-A: a\x01z"), "Invalid option: header=X-A"},
      {"header of the handshake", "header=Sec-WebSocket-Key: abc",
       "Invalid option: header=Sec-WebSocket-Key"},
      {"host header", "header=host: evil", "Invalid option: header=host"},
      {"protocol with a blank", "protocol=a b", "Invalid option: protocol=a b"},
      {"empty protocol", "protocol=", "Invalid option: protocol="},
      {"index with a slash", "index=a/index.html", "Invalid option: index=a/index.html"},
      {"index dot-dot", "index=..", "Invalid option: index=.."},
      {"empty index", "index=", "Invalid option: index="},
      {"certificate without key", "tls_cert=c.pem", "Invalid option: tls_cert without tls_key"},
      {"key without certificate", "nodelay=on\ntls_key=k.pem",
       "Invalid option: tls_key without tls_cert"},
      {"empty certificate path", "tls_cert=\ntls_key=k.pem", "Invalid option: tls_cert="},
      {"repeated key path", "tls_cert=c.pem\ntls_key=a\ntls_key=b", "Invalid option: tls_key=b"},
  };
  for (const Case& c : cases) {
    auto r = parse_options(c.text, kAll);
    // Stops here if the text was accepted, since there would be no error message to compare.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.message(), c.error) << c.what;
  }
}

TEST(ParseOptions, KeysOfAnotherKindAreRefused) {
  // A small set standing for one kind of socket; parse_options takes the permitted keys from its
  // caller.
  constexpr OptionSet tcp_client = {OptionKey::ConnectTimeout, OptionKey::IdleTimeout,
                                    OptionKey::Nodelay};
  // Shows that the set does admit its own keys, so the refusals below come from the keys left out
  // of it.
  EXPECT_TRUE(parse_options("nodelay=on\nconnect_timeout_ms=10", tcp_client).ok());
  auto r = parse_options("nodelay=on\nindex=index.html", tcp_client);
  ASSERT_FALSE(r.ok());
  // The same value passes when every key is permitted. The message has the form used for an
  // unknown key: the key without its value.
  EXPECT_EQ(r.message(), "Invalid option: index");
  // The key is refused before its value is looked at.
  r = parse_options("header=Bearer x", tcp_client);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Invalid option: header");
  // Only the servers take a certificate.
  r = parse_options("tls_cert=c.pem\ntls_key=k.pem", tcp_client);
  ASSERT_FALSE(r.ok());
  // Both halves of the pair are given, so a missing partner cannot be the reason. The first
  // refused line decides the message, hence tls_cert and not tls_key.
  EXPECT_EQ(r.message(), "Invalid option: tls_cert");
}

}  // namespace
