#pragma once

#include "common/Md5.h"
#include "files/MP4Reader.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"
#include "tests/support/MediaFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The tags a reader gives, and their comparison with what ffprobe reads from the same file.
namespace mp4test {

struct ReadTag {
    int type = 0;
    int timestamp = 0;
    std::string body;

    // FLV video: the 24-bit signed composition time after the frame and packet type bytes.
    int compositionTime() const {
        int value = (static_cast<uint8_t>(body[2]) << 16) | (static_cast<uint8_t>(body[3]) << 8) |
                    static_cast<uint8_t>(body[4]);
        return value >= 0x800000 ? value - 0x1000000 : value;
    }
    bool keyFrame() const { return static_cast<uint8_t>(body[0]) == 0x17; }
    // "MD5:" and the hexadecimal digest of the sample (the body without its FLV header), as ffprobe
    // writes packet hashes.
    std::string sampleHash() const {
        size_t header = type == 9 ? 5 : 2;
        Md5Context md5;
        md5.init();
        md5.update(body.data() + header, static_cast<unsigned>(body.size() - header));
        md5.finalize();
        std::string text = "MD5:";
        char hex[3];
        for (int i = 0; i < 16; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", md5.digest()[i]);
            text += hex;
        }
        return text;
    }
};

inline std::vector<ReadTag> readTags(MP4Reader& reader, size_t limit = SIZE_MAX) {
    std::vector<ReadTag> tags;
    while (tags.size() < limit) {
        std::unique_ptr<Tag> tag(reader.readTag());
        if (!tag) break;
        ReadTag read;
        read.type = tag->getDataType();
        read.timestamp = tag->getTimestamp();
        EXPECT_EQ(tag->getBody()->position(), 0);
        EXPECT_EQ(tag->getBody()->limit(), tag->getBodySize());
        read.body.assign(reinterpret_cast<const char*>(tag->getBody()->array()),
                         static_cast<size_t>(tag->getBodySize()));
        tags.push_back(read);
    }
    return tags;
}

inline std::vector<ReadTag> tagsOfType(const std::vector<ReadTag>& tags, int type) {
    std::vector<ReadTag> selected;
    for (const ReadTag& tag : tags) {
        if (tag.type == type) selected.push_back(tag);
    }
    return selected;
}

// The tags of one kind against ffprobe's packets of that kind: count, size, content, key flags, times
// (ffprobe's decode time less the stream's first, within 1 ms) and the composition times of video.
inline void expectTagsMatchPackets(const std::vector<ReadTag>& tags, const testsupport::ProbedFile& probed,
                                   const std::string& codecType) {
    int type = codecType == "video" ? 9 : 8;
    std::vector<ReadTag> mine = tagsOfType(tags, type);
    std::vector<testsupport::ProbedPacket> packets = probed.packetsOf(codecType);
    ASSERT_EQ(mine.size(), packets.size()) << codecType;
    ASSERT_FALSE(packets.empty());
    long long firstDts = packets[0].dts;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& packet = packets[i];
        const ReadTag& tag = mine[i];
        ASSERT_EQ(tag.body.size() - (type == 9 ? 5 : 2), static_cast<size_t>(packet.size)) << codecType << " " << i;
        EXPECT_EQ(tag.sampleHash(), packet.hash) << codecType << " " << i;
        EXPECT_NEAR(tag.timestamp, probed.ms(packet, packet.dts - firstDts), 1) << codecType << " " << i;
        if (type == 9) {
            EXPECT_EQ(tag.keyFrame(), packet.key) << i;
            EXPECT_NEAR(tag.compositionTime(), probed.ms(packet, packet.pts - packet.dts), 1) << i;
        }
    }
}

}  // namespace mp4test
