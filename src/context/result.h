#pragma once
// Operations that can fail return a Result: the value, or the error. The error is a Failure (the
// message text that the caller logs or hands to the host as an Error) unless the operation has a
// richer one of its own: the URL parser's ParseError, the HTTP client's HttpFailure, a WebSocket
// WsFailure.

#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace sarvik {

struct Failure {
  std::string message;
};

template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // value() and error() require ok() and !ok() respectively (std::bad_variant_access otherwise).
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  const std::string& message() const
    requires std::same_as<E, Failure>
  {
    return error().message;
  }

 private:
  std::variant<T, E> v_;
};

// For operations without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace sarvik
