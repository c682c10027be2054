/*
 * Checks the feedback mail link and the texts laid out for it: the mailto URL has to carry subject
 * and body so that decoding its query gives them back exactly, and the subject, body and about
 * line have to follow fixed templates, with ? standing in for missing versions.
 */
#include "PelApp/Views/Settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The query of a mailto URL as decoded name → value pairs, in order.
std::vector<std::pair<std::string, std::string>> queryItems(const platform::Url& url) {
    std::vector<std::pair<std::string, std::string>> items;
    const std::string query = url.query().value_or("");
    std::string_view rest = query;
    while (!rest.empty()) {
        // Splits on &; the last item has no & after it, which empties rest and ends the loop.
        const auto end = rest.find('&');
        const std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto eq = item.find('=');
        items.emplace_back(platform::percentDecode(item.substr(0, eq)),
                           platform::percentDecode(item.substr(eq + 1)));
    }
    return items;
}

TEST(FeedbackMail, SubjectAndBodySurviveTheRoundTrip) {
    // Characters with a meaning in URLs (&, =, #, %, +) plus non-ASCII text, to test the encoding.
    const std::string subject = "Pelloran feedback (v1.2 & more = #1 100% + ✓)";
    // Newlines in both LF and CRLF form must also survive the round trip.
    const std::string body = "line one\nZoë & co = 50% #tag +plus\r\nlast";
    const auto url = pelapp::feedbackMailUrl(subject, body);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "mailto");
    EXPECT_EQ(url->path(), "support@pelloran.app");
    // Spaces, newlines, # and + must not appear raw, since a mail client could read + as a space
    // or # as the start of a fragment.
    EXPECT_EQ(url->text().find_first_of(" \n#+"), std::string::npos) << url->text();
    const std::vector<std::pair<std::string, std::string>> expected{{"subject", subject}, {"body", body}};
    // Decoding gives exactly subject and then body, in that order.
    EXPECT_EQ(queryItems(*url), expected);
}

TEST(FeedbackMail, SubjectAndBodyFollowTheFixedLayout) {
    // Short version, build and a path; the build appears in neither the subject nor the body.
    pelapp::AppInfo info{"1.2.3", "45", "/opt/pelloran"};
    EXPECT_EQ(pelapp::feedbackSubject(info), "Pelloran feedback (v1.2.3)");
    EXPECT_EQ(
        pelapp::feedbackBody(info, "Linux 6.1 (x86_64)", "a\nb"),
        "\n\n\n---\nApp: Pelloran 1.2.3\nmacOS: Linux 6.1 (x86_64)\n\nRecent journal (scrubbed):\na\nb");
    // Missing versions become ? in the subject, the body and the about line.
    info.shortVersion.reset();
    info.buildVersion.reset();
    EXPECT_EQ(pelapp::feedbackSubject(info), "Pelloran feedback (v?)");
    EXPECT_EQ(pelapp::feedbackBody(info, "os", "(no journal)"),
              "\n\n\n---\nApp: Pelloran ?\nmacOS: os\n\nRecent journal (scrubbed):\n(no journal)");
    EXPECT_EQ(pelapp::aboutVersionLine(info), "Version ? (build ?)");
    // The build still shows when only the short version is missing.
    EXPECT_EQ(pelapp::aboutVersionLine({std::nullopt, "45", ""}), "Version ? (build 45)");
}

} // namespace
