// Loading and indexing a cask catalogue of 7,500 casks (about 28 MiB, in the published shape: see
// Support/CatalogueBuilder.hpp), against /usr/bin/python3's json.load of the same file in the same run.
//   - in process: decoding and indexing the bytes, and the source's whole first load from a fresh
//     casks.json (token-map.json included);
//   - fresh process: one process per iteration for each side, with its wall time and peak resident
//     memory (ru_maxrss), so both pay their start-up and are measured alike; the start-up alone is
//     measured too, and the end of the run prints both ratios;
//   - one lookup: the token by file name or identifier, then its release.

#include "PelKit/Core/Config.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "PelKit/UpdateSources/HomebrewCask.hpp"
#include "PelKit/UpdateSources/HomebrewCatalogue.hpp"
#include "Platform/Files.hpp"
#include "Support/CatalogueBuilder.hpp"
#include "Support/TempDir.hpp"

#include "CatalogueIndexVariants.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kCasks = 7500;
constexpr const char* kLoadOnce = "--load-once=";
// The system's interpreter: a python3 found through PATH can be a slow shim.
constexpr const char* kPython = "/usr/bin/python3";

std::filesystem::path gHome;
std::filesystem::path gCatalogue; // gHome/.cache/pel/casks.json, fresh
std::vector<pelsupport::GeneratedCask> gCasks;

pelkit::HomebrewCatalogue loadAndIndex(const std::filesystem::path& file) {
    std::string bytes = pelkit::HomebrewCatalogue::readFile(file);
    return pelkit::HomebrewCatalogue::decode(bytes, "arm64_sonoma");
}

// What the application does at its first resolution: the source's whole load from a fresh
// casks.json, token-map.json included.
std::size_t sourceLoad(pelkit::HTTP& http) {
    pelkit::HomebrewCaskOptions options;
    options.baseURL = "https://127.0.0.1:9"; // never asked: the cache file is fresh
    pelkit::HomebrewCaskSource source(http, nullptr, options);
    source.ensureLoaded();
    return source.totalCasks();
}

struct ChildRun {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

// Spawns and waits for one process. Its ru_maxrss also counts the memory of the process that
// spawned it (Linux carries the pre-exec peak over), so the measured command is always started from
// a small measuring process, never from this big one.
ChildRun spawnAndWait(std::vector<char*> args) {
    args.push_back(nullptr);
    ChildRun run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return run;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

constexpr const char* kMeasure = "--measure=";

// Runs `argv` through a fresh measuring copy of this program, which reports into a file.
ChildRun runChild(const std::vector<std::string>& argv) {
    pelsupport::TempDir dir("pel-bench-measure");
    std::filesystem::path report = dir / "report";
    std::vector<std::string> all{"/proc/self/exe", std::string(kMeasure) + report.string()};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : all)
        args.push_back(a.data());
    ChildRun launcher = spawnAndWait(args);
    ChildRun run;
    std::ifstream in(report);
    if (launcher.status != 0 || !(in >> run.seconds >> run.peakKiB >> run.status)) run.status = -1;
    return run;
}

// Mean wall time of each process benchmark that ran, for the ratios printed at the end.
std::map<std::string, double> gProcessSeconds;

void processBenchmark(benchmark::State& state, const std::string& label,
                      const std::vector<std::string>& argv) {
    long peak = 0;
    double total = 0;
    for (auto _ : state) {
        ChildRun run = runChild(argv);
        if (run.status != 0) {
            state.SkipWithError("child process failed");
            return;
        }
        state.SetIterationTime(run.seconds);
        total += run.seconds;
        peak = std::max(peak, run.peakKiB);
    }
    if (state.iterations() > 0) gProcessSeconds[label] = total / static_cast<double>(state.iterations());
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["file_MiB"] =
        static_cast<double>(std::filesystem::file_size(gCatalogue)) / (1024.0 * 1024.0);
}

void BM_LoadAndIndex(benchmark::State& state) {
    std::size_t casks = 0;
    for (auto _ : state) {
        pelkit::HomebrewCatalogue catalogue = loadAndIndex(gCatalogue);
        casks = catalogue.casks.size();
        benchmark::DoNotOptimize(catalogue);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(gCatalogue)));
    state.counters["casks"] = static_cast<double>(casks);
}
BENCHMARK(BM_LoadAndIndex)->Unit(benchmark::kMillisecond);

