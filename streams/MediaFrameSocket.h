#pragma once

#include "common/MediaFrameRecord.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class BaseMessage;

// Media-frame records on a job connection of the transfer program ("PullStream", "StreamTransfer"), read
// without waiting by the steps of the stream that owns the connection, and the messages they stand for.
// Other record types are read whole and skipped by the callers.

// The outcome of reading one record: a record, none whole yet, or the failed part, which names the
// reader's log line.
enum class MediaFrameRead { kRecord, kPending, kTimestampFailed, kTypeFailed, kLengthFailed, kDataFailed };

// Cuts records out of what a connection has received, taking from the socket only what is there (it never
// waits). The connection has failed when the peer ends it, sends a length above the limit, or sends
// nothing for the time-out, as a blocking read with that receive time-out would have failed; the result
// then names the part of the record that was being read. Any failure ends the connection. One thread at
// a time.
class MediaFrameSocketReader {
public:
    // `nowMs`: when the connection was made, from which the peer's first silence counts.
    MediaFrameSocketReader(int timeoutMs, int64_t nowMs) : m_timeoutMs(timeoutMs), m_lastByteMs(nowMs) {}

    MediaFrameRead read(int socket, MediaFrameRecord& out, int64_t nowMs);
    // Whether the connection failed because the peer sent nothing for the time-out.
    bool fellSilent() const { return m_fellSilent; }

private:
    // The part of the record begun that a connection ending now would have been reading.
    MediaFrameRead failedPart() const;

    int m_timeoutMs;
    int64_t m_lastByteMs;
    MediaFrameRecordReader m_records;
    size_t m_unread = 0;  // bytes received and not handed out in a record: the record begun
    bool m_fellSilent = false;
};

// The reader's log line for a failed part ("read timestamp error", ...); "" for kRecord and kPending.
const char* mediaFrameReadError(MediaFrameRead result);

// The audio or video message a record stands for, with the given timestamp; null for other types.
std::unique_ptr<BaseMessage> mediaMessageOf(const MediaFrameRecord& record, int32_t timestamp);
