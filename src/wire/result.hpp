// A minimal expected-like result: a value or an error. Used by every reader and loader so
// failures travel as values. Not thread-safe beyond what the contained types are.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace wire {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Accessing the wrong side is a broken invariant, caught in debug builds.
  T& value() & { return assert(has_value()), *std::get_if<0>(&v_); }
  const T& value() const& { return assert(has_value()), *std::get_if<0>(&v_); }
  T&& value() && { return assert(has_value()), std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return std::get_if<0>(&v_); }
  const T* operator->() const { return std::get_if<0>(&v_); }

  E& error() & { return assert(!has_value()), *std::get_if<1>(&v_); }
  const E& error() const& { return assert(!has_value()), *std::get_if<1>(&v_); }
  E&& error() && { return assert(!has_value()), std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>.
template <class E>
class [[nodiscard]] Status {
 public:
  Status() = default;
  template <class G>
  Status(Unexpected<G> u) : error_(std::move(u.error)), ok_(false) {}  // NOLINT
  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const E& error() const { return error_; }
  E& error() { return error_; }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace wire
