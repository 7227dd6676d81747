#include "TallowickKit/Model/ValuePlist.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tallowick {

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

[[noreturn]] void refuse(std::string_view why, std::string_view what = {})
{
    throw ValueFormatError(std::string("Invalid property list: ").append(why), what);
}

[[noreturn]] void refuseNesting()
{
    throw ValueNestingError("Invalid property list: nesting too deep");
}

bool isXMLSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isXMLSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isXMLSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isDateDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool hasNul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// An integer as property-list editors write it: optional sign, then decimal
// digits or "0x" and hex digits, blanks around allowed; it must fit in int64.
bool validIntegerText(std::string_view text)
{
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return negative ? magnitude <= limit + 1 : magnitude <= limit;
}

bool validRealText(std::string_view text)
{
    text = trimmed(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return false;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// yyyy-MM-ddTHH:mm:ssZ, optionally with a fraction before the Z.
bool validDateText(std::string_view text)
{
    text = trimmed(text);
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < shape.size() + 1 || text.back() != 'Z')
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isDateDigit(text[i]) : text[i] != shape[i])
            return false;
    }
    std::string_view rest = text.substr(shape.size(), text.size() - shape.size() - 1);
    if (rest.empty())
        return true;
    if (rest.size() < 2 || rest.front() != '.')
        return false;
    for (char c : rest.substr(1)) {
        if (!isDateDigit(c))
            return false;
    }
    return true;
}

// Walks the XML once, before libplist does, to refuse what libplist would
// silently misread and to bound the nesting its parser recurses through.
void checkXML(std::string_view xml)
{
    // XML has no NUL character; libplist would cut a key short at one and
    // keep it inside a string.
    if (hasNul(xml))
        refuse("text holds NUL");
    int depth = 0;
    std::size_t i = 0;
    auto skipPast = [&](std::string_view terminator) {
        std::size_t end = xml.find(terminator, i);
        if (end == std::string_view::npos)
            refuse("unterminated markup");
        i = end + terminator.size();
    };
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        std::string_view rest = xml.substr(i);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
            continue;
        }
        if (rest.starts_with("<?") || rest.starts_with("<!")) {
            skipPast(">");
            continue;
        }
        std::size_t close = xml.find('>', i);
        if (close == std::string_view::npos)
            refuse("unterminated tag");
        std::string_view tag = xml.substr(i + 1, close - i - 1);
        bool closing = !tag.empty() && tag.front() == '/';
        bool selfClosing = !tag.empty() && tag.back() == '/';
        std::string_view name = tag.substr(closing ? 1 : 0);
        name = name.substr(0, std::min(name.find_first_of(" \t\r\n/"), name.size()));
        i = close + 1;
        if (name == "dict" || name == "array") {
            if (closing)
                --depth;
            else if (!selfClosing && ++depth > Value::maxDepth)
                refuseNesting();
            continue;
        }
        if (closing || (name != "integer" && name != "real" && name != "date"))
            continue;
        if (selfClosing)
            refuse("empty <", std::string(name) + ">");
        std::size_t end = xml.find('<', i);
        if (end == std::string_view::npos)
            refuse("unterminated element");
        std::string_view content = xml.substr(i, end - i);
        bool ok = name == "integer" ? validIntegerText(content)
                  : name == "real"  ? validRealText(content)
                                    : validDateText(content);
        if (!ok)
            refuse("not a valid <" + std::string(name) + ">: ", content);
    }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUTF8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size())
                return false;
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// A binary property list may refer to one object from many places, and
// libplist copies a shared object at every reference: a file of a few
// hundred bytes can stand for billions of elements, and a long chain of
// containers makes its parser slow long before the depth cap is reached.
// Walk the object graph first and refuse what would expand too far.
//
// The walk also checks every leaf libplist would misread or abort on: a
// text holding NUL (libplist cuts a one-byte text short there, keeps it
// inside a UTF-16 one, and asserts when such a text is a key), a text that
// is not well-formed UTF-8 or UTF-16 (unpaired surrogates are dropped
// silently), and a 16-byte integer beyond 64 bits (only its low half is kept).
class BinaryPlistScan {
public:
    explicit BinaryPlistScan(std::string_view bytes) : bytes_(bytes), maxElements_(maxPlistElementsIn(bytes.size())) {}

