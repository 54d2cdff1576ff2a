/*
 * Converts failures into RecipeError values, and those into one Python exception class. A Python
 * error is fetched from the interpreter into a PythonError, then from_exception reads its type
 * name, str() and repr() into plain texts; an error that is not an Exception skips that step and
 * is thrown on. At the module boundary the registered translator ends the path, with
 * set_python_error for a RecipeError and restore for a PythonError. Code that touches Python
 * objects needs the interpreter lock, while the factories that take only texts do not. Uncaught
 * exceptions and failed invariants end in on_terminate or panic, which print and abort.
 */
#include "corvane_client/errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "corvane_client/gil.hpp"
#include "wire/text_format.hpp"

namespace corvane_client {

RecipeError::RecipeError(Kind kind, std::string message, std::string payload_debug)
    : kind_(kind), message_(std::move(message)), payload_debug_(std::move(payload_debug)) {}

RecipeError RecipeError::client_error(std::string message, std::string debug) {
  return {Kind::ClientError, std::move(message), std::move(debug)};
}
RecipeError RecipeError::build_client_error(std::string message, std::string debug) {
  return {Kind::BuildClientError, std::move(message), std::move(debug)};
}
RecipeError RecipeError::json_error(std::string description, std::string debug) {
  return {Kind::JsonError, "JSON error: " + description, std::move(debug)};
}
RecipeError RecipeError::url_parse_error(std::string description, std::string debug) {
  return {Kind::UrlParseError, "URL parse error: " + description, std::move(debug)};
}
RecipeError::RecipeError(EmptyThreadError)
    : RecipeError(Kind::EmptyThread, "Empty thread error", "EmptyThreadError") {}
// The message is copied, not moved, into message_ because the body still needs it for the debug
// form.
RecipeError::RecipeError(InvalidDatasetFormatError e)
    : kind_(Kind::InvalidDatasetFormat), message_("Invalid dataset format: " + e.message) {
  payload_debug_ = "InvalidDatasetFormatError { message: ";
  wire::append_debug_string(payload_debug_, e.message);
  payload_debug_ += " }";
}
RecipeError RecipeError::http_error(std::string text) {
  // The quoted copy has to be built before `text` is moved into the message.
  std::string debug;
  wire::append_debug_string(debug, text);
  return {Kind::HttpError, std::move(text), std::move(debug)};
}

PythonError PythonError::fetch() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Clears the interpreter's error indicator and hands over owned references; value and traceback
  // may be null.
  PyErr_Fetch(&type, &value, &tb);
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    PyErr_Fetch(&type, &value, &tb);
  }
  // An instance of the fetched type, or of a subclass, needs no normalizing, so no user code runs
  // for it.
  const bool normal = value && PyExceptionInstance_Check(value) &&
                      PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(type));
  if (!normal) gil::py_call([&] { PyErr_NormalizeException(&type, &value, &tb); });
  PythonError e;
  e.type_ = gil::Ref::steal(type);
  e.value_ = gil::Ref::steal(value);
  e.tb_ = gil::Ref::steal(tb);
  return e;
}

bool PythonError::matches(PyObject* cls) const noexcept {
  return type_ && PyErr_GivenExceptionMatches(type_.get(), cls);
}

void PythonError::restore() noexcept {
  // Empty once restored, so a second call leaves the interpreter's error state alone.
  if (!type_) return;
  // PyErr_Restore takes over the references, hence release() and not get().
  PyErr_Restore(type_.release(), value_.release(), tb_.release());
}

void throw_pending() {
  throw PythonError::fetch();
}

namespace {

// A failed call while the error is shown gives way to a placeholder text, unless what it raised
// stops the recipe (Ctrl-C or sys.exit() from the error's own `__str__`): that one goes on.
void clear_unless_stopping() {
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
  gil::clear_error();
}

std::string safe_str(PyObject* o) {
  gil::Ref s = gil::Ref::steal(gil::py_call([o] { return PyObject_Str(o); }));
  if (!s) {
    clear_unless_stopping();
    return "<exception str() failed>";
  }
  // The explicit length keeps text after an embedded NUL. The buffer belongs to `s`, so it is
  // copied out before `s` goes.
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  // Reached for a string that has no UTF-8 form, such as one with a lone surrogate.
  if (!p) {
    gil::clear_error();
    return "<exception str() failed>";
  }
  return std::string(p, static_cast<std::size_t>(n));
}

std::string safe_attr_text(PyObject* o, const char* attr) {
  gil::Ref a = gil::Ref::steal(gil::py_call([o, attr] { return PyObject_GetAttrString(o, attr); }));
  if (!a) {
    clear_unless_stopping();
    return "?";
  }
  return safe_str(a.get());
}

// For ValueError('bad value') the name is "ValueError" and the message becomes "Python error:
// ValueError: bad value". A class Bad from module m is named "m.Bad"; only builtins lose their
// module prefix.
RecipeError from_exception(PyObject* type, PyObject* value) {
  std::string qualname = safe_attr_text(type, "__qualname__");
  std::string module = safe_attr_text(type, "__module__");
  std::string name = module == "builtins" ? qualname : module + "." + qualname;
  std::string text = value ? safe_str(value) : std::string();
  // The debug form is the exception's own repr, e.g. ValueError('bad value').
  std::string debug = "<" + name + ">";
  if (value) {
    gil::Ref r = gil::Ref::steal(gil::py_call([value] { return PyObject_Repr(value); }));
    if (!r) clear_unless_stopping();
    // When repr() failed or has no UTF-8 form, debug stays "<name>".
    if (const char* p = r ? PyUnicode_AsUTF8(r.get()) : nullptr) debug = p;
  }
  // A failed UTF-8 conversion of the repr leaves its error pending; it must not leak into the next
  // Python call.
  gil::clear_error();
  return RecipeError::python_error(name + ": " + text, std::move(debug));
}

}  // namespace

