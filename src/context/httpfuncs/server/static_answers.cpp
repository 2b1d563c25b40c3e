/*
 * Works out content types, validators, conditional answers and byte ranges from texts and numbers
 * alone, without touching a file. not_modified() and answer_range() take the raw field texts, read
 * tags through opaque() and dates through parse_http_date(), and compare them with the file's
 * Validators. What answer_range() decides is then put into words by content_range(). Field text
 * that does not parse counts as no match or no range, not as an error.
 */
#include "context/httpfuncs/server/static_answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <utility>

namespace sarvik::httpfuncs::server {
namespace {

using namespace std::string_view_literals;

// The length must equal the number of entries: a larger one would leave pairs of empty texts at
// the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
}};

constexpr std::string_view kDefaultType = "application/octet-stream";
// Both name tables are indexed by the tm fields, so Sunday and January must stay at 0;
// parse_http_date() also takes a month's position as its tm_mon.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                   "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Setting bit 0x20 turns 'B' (0x42) into 'b' (0x62) and leaves lower-case letters and digits as
// they are, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> digits(std::string_view s) {
  // Checked before from_chars, which would take a leading minus for a signed T. A number too large
  // for T fails below and gives nullopt instead of a wrapped value.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The product wraps modulo 2^64, which is well defined for an unsigned type. Empty input gives the
// start value.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The opaque part of an entity tag ("W/" dropped), or nullopt when it is not one.
std::optional<std::string_view> opaque(std::string_view tag, bool* weak = nullptr) {
  tag = trim(tag);
  bool w = tag.starts_with("W/");
  if (w) tag.remove_prefix(2);
  // The size test keeps a lone quote from passing as both the opening and the closing one. The
  // quotes stay in the result, so "" is a valid, empty tag.
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return std::nullopt;
  if (weak) *weak = w;
  return tag;
}

// HTTP dates carry no fractions, so a file time must lose its own before it is compared with one.
std::chrono::system_clock::time_point whole_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

std::string_view content_type_for(std::string_view name) {
  // The query and fragment go first, then the directories, so that only a dot in the last segment
  // counts: "/v1.2/app.css?x=a.b" gives "css", and "/v1.2/readme" has no extension.
  name = name.substr(0, name.find_first_of("?#"));
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kDefaultType;
  std::string_view ext = name.substr(dot + 1);
  for (const auto& [e, type] : kTypes) {
    if (iequals(e, ext)) return type;
  }
  return kDefaultType;
}

std::string http_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // By hand, not strftime: the host's locale must not change the names.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  text = trim(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The length of 29 checked above keeps these fixed offsets in range. Names must match in exact
  // case; the weekday only has to be one of the seven.
  auto day_name = std::find(kDays.begin(), kDays.end(), text.substr(0, 3));
  auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  auto mday = digits<int>(text.substr(5, 2));
  auto year = digits<int>(text.substr(12, 4));
  auto hour = digits<int>(text.substr(17, 2));
  auto min = digits<int>(text.substr(20, 2));
  auto sec = digits<int>(text.substr(23, 2));
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (day_name == kDays.end() || month == kMonths.end() || !mday || !year || !hour || !min ||
      !sec || *mday < 1 || *mday > 31 || *hour > 23 || *min > 59 || *sec > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = static_cast<int>(month - kMonths.begin());
  tm.tm_mday = *mday;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  // timegm reads the fields as UTC, where mktime would apply the host's time zone.
  std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::string etag_of_file(std::uint64_t size, std::int64_t mtime_ns) {
  // The cast keeps a time before 1970 from being printed with a minus sign. Size 31 and time 24074
  // give "1f-5e0a".
  return fmt::format("\"{:x}-{:x}\"", size, static_cast<std::uint64_t>(mtime_ns));
}

std::string etag_of_bytes(std::span<const std::uint8_t> bytes) {
  // The size stands beside the hash, so contents of different lengths get different tags even if
  // their hashes are equal.
  return fmt::format("\"{:x}-{:016x}\"", bytes.size(), fnv1a(bytes));
}

bool not_modified(std::string_view if_none_match, std::string_view if_modified_since,
                  const Validators& v) {
  if (!trim(if_none_match).empty()) {
    auto ours = opaque(v.etag);
    std::string_view list = if_none_match;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (item == "*") return true;
      auto theirs = opaque(item);
      // Both sides have lost their "W/", so W/"1f-5e0a" matches "1f-5e0a".
      if (theirs && ours && *theirs == *ours) return true;
    }
    // A tag list without a match settles it: the date is not consulted.
    return false;
  }
  if (trim(if_modified_since).empty() || !v.last_modified) return false;
  auto since = parse_http_date(if_modified_since);
  // A file changed at 08:49:37.6 was announced as 08:49:37; without the rounding it would look
  // newer than the client's copy.
  return since && whole_seconds(*v.last_modified) <= *since;
}

RangeAnswer answer_range(std::string_view range, std::string_view if_range, std::uint64_t size,
                         const Validators& v) {
  range = trim(range);
  // The default RangeAnswer is Whole, so an empty return here and below means the full body.
  if (range.empty()) return {};
  if_range = trim(if_range);
  if (!if_range.empty()) {
    bool weak = false;
    if (auto theirs = opaque(if_range, &weak)) {
      // A strong comparison: a weak tag never matches.
      auto ours = opaque(v.etag);
      if (weak || !ours || *theirs != *ours) return {};
    } else {
      auto date = parse_http_date(if_range);
      // The date must be equal, not merely no older as in not_modified(): the range has to fit the
      // very version the client holds.
      if (!date || !v.last_modified || whole_seconds(*v.last_modified) != *date) return {};
    }
  }
  std::size_t eq = range.find('=');
  if (eq == std::string_view::npos || !iequals(trim(range.substr(0, eq)), "bytes")) return {};
  std::string_view spec = trim(range.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return {};
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = trim(spec.substr(0, dash));
  std::string_view b = trim(spec.substr(dash + 1));
  if (a.empty()) {
    auto n = digits<std::uint64_t>(b);
    if (!n) return {};
    // An empty body must leave here, as size - 1 below would wrap around.
    if (*n == 0 || size == 0) return {RangeAnswer::Unsatisfiable};
    // The last n bytes: of 1000, "-100" gives 900 to 999, and "-5000" gives all, 0 to 999.
    return {RangeAnswer::Partial, size > *n ? size - *n : 0, size - 1};
  }
  auto first = digits<std::uint64_t>(a);
  if (!first) return {};
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = digits<std::uint64_t>(b);
    // A reversed range such as "5-2" is malformed, so it gets the whole body and not a 416.
    if (!last || *last < *first) return {};
  }
  // This also catches size 0, so size - 1 below cannot wrap.
  if (*first >= size) return {RangeAnswer::Unsatisfiable};
  // An end past the body is cut back: "900-5000" of 1000 bytes gives 900 to 999.
  return {RangeAnswer::Partial, *first, last ? std::min(*last, size - 1) : size - 1};
}

std::string content_range(const RangeAnswer& r, std::uint64_t size) {
  if (r.kind == RangeAnswer::Partial) return fmt::format("bytes {}-{}/{}", r.first, r.last, size);
  return fmt::format("bytes */{}", size);
}

}  // namespace sarvik::httpfuncs::server
