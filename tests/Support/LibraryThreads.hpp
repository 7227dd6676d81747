#pragma once

// Threads that system libraries keep after the tests that used them ended:
// GStreamer's device monitors (which Qt Multimedia starts with a player and
// never stops while the application object lives) and GLib's idle pool
// threads (GStreamer's streaming tasks, GIO's tasks), which end on their own
// only after 15 s idle. Neither library is linked by the test programs; each
// is ended only when this process has loaded it.

namespace tallowick::test {

// Stops every started device provider, which joins its thread.
void stopGStreamerDeviceProviders();

// Lets idle GLib pool threads end at once instead of after their idle time;
// the threads end on their own, shortly (see ProgramThreads.hpp to wait).
void endIdleGLibPoolThreads();

} // namespace tallowick::test
