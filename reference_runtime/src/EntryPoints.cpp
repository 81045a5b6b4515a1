// The exported entry points, generated from the operation table: each one takes the runtime
// lock, counts the call, honours an injected fault, runs its operation and turns a failure into
// a status of 0 with the text that VeltoAPILastErrorW reports. Rows without an operation answer
// "not supported". Also the diagnostics API for tests (prefix VrDiag).
#include <veltoifc/VeltoApiTable.h>
#include <veltoifc/iVelto.h>

#include <array>
#include <boost/locale/encoding_utf.hpp>
#include <csignal>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <reference_runtime/EntryPoints.h>

#include "EngineError.h"
#include "Operations.h"
#include "Session.h"

namespace velto_reference {
namespace {

using veltoifc_2_21::FCN_MAX;

struct InjectedFault {
    int skipped = 0;  // calls that still succeed before the failing ones
    int remaining = 0;
    int code = 0;
    std::wstring message;
};

// A signal raised once an entry point's call has run, as a user pressing Ctrl-C during a long
// read or write would: tests stop a call at a chosen batch without timing.
struct InjectedSignal {
    int skipped = 0;  // calls that run before the one that raises
    int signal = 0;   // 0: none armed
};

struct Diagnostics {
    std::array<long, FCN_MAX> calls{};
    std::array<InjectedFault, FCN_MAX> faults{};
    std::array<InjectedSignal, FCN_MAX> signals{};
};

// Raises the signal (if any) when the call that armed it has finished.
struct SignalOnLeave {
    int signal = 0;
    ~SignalOnLeave() {
        if (signal != 0) std::raise(signal);
    }
};

int armedSignal(InjectedSignal& injected) {
    if (injected.signal == 0) return 0;
    if (injected.skipped > 0) {
        --injected.skipped;
        return 0;
    }
    return std::exchange(injected, {}).signal;
}

std::mutex& runtimeLock() {
    static std::mutex lock;
    return lock;
}

Diagnostics& diagnostics() {
    static Diagnostics d;
    return d;
}

struct NotImplemented {};

template <class Ret>
Ret failureValue() {
    if constexpr (!std::is_void_v<Ret>) return Ret{};
}

template <class Ret>
Ret successValue() {
    if constexpr (std::is_same_v<Ret, int>)
        return 1;
    else if constexpr (std::is_same_v<Ret, bool>)
        return true;
    else if constexpr (!std::is_void_v<Ret>)
        return Ret{};
}

template <class Ret, class Body>
Ret enter(int slot, const char* symbol, Body body) {
    std::lock_guard guard(runtimeLock());
    Session& session = Session::instance();
    ++diagnostics().calls[slot];
    const SignalOnLeave raiseAfter{armedSignal(diagnostics().signals[slot])};
    InjectedFault& fault = diagnostics().faults[slot];
    if (fault.remaining > 0 && fault.skipped > 0) {
        --fault.skipped;
    } else if (fault.remaining > 0) {
        --fault.remaining;
        session.recordError(fault.code, fault.message);
        return failureValue<Ret>();
    }
    try {
        using Result = decltype(body());
        if constexpr (std::is_same_v<Result, NotImplemented>) {
            fail(NotSupported, boost::locale::conv::utf_to_utf<wchar_t>(std::string(symbol)) +
                                   L" is not supported by the reference runtime");
        } else if constexpr (std::is_void_v<Result>) {
            body();
            return successValue<Ret>();
        } else {
            return body();
        }
    } catch (const EngineError& error) {
        session.recordError(error.code(), error.message());
    } catch (const std::bad_alloc&) {
        session.recordError(OutOfMemory, L"the runtime ran out of memory");
    } catch (const std::exception& error) {
        session.recordError(InternalError,
                            boost::locale::conv::utf_to_utf<wchar_t>(std::string(error.what())));
    }
    return failureValue<Ret>();
}

int slotOf(const char* symbol) {
    static const std::pair<int, std::string_view> names[] = {
#define VR_SLOT_NAME(Op, Fcn, Sym, Suffix, Lib, ...) \
    {veltoifc_2_21::FCN_##Fcn, VELTO_API_STRINGIFY(VELTO_API_SYMBOL_W(Sym, Suffix))},
        VELTO_API_TABLE(VR_SLOT_NAME, VELTO_API_IGNORE, VR_SLOT_NAME, VELTO_API_IGNORE,
                        VELTO_API_IGNORE)
#undef VR_SLOT_NAME
    };
    if (!symbol) return -1;
    for (const auto& [slot, name] : names)
        if (name == symbol) return slot;
    return -1;
}

}  // namespace

// Every entry point is declared, with its signature from the operation table, in
// reference_runtime/EntryPoints.h; the definitions below must match those declarations.
namespace entry_points {

// Forwarding rows: the operation of the same name if Operations has one, else "not supported".
#define VR_DEFINE(Op, Fcn, Sym, Suffix, Lib, Ret, Params, Args) \
    VR_DEFINE_##Lib(Fcn, Sym, Suffix, Ret, Params, Args)
#define VR_DEFINE_EventBus(...)
#define VR_DEFINE_Runtime(Fcn, Sym, Suffix, Ret, Params, Args)                  \
    extern "C" Ret VELTO_API_SYMBOL_W(Sym, Suffix) Params {                     \
        auto call = [&](auto ops) {                                             \
            using Ops = decltype(ops);                                          \
            if constexpr (requires { Ops::Fcn Args; })                          \
                return Ops::Fcn Args;                                           \
            else                                                                \
                return NotImplemented{};                                        \
        };                                                                      \
        return enter<Ret>(veltoifc_2_21::FCN_##Fcn,                             \
                          VELTO_API_STRINGIFY(VELTO_API_SYMBOL_W(Sym, Suffix)), \
                          [&] { return call(Operations{}); });                  \
    }
VELTO_API_TABLE(VR_DEFINE, VELTO_API_IGNORE, VELTO_API_IGNORE, VELTO_API_IGNORE, VELTO_API_IGNORE)

// The rows whose entry point takes other arguments than the interface operation.
extern "C" int VeltoProcedureRunW(int handle, int* argtype, Value* arglist, int* result) {
    return enter<int>(veltoifc_2_21::FCN_ProcedureRun, "VeltoProcedureRunW",
                      [&] { Operations::ProcedureRun(handle, argtype, arglist, result); });
}

extern "C" int VeltoProcedureAsyncRunCreateW(int, int*, Value*, int*) {
    return enter<int>(veltoifc_2_21::FCN_ProcedureAsyncRunCreate, "VeltoProcedureAsyncRunCreateW",
                      [] { return NotImplemented{}; });
}

// Writes the code and at most ErrorBufSize characters (with the null) of the last failure.
extern "C" int VeltoAPILastErrorW(int* code, Char* message) {
    return enter<int>(veltoifc_2_21::FCN_APILastError, "VeltoAPILastErrorW", [&] {
        if (!code || !message)
            fail(BadArgument, L"VeltoAPILastErrorW needs a code and a message buffer");
        Session& session = Session::instance();
        *code = session.lastErrorCode();
        String record{veltoifc_2_21::ErrorBufSize, message};
        writeText(&record, session.lastErrorMessage());
    });
}

}  // namespace entry_points
}  // namespace velto_reference

// ---- Diagnostics for tests -------------------------------------------------------------

using velto_reference::diagnostics;
using velto_reference::runtimeLock;
using velto_reference::slotOf;

// Calls of an entry point (by its exported name) since the last reset; -1 for an unknown name.
extern "C" VR_EXPORT long VrDiagCallCount(const char* entryPoint) {
    std::lock_guard guard(runtimeLock());
    int slot = slotOf(entryPoint);
    return slot < 0 ? -1 : diagnostics().calls[slot];
}

extern "C" VR_EXPORT void VrDiagResetCounts() {
    std::lock_guard guard(runtimeLock());
    diagnostics().calls.fill(0);
}

// After `after` more calls of it are let through, the next `calls` calls of the entry point fail
// with `code` and the UTF-8 `message` without doing anything. Returns 0 for an unknown entry-point
// name.
extern "C" VR_EXPORT int VrDiagInjectFaultAfter(const char* entryPoint, int after, int calls,
                                                int code, const char* message) {
    std::lock_guard guard(runtimeLock());
    int slot = slotOf(entryPoint);
    if (slot < 0 || calls < 0 || after < 0) return 0;
    diagnostics().faults[slot] = {
        after, calls, code,
        boost::locale::conv::utf_to_utf<wchar_t>(std::string(message ? message : ""))};
    return 1;
}

// The next `calls` calls of the entry point fail with `code` and the UTF-8 `message` without
// doing anything. Returns 0 for an unknown entry-point name.
extern "C" VR_EXPORT int VrDiagInjectFault(const char* entryPoint, int calls, int code,
                                           const char* message) {
    return VrDiagInjectFaultAfter(entryPoint, 0, calls, code, message);
}

// After `after` more calls of the entry point have run, the next call raises `signal` in the
// process once it has run. Returns 0 for an unknown entry-point name or a bad count or signal.
extern "C" VR_EXPORT int VrDiagRaiseSignalAfter(const char* entryPoint, int after, int signal) {
    std::lock_guard guard(runtimeLock());
    int slot = slotOf(entryPoint);
    if (slot < 0 || after < 0 || signal <= 0) return 0;
    diagnostics().signals[slot] = {after, signal};
    return 1;
}

// Clears injected faults and signals.
extern "C" VR_EXPORT void VrDiagClearFaults() {
    std::lock_guard guard(runtimeLock());
    diagnostics().faults.fill({});
    diagnostics().signals.fill({});
}

// Identifier handles (kind 0) or procedure handles (kind 1) alive in the open project.
extern "C" VR_EXPORT long VrDiagLiveHandles(int kind) {
    std::lock_guard guard(runtimeLock());
    auto& session = velto_reference::Session::instance();
    return static_cast<long>(kind == 0 ? session.liveIdentifierHandles()
                                       : session.liveProcedureHandles());
}
