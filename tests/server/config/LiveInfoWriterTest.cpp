/*
 * Tests that the live-channel writer keeps conf/liveinfo.xml and the in-memory channel store in
 * step. Each test checks both getLiveInfos() and the file text, since adding, editing and deleting
 * a channel rewrite the file and the store is then read again. The fixture makes a temporary
 * folder the program root for the life of each test and puts the previous root back afterwards.
 * useFile writes a starting file and loads it into the store before the writer is called. The
 * tests pin the written attribute order and escaping byte for byte. They also check that edit and
 * delete touch only the first channel with a given id, and that a file the store cannot parse is
 * never written over.
 */
#include "server/config/LiveInfoWriter.h"

#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "tests/support/FileLiveInfoWriter.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// A root folder of the test's own, with the store reading its conf/liveinfo.xml.
class LiveInfoWriterTest : public ::testing::Test {
protected:
    // Creates conf under the temporary root so the writer has a folder for liveinfo.xml, then
    // makes that folder the root that the store and the writer resolve their path against.
    LiveInfoWriterTest() {
        std::filesystem::create_directories(root.file("conf"));
        setRootFolder(root.path());
    }
    // Restores the root captured before this test started, so later tests do not point at a
    // deleted temporary folder.
    ~LiveInfoWriterTest() override { setRootFolder(previousRoot); }

    // Loading right after writing makes getLiveInfos() match the file before the writer acts, so
    // each test starts from a known store.
    void useFile(const std::string& text) {
        writeWholeFile(path, text);
        loadLiveInfos();
    }

    // Members initialise in declaration order: previousRoot is read before the constructor body
    // changes the root, and path needs root to exist already, so these lines must keep this order.
    std::string previousRoot = rootFolder();
    testsupport::TempFolder root;
    std::string path = root.file("conf/liveinfo.xml");
    testsupport::FileLiveInfoWriter writer;
};

// A channel using every field the writer knows, none at its default.
LiveInfo fullChannel() {
    LiveInfo channel;
    channel.id = 12;
    channel.right = 3;
    // A double quote, ampersand and angle brackets show the escaping: the expected tag below
    // carries this alias in single quotes with &quot;, &amp;, &lt; and &gt;.
    channel.alias = "Hall \"A\" & <B>";
    channel.appname = "live";
    channel.livename = "hall";
    channel.createDate = "2026-03-04 05:06:07";
    channel.datapath = "/srv/data";
    channel.enableHLS = true;
    channel.enableTS = true;
    channel.enableAdv = true;
    channel.tsAddress = "239.0.0.1:1234";
    // A new LiveInfo starts with recordEnable and isPush true, so false is the non-default value
    // here.
    channel.recordEnable = false;
    channel.recordAppend = true;
    channel.recordType = 2;
    channel.splitFileSize = 100;
    channel.intervalTime = 30;
    channel.timeToApend = 5;
    channel.flvKeyframe = 1;
    channel.outputMode = 2;
    channel.liveProperty = 4;
    channel.delaySeconds = 30;
    channel.playback = true;
    channel.keepPlaybackDays = 3;
    // Format 1 is written as format="mp4" in the expected tag, matching the reader, which maps
    // only "flv" to 0.
    channel.format = 1;
    channel.isPush = false;
    channel.lazyPull = true;
    channel.autoClosePull = true;
    channel.sso = true;
    channel.forwardUrls = {"rtmp://10.0.0.2/live/hall"};
    OutputStreamEntry sd;
    sd.name = "sd";
    sd.vTransfer = true;
    sd.width = 640;
    sd.height = 360;
    sd.frameRate = 25;
    sd.vBitRate = 800000;
    sd.gop = 50;
    sd.sampleRate = 44100;
    sd.aBitRate = 64000;
    sd.channel = 1;
    channel.outputs = {sd};
    channel.replaces = {ReplaceInfo{"01:00:00", "02:00:00", "night.flv"}};
    channel.hasPullStream = true;
    channel.pullStream.name = "rtsp://10.0.0.3/cam";
    channel.pullStream.vTransfer = true;
    channel.hasItems = true;
    channel.splitProfile.format = "flv";
    channel.splitProfile.cliplength = 60;
    PlayListItem item;
    item.type = 1;
    item.value = "live/other";
    item.duration = 600;
    // 3725 seconds is 1 h 2 min 5 s; the writer also emits it as scheduledTimeForCheck="01:02:05",
    // checked at the end of the first test.
    item.scheduledTime = 3725;
    item.id = 1;
    channel.items = {item};
    return channel;
}

