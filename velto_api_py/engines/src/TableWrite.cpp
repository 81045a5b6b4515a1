// A table into identifiers: every cell checked and every tuple resolved before the first write,
// what the write changes recorded in the journal, then the values sent in batches.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <string_view>
#include <unordered_map>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/util/bit_util.h>
#include <arrow4cxx/ArrowTable.h>
#include <arrow4cxx/Exception.h>

#include "velto_engines/CellRefusals.h"
#include "velto_engines/IdentifierData.h"
#include "velto_engines/TableEngine.h"
#include "velto_engines/ValueRule.h"

namespace velto_engines {

namespace {

using velto_gateway::Interface;
using velto_gateway::ScopedHandle;

std::string utf8(const std::wstring& text) {
    return velto_gateway::to_utf8(text);
}

// Whether the cells of a column (its Velto type code) can feed the mapping.
bool column_feeds(const ColumnMapping& m) {
    using namespace arrow4cxx;
    const int cell = m.cellType;
    switch (m.transferType) {
        case Transfer::Double:
        case Transfer::Int:
            // True and false are the values of a binary identifier.
            return cell == kVeltoDouble || cell == kVeltoInteger ||
                   (cell == kVeltoBool && m.storage == VeltoStorageType::Binary);
        case Transfer::String:
            return cell == kVeltoText;
        case Transfer::TM:
            return cell == kVeltoTime || cell == kVeltoText;
        default:
            return false;
    }
}

std::string column_type_name(const arrow::Table& table, int column) {
    return table.schema()->field(column)->type()->ToString();
}

// Whether the column holds element names as codes over a dictionary of texts.
bool is_coded_names(const arrow::DataType& type) {
    if (type.id() != arrow::Type::DICTIONARY) {
        return false;
    }
    const arrow::DataType& names = *static_cast<const arrow::DictionaryType&>(type).value_type();
    return names.id() == arrow::Type::STRING || names.id() == arrow::Type::LARGE_STRING;
}

// Whether bit i of a validity bitmap (null: no nulls) is set, without a call per cell.
bool valid_at(const uint8_t* bits, int64_t i) {
    return bits == nullptr || arrow::bit_util::GetBit(bits, i);
}

// Walks the chunks of a column as rows rise: at(row) makes the chunk holding row the current
// one, with the row's position in it.
class ChunkWalk {
public:
    explicit ChunkWalk(std::shared_ptr<arrow::ChunkedArray> column) : m_column(std::move(column)) {}

    // True when the chunk changed.
    bool seek(int row) {
        bool moved = false;
        while (row >= m_end) {
            m_chunk = m_column->chunk(++m_index).get();
            m_start = m_end;
            m_end += m_chunk->length();
            moved = true;
        }
        m_at = row - m_start;
        return moved;
    }
    const arrow::Array& chunk() const { return *m_chunk; }
    int64_t at() const { return m_at; }
    // The rows of the current chunk: from start() to end().
    int64_t start() const { return m_start; }
    int64_t end() const { return m_end; }

private:
    std::shared_ptr<arrow::ChunkedArray> m_column;
    const arrow::Array* m_chunk = nullptr;
    int m_index = -1;
    int64_t m_start = 0;
    int64_t m_end = 0;
    int64_t m_at = 0;
};

// The cells of a utf8 or large utf8 chunk as views into its buffers.
struct TextChunk {
    const uint8_t* bits = nullptr;
    int64_t offset = 0;
    const int32_t* offsets32 = nullptr;
    const int64_t* offsets64 = nullptr;
    const char* data = nullptr;

    void bind(const arrow::Array& chunk) {
        bits = chunk.null_bitmap_data();
        offset = chunk.offset();
        if (chunk.type_id() == arrow::Type::STRING) {
            const auto& texts = static_cast<const arrow::StringArray&>(chunk);
            offsets32 = texts.raw_value_offsets();
            offsets64 = nullptr;
            data = reinterpret_cast<const char*>(texts.raw_data());
        } else {
            const auto& texts = static_cast<const arrow::LargeStringArray&>(chunk);
            offsets64 = texts.raw_value_offsets();
            offsets32 = nullptr;
            data = reinterpret_cast<const char*>(texts.raw_data());
        }
    }
    // The text at i; null cells read as empty.
    std::string_view at(int64_t i) const {
        if (!valid_at(bits, offset + i)) {
            return {};
        }
        const int64_t begin = offsets32 ? offsets32[i] : offsets64[i];
        const int64_t end = offsets32 ? offsets32[i + 1] : offsets64[i + 1];
        return {data + begin, static_cast<std::size_t>(end - begin)};
    }
};

// Element numbers by name, in one flat table probed in place: a million cells over a
// thousand names ask here a million times, and a node per name would cost a cache miss each.
// Each name also remembers the name asked after it last time: a column that repeats a run of
// names (an inner index) then finds each by one comparison, without hashing it.
class NameSlots {
public:
    static constexpr int unknown = INT_MIN;

