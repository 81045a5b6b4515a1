// The buffered reader/writer against the reference runtime, beside the floor of the same batched
// runtime calls made through the interface without it: a two-dimensional double parameter of
// 1,000,000 values over two sets of 1,000 elements; and the peak memory of reading those values
// into an Arrow table beside the table's own size.
#include <benchmark/benchmark.h>
#include <common/BenchProject.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <arrow/memory_pool.h>
#include <arrow/table.h>
#include <arrow/util/byte_size.h>
#include <arrow4cxx/ArrowTable.h>
#include <velto-api-wrapper/VeltoIOHandler.h>

namespace {

using Handler = VeltoIOHandler<1024, 1024>;

constexpr int kSide = 1000;
constexpr int kValues = kSide * kSide;
constexpr int kBatch = 1024;
constexpr int kNewElements = 100000;

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

double ValueAt(int i, int j) {
    return i + j / 1000.0;
}

// The runtime's gateway and the project, made once for the whole run.
struct Project {
    velto_gateway::Gateway gateway;
    int project = 0;

    Project() {
        auto velto = veltoifc_2_21::createUnicodeInterface(true, VR_RUNTIME_DIR);
        Check(velto != nullptr, "loading the runtime");
        gateway.open(std::move(velto));
        auto path = WriteBenchProject("veltopy_wrapper_bench.json", kSide);
        gateway.checked_ProjectOpen(path.wstring().c_str(), &project);
        std::filesystem::remove(path);
    }

