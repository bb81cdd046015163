#pragma once

#include <cstdint>

// The timeline of the frames a job connection of the transfer program returns. Each connection starts
// its own clock (the transfer program counts from its first frame), so every new connection is placed
// right after what the stream published last: its players go on from there instead of waiting until
// the new clock has caught up with the old one. Within a connection a record keeps its spacing, also one
// that comes behind the last (a late picture): the stream it is published to raises its decoding time and
// keeps its presentation time (ClientBroadcastStream::pushMessage). One thread (the connection's reader)
// uses an object.
class JobTimeline {
public:
    // The next record belongs to a new connection.
    void newConnection() { m_started = false; }
    // The published time of a record's timestamp.
    int32_t place(int32_t timestamp);

private:
    bool m_started = false;  // the connection has had its first record
    int64_t m_base = 0;      // the first timestamp of the connection
    int64_t m_origin = 0;    // where the connection's first record is placed
    int64_t m_last = -1;     // the latest published time, -1 before the first record
};
