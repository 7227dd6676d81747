// Load, merge and validate a generated document with 1,000 workflows and
// 1,000 dialogs, next to a bare nlohmann parse of the same bytes; the ratio of
// the two is the figure to watch (config_load.md beside this file).

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Config/ConfigMerger.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// Builds one JSON object with `count` dialogs d0…d(count-1) and `count` workflows w0…w(count-1);
// workflow wN stages dialog dN twice, so every reference resolves, and each icon URL uses the host
// listed in AllowedMediaHosts.
std::string generatedDocument(int count) {
    std::string json = R"({"Branding":{"AllowedMediaHosts":["media.example.com"]},"Dialogs":[)";
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        // A comma goes before every element but the first; with `count` 0 both arrays stay empty.
        json += (i ? "," : "");
        json += R"({"ID":"d)" + n + R"(","Title":{"en":"Update )" + n + R"(","de":"Update )" + n +
                R"("},"Message":"Please **update** your Mac.","Icon":"https://media.example.com/i)" + n +
                R"(.png","Fields":[{"ID":"f","Label":"Ticket","Regex":"^INC-[0-9]{6}$","Help":"INC-123456"}],)" +
                R"("Buttons":[{"ID":"ok","Label":"OK","Actions":[{"Type":"OpenURL","URL":"https://help.example.com/)" +
                n + R"("}]},{"ID":"later","Label":"Later","Role":"secondary","Actions":[{"Type":"Defer","Options":[60,240]}]}]})";
    }
    // Closes Dialogs and defines the single condition "c" that every workflow's Eligibility names.
    json += R"(],"Conditions":[{"ID":"c","All":[{"Type":"diskFreeGB","Value":20},{"Type":"onACPower"}]}],"Workflows":[)";
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        json += (i ? "," : "");
        json += R"({"ID":"w)" + n + R"(","Eligibility":"c","Triggers":[{"Type":"login"},{"Type":"schedule","Interval":"4h"},)" +
                R"({"Type":"calendar","Time":"10:00","Weekdays":[2,3,4,5,6]}],"Stages":[{"DialogID":"d)" + n +
                R"(","Until":{"DeferralsUsed":3}},{"DialogID":"d)" + n +
                R"("}],"Deferral":{"MaxDeferrals":3,"Deadline":"2026-12-01T17:00:00Z"},"Completion":{"ButtonIDs":["ok"]}})";
    }
    return json + "]}";
}

// Generated once on first call and shared by both benchmarks, so each parses the very same bytes.
const std::string& document() {
    static const std::string text = generatedDocument(1000);
    return text;
}

void bareParse(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(document()));
    // Throughput is iterations times document size, giving a bytes-per-second figure comparable
    // with loadMergeValidate's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(bareParse)->Unit(benchmark::kMillisecond);

void loadMergeValidate(benchmark::State& state) {
    using namespace tallowick;
    for (auto _ : state) {
        // std::get below throws std::bad_variant_access if loading yields anything other than a
        // ConfigDocument.
        ConfigLoader::Loaded loaded = ConfigLoader::load(document(), "json");
        std::vector<ConfigMerger::SourcePair> pairs;
        // One source only, so the merge has nothing to override and its cost is mostly validation.
        pairs.push_back({ConfigSource{"com.copperfen.Tallowick", "/bench.json", true},
                         std::get<ConfigDocument>(std::move(loaded))});
        Configuration config = ConfigMerger::merge(std::move(pairs));
        // Any issue marks the run skipped with the first issue's description, since timings of a
        // rejected document mean little.
        if (!config.issues.empty())
            state.SkipWithError(config.issues.front().description().c_str());
        benchmark::DoNotOptimize(config);
    }
    // Counts the same bytes as bareParse so the two rates can be divided directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(loadMergeValidate)->Unit(benchmark::kMillisecond);

} // namespace