    // Writes every value of P through a handler; element numbers of I and J run from 1 up.
    void Fill() {
        Handler p(gateway, L"P");
        gateway.checked_IdentifierEmpty(p.GetHandle());
        for (int i = 1; i <= kSide; ++i) {
            for (int j = 1; j <= kSide; ++j) {
                p.m_value.setTuple(0, i);
                p.m_value.setTuple(1, j);
                p.m_value.setAsValue(ValueAt(i, j));
                p.ValueAssign(p.m_value, true);
            }
        }
        p.Commit();
    }
};

Project& TheProject() {
    static Project instance;
    return instance;
}

velto_gateway::Gateway& G() {
    return TheProject().gateway;
}

int Card(const wchar_t* identifier) {
    VeltoHandle handle(G(), identifier);
    return G().number_ValueCard(handle.Handle());
}

// The floor: the same batched runtime calls through the interface, without the handler.
void ReadFloor(benchmark::State& state) {
    TheProject().Fill();
    VeltoHandle p(G(), L"P");
    std::vector<int> tuples(2 * kBatch);
    std::vector<VeltoValue> values(kBatch);
    long read = 0;
    for (auto _ : state) {
        G().checked_ValueResetHandle(p.Handle());
        for (;;) {
            int n = kBatch;
            G().checked_ValueNextMultiN(p.Handle(), &n, tuples.data(), values.data());
            if (n == 0) break;
            read += n;
        }
        benchmark::DoNotOptimize(values.data());
    }
    if (read != static_cast<long>(state.iterations()) * kValues)
        state.SkipWithError("values missing");
    state.SetItemsProcessed(read);
}

void ReadThroughHandler(benchmark::State& state) {
    TheProject().Fill();
    long read = 0;
    for (auto _ : state) {
        Handler p(G(), L"P");
        double sum = 0;
        while (p.ValueNext()) {
            sum += p.asDouble(0) + p.tuple(0) + p.tuple(1);
            ++read;
        }
        benchmark::DoNotOptimize(sum);
    }
    if (read != static_cast<long>(state.iterations()) * kValues)
        state.SkipWithError("values missing");
    state.SetItemsProcessed(read);
}

void WriteFloor(benchmark::State& state) {
    VeltoHandle p(G(), L"P");
    std::vector<int> tuples;
    std::vector<VeltoValue> values;
    for (int i = 1; i <= kSide; ++i) {
        for (int j = 1; j <= kSide; ++j) {
            tuples.insert(tuples.end(), {i, j});
            values.push_back(VeltoValue{.Double = ValueAt(i, j)});
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        G().checked_IdentifierEmpty(p.Handle());
        state.ResumeTiming();
        for (int at = 0; at < kValues; at += kBatch) {
            const int n = std::min(kBatch, kValues - at);
            G().checked_ValueAssignMultiN(p.Handle(), n, &tuples[2 * at], &values[at]);
        }
    }
    if (Card(L"P") != kValues) state.SkipWithError("values missing");
    state.SetItemsProcessed(state.iterations() * kValues);
}

void WriteThroughHandler(benchmark::State& state) {
    for (auto _ : state) TheProject().Fill();
    if (Card(L"P") != kValues) state.SkipWithError("values missing");
    state.SetItemsProcessed(state.iterations() * kValues);
}

// Resident memory figures of this process in bytes: "VmRSS" now, "VmHWM" the peak.
long StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// Bytes of the names I0 .. I<side - 1> together (J's are as long).
int64_t NameBytes(int side) {
    int64_t bytes = 0;
    for (int e = 0; e < side; ++e) bytes += 1 + static_cast<int64_t>(std::to_string(e).size());
    return bytes;
}

// Reads P into a table of names (I, J) and values (P) as the table engine does: the columns
// reserved for the known count and names, names from a vector by element number, values
// appended row by row. Two peaks over the size of the table made, each against a floor of 1.3:
// the process's resident memory (what the system sees; it includes what the allocator keeps
// of freed memory, and the reader's blocks, of which a numeric read touches ~24 KiB) and the
// bytes Arrow's pool held at most (live data only; valid while this case is the process's
// largest Arrow user, as it is in this program).
void ReadIntoTablePeakMemory(benchmark::State& state) {
    TheProject().Fill();
    const VeltoHandle sets[] = {VeltoHandle(G(), L"I"), VeltoHandle(G(), L"J")};
    {
        // The runtime orders freshly written data on the first read: not the reader's memory.
        Handler warmUp(G(), L"P");
        while (warmUp.ValueNext()) {
        }
    }
    arrow::MemoryPool* pool = arrow::default_memory_pool();
    double residentPeak = 0;
    double arrowPeak = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
        const long before = StatusBytes("VmRSS");
        const int64_t arrowBefore = pool->bytes_allocated();
        std::shared_ptr<arrow::Table> table;
        {
            arrow4cxx::ArrowTable builder;
            auto i = builder.getWritableColumn({0, 0, 4, "i"}, arrow4cxx::ArrowValue());
            auto j = builder.getWritableColumn({1, 0, 4, "j"}, arrow4cxx::ArrowValue());
            auto value = builder.getWritableColumn({2, 0, 1, "P"}, arrow4cxx::ArrowValue());
            // Each element name stands kSide times in its column.
            const int64_t textBytes = kSide * NameBytes(kSide);
            for (const auto& column : {i, j, value}) {
                Check(column->reserve(kValues, textBytes), "reserving");
            }
            std::vector<std::string> names(2 * kSide + 2);
            Handler p(G(), L"P");
            int row = 0;
            while (p.ValueNext()) {
                for (size_t k = 0; k < 2; ++k) {
                    std::string& name = names[k * (kSide + 1) + p.tuple(k)];
                    if (name.empty()) {
                        name = ___convert(G().text_SetElementToName(sets[k].Handle(), p.tuple(k)));
                    }
                    (k == 0 ? i : j)->append(row, name);
                }
                value->append(row, p.asDouble(0));
                ++row;
            }
            Check(row == kValues, "reading P");
            builder.FinishTable(row);
            table = builder.getTable();
        }
        const auto tableBytes = static_cast<double>(arrow::util::TotalBufferSize(*table));
        residentPeak =
            std::max(residentPeak, static_cast<double>(StatusBytes("VmHWM") - before) / tableBytes);
        arrowPeak =
            std::max(arrowPeak, static_cast<double>(pool->max_memory() - arrowBefore) / tableBytes);
        Check(Handler::ArrayData::LiveBlocks() == 0, "returning the reader blocks");
    }
    state.SetLabel(pool->backend_name() + " pool");
    state.counters["resident_peak_over_table"] = residentPeak;
    state.counters["arrow_peak_over_table"] = arrowPeak;
    state.counters["floor"] = 1.3;
}

BENCHMARK(ReadFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ReadThroughHandler)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(WriteFloor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(WriteThroughHandler)->Unit(benchmark::kMillisecond)->Iterations(5);
// One iteration: memory freed by it stays with the allocator, so a second would peak lower.
BENCHMARK(ReadIntoTablePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
