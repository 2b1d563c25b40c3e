/*
 * Turns a text of key=value lines into an Options, or into a Failure that names the first bad
 * line. parse_options splits the text, looks each key up in kKeys, tests it against the caller's
 * allowed set and passes the value to apply, which checks it by its kind and stores it in the
 * key's field. A bit mask catches repeated keys, and the rule that ties two keys together is
 * tested after the last line. A partly filled Options is never returned.
 */
#include "context/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>

namespace sarvik {
namespace {

// How a value is checked, apart from where it is stored: keys of the same kind share one case in
// apply.
enum class Kind { Millis, Bytes, Redirects, Switch, Header, Token, FileName, Path };

struct KeySpec {
  std::string_view name;
  OptionKey key;
  Kind kind;
  bool repeatable;
};

// A new key whose kind is shared also needs its own branch in apply. Without one it lands in that
// kind's fallback field, for example body_only for a switch or timeout for a time.
constexpr std::array<KeySpec, 20> kKeys = {{
    {"connect_timeout_ms", OptionKey::ConnectTimeout, Kind::Millis, false},
    {"idle_timeout_ms", OptionKey::IdleTimeout, Kind::Millis, false},
    {"header_timeout_ms", OptionKey::HeaderTimeout, Kind::Millis, false},
    {"header", OptionKey::Header, Kind::Header, true},
    {"protocol", OptionKey::Protocol, Kind::Token, true},
    {"max_message_bytes", OptionKey::MaxMessageBytes, Kind::Bytes, false},
    {"nodelay", OptionKey::Nodelay, Kind::Switch, false},
    {"keep_alive", OptionKey::KeepAlive, Kind::Switch, false},
    {"content_types", OptionKey::ContentTypes, Kind::Switch, false},
    {"cache", OptionKey::Cache, Kind::Switch, false},
    {"ranges", OptionKey::Ranges, Kind::Switch, false},
    {"index", OptionKey::Index, Kind::FileName, false},
    {"body_only", OptionKey::BodyOnly, Kind::Switch, false},
    {"timeout_ms", OptionKey::Timeout, Kind::Millis, false},
    {"max_body_bytes", OptionKey::MaxBodyBytes, Kind::Bytes, false},
    {"max_redirects", OptionKey::MaxRedirects, Kind::Redirects, false},
    {"tls_cert", OptionKey::TlsCert, Kind::Path, false},
    {"tls_key", OptionKey::TlsKey, Kind::Path, false},
    {"compression", OptionKey::Compression, Kind::Switch, false},
    {"reuse_port", OptionKey::ReusePort, Kind::Switch, false},
}};

// The longest time a millisecond option takes: what a signed 32-bit count holds (~24.8 days).
constexpr std::uint64_t kMaxMillis = 0x7FFFFFFF;
// Inclusive, and 0 is accepted too.
constexpr std::uint64_t kMaxRedirects = 100;

// Header fields that the WebSocket handshake itself writes: a host may not replace them.
constexpr std::array<std::string_view, 10> kHandshakeFields = {
    "host",
    "upgrade",
    "connection",
    "sec-websocket-key",
    "sec-websocket-version",
    "sec-websocket-accept",
    "sec-websocket-protocol",
    "sec-websocket-extensions",
    "content-length",
    "transfer-encoding"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, as header names and WebSocket subprotocol names use them.
bool is_token(std::string_view s) {
  // An empty name is no token, which refuses both "protocol=" and a header line that starts with
  // its colon.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
           std::string_view::npos;
  });
}

// A field value: visible characters, blanks, tabs and bytes of UTF-8 text; no controls.
bool is_field_value(std::string_view s) {
  // Refusing CR and LF keeps a value from starting a header line of its own. The unsigned char
  // matters: as negative chars, UTF-8 bytes would count as controls.
  return std::none_of(s.begin(), s.end(), [](unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Folds ASCII only, whatever the locale, to compare with the lower-case kHandshakeFields.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max) {
  // Twenty digits are the most a 64-bit number needs.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end test is what refuses "10ms". Signs are
  // refused as well.
  if (ec != std::errc{} || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::optional<bool> on_off(std::string_view s) {
  if (s == "on") return true;
  if (s == "off") return false;
  return std::nullopt;
}

// Checks and stores one value; false for a bad value.
bool apply(const KeySpec& spec, std::string_view value, Options& out) {
  switch (spec.kind) {
    case Kind::Millis: {
      // Zero passes here; limit_of later turns it into no limit.
      auto v = number(value, kMaxMillis);
      if (!v) return false;
      std::chrono::milliseconds ms(*v);
      switch (spec.key) {
        case OptionKey::ConnectTimeout: out.connect_timeout = ms; break;
        case OptionKey::IdleTimeout: out.idle_timeout = ms; break;
        case OptionKey::HeaderTimeout: out.header_timeout = ms; break;
        default: out.timeout = ms; break;
      }
      return true;
    }
    case Kind::Bytes: {
      auto v = number(value, 0xFFFFFFFFu);
      // Unlike the times, a size of 0 is refused, which leaves 1 to 4294967295.
      if (!v || *v == 0) return false;
      (spec.key == OptionKey::MaxMessageBytes ? out.max_message_bytes : out.max_body_bytes) =
          static_cast<std::uint32_t>(*v);
      return true;
    }
    case Kind::Redirects: {
      auto v = number(value, kMaxRedirects);
      if (!v) return false;
      out.max_redirects = static_cast<std::uint32_t>(*v);
      return true;
    }
    case Kind::Switch: {
      auto v = on_off(value);
      if (!v) return false;
      switch (spec.key) {
        case OptionKey::Nodelay: out.nodelay = *v; break;
        case OptionKey::KeepAlive: out.keep_alive = *v; break;
        case OptionKey::ContentTypes: out.content_types = *v; break;
        case OptionKey::Cache: out.cache = *v; break;
        case OptionKey::Ranges: out.ranges = *v; break;
        case OptionKey::Compression: out.compression = *v; break;
        case OptionKey::ReusePort: out.reuse_port = *v; break;
        default: out.body_only = *v; break;
      }
      return true;
    }
    case Kind::Header: {
      // Splits at the first colon, so the value may hold more. The name is not trimmed, and a
      // blank before the colon fails the token test. "X-Id:  a:b" is stored as "X-Id: a:b".
      std::size_t colon = value.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view name = value.substr(0, colon);
      std::string_view field = trim(value.substr(colon + 1));
      if (!is_token(name) || !is_field_value(field)) return false;
      if (std::find(kHandshakeFields.begin(), kHandshakeFields.end(), lower(name)) !=
          kHandshakeFields.end()) {
        return false;
      }
      out.headers.push_back(fmt::format("{}: {}", name, field));
      return true;
    }
    case Kind::Token:
      if (!is_token(value)) return false;
      out.protocols.emplace_back(value);
      return true;
    case Kind::FileName:
      // The length 3 is needed because the set contains a NUL, at which a view built from the
      // pointer alone would end. With both separators and the dot names refused, the value names a
      // single directory entry.
      if (value.empty() || value == "." || value == ".." ||
          value.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
          !is_field_value(value)) {
        return false;
      }
      out.index.emplace(value);
      return true;
    case Kind::Path:
      // Any file name the system takes; whether it can be read is found out when it is opened.
      if (value.empty() || value.find('\0') != std::string_view::npos) return false;
      (spec.key == OptionKey::TlsCert ? out.tls_cert : out.tls_key).emplace(value);
      return true;
  }
  return false;
}

// How a bad line is named in the error text.
std::string describe(const KeySpec& spec, std::string_view value) {
  // For a header only the field name goes into the error text, never its value, which may be a
  // credential. Without a colon the two cannot be told apart, so just the key is named.
  if (spec.kind != Kind::Header) return fmt::format("{}={}", spec.name, value);
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::string(spec.name);
  return fmt::format("{}={}", spec.name, trim(value.substr(0, colon)));
}

}  // namespace

std::string invalid_option_text(std::string_view what) {
  return fmt::format("Invalid option: {}", what);
}

Result<Options> parse_options(std::string_view text, OptionSet allowed) {
  Options out;
  // One bit per OptionKey; the shift below is defined only while the enumerator values stay under
  // 32.
  std::uint32_t seen = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Takes CRLF line ends; trim removes only blanks and tabs.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;

    std::size_t eq = line.find('=');
    std::string_view key = trim(line.substr(0, eq));
    auto spec = std::find_if(kKeys.begin(), kKeys.end(),
                             [&](const KeySpec& s) { return s.name == key; });
    if (spec == kKeys.end() || !allowed.has(spec->key)) {
      // A line such as "=5" has an empty key, so the whole line is named instead.
      return Failure{invalid_option_text(key.empty() ? line : key)};
    }
    // Switches need a value as well: "nodelay" alone is refused, "nodelay=on" is not.
    if (eq == std::string_view::npos) return Failure{invalid_option_text(key)};
    // Only the first '=' separates, so a value may contain others.
    std::string_view value = trim(line.substr(eq + 1));
    std::uint32_t bit = std::uint32_t{1} << static_cast<unsigned>(spec->key);
    // The repeat test comes first, so a second "nodelay=on" is refused without being applied, even
    // with the same value.
    if (((seen & bit) != 0 && !spec->repeatable) || !apply(*spec, value, out)) {
      return Failure{invalid_option_text(describe(*spec, value))};
    }
    seen |= bit;
  }
  // A certificate without its key, or a key without its certificate, cannot serve TLS.
  if (out.tls_cert.has_value() != out.tls_key.has_value()) {
    return Failure{invalid_option_text(out.tls_cert ? "tls_cert without tls_key"
                                                    : "tls_key without tls_cert")};
  }
  return out;
}

// Folds unset and 0 into one empty result, so a caller has a single test for "no limit".
std::optional<std::chrono::milliseconds> limit_of(std::optional<std::chrono::milliseconds> ms) {
  if (!ms || ms->count() == 0) return std::nullopt;
  return ms;
}

}  // namespace sarvik
