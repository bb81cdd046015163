/*
 * Holds the server side of one RTMP session. Chunk streams are made on first use in a map under
 * m_channelMutex. Control messages go on chunk stream 2, and status events go on the data chunk
 * stream derived from the message stream id. The one stream that is played or published is kept in
 * atomics, so a cleanup from another thread takes it exactly once. The statistics record changes
 * under m_nameMutex, but StatisticManager is called outside that lock.
 */
#include "server/rtmpsessions/RTMPConnection.h"

#include "common/Log.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "media/Status.h"
#include "media/Stream.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/SessionRef.h"
#include "rtmp/Channel.h"
#include "rtmp/Packet.h"
#include "rtmp/RtmpContext.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ClientBroadcastStreamWithReplace.h"
#include "streams/PlayServices.h"

#include <cstring>

namespace {

// Any class name other than "Stream" counts as a broadcast, and setStream then static_casts such a
// stream to ClientBroadcastStream.
bool isBroadcast(const Stream* stream) { return std::strcmp(stream->getClassName(), "Stream") != 0; }

}  // namespace

// The statistics records close the session through this callback, which captures the raw session
// pointer. The allocation count rises here and falls in the destructor.
RTMPConnection::RTMPConnection(IoSession* session, RtmpContext* context)
    : m_session(session),
      m_context(context),
      m_clientConnection(std::make_shared<ClientConnection>([session] {
          if (session != nullptr) session->close();
      })) {
    s_allocated.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<int> RTMPConnection::s_allocated{0};

// cleanup runs first, closing the stream and removing the statistics record; only then are the
// channels freed, under their mutex.
RTMPConnection::~RTMPConnection() {
    s_allocated.fetch_sub(1, std::memory_order_relaxed);
    cleanup();
    std::lock_guard<std::mutex> lock(m_channelMutex);
    m_channels.clear();
}

const char* RTMPConnection::clientForLog() const { return m_session ? m_session->getRemoteIpForLog().c_str() : ""; }

// Chunk streams 0 to 3 belong to stream 0 (control and commands). Higher ones give -1 while the
// connection holds no stream.
int RTMPConnection::getStreamIdOfChannel(int channelId) {
    if (channelId < 4) return 0;
    return m_stream.load() != nullptr ? getStreamIdForChannel(channelId) : -1;
}

// Worked: channels 4 to 8 give (0 to 4)/5+1 = 1, and channel 9 gives 5/5+1 = 2. This matches
// getOutputChannelIds: stream 1 uses 4, 5 and 6, and stream 2 uses 9, 10 and 11.
int RTMPConnection::getStreamIdForChannel(int channelId) { return channelId < 4 ? 0 : (channelId - 4) / 5 + 1; }

// The connection takes the packet in every case; without a session it is deleted here.
void RTMPConnection::write(Packet* packet) {
    if (m_session == nullptr) {
        delete packet;
        return;
    }
    m_session->write(packet);
}

// Without a session or a context, the base class's writeSharedMedia does the write.
void RTMPConnection::writeSharedMedia(Header& header, PayloadMessage* message) {
    if (m_session == nullptr || m_context == nullptr) {
        ChannelConnection::writeSharedMedia(header, message);
        return;
    }
    if (m_session->isClosed()) return;  // a closed session drops what it is given
    try {
        // The context's write mutex keeps this session's encoder state consistent while several
        // streams' threads write to it.
        std::lock_guard<std::mutex> lock(m_context->writeMutex());
        RtmpProtocolEncoder::writeSharedMedia(m_session.get(), m_context.get(), header, message->getData(),
                                              message->sharedEncodings());
    } catch (...) {
        // The writer is the stream delivering to every player: only this session may fail.
        logWarn("writing to the session of %s failed; the session is closed", m_session->getRemoteIpForLog().c_str());
        m_session->close();
    }
}

// operator[] inserts an empty slot that is then filled, so each id gets one Channel. The map owns
// it, and the returned pointer stays valid until the destructor clears the map.
Channel* RTMPConnection::getChannel(int channelId) {
    std::lock_guard<std::mutex> lock(m_channelMutex);
    std::unique_ptr<Channel>& channel = m_channels[channelId];
    if (!channel) channel.reset(new Channel(this, channelId));
    return channel.get();
}

// Worked: stream 1 gives data 4, video 5, audio 6; stream 8 gives 39, 40, 41. The outputs are left
// untouched when false is returned.
bool RTMPConnection::getOutputChannelIds(int streamId, int* data, int* video, int* audio) {
    // The one place where a message stream id becomes chunk stream ids.
    if (!isUsableStreamId(streamId)) return false;
    *data = 5 * streamId - 1;
    *video = 5 * streamId;
    *audio = 5 * streamId + 1;
    return true;
}

// The caller owns the returned OutputStream; its three channels stay owned by this connection.
OutputStream* RTMPConnection::createOutputStream(int streamId) {
    int data = 0, video = 0, audio = 0;
    if (!getOutputChannelIds(streamId, &data, &video, &audio)) return nullptr;
    Channel* dataChannel = getChannel(data);
    Channel* videoChannel = getChannel(video);
    Channel* audioChannel = getChannel(audio);
    return new OutputStream(videoChannel, audioChannel, dataChannel);
}

void RTMPConnection::close() {
    if (m_session != nullptr) m_session->close();
}

void RTMPConnection::writeControl(BaseMessage* message) { getChannel(2)->write(message); }

// Worked: the first ack comes at 122880 bytes. If sendBandwidth has set a 64000-byte window by
// then, the next comes at 186880. If several windows pass between calls, each call sends one ack
// and moves the mark by one window, so later calls catch up.
void RTMPConnection::updateBytesRead() {
    const int64_t received = m_session ? m_session->getBytesReceived() : 0;
    if (received < m_nextAckAt) return;
    // The acknowledgement carries the count modulo 2^32, as the protocol's 32-bit field wraps.
    writeControl(new BytesReadMessage(static_cast<int>(static_cast<uint32_t>(received))));
    m_nextAckAt += m_ackWindow;
}

// The new window applies only from the next acknowledgement on, because m_nextAckAt is not reset.
// It always returns true.
bool RTMPConnection::sendBandwidth() {
    writeControl(new ClientBWMessage(kConnectedWindow, 0));
    writeControl(new ServerBWMessage(kConnectedWindow));
    m_ackWindow = kConnectedWindow;
    m_connected = true;
    return true;
}

// The status carries the stream id as its client id, and it is sent only on that stream's data
// chunk stream.
void RTMPConnection::sendStatus(const std::string& code, const std::string& description, const std::string& details,
                                const std::string& level, int streamId) {
    Status status(code);
    status.setDescription(description);
    status.setDetails(details);
    status.setLevel(level);
    status.setClientid(streamId);
    int data = 0, video = 0, audio = 0;
    if (!getOutputChannelIds(streamId, &data, &video, &audio)) {
        logWarn("%s not sent: stream id %d is not one this connection may use", code.c_str(), streamId);
        return;
    }
    getChannel(data)->sendStatus(status);
}

void RTMPConnection::sendFailed(const std::string& description, const std::string& details, int streamId) {
    sendStatus("NetStream.Failed", description, details, "error", streamId);
}

// m_stream is set before m_broadcast. A registered broadcast is also kept in m_publishedHold,
// which replaces the hold on any earlier publish.
std::shared_ptr<ClientBroadcastStream> RTMPConnection::setStream(Stream* stream) {
    auto* broadcast = stream != nullptr && isBroadcast(stream) ? static_cast<ClientBroadcastStream*>(stream) : nullptr;
    m_stream = stream;
    m_broadcast = broadcast;
    if (broadcast == nullptr) return nullptr;
    m_publishedHold = playRegistry().AddClientBroadcastStream(broadcast);
    return m_publishedHold;
}

// The publisher connection and stream id are set before setStream registers the stream, so the
// registry sees a complete stream.
ClientBroadcastStreamWithReplace* RTMPConnection::createReplaceStream(int streamId) {
    auto* stream = new ClientBroadcastStreamWithReplace();
    stream->setPublisherConnection(this);
    stream->setStreamId(streamId);
    setStream(stream);
    return stream;
}

std::string RTMPConnection::getAppName() {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_appName;
}

// Both names are set; later, qualifyName may shorten only m_appName.
void RTMPConnection::setAppName(const std::string& appName) {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    m_appName = appName;
    m_connectedApp = appName;
}

std::string RTMPConnection::getStreamName() {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_streamName;
}

std::string RTMPConnection::getClientId() {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_userInfo.getId();
}

// Worked: connected as "live/x", the name "n" gives "x/n" and m_appName becomes "live". With no
// slash, the name comes back unchanged and m_appName is left alone.
std::string RTMPConnection::qualifyName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    const size_t slash = m_connectedApp.find('/');
    if (slash == std::string::npos) return name;
    m_appName = m_connectedApp.substr(0, slash);
    return m_connectedApp.substr(slash + 1) + "/" + name;
}

