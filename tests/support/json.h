// A small JSON reader for test data files: enough of RFC 8259 for the web-platform-tests data.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sarvik::test {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json, std::less<>>;

  Json() = default;
  explicit Json(bool b) : v_(b) {}
  explicit Json(double d) : v_(d) {}
  explicit Json(std::string s) : v_(std::move(s)) {}
  explicit Json(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  explicit Json(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_string() const { return v_.index() == 3; }
  bool is_array() const { return v_.index() == 4; }
  bool is_object() const { return v_.index() == 5; }

  bool as_bool() const { return std::get<1>(v_); }
  const std::string& as_string() const { return std::get<3>(v_); }
  const Array& as_array() const { return *std::get<4>(v_); }
  const Object& as_object() const { return *std::get<5>(v_); }

  // The member key of an object, or nullptr when absent.
  const Json* find(std::string_view key) const;

 private:
  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

// Parses a JSON text; throws std::runtime_error with the offset on malformed input. Strings are
// returned as UTF-8; a lone surrogate escape becomes U+FFFD, as a JavaScript string turns into a
// USVString.
Json parse_json(std::string_view text);

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace sarvik::test
