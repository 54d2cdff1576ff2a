#include "corvane_client/inspectable.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane_client/docs.hpp"
#include "corvane_client/registry.hpp"

namespace corvane_client::inspectable {

namespace {

// One callable: the pybind11 function it forwards to, and what inspect and help() read.
struct Callable {
  PyObject_HEAD vectorcallfunc vectorcall;
  // Set when a call that matches no overload comes back as NotImplemented (see bound_failures).
  const py::detail::function_record* record;
  PyObject* func;
  PyObject* objclass;  // the defining class; null for a module function
  bool takes_self;     // the first argument must be an instance of `objclass`
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;             // null: no docstring
  PyObject* text_signature;  // null: none
};

// pybind11 writes the repr of every argument into the TypeError of a call that matches no
// overload: a list of 100,000 rows makes a text of 100 MB, and larger ones exhaust memory.
// Marked as an operator, the function returns NotImplemented instead, and the text is made
// here from the argument types. Functions that are operators already are left as they are.
const py::detail::function_record* bound_failures(py::handle func) {
  static std::unordered_set<const py::detail::function_record*> marked;
  if (!PyCFunction_Check(func.ptr())) return nullptr;
  PyObject* capsule = PyCFunction_GET_SELF(func.ptr());
  const char* capsule_name = py::detail::get_function_record_capsule_name();
  if (!capsule || !PyCapsule_CheckExact(capsule) || !PyCapsule_IsValid(capsule, capsule_name))
    return nullptr;
  auto* record =
      static_cast<py::detail::function_record*>(PyCapsule_GetPointer(capsule, capsule_name));
  if (!record->is_operator) {
    record->is_operator = true;
    marked.insert(record);
  }
  return marked.count(record) ? record : nullptr;
}

void set_incompatible_arguments(const py::detail::function_record& record, PyObject* const* args,
                                std::size_t nargs, PyObject* kwnames) {
  std::string text = std::string(record.name) + "(): incompatible " +
                     (record.is_constructor ? "constructor" : "function") +
                     " arguments. The following argument types are supported:\n";
  int n = 0;
  for (const auto* r = &record; r; r = r->next)
    text += "    " + std::to_string(++n) + ". " + r->signature + "\n";
  text += "\nInvoked with types: ";
  const char* sep = "";
  for (std::size_t i = record.is_constructor ? 1 : 0; i < nargs; ++i) {
    text += std::exchange(sep, ", ");
    text += Py_TYPE(args[i])->tp_name;
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0) text += *sep ? "; kwargs: " : "kwargs: ";
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (k) text += ", ";
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, k), &size);
    if (!name) return;  // the error of the name stands
    text.append(name, static_cast<std::size_t>(size)) += '=';
    text += Py_TYPE(args[nargs + static_cast<std::size_t>(k)])->tp_name;
  }
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

// `self` is checked here by the class's own bases, as CPython's method descriptors do:
// pybind11's cast of another object looks it up as a foreign type (attribute lookups on its
// class, which a metaclass may answer with Python code, run outside the gate, and whose
// errors, Ctrl-C included, it swallows).
bool self_fits(const Callable& c, PyObject* const* args, std::size_t nargsf) {
  if (!c.takes_self) return true;
  auto* cls = reinterpret_cast<PyTypeObject*>(c.objclass);
  if (PyVectorcall_NARGS(nargsf) < 1) {
    PyErr_Format(PyExc_TypeError, "descriptor '%U' of '%s' object needs an argument", c.name,
                 cls->tp_name);
    return false;
  }
  if (PyObject_TypeCheck(args[0], cls)) return true;
  PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%s' objects doesn't apply to a '%s' object",
               c.name, cls->tp_name, Py_TYPE(args[0])->tp_name);
  return false;
}

PyObject* forward(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  auto* c = reinterpret_cast<Callable*>(self);
  if (!self_fits(*c, args, nargsf)) return nullptr;
  PyObject* result = PyObject_Vectorcall(c->func, args, nargsf, kwnames);
  if (result != Py_NotImplemented || !c->record) return result;
  Py_DECREF(result);
  set_incompatible_arguments(*c->record, args, PyVectorcall_NARGS(nargsf), kwnames);
  return nullptr;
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
                const std::string& qualname, py::object doc, py::object text_signature,
                bool takes_self) {
  // The texts are made first, so nothing can fail between allocation and a complete object.
  py::str name_text(name), qualname_text(qualname), module_text("corvane_client");
  const py::detail::function_record* record = bound_failures(func);
  auto* c = PyObject_GC_New(Callable, ready(type));
  if (!c) throw py::error_already_set();
  c->vectorcall = forward;
  c->record = record;
  c->func = Py_NewRef(func.ptr());
  c->objclass = objclass ? Py_NewRef(objclass.ptr()) : nullptr;
  c->takes_self = takes_self && objclass;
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

// A property's getter and setter check `self` as the methods do: the property is made again
// around them, with its docstring.
void checked_accessors(py::handle cls, const std::string& name, const std::string& qual,
                       py::handle prop) {
  auto wrap = [&](const char* attr) -> py::object {
    py::object f = prop.attr(attr);
    if (!PyCFunction_Check(f.ptr())) return f;
    return make(&function_type, f, cls, name, qual + "." + name, {}, {}, true);
  };
  py::object fget = wrap("fget"), fset = wrap("fset"), fdel = wrap("fdel");
  py::object doc = prop.attr("__doc__");
  py::object made = py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject*>(&PyProperty_Type))(fget, fset, fdel, doc);
  py::setattr(cls, name.c_str(), made);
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
                       std::move(text_signature), true));
    } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
      py::object func = value.attr("__func__");
      if (!PyCFunction_Check(func.ptr())) continue;
      py::object wrapped =
          make(&function_type, func, cls, name, qual + "." + name, doc_for(func, member_key),
               text_or_null(func, "__text_signature__"), false);
      py::object sm = py::reinterpret_steal<py::object>(PyStaticMethod_New(wrapped.ptr()));
      if (!sm) throw py::error_already_set();
      py::setattr(cls, name.c_str(), sm);
    } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      set_property_doc(value, member_key);
      if (Py_IS_TYPE(value.ptr(), &PyProperty_Type)) checked_accessors(cls, name, qual, value);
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
                       text_or_null(value, "__text_signature__"), false));
    }
  }
}

void finish_module(py::module_& m) {
  finish(m);
  finish(m.attr("utils"), "utils.");
  finish(registry::hidden_scope(), "", {"SpawnInferenceFuture", "SpawnTrainingFuture"});
}

}  // namespace corvane_client::inspectable
