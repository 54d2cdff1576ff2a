// Value types the wire encodings know beyond plain C++ scalars and containers: distinct
// size integers (their schema formats differ from u64/i64), ranges, durations, UUIDs, boxed
// recursion, string-keyed maps kept in insertion order, and the base of message enumerations.
// Plain values; no shared state.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace wire {

// Unsigned and signed machine-size integers. They encode like u64/i64 but describe
// themselves with their own formats, so they are distinct types.
struct usize {
  std::uint64_t value = 0;
  constexpr usize() = default;
  constexpr usize(std::uint64_t v) : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::uint64_t() const { return value; }
  friend constexpr auto operator<=>(usize, usize) = default;
};

struct isize {
  std::int64_t value = 0;
  constexpr isize() = default;
  constexpr isize(std::int64_t v) : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::int64_t() const { return value; }
  friend constexpr auto operator<=>(isize, isize) = default;
};

using Bytes = std::vector<std::uint8_t>;
using Json = boost::json::value;

struct RangeU32 {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const RangeU32&, const RangeU32&) = default;
};

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always < 1e9
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// An owned, deep-copied pointer for recursive records.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

// map<string, T>: entries in insertion order; inserting a present key replaces its value.
template <class T>
class StringMap {
 public:
  using value_type = std::pair<std::string, T>;
  StringMap() = default;
  StringMap(std::initializer_list<value_type> init) {
    for (auto& e : init) insert_or_assign(e.first, e.second);
  }
  void insert_or_assign(std::string key, T value) {
    for (auto& e : entries_)
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  const T* find(std::string_view key) const {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  T* find(std::string_view key) {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  friend bool operator==(const StringMap&, const StringMap&) = default;

 private:
  std::vector<value_type> entries_;
};

// Base of every message enumeration: a std::variant whose alternatives are, in declared
// order, the payloads of the variants (an empty struct for a unit variant, a described record
// for a field variant). Names and kinds come from the type's descriptor.
template <class... Alts>
struct Enum {
  using variant_type = std::variant<Alts...>;
  variant_type value;

  Enum() = default;
  template <class A>
  requires(!std::is_base_of_v<Enum, std::decay_t<A>> && std::is_constructible_v<variant_type, A&&>)
      Enum(A&& a)
      : value(std::forward<A>(a)) {}  // NOLINT: implicit on purpose
  template <std::size_t I, class... Args>
  explicit Enum(std::in_place_index_t<I> i, Args&&... args)
      : value(i, std::forward<Args>(args)...) {}

  std::size_t index() const { return value.index(); }
  template <class A>
  bool is() const {
    return std::holds_alternative<A>(value);
  }
  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&value);
  }
  template <class A>
  A* get_if() {
    return std::get_if<A>(&value);
  }
  friend bool operator==(const Enum&, const Enum&) = default;
};

}  // namespace wire
