// One data point of an identifier: a tuple of element numbers and one value in the runtime's
// value representation, with the conversions between storage types that the data exchange needs.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <velto-api-wrapper/VeltoFactory.h>
#include <veltoifc/VeltoCodes.h>

using VeltoValue = veltoifc_2_21::VeltoValueType<wchar_t>;
using VeltoString = veltoifc_2_21::VeltoStringType<wchar_t>;

// The runtime's value cell with a 64-bit integer view: integer and binary values are kept as
// 64-bit integers in this layer and reach the runtime through the same bytes.
union VeltoValueTypeExt {
    VeltoValue VeltoVal;
    int64_t Int64;
};
typedef VeltoValueTypeExt VeltoValueExt;
static_assert(sizeof(VeltoValueExt) == sizeof(VeltoValue));

// Maps an element name to its normalised form before it is compared or shown.
class VeltoNormalizer {
public:
    virtual ~VeltoNormalizer() = default;
    virtual std::wstring Normalize(const std::wstring& name) = 0;
};
using NormalizerPtr = VeltoNormalizer*;

inline constexpr int VeltoMinStringSize = 1024;
inline constexpr int VeltoMaxStringSize = 1048576;

// Every string capacity of this layer passes through here: at least 1 Ki, at most 1 Mi chars.
inline int LimitStringSize(int x) {
    return x < VeltoMinStringSize ? VeltoMinStringSize : std::min(x, VeltoMaxStringSize);
}

// Copies at most n - 1 characters of orig and a terminating null; characters are widened
// plainly (a char is sign-extended). Nothing is written when n < 1.
template <typename To, typename From>
To* ___stringncpy(To* dest, const From* orig, int n) {
    if (n < 1) return dest;
    int i = 0;
    for (; i < n - 1 && orig[i] != From(0); ++i) dest[i] = static_cast<To>(orig[i]);
    dest[i] = To(0);
    return dest;
}

inline wchar_t* ___wcsncpy(wchar_t* dest, const wchar_t* orig, int n) {
    return ___stringncpy<wchar_t, wchar_t>(dest, orig, n);
}

namespace velto_wrapper_detail {

// Parses txt completely with parse (std::stoi or std::stod); "true" and "false" stand for 1 and
// 0 where parsing fails; any other unparsable or partly parsed text is an error.
template <typename Number, typename Parse>
Number ParseWholeText(const std::wstring& txt, Parse parse, const char* kind) {
    Number result = 0;
    size_t consumed = 0;
    try {
        result = parse(txt, &consumed);
    } catch (const std::logic_error&) {  // invalid_argument and out_of_range
        if (txt == L"true") {
            result = 1;
            consumed = txt.size();
        } else if (txt == L"false") {
            result = 0;
            consumed = txt.size();
        } else {
            result = 0;
            consumed = 0;
        }
    }
    if (consumed != txt.size()) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   "String value '" + ___convert(txt) +
                                       "' contains invalid characters for conversion to " + kind);
    }
    return result;
}

}  // namespace velto_wrapper_detail

inline int ___convertToInt(const std::wstring& txt) {
    return velto_wrapper_detail::ParseWholeText<int>(
        txt, [](const std::wstring& t, size_t* pos) { return std::stoi(t, pos); }, "int");
}

inline double ___convertToDouble(const std::wstring& txt) {
    return velto_wrapper_detail::ParseWholeText<double>(
        txt, [](const std::wstring& t, size_t* pos) { return std::stod(t, pos); }, "double");
}

class VeltoVariant {
public:
    static constexpr int MaxDimension = veltoifc_2_21::MaxDimension;

    VeltoVariant(VeltoStorageType storage, int size, int dimension)
        : m_storage(storage), m_dimension(static_cast<size_t>(dimension)) {
        setStringSize(size);
    }

    // Uses a caller-owned buffer of initSize characters (not limited); the caller keeps it alive.
    VeltoVariant(wchar_t* initBuf, int initSize) : m_storage(VeltoStorageType::String) {
        Init(initBuf, initSize);
    }

    // Buffers point into the record itself, so a copy would alias the original.
    VeltoVariant(const VeltoVariant&) = delete;
    VeltoVariant& operator=(const VeltoVariant&) = delete;

    void Init(wchar_t* initBuf, int initSize) {
        if (initBuf == nullptr) {
            setStringSize(initSize);
            return;
        }
        m_bufPtr = initBuf;
        m_bufSize = initSize;
        m_ownsBuffer = false;
        val.VeltoVal.String.Length = initSize;
        val.VeltoVal.String.buf = initBuf;
    }

