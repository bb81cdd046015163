/*
 * Wraps a librtmp session as a test player. The constructor allocates it with the time-out. play()
 * connects and starts the stream. next() reads whole messages and hands each to librtmp so it
 * answers protocol messages itself. It returns audio, video, data and command packets stamped with
 * their arrival time since play(). The free helpers after it collect a live player's media for a
 * while and reduce it to arrival gaps and per-type timestamps.
 */
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <librtmp/log.h>

#include <algorithm>
#include <chrono>

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// librtmp reads options after a space in the URL, so live mode is an appended " live=1".
LibrtmpPlayer::LibrtmpPlayer(const std::string& url, bool live, int timeoutSeconds) : url_(live ? url + " live=1" : url) {
    RTMP_LogSetLevel(RTMP_LOGCRIT);
    rtmp_ = RTMP_Alloc();
    RTMP_Init(rtmp_);
    rtmp_->Link.timeout = timeoutSeconds;
}

LibrtmpPlayer::~LibrtmpPlayer() {
    RTMP_Close(rtmp_);
    RTMP_Free(rtmp_);
}

bool LibrtmpPlayer::play(int startMs) {
    // RTMP_SetupURL takes a writable buffer, so the member string is passed through its first
    // character rather than c_str().
    if (!RTMP_SetupURL(rtmp_, &url_[0])) return false;
    rtmp_->Link.seekTime = startMs;
    // Stamped before connecting, so every arrivalMs also counts the connect and handshake time.
    playedAtMs_ = steadyMs();
    return RTMP_Connect(rtmp_, nullptr) && RTMP_ConnectStream(rtmp_, 0);
}

bool LibrtmpPlayer::seek(int milliseconds) { return RTMP_SendSeek(rtmp_, milliseconds) != 0; }

bool LibrtmpPlayer::playNext(const std::string& name) {
    // RTMP_SendPacket writes the chunk header into the bytes before m_body, so the body starts
    // RTMP_MAX_HEADER_SIZE into the buffer. For a name "b", the body is 7 + 9 + 1 + 4 + 9 = 30
    // bytes.
    char buffer[RTMP_MAX_HEADER_SIZE + 512];
    RTMPPacket packet = {};
    packet.m_nChannel = 0x08;  // the chunk stream librtmp sends its own play on
    packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet.m_packetType = RTMP_PACKET_TYPE_INVOKE;
    // The play goes on the message stream that createStream gave this connection.
    packet.m_nInfoField2 = rtmp_->m_stream_id;
    packet.m_body = buffer + RTMP_MAX_HEADER_SIZE;
    char* const end = buffer + sizeof(buffer);
    // "play", a transaction number, a null command object, the name and the start (0: a file from its start).
    AVal command = {const_cast<char*>("play"), 4};
    AVal path = {const_cast<char*>(name.data()), static_cast<int>(name.size())};
    char* at = AMF_EncodeString(packet.m_body, end, &command);
    // Each AMF encoder returns null when the value does not fit before `end`, and the ternaries
    // carry that null through to the checks.
    at = at ? AMF_EncodeNumber(at, end, ++rtmp_->m_numInvokes) : nullptr;
    // The single AMF_NULL byte is written by hand, so there must be room for it.
    if (at == nullptr || at >= end) return false;
    *at++ = AMF_NULL;
    at = AMF_EncodeString(at, end, &path);
    at = at ? AMF_EncodeNumber(at, end, 0.0) : nullptr;
    if (at == nullptr) return false;
    packet.m_nBodySize = static_cast<uint32_t>(at - packet.m_body);
    return RTMP_SendPacket(rtmp_, &packet, TRUE) != 0;
}

bool LibrtmpPlayer::pause(bool paused, int milliseconds) {
    return RTMP_SendPause(rtmp_, paused ? 1 : 0, milliseconds) != 0;
}

int64_t LibrtmpPlayer::elapsedMs() const { return steadyMs() - playedAtMs_; }

bool LibrtmpPlayer::next(Packet* found) {
    RTMPPacket packet = {};
    while (RTMP_IsConnected(rtmp_) && RTMP_ReadPacket(rtmp_, &packet)) {
        // A message can span several chunks, and RTMP_ReadPacket returns per chunk. Reading
        // continues into the same packet until it is complete; empty bodies are skipped.
        if (!RTMPPacket_IsReady(&packet) || packet.m_nBodySize == 0) continue;
        found->type = packet.m_packetType;
        found->timestamp = packet.m_nTimeStamp;
        found->body.assign(packet.m_body, packet.m_nBodySize);
        found->arrivalMs = elapsedMs();
        // Lets librtmp act on control messages (chunk size, acknowledgements, pings) after the
        // body has been copied out.
        RTMP_ClientPacket(rtmp_, &packet);
        RTMPPacket_Free(&packet);
        // Any other type has already been handled by librtmp and is not returned, so reading goes
        // on.
        if (found->type == 8 || found->type == 9 || found->type == 18 || found->type == 20) return true;
    }
    // Reached when the connection closes or a read fails, as on librtmp's time-out.
    return false;
}

bool LibrtmpPlayer::until(const std::function<bool(const Packet&)>& wanted, Packet* found) {
    // The cap keeps a stream that never satisfies `wanted` from running the test until disconnect.
    for (int i = 0; i < 2000 && next(found); ++i) {
        if (wanted(*found)) return true;
    }
    return false;
}

bool isSequenceHeader(const LibrtmpPlayer::Packet& packet) {
    // A second byte of 0 marks a sequence header in both AAC and AVC FLV tags.
    if (packet.body.size() < 2 || packet.body[1] != 0) return false;
    const int codec = static_cast<uint8_t>(packet.body[0]);
    // An audio high nibble of 10 is AAC; a video low nibble of 7 is AVC.
    return (packet.type == 8 && codec >> 4 == 10) || (packet.type == 9 && (codec & 0x0F) == 7);
}

std::vector<LibrtmpPlayer::Packet> playFor(const std::string& url, int seconds) {
    std::vector<LibrtmpPlayer::Packet> media;
    LibrtmpPlayer player(url, true);
    if (!player.play()) return media;
    LibrtmpPlayer::Packet packet;
    while (player.next(&packet)) {
        // Stops at the first packet that arrives after the window. Data and command packets still
        // count toward it.
        if (packet.arrivalMs >= seconds * 1000) break;
        if (packet.type != 8 && packet.type != 9) continue;
        packet.body.clear();  // what arrived when is what the tests look at, not the bytes
        media.push_back(packet);
    }
    return media;
}

int64_t longestArrivalGapMs(const std::vector<LibrtmpPlayer::Packet>& packets) {
    int64_t gap = 0;
    // With fewer than two packets the loop does not run and the gap is 0.
    for (size_t i = 1; i < packets.size(); ++i) gap = std::max(gap, packets[i].arrivalMs - packets[i - 1].arrivalMs);
    return gap;
}

std::vector<uint32_t> timestampsOf(const std::vector<LibrtmpPlayer::Packet>& packets, int type) {
    std::vector<uint32_t> times;
    for (const LibrtmpPlayer::Packet& packet : packets) {
        if (packet.type == type) times.push_back(packet.timestamp);
    }
    return times;
}
