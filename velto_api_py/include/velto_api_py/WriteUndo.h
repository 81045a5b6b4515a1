// What a table write changes, kept so that a write the runtime refuses part-way can be put
// back before the refusal is raised: the values of the identifiers it writes (read before the
// first write, and only from identifiers that hold any) and the elements it adds to sets.
#pragma once

#include <cstddef>
#include <vector>

#include "velto_api_py/IdentifierData.h"
#include "velto_api_py/TableEngine.h"
#include "velto_api_py/velto_api.h"

namespace table_engine {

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
