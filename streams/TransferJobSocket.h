#pragma once

#include "common/CommandFrameSocket.h"
#include "streams/MediaFrameSocket.h"

#include <memory>
#include <string>
#include <vector>

// The connection of one media job ("PullStream", "StreamTransfer") to the transfer program. Several
// threads share it through a std::shared_ptr: any of them may end the connection with shutDown, which
// wakes a blocked send or read at once, and the descriptor is closed exactly once, when the last
// holder lets go, so no thread ever uses a closed (or reused) descriptor.
class TransferJobSocket {
public:
    // Connects to ip:port and sends the job (command and body frames, no key); null when the connect or
    // the send fails (`sendFailed` tells which). The send and receive time-outs are `ioTimeoutMs`.
    static std::shared_ptr<TransferJobSocket> open(const std::string& ip, int port, const std::string& command,
                                                   const std::string& body, int ioTimeoutMs, bool& sendFailed);

    // Blocking; false when the connection failed or was shut down.
    [[nodiscard]] bool sendAll(const std::string& bytes);
    [[nodiscard]] bool sendAll(const std::vector<uint8_t>& bytes);
    MediaFrameRead readRecord(MediaFrameRecord& out);
    // Ends the connection for every holder; safe from any thread, any number of times.
    void shutDown();

private:
    CommandFrameSocket socket_;
};
