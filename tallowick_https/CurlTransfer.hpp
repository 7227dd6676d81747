#pragma once

// The two requests the HTTPS helper makes with libcurl. Both verify the
// peer's certificate and host name, speak https only and share nothing with
// another request (no cookies, credentials or connection reuse).

#include "TallowickKit/System/HttpsExchange.hpp"

#include <string>

namespace tallowick::https {

// Trust for the requests: PEM text of extra anchors (the caller's CA file,
// read before the helper gave up its rights), or empty for the system's store.
struct Trust {
    std::string pem;
};

// One GET of `request.url` whose body goes to `bodyFile` from its current
// offset. Redirects are reported (Location, resolved) and not followed; the
// body of a response outside 200 to 299 is not read; no more than
// `request.maxBytes` bytes are written, and an announced or received body
// over that limit stops the transfer and sets `tooLarge`.
HttpsAnswer download(const HttpsRequest& request, int bodyFile, const Trust& trust);

// One HEAD of `request.url`, following up to 5 redirects to https addresses;
// the final response's status, or the failure.
HttpsAnswer head(const HttpsRequest& request, const Trust& trust);

}  // namespace tallowick::https