void BM_SourceLoad(benchmark::State& state) {
    pelkit::testing::ScopedHomeOverride home(gHome);
    pelkit::HTTP http;
    for (auto _ : state) {
        if (sourceLoad(http) != kCasks) state.SkipWithError("catalogue not loaded");
    }
}
BENCHMARK(BM_SourceLoad)->Unit(benchmark::kMillisecond);

void BM_LoadAndIndexProcess(benchmark::State& state) {
    processBenchmark(state, "ours", {"/proc/self/exe", std::string(kLoadOnce) + gHome.string()});
}
BENCHMARK(BM_LoadAndIndexProcess)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_PythonJsonLoad(benchmark::State& state) {
    processBenchmark(state, "python",
                     {kPython, "-c", "import json,sys; json.load(open(sys.argv[1]))", gCatalogue.string()});
}
BENCHMARK(BM_PythonJsonLoad)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// What each process costs before any catalogue: the floor under the two figures above.
void BM_ProcessStartOnly(benchmark::State& state) {
    processBenchmark(state, "ours-start", {"/proc/self/exe", std::string(kLoadOnce)});
}
BENCHMARK(BM_ProcessStartOnly)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_PythonStartOnly(benchmark::State& state) {
    processBenchmark(state, "python-start", {kPython, "-c", "import json,sys"});
}
BENCHMARK(BM_PythonStartOnly)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Resolution after the load: the token by file name or identifier, then one record.
void BM_TokenAndRelease(benchmark::State& state) {
    static const pelkit::HomebrewCatalogue catalogue = loadAndIndex(gCatalogue);
    std::size_t i = 0;
    for (auto _ : state) {
        const pelsupport::GeneratedCask& cask = gCasks[i];
        auto token = catalogue.tokenFor(cask.appName.value_or(""), cask.bundleID.value_or(""));
        if (token) benchmark::DoNotOptimize(catalogue.release(*token));
        i = (i + 1) % gCasks.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TokenAndRelease);

// ---- Today's table against absl::flat_hash_map over a pmr arena, through one decoder copy ----

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The source's whole load as the variant decoder does it: casks.json read and indexed, then the
// token map encoded and compared with token-map.json, as ensureLoaded does.
template <class Policy> bool variantLoad() {
    std::string bytes = pelkit::HomebrewCatalogue::readFile(pelkit::PelPaths::caskCacheFile().filePath());
    auto catalogue = variants::decode<Policy>(bytes, "arm64_sonoma");
    pelkit::Json object = pelkit::Json::object();
    for (const auto& [name, token] : catalogue.tokenMap)
        object[name] = token;
    const std::string encoded = object.dump();
    bool same = false;
    try {
        same = platform::readFile(pelkit::PelPaths::tokenMapFile().filePath()) == encoded;
    } catch (const std::exception&) {
    }
    benchmark::DoNotOptimize(same);
    return catalogue.casks.size() == kCasks;
}

constexpr const char* kVariant = "--load-variant=";

// One insertion of the decoder, as it asked for it: a cask (with its record) or a claim.
struct Insertion {
    std::string key;
    std::optional<pelkit::CaskRecord> record;
};
std::vector<Insertion>* gRecording = nullptr;

struct Recorder : variants::HandWritten {
    template <class V>
    static auto enter(Index<V>& index, Arena& arena, std::string_view key, const V& value) {
        if constexpr (std::is_same_v<V, pelkit::CaskRecord>) {
            gRecording->push_back({std::string(key), value});
        } else {
            gRecording->push_back({std::string(key), std::nullopt});
        }
        return HandWritten::enter(index, arena, key, value);
    }
};

// The index step alone: the decoder's insertions replayed into an empty catalogue.
template <class Policy> std::size_t replay(const std::vector<Insertion>& insertions) {
    variants::Catalogue<Policy> c;
    std::string_view owner;
    for (const Insertion& in : insertions) {
        if (in.record) {
            auto [entry, inserted] = Policy::enter(c.casks, c.strings, in.key, *in.record);
            if (!inserted) entry->second = *in.record;
            owner = entry->first;
        } else {
            Policy::enter(c.bundleIDMap, c.strings, in.key, owner);
        }
    }
    return c.casks.size() + c.bundleIDMap.size();
}

template <class F> double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct VariantFigures {
    double handLoad = 0, abslLoad = 0, handIndex = 0, abslIndex = 0;
    double handProcess = 0, abslProcess = 0, ourProcess = 0, pythonProcess = 0;
    double handRatio = 0, abslRatio = 0, ourRatio = 0; // medians of the ratios of each round
    long handPeak = 0, abslPeak = 0, ourPeak = 0, pythonPeak = 0;
};
std::optional<VariantFigures> gVariants;

// In process, the two sides alternate within one loop (the order swapped at every round): decoding
// and indexing the file, and the index step alone.
void BM_IndexVariantsInProcess(benchmark::State& state) {
    std::vector<Insertion> insertions;
    {
        gRecording = &insertions;
        std::string bytes = pelkit::HomebrewCatalogue::readFile(gCatalogue);
        benchmark::DoNotOptimize(variants::decode<Recorder>(bytes, "arm64_sonoma"));
        gRecording = nullptr;
    }
    std::vector<double> handLoad, abslLoad, handIndex, abslIndex;
    auto load = [](auto policy) {
        std::string bytes = pelkit::HomebrewCatalogue::readFile(gCatalogue);
        auto catalogue = variants::decode<decltype(policy)>(bytes, "arm64_sonoma");
        if (catalogue.casks.size() != kCasks) std::abort();
        benchmark::DoNotOptimize(catalogue);
    };
    std::size_t round = 0;
    for (auto _ : state) {
        auto hand = [&] {
            handLoad.push_back(timed([&] { load(variants::HandWritten{}); }));
            handIndex.push_back(
                timed([&] { benchmark::DoNotOptimize(replay<variants::HandWritten>(insertions)); }));
        };
        auto absl = [&] {
            abslLoad.push_back(timed([&] { load(variants::Absl{}); }));
            abslIndex.push_back(timed([&] { benchmark::DoNotOptimize(replay<variants::Absl>(insertions)); }));
        };
        if (round++ % 2) {
            hand();
            absl();
        } else {
            absl();
            hand();
        }
    }
    if (!gVariants) gVariants.emplace();
    gVariants->handLoad = median(handLoad);
    gVariants->abslLoad = median(abslLoad);
    gVariants->handIndex = median(handIndex);
    gVariants->abslIndex = median(abslIndex);
    state.counters["insertions"] = static_cast<double>(insertions.size());
}
BENCHMARK(BM_IndexVariantsInProcess)->Iterations(40)->Unit(benchmark::kMillisecond);

// Fresh processes, the four sides rotated at every round: python's json.load, the production
// source load, and the variant decoder over either table.
void BM_IndexVariantsProcess(benchmark::State& state) {
    struct Side {
        std::vector<std::string> argv;
        std::vector<double> seconds;
        long peak = 0;
    };
    std::vector<Side> sides = {
        {{kPython, "-c", "import json,sys; json.load(open(sys.argv[1]))", gCatalogue.string()}, {}, 0},
        {{"/proc/self/exe", std::string(kLoadOnce) + gHome.string()}, {}, 0},
        {{"/proc/self/exe", std::string(kVariant) + "hand:" + gHome.string()}, {}, 0},
        {{"/proc/self/exe", std::string(kVariant) + "absl:" + gHome.string()}, {}, 0},
    };
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[(round + k) % sides.size()];
            ChildRun run = runChild(side.argv);
            if (run.status != 0) {
                state.SkipWithError("child process failed");
                return;
            }
            side.seconds.push_back(run.seconds);
            side.peak = std::max(side.peak, run.peakKiB);
        }
        ++round;
    }
    if (!gVariants) gVariants.emplace();
    gVariants->pythonProcess = median(sides[0].seconds);
    gVariants->ourProcess = median(sides[1].seconds);
    gVariants->handProcess = median(sides[2].seconds);
    gVariants->abslProcess = median(sides[3].seconds);
    std::vector<double> ratios[3];
    for (std::size_t r = 0; r < sides[0].seconds.size(); ++r) {
        for (std::size_t k = 1; k < sides.size(); ++k)
            ratios[k - 1].push_back(sides[k].seconds[r] / sides[0].seconds[r]);
    }
    gVariants->ourRatio = median(ratios[0]);
    gVariants->handRatio = median(ratios[1]);
    gVariants->abslRatio = median(ratios[2]);
    gVariants->pythonPeak = sides[0].peak;
    gVariants->ourPeak = sides[1].peak;
    gVariants->handPeak = sides[2].peak;
    gVariants->abslPeak = sides[3].peak;
}
BENCHMARK(BM_IndexVariantsProcess)->Iterations(60)->Unit(benchmark::kMillisecond);

