// The cells a write refuses, gathered by its check before anything is written: the check goes
// on after a bad cell, so that one refusal lists what is wrong with the input, not its first
// fault alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <velto_gateway/Error.h>

namespace velto_engines {

class CellRefusals {
public:
    // Rows listed in the refusal; the rest are counted.
    static constexpr std::size_t listed = 10;

    // Runs check, one cell of row (rows come in ascending order). A refusal of the cell (a
    // refused value, an unknown element, a cell the Arrow adapter cannot read) is noted and
    // the row counts as at fault; any other failure raises at once.
    template <typename Check>
    void cell(int64_t row, Check&& check) {
        try {
            std::forward<Check>(check)();
        } catch (...) {
            note(row, std::current_exception());
        }
    }
    // Notes the refusal of a cell of row; rethrows what is not a refusal of the cell.
    void note(int64_t row, const std::exception_ptr& failure);
    // Whether a refusal of a cell of row would be listed: if not, a check may count it
    // without making its message (count), which a large input refused at every row needs.
    bool lists(int64_t row) const {
        return m_rows < static_cast<int64_t>(listed) ||
               (row == m_lastRow && m_rows <= static_cast<int64_t>(listed));
    }
    void count(int64_t row, velto_gateway::ErrorKind kind);

    bool empty() const { return m_rows == 0; }
    int64_t rows() const { return m_rows; }

    // Raises the one refusal of subject (what was written, e.g. "Price" or "P, Q") listing
    // the first rows at fault and their count; nothing when no cell was refused. so_far: the
    // input is a stream of which only some batches were read.
    void raise(const std::string& subject, bool so_far = false) const;

private:
    int64_t m_rows = 0;
    int64_t m_lastRow = -1;
    bool m_mixed = false;
    velto_gateway::ErrorKind m_kind = velto_gateway::ErrorKind::RefusedValue;
    std::vector<std::string> m_listed;
};

}  // namespace velto_engines
