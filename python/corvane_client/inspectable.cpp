#include "corvane_client/inspectable.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <vector>

#include "corvane_client/docs.hpp"
#include "corvane_client/registry.hpp"

namespace corvane_client::inspectable {

namespace {

// One callable: the pybind11 function it forwards to, and what inspect and help() read.
struct Callable {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* func;
  PyObject* objclass;  // the defining class; null for a module function
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;             // null: no docstring
  PyObject* text_signature;  // null: none
};

PyObject* forward(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(reinterpret_cast<Callable*>(self)->func, args, nargsf, kwnames);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  auto* c = reinterpret_cast<Callable*>(self);
  Py_VISIT(c->func);
  Py_VISIT(c->objclass);
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  Py_VISIT(c->module);
  Py_VISIT(c->doc);
  Py_VISIT(c->text_signature);
  return 0;
}

int clear(PyObject* self) {
  auto* c = reinterpret_cast<Callable*>(self);
  Py_CLEAR(c->func);
  Py_CLEAR(c->objclass);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  Py_CLEAR(c->module);
  Py_CLEAR(c->doc);
  Py_CLEAR(c->text_signature);
  return 0;
}

void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyObject* repr(PyObject* self) {
  auto* c = reinterpret_cast<Callable*>(self);
  if (c->objclass)
    return PyUnicode_FromFormat("<method '%U' of '%s' objects>", c->name,
                                reinterpret_cast<PyTypeObject*>(c->objclass)->tp_name);
  return PyUnicode_FromFormat("<built-in function %U>", c->name);
}

// The class keeps the descriptor (so `self` stays in its signature); an instance gets a bound
// method, whose signature drops `self`, as for a Python function.
PyObject* bind(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* no_bind(PyObject* self, PyObject*, PyObject*) {
  return Py_NewRef(self);
}

PyMemberDef members[] = {
    {"__name__", T_OBJECT, offsetof(Callable, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Callable, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Callable, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Callable, doc), READONLY, nullptr},
    {"__text_signature__", T_OBJECT, offsetof(Callable, text_signature), READONLY, nullptr},
    {"__objclass__", T_OBJECT, offsetof(Callable, objclass), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject make_type(const char* name, unsigned long extra_flags, descrgetfunc get) {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = name;
  t.tp_basicsize = sizeof(Callable);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | extra_flags;
  t.tp_vectorcall_offset = offsetof(Callable, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_traverse = traverse;
  t.tp_clear = clear;
  t.tp_dealloc = dealloc;
  t.tp_repr = repr;
  t.tp_members = members;
  t.tp_descr_get = get;
  return t;
}

// Method descriptors take the instance as their first argument, so calls through an instance
// skip the bound-method object (Py_TPFLAGS_METHOD_DESCRIPTOR).
PyTypeObject method_type =
    make_type("corvane_client.method_descriptor", Py_TPFLAGS_METHOD_DESCRIPTOR, bind);
PyTypeObject function_type = make_type("corvane_client.builtin_function", 0, no_bind);

PyTypeObject* ready(PyTypeObject* t) {
  if (!(t->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(t) < 0) throw py::error_already_set();
  return t;
}

py::object text_or_null(py::handle obj, const char* attr) {
  py::object v = py::getattr(obj, attr, py::none());
  if (!py::isinstance<py::str>(v) || py::len(v) == 0) return {};
  return v;
}

// The binding's own docstring wins; docs.hpp fills in the rest.
py::object doc_for(py::handle func, const std::string& key) {
  if (py::object own = text_or_null(func, "__doc__")) return own;
  if (const char* text = docs::lookup(key)) return py::str(text);
  return {};
}

py::object make(PyTypeObject* type, py::handle func, py::handle objclass, const std::string& name,
                const std::string& qualname, py::object doc, py::object text_signature) {
  // The texts are made first, so nothing can fail between allocation and a complete object.
  py::str name_text(name), qualname_text(qualname), module_text("corvane_client");
  auto* c = PyObject_GC_New(Callable, ready(type));
  if (!c) throw py::error_already_set();
  c->vectorcall = forward;
  c->func = Py_NewRef(func.ptr());
  c->objclass = objclass ? Py_NewRef(objclass.ptr()) : nullptr;
  c->name = name_text.release().ptr();
  c->qualname = qualname_text.release().ptr();
  c->module = module_text.release().ptr();
  c->doc = doc ? doc.release().ptr() : nullptr;
  c->text_signature = text_signature ? text_signature.release().ptr() : nullptr;
  PyObject_GC_Track(c);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

void set_property_doc(py::handle prop, const std::string& key) {
  if (text_or_null(prop, "__doc__")) return;
  if (const char* text = docs::lookup(key)) py::setattr(prop, "__doc__", py::str(text));
}

void finish_class(py::handle cls, const std::string& key) {
  const std::string qual = py::str(cls.attr("__qualname__"));
  std::vector<std::pair<std::string, py::object>> entries;
  for (auto item : py::dict(cls.attr("__dict__")))  // a copy of the read-only mapping
    entries.emplace_back(py::str(item.first), py::reinterpret_borrow<py::object>(item.second));

  for (auto& [name, value] : entries) {
    const std::string member_key = key + "." + name;
    if (PyInstanceMethod_Check(value.ptr())) {
      py::handle func = PyInstanceMethod_GET_FUNCTION(value.ptr());
      py::object text_signature = text_or_null(func, "__text_signature__");
      if (!text_signature && name == "__init__") {
        // The constructor's parameters are the class's text signature.
        if (py::object class_sig = text_or_null(cls, "__text_signature__")) {
          std::string params = py::str(class_sig).cast<std::string>().substr(1);
          text_signature = py::str("($self" + std::string(params == ")" ? "" : ", ") + params);
        }
      }
      py::setattr(cls, name.c_str(),
                  make(&method_type, func, cls, name, qual + "." + name, doc_for(func, member_key),
                       std::move(text_signature)));
    } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
      py::object func = value.attr("__func__");
      if (!PyCFunction_Check(func.ptr())) continue;
      py::object wrapped =
          make(&function_type, func, cls, name, qual + "." + name, doc_for(func, member_key),
               text_or_null(func, "__text_signature__"));
      py::object sm = py::reinterpret_steal<py::object>(PyStaticMethod_New(wrapped.ptr()));
      if (!sm) throw py::error_already_set();
      py::setattr(cls, name.c_str(), sm);
    } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      set_property_doc(value, member_key);
    }
  }
  if (!text_or_null(cls, "__doc__"))
    if (const char* text = docs::lookup(key)) py::setattr(cls, "__doc__", py::str(text));
}

}  // namespace

void finish(py::handle scope, std::string_view prefix,
            std::initializer_list<std::string_view> only) {
  std::vector<std::pair<std::string, py::object>> entries;
  for (auto item : py::reinterpret_borrow<py::dict>(scope.attr("__dict__")))
    entries.emplace_back(py::str(item.first), py::reinterpret_borrow<py::object>(item.second));
  for (auto& [name, value] : entries) {
    if (only.size() != 0) {
      bool wanted = false;
      for (auto n : only) wanted = wanted || n == name;
      if (!wanted) continue;
    }
    const std::string key = std::string(prefix) + name;
    if (PyType_Check(value.ptr())) {
      // Only pybind11's classes; the exception class keeps its bare form.
      if (!py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr()))) continue;
      finish_class(value, key);
    } else if (PyCFunction_Check(value.ptr())) {
      py::setattr(scope, name.c_str(),
                  make(&function_type, value, {}, name, name, doc_for(value, key),
                       text_or_null(value, "__text_signature__")));
    }
  }
}

void finish_module(py::module_& m) {
  finish(m);
  finish(m.attr("utils"), "utils.");
  finish(registry::hidden_scope(), "", {"SpawnInferenceFuture", "SpawnTrainingFuture"});
}

}  // namespace corvane_client::inspectable
