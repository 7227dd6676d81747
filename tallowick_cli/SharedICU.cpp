// ICU, opened when the tool first needs it, not at every start: the Kit
// reaches ICU through its C functions (case mapping, character properties,
// grapheme clusters, the check that a field pattern compiles), which are
// defined here, each looking up its namesake in Debian's shared ICU on its
// first call. Linked into the tool, ICU's code would bring its locale
// tables and their pointers, some 46 KB that the loader relocates, one
// copied page after another, at every start, though most commands meet only
// ASCII text and no pattern. The definitions are hidden (U_EXPORT, which
// ICU's headers would make visible, is defined empty): ICU, once open, calls
// its own functions, never these.

#define U_EXPORT
#define U_SHOW_CPLUSPLUS_API 0
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "tallowick_cli/SharedLibrary.hpp"

// ICU's names carry its major version ("u_charType_72"), as the library
// exports them.
#define TALLOWICK_ICU_NAME(name) #name "_" U_ICU_VERSION_SHORT

namespace {

constexpr const char* common = "libicuuc.so." U_ICU_VERSION_SHORT;
constexpr const char* i18n = "libicui18n.so." U_ICU_VERSION_SHORT;

}  // namespace

#pragma GCC visibility push(hidden)
extern "C" {

UChar* u_strFromUTF8WithSub(UChar* dest, int32_t destCapacity, int32_t* pDestLength, const char* src,
                            int32_t srcLength, UChar32 subchar, int32_t* pNumSubstitutions, UErrorCode* pErrorCode)
{
    static auto* const function =
        tallowick::cli::sharedFunction<decltype(u_strFromUTF8WithSub)>(common, TALLOWICK_ICU_NAME(u_strFromUTF8WithSub));
    return function(dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions, pErrorCode);
}

char* u_strToUTF8WithSub(char* dest, int32_t destCapacity, int32_t* pDestLength, const UChar* src, int32_t srcLength,
                         UChar32 subchar, int32_t* pNumSubstitutions, UErrorCode* pErrorCode)
{
    static auto* const function =
        tallowick::cli::sharedFunction<decltype(u_strToUTF8WithSub)>(common, TALLOWICK_ICU_NAME(u_strToUTF8WithSub));
    return function(dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions, pErrorCode);
}

int32_t u_strToLower(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength, const char* locale,
                     UErrorCode* pErrorCode)
{
    static auto* const function =
        tallowick::cli::sharedFunction<decltype(u_strToLower)>(common, TALLOWICK_ICU_NAME(u_strToLower));
    return function(dest, destCapacity, src, srcLength, locale, pErrorCode);
}

int32_t u_strToUpper(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength, const char* locale,
                     UErrorCode* pErrorCode)
{
    static auto* const function =
        tallowick::cli::sharedFunction<decltype(u_strToUpper)>(common, TALLOWICK_ICU_NAME(u_strToUpper));
    return function(dest, destCapacity, src, srcLength, locale, pErrorCode);
}

UBool u_isUWhiteSpace(UChar32 c)
{
    static auto* const function =
        tallowick::cli::sharedFunction<decltype(u_isUWhiteSpace)>(common, TALLOWICK_ICU_NAME(u_isUWhiteSpace));
    return function(c);
}

int8_t u_charType(UChar32 c)
{
    static auto* const function =
        tallowick::cli::sharedFunction<decltype(u_charType)>(common, TALLOWICK_ICU_NAME(u_charType));
    return function(c);
}

UBool u_hasBinaryProperty(UChar32 c, UProperty which)
{
    static auto* const function =
        tallowick::cli::sharedFunction<decltype(u_hasBinaryProperty)>(common, TALLOWICK_ICU_NAME(u_hasBinaryProperty));
    return function(c, which);
}

int32_t u_getIntPropertyValue(UChar32 c, UProperty which)
{
    static auto* const function = tallowick::cli::sharedFunction<decltype(u_getIntPropertyValue)>(
        common, TALLOWICK_ICU_NAME(u_getIntPropertyValue));
    return function(c, which);
}

UChar32 utf8_prevCharSafeBody(const uint8_t* s, int32_t start, int32_t* pi, UChar32 c, UBool strict)
{
    static auto* const function = tallowick::cli::sharedFunction<decltype(utf8_prevCharSafeBody)>(
        common, TALLOWICK_ICU_NAME(utf8_prevCharSafeBody));
    return function(s, start, pi, c, strict);
}

UBreakIterator* ubrk_open(UBreakIteratorType type, const char* locale, const UChar* text, int32_t textLength,
                          UErrorCode* status)
{
    static auto* const function = tallowick::cli::sharedFunction<decltype(ubrk_open)>(common, TALLOWICK_ICU_NAME(ubrk_open));
    return function(type, locale, text, textLength, status);
}

int32_t ubrk_first(UBreakIterator* bi)
{
    static auto* const function = tallowick::cli::sharedFunction<decltype(ubrk_first)>(common, TALLOWICK_ICU_NAME(ubrk_first));
    return function(bi);
}

int32_t ubrk_next(UBreakIterator* bi)
{
    static auto* const function = tallowick::cli::sharedFunction<decltype(ubrk_next)>(common, TALLOWICK_ICU_NAME(ubrk_next));
    return function(bi);
}

void ubrk_close(UBreakIterator* bi)
{
    static auto* const function = tallowick::cli::sharedFunction<decltype(ubrk_close)>(common, TALLOWICK_ICU_NAME(ubrk_close));
    function(bi);
}

URegularExpression* uregex_open(const UChar* pattern, int32_t patternLength, uint32_t flags, UParseError* pe,
                                UErrorCode* status)
{
    static auto* const function = tallowick::cli::sharedFunction<decltype(uregex_open)>(i18n, TALLOWICK_ICU_NAME(uregex_open));
    return function(pattern, patternLength, flags, pe, status);
}

void uregex_close(URegularExpression* regexp)
{
    static auto* const function = tallowick::cli::sharedFunction<decltype(uregex_close)>(i18n, TALLOWICK_ICU_NAME(uregex_close));
    function(regexp);
}

}  // extern "C"
#pragma GCC visibility pop
