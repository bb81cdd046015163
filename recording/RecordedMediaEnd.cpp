/*
 * Tells where a recording's media ends, measured from its last frame. For MP4 that is the later of
 * the last samples of the first video track and the first sound track. For FLV it is the duration
 * FLVReader reports. That time is added to the record's createDate to give a local clock time. The
 * result is "" when the file yields no frame, and gives only the length when the date does not
 * parse.
 */
#include "recording/RecordedMediaEnd.h"

#include "files/FLVReader.h"
#include "mp4lib/MP4FileReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

namespace {

// The decoding time of the last sample of the MP4's video and sound tracks, whichever is later.
std::optional<int64_t> lastMp4SampleMs(const std::string& path) {
    mp4lib::MP4FileReader reader;
    // A file the reader cannot read gives none, and so does one whose tracks hold no samples.
    if (!reader.Read(path)) return std::nullopt;
    std::optional<int64_t> last;
    for (const mp4lib::TrackKind kind : {mp4lib::TrackKind::Video, mp4lib::TrackKind::Audio}) {
        const mp4lib::TrackId track = reader.FindFirstTrack(kind);
        // A track id of 0 means there is no track of that kind. It is skipped, as is an empty
        // track, so an MP4 with only sound still gives a time.
        const uint32_t samples = track != 0 ? reader.GetTrackNumberOfSamples(track) : 0;
        mp4lib::MP4SampleInfo info;
        if (samples == 0 || !reader.GetSampleInfo(track, samples, &info)) continue;
        // The sample's time is in the track's own time units; converting it to milliseconds makes
        // the two tracks comparable.
        const int64_t ms = reader.ConvertToMilliseconds(track, static_cast<int64_t>(info.time));
        last = std::max(last.value_or(0), ms);
    }
    return last;
}

std::optional<int64_t> lastFrameMs(const std::string& path, bool mp4) {
    if (mp4) return lastMp4SampleMs(path);
    uint64_t endOffset = 0;
    bool opened = false;
    const int duration = FLVReader::getDuration(path, &endOffset, &opened);
    // An FLV header is 9 bytes and the first previous-tag-size field is 4 more. An end offset of
    // 13 or less therefore means not one tag follows, and the duration says nothing.
    if (!opened || endOffset <= 13) return std::nullopt;  // no whole tag
    return duration;
}

// `date` plus `ms`, as "HH:MM:SS" local time; none when `date` is no date.
std::optional<std::string> timeAfter(const std::string& date, int64_t ms) {
    std::tm start{};
    if (std::sscanf(date.c_str(), "%d-%d-%d %d:%d:%d", &start.tm_year, &start.tm_mon, &start.tm_mday, &start.tm_hour,
                    &start.tm_min, &start.tm_sec) != 6) {
        return std::nullopt;
    }
    // struct tm counts years from 1900 and months from 0. Setting tm_isdst to -1 lets mktime
    // decide whether daylight saving applied at that time.
    start.tm_year -= 1900;
    start.tm_mon -= 1;
    start.tm_isdst = -1;
    const std::time_t begun = std::mktime(&start);
    if (begun == static_cast<std::time_t>(-1)) return std::nullopt;
    // Only whole seconds are added: 95400 ms adds 95 s, so a start at 10:59:30 gives 11:01:05.
    const std::time_t ended = begun + static_cast<std::time_t>(ms / 1000);
    std::tm end{};
    if (localtime_r(&ended, &end) == nullptr) return std::nullopt;
    char text[16];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", end.tm_hour, end.tm_min, end.tm_sec);
    return std::string(text);
}

}  // namespace

std::string recordedMediaEnd(const std::string& path, bool mp4, const std::string& createDate) {
    const std::optional<int64_t> last = lastFrameMs(path, mp4);
    if (!last) return "";
    char length[32];
    // The length is printed to one decimal of a second: 95400 ms prints as "95.4 s".
    std::snprintf(length, sizeof(length), "%.1f s", static_cast<double>(*last) / 1000);
    const std::optional<std::string> at = timeAfter(createDate, *last);
    // Without a usable createDate, only the length is given, as in "its media ends 95.4 s in".
    if (!at) return std::string("its media ends ") + length + " in";
    return "its media ends at " + *at + " (" + length + " after its record's start, " + createDate + ")";
}
