/*
 * Reads and writes the side files of a recording's numbered segments: it lists and deletes
 * segments, formats and parses the text lines of the box file, and builds and walks the
 * length-prefixed records of the conf file. The format functions produce the lines and records
 * that readBoxLine, readConf and gapDistance later read back. Every reader bounds what it takes,
 * so a torn or damaged file ends the reading instead of yielding samples or configurations that no
 * stream gives.
 */
#include "recording/MP4SegmentFiles.h"

#include "common/File64.h"
#include "common/ServerUtil.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

namespace {

constexpr size_t kStartCodeBytes = 4;
constexpr uint8_t kStartCode[kStartCodeBytes] = {0, 0, 0, 1};
constexpr int kBoxLineBytes = 1024;
// Reading stops at this many bytes, so a damaged conf file with a huge size is never read whole.
constexpr int64_t kMaxConfBytes = 1 << 20;  // a conf file holds a few parameter sets
// Box line times are milliseconds of 32-bit stream times plus composition times; far larger ones are damage.
constexpr long long kMaxBoxLineTime = 1LL << 40;
// Audio lines carry the samples of one AAC frame.
constexpr long long kMaxAudioFrameSamples = 1 << 16;
constexpr size_t kContinuationBytes = 8;  // the "gap=" record's distance, big-endian

// Example: the bytes 00 00 01 0A give 266.
uint32_t bigEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// A parameter set as the conf file stores it: the start code and the NAL unit.
bool takeParameterSet(const uint8_t* payload, size_t length, std::vector<uint8_t>* out) {
    // Only the first record of a tag is taken, because a filled `out` refuses the rest. It must
    // also start with 00 00 00 01 and have at least one byte after that prefix.
    if (!out->empty() || length <= kStartCodeBytes || std::memcmp(payload, kStartCode, kStartCodeBytes) != 0) {
        return false;
    }
    out->assign(payload + kStartCodeBytes, payload + length);
    return true;
}

}  // namespace

int nextSegmentNumber(const std::string& target) {
    const std::vector<int> numbers = segmentNumbersOnDisk(target);
    // The last number is taken as the highest: with 1, 2 and 5 on disk the next segment is 6, even
    // if 5 is empty, since only listSegments deletes empty ones.
    return numbers.empty() ? 1 : numbers.back() + 1;
}

std::vector<int> listSegments(const std::string& target) {
    std::vector<int> kept;
    for (int number : segmentNumbersOnDisk(target)) {
        // A data file of 24 bytes or fewer is deleted while listing, so the number of an empty
        // segment never reaches the merge.
        if (ServerUtil::getFileSize(segmentPaths(target, number).data) <= kEmptySegmentBytes) {
            deleteSegment(target, number);
        } else {
            kept.push_back(number);
        }
    }
    return kept;
}

void deleteSegment(const std::string& target, int number) {
    const MP4SegmentPaths paths = segmentPaths(target, number);
    // Failures to remove are ignored, so a segment with only some of its three files is still
    // cleared.
    for (const std::string* path : {&paths.conf, &paths.box, &paths.data}) std::remove(path->c_str());
}

std::string formatVideoBoxLine(bool key, uint32_t size, int64_t presentationTime, int64_t decodingTime) {
    char line[kBoxLineBytes];
    // Example: a key frame of 500 bytes shown at 40 and decoded at 0 gives
    // "v1size=500\ttime=40\t0\n".
    std::snprintf(line, sizeof(line), "v%dsize=%" PRIu32 "\ttime=%" PRId64 "\t%" PRId64 "\n", key ? 1 : 0, size,
                  presentationTime, decodingTime);
    return line;
}

std::string formatAudioBoxLine(uint32_t size) {
    char line[kBoxLineBytes];
    // Every audio line carries the same 1024-sample duration; only the size varies.
    std::snprintf(line, sizeof(line), "a1size=%" PRIu32 "\ttime=1024\t1024\n", size);
    return line;
}

bool readBoxLine(FILE* box, MP4BoxLine* line) {
    char text[kBoxLineBytes];
    if (std::fgets(text, sizeof(text), box) == nullptr) return false;
    const size_t length = std::strlen(text);
    // fgets stops at 1023 characters, so a longer line also lacks its newline and is refused like
    // a torn one.
    if (length < 2 || text[length - 1] != '\n') return false;
    int size = 0;
    long long first = 0;
    long long second = 0;
    // Parsing starts after the kind and key characters: "v1size=500\ttime=40\t0\n" gives size 500,
    // first 40, second 0.
    if (std::sscanf(text + 2, "size=%d\ttime=%lld\t%lld", &size, &first, &second) != 3) return false;
    if (size <= 0 || uint32_t(size) > kMaxSegmentSampleBytes) return false;
    // Any kind letter other than 'v' reads as audio.
    const bool video = text[0] == 'v';
    if (std::llabs(first) > kMaxBoxLineTime || std::llabs(second) > kMaxBoxLineTime) return false;
    // An audio duration must be 1 to 65536 samples.
    if (!video && (second <= 0 || second > kMaxAudioFrameSamples)) return false;
    line->video = video;
    line->sync = text[1] == '1';
    line->size = uint32_t(size);
    line->first = first;
    line->second = second;
    return true;
}

