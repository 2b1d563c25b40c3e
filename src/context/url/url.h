// URL parsing after the WHATWG URL Standard: the basic URL parser (with an optional base URL),
// host parsing (domains through UTS #46 / ICU, IPv4, IPv6, opaque hosts) and serialization.
//
// A parsed Url keeps its serialization (href) in one string and the component boundaries as
// offsets into it, so every getter is a string_view into href and costs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "context/result.h"

namespace sarvik::url {

// Why a text is not a URL, with the text text() gives for it: what the library reports to its
// host. url.cpp holds the texts in this order.
enum class ParseError : std::uint8_t {
  empty_host,                         // "empty host"
  invalid_international_domain_name,  // "invalid international domain name"
  invalid_port,                       // "invalid port number"
  invalid_ipv4_address,               // "invalid IPv4 address"
  invalid_ipv6_address,               // "invalid IPv6 address"
  invalid_domain_character,           // "invalid domain character"
  relative_url_without_base,          // "relative URL without a base"
  overflow,                           // "URLs more than 4 GB are not supported"
};

std::string_view text(ParseError error) noexcept;
std::string to_string(ParseError error);

enum class HostKind : std::uint8_t {
  none,    // no host at all ("mailto:x", "sc:/path")
  empty,   // an empty host ("file:///p", "sc:///p")
  domain,  // an ASCII domain after IDNA processing
  ipv4,
  ipv6,    // hostname() keeps the brackets
  opaque,  // the host of a non-special URL, percent-encoded as given
};

class Url {
 public:
  // The WHATWG URL getters.
  std::string_view href() const noexcept { return href_; }
  std::string_view protocol() const noexcept { return slice(0, scheme_end_ + 1); }
  std::string_view username() const noexcept;
  std::string_view password() const noexcept;
  std::string_view host() const noexcept {
    return slice(host_start_, port_ ? path_start_ : host_end_);
  }
  std::string_view hostname() const noexcept { return slice(host_start_, host_end_); }
  // "" when the URL has no port or the scheme's default port.
  std::string_view port() const noexcept {
    return port_ ? slice(host_end_ + 1, path_start_) : std::string_view();
  }
  std::string_view pathname() const noexcept { return slice(path_start_, path_end()); }
  std::string_view search() const noexcept;
  std::string_view hash() const noexcept;

  // The scheme without its ':', lower case.
  std::string_view scheme() const noexcept { return slice(0, scheme_end_); }
  HostKind host_kind() const noexcept { return host_kind_; }
  // The hostname as a resolver or TLS layer takes it: an IPv6 address without its brackets.
  std::string_view host_address() const noexcept;
  // The port given in the URL; std::nullopt when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port_number() const noexcept {
    return port_ ? std::optional<std::uint16_t>(port_value_) : std::nullopt;
  }
  // The port given in the URL, or else the scheme's default (http/ws 80, https/wss 443, ftp 21).
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // Path and query as an HTTP request target: "/a/b?x". The fragment is left out.
  std::string_view path_and_query() const noexcept;
  // http, https, ws, wss, ftp and file are the special schemes.
  bool is_special() const noexcept { return scheme_type_ != SchemeType::other; }
  // A path that is not a list of segments ("mailto:a@b", "data:,x").
  bool has_opaque_path() const noexcept { return opaque_path_; }

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class Parser;
  enum class SchemeType : std::uint8_t { http, https, ws, wss, ftp, file, other };
  static constexpr std::uint32_t npos = UINT32_MAX;

  std::string_view slice(std::uint32_t begin, std::uint32_t end) const noexcept {
    return std::string_view(href_).substr(begin, end - begin);
  }
  std::uint32_t path_end() const noexcept {
    return query_start_ != npos      ? query_start_
           : fragment_start_ != npos ? fragment_start_
                                     : static_cast<std::uint32_t>(href_.size());
  }

  // href_ = scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path
  //         ["?" query] ["#" fragment]
  std::string href_;
  std::uint32_t scheme_end_ = 0;    // the ':' after the scheme
  std::uint32_t username_end_ = 0;  // == host_start_ without credentials
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;         // after the port, or after "/." for a host-less "//" path
  std::uint32_t query_start_ = npos;     // the '?'
  std::uint32_t fragment_start_ = npos;  // the '#'
  std::uint16_t port_value_ = 0;
  bool port_ = false;
  bool opaque_path_ = false;
  HostKind host_kind_ = HostKind::none;
  SchemeType scheme_type_ = SchemeType::other;
};

using ParseResult = Result<Url, ParseError>;

// Parses input as a URL, relative to base when one is given. Leading and trailing C0 controls and
// spaces and every tab and newline are removed first, as browsers do.
ParseResult parse(std::string_view input, const Url* base = nullptr);

// The host parser's domain step: UTS #46 ToASCII with the URL Standard's flags (non-transitional,
// CheckBidi and CheckJoiners on, CheckHyphens, STD3 rules and DNS lengths off), then the rejection
// of characters a domain cannot hold. input is UTF-8 and is not percent-decoded.
Result<std::string, ParseError> domain_to_ascii(std::string_view input);

// The text of a URL, parsed or not, with the password of its userinfo replaced by "***": the
// form in which URLs may be logged or shown.
std::string redact_password(std::string_view text);

}  // namespace sarvik::url
