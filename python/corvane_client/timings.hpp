// The read-only Python Timings object of one generation request. Plain value; creating the
// Python object needs the interpreter lock.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "shared/types/ostrelin.hpp"
#include "wire/types.hpp"

namespace corvane_client::timings {

namespace py = pybind11;

struct Timings {
  wire::Duration ttft_from_creation;
  std::optional<wire::Duration> kv_cache_allocated;
  std::optional<wire::Duration> ttft_from_cache_allocation;
  std::optional<wire::Duration> tbt;
  std::optional<float> spec_dec_acceptance_rate;

  static Timings from_record(const shared::types::ostrelin::Timings& r);
  std::string repr() const;
};

double seconds(const wire::Duration& d);

void define_class(py::module_& m);
// Wraps a value into a new Python Timings object.
py::object create_class_object(Timings value);

}  // namespace corvane_client::timings
