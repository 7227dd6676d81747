/*
 * Case mapping, white-space tests and code-point counting on UTF-8 text. ASCII-only text takes
 * byte-wise fast paths. Other text goes through ICU, either converted to UTF-16 for its
 * case-mapping calls and back, or walked code point by code point with U8_NEXT. There an
 * ill-formed sequence arrives as a negative code point and is never taken for white space.
 */
#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/Model/UTF16.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace tallowick {
namespace {

// The whole text mapped by u_strToLower or u_strToUpper with the root
// locale (""), as icu::UnicodeString maps it.
using CaseMapping = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*, UErrorCode*);

std::string caseMapped(std::string_view text, CaseMapping map)
{
    const std::u16string in = utf16(text);
    const auto inLength = static_cast<std::int32_t>(in.size());
    // Starts with room for as many units as the input; case mapping can lengthen text
    // (upper-casing "ß" gives "SS"), which the overflow retry below handles.
    std::u16string out(in.size(), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = map(out.data(), static_cast<std::int32_t>(out.size()), in.data(), inLength, "", &status);
    // On overflow ICU reports the length it needs, so a second call into a buffer of exactly that
    // size completes the mapping.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = map(out.data(), length, in.data(), inLength, "", &status);
    }
    // A failed mapping yields an empty string rather than the unmapped text.
    if (U_FAILURE(status))
        return {};
    out.resize(static_cast<std::size_t>(length));
    return utf8(out);
}

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char asciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The ASCII members of White_Space: tab, line feed, vertical tab, form feed,
// carriage return and space.
bool isASCIIWhiteSpace(char c)
{
    // Tab to carriage return are the contiguous codes 9 to 13, so one range test covers five of
    // the six.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Calls f(start, end, codePoint) for every code point; an ill-formed
// sequence gives a negative code point.
template <class F>
void forEachCodePoint(std::string_view text, F f)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        // U8_NEXT moves offset past the sequence, at least one byte even when it is ill-formed, so
        // the loop always ends.
        U8_NEXT(bytes, offset, length, c);
        // The callback returns false to stop the walk early.
        if (!f(start, offset, c))
            return;
    }
}

} // namespace

// A UTF-8 byte gives at most one UTF-16 unit, and a unit at most three
// bytes, so one call with room for that converts the whole text.
std::u16string utf16(std::string_view text)
{
    std::u16string out(text.size(), u'\0');
    std::int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(),
                         static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
    // On failure the result is empty rather than partial.
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

std::string utf8(std::u16string_view text)
{
    // Each UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair's two units make four),
    // so text.size() * 3 is enough for one call; ill-formed units become U+FFFD.
    std::string out(text.size() * 3, '\0');
    std::int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

std::string_view trimSpacesAndTabs(std::string_view text)
{
    // Only space and tab are trimmed; line breaks and other white space stay.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool isASCII(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lowercased(std::string_view text)
{
    // Full lower-casing of ASCII changes A to Z only, as ASCII.
    if (isASCII(text)) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), asciiLower);
        return out;
    }
    // Non-ASCII text goes through the root-locale mapping, which can change the length; a failure
    // gives "".
    return caseMapped(text, u_strToLower);
}

bool foldedEquals(std::string_view text, std::string_view name)
{
    // Compares byte by byte after ASCII lower-casing both sides, so name may be written in any
    // ASCII case ("deviceManagement").
    auto sameFolded = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
    };
    if (isASCII(text))
        return sameFolded(text, name);
    // Some other letters fold to ASCII ones (the Kelvin sign to "k").
    return sameFolded(lowercased(text), name);
}

std::string uppercased(std::string_view text)
{
    if (isASCII(text)) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), asciiUpper);
        return out;
    }
    return caseMapped(text, u_strToUpper);
}

bool isWhiteSpace(char32_t c)
{
    // ASCII uses the explicit list; above it ICU's White_Space property decides.
    if (c < 0x80)
        return isASCIIWhiteSpace(static_cast<char>(c));
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isBlank(std::string_view text)
{
    // An empty text counts as blank.
    if (isASCII(text))
        return std::all_of(text.begin(), text.end(), isASCIIWhiteSpace);
    bool blank = true;
    forEachCodePoint(text, [&](std::int32_t, std::int32_t, UChar32 c) {
        // An ill-formed sequence (negative c) is not white space, so blank turns false and the
        // walk stops there.
        blank = c >= 0 && isWhiteSpace(static_cast<char32_t>(c));
        return blank;
    });
    return blank;
}

std::string withoutWhiteSpace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    if (isASCII(text)) {
        std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return !isASCIIWhiteSpace(c); });
        return out;
    }
    forEachCodePoint(text, [&](std::int32_t start, std::int32_t end, UChar32 c) {
        // Ill-formed bytes are kept as they were, not replaced.
        if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c)))
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        return true;
    });
    return out;
}

std::string_view firstCodePoints(std::string_view text, std::size_t n)
{
    std::size_t end = 0;
    std::size_t count = 0;
    forEachCodePoint(text, [&](std::int32_t, std::int32_t next, UChar32) {
        // Stops once n code points are taken: n = 0 gives an empty view, and n past the end gives
        // the whole text.
        if (count == n)
            return false;
        ++count;
        // end is a byte offset after a whole sequence, so the view never splits one:
        // firstCodePoints("héllo", 2) is "hé", three bytes.
        end = static_cast<std::size_t>(next);
        return true;
    });
    return text.substr(0, end);
}

std::size_t countCodePoints(std::string_view text)
{
    std::size_t count = 0;
    forEachCodePoint(text, [&](std::int32_t, std::int32_t, UChar32) {
        // Each ill-formed sequence counts as one code point.
        ++count;
        return true;
    });
    return count;
}

} // namespace tallowick
