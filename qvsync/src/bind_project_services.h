#pragma once
// Registrations of templates, thumbnails, settings, project configuration,
// the timeline and project export and import, each called at its own step
// of the module's registration order.

#include <pybind11/pybind11.h>

namespace python {

// Step 3: the enumeration `TemplateType`.
void bindTemplateType(pybind11::module_& m);
// Step 4: `create_template`.
void bindCreateTemplate(pybind11::module_& m);
// Step 12: the thumbnail functions.
void bindThumbnails(pybind11::module_& m);
// Step 15: `Settings` and `SharedSettings`.
void bindSettings(pybind11::module_& m);
// Step 16: `Config`.
void bindConfig(pybind11::module_& m);
// Step 17: the timeline classes and functions.
void bindTimeline(pybind11::module_& m);
// Step 18: `export_project` and `import_project`.
void bindExchange(pybind11::module_& m);

}  // namespace python
