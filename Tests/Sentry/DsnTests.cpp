#include "Sentry/Dsn.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct DsnCase {
    std::string text;
    std::optional<std::string> key; // nothing: refused
    std::string endpoint;           // when accepted
};

TEST(Dsn, ParsesOnlyHttpsWithKeyAndNumericProject) {
    const DsnCase cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/4507",
         "0123456789abcdef0123456789abcdef", "https://o1.ingest.example.com/api/4507/envelope/"},
        {"https://abc@127.0.0.1:8443/42", "abc", "https://127.0.0.1:8443/api/42/envelope/"},
        {"https://abc@Example.COM/42/", "abc", "https://example.com/api/42/envelope/"},
        {"https://abc@[::1]:9000/7", "abc", "https://[::1]:9000/api/7/envelope/"},
        // An old-style secret after the key is never sent on.
        {"https://abc:secret@example.com/42", "abc", "https://example.com/api/42/envelope/"},
        {"https://example.com/42", std::nullopt, ""},  // no key
        {"https://@example.com/42", std::nullopt, ""}, // empty key
        {"https://:secret@example.com/42", std::nullopt, ""},
        {"https://abc@example.com", std::nullopt, ""}, // no project
        {"https://abc@example.com/", std::nullopt, ""},
        {"https://abc@example.com/project", std::nullopt, ""},
        {"https://abc@example.com/a/42", std::nullopt, ""},
        {"https://abc@example.com/42?x=1", std::nullopt, ""},
        {"http://abc@example.com/42", std::nullopt, ""}, // only https
        {"ftp://abc@example.com/42", std::nullopt, ""},
        {"https://abc@/42", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"not a dsn", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto dsn = sentry::Dsn::parse(c.text);
        ASSERT_EQ(dsn.has_value(), c.key.has_value());
        if (!dsn) continue;
        EXPECT_EQ(dsn->publicKey, *c.key);
        EXPECT_EQ(dsn->text, c.text);
        EXPECT_EQ(dsn->envelopeUrl().text(), c.endpoint);
    }
}

} // namespace
