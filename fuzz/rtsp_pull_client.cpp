// The transfer program's RTSP pull against a camera that says what the input says: a PullStream job of
// an "rtspl" URL runs the pull client (RtspPullClient: the DESCRIBE with FFmpeg's RTSP demuxer, its
// streams, the probe of their parameters, then the packets it receives) on a loopback server that sends
// the input's RTSP messages and RTP packets interleaved on the connection, over TCP; the frames the
// client delivers become the job's records, which are read back whole. A DESCRIBE that fails is tried
// again only after a pause: the target stops the job first.
//
// The server sends everything at once, then an OPTIONS request, and ends its side of the connection. The
// job is stopped once the client has answered the request (it has read all that came before it) or has
// ended the connection (a DESCRIBE that failed on the end of the bytes). The server
// writes each message's framing itself, so that the client never waits for bytes that do not come:
// each RTSP message gets its blank line and its "Content-Length"; "Location" lines (a redirect, which
// would take the client elsewhere) and lines that would read as interleaved data are left out.
//
// Input: records to the end, each a type byte: even, an RTSP message (a 16-bit length and the text of
// its start line and header lines, a 16-bit length and its body); odd, an interleaved packet (a channel
// byte, a 16-bit length and the packet). Numbers are big-endian; what the input lacks reads as empty.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "common/MediaFrameRecord.h"
#include "fuzz/AnsweringPeer.h"
#include "fuzz/InputFields.h"
#include "fuzz/SentRecords.h"
#include "fuzz/TaskChannel.h"
#include "relay/CameraResolver.h"
#include "relay/RelaySettings.h"
#include "relay/Transfer.h"

namespace {

constexpr size_t kMaxInputBytes = 256 * 1024;
constexpr int kPairBufferBytes = 4 << 20;
// The client reads what it was sent within moments; a bound for a client that has stopped reading.
constexpr std::chrono::seconds kReadLimit(10);
// The server's last request, and what the client's answer to it holds.
const char kLastRequest[] = "OPTIONS * RTSP/1.0\r\nCSeq: 987654\r\n\r\n";
const char kLastAnswer[] = "CSeq: 987654";

bool startsWithNoCase(const std::string& line, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= line.size() || std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    }
    return true;
}

// One RTSP message with the framing the server owns: its lines (empty lines, a redirect's target, the
// length and lines that start like interleaved data dropped), the body's length, a blank line, the body.
std::string rtspMessage(const std::string& head, const std::string& body) {
    std::string out;
    size_t from = 0;
    while (from <= head.size()) {
        size_t to = head.find('\n', from);
        if (to == std::string::npos) to = head.size();
        std::string line = head.substr(from, to - from);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        from = to + 1;
        if (line.empty() || line[0] == '$' || startsWithNoCase(line, "location:") ||
            startsWithNoCase(line, "content-length:")) {
            continue;
        }
        out += line + "\r\n";
    }
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string serverBytes(const uint8_t* data, size_t size) {
    fuzzsupport::InputFields fields(data, size);
    std::string out;
    while (!fields.atEnd()) {
        if ((fields.number(1) & 1) == 0) {
            const std::string head = fields.bytes(fields.number(2));
            out += rtspMessage(head, fields.bytes(fields.number(2)));
        } else {
            const char channel = static_cast<char>(fields.number(1));
            const std::string packet = fields.bytes(fields.number(2));
            out += '$';
            out += channel;
            out += static_cast<char>(packet.size() >> 8);
            out += static_cast<char>(packet.size() & 0xFF);
            out += packet;
        }
    }
    return out + kLastRequest;
}

}  // namespace

// Two leaks inside the system's FFmpeg (5.1), which no call of the client can avoid, are left out of the
// leak report: the RTSP client drops the body of a reply it asks again for (a DESCRIBE answered 401 with
// a body) inside avformat_open_input, and the RTP demuxer loses the producer-time side data it gives a
// packet after an RTCP sender report when the probe of the streams drops that packet. The program adds
// side data to no packet, and a context it forgot to close would be reported by its own allocation.
// FFmpeg is built without frame pointers: its allocations are traced by the slower full unwinding, so
// that the stack reaches the FFmpeg call.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:av_packet_add_side_data\nleak:avformat_open_input\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UnavailableCameraResolver resolver;
    static const RelayStartupSettings startup;
    static fuzzsupport::AnsweringPeer camera;
    static const std::string job = "{\"url\":\"rtspl://127.0.0.1:" + std::to_string(camera.port()) + "/live\"}";
    // Quiet as the program is: FFmpeg's log off, the client's lines on standard output dropped. FFmpeg
    // takes a message's length as the server gives it: the allocation is bounded as for a camera that
    // lies about it.
    static FILE* silence = (av_log_set_level(AV_LOG_QUIET), av_max_alloc(64 << 20), std::freopen("/dev/null", "w", stdout));
    (void)silence;
    if (size > kMaxInputBytes) return 0;
    camera.answer(serverBytes(data, size), true);

    int pair[2];
    fuzzsupport::openTaskChannel(pair, kPairBufferBytes);
    MediaFrameRecordReader reader;
    {
        Transfer task(TransferTaskType::PullStream, job, UniqueSocket(pair[1]), resolver, startup);
        (void)camera.waitForTextOrEnd(kLastAnswer, kReadLimit);
        // The client reads the end of the connection and delivers what it still holds; the job's stop
        // then ends its wait for frames and the client.
        camera.endConnections();
        fuzzsupport::readSentRecords(pair[0], reader);
    }
    fuzzsupport::readSentRecords(pair[0], reader);
    ::close(pair[0]);
    return 0;
}
