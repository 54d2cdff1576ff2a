// RecipeError, the one error type every Python-facing operation reports, and its single
// conversion to the CorvaneError exception; the process-wide fatal-error handler.
// RecipeError is a plain value (texts only) and may travel between threads; creating or
// raising the Python exception needs the interpreter lock.
#pragma once

#include <exception>
#include <string>

#include <pybind11/pybind11.h>

#include "corvane_client/gil.hpp"

namespace corvane_client {

namespace py = pybind11;

struct EmptyThreadError {};
struct InvalidDatasetFormatError {
  std::string message;
};

// A Python error taken from the interpreter as it is: fetched with raw calls and, only where it
// is not yet an instance of its type, normalized inside the gate (normalizing can run a user's
// metaclass `__subclasscheck__` or exception `__init__`). pybind11's `error_already_set` does
// both outside the gate and may replace the error by its own. Every frame of the module throws
// this; the exception translator puts it back unchanged, and one dropped unrestored lets go of
// its objects through `gil::drop`.
class PythonError : public std::exception {
 public:
  // Takes the pending error; a SystemError when none is pending.
  static PythonError fetch() noexcept;
  // By the classes' own bases, no user code: `cls` is a class of the interpreter's or ours.
  bool matches(PyObject* cls) const noexcept;
  // False for KeyboardInterrupt, SystemExit and any other BaseException that is not an
  // Exception: those stop the recipe and go on unchanged.
  bool is_exception() const noexcept { return matches(PyExc_Exception); }
  PyObject* type() const noexcept { return type_.get(); }
  PyObject* value() const noexcept { return value_.get(); }
  // Makes it the pending error again (once).
  void restore() noexcept;
  const char* what() const noexcept override { return "Python error"; }

 private:
  gil::Ref type_, value_, tb_;
};

// Throws the pending Python error as a PythonError.
[[noreturn]] void throw_pending();

class RecipeError : public std::exception {
 public:
  enum class Kind {
    ClientError,
    BuildClientError,
    EmptyThread,
    HttpError,
    InvalidDatasetFormat,
    PythonError,
    JsonError,
    UrlParseError,
  };

  // Wrapped causes carry their own message and their debug form.
  static RecipeError client_error(std::string message, std::string debug);
  static RecipeError build_client_error(std::string message, std::string debug);
  static RecipeError json_error(std::string description, std::string debug);
  static RecipeError url_parse_error(std::string description, std::string debug);
  RecipeError(EmptyThreadError);             // NOLINT: plain conversion
  RecipeError(InvalidDatasetFormatError e);  // NOLINT: plain conversion
  static RecipeError http_error(std::string text);
  // Takes the pending Python exception (interpreter lock held); also from a caught one. The
  // error's own `__str__`, `__repr__` or class attributes are a user's code: Ctrl-C or
  // sys.exit() raised there is thrown on as a PythonError instead.
  static RecipeError python_error();
  static RecipeError python_error(py::error_already_set& e);
  static RecipeError python_error(const PythonError& e);
  // `shown` is the exception as "<qualified type name>: <str() text>".
  static RecipeError python_error(std::string shown, std::string debug);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The variant name with the payload's debug form in parentheses.
  std::string debug() const;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  RecipeError(Kind kind, std::string message, std::string payload_debug);
  Kind kind_;
  std::string message_;
  std::string payload_debug_;
};

// The CorvaneError class, created on first use and shared by every extension in the process.
py::handle corvane_error_type();

// Sets CorvaneError(message) as the pending Python error. The exception translator and the
// coroutine object both end here, so there is one conversion.
void set_python_error(const RecipeError& e);

// A Python exception met where the call reports "Python error: …": an `Exception` is thrown as
// that RecipeError; anything else (KeyboardInterrupt, SystemExit, GeneratorExit) is no error of
// the call and is thrown on as it was raised.
[[noreturn]] void raise_python_error(py::error_already_set& e);
[[noreturn]] void raise_python_error(PythonError& e);

// Registers the C++-to-Python translation of RecipeError (once per process).
void register_error_translation();

// Installs the fatal-error handler: an uncaught exception or a failed invariant on any thread
// prints "panic occurred: {}" to standard error and aborts.
void install_panic_handler();
[[noreturn]] void panic(std::string_view what, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

}  // namespace corvane_client
