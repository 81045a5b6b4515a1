// Connection lifecycle, error reporting, identifier and procedure handles, and model-editor
// attributes of VeltoAPI.
#include "velto_api_py/velto_api.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include <velto-api-wrapper/VeltoFactory.h>
#include <veltoifc/VeltoCodes.h>

#include "velto_api_py/velto_exception.h"

namespace py = pybind11;

namespace {

// Capacities of the text buffers handed to the runtime, in characters.
constexpr int error_text_capacity = 256;
constexpr int node_attribute_capacity = 256;

std::string no_runtime_message(const std::string& velto_bin_path) {
    std::string message =
        "No usable Velto runtime found: tried libvelto3.so and libvelto.so by library name";
    message += velto_bin_path.empty() ? " (no runtime folder was given)"
                                      : " and in the folder '" + velto_bin_path + "'";
    // The loader's own reasons tell a missing file from one that would not load.
    const std::string reasons = veltoifc_2_21::lastLoadFailure();
    return reasons.empty() ? message : message + ": " + reasons;
}

}  // namespace

// ---- The current-project slot --------------------------------------------------------------

current_project_slot::~current_project_slot() {
    // At process exit the interpreter is already gone: its objects must not be touched.
    if (!Py_IsInitialized()) {
        m_reference.release();
    }
}

void current_project_slot::store(const py::object& project, const VeltoAPI* owner) {
    m_is_weak = !project.is_none() && PyType_SUPPORTS_WEAKREFS(Py_TYPE(project.ptr()));
    m_reference = m_is_weak ? py::object(py::weakref(project)) : py::object(py::none());
    m_owner = owner;
}

void current_project_slot::clear(const VeltoAPI* owner) {
    if (owner != m_owner) {
        return;
    }
    m_is_weak = false;
    m_reference = py::none();
    m_owner = nullptr;
}

py::object current_project_slot::get() const {
    if (m_is_weak) {
        return m_reference();  // the project, or None once it has died
    }
    if (m_owner != nullptr) {
        return m_owner->m_project;
    }
    return m_reference;
}

void enable_project_traversal(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (py::detail::is_holder_constructed(self)) {
            Py_VISIT(py::cast<VeltoAPI&>(py::handle(self)).m_project.ptr());
        }
        return 0;
    };
    type->tp_clear = [](PyObject* self) {
        if (py::detail::is_holder_constructed(self)) {
            py::cast<VeltoAPI&>(py::handle(self)).m_project = py::none();
        }
        return 0;
    };
}

// ---- Lifecycle --------------------------------------------------------------------------------

VeltoAPI::VeltoAPI(const std::string& velto_bin_path, const std::wstring& project_command,
                   py::object velto_project_self, bool with_idex_restriction)
    : m_with_index_restriction(with_idex_restriction) {
    init_velto(velto_bin_path);
    if (!velto_bin_path.empty()) {
        open_project(project_command);
    } else {
        velto_in_the_lead = true;
    }
    if (!velto_project_self.is_none() &&
        !PyType_SUPPORTS_WEAKREFS(Py_TYPE(velto_project_self.ptr()))) {
        m_project = velto_project_self;
    }
    current_project.store(velto_project_self, this);
}

VeltoAPI::~VeltoAPI() {
    close();
}

void VeltoAPI::close() {
    if (is_closed()) {
        return;
    }
    for (auto& [name, info] : all_model_identifiers_map) {
        if (info.data_handle != -1) {
            try {
                delete_handle(info.data_handle);
            } catch (const std::exception& error) {
                std::cerr << "Error deleting handle: " << error.what() << "\n";
            }
        }
        if (info.procedure_handle != -1) {
            try {
                delete_handle_procedure(info.procedure_handle);
            } catch (const std::exception& error) {
                std::cerr << "Error deleting procedure handle: " << error.what() << "\n";
            }
        }
    }
    all_model_identifiers_map.clear();
    if (!velto_in_the_lead) {
        close_project();
    }
    velto.reset();
    if (data_handles_count != 0) {
        std::cerr << "Warning: " << data_handles_count << " data handles were not deleted\n";
    }
    if (procedure_handles_count != 0) {
        std::cerr << "Warning: " << procedure_handles_count
                  << " procedure handles were not deleted\n";
    }
    current_project.clear(this);
    m_project = py::none();
}

void VeltoAPI::init_velto(const std::string& velto_bin_path) {
    refuse_null_character(velto_bin_path, "runtime folder");
    auto created = veltoifc_2_21::createUnicodeInterface(true, velto_bin_path.c_str());
    // Without an interface every later call would have nothing to go through; the wrapper
    // layer keeps the interface of any earlier connection.
    if (!created) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::Runtime,
                                   no_runtime_message(velto_bin_path));
    }
    velto = std::move(created);
    VeltoFactory::setVelto(velto);
}

void VeltoAPI::open_project(const std::wstring& command) {
    refuse_null_character(command, "project command");
    handle_error(velto->ProjectOpen(command.c_str(), &velto_project_handle));
}

void VeltoAPI::close_project() {
    const int status = velto->ProjectClose(velto_project_handle, 0);
    try {
        handle_error(status);
    } catch (...) {
        std::cerr << "Could not close velto project properly\n";
    }
    velto_project_handle = 0;
}

py::object VeltoAPI::get_current_velto_api() {
    return current_project.get();
}

// ---- Errors and texts -------------------------------------------------------------------------

void VeltoAPI::handle_error(int ret) {
    if (ret == 1) {
        return;
    }
    std::wstring buffer(error_text_capacity, L'\0');
    int code = 0;
    if (velto->APILastError(&code, buffer.data(), error_text_capacity) != 1) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::Runtime,
                                   "Could not get error message");
    }
    buffer.resize(std::min(buffer.find(L'\0'), buffer.size()));
    throw velto_exception(code, buffer);
}

