// The one error of the road to the runtime: what failed (a kind that callers act on), the
// runtime's code (0 for a check of our own) and the message, UTF-8. Python gets one exception
// class per kind, each deriving from the type a caller of the module already catches.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace velto_gateway {

enum class ErrorKind {
    Runtime,            // the runtime refused a call
    Closed,             // the connection is closed, or was closed during the call
    NestedCall,         // a call on a connection while another of its calls is in progress
    RefusedValue,       // input the model cannot take (a value, a key, a column, a tuple)
    UnknownIdentifier,  // no identifier, set or procedure of that name
    UnknownElement,     // an element name, number or date the set does not hold
    PutBackFailed,      // a refused write could not be put back: data may be incomplete
    OutOfRange,         // a refused value: a number beyond what its target can hold
    Interrupted,        // a signal (Ctrl-C) stopped the call between two batches
};

class Error : public std::runtime_error {
public:
    // A refusal of the runtime: shown as "Error code: N, message: text".
    Error(int code, std::string message, ErrorKind kind = ErrorKind::Runtime)
        : std::runtime_error("Error code: " + std::to_string(code) + ", message: " + message),
          m_kind(kind),
          m_code(code),
          m_message(std::move(message)),
          m_runtime_form(true) {}

    // A check of our own: shown as its text alone, with code 0.
    Error(ErrorKind kind, std::string message)
        : std::runtime_error(message), m_kind(kind), m_code(0), m_message(std::move(message)) {}

    // With the error that led to this one, for Python to chain as its cause: a failed put-back
    // carries the refusal that made the put-back necessary.
    Error(int code, std::string message, ErrorKind kind, std::exception_ptr cause)
        : Error(code, std::move(message), kind) {
        m_cause = std::move(cause);
    }
    // A failure while handling an earlier one, without a runtime code of its own.
    Error(ErrorKind kind, std::string message, std::exception_ptr cause)
        : Error(kind, std::move(message)) {
        m_cause = std::move(cause);
    }

    // This error with message in place of its message: the same kind, code, form ("Error code"
    // for a refusal of the runtime) and cause. For adding where the error happened.
    Error with_message(std::string message) const {
        Error changed = m_runtime_form ? Error(m_code, std::move(message), m_kind)
                                       : Error(m_kind, std::move(message));
        changed.m_cause = m_cause;
        return changed;
    }

    ErrorKind kind() const noexcept { return m_kind; }
    int code() const noexcept { return m_code; }
    const std::string& message() const noexcept { return m_message; }
    // The error this one follows from; null when there is none.
    const std::exception_ptr& cause() const noexcept { return m_cause; }

private:
    ErrorKind m_kind;
    int m_code;
    std::string m_message;
    bool m_runtime_form = false;
    std::exception_ptr m_cause;
};

}  // namespace velto_gateway
