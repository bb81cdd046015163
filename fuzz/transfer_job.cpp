// The transfer program's job loop after FFmpeg's demuxer, from an uploaded file's or a pulled URL's bytes:
// a job task (Transfer) opens the input (FFStream::openInput: the probe, the choice of streams, the
// transcoders the profile or the codecs ask for) and its loop (Transfer::JobRun) reads each packet,
// cuts the input by time or into split pieces (PieceCut), re-times the pictures, turns length-prefixed
// H.264 into Annex-B with the parameter sets in front of key frames, transcodes where asked, and writes
// an FLV file through FFmpeg's muxer, an MP4 file through the program's own writer and its rebuild, an
// HLS playlist, split pieces with their list, or media records to the server (a pulled URL, here an
// HTTP server on loopback that answers the bytes, so that the pull is not paced as a file is).
// Whatever the bytes, the job ends on its own, and every record it sends reads back whole.
//
// The bytes reach FFmpeg as the job reads them, from a file of the program folder (in memory) or over
// HTTP. Only inputs that FFmpeg's probe takes for a media container or stream it reads by itself are
// run: a playlist, an SDP or a concatenation list would make FFmpeg open the addresses they name.
//
// Input: a flags byte (the low three bits: the job, see kJobs; bits 3-4: transcode nothing, the video to
// 32x24, the audio to mono AAC, or both), a byte of times in seconds (bits 0-1 the start, 2-3 the end,
// 4-5 the length of a split piece, bit 6 the piece's index less one), then the input's bytes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "common/MediaFrameRecord.h"
#include "fuzz/AnsweringPeer.h"
#include "fuzz/ProgramFolder.h"
#include "fuzz/SentRecords.h"
#include "fuzz/TaskChannel.h"
#include "relay/CameraResolver.h"
#include "relay/RelaySettings.h"
#include "relay/Transfer.h"

