// Feeds arbitrary bytes from the other side of a media-frame channel to its readers: the transfer
// program's buffer reader (split into two reads) with every record's body through the AVC body readers,
// and the media server's socket reader over a socket pair, each record made into the message a
// pulled channel or transcoded output would publish on its job timeline, or, for a source-failure or
// stop record, into the reason its log line would show.
#include "common/MediaFrameRecord.h"
#include "media/AvcNalUnits.h"
#include "media/Message.h"
#include "streams/JobTimeline.h"
#include "streams/MediaFrameSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

void readAsTransferProgram(const uint8_t* data, size_t size) {
    MediaFrameRecordReader reader;
    const size_t split = size == 0 ? 0 : data[0] % (size + 1);
    MediaFrameRecord record;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    for (const auto& piece : {std::make_pair(data, split), std::make_pair(data + split, size - split)}) {
        reader.feed(piece.first, piece.second);
        while (reader.next(record) == MediaFrameRecordReader::Result::Record) {
            (void)isAvcBody(record.body);
            if (avcPacketType(record.body) == 1 && record.body.size() >= avc::kBodyHeaderBytes) {
                AvcNalUnits units(record.body.data() + avc::kBodyHeaderBytes, record.body.size() - avc::kBodyHeaderBytes);
                const uint8_t* unit = nullptr;
                size_t length = 0;
                while (units.next(unit, length)) {
                }
            }
            if (avcPacketType(record.body) == 0) (void)readAvcSequenceHeader(record.body, sps, pps);
        }
    }
}

void readAsMediaServer(const uint8_t* data, size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    const int bufferSize = 1 << 17;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    if (size > 0) (void)::send(pair[0], data, size, MSG_NOSIGNAL);
    ::shutdown(pair[0], SHUT_WR);
    JobTimeline timeline;
    timeline.newConnection();
    MediaFrameRecord record;
    // Everything is in the socket and the writer has shut down: the reader never waits for more.
    MediaFrameSocketReader reader(1000, 0);
    while (reader.read(pair[1], record, 0) == MediaFrameRead::kRecord) {
        if (record.type == kMediaFrameSourceFailed || record.type == kMediaFrameProgramStops) {
            (void)sourceFailureReason(record);
        }
        std::unique_ptr<BaseMessage> message = mediaMessageOf(record, timeline.place(record.timestamp));
        if (message) (void)message->getTimestamp();
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 15)) return 0;  // within one socket buffer, so the writer never waits for the reader
    readAsTransferProgram(data, size);
    readAsMediaServer(data, size);
    return 0;
}
