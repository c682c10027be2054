/*
 * Fetches a small JSON document with one direct transport request and turns it into a decision
 * about this copy. fetch builds the address with documentURL, sends one request with its own
 * User-Agent and stall time-out, gathers the body through CappedSink, and passes it to decide only
 * when the final URL is https and the status is 200. decide reads the fields leniently and works
 * out forceUpgrade from the version comparison. Every exception, the sink's length_error included,
 * becomes nothing.
 */
#include "PelKit/Net/KillSwitch.hpp"

#include "PelKit/Core/VersionCompare.hpp"
#include "Platform/HttpTransport.hpp"
#include "Platform/Json.hpp"

#include <stdexcept>

namespace pelkit {

namespace {

// The document is a few hundred bytes; anything far larger is not one.
constexpr std::size_t maxDocumentBytes = 1 << 20;

class CappedSink final : public platform::BodySink {
public:
    void begin(const platform::HttpResponseHead&) override {}
    void write(std::string_view bytes) override {
        // Written as a subtraction so it cannot overflow, since body never exceeds the cap: with
        // 1,048,000 bytes held, a 1,000-byte chunk finds only 576 bytes of room and throws.
        if (bytes.size() > maxDocumentBytes - body.size())
            throw std::length_error("kill-switch document too large");
        body.append(bytes);
    }
    std::string body;
};

// A key with no array gives an empty list, and one item that is not a string discards the whole
// list rather than keeping the strings around it.
std::vector<std::string> stringArray(const platform::Json& document, const std::string& key) {
    const platform::Json* array = platform::json::looseArray(document, key);
    if (!array) return {};
    std::vector<std::string> out;
    for (const platform::Json& item : *array) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<KillSwitchDecision> decide(std::string_view currentVersion, const std::string& body) {
    // Parses without exceptions: malformed text gives a discarded value instead of throwing.
    platform::Json document = platform::Json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;

    KillSwitchDecision decision;
    decision.minVersion = platform::json::looseString(document, "minVersion");
    decision.message = platform::json::looseString(document, "message");
    decision.disabledSources = stringArray(document, "disabledSources");
    bool asked = platform::json::looseBool(document, "forceUpgrade").value_or(false);
    // All three must hold: with current "1.2" and minVersion "1.3" the comparison is ascending and
    // an asked upgrade is forced; with no minVersion it is never forced.
    decision.forceUpgrade =
        asked && decision.minVersion &&
        VersionCompare::compare(currentVersion, *decision.minVersion) == ComparisonResult::ascending;
    return decision;
}

// Every trailing slash is dropped, so "…/" and "…//" both give "…/killswitch.json".
std::optional<platform::Url> documentURL(std::string baseURL) {
    while (!baseURL.empty() && baseURL.back() == '/')
        baseURL.pop_back();
    return platform::Url::parse(baseURL + "/killswitch.json");
}

} // namespace

const platform::Url& KillSwitch::endpoint() {
    // The default base URL is dereferenced without a check and worked out once.
    static const platform::Url url = *documentURL(KillSwitchOptions{}.baseURL);
    return url;
}

std::optional<KillSwitchDecision> KillSwitch::fetch(std::string_view currentVersion,
                                                    const KillSwitchOptions& options) noexcept {
    try {
        auto url = documentURL(options.baseURL);
        // A bad or non-https address is refused before any request is sent.
        if (!url || url->scheme() != "https") return std::nullopt;

        platform::HttpRequest request;
        request.url = *url;
        request.headers.set("User-Agent", std::string(userAgent));
        request.stallTimeout = options.timeout;
        request.caFile = options.caFile;

        platform::HttpTransport& transport =
            options.transport ? *options.transport : platform::defaultTransport();
        CappedSink sink;
        // The default stop token never requests a stop, so only the stall time-out ends a hung
        // request.
        platform::HttpResponseHead head = transport.perform(request, sink, {});
        // Text from a document that reached us over plain http could come from anyone on the path.
        if (head.url.scheme() != "https" || head.status != 200) return std::nullopt;
        return decide(currentVersion, sink.body);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace pelkit
