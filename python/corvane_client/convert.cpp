/*
 * Converts call arguments from Python to C++ values, results back to Python, and whole object
 * trees to and from JSON. The scalar converters share `as_index` and the `checked_*` helpers; the
 * vector ones first get a list or tuple from `fast_sequence`, then put its items through the same
 * kind of checks. A bad argument becomes a Python error carrying the argument's name:
 * `raise_arg_error` words it here, while `rethrow_named` rewords one that Python has already
 * raised and so must be called with it pending. For JSON, `ToJson` and `to_py` recurse through
 * containers, and `ToJson` also tracks the ones still open.
 */
#include "corvane_client/convert.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json.hpp>

namespace corvane_client::convert {

namespace {

// Read from the type object, so no Python code runs while an error message is being built. The
// name is as the type declares it, with the module for some extension types.
std::string type_name(py::handle o) {
  return Py_TYPE(o.ptr())->tp_name;
}

// Replaces the pending error by the same type with the argument's name in front. One that is
// not an `Exception` (Ctrl-C, sys.exit()) stops the recipe, and one whose class cannot be made
// from a message alone is the user's own: those go on unchanged.
[[noreturn]] void rethrow_named(std::string_view arg) {
  PythonError e = PythonError::fetch();
  if (!e.is_exception()) throw std::move(e);
  // Code run from here may raise what stops the recipe: that one goes on instead.
  auto stop_if_not_exception = [] {
    // The order of the two tests matters: PyErr_ExceptionMatches may only be called while an error
    // is set.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
    gil::clear_error();
  };
  // Stays as the text when str() of the error fails or its result cannot be encoded.
  std::string text = "conversion failed";
  // `p` points into the str held by `s`, so the text is copied before `s` ends with this
  // statement.
  if (gil::Ref s = gil::Ref::steal(gil::py_call([v = e.value()] { return PyObject_Str(v); }))) {
    if (const char* p = PyUnicode_AsUTF8(s.get())) text = p;
  }
  stop_if_not_exception();
  // A text that cannot be encoded (a lone surrogate) is a wrong argument like any other; the
  // Unicode error types also cannot be made from a message alone.
  PyObject* kind = e.matches(PyExc_UnicodeError) ? PyExc_TypeError : e.type();
  const std::string msg = std::string(arg) + ": " + text;
  // The instance is made here, behind the gate, not by pybind11: the class may be a user's.
  gil::Ref made = gil::Ref::steal(gil::py_call([kind, &msg]() -> PyObject* {
    PyObject* m = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
    if (!m) return nullptr;
    PyObject* instance = PyObject_CallOneArg(kind, m);
    Py_DECREF(m);
    return instance;
  }));
  stop_if_not_exception();
  // Calling a class can give an object that is not an exception, through its `__new__`. The first
  // error then goes on without the name.
  if (!made || !PyExceptionInstance_Check(made.get())) throw std::move(e);
  // The type comes from the instance, not from `kind`, because a class may construct an instance
  // of another one.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.get())), made.get());
  throw_pending();
}

// An integer-like object as a Python int (new reference), or a TypeError naming the argument.
PyObject* as_index(PyObject* o, std::string_view arg) {
  // An int subclass is returned as it is, so its own `__index__` does not run. bool is one of
  // these: True passes as 1.
  if (PyLong_Check(o)) return Py_NewRef(o);
  PyObject* i = gil::py_call([o] { return PyNumber_Index(o); });
  if (!i) rethrow_named(arg);
  return i;
}

[[noreturn]] void overflow(std::string_view arg, const char* what) {
  raise_arg_error(PyExc_OverflowError, arg, what);
}

// Reads 64 bits first and then narrows to T. For int32, 2147483648 fits the long long but is above
// the maximum 2147483647, so it raises OverflowError instead of wrapping.
template <class T>
T checked_signed(PyObject* o, std::string_view arg) {
  PyObject* i = as_index(o, arg);
  int of = 0;
  // For an int beyond 64 bits this sets `of` to 1 or -1 and returns -1 with no error pending. That
  // is why -1 alone proves nothing below, and `of` is tested separately.
  long long v = PyLong_AsLongLongAndOverflow(i, &of);
  // Released before the checks, since each of them may leave by throwing.
  Py_DECREF(i);
  if (v == -1 && PyErr_Occurred()) rethrow_named(arg);
  if (of || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
      v > static_cast<long long>(std::numeric_limits<T>::max()))
    overflow(arg, "out of range integral type conversion attempted");
  return static_cast<T>(v);
}

// The sign is tested first so that a negative int gets its own message. For uint8, -1 stops there,
// 255 passes, and 256 is read without trouble but fails the last comparison.
template <class T>
T checked_unsigned(PyObject* o, std::string_view arg) {
  PyObject* i = as_index(o, arg);
  if (_PyLong_Sign(i) < 0) {
    Py_DECREF(i);
    overflow(arg, "can't convert negative int to unsigned");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(i);
  Py_DECREF(i);
  // 2**64 - 1 is a valid value that equals the error marker, so only a pending error tells the two
  // apart. Python's error is replaced to give the same wording as the narrower types.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    gil::clear_error();
    overflow(arg, "out of range integral type conversion attempted");
  }
  if (v > std::numeric_limits<T>::max())
    overflow(arg, "out of range integral type conversion attempted");
  return static_cast<T>(v);
}

// NaN and infinities pass. An int too large for a double makes PyFloat_AsDouble raise
// OverflowError, which goes on with the argument's name.
double checked_double(PyObject* o, std::string_view arg) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  if (PyUnicode_Check(o) || PyBytes_Check(o))
    raise_arg_error(PyExc_TypeError, arg, "must be real number, not " + type_name(o));
  double d = gil::py_call([o] { return PyFloat_AsDouble(o); });
  // -1.0 is also an ordinary result, hence the second test.
  if (d == -1.0 && PyErr_Occurred()) rethrow_named(arg);
  return d;
}

// The items of a sequence: list and tuple as they are, other sequences copied into a list.
gil::Ref fast_sequence(py::handle o, std::string_view arg) {
  // A str is itself a sequence and would otherwise be split into characters. bytes are not
  // refused: b"ab" gives the items 97 and 98.
  if (PyUnicode_Check(o.ptr()))
    raise_arg_error(PyExc_TypeError, arg, "Can't extract `str` to `Vec`");
  // This is the caller's own object, not a snapshot, so code run during the walk can still change
  // it.
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) return gil::Ref::borrow(o.ptr());
  // Sets, generators and dicts fail this check; a Python class with `__getitem__` passes it.
  if (!PySequence_Check(o.ptr()))
    raise_arg_error(PyExc_TypeError, arg, "expected a sequence, got " + type_name(o));
  gil::Ref list = gil::Ref::steal(gil::py_call([p = o.ptr()] { return PySequence_List(p); }));
  if (!list) rethrow_named(arg);
  return list;
}

}  // namespace

