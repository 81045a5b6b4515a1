// Arbitrary tables written into a small project through the module's table engine, the road of
// add_values_dataframe_arrow: columns named after indices, identifiers of every kind, sets and
// unknown names, of any type, with any cells. A write either succeeds or raises; either way the
// identifiers read back as a table, and no handle outlives the call.
#include <pybind11/embed.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <velto_engines/TableEngine.h>
#include "FuzzProject.h"
#include "RandomTables.h"

#include "velto_api_py/velto_api.h"

namespace {

const char* kModel = R"({"roots": [{"name": "Main", "nodes": [
  {"kind": "set", "name": "Cities", "index": ["c", "c2"], "elements": ["a", "b", "c"]},
  {"kind": "set", "name": "Big", "subset_of": "Cities", "index": ["g"], "elements": ["a"]},
  {"kind": "calendar", "name": "Days", "index": ["d"], "begin": "2024-01-01", "end": "2024-01-03"},
  {"kind": "calendar", "name": "Hours", "index": ["h"], "begin": "2024-01-01", "end": "2024-01-01", "unit": "hour"},
  {"kind": "parameter", "name": "Rate", "domain": ["c"], "data": [["a", 1.5]]},
  {"kind": "parameter", "name": "Count", "domain": ["c"], "storage": "integer", "default": 2},
  {"kind": "parameter", "name": "Flag", "domain": ["g"], "storage": "binary"},
  {"kind": "parameter", "name": "Distance", "domain": ["c", "c2"], "data": [["a", "b", 7]]},
  {"kind": "parameter", "name": "Load", "domain": ["c", "d"]},
  {"kind": "parameter", "name": "Hourly", "domain": ["h"]},
  {"kind": "element_parameter", "name": "Next", "domain": ["c"], "range": "Cities"},
  {"kind": "string_parameter", "name": "Label", "domain": ["c"], "data": [["b", "bee"]]},
  {"kind": "parameter", "name": "Total", "data": 3},
  {"kind": "string_parameter", "name": "Title"}
]}]})";

const std::vector<std::string> kColumnNames = {
    "c",    "c2",     "g",    "d",     "h",     "Rate",  "Count",  "Flag", "Distance",
    "Load", "Hourly", "Next", "Label", "Total", "Title", "Cities", "Days", "Nothing"};
const std::vector<std::string> kWords = {"a",  "b", "c", "z", "", "2024-01-02", "2024-01-01 05:00",
                                         "Big"};
const std::vector<std::wstring> kIdentifiers = {L"Rate",  L"Count",  L"Flag", L"Distance",
                                                L"Load",  L"Hourly", L"Next", L"Label",
                                                L"Total", L"Title"};

// The runtime the connection loaded: its count of live identifier handles. Without it the
// handle check would pass whatever leaked, so a missing count stops the run.
long liveHandles() {
    static auto count = reinterpret_cast<long (*)(int)>(
        dlsym(dlopen("libvelto3.so", RTLD_NOW | RTLD_NOLOAD), "VrDiagLiveHandles"));
    if (count == nullptr) {
        std::fprintf(stderr, "the loaded runtime does not count its handles\n");
        std::abort();
    }
    return count(0);
}

void closeConnectionAtExit();

// One interpreter for the process; the connection is opened again now and then, so that sets
// grown by the writes do not slow the run down.
class Fixture {
public:
    Fixture() : m_file(kModel) {}

    VeltoAPI& api() {
        if (!m_api || ++m_uses % 500 == 0) {
            m_api.reset();
            m_api = std::make_unique<VeltoAPI>(
                VELTOPY_FUZZ_RUNTIME_DIR, L"\"" + m_file.path() + L"\"", pybind11::none(), false);
            // The runtime's own statics come into being with the first connection, after this
            // fixture, so at exit they would go before it and closing the project would write
            // into a destroyed session. A handler registered now runs before theirs go.
            static const bool registered = std::atexit(closeConnectionAtExit) == 0;
            (void)registered;
            // The runtime libraries stay mapped for the process: no global holds the runtime
            // interface, so closing the last connection would unload them, and with them the
            // coverage counters the fuzzer reads after every input.
            static void* const runtime = dlopen("libvelto3.so", RTLD_NOW | RTLD_NOLOAD);
            static void* const eventBus = dlopen("libEventBus.so", RTLD_NOW | RTLD_NOLOAD);
            (void)runtime;
            (void)eventBus;
            m_api->walk_model(0);
            m_baseline = liveHandles();
        }
        return *m_api;
    }

    void close() { m_api.reset(); }

    // Live handles of the fresh connection. The table roads make their own handles and must
    // delete every one; the registry's are made only on first use, which these roads never
    // ask for, so the count must come back to this after every input.
    long baseline() const { return m_baseline; }

private:
    pybind11::scoped_interpreter m_python;
    veltopy_fuzz::MemoryFile m_file;
    std::unique_ptr<VeltoAPI> m_api;
    int m_uses = 0;
    long m_baseline = 0;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void closeConnectionAtExit() {
    fixture().close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& fixture = ::fixture();
    VeltoAPI& api = fixture.api();

    FuzzedDataProvider in(data, size);
    veltopy_fuzz::TableMaker maker(in, kWords);
    const int64_t rows = in.ConsumeIntegralInRange<int64_t>(0, 12);
    const int count = in.ConsumeIntegralInRange<int>(1, 4);
    const bool update = in.ConsumeBool(), checking = in.ConsumeBool();
    arrow::FieldVector fields;
    arrow::ChunkedArrayVector columns;
    std::vector<std::wstring> names;
    for (int col = 0; col < count; ++col) {
        const std::string& name =
            kColumnNames[in.ConsumeIntegralInRange<size_t>(0, kColumnNames.size() - 1)];
        auto type = maker.type();
        auto column = maker.column(type, rows);
        if (!column) return 0;
        fields.push_back(arrow::field(name, type));
        columns.push_back(std::move(column));
        names.emplace_back(name.begin(), name.end());
    }
    auto table = arrow::Table::Make(arrow::schema(fields), columns, rows);
    // The module refuses tables that fail full validation (invalid UTF-8) before this road.
    if (!table->ValidateFull().ok()) return 0;

    try {
        // As one call of the connection: a refusal puts back what the write changed.
        api.gateway.call("write", [&] {
            velto_engines::writeTable(api.gateway, table, names, update, checking);
        });
    } catch (const std::exception&) {
        // Refusals are expected; the fuzzer looks for faults, not for refusals.
    }
    for (const std::wstring& identifier : kIdentifiers) {
        try {
            (void)velto_engines::readTable(api.gateway, {identifier});
        } catch (const std::exception&) {
            // An identifier without values reads as a refusal.
        }
    }
    if (liveHandles() != fixture.baseline()) {
        std::fprintf(stderr, "live handles: %ld after the input, %ld before\n", liveHandles(),
                     fixture.baseline());
        __builtin_trap();
    }
    return 0;
}
