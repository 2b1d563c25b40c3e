/*
 * Turns HTTP metadata into text for the host and reads the host's messages back. Both format
 * functions collect views of their fields and hand them to one writer, which lowers names and puts
 * the values of a name together. In the other direction a block is split into lines, then at the
 * first colon; parse_headers checks names and values, while for_each_header_pair passes them on
 * unchecked. Status and body messages fall back to a default when they hold nothing usable. Apart
 * from logging, the functions work only on their arguments and a constant table.
 */
#include "context/httpfuncs/http_text.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include "context/log.h"
#include "context/text.h"

namespace sarvik::httpfuncs {
namespace {

// The colon is not in the set, so a name that passes can never contain the separator a header line
// is split at.
bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '"':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// What a header block may show of a received value: tab and visible ASCII.
bool printable_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

// Calls line(text) for every non-empty line of the block; a CR stays part of its line.
template <class Fn>
void for_each_line(std::string_view block, Fn&& line) {
  // A last line without a newline is still delivered: "a:1\n\nb:2" gives "a:1" and "b:2". The npos
  // case has to be handled apart, because npos + 1 wraps to 0 and the loop would take the same
  // line forever.
  while (!block.empty()) {
    std::size_t nl = block.find('\n');
    std::string_view l = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
    if (!l.empty()) line(l);
  }
}

using HeaderPair = std::pair<std::string_view, std::string_view>;

// Up to this many fields, a head is grouped by comparing names, without building an index.
constexpr std::size_t kFewFields = 16;

// One line of a header block: the name in lower case, a colon, the value (or MALFORMED).
void append_field(std::string& out, std::string_view name, std::string_view value) {
  for (char c : name) out += lower_ascii(c);
  out += ':';
  // A received value may hold bytes that would break the line format, such as a newline, so the
  // whole value is replaced rather than cut or escaped.
  out += printable_value(value) ? value : std::string_view("MALFORMED");
  out += '\n';
}

// The one header-block writer behind both format functions. Linear in the number of fields:
// a peer controls how many distinct names a head has, and this runs on the reactor.
std::string format_fields(std::span<const HeaderPair> fields) {
  std::size_t size = 0;
  for (const auto& [name, value] : fields) {
    // An upper bound, so the output never reallocates: 9 is the length of "MALFORMED", which may
    // replace a shorter value, and 2 covers the colon and the newline.
    size += name.size() + std::max<std::size_t>(value.size(), 9) + 2;
  }
  std::string out;
  out.reserve(size);
  // Quadratic in the field count, but bounded by kFewFields. Fields a:1, b:2, A:3 come out as a:1,
  // a:3, b:2: the third is written with the first and skipped on its own turn because an earlier
  // name matches.
  if (fields.size() <= kFewFields) {
    // Each name is written where it first occurs, with all its values.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::string_view name = fields[i].first;
      bool seen = false;
      for (std::size_t j = 0; j < i && !seen; ++j) seen = same_name(fields[j].first, name);
      if (seen) continue;
      for (std::size_t k = i; k < fields.size(); ++k) {
        if (same_name(fields[k].first, name)) append_field(out, name, fields[k].second);
      }
    }
    return out;
  }
  // Names in the order they first occurred; each field is chained behind the previous one of
  // its name, so a name's values come out together and in order.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The chain of fields sharing one name, as indexes into `fields`: `first` is where writing
  // starts, `last` is where the next field of that name is linked on.
  struct Group {
    std::string_view name;  // lower case, in `names`
    std::size_t first;
    std::size_t last;
  };
  // Owns the lowered names that the groups and the map keys view. It is filled completely before
  // the first view is taken and must not change afterwards, or those views would dangle.
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(to_lower(f.first));
  std::vector<Group> groups;
  // next[i] is the index of the following field with the same name as field i, or kNone at the end
  // of a chain. For names a, b, a the groups are a (0 to 2) and b (1 to 1), and next[0] is 2.
  std::vector<std::size_t> next(fields.size(), kNone);
  std::unordered_map<std::string_view, std::size_t> group_of;
  group_of.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // groups.size() is the index the new group gets in the push_back below, so the map and the
    // vector stay in step. For a known name the entry is left as it is.
    auto [it, added] = group_of.try_emplace(names[i], groups.size());
    if (added) {
      groups.push_back({names[i], i, i});
    } else {
      Group& g = groups[it->second];
      next[g.last] = i;
      g.last = i;
    }
  }
  for (const Group& g : groups) {
    for (std::size_t i = g.first; i != kNone; i = next[i]) {
      append_field(out, g.name, fields[i].second);
    }
  }
  return out;
}