void raise_arg_error(PyObject* type, std::string_view arg, std::string_view message) {
  std::string msg;
  // The 2 is for the colon and space, as in "limit: expected bool, got int".
  msg.reserve(arg.size() + 2 + message.size());
  msg.append(arg).append(": ").append(message);
  PyErr_SetString(type, msg.c_str());
  throw_pending();
}

int is_mapping(PyObject* o) {
  // The import, the attribute lookup and the instance check share one gated call, as each of them
  // may run Python code. Callers must compare with 1 or test for -1 first: a plain truth test
  // would take the error for a yes.
  return gil::py_call([o]() -> int {
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (!abc) return -1;
    PyObject* mapping = PyObject_GetAttrString(abc, "Mapping");
    Py_DECREF(abc);
    if (!mapping) return -1;
    const int r = PyObject_IsInstance(o, mapping);
    Py_DECREF(mapping);
    return r;
  });
}

// A str subclass is accepted and its stored text is read, not its `__str__`. A lone surrogate
// cannot be encoded and ends as a TypeError through `rethrow_named`.
std::string to_string(py::handle o, std::string_view arg) {
  if (!PyUnicode_Check(o.ptr()))
    raise_arg_error(PyExc_TypeError, arg, "expected str, got " + type_name(o));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
  if (!p) rethrow_named(arg);
  // The buffer belongs to the str object, hence the copy. The explicit length keeps embedded null
  // characters.
  return std::string(p, static_cast<std::size_t>(n));
}

// Only None means absent: an empty str gives a present, empty string.
std::optional<std::string> to_optional_string(py::handle o, std::string_view arg) {
  if (o.is_none()) return std::nullopt;
  return to_string(o, arg);
}

