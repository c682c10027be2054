/*
 * Tests for the core model types: the raw-text conversions of each enum, the class each error code
 * falls in, the text a PelError renders, field-by-field equality of InstalledApp, and its JSON
 * encoding and decoding. sampleApp builds one fully filled app that the equality and JSON tests
 * share. Encoding goes through toJson and decoding through installedAppFromJson, which reports a
 * bad or missing key by throwing platform::JsonDecodeError.
 */
#include "PelKit/Core/Models.hpp"

#include <gtest/gtest.h>

using namespace pelkit;

namespace {

// Every optional field is given a value here, so the JSON round trip below covers each key;
// AbsentOptionalsAreLeftOut covers the empty case.
InstalledApp sampleApp() {
    // The file URL is dereferenced because it must parse, while the feed URL is passed on still
    // optional.
    return InstalledApp{*Url::parse("file:///Applications/Foo.app"),
                        "com.example.foo",
                        "Foo",
                        "1.2",
                        "120",
                        "Foo",
                        "13.0",
                        Url::parse("https://example.com/appcast.xml"),
                        false,
                        false,
                        "ABCDE12345",
                        {"arm64", "x86_64"}};
}

} // namespace

// Each kAll* list goes to raw text and back and must return the same case, so no two cases may
// share a raw spelling.
TEST(Models, EveryCaseRoundTrips) {
    for (auto v : kAllAppSources)
        EXPECT_EQ(fromRawValue<AppSource>(rawValue(v)), v);
    for (auto v : kAllOutcomes)
        EXPECT_EQ(fromRawValue<Outcome>(rawValue(v)), v);
    for (auto v : kAllErrorCodes)
        EXPECT_EQ(fromRawValue<ErrorCode>(rawValue(v)), v) << rawValue(v);
    for (auto v : kAllErrorClasses)
        EXPECT_EQ(fromRawValue<ErrorClass>(rawValue(v)), v);
    for (auto v : kAllExitCodes)
        EXPECT_EQ(exitCodeFromRawValue(rawValue(v)), v);
    // Exit codes use integers: 0 through 3 each name a code whose raw value is that same number,
    // and 4 and -1 name none.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rawValue(*exitCodeFromRawValue(i)), i);
    EXPECT_FALSE(exitCodeFromRawValue(4));
    EXPECT_FALSE(exitCodeFromRawValue(-1));
}

// Conversion takes only the exact spelling: any change of case, a leading or trailing space, or
// empty text yields no value.
TEST(Models, OnlyExactTextConverts) {
    for (const char* text : {"Homebrew", "HOMEBREW", "macappstore", "MacAppStore", "", " none", "none "}) {
        EXPECT_FALSE(fromRawValue<AppSource>(text)) << text;
    }
    for (const char* text : {"net_timeout", " NET_TIMEOUT", "NET_TIMEOUT ", "Net_Timeout", ""}) {
        EXPECT_FALSE(fromRawValue<ErrorCode>(text)) << text;
    }
    EXPECT_FALSE(fromRawValue<Outcome>("UpToDate"));
    EXPECT_FALSE(fromRawValue<ErrorClass>("Safety"));
    EXPECT_EQ(fromRawValue<ErrorCode>("NET_TIMEOUT"), ErrorCode::NET_TIMEOUT);
}

// The expected string fixes the class of each code in kAllErrorCodes order: 4 transient, 6
// sourceDefect, 4 localEnv, 3 safety, 3 unsupported and 1 internalBug, which is 21 codes. Adding
// or reordering a code means changing this string.
TEST(Models, ClassTableFollowsCodeOrder) {
    std::string classes;
    for (auto code : kAllErrorCodes)
        classes += std::string(rawValue(klass(code))) + " ";
    EXPECT_EQ(classes, "transient transient transient transient "
                       "sourceDefect sourceDefect sourceDefect sourceDefect sourceDefect sourceDefect "
                       "localEnv localEnv localEnv localEnv safety safety safety "
                       "unsupported unsupported unsupported internalBug ");
    // Of the six classes, only transient counts as retryable.
    EXPECT_TRUE(retryable(ErrorClass::transient));
    for (auto c : {ErrorClass::sourceDefect, ErrorClass::localEnv, ErrorClass::safety,
                   ErrorClass::unsupported, ErrorClass::internalBug}) {
        EXPECT_FALSE(retryable(c)) << rawValue(c);
    }
}

TEST(Models, GenericRendering) {
    struct Case {
        PelError error;
        std::string text;
    };
    const Case cases[] = {
        {PelError(ErrorCode::INT_UNEXPECTED, "boom"),
         R"(PelError(code: PelKit.ErrorCode.INT_UNEXPECTED, bundleID: nil, source: nil, message: "boom", overrideCanFix: false))"},
        {PelError(ErrorCode::SRC_FEED_404, "feed 404")
             .forBundle("com.example.foo")
             .fromSource(AppSource::sparkle)
             .fixableByOverride(),
         R"(PelError(code: PelKit.ErrorCode.SRC_FEED_404, bundleID: Optional("com.example.foo"), source: Optional(PelKit.AppSource.sparkle), message: "feed 404", overrideCanFix: true))"},
        {PelError(ErrorCode::NET_DNS, "say \"hi\" it's a\\b\t\n\r" + std::string(1, '\0'))
             .forBundle("a\"b")
             .fromSource(AppSource::none),
         R"(PelError(code: PelKit.ErrorCode.NET_DNS, bundleID: Optional("a\"b"), source: Optional(PelKit.AppSource.none), message: "say \"hi\" it\'s a\\b\t\n\r\0", overrideCanFix: false))"},
        {PelError(ErrorCode::UNS_PKG, "caf\xC3\xA9 \x1b"),
         "PelError(code: PelKit.ErrorCode.UNS_PKG, bundleID: nil, source: nil, message: \"caf\xC3\xA9 "
         "\\u{1B}\", "
         "overrideCanFix: false)"},
    };
    // Comparing as std::string makes every byte count, including the escapes.
    for (const auto& c : cases)
        EXPECT_EQ(std::string(c.error.what()), c.text);
}

