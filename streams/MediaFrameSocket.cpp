/*
 * Reads records from a socket without waiting: read first asks its record reader for a record from
 * bytes already fed, and otherwise takes up to 16 KiB with MSG_DONTWAIT, feeds them and tries
 * again. It answers kPending while nothing is waiting and the peer sent bytes within the time-out.
 * m_unread counts bytes received but not yet returned in records, so failedPart can name the part
 * of the record that was cut off.
 */
#include "streams/MediaFrameSocket.h"

#include "media/MediaMessages.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

// Bytes taken from the socket at a time: a few pieces make a key frame, without a large buffer per
// connection.
constexpr size_t kReadPiece = 16 * 1024;

}  // namespace

MediaFrameRead MediaFrameSocketReader::read(int socket, MediaFrameRecord& out, int64_t nowMs) {
    for (;;) {
        switch (m_records.next(out)) {
            case MediaFrameRecordReader::Result::Record:
                // With 30 unread bytes and a 12-byte body, 30 - 21 leaves 9 bytes of the next
                // record.
                m_unread -= kMediaFrameRecordHeaderBytes + out.body.size();
                return MediaFrameRead::kRecord;
            case MediaFrameRecordReader::Result::Refused:
                return MediaFrameRead::kLengthFailed;
            case MediaFrameRecordReader::Result::NeedMore:
                break;
        }
        uint8_t piece[kReadPiece];
        const ssize_t got = ::recv(socket, piece, sizeof(piece), MSG_DONTWAIT);
        if (got > 0) {
            m_records.feed(piece, static_cast<size_t>(got));
            m_unread += static_cast<size_t>(got);
            // The time-out runs from the last byte received, not from the last whole record.
            m_lastByteMs = nowMs;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // With a 10000 ms time-out, a last byte at 5000 and now 12000, 7000 ms have passed:
            // still pending.
            if (nowMs - m_lastByteMs < m_timeoutMs) return MediaFrameRead::kPending;
            m_fellSilent = true;
        }
        // A return of 0 means the peer closed the connection.
        return failedPart();  // ended by the peer, failed, or silent for the time-out
    }
}

MediaFrameRead MediaFrameSocketReader::failedPart() const {
    // Unread bytes belong to the record in progress: 0 to 3 end within the timestamp, 4 before the
    // type, 5 to 8 within the length, 9 or more within the body.
    if (m_unread < 4) return MediaFrameRead::kTimestampFailed;
    if (m_unread < 5) return MediaFrameRead::kTypeFailed;
    if (m_unread < static_cast<size_t>(kMediaFrameRecordHeaderBytes)) return MediaFrameRead::kLengthFailed;
    return MediaFrameRead::kDataFailed;
}

const char* mediaFrameReadError(MediaFrameRead result) {
    switch (result) {
        case MediaFrameRead::kTimestampFailed: return "read timestamp error";
        case MediaFrameRead::kTypeFailed: return "read type error";
        case MediaFrameRead::kLengthFailed: return "read data length error";
        case MediaFrameRead::kDataFailed: return "read data error";
        default: return "";
    }
}

std::unique_ptr<BaseMessage> mediaMessageOf(const MediaFrameRecord& record, int32_t timestamp) {
    std::unique_ptr<BaseMessage> message;
    const int length = static_cast<int>(record.body.size());
    if (record.type == kMediaFrameVideo) {
        message = std::make_unique<VideoMessage>(record.body.data(), length);
    } else if (record.type == kMediaFrameAudio) {
        message = std::make_unique<AudioMessage>(record.body.data(), length);
    } else {
        return nullptr;
    }
    message->setTimestamp(timestamp);
    return message;
}