// A connection without a session gets a poster that drops its tasks. Otherwise each task runs on
// the session's worker under the same recursive handler mutex that the session's callbacks take.
IPlayConnection::Poster RTMPConnection::poster() {
    if (m_session == nullptr) return [](std::function<void()>) {};
    // The session outlives whatever still holds it (deferred deletion), and runs nothing once it has
    // ended; the connection is deleted only after its session has ended.
    const SessionRef session(m_session);
    return [session](std::function<void()> task) {
        session->runOnWorker([session, task = std::move(task)] {
            std::lock_guard<std::recursive_mutex> lock(session->getHandlerMutex());
            task();
        });
    };
}

// Nothing is done without a session or a handler.
void RTMPConnection::releaseHeldInput() {
    IoSession* session = m_session.get();
    if (session == nullptr || session->getHandler() == nullptr) return;
    ProtocolDecoderOutput output(session, session->getHandler());
    RtmpProtocolDecoder::releaseHeldInput(session, &output);
}

// The old and new records are snapshotted under the lock, and the old one is removed from
// StatisticManager after the lock is released. It is removed only if one had been registered, and
// the new record comes back as a copy.
ClientUserInfo RTMPConnection::updateUserRecord(int type, int liveId) {
    ClientUserInfo previous;
    ClientUserInfo current;
    bool hadRecord = false;
    {
        std::lock_guard<std::mutex> lock(m_nameMutex);
        hadRecord = m_userRegistered;
        previous = m_userInfo;
        m_userInfo.ip = m_session ? m_session->getRemoteIp() : std::string();
        m_userInfo.setConnectTime(LocalDateTime::now());
        m_userInfo.appname = m_appName;
        m_userInfo.livename = m_streamName;
        m_userInfo.type = type;
        m_userInfo.connection = m_clientConnection;
        m_userInfo.liveId = liveId;
        m_userRegistered = true;
        current = m_userInfo;
    }
    if (hadRecord) StatisticManager::getInstance().removeUserInfo(previous);
    return current;
}

