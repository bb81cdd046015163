/*
 * Routes one player's messages onto its RTMP connection: status goes to the data channel, an
 * envelope's audio, video or data body goes to the matching channel through a shared write, and a
 * user-control ping is copied onto the control path. The one-argument push only works out the send
 * time and hands off to the two-argument one. A chunk-size message goes out once, before the first
 * envelope.
 */
#include "streams/ConnectionConsumer.h"

#include "common/Log.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "media/MessageTypes.h"
#include "media/RTMPMessage.h"
#include "media/StatusMessage.h"
#include "rtmp/Channel.h"
#include "streams/IRtmpConnection.h"

// With a null connection all three channels stay null, and pushMessage returns before it touches
// them.
ConnectionConsumer::ConnectionConsumer(IRtmpConnection* connection, int videoChannelId, int audioChannelId,
                                       int dataChannelId)
    : m_video(connection ? connection->getChannel(videoChannelId) : nullptr),
      m_audio(connection ? connection->getChannel(audioChannelId) : nullptr),
      m_data(connection ? connection->getChannel(dataChannelId) : nullptr),
      m_connection(connection) {}

void ConnectionConsumer::pushMessage(BaseMessage* message) {
    // Only an envelope has a body to take a time from. For null or any other kind the time is 0.
    BaseMessage* body = message != nullptr && message->kind() == MessageKind::kEnvelope
                            ? static_cast<RTMPMessage*>(message)->getBody()
                            : nullptr;
    pushMessage(message, body != nullptr ? body->getTimestamp() : 0);
}

void ConnectionConsumer::pushMessage(BaseMessage* message, int timestamp) {
    if (message == nullptr || m_connection == nullptr || message->kind() == MessageKind::kReset) return;
    if (message->kind() == MessageKind::kStatus) {
        Status* status = static_cast<StatusMessage*>(message)->getStatus();
        if (status != nullptr) m_data->sendStatus(*status);
        return;
    }
    if (message->kind() != MessageKind::kEnvelope) return;
    // This runs before the body is checked, so an envelope with no body still triggers it. The
    // flag limits it to one send per consumer.
    if (!m_chunkSizeSent) {
        // Everything that follows on this connection is chunked at this size by the encoder.
        m_connection->getChannel(2)->write(new ChunkSizeMessage(m_chunkSize));
        m_chunkSizeSent = true;
    }
    BaseMessage* body = static_cast<RTMPMessage*>(message)->getBody();
    if (body == nullptr) return;
    const int type = body->getDataType();
    switch (type) {
    case MessageType::kUserControl: {
        // The copy, not the caller's body, gets time 0 and is handed to the connection.
        PingMessage* ping = new PingMessage(*static_cast<PingMessage*>(body));
        ping->setTimestamp(0);
        m_connection->writeControlMessage(ping);
        break;
    }
    case MessageType::kAudio:
    case MessageType::kVideo:
    case MessageType::kData: {
        // The stream's one copy of the message is sent as it is: its encoding is shared by every player.
        Channel* channel = type == MessageType::kAudio ? m_audio : type == MessageType::kVideo ? m_video : m_data;
        channel->writeShared(static_cast<PayloadMessage*>(body), timestamp);
        break;
    }
    default:
        // Acknowledgements, AMF3 data and the like belong to the publisher's connection, not a player's.
        logDebug("a player's stream passes over a message of type %d: players get audio, video, data and "
                 "stream control", type);
        break;
    }
}