    // The number kept for name; unknown until the caller sets it. The view must outlive this.
    int& slot(std::string_view name) {
        if (m_previous != none) {
            const int guess = m_names[static_cast<std::size_t>(m_previous)].next;
            if (guess != none && m_names[static_cast<std::size_t>(guess)].name == name) {
                m_previous = guess;
                return m_names[static_cast<std::size_t>(guess)].element;
            }
        }
        const int found = find(name);
        if (m_previous != none) {
            m_names[static_cast<std::size_t>(m_previous)].next = found;
        }
        m_previous = found;
        return m_names[static_cast<std::size_t>(found)].element;
    }

private:
    static constexpr int none = -1;
    struct Name {
        std::size_t hash = 0;
        std::string_view name;
        int element = unknown;
        int next = none;  // the name asked after this one last time
    };

    int find(std::string_view name) {
        if ((m_names.size() + 1) * 2 > m_slots.size()) {
            grow();
        }
        const std::size_t hash = std::hash<std::string_view>{}(name);
        for (std::size_t at = hash & m_mask;; at = (at + 1) & m_mask) {
            int& slot = m_slots[at];
            if (slot == none) {
                slot = static_cast<int>(m_names.size());
                m_names.push_back({hash, name});
                return slot;
            }
            const Name& held = m_names[static_cast<std::size_t>(slot)];
            if (held.hash == hash && held.name == name) {
                return slot;
            }
        }
    }

    void grow() {
        m_slots.assign(std::max<std::size_t>(64, m_slots.size() * 2), none);
        m_mask = m_slots.size() - 1;
        for (std::size_t entry = 0; entry < m_names.size(); ++entry) {
            std::size_t at = m_names[entry].hash & m_mask;
            while (m_slots[at] != none) {
                at = (at + 1) & m_mask;
            }
            m_slots[at] = static_cast<int>(entry);
        }
    }

    std::vector<int> m_slots;  // positions in m_names, none where free
    std::vector<Name> m_names;
    std::size_t m_mask = 0;
    int m_previous = none;
};

bool is_utf8(const arrow::DataType& type) {
    return type.id() == arrow::Type::STRING || type.id() == arrow::Type::LARGE_STRING;
}

// The elements of an index column, each distinct name looked up once (a million rows over a
// thousand names make a thousand look-ups): a dictionary-encoded column by its codes, a text
// column by its texts, both read straight from the chunks' buffers. The rules and messages are
// ColumnMapping's; dates go cell by cell. Rows are asked in ascending order.
class IndexElements {
public:
    IndexElements(ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column, bool coded)
        : m_mapping(mapping),
          m_texts(is_utf8(*column->type()) && mapping.cellType == arrow4cxx::kVeltoText),
          m_coded(coded),
          m_walk(std::move(column)) {}

    int at(int row, bool checking) {
        if (m_coded) {
            return coded(row, checking);
        }
        if (!m_texts) {
            return m_mapping.getElementFromRow(row, checking);
        }
        if (m_walk.seek(row)) {
            m_chunk.bind(m_walk.chunk());
        }
        // Views into the table's buffers, which outlive the write.
        return named(m_chunk.at(m_walk.at()), row, checking);
    }
    // The element of a text cell.
    int named(std::string_view text, int row, bool checking) {
        // An outer index repeats in runs: the previous cell's answer saves the hash. Names in
        // sequence differ mostly in their last character, compared first.
        if (text.size() == m_lastText.size() &&
            (text.empty() || (text.back() == m_lastText.back() && text == m_lastText))) {
            return m_lastElement;
        }
        int& element = m_byName.slot(text);
        if (element == NameSlots::unknown) {
            const int found = m_mapping.elementOfName(text, row, checking);
            if (found == refusedElement) {
                return found;  // not kept: each row that names it is refused in turn
            }
            element = found;
        }
        m_lastText = text;
        m_lastElement = element;
        return element;
    }

    // The elements of the rows from row to end, all in the current chunk of 32-bit offsets
    // and without nulls, into position pos of their tuples; false at the first that gives none
    // (as fill).
    bool fillTexts(int* tuples, std::size_t dims, int pos, int row, int end, bool checking) {
        const int64_t start = m_walk.start();
        const int32_t* offsets = m_chunk.offsets32;
        for (; row < end; ++row) {
            const int64_t i = row - start;
            const int element = named(
                {m_chunk.data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])},
                row, checking);
            tuples[static_cast<std::size_t>(row) * dims + static_cast<std::size_t>(pos)] = element;
            if (element == 0) {
                return false;
            }
        }
        return true;
    }

