/*
 * Tests ServerUtil's text helpers with tables of cases: tokenizing and splitting, trimming,
 * replaceAll, bounded URL decoding, new char arrays, byte-size formatting and timestamped names.
 * Heap copies are owned by unique_ptr<char[]>, which frees them with delete[]. The time test sets
 * TZ to UTC for the whole process and replaces the clock only for its own scope.
 */
#include "common/ServerUtil.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using Pieces = std::vector<std::string>;

// The leading delimiters are skipped one character at a time from the set, as "\n\r" shows, while
// pieces are cut at the whole delimiter and empty inner and trailing pieces are kept.
TEST(ServerUtilText, TokenizeSkipsLeadingDelimitersAndKeepsEmptyPieces) {
    struct Case { const char* text; const char* delimiter; Pieces expected; };
    const Case cases[] = {
        {";;a;b;", ";", {"a", "b", ""}},
        {"a;;b", ";", {"a", "", "b"}},
        {"", ";", {}},
        {";;;", ";", {}},
        {"a\r\nb\r\n", "\r\n", {"a", "b", ""}},
        {"\n\rHTTP/1.1 200\r\nX: y", "\r\n", {"HTTP/1.1 200", "X: y"}},  // leading chars from the set
    };
    for (const Case& c : cases) {
        // "kept" must still be first afterwards, so tokenize appends to the output and does not
        // clear it.
        Pieces out{"kept"};
        EXPECT_EQ(ServerUtil::tokenize(c.text, c.delimiter, &out), 0);
        Pieces expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected) << c.text;
    }
}

// Unlike tokenize, split clears the output ("cleared" is gone), and empty text still gives one
// empty piece.
TEST(ServerUtilText, SplitAlwaysAppendsTheRest) {
    struct Case { const char* text; const char* delimiter; Pieces expected; };
    const Case cases[] = {
        {"", ",", {""}},
        {"abc", ";", {"abc"}},
        {"a,b,", ",", {"a", "b", ""}},
        {",a", ",", {"", "a"}},
        {"a::b", "::", {"a", "b"}},
    };
    for (const Case& c : cases) {
        Pieces out{"cleared"};
        ServerUtil::split(c.text, c.delimiter, &out);
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(ServerUtilText, TrimRemovesSevenBitWhiteSpaceOnly) {
    // Only ASCII whitespace is trimmed; the 0xA0 byte stays in the result.
    std::string text = " \t\r\n\v\fa b\xA0 \n";
    EXPECT_EQ(ServerUtil::trim(text), "a b\xA0");
    std::string left = "  x ";
    EXPECT_EQ(ServerUtil::trimLeft(left), "x ");
    std::string right = "  x ";
    EXPECT_EQ(ServerUtil::trimRight(right), "  x");
}

TEST(ServerUtilText, ReplaceAllDoesNotRescanTheReplacement) {
    std::string text = "a/b/c";
    // Each replacement is skipped over after insertion, so no "/" is replaced twice.
    ServerUtil::replaceAll(text, "/", "//");
    EXPECT_EQ(text, "a//b//c");
    text = "aaa";
    // Rescanning would find the inserted "a" again and never stop; the result has one "ba" for
    // each original "a".
    ServerUtil::replaceAll(text, "a", "ba");
    EXPECT_EQ(text, "bababa");
}

TEST(ServerUtilText, UrlDecodeNeverReadsPastTheEnd) {
    struct Case { const char* source; std::string expected; };
    const Case cases[] = {
        {"a%2Fb+c", "a/b+c"},
        {"%41%62%7e", "Ab~"},
        {"100%", "100%"},      // at the very end
        {"%4", "%4"},          // one digit, then the end
        {"%zz%4g", "%zz%4g"},  // not hexadecimal
        {"", ""},
    };
    for (const Case& c : cases) {
        // An exactly sized heap block, so that AddressSanitizer catches a read past the terminator.
        std::unique_ptr<char[]> source(ServerUtil::copyString(c.source));
        // The decoded text is never longer than the source, so a target of the source's size is
        // enough.
        std::unique_ptr<char[]> target(new char[std::strlen(c.source) + 1]);
        // The decoded text is read back from urlDecode's result pointer.
        EXPECT_EQ(std::string(ServerUtil::urlDecode(source.get(), target.get())), c.expected) << c.source;
    }
}

TEST(ServerUtilText, NewArraysAndFindValue) {
    EXPECT_EQ(ServerUtil::copyString(nullptr), nullptr);
    EXPECT_EQ(ServerUtil::newStringBuffer(nullptr), nullptr);
    std::unique_ptr<char[]> copy(ServerUtil::copyString("abc"));
    EXPECT_STREQ(copy.get(), "abc");
    // Only the first six bytes are converted; "xyz" is left out by the length argument.
    std::unique_ptr<char[]> converted(ServerUtil::utf8ToAnsi("\xE4\xB8\xAD\xE6\x96\x87xyz", 6));
    EXPECT_STREQ(converted.get(), "\xE4\xB8\xAD\xE6\x96\x87");

    std::map<std::string, std::string> map{{"k", "v"}};
    EXPECT_EQ(ServerUtil::findValue(&map, "k"), "v");
    // A missing key gives an empty string, not an exception.
    EXPECT_EQ(ServerUtil::findValue(&map, "missing"), "");
}

// Each unit starts strictly above 1024 of the one below it: 1024 stays "1024.00 B" and 1025
// becomes 1025 / 1024 = "1.00 K".
TEST(ServerUtilText, FormatSizeUsesStrictlyGreaterThresholds) {
    struct Case { uint64_t bytes; const char* expected; };
    const Case cases[] = {
        {0, "0.00 B"},
        {1024, "1024.00 B"},
        {1025, "1.00 K"},
        {1 << 20, "1024.00 K"},
        {(1 << 20) + 1, "1.00 MB"},
        {uint64_t{1} << 30, "1024.00 MB"},
        {uint64_t{5} << 30, "5.00 GB"},
        {uint64_t{1} << 42, "4096.00 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(ServerUtil::formatSize(c.bytes), c.expected) << c.bytes;
}

TEST(ServerUtilText, TimestampedNameUsesLocalTimeAndFlattensSlashes) {
    // With TZ set to UTC, local time equals UTC, so the expected texts do not depend on the host;
    // the setting stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    platform::ManualClock clock;
    clock.setWallMs(int64_t{1425715509} * 1000);  // 2015-03-07 08:05:09 UTC
    platform::ScopedClockOverride override(clock);
    // The '/' in "cam/1" becomes '_' in the bracketed name.
    EXPECT_EQ(ServerUtil::timestampedName("live", "cam/1"), "[live_cam_1]_20150307080509");
    EXPECT_EQ(ServerUtil::getServerVersion(), "ZLK/0,1,0,0");
    // A given time, not the clock's: a recording named and dated by its first frame.
    const int64_t earlier = int64_t{1425715509 - 86400 - 3600 - 1} * 1000 + 999;  // 2015-03-06 07:05:08.999
    // The 999 milliseconds are dropped rather than rounded, so the seconds read 08.
    EXPECT_EQ(ServerUtil::timestampedNameAt("pub", "a/b", earlier), "[pub_a_b]_20150306070508");
    EXPECT_EQ(ServerUtil::localDateAt(earlier), "2015-03-06 07:05:08");
    EXPECT_EQ(ServerUtil::localDateNow(), "2015-03-07 08:05:09");
}