    void setStringSize(int size) {
        m_bufSize = LimitStringSize(size);
        m_internalBuf.assign(static_cast<size_t>(m_bufSize), L'\0');
        m_bufPtr = m_internalBuf.data();
        m_ownsBuffer = true;
        resetAsValue();
    }

    VeltoValueExt* resetAsValue() {
        if (m_storage == VeltoStorageType::String) {
            val.VeltoVal.String.buf = m_bufPtr;
            if (m_bufPtr != nullptr && m_bufSize > 0) m_bufPtr[0] = L'\0';
            val.VeltoVal.String.Length = m_bufSize;
            m_string.clear();
        } else {
            val.Int64 = 0;
        }
        return &val;
    }

    VeltoString* resetAsString() { return &resetAsValue()->VeltoVal.String; }

    VeltoVariant& reset() {
        resetAsValue();
        return *this;
    }

    int* tuple() { return m_tuple; }
    const int* tuple() const { return m_tuple; }
    int& tuple(size_t i) { return m_tuple[i]; }
    int& operator[](size_t i) { return m_tuple[i]; }
    void setTuple(size_t i, int el) { m_tuple[i] = el; }
    VeltoStorageType& StorageType() { return m_storage; }
    int StringSize() const { return m_bufSize; }
    size_t& Dimension() { return m_dimension; }

    VeltoVariant& setAsValue(int64_t n) {
        storeNumber(val, m_storage, n);
        return *this;
    }

    VeltoVariant& setAsValue(double d) {
        storeNumber(val, m_storage, d);
        return *this;
    }

    // s is UTF-8.
    VeltoVariant& setAsValue(const std::string& s) {
        switch (m_storage) {
            case VeltoStorageType::Double:
                val.VeltoVal.Double = ___convertToDouble(___convert(s));
                break;
            case VeltoStorageType::Int:
                val.Int64 = ___convertToInt(___convert(s));
                break;
            case VeltoStorageType::Binary:
                val.Int64 = s.empty() ? 0 : 1;
                break;
            case VeltoStorageType::String: {
                std::wstring wide = ___convert(s);
                m_string = s;
                storeText(val, wide.c_str());
                break;
            }
            case VeltoStorageType::Handle:
                break;
        }
        return *this;
    }

    VeltoVariant& setAsInt(int64_t n) {
        if (m_storage == VeltoStorageType::Double) {
            val.VeltoVal.Double = static_cast<double>(n);
        } else {
            val.Int64 = n;
            m_storage = VeltoStorageType::Int;
        }
        return *this;
    }

    int asInt() const {
        if (m_storage == VeltoStorageType::Double)
            return static_cast<int>(std::lround(val.VeltoVal.Double));
        return static_cast<int>(val.Int64);
    }

    // Binary values are kept as integers too, so both integer storages read the integer view.
    double asDouble(int /*precision*/ = 0) const {
        return isIntegerStorage(m_storage) ? static_cast<double>(val.Int64) : val.VeltoVal.Double;
    }

    const wchar_t* asString(NormalizerPtr /*normalizer*/ = nullptr) const {
        return m_storage == VeltoStorageType::String ? val.VeltoVal.String.buf : nullptr;
    }

    const std::string& asStringA() {
        if (m_storage != VeltoStorageType::String) return emptyString();
        const wchar_t* text = val.VeltoVal.String.buf;
        m_string = text != nullptr ? ___convert(std::wstring(text)) : std::string();
        return m_string;
    }

    VeltoValueExt& asValue() { return val; }
    const VeltoValueExt& asValue() const { return val; }

    // Stores a whole text of any length (the own buffer grows; a caller's buffer that is too
    // small throws std::length_error, as setAsValue does).
    VeltoVariant& setAsText(std::wstring_view text) {
        reserveText(text.size());
        std::copy(text.begin(), text.end(), m_bufPtr);
        m_bufPtr[text.size()] = L'\0';
        val.VeltoVal.String.buf = m_bufPtr;
        val.VeltoVal.String.Length = static_cast<int>(text.size());
        return *this;
    }

    // val converted to storageType into convertedVal; the record itself is not changed.
    VeltoValueExt& asConvertedValue(VeltoStorageType storageType) {
        if (storageType == VeltoStorageType::Handle || m_storage == VeltoStorageType::Handle) {
            return convertedVal;
        }
        if (isIntegerStorage(m_storage)) {
            storeNumber(convertedVal, storageType, val.Int64);
        } else if (m_storage == VeltoStorageType::String) {
            const wchar_t* text = val.VeltoVal.String.buf;
            switch (storageType) {
                case VeltoStorageType::Int:
                    convertedVal.Int64 = ___convertToInt(textOf(text));
                    break;
                case VeltoStorageType::Binary:
                    convertedVal.Int64 = text != nullptr ? 1 : 0;
                    break;
                case VeltoStorageType::Double:
                    convertedVal.VeltoVal.Double = ___convertToDouble(textOf(text));
                    break;
                default:
                    convertedVal.VeltoVal.String = val.VeltoVal.String;
                    break;
            }
        } else {  // Double
            storeNumber(convertedVal, storageType, val.VeltoVal.Double);
        }
        return convertedVal;
    }

