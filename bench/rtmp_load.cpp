// Light RTMP load: one publisher (or one per channel) and thousands of players in one process, on
// epoll. Not a test; run by bench/rtmp_compare.sh (or by hand) against any RTMP server:
//
//   bench_rtmp_load --url rtmp://127.0.0.1:1935/live/stream --flv FILE --players N [--seconds 30]
//                   [--warmup 5] [--threads 4] [--pids PID[,PID...]] [--channels C]
//   bench_rtmp_load --url rtmp://127.0.0.1:1935/vod/clip.mp4 --vod --players N ...
//
// With --channels C (more than 1) there are C streams, the URL's name with 1 to C appended
// (live/stream1 ... live/streamC), each with a publisher of its own; player i plays stream i % C + 1,
// and --players may be 0 (publishers only).
//
// With --vod there is no publisher: the players play a file of the server from its start (play with a
// start of 0), and the video they receive is not stamped (no latency figures).
//
// The publishers and players are the light load clients of the tests (tests/support/RtmpLoadClients.h),
// on --threads threads for the players and as many for the publishers: a publisher sends the FLV's tags
// in a loop at the pace of their timestamps, each video frame stamped with the monotonic clock at
// sending, and each player records the receipt time minus the stamp of each video frame. With --pids
// the server's CPU time (/proc/PID/stat) and resident memory (VmRSS) are measured over the measurement
// window, beside the memory before the players came.
//
// Prints one line of key=value pairs: channels, players, fed (players that received video at least every second
// throughout the window), cpu_s, window_s, cpu_per_player_minute, rss_before_kb, rss_peak_kb,
// cpu_per_stream_minute (per channel), rss_per_player_kb ((peak - before) / players), p50_ms, p99_ms, frames (stamped frames received),
// threads_before and threads_peak (the servers' threads before the players came and at most while
// they played, /proc/PID/status).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FlvTestReader.h"
#include "tests/support/RtmpLoadClients.h"

namespace {

using testsupport::RtmpLoadClients;
using testsupport::rtmpload::FrameStamp;
using testsupport::rtmpload::Url;

int64_t nowNs() { return RtmpLoadClients::nowNs(); }

// ---------------------------------------------------------------- what the players measure

struct Window {
    std::atomic<int64_t> start{0};
    std::atomic<int64_t> end{0};
};

// Latency counts in buckets of 0.1 ms up to 10 s.
constexpr int kBuckets = 100000;

// What the players of one thread measured within the window; only that thread writes it.
struct Latency {
    std::vector<uint64_t> counts = std::vector<uint64_t>(kBuckets, 0);
    uint64_t frames = 0;
};

// One player's video, on its thread.
struct Watch {
    int64_t firstVideo = 0;
    int64_t lastVideo = 0;
    int64_t longestGap = 0;  // within the window
};

// The video handler of one thread's players.
RtmpLoadClients::VideoHandler measure(const Window& window, std::vector<Watch>& watches, Latency& latency) {
    return [&window, &watches, &latency](int player, int64_t now, const FrameStamp* stamp) {
        Watch& watch = watches[static_cast<size_t>(player)];
        const int64_t start = window.start.load(std::memory_order_relaxed);
        const int64_t end = window.end.load(std::memory_order_relaxed);
        if (watch.firstVideo == 0) watch.firstVideo = now;
        const bool inWindow = start > 0 && now >= start && (end == 0 || now <= end);
        if (inWindow) {
            int64_t since = std::max(watch.lastVideo, start);
            watch.longestGap = std::max(watch.longestGap, now - since);
            if (stamp != nullptr && stamp->sentNs > 0) {
                int64_t bucket = (now - stamp->sentNs) / 100000;
                latency.counts[static_cast<size_t>(std::clamp<int64_t>(bucket, 0, kBuckets - 1))]++;
                ++latency.frames;
            }
        }
        watch.lastVideo = now;
    };
}

// ---------------------------------------------------------------- the server's use of resources

std::vector<int> parsePids(const std::string& text) {
    std::vector<int> pids;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) pids.push_back(std::atoi(item.c_str()));
    }
    return pids;
}

