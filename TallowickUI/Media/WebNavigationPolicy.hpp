#pragma once

// Where a web page shown in a dialog may go. Only https pages on the
// branding's allowed media hosts open inside the view, the first load
// included. A link the user activates that leads elsewhere is handed to the
// desktop when it is a web or mail address (http, https, mailto) and dropped
// otherwise; every other refused navigation (redirects, scripts, form
// submissions, reloads) is cancelled without a word. Requests for a new
// window follow the same rule as links.

#include "TallowickKit/Model/Branding.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

enum class WebNavigationDecision { allow, cancel, openExternally };

enum class WebNavigationCause { linkActivated, newWindow, other };

class WebNavigationPolicy {
public:
    // `url` is the absolute address asked for; none when the request has none.
    static WebNavigationDecision decide(const std::optional<std::string>& url, WebNavigationCause cause,
                                        const Branding& branding);

    // Whether an address may be handed to the desktop's default handler.
    static bool mayOpenExternally(std::string_view url);

    static std::string_view name(WebNavigationDecision decision);
};

} // namespace tallowick
