// Keeping an identifier's values before a risky write and writing them back after a refusal.
#include <algorithm>
#include <cstdint>

#include "velto_engines/IdentifierData.h"

#include <memory>

#include <veltoifc/VeltoCodes.h>

namespace velto_engines {

namespace {

// Texts are read this many at a time, each into a slot of this many characters; a longer text
// is read again on its own at its reported length.
constexpr int text_batch = 256;
constexpr int text_slot = 1024;

// The identifier's default, the value its unstored tuples read as; a text's characters are
// kept in text, which the record points into.
VeltoValue defaultValue(Gateway& gateway, int handle, bool isText, std::wstring& text) {
    VeltoValue value{};
    if (!isText) {
        gateway.check(gateway.runtime().AttributeDefaultN(handle, &value));
        return value;
    }
    text = gateway.read_text(
        [&](velto_gateway::VeltoString& record) {
            value.String = record;
            const int status = gateway.runtime().AttributeDefaultS(handle, &value);
            record.Length = value.String.Length;
            return status;
        },
        text_slot);
    value.String = {static_cast<int>(text.size()) + 1, text.data()};
    return value;
}

}  // namespace

void IdentifierData::read(Gateway& gateway, int handle, int count, const RowFilter& keep) {
    m_partial = static_cast<bool>(keep);
    if (count <= 0) {
        return;  // nothing to keep: putting back erases what shows then
    }
    gateway.check(gateway.runtime().ValueResetHandle(handle));
    if (m_text) {
        readTexts(gateway, handle, keep);
        return;
    }
    // One call for the whole identifier: its count is known, and this is on the path of every
    // table write.
    m_tuples.resize(static_cast<std::size_t>(count) * m_dimension);
    m_values.resize(static_cast<std::size_t>(count));
    std::size_t filled = 0;
    while (filled < m_values.size()) {
        int n = static_cast<int>(m_values.size() - filled);
        int* tuples = m_dimension > 0 ? m_tuples.data() + filled * m_dimension : nullptr;
        gateway.check(
            gateway.runtime().ValueNextMultiN(handle, &n, tuples, m_values.data() + filled));
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    m_tuples.resize(filled * m_dimension);
    m_values.resize(filled);
    if (keep) {
        dropUnkept(keep);
    }
}

void IdentifierData::dropUnkept(const RowFilter& keep) {
    std::size_t kept = 0;
    for (std::size_t row = 0; row < m_values.size(); ++row) {
        const int* tuple = m_dimension > 0 ? m_tuples.data() + row * m_dimension : nullptr;
        if (!keep(tuple, m_values[row])) {
            continue;
        }
        if (kept != row) {
            std::copy_n(tuple, m_dimension, m_tuples.data() + kept * m_dimension);
            m_values[kept] = m_values[row];
        }
        ++kept;
    }
    m_tuples.resize(kept * m_dimension);
    m_values.resize(kept);
}

void IdentifierData::readTexts(Gateway& gateway, int handle, const RowFilter& keep) {
    std::wstring slots(static_cast<std::size_t>(text_batch) * text_slot, L'\0');
    std::vector<int> tuples(static_cast<std::size_t>(text_batch) *
                            std::max<std::size_t>(m_dimension, 1));
    std::vector<VeltoValue> values(text_batch);
    for (;;) {
        for (int i = 0; i < text_batch; ++i) {
            values[static_cast<std::size_t>(i)].String = {
                text_slot, slots.data() + static_cast<std::size_t>(i) * text_slot};
        }
        int n = text_batch;
        gateway.check(gateway.runtime().ValueNextMultiS(
            handle, &n, m_dimension > 0 ? tuples.data() : nullptr, values.data()));
        if (n <= 0) {
            return;
        }
        for (int i = 0; i < std::min(n, text_batch); ++i) {
            int* tuple = m_dimension > 0 ? tuples.data() + static_cast<std::size_t>(i) * m_dimension
                                         : nullptr;
            const VeltoValue& cell = values[static_cast<std::size_t>(i)];
            if (keep && !keep(tuple, cell)) {
                continue;
            }
            m_tuples.insert(m_tuples.end(), tuple, tuple + m_dimension);
            // The reported length counts the terminating null; above the slot, the text did
            // not fit and is read again whole.
            if (cell.String.Length <= text_slot) {
                m_texts.emplace_back(cell.String.buf,
                                     static_cast<std::size_t>(std::max(cell.String.Length - 1, 0)));
            } else {
                m_texts.push_back(textAt(gateway, handle, tuple, cell.String.Length));
            }
        }
        m_values.resize(m_texts.size());
    }
}

std::wstring IdentifierData::textAt(Gateway& gateway, int handle, int* tuple, int capacity) {
    return gateway.read_text(
        [&](velto_gateway::VeltoString& record) {
            VeltoValue cell{};
            cell.String = record;
            const int status = gateway.runtime().ValueRetrieveS(handle, tuple, &cell);
            record.Length = cell.String.Length;
            return status;
        },
        capacity);
}

void IdentifierData::readAt(Gateway& gateway, int handle, const int* tuples, int rows) {
    m_partial = true;
    m_tuples.assign(tuples, tuples + static_cast<std::size_t>(rows) * m_dimension);
    m_values.assign(static_cast<std::size_t>(rows), VeltoValue{});
    if (!m_text && m_dimension > 0 && rows > 0) {
        // Rows many against the values held: one read of them all, kept where the rows are,
        // costs less than a look-up a row (a few nanoseconds a value against hundreds a row).
        const int count = gateway.number(&velto_gateway::Interface::ValueCard, handle);
        if (static_cast<int64_t>(rows) * 8 >= count) {
            readAtFromAll(gateway, handle, count);
            return;
        }
    }
    for (std::size_t row = 0; row < m_values.size(); ++row) {
        int* tuple = m_dimension > 0 ? m_tuples.data() + row * m_dimension : nullptr;
        if (m_text) {
            m_texts.push_back(textAt(gateway, handle, tuple, text_slot));
        } else {
            gateway.check(gateway.runtime().ValueRetrieveN(handle, tuple, &m_values[row]));
        }
    }
}

namespace {

// The rows of tuples (dimension elements each) by tuple, in one flat table probed in place;
// a tuple held by several rows is found at its first.
class RowsByTuple {
public:
    RowsByTuple(const int* tuples, std::size_t dimension, std::size_t rows)
        : m_tuples(tuples), m_dimension(dimension), m_first(rows) {
        std::size_t size = 64;
        while (size < rows * 2) {
            size *= 2;
        }
        m_slots.assign(size, none);
        m_mask = size - 1;
        for (std::size_t row = 0; row < rows; ++row) {
            int& slot = probe(tuples + row * dimension);
            if (slot == none) {
                slot = static_cast<int>(row);
            }
            m_first[row] = slot;
        }
    }

    // The first row at tuple; none if no row is.
    int find(const int* tuple) { return probe(tuple); }
    // The first row with the same tuple as row.
    int first(std::size_t row) const { return m_first[row]; }

    static constexpr int none = -1;

private:
    int& probe(const int* tuple) {
        std::size_t hash = 0;
        for (std::size_t p = 0; p < m_dimension; ++p) {
            hash = (hash ^ static_cast<unsigned>(tuple[p])) * 0x9E3779B97F4A7C15ULL;
        }
        for (std::size_t at = (hash >> 20) & m_mask;; at = (at + 1) & m_mask) {
            int& slot = m_slots[at];
            if (slot == none ||
                std::equal(tuple, tuple + m_dimension,
                           m_tuples + static_cast<std::size_t>(slot) * m_dimension)) {
                return slot;
            }
        }
    }

    const int* m_tuples;
    std::size_t m_dimension;
    std::vector<int> m_first;
    std::vector<int> m_slots;
    std::size_t m_mask = 0;
};

}  // namespace

void IdentifierData::readAtFromAll(Gateway& gateway, int handle, int count) {
    // A tuple with no value stored reads as the default, as a look-up there would.
    std::wstring unused;
    const VeltoValue none = defaultValue(gateway, handle, false, unused);
    std::fill(m_values.begin(), m_values.end(), none);
    RowsByTuple rows(m_tuples.data(), m_dimension, m_values.size());
    IdentifierData held(m_dimension, false);
    held.read(gateway, handle, count);
    for (std::size_t entry = 0; entry < held.size(); ++entry) {
        const int row = rows.find(held.m_tuples.data() + entry * m_dimension);
        if (row != RowsByTuple::none) {
            m_values[static_cast<std::size_t>(row)] = held.m_values[entry];
        }
    }
    for (std::size_t row = 0; row < m_values.size(); ++row) {
        m_values[row] = m_values[static_cast<std::size_t>(rows.first(row))];
    }
}

void IdentifierData::erase(Gateway& gateway, int handle) const {
    if (m_values.empty()) {
        return;
    }
    std::wstring text;
    const VeltoValue none = defaultValue(gateway, handle, m_text, text);
    std::vector<VeltoValue> defaults(m_values.size(), none);
    // From the last value read back to the first: a runtime that keeps values in the order it
    // delivers them can then drop each from the end.
    const std::size_t rows = m_values.size();
    std::vector<int> tuples(rows * m_dimension);
    for (std::size_t row = 0; row < rows; ++row) {
        std::copy_n(m_tuples.begin() + static_cast<std::ptrdiff_t>((rows - 1 - row) * m_dimension),
                    m_dimension, tuples.begin() + static_cast<std::ptrdiff_t>(row * m_dimension));
    }
    const int n = static_cast<int>(defaults.size());
    int* at = m_dimension > 0 ? tuples.data() : nullptr;
    gateway.check(m_text ? gateway.runtime().ValueAssignMultiS(handle, n, at, defaults.data())
                         : gateway.runtime().ValueAssignMultiN(handle, n, at, defaults.data()));
}

bool IdentifierData::atTuples(const int* tuples, std::size_t rows) const {
    return rows == m_values.size() &&
           (m_dimension == 0 || std::equal(m_tuples.begin(), m_tuples.end(), tuples));
}

void IdentifierData::restore(Gateway& gateway, int handle) {
    if (!m_partial) {
        // What the identifier shows now goes, what was there comes back; what the runtime
        // keeps inactive was never touched.
        IdentifierData now(m_dimension, m_text);
        now.read(gateway, handle, gateway.number(&velto_gateway::Interface::ValueCard, handle));
        now.erase(gateway, handle);
    }
    if (m_values.empty()) {
        return;
    }
    int* tuples = m_dimension > 0 ? m_tuples.data() : nullptr;
    const int n = static_cast<int>(m_values.size());
    if (!m_text) {
        gateway.check(gateway.runtime().ValueAssignMultiN(handle, n, tuples, m_values.data()));
        return;
    }
    // A record's length counts the terminating null, as the runtime reports it on a read.
    for (std::size_t i = 0; i < m_texts.size(); ++i) {
        m_values[i].String = {static_cast<int>(m_texts[i].size()) + 1, m_texts[i].data()};
    }
    gateway.check(gateway.runtime().ValueAssignMultiS(handle, n, tuples, m_values.data()));
}

std::shared_ptr<const IdentifierData> journal_values(Gateway& gateway, const std::wstring& name) {
    auto handle = std::make_shared<velto_gateway::ScopedHandle>(
        velto_gateway::ScopedHandle::create(gateway, name, velto_codes::DataHandleFlags));
    int dimension = 0;
    int sliced = 0;
    gateway.check(gateway.runtime().AttributeDimension(handle->get(), &dimension, &sliced));
    const bool text = gateway.number(&velto_gateway::Interface::AttributeStorage, handle->get()) ==
                      static_cast<int>(VeltoStorageType::String);
    auto data =
        std::make_shared<IdentifierData>(static_cast<std::size_t>(std::max(dimension, 0)), text);
    data->read(gateway, handle->get(),
               gateway.number(&velto_gateway::Interface::ValueCard, handle->get()));
    record_values(gateway, name, handle, data);
    return data;
}

void record_values(Gateway& gateway, std::wstring_view name,
                   std::shared_ptr<const velto_gateway::ScopedHandle> handle,
                   std::shared_ptr<IdentifierData> data, std::shared_ptr<const bool> touched) {
    gateway.journal().record(velto_gateway::Subject::data_of(name),
                             [&gateway, handle = std::move(handle), data = std::move(data),
                              touched = std::move(touched)] {
                                 if (!touched || *touched) {
                                     data->restore(gateway, handle->get());
                                 }
                             });
}

}  // namespace velto_engines
