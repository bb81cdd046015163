/*
 * Tests how a channel record moves between XML, JSON and requests. A fake status source is
 * installed for each test, so the status members of the JSON are fixed answers instead of live
 * registry state. The full form mixes configuration with that status, and the client form keeps
 * only a small shared subset. fromJsonText reads a request wholesale, leaving the record untouched
 * when any member is bad, and the list reader appends every record or none.
 */
#include "common/JsonText.h"
#include "server/config/LiveInfo.h"
#include "server/config/StreamStatusSource.h"
#include "tests/server/config/XmlFixture.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace {

// A registry in which cam1 is published from 10.0.0.5 with HLS clients, its output "sd" runs and it is
// re-published to rtmp://up/live/cam1.
class FakeStreams : public StreamStatusSource {
public:
    // Only app "live" answers true. For "cam1" that is kinds 3 and 1, and kind 4 only for the
    // forward URL. For any other name it is kind 3 with the joined name "cam1/sd".
    bool getStreamStatus(int kind, const std::string& app, const std::string& name,
                         const std::string& outputName) const override {
        if (app != "live") {
            return false;
        }
        if (name == "cam1") {
            return kind == 3 || kind == 1 || (kind == 4 && outputName == "rtmp://up/live/cam1");
        }
        return kind == 3 && name == "cam1/sd";
    }
    std::string getPublisherIp(const std::string& app, const std::string& name) const override {
        // Every other channel gets an empty address, which shows up as "ip":"" in a record with no
        // publisher.
        return app == "live" && name == "cam1" ? "10.0.0.5" : "";
    }
    int getStreamType(const std::string& app, const std::string& name) const override {
        // Stream type 2 for cam1 appears as "type":2 in the full form; every other channel reads
        // 0.
        return app == "live" && name == "cam1" ? 2 : 0;
    }
};

class LiveInfoJson : public ::testing::Test {
protected:
    void SetUp() override { setStreamStatusSource(&streams_); }
    // The status source is global, so it is cleared before streams_ is destroyed with the fixture.
    void TearDown() override { setStreamStatusSource(nullptr); }

    // The fixture goes through the same parseLiveInfo that the store uses for each channel
    // element.
    static LiveInfo parse(const std::string& xml) {
        XmlFixture fixture(xml);
        LiveInfo info;
        parseLiveInfo(fixture.root(), info);
        return info;
    }

private:
    FakeStreams streams_;
};

// The channel sets every attribute and child element once, so each member of the full form comes
// from it.
const char kFullChannel[] = R"(
    <live id="7" right="3" alias="Cam" appname="live" livename="cam1" createDate="2026-01-02 03:04:05"
          datapath="/data" enableHLS="true" enableTS="true" tsAddress="239.1.1.1:5000" enableRTP="true"
          rtpIp="10.1.1.1" rtpAudioPort="5004" rtpVideoPort="5006" recordEnable="true" recordAppend="true"
          alwaysOn="true" alwaysOnFile="idle.flv" recordType="2" splitFileSize="100" intervalTime="30"
          timeToApend="15" flvKeyframe="1" outputMode="2" liveProperty="4" delaySeconds="30" playback="true"
          keepPlaybackDays="3" format="mp4" isPush="false" lazyPull="true" autoClosePull="true" flv="in.flv" sso="true">
      <items vTransfer="true" width="320" height="240" frameRate="15" vBitRate="300000" gop="30" aTransfer="true"
             sampleRate="22050" aBitRate="64000" channel="1" format="flv" cliplength="9">
        <item type="flv" value="a.flv" id="1" duration="60" scheduledTime="3600"/>
      </items>
      <output name="sd" width="640" height="360"/>
      <forwardUrl>rtmp://up/live/cam1</forwardUrl>
      <replace startTime="01:00:00" endTime="02:00:00" flv="r.flv"/>
      <pullstream url="rtsp://cam/1" vTransfer="true"/>
    </live>)";

}  // namespace

