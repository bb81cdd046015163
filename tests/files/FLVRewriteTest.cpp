// An ffmpeg-made FLV read with the reader and written again through the writer as the recorder does:
// ffprobe and flvmeta must find the same stream in a valid file.
#include "common/File64.h"
#include "files/FLVReader.h"
#include "files/FLVWriter.h"
#include "media/Tag.h"
#include "tests/files/FlvBytes.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using testsupport::readWholeFile;
using testsupport::TempFolder;

namespace {

// Copies every tag of the source into a new recording at `target` in key-frame mode 1. Returns the
// first AVC and AAC sequence-header bodies met on the way.
std::pair<std::string, std::string> rewrite(const std::string& source, const std::string& target) {
    std::string avcConfig, aacConfig;
    FLVReader reader(source, false, false);
    File64 file;
    EXPECT_TRUE(file.open(target.c_str(), false, false));
    auto writer = std::make_unique<FLVWriter>(&file, false, target, 1, nullptr);
    while (Tag* raw = reader.readTagRaw()) {
        std::unique_ptr<Tag> tag(raw);
        const std::string body = flvbytes::bodyOf(*tag);
        if (body.size() >= 2 && body[1] == 0) {
            if (tag->getDataType() == 9 && avcConfig.empty()) avcConfig = body;
            if (tag->getDataType() == 8 && aacConfig.empty()) aacConfig = body;
        }
        EXPECT_TRUE(writer->writeTag(tag.get()));
    }
    writer->setVideoDataRate(44);
    writer->finish();
    writer.reset();
    file.close();
    return {avcConfig, aacConfig};
}

std::vector<std::string> describe(const std::vector<ProbedPacket>& packets) {
    std::vector<std::string> lines;
    for (const ProbedPacket& p : packets) {
        lines.push_back(p.kind + " " + std::to_string(p.dts) + " " + std::to_string(p.size) + (p.key ? " K" : ""));
    }
    return lines;
}

}  // namespace

TEST(FLVRewriteTest, RewrittenRecordingHasTheSamePacketsAndAValidHeader) {
    TempFolder folder;
    const std::string source = makeTestFlv(folder.path(), 3, 25, true);
    ASSERT_FALSE(source.empty());
    const std::string target = folder.file("recorded.flv");
    const auto [avcConfig, aacConfig] = rewrite(source, target);

    const std::vector<ProbedPacket> expected = probePackets(source);
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(describe(probePackets(target)), describe(expected));

    // The writer's onMetaData at offset 13, 141 bytes, the first tag of the source at 154.
    const std::string bytes = readWholeFile(target);
    ASSERT_GT(bytes.size(), 154u);
    EXPECT_EQ(bytes.substr(13, 4), std::string("\x12\x00\x00\x7E", 4));
    EXPECT_EQ(bytes.substr(150, 4), std::string("\x00\x00\x00\x89", 4));
    EXPECT_TRUE(bytes[154] == 8 || bytes[154] == 9);
    const PropertyMap map = flvbytes::readOnMetaData(bytes.substr(24, FLVWriter::kMetaDataBodySize));
    const std::vector<FlvTag> tags = readFlvTags(source);
    int last = 0;
    for (const FlvTag& tag : tags) last = std::max(last, tag.timestamp);
    EXPECT_EQ(flvbytes::numberIn(map, "duration"), last / 1000);
    EXPECT_EQ(flvbytes::numberIn(map, "videocodecid"), 7.0);
    EXPECT_EQ(flvbytes::numberIn(map, "audiocodecid"), 10.0);
    EXPECT_EQ(flvbytes::numberIn(map, "videodatarate"), 44.0);

    // flvmeta's check: nothing beyond the missing width and height (E60077, E60078), which this
    // onMetaData does not carry.
    for (const std::string& code : flvmetaErrorCodes(target)) {
        EXPECT_TRUE(code == "E60077" || code == "E60078") << code;
    }

    ASSERT_FALSE(avcConfig.empty());
    ASSERT_FALSE(aacConfig.empty());
    EXPECT_EQ(readWholeFile(target + ".dec"), avcConfig);
    EXPECT_EQ(readWholeFile(target + ".adc"), aacConfig);
}

TEST(FLVRewriteTest, VideoOnlyRecordingLeavesNoAudioConfiguration) {
    TempFolder folder;
    const std::string source = makeTestFlv(folder.path(), 1, 25, false);
    ASSERT_FALSE(source.empty());
    const std::string target = folder.file("recorded.flv");
    rewrite(source, target);
    EXPECT_EQ(describe(probePackets(target)), describe(probePackets(source)));
    EXPECT_TRUE(std::filesystem::exists(target + ".dec"));
    EXPECT_FALSE(std::filesystem::exists(target + ".adc"));
}