// True and False are single objects, so comparing addresses is enough and runs no Python code.
// numpy's bools are refused too.
bool to_bool(py::handle o, std::string_view arg) {
  if (o.ptr() == Py_True) return true;
  if (o.ptr() == Py_False) return false;
  raise_arg_error(PyExc_TypeError, arg, "expected bool, got " + type_name(o));
}

std::int64_t to_i64(py::handle o, std::string_view arg) {
  return checked_signed<std::int64_t>(o.ptr(), arg);
}
std::int32_t to_i32(py::handle o, std::string_view arg) {
  return checked_signed<std::int32_t>(o.ptr(), arg);
}
std::uint64_t to_u64(py::handle o, std::string_view arg) {
  return checked_unsigned<std::uint64_t>(o.ptr(), arg);
}
std::uint32_t to_u32(py::handle o, std::string_view arg) {
  return checked_unsigned<std::uint32_t>(o.ptr(), arg);
}
std::uint8_t to_u8(py::handle o, std::string_view arg) {
  return checked_unsigned<std::uint8_t>(o.ptr(), arg);
}
std::size_t to_usize(py::handle o, std::string_view arg) {
  return checked_unsigned<std::size_t>(o.ptr(), arg);
}
double to_f64(py::handle o, std::string_view arg) {
  return checked_double(o.ptr(), arg);
}
float to_f32(py::handle o, std::string_view arg) {
  return static_cast<float>(checked_double(o.ptr(), arg));
}

// Exact ints and floats are read in place (no Python code of a user runs for them); anything
// else converts held, as `walk_sequence` walks.
std::vector<std::uint32_t> to_u32_vec(py::handle o, std::string_view arg) {
  gil::Ref seq = fast_sequence(o, arg);
  // Sized for the length at the start. The walk never yields more items than that, so `next`
  // cannot pass the end even if the list grows meanwhile.
  std::vector<std::uint32_t> out(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  std::uint32_t* next = out.data();
  walk_sequence(
      seq.get(),
      [&](PyObject* item) {
        // bool is not an exact int, so True is left to the held path, which stores 1.
        if (!PyLong_CheckExact(item)) return false;
        unsigned long v = PyLong_AsUnsignedLong(item);
        // Where unsigned long has 64 bits, the error marker already fails the range test. Where it
        // has 32, the marker equals UINT32_MAX, a valid item, and only the pending error tells
        // them apart.
        if (v <= UINT32_MAX && !(v == static_cast<unsigned long>(-1) && PyErr_Occurred())) {
          *next++ = static_cast<std::uint32_t>(v);
          return true;
        }
        // The item is left to the held path, which converts it again and raises the error that
        // names the argument. 4294967296 and -5 both go this way.
        gil::clear_error();
        return false;
      },
      [&](PyObject* item) { *next++ = checked_unsigned<std::uint32_t>(item, arg); });
  // Fewer items were written if the list shrank while one converted: a list of 5 cut to 3 in time
  // yields 3 values, not 3 and two zeros.
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

std::vector<float> to_f32_vec(py::handle o, std::string_view arg) {
  gil::Ref seq = fast_sequence(o, arg);
  std::vector<float> out(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  float* next = out.data();
  walk_sequence(
      seq.get(),
      [&](PyObject* item) {
        // An int or a float subclass goes to the held path: in [1.0, 2] the 1.0 is read here and
        // the 2 through `checked_double`.
        if (!PyFloat_CheckExact(item)) return false;
        *next++ = static_cast<float>(PyFloat_AS_DOUBLE(item));
        return true;
      },
      [&](PyObject* item) { *next++ = static_cast<float>(checked_double(item, arg)); });
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

std::vector<std::string> to_string_vec(py::handle o, std::string_view arg) {
  gil::Ref seq = fast_sequence(o, arg);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  // The first item that is not a str ends the whole conversion. The error names the argument, not
  // the item's position.
  walk_sequence(seq.get(), [&](PyObject* item) { out.push_back(to_string(item, arg)); });
  return out;
}

std::vector<std::uint8_t> to_u8_vec(py::handle o, std::string_view arg) {
  // bytes are copied in one block, with no int made for each byte. A bytearray takes the item path
  // below.
  if (PyBytes_Check(o.ptr())) {
    auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o.ptr()));
    return {p, p + PyBytes_GET_SIZE(o.ptr())};
  }
  gil::Ref seq = fast_sequence(o, arg);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  walk_sequence(seq.get(),
                [&](PyObject* item) { out.push_back(checked_unsigned<std::uint8_t>(item, arg)); });
  return out;
}

gil::Ref to_sequence(py::handle o, std::string_view arg) {
  return fast_sequence(o, arg);
}

py::list to_list(std::span<const std::uint32_t> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) throw_pending();
  // `out` owns the list before it is filled, so a failure midway frees it. Slots not yet set are
  // null, which a list's deallocation accepts.
  py::list out = py::reinterpret_steal<py::list>(list);
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(values[i]);
    if (!v) throw_pending();
    // Takes over the reference to `v`, so nothing is released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return out;
}

namespace {
// A float widens to double exactly, which shows its rounding in Python: 0.1f comes out as
// 0.10000000149011612.
template <class F>
py::list float_list(std::span<const F> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) throw_pending();
  py::list out = py::reinterpret_steal<py::list>(list);
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (!v) throw_pending();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return out;
}
}  // namespace

