// Logging 100,000 events through the rotating file log against writing the
// same lines with a plain buffered stdio loop. The sink should stay within a
// small factor of the plain loop: callers only format and queue, and the
// queue writes whatever piled up in one go.
#include "TallowickKit/Logging/FileLogSink.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tallowick;
namespace fs = std::filesystem;

constexpr int eventCount = 100000;

struct Scratch {
    Scratch()
    {
        std::string templ = (fs::temp_directory_path() / "bench-filelog-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            std::abort();
        }
        dir = templ;
    }
    ~Scratch() { fs::remove_all(dir); }
    fs::path dir;
};

std::vector<LogEvent> makeEvents()
{
    std::vector<LogEvent> events;
    events.reserve(eventCount);
    const Date start = Date::fromTimePoint(std::chrono::system_clock::now());
    for (int i = 0; i < eventCount; ++i) {
        events.push_back(LogEvent{start.addingSeconds(i * 0.001), LogLevel::info, LogCategory::engine,
                                  "Queued run number " + std::to_string(i), std::string("patch-now"),
                                  std::string("0F3C9A7E-55D1-4C8B-9A0B-2D4E6F8A1B3C"), "tallowickd"});
    }
    return events;
}

const std::vector<LogEvent>& events()
{
    static const std::vector<LogEvent> all = makeEvents();
    return all;
}

// The file sink: format on the caller, write on its queue, then flush.
void BM_FileLogSink(benchmark::State& state)
{
    Scratch scratch;
    for (auto _ : state) {
        const fs::path url = scratch.dir / "tallowick.log";
        FileLogSink sink(url, 10485760, 5);
        for (const LogEvent& event : events()) {
            sink.write(event);
        }
        sink.flush();
        state.PauseTiming();
        fs::remove_all(scratch.dir);
        fs::create_directories(scratch.dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * eventCount);
}

// Writes the lines `produce` hands over through stdio's buffer, then flushes
// and synchronises like the sink's flush().
template <class Produce>
void writePlain(const fs::path& url, Produce produce)
{
    std::FILE* file = std::fopen(url.c_str(), "a");
    produce([&](const std::string& line) { std::fwrite(line.data(), 1, line.size(), file); });
    std::fflush(file);
    ::fsync(fileno(file));
    std::fclose(file);
}

// The yardstick: the same lines formatted and written through stdio's buffer.
void BM_BufferedWriteLoop(benchmark::State& state)
{
    Scratch scratch;
    const fs::path url = scratch.dir / "plain.log";
    for (auto _ : state) {
        writePlain(url, [](auto write) {
            for (const LogEvent& event : events()) {
                std::string line = event.formatted();
                line += '\n';
                write(line);
            }
        });
        state.PauseTiming();
        fs::remove(url);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * eventCount);
}

// The bare write cost, lines formatted beforehand: what the disk side alone takes.
void BM_BufferedWriteLoopPreformatted(benchmark::State& state)
{
    Scratch scratch;
    const fs::path url = scratch.dir / "plain.log";
    std::vector<std::string> lines;
    for (const LogEvent& event : events()) {
        lines.push_back(event.formatted() + "\n");
    }
    for (auto _ : state) {
        writePlain(url, [&](auto write) {
            for (const std::string& line : lines) {
                write(line);
            }
        });
        state.PauseTiming();
        fs::remove(url);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * eventCount);
}

BENCHMARK(BM_FileLogSink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedWriteLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedWriteLoopPreformatted)->Unit(benchmark::kMillisecond);

}  // namespace
