// Python registrations of the identifier registry map, its record, and the connection class.
// No argument names, defaults or docstrings: every argument is passed positionally, and only
// run_procedure takes keyword arguments.
#include "velto_api_py/python_bindings.h"
#include "velto_api_py/velto_api.h"

namespace py = pybind11;

void register_all_model_identifiers_map(py::module_& module) {
    py::bind_map<VeltoAPI::identifier_map>(module, "all_model_identifiers_map");
}

void register_identifier_info(py::module_& module) {
    // No constructor: records come from a connection only, as independent copies.
    py::class_<identifier_info>(module, "identifier_info")
        .def_readonly("me_handle", &identifier_info::me_handle)
        .def_readonly("me_type", &identifier_info::me_type)
        .def_readonly("data_handle", &identifier_info::data_handle)
        .def_readonly("velto_type", &identifier_info::velto_type)
        .def_readonly("dimension", &identifier_info::dimension)
        .def_readonly("flags", &identifier_info::flags)
        .def_readonly("storage_type", &identifier_info::storage_type)
        .def_readonly("procedure_handle", &identifier_info::procedure_handle)
        .def_readonly("procedure_args_types", &identifier_info::procedure_args_types);
}

void register_velto_api(py::module_& module) {
    py::class_<VeltoAPI>(module, "VeltoAPI")
        .def(py::init<const std::string&, const std::wstring&, py::object, bool>())
        .def("add_attribute", &VeltoAPI::add_attribute)
        .def("get_attribute", &VeltoAPI::get_attribute)
        .def("create_procedure", &VeltoAPI::create_procedure_handle)
        .def("run_procedure", &VeltoAPI::run_procedure)
        .def("create_identifier", &VeltoAPI::create_identifier_handle)
        .def("data_version", &VeltoAPI::data_version)
        .def("get_value", &VeltoAPI::get_value)
        .def("add_value", &VeltoAPI::add_value)
        .def("get_set_values", &VeltoAPI::get_set_values)
        .def("add_set_values", &VeltoAPI::add_set_values)
        .def("get_values", &VeltoAPI::get_values, py::arg("name"),
             "All non-default values of an identifier as a dict keyed by element names (a tuple "
             "of them for several indices, () for a scalar; datetime for calendar elements).")
        .def("get_values_dataframe_arrow", &VeltoAPI::get_values_dataframe_arrow, py::arg("name"),
             py::arg("column_mapping"),
             "All non-default values of an identifier as a pyarrow table: one column per index, "
             "then the values. column_mapping is not used.")
        .def("add_values_dataframe_arrow", &VeltoAPI::add_values_dataframe_arrow, py::arg("name"),
             py::arg("table"), py::arg("options"),
             "Writes every value column of a pyarrow table that has a column named name; "
             "options: update (keep existing data), checking (unknown elements are errors).")
        .def("multi_add_values_dataframe_arrow", &VeltoAPI::multi_add_values_dataframe_arrow,
             py::arg("table"), py::arg("options"),
             "Writes every value column of a pyarrow table into its identifier; options as for "
             "add_values_dataframe_arrow.")
        .def("add_values", &VeltoAPI::add_values, py::arg("name"), py::arg("data"),
             py::arg("options"),
             "Writes a dict in the form get_values returns into an identifier; options as for "
             "add_values_dataframe_arrow.")
        .def("identifier_empty", &VeltoAPI::identifier_empty)
        .def("get_identifier_cardinality", &VeltoAPI::get_identifier_cardinality)
        .def("get_exposed_identifiers", &VeltoAPI::get_exposed_identifiers)
        .def("walk_model", &VeltoAPI::walk_model)
        .def("get_identifier_info", &VeltoAPI::get_identifier_info, py::return_value_policy::copy)
        .def_static("get_current_velto_api", &VeltoAPI::get_current_velto_api);
}
