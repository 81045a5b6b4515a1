// Arrow failures become exceptions here, keeping Arrow's own message after the caller's words.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <arrow/result.h>
#include <arrow/status.h>

inline void throw_if_failed(const arrow::Status& status, std::string_view what) {
    if (!status.ok()) {
        throw std::runtime_error(std::string(what) + ": " + status.ToString());
    }
}

template <typename T>
T value_or_throw(arrow::Result<T> result, std::string_view what) {
    throw_if_failed(result.status(), what);
    return std::move(result).ValueUnsafe();
}
