// The cells of a table to be written: index cells resolved to elements, value cells checked
// against their identifiers and sent in batches, the columns' refusals before any row is read.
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

#include "TableCells.h"
#include "velto_engines/ValueRule.h"

namespace velto_engines {

namespace {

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

}  // namespace

// Whether the column holds element names as codes over a dictionary of texts.
bool is_coded_names(const arrow::DataType& type) {
    if (type.id() != arrow::Type::DICTIONARY) {
        return false;
    }
    const arrow::DataType& names = *static_cast<const arrow::DictionaryType&>(type).value_type();
    return names.id() == arrow::Type::STRING || names.id() == arrow::Type::LARGE_STRING;
}

class IndexElements::Impl {
public:
    Impl(ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column, bool coded)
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

namespace {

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

}  // namespace

class ValueCells::Impl {
public:
    Impl(ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column, std::size_t dims)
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
            gateway.checked_ValueAssignMultiN(handle, static_cast<int>(n), const_cast<int*>(at),
                                              batch_values.data());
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

IndexElements::IndexElements(ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column,
                             bool coded)
    : m_impl(std::make_unique<Impl>(mapping, std::move(column), coded)) {}
IndexElements::~IndexElements() = default;
IndexElements::IndexElements(IndexElements&&) noexcept = default;
IndexElements& IndexElements::operator=(IndexElements&&) noexcept = default;

int IndexElements::at(int row, bool checking) {
    return m_impl->at(row, checking);
}

bool IndexElements::fill(int* tuples, std::size_t dims, int pos, int rows, bool checking) {
    return m_impl->fill(tuples, dims, pos, rows, checking);
}

ValueCells::ValueCells(ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column,
                       std::size_t dims)
    : m_impl(std::make_unique<Impl>(mapping, std::move(column), dims)) {}
ValueCells::~ValueCells() = default;
ValueCells::ValueCells(ValueCells&&) noexcept = default;
ValueCells& ValueCells::operator=(ValueCells&&) noexcept = default;

bool ValueCells::bulk() const {
    return m_impl->bulk();
}

bool ValueCells::checkAll(int rows) {
    return m_impl->checkAll(rows);
}

void ValueCells::check(int row, bool checking) {
    m_impl->check(row, checking);
}

void ValueCells::send(Gateway& gateway, const int* tuples, std::size_t dims, int rows) {
    m_impl->send(gateway, tuples, dims, rows);
}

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
}  // namespace velto_engines
