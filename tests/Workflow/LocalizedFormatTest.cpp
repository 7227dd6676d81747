#include "TallowickKit/Workflow/LocalizedFormat.hpp"

#include "TallowickKit/Model/Primitives.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

// A deadline reads in the language of the text it goes into, in the time
// zone of the machine that shows it (English puts a narrow no-break space
// before AM).
TEST(LocalizedFormat, DatesAndCountsReadAsTheTextsLanguageWritesThem)
{
    const Date deadline = *FlexibleDate::parse("2027-01-29T08:00:00Z");
    struct Case {
        const char* tag;
        const char* zone;
        const char* date;
        const char* count;
    };
    const Case cases[] = {
        {"de", "Europe/Berlin", "29.01.2027, 09:00", "1.234"},
        {"de-CH", "Europe/Zurich", "29.01.2027, 09:00", "1’234"},
        {"en", "America/New_York", "Jan 29, 2027, 3:00\u202fAM", "1,234"},
        {"en_US", "UTC", "Jan 29, 2027, 8:00\u202fAM", "1,234"},
        {"fr", "Europe/Paris", "29 janv. 2027, 09:00", "1\u202f234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(formatDateTime(deadline, c.tag, c.zone), c.date);
        EXPECT_EQ(formatCount(1234, c.tag), c.count);
    }
}

TEST(LocalizedFormat, AnUnknownTagStillGivesTheDateAndTheCount)
{
    const Date deadline = *FlexibleDate::parse("2027-01-29T08:00:00Z");
    EXPECT_NE(formatDateTime(deadline, "zz-unknown", "UTC").find("2027"), std::string::npos);
    EXPECT_EQ(formatCount(3, ""), "3");
}

}  // namespace
}  // namespace tallowick
