#pragma once

#include <cstddef>
#include <memory>

#include "outputs/rtsp/RTSPPacket.h"

// Cuts the first message out of the bytes an RTSP client has sent and parses a request. Pure: the
// decoder keeps the bytes; tests and the fuzz target call it directly.
//
// Besides requests a client sends interleaved binary frames ("$", channel, 16-bit length, data: its
// RTCP receiver reports) and status-line answers to the server's keep-alive requests ("RTSP/1.0 200
// OK ..."): both are consumed whole and produce nothing. A request's body (Content-Length bytes) is
// consumed with it, so it is never taken for the next request. A header block that reaches
// kMaxHeaderBytes without its empty line means the client cannot be framed any more.
class RtspRequestFramer {
public:
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    // Longest method or CSeq value; longer path, stream name, URL or Session values are refused or cut.
    static constexpr size_t kMaxFieldLength = 199;

    struct Result {
        enum Kind {
            kNeedMore,  // nothing complete yet: keep the bytes
            kPacket,    // `packet` was parsed from the first `consumed` bytes
            kSkip,      // the first `consumed` bytes are dropped without answer
            kDrop,      // the header block is too long: close the session
        };
        Kind kind = kNeedMore;
        std::unique_ptr<RTSPPacket> packet;
        size_t consumed = 0;
    };

    [[nodiscard]] static Result frame(const char* data, size_t size);
    // Parses one request text (request line and headers); null when it is not a request this server
    // understands (no blank after the method, no "RTSP/" version, no "CSeq:", a field too long).
    static std::unique_ptr<RTSPPacket> parse(const std::string& text);
};
