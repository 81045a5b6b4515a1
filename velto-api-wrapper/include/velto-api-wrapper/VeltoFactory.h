// The wrapper layer's converter between wide text (one wchar_t per code point, the form names
// and strings take to and from the runtime) and UTF-8. The runtime itself is reached only
// through the gateway that every wrapper object is made with.
#pragma once

#include <iostream>
#include <stdexcept>
#include <string>

#include <velto_gateway/Gateway.h>

class VeltoFactory {
public:
    using Interface = velto_gateway::Interface;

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

    VeltoFactory() = delete;
};

inline std::string ___convert(const std::wstring& txt) {
    return VeltoFactory::___convert(txt);
}

inline std::wstring ___convert(const std::string& txt) {
    return VeltoFactory::___convert(txt);
}