RecipeError RecipeError::python_error(std::string shown, std::string debug) {
  return {Kind::PythonError, "Python error: " + shown, std::move(debug)};
}

RecipeError RecipeError::python_error() {
  // Without this check fetch() would make up a SystemError of its own with a different text.
  if (!PyErr_Occurred()) return python_error("SystemError: no exception set", "<SystemError>");
  return python_error(PythonError::fetch());
}

RecipeError RecipeError::python_error(py::error_already_set& e) {
  return from_exception(e.type().ptr(), e.value().ptr());
}

RecipeError RecipeError::python_error(const PythonError& e) {
  return from_exception(e.type(), e.value());
}

void raise_python_error(py::error_already_set& e) {
  // KeyboardInterrupt and SystemExit fail this match and leave as they came, so a recipe's `except
  // CorvaneError` cannot swallow them.
  if (!e.matches(PyExc_Exception)) throw e;
  throw RecipeError::python_error(e);
}

void raise_python_error(PythonError& e) {
  if (!e.is_exception()) throw std::move(e);
  throw RecipeError::python_error(e);
}

std::string RecipeError::debug() const {
  // Indexed by the enum value, so the order must follow Kind exactly. An EmptyThread error reads
  // "EmptyThread(EmptyThreadError)".
  static constexpr const char* names[] = {"ClientError", "BuildClientError",     "EmptyThread",
                                          "HttpError",   "InvalidDatasetFormat", "PythonError",
                                          "JsonError",   "UrlParseError"};
  return std::string(names[static_cast<int>(kind_)]) + "(" + payload_debug_ + ")";
}

namespace {
// Serves both as the shared-data key and as the dotted name from which Python takes the module and
// class name.
constexpr const char* kErrorKey = "corvane_client.CorvaneError";
}

py::handle corvane_error_type() {
  // Shared through pybind11's process-wide data so the test extension raises the same class.
  if (void* p = py::get_shared_data(kErrorKey)) return static_cast<PyObject*>(p);
  PyObject* cls = PyErr_NewException(kErrorKey, PyExc_Exception, nullptr);
  if (!cls) throw_pending();
  py::set_shared_data(kErrorKey, cls);  // kept for the life of the process
  return cls;
}

void set_python_error(const RecipeError& e) {
  py::handle cls = corvane_error_type();
  // "replace" turns bytes that are not UTF-8 into U+FFFD, so a malformed message still raises
  // CorvaneError and not a decoding error.
  PyObject* text = PyUnicode_DecodeUTF8(e.message().data(),
                                        static_cast<Py_ssize_t>(e.message().size()), "replace");
  // On failure the interpreter has already set its own error, which stays pending in place of
  // CorvaneError.
  if (!text) return;
  // A one-element tuple as the value keeps args == (text,) whatever the text is.
  PyObject* args = PyTuple_Pack(1, text);
  Py_DECREF(text);
  if (!args) return;
  PyErr_SetObject(cls.ptr(), args);
  // PyErr_SetObject holds its own reference, so ours is given back, as `text` was after the tuple
  // took its own.
  Py_DECREF(args);
}

void register_error_translation() {
  static std::once_flag once;
  // A second registration would only add the same translator to pybind11's list again.
  std::call_once(once, [] {
    py::register_exception_translator([](std::exception_ptr p) {
      try {
        // Other exception types pass through both handlers and leave the lambda, which is how
        // pybind11 moves on to the next translator.
        if (p) std::rethrow_exception(p);
      } catch (const RecipeError& e) {
        set_python_error(e);
      } catch (PythonError& e) {
        e.restore();
      }
    });
  });
}

namespace {

[[noreturn]] void on_terminate() {
  std::string what = "uncaught exception of unknown type";
  // Null when std::terminate was called with no exception being handled. Rethrowing is the way to
  // reach what(); a type outside std::exception keeps the initial text.
  if (auto p = std::current_exception()) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  } else {
    what = "std::terminate called";
  }
  std::fprintf(stderr, "panic occurred: %s\n", what.c_str());
  // abort() need not flush open streams, so the line is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void install_panic_handler() {
  std::set_terminate(on_terminate);
}

void panic(std::string_view what, const char* file, int line) {
  // A string_view need not end in NUL, so the length goes in as the precision. The output looks
  // like "panic occurred: a.cpp:12: text", with file and line taken from the caller by default.
  std::fprintf(stderr, "panic occurred: %s:%d: %.*s\n", file, line, static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvane_client
