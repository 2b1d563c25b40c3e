#pragma once
// Which proxy a request uses, from the environment: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and
// NO_PROXY, each in upper or lower case (the upper-case name first). The plain-http variables are
// ignored when REQUEST_METHOD is set: a CGI script gets its request's "Proxy:" header as
// HTTP_PROXY, which must not decide where its own requests go.

#include <functional>
#include <string>
#include <string_view>

namespace sarvik::httpfuncs::client {

struct ProxyEnv {
  std::string http;      // for http URLs; empty when unset
  std::string https;     // for https URLs
  std::string all;       // for either, when the scheme's own is unset
  std::string no_proxy;  // curl's NOPROXY list
};

using Getenv = std::function<const char*(const char*)>;

ProxyEnv read_proxy_env(const Getenv& getenv);
ProxyEnv read_proxy_env();

// The proxy for a URL of `scheme` ("http" or "https"); empty for none.
const std::string& proxy_for(const ProxyEnv& env, std::string_view scheme);

}  // namespace sarvik::httpfuncs::client
