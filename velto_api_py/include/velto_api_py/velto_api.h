// The connection between one Python program and the Velto runtime: project opening and
// closing, the identifier registry, handles, procedures, attributes and value exchange.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <velto_engines/SetRewrite.h>
#include <velto_gateway/Gateway.h>
#include <veltoifc/iVelto.h>

#include "velto_api_py/identifier_info.h"
#include "velto_api_py/python_bindings.h"

class VeltoAPI;
struct element_numbers;

// Class-wide slot for the Python project object of the current connection. It never hands out
// a dead object and never keeps one alive by itself: a project that supports weak references
// is held weakly; any other is held by its connection (VeltoAPI::m_project), where the garbage
// collector sees it, so that a project owning its connection is freed with it.
class current_project_slot {
public:
    current_project_slot() = default;
    current_project_slot(const current_project_slot&) = delete;
    current_project_slot& operator=(const current_project_slot&) = delete;
    ~current_project_slot();

    void store(const pybind11::object& project, const VeltoAPI* owner);
    // Clears the slot when owner filled it last: an older connection going away must not
    // take the project of a newer one with it.
    void clear(const VeltoAPI* owner);
    // An empty object before anything was stored (which fails to convert to a Python value).
    pybind11::object get() const;

private:
    pybind11::object m_reference;
    bool m_is_weak = false;
    const VeltoAPI* m_owner = nullptr;
};

// Lets the garbage collector see the project object a connection holds (and break the cycle
// when the project holds its connection): installed on the Python type of VeltoAPI.
void enable_project_traversal(PyHeapTypeObject* type);

class VeltoAPI {
public:
    using Interface = velto_gateway::Interface;
    using VeltoString = velto_gateway::VeltoString;
    using VeltoValue = velto_gateway::VeltoValue;
    using identifier_map = std::unordered_map<std::wstring, identifier_info>;
    using value_variant = std::variant<std::wstring, double, int>;

    // Every runtime call of the connection goes through it: open state, errors, handles, the
    // call in progress and the undo journal.
    velto_gateway::Gateway gateway;
    int velto_project_handle = 0;
    identifier_map all_model_identifiers_map;
    bool m_with_index_restriction = false;
    bool velto_in_the_lead = false;
    // Whether table reads without an explicit categorical give dictionary-encoded index columns.
    bool categorical_reads = false;
    static inline current_project_slot current_project;
    // The project object when it cannot be weakly referenced; None otherwise and once closed.
    pybind11::object m_project = pybind11::none();

    // Connection lifecycle.
    VeltoAPI(const std::string& velto_bin_path, const std::wstring& project_command,
             pybind11::object velto_project_self, bool with_index_restriction);
    // Never raises: a failure while closing goes to standard error.
    ~VeltoAPI();
    VeltoAPI(const VeltoAPI&) = delete;
    VeltoAPI& operator=(const VeltoAPI&) = delete;
    void init_velto(const std::string& velto_bin_path);
    void open_project(const std::wstring& command);
    // Deletes every handle of the connection, closes the project it opened and lets go of the
    // runtime; idempotent. Every later call of a bound method raises. A failure to close the
    // project raises after all of that is done.
    void close();
    bool is_closed() const { return !gateway.is_open(); }
    // The project object of the most recently constructed connection while it lives, None once
    // it has died or a connection was destroyed; fails before any connection was constructed.
    static pybind11::object get_current_velto_api();

    // Model tree and identifier registry.
    void walk_model(int root);
    identifier_info& get_identifier_info(const std::wstring& name);
    std::vector<std::wstring> get_exposed_identifiers(const std::wstring& set_name);
    int data_version(const std::wstring& current_identifier_name);
    int get_model_root_count();
    int get_model_node_root(int pos);
    int get_model_node_child(int pmeh);
    int get_model_node_next(int pmeh);
    int get_model_node_type(int meh);
    int get_model_node(int nmeh, const std::wstring& name);
    std::wstring get_model_node_name(int meh);
    std::wstring get_model_relative_name(int meh, int rMEH);

    // Identifier and procedure handles (registered with the gateway, deleted when the
    // connection closes unless deleted before).
    int create_identifier_handle(const std::wstring& name);
    void delete_handle(int identifier_handle);
    void reset_identifier(int identifier_handle);
    void identifier_empty(int identifier_handle);
    int identifier_storage_type(int identifier_handle);
    int get_identifier_type(int identifier_handle);
    int get_identifier_flags(int meh);
    int get_identifier_size(int identifier_handle);
    int get_identifier_cardinality(int identifier_handle);
    std::wstring get_identifier_name(int identifier_handle);
    std::pair<int, std::vector<int>> create_procedure_handle(const std::wstring& name);
    void delete_handle_procedure(int procedure_handle);
    // The element number of each name in the set, without creating any; a name the set lacks
    // is refused naming it. A calendar takes moments too (a date, datetime, numpy.datetime64,
    // or a text that is no name but an ISO time), by the rule of moments.h.
    int get_setelement_number(const std::wstring& set_name, pybind11::handle item);
    int get_setelement_number(int set_handle, const std::wstring& name);
    pybind11::list get_setelement_numbers(const std::wstring& set_name, pybind11::iterable items);

    // The element numbers of a set's members, kept for the connection's value accessors (one
    // record per set, forgotten when the connection closes).
    std::shared_ptr<element_numbers> element_numbers_of(const std::wstring& set_name);

    // Procedures.
    int run_procedure(const std::wstring& name, pybind11::kwargs& args);

    // Model-editor attributes.
    void add_attribute(int meh, const std::wstring& name, int idtype);
    std::wstring get_attribute(int meh, int attr_id);

