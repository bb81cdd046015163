// Damaged files: every box size and table count is checked before use, so a cut or lying file ends
// in a failed call with a reason, never a crash or a read outside the file.
#include "mp4lib/MP4FileReader.h"

#include "tests/mp4lib/Mp4WritePlan.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using mp4lib::MP4FileReader;
using mp4lib::MP4SampleInfo;
using mp4lib::TrackKind;
using mp4test::PlannedSample;
using testsupport::TempFolder;

// Four video and four audio samples, written by the library.
std::string goodFile(const TempFolder& folder) {
    // Each pass of the loop plans one video and one audio sample, so the samples of the two tracks
    // alternate in the plan.
    std::vector<PlannedSample> plan;
    for (int i = 0; i < 4; ++i) {
        plan.push_back({TrackKind::Video, uint32_t(100 + i), 1000 + i * 40, 0, i == 0});
        plan.push_back({TrackKind::Audio, uint32_t(50 + i), 1024, 0, true});
    }
    std::string path = folder.file("good.mp4");
    // writeTwoPass returns an empty string on success; anything else is its error.
    EXPECT_EQ("", mp4test::writeTwoPass(path, plan));
    return testsupport::readWholeFile(path);
}

void put32(std::string& bytes, size_t at, uint32_t value) {
    // Writes the value big-endian over the four bytes starting at the given offset.
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (24 - 8 * i));
}

// The offset of the body of the first box of `type` (found by its type text).
size_t bodyOf(const std::string& bytes, const char* type) { return bytes.find(type) + 4; }

struct DamageCase {
    const char* name;
    std::function<void(std::string&)> damage;
    // When readWorks is false, the sample loop is skipped and the reason is matched against Read's
    // error instead.
    bool readWorks;            // Read succeeds
    bool everySampleReadable;  // then: every sample's info and bytes
    const char* reason;        // part of the error of the first failing call
};

TEST(MP4FileReaderDamage, FailsWithAReasonAndNeverReadsOutsideTheFile) {
    // Offsets assume the full-box layout: version and flags take the first four body bytes, so +4
    // is the entry count of stts, stsc and co64. In stsz, +8 is the sample count. In stts, +8 is
    // the first entry's sample count. In stsc, +8 is the first chunk and +12 is the samples per
    // chunk. In co64, +8 is the first 64-bit offset, whose high half put32 overwrites.
    const DamageCase cases[] = {
        {"intact", [](std::string&) {}, true, true, ""},
        {"empty", [](std::string& b) { b.clear(); }, false, false, "no moov box"},
        {"text", [](std::string& b) { b = "not an mp4 file at all"; }, false, false, "beyond its parent"},
        {"cut in moov", [](std::string& b) { b.resize(b.find("stsz")); }, false, false, "beyond its parent"},
        {"cut in mdat", [](std::string& b) { b.resize(b.size() - 20); }, true, false, "beyond the end of the file"},
        {"moov size past the file", [](std::string& b) { put32(b, b.find("moov") - 4, 0x7FFFFFF0); }, false, false,
         "beyond its parent"},
        {"64-bit size past the file",
         [](std::string& b) {
             size_t at = b.find("mdat") - 4;
             // Cuts the file at mdat and puts a header there whose 32-bit size of 1 announces a
             // 64-bit size, which is far larger than the file.
             b = b.substr(0, at) + std::string("\0\0\0\x01mdat\x7F\0\0\0\0\0\0\0", 16);
         },
         true, false, "beyond the end of the file"},
        {"stsz count past its box", [](std::string& b) { put32(b, bodyOf(b, "stsz") + 8, 0x40000000); }, false, false,
         "stsz box: entry count"},
        {"stts count past its box", [](std::string& b) { put32(b, bodyOf(b, "stts") + 4, 0x20000000); }, false, false,
         "stts box: entry count"},
        {"co64 count past its box", [](std::string& b) { put32(b, bodyOf(b, "co64") + 4, 0x10000000); }, false, false,
         "co64 box: entry count"},
        {"stts covers one sample", [](std::string& b) { put32(b, bodyOf(b, "stts") + 8, 1); }, true, false,
         "do not describe sample"},
        {"stsc starts past the chunks", [](std::string& b) { put32(b, bodyOf(b, "stsc") + 8, 99); }, true, false,
         "do not describe sample"},
        {"stsc zero samples a chunk", [](std::string& b) { put32(b, bodyOf(b, "stsc") + 12, 0); }, true, false,
         "do not describe sample"},
        {"chunk offset past the file", [](std::string& b) { put32(b, bodyOf(b, "co64") + 8, 0x7FFFFFFF); }, true, false,
         "beyond the end of the file"},
        {"avcC cut short", [](std::string& b) { put32(b, b.find("avcC") - 4, 12); }, true, true, ""},
    };
    for (const DamageCase& damageCase : cases) {
        SCOPED_TRACE(damageCase.name);
        // A fresh folder and a fresh copy of the good file for each case keep the damage from one
        // case out of the others.
        TempFolder folder;
        std::string bytes = goodFile(folder);
        damageCase.damage(bytes);
        testsupport::writeWholeFile(folder.file("damaged.mp4"), bytes);

        MP4FileReader reader;
        bool read = reader.Read(folder.file("damaged.mp4"));
        ASSERT_EQ(damageCase.readWorks, read) << reader.GetLastError();
        if (!read) {
            EXPECT_NE(std::string::npos, reader.GetLastError().find(damageCase.reason)) << reader.GetLastError();
            continue;
        }
        bool allRead = true;
        mp4lib::ByteString sample;
        for (TrackKind kind : {TrackKind::Video, TrackKind::Audio}) {
            mp4lib::TrackId track = reader.FindFirstTrack(kind);
            // Sample ids start at 1. The loop stops at the first failure so that GetLastError
            // still describes that failure.
            for (uint32_t id = 1; id <= reader.GetTrackNumberOfSamples(track) && allRead; ++id) {
                MP4SampleInfo info;
                allRead = reader.GetSampleInfo(track, id, &info) && reader.ReadSample(track, id, &sample);
                if (allRead) {
                    // The size from the sample tables must match the number of bytes actually
                    // read.
                    EXPECT_EQ(info.size, sample.size());
                }
            }
        }
        EXPECT_EQ(damageCase.everySampleReadable, allRead);
        if (!allRead) {
            EXPECT_NE(std::string::npos, reader.GetLastError().find(damageCase.reason)) << reader.GetLastError();
        }
    }
}

}  // namespace
