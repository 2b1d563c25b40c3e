/*
 * Checks, without network or process environment, how client failures are classified and worded
 * and how proxy variables are resolved. Failure tests pass literal values straight in; the proxy
 * test feeds each table row through a lookup callback, then asks for the proxy of each scheme.
 */
#include <gtest/gtest.h>

#include <map>

#include "context/httpfuncs/client/http_failure.h"
#include "context/httpfuncs/client/proxy_env.h"

namespace {

using namespace sarvik::httpfuncs::client;

TEST(FailureText, PhraseUrlAndCause) {
  // An empty URL drops the whole "for url (...)" part, not just the address inside it.
  EXPECT_EQ(failure_text({FailureKind::Builder, "", "relative URL without a base"}),
            "builder error: relative URL without a base");
  EXPECT_EQ(failure_text({FailureKind::Redirect, "http://h/", "too many redirects"}),
            "error following redirect for url (http://h/): too many redirects");
  // With an empty cause the text ends after the URL, with no trailing colon.
  EXPECT_EQ(failure_text({FailureKind::Request, "http://h/", ""}),
            "error sending request for url (http://h/)");
  EXPECT_EQ(failure_text({FailureKind::Body, "http://h/", "x"}),
            "request or response body error for url (http://h/): x");
}

TEST(FailureKind, CurlCodes) {
  EXPECT_EQ(failure_kind(CURLE_URL_MALFORMAT, false), FailureKind::Builder);
  EXPECT_EQ(failure_kind(CURLE_UNSUPPORTED_PROTOCOL, false), FailureKind::Builder);
  EXPECT_EQ(failure_kind(CURLE_TOO_MANY_REDIRECTS, false), FailureKind::Redirect);
  EXPECT_EQ(failure_kind(CURLE_COULDNT_CONNECT, false), FailureKind::Request);
  EXPECT_EQ(failure_kind(CURLE_PEER_FAILED_VERIFICATION, false), FailureKind::Request);
  // The flag decides here: the same receive error is Request with false and Body with true.
  EXPECT_EQ(failure_kind(CURLE_RECV_ERROR, false), FailureKind::Request);
  EXPECT_EQ(failure_kind(CURLE_RECV_ERROR, true), FailureKind::Body);
  EXPECT_EQ(failure_kind(CURLE_PARTIAL_FILE, true), FailureKind::Body);
}

TEST(ProxyEnv, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string http, https, no_proxy;
  };
  // An empty HTTP_PROXY falls through to http_proxy, yet an empty REQUEST_METHOD still counts as
  // set: it discards "h", so http falls back to ALL_PROXY's "a".
  const Case cases[] = {
      {{}, "", "", ""},
      {{{"HTTP_PROXY", "up"}, {"http_proxy", "low"}}, "up", "", ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "low"}}, "low", "", ""},
      {{{"HTTPS_PROXY", "s"}}, "", "s", ""},
      {{{"https_proxy", "s"}, {"ALL_PROXY", "a"}}, "a", "s", ""},
      {{{"all_proxy", "a"}, {"HTTP_PROXY", "h"}}, "h", "a", ""},
      {{{"HTTP_PROXY", "h"}, {"REQUEST_METHOD", "GET"}}, "", "", ""},
      {{{"http_proxy", "h"}, {"ALL_PROXY", "a"}, {"REQUEST_METHOD", ""}}, "a", "a", ""},
      {{{"NO_PROXY", "x"}, {"no_proxy", "y"}}, "", "", "x"},
      {{{"no_proxy", "y"}}, "", "", "y"},
  };
  for (const Case& c : cases) {
    // Null means unset, distinct from a variable set to ""; the pointers stay valid because the
    // row's map is not changed.
    ProxyEnv env = read_proxy_env([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(proxy_for(env, "http"), c.http);
    EXPECT_EQ(proxy_for(env, "https"), c.https);
    EXPECT_EQ(env.no_proxy, c.no_proxy);
  }
}

}  // namespace
