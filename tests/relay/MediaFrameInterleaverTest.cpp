// The order in which a pull's frames go to the server: decoding order across sound and pictures.
#include "relay/MediaFrameInterleaver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each record is one byte: 'a'/'v' and a number, so the order out reads as text.
struct Fed {
    bool video;
    int64_t timeMs;
};

std::string feed(MediaFrameInterleaver& interleaver, const std::vector<Fed>& frames, bool flush = false) {
    std::string out;
    std::vector<uint8_t> record;
    for (const Fed& frame : frames) {
        const std::string name = (frame.video ? "v" : "a") + std::to_string(frame.timeMs);
        interleaver.add(frame.video, frame.timeMs, std::vector<uint8_t>(name.begin(), name.end()));
        while (interleaver.next(record)) out += std::string(record.begin(), record.end()) + " ";
    }
    while (flush && interleaver.next(record, true)) out += std::string(record.begin(), record.end()) + " ";
    return out;
}

TEST(MediaFrameInterleaverTest, PicturesWhoseGuessedTimesTrailTheSoundGoOutBeforeIt) {
    // As read from RTSP: each picture arrives after sound that is newer than its decoding time.
    MediaFrameInterleaver interleaver;
    interleaver.setBothKinds(true);
    EXPECT_FALSE(interleaver.passesThrough());
    EXPECT_EQ(feed(interleaver, {{false, 16}, {false, 39}, {true, 0}, {false, 63}, {true, 40}, {false, 86},
                                 {false, 109}, {true, 80}, {true, 120}}),
              "v0 a16 a39 v40 a63 v80 a86 a109 ");
    EXPECT_EQ(feed(interleaver, {}, true), "v120 ") << "what waits goes out when the input ends";
}

TEST(MediaFrameInterleaverTest, OneKindAloneIsNotHeldBeyondTheStartOrTheWaitBound) {
    MediaFrameInterleaver oneKind;
    EXPECT_TRUE(oneKind.passesThrough());
    EXPECT_EQ(feed(oneKind, {{false, 40}, {false, 0}}), "a40 a0 ") << "a source of one kind passes as it comes";

    MediaFrameInterleaver pictures;
    pictures.setBothKinds(true);
    std::vector<Fed> video;
    for (int64_t t = 0; t < MediaFrameInterleaver::kMaxStartWaitMs; t += 40) video.push_back({true, t});
    EXPECT_EQ(feed(pictures, video), "") << "held while the sound might still come";
    const std::string out = feed(pictures, {{true, 5000}, {true, 5040}});
    EXPECT_EQ(out.substr(0, 3), "v0 ");
    EXPECT_EQ(out.substr(out.size() - 12), "v5000 v5040 ") << "then each goes out at once";

    // Sound that stops: the pictures wait for it at most kMaxWaitMs of media.
    MediaFrameInterleaver stopped;
    stopped.setBothKinds(true);
    EXPECT_EQ(feed(stopped, {{false, 0}, {true, 0}, {true, 500}, {true, 1000}, {true, 1500}}), "a0 v0 v500 ");
}

// A source whose decoding times are right (a file, RTMP) with both kinds: its first frames wait until
// the other kind has come, so that no frame goes before both kinds' codec headers (sent as each kind's
// first frame enters); from then on every record passes as it comes.
TEST(MediaFrameInterleaverTest, ARightlyTimedSourceWaitsOnlyUntilBothKindsHaveCome) {
    MediaFrameInterleaver interleaver;
    interleaver.setBothKinds(true, true);
    EXPECT_EQ(feed(interleaver, {{false, 0}, {false, 21}, {false, 42}}), "") << "the pictures have not come yet";
    EXPECT_EQ(feed(interleaver, {{true, 40}}), "a0 a21 v40 a42 ") << "in order once both have come";
    EXPECT_TRUE(interleaver.passesThrough());
    EXPECT_EQ(feed(interleaver, {{false, 63}, {true, 80}, {false, 84}, {true, 60}}), "a63 v80 a84 v60 ")
        << "as they come";
}

TEST(MediaFrameInterleaverTest, HeldRecordsAreBounded) {
    // Pictures that all claim one time and sound that never passes it.
    MediaFrameInterleaver interleaver;
    interleaver.setBothKinds(true);
    EXPECT_EQ(feed(interleaver, {{false, 0}, {true, 0}}), "a0 v0 ");
    std::vector<uint8_t> record;
    size_t out = 0;
    for (size_t i = 0; i < 2 * MediaFrameInterleaver::kMaxHeld; ++i) {
        interleaver.add(true, 10, {2});
        while (interleaver.next(record)) ++out;
    }
    EXPECT_EQ(out, MediaFrameInterleaver::kMaxHeld);
}

}  // namespace
