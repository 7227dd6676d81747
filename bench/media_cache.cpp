// What a presentation pays for media that is already cached: a fetch that is
// a cache hit without a digest (one existence check and a hop onto the
// actor's strand and back), the same with an expected digest (one read of
// the file), and the digest of a file read in 1 MiB chunks against hashing
// the same bytes held in memory.
#include "TallowickKit/Media/MediaManager.hpp"

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace tallowick;
namespace fs = std::filesystem;

struct Scratch {
    Scratch()
    {
        std::string templ = (fs::temp_directory_path() / "bench-media-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr)
            std::abort();
        dir = templ;
    }
    ~Scratch() { fs::remove_all(dir); }
    fs::path dir;
};

void writeBytes(const fs::path& path, std::size_t size)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 16, 'm');
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

void cacheHit(benchmark::State& state, bool withDigest)
{
    Scratch scratch;
    asio::io_context context;
    auto cache = MediaManager::create(context.get_executor(), scratch.dir / "Media");
    const URL url = *URL::parse("https://media.example/poster.png");
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    writeBytes(cache->cachePath(url), size);
    std::optional<std::string> digest;
    if (withDigest)
        digest = MediaManager::sha256(cache->cachePath(url));
    Branding branding;
    branding.allowedMediaHosts = {"media.example"};

    for (auto _ : state) {
        auto done = asio::co_spawn(context, cache->fetch(url, digest, branding, 1'000'000'000), asio::use_future);
        context.restart();
        context.run();
        benchmark::DoNotOptimize(done.get());
    }
    if (withDigest)
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_FetchCacheHit(benchmark::State& state)
{
    cacheHit(state, false);
}
BENCHMARK(BM_FetchCacheHit)->Arg(1 << 20);

void BM_FetchCacheHitWithDigest(benchmark::State& state)
{
    cacheHit(state, true);
}
// The digest is computed on the blocking pool: the time is the caller's wait.
BENCHMARK(BM_FetchCacheHitWithDigest)->Arg(1 << 20)->Arg(32 << 20)->UseRealTime();

void BM_DigestOfFile(benchmark::State& state)
{
    Scratch scratch;
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    writeBytes(scratch.dir / "file", size);
    for (auto _ : state)
        benchmark::DoNotOptimize(MediaManager::sha256(scratch.dir / "file"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DigestOfFile)->Arg(32 << 20);

void BM_DigestInMemory(benchmark::State& state)
{
    const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 'm');
    for (auto _ : state)
        benchmark::DoNotOptimize(MediaManager::sha256(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DigestInMemory)->Arg(32 << 20);

}  // namespace
