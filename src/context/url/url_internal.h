// Pieces shared by the URL parser's files: percent-encode sets, character classes, host parsing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/url/url.h"

namespace sarvik::url::detail {

// The percent-encode sets of the URL Standard, one bit each in a 256-entry table.
enum EncodeSet : std::uint8_t {
  kC0Control = 1 << 0,     // C0 controls and every byte above '~'
  kFragment = 1 << 1,      // C0 + space " < > `
  kQuery = 1 << 2,         // C0 + space " # < >
  kSpecialQuery = 1 << 3,  // query + '
  kPath = 1 << 4,          // query + ? ^ ` { }
  kUserinfo = 1 << 5,      // path + / : ; = @ [ \ ] |
};

// Character classes of the parser, in the same kind of table.
enum CharClass : std::uint8_t {
  kForbiddenHost = 1 << 0,    // NUL TAB LF CR space # / : < > ? @ [ \ ] ^ |
  kForbiddenDomain = 1 << 1,  // forbidden host + C0 controls, % and DEL
  kUpper = 1 << 2,            // A-Z
  kNonAscii = 1 << 3,         // 0x80 and above
  kDelimiter = 1 << 4,        // / ? #: ends an authority or a path segment
  kBackslash = 1 << 5,        // \: a delimiter too in special URLs
  kTabOrNewline = 1 << 6,     // TAB LF CR: removed from the input
};

struct Tables {
  std::array<std::uint8_t, 256> encode{};
  std::array<std::uint8_t, 256> host{};
};

constexpr Tables make_tables() {
  Tables t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t e = 0;
    if (c < 0x20 || c > 0x7E) e |= kC0Control;
    auto in = [c](std::string_view set) { return set.find(static_cast<char>(c)) != set.npos; };
    bool fragment = (e & kC0Control) || in(" \"<>`");
    bool query = (e & kC0Control) || in(" \"#<>");
    bool special_query = query || c == '\'';
    bool path = query || in("?^`{}");
    bool userinfo = path || in("/:;=@[\\]|");
    if (fragment) e |= kFragment;
    if (query) e |= kQuery;
    if (special_query) e |= kSpecialQuery;
    if (path) e |= kPath;
    if (userinfo) e |= kUserinfo;
    t.encode[c] = e;

    std::uint8_t h = 0;
    if (c == 0 || in("\t\n\r #/:<>?@[\\]^|")) h |= kForbiddenHost;
    if ((h & kForbiddenHost) || c < 0x20 || c == '%' || c == 0x7F) h |= kForbiddenDomain;
    if (c >= 'A' && c <= 'Z') h |= kUpper;
    if (c >= 0x80) h |= kNonAscii;
    if (in("/?#")) h |= kDelimiter;
    if (c == '\\') h |= kBackslash;
    if (in("\t\n\r")) h |= kTabOrNewline;
    t.host[c] = h;
  }
  return t;
}

inline constexpr Tables kTables = make_tables();

constexpr bool in_class(char c, std::uint8_t classes) {
  return kTables.host[static_cast<unsigned char>(c)] & classes;
}

// Appends in to out, percent-encoding every byte of the set. Unencoded runs are copied in bulk.
inline void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (kTables.encode[c] & set) {
      out.append(in.data() + run, i - run);
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 3);
      run = i + 1;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

constexpr bool is_ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}
constexpr int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Host parser: parses input (special selects domain processing over the opaque host) and appends
// the serialized host to out. On failure out may hold a partial host.
std::optional<ParseError> parse_host(std::string_view input, bool special, std::string& out,
                                     HostKind& kind);

// UTS #46 ToASCII of a domain that holds a non-ASCII character, appended to out.
bool idna_to_ascii(std::string_view domain, std::string& out);

}  // namespace sarvik::url::detail
