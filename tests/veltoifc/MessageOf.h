// The message of the exception a call raises, or "" when it raises none.
#pragma once

#include <string>

template <typename Exception, typename Call>
std::string MessageOf(Call call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}
