// A snapshot of a typical dialog (Markdown message, image, two fields, three
// buttons) to PNG in a warm process: the offscreen application, fonts and
// QML types exist already, as they do for the second and later snapshots of
// a preview run. Target: under 150 ms.
#include "ui_dialog.hpp"

#include "TallowickUI/Snapshot/DialogSnapshot.hpp"

#include <benchmark/benchmark.h>

#include <QGuiApplication>

namespace {

void snapshotOfATypicalDialog(benchmark::State& state) {
    const tallowick::ConfigDocument gallery = bench::typicalGallery();
    const tallowick::Dialog dialog = bench::typicalDialog(gallery);
    const std::vector<std::string> languages{"en"};
    // Warm: the first snapshot loads the views.
    tallowick::DialogSnapshot::png(dialog, *gallery.branding, false, languages, false);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto png = tallowick::DialogSnapshot::png(dialog, *gallery.branding, false, languages, false);
        if (!png) {
            state.SkipWithError("rendering failed");
            return;
        }
        bytes = static_cast<std::size_t>(png->size());
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(snapshotOfATypicalDialog)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    tallowick::DialogSnapshot::prepareProcess();
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
