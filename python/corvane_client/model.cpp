/*
 * Exposes tools and models to Python as classes whose settings change by copy. A setter converts
 * its argument, copies the object's settings, alters one of them and wraps the result in a new
 * Python object, so the receiver stays as it was. Operations that reach the runtime convert their
 * arguments at once, copy the model state into a closure and hand that to a coroutine. The step
 * counter is not copied: it is one atomic shared by a training model and the training models its
 * setters return. The inference class has to be registered before the training class, which names
 * it as its base.
 */
#include "corvane_client/model.hpp"
#include "corvane_client/inspectable.hpp"
#include "corvane_client/model_training.hpp"

#include <pybind11/stl.h>

#include "corvane_client/convert.hpp"
#include "corvane_client/gil.hpp"
#include "corvane_client/model_builder.hpp"
#include "shared/types/ostrelin.hpp"
#include "wire/text_format.hpp"

namespace corvane_client::model {

namespace {

using inspectable::sig;

// Builds the whole list before a setter uses it. An item of the wrong type raises TypeError with
// its type name, and a tool whose schema does not parse raises ValueError from to_internal();
// either way the partial vector is dropped and no new model is made.
std::vector<corvane_core::Tool> convert_tools(py::handle tools) {
  gil::Ref seq = convert::to_sequence(tools, "tools");
  std::vector<corvane_core::Tool> out;
  // PySequence_Fast_GET_SIZE does no checking of its own, so this relies on to_sequence() having
  // returned a list or tuple.
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  convert::walk_sequence(seq.get(), [&](PyObject* raw) {
    py::handle item(raw);
    if (!convert::is_instance<PyTool>(item)) {
      auto* type = reinterpret_cast<PyObject*>(Py_TYPE(item.ptr()));
      // The lookup can run Python code through a metaclass; if that raises, its exception is
      // passed on in place of the TypeError.
      gil::Ref name = gil::Ref::steal(
          gil::py_call([type] { return PyObject_GetAttrString(type, "__name__"); }));
      if (!name) throw_pending();
      // A metaclass may answer with anything: only a str is taken as it is, never str() of it.
      const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
      // text points into the str held by name, so it is copied before name is released.
      std::string type_name = text ? text : Py_TYPE(item.ptr())->tp_name;
      name.reset();
      // PyUnicode_AsUTF8 leaves an error set when the name cannot be encoded, for example one with
      // a lone surrogate. It is cleared so that the TypeError is raised with no other error
      // pending.
      gil::clear_error();
      convert::raise_arg_error(PyExc_TypeError, "tools",
                               "'" + type_name + "' object cannot be converted to 'Tool'");
    }
    out.push_back(item.cast<const PyTool&>().to_internal());
  });
  return out;
}

// A copy of the object's settings with one change, as a new object of the same class.
template <class Self, class Change>
py::object changed(const Self& self, Change change) {
  auto v = self.v;
  change(v);
  // The counter's pointer is passed on, not its count: after m2 = m.top_p(0.5),
  // m2.set_optim_step(7) makes m.get_optim_step() return 7.
  if constexpr (std::is_same_v<Self, PyTrainingModel>) {
    return create_class_object(corvane_core::TrainingModel{std::move(v), self.step_counter});
  } else {
    return create_class_object(std::move(v));
  }
}

// Registered separately for both model classes, because Self decides what changed() returns. If
// TrainingModel merely inherited these, a setter called on it would see the base type and return
// an InferenceModel without the step counter.
template <class Self, class Cls>
void add_setters(Cls& cls) {
  cls.def(
      "top_p",
      [](const Self& self, py::object top_p) {
        float x = convert::to_f32(top_p, "top_p");
        return changed(self, [&](auto& v) { v.create_params.top_p = x; });
      },
      py::arg("top_p"), sig("top_p($self, top_p)").c_str());
  cls.def(
      "temperature",
      [](const Self& self, py::object temperature) {
        float x = convert::to_f32(temperature, "temperature");
        return changed(self, [&](auto& v) { v.create_params.temperature = x; });
      },
      py::arg("temperature"), sig("temperature($self, temperature)").c_str());
  // The Python keyword, and the name given to the conversion for its errors, is max_num_tokens and
  // not the method's own name.
  cls.def(
      "max_gen_len",
      [](const Self& self, py::object max_num_tokens) {
        auto x = convert::to_u32(max_num_tokens, "max_num_tokens");
        return changed(self, [&](auto& v) { v.create_params.max_num_tokens = x; });
      },
      py::arg("max_num_tokens"), sig("max_gen_len($self, max_num_tokens)").c_str());
  cls.def(
      "min_gen_len",
      [](const Self& self, py::object min_num_tokens) {
        auto x = convert::to_u32(min_num_tokens, "min_num_tokens");
        return changed(self, [&](auto& v) { v.create_params.min_num_tokens = x; });
      },
      py::arg("min_num_tokens"), sig("min_gen_len($self, min_num_tokens)").c_str());
  cls.def(
      "tools",
      [](const Self& self, py::object tools) {
        auto converted = convert_tools(tools);
        // changed() calls the lambda once, so the converted list can be moved into the copy.
        return changed(self, [&](auto& v) { v.tools = std::move(converted); });
      },
      py::arg("tools"), sig("tools($self, tools)").c_str());
  // Reads the builder kept in the model core, so a top_p() or temperature() change made on the
  // model object does not show up here.
  cls.def(
      "get_builder_args",
      [](const Self& self) { return model_builder::to_python_dict(self.v.inner->builder()); },
      sig("get_builder_args($self)").c_str());
}

}  // namespace

// The object is not consulted: load() on a TrainingModel also gives "InferenceModel.load".
std::string qualname(const py::handle&, const char* method) {
  // Inherited methods keep the name of the class that defines them.
  return std::string("InferenceModel.") + method;
}

// Parameters of None leave the schema unset. Otherwise the object goes to JSON and then to a
// schema, and a failure in the second step becomes a ValueError that names the tool, so one bad
// entry in a list can be found.
corvane_core::Tool PyTool::to_internal() const {
  corvane_core::Tool t{name, description, std::nullopt};
  if (parameters.get() == Py_None) return t;
  wire::Json json = convert::py_to_json(parameters.get());
  auto schema = shared::types::ostrelin::request::tools::schema_from_json_value(json);
  if (!schema) {
    std::string text = "Tool '" + name +
                       "': parameters schema is not a valid Schema (unsupported fields like "
                       "additionalProperties, anyOf, etc.): " +
                       schema.error();
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw_pending();
  }
  t.parameters = std::move(*schema);
  return t;
}

void define_tool(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<PyTool> cls(m, "Tool", "Tool(name, description, parameters)\n--\n\n");
  // The parameters are not read as a schema here. A malformed one passes the constructor and
  // raises later, when a model's tools() calls to_internal().
  cls.def(py::init([](py::object name, py::object description, py::object parameters) {
            return PyTool{convert::to_string(name, "name"),
                          convert::to_string(description, "description"),
                          convert::owned(parameters)};
          }),
          py::arg("name"), py::arg("description"), py::arg("parameters"));
  cls.def_property_readonly("name", [](const PyTool& t) { return t.name; });
  cls.def_property_readonly("description", [](const PyTool& t) { return t.description; });
  cls.def_property_readonly("parameters",
                            [](const PyTool& t) { return convert::borrowed(t.parameters); });
  cls.def("__repr__", [](const PyTool& t) {
    std::string out = "Tool(name=";
    wire::append_debug_string(out, t.name);
    out += ", description=";
    wire::append_debug_string(out, t.description);
    out += ", parameters=";
    // The contents are left out: parameters other than None print as Some("...").
    out += t.parameters.get() == Py_None ? "None" : "Some(\"...\")";
    return out + ")";
  });
}

py::object create_class_object(corvane_core::InferenceModel v) {
  return py::cast(PyInferenceModel{std::move(v)});
}

// The settings go into the inherited v, where methods bound on the base class find them.
py::object create_class_object(corvane_core::TrainingModel v) {
  PyTrainingModel t;
  t.v = std::move(v.base);
  t.step_counter = std::move(v.step_counter);
  return py::cast(std::move(t));
}

void define_inference_model(py::module_& m) {
  py::options options;
  // Turns off pybind11's own signature line while options is in scope, so the text from sig()
  // comes first in the docstring, where inspect looks for it.
  options.disable_function_signatures();
  py::class_<PyInferenceModel> cls(m, "InferenceModel");
  cls.def(
      "is_scalar", [](const PyInferenceModel& self) { return self.v.is_scalar; },
      sig("is_scalar($self)").c_str());
  add_setters<PyInferenceModel>(cls);
  cls.def(
      "constrained_decoding",
      [](const PyInferenceModel& self, py::object schema_json, py::object format) {
        shared::types::ostrelin::ConstrainedDecoding cd{
            convert::to_string(schema_json, "schema_json"), convert::to_string(format, "format")};
        // Copies the base state directly and does not go through changed(), so the result is an
        // InferenceModel even when called on a TrainingModel.
        auto v = self.v;
        v.create_params.constrained_decoding = std::move(cd);
        return create_class_object(std::move(v));
      },
      py::arg("schema_json"), py::arg("format"),
      sig("constrained_decoding($self, schema_json, format)").c_str());
  cls.def(
      "dealloc",
      [](py::object self) {
        // The model is copied when dealloc() is called, but the request waits for the first await.
        // The closure keeps the C++ state and not self, as call_coroutine requires.
        return call_coroutine<model_calls::Unit>(
            "dealloc", qualname(self, "dealloc"),
            [v = self.cast<const PyInferenceModel&>().v](auto caller, auto done) mutable {
              model_calls::dealloc(std::move(caller), std::move(v), std::move(done));
            },
            none_result);
      },
      sig("dealloc($self)").c_str());
  cls.def(
      "load",
      [](py::object self, py::object path) {
        // Converted here so that a bad path raises from the load() call itself, not from the
        // await.
        std::string p = convert::to_string(path, "path");
        return call_coroutine<model_calls::Unit>(
            "load", qualname(self, "load"),
            [v = self.cast<const PyInferenceModel&>().v, p = std::move(p)](auto caller,
                                                                           auto done) mutable {
              model_calls::load(std::move(caller), std::move(v), std::move(p), std::move(done));
            },
            none_result);
      },
      py::arg("path"), sig("load($self, path)").c_str());
  add_inference_methods(cls);
  add_scoring_methods(cls);
}

void define_training_model(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  // pybind11 looks up the base while creating the class, so InferenceModel must be registered by
  // then.
  py::class_<PyTrainingModel, PyInferenceModel> cls(m, "TrainingModel");
  add_setters<PyTrainingModel>(cls);
  // Copies the base part alone: the result has the same settings but no step counter.
  cls.def(
      "inf", [](const PyTrainingModel& self) { return create_class_object(self.v); },
      sig("inf($self)").c_str());
  cls.def(
      "get_optim_step",
      [](const PyTrainingModel& self) {
        // Relaxed order keeps the read atomic but orders no other memory, so the count must not
        // serve as a signal that other data is ready.
        return self.step_counter->load(std::memory_order_relaxed);
      },
      sig("get_optim_step($self)").c_str());
  cls.def(
      "set_optim_step",
      [](const PyTrainingModel& self, py::object step) {
        // Unlike the setters, this writes in place. A step that fails to convert raises before the
        // store and leaves the count alone.
        self.step_counter->store(convert::to_u64(step, "step"), std::memory_order_relaxed);
      },
      py::arg("step"), sig("set_optim_step($self, step)").c_str());
  add_training_methods(cls);
}

}  // namespace corvane_client::model
