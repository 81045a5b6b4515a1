// The locales the conversion tests run in, and an encoder written apart from
// iconv that says what a text must look like in each encoding.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace test_locales {

// Code units: bytes of narrow text, code points of wide text.
using Units = std::vector<std::uint32_t>;

enum class Encoding { Wide, Utf8, Locale };
enum class LocaleCharSet { Ascii, Utf8, Latin1 };

struct TestLocale {
    const char* name;        // for the test's name
    const char* localeName;  // as setlocale takes it
    LocaleCharSet charset;
    const char* charsetName;  // what the locale charset rule must give
};

inline const TestLocale kLocales[] = {
    {"C", "C", LocaleCharSet::Ascii, "ANSI_X3.4-1968"},
    {"Utf8", "C.UTF-8", LocaleCharSet::Utf8, "UTF-8"},
    {"Latin1", "en_US.ISO-8859-1", LocaleCharSet::Latin1, "ISO-8859-1"},
};

inline std::optional<Units> Encode(const std::u32string& text, Encoding encoding,
                                   LocaleCharSet locale) {
    Units units;
    const bool utf8 = encoding == Encoding::Utf8 ||
                      (encoding == Encoding::Locale && locale == LocaleCharSet::Utf8);
    for (char32_t c : text) {
        if (encoding == Encoding::Wide) {
            units.push_back(c);
        } else if (utf8) {
            if (c < 0x80) {
                units.push_back(c);
            } else if (c < 0x800) {
                units.insert(units.end(), {0xC0 | (c >> 6), 0x80 | (c & 0x3F)});
            } else if (c < 0x10000) {
                units.insert(units.end(),
                             {0xE0 | (c >> 12), 0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F)});
            } else {
                units.insert(units.end(), {0xF0 | (c >> 18), 0x80 | ((c >> 12) & 0x3F),
                                           0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F)});
            }
        } else {
            const char32_t limit = locale == LocaleCharSet::Latin1 ? 0x100 : 0x80;
            if (c >= limit) return std::nullopt;
            units.push_back(c);
        }
    }
    return units;
}

inline std::string Utf8Of(const std::u32string& text) {
    const Units units = *Encode(text, Encoding::Utf8, LocaleCharSet::Utf8);
    return std::string(units.begin(), units.end());
}

template <typename Char>
std::basic_string<Char> TextOf(const Units& units) {
    std::basic_string<Char> text;
    for (auto unit : units) text.push_back(static_cast<Char>(unit));
    return text;
}

template <typename Char>
Units UnitsOf(const std::basic_string<Char>& text) {
    Units units;
    for (Char c : text) units.push_back(static_cast<std::make_unsigned_t<Char>>(c));
    return units;
}

// Switches LC_CTYPE to the locale for one test and back to "C" after it, with
// "LANG" unset so that only the locale decides. The Latin-1 locale is made
// with localedef in a folder of the build tree (no root needed); the test is
// skipped where that cannot be done.
class LocaleTest : public ::testing::TestWithParam<TestLocale> {
protected:
    void SetUp() override {
        unsetenv("LANG");
        const TestLocale& locale = GetParam();
        if (locale.charset == LocaleCharSet::Latin1) {
            const std::filesystem::path folder = VELTOIFC_TEST_LOCALE_DIR;
            const auto made = folder / locale.localeName;
            if (!std::filesystem::exists(made) && !MakeLatin1(made)) {
                GTEST_SKIP() << "cannot make the locale " << locale.localeName;
            }
            setenv("LOCPATH", folder.c_str(), 1);
        }
        const char* set = std::setlocale(LC_CTYPE, locale.localeName);
        unsetenv("LOCPATH");
        if (set == nullptr) GTEST_SKIP() << "no locale " << locale.localeName;
    }
    void TearDown() override { std::setlocale(LC_CTYPE, "C"); }

    // Tests run in parallel processes: each makes the locale in a folder of
    // its own and moves it into place, so none reads a half-made one.
    static bool MakeLatin1(const std::filesystem::path& made) {
        std::filesystem::create_directories(made.parent_path());
        const auto own = made.string() + ".part" + std::to_string(getpid());
        const std::string command =
            "localedef -i en_US -f ISO-8859-1 '" + own + "' >/dev/null 2>&1";
        const bool ok = std::system(command.c_str()) == 0 && std::filesystem::exists(own);
        std::error_code error;
        if (ok) std::filesystem::rename(own, made, error);
        std::filesystem::remove_all(own, error);
        return std::filesystem::exists(made);
    }

    std::optional<Units> Encoded(const std::u32string& text, Encoding encoding) const {
        return Encode(text, encoding, GetParam().charset);
    }
};

inline std::string LocaleName(const ::testing::TestParamInfo<TestLocale>& info) {
    return info.param.name;
}

}  // namespace test_locales
