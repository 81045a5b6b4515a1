/*
 * Carries a runtime error code and its message, as UTF-8, into the gateway's Error.
 */
#include "velto_api_py/velto_exception.h"

#include <boost/locale/encoding_utf.hpp>

// With skip, malformed characters are dropped rather than raising a conversion error here.
velto_exception::velto_exception(int error_code, const std::wstring& runtime_message)
    : velto_gateway::Error(error_code, boost::locale::conv::utf_to_utf<char>(
                                           runtime_message, boost::locale::conv::skip)) {}
