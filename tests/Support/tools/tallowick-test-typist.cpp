// tallowick-test-typist: a person typing evenly on an X display (XTest), for
// the desktop check. One process types a whole text at its own pace, so
// that no process start or script between two keys makes the typing pause
// on a busy machine: a pause longer than a dialog's key hold reads, to the
// desktop, as a person who stopped typing.
//
//   tallowick-test-typist --log FILE [--interval MS] [--until FILE] TEXT [REST]
//
// Types TEXT, a key every MS milliseconds (125 by default, 8 a second), the
// release half-way to the next press. With --until, it then types "x" until
// that file exists, then REST. Lower-case letters, digits, space, newline
// (Return) and punctuation that needs no Shift.
//
// FILE gets one line a key, written once the X server has it:
//   PRESS RELEASE KEY
// the times of the press and the release in seconds since the epoch (with
// microseconds), so that the check sees whether the keys went out evenly.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "tallowick-test-typist: %s\n", why.c_str());
    std::exit(2);
}

double wallSeconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

struct Typist {
    Display* display = nullptr;
    std::FILE* log = nullptr;
    Steady::duration interval{};
    Steady::time_point next = Steady::now();

    KeyCode keyFor(char c) const {
        const KeySym sym = c == '\n' ? XK_Return : static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(display, sym);
        if (code == 0 || XkbKeycodeToKeysym(display, code, 0, 0) != sym)
            fail(std::string("no key types '") + c + "' without a modifier");
        return code;
    }

    // The press at its time, or at once when this process was held up:
    // the keys after a delay keep their pace rather than catch up at once.
    void type(char c) {
        const KeyCode code = keyFor(c);
        std::this_thread::sleep_until(next);
        next = std::max(next, Steady::now());
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XSync(display, False);
        const double pressed = wallSeconds();
        std::this_thread::sleep_until(next + interval / 2);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
        const double released = wallSeconds();
        next += interval;
        std::fprintf(log, "%.6f %.6f %s\n", pressed, released,
                     c == '\n'  ? "Return"
                     : c == ' ' ? "space"
                                : std::string(1, c).c_str());
        std::fflush(log);
    }
};

} // namespace

int main(int argc, char** argv) {
    Typist typist;
    const char* logPath = nullptr;
    const char* until = nullptr;
    long milliseconds = 125;
    int at = 1;
    for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; at += 2) {
        if (at + 1 >= argc)
            fail(std::string(argv[at]) + " needs a value");
        if (std::strcmp(argv[at], "--log") == 0)
            logPath = argv[at + 1];
        else if (std::strcmp(argv[at], "--until") == 0)
            until = argv[at + 1];
        else if (std::strcmp(argv[at], "--interval") == 0)
            milliseconds = std::strtol(argv[at + 1], nullptr, 10);
        else
            fail(std::string("unknown option ") + argv[at]);
    }
    if (!logPath || at >= argc || argc - at > 2 || milliseconds <= 0)
        fail("usage: tallowick-test-typist --log FILE [--interval MS] [--until "
             "FILE] TEXT [REST]");
    typist.interval = std::chrono::milliseconds(milliseconds);
    typist.display = XOpenDisplay(nullptr);
    if (!typist.display)
        fail("cannot open the display");
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(typist.display, &event, &error, &major, &minor))
        fail("the display has no XTest");
    typist.log = std::fopen(logPath, "w");
    if (!typist.log)
        fail(std::string("cannot write ") + logPath);

    for (const char* c = argv[at]; *c; ++c)
        typist.type(*c);
    if (until) {
        while (::access(until, F_OK) != 0)
            typist.type('x');
    }
    if (at + 1 < argc) {
        for (const char* c = argv[at + 1]; *c; ++c)
            typist.type(*c);
    }
    std::fclose(typist.log);
    XCloseDisplay(typist.display);
    return 0;
}
