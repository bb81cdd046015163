/*
 * Builds an RtpMediaSetup from a live or file stream in one pass: the video part comes from the
 * stream's H.264 codec headers and the audio part from its audio payload type. The sequence header
 * is read first, and the last key frame is used only when that header gives no parameter sets. The
 * audio fields are filled only for AAC, MP3 or mu-law audio that the stream has actually seen.
 */
#include "outputs/rtsp/RtpMediaSetup.h"

#include "common/MediaFrameRecord.h"
#include "media/AvcNalUnits.h"
#include "media/PayloadMessage.h"
#include "netlib/IoBuffer.h"
#include "streams/ClientBroadcastStream.h"

namespace {

constexpr int kAacType = ClientBroadcastStream::kAudioPayloadAac;
constexpr int kMp3Type = ClientBroadcastStream::kAudioPayloadMp3;
constexpr int kStreamPcmuType = ClientBroadcastStream::kAudioPayloadPcmu;
// The RTP payload type written for mu-law audio, which differs from the stream's own constant for
// it.
constexpr int kPcmuType = 0;

}  // namespace

RtpMediaSetup RtpMediaSetup::of(ClientBroadcastStream& stream) {
    RtpMediaSetup setup;
    if (stream.videoSeen()) {
        ClientBroadcastStream::CodecHeaders headers = stream.codecHeaders(true);
        if (headers.videoConfiguration) {
            IoBuffer* payload = static_cast<PayloadMessage*>(headers.videoConfiguration.get())->getData();
            // Copied into a vector because readAvcSequenceHeader reads from one; limit() is the
            // end of the written bytes.
            const std::vector<uint8_t> body(payload->array(), payload->array() + payload->limit());
            setup.video = readAvcSequenceHeader(body, setup.sps, setup.pps);
        }
        // An encoder that sends its parameter sets in its key frames sends a sequence header without them:
        // the stream's last key frame gives them.
        const IoBuffer* keyFrame =
            headers.keyFrame ? static_cast<PayloadMessage*>(headers.keyFrame.get())->getData() : nullptr;
        avc::ParameterSets sets;
        // Only tried when the sequence header gave no parameter sets, so a complete header always
        // wins over the key frame.
        if (!setup.video && keyFrame != nullptr &&
            avc::inBandParameterSets(keyFrame->array(), size_t(keyFrame->limit()), sets)) {
            setup.sps = std::move(sets.sps);
            setup.pps = std::move(sets.pps);
            setup.video = true;
        }
    }
    const int type = stream.audioPayloadType();
    if (type == kAacType) {
        ClientBroadcastStream::CodecHeaders headers = stream.codecHeaders(false);
        if (headers.audioConfiguration) {
            IoBuffer* payload = static_cast<PayloadMessage*>(headers.audioConfiguration.get())->getData();
            // The first two bytes are skipped (the sound-format byte and the AAC packet type),
            // which leaves just the AudioSpecificConfig; a payload of two bytes or fewer leaves
            // aacConfig empty.
            if (payload->limit() > 2) setup.aacConfig.assign(payload->array() + 2, payload->array() + payload->limit());
        }
    }
    if (stream.audioSeen() && (type == kAacType || type == kMp3Type || type == kStreamPcmuType)) {
        setup.audio = true;
        // AAC and MP3 keep the stream's value as their payload type; only mu-law is renumbered.
        setup.audioPayloadType = type == kStreamPcmuType ? kPcmuType : type;
        setup.audioChannels = stream.aacChannels();
        setup.aacSampleIndex = stream.aacSampleIndex();
        setup.audioRate = type == kAacType ? stream.getAudioSampleRate() : type == kMp3Type ? 90000 : 8000;
        // Only AAC can reach this, since the MP3 and mu-law rates are constants; a stream with no
        // known rate falls back to 44100.
        if (setup.audioRate <= 0) setup.audioRate = 44100;
    }
    return setup;
}
