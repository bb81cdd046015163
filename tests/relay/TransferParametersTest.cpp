// Reading a job's JSON data: the conversions of every key, the values of a wrong type and the checks by
// task type.
#include "relay/TransferParameters.h"

#include "relay/UrlKind.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Feeds every key once and checks how each is converted. Backslashes in url and outFile become
// forward slashes. The float endTime 60.0 reads as 60. The watermark keys turn into an overlay
// filter. The unknown name key is passed over without refusing the job.
TEST(TransferParametersTest, ReadsEveryKeyWithItsConversion) {
    TransferParameters p;
    ASSERT_TRUE(readTransferParameters(
        TransferTaskType::PullStream,
        R"({"vTransfer":true,"width":640,"height":360,"frameRate":25,"gop":50,"vBitRate":800000,
            "aTransfer":1,"sampleRate":44100,"aBitRate":64000,"channel":2,"url":"D:\\vod\\a.mp4",
            "startTime":30,"endTime":60.0,"outFile":"D:\\out\\b.flv","waterMark":"logo.png",
            "waterWidth":10,"waterHeight":20,"format":"flv","subDir":".vsplit","index":3,
            "async":false,"cliplength":10,"name":"ignored"})",
        p));
    EXPECT_TRUE(p.profile.vTransfer);
    EXPECT_EQ(p.profile.width, 640);
    EXPECT_EQ(p.profile.height, 360);
    EXPECT_EQ(p.profile.gop, 50);
    EXPECT_TRUE(p.profile.aTransfer);  // a number serves as a flag
    EXPECT_EQ(p.profile.channel, 2);
    EXPECT_EQ(p.url, "D:/vod/a.mp4");
    // A drive path with no network scheme is classed as a file or other source, so its start and
    // end times are kept.
    EXPECT_EQ(p.urlKind, kUrlFileOrOther);
    EXPECT_EQ(p.startTime, 30);
    EXPECT_EQ(p.endTime, 60);
    EXPECT_EQ(p.outFile, "D:/out/b.flv");
    // The watermark offsets 10 and 20 show up as the overlay's x:y inside the filter text. On
    // failure the whole filter is printed.
    EXPECT_NE(p.logoFilter.find("overlay=10:20"), std::string::npos) << p.logoFilter;
    EXPECT_FALSE(p.profile.forceVideoTranscoding);  // transcoded anyway
    EXPECT_EQ(p.format, "flv");
    EXPECT_EQ(p.subDir, ".vsplit");
    EXPECT_EQ(p.index, 3);
    EXPECT_EQ(p.clipLength, 10);
}

// A null value is read like a missing key: the job is still accepted and width falls back to 0.
TEST(TransferParametersTest, MissingKeysReadAsZeroFalseOrEmpty) {
    TransferParameters p;
    ASSERT_TRUE(readTransferParameters(TransferTaskType::PullStream, R"({"width":null})", p));
    EXPECT_FALSE(p.profile.vTransfer);
    EXPECT_EQ(p.profile.width, 0);
    EXPECT_EQ(p.url, "");
    // With no items key the list stays empty rather than refusing the job.
    EXPECT_TRUE(p.items.empty());
    EXPECT_FALSE(p.async);
}

// vTransfer is absent and so reads as false. A waterMark on its own then turns forced video
// transcoding on.
TEST(TransferParametersTest, ALogoWithoutVideoTranscodingForcesIt) {
    TransferParameters p;
    ASSERT_TRUE(readTransferParameters(TransferTaskType::PullStream, R"({"waterMark":"a.png"})", p));
    EXPECT_TRUE(p.profile.forceVideoTranscoding);
}

