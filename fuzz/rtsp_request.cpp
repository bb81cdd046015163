// The RTSP port's parsers of client bytes: the framing of requests, interleaved frames and status lines
// out of a byte stream (header end, Content-Length bodies, limits), the request parser, and the
// Transport header of a SETUP.
#include <cstddef>
#include <cstdint>
#include <string>

#include "outputs/rtsp/RtspRequestFramer.h"
#include "outputs/rtsp/RtspTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized copy, so that a read past the input is caught.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)RtspRequestFramer::parse(bytes);
    (void)RtspTransport::parse(bytes);
    size_t offset = 0;
    while (offset < bytes.size()) {
        RtspRequestFramer::Result result = RtspRequestFramer::frame(bytes.data() + offset, bytes.size() - offset);
        if (result.kind == RtspRequestFramer::Result::kNeedMore || result.kind == RtspRequestFramer::Result::kDrop) break;
        if (result.consumed == 0 || result.consumed > bytes.size() - offset) __builtin_trap();
        if (result.packet) (void)RtspTransport::parse(result.packet->requestText);
        offset += result.consumed;
    }
    return 0;
}
