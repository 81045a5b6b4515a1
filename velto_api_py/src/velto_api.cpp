// Connection lifecycle, error reporting, identifier and procedure handles, and model-editor
// attributes of VeltoAPI.
#include "velto_api_py/velto_api.h"
#include "velto_api_py/value_accessor.h"

#include "velto_api_py/moments.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include <velto-api-wrapper/VeltoFactory.h>
#include <velto_engines/Elements.h>
#include <velto_engines/IdentifierData.h>
#include <velto_engines/SetElements.h>
#include <velto_engines/SetRewrite.h>
#include <veltoifc/VeltoCodes.h>

namespace py = pybind11;

namespace {

using velto_gateway::Error;
using velto_gateway::ErrorKind;
using velto_gateway::HandleKind;

// The reasons come from lastLoadFailure(), so this has to be called right after the failed load.
// With no folder the text ends in "(no runtime folder was given)"; with a folder it names that
// folder. The reasons follow after a colon only when the loader gave some.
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
        // release() gives up the pointer without lowering its reference count, so the destructor
        // of the member, which runs next, finds nothing to let go.
        m_reference.release();
    }
}

// Sorts the project into one of three cases. One that can be weakly referenced is held by a
// weakref, so the slot never keeps it alive. None is stored as None. For one without weakref
// support (a dict, say) the slot holds None as well, and get() goes through the owner, which keeps
// the strong reference. A later store replaces an earlier one whoever made it.
void current_project_slot::store(const py::object& project, const VeltoAPI* owner) {
    m_is_weak = !project.is_none() && PyType_SUPPORTS_WEAKREFS(Py_TYPE(project.ptr()));
    m_reference = m_is_weak ? py::object(py::weakref(project)) : py::object(py::none());
    m_owner = owner;
}

// Only the connection that stored last may empty the slot. If A stores, then B stores, and A
// closes, the slot still gives B's project.
void current_project_slot::clear(const VeltoAPI* owner) {
    if (owner != m_owner) {
        return;
    }
    m_is_weak = false;
    m_reference = py::none();
    m_owner = nullptr;
}

// The order of the tests matters: with a weak reference m_owner is set too, but the owner's
// m_project is then None, so asking the owner first would lose the project.
py::object current_project_slot::get() const {
    if (m_is_weak) {
        return m_reference();  // the project, or None once it has died
    }
    if (m_owner != nullptr) {
        // The owner is a plain pointer that does not keep the connection alive; close() removes it
        // from the slot through clear().
        return m_owner->m_project;
    }
    return m_reference;
}

// A project without weakref support is held strongly by the connection. If it refers back to the
// connection, the two form a cycle that reference counts alone never free, so the type takes part
// in Python's garbage collection and reports that one reference.
void enable_project_traversal(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
        // An instance of a heap type holds a reference to its type, which the collector has to be
        // told of from Python 3.9 on. Py_VISIT returns from the function at once when the visitor
        // gives a nonzero result.
        Py_VISIT(Py_TYPE(self));
        // An object made by __new__ alone has no VeltoAPI behind it yet, so there is no m_project
        // to read.
        if (py::detail::is_holder_constructed(self)) {
            Py_VISIT(py::cast<VeltoAPI&>(py::handle(self)).m_project.ptr());
        }
        return 0;
    };
    // Breaks the cycle by dropping the project reference only. The connection itself stays as it
    // is; its destructor closes it once the last reference to it goes.
    type->tp_clear = [](PyObject* self) {
        if (py::detail::is_holder_constructed(self)) {
            py::cast<VeltoAPI&>(py::handle(self)).m_project = py::none();
        }
        return 0;
    };
}

// ---- Lifecycle --------------------------------------------------------------------------------

