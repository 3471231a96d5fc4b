// A value or an error text: how fallible pure code reports failure without exceptions.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace gw {

struct Failure {
  std::string message;
};

template <class T>
class Result {
 public:
  // Empty results are failures; Asio needs the default when a coroutine ends by an exception.
  Result() : state_(std::in_place_index<1>, Failure{"no result"}) {}
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  explicit operator bool() const { return state_.index() == 0; }
  bool ok() const { return state_.index() == 0; }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Failure> state_;
};

// For operations that only succeed or fail.
struct Done {};
using Status = Result<Done>;
inline Status Ok() { return Done{}; }

}  // namespace gw
