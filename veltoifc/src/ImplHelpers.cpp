#include <veltoifc/ImplHelpers.h>
#include <veltoifc/iVelto.h>

#include <stdexcept>

namespace veltoifc_2_21 {

std::string ConvertLibVeltoToDLLEventBus(const std::string& dllPath) {
    // Only the file name counts: a folder such as libvelto_pkg/ above the
    // runtime must not move the event-bus library out of the runtime's folder.
    const auto slash = dllPath.rfind('/');
    const auto fileName = slash == std::string::npos ? 0 : slash + 1;
    const auto position = dllPath.find("libvelto", fileName);
    if (position == std::string::npos) throw std::runtime_error("libvelto not found");
    return dllPath.substr(0, position) + "libEventBus.so";
}

namespace detail {
// A name that is no runtime library path fails here, after the runtime library
// has been opened; its owner closes it again as the exception leaves.
std::string EventBusPathFor(const char* dllName) {
    return ConvertLibVeltoToDLLEventBus(dllName != nullptr ? dllName : "");
}
}  // namespace detail

std::string EntryPointName(ALL_VELTO_API_FUNCTIONS fcn, const char* textSuffix) {
    const EntryPointInfo& entry = kEntryPoints[fcn];
    if (entry.symbol == nullptr) return {};
    std::string name = entry.symbol;
    if (entry.suffix == EntrySuffix::Text) name += textSuffix;
    return name;
}

void* BindEntryPoint(std::vector<void*>& cache, ALL_VELTO_API_FUNCTIONS fcn,
                     veltoifc_Common::DynamicLib& library, veltoifc_Common::DynamicLib& eventBus,
                     const char* textSuffix) {
    const std::string name = EntryPointName(fcn, textSuffix);
    auto& holder = kEntryPoints[fcn].library == EntryLibrary::EventBus ? eventBus : library;
    if (!name.empty() && holder.Valid()) cache[fcn] = holder.GetProcAddress(name.c_str());
    void* address = cache[fcn];
    if (address == nullptr) throw MethodNotSupportedException(name + " not found.");
    return address;
}

}  // namespace veltoifc_2_21
