// Byte serving rules: Range values against a file size, validators and the conditional-request test.
#include "http/HttpByteServing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = ByteRange::Kind;

}  // namespace

TEST(HttpByteServing, RangesAreReadAgainstTheFileSize) {
    struct Case {
        std::string value;
        int64_t size;
        Kind kind;
        int64_t first;
        int64_t last;
    };
    const std::vector<Case> cases = {
        {"bytes=0-1", 1000, Kind::Satisfiable, 0, 1},
        {"bytes=0-", 1000, Kind::Satisfiable, 0, 999},
        {"bytes=10-10", 1000, Kind::Satisfiable, 10, 10},
        {"bytes=999-", 1000, Kind::Satisfiable, 999, 999},
        // An end past the file is cut to its last byte.
        {"bytes=500-5000", 1000, Kind::Satisfiable, 500, 999},
        {"bytes=0-99999999999999999999999", 1000, Kind::Satisfiable, 0, 999},
        // The last N bytes; more than the file holds is the whole file.
        {"bytes=-100", 1000, Kind::Satisfiable, 900, 999},
        {"bytes=-1000", 1000, Kind::Satisfiable, 0, 999},
        {"bytes=-5000", 1000, Kind::Satisfiable, 0, 999},
        // Only the first of several ranges is served.
        {"bytes=0-1, 5-6", 1000, Kind::Satisfiable, 0, 1},
        {"bytes= 2-3", 1000, Kind::Satisfiable, 2, 3},
        // Large files: offsets beyond 32 bits.
        {"bytes=5000000000-", 6000000000LL, Kind::Satisfiable, 5000000000LL, 5999999999LL},
        // A start at or past the end, or no byte asked for.
        {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=1000-2000", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999-", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=-10", 0, Kind::Unsatisfiable, 0, 0},
        // Not a byte range this server reads.
        {"", 1000, Kind::Unreadable, 0, 0},
        {"bytes=", 1000, Kind::Unreadable, 0, 0},
        {"bytes= ", 1000, Kind::Unreadable, 0, 0},
        {"items=0-1", 1000, Kind::Unreadable, 0, 0},
        {"Bytes=0-1", 1000, Kind::Unreadable, 0, 0},
        {"bytes=5", 1000, Kind::Unreadable, 0, 0},
        {"bytes=5-3", 1000, Kind::Unreadable, 0, 0},
        {"bytes=-", 1000, Kind::Unreadable, 0, 0},
        {"bytes=a-b", 1000, Kind::Unreadable, 0, 0},
        {"bytes=1-2x", 1000, Kind::Unreadable, 0, 0},
        {"bytes=--5", 1000, Kind::Unreadable, 0, 0},
        {"bytes=+1-2", 1000, Kind::Unreadable, 0, 0},
    };
    for (const Case& c : cases) {
        const ByteRange range = parseByteRange(c.value, c.size);
        EXPECT_EQ(range.kind, c.kind) << c.value << " of " << c.size;
        if (c.kind == Kind::Satisfiable) {
            EXPECT_EQ(range.first, c.first) << c.value;
            EXPECT_EQ(range.last, c.last) << c.value;
        }
    }
}

TEST(HttpByteServing, ValidatorsComeFromTheFileVersion) {
    EXPECT_EQ(weakEntityTag(8029653, 1447857272659), "W/\"8029653-1447857272659\"");
    EXPECT_EQ(httpDate(1447857272), "Wed, 18 Nov 2015 14:34:32 GMT");
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    int64_t seconds = 0;
    for (const char* form : {"Wed, 18 Nov 2015 14:34:32 GMT", "Wednesday, 18-Nov-15 14:34:32 GMT",
                             "Wed Nov 18 14:34:32 2015", " Wed, 18 Nov 2015 14:34:32 GMT "}) {
        ASSERT_TRUE(parseHttpDate(form, seconds)) << form;
        EXPECT_EQ(seconds, 1447857272) << form;
    }
    for (const char* bad : {"", "yesterday", "Wed, 18 Nov 2015 14:34:32", "Wed, 18 Nov 2015 14:34:32 GMT junk"}) {
        EXPECT_FALSE(parseHttpDate(bad, seconds)) << bad;
    }
}

TEST(HttpByteServing, NotModifiedOnlyForAMatchingTagOrANewEnoughDate) {
    const std::string tag = "W/\"100-1447857272659\"";
    const int64_t modified = 1447857272;
    struct Case {
        const char* ifNoneMatch;
        const char* ifModifiedSince;
        bool notModified;
    };
    const std::vector<Case> cases = {
        {"", "", false},
        {"W/\"100-1447857272659\"", "", true},
        {"\"100-1447857272659\"", "", true},  // the weak comparison ignores the W/
        {"\"other\", W/\"100-1447857272659\"", "", true},
        {"*", "", true},
        {"W/\"8029653-1447857272659\"", "", false},  // another version's tag
        {"W/\"100-1447857272658\"", "", false},
        // A tag that does not match decides alone: the date is not looked at.
        {"W/\"stale\"", "Wed, 18 Nov 2015 14:34:32 GMT", false},
        {"", "Wed, 18 Nov 2015 14:34:32 GMT", true},
        {"", "Thu, 19 Nov 2015 00:00:00 GMT", true},
        {"", "Wed, 18 Nov 2015 14:34:31 GMT", false},  // older than the file
        {"", "not a date", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isNotModified(c.ifNoneMatch, c.ifModifiedSince, tag, modified), c.notModified)
            << "If-None-Match: " << c.ifNoneMatch << " If-Modified-Since: " << c.ifModifiedSince;
    }
}
