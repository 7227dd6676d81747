/*
 * Decides each web navigation from its address, its cause and the branding's allowed hosts, and
 * names the decision as text. decide() allows https addresses on an allowed host unless a new
 * window was asked for, cancels every other refusal whose cause is neither a link nor a new
 * window, and leaves links and new windows to mayOpenExternally(), which chooses between the
 * desktop and cancelling.
 */
#include "TallowickUI/Media/WebNavigationPolicy.hpp"

#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/Model/URL.hpp"

namespace tallowick {

bool WebNavigationPolicy::mayOpenExternally(std::string_view text) {
    const std::optional<URL> url = URL::parse(text);
    if (!url)
        return false;
    const std::optional<std::string> scheme = url->scheme();
    if (!scheme)
        return false;
    // Schemes are compared as the desktop would read them, in any case.
    const std::string lower = lowercased(*scheme);
    if (lower == "mailto")
        return true;
    // An http or https address needs a host to leave the view; a mailto address needs none.
    return (lower == "http" || lower == "https") && url->host().has_value();
}

WebNavigationDecision WebNavigationPolicy::decide(const std::optional<std::string>& text, WebNavigationCause cause,
                                                  const Branding& branding) {
    if (!text || text->empty())
        return WebNavigationDecision::cancel;
    const std::optional<URL> url = URL::parse(*text);
    // A new-window request never opens inside the view, even on an allowed host; it falls through
    // to the link rule below.
    if (url && url->scheme() == "https" && branding.allowsHost(url->host()) &&
        cause != WebNavigationCause::newWindow)
        return WebNavigationDecision::allow;
    if (cause == WebNavigationCause::other)
        return WebNavigationDecision::cancel;
    return mayOpenExternally(*text) ? WebNavigationDecision::openExternally : WebNavigationDecision::cancel;
}

std::string_view WebNavigationPolicy::name(WebNavigationDecision decision) {
    switch (decision) {
    case WebNavigationDecision::allow: return "allow";
    case WebNavigationDecision::cancel: return "cancel";
    case WebNavigationDecision::openExternally: return "openExternally";
    }
    // Reached only for a value outside the three enumerators, which is named as a cancel.
    return "cancel";
}

} // namespace tallowick