    // Fills position pos of every row's tuple (dims elements each), column by column; false at
    // the first cell that gives no element (the row by row check then names it). Codes over
    // int32 indices without nulls go through the table of elements by code in a tight loop.
    bool fill(int* tuples, std::size_t dims, int pos, int rows, bool checking) {
        auto store = [&](int row, int element) {
            tuples[static_cast<std::size_t>(row) * dims + static_cast<std::size_t>(pos)] = element;
            return element != 0;
        };
        for (int row = 0; row < rows;) {
            if (!store(row, at(row, checking))) {  // binds the chunk of row
                return false;
            }
            const int end = static_cast<int>(std::min<int64_t>(rows, m_walk.end()));
            if (m_coded && m_codes32 != nullptr && m_bits == nullptr) {
                // Held in locals: the stores into tuples would otherwise reload them each row.
                const int32_t* codes = m_codes32 - m_walk.start();
                const int* by_code = m_byCode.data();
                for (++row; row < end; ++row) {
                    const int element = by_code[static_cast<std::size_t>(codes[row])];
                    if (!store(row, element == unknown ? coded(row, checking) : element)) {
                        return false;
                    }
                }
                continue;
            }
            if (m_texts && !m_coded && m_chunk.offsets32 != nullptr && m_chunk.bits == nullptr) {
                if (!fillTexts(tuples, dims, pos, row + 1, end, checking)) {
                    return false;
                }
                row = end;
                continue;
            }
            for (++row; row < end; ++row) {
                if (!store(row, at(row, checking))) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    static constexpr int unknown = INT_MIN;

    int coded(int row, bool checking) {
        if (m_walk.seek(row)) {
            const auto& codes = static_cast<const arrow::DictionaryArray&>(m_walk.chunk());
            m_codes = &codes;
            m_bits = codes.null_bitmap_data();
            m_offset = codes.offset();
            m_codes32 = codes.indices()->type_id() == arrow::Type::INT32
                            ? codes.indices()->data()->GetValues<int32_t>(1)
                            : nullptr;
            m_byCode.assign(static_cast<std::size_t>(codes.dictionary()->length()), unknown);
        }
        const int64_t at = m_walk.at();
        if (!valid_at(m_bits, m_offset + at)) {
            return 0;  // a null cell: the caller refuses it
        }
        const int64_t code = m_codes32 ? m_codes32[at] : m_codes->GetValueIndex(at);
        int& element = m_byCode[static_cast<std::size_t>(code)];
        if (element == unknown) {
            const arrow::Array& names = *m_codes->dictionary();
            std::string_view text;
            if (!names.IsNull(code)) {
                text = names.type_id() == arrow::Type::STRING
                           ? static_cast<const arrow::StringArray&>(names).GetView(code)
                           : static_cast<const arrow::LargeStringArray&>(names).GetView(code);
            }
            element = m_mapping.elementOfName(text, row, checking);
            if (element == refusedElement) {
                element = unknown;  // not kept: each row that names it is refused in turn
                return refusedElement;
            }
        }
        return element;
    }

    ColumnMapping& m_mapping;
    bool m_texts;
    bool m_coded;
    ChunkWalk m_walk;
    TextChunk m_chunk;
    NameSlots m_byName;
    std::string_view m_lastText{"\0", 1};  // no cell matches before the first
    int m_lastElement = 0;
    const arrow::DictionaryArray* m_codes = nullptr;
    const uint8_t* m_bits = nullptr;
    int64_t m_offset = 0;
    const int32_t* m_codes32 = nullptr;
    std::vector<int> m_byCode;
};

// The number cells of a column read from its chunks' buffers as the identifier stores them,
// by ColumnMapping::checkedNumber (so with its refusals). Rows are asked in ascending order.
class Numbers {
public:
    Numbers(const ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column,
            arrow::Type::type type)
        : m_mapping(mapping), m_type(type), m_walk(std::move(column)) {}

    // Whether the types of cells read here include type.
    static bool reads(arrow::Type::type type) {
        switch (type) {
            case arrow::Type::DOUBLE:
            case arrow::Type::FLOAT:
            case arrow::Type::INT8:
            case arrow::Type::INT16:
            case arrow::Type::INT32:
            case arrow::Type::INT64:
            case arrow::Type::UINT8:
            case arrow::Type::UINT16:
            case arrow::Type::UINT32:
                return true;
            default:
                return false;
        }
    }

    // The value of the cell at row in value; false for a null cell.
    bool at(int row, VeltoValue& value) {
        if (m_walk.seek(row)) {
            const arrow::Array& chunk = m_walk.chunk();
            m_bits = chunk.null_bitmap_data();
            m_offset = chunk.offset();
            m_raw =
                chunk.data()->buffers[1]->data() + chunk.offset() * (chunk.type()->byte_width());
        }
        const int64_t at = m_walk.at();
        if (!valid_at(m_bits, m_offset + at)) {
            return false;
        }
        return number(at, row, value);
    }

    // The cells of a double column for a double identifier from row to the end of its chunk
    // (chunkEnd), when that chunk has no nulls; else null.
    const double* plainDoubles(int row) {
        VeltoValue value;
        if (m_type != arrow::Type::DOUBLE || m_mapping.transferType != Transfer::Double) {
            return nullptr;
        }
        at(row, value);  // binds the chunk of row
        if (m_bits != nullptr) {
            return nullptr;
        }
        return reinterpret_cast<const double*>(m_raw) + m_walk.at();
    }
    int64_t chunkEnd() const { return m_walk.end(); }

    // Checks every cell of the first rows, column by column; false at the first refusal (the
    // row by row check then names it). Doubles for a double identifier need only be finite.
    bool checkAll(int rows) {
        for (int row = 0; row < rows;) {
            VeltoValue value;
            try {
                at(row, value);  // binds the chunk of row
            } catch (const std::exception&) {
                return false;
            }
            const int end = static_cast<int>(std::min<int64_t>(rows, m_walk.end()));
            const int64_t start = m_walk.start();
            if (m_type == arrow::Type::DOUBLE && m_mapping.transferType == Transfer::Double) {
                const double* cells = reinterpret_cast<const double*>(m_raw);
                bool finite = true;
                if (m_bits == nullptr) {
                    for (int64_t i = row + 1 - start; i < end - start; ++i) {
                        finite &= real_fits_double(cells[i]);
                    }
                }
                for (int next = row + 1; next < end && m_bits != nullptr; ++next) {
                    const int64_t i = next - start;
                    finite &= !valid_at(m_bits, m_offset + i) || real_fits_double(cells[i]);
                }
                if (!finite) {
                    return false;
                }
                row = end;
                continue;
            }
            try {
                for (++row; row < end; ++row) {
                    at(row, value);
                }
            } catch (const std::exception&) {
                return false;
            }
        }
        return true;
    }

private:
    template <typename T>
    T cell(int64_t at) const {
        return reinterpret_cast<const T*>(m_raw)[at];
    }

    bool number(int64_t at, int row, VeltoValue& value) const {
        switch (m_type) {
            case arrow::Type::DOUBLE:
                return m_mapping.checkedNumber(false, 0, cell<double>(at), row, value);
            case arrow::Type::FLOAT:
                return m_mapping.checkedNumber(false, 0, cell<float>(at), row, value);
            case arrow::Type::INT8:
                return m_mapping.checkedNumber(true, cell<int8_t>(at), 0, row, value);
            case arrow::Type::INT16:
                return m_mapping.checkedNumber(true, cell<int16_t>(at), 0, row, value);
            case arrow::Type::INT32:
                return m_mapping.checkedNumber(true, cell<int32_t>(at), 0, row, value);
            case arrow::Type::INT64:
                return m_mapping.checkedNumber(true, cell<int64_t>(at), 0, row, value);
            case arrow::Type::UINT8:
                return m_mapping.checkedNumber(true, cell<uint8_t>(at), 0, row, value);
            case arrow::Type::UINT16:
                return m_mapping.checkedNumber(true, cell<uint16_t>(at), 0, row, value);
            default:
                return m_mapping.checkedNumber(true, cell<uint32_t>(at), 0, row, value);
        }
    }

    const ColumnMapping& m_mapping;
    arrow::Type::type m_type;
    ChunkWalk m_walk;
    const uint8_t* m_bits = nullptr;
    int64_t m_offset = 0;
    const uint8_t* m_raw = nullptr;
};

// The values of one value column. A number column of an identifier with dimensions is checked
// from its chunks' buffers, then read from them again into batches of the runtime's records
// when written (no copy of the column is kept); any other column is checked cell by cell here
// and read again through the handler when written.
class ValueCells {
public:
    ValueCells(ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column,
               std::size_t dims)
        : m_mapping(mapping),
          m_column(column),
          m_type(column->type()->id()),
          m_scratch(
              std::make_unique<VeltoVariant>(mapping.id->StorageType(), VeltoMinStringSize, 0)),
          m_check(mapping, column, m_type) {
        const VeltoStorageType storage = mapping.id->StorageType();
        m_bulk =
            dims > 0 && !mapping.isSet && Numbers::reads(m_type) &&
            ((mapping.transferType == Transfer::Double && storage == VeltoStorageType::Double) ||
             (mapping.transferType == Transfer::Int && storage == VeltoStorageType::Int));
    }

    bool bulk() const { return m_bulk; }

    // Checks every cell of a bulk column column by column; false where the row by row check
    // must name a fault.
    bool checkAll(int rows) { return m_check.checkAll(rows); }

    // Checks the cell at row (rows ascending); a refusal raises.
    void check(int row, bool checking) {
        if (!m_bulk) {
            m_mapping.getValueFromRow(row, *m_scratch, checking);
            return;
        }
        VeltoValue value;
        m_check.at(row, value);
    }

    // Sends the values at tuples (dims elements a row), read again from the column's buffers
    // (every cell is checked by now), in batches; null cells write nothing. A refusal raises.
    void send(Gateway& gateway, const int* tuples, std::size_t dims, int rows) {
        const int handle = m_mapping.id->GetHandle();
        std::vector<int> batch_tuples(bulk_rows * dims);
        std::vector<VeltoValue> batch_values(bulk_rows);
        Numbers numbers(m_mapping, m_column, m_type);
        auto assign = [&](std::size_t n, const int* at) {
            // Between two batches: Ctrl-C stops the write here, and the call puts it back.
            Gateway::check_interrupt();
            gateway.check(gateway.runtime().ValueAssignMultiN(
                handle, static_cast<int>(n), const_cast<int*>(at), batch_values.data()));
        };
        std::size_t n = 0;
        for (int row = 0; row < rows;) {
            // Doubles without nulls for a double identifier: the rows' tuples go as they are.
            if (const double* cells = numbers.plainDoubles(row); cells != nullptr) {
                const int end = static_cast<int>(std::min<int64_t>(rows, numbers.chunkEnd()));
                if (n > 0) {
                    assign(n, batch_tuples.data());
                    n = 0;
                }
                for (; row < end;) {
                    const int count = std::min(static_cast<int>(bulk_rows), end - row);
                    for (int i = 0; i < count; ++i) {
                        batch_values[static_cast<std::size_t>(i)].Double = cells[i];
                    }
                    assign(static_cast<std::size_t>(count),
                           tuples + static_cast<std::size_t>(row) * dims);
                    cells += count;
                    row += count;
                }
                continue;
            }
            if (numbers.at(row, batch_values[n])) {
                std::copy_n(tuples + static_cast<std::size_t>(row) * dims, dims,
                            batch_tuples.data() + n * dims);
                ++n;
            }
            ++row;
            if (n == bulk_rows || (row == rows && n > 0)) {
                assign(n, batch_tuples.data());
                n = 0;
            }
        }
    }

private:
    // Rows sent in one call: the handlers' batch, small enough to stay in cache.
    static constexpr std::size_t bulk_rows = 1024;

    ColumnMapping& m_mapping;
    std::shared_ptr<arrow::ChunkedArray> m_column;
    arrow::Type::type m_type;
    std::unique_ptr<VeltoVariant> m_scratch;  // not movable
    bool m_bulk = false;
    Numbers m_check;
};

// Refuses columns that cannot be written before any row is read.
void check_columns(const arrow::Table& table, MappedColumns& columns) {
    std::vector<bool> seen(columns.indexNames.size(), false);
    for (const int j : columns.indexMap) {
        const ColumnMapping& m = columns.colMap[j];
        if (seen[static_cast<std::size_t>(m.domainPosition)]) {
            throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                       "Index " + utf8(m.idName) + " has more than one column");
        }
        seen[static_cast<std::size_t>(m.domainPosition)] = true;
    }
    for (std::size_t i = 0; i < columns.colMap.size(); ++i) {
        const ColumnMapping& m = columns.colMap[i];
        if (m.transferType == Transfer::None) {
            refuseValueless(m.idName, m.veltoType, true);
        }
        const bool coded_index =
            m.domainPosition >= 0 &&
            is_coded_names(*table.schema()->field(static_cast<int>(i))->type());
        if ((!m.colReader && !coded_index) || !column_feeds(m)) {
            throw velto_gateway::Error(
                velto_gateway::ErrorKind::RefusedValue,
                "Column " + utf8(m.colName) + " of type " +
                    column_type_name(table, static_cast<int>(i)) + " cannot feed " +
                    (m.domainPosition >= 0 ? "index " : "identifier ") + utf8(m.idName));
        }
    }
}

// The longest text of a text value column, in characters at most (UTF-8 bytes bound them).
int longest_text(ColumnMapping& m, int rows) {
    std::size_t longest = 0;
    for (int row = 0; row < rows; ++row) {
        const char* bytes = nullptr;
        longest = std::max<std::size_t>(
            longest, static_cast<std::size_t>(m.colReader->getValue(row, &bytes)));
    }
    if (longest >= static_cast<std::size_t>(VeltoMaxStringSize)) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   "Column " + utf8(m.colName) + " holds a text of " +
                                       std::to_string(longest) + " bytes: at most " +
                                       std::to_string(VeltoMaxStringSize - 1) + " can be written");
    }
    return static_cast<int>(longest);
}

