/*
 * Table-driven check of scrubJournalText: each case gives a home, a login name and a journal line,
 * and expects the home in its plain and slash-escaped forms to become "$HOME" and then the login
 * name to become "$USER".
 */
#include "PelApp/Telemetry/Scrubbing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(JournalScrub, HomeInBothFormsThenTheLoginName) {
    struct Case {
        const char* name;
        std::string home;
        std::string login;
        std::string line;
        std::string expected;
    };
    // Among the cases: a home with a trailing slash still matches its escaped form, a home of "/"
    // is left alone, and an empty login name leaves the name's text untouched.
    const std::vector<Case> cases{
        {"plain path", "/Users/ann", "ann", "at /Users/ann/Apps and ann", "at $HOME/Apps and $USER"},
        {"escaped path", "/Users/ann", "ann", R"({"path":"\/Users\/ann\/Applications\/X.app","user":"ann"})",
         R"({"path":"$HOME\/Applications\/X.app","user":"$USER"})"},
        {"both forms twice", "/home/bo", "bo", R"(/home/bo \/home\/bo /home/bo)", "$HOME $HOME $HOME"},
        {"trailing slash of home", "/home/bo/", "bo", R"(\/home\/bo\/x)", R"($HOME\/x)"},
        {"login name as text", "/Users/HOME", "HOME", "/Users/HOME HOME", "$HOME $USER"},
        {"root home is kept", "/", "root", R"(\/tmp\/x root)", R"(\/tmp\/x $USER)"},
        {"no login name", "/Users/ann", "", "ann \\/Users\\/ann", "ann $HOME"},
    };
    // The case name is streamed into each failure, so a mismatch says which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(pelapp::scrubJournalText(c.line, c.home, c.login), c.expected) << c.name;
}

} // namespace
