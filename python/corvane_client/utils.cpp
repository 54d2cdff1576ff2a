#include "corvane_client/utils.hpp"

#include <string>

#include "corvane_client/errors.hpp"
#include "corvane_client/registry.hpp"
#include "wire/uuid.hpp"

namespace corvane_client::utils {

void register_module(py::module_& parent) {
  auto utils = py::reinterpret_steal<py::module_>(PyModule_New("utils"));
  if (!utils) throw_pending();
  {
    py::options options;
    options.disable_function_signatures();
    registry::add(utils, "uuid_v7", [](py::module_& u) {
      u.def(
          "uuid_v7", [] { return wire::to_string(wire::uuid_v7()); }, "uuid_v7()\n--\n\n");
    });
  }
  registry::add(parent, "utils", [&](py::module_& p) {
    // Entered in sys.modules under its full name too, where the import statement looks first:
    // there is no file it could find for it.
    const char* parent_name = PyModule_GetName(p.ptr());
    if (!parent_name) throw_pending();
    const std::string name = std::string(parent_name) + ".utils";
    if (PyDict_SetItemString(PyImport_GetModuleDict(), name.c_str(), utils.ptr()) != 0)
      throw_pending();
    p.add_object("utils", utils);
  });
}

}  // namespace corvane_client::utils
