// The playlist text, segment names and the number a restarted writer goes on from.
#include "outputs/hls/HlsPlaylist.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

// The window is given as {sequence, milliseconds} pairs. The first pair's number, 2, becomes the
// media sequence, and each duration is written to hundredths of a second: 10010 ms gives "10.01"
// and 9996 ms gives "10.00".
TEST(HlsPlaylist, ListsTheWindowWithTwoDecimalsWhateverTheLocale) {
    // A locale whose decimal mark is ',' must not reach the playlist.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    const std::string text = hlsPlaylistText({{2, 10010}, {3, 9996}, {4, 10004}}, 10, "/hls/live/ch1/");
    // The locale is put back only when the German one was actually set. If setlocale failed, the
    // numeric locale never changed.
    if (previous != nullptr) std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:2\n"
              "#EXTINF:10.01,\n/hls/live/ch1/out-2.ts\n#EXTINF:10.00,\n/hls/live/ch1/out-3.ts\n"
              "#EXTINF:10.00,\n/hls/live/ch1/out-4.ts\n",
              text);
}

TEST(HlsPlaylist, TargetDurationIsNeverBelowARoundedSegmentLength) {
    // The 2600 ms segment comes to 3 seconds, above the asked 1, so 3 is written. Below, a 1400 ms
    // segment is not longer than the asked 2, so 2 stays.
    EXPECT_NE(std::string::npos, hlsPlaylistText({{1, 2400}, {2, 2600}}, 1, "/").find("#EXT-X-TARGETDURATION:3\n"));
    EXPECT_NE(std::string::npos, hlsPlaylistText({{1, 1400}}, 2, "/").find("#EXT-X-TARGETDURATION:2\n"));
}

TEST(HlsPlaylist, DurationTextsAndSegmentNames) {
    // Halves round up at the hundredth: 5 ms gives "0.01", 1995 ms gives "2.00" and 12345 ms gives
    // "12.35".
    const std::pair<int64_t, const char*> durations[] = {{0, "0.00"}, {5, "0.01"}, {1004, "1.00"}, {1995, "2.00"}, {12345, "12.35"}};
    for (const auto& [ms, text] : durations) EXPECT_EQ(text, hlsDurationText(ms)) << ms;
    EXPECT_EQ("out-7.ts", hlsSegmentName(7));
    // 0 is the answer for anything that is not a bare "out-<digits>.ts" name. That covers an empty
    // number, another suffix, letters, a path in front, another file and a ten-digit number.
    const std::pair<const char*, uint32_t> names[] = {{"out-7.ts", 7}, {"out-.ts", 0}, {"out-7.tsx", 0}, {"out-x.ts", 0},
                                                      {"../out-7.ts", 0}, {"record.flv", 0}, {"out-1234567890.ts", 0}};
    for (const auto& [name, sequence] : names) EXPECT_EQ(sequence, hlsSegmentSequence(name)) << name;
}

TEST(HlsPlaylist, TheLastListedNumberIsWhereARestartedWriterGoesOn) {
    // The last number the playlist lists is read back, 14 here. Text with no entries gives 0.
    EXPECT_EQ(14u, hlsLastSequence(hlsPlaylistText({{12, 1000}, {13, 1000}, {14, 1000}}, 1, "/hls/live/a/b/")));
    EXPECT_EQ(0u, hlsLastSequence(""));
}

}  // namespace
