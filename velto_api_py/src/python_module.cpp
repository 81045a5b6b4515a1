// The module entry: pybind11's entry checks the interpreter version and turns exceptions
// raised while registering into ImportError; the registrations run in a fixed order
// because later signatures name the classes registered before them.
#include "velto_api_py/codes.h"
#include "velto_api_py/exceptions.h"
#include "velto_api_py/python_bindings.h"
#include "velto_api_py/value_accessor.h"
#include "velto_api_py/velto_api.h"

namespace py = pybind11;

void register_int_vector(py::module_& module) {
    py::bind_vector<std::vector<int>>(module, "int_vector");
}

void register_set_mappings(py::module_& module) {
    py::bind_map<std::unordered_map<std::wstring, mappings>>(module, "set_mappings");
}

void register_mappings(py::module_& module) {
    py::class_<mappings>(module, "mappings")
        .def(py::init<>())
        .def("add", &mappings::add)
        .def("get_element", &mappings::get_element)
        .def("get_name", &mappings::get_name)
        .def("to_string", &mappings::to_string);
}

PYBIND11_MODULE(veltopy, module) {
    register_int_vector(module);                 // 1
    register_set_mappings(module);               // 2
    register_all_model_identifiers_map(module);  // 3
    register_identifier_info(module);            // 4
    register_mappings(module);                   // 5
    register_value_accessor(module);             // 6
    register_velto_api(module);                  // 7
    register_exceptions(module);
    register_codes(module);
    module.attr("__version__") = VELTOPY_VERSION;
}
