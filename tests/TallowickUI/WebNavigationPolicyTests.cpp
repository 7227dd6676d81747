/*
 * Checks where the page navigation of a web view may go. Each case combines an address, what
 * caused the navigation and the branding's allowed media hosts, and expects a decision: stay in
 * the view, open on the desktop, or cancel. A second test drives the bridge with its string form
 * of causes and decisions and captures what it would hand to the desktop.
 */
#include "TallowickUI/Media/WebMediaBridge.hpp"
#include "TallowickUI/Media/WebNavigationPolicy.hpp"

#include <gtest/gtest.h>

#include <QStringList>

namespace tallowick {
namespace {

using D = WebNavigationDecision;
using C = WebNavigationCause;

// Builds a branding whose only setting is its list of allowed media hosts; every other field keeps
// its default.
Branding allowing(std::vector<std::string> hosts) {
    Branding branding;
    branding.allowedMediaHosts = std::move(hosts);
    return branding;
}

// Every navigation a page asks for, without a network: only https on an
// allowed host stays in the view; a link that leads elsewhere goes to the
// desktop when it is a web or mail address, and everything else is dropped.
TEST(WebNavigationPolicy, DecidesEveryNavigation) {
    // A plain entry matches that host only, while "*.example.org" covers its subdomains, as the
    // a.example.org case shows.
    const Branding hosts = allowing({"media.example.com", "*.example.org"});
    struct Case {
        const char* name;
        std::optional<std::string> url;
        C cause;
        Branding branding;
        D expected;
    } cases[] = {
        {"first load on an allowed host", "https://media.example.com/welcome", C::other, hosts, D::allow},
        {"link to a subdomain of a wildcard entry", "https://a.example.org/x", C::linkActivated, hosts, D::allow},
        {"plain http on an allowed host, by link", "http://media.example.com/", C::linkActivated, hosts,
         D::openExternally},
        {"plain http on an allowed host, by redirect", "http://media.example.com/", C::other, hosts, D::cancel},
        {"link to another host", "https://elsewhere.example.net/", C::linkActivated, hosts, D::openExternally},
        {"script or redirect to another host", "https://elsewhere.example.net/", C::other, hosts, D::cancel},
        {"mail link", "mailto:it@example.com", C::linkActivated, hosts, D::openExternally},
        {"file link", "file:///etc/passwd", C::linkActivated, hosts, D::cancel},
        {"javascript link", "javascript:alert(1)", C::linkActivated, hosts, D::cancel},
        {"custom scheme link", "smb://server/share", C::linkActivated, hosts, D::cancel},
        {"no address", std::nullopt, C::linkActivated, hosts, D::cancel},
        {"new window on an allowed host", "https://media.example.com/popup", C::newWindow, hosts, D::openExternally},
        {"new window with another scheme", "ftp://media.example.com/", C::newWindow, hosts, D::cancel},
        {"no allowed hosts refuses the first load", "https://media.example.com/", C::other, Branding{}, D::cancel},
        {"host matched in any case", "https://MEDIA.example.com/", C::other, hosts, D::allow},
    };
    // Decisions depend only on the address, the cause and the branding, so each case runs without
    // a view or network.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WebNavigationPolicy::decide(c.url, c.cause, c.branding), c.expected);
    }
}

// Swapping the opener means nothing reaches the real desktop; each navigation that would open
// externally is recorded instead.
TEST(WebNavigationPolicy, OnlyLinksLeavingThePageReachTheDesktop) {
    QStringList opened;
    auto& opener = WebMediaBridge::externalOpener();
    const auto saved = opener;
    opener = [&opened](const QString& url) { opened << url; };
    const Branding hosts = allowing({"media.example.com"});
    // The bridge takes the cause as a string and returns the decision as a string, so the expected
    // values are text rather than enum members.
    EXPECT_EQ(WebMediaBridge::navigate("https://media.example.com/a", "link", hosts), "allow");
    EXPECT_EQ(WebMediaBridge::navigate("https://news.example.net/", "link", hosts), "openExternally");
    EXPECT_EQ(WebMediaBridge::navigate("https://news.example.net/", "other", hosts), "cancel");
    EXPECT_EQ(WebMediaBridge::navigate("file:///etc/shadow", "newWindow", hosts), "cancel");
    // The opener is shared by every later navigation in the process, so the saved one is put back
    // before the final check.
    opener = saved;
    // Of the four navigations only the link to another host reaches the opener; allowed, cancelled
    // and refused new-window navigations pass nothing to it.
    EXPECT_EQ(opened, QStringList{"https://news.example.net/"});
}

} // namespace
} // namespace tallowick
