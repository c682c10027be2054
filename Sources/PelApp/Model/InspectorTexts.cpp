/*
 * Formats the detail pane's source, download, checksum and error values, and answers yes/no
 * questions about them. Source names come from the table's sourceLabel, so the pane and the table
 * name sources alike.
 */
#include "PelApp/Model/InspectorTexts.hpp"

#include "PelApp/Model/ApplicationTableTexts.hpp"
#include "Platform/Ascii.hpp"

namespace pelapp {

namespace inspector {

std::string sourceName(const std::optional<pelkit::RemoteVersion>& remote) {
    return sourceLabel(remote);
}

std::string sourceWithToken(const std::optional<pelkit::RemoteVersion>& remote) {
    std::string text = sourceName(remote);
    if (remote && remote->sourceToken) text += " (" + *remote->sourceToken + ")";
    return text;
}

std::string downloadText(const platform::Url& url, std::optional<std::int64_t> sizeBytes) {
    std::string text = url.lastPathComponent();
    // The size uses the table's sizeText, for example "app.zip · 1.5 MB".
    return text + " · " + (sizeBytes ? sizeText(*sizeBytes) : std::string("size unknown"));
}

bool isInstallerPackage(const platform::Url& url) {
    const std::string name = url.lastPathComponent();
    // Unlike a bundle's extension, a bare ".pkg" counts here too.
    return platform::equalsIgnoringCase(platform::fileExtension(name), "pkg") ||
           platform::equalsIgnoringCase(name, ".pkg");
}

bool needsCaskHandoff(const std::optional<std::string>& artifactType) {
    // An absent type needs no hand-off. Only a present type other than "app" or "pkg", compared
    // case-sensitively, needs one.
    return artifactType && *artifactType != "app" && *artifactType != "pkg";
}

std::string shaPrefix(const std::string& sha256) {
    // substr keeps a shorter value whole, and the "…" is appended either way.
    return sha256.substr(0, 16) + "…";
}

std::string errorTitle(const std::optional<pelkit::ErrorCode>& code) {
    return code ? std::string(pelkit::rawValue(*code)) : std::string("Error");
}

bool isSafetyAbort(const std::optional<pelkit::ErrorCode>& code) {
    // The prefix test on the raw value is case-sensitive.
    return code && pelkit::rawValue(*code).starts_with("SEC_");
}

} // namespace inspector

} // namespace pelapp
