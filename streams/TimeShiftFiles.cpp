/*
 * Builds the paths of a channel's hourly time-shift files and encodes, measures and reads their
 * records and index entries. Paths nest as data folder, local year, month, day and hour, with
 * "playback.dat" and its ".index" inside the hour folder. completeDataLength and
 * completeIndexLength count only the whole records and whole 8-byte entries a file holds. The
 * reader takes open FILE streams: findKeyFrameAfter gives a record position in the data file, then
 * readRecordHeader and readRecordPayload alternate, the payload read working from where its header
 * read left off.
 */
#include "streams/TimeShiftFiles.h"

#include "platform/Clock.h"

#include <sys/stat.h>

namespace timeshift {

namespace {

// tm_year counts from 1900 and tm_mon from 0, hence the additions; std::to_string adds no leading
// zeros, so tm_mon 4 gives the folder "5".
std::string dateFolders(const std::string& dataFolder, const std::tm& local) {
    return dataFolder + "/" + std::to_string(local.tm_year + 1900) + "/" + std::to_string(local.tm_mon + 1) + "/" +
           std::to_string(local.tm_mday);
}

// -1 when fstat fails; callers turn that into a failure or an empty result.
int64_t fileSize(std::FILE* file) {
    struct stat info;
    return fstat(fileno(file), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

}  // namespace

std::string dayFolder(const std::string& dataFolder, const std::tm& local) { return dateFolders(dataFolder, local); }

// tm_hour runs 0 to 23, so the first hour of a day is the folder "0".
std::string hourFolder(const std::string& dataFolder, const std::tm& local) {
    return dateFolders(dataFolder, local) + "/" + std::to_string(local.tm_hour);
}

std::string dataFileIn(const std::string& hourFolder) { return hourFolder + "/playback.dat"; }

std::string indexFileOf(const std::string& dataFile) { return dataFile + ".index"; }

// Integer division drops the milliseconds before the local-time lookup, and the remainder adds
// them back: for wallMs 1234567 in a zone offset by whole hours, 20 min 34 s gives 1200000 + 34000
// + 567 = 1234567.
int64_t msIntoLocalHour(int64_t wallMs) {
    const std::tm local = platform::localTime(static_cast<std::time_t>(wallMs / 1000));
    return int64_t(local.tm_min) * 60000 + int64_t(local.tm_sec) * 1000 + wallMs % 1000;
}

// Whole seconds only, with no millisecond part, so it can trail msIntoLocalHour of the same
// instant by up to 999 ms.
int64_t positionInLocalHour() {
    const std::tm now = platform::localNow();
    return int64_t(now.tm_min) * 60000 + int64_t(now.tm_sec) * 1000;
}

// Walks records from the start, each ending at header size plus its stated length; it stops at the
// first header that cannot be read or whose payload runs past the end. With size 100, a 9 + 50
// record is accepted (59); a next header stating 40 ends at 108, so 59 is returned. If fstat
// fails, size is -1 and the loop never runs, giving 0.
int64_t completeDataLength(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return -1;
    const int64_t size = fileSize(file);
    int64_t accepted = 0;
    uint8_t bytes[MediaRecordHeader::kBytes];
    // A record counts when its header and its whole payload are in the file.
    while (size - accepted > 8 && std::fseek(file, static_cast<long>(accepted), SEEK_SET) == 0 &&
           std::fread(bytes, 1, sizeof(bytes), file) == sizeof(bytes)) {
        const int64_t end = accepted + MediaRecordHeader::kBytes + decodeMediaRecordHeader(bytes).length;
        if (end > size) break;
        accepted = end;
    }
    std::fclose(file);
    return accepted;
}

// Rounds down to whole entries: 21 bytes give 16. An fstat failure gives -1, as a failed open
// does.
int64_t completeIndexLength(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return -1;
    const int64_t size = fileSize(file);
    std::fclose(file);
    return size < 0 ? -1 : size - size % kIndexEntryBytes;
}

// The copy is skipped for a zero length, so payload is not read then.
std::vector<uint8_t> encodeRecord(uint8_t kind, uint32_t time, const uint8_t* payload, uint32_t length) {
    std::vector<uint8_t> record(MediaRecordHeader::kBytes + length);
    encodeMediaRecordHeader({kind, time, length}, record.data());
    if (length > 0) std::copy(payload, payload + length, record.begin() + MediaRecordHeader::kBytes);
    return record;
}

// Writes kIndexEntryBytes bytes at out; the caller provides that room.
void encodeIndexEntry(uint32_t position, uint32_t time, uint8_t* out) {
    putLittleEndian32(out, position);
    putLittleEndian32(out + 4, time);
}

// Reads from the stream's current position and needs a strictly greater time: with entries (0,
// 1000) and (5000, 3000) and afterMs 1000, the first is passed over and position becomes 5000.
IndexSearch findKeyFrameAfter(std::FILE* index, uint32_t afterMs, uint32_t* position) {
    uint8_t field[4];
    for (;;) {
        if (std::fread(field, 1, 4, index) != 4) return IndexSearch::kNoOffset;
        const uint32_t offset = getLittleEndian32(field);
        if (std::fread(field, 1, 4, index) != 4) return IndexSearch::kNoTime;
        if (getLittleEndian32(field) > afterMs) {
            *position = offset;
            return IndexSearch::kFound;
        }
    }
}

// The thresholds follow the field ends: kind after byte 1, time after byte 5, length after byte 9.
// Reading 6 bytes gives {1, 1, 0}. On false, header is left as it was.
bool readRecordHeader(std::FILE* data, MediaRecordHeader* header, int fieldsRead[3]) {
    uint8_t bytes[MediaRecordHeader::kBytes];
    const size_t got = std::fread(bytes, 1, sizeof(bytes), data);
    fieldsRead[0] = got >= 1 ? 1 : 0;
    fieldsRead[1] = got >= 5 ? 1 : 0;
    fieldsRead[2] = got >= 9 ? 1 : 0;
    if (got < sizeof(bytes)) return false;
    *header = decodeMediaRecordHeader(bytes);
    return true;
}

// rest is what follows the current position; a failed ftell or fstat makes it negative, so every
// length gives kTooLong. kTooLong leaves payload and the position untouched, so the same read can
// be tried again later. kShort leaves payload resized and partly filled.
PayloadRead readRecordPayload(std::FILE* data, const MediaRecordHeader& header, std::vector<uint8_t>* payload) {
    const long at = std::ftell(data);
    const int64_t rest = at < 0 ? -1 : fileSize(data) - at;
    if (header.length > kMaxPayloadBytes || int64_t(header.length) > rest) return PayloadRead::kTooLong;
    payload->resize(header.length);
    if (header.length > 0 && std::fread(payload->data(), 1, header.length, data) != header.length) {
        return PayloadRead::kShort;
    }
    return PayloadRead::kRead;
}

}  // namespace timeshift
