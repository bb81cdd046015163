// The uploader against a stand-in admin port and a small web service keeping every request.
#include "archive/RecordUploader.h"
#include "tests/archive/FakeAdminPort.h"
#include "tests/archive/RecordingWebService.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using archivetest::RecordingWebService;
using Answer = RecordingWebService::Answer;
using Request = RecordingWebService::Request;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// The fixture sets up a 5000-byte recording cycling a to z with its .adc and .dec side files, and
// channel 12 as live/cam on the fake admin port. Each test writes its own index.
class Uploader : public ::testing::Test {
protected:
    Uploader() {
        ::mkdir(folder_.file("recordIndex").c_str(), 0755);
        ::mkdir(folder_.file("data").c_str(), 0755);
        admin_.addChannel("12", "live", "cam");
        recording_ = folder_.file("data/cam_1.flv");
        for (int i = 0; i < 5000; ++i) recordingBytes_ += static_cast<char>('a' + i % 26);
        writeWholeFile(recording_, recordingBytes_);
        writeWholeFile(recording_ + ".adc", "AAC-HEADER");
        writeWholeFile(recording_ + ".dec", "AVC-HEADER");
    }

    void writeIndex(int status, const std::string& livename = "cam") {
        // Writes one record r1 pointing at the recording, with the given status and livename and
        // one extra attribute, m_k.
        writeWholeFile(indexPath(), "<root>\n    <record id=\"r1\" appname=\"live\" livename=\"" + livename +
                                        "\" createDate=\"2026-12-14 10:00:00\" status=\"" + std::to_string(status) +
                                        "\" m_k=\"v\">" + recording_ + "</record>\n</root>\n");
    }
    std::string indexPath() const { return folder_.file("recordIndex/recordIndex.xml"); }
    int status() const {
        const std::string index = readWholeFile(indexPath());
        const size_t at = index.find("status=\"");
        // Reads the first status attribute as a number, or -1 when the index has none.
        return at == std::string::npos ? -1 : std::atoi(index.c_str() + at + 8);
    }
    RecordUploader uploader(const std::string& url, bool shareData = false) {
        RecordUploader::Settings settings;
        settings.indexFolder = folder_.file("recordIndex");
        settings.adminPort = admin_.port();
        settings.shareData = shareData;
        settings.webServiceUrl = url;
        // The 500 ms time-out keeps the no-answer case short.
        settings.timeoutMs = 500;
        return RecordUploader(settings);
    }
    static std::vector<std::string> actionsOf(const std::vector<Request>& requests) {
        std::vector<std::string> actions;
        for (const Request& request : requests) actions.push_back(request.line("action") + " " + request.line("filename"));
        return actions;
    }

    testsupport::TempFolder folder_;
    archivetest::FakeAdminPort admin_;
    std::string recording_;
    std::string recordingBytes_;
};

// A query answered 2500 makes the uploader send both side files whole, then only bytes 2500 to
// 4999 of the recording, with the channel id found through the admin port. Success sets status 7,
// and the recording file is left unchanged.
TEST_F(Uploader, QueryWithAnOffsetSendsTheSideFilesWholeAndTheRestOfTheRecording) {
    writeIndex(1);
    RecordingWebService service([](const Request& request) {
        return Answer{RecordingWebService::okReply(request.line("action") == "query" ? "2500" : "ok")};
    });
    uploader(service.url("/svc")).pass();
    const std::vector<Request> requests = service.requests();
    ASSERT_EQ(actionsOf(requests), (std::vector<std::string>{"query cam_1.flv", "media cam_1.flv.adc",
                                                             "media cam_1.flv.dec", "upload cam_1.flv"}));
    // The query gives the recording's full size and the record's extra attributes as JSON.
    EXPECT_EQ(requests[0].line("totleFileSize"), "5000");
    EXPECT_EQ(requests[0].line("para"), "{\"m_k\":\"v\"}");
    EXPECT_EQ(requests[1].body, "AAC-HEADER");
    EXPECT_EQ(requests[2].body, "AVC-HEADER");
    EXPECT_EQ(requests[3].line("liveId"), "12");
    // The value keeps the blank after the header's colon, hence the leading space.
    EXPECT_EQ(requests[3].line("Content-Length"), " 2500");
    EXPECT_EQ(requests[3].body, recordingBytes_.substr(2500));
    EXPECT_EQ(status(), 7);
    EXPECT_EQ(readWholeFile(recording_), recordingBytes_) << "the recording is only read";
}

