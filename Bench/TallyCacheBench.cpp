/*
 * Times a telemetry record cache that holds up to kRecords entries: loading it from a backup file,
 * writing that backup, pushing into a full cache, cycling records out and back in, and encoding
 * 100 records for the wire. Every benchmark draws from the same 10,000 records, built once by
 * records(). Each cache benchmark makes its own temporary folder and its own cache, so no state
 * passes from one benchmark to the next.
 */
#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"
#include "Tally/Signals/SignalCache.hpp"
#include "Tally/Signals/SignalPostBody.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

using tally::SignalPostBody;
using Cache = tally::SignalCache<SignalPostBody>;

namespace {

// Serves as both the number of records built and the cache limit given to every Cache, so a full
// records() push fills the cache exactly.
constexpr int kRecords = 10000;

// A record as the client builds it: about 60 payload keys of the default payload's kind.
SignalPostBody realisticRecord(int i) {
    SignalPostBody b;
    // The 0.137 step gives every record a distinct, increasing receivedAt.
    b.receivedAt = 736257600.0 + i * 0.137;
    b.appID = "com.pelloran";
    b.clientUser = "5f2b7c0e9d1a4b3c8e6f7a2d1c0b9e8f7a6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b";
    b.sessionID = "8F1D2C3B-4A5E-4F60-9B7C-0D1E2F3A4B5C";
    // One record in ten is an error and one in three carries a floatValue, so the encoder sees
    // both shapes.
    b.type = i % 10 == 0 ? "error" : "app.launched";
    if (i % 3 == 0) b.floatValue = i * 0.5;
    b.isTestMode = "false";
    const char* groups[] = {"Tally.AppInfo.",  "Tally.Device.",    "Tally.RunContext.",
                            "Tally.Calendar.", "Tally.Retention.", "Tally.UserPreference."};
    // k % 6 cycles through the six groups: key0 goes under AppInfo and key7 under Device.
    for (int k = 0; k < 60; ++k) {
        b.payload.emplace(fmt::format("{}key{}", groups[k % 6], k),
                          fmt::format("value {} of record {}", k, i));
    }
    return b;
}

const std::vector<SignalPostBody>& records() {
    // Allocated once and never freed, so the vector stays valid for every benchmark and through
    // static destruction.
    static const auto* all = [] {
        auto* v = new std::vector<SignalPostBody>;
        for (int i = 0; i < kRecords; ++i)
            v->push_back(realisticRecord(i));
        return v;
    }();
    return *all;
}

void BM_LoadBackupOf10000(benchmark::State& state) {
    pelsupport::TempDir dir{"tally-bench"};
    const auto file = dir / "telemetrysignalcache";
    // Encoded once outside the loop; only loading is measured.
    const std::string backup = tally::encodeSignals(records(), tally::DateRule::backup);
    for (auto _ : state) {
        state.PauseTiming();
        // Rewritten untimed before each load so that every iteration starts from the same file
        // contents.
        platform::atomicWrite(file, backup);
        state.ResumeTiming();
        // Only the constructor, which reads the backup at file, and count() are timed.
        Cache cache(std::nullopt, kRecords, file);
        benchmark::DoNotOptimize(cache.count());
    }
    state.counters["bytes"] = static_cast<double>(backup.size());
}
BENCHMARK(BM_LoadBackupOf10000)->Unit(benchmark::kMillisecond);

void BM_BackupOf10000(benchmark::State& state) {
    pelsupport::TempDir dir{"tally-bench"};
    const auto file = dir / "telemetrysignalcache";
    for (auto _ : state) {
        state.PauseTiming();
        // The cache is built and filled untimed, so the iteration times only backupCache().
        Cache cache(std::nullopt, kRecords, file);
        cache.push(records());
        state.ResumeTiming();
        cache.backupCache();
    }
}
BENCHMARK(BM_BackupOf10000)->Unit(benchmark::kMillisecond);

void BM_PushAtTheLimit(benchmark::State& state) {
    pelsupport::TempDir dir{"tally-bench"};
    // The path names a file that is never written, so the cache starts empty.
    Cache cache(std::nullopt, kRecords, dir / "none");
    cache.push(records());
    // Copied before the loop so that the copy is not timed.
    const SignalPostBody one = records()[17];
    for (auto _ : state) {
        cache.push(one); // drops the oldest
    }
}
BENCHMARK(BM_PushAtTheLimit);

void BM_PopAndPushBack100(benchmark::State& state) {
    pelsupport::TempDir dir{"tally-bench"};
    Cache cache(std::nullopt, kRecords, dir / "none");
    cache.push(records());
    for (auto _ : state) {
        // Whatever pop() returns is pushed straight back, so the cache's contents stay the same
        // from one iteration to the next.
        cache.push(cache.pop());
    }
}
BENCHMARK(BM_PopAndPushBack100)->Unit(benchmark::kMicrosecond);

void BM_WireEncodingOf100(benchmark::State& state) {
    // The first 100 records are copied once, outside the timing.
    const std::vector<SignalPostBody> batch(records().begin(), records().begin() + 100);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = tally::encodeSignals(batch, tally::DateRule::wire).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WireEncodingOf100)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
