// A failure that a model operation finds on the client side, before or after its worker
// exchanges: a text reported as the worker client's ClientError, or the empty-thread error.
// Plain value.
#pragma once

#include <string>
#include <utility>

#include "wire/result.hpp"

namespace model_ops {

class Failure {
 public:
  enum class Kind { Client, EmptyThread };

  static Failure client(std::string text) { return Failure(Kind::Client, std::move(text)); }
  static Failure empty_thread() { return Failure(Kind::EmptyThread, "Empty thread error"); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  Failure(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

inline constexpr const char* kMaskMismatch = "Vector doesn't match mask";

template <class T>
using Outcome = wire::Result<T, Failure>;

}  // namespace model_ops