std::vector<uint8_t> confRecord(const char tag[4], const uint8_t* payload, size_t length) {
    // The length counts the tag with the payload: a 2-byte "aac=" payload gives 6 and a 10-byte
    // record.
    const uint32_t recordLength = uint32_t(length + 4);
    // Sized once and filled in place: growing a four-byte vector by inserts makes GCC's -O2 bounds
    // analysis see a copy past its end.
    std::vector<uint8_t> record(8 + length);
    record[0] = uint8_t(recordLength >> 24);
    record[1] = uint8_t(recordLength >> 16);
    record[2] = uint8_t(recordLength >> 8);
    record[3] = uint8_t(recordLength);
    std::memcpy(&record[4], tag, 4);
    if (length > 0) std::memcpy(&record[8], payload, length);
    return record;
}

namespace {

// Calls `visit` with the tag and payload of each record of the conf file, in order, until a record that
// does not fit the file.
void forEachConfRecord(const std::string& path,
                       const std::function<void(const char* tag, const uint8_t* payload, size_t length)>& visit) {
    File64 file;
    if (!file.open(path.c_str(), true, false)) return;
    // A negative size reads as an empty file.
    std::vector<uint8_t> bytes(size_t(std::min(std::max<int64_t>(ServerUtil::getFileSize(path), 0), kMaxConfBytes)));
    const int got = bytes.empty() ? 0 : file.read(bytes.data(), int(bytes.size()));
    (void)file.close();
    // A short or failed read keeps only the bytes actually read.
    bytes.resize(size_t(std::max(got, 0)));
    size_t at = 0;
    while (bytes.size() - at >= 8) {
        const uint32_t length = bigEndian32(&bytes[at]);
        // A length under 5 (a tag with no payload byte) or one that runs past the bytes read stops
        // the walk; no record after it is visited.
        if (length < 5 || length > bytes.size() - at - 4) break;
        visit(reinterpret_cast<const char*>(&bytes[at + 4]), &bytes[at + 8], length - 4);
        // Example: a record at 0 with length 6 puts the next one at 10.
        at += 4 + length;
    }
}

}  // namespace

void readConf(const std::string& path, MP4DecoderConfig* config) {
    forEachConfRecord(path, [&](const char* tag, const uint8_t* payload, size_t payloadLength) {
        if (std::memcmp(tag, "sps=", 4) == 0) {
            (void)takeParameterSet(payload, payloadLength, &config->sps);
        } else if (std::memcmp(tag, "pps=", 4) == 0) {
            (void)takeParameterSet(payload, payloadLength, &config->pps);
        } else if (std::memcmp(tag, "aac=", 4) == 0 && config->audioConfig.empty()) {
            // The first "aac=" record is taken at any length, with no prefix check.
            config->audioConfig.assign(payload, payload + payloadLength);
        }
    });
}

std::vector<uint8_t> continuationRecord(int64_t distanceMs) {
    uint8_t payload[kContinuationBytes];
    for (size_t i = 0; i < kContinuationBytes; ++i) {
        // Big-endian: 1500 ms is stored as 00 00 00 00 00 00 05 DC.
        payload[i] = uint8_t(uint64_t(distanceMs) >> (8 * (kContinuationBytes - 1 - i)));
    }
    return confRecord(kContinuationTag, payload, kContinuationBytes);
}

std::optional<int64_t> gapDistance(const std::string& confPath) {
    std::optional<int64_t> distance;
    forEachConfRecord(confPath, [&](const char* tag, const uint8_t* payload, size_t length) {
        // The first record that is 8 bytes long and in range decides. A "gap=" record of another
        // length, or one out of range, is passed over, so a later one may still give the distance.
        if (distance || std::memcmp(tag, kContinuationTag, 4) != 0 || length != kContinuationBytes) return;
        uint64_t bits = 0;
        for (size_t i = 0; i < kContinuationBytes; ++i) bits = bits << 8 | payload[i];
        const auto value = static_cast<int64_t>(bits);
        // A negative or oversized value leaves the distance unset.
        if (value >= 0 && value <= kMaxBoxLineTime) distance = value;
    });
    return distance;
}
