// The transfer program's RTSP pull past FFmpeg's RTSP demuxer: what a camera's session description and
// packets become once the demuxer has read them (streams with their codecs, time bases, sample rates and
// extradata, the SDP's sprop-parameter-sets or AudioSpecificConfig; packets with their times and bytes)
// goes through the pull's delivery (RtspFrameDelivery: NAL units, ADTS headers, times) and the task's
// handling of each frame (access units, sequence headers, interleaving, records), whose records are read
// back from the other end of the task's connection. The demuxer itself is FFmpeg's, fuzzed by FFmpeg.
//
// Input: a byte whose low two bits plus one give the number of streams; for each stream a codec byte
// (0 H.264, 1 AAC, 2 G.711 A-law, 3 H.264), a time-base byte (an index into kTimeBases), a 24-bit sample
// rate, a 16-bit frame size and a 16-bit extradata length with that many bytes; then packets to the end:
// a byte with the stream index (low two bits, modulo the streams) and which times are missing (bit 2: no
// dts, bit 3: no pts), a 32-bit signed dts and pts, a 16-bit length and that many bytes. Numbers are
// big-endian; what the input lacks reads as zeros.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "common/MediaFrameRecord.h"
#include "fuzz/InputFields.h"
#include "fuzz/SentRecords.h"
#include "fuzz/TaskChannel.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoBufferQueue.h"
#include "relay/CameraResolver.h"
#include "relay/RelaySettings.h"
#include "relay/RtspFrameDelivery.h"
#include "relay/Transfer.h"

namespace {

constexpr size_t kMaxInputBytes = 64 * 1024;
constexpr int kPairBufferBytes = 1 << 20;
constexpr int kMaxStreams = 4;

const AVRational kTimeBases[] = {{1, 90000}, {1, 1000}, {1, 8000}, {1, 44100}, {1, 48000}, {1, 16000}, {1, 1}, {1, 0x7FFFFFFF}};

struct FormatContextFree {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// The session as the demuxer describes it.
std::unique_ptr<AVFormatContext, FormatContextFree> describedSession(fuzzsupport::InputFields& fields) {
    static const AVCodecID kCodecs[] = {AV_CODEC_ID_H264, AV_CODEC_ID_AAC, AV_CODEC_ID_PCM_ALAW, AV_CODEC_ID_H264};
    std::unique_ptr<AVFormatContext, FormatContextFree> session(avformat_alloc_context());
    if (!session) std::abort();
    const int streams = static_cast<int>(fields.number(1) % kMaxStreams) + 1;
    for (int i = 0; i < streams; ++i) {
        AVStream* stream = avformat_new_stream(session.get(), nullptr);
        if (stream == nullptr) std::abort();
        AVCodecParameters& parameters = *stream->codecpar;
        parameters.codec_id = kCodecs[fields.number(1) % 4];
        parameters.codec_type = parameters.codec_id == AV_CODEC_ID_H264 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        stream->time_base = kTimeBases[fields.number(1) % (sizeof(kTimeBases) / sizeof(kTimeBases[0]))];
        parameters.sample_rate = static_cast<int>(fields.number(3));
        parameters.frame_size = static_cast<int>(fields.number(2));
        const std::string extradata = fields.bytes(fields.number(2));
        if (!extradata.empty()) {
            parameters.extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (parameters.extradata == nullptr) std::abort();
            std::memcpy(parameters.extradata, extradata.data(), extradata.size());
            parameters.extradata_size = static_cast<int>(extradata.size());
        }
    }
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UnavailableCameraResolver resolver;
    static const RelayStartupSettings startup;
    static FILE* silence = std::freopen("/dev/null", "w", stdout);  // the H.264 parser's chatter
    (void)silence;
    if (size > kMaxInputBytes) return 0;
    fuzzsupport::InputFields fields(data, size);
    const auto session = describedSession(fields);

    int pair[2];
    fuzzsupport::openTaskChannel(pair, kPairBufferBytes);
    {
        // A task whose job is refused starts no thread: this thread is the pull's task thread.
        Transfer task(TransferTaskType::PullStream, "", UniqueSocket(pair[1]), resolver, startup);
        RtspFrameDelivery delivery;
        IoBufferQueue frames;
        delivery.addListener(&frames);
        delivery.startSession(*session);
        MediaFrameRecordReader reader;
        const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
        bool sending = true;
        while (sending && !fields.atEnd()) {
            const uint64_t choice = fields.number(1);
            const auto dts = static_cast<int32_t>(fields.number(4));
            const auto pts = static_cast<int32_t>(fields.number(4));
            const std::string bytes = fields.bytes(fields.number(2));
            if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) != 0) std::abort();
            if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
            packet->stream_index = static_cast<int>((choice & 3) % session->nb_streams);
            packet->dts = (choice & 4) != 0 ? AV_NOPTS_VALUE : dts;
            packet->pts = (choice & 8) != 0 ? AV_NOPTS_VALUE : pts;
            (void)delivery.deliver(*packet, *session->streams[packet->stream_index]);
            av_packet_unref(packet.get());
            while (IoBuffer* frame = frames.pop()) {
                const std::unique_ptr<IoBuffer> owned(frame);
                sending = sending && task.sendPulledFrame(*frame, delivery.hasSoundAndPictures());
            }
            fuzzsupport::readSentRecords(pair[0], reader);
        }
        delivery.removeListener(&frames);
    }
    ::close(pair[0]);
    return 0;
}
