// Light RTMP load: one publisher (or one per channel) and thousands of players in one process, on
// epoll. Not a test; run by bench/rtmp_compare.sh (or by hand) against any RTMP server:
//
//   bench_rtmp_load --url rtmp://127.0.0.1:1935/live/stream --flv FILE --players N [--seconds 30]
//                   [--warmup 5] [--threads 4] [--pids PID[,PID...]] [--channels C]
//                   [--publishers encoder|bulk|external]
//   bench_rtmp_load --url rtmp://127.0.0.1:1935/vod/clip.mp4 --vod --players N ...
//
// With --channels C (more than 1) there are C streams, the URL's name with 1 to C appended
// (live/stream1 ... live/streamC), each with a publisher of its own; player i plays stream i % C + 1.
// --players may be 0 (publishers only), but not with --vod.
//
// --publishers says how the publishers send: "encoder" (the default) as real encoders do, 128-byte
// chunks with each chunk's header and body in a send of its own; "bulk" in 4096-byte chunks, all that
// is due in one send; "external": the streams are published by other programs (ffmpeg, started by the
// caller before), whose message rate is taken as that of the FLV file's tags.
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
// they played, /proc/PID/status), messages (audio and video messages published within the window),
// wakeups_per_msg (the servers' voluntary context switches, summed over their threads, per message:
// each is a thread that waited and was woken) and syscalls_per_msg (system calls of the servers per
// message, counted by `perf stat` on the raw_syscalls tracepoint; -1 when perf cannot count them),
// bytes (what the players received within the window) and cpu_per_gb (the servers' CPU seconds per
// 10^9 of those bytes: beside a server that falls behind, and so sends less, the fair figure).

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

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

// The voluntary context switches of every thread of the processes, those that ended included as far
// as their process still counts them.
long long voluntarySwitches(const std::vector<int>& pids) {
    long long total = 0;
    for (int pid : pids) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(tasks.c_str()), closedir);
        if (!folder) continue;
        while (dirent* entry = readdir(folder.get())) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream file(tasks + "/" + entry->d_name + "/status");
            std::string line;
            const std::string field = "voluntary_ctxt_switches:";
            while (std::getline(file, line)) {
                if (line.compare(0, field.size(), field) == 0) total += std::atoll(line.c_str() + field.size());
            }
        }
    }
    return total;
}

// Counts the system calls of the processes for `seconds` with perf (its raw_syscalls tracepoint), on
// a thread of its own; the result is -1 when perf is missing or may not count them.
class SyscallCount {
public:
    SyscallCount(const std::string& pids, int seconds)
        : m_thread([this, pids, seconds] {
              const std::string command = "perf stat -x, -e raw_syscalls:sys_enter -p " + pids + " -- sleep " +
                                          std::to_string(seconds) + " 2>&1 >/dev/null";
              FILE* output = popen(command.c_str(), "r");
              if (output == nullptr) return;
              char line[512];
              while (std::fgets(line, sizeof(line), output) != nullptr) {
                  if (std::strstr(line, "raw_syscalls:sys_enter") != nullptr && std::isdigit(line[0])) {
                      m_count = std::atoll(line);
                  }
              }
              pclose(output);
          }) {}
    long long wait() {
        m_thread.join();
        return m_count;
    }

private:
    long long m_count = -1;
    std::thread m_thread;
};

