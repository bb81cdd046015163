/*
 * Tests parseLiveInfo, which fills a LiveInfo from one <live> element, along with the defaults of
 * a LiveInfo built directly. The parse helper wraps the text in an XmlFixture and hands the root
 * element to parseLiveInfo on a fresh LiveInfo, so each case starts from constructor values. The
 * tests pin each attribute's own reading rule: which exact text makes a flag true or false, the
 * format mapping, decimal-prefix numbers, how repeated children form lists while single children
 * take the first one, and that copies own their lists.
 */
#include "server/config/LiveInfo.h"
#include "tests/server/config/XmlFixture.h"

#include <gtest/gtest.h>

namespace {

LiveInfo parse(const std::string& xml) {
    XmlFixture fixture(xml);
    LiveInfo info;
    parseLiveInfo(fixture.root(), info);
    return info;
}

}  // namespace

TEST(LiveInfoXml, NewRecordHoldsTheTableDefaults) {
    LiveInfo info;
    EXPECT_EQ(info.id, 0);
    EXPECT_TRUE(info.recordEnable);
    EXPECT_TRUE(info.isPush);
    EXPECT_TRUE(info.publishStatus);
    EXPECT_EQ(info.outputMode, 1);
    EXPECT_EQ(info.keepPlaybackDays, 7);
    EXPECT_EQ(info.format, 0);
    EXPECT_FALSE(info.hasItems);
    EXPECT_FALSE(info.hasPullStream);
    // The getters return null while the matching has-flag is false; after a pullstream or items
    // element is parsed they return non-null.
    EXPECT_EQ(info.getPullStream(), nullptr);
    EXPECT_EQ(info.getPlayListSplitProfile(), nullptr);
}

TEST(LiveInfoXml, MinimalElementGivesTheReadersDefaults) {
    LiveInfo info = parse(R"(<live id="3" appname="live" livename="cam1"/>)");
    EXPECT_EQ(info.id, 3);
    EXPECT_EQ(info.appname, "live");
    EXPECT_EQ(info.livename, "cam1");
    // Rules differ per flag: recordEnable becomes true only for the text "true", while isPush
    // stays true unless it is exactly "false".
    EXPECT_FALSE(info.recordEnable);  // absent reads as "false", although a new record starts true
    EXPECT_TRUE(info.isPush);
    EXPECT_FALSE(info.recordAppend);
    EXPECT_EQ(info.outputMode, 1);
    EXPECT_EQ(info.keepPlaybackDays, 7);
    EXPECT_EQ(info.format, 0);
    EXPECT_EQ(info.flvKeyframe, 0);
    EXPECT_EQ(info.tsAddress, "");
    EXPECT_TRUE(info.outputs.empty());
    EXPECT_TRUE(info.items.empty());
    EXPECT_TRUE(info.replaces.empty());
    EXPECT_TRUE(info.forwardUrls.empty());
    EXPECT_FALSE(info.hasPullStream);
    EXPECT_FALSE(info.hasItems);
}

// A pointer to member lets one loop check each flag. recordEnable, enableHLS and playback need
// exactly "true", so "TRUE", "1" and "True" read as false. recordAppend treats "yes" as true.
// isPush turns false only for exactly "false".
TEST(LiveInfoXml, EachFlagAttributeKeepsItsOwnRule) {
    struct Case {
        const char* attributes;
        bool LiveInfo::*field;
        bool expected;
    } cases[] = {
        {R"(recordEnable="true")", &LiveInfo::recordEnable, true},
        {R"(recordEnable="TRUE")", &LiveInfo::recordEnable, false},
        {R"(recordAppend="yes")", &LiveInfo::recordAppend, true},
        {R"(recordAppend="false")", &LiveInfo::recordAppend, false},
        {R"(isPush="no")", &LiveInfo::isPush, true},
        {R"(isPush="false")", &LiveInfo::isPush, false},
        {R"(enableHLS="true")", &LiveInfo::enableHLS, true},
        {R"(enableHLS="1")", &LiveInfo::enableHLS, false},
        {R"(enableTS="true")", &LiveInfo::enableTS, true},
        {R"(enableAdv="true")", &LiveInfo::enableAdv, true},
        {R"(enableRTP="true")", &LiveInfo::enableRTP, true},
        {R"(alwaysOn="true")", &LiveInfo::alwaysOn, true},
        {R"(playback="True")", &LiveInfo::playback, false},
        {R"(playback="true")", &LiveInfo::playback, true},
        {R"(lazyPull="true")", &LiveInfo::lazyPull, true},
        {R"(autoClosePull="true")", &LiveInfo::autoClosePull, true},
        {R"(sso="true")", &LiveInfo::sso, true},
    };
    for (const Case& c : cases) {
        // Each case parses a fresh element so that one case's flag cannot carry into the next.
        LiveInfo info = parse(std::string("<live id=\"1\" ") + c.attributes + "/>");
        EXPECT_EQ(info.*c.field, c.expected) << c.attributes;
    }
}

