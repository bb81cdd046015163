#pragma once

#include <cstdint>
#include <map>
#include <string>

// The chunk writer of the re-publishing engine. It frames a message as the RTMP client library's
// packet sender does (header compression, extended timestamps, chunking by the output chunk size),
// except that the timestamp field of a medium, small or minimum header is the caller's delta as it
// is given, not computed from the previous message of the chunk stream: the engine keeps its own
// audio and video clocks. Header compression then works on those deltas: a medium header becomes small
// when size and type equal the channel's previous message, and small becomes minimum when the delta
// also equals the previous one. One connection per object, one thread.
class RtmpChunkWriter {
public:
    enum HeaderType : uint8_t { kLarge = 0, kMedium = 1, kSmall = 2, kMinimum = 3 };

    struct Packet {
        int channel = 0;        // chunk stream id, 2..65599
        HeaderType header = kMedium;
        uint8_t type = 0;       // message type (8 audio, 9 video, 18 data)
        uint32_t timestamp = 0; // absolute for a large header, otherwise the delta
        int32_t streamId = 0;
        const uint8_t* body = nullptr;
        uint32_t size = 0;
    };

    explicit RtmpChunkWriter(int chunkSize = 128) : m_chunkSize(chunkSize < 1 ? 128 : chunkSize) {}

    // Appends the packet's chunks to `out`; returns the header type actually written.
    HeaderType write(const Packet& packet, std::string& out);

private:
    struct Previous {
        uint32_t size = 0;
        uint8_t type = 0;
        uint32_t timestamp = 0;
    };

    void appendBasicHeader(std::string& out, int format, int channel) const;

    const int m_chunkSize;
    std::map<int, Previous> m_previous;  // by chunk stream
};
