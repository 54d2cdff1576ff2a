// Replaces the binary's global allocation functions so a test or benchmark can watch every
// heap allocation: each request is reported to test_support::on_allocate(size), which the one
// source file including this header defines, and is then served by malloc. Include it in
// exactly one source file per binary (the replacements are not inline by rule).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_support {

void on_allocate(std::size_t n) noexcept;

inline void* counted_allocate(std::size_t n) {
  on_allocate(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace test_support

// The replacements pair with free(); GCC cannot see that they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  return test_support::counted_allocate(n);
}
void* operator new[](std::size_t n) {
  return test_support::counted_allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
