#pragma once

#include "common/MediaFrameRecord.h"

#include <memory>

class BaseMessage;

// Media-frame records on a job connection of the transfer program ("PullStream", "StreamTransfer"), read
// from a blocking socket, and the messages they stand for. Other record types are read whole and skipped
// by the callers.

// The outcome of reading one record from a socket; each failed part names the reader's log line.
enum class MediaFrameRead { kRecord, kTimestampFailed, kTypeFailed, kLengthFailed, kDataFailed };

// One record from a blocking socket (the socket's receive time-out ends a stalled peer): each part is
// read whole before the next. A length above the limit is kLengthFailed. Any result but kRecord ends the
// connection.
MediaFrameRead readMediaFrameRecord(int socket, MediaFrameRecord& out);

// The reader's log line for a failed part ("read timestamp error", ...); "" for kRecord.
const char* mediaFrameReadError(MediaFrameRead result);

// The audio or video message a record stands for, with the given timestamp; null for other types.
std::unique_ptr<BaseMessage> mediaMessageOf(const MediaFrameRecord& record, int32_t timestamp);
