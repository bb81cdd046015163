#pragma once

#include "outputs/ts/ITsSegmentSink.h"
#include "streams/ITsEngine.h"

#include <cstdint>
#include <memory>
#include <string>

class BaseMessage;
class ClientBroadcastStream;
class TsEngineCore;

// The MPEG-TS output of one live stream. pushMessage copies each audio and video payload into the
// input queue of its core (TsEngineCore), whose tasks on the stream task pool mux it and hand the chunks
// to the UDP targets, the HTTP-TS players and the HLS segment writers: the engine has no thread of its
// own, and nothing waits for a player, so a slow one never holds back the others or the stream.
//
// Threads: the client calls are safe from any thread except a consumer's pushMessage. The stream
// unsubscribes the engine before it deletes it; the destructor may run on a network loop and does not
// wait for a mux step in progress (that step holds the core).
class TsEngine : public ITsEngine {
public:
    // `segmentMs`: the segment length; `makeSegmentSink` makes the HLS writers (empty: no HLS).
    TsEngine(ClientBroadcastStream& stream, int64_t segmentMs, TsSegmentSinkMaker makeSegmentSink);
    ~TsEngine() override;
    TsEngine(const TsEngine&) = delete;
    TsEngine& operator=(const TsEngine&) = delete;

    void pushMessage(RTMPMessage* message, int liveId) override;

    void addUdpClient(const std::string& target) override;
    void addHlsClient(const std::string& streamPath) override;
    void removeAllUdpClients() override;
    void removeAllHlsClients() override;
    void addHttpClient(TsClient* client) override;
    void removeHttpClient(TsClient* client) override;
    int udpClientCount() override;
    int hlsClientCount() override;
    int getClientCount() override;

private:
    void queueInput(int type, int64_t timestampMs, BaseMessage* body);

    ClientBroadcastStream& m_stream;
    const std::string m_name;
    bool m_configurationQueued = false;  // pushMessage's thread
    const std::shared_ptr<TsEngineCore> m_core;
};
