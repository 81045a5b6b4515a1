// Floor of the table roads on the grid project (written by veltopy_reference.grid, path given
// as the first argument): P(i, j) read with VeltoValueNextMultiW in batches of 1,024 into the
// same Arrow table the module builds (names from a vector indexed by element number, builders
// reserved), and that table written back through a hash map of names and
// VeltoValueAssignMultiW batches. Beside them, the runtime's own floors: its batch read (element
// numbers and doubles, no names), its batch write of those into the emptied identifier, a table
// with dictionary-encoded index columns built from element numbers and the sets' names, and a
// memcpy of that table's bytes (values and int32 codes). Prints the median milliseconds of each
// as "key value" pairs.
#include <reference_runtime/EntryPoints.h>

using namespace velto_reference::entry_points;

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <arrow/api.h>

namespace {

// Values per runtime call. Each value carries two element numbers, so every tuple buffer here
// holds 2 * kBatch ints beside kBatch values, and changing one size without the other would let
// the runtime write past a buffer.
constexpr int kBatch = 1024;

// Runtime calls report success as 1, so any other status throws. Only the given step name reaches
// the exception, not the runtime's own error text.
void check(int status, const char* what) {
    if (status != 1) throw std::runtime_error(what);
}

void check(const arrow::Status& status) {
    if (!status.ok()) throw std::runtime_error(status.ToString());
}

std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());  // the grid's names are ASCII
}

// The result is indexed directly by element number. Numbers start at 1, so slot 0 stays an empty
// string: a set of 3 elements gives 4 slots, with names in 1 to 3. readTable and names() both
// depend on this shift.
std::vector<std::string> elementNames(int set) {
    int count = 0;
    check(VeltoValueCard(set, &count), "counting elements");
    std::vector<std::string> names(static_cast<std::size_t>(count) + 1);
    wchar_t buffer[256];
    for (int element = 1; element <= count; ++element) {
        // The descriptor only points at the shared buffer, which the next pass overwrites.
        // narrow() copies the text up to its terminator before that happens.
        String text{256, buffer};
        check(VeltoSetElementToNameW(set, element, &text), "naming an element");
        names[static_cast<std::size_t>(element)] = narrow(buffer);
    }
    return names;
}

// Rebuilds the names from element numbers by vector lookup, so no runtime call for a name falls
// inside the timed read. The vectors must come from the sets that index P, rows for the first
// position and columns for the second.
std::shared_ptr<arrow::Table> readTable(int p, const std::vector<std::string>& rows,
                                        const std::vector<std::string>& columns) {
    int card = 0;
    check(VeltoValueCard(p, &card), "counting values");
    arrow::StringBuilder i, j;
    arrow::DoubleBuilder values;
    // For the text builders this reserves one slot per row but not the characters, whose buffer
    // still grows while appending. For the doubles it covers everything, which UnsafeAppend below
    // needs.
    check(i.Reserve(card));
    check(j.Reserve(card));
    check(values.Reserve(card));
    // The read position lives in the handle, so without the reset a second repetition would not
    // start again at the first value.
    check(VeltoValueResetHandle(p), "reset");
    std::vector<int> tuples(2 * kBatch);
    std::vector<Value> batch(kBatch);
    for (;;) {
        // n goes in as the buffer capacity and comes back as the number of values delivered, so it
        // must be set again on each pass. With 2,500 values read in full batches the counts are
        // 1024, 1024, 452 and then 0, which ends the loop.
        int n = kBatch;
        check(VeltoValueNextMultiW(p, &n, tuples.data(), batch.data()), "reading P");
        if (n == 0) break;
        for (int k = 0; k < n; ++k) {
            // Tuples lie flat, two ints per value: value 3 of a batch has its row element at index
            // 6 and its column element at index 7.
            check(i.Append(rows[static_cast<std::size_t>(tuples[2 * k])]));
            check(j.Append(columns[static_cast<std::size_t>(tuples[2 * k + 1])]));
            values.UnsafeAppend(batch[static_cast<std::size_t>(k)].Double);
        }
    }
    auto schema = arrow::schema({arrow::field("i", arrow::utf8()), arrow::field("j", arrow::utf8()),
                                 arrow::field("P", arrow::float64())});
    // Each builder finishes into one array, so every column has exactly one chunk. writeTable
    // relies on that when it reads chunk(0) alone.
    return arrow::Table::Make(schema, {*i.Finish(), *j.Finish(), *values.Finish()});
}

