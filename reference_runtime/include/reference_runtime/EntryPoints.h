// The C entry points of libvelto3.so as C++ programs that link the reference runtime directly
// see them (tests, benchmarks): declared from the operation table, plus the diagnostics API.
#pragma once

#include <veltoifc/VeltoApiTable.h>
#include <veltoifc/iVelto.h>

// The runtime is built with hidden visibility; these are the names it exports.
#define VR_EXPORT __attribute__((visibility("default")))

namespace velto_reference::entry_points {
using Char = wchar_t;
using Value = veltoifc_2_21::VeltoValueType<wchar_t>;
using String = veltoifc_2_21::VeltoStringType<wchar_t>;
using veltoifc_2_21::VeltoInterruptCallback;

#define VR_ENTRY_DECLARE(Op, Fcn, Sym, Suffix, Lib, Ret, Params, ...) \
    VR_ENTRY_DECLARE_##Lib(Sym, Suffix, Ret, Params)
#define VR_ENTRY_DECLARE_Runtime(Sym, Suffix, Ret, Params) \
    extern "C" VR_EXPORT Ret VELTO_API_SYMBOL_W(Sym, Suffix) Params;
#define VR_ENTRY_DECLARE_EventBus(...)
VELTO_API_TABLE(VR_ENTRY_DECLARE, VELTO_API_IGNORE, VR_ENTRY_DECLARE, VELTO_API_IGNORE,
                VELTO_API_IGNORE)
#undef VR_ENTRY_DECLARE
#undef VR_ENTRY_DECLARE_Runtime
#undef VR_ENTRY_DECLARE_EventBus

// Diagnostics for tests. Entry points are named by their exported names.
// Calls since the last reset; -1 for an unknown name.
extern "C" VR_EXPORT long VrDiagCallCount(const char* entryPoint);
extern "C" VR_EXPORT void VrDiagResetCounts();
// The next `calls` calls fail with `code` and the UTF-8 `message`, doing nothing else; 0 for an
// unknown name.
extern "C" VR_EXPORT int VrDiagInjectFault(const char* entryPoint, int calls, int code,
                                           const char* message);
// The same after `after` more calls of it are let through.
extern "C" VR_EXPORT int VrDiagInjectFaultAfter(const char* entryPoint, int after, int calls,
                                                int code, const char* message);
// After `after` more calls of it have run, the next call raises `signal` in the process once it
// has run; 0 for an unknown name.
extern "C" VR_EXPORT int VrDiagRaiseSignalAfter(const char* entryPoint, int after, int signal);
// Clears injected faults and signals.
extern "C" VR_EXPORT void VrDiagClearFaults();
// Live identifier handles (kind 0) or procedure handles (kind 1) of the open project.
extern "C" VR_EXPORT long VrDiagLiveHandles(int kind);
}  // namespace velto_reference::entry_points