// The rows' tuples, element numbers packed dims to a row.
using Tuples = std::vector<int, UninitialisedAllocator<int>>;

// One flag per value column, set once its identifier may have changed: an identifier the
// write never reached is not put back.
using Touched = std::vector<std::shared_ptr<bool>>;

// Records in the journal how to put back the values of column m's identifier at the rows
// tuples (dims elements each), or with all set, every value it holds; only once the
// identifier may have changed (touched) are they written back. handle is the undo's own handle
// on the identifier (a scope may put the values back after this call), made on first use and
// shared by every record of the write, however many batches a stream has.
// With all set, keep may narrow what is kept. Returns what it keeps.
std::shared_ptr<const IdentifierData> recordValues(Gateway& gateway, ColumnMapping& m,
                                                   std::size_t dims, const int* tuples, int rows,
                                                   bool all, const std::shared_ptr<bool>& touched,
                                                   std::shared_ptr<ScopedHandle>& handle,
                                                   const IdentifierData::RowFilter& keep = {}) {
    if (!all && rows == 0) {
        return nullptr;
    }
    if (!handle) {
        handle = std::make_shared<ScopedHandle>(
            ScopedHandle::create(gateway, m.idName, velto_codes::DataHandleFlags));
    }
    auto data =
        std::make_shared<IdentifierData>(dims, m.id->StorageType() == VeltoStorageType::String);
    if (all) {
        data->read(gateway, handle->get(), gateway.number(&Interface::ValueCard, handle->get()),
                   keep);
    } else {
        data->readAt(gateway, handle->get(), tuples, rows);
    }
    record_values(gateway, m.idName, handle, data, touched);
    return data;
}