// Takes a table shaped like readTable's: two utf8 columns and a float64 column, in that order and
// in one chunk each. The casts below are unchecked, so another column type would be misread rather
// than refused.
void writeTable(int p, int iSet, int jSet, const arrow::Table& table) {
    std::unordered_map<std::string, int> rowNumbers, columnNumbers;
    // Maps a name to its element number and asks the runtime only the first time a name is seen.
    // On a full grid of 1,000 by 1,000 that is 2,000,000 map lookups but only 2,000 runtime calls.
    // Rows and columns need separate maps because the same name may have different numbers in the
    // two sets.
    auto number = [&](std::unordered_map<std::string, int>& map, int set, std::string_view name) {
        auto found = map.find(std::string(name));
        if (found != map.end()) return found->second;
        std::wstring wide(name.begin(), name.end());
        int element = 0;
        check(VeltoSetNameToElementW(set, wide.c_str(), &element), "finding an element");
        return map.emplace(std::string(name), element).first->second;
    };
    // Emptying belongs to the timed work. It makes each repetition fill an empty identifier
    // instead of overwriting the values of the one before.
    check(VeltoIdentifierEmpty(p), "emptying P");
    const auto& i = static_cast<const arrow::StringArray&>(*table.column(0)->chunk(0));
    const auto& j = static_cast<const arrow::StringArray&>(*table.column(1)->chunk(0));
    const auto& values = static_cast<const arrow::DoubleArray&>(*table.column(2)->chunk(0));
    std::vector<int> tuples(2 * kBatch);
    std::vector<Value> batch(kBatch);
    int n = 0;
    for (int64_t row = 0; row < table.num_rows(); ++row) {
        tuples[2 * n] = number(rowNumbers, iSet, i.GetView(row));
        tuples[2 * n + 1] = number(columnNumbers, jSet, j.GetView(row));
        batch[static_cast<std::size_t>(n)].Double = values.Value(row);
        // A full batch is sent at once and the same buffers are filled again from the start, so n
        // never indexes past them.
        if (++n == kBatch) {
            check(VeltoValueAssignMultiW(p, n, tuples.data(), batch.data()), "writing P");
            n = 0;
        }
    }
    // Sends what the last full batch left over: 2,500 rows make two full batches and 452 here.
    // Nothing is sent for an empty table or an exact multiple of kBatch.
    if (n > 0) check(VeltoValueAssignMultiW(p, n, tuples.data(), batch.data()), "writing P");
}

// What the runtime's batch read delivers: element numbers by position and the values.
struct Numbered {
    // Parallel vectors of equal length: entry k of i, j and values together describes one value of
    // P.
    std::vector<int32_t> i, j;
    std::vector<double> values;
};

// Sizes the vectors from the count first and then writes by index. Repetitions pass the same
// object, so from the second one on its storage is already allocated.
void readNumbers(int p, Numbered& out) {
    int card = 0;
    check(VeltoValueCard(p, &card), "counting values");
    out.i.resize(static_cast<std::size_t>(card));
    out.j.resize(static_cast<std::size_t>(card));
    out.values.resize(static_cast<std::size_t>(card));
    check(VeltoValueResetHandle(p), "reset");
    std::vector<int> tuples(2 * kBatch);
    std::vector<Value> batch(kBatch);
    std::size_t at = 0;
    for (;;) {
        int n = kBatch;
        check(VeltoValueNextMultiW(p, &n, tuples.data(), batch.data()), "reading P");
        if (n == 0) break;
        // k restarts with each batch while at runs on through the whole output.
        for (int k = 0; k < n; ++k, ++at) {
            out.i[at] = tuples[2 * k];
            out.j[at] = tuples[2 * k + 1];
            out.values[at] = batch[static_cast<std::size_t>(k)].Double;
        }
    }
}

void writeNumbers(int p, const Numbered& in) {
    check(VeltoIdentifierEmpty(p), "emptying P");
    std::vector<int> tuples(2 * kBatch);
    std::vector<Value> batch(kBatch);
    for (std::size_t start = 0; start < in.values.size(); start += kBatch) {
        // The last batch may be short: with 2,500 values and start at 2048, n is 452.
        const int n = static_cast<int>(std::min<std::size_t>(kBatch, in.values.size() - start));
        for (int k = 0; k < n; ++k) {
            tuples[2 * k] = in.i[start + k];
            tuples[2 * k + 1] = in.j[start + k];
            batch[static_cast<std::size_t>(k)].Double = in.values[start + k];
        }
        check(VeltoValueAssignMultiW(p, n, tuples.data(), batch.data()), "writing P");
    }
}

