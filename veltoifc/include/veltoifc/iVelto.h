// The abstract interface to the Velto runtime, one virtual operation per
// runtime function. iVeltoW (wide text) is the one the module uses.
#pragma once

#include <veltoifc/VeltoApiTable.h>
#include <veltoifc/iVeltoCharTypes.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace veltoifc_2_21 {

enum {
    NullRequestNumber = -1,  // no asynchronous request
    MaxDimension = 32,       // tuple buffers hold this many element numbers
    MaxNumbOfProcArg = 256,
    ErrorBufSize = 4096,  // characters in an error-text buffer
};

enum E_ReturnValue { Failure = 0, Success = 1 };

// Raised when the loaded runtime library lacks the entry point of the called
// operation.
class MethodNotSupportedException : public std::runtime_error {
public:
    explicit MethodNotSupportedException(const std::string& message)
        : std::runtime_error(message) {}
};

template <typename Char>
class iVeltoT {
public:
    using CharType = Char;
    using Value = VeltoValueType<Char>;
    using String = VeltoStringType<Char>;

    virtual ~iVeltoT() = default;

#define VELTO_API_DECLARE_FORWARD(Operation, Fcn, Symbol, Suffix, Library, Ret, Params, Args) \
    virtual Ret Operation Params = 0;
#define VELTO_API_DECLARE_SHARED(Operation, Fcn, Ret, Params, ...) virtual Ret Operation Params = 0;
#define VELTO_API_DECLARE_CUSTOM(Operation, Fcn, Symbol, Suffix, Library, Ret, EntryParams, \
                                 Params)                                                    \
    virtual Ret Operation Params = 0;
#define VELTO_API_DECLARE_LOCAL(Operation, Ret, Params) virtual Ret Operation Params = 0;
    VELTO_API_TABLE(VELTO_API_DECLARE_FORWARD, VELTO_API_DECLARE_SHARED, VELTO_API_DECLARE_CUSTOM,
                    VELTO_API_IGNORE, VELTO_API_DECLARE_LOCAL)
#undef VELTO_API_DECLARE_FORWARD
#undef VELTO_API_DECLARE_SHARED
#undef VELTO_API_DECLARE_CUSTOM
#undef VELTO_API_DECLARE_LOCAL
};

using iVeltoA = iVeltoT<char>;
using iVeltoW = iVeltoT<wchar_t>;

// Library entry point: a new wide interface over the runtime library found
// by bare name (when usedInExternalVeltoDLL) or in the folder dllNameHint;
// empty when no usable runtime is found.
std::shared_ptr<iVeltoW> createUnicodeInterface(bool usedInExternalVeltoDLL,
                                                const char* dllNameHint);

// Library entry points that hand out the interface of one family (wide,
// UTF-8, narrow text of the current locale) over the runtime found: built on
// the first call, cached and owned by the library until process exit (later
// calls return it without searching); null when no runtime is found. A 3.13
// runtime gives a 3.13 variant. Not for the module, which uses
// createUnicodeInterface.
iVeltoW* getUnicodeInterface(bool usedInExternalVeltoDLL, const char* dllSearchPath);
iVeltoA* getUTF8Interface(bool usedInExternalVeltoDLL, const char* dllSearchPath);
iVeltoA* getCCPInterface(bool usedInExternalVeltoDLL, const char* dllSearchPath);

// Why the calling thread's last runtime search (createUnicodeInterface or one
// of the cached getters) found no usable runtime: the loader's message for each
// library tried, in the order tried, and a note when the library found is of a
// generation the caller cannot use, joined by "; ". Empty when that search
// found a usable runtime or none has run on this thread.
std::string lastLoadFailure();

}  // namespace veltoifc_2_21
