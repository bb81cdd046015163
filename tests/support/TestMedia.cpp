#include "tests/support/TestMedia.h"

#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace testsupport {

namespace {

constexpr int kFfmpegTimeoutMs = 60000;

std::vector<std::string> ffmpeg() { return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"}; }

void append(std::vector<std::string>& to, const std::vector<std::string>& arguments) {
    to.insert(to.end(), arguments.begin(), arguments.end());
}

}  // namespace

std::vector<std::string> testMediaArguments(const TestMedia& media) {
    const std::string duration = std::to_string(media.seconds);
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc=size=" + media.size + ":rate=25:duration=" + duration};
    if (media.audio) append(arguments, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + duration});
    if (media.noisy) append(arguments, {"-vf", "noise=alls=60:allf=t"});
    append(arguments, {"-c:v", "libx264"});
    append(arguments, media.videoOptions);
    append(arguments, {"-pix_fmt", "yuv420p", "-g", "25"});
    if (media.audio) append(arguments, {"-c:a", "aac", "-b:a", "64k"});
    return arguments;
}

std::vector<std::string> publishCommand(const TestMedia& media, const std::string& url, const std::string& progressFile) {
    std::vector<std::string> command = ffmpeg();
    if (!progressFile.empty()) append(command, {"-progress", progressFile});
    command.push_back("-re");
    append(command, testMediaArguments(media));
    append(command, {"-f", "flv", url});
    return command;
}

bool makeTestClip(const TestMedia& media, const std::string& file) {
    std::vector<std::string> command = ffmpeg();
    append(command, testMediaArguments(media));
    append(command, {"-y", file});
    SpawnedProgram program(command, file + ".out", file + ".err");
    const int status = program.wait(kFfmpegTimeoutMs);
    EXPECT_EQ(0, status) << readWholeFile(file + ".err");
    return status == 0;
}

}  // namespace testsupport
