#pragma once

#include <cstdint>
#include <string>

#include "media/IConsumer.h"
#include "media/VideoFrameDropper.h"
#include "streams/LiveVideoShedding.h"
#include "server/stats/ClientUserInfo.h"
#include "server/stats/UserActiver.h"

class ClientBroadcastStream;
class IoSession;
class PayloadMessage;
class StatisticManager;

// One HTTP-FLV player of a live stream: writes the stream's messages into the player's HTTP session as
// FLV tags with timestamps that start at 0. Each tag body (with its trailing previous-tag size) is
// encoded once per message and shared by every player's send queue; a player only adds its own 11-byte
// tag header, since the timestamp is its own.
//
// It never waits: it runs on the stream's delivery line, which serves every consumer of the stream.
// A player whose send queue holds more than half of http_buffer_size loses video until its queue is
// below a quarter of it and a key frame comes (LiveVideoShedding); audio and data still go, so a player
// that reads nothing at all reaches the queue limits and its session is cut.
//
// Threads: writeStart on the request's thread before the engine is subscribed; pushMessage on the
// stream's delivery line (or the subscribing thread for the cached messages); the stream serialises
// them. The owner unsubscribes the engine before deleting it.
class FlvOverHttpPlayEngine : public IConsumer, public UserActiver {
public:
    // The key of the shared FLV encoding among a message's shared encodings.
    static constexpr uint64_t kSharedFormKey = uint64_t{'F'} << 56;

    // The session is not owned and outlives the engine (sessions go to deferred deletion). The client's
    // activity refreshes its record in `statistics` (tests), by default in the process-wide list.
    FlvOverHttpPlayEngine(IoSession* session, const ClientUserInfo& record, StatisticManager* statistics = nullptr);

    const char* getClassName() const override { return "FlvOverHttpPlayEngine"; }
    const ClientUserInfo& record() const { return m_record; }

    // The FLV header with the flags of the tracks the stream has, then its decoder configurations as
    // tags at time 0 (video first).
    void writeStart(ClientBroadcastStream& stream);
    void pushMessage(RTMPMessage* message, int liveId) override;

private:
    // Whether the video message goes to this player now.
    bool videoPasses(RTMPMessage* message);
    void writeTag(PayloadMessage& body, int type, uint32_t time);

    IoSession* const m_session;
    const ClientUserInfo m_record;
    // Starts refusing video until a key frame, so that the player's first picture is a whole one.
    VideoFrameDropper m_dropper;
    LiveVideoShedding m_shedding;
    bool m_baseSet = false;
    uint32_t m_baseTime = 0;  // the timestamp of the first message written
};