// The tuples of rows among tuples (dims elements each) that name an element still to be
// created (negative), or with pending false those that do not.
Tuples tuplesWhere(const Tuples& tuples, std::size_t dims, bool pending) {
    Tuples kept;
    if (dims == 0) {
        return kept;
    }
    for (std::size_t at = 0; at < tuples.size(); at += dims) {
        const bool names_pending =
            std::any_of(tuples.begin() + static_cast<std::ptrdiff_t>(at),
                        tuples.begin() + static_cast<std::ptrdiff_t>(at + dims),
                        [](int element) { return element < 0; });
        if (names_pending == pending) {
            kept.insert(kept.end(), tuples.begin() + static_cast<std::ptrdiff_t>(at),
                        tuples.begin() + static_cast<std::ptrdiff_t>(at + dims));
        }
    }
    return kept;
}

// Writes a table, or a stream of them, into identifiers: each batch checked whole and its
// tuples resolved before anything of it is written. What the writes change is recorded in the
// journal first: without update, every value of each identifier before the first batch empties
// it; with update, only the values at the tuples each batch writes (those over elements the
// batch adds are read once the elements are back, so that a value the runtime kept inactive
// comes back inactive). A call that raises part-way puts it all back.
class TableWriter {
public:
    TableWriter(Gateway& gateway, const std::vector<std::wstring>& identifierNames, bool update,
                bool checking, RowName rowName = {})
        : m_gateway(gateway),
          m_columns(mapColumns(gateway, identifierNames)),
          m_update(update),
          m_checking(checking),
          m_rowName(std::move(rowName)) {
        for (std::size_t v = 0; v < m_columns.idMap.size(); ++v) {
            m_touched.push_back(std::make_shared<bool>(false));
            m_undoHandles.emplace_back();
        }
    }

