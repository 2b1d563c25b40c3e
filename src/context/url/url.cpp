// The basic URL parser of the WHATWG URL Standard, written as one function per group of states.
// It writes the serialization straight into the new Url's href and records component offsets, so a
// parse costs one allocation in the common case.
#include "context/url/url.h"

#include "context/url/url_internal.h"

namespace sarvik::url {
namespace {

// Where each failure of the URL Standard's parser lands among the library's texts:
//
//   failure in the Standard                               text
//   ----------------------------------------------------  --------------------------------------
//   host-missing (special URL with an empty host,         "empty host"
//     credentials or a port but no host: "http://",
//     "http://user@/", "http://:80/", "sc://@/"),
//     domain-to-ASCII giving the empty string
//   domain-to-ASCII (UTS #46 ToASCII) failure             "invalid international domain name"
//   port-invalid, port-out-of-range                       "invalid port number"
//   ipv4-too-many-parts, ipv4-non-numeric-part,           "invalid IPv4 address"
//     ipv4-out-of-range-part (hosts ending in a number)
//   ipv6-unclosed and every other ipv6-* failure           "invalid IPv6 address"
//   host-invalid-code-point (opaque hosts),               "invalid domain character"
//     domain-invalid-code-point
//   missing-scheme-non-relative-URL (no scheme and no     "relative URL without a base"
//     base, or a base with an opaque path)
//   input or serialization of 4 GiB or more (offsets      "URLs more than 4 GB are not supported"
//     are 32-bit)
// Indexed by ParseError.
constexpr std::string_view kErrorTexts[] = {"empty host",
                                            "invalid international domain name",
                                            "invalid port number",
                                            "invalid IPv4 address",
                                            "invalid IPv6 address",
                                            "invalid domain character",
                                            "relative URL without a base",
                                            "URLs more than 4 GB are not supported"};
static_assert(std::size(kErrorTexts) == static_cast<std::size_t>(ParseError::overflow) + 1);

}  // namespace

std::string_view text(ParseError error) noexcept {
  auto i = static_cast<std::size_t>(error);
  return i < std::size(kErrorTexts) ? kErrorTexts[i] : "invalid URL";
}

std::string to_string(ParseError error) { return std::string(text(error)); }

namespace {

constexpr std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

}  // namespace

std::string_view Url::username() const noexcept {
  if (host_kind_ == HostKind::none) return {};
  return slice(scheme_end_ + 3, username_end_);
}

std::string_view Url::password() const noexcept {
  if (username_end_ < host_start_ && href_[username_end_] == ':') {
    return slice(username_end_ + 1, host_start_ - 1);
  }
  return {};
}

std::string_view Url::search() const noexcept {
  if (query_start_ == npos) return {};
  std::uint32_t end = fragment_start_ != npos ? fragment_start_ : href_.size();
  return end - query_start_ > 1 ? slice(query_start_, end) : std::string_view();
}

std::string_view Url::hash() const noexcept {
  if (fragment_start_ == npos || href_.size() - fragment_start_ <= 1) return {};
  return slice(fragment_start_, href_.size());
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  if (port_) return port_value_;
  if (std::uint16_t port = default_port(scheme())) return port;
  return std::nullopt;
}

std::string_view Url::path_and_query() const noexcept {
  return slice(path_start_, fragment_start_ != npos ? fragment_start_ : href_.size());
}

std::string_view Url::host_address() const noexcept {
  std::string_view h = hostname();
  if (host_kind_ == HostKind::ipv6) h = h.substr(1, h.size() - 2);
  return h;
}

namespace {

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && detail::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return iequals(s, ".%2e") || iequals(s, "%2e.");
    case 6:
      return iequals(s, "%2e%2e");
    default:
      return false;
  }
}

constexpr bool is_scheme_char(char c) {
  return detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

constexpr std::size_t kMaxLength = 0xFFFFFFFFu;  // offsets are 32-bit, npos included

}  // namespace

class Parser {
 public:
  Parser(std::string_view input, const Url* base, Url& url)
      : s_(input), n_(input.size()), base_(base), u_(url), out_(url.href_) {}

