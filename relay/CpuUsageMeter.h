#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The process's share of the machine's processor time, in percent of all processors, as the "CpuUsage"
// command reports it: the process's user and system time (/proc/self/stat) over the time of all
// processors (/proc/stat's "cpu" line) since the previous sample. The first answer is 0 (it only sets
// the baseline), and within 250 ms of a sample the previous answer is given again.
//
// Safe from any thread: one caller samples at a time, a caller that finds another sampling gets the
// previous answer.
class CpuUsageMeter {
public:
    // Reads a whole file's text; nullopt when it cannot be read.
    using FileReader = std::function<std::optional<std::string>(const char* path)>;

    CpuUsageMeter();
    // A meter over other file texts (tests).
    explicit CpuUsageMeter(FileReader reader);

    int64_t getUsage();

private:
    bool sample(uint64_t& systemTicks, uint64_t& processTicks);

    FileReader reader_;
    std::atomic<int> busy_{0};
    // Written only by the caller that holds busy_ at 1.
    uint64_t lastSystemTicks_ = 0;
    uint64_t lastProcessTicks_ = 0;
    int64_t lastSampleMs_ = 0;  // 0: no sample yet
    std::atomic<int64_t> lastUsage_{0};
};

// The utime + stime of a /proc/<pid>/stat text, in clock ticks; nullopt when the text is not one.
std::optional<uint64_t> parseProcessCpuTicks(const std::string& statText);
// The sum of the first "cpu" line of a /proc/stat text, in clock ticks, leaving out the guest columns
// (already counted in user and nice); nullopt when there is no such line.
std::optional<uint64_t> parseSystemCpuTicks(const std::string& statText);
