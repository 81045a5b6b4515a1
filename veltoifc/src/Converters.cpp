/*
 * Gives the current locale's character set by value, empty when none is found.
 */
#include <veltoifc/Converters.h>

namespace veltoifc_2_21 {

std::string CurrentLocaleCharSet() {
    std::string charset;
    veltoifc_Common::CharSetConverter::getCurrentLocaleCharSet(charset);
    return charset;
}

}  // namespace veltoifc_2_21
