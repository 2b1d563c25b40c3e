// libFuzzer target for the HTTP text forms: header blocks read (parse_headers,
// parse_headers_msg), checked (insert_header) and written (format_headers, format_request_headers),
// status codes (parse_status) and bodies (parse_body). The input is used whole as a header block,
// a status text and a body. Checked: what is read obeys the name and value rules, what is written
// reads back the same, and status and body follow their rules exactly.
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "context/httpfuncs/http_text.h"
#include "context/httpfuncs/server/response_head.h"
#include "fuzz_check.h"

namespace {

using sarvik::fuzz::check;

namespace http = sarvik::httpfuncs;

bool printable(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Every line of a written block is "name:value\n" with a lower-case name.
void check_block(std::string_view block, std::size_t fields) {
  std::size_t lines = 0;
  while (!block.empty()) {
    std::size_t nl = block.find('\n');
    check(nl != std::string_view::npos, "a written line without its line feed", block);
    std::string_view line = block.substr(0, nl);
    std::size_t colon = line.find(':');
    check(colon != std::string_view::npos && colon > 0, "a written line without a name", line);
    std::string_view name = line.substr(0, colon);
    check(http::to_lower(name) == name, "a written name not in lower case", name);
    check(printable(line.substr(colon + 1)), "a written value that is not printable", line);
    block.remove_prefix(nl + 1);
    ++lines;
  }
  check(lines == fields, "a written block with a line too many or too few");
}

void check_headers(std::string_view text) {
  // Read as request headers: only valid names and values, each name once, in lower case.
  http::HeaderMap map = http::parse_headers(text);
  std::set<std::string> names;
  for (const auto& f : map.fields()) {
    check(http::valid_header_name(f.name), "an invalid name was kept", f.name);
    check(http::valid_header_value(f.value), "an invalid value was kept", f.value);
    check(names.insert(http::to_lower(f.name)).second, "a name kept twice", f.name);
  }
  // Written and read again, the block gives the same fields (values shown as MALFORMED stay so).
  std::string block = http::format_headers(map);
  check_block(block, map.fields().size());
  http::HeaderMap again = http::parse_headers(block);
  check(again.fields().size() == map.fields().size(), "the written block reads back differently",
        block);
  for (const auto& f : map.fields()) {
    auto values = again.values(f.name);
    std::string shown = printable(f.value) ? f.value : "MALFORMED";
    check(values.size() == 1 && values[0] == shown, "a field reads back differently", f.name);
  }

  // Read as a host message: one pair per non-empty line with a colon, split at the first one.
  std::size_t with_colon = 0;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.find(':') != std::string_view::npos) ++with_colon;
  }
  auto pairs = http::parse_headers_msg(sarvik::Text{std::string(text)});
  check(pairs.size() == with_colon, "parse_headers_msg lost or made up a line", text);
  sarvik::Bytes bytes(text.begin(), text.end());
  auto from_binary = http::parse_headers_msg(sarvik::Binary{bytes});
  // Decoding replaces broken UTF-8 but never eats an ASCII byte: the same lines come out.
  check(from_binary.size() == with_colon, "parse_headers_msg of bytes lost or made up a line",
        text);

  // Checked into response headers: accepted exactly when both rules hold, and then set.
  sarvik::httpfuncs::server::ResponseHead head(200);
  http::HeaderMap response;
  boost::beast::http::fields fields;  // what a request head holds, for format_request_headers
  for (const auto& [name, value] : pairs) {
    check(name.find(':') == std::string::npos, "a name with a colon", name);
    bool valid = http::valid_header_name(name) && http::valid_header_value(value);
    check(http::insert_header(response, name, value) == valid,
          "insert_header disagrees with the rules", name);
    check(head.insert(name, value) == valid, "ResponseHead::insert disagrees with the rules", name);
    if (valid) {
      fields.set(name, value);
      auto values = response.values(name);
      check(values.size() == 1 && values[0] == value, "an inserted header is not there", name);
    }
  }
  std::string written = http::format_request_headers(fields);
  std::size_t count = 0;
  for (auto it = fields.begin(); it != fields.end(); ++it) ++count;
  check_block(written, count);
}

void check_status(std::string_view text) {
  bool code = text.size() == 3 && text[0] >= '1' && text[0] <= '9' && text[1] >= '0' &&
              text[1] <= '9' && text[2] >= '0' && text[2] <= '9';
  unsigned want = code ? static_cast<unsigned>(std::stoi(std::string(text))) : 500;
  check(http::parse_status(sarvik::Text{std::string(text)}) == want, "parse_status of a text",
        text);
  check(http::parse_status(sarvik::Binary{sarvik::Bytes(text.begin(), text.end())}) == want,
        "parse_status of bytes", text);
  std::string shown = http::status_text(want);
  check(shown.starts_with(std::to_string(want) + " "), "status_text", shown);
}

void check_body(std::string_view text) {
  auto body = http::parse_body(sarvik::Binary{sarvik::Bytes(text.begin(), text.end())});
  check(text.empty() ? !body
                     : (body && std::string_view(reinterpret_cast<const char*>(body->data()),
                                                 body->size()) == text),
        "parse_body", text);
  check(!http::parse_body(sarvik::Connect{}), "parse_body of Connect");
  check(!http::parse_body(std::nullopt), "parse_body of a closed queue");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_headers(text);
  check_status(text);
  check_body(text);
  return 0;
}
