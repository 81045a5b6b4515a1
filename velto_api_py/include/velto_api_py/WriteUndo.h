// What a table write changes, kept so that a write the runtime refuses part-way can be put
// back before the refusal is raised: the values of the identifiers it writes (read before the
// first write, and only from identifiers that hold any) and the elements it adds to sets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "velto_api_py/TableEngine.h"
#include "velto_api_py/velto_api.h"

namespace table_engine {

// Every value of one identifier, as read through a handle.
class IdentifierData {
public:
    // Reads the values of the identifier behind handle; a refusal raises.
    void read(VeltoAPI& api, int handle, std::size_t dimension, bool text);
    // Empties the identifier and writes the values back; a refusal raises.
    void restore(VeltoAPI& api, int handle);

private:
    void readTexts(VeltoAPI& api, int handle);

    std::size_t m_dimension = 0;
    bool m_text = false;
    std::vector<int> m_tuples;
    std::vector<VeltoAPI::VeltoValue> m_values;
    std::vector<std::wstring> m_texts;  // text identifiers: the values, in the same order
};

class WriteUndo {
public:
    // Reads what the identifier of every value column holds now.
    WriteUndo(VeltoAPI& api, MappedColumns& columns);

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
