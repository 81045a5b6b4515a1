// The nine implementations of iVeltoT, one per combination of the text the
// caller wants (wide, narrow text of the current locale, UTF-8) and the
// runtime found (3.13 with narrow text, 3.13 with wide text, 3.14). All are
// one class template generated from the operation table; a variant is fixed
// by four choices:
//
//   Caller   the interface's text
//   Velto    the runtime's text model: what ConvertToVelto produces and
//            whether VeltoIsUnicode holds
//   Dll      the text of the runtime's entry points (a 3.14 runtime exports
//            both, with the suffix "W" or "A")
//   Is314    whether the runtime is of generation 3.14: suffixed entry points
//            and an event-bus library beside it
//
// Where Caller and Dll differ, every text crossing a runtime call is
// converted (StringConversion.h); where Caller and Velto differ, the
// ConvertToVelto / ConvertFromVelto operations convert.
#pragma once

#include <veltoifc/Converters.h>
#include <veltoifc/DynamicLib.h>
#include <veltoifc/ImplHelpers.h>
#include <veltoifc/iFactoryManage.h>
#include <veltoifc/iVelto.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace veltoifc_2_21 {

enum class TextEncoding { Wide, Locale, Utf8 };

namespace detail {
template <TextEncoding Encoding>
using CharOf = std::conditional_t<Encoding == TextEncoding::Wide, wchar_t, char>;

// Stands for a converter where two sides use the same text.
struct NoConverter {};

template <TextEncoding From, TextEncoding To>
struct ConverterFor {
    using type = NoConverter;
};
#define VELTO_CONVERTER_FOR(Name, FromEncoding, ToEncoding)                     \
    template <>                                                                 \
    struct ConverterFor<TextEncoding::FromEncoding, TextEncoding::ToEncoding> { \
        using type = Name;                                                      \
    };
VELTO_CONVERTER_FOR(uni2ccp_t, Wide, Locale)
VELTO_CONVERTER_FOR(ccp2uni_t, Locale, Wide)
VELTO_CONVERTER_FOR(utf82ccp_t, Utf8, Locale)
VELTO_CONVERTER_FOR(ccp2utf8_t, Locale, Utf8)
VELTO_CONVERTER_FOR(utf82uni_t, Utf8, Wide)
VELTO_CONVERTER_FOR(uni2utf8_t, Wide, Utf8)
#undef VELTO_CONVERTER_FOR
}  // namespace detail

template <TextEncoding CallerText, TextEncoding VeltoText, TextEncoding DllText, bool Is314>
struct VariantKind {
    using Char = detail::CharOf<CallerText>;
    using DllChar = detail::CharOf<DllText>;
    using VeltoChar = detail::CharOf<VeltoText>;
    using ToVelto = typename detail::ConverterFor<CallerText, VeltoText>::type;
    using FromVelto = typename detail::ConverterFor<VeltoText, CallerText>::type;
    static constexpr bool kConverts = CallerText != VeltoText;
    static constexpr bool kMarshalsCalls = CallerText != DllText;
    static constexpr bool kIsUnicode = VeltoText == TextEncoding::Wide;
    static constexpr bool kHasEventBus = Is314;
    static constexpr const char* kTextSuffix =
        Is314 ? (DllText == TextEncoding::Wide ? "W" : "A") : "";
    // Calls are converted with the same converters as ConvertToVelto.
    static_assert(!kMarshalsCalls || DllText == VeltoText);
};

// Placeholders that mark, in a signature, what a converting variant must
// convert: text, String records and value records.
struct TextTag {};
struct StringTag {};
struct ValueTag {};

// The entry-point signature of every slot, over the given text, value and
// string types.
template <typename CharT, typename ValueT, typename StringT>
struct EntrySignatures {
    using Char = CharT;
    using Value = ValueT;
    using String = StringT;
#define VELTO_API_ENTRY_SIGNATURE(Operation, Fcn, Symbol, Suffix, Library, Ret, EntryParams, ...) \
    using Fcn = Ret(*) EntryParams;
    VELTO_API_TABLE(VELTO_API_ENTRY_SIGNATURE, VELTO_API_IGNORE, VELTO_API_ENTRY_SIGNATURE,
                    VELTO_API_IGNORE, VELTO_API_IGNORE)
#undef VELTO_API_ENTRY_SIGNATURE
};