// The flag is cleared under the lock, so of two concurrent calls only one removes the record.
void RTMPConnection::forgetUserRecord() {
    ClientUserInfo record;
    bool hadRecord = false;
    {
        std::lock_guard<std::mutex> lock(m_nameMutex);
        hadRecord = m_userRegistered;
        m_userRegistered = false;
        record = m_userInfo;
    }
    if (hadRecord) StatisticManager::getInstance().removeUserInfo(record);
}

void RTMPConnection::playRefusedAfterAll(const std::string& path, const std::string& why) {
    forgetUserRecord();
    logInfo("client %s: its play of %s, answered as played, is refused: %s; it no longer counts as a viewer",
            clientForLog(), path.c_str(), why.c_str());
}

void RTMPConnection::seek(int milliseconds) {
    Stream* stream = getStream();
    if (m_context != nullptr && stream != nullptr) stream->seek(milliseconds);
}

void RTMPConnection::pause(bool pausing, int milliseconds) {
    Stream* stream = getStream();
    if (m_context == nullptr || stream == nullptr) return;
    if (pausing) {
        stream->pause();
    } else {
        stream->resume(milliseconds);
    }
}

void RTMPConnection::unpublish() {
    // The hand-over of the players to the channel's always-on stream comes with the always-on streams;
    // until then the players stay with the stream, which ends when the publisher leaves.
    if (ClientBroadcastStream* broadcast = getBroadcastStream()) logDebug("FCUnpublish %s", broadcast->getKey().c_str());
}

// exchange hands the stream over once, even when cleanup runs concurrently. A broadcast is removed
// through the registry and not deleted here, while a play-side stream is closed and deleted here.
void RTMPConnection::closeStream() {
    Stream* stream = m_stream.exchange(nullptr);
    if (stream == nullptr) return;
    if (ClientBroadcastStream* broadcast = m_broadcast.exchange(nullptr)) {
        // Removes the stream, cleans this connection up once more, closes its session and the stream.
        playRegistry().DelClientBroadcastStream(broadcast, false);
        broadcast->forgetPublisherConnection(this);
        return;
    }
    stream->close();
    delete stream;
}

// A second run finds no stream and no registered record, and does nothing more.
void RTMPConnection::cleanup() {
    m_connected = false;
    closeStream();
    forgetUserRecord();
}

// Only a play-side stream is stopped. The name comes from the play item when there is one, and
// otherwise from the connection's stream name.
void RTMPConnection::endPlayAtStop() {
    Stream* stream = getStream();
    if (stream == nullptr || hasBroadcastStream()) return;
    const PlayItem* item = stream->getPlayItem();
    const std::string name = item != nullptr ? item->name : getStreamName();
    // The engine first, so that nothing it sends follows the notice.
    stream->close();
    sendStatus("NetStream.Play.Stop", "Stopped playing " + name + ".", name, "status", stream->getStreamId());
}

void RTMPConnection::PingReceived(PingMessage*) {
    // The server sends no ping requests of its own, so an answer has no round trip to measure.
    logDebug("a ping response from %s is passed over: the server measures no round trip",
             clientForLog());
}
