/*
 * Tests ServerStartupInfo, which reads startup.xml, security.xml and advertisement.xml from conf
 * under the program root and exposes the settings as members and getters. It can also convert a
 * subset of them to and from JSON text. The fixture creates conf in a temporary folder and makes
 * it the root, and load() builds a new ServerStartupInfo from the three paths each time, so a test
 * can rewrite a file and read it again. The tests cover the defaults for absent keys, empty
 * elements and missing or broken files, and the flag comparison rule of each key. They also cover
 * thumbnail templates, JSON requests that are rejected whole when ill-typed, and the two setters
 * that write back into startup.xml.
 */
#include "common/JsonText.h"
#include "server/core/RootFolder.h"
#include "server/config/ServerStartupInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// A program folder with the three settings files.
class ServerStartupInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(folder_.file("conf").c_str(), 0755);
        setRootFolder(folder_.path());
    }
    std::string path(const char* name) const { return folder_.file(std::string("conf/") + name); }
    // Wraps the body in an XML declaration and a <startup> root, so an empty body gives a file
    // holding only the root element.
    void writeStartup(const std::string& body) {
        writeWholeFile(path("startup.xml"), "<?xml version=\"1.0\"?>\n<startup>" + body + "</startup>\n");
    }
    ServerStartupInfo load() const {
        return ServerStartupInfo(path("startup.xml"), path("security.xml"), path("advertisement.xml"));
    }

private:
    testsupport::TempFolder folder_;
};

// The values a ServerStartupInfo read from files holds when startup.xml gives no keys; several
// differ from a default-constructed object, whose ports are 0.
void expectTableDefaults(const ServerStartupInfo& info) {
    EXPECT_EQ(info.port, 1935);
    EXPECT_EQ(info.rtsp_port, 554);
    EXPECT_EQ(info.p2p_port, 6666);
    EXPECT_EQ(info.http_port, 8080);
    EXPECT_EQ(info.receiveBufferSize, 1048576);
    EXPECT_EQ(info.sendBufferSize, 1048576);
    EXPECT_EQ(info.receiveMessageSize, 1048576);
    EXPECT_EQ(info.getKey(), "");
    EXPECT_EQ(info.getClusterCenterNodeKey(), "");
    EXPECT_FALSE(info.folder_type);
    EXPECT_EQ(info.max_buffer_size, 5242880);
    EXPECT_EQ(info.rtmp_input_memory_mb, 256);
    EXPECT_EQ(info.recording_hold_memory_mb, 256);
    EXPECT_EQ(info.write_merge_ms, 40);
    EXPECT_EQ(info.event_loops, 0);
    EXPECT_EQ(info.http_buffer_size, 1048576);
    EXPECT_EQ(info.runType, 0);
    EXPECT_EQ(info.splitFileSeconds, 60);
    EXPECT_EQ(info.getClusterCenterNode(), "");
    EXPECT_EQ(info.share_disk, 0);
    EXPECT_EQ(info.atrm_record, 0);
    EXPECT_EQ(info.getSecurityUser(), "");
    EXPECT_EQ(info.getSecurityPassword(), "");
    EXPECT_TRUE(info.getThumbJobTemplates().isNull());
    EXPECT_FALSE(info.thumb_enable);
    EXPECT_FALSE(info.rtmp_auth_enable);
    EXPECT_TRUE(info.thumb.isNull());
    EXPECT_EQ(info.ssoUrl, "");
    EXPECT_EQ(info.ssoHeaderName, "");
    EXPECT_FALSE(info.getCrossDomainAccess().allow);
    EXPECT_EQ(info.getCrossDomainAccess().domains, "");
    EXPECT_EQ(info.advUrl, "");
    EXPECT_EQ(info.advUser, "");
    EXPECT_EQ(info.advPassword, "");
    EXPECT_FALSE(info.getAccessPolicy().allow);
    EXPECT_EQ(info.getAccessPolicy().domains, "");
    EXPECT_EQ(info.hlsDuration, 10);
    EXPECT_EQ(info.hlsSliceNum, 3);
    EXPECT_FALSE(info.memory_pool);
    EXPECT_EQ(info.getTimeDelete(), "");
    EXPECT_EQ(info.getTimeUpload(), "");
}

}  // namespace