  std::optional<ParseError> run() {
    out_.reserve(n_ + (base_ ? base_->href_.size() : 0) + 8);
    if (auto err = start()) return err;
    if (out_.size() >= kMaxLength) return ParseError::overflow;
    return {};
  }

 private:
  using SchemeType = Url::SchemeType;
  using Status = std::optional<ParseError>;
  static constexpr int kEof = -1;

  Status start() {
    if (n_ > 0 && detail::is_ascii_alpha(s_[0])) {
      std::size_t j = 1;
      while (j < n_ && is_scheme_char(s_[j])) ++j;
      if (j < n_ && s_[j] == ':') {
        out_.append(s_.data(), j);
        for (std::size_t i = 0; i < j; ++i) out_[i] = detail::ascii_lower(out_[i]);
        u_.scheme_end_ = static_cast<std::uint32_t>(j);
        out_ += ':';
        u_.scheme_type_ = classify(std::string_view(out_).substr(0, j));
        return after_scheme(j + 1);
      }
    }
    return no_scheme();
  }

  static SchemeType classify(std::string_view scheme) {
    switch (scheme.size()) {
      case 2:
        if (scheme == "ws") return SchemeType::ws;
        break;
      case 3:
        if (scheme == "wss") return SchemeType::wss;
        if (scheme == "ftp") return SchemeType::ftp;
        break;
      case 4:
        if (scheme == "http") return SchemeType::http;
        if (scheme == "file") return SchemeType::file;
        break;
      case 5:
        if (scheme == "https") return SchemeType::https;
        break;
      default:
        break;
    }
    return SchemeType::other;
  }

