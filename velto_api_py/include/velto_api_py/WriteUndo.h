// What a table write changes, kept so that a write the runtime refuses part-way can be put
// back before the refusal is raised: the values of the identifiers it writes (read before the
// first write, and only from identifiers that hold any) and the elements it adds to sets.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "velto_api_py/TableEngine.h"
#include "velto_api_py/velto_api.h"

namespace table_engine {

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

// The values of one identifier as they were: all of them, or those at the tuples a write
// will touch.
class IdentifierData {
public:
    IdentifierData(std::size_t dimension, bool text) : m_dimension(dimension), m_text(text) {}

    // Reads every value of the identifier behind handle (count of them); a refusal raises.
    void read(VeltoAPI& api, int handle, int count);
    // Reads the value at each of the rows tuples (dimension elements each, packed).
    void readAt(VeltoAPI& api, int handle, const int* tuples, int rows);
    // Puts the values back: empties the identifier first unless only some tuples were read.
    void restore(VeltoAPI& api, int handle);

private:
    void readTexts(VeltoAPI& api, int handle);
    std::wstring textAt(VeltoAPI& api, int handle, int* tuple, int capacity);

    std::size_t m_dimension;
    bool m_text;
    bool m_at_tuples = false;
    std::vector<int, UninitialisedAllocator<int>> m_tuples;
    std::vector<VeltoAPI::VeltoValue, UninitialisedAllocator<VeltoAPI::VeltoValue>> m_values;
    std::vector<std::wstring> m_texts;  // text identifiers: the values, in the same order
};

class WriteUndo {
public:
    // Reads what the identifier of every value column holds now: only at the tuples of the
    // rows (rows tuples, packed) for a small write with update that adds no element, all of it
    // otherwise.
    WriteUndo(VeltoAPI& api, MappedColumns& columns, const std::vector<int>& tuples, int rows,
              bool update);

    // The identifier of value column v (position in idMap) may change from here on.
    void touch(std::size_t v) { m_touched[v] = true; }

    // Drops what the handlers still hold queued, puts back the values of every touched
    // identifier and takes the elements the write added out of the sets. A failure here is
    // written to standard error: the write's own refusal is the one to raise.
    void undo() noexcept;

private:
    VeltoAPI& m_api;
    MappedColumns& m_columns;
    std::vector<IdentifierData> m_data;
    std::vector<bool> m_touched;
};

}  // namespace table_engine
