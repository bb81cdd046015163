#include "tests/support/TestMedia.h"

#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// Generous: a busy machine encodes a minute of noisy pictures slowly.
constexpr int kFfmpegTimeoutMs = 300000;

std::vector<std::string> ffmpeg() { return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"}; }

void append(std::vector<std::string>& to, const std::vector<std::string>& arguments) {
    to.insert(to.end(), arguments.begin(), arguments.end());
}

// The build's folder of encoded test media, kept from run to run: encoding in real time while publishing
// would cost each of the tests that run side by side a core. Outside a build (no ZELK_BUILD_DIR), a
// folder of the system's temporary folder.
std::string cacheFolder() {
    const char* build = std::getenv("ZELK_BUILD_DIR");
    const std::string folder = std::string(build != nullptr ? build : "/tmp") + "/test-media-cache/";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

// Encodes into a name of this thread's own and renames it into place, so that tests encoding the same
// media at once each see a whole file.
bool encode(const TestMedia& media, const std::string& file, const std::string& extension) {
    std::ostringstream partial;
    partial << file << "." << ::getpid() << "-" << std::this_thread::get_id() << ".part." << extension;
    std::vector<std::string> command = ffmpeg();
    append(command, testMediaArguments(media));
    append(command, {"-y", partial.str()});
    SpawnedProgram program(command, partial.str() + ".out", partial.str() + ".err");
    const int status = program.wait(kFfmpegTimeoutMs);
    EXPECT_EQ(0, status) << readWholeFile(partial.str() + ".err");
    std::error_code ignored;
    std::filesystem::remove(partial.str() + ".out", ignored);
    std::filesystem::remove(partial.str() + ".err", ignored);
    if (status != 0 || std::rename(partial.str().c_str(), file.c_str()) != 0) {
        std::filesystem::remove(partial.str(), ignored);
        return false;
    }
    return true;
}

// The lavfi inputs of the media, each read at its own pace when `paced` (as a live encoder gets them).
std::vector<std::string> mediaInputs(const TestMedia& media, bool paced) {
    const std::string duration = std::to_string(media.seconds);
    const std::string rate = std::to_string(media.rate);
    std::vector<std::string> arguments;
    if (paced) arguments.push_back("-re");
    append(arguments, {"-f", "lavfi", "-i",
                       media.pattern + "=size=" + media.size + ":rate=" + rate + ":duration=" + duration});
    if (!media.audio) return arguments;
    if (paced) arguments.push_back("-re");
    append(arguments, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + duration});
    return arguments;
}

// The filters and encoders of the media, after its inputs.
std::vector<std::string> mediaEncoders(const TestMedia& media) {
    std::vector<std::string> filters;
    if (media.noisy) filters.push_back("noise=alls=60:allf=t");
    if (media.picturesAfterMs > 0) {
        filters.push_back("setpts=PTS+" + std::to_string(media.picturesAfterMs) + "/1000/TB");
    }
    std::vector<std::string> arguments;
    if (!filters.empty()) {
        std::string chain;
        for (const std::string& filter : filters) chain += (chain.empty() ? "" : ",") + filter;
        append(arguments, {"-vf", chain});
    }
    append(arguments, {"-c:v", "libx264"});
    append(arguments, media.videoOptions);
    append(arguments, {"-pix_fmt", "yuv420p", "-g", std::to_string(media.rate * media.keyFrameSeconds)});
    if (media.audio) append(arguments, {"-c:a", "aac", "-b:a", "64k"});
    return arguments;
}

}  // namespace

TestMedia highRateCamera(int seconds) {
    TestMedia media;
    media.seconds = seconds;
    media.size = "1920x1080";
    media.pattern = "testsrc2";
    media.keyFrameSeconds = 4;
    media.videoOptions = {"-preset", "ultrafast", "-b:v", "20M", "-minrate", "20M", "-maxrate", "20M", "-bufsize", "20M"};
    return media;
}

std::vector<std::string> testMediaArguments(const TestMedia& media) {
    std::vector<std::string> arguments = mediaInputs(media, false);
    append(arguments, mediaEncoders(media));
    return arguments;
}

std::string encodedClip(const TestMedia& media, const std::string& extension) {
    std::string key = extension;
    for (const std::string& argument : testMediaArguments(media)) key += " " + argument;
    std::ostringstream name;
    name << std::hex << std::hash<std::string>()(key) << "." << extension;
    const std::string file = cacheFolder() + name.str();
    if (::access(file.c_str(), R_OK) == 0 || encode(media, file, extension)) return file;
    return "";
}

std::vector<std::string> publishCommand(const TestMedia& media, const std::string& url, const std::string& progressFile) {
    std::vector<std::string> command = ffmpeg();
    if (!progressFile.empty()) append(command, {"-progress", progressFile});
    append(command, {"-re", "-i", encodedClip(media, "flv"), "-c", "copy", "-f", "flv", url});
    return command;
}

std::vector<std::string> inBandPublishCommand(const TestMedia& media, const std::string& url,
                                              const std::string& progressFile) {
    std::vector<std::string> command = ffmpeg();
    if (!progressFile.empty()) append(command, {"-progress", progressFile});
    append(command, mediaInputs(media, true));
    append(command, mediaEncoders(media));
    append(command, {"-map", "0:v"});
    if (media.audio) append(command, {"-map", "1:a"});
    // onfail=ignore: a server that closes the connection ends the output, not ffmpeg's progress.
    append(command, {"-f", "tee", "[f=flv:onfail=ignore]" + url});
    return command;
}

bool makeTestClip(const TestMedia& media, const std::string& file) {
    const size_t dot = file.rfind('.');
    const std::string clip = encodedClip(media, dot == std::string::npos ? "flv" : file.substr(dot + 1));
    std::error_code error;
    const bool copied =
        !clip.empty() && std::filesystem::copy_file(clip, file, std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_TRUE(copied) << "copying " << clip << " to " << file << ": " << error.message();
    return copied;
}

}  // namespace testsupport
