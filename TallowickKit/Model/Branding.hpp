#pragma once

// The organisation's look, sent with every presentation, and the one rule
// for the hosts dialog media may be fetched from.

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/LocalizedText.hpp"
#include "TallowickKit/Model/MediaRef.hpp"
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

struct Branding {
    std::optional<std::string> organizationName;
    std::optional<MediaRef> logo;
    std::optional<MediaRef> defaultIcon;
    std::optional<ColorSpec> accentColor;
    // Kept exactly as written; allowsHost folds case when it compares.
    std::vector<std::string> allowedMediaHosts;
    std::optional<LocalizedText> supportText;
    std::optional<std::string> supportURL;

    // Whether remote media may come from `host` (the host part of a URL):
    // an entry matches itself without regard to case, and an entry "*.d"
    // also admits d and every name below it. No entries admit nothing; an
    // absent host is never admitted.
    bool allowsHost(std::optional<std::string_view> host) const;

    bool operator==(const Branding&) const = default;
};

// The document keys readBranding reads.
extern const RecordKeys brandingKeys;
Branding readBranding(const Reader& in);
Value writeBranding(const Branding& branding);

}  // namespace tallowick

template <>
struct std::hash<tallowick::Branding> {
    std::size_t operator()(const tallowick::Branding& value) const noexcept;
};
