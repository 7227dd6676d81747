#pragma once

#include "TallowickKit/Model/Error.hpp"

#include <string>

namespace tallowick {

// A request that failed below HTTP: no connection, a TLS failure, a time-out,
// a malformed address, or an HTTPS helper that gave no usable answer. The
// text is the HTTP client's own description, or what went wrong with the
// helper.
class TransportError : public Error {
public:
    explicit TransportError(const std::string& description) : Error(description) {}
};

}  // namespace tallowick