    // The rows of the batches written so far.
    int64_t rows() const { return m_firstRow; }

    // The batches are a stream's: a refusal counts the rows at fault of those read so far.
    bool stream = false;

    void write(const std::shared_ptr<arrow::Table>& table);

private:
    // complete: by value column, whether every row holds a value (no null cell).
    void writeRows(Tuples& tuples, std::vector<ValueCells>& cells, int rows,
                   const std::vector<bool>& complete);

    Gateway& m_gateway;
    MappedColumns m_columns;
    bool m_update;
    bool m_checking;
    RowName m_rowName;
    Touched m_touched;
    std::vector<std::shared_ptr<ScopedHandle>> m_undoHandles;  // by value column, see recordValues
    int64_t m_firstRow = 0;
};

// The writing half of a batch, once every cell is checked and every tuple resolved (new
// elements as placeholders). The first refusal raises.
void TableWriter::writeRows(Tuples& tuples, std::vector<ValueCells>& cells, int rows,
                            const std::vector<bool>& complete) {
    MappedColumns& columns = m_columns;
    Gateway& gateway = m_gateway;
    const std::size_t dims = columns.indexNames.size();
    velto_gateway::Journal& journal = gateway.journal();
    const bool first = m_firstRow == 0;
    // The elements are recorded before the values, so that they are taken out after the values
    // went back: no value is then left at an element taken out.
    bool adds_elements = false;
    for (ColumnMapping& m : columns.colMap) {
        if (m.elements && m.elements->has_pending()) {
            adds_elements = true;
            journal.record(velto_gateway::Subject::data_of(m.elements->set_name()),
                           [elements = m.elements] { elements->remove_created(); });
        }
    }
    // With update, the values at tuples over elements the set holds now are kept before any
    // element joins; the others once their elements exist.
    const bool keep_tuples = m_update && dims > 0;
    auto recordAt = [&](const Tuples& at) {
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            ColumnMapping& m = columns.colMap[static_cast<std::size_t>(columns.idMap[v])];
            recordValues(gateway, m, dims, at.data(), static_cast<int>(at.size() / dims), false,
                         m_touched[v], m_undoHandles[v]);
        }
    };
    if (keep_tuples) {
        recordAt(adds_elements ? tuplesWhere(tuples, dims, false) : tuples);
    } else if (m_update && rows > 0) {
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            recordValues(gateway, columns.colMap[columns.idMap[v]], 0, nullptr, 0, true,
                         m_touched[v], m_undoHandles[v]);
        }
    }
    Tuples pending_tuples;
    if (adds_elements && dims > 0) {
        pending_tuples = tuplesWhere(tuples, dims, true);
    }
    for (ColumnMapping& m : columns.colMap) {
        if (m.elements) {
            m.elements->create_pending();
        }
    }
    std::vector<SetElements*> tuple_sets(dims, nullptr);
    for (const int j : columns.indexMap) {
        tuple_sets[columns.colMap[j].domainPosition] = columns.colMap[j].elements.get();
    }
    if (adds_elements) {
        for (std::size_t at = 0; at < tuples.size(); ++at) {
            tuples[at] = tuple_sets[at % dims]->resolve(tuples[at]);
        }
        for (std::size_t at = 0; at < pending_tuples.size(); ++at) {
            pending_tuples[at] = tuple_sets[at % dims]->resolve(pending_tuples[at]);
        }
        // The values over elements the batch adds are recorded once those elements exist, so
        // that they go back before the elements go: a value left at an element taken out would
        // stay stored, inactive, and come back should the element ever return. Without update,
        // the records below do this.
        if (keep_tuples) {
            recordAt(pending_tuples);
        }
    }
    if (!m_update) {
        // A joining element wakes the values the runtime kept inactive over it: a replace
        // erases them as well as the values shown, and a put-back brings them back before the
        // element goes again (inactive once more). The first batch keeps every value shown
        // once its elements are in (putting them back erases what shows then); a later one
        // those over the elements it added, and its put-back first erases whatever shows over
        // them then, this batch's values and later ones'.
        // The elements added, sorted: by index position, and last an element parameter's range.
        std::vector<std::vector<int>> created(dims + 1);
        for (std::size_t p = 0; p < dims && !first; ++p) {
            created[p] = tuple_sets[p]->created();
            std::ranges::sort(created[p]);
        }
        for (std::size_t v = 0; v < columns.idMap.size() && (first || adds_elements); ++v) {
            ColumnMapping& m = columns.colMap[static_cast<std::size_t>(columns.idMap[v])];
            IdentifierData::RowFilter woken;
            if (!first) {
                // An element parameter's value wakes when its element joins the range.
                created[dims] = m.range && m.elements ? m.elements->created() : std::vector<int>{};
                std::ranges::sort(created[dims]);
                woken = [created, dims](const int* tuple, const VeltoValue& value) {
                    for (std::size_t p = 0; p < dims; ++p) {
                        if (std::ranges::binary_search(created[p], tuple[p])) {
                            return true;
                        }
                    }
                    return !created[dims].empty() &&
                           std::ranges::binary_search(created[dims], value.Int);
                };
            }
            const auto held = recordValues(gateway, m, dims, nullptr, 0, true, m_touched[v],
                                           m_undoHandles[v], woken);
            if (!first) {
                const bool text = m.id->StorageType() == VeltoStorageType::String;
                journal.record(velto_gateway::Subject::data_of(m.idName),
                               [&gateway, handle = m_undoHandles[v], woken, dims, text] {
                                   IdentifierData shown(dims, text);
                                   shown.read(gateway, handle->get(),
                                              gateway.number(&Interface::ValueCard, handle->get()),
                                              woken);
                                   shown.erase(gateway, handle->get());
                               });
            }
            // Rows with a value at every tuple held, in the order the runtime holds them (data
            // read, changed and written back), replace them all and need no erasure.
            if (first && complete[v] && held->atTuples(tuples.data(), rows)) {
                continue;
            }
            // Erased, not emptied: emptying the identifier would drop the values the runtime
            // keeps inactive, which no call can read back, so no put-back could restore them.
            *m_touched[v] = true;
            held->erase(gateway, m.id->GetHandle());
        }
    }
    auto check = [](DataHandler& handler, bool ok) {
        if (!ok) {
            throwHandlerError(handler);
        }
    };
    for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
        if (cells[v].bulk() && rows > 0) {
            *m_touched[v] = true;
            cells[v].send(gateway, tuples.data(), dims, rows);
        }
    }
    const bool all_bulk = std::ranges::all_of(cells, [](const ValueCells& c) { return c.bulk(); });
    for (int row = 0; row < rows && !all_bulk; ++row) {
        int* tuple = tuples.data() + static_cast<std::size_t>(row) * dims;
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            if (cells[v].bulk()) {
                continue;
            }
            ColumnMapping& m = columns.colMap[columns.idMap[v]];
            DataHandler& handler = *m.id;
            if (m.getValueFromRow(row, handler.m_value, m_checking) == 0) {
                continue;
            }
            *m_touched[v] = true;
            if (dims == 0) {
                check(handler, handler.ScalarAssign(handler.m_value));
                continue;
            }
            check(handler, handler.ValueAssign(tuple, handler.m_value.asValue(), false));
            if (handler.NeedsCommit()) {
                Gateway::check_interrupt();
                check(handler, handler.Commit());
            }
        }
    }
    for (const int q : columns.idMap) {
        DataHandler& handler = *columns.colMap[q].id;
        check(handler, handler.Commit());
    }
}

