/*
 * Checks PlistValue's parsing of XML and binary property lists, its typed lookups, and its
 * conversions back to both forms. It also checks how readFile treats files that are missing, are
 * not regular files, or are malformed. Binary inputs are built byte by byte with bigEndian, so the
 * trailer's fields and the object graph can be set exactly, cycles and heavily shared references
 * included. Refusals are compared by message through errorOf, which separates limits checked
 * before parsing from ordinary malformed input.
 */
#include "Platform/Plist.hpp"
#include "Support/OpenDescriptors.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <system_error>

using platform::PlistError;
using platform::PlistValue;

namespace {

// Holds text with an entity, an integer, a boolean and an array, so typed reads can be checked
// against the wrong type as well as the right one.
const char* kInfoXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.foo</string>
  <key>CFBundleShortVersionString</key><string>1.2 &amp; more</string>
  <key>CFBundleVersion</key><integer>120</integer>
  <key>LSUIElement</key><true/>
  <key>Archs</key><array><string>arm64</string><string>x86_64</string></array>
</dict>
</plist>
)";

} // namespace

TEST(Plist, XmlDictionaryAndTypedReads) {
    auto p = PlistValue::parse(kInfoXml);
    ASSERT_TRUE(p.isDictionary());
    EXPECT_EQ(p.stringForKey("CFBundleIdentifier"), "com.example.foo");
    EXPECT_EQ(p.stringForKey("CFBundleShortVersionString"), "1.2 & more");
    EXPECT_FALSE(p.stringForKey("CFBundleVersion")); // an integer is not text
    EXPECT_EQ(p.find("CFBundleVersion")->integer(), 120);
    EXPECT_EQ(p.find("LSUIElement")->boolean(), true);
    ASSERT_TRUE(p.find("Archs")->array());
    EXPECT_EQ(p.find("Archs")->array()->size(), 2u);
    EXPECT_FALSE(p.stringForKey("Missing"));
}

TEST(Plist, BinaryRoundTrip) {
    auto p = PlistValue::parse(kInfoXml);
    std::string bin = p.toBinary();
    // rfind with position 0 matches only at the start, so this checks the binary header.
    ASSERT_EQ(bin.rfind("bplist00", 0), 0u);
    auto q = PlistValue::parse(bin);
    EXPECT_EQ(q.stringForKey("CFBundleIdentifier"), "com.example.foo");
    // Converts the binary back to XML and reparses it, so the decoded entity in the version text
    // must survive both conversions.
    EXPECT_EQ(PlistValue::parse(q.toXml()).stringForKey("CFBundleShortVersionString"), "1.2 & more");
}

TEST(Plist, NonDictionaryRootIsAValue) {
    auto p = PlistValue::parse("<plist version=\"1.0\"><array><string>a</string></array></plist>");
    EXPECT_FALSE(p.isDictionary());
    EXPECT_TRUE(p.isArray());
    // find on a value that is not a dictionary returns nullptr rather than throwing.
    EXPECT_EQ(p.find("a"), nullptr);
}

TEST(Plist, MalformedInputThrowsPlistError) {
    std::string bin = PlistValue::parse(kInfoXml).toBinary();
    for (const std::string& bad :
         {std::string(), std::string("not a plist"), std::string("<plist><dict><key>a"),
          std::string("bplist00"), bin.substr(0, bin.size() / 2)}) {
        // The size labels which input failed to throw, since the empty and binary inputs print
        // poorly.
        EXPECT_THROW(PlistValue::parse(bad), PlistError) << bad.size();
    }
}

TEST(Plist, CorruptedBinaryNeverCrashes) {
    std::string bin = PlistValue::parse(kInfoXml).toBinary();
    // A fixed seed makes the 300 corrupted documents the same on every run. Each overwrites 4
    // random bytes after the 8-byte header. Only PlistError is caught, so any other exception or a
    // crash fails the test.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::string b = bin;
        for (int k = 0; k < 4; ++k)
            b[8 + rng() % (b.size() - 8)] = static_cast<char>(rng());
        try {
            PlistValue::parse(b);
        } catch (const PlistError&) {
        }
    }
}

TEST(Plist, MissingFileIsAFileSystemError) {
    // A missing file is reported as std::system_error, not as PlistError.
    EXPECT_THROW(PlistValue::readFile("/nonexistent/Info.plist"), std::system_error);
}

