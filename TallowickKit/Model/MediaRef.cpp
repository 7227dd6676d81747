/*
 * Reads media references from documents, either as a shorthand string or as a keyed map, writes
 * them back and hashes them. Nested references (fallbacks and light/dark variants) are held behind
 * shared pointers to const MediaRef, so equality compares what they point to, and reading counts
 * nesting depth through readAt and readNested. Local paths in shorthand get a leading tilde
 * expanded from the password database. remoteURLs walks the tree for every remote URL, and variant
 * strips Appearance layers for one appearance.
 */
#include "TallowickKit/Model/MediaRef.hpp"
#include "TallowickKit/Model/TextCase.hpp"

#include "TallowickKit/Model/Base64.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tallowick {

constexpr std::string_view mediaKeyNames[] = {"SFSymbol", "Color", "Effect", "Data", "Type", "Path",
    "Fallback", "URL", "SHA256", "Required", "Light", "Dark"};
constinit const RecordKeys mediaKeys{"Media", mediaKeyNames};

namespace {

// Two null pointers are equal and a null never equals a set one; otherwise identical pointers skip
// the deep value comparison.
bool samePointee(const MediaRefPtr& a, const MediaRefPtr& b)
{
    if (!a || !b)
        return !a && !b;
    return a == b || *a == *b;
}

// Holds a child reference as shared and immutable, so copies of a parent point to the same
// children.
MediaRefPtr box(MediaRef ref)
{
    return std::make_shared<const MediaRef>(std::move(ref));
}

std::optional<std::string> homeOf(const char* user)
{
    // sysconf returns -1 when no limit is known; then a 16384-byte buffer is used.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A null user looks up this process's real user id, otherwise the name; a failed call, a
    // buffer too small or an unknown user all give none.
    int rc = user ? getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)
                  : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

// "~" and "~/…" take this process's user's home; "~name/…" that user's.
// Unknown users leave the text unchanged. Done by hand: no shell expansion.
std::string expandTilde(std::string_view path)
{
    if (!path.starts_with("~"))
        return std::string(path);
    std::size_t slash = path.find('/');
    // The user name lies between "~" and the first slash: "~" or "~/a" gives an empty name,
    // "~bob/a" gives "bob".
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::optional<std::string> home = user.empty() ? homeOf(nullptr) : homeOf(std::string(user).c_str());
    if (!home)
        return std::string(path);
    if (slash == std::string_view::npos)
        return *home;
    std::string rest(path.substr(slash));
    // A home of "/h/" and rest "/a.png" would join as "/h//a.png"; dropping the trailing slash
    // yields "/h/a.png".
    if (!home->empty() && home->back() == '/')
        home->pop_back();
    return *home + rest;
}

MediaRef readAt(const Reader& in, int nesting);

std::optional<MediaRef> readNested(const KeyedReader& map, std::string_view key, int nesting)
{
    if (std::optional<Reader> found = map.find(key))
        return readAt(*found, nesting + 1);
    return std::nullopt;
}

MediaRef readAt(const Reader& in, int nesting)
{
    // Each Fallback, Light or Dark level raises nesting by one through readNested; past
    // maxMediaRefNesting the read fails.
    if (nesting > maxMediaRefNesting)
        in.fail("nesting too deep");
    if (in.isString()) {
        std::string text = in.readString();
        if (std::optional<MediaRef> ref = MediaRef::shorthand(text))
            return *ref;
        in.fail("Invalid media reference '" + text + "'");
    }
    // When a map holds several forms, the first present key in this order decides: SFSymbol, Data,
    // Path, URL, then Light/Dark.
    KeyedReader map = in.keyed(mediaKeys);

    if (std::optional<std::string> name = map.stringIfPresent("SFSymbol")) {
        SymbolSpec spec{*name, map.readIfPresent("Color", readColorSpec), map.stringIfPresent("Effect")};
        return MediaRef::symbol(std::move(spec));
    }

    if (map.contains("Data")) {
        Reader data = map.at("Data");
        Bytes bytes;
        // Data may be native bytes or text; only when reading it as bytes fails is it taken as
        // base64, with all white space removed first.
        try {
            bytes = data.readData();
        } catch (const DecodingError&) {
            // Not native data: text, base64 with white space allowed.
            std::string text = data.readString();
            std::optional<Bytes> decoded = base64Decode(withoutWhiteSpace(text));
            if (!decoded)
                map.fail("Data", "Data is not valid base64");
            bytes = std::move(*decoded);
        }
        return MediaRef::inlineData(std::move(bytes), map.stringIfPresent("Type"));
    }

    if (std::optional<std::string> path = map.stringIfPresent("Path")) {
        // A Path with a Fallback becomes a WithFallback node whose primary is that path.
        if (std::optional<MediaRef> fallback = readNested(map, "Fallback", nesting))
            return MediaRef::withFallback(std::move(*path), std::move(*fallback));
        return MediaRef::path(std::move(*path));
    }

    if (std::optional<std::string> text = map.stringIfPresent("URL")) {
        std::optional<URL> url = URL::parse(*text);
        // A URL must parse and carry a scheme, otherwise the read fails.
        if (!url || !url->scheme())
            map.fail("URL", "Invalid URL '" + *text + "'");
        std::optional<std::string> sha256 = map.stringIfPresent("SHA256");
        // Digests are lowercased so hex written in either case compares equal.
        if (sha256)
            sha256 = lowercased(*sha256);
        std::optional<MediaRef> fallback = readNested(map, "Fallback", nesting);
        // An absent Required counts as true, which is why writeMediaRef writes it only when false.
        bool required = map.booleanIfPresent("Required").value_or(true);
        return MediaRef::remote(std::move(*url), std::move(sha256), std::move(fallback), required);
    }

    if (map.contains("Light") || map.contains("Dark")) {
        std::optional<MediaRef> light = readNested(map, "Light", nesting);
        std::optional<MediaRef> dark = readNested(map, "Dark", nesting);
        if (!light && !dark)
            in.fail("Light/Dark media is empty");
        // A missing side copies the other: a map with only Dark gives both appearances the Dark
        // reference.
        if (!light)
            light = dark;
        if (!dark)
            dark = light;
        return MediaRef::appearance(std::move(*light), std::move(*dark));
    }

    in.fail("Media needs one of SFSymbol, Data, Path, URL, Light/Dark");
}

// Depth first: a remote's URL precedes its fallback's, light precedes dark, primary precedes
// fallback; symbols, inline data and paths add none.
void collectURLs(const MediaRef& ref, std::vector<URL>& out)
{
    std::visit(
        [&out](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, MediaRef::Remote>) {
                out.push_back(node.url);
                if (node.fallback)
                    collectURLs(*node.fallback, out);
            } else if constexpr (std::is_same_v<T, MediaRef::Appearance>) {
                collectURLs(*node.light, out);
                collectURLs(*node.dark, out);
            } else if constexpr (std::is_same_v<T, MediaRef::WithFallback>) {
                collectURLs(*node.primary, out);
                collectURLs(*node.fallback, out);
            }
        },
        ref.node);
}

}  // namespace

