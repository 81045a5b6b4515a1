// Arrow failures become exceptions here, keeping Arrow's own message after the caller's words.
// The kind says whose fault it was: input Python passed in (RefusedValue) or Arrow's own
// failure while building (Runtime, code 0).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <arrow/result.h>
#include <arrow/status.h>

#include "velto_gateway/Error.h"

inline void throw_if_failed(const arrow::Status& status, std::string_view what,
                            velto_gateway::ErrorKind kind = velto_gateway::ErrorKind::Runtime) {
    if (!status.ok()) {
        throw velto_gateway::Error(kind, std::string(what) + ": " + status.ToString());
    }
}

template <typename T>
T value_or_throw(arrow::Result<T> result, std::string_view what,
                 velto_gateway::ErrorKind kind = velto_gateway::ErrorKind::Runtime) {
    throw_if_failed(result.status(), what, kind);
    return std::move(result).ValueUnsafe();
}
