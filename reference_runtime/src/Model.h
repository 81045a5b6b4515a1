// The in-memory model: sets with their element names, indices, identifiers with their data,
// procedures, and the model-editor tree that holds them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <veltoifc/VeltoCodes.h>

#include "SlotIndex.h"

namespace velto_reference {

// The storage codes that cross the runtime boundary.
using Storage = VeltoStorageType;

// Element names of one root set and all its subsets. Numbers start at 1 and are never reused,
// so an element keeps its number when it leaves a set and comes back.
class NameTable {
public:
    int find(std::wstring_view name) const;                    // 0 when absent
    int add(std::wstring_view name, bool* created = nullptr);  // number of the new or existing name
    std::wstring_view name(int element) const;
    bool isNumber(int element) const { return element >= 1 && element <= count(); }
    int count() const { return static_cast<int>(m_begin.size()) - 1; }

private:
    std::vector<wchar_t> m_chars;         // all names, back to back
    std::vector<std::size_t> m_begin{0};  // name n spans m_begin[n-1] .. m_begin[n]
    SlotIndex m_index;
};

struct CalendarSpec {
    std::chrono::sys_days begin;
    bool hourly = false;
};

struct Set {
    std::wstring name;
    Set* superset = nullptr;
    Set* root = this;
    std::unique_ptr<NameTable> ownNames;  // only on a root set
    std::vector<int> members;             // in ordinal order
    std::vector<int> ordinalOf;           // by element number; 0 = not a member
    std::vector<Set*> subsets;
    bool isCalendar = false;
    CalendarSpec calendar;
    std::uint64_t version = 0;

    NameTable& names() { return *root->ownNames; }
    const NameTable& names() const { return *root->ownNames; }
    bool contains(int element) const {
        return element > 0 && element < static_cast<int>(ordinalOf.size()) &&
               ordinalOf[element] != 0;
    }
    int card() const { return static_cast<int>(members.size()); }
};

struct Index {
    std::wstring name;
    Set* range = nullptr;
};

// Non-default values of one identifier: tuples and values in flat arrays, found by hash.
class DataTable {
public:
    void setShape(int dimension, bool textual) {
        m_dimension = dimension;
        m_textual = textual;
    }
    int dimension() const { return m_dimension; }
    int size() const { return static_cast<int>(m_textual ? m_texts.size() : m_numbers.size()); }
    bool empty() const { return size() == 0; }
    std::span<const int> tuple(int entry) const {
        return {m_tuples.data() + static_cast<std::size_t>(entry) * m_dimension,
                static_cast<std::size_t>(m_dimension)};
    }
    double number(int entry) const { return m_numbers[entry]; }
    const std::wstring& text(int entry) const { return m_texts[entry]; }

    int find(std::span<const int> tuple) const;
    // A tuple beyond every stored one (in tuple order) is appended without a look-up: batches
    // written in tuple order, the common case, cost no hashing until something is looked up.
    // So is the tuple of the entry after the one last reached (data read and written back in
    // the order it is delivered), and an erasure of the last entry (values erased from the
    // last back).
    void setNumber(std::span<const int> tuple, double value);
    void setText(std::span<const int> tuple, std::wstring_view value);
    void erase(std::span<const int> tuple);
    void reserve(std::size_t entries);
    void clear();
    // Moves every entry for which move(entry) holds into `to` (which must not hold its tuple);
    // the entries that stay keep their order. Returns whether anything moved.
    template <class Move>
    bool moveIf(DataTable& to, Move move) {
        int kept = 0;
        for (int entry = 0; entry < size(); ++entry) {
            if (move(entry))
                to.takeEntry(*this, entry);
            else
                copyEntry(entry, kept++);
        }
        if (kept == size()) return false;
        truncate(kept);
        return true;
    }
    // Iteration follows the element numbers of the tuples; sorting is deferred until needed.
    void ensureOrdered();

private:
    bool isAfterLast(std::span<const int> tuple) const;
    // The entry holding tuple, -1 when none; tries the entry after the last one reached first.
    int locate(std::span<const int> tuple) const;
    int append(std::span<const int> tuple);
    void indexPending() const;
    void eraseEntry(int entry);
    void takeEntry(DataTable& from, int entry);
    void copyEntry(int from, int to);
    void truncate(int entries);
    void rebuildIndex();