bool MediaRef::Remote::operator==(const Remote& other) const
{
    return url == other.url && sha256 == other.sha256 && samePointee(fallback, other.fallback) &&
           required == other.required;
}

bool MediaRef::Appearance::operator==(const Appearance& other) const
{
    return samePointee(light, other.light) && samePointee(dark, other.dark);
}

bool MediaRef::WithFallback::operator==(const WithFallback& other) const
{
    return samePointee(primary, other.primary) && samePointee(fallback, other.fallback);
}

MediaRef MediaRef::inlineData(Bytes data, std::optional<std::string> type)
{
    return MediaRef{Inline{std::move(data), std::move(type)}};
}

MediaRef MediaRef::remote(URL url, std::optional<std::string> sha256, std::optional<MediaRef> fallback, bool required)
{
    // An absent fallback is stored as a null pointer, which samePointee treats as equal only to
    // another null.
    MediaRefPtr boxed = fallback ? box(std::move(*fallback)) : nullptr;
    return MediaRef{Remote{std::move(url), std::move(sha256), std::move(boxed), required}};
}

MediaRef MediaRef::appearance(MediaRef light, MediaRef dark)
{
    return MediaRef{Appearance{box(std::move(light)), box(std::move(dark))}};
}

MediaRef MediaRef::withFallback(std::string path, MediaRef fallback)
{
    return MediaRef{WithFallback{box(MediaRef::path(std::move(path))), box(std::move(fallback))}};
}

