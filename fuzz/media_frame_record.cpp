// Feeds arbitrary bytes from the transfer program's side of a media job connection to the readers of
// pulled channels and transcoded outputs: the record parser over a buffer, and the blocking socket
// reader over a socket pair, each record made into the message a stream would publish on the job
// timeline.
#include "media/Message.h"
#include "streams/JobTimeline.h"
#include "streams/MediaFrameRecord.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void publish(const MediaFrameRecord& record, JobTimeline& timeline) {
    std::unique_ptr<BaseMessage> message = mediaMessageOf(record, timeline.place(record.timestamp));
    if (message) (void)message->getTimestamp();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 15)) return 0;  // within one socket buffer, so the writer never waits for the reader
    JobTimeline timeline;
    timeline.newConnection();
    size_t offset = 0;
    MediaFrameRecord record;
    size_t consumed = 0;
    while (parseMediaFrameRecord(data + offset, size - offset, record, consumed) == MediaFrameRead::kRecord) {
        publish(record, timeline);
        offset += consumed;
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    const int bufferSize = 1 << 17;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    if (size > 0) (void)::send(pair[0], data, size, MSG_NOSIGNAL);
    ::shutdown(pair[0], SHUT_WR);
    timeline.newConnection();
    while (readMediaFrameRecord(pair[1], record) == MediaFrameRead::kRecord) publish(record, timeline);
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
