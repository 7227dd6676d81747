#pragma once

// Orca, the desktop's screen reader, on the test desktop (AtSpiDesktop), with
// what it says written down instead of spoken: a speech-dispatcher of the
// test's own (its own configuration, socket and runtime folder), whose only
// output module is the generic one with a command that appends each
// utterance to a file. Orca runs from Debian's package with a home folder of
// its own and its default settings (speech on through speech-dispatcher,
// default verbosity), in a process namespace of its own, since an Orca
// refuses to start while it sees another one of the same user.
//
//     ScreenReader& orca = ScreenReader::shared();
//     ASSERT_TRUE(orca.ok()) << orca.problem();
//     auto program = AtSpiDesktop::shared().start(path, arguments);
//     EXPECT_TRUE(orca.waitFor({"Welcome dialog", "Got it push button"})) << orca.transcript();
//     ASSERT_TRUE(orca.press("Tab"));
//     EXPECT_TRUE(orca.waitFor({"I need help push button"})) << orca.transcript();
//
// A wait looks at what was spoken after the end of the last phrase an
// earlier wait found, so a test follows a conversation step by step; it
// never waits for a time, only for words, with a generous overall limit.
// One reader per test program (Orca takes seconds to start), ready once it
// has said "Screen reader on.".

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/BackgroundProcess.hpp"
#include "Support/TempDirectory.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tallowick::test {

class ScreenReader {
public:
    // The reader of AtSpiDesktop::shared(), started at the first call and
    // switched on there (accessibility on, as Orca's desktop does).
    static ScreenReader& shared();

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

    // Everything spoken since the reader started, one utterance a line.
    std::string spoken() const;

    // Waits until each phrase has been spoken, in this order, after the
    // point the previous wait ended at (white space counts as one space,
    // wherever the speech server cut the utterances); then continues from
    // the end of the last one. False when
    // they are not all spoken within `limit` (the point stays where it
    // was).
    bool waitFor(const std::vector<std::string>& phrases,
                 std::chrono::seconds limit = std::chrono::seconds(90));
    // Leaves everything spoken so far behind: later waits look only at
    // what comes after it.
    void skipSpoken();

    // Where the next wait starts; and what was spoken from such a point to
    // the end of the last phrase a wait has found since (to check what was
    // not said there).
    std::size_t mark() const { return position_; }
    std::string heardSince(std::size_t mark) const;

    // What was spoken after the point a wait would start from, and the
    // phrases the last failed wait missed: for failure messages.
    std::string transcript() const;

    // Presses keys on the desktop's display as a keyboard does, wherever
    // the keyboard is (xdotool's names: "Tab", "Return", "shift+Tab",
    // "space"); false when they could not be sent.
    bool press(const std::string& keys) const;

    // Ends the screen reader, as a person who switches it off (Orca leaves
    // the desktop's accessibility switch as it is); the speech server stays.
    void stop();
    // Starts it again and waits until it is ready. It switches
    // accessibility on itself when it is off, as Orca does at its start.
    // False (with problem() saying why) when it did not come.
    bool start();

private:
    ScreenReader();
    void startSpeech();

    TempDirectory folder_;
    std::unique_ptr<BackgroundProcess> speech_;
    std::unique_ptr<BackgroundProcess> orca_;
    std::string socket_;
    std::size_t position_ = 0;
    std::string missed_;
    std::string problem_;
};

} // namespace tallowick::test
