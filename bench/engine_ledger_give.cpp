// What giving a charge back costs the ledger while many asks wait that do
// not fit: users without a session fill their pool but for 1 MiB, and N
// others each wait for 2 MiB; one user then gives back 4 KiB and takes it
// again, over and over. A give finds the asks that fit without looking at
// the others, so its time hardly grows with N.
//
//   bench_engine_ledger_give
//
// Measured on the development machine (8 cores, load about 40), processor
// time per give and take again, median of three: before, 70 ns with 4 asks
// waiting and 30 µs with 4,000; after, 52 ns with either.

#include "tallowickd/Ledger.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace tallowick;

constexpr std::size_t mebibyte = 1024 * 1024;

void GiveWhileAsksWait(benchmark::State& state)
{
    const auto waiting = static_cast<std::size_t>(state.range(0));
    const std::shared_ptr<Ledger> ledger = Ledger::create();
    const PeerLimits& limits = ledger->limits();
    std::vector<std::unique_ptr<Ledger::Place>> places;
    auto place = [&](std::uint32_t uid) {
        places.push_back(ledger->admit(uid, Ledger::Pool::sessionless, 0, nullptr).place);
        return places.back()->account();
    };
    // The pool full but for 1 MiB, in shares of users that hold it.
    std::vector<Ledger::Charge> held;
    std::size_t room = limits.sessionlessBytes;
    for (std::uint32_t uid = 1; room > mebibyte; ++uid) {
        const std::size_t bytes = std::min(room - mebibyte, limits.bytesPerSessionlessUser);
        held.push_back(*ledger->charge(place(uid), bytes));
        room -= bytes;
    }
    std::vector<Ledger::Waiter> waiters;
    for (std::size_t i = 0; i < waiting; ++i) {
        waiters.push_back(ledger->waiter([](Ledger::Charge) {}));
        if (ledger->charge(place(static_cast<std::uint32_t>(10000 + i)), 2 * mebibyte, &waiters.back()))
            state.SkipWithError("an ask fitted");
    }
    Ledger::Charge& giving = held.front();
    const std::size_t bytes = giving.bytes();
    for (auto _ : state) {
        giving.resize(bytes - 4096);
        giving.resize(bytes);
    }
    state.counters["waiting"] = static_cast<double>(ledger->figures(Ledger::Pool::sessionless).waiting);
}
BENCHMARK(GiveWhileAsksWait)->Arg(4)->Arg(4000);

} // namespace