// PelError is caught as std::exception, so it derives from it, and forBundle still yields a
// PelError because the cast succeeds. displayText shows only "[CODE] message" and leaves the
// bundle out.
TEST(Models, DisplayFormAndThrowing) {
    try {
        throw PelError(ErrorCode::ENV_DISK_FULL, "need more").forBundle("x");
    } catch (const std::exception& e) {
        auto* pel = dynamic_cast<const PelError*>(&e);
        ASSERT_NE(pel, nullptr);
        EXPECT_EQ(displayText(*pel), "[ENV_DISK_FULL] need more");
    }
}

// archs is compared as an ordered list, so the same two entries in reverse order differ. An absent
// teamID also differs from an empty one.
TEST(Models, EqualityIsFieldByField) {
    auto a = sampleApp();
    auto b = sampleApp();
    EXPECT_EQ(a, b);
    b.archs = {"x86_64", "arm64"};
    EXPECT_NE(a, b);
    auto c = sampleApp();
    auto d = sampleApp();
    c.teamID = std::nullopt;
    d.teamID = "";
    EXPECT_NE(c, d);
}

// Both URLs are written as their full text. Decoding from the dumped text rather than the Json
// object checks the serialized form itself.
TEST(Models, JsonRoundTripKeepsEveryField) {
    auto app = sampleApp();
    Json j = toJson(app);
    EXPECT_EQ(j["path"], "file:///Applications/Foo.app");
    EXPECT_EQ(j["sparkleFeedURL"], "https://example.com/appcast.xml");
    EXPECT_EQ(installedAppFromJson(Json::parse(j.dump())), app);
}

TEST(Models, AbsentOptionalsAreLeftOut) {
    // The {} arguments leave every optional field empty, and the archs list empty as well.
    InstalledApp app{*Url::parse("file:///A.app"), "id", "A", {}, {}, {}, {}, {}, true, false, {}, {}};
    Json j = toJson(app);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // Only the six keys are written, listed here in alphabetical order; absent optionals are left
    // out entirely rather than written as null.
    EXPECT_EQ(keys, (std::vector<std::string>{"archs", "bundleID", "isAppleOwned", "isMacAppStore", "name",
                                              "path"}));
    EXPECT_EQ(j.dump().find("null"), std::string::npos);
    // Decoding the same object gives the app back, so missing optional keys decode as empty.
    EXPECT_EQ(installedAppFromJson(j), app);
}

// Each case breaks one key by removing it or giving it the wrong type or unparsable text, and the
// error message must name that key. teamID and sparkleFeedURL are optional, so only a wrong type
// is tried for them.
TEST(Models, DecodeFailsPerRequiredKey) {
    const Json good = toJson(sampleApp());
    struct Case {
        std::string key;
        Json value; // null means: remove the key
    };
    const Case cases[] = {
        {"path", nullptr},
        {"path", 5},
        {"path", "not a url"},
        {"bundleID", nullptr},
        {"bundleID", 1},
        {"name", nullptr},
        {"name", false},
        {"isMacAppStore", nullptr},
        {"isMacAppStore", "false"},
        {"isAppleOwned", nullptr},
        {"isAppleOwned", 0},
        {"archs", nullptr},
        {"archs", "arm64"},
        {"archs", Json::array({1})},
        {"teamID", 7},
        {"sparkleFeedURL", true},
    };
    for (const auto& c : cases) {
        Json j = good;
        // Because null means removal, no key is ever tested with an explicit JSON null.
        if (c.value.is_null()) {
            j.erase(c.key);
        } else {
            j[c.key] = c.value;
        }
        try {
            installedAppFromJson(j);
            ADD_FAILURE() << "decoded despite bad " << c.key;
        } catch (const platform::JsonDecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
    // Input that is not an object also fails to decode.
    EXPECT_THROW(installedAppFromJson(Json::array()), platform::JsonDecodeError);
}

TEST(Models, SourceAndCodeAreSingleStrings) {
    // AppSource and ErrorCode encode as a single JSON string holding their raw text. Decoding is
    // case-sensitive and rejects non-strings with JsonDecodeError.
    EXPECT_EQ(Json(AppSource::macAppStore).dump(), "\"macAppStore\"");
    EXPECT_EQ(Json(ErrorCode::SEC_TEAMID_MISMATCH).dump(), "\"SEC_TEAMID_MISMATCH\"");
    EXPECT_EQ(Json::parse("\"sparkle\"").get<AppSource>(), AppSource::sparkle);
    EXPECT_THROW(Json::parse("\"Sparkle\"").get<AppSource>(), platform::JsonDecodeError);
    EXPECT_THROW(Json::parse("3").get<ErrorCode>(), platform::JsonDecodeError);
}
