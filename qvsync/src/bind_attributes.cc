#include "bind_attributes.h"

#include "attributes_api.h"

namespace py = pybind11;

namespace qvsync {

void bindAttributes(py::module_& m) {
  py::class_<python::AttributesApi, std::shared_ptr<python::AttributesApi>>(m, "Attributes");
}

}  // namespace qvsync