  int at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : kEof; }
  // The first delimiter of an authority or path segment at or after p, or the end of input.
  std::size_t find_delimiter(std::size_t p) const {
    const std::uint8_t classes =
        special() ? detail::kDelimiter | detail::kBackslash : detail::kDelimiter;
    while (p < n_ && !detail::in_class(s_[p], classes)) ++p;
    return p;
  }
  bool special() const { return u_.scheme_type_ != SchemeType::other; }
  bool is_file() const { return u_.scheme_type_ == SchemeType::file; }
  bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }
  std::uint32_t pos() const { return static_cast<std::uint32_t>(out_.size()); }
  std::size_t skip_slashes(std::size_t p) const {
    while (p < n_ && (s_[p] == '/' || s_[p] == '\\')) ++p;
    return p;
  }

  Status after_scheme(std::size_t p) {
    if (is_file()) return file(p);
    if (special()) {
      if (base_ && base_->scheme_type_ == u_.scheme_type_) {
        if (at(p) == '/' && at(p + 1) == '/') return authority(skip_slashes(p + 2));
        return relative(p);
      }
      return authority(skip_slashes(p));
    }
    if (at(p) == '/') {
      if (at(p + 1) == '/') return authority(p + 2);
      no_host();
      return path_then_tail(p + 1);
    }
    return opaque_path(p);
  }

  Status no_scheme() {
    if (!base_) return ParseError::relative_url_without_base;
    if (base_->opaque_path_) {
      if (at(0) != '#') return ParseError::relative_url_without_base;
      // Same scheme, path and query as the base; a new fragment.
      std::uint32_t end =
          base_->fragment_start_ != Url::npos ? base_->fragment_start_ : base_->href_.size();
      out_.append(base_->href_, 0, end);
      copy_offsets_from_base();
      u_.opaque_path_ = true;
      u_.query_start_ = base_->query_start_;
      return tail(0);
    }
    out_.append(base_->href_, 0, base_->scheme_end_ + 1);
    u_.scheme_end_ = base_->scheme_end_;
    u_.scheme_type_ = base_->scheme_type_;
    if (is_file()) return file(0);
    return relative(0);
  }

  void copy_offsets_from_base() {
    u_.scheme_end_ = base_->scheme_end_;
    u_.scheme_type_ = base_->scheme_type_;
    copy_authority_offsets();
    u_.path_start_ = base_->path_start_;
  }

  // The base's userinfo, host and port offsets and facts.
  void copy_authority_offsets() {
    u_.username_end_ = base_->username_end_;
    u_.host_start_ = base_->host_start_;
    u_.host_end_ = base_->host_end_;
    u_.port_ = base_->port_;
    u_.port_value_ = base_->port_value_;
    u_.host_kind_ = base_->host_kind_;
  }

  // Userinfo, host and port of the base. The scheme written before is the base's, so the base's
  // offsets hold for the new URL too.
  void copy_base_authority() {
    std::uint32_t end = base_->port_ ? base_->path_start_ : base_->host_end_;
    out_.append(base_->href_, base_->scheme_end_ + 1, end - base_->scheme_end_ - 1);
    copy_authority_offsets();
    u_.path_start_ = pos();
  }

  void copy_base_path() {
    out_.append(base_->href_, base_->path_start_, base_->path_end() - base_->path_start_);
  }

  void copy_base_query() {
    if (base_->query_start_ == Url::npos) return;
    std::uint32_t end =
        base_->fragment_start_ != Url::npos ? base_->fragment_start_ : base_->href_.size();
    u_.query_start_ = pos();
    out_.append(base_->href_, base_->query_start_, end - base_->query_start_);
  }

  void no_host() {
    u_.username_end_ = u_.host_start_ = u_.host_end_ = pos();
    u_.host_kind_ = HostKind::none;
    u_.path_start_ = pos();
  }

  // Relative state: the scheme is the base's (not file), the base has a hierarchical path.
  Status relative(std::size_t p) {
    int c = at(p);
    if (is_slash(c)) {
      int c2 = at(p + 1);
      if (is_slash(c2) || (!special() && c2 == '/')) {
        return authority(special() ? skip_slashes(p + 2) : p + 2);
      }
      copy_base_authority();
      return path_then_tail(p + 1);
    }
    copy_base_authority();
    copy_base_path();
    if (c == kEof) {
      finish_path();
      copy_base_query();
      return {};
    }
    if (c == '?') {
      finish_path();
      return tail(p);
    }
    if (c == '#') {
      finish_path();
      copy_base_query();
      return tail(p);
    }
    shorten_path();
    return path_then_tail(p);
  }

  // Authority state onwards: userinfo, host and port, then the path. p is after the slashes.
  Status authority(std::size_t p) {
    std::size_t end = find_delimiter(p);
    out_ += "//";
    std::size_t host_begin = p;
    std::string_view auth = s_.substr(p, end - p);
    std::size_t at_sign = auth.rfind('@');
    if (at_sign != auth.npos) {
      std::string_view userinfo = auth.substr(0, at_sign);
      std::size_t colon = userinfo.find(':');
      detail::append_encoded(out_, userinfo.substr(0, colon), detail::kUserinfo);
      u_.username_end_ = pos();
      if (colon != userinfo.npos && colon + 1 < userinfo.size()) {
        out_ += ':';
        detail::append_encoded(out_, userinfo.substr(colon + 1), detail::kUserinfo);
      }
      if (pos() != u_.username_end_ || u_.username_end_ != u_.scheme_end_ + 3) out_ += '@';
      host_begin = p + at_sign + 1;
      if (host_begin == end) return ParseError::empty_host;
    } else {
      u_.username_end_ = pos();
    }
    u_.host_start_ = pos();

    // The port's colon is the first one outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = host_begin; i < end; ++i) {
      char c = s_[i];
      if (c == '[') {
        in_brackets = true;
      } else if (c == ']') {
        in_brackets = false;
      } else if (c == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::size_t host_end = colon != std::string_view::npos ? colon : end;
    if (host_end == host_begin && (special() || colon != std::string_view::npos)) {
      return ParseError::empty_host;
    }
    if (auto err = detail::parse_host(s_.substr(host_begin, host_end - host_begin), special(), out_,
                                      u_.host_kind_)) {
      return err;
    }
    u_.host_end_ = pos();
    if (colon != std::string_view::npos) {
      if (auto err = port(colon + 1, end)) return err;
    }

    u_.path_start_ = pos();
    if (special()) return path_then_tail(is_slash(at(end)) ? end + 1 : end);
    if (end == n_) return {};
    if (s_[end] == '/') return path_then_tail(end + 1);
    return tail(end);
  }

  Status port(std::size_t begin, std::size_t end) {
    std::uint32_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (!detail::is_ascii_digit(s_[i])) return ParseError::invalid_port;
      value = value * 10 + static_cast<std::uint32_t>(s_[i] - '0');
      if (value > 65535) return ParseError::invalid_port;
    }
    if (begin == end) return {};
    if (special() && value == default_port(std::string_view(out_).substr(0, u_.scheme_end_))) {
      return {};
    }
    u_.port_ = true;
    u_.port_value_ = static_cast<std::uint16_t>(value);
    char digits[6];
    int len = 0;
    do {
      digits[len++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    out_ += ':';
    while (len > 0) out_ += digits[--len];
    return {};
  }

  // File state onwards. "file:" is written; a file URL always has a (possibly empty) host.
  Status file(std::size_t p) {
    out_ += "//";
    u_.username_end_ = u_.host_start_ = pos();
    u_.host_kind_ = HostKind::empty;
    bool base_is_file = base_ && base_->scheme_type_ == SchemeType::file;
    int c = at(p);
    if (c == '/' || c == '\\') {
      int c2 = at(p + 1);
      if (c2 == '/' || c2 == '\\') return file_host(p + 2);
      if (base_is_file) {
        copy_base_host();
        std::string_view base_path = base_->pathname();
        if (!starts_with_windows_drive_letter(s_.substr(p + 1)) && base_path.size() >= 3 &&
            is_windows_drive_letter(base_path.substr(1, 2)) && base_path[2] == ':' &&
            (base_path.size() == 3 || base_path[3] == '/')) {
          out_.append(base_path, 0, 3);
        }
      } else {
        u_.host_end_ = u_.path_start_ = pos();
      }
      return path_then_tail(p + 1);
    }
    if (!base_is_file) {
      u_.host_end_ = u_.path_start_ = pos();
      return path_then_tail(p);
    }
    copy_base_host();
    copy_base_path();
    if (c == kEof) {
      copy_base_query();
      return {};
    }
    if (c == '?') return tail(p);
    if (c == '#') {
      copy_base_query();
      return tail(p);
    }
    if (!starts_with_windows_drive_letter(s_.substr(p))) {
      shorten_path();
    } else {
      out_.resize(u_.path_start_);
    }
    return path_then_tail(p);
  }

  void copy_base_host() {
    out_.append(base_->href_, base_->host_start_, base_->host_end_ - base_->host_start_);
    u_.host_kind_ = base_->host_kind_;
    u_.host_end_ = u_.path_start_ = pos();
  }

  Status file_host(std::size_t p) {
    std::size_t end = p;
    while (end < n_ && s_[end] != '/' && s_[end] != '\\' && s_[end] != '?' && s_[end] != '#') {
      ++end;
    }
    std::string_view host = s_.substr(p, end - p);
    if (is_windows_drive_letter(host)) {
      // "file://C|/": no host, the drive letter starts the path.
      u_.host_end_ = u_.path_start_ = pos();
      return path_then_tail(p);
    }
    if (!host.empty()) {
      if (auto err = detail::parse_host(host, true, out_, u_.host_kind_)) return err;
      if (std::string_view(out_).substr(u_.host_start_) == "localhost") {
        out_.resize(u_.host_start_);
        u_.host_kind_ = HostKind::empty;
      }
    }
    u_.host_end_ = u_.path_start_ = pos();
    return path_then_tail(is_slash(at(end)) ? end + 1 : end);
  }

  Status opaque_path(std::size_t p) {
    no_host();
    u_.opaque_path_ = true;
    std::size_t i = p;
    std::size_t run = p;
    for (; i < n_ && s_[i] != '?' && s_[i] != '#'; ++i) {
      // A space before the query or fragment is encoded so that it survives the trimming of a
      // serialized URL's trailing spaces.
      if (s_[i] == ' ' && (at(i + 1) == '?' || at(i + 1) == '#')) {
        detail::append_encoded(out_, s_.substr(run, i - run), detail::kC0Control);
        out_ += "%20";
        run = i + 1;
      }
    }
    detail::append_encoded(out_, s_.substr(run, i - run), detail::kC0Control);
    return tail(i);
  }

  Status path_then_tail(std::size_t p) {
    std::size_t end = path(p);
    finish_path();
    return tail(end);
  }

  // Path state: appends segments from p on to the path; returns where the query or fragment
  // starts (or the end of input).
  std::size_t path(std::size_t p) {
    for (;;) {
      std::size_t end = find_delimiter(p);
      std::string_view seg = s_.substr(p, end - p);
      bool slash = is_slash(at(end));
      if (is_double_dot(seg)) {
        shorten_path();
        if (!slash) out_ += '/';
      } else if (is_single_dot(seg)) {
        if (!slash) out_ += '/';
      } else {
        bool first = pos() == u_.path_start_;
        out_ += '/';
        if (first && is_file() && is_windows_drive_letter(seg)) {
          out_ += seg[0];
          out_ += ':';
        } else {
          detail::append_encoded(out_, seg, detail::kPath);
        }
      }
      if (!slash) return end;
      p = end + 1;
    }
  }

  void shorten_path() {
    std::string_view path = std::string_view(out_).substr(u_.path_start_);
    if (path.empty()) return;
    if (is_file() && path.size() == 3 && detail::is_ascii_alpha(path[1]) && path[2] == ':') return;
    out_.resize(u_.path_start_ + path.rfind('/'));
  }

  // A host-less URL whose path starts with an empty segment gets "/." in front of the path, or
  // its serialization would read the first segment as a host.
  void finish_path() {
    if (u_.host_kind_ != HostKind::none || out_.size() < u_.path_start_ + 2) return;
    if (out_[u_.path_start_] == '/' && out_[u_.path_start_ + 1] == '/') {
      out_.insert(u_.path_start_, "/.");
      u_.path_start_ += 2;
    }
  }

  // Query and fragment states. p is at '?', '#' or the end of input.
  Status tail(std::size_t p) {
    if (at(p) == '?') {
      std::size_t end = s_.find('#', p + 1);
      if (end == s_.npos) end = n_;
      u_.query_start_ = pos();
      out_ += '?';
      detail::append_encoded(out_, s_.substr(p + 1, end - p - 1),
                             special() ? detail::kSpecialQuery : detail::kQuery);
      p = end;
    }
    if (at(p) == '#') {
      u_.fragment_start_ = pos();
      out_ += '#';
      detail::append_encoded(out_, s_.substr(p + 1), detail::kFragment);
    }
    return {};
  }

  std::string_view s_;
  std::size_t n_;
  const Url* base_;
  Url& u_;
  std::string& out_;
};

namespace {

constexpr bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

ParseResult parse(std::string_view input, const Url* base) {
  if (input.size() > kMaxLength) return ParseError::overflow;
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);

  std::string cleaned;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (detail::in_class(input[i], detail::kTabOrNewline)) {
      cleaned.reserve(input.size());
      cleaned.append(input.data(), i);
      for (char c : input.substr(i)) {
        if (!detail::in_class(c, detail::kTabOrNewline)) cleaned += c;
      }
      input = cleaned;
      break;
    }
  }

  Url url;
  if (auto err = Parser(input, base, url).run()) return *err;
  return url;
}

std::string redact_password(std::string_view text) {
  // scheme ":" then any slashes, then the authority up to the path, query or fragment. The
  // userinfo ends at the authority's last '@'; its password starts after its first ':'.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(text);
  std::size_t start = colon + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  std::size_t end = text.find_first_of("/\\?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t sep = authority.substr(0, at).find(':');
  if (sep == std::string_view::npos || sep + 1 == at) return std::string(text);
  std::string out(text.substr(0, start + sep + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

}  // namespace sarvik::url
