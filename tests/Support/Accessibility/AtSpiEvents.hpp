#pragma once

// The events one program on the test desktop (AtSpiDesktop) sends, as a
// screen reader hears them: focus moving, states changing, text inserted
// and removed. A screen reader speaks from these, not from the tree.
//
//     AtSpiEvents events(program.pid(), {"object:state-changed:focused", "object:text-changed"});
//     desktop.display().pressKey("Tab");
//     EXPECT_TRUE(events.waitFor(focusOn("password text", "PIN"))) << events.log();
//
// A wait looks at the events after the one the previous wait found, so a
// test follows a program step by step; it waits for events, never for a
// time, with a generous overall limit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tallowick::test {

struct AccessibleEvent {
    std::string type;   // "object:state-changed:focused", "object:text-changed:insert", ...
    int detail1 = 0;    // a state's new value; a text change's offset
    int detail2 = 0;    // a text change's length
    std::string text;   // a text change's text
    std::string role;   // the source's role and name when the event came
    std::string name;
};

// An event that says the keyboard moved to the element of that role and
// name.
std::function<bool(const AccessibleEvent&)> focusOn(const std::string& role, const std::string& name);

class AtSpiEvents {
public:
    // Listens from now on to the events of these types (and their
    // subtypes) that the program with this process id sends.
    AtSpiEvents(pid_t pid, const std::vector<std::string>& types);
    ~AtSpiEvents();
    AtSpiEvents(const AtSpiEvents&) = delete;
    AtSpiEvents& operator=(const AtSpiEvents&) = delete;

    // The first event after the last one found for which `match` holds, once
    // it came; none when it did not come within `limit`.
    std::optional<AccessibleEvent> waitFor(const std::function<bool(const AccessibleEvent&)>& match,
                                           std::chrono::seconds limit = std::chrono::seconds(60));
    // Every event after the last one found, as read so far.
    std::vector<AccessibleEvent> pending();
    // Takes the events that came so far and passes over them.
    void skip();
    // The events after the last one found, one a line, for failure messages.
    std::string log() const;

    pid_t pid() const { return pid_; }
    // Called by libatspi with an event of the program.
    void received(AccessibleEvent event);

private:
    void pump() const;

    pid_t pid_;
    std::vector<std::string> types_;
    void* listener_ = nullptr;
    std::vector<AccessibleEvent> events_;
    std::size_t position_ = 0;
};

} // namespace tallowick::test