// Skips the unused slot 0, so element e lands at position e - 1. codesTable subtracts 1 from the
// element numbers to match.
std::shared_ptr<arrow::Array> names(const std::vector<std::string>& byElement) {
    arrow::StringBuilder builder;
    for (std::size_t e = 1; e < byElement.size(); ++e) check(builder.Append(byElement[e]));
    return *builder.Finish();
}

// Index columns as int32 codes (element number - 1) over a dictionary of the set's names.
std::shared_ptr<arrow::Table> codesTable(const Numbered& in,
                                         const std::shared_ptr<arrow::Array>& rows,
                                         const std::shared_ptr<arrow::Array>& columns) {
    const auto rowCount = static_cast<int64_t>(in.values.size());
    auto codes = [&](const std::vector<int32_t>& elements,
                     const std::shared_ptr<arrow::Array>& dictionary) {
        arrow::Int32Builder builder;
        check(builder.Reserve(rowCount));
        // Element 1 becomes code 0, the first dictionary entry. The reservation above covers this
        // loop because the element vectors are as long as the values.
        for (const int32_t element : elements) builder.UnsafeAppend(element - 1);
        auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
        return *arrow::DictionaryArray::FromArrays(type, *builder.Finish(), dictionary);
    };
    arrow::DoubleBuilder values;
    check(values.AppendValues(in.values));
    auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
    auto schema = arrow::schema(
        {arrow::field("i", type), arrow::field("j", type), arrow::field("P", arrow::float64())});
    return arrow::Table::Make(schema, {codes(in.i, rows), codes(in.j, columns), *values.Finish()});
}

// Runs the work the given number of times and returns the middle sample in milliseconds. Work that
// assigns its result to an outer variable also releases the previous result within the measured
// time.
template <typename Work>
double medianMs(int repetitions, Work work) {
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    // Five samples give index 2, the true median; four also give index 2, the upper of the two
    // middle ones.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s GRID_PROJECT [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string path = argv[1];
    int project = 0, p = 0, iSet = 0, jSet = 0;
    check(VeltoProjectOpenW(std::wstring(path.begin(), path.end()).c_str(), &project), "opening");
    check(VeltoIdentifierHandleCreateW(L"P", nullptr, nullptr, 0x48, &p), "handle P");
    check(VeltoIdentifierHandleCreateW(L"i", nullptr, nullptr, 0x48, &iSet), "handle i");
    check(VeltoIdentifierHandleCreateW(L"j", nullptr, nullptr, 0x48, &jSet), "handle j");
    const std::vector<std::string> rows = elementNames(iSet), columns = elementNames(jSet);
    std::shared_ptr<arrow::Table> table;
    // The order matters: the table kept from the last read is the input of the write below, which
    // puts the same values back into P, so the batch read after it still finds the whole grid.
    const double read = medianMs(repetitions, [&] { table = readTable(p, rows, columns); });
    const double write = medianMs(repetitions, [&] { writeTable(p, iSet, jSet, *table); });
    Numbered numbered;
    const double batchRead = medianMs(repetitions, [&] { readNumbers(p, numbered); });
    const double batchWrite = medianMs(repetitions, [&] { writeNumbers(p, numbered); });
    // Dictionaries are built once, outside the timing, and shared by each coded table.
    const auto rowNames = names(rows), columnNames = names(columns);
    std::shared_ptr<arrow::Table> coded;
    const double codes =
        medianMs(repetitions, [&] { coded = codesTable(numbered, rowNames, columnNames); });
    // The table's bytes: values and two int32 code columns.
    const std::size_t bytes = numbered.values.size() * (sizeof(double) + 2 * sizeof(int32_t));
    // Both buffers are written when constructed, so their pages are already in place and the copy
    // is timed without first-touch cost. At 16 bytes a row, 1,000,000 rows make 16,000,000 bytes.
    std::vector<char> from(bytes, 1), to(bytes);
    const double copy = medianMs(repetitions, [&] { std::memcpy(to.data(), from.data(), bytes); });
    std::printf(
        "read_ms %.4f write_ms %.4f batch_read_ms %.4f batch_write_ms %.4f codes_table_ms "
        "%.4f memcpy_ms %.4f rows %lld\n",
        read, write, batchRead, batchWrite, codes, copy, static_cast<long long>(coded->num_rows()));
    return 0;
}