namespace {

// Appends the low `bytes` bytes of v, most significant first: v = 0x0102 with 4 bytes gives 00 00
// 01 02. Any higher bytes are dropped.
void bigEndian(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A binary property list of `levels` one-level arrays, each holding `fanOut` references to the
// next, ending in a text; `cycle` makes the last array refer back to the first instead.
std::string binaryChain(int levels, int fanOut = 1, bool cycle = false) {
    // For levels 2, the header fills bytes 0 to 7 and the arrays start at 8 and 13 with one
    // reference each. The text follows at 18 and the table of three 4-byte offsets at 20. The
    // 32-byte trailer then ends the document at 64 bytes.
    std::string s = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (int i = 0; i < levels; ++i) {
        offsets.push_back(s.size());
        s.push_back(static_cast<char>(0xA0 | fanOut));
        // Array i refers to object i + 1, so the last array points at the text. With cycle set it
        // points back to object 0 and the chain never ends.
        std::uint64_t next = cycle && i == levels - 1 ? 0 : static_cast<std::uint64_t>(i + 1);
        for (int k = 0; k < fanOut; ++k)
            bigEndian(s, next, 4);
    }
    offsets.push_back(s.size());
    s += "\x51x";
    std::uint64_t table = s.size();
    for (auto o : offsets)
        bigEndian(s, o, 4);
    // The trailer is six zero bytes, the two widths, then three 8-byte numbers: object count, top
    // object 0 and the table's position, 32 bytes in all.
    s.append(6, '\0');
    s.push_back(4); // offset size
    s.push_back(4); // reference size
    bigEndian(s, offsets.size(), 8);
    bigEndian(s, 0, 8);
    bigEndian(s, table, 8);
    return s;
}

// A binary dictionary of `keys` members, every value the same shared `true`.
std::string binaryDictionary(int keys) {
    std::string s = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.push_back(s.size());
    s.push_back(static_cast<char>(0xDF));
    s.push_back(static_cast<char>(0x12)); // a 4-byte count follows
    bigEndian(s, static_cast<std::uint64_t>(keys), 4);
    // Key references take indices 2 onward, after the dictionary at 0 and the shared true at 1.
    // Every value reference is 1.
    for (int i = 0; i < keys; ++i)
        bigEndian(s, static_cast<std::uint64_t>(2 + i), 4);
    for (int i = 0; i < keys; ++i)
        bigEndian(s, 1, 4);
    offsets.push_back(s.size());
    s.push_back(0x09); // true
    for (int i = 0; i < keys; ++i) {
        std::string key = "k" + std::to_string(i);
        offsets.push_back(s.size());
        // The key's length is OR'd into its first byte. The longest key, k139999, has 7 characters
        // and stays within the low four bits.
        s.push_back(static_cast<char>(0x50 | key.size()));
        s += key;
    }
    std::uint64_t table = s.size();
    for (auto o : offsets)
        bigEndian(s, o, 4);
    s.append(6, '\0');
    s.push_back(4);
    s.push_back(4);
    bigEndian(s, offsets.size(), 8);
    bigEndian(s, 0, 8);
    bigEndian(s, table, 8);
    return s;
}

// Returns the PlistError message, or "parsed" on success, so one EXPECT_EQ shows which outcome
// happened. Other exception types propagate and fail the test.
std::string errorOf(const std::string& bytes) {
    try {
        PlistValue::parse(bytes);
    } catch (const PlistError& e) {
        return e.what();
    }
    return "parsed";
}

std::string xmlDictionary(int keys) {
    std::string s = "<plist><dict>";
    for (int i = 0; i < keys; ++i)
        s += "<key>k" + std::to_string(i) + "</key><true/>";
    return s + "</dict></plist>";
}

// Wraps a leaf text in `levels` arrays under the key deep, with filler after each opening tag.
// CFBundleIdentifier comes first so that a successful parse can still be read.
std::string xmlNest(int levels, const std::string& filler = "") {
    std::string s = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                    "<string>x</string><key>deep</key>";
    for (int i = 0; i < levels; ++i)
        s += "<array>" + filler;
    s += "<string>leaf</string>";
    for (int i = 0; i < levels; ++i)
        s += "</array>";
    return s + "</dict></plist>";
}

} // namespace

// The parser underneath recurses per level: such documents must be refused before it sees them
// (each refusal's message is that of a check made before parsing).
TEST(Plist, DeepNestingIsRefusedWithoutCrashing) {
    const std::string xmlTooDeep = "property list nested too deeply";
    const std::string binaryTooDeep = "property list nested too deeply or too large";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error; // empty: parses
    };
    // In both forms 200 levels parse and 300 are refused, so the depth limit lies between them.
    // The filler case hides array and dict tags in a comment, an attribute value and CDATA, and
    // still parses at 200 real levels, so the depth count skips them.
    const std::vector<Case> cases = {
        {"XML, 200 levels", xmlNest(200), ""},
        {"XML, 300 levels", xmlNest(300), xmlTooDeep},
        {"XML, 130000 levels", xmlNest(130'000), xmlTooDeep},
        {"XML, 300000 levels", xmlNest(300'000), "property list too large"}, // counted first
        {"XML, tags in comments, CDATA and attributes do not nest",
         xmlNest(200, "<!-- <array><array> --><string a=\"<array>\"><![CDATA[<array><dict>]]></string>"), ""},
        {"binary, 200 levels", binaryChain(200), ""},
        {"binary, 300 levels", binaryChain(300), binaryTooDeep},
        {"binary, 200000 levels", binaryChain(200'000), binaryTooDeep},
        {"binary, a reference cycle", binaryChain(50, 1, true), binaryTooDeep},
        // Shared references: 60 objects, 2^60 paths through them.
        {"binary, shared references within bounds", binaryChain(12, 2), ""},
        {"binary, shared references unfolding past any Info.plist", binaryChain(60, 2), binaryTooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            EXPECT_NO_THROW(PlistValue::parse(c.bytes));
        } else {
            EXPECT_EQ(errorOf(c.bytes), c.error);
        }
    }
    // Beyond not throwing, the 200-level document still yields its top-level text.
    EXPECT_EQ(PlistValue::parse(xmlNest(200)).stringForKey("CFBundleIdentifier"), "x");
}

// The trailer's widths, count, top object and table position each come from their own bytes:
// with offsets two bytes wide and references one, a document reads and a cycle is still seen,
// and a trailer whose numbers cannot describe the table is refused before parsing.
TEST(Plist, BinaryTrailerFieldsAreReadFromTheirOwnPlaces) {
    // The default widths, 2-byte offsets and 1-byte references, match how document writes the
    // table and the objects. Unset fields take the values document computes.
    struct Trailer {
        int offsetSize = 2;
        int refSize = 1;
        std::optional<std::uint64_t> count = std::nullopt;
        std::optional<std::uint64_t> top = std::nullopt;
        std::optional<std::uint64_t> table = std::nullopt;
    };
    // For pair the objects sit at offsets 8, 11 and 13, the table at 15 to 20 and the trailer at
    // 21 to 52.
    const auto document = [](const std::vector<std::string>& objects, const Trailer& t) {
        std::string s = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const std::string& object : objects) {
            offsets.push_back(s.size());
            s += object;
        }
        const std::uint64_t table = s.size();
        for (auto o : offsets)
            bigEndian(s, o, 2);
        s.append(6, '\0');
        s.push_back(static_cast<char>(t.offsetSize));
        s.push_back(static_cast<char>(t.refSize));
        bigEndian(s, t.count.value_or(objects.size()), 8);
        bigEndian(s, t.top.value_or(0), 8);
        bigEndian(s, t.table.value_or(table), 8);
        return s;
    };
    // The first object refers to the other two by the one-byte indices 1 and 2, which the reads at
    // the end confirm.
    const std::vector<std::string> pair = {"\xA2\x01\x02",
                                           "\x51"
                                           "a",
                                           "\x51"
                                           "b"};
    // Two objects referring to each other, so following references never ends.
    const std::vector<std::string> cycle = {"\xA1\x01", "\xA1\x00"};
    const std::string pairBytes = document(pair, {});
    const std::uint64_t trailerStart = pairBytes.size() - 32;
    const std::string malformed = "property list could not be parsed";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // With trailerStart 21: a table at 16 holds its 6 bytes up to byte 21, the trailer's first,
    // and one at 22 starts past it. A count of 4 needs 8 bytes from 15, again reaching 22. Top 3
    // names none of the three objects.
    const std::vector<Case> cases = {
        {"a cycle through one-byte references", document(cycle, {}),
         "property list nested too deeply or too large"},
        {"offsets no bytes wide", document(pair, {.offsetSize = 0}), malformed},
        {"offsets nine bytes wide", document(pair, {.offsetSize = 9}), malformed},
        {"references no bytes wide", document(pair, {.refSize = 0}), malformed},
        {"references nine bytes wide", document(pair, {.refSize = 9}), malformed},
        {"top object past the last", document(pair, {.top = 3}), malformed},
        {"offset table reaching into the trailer", document(pair, {.table = trailerStart - 5}), malformed},
        {"offset table after the trailer's start", document(pair, {.table = trailerStart + 1}), malformed},
        {"more objects than the table holds", document(pair, {.count = 4}), malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.bytes), c.error);
    }
    // With every trailer field at its default, the document reads as a two-member array of the
    // texts a and b.
    const PlistValue read = PlistValue::parse(pairBytes);
    ASSERT_NE(read.array(), nullptr);
    ASSERT_EQ(read.array()->size(), 2u);
    EXPECT_EQ(*(*read.array())[0].string(), "a");
    EXPECT_EQ(*(*read.array())[1].string(), "b");
}

TEST(Plist, SomethingOtherThanAFileIsAReadError) {
    pelsupport::TempDir dir("pel-plist");
    std::filesystem::create_directory(dir / "folder.plist");
    try {
        PlistValue::readFile((dir / "folder.plist").string());
        FAIL() << "read a folder";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }

    // A pipe with no writer must not block the reader.
    const std::string fifo = (dir / "pipe.plist").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, so the read runs on another thread
    // and is given 30 seconds.
    auto read = std::async(std::launch::async, [&] { PlistValue::readFile(fifo); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a pipe blocked";
        // A nonblocking write open succeeds once a reader is waiting in open, which releases that
        // reader. Without it, the future's destructor would wait forever.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); // lets the reader go
        if (w >= 0) ::close(w);
    }
    EXPECT_THROW(read.get(), std::system_error);
}

TEST(Plist, ReadingClosesTheFileWhateverTheOutcome) {
    pelsupport::TempDir dir("pel-plist");
    pelsupport::writeText(dir / "good.plist", "<plist><dict><key>A</key><string>b</string></dict></plist>");
    pelsupport::writeText(dir / "bad.plist", "<plist><dict>");
    std::filesystem::create_directory(dir / "folder.plist");
    ASSERT_EQ(::mkfifo((dir / "pipe.plist").c_str(), 0600), 0);
    // Counting descriptors before and after shows that the five reads, four of them throwing, left
    // none open.
    const auto before = pelsupport::openDescriptorCount();
    EXPECT_EQ(PlistValue::readFile((dir / "good.plist").string()).stringForKey("A"), "b");
    for (const char* refused : {"bad.plist", "folder.plist", "pipe.plist", "absent.plist"})
        EXPECT_ANY_THROW(PlistValue::readFile((dir / refused).string())) << refused;
    EXPECT_EQ(pelsupport::openDescriptorCount(), before);
}

// libplist is quadratic in the members of one dictionary and the entities of one text: a
// hostile document of a few megabytes would take minutes. Each refusal's message is that of a
// count made before parsing.
TEST(Plist, DocumentsTooCostlyToParseAreRefused) {
    // 70000 copies of &amp; make 350000 bytes of entities in one text.
    std::string entities = "<plist><string>";
    for (int i = 0; i < 70'000; ++i)
        entities += "&amp;";
    entities += "</string></plist>";
    const std::string tooLarge = "property list too large";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error; // empty: parses
    };
    // The check below expects exactly 10000 members, so only the two 10000-key cases may have an
    // empty error.
    const std::vector<Case> cases = {
        {"XML, 10000 keys", xmlDictionary(10'000), ""},
        {"XML, 140000 keys", xmlDictionary(140'000), tooLarge},
        {"XML, 70000 entities", entities, tooLarge},
        {"binary, 10000 keys", binaryDictionary(10'000), ""},
        {"binary, 140000 keys", binaryDictionary(140'000), "property list nested too deeply or too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            EXPECT_EQ(PlistValue::parse(c.bytes).dictionary()->size(), 10'000u);
        } else {
            EXPECT_EQ(errorOf(c.bytes), c.error);
        }
    }
}