// The first upload is cut after 1000 bytes, so the record stays at status 1. On the next pass the
// query answers 1000 and the upload sends the remaining 4000 bytes. Joined with the first part,
// they make the whole recording.
TEST_F(Uploader, AnUploadCutShortIsResumedFromTheOffsetTheServiceAnswers) {
    writeIndex(1);
    std::string assembled;
    bool cut = true;
    RecordingWebService service([&](const Request& request) {
        const std::string action = request.line("action");
        // The query is answered with what has been assembled so far: 0 on the first pass, 1000 on
        // the second.
        if (action == "query") return Answer{RecordingWebService::okReply(std::to_string(assembled.size()))};
        if (action == "upload" && cut) {
            cut = false;
            return Answer{"", 1000, true};  // the service goes away mid-body
        }
        return Answer{RecordingWebService::okReply("ok")};
    });
    RecordUploader first = uploader(service.url("/svc"));
    first.pass();
    EXPECT_EQ(status(), 1) << "the record stays";
    const std::vector<Request> cutRequests = service.requests();
    assembled = cutRequests.back().body;
    ASSERT_EQ(assembled.size(), 1000u);
    // Clearing the kept requests makes back() below the resumed upload.
    service.clear();

    first.pass();
    const std::vector<Request> resumed = service.requests();
    ASSERT_EQ(resumed.back().line("action"), "upload");
    assembled += resumed.back().body;
    EXPECT_EQ(assembled, recordingBytes_);
    EXPECT_EQ(status(), 7);
}

// Status 3 is a time-shift upload that ends at 4, and 5 is a time-shift delete that ends at 7.
// With shareData, only a notification naming the full path is sent. Statuses 4, 7 and 6 send
// nothing and keep their value.
TEST_F(Uploader, TimeShiftAndRemovedRecordsAndSharedData) {
    struct Case {
        int status;
        bool shareData;
        std::vector<std::string> actions;
        int done;
    };
    const Case cases[] = {
        {3, false, {"qtshift cam_1.flv", "media cam_1.flv.adc", "media cam_1.flv.dec", "uptshift cam_1.flv"}, 4},
        {5, false, {"deltshift cam_1.flv"}, 7},
        {1, true, {"notification " + recording_}, 7},
        {2, true, {"notification " + recording_}, 7},
        {3, true, {"nttshift " + recording_}, 4},
        {4, false, {}, 4},
        {7, false, {}, 7},
        {6, false, {}, 6},
    };
    for (const Case& c : cases) {
        writeIndex(c.status);
        RecordingWebService service([](const Request& request) {
            const std::string action = request.line("action");
            // qtshift is answered 0, so the time-shift upload starts from the beginning.
            return Answer{RecordingWebService::okReply(action == "qtshift" ? "0" : "ok")};
        });
        uploader(service.url("/svc"), c.shareData).pass();
        const std::vector<Request> requests = service.requests();
        EXPECT_EQ(actionsOf(requests), c.actions) << c.status;
        EXPECT_EQ(status(), c.done) << c.status;
        // Shared-data messages carry no body and state a length of 0.
        if (c.shareData && !requests.empty()) {
            EXPECT_EQ(requests[0].body, "");
            EXPECT_EQ(requests[0].line("Content-Length"), " 0");
        }
    }
}

// Every failure keeps status 1: a refused connection, a URL without a scheme, HTTP 500 even with
// body ok, no reply within the time-out, and a reply it does not know.
TEST_F(Uploader, FailuresLeaveTheRecordForTheNextPass) {
    writeIndex(1);
    uploader("http://127.0.0.1:1/svc").pass();
    EXPECT_EQ(status(), 1) << "unreachable";
    uploader("no-scheme").pass();
    EXPECT_EQ(status(), 1) << "no address";
    {
        RecordingWebService failing([](const Request&) { return Answer{"HTTP/1.0 500 Error\r\n\r\nok"}; });
        uploader(failing.url("/svc")).pass();
        EXPECT_EQ(status(), 1) << "status 500";
    }
    {
        RecordingWebService silent([](const Request&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // four time-outs
            return Answer{RecordingWebService::okReply("ok")};
        });
        uploader(silent.url("/svc")).pass();
        EXPECT_EQ(status(), 1) << "no answer within the time-out";
    }
    {
        RecordingWebService puzzling([](const Request&) { return Answer{RecordingWebService::okReply("maybe")}; });
        uploader(puzzling.url("/svc")).pass();
        EXPECT_EQ(status(), 1) << "an answer it does not know";
    }
}

// A livename the admin port does not know and a recording that is missing both end as done (7).
// When the admin port cannot be reached at all, the record stays at 1 for a later pass.
TEST_F(Uploader, UnknownChannelsAndMissingFilesAreDoneAndAServerAwayWaits) {
    RecordingWebService service([](const Request&) { return Answer{RecordingWebService::okReply("0")}; });
    writeIndex(1, "nochannel");
    uploader(service.url("/svc")).pass();
    EXPECT_EQ(status(), 7);
    // An unknown channel is settled without asking the web service.
    EXPECT_TRUE(service.requests().empty()) << "the service is not asked";

    writeIndex(1);
    ASSERT_EQ(::unlink(recording_.c_str()), 0);
    uploader(service.url("/svc")).pass();
    EXPECT_EQ(status(), 7) << "file not exit on the first request";

    writeIndex(1);
    RecordUploader::Settings settings;
    settings.indexFolder = folder_.file("recordIndex");
    // A free port with no listener, so the channel lookup cannot connect.
    settings.adminPort = testsupport::freeTcpPort();  // no server there
    settings.webServiceUrl = service.url("/svc");
    RecordUploader(settings).pass();
    EXPECT_EQ(status(), 1);
}

}  // namespace
