#pragma once

// Where an image or other media comes from: a system symbol, bytes inline in
// the document, a local path (optionally with a fallback), a remote URL with
// an optional digest and fallback, or a pair for light and dark appearance.
//
//   "Icon": "gear"                          a symbol (also "sf:gear")
//   "Icon": "https://example.org/logo.png"  remote, required
//   "Icon": "/Library/Logo.png"             a path ("~/" expands here only)
//   "Icon": {"URL": "https://…", "SHA256": "…", "Fallback": "gear"}
//   "Icon": {"Light": "/a.png", "Dark": {"SFSymbol": "moon", "Color": "#fff"}}

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/URL.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallowick {

struct SymbolSpec {
    std::string name;
    std::optional<ColorSpec> color;
    std::optional<std::string> effect;

    bool operator==(const SymbolSpec&) const = default;
};

// The symbol's own coded form: "name", then "color" and "effect" when present.
SymbolSpec readSymbolSpec(const Reader& in);
Value writeSymbolSpec(const SymbolSpec& symbol);

struct MediaRef;
// Shared, never mutated: copying a reference shares its members.
using MediaRefPtr = std::shared_ptr<const MediaRef>;

struct MediaRef {
    struct Symbol {
        SymbolSpec spec;
        bool operator==(const Symbol&) const = default;
    };
    struct Inline {
        Bytes data;
        std::optional<std::string> type;  // a file-name extension
        bool operator==(const Inline&) const = default;
    };
    struct Path {
        std::string path;
        bool operator==(const Path&) const = default;
    };
    struct Remote {
        URL url;
        std::optional<std::string> sha256;  // lower-case hex
        MediaRefPtr fallback;               // may be null
        bool required = true;
        bool operator==(const Remote& other) const;
    };
    struct Appearance {
        MediaRefPtr light;  // never null
        MediaRefPtr dark;   // never null
        bool operator==(const Appearance& other) const;
    };
    struct WithFallback {
        MediaRefPtr primary;  // always a Path
        MediaRefPtr fallback;
        bool operator==(const WithFallback& other) const;
    };

    using Node = std::variant<Symbol, Inline, Path, Remote, Appearance, WithFallback>;
    Node node;

    static MediaRef symbol(SymbolSpec spec) { return MediaRef{Symbol{std::move(spec)}}; }
    static MediaRef inlineData(Bytes data, std::optional<std::string> type = {});
    static MediaRef path(std::string path) { return MediaRef{Path{std::move(path)}}; }
    static MediaRef remote(URL url, std::optional<std::string> sha256 = {},
                           std::optional<MediaRef> fallback = {}, bool required = true);
    static MediaRef appearance(MediaRef light, MediaRef dark);
    static MediaRef withFallback(std::string path, MediaRef fallback);

    // The short text form: "sf:name", an http(s) URL, an absolute or "~"
    // path (tilde expanded for the user running this process), or a bare
    // symbol name; nothing for "" and for other texts containing "/".
    static std::optional<MediaRef> shorthand(std::string_view text);

    // Every remote URL inside, fallbacks included, in order, duplicates kept.
    std::vector<URL> remoteURLs() const;
    // For an appearance pair the member for the appearance, resolved again;
    // every other reference unchanged.
    MediaRef variant(bool dark) const;

    bool operator==(const MediaRef& other) const { return node == other.node; }
};

// References may nest (fallbacks, light/dark) at most this deep.
inline constexpr int maxMediaRefNesting = 64;

// The document keys readMediaRef reads.
extern const RecordKeys mediaKeys;
MediaRef readMediaRef(const Reader& in);
// Always the keyed form.
Value writeMediaRef(const MediaRef& ref);

}  // namespace tallowick

template <>
struct std::hash<tallowick::MediaRef> {
    std::size_t operator()(const tallowick::MediaRef& ref) const noexcept;
};