namespace {

constexpr size_t kMaxInputBytes = 256 * 1024;
constexpr int kPairBufferBytes = 4 << 20;

// The demuxers FFmpeg may pick for the input: those that read the bytes given and nothing else.
const char* const kDemuxers[] = {"flv", "live_flv", "mov,mp4,m4a,3gp,3g2,mj2", "mpegts", "matroska,webm", "h264",
                                 "hevc", "aac", "mp3", "wav", "avi", "mpeg", "m4v", "ogg", "asf"};

enum class Job { kFlvFile, kMp4File, kSplitPiece, kItemPieces, kPull, kCombine, kHls };
const Job kJobs[] = {Job::kFlvFile, Job::kMp4File, Job::kSplitPiece, Job::kItemPieces,
                     Job::kPull,    Job::kCombine, Job::kHls,        Job::kFlvFile};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The job's type and its JSON data.
struct JobRequest {
    TransferTaskType type;
    std::string data;
};

JobRequest requestOf(Job job, uint8_t flags, uint8_t times, const std::string& folder, const std::string& source,
                     const std::string& pulledUrl) {
    const int start = times & 3;
    const int end = (times >> 2) & 3;
    const int clip = (times >> 4) & 3;
    const int index = 1 + ((times >> 6) & 1);
    std::string profile;
    if ((flags & 0x08) != 0) profile += R"("vTransfer":true,"width":32,"height":24,"frameRate":5,"vBitRate":32000,"gop":5,)";
    if ((flags & 0x10) != 0) profile += R"("aTransfer":true,"sampleRate":22050,"channel":1,"aBitRate":16000,)";
    const std::string range = "\"startTime\":" + std::to_string(start) + ",\"endTime\":" + std::to_string(end) +
                              ",\"cliplength\":" + std::to_string(clip);
    const std::string item = "{\"url\":" + quoted(source) + ",\"startTime\":" + std::to_string(start) +
                             ",\"endTime\":" + std::to_string(end) + "}";
    switch (job) {
        case Job::kFlvFile:
            return {TransferTaskType::Transfer,
                    "{" + profile + "\"url\":" + quoted(source) + ",\"outFile\":" + quoted(folder + "out.flv") + "," + range + "}"};
        case Job::kMp4File:
            return {TransferTaskType::Transfer,
                    "{" + profile + "\"url\":" + quoted(source) + ",\"outFile\":" + quoted(folder + "out.mp4") + "," + range + "}"};
        case Job::kSplitPiece:
            return {TransferTaskType::StartSplit, "{" + profile + "\"url\":" + quoted(source) +
                                                      ",\"subDir\":\"_split\",\"format\":\"flv\",\"index\":" +
                                                      std::to_string(index) + "," + range + "}"};
        case Job::kItemPieces:
            return {TransferTaskType::SplitPlayItemLive,
                    "{" + profile + "\"items\":[" + item + "],\"subDir\":\"_split\",\"format\":\"flv\",\"cliplength\":" +
                        std::to_string(clip) + "}"};
        case Job::kPull:
            return {TransferTaskType::PullStream, "{" + profile + "\"url\":" + quoted(pulledUrl) + "}"};
        case Job::kCombine:
            return {TransferTaskType::Combine, "{" + profile + "\"items\":[" + item + "," + item +
                                                   "],\"outFile\":" + quoted(folder + "out.flv") + "}"};
        case Job::kHls:
            return {TransferTaskType::M3U8Split,
                    "{" + profile + "\"url\":" + quoted(source) + ",\"outFile\":" + quoted(folder + "out.m3u8") + "," + range + "}"};
    }
    std::abort();
}

// Whether FFmpeg's probe of the bytes, as the job's open makes it, picks one of kDemuxers. The probe
// reads the bytes through a custom I/O context, as FFmpeg's open reads the file or the HTTP body.
struct Bytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

int readBytes(void* opaque, uint8_t* out, int wanted) {
    Bytes& bytes = *static_cast<Bytes*>(opaque);
    const size_t count = std::min(static_cast<size_t>(wanted), bytes.size - bytes.at);
    if (count == 0) return AVERROR_EOF;
    std::memcpy(out, bytes.data + bytes.at, count);
    bytes.at += count;
    return static_cast<int>(count);
}

bool probedAsMedia(const uint8_t* data, size_t size, const std::string& url) {
    constexpr int kBufferBytes = 4096;
    Bytes bytes{data, size};
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    AVIOContext* io = buffer != nullptr ? avio_alloc_context(buffer, kBufferBytes, 0, &bytes, readBytes, nullptr, nullptr)
                                        : nullptr;
    if (io == nullptr) std::abort();
    const AVInputFormat* format = nullptr;
    const bool probed = av_probe_input_buffer2(io, &format, url.c_str(), nullptr, 0, 0) >= 0 && format != nullptr;
    av_freep(&io->buffer);
    avio_context_free(&io);
    if (!probed) return false;
    for (const char* name : kDemuxers) {
        if (std::strcmp(format->name, name) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UnavailableCameraResolver resolver;
    static const RelayStartupSettings startup;
    static const fuzzsupport::ProgramFolder folder(fuzzsupport::ProgramFolder::Files{});
    static fuzzsupport::AnsweringPeer server;
    static const std::string pulledUrl = "http://127.0.0.1:" + std::to_string(server.port()) + "/source";
    // Quiet as the program is: FFmpeg's log off, the job's and the codecs' lines on standard output dropped.
    static FILE* silence = (av_log_set_level(AV_LOG_QUIET), std::freopen("/dev/null", "w", stdout));
    (void)silence;
    if (size < 2 || size - 2 > kMaxInputBytes) return 0;
    const Job job = kJobs[data[0] & 7];
    const uint8_t* bytes = data + 2;
    const size_t length = size - 2;
    const std::string source = folder.path() + "source";
    if (!probedAsMedia(bytes, length, job == Job::kPull ? pulledUrl : source)) return 0;

    const std::string body(reinterpret_cast<const char*>(bytes), length);
    folder.reset(fuzzsupport::ProgramFolder::Files{{"source", body}});
    server.answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body, true);
    const JobRequest request = requestOf(job, data[0], data[1], folder.path(), source, pulledUrl);

    int pair[2];
    fuzzsupport::openTaskChannel(pair, kPairBufferBytes);
    MediaFrameRecordReader reader;
    {
        Transfer task(request.type, request.data, UniqueSocket(pair[1]), resolver, startup);
        // The job runs to its end on its own thread; a pull's records are read as they come.
        while (task.state() == Transfer::kRunning) {
            fuzzsupport::readSentRecords(pair[0], reader);
            pollfd entry{pair[0], POLLIN, 0};
            (void)::poll(&entry, 1, 1);
        }
    }
    fuzzsupport::readSentRecords(pair[0], reader);
    ::close(pair[0]);
    return 0;
}
