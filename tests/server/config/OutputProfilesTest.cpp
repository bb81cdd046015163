#include "server/config/OutputStreamEntry.h"
#include "server/config/OutputStreamProfile.h"
#include "server/config/ReplaceInfo.h"
#include "tests/server/config/XmlFixture.h"

#include <gtest/gtest.h>

TEST(OutputStreamEntry, OutputWithOnlyANameGetsTheXmlDefaults) {
    XmlFixture xml(R"(<output name="sd"/>)");
    OutputStreamEntry entry = OutputStreamEntry::fromXml(xml.root());
    EXPECT_EQ(entry.name, "sd");
    EXPECT_EQ(entry.width, 720);
    EXPECT_EQ(entry.height, 576);
    EXPECT_EQ(entry.frameRate, 25);
    EXPECT_EQ(entry.vBitRate, 1024000);
    EXPECT_EQ(entry.gop, 50);
    EXPECT_EQ(entry.sampleRate, 44100);
    EXPECT_EQ(entry.aBitRate, 128000);
    EXPECT_EQ(entry.channel, 2);
    EXPECT_FALSE(entry.vTransfer);
    EXPECT_FALSE(entry.aTransfer);
    EXPECT_FALSE(entry.liveStatus);
}

// A flag is false only for exactly "false", so "False" and an empty value count as true. Numbers
// take their leading decimal part: a leading space and a sign are accepted, no digits gives 0, and
// a value past the int range gives 2147483647.
TEST(OutputStreamEntry, FlagsAreFalseOnlyForExactlyFalseAndNumbersTakeTheDecimalPrefix) {
    struct Case {
        const char* attribute;
        bool transfer;
    } flags[] = {{"true", true}, {"1", true}, {"yes", true}, {"false", false}, {"False", true}, {"", true}};
    for (const Case& c : flags) {
        XmlFixture xml(std::string("<output vTransfer=\"") + c.attribute + "\" aTransfer=\"" + c.attribute + "\"/>");
        OutputStreamEntry entry = OutputStreamEntry::fromXml(xml.root());
        EXPECT_EQ(entry.vTransfer, c.transfer) << c.attribute;
        EXPECT_EQ(entry.aTransfer, c.transfer) << c.attribute;
    }
    struct Number {
        const char* text;
        int value;
    } numbers[] = {{"640px", 640}, {"abc", 0}, {" -12x", -12}, {"+7", 7}, {"99999999999", 2147483647}};
    for (const Number& n : numbers) {
        XmlFixture xml(std::string("<output width=\"") + n.text + "\"/>");
        EXPECT_EQ(OutputStreamEntry::fromXml(xml.root()).width, n.value) << n.text;
    }
}

TEST(OutputStreamEntry, EmptyEntryAndItsJsonText) {
    OutputStreamEntry empty;
    EXPECT_EQ(empty.name, "");
    EXPECT_EQ(empty.channel, 2);
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.gop, 0);

    XmlFixture xml(R"(<output name="hd"/>)");
    // The JSON text has its keys in alphabetical order and ends with a newline; the whole string
    // is compared so both stay fixed.
    EXPECT_EQ(OutputStreamEntry::fromXml(xml.root()).toJson(),
              "{\"aBitRate\":128000,\"aTransfer\":false,\"channel\":2,\"frameRate\":25,\"gop\":50,"
              "\"height\":576,\"liveStatus\":false,\"name\":\"hd\",\"sampleRate\":44100,\"vBitRate\":1024000,"
              "\"vTransfer\":false,\"width\":720}\n");
}

TEST(OutputStreamProfile, NewProfileHoldsTheDefaults) {
    OutputStreamProfile profile;
    EXPECT_EQ(profile.name, "");
    EXPECT_EQ(profile.width, 720);
    EXPECT_EQ(profile.height, 576);
    EXPECT_EQ(profile.frameRate, 25);
    EXPECT_EQ(profile.gop, 50);
    EXPECT_EQ(profile.vBitRate, 1024000);
    EXPECT_EQ(profile.sampleRate, 44100);
    EXPECT_EQ(profile.aBitRate, 128000);
    EXPECT_EQ(profile.channel, 2);
    EXPECT_FALSE(profile.vTransfer);
    EXPECT_FALSE(profile.aTransfer);
}

TEST(ReplaceInfo, ReadsEachAttributeOnlyWhenPresent) {
    XmlFixture full(R"(<replace startTime="08:00:00" endTime="09:30:00" flv="ad.flv"/>)");
    // When every attribute is present, each one reaches its own field.
    ReplaceInfo window = ReplaceInfo::fromXml(full.root());
    EXPECT_EQ(window.startTime, "08:00:00");
    EXPECT_EQ(window.endTime, "09:30:00");
    EXPECT_EQ(window.flv, "ad.flv");

    XmlFixture noFile(R"(<replace startTime="08:00:00" endTime="09:30:00"/>)");
    // Assigning a second parse replaces every field: the missing flv becomes "" while the times
    // are still read.
    window = ReplaceInfo::fromXml(noFile.root());
    EXPECT_EQ(window.flv, "");
    EXPECT_EQ(window.endTime, "09:30:00");
}
