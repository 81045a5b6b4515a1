/*
 * Carries out the calls a client makes on an open project through integer handles: reading and
 * writing data, changing sets, converting calendar dates, running procedures and walking the model
 * tree. Most calls turn a handle into a HandleTarget with handleOf, or into a Node with nodeOf,
 * check the pointers and tuples they were given, and then act on the Model reached through the
 * Session singleton. A refused call leaves through fail with a code and a message, while results
 * go back through output pointers. Iteration state sits in the handle: ValueNext and
 * ValueNextMulti advance a cursor that ValueResetHandle puts back to the start. Text travels in
 * records whose Length is the capacity on the way in and the needed size on the way out.
 */
#include "Operations.h"

#include <veltoifc/iVelto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <unordered_set>

#include "EngineError.h"
#include "ProcedureLanguage.h"
#include "ProjectLoader.h"
#include "Session.h"

namespace velto_reference {
namespace {

using Value = Operations::Value;
using String = Operations::String;

// Hands the pointer back, so a check can be wrapped around the use itself, as in *need(card,
// L"card") = ..., and no output is written before its pointer is tested.
template <class T>
T* need(T* pointer, const wchar_t* what) {
    if (!pointer) fail(BadArgument, std::wstring(L"the argument ") + what + L" is a null pointer");
    return pointer;
}

// The view refers to the caller's characters without copying them, so it must not outlive the
// call. An empty text passes here; a method that cannot take one, such as createdElement, tests
// for it itself.
std::wstring_view textArgument(const wchar_t* text, const wchar_t* what) {
    return need(text, what);
}

// Text in a value record: up to its first null, never beyond its Length.
std::wstring_view readText(const String& record) {
    // A missing buffer or a Length of zero or less reads as empty text, which storeValue takes as
    // a request to drop the entry. With Length 3, a buffer holding "abcd" reads as "abc".
    if (!record.buf || record.Length <= 0) return {};
    return {record.buf, wcsnlen(record.buf, static_cast<std::size_t>(record.Length))};
}

Session& session() {
    return Session::instance();
}
Model& model() {
    return session().model();
}
// Every operation on an identifier handle sees the identifier's parked values that may return
// already back in place, so reads, writes and data versions follow the sets as they are now.
IdentifierHandle& handleOf(int handle) {
    Model& m = session().model();
    IdentifierHandle& h = session().handle(handle);
    // Sets and indices have no identifier in their target, so there is nothing to return for them.
    if (h.target.identifier) m.returnParked(*h.target.identifier);
    return h;
}

// The order of the tests matters: the target of an index also carries the index's range set, so
// testing the set first would report the name of the range instead of the index. The last line
// relies on a target without identifier or index having a set.
std::wstring nameOf(const HandleTarget& target) {
    if (target.identifier) return target.identifier->name;
    if (target.index) return target.index->name;
    return target.set->name;
}

// An index passes too, because IdentifierHandleCreate fills target.set with its range. Set
// operations through an index handle therefore act on the range set.
Set& setOf(IdentifierHandle& handle) {
    if (!handle.target.set)
        fail(WrongIdentifierKind, nameOf(handle.target) + L" is not a set or an index");
    return *handle.target.set;
}

// Accepts a calendar or a subset of one, but returns the root in both cases, so the date
// conversions work on the calendar itself and not on the subset's members.
Set& calendarOf(int handle) {
    Set& set = setOf(handleOf(handle));
    if (!set.root->isCalendar) fail(WrongIdentifierKind, set.name + L" is not a calendar");
    return *set.root;
}

// A set or index holds memberships, which are read and written as the numbers 0 and 1.
Storage storageOf(const HandleTarget& target) {
    return target.identifier ? target.identifier->storage : Storage::Binary;
}

int dimensionOf(const HandleTarget& target) {
    return target.identifier ? target.identifier->dimension() : 1;
}

// Sets and indices count as one-dimensional identifiers over the set they draw their elements
// from: the superset, or the root's numbering for a root set.
const Set& domainSetOf(const HandleTarget& target, int position) {
    // For an identifier, position must be below its dimension, as it picks the declared index
    // whose range bounds that place in the tuple. For a set or index it is ignored, there being
    // one position.
    if (target.identifier) return *target.identifier->domain[position]->range;
    return target.set->superset ? *target.set->superset : *target.set;
}

// The fallback is needed because this text goes into refusals, where the number may be the very
// thing that is unknown: a named element shows its name in quotes, an unknown 7 shows as "number
// 7".
std::wstring elementText(const Set& set, int element) {
    if (set.names().isNumber(element)) return L"'" + std::wstring(set.names().name(element)) + L"'";
    return L"number " + std::to_wstring(element);
}

// Checks the tuples of accesses through one handle against its domain (code 124 outside it).
// Made once for a batch, so that each tuple costs only the membership tests.
class TupleCheck {
public:
    // Keeps a reference to the target, so the check must not outlive it. The domain sets are
    // looked up here, one per position, and stay fixed for the life of the check.
    explicit TupleCheck(const HandleTarget& target)
        : m_target(target),
          m_dimension(dimensionOf(target)),
          m_membersOnly(target.identifier || target.set->superset) {
        for (int pos = 0; pos < m_dimension; ++pos) m_domain[pos] = &domainSetOf(target, pos);
    }

    int dimension() const { return m_dimension; }

