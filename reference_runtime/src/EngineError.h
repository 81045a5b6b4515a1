// Failures inside the engine travel as EngineError up to the exported entry points, which turn
// them into a status of 0 and the text that APILastError reports.
#pragma once

#include <exception>
#include <string>

#include <veltoifc/VeltoCodes.h>

namespace velto_reference {

// The runtime's codes are the ones the module knows, listed once in VeltoCodes.h.
using velto_codes::ErrorCode;
using enum velto_codes::ErrorCode;

// Messages are wide because they quote model names, which are wide inside the runtime.
class EngineError : public std::exception {
public:
    EngineError(int code, std::wstring message) : m_code(code), m_message(std::move(message)) {}
    int code() const { return m_code; }
    const std::wstring& message() const { return m_message; }
    const char* what() const noexcept override { return "velto reference runtime error"; }

private:
    int m_code;
    std::wstring m_message;
};

[[noreturn]] inline void fail(int code, std::wstring message) {
    throw EngineError(code, std::move(message));
}

}  // namespace velto_reference
