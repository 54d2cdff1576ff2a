#include "corvane_client/utils.hpp"

#include "corvane_client/registry.hpp"
#include "wire/uuid.hpp"

namespace corvane_client::utils {

void register_module(py::module_& parent) {
  // A fresh module object, not entered in sys.modules, so `import corvane_client.utils` fails.
  auto utils = py::reinterpret_steal<py::module_>(PyModule_New("utils"));
  if (!utils) throw py::error_already_set();
  {
    py::options options;
    options.disable_function_signatures();
    registry::add(utils, "uuid_v7", [](py::module_& u) {
      u.def(
          "uuid_v7", [] { return wire::to_string(wire::uuid_v7()); }, "uuid_v7()\n--\n\n");
    });
  }
  registry::add(parent, "utils", [&](py::module_& p) { p.add_object("utils", utils); });
}

}  // namespace corvane_client::utils