py::list to_list(std::span<const float> values) {
  return float_list(values);
}
py::list to_list(std::span<const double> values) {
  return float_list(values);
}

// ---- Python to JSON -------------------------------------------------------------------------

namespace {

[[noreturn]] void fail() {
  throw_pending();
}

// A conversion form that failed gives way to the next one, unless its error stops the recipe.
void next_form() {
  // There may be no error at all: an `__index__` result too big for 64 bits arrives here after a
  // successful call.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) fail();
  gil::clear_error();
}

// The view points into memory owned by `s` and is valid only while `s` lives. Callers copy it into
// a JSON string or key at once.
boost::json::string_view utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) fail();
  return {p, static_cast<std::size_t>(n)};
}

// Text of str(o), as a JSON string.
boost::json::value str_of(PyObject* o) {
  gil::Ref s = gil::Ref::steal(gil::py_call([o] { return PyObject_Str(o); }));
  if (!s) fail();
  return boost::json::string(utf8_of(s.get()));
}

// numpy's bool is not a Python bool, so PyBool_Check misses it. Comparing the type's name avoids
// importing numpy.
bool is_numpy_bool(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  const char* name = t->tp_name;  // "numpy.bool_" or "numpy.bool"
  return std::string_view(name) == "numpy.bool_" || std::string_view(name) == "numpy.bool";
}