    int64_t asConvertedInt() { return asConvertedValue(VeltoStorageType::Int).Int64; }
    double asConvertedDouble() {
        return asConvertedValue(VeltoStorageType::Double).VeltoVal.Double;
    }

    // The tuple and the value are open to the code that fills records from table cells.
    int m_tuple[MaxDimension] = {};
    VeltoValueExt val{};
    VeltoValueExt convertedVal{};

    // Negative when this record comes first. Positions below LBVector.size() only test whether
    // this tuple exceeds the bound there; later positions compare with other.
    int comparePartialTuplesWithLBVector(const VeltoVariant* other,
                                         const std::vector<int>& LBVector) const {
        for (size_t i = 0; i < m_dimension; ++i) {
            if (i < LBVector.size()) {
                if (m_tuple[i] > LBVector[i]) return 1;
                continue;
            }
            if (other == nullptr) return -1;
            if (m_tuple[i] != other->m_tuple[i]) return m_tuple[i] - other->m_tuple[i];
        }
        return other != nullptr ? 0 : -1;
    }

private:
    static bool isIntegerStorage(VeltoStorageType s) {
        return s == VeltoStorageType::Int || s == VeltoStorageType::Binary;
    }

    static std::wstring textOf(const wchar_t* text) {
        return text != nullptr ? std::wstring(text) : std::wstring();
    }

    // "%lld" text of an integer (at most 31 characters), "%g" text of a double (at most 63).
    static std::string formatNumber(int64_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(n));
        return text;
    }

    static std::string formatNumber(double d) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", d);
        return text;
    }

    // Stores the number n into target as storage type storage: the one rule by which both
    // setAsValue and asConvertedValue turn integers and doubles into each storage type.
    template <typename Number>
    void storeNumber(VeltoValueExt& target, VeltoStorageType storage, Number n) {
        constexpr bool isDouble = std::is_same_v<Number, double>;
        switch (storage) {
            case VeltoStorageType::Double:
                target.VeltoVal.Double = static_cast<double>(n);
                break;
            case VeltoStorageType::Int:
                if constexpr (isDouble) {
                    target.Int64 = std::llround(n);
                } else {
                    target.Int64 = n;
                }
                break;
            case VeltoStorageType::Binary:
                target.Int64 = n != 0 ? 1 : 0;  // a NaN counts as not 0
                break;
            case VeltoStorageType::String:
                storeText(target, formatNumber(n).c_str());
                break;
            case VeltoStorageType::Handle:
                break;
        }
    }

    // Puts text into the record's string buffer and makes target's String member describe it,
    // Length being the number of characters stored. An own buffer grows to fit the text; a
    // caller's buffer that is too small refuses it (a cut text would be stored as if whole).
    template <typename Char>
    void storeText(VeltoValueExt& target, const Char* text) {
        const size_t length = std::char_traits<Char>::length(text);
        reserveText(length);
        ___stringncpy(m_bufPtr, text, m_bufSize);
        target.VeltoVal.String.buf = m_bufPtr;
        target.VeltoVal.String.Length = static_cast<int>(length);
    }

    // Makes room for length characters and a null.
    void reserveText(size_t length) {
        if (length < static_cast<size_t>(m_bufSize)) return;
        if (length >= static_cast<size_t>(INT_MAX)) {
            throw std::length_error("Text of " + std::to_string(length) +
                                    " characters is too long for a value record");
        }
        if (!m_ownsBuffer) {
            throw std::length_error("Text of " + std::to_string(length) +
                                    " characters does not fit a buffer of " +
                                    std::to_string(m_bufSize) + " characters");
        }
        m_internalBuf.resize(length + 1, L'\0');
        m_bufPtr = m_internalBuf.data();
        m_bufSize = static_cast<int>(length + 1);
    }

    static const std::string& emptyString() {
        static const std::string empty;
        return empty;
    }

    std::wstring m_internalBuf;
    VeltoStorageType m_storage = VeltoStorageType::String;
    wchar_t* m_bufPtr = nullptr;
    int m_bufSize = 0;
    bool m_ownsBuffer = true;
    size_t m_dimension = 0;
    std::wstring m_normalizedString;
    std::string m_string;
};