    void run()
    {
        constexpr std::size_t headerSize = 8;
        constexpr std::size_t trailerSize = 32;
        if (bytes_.size() < headerSize + trailerSize)
            refuse("unreadable");
        end_ = bytes_.size() - trailerSize;
        offsetSize_ = byteAt(end_ + 6);
        refSize_ = byteAt(end_ + 7);
        objectCount_ = number(end_ + 8, 8);
        std::uint64_t top = number(end_ + 16, 8);
        tableOffset_ = number(end_ + 24, 8);
        if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8 || tableOffset_ > end_ ||
            objectCount_ > (end_ - tableOffset_) / offsetSize_ || top >= objectCount_)
            refuse("unreadable");
        visit(top, 0);
    }

private:
    struct Expansion {
        std::uint64_t elements = 1;  // this object and everything below it, shared ones counted each time
        int height = 0;              // levels of containers below it
        bool done = false;
    };

    // Object markers: the high four bits give the type.
    static constexpr std::uint8_t integerType = 0x1;
    static constexpr std::uint8_t asciiType = 0x5;
    static constexpr std::uint8_t utf16Type = 0x6;
    static constexpr std::uint8_t arrayType = 0xA;
    static constexpr std::uint8_t setType = 0xC;
    static constexpr std::uint8_t dictType = 0xD;

    std::uint8_t byteAt(std::uint64_t pos) const
    {
        if (pos >= bytes_.size())
            refuse("unreadable");
        return static_cast<std::uint8_t>(bytes_[pos]);
    }

    // A big-endian unsigned number of 1 to 8 bytes.
    std::uint64_t number(std::uint64_t pos, std::uint64_t size) const
    {
        if (size == 0 || size > 8 || pos > bytes_.size() || size > bytes_.size() - pos)
            refuse("unreadable");
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < size; ++i)
            value = value << 8 | static_cast<std::uint8_t>(bytes_[pos + i]);
        return value;
    }

    // `count` units of `unit` bytes from pos, all before the trailer.
    std::string_view span(std::uint64_t pos, std::uint64_t count, std::uint64_t unit) const
    {
        if (pos > end_ || count > (end_ - pos) / unit)
            refuse("unreadable");
        return bytes_.substr(pos, count * unit);
    }

    // A 16-byte integer is a signed 128-bit number; it must fit in 64 bits.
    void checkInteger(std::uint64_t pos, std::uint8_t sizeExponent) const
    {
        if (sizeExponent != 4)
            return;
        std::uint64_t high = number(pos, 8);
        std::uint64_t low = number(pos + 8, 8);
        bool negative = low >> 63 != 0;
        if (high != (negative ? std::numeric_limits<std::uint64_t>::max() : 0))
            refuse("integer out of range");
    }

    static void checkText(std::string_view text)
    {
        if (hasNul(text))
            refuse("text holds NUL");
        if (!isUTF8(text))
            refuse("text is not UTF-8");
    }

    static void checkUTF16(std::string_view bigEndian)
    {
        bool expectTrail = false;
        for (std::size_t i = 0; i + 1 < bigEndian.size(); i += 2) {
            unsigned unit = static_cast<std::uint8_t>(bigEndian[i]) << 8 | static_cast<std::uint8_t>(bigEndian[i + 1]);
            if (unit == 0)
                refuse("text holds NUL");
            bool lead = unit >= 0xD800 && unit <= 0xDBFF;
            bool trail = unit >= 0xDC00 && unit <= 0xDFFF;
            if (trail != expectTrail)
                refuse("text is not UTF-16");
            expectTrail = lead;
        }
        if (expectTrail)
            refuse("text is not UTF-16");
    }

    // The objects an array, set or dictionary refers to (keys included).
    // Other objects have none; their contents are checked here instead.
    std::vector<std::uint64_t> children(std::uint64_t object) const
    {
        std::uint64_t pos = number(tableOffset_ + object * offsetSize_, offsetSize_);
        if (pos >= end_)
            refuse("unreadable");
        std::uint8_t marker = byteAt(pos++);
        std::uint8_t type = marker >> 4;
        if (type == integerType)
            checkInteger(pos, marker & 0x0F);
        bool container = type == arrayType || type == setType || type == dictType;
        if (!container && type != asciiType && type != utf16Type)
            return {};
        std::uint64_t count = marker & 0x0F;
        if (count == 0x0F) {
            std::uint8_t countMarker = byteAt(pos++);
            std::uint64_t size = std::uint64_t{1} << (countMarker & 0x0F);
            if (countMarker >> 4 != integerType || size > 8)
                refuse("unreadable");
            count = number(pos, size);
            pos += size;
        }
        if (type == asciiType) {
            checkText(span(pos, count, 1));
            return {};
        }
        if (type == utf16Type) {
            checkUTF16(span(pos, count, 2));
            return {};
        }
        std::uint64_t perEntry = type == dictType ? 2 : 1;
        if (pos > end_ || count > (end_ - pos) / refSize_ / perEntry)
            refuse("unreadable");
        if (count > maxElements_ / perEntry)
            refuse("too many elements");
        std::vector<std::uint64_t> refs(count * perEntry);
        for (std::uint64_t i = 0; i < refs.size(); ++i) {
            refs[i] = number(pos + i * refSize_, refSize_);
            if (refs[i] >= objectCount_)
                refuse("unreadable");
        }
        return refs;
    }

    Expansion visit(std::uint64_t object, int depth)
    {
        if (depth > Value::maxDepth)
            refuseNesting();
        if (auto it = seen_.find(object); it != seen_.end()) {
            if (!it->second.done)
                refuse("an object contains itself");
            if (depth + it->second.height > Value::maxDepth)
                refuseNesting();
            return it->second;
        }
        seen_.emplace(object, Expansion{1, 0, false});
        Expansion expansion{1, 0, true};
        for (std::uint64_t ref : children(object)) {
            Expansion child = visit(ref, depth + 1);
            expansion.elements += child.elements;
            if (expansion.elements > maxElements_)
                refuse("too many elements");
            expansion.height = std::max(expansion.height, child.height + 1);
        }
        // Leaves are remembered too, so a shared text is checked once.
        seen_[object] = expansion;
        return expansion;
    }

    std::string_view bytes_;
    std::uint64_t maxElements_;
    std::uint64_t end_ = 0;  // where the trailer starts
    std::uint64_t offsetSize_ = 0;
    std::uint64_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::unordered_map<std::uint64_t, Expansion> seen_;
};

