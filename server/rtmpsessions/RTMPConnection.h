#pragma once

#include "media/IPlayEngine.h"
#include "netlib/BaseObject.h"
#include "common/OwnedCount.h"
#include "netlib/SessionRef.h"
#include "rtmp/RtmpContext.h"
#include "rtmp/ChannelConnection.h"
#include "server/stats/ClientUserInfo.h"
#include "server/stats/UserActiver.h"
#include "streams/IPlayConnection.h"
#include "streams/IRtmpConnection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class BaseMessage;
class Channel;
class ClientBroadcastStream;
class ClientBroadcastStreamWithReplace;
class IoSession;
class LiveInfo;
class OutputStream;
class Packet;
class PingMessage;
class PlayItem;
class RtmpContext;
class Stream;

// The server's state for one RTMP session: its chunk streams, the one stream it publishes or plays, the
// acknowledgement bookkeeping, the application and stream names and the client's statistics record.
//
// Chunk streams: 2 carries protocol control, 3 the client's commands and their replies; stream id s
// uses 5s - 1 for data and status events, 5s for video and 5s + 1 for audio. Message stream ids come
// from the client: createStream always answers kStreamId, but nginx's RTMP relay plays and publishes on
// id 1 whatever the answer was, so after createStream any id from 1 to kMaxStreamId is taken and
// answered on (the chunk stream ids stay below 5 * kMaxStreamId + 2); play and publish on any other id
// are refused. A connection still holds one stream at a time, on one message stream id.
//
// Threads: the session's own callbacks (under its event lock) do everything, except that the stream
// registry may run cleanup and close from another session's thread (a replacing publish, an
// administrator's delete) and the streams' threads write to the chunk streams. cleanup hands each part
// of the state over exactly once, so it may run twice and concurrently with the session's own end.
// Whatever uses the connection from another thread holds it (RtmpConnectionRef). The session holds it
// until it ends (sessionLetsGo); whichever of them lets go last frees it, at once; the connection holds
// its session and codec state in turn.
class RTMPConnection : public BaseObject, public ChannelConnection, public IRtmpConnection, public IPlayConnection {
public:
    static constexpr int kStreamId = 2;
    static constexpr int kMaxStreamId = 8;
    static constexpr int kInitialAckWindow = 122880;
    static constexpr int kConnectedWindow = 64000;

    RTMPConnection(IoSession* session, RtmpContext* context);
    ~RTMPConnection() override;
    RTMPConnection(const RTMPConnection&) = delete;
    RTMPConnection& operator=(const RTMPConnection&) = delete;
    const char* getClassName() const override { return "RTMPConnection"; }
    // The connections allocated now in the process. Any thread.
    static int allocatedCount() { return s_allocated.load(std::memory_order_relaxed); }

    // ChannelConnection
    int getStreamIdOfChannel(int channelId) override;
    int getStreamIdForChannel(int channelId) override;
    void write(Packet* packet) override;
    // Queues the session's own first header in front of the message's shared chunks (see
    // RtmpProtocolEncoder::writeSharedMedia). A failure closes this session only.
    void writeSharedMedia(Header& header, PayloadMessage* message) override;
    // IRtmpConnection
    Channel* getChannel(int channelId) override;
    void writeControlMessage(BaseMessage* message) override { writeControl(message); }
    bool getOutputChannelIds(int streamId, int* data, int* video, int* audio) override;
    void cleanup() override;
    void close() override;
    void retain() override { m_holders.retain(); }
    void release() override {
        if (m_holders.release()) delete this;
    }
    bool isHeld() const override { return m_holders.held(); }
    // The session has ended and lets go of its connection (once): from here on the last holder frees it,
    // and nobody may use it without an RtmpConnectionRef.
    void sessionLetsGo() {
        if (m_holders.ownerLetsGo()) delete this;
    }
    // IPlayConnection
    IRtmpConnection* getRtmpConnection() override { return this; }
    std::string getAppName() override;
    IoSession* getSession() override { return m_session.get(); }
    std::string getClientId() override;
    Poster poster() override;
    void playRefusedAfterAll(const std::string& path, const std::string& why) override;

    // Takes the message and writes it on chunk stream 2.
    void writeControl(BaseMessage* message);
    // Sends an acknowledgement once another window of bytes has been received.
    void updateBytesRead();
    // The acceptance of a connect: peer bandwidth and window size, then connected.
    bool sendBandwidth();
    // createStream: the client may now use the message stream ids 1 to kMaxStreamId.
    void markStreamCreated() { m_streamCreated = true; }
    // Whether streamId is a message stream id this client may use: createStream was called and the id is
    // from 1 to kMaxStreamId.
    bool isUsableStreamId(int streamId) const {
        return m_streamCreated.load() && streamId >= 1 && streamId <= kMaxStreamId;
    }
    // Null for a stream id the client may not use.
    OutputStream* createOutputStream(int streamId);
    // Dropped (with a warning) for a stream id the client may not use.
    void sendStatus(const std::string& code, const std::string& description, const std::string& details,
                    const std::string& level, int streamId);
    void sendFailed(const std::string& description, const std::string& details, int streamId);