void TableWriter::write(const std::shared_ptr<arrow::Table>& table) {
    MappedColumns& columns = m_columns;
    Gateway& gateway = m_gateway;
    const bool checking = m_checking;
    arrow4cxx::ArrowTable adapter;
    adapter.setTable(table);
    adapter.setSchema(table->schema());
    const std::vector<arrow4cxx::ColumnInfo> infos = adapter.getColumnInfos();
    for (std::size_t i = 0; i < columns.colMap.size(); ++i) {
        ColumnMapping& m = columns.colMap[i];
        m.cellType = infos[i].veltoType;
        m.colReader = adapter.getReadableColumn(static_cast<int>(i));
        m.firstRow = m_firstRow;
        m.rowName = m_rowName;
        // Element names as codes over a dictionary: each code is looked up once.
        if (m.domainPosition >= 0 &&
            is_coded_names(*table->schema()->field(static_cast<int>(i))->type())) {
            m.cellType = arrow4cxx::kVeltoText;
        }
        // Each batch adds its own elements, so that its put-back takes out just those.
        if (m.elements && m_firstRow > 0) {
            m.elements = std::make_shared<SetElements>(gateway, m.elements->handle(),
                                                       m.elements->is_calendar());
        }
    }
    check_columns(*table, columns);
    if (table->num_rows() > INT_MAX) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   "Table of " + std::to_string(table->num_rows()) +
                                       " rows: at most " + std::to_string(INT_MAX) +
                                       " can be written");
    }
    const int rows = static_cast<int>(table->num_rows());
    const std::size_t dims = columns.indexNames.size();

    // Every cell is checked and every tuple resolved before anything is written.
    // Every element is set by the check before any is read (a refused cell raises first).
    Tuples tuples(static_cast<std::size_t>(rows) * dims);
    std::vector<IndexElements> index_elements;
    std::vector<ValueCells> cells;
    // Readers of the cells from the first row on.
    auto start_reading = [&] {
        index_elements.clear();
        cells.clear();
        for (const int j : columns.indexMap) {
            index_elements.emplace_back(columns.colMap[j], table->column(j),
                                        is_coded_names(*table->schema()->field(j)->type()));
        }
        for (const int q : columns.idMap) {
            cells.emplace_back(columns.colMap[q], table->column(q), dims);
        }
    };
    start_reading();
    // Sound input passes column by column, in tight loops; else the check goes row by row and
    // raises at the first fault, in the order the rows meet it. Columns checked only row by
    // row go that way either way.
    bool sound = true;
    try {
        for (std::size_t k = 0; k < columns.indexMap.size() && sound; ++k) {
            sound = index_elements[k].fill(tuples.data(), dims,
                                           columns.colMap[columns.indexMap[k]].domainPosition, rows,
                                           checking);
        }
    } catch (const velto_gateway::Error& error) {
        if (error.code() != 0) {
            throw;  // the runtime refused a call: no check of ours to name at its row
        }
        sound = false;  // named below, at its row
    } catch (const std::exception&) {
        sound = false;  // the row by row check tells a refused cell from another failure
    }
    for (std::size_t v = 0; v < cells.size() && sound; ++v) {
        sound = !cells[v].bulk() || cells[v].checkAll(rows);
    }
    if (!sound) {
        start_reading();
    }
    const bool by_rows = !sound || std::ranges::any_of(cells, [](const ValueCells& column) {
        return !column.bulk();
    });
    {
        // A bad cell does not stop the check: the refusal lists the rows at fault.
        CellRefusals refusals;
        // The mappings gather into refusals while the check runs, and raise again after it.
        struct Gathering {
            MappedColumns& columns;
            ~Gathering() {
                for (ColumnMapping& m : columns.colMap) {
                    m.refusals = nullptr;
                }
            }
        } gathering{columns};
        for (ColumnMapping& m : columns.colMap) {
            m.refusals = &refusals;
        }
        for (int row = 0; row < rows && by_rows; ++row) {
            int* tuple = tuples.data() + static_cast<std::size_t>(row) * dims;
            for (std::size_t k = 0; k < columns.indexMap.size() && !sound; ++k) {
                ColumnMapping& m = columns.colMap[columns.indexMap[k]];
                refusals.cell(row, [&] {
                    const int element = index_elements[k].at(row, checking);
                    if (element == 0) {
                        m.refuse(row, velto_gateway::ErrorKind::RefusedValue,
                                 [&] { return "Null or empty cell in index " + m.cellPlace(row); });
                    }
                    tuple[m.domainPosition] = element;
                });
            }
            for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
                if (!sound || !cells[v].bulk()) {
                    refusals.cell(row, [&] { cells[v].check(row, checking); });
                }
            }
        }
        refusals.raise(valueNames(columns), stream);
    }
    for (const int q : columns.idMap) {
        ColumnMapping& m = columns.colMap[q];
        if (m.transferType == Transfer::String && !m.isSet) {
            const int longest = longest_text(m, rows);
            if (longest >= handlerStringSize) {
                m.id = makeHandler(gateway, m.idName, longest + 1);
            }
        }
    }

    // Nothing of this batch has been written so far. From here on the runtime may still refuse
    // part-way (an erasure, an element, a batch): what the write changes is recorded first,
    // and the call puts it back before the refusal is raised.
    std::vector<bool> complete;
    for (const int q : columns.idMap) {
        complete.push_back(table->column(q)->null_count() == 0);
    }
    try {
        writeRows(tuples, cells, rows, complete);
    } catch (...) {
        // What the handlers still hold queued must not be flushed over what is put back.
        for (ColumnMapping& m : columns.colMap) {
            for (DataHandler* handler : {m.id.get(), m.range.get()}) {
                if (handler != nullptr) {
                    handler->Discard();
                }
            }
        }
        throw;
    }
    m_firstRow += rows;
}

}  // namespace