VeltoAPI::VeltoAPI(const std::string& velto_bin_path, const std::wstring& project_command,
                   py::object velto_project_self, bool with_index_restriction)
    : m_with_index_restriction(with_index_restriction) {
    // Needed in both modes: opening a project goes through the interface made here, and so does
    // every call in lead mode.
    init_velto(velto_bin_path);
    if (!velto_bin_path.empty()) {
        open_project(project_command);
    } else {
        // No project was opened here, so velto_project_handle is not set and close() leaves the
        // running project open.
        velto_in_the_lead = true;
    }
    // Keeps a strong reference just where a weak one is impossible. In the other cases the caller
    // has to keep the project alive. None is tested by itself because it has no weakref support
    // either.
    if (!velto_project_self.is_none() &&
        !PyType_SUPPORTS_WEAKREFS(Py_TYPE(velto_project_self.ptr()))) {
        m_project = velto_project_self;
    }
    // Comes last: if loading or opening throws, the slot still gives the project it gave before.
    // It also follows the setting of m_project, which get() reads through the owner.
    current_project.store(velto_project_self, this);
}

// An exception that left a destructor would end the process, so a failed close is only reported on
// standard error.
VeltoAPI::~VeltoAPI() {
    try {
        close();
    } catch (const std::exception& error) {
        std::cerr << "Error closing project: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "Error closing project: an unknown error\n";
    }
}

// Explicit close and destructor both come here, so a second run returns at once. The steps go from
// what depends on the project to the project and then to the gateway, through which the earlier
// steps make their calls.
void VeltoAPI::close() {
    if (is_closed()) {
        return;
    }
    // The registry's handles and every other handle the connection made are the gateway's,
    // deleted before the project closes.
    all_model_identifiers_map.clear();
    m_element_numbers.clear();
    gateway.release_all();
    current_project.clear(this);
    m_project = py::none();
    std::exception_ptr failure;
    // In lead mode the project was open before this connection came and must outlive it.
    if (!velto_in_the_lead) {
        // The runtime may lack the entry point (an older or partial runtime): the connection
        // closes all the same, and the failure is raised once everything is let go.
        try {
            gateway.checked_ProjectClose(velto_project_handle, 0);
        } catch (...) {
            failure = std::current_exception();
        }
        // Reset after a failed close too, so the old handle is not used again.
        velto_project_handle = 0;
    }
    gateway.close();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void VeltoAPI::init_velto(const std::string& velto_bin_path) {
    // The path is passed on as a C string, which a null character would cut short, so that another
    // folder would be searched than the one given.
    refuse_null_character(velto_bin_path, "runtime folder");
    auto created = veltoifc_2_21::createUnicodeInterface(true, velto_bin_path.c_str());
    // Without an interface every later call would have nothing to go through.
    if (!created) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::Runtime,
                                   no_runtime_message(velto_bin_path));
    }
    gateway.open(std::move(created));
}

void VeltoAPI::open_project(const std::wstring& command) {
    refuse_null_character(command, "project command");
    // The handle goes straight into the member that close() passes to the runtime later.
    gateway.checked_ProjectOpen(command.c_str(), &velto_project_handle);
}

// Gives the project object held by the slot, not a VeltoAPI, whatever the name suggests; None once
// that project has died or its connection has closed.
py::object VeltoAPI::get_current_velto_api() {
    return current_project.get();
}

// ---- Checks of input ----------------------------------------------------------------------------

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

// Converts the text only once a null character was found, so an ordinary name costs one search;
// the narrow overload then builds the message.
void VeltoAPI::refuse_null_character(std::wstring_view text, std::string_view what) {
    if (text.find(L'\0') != std::wstring_view::npos) {
        refuse_null_character(___convert(std::wstring(text)), what);
    }
}

// ---- Identifier and procedure handles ----------------------------------------------------------

int VeltoAPI::create_identifier_handle(const std::wstring& name) {
    refuse_null_character(name, "identifier name");
    const int flags = velto_codes::DataHandleFlags |
                      (m_with_index_restriction ? velto_codes::IndexRestrictionFlag : 0);
    return gateway.create_data_handle(name, flags);
}

