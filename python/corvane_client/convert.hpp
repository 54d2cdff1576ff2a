// Conversions between Python objects and C++ values at the module boundary: argument
// extraction with the module's exception types (TypeError naming the argument, OverflowError
// for ranges), tight loops for large numeric lists, and Python <-> JSON values.
// Every function needs the interpreter lock; errors are thrown as `PythonError`. Every call that
// can run Python code not ours goes through `gil::py_call` (the rule in gil.hpp), and every
// converter walks a user's container with `walk_sequence` or `walk_mapping`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <boost/json/value.hpp>

#include "corvane_client/errors.hpp"
#include "corvane_client/gil.hpp"
#include "wire/utf8.hpp"

namespace corvane_client::convert {

namespace py = pybind11;

// Whether `o` is an instance of the bound class `T` or of a subclass, by its type alone:
// isinstance() would ask the object for its `__class__`, a user's Python code, and say yes to
// objects that only claim the class and that pybind11 then cannot cast.
template <class T>
bool is_instance(py::handle o) {
  py::handle type = py::detail::get_type_handle(typeid(T), false);
  return type && PyObject_TypeCheck(o.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

// ---- walking a user's container ---------------------------------------------------------------
//
// Code run while an item converts (a user's `__index__`, `__getitem__`, `items()`) may change the
// container or free what the frame only borrowed. The walkers yield only what they hold.

// The items of `seq`, a list or tuple (from `to_sequence`, `PySequence_Fast` or `items()`), up to
// the smaller of its length at the start and its length now, read again after each item. `plain`
// takes an item that needs no Python code of a user (an exact int, say) without holding it, and
// answers false to leave it to `each`, which is given the item held through its call.
template <class Plain, class Each>
void walk_sequence(PyObject* seq, Plain&& plain, Each&& each) {
  // Only `each` can change the sequence: the length and storage are read again after it alone.
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (plain(item)) continue;
    {
      gil::Ref held = gil::Ref::borrow(item);
      each(held.get());
    }
    n = std::min(n, PySequence_Fast_GET_SIZE(seq));
    items = PySequence_Fast_ITEMS(seq);
  }
}

template <class Each>
void walk_sequence(PyObject* seq, Each&& each) {
  walk_sequence(
      seq, [](PyObject*) { return false; }, std::forward<Each>(each));
}

// How a mapping's walk ended.
enum class MappingWalk {
  done,
  failed,     // items() raised: the Python error is pending
  not_pairs,  // items() gave something that is not a (key, value) pair
};

// The (key, value) pairs of a mapping from its items(): a dict's own in a new list, another's
// through the gate (a list it may keep and change). Each pair, and so its key and value, is held
// while `each(key, value)` runs; the pairs are walked as `walk_sequence` walks items.
template <class Each>
MappingWalk walk_mapping(PyObject* mapping, Each&& each) {
  gil::Ref items = gil::Ref::steal(
      PyDict_CheckExact(mapping) ? PyDict_Items(mapping)
                                 : gil::py_call([mapping] { return PyMapping_Items(mapping); }));
  if (!items) return MappingWalk::failed;
  MappingWalk end = MappingWalk::done;
  walk_sequence(
      items.get(),
      [&](PyObject* pair) {
        if (end != MappingWalk::done) return true;
        if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) return false;
        end = MappingWalk::not_pairs;
        return true;
      },
      [&](PyObject* pair) { each(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)); });
  return end;
}

// Whether `o` is a `collections.abc.Mapping` as isinstance() answers (a class registered with
// the ABC or derived from it; its check is Python code, asked through the gate): 1 or 0, or -1
// with the error pending. A Python class with `__getitem__` passes the C-level sequence and
// mapping checks alike, so this is what tells a mapping apart.
int is_mapping(PyObject* o);

// A held object as a result for pybind11, and an argument taken into a `gil::Ref`.
inline py::object borrowed(const gil::Ref& r) {
  return py::reinterpret_borrow<py::object>(r.get());
}
inline gil::Ref owned(py::handle o) {
  return gil::Ref::borrow(o.ptr());
}

// Raises `type` with "<arg>: <message>".
[[noreturn]] void raise_arg_error(PyObject* type, std::string_view arg, std::string_view message);

std::string to_string(py::handle o, std::string_view arg);
std::optional<std::string> to_optional_string(py::handle o, std::string_view arg);
// Only True and False; 0 and 1 are refused.
bool to_bool(py::handle o, std::string_view arg);

// Any int (or object with __index__), range-checked for the target type.
std::int64_t to_i64(py::handle o, std::string_view arg);
std::uint64_t to_u64(py::handle o, std::string_view arg);
std::int32_t to_i32(py::handle o, std::string_view arg);
std::uint32_t to_u32(py::handle o, std::string_view arg);
std::uint8_t to_u8(py::handle o, std::string_view arg);
std::size_t to_usize(py::handle o, std::string_view arg);
// int or float (or __float__); f32 is the nearest 32-bit value.
double to_f64(py::handle o, std::string_view arg);
float to_f32(py::handle o, std::string_view arg);

// Sequences (a str is refused with "Can't extract `str` to `Vec`").
std::vector<std::uint32_t> to_u32_vec(py::handle o, std::string_view arg);
std::vector<float> to_f32_vec(py::handle o, std::string_view arg);
std::vector<std::string> to_string_vec(py::handle o, std::string_view arg);
std::vector<std::uint8_t> to_u8_vec(py::handle o, std::string_view arg);
// The items of a sequence argument as a list or tuple for `walk_sequence`: a list or tuple as it
// is, another sequence copied.
gil::Ref to_sequence(py::handle o, std::string_view arg);

// Results: lists built directly from the values.
py::list to_list(std::span<const std::uint32_t> values);
py::list to_list(std::span<const float> values);
py::list to_list(std::span<const double> values);

// A reply's text decoded ahead for Python, on the thread that completes the call (the
// constructor needs no interpreter lock), so that making the str on the loop thread is one
// copy, not a UTF-8 decode of the whole text. Text that is not UTF-8 stays as it came, for
// Python's own decoder and its error.
struct ReplyText {
  explicit ReplyText(std::string utf8);
  std::variant<wire::FixedWidthText, std::string> text;
};
py::str to_str(ReplyText text);

// Any Python object to a JSON value: None, bool, int (signed, then unsigned 64-bit), finite
// float, str, dict, list and tuple by structure, anything else as its str() text.
// NaN/Inf raise ValueError; self-containing or too deeply nested values raise ValueError or
// RecursionError; a dict whose size the conversion itself changes raises RuntimeError, and a
// list or a dict subclass's items() changed so is read as the walkers read them.
boost::json::value py_to_json(py::handle o);
inline constexpr int kMaxJsonDepth = 512;

// A JSON value to Python: objects become dicts in member order, arrays lists.
py::object json_to_py(const boost::json::value& v);

}  // namespace corvane_client::convert