// The added channel goes after the one already in the file and keeps id 12 instead of taking a new
// number.
TEST_F(LiveInfoWriterTest, AddedChannelReadsBackAsItWasWithItsOwnId) {
    useFile("<lives>\n    <live id=\"1\" appname=\"live\" livename=\"a\" />\n</lives>\n");
    const LiveInfo channel = fullChannel();
    writer.addLiveInfo(channel);

    const std::vector<LiveInfo> stored = getLiveInfos();  // the store was reloaded
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].id, 12);
    // Comparing the JSON forms checks every field that toJson covers in one assertion; the
    // playlist item is also checked on its own.
    EXPECT_EQ(stored[1].toJson(false), channel.toJson(false));
    EXPECT_EQ(stored[1].items.size(), 1u);
    EXPECT_EQ(stored[1].items[0].scheduledTime, 3725);

    const std::string file = readWholeFile(path);
    // The whole opening tag is matched, so this pins the attribute order. It also pins flv="" for
    // an empty value, the single-quoted alias and the format number written as text.
    EXPECT_NE(file.find("<live id=\"12\" right=\"3\" alias='Hall &quot;A&quot; &amp; &lt;B&gt;' appname=\"live\" "
                        "sso=\"true\" livename=\"hall\" datapath=\"/srv/data\" isPush=\"false\" lazyPull=\"true\" "
                        "autoClosePull=\"true\" playback=\"true\" flvKeyframe=\"1\" keepPlaybackDays=\"3\" "
                        "delaySeconds=\"30\" liveProperty=\"4\" flv=\"\" enableHLS=\"true\" enableTS=\"true\" "
                        "enableAdv=\"true\" tsAddress=\"239.0.0.1:1234\" recordType=\"2\" intervalTime=\"30\" "
                        "splitFileSize=\"100\" timeToApend=\"5\" outputMode=\"2\" recordAppend=\"true\" "
                        "recordEnable=\"false\" format=\"mp4\" createDate=\"2026-03-04 05:06:07\">"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("scheduledTimeForCheck=\"01:02:05\""), std::string::npos);
}

TEST_F(LiveInfoWriterTest, EditRewritesTheChannelAndKeepsWhatItDoesNotKnow) {
    // Two channels share id 12, and the first carries an rtpIp attribute plus output and
    // forwardUrl children that the edit must handle.
    useFile("<lives>\n"
            "    <live id=\"12\" rtpIp=\"10.9.9.9\" appname=\"old\" livename=\"old\">\n"
            "        <output name=\"hd\" />\n"
            "        <forwardUrl>rtmp://old/x</forwardUrl>\n"
            "    </live>\n"
            "    <live id=\"12\" appname=\"second\" livename=\"same id\" />\n"
            "</lives>\n");
    LiveInfo channel = fullChannel();
    // With no outputs and no pull stream, the edit must drop the old output and forwardUrl
    // children rather than merge them; the checks below confirm that none of them, and no
    // pullstream element, is left.
    channel.outputs.clear();
    channel.hasPullStream = false;
    writer.editLiveInfo(channel);

    const std::vector<LiveInfo> stored = getLiveInfos();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].toJson(false), channel.toJson(false));
    EXPECT_EQ(stored[0].rtpIp, "10.9.9.9");
    // Only the first element with id 12 is rewritten; the second keeps its own values.
    EXPECT_EQ(stored[1].appname, "second");  // only the first channel with the id
    const std::string file = readWholeFile(path);
    // Attributes already on the element keep their place, rtpIp included. appname and livename are
    // replaced in position, and the channel's other attributes follow them.
    EXPECT_NE(file.find("<live id=\"12\" rtpIp=\"10.9.9.9\" appname=\"live\" livename=\"hall\" datapath=\"/srv/data\" sso=\"true\""),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("rtmp://old/x"), std::string::npos);
    EXPECT_EQ(file.find("name=\"hd\""), std::string::npos);
    EXPECT_EQ(file.find("pullstream"), std::string::npos);

    // An id that is not there leaves the channels as they were.
    const std::string before = readWholeFile(path);
    // Editing an id that is not in the file must leave the file unchanged byte for byte.
    channel.id = 99;
    writer.editLiveInfo(channel);
    EXPECT_EQ(readWholeFile(path), before);
}

// Ids 2, 3, 2: deleting id 2 removes only the first, leaving channels b and c in their order.
TEST_F(LiveInfoWriterTest, DeleteRemovesOnlyTheFirstChannelWithTheId) {
    useFile("<lives><live id=\"2\" appname=\"a\" livename=\"x\" /><live id=\"3\" appname=\"b\" livename=\"y\" />"
            "<live id=\"2\" appname=\"c\" livename=\"z\" /></lives>");
    // Only the id is filled in, so delete finds its channel by id alone.
    LiveInfo channel;
    channel.id = 2;
    writer.delLiveInfo(channel);
    const std::vector<LiveInfo> stored = getLiveInfos();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].appname, "b");
    EXPECT_EQ(stored[1].appname, "c");
}

// Every transcoding setting at a value of its own, so that a value written under another's name shows.
template <class Settings>
void giveDistinctSettings(Settings& settings) {
    settings.vTransfer = true;
    settings.width = 641;
    settings.height = 362;
    settings.frameRate = 23;
    settings.gop = 55;
    settings.vBitRate = 800004;
    settings.aTransfer = true;
    settings.sampleRate = 44107;
    settings.aBitRate = 64008;
    settings.channel = 1;
}