// User plus system time of the processes, in seconds.
double cpuSeconds(const std::vector<int>& pids) {
    double total = 0;
    for (int pid : pids) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::stringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) user = std::stoull(field);
            if (index == 15) {
                system = std::stoull(field);
                break;
            }
        }
        total += static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

// The sum of one field ("VmRSS:", "Threads:") of the processes' /proc/PID/status.
long statusField(const std::vector<int>& pids, const std::string& field) {
    long total = 0;
    for (int pid : pids) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(file, line)) {
            if (line.compare(0, field.size(), field) == 0) total += std::atol(line.c_str() + field.size());
        }
    }
    return total;
}

long residentKb(const std::vector<int>& pids) { return statusField(pids, "VmRSS:"); }
long threadCount(const std::vector<int>& pids) { return statusField(pids, "Threads:"); }

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_rtmp_load --url rtmp://HOST:PORT/APP/NAME --flv FILE --players N [--seconds 30] "
                 "[--warmup 5] [--threads 4] [--pids PID[,PID...]] [--channels C] [--vod]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string urlText, flv, pidText;
    int players = 100, seconds = 30, warmup = 5, threads = 4, channels = 1;
    bool vod = false;
    for (int i = 1; i < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--vod") {
            vod = true;
            --i;  // a flag without a value
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string value = argv[i + 1];
        if (option == "--url") urlText = value;
        else if (option == "--flv") flv = value;
        else if (option == "--players") players = std::atoi(value.c_str());
        else if (option == "--seconds") seconds = std::atoi(value.c_str());
        else if (option == "--warmup") warmup = std::atoi(value.c_str());
        else if (option == "--threads") threads = std::max(1, std::atoi(value.c_str()));
        else if (option == "--pids") pidText = value;
        else if (option == "--channels") channels = std::max(1, std::atoi(value.c_str()));
        else return usage();
    }
    Url url;
    if (!testsupport::rtmpload::parseUrl(urlText, url) || (flv.empty() && !vod) || players < (channels > 1 ? 0 : 1)) {
        return usage();
    }
    if (vod) url.playStart = 0;
    raiseDescriptorLimit();
    std::vector<FlvTag> tags;
    if (!vod) {
        tags = readFlvTags(flv);
        const auto notMedia = [](const FlvTag& tag) { return tag.type != 8 && tag.type != 9; };
        tags.erase(std::remove_if(tags.begin(), tags.end(), notMedia), tags.end());
        if (tags.empty()) {
            std::fprintf(stderr, "no audio or video tags in %s\n", flv.c_str());
            return 1;
        }
    }
    const std::vector<int> pids = parsePids(pidText);

    std::vector<std::string> names;
    for (int c = 1; c <= channels; ++c) names.push_back(channels > 1 ? url.name + std::to_string(c) : url.name);
    // About 200 new publishers a second in all, within the servers' listen backlogs.
    std::vector<std::unique_ptr<RtmpLoadClients>> publishers;
    for (int t = 0; t < threads && !vod; ++t) {
        publishers.push_back(std::make_unique<RtmpLoadClients>(url, 5000 * threads, RtmpLoadClients::VideoHandler()));
    }
    for (int c = 0; c < channels && !vod; ++c) {
        publishers[static_cast<size_t>(c % threads)]->addPublisher(names[static_cast<size_t>(c)],
                                                                   static_cast<uint32_t>(c + 1), tags);
    }
    auto publisherCount = [&](int (RtmpLoadClients::*count)() const) {
        int total = 0;
        for (auto& clients : publishers) total += (*clients.*count)();
        return total;
    };
    const int expected = vod ? 0 : channels;
    for (int i = 0; i < 100 + channels / 10 && publisherCount(&RtmpLoadClients::publishing) < expected &&
                    publisherCount(&RtmpLoadClients::failed) == 0;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (publisherCount(&RtmpLoadClients::publishing) < expected) {
        std::string failure;
        for (auto& clients : publishers) failure += clients->firstFailure().empty() ? "" : "; " + clients->firstFailure();
        std::fprintf(stderr, "the server accepted %d of %d publishers%s\n", publisherCount(&RtmpLoadClients::publishing),
                     channels, failure.c_str());
        return 1;
    }
    if (!vod) std::this_thread::sleep_for(std::chrono::seconds(2));  // a first key frame in the server's cache
    const long residentBefore = residentKb(pids);
    const long threadsBefore = threadCount(pids);

    Window window;
    std::vector<Watch> watches(static_cast<size_t>(players));
    std::vector<Latency> latencies(static_cast<size_t>(threads));
    std::vector<std::unique_ptr<RtmpLoadClients>> workers;
    // About 500 new connections a second in all, within the servers' listen backlogs.
    for (int t = 0; t < threads; ++t) {
        Latency& latency = latencies[static_cast<size_t>(t)];
        workers.push_back(std::make_unique<RtmpLoadClients>(url, 2000 * threads, measure(window, watches, latency)));
    }
    for (int i = 0; i < players; ++i) {
        workers[static_cast<size_t>(i % threads)]->addPlayer(names[static_cast<size_t>(i % channels)], i);
    }

    auto playing = [&] {
        int count = 0;
        for (auto& worker : workers) count += worker->playersFed();
        return count;
    };
    for (int waited = 0; playing() < players && waited < players / 2 * 10 + 20000; waited += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(warmup));

    const double cpuStart = cpuSeconds(pids);
    const int64_t start = nowNs();
    window.start = start;
    long peak = residentKb(pids);
    long threadsPeak = threadCount(pids);
    while (nowNs() - start < static_cast<int64_t>(seconds) * 1000000000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        peak = std::max(peak, residentKb(pids));
        threadsPeak = std::max(threadsPeak, threadCount(pids));
    }
    const int64_t end = nowNs();
    window.end = end;
    const double cpu = cpuSeconds(pids) - cpuStart;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    workers.clear();
    const bool publishFailed = publisherCount(&RtmpLoadClients::failed) > 0;
    publishers.clear();

    int fed = 0;
    for (const Watch& watch : watches) {
        int64_t gap = std::max(watch.longestGap, end - std::max(watch.lastVideo, start));
        if (watch.firstVideo > 0 && watch.firstVideo <= start && gap <= 1000000000) ++fed;
    }
    std::vector<uint64_t> latency(kBuckets, 0);
    uint64_t frames = 0;
    for (const Latency& measured : latencies) {
        for (int i = 0; i < kBuckets; ++i) latency[static_cast<size_t>(i)] += measured.counts[static_cast<size_t>(i)];
        frames += measured.frames;
    }
    auto percentile = [&](double share) {
        uint64_t wanted = static_cast<uint64_t>(share * static_cast<double>(frames));
        uint64_t seen = 0;
        for (int i = 0; i < kBuckets; ++i) {
            seen += latency[static_cast<size_t>(i)];
            if (seen > wanted) return (i + 0.5) / 10.0;
        }
        return kBuckets / 10.0;
    };
    const double windowSeconds = static_cast<double>(end - start) / 1e9;
    const double minutes = windowSeconds / 60.0;
    std::printf(
        "channels=%d players=%d fed=%d cpu_s=%.2f window_s=%.1f cpu_per_player_minute=%.5f "
        "cpu_per_stream_minute=%.5f rss_before_kb=%ld rss_peak_kb=%ld rss_per_player_kb=%.1f p50_ms=%.1f "
        "p99_ms=%.1f frames=%llu threads_before=%ld threads_peak=%ld\n",
        channels, players, fed, cpu, windowSeconds, players > 0 ? cpu / (players * minutes) : 0.0,
        cpu / (channels * minutes), residentBefore, peak,
        players > 0 ? static_cast<double>(peak - residentBefore) / players : 0.0, frames ? percentile(0.5) : 0.0,
        frames ? percentile(0.99) : 0.0, static_cast<unsigned long long>(frames), threadsBefore, threadsPeak);
    return publishFailed ? 1 : 0;
}
