// Parses a ~5 MB appcast of 500 items with HTML release notes.
#include "PelKit/UpdateSources/Sparkle.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>

namespace {

std::string makeFeed() {
    std::string notes;
    // Repeats the block until the notes reach at least 10,000 characters, so each item's notes run
    // just past that length.
    while (notes.size() < 10'000) {
        notes +=
            "<h2>What&#39;s new</h2><ul><li>Faster sync &amp; fewer crashes</li><li>Fixed a bug where the "
            "window would not restore its size</li></ul><p>Thanks to everyone who reported issues.</p>";
    }
    std::string escaped;
    // Only '<' and '>' are escaped; entities already in the notes, such as "&amp;", stay as
    // written, so this form holds both kinds of escaping.
    for (char c : notes)
        escaped += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
    std::string feed = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
                       "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n<channel>\n";
    for (int i = 0; i < 500; ++i) {
        // For example, i = 123 gives "3.12.3"; the 500 items run from 3.0.0 to 3.49.9.
        std::string v = "3." + std::to_string(i / 10) + "." + std::to_string(i % 10);
        feed += "<item><title>Version " + v + "</title><pubDate>Mon, 01 Jan 2024 10:00:00 +0000</pubDate>";
        // Odd items carry raw markup in CDATA and even items the escaped text, so the parse sees
        // 250 of each form.
        feed += (i % 2 ? "<description><![CDATA[" + notes + "]]></description>"
                       : "<description>" + escaped + "</description>");
        feed += "<sparkle:minimumSystemVersion>12.0</sparkle:minimumSystemVersion>";
        feed += "<enclosure url=\"https://dl.example/App-" + v +
                ".zip\" length=\"48213377\" type=\"application/octet-stream\" "
                "sparkle:version=\"" +
                std::to_string(1000 + i) + "\" sparkle:shortVersionString=\"" + v +
                "\" sparkle:edSignature=\"" + std::string(88, 'A') + "\"/></item>\n";
    }
    return feed + "</channel>\n</rss>\n";
}

void BM_ParseAppcast(benchmark::State& state) {
    // Static, so the feed is built once, before the timed loop of the first run.
    static const std::string feed = makeFeed();
    for (auto _ : state) {
        auto items = pelkit::SparkleSource::parse(feed);
        benchmark::DoNotOptimize(items);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * feed.size()));
    state.counters["feedMB"] = static_cast<double>(feed.size()) / 1e6;
    rusage usage{};
    // The peak covers the whole process, the feed string included; it is read in kibibytes and
    // shown divided by 1024.
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peakRSS_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ParseAppcast)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
