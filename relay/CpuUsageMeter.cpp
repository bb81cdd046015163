/*
 * Measures the process's share of all processor time by reading /proc/stat and /proc/self/stat
 * through a replaceable reader and parsing each into a tick total. getUsage divides the process's
 * tick increase by the machine's tick increase since the previous sample. It samples at most once
 * per 250 ms. The busy_ counter lets only one caller at a time update the baseline fields; other
 * callers get the last stored answer.
 */
#include "relay/CpuUsageMeter.h"

#include "common/Log.h"
#include "platform/Clock.h"

#include <fstream>
#include <sstream>

namespace {

// A sample is taken again only when strictly more than this has passed, so a call exactly 250 ms
// after the last sample still reuses it.
constexpr int64_t kResampleAfterMs = 250;
// user nice system idle iowait irq softirq steal; guest and guest_nice follow and are part of user
// and nice already.
constexpr int kSystemColumns = 8;

// Copies the whole stream buffer into a string; nullopt only when the file cannot be opened.
std::optional<std::string> readProcFile(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Example: "7 (a b) c) S 1 2 3 4 5 6 7 8 9 10 40 12 ..." is parsed from after the last ')'; eleven
// tokens are skipped (S through 10), then utime 40 and stime 12 give 52.
std::optional<uint64_t> parseProcessCpuTicks(const std::string& statText) {
    // The command name in parentheses may hold blanks and ')': the fields follow the last ')'.
    const size_t nameEnd = statText.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(statText.substr(nameEnd + 1));
    // Fields 3 (state) to 13 come before utime (14) and stime (15).
    std::string skipped;
    for (int field = 3; field <= 13; ++field) {
        // A text with fewer than eleven tokens after the name is rejected.
        if (!(fields >> skipped)) return std::nullopt;
    }
    uint64_t user = 0;
    uint64_t system = 0;
    // A non-numeric utime or stime fails the stream and gives nullopt.
    if (!(fields >> user >> system)) return std::nullopt;
    return user + system;
}

// Example: "cpu 10 0 5 85 0 0 0 0 3 0" sums the first eight columns to 100; the guest columns 3
// and 0 are not read.
std::optional<uint64_t> parseSystemCpuTicks(const std::string& statText) {
    std::istringstream lines(statText);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label;
        // Only the aggregate line labelled exactly "cpu" counts; per-processor lines such as
        // "cpu0" are skipped.
        if (!(fields >> label) || label != "cpu") continue;
        uint64_t total = 0;
        int columns = 0;
        uint64_t value = 0;
        // Stops after eight columns or at the first token that is not a number.
        while (columns < kSystemColumns && fields >> value) {
            total += value;
            ++columns;
        }
        if (columns < 4) return std::nullopt;  // not even user, nice, system and idle
        return total;
    }
    return std::nullopt;
}

CpuUsageMeter::CpuUsageMeter() : CpuUsageMeter(readProcFile) {}

CpuUsageMeter::CpuUsageMeter(FileReader reader) : reader_(std::move(reader)) {}

// Reads and parses both files on every call. If either one fails, the call logs, returns false and
// leaves both output values untouched.
bool CpuUsageMeter::sample(uint64_t& systemTicks, uint64_t& processTicks) {
    const std::optional<std::string> systemText = reader_("/proc/stat");
    const std::optional<std::string> processText = reader_("/proc/self/stat");
    const std::optional<uint64_t> system = systemText ? parseSystemCpuTicks(*systemText) : std::nullopt;
    const std::optional<uint64_t> process = processText ? parseProcessCpuTicks(*processText) : std::nullopt;
    if (!system || !process) {
        logError("CpuUsage: cannot read the processor times from /proc");
        return false;
    }
    systemTicks = *system;
    processTicks = *process;
    return true;
}

int64_t CpuUsageMeter::getUsage() {
    int64_t answer = lastUsage_.load();
    // Only the caller that raises busy_ from 0 samples. A concurrent caller returns the lastUsage_
    // it read on entry.
    if (busy_.fetch_add(1) == 0) {
        const int64_t now = platform::nowMs();
        uint64_t systemTicks = 0;
        uint64_t processTicks = 0;
        // Resamples when there is no baseline yet or the last one is older than kResampleAfterMs.
        // A failed sample changes no state.
        if ((lastSampleMs_ == 0 || now - lastSampleMs_ > kResampleAfterMs) && sample(systemTicks, processTicks)) {
            const bool hadSample = lastSampleMs_ != 0;
            // Unchanged system ticks mean no measurable time has passed. The sample is then
            // dropped and lastSampleMs_ stays old, so the next call samples again (this also
            // avoids dividing by zero).
            if (!hadSample || systemTicks != lastSystemTicks_) {
                // If a counter went backwards, no share is computed, but the baseline still moves
                // to the new values.
                if (hadSample && systemTicks > lastSystemTicks_ && processTicks >= lastProcessTicks_) {
                    // Example: process ticks rose by 5 and system ticks by 200, giving 2.5, which
                    // is stored truncated as 2. The system total covers all processors, so a
                    // single busy core on a four-core machine reads about 25.
                    const double share = static_cast<double>(processTicks - lastProcessTicks_) * 100.0 /
                                         static_cast<double>(systemTicks - lastSystemTicks_);
                    lastUsage_ = static_cast<int64_t>(share);
                }
                lastSystemTicks_ = systemTicks;
                lastProcessTicks_ = processTicks;
                lastSampleMs_ = now;
                answer = lastUsage_.load();
            }
        }
    }
    // Every caller decrements, whether or not it sampled, so the counter returns to 0 once all
    // callers have left.
    busy_.fetch_sub(1);
    return answer;
}