// Holds the state of one conversion. `convert` picks the form for a value, and containers call it
// again for their members through `nested`, which guards the recursion.
class ToJson {
 public:
  // The order of the tests decides the result. bool comes before the number forms, which would
  // make True a 1. Number forms come before text and containers, so a Decimal becomes a float and
  // a dict subclass with `__float__` a number. What fits no form ends as its str().
  boost::json::value convert(PyObject* o) {
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_CheckExact(o)) return from_int(o, true);
    if (PyFloat_CheckExact(o)) return from_double(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_CheckExact(o)) return boost::json::string(utf8_of(o));
    if (is_numpy_bool(o)) {
      int t = gil::py_call([o] { return PyObject_IsTrue(o); });
      if (t < 0) fail();
      return t == 1;
    }
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb && nb->nb_index) {
      gil::Ref i = gil::Ref::steal(gil::py_call([o] { return PyNumber_Index(o); }));
      if (i) {
        // Null here means that the int does not fit 64 bits, and the float form is tried next: an
        // `__index__` giving 2**70 can still end as a double.
        auto v = from_int(i.get(), false);
        if (!v.is_null()) return v;
      }
      next_form();
    }
    // `nb_index` counts here too, as PyFloat_AsDouble falls back to `__index__`. A NaN from this
    // form is an error and does not pass on to the next one.
    if (nb && (nb->nb_float || nb->nb_index)) {
      double d = gil::py_call([o] { return PyFloat_AsDouble(o); });
      if (!(d == -1.0 && PyErr_Occurred())) return from_double(d);
      next_form();
    }
    if (PyUnicode_Check(o)) return boost::json::string(utf8_of(o));
    if (PyDict_Check(o)) return nested(o, [&] { return from_dict(o); });
    if (PyList_Check(o)) return nested(o, [&] { return from_list(o); });
    if (PyTuple_Check(o)) return nested(o, [&] { return from_tuple(o); });
    return str_of(o);
  }

 private:
  // Null means "not a 64-bit integer" (only when `exact_int` is false is that a fallthrough).
  boost::json::value from_int(PyObject* i, bool exact_int) {
    int of = 0;
    long long v = PyLong_AsLongLongAndOverflow(i, &of);
    if (!of) {
      if (v == -1 && PyErr_Occurred()) fail();
      return static_cast<std::int64_t>(v);
    }
    // Only an int above the signed range is tried as unsigned: 2**63 fits, 2**64 does not. One
    // below the signed range goes straight on.
    if (of > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(i);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
        return static_cast<std::uint64_t>(u);
      gil::clear_error();
    }
    if (!exact_int) return nullptr;
    // The nearest double, so digits may be lost: 2**64 + 1 becomes 2**64.
    double d = PyLong_AsDouble(i);
    if (d == -1.0 && PyErr_Occurred()) {
      gil::clear_error();
      return str_of(i);  // beyond even a float: its decimal digits
    }
    return from_double(d);
  }

  // Doubles read in place, given by `__float__` or rounded from a large int all pass through here,
  // so none reaches the JSON unchecked.
  static boost::json::value from_double(double d) {
    if (!std::isfinite(d)) {
      PyErr_SetString(PyExc_ValueError, "NaN/Inf not valid in JSON");
      fail();
    }
    return d;
  }

  // Compares by identity with the containers still open, from the outermost in. A list that
  // contains itself is refused, but [a, a] is fine, as the first `a` is closed before the second
  // opens.
  template <class F>
  boost::json::value nested(PyObject* o, F&& body) {
    for (PyObject* open : path_)
      if (open == o) {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        fail();
      }
    // Tested before the push: 512 containers may be open at once, and one more inside them is
    // refused.
    if (path_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      PyErr_Format(PyExc_ValueError, "Structure nested deeper than %d levels", kMaxJsonDepth);
      fail();
    }
    // Also counts against the interpreter's own recursion limit, which may be reached first and
    // then raises RecursionError.
    if (Py_EnterRecursiveCall(" while converting a Python object to JSON")) fail();
    path_.push_back(o);
    // Undoes the push and the recursion count on return and on a throw alike, so both match the
    // real depth at each level.
    struct Leave {
      std::vector<PyObject*>& p;
      ~Leave() {
        p.pop_back();
        Py_LeaveRecursiveCall();
      }
    } leave{path_};
    return body();
  }

  void set_member(boost::json::object& obj, PyObject* key, PyObject* value) {
    // The value is converted before the key is read, so its error comes first when both would
    // fail.
    boost::json::value v = convert(value);
    if (PyUnicode_Check(key)) {
      obj.insert_or_assign(utf8_of(key), std::move(v));
    } else {
      gil::Ref s = gil::Ref::steal(gil::py_call([key] { return PyObject_Str(key); }));
      if (!s) fail();
      // Different keys can give the same text: for {1: "a", "1": "b"} both are "1", and the later
      // value replaces the earlier.
      obj.insert_or_assign(utf8_of(s.get()), std::move(v));
    }
  }

  // A dict's pairs in its own order; a subclass's (OrderedDict and the like) from its items().
  boost::json::value from_dict(PyObject* d) {
    boost::json::object obj;
    obj.reserve(static_cast<std::size_t>(PyDict_Size(d)));
    // A dict changed by its own conversion is an error, as iterating it in Python would be.
    const Py_ssize_t size = PyDict_CheckExact(d) ? PyDict_GET_SIZE(d) : -1;
    auto each = [&](PyObject* k, PyObject* v) {
      set_member(obj, k, v);
      // Tested after each pair. A change that keeps the size goes unnoticed, and the pairs listed
      // at the start are still the ones converted. For a subclass `size` is -1 and the test is
      // off.
      if (size >= 0 && PyDict_GET_SIZE(d) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during conversion to JSON");
        fail();
      }
    };
    switch (walk_mapping(d, each)) {
      case MappingWalk::done:
        return obj;
      case MappingWalk::failed:
        // `fail` does not return, so control never falls into the next case.
        fail();
      case MappingWalk::not_pairs:
        PyErr_SetString(PyExc_TypeError, "items() must return pairs");
        fail();
    }
    return obj;
  }

  // Takes a list or a tuple, as the macros and the walker read both. Items appended during the
  // walk are left out.
  boost::json::value from_list(PyObject* l) {
    boost::json::array arr;
    arr.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(l)));
    walk_sequence(l, [&](PyObject* item) { arr.push_back(convert(item)); });
    return arr;
  }

  boost::json::value from_tuple(PyObject* t) { return from_list(t); }

  // The open containers, outermost first. The pointers are borrowed: each container is held by the
  // walk of the one around it, or by the caller for the outermost.
  std::vector<PyObject*> path_;
};

}  // namespace

