// The exception raised when a runtime call of the connection reports a failure: the road's
// one error, of kind Runtime, shown as "Error code: N, message: text".
#pragma once

#include <string>

#include "velto_gateway/Error.h"

class velto_exception : public velto_gateway::Error {
public:
    // The runtime's message is stored as UTF-8; code points that have no UTF-8 form are dropped.
    velto_exception(int error_code, const std::wstring& runtime_message);

    int error_code() const noexcept { return code(); }
};
