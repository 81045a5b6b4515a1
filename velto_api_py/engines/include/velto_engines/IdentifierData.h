// The values of one identifier kept in memory before a write that the runtime may refuse
// part-way, and written back after the refusal. Used by table writes and by set rewrites.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velto_gateway/Gateway.h>

namespace velto_engines {

using velto_gateway::Gateway;
using velto_gateway::VeltoValue;

// An allocator whose resize leaves new elements uninitialised: the old values of a large
// identifier are read straight over them, and zeroing them first would cost a pass over memory
// on every write.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// The values of one identifier as they were: all of them, those a filter keeps, or those at
// the tuples a write will touch.
class IdentifierData {
public:
    // Tells whether the value at tuple (dimension elements; null for a scalar) is to be kept.
    // For a text identifier, value is the runtime's record of the text.
    using RowFilter = std::function<bool(const int* tuple, const VeltoValue& value)>;

    IdentifierData(std::size_t dimension, bool text) : m_dimension(dimension), m_text(text) {}

    // Reads every value of the identifier behind handle (count of them), or only those keep
    // accepts; a refusal raises.
    void read(Gateway& gateway, int handle, int count, const RowFilter& keep = {});
    // Reads the value at each of the rows tuples (dimension elements each, packed): a number
    // identifier with rows many against its values, by one read of them all.
    void readAt(Gateway& gateway, int handle, const int* tuples, int rows);
    // Puts the values back. Only after a whole read are the identifier's visible values erased
    // first: values left out by a filter or outside the tuples read stay as they are, and so do
    // the values the runtime keeps inactive.
    void restore(Gateway& gateway, int handle);
    // Erases the values at the tuples read by assigning the identifier's default there, which
    // the runtime stores as no value. Unlike emptying the identifier, this leaves the values
    // the runtime keeps inactive over elements out of their sets, which no call can read back
    // and so no put-back could restore.
    void erase(Gateway& gateway, int handle) const;
    // Tells whether the values read sit at exactly these rows tuples, in this order (a write of
    // them then replaces every value read and nothing needs erasing first).
    bool atTuples(const int* tuples, std::size_t rows) const;

    std::size_t size() const { return m_values.size(); }

private:
    void readTexts(Gateway& gateway, int handle, const RowFilter& keep);
    // readAt's numbers from one read of every value (count of them).
    void readAtFromAll(Gateway& gateway, int handle, int count);
    void dropUnkept(const RowFilter& keep);
    std::wstring textAt(Gateway& gateway, int handle, int* tuple, int capacity);

    std::size_t m_dimension;
    bool m_text;
    bool m_partial = false;
    std::vector<int, UninitialisedAllocator<int>> m_tuples;
    std::vector<VeltoValue, UninitialisedAllocator<VeltoValue>> m_values;
    std::vector<std::wstring> m_texts;  // text identifiers: the values, in the same order
};

// Records in the journal that the values of the identifier named go back to data through
// handle, the undo's own (so that a scope over several calls can put them back after the
// call); with touched, only once it is set: an identifier the call never reached is left alone.
void record_values(Gateway& gateway, std::wstring_view name,
                   std::shared_ptr<const velto_gateway::ScopedHandle> handle,
                   std::shared_ptr<IdentifierData> data,
                   std::shared_ptr<const bool> touched = nullptr);

// Records in the journal how to put back every value the named identifier holds now, through
// a handle of its own. Returns what it keeps.
std::shared_ptr<const IdentifierData> journal_values(Gateway& gateway, const std::wstring& name);

}  // namespace velto_engines
