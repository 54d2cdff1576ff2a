// RecipeError, the one error type every Python-facing operation reports, and its single
// conversion to the CorvaneError exception; the process-wide fatal-error handler.
// RecipeError is a plain value (texts only) and may travel between threads; creating or
// raising the Python exception needs the interpreter lock.
#pragma once

#include <exception>
#include <string>

#include <pybind11/pybind11.h>

namespace corvane_client {

namespace py = pybind11;

struct EmptyThreadError {};
struct InvalidDatasetFormatError {
  std::string message;
};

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
  // Takes the pending Python exception (interpreter lock held); also from a caught one.
  static RecipeError python_error();
  static RecipeError python_error(py::error_already_set& e);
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

// Registers the C++-to-Python translation of RecipeError (once per process).
void register_error_translation();

// Installs the fatal-error handler: an uncaught exception or a failed invariant on any thread
// prints "panic occurred: {}" to standard error and aborts.
void install_panic_handler();
[[noreturn]] void panic(std::string_view what, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

}  // namespace corvane_client
