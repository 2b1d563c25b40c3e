/*
 * Parses a JSON text held in memory into a `Json` tree, with a recursive-descent reader that walks
 * one offset over the text. `parse_json` builds a `Reader` and asks for the document; `value`
 * looks at the next character and hands over to the object, array, string or number reader, and
 * the first two call `value` again for what they contain. Nesting in the input therefore becomes
 * nesting of calls. Malformed input leaves through a single throwing helper, so no partial tree
 * reaches the caller.
 */
#include "support/json.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sarvik::test {

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  // The map's transparent comparator lets the view be looked up without building a `std::string`.
  // The pointer returned refers into the object's shared map and lives as long as that map does.
  auto it = as_object().find(key);
  return it == as_object().end() ? nullptr : &it->second;
}

namespace {

// Keeps a view, not a copy, so the text must outlive the reader; the `Json` it returns owns its
// strings. `p_` is the offset of the next unread character, and a reading method leaves it just
// past what it consumed.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json document() {
    Json v = value();
    skip_space();
    // One value makes a document: `1 2` stops here at offset 2.
    if (p_ != s_.size()) fail("trailing characters");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error("JSON: " + std::string(what) + " at offset " + std::to_string(p_));
  }

  void skip_space() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) {
      ++p_;
    }
  }

  bool literal(std::string_view word) {
    // A mismatch leaves `p_` alone, so `value` can try the next word and finally a number.
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  Json value() {
    skip_space();
    if (p_ >= s_.size()) fail("unexpected end");
    char c = s_[p_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') return Json(string());
    if (literal("null")) return Json();
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    return number();
  }

  // Consumes `c` when it comes next (after white space).
  bool take(char c) {
    skip_space();
    if (p_ >= s_.size() || s_[p_] != c) return false;
    ++p_;
    return true;
  }

  // After a member or an item: true at ',' (another follows), false at `close`.
  bool another(char close, const char* expected) {
    if (take(',')) return true;
    if (take(close)) return false;
    // `fail` does not return, which is why no result is needed here.
    fail(expected);
  }

  Json object() {
    Json::Object members;
    ++p_;
    if (take('}')) return Json(std::move(members));
    do {
      skip_space();
      // Also rejects a comma before the closing brace, as in `{"a":1,}`, since a name has to
      // follow a comma.
      if (p_ >= s_.size() || s_[p_] != '"') fail("expected a member name");
      std::string key = string();
      if (!take(':')) fail("expected ':'");
      // A repeated name keeps its last value. `std::move` is just a cast here, so `key` is still
      // whole while `value()` runs.
      members.insert_or_assign(std::move(key), value());
    } while (another('}', "expected ',' or '}'"));
    return Json(std::move(members));
  }

  Json array() {
    Json::Array items;
    ++p_;
    if (take(']')) return Json(std::move(items));
    do {
      items.push_back(value());
    } while (another(']', "expected ',' or ']'"));
    return Json(std::move(items));
  }

  // Takes the longest run of characters a number may contain and leaves the conversion to
  // `std::stod`. An empty run means that no kind of value starts here, so this is also where a
  // stray character or a misspelt literal ends up.
  Json number() {
    std::size_t start = p_;
    while (p_ < s_.size() &&
           std::string_view("+-0123456789.eE").find(s_[p_]) != std::string_view::npos) {
      ++p_;
    }
    if (start == p_) fail("unexpected character");
    try {
      return Json(std::stod(std::string(s_.substr(start, p_ - start))));
    } catch (const std::exception&) {
      fail("bad number");
    }
  }

  unsigned hex4() {
    if (p_ + 4 > s_.size()) fail("short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        // Setting bit 0x20 folds upper case to lower, so `A` and `a` both give 10.
        v |= static_cast<unsigned>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        v |= static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        fail("bad \\u escape");
      }
    }
    return v;
  }

  // Picks the sequence length by the size of the code point: U+00E9 becomes C3 A9, U+20AC becomes
  // E2 82 AC.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string string() {
    std::string out;
    // Skips the opening quote; callers have checked that it is there.
    ++p_;
    for (;;) {
      if (p_ >= s_.size()) fail("unterminated string");
      char c = s_[p_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) fail("unterminated escape");
      char e = s_[p_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (s_.substr(p_, 2) == "\\u") {
              std::size_t save = p_;
              p_ += 2;
              unsigned low = hex4();
              if (low >= 0xDC00 && low < 0xE000) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                p_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

Json parse_json(std::string_view text) { return Reader(text).document(); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  // An empty file sets the fail bit of `ss`, not of `in`, and still yields an empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace sarvik::test