TEST_F(ServerStartupInfoTest, OnlyARootElementGivesEveryDefault) {
    writeStartup("");
    expectTableDefaults(load());
}

// A missing file logs a warning and an unclosed root logs a parse error; in both cases every
// default stays in place.
TEST_F(ServerStartupInfoTest, MissingOrBrokenStartupFileKeepsTheDefaultsWithAWarningOrAnError) {
    testsupport::LogCapture log;
    expectTableDefaults(load());
    EXPECT_TRUE(log.contains("WARN settings file " + path("startup.xml") + " is missing: using the defaults"))
        << log.text();
    writeWholeFile(path("startup.xml"), "<startup><port>1</port>");
    expectTableDefaults(load());
    EXPECT_TRUE(log.contains("ERROR settings file " + path("startup.xml") + " does not parse (at its end: "))
        << log.text();
}

TEST_F(ServerStartupInfoTest, EmptyElementsCountAsAbsent) {
    // An empty element keeps the default, as an absent one would. A memory_pool of true with no
    // chunk or size attributes falls back to 64 and 1048576.
    writeStartup("<port></port><key/><security><user/></security><folder_type/><memory_pool>true</memory_pool>");
    ServerStartupInfo info = load();
    EXPECT_EQ(info.port, 1935);
    EXPECT_EQ(info.getKey(), "");
    EXPECT_TRUE(info.memory_pool);
    EXPECT_EQ(info.memoryPoolChunk, 64);  // a pool without chunk or size gets 64 pages of 1 MB
    EXPECT_EQ(info.memoryPoolSize, 1048576);
}