std::optional<MediaRef> MediaRef::shorthand(std::string_view raw)
{
    std::string_view text = trimSpacesAndTabs(raw);
    // Checked in order after trimming spaces and tabs: "sf:star" is the symbol "star", an http or
    // https text that parses is remote, and a leading "/" or "~" is a path with the tilde
    // expanded.
    if (text.starts_with("sf:"))
        return symbol(SymbolSpec{std::string(text.substr(3)), std::nullopt, std::nullopt});
    if (text.starts_with("https://") || text.starts_with("http://")) {
        if (std::optional<URL> url = URL::parse(text))
            return remote(std::move(*url));
    }
    if (text.starts_with("/") || text.starts_with("~"))
        return path(expandTilde(text));
    // What is left is a symbol name unless empty or holding a slash; so an http text that fails to
    // parse also ends here and yields none, while "star" yields the symbol "star".
    if (text.empty() || text.find('/') != std::string_view::npos)
        return std::nullopt;
    return symbol(SymbolSpec{std::string(text), std::nullopt, std::nullopt});
}

std::vector<URL> MediaRef::remoteURLs() const
{
    std::vector<URL> out;
    collectURLs(*this, out);
    return out;
}

MediaRef MediaRef::variant(bool dark) const
{
    const MediaRef* ref = this;
    // Appearances can nest, so the loop keeps choosing one side until it reaches a reference of
    // another kind, and returns a copy of that one.
    while (const auto* pair = std::get_if<Appearance>(&ref->node))
        ref = dark ? pair->dark.get() : pair->light.get();
    return *ref;
}

SymbolSpec readSymbolSpec(const Reader& in)
{
    KeyedReader map = in.keyed();
    SymbolSpec spec;
    // The lowercase keys name, color and effect are this record's own form, apart from the
    // capitalized SFSymbol, Color and Effect of a media map.
    spec.name = map.string("name");
    spec.color = map.readIfPresent("color", readColorSpec);
    spec.effect = map.stringIfPresent("effect");
    return spec;
}

Value writeSymbolSpec(const SymbolSpec& symbol)
{
    KeyedWriter out;
    out.set("name", symbol.name);
    out.setIfPresent("color", symbol.color, writeColorSpec);
    out.setIfPresent("effect", symbol.effect);
    return std::move(out).done();
}

MediaRef readMediaRef(const Reader& in)
{
    return readAt(in, 0);
}

Value writeMediaRef(const MediaRef& ref)
{
    KeyedWriter out;
    std::visit(
        [&out](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, MediaRef::Symbol>) {
                out.set("SFSymbol", node.spec.name);
                out.setIfPresent("Color", node.spec.color, writeColorSpec);
                out.setIfPresent("Effect", node.spec.effect);
            } else if constexpr (std::is_same_v<T, MediaRef::Inline>) {
                // Inline data is written as native bytes; readAt also accepts base64 text for it.
                out.set("Data", node.data);
                out.setIfPresent("Type", node.type);
            } else if constexpr (std::is_same_v<T, MediaRef::Path>) {
                out.set("Path", node.path);
            } else if constexpr (std::is_same_v<T, MediaRef::Remote>) {
                out.set("URL", node.url.absoluteString());
                out.setIfPresent("SHA256", node.sha256);
                if (node.fallback)
                    out.set("Fallback", writeMediaRef(*node.fallback));
                if (!node.required)
                    out.set("Required", false);
            } else if constexpr (std::is_same_v<T, MediaRef::Appearance>) {
                out.set("Light", writeMediaRef(*node.light));
                out.set("Dark", writeMediaRef(*node.dark));
            } else {
                // withFallback always builds the primary as a Path, so it is written as Path plus
                // Fallback, which readAt reads back as a WithFallback node.
                if (const auto* primary = std::get_if<MediaRef::Path>(&node.primary->node))
                    out.set("Path", primary->path);
                out.set("Fallback", writeMediaRef(*node.fallback));
            }
        },
        ref.node);
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::MediaRef>::operator()(const tallowick::MediaRef& ref) const noexcept
{
    // Hashes the JSON text of the written form, with invalid UTF-8 replaced; if that conversion
    // throws, the variant's index is used so the noexcept call still returns.
    try {
        return std::hash<std::string>()(
            tallowick::toJSON(tallowick::writeMediaRef(ref), {.indent = -1, .replaceInvalidUTF8 = true}));
    } catch (...) {
        return ref.node.index();
    }
}
