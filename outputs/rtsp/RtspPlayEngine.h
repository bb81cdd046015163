#pragma once

#include <memory>
#include <string>

#include "media/IConsumer.h"
#include "outputs/rtsp/RtpMessageSender.h"
#include "outputs/rtsp/RtpOutput.h"
#include "server/stats/UserActiver.h"
#include "streams/LiveVideoShedding.h"

class IoSession;

// One RTSP player of a stream: sends the set-up tracks as RTP, interleaved in the RTSP connection or
// over UDP. Over UDP it also sends the connection's keep-alive request after every 100 packets, as
// players that watch their control connection expect traffic there. A player whose connection holds
// more than half of max_buffer_size loses video until its queue is below a quarter of it and a key frame
// comes (LiveVideoShedding); its audio goes on.
//
// Threads: pushMessage on the stream's delivery line (or the subscribing thread for the cached
// messages). The owner takes it off its stream before deleting it.
class RtspPlayEngine : public IConsumer, public UserActiver {
public:
    static constexpr int kKeepAlivePackets = 100;

    // `output` is owned. `keepAlive` is the request text sent over UDP every kKeepAlivePackets packets
    // ("" for none); the session is not owned and outlives the engine. `player` names the player and its
    // stream in the log ("192.0.2.7 of live/hd").
    RtspPlayEngine(IoSession* session, std::unique_ptr<RtpOutput> output, const RtpMediaSetup& setup,
                   std::string keepAlive, const std::string& player);

    const char* getClassName() const override { return "RtspPlayEngine"; }
    void pushMessage(RTMPMessage* message, int liveId) override;
    // The media has ended (a file played to its end): each track says goodbye. Only once the stream
    // delivers nothing more to this engine.
    void sendBye() { m_sender.sendBye(); }

private:
    // Counts the packets of the UDP output and sends the keep-alive when due.
    class CountingOutput : public RtpOutput {
    public:
        CountingOutput(RtspPlayEngine& engine, std::unique_ptr<RtpOutput> inner) : m_engine(engine), m_inner(std::move(inner)) {}
        void beginMessage(int payloadBytes) override { m_inner->beginMessage(payloadBytes); }
        void endMessage() override { m_inner->endMessage(); }
        void sendRtp(TrackKind track, const uint8_t* packet, int length) override;
        void sendRtcp(TrackKind track, const uint8_t* packet, int length) override { m_inner->sendRtcp(track, packet, length); }

    private:
        RtspPlayEngine& m_engine;
        std::unique_ptr<RtpOutput> m_inner;
        int m_count = 0;
    };

    IoSession* const m_session;
    const std::string m_keepAlive;
    CountingOutput m_output;
    RtpMessageSender m_sender;
    LiveVideoShedding m_shedding;
};