// Text of a Text message, bytes of a Binary; nothing for anything else.
std::optional<std::string> message_bytes(std::optional<SarvikMessage>& msg) {
  // Moves a Text's string out of the caller's message, which should not be read again. A Binary's
  // bytes are copied as they are, without UTF-8 decoding.
  if (!msg) return std::nullopt;
  if (auto* t = std::get_if<Text>(&*msg)) return std::move(t->text);
  if (auto* b = std::get_if<Binary>(&*msg)) return std::string(b->bytes.begin(), b->bytes.end());
  return std::nullopt;
}

// Must stay sorted by code, since reason_phrase searches it by halves. The array size must equal
// the number of rows: a larger one would add entries with code 0 at the end and break the order.
constexpr std::array<std::pair<unsigned, std::string_view>, 60> kReasons = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

}  // namespace

HeaderMap::HeaderMap(std::initializer_list<HeaderField> fields) {
  for (const HeaderField& f : fields) append(f.name, f.value);
}

void HeaderMap::append(std::string_view name, std::string_view value) {
  // Lowering the name here keeps the stored form uniform, which the defaulted operator== relies
  // on, as it compares names exactly.
  fields_.push_back({to_lower(name), std::string(value)});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  // The field moves to the end of the order when it replaces an earlier one. Neither argument may
  // view a field of that name in this map, because remove destroys its strings before append reads
  // them.
  remove(name);
  append(name, value);
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return same_name(f.name, name); });
}

// The views point into the map's own strings and hold only until the map is changed or destroyed.
std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& f : fields_) {
    if (same_name(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

bool HeaderMap::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return same_name(f.name, name); });
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

bool valid_header_name(std::string_view name) {
  // The length limit is two above kFieldPartLimit, so a name accepted here can still be too long
  // for Beast's fields.
  return !name.empty() && name.size() <= 65535 && std::all_of(name.begin(), name.end(), [](char c) {
    return token_char(static_cast<unsigned char>(c));
  });
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Without the cast, bytes from 128 up would be negative where char is signed and would be
    // refused. CR and LF are refused, so a value cannot begin a new header line; an empty value
    // passes.
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

std::string format_headers(const HeaderMap& headers) {
  std::vector<HeaderPair> fields;
  fields.reserve(headers.fields().size());
  for (const HeaderField& f : headers.fields()) fields.emplace_back(f.name, f.value);
  return format_fields(fields);
}

std::string format_request_headers(const boost::beast::http::fields& headers) {
  // A request's few fields are viewed in place; more go to a list.
  std::array<HeaderPair, kFewFields> few;
  std::vector<HeaderPair> many;
  std::size_t n = 0;
  for (const auto& f : headers) {
    HeaderPair field{f.name_string(), f.value()};
    if (n < few.size()) {
      few[n] = field;
    } else {
      // Runs once, at the 17th field: the 16 gathered so far are copied over first, so the list
      // holds all fields in their order.
      if (many.empty()) many.assign(few.begin(), few.end());
      many.push_back(field);
    }
    ++n;
  }
  if (!many.empty()) return format_fields(many);
  return format_fields(std::span<const HeaderPair>(few.data(), n));
}

HeaderMap parse_headers(std::string_view block) {
  HeaderMap out;
  for_each_line(block, [&](std::string_view line) {
    // Only the first colon splits, so "host:a:80" has the value "a:80". Nothing is trimmed: "a: b"
    // keeps the leading space in its value, and a line ending in CR fails the value check.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !valid_header_name(line.substr(0, colon))) {
      log::error(log::Target::Http, "Invalid header line: \"{}\"", line);
      return;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!valid_header_value(value)) {
      // The value itself may be a credential (authorization, cookie): only its size is logged.
      log::error(log::Target::Http, "Invalid header value: \"{} ({} bytes)\"", name, value.size());
      return;
    }
    out.set(name, value);
  });
  return out;
}

std::string header_block_text(std::optional<SarvikMessage> msg) {
  if (!msg) return {};
  if (auto* t = std::get_if<Text>(&*msg)) return std::move(t->text);
  if (auto* b = std::get_if<Binary>(&*msg)) {
    return utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size()));
  }
  return {};
}

