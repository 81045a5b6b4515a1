// Failures inside the engine travel as EngineError up to the exported entry points, which turn
// them into a status of 0 and the text that APILastError reports.
#pragma once

#include <exception>
#include <string>

#include <veltoifc/VeltoCodes.h>

namespace velto_reference {

// Every code the runtime reports; docs/reference-runtime.md lists when each occurs.
enum ErrorCode : int {
    BadArgument = 1,           // null pointer, negative count, capacity below 1
    ProjectFileMissing = 101,  // project file cannot be read
    ProjectFileInvalidJson = 102,
    ProjectModelInvalid = 103,  // a node, name, reference or value of the project is wrong
    ProcedureParseError = 104,
    UnknownOption = 105,        // project command line holds an option the runtime does not know
    ProjectStateError = 106,    // a project is already open, or none is open
    UnknownHandle = 120,        // identifier or set handle unknown or deleted
    UnknownIdentifier = 121,    // no identifier of that name
    WrongIdentifierKind = 122,  // operation not meaningful for this kind of identifier
    WrongDimension = 123,       // tuple missing for a non-scalar identifier
    OutsideDomain = velto_codes::OutsideDomain,  // a tuple element outside the domain
    InvalidValue = velto_codes::InvalidValue,    // a value the identifier cannot hold
    NoMoreValues = velto_codes::NoMoreValues,    // iteration ended, or no value at the tuple
    UnknownElement = 164,        // element name, number, ordinal or date not in the set
    ElementNotInSuperset = 165,  // a subset element must first be an element of its superset
    UnknownProcedure = 170,      // procedure name or handle unknown
    ProcedureFailed = 171,       // the body failed while running
    UnknownNode = velto_codes::UnknownNode,  // model-editor node handle unknown
    UnknownAttribute = 203,                  // the node has no attribute of that number
    ReadOnlyAttribute = 204,  // the attribute is derived from the model and cannot be set
    UnknownType = 205,        // no model-editor node type of that number
    OutOfMemory = 901,
    InternalError = 902,  // an unexpected failure inside the runtime
    NotSupported = 900,   // the operation exists but the reference runtime does not offer it
};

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
