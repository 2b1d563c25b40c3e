#pragma once
// The status and header fields of a response, as the connection loop writes them. A name is held
// once, in lower case; setting it again replaces its value and moves it behind the others, so
// the fields go out in the order they were last set. The fields are kept as the very lines they
// are written as ("name: value\r\n"), behind room for the status line, so that the whole head
// is written from where it was built, without a copy.

#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sarvik::httpfuncs::server {

class ResponseHead {
 public:
  ResponseHead() = default;
  explicit ResponseHead(unsigned status) : status_(status) {}

  void result(unsigned code) { status_ = code; }
  void result(boost::beast::http::status status) { status_ = static_cast<unsigned>(status); }
  boost::beast::http::status result() const {
    return static_cast<boost::beast::http::status>(status_);
  }
  unsigned result_int() const { return status_; }

  // Sets `name` to `value`, replacing its earlier value. The caller has checked both against the
  // header rules. Blanks (space, tab) around the value are dropped, as a field's value has none.
  void set(std::string_view name, std::string_view value);
  // set() for a name and value from outside: false, leaving the head unchanged, when either
  // breaks its rule.
  bool insert(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // The value of `name`; names match without regard to case.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // The head as it goes on the wire: "HTTP/1.1 ", the code, the reason phrase, CRLF, each field
  // in order, and the empty line. Valid until the head is changed or destroyed.
  std::string_view wire();

 private:
  // Room for the longest status line ("HTTP/1.1 511 Network Authentication Required\r\n").
  static constexpr std::size_t kStatusRoom = 48;
  // Past this many lines (replaced ones included), names are found through index_ instead of
  // by a scan: a host may give a head of many thousands of lines, and this runs on the reactor.
  static constexpr std::size_t kScanLimit = 16;

  // Where the line of the live field `name` starts in lines_, if there is one.
  std::optional<std::size_t> find(std::string_view name) const;
  // The name and the value of the line at `at`.
  std::string_view name_at(std::size_t at) const;
  std::string_view value_at(std::size_t at) const;
  // Takes off the empty line that wire() put behind the fields.
  void reopen();
  // Lists the lines anew (in starts_, or in index_ when there are many) after they moved.
  void relist();

  unsigned status_ = 200;
  // kStatusRoom bytes, then every line ever set. The line of a replaced or erased field starts
  // with a NUL (no name has one) and is left out of the wire form.
  std::string lines_;
  std::size_t count_ = 0;  // lines, replaced ones included
  std::size_t dead_ = 0;
  bool ended_ = false;  // the empty line is there
  // Where each line starts, while there are few; then the index of the live ones.
  std::size_t starts_[kScanLimit] = {};
  bool indexed_ = false;
  std::unordered_map<std::string, std::size_t> index_;  // lower-case name to its live line
};

}  // namespace sarvik::httpfuncs::server
