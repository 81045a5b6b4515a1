// Arbitrary bytes as a project file: the loader either opens a project (which then closes
// cleanly, leaving no handle behind) or refuses the file with a project-file error code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzProject.h"

using namespace veltopy_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    {
        OpenProject project(content);
        if (!project.isOpen()) {
            // Invalid JSON, an invalid model or a body that does not parse: anything else (an
            // internal error, out of memory) is a fault of the loader.
            expectLastError({102, 103, 104});
            return 0;
        }
        if (VrDiagLiveHandles(0) != 0 || VrDiagLiveHandles(1) != 0) __builtin_trap();
    }
    return 0;
}