void printVariants() {
    if (!gVariants) return;
    const VariantFigures& f = *gVariants;
    fmt::print("index variants (medians)            today's table   absl+pmr\n");
    fmt::print("  in process, read+decode+index ms  {:13.2f}  {:9.2f}\n", f.handLoad * 1e3, f.abslLoad * 1e3);
    fmt::print("  in process, index step alone ms   {:13.2f}  {:9.2f}\n", f.handIndex * 1e3,
               f.abslIndex * 1e3);
    if (f.pythonProcess > 0) {
        fmt::print("  fresh process ms                  {:13.2f}  {:9.2f}  (production source {:.2f}, python "
                   "{:.2f})\n",
                   f.handProcess * 1e3, f.abslProcess * 1e3, f.ourProcess * 1e3, f.pythonProcess * 1e3);
        fmt::print("  ratio to json.load                {:13.3f}  {:9.3f}  (production source {:.3f})\n",
                   f.handProcess / f.pythonProcess, f.abslProcess / f.pythonProcess,
                   f.ourProcess / f.pythonProcess);
        fmt::print("  ratio to json.load, per round     {:13.3f}  {:9.3f}  (production source {:.3f})\n",
                   f.handRatio, f.abslRatio, f.ourRatio);
        fmt::print("  peak MiB                          {:13.1f}  {:9.1f}  (production source {:.1f}, python "
                   "{:.1f})\n",
                   f.handPeak / 1024.0, f.abslPeak / 1024.0, f.ourPeak / 1024.0, f.pythonPeak / 1024.0);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strncmp(argv[1], kMeasure, std::strlen(kMeasure)) == 0) {
        ChildRun run = spawnAndWait(std::vector<char*>(argv + 2, argv + argc));
        std::ofstream(argv[1] + std::strlen(kMeasure))
            << fmt::format("{} {} {}\n", run.seconds, run.peakKiB, run.status);
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], kLoadOnce, std::strlen(kLoadOnce)) == 0) {
        std::string home = argv[1] + std::strlen(kLoadOnce);
        if (home.empty()) return 0;
        pelkit::testing::ScopedHomeOverride override(home);
        pelkit::HTTP http;
        return sourceLoad(http) == kCasks ? 0 : 1;
    }

    if (argc == 2 && std::strncmp(argv[1], kVariant, std::strlen(kVariant)) == 0) {
        const std::string arg = argv[1] + std::strlen(kVariant);
        const std::size_t colon = arg.find(':');
        pelkit::testing::ScopedHomeOverride override(arg.substr(colon + 1));
        const bool ok = arg.substr(0, colon) == "absl" ? variantLoad<variants::Absl>()
                                                       : variantLoad<variants::HandWritten>();
        return ok ? 0 : 1;
    }

    pelsupport::TempDir dir("pel-catalogue-bench");
    gHome = dir / "home";
    {
        pelkit::testing::ScopedHomeOverride home(gHome);
        pelkit::PelPaths::ensureDirs();
        gCatalogue = pelkit::PelPaths::caskCacheFile().filePath();
    }
    {
        pelsupport::GeneratedCatalogue generated = pelsupport::buildCatalogue(kCasks, 1);
        std::ofstream(gCatalogue, std::ios::binary) << generated.json;
        gCasks = std::move(generated.casks);
    }
    fmt::print("catalogue: {} casks, {} bytes\n", kCasks, std::filesystem::file_size(gCatalogue));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto mean = [](const std::string& label) -> std::optional<double> {
        auto it = gProcessSeconds.find(label);
        if (it == gProcessSeconds.end()) return std::nullopt;
        return it->second;
    };
    auto ours = mean("ours"), python = mean("python");
    auto oursStart = mean("ours-start"), pythonStart = mean("python-start");
    printVariants();
    if (ours && python) {
        fmt::print("fresh process, load and index against json.load: {:.2f}x faster\n", *python / *ours);
        if (oursStart && pythonStart) {
            fmt::print("the same without either start-up: {:.2f}x faster\n",
                       (*python - *pythonStart) / (*ours - *oursStart));
        }
    }
    return 0;
}
