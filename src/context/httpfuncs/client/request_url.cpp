/*
 * Parsing comes first, so only a refused scheme has a serialised URL to report.
 */
#include "context/httpfuncs/client/request_url.h"

namespace sarvik::httpfuncs::client {

Result<url::Url, UrlProblem> parse_request_url(std::string_view text, const url::Url* base) {
  url::ParseResult parsed = url::parse(text, base);
  if (!parsed) return UrlProblem{{}, url::to_string(parsed.error())};
  url::Url& u = parsed.value();
  if (u.scheme() != "http" && u.scheme() != "https") {
    return UrlProblem{std::string(u.href()), "URL scheme is not allowed"};
  }
  // `u` is a reference, so without the move the URL would be copied.
  return std::move(u);
}

}  // namespace sarvik::httpfuncs::client