    // Returns a view of the caller's tuple, so nothing is copied and the span stays valid as long
    // as the caller's array, even after the check is gone. A scalar has no positions, so its tuple
    // may be null and the span is empty. The first position that fails is reported, counted from
    // 1.
    std::span<const int> operator()(const int* tuple) const {
        if (m_dimension == 0) return {};
        if (!tuple)
            fail(WrongDimension, nameOf(m_target) + L" needs a tuple of " +
                                     std::to_wstring(m_dimension) + L" elements");
        for (int pos = 0; pos < m_dimension; ++pos) {
            const Set& domain = *m_domain[pos];
            // Assigning 1 to an element that is not yet a member must be possible on a root set,
            // so there it is enough that the number exists in the numbering. For a subset the
            // element must already be in the superset, and for an identifier it must be in the
            // index's range.
            bool inside =
                m_membersOnly ? domain.contains(tuple[pos]) : domain.names().isNumber(tuple[pos]);
            if (!inside)
                fail(OutsideDomain, L"element " + elementText(domain, tuple[pos]) +
                                        L" at position " + std::to_wstring(pos + 1) +
                                        L" lies outside the domain of " + nameOf(m_target));
        }
        return {tuple, static_cast<std::size_t>(m_dimension)};
    }

private:
    const HandleTarget& m_target;
    int m_dimension;
    bool m_membersOnly;  // a root set's handle takes every number of its numbering
    std::array<const Set*, veltoifc_2_21::MaxDimension> m_domain{};
};

// For calls that handle one tuple. The temporary check ends with this call, but the span it
// returns points at the caller's tuple and remains usable.
std::span<const int> checkedTuple(const HandleTarget& target, const int* tuple) {
    return TupleCheck(target)(tuple);
}

// Not for String storage: clearing the record would wipe the caller's buf and Length. writeEntry,
// AttributeDefault and ValueRetrieve branch to writeText first for that reason.
void writeNumber(Value* value, Storage storage, double number) {
    if (storage == Storage::Double) {
        value->Double = number;
    } else {
        // Int fills just part of the record, so the whole of it is zeroed first and no bytes of an
        // earlier, wider value stay behind.
        std::memset(value, 0, sizeof(Value));
        value->Int = static_cast<int>(number);
    }
}

// The entry is a position in the identifier's stored data, as found by data.find or counted by the
// cursor of nextValues, and must exist. For text the record has to arrive with its buffer and
// capacity set.
void writeEntry(const Identifier& identifier, int entry, Value* value) {
    if (identifier.storage == Storage::String)
        writeText(&value->String, identifier.data.text(entry));
    else
        writeNumber(value, identifier.storage, identifier.data.number(entry));
}

// The shortest text that reads back as the same number, with a point in every locale.
std::wstring numberText(double value) {
    // The shortest form of a double takes at most 24 characters, so 64 suffice and the error code
    // of to_chars is not needed. The result is plain ASCII, which the return widens character by
    // character.
    char text[64];
    char* end = std::to_chars(text, text + sizeof text, value).ptr;
    return {text, end};
}

// NaN and the infinities cannot be written in a project file nor computed by a procedure, so
// they are refused wherever else numbers come in.
double finiteNumber(double number, const std::wstring& what) {
    if (!std::isfinite(number))
        fail(InvalidValue,
             L"the value " + numberText(number) + L" is not a finite number for " + what);
    return number;
}

// The number a value record holds for an identifier, checked (code 125 when it cannot be held).
double numberToStore(const Identifier& identifier, const Value& value) {
    // Double storage reads the Double member of the record and the rest read Int, so the caller
    // must have filled the member that fits the identifier. Text does not come here, as storeValue
    // deals with it before.
    if (identifier.storage == Storage::Double) return finiteNumber(value.Double, identifier.name);
    int number = value.Int;
    if (identifier.storage == Storage::Binary && number != 0 && number != 1)
        fail(InvalidValue,
             L"the value " + std::to_wstring(number) + L" is not 0 or 1 for " + identifier.name);
    // For an element-valued identifier 0 is let through, since it stands for no element;
    // names().find gives the same 0 for a name it does not know. A non-zero number must be a
    // current member of the range.
    if (identifier.range && number != 0 && !identifier.range->contains(number))
        fail(InvalidValue, L"element " + elementText(*identifier.range, number) + L" is not in " +
                               identifier.range->name + L", the range of " + identifier.name);
    return number;
}

// Strictly 0 or 1, because assignValues turns the answer into either an addition or a removal; a 2
// is refused and not read as true.
int membershipToStore(const Set& set, const Value& value) {
    if (value.Int != 0 && value.Int != 1)
        fail(InvalidValue, L"a set takes the value 1 (member) or 0 (not a member), not " +
                               std::to_wstring(value.Int) + L", for " + set.name);
    return value.Int;
}

// A write replaces whatever the tuple held, also a value parked because its element value left
// the range (a parked tuple outside the domain cannot be written: it is refused before this).
void storeValue(Identifier& identifier, std::span<const int> tuple, const Value& value) {
    // If the parked value stayed, a later handleOf could bring it back into place over the value
    // written now.
    if (!identifier.parked.empty()) identifier.parked.erase(tuple);
    if (identifier.storage == Storage::String) {
        std::wstring_view text = readText(value.String);
        // Empty text is not stored. ValueRetrieve answers a missing text entry with empty text, so
        // the caller reads back the same thing.
        if (text.empty())
            identifier.data.erase(tuple);
        else
            identifier.data.setText(tuple, text);
        return;
    }
    double number = numberToStore(identifier, value);
    // Numbers equal to the default are kept out of the data. With a default of 5, writing 5
    // removes the entry and writing 0 stores a 0, which ValueCard then counts and ValueNext
    // delivers.
    if (number == identifier.defaultNumber)
        identifier.data.erase(tuple);
    else
        identifier.data.setNumber(tuple, number);
}

// Entries that cannot be stored are skipped and the others stored; the first refusal is then
// reported with its own code (124, 125, 165, ...), so a caller may carry on with the next batch.
// Set removals are made together (each walks the set, its subsets and the data over them); an
// element added back in the same batch has the removals before it made first, so the batch
// acts as its entries one after another.
void assignValues(IdentifierHandle& handle, int n, const int* tuples, const Value* values) {
    const HandleTarget& target = handle.target;
    TupleCheck check(target);
    int dimension = check.dimension();
    Model& m = model();
    // The error is kept as a copy so that it outlives its catch block and can be raised again once
    // the batch is done.
    std::optional<EngineError> firstRefusal;
    int refused = 0;
    bool changed = false;
    // The vector is what removeElements receives; the set beside it answers quickly whether an
    // element is already waiting and keeps duplicates out. Both must be filled and cleared
    // together.
    std::vector<int> removed;
    std::unordered_set<int> pendingRemoval;
    auto makeRemovals = [&] {
        m.removeElements(*target.set, removed);
        removed.clear();
        pendingRemoval.clear();
    };
    for (int i = 0; i < n; ++i) {
        try {
            // Entry i starts at i times the dimension: in a two-dimensional batch, entry 3 begins
            // at tuples[6]. The product is widened before multiplying so that a large batch does
            // not overflow int. A scalar passes null, which the check accepts.
            auto tuple =
                check(dimension ? tuples + static_cast<std::ptrdiff_t>(i) * dimension : nullptr);
            if (target.identifier) {
                storeValue(*target.identifier, tuple, values[i]);
                // Reached after storeValue has returned, so a batch in which each value was
                // refused does not count as a change of the data.
                changed = true;
            } else if (membershipToStore(*target.set, values[i]) == 1) {
                // With the entries 5 to 0 and then 5 to 1, the element must end as a member. Were
                // the waiting removal left to the end of the batch, it would take 5 out again
                // after this addition.
                if (pendingRemoval.contains(tuple[0])) makeRemovals();
                m.addElement(*target.set, tuple[0]);
            } else {
                // The removal itself is made later, outside this try block, so whether the set's
                // elements may be changed is tested here, where a refusal still counts against
                // this entry and the loop goes on.
                Model::checkElementsChangeable(*target.set);
                if (pendingRemoval.insert(tuple[0]).second) removed.push_back(tuple[0]);
            }
        } catch (const EngineError& error) {
            if (refused++ == 0) firstRefusal = error;
        }
    }
    // Makes the removals still waiting. This has to come before any refusal is reported below,
    // because fail leaves the method.
    if (!removed.empty()) makeRemovals();
    // Once for the batch, however many values were stored. The flag is set in the identifier
    // branch alone, so the pointer is not null here.
    if (changed) m.touch(*target.identifier);
    // By now the acceptable entries are stored. The first refusal keeps its code and its message
    // gains the tally, for instance " (1 of 3 values not stored)"; a single assignment gets no
    // tally.
    if (refused > 0) {
        std::wstring count = n > 1 ? L" (" + std::to_wstring(refused) + L" of " +
                                         std::to_wstring(n) + L" values not stored)"
                                   : L"";
        fail(firstRefusal->code(), firstRefusal->message() + count);
    }
}

// Delivers up to `capacity` values from the handle's iteration; returns how many.
int nextValues(IdentifierHandle& handle, int capacity, int* tuples, Value* values) {
    // The capacity must not be negative, since clamp needs its lower bound, 0, not to exceed the
    // upper one. ValueNext passes 1 and ValueNextMulti refuses negative counts before coming here.
    const HandleTarget& target = handle.target;
    if (!target.identifier) {
        const Set& set = *target.set;
        // With 10 members, the cursor at 8 and a capacity of 5, this gives 2. If the set has
        // shrunk below the cursor the difference is negative and becomes 0, which the callers see
        // as the end.
        int n = std::clamp(set.card() - handle.cursor, 0, capacity);
        for (int i = 0; i < n; ++i) {
            tuples[i] = set.members[handle.cursor + i];
            // A set delivers its members and nothing else, so each value is 1.
            writeNumber(&values[i], Storage::Binary, 1);
        }
        handle.cursor += n;
        return n;
    }
    Identifier& identifier = *target.identifier;
    // The cursor is a position in the stored entries, so they are put in order at the start of an
    // iteration. Ordering them midway could move entries across the cursor and have them skipped
    // or delivered twice.
    if (handle.cursor == 0) identifier.data.ensureOrdered();
    int dimension = identifier.dimension();
    int n = std::clamp(identifier.data.size() - handle.cursor, 0, capacity);
    // The tuples of consecutive entries lie back to back: one copy for the batch.
    if (n > 0 && dimension > 0)
        std::copy_n(identifier.data.tuple(handle.cursor).data(),
                    static_cast<std::ptrdiff_t>(n) * dimension, tuples);
    // One record at a time, because each text goes into the buffer of its own record.
    for (int i = 0; i < n; ++i) writeEntry(identifier, handle.cursor + i, &values[i]);
    handle.cursor += n;
    return n;
}

// The domain array needs room for one handle per dimension. The targets are gathered first and the
// handles created in a second pass. Each call makes new handles, which stay until they are
// deleted.
void fillDomain(int handle, int* domain, bool rootSets) {
    IdentifierHandle& source = handleOf(handle);
    // A copy and not a reference, so the handles created at the end cannot disturb the target
    // being read.
    HandleTarget target = source.target;
    need(domain, L"domain");
    int dimension = dimensionOf(target);
    std::vector<HandleTarget> sets;
    for (int pos = 0; pos < dimension; ++pos) {
        // With rootSets each position gives the root of its domain set. Otherwise an identifier
        // gives its declared indices, paired with their ranges so that setOf works on them; an
        // index gives its range, and a set its superset or, for a root set, itself.
        if (rootSets)
            sets.push_back({const_cast<Set*>(domainSetOf(target, pos).root), nullptr, nullptr});
        else if (target.identifier)
            sets.push_back(
                {target.identifier->domain[pos]->range, target.identifier->domain[pos], nullptr});
        else if (target.index)
            sets.push_back({target.set, nullptr, nullptr});  // an index's range set
        else
            sets.push_back({const_cast<Set*>(&domainSetOf(target, pos)), nullptr, nullptr});
    }
    for (int pos = 0; pos < dimension; ++pos) domain[pos] = session().createHandle(sets[pos], 0);
}

// The pointer and the name are checked before createElement, so a refused call does not leave a
// new element behind. The number is written to the output here, before callers such as
// SetAddElement go on to make it a member.
Set& createdElement(int handle, const wchar_t* name, int* element, bool* created = nullptr) {
    Set& set = setOf(handleOf(handle));
    need(element, L"element");
    std::wstring_view text = textArgument(name, L"name");
    if (text.empty()) fail(UnknownElement, L"an element name cannot be empty");
    *element = model().createElement(set, text, created);
    return set;
}

// Names belong to the numbering, which a subset shares with other sets, so finding the name is not
// enough: an element known there but absent from this set is refused as well. A find result of 0
// means that the name is unknown.
int memberNamed(Set& set, const wchar_t* name) {
    std::wstring_view text = textArgument(name, L"name");
    int element = set.names().find(text);
    if (element == 0 || !set.contains(element))
        fail(UnknownElement, L"'" + std::wstring(text) + L"' is not an element of " + set.name);
    return element;
}

// Ordinals count from 1 and the members array from 0. In a set of 4, ordinal 4 is members[3],
// while 0 and 5 are refused.
int memberAt(const Set& set, int ordinal) {
    if (ordinal < 1 || ordinal > set.card())
        fail(UnknownElement, L"ordinal " + std::to_wstring(ordinal) + L" is outside 1.." +
                                 std::to_wstring(set.card()) + L" of " + set.name);
    return set.members[ordinal - 1];
}

// Tests that the numbers exist in the numbering, not that they are members. It runs over the whole
// array before its callers change anything, so one bad number refuses the batch, unlike
// assignValues, which stores the rest. A null array is accepted when the count is 0.
void checkNumbers(const Set& set, int n, const int* elements) {
    if (n < 0) fail(BadArgument, L"the count is negative");
    if (n > 0) need(elements, L"elementNumbers");
    for (int i = 0; i < n; ++i)
        if (!set.names().isNumber(elements[i]))
            fail(UnknownElement, L"element number " + std::to_wstring(elements[i]) +
                                     L" does not exist in " + set.name);
}

// ---- Model editor ----------------------------------------------------------------------

using namespace velto_codes::attribute;

// Needs an entry for each attribute that attributesOf can list, because MeSetAttribute looks names
// up with at(), which throws when the key is missing.
const std::map<int, std::wstring>& attributeNames() {
    static const std::map<int, std::wstring> names = {{Comment, L"comment"},
                                                      {Text, L"text"},
                                                      {IndexList, L"index"},
                                                      {SubsetOf, L"subset_of"},
                                                      {Begin, L"begin"},
                                                      {End, L"end"},
                                                      {Unit, L"unit"},
                                                      {IndexDomain, L"domain"},
                                                      {StorageKind, L"storage"},
                                                      {Default, L"default"},
                                                      {ElementRange, L"element_range"},
                                                      {Arguments, L"arguments"},
                                                      {Body, L"body"},
                                                      {Range, L"range"}};
    return names;
}

// The numbers are written out here while nodeType takes them from velto_codes, so a new or changed
// node type has to be entered in both places for MeTypeName to name what MeType returns.
const std::map<int, std::wstring>& typeNames() {
    static const std::map<int, std::wstring> names = {{1, L"Set"},
                                                      {4, L"Index"},
                                                      {10, L"Parameter"},
                                                      {11, L"ElementParameter"},
                                                      {12, L"StringParameter"},
                                                      {20, L"Variable"},
                                                      {100, L"Procedure"},
                                                      {200, L"Model"},
                                                      {201, L"Section"}};
    return names;
}

// A calendar reports the same type as a set; a client tells them apart by the attributes, as a
// calendar has begin, end and unit.
int nodeType(NodeKind kind) {
    switch (kind) {
        case NodeKind::Root:
            return velto_codes::RootNode;
        case NodeKind::Section:
            return velto_codes::SectionNode;
        case NodeKind::Set:
        case NodeKind::Calendar:
            return velto_codes::SetNode;
        case NodeKind::Index:
            return velto_codes::IndexNode;
        case NodeKind::Parameter:
            return velto_codes::ParameterNode;
        case NodeKind::ElementParameter:
            return velto_codes::ElementParameterNode;
        case NodeKind::StringParameter:
            return velto_codes::StringParameterNode;
        case NodeKind::Variable:
            return velto_codes::VariableNode;
        case NodeKind::Procedure:
            return velto_codes::ProcedureNode;
    }
    return 0;
}

// Decides which attributes a node answers to, and in which order MeAttributes lists them, comment
// and text first. checkAttribute relies on it to keep out attributes whose data the node does not
// have, so an entry added here also needs a case in derivedAttribute.
std::vector<int> attributesOf(const Node& node) {
    std::vector<int> attributes{Comment, Text};
    switch (node.kind) {
        case NodeKind::Set:
            attributes.insert(attributes.end(), {IndexList, SubsetOf});
            break;
        case NodeKind::Calendar:
            attributes.insert(attributes.end(), {IndexList, Begin, End, Unit});
            break;
        case NodeKind::Index:
            attributes.push_back(Range);
            break;
        case NodeKind::Parameter:
            attributes.insert(attributes.end(), {IndexDomain, StorageKind, Default});
            break;
        case NodeKind::ElementParameter:
            attributes.insert(attributes.end(), {IndexDomain, ElementRange});
            break;
        case NodeKind::StringParameter:
            attributes.push_back(IndexDomain);
            break;
        case NodeKind::Variable:
            attributes.insert(attributes.end(), {IndexDomain, Default});
            break;
        case NodeKind::Procedure:
            attributes.insert(attributes.end(), {Arguments, Body});
            break;
        // Roots and sections have just the comment and the text.
        default:
            break;
    }
    return attributes;
}

// The separator goes in once there is text before it: "i" and "j" give "i, j", and an empty list
// gives empty text.
std::wstring joined(const std::vector<std::wstring>& items) {
    std::wstring text;
    for (const std::wstring& item : items) text += (text.empty() ? L"" : L", ") + item;
    return text;
}

// Texts of the attributes that the model defines; comment and text are the user's own.
std::wstring derivedAttribute(Model& m, const Node& node, int attribute) {
    // Call checkAttribute first. The cases follow node.set, node.index, node.identifier or
    // node.procedure without testing them and depend on the attribute belonging to the node's
    // kind.
    switch (attribute) {
        case IndexList: {
            std::vector<std::wstring> names;
            for (int child : node.children)
                if (m.node(child)->kind == NodeKind::Index) names.push_back(m.node(child)->name);
            return joined(names);
        }
        case SubsetOf:
            return node.set->superset ? node.set->superset->name : L"";
        case Begin:
            return Model::calendarElementName({node.set->calendar.begin, false}, 1);
        case End:
            // The end is given as a day, so the hours of an hourly calendar are turned into a day
            // number: 48 elements give 47 / 24 + 1 = 2, and a 49th would start day 3. In a daily
            // calendar the count is already the number of the last day.
            return Model::calendarElementName(
                {node.set->calendar.begin, false},
                node.set->calendar.hourly ? (node.set->card() - 1) / 24 + 1 : node.set->card());
        case Unit:
            return node.set->calendar.hourly ? L"hour" : L"day";
        case Range:
            return node.index->range->name;
        case IndexDomain: {
            std::vector<std::wstring> names;
            for (const Index* index : node.identifier->domain) names.push_back(index->name);
            return joined(names);
        }
        case StorageKind: {
            // Indexed by the numeric value of Storage, so the order of the texts must follow that
            // enumeration.
            static const wchar_t* kinds[] = {L"", L"double", L"integer", L"binary", L"string"};
            return kinds[static_cast<int>(node.identifier->storage)];
        }
        case Default:
            return numberText(node.identifier->defaultNumber);
        case ElementRange:
            return node.identifier->range->name;
        case Arguments: {
            std::vector<std::wstring> names;
            for (const ProcedureArgument& argument : node.procedure->arguments)
                names.push_back(argument.name + (argument.optional ? L" (optional)" : L""));
            return joined(names);
        }
        case Body:
            return node.procedure->body;
    }
    // Comment and text would end up here, but MeGetAttribute answers those two from the node
    // itself.
    return L"";
}

// Callers for whom a handle of 0 means "no node given", such as MeOpenNode, must test for 0 before
// calling this.
Node& nodeOf(int handle) {
    Node* node = model().node(handle);
    if (!node)
        fail(UnknownNode, L"the model-editor node handle " + std::to_wstring(handle) +
                              L" is unknown or deleted");
    return *node;
}

// An attribute that exists for other kinds of node is refused too: asking a parameter for its body
// fails just as an unknown number does.
void checkAttribute(const Node& node, int attribute) {
    std::vector<int> attributes = attributesOf(node);
    if (std::ranges::find(attributes, attribute) == attributes.end())
        fail(UnknownAttribute,
             L"node " + node.name + L" has no attribute " + std::to_wstring(attribute));
}

}  // namespace

// Length is the capacity on entry and the full size with the terminating null on return, even when
// the text was cut. "north" into a Length of 4 leaves "nor" in the buffer and sets Length to 6, so
// the caller can tell and ask again. Before reusing a record the caller must set Length back to
// its buffer's real capacity.
void writeText(String* record, std::wstring_view text) {
    need(record, L"text record");
    int capacity = record->Length;
    // With a capacity of 0 or less the buffer is not touched and may be null, which lets a caller
    // ask for the size alone.
    if (capacity > 0) {
        need(record->buf, L"text buffer");
        // One place is held back for the terminating null, so a capacity of 1 yields empty text.
        std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
        std::copy_n(text.data(), n, record->buf);
        record->buf[n] = L'\0';
    }
    record->Length = static_cast<int>(text.size()) + 1;
}

// ---- Identifier attributes -------------------------------------------------------------

void Operations::AttributeName(int handle, String* name) {
    writeText(need(name, L"name"), nameOf(handleOf(handle).target));
}

// The index is tested before the set, because an index target carries its range set as well and
// would otherwise be reported as a subset or root set.
void Operations::AttributeType(int handle, int* type) {
    const HandleTarget& target = handleOf(handle).target;
    *need(type, L"type") = target.identifier      ? target.identifier->type
                           : target.index         ? velto_codes::Index
                           : target.set->superset ? velto_codes::Subset
                                                  : velto_codes::RootSet;
}

void Operations::AttributeStorage(int handle, int* storage) {
    *need(storage, L"storage") = static_cast<int>(storageOf(handleOf(handle).target));
}

// A set or index has the default 0, meaning not a member. A text default is empty and goes through
// writeText, so the record must come with a valid Length.
void Operations::AttributeDefault(int handle, Value* value) {
    const HandleTarget& target = handleOf(handle).target;
    need(value, L"value");
    if (target.identifier && target.identifier->storage == Storage::String)
        writeText(&value->String, L"");
    else
        writeNumber(value, storageOf(target),
                    target.identifier ? target.identifier->defaultNumber : 0);
}

// Both numbers are the same because a handle cannot be created with a slicing.
void Operations::AttributeDimension(int handle, int* full, int* sliced) {
    int dimension = dimensionOf(handleOf(handle).target);
    *need(full, L"full") = dimension;
    *need(sliced, L"sliced") = dimension;
}

void Operations::AttributeRootDomain(int handle, int* domain) {
    fillDomain(handle, domain, true);
}
void Operations::AttributeDeclarationDomain(int handle, int* domain) {
    fillDomain(handle, domain, false);
}
// The same answer as the declaration domain, since IdentifierHandleCreate refuses handles over a
// domain of their own.
void Operations::AttributeCallDomain(int handle, int* domain) {
    fillDomain(handle, domain, false);
}

// A scalar has nothing to fill in, yet the pointer is still checked.
void Operations::AttributeSlicing(int handle, int* slicing) {
    int dimension = dimensionOf(handleOf(handle).target);
    std::fill_n(need(slicing, L"slicing"), dimension, 0);  // handles are never sliced
}

// The flags belong to the handle and not to the identifier, so two handles on one identifier can
// carry different ones.
void Operations::AttributeFlagsSet(int handle, int flags) {
    handleOf(handle).flags = flags;
}
void Operations::AttributeFlagsGet(int handle, int* flags) {
    *need(flags, L"flags") = handleOf(handle).flags;
}

// A range is what marks an identifier as an element parameter. Each call creates a new handle on
// the range set.
void Operations::AttributeElementRange(int handle, int* sethandle) {
    const HandleTarget& target = handleOf(handle).target;
    need(sethandle, L"sethandle");
    if (!target.identifier || !target.identifier->range)
        fail(WrongIdentifierKind, nameOf(target) + L" is not an element parameter");
    *sethandle = session().createHandle({target.identifier->range, nullptr, nullptr}, 0);
}

// Through an index handle this gives the superset of the index's range.
void Operations::AttributeSubsetOf(int handle, int* domain) {
    Set& set = setOf(handleOf(handle));
    need(domain, L"domain");
    if (!set.superset) fail(WrongIdentifierKind, set.name + L" is a root set");
    *domain = session().createHandle({set.superset, nullptr, nullptr}, 0);
}

// ---- Identifier handles ----------------------------------------------------------------

void Operations::IdentifierHandleCreate(const Char* name, int* domain, int* slicing, int flags,
                                        int* handle) {
    std::wstring_view text = textArgument(name, L"name");
    need(handle, L"handle");
    if (domain || slicing)
        fail(NotSupported,
             L"handles over a domain or a slicing are not supported by the reference runtime");
    Node* node = model().findNode(text);
    if (!node)
        fail(UnknownIdentifier, L"there is no identifier named '" + std::wstring(text) + L"'");
    // The node fills in whichever of the three it has. An index has no set of its own here, so its
    // range is added below, and this is what lets setOf and the value calls treat the handle as
    // one on a set.
    HandleTarget target{node->set, node->index, node->identifier};
    if (node->index) target.set = node->index->range;
    // Sections and procedures, for example, have a node but neither a set nor an identifier, and
    // there would be nothing for a handle to read.
    if (!target.set && !target.identifier)
        fail(WrongIdentifierKind,
             L"'" + node->name + L"' holds no data, so it has no identifier handle");
    *handle = session().createHandle(target, flags);
}

void Operations::IdentifierHandleDelete(int handle) {
    // The result is not used: the call stands first so that, if model() refuses, the handle is
    // left alone.
    session().model();
    session().deleteHandle(handle);
}

void Operations::IdentifierEmpty(int handle) {
    const HandleTarget& target = handleOf(handle).target;
    if (target.identifier) {
        target.identifier->clear();  // parked values too: emptying an identifier is for good
        // Records the change, as assignValues does after storing, so that a client comparing data
        // versions notices it.
        model().touch(*target.identifier);
    } else {
        model().emptySet(*target.set);
    }
}

void Operations::IdentifierDataVersion(int handle, int* version) {
    const HandleTarget& target = handleOf(handle).target;
    // The 64-bit counter is cut to its low 31 bits so that the result is never negative. It
    // therefore starts again at 0 after 0x7fffffff, and clients should compare versions for being
    // equal, not for being larger.
    std::uint64_t v = target.identifier ? target.identifier->version : target.set->version;
    *need(version, L"version") = static_cast<int>(v & 0x7fffffff);
}

// ---- Values ----------------------------------------------------------------------------

void Operations::ValueCard(int handle, int* card) {
    // For an identifier this counts stored entries, so values equal to the default are not
    // included.
    const HandleTarget& target = handleOf(handle).target;
    *need(card, L"card") = target.identifier ? target.identifier->data.size() : target.set->card();
}

// Orders the entries at once, as nextValues would on its first call. A set needs no such step,
// because its members are delivered as they stand in the array.
void Operations::ValueResetHandle(int handle) {
    IdentifierHandle& h = handleOf(handle);
    h.cursor = 0;
    if (h.target.identifier) h.target.identifier->data.ensureOrdered();
}

// Finds stored values alone: where ValueRetrieve would answer with the default, or with 0 for a
// non-member, this fails with NoMoreValues.
void Operations::ValueSearch(int handle, int* tuple, Value* value) {
    const HandleTarget& target = handleOf(handle).target;
    need(value, L"value");
    auto key = checkedTuple(target, tuple);
    if (target.identifier) {
        int entry = target.identifier->data.find(key);
        if (entry < 0) fail(NoMoreValues, nameOf(target) + L" holds no value at this tuple");
        writeEntry(*target.identifier, entry, value);
    } else {
        // A set is one-dimensional, so the checked tuple has exactly one element.
        if (!target.set->contains(key[0]))
            fail(NoMoreValues, target.set->name + L" does not hold this element");
        writeNumber(value, Storage::Binary, 1);
    }
}

// At the end the cursor stays where it is, so as long as the data does not change further calls
// fail in the same way until ValueResetHandle is called.
void Operations::ValueNext(int handle, int* tuple, Value* value) {
    IdentifierHandle& h = handleOf(handle);
    if (dimensionOf(h.target) > 0) need(tuple, L"tuple");
    if (nextValues(h, 1, tuple, need(value, L"value")) == 0)
        fail(NoMoreValues, L"the iteration over " + nameOf(h.target) + L" has ended");
}

// The count n goes in as the capacity and comes back as the number delivered. Over 5 entries with
// a capacity of 2, successive calls return 2, 2, 1 and 0. The caller must set n again each time,
// as the 1 would otherwise become the next capacity.
void Operations::ValueNextMulti(int handle, int* n, int* tuple, Value* value) {
    IdentifierHandle& h = handleOf(handle);
    int capacity = *need(n, L"n");
    if (capacity < 0) fail(BadArgument, L"the count is negative");
    // A capacity of 0 needs no arrays, and a scalar needs no tuple array, so null is accepted in
    // those cases.
    if (capacity > 0) {
        if (dimensionOf(h.target) > 0) need(tuple, L"tuple");
        need(value, L"value");
    }
    *n = nextValues(h, capacity, tuple, value);
    // The end is a success, but it is also recorded as the latest condition (145), so that a
    // caller asking for the last error after an empty batch learns that the data ended rather
    // than finding an older, unrelated failure.
    if (*n == 0 && capacity > 0)
        session().recordError(NoMoreValues,
                              L"the iteration over " + nameOf(h.target) + L" has ended");
}

void Operations::ValueRetrieve(int handle, int* tuple, Value* value) {
    const HandleTarget& target = handleOf(handle).target;
    need(value, L"value");
    auto key = checkedTuple(target, tuple);
    if (!target.identifier) {
        // A non-member is an ordinary answer here, not a failure.
        writeNumber(value, Storage::Binary, target.set->contains(key[0]) ? 1 : 0);
        return;
    }
    const Identifier& identifier = *target.identifier;
    int entry = identifier.data.find(key);
    // No entry means that the identifier holds its default at this tuple, or empty text for a
    // string, which mirrors what storeValue leaves out.
    if (entry >= 0)
        writeEntry(identifier, entry, value);
    else if (identifier.storage == Storage::String)
        writeText(&value->String, L"");
    else
        writeNumber(value, identifier.storage, identifier.defaultNumber);
}

// A batch of one, so it follows the same rules as ValueAssignMulti. The tuple is not checked here,
// as TupleCheck refuses a null one unless the identifier is a scalar.
void Operations::ValueAssign(int handle, int* tuple, Value* value) {
    assignValues(handleOf(handle), 1, tuple, need(value, L"value"));
}

void Operations::ValueAssignMulti(int handle, int n, int* tuple, Value* value) {
    IdentifierHandle& h = handleOf(handle);
    // Refused as a whole, before anything is stored; refusals of single values are left to
    // assignValues.
    if (n < 0) fail(BadArgument, L"the count is negative");
    if (n > 0) {
        if (dimensionOf(h.target) > 0) need(tuple, L"tuple");
        need(value, L"value");
    }
    assignValues(h, n, tuple, value);
}

// ---- Sets, elements and calendars ------------------------------------------------------

void Operations::SetElementNumber(int handle, const Char* name, int allowCreate, int* elementNumber,
                                  int* isCreated) {
    // Without permission to create, the name must belong to a current member. The isCreated output
    // may be null in both branches.
    if (!allowCreate) {
        *need(elementNumber, L"elementNumber") = memberNamed(setOf(handleOf(handle)), name);
        if (isCreated) *isCreated = 0;
        return;
    }
    bool created = false;
    // createElement supplies the number, but no addElement follows here as it does in
    // SetAddElement.
    createdElement(handle, name, elementNumber, &created);
    if (isCreated) *isCreated = created ? 1 : 0;
}

// Works in two steps: the name first gets a number, new or existing, and that number is then made
// a member of the set.
void Operations::SetAddElement(int handle, const Char* name, int* element) {
    Set& set = createdElement(handle, name, element);
    model().addElement(set, *element);
}

void Operations::SetAddElementRecursive(int handle, const Char* name, int* element) {
    Set& set = createdElement(handle, name, element);
    model().addElementRecursive(set, *element);
}

void Operations::SetAddElementMulti(int handle, int n, int* elementNumbers) {
    Set& set = setOf(handleOf(handle));
    checkNumbers(set, n, elementNumbers);
    // A separate pass before the one that adds, so an element missing from the superset refuses
    // the call while the set is still unchanged. A root set has no superset and skips the test.
    for (int i = 0; i < n; ++i)
        if (set.superset && !set.superset->contains(elementNumbers[i]))
            fail(ElementNotInSuperset, L"element " + elementText(set, elementNumbers[i]) +
                                           L" must be an element of " + set.superset->name +
                                           L" before it can join " + set.name);
    for (int i = 0; i < n; ++i) model().addElement(set, elementNumbers[i]);
}

// Leaves out the superset test of SetAddElementMulti and hands each number to addElementRecursive.
void Operations::SetAddElementRecursiveMulti(int handle, int n, int* elementNumbers) {
    Set& set = setOf(handleOf(handle));
    checkNumbers(set, n, elementNumbers);
    for (int i = 0; i < n; ++i) model().addElementRecursive(set, elementNumbers[i]);
}

void Operations::SetDeleteElement(int handle, int element) {
    // The parameter is a local copy, so its address serves as an array of one.
    SetDeleteElementMulti(handle, 1, &element);
}

void Operations::SetDeleteElementMulti(int handle, int n, int* elementNumbers) {
    Set& set = setOf(handleOf(handle));
    // Has to come before the cast below, where a negative count would turn into a huge size.
    checkNumbers(set, n, elementNumbers);
    // Passed on in one call because each removal pass walks the set, its subsets and the data over
    // them. The numbers need to exist in the numbering but are not tested for membership.
    model().removeElements(set, {elementNumbers, static_cast<std::size_t>(n)});
}

void Operations::SetElementToOrdinal(int handle, int element, int* ordinal) {
    Set& set = setOf(handleOf(handle));
    // Membership comes first because ordinalOf is indexed by element number and has a meaningful
    // answer for members alone.
    if (!set.contains(element))
        fail(UnknownElement, L"element " + elementText(set, element) + L" is not in " + set.name);
    *need(ordinal, L"ordinal") = set.ordinalOf[element];
}

void Operations::SetElementToName(int handle, int element, String* name) {
    Set& set = setOf(handleOf(handle));
    // The number has to exist in the numbering but need not be a member, so this also names
    // elements that the set itself does not hold.
    if (!set.names().isNumber(element))
        fail(UnknownElement,
             L"element number " + std::to_wstring(element) + L" does not exist in " + set.name);
    writeText(need(name, L"name"), set.names().name(element));
}

void Operations::SetOrdinalToElement(int handle, int ordinal, int* element) {
    *need(element, L"element") = memberAt(setOf(handleOf(handle)), ordinal);
}

void Operations::SetOrdinalToName(int handle, int ordinal, String* name) {
    Set& set = setOf(handleOf(handle));
    writeText(need(name, L"name"), set.names().name(memberAt(set, ordinal)));
}

void Operations::SetNameToElement(int handle, const Char* name, int* element) {
    // The output is set to 0 before the lookup, so after a refusal the caller finds 0 there and
    // not an old number.
    need(element, L"element");
    *element = 0;
    *element = memberNamed(setOf(handleOf(handle)), name);
}

void Operations::SetNameToOrdinal(int handle, const Char* name, int* ordinal) {
    // memberNamed refuses anything that is not a member, which is what makes its result fit to
    // index ordinalOf below.
    Set& set = setOf(handleOf(handle));
    *need(ordinal, L"ordinal") = set.ordinalOf[memberNamed(set, name)];
}

// Looks at the root, so a subset of a calendar answers 1. A handle that is on neither a set nor an
// index fails instead of answering 0.
int Operations::SetIsCalendar(int calendarHandle) {
    return setOf(handleOf(calendarHandle)).root->isCalendar ? 1 : 0;
}

// The six outputs are all required. Their order in the array must match the parts that
// elementToDate fills in: year, month, day, hour, minute, second.
void Operations::SetElementToDate(int calendarHandle, int element, int* year, int* month, int* day,
                                  int* hour, int* minute, int* second) {
    Set& calendar = calendarOf(calendarHandle);
    int parts[6];
    model().elementToDate(calendar, element, parts);
    int* outputs[6] = {year, month, day, hour, minute, second};
    for (int i = 0; i < 6; ++i) *need(outputs[i], L"date part") = parts[i];
}

void Operations::SetDateToElement(int calendarHandle, int year, int month, int day, int hour,
                                  int minute, int second, int* element) {
    Set& calendar = calendarOf(calendarHandle);
    need(element, L"element");
    *element = model().dateToElement(calendar, year, month, day, hour, minute, second);
}

// ---- Procedures ------------------------------------------------------------------------

void Operations::ProcedureHandleCreate(const Char* procedure, int* handle, int* nargs,
                                       int* argtype) {
    std::wstring_view name = textArgument(procedure, L"procedure");
    need(handle, L"handle");
    need(nargs, L"nargs");
    Node* node = model().findNode(name);
    if (!node || !node->procedure)
        fail(UnknownProcedure, L"there is no procedure named '" + std::wstring(name) + L"'");
    const auto& arguments = node->procedure->arguments;
    // A procedure without arguments writes no types, so argtype may be null for it. Otherwise the
    // array needs one place for each declared argument.
    if (!arguments.empty()) need(argtype, L"argtype");
    // Each type is the storage number with the optional flag joined to it by a bitwise or, so a
    // client has to mask the flag out before comparing storages.
    for (std::size_t i = 0; i < arguments.size(); ++i)
        argtype[i] = static_cast<int>(arguments[i].storage) |
                     (arguments[i].optional ? velto_codes::ArgumentOptionalFlag : 0);
    *nargs = static_cast<int>(arguments.size());
    *handle = session().createProcedureHandle(*node->procedure);
}

void Operations::ProcedureHandleDelete(int handle) {
    session().model();
    session().deleteProcedureHandle(handle);
}

// One value record per declared argument, read by the argument's own storage.
void Operations::ProcedureRun(int handle, int* /*argtype*/, Value* arglist, int* result) {
    Procedure& procedure = session().procedure(handle);
    // Checked before the run, so a missing output pointer is refused without the procedure having
    // had any effect.
    need(result, L"result");
    if (!procedure.arguments.empty()) need(arglist, L"arglist");
    std::vector<ArgumentValue> arguments;
    // Optional arguments are read as well, so the caller fills a record for them too, in the
    // declared order.
    for (std::size_t i = 0; i < procedure.arguments.size(); ++i) {
        switch (procedure.arguments[i].storage) {
            case Storage::Double:
                arguments.emplace_back(
                    finiteNumber(arglist[i].Double, L"argument " + procedure.arguments[i].name +
                                                        L" of procedure " + procedure.name));
                break;
            case Storage::Int:
                arguments.emplace_back(static_cast<double>(arglist[i].Int));
                break;
            default:
                // Copies the text, so the program does not depend on the caller's buffer while it
                // runs.
                arguments.emplace_back(std::wstring(readText(arglist[i].String)));
                break;
        }
    }
    *result = procedure.program->run(model(), arguments);
}

// ---- Projects --------------------------------------------------------------------------

void Operations::ProjectOpen(const Char* commandline, int* handle) {
    std::wstring command(textArgument(commandline, L"commandline"));
    need(handle, L"handle");
    // Tested before the command line is parsed and the files are read, so a second open does no
    // work and leaves the current project in place.
    if (session().hasProject())
        fail(ProjectStateError, L"a project is already open; close it first");
    ProjectOptions options;
    // Gives the path and fills the options on the side. Below, the project is loaded completely
    // before openProject is called, so a load that fails never reaches the session.
    std::wstring path = parseCommandLine(command, options);
    *handle = session().openProject(loadProject(path, options, session().firstFreeNodeHandle()));
}

void Operations::ProjectClose(int handle, int /*interactive*/) {
    session().closeProject(handle);
}

// Unlike the outputs of the other calls, each one here may be null and is then skipped. No session
// is consulted, so a project need not be open.
void Operations::VeltoVersion(int* major, int* minor, int* patch, int* revision) {
    if (major) *major = 3;
    if (minor) *minor = 14;
    if (patch) *patch = 0;
    if (revision) *revision = 0;
}

// ---- Model editor ----------------------------------------------------------------------

void Operations::MeRootCount(int* count) {
    *need(count, L"count") = static_cast<int>(model().roots().size());
}

void Operations::MeOpenRoot(int pos, int* MEH) {
    const auto& roots = model().roots();
    need(MEH, L"MEH");
    // Root positions count from 0, whereas the ordinals of set elements count from 1.
    if (pos < 0 || pos >= static_cast<int>(roots.size()))
        fail(UnknownNode, L"there is no root at position " + std::to_wstring(pos));
    *MEH = roots[pos];
}

void Operations::MeOpenNode(const Char* name, int nMEH, int* MEH) {
    std::wstring_view text = textArgument(name, L"name");
    need(MEH, L"MEH");
    if (nMEH != 0) nodeOf(nMEH);  // names are unique in the whole model
    Node* node = model().findNode(text);
    if (!node) fail(UnknownIdentifier, L"there is no node named '" + std::wstring(text) + L"'");
    *MEH = node->handle;
}

void Operations::MeNodeExists(const Char* name, int nMEH, int* exists) {
    std::wstring_view text = textArgument(name, L"name");
    // The lookup does not use this node, but a handle that is unknown or deleted is still refused
    // and not quietly ignored.
    if (nMEH != 0) nodeOf(nMEH);
    *need(exists, L"exists") = model().findNode(text) ? 1 : 0;
}

void Operations::MeName(int MEH, String* name) {
    writeText(need(name, L"name"), nodeOf(MEH).name);
}

void Operations::MeRelativeName(int MEH, int rMEH, String* rName) {
    Node& node = nodeOf(MEH);
    // The reference node is checked and then plays no part: names are unique in the whole model,
    // so the plain name is enough from anywhere.
    if (rMEH != 0) nodeOf(rMEH);
    writeText(need(rName, L"rName"), node.name);
}

void Operations::MeType(int MEH, int* meType) {
    *need(meType, L"meType") = nodeType(nodeOf(MEH).kind);
}

void Operations::MeTypeName(int typeNo, String* tName) {
    auto it = typeNames().find(typeNo);
    if (it == typeNames().end())
        fail(UnknownType, L"there is no node type " + std::to_wstring(typeNo));
    writeText(need(tName, L"tName"), it->second);
}

void Operations::MeGetAttribute(int MEH, int attr, String* text) {
    Node& node = nodeOf(MEH);
    checkAttribute(node, attr);
    need(text, L"text");
    if (attr == Comment || attr == Text) {
        // An attribute that was never set has no entry and reads as empty text.
        auto it = node.freeAttributes.find(attr);
        writeText(text, it == node.freeAttributes.end() ? L"" : it->second);
    } else {
        writeText(text, derivedAttribute(model(), node, attr));
    }
}

void Operations::MeSetAttribute(int MEH, int attr, const Char* txt) {
    Node& node = nodeOf(MEH);
    checkAttribute(node, attr);
    std::wstring_view text = textArgument(txt, L"txt");
    // Comes after checkAttribute, so an attribute the node does not have gives UnknownAttribute,
    // and one it has but derives from the model gives ReadOnlyAttribute.
    if (attr != Comment && attr != Text)
        fail(ReadOnlyAttribute, L"attribute " + attributeNames().at(attr) + L" of " + node.name +
                                    L" follows from the model and cannot be set");
    node.freeAttributes[attr] = std::wstring(text);
}

void Operations::MeAttributes(int MEH, int* attrsBuf, int attrBufSize, int* maxNoAttrs) {
    std::vector<int> attributes = attributesOf(nodeOf(MEH));
    need(maxNoAttrs, L"maxNoAttrs");
    // Copies what fits, while the count reported below is the full one. A set node has 4
    // attributes: a buffer of 3 receives the first three and the caller is told 4. A size of 0, or
    // a negative one, copies nothing and allows a null buffer, so it serves to ask for the count.
    int n = std::clamp(attrBufSize, 0, static_cast<int>(attributes.size()));
    if (n > 0) std::copy_n(attributes.begin(), n, need(attrsBuf, L"attrsBuf"));
    *maxNoAttrs = static_cast<int>(attributes.size());
}

void Operations::MeAttributeName(int attr, String* name) {
    auto it = attributeNames().find(attr);
    if (it == attributeNames().end())
        fail(UnknownAttribute, L"there is no attribute " + std::to_wstring(attr));
    writeText(need(name, L"name"), it->second);
}

void Operations::MeParent(int MEH, int* pMEH) {
    *need(pMEH, L"pMEH") = nodeOf(MEH).parent;
}

void Operations::MeFirst(int MEH, int* fMEH) {
    // A node without children gives 0, which ends a walk that uses MeFirst and MeNext.
    Node& node = nodeOf(MEH);
    *need(fMEH, L"fMEH") = node.children.empty() ? 0 : node.children.front();
}

// Roots are siblings of one another.
void Operations::MeNext(int MEH, int* nMEH) {
    // Called for its check alone, so an unknown or deleted handle is refused before nextSibling
    // sees it.
    nodeOf(MEH);
    *need(nMEH, L"nMEH") = model().nextSibling(MEH);
}

}  // namespace velto_reference
