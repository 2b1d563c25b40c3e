#pragma once
// Checks a request URL before curl sees it: it must be absolute and http or https. The
// serialised form is what goes to curl and into error texts.

#include <string>
#include <string_view>
#include <variant>

namespace sarvik::http {

struct RequestUrl {
  std::string href;    // serialised URL; may hold userinfo (curl sends it as basic auth)
  std::string scheme;  // "http" or "https"
  std::string host;    // as in the URL: a name, an IPv4 address or a bracketed IPv6 address
  unsigned port = 0;   // the explicit port, or the scheme's default
};

struct UrlProblem {
  std::string href;  // the serialised URL when it parsed (scheme not allowed), else empty
  std::string cause;
};

// The URL, or what is wrong with it: a text that does not parse as an absolute URL, or a
// scheme other than http and https ("URL scheme is not allowed").
std::variant<RequestUrl, UrlProblem> parse_request_url(std::string_view text);

}  // namespace sarvik::http