void VeltoAPI::delete_handle(int identifier_handle) {
    gateway.release(identifier_handle);
}

void VeltoAPI::reset_identifier(int identifier_handle) {
    gateway.checked_ValueResetHandle(identifier_handle);
}

void VeltoAPI::identifier_empty(int identifier_handle) {
    if (gateway.journal().in_scope()) {
        // A refused emptying changes nothing; a scope may still roll this one back.
        velto_engines::journal_values(gateway, get_identifier_name(identifier_handle));
    }
    gateway.checked_IdentifierEmpty(identifier_handle);
}

int VeltoAPI::identifier_storage_type(int identifier_handle) {
    return gateway.number_AttributeStorage(identifier_handle);
}

int VeltoAPI::get_identifier_type(int identifier_handle) {
    return gateway.number_AttributeType(identifier_handle);
}

int VeltoAPI::get_identifier_flags(int meh) {
    return gateway.number_AttributeFlagsGet(meh);
}

std::shared_ptr<element_numbers> VeltoAPI::element_numbers_of(const std::wstring& set_name) {
    // A reference into the map, so the assignment below fills the entry itself. If the lookup
    // throws or the name is no set, the entry stays null and the next call tries again.
    std::shared_ptr<element_numbers>& known = m_element_numbers[set_name];
    if (!known) {
        const identifier_info& info = data_identifier(set_name);
        require_set(info, set_name);
        known = std::make_shared<element_numbers>();
        known->handle = info.data_handle;
        known->name = set_name;
    }
    return known;
}

int VeltoAPI::get_identifier_size(int identifier_handle) {
    return gateway.number_ValueCard(identifier_handle);
}

int VeltoAPI::get_identifier_cardinality(int identifier_handle) {
    int full = 0;
    int sliced = 0;
    gateway.checked_AttributeDimension(identifier_handle, &full, &sliced);
    // The runtime reports two counts in one call; the sliced one is dropped.
    return full;
}

std::wstring VeltoAPI::get_identifier_name(int identifier_handle) {
    return gateway.text_AttributeName(identifier_handle);
}

std::pair<int, std::vector<int>> VeltoAPI::create_procedure_handle(const std::wstring& name) {
    refuse_null_character(name, "procedure name");
    int procedure_handle = 0;
    int args = 0;
    // Room for every argument the interface allows a procedure to have.
    std::vector<int> arg_types(veltoifc_2_21::MaxNumbOfProcArg, 0);
    gateway.checked_ProcedureHandleCreate(name.c_str(), &procedure_handle, &args, arg_types.data());
    // Adopted directly after creation, so that the gateway can release the handle even if a later
    // step throws.
    gateway.adopt(procedure_handle, HandleKind::Procedure);
    // Cuts the list to the arguments reported: 2 keeps the first two type words. A negative count
    // becomes 0, since cast to an unsigned size it would ask for an enormous list.
    arg_types.resize(static_cast<std::size_t>(std::max(args, 0)));
    return {procedure_handle, std::move(arg_types)};
}

void VeltoAPI::delete_handle_procedure(int procedure_handle) {
    gateway.release(procedure_handle);
}

int VeltoAPI::get_setelement_number(const std::wstring& set_name, py::handle item) {
    const identifier_info& info = data_identifier(set_name);
    require_set(info, set_name);
    return element_number_of(
        info, set_name, *velto_engines::known_elements(gateway, info.data_handle, set_name), item);
}

// Works from a handle and takes text only; the reading of a text as a moment in element_number_of
// is not applied here.
int VeltoAPI::get_setelement_number(int set_handle, const std::wstring& name) {
    refuse_null_character(name, "element name");
    return velto_engines::element_number(gateway, set_handle, name,
                                         get_identifier_name(set_handle));
}