// The seconds of a date node, to the microsecond. plist_get_date_val
// cannot serve: its whole seconds are a C cast of the double (undefined
// out of 32-bit range) and its fraction drops the sign, so -0.5 and 0.5
// read alike. The binary form holds the double itself.
double dateSeconds(plist_t node)
{
    PlistPtr copy(plist_copy(node));
    char* buffer = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(copy.get(), &buffer, &length);
    std::unique_ptr<char, decltype(&plist_to_bin_free)> owned(buffer, &plist_to_bin_free);
    // "bplist00", then the only object: the date marker and a big-endian double.
    constexpr std::size_t at = 8;
    if (!buffer || length < at + 9 || static_cast<std::uint8_t>(buffer[at]) != 0x33)
        refuse("unreadable date");
    std::uint64_t bits = 0;
    for (std::size_t i = 1; i <= 8; ++i)
        bits = bits << 8 | static_cast<std::uint8_t>(buffer[at + i]);
    double seconds = std::bit_cast<double>(bits);
    // The same range the writer accepts; libplist reads XML dates outside
    // it as the 32-bit minimum.
    double whole = std::isfinite(seconds) ? std::floor(seconds) : 0;
    if (!std::isfinite(seconds) || !(whole > std::numeric_limits<std::int32_t>::min() &&
                                     whole < std::numeric_limits<std::int32_t>::max()))
        refuse("date out of range");
    return std::round(seconds * 1e6) / 1e6;
}

Value fromNode(plist_t node, int depth)
{
    if (depth > Value::maxDepth)
        refuseNesting();
    Value out;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = Value(b != 0);
        break;
    }
    case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // libplist keeps every integer unsigned; negative ones were written
        // through the same cast, so casting back restores them.
        out = Value(static_cast<std::int64_t>(u));
        break;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        if (!std::isfinite(d))
            refuse("not a finite number");
        out = Value(d);
        break;
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        std::string string(text ? text : "", text ? length : 0);
        if (hasNul(string))
            refuse("text holds NUL");
        if (!isUTF8(string))
            refuse("text is not UTF-8");
        out = Value(std::move(string));
        break;
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* data = plist_get_data_ptr(node, &length);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        out = Value(data ? Bytes(bytes, bytes + length) : Bytes());
        break;
    }
    case PLIST_DATE:
        out = Value(Date{dateSeconds(node)});
        break;
    case PLIST_ARRAY: {
        ValueArray array;
        array.reserve(plist_array_get_size(node));
        // The iterator follows the children in order; indexed access walks
        // the list from the start each time on arrays read from binary files.
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        std::unique_ptr<void, decltype(&std::free)> iterator(it, &std::free);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, it, &item);
            if (!item)
                break;
            array.push_back(fromNode(item, depth + 1));
        }
        out = Value(std::move(array));
        break;
    }
    case PLIST_DICT: {
        ValueMap map;
        // Binary files may repeat a key: the last one wins, at the first one's place.
        std::unordered_map<std::string, std::size_t> positions;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        std::unique_ptr<void, decltype(&std::free)> iterator(it, &std::free);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            std::unique_ptr<char, decltype(&std::free)> ownedKey(key, &std::free);
            if (!item)
                break;
            std::string_view name = key ? key : "";
            if (!isUTF8(name))
                refuse("key is not UTF-8");
            Value element = fromNode(item, depth + 1);
            auto [position, inserted] = positions.try_emplace(std::string(name), map.size());
            if (inserted)
                map.appendNew(std::string(name), std::move(element));
            else
                (map.begin() + static_cast<std::ptrdiff_t>(position->second))->value = std::move(element);
        }
        out = Value(std::move(map));
        break;
    }
    default:
        refuse("unsupported element");
    }
    out.setOrigin(Value::Origin::plist);
    return out;
}

