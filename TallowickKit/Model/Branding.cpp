/*
 * Reads, writes and hashes Branding records and decides which hosts remote media may come from.
 * allowsHost lowercases the host and each entry before comparing them, and treats a leading "*."
 * entry as both a suffix rule and an exact name. The writer always emits AllowedMediaHosts, and
 * the hash covers the same seven fields that operator== compares.
 */
#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/TextCase.hpp"

#include "TallowickKit/Model/HashCombine.hpp"


namespace tallowick {

bool Branding::allowsHost(std::optional<std::string_view> host) const
{
    if (!host)
        return false;
    std::string name = lowercased(*host);
    for (const std::string& written : allowedMediaHosts) {
        // Entries are lowercased on every call, because the struct keeps them as written.
        std::string entry = lowercased(written);
        std::string_view candidate = entry;
        if (candidate.starts_with("*.")) {
            // Keeps the dot: "*.example.org" gives ".example.org", so "cdn.example.org" matches
            // but "badexample.org" does not.
            std::string_view dotDomain = candidate.substr(1);
            if (name.size() >= dotDomain.size() && name.ends_with(dotDomain))
                return true;
            // Strips "*." so that the bare domain "example.org" also matches through the exact
            // comparison below.
            candidate = candidate.substr(2);
        }
        if (name == candidate)
            return true;
    }
    return false;
}

constexpr std::string_view brandingKeyNames[] = {"OrganizationName", "Logo", "DefaultIcon", "AccentColor",
    "AllowedMediaHosts", "SupportText", "SupportURL"};
constinit const RecordKeys brandingKeys{"Branding", brandingKeyNames};

Branding readBranding(const Reader& reader)
{
    KeyedReader in = reader.keyed(brandingKeys);
    Branding branding;
    branding.organizationName = in.stringIfPresent("OrganizationName");
    branding.supportURL = in.stringIfPresent("SupportURL");
    branding.logo = in.readIfPresent("Logo", readMediaRef);
    branding.defaultIcon = in.readIfPresent("DefaultIcon", readMediaRef);
    branding.accentColor = in.readIfPresent("AccentColor", readColorSpec);
    branding.allowedMediaHosts = in.decodeLossyArray("AllowedMediaHosts", readString);
    branding.supportText = in.readIfPresent("SupportText", readLocalizedText);
    return branding;
}

Value writeBranding(const Branding& branding)
{
    KeyedWriter out;
    out.setIfPresent("OrganizationName", branding.organizationName);
    out.setIfPresent("Logo", branding.logo, writeMediaRef);
    out.setIfPresent("DefaultIcon", branding.defaultIcon, writeMediaRef);
    out.setIfPresent("AccentColor", branding.accentColor, writeColorSpec);
    // Written even when empty, unlike the optional keys around it.
    out.set("AllowedMediaHosts", writeList(branding.allowedMediaHosts));
    out.setIfPresent("SupportText", branding.supportText, writeLocalizedText);
    out.setIfPresent("SupportURL", branding.supportURL);
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::Branding>::operator()(const tallowick::Branding& b) const noexcept
{
    // Uses the same seven fields as operator==, so equal brandings hash equal.
    return tallowick::hashing::of(b.organizationName, b.logo, b.defaultIcon, b.accentColor, b.allowedMediaHosts,
                                  b.supportText, b.supportURL);
}
