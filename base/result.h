// Result<T, E>: a value or an error, returned by every fallible operation.
// Errors are values in this code base; nothing is thrown across a layer.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace nivra {

// Wraps an error so that Result<T, E> can be built from it even when T and E
// are the same type (both text, for example).
template <typename E>
struct Err {
  E error;
};

template <typename E>
Err(E) -> Err<E>;

template <typename E>
[[nodiscard]] Err<std::decay_t<E>> fail(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// Marker value for Result<void, E>-like use: Result<Unit, E>.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value)
      : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <typename U>
  requires std::is_constructible_v<E, U&&> Result(Err<U> err)
      : v_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

}  // namespace nivra