py::list VeltoAPI::get_setelement_numbers(const std::wstring& set_name, py::iterable items) {
    if (PyUnicode_Check(items.ptr())) {
        // Iterated, one text would ask for its characters.
        throw py::type_error("Elements of " + ___convert(set_name) +
                             " are given as a list of names, not as one str");
    }
    const identifier_info& info = data_identifier(set_name);
    require_set(info, set_name);
    // Looked up once and shared by all items, so a long list does not repeat it for each name. The
    // set is checked even when the list is empty.
    velto_gateway::SetNames& known =
        *velto_engines::known_elements(gateway, info.data_handle, set_name);
    py::list numbers;
    for (const py::handle item : items) {
        numbers.append(element_number_of(info, set_name, known, item));
    }
    return numbers;
}

// Tries a text as an element name first and as a moment second, so a calendar's own names win.
// Anything that is not text has to be a moment, and the set a calendar. Both ways meet at the last
// statement, which needs the moment to be set.
int VeltoAPI::element_number_of(const identifier_info& info, const std::wstring& set_name,
                                velto_gateway::SetNames& known, py::handle item) {
    std::optional<velto_engines::Moment> moment;
    if (PyUnicode_Check(item.ptr())) {
        const auto name = item.cast<std::wstring>();
        refuse_null_character(name, "element name");
        try {
            return velto_engines::element_number(gateway, info.data_handle, known, name, set_name);
        } catch (const Error& error) {
            // A calendar's text that is no name may write the moment of one.
            moment = velto_engines::parse_iso_moment(velto_gateway::to_utf8(name));
            // Falls through only if the name is unknown, the text reads as a moment and the set is
            // a calendar. Otherwise the lookup's own error goes on unchanged. The calendar
            // question comes last, so it is asked only when the answer decides.
            if (error.kind() != ErrorKind::UnknownElement || !moment ||
                !gateway.is_calendar(info.data_handle)) {
                throw;
            }
        }
    } else {
        moment = moment_of(item);
        if (!moment) {
            throw py::type_error("Elements of " + ___convert(set_name) +
                                 " are named by str (or, in a calendar, by a date or time), not " +
                                 py::repr(item).cast<std::string>());
        }
        if (!gateway.is_calendar(info.data_handle)) {
            throw Error(ErrorKind::RefusedValue, ___convert(set_name) +
                                                     " is no calendar: its elements are named "
                                                     "by str, not by " +
                                                     py::repr(item).cast<std::string>());
        }
    }
    return velto_engines::SetElements(gateway, info.data_handle, true)
        .element_of_moment(*moment, "");
}

// ---- Model-editor attributes -------------------------------------------------------------------

void VeltoAPI::add_attribute(int meh, const std::wstring& name, int idtype) {
    refuse_null_character(name, "attribute text");
    if (gateway.journal().in_scope()) {
        // Put back as it was: an attribute the node did not have yet is put back empty.
        std::wstring previous;
        try {
            previous = get_attribute(meh, idtype);
        } catch (const Error& error) {
            // Only an attribute the node lacks counts as empty. Another failure leaves before
            // anything is written, as the old text would be unknown.
            if (error.code() != velto_codes::UnknownAttribute) {
                throw;
            }
        }
        // The old text is captured by value, since the put-back runs after this method has
        // returned. It calls the gateway rather than add_attribute, so it records nothing itself.
        gateway.journal().record(velto_gateway::Subject::attribute_of(meh, idtype),
                                 [this, meh, idtype, previous] {
                                     gateway.checked_MeSetAttribute(meh, idtype, previous.c_str());
                                 });
    }
    gateway.checked_MeSetAttribute(meh, idtype, name.c_str());
}

std::wstring VeltoAPI::get_attribute(int meh, int attr_id) {
    return gateway.text_MeGetAttribute(meh, attr_id);
}

// ---- The journal's scope
// -------------------------------------------------------------------------

void VeltoAPI::journal_begin() {
    gateway.journal().begin();
}

void VeltoAPI::journal_commit() {
    gateway.journal().commit();
}

void VeltoAPI::journal_rollback() {
    gateway.journal().rollback();
}
