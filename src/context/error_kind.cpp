/*
 * Maps a failure text to an ErrorKind by comparing whole texts, prefixes and fragments in a fixed
 * order, where the first match decides. classify_error is the entry; it passes texts that begin
 * with an HTTP client phrase to http_client_kind, which cuts out the cause for curl_cause_kind to
 * judge. Both routes read a system error number through os_error and by_errno. Rewording a failure
 * text where it is made, without changing its match here, can silently change its kind.
 */
#include "context/error_kind.h"

#include <cerrno>
#include <charconv>
#include <optional>

#include "context/address.h"
#include "context/url/url.h"

namespace sarvik {
namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The number of the last "(os error N)" in the text.
std::optional<int> os_error(std::string_view text) {
  constexpr std::string_view kMark = "(os error ";
  std::size_t at = text.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMark.size());
  int n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // In "(os error 111)" the parse stops at the ')' and gives 111. The end test must come before
  // *end is read, since a text cut off after the digits leaves nothing there to read. A number too
  // large for int also gives nullopt.
  if (ec != std::errc{} || end == rest.data() + rest.size() || *end != ')') return std::nullopt;
  return n;
}

// nullopt means the number has no kind of its own; both callers then answer Io.
std::optional<ErrorKind> by_errno(int n) {
  switch (n) {
    case ECONNREFUSED: return ErrorKind::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return ErrorKind::Unreachable;
    case ETIMEDOUT: return ErrorKind::Timeout;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return ErrorKind::Closed;
    default: return std::nullopt;
  }
}

// What curl says about a request that failed (the cause after the HTTP client's phrase).
ErrorKind curl_cause_kind(std::string_view cause) {
  if (cause.starts_with("Space limit exceeded")) return ErrorKind::Limit;
  if (cause == kTimedOut) return ErrorKind::Timeout;
  // Checked before the TLS words because the cause may quote a host name: "Could not resolve host:
  // SSL.example" has to be Dns, not Tls.
  if (has(cause, "Could not resolve") || has(cause, "Couldn't resolve")) return ErrorKind::Dns;
  if (has(cause, "SSL") || has(cause, "TLS") || has(cause, "certificate")) return ErrorKind::Tls;
  if (has(cause, "timed out") || has(cause, "Timeout was reached")) return ErrorKind::Timeout;
  // A number outranks the phrases below: "Recv failure" with an errno that by_errno does not list
  // is Io, not Closed.
  if (auto n = os_error(cause)) {
    if (auto kind = by_errno(*n)) return *kind;
    return ErrorKind::Io;
  }
  if (has(cause, "Empty reply") || has(cause, "transfer closed") || has(cause, "Recv failure") ||
      has(cause, "Send failure")) {
    return ErrorKind::Closed;
  }
  if (has(cause, "too many redirects") || has(cause, "Weird server reply") ||
      has(cause, "Unsupported") || has(cause, "not allowed") || has(cause, "Invalid")) {
    return ErrorKind::Protocol;
  }
  return ErrorKind::Other;
}

// The HTTP client's texts: "<phrase>[ for url (<url>)][: <cause>]". The URL is redacted host
// text and may hold anything, so the cause is what follows the URL's closing ") ".
std::optional<ErrorKind> http_client_kind(std::string_view text) {
  constexpr std::string_view kPhrases[] = {"builder error", "error sending request",
                                           "error following redirect",
                                           "request or response body error"};
  for (std::string_view phrase : kPhrases) {
    if (!text.starts_with(phrase)) continue;
    std::string_view rest = text.substr(phrase.size());
    if (phrase == "builder error") return ErrorKind::Url;
    std::size_t cause_at = rest.starts_with(" for url (") ? rest.rfind("): ") : rest.find(": ");
    std::string_view cause =
        cause_at == std::string_view::npos
            ? std::string_view{}
            : rest.substr(cause_at + (rest.starts_with(" for url (") ? 3 : 2));
    ErrorKind kind = curl_cause_kind(cause);
    // A bad redirect target comes from the server, so a cause not recognised counts against the
    // peer; recognised kinds are kept.
    if (kind == ErrorKind::Other && phrase == "error following redirect") {
      return ErrorKind::Protocol;
    }
    return kind;
  }
  return std::nullopt;
}

bool is_url_parse_error(std::string_view text) {
  using url::ParseError;
  for (ParseError e : {ParseError::empty_host, ParseError::invalid_international_domain_name,
                       ParseError::invalid_port, ParseError::invalid_ipv4_address,
                       ParseError::invalid_ipv6_address, ParseError::invalid_domain_character,
                       ParseError::relative_url_without_base, ParseError::overflow}) {
    if (text == url::text(e)) return true;
  }
  return false;
}

}  // namespace

ErrorKind classify_error(std::string_view text) {
  if (text == kTimedOut) return ErrorKind::Timeout;
  if (text.starts_with("Invalid option: ") || text.starts_with("URL error: ") ||
      text == kInvalidSocketAddress || text == kInvalidPortValue || is_url_parse_error(text)) {
    return ErrorKind::Url;
  }
  if (text.starts_with("failed to lookup address information: ") || text == kNoAddress) {
    return ErrorKind::Dns;
  }
  if (auto kind = http_client_kind(text)) return *kind;
  if (text.starts_with("Space limit exceeded")) return ErrorKind::Limit;
  if (text.starts_with("TLS error: ")) return ErrorKind::Tls;
  // Must precede the general "WebSocket protocol error: " prefix, which would make it Protocol.
  if (text == "WebSocket protocol error: Connection reset without closing handshake") {
    return ErrorKind::Closed;
  }
  if (text.starts_with("WebSocket protocol error: ") || text.starts_with("HTTP error: ") ||
      text.starts_with("HTTP format error: ") || text == "UTF-8 encoding error") {
    return ErrorKind::Protocol;
  }
  if (text == "Connection closed normally") return ErrorKind::Closed;
  // Reached only after the prefixes above, so a "TLS error: " text that ends in a number stays
  // Tls, while "IO error: " with ECONNREFUSED's number becomes Refused.
  if (auto n = os_error(text)) {
    if (auto kind = by_errno(*n)) return *kind;
    return ErrorKind::Io;
  }
  if (text.starts_with("IO error: ") || text == "write zero") return ErrorKind::Io;
  return ErrorKind::Other;
}

}  // namespace sarvik
