/*
 * Builds the SDP text of a DESCRIBE answer from a stream's media setup: a fixed session part, an
 * npt range closed only by a non-negative duration, then one media section per track present,
 * audio before video. The AAC configuration and the H.264 profile bytes are written as hex and the
 * parameter sets as Base64, through the helpers local to this file.
 */
#include "outputs/rtsp/RtspSdp.h"

#include <cstdio>
#include <sstream>

#include "common/ServerUtil.h"
#include "outputs/rtsp/RtpMediaSetup.h"
#include "outputs/rtsp/RtpPacketizer.h"

namespace {

// Two upper-case hex digits per byte, so {0x12, 0x10} gives "1210"; an empty vector gives an empty
// string.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        text += digits;
    }
    return text;
}

std::string base64(const std::vector<uint8_t>& bytes) {
    return ServerUtil::base64Encode(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

// The AAC configuration: the stream's own, or AAC LC built from its sampling index and channel count.
std::vector<uint8_t> aacConfigOf(const RtpMediaSetup& setup) {
    if (!setup.aacConfig.empty()) return setup.aacConfig;
    // Builds two bytes: object type 2 in the top five bits, then the four-bit sampling index split
    // across both bytes, then the channel count; index 4 with 2 channels gives 0x12 0x10.
    const int index = setup.aacSampleIndex & 0x0F;
    return {static_cast<uint8_t>(0x10 | (index >> 1)),
            static_cast<uint8_t>(((index & 1) << 7) | ((setup.audioChannels & 0x0F) << 3))};
}

}  // namespace

std::string buildRtspSdp(const RtpMediaSetup& setup, double durationSeconds, const std::string& serverAddress) {
    std::ostringstream sdp;
    sdp << "v=0\r\n"
        << "o=- 0 0 IN IP4 " << serverAddress << "\r\n"
        << "s=live stream, streamed by the Zelk Media Server\r\n"
        << "c=IN IP4 0.0.0.0\r\n"
        << "t=0 0\r\n"
        << "a=tool:Zelklive server 2.0\r\n"
        << "a=type:broadcast\r\n"
        << "a=control:*\r\n";
    sdp << "a=range:npt=0-";
    // A negative duration leaves the range open as "npt=0-"; a file of 12.5 seconds gives
    // "npt=0-12.5".
    if (durationSeconds >= 0) sdp << durationSeconds;
    sdp << "\r\n";
    if (setup.audio) {
        const int type = setup.audioPayloadType;
        // Any payload type other than AAC or MP3 is announced as G.711 mu-law at 8000 Hz.
        if (type == RtpPacketizer::kAacType) {
            sdp << "m=audio 0 RTP/AVP 97\r\n"
                << "a=rtpmap:97 MPEG4-GENERIC/" << setup.audioRate << "/" << setup.audioChannels << "\r\n"
                << "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                   "indexdeltalength=3;config="
                << hex(aacConfigOf(setup)) << ";\r\n";
        } else if (type == RtpPacketizer::kMp3Type) {
            sdp << "m=audio 0 RTP/AVP 14\r\n";
        } else {
            sdp << "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        }
        sdp << "a=control:audio\r\n";
    }
    if (setup.video) {
        // The profile-level-id is the three SPS bytes after its NAL header byte; an SPS shorter
        // than four bytes keeps "000000".
        char profile[8] = "000000";
        if (setup.sps.size() >= 4) std::snprintf(profile, sizeof(profile), "%02X%02X%02X", setup.sps[1], setup.sps[2], setup.sps[3]);
        sdp << "m=video 0 RTP/AVP 96\r\n"
            << "a=rtpmap:96 H264/90000\r\n"
            << "a=fmtp:96 packetization-mode=1;profile-level-id=" << profile
            << ";sprop-parameter-sets=" << base64(setup.sps) << "," << base64(setup.pps) << "\r\n"
            << "a=control:video\r\n";
    }
    return sdp.str();
}