TEST(LiveInfoXml, FormatAndNumbers) {
    struct Case {
        const char* format;
        int expected;
    } formats[] = {{"flv", 0}, {"mp4", 1}, {"MP4", 1}, {"FLV", 1}, {"", 1}};
    for (const Case& c : formats) {
        EXPECT_EQ(parse(std::string("<live format=\"") + c.format + "\"/>").format, c.expected) << c.format;
    }
    LiveInfo info = parse(
        R"(<live id="12abc" right="5" rtpAudioPort="5004" rtpVideoPort="5006" recordType="2" splitFileSize="100"
            intervalTime="30" timeToApend="15" flvKeyframe="1" outputMode="3" liveProperty="4" delaySeconds="30"
            keepPlaybackDays="-2"/>)");
    // "12abc" reads its leading decimal digits as 12, and the negative keepPlaybackDays is kept
    // without any clamping.
    EXPECT_EQ(info.id, 12);
    EXPECT_EQ(info.right, 5);
    EXPECT_EQ(info.rtpAudioPort, 5004);
    EXPECT_EQ(info.rtpVideoPort, 5006);
    EXPECT_EQ(info.recordType, 2);
    EXPECT_EQ(info.splitFileSize, 100);
    EXPECT_EQ(info.intervalTime, 30);
    EXPECT_EQ(info.timeToApend, 15);
    EXPECT_EQ(info.flvKeyframe, 1);
    EXPECT_EQ(info.outputMode, 3);
    EXPECT_EQ(info.liveProperty, 4);
    EXPECT_EQ(info.delaySeconds, 30);
    EXPECT_EQ(info.keepPlaybackDays, -2);
}

TEST(LiveInfoXml, ChildrenListsSkipOtherElementsAndSingleChildrenTakeTheFirst) {
    LiveInfo info = parse(R"(
        <live id="1" appname="live" livename="cam1" tsAddress="239.0.0.1:1234" flv="f.flv" alwaysOnFile="a.flv">
          <forwardUrl>rtmp://a/live/x</forwardUrl>
          <output name="sd" width="640"/>
          <!-- a comment between elements -->
          <replace startTime="01:00:00" endTime="02:00:00" flv="r.flv"/>
          <output name="hd" vTransfer="1"/>
          <forwardUrl/>
          <pullstream url="rtsp://cam/1" vTransfer="1" aTransfer="false" width="1280" gop="25"/>
          <pullstream url="rtsp://second"/>
          <items vTransfer="1" aTransfer="true" width="320" cliplength="9" format="flv">
            <item type="live" value="live/other" id="4"/>
            <note/>
            <item type="flv" value="a.flv" duration="60" scheduledTime="3600"/>
            <item type="mp3" value="b.flv"/>
          </items>
          <items width="999"/>
        </live>)");
    // Outputs, replaces and forwardUrls are gathered in document order from interleaved children,
    // skipping the comment and unrelated elements; the empty forwardUrl still adds an entry of "".
    ASSERT_EQ(info.outputs.size(), 2u);
    EXPECT_EQ(info.outputs[0].name, "sd");
    EXPECT_EQ(info.outputs[0].width, 640);
    EXPECT_TRUE(info.outputs[1].vTransfer);
    ASSERT_EQ(info.replaces.size(), 1u);
    EXPECT_EQ(info.replaces[0].flv, "r.flv");
    ASSERT_EQ(info.forwardUrls.size(), 2u);
    EXPECT_EQ(info.forwardUrls[0], "rtmp://a/live/x");
    EXPECT_EQ(info.forwardUrls[1], "");
    ASSERT_NE(info.getPullStream(), nullptr);
    // Only the first pullstream counts; its url fills pullStream.name and the second element is
    // ignored.
    EXPECT_EQ(info.pullStream.name, "rtsp://cam/1");
    EXPECT_TRUE(info.pullStream.vTransfer);  // "1" is not "false"
    EXPECT_FALSE(info.pullStream.aTransfer);
    EXPECT_EQ(info.pullStream.width, 1280);
    EXPECT_EQ(info.pullStream.gop, 25);
    EXPECT_EQ(info.pullStream.height, 576);  // absent keeps the profile default
    ASSERT_NE(info.getPlayListSplitProfile(), nullptr);
    // The same attribute name follows opposite rules by element: under pullstream "1" is true
    // because only "false" is false, while under items "1" is false because only "true" is true.
    EXPECT_FALSE(info.splitProfile.vTransfer);  // "1" is not "true"
    EXPECT_TRUE(info.splitProfile.aTransfer);
    EXPECT_EQ(info.splitProfile.width, 320);
    EXPECT_EQ(info.splitProfile.cliplength, 9);
    EXPECT_EQ(info.splitProfile.format, "flv");
    // Three item elements give three entries and the note child is skipped. "live" maps to type 1
    // and "flv" to 0, a missing duration reads as -1, and only the first items element is read.
    ASSERT_EQ(info.items.size(), 3u);
    EXPECT_EQ(info.items[0].type, 1);
    EXPECT_EQ(info.items[0].id, 4);
    EXPECT_EQ(info.items[0].duration, -1);
    EXPECT_EQ(info.items[1].type, 0);
    EXPECT_EQ(info.items[1].duration, 60);
    EXPECT_EQ(info.items[1].scheduledTime, 3600);
    EXPECT_EQ(info.items[2].type, 0);  // an unknown type keeps the new item's type
    EXPECT_TRUE(info.hasPlayList());
    EXPECT_EQ(info.tsAddress, "239.0.0.1:1234");
    EXPECT_EQ(info.flv, "f.flv");
    EXPECT_EQ(info.alwaysOnFile, "a.flv");
}

// Changing the copy's list contents and lengths must leave the original's unchanged, for copy
// construction and for assignment alike.
TEST(LiveInfoXml, CopiesShareNothing) {
    LiveInfo original = parse(R"(<live id="1"><output name="sd"/><forwardUrl>u</forwardUrl></live>)");
    LiveInfo copy(original);
    copy.outputs[0].name = "changed";
    copy.outputs.push_back(OutputStreamEntry());
    copy.forwardUrls.clear();
    EXPECT_EQ(original.getOutputs().size(), 1u);
    EXPECT_EQ(original.getOutputs()[0].name, "sd");
    EXPECT_EQ(original.getForwardUrls().size(), 1u);
    LiveInfo assigned;
    assigned = original;
    EXPECT_EQ(assigned.getOutputs()[0].name, "sd");
}
