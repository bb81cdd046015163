/*
 * Feeds each stream message to the RTP sender on the engine's continuous timeline, after the video
 * shedding check. The given output is wrapped in CountingOutput, which adds the keep-alive
 * requests.
 */
#include "outputs/rtsp/RtspPlayEngine.h"

#include <exception>

#include "common/Log.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"

RtspPlayEngine::RtspPlayEngine(IoSession* session, std::unique_ptr<RtpOutput> output, const RtpMediaSetup& setup,
                               std::string keepAlive, const std::string& player)
    : m_session(session), m_keepAlive(std::move(keepAlive)), m_output(*this, std::move(output)), m_sender(setup, m_output) {
    const std::string named = "RTSP player " + player;
    m_shedding.setPlayer(named);
    m_session->setReaderForLog(named);
}

void RtspPlayEngine::pushMessage(RTMPMessage* message, int liveId) {
    if (m_session->isClosed()) return;
    try {
        touch();
        // One continuous timeline, also when the engine is handed to another stream of the channel.
        IConsumer::pushMessage(message, liveId);
        BaseMessage* body = message != nullptr ? message->getBody() : nullptr;
        // Only video goes through shedding, judged against the session's write queue; audio and
        // every other kind always reach the sender.
        if (body != nullptr && body->kind() == MessageKind::kVideo &&
            !m_shedding.passes(*static_cast<VideoMessage*>(body), LiveVideoShedding::queueOf(*m_session))) {
            return;
        }
        m_sender.send(message, timelineTimestamp());
    } catch (const std::exception& error) {
        // The stream's delivery line serves every player: only this one may fail.
        logError("RTSP play to %s failed (%s); the session is closed", m_session->getRemoteIpForLog().c_str(),
                 error.what());
        m_session->close();
    }
}

void RtspPlayEngine::CountingOutput::sendRtp(TrackKind track, const uint8_t* packet, int length) {
    // The count is raised before the check, so the keep-alive is queued just ahead of every 100th
    // RTP packet. An empty keep-alive text turns off both counting and sending.
    if (!m_engine.m_keepAlive.empty() && ++m_count >= kKeepAlivePackets) {
        m_count = 0;
        auto* request = new IoBuffer(static_cast<int>(m_engine.m_keepAlive.size()));
        request->putString(m_engine.m_keepAlive);
        // The request is queued with the session's default timing, unlike the merged writes of
        // interleaved media.
        m_engine.m_session->enqueueWrite(request);
    }
    m_inner->sendRtp(track, packet, length);
}
