#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The media the end-to-end tests publish and play: ffmpeg's test pattern at 25 fps (unless `rate` says
// otherwise) with a key frame every second (unless `keyFrameSeconds` says otherwise) and a 440 Hz tone,
// encoded H.264 (yuv420p) and AAC at 64 kbit/s.
struct TestMedia {
    int seconds = 10;
    std::string size = "320x240";
    // Frames a second; a few keep hundreds of channels light.
    int rate = 25;
    int keyFrameSeconds = 1;
    // The lavfi source of the pictures: "testsrc", or "testsrc2", whose moving pictures keep a high
    // bit rate (videoOptions' -b:v) as high as asked.
    std::string pattern = "testsrc";
    bool audio = true;
    // Pictures of noise: megabits a second, enough to fill the buffers towards a stalled peer within
    // seconds.
    bool noisy = false;
    // Further libx264 options (speed, B-frames, profile, key-frame placement).
    std::vector<std::string> videoOptions = {"-preset", "ultrafast"};
    // The pictures' times start this much after the sound's: a publisher sends its sequence headers and
    // sound first, and its first picture, a key frame, that long after.
    int picturesAfterMs = 0;
};

// A 1080p camera at 20 Mbit/s (testsrc2, held at the rate) with a key frame every 4 s: a group of
// pictures is about 10 MB.
TestMedia highRateCamera(int seconds);

// The ffmpeg inputs and encoders that make the media; an output follows them.
std::vector<std::string> testMediaArguments(const TestMedia& media);

// The media encoded once into the build's cache of test media, in the container of `extension` ("flv",
// "mp4", ...): the first test that asks encodes it, later ones in any test process take the file. ""
// (with ffmpeg's complaint added as a test failure) when ffmpeg fails.
std::string encodedClip(const TestMedia& media, const std::string& extension);

// ffmpeg sending the media at its own pace to `url` as FLV, copied from its encoded clip, so that a
// publisher costs little on a busy machine and keeps the pace of the media; with `progressFile`, it
// writes its progress there (tests/support/PublisherProgress.h). The clip is made before this returns.
std::vector<std::string> publishCommand(const TestMedia& media, const std::string& url,
                                        const std::string& progressFile = "");

// ffmpeg encoding the media as it sends it at its pace to `url`, through its tee output: the tee gives
// the FLV muxer no global header, so the AVC sequence header holds no record and each key frame carries
// its SPS and PPS behind start codes, as many encoders and cameras send them. (A copy of an encoded clip
// cannot stand in: ffmpeg's copy builds the record from the first key frame.) With `progressFile`, as
// publishCommand.
std::vector<std::string> inBandPublishCommand(const TestMedia& media, const std::string& url,
                                              const std::string& progressFile = "");

// Writes the media as `file` (a copy of its encoded clip); false, with the reason added as a test
// failure, when it cannot be made.
bool makeTestClip(const TestMedia& media, const std::string& file);

}  // namespace testsupport
