/*
 * Turns the durations recorded for a request into the numbers and text that Python sees.
 * from_record copies the record into a plain value, and create_class_object wraps that value in a
 * Python object. The properties and the repr compute their results from the stored durations on
 * each access, through the same small helpers, and an empty optional comes out as None in both.
 * define_class has to run before create_class_object, because py::cast can convert only a type
 * that is registered.
 */
#include "corvane_client/timings.hpp"

#include <pybind11/stl.h>
#include <algorithm>
#include <cstdio>

namespace corvane_client::timings {

// Both parts become double before the addition, so the fraction survives: 1 s and 500000000 ns
// give 1.5.
double seconds(const wire::Duration& d) {
  return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9;
}

namespace {

// printf rounds the exact binary value, ties to even, which is the promised rounding.
std::string fixed(double v, int decimals) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // snprintf returns the length it wanted, which may exceed what fitted, so the count is cut to
  // the 63 characters the buffer holds besides its terminator. A negative return, an encoding
  // error, gives an empty string.
  return std::string(
      buf, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1) : 0);
}

// The empty optional reaches Python as None through the casters of pybind11/stl.h, so that include
// must stay.
std::optional<double> secs_of(const std::optional<wire::Duration>& d) {
  if (!d) return std::nullopt;
  return seconds(*d);
}
std::optional<double> ms_of(const std::optional<wire::Duration>& d) {
  if (!d) return std::nullopt;
  return seconds(*d) * 1000.0;
}
std::string secs_text(const std::optional<wire::Duration>& d) {
  return d ? fixed(seconds(*d), 3) + "s" : std::string("None");
}

}  // namespace

Timings Timings::from_record(const shared::types::ostrelin::Timings& r) {
  // The fields are filled by position. The three optional durations share one type, so a changed
  // order here or in the struct would still compile and swap their values.
  return Timings{r.ttft_from_creation, r.kv_cache_allocated, r.ttft_from_cache_allocation, r.tbt,
                 r.spec_dec_acceptance_rate};
}

// tbt is printed in milliseconds and the other durations in seconds, so 12.5 ms shows as
// "tbt=12.500ms".
std::string Timings::repr() const {
  return "Timings(ttft_from_creation=" + fixed(seconds(ttft_from_creation), 3) +
         "s, tbt=" + (tbt ? fixed(seconds(*tbt) * 1000.0, 3) + "ms" : std::string("None")) +
         ", kv_cache_allocated=" + secs_text(kv_cache_allocated) +
         ", ttft_from_cache_allocation=" + secs_text(ttft_from_cache_allocation) +
         ", spec_dec_acceptance_rate=" +
         (spec_dec_acceptance_rate ? fixed(static_cast<double>(*spec_dec_acceptance_rate), 4)
                                   : std::string("None")) +
         ")";
}

// No constructor is bound, so Python code cannot make a Timings by calling the class.
void define_class(py::module_& m) {
  py::class_<Timings>(m, "Timings",
                      "Timing information for a request, including time to first token (TTFT)\n"
                      "and time between tokens (TBT).")
      .def_property_readonly(
          "kv_cache_allocated_sec", [](const Timings& t) { return secs_of(t.kv_cache_allocated); },
          "Time taken to allocate KV cache in seconds (if available)")
      .def_property_readonly(
          "ttft_from_creation_sec", [](const Timings& t) { return seconds(t.ttft_from_creation); },
          "Time to first token from request creation in seconds")
      .def_property_readonly(
          "ttft_from_cache_allocation_sec",
          [](const Timings& t) { return secs_of(t.ttft_from_cache_allocation); },
          "Time to first token from cache allocation in seconds (if available)")
      .def_property_readonly(
          "tbt_sec", [](const Timings& t) { return secs_of(t.tbt); },
          "Average time between tokens in seconds (if available)\n"
          "Returns None for single-token responses where TBT is not well-defined")
      .def_property_readonly(
          "kv_cache_allocated_ms", [](const Timings& t) { return ms_of(t.kv_cache_allocated); },
          "Time taken to allocate KV cache in milliseconds (if available)")
      .def_property_readonly(
          "ttft_from_creation_ms",
          [](const Timings& t) { return seconds(t.ttft_from_creation) * 1000.0; },
          "Time to first token from request creation in milliseconds")
      .def_property_readonly(
          "ttft_from_cache_allocation_ms",
          [](const Timings& t) { return ms_of(t.ttft_from_cache_allocation); },
          "Time to first token from cache allocation in milliseconds (if available)")
      .def_property_readonly(
          "tbt_ms", [](const Timings& t) { return ms_of(t.tbt); },
          "Average time between tokens in milliseconds (if available)\n"
          "Returns None for single-token responses where TBT is not well-defined")
      .def_property_readonly(
          "spec_dec_acceptance_rate",
          [](const Timings& t) -> std::optional<double> {
            if (!t.spec_dec_acceptance_rate) return std::nullopt;
            // Widening float to double keeps the float's exact value, so a stored 0.1 shows in
            // Python as 0.10000000149011612.
            return static_cast<double>(*t.spec_dec_acceptance_rate);
          },
          "Speculative decoding acceptance rate (0.0 to 1.0), None if not using spec dec")
      .def("__repr__", &Timings::repr);
}

py::object create_class_object(Timings value) {
  return py::cast(std::move(value));
}

}  // namespace corvane_client::timings