// Members come out sorted and compact, and several are renamed: appname becomes appName, livename
// becomes name, datapath becomes dataPath, isPush becomes push, and delaySeconds becomes
// delayseconds. Item type "flv" becomes 0, pullStream and outputs fill in profile defaults, and
// enableAdv appears though the XML never sets it.
TEST_F(LiveInfoJson, FullFormIsByteExact) {
    LiveInfo info = parse(kFullChannel);
    // An extra is written as a member of its own with a string value.
    info.extras["m_camera"] = "3";
    EXPECT_EQ(info.toJsonText(),
        "{\"alias\":\"Cam\",\"alwaysOn\":true,\"alwaysOnFile\":\"idle.flv\",\"appName\":\"live\",\"autoClosePull\":true,"
        "\"createdDate\":\"2026-01-02 03:04:05\",\"dataPath\":\"/data\",\"delayseconds\":30,\"enableAdv\":false,"
        "\"enableHLS\":true,\"enableRTP\":true,\"enableTS\":true,\"flvKeyframe\":1,\"format\":\"mp4\","
        "\"forwardUrls\":[{\"status\":true,\"url\":\"rtmp://up/live/cam1\"}],\"hlsStatus\":true,\"id\":7,"
        "\"intervalTime\":30,\"ip\":\"10.0.0.5\","
        "\"items\":{\"aBitRate\":64000,\"aTransfer\":true,\"channel\":1,\"cliplength\":9,\"format\":\"flv\","
        "\"frameRate\":15,\"gop\":30,\"height\":240,"
        "\"item\":[{\"duration\":60,\"id\":1,\"scheduledTime\":3600,\"type\":0,\"value\":\"a.flv\"}],"
        "\"sampleRate\":22050,\"vBitRate\":300000,\"vTransfer\":true,\"width\":320},"
        "\"keepPlaybackDays\":3,\"lazyPull\":true,\"liveProperty\":4,\"liveStatus\":true,\"m_camera\":\"3\","
        "\"name\":\"cam1\",\"outputMode\":2,"
        "\"outputs\":[{\"aBitRate\":128000,\"aTransfer\":false,\"channel\":2,\"frameRate\":25,\"gop\":50,"
        "\"height\":360,\"liveStatus\":true,\"name\":\"sd\",\"sampleRate\":44100,\"vBitRate\":1024000,"
        "\"vTransfer\":false,\"width\":640}],"
        "\"playback\":true,\"publishStatus\":true,"
        "\"pullStream\":{\"aBitRate\":128000,\"aTransfer\":false,\"channel\":2,\"frameRate\":25,\"gop\":50,"
        "\"height\":576,\"sampleRate\":44100,\"url\":\"rtsp://cam/1\",\"vBitRate\":1024000,\"vTransfer\":true,"
        "\"width\":720},"
        "\"push\":false,\"recordAppend\":true,\"recordEnabled\":true,\"recordStatus\":false,\"recordType\":2,"
        "\"replaces\":[{\"endTime\":\"02:00:00\",\"flv\":\"r.flv\",\"startTime\":\"01:00:00\"}],\"right\":3,"
        "\"splitFileSize\":100,\"sso\":true,\"timeToApend\":15,\"tsAddress\":\"239.1.1.1:5000\",\"tsStatus\":false,"
        "\"type\":2}\n");
}

TEST_F(LiveInfoJson, ClientFormHoldsExactlyTheSharedMembers) {
    LiveInfo info = parse(kFullChannel);
    // The true argument asks for the client form.
    Json::Value client = info.toJson(true);
    std::vector<std::string> members = client.getMemberNames();
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()),
              (std::set<std::string>{"id", "appName", "name", "sso", "right", "alias", "liveStatus", "hlsStatus",
                                     "tsStatus"}));
    // A list of records becomes a JSON array ending in a newline.
    EXPECT_EQ(liveInfosToJson({info}, true),
              "[{\"alias\":\"Cam\",\"appName\":\"live\",\"hlsStatus\":true,\"id\":7,\"liveStatus\":true,"
              "\"name\":\"cam1\",\"right\":3,\"sso\":true,\"tsStatus\":false}]\n");
}

TEST_F(LiveInfoJson, EmptyListsAndMissingChildrenAreNull) {
    // An empty list gives null, not an empty array.
    EXPECT_EQ(liveInfosToJson({}, false), "null\n");
    Json::Value plain = parse(R"(<live id="1" appname="a" livename="b"/>)").toJson(false);
    EXPECT_TRUE(plain["items"].isNull());
    EXPECT_TRUE(plain["outputs"].isNull());
    EXPECT_TRUE(plain["forwardUrls"].isNull());
    EXPECT_TRUE(plain["replaces"].isNull());
    EXPECT_TRUE(plain["pullStream"].isNull());
    EXPECT_EQ(plain["ip"].asString(), "");
    EXPECT_EQ(plain["type"].asInt(), 0);
    // An empty items element still gives an items object, but its item member is null.
    Json::Value emptyItems = parse(R"(<live id="1"><items/></live>)").toJson(false);
    ASSERT_TRUE(emptyItems["items"].isObject());
    EXPECT_TRUE(emptyItems["items"]["item"].isNull());
}

TEST_F(LiveInfoJson, FullFormReadsBackToTheSameRecord) {
    LiveInfo original = parse(kFullChannel);
    original.extras["m_camera"] = "3";
    LiveInfo back;
    ASSERT_TRUE(back.fromJsonText(original.toJsonText()));
    // Members the registry writes are not read back; the rest survives the round trip, the delay too.
    EXPECT_EQ(back.toJsonText(), original.toJsonText());
    EXPECT_EQ(back.delaySeconds, 30);
    // The format "mp4" reads back as 1.
    EXPECT_EQ(back.format, 1);
    EXPECT_EQ(back.getExtras().at("m_camera"), "3");
    // Fields without a JSON member.
    EXPECT_EQ(back.rtpIp, "");
    EXPECT_EQ(back.flv, "");
}