// Audio and video tags per second of the file, looped as the publishers loop it.
double messagesPerSecond(const std::vector<FlvTag>& tags) {
    if (tags.size() < 2) return 0;
    const double span = (tags.back().timestamp - tags.front().timestamp) / 1000.0;
    return span > 0 ? static_cast<double>(tags.size()) / span : 0;
}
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
                 "[--warmup 5] [--threads 4] [--pids PID[,PID...]] [--channels C] [--vod] "
                 "[--publishers encoder|bulk|external]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string urlText, flv, pidText, publisherKind = "encoder";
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
        else if (option == "--publishers") publisherKind = value;
        else return usage();
    }
    Url url;
    if (!testsupport::rtmpload::parseUrl(urlText, url) || (flv.empty() && !vod) || players < (vod ? 1 : 0) ||
        (publisherKind != "encoder" && publisherKind != "bulk" && publisherKind != "external")) {
        return usage();
    }
    const bool external = publisherKind == "external";
    const RtmpLoadClients::PublisherStyle style = publisherKind == "bulk" ? RtmpLoadClients::PublisherStyle::kBulk
                                                                          : RtmpLoadClients::PublisherStyle::kLikeEncoders;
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
    const bool ownPublishers = !vod && !external;
    for (int t = 0; t < threads && ownPublishers; ++t) {
        publishers.push_back(std::make_unique<RtmpLoadClients>(url, 5000 * threads, RtmpLoadClients::VideoHandler()));
    }
    for (int c = 0; c < channels && ownPublishers; ++c) {
        publishers[static_cast<size_t>(c % threads)]->addPublisher(names[static_cast<size_t>(c)],
                                                                   static_cast<uint32_t>(c + 1), tags, style);
    }
    auto publisherCount = [&](int (RtmpLoadClients::*count)() const) {
        int total = 0;
        for (auto& clients : publishers) total += (*clients.*count)();
        return total;
    };
    const int expected = ownPublishers ? channels : 0;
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

    auto messagesSent = [&] {
        uint64_t total = 0;
        for (auto& clients : publishers) total += clients->messagesSent();
        return total;
    };
    std::unique_ptr<SyscallCount> syscalls;
    if (!pids.empty()) syscalls = std::make_unique<SyscallCount>(pidText, seconds);
    const long long switchesStart = voluntarySwitches(pids);
    const uint64_t messagesStart = messagesSent();
    auto playerBytes = [&] {
        uint64_t total = 0;
        for (auto& worker : workers) total += worker->playerBytes();
        return total;
    };
    const uint64_t bytesStart = playerBytes();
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
    const uint64_t bytes = playerBytes() - bytesStart;
    const long long switches = voluntarySwitches(pids) - switchesStart;
    const double windowSeconds = static_cast<double>(end - start) / 1e9;
    const double messages = external ? messagesPerSecond(tags) * channels * windowSeconds
                                     : static_cast<double>(messagesSent() - messagesStart);
    const long long syscallCount = syscalls ? syscalls->wait() : -1;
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
    const double minutes = windowSeconds / 60.0;
    const double perMessage = messages > 0 ? 1.0 / messages : 0.0;
    std::printf(
        "channels=%d players=%d fed=%d cpu_s=%.2f window_s=%.1f cpu_per_player_minute=%.5f "
        "cpu_per_stream_minute=%.5f rss_before_kb=%ld rss_peak_kb=%ld rss_per_player_kb=%.1f p50_ms=%.1f "
        "p99_ms=%.1f frames=%llu threads_before=%ld threads_peak=%ld messages=%.0f wakeups_per_msg=%.3f "
        "syscalls_per_msg=%.3f bytes=%llu cpu_per_gb=%.3f\n",
        channels, players, fed, cpu, windowSeconds, players > 0 ? cpu / (players * minutes) : 0.0,
        cpu / (channels * minutes), residentBefore, peak,
        players > 0 ? static_cast<double>(peak - residentBefore) / players : 0.0, frames ? percentile(0.5) : 0.0,
        frames ? percentile(0.99) : 0.0, static_cast<unsigned long long>(frames), threadsBefore, threadsPeak, messages,
        static_cast<double>(switches) * perMessage,
        syscallCount >= 0 ? static_cast<double>(syscallCount) * perMessage : -1.0,
        static_cast<unsigned long long>(bytes), bytes > 0 ? cpu / (static_cast<double>(bytes) / 1e9) : 0.0);
    return publishFailed ? 1 : 0;
}