// The opening tag of the first `name` element of the file.
std::string openingTag(const std::string& file, const std::string& name) {
    // Searching for "<name " with a trailing space skips longer element names and tags without
    // attributes. The result runs through the first '>' and so includes " />" on a self-closing
    // tag; it is empty when no such tag exists.
    const size_t start = file.find("<" + name + " ");
    if (start == std::string::npos) return "";
    return file.substr(start, file.find('>', start) + 1 - start);
}

// Each element that carries the transcoding settings writes them in the order its files have always had,
// as the channel is added and as it is edited.
TEST_F(LiveInfoWriterTest, TranscodedElementsKeepTheirAttributeOrders) {
    useFile("<lives />\n");
    LiveInfo channel = fullChannel();
    giveDistinctSettings(channel.outputs[0]);
    giveDistinctSettings(channel.pullStream);
    giveDistinctSettings(channel.splitProfile);
    writer.addLiveInfo(channel);
    const std::string added = readWholeFile(path);
    // The id is taken from the store, so the edit targets exactly the channel the add stored.
    channel.id = getLiveInfos().at(0).id;
    writer.editLiveInfo(channel);
    const std::string edited = readWholeFile(path);

    // The cases hold references to the two file texts, which lets the loop tell by address whether
    // a failure came from the added or the edited file.
    const struct {
        const std::string& file;
        const char* element;
        const char* expected;
    } cases[] = {
        {added, "output",
         R"(<output name="sd" vTransfer="true" height="362" width="641" frameRate="23" vBitRate="800004" gop="55" )"
         R"(aTransfer="true" sampleRate="44107" aBitRate="64008" channel="1" />)"},
        {edited, "output",
         R"(<output name="sd" vTransfer="true" width="641" height="362" frameRate="23" vBitRate="800004" gop="55" )"
         R"(aTransfer="true" sampleRate="44107" channel="1" aBitRate="64008" />)"},
        {added, "pullstream",
         R"(<pullstream vTransfer="true" width="641" url="rtsp://10.0.0.3/cam" height="362" frameRate="23" )"
         R"(vBitRate="800004" gop="55" aTransfer="true" sampleRate="44107" aBitRate="64008" channel="1" />)"},
        {edited, "pullstream",
         R"(<pullstream vTransfer="true" width="641" url="rtsp://10.0.0.3/cam" height="362" frameRate="23" )"
         R"(vBitRate="800004" gop="55" aTransfer="true" sampleRate="44107" channel="1" aBitRate="64008" />)"},
        {added, "items",
         R"(<items vTransfer="true" width="641" height="362" frameRate="23" vBitRate="800004" gop="55" )"
         R"(aTransfer="true" sampleRate="44107" aBitRate="64008" channel="1" cliplength="60" format="flv">)"},
        {edited, "items",
         R"(<items vTransfer="true" width="641" height="362" frameRate="23" vBitRate="800004" gop="55" )"
         R"(aTransfer="true" sampleRate="44107" aBitRate="64008" channel="1" cliplength="60" format="flv">)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(openingTag(c.file, c.element), c.expected) << (&c.file == &added ? "added " : "edited ") << c.element;
    }
}

// A damaged file holds channels the store could not read: a change written over it would lose them.
TEST_F(LiveInfoWriterTest, AMissingFileIsStartedAndADamagedOneIsLeftAsItIs) {
    // No file exists yet in this test, so the add must create one that starts with a <lives> root
    // and the channel indented under it; rfind at position 0 acts as a starts-with check.
    writer.addLiveInfo(fullChannel());
    ASSERT_EQ(getLiveInfos().size(), 1u);
    EXPECT_EQ(readWholeFile(path).rfind("<lives>\n    <live id=\"12\"", 0), 0u);

    // The tag is never closed, so the store loads no channel from it.
    const std::string damaged = "<lives><live id=\"1\" appname=\"a\"";
    useFile(damaged);
    EXPECT_TRUE(getLiveInfos().empty());
    LiveInfo channel = fullChannel();
    channel.id = 1;
    // Each lower-level call refuses on the unreadable file: both append modes return 0, the
    // rewrite reports not found and the remove returns false. The checks after them show that the
    // file is untouched and no .bak copy was made.
    EXPECT_EQ(appendLiveChannel(channel, LiveChannelIdentity::Next), 0);
    EXPECT_EQ(appendLiveChannel(channel, LiveChannelIdentity::Kept), 0);
    EXPECT_FALSE(rewriteLiveChannel(channel, true).found);
    EXPECT_FALSE(removeLiveChannel(1));
    EXPECT_EQ(readWholeFile(path), damaged);
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
    EXPECT_TRUE(getLiveInfos().empty());
}

}  // namespace
