// Process-wide holder of the runtime interface used by every wrapper object, and the module's
// single converter between wide text (one wchar_t per code point) and UTF-8.
#pragma once

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <velto_gateway/Gateway.h>
#include <veltoifc/iVelto.h>

class VeltoFactory {
public:
    using Interface = veltoifc_2_21::iVeltoT<wchar_t>;

    // The interface of the most recently initialised connection; empty until the first setVelto.
    static inline std::shared_ptr<Interface> instance;

    static std::string ___convert(const std::wstring& txt) {
        try {
            return velto_gateway::to_utf8(txt);
        } catch (const std::range_error&) {
            // Written through the narrow stream: a wide write would switch the C library's
            // stderr to wide orientation, after which every narrow message there is dropped.
            std::cerr << "Error converting string '" << printableUtf8(txt) << "' to UTF-8"
                      << std::endl;
            throw;
        }
    }

    static std::wstring ___convert(const std::string& txt) {
        try {
            return velto_gateway::from_utf8(txt);
        } catch (const std::range_error&) {
            std::cerr << "Error converting string '" << txt << "' to UTF-16" << std::endl;
            throw;
        }
    }

    // UTF-8 form of txt for a diagnostic, with every character that has none shown as '?'.
    static std::string printableUtf8(const std::wstring& txt) {
        return velto_gateway::printable_utf8(txt);
    }

public:
    static std::shared_ptr<Interface> getVelto() { return instance; }

    static void setVelto(std::shared_ptr<Interface>& velto) { instance = velto; }

    VeltoFactory() = delete;
};

// The interface every wrapper object calls: during a call of a connection, that connection's,
// through its gateway (a connection closed meanwhile raises "The VeltoAPI connection is
// closed"); outside calls, the held interface. Takes no ownership and never creates an
// interface. The arguments exist for callers written against a loader that could pick a
// library.
inline VeltoFactory::Interface* getVelto(bool /*usedInExternalVeltoDLL*/ = false,
                                         const char* /*dllNameHint*/ = nullptr) {
    if (velto_gateway::Gateway* gateway = velto_gateway::Gateway::in_call()) {
        return &gateway->runtime();
    }
    return VeltoFactory::getVelto().get();
}

// As getVelto, but null instead of raising: for destructors, which must not raise.
inline VeltoFactory::Interface* getVeltoOrNull() noexcept {
    if (velto_gateway::Gateway* gateway = velto_gateway::Gateway::in_call()) {
        return gateway->runtime_or_null();
    }
    return VeltoFactory::getVelto().get();
}

inline std::string ___convert(const std::wstring& txt) {
    return VeltoFactory::___convert(txt);
}

inline std::wstring ___convert(const std::string& txt) {
    return VeltoFactory::___convert(txt);
}

// A runtime call of this layer that failed, with the runtime's code: the road's one error, of
// kind Runtime, shown in the connection's form "Error code: N, message: text".
class VeltoRuntimeError : public velto_gateway::Error {
public:
    VeltoRuntimeError(int code, const std::wstring& message)
        : velto_gateway::Error(code, VeltoFactory::printableUtf8(message)) {}
};

// The runtime's last error into code and message. False when the question itself is refused:
// code and message then tell why, as a second question finds it (the refusal is the runtime's
// last error by then).
inline bool VeltoQueryLastError(int& code, std::wstring& message) {
    return velto_gateway::query_last_error(*getVelto(false, nullptr), code, message);
}

// The runtime's last error, as the exception that reports it.
inline VeltoRuntimeError VeltoLastError() {
    int code = 0;
    std::wstring message;
    VeltoQueryLastError(code, message);
    return VeltoRuntimeError(code, message);
}

// Returns when status is the runtime's success (1); otherwise raises its last error.
inline void VeltoCheck(int status) {
    if (status != 1) throw VeltoLastError();
}
