/*
 * Checks a request URL and splits it into scheme, host and port with curl's URL parser. The text
 * is trimmed, must start with a scheme, is parsed by curl, and only http and https get through;
 * the first step that fails returns a UrlProblem with its cause.
 */
#include "context/httpfuncs/request_url.h"

#include <curl/curl.h>

#include <memory>

namespace sarvik::http {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An absent part and a failed read both give an empty string. curl allocates the text, so it is
// copied and then released with curl_free.
std::string get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
  std::string out(p);
  curl_free(p);
  return out;
}

// A scheme as the URL Standard has it: a letter, then letters, digits, '+', '-' or '.'.
bool has_scheme(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (char c : text.substr(1, colon - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string cause_of(CURLUcode code) {
  switch (code) {
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_IPV6:
      return "invalid domain character";
    default:
      return curl_url_strerror(code);
  }
}

}  // namespace

std::variant<RequestUrl, UrlProblem> parse_request_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Checked before curl sees the text, so input such as "/a:b" gets this message rather than one
  // of curl's.
  if (!has_scheme(text)) return UrlProblem{{}, "relative URL without a base"};
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  std::string input(text);
  // Schemes unknown to curl are let through here so that the check below can refuse them and
  // report the parsed URL.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return UrlProblem{{}, cause_of(rc)};
  RequestUrl url;
  url.href = get_part(u.get(), CURLUPART_URL);
  url.scheme = get_part(u.get(), CURLUPART_SCHEME);
  if (url.scheme != "http" && url.scheme != "https") {
    return UrlProblem{url.href, "URL scheme is not allowed"};
  }
  url.host = get_part(u.get(), CURLUPART_HOST);
  // With this flag an https URL that names no port yields 443.
  std::string port = get_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // std::stoul throws on empty text, so a missing port becomes 0 first.
  url.port = port.empty() ? 0 : static_cast<unsigned>(std::stoul(port));
  return url;
}

}  // namespace sarvik::http
