// relay_transcode: runs one transcoding job through the transfer program's FFStream and codec wrappers
// and prints how fast it went (bench/relay_transcode.sh compares it with ffmpeg doing the same work).
//   relay_transcode INPUT OUTPUT [--size WxH] [--fps N] [--gop N] [--vbitrate BITS] [--logo PATH X Y]
#include "tests/relay/driver/TranscodeDriver.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT [--size WxH] [--fps N] [--gop N] [--vbitrate BITS] [--logo PATH X Y]\n",
                     argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    relaytest::TranscodeJob job;
    job.input = argv[1];
    job.output = argv[2];
    job.profile.vTransfer = true;
    job.profile.gop = 50;
    job.profile.vBitRate = 1000000;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--size" && hasValue) {
            std::sscanf(argv[++i], "%dx%d", &job.profile.width, &job.profile.height);
        } else if (option == "--fps" && hasValue) {
            job.profile.frameRate = std::atoi(argv[++i]);
        } else if (option == "--gop" && hasValue) {
            job.profile.gop = std::atoi(argv[++i]);
        } else if (option == "--vbitrate" && hasValue) {
            job.profile.vBitRate = std::atoi(argv[++i]);
        } else if (option == "--logo" && i + 3 < argc) {
            job.logoPath = argv[++i];
            job.logoX = std::atoi(argv[++i]);
            job.logoY = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    const relaytest::TranscodeRun run = relaytest::runTranscode(job);
    if (!run.inputOpened || !run.outputOpened) {
        std::fprintf(stderr, "transcoding failed\n");
        return 1;
    }
    std::printf("frames %d seconds %.3f fps %.1f\n", run.videoFramesEncoded, run.seconds,
                run.videoFramesEncoded / run.seconds);
    return 0;
}