TEST(TransferParametersTest, NetworkSourcesHaveNoRange) {
    TransferParameters p;
    ASSERT_TRUE(readTransferParameters(TransferTaskType::PullStream,
                                       R"({"url":"rtsplu://cam/x","startTime":5,"endTime":9})", p));
    EXPECT_EQ(p.urlKind, kUrlRtspPullUdp);
    EXPECT_EQ(p.url, "rtsp://cam/x");
    EXPECT_EQ(p.startTime, 0);
    EXPECT_EQ(p.endTime, 0);
}

TEST(TransferParametersTest, AValueOfTheWrongTypeRefusesTheJob) {
    struct Case {
        const char* json;
        const char* key;
    };
    // Besides plain type mismatches, 1e20 and -3000000000 are numbers that lie outside the 32-bit
    // signed range (about ±2.1e9). They are refused as a wrong type rather than cut down.
    const Case cases[] = {
        {R"({"width":"640"})", "width"},
        {R"({"vTransfer":"true"})", "vTransfer"},
        {R"({"url":5})", "url"},
        {R"({"url":{"a":1}})", "url"},
        {R"({"gop":[25]})", "gop"},
        {R"({"index":1e20})", "index"},
        {R"({"cliplength":-3000000000})", "cliplength"},
        {R"({"items":{"url":"a"}})", "items"},
        {R"({"items":[5]})", "items"},
        {R"({"items":[{"startTime":"1"}]})", "startTime"},
        {R"({"async":"yes"})", "async"},
        {R"({"waterMark":true})", "waterMark"},
    };
    // A fresh log capture and a fresh TransferParameters for each case keep one case's log lines
    // and partial values from passing the next.
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        TransferParameters p;
        EXPECT_FALSE(readTransferParameters(TransferTaskType::PullStream, c.json, p)) << c.json;
        // When items is an object or holds a bare number, the message names items. When an item
        // holds a wrong type, it names the inner key, here startTime.
        EXPECT_TRUE(log.contains(std::string("wrong type of ") + c.key)) << c.json << "\n" << log.text();
    }
}

// Empty text, an unfinished object, an array, a string and a bare number are all refused. Only a
// JSON object is read.
TEST(TransferParametersTest, DataThatIsNoJsonObjectIsRefused) {
    for (const char* json : {"", "{", "[1,2]", "\"text\"", "17"}) {
        TransferParameters p;
        EXPECT_FALSE(readTransferParameters(TransferTaskType::PullStream, json, p)) << json;
    }
}

// For StartSplit the given outFile is overwritten. The piece's name is built as url + subDir + "/"
// + index + "." + format, so D:/vod/a.mp4, .vsplit, 3 and flv give D:/vod/a.mp4.vsplit/3.flv.
TEST(TransferParametersTest, StartSplitNamesItsPieceFromUrlSubDirIndexAndFormat) {
    TransferParameters p;
    ASSERT_TRUE(readTransferParameters(
        TransferTaskType::StartSplit,
        R"({"url":"D:\\vod\\a.mp4","subDir":".vsplit","index":3,"format":"flv","outFile":"elsewhere.flv"})", p));
    EXPECT_EQ(p.outFile, "D:/vod/a.mp4.vsplit/3.flv");
}

// in.mp4 is written with one byte so the existence checks find it. missing.mp4 is never created.
TEST(TransferParametersTest, ChecksByTaskType) {
    testsupport::TempFolder folder;
    const std::string input = folder.file("in.mp4");
    std::ofstream(input) << "x";
    const std::string missing = folder.file("missing.mp4");
    struct Case {
        TransferTaskType type;
        std::string json;
        bool accepted;
        std::string message;
    };
    const std::vector<Case> cases = {
        {TransferTaskType::Transfer, R"({"url":")" + input + R"(","outFile":"o.flv"})", true, ""},
        {TransferTaskType::Transfer, R"({"url":")" + input + R"("})", false, "file is null in:"},
        {TransferTaskType::M3U8Split, R"({"url":")" + input + R"(","outFile":")" + input + R"("})", false,
         "input file is same to output file in:"},
        {TransferTaskType::Transfer, R"({"url":")" + missing + R"(","outFile":"o.flv"})", false,
         "input file " + missing + " is not exist"},
        {TransferTaskType::Combine, R"({"items":[{"url":")" + input + R"("}]})", false, "filename is null in:"},
        {TransferTaskType::Combine, R"({"outFile":")" + input + R"(","items":[{"url":")" + input + R"("}]})", false,
         "is same to output file"},
        {TransferTaskType::Combine, R"({"outFile":"o.mp4","items":[{"url":")" + missing + R"("}]})", false,
         "is not exist"},
        {TransferTaskType::ThumbImg, R"({"items":[{"url":")" + input + R"(","outFile":")" + input + R"("}]})", false,
         "input file is same to output file"},
        {TransferTaskType::ThumbImg, R"({"items":[{"url":")" + input + R"(","outFile":"p.jpg"}]})", true, ""},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        TransferParameters p;
        // Each case is checked for acceptance. Only refusals carry a message, which must appear in
        // the captured log.
        EXPECT_EQ(readTransferParameters(c.type, c.json, p), c.accepted) << c.json;
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.message)) << c.json << "\n" << log.text();
        }
    }
}

// For SplitPlayItemLive the rtmp item is left out while the two file items keep their order. The
// relative b.mp4 is kept as written, and each item reads its own times and size.
TEST(TransferParametersTest, ItemsKeepLocalFilesInTheirOrder) {
    TransferParameters p;
    ASSERT_TRUE(readTransferParameters(
        TransferTaskType::SplitPlayItemLive,
        R"({"items":[{"url":"C:\\a.mp4","startTime":0,"endTime":5,"width":4,"height":3,"outFile":"x"},
                     {"url":"rtmp://host/live/s"},{"url":"b.mp4","startTime":5}]})",
        p));
    // Three items go in and two come out: only the network item is dropped.
    ASSERT_EQ(p.items.size(), 2u);
    EXPECT_EQ(p.items[0].url, "C:/a.mp4");
    EXPECT_EQ(p.items[0].endTime, 5);
    EXPECT_EQ(p.items[0].width, 4);
    EXPECT_EQ(p.items[1].url, "b.mp4");
    EXPECT_EQ(p.items[1].startTime, 5);
}

}  // namespace
