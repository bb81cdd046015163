#pragma once

#include "netlib/IoBufferQueue.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

// What the RTSP pull makes of what FFmpeg's RTSP demuxer hands out: the session's streams (as its SDP
// described them) say whether it has both H.264 and AAC, and each packet becomes frames for every
// registered queue, one copy per queue: H.264 NAL units, each behind a 00 00 00 01 start code (media
// kind 1; from the first IDR or in-band parameter sets on, the SDP's SPS and PPS before them when the
// source gives none in band), and AAC frames behind an ADTS header made from the stream's
// AudioSpecificConfig (media kind 2). Each carries its decoding time in milliseconds as its capture time
// and dts, and its presentation time as pts. Other codecs are not delivered.
//
// The packets and streams come from the camera: every length and time is taken as it is given.
//
// startSession and deliver run on the pull's client thread; addListener, removeListener and
// hasSoundAndPictures on any thread.
class RtspFrameDelivery {
public:
    // The queue (not owned) receives frames until removed; remove takes the first matching entry.
    void addListener(IoBufferQueue* queue);
    void removeListener(IoBufferQueue* queue);

    // A session's streams: notes whether it has both H.264 and AAC, and starts their timing anew.
    void startSession(const AVFormatContext& input);
    // Whether the session has both H.264 and AAC; known before the first frame is delivered.
    bool hasSoundAndPictures() const { return soundAndPictures_.load(); }

    // Delivers one packet of the session's stream `stream` (the packet's stream_index names it in the
    // session startSession was given). True when the packet had a time and bytes: it counts as data
    // received, whether or not it gave frames.
    bool deliver(const AVPacket& packet, const AVStream& stream);

private:
    // Milliseconds; a decoding time below 0 is none.
    struct FrameTimes {
        int64_t decodingMs;
        int64_t presentationMs;
    };

    void deliverVideo(const AVPacket& packet, const AVStream& stream, const FrameTimes& times);
    void deliverAudio(const AVPacket& packet, const AVStream& stream, const FrameTimes& times);
    void deliverNalUnits(const uint8_t* bytes, int length, const FrameTimes& times);
    void push(const uint8_t* prefix, int prefixLength, const uint8_t* bytes, int length, int kind,
              const FrameTimes& times);

    std::atomic<bool> soundAndPictures_{false};
    std::mutex mutex_;
    std::vector<IoBufferQueue*> listeners_;  // mutex_
    // The client thread's: whether video has started, and the time of each stream's last packet.
    bool videoStarted_ = false;
    std::vector<int64_t> lastTimeMs_;
};
