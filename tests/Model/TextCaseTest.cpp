#include "TallowickKit/Model/TextCase.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

TEST(TextCase, FoldsWholeTextWithoutTrimming)
{
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {"OpenUrl", "openurl", "OPENURL"},
        {"NETWOR\u212ACHANGE", "networkchange", "NETWOR\u212ACHANGE"},
        {" Logon ", " logon ", " LOGON "},
        {"Stra\u00DFe", "stra\u00DFe", "STRASSE"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
        EXPECT_EQ(uppercased(c.text), c.upper) << c.text;
    }
}

} // namespace
} // namespace tallowick