    // Single values and set contents.
    value_variant get_value(const std::wstring& current_identifier_name,
                            const std::vector<int>& tuple);
    void add_value(const std::wstring& current_identifier_name, const std::vector<int>& tuple,
                   value_variant value, const pybind11::dict& options);
    // The value at a checked tuple (null for a scalar) of an identifier of string, double or
    // integer storage; the default where none is stored.
    value_variant read_value(const identifier_info& info, int* tuple);
    // Stores value at tuple as add_value with "update" does: checked against the storage and
    // the tuple's length, the old value journalled inside a scope, a refusal raised. The
    // tuple is the caller's own (no Python code can change it meanwhile).
    void update_value(identifier_info& info, const std::wstring& name, std::vector<int>& tuple,
                      value_variant& value);
    pybind11::list get_set_values(const std::wstring& current_identifier_name);
    std::vector<int> add_set_values(const std::wstring& current_identifier_name,
                                    const std::vector<std::wstring>& data,
                                    const pybind11::dict& options);
    // Adds the names a set lacks at its end, in order, and returns the element number of every
    // name; members named stay where they are (velto_api_set_elements.cpp).
    std::vector<int> add_set_elements(const std::wstring& set_name,
                                      const std::vector<std::wstring>& names);
    // Takes the named members out of a set (and so out of its subsets); a name the set lacks
    // is refused before anything changes. Costs runtime calls in proportion to the names and
    // the values over them, not to the set (velto_api_sets.cpp).
    void remove_set_elements(const std::wstring& set_name, const std::vector<std::wstring>& names);
    // The names of element numbers of a set's root, in order.
    std::vector<std::wstring> get_setelement_names(const std::wstring& set_name,
                                                   const std::vector<int>& numbers);

    // Whole identifiers as Arrow tables and dictionaries (velto_api_tables.cpp,
    // velto_api_dicts.cpp).
    pybind11::object get_values_dataframe_arrow(const std::wstring& current_identifier_name,
                                                const std::vector<std::wstring>& column_mapping,
                                                std::optional<bool> categorical);
    // The same as a pyarrow RecordBatchReader that reads batches as they are asked for.
    pybind11::object get_values_record_batches(const std::wstring& current_identifier_name,
                                               std::optional<bool> categorical);
    void add_values_dataframe_arrow(const std::wstring& current_identifier_name,
                                    const pybind11::object& data, pybind11::dict& options);
    void multi_add_values_dataframe_arrow(const pybind11::object& data, pybind11::dict& options);
    pybind11::dict get_values(const std::wstring& current_identifier_name);
    void add_values(const std::wstring& current_identifier_name, pybind11::dict& data,
                    pybind11::dict& options);

    // The undo journal's scope over several calls: every writing call from begin on is put
    // back by rollback (values, set members, created elements); commit keeps them.
    void journal_begin();
    void journal_commit();
    void journal_rollback();

private:
    std::unordered_map<std::wstring, std::shared_ptr<element_numbers>> m_element_numbers;

    // The element number of a name or moment in the set behind info (see get_setelement_number);
    // known: what the element service knows of the set.
    int element_number_of(const identifier_info& info, const std::wstring& set_name,
                          velto_gateway::SetNames& known, pybind11::handle item);

    // The declared names of a procedure's count arguments (empty where the runtime names none),
    // to bind keyword arguments by and to name arguments in messages.
    std::vector<std::string> procedure_argument_names(const identifier_info& info,
                                                      std::size_t count);

    // The runtime reads names and texts up to their first null character, so a Python str
    // holding one would silently address or store a shorter text: such input is refused.
    static void refuse_null_character(std::string_view text, std::string_view what);
    static void refuse_null_character(std::wstring_view text, std::string_view what);

    // Every node of the registry by name and node type, for the set engines.
    std::vector<velto_engines::ModelNode> model_nodes() const;

    template <typename Map>
    void walk_model_recursive(int node, Map& nodes);

    // The registry record of an identifier that holds data; a node without data (a procedure,
    // a section) is refused naming it, before any runtime call on its missing handle.
    identifier_info& data_identifier(const std::wstring& name);
    // Refuses an identifier that does not hold elements (a set, or an index of one).
    void require_set(const identifier_info& info, const std::wstring& name);
    // The record of a set about to take names, after checking that it is a set and that no
    // name holds a null character.
    const identifier_info& set_taking(const std::wstring& set_name,
                                      const std::vector<std::wstring>& names);
    // Refuses a set or calendar on the value roads (tables and dicts), before any engine reads
    // or writes it.
    void refuse_sets(const std::wstring& name, bool writing);

    // The tuple as the runtime takes it (null for a scalar), after checking that it holds one
    // element number per index of the identifier.
    int* checked_tuple(identifier_info& info, std::vector<int>& tuple,
                       const std::wstring& identifier_name);
    // The record that stores value into the identifier (pointing into value's text); a value
    // of the wrong kind for its storage is refused naming the identifier.
    static VeltoValue value_record(const identifier_info& info, value_variant& value,
                                   const std::wstring& name);
    // Assigns one value record at tuple; the runtime's refusal raises.
    void assign_value(const identifier_info& info, int* tuple, VeltoValue& record);
    // Name of the element at ordinal (1-based) of the set behind set_handle, whatever its
    // length; a name the runtime cannot give is an error.
    std::wstring set_element_name(int set_handle, int ordinal);
};

// Registrations of the module body: the registry map, its record, and the connection class.
void register_all_model_identifiers_map(pybind11::module_& module);
void register_identifier_info(pybind11::module_& module);
void register_velto_api(pybind11::module_& module);