    int m_dimension = 0;
    bool m_textual = false;
    bool m_ordered = true;
    std::vector<int> m_tuples;
    std::vector<double> m_numbers;
    std::vector<std::wstring> m_texts;
    // Entries from m_indexed on are not yet in m_index; look-ups add them first.
    mutable SlotIndex m_index;
    mutable int m_indexed = 0;
    // The entry after the one last reached: only a hint, checked before it is used.
    int m_next = 0;
};

// Parameters, element parameters, string parameters and variables.
struct Identifier {
    std::wstring name;
    int type = velto_codes::NumericParameter;  // the AttributeType of its kind
    Storage storage = Storage::Double;
    std::vector<Index*> domain;
    Set* range = nullptr;  // element parameters only
    double defaultNumber = 0.0;
    DataTable data;  // the visible values
    // Values whose tuple uses an element that left a domain set, or whose element value left the
    // range: kept unchanged but invisible until the element comes back.
    DataTable parked;
    std::uint64_t parkedCheckedAt = 0;  // the domain and range set versions parked was checked at
    std::uint64_t version = 0;

    int dimension() const { return static_cast<int>(domain.size()); }
    void setShape(int dimension, bool textual) {
        data.setShape(dimension, textual);
        parked.setShape(dimension, textual);
    }
    void clear() {
        data.clear();
        parked.clear();
    }
};

class Program;

struct ProcedureArgument {
    std::wstring name;
    Storage storage = Storage::Double;
    bool optional = false;
};

struct Procedure {
    std::wstring name;
    std::vector<ProcedureArgument> arguments;
    std::wstring body;
    std::shared_ptr<Program> program;
};

enum class NodeKind {
    Root,
    Section,
    Set,
    Calendar,
    Index,
    Parameter,
    ElementParameter,
    StringParameter,
    Variable,
    Procedure
};

struct Node {
    int handle = 0;
    NodeKind kind = NodeKind::Section;
    std::wstring name;
    int parent = 0;
    std::vector<int> children;
    std::map<int, std::wstring> freeAttributes;  // texts that users may set
    Set* set = nullptr;
    Index* index = nullptr;
    Identifier* identifier = nullptr;
    Procedure* procedure = nullptr;
};

class Model {
public:
    // Node handles run from firstHandle on: a process never gives two projects the same number.
    explicit Model(int firstHandle = 1);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    ~Model();

    // Building (used by the project loader).
    Node& addNode(NodeKind kind, const std::wstring& name, int parent);
    Set& newSet(const std::wstring& name, Set* superset);
    Index& newIndex(const std::wstring& name, Set* range);
    Identifier& newIdentifier(const std::wstring& name);
    Procedure& newProcedure(const std::wstring& name);
    void makeCalendar(Set& set, std::chrono::sys_days begin, std::chrono::sys_days end,
                      bool hourly);

    // Look-up.
    Node* node(int handle);
    Node* findNode(std::wstring_view name);
    // The next sibling of a node of this model (roots are siblings of one another), 0 after the
    // last.
    int nextSibling(int handle) const { return m_nextSibling[handle - m_firstHandle]; }
    const std::vector<int>& roots() const { return m_roots; }
    // The first node handle that no node of this model uses.
    int nextFreeHandle() const { return m_firstHandle + static_cast<int>(m_nodes.size()); }

    // Set contents. Additions to a subset require the element in its superset; the recursive
    // form adds it up to the root. Removals reach every subset and park the values that used the
    // removed elements (see Identifier::parked); they return once their elements are back.
    // Number of the name in the set's root, made if new (not for calendars); the element does not
    // join the set.
    int createElement(Set& set, std::wstring_view name, bool* created = nullptr);
    void addElement(Set& set, int element);
    void addElementRecursive(Set& set, int element);
    void removeElements(Set& set, std::span<const int> elements);
    // Fails for a calendar, whose elements follow from its dates.
    static void checkElementsChangeable(const Set& set);
    void emptySet(Set& set);

    // Data changes of identifiers.
    void touch(Identifier& identifier) { identifier.version = nextVersion(); }
    std::uint64_t nextVersion() { return ++m_versionCounter; }
    // Brings back the parked values whose elements have all returned. Joining a set only changes
    // the set's version, so that a long run of additions costs nothing here; readers and writers
    // of an identifier's data call this first (one comparison while nothing is parked).
    void returnParked(Identifier& identifier);
    void returnAllParked();

    // Calendar elements and dates.
    static std::wstring calendarElementName(const CalendarSpec& calendar, int element);
    int dateToElement(const Set& calendar, int year, int month, int day, int hour, int minute,
                      int second) const;
    void elementToDate(const Set& calendar, int element, int* parts) const;

private:
    void joinSet(Set& set, int element);
    void parkUnreachableData(const std::vector<Set*>& changed);

    int m_firstHandle;
    std::deque<Node> m_nodes;        // handle h is m_nodes[h - m_firstHandle]
    std::vector<int> m_nextSibling;  // beside the nodes, so that a walk reads no more than this
    std::vector<int> m_roots;
    std::unordered_map<std::wstring, int> m_nodeByName;
    std::deque<Set> m_sets;
    std::deque<Index> m_indices;
    std::deque<Identifier> m_identifiers;
    std::deque<Procedure> m_procedures;
    std::uint64_t m_versionCounter = 0;
};

}  // namespace velto_reference
