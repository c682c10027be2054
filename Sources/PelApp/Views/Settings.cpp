/*
 * Backs the settings and feedback panes. Typed getters and setters sit over the defaults store,
 * with a fallback when a key is unset. Helpers build the version and OS lines and a mailto URL
 * whose body carries the last journal lines, scrubbed of the home path and login name. Two
 * actions, launch-at-login and overrides reset, handle their own failures: the first turns them
 * into a status message, the second drops them.
 */
#include "PelApp/Views/Settings.hpp"

#include "PelApp/Model/AppDefaults.hpp"
#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Model/EngineApi.hpp"
#include "PelApp/Model/ErrorText.hpp"
#include "PelApp/Model/LoginItem.hpp"
#include "PelApp/Telemetry/Scrubbing.hpp"
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/Journal.hpp"
#include "Platform/Files.hpp"
#include "Platform/Time.hpp"
#include "Platform/Unicode.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <deque>
#include <system_error>

namespace pelapp {

namespace fs = std::filesystem;

bool SettingsPreferences::autoScan() const {
    // Unset means off.
    return defaults_.boolean(kAutoScanKey).value_or(false);
}

void SettingsPreferences::setAutoScan(bool value) {
    defaults_.setBoolean(kAutoScanKey, value);
}

std::int64_t SettingsPreferences::autoScanIntervalHours() const {
    // An unset key gives kDefaultAutoScanIntervalHours; the setter stores any value as given.
    return defaults_.integer(kAutoScanIntervalKey).value_or(kDefaultAutoScanIntervalHours);
}

void SettingsPreferences::setAutoScanIntervalHours(std::int64_t hours) {
    defaults_.setInteger(kAutoScanIntervalKey, hours);
}

bool SettingsPreferences::telemetryEnabled() const {
    // Read through readConsent, which also serves the analytics getter; the setter writes the
    // telemetry key directly.
    return readConsent(defaults_).telemetry;
}

void SettingsPreferences::setTelemetryEnabled(bool value) {
    defaults_.setBoolean(kTelemetryConsentKey, value);
}

bool SettingsPreferences::analyticsEnabled() const {
    return readConsent(defaults_).analytics;
}

void SettingsPreferences::setAnalyticsEnabled(bool value) {
    defaults_.setBoolean(kAnalyticsConsentKey, value);
}

std::string aboutVersionLine(const AppInfo& info) {
    // A missing part shows as "?": short version "2.1" with no build gives "Version 2.1 (build
    // ?)".
    return fmt::format("Version {} (build {})", info.shortVersion.value_or("?"),
                       info.buildVersion.value_or("?"));
}

std::string operatingSystemVersionString() {
    utsname names{};
    // A failed uname gives "?"; otherwise the line reads "sysname release (machine)".
    if (::uname(&names) != 0) return "?";
    return fmt::format("{} {} ({})", names.sysname, names.release, names.machine);
}

std::string feedbackSubject(const AppInfo& info) {
    return fmt::format("Pelloran feedback (v{})", info.shortVersion.value_or("?"));
}

std::string feedbackBody(const AppInfo& info, std::string_view osVersion, std::string_view journalExcerpt) {
    // The three leading blank lines leave room for the user's own text above the "---" separator.
    return fmt::format("\n\n\n---\nApp: Pelloran {}\nmacOS: {}\n\nRecent journal (scrubbed):\n{}",
                       info.shortVersion.value_or("?"), osVersion, journalExcerpt);
}

// Encoding the subject "a&b" gives "a%26b"; a string that fails to parse as a URL comes back as
// nullopt.
std::optional<platform::Url> feedbackMailUrl(std::string_view subject, std::string_view body) {
    // Only unreserved bytes stay as they are, so "&", "=", "#", "%" and "+" cannot end a value.
    return platform::Url::parse(fmt::format("mailto:{}?subject={}&body={}", kSupportAddress,
                                            platform::percentEncode(subject, ""),
                                            platform::percentEncode(body, "")));
}

fs::path feedbackJournalFile(EngineApi* engine, platform::TimePoint now) {
    // The running journal keeps the file of the day it was opened, also after midnight UTC.
    if (engine) return engine->journal().file().filePath();
    // With no engine, the file is named after today's UTC day in the journal folder, as
    // "<day>.jsonl".
    return fs::path(pelkit::PelPaths::journalDir().filePath()) / (platform::utcDay(now) + ".jsonl");
}

std::string scrubbedJournalTail(const fs::path& file, std::size_t lines, std::string_view home,
                                std::string_view loginName) {
    std::string text;
    try {
        text = platform::readFile(file);
    } catch (const std::exception&) {
        // An unreadable or missing file gives a marker text instead of an exception.
        return "(no journal)";
    }
    // Text that is not valid UTF-8 gets the same marker, so no broken bytes go into the mail.
    if (platform::unicode::toValidUtf8(text) != text) return "(no journal)";

    std::deque<std::string_view> kept;
    std::string_view rest = text;
    // A single pass keeps a sliding window of the last `lines` non-empty lines. With lines = 2 and
    // the text "a\nb\n\nc": a and b are kept, the empty line is skipped, then c makes three
    // entries and a is dropped, leaving b and c. lines = 0 gives an empty string.
    while (!rest.empty() && lines > 0) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // A last line without a newline is still counted.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        kept.push_back(line);
        if (kept.size() > lines) kept.pop_front();
    }
    std::string out;
    for (std::string_view line : kept) {
        if (!out.empty()) out += '\n';
        // Each line is scrubbed on its own and joined with '\n', with no trailing newline.
        out += scrubJournalText(line, home, loginName);
    }
    return out;
}

void setLaunchAtLogin(AppModel& model, LoginItem& item, bool enabled) {
    try {
        if (enabled) {
            item.registerItem();
        } else {
            item.unregisterItem();
        }
    } catch (...) {
        // A failure becomes the model's status text and a status change, instead of leaving this
        // function.
        model.statusMessage = "launch-at-login: " + errorText(std::current_exception());
        model.changed(ModelChange::status);
    }
}

void resetOverrides(EngineApi* engine) {
    try {
        // With an engine, the reset goes through its overrides. Without one, the empty document is
        // written straight to the file.
        if (engine) {
            engine->overrides().reset();
            return;
        }
        const fs::path path = pelkit::PelPaths::overridesFile().filePath();
        std::error_code ec;
        // The error_code form turns a missing folder into false instead of a throw; the folder is
        // never created here.
        if (!fs::is_directory(path.parent_path(), ec)) return;
        platform::atomicWrite(path, pelkit::Overrides::kEmptyDocument);
    } catch (const std::exception&) {
        // Nothing to tell: the next load shows what the file holds.
    }
}

} // namespace pelapp