enum class ValueFlow { Input, Output };

template <typename Kind>
class iVeltoVariant : public iVeltoT<typename Kind::Char>, public iFactoryManage {
public:
    using Char = typename Kind::Char;
    using Value = VeltoValueType<Char>;
    using String = VeltoStringType<Char>;
    using DllCharType = typename Kind::DllChar;
    using DllValueType = VeltoValueType<DllCharType>;
    using DllStringType = VeltoStringType<DllCharType>;

    // Opens the runtime library and, for a 3.14 runtime, the event-bus
    // library beside it; either may fail to open, which only makes the
    // operations bound to it fail when called. A 3.14 variant throws
    // std::runtime_error "libvelto not found" when dllName names no runtime
    // library.
    explicit iVeltoVariant(const char* dllName);
    ~iVeltoVariant() override = default;

    VELTO_API_DECLARE_OVERRIDES

private:
    using ToVelto = typename Kind::ToVelto;
    using FromVelto = typename Kind::FromVelto;
    using TagEntries = EntrySignatures<TextTag, ValueTag, StringTag>;
    using DllEntries = EntrySignatures<DllCharType, DllValueType, DllStringType>;

    template <ALL_VELTO_API_FUNCTIONS Fcn, typename Fn>
    Fn Entry();
    template <ALL_VELTO_API_FUNCTIONS Fcn, typename TagFn, typename DllFn, typename... Args>
    auto Forward(Args... args);
    template <ALL_VELTO_API_FUNCTIONS Fcn, typename DllFn, typename TagRet, typename... Tags,
              typename... Args>
    auto ForwardConverted(TagRet (*)(Tags...), Args... args);
    template <ALL_VELTO_API_FUNCTIONS Fcn, ValueFlow Flow, typename DllFn, typename... Args>
    int ForwardValueS(Args... args);
    template <ALL_VELTO_API_FUNCTIONS Fcn>
    const Char* CallFunctionAndReturnString(const DllCharType* returned);

    veltoifc_Common::DynamicLib m_Library;
    veltoifc_Common::DynamicLib m_DLLEventBus;
    std::vector<void*> m_Fcn;
    [[no_unique_address]] ToVelto m_ConvertToVelto;
    [[no_unique_address]] FromVelto m_ConvertFromVelto;
};

// The variants: name, Caller, Velto, Dll, Is314.
// clang-format off
#define VELTO_VARIANTS(X) \
    X(iVeltoW_uni_313asc,  Wide,   Locale, Locale, false) \
    X(iVeltoW_uni_313uni,  Wide,   Wide,   Wide,   false) \
    X(iVeltoW_uni_314,     Wide,   Wide,   Wide,   true) \
    X(iVeltoA_CCP_313asc,  Locale, Locale, Locale, false) \
    X(iVeltoA_CCP_313uni,  Locale, Wide,   Wide,   false) \
    X(iVeltoA_CCP_314,     Locale, Wide,   Locale, true) \
    X(iVeltoA_UTF8_313asc, Utf8,   Locale, Locale, false) \
    X(iVeltoA_UTF8_313uni, Utf8,   Wide,   Wide,   false) \
    X(iVeltoA_UTF8_314,    Utf8,   Wide,   Wide,   true)
// clang-format on

#define VELTO_VARIANT_KIND(Caller, Velto, Dll, Is314) \
    VariantKind<TextEncoding::Caller, TextEncoding::Velto, TextEncoding::Dll, Is314>

// Each variant class, and its creation function: a new object that the
// caller releases with Delete().
#define VELTO_VARIANT_DECLARE(Name, Caller, Velto, Dll, Is314)                               \
    class Name final : public iVeltoVariant<VELTO_VARIANT_KIND(Caller, Velto, Dll, Is314)> { \
    public:                                                                                  \
        using iVeltoVariant::iVeltoVariant;                                                  \
    };                                                                                       \
    Name* Create##Name(const char* dllName);
VELTO_VARIANTS(VELTO_VARIANT_DECLARE)
#undef VELTO_VARIANT_DECLARE

// The object and its reference count share one allocation.
std::shared_ptr<iVeltoT<wchar_t>> CreateSharedVeltoW_uni_314(const char* dllName);

}  // namespace veltoifc_2_21
