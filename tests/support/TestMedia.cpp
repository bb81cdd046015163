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
    const std::string duration = std::to_string(media.seconds);
    const std::string rate = std::to_string(media.rate);
    std::vector<std::string> arguments = {"-f", "lavfi", "-i",
                                          media.pattern + "=size=" + media.size + ":rate=" + rate + ":duration=" + duration};
    if (media.audio) append(arguments, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + duration});
    if (media.noisy) append(arguments, {"-vf", "noise=alls=60:allf=t"});
    append(arguments, {"-c:v", "libx264"});
    append(arguments, media.videoOptions);
    append(arguments, {"-pix_fmt", "yuv420p", "-g", std::to_string(media.rate * media.keyFrameSeconds)});
    if (media.audio) append(arguments, {"-c:a", "aac", "-b:a", "64k"});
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