TEST_F(ServerStartupInfoTest, ReadsEveryKeyOfTheThreeFiles) {
    // "1940x" reads as 1940 from its decimal prefix. hls gives only its duration, so the slice
    // count stays at 3, and time_delete is present here yet left unread.
    writeStartup(R"(
        <port>1940x</port><p2p_port>7000</p2p_port><rtsp_port>8554</rtsp_port><http_port>8081</http_port>
        <receiveMessageSize>4096</receiveMessageSize><receiveBufferSize>2048</receiveBufferSize>
        <sendBufferSize>1024</sendBufferSize><hls duration="4"/><folder_type>TRUE</folder_type>
        <key>secret</key><max_buffer_size>100</max_buffer_size><http_buffer_size>200</http_buffer_size>
        <rtmp_input_memory_mb>48</rtmp_input_memory_mb><recording_hold_memory_mb>24</recording_hold_memory_mb>
        <write_merge_ms>15</write_merge_ms><event_loops>3</event_loops>
        <runType>2</runType><splitFileSeconds>30</splitFileSeconds><clusterCenterNode>10.0.0.1:1936</clusterCenterNode>
        <clusterCenterNodeKey>ck</clusterCenterNodeKey><share_disk>1</share_disk><data_folder>/x</data_folder>
        <security><user>admin</user><password>pw</password></security><atrm_record>30</atrm_record>
        <memory_pool chunk="32" size="8192">true</memory_pool><rtmp_auth_enable>true</rtmp_auth_enable>
        <time_delete>2026-01-01 00:00</time_delete>)");
    // security.xml names its attributes differently per element: cross-domain-access uses allow
    // and domain, while access-policy uses allowIP and domains.
    writeWholeFile(path("security.xml"), R"(<security><sso url="http://sso/check" headerName="X-Token"/>
        <cross-domain-access allow="true" domain="example.org"/><access-policy allowIP="true" domains="a,b"/></security>)");
    writeWholeFile(path("advertisement.xml"), R"(<adv><get_adv_file url="http://adv/" user="u" password="p"/></adv>)");
    ServerStartupInfo info = load();
    EXPECT_EQ(info.port, 1940);
    EXPECT_EQ(info.p2p_port, 7000);
    EXPECT_EQ(info.rtsp_port, 8554);
    EXPECT_EQ(info.http_port, 8081);
    EXPECT_EQ(info.receiveMessageSize, 4096);
    EXPECT_EQ(info.receiveBufferSize, 2048);
    EXPECT_EQ(info.sendBufferSize, 1024);
    EXPECT_EQ(info.hlsDuration, 4);
    EXPECT_EQ(info.hlsSliceNum, 3);
    EXPECT_TRUE(info.folder_type);  // compared ignoring case
    EXPECT_EQ(info.getKey(), "secret");
    EXPECT_EQ(info.max_buffer_size, 100);
    EXPECT_EQ(info.rtmp_input_memory_mb, 48);
    EXPECT_EQ(info.recording_hold_memory_mb, 24);
    EXPECT_EQ(info.write_merge_ms, 15);
    EXPECT_EQ(info.event_loops, 3);
    EXPECT_EQ(info.http_buffer_size, 200);
    EXPECT_EQ(info.runType, 2);
    EXPECT_EQ(info.splitFileSeconds, 30);
    EXPECT_EQ(info.getClusterCenterNode(), "10.0.0.1:1936");
    EXPECT_EQ(info.getClusterCenterNodeKey(), "ck");
    EXPECT_EQ(info.share_disk, 1);
    EXPECT_EQ(info.getSecurityUser(), "admin");
    EXPECT_EQ(info.getSecurityPassword(), "pw");
    EXPECT_EQ(info.atrm_record, 30);
    EXPECT_TRUE(info.memory_pool);
    EXPECT_EQ(info.memoryPoolChunk, 32);
    EXPECT_EQ(info.memoryPoolSize, 8192);
    EXPECT_TRUE(info.rtmp_auth_enable);
    EXPECT_EQ(info.getTimeDelete(), "");  // the timers are not read at start
    EXPECT_EQ(info.ssoUrl, "http://sso/check");
    EXPECT_EQ(info.ssoHeaderName, "X-Token");
    EXPECT_TRUE(info.getCrossDomainAccess().allow);
    EXPECT_EQ(info.getCrossDomainAccess().domains, "example.org");
    EXPECT_TRUE(info.getAccessPolicy().allow);
    EXPECT_EQ(info.getAccessPolicy().domains, "a,b");
    EXPECT_EQ(info.advUrl, "http://adv/");
    EXPECT_EQ(info.advUser, "u");
    EXPECT_EQ(info.advPassword, "p");
}

// folder_type compares "true" ignoring case, so "True" passes while "yes" fails. memory_pool,
// rtmp_auth_enable and the video enable attribute need exactly "true".
TEST_F(ServerStartupInfoTest, FlagsCompareAsEachKeySays) {
    struct Case {
        const char* body;
        bool ServerStartupInfo::*field;
        bool expected;
    } cases[] = {
        {"<folder_type>True</folder_type>", &ServerStartupInfo::folder_type, true},
        {"<folder_type>yes</folder_type>", &ServerStartupInfo::folder_type, false},
        {"<memory_pool>TRUE</memory_pool>", &ServerStartupInfo::memory_pool, false},
        {"<rtmp_auth_enable>TRUE</rtmp_auth_enable>", &ServerStartupInfo::rtmp_auth_enable, false},
        {"<video enable=\"TRUE\"/>", &ServerStartupInfo::thumb_enable, false},
        {"<video enable=\"true\"/>", &ServerStartupInfo::thumb_enable, true},
    };
    for (const Case& c : cases) {
        writeStartup(c.body);
        EXPECT_EQ(load().*c.field, c.expected) << c.body;
    }
    // Both security flags need exactly "true": "TRUE" and "1" leave them false.
    writeWholeFile(path("security.xml"), R"(<s><cross-domain-access allow="TRUE"/><access-policy allowIP="1"/></s>)");
    ServerStartupInfo info = load();
    EXPECT_FALSE(info.getCrossDomainAccess().allow);
    EXPECT_FALSE(info.getAccessPolicy().allow);
}

TEST_F(ServerStartupInfoTest, ThumbnailTemplatesAndTheirReport) {
    // Every child of imgs gives a template, whatever its element name. A size of the form "WxH"
    // sets width and height, while a size without "x" or no size gives 300x200, and a missing type
    // gives outFile "jpg".
    writeStartup(R"(<video enable="true"><imgs><img type="png" size="640x360"/><img size="640"/><other type="gif"/></imgs></video>)");
    ServerStartupInfo info = load();
    EXPECT_TRUE(info.thumb_enable);
    EXPECT_EQ(toJsonText(info.getThumbJobTemplates()),
              "[{\"height\":360,\"outFile\":\"png\",\"url\":\"\",\"width\":640},"
              "{\"height\":200,\"outFile\":\"jpg\",\"url\":\"\",\"width\":300},"
              "{\"height\":200,\"outFile\":\"gif\",\"url\":\"\",\"width\":300}]\n");
    // thumb keeps only the attributes each child had, unlike the filled-in job templates.
    EXPECT_EQ(toJsonText(info.thumb), "[{\"size\":\"640x360\",\"type\":\"png\"},{\"size\":\"640\"},{\"type\":\"gif\"}]\n");

    // Without enable the report is still filled, but no thumbnail is made.
    writeStartup(R"(<video><imgs><img type="jpg" size="300x200"/></imgs></video>)");
    // Without enable the job templates stay null, though the raw thumb list is still read.
    info = load();
    EXPECT_FALSE(info.thumb_enable);
    EXPECT_TRUE(info.getThumbJobTemplates().isNull());
    EXPECT_EQ(toJsonText(info.thumb), "[{\"size\":\"300x200\",\"type\":\"jpg\"}]\n");
}

TEST_F(ServerStartupInfoTest, JsonFormIsByteExact) {
    writeStartup(R"(<port>1940</port><video enable="true"><imgs><img type="jpg" size="300x200"/></imgs></video>)");
    // Only ten settings appear in the JSON, with keys in alphabetical order and a trailing
    // newline.
    EXPECT_EQ(load().toJsonText(),
              "{\"http_port\":8080,\"p2p_port\":6666,\"port\":1940,\"receiveBufferSize\":1048576,"
              "\"receiveMessageSize\":1048576,\"rtmp_auth_enable\":false,\"rtsp_port\":554,"
              "\"sendBufferSize\":1048576,\"thumb\":[{\"size\":\"300x200\",\"type\":\"jpg\"}],\"thumb_enable\":true}\n");
    // A default-constructed object reports zero ports and a null thumb, yet already holds the HLS
    // values 10 and 3.
    ServerStartupInfo empty;
    EXPECT_EQ(empty.toJsonText(),
              "{\"http_port\":0,\"p2p_port\":0,\"port\":0,\"receiveBufferSize\":0,\"receiveMessageSize\":0,"
              "\"rtmp_auth_enable\":false,\"rtsp_port\":0,\"sendBufferSize\":0,\"thumb\":null,\"thumb_enable\":false}\n");
    EXPECT_EQ(empty.hlsDuration, 10);
    EXPECT_EQ(empty.hlsSliceNum, 3);
}

TEST_F(ServerStartupInfoTest, RequestsChangeOnlyTheMembersTheyName) {
    writeStartup("<rtsp_port>8554</rtsp_port>");
    ServerStartupInfo info = load();
    // Only port, rtmp_auth_enable and thumb are named, so every other member keeps the value
    // loaded from the file.
    ASSERT_TRUE(info.fromJsonText(R"({"port":2000,"rtmp_auth_enable":true,
        "thumb":[{"type":"png","size":"640"},{"type":"jpg","size":"320x240"}]})"));
    EXPECT_EQ(info.port, 2000);
    EXPECT_EQ(info.rtsp_port, 8554);  // absent: the file's value stays
    EXPECT_EQ(info.http_port, 8080);
    EXPECT_TRUE(info.rtmp_auth_enable);
    // The templates below are built from the request's thumb list even though thumb_enable stays
    // false.
    EXPECT_FALSE(info.thumb_enable);
    // A size without "x" from a request gives a template without width and height.
    EXPECT_EQ(toJsonText(info.getThumbJobTemplates()),
              "[{\"outFile\":\"png\",\"url\":\"\"},{\"height\":240,\"outFile\":\"jpg\",\"url\":\"\",\"width\":320}]\n");

    // What the writer produced reads back to the same settings.
    ServerStartupInfo copy;
    // Feeding the object's own JSON text into a new object must give the same text back.
    ASSERT_TRUE(copy.fromJsonText(info.toJsonText()));
    EXPECT_EQ(copy.toJsonText(), info.toJsonText());

    // The rejected requests are not JSON, not an object, a number given as a string, a flag given
    // as a number, a thumb that is not an array, and a type that is not a string. The last one is
    // valid up to an ill-typed http_port, and it must not apply its port either: each rejection
    // leaves the object as loaded.
    const char* bad[] = {"nope", "[1]", R"({"port":"1935"})", R"({"thumb_enable":1})", R"({"thumb":{}})",
                         R"({"thumb":[{"type":5}]})", R"({"port":1,"http_port":true})"};
    for (const char* text : bad) {
        ServerStartupInfo unchanged = load();
        EXPECT_FALSE(unchanged.fromJsonText(text)) << text;
        EXPECT_EQ(unchanged.toJsonText(), load().toJsonText()) << text;
    }
}

TEST_F(ServerStartupInfoTest, SetAtrmRecordChangesOnlyAnExistingElement) {
    writeStartup("<!-- keep me --><key>k</key>");
    ServerStartupInfo info = load();
    // With no atrm_record element the call still returns true, but it changes neither the member
    // nor the file; the comment survives the write.
    EXPECT_TRUE(info.setAtrmRecord(12));
    EXPECT_EQ(info.atrm_record, 0);
    EXPECT_NE(readWholeFile(path("startup.xml")).find("<!-- keep me -->"), std::string::npos);
    EXPECT_EQ(readWholeFile(path("startup.xml")).find("atrm_record"), std::string::npos);

    writeStartup("<atrm_record>3</atrm_record><key>k</key>");
    info = load();
    // With the element present, the member and the file both change while the other keys survive,
    // and the rewritten file gets mode 0600.
    EXPECT_TRUE(info.setAtrmRecord(12));
    EXPECT_EQ(info.atrm_record, 12);
    EXPECT_EQ(load().atrm_record, 12);
    EXPECT_EQ(load().getKey(), "k");
    struct stat status {};
    ASSERT_EQ(::stat(path("startup.xml").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);  // the file holds the server's key and password
}

TEST_F(ServerStartupInfoTest, SetTimeRecordAddsTheElementAndKeepsItUntilTheNextStart) {
    writeStartup("<port>1935</port>");
    ServerStartupInfo info = load();
    // Kind 2 sets time_upload, adding it after the existing children; a new load does not read it
    // back.
    EXPECT_TRUE(info.setTimeRecord(2, "2026-05-01 10:00:00"));
    EXPECT_EQ(info.getTimeUpload(), "2026-05-01 10:00:00");
    EXPECT_EQ(info.getTimeDelete(), "");
    std::string saved = readWholeFile(path("startup.xml"));
    EXPECT_NE(saved.find("<time_upload>2026-05-01 10:00:00</time_upload>"), std::string::npos);
    EXPECT_LT(saved.find("<port>"), saved.find("<time_upload>"));  // added as the last child
    EXPECT_EQ(load().getTimeUpload(), "");  // not read at start

    EXPECT_TRUE(info.setTimeRecord(1, "a"));
    // Kind 1 sets time_delete, and a second call replaces the value instead of adding another
    // element.
    EXPECT_TRUE(info.setTimeRecord(1, "b"));
    EXPECT_EQ(info.getTimeDelete(), "b");
    saved = readWholeFile(path("startup.xml"));
    EXPECT_NE(saved.find("<time_delete>b</time_delete>"), std::string::npos);
    EXPECT_EQ(saved.find("<time_delete>a"), std::string::npos);

    // Kind 3 returns true yet leaves the file exactly as it was.
    EXPECT_TRUE(info.setTimeRecord(3, "ignored"));
    EXPECT_EQ(readWholeFile(path("startup.xml")), saved);
}