    // The connection's stream (play-side or published), null when none.
    Stream* getStream() const { return m_stream.load(); }
    // The stream the connection publishes, null when it publishes none (told apart once, when the
    // stream is set, not for each message).
    ClientBroadcastStream* getBroadcastStream() const { return m_broadcast.load(); }
    bool hasBroadcastStream() const { return getBroadcastStream() != nullptr; }
    Stream* getStreamByChannelId(int channelId) const { return channelId < 4 ? nullptr : getStream(); }
    // Makes it the connection's stream; a broadcast stream is also registered, and the registry's
    // reference to it returned (null for another stream).
    std::shared_ptr<ClientBroadcastStream> setStream(Stream* stream);
    ClientBroadcastStreamWithReplace* createReplaceStream(int streamId);
    std::string getStreamName();
    RtmpContext* getContext() const { return m_context.get(); }

    void seek(int milliseconds);
    void pause(bool pausing, int milliseconds);
    // The players of the published stream move to the channel's always-on stream.
    void unpublish();
    // The server stops: a player's play ends and it is told so with "NetStream.Play.Stop", as at the end
    // of a file, which players take for the end of the stream. Nothing for a publisher. On the session's
    // own callbacks, or under its handler lock.
    void endPlayAtStop();
    void closeStream();
    void PingReceived(PingMessage* ping);

    // Publishing: `publishLock` (the handler's, one for every connection of the port) is held from a
    // publish's look-up in the stream registry to its registration, so that two publishes of one name
    // never race, and never across a file-system call. A channel's publish is answered at once: its data
    // folder is built from the names alone, and the stream's outputs make their folders on the disk
    // threads. In folder mode the application's folder is looked for on the disk threads
    // (DiskWriterPool::calls): the connection holds its input (RtmpContext::inputHeld) until the answer,
    // with which the publish goes on, on the session's loop. On the session's own callbacks.
    void Publish(const std::string& streamName, std::mutex& publishLock);
    // Tells, on the session's own callbacks, how a play that was answered later ended (PlayOutcome: also
    // when it was withdrawn, its play-side stream closed or replaced meanwhile); never called when the
    // session ends first.
    using PlayReply = std::function<void(RTMPConnection& connection, PlayOutcome outcome)>;
    // `startMs`: the play command's start, milliseconds into a file or time-shift hour (0 or less: none).
    // Three things may take seconds and are waited for holding no thread: the look-up of the file in a
    // VOD application named as the connection's (a call on the disk threads, named by the application's
    // folder, which comes before the channels as it always has), the sign-on service's check of the
    // token of a channel or VOD application with single sign-on (a job of the blocking pool), and the
    // channel's stream made on demand (PlayEngine). The play then answers kLater: until `reply` is
    // told, on the session's worker, the connection holds its input (RtmpContext::inputHeld): what the
    // session sends after the play is kept undecoded, as received bytes, and once there are
    // RtmpProtocolDecoder::kMaxHeldInput of them the session is not read, so that its commands are
    // handled in order. A play whose check the pool's full queue refuses is refused.
    PlayStart Play(const std::string& playName, int startMs, PlayReply reply);
    // After the answer to a play that waited: what the session sent meanwhile is handled, and it is read
    // again (unless a held command is a play that waits in its turn). On the session's own callbacks.
    void releaseHeldInput();

    // The session has ended: its statistics records can no longer close it.
    void sessionEnded() { m_clientConnection->sessionEnded(); }
    // Keeps the publisher's statistics record fresh while it publishes (at most once a minute); only
    // on the session's own callbacks.
    void touchPublisher() { m_publisherActivity.touch(); }

