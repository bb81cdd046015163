#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The sliding-window playlist of one HLS output and the naming of its files.
struct HlsSegmentEntry {
    uint32_t sequence = 0;
    int64_t durationMs = 0;
};

// "out-<sequence>.ts".
std::string hlsSegmentName(uint32_t sequence);
// The sequence number of a segment file name, 0 when the name is not "out-<digits>.ts".
uint32_t hlsSegmentSequence(const std::string& name);
// Seconds with two decimals, always with a '.', whatever the locale.
std::string hlsDurationText(int64_t durationMs);
// The playlist of the window (oldest first): MEDIA-SEQUENCE is the first entry's number, each segment
// is listed as `urlPrefix` + its file name, and TARGETDURATION is the configured length or, when a
// segment ran longer, its rounded length.
std::string hlsPlaylistText(const std::vector<HlsSegmentEntry>& window, int targetSeconds, const std::string& urlPrefix);
// The highest segment number a playlist text lists, 0 when none.
uint32_t hlsLastSequence(const std::string& playlist);
