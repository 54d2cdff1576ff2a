// Result<T, E>: a value or an error, the error-as-value type of the image utilities.
// A minimal stand-in for std::expected (not in our standard library); no exceptions involved.
// Plain value type: thread-safety is that of T and E.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrelin_shared::utils {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Err<G> e)
      : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return check_value(), *std::get_if<0>(&v_); }
  const T& value() const& { return check_value(), *std::get_if<0>(&v_); }
  T&& value() && { return check_value(), std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return check_error(), *std::get_if<1>(&v_); }
  const E& error() const& { return check_error(), *std::get_if<1>(&v_); }
  E&& error() && { return check_error(), std::move(*std::get_if<1>(&v_)); }

 private:
  // Reaching into the wrong side is a programming error, never an input error.
  void check_value() const {
    if (!has_value()) fatal("Result::value() called on an error");
  }
  void check_error() const {
    if (has_value()) fatal("Result::error() called on a value");
  }
  [[noreturn]] static void fatal(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }

  std::variant<T, E> v_;
};

}  // namespace ostrelin_shared::utils
