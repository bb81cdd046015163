#pragma once

#include "common/CommandFrameSocket.h"
#include "streams/MediaFrameSocket.h"
#include "streams/PeerSend.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The connection of one media job ("PullStream", "StreamTransfer") to the transfer program. Opening it
// blocks up to the job time-out, so it runs as a job on the stream peers' pool (StreamPeerJobs); after
// that the steps of the stream that owns it read and send without waiting: records that have not come
// and bytes the socket does not take yet wait for the next step, and a peer silent, or not reading, for
// the job time-out ends the connection as the blocking reads and sends did. One owner at a time; the
// descriptor is closed with the object.
class TransferJobSocket {
public:
    // What an attempt to open the connection gave: the connection, or null and whether it was the job's
    // send that failed (otherwise the connect did).
    struct Opened {
        std::unique_ptr<TransferJobSocket> connection;
        bool sendFailed = false;
    };

    // Connects to ip:port and sends the job (command and body frames, no key), blocking; the connect and
    // that send each give up after `ioTimeoutMs`, which stays the connection's time-out.
    static Opened open(const std::string& ip, int port, const std::string& command, const std::string& body,
                       int ioTimeoutMs);

    // The next record, kPending while none is whole; see MediaFrameSocketReader.
    MediaFrameRead readRecord(MediaFrameRecord& out, int64_t nowMs) { return m_reader.read(m_socket.fd(), out, nowMs); }
    // Whether a failed read failed because the transfer program sent nothing for the time-out.
    bool fellSilent() const { return m_reader.fellSilent(); }
    // Whether the last bytes handed to send have gone.
    bool sent() const { return m_send.empty(); }
    // Hands over bytes and sends what the socket takes now; see PeerSend.
    PeerSend::Result send(const std::vector<uint8_t>& bytes, int64_t nowMs);
    // Sends more of what waits.
    PeerSend::Result sendWaiting(int64_t nowMs) { return m_send.send(m_socket.fd(), nowMs); }

private:
    TransferJobSocket(int ioTimeoutMs, int64_t nowMs) : m_reader(ioTimeoutMs, nowMs), m_send(ioTimeoutMs) {}

    CommandFrameSocket m_socket;
    MediaFrameSocketReader m_reader;
    PeerSend m_send;
};
