// Python registrations of the identifier registry map, its record, and the connection class.
// Arguments have names and may be given by keyword; run_procedure takes the procedure's name by
// position and passes its keyword arguments on to the procedure.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "velto_api_py/python_bindings.h"
#include "velto_api_py/value_accessor.h"
#include "velto_api_py/velto_api.h"
#include "velto_gateway/Error.h"

using velto_gateway::ErrorKind;

namespace py = pybind11;

namespace {

// The self argument of the connection's methods: any VeltoAPI object, including one that
// VeltoAPI.__new__ made without __init__, whose storage pybind11 would otherwise hand out
// uninitialised. connection is nullptr for such an object.
struct connection_argument {
    VeltoAPI* connection = nullptr;
};

}  // namespace

namespace pybind11::detail {

// Tells pybind11 how to fill the self argument of the bound functions below. It has to be declared
// before the first binding that uses connection_argument, because pybind11 would otherwise take
// its general caster for classes, which knows no such registered type.
template <>
struct type_caster<connection_argument> {
    // Declares the member named value, which load() fills, and the type name shown in signatures
    // and error messages, so Python users read VeltoAPI rather than the name of the C++ helper.
    PYBIND11_TYPE_CASTER(connection_argument, const_name("VeltoAPI"));

    // Returning false means that the argument does not fit: pybind11 goes on to the next overload
    // and raises TypeError when none is left. An object without a connection still returns true,
    // so that the bound function can answer with a clearer message than a failed overload match
    // gives.
    bool load(handle source, bool /*convert*/) {
        if (!isinstance<VeltoAPI>(source)) {
            return false;
        }
        // The test comes before the cast, since casting an object whose __init__ has not run would
        // make pybind11 hand out storage with no VeltoAPI in it. Such an object is marked by
        // nullptr instead, which initialised() and close_connection() look for.
        value.connection = is_holder_constructed(source.ptr()) ? source.cast<VeltoAPI*>() : nullptr;
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

// Turns the argument into a reference that can be used, or raises TypeError. Bound functions call
// it before they touch the gateway, because the gateway is a member of the connection and does not
// exist without it.
VeltoAPI& initialised(connection_argument self) {
    if (self.connection == nullptr) {
        throw py::type_error(
            "VeltoAPI object is not initialised: create it as VeltoAPI(runtime_dir, "
            "project_command, project, with_index_restriction)");
    }
    return *self.connection;
}

// A method name as a template argument.
template <std::size_t Size>
struct method_name {
    // Not explicit, so a string literal can be written directly in a template argument list, with
    // Size deduced from it. Size counts the terminating null character, which is copied too:
    // "close" gives 6, and value can be read as an ordinary C string.
    constexpr method_name(const char (&text)[Size]) { std::copy_n(text, Size, value); }
    // Has to stay public: a class type can be a template argument only when all its data members
    // are public.
    char value[Size];
};

// Every method runs as one call of its connection (the gateway's): an object made by
// VeltoAPI.__new__ alone, a closed connection, or a call made while another of the same
// connection is in progress raises instead of touching what is not there or what the other
// call works on; a call that raises puts back what it wrote.
template <method_name Name, auto Member>
struct checked;

// Takes the pointer to member apart into result and parameter types, so call() gets an exact
// signature from which pybind11 picks its conversions. Only non-const methods match this pattern.
// A const one would select the primary template, which is only declared, and the binding would not
// compile. An overloaded method needs a static_cast to name the overload meant.
template <method_name Name, typename Result, typename... Args, Result (VeltoAPI::*Member)(Args...)>
struct checked<Name, Member> {
    // A plain static function is what pybind11 binds. Its first parameter is the
    // connection_argument rather than a VeltoAPI reference, so the caster above decides what
    // happens with an object that was never initialised.
    static Result call(connection_argument self, Args... args) {
        VeltoAPI& api = initialised(self);
        // The lambda states its result type because a deduced one would turn a returned reference
        // into a copy. The arguments are captured by reference, which holds because they live in
        // this frame until the call has ended. Forwarding moves those taken by value into the
        // method, so strings and tables are not copied a second time.
        return api.gateway.call(
            Name.value, [&]() -> Result { return (api.*Member)(std::forward<Args>(args)...); });
    }
};

// Bound without checked, because closing has to be silent where other methods raise: on a
// connection already closed, and on an object that __init__ never filled, which has nothing to
// close.
void close_connection(connection_argument self) {
    if (self.connection == nullptr || self.connection->is_closed()) {
        return;
    }
    // Refused while a call is in progress: the call would go on without its runtime.
    VeltoAPI& api = *self.connection;
    if (api.gateway.call_in_progress() != nullptr) {
        // An empty call made for its refusal alone: the gateway raises because another call is in
        // progress, and the exception keeps control from reaching close() below. The name is given
        // so that the gateway knows which method was refused.
        api.gateway.call("close", [] {});
    }
    // Not wrapped in a gateway call of its own, since close() shuts down the very gateway that
    // would be running it. A failure of the runtime's project close comes out here as an
    // exception, after the handles and the gateway have been let go.
    api.close();
}

}  // namespace

// Makes the registry a Python class of its own with the usual access of a mapping. Its values are
// identifier_info records, so they can be read from Python only when register_identifier_info has
// been called as well.
void register_all_model_identifiers_map(py::module_& module) {
    py::bind_map<VeltoAPI::identifier_map>(module, "all_model_identifiers_map");
}

// The fields are read-only, and a record is a snapshot: get_identifier_info asks for the copy
// policy, and get_all_model_identifiers copies the whole map. A record kept in Python therefore
// does not follow later changes of the registry. Its handles are plain numbers that stay readable
// after close() has released what they stood for.
void register_identifier_info(py::module_& module) {
    // No constructor: records come from a connection only, as independent copies.
    py::class_<identifier_info>(module, "identifier_info",
                                "Registry record of one model node and its runtime handles.")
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

// A call from Python takes the same path for nearly every method: pybind11 converts the arguments,
// checked::call finds the connection and enters its gateway, the member function runs inside, and
// the result is converted once the gateway call has ended. A new method belongs in checked too, or
// it runs without the gateway's guard. The name in the template argument is what the gateway is
// told, so keep it equal to the Python name beside it. Argument names are part of the interface,
// as callers may give them by keyword.
void register_velto_api(py::module_& module) {
    using py::arg;
    // The type setup adds garbage collection while pybind11 creates the class. Overloads are tried
    // in the order of registration: for get_setelement_number an int as first argument does not
    // convert to a text, so the call goes on to the overload that takes a set handle. Default
    // values are made once, at registration, so the empty options dict of add_set_values is one
    // object shared by all calls that leave it out. get_current_velto_api is static and has no
    // connection to check, so it is bound directly.
    py::class_<VeltoAPI>(module, "VeltoAPI",
                         "Connection to a Velto project: model walk, handles, values, sets, "
                         "procedures and attributes.",
                         py::custom_type_setup(enable_project_traversal))
        .def(py::init<const std::string&, const std::wstring&, py::object, bool>(),
             arg("runtime_dir"), arg("project_command"), arg("project"),
             arg("with_index_restriction"),
             "Loads the runtime from runtime_dir and opens the project given by its command "
             "line (a quoted path, then options). With an empty runtime_dir, attaches to the "
             "runtime that already runs in this process and has the project open (lead mode). "
             "project is the Python object standing for the project (weakly referenced, or "
             "None); with_index_restriction restricts data handles to the index domain.")
        .def("add_attribute", &checked<"add_attribute", &VeltoAPI::add_attribute>::call,
             arg("node"), arg("text"), arg("attribute"),
             "Sets an attribute of a model-editor node.")
        .def("get_attribute", &checked<"get_attribute", &VeltoAPI::get_attribute>::call,
             arg("node"), arg("attribute"), "The text of an attribute of a model-editor node.")
        .def("create_procedure",
             &checked<"create_procedure", &VeltoAPI::create_procedure_handle>::call, arg("name"),
             "Creates a procedure handle; returns it with one argument-type word per argument.")
        // No argument annotations: pybind11 would refuse a keyword argument that has the name
        // of an annotated one (self, name) even where that one is positional only.
        .def("run_procedure", &checked<"run_procedure", &VeltoAPI::run_procedure>::call,
             "Runs the procedure named by the one positional argument and returns its result. "
             "Keyword arguments named as the procedure's arguments are bound by name, others by "
             "their order; float, int and str values are accepted. Any name may be an "
             "argument's, name and self included.")
        .def("create_identifier",
             &checked<"create_identifier", &VeltoAPI::create_identifier_handle>::call, arg("name"),
             "Creates a data handle of an identifier (counted until deleted).")
        .def("data_version", &checked<"data_version", &VeltoAPI::data_version>::call, arg("name"),
             "The data version of an identifier, which grows with every change of its data.")
        .def("get_value", &checked<"get_value", &VeltoAPI::get_value>::call, arg("name"),
             arg("tuple"),
             "The value of an identifier at a tuple of element numbers (the declared default "
             "when none is stored); () for a scalar.")
        .def("add_value", &checked<"add_value", &VeltoAPI::add_value>::call, arg("name"),
             arg("tuple"), arg("value"), arg("options"),
             "Stores one value at a tuple of element numbers. Without options['update'] the "
             "identifier afterwards holds this value alone. A refused value changes nothing.")
        .def("get_set_values", &checked<"get_set_values", &VeltoAPI::get_set_values>::call,
             arg("name"), "The element names of a set, in the set's order.")
        .def("add_set_values", &checked<"add_set_values", &VeltoAPI::add_set_values>::call,
             arg("name"), arg("elements"), arg("options") = py::dict(),
             "Makes a set hold exactly the given elements and returns their element numbers. "
             "Elements that stay keep their subset memberships and data; a refused name "
             "changes nothing. options: update (keep the members and add the names the set "
             "lacks), checking (a name the set lacks is an error).")
        .def("add_set_elements", &checked<"add_set_elements", &VeltoAPI::add_set_elements>::call,
             arg("name"), arg("elements"),
             "Adds the elements a set lacks at its end, in order, and returns the element number "
             "of every name given; members named stay where they are. A refused name changes "
             "nothing.")
        .def("remove_set_elements",
             &checked<"remove_set_elements", &VeltoAPI::remove_set_elements>::call, arg("name"),
             arg("elements"),
             "Takes the named members out of a set, and so out of its subsets; a name the set "
             "lacks raises UnknownElementError and nothing changes. Costs runtime calls for the "
             "names given (and the values over them), not for the set.")
        .def("get_setelement_names",
             &checked<"get_setelement_names", &VeltoAPI::get_setelement_names>::call,
             arg("set_name"), arg("numbers"),
             "The names of element numbers of a set (members or not), in their order.")
        .def("get_values", &checked<"get_values", &VeltoAPI::get_values>::call, arg("name"),
             "All non-default values of an identifier as a dict keyed by element names (a tuple "
             "of them for several indices, () for a scalar; datetime for calendar elements).")
        .def("get_values_dataframe_arrow",
             &checked<"get_values_dataframe_arrow", &VeltoAPI::get_values_dataframe_arrow>::call,
             arg("name"), arg("column_mapping"), arg("categorical") = py::none(),
             "All non-default values of an identifier as a pyarrow table: one column per index, "
             "then the values. column_mapping is not used. With categorical (by default the "
             "connection's categorical_reads), index columns of "
             "element names are dictionary-encoded (int32 codes over the names, each name "
             "once); calendar indices are timestamps either way.")
        .def("get_values_record_batches",
             &checked<"get_values_record_batches", &VeltoAPI::get_values_record_batches>::call,
             arg("name"), arg("categorical") = py::none(),
             "The non-default values of an identifier as a pyarrow RecordBatchReader, with the "
             "columns of get_values_dataframe_arrow: batches are read from the runtime as they "
             "are asked for, so a few are in memory at a time. Other calls of the connection may "
             "run between two batches; once the identifier's data changes, the next batch "
             "raises rather than mix old and new data.")
        .def("add_values_dataframe_arrow",
             &checked<"add_values_dataframe_arrow", &VeltoAPI::add_values_dataframe_arrow>::call,
             arg("name"), arg("table"), arg("options"),
             "Writes every value column of a pyarrow table that has a column named name. "
             "table may also be a RecordBatchReader or any object with __arrow_c_stream__, "
             "written batch by batch as one write. "
             "options: update (keep existing data), checking (unknown elements are errors). "
             "A refused table or stream changes nothing.")
        .def("multi_add_values_dataframe_arrow",
             &checked<"multi_add_values_dataframe_arrow",
                      &VeltoAPI::multi_add_values_dataframe_arrow>::call,
             arg("table"), arg("options"),
             "Writes every value column of a pyarrow table into its identifier; options as for "
             "add_values_dataframe_arrow.")
        .def("add_values", &checked<"add_values", &VeltoAPI::add_values>::call, arg("name"),
             arg("data"), arg("options"),
             "Writes a dict in the form get_values returns into an identifier; options as for "
             "add_values_dataframe_arrow.")
        .def("identifier_empty", &checked<"identifier_empty", &VeltoAPI::identifier_empty>::call,
             arg("identifier_handle"), "Removes every value of the identifier behind a handle.")
        .def("get_identifier_size",
             &checked<"get_identifier_size", &VeltoAPI::get_identifier_size>::call,
             arg("identifier_handle"),
             "The runtime's count behind a data handle: stored values of an identifier, "
             "elements of a set.")
        .def(
            "value_accessor",
            [](connection_argument self, const std::wstring& name,
               const std::vector<std::wstring>& index_sets, const std::wstring& range_set) {
                // The same steps as in checked::call, written out because the accessor is built by
                // a constructor and there is no member function to name. The lambda takes
                // references to arguments that live until the call returns.
                VeltoAPI& api = initialised(self);
                return api.gateway.call("value_accessor", [&] {
                    // For an object that Python already knows, the cast finds its existing Python
                    // object instead of making a second one. The accessor is thus given the Python
                    // object besides the C++ reference, which alone would not keep the connection
                    // alive. It is built inside the gateway call, so an error in its constructor
                    // is treated like that of any other method.
                    return value_accessor(py::cast(&api), api, name, index_sets, range_set);
                });
            },
            arg("name"), arg("index_sets"), arg("range_set") = std::wstring(),
            "An accessor of the identifier's single values by element names. index_sets names "
            "the set each index takes its element numbers from; range_set an element "
            "parameter's range (empty otherwise).")
        .def("get_identifier_cardinality",
             &checked<"get_identifier_cardinality", &VeltoAPI::get_identifier_cardinality>::call,
             arg("identifier_handle"), "The number of indices of the identifier behind a handle.")
        .def("get_exposed_identifiers",
             &checked<"get_exposed_identifiers", &VeltoAPI::get_exposed_identifiers>::call,
             arg("set_name"), "The element names of a set, read through a handle of its own.")
        .def("walk_model", &checked<"walk_model", &VeltoAPI::walk_model>::call, arg("root"),
             "Records every node of the model tree below root (0: every root) by name.")
        .def("get_identifier_info",
             &checked<"get_identifier_info", &VeltoAPI::get_identifier_info>::call, arg("name"),
             py::return_value_policy::copy,
             "The registry record of a node, completed with its handle on first use.")
        .def(
            "get_all_model_identifiers",
            [](connection_argument self) {
                // Checked first, as the registry is a member of the connection and there is none
                // to copy without it.
                VeltoAPI& api = initialised(self);
                // The lambda's deduced result type is a value, so the map is copied while the
                // gateway call still runs. Python then owns that copy: a later model walk, or
                // close() clearing the registry, leaves it as it was.
                return api.gateway.call("get_all_model_identifiers",
                                        [&] { return api.all_model_identifiers_map; });
            },
            "A copy of the registry: every node the model walk recorded, by name.")
        .def_static("get_current_velto_api", &VeltoAPI::get_current_velto_api,
                    "The project object of the newest connection while it lives, else None.")
        .def("get_setelement_number",
             &checked<"get_setelement_number",
                      static_cast<int (VeltoAPI::*)(const std::wstring&, py::handle)>(
                          &VeltoAPI::get_setelement_number)>::call,
             arg("set_name"), arg("name"),
             "The element number of a name in a set, creating none; a name the set lacks "
             "raises UnknownElementError. A calendar takes a moment too: a date, a datetime "
             "(converted to UTC when aware), a numpy.datetime64 or an ISO text.")
        .def("get_setelement_number",
             &checked<"get_setelement_number",
                      static_cast<int (VeltoAPI::*)(int, const std::wstring&)>(
                          &VeltoAPI::get_setelement_number)>::call,
             arg("set_handle"), arg("name"),
             "The element number of a name in the set behind a data handle, creating none.")
        .def("get_setelement_numbers",
             &checked<"get_setelement_numbers", &VeltoAPI::get_setelement_numbers>::call,
             arg("set_name"), arg("names"),
             "The element numbers of names in a set, in their order, creating none; a name the "
             "set lacks raises UnknownElementError and nothing else is returned. A calendar "
             "takes moments as get_setelement_number does.")
        .def("journal_begin", &checked<"journal_begin", &VeltoAPI::journal_begin>::call,
             "Opens a journal scope: every writing call from here on (values, set members, "
             "created elements, attributes) can be put back by journal_rollback. Raises when a "
             "scope is open already. Procedures run inside the scope are not put back.")
        .def("journal_commit", &checked<"journal_commit", &VeltoAPI::journal_commit>::call,
             "Closes the journal scope, keeping every change made in it.")
        .def("journal_rollback", &checked<"journal_rollback", &VeltoAPI::journal_rollback>::call,
             "Puts back everything written since journal_begin, newest first, and closes the "
             "scope; raises PutBackError naming what could not be put back.")
        .def_property(
            "categorical_reads",
            [](connection_argument self) { return initialised(self).categorical_reads; },
            [](connection_argument self, bool value) {
                // Goes straight to the field, as the getter does, without entering the gateway;
                // initialised() is the one check made. The setting belongs to this connection
                // alone, and a table read that gives its own categorical argument does not depend
                // on it.
                initialised(self).categorical_reads = value;
            },
            "Whether table reads (get_values_dataframe_arrow, get_values_record_batches) give "
            "dictionary-encoded index columns when their categorical argument is not given. "
            "False when the connection opens.")
        .def("close", &close_connection,
             "Deletes the connection's handles and closes the project it opened. Idempotent; "
             "every later call raises.");
}
