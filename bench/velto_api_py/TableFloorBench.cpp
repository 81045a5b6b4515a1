// Floor of the table roads on the grid project (written by veltopy_reference.grid, path given
// as the first argument): P(i, j) read with VeltoValueNextMultiW in batches of 1,024 into the
// same Arrow table the module builds (names from a vector indexed by element number, builders
// reserved), and that table written back through a hash map of names and
// VeltoValueAssignMultiW batches. Prints the median milliseconds of each.
#include <reference_runtime/EntryPoints.h>

using namespace velto_reference::entry_points;

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <arrow/api.h>

namespace {

constexpr int kBatch = 1024;

void check(int status, const char* what) {
    if (status != 1) throw std::runtime_error(what);
}

void check(const arrow::Status& status) {
    if (!status.ok()) throw std::runtime_error(status.ToString());
}

std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());  // the grid's names are ASCII
}

std::vector<std::string> elementNames(int set) {
    int count = 0;
    check(VeltoValueCard(set, &count), "counting elements");
    std::vector<std::string> names(static_cast<std::size_t>(count) + 1);
    wchar_t buffer[256];
    for (int element = 1; element <= count; ++element) {
        String text{256, buffer};
        check(VeltoSetElementToNameW(set, element, &text), "naming an element");
        names[static_cast<std::size_t>(element)] = narrow(buffer);
    }
    return names;
}

std::shared_ptr<arrow::Table> readTable(int p, const std::vector<std::string>& rows,
                                        const std::vector<std::string>& columns) {
    int card = 0;
    check(VeltoValueCard(p, &card), "counting values");
    arrow::StringBuilder i, j;
    arrow::DoubleBuilder values;
    check(i.Reserve(card));
    check(j.Reserve(card));
    check(values.Reserve(card));
    check(VeltoValueResetHandle(p), "reset");
    std::vector<int> tuples(2 * kBatch);
    std::vector<Value> batch(kBatch);
    for (;;) {
        int n = kBatch;
        check(VeltoValueNextMultiW(p, &n, tuples.data(), batch.data()), "reading P");
        if (n == 0) break;
        for (int k = 0; k < n; ++k) {
            check(i.Append(rows[static_cast<std::size_t>(tuples[2 * k])]));
            check(j.Append(columns[static_cast<std::size_t>(tuples[2 * k + 1])]));
            values.UnsafeAppend(batch[static_cast<std::size_t>(k)].Double);
        }
    }
    auto schema = arrow::schema({arrow::field("i", arrow::utf8()), arrow::field("j", arrow::utf8()),
                                 arrow::field("P", arrow::float64())});
    return arrow::Table::Make(schema, {*i.Finish(), *j.Finish(), *values.Finish()});
}

void writeTable(int p, int iSet, int jSet, const arrow::Table& table) {
    std::unordered_map<std::string, int> rowNumbers, columnNumbers;
    auto number = [&](std::unordered_map<std::string, int>& map, int set, std::string_view name) {
        auto found = map.find(std::string(name));
        if (found != map.end()) return found->second;
        std::wstring wide(name.begin(), name.end());
        int element = 0;
        check(VeltoSetNameToElementW(set, wide.c_str(), &element), "finding an element");
        return map.emplace(std::string(name), element).first->second;
    };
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
        if (++n == kBatch) {
            check(VeltoValueAssignMultiW(p, n, tuples.data(), batch.data()), "writing P");
            n = 0;
        }
    }
    if (n > 0) check(VeltoValueAssignMultiW(p, n, tuples.data(), batch.data()), "writing P");
}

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
    const double read = medianMs(repetitions, [&] { table = readTable(p, rows, columns); });
    const double write = medianMs(repetitions, [&] { writeTable(p, iSet, jSet, *table); });
    std::printf("read_ms %.2f write_ms %.2f rows %lld\n", read, write,
                static_cast<long long>(table->num_rows()));
    return 0;
}
