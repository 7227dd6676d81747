#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tallowick {

// The one base of every failure this system raises. Its what() is a fixed
// text followed by the offending value, e.g. "Unknown trigger 'x'".
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    Error(std::string_view fixedText, std::string_view value)
        : std::runtime_error(std::string(fixedText).append(value)) {}
};

}  // namespace tallowick
