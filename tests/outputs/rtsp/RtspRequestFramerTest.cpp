/*
 * Checks how RTSP requests are cut out of a byte stream, how a request target is split, and how a
 * Transport header is read. frameAll calls RtspRequestFramer::frame repeatedly on the unconsumed
 * rest of a buffer and records what each call yields. The tests then compare that record, and the
 * values parse returns, against tables of cases.
 */
#include "outputs/rtsp/RtspRequestFramer.h"
#include "outputs/rtsp/RtspTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = RtspRequestFramer::Result::Kind;

struct Framed {
    std::vector<std::string> methods;  // of the packets, in order; "-" for a skipped message
    size_t consumed = 0;
    // Starting at kNeedMore means an empty input reports that more bytes are needed.
    Kind last = Kind::kNeedMore;
};

Framed frameAll(const std::string& bytes) {
    Framed framed;
    while (framed.consumed < bytes.size()) {
        RtspRequestFramer::Result result = RtspRequestFramer::frame(bytes.data() + framed.consumed, bytes.size() - framed.consumed);
        framed.last = result.kind;
        // kNeedMore and kDrop consume nothing here, so consumed stays at the start of the
        // incomplete or rejected piece.
        if (result.kind == Kind::kNeedMore || result.kind == Kind::kDrop) break;
        // A result without a packet still consumes its bytes and is recorded as "-". In these
        // cases that covers an interleaved frame, a status line, a blank line and a request whose
        // only header is a lowercase "cseq".
        framed.methods.push_back(result.packet ? result.packet->method : "-");
        framed.consumed += result.consumed;
    }
    return framed;
}

TEST(RtspRequestFramer, CutsRequestsFramesBodiesAndAnswersOutOfTheByteStream) {
    const std::string options = "OPTIONS rtsp://h/live/cam1 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    // The frame header gives channel 1 and length 0x0004, so the whole frame is 4 + 4 = 8 bytes;
    // its first 6 bytes make the incomplete case below.
    const std::string rtcp = std::string("$\x01\x00\x04", 4) + "abcd";
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> methods;
        Kind last;
    };
    // The 70000-byte header line has no end, and the framer gives up on it with kDrop rather than
    // waiting. A Content-Length of -1 is also dropped.
    const std::vector<Case> cases = {
        {"two requests in one segment", options + options, {"OPTIONS", "OPTIONS"}, Kind::kPacket},
        {"an interleaved frame, then a request", rtcp + options, {"-", "OPTIONS"}, Kind::kPacket},
        {"a frame not complete yet", rtcp.substr(0, 6), {}, Kind::kNeedMore},
        {"a body is consumed with its request",
         "SET_PARAMETER rtsp://h/a/b RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nx: 1\n" + options,
         {"SET_PARAMETER", "OPTIONS"}, Kind::kPacket},
        {"a body not complete yet", "SET_PARAMETER rtsp://h/a/b RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nx:", {},
         Kind::kNeedMore},
        {"a status line answering the keep-alive is dropped", "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n" + options,
         {"-", "OPTIONS"}, Kind::kPacket},
        {"a request without CSeq gets nothing", "OPTIONS rtsp://h/a/b RTSP/1.0\r\ncseq: 2\r\n\r\n" + options,
         {"-", "OPTIONS"}, Kind::kPacket},
        {"blank lines between requests", "\r\n" + options, {"-", "OPTIONS"}, Kind::kPacket},
        {"a split request waits", options.substr(0, 20), {}, Kind::kNeedMore},
        {"an endless header block", "OPTIONS rtsp://h/a/b RTSP/1.0\r\nX: " + std::string(70000, 'a'), {}, Kind::kDrop},
        {"a Content-Length that is no number", "OPTIONS rtsp://h/a/b RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n", {},
         Kind::kDrop},
    };
    for (const Case& c : cases) {
        const Framed framed = frameAll(c.bytes);
        EXPECT_EQ(c.methods, framed.methods) << c.what;
        EXPECT_EQ(c.last, framed.last) << c.what;
    }
}

TEST(RtspRequestFramer, ParsesTheTargetIntoPathStreamNameControlAndQuery) {
    struct Case {
        std::string line;
        std::string path, name, control, query;
    };
    // The control is the text after the last slash, even when that slash falls inside the query.
    // For "cam1?token=t1/audio" the query keeps "token=t1/audio" whole while the control becomes
    // "audio".
    const std::vector<Case> cases = {
        {"DESCRIBE rtsp://host:554/live/cam1 RTSP/1.0", "live", "cam1", "cam1", ""},
        {"SETUP rtsp://host/live/cam1/video RTSP/1.0", "live/cam1", "video", "video", ""},
        {"PLAY rtsp://host/live/cam1/ RTSP/1.0", "live/cam1", "", "", ""},
        {"DESCRIBE rtsp://host/live/cam1?token=t1 RTSP/1.0", "live", "cam1", "cam1", "token=t1"},
        {"SETUP rtsp://host/live/cam1?token=t1/audio RTSP/1.0", "live", "cam1", "audio", "token=t1/audio"},
        {"OPTIONS * RTSP/1.0", "", "*", "*", ""},
        {"OPTIONS rtsp://host RTSP/1.0", "", "", "", ""},
    };
    for (const Case& c : cases) {
        auto packet = RtspRequestFramer::parse(c.line + "\r\nCSeq: 7\r\nSession: 0000ABCD\r\n\r\n");
        ASSERT_TRUE(packet) << c.line;
        EXPECT_EQ(c.path, packet->path) << c.line;
        EXPECT_EQ(c.name, packet->streamName) << c.line;
        EXPECT_EQ(c.control, packet->control) << c.line;
        EXPECT_EQ(c.query, packet->query) << c.line;
        EXPECT_EQ("7", packet->cseq);
        EXPECT_EQ("0000ABCD", packet->session);
    }
    // parse returns nothing when the version is not RTSP, and also for a method name of 300
    // characters.
    EXPECT_FALSE(RtspRequestFramer::parse("OPTIONS rtsp://h/a/b HTTP/1.1\r\nCSeq: 1\r\n\r\n")) << "no RTSP version";
    EXPECT_FALSE(RtspRequestFramer::parse(std::string(300, 'M') + " rtsp://h/a/b RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
}

TEST(RtspTransport, ReadsModePortsAndChannels) {
    const RtspTransport tcp = RtspTransport::parse("SETUP x RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
    EXPECT_EQ(RtspTransport::kTcp, tcp.mode);
    EXPECT_EQ(2, tcp.firstChannel);
    EXPECT_EQ(3, tcp.secondChannel);
    // With a single client_port, the RTCP port is taken as the next one: 5000 gives 5001.
    const RtspTransport single = RtspTransport::parse("SETUP x RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000\r\n\r\n");
    EXPECT_EQ(RtspTransport::kUdp, single.mode);
    EXPECT_EQ(5000, single.clientRtpPort);
    EXPECT_EQ(5001, single.clientRtcpPort);
    // Without a Transport header, the mode falls back to UDP and the client port stays 0.
    const RtspTransport none = RtspTransport::parse("SETUP x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(RtspTransport::kUdp, none.mode);
    EXPECT_EQ(0, none.clientRtpPort);
    // The RAW/RAW/UDP profile selects kRaw.
    EXPECT_EQ(RtspTransport::kRaw, RtspTransport::parse("S x RTSP/1.0\r\nTransport: RAW/RAW/UDP;unicast\r\n\r\n").mode);
}

}  // namespace
