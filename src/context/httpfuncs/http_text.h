#pragma once
// The text forms in which HTTP metadata crosses the C interface: header blocks ("name:value\n"
// per value), status texts ("404 Not Found") and bodies (bytes). The client and the servers use
// different header types (what curl hands over, Beast's http::fields); both go through the one
// neutral HeaderMap below, so the rules live in one place.

#include <algorithm>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "context/channels.h"

namespace sarvik::httpfuncs {

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

// Header fields in the order they were added. Names are stored in lower case, so they match
// without regard to case; a name may carry several values (set-cookie).
class HeaderMap {
 public:
  HeaderMap() = default;
  HeaderMap(std::initializer_list<HeaderField> fields);
  // Takes over fields whose names are in lower case already.
  explicit HeaderMap(std::vector<HeaderField>&& lowered) : fields_(std::move(lowered)) {}

  // Adds one more value for `name`, keeping earlier ones.
  void append(std::string_view name, std::string_view value);
  // Replaces every earlier value of `name` with this one.
  void set(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void remove(std::string_view name);
  // The values of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<HeaderField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<HeaderField> fields_;
};

std::string to_lower(std::string_view s);
constexpr char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Whether two header names are the same, without regard to ASCII case.
constexpr bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

// Name rule: 1 to 65,535 token characters (letters, digits, !#$%&'*+-.^_`|~ and ").
bool valid_header_name(std::string_view name);
// Value rule for what we send: tab, or any byte from 32 to 255 except 127.
bool valid_header_value(std::string_view value);

// Header block of received response headers: one "name:value\n" line per value, names in lower
// case in the order each first occurred, a name's values together; a value with a byte outside
// tab and 32..126 is shown as MALFORMED.
std::string format_headers(const HeaderMap& headers);
// The same for the request headers an HTTP server received.
std::string format_request_headers(const boost::beast::http::fields& headers);

// The host's header block as request headers. Lines without a colon, with a bad name or a bad
// value are logged and skipped; a later line for the same name replaces an earlier one.
HeaderMap parse_headers(std::string_view block);

// The header block held by a host message as (name, value) pairs, unchecked; lines without a
// colon are logged and skipped. Anything but Text or Binary (or a closed queue) gives no pairs.
std::vector<HeaderField> parse_headers_msg(std::optional<SarvikMessage> msg);
// The same in two steps that copy nothing: the block's text (a Text's string taken over, a
// Binary's bytes decoded as UTF-8 with U+FFFD for invalid sequences, empty for anything else),
// then pair(name, value) for each of its pairs, in order, as views into that text.
std::string header_block_text(std::optional<SarvikMessage> msg);
void for_each_header_pair(std::string_view block,
                          const std::function<void(std::string_view, std::string_view)>& pair);

// Sets `name` to `value`, replacing earlier values. False, leaving the map unchanged, when the
// name or the value breaks its rule.
bool insert_header(HeaderMap& headers, std::string_view name, std::string_view value);

// The standard reason phrase of a status code; empty when the code has none.
std::string_view reason_phrase(unsigned code);
// "200 OK"; "<unknown status code>" in place of the phrase for a code without one.
std::string status_text(unsigned code);

// The status code a host message holds: exactly three digits, 100 to 999; otherwise 500.
std::uint16_t parse_status(std::optional<SarvikMessage> msg);

// The body a host message holds, taken over without a copy: a Text's string, a Binary's bytes;
// absent when empty or for any other message.
std::optional<std::variant<std::string, Bytes>> take_body(std::optional<SarvikMessage> msg);
// The same as bytes (a Text's UTF-8 bytes).
std::optional<Bytes> parse_body(std::optional<SarvikMessage> msg);

}  // namespace sarvik::httpfuncs
