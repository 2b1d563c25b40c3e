#pragma once
// Checks a request URL before curl sees it: it must be absolute and http or https. The
// serialised form is what goes to curl and into error texts.

#include <string>
#include <string_view>

#include "context/result.h"
#include "context/url/url.h"

namespace sarvik::httpfuncs::client {

struct UrlProblem {
  std::string href;  // the serialised URL when it parsed (scheme not allowed), else empty
  std::string cause;
};

// The URL, or what is wrong with it: a text that does not parse as a URL (relative to `base`
// when one is given), or a scheme other than http and https ("URL scheme is not allowed").
Result<url::Url, UrlProblem> parse_request_url(std::string_view text,
                                               const url::Url* base = nullptr);

}  // namespace sarvik::httpfuncs::client