plist_t toNode(const Value& value, int depth)
{
    if (depth > Value::maxDepth)
        throw ValueFormatError("Cannot write property list: nesting too deep");
    switch (value.kind()) {
    case Value::Kind::null:
        throw ValueFormatError("Cannot write property list: it has no null");
    case Value::Kind::boolean: return plist_new_bool(*value.getBool() ? 1 : 0);
    case Value::Kind::integer: return plist_new_uint(static_cast<std::uint64_t>(*value.getInteger()));
    case Value::Kind::real: return plist_new_real(*value.getReal());
    case Value::Kind::text:
        if (hasNul(*value.getText()) || !isUTF8(*value.getText()))
            throw ValueFormatError("Cannot write property list: text holds NUL or is not UTF-8");
        return plist_new_string(value.getText()->c_str());
    case Value::Kind::data: {
        const Bytes& bytes = *value.getData();
        return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case Value::Kind::date: {
        double seconds = value.getDate()->secondsSinceReference;
        double whole = std::floor(seconds);
        // The two ends are what libplist returns for dates it cannot hold.
        if (!(whole > std::numeric_limits<std::int32_t>::min() && whole < std::numeric_limits<std::int32_t>::max()))
            throw ValueFormatError("Cannot write property list: date out of range");
        auto usec = static_cast<std::int32_t>(std::lround((seconds - whole) * 1e6));
        auto sec = static_cast<std::int32_t>(whole);
        if (usec >= 1000000) {
            usec -= 1000000;
            ++sec;
        }
        return plist_new_date(sec, usec);
    }
    case Value::Kind::array: {
        PlistPtr array(plist_new_array());
        for (const Value& element : *value.getArray())
            plist_array_append_item(array.get(), toNode(element, depth + 1));
        return array.release();
    }
    case Value::Kind::map: {
        PlistPtr dict(plist_new_dict());
        for (const auto& [key, element] : *value.getMap()) {
            if (hasNul(key) || !isUTF8(key))
                throw ValueFormatError("Cannot write property list: key holds NUL or is not UTF-8");
            plist_dict_set_item(dict.get(), key.c_str(), toNode(element, depth + 1));
        }
        return dict.release();
    }
    }
    throw ValueFormatError("Cannot write property list: unknown value");
}

}  // namespace

Value parsePlist(std::string_view bytes)
{
    if (bytes.size() > maxPlistBytes)
        refuse("too large");
    constexpr std::string_view binaryMagic = "bplist00";
    if (bytes.starts_with(binaryMagic))
        BinaryPlistScan(bytes).run();
    else
        checkXML(bytes);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root)
        refuse("unreadable");
    PlistPtr owned(root);
    return fromNode(root, 0);
}

std::string toPlist(const Value& value, PlistFormat format)
{
    PlistPtr root(toNode(value, 0));
    char* buffer = nullptr;
    std::uint32_t length = 0;
    if (format == PlistFormat::xml)
        plist_to_xml(root.get(), &buffer, &length);
    else
        plist_to_bin(root.get(), &buffer, &length);
    if (!buffer)
        throw ValueFormatError("Cannot write property list");
    std::string out(buffer, length);
    if (format == PlistFormat::xml)
        plist_to_xml_free(buffer);
    else
        plist_to_bin_free(buffer);
    return out;
}

}  // namespace tallowick
