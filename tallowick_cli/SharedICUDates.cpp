#include "TallowickKit/Model/LocalDates.hpp"
#include "TallowickKit/Model/UTF16.hpp"

#include <unicode/ucal.h>
#include <unicode/udat.h>

#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

// The tool's own reading of dates in local time, linked in place of the
// Kit's (TallowickKit/Model/LocalDates.cpp), which reads them with ICU's C++
// date formats and calendars. The tool links no ICU: it opens Debian's
// shared ICU when it first needs it (SharedICU.cpp), and the C++ classes of
// a shared library cannot be looked up one by one as its C functions can.
// Here the same formats and calendars are reached through ICU's C
// interface, opened at the first such date: the same pattern, locale,
// strictness and handling of skipped wall time as the Kit's (the host's
// zone is read once, which for a process this short is at every call).
namespace tallowick {

namespace {

// The functions of the shared ICU the two readers call, or none when that
// library or one of them is missing (the dates then read as invalid).
struct SharedCalendars {
    decltype(&udat_open) openFormat = nullptr;
    decltype(&udat_setLenient) setLenient = nullptr;
    decltype(&udat_parse) parse = nullptr;
    decltype(&udat_close) closeFormat = nullptr;
    decltype(&ucal_open) openCalendar = nullptr;
    decltype(&ucal_setMillis) setMillis = nullptr;
    decltype(&ucal_get) get = nullptr;
    decltype(&ucal_clear) clear = nullptr;
    decltype(&ucal_setAttribute) setAttribute = nullptr;
    decltype(&ucal_set) set = nullptr;
    decltype(&ucal_getMillis) getMillis = nullptr;
    decltype(&ucal_close) closeCalendar = nullptr;
};

const SharedCalendars* sharedCalendars()
{
    static const std::unique_ptr<const SharedCalendars> loaded = []() -> std::unique_ptr<const SharedCalendars> {
        void* library = ::dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        bool complete = true;
        // ICU's names carry its major version ("udat_open_72").
        auto find = [&]<typename Function>(Function& function, const char* name) {
            const std::string versioned = std::string(name) + "_" U_ICU_VERSION_SHORT;
            function = reinterpret_cast<Function>(::dlsym(library, versioned.c_str()));
            complete = complete && function != nullptr;
        };
        auto calendars = std::make_unique<SharedCalendars>();
        find(calendars->openFormat, "udat_open");
        find(calendars->setLenient, "udat_setLenient");
        find(calendars->parse, "udat_parse");
        find(calendars->closeFormat, "udat_close");
        find(calendars->openCalendar, "ucal_open");
        find(calendars->setMillis, "ucal_setMillis");
        find(calendars->get, "ucal_get");
        find(calendars->clear, "ucal_clear");
        find(calendars->setAttribute, "ucal_setAttribute");
        find(calendars->set, "ucal_set");
        find(calendars->getMillis, "ucal_getMillis");
        find(calendars->closeCalendar, "ucal_close");
        if (!complete)
            return nullptr;
        return calendars;
    }();
    return loaded.get();
}

const char16_t gmt[] = u"GMT";

// A fixed pattern in the given time zone (none: the host's), read strictly
// and to the end.
std::optional<Date> parseZonedPattern(const SharedCalendars& icu, std::string_view text, const char* pattern,
                                      const char16_t* zone)
{
    const std::u16string wide(pattern, pattern + std::strlen(pattern));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UDateFormat, decltype(&udat_close)> format(
        icu.openFormat(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX", zone, -1, wide.data(),
                       static_cast<int32_t>(wide.size()), &status),
        icu.closeFormat);
    if (U_FAILURE(status) || format == nullptr)
        return std::nullopt;
    icu.setLenient(format.get(), false);
    const std::u16string input = utf16(text);
    const auto length = static_cast<int32_t>(input.size());
    int32_t position = 0;
    const UDate millis = icu.parse(format.get(), input.data(), length, &position, &status);
    if (U_FAILURE(status) || position != length)
        return std::nullopt;
    return Date::fromUnixTime(millis / 1000.0);
}

}  // namespace

std::optional<Date> parseLocalPattern(std::string_view text, const char* pattern)
{
    const SharedCalendars* icu = sharedCalendars();
    if (icu == nullptr)
        return std::nullopt;
    return parseZonedPattern(*icu, text, pattern, nullptr);
}

// The day is read in UTC, which skips no wall time, so only real days pass.
std::optional<Date> parseLocalDay(std::string_view text)
{
    const SharedCalendars* icu = sharedCalendars();
    if (icu == nullptr)
        return std::nullopt;
    std::optional<Date> utcMidnight = parseZonedPattern(*icu, text, "yyyy-MM-dd", gmt);
    if (!utcMidnight)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    using Calendar = std::unique_ptr<UCalendar, decltype(&ucal_close)>;
    Calendar utc(icu->openCalendar(gmt, -1, "en_US_POSIX", UCAL_DEFAULT, &status), icu->closeCalendar);
    Calendar local(icu->openCalendar(nullptr, 0, "en_US_POSIX", UCAL_DEFAULT, &status), icu->closeCalendar);
    if (U_FAILURE(status) || utc == nullptr || local == nullptr)
        return std::nullopt;
    icu->setMillis(utc.get(), utcMidnight->unixTime() * 1000.0, &status);
    icu->clear(local.get());
    icu->setAttribute(local.get(), UCAL_LENIENT, 1);
    icu->setAttribute(local.get(), UCAL_SKIPPED_WALL_TIME, UCAL_WALLTIME_NEXT_VALID);
    for (UCalendarDateFields field : {UCAL_ERA, UCAL_YEAR, UCAL_MONTH, UCAL_DATE})
        icu->set(local.get(), field, icu->get(utc.get(), field, &status));
    const UDate millis = icu->getMillis(local.get(), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return Date::fromUnixTime(millis / 1000.0);
}

}  // namespace tallowick
