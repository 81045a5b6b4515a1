// Arbitrary text as the body of a procedure in a small model: the project either refuses the
// body with a parse error or opens, and then a short body also runs, succeeding or failing
// with a procedure error.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzProject.h"

using namespace veltopy_fuzz;

namespace {

// Two elements per set keep nested sums small enough to run.
const char* kModel = R"({"roots": [{"name": "Main", "nodes": [
  {"kind": "set", "name": "S", "index": ["i", "j"], "elements": ["a", "b"]},
  {"kind": "set", "name": "T", "subset_of": "S", "index": ["t"], "elements": ["a"]},
  {"kind": "set", "name": "K", "index": ["k"], "elements": ["x", "y"]},
  {"kind": "calendar", "name": "Days", "index": ["d"], "begin": "2024-02-28", "end": "2024-02-29"},
  {"kind": "parameter", "name": "P", "domain": ["i", "k"], "data": [["a", "x", 1.5], ["b", "y", -2]]},
  {"kind": "parameter", "name": "Q", "domain": ["i"], "storage": "integer", "default": 7},
  {"kind": "parameter", "name": "B", "domain": ["t"], "storage": "binary"},
  {"kind": "parameter", "name": "X", "data": 4.25},
  {"kind": "parameter", "name": "D", "domain": ["d"], "data": [["2024-02-29", 3]]},
  {"kind": "variable", "name": "V", "domain": ["i"]},
  {"kind": "variable", "name": "W"},
  {"kind": "element_parameter", "name": "E", "domain": ["i"], "range": "K"},
  {"kind": "string_parameter", "name": "Txt", "domain": ["i"]},
  {"kind": "procedure", "name": "Fuzz", "arguments": [
    {"name": "a", "storage": "double"}, {"name": "n", "storage": "integer"},
    {"name": "s", "storage": "string", "optional": true}]}
]}]})";

// Longer bodies may nest sums deeply enough to run for hours; they are only compiled.
constexpr std::size_t kMaxRunBody = 160;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const nlohmann::json model = nlohmann::json::parse(kModel);
    nlohmann::json project = model;
    project["roots"][0]["nodes"].back()["body"] =
        std::string(reinterpret_cast<const char*>(data), size);
    // Invalid UTF-8 becomes U+FFFD, as any JSON writer would store it.
    std::string content = project.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    OpenProject opened(content);
    if (!opened.isOpen()) {
        expectLastError({104});
        return 0;
    }
    if (size > kMaxRunBody) return 0;
    int procedure = 0, nargs = 0, words[3] = {};
    if (VeltoProcedureHandleCreateW(L"Fuzz", &procedure, &nargs, words) != 1 || nargs != 3)
        __builtin_trap();
    wchar_t text[] = L"text";
    Value arguments[3] = {};
    arguments[0].Double = 2.5;
    arguments[1].Int = 3;
    arguments[2].String = {5, text};
    int types[3] = {};
    int result = 0;
    if (VeltoProcedureRunW(procedure, types, arguments, &result) != 1) expectLastError({171});
    if (VeltoProcedureHandleDelete(procedure) != 1) __builtin_trap();
    return 0;
}
