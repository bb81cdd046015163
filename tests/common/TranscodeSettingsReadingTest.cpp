/*
 * Checks how readTranscodeAttributes fills a transcodecases::Settings from an element's
 * attributes, and the order in which visitTranscodeSettings walks the ten fields. Every read
 * starts from the record's defaults, which no case uses as an expected value, so a field written
 * by mistake differs and shows. Numbers are checked under both XmlFlagRule values, and flags are
 * checked against exact, odd, empty and absent attributes.
 */
#include "common/TranscodeSettingsReading.h"
#include "tests/common/TranscodeSettingsCases.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <climits>
#include <string>
#include <vector>

using namespace transcodecases;

namespace {

// A fresh record for each read, so that nothing left by an earlier read can hide a field that was
// not written.
Settings readFrom(const TiXmlElement& element, XmlFlagRule rule) {
    Settings settings;
    readTranscodeAttributes(element, rule, settings);
    return settings;
}

// Every number but `except` still holds its default.
void expectOtherNumbersKept(const Settings& read, const char* except) {
    const Settings defaults;
    for (const NumberField& other : kNumbers) {
        // Fields are skipped by name, so passing "" (no field is named that) checks all eight
        // numbers.
        if (std::string(other.name) == except) continue;
        EXPECT_EQ(read.*other.field, defaults.*other.field) << other.name;
    }
}

}  // namespace

TEST(TranscodeSettingsReading, VisitsTheTenSettingsInTheTransferProgramsOrder) {
    Settings settings;
    std::vector<std::string> names;
    visitTranscodeSettings(
        settings, [&](const char* name, bool&) { names.push_back(name); },
        [&](const char* name, int&) { names.push_back(name); });
    EXPECT_EQ(names, (std::vector<std::string>{"vTransfer", "width", "height", "frameRate", "gop", "vBitRate",
                                               "aTransfer", "sampleRate", "aBitRate", "channel"}));
}

TEST(TranscodeSettingsReading, EachNumberAttributeReadsItsDecimalPrefixIntoItsOwnField) {
    const struct {
        const char* text;
        int expected;
    } values[] = {
        {"640", 640},
        {" -25", -25},               // leading blanks and a sign
        {"1280px", 1280},            // digits up to the first other character
        {"wide", 0},                 // no digits at all
        {"", 0},                     // present but empty
        {"99999999999", INT_MAX},    // clamped, not wrapped
        {"-99999999999", INT_MIN},
    };
    // Each of the eight number attributes is set alone to each text. For example, "1280px" stops
    // at 'p' and gives 1280, and "99999999999" is past int and gives INT_MAX.
    for (const NumberField& number : kNumbers) {
        for (const auto& value : values) {
            TiXmlElement element("output");
            element.SetAttribute(number.name, value.text);
            // The rule governs flags only, so each number must read the same under both rules.
            for (XmlFlagRule rule : {XmlFlagRule::kExactlyTrue, XmlFlagRule::kNotFalse}) {
                const Settings read = readFrom(element, rule);
                EXPECT_EQ(read.*number.field, value.expected) << number.name << "=\"" << value.text << "\"";
                expectOtherNumbersKept(read, number.name);
            }
        }
    }
}

TEST(TranscodeSettingsReading, AbsentNumbersKeepTheRecordsDefaults) {
    TiXmlElement element("output");
    element.SetAttribute("name", "sd");
    expectOtherNumbersKept(readFrom(element, XmlFlagRule::kNotFalse), "");
}

TEST(TranscodeSettingsReading, EachFlagFollowsTheElementsRule) {
    const char* const kAbsent = nullptr;
    const struct {
        const char* text;
        bool exactlyTrue;
        bool notFalse;  // from a default of true
    } values[] = {
        {"true", true, true},
        {"false", false, false},
        {"TRUE", false, true},   // only the exact spelling counts as true
        {"False", false, true},  // only the exact spelling counts as false
        {"1", false, true},
        {"", false, true},
        {kAbsent, false, true},  // absent: false, or the record's default
    };
    for (const FlagField& flag : kFlags) {
        for (const auto& value : values) {
            TiXmlElement element("output");
            if (value.text != kAbsent) element.SetAttribute(flag.name, value.text);
            const std::string shown = value.text != kAbsent ? value.text : "(absent)";
            EXPECT_EQ(readFrom(element, XmlFlagRule::kExactlyTrue).*flag.field, value.exactlyTrue)
                << flag.name << "=" << shown;
            EXPECT_EQ(readFrom(element, XmlFlagRule::kNotFalse).*flag.field, value.notFalse)
                << flag.name << "=" << shown;
            // The other flag is absent from this element, so under kNotFalse it keeps its default
            // of true.
            const FlagField& other = otherFlag(flag);
            EXPECT_TRUE(readFrom(element, XmlFlagRule::kNotFalse).*other.field) << flag.name << "=" << shown;
            // A flag attribute, whatever its text, must leave every number at its default.
            expectOtherNumbersKept(readFrom(element, XmlFlagRule::kExactlyTrue), "");
        }
    }
    // Starting from false shows that kNotFalse keeps the record's value for an absent flag rather
    // than setting it to true.
    Settings fromFalse;
    fromFalse.aTransfer = false;
    readTranscodeAttributes(TiXmlElement("output"), XmlFlagRule::kNotFalse, fromFalse);
    EXPECT_FALSE(fromFalse.aTransfer);  // an absent flag keeps a default of false too
}
