/*
 * Exposes graded evaluation samples to Python and turns lists of them into JSON texts.
 * Constructors and setters convert or check what they are given, so most fields are plain C++
 * values; a sample's grades are the exception and stay a Python list that callers can still
 * change. For that reason samples_to_kestrali_json first copies the samples, and to_record then
 * checks the grades again while it builds the record that rec::to_json writes out. The define_
 * functions register the classes and route arguments through the shared helpers.
 */
#include "corvane_client/artifacts.hpp"

#include <charconv>
#include <cmath>

#include <pybind11/stl.h>

#include "corvane_client/convert.hpp"
#include "corvane_client/errors.hpp"
#include "corvane_client/gil.hpp"
#include "corvane_client/inspectable.hpp"
#include "corvane_client/registry.hpp"
#include "corvane_client/thread.hpp"
#include "ostrelin_shared/utils/image_utils.hpp"
#include "shared/types/recipes/artifacts.hpp"
#include "wire/uuid.hpp"

namespace corvane_client::artifacts {

namespace rec = shared::types::recipes::artifacts;
using thread::StringThreadWithMetadata;
using thread::TurnContentFragment;

// The score is kept as a 32-bit float, so a Python 0.1 reads back through the property as
// 0.10000000149011612, while the repr, which goes through f32_text, shows 0.1.
struct Grade {
  float value = 0.0f;
  std::string grader_key;
  std::optional<std::string> reasoning;
};

struct EvalSampleInteraction {
  StringThreadWithMetadata thread;
  std::optional<std::string> source;
};

struct EvalSample {
  EvalSampleInteraction interaction;
  // Shared with Python and not guarded after assignment: a caller may append anything to it, so
  // code that reads the items has to check their type.
  gil::Ref grades;  // a list
  std::string dataset_key;
  std::string id;
};

// Field order matters: the constructor fills this struct with a braced list, which is evaluated
// left to right, so a bad id is reported before a bad name or uri.
struct EvaluationArtifactBase {
  std::string id;
  std::string name;
  std::string uri;
};

namespace {

using inspectable::sig;

// Shortest digits that read back as the same f32, laid out without an exponent (fixed
// notation alone would print every binary digit of large values).
std::string f32_text(float v) {
  // NaN and infinity have no exponent part in to_chars output, so the search for 'e' and the stoi
  // below would fail on them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest form of an f32 has at most nine significant digits, so 64 bytes suffice and the
  // error code in r needs no check.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // [-]d[.ddd]e±XX
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  // Dropping the point leaves the bare significant digits: 1.25e-02 gives 125.
  for (std::size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = std::stoi(sci.substr(e + 1));
  int point = exp + 1;  // digits before the decimal point
  // Below one: for 1.25e-02 the exponent is -2 and point is -1, so one zero goes between "0." and
  // 125, giving 0.0125.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Whole numbers are padded with zeros and get no fraction: 1.5e+03 has digits 15 and point 4,
    // giving 1500, and 2.0 prints as 2.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1.25e+01 has point 2, giving 12.5.
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  if (out == "-0") return "-0";
  return out;
}

std::string opt_text(const char* name, const std::optional<std::string>& v) {
  return std::string(name) + "=" + (v ? "'" + *v + "'" : std::string("None"));
}

// The class docstrings only carry text signatures; the classes themselves have none.
void no_doc(py::handle cls) {
  // Replaces the __doc__ entry alone. CPython reads __text_signature__ from the type's internal
  // doc string, so inspect.signature still finds the parameters.
  cls.attr("__doc__") = py::none();
}

template <class C, class Getter, class Setter>
void property(C& cls, const char* name, Getter get, Setter set) {
  registry::add_property(cls, name, py::cpp_function(get), py::cpp_function(set));
}

// Builds a new list of new Grade objects, so later changes to the caller's list or to its grades
// do not reach the sample. One item of another type fails the whole call.
gil::Ref copied_grades(py::handle grades, const char* arg) {
  gil::Ref seq = convert::to_sequence(grades, arg);
  py::list out;
  convert::walk_sequence(seq.get(), [&](PyObject* item) {
    if (!convert::is_instance<Grade>(item))
      convert::raise_arg_error(PyExc_TypeError, arg,
                               std::string("expected Grade, got ") + Py_TYPE(item)->tp_name);
    // The explicit Grade copy gives Python an object of its own; casting the item itself would
    // hand back the caller's object.
    out.append(py::cast(Grade(py::handle(item).cast<const Grade&>())));
  });
  return gil::Ref::steal(out.release().ptr());
}

EvalSampleInteraction extract_interaction(py::handle o, const char* arg) {
  if (!convert::is_instance<EvalSampleInteraction>(o))
    convert::raise_arg_error(
        PyExc_TypeError, arg,
        std::string("expected EvalSampleInteraction, got ") + Py_TYPE(o.ptr())->tp_name);
  return o.cast<const EvalSampleInteraction&>();
}

StringThreadWithMetadata thread_arg(py::handle o, const char* arg) {
  try {
    return thread::extract_string_thread(o);
  } catch (PythonError&) {
    convert::raise_arg_error(
        PyExc_TypeError, arg,
        std::string("expected StringThread, got ") + Py_TYPE(o.ptr())->tp_name);
  }
}

// The record's content is written here as either text or an image, so the richer fragment kinds
// are flattened: structured output to its JSON text, reasoning and tool responses to their text,
// and a function call to name(arguments), for example lookup({"q":1}).
rec::TurnContent content_of(const TurnContentFragment& f) {
  using K = TurnContentFragment;
  switch (f.kind()) {
    case K::kText:
      return rec::TurnContent::text(*f.get<K::kText>());
    case K::kImage: {
      auto url = ostrelin_shared::utils::image_utils::image_to_inlined_string(*f.get<K::kImage>());
      if (!url) throw RecipeError::http_error(url.error().message());
      return rec::TurnContent::image(std::move(*url));
    }
    case K::kStructuredOutput:
      return rec::TurnContent::text(f.get<K::kStructuredOutput>()->parsed_json);
    case K::kReasoning:
      return rec::TurnContent::text(*f.get<K::kReasoning>());
    case K::kFunctionCall: {
      const auto& c = *f.get<K::kFunctionCall>();
      return rec::TurnContent::text(c.name + "(" + c.arguments + ")");
    }
    case K::kToolResponse:
      return rec::TurnContent::text(f.get<K::kToolResponse>()->content);
  }
  // Every listed kind has returned or thrown by now; a kind added without a case of its own would
  // come out as empty text.
  return rec::TurnContent::text("");
}

// len() of the grades, a list whose subclass may answer by a user's Python code.
Py_ssize_t grades_count(const EvalSample& s) {
  const Py_ssize_t n = gil::py_call([l = s.grades.get()] { return PyObject_Size(l); });
  if (n < 0) throw_pending();
  return n;
}

rec::EvalSample to_record(const EvalSample& s) {
  rec::EvalSample out;
  // A list subclass may iterate by a user's Python code: its items are copied first.
  gil::Ref grades =
      gil::Ref::steal(gil::py_call([l = s.grades.get()] { return PySequence_List(l); }));
  if (!grades) throw_pending();
  convert::walk_sequence(grades.get(), [&](PyObject* g) {
    // The grades setter accepts a list with any content, so the type is checked here, before the
    // cast.
    if (!convert::is_instance<Grade>(g)) {
      PyErr_Format(PyExc_TypeError, "expected Grade, got %s", Py_TYPE(g)->tp_name);
      throw RecipeError::python_error();
    }
    const auto& grade = py::handle(g).cast<const Grade&>();
    out.grades.push_back(rec::Grade{grade.value, grade.grader_key, grade.reasoning});
  });
  rec::NewInteraction n;
  const auto& t = s.interaction.thread;
  for (const auto& [turn, weight] : t.inner.turns) {
    rec::Turn rt{turn.role, {}, std::nullopt};
    for (const auto& f : turn.content) rt.content.push_back(content_of(f));
    n.turns.push_back(std::move(rt));
  }
  if (t.metadata.get() != Py_None) {
    try {
      n.metadata = convert::py_to_json(t.metadata.get());
    } catch (PythonError& e) {
      // Metadata that cannot be written as JSON is left out, never an error; Ctrl-C or
      // sys.exit() met on the way still stops the recipe.
      if (!e.is_exception()) throw;
    }
  }
  n.model_key = s.interaction.source.value_or("");
  if (t.inner.uuid) n.usage_id = wire::to_string(*t.inner.uuid);
  out.interaction = rec::EvalSampleInteraction(
      std::in_place_index<rec::EvalSampleInteraction::kNew>, std::move(n));
  out.dataset_key = s.dataset_key;
  out.id = s.id;
  return out;
}

}  // namespace

void define_grade(py::module_& m) {
  // These options act on what is registered while the object lives; pybind11 restores the previous
  // ones when it is destroyed. Generated signatures are off because the text signatures are
  // written by hand.
  py::options options;
  options.disable_function_signatures();
  py::class_<Grade> cls(m, "Grade", py::is_final(),
                        "Grade(value, grader_key, reasoning=None)\n--\n\n");
  cls.def(py::init([](py::object value, py::object key, py::object reasoning) {
            return Grade{convert::to_f32(value, "value"), convert::to_string(key, "grader_key"),
                         convert::to_optional_string(reasoning, "reasoning")};
          }),
          py::arg("value"), py::arg("grader_key"), py::arg("reasoning") = py::none());
  no_doc(cls);
  property(
      cls, "value", [](const Grade& g) { return static_cast<double>(g.value); },
      [](Grade& g, py::object v) { g.value = convert::to_f32(v, "value"); });
  property(
      cls, "grader_key", [](const Grade& g) { return g.grader_key; },
      [](Grade& g, py::object v) { g.grader_key = convert::to_string(v, "grader_key"); });
  property(
      cls, "reasoning", [](const Grade& g) { return g.reasoning; },
      [](Grade& g, py::object v) { g.reasoning = convert::to_optional_string(v, "reasoning"); });
  cls.def("__repr__", [](const Grade& g) {
    return "Grade(value=" + f32_text(g.value) + ", grader_key='" + g.grader_key + "', " +
           opt_text("reasoning", g.reasoning) + ")";
  });
}

void define_eval_sample_interaction(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<EvalSampleInteraction> cls(m, "EvalSampleInteraction", py::is_final(),
                                        "EvalSampleInteraction(thread, source=None)\n--\n\n");
  cls.def(py::init([](py::object thread, py::object source) {
            return EvalSampleInteraction{thread_arg(thread, "thread"),
                                         convert::to_optional_string(source, "source")};
          }),
          py::arg("thread"), py::arg("source") = py::none());
  no_doc(cls);
  property(
      cls, "thread",
      [](const EvalSampleInteraction& i) { return thread::create_class_object(i.thread); },
      [](EvalSampleInteraction& i, py::object v) { i.thread = thread_arg(v, "thread"); });
  property(
      cls, "source", [](const EvalSampleInteraction& i) { return i.source; },
      [](EvalSampleInteraction& i, py::object v) {
        i.source = convert::to_optional_string(v, "source");
      });
  cls.def("__repr__", [](const EvalSampleInteraction& i) {
    return "EvalSampleInteraction(thread=" + thread::debug_form(i.thread) + ", " +
           opt_text("source", i.source) + ")";
  });
}

void define_eval_sample(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<EvalSample> cls(m, "EvalSample", py::is_final(),
                             "EvalSample(interaction, grades, dataset_key)\n--\n\n");
  cls.def(py::init([](py::object interaction, py::object grades, py::object dataset_key) {
            EvalSample s;
            s.interaction = extract_interaction(interaction, "interaction");
            s.grades = copied_grades(grades, "grades");
            s.dataset_key = convert::to_string(dataset_key, "dataset_key");
            // Each constructed sample starts with a fresh random UUID as its id; the id setter can
            // replace it with another string.
            s.id = wire::to_string(wire::uuid_v4());
            return s;
          }),
          py::arg("interaction"), py::arg("grades"), py::arg("dataset_key"));
  no_doc(cls);
  // The getter returns a copy, so sample.interaction.source = 'x' changes that copy alone; to
  // change the sample, assign a whole interaction.
  property(
      cls, "interaction", [](const EvalSample& s) { return py::cast(s.interaction); },
      [](EvalSample& s, py::object v) { s.interaction = extract_interaction(v, "interaction"); });
  // Both directions share the list itself: sample.grades.append(g) changes the sample. The setter
  // checks for a list but not its items, which to_record checks when the sample is written.
  property(
      cls, "grades",
      [](const EvalSample& s) { return py::reinterpret_borrow<py::object>(s.grades.get()); },
      [](EvalSample& s, py::object v) {
        if (!PyList_Check(v.ptr()))
          convert::raise_arg_error(PyExc_TypeError, "grades",
                                   std::string("expected list, got ") + Py_TYPE(v.ptr())->tp_name);
        s.grades = gil::Ref::borrow(v.ptr());
      });
  property(
      cls, "dataset_key", [](const EvalSample& s) { return s.dataset_key; },
      [](EvalSample& s, py::object v) { s.dataset_key = convert::to_string(v, "dataset_key"); });
  property(
      cls, "id", [](const EvalSample& s) { return s.id; },
      [](EvalSample& s, py::object v) { s.id = convert::to_string(v, "id"); });
  cls.def("__repr__", [](const EvalSample& s) {
    return "EvalSample(id='" + s.id + "', dataset_key='" + s.dataset_key +
           "', grades_count=" + std::to_string(grades_count(s)) + ")";
  });
}

void define_evaluation_artifact_base(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  using A = EvaluationArtifactBase;
  py::class_<A> cls(m, "EvaluationArtifactBase", py::is_final(),
                    "EvaluationArtifactBase(name, uri, id, **_py_kwargs)\n--\n\n");
  // The trailing kwargs parameter swallows unknown keyword arguments without an error.
  cls.def(py::init([](py::object name, py::object uri, py::object id, py::kwargs) {
            return A{convert::to_string(id, "id"), convert::to_string(name, "name"),
                     convert::to_string(uri, "uri")};
          }),
          py::arg("name"), py::arg("uri"), py::arg("id"));
  no_doc(cls);
  property(
      cls, "id", [](const A& a) { return a.id; },
      [](A& a, py::object v) { a.id = convert::to_string(v, "id"); });
  property(
      cls, "name", [](const A& a) { return a.name; },
      [](A& a, py::object v) { a.name = convert::to_string(v, "name"); });
  property(
      cls, "uri", [](const A& a) { return a.uri; },
      [](A& a, py::object v) { a.uri = convert::to_string(v, "uri"); });
  // Registered with a getter alone: the kind is the fixed text eval.
  registry::add_property(cls, "kind", py::cpp_function([](const A&) { return "eval"; }));
  cls.def(
      "samples_to_kestrali_json",
      [](A&, py::object samples) {
        gil::Ref seq = convert::to_sequence(samples, "samples");
        // The samples are all checked and copied before the first is converted, as to_record can
        // run Python code that changes the caller's list meanwhile.
        std::vector<EvalSample> copies;
        convert::walk_sequence(seq.get(), [&](PyObject* item) {
          if (!convert::is_instance<EvalSample>(item))
            convert::raise_arg_error(
                PyExc_TypeError, "samples",
                std::string("expected EvalSample, got ") + Py_TYPE(item)->tp_name);
          copies.push_back(py::handle(item).cast<const EvalSample&>());
        });
        py::list out;
        for (const auto& s : copies) {
          std::string text;
          // The first sample that fails with a RecipeError ends the call with a ValueError, and
          // the texts made so far are dropped with the list.
          try {
            text = rec::to_json(to_record(s));
          } catch (const RecipeError& e) {
            throw py::value_error("Failed to convert sample: " + e.debug());
          }
          out.append(py::str(text));
        }
        return out;
      },
      py::arg("samples"), sig("samples_to_kestrali_json($self, samples)").c_str());
  cls.def("__repr__", [](const A& a) {
    return "EvaluationArtifactBase(id='" + a.id + "', name='" + a.name + "', uri='" + a.uri + "')";
  });
}

}  // namespace corvane_client::artifacts
