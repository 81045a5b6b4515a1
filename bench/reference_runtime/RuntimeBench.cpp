// The reference runtime through its exported entry points: a two-dimensional double parameter
// of 1,000,000 values over two sets of 1,000 elements (reading it with VeltoValueNextMultiW,
// writing it into the emptied identifier with VeltoValueAssignMultiW), numbering 1,000,000 new
// element names with VeltoSetElementNumberW, walking siblings with VeltoMeFirst/VeltoMeNext and
// opening projects of many sets. The walk and the opening run at several sizes: a rate that
// holds as the size grows shows that the cost per node does not grow with the number of nodes.
#include <benchmark/benchmark.h>
#include <common/BenchProject.h>
#include <reference_runtime/EntryPoints.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velto_reference::entry_points;

namespace {

constexpr int kSide = 1000;
constexpr int kBatch = 1024;

void check(int status, const char* what) {
    if (status != 1) throw std::runtime_error(std::string(what) + " failed");
}

// One project is open at a time: each case opens its own and closes it when done.
class OpenProject {
public:
    explicit OpenProject(const std::filesystem::path& path) {
        check(VeltoProjectOpenW(path.wstring().c_str(), &m_handle), "opening the project");
    }
    ~OpenProject() { VeltoProjectClose(m_handle, 0); }
    OpenProject(const OpenProject&) = delete;
    OpenProject& operator=(const OpenProject&) = delete;

private:
    int m_handle = 0;
};

// The shared bench project; P holds kSide x kSide values after fill().
struct GridProject {
    OpenProject open{WriteBenchProject("veltopy_runtime_bench.json", kSide)};
    int p = 0, s = 0;
    std::vector<int> tuples;  // every tuple of P, row by row
    std::vector<Value> values;

    GridProject() {
        check(VeltoIdentifierHandleCreateW(L"P", nullptr, nullptr, 0x48, &p), "handle P");
        check(VeltoIdentifierHandleCreateW(L"Names", nullptr, nullptr, 0x48, &s), "handle Names");
        for (int i = 1; i <= kSide; ++i)
            for (int j = 1; j <= kSide; ++j) {
                tuples.push_back(i);
                tuples.push_back(j);
                Value v{};
                v.Double = i + j / 1000.0;
                values.push_back(v);
            }
    }

    void fill() {
        check(VeltoIdentifierEmpty(p), "emptying P");
        for (std::size_t at = 0; at < values.size(); at += kBatch) {
            int n = static_cast<int>(std::min<std::size_t>(kBatch, values.size() - at));
            check(VeltoValueAssignMultiW(p, n, &tuples[2 * at], &values[at]), "writing P");
        }
    }
};

// A root of `count` nodes of the given kind, named X0, X1, ...
std::filesystem::path writeFlatProject(const char* fileName, const char* kind, int count) {
    auto path = std::filesystem::temp_directory_path() / fileName;
    std::ofstream json(path);
    json << R"({"roots": [{"name": "Flat", "nodes": [)";
    for (int k = 0; k < count; ++k)
        json << (k ? "," : "") << R"({"kind": ")" << kind << R"(", "name": "X)" << k << R"("})";
    json << "]}]}";
    return path;
}

void ReadNextMulti(benchmark::State& state) {
    GridProject bench;
    bench.fill();
    std::vector<int> tuples(2 * kBatch);
    std::vector<Value> values(kBatch);
    long read = 0;
    for (auto _ : state) {
        check(VeltoValueResetHandle(bench.p), "reset");
        for (;;) {
            int n = kBatch;
            check(VeltoValueNextMultiW(bench.p, &n, tuples.data(), values.data()), "reading P");
            if (n == 0) break;
            read += n;
        }
        benchmark::DoNotOptimize(values.data());
    }
    if (read != static_cast<long>(state.iterations()) * kSide * kSide)
        state.SkipWithError("values missing");
    state.SetItemsProcessed(read);
}

void WriteAssignMulti(benchmark::State& state) {
    GridProject bench;
    for (auto _ : state) {
        state.PauseTiming();
        check(VeltoIdentifierEmpty(bench.p), "emptying P");
        state.ResumeTiming();
        bench.fill();
    }
    int card = 0;
    check(VeltoValueCard(bench.p, &card), "card");
    if (card != kSide * kSide) state.SkipWithError("values missing");
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// Floor of the write: the same tuples and values appended to plain arrays, no runtime call.
void WriteAppendFloor(benchmark::State& state) {
    GridProject bench;
    std::vector<int> tuples;
    std::vector<double> values;
    for (auto _ : state) {
        tuples.clear();
        values.clear();
        for (std::size_t at = 0; at < bench.values.size(); ++at) {
            tuples.push_back(bench.tuples[2 * at]);
            tuples.push_back(bench.tuples[2 * at + 1]);
            values.push_back(bench.values[at].Double);
        }
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void ElementNumberNewNames(benchmark::State& state) {
    GridProject bench;
    constexpr int kNames = 1000000;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::wstring> names;
        names.reserve(kNames);
        for (int k = 0; k < kNames; ++k)
            names.push_back(L"r" + std::to_wstring(round) + L"-" + std::to_wstring(k));
        ++round;
        state.ResumeTiming();
        int number = 0, created = 0, createdTotal = 0;
        for (const std::wstring& name : names) {
            check(VeltoSetElementNumberW(bench.s, name.c_str(), 1, &number, &created), "numbering");
            createdTotal += created;
        }
        if (createdTotal != kNames) state.SkipWithError("names not created");
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

// MeFirst, then MeNext over every sibling, as a walk of the model tree does.
void WalkSiblings(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    OpenProject open(writeFlatProject("veltopy_runtime_walk.json", "parameter", count));
    for (auto _ : state) {
        int root = 0, node = 0, visited = 0;
        check(VeltoMeOpenRoot(0, &root), "root");
        check(VeltoMeFirst(root, &node), "first child");
        while (node != 0) {
            ++visited;
            check(VeltoMeNext(node, &node), "next sibling");
        }
        if (visited != count) state.SkipWithError("nodes missing");
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Floor of the walk: following next-sibling numbers through a plain array, no runtime call.
void WalkSiblingsFloor(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    std::vector<int> next(count + 1);
    for (int k = 1; k <= count; ++k) next[k] = k < count ? k + 1 : 0;
    for (auto _ : state) {
        int visited = 0;
        for (int node = 1; node != 0; node = next[node]) ++visited;
        benchmark::DoNotOptimize(visited);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Opening and closing a project of `count` empty root sets.
void OpenSets(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    auto path = writeFlatProject("veltopy_runtime_sets.json", "set", count);
    for (auto _ : state) OpenProject open(path);
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(ReadNextMulti)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(WriteAssignMulti)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(WriteAppendFloor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ElementNumberNewNames)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(WalkSiblings)->Unit(benchmark::kMillisecond)->Arg(20000)->Arg(200000);
BENCHMARK(WalkSiblingsFloor)->Unit(benchmark::kMillisecond)->Arg(200000);
// Floor of the opening: reading and parsing the same file, no model built.
void OpenSetsFloor(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    auto path = writeFlatProject("veltopy_runtime_sets.json", "set", count);
    for (auto _ : state) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        auto json = nlohmann::json::parse(content.str());
        benchmark::DoNotOptimize(json.size());
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(OpenSets)
    ->Unit(benchmark::kMillisecond)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(200000)
    ->Iterations(3);
BENCHMARK(OpenSetsFloor)->Unit(benchmark::kMillisecond)->Arg(100000)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