    bool isConnected() const { return m_connected.load(); }
    void setAppName(const std::string& appName);
    // Whether this connection passed the encoder login; publishing needs it when logins are required.
    bool isLoggedIn() const { return m_loggedIn.load(); }
    void setLoggedIn(bool loggedIn) { m_loggedIn = loggedIn; }

private:
    // The client's address as log lines write it; "" for a connection without a session.
    const char* clientForLog() const;
    // Moves a path-like application name's rest in front of the stream name ("app/x" + "n" -> "app" and
    // "x/n"); the connection keeps the shorter application name. Every play and publish takes the rest
    // from the application as connected, so that a second one on the connection finds the same folder.
    std::string qualifyName(const std::string& name);
    // Fills the statistics record for a new publish or play (removing the previous one) and returns it.
    ClientUserInfo updateUserRecord(int type, int liveId);
    // The client's record leaves the user statistics, when it is there.
    void forgetUserRecord();
    // What a play name resolves to: refused (logged), playable, or playable once the sign-on service
    // accepts the token (`signOn` then names what asked, for the refusal's log line).
    enum class Resolution { kRefused, kPlayable, kNeedsSignOn };
    struct SignOn {
        std::string what;  // "vod app x", "channel a/b"
        const char* file = "";
    };
    // `path`: the VOD file vodFileOf found, "" for none.
    Resolution resolvePlayItem(const std::string& app, const std::string& name, const std::string& token,
                               const std::string& path, PlayItem* item, SignOn* signOn);
    // The play once the VOD file is known (`vodFile`, "" for none): resolved, then checked or started.
    PlayStart playResolved(const std::string& app, const std::string& name, const std::string& token,
                           const std::string& vodFile, int startMs, int streamId, PlayReply reply);
    // Looks for the VOD file on the disk threads (the call named by the application's `folder`) and
    // goes on with playResolved on the session's loop; kLater, or kRefused when no disk thread takes it.
    PlayStart lookUpVodFile(const std::string& folder, const std::string& app, const std::string& name,
                            const std::string& token, int startMs, int streamId, PlayReply reply);
    // kPlayable without sso, kNeedsSignOn with a token, else kRefused (logged with `what` and `file`).
    static Resolution signOnNeeded(bool sso, const std::string& token, const std::string& what, const char* file);
    // The play of a resolved item on message stream `streamId`; when it is answered later (its stream is
    // being made), `reply` is told.
    PlayStart startPlay(std::unique_ptr<PlayItem> item, const std::string& name, int streamId, PlayReply reply);
    // Submits the sign-on check of a play; kRefused when the pool refuses the job.
    PlayStart askSignOn(const std::string& token, std::unique_ptr<PlayItem> item, const std::string& name,
                        const SignOn& signOn, int streamId, PlayReply reply);
    bool findPublishChannel(const std::string& app, const std::string& name, LiveInfo* channel, int streamId);
    // Refuses when the channel is already published from another address; closes an older publish from
    // the same address. True when the publish may go on.
    bool takeOverExistingStream(const std::string& app, const std::string& name, const std::string& ip, int streamId);
    void publishFolderMode(const std::string& name, int streamId, std::mutex& publishLock);
    // The folder-mode publish once its folder was found under `applications`: registered under
    // `publishLock` and started.
    void startFolderPublish(const std::string& name, const std::string& applications, int streamId,
                            std::mutex& publishLock);
    // "The live channel doesn't exist.", and its log line.
    void refuseNoChannel(const std::string& app, const std::string& name, int streamId);
    // The session of a publisher is read in batches, with no read limit.
    void readAsPublisher();
    // The stream's data folder is `dataName` under `dataRoot`, checked where it is made. Returns the
    // started stream, held; null when a close came between its registration and its start (the
    // publisher is then told that the publish failed, and the connection holds nothing of it).
    std::shared_ptr<ClientBroadcastStream> configureAndStart(ClientBroadcastStreamWithReplace* stream,
                                                             const LiveInfo* channel, const std::string& name,
                                                             const std::string& dataRoot,
                                                             const std::string& dataName, int streamId);
    // Whether a play or publish (`command`) of `name` may go on on streamId: a usable id and, while the
    // connection holds a stream, that stream's id. Logs the refusal.
    bool acceptsStreamCommand(const char* command, const std::string& name, int streamId) const;

    const SessionRef m_session;  // held for as long as the connection lives
    const CountedRef<RtmpContext> m_context;  // held for as long as the connection lives
    static std::atomic<int> s_allocated;
    OwnedCount m_holders;  // the RtmpConnectionRefs, and the session's hold until sessionLetsGo

    std::mutex m_channelMutex;
    std::map<int, std::unique_ptr<Channel>> m_channels;  // m_channelMutex

    std::atomic<Stream*> m_stream{nullptr};
    std::atomic<ClientBroadcastStream*> m_broadcast{nullptr};  // m_stream when that is a broadcast stream
    // The connection's loop: the last stream it published, held for as long as the connection lives, so
    // that its uses of m_broadcast (a message from its publisher, its closeStream, a cleanup by the
    // thread that removes the stream) never meet a deleted stream, however the stream was removed.
    std::shared_ptr<ClientBroadcastStream> m_publishedHold;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_loggedIn{false};
    std::atomic<bool> m_streamCreated{false};
    int64_t m_ackWindow = kInitialAckWindow;
    int64_t m_nextAckAt = kInitialAckWindow;

    std::mutex m_nameMutex;  // the names and the statistics record
    std::string m_appName;
    std::string m_connectedApp;  // as connect gave it, whatever the plays made of m_appName
    std::string m_streamName;
    ClientUserInfo m_userInfo;
    bool m_userRegistered = false;
    const std::shared_ptr<ClientConnection> m_clientConnection;  // shared with the statistics records
    UserActiver m_publisherActivity;  // the session's own callbacks; its user id is set by a publish
};

// The three chunk streams of one message stream (not owned: the connection keeps its channels).
class OutputStream {
public:
    OutputStream(Channel* video, Channel* audio, Channel* data) : m_video(video), m_audio(audio), m_data(data) {}
    virtual ~OutputStream() = default;
    Channel* getVideoChannel() const { return m_video; }
    Channel* getAudioChannel() const { return m_audio; }
    Channel* getDataChannel() const { return m_data; }

private:
    Channel* m_video;
    Channel* m_audio;
    Channel* m_data;
};
