// The MP4 reader's frame index on a one-hour H.264 + AAC file (made once by ffmpeg, 160x120 at 25 fps,
// 44.1 kHz AAC): the first open (box tree and sample-table walk, "f.meta" written), a later open (the
// side file read), 1000 random seeks, reading every tag, and the heap a reader keeps after freeAtoms;
// beside it, ffprobe reading the packets from the middle of the same file. Not a test; run by hand from
// an optimised build:
//   bench_mp4_index [file, default /tmp/zelk-bench-1h.mp4, made when missing]
#include "files/MP4Reader.h"
#include "media/Tag.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a program with its output on /dev/null; its exit status.
int run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

bool makeHourFile(const std::string& path) {
    std::printf("making %s with ffmpeg (about a minute)...\n", path.c_str());
    return run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=25:duration=3600", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=44100:duration=3600", "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", "-g", "50", "-c:a", "aac", "-b:a", "64k", path}) == 0;
}

size_t heapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "/tmp/zelk-bench-1h.mp4";
    if (!std::filesystem::exists(path) && !makeHourFile(path)) return 1;
    std::filesystem::remove(path + "f.meta");
    std::printf("file: %s, %.1f MB\n", path.c_str(), std::filesystem::file_size(path) / 1e6);

    auto start = Clock::now();
    auto first = std::make_unique<MP4Reader>(path);
    std::printf("first open (box tree, table walk, f.meta written): %.1f ms\n", millisecondsSince(start));
    first.reset();

    start = Clock::now();
    const int opens = 20;
    for (int i = 0; i < opens; ++i) MP4Reader later(path);
    std::printf("later open (f.meta read): %.2f ms\n", millisecondsSince(start) / opens);

    MP4Reader reader(path);
    reader.freeAtoms();
    std::mt19937 random(42);
    std::uniform_int_distribution<int> anyTime(0, 3600 * 1000);
    start = Clock::now();
    const int seeks = 1000;
    for (int i = 0; i < seeks; ++i) {
        reader.seek(anyTime(random));
        std::unique_ptr<Tag> tag(reader.readTag());
    }
    std::printf("seek and read the next tag: %.1f us each (%d random seeks)\n", millisecondsSince(start) * 1000 / seeks,
                seeks);

    reader.seek(0);
    start = Clock::now();
    long tags = 0;
    long long bytes = 0;
    while (std::unique_ptr<Tag> tag{reader.readTag()}) {
        ++tags;
        bytes += tag->getBodySize();
    }
    double readMs = millisecondsSince(start);
    std::printf("every tag: %ld tags, %.1f MB in %.0f ms (%.0f tags/s)\n", tags, bytes / 1e6, readMs,
                tags / readMs * 1000);

    const int readers = 50;
    size_t before = heapInUse();
    std::vector<std::unique_ptr<MP4Reader>> open;
    for (int i = 0; i < readers; ++i) {
        open.push_back(std::make_unique<MP4Reader>(path));
        open.back()->freeAtoms();
        std::unique_ptr<Tag> tag(open.back()->readTag());
    }
    std::printf("heap per reader after freeAtoms: %.1f KB\n", (heapInUse() - before) / 1024.0 / readers);
    open.clear();

    start = Clock::now();
    int status = run({"ffprobe", "-v", "error", "-show_packets", "-read_intervals", "1800%+#1", path});
    std::printf("ffprobe -show_packets -read_intervals 1800%%+#1: %.0f ms (status %d)\n", millisecondsSince(start),
                status);
    return 0;
}
