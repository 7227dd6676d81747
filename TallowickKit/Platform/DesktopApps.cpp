#include "TallowickKit/Platform/DesktopApps.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include <vector>

namespace tallowick {

namespace {

// The dpkg `status` file and `.list` files can outgrow the 1 MiB default of `readSmallFile`, so
// they get a 64 MiB cap.
constexpr std::size_t databaseFileLimit = 64 * 1024 * 1024;

// A desktop-file ID is a file name: nothing that could leave its folder.
bool isPlainFileName(std::string_view id) {
    // Empty, "." and "..", any "/" and any NUL are rejected, because the bundle ID is pasted into
    // a path under each application folder.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::string desktopID(const std::string& path) {
    // "/usr/share/applications/org.gnome.TextEditor.desktop" gives "org.gnome.TextEditor". A path
    // without "/" is taken whole, and a name without the suffix is returned unchanged.
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    constexpr std::string_view suffix = ".desktop";
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    return name;
}

bool readsAsDesktopFile(const std::string& path) {
    if (!path.ends_with(".desktop")) return false;
    auto text = readSmallFile(path);
    if (!text) return false;
    for (std::string_view line : splitLines(*text)) {
        // The header may be on any line, since each line is trimmed and compared, not only the
        // first.
        if (trimmedLine(line) == "[Desktop Entry]") return true;
    }
    return false;
}

std::optional<std::string> metainfoVersion(const MachineRoots& roots, const std::string& id) {
    for (const std::string& dir : roots.metainfoDirs) {
        for (const char* suffix : {".metainfo.xml", ".appdata.xml"}) {
            // Folders are tried in order, with ".metainfo.xml" before ".appdata.xml" in each. A
            // file that is missing, over 4 MiB or has no non-empty release version falls through
            // to the next.
            if (auto xml = readSmallFile(dir + "/" + id + suffix, 4 * 1024 * 1024)) {
                if (auto version = firstReleaseVersion(*xml)) return version;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> attributeValue(std::string_view tag, std::string_view name) {
    std::size_t at = 0;
    while ((at = tag.find(name, at)) != std::string_view::npos) {
        // The name must follow whitespace, so "xversion" does not match. A match at offset 0 never
        // counts; callers pass a tag that starts with the element name's last letter.
        const bool startsWord = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n' ||
                                           tag[at - 1] == '\r');
        std::size_t i = at + name.size();
        // Moved past this match before any check, so a rejected match cannot be found again and
        // the loop always ends.
        at = i;
        if (!startsWord) continue;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
        const char quote = tag[i];
        std::size_t end = tag.find(quote, i + 1);
        // An unclosed quote ends the search with none; later matches are not tried.
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(tag.substr(i + 1, end - i - 1));
    }
    return std::nullopt;
}

} // namespace

std::string upstreamVersion(std::string_view debianVersion) {
    // The epoch ends at the first colon and the revision starts at the last dash, so
    // "2:1.0-beta-3" gives "1.0-beta".
    if (auto colon = debianVersion.find(':'); colon != std::string_view::npos)
        debianVersion.remove_prefix(colon + 1);
    if (auto dash = debianVersion.rfind('-'); dash != std::string_view::npos) debianVersion = debianVersion.substr(0, dash);
    return std::string(debianVersion);
}

std::optional<std::string> firstReleaseVersion(std::string_view xml) {
    std::size_t at = 0;
    while ((at = xml.find("<release", at)) != std::string_view::npos) {
        std::size_t nameEnd = at + 8;
        at = nameEnd;
        // "<releases>" opens the list; only "<release" followed by a blank,
        // "/" or ">" is a release element.
        if (nameEnd >= xml.size()) break;
        const char next = xml[nameEnd];
        if (next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/' && next != '>') continue;
        std::size_t close = xml.find('>', nameEnd);
        if (close == std::string_view::npos) break;
        // The slice runs from the final "e" of "<release" up to, but not including, ">". For
        // `<release version="3"/>` it is `e version="3"/`, where "version" follows a blank as
        // `attributeValue` requires.
        auto version = attributeValue(xml.substr(nameEnd - 1, close - nameEnd + 1), "version");
        // A release with no or an empty version is passed over, and the next "<release" is tried.
        if (version && !version->empty()) return version;
    }
    return std::nullopt;
}

std::optional<std::string> owningPackage(const std::string& dpkgRoot, const std::string& file) {
    const std::string infoDir = dpkgRoot + "/info";
    auto names = listDirectory(infoDir);
    if (!names) return std::nullopt;
    // Wrapping the path in newlines matches only whole lines, so "/a/b.desktop" does not match
    // inside "/a/b.desktop.orig".
    const std::string needle = "\n" + file + "\n";
    for (const std::string& list : *names) {
        // Files are searched in sorted name order, and the first that lists the path wins. A name
        // of just ".list" is skipped because it names no package.
        if (list.size() <= 5 || !list.ends_with(".list")) continue;
        auto text = readSmallFile(infoDir + "/" + list, databaseFileLimit);
        if (!text) continue;
        // With a newline added in front and, if missing, at the end, the first and last lines also
        // sit between newlines and can match the needle.
        text->insert(text->begin(), '\n');
        if (text->back() != '\n') text->push_back('\n');
        if (text->find(needle) != std::string::npos) {
            std::string package = list.substr(0, list.size() - 5);
            return package.substr(0, package.find(':'));  // "libc6:amd64" is the package libc6
        }
    }
    return std::nullopt;
}

std::optional<std::string> installedPackageVersion(const std::string& dpkgRoot, std::string_view package) {
    auto text = readSmallFile(dpkgRoot + "/status", databaseFileLimit);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // Stanzas are separated by blank lines. The last stanza takes the rest of the text, and
        // `rest` becomes empty so the loop ends.
        std::size_t end = rest.find("\n\n");
        std::string_view stanza = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        std::string_view name, status, version;
        for (std::string_view line : splitLines(stanza)) {
            if (line.starts_with("Package:")) name = trimmedLine(line.substr(8));
            else if (line.starts_with("Status:")) status = trimmedLine(line.substr(7));
            else if (line.starts_with("Version:")) version = trimmedLine(line.substr(8));
        }
        // The first stanza with this name whose Status ends in " installed" (as "install ok
        // installed") and that has a Version wins.
        if (name == package && status.ends_with(" installed") && !version.empty()) return std::string(version);
    }
    return std::nullopt;
}

std::optional<std::string> installedDesktopAppVersion(const MachineRoots& roots,
                                                      const std::optional<std::string>& bundleID,
                                                      const std::optional<std::string>& path) {
    std::vector<std::string> candidates;
    if (path) candidates.push_back(*path);
    if (bundleID && isPlainFileName(*bundleID)) {
        for (const std::string& dir : roots.applicationDirs) candidates.push_back(dir + "/" + *bundleID + ".desktop");
    }
    for (const std::string& candidate : candidates) {
        // With a bundle ID, even the given path is skipped unless its file name yields exactly
        // that ID.
        if (bundleID && desktopID(candidate) != *bundleID) continue;
        if (!readsAsDesktopFile(candidate)) continue;
        const std::string id = desktopID(candidate);
        if (auto version = metainfoVersion(roots, id)) return version;
        if (auto package = owningPackage(roots.dpkg, candidate)) {
            if (auto version = installedPackageVersion(roots.dpkg, *package)) return upstreamVersion(*version);
        }
        // Once a candidate is accepted, no later one is tried: "0" stands for an installed app
        // whose version could not be found.
        return "0";
    }
    return std::nullopt;
}

} // namespace tallowick
