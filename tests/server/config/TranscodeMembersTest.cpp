/*
 * Checks how readTranscodeMembers fills a Settings from one JSON member at a time. readMember
 * wraps a single name and value as a JSON object, runs the reader over it and returns whether the
 * read succeeded together with the settings it filled. The cases walk every entry of kNumbers and
 * kFlags, taken from the shared transcode cases, and reach each field through its pointer to
 * member. Every test also checks that the fields not named stay zero or false.
 */
#include "common/JsonText.h"
#include "server/config/JsonMemberReader.h"
#include "tests/common/TranscodeSettingsCases.h"

#include <gtest/gtest.h>

#include <string>

using namespace transcodecases;

namespace {

struct Outcome {
    bool ok;
    Settings settings;
};

Outcome readMember(const char* name, const std::string& jsonValue) {
    Json::Value object;
    EXPECT_TRUE(parseJsonText(std::string("{\"") + name + "\":" + jsonValue + "}", object));
    MemberReader read;
    Outcome outcome{true, {}};
    readTranscodeMembers(read, object, outcome.settings);
    outcome.ok = read.ok();
    return outcome;
}

}  // namespace

// The value table is run against every number member. 4294967295 is 2^32 - 1, above the largest
// int, 2147483647, so it must be refused just like 1e12.
TEST(TranscodeMembers, EachNumberReadsItsOwnMemberAndRefusesWhatCannotBeAnInt) {
    const struct {
        const char* json;
        bool ok;
        int expected;  // when ok
    } values[] = {
        {"640", true, 640},
        {"-25", true, -25},
        {"25.7", true, 25},       // a fraction is truncated
        {"true", true, 1},        // a flag converts
        {"null", true, 0},        // as if missing
        {"\"12\"", false, 0},     // text is not converted
        {"1e12", false, 0},       // beyond the int range
        {"4294967295", false, 0},
        {"[1]", false, 0},
        {"{}", false, 0},
    };
    for (const NumberField& number : kNumbers) {
        for (const auto& value : values) {
            const Outcome outcome = readMember(number.name, value.json);
            EXPECT_EQ(outcome.ok, value.ok) << number.name << "=" << value.json;
            if (value.ok) {
                EXPECT_EQ(outcome.settings.*number.field, value.expected) << number.name << "=" << value.json;
            }
            // The other numbers must stay 0, so a read writes only the member it names. The
            // address comparison skips the member under test.
            for (const NumberField& other : kNumbers) {
                if (&other == &number) continue;
                EXPECT_EQ(outcome.settings.*other.field, 0) << other.name << " beside " << number.name;
            }
        }
    }
}

TEST(TranscodeMembers, EachFlagReadsItsOwnMemberAndRefusesWhatCannotBeAFlag) {
    const struct {
        const char* json;
        bool ok;
        bool expected;  // when ok
    } values[] = {
        {"true", true, true},   {"false", true, false}, {"1", true, true},        {"0", true, false},
        {"null", true, false},  {"\"true\"", false, false}, {"[true]", false, false}, {"{}", false, false},
    };
    for (const FlagField& flag : kFlags) {
        for (const auto& value : values) {
            const Outcome outcome = readMember(flag.name, value.json);
            EXPECT_EQ(outcome.ok, value.ok) << flag.name << "=" << value.json;
            if (value.ok) {
                EXPECT_EQ(outcome.settings.*flag.field, value.expected) << flag.name << "=" << value.json;
            }
            // A read of one flag must leave this other flag false.
            const FlagField& other = otherFlag(flag);
            EXPECT_FALSE(outcome.settings.*other.field) << other.name << " beside " << flag.name;
        }
    }
}

// Only a "name" member is given, so every number and flag is absent. The read still succeeds and
// leaves each one at 0 or false.
TEST(TranscodeMembers, MissingMembersReadAsZeroAndFalse) {
    const Outcome outcome = readMember("name", "\"sd\"");
    EXPECT_TRUE(outcome.ok);
    for (const FlagField& flag : kFlags) EXPECT_FALSE(outcome.settings.*flag.field) << flag.name;
    for (const NumberField& number : kNumbers) EXPECT_EQ(outcome.settings.*number.field, 0) << number.name;
}