TEST_F(LiveInfoJson, RequestRules) {
    LiveInfo info;
    // Both spellings of the delay are sent, and the extras mix names that are kept with ones that
    // are dropped. Only "m_camera" and "item_m_x" survive, and the number 3 is stored as the
    // string "3".
    ASSERT_TRUE(info.fromJsonText(R"({"id":4,"appName":"live","name":"cam2","delaySeconds":30,"delayseconds":5,
        "m_camera":3,"item_m_x":"y","mx":"no","m_bad key":"z","recordFile":"r.flv"})"));
    EXPECT_EQ(info.id, 4);
    EXPECT_EQ(info.delaySeconds, 30);  // the request spelling wins
    EXPECT_EQ(info.format, 1);         // no "format" member means MP4
    EXPECT_FALSE(info.isPush);         // missing flags read as false
    EXPECT_FALSE(info.recordEnable);
    EXPECT_FALSE(info.publishStatus);
    // A successful read resets members the request omits, so keepPlaybackDays becomes 0 where a
    // fresh record holds 7.
    EXPECT_EQ(info.keepPlaybackDays, 0);
    EXPECT_EQ(info.recordFile, "r.flv");
    EXPECT_EQ(info.getExtras(), (std::map<std::string, std::string>{{"item_m_x", "y"}, {"m_camera", "3"}}));
    EXPECT_FALSE(info.hasPullStream);
    EXPECT_FALSE(info.hasItems);

    LiveInfo nested;
    ASSERT_TRUE(nested.fromJsonText(R"({"format":"flv","pullStream":{"url":"rtsp://x","width":640},
        "items":{"cliplength":5,"item":[{"type":1,"value":"live/a","duration":10}]},
        "outputs":[{"name":"sd","vTransfer":true}],"forwardUrls":[{"url":"rtmp://f"}],
        "replaces":[{"startTime":"01:00:00","endTime":"02:00:00","flv":"r.flv"}]})"));
    // The format "flv" reads as 0.
    EXPECT_EQ(nested.format, 0);
    ASSERT_TRUE(nested.hasPullStream);
    EXPECT_EQ(nested.pullStream.name, "rtsp://x");
    EXPECT_EQ(nested.pullStream.width, 640);
    // The XML reader would fill in profile defaults such as 576, but a request leaves a missing
    // member at 0.
    EXPECT_EQ(nested.pullStream.height, 0);  // a member missing from a request reads as 0
    ASSERT_TRUE(nested.hasItems);
    EXPECT_EQ(nested.splitProfile.cliplength, 5);
    ASSERT_EQ(nested.items.size(), 1u);
    EXPECT_EQ(nested.items[0].type, 1);
    EXPECT_EQ(nested.items[0].scheduledTime, 0);
    ASSERT_EQ(nested.outputs.size(), 1u);
    EXPECT_TRUE(nested.outputs[0].vTransfer);
    EXPECT_EQ(nested.outputs[0].channel, 0);
    EXPECT_EQ(nested.forwardUrls, std::vector<std::string>{"rtmp://f"});
    ASSERT_EQ(nested.replaces.size(), 1u);
    EXPECT_EQ(nested.replaces[0].endTime, "02:00:00");
}

// The texts cover: not JSON, not an object, and a string, object or wrong type where another is
// expected. The last id is too large for an int.
TEST_F(LiveInfoJson, BadRequestsLeaveTheRecordUnchanged) {
    const char* bad[] = {
        "not json",
        "[1,2]",
        R"({"id":"seven"})",
        R"({"appName":{"a":1}})",
        R"({"enableHLS":"yes"})",
        R"({"outputs":{"name":"sd"}})",
        R"({"outputs":[3]})",
        R"({"pullStream":[1]})",
        R"({"m_camera":{"nested":true}})",
        R"({"id":99999999999})",
    };
    for (const char* text : bad) {
        LiveInfo info;
        info.appname = "kept";
        EXPECT_FALSE(info.fromJsonText(text)) << text;
        EXPECT_EQ(info.appname, "kept") << text;
        // A fresh record holds 7 here, so this also shows that nothing was reset by the failed
        // read.
        EXPECT_EQ(info.keepPlaybackDays, 7) << text;
    }
}

TEST_F(LiveInfoJson, ListReaderAppendsAllOrNothing) {
    // The list starts with one default record, so two appended records make three.
    std::vector<LiveInfo> list(1);
    ASSERT_TRUE(liveInfosFromJson(R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])", list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].livename, "b");
    // The first record is valid, but the second's string id fails the whole call, and nothing is
    // appended.
    EXPECT_FALSE(liveInfosFromJson(R"([{"id":3},{"id":"x"}])", list));
    EXPECT_FALSE(liveInfosFromJson("{", list));
    EXPECT_EQ(list.size(), 3u);
}
