/*
 * Samples the daemon's accounting on a thread of its own and folds each sample, with the process's
 * resident memory, into one Figures record under a mutex. The constructor reads the resident
 * memory at rest, restarts the kernel's high-water mark, then starts the loop. sample() goes
 * through the same record() path, so a test's own samples count like the thread's. figures()
 * returns a copy taken under the lock.
 */
#include "Support/AccountingWatch.hpp"

#include "Support/DaemonHarness.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace tallowick::test {

// Looks for the line beginning "field:" and parses what follows; stol skips the spaces and stops
// at " kB", so "VmRSS:   10240 kB" gives 10240.
long statusKiB(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

AccountingWatch::AccountingWatch(DaemonHarness& daemon,
                                 std::chrono::milliseconds pause)
    : daemon_(daemon), pid_(daemon.pid())
{
    figures_.restKiB = statusKiB(pid_, "VmRSS");
    figures_.peakKiB = figures_.restKiB;
    // 5: the high-water mark starts again from what is resident now.
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5\n";
    thread_ = std::thread([this, pause] {
        while (running_) {
            sample();
            std::this_thread::sleep_for(pause);
        }
    });
}

void AccountingWatch::stop()
{
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

std::optional<Accounting> AccountingWatch::sample()
{
    const std::string line = daemon_.accountingLine();
    const std::optional<Accounting> read = Accounting::parse(line);
    record(read, line);
    return read;
}

void AccountingWatch::record(const std::optional<Accounting>& sample, const std::string& line)
{
    // VmHWM catches a peak reached between two samples, which the current VmRSS would miss.
    const long resident = std::max(statusKiB(pid_, "VmRSS"), statusKiB(pid_, "VmHWM"));
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::lock_guard lock(mutex_);
    figures_.peakKiB = std::max(figures_.peakKiB, resident);
    if (!sample) {
        ++figures_.missed;
        return;
    }
    ++figures_.samples;
    // The daemon's own peak counts too, so a charge that rose and fell between samples still
    // shows.
    figures_.mostCharged = std::max({figures_.mostCharged, sample->bytes, sample->peak});
    if (sample->uncovered) {
        figures_.heapMeasured = true;
        figures_.mostUncovered =
            std::max({figures_.mostUncovered, *sample->uncovered, sample->mostUncovered.value_or(0)});
    }
    const std::vector<std::string> faults = sample->faults();
    if (faults.empty())
        return;
    ++figures_.faultySamples;
    char when[32];
    std::snprintf(when, sizeof when, "at %.1f s: ", at);
    // Only the first 20 sentences are kept, but faultySamples counts every faulty sample.
    for (const std::string& fault : faults)
        if (figures_.faults.size() < 20)
            figures_.faults.push_back(when + fault + " (" + line + ")");
}

AccountingWatch::Figures AccountingWatch::figures() const
{
    const std::lock_guard lock(mutex_);
    return figures_;
}

} // namespace tallowick::test