void VeltoAPI::refuse_null_character(std::string_view text, std::string_view what) {
    if (text.find('\0') == std::string_view::npos) {
        return;
    }
    // Shown as \0: the message itself ends at its first null character.
    std::string shown;
    for (const char character : text) {
        if (character == '\0') {
            shown += "\\0";
        } else {
            shown += character;
        }
    }
    throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                               "Null character in " + std::string(what) + ": " + shown);
}

void VeltoAPI::refuse_null_character(std::wstring_view text, std::string_view what) {
    if (text.find(L'\0') != std::wstring_view::npos) {
        refuse_null_character(___convert(std::wstring(text)), what);
    }
}

std::wstring VeltoAPI::reported_text(const std::wstring& buffer, int reported_length) {
    const long capacity = static_cast<long>(buffer.size());
    const auto length = std::clamp<long>(reported_length - 1L, 0L, std::max(capacity - 1L, 0L));
    return buffer.substr(0, static_cast<std::size_t>(length));
}

// ---- Identifier and procedure handles ----------------------------------------------------------

int VeltoAPI::create_identifier_handle(const std::wstring& name) {
    refuse_null_character(name, "identifier name");
    const int flags = velto_codes::DataHandleFlags |
                      (m_with_index_restriction ? velto_codes::IndexRestrictionFlag : 0);
    int handle = 0;
    handle_error(velto->IdentifierHandleCreate(name.c_str(), nullptr, nullptr, flags, &handle));
    ++data_handles_count;
    return handle;
}

void VeltoAPI::delete_handle(int identifier_handle) {
    handle_error(velto->IdentifierHandleDelete(identifier_handle));
    --data_handles_count;
}

void VeltoAPI::reset_identifier(int identifier_handle) {
    handle_error(velto->ValueResetHandle(identifier_handle));
}

void VeltoAPI::identifier_empty(int identifier_handle) {
    handle_error(velto->IdentifierEmpty(identifier_handle));
}

int VeltoAPI::identifier_storage_type(int identifier_handle) {
    return query_number(&Interface::AttributeStorage, identifier_handle);
}

int VeltoAPI::get_identifier_type(int identifier_handle) {
    return query_number(&Interface::AttributeType, identifier_handle);
}

int VeltoAPI::get_identifier_flags(int meh) {
    return query_number(&Interface::AttributeFlagsGet, meh);
}

int VeltoAPI::get_identifier_size(int identifier_handle) {
    return query_number(&Interface::ValueCard, identifier_handle);
}

int VeltoAPI::get_identifier_cardinality(int identifier_handle) {
    int full = 0;
    int sliced = 0;
    handle_error(velto->AttributeDimension(identifier_handle, &full, &sliced));
    return full;
}

std::wstring VeltoAPI::get_identifier_name(int identifier_handle) {
    return query_text(&Interface::AttributeName, identifier_handle);
}

std::pair<int, std::vector<int>> VeltoAPI::create_procedure_handle(const std::wstring& name) {
    refuse_null_character(name, "procedure name");
    int procedure_handle = 0;
    int args = 0;
    // Room for every argument the interface allows a procedure to have.
    std::vector<int> arg_types(veltoifc_2_21::MaxNumbOfProcArg, 0);
    handle_error(
        velto->ProcedureHandleCreate(name.c_str(), &procedure_handle, &args, arg_types.data()));
    arg_types.resize(static_cast<std::size_t>(std::max(args, 0)));
    ++procedure_handles_count;
    return {procedure_handle, std::move(arg_types)};
}

void VeltoAPI::delete_handle_procedure(int procedure_handle) {
    handle_error(velto->ProcedureHandleDelete(procedure_handle));
    --procedure_handles_count;
}

int VeltoAPI::get_setelement_number(int meh, const std::wstring& name) {
    int number = 0;
    int is_created = 0;
    handle_error(velto->SetElementNumber(meh, name.c_str(), 0, &number, &is_created));
    return number;
}

std::pair<std::vector<int>, VeltoAPI::VeltoValue> VeltoAPI::next_identifier(int meh) {
    std::vector<int> tuple(veltoifc_2_21::MaxDimension, 0);
    VeltoValue value{};
    handle_error(velto->ValueNextN(meh, tuple.data(), &value));
    return {std::move(tuple), value};
}

// ---- Model-editor attributes -------------------------------------------------------------------

void VeltoAPI::add_attribute(int meh, const std::wstring& name, int idtype) {
    refuse_null_character(name, "attribute text");
    handle_error(velto->MeSetAttribute(meh, idtype, name.c_str()));
}

std::wstring VeltoAPI::get_attribute(int meh, int attr_id) {
    return query_text(&Interface::MeGetAttribute, meh, attr_id);
}

std::tuple<std::vector<int>, int> VeltoAPI::get_model_node_attributes(int meh) {
    std::vector<int> attributes(node_attribute_capacity, 0);
    int max_no_attrs = 0;
    handle_error(
        velto->MeAttributes(meh, attributes.data(), node_attribute_capacity, &max_no_attrs));
    attributes.resize(static_cast<std::size_t>(std::max(max_no_attrs, 0)));
    return {std::move(attributes), max_no_attrs};
}

std::wstring VeltoAPI::get_model_node_attribute_name(int attr_id) {
    return query_text(&Interface::MeAttributeName, attr_id);
}

std::wstring VeltoAPI::get_model_node_type_name(int type) {
    return query_text(&Interface::MeTypeName, type);
}
