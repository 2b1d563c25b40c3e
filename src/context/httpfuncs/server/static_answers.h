#pragma once
// What the static server's options add to its answers, as pure functions of the request's fields
// and the file's size, time and name: the content type (content_types=on), validators with
// conditional requests (cache=on: ETag, Last-Modified, 304) and single byte ranges (ranges=on:
// 206, 416).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sarvik::httpfuncs::server {

// The media type for a file name by its extension (case-insensitive), as browsers need it: a
// module script must come as JavaScript and a WebAssembly module as application/wasm. Texts get
// "; charset=utf-8". Unknown or no extension: application/octet-stream.
std::string_view content_type_for(std::string_view name);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", at whole seconds.
std::string http_date(std::chrono::system_clock::time_point t);
// An IMF-fixdate (the form every current client sends); nullopt for anything else, so that a
// condition with a date in another form is ignored, as if absent.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// Strong entity tags: of a file in the served directory by its size and modification time, of a
// virtual file by its content.
std::string etag_of_file(std::uint64_t size, std::int64_t mtime_ns);
std::string etag_of_bytes(std::span<const std::uint8_t> bytes);

// What a file's validators are, for the condition checks.
struct Validators {
  std::string etag;  // quoted, e.g. "\"1f-5e0a\""
  std::optional<std::chrono::system_clock::time_point> last_modified;
};

// True when a GET or HEAD is answered 304: If-None-Match names the tag (weak comparison) or is
// "*"; without If-None-Match, If-Modified-Since is a valid date not before the last
// modification. Empty texts stand for absent fields.
bool not_modified(std::string_view if_none_match, std::string_view if_modified_since,
                  const Validators& v);

// The answer to a Range field for a body of `size` bytes. Only one "bytes" range is served
// (a-b, a-, -n); several ranges, other units or a malformed field get the whole body, as does a
// range whose If-Range names another version of the file.
struct RangeAnswer {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0;  // Partial: the first and last byte, inclusive
  std::uint64_t last = 0;
};
RangeAnswer answer_range(std::string_view range, std::string_view if_range, std::uint64_t size,
                         const Validators& v);

// "bytes 0-99/1000" for Partial, "bytes */1000" for Unsatisfiable.
std::string content_range(const RangeAnswer& r, std::uint64_t size);

}  // namespace sarvik::httpfuncs::server
