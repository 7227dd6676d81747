// Calendar triggers in the engine across the clock changes of the host's
// zone: the tick, every 5 minutes on a manual clock, fires a daily 02:30
// trigger once on the day the clocks go forward (02:30 does not exist) and
// once on the day they go back (02:30 comes twice).

#include "EngineFixture.hpp"

#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

using namespace tallowick;

namespace {

class EngineCalendarTest : public tallowick::testing::EngineTest {
protected:
    EngineCalendarTest()
    {
        if (const char* zone = std::getenv("TZ"))
            savedZone_ = zone;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    ~EngineCalendarTest() override
    {
        if (savedZone_)
            ::setenv("TZ", savedZone_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        context.run_for(std::chrono::milliseconds(50));
    }

    // The times at which the tick recorded the calendar trigger, ticking
    // every 5 minutes from `from` for `hours`.
    std::set<std::string> firings(const std::string& from, int hours)
    {
        clock.set(*FlexibleDate::parse(from));
        folder.write("data/ManagedPreferences/com.copperfen.Tallowick.plist",
                     toPlist(parseJSON(R"({"Dialogs": [{"ID": "d", "Title": "Nightly"}], "Workflows": [)"
                                       R"({"ID": "w", "DialogID": "d",)"
                                       R"( "Triggers": [{"Type": "calendar", "Time": "02:30"}]}]})"),
                             PlistFormat::xml));
        run(engine->reloadConfig("requested"));
        std::set<std::string> recorded;
        for (int tick = 0; tick <= hours * 12; ++tick) {
            run(engine->tick());
            if (auto state = StateStore(paths.state()).state("w"))
                if (auto fired = state->triggerFires.find("calendar#0"); fired != state->triggerFires.end())
                    recorded.insert(iso8601UTC(fired->second));
            clock.advance(300);
        }
        return recorded;
    }

private:
    std::optional<std::string> savedZone_;
};

TEST_F(EngineCalendarTest, OnTheDayTheClocksGoForwardTheSkippedTimeFiresOnceAtTheChange)
{
    // 02:30 does not exist on 29 March 2026: the next valid time, 03:00
    // CEST, 01:00 UTC.
    EXPECT_EQ(firings("2026-03-28T23:00:00Z", 4), (std::set<std::string>{"2026-03-29T01:00:00Z"}));
}

TEST_F(EngineCalendarTest, OnTheDayTheClocksGoBackTheRepeatedTimeFiresOnlyTheFirstTime)
{
    // 02:30 comes twice on 25 October 2026: 00:30 UTC (CEST) and 01:30 UTC
    // (CET); only the first fires.
    EXPECT_EQ(firings("2026-10-24T23:00:00Z", 4), (std::set<std::string>{"2026-10-25T00:30:00Z"}));
}

} // namespace
