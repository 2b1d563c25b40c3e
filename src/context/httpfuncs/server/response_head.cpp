/*
 * Builds the head of a response as one string, in which fields are appended as finished lines and
 * a replaced or erased field is only marked dead. wire() drops the dead lines, closes the head
 * with the empty line and fits the status line in front. Lookups go through find(), by a scan of
 * starts_ or through index_, and relist() rebuilds these once lines have moved or grown too many.
 * A change after wire() must first reopen the head, which erase() does and set() gets by calling
 * erase().
 */
#include "context/httpfuncs/server/response_head.h"

#include <algorithm>
#include <cstring>

#include "context/httpfuncs/http_text.h"

namespace sarvik::httpfuncs::server {
namespace {

std::string_view trim_blanks(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

std::string_view ResponseHead::name_at(std::size_t at) const {
  return {lines_.data() + at, lines_.find(':', at) - at};
}

std::string_view ResponseHead::value_at(std::size_t at) const {
  // The 2 skips the colon and the space that set() writes after it.
  std::size_t from = lines_.find(':', at) + 2;
  return {lines_.data() + from, lines_.find('\r', from) - from};
}

std::optional<std::size_t> ResponseHead::find(std::string_view name) const {
  if (indexed_) {
    auto it = index_.find(to_lower(name));
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  // A line matches when it starts with the name, in lower case, and its colon (a replaced line
  // starts with a NUL, which no name has).
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t at = starts_[i];
    // The length test comes first, so that the colon is not looked for past the end of lines_.
    if (lines_.size() - at <= name.size() || lines_[at + name.size()] != ':') continue;
    if (same_name(name, std::string_view(lines_).substr(at, name.size()))) return at;
  }
  return std::nullopt;
}

void ResponseHead::reopen() {
  if (!ended_) return;
  // The empty line's CRLF must go, or the next field would land behind the end of the head.
  lines_.resize(lines_.size() - 2);
  ended_ = false;
}

bool ResponseHead::insert(std::string_view name, std::string_view value) {
  if (!valid_header_name(name) || !valid_header_value(value)) return false;
  set(name, value);
  return true;
}

void ResponseHead::set(std::string_view name, std::string_view value) {
  erase(name);
  value = trim_blanks(value);
  if (lines_.empty()) {
    lines_.reserve(kStatusRoom + 128);
    lines_.resize(kStatusRoom);
  }
  const std::size_t at = lines_.size();
  // The 4 extra bytes are ": " and CRLF: "etag" with a 5-byte value takes 13.
  lines_.resize(at + name.size() + value.size() + 4);
  char* out = lines_.data() + at;
  out = std::transform(name.begin(), name.end(), out, lower_ascii);
  *out++ = ':';
  *out++ = ' ';
  out = std::copy(value.begin(), value.end(), out);
  *out++ = '\r';
  *out = '\n';
  if (indexed_) {
    index_.emplace(std::string(name_at(at)), at);
  } else if (count_ < kScanLimit) {
    starts_[count_] = at;
  }
  ++count_;
  // The 17th line has no slot in starts_, so lookups move to index_ here.
  if (!indexed_ && count_ > kScanLimit) relist();
}

void ResponseHead::relist() {
  index_.clear();
  count_ = 0;
  // Needs the empty line to be absent, as it would be listed as a field.
  for (std::size_t at = kStatusRoom; at < lines_.size(); at = lines_.find('\n', at) + 1) {
    if (count_ < kScanLimit) starts_[count_] = at;
    ++count_;
  }
  indexed_ = count_ > kScanLimit;
  if (!indexed_) return;
  for (std::size_t at = kStatusRoom; at < lines_.size(); at = lines_.find('\n', at) + 1) {
    if (lines_[at] != '\0') index_.emplace(std::string(name_at(at)), at);
  }
}

void ResponseHead::erase(std::string_view name) {
  reopen();
  auto at = find(name);
  if (!at) return;
  // The key is read from the line, so this must come before the NUL overwrites the name's first
  // letter.
  if (indexed_) index_.erase(std::string(name_at(*at)));
  lines_[*at] = '\0';
  ++dead_;
}

std::optional<std::string_view> ResponseHead::get(std::string_view name) const {
  auto at = find(name);
  if (!at) return std::nullopt;
  return value_at(*at);
}

std::string_view ResponseHead::wire() {
  if (lines_.empty()) lines_.resize(kStatusRoom);
  if (dead_ > 0) {
    // The live lines moved up over the dead ones, in order.
    std::size_t to = kStatusRoom;
    for (std::size_t at = kStatusRoom; at < lines_.size();) {
      std::size_t end = lines_.find('\n', at) + 1;
      if (lines_[at] != '\0') {
        std::memmove(lines_.data() + to, lines_.data() + at, end - at);
        to += end - at;
      }
      at = end;
    }
    lines_.resize(to);
    dead_ = 0;
    relist();  // the lines have moved
  }
  if (!ended_) {
    lines_ += "\r\n";
    ended_ = true;
  }
  std::string_view reason = obsolete_reason(result());
  // For 200 with the reason "OK" this is 17: the status line starts at byte 31 and ends right
  // where the fields begin.
  std::size_t line_size = 9 + 3 + 1 + reason.size() + 2;
  char* out = lines_.data() + kStatusRoom - line_size;
  std::memcpy(out, "HTTP/1.1 ", 9);
  out[9] = static_cast<char>('0' + status_ / 100 % 10);
  out[10] = static_cast<char>('0' + status_ / 10 % 10);
  out[11] = static_cast<char>('0' + status_ % 10);
  out[12] = ' ';
  std::memcpy(out + 13, reason.data(), reason.size());
  std::memcpy(out + 13 + reason.size(), "\r\n", 2);
  return {out, lines_.size() - (kStatusRoom - line_size)};
}

}  // namespace sarvik::httpfuncs::server
