// The transfer program's stream transfer from the server's side of its media-frame channel: a
// StreamTransfer task, on one end of a socket pair, reads the records that the input's bytes make (the
// server sends a channel's FLV tag bodies as records), turns their sequence headers, H.264 frames and AAC
// frames into the records it sends back (passed through, or decoded and encoded again as the job's
// profile asks), and ends the connection when the server's side ends. The target reads what comes back
// until then; every record the task sends must read back whole.
//
// Input: a flags byte (bit 0: the job transcodes video to 64x48; bit 1: it transcodes audio to AAC),
// then the bytes the server sends, written before the task reads and followed by the end of the
// server's side.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "common/MediaFrameRecord.h"
#include "fuzz/SentRecords.h"
#include "fuzz/TaskChannel.h"
#include "relay/CameraResolver.h"
#include "relay/RelaySettings.h"
#include "relay/Transfer.h"

namespace {

// The most the server's side writes: within the socket pair's buffer, so the write never waits.
constexpr size_t kMaxInputBytes = 256 * 1024;
constexpr int kPairBufferBytes = 1 << 20;
// A generous bound on the task's work; it ends within moments of the end of its input.
constexpr auto kEndWait = std::chrono::seconds(30);

const char* jobOf(uint8_t flags) {
    static const char* const kJobs[] = {
        R"({"vTransfer":false,"aTransfer":false,"name":"x"})",
        R"({"vTransfer":true,"aTransfer":false,"width":64,"height":48,"frameRate":10,"vBitRate":64000,"gop":10,"name":"x"})",
        R"({"vTransfer":false,"aTransfer":true,"sampleRate":22050,"channel":1,"aBitRate":32000,"name":"x"})",
        (R"({"vTransfer":true,"aTransfer":true,"width":64,"height":48,"frameRate":10,"vBitRate":64000,"gop":10,)"
         R"("sampleRate":22050,"channel":1,"aBitRate":32000,"name":"x"})"),
    };
    return kJobs[flags & 3];
}

// Reads what the task sends until it ends the connection (or ended on an error).
void readBack(int fd, const Transfer& task) {
    MediaFrameRecordReader reader;
    std::vector<uint8_t> chunk(65536);
    const auto limit = std::chrono::steady_clock::now() + kEndWait;
    while (std::chrono::steady_clock::now() < limit) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10) != 1) {
            if (task.state() == Transfer::kError) break;
            continue;
        }
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got == 0) break;
        if (got > 0) fuzzsupport::takeSentRecords(reader, chunk.data(), static_cast<size_t>(got));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UnavailableCameraResolver resolver;
    static const RelayStartupSettings startup;
    // Quiet as the program is: FFmpeg's log off, the codecs' chatter on standard output dropped.
    static FILE* silence = (av_log_set_level(AV_LOG_QUIET), std::freopen("/dev/null", "w", stdout));
    (void)silence;
    if (size < 1 || size - 1 > kMaxInputBytes) return 0;
    int pair[2];
    fuzzsupport::openTaskChannel(pair, kPairBufferBytes);
    if (size > 1 && ::send(pair[0], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) std::abort();
    ::shutdown(pair[0], SHUT_WR);
    {
        Transfer task(TransferTaskType::StreamTransfer, jobOf(data[0]), UniqueSocket(pair[1]), resolver, startup);
        readBack(pair[0], task);
    }
    ::close(pair[0]);
    return 0;
}
