// The recording manager in-process on a manual clock against the built zelkhub, while ffmpeg publishes
// the channel it schedules: the recording starts and stops on the schedule, a second manager re-attaches
// to it, and the finished recording is uploaded to a small web service.
#include "archive/ArchiveProgram.h"
#include "tests/archive/ArchiveTestTools.h"
#include "tests/archive/RecordingWebService.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

using archivetest::RecordingWebService;
using testsupport::eventually;
using testsupport::readWholeFile;

// The channel the server is given in addition: id 3, app live, name cam, recording on, in flv.
const char kChannel[] = R"(<live id="3" appname="live" livename="cam" recordType="1" recordEnable="true" format="flv" />)";

// Sixty seconds of a test picture and a sine tone, sent at real-time pace (-re) as H.264 and AAC
// in FLV; -g 25 at 25 frames per second puts a key frame every second.
std::vector<std::string> publishCommand(const std::string& url) {
    return {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-re", "-f", "lavfi", "-i",
            "testsrc=size=320x240:rate=25:duration=60", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=60", "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-b:a", "64k", "-f", "flv", url};
}

// The record elements of the channel in the index text.
std::vector<std::string> recordsOf(const std::string& index) {
    std::vector<std::string> records;
    // Scans each record element in turn; a record without its closing tag ends the scan.
    for (size_t at = index.find("<record "); at != std::string::npos; at = index.find("<record ", at + 1)) {
        const size_t end = index.find("</record>", at);
        if (end == std::string::npos) break;
        // end + 9 takes in the nine characters of "</record>".
        const std::string record = index.substr(at, end + 9 - at);
        // Only records of the cam channel are kept, so records of other channels never reach a
        // count.
        if (record.find("livename=\"cam\"") != std::string::npos) records.push_back(record);
    }
    return records;
}

std::string attribute(const std::string& record, const std::string& name) {
    // The leading space keeps a name from matching the tail of a longer attribute name.
    const size_t at = record.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    // Skips the space, the name, the '=' and the opening quote: name.size() + 3.
    const size_t start = at + name.size() + 3;
    return record.substr(start, record.find('"', start) - start);
}

std::string fileOf(const std::string& record) {
    // The text of the record element is the recording's file path.
    const size_t start = record.find('>') + 1;
    return record.substr(start, record.find("</record>") - start);
}

long long sizeOf(const std::string& path) {
    struct stat status {};
    // -1 when the file is absent, which the side-file check below uses to tell which files exist.
    return ::stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

class ArchiveEndToEnd : public ::testing::Test {
protected:
    // The server is built in the initializer list from static options, since the server member has
    // no default setup here.
    ArchiveEndToEnd() : server_(options()) {}
    static RtmpTestServer::Options options() {
        RtmpTestServer::Options options;
        options.extraChannels = kChannel;
        // A zone with no offset, so the 10:00:00 start shows up as 100000 in the recording's file
        // name.
        options.timeZone = "UTC0";
        return options;
    }
    std::unique_ptr<ArchiveProgram> makeProgram() {
        ArchiveSettings settings;
        // Every program made here shares the server's folder, so a second one reads the state the
        // first left behind.
        settings.rootFolder = server_.folder();
        settings.adminPort = server_.adminPort();
        return std::make_unique<ArchiveProgram>(settings);
    }
    void passAt(ArchiveProgram& program, int hour, int minute, int second) {
        // Every pass runs on the same test Monday; only the time of day changes.
        clock_.set(archivetest::kYear, archivetest::kMonth, archivetest::kMonday, hour, minute, second);
        // The schedule pass runs before the record-control pass at each moment.
        program.scheduleWatchPass();
        program.recordControlPass();
    }
    std::string index() const { return readWholeFile(server_.file("recordIndex/recordIndex.xml")); }
    std::string startedTasks() const { return readWholeFile(server_.file("conf/zelkarchiveTask.xml")); }

    // Declared before server_, so the clock exists before the server is built.
    archivetest::LocalClock clock_;
    RtmpTestServer server_;
};

TEST_F(ArchiveEndToEnd, RecordsOnScheduleReattachesAndUploadsTheRecording) {
    ASSERT_TRUE(server_.started());
    const std::optional<std::string> info = testsupport::adminRequest(server_.adminPort(), "GetLiveChannelInfo", "3");
    if (!info || info->find("\"recordType\"") == std::string::npos) {
        GTEST_SKIP() << "this zelkhub has no live-channel commands yet (GetLiveChannelInfo answered "
                     << info.value_or("nothing") << ")";
    }
    testsupport::SpawnedProgram publisher(publishCommand(server_.url("live/cam")), server_.file("ffmpeg.txt"),
                                          server_.file("ffmpeg-errors.txt"));
    // One task for channel 3, from 10:00:00 to 10:02:00.
    const std::string schedule = "<records>" + archivetest::taskXml("t1", "3", "10:00:00", "10:02:00", "1") + "</records>";
    ASSERT_EQ(testsupport::adminRequest(server_.adminPort(), "UploadRecordXml", schedule), "ok");
    // The uploaded schedule is stored exactly as sent.
    ASSERT_EQ(readWholeFile(server_.file("conf/zelkarchive.xml")), schedule);

    auto first = makeProgram();
    // One second before the window opens, nothing is recorded.
    passAt(*first, 9, 59, 59);
    EXPECT_TRUE(recordsOf(index()).empty());
    // The start is tried at every pass while due, until ffmpeg has begun publishing.
    ASSERT_TRUE(eventually(
        [&] {
            // The clock stays at the start, so each retry is a pass at the same moment.
            passAt(*first, 10, 0, 0);
            return startedTasks().find("<item") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << server_.log() << readWholeFile(server_.file("ffmpeg-errors.txt"));
    // Exactly one record of the channel.
    ASSERT_TRUE(eventually([&] { return recordsOf(index()).size() == 1; }));
    const std::string record = recordsOf(index())[0];
    // This test sees status 0 while recording, 1 once finished, and 7 after the upload.
    EXPECT_EQ(attribute(record, "status"), "0");
    const std::string file = fileOf(record);
    EXPECT_NE(file.find("[live_cam]_20261214100000"), std::string::npos) << file;
    const long long early = sizeOf(file);
    // A few seconds of media, so that the finished file has frames of both kinds to probe.
    EXPECT_TRUE(eventually([&] { return sizeOf(file) > early + 60000; }, std::chrono::seconds(60)))
        << "the file grows";

    // A second manager on the same folder mid-window picks the recording up.
    first.reset();
    auto second = makeProgram();
    // Two passes in the middle of the window: the index still holds a single record and the task
    // stays among the started ones.
    passAt(*second, 10, 1, 0);
    passAt(*second, 10, 1, 2);
    EXPECT_EQ(recordsOf(index()).size(), 1u) << "no second recording";
    EXPECT_NE(startedTasks().find("<item"), std::string::npos);

    // At the window's end the task leaves the started list.
    passAt(*second, 10, 2, 0);
    EXPECT_EQ(startedTasks().find("<item"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return attribute(recordsOf(index())[0], "status") == "1"; }, std::chrono::seconds(60)))
        << index();
    const testsupport::ProbedFile probed = testsupport::probeFile(file);
    EXPECT_FALSE(probed.packetsOf("video").empty());
    EXPECT_FALSE(probed.packetsOf("audio").empty());
    publisher.signal(SIGTERM);

    // The finished recording goes to the web service from the offset it answers.
    const std::string bytes = readWholeFile(file);
    // The service answers the query with half the file's size. For a file of 200001 bytes that is
    // 100000, and the upload then carries the remaining 100001 bytes.
    const std::string half = std::to_string(bytes.size() / 2);
    RecordingWebService service([&](const RecordingWebService::Request& request) {
        // Only the query is given the offset; every other action is answered with "ok".
        return RecordingWebService::Answer{RecordingWebService::okReply(request.line("action") == "query" ? half : "ok")};
    });
    RecordUploader::Settings settings;
    settings.indexFolder = server_.file("recordIndex");
    settings.adminPort = server_.adminPort();
    settings.webServiceUrl = service.url("/svc/record");
    RecordUploader(settings).pass();
    const std::vector<RecordingWebService::Request> requests = service.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front().line("action"), "query");
    // The query reports the size of the whole file, not the part still to send.
    EXPECT_EQ(requests.front().line("totleFileSize"), std::to_string(bytes.size()));
    for (const char* side : {".adc", ".dec", "c.meta"}) {
        const std::string sideFile = file + side;
        bool sent = false;
        for (const auto& request : requests) {
            // The filename line carries the side file's base name, without its folder.
            if (request.line("filename") != sideFile.substr(sideFile.rfind('/') + 1)) continue;
            EXPECT_EQ(request.body, readWholeFile(sideFile)) << side;
            sent = true;
        }
        // A side file is sent exactly when it exists on disk.
        EXPECT_EQ(sent, sizeOf(sideFile) >= 0) << side << ": the side files present arrive whole";
    }
    const RecordingWebService::Request& upload = requests.back();
    EXPECT_EQ(upload.line("action"), "upload");
    EXPECT_EQ(upload.line("liveId"), "3");
    // The line value keeps the space after the colon, which Content-Length carries and the
    // client's own lines do not.
    EXPECT_EQ(upload.line("Content-Length"), " " + std::to_string(bytes.size() - bytes.size() / 2));
    EXPECT_TRUE(upload.body == bytes.substr(bytes.size() / 2));
    // After the upload the record's status is 7.
    EXPECT_EQ(attribute(recordsOf(index())[0], "status"), "7");
}

}  // namespace