void for_each_header_pair(std::string_view block,
                          const std::function<void(std::string_view, std::string_view)>& pair) {
  for_each_line(block, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      log::error(log::Target::Http, "Invalid header line: \"{}\"", line);
      return;
    }
    pair(line.substr(0, colon), line.substr(colon + 1));
  });
}

std::vector<HeaderField> parse_headers_msg(std::optional<SarvikMessage> msg) {
  // Must outlive the loop below, whose names and values are views into it; each pair is therefore
  // copied into strings of its own.
  std::string text = header_block_text(std::move(msg));
  std::vector<HeaderField> out;
  for_each_header_pair(text, [&](std::string_view name, std::string_view value) {
    out.push_back({std::string(name), std::string(value)});
  });
  return out;
}

bool insert_header(HeaderMap& headers, std::string_view name, std::string_view value) {
  if (!valid_header_name(name) || !valid_header_value(value)) return false;
  headers.set(name, value);
  return true;
}

std::string_view reason_phrase(unsigned code) {
  // Finds the first entry not below the code, which need not be the code itself: 306 lands on 307,
  // so the equality check is what makes the result empty.
  auto it = std::lower_bound(kReasons.begin(), kReasons.end(), code,
                             [](const auto& entry, unsigned c) { return entry.first < c; });
  return (it != kReasons.end() && it->first == code) ? it->second : std::string_view{};
}

std::string status_text(unsigned code) {
  std::string_view phrase = reason_phrase(code);
  return std::to_string(code) + " " +
         std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::uint16_t parse_status(std::optional<SarvikMessage> msg) {
  std::optional<std::string> text = message_bytes(msg);
  // The length check comes first so that the three indexes below exist. "204" gives 2 * 100 + 0 *
  // 10 + 4 = 204, while "99", "0200" and "200 OK" all give 500.
  if (!text || text->size() != 3) return 500;
  const std::string& s = *text;
  if (s[0] < '1' || s[0] > '9' || s[1] < '0' || s[1] > '9' || s[2] < '0' || s[2] > '9') {
    return 500;
  }
  return static_cast<std::uint16_t>((s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'));
}

std::optional<std::variant<std::string, Bytes>> take_body(std::optional<SarvikMessage> msg) {
  if (!msg) return std::nullopt;
  // An empty Text falls through to the final return, so an empty body and a missing one look the
  // same to the caller.
  if (auto* t = std::get_if<Text>(&*msg); t && !t->text.empty()) return std::move(t->text);
  if (auto* b = std::get_if<Binary>(&*msg); b && !b->bytes.empty()) return std::move(b->bytes);
  return std::nullopt;
}

std::optional<Bytes> parse_body(std::optional<SarvikMessage> msg) {
  auto body = take_body(std::move(msg));
  if (!body) return std::nullopt;
  // Only a Text is copied here, as its string cannot become a byte vector in place; a Binary's
  // bytes are moved on.
  if (auto* text = std::get_if<std::string>(&*body)) return Bytes(text->begin(), text->end());
  return std::get<Bytes>(std::move(*body));
}

}  // namespace sarvik::httpfuncs
