// One refusal for every cell a write refuses: the first rows at fault listed, all counted.
#include "velto_engines/CellRefusals.h"

#include <arrow4cxx/Exception.h>

namespace velto_engines {

using velto_gateway::Error;
using velto_gateway::ErrorKind;

void CellRefusals::note(int64_t row, const std::exception_ptr& failure) {
    ErrorKind kind = ErrorKind::RefusedValue;
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        if (error.kind() != ErrorKind::RefusedValue && error.kind() != ErrorKind::UnknownElement &&
            error.kind() != ErrorKind::OutOfRange) {
            throw;
        }
        kind = error.kind();
        text = error.message();
    } catch (const arrow4cxx::OutOfRange& error) {
        kind = ErrorKind::OutOfRange;
        text = error.what();
    } catch (const arrow4cxx::Exception& error) {
        // The adapter refuses a cell it cannot read as the column's type says (a number out of
        // range): input the model cannot take, like any other refused cell.
        text = error.what();
    }
    // Every fault of a listed row is shown; a later row only counts.
    const bool listed_row = lists(row);
    count(row, kind);
    if (listed_row) {
        m_listed.push_back(std::move(text));
    }
}

void CellRefusals::count(int64_t row, ErrorKind kind) {
    if (m_rows == 0) {
        m_kind = kind;
    } else if (kind != m_kind) {
        m_mixed = true;
    }
    if (row != m_lastRow) {
        ++m_rows;
        m_lastRow = row;
    }
}

void CellRefusals::raise(const std::string& subject, bool so_far) const {
    if (m_rows == 0) {
        return;
    }
    const ErrorKind kind = m_mixed ? ErrorKind::RefusedValue : m_kind;
    const std::string data = "Data for " + subject + " refused";
    if (m_listed.size() == 1) {
        throw Error(kind, data + ": " + m_listed.front());
    }
    std::string message = data + " at " + std::to_string(m_rows) + (m_rows == 1 ? " row" : " rows");
    if (so_far) {
        message += " of the batches read so far";
    }
    if (m_rows > static_cast<int64_t>(listed)) {
        message += " (the first " + std::to_string(listed) + " listed)";
    }
    message += ":";
    for (const std::string& text : m_listed) {
        message += "\n  " + text;
    }
    throw Error(kind, message);
}

}  // namespace velto_engines
