#pragma once
// Operations that can fail return a Result: the value, or a Failure carrying the message text
// that the caller logs or hands to the host as an Error.

#include <string>
#include <utility>
#include <variant>

namespace sarvik {

struct Failure {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Failure& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Failure> v_;
};

// For operations without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace sarvik
