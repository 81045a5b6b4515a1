// What every interface implementation shares: the event-bus path rule and the
// entry-point cache that binds each runtime function on its first call.
#pragma once

#include <veltoifc/DynamicLib.h>
#include <veltoifc/VeltoApiTable.h>

#include <string>
#include <vector>

namespace veltoifc_2_21 {

// Path of the event-bus library that belongs to a runtime library path: the
// path up to the first "libvelto" in its file name, followed by
// "libEventBus.so". Throws std::runtime_error "libvelto not found" when the
// file name has none.
std::string ConvertLibVeltoToDLLEventBus(const std::string& dllPath);

// Exported name of an entry point in a runtime whose text entry points carry
// textSuffix ("W", "A" or "" for a runtime without suffixes). Empty for a
// slot that has no entry point.
std::string EntryPointName(ALL_VELTO_API_FUNCTIONS fcn, const char* textSuffix);

// Looks entry point fcn up in the library that exports it (when that library
// is open) and stores the address, found or not, in cache[fcn]. Throws
// MethodNotSupportedException "<name> not found." when there is none.
void* BindEntryPoint(std::vector<void*>& cache, ALL_VELTO_API_FUNCTIONS fcn,
                     veltoifc_Common::DynamicLib& library, veltoifc_Common::DynamicLib& eventBus,
                     const char* textSuffix);

// Copies at most outBufSize - 1 characters of inBuf (stopping at its null or
// after inMax characters), pads the rest with nulls and terminates outBuf.
// Returns null and writes nothing when a buffer is null or outBufSize is 0.
template <typename Char>
Char* BoundedCopy(Char* outBuf, size_t outBufSize, const Char* inBuf, size_t inMax) {
    if (outBuf == nullptr || inBuf == nullptr || outBufSize == 0) return nullptr;
    size_t copied = 0;
    for (; copied + 1 < outBufSize && copied < inMax && inBuf[copied] != Char(); ++copied)
        outBuf[copied] = inBuf[copied];
    for (size_t i = copied; i < outBufSize; ++i) outBuf[i] = Char();
    return outBuf;
}

}  // namespace veltoifc_2_21

// Declares the overrides of every operation of the table inside an
// implementation class.
#define VELTO_API_OVERRIDE_FORWARD_(Operation, Fcn, Symbol, Suffix, Library, Ret, Params, Args) \
    Ret Operation Params override;
#define VELTO_API_OVERRIDE_SHARED_(Operation, Fcn, Ret, Params, ...) Ret Operation Params override;
#define VELTO_API_OVERRIDE_CUSTOM_(Operation, Fcn, Symbol, Suffix, Library, Ret, EntryParams, \
                                   Params)                                                    \
    Ret Operation Params override;
#define VELTO_API_OVERRIDE_LOCAL_(Operation, Ret, Params) Ret Operation Params override;
#define VELTO_API_DECLARE_OVERRIDES                                          \
    VELTO_API_TABLE(VELTO_API_OVERRIDE_FORWARD_, VELTO_API_OVERRIDE_SHARED_, \
                    VELTO_API_OVERRIDE_CUSTOM_, VELTO_API_IGNORE, VELTO_API_OVERRIDE_LOCAL_)