void writeTable(Gateway& gateway, const std::shared_ptr<arrow::Table>& table,
                const std::vector<std::wstring>& identifierNames, bool update, bool checking,
                const RowName& rowName) {
    TableWriter writer(gateway, identifierNames, update, checking, rowName);
    writer.write(table);
}

int64_t writeStream(Gateway& gateway, arrow::RecordBatchReader& reader,
                    const std::vector<std::wstring>& identifierNames, bool update, bool checking) {
    TableWriter writer(gateway, identifierNames, update, checking);
    writer.stream = true;
    int batches = 0;
    bool written = false;
    for (;;) {
        std::shared_ptr<arrow::RecordBatch> batch;
        ++batches;
        try {
            Gateway::check_interrupt();
            const arrow::Status read = reader.ReadNext(&batch);
            if (!read.ok()) {
                throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                           "Reading the stream failed: " + read.ToString());
            }
            if (!batch && !written) {
                // A stream without batches is an empty table: it still replaces the data (and
                // its columns are checked) as an empty table does.
                arrow::Result<std::shared_ptr<arrow::RecordBatch>> empty =
                    arrow::RecordBatch::MakeEmpty(reader.schema());
                if (!empty.ok()) {
                    throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                               "Empty stream: " + empty.status().ToString());
                }
                batch = *std::move(empty);
            } else if (!batch) {
                return writer.rows();
            }
            written = true;
            // The batch's buffers are read in place: a batch that is not sound is never read.
            const arrow::Status sound = batch->ValidateFull();
            if (!sound.ok()) {
                throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                           "Invalid Arrow batch: " + sound.ToString());
            }
            writer.write(arrow::Table::Make(batch->schema(), batch->columns(), batch->num_rows()));
        } catch (const velto_gateway::Error& error) {
            // Rows are numbered from the start of the stream; say how far it got.
            throw velto_gateway::Error(
                error.code(),
                error.message() + " (stream batch " + std::to_string(batches) + "; " +
                    std::to_string(writer.rows()) + " rows of earlier batches put back)",
                error.kind());
        }
    }
}

}  // namespace velto_engines