// A new converter for each call, so a conversion started by a user's `__str__` inside another one
// has its own path and depth.
boost::json::value py_to_json(py::handle o) {
  return ToJson().convert(o.ptr());
}

// ---- reply text ------------------------------------------------------------------------------

ReplyText::ReplyText(std::string utf8) {
  if (auto fixed = wire::decode_utf8(std::move(utf8))) {
    text = std::move(*fixed);
  } else {
    // `utf8` has been moved from by now, so the original text is taken back from the error.
    text = std::move(fixed).error();
  }
}

py::str to_str(ReplyText t) {
  if (auto* raw = std::get_if<std::string>(&t.text)) return py::str(*raw);
  const auto& f = std::get<wire::FixedWidthText>(t.text);
  // PyUnicode_New chooses 1, 2 or 4 bytes per character from this maximum, and the copy below is
  // right only if that equals `f.width`. With width 2 and length 5 it makes room for 10 bytes of
  // text.
  const Py_UCS4 max = f.width == 4 ? 0x10FFFF : f.width == 2 ? 0xFFFF : f.ascii ? 0x7F : 0xFF;
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(f.length), max);
  if (!o) fail();
  std::memcpy(PyUnicode_DATA(o), f.units.data(), f.units.size());
  return py::reinterpret_steal<py::str>(o);
}

// ---- JSON to Python -------------------------------------------------------------------------

namespace {

// Bytes that are not valid UTF-8 become U+FFFD, so they do not fail the whole conversion.
py::object str_from(boost::json::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) fail();
  return py::reinterpret_steal<py::object>(o);
}

py::object to_py(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return py::none();
    case boost::json::kind::bool_:
      return py::bool_(v.get_bool());
    case boost::json::kind::int64:
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v.get_int64()));
    case boost::json::kind::uint64:
      return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(v.get_uint64()));
    case boost::json::kind::double_:
      return py::reinterpret_steal<py::object>(PyFloat_FromDouble(v.get_double()));
    case boost::json::kind::string:
      return str_from(v.get_string());
    case boost::json::kind::array: {
      // Deeply nested JSON ends in RecursionError instead of exhausting the C++ stack. Each
      // successful entry needs exactly one leave, on the failure paths too.
      if (Py_EnterRecursiveCall(" while converting JSON to Python")) fail();
      const auto& a = v.get_array();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.size()));
      if (!list) {
        Py_LeaveRecursiveCall();
        fail();
      }
      py::object out = py::reinterpret_steal<py::object>(list);
      try {
        // `release` gives up the reference that PyList_SET_ITEM takes over. If a later element
        // throws, `out` frees the ones already placed.
        for (std::size_t i = 0; i < a.size(); ++i)
          PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), to_py(a[i]).release().ptr());
      } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
      }
      Py_LeaveRecursiveCall();
      return out;
    }
    case boost::json::kind::object: {
      if (Py_EnterRecursiveCall(" while converting JSON to Python")) fail();
      py::dict d;
      try {
        for (const auto& m : v.get_object()) {
          py::object key = str_from(m.key());
          // Unlike the list macro, PyDict_SetItem takes references of its own, so the temporaries
          // release theirs. Names that become equal once bad bytes are replaced share one entry,
          // with the later value.
          if (PyDict_SetItem(d.ptr(), key.ptr(), to_py(m.value()).ptr()) < 0) fail();
        }
      } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
      }
      Py_LeaveRecursiveCall();
      return d;
    }
  }
  return py::none();
}

}  // namespace

py::object json_to_py(const boost::json::value& v) {
  return to_py(v);
}

}  // namespace corvane_client::convert
